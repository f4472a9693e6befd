// Terrain renderer: system defaults, chunk tables, slots, leaves and errors, the grid mesh,
// finalisation, distance ranges and node selection.
#include <string.h>

#include <cmath>
#include <vector>

#include "terrain_render_support.h"
#include "test_support.h"

namespace {

// With no description the system takes its defaults. It starts with no chunks, and
// terrain_system_ready stays false until a chunk has been finalised.
TEST_F(TerrainFixture, ZeroDescGetsTheDefaults) {
    TerrainSystem* s = system();
    EXPECT_EQ(s->grid_dim, 32u);
    EXPECT_EQ(s->lod_levels, 6u);
    EXPECT_EQ(s->max_draws, 4096u);
    EXPECT_EQ(s->chunk_capacity, 16u);
    EXPECT_EQ(s->chunk_range_capacity, 16u);
    EXPECT_EQ(s->view_distance, 2000.0f);
    EXPECT_EQ(s->lod_ratio, 2.0f);
    EXPECT_EQ(s->chunk_count, 0u);
    EXPECT_FALSE(terrain_system_ready(s));
}

TEST_F(TerrainFixture, BadDescsAreFatal) {
    struct Case {
        TerrainSystemDesc desc;
        const char* message;
    } cases[] = {
        {{31, 0, 0, 0}, "assert triggered: grid_dim must be > 0 and even"},
        {{256, 0, 0, 0}, "assert triggered: grid_dim must be at most 254"},
        {{0, 16, 0, 0}, "assert triggered: lod_levels must be in (0, TERRAIN_MAX_LOD_LEVELS]"},
    };
    // grid_dim must be even and positive, so 31 fails, and it may be at most 254, so 256 fails.
    // lod_levels 16 is refused while 15 is accepted further down, so the upper limit lies at 15.
    for (const Case& c : cases) EXPECT_DEATH(system(c.desc), rx(c.message)) << c.message;
    EXPECT_DEATH(terrain_system_create(&alloc, nullptr), rx("assert triggered: TerrainSystemDesc is required"));
    // The fields go in the order grid_dim, lod_levels, chunk_capacity, max_draws, and a zero field
    // takes its default.
    TerrainSystemDesc widest = {254, 15, 0, 0};
    EXPECT_EQ(system(widest)->grid_dim, 254u);
}

TEST_F(TerrainFixture, LevelTablesCoverTheChunk) {
    TerrainSystem* s = system();
    // Level l spans grid_dim × 2^(5 − l) samples, so the root covers 1024 quads and the finest
    // level covers 32.
    const u32 spans[6] = {1024, 512, 256, 128, 64, 32};
    struct Case {
        u32 res;
        u32 per_side[6];
        u32 node_count;
    } cases[] = {
        {1025, {1, 2, 4, 8, 16, 32}, 1365},
        {1000, {1, 2, 4, 8, 16, 32}, 1365},  // the last finest node reaches past the grid
        {1026, {2, 3, 5, 9, 17, 33}, 4 + 9 + 25 + 81 + 289 + 1089},
        {2, {1, 1, 1, 1, 1, 1}, 6},
    };
    // Nodes per side is (res − 1) / span rounded up. For example, 1025 gives 1024 / 1024 = 1,
    // while 1026 gives 1025 / 1024 → 2 and 1025 / 32 → 33. The total is the sum of squares, 1 + 4
    // + 16 + 64 + 256 + 1024 = 1365.
    for (const Case& k : cases) {
        u32 i = chunk(s, k.res);
        TerrainChunk* c = terrain_chunk_get(s, i);
        EXPECT_EQ(c->node_count, k.node_count) << k.res;
        // node_first is the prefix sum of each level's node count. The extra entry at index 6
        // holds the total, so level l occupies [node_first[l], node_first[l + 1]).
        EXPECT_EQ(c->node_first[6], k.node_count);
        u32 first = 0;
        for (u32 l = 0; l < 6; ++l) {
            EXPECT_EQ(c->node_span[l], spans[l]);
            EXPECT_EQ(c->nodes_x[l], k.per_side[l]) << k.res << " level " << l;
            EXPECT_EQ(c->nodes_z[l], k.per_side[l]);
            EXPECT_EQ(c->node_first[l], first);
            first += k.per_side[l] * k.per_side[l];
        }
        EXPECT_FLOAT_EQ(c->cell_x, 1.0f);
        // height_unit is the world height of one u16 step under the height scale of 100.
        // heights_size counts bytes, two per sample.
        EXPECT_FLOAT_EQ(c->height_unit, 100.0f * 1.52590219e-05f);
        EXPECT_EQ(c->heights_size, k.res * k.res * 2);
        EXPECT_FALSE(c->ready);
    }
}

TEST_F(TerrainFixture, ChunkChecksAreFatal) {
    TerrainSystem* s = system();
    TerrainChunkDesc empty = {};
    // A null description and one with neither asset nor heights fail the same check.
    EXPECT_DEATH(terrain_chunk_create(s, nullptr, &empty), rx("assert triggered: TerrainChunkDesc: an asset or raw heights required"));
    EXPECT_DEATH(terrain_chunk_create(s, nullptr, nullptr), rx("assert triggered: TerrainChunkDesc: an asset or raw heights required"));
    TerrainBlobAsset asset = {};
    TerrainChunkDesc no_assets = {};
    no_assets.asset = &asset;
    EXPECT_DEATH(terrain_chunk_create(s, nullptr, &no_assets), rx("assert triggered: TerrainChunkDesc: assets required with an asset"));
    EXPECT_DEATH(chunk(s, 1, std::vector<u16>(1, 0)), rx("assert triggered: heightmap resolution must be at least 2"));
    // Index 0 is out of range before any slot exists. After a removal the slot still exists but is
    // empty, so a get reports a different error.
    EXPECT_DEATH(terrain_chunk_get(s, 0), rx("assert triggered: chunk index out of range"));
    chunk(s, 33);
    terrain_chunk_remove(s, nullptr, 0);
    EXPECT_DEATH(terrain_chunk_get(s, 0), rx("assert triggered: chunk slot is empty (removed?)"));
    EXPECT_DEATH(terrain_chunk_remove(s, nullptr, 1), rx("assert triggered: chunk index out of range"));
    // Removing an already empty slot again does not assert.
    terrain_chunk_remove(s, nullptr, 0);  // an empty slot is left alone
}

TEST_F(TerrainFixture, RemovedSlotIsReusedAndItsBoxReported) {
    TerrainSystem* s = system();
    EXPECT_EQ(chunk(s, 33, {}, 0.0f, 0.0f), 0u);
    EXPECT_EQ(chunk(s, 33, {}, 100.0f, 0.0f), 1u);
    finalize(s);
    EXPECT_TRUE(terrain_system_ready(s));
    // Clearing bounds_valid lets the test see that the removal itself writes the removed chunk's
    // box.
    s->bounds_valid = 0;  // as the prepare step leaves it
    terrain_chunk_remove(s, nullptr, 0);
    EXPECT_TRUE(s->bounds_valid);
    EXPECT_EQ(s->bounds.min.x, 0.0f);
    // A 33-sample chunk at cell size 1 spans x from 0 to 32.
    EXPECT_EQ(s->bounds.max.x, 32.0f);
    EXPECT_EQ(s->bounds.max.y, 100.0f);
    // The freed slot 0 is handed out before any new slot is appended, so both slots are occupied
    // again.
    EXPECT_EQ(chunk(s, 17), 0u);
    EXPECT_EQ(s->chunk_count, 2u);
    // Readiness needs every live chunk to be finalised, so adding one unfinalised chunk makes the
    // system not ready again.
    EXPECT_FALSE(terrain_system_ready(s));  // the new chunk is not finalised yet
    finalize(s);
    EXPECT_TRUE(terrain_system_ready(s));
    EXPECT_EQ(terrain_chunk_get(s, 0)->res, 17u);
}

TEST_F(TerrainFixture, SlotsGrowPastTheInitialCapacity) {
    // chunk_capacity 2 is exceeded by five inserts. Indices stay sequential, and the capacity ends
    // at 8.
    TerrainSystem* s = system(TerrainSystemDesc{0, 0, 2, 0});
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(chunk(s, 3), i);
    EXPECT_EQ(s->chunk_capacity, 8u);
    EXPECT_EQ(terrain_system_chunk_count(s), 5u);
}

TEST_F(TerrainFixture, FinalisingBuildsTheGridAndTheHeightmap) {
    TerrainSystem* s = system();
    const u32 res = 1025;
    std::vector<u16> h((size_t)res * res);
    for (size_t i = 0; i < h.size(); ++i) h[i] = (u16)(i * 7);
    u32 i = chunk(s, res, h);
    finalize(s);
    ASSERT_TRUE(s->grid_ready);
    // A grid_dim of 32 gives a 33 × 33 vertex grid, which is 1089 vertices of two f32s (8 bytes)
    // each.
    EXPECT_EQ(gpu_buffer_size(s->grid_vertices), 1089u * 8);
    // There are 32 × 32 quads at six u16 indices each, which gives 6144 indices and 12288 bytes.
    EXPECT_EQ(s->grid_index_count, 6144u);
    EXPECT_EQ(gpu_buffer_size(s->grid_indices), 6144u * 2);
    // Indices are grouped by quadrant, each 16 × 16 quads × 6 = 1536 indices long, so each
    // quadrant can be drawn alone from quadrant_first[q].
    EXPECT_EQ(s->quadrant_index_count, 1536u);
    const u32 firsts[4] = {0, 1536, 3072, 4608};
    for (u32 q = 0; q < 4; ++q) EXPECT_EQ(s->quadrant_first[q], firsts[q]);

    // The quad at row 16, column 17 is the second quad of quadrant 3's first row.
    std::vector<u8> idx = gpu_buffer_bytes(s->grid_indices, 6144 * 2);
    const u16* ix = (const u16*)idx.data();
    // Each quad is split as (r, c), (r + 1, c), (r, c + 1) and then (r, c + 1), (r + 1, c), (r +
    // 1, c + 1), with a row stride of 33. Quadrant 3 holds rows and columns 16–31, so this quad is
    // its second, at offset 6.
    const u16 expect[6] = {16 * 33 + 17, 17 * 33 + 17, 16 * 33 + 18, 16 * 33 + 18, 17 * 33 + 17, 17 * 33 + 18};
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(ix[4608 + 6 + k], expect[k]);
    std::vector<u8> vtx = gpu_buffer_bytes(s->grid_vertices, 1089 * 8);
    const f32* v = (const f32*)vtx.data();
    // Vertices hold (column, row) divided by grid_dim. Vertex row 2, column 5 is therefore (5/32,
    // 2/32).
    EXPECT_EQ(v[(2 * 33 + 5) * 2], 5.0f / 32.0f);
    EXPECT_EQ(v[(2 * 33 + 5) * 2 + 1], 2.0f / 32.0f);

    TerrainChunk* c = terrain_chunk_get(s, i);
    EXPECT_TRUE(c->ready);
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_desc(c->heightmap_texture, &info));
    EXPECT_EQ(info.width, res);
    EXPECT_EQ(info.height, res);
    GpuTextureRecord* rec = handle_array_get(&gpu_device()->textures, gpu_texture_bits(c->heightmap_texture));
    ASSERT_NE(rec, nullptr);
    // The heightmap is uploaded as one res × res 16-bit UNORM texture. The byte comparison below
    // shows the samples go up unchanged.
    EXPECT_EQ(rec->resource->GetDesc().Format, DXGI_FORMAT_R16_UNORM);
    std::vector<u8> bytes = gpu_texture_bytes(c->heightmap_texture, h.size() * 2);
    EXPECT_EQ(memcmp(bytes.data(), h.data(), bytes.size()), 0);
    GpuTexture accessor = terrain_chunk_heightmap_texture(s, i);
    EXPECT_EQ(gpu_texture_bits(accessor), gpu_texture_bits(c->heightmap_texture));
}

