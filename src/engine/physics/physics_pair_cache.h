// Persistent pair caches: a hash map from a pair key to a fixed-size entry that carries data of a
// pair (contact points, warm-start impulses) from one rigid-body step to the next.
//
// Every entry opens with its key (two u64 ids, and for the joint cache a u32 kind), then the u32
// `frame` of the cache step in which it was last written, and the u32 `frozen` at byte 24
// (1 keeps the entry whatever its age). The contact cache's entry is {id_a, id_b, frame, point
// count, frozen, payload}, the joint cache's {id_a, id_b, kind, frame, frozen, payload}: the
// cache keeps the offset of its entries' frame word.
//
// Life of an entry: it is staged in the step its pair first produces data, joins the map at that
// step's merge, and is found with frame = the cache's frame - 1 in the next step; an entry not
// written for a step turns stale and leaves at the next compaction, which runs only when more
// than 64 entries are held and more than half are stale. Frozen entries (pairs that sleep) stay.
//
// Rules for callers:
// - During a step every lane may find entries, update the ones it owns in place
//   (pair_cache_touch; each pair belongs to one lane a step) and stage new ones
//   (pair_cache_stage, into the buffer of its ThreadContext slot, which must be below the lane
//   count the cache was made for: fatal otherwise). A full buffer loses the entry for that step
//   and counts it in `dropped`, the only atomic word.
// - Merge, compaction, reset, freeze and thaw run on the main lane between barriers.
// - Entry pointers stay valid until the next merge, compaction or reset.
#pragma once
#include "lib/memory.h"

enum {
    PAIR_CACHE_MAX_LANES = 64,
    PAIR_CACHE_CONTACT_ENTRY = 352,
    PAIR_CACHE_JOINT_ENTRY = 80,
    PAIR_CACHE_FROZEN_OFFSET = 24,
};

typedef u32 (*PairCacheHashFn)(const void* key);
typedef b32 (*PairCacheEqualFn)(const void* entry, const void* key);
// Whether the pair (id_a, id_b) sleeps, for freeze and thaw.
typedef b32 (*PairCachePredicate)(u64 id_a, u64 id_b, void* user);

struct PairCache {
    // Index: hash in the low 32 bits of a slot, entry position in the high 32 bits; a high half
    // of 0xFFFFFFFF is an empty slot. At most half full.
    u32 slot_count;
    u32 slot_mask;
    u64* slots;
    Allocator* slot_allocator;
    u32 entry_size;
    u32 frame_offset;  // byte offset of the entries' frame word (16 or 20)
    PairCacheHashFn hash;
    PairCacheEqualFn equal;
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0: none
    u8* entries;
    Allocator* entry_allocator;
    u32 lane_count;
    u32 lane_capacity;  // staged entries one lane holds
    u8* staging;        // [lane_count * lane_capacity] entries, lane by lane
    i32 staged[PAIR_CACHE_MAX_LANES];
    u32 frame;  // starts at 2
    i32 dropped;
    f32 reuse_tolerance;
};

struct PairCacheContactKey {
    u64 id_a;
    u64 id_b;
};
struct PairCacheJointKey {
    u64 id_a;
    u64 id_b;
    u32 kind;
};

// Capacity is the expected number of pairs; the staging buffers are sized for the calling
// thread's lane count. frame_offset: 16 for contact entries, 20 for joint entries.
void pair_cache_init(PairCache* c, Allocator* a, u32 capacity, u32 entry_size, u32 frame_offset, PairCacheHashFn hash,
                     PairCacheEqualFn equal);
void* pair_cache_find(const PairCache* c, const void* key);
void* pair_cache_entry(const PairCache* c, u32 index);
u32 pair_cache_entry_frame(const PairCache* c, const void* entry);
// Marks an entry found in the map as written in this step.
void pair_cache_touch(const PairCache* c, void* entry);
// Copies a new entry into the calling slot's staging buffer, with this step's frame and not
// frozen; null (and one more `dropped`) when the buffer is full.
void* pair_cache_stage(PairCache* c, const void* entry);
void pair_cache_merge(PairCache* c);
void pair_cache_compact(PairCache* c);
void pair_cache_reset(PairCache* c);
void pair_cache_freeze(PairCache* c, PairCachePredicate asleep, void* user);
void pair_cache_thaw(PairCache* c, PairCachePredicate asleep, void* user);
void pair_cache_thaw_entity(PairCache* c, u64 entity);

// Keys of the two caches of a rigid-body world.
u32 pair_cache_contact_hash(const void* key);
b32 pair_cache_contact_equal(const void* entry, const void* key);
u32 pair_cache_joint_hash(const void* key);
b32 pair_cache_joint_equal(const void* entry, const void* key);
