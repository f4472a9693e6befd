// Small renderer utilities: terrain rings, the patch grid, probe roughness and the gizmo grid
// descriptions.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/renderer_utils.h"
#include "engine/rendering/terrain/terrain.h"
#include "gpu/gpu_test_support.h"
#include "test_support.h"

namespace utils_test {

// With ratio 2 and three rings, the depths grow 1:2:4, so 700 splits into sevenths: 100, 300 and
// 700. Each morph start sits 0.66 of the way from the previous morph start to its own ring
// distance.
TEST(RendererUtils, RingDistances) {
    TerrainLodRings rings = {};
    f32 scratch[TERRAIN_LOD_RINGS_MAX] = {};
    // A single ring spans the whole distance, so its morph starts at 0.66 × 500 = 330.
    terrain_lod_ring_distances(1, 500.0f, 2.0f, &rings, scratch);
    EXPECT_FLOAT_EQ(rings.ring_distances[0], 500.0f);
    EXPECT_FLOAT_EQ(rings.morph_starts[0], 0.66f * 500.0f);

    // At ratio 1 the four rings split 100 evenly: 25, 50, 75 and 100.
    terrain_lod_ring_distances(4, 100.0f, 1.0f, &rings, scratch);  // ratio 1: rings of equal depth
    for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(rings.ring_distances[i], 25.0f * (f32)(i + 1), 1e-4f) << i;

    terrain_lod_ring_distances(3, 700.0f, 2.0f, &rings, scratch);  // S = 7: 100, 300, 700
    const f32 d[3] = {100.0f, 300.0f, 700.0f};
    f32 t = 0.0f;
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_NEAR(rings.ring_distances[i], d[i], 1e-3f) << i;
        EXPECT_NEAR(scratch[2 - i], d[i], 1e-3f) << i;  // far ring first
        // t chains from the previous morph start, not from the previous ring distance: 0.66 × 100
        // = 66, then 66 + 0.66 × 234 = 220.44, then 220.44 + 0.66 × 479.56 ≈ 536.95.
        t = t + 0.66f * (d[i] - t);
        EXPECT_NEAR(rings.morph_starts[i], t, 1e-3f) << i;
    }
}

// The last mip of a chain of nine maps to roughness 1. The middle mip 4/8 = 0.5 maps to about
// 0.3424, not 0.5. Counts below two and mips past the end fall back to the fixed values in the
// table.
TEST(RendererUtils, ProbeMipRoughness) {
    struct Case { u32 mip, count; f32 roughness; } cases[] = {
        {0, 1, 0.0f}, {3, 1, 0.0f}, {0, 0, 0.0f},  // fewer than two mips
        {0, 9, 0.0f}, {8, 9, 1.0f},                  // first and last mip
        {4, 9, 0.3424f},                             // mip fraction 0.5
        {20, 9, 1.0f},                               // past the last mip: clamped
    };
    for (const Case& c : cases) {
        v4 v = probe_mip_roughness(c.mip, c.count);
        EXPECT_NEAR(v.x, c.roughness, 1e-4f) << c.mip << "/" << c.count;
        // Only x, y and w are checked to agree; z is left unchecked.
        EXPECT_EQ(v.x, v.y);
        EXPECT_EQ(v.x, v.w);
    }
    f32 r = probe_mip_roughness(4, 9).x;
    // The middle-mip roughness inverts the curve f(r) = r(1.7 − 0.7r): 0.3424 × 1.4603 ≈ 0.5, the
    // mip fraction.
    EXPECT_NEAR(r * (1.7f - 0.7f * r), 0.5f, 1e-5f);
}

TEST(RendererUtils, GizmoGridDescriptionsAreNamedAndStay) {
    const GpuPipelineDesc* a = gizmos_grid_pipeline_desc();
    const GpuPipelineDesc* b = gizmos_grid_inf_pipeline_desc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->name, "gizmos_grid");
    EXPECT_STREQ(b->name, "gizmos_grid_inf");
    // A second call returns the same pointer, so the description lives for the whole program
    // rather than being built per call.
    EXPECT_EQ(a, gizmos_grid_pipeline_desc());
}