TEST_F(TerrainFixture, NodeBufferHoldsEveryNodeWithoutMorph) {
    // grid_dim 2 with two levels and res 5 gives spans 4 and 2, so there is one root and 2 × 2
    // children: five nodes.
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    u32 i = chunk(s, 5, {}, 10.0f, 20.0f);
    finalize(s);
    TerrainChunk* c = terrain_chunk_get(s, i);
    ASSERT_EQ(c->node_count, 5u);
    std::vector<u8> bytes = gpu_buffer_bytes(c->node_buffer, 5 * 48);
    // Node 4 is level 1, column 1, row 1: origin (10 + 2, 20 + 2), size 2.
    TerrainNodeRecord rec = {};
    // Records are 48 bytes and follow node order, so node 4 is the last level-1 child in row-major
    // order.
    memcpy(&rec, bytes.data() + 4 * 48, 48);
    EXPECT_EQ(rec.node_origin[0], 12.0f);
    EXPECT_EQ(rec.node_origin[1], 22.0f);
    EXPECT_EQ(rec.node_size[0], 2.0f);
    // Finalising sets no camera, so the morph fields are left at zero.
    EXPECT_EQ(rec.morph_start, 0.0f);
    EXPECT_EQ(rec.morph_scale, 0.0f);
    EXPECT_EQ(rec.grid_size, 2.0f);
    memcpy(&rec, bytes.data(), 48);
    // The root's size is 4 on both axes.
    EXPECT_EQ(rec.node_size[1], 4.0f);
}

