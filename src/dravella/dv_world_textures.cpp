/*
 * Builds the world's GPU textures: a tileable 3D and 2D noise, each in four channels, and the road
 * distance map. Lanes first write float noise into the generator's channel planes and keep each
 * channel's minimum and maximum in their own range slot. After every lane is done, dv_noise_pack
 * reads all the slots and turns the planes into interleaved RGBA bytes. On the main lane,
 * dv_world_textures_create then builds the 2D mip chain and makes the textures from the byte
 * buffers.
 */
#include "dravella/dv_world_textures.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_upload.h"
#include "lib/log.h"
#include "lib/noise.h"

// Each cell's feature point comes from the table at the cell's wrapped coordinates, so the pattern
// repeats every n units. The distance itself uses the unwrapped cell, so it stays continuous
// across the wrap. The start value 8 is above any squared distance to a point in the 27 cells.
f64 dv_worley3(const f32* points, u32 n, f64 x, f64 y, f64 z) {
    const f64 fx = floor(x), fy = floor(y), fz = floor(z);
    const i64 period = (i64)n;
    f64 best = 8.0;
    for (i32 dz = -1; dz <= 1; ++dz) {
        for (i32 dy = -1; dy <= 1; ++dy) {
            for (i32 dx = -1; dx <= 1; ++dx) {
                const f64 cx = fx + dx, cy = fy + dy, cz = fz + dz;
                // The double modulo maps negative cells into [0, n): for cx = -1 and n = 8, -1 % 8
                // is -1, then +8 gives 7, and 7 % 8 is 7.
                const i64 wx = (((i64)cx % period) + period) % period;
                const i64 wy = (((i64)cy % period) + period) % period;
                const i64 wz = (((i64)cz % period) + period) % period;
                const u64 k = (u64)(wx + period * (wy + period * wz));
                const f64 px = cx + points[3 * k] - x;
                const f64 py = cy + points[3 * k + 1] - y;
                const f64 pz = cz + points[3 * k + 2] - z;
                const f64 d = px * px + py * py + pz * pz;
                best = d < best ? d : best;
            }
        }
    }
    const f64 r = sqrt(best);
    return r < 1.0 ? r : 1.0;
}

// Lowers the channel minima and raises the maxima with four values (kept in locals while a range
// runs: the slot may share its type with the planes, so the compiler could not keep it in registers).
static void dv_noise_track(f32* mins, f32* maxs, const f32 v[4]) {
    for (u32 k = 0; k < 4; ++k) {
        mins[k] = v[k] < mins[k] ? v[k] : mins[k];
        maxs[k] = v[k] > maxs[k] ? v[k] : maxs[k];
    }
}

// Folds a range's minima and maxima into a slot's (mins at slot[0..3], maxs at slot[4..7]).
static void dv_noise_fold(f32* slot, const f32 lo[4], const f32 hi[4]) {
    dv_noise_track(slot, slot + 4, lo);
    dv_noise_track(slot, slot + 4, hi);
}

