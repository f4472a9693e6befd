// Trail system: camera-aware ribbons that follow moving things (exhausts, projectiles, beams).
//
// Game code owns a handle per trail and feeds it points as the thing moves; the trail keeps a
// bounded history of samples, ages and expires them, and every frame trail_system_prepare turns
// each history into ribbon records (trail_tessellate.h) packed into one shared GPU buffer, each
// trail in its own fixed region. The renderer feature "trails" draws every trail with its own
// material in the transparent phase, two triangles per pair of consecutive records.
//
// Rules for callers:
// - Main thread only: every operation but trail_materials_update stops with a fatal assertion
//   elsewhere; trail_materials_update does nothing elsewhere.
// - Per frame: trail_materials_update, then trail_system_prepare, then the renderer records.
// - Handles are slot index (low 32 bits) and generation (high 32 bits); stale handles are ignored.
// - The system lives as long as the game; it has no destroy operation.
#pragma once
#include "engine/rendering/features/trails/trail_tessellate.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_features.h"
#include "lib/handle.h"

struct Camera;
struct GpuPipelineDesc;

typedef u64 TrailHandle;

struct TrailSystemDesc {
    RendererState* renderer;
    u32 max_trails;          // 0: 32
    u32 default_max_points;  // 0: 64
    u32 max_samples_total;   // 0: 8192
    Allocator* allocator;
};

struct TrailDesc {
    u32 max_points;          // 0: the system's default_max_points
    f32 min_distance;        // not above 0: 0.01
    f32 life;                // not above 0: samples never expire
    f32 width;               // not above 0: 1
    v4 color;                // sRGB; all zero: (1, 1, 1, 1)
    u32 orientation;         // 0 face the camera, 2 per-sample vectors, other values frame only
    u32 uv_mode;
    f32 uv_length;           // not above 0: 1
    f32 twist;               // turns from tail to head
    u32 segments;            // 0 adaptive
    f32 width_scale_head;    // not above 0: 1
    f32 width_scale_tail;    // not above 0: 1
    u32 fade_over_age;
    f32 fade_start;          // clamped to 0 .. 0.99
    u64 texture;             // GpuTexture for "albedo" (0 none)
    u64 texture2;            // GpuTexture for "albedo2" (0 none)
    f32 layer2_weight;
    f32 depth_falloff;
    v4 tex_mul_add;          // scale (0, 0): (1, 1, 0, 0)
    v4 tex_mul_add2;
    v4 scroll;               // layer 1 u, v, layer 2 u, v per second
    u32 closed;
    u32 additive;
    u32 multiply;            // wins over additive
};

struct Trail {
    TrailDesc desc;          // defaults applied, colour linear
    TrailSample* samples;    // max_points, oldest first
    f32* ages;               // max_points seconds
    u32 count;
    u32 capacity;
    TrailSample head;        // the latest point, stored or not
    b32 has_head;
    u32 region_start;
    u32 region_size;
    u32 packed_count;        // records of this frame
    RendererMaterialHandle material;
    b32 material_ready;
    v3 previous_normal;
    v3 previous_side;
    b32 has_previous;
    v4 tex_mul_add;          // current values (scrolling)
    v4 tex_mul_add2;
    b32 cut_pending;
    b32 closed;
    v3 pending_orientation;
    b32 use_orientation;
    TrailSpineCache spine;   // the first strip's spine of the last frame, for max_points + 2 samples
};

struct TrailSystem {
    Allocator* allocator;
    RendererState* renderer;
    HandleArray<Trail> trails;
    u32 max_samples_total;
    u32 region_size;         // max_samples_total / max_trails
    u32 default_max_points;
    TrailGpuSample* packed;  // max_samples_total records
    GpuBuffer buffer;        // "trail samples"
    RendererFeatureHandle feature;
};

TrailSystem* trail_system_create(const TrailSystemDesc* desc);
RendererFeatureHandle trail_system_attach_to_renderer(TrailSystem* s, RendererState* r);
TrailHandle trail_create(TrailSystem* s, const TrailDesc* desc);
void trail_destroy(TrailSystem* s, TrailHandle h);
void trail_clear(TrailSystem* s, TrailHandle h);
void trail_cut(TrailSystem* s, TrailHandle h);
void trail_add_point(TrailSystem* s, TrailHandle h, v3 position, f32 width, v4 color);
void trail_add_sample(TrailSystem* s, TrailHandle h, v3 position, v3 orientation, f32 width, v4 color);
void trail_materials_update(TrailSystem* s, f32 dt);
void trail_system_prepare(TrailSystem* s, const Camera* camera);
// The feature's callbacks.
b32 trail_system_has_work(void* user);
void trail_system_draw(RendererState* r, const RendererRecordContext* context, void* user);

// The trail material template: pipeline "trail", 18 data words, nine properties.
const MaterialDesc* trail_material_desc(void);
