// Submesh instances: the renderer's unit of drawing, one submesh placed in the world with a
// material, a transform, world bounds, switches and optionally a bone palette.
//
// An instance holds a draw template (renderer_buckets.h) and owns one 64-byte record in the draw
// data buffer at its slot index, written at creation and patched field by field. Its transform
// record (12 elements of the transforms buffer) is its own or shared with its model instance.
// While it lives it is registered with its material and counts as one of the material's
// references, so the material's record and data words outlive every instance drawn with them.
//
// Rules for callers:
// - renderer_instances_init runs once, from renderer_init.
// - Creation, destruction and the material, layer, static-shadow and projection-override setters
//   run on one thread at a time, never while the frame records.
// - The transform, visibility, casts-shadow and sort-priority setters touch only their instance
//   and may run on several lanes at once for different instances; the shadow provider's
//   invalidation callback is then entered under a lock, one call at a time.
// - Stale handles are ignored by every setter and by destruction.
#pragma once
#include "engine/rendering/models/renderer_instance_math.h"
#include "lib/handle.h"
#include "lib/transform.h"

struct OsMutex;
struct RendererState;

typedef u64 RendererSubmeshInstanceHandle;  // slot index low, generation high
typedef u64 RendererSubmeshHandle;
typedef u64 RendererMaterialHandle;

// The shadow provider's static-bounds invalidation: drops cached shadow inside a world box.
typedef void (*RendererShadowBoundsFn)(void* user, aabb bounds);

struct SubmeshInstanceDesc {
    RendererSubmeshHandle submesh;
    RendererMaterialHandle material;  // generation 0: the submesh's own material
    WorldTransform transform;         // all-zero scale: the identity
    b32 casts_shadow;
    b32 static_shadow;
    i16 sort_priority;
    u32 bone_count;                   // size of a palette the instance owns; 0 for none
    const aabb* bounds;               // submesh-space box replacing the geometry bounds, or null
    const u32* bone_palette;          // base of a palette to borrow, or null
    u8 layer_mask;                    // 0 stands for 1
};

enum RendererSubmeshInstanceFlags : u8 {
    SUBMESH_INSTANCE_TRANSPARENT = 1u << 0,
    SUBMESH_INSTANCE_TRANSFORM_DIRTY = 1u << 1,
    SUBMESH_INSTANCE_SHARES_TRANSFORM = 1u << 2,
    SUBMESH_INSTANCE_VISIBLE = 1u << 3,
    SUBMESH_INSTANCE_UPLOAD_COUNTDOWN = 3u << 4,
    SUBMESH_INSTANCE_STATIC_SHADOW = 1u << 6,
    SUBMESH_INSTANCE_CASTS_SHADOW = 1u << 7,
};

struct RendererSubmeshInstance {
    WorldTransform transform;
    aabb world_bounds;
    u16 draw_template;  // 0xFFFF: the template table was full; never drawn
    u8 flags;           // RendererSubmeshInstanceFlags
    u8 pass_mask;       // bit 0 main pass, bit i + 1 extra pass i
    u8 cascade_mask;    // shadow views (low four bits); bit 7: a shadow-only level
    u8 static_cache;
    u8 layer_mask;
};

struct RendererSubmeshInstanceInfo {
    RendererSubmeshHandle submesh;
    i32 bone_base;     // -1 without a palette
    u32 bone_count;    // own palette size; 0 when borrowing or without one
    u32 palette_node;  // the palette allocation's node, for freeing
    i16 sort_priority;
};

struct RendererInstanceState {
    HandleArray<RendererSubmeshInstance> submesh_instances;
    // Per slot index, room for max_submesh_instances each.
    WorldTransform* previous_transforms;
    aabb* local_bounds;
    RendererSubmeshInstanceInfo* infos;
    u64* transform_allocations;  // offset allocator results (node high, offset low)
    u64* projection_override_bits;
    u32 projection_override_count;
    u32 slot_capacity;
    RendererShadowBoundsFn shadow_invalidate;
    void* shadow_invalidate_user;
    OsMutex* shadow_invalidate_lock;
};

void renderer_instances_init(RendererState* r);
void renderer_instances_shutdown(RendererState* r);
// Installs the shadow provider's invalidation callback (null: none).
void renderer_set_shadow_invalidation(RendererState* r, RendererShadowBoundsFn fn, void* user);

RendererSubmeshInstanceHandle renderer_create_submesh_instance(RendererState* r, const SubmeshInstanceDesc* desc);
// `shared_transform`: the model instance's transform record to share, or null for an own record.
RendererSubmeshInstanceHandle renderer_instantiate_submesh(RendererState* r, const SubmeshInstanceDesc* desc,
                                                           const u64* shared_transform);
void renderer_destroy_submesh_instance(RendererState* r, RendererSubmeshInstanceHandle h);

void renderer_set_submesh_instance_transform(RendererState* r, RendererSubmeshInstanceHandle h, const WorldTransform* t);
void renderer_set_submesh_instance_visible(RendererState* r, RendererSubmeshInstanceHandle h, b32 visible);
void renderer_set_submesh_instance_layer(RendererState* r, RendererSubmeshInstanceHandle h, u8 layer_mask);
void renderer_set_submesh_instance_material(RendererState* r, RendererSubmeshInstanceHandle h, RendererMaterialHandle material);
void renderer_set_submesh_instance_casts_shadow(RendererState* r, RendererSubmeshInstanceHandle h, b32 casts);
void renderer_set_submesh_instance_static_shadow(RendererState* r, RendererSubmeshInstanceHandle h, b32 is_static);
void renderer_set_submesh_instance_sort_priority(RendererState* r, RendererSubmeshInstanceHandle h, i16 priority);
void renderer_set_submesh_instance_projection_override(RendererState* r, RendererSubmeshInstanceHandle h, b32 on);

RendererSubmeshInstance* renderer_submesh_instance_data(RendererState* r, RendererSubmeshInstanceHandle h);
RendererSubmeshInstanceInfo* renderer_submesh_instance_slot(RendererState* r, RendererSubmeshInstanceHandle h);
// The instance's record in the draw data buffer (mapped memory), or null for a stale handle.
RendererDrawData* renderer_submesh_instance_draw_data(RendererState* r, RendererSubmeshInstanceHandle h);
// Re-reads the material of the instance at `slot` after its record changed: template, transparency
// and the draw data's material slot (the materials' instance refresh calls it).
void renderer_submesh_instance_refresh_material(RendererState* r, u32 slot);
// Writes `count` identity 3x4 matrices at `base` into every frame copy of the bone palette, and
// into the previous-frame half with the G-buffer.
void renderer_palette_write_identity(RendererState* r, u32 base, u32 count);
// Calls the invalidation callback with `bounds` under the lock; nothing without a callback.
void renderer_shadow_invalidate(RendererState* r, aabb bounds);
