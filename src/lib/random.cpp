/*
 * Dispatches Rng draws on the record's kind to the inline xorshift32 or PCG32 step, and provides
 * the stateless splitmix64 mixer and the caller-held mulberry32 generator.
 */
#include "lib/random.h"

Rng* rng_init(Rng* r, u32 seed) {
    r->kind = RNG_KIND_XORSHIFT32;
    // A zero xorshift32 state stays zero on every step, so a seed of 0 becomes 1.
    r->state = seed ? seed : 1;
    r->inc = 0;
    return r;
}

u32 rng_next_u32(Rng* r) {
    switch (r->kind) {
        case RNG_KIND_XORSHIFT32: return rng_xorshift32_step(r);
        case RNG_KIND_PCG32: return rng_pcg32_step(r);
        default: return 0;
    }
}

u64 rng_next_u64(Rng* r) {
    u64 hi = rng_next_u32(r);
    u64 lo = rng_next_u32(r);
    return (hi << 32) | lo;
}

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
