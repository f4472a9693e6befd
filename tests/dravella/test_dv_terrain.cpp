// World terrain: the generator's set-up, route stamping and the road field, the heightfield sample,
// the height functions, canyon carving with set-piece shaping, the Terrain and Backdrop rows, and
// determinism across lane counts.
#include <float.h>

#include <utility>

#include "dv_terrain_fixture.h"
#include "lib/random.h"
#include "lib/thread_context.h"

static f64 dv_test_s(f64 t) { return t * t * (3.0 - 2.0 * t); }

// ---------------------------------------------------------------------------------------------
// Half floats and the heightfield sample

TEST(DvTerrainHalf, TruncatesTheMantissa) {
    struct Case { f32 v; u16 half; } cases[] = {
        {1.0f, 0x3C00},   {255.0f, 0x5BF8}, {0.3f, 0x34CC},    {0.0f, 0x0000},   {2.0f, 0x4000},
        {1e-5f, 0x0000},  // below the smallest normal half: zero, not a subnormal
        {6.1035156e-5f, 0x0400},  // the smallest normal half
        {0.0999f, 0x2E64},        // 0.0999 rounds up to 0x2E65 when rounded; truncated it stays below
        {65520.0f, 0x7BFF},       {1e6f, 0x7C00},   {-2.0f, 0xC000},
    };
    for (const Case& c : cases) EXPECT_EQ(dv_half_truncate(c.v), c.half) << c.v;
    EXPECT_EQ(dv_half_truncate(NAN) & 0x7C00, 0x7C00);
    EXPECT_NE(dv_half_truncate(NAN) & 0x03FF, 0);
}

// A 3 x 3 heightfield (cells 2, cell 10, origin (100, 200)) whose road grid holds 10 i + j * 100.
struct SmallField {
    f32 road[9], lap[9];
    DvHeightfield hf = {};
    SmallField() {
        for (u32 j = 0; j < 3; ++j)
            for (u32 i = 0; i < 3; ++i) road[i + 3 * j] = 10.0f * (f32)i + 100.0f * (f32)j, lap[i + 3 * j] = 1.0f;
        hf.cell = 10.0f, hf.cells = 2, hf.dimension = 3, hf.extent = 20.0f;
        hf.origin_x = 100.0f, hf.origin_z = 200.0f;
        hf.road_distance = road, hf.lap_distance = lap;
    }
};

TEST(DvHeightfieldSample, BilinearWithEdgesClamped) {
    SmallField f;
    struct Case { f32 x, z, want; } cases[] = {
        {100.0f, 200.0f, 0.0f},     // grid point (0, 0)
        {115.0f, 205.0f, 65.0f},    // 15 + 50
        {90.0f, 150.0f, 0.0f},      // left of and below the grid: point (0, 0)
        {-1e9f, 1e9f, 200.0f - 0.0001f * 100.0f},  // far left and beyond: the last row, 0.0001 cell inside
        {500.0f, 900.0f, 220.0f - 0.0001f * 10.0f - 0.0001f * 100.0f},  // 0.0001 cell inside the last cell
        {120.0f, 210.0f, 120.0f - 0.0001f * 10.0f},                     // on the far edge in x
    };
    for (const Case& c : cases)
        EXPECT_NEAR(dv_heightfield_sample(&f.hf, DV_HEIGHTFIELD_ROAD_DISTANCE, c.x, c.z), c.want, 1e-3f) << c.x << "," << c.z;
    EXPECT_EQ(dv_heightfield_sample(&f.hf, DV_HEIGHTFIELD_LAP_DISTANCE, 111.0f, 219.0f), 1.0f);
    EXPECT_EQ(dv_heightfield_sample(&f.hf, DV_HEIGHTFIELD_ROAD_DISTANCE, NAN, NAN), 0.0f);
}

TEST(DvHeightfieldSample, AZeroedHeightfieldReadsFarFromAnyRoad) {
    DvHeightfield zero = {};  // as between a rebuild's teardown and its road field
    for (f32 p : {0.0f, 123.0f, -5e5f}) {
        EXPECT_EQ(dv_heightfield_sample(&zero, DV_HEIGHTFIELD_ROAD_DISTANCE, p, p), DV_HEIGHTFIELD_FAR);
        EXPECT_EQ(dv_heightfield_sample(&zero, DV_HEIGHTFIELD_LAP_DISTANCE, p, p), 0.0f);
    }
    SmallField f;  // grids present but no cells
    f.hf.cells = 0;
    EXPECT_EQ(dv_heightfield_sample(&f.hf, DV_HEIGHTFIELD_ROAD_DISTANCE, 105.0f, 205.0f), DV_HEIGHTFIELD_FAR);
}

// ---------------------------------------------------------------------------------------------
// Set-up

