// Fog: the two features that own the renderer's FOG lighting slot and the frame uniform block
// "_KxFogInput" every lit material reads.
// - "kx_fog": classic distance fog from a RendererFogDesc; no callbacks, it only owns the slot and
//   carries the block. renderer_set_fog makes it on first use.
// - "kx_height_fog": exponential height fog from HeightFogParams, with a camera-aligned froxel
//   volume at high and ultra quality (in-scattered light and transmittance per cell, lit by the
//   sun and its shadow views, blended with a history over frames).
// Adding the height fog removes "kx_fog"; while any feature owns the FOG slot, renderer_set_fog
// does nothing.
//
// Rules for callers: setters on the main thread outside frame recording; the record callback runs
// on the main lane.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"

struct RendererView;

enum : u32 {
    FOG_LIGHTING_SLOT = 7,
    FOG_INPUT_SIZE = 160,
    FOG_FROXEL_BLOCK_SIZE = 624,
    FOG_CELL_PIXELS = 8,
};

// "_KxFogInput": distance fog fills the first 32 bytes; height fog all of it.
struct FogInputBlock {
    f32 color[3];  // linear
    f32 density;
    f32 start;
    f32 end;
    u32 mode;  // RendererFogMode; 4 for height fog
    u32 volume_built;
    f32 inv_view_proj_rotation[16];
    f32 forward[3];
    f32 base_height;  // relative to the view origin
    f32 height_falloff;
    f32 anisotropy;
    f32 max_distance;
    f32 max_opacity;
    f32 slice_bias, slice_scale, slice_offset;
    u32 slice_count;
    f32 volume_far;
    u32 volume_index;  // bindless index of the 3D volume
    f32 inv_volume_width, inv_volume_height;
};
static_assert(sizeof(FogInputBlock) == FOG_INPUT_SIZE, "_KxFogInput is 160 bytes");
static_assert(offsetof(FogInputBlock, inv_view_proj_rotation) == 32 && offsetof(FogInputBlock, forward) == 96 &&
                  offsetof(FogInputBlock, base_height) == 108 && offsetof(FogInputBlock, slice_bias) == 128 &&
                  offsetof(FogInputBlock, slice_count) == 140 && offsetof(FogInputBlock, volume_index) == 148 &&
                  offsetof(FogInputBlock, inv_volume_width) == 152,
              "_KxFogInput layout");

// The froxel pass's uniform block.
struct FogFroxelBlock {
    f32 inv_view_proj_rotation[16];
    f32 prev_inv_view_proj_rotation[16];
    f32 shadow_view_proj[4][16];
    f32 shadow_rect[4][4];
    f32 shadow_texel_scale[4];
    f32 inv_h, o, offset;
    u32 slice_count;
    f32 prev_bias, prev_scale, prev_offset;
    f32 history_weight;  // 6/7
    f32 camera_position[3];
    f32 near_plane;
    f32 prev_camera_position[3];
    f32 start_distance;
    f32 forward[3];
    f32 depth_scale;
    f32 sun_direction[3];
    f32 depth_offset;
    f32 sun_color[3];
    f32 density;
    f32 jitter[3];
    f32 base_height;
    f32 height_falloff;
    f32 anisotropy;
    u32 cascade_count;
    u32 has_depth;
    u32 volume_size[3];
    u32 history_used;
};
static_assert(sizeof(FogFroxelBlock) == FOG_FROXEL_BLOCK_SIZE, "froxel block is 624 bytes");
static_assert(offsetof(FogFroxelBlock, shadow_rect) == 384 && offsetof(FogFroxelBlock, shadow_texel_scale) == 448 &&
                  offsetof(FogFroxelBlock, inv_h) == 464 && offsetof(FogFroxelBlock, slice_count) == 476 &&
                  offsetof(FogFroxelBlock, prev_bias) == 480 && offsetof(FogFroxelBlock, history_weight) == 492 &&
                  offsetof(FogFroxelBlock, camera_position) == 496 && offsetof(FogFroxelBlock, near_plane) == 508 &&
                  offsetof(FogFroxelBlock, start_distance) == 524 && offsetof(FogFroxelBlock, depth_scale) == 540 &&
                  offsetof(FogFroxelBlock, depth_offset) == 556 && offsetof(FogFroxelBlock, density) == 572 &&
                  offsetof(FogFroxelBlock, base_height) == 588 && offsetof(FogFroxelBlock, cascade_count) == 600 &&
                  offsetof(FogFroxelBlock, volume_size) == 608 && offsetof(FogFroxelBlock, history_used) == 620,
              "froxel block layout");

// How view depth maps to the volume's slices: a depth z lies at slice coordinate
// log2(z - offset) x scale + bias; a slice coordinate s lies at depth offset + 2^(s o) / h.
struct HeightFogSliceMapping {
    f32 bias, scale, offset;
    f32 h, o;
    f32 far;  // the volume's far distance
};

void height_fog_params_default(HeightFogParams* out);
// Optical depth along a ray from height `start` with vertical direction component `vertical` over
// `length`; params are the first three words of a HeightFogParams (density, base height, falloff).
f32 height_fog_optical_depth(const f32 params[3], f32 start, f32 vertical, f32 length);
HeightFogSliceMapping height_fog_slice_mapping(f32 near_plane, f32 far_plane, f32 volume_distance, f32 slice_uniformity);
// The "_KxFogInput" of distance fog.
void fog_input_from_desc(FogInputBlock* out, const RendererFogDesc* desc);
void renderer_set_height_fog(RendererState* r, const HeightFogParams* params);
// The parameters of "kx_height_fog", or null when that feature is not registered.
const HeightFogParams* renderer_height_fog_params(RendererState* r);
