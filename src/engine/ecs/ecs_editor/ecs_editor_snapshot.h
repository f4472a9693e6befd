// Entity snapshots: undoable creation and deletion of entities, and the redirect map that lets
// ids of entities that undo deleted and respawned find the entities that now stand for them.
//
// - A snapshot saves entities with all their components as a cooked entity chunk (the scene's
//   snapshot) behind a 16-byte header and one (stable id, entity id) pair per listed entity: the
//   full record carries the chunk, the light record only the pairs. A snapshot step holds the
//   full record on the side where the entities exist and the light record on the other: replaying
//   a full record respawns the chunk, replaying a light record deletes the pairs' entities.
// - A respawned entity gets a new id but keeps its stable id. Each respawn records old id -> new
//   id in the redirect map (EditorCore.redirects), compressing chains so that every earlier id
//   points straight at the newest one; editor_entity_resolve follows the map (at most 64 steps).
//   The map is never emptied.
//
// Rules for callers:
// - Main lane, outside system execution and outside a deferred scope (spawns and deletions act at
//   once). Records and scratch lists live in a temporary scope of the calling thread's scratch
//   arena; only the undo history keeps copies.
// - Every operation that snapshots entities starts with editor_require_scene.
// - Replayed step data is checked against its header before use (lengths in 64 bits); data too
//   short for what its header claims is ignored.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"

struct EditorSnapshotHeader {
    u32 has_blob;    // 1: the full record, 0: the light record
    u32 pair_count;  // EditorSnapshotPairs that follow
    u32 blob_size;   // chunk bytes after the pairs; 0 in the light record
    u32 scene_idx;   // the scene slot to respawn into (255: the default); low byte only
};

struct EditorSnapshotPair {
    u64 stable_id;
    u64 entity;  // the entity's id when the snapshot was taken
};

static_assert(sizeof(EditorSnapshotHeader) == 16 && sizeof(EditorSnapshotPair) == 16, "snapshot records");

// Both records, or all zero when no listed entity was alive.
struct EditorSnapshot {
    const u8* full;
    u32 full_size;
    const u8* light;
    u32 light_size;
};

// The id that now stands for `entity`: 0 and alive ids come back unchanged, others are followed
// through the redirect map until an alive id is reached (at most 64 steps) and the last id
// reached is returned, alive or not.
EcsEntity editor_entity_resolve(EcsWorld* world, EcsEntity entity);
// Records that `old_id` lives on as `new_id`; every id on a chain through old_id is pointed
// straight at new_id.
void editor_entity_redirect(EditorCore* core, EcsEntity old_id, EcsEntity new_id);

// True when the core has a scene; otherwise logs "<operation>: EditorCoreDesc.scene is required
// to snapshot entities".
b32 editor_require_scene(const EditorCore* core, const char* operation);

// Snapshots the listed entities (dead ones are skipped) into records allocated from `allocator`.
EditorSnapshot editor_snapshot_entities(EditorSnapshot* out, EditorCore* core, const EcsEntity* entities, u32 count,
                                        u32 scene_idx, Allocator* allocator);
// One snapshot step: created 1 (the entities just came into being) undoes by deleting them and
// redoes by respawning; created 0 (they are about to go) the other way round. A step that cannot
// fit the history logs a WARN and is not recorded; the history keeps its earlier steps.
void editor_snapshot_push(EditorCore* core, const EditorSnapshot* snapshot, i32 created);

// The step's apply slot: a = the EditorCore.
void editor_snapshot_step_apply(u64 core, u64 entity, u64 component, const void* data, u32 size);
// Respawns a full record's chunk and redirects its pairs' ids to the spawned entities; returns the
// number spawned.
u32 editor_snapshot_restore(EditorCore* core, const EditorSnapshotHeader* header, const EditorSnapshotPair* pairs,
                            const void* blob, Allocator* allocator);
// Deletes the alive entities the pairs resolve to, each once, detaching each from a surviving
// parent outside the set.
void editor_snapshot_delete(EditorCore* core, const EditorSnapshotPair* pairs, u32 count, Allocator* allocator);

// The operations table of snapshot steps.
const UndoTargetOps* editor_snapshot_step_ops(void);

// A set of entity ids in scratch memory: open addressing over the least power of two from 16 that
// is at least twice the expected count, doubling before an insertion would leave fewer than
// 2 x entries + 2 slots; keys hashed with FNV-1a 64 over their eight bytes. 0 is never a member.
struct EditorIdSet {
    u64* slots;  // 0: empty
    u32 slot_count;
    u32 count;
    Allocator* allocator;
};

void editor_id_set_init(EditorIdSet* set, u32 expected, Allocator* allocator);
// 1 when the id was added, 0 when it was there already (or is 0, or memory ran out).
b32 editor_id_set_add(EditorIdSet* set, u64 id);
b32 editor_id_set_has(const EditorIdSet* set, u64 id);