TEST_F(TerrainFixture, LeafBoundsPyramidAndErrors) {
    // grid_dim 2, three levels, res 9: leaves of 2 quads, four per side.
    TerrainSystem* s = system(TerrainSystemDesc{2, 3, 0, 0});
    // Spans here are 8, 4 and 2, so the finest level has 4 × 4 = 16 leaves per chunk. The three
    // chunks queue 48 leaves in one shared list.
    std::vector<u16> flat(81, 500);
    u32 a = chunk(s, 9, flat);
    std::vector<u16> ramp(81);
    for (u32 j = 0; j < 9; ++j)
        for (u32 k = 0; k < 9; ++k) ramp[j * 9 + k] = (u16)(1000 * k);
    u32 b = chunk(s, 9, ramp);
    std::vector<u16> spike(81, 0);
    spike[3 * 9 + 3] = 9000;  // an odd sample: no coarser level has a vertex there
    u32 c = chunk(s, 9, spike);
    EXPECT_EQ(terrain_system_pending_leaves(s), 3u * 16);
    // Two "lanes" over the one list of leaves.
    terrain_system_build_leaves(s, 0, 20);
    terrain_system_build_leaves(s, 20, 48);
    terrain_system_finalize_chunks(s, nullptr);

    TerrainChunk* fc = terrain_chunk_get(s, a);
    // Flat terrain loses nothing when coarsened, so every level's error is zero.
    for (u32 l = 0; l < 3; ++l) EXPECT_EQ(fc->level_error[l], 0.0f);
    EXPECT_EQ(fc->nodes[0].min, 500);
    EXPECT_EQ(fc->nodes[0].max, 500);

    TerrainChunk* rc = terrain_chunk_get(s, b);
    EXPECT_EQ(rc->nodes[0].min, 0);
    // The ramp's sample equals 1000 × column, so the root's range runs from column 0 to column 8.
    EXPECT_EQ(rc->nodes[0].max, 8000);
    // Leaf (column 1, row 0) covers columns 2..4.
    EXPECT_EQ(rc->nodes[rc->node_first[2] + 1].min, 2000);
    EXPECT_EQ(rc->nodes[rc->node_first[2] + 1].max, 4000);
    // Level 1 node (1, 0) covers leaves 2, 3 of rows 0 and 1: columns 4..8.
    EXPECT_EQ(rc->nodes[rc->node_first[1] + 1].min, 4000);
    // Min and max come up the pyramid from the leaves. This parent's range is the union of its
    // four leaves' ranges.
    EXPECT_EQ(rc->nodes[rc->node_first[1] + 1].max, 8000);

    TerrainChunk* sc = terrain_chunk_get(s, c);
    EXPECT_GT(sc->level_error[0], 0.0f);
    EXPECT_GE(sc->level_error[0], sc->level_error[1]);
    EXPECT_GT(sc->level_error[1], 0.0f);
    // At the finest level one quad equals one sample step, so no sample is skipped and the error
    // there is zero.
    EXPECT_EQ(sc->level_error[2], 0.0f);
    // Only the leaf holding the spike (and the ones reading its bilinear neighbourhood) see it.
    u32 leaf = 1 * 4 + 1;
    // leaf_errors holds one error per level for each leaf, at leaf × 3 + level.
    EXPECT_GT(sc->leaf_errors[leaf * 3 + 0], 0.0f);
    // The opposite-corner leaf sees no error at level 0.
    EXPECT_EQ(sc->leaf_errors[(3 * 4 + 3) * 3 + 0], 0.0f);
    EXPECT_EQ(sc->nodes[sc->node_first[2] + leaf].max, 9000);
}

