// Screen-space reflections back-end: the pass state of "kx_ssr" (half-resolution depth hierarchy,
// trace targets, the filtered result chain of high quality, the previous frame's colour copy and
// view), its build for a render size and quality, the trace matrices and blocks, and the passes.
//
// Rules for callers: main lane; builds outside the frame, passes inside it.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/vec_math.h"
#include "lib/reflect.h"

REFLECT_DECLARE(SsrParams);

enum : u32 {
    SSR_DOWNSAMPLE_PARAMS_SIZE = 32,
    SSR_HIZ_PARAMS_SIZE = 16,
    SSR_TRACE_PARAMS_SIZE = 320,
    SSR_RESOLVE_PARAMS_SIZE = 32,
    SSR_FILTER_PARAMS_SIZE = 16,
    SSR_COMPOSITE_PARAMS_SIZE = 32,
    SSR_INPUT_SIZE = 32,
    SSR_PIPELINE_COUNT = 6,
};

enum SsrPipeline : u32 { SSR_DOWNSAMPLE = 0, SSR_TRACE = 1, SSR_RESOLVE = 2, SSR_HIZ = 3, SSR_FILTER = 4, SSR_COMPOSITE = 5 };

struct SsrPassState {
    u32 width, height;
    u32 half_width, half_height;
    u32 hiz_mips;
    u32 result_mips;
    u32 quality;  // 1 high, 0 basic: what the resources were built for
    u64 hiz, normals_half, trace, confidence, chain, output;  // GpuTexture
    u64 last_frame;                                          // GpuRenderTarget "ssr last frame"
    f32 prev_view_proj[16];
    f32 prev_origin[3];
    f32 prev_exposure;
    u32 prev_valid;
    u32 reserved;
    u64 pipelines[SSR_PIPELINE_COUNT];  // GpuComputePipeline
};

struct SsrTraceParams {
    f32 proj[16];
    f32 inv_proj[16];
    f32 view[16];
    f32 reproject[16];
    u32 half_width, half_height, hiz_mips, high_quality;
    u32 steps;
    f32 depth_tolerance, fade_in, fade_out, exposure_ratio, max_distance;
    u32 prev_available;
    u32 four;
    u32 reserved;
    f32 roughness_cutoff;
    u32 zero[2];
};
static_assert(sizeof(SsrTraceParams) == SSR_TRACE_PARAMS_SIZE, "_SsrTraceParams is 320 bytes");

struct SsrInput {
    u32 prev_available;
    u32 texture;
    u32 zero[2];
    f32 inv_width, inv_height;
    f32 roughness_cutoff;
    f32 zero2;
};
static_assert(sizeof(SsrInput) == SSR_INPUT_SIZE, "_KxReflectionInput is 32 bytes");

struct SsrFeature {
    SsrParams params;
    SsrPassState pass;
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 high_quality;
    u64 required[SSR_PIPELINE_COUNT];  // GpuComputePipeline
    u32 enabled;
};

SsrParams* ssr_params_default(SsrParams* out);
u32 ssr_half_size(u32 size);  // halved, or 1 below 4
u32 ssr_hiz_mip_count(u32 width, u32 height);
u32 ssr_result_mip_count(u32 width, u32 height);
u32 ssr_step_count(u32 max_steps, b32 high);

// Releases what exists and, for a non-zero size, makes the pipelines still missing and the
// resources. Nothing happens when size and quality are unchanged.
void ssr_pass_build(SsrPassState* s, u32 width, u32 height, u32 high);
void ssr_pass_release(SsrPassState* s);
void ssr_pipelines_release(SsrPassState* s);

// The reprojection from this frame's clip space to the previous frame's: the previous
// view-projection moved by the origin's travel, times the inverse of this view-projection.
mat4 ssr_reprojection(const f32 prev_view_proj[16], const f32 prev_origin[3], const f32 origin[3], const mat4* view_proj);
