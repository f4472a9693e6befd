// The grass scatter program's reference: determinism, the capacity clamp, instances inside their
// tiles at the height map's height, frustum culling by radius, density maps and clumping.
#include <gtest/gtest.h>

#include <string.h>

#include <cmath>
#include <vector>

#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_scatter_ref.h"

namespace {

struct Instance {
    f32 x, z;
    u32 packed;
    f32 y;
};
static_assert(sizeof(Instance) == 16, "instance record");

struct Scatter {
    GrassScatterParams params = {};
    std::vector<u8> tiles;
    std::vector<Instance> out;
    u32 args[5] = {36, 0, 0, 0, 0};
    GrassScatterTexture density = {}, height = {};

    Scatter(u32 capacity = 100000) {
        params.scale_min = 0.8f;
        params.scale_max = 1.2f;
        params.out_capacity = capacity;
        params.cull = 1;
        params.bound_radius = 1.0f;
        for (u32 i = 0; i < 6; ++i) params.planes[i][3] = 1e6f;
        out.resize(capacity);
    }
    void tile(f32 x, f32 z, f32 size, u32 n) {
        u8 rec[32] = {};
        memcpy(rec, &x, 4);
        memcpy(rec + 4, &z, 4);
        memcpy(rec + 8, &size, 4);
        memcpy(rec + 16, &n, 4);
        tiles.insert(tiles.end(), rec, rec + 32);
        params.tile_count = (u32)(tiles.size() / 32);
    }
    u32 run() {
        grass_scatter_ref(&params, tiles.data(), (u8*)out.data(), args, &density, &height, params.tile_count);
        return args[1];
    }
};

TEST(GrassScatter, SameTilesGiveTheSameInstances) {
    Scatter a, b;
    for (Scatter* s : {&a, &b}) {
        s->tile(14.0f, -21.0f, 7.0f, 256);
        s->tile(-7.0f, 0.0f, 7.0f, 100);
    }
    const u32 n = a.run();
    ASSERT_EQ(b.run(), n);
    EXPECT_EQ(memcmp(a.out.data(), b.out.data(), n * sizeof(Instance)), 0);
    // About the requested counts (each thread rounds its share up or down at random).
    EXPECT_GT(n, 300u);
    EXPECT_LT(n, 412u);
    for (u32 i = 0; i < n; ++i) {
        const Instance& in = a.out[i];
        const bool first = in.x >= 14.0f && in.x <= 21.0f && in.z >= -21.0f && in.z <= -14.0f;
        const bool second = in.x >= -7.0f && in.x <= 0.0f && in.z >= 0.0f && in.z <= 7.0f;
        EXPECT_TRUE(first || second) << i;
        const u16 half = (u16)(in.packed >> 16);
        EXPECT_GE(half, grass_half(0.8f));
        EXPECT_LE(half, grass_half(1.2f));
    }
}

TEST(GrassScatter, CountNeverPassesTheCapacity) {
    Scatter s(50);
    s.tile(0, 0, 7, 256);
    EXPECT_EQ(s.run(), 50u);
    Scatter t(50);
    t.tile(0, 0, 7, 256);
    t.args[1] = 40;  // a previous dispatch's leftovers are clamped as well
    EXPECT_EQ(t.run(), 50u);
}

TEST(GrassScatter, InstancesSitOnTheHeightMap) {
    Scatter s;
    // A 2 x 1 R16 map over x 0..8: 0 on the left texel, 65535 on the right.
    const u16 texels[2] = {0, 65535};
    s.height = GrassScatterTexture{texels, 2, 1, 1, 2};
    s.params.height_world_origin = v2{0, 0};
    s.params.height_world_size = v2{8, 8};
    s.params.height_scale = 10.0f;
    s.params.height_base = -3.0f;
    s.tile(0, 0, 8, 128);
    const u32 n = s.run();
    ASSERT_GT(n, 0u);
    for (u32 i = 0; i < n; ++i) {
        const Instance& in = s.out[i];
        // Bilinear between texel centres at x 2 and 6, clamped outside them.
        f32 t = (in.x - 2.0f) / 4.0f;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        EXPECT_NEAR(in.y, -3.0f + 10.0f * t, 1e-3f) << in.x;
    }
}

TEST(GrassScatter, CullingKeepsInstancesWithinTheirRadius) {
    Scatter s;
    s.params.planes[0][0] = 1.0f;  // x >= 3.5 - radius
    s.params.planes[0][3] = -3.5f;
    s.params.bound_radius = 0.5f;
    s.params.cull_margin = 0.25f;
    s.tile(0, 0, 7, 256);
    const u32 n = s.run();
    ASSERT_GT(n, 0u);
    u32 below = 0;
    for (u32 i = 0; i < n; ++i) {
        const Instance& in = s.out[i];
        const f32 widest = 0.5f * 1.2f + 0.25f;  // the radius at the largest scale
        EXPECT_GE(in.x - 3.5f, -widest - 1e-4f);
        if (in.x < 3.5f) ++below;
    }
    EXPECT_GT(below, 0u);  // instances near the plane stay while within their radius
}

TEST(GrassScatter, DensityMapScalesAndBoundsTheCounts) {
    Scatter s;
    // Channel 1 of a 1 x 1 RGBA8 map: 0; channel 0: full.
    const u8 texel[4] = {255, 0, 0, 0};
    s.density = GrassScatterTexture{texel, 1, 1, 4, 1};
    s.params.density_world_origin = v2{0, 0};
    s.params.density_world_size = v2{7, 7};
    s.params.density_channel = 1;
    s.tile(0, 0, 7, 256);
    EXPECT_EQ(s.run(), 0u);
    Scatter full;
    full.density = s.density;
    full.params.density_world_origin = v2{0, 0};
    full.params.density_world_size = v2{7, 7};
    full.tile(0, 0, 7, 256);
    EXPECT_EQ(full.run(), 256u);  // 4 per thread exactly
    Scatter outside = full;
    outside.args[1] = 0;
    outside.params.density_world_origin = v2{100, 100};
    EXPECT_EQ(outside.run(), 0u);
}

TEST(GrassScatter, ClumpPullMovesInstancesToClumpPoints) {
    Scatter s;
    s.params.clump_scale = 2.0f;
    s.params.clump_pull = 1.0f;
    s.tile(0, 0, 8, 64);
    const u32 n = s.run();
    ASSERT_GT(n, 0u);
    // With full pull every instance sits on a clump point: a cell corner plus a hashed offset, so
    // instances share few distinct positions.
    std::vector<std::pair<f32, f32>> points;
    for (u32 i = 0; i < n; ++i) {
        bool seen = false;
        for (auto& p : points) seen = seen || (p.first == s.out[i].x && p.second == s.out[i].z);
        if (!seen) points.push_back({s.out[i].x, s.out[i].z});
    }
    EXPECT_LT(points.size(), 40u);
    EXPECT_LT(points.size(), n);
}

TEST(GrassScatter, BilinearSampleClampsToTheEdge) {
    const u8 texels[4] = {0, 255, 0, 255};  // 2 x 2, one channel: left 0, right 1
    GrassScatterTexture t = {texels, 2, 2, 1, 1};
    EXPECT_FLOAT_EQ(grass_scatter_sample(&t, 0.0f, 0.5f, 0), 0.0f);
    EXPECT_FLOAT_EQ(grass_scatter_sample(&t, 0.5f, 0.5f, 0), 0.5f);
    EXPECT_FLOAT_EQ(grass_scatter_sample(&t, 1.0f, 0.0f, 0), 1.0f);
    EXPECT_FLOAT_EQ(grass_scatter_sample(&t, 0.5f, 0.5f, 3), 0.0f);  // a missing channel reads 0
}

}  // namespace
