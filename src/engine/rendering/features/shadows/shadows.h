// "kx_shadows": the directional-light shadow. It owns the shadow atlas (one depth target with up to
// four cascade tiles), the optional static shadow cache (a second depth target of the same size
// that keeps the static casters of views that have not moved), the cascade configuration
// (lighting_shadow.h) and the frame blocks "_KxShadowInput" and "_KxShadowPcss". It draws no
// casters itself: it is the renderer's shadow provider, whose fit callback places the views (on
// every lane of the culling), whose apply callback commits the frame on the main lane, and whose
// invalidation callbacks mark cached views for a redraw.
//
// Rules for callers: setters on the main thread outside frame recording; each finds the feature by
// name and does nothing without it.
#pragma once
#include "engine/rendering/features/shadows/lighting_shadow.h"
#include "engine/rendering/renderer_settings.h"

struct Allocator;

enum : u32 {
    SHADOW_INPUT_SIZE = 384,
    SHADOW_PCSS_SIZE = 80,
};

struct ShadowInputBlock {
    mat4 view_proj[4];
    f32 cascade_far[4];
    f32 atlas_rect[4][4];
    f32 atlas_texel[2];
    u32 view_count;
    u32 atlas_index;
    f32 shadow_color[3];
    f32 strength;
    f32 bias_scale;
    u32 filter_mode;
    u32 reserved[2];
};
static_assert(sizeof(ShadowInputBlock) == SHADOW_INPUT_SIZE, "_KxShadowInput is 384 bytes");
static_assert(offsetof(ShadowInputBlock, cascade_far) == 256 && offsetof(ShadowInputBlock, atlas_rect) == 272 &&
                  offsetof(ShadowInputBlock, atlas_texel) == 336 && offsetof(ShadowInputBlock, view_count) == 344 &&
                  offsetof(ShadowInputBlock, shadow_color) == 352 && offsetof(ShadowInputBlock, filter_mode) == 372,
              "_KxShadowInput layout");

struct ShadowPcssBlock {
    f32 view_params[4][4];  // 2r, depth span, depth reference, span (fit bounds) or r
    f32 light_size;
    f32 rotation;
    f32 zero[2];
};
static_assert(sizeof(ShadowPcssBlock) == SHADOW_PCSS_SIZE, "_KxShadowPcss is 80 bytes");

struct ShadowStaticCache {
    u32 cached_mask, valid_mask, dirty_mask;
    u32 view_count;  // at the last commit
    ShadowSnapKey keys[4];
    f32 bias[4][4];
    f32 planes[4][6][4];
    f32 far_distance[4];
    mat4 receiver[4], caster[4];
    f32 atlas_rect[4][4];
    f32 centre[4][4];
    f32 radius[4];
    f32 texel_size[4];
    u32 resolution[4];
};

struct RendererShadows {
    ShadowCascadeConfig config;
    u64 atlas;  // GpuRenderTarget
    u32 columns, rows;
    u32 depth_format;
    u64 static_target;  // GpuRenderTarget, 0 until needed
    RendererFeatureHandle handle;
    Allocator* allocator;
    u32 enabled;
    u32 filter_quality;  // ShadowFilterQuality
    f32 shadow_color[4];  // linear RGB, alpha
    u32 quality_mask;     // the quality-selected cached view mask
    ShadowInputBlock input;
    mat4 caster_view_proj[4];
    f32 planes[4][6][4];
    f32 centre[4][4];
    f32 radius[4];
    mat4 light_basis;
    f32 covered_rect[4][4];
    u32 covered_mask;
    f32 pcss_params[4][4];
    ShadowStaticCache cache;
};

// The renderer's "kx_shadows" state, null without the feature.
RendererShadows* renderer_shadows_state(RendererState* r);
u32 shadow_filter_mode(u32 filter_quality);
// The views of the cached view mask that are re-rendered into the static cache this frame.
u32 shadow_static_cache_rebuild(const ShadowStaticCache* cache, const ShadowFitWork* work);
