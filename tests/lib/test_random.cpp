/*
 * Tests Rng in its two kinds, xorshift32 and PCG32, against recorded output, along with the
 * stateless helpers splitmix64 and mulberry32. rng_init seeds the xorshift kind, while PCG32
 * states are built directly by make_pcg32. The tests also pin how 64-bit draws join two 32-bit
 * draws, how floats are formed, and that an unknown kind returns zeros and leaves its state alone.
 */
#include <gtest/gtest.h>

#include "lib/random.h"

namespace {

// Fields are set directly, because rng_init always picks xorshift32. The PCG32 increment is odd in
// every use here.
Rng make_pcg32(u64 state, u64 inc) {
    Rng r = {};
    r.kind = RNG_KIND_PCG32;
    r.state = state;
    r.inc = inc;
    return r;
}

}  // namespace

TEST(Random, Xorshift32KnownSequence) {
    Rng r;
    rng_init(&r, 1);
    const u32 expected[] = {0x00042021u, 0x04080601u, 0x9DCCA8C5u, 0x1255994Fu};
    for (u32 want : expected) EXPECT_EQ(rng_next_u32(&r), want);
}

// Seed 0 is stored as state 1, since a zero xorshift state would yield zero forever.
TEST(Random, InitWithSeedZeroDrawsLikeSeedOne) {
    Rng zero, one;
    rng_init(&zero, 0);
    rng_init(&one, 1);
    EXPECT_EQ(zero.kind, (u32)RNG_KIND_XORSHIFT32);
    EXPECT_EQ(zero.state, 1u);
    EXPECT_EQ(zero.inc, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rng_next_u32(&zero), rng_next_u32(&one)) << "draw " << i;
}

TEST(Random, Pcg32MatchesReferenceStream) {
    // State after the reference seeding with initstate 42 and sequence 54 (inc = 54 * 2 + 1).
    Rng r = make_pcg32(0x185706B82C2E03F8ull, 109);
    const u32 expected[] = {0xA15C02B7u, 0x7B47F409u, 0xBA1D3330u, 0x83D2F293u, 0xBFA4784Bu, 0xCBED606Eu};
    for (u32 want : expected) EXPECT_EQ(rng_next_u32(&r), want);
}

// rng_next_u64 puts the first 32-bit draw high and the second low. It advances the state exactly
// as two rng_next_u32 calls do.
TEST(Random, NextU64PutsFirstDrawHigh) {
    Rng a, b;
    rng_init(&a, 12345);
    rng_init(&b, 12345);
    u64 first = rng_next_u32(&b);
    u64 second = rng_next_u32(&b);
    EXPECT_EQ(rng_next_u64(&a), (first << 32) | second);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(first, 0xC6E5747Au);
    EXPECT_EQ(second, 0x652A09AFu);
}

TEST(Random, FloatConversionOfEachKind) {
    Rng x;
    rng_init(&x, 1);
    // 0x42021 >> 9 = 0x210 as mantissa bits: 0x210 / 2^23.
    EXPECT_EQ(rng_next_float(&x), (f32)0x210 / 8388608.0f);

    // PCG32 floats use the top 24 bits of the draw over 2^24, unlike the 23 mantissa bits of
    // xorshift.
    Rng p = make_pcg32(0x185706B82C2E03F8ull, 109);
    EXPECT_EQ(rng_next_float(&p), (f32)(0xA15C02B7u >> 8) / 16777216.0f);
}

TEST(Random, FloatsStayBelowOne) {
    Rng kinds[2];
    rng_init(&kinds[0], 7);
    kinds[1] = make_pcg32(0x853C49E6748FEA9Bull, 0xDA3E39CB94B95BDBull);
    for (Rng& r : kinds) {
        f32 lo = 1.0f, hi = 0.0f;
        for (int i = 0; i < 100000; ++i) {
            f32 f = rng_next_float(&r);
            ASSERT_GE(f, 0.0f);
            ASSERT_LT(f, 1.0f);
            lo = f < lo ? f : lo;
            hi = f > hi ? f : hi;
        }
        EXPECT_LT(lo, 0.001f) << "kind " << r.kind;
        EXPECT_GT(hi, 0.999f) << "kind " << r.kind;
    }
}

// Equal bounds give the bound itself; otherwise results lie in [lo, hi).
TEST(Random, RangeOfEqualBoundsIsTheBound) {
    Rng r;
    rng_init(&r, 99);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng_range(&r, 5.0f, 5.0f), 5.0f);
    for (int i = 0; i < 1000; ++i) {
        f32 v = rng_range(&r, -2.0f, 3.0f);
        ASSERT_GE(v, -2.0f);
        ASSERT_LT(v, 3.0f);
    }
}

// Kind 2 is neither known kind. Every draw returns 0, rng_range returns its lower bound, and state
// and inc are left unchanged.
TEST(Random, UnknownKindDrawsNothing) {
    Rng r = {};
    r.kind = 2;
    r.state = 0x1234;
    r.inc = 7;
    EXPECT_EQ(rng_next_u32(&r), 0u);
    EXPECT_EQ(rng_next_u64(&r), 0u);
    EXPECT_EQ(rng_next_float(&r), 0.0f);
    EXPECT_EQ(rng_range(&r, -3.0f, 8.0f), -3.0f);
    EXPECT_EQ(r.state, 0x1234u);
    EXPECT_EQ(r.inc, 7u);
}

TEST(Random, Splitmix64KnownValues) {
    struct Case { u64 in, out; } cases[] = {
        {0, 0xE220A8397B1DCDAFull},
        {1, 0x910A2DEC89025CC1ull},
        {0xFFFFFFFFFFFFFFFFull, 0xE4D971771B652C20ull},
    };
    for (const Case& c : cases) EXPECT_EQ(splitmix64(c.in), c.out) << std::hex << c.in;
}

// The state steps by 0x6D2B79F5 per call: after two calls from 0 it is 0xDA56F3EA, twice that
// modulo 2^32. Each output is divided by 2^32, so it lies in [0, 1).
TEST(Random, Mulberry32Sequence) {
    u32 state = 0;
    f64 v = rng_mulberry32(&state);
    EXPECT_EQ(state, 0x6D2B79F5u);
    EXPECT_EQ(v, 1144304738.0 / 4294967296.0);
    EXPECT_EQ(rng_mulberry32(&state), 1416247.0 / 4294967296.0);
    EXPECT_EQ(state, 0xDA56F3EAu);

    u32 seeded = 42;
    EXPECT_EQ(rng_mulberry32(&seeded), 2581720956.0 / 4294967296.0);
    EXPECT_EQ(rng_mulberry32(&seeded), 1925393290.0 / 4294967296.0);

    u32 s = 0xFFFFFFFFu;
    for (int i = 0; i < 100000; ++i) {
        f64 x = rng_mulberry32(&s);
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
    }
}
