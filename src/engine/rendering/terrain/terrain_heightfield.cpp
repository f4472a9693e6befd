/*
 * Answers point, normal and ray queries on a 16-bit heightfield by mapping world x and z into grid
 * coordinates, where n = res - 1 cells span each side. Each query works on the two triangles of
 * one cell, split as the header describes. terrain_raycast tests the origin against the surface
 * first, then clips the ray to the grid and walks its cells in order. In each cell it calls
 * terrain_ray_triangle on both triangles.
 */
#include "engine/rendering/terrain/terrain_heightfield.h"

#include <math.h>

static const f32 TERRAIN_INV_U16 = 1.52590219e-05f;  // nearest single to 1 / 65535

// The index is formed in u64 so that j * res cannot wrap. The result leaves out base, which every
// caller adds itself.
static inline f32 terrain_sample(const TerrainHeightfield* v, u32 i, u32 j) {
    return (f32)v->heights[(u64)j * v->res + i] * v->height_scale * TERRAIN_INV_U16;
}

// Grid coordinate clamped into the grid: not >= 0 (also NaN) gives 0, else at most n - 1e-4.
static inline f32 terrain_clamp_grid(f32 g, f32 top) { return g >= 0.0f ? fminf(g, top) : 0.0f; }

f32 terrain_height_normal_at(const TerrainHeightfield* v, f32 x, f32 z, v3* normal) {
    // kx and kz turn world units into cells. For example, with res 3 and size_x 2, kx is 1, so x =
    // origin_x + 0.5 gives gx = 0.5 in cell 0 with fx = 0.5.
    f32 n = (f32)(v->res - 1);
    f32 kx = n / v->size_x, kz = n / v->size_z;
    f32 top = n - 1e-4f;
    f32 gx = terrain_clamp_grid((x - v->origin_x) * kx, top);
    f32 gz = terrain_clamp_grid((z - v->origin_z) * kz, top);
    // The float bound stays below n only up to res 2049; the cell index is clamped as well.
    u32 last = v->res - 2;
    u32 ci = (u32)gx, cj = (u32)gz;
    if (ci > last) ci = last;
    if (cj > last) cj = last;
    f32 fx = gx - (f32)ci, fz = gz - (f32)cj;
    f32 h10 = terrain_sample(v, ci + 1, cj), h01 = terrain_sample(v, ci, cj + 1);
    f32 height, sx, sz;
    // Points past the diagonal (fx + fz > 1) are interpolated from corner (ci+1, cj+1). sx and sz
    // are the negated height changes per cell along x and z. For gx 0.5 and gz 0.25, the lower
    // branch gives h00 + 0.5 * (h10 - h00) + 0.25 * (h01 - h00) + base.
    if (fx + fz > 1.0f) {
        f32 h11 = terrain_sample(v, ci + 1, cj + 1);
        height = h11 + v->base - (h11 - h01) * (1.0f - fx) - (h11 - h10) * (1.0f - fz);
        sx = h01 - h11;
        sz = h10 - h11;
    } else {
        f32 h00 = terrain_sample(v, ci, cj);
        height = (h10 - h00) * fx + h00 + (v->base + (h01 - h00) * fz);
        sx = h00 - h10;
        sz = h00 - h01;
    }
    if (normal) {
        // The normal of y = h(x, z) is (-dh/dx, 1, -dh/dz) normalised. kx and kz turn the per-cell
        // slopes into per-world-unit slopes.
        f32 ax = kx * sx, az = kz * sz;
        f32 L = sqrtf(ax * ax + 1.0f + az * az);
        *normal = v3{ax / L, 1.0f / L, az / L};
    }
    return height;
}

f32 terrain_height_at(const TerrainHeightfield* v, f32 x, f32 z) { return terrain_height_normal_at(v, x, z, nullptr); }

b32 terrain_contains_xz(const TerrainHeightfield* v, f32 x, f32 z, f32 margin) {
    return v->origin_x + margin <= x && v->origin_z + margin <= z && x <= v->origin_x + v->size_x - margin &&
           z <= v->origin_z + v->size_z - margin;
}

f32 terrain_ray_triangle(v3 origin, v3 dir, v3 a, v3 b, v3 c) {
    v3 e1 = v3_sub(b, a), e2 = v3_sub(c, a);
    v3 p = v3_cross(dir, e2);
    f32 det = v3_dot(e1, p);
    if (fabsf(det) < 1e-9f) return -1.0f;
    v3 s = v3_sub(origin, a);
    f32 u = v3_dot(s, p) / det;
    if (u < 0.0f || u > 1.0f) return -1.0f;
    v3 q = v3_cross(s, e1);
    f32 w = v3_dot(dir, q) / det;
    if (w < 0.0f || u + w > 1.0f) return -1.0f;
    return v3_dot(e2, q) / det;
}

