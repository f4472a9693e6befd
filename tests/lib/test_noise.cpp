/*
 * Tests 2D simplex noise, its f32 variant and its fractal sums, periodic 3D Perlin noise, gradient
 * selection, polygon signed distance and a radial falloff. The fixture fills one permutation table
 * with seed 1337 before each test, and every noise call reads that table. Recorded values are
 * checked to tight tolerances, and ranges and tiling are checked on points drawn from fixed-seed
 * Mersenne Twister generators. The gradient, polygon and falloff tests need no table and use plain
 * TEST.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "lib/noise.h"

namespace {

// aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up. A
// zero size becomes one alignment unit so that a pointer still comes back. Only the requested size
// bytes are zeroed.
void* noise_heap_alloc(void*, u64 size, u64 align, b32 zero) {
    void* p = aligned_alloc(align, align_up(size ? size : 1, align));
    if (p && zero) memset(p, 0, size);
    return p;
}
void noise_heap_free(void*, void* p) { free(p); }

// A permutation table of a given seed, released with the fixture.
class NoiseTest : public ::testing::Test {
protected:
    // The allocator functions must be set before noise_perm_init, because the table is allocated
    // through heap_. The seed 1337 must match the recorded values in every test below.
    void SetUp() override {
        heap_.alloc = noise_heap_alloc;
        heap_.free = noise_heap_free;
        noise_perm_init(&perm_, 1337, &heap_);
    }
    // The table goes back through the same allocator that made it.
    void TearDown() override { allocator_free(&heap_, perm_.perm); }

    Allocator heap_ = {};
    NoisePerm perm_ = {};
};

// The table must start with this recorded prefix and sit on a 16-byte boundary. Its first 256
// bytes must be a permutation of 0..255, and it must equal what noise_perm_shuffle writes for the
// same seed.
TEST_F(NoiseTest, PermutationIsASeededShuffleRepeatedTwice) {
    const u8 first[16] = {238, 184, 179, 185, 206, 6, 115, 50, 64, 232, 152, 76, 233, 174, 28, 199};
    EXPECT_EQ(memcmp(perm_.perm, first, sizeof(first)), 0);
    EXPECT_EQ((uintptr_t)perm_.perm % 16, 0u);
    // Each value may appear once in the first half, and bytes 256..511 must repeat bytes 0..255
    // index by index.
    bool seen[256] = {};
    for (u32 i = 0; i < 256; ++i) {
        EXPECT_FALSE(seen[perm_.perm[i]]) << "value " << (int)perm_.perm[i] << " twice";
        seen[perm_.perm[i]] = true;
        EXPECT_EQ(perm_.perm[256 + i], perm_.perm[i]);
    }

    // A bare stack table shows that the shuffle depends only on the seed, not on the allocator or
    // the fixture.
    u8 table[NOISE_PERM_BYTES];
    noise_perm_shuffle(table, 1337);
    EXPECT_EQ(memcmp(table, perm_.perm, NOISE_PERM_BYTES), 0);

    // Zero and negative seeds are accepted, and each gives its own recorded prefix.
    struct Case { i32 seed; u8 first[8]; } cases[] = {
        {0, {242, 66, 69, 165, 41, 35, 67, 223}},
        {-5, {144, 247, 194, 154, 112, 227, 153, 59}},
    };
    for (const Case& c : cases) {
        noise_perm_shuffle(table, c.seed);
        EXPECT_EQ(memcmp(table, c.first, 8), 0) << "seed " << c.seed;
    }
}

// The origin must give exactly 0. The f64 version must match to 1e-12. The f32 version takes the
// raw table pointer and single-precision inputs, so it is allowed 2e-4.
TEST_F(NoiseTest, Simplex2KnownValues) {
    struct Case { f64 x, y, value; } cases[] = {
        {0.0, 0.0, 0.0},
        {0.3, 0.7, 0.8954240562384906},
        {-12.25, 3.5, 0.4963848769351729},
        {100.1, -47.9, 0.41540281549881486},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(noise_simplex2(&perm_, c.x, c.y), c.value, 1e-12) << c.x << ", " << c.y;
        EXPECT_NEAR(noise_simplex2_f32(perm_.perm, (f32)c.x, (f32)c.y), c.value, 2e-4) << c.x << ", " << c.y;
    }
}

TEST_F(NoiseTest, Simplex2StaysInRange) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<f64> coord(-500.0, 500.0);
    f64 lo = 0, hi = 0;
    for (int i = 0; i < 100000; ++i) {
        f64 x = coord(gen), y = coord(gen);
        f64 v = noise_simplex2(&perm_, x, y);
        ASSERT_LE(fabs(v), 1.0) << x << ", " << y;
        ASSERT_NEAR(noise_simplex2_f32(perm_.perm, (f32)x, (f32)y), v, 1e-2) << x << ", " << y;
        lo = fmin(lo, v);
        hi = fmax(hi, v);
    }
    EXPECT_LT(lo, -0.8);
    EXPECT_GT(hi, 0.8);
}

TEST_F(NoiseTest, FractalSums) {
    EXPECT_NEAR(noise_simplex2_fbm(&perm_, 0.3, 0.7, 5), 0.6205234992281408, 1e-12);
    EXPECT_NEAR(noise_ridged2(&perm_, 0.3, 0.7, 4), 0.22882430429026174, 1e-12);
    // One octave is the plain noise; the ridged sum of one octave is (1 - |n|)^2.
    f64 n = noise_simplex2(&perm_, 4.2, -1.1);
    // EXPECT_EQ rather than NEAR: one octave must return the plain noise bit for bit.
    EXPECT_EQ(noise_simplex2_fbm(&perm_, 4.2, -1.1, 1), n);
    EXPECT_NEAR(noise_ridged2(&perm_, 4.2, -1.1, 1), (1 - fabs(n)) * (1 - fabs(n)), 1e-15);

    // Over 20000 random points, the ridged sum must stay in [0, 1] and the fbm sum within [-1, 1].
    std::mt19937 gen(9);
    std::uniform_real_distribution<f64> coord(-100.0, 100.0);
    for (int i = 0; i < 20000; ++i) {
        f64 x = coord(gen), y = coord(gen);
        f64 r = noise_ridged2(&perm_, x, y, 6);
        ASSERT_GE(r, 0.0);
        ASSERT_LE(r, 1.0);
        ASSERT_LE(fabs(noise_simplex2_fbm(&perm_, x, y, 6)), 1.0);
    }
}

// Zero is an accepted octave count, and all three sums must return exactly 0 for it.
TEST_F(NoiseTest, FractalSumsOfNoOctavesAreZero) {
    EXPECT_EQ(noise_simplex2_fbm(&perm_, 0.3, 0.7, 0), 0.0);
    EXPECT_EQ(noise_ridged2(&perm_, 0.3, 0.7, 0), 0.0);
    EXPECT_EQ(noise_perlin3_fbm(&perm_, 0.3, 0.7, 0.1, 4, 0, 64), 0.0);
}

// Shifting any one coordinate by the period, or by a multiple of it, must give the same value for
// periods 2 to 256, in both directions.
TEST_F(NoiseTest, Perlin3PeriodicKnownValuesAndTiling) {
    EXPECT_NEAR(noise_perlin3_periodic(&perm_, 0.3, 1.7, 2.2, 4), 0.23276728370728955, 1e-12);
    EXPECT_NEAR(noise_perlin3_periodic(&perm_, -3.6, 10.25, 0.5, 256), -0.14879117187500013, 1e-12);

    std::mt19937 gen(21);
    std::uniform_real_distribution<f64> coord(-20.0, 20.0);
    const u32 periods[] = {2, 4, 16, 256};
    for (u32 period : periods) {
        for (int i = 0; i < 2000; ++i) {
            f64 x = coord(gen), y = coord(gen), z = coord(gen);
            f64 v = noise_perlin3_periodic(&perm_, x, y, z, period);
            ASSERT_NEAR(noise_perlin3_periodic(&perm_, x + period, y, z, period), v, 1e-9);
            ASSERT_NEAR(noise_perlin3_periodic(&perm_, x, y - period, z, period), v, 1e-9);
            ASSERT_NEAR(noise_perlin3_periodic(&perm_, x, y, z + 2.0 * period, period), v, 1e-9);
        }
    }
    // Every point with all three coordinates integer must give exactly 0. Here z = 3 - x just
    // moves the third coordinate with the first.
    for (i32 x = -5; x <= 5; ++x)
        for (i32 y = -5; y <= 5; ++y) EXPECT_EQ(noise_perlin3_periodic(&perm_, x, y, 3 - x, 4), 0.0);
}

// With 64 as the last argument, the fbm sum must repeat every 64 along each axis, including when
// two axes shift at once in opposite directions.
TEST_F(NoiseTest, Perlin3FbmTilesOverItsSize) {
    EXPECT_NEAR(noise_perlin3_fbm(&perm_, 5.5, 17.25, 30.1, 4, 3, 64), -0.16276243577758961, 1e-12);
    std::mt19937 gen(4);
    std::uniform_real_distribution<f64> coord(0.0, 64.0);
    for (int i = 0; i < 2000; ++i) {
        f64 x = coord(gen), y = coord(gen), z = coord(gen);
        f64 v = noise_perlin3_fbm(&perm_, x, y, z, 4, 4, 64);
        ASSERT_NEAR(noise_perlin3_fbm(&perm_, x + 64, y, z, 4, 4, 64), v, 1e-9);
        ASSERT_NEAR(noise_perlin3_fbm(&perm_, x, y + 64, z - 64, 4, 4, 64), v, 1e-9);
    }
}

// Each hash code selects a gradient dotted with (2, 3) or (2, 3, 7). For example, 3D code 4 gives
// 2 + 7 = 9 and code 8 gives 3 + 7 = 10. Codes 8 and 15 in 2D, and 12 and 23 in 3D, repeat the
// results of 0, 7, 0 and 11.
TEST(Noise, Gradients) {
    struct Case { u32 h; f64 expected; } cases2[] = {
        {0, 5}, {1, 1}, {2, -1}, {3, -5}, {4, 2}, {5, -2}, {6, 3}, {7, -3}, {8, 5}, {15, -3},
    };
    for (const Case& c : cases2) {
        EXPECT_EQ(noise_grad2(c.h, 2, 3), c.expected) << c.h;
        EXPECT_EQ(noise_grad2_f32(c.h, 2, 3), (f32)c.expected) << c.h;
    }
    Case cases3[] = {
        {0, 5}, {1, 1}, {2, -1}, {3, -5}, {4, 9}, {5, 5}, {6, -5}, {7, -9}, {8, 10}, {9, 4}, {10, -4}, {11, -10}, {12, 5}, {23, -10},
    };
    for (const Case& c : cases3) EXPECT_EQ(noise_grad3(c.h, 2, 3, 7), c.expected) << c.h;
}

// The distance is negative inside, positive outside and zero on an edge. It is the same for either
// winding and holds for a concave outline. With one vertex it is the plain point distance: 5 for
// (3, 4).
TEST(Noise, PolygonDistance) {
    const v2 square[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const v2 square_cw[] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    const v2 ell[] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};  // concave
    struct Case { const v2* poly; u32 count; f64 x, y, d; } cases[] = {
        {square, 4, 0.5, 0.5, -0.5},
        {square, 4, 2.0, 0.5, 1.0},
        {square, 4, 0.25, 0.5, -0.25},
        {square, 4, 2.0, 2.0, sqrt(2.0)},
        {square, 4, 1.0, 0.5, 0.0},
        {square_cw, 4, 0.5, 0.5, -0.5},
        {square_cw, 4, -3.0, 0.5, 3.0},
        {ell, 6, 1.5, 1.5, 0.5},     // in the notch: outside
        {ell, 6, 0.5, 1.5, -0.5},
        {ell, 6, 1.5, 0.25, -0.25},
        {square, 1, 3.0, 4.0, 5.0},  // a single vertex: the distance to it
    };
    for (const Case& c : cases)
        EXPECT_NEAR(polygon_distance(c.x, c.y, c.poly, c.count), c.d, 1e-12) << c.x << ", " << c.y;
}

// Inside the outline the value climbs linearly over ramp units to full height and then stays
// there. Outside, it falls from 0.3 x height to zero at the radius and stays zero beyond.
TEST(Noise, RadialFalloff) {
    struct Case { f64 d, height, radius, ramp, value; } cases[] = {
        {2, 10, 4, 2, 0.75},   // radius / 2: 0.075 x height
        {0, 10, 4, 2, 3.0},    // the outline: 0.3 x height
        {-2, 10, 4, 2, 10.0},  // ramp units inside: full height
        {-9, 10, 4, 2, 10.0},
        {-1, 10, 4, 2, 6.5},   // halfway up the ramp: 0.7 x 0.5 + 0.3
        {4, 10, 4, 2, 0.0},    // at the radius
        {7, 10, 4, 2, 0.0},
        {0, 10, 4, 0, 3.0},    // no ramp: the outline still gives 0.3 x height
    };
    for (const Case& c : cases)
        EXPECT_NEAR(noise_radial_falloff(c.d, c.height, c.radius, c.ramp), c.value, 1e-12) << "d " << c.d;
}

}  // namespace