TEST_F(TerrainFixture, SampleMatchesTheTextureFetch) {
    TerrainSystem* s = system();
    // sample returns the raw u16 value at (x, z), with rows running along z. The height scale is
    // not applied.
    std::vector<u16> h = {0, 100, 200, 300};
    TerrainChunk* c = terrain_chunk_get(s, chunk(s, 2, h));
    // s = 2: vertex 0 lands on texel 0 (clamped), vertex 1 on texel 1.5 (clamped to the last).
    EXPECT_EQ(terrain_chunk_sample(c, 0, 0), 0.0f);
    EXPECT_EQ(terrain_chunk_sample(c, 1, 0), 100.0f);
    EXPECT_EQ(terrain_chunk_sample(c, 1, 1), 300.0f);
    std::vector<u16> h3 = {0, 90, 180, 0, 90, 180, 0, 90, 180};
    TerrainChunk* c3 = terrain_chunk_get(s, chunk(s, 3, h3));
    // res 3: vertex 1 reads texel 1.5 - 0.5 = 1.0 exactly; no, a * 1.5 - 0.5 = 1.0.
    EXPECT_FLOAT_EQ(terrain_chunk_sample(c3, 1, 0), 90.0f);
    EXPECT_FLOAT_EQ(terrain_chunk_sample(c3, 2, 2), 180.0f);
}

