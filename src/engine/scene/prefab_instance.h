// Prefab instantiation and overrides.
//
// prefab_instantiate spawns any number of instances of a loaded prefab at once through a spawn
// batch; the deferred step prefab_apply_overrides then applies the overrides, removed components
// and removed parts that the chunks of the batch carry for the nested instances they contain,
// innermost prefabs first, so that an outer override of the same bytes wins. Parts listed as
// removed are deleted after every override of the batch ran.
//
// Rules for callers: run on the main lane (or the thread that owns the scene's prefab calls). The
// override step goes through ecs_defer_call: inside a deferred scope it runs at the next flush,
// otherwise before prefab_instantiate returns. Failures are ERROR lines ("scene") and a result 0.
#pragma once
#include "engine/scene/scene_spawn.h"

struct PrefabInstantiateDesc {
    AssetHandle prefab;
    u32 count;
    const LocalTransform* transforms;  // count values, or null
    const f32* positions;              // count x 3 f32, used when transforms is null; or null
    EcsEntity parent;                  // of every root; 0 = none
    u32 tag;                           // non-zero: every spawned entity gets SceneEntityTag
    const u64* stable_ids;             // count ids, or null: drawn (0 becomes 1)
    u8 slot;
    EcsEntity* out_roots;              // count entries, or null
};

// Returns the number of instances spawned (desc->count), or 0 on failure.
u32 prefab_instantiate(Scene* s, const PrefabInstantiateDesc* desc);
// The prefab root's cooked LocalTransform, or the identity.
LocalTransform prefab_root_transform(const SpawnChunkRecord* r);
void prefab_apply_override(SceneSpawnBatch* b, const SpawnChunkRecord* r, u32 copy, EcsEntity target,
                           const PrefabOverrideBlob* o);