TEST_F(DvTerrainTest, InitLaysOutThePlayableAndBackdropGrids) {
    DvCircleTrack c(314, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.size = 402.5f;  // 80.5 cells: rounds away from zero to 81
    cfg.center_x = 30.0f;
    cfg.center_z = -20.0f;
    init(c.t, cfg);
    EXPECT_EQ(hf.cells, 81u);
    EXPECT_EQ(hf.dimension, 82u);
    EXPECT_FLOAT_EQ(hf.extent, 405.0f);
    EXPECT_FLOAT_EQ(hf.origin_x, 30.0f - 202.5f);
    EXPECT_FLOAT_EQ(hf.origin_z, -20.0f - 202.5f);
    EXPECT_EQ(hf.road_half_width, 12.0f);
    EXPECT_EQ(hf.ready, 0u);
    EXPECT_EQ(gen.backdrop_cells, 32u);  // 2 x ceil(320 / 20)
    EXPECT_EQ(gen.backdrop_dimension, 33u);
    EXPECT_FLOAT_EQ(gen.backdrop_extent, 640.0f);
    EXPECT_FLOAT_EQ(gen.backdrop_origin_x, 30.0f - 320.0f);
    EXPECT_FLOAT_EQ(gen.backdrop_origin_z, -20.0f - 320.0f);
    EXPECT_EQ(gen.strip_first, 7u);   // rnd(117.5 / 20) + 1
    EXPECT_EQ(gen.strip_count, 19u);  // rnd(405 / 20) - 1
    u32 n = hf.dimension * hf.dimension;
    for (u32 p = 0; p < n; p += 97) {
        EXPECT_EQ(gen.near_d2[p], 999999995904.0f);
        EXPECT_EQ(gen.second_d2[p], 999999995904.0f);
        EXPECT_EQ(gen.near_route[p], 0);
    }
    for (u32 s = 0; s < DV_NOISE_RANGE_SLOTS; s += 21)
        for (u32 k = 0; k < 4; ++k) {
            const f32* r = &gen.noise_ranges[s * DV_NOISE_RANGE_FLOATS];
            EXPECT_EQ(r[k], 1e30f);
            EXPECT_EQ(r[4 + k], -1e30f);
            EXPECT_EQ(r[8 + k], 1e30f);
            EXPECT_EQ(r[12 + k], -1e30f);
        }
    EXPECT_EQ(gen.section_floor[100], 14.0f);  // the track's default section
    EXPECT_EQ(gen.section_wall[5], 1.2f);
    EXPECT_EQ(gen.section_fill[313], 0.6f);
    EXPECT_EQ(gen.noise3d_perm[0].perm, nullptr);  // no textures asked for
    EXPECT_EQ(gen.planes3d, nullptr);
    EXPECT_NE(gen.road_distance16, nullptr);
}

TEST_F(DvTerrainTest, InitMakesTheTextureTablesOnlyWhenAsked) {
    DvCircleTrack c(64, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    DvTerrainPlateau p = {};
    v2 poly[] = {{-30, -30}, {30, -30}, {0, 40}};
    p.polygon.data = poly, p.polygon.count = 3;
    p.apron = 10.0f;
    cfg.plateaus.data = &p, cfg.plateaus.count = 1;
    init(c.t, cfg, 1);
    EXPECT_EQ(gen.make_textures, 1u);
    EXPECT_EQ(gen.cells3d, 8u);
    EXPECT_EQ(gen.cells2d, 16u);
    EXPECT_EQ(gen.mip_count2d, 9u);
    u32 state = 1340;
    EXPECT_EQ(gen.points3d[0], (f32)rng_mulberry32(&state));
    EXPECT_EQ(gen.points3d[1], (f32)rng_mulberry32(&state));
    state = 1347;
    for (u32 i = 0; i < 12287; ++i) rng_mulberry32(&state);
    EXPECT_EQ(gen.points2d[12287], (f32)rng_mulberry32(&state));
    NoisePerm q;
    noise_perm_init(&q, 1345, &build);
    EXPECT_EQ(memcmp(q.perm, gen.noise2d_perm[1].perm, NOISE_PERM_BYTES), 0);
    noise_perm_init(&q, 7 + 202, &build);
    EXPECT_EQ(memcmp(q.perm, gen.perm[2].perm, NOISE_PERM_BYTES), 0);
    // The plateau's box: its outline's bounds grown by apron + 40.
    const f64 box[] = {-80.0, 80.0, -80.0, 90.0};
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(gen.plateau_boxes[k], box[k]);
}

// ---------------------------------------------------------------------------------------------
// Stamping and the road field

TEST_F(DvTerrainTest, StampingFindsTheNearestRoadPointAndItsSide) {
    DvCircleTrack c(314, 100.0f);
    init(c.t, dv_small_terrain());
    stamp(c.t);
    u32 far = 0, near = 0;
    for (u32 j = 0; j < hf.dimension; ++j)
        for (u32 i = 0; i < hf.dimension; ++i) {
            u32 p = index(i, j);
            f64 x = px(i), z = pz(j), r = sqrt(x * x + z * z);
            if (fabs(r - 100.0) > 85.0) {  // beyond every 4 m segment's box grown by the band and a cell
                ++far;
                EXPECT_EQ(gen.near_d2[p], 999999995904.0f);
                EXPECT_EQ(gen.second_d2[p], 999999995904.0f);
                EXPECT_EQ(hf.road_distance[p], 255.0f);
                EXPECT_EQ(gen.road_distance16[p], 0x5BF8);
                continue;
            }
            if (fabs(r - 100.0) > 40.0) continue;
            ++near;
            f64 lap = fmod(atan2(z, x) + 2.0 * M_PI, 2.0 * M_PI) * 100.0;
            ASSERT_NEAR(hf.road_distance[p], fabs(r - 100.0), 0.2) << i << "," << j;
            f64 dl = fabs(hf.lap_distance[p] - lap);
            // 4 m chords: off the road the foot on the chord runs ahead of or behind the arc's.
            EXPECT_LT(KX_MIN(dl, c.t.lap_length - dl), 1.0) << i << "," << j;
            EXPECT_EQ(gen.near_route[p], 0);
            // The side vector points inwards: outside the circle the side is negative.
            EXPECT_NEAR(gen.near_side[p], 100.0 - r, 0.2);
            EXPECT_EQ(gen.road_distance16[p], dv_half_truncate(hf.road_distance[p]));
            // The second record is always another stretch of road.
            if (gen.second_d2[p] < 1e11f) {
                f32 g = fabsf(gen.second_lap[p] - gen.near_lap[p]);
                EXPECT_GE(KX_MIN(g, c.t.lap_length - g), 60.0f) << i << "," << j;
                EXPECT_GE(gen.second_d2[p], gen.near_d2[p]);
            }
        }
    EXPECT_GT(far, 1000u);
    EXPECT_GT(near, 1000u);
    // Grid point (60, 40) is (100, 0): sample 0 itself, lap 0 (not the closing segment's lap L).
    EXPECT_EQ(gen.near_d2[index(60, 40)], 0.0f);
    EXPECT_EQ(hf.lap_distance[index(60, 40)], 0.0f);
}

TEST_F(DvTerrainTest, WideSamplesStepOneAtATime) {
    DvCircleTrack c(24, 100.0f);  // 26 m between samples
    init(c.t, dv_small_terrain());
    stamp(c.t);
    // Midway between samples 2 and 3 the nearest point is that chord's middle.
    f32 mx = 0.5f * (c.x[2] + c.x[3]), mz = 0.5f * (c.z[2] + c.z[3]);
    u32 i = (u32)lroundf((mx - hf.origin_x) / hf.cell), j = (u32)lroundf((mz - hf.origin_z) / hf.cell);
    f32 gx = hf.origin_x + (f32)i * hf.cell, gz = hf.origin_z + (f32)j * hf.cell;
    f32 chord_t = ((gx - c.x[2]) * (c.x[3] - c.x[2]) + (gz - c.z[2]) * (c.z[3] - c.z[2])) /
                  ((c.x[3] - c.x[2]) * (c.x[3] - c.x[2]) + (c.z[3] - c.z[2]) * (c.z[3] - c.z[2]));
    EXPECT_NEAR(gen.near_lap[index(i, j)], (2.0f + chord_t) * c.t.spacing, 1e-2f);
    // The closing segment runs from sample 23 to sample 0.
    f32 ex = 0.5f * (c.x[23] + c.x[0]), ez = 0.5f * (c.z[23] + c.z[0]);
    u32 ei = (u32)lroundf((ex - hf.origin_x) / hf.cell), ej = (u32)lroundf((ez - hf.origin_z) / hf.cell);
    EXPECT_GT(gen.near_lap[index(ei, ej)], 23.0f * c.t.spacing);
    EXPECT_LT(gen.near_lap[index(ei, ej)], c.t.lap_length);
    EXPECT_LT(hf.road_distance[index(ei, ej)], 5.0f);
}

// A figure eight: x = 100 sin a, z = 50 sin 2a, crossing itself at the origin at right angles, the
// stretch of a = 0 passing 8 m above the one of a = pi (a bridge).
struct FigureEight : DvCircleTrack {
    explicit FigureEight(u32 n) : DvCircleTrack(n, 100.0f) {
        f64 L = 0.0;
        std::vector<f64> at(n + 1, 0.0);
        auto P = [](f64 a) { return std::pair<f64, f64>(100.0 * sin(a), 50.0 * sin(2.0 * a)); };
        for (u32 k = 0; k < n; ++k) {
            f64 a0 = 2.0 * M_PI * k / n, a1 = 2.0 * M_PI * (k + 1) / n;
            L += hypot(P(a1).first - P(a0).first, P(a1).second - P(a0).second);
        }
        for (u32 k = 0; k < n; ++k) {
            f64 a = 2.0 * M_PI * k / n;
            x[k] = (f32)P(a).first, z[k] = (f32)P(a).second, y[k] = (f32)(10.0 + 4.0 * cos(a));
            f64 dx = 100.0 * cos(a), dz = 100.0 * cos(2.0 * a), len = hypot(dx, dz);
            tx[k] = (f32)(dx / len), tz[k] = (f32)(dz / len);
        }
        t.lap_length = (f32)L;
        t.spacing = (f32)(L / n);
    }
};

TEST_F(DvTerrainTest, AtACrossingTheOtherStretchIsSecond) {
    FigureEight e(400);
    init(e.t, dv_small_terrain());
    stamp(e.t);
    // (5, 15): 7.1 m from the stretch along z = x (a near 0), 14.1 m from the one along z = -x (a near pi).
    u32 p = index(41, 43);
    ASSERT_EQ(px(41), 5.0);
    ASSERT_EQ(pz(43), 15.0);
    f32 L = e.t.lap_length;
    EXPECT_NEAR(sqrtf(gen.near_d2[p]), 10.0f / sqrtf(2.0f), 0.3f);
    EXPECT_NEAR(sqrtf(gen.second_d2[p]), 20.0f / sqrtf(2.0f), 0.3f);
    f32 nl = gen.near_lap[p], sl = gen.second_lap[p];
    EXPECT_LT(KX_MIN(nl, L - nl), 30.0f);       // near the start of the lap
    EXPECT_LT(fabsf(sl - 0.5f * L), 30.0f);     // half a lap on
}

TEST_F(DvTerrainTest, AShortcutStampsItsRouteInMainRoadLapDistances) {
    DvCircleTrack c(312, 100.0f);
    c.add_chord_shortcut(0, 78, 12.0f, 0.0f);  // a quarter turn: the chord's middle is 29 m inside
    init(c.t, dv_small_terrain());
    stamp(c.t);
    // Grid point (50, 50) is (50, 50), on the chord from (100, 0) to (0, 100).
    u32 p = index(50, 50);
    ASSERT_EQ(px(50), 50.0);
    EXPECT_EQ(gen.near_route[p], 1);
    EXPECT_LT(hf.road_distance[p], 0.5f);
    EXPECT_NEAR(hf.lap_distance[p], 39.0f * c.t.spacing, 1.0f);
    // The main road itself keeps route 0.
    EXPECT_EQ(gen.near_route[index(60, 40)], 0);
}

// ---------------------------------------------------------------------------------------------
// Height functions

TEST_F(DvTerrainTest, TerraceStrengthZeroLeavesHeightsAlone) {
    DvCircleTrack c(64, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.terrace_strength = 0.0f;
    init(c.t, cfg);
    for (f64 y : {-13.7, 0.0, 2.9, 3.0, 41.25, 1000.5})
        for (f64 x : {0.0, 77.7, -512.0}) EXPECT_EQ(dv_terrain_terrace(&gen, y, x, 0.3 * x), y);
}

TEST_F(DvTerrainTest, FullTerracesAreFlatStepsWithCentredRisers) {
    DvCircleTrack c(64, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.terrace_strength = 1.0f;  // at (0, 0) the step is exactly 6 m (the simplex there is 0)
    init(c.t, cfg);
    struct Case { f64 y, want; } cases[] = {
        {6.3, 6.0}, {9.0 - 0.91, 6.0}, {9.0, 9.0}, {9.0 + 0.91, 12.0}, {11.7, 12.0}, {-0.5, -0.0 - 0.0}, {-5.4, -6.0},
    };
    for (const Case& k : cases) EXPECT_NEAR(dv_terrain_terrace(&gen, k.y, 0.0, 0.0), k.want, 1e-9) << k.y;
}

TEST_F(DvTerrainTest, PlateauTopIsUnwarpedAndItsOutlineWarped) {
    DvCircleTrack c(64, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.dunes_amplitude = 0.5f;
    cfg.warp_amplitude = 40.0f;
    cfg.far_mesas = 0;
    DvTerrainPlateau p = {};
    v2 poly[] = {{-60, -60}, {60, -60}, {60, 60}, {-60, 60}};
    p.polygon.data = poly, p.polygon.count = 4;
    p.height = 30.0f, p.apron = 20.0f, p.cliff = 5.0f, p.top_noise = 4.0f;
    cfg.plateaus.data = &p, cfg.plateaus.count = 1;
    init(c.t, cfg);
    for (f64 q : {-8.0, 0.0, 11.0}) {  // well inside even with the warp
        f64 top = 30.0 + 4.0 * noise_simplex2_fbm(&gen.perm[2], q / 70.0, (q + 3.0) / 70.0, 3);
        EXPECT_NEAR(dv_terrain_height(&gen, q, q + 3.0), top, 1e-9);
    }
    // Without the warp the outline is the square: at its edge the apron stands at 30 % of 30 m.
    DvTerrainGen warped = gen;
    DvTerrainConfig flat = cfg;
    flat.warp_amplitude = 0.0f;
    init(c.t, flat);
    u32 moved = 0;
    for (f64 z = -50.0; z <= 50.0; z += 10.0) {
        f64 base_h = dv_terrain_height(&gen, 60.0, z);
        f64 top = 30.0 + 4.0 * noise_simplex2_fbm(&gen.perm[2], 60.0 / 70.0, z / 70.0, 3);
        EXPECT_NEAR(base_h, 0.3 * top + 0.7 * 0.0 + 0.0, 1.0);  // at the outline (dunes at most 0.5 m)
        if (fabs(dv_terrain_height(&warped, 60.0, z) - base_h) > 2.0) ++moved;
    }
    EXPECT_GT(moved, 5u);
}

TEST_F(DvTerrainTest, DistantMesasOnlyBeyondTheInnerRadius) {
    DvCircleTrack c(64, 100.0f);
    DvTerrainConfig on = dv_small_terrain(), off = on;
    off.far_mesas = 0;
    init(c.t, on);
    DvTerrainGen with = gen;
    init(c.t, off);
    u32 raised = 0;
    for (f64 a = 0.0; a < 2.0 * M_PI; a += 0.05)
        for (f64 r : {0.0, 60.0, 149.9, 200.0, 280.0, 400.0}) {
            f64 x = r * cos(a), z = r * sin(a);
            f64 dunes = 3.0 * noise_simplex2_fbm(&gen.perm[0], x / 60.0, z / 60.0, 3);
            EXPECT_EQ(dv_terrain_height(&gen, x, z), dunes);  // off: nothing but the dunes
            if (r < 150.0) EXPECT_EQ(dv_terrain_height(&with, x, z), dunes);
            else if (dv_terrain_height(&with, x, z) > dunes + 5.0) ++raised;
        }
    EXPECT_GT(raised, 20u);
}

// ---------------------------------------------------------------------------------------------
// Canyon carving

// Carving over a bare floor far from the road's height: everything but the section slopes off.
struct DvCarveTest : DvTerrainTest {
    DvCircleTrack c{314, 100.0f, 0.05f};
    DvTerrainConfig cfg = dv_small_terrain();
    void SetUp() override {
        DvTerrainTest::SetUp();
        cfg.terrace_strength = 0.0f;
        cfg.rock_detail = 0.0f;
        cfg.ledge = 0.0f;
        cfg.berm_height = 0.0f;
        cfg.floor_noise = 0.0f;
        init(c.t, cfg);
    }
    // The floor's widening at lap distance l.
    static f64 widths(f64 l) { return 4.0 * sin(0.008 * l) + 3.0 * sin(0.019 * l); }
};

TEST_F(DvCarveTest, CentreLineCrownAndFlatFloorEdge) {
    for (f64 lap : {0.0, 100.0, 333.3}) {
        DvTrackSample s = dv_track_sample(&c.t, (f32)lap);
        f64 flat = 12.0 + 5.0 + widths(lap);
        for (f64 e : {0.0, 6.0, -40.0}) {
            f64 edge = flat + 3.0;
            f64 yr = s.y + KX_MAX(-edge, KX_MIN(edge, e)) * 0.05;
            EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 1.0, 2.0, 0.0, lap, e, -50.0, 0), yr + 0.3, 1e-4) << lap << " " << e;
            EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 1.0, 2.0, flat - 1e-6, lap, e, -50.0, 0), yr, 1e-4);
        }
    }
}

TEST_F(DvCarveTest, BeyondTheFloorTheFillAndWallSlopesBound) {
    // The section's floor (14 + 5) lies inside the shoulder's edge here: the edge bounds the floor.
    f64 lap = 200.0, fw = 12.0 + 5.0 + widths(lap) + 3.0;
    f64 yr = dv_track_sample(&c.t, (f32)lap).y + 0.05 * 3.0;  // e = 3
    struct Case { f64 g, base, want; } cases[] = {
        {10.0, -500.0, yr - 10.0 * 0.6},  // ground far below: the fill slope, never less
        {30.0, -500.0, yr - 30.0 * 0.6},
        {10.0, yr - 2.0, yr - 2.0},        // ground above the fill line stays
        {10.0, 900.0, yr + (0.75 + 0.25 * dv_test_s(10.0 / 18.0)) * 10.0 * 1.2},  // the wall's cut
        {25.0, 900.0, yr + 25.0 * 1.2},
        {-1.0, 900.0, yr},                 // inside the floor: no cut, no fill
    };
    for (const Case& k : cases)
        EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 0.0, 0.0, fw + k.g, lap, 3.0, k.base, 0), k.want, 1e-3) << k.g;
}