TEST_F(TerrainFixture, RangesAndMorphStarts) {
    TerrainLodParams p = {};
    terrain_lod_ranges(&p, 6, 2000.0f, 2.0f);
    // With ratio 2 over six levels, range[l] = 2000 × (2^(6 − l) − 1) / 63. For example, level 5
    // gives 2000 / 63 = 31.746.
    const f32 expect[6] = {2000.0f, 984.127f, 476.190f, 222.222f, 95.238f, 31.746f};
    for (u32 l = 0; l < 6; ++l) {
        EXPECT_NEAR(p.range[l], expect[l], 0.001f) << l;
        EXPECT_EQ(p.morph_end[l], p.range[l]);
    }
    // morph_start[5] is 0.66 of its range. Each coarser start moves 0.66 of the way from the finer
    // level's start to its own range.
    EXPECT_NEAR(p.morph_start[5], 20.952f, 0.001f);
    EXPECT_NEAR(p.morph_start[4], 20.952f + 0.66f * (95.238f - 20.952f), 0.001f);
    for (u32 l = 0; l < 6; ++l) EXPECT_LT(p.morph_start[l], p.range[l]);
    terrain_lod_ranges(&p, 1, 500.0f, 2.0f);
    EXPECT_EQ(p.range[0], 500.0f);
    // With one level the start is simply 0.66 × 500.
    EXPECT_EQ(p.morph_start[0], 330.0f);
}

// Two levels over a 4 x 4 chunk: one root of span 4 and four children of span 2, flat at height 0.
struct SelectCase {
    // The distance and ratio are passed to terrain_system_set_camera as overrides.
    f32 distance, ratio;
    std::vector<std::vector<u32>> records;  // per record: level-1 child index or 4 for the root, then its flags
};

