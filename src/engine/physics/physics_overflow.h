// Overflow contacts, the joint solve stage and the joint cache. Contacts the colouring left over
// are solved one at a time, in graph order, by lane 0 with scalar code that mirrors the four-wide
// batch stages (warm start, biased solve and relax, restitution). Joint rows (kinds 3 to 7) are
// solved colour by colour on all lanes. The accumulated impulses of joint rows cross steps in the
// joint cache: loaded before the first substep, stored after the last.
//
// Joint cache entries (80 bytes): the key (entity_a, entity_b, kind word), the cache's frame and
// frozen words, then one impulse group per row kind; only the group of the entry's kind is used.
// The kind word is the row kind (3 to 6) in its low byte and the record's emitter (0 for an axes
// lock, the joint row's entity index + 1 for a joint) above it, so a lock and a world joint on one
// body, or two joints of one kind between the same bodies, do not share warm-start impulses.
//
// Rules for callers:
// - The overflow passes run on lane 0 alone between barriers; they may touch any body. Body B of
//   a kinematic contact is a private copy: nothing is written back to it.
// - physics_joint_solve_stage is called by every lane of the solver's scope; each non-empty
//   colour ends at a barrier, the overflow runs on lane 0 followed by one barrier, and a graph
//   without joints takes no barrier at all.
// - Cache loads only read the map and write their own records; stores overwrite the entries of
//   their own keys in place and stage new keys in the calling slot's buffer.
#pragma once
#include "engine/physics/physics_joint_stage.h"
#include "engine/physics/physics_pair_cache.h"

struct JointCacheEntry {
    u64 entity_a;
    u64 entity_b;
    u32 kind;  // row kind | emitter << 8
    u32 frame;
    u32 frozen;
    f32 position_impulse[3];
    f32 rotation1_impulses[4];  // impulse, lower, upper, motor
    f32 rotation2_impulses[3];  // impulse1, impulse2, cone
    f32 rotation3_impulse[3];
};
static_assert(sizeof(JointCacheEntry) == PAIR_CACHE_JOINT_ENTRY && offsetof(JointCacheEntry, frame) == 20 &&
                  offsetof(JointCacheEntry, frozen) == PAIR_CACHE_FROZEN_OFFSET,
              "JointCacheEntry is the 80-byte joint cache entry");

// The key's kind word of a row kind and its emitter.
u32 physics_joint_cache_kind(u8 kind, u32 emitter);

void physics_overflow_contact_warm_start(const GraphEntry* entry, const SolverStepContext* ctx);
// Contacts (kinds 0 to 2) through the manifold kernel with the context's bias switch; joint rows
// through the joint dispatch.
void physics_overflow_entry_solve(const GraphEntry* entry, const SolverStepContext* ctx);
void physics_overflow_contact_restitution(const GraphEntry* entry, const SolverStepContext* ctx);
void physics_joint_solve_stage(const ConstraintGraph* graph, const SolverStepContext* ctx, u32 lane, u32 lane_count);

// An entry written in the previous step (or frozen) for the key; null otherwise.
JointCacheEntry* physics_joint_cache_find(const PairCache* cache, u64 entity_a, u64 entity_b, u32 kind_word);
// The lane's share of all joint entries (colours and overflow together) takes its cached impulses.
void physics_joint_cache_load(const ConstraintGraph* graph, const PairCache* cache, u32 lane, u32 lane_count);
// One entry from a joint record (kinds 3 to 6; other kinds store nothing).
void physics_joint_cache_store(PairCache* cache, const ConstraintHeader* header);
// The lane's share of all joint entries stored.
void physics_joint_cache_store_stage(const ConstraintGraph* graph, PairCache* cache, u32 lane, u32 lane_count);