// Starts a test GPU device for each test. The helpers read the built buffers back through the
// shim: indices as grid_index_count u16 values (2 bytes each), vertices as two f32 per vertex (8
// bytes each).
struct PatchGrid : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override {
        d = gpu_test_start(0, 0);
        ASSERT_NE(d, nullptr);
    }
    std::vector<u16> indices(const TerrainSystem& s) {
        std::vector<u16> out(s.grid_index_count);
        GpuBufferRecord* rec = handle_array_get(&d->buffers, s.grid_indices);
        EXPECT_TRUE(d3d12_shim_read_bytes(rec->resource, 0, out.data(), (u32)out.size() * 2));
        return out;
    }
    std::vector<f32> vertices(const TerrainSystem& s, u32 count) {
        std::vector<f32> out(count * 2);
        GpuBufferRecord* rec = handle_array_get(&d->buffers, s.grid_vertices);
        EXPECT_TRUE(d3d12_shim_read_bytes(rec->resource, 0, out.data(), (u32)out.size() * 4));
        return out;
    }
};

// At grid_dim 2 there are 3 × 3 = 9 vertices of 8 bytes and 2 × 2 quads × 6 = 24 indices. These
// split into four quadrants of 6, one quad each.
TEST_F(PatchGrid, ResolutionTwo) {
    TerrainSystem s = {};
    s.grid_dim = 2;
    ASSERT_TRUE(terrain_patch_grid_build(&s));
    EXPECT_TRUE(s.grid_ready);
    EXPECT_EQ(gpu_buffer_size(s.grid_vertices), 9u * 8u);
    EXPECT_EQ(s.grid_index_count, 24u);
    EXPECT_EQ(s.quadrant_index_count, 6u);
    const u32 firsts[4] = {0, 6, 12, 18};
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(s.quadrant_first[q], firsts[q]);
    // Quadrant order: top-left, top-right, bottom-left, bottom-right; (TL, BL, TR), (TR, BL, BR).
    const std::vector<u16> want = {0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5, 3, 6, 4, 4, 6, 7, 4, 7, 5, 5, 7, 8};
    // The first quad uses vertices 0, 1, 3 and 4, which gives (0, 3, 1) and (1, 3, 4). The later
    // quads shift the same pattern.
    EXPECT_EQ(indices(s), want);
    std::vector<f32> v = vertices(s, 9);
    // With 3 vertices per row, vertex 5 is row 1, column 2. The first float is the column over
    // grid_dim (2/2 = 1) and the second is the row (1/2 = 0.5).
    EXPECT_EQ(v[5 * 2 + 0], 1.0f);  // row 1, column 2
    EXPECT_EQ(v[5 * 2 + 1], 0.5f);
}

TEST_F(PatchGrid, DefaultResolutionAndRefusals) {
    TerrainSystem s = {};
    s.grid_dim = 32;
    ASSERT_TRUE(terrain_patch_grid_build(&s));
    // 33² = 1089 vertices and 32 × 32 × 6 = 6144 indices. The four quadrants hold 1536 each, so
    // the last one starts at 3 × 1536 = 4608.
    EXPECT_EQ(gpu_buffer_size(s.grid_vertices), 1089u * 8u);
    EXPECT_EQ(s.grid_index_count, 6144u);
    EXPECT_EQ(s.quadrant_index_count, 1536u);
    EXPECT_EQ(s.quadrant_first[3], 3u * 1536u);

    TerrainSystem top = {};
    top.grid_dim = 254;  // 65025 vertices: the largest that 16-bit indices reach
    ASSERT_TRUE(terrain_patch_grid_build(&top));
    std::vector<u16> idx = indices(top);
    // 255² = 65025 vertices, so the top index 65024 still fits in a u16.
    EXPECT_EQ(*std::max_element(idx.begin(), idx.end()), 65024u);

    // Zero, an odd size and sizes above 254 are refused: 256 would need 257² = 66049 vertices. A
    // refused build leaves grid_ready false and no index buffer handle, and logs the reason.
    for (u32 b : {0u, 3u, 256u, 1000u}) {
        LogCapture log;
        TerrainSystem bad = {};
        bad.grid_dim = b;
        EXPECT_FALSE(terrain_patch_grid_build(&bad)) << b;
        EXPECT_FALSE(bad.grid_ready);
        EXPECT_EQ(bad.grid_indices, 0u);
        EXPECT_TRUE(log.has("rendering", "terrain_patch_grid_build: resolution " + std::to_string(b) +
                                          " is not an even number from 2 to 254; no grid built"));
    }
}

}  // namespace utils_test
