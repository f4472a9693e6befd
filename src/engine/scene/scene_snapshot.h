// Entity snapshots and copies: the editor copies entities by passing them through a cooked chunk.
//
// scene_snapshot_entities writes the selected entities into an EntityChunkBlobAsset ("snapshot").
// For a paste or duplicate the editor copies that blob, gives its entities fresh identities with
// entity_chunk_rekey_stable_ids, spawns it with scene_spawn_chunk (scene_load.h) and repairs the
// prefab bookkeeping of the new entities with prefab_relink_copies. Inside the chunk, references
// between its own entities are stored by position and references to other entities by stable id,
// so after the spawn references within the copied set land on the copies, while references to
// entities outside it still name the same entities as before.
//
// Stable ids: a snapshot gives every listed entity without one (no EcsStableId, or id 0), and the
// direct parent of a listed entity when it lacks one, a fresh id drawn with scene_draw_stable_ids
// (64-bit, none already held in the scene); these ids stay on the entities. Re-keying draws with
// the caller's seed (0 taken as 1), so one seed gives the same ids every time. The part of a prefab
// instance is named by prefab_derive_sid(its template stable id, its root's stable id).
//
// Rules for callers:
// - Main lane, outside system execution; the world is changed directly and nothing locks.
// - A snapshot is a finished blob in the caller's allocator, independent of the world. It is built
//   on the lane's two scratch arenas; the scope on one of them is left open when the caller's
//   allocator is over it (the enclosing scope or the end-of-frame reset releases it), else closed.
// - Snapshots, re-keying and relinking need the calling thread's ThreadContext (its scratch
//   arenas); the small fallback arena of a thread without one does not hold their working sets.
// - Re-keying edits the blob in place: to spawn one snapshot several times, re-key a fresh copy
//   each time. A chunk that fails entity_chunk_check is refused with its ERROR and left untouched.
#pragma once
#include "engine/assets/entity_formats.h"
#include "engine/scene/scene.h"

// Null (with *out_size 0) when the scene or the list is missing, the count is 0, or no listed
// entity is alive; dead entities are skipped.
EntityChunkBlobAsset* scene_snapshot_entities(Scene* s, const EcsEntity* entities, u32 count, u32* out_size,
                                              Allocator* allocator);
// Rewrites every block's stable ids; external ids, instance records and component data keep
// their values.
void entity_chunk_rekey_stable_ids(EntityChunkBlobAsset* chunk, u32 seed);
// Fixes EcsPrefabPart and EcsStableId of freshly spawned copies: a nested instance root copied
// without its outer root becomes a top-level root and takes over the copied parts of its own
// prefab; parts whose root was copied get ids derived from the root copy's; parts copied without
// their root become ordinary entities. Never fails.
void prefab_relink_copies(Scene* s, const EcsEntity* spawned, u32 count);
