// The lens flare ("kx_lens_flare"): procedural flare elements (circles, rings, polygons, streaks)
// for the sun and extra positional sources, drawn at reduced resolution into "kx_lens_flare" and
// added by the final pass through "_KxLensFlareInput". A compute pass measures each source's
// visibility against the depth into a state buffer that persists across frames.
//
// Rules for callers: renderer_lens_flare_add on the main thread outside the frame (fatal
// elsewhere); renderer_set_lens_flare outside the frame; the helpers are pure.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"

enum LensFlareShape : u32 {
    LENS_FLARE_SHAPE_CIRCLE = 0,
    LENS_FLARE_SHAPE_RING = 1,
    LENS_FLARE_SHAPE_POLYGON = 2,
    LENS_FLARE_SHAPE_STREAK = 3,
};

enum : u32 {
    LENS_FLARE_MAX_ELEMENTS = 32,
    LENS_FLARE_MAX_SOURCES = 8,
    LENS_FLARE_OCCLUSION_PARAMS_SIZE = 176,
    LENS_FLARE_DRAW_PARAMS_SIZE = 2192,
    LENS_FLARE_STATE_STRIDE = 48,
    LENS_FLARE_INPUT_SIZE = 16,
};

struct LensFlareElement {
    u32 shape;  // LensFlareShape
    ColorF32 color;  // sRGB
    f32 intensity;
    f32 position;
    f32 size;
    f32 aspect;
    f32 rotation;  // degrees
    b32 auto_rotate;
    f32 edge_offset;
    f32 falloff;
    f32 rim;
    f32 thickness;
    u32 sides;
    f32 roundness;
    f32 streak_falloff;
};
static_assert(sizeof(LensFlareElement) == 72, "LensFlareElement is 72 bytes");

struct LensFlareParams {
    f32 intensity;
    b32 sun_disabled;
    f32 occlusion_radius;  // 0 or less: 0.018
    b32 allow_off_screen;
    f32 edge_fade_start;
    f32 edge_fade_end;
    u32 element_count;  // at most 32
    LensFlareElement elements[LENS_FLARE_MAX_ELEMENTS];
};
static_assert(sizeof(LensFlareParams) == 2332, "LensFlareParams is 2332 bytes");
REFLECT_DECLARE(LensFlareElement);
REFLECT_DECLARE(LensFlareParams);

// A source: direction towards the light (w 0) or world position (w 1), then its colour times its
// intensity.
struct LensFlareSource {
    f32 x, y, z, w;
    f32 red, green, blue;
};

// The projected sources of a frame.
struct LensFlareProjected {
    u32 count;
    u32 visible_mask;  // bit per source index given
    f32 position[LENS_FLARE_MAX_SOURCES][4];  // ndc x, y, depth (0 for directional sources), 0
    f32 color[LENS_FLARE_MAX_SOURCES][4];     // faded colour, 0
    f32 fade[LENS_FLARE_MAX_SOURCES];         // fade factor f
};

struct LensFlareInput {
    f32 intensity;
    i32 texture;
    u32 zero[2];
};
static_assert(sizeof(LensFlareInput) == LENS_FLARE_INPUT_SIZE, "_KxLensFlareInput is 16 bytes");

struct LensFlareFeature {
    u32 width, height;  // post size
    u32 divisor;
    u32 samples;
    u64 target;        // GpuRenderTarget "lens flare"
    u64 state_buffer;  // GpuBuffer "lens flare state"
    u64 occlusion[2];  // GpuComputePipeline: depth, R32F
    GpuPipeline draw;
    u32 prev_visible;
    u32 prev_frame;
    u32 has_prev;
    LensFlareParams params;
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 extra_count;
    LensFlareSource extra[7];
    u64 required[2];
};

LensFlareParams* lens_flare_params_default(LensFlareParams* out);
// Copies the record, logging and clamping an element count above 32.
void lens_flare_sanitize(LensFlareParams* out, const LensFlareParams* in);
// Projects the sources (at most 8) with the view-projection; `origin` is the view's origin that
// positional sources are made relative to; `view_width` and `view_height` give the disc's extent.
void lens_flare_project(LensFlareProjected* out, const LensFlareParams* p, const LensFlareSource* sources, u32 count,
                        const f32 view_proj[16], const f32 origin[3], u32 view_width, u32 view_height);
// The 2192-byte draw block.
void lens_flare_draw_params(u32 out[LENS_FLARE_DRAW_PARAMS_SIZE / 4], const LensFlareParams* p, const LensFlareProjected* s, f32 aspect);
// The reset mask of a frame: newly visible sources after a consecutive frame, else every bit.
u32 lens_flare_reset_mask(u32 has_prev, u32 prev_frame, u32 prev_visible, u32 frame, u32 visible);

LensFlareFeature* renderer_set_lens_flare(RendererState* r, const LensFlareParams* params);