TEST_F(DvTerrainTest, LedgesDropOnOneSideRiseOnTheOtherAndSwapAlongTheLap) {
    DvCircleTrack c(314, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.rock_detail = 0.0f, cfg.berm_height = 0.0f, cfg.floor_noise = 0.0f, cfg.terrace_strength = 0.0f;
    cfg.ledge = 5.0f;
    init(c.t, cfg);
    // sin(0.0011 l + 0.6) is 1 at l = 882.1 (Q = 1) and -1 at l = 3738.1 (Q = -1).
    const f64 lq1 = (M_PI / 2.0 - 0.6) / 0.0011, lqm1 = (3.0 * M_PI / 2.0 - 0.6) / 0.0011;
    for (f64 lap : {lq1, lqm1}) {
        f64 edge = 12.0 + 5.0 + 4.0 * sin(0.008 * lap) + 3.0 * sin(0.019 * lap) + 3.0;
        f64 yr_plus = dv_canyon_carve(&gen, &c.t, 0.0, 0.0, 0.0, lap, 1e9, 0.0, 0) - 0.3;  // bank 0: yc
        f64 c_far = edge + 28.0;
        f64 left = dv_canyon_carve(&gen, &c.t, 0.0, 0.0, c_far, lap, +c_far, yr_plus, 0);
        f64 right = dv_canyon_carve(&gen, &c.t, 0.0, 0.0, c_far, lap, -c_far, yr_plus, 0);
        if (lap == lq1) {
            EXPECT_NEAR(left, yr_plus - 5.0, 1e-6);
            EXPECT_NEAR(right, yr_plus + 8.0, 1e-6);
        } else {
            EXPECT_NEAR(left, yr_plus + 8.0, 1e-6);
            EXPECT_NEAR(right, yr_plus - 5.0, 1e-6);
        }
    }
    cfg.ledge = 0.0f;
    init(c.t, cfg);
    f64 yc = dv_canyon_carve(&gen, &c.t, 0.0, 0.0, 0.0, lq1, 0.0, 0.0, 0) - 0.3;
    for (f64 e : {60.0, -60.0}) EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 0.0, 0.0, 60.0, lq1, e, yc, 0), yc, 1e-9);
}

