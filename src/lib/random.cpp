#include "lib/random.h"

#include <string.h>

static u32 xorshift32_step(Rng* r) {
    u32 s = (u32)r->state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    r->state = s;
    return s;
}

static u32 pcg32_step(Rng* r) {
    u64 old = r->state;
    r->state = old * 6364136223846793005ull + r->inc;
    u32 x = (u32)(((old >> 18) ^ old) >> 27);
    u32 rot = (u32)(old >> 59);
    return (x >> rot) | (x << ((32 - rot) & 31));
}

Rng* rng_init(Rng* r, u32 seed) {
    r->kind = RNG_KIND_XORSHIFT32;
    r->state = seed ? seed : 1;
    r->inc = 0;
    return r;
}

u32 rng_next_u32(Rng* r) {
    switch (r->kind) {
        case RNG_KIND_XORSHIFT32: return xorshift32_step(r);
        case RNG_KIND_PCG32: return pcg32_step(r);
        default: return 0;
    }
}

u64 rng_next_u64(Rng* r) {
    u64 hi = rng_next_u32(r);
    u64 lo = rng_next_u32(r);
    return (hi << 32) | lo;
}

f32 rng_next_float(Rng* r) {
    switch (r->kind) {
        case RNG_KIND_XORSHIFT32: {
            // The top 23 bits become the mantissa of a float in [1, 2).
            u32 bits = (xorshift32_step(r) >> 9) | 0x3F800000u;
            f32 f;
            memcpy(&f, &bits, sizeof(f));
            return f - 1.0f;
        }
        case RNG_KIND_PCG32: return (f32)(pcg32_step(r) >> 8) * (1.0f / 16777216.0f);
        default: return 0.0f;
    }
}

f32 rng_range(Rng* r, f32 a, f32 b) { return a + (b - a) * rng_next_float(r); }

u64 splitmix64(u64 x) {
    u64 z = x + RNG_GOLDEN_RATIO_64;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

f64 rng_mulberry32(u32* state) {
    *state += 0x6D2B79F5u;
    u32 t = *state;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return (f64)(t ^ (t >> 14)) / 4294967296.0;
}
