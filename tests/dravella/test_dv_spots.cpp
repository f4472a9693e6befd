// Track-side spots: side spots and roadside spots on a circular track over a flat terrain view.
#include "dravella/dv_world_spots.h"
#include "dv_terrain_fixture.h"

// A ready heightfield over the 400 m square about the origin (5 m cells) whose road grids are those
// of the circle of radius 100 m, and a terrain view of the same square at a slope.
struct DvSpotTest : ::testing::Test {
    DvCircleTrack c{314, 100.0f};
    std::vector<f32> road, lap;
    std::vector<u16> heights;
    DvHeightfield hf = {};

    void SetUp() override {
        hf.cell = 5.0f, hf.cells = 80, hf.dimension = 81, hf.extent = 400.0f;
        hf.origin_x = hf.origin_z = -200.0f;
        hf.road_half_width = c.t.half_width;
        for (u32 j = 0; j < 81; ++j)
            for (u32 i = 0; i < 81; ++i) {
                f64 x = -200.0 + 5.0 * i, z = -200.0 + 5.0 * j, r = sqrt(x * x + z * z);
                road.push_back((f32)KX_MIN(fabs(r - 100.0), 255.0));
                lap.push_back((f32)(fmod(atan2(z, x) + 2.0 * M_PI, 2.0 * M_PI) * 100.0));
            }
        for (u32 j = 0; j < 81; ++j)
            for (u32 i = 0; i < 81; ++i) heights.push_back((u16)(20000 + 300 * i));
        hf.road_distance = road.data(), hf.lap_distance = lap.data();
        hf.terrain = TerrainHeightfield{heights.data(), 81, -200.0f, -200.0f, 400.0f, 400.0f, -10.0f, 100.0f};
        hf.ready = 1;
    }
};

TEST_F(DvSpotTest, SideSpotsAlternateSidesSixtyMetresOffTheRoad) {
    // k: lap fraction (k + 0.4) / 5; even k outwards (r = 172), odd k inwards (r = 28). Spot 2 lies
    // at x = -171, less than 40 m from the terrain's edge.
    const bool usable[5] = {true, true, false, true, true};
    for (u32 k = 0; k < 5; ++k) {
        DvTrackSample s;
        v3 p;
        f32 side = 0.0f;
        b32 ok = dv_track_side_spot(&c.t, &hf, k, &s, &p, &side);
        EXPECT_EQ(ok != 0, usable[k]) << k;
        f64 a = ((f64)k + 0.4) * 0.2 * 2.0 * M_PI;
        EXPECT_NEAR(s.x, 100.0 * cos(a), 0.05) << k;
        EXPECT_EQ(side, (k & 1) ? 1.0f : -1.0f);
        f64 r = (k & 1) ? 28.0 : 172.0;
        EXPECT_NEAR(p.x, r * cos(a), 0.1) << k;
        EXPECT_NEAR(p.z, r * sin(a), 0.1) << k;
        EXPECT_EQ(p.y, usable[k] ? terrain_height_at(&hf.terrain, p.x, p.z) : s.y) << k;
    }
}

TEST_F(DvSpotTest, RoadsideSpotsFaceTheRoadInThreeGroups) {
    for (u32 k = 0; k < 9; ++k) {
        v3 p = {};
        f32 yaw = 99.0f;
        ASSERT_TRUE(dv_track_roadside_spot(&c.t, &hf, k, &p, &yaw)) << k;
        u32 g = k / 3, j = k % 3;
        f32 d = (f32)g * 4.0f * c.t.lap_length / 12.0f + 35.0f + 46.0f * (f32)j;
        DvTrackSample s = dv_track_sample(&c.t, d);
        f64 r = (j & 1) ? 100.0 - 38.0 : 100.0 + 38.0;  // odd j inwards (side vector), even j outwards
        EXPECT_NEAR(sqrt(p.x * p.x + p.z * p.z), r, 0.1) << k;
        EXPECT_EQ(p.y, terrain_height_at(&hf.terrain, p.x, p.z));
        f32 back_x = (s.x - p.x) / 38.0f, back_z = (s.z - p.z) / 38.0f;
        EXPECT_NEAR(yaw, atan2f(back_x, back_z), 1e-4f) << k;
    }
}

TEST_F(DvSpotTest, NoSpotIsUsableBeforeTheHeightfieldIsReady) {
    hf.ready = 0;  // the terrain view is not valid yet: nothing may be known to be clear of the road
    for (u32 k = 0; k < 5; ++k) {
        DvTrackSample s;
        v3 p;
        f32 side;
        EXPECT_FALSE(dv_track_side_spot(&c.t, &hf, k, &s, &p, &side));
        EXPECT_EQ(p.y, s.y);  // outputs still written
    }
    DvHeightfield zero = {};  // between builds
    for (const DvHeightfield* h : {(const DvHeightfield*)&hf, (const DvHeightfield*)&zero})
        for (u32 k = 0; k < 9; ++k) {
            v3 p = {1, 2, 3};
            f32 yaw = 7.0f;
            EXPECT_FALSE(dv_track_roadside_spot(&c.t, h, k, &p, &yaw)) << k;
            EXPECT_TRUE(p.x == 1.0f && p.y == 2.0f && p.z == 3.0f && yaw == 7.0f) << k;
        }
}

TEST_F(DvSpotTest, RoadsideSpotNineAndAboveTouchNothing) {
    for (u32 k : {9u, 10u, 1000u}) {
        v3 p = {1, 2, 3};
        f32 yaw = 7.0f;
        EXPECT_FALSE(dv_track_roadside_spot(&c.t, &hf, k, &p, &yaw));
        EXPECT_TRUE(p.x == 1.0f && p.y == 2.0f && p.z == 3.0f && yaw == 7.0f) << k;
    }
}

TEST_F(DvSpotTest, ASetpieceDropsTheRoadsideSpotsOfItsStretch) {
    struct Case { u32 kind; bool dropped; } cases[] = {{0, false}, {1, true}, {2, true}, {5, true}};
    for (const Case& k : cases) {
        c.t.setpiece_count = 0;
        c.add_setpiece(k.kind, 100.0f, 150.0f, 0.0f);  // spots 0 to 2 lie at 35, 81 and 127 m
        for (u32 s = 0; s < 6; ++s) {
            v3 p;
            f32 yaw;
            bool want = s < 3 && k.dropped;
            EXPECT_EQ(dv_track_roadside_spot(&c.t, &hf, s, &p, &yaw) == 0, want) << "kind " << k.kind << " spot " << s;
        }
    }
    // A spot whose own point reads far from any road stays, set-piece or not.
    for (f32& v : road) v = 255.0f;
    v3 p;
    f32 yaw;
    EXPECT_TRUE(dv_track_roadside_spot(&c.t, &hf, 1, &p, &yaw));
}

TEST_F(DvSpotTest, SpotsNearAnotherRoadAreUnusable) {
    for (f32& v : road) v = 20.0f;  // another road 20 m from everything
    for (u32 k = 0; k < 9; ++k) {
        v3 p;
        f32 yaw;
        EXPECT_FALSE(dv_track_roadside_spot(&c.t, &hf, k, &p, &yaw)) << k;
    }
    for (u32 k = 0; k < 5; ++k) {
        DvTrackSample s;
        v3 p;
        f32 side;
        EXPECT_FALSE(dv_track_side_spot(&c.t, &hf, k, &s, &p, &side)) << k;
    }
}