TEST_F(DvTerrainTest, AShortcutCarvesItsOwnHeightAndNoSetpiece) {
    DvCircleTrack c(312, 100.0f, 0.04f);
    c.add_chord_shortcut(0, 78, 25.0f, -0.02f);
    c.add_setpiece(2, 0.0f, 150.0f, 0.0f);  // a canyon passage over the shortcut's lap distances
    init(c.t, dv_small_terrain());
    f64 lap = 60.0;
    EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 10.0, 10.0, 0.0, lap, 4.0, 0.0, 1), 25.0 - 0.02 * 4.0 + 0.3, 1e-5);
    for (f64 d : {0.0, 30.0, 50.0, 80.0})
        EXPECT_EQ(dv_road_height(&gen, &c.t, 10.0, 10.0, d, lap, 4.0, 3.0, 1),
                  dv_canyon_carve(&gen, &c.t, 10.0, 10.0, d, lap, 4.0, 3.0, 1));
    // The main road at the same lap distance is shaped.
    EXPECT_NE(dv_road_height(&gen, &c.t, 10.0, 10.0, 50.0, lap, 50.0, 3.0, 0),
              dv_canyon_carve(&gen, &c.t, 10.0, 10.0, 50.0, lap, 50.0, 3.0, 0));
}

TEST_F(DvTerrainTest, AShortcutUsesTheMainRoadsSectionWidths) {
    DvCircleTrack c(312, 100.0f);
    c.add_chord_shortcut(0, 78, 25.0f, 0.0f);
    DvTrackSection sections[1] = {{0.0f, 40.0f, 2.0f, 0.25f}};  // a wide floor and shallow fills all lap
    c.t.config.sections.data = sections;
    c.t.config.sections.count = c.t.config.sections.capacity = 1;
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.terrace_strength = 0.0f, cfg.rock_detail = 0.0f, cfg.ledge = 0.0f, cfg.berm_height = 0.0f, cfg.floor_noise = 0.0f;
    init(c.t, cfg);
    f64 lap = 60.0, fw = 40.0 + 5.0 + 4.0 * sin(0.008 * lap) + 3.0 * sin(0.019 * lap);
    // Ground far below: the shortcut's own height less the fill of the main road's section.
    EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 0.0, 0.0, fw + 10.0, lap, 0.0, -500.0, 1), 25.0 - 10.0 * 0.25, 1e-4);
    EXPECT_NEAR(dv_canyon_carve(&gen, &c.t, 0.0, 0.0, fw - 1.0, lap, 0.0, -500.0, 1), 25.0, 1e-4);
}