TEST_F(TerrainFixture, ParentDrawsExactlyTheQuartersOutOfRange) {
    const SelectCase cases[] = {
        // range[1] = 1: only child 0 (holding the camera) is in range; the root draws the other three.
        {10.0f, 9.0f, {{0, 1, 1, 1, 1}, {4, 0, 1, 1, 1}}},
        // range[1] = 2: children 1 and 2 lie 1.5 away, child 3 2.12; the root draws quarter 3.
        {10.0f, 4.0f, {{0, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {4, 0, 0, 0, 1}}},
        // range[1] = 5: every child draws itself, the root nothing.
        {10.0f, 1.0f, {{0, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {3, 1, 1, 1, 1}}},
        // range[0] = 0.4 and the camera 0.5 above: nothing at all.
        {0.4f, 1.0f, {}},
    };
    for (const SelectCase& k : cases) {
        // Each case builds a fresh system, so earlier selections cannot leak into the next case.
        TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
        chunk(s, 5);
        finalize(s);
        Camera cam = open_camera(v3{0.5f, 0.5f, 0.5f});
        terrain_system_set_camera(s, &cam, k.distance, k.ratio);
        EXPECT_EQ(terrain_select_nodes(s), (u32)k.records.size());
        // Children in range are emitted before the root. The root's flags mark only the quarters
        // whose child was out of range.
        for (u32 r = 0; r < s->draw_count && r < k.records.size(); ++r) {
            const TerrainNodeRecord& rec = s->draws[r];
            u32 who = k.records[r][0];
            f32 size = who == 4 ? 4.0f : 2.0f;
            EXPECT_EQ(rec.node_size[0], size) << k.ratio << " record " << r;
            if (who < 4) {
                // Child index bit 0 gives the column and bit 1 gives the row, so child 3 sits at
                // origin (2, 2).
                EXPECT_EQ(rec.node_origin[0], 2.0f * (f32)(who & 1));
                EXPECT_EQ(rec.node_origin[1], 2.0f * (f32)(who >> 1));
            }
            for (u32 q = 0; q < 4; ++q) EXPECT_EQ(rec.quadrants[q], k.records[r][1 + q]) << k.ratio << " record " << r << " q " << q;
        }
        if (!k.records.empty()) {
            // One visible chunk produces a single range covering every record. An empty selection
            // produces no range.
            ASSERT_EQ(s->chunk_range_count, 1u);
            EXPECT_EQ(s->chunk_ranges[0].count, s->draw_count);
        } else {
            EXPECT_EQ(s->chunk_range_count, 0u);
        }
    }
}

TEST_F(TerrainFixture, RecordsCarryTheLevelsMorphAndReachTheStream) {
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    chunk(s, 5);
    finalize(s);
    Camera cam = open_camera(v3{0.5f, 0.5f, 0.5f});
    // A ratio of 9 leaves range[1] = 1, so only child 0 and the root are drawn.
    terrain_system_set_camera(s, &cam, 10.0f, 9.0f);
    ASSERT_EQ(terrain_select_nodes(s), 2u);
    TerrainLodParams p = {};
    terrain_lod_ranges(&p, 2, 10.0f, 9.0f);
    const TerrainNodeRecord& child = s->draws[0];
    // With width = end − start, morph_scale is 1/width and morph_bias is end/width. morph_scale2
    // repeats morph_scale.
    f32 width = p.morph_end[1] - p.morph_start[1];
    EXPECT_FLOAT_EQ(child.morph_start, p.morph_start[1]);
    EXPECT_FLOAT_EQ(child.morph_scale, 1.0f / width);
    EXPECT_FLOAT_EQ(child.morph_bias, p.morph_end[1] / width);
    EXPECT_EQ(child.morph_scale2, child.morph_scale);
    EXPECT_EQ(child.grid_size, 2.0f);
    // The selected records reach the draw stream byte for byte in selection order.
    std::vector<u8> bytes = gpu_buffer_bytes(gpu_stream_buffer_handle(&s->draw_stream), 2 * 48);
    EXPECT_EQ(memcmp(bytes.data(), &s->draws[0], 48), 0);
    EXPECT_EQ(memcmp(bytes.data() + 48, &s->draws[1], 48), 0);
}

TEST_F(TerrainFixture, CullingDistanceAndCapacity) {
    // A chunk behind the camera (every point with z < 0 is outside) yields nothing.
    TerrainSystem* s = system();
    chunk(s, 65, {}, 0.0f, -100.0f);
    finalize(s);
    Camera cam = open_camera(v3{0.0f, 0.0f, 0.0f});
    // Plane 0 becomes z ≥ 0. The chunk spans z −100 to −36, so it lies wholly outside.
    cam.frustum.planes[0][2] = 1.0f;
    cam.frustum.planes[0][3] = 0.0f;
    // Zero overrides let the camera and the system defaults decide the distance and ratio.
    terrain_system_set_camera(s, &cam, 0.0f, 0.0f);
    EXPECT_EQ(terrain_select_nodes(s), 0u);
    EXPECT_EQ(s->chunk_range_count, 0u);

    // Past max_draws records are dropped: the child comes first, the root is dropped.
    TerrainSystem* one = system(TerrainSystemDesc{2, 2, 0, 1});
    chunk(one, 5);
    finalize(one);
    Camera open = open_camera(v3{0.5f, 0.5f, 0.5f});
    terrain_system_set_camera(one, &open, 10.0f, 9.0f);
    EXPECT_EQ(terrain_select_nodes(one), 1u);
    EXPECT_EQ(one->draws[0].node_size[0], 2.0f);

    // The camera's far plane shortens the view distance; overrides win.
    TerrainSystem* far = system(TerrainSystemDesc{2, 1, 0, 0});
    // With one level and grid_dim 2, the res-5 chunk is 2 × 2 nodes starting at x = 100.
    chunk(far, 5, {}, 100.0f, 0.0f);
    finalize(far);
    Camera near_far = open_camera(v3{0.0f, 0.0f, 0.0f}, 50.0f);
    terrain_system_set_camera(far, &near_far, 0.0f, 0.0f);
    // The camera's far plane of 50 is shorter than the 100-unit gap, so nothing is drawn.
    EXPECT_EQ(terrain_select_nodes(far), 0u);
    terrain_system_set_camera(far, &near_far, 150.0f, 0.0f);
    EXPECT_EQ(terrain_select_nodes(far), 4u);  // one level of 2 x 2 nodes
    Camera wide = open_camera(v3{0.0f, 0.0f, 0.0f}, 5000.0f);
    terrain_system_set_camera(far, &wide, 0.0f, 0.0f);
    // A far plane of 5000 is capped by view_distance 2000, so the chunk is reached.
    EXPECT_EQ(terrain_select_nodes(far), 4u);  // view_distance 2000 applies
}

TEST_F(TerrainFixture, NothingIsSelectedFromChunksNotReady) {
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    chunk(s, 5);
    finalize(s);
    chunk(s, 5, {}, 4.0f, 0.0f);
    // The second chunk has its leaves built but is not finalised.
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    Camera cam = open_camera(v3{0.5f, 0.5f, 0.5f});
    terrain_system_set_camera(s, &cam, 1000.0f, 1.0f);
    // Only the ready chunk's four children are selected. Ratio 1 over distance 1000 puts all of
    // them in range.
    EXPECT_EQ(terrain_select_nodes(s), 4u);
    EXPECT_EQ(s->chunk_range_count, 1u);
    terrain_system_finalize_chunks(s, nullptr);
    EXPECT_EQ(terrain_select_nodes(s), 8u);
    ASSERT_EQ(s->chunk_range_count, 2u);
    EXPECT_EQ(s->chunk_ranges[1].chunk, 1u);
    // The second chunk's range starts after the first chunk's four records.
    EXPECT_EQ(s->chunk_ranges[1].first, 4u);
}

TEST_F(TerrainFixture, RaycastKeepsTheNearestChunk) {
    TerrainSystem* s = system();
    std::vector<u16> low(9, 0), high(9, 65535);
    // Both chunks occupy the same 2 × 2 footprint at the origin. The low one sits at height 0, and
    // the high one's 65535 maps to the scale of 100.
    chunk(s, 3, low, 0.0f, 0.0f);
    chunk(s, 3, high, 0.0f, 0.0f);
    f32 t = -5.0f;
    // The ray from height 500 meets the high chunk first, at 500 − 100 = 400.
    EXPECT_TRUE(terrain_system_raycast(s, v3{1.0f, 500.0f, 1.0f}, v3{0.0f, -1.0f, 0.0f}, 1000.0f, &t));
    EXPECT_NEAR(t, 400.0f, 0.01f);  // the high chunk lies at 100
    t = -5.0f;
    EXPECT_FALSE(terrain_system_raycast(s, v3{10.0f, 500.0f, 10.0f}, v3{0.0f, -1.0f, 0.0f}, 1000.0f, &t));
    // At (10, 10) the ray is outside both footprints. A miss returns false and leaves t untouched.
    EXPECT_EQ(t, -5.0f);
    TerrainHeightfield view = {};
    terrain_chunk_heightfield(&view, s, 1);
    EXPECT_EQ(view.res, 3u);
    // The heightfield view points at the chunk's own height samples rather than holding a copy.
    EXPECT_EQ(view.heights, terrain_chunk_get(s, 1)->heights);
    EXPECT_EQ(view.height_scale, 100.0f);
}

}  // namespace

namespace {

TEST_F(TerrainFixture, ShadowLevelsComeFromTheLevelErrors) {
    TerrainSystem* s = system(TerrainSystemDesc{2, 3, 0, 0});
    u32 flat = chunk(s, 9, std::vector<u16>(81, 1234));
    std::vector<u16> spike(81, 0);
    spike[3 * 9 + 3] = 65535;
    u32 rough = chunk(s, 9, spike);
    finalize(s);
    const TerrainChunk* f = terrain_chunk_get(s, flat);
    const TerrainChunk* r = terrain_chunk_get(s, rough);
    // A flat heightmap has no error anywhere: every cascade uses level 0, even with a zero bound.
    for (f32 err : {0.0f, 1.0f, 100.0f}) EXPECT_EQ(terrain_shadow_level(f, 3, err, 10.0f, 1024), 0u);
    EXPECT_EQ(terrain_shadow_level(f, 3, 1.0f, 10.0f, 0), 0u);  // no resolution: bound 0
    // The bound is the smaller of the cascade's error and two texels.
    EXPECT_EQ(terrain_shadow_level(r, 3, 0.0f, 1000.0f, 1), 2u);  // nothing before the last qualifies
    EXPECT_EQ(terrain_shadow_level(r, 3, 1000.0f, 1000.0f, 1), 0u);
    EXPECT_EQ(terrain_shadow_level(r, 3, r->level_error[1], 1000.0f, 1), r->level_error[0] <= r->level_error[1] ? 0u : 1u);
    // An extent of half level_error[1] at resolution 1 gives two texels equal to level_error[1],
    // the same bound as the line above.
    EXPECT_EQ(terrain_shadow_level(r, 3, 1000.0f, r->level_error[1] / 2.0f, 1), r->level_error[0] <= r->level_error[1] ? 0u : 1u);
}

// Appends each visited id to the std::vector<u32> passed as user.
void collect(u32 id, void* user) { ((std::vector<u32>*)user)->push_back(id); }

TEST_F(TerrainFixture, ShadowWalkPacksCascadeAndNode) {
    TerrainSystem* s = system(TerrainSystemDesc{2, 2, 0, 0});
    const TerrainChunk* c = terrain_chunk_get(s, chunk(s, 5));
    finalize(s);
    Camera open = open_camera(v3{0, 0, 0});
    std::vector<u32> ids;
    EXPECT_EQ(terrain_shadow_visit(c, 2, 1, open.frustum.planes, collect, &ids), 4u);
    // Ids pack the node index above four bits and the cascade in the low four bits. The level-1
    // nodes are indices 1–4, giving (node << 4) | 2.
    EXPECT_EQ(ids, (std::vector<u32>{(1u << 4) | 2, (2u << 4) | 2, (3u << 4) | 2, (4u << 4) | 2}));
    ids.clear();
    EXPECT_EQ(terrain_shadow_visit(c, 3, 0, open.frustum.planes, collect, &ids), 1u);
    // Visiting level 0 yields only the root, node 0, so the id is just the cascade, 3.
    EXPECT_EQ(ids, (std::vector<u32>{3u}));
    // Only x >= 2.5 is inside: the right column of children.
    Camera half = open;
    half.frustum.planes[0][0] = 1.0f;
    // The plane x − 2.5 ≥ 0 leaves only the children spanning x 2–4, which are nodes 2 and 4, with
    // cascade 0.
    half.frustum.planes[0][3] = -2.5f;
    ids.clear();
    EXPECT_EQ(terrain_shadow_visit(c, 0, 1, half.frustum.planes, collect, &ids), 2u);
    EXPECT_EQ(ids, (std::vector<u32>{2u << 4, 4u << 4}));
}

TEST(TerrainShadowParams, LayoutOfThePassBlock) {
    TerrainShadowCascades pass = {};
    pass.count = 2;
    pass.cascade = -1;
    for (u32 c = 0; c < 4; ++c)
        for (u32 k = 0; k < 16; ++k) pass.view_proj[c][k] = (f32)(c * 100 + k);
    pass.light_direction[0] = 0.5f;
    pass.light_direction[2] = -0.5f;
    pass.bias[1][0] = 3.0f;
    pass.bias[1][1] = 4.0f;
    pass.bias[3][0] = 9.0f;
    TerrainShadowPassParams p;
    // Filling with 0xFF shows which bytes the call writes: any zero read back was written.
    memset(&p, 0xFF, sizeof p);
    terrain_shadow_pass_params(&p, &pass);
    const u8* b = (const u8*)&p;
    f32 v;
    // view_proj holds four 64-byte matrices from offset 0, so cascade 1, element 1 sits at 64 + 4.
    memcpy(&v, b + 64 + 4, 4);
    EXPECT_EQ(v, 101.0f);  // cascade 1, element 1
    // With count 2, the third matrix at byte 128 is zeroed rather than copied.
    memcpy(&v, b + 128, 4);
    EXPECT_EQ(v, 0.0f);  // only the pass's cascades are copied
    // The light direction starts at 256. Its fourth float, at 268, is written as zero.
    memcpy(&v, b + 256, 4);
    EXPECT_EQ(v, 0.5f);
    memcpy(&v, b + 268, 4);
    EXPECT_EQ(v, 0.0f);
    // bias follows at 272 in 16-byte slots. The value 4.0 is bias[1][1], and cascade 3's slot past
    // count is zeroed.
    memcpy(&v, b + 272 + 16 + 4, 4);
    EXPECT_EQ(v, 4.0f);
    memcpy(&v, b + 272 + 48, 4);
    EXPECT_EQ(v, 0.0f);
    // A negative cascade is written as 0 in pass_info[0]. Cascade 3 is written as 3, and
    // pass_info[1] stays zero.
    EXPECT_EQ(p.pass_info[0], 0u);
    pass.cascade = 3;
    terrain_shadow_pass_params(&p, &pass);
    EXPECT_EQ(p.pass_info[0], 3u);
    EXPECT_EQ(p.pass_info[1], 0u);
}

}  // namespace
