// The editor's prefab operations: create a prefab from an entity, apply an instance's edits to its
// prefab, revert a whole instance, and revert one part (or one component of it). They wrap the
// scene's prefab calls (prefab_author.h, prefab_sync.h) with the editor's rules: a configured
// scene, ids resolved through the redirect map, and one undo group per change of the scene's
// entities.
//
// - Create and both reverts change an instance's entities in place. Each is recorded as a
//   replacement of the affected root's whole subtree: a snapshot before the scene call (a deletion
//   step) and one after it (a creation step), in one group. Undo deletes the subtree as it is and
//   respawns it as it was; respawned entities come back under new ids that the redirect map links
//   to the old ones. A failed scene call records nothing.
// - What the scene writes outside the world (the prefab's source and cooked files, the asset
//   registration) is never undone. Apply records nothing: the instance itself is unchanged.
//
// Rules for callers: main lane, outside system execution and outside a deferred scope, within an
// editor frame or a console command. Steps go to the editor's current history (the prefab stage's
// while one is open).
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"

// The new prefab's handle (its generation nonzero), or 0: no scene, a dead entity, no path, or an
// entity already part of an instance (the scene logs why).
AssetHandle editor_prefab_create(EditorCore* core, EcsEntity entity, const char* path);
// Writes the instance that `entity` belongs to (its root or any part) to its prefab's source; the
// scene brings the prefab's other instances up to date. True when written.
b32 editor_prefab_apply(EditorCore* core, EcsEntity entity);
// Makes the instance that `entity` belongs to equal to its prefab again: entities added under it
// are deleted and every part is synced. True when reverted.
b32 editor_prefab_revert(EditorCore* core, EcsEntity entity);
// Syncs only the part `entity` (only `component` of it when nonzero). True when reverted.
b32 editor_prefab_revert_part(EditorCore* core, EcsEntity entity, EcsComponentId component);
