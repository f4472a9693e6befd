/*
 * Builds a seeded 512-byte permutation table and uses it to hash lattice cells into gradients for
 * 2D simplex noise, in double and single precision, and for 3D gradient noise that wraps with a
 * period mask. The fractal functions call these once per octave, changing the coordinates and
 * halving the amplitude each time, and then divide by the summed amplitudes. polygon_distance and
 * noise_radial_falloff are separate shape helpers that do not use the table.
 */
#include "lib/noise.h"

#include <math.h>

#include "lib/random.h"

// Skew and unskew factors of the 2D simplex grid: (sqrt 3 - 1) / 2 and (3 - sqrt 3) / 6.
static const f64 SIMPLEX_F2 = 0.36602540378443865;
static const f64 SIMPLEX_G2 = 0.21132486540518713;
static const f64 SIMPLEX_LAST = 0.5773502691896257;  // 1 - 2 * G2

void noise_perm_shuffle(u8* table, i32 seed) {
    for (u32 i = 0; i < 256; ++i) table[i] = (u8)i;
    u32 state = (u32)seed;
    // This is a shuffle from the top down: slot i swaps with j = floor(r * (i + 1)), which lies in
    // 0..i when the generator's value is in [0, 1).
    for (u32 i = 255; i >= 1; --i) {
        u32 j = (u32)floor(rng_mulberry32(&state) * (f64)(i + 1));
        u8 t = table[i];
        table[i] = table[j];
        table[j] = t;
    }
    // The copy keeps lookups such as P[ii + 1 + P[jj + 1]] within bounds: the index is at most 256
    // + 255 = 511.
    for (u32 i = 0; i < 256; ++i) table[256 + i] = table[i];
}

void noise_perm_init(NoisePerm* out, i32 seed, Allocator* a) {
    out->perm = (u8*)allocator_alloc(a, NOISE_PERM_BYTES, 16, 0);
    noise_perm_shuffle(out->perm, seed);
}

f64 noise_grad2(u32 h, f64 x, f64 y) {
    switch (h & 7) {
        case 0: return x + y;
        case 1: return -x + y;
        case 2: return x - y;
        case 3: return -x - y;
        case 4: return x;
        case 5: return -x;
        case 6: return y;
        default: return -y;
    }
}

// Sums and negations of two floats done in double and rounded once give the float result exactly.
f32 noise_grad2_f32(u32 h, f32 x, f32 y) { return (f32)noise_grad2(h, x, y); }

f64 noise_grad3(u32 h, f64 x, f64 y, f64 z) {
    switch (h % 12) {
        case 0: return x + y;
        case 1: return -x + y;
        case 2: return x - y;
        case 3: return -x - y;
        case 4: return x + z;
        case 5: return -x + z;
        case 6: return x - z;
        case 7: return -x - z;
        case 8: return y + z;
        case 9: return -y + z;
        case 10: return y - z;
        default: return -y - z;
    }
}

static inline f64 simplex_corner(u32 g, f64 x, f64 y) {
    // A corner adds (0.5 - r^2)^4 times its gradient dot product, and adds nothing at squared
    // distance 0.5 or more.
    f64 t = 0.5 - x * x - y * y;
    if (t <= 0.0) return 0.0;
    t *= t;
    return t * t * noise_grad2(g, x, y);
}

f64 noise_simplex2(const NoisePerm* p, f64 x, f64 y) {
    const u8* P = p->perm;
    // Example: (1, 0) skews by 0.366 into cell (1, 0); t is 0.211, so x0 = y0 = 0.211. That is not
    // x0 > y0, so the middle corner is (0, 1).
    f64 s = (x + y) * SIMPLEX_F2;
    f64 fi = floor(x + s), fj = floor(y + s);
    f64 t = (fi + fj) * SIMPLEX_G2;
    f64 x0 = x - (fi - t), y0 = y - (fj - t);
    u32 i1 = x0 > y0 ? 1 : 0, j1 = 1 - i1;
    f64 x1 = x0 - i1 + SIMPLEX_G2, y1 = y0 - j1 + SIMPLEX_G2;
    f64 x2 = x0 - SIMPLEX_LAST, y2 = y0 - SIMPLEX_LAST;
    // The cast through i64 wraps negative cells: cell -1 & 255 gives 255.
    u32 ii = (u32)((i64)fi & 255), jj = (u32)((i64)fj & 255);
    u32 g0 = P[ii + P[jj]] & 7;
    u32 g1 = P[ii + i1 + P[jj + j1]] & 7;
    u32 g2 = P[ii + 1 + P[jj + 1]] & 7;
    return 70.0 * (simplex_corner(g0, x0, y0) + simplex_corner(g1, x1, y1) + simplex_corner(g2, x2, y2));
}

