// The stylized sky's CPU side: the 272-byte "_KxStylizedSky" block built from StylizedSkyParams,
// the cloud motion, and the test that decides when the environment cube must be baked again (the
// camera, the time and the cloud motion never count; a moving sun counts every rebake angle; other
// values count past a relative tolerance while they change, and exactly once they settle).
//
// Rules for callers: pure functions over their arguments and the bake record; any thread.
#pragma once
#include "engine/rendering/features/sky/sky_records.h"

enum : u32 { STYLIZED_SKY_BLOCK_WORDS = 68, STYLIZED_SKY_BLOCK_SIZE = 272 };

struct StylizedSkyBlock {
    u32 words[STYLIZED_SKY_BLOCK_WORDS];
};
static_assert(sizeof(StylizedSkyBlock) == 272, "_KxStylizedSky is 272 bytes");

// The per-frame values the block carries beside the parameters.
struct StylizedSkyFrame {
    v2 cloud_offset;  // accumulated (x, z)
    u32 quality;      // 3, 4 or 5
    f32 time;
    v3 camera_position;
};

void stylized_sky_block(StylizedSkyBlock* out, const StylizedSkyParams* p, const StylizedSkyFrame* frame);
// Adds the wind's motion over dt to the offset; a wind direction of length at most 1e-6 moves
// nothing.
v2 stylized_sky_cloud_offset(v2 offset, v2 wind_direction, f32 wind_speed, f32 dt);

// What the change test keeps between bakes.
struct StylizedSkyBakeState {
    b32 baked_once;
    StylizedSkyBlock baked;     // the block at the last bake, without the frame words
    StylizedSkyBlock previous;  // the previous frame's block, without the frame words
};
// The block without the words that never cause a bake (108, 192-207, 240-271).
void stylized_sky_bake_key(StylizedSkyBlock* out, const StylizedSkyBlock* block);
// Whether to bake for this frame's block; replaces the previous-frame copy.
b32 stylized_sky_bake_wanted(StylizedSkyBakeState* s, const StylizedSkyBlock* block, f32 rebake_angle_deg, f32 rebake_tolerance);
// Records a bake of this block.
void stylized_sky_bake_taken(StylizedSkyBakeState* s, const StylizedSkyBlock* block);
