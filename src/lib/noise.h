// Noise and shape functions for procedural content: a seeded permutation table, 2D simplex noise
// (double and single precision) with plain and ridged fractal sums, 3D gradient noise that tiles
// with a power-of-two period and its fractal sum, the signed distance to a polygon and a radial
// plateau falloff.
//
// Every result depends only on the seed and the inputs. Nothing is checked:
// - the fractal sums want at least one octave (none gives 0);
// - the periodic noise wants a power-of-two period from 2 to 256;
// - a polygon has at least one vertex and no repeated consecutive vertices.
// A permutation table is read-only after it is made and may be shared between threads.
#pragma once
#include "lib/math_types.h"
#include "lib/memory.h"

enum { NOISE_PERM_BYTES = 512 };

// A permutation of 0..255 in bytes 0..255, repeated in 256..511 so that the sum of two
// indices below 256 never needs a wrap.
struct NoisePerm {
    u8* perm;
};

void noise_perm_init(NoisePerm* out, i32 seed, Allocator* a);  // 512 bytes, alignment 16
void noise_perm_shuffle(u8* table, i32 seed);                  // the same table in a caller buffer

f64 noise_simplex2(const NoisePerm* p, f64 x, f64 y);          // about -1 .. 1; 0 at (0, 0)
f32 noise_simplex2_f32(const u8* table, f32 x, f32 y);
f64 noise_simplex2_fbm(const NoisePerm* p, f64 x, f64 y, i32 octaves);  // about -1 .. 1
f64 noise_ridged2(const NoisePerm* p, f64 x, f64 y, i32 octaves);       // about 0 .. 1
// Repeats every `period` units on each axis; 0 at integer points.
f64 noise_perlin3_periodic(const NoisePerm* p, f64 x, f64 y, f64 z, u32 period);
// Octave k uses period base_period * 2^k at frequency period / size, so every octave repeats
// after `size` units and a volume of `size` units tiles seamlessly.
f64 noise_perlin3_fbm(const NoisePerm* p, f64 x, f64 y, f64 z, i32 base_period, i32 octaves, u32 size);

// Signed distance from (x, y) to the closed polygon v[0..count): negative inside.
f64 polygon_distance(f64 x, f64 y, const v2* vertices, u32 count);
// Plateau profile over a signed distance d: 0.3 x height at the outline, full height `ramp` units
// inside, falling to 0 at `radius` units outside.
f64 noise_radial_falloff(f64 d, f64 height, f64 radius, f64 ramp);

// Dot products of the offsets with gradient `h` of the 2D set (8, h & 7) and the 3D set (12, h mod 12).
f64 noise_grad2(u32 h, f64 x, f64 y);
f32 noise_grad2_f32(u32 h, f32 x, f32 y);
f64 noise_grad3(u32 h, f64 x, f64 y, f64 z);