TEST_F(DvTerrainTest, SetpieceShapingStaysInsideItsWindow) {
    // Per kind, a distance from the centre line where the shaping shows at the set-piece's middle.
    struct Case { u32 kind; f64 c; bool shapes; } cases[] = {
        {0, 30.0, false}, {1, 15.0, true}, {2, 40.0, true}, {3, 5.0, true}, {4, 20.0, true}, {5, 30.0, false},
    };
    for (const Case& k : cases) {
        DvCircleTrack c(314, 100.0f);
        c.add_setpiece(k.kind, 200.0f, 300.0f, 0.0f);
        init(c.t, dv_small_terrain());
        auto shaped = [&](f64 lap) {
            f64 x = 33.0, z = -7.0, base = 8.0;
            return dv_road_height(&gen, &c.t, x, z, k.c, lap, k.c, base, 0) !=
                   dv_canyon_carve(&gen, &c.t, x, z, k.c, lap, k.c, base, 0);
        };
        EXPECT_EQ(shaped(250.0), k.shapes) << "kind " << k.kind;
        EXPECT_FALSE(shaped(200.0 - 75.5)) << "kind " << k.kind;  // before the lookup margin
        EXPECT_FALSE(shaped(300.0 + 75.5)) << "kind " << k.kind;  // after it
    }
}

