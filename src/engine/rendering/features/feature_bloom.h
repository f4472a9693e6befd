// Bloom ("kx_bloom"): extracts the bright parts of the post colour, blurs them down a chain of
// successively halved targets and recombines the chain into one glow texture, published as
// "kx_bloom" and handed to the final pass through "_KxBloomInput" (tint, weight, bindless index).
// The settings come every frame from the renderer's post-processing settings.
//
// Rules for callers: main thread, outside frame recording, like renderer_add_feature. The record
// belongs to the allocator given to renderer_bloom_add; targets are made once per post size and
// quality and reused every frame.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"

enum : u32 {
    BLOOM_MAX_MIPS = 8,
    BLOOM_INPUT_SIZE = 32,
    BLOOM_PREFILTER_PARAMS_SIZE = 32,
    BLOOM_PASS_PARAMS_SIZE = 16,
};
enum BloomPipeline : u32 { BLOOM_PREFILTER = 0, BLOOM_BLUR_H = 1, BLOOM_BLUR_V = 2, BLOOM_UPSAMPLE = 3 };

struct BloomFeature {
    u32 width, height;            // the post size the chain was built for
    u32 base_width, base_height;  // level 0
    u32 max_mip_count;            // 1..8
    u32 mip_count;                // levels in use, 1..8
    u64 down[BLOOM_MAX_MIPS];     // GpuRenderTarget "bloom: down"
    u64 up[BLOOM_MAX_MIPS];       // GpuRenderTarget "bloom: up"
    u64 pipelines[4];             // GpuPipeline bits, BloomPipeline order
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 enabled;
};

// "_KxBloomInput".
struct BloomInput {
    f32 tint[3];  // luminance-normalised
    f32 intensity;
    i32 texture;  // bindless index of the result; -1 when there is none
    u32 zero[3];
};
static_assert(sizeof(BloomInput) == BLOOM_INPUT_SIZE, "_KxBloomInput is 32 bytes");

// Levels for a base size: max(floor(log2(max(w, h))) - 1, 1), at most the maximum and at most 8.
u32 bloom_mip_count(u32 base_width, u32 base_height, u32 max_mip_count);
// The threshold given in display units, made linear; the knee is half of it.
f32 bloom_threshold_linear(f32 threshold);
// How much of the lower level each upsample keeps: clamp(scatter, 0, 1) x 0.9 + 0.05.
f32 bloom_scatter_blend(f32 scatter);
// The tint over its luminance; (1, 1, 1) when the luminance is not above 0.
void bloom_tint_normalize(const f32 tint[3], f32 out[3]);
