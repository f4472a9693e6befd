// The arena's slice generator and structure families on single slices of a straight test road:
// the kit's adders and colliders, turbo-pad markings, the desert's start stations, kerbs beside
// another road, road strips over set-pieces, set-piece dressing over several slices, the arch's
// clearance, where towers stand, 55 m stations in set-pieces, far scenery by world and its draws,
// and the 83 m stations of a shortcut.
#include "dv_arena_fixture.h"

namespace {

const f32 kEps = 1e-3f;

TEST_F(DvArenaSliceTest, WithoutAReadyHeightfieldEverySpotIsClearAndFlat) {
    begin(0);
    EXPECT_EQ(dv_arena_road_distance(&b, 0.0f, 0.0f), 1e30f);
    EXPECT_EQ(dv_arena_ground(&b, 0.0f, 0.0f), 0.0f);
    EXPECT_TRUE(dv_arena_clear(&b, 0.0f, 0.0f, 1000.0f));
}

TEST_F(DvArenaSliceTest, RocksPickTheirMeshBySlotAndOnlyCollidingBlocksAddPlacements) {
    begin(0);
    const u32 a = b.rock_a->positions.count, bb = b.rock_b->positions.count;
    ASSERT_NE(a, bb);
    dv_arena_add_rock(&b, 6, 0xFFFFFF, v3{0, 0, 0}, v3{1, 1, 1});
    dv_arena_add_rock(&b, 3, 0xFFFFFF, v3{0, 0, 0}, v3{1, 1, 1});
    EXPECT_EQ(verts(6), bb);
    EXPECT_EQ(verts(3), a);

    dv_arena_add_block(&b, 2, 0xFFFFFF, v3{1, 2, 3}, quat_identity(), v3{2, 4, 6}, 0);
    EXPECT_EQ(b.placement_count, 0u);
    const quat q = {0.0f, sinf(0.3f), 0.0f, cosf(0.3f)};
    dv_arena_add_block(&b, 2, 0xFFFFFF, v3{1, 2, 3}, q, v3{2, 4, 6}, 1);
    ASSERT_EQ(b.placement_count, 1u);
    const ScatterPlacement& box = b.placements[0];
    EXPECT_EQ(box.species, 12u);
    EXPECT_EQ(box.collider_override, 3u);
    EXPECT_FLOAT_EQ(box.rotation[1], q.y);
    EXPECT_FLOAT_EQ(box.collider_half_size[0], 1.0f);
    EXPECT_FLOAT_EQ(box.collider_half_size[1], 2.0f);
    EXPECT_FLOAT_EQ(box.collider_half_size[2], 3.0f);
    EXPECT_FLOAT_EQ(box.scale[0], 1.0f);

    dv_arena_add_boulder(&b, 0xFFFFFF, v3{5, 6, 7}, v3{4, 10, 3});
    ASSERT_EQ(b.placement_count, 2u);
    const ScatterPlacement& cap = b.placements[1];
    EXPECT_EQ(cap.collider_override, 1u);
    EXPECT_FLOAT_EQ(cap.rotation[3], 1.0f);
    EXPECT_FLOAT_EQ(cap.collider_offset[1], 0.18f * 10.0f - 0.3f);
    EXPECT_FLOAT_EQ(cap.collider_radius, 0.85f * 3.0f);
    EXPECT_FLOAT_EQ(cap.collider_height, 11.0f);
    EXPECT_EQ(colliders(1), 1u);
    EXPECT_EQ(colliders(3), 1u);
}

TEST_F(DvArenaSliceTest, GeometryIsLocalToTheSliceCentre) {
    begin(0, 3);
    EXPECT_FLOAT_EQ(b.centre[2], 3.5f * 200.0f);
    EXPECT_EQ(b.centre[1], 0.0f);
    dv_arena_add_block(&b, 2, 0xFFFFFF, v3{0, 1, 700}, quat_identity(), v3{2, 2, 2}, 0);
    aabb box;
    pg_mesh_bounds(&box, slot(2));
    EXPECT_NEAR(box.min.z, -1.0f, kEps);
    EXPECT_NEAR(box.max.z, 1.0f, kEps);
    EXPECT_NEAR(box.max.y, 2.0f, kEps);
}

// A pad on the centre line gets 28 m bars and posts 15 m either side; an offset pad (side vector
// (-1, 0), so offset 7 is at x = -7) 14 m bars and posts 8 m either side of its centre.
TEST_F(DvArenaSliceTest, TurboPadMarkingsByOffset) {
    struct Case {
        f32 offset;
        f32 bar_min, bar_max, post_min, post_max;
    };
    const Case cases[] = {{0.0f, -14.0f, 14.0f, -15.45f, 15.45f}, {7.0f, -14.0f, 0.0f, -15.45f, 1.45f}};
    for (const Case& c : cases) {
        track.turbo_count = 1;
        track.turbo_distance[0] = 100.0f;
        track.turbo_offset[0] = c.offset;
        begin(4);
        dv_arena_turbo_markings(&b, 0.0f, 200.0f);
        const aabb bars = bounds(4), posts = bounds(5);
        EXPECT_NEAR(bars.min.x, c.bar_min, kEps) << c.offset;
        EXPECT_NEAR(bars.max.x, c.bar_max, kEps) << c.offset;
        EXPECT_NEAR(bars.min.z, 100.0f - 7.0f - 0.55f, kEps) << c.offset;  // five bars 3.5 m apart
        EXPECT_NEAR(posts.min.x, c.post_min, 0.03f) << c.offset;  // ten-sided rods
        EXPECT_NEAR(posts.max.x, c.post_max, 0.03f) << c.offset;
        EXPECT_NEAR(posts.max.y, 5.0f, kEps) << c.offset;
    }
    // A pad outside the slice adds nothing.
    begin(4);
    dv_arena_turbo_markings(&b, 200.0f, 400.0f);
    EXPECT_EQ(slot(4), nullptr);
}

// Within 170 m of the start line (either side of it) desert stations carry kerbs and grandstands
// but no rock stand (a boulder), lamp pylon (its strip) or corner sign (its chevrons): slot 5 and
// capsule colliders appear only away from the start.
TEST_F(DvArenaSliceTest, DesertStartStationsCarryGrandstandsOnly) {
    make_track(2400.0f, 0.01f);
    struct Case {
        f32 a, e;
        bool start;
    };
    const Case cases[] = {{0.0f, 168.0f, true}, {2232.0f, 2400.0f, true}, {600.0f, 900.0f, false}};
    for (const Case& c : cases) {
        begin(0);
        dv_arena_stations12(&b, c.a, c.e);
        const u32 stations = (u32)ceilf((c.e - c.a) / 12.0f);
        EXPECT_NE(slot(2), nullptr) << c.a;  // kerb posts everywhere
        if (c.start) {
            EXPECT_EQ(colliders(3), stations * 2 * 6) << c.a;  // six tiers a side
            EXPECT_EQ(colliders(1), 0u) << c.a;
            EXPECT_EQ(slot(5), nullptr) << c.a;
            EXPECT_NE(slot(3), nullptr) << c.a;  // spectators
        } else {
            EXPECT_EQ(colliders(3), 0u) << c.a;
            EXPECT_EQ(colliders(1), 1u) << c.a;  // the rock stand of station 62
            EXPECT_NE(slot(5), nullptr) << c.a;
        }
    }
}

// Another road beside a kerb post (road distance below hw + 0.8) takes its cap, rail and strips on
// that side; a clear post whose rail point is blocked keeps post and cap.
TEST_F(DvArenaSliceTest, KerbsBesideAnotherRoad) {
    struct Case {
        const char* name;
        std::function<f32(f32, f32)> road;
        u32 posts, rails;  // posts standing; rails standing (each with two strips)
    };
    const Case cases[] = {
        {"open", [](f32 x, f32) { return fabsf(x); }, 2, 2},
        {"post blocked on +x", [](f32 x, f32) { return x > 0.0f ? 0.0f : fabsf(x); }, 1, 1},
        {"rails blocked", [](f32 x, f32 z) { return fmodf(z, 12.0f) > 3.0f ? 0.0f : fabsf(x); }, 2, 0},
    };
    for (const Case& c : cases) {
        make_heightfield(64.0f, 0.5f, 90.0f, c.road);
        begin(4);
        dv_arena_add_block(&b, 2, 0, v3{0, 0, 0}, quat_identity(), v3{1, 1, 1}, 0);
        const u32 box = verts(2);
        begin(4);
        dv_arena_stations12(&b, 119.0f, 121.0f);  // station 120 only
        // Posts and rails are boxes of slot 2; caps and light strips boxes of slot 4.
        const u32 posts_and_rails = verts(2) / box;
        const u32 glow = verts(4) / box;
        EXPECT_EQ(posts_and_rails, c.posts + c.rails) << c.name;
        EXPECT_EQ(glow, c.posts + 2 * c.rails) << c.name;
    }
}

// Road strips: a kind-3 set-piece drops the 2.5 m steps whose midpoints it covers.
TEST_F(DvArenaSliceTest, AGapCrossingLeavesAGapInTheRoadStrip) {
    track.setpiece_count = 1;
    track.setpieces[0] = DvSetpiece{3, 50.0f, 80.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    begin(0);
    dv_arena_road_strips(&b, 0, 0);
    const PgMesh* m = slot(8);
    ASSERT_NE(m, nullptr);
    const u32 with_gap = m->positions.count;
    u32 at_edges = 0;
    for (u32 i = 0; i < m->positions.count; ++i) {
        const f32 z = m->positions.items[i].z + b.centre[2];
        EXPECT_FALSE(z > 50.01f && z < 79.99f) << z;
        at_edges += fabsf(z - 50.0f) < 0.01f || fabsf(z - 80.0f) < 0.01f;
    }
    EXPECT_GT(at_edges, 0u);
    // A set-piece of another kind leaves no gap.
    track.setpieces[0].kind = 0;
    begin(0);
    dv_arena_road_strips(&b, 0, 0);
    EXPECT_EQ(verts(8), with_gap + 12 * 11 * 4);  // twelve steps of eleven columns
}

// The half extent of the strip's first row (lap distance 0) is 0.7 H, times 1.65 in the ice and
// wetland worlds (in slot 7 there), capped at 8.4 over a causeway.
TEST_F(DvArenaSliceTest, RoadStripWidthByWorldAndOverCauseways) {
    struct Case {
        u32 world;
        u32 slot;
        u32 causeway;
        f32 span;
    };
    const f32 H = 12.0f + 1.4f;
    const Case cases[] = {{0, 8, 0, 2.0f * 0.7f * H},         {1, 7, 0, 2.0f * 0.7f * H * 1.65f},
                          {5, 7, 0, 2.0f * 0.7f * H * 1.65f}, {4, 8, 0, 2.0f * 0.7f * H},
                          {1, 7, 1, 16.8f}};
    for (const Case& c : cases) {
        track.setpiece_count = c.causeway;
        track.setpieces[0] = DvSetpiece{4, 0.0f, 300.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        begin(c.world);
        dv_arena_road_strips(&b, 0, 0);
        const PgMesh* m = slot(c.slot);
        ASSERT_NE(m, nullptr) << c.world;
        f32 lo = 1e9f, hi = -1e9f, edge_alpha = 1.0f, mid_alpha = 0.0f;
        for (u32 i = 0; i < m->positions.count; ++i) {
            if (fabsf(m->positions.items[i].z + b.centre[2]) > 1e-3f) continue;
            const f32 x = m->positions.items[i].x;
            if (x < lo) lo = x, edge_alpha = m->colors.items[i].w;
            hi = fmaxf(hi, x);
            if (fabsf(x) < 2.0f) mid_alpha = m->colors.items[i].w;
        }
        EXPECT_NEAR(hi - lo, c.span, 1e-3f) << c.world;
        EXPECT_EQ(edge_alpha, 0.0f) << c.world;
        EXPECT_GT(mid_alpha, 0.5f) << c.world;
    }
}

TEST_F(DvArenaSliceTest, AShortcutOutsideTheSliceAddsNoStrip) {
    track.shortcut_count = 1;
    track.shortcuts[0].start = 1000.0f;
    track.shortcuts[0].end = 1400.0f;
    track.shortcuts[0].half_width = 18.0f;
    begin(2);
    dv_arena_road_strips(&b, 0, 1);
    EXPECT_EQ(slot(8), nullptr);
    EXPECT_EQ(slot(7), nullptr);
}

// Banks of a fluid crossing stand on the multiples of 23 m from start - 10 to end + 10; a slice
// that the set-piece does not reach gets none, and the slices it spans share them out.
TEST_F(DvArenaSliceTest, SetPieceBanksAreDressedPiecewiseOnOneGrid) {
    track.setpiece_count = 1;
    track.setpieces[0] = DvSetpiece{1, 100.0f, 600.0f, 2.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    begin(2);
    dv_arena_add_rod(&b, 6, 0, v3{0, 0, 0}, v3{0, 1, 0}, 0.12f, 0.04f);
    const u32 reed = verts(6);
    u32 rocks = 0;
    for (u32 s = 0; s < 12; ++s) {
        begin(2, s);
        dv_arena_setpiece_dressing(&b, dv_arena_slice_start(&b, s), dv_arena_slice_end(&b, s));
        const u32 n = verts(0) / b.rock_a->positions.count;
        if (s >= 3) {
            EXPECT_EQ(slot(0), nullptr) << s;
        }
        EXPECT_EQ(verts(6), n * 4 * reed) << s;  // four reeds beside every bank rock in the forest
        rocks += n;
    }
    EXPECT_EQ(rocks, (598u - 92u) / 23u + 1u);
}

// A canyon passage's vaults span its window (2 m past each end, cut at the slice's edges); each
// mouth arch (nine rocks) belongs to the slice that holds start - 1 or end + 1.
TEST_F(DvArenaSliceTest, CanyonPassageVaultsAndMouths) {
    track.setpiece_count = 1;
    track.setpieces[0] = DvSetpiece{2, 150.0f, 300.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    struct Case {
        u32 slice;
        f32 lo, hi;
    };
    for (const Case& c : {Case{0, 148.0f, 200.0f}, Case{1, 200.0f, 302.0f}}) {
        begin(4, c.slice);
        dv_arena_setpiece_dressing(&b, dv_arena_slice_start(&b, c.slice), dv_arena_slice_end(&b, c.slice));
        const aabb vault = bounds(1);  // industrial vaults are stone blocks
        EXPECT_NEAR(vault.min.z, c.lo, 1e-2f) << c.slice;
        EXPECT_NEAR(vault.max.z, c.hi, 1e-2f) << c.slice;
        EXPECT_EQ(verts(0), 9 * b.rock_a->positions.count) << c.slice;
    }
    begin(4, 5);
    dv_arena_setpiece_dressing(&b, 1000.0f, 1200.0f);
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(slot(1), nullptr);
}

// Causeway banks are as tall as 0.55 times the difference of the road and sheet levels: equal
// levels give flat rocks.
TEST_F(DvArenaSliceTest, CausewayBanksScaleWithTheLevelDifference) {
    aabb rock;
    for (f32 road : {5.0f, 15.0f}) {
        track.setpiece_count = 1;
        track.setpieces[0] = DvSetpiece{4, 0.0f, 300.0f, 5.0f, road, 0.0f, 0.0f, 0.0f};
        begin(0);
        pg_mesh_bounds(&rock, b.rock_a);
        dv_arena_setpiece_dressing(&b, 8.5f, 9.5f);  // station 9: banks only
        ASSERT_EQ(verts(0), 2 * b.rock_a->positions.count);
        const aabb box = bounds(0);
        EXPECT_NEAR(box.max.y - box.min.y, 0.55f * (road - 5.0f) * (rock.max.y - rock.min.y), 1e-3f) << road;
    }
}

// The arch is dropped, feet and all, when its tube passes within r0 + hw + 6 of a road less than
// 12 m above the ground there.
TEST_F(DvArenaSliceTest, ArchClearanceOverOtherRoads) {
    struct Case {
        const char* name;
        f32 second_road;  // x of a second road along z; 1e9 for none
        f32 ground;
        bool built;
    };
    const Case cases[] = {{"alone", 1e9f, 0.0f, true},
                          {"road under the high span", -40.0f, 0.0f, true},
                          {"road under the low span", -75.0f, 0.0f, false},
                          {"raised ground under the span", -40.0f, 20.0f, false}};
    for (const Case& c : cases) {
        const f32 x2 = c.second_road, g = c.ground;
        make_heightfield(400.0f, 2.0f, 230.0f, [x2](f32 x, f32) { return fminf(fabsf(x), fabsf(x - x2)); },
                         [g](f32, f32) { return g; });
        begin(0, 2);
        const DvTrackSample p = dv_track_sample(&track, 430.0f);
        dv_arena_arch(&b, &p);
        EXPECT_EQ(slot(0) != nullptr, c.built) << c.name;
        EXPECT_EQ(colliders(1), c.built ? 2u : 0u) << c.name;
        if (c.built) {
            EXPECT_EQ(verts(0), 49u * 13u + 2u * b.rock_a->positions.count) << c.name;
        }
    }
}

TEST_F(DvArenaSliceTest, NoLandmarkWithinASetPiecesReach) {
    make_heightfield(800.0f, 4.0f, 100.0f, [](f32 x, f32) { return fabsf(x); });
    track.setpiece_count = 1;
    struct Case {
        u32 kind;
        f32 x;
        bool clear;
    };
    const Case cases[] = {{1, 0.0f, false}, {1, 180.0f, false}, {1, 190.0f, true}, {0, 0.0f, true}};
    for (const Case& c : cases) {
        track.setpieces[0] = DvSetpiece{c.kind, 400.0f, 500.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        begin(1);
        EXPECT_EQ(dv_arena_setpiece_clear(&b, c.x, 360.0f), c.clear) << c.kind << " " << c.x;
        EXPECT_TRUE(dv_arena_setpiece_clear(&b, c.x, 250.0f));  // 150 m before the start: out of reach
    }
}

// Tower slabs (box colliders of half size (9, 0.8, 11)) stand in slices 0, 4 and 8 of the ice and
// industrial worlds, three per slice when every candidate is clear.
TEST_F(DvArenaSliceTest, TowersOnlyInEveryFourthSliceOfIceAndIndustrialWorlds) {
    make_track(600.0f, 0.0f);
    for (u32 w = 0; w < 7; ++w) {
        for (u32 s = 0; s < 12; ++s) {
            begin(w, s);
            const DvTrackSample p = dv_track_sample(&track, dv_arena_slice_start(&b, s) + 35.0f);
            dv_arena_tower(&b, &p, -1.0f, 0);
            const u32 direct = b.placement_count;
            begin(w, s);
            dv_arena_build_structures(&b, s);
            u32 slabs = 0;
            for (u32 i = 0; i < b.placement_count; ++i) {
                const ScatterPlacement& q = b.placements[i];
                slabs += q.collider_override == 3 && q.collider_half_size[0] == 9.0f && q.collider_half_size[1] == 0.8f &&
                         q.collider_half_size[2] == 11.0f;
            }
            const bool towers = (w == 1 || w == 4) && s % 4 == 0;
            EXPECT_EQ(slabs, towers ? 9u : 0u) << "world " << w << " slice " << s;
            EXPECT_EQ(direct, (w == 1 || w == 4) ? 3u : 0u) << "world " << w;
        }
    }
}

// A 55 m station inside a set-piece's reach gets nothing: no pylon and its collider.
TEST_F(DvArenaSliceTest, FiftyFiveMetreStationsSkipSetPieces) {
    struct Case {
        u32 kind;
        u32 pylons;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 0}}) {
        track.setpiece_count = 1;
        track.setpieces[0] = DvSetpiece{c.kind, 100.0f, 150.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        begin(0);
        dv_arena_stations55(&b, 165.0f, 166.0f);  // station 165: J = 3
        EXPECT_EQ(colliders(3), c.pylons) << c.kind;
        if (c.pylons) {
            const aabb box = bounds(2);  // band and antenna: 5 m pillar, antenna to 7 m, from 0.3 m under the ground
            EXPECT_NEAR(box.max.y, -0.3f + 7.0f, 1e-3f);
        }
    }
}

}  // namespace

namespace {

// The far scenery needs a ready heightfield whose terrain holds the spot: the desert and the
// industrial worlds get none, the forest's candidate spots place nothing, and the wetland gets its
// five glowing reeds (a rod and a rock each) on both sides.
TEST_F(DvArenaSliceTest, FarSceneryByWorld) {
    make_heightfield(800.0f, 4.0f, -300.0f, [](f32 x, f32) { return fabsf(x); });
    struct Case {
        u32 world;
        u32 reeds;
    };
    for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{4, 0}, Case{5, 10}}) {
        begin(c.world);
        dv_arena_add_rod(&b, 4, 0, v3{0, 0, 0}, v3{0, 1, 0}, 0.16f, 0.1f);
        const u32 rod = verts(4);
        begin(c.world);
        dv_arena_far_scenery(&b, 110.0f, 2);
        EXPECT_EQ(verts(4), c.reeds * (rod + b.rock_a->positions.count)) << c.world;
        EXPECT_EQ(b.placement_count, 0u) << c.world;
        for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
            if (k != 4) {
                EXPECT_EQ(slot(k), nullptr) << c.world << " slot " << k;
            }
        }
    }
    // Without a ready heightfield no side gets anything.
    hf.ready = 0;
    begin(5);
    dv_arena_far_scenery(&b, 110.0f, 2);
    EXPECT_EQ(slot(4), nullptr);
}

// On a shortcut (a parallel road at x = 200 from 300 m to 700 m) the 83 m stations start 37 m into
// the part of it that overlaps the slice: in slice [200, 400) only the station at 337 m.
TEST_F(DvArenaSliceTest, ShortcutStationsStartThirtySevenMetresIntoTheOverlap) {
    std::vector<DvTrackSample> samples(201);
    for (u32 i = 0; i < samples.size(); ++i) {
        samples[i] = DvTrackSample{};
        samples[i].x = 200.0f, samples[i].z = 300.0f + 2.0f * (f32)i;
        samples[i].tangent_z = 1.0f, samples[i].side_x = -1.0f;
    }
    track.shortcut_count = 1;
    track.shortcuts[0] = DvTrackShortcut{300.0f, 700.0f, 400.0f, 18.0f, 150, 350, samples.data()};
    begin(0, 1);
    dv_arena_route_stations(&b, 200.0f, 400.0f);
    std::vector<f32> main_road, shortcut;
    for (u32 i = 0; i < b.placement_count; ++i) {
        const ScatterPlacement& p = b.placements[i];
        (fabsf(p.position[0]) > 100.0f ? shortcut : main_road).push_back(p.position[2]);
    }
    ASSERT_EQ(shortcut.size(), 1u);
    EXPECT_NEAR(shortcut[0], 337.0f, 1e-3f);
    ASSERT_EQ(main_road.size(), 2u);  // 237 m and 320 m
    EXPECT_NEAR(main_road[0], 237.0f, 1e-3f);
    EXPECT_NEAR(main_road[1], 320.0f, 1e-3f);
}

}  // namespace

namespace {

// The wetland's far scenery: after the first side's two candidate spots (each clear of the road, so
// each takes one further draw) the second side's offset is the seventh draw of the stream.
TEST_F(DvArenaSliceTest, CandidateDrawsShiftTheSecondSidesOffset) {
    make_heightfield(800.0f, 4.0f, -300.0f, [](f32 x, f32) { return fabsf(x); });
    begin(5);
    dv_arena_far_scenery(&b, 110.0f, 2);
    u32 rng = 419u * 2u + 101u * 5u + 1739u;
    f32 draws[7];
    for (f32& d : draws) d = (f32)rng_mulberry32(&rng);
    const f32 second = -(80.0f * draws[6] + 12.0f + 48.0f);  // side +1 lies at -x on this road
    aabb rock;
    pg_mesh_bounds(&rock, b.rock_a);
    const PgMesh* m = slot(4);
    ASSERT_NE(m, nullptr);
    f32 hi = -1e9f;
    for (u32 i = 0; i < m->positions.count; ++i) {
        const f32 x = m->positions.items[i].x + b.centre[0];
        if (x < 0.0f) hi = fmaxf(hi, x);
    }
    EXPECT_NEAR(hi, second + 20.0f + 2.4f * rock.max.x, 1e-3f);
}

}  // namespace