// Adds the local minima and maxima to the lane's slot at the end, so several ranges run on one
// lane accumulate in its slot.
void dv_noise3d_slices(DvTerrainGen* g, u32 first, u32 end, u32 lane) {
    KX_ASSERTF(lane < DV_NOISE_RANGE_SLOTS, "assert triggered: dv_noise3d_slices: lane % is not below 64", fa_u32(lane));
    f32* slot = &g->noise_ranges[lane * DV_NOISE_RANGE_FLOATS];
    f32* planes = g->planes3d;
    f32 lo[4] = {1e30f, 1e30f, 1e30f, 1e30f}, hi[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
    for (u32 z = first; z < end; ++z) {
        for (u32 y = 0; y < DV_NOISE3D_SIZE; ++y) {
            for (u32 x = 0; x < DV_NOISE3D_SIZE; ++x) {
                const f64 px = x, py = y, pz = z;
                f32 v[4];
                v[0] = (f32)noise_perlin3_fbm(&g->noise3d_perm[0], px, py, pz, 4, 4, 64);
                v[1] = (f32)noise_perlin3_fbm(&g->noise3d_perm[1], px, py, pz, 8, 3, 64);
                // The Worley value is inverted so texels near a feature point are bright. Dividing
                // the coordinates by 8 makes one cell span 8 texels.
                v[2] = (f32)(1.0 - dv_worley3(g->points3d, g->cells3d, px / 8.0, py / 8.0, pz / 8.0));
                v[3] = (f32)noise_perlin3_fbm(&g->noise3d_perm[2], px, py, pz, 16, 2, 64);
                // Texel index with x fastest, then y, then z. Each channel has its own plane of
                // DV_NOISE3D_TEXELS floats.
                const u64 i = x + 64u * y + 4096u * z;
                for (u32 k = 0; k < 4; ++k) planes[k * (u64)DV_NOISE3D_TEXELS + i] = v[k];
                dv_noise_track(lo, hi, v);
            }
        }
    }
    dv_noise_fold(slot, lo, hi);
}

void dv_noise2d_rows(DvTerrainGen* g, u32 first, u32 end, u32 lane) {
    KX_ASSERTF(lane < DV_NOISE_RANGE_SLOTS, "assert triggered: dv_noise2d_rows: lane % is not below 64", fa_u32(lane));
    f32* slot = &g->noise_ranges[lane * DV_NOISE_RANGE_FLOATS];
    f32* planes = g->planes2d;
    f32 lo[4] = {1e30f, 1e30f, 1e30f, 1e30f}, hi[4] = {-1e30f, -1e30f, -1e30f, -1e30f};
    for (u32 y = first; y < end; ++y) {
        for (u32 x = 0; x < DV_NOISE2D_SIZE; ++x) {
            const f64 px = x, py = y;
            f32 v[4];
            v[0] = (f32)noise_perlin3_fbm(&g->noise2d_perm[0], px, py, 0.5, 4, 5, 256);
            v[1] = (f32)noise_perlin3_fbm(&g->noise2d_perm[1], px, py, 0.5, 8, 4, 256);
            v[2] = (f32)(1.0 - dv_worley3(g->points2d, g->cells2d, px / 16.0, py / 16.0, 0.5));
            v[3] = (f32)noise_perlin3_fbm(&g->noise2d_perm[2], px, py, 0.5, 16, 3, 256);
            const u64 i = x + 256u * y;
            for (u32 k = 0; k < 4; ++k) planes[k * (u64)DV_NOISE2D_TEXELS + i] = v[k];
            dv_noise_track(lo, hi, v);
        }
    }
    // The 2D minima and maxima sit at floats 8 to 15 of the slot, after the 3D ones at 0 to 7.
    dv_noise_fold(slot + 8, lo, hi);
}

// Reads every one of the DV_NOISE_RANGE_SLOTS slots, so a slot that no lane filled must hold
// values that do not change the bounds.
void dv_noise_pack(DvTerrainGen* g, u32 three_d, u32 first, u32 end) {
    const u32 base = three_d ? 0u : 8u;
    const u64 texels = three_d ? DV_NOISE3D_TEXELS : DV_NOISE2D_TEXELS;
    const f32* planes = three_d ? g->planes3d : g->planes2d;
    u8* out = three_d ? g->texels3d : g->texels2d;
    f64 lo[4], scale[4];
    for (u32 k = 0; k < 4; ++k) {
        f32 mn = 1e30f, mx = -1e30f;
        for (u32 s = 0; s < DV_NOISE_RANGE_SLOTS; ++s) {
            const f32* slot = &g->noise_ranges[s * DV_NOISE_RANGE_FLOATS + base];
            mn = slot[k] < mn ? slot[k] : mn;
            mx = slot[4 + k] > mx ? slot[4 + k] : mx;
        }
        lo[k] = mn;
        // A channel with one value everywhere gets scale 1, so each of its texels packs to 0.
        scale[k] = mx != mn ? 1.0 / ((f64)mx - (f64)mn) : 1.0;
    }
    for (u64 i = first; i < end; ++i) {
        for (u32 k = 0; k < 4; ++k) {
            // Rounds to the nearest byte: with a range of [-0.5, 0.5], the value 0 gives 0.5 * 255
            // + 0.5 = 128.
            const f64 b = floor(((f64)planes[k * texels + i] - lo[k]) * scale[k] * 255.0 + 0.5);
            out[i * 4 + k] = (u8)(b < 0.0 ? 0.0 : (b > 255.0 ? 255.0 : b));
        }
    }
}

// Each level is written right after the one above it in texels2d. Sizes 256 down to 2 give 8 more
// levels, 9 in all, which is DV_NOISE2D_BYTES in total. The +2 before the shift rounds the average
// of four to the nearest value.
void dv_noise2d_mips(DvTerrainGen* g) {
    u8* src = g->texels2d;
    for (u32 size = DV_NOISE2D_SIZE; size > 1; size /= 2) {
        u8* dst = src + (u64)size * size * 4;
        const u32 half = size / 2;
        for (u32 i = 0; i < half; ++i) {
            for (u32 j = 0; j < half; ++j) {
                const u8* a = src + ((u64)(2 * i) * size + 2 * j) * 4;
                const u8* b = a + (u64)size * 4;
                for (u32 k = 0; k < 4; ++k)
                    dst[((u64)i * half + j) * 4 + k] = (u8)(((u32)a[k] + a[4 + k] + b[k] + b[4 + k] + 2) >> 2);
            }
        }
        src = dst;
    }
}

// Level sizes halve but stop at 1. Depth halves only for 3D textures; other kinds count every
// layer at every level. A mip count of 0 counts as one level.
u64 dv_world_texture_bytes(const GpuTextureMipsDesc* d) {
    static const u8 kTexelBytes[GPU_TEXTURE_FORMAT_COUNT] = {4, 4, 8, 4, 2, 4, 4, 16, 8, 1, 2, 2, 8, 4, 4, 2};
    if (d->format >= GPU_TEXTURE_FORMAT_COUNT) return 0;
    const u32 mips = d->mip_count > 1 ? d->mip_count : 1;
    u64 total = 0;
    for (u32 l = 0; l < mips && l < 32; ++l) {
        const u64 w = (d->width >> l) > 1 ? (d->width >> l) : 1;
        const u64 h = (d->height >> l) > 1 ? (d->height >> l) : 1;
        u64 depth;
        if (d->kind == GPU_TEXTURE_KIND_3D)
            depth = (d->depth_or_layers >> l) > 1 ? (d->depth_or_layers >> l) : 1;
        else
            depth = d->depth_or_layers ? d->depth_or_layers : 1;
        total += w * h * kTexelBytes[d->format] * depth;
    }
    return total;
}

// A texture that cannot be made is logged and still returned, with gen 0.
static GpuTexture dv_world_texture_make(u32 kind, u32 format, u32 width, u32 height, u32 depth, u32 mips, const void* data,
                                        const char* label) {
    GpuTextureMipsDesc d = {};
    d.kind = kind;
    d.format = format;
    d.width = width;
    d.height = height;
    d.depth_or_layers = depth;
    d.mip_count = mips;
    d.data = data;
    d.data_size = dv_world_texture_bytes(&d);
    d.label = label;
    GpuTexture t = gpu_make_texture_mips(&d);
    if (t.gen == 0) LOG_ERROR("dravella", "world: the texture '%' could not be made", fa_cstr(label));
    return t;
}

void dv_world_textures_create(DvWorldTextures* tex, DvTerrainGen* g, const DvHeightfield* hf, GpuTexture band) {
    // The mip chain is built here, from packed level 0, so packing must be finished before this
    // call.
    if (g->make_textures) {
        tex->noise3d = dv_world_texture_make(GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, DV_NOISE3D_SIZE, DV_NOISE3D_SIZE,
                                             DV_NOISE3D_SIZE, 1, g->texels3d, "dv noise3d");
        dv_noise2d_mips(g);
        tex->noise2d = dv_world_texture_make(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, DV_NOISE2D_SIZE, DV_NOISE2D_SIZE, 1,
                                             DV_NOISE2D_MIPS, g->texels2d, "dv noise2d");
        tex->strata_period = DV_STRATA_PERIOD;
        tex->made = 1;
    }
    // A heightfield with dimension 0 gives a 1 x 1 road distance texture.
    const u32 dim = hf->dimension ? hf->dimension : 1;
    tex->road_dist = dv_world_texture_make(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R16F, dim, dim, 1, 1, g->road_distance16,
                                           "dv road dist");
    tex->strata = band;
}
