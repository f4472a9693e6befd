// World textures: the textures the game makes itself for the terrain material and the props. A
// tileable 3D noise volume ("dv noise3d", 64^3 RGBA8) and a tileable 2D noise image with its mip
// chain ("dv noise2d", 256^2 RGBA8, 9 levels) are made once, on the first world build; the road
// distance map ("dv road dist", R16F, one texel per playable grid point) on every build; `strata`
// is the current world's band texture (dv_circuits.h).
//
// The noise work runs in stages over all lanes: dv_noise3d_slices and dv_noise2d_rows compute the
// four channels of their share into the generator's planes and track each channel's minimum and
// maximum in the lane's own range slot; dv_noise_pack then stretches every channel over 0..255
// using all slots; the mips and the GPU textures are made on the main lane.
//
// Rules for callers: the noise functions write only their own slices, rows or texels and the range
// slot of `lane` (below 64), so lanes may run disjoint ranges at once; packing starts only after
// every lane's noise is done. Texture creation runs on the main lane (the GPU recording thread).
#pragma once
#include "dravella/dv_world.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_formats.h"

struct DvWorldTextures {
    GpuTexture noise3d;   // "dv noise3d"
    GpuTexture noise2d;   // "dv noise2d"
    GpuTexture strata;    // the current world's band texture, replaced on every build
    GpuTexture road_dist; // "dv road dist" of the current build
    f32 strata_period;    // 52: the period with which the band texture is applied
    u32 made;             // 1 once the noise textures exist; never cleared
};
static_assert(sizeof(DvWorldTextures) == DV_WORLD_TEXTURES_SIZE && alignof(DvWorldTextures) == 4 &&
                  offsetof(DvWorldTextures, strata_period) == 32,
              "DvWorldTextures is 40 bytes");

enum {
    DV_NOISE3D_SIZE = 64,
    DV_NOISE3D_TEXELS = 64 * 64 * 64,
    DV_NOISE2D_SIZE = 256,
    DV_NOISE2D_TEXELS = 256 * 256,
    DV_NOISE2D_MIPS = 9,
    DV_NOISE2D_BYTES = 349524,  // the 9-level RGBA8 chain
};

// The band period the terrain shaders and the props apply the band texture with.
#define DV_STRATA_PERIOD 52.0f

// Cellular noise of period n over n^3 feature points (three offsets in [0, 1) each): the distance
// from (x, y, z) to the nearest feature point of the 27 cells around it, at most 1.
f64 dv_worley3(const f32* points, u32 n, f64 x, f64 y, f64 z);

// The four 3D channels of slices z in [first, end); the four 2D channels of rows y in [first, end).
void dv_noise3d_slices(DvTerrainGen* g, u32 first, u32 end, u32 lane);
void dv_noise2d_rows(DvTerrainGen* g, u32 first, u32 end, u32 lane);
// Packs texels [first, end) of the 3D texture (three_d set) or of the 2D texture's level 0.
void dv_noise_pack(DvTerrainGen* g, u32 three_d, u32 first, u32 end);
// The 2D mip chain after level 0: each texel the rounded average of the 2 x 2 above it.
void dv_noise2d_mips(DvTerrainGen* g);

// Byte size of a texture's data: every mip level of width x height x depth term x bytes per texel
// (formats 0 to 15; 0 for any other format).
u64 dv_world_texture_bytes(const GpuTextureMipsDesc* desc);

// Stage 4's texture step (main lane): the noise textures when the generator makes them, the road
// distance map of the heightfield, and `band` as `strata`.
void dv_world_textures_create(DvWorldTextures* tex, DvTerrainGen* g, const DvHeightfield* hf, GpuTexture band);