static inline f32 simplex_corner_f32(u32 g, f32 x, f32 y) {
    f32 t = 0.5f - x * x - y * y;
    if (t <= 0.0f) return 0.0f;
    t *= t;
    return t * t * noise_grad2_f32(g, x, y);
}

f32 noise_simplex2_f32(const u8* P, f32 x, f32 y) {
    // These are the same steps in f32, with the constants rounded to f32, so results can differ
    // slightly from noise_simplex2.
    const f32 F2 = (f32)SIMPLEX_F2, G2 = (f32)SIMPLEX_G2, LAST = (f32)SIMPLEX_LAST;
    f32 s = (x + y) * F2;
    f32 fi = floorf(x + s), fj = floorf(y + s);
    f32 t = (fi + fj) * G2;
    f32 x0 = x - (fi - t), y0 = y - (fj - t);
    u32 i1 = x0 > y0 ? 1 : 0, j1 = 1 - i1;
    f32 x1 = x0 - (f32)i1 + G2, y1 = y0 - (f32)j1 + G2;
    f32 x2 = x0 - LAST, y2 = y0 - LAST;
    u32 ii = (u32)((i64)fi & 255), jj = (u32)((i64)fj & 255);
    u32 g0 = P[ii + P[jj]] & 7;
    u32 g1 = P[ii + i1 + P[jj + j1]] & 7;
    u32 g2 = P[ii + 1 + P[jj + 1]] & 7;
    return 70.0f * (simplex_corner_f32(g0, x0, y0) + simplex_corner_f32(g1, x1, y1) + simplex_corner_f32(g2, x2, y2));
}

// Each octave turns and doubles the coordinates and shifts them off the origin, so octaves do
// not line up; dividing by the summed amplitudes keeps the range whatever the octave count.
f64 noise_simplex2_fbm(const NoisePerm* p, f64 x, f64 y, i32 octaves) {
    f64 amplitude = 1.0, total = 0.0, weight = 0.0;
    for (i32 o = 0; o < octaves; ++o) {
        total += amplitude * noise_simplex2(p, x, y);
        weight += amplitude;
        amplitude *= 0.5;
        // The matrix scales by sqrt(1.6^2 + 1.2^2) = 2 and turns by about 36.9 degrees.
        f64 nx = 1.6 * x - 1.2 * y + 17.1;
        f64 ny = 1.2 * x + 1.6 * y - 9.3;
        x = nx, y = ny;
    }
    return weight > 0.0 ? total / weight : 0.0;
}

f64 noise_ridged2(const NoisePerm* p, f64 x, f64 y, i32 octaves) {
    // Squaring 1 - |n| gives sharp peaks where the noise crosses zero. Weights of 0.5, 0.25 and so
    // on, divided by their sum, keep the result in 0..1.
    f64 amplitude = 0.5, total = 0.0, weight = 0.0;
    for (i32 o = 0; o < octaves; ++o) {
        f64 ridge = 1.0 - fabs(noise_simplex2(p, x, y));
        total += amplitude * ridge * ridge;
        weight += amplitude;
        x = 2.03 * x + 5.2;
        y = 2.03 * y - 3.7;
        amplitude *= 0.5;
    }
    return weight > 0.0 ? total / weight : 0.0;
}

// This is 6t^5 - 15t^4 + 10t^3: it runs from 0 to 1, with zero first and second derivatives at
// both ends.
static inline f64 fade(f64 t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }
static inline f64 noise_lerp(f64 t, f64 a, f64 b) { return a + t * (b - a); }

