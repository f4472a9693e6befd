// What instances compute for themselves: the GPU draw record, identity transforms, world bounds,
// matrix decomposition of joint-attached meshes, and LOD list checks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/models/renderer_instance_math.h"

namespace {

// Reads the 4 bytes at a byte offset through memcpy, so the record's layout is checked without
// casting into the struct.
u32 word_at(const RendererDrawData& d, u32 offset) {
    u32 w;
    memcpy(&w, (const u8*)&d + offset, 4);
    return w;
}
// The raw bit pattern of a float, for exact comparison with record words.
u32 instances_math_bits(f32 f) {
    u32 w;
    memcpy(&w, &f, 4);
    return w;
}

TEST(InstanceMath, DrawDataAtItsOffsets) {
    GeometryPoolEntry g = {};
    g.vertices.offset = 1200;
    g.vertex_stride = 7;
    g.has_uv1 = 1;
    g.has_colors = 1;
    g.colors_f16 = 1;
    g.bounds_min = v3{-1, -2, -3};
    g.bounds_max = v3{1, 4, 5};
    g.uv_min = v2{1.000732421875f, -1e-5f};  // truncation keeps 1.0; a tiny value flushes to -0
    g.uv_extent = v2{65504.0f, 70000.0f};     // the largest half, then infinity
    // The arguments 33, -1 and 960 land at offsets 8, 12 and 60; -1 is stored as all ones.
    RendererDrawData d = renderer_draw_data_make(&g, 33, -1, 960);
    EXPECT_EQ(word_at(d, 0), 1200u);
    EXPECT_EQ(word_at(d, 4), 7u);
    EXPECT_EQ(word_at(d, 8), 33u);
    EXPECT_EQ(word_at(d, 12), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(d, 16), instances_math_bits(-1.0f));
    EXPECT_EQ(word_at(d, 24), instances_math_bits(-3.0f));
    // Offsets 16 to 24 hold the bounds minimum and 28 to 36 its extent, max − min per axis:
    // 1−(−1)=2, 4−(−2)=6, 5−(−3)=8.
    EXPECT_EQ(word_at(d, 28), instances_math_bits(2.0f));
    EXPECT_EQ(word_at(d, 32), instances_math_bits(6.0f));
    EXPECT_EQ(word_at(d, 36), instances_math_bits(8.0f));
    // uv_min is packed as two halves in one word, x in the low 16 bits and y in the high.
    EXPECT_EQ(word_at(d, 40), 0x80003C00u);
    EXPECT_EQ(word_at(d, 44), 0x7C007BFFu);
    EXPECT_EQ(word_at(d, 48), 0xFFFFFFFFu) << "blendshape offset -1";
    EXPECT_EQ(word_at(d, 52), 0u);
    // The top byte is all ones, plus bits 0x1, 0x4 and 0x8 with uv1, colors and f16 colors all
    // set.
    EXPECT_EQ(word_at(d, 56), 0xFF000000u | 0x1u | 0x4u | 0x8u);
    EXPECT_EQ(word_at(d, 60), 960u);
}

// An all-zero scale, or a null pointer, yields the identity transform. A transform with any
// non-zero scale component is returned unchanged.
TEST(InstanceMath, ZeroScaleStandsForTheIdentity) {
    WorldTransform zero = {};
    WorldTransform id = renderer_transform_or_identity(&zero);
    EXPECT_EQ(id.position.x, 0.0f);
    EXPECT_EQ(id.rotation.w, 1.0f);
    EXPECT_EQ(id.rotation.x, 0.0f);
    EXPECT_EQ(id.scale.x, 1.0f);
    EXPECT_EQ(id.scale.z, 1.0f);
    EXPECT_EQ(renderer_transform_or_identity(nullptr).scale.y, 1.0f);
    WorldTransform flat = {{1, 2, 3}, {0, 0, 0, 1}, {0, 0, 2}};
    EXPECT_EQ(renderer_transform_or_identity(&flat).scale.z, 2.0f) << "one non-zero scale keeps the transform";
    EXPECT_EQ(renderer_transform_or_identity(&flat).scale.x, 0.0f);
}

TEST(InstanceMath, WorldBoundsPerAxis) {
    const f32 h = sqrtf(0.5f);
    aabb local = {{-1, -2, -3}, {1, 2, 3}};
    struct Case {
        WorldTransform t;
        aabb expected;
    } cases[] = {
        {{{10, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}, {{9, -2, -3}, {11, 2, 3}}},
        // 90 degrees about z: x' = -y, y' = x; scale 2 on local x first.
        {{{0, 0, 5}, {0, 0, h, h}, {2, 1, 1}}, {{-2, -2, 2}, {2, 2, 8}}},
        {{{0, 0, 5}, {0, 0, 3 * h, 3 * h}, {2, 1, 1}}, {{-2, -2, 2}, {2, 2, 8}}},  // unnormalised
        {{{1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1}}, {{0, -1, -2}, {2, 3, 4}}},          // zero quaternion: no rotation
        {{{0, 0, 0}, {0, 0, 0, 1}, {-1, 1, 1}}, {{-1, -2, -3}, {1, 2, 3}}},        // a mirror keeps min below max
    };
    for (const Case& c : cases) {
        aabb b = renderer_transform_bounds(&local, &c.t);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_NEAR(v3_at(b.min, i), v3_at(c.expected.min, i), 1e-5f) << i;
            EXPECT_NEAR(v3_at(b.max, i), v3_at(c.expected.max, i), 1e-5f) << i;
        }
    }
}

// Transform → matrix → decompose → matrix must give back the matrix within 1e-5. A mirror
// decomposes into three negative scales, and the rotation comes out unit length.
TEST(InstanceMath, DecomposeRebuildsTheMatrixAndKeepsMirrors) {
    const f32 h = sqrtf(0.5f);
    struct Case {
        WorldTransform t;
        bool mirrored;
    } cases[] = {
        {{{1, 2, 3}, {0, 0, 0, 1}, {1, 2, 3}}, false},
        {{{0, 0, 0}, {h, 0, 0, h}, {1, 1, 1}}, false},
        {{{0, 0, 0}, {1, 0, 0, 0}, {2, 2, 2}}, false},  // 180 degrees: every branch of the trace method
        {{{0, 0, 0}, {0, 1, 0, 0}, {1, 1, 1}}, false},
        {{{0, 0, 0}, {0, 0, 1, 0}, {1, 3, 1}}, false},
        {{{5, 0, 0}, {0, 0, h, h}, {-1, 1, 1}}, true},
        {{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, -4}}, true},
    };
    for (const Case& c : cases) {
        mat4 m = renderer_transform_matrix(&c.t);
        WorldTransform d = renderer_matrix_decompose(&m);
        if (c.mirrored) {
            EXPECT_LT(d.scale.x, 0.0f);
            EXPECT_LT(d.scale.y, 0.0f);
            EXPECT_LT(d.scale.z, 0.0f);
        } else {
            EXPECT_GT(d.scale.x, 0.0f);
        }
        EXPECT_NEAR(quat_dot(d.rotation, d.rotation), 1.0f, 1e-5f);
        mat4 back = renderer_transform_matrix(&d);
        for (u32 i = 0; i < 16; ++i) EXPECT_NEAR(back.m[i], m.m[i], 1e-5f) << "element " << i;
    }
}

