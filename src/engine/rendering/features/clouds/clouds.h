// The volumetric clouds' CPU side: the 448-byte "_KxClouds" block every material can read, the
// cloud shadow, Beer shadow, march and resolve blocks of the compute passes, the cloud shadow map's
// snapped centre, the Beer shadow cascades, the march's sample pattern and the settings of each
// quality.
//
// Rules for callers: pure functions over their arguments; any thread.
#pragma once
#include "engine/rendering/features/sky/sky_records.h"

enum : u32 {
    CLOUDS_BLOCK_SIZE = 448,
    CLOUDS_SHADOW_SIZE = 512,        // the cloud shadow map's side at every level
    CLOUDS_MAX_CASCADES = 4,
};
static const f32 CLOUDS_SHADOW_EXTENT = 16384.0f;  // metres covered by the cloud shadow map
static const f32 CLOUDS_DEFAULT_PLANET_RADIUS = 6360000.0f;

// The march settings of a quality (fields numbered 1 to 18 in this order).
struct CloudsMarchSettings {
    u32 setting_1;
    f32 setting_2, setting_3, setting_4, setting_5, setting_6, setting_7, setting_8;
    u32 setting_9, setting_10;
    f32 setting_11, setting_12;
    u32 cascade_count;     // setting 13
    u32 cascade_resolution;  // setting 14
    u32 setting_15;
    f32 setting_16, setting_17;
    u32 setting_18;
};
static_assert(sizeof(CloudsMarchSettings) == 72, "eighteen settings words");
// The "High" (ultra 0) or "Ultra" (ultra 1) column.
CloudsMarchSettings clouds_march_settings(b32 ultra);

struct CloudsBlock {
    u32 words[CLOUDS_BLOCK_SIZE / 4];
};
static_assert(sizeof(CloudsBlock) == CLOUDS_BLOCK_SIZE, "_KxClouds is 448 bytes");

// The layers' span: lowest altitude and highest top of the layers that are on (both 0 without
// any; the lowest is 0 when it lies above the highest).
void clouds_layer_span(const CloudsParams* p, f32* lowest, f32* highest);

// What a frame feeds the block.
struct CloudsFrame {
    v3 sun_direction;      // toward the sun
    f32 planet_radius;     // metres
    v3 camera_position;
    v3 sun_color;          // at cloud height
    f32 time;
    u32 path;              // 1 flat, 2 volumetric
    u32 weather_index, shadow_index, resolved_index;
    f32 target_height;     // pixel cone: the march target's height, else the view's
    f32 projection_y_scale;
    u32 has_depth;
};
void clouds_block(CloudsBlock* out, const CloudsParams* p, const CloudsFrame* f);
// Null, or a record whose weather_tile_size is not positive, gives the defaults.
CloudsParams clouds_params_or_default(const CloudsParams* params);

// The cloud shadow map's centre: floor(p x size / 16384) x (16384 / size) for x and z.
v2 clouds_shadow_centre(v3 camera_position, u32 size);

// "_KxCloudShadow" (48 bytes).
struct CloudShadowBlock {
    v3 sun_direction;
    u32 one;
    f32 centre_x, centre_z;
    f32 inv_half_extent;  // 1 / 8192
    u32 shadow_index;
    f32 lowest, highest;
    f32 zero;
    u32 pad;
};
static_assert(sizeof(CloudShadowBlock) == 48, "_KxCloudShadow is 48 bytes");

// The cloud shadow pass's 480-byte block.
struct CloudsShadowPassBlock {
    CloudsBlock clouds;
    f32 centre_x, centre_z;
    f32 half_extent;  // 8192
    u32 size;
    u32 volumetric;   // 1 on the volumetric path with its march targets
    u32 thirty_two;
    u32 zero[2];
};
static_assert(sizeof(CloudsShadowPassBlock) == 480, "the cloud shadow block is 480 bytes");

// Beer shadow cascades over the view.
struct CloudsCascades {
    u32 count;
    mat4 view_proj[CLOUDS_MAX_CASCADES];
    f32 splits[CLOUDS_MAX_CASCADES];
    f32 radius[CLOUDS_MAX_CASCADES];
    v3 centre[CLOUDS_MAX_CASCADES];  // snapped
};
// Splits between max(near, 0.01) and max(shadow_far, 2 that), 0.6 logarithmic + 0.4 linear; one
// bounding sphere per cascade, its centre snapped to the cascade's texels in the light's plane.
void clouds_cascades(CloudsCascades* out, u32 count, u32 resolution, f32 near_plane, f32 shadow_far, v3 camera_position, v3 view_forward,
                     f32 projection_x_scale, f32 projection_y_scale, v3 sun_direction);

struct CloudsBeerBlock {
    CloudsBlock clouds;
    mat4 inv_cascades[CLOUDS_MAX_CASCADES];
    u32 cascade_count;
    u32 cascade_resolution;
    f32 outer_radius;  // planet radius + highest top
    f32 inner_radius;  // planet radius + lowest altitude
    u32 setting_15;
    f32 setting_16, setting_17;
    f32 two;
};
static_assert(sizeof(CloudsBeerBlock) == 736, "the Beer shadow block is 736 bytes");

struct CloudsMarchBlock {
    CloudsBlock clouds;
    mat4 inv_view_proj_rotation;
    mat4 reprojection;
    mat4 cascades[CLOUDS_MAX_CASCADES];
    f32 splits[4];
    v3 forward;
    f32 depth_scale;
    v3 ambient;
    f32 depth_offset;
    v3 sun_sky;     // sun colour x exposure, zero without the sky harmonics
    u32 cascade_count;
    v3 sun_aerial;  // sun colour x exposure, zero without the aerial volume
    f32 four;
    u32 width, height;
    u32 pattern_second, pattern_first;
    u32 settings[12];  // settings 1 to 12
    f32 powder_scale, powder_exponent;
    f32 outer_radius;
    f32 zero0;
    u32 has_depth;
    u32 frame;
    f32 thirty_two;
    f32 zero1;
    v4 ambient_overcast;
};
static_assert(sizeof(CloudsMarchBlock) == 1024, "the march block is 1024 bytes");
static_assert(offsetof(CloudsMarchBlock, splits) == 832 && offsetof(CloudsMarchBlock, sun_sky) == 880 &&
                  offsetof(CloudsMarchBlock, width) == 912 && offsetof(CloudsMarchBlock, settings) == 928 &&
                  offsetof(CloudsMarchBlock, has_depth) == 992 && offsetof(CloudsMarchBlock, ambient_overcast) == 1008,
              "march block layout");

// The march's pattern for frame counter e: first = ((e << 1) & 3) | ((e >> 2) & 1), second =
// first xor (((e >> 3) & 1) | (e & 2)).
void clouds_pattern(u32 frame, u32* first, u32* second);
