// The grass programs run on the CPU. The scatter program: one whole dispatch of "grass_mesh_scatter" over host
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
#include "lib/vec_math.h"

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

// The grass vertex and pixel programs as plain functions ("grass_terrain").
struct GrassInstanceRef {
    f32 x, y, z;
    f32 yaw;    // radians: bits 0 to 15 / 65535 * 2 pi
    f32 scale;  // the half in bits 16 to 31
};
struct GrassVertexOut {
    v3 world;
    v2 uv;
    f32 hf;  // height factor, clamped to [0, 1]
};
struct GrassLight {
    v3 dir;  // the first directional light's direction
    v3 color;
    f32 intensity;
    v3 ambient_color;
    f32 ambient_intensity;
};

f32 grass_half_to_float(u16 h);
GrassInstanceRef grass_instance_unpack(const u8 record[16]);
// Vertex v (its two packed words) of instance `inst`, with the material's box, wind response and
// the scene time.
GrassVertexOut grass_vertex_ref(u32 word0, u32 word1, v3 pos_min, v3 pos_extent, const GrassInstanceRef* inst, f32 wind_response,
                                f32 time);
// The lit colour of a pixel; *discard set (and black returned) when albedo.a < alpha_cutoff.
v3 grass_pixel_ref(v4 albedo, f32 alpha_cutoff, v3 root_color, v3 tip_color, f32 hf, const GrassLight* light, b32* discard);
