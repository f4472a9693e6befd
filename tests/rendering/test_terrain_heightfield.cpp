#include <math.h>

#include <vector>

#include "engine/rendering/terrain/terrain_heightfield.h"
#include "test_support.h"

namespace {

const u16 k_samples[9] = {0, 65535, 0, 0, 0, 0, 0, 0, 0};

TerrainHeightfield small_view() {
    TerrainHeightfield v = {};
    v.heights = k_samples;
    v.res = 3;
    v.size_x = 2;
    v.size_z = 2;
    v.base = 10;
    v.height_scale = 100;
    return v;
}

TEST(TerrainHeightfield, HeightsAndNormals) {
    TerrainHeightfield v = small_view();
    struct Case {
        f32 x, z, height;
        v3 normal;
    } cases[] = {
        {0.25f, 0.25f, 35, {-0.99995f, 0.0099995f, 0}},
        {0.75f, 0.75f, 35, {0, 0.0099995f, 0.99995f}},
        {0.5f, 0.5f, 60, {-0.99995f, 0.0099995f, 0}},  // on the diagonal: the lower triangle
        {-5, 0.25f, 10, {-0.99995f, 0.0099995f, 0}},    // clamped to column 0 of the lower triangle
        {5, 5, 10, {0, 1, 0}},
        {NAN, NAN, 10, {-0.99995f, 0.0099995f, 0}},  // NaN clamps to sample (0, 0)
    };
    for (const Case& c : cases) {
        v3 n;
        f32 h = terrain_height_normal_at(&v, c.x, c.z, &n);
        EXPECT_NEAR(h, c.height, 1e-4f) << c.x << ", " << c.z;
        EXPECT_NEAR(n.x, c.normal.x, 1e-6f) << c.x << ", " << c.z;
        EXPECT_NEAR(n.y, c.normal.y, 1e-6f) << c.x << ", " << c.z;
        EXPECT_NEAR(n.z, c.normal.z, 1e-6f) << c.x << ", " << c.z;
        EXPECT_EQ(terrain_height_at(&v, c.x, c.z), h);
    }
}

TEST(TerrainHeightfield, FlatViewAndLargeGrids) {
    // Res 4097 is past the reach of the float clamp n - 1e-4 (it rounds to n): the far edge must
    // still be read from the last cell, not from column 0 of the next row (kept at 0 here).
    const u32 res = 4097;
    std::vector<u16> samples((size_t)res * res, 1000);
    for (u32 j = 0; j < res; ++j) samples[(size_t)j * res] = 0;
    TerrainHeightfield v = {};
    v.heights = samples.data();
    v.res = res;
    v.origin_x = -100;
    v.origin_z = 50;
    v.size_x = 8192;
    v.size_z = 8192;
    v.base = -3;
    v.height_scale = 655.35f;
    f32 expected = (1000.0f * 655.35f) * 1.52590219e-05f + -3.0f;
    for (f32 x : {4000.0f, 8091.9999f, 8092.0f, 1e9f}) {
        for (f32 z : {4000.0f, 8242.0f, 1e9f}) {
            v3 n;
            EXPECT_EQ(terrain_height_normal_at(&v, x, z, &n), expected) << x << ", " << z;
            EXPECT_EQ(n.y, 1.0f) << x << ", " << z;
        }
    }
}

TEST(TerrainHeightfield, ContainsXz) {
    TerrainHeightfield v = small_view();
    struct Case {
        f32 x, z, margin;
        b32 in;
    } cases[] = {
        {2, 2, 0, 1}, {2.0001f, 1, 0, 0}, {NAN, 1, 0, 0}, {1, NAN, 0, 0},
        {1, 1, 1, 1}, {0.5f, 1, 1, 0},    {-0.5f, 1, -1, 1}, {0, 0, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(terrain_contains_xz(&v, c.x, c.z, c.margin), c.in) << c.x << ", " << c.z << ", " << c.margin;
}

TEST(TerrainHeightfield, Raycast) {
    TerrainHeightfield v = small_view();
    struct Case {
        v3 origin, dir;
        f32 max_t, t;
    } cases[] = {
        {{0.25f, 100, 0.25f}, {0, -1, 0}, 1000, 65},
        {{0.25f, 100, 0.25f}, {0, -1, 0}, 50, -1},     // would hit beyond max_t
        {{0.25f, 20, 0.25f}, {0, -1, 0}, 1000, 0},     // under the ground
        {{5, 100, 5}, {0, -1, 0}, 1000, -1},           // vertical, outside the rectangle
        {{0.25f, 100, 0.25f}, {0, -2, 0}, 1000, 32.5f},  // t in multiples of dir
        {{-10, 10.5f, 1.5f}, {1, 0, 0}, 1000, -1},     // flat row above every sample: passes
        {{-10, 50, 0.5f}, {1, 0, 0}, 1000, 10.4f},     // the slope towards the peak reaches 50 at x = 0.4
        {{3, 12, 1.5f}, {-1, 0, 0}, 1000, -1},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(terrain_raycast(&v, c.origin, c.dir, c.max_t), c.t, 1e-4f)
            << c.origin.x << ", " << c.origin.y << ", " << c.origin.z;
    }
}

TEST(TerrainHeightfield, RayTriangle) {
    v3 a = {0, 0, 0}, b = {1, 0, 0}, c = {0, 0, 1};
    EXPECT_NEAR(terrain_ray_triangle(v3{0.2f, 5, 0.2f}, v3{0, -1, 0}, a, b, c), 5, 1e-6f);
    EXPECT_NEAR(terrain_ray_triangle(v3{0.2f, -5, 0.2f}, v3{0, -1, 0}, a, b, c), -5, 1e-6f);  // behind
    EXPECT_EQ(terrain_ray_triangle(v3{0.8f, 5, 0.8f}, v3{0, -1, 0}, a, b, c), -1.0f);         // outside
    EXPECT_EQ(terrain_ray_triangle(v3{0.2f, 0, 0.2f}, v3{1, 0, 0}, a, b, c), -1.0f);          // parallel
}

}  // namespace
