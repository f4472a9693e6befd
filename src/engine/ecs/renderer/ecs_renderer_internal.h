// What the bridge's source files share: singleton lookups cached per world, handle tests and the
// few model walks several systems make. Not for other modules.
#pragma once
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"

struct RendererModelInstance;

static inline b32 ecs_renderer_handle_valid(u64 h) { return (h >> 32) != 0; }

// Singletons by name; null when the world has none.
RendererState* ecs_renderer_state(EcsWorld* w);
AssetSystem* ecs_renderer_assets(EcsWorld* w);
Allocator* ecs_renderer_alloc(EcsWorld* w);
void* ecs_renderer_singleton(EcsWorld* w, u64* cache, const char* name);

// The asset handle of a reference read by copy (components are packed to 4 bytes).
static inline u64 ecs_renderer_ref_handle(const BlobAssetRef* ref) {
    u64 h;
    __builtin_memcpy(&h, &ref->handle, sizeof h);
    return h;
}
static inline BlobAssetRef ecs_renderer_ref_copy(const BlobAssetRef* ref) {
    BlobAssetRef out;
    __builtin_memcpy(&out, ref, sizeof out);
    return out;
}
// The reference names an asset (non-zero generation) that is ready.
b32 ecs_renderer_ref_ready(AssetSystem* assets, const BlobAssetRef* ref);

// The submesh instance at `slot` of one level (counting over its meshes in order); 0 when the
// level is shorter.
RendererSubmeshInstanceHandle ecs_renderer_lod_slot(const RendererModelInstance* m, u32 level, u32 slot);
// Number of levels of a live model instance; 0 when the record is stale.
u32 ecs_renderer_lod_count(const RendererModelInstance* m);

// Removes EcsModel and the instance, submesh-spawn and skinning components (their destructors
// tear down what they hold); the renderer model, node children and node entities stay.
void ecs_renderer_release_entity(EcsWorld* w, EcsEntity e);
