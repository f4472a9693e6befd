// Random numbers: small reproducible generators for effects, placement and procedural content.
//
// Three generators:
// - `Rng`, the record most modules keep: xorshift32 (kind 0, made by rng_init) or PCG32 (kind 1,
//   set up by writing kind, state and an odd inc directly). Any other kind draws 0 (floats and
//   integers) or the lower bound (ranges) and leaves the state alone.
// - splitmix64, a stateless 64-bit mixer for deriving seeds and hashing indices, commonly
//   splitmix64(seed ^ (0x9E3779B97F4A7C15 * index)).
// - mulberry32, one 32-bit word of state held by the caller (world generation, effects, the
//   noise permutation shuffle).
// Names are hashed with FNV-1a from lib/hash.h.
//
// Rules for callers: a generator record belongs to its owner; nothing locks. Results depend only on
// the seed and the sequence of draws, on every machine.
#pragma once
#include "lib/base.h"

enum RngKind {
    RNG_KIND_XORSHIFT32 = 0,
    RNG_KIND_PCG32 = 1,
};

struct Rng {
    u32 kind;   // RngKind
    u64 state;  // xorshift32 uses the low 32 bits only; PCG32 all 64
    u64 inc;    // PCG32 stream increment, odd; unused by xorshift32
};

#define RNG_GOLDEN_RATIO_64 0x9E3779B97F4A7C15ull

Rng* rng_init(Rng* r, u32 seed);  // xorshift32; a seed of 0 is taken as 1; returns r
u32 rng_next_u32(Rng* r);
u64 rng_next_u64(Rng* r);        // first draw in the high half, second in the low half
inline f32 rng_next_float(Rng* r);      // [0, 1): 2^23 values for xorshift32, 2^24 for PCG32
inline f32 rng_range(Rng* r, f32 a, f32 b);  // a + (b - a) * rng_next_float(r)

u64 splitmix64(u64 x);
f64 rng_mulberry32(u32* state);  // advances *state; [0, 1)

// The steps and the float draws are here so that loops drawing many floats (effects, jitter) keep
// them inline.
inline u32 rng_xorshift32_step(Rng* r) {
    u32 s = (u32)r->state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    r->state = s;
    return s;
}

inline u32 rng_pcg32_step(Rng* r) {
    const u64 old = r->state;
    r->state = old * 6364136223846793005ull + r->inc;
    const u32 x = (u32)(((old >> 18) ^ old) >> 27);
    const u32 rot = (u32)(old >> 59);
    return (x >> rot) | (x << ((32 - rot) & 31));
}

inline f32 rng_next_float(Rng* r) {
    switch (r->kind) {
        case RNG_KIND_XORSHIFT32: {
            // The top 23 bits become the mantissa of a float in [1, 2).
            const u32 bits = (rng_xorshift32_step(r) >> 9) | 0x3F800000u;
            f32 f;
            __builtin_memcpy(&f, &bits, sizeof(f));
            return f - 1.0f;
        }
        case RNG_KIND_PCG32: return (f32)(rng_pcg32_step(r) >> 8) * (1.0f / 16777216.0f);
        default: return 0.0f;
    }
}

inline f32 rng_range(Rng* r, f32 a, f32 b) { return a + (b - a) * rng_next_float(r); }
