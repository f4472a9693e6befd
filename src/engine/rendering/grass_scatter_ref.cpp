/*
 * Runs one dispatch of the scatter program on the CPU. Each tile record is 32 bytes: x at byte 0,
 * z at 4, size at 8 and an instance count at 16. Each tile is split into an 8 by 8 grid of cells.
 * Each cell derives a hashed instance count, scaled by the density texture. Each instance is
 * placed, optionally pulled toward a clump point, lifted by the height texture and culled against
 * six planes. It is then appended through the counter in draw_args[1] as a 16-byte record holding
 * x, z, packed yaw and scale, and y.
 */
#include "engine/rendering/grass_scatter_ref.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/grass_mesh.h"

static const f32 GRASS_TWO_PI = 6.28318530718f;

// Each step is an xor-shift or a multiply by an odd constant, and both are invertible on u32, so
// distinct inputs always give distinct outputs.
u32 grass_scatter_mix(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// The low and high 16 bits of one hash give two values in [0,1], with 0xFFFF mapping to exactly
// 1.0.
static f32 r16(u32 x) { return (f32)(x & 0xFFFF) / 65535.0f; }
static f32 r16hi(u32 x) { return (f32)(x >> 16) / 65535.0f; }

// The GPU's float-to-unsigned conversion: NaN and negatives give 0, large values saturate.
static u32 ftou(f32 f) {
    // The negated test also sends NaN to 0; 4294967296 is 2^32, the first value that no longer
    // fits.
    if (!(f > 0.0f)) return 0;
    if (f >= 4294967296.0f) return 0xFFFFFFFFu;
    return (u32)f;
}

// The index is (y * width + x) * channels + channel; for example, width 4 with 2 channels at x=1,
// y=2, channel 1 gives 19. A channel past the texture's count reads as 0.
static f32 texel(const GrassScatterTexture* t, i32 x, i32 y, u32 channel) {
    if (channel >= t->channels) return 0.0f;
    const u64 at = ((u64)y * t->width + (u64)x) * t->channels + channel;
    if (t->channel_bytes == 2) {
        u16 v;
        memcpy(&v, (const u8*)t->texels + at * 2, 2);
        return (f32)v / 65535.0f;
    }
    return (f32)((const u8*)t->texels)[at] / 255.0f;
}

// A texel coordinate clamped to the edge.
static i32 clamp_texel(f32 f, i32 hi) {
    if (!(f > 0.0f)) return 0;
    if (f >= (f32)hi) return hi;
    return (i32)f;
}

// Texel centres sit at half-integers, so u=0.5 on a 4-wide texture gives x=1.5, blending texels 1
// and 2 by 0.5. At u=0, x=-0.5, and both taps clamp to texel 0, so edges repeat.
f32 grass_scatter_sample(const GrassScatterTexture* t, f32 u, f32 v, u32 channel) {
    if (!t || !t->texels || t->width == 0 || t->height == 0) return 0.0f;
    const f32 x = u * (f32)t->width - 0.5f, y = v * (f32)t->height - 0.5f;
    const f32 fx0 = floorf(x), fy0 = floorf(y);
    const f32 ax = x - fx0, ay = y - fy0;
    const i32 w = (i32)t->width - 1, h = (i32)t->height - 1;
    const i32 x0 = clamp_texel(fx0, w), x1 = clamp_texel(fx0 + 1.0f, w), y0 = clamp_texel(fy0, h), y1 = clamp_texel(fy0 + 1.0f, h);
    const f32 top = texel(t, x0, y0, channel) + (texel(t, x1, y0, channel) - texel(t, x0, y0, channel)) * ax;
    const f32 bottom = texel(t, x0, y1, channel) + (texel(t, x1, y1, channel) - texel(t, x0, y1, channel)) * ax;
    return top + (bottom - top) * ay;
}

// Groups past tile_count are ignored even when group_count is larger.
void grass_scatter_ref(const GrassScatterParams* p, const u8* tiles, u8* out_instances, u32* draw_args,
                       const GrassScatterTexture* density, const GrassScatterTexture* height, u32 group_count) {
    for (u32 g = 0; g < group_count; ++g) {
        if (g >= p->tile_count) break;
        f32 tx, tz, size;
        u32 n_tile;
        memcpy(&tx, tiles + (u64)g * 32 + 0, 4);
        memcpy(&tz, tiles + (u64)g * 32 + 4, 4);
        memcpy(&size, tiles + (u64)g * 32 + 8, 4);
        memcpy(&n_tile, tiles + (u64)g * 32 + 16, 4);
        // t & 7 is the cell column and t >> 3 the row, each cell one eighth of the tile.
        const f32 cell = size * 0.125f;
        for (u32 t = 0; t < 64; ++t) {
            const f32 cx = tx + cell * (f32)(t & 7), cz = tz + cell * (f32)(t >> 3);
            f32 d = 1.0f;
            // Density is read only when a density area is set, at the cell centre (size/16 is half
            // a cell); cells outside the area get density 0.
            if (p->density_world_size.x > 0.0f) {
                const f32 u = (cx + size * 0.0625f - p->density_world_origin.x) / p->density_world_size.x;
                const f32 v = (cz + size * 0.0625f - p->density_world_origin.y) / p->density_world_size.y;
                d = (u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f) ? grass_scatter_sample(density, u, v, p->density_channel) : 0.0f;
            }
            // The seed depends only on the tile corner, quantised to 1/16 unit, and the cell
            // index, so the same tile gives the same grass on every frame.
            const u32 h0 = grass_scatter_mix((ftou(tx * 16.0f) * 73856093u) ^ (ftou(tz * 16.0f) * 19349663u) ^ (t * 0x9E3779B1u));
            // Stochastic rounding: with n_tile 100 and d 1, f is 1.5625, so n is 1 plus one more
            // when the hash fraction is below 0.5625.
            const f32 f = (f32)n_tile / 64.0f * d;
            u32 n = (u32)floorf(f);
            if ((f32)(grass_scatter_mix(h0 ^ 0x9E3779B9u) & 0xFFFF) / 65535.0f < f - (f32)n) ++n;
            b32 ended = 0;
            for (u32 i = 0; i < n && !ended; ++i) {
                // The same mixing rounds, inlined; a and b share s but take different final
                // multiplies, so position and yaw/scale come from separate values.
                u32 s = (i * 0x9E3779B1u) ^ h0;
                s ^= s >> 16;
                s *= 0x7FEB352Du;
                s ^= s >> 15;
                u32 a = s * 0x846CA68Bu;
                a ^= a >> 16;
                u32 b = s * 0x9C2D0D6Fu;
                b ^= b >> 15;
                b *= 0x846CA68Bu;
                b ^= b >> 16;
                f32 px = cx + r16(a) * cell, pz = cz + r16hi(a) * cell;
                f32 yaw = (f32)(b & 0xFFFF) * GRASS_TWO_PI / 65535.0f;
                f32 scale = p->scale_min + (p->scale_max - p->scale_min) * r16hi(b);
                const f32 c = p->clump_scale;
                // Clumping picks the nearest of the jittered clump points in the 3x3 neighbouring
                // clump cells. It then blends the yaw direction toward the clump's yaw, pulls the
                // position toward that point, and scales by 1 ± clump_scale_var as k runs from 0
                // to 255.
                if (c > 0.0f) {
                    const i32 gx = (i32)floorf(px / c), gz = (i32)floorf(pz / c);
                    f32 best = 1e30f, qx = 0.0f, qz = 0.0f;
                    u32 best_hc = 0;
                    for (i32 dz = -1; dz <= 1; ++dz) {
                        for (i32 dx = -1; dx <= 1; ++dx) {
                            const i32 ix = gx + dx, iz = gz + dz;
                            const u32 hc = grass_scatter_mix(((u32)ix * 73856093u) ^ ((u32)iz * 19349663u));
                            const f32 cqx = ((f32)ix + r16(hc)) * c, cqz = ((f32)iz + r16hi(hc)) * c;
                            const f32 ddx = cqx - px, ddz = cqz - pz, dd = ddx * ddx + ddz * ddz;
                            if (dd < best) {
                                best = dd;
                                qx = cqx;
                                qz = cqz;
                                best_hc = hc;
                            }
                        }
                    }
                    const u32 hh = grass_scatter_mix(best_hc);
                    const f32 clump_yaw = (f32)(hh & 0xFFFF) * GRASS_TWO_PI / 65535.0f;
                    const u32 k = (hh >> 16) & 0xFF;
                    const f32 cs = cosf(yaw) + (cosf(clump_yaw) - cosf(yaw)) * p->clump_facing;
                    const f32 sn = sinf(yaw) + (sinf(clump_yaw) - sinf(yaw)) * p->clump_facing;
                    // Opposite yaws blended halfway can cancel to a zero vector; then the
                    // unblended yaw is kept.
                    if (cs * cs + sn * sn > 1e-6f) yaw = atan2f(sn, cs);
                    px = px + (qx - px) * p->clump_pull;
                    pz = pz + (qz - pz) * p->clump_pull;
                    scale = scale * (1.0f + p->clump_scale_var * ((f32)k * 2.0f / 255.0f - 1.0f));
                }
                // Height coordinates are not range-checked, because sampling clamps to the edge
                // texel.
                f32 y = p->height_base;
                if (p->height_world_size.x > 0.0f) {
                    const f32 u = (px - p->height_world_origin.x) / p->height_world_size.x;
                    const f32 v = (pz - p->height_world_origin.y) / p->height_world_size.y;
                    y += p->height_scale * grass_scatter_sample(height, u, v, 0);
                }
                // Each instance is a sphere of radius bound_radius*scale+cull_margin, dropped when
                // it lies wholly behind any one plane.
                if (p->cull) {
                    const f32 radius = p->bound_radius * scale + p->cull_margin;
                    b32 dropped = 0;
                    for (u32 k = 0; k < 6 && !dropped; ++k) {
                        const f32* pl = p->planes[k];
                        if (pl[0] * px + pl[1] * y + pl[2] * pz + pl[3] < -radius) dropped = 1;
                    }
                    if (dropped) continue;
                }
                // atan2f can return a negative angle, so the yaw is wrapped into [0,1) turns.
                f32 w = yaw / GRASS_TWO_PI;
                if (w < 0.0f) w += 1.0f;
                if (w >= 1.0f) w -= 1.0f;
                // The slot is taken before the capacity test, as the atomic add does; once full,
                // each later instance bumps the counter and clamps it back to out_capacity,
                // writing nothing.
                const u32 slot = draw_args[1]++;
                if (slot >= p->out_capacity) {
                    if (draw_args[1] > p->out_capacity) draw_args[1] = p->out_capacity;
                    ended = 1;
                    continue;
                }
                // Yaw is rounded to 16 bits (half a turn gives 32768), and scale is stored as a
                // half in the high 16 bits.
                const u32 packed = (ftou(w * 65535.0f + 0.5f) & 0xFFFF) | (u32)grass_half(scale) << 16;
                u8* rec = out_instances + (u64)slot * 16;
                memcpy(rec + 0, &px, 4);
                memcpy(rec + 4, &pz, 4);
                memcpy(rec + 8, &packed, 4);
                memcpy(rec + 12, &y, 4);
            }
        }
    }
}
