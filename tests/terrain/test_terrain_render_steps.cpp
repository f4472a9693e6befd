// Terrain renderer steps called on their own: the grid mesh, one leaf's level errors, the node
// buffer upload and the visit of one node.
#include <string.h>

#include <vector>

#include "terrain_render_support.h"
#include "test_support.h"

namespace {

TEST_F(TerrainFixture, GridMeshBuildGivesTheQuadrantBlocks) {
    struct Case {
        u32 grid_dim, vertices, indices, quadrant;
    } cases[] = {
        {32, 1089, 6144, 1536},
        {2, 9, 24, 6},
    };
    for (const Case& k : cases) {
        TerrainSystem* s = system(TerrainSystemDesc{k.grid_dim, 1, 0, 0});
        ASSERT_TRUE(terrain_grid_mesh_build(s)) << k.grid_dim;
        EXPECT_TRUE(s->grid_ready);
        EXPECT_EQ(gpu_buffer_size(s->grid_vertices), k.vertices * 8);
        EXPECT_EQ(s->grid_index_count, k.indices);
        EXPECT_EQ(s->quadrant_index_count, k.quadrant);
        for (u32 q = 0; q < 4; ++q) EXPECT_EQ(s->quadrant_first[q], q * k.quadrant) << k.grid_dim;
    }
    // grid_dim 2: quadrant q is the one quad at row q >> 1, column q & 1.
    TerrainSystem* s = system(TerrainSystemDesc{2, 1, 0, 0});
    ASSERT_TRUE(terrain_grid_mesh_build(s));
    std::vector<u8> bytes = gpu_buffer_bytes(s->grid_indices, 24 * 2);
    const u16* ix = (const u16*)bytes.data();
    const u16 expect[24] = {0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5, 3, 6, 4, 4, 6, 7, 4, 7, 5, 5, 7, 8};
    for (u32 i = 0; i < 24; ++i) EXPECT_EQ(ix[i], expect[i]) << i;
}

// res 3 puts vertex a exactly on texel a, so the samples are the raw heights.
TEST_F(TerrainFixture, LeafLodErrorsMeasureTheCoarseLevelsMiss) {
    struct Case {
        const char* name;
        std::vector<u16> heights;
        f32 coarse_error;
    } cases[] = {
        {"flat", std::vector<u16>(9, 700), 0.0f},
        {"plane", {0, 100, 200, 50, 150, 250, 100, 200, 300}, 0.0f},
        {"centre spike", {0, 0, 0, 0, 1000, 0, 0, 0, 0}, 1000.0f},
        {"edge midpoint", {0, 400, 0, 0, 0, 0, 0, 0, 0}, 400.0f},
    };
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    for (const Case& k : cases) {
        TerrainChunk* c = terrain_chunk_get(s, chunk(s, 3, k.heights));
        f32 scratch[9];
        f32 out[2] = {-1.0f, -1.0f};
        terrain_leaf_lod_errors(c, 2, 0, 0, 2, 2, scratch, out);
        EXPECT_FLOAT_EQ(out[0], k.coarse_error) << k.name;
        EXPECT_EQ(out[1], 0.0f) << k.name;
        for (u32 i = 0; i < 9; ++i) EXPECT_EQ(scratch[i], (f32)k.heights[i]) << k.name;
    }
    // Finalising turns the spike's error into world units.
    finalize(s);
    TerrainChunk* spike = terrain_chunk_get(s, 2);
    EXPECT_FLOAT_EQ(spike->level_error[0], 1000.0f * spike->height_unit);
    EXPECT_EQ(spike->level_error[1], 0.0f);
}

TEST_F(TerrainFixture, UploadNodesWritesEveryNodeInIndexOrder) {
    // grid_dim 2, two levels, res 5: one root of span 4 and four leaves of span 2, cell size 1.
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    TerrainChunk* c = terrain_chunk_get(s, chunk(s, 5, {}, -8.0f, 3.0f));
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_chunk_upload_nodes(s, c);
    ASSERT_NE(c->node_buffer, 0u);
    EXPECT_EQ(gpu_buffer_size(c->node_buffer), 5u * TERRAIN_NODE_GPU_SIZE);
    std::vector<u8> bytes = gpu_buffer_bytes(c->node_buffer, 5 * TERRAIN_NODE_GPU_SIZE);
    const f32 expect[5][4] = {{-8, 3, 4, 4}, {-8, 3, 2, 2}, {-6, 3, 2, 2}, {-8, 5, 2, 2}, {-6, 5, 2, 2}};
    for (u32 n = 0; n < 5; ++n) {
        TerrainNodeRecord rec;
        memset(&rec, 0xFF, sizeof rec);
        memcpy(&rec, bytes.data() + n * TERRAIN_NODE_GPU_SIZE, TERRAIN_NODE_GPU_SIZE);
        EXPECT_EQ(rec.node_origin[0], expect[n][0]) << n;
        EXPECT_EQ(rec.node_origin[1], expect[n][1]) << n;
        EXPECT_EQ(rec.node_size[0], expect[n][2]) << n;
        EXPECT_EQ(rec.node_size[1], expect[n][3]) << n;
        EXPECT_EQ(rec.morph_start, 0.0f);
        EXPECT_EQ(rec.morph_scale, 0.0f);
        EXPECT_EQ(rec.morph_bias, 0.0f);
        EXPECT_EQ(rec.morph_scale2, 0.0f);
        EXPECT_EQ(rec.grid_size, 2.0f);
        EXPECT_EQ(rec.zero[0] | rec.zero[1] | rec.zero[2], 0u);
    }
}

// The default six levels over a flat chunk of res 1025 (cell 1), with the ranges of D = 2000 and
// R = 2: 2000, 984.1, 476.2, 222.2, 95.2 and 31.75.
struct SelectNode : TerrainFixture {
    TerrainSystem* s = nullptr;
    TerrainChunk* c = nullptr;
    TerrainLodParams p = {};
    TerrainNodeRecord draws[4096];
    void SetUp() override {
        TerrainFixture::SetUp();
        s = system();
        c = terrain_chunk_get(s, chunk(s, 1025));
        finalize(s);
        terrain_lod_ranges(&p, 6, 2000.0f, 2.0f);
        p.draws = draws;
        p.max_draws = 4096;
    }
    u32 visit(u32 level, u32 x, u32 z, v3 pos, const f32 (*planes)[4]) {
        p.draw_count = 0;
        return terrain_select_node(&p, s, c, level, x, z, pos, planes);
    }
    const TerrainNodeRecord* record_of_size(f32 size) const {
        for (u32 i = 0; i < p.draw_count; ++i)
            if (draws[i].node_size[0] == size) return &draws[i];
        return nullptr;
    }
};

TEST_F(SelectNode, TheCameraInsideDrawsFineNodesAndNotTheRoot) {
    Camera cam = open_camera(v3{512, 0, 512});
    EXPECT_EQ(visit(0, 0, 0, cam.pos, cam.frustum.planes), (u32)TERRAIN_SELECT_DRAWN);
    EXPECT_GT(p.draw_count, 0u);
    EXPECT_EQ(record_of_size(1024.0f), nullptr);
    // The finest nodes around the camera are drawn whole, with the finest level's morph.
    const TerrainNodeRecord* fine = record_of_size(32.0f);
    ASSERT_NE(fine, nullptr);
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(fine->quadrants[q], 1u);
    EXPECT_NEAR(fine->morph_start, 0.66f * 31.746f, 0.001f);
    EXPECT_NEAR(fine->morph_scale, 1.0f / (31.746f - 0.66f * 31.746f), 0.001f);
    EXPECT_EQ(fine->morph_scale2, fine->morph_scale);
    EXPECT_EQ(fine->grid_size, 32.0f);
}

// Camera 700 beyond the chunk's west edge, at z 256: the root's western children (700 and 745
// away) lie within level 1's 984.1, the eastern ones (1212 and more) do not, so the root draws
// exactly its two eastern quarters.
TEST_F(SelectNode, AtALevelBoundaryTheParentDrawsTheQuartersOutOfRange) {
    Camera cam = open_camera(v3{-700, 0, 256});
    EXPECT_EQ(visit(0, 0, 0, cam.pos, cam.frustum.planes), (u32)TERRAIN_SELECT_DRAWN);
    const TerrainNodeRecord* root = record_of_size(1024.0f);
    ASSERT_NE(root, nullptr);
    const u32 expect[4] = {0, 1, 0, 1};
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(root->quadrants[q], expect[q]) << q;
    EXPECT_EQ(root->node_origin[0], 0.0f);
    EXPECT_EQ(root->node_origin[1], 0.0f);
}

TEST_F(SelectNode, NodesOutsideTheGridTheFrustumOrTheRange) {
    Camera open = open_camera(v3{512, 0, 512});
    Camera behind = open_camera(v3{512, 0, 512});
    behind.frustum.planes[0][0] = -1.0f;  // keeps only x <= -10
    behind.frustum.planes[0][3] = -10.0f;
    struct Case {
        const char* name;
        u32 level, x, z;
        v3 pos;
        const f32 (*planes)[4];
        u32 result;
    } cases[] = {
        {"outside the level's grid", 1, 2, 0, open.pos, open.frustum.planes, TERRAIN_SELECT_NOTHING},
        {"behind the frustum", 0, 0, 0, behind.pos, behind.frustum.planes, TERRAIN_SELECT_NOTHING},
        {"beyond the level's range", 5, 0, 0, v3{1000, 0, 1000}, open.frustum.planes, TERRAIN_SELECT_OUT_OF_RANGE},
        {"beyond the root's range", 0, 0, 0, v3{5000, 0, 0}, open.frustum.planes, TERRAIN_SELECT_OUT_OF_RANGE},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(visit(k.level, k.x, k.z, k.pos, k.planes), k.result) << k.name;
        EXPECT_EQ(p.draw_count, 0u) << k.name;
    }
}

TEST_F(SelectNode, RecordsPastTheCapacityAreDropped) {
    Camera cam = open_camera(v3{512, 0, 512});
    visit(0, 0, 0, cam.pos, cam.frustum.planes);
    const u32 all = p.draw_count;
    ASSERT_GT(all, 3u);
    p.max_draws = 3;
    EXPECT_EQ(visit(0, 0, 0, cam.pos, cam.frustum.planes), (u32)TERRAIN_SELECT_DRAWN);
    EXPECT_EQ(p.draw_count, 3u);
}

}  // namespace
