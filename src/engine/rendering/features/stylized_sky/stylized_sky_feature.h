// kx_stylized_sky: an artist-driven sky drawn from colours and shaping values with moving
// procedural clouds, and an environment cube baked from it that kx_sky uses as the image-lighting
// source. Two cubes alternate so that kx_sky can read the previous one while the next is baked;
// cubes replaced by a quality change live two more frames after the new bake is handed over.
//
// Rules for callers: renderer_stylized_sky_add and renderer_set_stylized_sky on the main thread
// outside the frame (the game's sky set-up and its look); the callbacks run inside the frame.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/stylized_sky/stylized_sky.h"

struct StylizedSkyFeature {
    StylizedSkyParams params;
    u32 quality;    // 3, 4 or 5 in the block
    u32 cube_size;  // 64, 128 or 256
    v2 cloud_offset;
    f32 last_time;
    StylizedSkyBlock block;
    u64 bake_pipeline;  // stylized_sky_bake
    u64 cubes[2];       // GpuTexture bits
    u32 next_cube;
    b32 force_bake;
    b32 new_bake;
    u64 last_baked;     // 0: none since the last size change
    u64 retired[2];
    i32 retire_countdown;  // prepare calls left before the retired cubes go; -1: not counting
    StylizedSkyBakeState bake;
    RendererFeatureHandle handle;
    Allocator* allocator;
    u64 material;
    f32 handed_intensity;
    u32 bakes;  // bakes so far
};

StylizedSkyFeature* renderer_stylized_sky_feature(RendererState* r);