// `bad` is the 1-based position of the first rejected coverage, or 0 when the list passes. An
// empty list passes, while equal neighbours, a rise or a NaN fail. A value one ulp below its
// predecessor passes, and the largest float fails on its own.
TEST(InstanceMath, LodCoveragesMustDescendStrictly) {
    const f32 max = 3.4028235e38f, nan = NAN;
    struct Case {
        std::vector<f32> coverages;
        bool ok;
        u32 bad;
    } cases[] = {
        {{}, true, 0},
        {{0.5f, 0.2f}, true, 0},
        {{0.5f, nextafterf(0.5f, 0.0f)}, true, 0},
        {{max}, false, 1},
        {{0.5f, 0.5f}, false, 2},
        {{0.3f, 0.4f}, false, 2},
        {{nan}, false, 1},
        {{0.5f, nan}, false, 2},
        {{0.5f, 0.2f, 0.2f}, false, 3},
    };
    for (const Case& c : cases) {
        std::vector<ModelLodDesc> lods;
        // The third field of each LOD description is its coverage.
        for (f32 v : c.coverages) lods.push_back({7, 1, v});
        u32 bad = 0;
        EXPECT_EQ(renderer_lod_coverages_valid(lods.data(), (u32)lods.size(), &bad) != 0, c.ok);
        EXPECT_EQ(bad, c.bad);
    }
}

}  // namespace
