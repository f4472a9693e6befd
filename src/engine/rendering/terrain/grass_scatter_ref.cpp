/*
 * CPU runs of the grass programs. The scatter splits each tile record into an 8 by 8 grid of cells
 * and turns the tile's instance count and a sampled density into a per-cell count, with a hashed
 * fractional remainder. It places each instance from hashes of the tile corner, cell and index,
 * can pull it toward a hashed clump point, lifts it onto the height map, culls it against six
 * planes and appends it through the draw-args instance counter. grass_instance_unpack and
 * grass_half_to_float read those 16-byte records back. grass_vertex_ref and grass_pixel_ref
 * evaluate one packed vertex and its lit pixel for an instance; no state is kept between calls.
 */
#include "engine/rendering/terrain/grass_scatter_ref.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/terrain/grass_mesh.h"

static const f32 GRASS_TWO_PI = 6.28318530718f;

u32 grass_scatter_mix(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// r16 and r16hi map the low and high 16 bits of a hash to [0, 1]. 0xFFFF gives exactly 1, so a
// jitter can reach the far edge of its cell.
static f32 r16(u32 x) { return (f32)(x & 0xFFFF) / 65535.0f; }
static f32 r16hi(u32 x) { return (f32)(x >> 16) / 65535.0f; }

// The GPU's float-to-unsigned conversion: NaN and negatives give 0, large values saturate.
static u32 ftou(f32 f) {
    if (!(f > 0.0f)) return 0;
    // Checked before the cast, since converting a float at or above 2^32 to u32 is undefined in
    // C++.
    if (f >= 4294967296.0f) return 0xFFFFFFFFu;
    return (u32)f;
}

// Reads one channel at an in-range (x, y) as a unit float; a channel the texture lacks reads 0.
// The 2-byte path copies with memcpy rather than reading through a u16 pointer into byte memory.
static f32 texel(const GrassScatterTexture* t, i32 x, i32 y, u32 channel) {
    if (channel >= t->channels) return 0.0f;
    // The index is computed in u64, row-major with channels interleaved, so large textures do not
    // overflow 32 bits.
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
    // NaN and negatives give texel 0, as in ftou; values at or past hi clamp to the last texel.
    if (!(f > 0.0f)) return 0;
    if (f >= (f32)hi) return hi;
    return (i32)f;
}

f32 grass_scatter_sample(const GrassScatterTexture* t, f32 u, f32 v, u32 channel) {
    if (!t || !t->texels || t->width == 0 || t->height == 0) return 0.0f;
    // Texel centres sit at half-integers. For u = 0.5 on a 4-wide texture, x = 1.5, so x0 = 1, x1
    // = 2 and ax = 0.5: an even blend of texels 1 and 2.
    const f32 x = u * (f32)t->width - 0.5f, y = v * (f32)t->height - 0.5f;
    const f32 fx0 = floorf(x), fy0 = floorf(y);
    const f32 ax = x - fx0, ay = y - fy0;
    const i32 w = (i32)t->width - 1, h = (i32)t->height - 1;
    // Neighbours are clamped separately, so at an edge both can be the same texel. For u = 0, x =
    // -0.5 and fx0 = -1, so x0 = x1 = 0 and the edge value comes back unblended.
    const i32 x0 = clamp_texel(fx0, w), x1 = clamp_texel(fx0 + 1.0f, w), y0 = clamp_texel(fy0, h), y1 = clamp_texel(fy0 + 1.0f, h);
    const f32 top = texel(t, x0, y0, channel) + (texel(t, x1, y0, channel) - texel(t, x0, y0, channel)) * ax;
    const f32 bottom = texel(t, x0, y1, channel) + (texel(t, x1, y1, channel) - texel(t, x0, y1, channel)) * ax;
    return top + (bottom - top) * ay;
}

// Groups at or past tile_count are skipped, so group_count may exceed the tile count. draw_args[1]
// is the instance count shared by all groups and is not reset here.
void grass_scatter_ref(const GrassScatterParams* p, const u8* tiles, u8* out_instances, u32* draw_args,
                       const GrassScatterTexture* density, const GrassScatterTexture* height, u32 group_count) {
    for (u32 g = 0; g < group_count; ++g) {
        if (g >= p->tile_count) break;
        f32 tx, tz, size;
        u32 n_tile;
        // A tile record is 32 bytes: the tile's minimum x and z corner at 0 and 4, its size at 8
        // and its instance count at 16. The other bytes are not read.
        memcpy(&tx, tiles + (u64)g * 32 + 0, 4);
        memcpy(&tz, tiles + (u64)g * 32 + 4, 4);
        memcpy(&size, tiles + (u64)g * 32 + 8, 4);
        memcpy(&n_tile, tiles + (u64)g * 32 + 16, 4);
        // Each tile is split into 8 by 8 cells of size / 8, one per thread t, with column t & 7
        // and row t >> 3.
        const f32 cell = size * 0.125f;
        for (u32 t = 0; t < 64; ++t) {
            const f32 cx = tx + cell * (f32)(t & 7), cz = tz + cell * (f32)(t >> 3);
            f32 d = 1.0f;
            // With a density map (size.x > 0), the cell's centre (half a cell is size / 16) is
            // mapped into the map's world box. Centres outside [0, 1] get density 0 rather than
            // the clamped edge value.
            if (p->density_world_size.x > 0.0f) {
                const f32 u = (cx + size * 0.0625f - p->density_world_origin.x) / p->density_world_size.x;
                const f32 v = (cz + size * 0.0625f - p->density_world_origin.y) / p->density_world_size.y;
                d = (u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f) ? grass_scatter_sample(density, u, v, p->density_channel) : 0.0f;
            }
            // The cell's hash comes from the tile corner scaled by 16 and the thread index, so a
            // tile at the same place scatters the same grass each frame.
            const u32 h0 = grass_scatter_mix((ftou(tx * 16.0f) * 73856093u) ^ (ftou(tz * 16.0f) * 19349663u) ^ (t * 0x9E3779B1u));
            // Each cell expects n_tile / 64 × density instances, and a hash settles the fraction.
            // For n_tile = 100 and d = 1, f = 1.5625, so n is 1, or 2 when the hashed value falls
            // below 0.5625.
            const f32 f = (f32)n_tile / 64.0f * d;
            u32 n = (u32)floorf(f);
            if ((f32)(grass_scatter_mix(h0 ^ 0x9E3779B9u) & 0xFFFF) / 65535.0f < f - (f32)n) ++n;
            b32 ended = 0;
            // ended stops this cell once the output is full. Later cells still try, and each stops
            // at its first overflowing slot.
            for (u32 i = 0; i < n && !ended; ++i) {
                // Per-instance hash: two mixes of one seed give a for the jittered position, and b
                // for yaw (low bits) and scale (high bits).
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
                // Clumping (clump_scale > 0) finds the nearest hashed point among the 3 by 3 clump
                // cells around the instance. That point gives a shared yaw, a pull target and a
                // scale factor.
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
                    // Yaw is blended as a unit vector, not as an angle, so blending 350° with 10°
                    // does not pass through 180°. When the blend nearly cancels, the instance
                    // keeps its own yaw.
                    const f32 cs = cosf(yaw) + (cosf(clump_yaw) - cosf(yaw)) * p->clump_facing;
                    const f32 sn = sinf(yaw) + (sinf(clump_yaw) - sinf(yaw)) * p->clump_facing;
                    if (cs * cs + sn * sn > 1e-6f) yaw = atan2f(sn, cs);
                    px = px + (qx - px) * p->clump_pull;
                    pz = pz + (qz - pz) * p->clump_pull;
                    // k in [0, 255] maps to [-1, 1], so clump_scale_var = 0.2 scales a clump by
                    // 0.8 to 1.2.
                    scale = scale * (1.0f + p->clump_scale_var * ((f32)k * 2.0f / 255.0f - 1.0f));
                }
                // Without a height map only height_base is used. Height coordinates are not masked
                // to [0, 1], so outside the map they take the clamped edge value.
                f32 y = p->height_base;
                if (p->height_world_size.x > 0.0f) {
                    const f32 u = (px - p->height_world_origin.x) / p->height_world_size.x;
                    const f32 v = (pz - p->height_world_origin.y) / p->height_world_size.y;
                    y += p->height_scale * grass_scatter_sample(height, u, v, 0);
                }
                // An instance is dropped when a sphere of its scaled bound radius plus the margin
                // lies fully behind any plane; dropped instances take no slot.
                if (p->cull) {
                    const f32 radius = p->bound_radius * scale + p->cull_margin;
                    b32 dropped = 0;
                    for (u32 k = 0; k < 6 && !dropped; ++k) {
                        const f32* pl = p->planes[k];
                        if (pl[0] * px + pl[1] * y + pl[2] * pz + pl[3] < -radius) dropped = 1;
                    }
                    if (dropped) continue;
                }
                // Yaw is wrapped to [0, 1) turns for the 16-bit field; negative results of atan2f
                // get one turn added.
                f32 w = yaw / GRASS_TWO_PI;
                if (w < 0.0f) w += 1.0f;
                if (w >= 1.0f) w -= 1.0f;
                // Mirrors the GPU atomic add: the slot is claimed first, and on overflow the count
                // is put back to out_capacity. draw_args[1] never ends above the capacity, and no
                // record past it is written.
                const u32 slot = draw_args[1]++;
                if (slot >= p->out_capacity) {
                    if (draw_args[1] > p->out_capacity) draw_args[1] = p->out_capacity;
                    ended = 1;
                    continue;
                }
                // Word 2 packs the yaw rounded to 16 bits and the scale as a half. The record
                // order is x, z, packed, y, which grass_instance_unpack reads back.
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

// Rebiases the exponent from 15 to 127, hence +112. A subnormal is shifted until its implicit bit
// (0x400) appears, starting from 113 and lowering the exponent once per shift; for example, m = 1
// ends at 103, giving 2^-24.
f32 grass_half_to_float(u16 h) {
    const u32 sign = (u32)(h & 0x8000) << 16, e = (h >> 10) & 0x1F, m = h & 0x3FF;
    u32 bits;
    if (e == 0) {
        if (m == 0) {
            bits = sign;
        } else {  // subnormal: renormalise
            u32 mm = m, ee = 113;
            while (!(mm & 0x400)) {
                mm <<= 1;
                --ee;
            }
            bits = sign | ee << 23 | (mm & 0x3FF) << 13;
        }
    } else if (e == 31) {
        bits = sign | 0x7F800000u | m << 13;
    } else {
        bits = sign | (e + 112) << 23 | m << 13;
    }
    f32 f;
    memcpy(&f, &bits, 4);
    return f;
}

GrassInstanceRef grass_instance_unpack(const u8 record[16]) {
    GrassInstanceRef r;
    u32 packed;
    memcpy(&r.x, record + 0, 4);
    memcpy(&r.z, record + 4, 4);
    memcpy(&packed, record + 8, 4);
    memcpy(&r.y, record + 12, 4);
    // Yaw is read back as 0 to 2π; a stored 65535 gives exactly 2π, the same angle as 0.
    r.yaw = (f32)(packed & 0xFFFF) / 65535.0f * GRASS_TWO_PI;
    r.scale = grass_half_to_float((u16)(packed >> 16));
    return r;
}

GrassVertexOut grass_vertex_ref(u32 word0, u32 word1, v3 pos_min, v3 pos_extent, const GrassInstanceRef* inst, f32 wind_response,
                                f32 time) {
    // Each 10-bit field spans pos_min to pos_min + pos_extent in 1023 steps.
    const v3 local = {pos_min.x + (f32)(word0 & 1023) / 1023.0f * pos_extent.x,
                      pos_min.y + (f32)((word0 >> 10) & 1023) / 1023.0f * pos_extent.y,
                      pos_min.z + (f32)((word0 >> 20) & 1023) / 1023.0f * pos_extent.z};
    GrassVertexOut o;
    o.uv = v2{grass_half_to_float((u16)(word1 & 0xFFFF)), grass_half_to_float((u16)(word1 >> 16))};
    const v3 sc = {local.x * inst->scale, local.y * inst->scale, local.z * inst->scale};
    const f32 c = cosf(inst->yaw), sn = sinf(inst->yaw);
    // The scaled local position is rotated about y by the yaw, then moved to the instance.
    o.world = v3{inst->x + sc.x * c + sc.z * sn, inst->y + sc.y, inst->z + sc.z * c - sc.x * sn};
    // hf is the vertex's height in the box, 0 at its base and 1 at its top. It scales the wind so
    // the base does not move, and it is clamped only for the output.
    const f32 hf = (local.y - pos_min.y) / fmaxf(pos_extent.y, 0.001f);
    // Wind is a wave over world x, z and time. It shifts x and z along one fixed horizontal
    // direction, scaled by 0.15 × wind_response at the top.
    const f32 w = sinf(o.world.x * 0.07f + time * 1.3f) * cosf(o.world.z * 0.09f + time * 1.1f);
    const f32 a = wind_response * hf * 0.15f * w;
    o.world.x += a * 0.944f;
    o.world.z += a * 0.33f;
    o.hf = hf < 0.0f ? 0.0f : (hf > 1.0f ? 1.0f : hf);
    return o;
}

v3 grass_pixel_ref(v4 albedo, f32 alpha_cutoff, v3 root, v3 tip, f32 hf, const GrassLight* light, b32* discard) {
    *discard = albedo.w < alpha_cutoff;
    if (*discard) return v3{0, 0, 0};
    // The root-to-tip tint is blended by hf squared, so most of the change is near the tip: hf =
    // 0.5 goes a quarter of the way.
    const f32 t = hf * hf;
    const v3 base = {albedo.x * (root.x + (tip.x - root.x) * t), albedo.y * (root.y + (tip.y - root.y) * t),
                     albedo.z * (root.z + (tip.z - root.z) * t)};
    const f32 len = sqrtf(light->dir.x * light->dir.x + light->dir.y * light->dir.y + light->dir.z * light->dir.z);
    // n is how far the light points down, taken from the negated y of its direction. Wrap lighting
    // maps n = 1 to 1, n = 0 to 0.5 and n = -1 to 0.35, so light from below still lights the
    // blade.
    const f32 n = len > 0.0f ? -light->dir.y / len : 0.0f;
    const f32 wrap = 0.5f * n + 0.5f + fmaxf(-n, 0.0f) * 0.35f;
    const f32 k = wrap * light->intensity;
    return v3{base.x * (k * light->color.x + light->ambient_color.x * light->ambient_intensity),
              base.y * (k * light->color.y + light->ambient_color.y * light->ambient_intensity),
              base.z * (k * light->color.z + light->ambient_color.z * light->ambient_intensity)};
}
