// The grass scatter program run on the CPU: one whole dispatch of "grass_mesh_scatter" over host
// memory, groups in order and threads 0 to 63 in order, with the instance counter's atomic add and
// minimum done in that order, so the same inputs always give the same instances in the same
// slots. Textures are sampled bilinearly at mip 0 with coordinates clamped to the edge.
//
// Rules for callers: the tile, instance and draw-args memory must hold what the parameters claim
// (tile_count 32-byte tile records, params.out_capacity 16-byte instance records, five u32 draw
// arguments); the reference writes only instance slots below out_capacity.
#pragma once
#include "lib/base.h"
#include "lib/math_types.h"

// The scatter program's "_Params" block (slot 0).
struct GrassScatterParams {
    u32 tile_count;
    f32 scale_min;
    f32 scale_max;
    u32 density_channel;
    v2 density_world_origin;
    v2 density_world_size;
    u32 out_capacity;
    f32 clump_scale;
    f32 clump_facing;
    f32 clump_pull;
    f32 clump_scale_var;
    u32 cull;
    v2 height_world_origin;
    v2 height_world_size;
    f32 height_scale;
    f32 height_base;
    f32 bound_radius;
    f32 cull_margin;
    u32 pad0;
    u32 pad1;
    f32 planes[6][4];
};
static_assert(sizeof(GrassScatterParams) == 192, "_Params is 192 bytes");
static_assert(__builtin_offsetof(GrassScatterParams, out_capacity) == 32 &&
                  __builtin_offsetof(GrassScatterParams, height_world_origin) == 56 &&
                  __builtin_offsetof(GrassScatterParams, bound_radius) == 80 &&
                  __builtin_offsetof(GrassScatterParams, planes) == 96,
              "_Params layout");

// A texture as the reference reads it: rows top to bottom, `channels` channels of 1 (UNORM8) or 2
// (UNORM16) bytes each.
struct GrassScatterTexture {
    const void* texels;
    u32 width;
    u32 height;
    u32 channels;
    u32 channel_bytes;
};

u32 grass_scatter_mix(u32 x);  // the lowbias32 mixer
f32 grass_scatter_sample(const GrassScatterTexture* t, f32 u, f32 v, u32 channel);  // 0 for an empty texture
void grass_scatter_ref(const GrassScatterParams* params, const u8* tiles, u8* out_instances, u32* draw_args,
                       const GrassScatterTexture* density, const GrassScatterTexture* height, u32 group_count);