TEST_F(DvTerrainTest, SetpieceKindsLiftAndLowerTheGround) {
    // Canyon passage: 34 m (plus up to 6 m of noise) above the road's sample height from 16 m to
    // 79 m beyond the road's edge. Gap crossing: a pit 7 m below the level beside the road.
    DvCircleTrack c(314, 100.0f);
    c.add_setpiece(2, 200.0f, 300.0f, 0.0f);
    init(c.t, dv_small_terrain());
    f64 ys = c.y[(u32)floor(250.0 / c.t.spacing)];
    for (f64 d : {12.0 + 16.0, 12.0 + 50.0, 12.0 + 79.0}) {
        f64 h = dv_road_height(&gen, &c.t, 10.0, 20.0, d, 250.0, d, 0.0, 0);
        EXPECT_GE(h, ys + 28.0) << d;
        EXPECT_LE(h, ys + 40.0) << d;
    }
    DvCircleTrack g(314, 100.0f);
    g.add_setpiece(3, 200.0f, 300.0f, 0.0f);
    init(g.t, dv_small_terrain());
    f64 h = dv_road_height(&gen, &g.t, 10.0, 20.0, 2.0, 250.0, 2.0, 0.0, 0);
    EXPECT_GE(h, -7.0 - 2.5 - 1e-9);
    EXPECT_LE(h, -7.0 + 2.5 + 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST_F(DvTerrainTest, RowsAreNaturalBeyondTheBandAndCarvedNearTheRoad) {
    DvCircleTrack c(314, 100.0f, 0.03f);
    DvTerrainConfig cfg = dv_small_terrain();
    cfg.section_gap = 1e6f;  // every road point is the same stretch: no second record anywhere
    init(c.t, cfg);
    stamp(c.t);
    std::vector<f32> terrain, backdrop;
    rows(c.t, &terrain, &backdrop);
    u32 natural_points = 0, carved_points = 0;
    for (u32 j = 0; j < hf.dimension; ++j)
        for (u32 i = 0; i < hf.dimension; ++i) {
            u32 p = index(i, j);
            EXPECT_EQ(gen.second_d2[p], 999999995904.0f);
            f64 x = px(i), z = pz(j), d1 = sqrt((f64)gen.near_d2[p]);
            if (d1 > cfg.band) {
                ++natural_points;
                ASSERT_EQ(terrain[p], (f32)natural(x, z)) << i << "," << j;
            } else if (d1 <= cfg.band - 20.0) {
                ++carved_points;
                f64 base = dv_terrain_height(&gen, x, z);
                ASSERT_EQ(terrain[p], (f32)dv_road_height(&gen, &c.t, x, z, d1, gen.near_lap[p], gen.near_side[p], base, 0))
                    << i << "," << j;
            }
        }
    EXPECT_GT(natural_points, 2000u);
    EXPECT_GT(carved_points, 1000u);
    // On the centre line: the road surface plus the crown.
    EXPECT_EQ(terrain[index(60, 40)], (f32)(10.0 + 0.3));
}

TEST_F(DvTerrainTest, OnTheNearerRoadsFloorTheOtherStretchDoesNotBlend) {
    FigureEight e(400);
    init(e.t, dv_small_terrain());
    stamp(e.t);
    std::vector<f32> terrain, backdrop;
    rows(e.t, &terrain, &backdrop);
    u32 checked = 0, blended = 0;
    for (u32 j = 0; j < hf.dimension; ++j)
        for (u32 i = 0; i < hf.dimension; ++i) {
            u32 p = index(i, j);
            f64 d1 = sqrt((f64)gen.near_d2[p]), d2 = sqrt((f64)gen.second_d2[p]);
            if (gen.second_d2[p] > 1e11f || d1 > 30.0) continue;
            f64 x = px(i), z = pz(j), base = dv_terrain_height(&gen, x, z);
            f64 g1 = dv_road_height(&gen, &e.t, x, z, d1, gen.near_lap[p], gen.near_side[p], base, gen.near_route[p]);
            if (d1 <= 12.0 + 3.0) {  // the road's floor and shoulder
                ++checked;
                EXPECT_EQ(terrain[p], (f32)g1) << i << "," << j;
            } else if (d1 > 12.0 + 3.0 + 6.0 && d2 - d1 < 1.0) {
                ++blended;  // equally far from both: halfway between the two carvings
                f64 g2 = dv_road_height(&gen, &e.t, x, z, d2, gen.second_lap[p], gen.second_side[p], base, gen.second_route[p]);
                f64 sep = dv_test_s(KX_MIN(KX_MAX((d2 - d1) / 20.0, 0.0), 1.0));
                EXPECT_NEAR(terrain[p], g1 + (g2 - g1) * 0.5 * (1.0 - sep), 1e-3) << i << "," << j;
            }
        }
    EXPECT_GT(checked, 20u);
    EXPECT_GT(blended, 0u);
}

TEST_F(DvTerrainTest, BackdropHidesBelowThePlayableSquare) {
    DvCircleTrack c(314, 100.0f);
    init(c.t, dv_small_terrain());
    stamp(c.t);
    std::vector<f32> terrain, backdrop;
    rows(c.t, &terrain, &backdrop);
    u32 bd = gen.backdrop_dimension, f0 = gen.strip_first, L = gen.strip_count, d = hf.dimension;
    ASSERT_EQ(f0, 7u);   // rnd((-200 + 320) / 20) + 1
    ASSERT_EQ(L, 19u);
    i64 w = (i64)ceil(96.0 / hf.cell);
    u32 inside = 0;
    for (u32 r = 0; r < bd; ++r)
        for (u32 k = 0; k < bd; ++k) {
            f64 x = gen.backdrop_origin_x + (f64)k * gen.backdrop_cell, z = gen.backdrop_origin_z + (f64)r * gen.backdrop_cell;
            f32 got = backdrop[k + (size_t)r * bd];
            if (r < f0 || r >= f0 + L || k < f0 || k >= f0 + L) {
                EXPECT_EQ(got, (f32)natural(x, z)) << k << "," << r;
                continue;
            }
            ++inside;
            // The lowest playable height within the window about the point, minus 4 m.
            i64 ci = llround((x - hf.origin_x) / hf.cell), cj = llround((z - hf.origin_z) / hf.cell);
            f32 m = 1e30f;
            for (i64 j = KX_MAX(cj - w, (i64)0); j <= KX_MIN(cj + w, (i64)d - 1); ++j)
                for (i64 i = KX_MAX(ci - w, (i64)0); i <= KX_MIN(ci + w, (i64)d - 1); ++i)
                    m = KX_MIN(m, terrain[(size_t)i + (size_t)j * d]);
            EXPECT_EQ(got, m - 4.0f) << k << "," << r;
            EXPECT_LT(got, terrain[(size_t)ci + (size_t)cj * d]);
        }
    EXPECT_EQ(inside, L * L);
}

// ---------------------------------------------------------------------------------------------
// Determinism

// Everything the stages produce, as bytes.
static std::vector<u8> dv_terrain_bytes(const DvTerrainGen& g, const DvHeightfield& hf, const std::vector<f32>& terrain,
                                        const std::vector<f32>& backdrop) {
    std::vector<u8> out;
    auto add = [&](const void* p, size_t n) { out.insert(out.end(), (const u8*)p, (const u8*)p + n); };
    size_t n = (size_t)hf.dimension * hf.dimension;
    add(hf.road_distance, n * 4), add(hf.lap_distance, n * 4), add(g.road_distance16, n * 2);
    add(g.strip, (size_t)g.strip_count * hf.dimension * 4);
    add(terrain.data(), terrain.size() * 4), add(backdrop.data(), backdrop.size() * 4);
    return out;
}

TEST_F(DvTerrainTest, OneAndFourLanesGiveTheSameBytes) {
    FigureEight e(400);
    e.add_chord_shortcut(10, 60, 14.0f, 0.01f);
    e.add_setpiece(1, 300.0f, 380.0f, 6.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    std::vector<u8> runs[3];
    u32 lanes[3] = {1, 4, 1};
    for (u32 r = 0; r < 3; ++r) {
        arena_reset(world_arena);
        arena_reset(build_arena);
        init(e.t, cfg);
        stamp(e.t, lanes[r]);
        std::vector<f32> terrain, backdrop;
        rows(e.t, &terrain, &backdrop, lanes[r]);
        runs[r] = dv_terrain_bytes(gen, hf, terrain, backdrop);
    }
    EXPECT_TRUE(runs[0] == runs[1]);  // 1 and 4 lanes
    EXPECT_TRUE(runs[0] == runs[2]);  // the same world twice
}

// The grids stamping writes, as bytes, and their unstamped state.
struct DvStampGrids {
    const DvTerrainGen* gen;
    size_t n;
    std::vector<u8> bytes() const {
        std::vector<u8> out;
        auto add = [&](const void* p, size_t bytes) { out.insert(out.end(), (const u8*)p, (const u8*)p + bytes); };
        add(gen->near_d2, n * 4), add(gen->second_d2, n * 4), add(gen->near_lap, n * 4), add(gen->second_lap, n * 4);
        add(gen->near_side, n * 4), add(gen->second_side, n * 4), add(gen->near_route, n), add(gen->second_route, n);
        return out;
    }
    void reset(DvTerrainGen* g) const {
        for (size_t p = 0; p < n; ++p) {
            g->near_d2[p] = g->second_d2[p] = DV_TERRAIN_UNSTAMPED;
            g->near_lap[p] = g->near_side[p] = g->second_lap[p] = g->second_side[p] = 0.0f;
            g->near_route[p] = g->second_route[p] = 0;
        }
    }
};

// Runs dv_route_stamp_lane on `lanes` threads at once (slots 1 to lanes), each with a thread
// context whose scratch arena holds the lane's segment table.
static void dv_stamp_on_lanes(DvTerrainGen* gen, const DvTrack* t, const DvHeightfield* hf, u32 lanes) {
    ASSERT_LT(lanes, (u32)KX_MAX_LANES);
    std::vector<std::thread> threads;
    for (u32 l = 1; l <= lanes; ++l)
        threads.emplace_back([=]() {
            ThreadContext context;
            tctx_create(&context, l, lanes + 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
            tctx_install(&context);
            dv_route_stamp_lane(gen, t, hf);
            tctx_install(nullptr);
            arena_destroy(context.temp[0]);
            arena_destroy(context.temp[1]);
        });
    for (std::thread& th : threads) th.join();
}

// A figure eight with a chord shortcut on the small terrain, stamped over every row at once: the
// grids every shared-out stamping must reproduce byte for byte.
static DvStampGrids dv_stamp_reference(DvTerrainTest* f, FigureEight* e, std::vector<u8>* every_row) {
    e->add_chord_shortcut(10, 60, 14.0f, 0.01f);
    f->init(e->t, dv_small_terrain());
    const DvStampGrids grids = {&f->gen, (size_t)f->hf.dimension * f->hf.dimension};
    dv_route_stamp_rows(&f->gen, &e->t, &f->hf, 0, f->hf.dimension);
    *every_row = grids.bytes();
    return grids;
}

// Stamping shared out by claimed row blocks (the world's stamping system: every lane claims blocks
// until none is left) writes the same grids as stamping every row at once, for lane counts that do
// and do not divide the block count, and with more lanes than blocks. One lane alone takes every
// block, and a further call in the same pass finds none left.
TEST_F(DvTerrainTest, DealtStampingMatchesStampingEveryRow) {
    FigureEight e(400);
    std::vector<u8> every_row;
    const DvStampGrids grids = dv_stamp_reference(this, &e, &every_row);
    const u32 blocks = (hf.dimension + DV_STAMP_BLOCK_ROWS - 1) / DV_STAMP_BLOCK_ROWS;
    ASSERT_GT(blocks, 4u);
    for (u32 lanes : {1u, 3u, 4u, blocks + 2}) {
        grids.reset(&gen);
        dv_route_stamp_restart(&gen);
        dv_stamp_on_lanes(&gen, &e.t, &hf, lanes);
        EXPECT_TRUE(grids.bytes() == every_row) << lanes << " lanes";
    }
    // The pass is spent: a late lane stamps nothing (over a reset grid it would write roads back).
    grids.reset(&gen);
    const std::vector<u8> unstamped = grids.bytes();
    dv_stamp_on_lanes(&gen, &e.t, &hf, 1);
    EXPECT_TRUE(grids.bytes() == unstamped);
}

// Blocks claimed in any order give the same grids: the first blocks are claimed and held back, a
// lane takes the rest, then the held blocks are stamped last, in reverse. Once on a lane whose
// scratch holds the segment table, once on a thread without a context whose small fallback arena is
// nearly full, so that the lane makes the segments per block.
TEST_F(DvTerrainTest, StampingBlocksClaimedOutOfOrder) {
    FigureEight e(400);
    std::vector<u8> every_row;
    const DvStampGrids grids = dv_stamp_reference(this, &e, &every_row);
    const u32 blocks = (hf.dimension + DV_STAMP_BLOCK_ROWS - 1) / DV_STAMP_BLOCK_ROWS;
    for (b32 table : {1, 0}) {
        grids.reset(&gen);
        dv_route_stamp_restart(&gen);
        std::vector<std::pair<u32, u32>> held;
        u32 first = 0, end = 0;
        for (u32 k = 0; k < blocks / 2 && dv_route_stamp_claim(&gen, &hf, &first, &end); ++k) held.push_back({first, end});
        ASSERT_EQ(held.size(), (size_t)(blocks / 2));
        std::thread lane([&]() {
            if (table) {
                dv_stamp_on_lanes(&gen, &e.t, &hf, 1);
                return;
            }
            ASSERT_EQ(tctx_get(), nullptr);
            Arena* fallback = tctx_fallback_arena();
            TempScope fill;
            temp_begin(&fill, fallback);
            arena_alloc(fallback, arena_remaining(fallback) - 64, 8, 0);
            dv_route_stamp_lane(&gen, &e.t, &hf);
            temp_end(&fill);
        });
        lane.join();
        EXPECT_FALSE(dv_route_stamp_claim(&gen, &hf, &first, &end));
        for (size_t k = held.size(); k-- > 0;) dv_route_stamp_rows(&gen, &e.t, &hf, held[k].first, held[k].second);
        EXPECT_TRUE(grids.bytes() == every_row) << (table ? "segment table" : "segments per block");
    }
}