static inline v3 terrain_corner(const TerrainHeightfield* v, i64 c, i64 r, f32 n) {
    return v3{v->origin_x + (f32)c * v->size_x / n, terrain_sample(v, (u32)c, (u32)r) + v->base,
              v->origin_z + (f32)r * v->size_z / n};
}

f32 terrain_raycast(const TerrainHeightfield* v, v3 origin, v3 dir, f32 max_t) {
    // An origin inside the rectangle and below the surface counts as a hit at t = 0.
    if (v->origin_x <= origin.x && origin.x <= v->origin_x + v->size_x && v->origin_z <= origin.z &&
        origin.z <= v->origin_z + v->size_z && terrain_height_at(v, origin.x, origin.z) > origin.y)
        return 0.0f;
    f32 n = (f32)(v->res - 1);
    f32 g[2] = {(origin.x - v->origin_x) * n / v->size_x, (origin.z - v->origin_z) * n / v->size_z};
    f32 rate[2] = {n * dir.x / v->size_x, n * dir.z / v->size_z};
    // Each axis with a usable rate narrows [t_enter, t_exit] to where the ray lies within grid
    // coordinates 0..n. An axis that does not move and lies outside that range misses outright.
    f32 t_enter = 0.0f, t_exit = max_t;
    for (u32 a = 0; a < 2; ++a) {
        if (fabsf(rate[a]) >= 1e-12f) {
            f32 t0 = (0.0f - g[a]) / rate[a], t1 = (n - g[a]) / rate[a];
            f32 lo = fminf(t0, t1), hi = fmaxf(t0, t1);
            t_exit = fminf(hi, t_exit);
            t_enter = fmaxf(fmaxf(lo, t_enter), 0.0f);
        } else if (!(0.0f <= g[a] && g[a] <= n)) {
            return -1.0f;
        }
    }
    if (t_exit < t_enter) return -1.0f;
    i64 last = (i64)v->res - 2;
    i64 cell[2];
    f32 next[2], delta[2];
    i64 step[2];
    for (u32 a = 0; a < 2; ++a) {
        // The entry cell is the floor of the entry position, clamped to 0..res-2. next holds the t
        // of the next cell boundary on each axis, and delta holds the t needed to cross one cell.
        f32 start = floorf(rate[a] * t_enter + g[a]);
        i64 c = start >= 0.0f ? (start <= (f32)last ? (i64)start : last) : 0;
        cell[a] = c;
        step[a] = rate[a] > 0.0f ? 1 : -1;
        if (fabsf(rate[a]) >= 1e-12f) {
            next[a] = ((f32)c + (rate[a] > 0.0f ? 1.0f : 0.0f) - g[a]) / rate[a];
            delta[a] = (f32)step[a] / rate[a];
        } else {
            next[a] = 1e30f;
            delta[a] = 1e30f;
        }
    }
    f32 hit = -1.0f;
    for (;;) {
        i64 c = cell[0], r = cell[1];
        v3 p00 = terrain_corner(v, c, r, n), p10 = terrain_corner(v, c + 1, r, n);
        v3 p01 = terrain_corner(v, c, r + 1, n), p11 = terrain_corner(v, c + 1, r + 1, n);
        f32 ta = terrain_ray_triangle(origin, dir, p00, p10, p01);
        f32 tb = terrain_ray_triangle(origin, dir, p10, p11, p01);
        if (ta >= 0.0f || tb >= 0.0f) {
            // Of the two triangles, the nearer hit with t >= 0 wins; triangles behind the origin
            // return negative t and are ignored.
            hit = ta >= 0.0f && (tb < 0.0f || ta <= tb) ? ta : tb;
            break;
        }
        u32 a = next[1] <= next[0] ? 1 : 0;  // ties step in z
        if (t_exit < next[a]) return -1.0f;
        cell[a] += step[a];
        next[a] += delta[a];
        // The walk ends with a miss once the next boundary lies past t_exit or the cell index
        // leaves 0..res-2.
        if (cell[a] < 0 || cell[a] > last) return -1.0f;
    }
    return max_t >= hit ? hit : -1.0f;
}