f64 noise_perlin3_periodic(const NoisePerm* p, f64 x, f64 y, f64 z, u32 period) {
    const u8* P = p->perm;
    // Example: period 16 gives mask 15, so cells 15 and 16 hash as 15 and 0 and the noise repeats
    // every 16 units.
    i64 m = (i64)(((period % 256) - 1) & 255);  // period 256 wraps as 255
    f64 X = floor(x), Y = floor(y), Z = floor(z);
    f64 fx = x - X, fy = y - Y, fz = z - Z;
    i64 xi = (i64)X, yi = (i64)Y, zi = (i64)Z;

    u32 A = P[xi & m], B = P[(xi + 1) & m];
    u32 AA = P[A + (yi & m)], AB = P[A + ((yi + 1) & m)];
    u32 BA = P[B + (yi & m)], BB = P[B + ((yi + 1) & m)];
    u32 z0 = (u32)(zi & m), z1 = (u32)((zi + 1) & m);

    // Each corner's gradient is dotted with the offset from that corner. At an integer point only
    // g000 has weight, and its offset is zero, so the result is 0.
    f64 g000 = noise_grad3(P[AA + z0], fx, fy, fz);
    f64 g010 = noise_grad3(P[AB + z0], fx, fy - 1, fz);
    f64 g001 = noise_grad3(P[AA + z1], fx, fy, fz - 1);
    f64 g011 = noise_grad3(P[AB + z1], fx, fy - 1, fz - 1);
    f64 g100 = noise_grad3(P[BA + z0], fx - 1, fy, fz);
    f64 g101 = noise_grad3(P[BA + z1], fx - 1, fy, fz - 1);
    f64 g110 = noise_grad3(P[BB + z0], fx - 1, fy - 1, fz);
    f64 g111 = noise_grad3(P[BB + z1], fx - 1, fy - 1, fz - 1);

    // The faded weights blend the eight corners along x, then along y, then along z.
    f64 u = fade(fx), v = fade(fy), w = fade(fz);
    f64 y0 = noise_lerp(v, noise_lerp(u, g000, g100), noise_lerp(u, g010, g110));
    f64 y1 = noise_lerp(v, noise_lerp(u, g001, g101), noise_lerp(u, g011, g111));
    return noise_lerp(w, y0, y1);
}

f64 noise_perlin3_fbm(const NoisePerm* p, f64 x, f64 y, f64 z, i32 base_period, i32 octaves, u32 size) {
    f64 amplitude = 1.0, total = 0.0, weight = 0.0;
    u64 period = (u64)(u32)base_period;
    for (i32 o = 0; o < octaves; ++o) {
        // Example: base_period 4 with size 64 gives frequency 0.0625, so x = 64 maps to 4, which
        // is one full period.
        f64 frequency = (f64)period / (f64)size;
        total += amplitude * noise_perlin3_periodic(p, frequency * x, frequency * y, frequency * z, (u32)period);
        weight += amplitude;
        period *= 2;
        amplitude *= 0.5;
    }
    return weight > 0.0 ? total / weight : 0.0;
}

f64 polygon_distance(f64 x, f64 y, const v2* v, u32 count) {
    // The squared distance to vertex 0 is the starting bound, and the edge loop only lowers it.
    f64 dx0 = x - v[0].x, dy0 = y - v[0].y;
    f64 d = dx0 * dx0 + dy0 * dy0;
    f64 sign = 1.0;
    // j trails i, so every side is visited, including the closing edge from the last vertex to the
    // first.
    for (u32 i = 0, j = count - 1; i < count; j = i++) {
        f64 ex = (f64)v[j].x - v[i].x, ey = (f64)v[j].y - v[i].y;
        f64 wx = x - v[i].x, wy = y - v[i].y;
        // The point is projected onto the edge, and t is clamped to 0..1 so the nearest point
        // stays on the segment.
        f64 t = (wx * ex + wy * ey) / (ex * ex + ey * ey);
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        f64 bx = wx - ex * t, by = wy - ey * t;
        f64 dist = bx * bx + by * by;
        if (dist < d) d = dist;
        // Crossing test: the edge straddles the point's row and the point lies on its inner side.
        b32 c1 = y >= v[i].y, c2 = y < v[j].y, c3 = ex * wy > ey * wx;
        if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) sign = -sign;
    }
    // An odd number of crossings leaves the sign negative, which marks the point as inside.
    return sign * sqrt(d);
}

f64 noise_radial_falloff(f64 d, f64 height, f64 radius, f64 ramp) {
    // Outside the outline (d > 0) the skirt falls as (1 - d / radius)^2; d = radius / 2 gives
    // 0.25.
    if (d >= radius) return 0.0;
    f64 skirt = 1.0;
    if (d > 0.0) {
        f64 k = 1.0 - d / radius;
        skirt = k * k;
    }
    // Inside the outline, f = -d / ramp is clamped to 0..1 and passed through 3f^2 - 2f^3. At d =
    // 0 the result is 0.3 x height; at d = -ramp it is the full height.
    f64 f = -d / ramp;
    f = f > 0.0 ? (f < 1.0 ? f : 1.0) : 0.0;
    f64 smooth = (3.0 - 2.0 * f) * f * f;
    return height * (0.7 * smooth + 0.3 * skirt);
}
