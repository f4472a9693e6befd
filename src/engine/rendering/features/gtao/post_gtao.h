// Ambient occlusion back-end: the sizes of each rate, the textures and eight compute pipelines, the
// 272-byte _GtaoConstants and the passes of full rate (depth chain, trace, ping-pong denoise) and
// of half and quarter rate (deinterleaved depth, trace and blur, then interleave or upsample).
// The feature "kx_gtao" (gtao.cpp) owns one GtaoFeature and drives these.
//
// Rules for callers: main lane; creation and release outside the frame, passes inside it.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"

struct Camera;

enum GtaoResolution : u32 { GTAO_RESOLUTION_FULL = 1, GTAO_RESOLUTION_HALF = 2, GTAO_RESOLUTION_QUARTER = 4 };
enum GtaoQuality : u32 { GTAO_QUALITY_LOW = 1, GTAO_QUALITY_MEDIUM = 2, GTAO_QUALITY_HIGH = 3, GTAO_QUALITY_ULTRA = 4 };
enum : u32 {
    GTAO_UPSAMPLE_PASS = 1,
    GTAO_UPSAMPLE_INLINE = 2,
    GTAO_CONSTANTS_SIZE = 272,
    GTAO_DENOISE_PARAMS_SIZE = 16,
    GTAO_INPUT_SIZE = 48,
    GTAO_PIPELINE_COUNT = 8,
    GTAO_FULL_RATE_BINDINGS = 5,  // storage textures per stage the full-rate prefilter needs
};

enum GtaoPipeline : u32 {
    GTAO_PREFILTER_DEPTH = 0,
    GTAO_MAIN = 1,
    GTAO_DENOISE = 2,
    GTAO_PREPARE_DEINT = 3,
    GTAO_MAIN_DEINT = 4,
    GTAO_BLUR_DEINT = 5,
    GTAO_INTERLEAVE = 6,
    GTAO_UPSCALE5 = 7,
};

struct GtaoTextures {
    u64 depth_mip, edges, ao_ping, ao_pong;                           // full rate
    u64 depth_deint, ao_deint_ping, ao_deint_pong, edges_deint;       // reduced rate
    u64 ao_half;                                                      // reduced rate, inline
    u64 ao_full;                                                      // reduced rate, upsample pass
};

struct GtaoFeature {
    u32 ao_width, ao_height;
    u32 render_width, render_height;
    u32 rate;
    u32 half_width, half_height;
    u32 padded_half_width, padded_half_height;
    RendererGtaoParams desc;  // the creation record as given
    u32 enabled;
    f32 intensity;
    f32 second_weight;
    f32 radius, shape_2, shape_3;  // in use
    u32 debug_view;
    u32 slices, steps;
    u32 quality;
    GtaoTextures textures;
    u32 upsample;  // in use: GTAO_UPSAMPLE_PASS or GTAO_UPSAMPLE_INLINE
    u32 pingpong;  // 1: the full-rate result is in pong
    u64 pipelines[GTAO_PIPELINE_COUNT];  // GpuComputePipeline
    RendererFeatureHandle feature;
    Allocator* allocator;
};

struct GtaoConstants {
    f32 view[16];
    f32 ao_size[2], ao_inv[2];
    u32 render_size[2], rate;
    f32 four;
    f32 p14, p10;
    f32 ndc[8];  // 1/p0, 1/p5, 2/p0, -2/p5, -1/p0, 1/p5, 2/(p0 w), -2/(p5 h)
    f32 radius, k_0615, shape_3, k_2, k_33, shape_2, k_12;
    u32 frame_mod;
    u32 slices, steps, debug_view, zero0;
    u32 half_size[2];
    f32 half_inv[2];
    u32 padded_size[2];
    f32 padded_inv[2];
    f32 ao_size2[2], ao_inv2[2];
    f32 k_098, k_5, k_001, k_006;
    f32 projection[3];
    u32 zero1[3];
};
static_assert(sizeof(GtaoConstants) == GTAO_CONSTANTS_SIZE, "_GtaoConstants is 272 bytes");

struct GtaoInput {
    i32 texture;
    f32 intensity;
    f32 second_weight;
    u32 inline_upsample;
    f32 p14, p10;
    f32 projection[2];
    f32 ao_width, ao_height, rate;
    f32 zero;
};
static_assert(sizeof(GtaoInput) == GTAO_INPUT_SIZE, "_KxAoInput is 48 bytes");

// Slices and steps of a GtaoQuality (0 counts as medium).
void gtao_quality_slices_steps(u32 quality, u32* slices, u32* steps);
// The sizes of a render size at a rate: AO size, half size and padded half size.
void gtao_sizes(GtaoFeature* f, u32 render_width, u32 render_height, u32 rate);
u32 gtao_denoise_count(u32 requested);  // 1 to 3
u32 gtao_blur_count(u32 requested);     // 1 to 8, 0 gives 2

// Makes the pipelines still missing; the prefilter only when `prefilter` is set.
void gtao_make_pipelines(GtaoFeature* f, b32 prefilter);
void gtao_make_textures(GtaoFeature* f);
void gtao_release_textures(GtaoFeature* f);
void gtao_release(GtaoFeature* f);
// The result texture of the rate in use.
u64 gtao_result(const GtaoFeature* f);

GtaoConstants gtao_constants(const GtaoFeature* f, const Camera* camera, u32 frame, const f32 projection[3]);
// Records the passes of the rate; 0 (nothing recorded) until every pipeline they use is compiled.
b32 gtao_record_passes(GtaoFeature* f, const GtaoConstants* k, u64 depth, u64 normals);
