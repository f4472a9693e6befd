// God rays ("kx_god_rays"): screen-space light shafts from the sun. A low-resolution mask taken
// from the scene colour and depth is blurred toward the sun's screen position in two passes, with
// the sun's own visibility measured into a 1 x 1 target; the final pass reads the result through
// the output "kx_god_rays" and the frame block "_KxGodRaysInput".
//
// Rules for callers: renderer_god_rays_add on the main thread outside the frame (fatal elsewhere);
// the helpers are pure.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"

struct GodRaysParams {
    f32 intensity;
    f32 density;         // non-positive: 0.85
    f32 decay;           // non-positive: 0.96
    u32 samples;         // 0: 32
    f32 falloff_radius;  // non-positive: 0.75
    f32 sky_distance;
    f32 luma_min;
    f32 luma_max;
    f32 clamp_max;       // non-positive: 12
};
static_assert(sizeof(GodRaysParams) == 36, "GodRaysParams is 36 bytes");
REFLECT_DECLARE(GodRaysParams);

enum : u32 {
    GOD_RAYS_PASS_BLOCK_SIZE = 64,
    GOD_RAYS_INPUT_SIZE = 16,
    GOD_RAYS_PIPELINE_COUNT = 5,
};

// The 64-byte fragment block of every pass.
struct GodRaysPassBlock {
    f32 sun_uv[2];
    f32 aspect;
    f32 pass;
    f32 density, decay, samples, strength;
    f32 sky_depth, falloff_radius, luma_min, luma_max;
    f32 clamp_max;
    f32 final_pass;  // 1 in the second blur
    f32 zero[2];
};
static_assert(sizeof(GodRaysPassBlock) == GOD_RAYS_PASS_BLOCK_SIZE, "god rays pass block is 64 bytes");

struct GodRaysInput {
    f32 enabled;
    i32 texture;  // bindless index of "god rays a", -1 when not drawn
    u32 zero[2];
};
static_assert(sizeof(GodRaysInput) == GOD_RAYS_INPUT_SIZE, "_KxGodRaysInput is 16 bytes");

struct GodRaysFeature {
    u32 width, height;  // post size
    u32 downscale;      // 4; 2 at ultra
    u32 sample_divisor; // 2; 1 at ultra
    u64 target_a, target_b, target_sun;  // GpuRenderTarget
    GpuPipeline pipelines[GOD_RAYS_PIPELINE_COUNT];  // mask, mask_r32f, blur, sun, sun_r32f; also the required list
    GodRaysParams params;
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 disabled;  // quality low
};

GodRaysParams* god_rays_params_default(GodRaysParams* out);

// Samples per blur pass: max((samples or 32) / divisor, 8), an integer division.
u32 god_rays_samples_per_pass(u32 samples, u32 divisor);
// The sun's shaft weight from its clip position (x, y, w); 0 behind the camera or at its plane.
f32 god_rays_sun_weight(f32 x, f32 y, f32 w);
