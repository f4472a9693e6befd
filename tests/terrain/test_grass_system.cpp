// Grass system and fields: defaults, rings and their grids, anchors, selection, the frustum box
// test, slots, quality and the per-frame limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

struct GrassFixture : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        // ASSERT in SetUp stops the test before any system is made if the GPU test device does not
        // start.
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }
    // An empty GrassSystemDesc is the default. Tests that need a field capacity or a per-frame
    // tile limit pass them in that order, as in GrassSystemDesc{0, 100}.
    GrassSystem* system(GrassSystemDesc d = {}) { return grass_system_create(&alloc, &d); }
};

Camera grass_system_open_camera(v3 pos) {
    // Every plane keeps a zero normal and distance 1, so each point gives 0 + 1 > 0 and passes all
    // six planes. Tests then overwrite single planes to cut the space.
    Camera c = {};
    c.pos = pos;
    for (u32 i = 0; i < 6; ++i) c.frustum.planes[i][3] = 1.0f;
    return c;
}

// A kind that always takes part in the frame: a quad with a material pointer stand-in.
u32 add_quad_kind(GrassSystem* s, u32 field, u32 per_tile_max = 64, f32 near = 0.0f, f32 far = 0.0f) {
    // The positions, UVs and indices are static because the desc only points at them, so they stay
    // valid after this helper returns.
    static const v3 positions[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    static const v2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    // Two triangles, 0-1-2 and 0-2-3, cover the unit quad.
    static const u16 indices[6] = {0, 1, 2, 0, 2, 3};
    GrassMeshKindDesc d = {};
    d.positions = positions;
    d.uvs = uvs;
    d.vertex_count = 4;
    d.indices = indices;
    d.index_count = 6;
    d.pos_extent = v3{1, 1, 1};
    d.props.material = (const MaterialBlobAsset*)&positions;  // never read before its material is made
    d.props.instances_per_tile_max = per_tile_max;
    d.props.min_view_distance = near;
    d.props.max_view_distance = far;
    // grass_system_prepare skips a field that has no kinds (see FieldWithoutKindsIsSkipped), so
    // each test that wants selection through prepare first adds one kind with this helper.
    return grass_add_mesh_kind(s, field, nullptr, &d);
}

TEST_F(GrassFixture, ZeroDescGetsTheDefaults) {
    // A null desc gives four field slots, a 4096-tile frame limit and unit density and distance
    // scales.
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    EXPECT_EQ(s->field_capacity, 4u);
    EXPECT_EQ(s->max_visible_tiles_per_frame, 4096u);
    EXPECT_EQ(s->density_scale, 1.0f);
    EXPECT_EQ(s->distance_scale, 1.0f);
    // A nonzero generation shows the default heightmap handle was made at creation.
    EXPECT_NE(s->default_height.gen, 0u);
    GrassFieldDesc d = {};
    EXPECT_EQ(grass_field_create(s, &d), 0u);
    GrassField* f = grass_field_get(s, 0);
    ASSERT_EQ(f->ring_count, 1u);
    EXPECT_EQ(f->rings[0].tile_size, 7.0f);
    EXPECT_EQ(f->rings[0].inner_radius, 0.0f);
    EXPECT_EQ(f->rings[0].outer_radius, 100.0f);
    // The single default ring has tile size 7 and outer radius 100. Its 30 tiles per side give 30
    // * 30 = 900 tiles, and the visible list is sized to hold all of them.
    EXPECT_EQ(f->rings[0].tiles_per_side, 30u);
    EXPECT_EQ(f->rings[0].tile_count, 900u);
    EXPECT_EQ(f->visible_capacity, 900u);
    EXPECT_EQ(f->desc.bounds_min.x, -10000.0f);
    EXPECT_EQ(f->desc.bounds_min.y, 0.0f);
    EXPECT_EQ(f->desc.bounds_max.z, 10000.0f);
    EXPECT_EQ(f->desc.cull_max_y, 4.0f);
    GrassHeightSource h = grass_field_height_source(s, 0);
    EXPECT_EQ(h.heightmap.gen, s->default_height.gen);
    EXPECT_EQ(h.height_scale, 0.0f);
    // The height source spans the default bounds, 10000 - (-10000) = 20000 across, with a zero
    // height scale.
    EXPECT_EQ(h.size.x, 20000.0f);
}

TEST_F(GrassFixture, RingGridOffsetsAndCullRange) {
    GrassSystem* s = system();
    GrassFieldDesc d = {};
    // Ring desc order is tile size, inner radius, outer radius. Here that means 10-unit tiles out
    // to 50, so 2 * 50 / 10 = 10 tiles per side.
    d.rings[0] = {10.0f, 0.0f, 50.0f};
    d.cull_min_y = 12.0f;
    // A maximum below the minimum is not kept. The field ends with 16: the minimum plus the same 4
    // that a zero desc gets as its maximum.
    d.cull_max_y = 5.0f;
    d.heightmap = s->default_height;
    d.height_scale = 30.0f;
    d.bounds_min = v3{5, 2, 5};
    d.bounds_max = v3{5, 2, 9};  // empty in x
    GrassField* f = grass_field_get(s, grass_field_create(s, &d));
    const GrassRing& r = f->rings[0];
    ASSERT_EQ(r.tiles_per_side, 10u);
    for (u32 c = 0; c < 10; ++c) {
        // Offsets are (x, z) pairs in row-major order. Entry c of row 0 holds that column's x, and
        // entry c * 10 holds row c's z; for c = 3 both are -50 + 30 = -20.
        EXPECT_EQ(r.offsets[c * 2], -50.0f + 10.0f * c);
        EXPECT_EQ(r.offsets[(c * 10) * 2 + 1], -50.0f + 10.0f * c);
    }
    EXPECT_EQ(f->desc.cull_min_y, 12.0f);
    EXPECT_EQ(f->desc.cull_max_y, 16.0f);
    // Bounds with no extent in x are replaced by the default ±10000 box.
    EXPECT_EQ(f->desc.bounds_min.x, -10000.0f);
    // The explicit height scale reaches the height source unchanged.
    EXPECT_EQ(grass_field_height_source(s, 0).height_scale, 30.0f);
}

TEST_F(GrassFixture, AnchorsFollowTheCameraInWholeTiles) {
    GrassSystem* s = system();
    GrassFieldDesc d = {};
    const u32 fi = grass_field_create(s, &d);
    add_quad_kind(s, fi);
    GrassField* f = grass_field_get(s, fi);
    struct Case {
        f32 x;
        i32 anchor;
    } cases[] = {{3.4f, 0}, {3.5f, 1}, {-3.6f, -1}, {70.0f, 10}};
    // The anchor is the nearest whole tile index, floor(x / 7 + 0.5). So 3.4 gives floor(0.986) =
    // 0, 3.5 gives exactly 1, -3.6 gives floor(-0.014) = -1, and 70 gives 10.
    for (const Case& c : cases) {
        Camera cam = grass_system_open_camera(v3{c.x, 0, 0});
        grass_system_prepare(s, nullptr, &cam);
        EXPECT_EQ(f->rings[0].anchor_x, c.anchor) << c.x;
        EXPECT_EQ(f->rings[0].anchor_z, 0) << c.x;
        // Ring positions start 15 tiles (half of 30) before the anchor cell, and 15 * 7 = 105.
        // Anchor 1 therefore puts the first tile at x = -98.
        EXPECT_EQ(f->rings[0].positions[0], c.anchor * 7.0f - 105.0f) << c.x;
        EXPECT_EQ(f->rings[0].valid, 1u);
    }
    // The system records that prepare ran.
    EXPECT_EQ(s->prepared, 1u);
}

TEST_F(GrassFixture, SelectionKeepsTheAnnulusAndTheFrustum) {
    GrassSystem* s = system();
    // A tile whose centre is 2 from the camera, tile size 4: kept by inner radius 4, not by 5.
    for (f32 inner : {4.0f, 5.0f}) {
        GrassFieldDesc d = {};
        d.rings[0] = {4.0f, inner, 100.0f};
        GrassField* f = grass_field_get(s, grass_field_create(s, &d));
        // Only the first tile is kept, moved to the origin, so the ring describes one 4-wide tile
        // spanning 0..4 in x and z. grass_field_select_tiles reads positions as they stand.
        f->rings[0].positions[0] = 0.0f;
        f->rings[0].positions[1] = 0.0f;
        f->rings[0].tile_count = 1;
        Camera cam = grass_system_open_camera(v3{2.0f, 0, 0});
        grass_field_select_tiles(s, f, cam.pos, cam.frustum.planes);
        // The tile's centre (2, 2) is 2 from the camera at x = 2, z = 0, and the half diagonal is
        // 4 * 0.7071 ≈ 2.83. The inner test 2 + 2.83 < inner drops the tile at inner 5 and keeps
        // it at inner 4.
        EXPECT_EQ(f->visible_count, inner == 4.0f ? 1u : 0u) << inner;
        if (f->visible_count) {
            EXPECT_EQ(f->visible[0].dist_sq, 4.0f);
        }
    }
    // All tiles of the default ring around the origin lie within 100 + the half diagonal; a plane
    // x >= 0 keeps those whose box reaches x >= 0.
    GrassFieldDesc d = {};
    const u32 fi = grass_field_create(s, &d);
    add_quad_kind(s, fi);
    Camera cam = grass_system_open_camera(v3{0, 0, 0});
    // Plane 0 becomes (1, 0, 0, 0), which keeps points with x >= 0.
    cam.frustum.planes[0][0] = 1.0f;
    cam.frustum.planes[0][3] = 0.0f;
    grass_system_prepare(s, nullptr, &cam);
    GrassField* f = grass_field_get(s, fi);
    ASSERT_GT(f->visible_count, 0u);
    for (u32 i = 0; i < f->visible_count; ++i) {
        const GrassVisibleTile& t = f->visible[i];
        // A tile spans x to x + tile_size, so it survives the plane only if its far edge reaches x
        // = 0.
        EXPECT_GE(t.x + t.tile_size, 0.0f);
        const f32 cx = t.x + 3.5f, cz = t.z + 3.5f;
        EXPECT_FLOAT_EQ(t.dist_sq, cx * cx + cz * cz);
        // The outer test drops a tile once its centre distance minus the half diagonal 7 * 0.7071
        // reaches 100, so every kept tile stays below that.
        EXPECT_LT(std::sqrt(t.dist_sq) - 7.0f * 0.7071f, 100.0f);
    }
}

// The selection tile by tile, straight from its rules: the ring's positions for the camera's
// anchor cell, the annulus test on the centre's distance, then grass_tile_in_frustum.
std::vector<GrassVisibleTile> grass_system_reference_select(const GrassField* f, v3 cam, const f32 planes[6][4]) {
    // Tiles come out ring by ring and, within a ring, in row-major grid order. This is the order
    // memcmp compares against.
    std::vector<GrassVisibleTile> out;
    for (u32 ri = 0; ri < f->ring_count; ++ri) {
        const GrassRing& r = f->rings[ri];
        const f32 size = r.tile_size;
        // floorf(v / size + 0.5) rounds the camera to the nearest cell index. Going through i32
        // and multiplying by size gives the value the ring positions are built from as anchor *
        // tile_size.
        const f32 bx = (f32)(i32)floorf(cam.x / size + 0.5f) * size, bz = (f32)(i32)floorf(cam.z / size + 0.5f) * size;
        // half = tiles_per_side / 2 puts columns at -half .. tiles_per_side - 1 - half around the
        // anchor; for 10 tiles that is -5 to 4.
        const i32 half = (i32)(r.tiles_per_side / 2);
        for (u32 t = 0; t < r.tile_count; ++t) {
            const f32 x = bx + (f32)((i32)(t % r.tiles_per_side) - half) * size;
            const f32 z = bz + (f32)((i32)(t / r.tiles_per_side) - half) * size;
            const f32 dx = x + size * 0.5f - cam.x, dz = z + size * 0.5f - cam.z;
            const f32 d2 = dx * dx + dz * dz, d = sqrtf(d2);
            // The half diagonal 0.7071 * size bounds the tile around its centre. A tile is dropped
            // only when it lies wholly inside the inner radius or wholly beyond the outer one.
            if (d + size * 0.7071f < r.inner_radius || d - size * 0.7071f >= r.outer_radius) continue;
            if (!grass_tile_in_frustum(x, z, size, f->desc.cull_min_y, f->desc.cull_max_y, planes)) continue;
            // The aggregate fills the fields in declaration order: x, z, tile_size, dist_sq.
            out.push_back(GrassVisibleTile{x, z, size, d2});
        }
    }
    return out;
}

TEST_F(GrassFixture, SelectionMatchesTheOneTileRulesExactly) {
    // Cameras wandering across and within tile cells (so rings move on some frames and not on
    // others), random frustums, three overlapping rings: the visible list and the ring positions
    // must equal the tile-by-tile rules bit for bit, in the same order.
    GrassSystem* s = system(GrassSystemDesc{4, 100000});
    GrassFieldDesc d = {};
    d.ring_count = 3;
    d.rings[0] = {1.5f, 0.0f, 20.0f};
    d.rings[1] = {3.0f, 10.0f, 45.0f};
    d.rings[2] = {7.0f, 30.0f, 100.0f};
    d.cull_min_y = -2.0f;
    d.cull_max_y = 6.0f;
    const u32 fi = grass_field_create(s, &d);
    add_quad_kind(s, fi);
    GrassField* f = grass_field_get(s, fi);
    u32 seed = 12345;
    // A fixed-seed linear congruential generator, so the same frames repeat on every run. The top
    // 24 bits of the state divided by 2^24 give a value in [0, 1), which is then scaled to [lo,
    // hi).
    auto rnd = [&seed](f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * (f32)(seed >> 8) / 16777216.0f;
    };
    v3 pos = {3.3f, 0.0f, -8.1f};
    u32 frames_with_tiles = 0;
    for (u32 frame = 0; frame < 60; ++frame) {
        pos.x += rnd(-2.0f, 2.0f);
        pos.z += rnd(-2.0f, 2.0f);
        Camera cam = grass_system_open_camera(pos);
        for (u32 p = 0; p < 6; ++p) {
            // Some coefficients exactly zero, so both corner choices and the y range take part.
            const f32 a = rnd(0, 1) < 0.2f ? 0.0f : rnd(-1, 1), b = rnd(0, 1) < 0.3f ? 0.0f : rnd(-1, 1);
            const f32 c = rnd(0, 1) < 0.2f ? 0.0f : rnd(-1, 1);
            cam.frustum.planes[p][0] = a;
            cam.frustum.planes[p][1] = b;
            cam.frustum.planes[p][2] = c;
            // With camera y = 0, the plane's value at the camera is a * pos.x + c * pos.z + d =
            // rnd(-5, 60). The camera is therefore inside for 60 of the 65 units of that range and
            // just outside for the rest.
            cam.frustum.planes[p][3] = -(a * pos.x + c * pos.z) + rnd(-5.0f, 60.0f);
        }
        grass_system_prepare(s, nullptr, &cam);
        const std::vector<GrassVisibleTile> want = grass_system_reference_select(f, pos, cam.frustum.planes);
        ASSERT_EQ(f->visible_count, (u32)want.size()) << frame;
        if (!want.empty()) {
            // memcmp checks contents and order bit for bit. A tile with a different rounding, or
            // in a different place in the list, fails.
            EXPECT_EQ(memcmp(f->visible, want.data(), want.size() * sizeof(GrassVisibleTile)), 0) << frame;
            ++frames_with_tiles;
        }
        for (u32 ri = 0; ri < f->ring_count; ++ri) {
            const GrassRing& r = f->rings[ri];
            const u32 last = r.tile_count - 1, half = r.tiles_per_side / 2;
            // The last tile sits tiles_per_side - 1 - half cells past the anchor. With 10 tiles
            // per side that is 4 cells, giving anchor * size + 4 * size.
            EXPECT_EQ(r.positions[last * 2], (f32)r.anchor_x * r.tile_size + (f32)(i32)(r.tiles_per_side - 1 - half) * r.tile_size);
            EXPECT_EQ(r.positions[last * 2 + 1], (f32)r.anchor_z * r.tile_size + (f32)(i32)(r.tiles_per_side - 1 - half) * r.tile_size);
        }
        // Selection alone (rings left where they are) gives the same list.
        grass_field_select_tiles(s, f, pos, cam.frustum.planes);
        ASSERT_EQ(f->visible_count, (u32)want.size()) << frame;
        if (!want.empty()) {
            EXPECT_EQ(memcmp(f->visible, want.data(), want.size() * sizeof(GrassVisibleTile)), 0) << frame;
        }
    }
    // More than 20 of the 60 frames must select tiles, so the comparison cannot pass on empty
    // lists alone.
    EXPECT_GT(frames_with_tiles, 20u);
    // A grid whose count is not a multiple of four (the rules hold for any count).
    Camera cam = grass_system_open_camera(pos);
    // Three tiles come off each ring's count, for example 900 becomes 897. Selection then runs on
    // the positions left by the last prepare.
    for (u32 ri = 0; ri < f->ring_count; ++ri) f->rings[ri].tile_count -= 3;
    grass_field_select_tiles(s, f, pos, cam.frustum.planes);
    const std::vector<GrassVisibleTile> want = grass_system_reference_select(f, pos, cam.frustum.planes);
    ASSERT_EQ(f->visible_count, (u32)want.size());
    EXPECT_EQ(memcmp(f->visible, want.data(), want.size() * sizeof(GrassVisibleTile)), 0);
    // Exact ties: with the camera at (0, 2) and tile size 4, the tile cornered at (4, 8) has its
    // centre exactly 10 away. An outer radius of 10 - h drops it (d - h >= outer), an inner radius
    // of 10 + h keeps it (d + h < inner fails), and a plane x >= 0 keeps the tiles that touch x = 0
    // (cornered at x = -4).
    const f32 h4 = 4.0f * 0.7071f;
    const GrassRingDesc ties[2] = {{4.0f, 0.0f, 10.0f - h4}, {4.0f, 10.0f + h4, 40.0f}};
    for (const GrassRingDesc& ring : ties) {
        GrassFieldDesc td = {};
        td.rings[0] = ring;
        // Each tie field joins the same system. Prepare selects for every field, but only this
        // one's list is compared.
        const u32 ti = grass_field_create(s, &td);
        add_quad_kind(s, ti);
        GrassField* tf = grass_field_get(s, ti);
        Camera tc = grass_system_open_camera(v3{0.0f, 0.0f, 2.0f});
        tc.frustum.planes[0][0] = 1.0f;
        tc.frustum.planes[0][3] = 0.0f;
        grass_system_prepare(s, nullptr, &tc);
        const std::vector<GrassVisibleTile> tw = grass_system_reference_select(tf, tc.pos, tc.frustum.planes);
        bool has_tie_tile = false, has_edge_tile = false;
        for (const GrassVisibleTile& t : tw) {
            has_tie_tile |= t.x == 4.0f && t.z == 8.0f;
            has_edge_tile |= t.x == -4.0f;
        }
        // Only the second ring (inner 10 + h) keeps the tie tile; the first ring drops it at its
        // outer radius.
        EXPECT_EQ(has_tie_tile, ring.inner_radius > 0.0f);
        EXPECT_TRUE(has_edge_tile);
        ASSERT_EQ(tf->visible_count, (u32)tw.size());
        EXPECT_EQ(memcmp(tf->visible, tw.data(), tw.size() * sizeof(GrassVisibleTile)), 0);
    }
}

TEST_F(GrassFixture, FrustumBoxTestTakesTheFurthestCorner) {
    f32 planes[6][4] = {};
    // All planes start by passing everything; plane 2 then becomes (0, -1, 0, 10), that is 10 - y
    // >= 0.
    for (auto& p : planes) p[3] = 1.0f;
    planes[2][1] = -1.0f;  // y <= 10
    planes[2][3] = 10.0f;
    // Arguments are x, z, tile size, then the y range. Against a downward plane the box's lowest y
    // decides: y from 9 gives 10 - 9 = 1, so the tile is kept.
    EXPECT_TRUE(grass_tile_in_frustum(0, 0, 1, 9, 20, planes));
    // Touching the plane counts as inside, since a lowest y of 10 gives exactly 0.
    EXPECT_TRUE(grass_tile_in_frustum(0, 0, 1, 10, 20, planes));
    EXPECT_FALSE(grass_tile_in_frustum(0, 0, 1, 10.5f, 20, planes));
    planes[3][0] = -1.0f;  // x <= 5
    planes[3][3] = 5.0f;
    EXPECT_TRUE(grass_tile_in_frustum(4.5f, 0, 1, 0, 1, planes));
    // One tile spans 4.5..5.5 in x; its corner at 4.5 gives 5 - 4.5 = 0.5, so it is kept. Starting
    // at 5.5, the best corner gives -0.5 and the tile is dropped.
    EXPECT_FALSE(grass_tile_in_frustum(5.5f, 0, 1, 0, 1, planes));
}

TEST_F(GrassFixture, DestroyedSlotIsReusedWithItsIndex) {
    // A capacity of one still takes three fields, because the table grows as needed.
    GrassSystem* s = system(GrassSystemDesc{1, 0});
    GrassFieldDesc d = {};
    EXPECT_EQ(grass_field_create(s, &d), 0u);
    EXPECT_EQ(grass_field_create(s, &d), 1u);  // the table grows past its first capacity
    EXPECT_EQ(grass_field_create(s, &d), 2u);
    // Field 1 gets a kind, so destroy is exercised on a field that has one.
    add_quad_kind(s, 1);
    grass_field_destroy(s, 1);
    grass_field_destroy(s, 1);  // an empty slot does nothing
    // The emptied slot 1 is handed out again before the table is extended to index 3.
    EXPECT_EQ(grass_field_create(s, &d), 1u);
    EXPECT_EQ(grass_field_create(s, &d), 3u);
    EXPECT_EQ(grass_field_get(s, 2)->ring_count, 1u);
    grass_field_destroy(s, 0);
    // An emptied slot and an index past the table are both fatal, each with its own message.
    EXPECT_DEATH(grass_field_get(s, 0), rx("assert triggered: field slot is empty"));
    EXPECT_DEATH(grass_field_get(s, 9), rx("assert triggered: field index out of range"));
    EXPECT_DEATH(grass_field_destroy(s, 9), rx("assert triggered: field index out of range"));
}

TEST_F(GrassFixture, BadFieldDescsAreFatal) {
    GrassSystem* s = system();
    EXPECT_DEATH(grass_field_create(s, nullptr), rx("assert triggered: GrassFieldDesc required"));
    GrassFieldDesc d = {};
    d.ring_count = 9;
    EXPECT_DEATH(grass_field_create(s, &d), rx("assert triggered: too many rings"));
    d.ring_count = 2;
    // rings[0] stays zero and takes the defaults. rings[1] asks for inner 120 while its outer
    // falls back to 100, which fails the outer > inner check.
    d.rings[1] = {5.0f, 120.0f, 0.0f};  // outer defaults to 100, below inner
    EXPECT_DEATH(grass_field_create(s, &d), rx("assert triggered: ring outer > inner required"));
}

TEST_F(GrassFixture, QualityLevels) {
    GrassSystem* s = system();
    // Levels 0 to 3 map to fixed pairs of density and distance scales, and level 2 is the 1.0
    // pair.
    const f32 density[4] = {0.35f, 0.6f, 1.0f, 1.25f}, distance[4] = {0.5f, 0.75f, 1.0f, 1.25f};
    for (u32 level = 0; level < 4; ++level) {
        grass_system_set_quality(s, level);
        GrassQualityScales q = grass_system_quality_scales(s);
        EXPECT_EQ(q.density_scale, density[level]);
        EXPECT_EQ(q.distance_scale, distance[level]);
    }
    EXPECT_DEATH(grass_system_set_quality(s, 4), rx("assert triggered: grass quality: level out of range"));
}

TEST_F(GrassFixture, FieldWithoutKindsIsSkipped) {
    GrassSystem* s = system();
    GrassFieldDesc d = {};
    const u32 fi = grass_field_create(s, &d);
    Camera cam = grass_system_open_camera(v3{1, 0, 1});
    // Without kinds the field selects no tiles and its ring is not marked valid, yet the system
    // still counts as prepared.
    grass_system_prepare(s, nullptr, &cam);
    EXPECT_EQ(grass_field_get(s, fi)->visible_count, 0u);
    EXPECT_EQ(grass_field_get(s, fi)->rings[0].valid, 0u);
    EXPECT_EQ(s->prepared, 1u);
}

TEST_F(GrassFixture, SelectionOverTheLimitKeepsTheFirstTilesAndWarnsOnce) {
    // Field capacity 0 and a limit of 100 tiles per frame. The default ring under the open frustum
    // selects more than 100.
    GrassSystem* s = system(GrassSystemDesc{0, 100});
    GrassFieldDesc d = {};
    GrassField* f = grass_field_get(s, grass_field_create(s, &d));
    add_quad_kind(s, 0);
    Camera cam = grass_system_open_camera(v3{0, 0, 0});
    LogCapture log;
    grass_system_prepare(s, nullptr, &cam);
    // Two prepares produce only one warning, so the over-limit message is not repeated on the
    // second frame.
    grass_system_prepare(s, nullptr, &cam);
    EXPECT_EQ(f->visible_count, 100u);
    u32 warnings = 0;
    for (u32 i = 0; i < log.count; ++i)
        if (strstr(log.messages[i], "grass_system_prepare: a field selected")) ++warnings;
    EXPECT_EQ(warnings, 1u);
    // The kept tiles are the first ones in ring order.
    GrassSystem* all = system();
    GrassField* g = grass_field_get(all, grass_field_create(all, &d));
    add_quad_kind(all, 0);
    grass_system_prepare(all, nullptr, &cam);
    ASSERT_GT(g->visible_count, 100u);
    // The 100 kept tiles match, by x, the first 100 that the unlimited system lists.
    for (u32 i = 0; i < 100; ++i) EXPECT_EQ(f->visible[i].x, g->visible[i].x) << i;
}

}  // namespace
