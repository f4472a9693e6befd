// Prefab revert and instance update: one sync brings a prefab instance in line with a template.
//
// Update mode (after a prefab, or a prefab it nests, was replaced) moves an instance from the old
// template to the new one and keeps every difference the user made against the old one: changed
// bytes (with the storage they own), removed components and parts, added components. Revert mode
// (prefab_revert, prefab_revert_part) makes the instance, one part, or one component of one part
// equal to the template again. Parts the new template no longer has are deleted in both modes;
// parts it gained are created with stable ids derived from the instance root's.
//
// The scene's prefab listener captures the old template of every prefab whose instances a blob
// replacement touches (event 0, while the old blob is current) and, after the replacement (event
// 1), defers prefab_update_instances through ecs_defer_call: at the next flush inside a deferred
// scope, at once otherwise.
//
// prefab_write_and_cook writes a prefab's entity text to its source and its cooked blob beside
// the other cooked files, and returns a copy of the blob for the asset system.
//
// Rules for callers: run on the thread that owns the scene's prefab calls (the main lane), where
// the world may change. Failures are ERROR lines ("scene") and a result 0 or null.
#pragma once
#include "engine/scene/prefab_diff.h"
#include "engine/scene/prefab_index.h"

// Only that part (non-zero) is synced and no part is created; only that component (non-zero, an
// id of the scene's world) is written or removed.
struct PrefabSyncFilter {
    EcsEntity part;
    EcsComponentId component;
};

// The instance root of an entity: the root its EcsPrefabPart names when that is alive, else the
// entity itself when it has EcsPrefabInstance, else 0 (also for an entity that is not alive).
EcsEntity prefab_instance_root(EcsWorld* w, EcsEntity e);

// Deletes what the user placed under the instance and syncs it to its template in revert mode.
b32 prefab_revert(Scene* s, EcsEntity e);
// Reverts one part (the root: its own components only), or one component of it when `component`
// is not 0. Creates no part.
b32 prefab_revert_part(Scene* s, EcsEntity e, EcsComponentId component);

void prefab_sync_instance(Scene* s, const PrefabPartsByRoot* parts, EcsEntity root, const PrefabTemplate* old_template,
                          const PrefabTemplate* new_template, b32 revert, const PrefabSyncFilter* filter);

// Event 0 of the prefab listener: keeps the current template of every prefab whose instances
// (roots that are no parts) contain `asset`, for the update after the replacement.
void prefab_capture_pending_updates(Scene* s, AssetHandle asset);
// The deferred update (an EcsDeferFn; its argument block holds the Scene pointer): syncs every
// instance of each pending prefab from its old to its new template, destroys the old templates
// and logs INFO "prefab: % instances updated".
void prefab_update_instances(EcsWorld* w, void* arg);

// Cooks the text (null, after ERROR "prefab: % did not cook", when it does not), writes the text
// to `source_path` and the blob to its cooked path (compressed when the asset system loads
// prefabs compressed) with its cook stamp, and returns a copy of the blob from the asset system's
// heap. A failed write logs ERROR "prefab: could not write % or its cooked file" and returns null:
// nothing the caller would build on the lost file happens.
void* prefab_write_and_cook(Scene* s, const char* source_path, const char* text, u32 length, u32* out_size);
