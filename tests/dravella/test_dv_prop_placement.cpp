// Prop placement on a hand-made straight track over a hand-made heightfield: corner signs by the
// length of the corner, signs beside cuttings and drops, shoulder rock steps and spire targets by
// density, near spires, the boulder and shrub rules of the procedural pass, tints and colliders of
// its points, footprints and tilts, the shared spacing grid, and nothing at all before the
// heightfield is ready.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <vector>

#include "dravella/dv_prop_meshes.h"
#include "dravella/dv_prop_placement.h"
#include "dravella/dv_props.h"
#include "dravella/dv_world_terrain.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/random.h"
#include "lib/thread_context.h"

namespace {

// A straight track of `n` samples 2 m apart along +x from x = 0 at z = 0 (side vector +z), height
// 0, with the given curvature per sample.
struct LineTrack {
    // Backing storage for the DvTrack arrays. `t` points into these vectors, so a LineTrack must
    // stay where it was built: a copy's `t` would still point at the original's data.
    std::vector<f32> x, y, z, tx, tz, slope, curvature, bank;
    DvTrack t = {};
    // The half width defaults to 12 m, the same as the field's road_half_width.
    explicit LineTrack(u32 n, f32 half_width = 12.0f) {
        for (u32 k = 0; k < n; ++k) {
            x.push_back(2.0f * (f32)k), y.push_back(0.0f), z.push_back(0.0f);
            tx.push_back(1.0f), tz.push_back(0.0f), slope.push_back(0.0f), curvature.push_back(0.0f), bank.push_back(0.0f);
        }
        t.count = n;
        t.spacing = 2.0f;
        // 600 samples give a 1200 m lap.
        t.lap_length = 2.0f * (f32)n;
        t.half_width = half_width;
        t.x = x.data(), t.y = y.data(), t.z = z.data();
        t.tangent_x = tx.data(), t.tangent_z = tz.data();
        t.slope = slope.data(), t.curvature = curvature.data(), t.bank = bank.data();
    }
    // Curvature c on the samples covering lap distances [from, from + length).
    void corner(f32 from, f32 length, f32 c) {
        // Sets the samples k whose distance 2k falls in [from, from + length). For example,
        // corner(200, 40, c) sets samples 100 to 119, and a 2 m corner sets only sample 100.
        for (u32 k = (u32)(from / 2.0f); k < (u32)((from + length) / 2.0f); ++k) curvature[k] = c;
    }
};

// A square heightfield of `extent` m from (ox, oz) with cells of `cell` m, heights from `height`
// and road distances from `road` (capped at 255 m, as the world's grid is).
struct PlacementField {
    // A u16 height grid, road distances, and lap distances that are all zero, one value per grid
    // vertex.
    std::vector<u16> heights;
    std::vector<f32> road, lap;
    DvHeightfield hf = {};
    PlacementField(f32 ox, f32 oz, f32 extent, f32 cell, const std::function<f32(f32, f32)>& height,
          const std::function<f32(f32, f32)>& road_distance, f32 base = -50.0f, f32 span = 200.0f) {
        // dim counts vertices per side: 1400 m of 4 m cells gives 350 cells and 351 vertices.
        const u32 cells = (u32)(extent / cell), dim = cells + 1;
        heights.resize((size_t)dim * dim);
        road.resize((size_t)dim * dim);
        lap.assign((size_t)dim * dim, 0.0f);
        for (u32 j = 0; j < dim; ++j) {
            for (u32 i = 0; i < dim; ++i) {
                const f32 x = ox + cell * (f32)i, z = oz + cell * (f32)j;
                // Maps each height onto 0..65535 from `base` across `span`, rounds to nearest and
                // clamps at both ends. With base 0 and span 100, a height of 0 stores 0.
                const f64 q = ((f64)height(x, z) - base) / ((f64)span * 1.52590219e-05);
                heights[(size_t)j * dim + i] = (u16)(q < 0 ? 0 : (q > 65535 ? 65535 : floor(q + 0.5)));
                road[(size_t)j * dim + i] = fminf(road_distance(x, z), 255.0f);
            }
        }
        hf.cell = cell, hf.cells = cells, hf.dimension = dim, hf.extent = (f32)cells * cell;
        hf.origin_x = ox, hf.origin_z = oz;
        // The terrain view shares the `heights` vector, so like LineTrack the field must not move
        // once built.
        hf.terrain = TerrainHeightfield{heights.data(), dim, ox, oz, hf.extent, hf.extent, base, span};
        hf.road_distance = road.data();
        hf.lap_distance = lap.data();
        hf.road_half_width = 12.0f;
        // `ready` lets placement run; the last-but-one test clears it to check that nothing is
        // placed.
        hf.ready = 1;
    }
};

f32 flat(f32, f32) { return 0.0f; }
// A road along the x axis at z = 0, so the road distance is |z|.
f32 off_line(f32, f32 z) { return fabsf(z); }

// Placement fixture with a 512 MB arena and one allocator shared by every context a test builds.
struct PlacementTest : ::testing::Test {
    ThreadContext context = {};
    Arena* arena = nullptr;
    Allocator a = {};
    void SetUp() override {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
        arena = arena_create(KX_MB(512), 0);
        allocator_from_arena(&a, arena);
    }
    void TearDown() override {
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
        arena_destroy(arena);
    }
    // Builds a context for a track, field, density and seed, with a default seed of 77.
    DvPropsContext context_for(const LineTrack& t, const PlacementField& f, f64 density, u32 seed = 77) {
        DvPropsContext c;
        dv_props_context_init(&c, &a, &t.t, &f.hf, density, seed);
        return c;
    }
    // Copies the placements of one species, in list order.
    std::vector<ScatterPlacement> of_species(const DvPropsContext& c, u32 species) {
        std::vector<ScatterPlacement> out;
        for (u32 i = 0; i < c.count; ++i)
            if (c.placements[i].species == species) out.push_back(c.placements[i]);
        return out;
    }
};

// One flat field built once and shared by all tests, covering x -100..1300 and z -300..1100, with
// base 0 and span 100.
const PlacementField& flat_field() {
    static const PlacementField f(-100.0f, -300.0f, 1400.0f, 4.0f, flat, off_line, 0.0f, 100.0f);
    return f;
}

TEST_F(PlacementTest, ContextSeedsGridAndList) {
    LineTrack t(600);
    DvPropsContext c = context_for(t, flat_field(), 0.8, 3);
    // Seed 3 gives 3 × 7919 + 17 = 23774, and scatter_seed starts equal to it.
    EXPECT_EQ(c.rng, 3u * 7919u + 17u);
    EXPECT_EQ(c.scatter_seed, c.rng);
    EXPECT_EQ(c.road_half_width, 12.0);
    EXPECT_EQ(c.capacity, 4096u);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.grid->cell_size, 8.0f);
    // The grid has 8 m cells, and its origin lies 64 m beyond the field's origin on both axes:
    // -100 - 64 and -300 - 64.
    EXPECT_EQ(c.grid->origin.x, -164.0f);
    EXPECT_EQ(c.grid->origin.y, -364.0f);
    // The list doubles as it fills.
    ScatterPlacement p = {};
    // 5000 pushes pass the starting capacity of 4096, giving one doubling to 8192 with the order
    // kept.
    for (u32 i = 0; i < 5000; ++i) {
        p.species = i;
        dv_props_push(&c, &p);
    }
    EXPECT_EQ(c.capacity, 8192u);
    EXPECT_EQ(c.placements[4999].species, 4999u);
    EXPECT_EQ(c.placements[0].species, 0u);
}

TEST_F(PlacementTest, CornerSignsByTheLengthOfTheCorner) {
    struct Case {
        const char* what;
        f32 length;
        f32 curvature;
        u32 signs;
    } cases[] = {
        {"a 40 m corner", 40.0f, 0.02f, 5},
        {"a 2 m blip", 2.0f, 0.02f, 2},
        {"a bend cut at 250 m, then its last 30 m", 300.0f, 0.02f, 6 + 4},
        {"a corner to the other side", 40.0f, -0.02f, 5},
        {"a gentle bend below 1/55", 100.0f, 0.018f, 0},
    };
    for (const Case& k : cases) {
        // Each case uses a fresh 600-sample straight track with the bend starting 200 m in.
        LineTrack t(600);
        t.corner(200.0f, k.length, k.curvature);
        // For the 40 m corners, sample 110 (220 m in) is made 1.5× sharper so the signs have a
        // clear centre.
        if (k.length == 40.0f) t.curvature[110] = 1.5f * k.curvature;  // the sharpest sample, 220 m in
        DvPropsContext c = context_for(t, flat_field(), 1.0);
        const u32 before = c.rng;
        dv_props_place_corner_signs(&c);
        ASSERT_EQ(c.count, k.signs) << k.what;
        u32 draws = 0;
        // Steps a copy of the starting state until it matches, counting one draw per sign placed.
        for (u32 s = before; s != c.rng; rng_mulberry32(&s)) ++draws;
        EXPECT_EQ(draws, k.signs) << k.what << ": one draw per sign";
        // Positive curvature expects species 8 and negative curvature expects species 9.
        const f32 side = k.curvature > 0.0f ? 1.0f : -1.0f;
        for (u32 i = 0; i < c.count; ++i) {
            const ScatterPlacement& p = c.placements[i];
            EXPECT_EQ(p.species, side > 0.0f ? 8u : 9u) << k.what;
            EXPECT_EQ(p.collider_override, 0u) << k.what << ": signs never carry colliders";
            EXPECT_EQ(p.collider_radius, 0.0f);
            // Positive curvature puts the signs at z = -(12 + 3.2) = -15.2; negative curvature
            // puts them at +15.2.
            EXPECT_NEAR(p.position[2], -side * (12.0f + 3.2f), 1e-4f) << k.what << ": on the outside of the corner";
            EXPECT_NEAR(p.position[1], -0.05f, 1e-4f);
            EXPECT_EQ(p.variant_column, 0u);
            EXPECT_EQ(p.tint[0], 1.0f);
            // Facing back along the track, towards the oncoming pods.
            const v3 facing = quat_rotate(quat{p.rotation[0], p.rotation[1], p.rotation[2], p.rotation[3]}, v3{0, 0, 1});
            // Direction from the sign to a point 25 m back along -x. A dot product above 0.9999
            // allows under one degree of error.
            const v3 to_q = v3_normalize_or_zero(v3{(p.position[0] - 25.0f) - p.position[0], 0.0f, -p.position[2]});
            EXPECT_GT(v3_dot(facing, to_q), 0.9999f) << k.what;
        }
        if (k.length == 40.0f) {
            // Five signs 6.5 m apart, centred on the sharpest sample.
            for (u32 i = 0; i < 5; ++i) EXPECT_NEAR(c.placements[i].position[0], 220.0f + ((f32)i - 2.0f) * 6.5f, 1e-3f);
        }
        if (k.length == 2.0f) {
            // A one-sample blip gives two signs, 3.25 m either side of 200.
            EXPECT_NEAR(c.placements[0].position[0], 200.0f - 3.25f, 1e-3f);
            EXPECT_NEAR(c.placements[1].position[0], 200.0f + 3.25f, 1e-3f);
        }
    }
}

TEST_F(PlacementTest, SignsBesideACuttingOrADropAreSkipped) {
    struct Case {
        f32 ground;  // height of the ground beside the road, which lies at 0
        u32 placed;
    } cases[] = {{0.0f, 1}, {2.4f, 1}, {-2.4f, 1}, {2.6f, 0}, {-2.6f, 0}};
    LineTrack t(600);
    for (const Case& k : cases) {
        // The whole field sits at the case's height, while the road stays at the track's y of 0.
        PlacementField f(-100.0f, -300.0f, 1400.0f, 4.0f, [&](f32, f32) { return k.ground; }, off_line);
        DvPropsContext c = context_for(t, f, 1.0);
        // One sign per call, so the count of 1 or 0 shows whether it was kept.
        dv_prop_place_sign(&c, 300.0, 1.0);
        EXPECT_EQ(c.count, k.placed) << "ground at " << k.ground;
    }
    // A banked road: its edge on the sign's side stands 0.2 x (hw + 2) = 2.8 m up.
    for (f32& b : t.bank) b = -0.2f;  // the road rises towards -z, where a right-hand sign stands
    // Ground 4 m up everywhere: only the bank raises the road edge close enough to keep the sign.
    PlacementField f(-100.0f, -300.0f, 1400.0f, 4.0f, [](f32, f32) { return 4.0f; }, off_line);
    DvPropsContext c = context_for(t, f, 1.0);
    dv_prop_place_sign(&c, 300.0, 1.0);
    EXPECT_EQ(c.count, 1u) << "the road edge 1.2 m below the ground";
    // Outside the terrain less a 6 m margin: no sign.
    PlacementField small(150.0f, -20.0f, 200.0f, 4.0f, flat, off_line);
    DvPropsContext d = context_for(t, small, 1.0);
    dv_prop_place_sign(&d, 300.0, 1.0);
    EXPECT_EQ(d.count, 0u);
}

TEST_F(PlacementTest, ShoulderRockStepsByDensity) {
    // A closed circle of 628 samples 2 m apart: the lap distance of a rock is its angle times R.
    const u32 n = 628;
    // R = 1256 / 2π ≈ 199.9, so the circle's circumference equals the lap length.
    const f32 R = 2.0f * (f32)n / (2.0f * (f32)M_PI);
    LineTrack t(n);
    for (u32 k = 0; k < n; ++k) {
        const f32 a = 2.0f * (f32)M_PI * (f32)k / (f32)n;
        // Positions on the circle, with tangents running counter-clockwise.
        t.x[k] = R * cosf(a), t.z[k] = R * sinf(a), t.tx[k] = -sinf(a), t.tz[k] = cosf(a);
    }
    // The road distance is the distance from the circle, |r - R|.
    const PlacementField ring(-400.0f, -400.0f, 800.0f, 4.0f, flat, [&](f32 x, f32 z) { return fabsf(sqrtf(x * x + z * z) - R); },
                     0.0f, 100.0f);
    struct Case {
        f64 density;
        f32 step;
    } cases[] = {{0.5, 10.0f}, {1.0, 5.0f}, {0.2, 5.0f / 0.3f}};
    for (const Case& k : cases) {
        DvPropsContext c = context_for(t, ring, k.density);
        dv_props_scatter_shoulder_rocks(&c);
        ASSERT_GT(c.count, 20u) << k.density;
        u32 between = 0;
        for (u32 i = 0; i < c.count; ++i) {
            const ScatterPlacement& p = c.placements[i];
            EXPECT_TRUE(p.species == 0 || p.species == 1);
            // The angle times R recovers the lap distance; the next two lines wrap values just
            // either side of zero into range.
            f32 lap = atan2f(p.position[2], p.position[0]) * R;
            if (lap < -2.0f) lap += t.t.lap_length;
            if (lap > t.t.lap_length - 2.0f) lap -= t.t.lap_length;
            // Each rock is drawn within 2 m of a step along the lap, then pushed sideways.
            EXPECT_LE(fmodf(lap + 2.0f, k.step), 4.0f + 0.01f) << "lap " << lap << " step " << k.step;
            // Counts rocks that are not within 2 m of a 10 m mark.
            between += fmodf(lap + 2.0f, 10.0f) > 4.0f + 0.01f;
            // Clear of the road's edge by 2.95 to 12.7 m.
            const f32 d = fabsf(sqrtf(p.position[0] * p.position[0] + p.position[2] * p.position[2]) - R);
            // Rocks must stand 14.95 to 24.7 m from the circle, give or take 0.05.
            EXPECT_GE(d, 12.0f + 2.95f - 0.05f);
            EXPECT_LE(d, 12.0f + 2.95f + 0.75f + 9.0f + 0.05f);
            // Tints lie in [0.92, 1.08).
            EXPECT_TRUE(p.tint[0] >= 0.92f && p.tint[0] < 1.08f);
        }
        if (k.step == 5.0f) {
            EXPECT_GT(between, 0u) << "density 1 puts rocks between the 10 m steps";
        }
        if (k.step == 10.0f) {
            EXPECT_EQ(between, 0u);
        }
    }
}

TEST_F(PlacementTest, SpireTargetsByDensity) {
    struct Case {
        f64 density;
        u32 target;
    } cases[] = {{0.5, 13}, {0.8, 21}, {1.0, 26}};
    LineTrack t(600);
    for (const Case& k : cases) {
        DvPropsContext c = context_for(t, flat_field(), k.density);
        dv_props_scatter_spires(&c);
        EXPECT_EQ(c.count, k.target) << k.density;
        for (u32 i = 0; i < c.count; ++i) {
            const ScatterPlacement& p = c.placements[i];
            EXPECT_EQ(p.species, 2u);
            EXPECT_LT(p.variant_column, 3u);
            const f32 r = fabsf(p.position[2]);
            // Every spire stands 16 to 140 m to the side of the line.
            EXPECT_TRUE(r >= 16.0f - 0.01f && r <= 140.0f + 0.01f) << r;
            EXPECT_EQ(p.collider_override, 1u);
            EXPECT_EQ(p.collider_height, p.scale[1]);
            // 0.23 × scale.x / 0.2 = 1.15 × scale.x.
            EXPECT_NEAR(p.collider_radius, 0.23f * p.scale[0] / 0.2f, 1e-4f);
            // Each spire is sunk 0.4 below the flat ground.
            EXPECT_NEAR(p.position[1], -0.4f, 1e-3f);
        }
    }
}

TEST_F(PlacementTest, ASpireNearTheRoadIsSmallerWithTheSameDraws) {
    LineTrack t(600);
    // The road distance is 25 m everywhere in one field and 40 m everywhere in the other.
    const PlacementField near(-100.0f, -300.0f, 1400.0f, 4.0f, flat, [](f32, f32) { return 25.0f; });
    const PlacementField far(-100.0f, -300.0f, 1400.0f, 4.0f, flat, [](f32, f32) { return 40.0f; });
    DvPropsContext a1 = context_for(t, near, 1.0), a2 = context_for(t, far, 1.0);
    dv_props_scatter_spires(&a1);
    dv_props_scatter_spires(&a2);
    ASSERT_GT(a1.count, 0u);
    ASSERT_GT(a2.count, 0u);
    // The first attempt places in both: the same draws give 0.7 times the height and width.
    const ScatterPlacement &n = a1.placements[0], &f = a2.placements[0];
    // The same x shows that distance changes only the size, not the draws.
    EXPECT_EQ(n.position[0], f.position[0]);
    EXPECT_NEAR(n.scale[1], 0.7f * f.scale[1], 1e-4f);
    EXPECT_NEAR(n.scale[0], 0.7f * f.scale[0], 1e-4f);
    EXPECT_NEAR(n.collider_radius, 0.7f * f.collider_radius, 1e-4f);
    // The far spire's height lies in [6, 15).
    EXPECT_GE(f.scale[1], 6.0f);
    EXPECT_LT(f.scale[1], 15.0f);
}

TEST_F(PlacementTest, BouldersAndShrubsFollowTheirRoadDistanceRules) {
    LineTrack t(600);
    const PlacementField& f = flat_field();
    // Bands for entries 0 and 4, both with a 12 m half width. The shrub band runs from 13.5 to 170
    // m, and entry 1 ends at 20 m.
    DvPropsBand boulders = dv_props_band(&f.hf, 0, 12.0f);
    DvPropsBand shrubs = dv_props_band(&f.hf, 4, 12.0f);
    EXPECT_EQ(shrubs.min_distance, 13.5f);
    EXPECT_EQ(shrubs.max_distance, 170.0f);
    EXPECT_EQ(dv_props_band(&f.hf, 1, 12.0f).max_distance, 20.0f);
    u32 flat_kept = 0, flat_dropped = 0;
    for (u32 h = 1; h < 400; ++h) {
        PgScatterInstance p = {};
        // A spread of hashes so both outcomes of the flat-ground test occur.
        p.hash = h * 2654435761u;
        // z = 100 lies well inside the bands.
        p.position = v3{300.0f, 0.0f, 100.0f};
        p.scale = v3{1, 1, 1};
        // On flat ground (normal y 0.98) a boulder survives only when h2 >= 0.5.
        p.normal = v3{0.0f, 0.98f, 0.199f};
        const b32 kept = dv_props_accept_point(&boulders, &p);
        // On flat ground a point is kept exactly when hash channel 2 is at least 0.5, while a
        // normal y of 0.9 is always kept.
        EXPECT_EQ(kept, pg_hash_float(p.hash, 2) >= 0.5f) << h;
        (kept ? flat_kept : flat_dropped) += 1;
        if (kept) {
            EXPECT_GT(p.radius, 0.0f);
            // A kept boulder is sunk by 0.18 of its height.
            EXPECT_NEAR(p.position.y, -0.18f * p.scale.y, 1e-4f);
        }
        PgScatterInstance steep = p;
        steep.position = v3{300.0f, 0.0f, 100.0f};
        steep.normal = v3{0.0f, 0.9f, 0.436f};
        EXPECT_TRUE(dv_props_accept_point(&boulders, &steep));
        // A boulder whose size reaches within 3 m of the road's edge is dropped.
        PgScatterInstance close = p;
        close.position = v3{300.0f, 0.0f, 15.5f};
        close.normal = steep.normal;
        EXPECT_FALSE(dv_props_accept_point(&boulders, &close));
        // Shrubs within 14 m of the road are 0.8 times the size.
        PgScatterInstance s_near = p, s_far = p;
        // 13.9 and 14.1 m straddle the 14 m line, and both points are kept.
        s_near.position = v3{300.0f, 0.0f, 13.9f};
        s_far.position = v3{300.0f, 0.0f, 14.1f};
        EXPECT_TRUE(dv_props_accept_point(&shrubs, &s_near));
        EXPECT_TRUE(dv_props_accept_point(&shrubs, &s_far));
        // All three scale components shrink by 0.8 near the road.
        for (u32 k = 0; k < 3; ++k) EXPECT_NEAR((&s_near.scale.x)[k], 0.8f * (&s_far.scale.x)[k], 1e-5f);
    }
    // More than 100 of the 399 hashes fall on each side of the flat-ground test.
    EXPECT_GT(flat_kept, 100u);
    EXPECT_GT(flat_dropped, 100u);
}

TEST_F(PlacementTest, AcceptShapesEachSpecies) {
    const PlacementField& f = flat_field();
    struct Case {
        u32 entry;
        f32 dy;  // height change, times the first factor's unit
    } cases[] = {{1, 0}, {2, -0.1f}, {3, -0.05f}, {5, -0.05f}};
    for (const Case& k : cases) {
        DvPropsBand band = dv_props_band(&f.hf, k.entry, 12.0f);
        for (u32 h = 1; h < 50; ++h) {
            PgScatterInstance p = {};
            p.hash = h * 40503u;
            // An upright normal at z = 40 on flat ground, so every point is accepted.
            p.position = v3{300.0f, 0.0f, 40.0f};
            p.normal = v3{0, 1, 0};
            p.scale = v3{1, 1, 1};
            ASSERT_TRUE(dv_props_accept_point(&band, &p));
            const f32 h0 = pg_hash_float(p.hash, 0), h1 = pg_hash_float(p.hash, 1);
            switch (band.species) {
                case 3: {
                    // The size comes from h0 in [0.12, 0.34). The height is scaled by 0.75 to 1.1
                    // from hash channel 3 and sunk by 0.18 of itself.
                    const f32 size = 0.22f * h0 + 0.12f;
                    EXPECT_NEAR(p.scale.y, size * (0.75f + 0.35f * pg_hash_float(p.hash, 3)), 1e-6f);
                    EXPECT_NEAR(p.position.y, -0.18f * p.scale.y, 1e-6f);
                    break;
                }
                case 4:
                    EXPECT_NEAR(p.scale.x, 0.65f * h0 + 0.7f, 1e-6f);
                    EXPECT_EQ(p.scale.x, p.scale.z);
                    // The shrub's height-to-width ratio runs from 0.85 to 1.15 with h1.
                    EXPECT_NEAR(p.scale.y / p.scale.x, 0.85f + 0.3f * h1, 1e-5f);
                    EXPECT_NEAR(p.position.y, k.dy, 1e-6f);
                    break;
                case 5:
                    EXPECT_NEAR(p.scale.x, 0.65f * h0 + 0.6f, 1e-6f);
                    EXPECT_NEAR(p.scale.y / p.scale.x, 0.8f + 0.4f * h1, 1e-5f);
                    EXPECT_NEAR(p.position.y, k.dy, 1e-6f);
                    break;
                case 7:
                    EXPECT_NEAR(p.scale.x, 0.55f * h0 + 0.75f, 1e-6f);
                    // Species 7 is scaled uniformly, from 0.75 to 1.3.
                    EXPECT_TRUE(p.scale.x == p.scale.y && p.scale.y == p.scale.z);
                    EXPECT_NEAR(p.position.y, k.dy, 1e-6f);
                    break;
                default: FAIL() << band.species;
            }
        }
    }
}

TEST_F(PlacementTest, PointsBecomePlacementsWithTintsAndColliders) {
    ScatterSpeciesDesc desc = {};
    // Five variant columns.
    desc.variant_columns = 5;
    struct Case {
        u32 species;
        f32 r1, r2;
        u32 base_rgb;  // 0: white
        f32 spread;
        b32 collider;
    } cases[] = {
        {0, 1.0f, 0.0f, 0, 0.08f, 1},   {3, 0.0f, 0.0f, 0, 0.08f, 0},         {4, 1.0f, 0.0f, 0, 0.12f, 1},
        {5, 0.0f, 0.0f, 0, 0.1f, 0},    {6, 1.0f, 0.2f, 0x8C9460, 0.1f, 0},   {6, 0.5f, 0.6f, 0xB09E66, 0.1f, 0},
        {6, 0.0f, 0.9f, 0x6C8456, 0.1f, 0}, {7, 0.75f, 0.0f, 0, 0.08f, 0},
    };
    for (const Case& k : cases) {
        PgScatterInstance p = {};
        p.species = 2;  // the entry index, not the species
        p.position = v3{1, 2, 3};
        p.rotation = quat{0, 0.6f, 0, 0.8f};
        p.scale = v3{1.2f, 2.0f, 0.9f};
        // An r1 of 1.0 is passed as 0.9999999, just under one.
        p.random[0] = 0.45f, p.random[1] = k.r1 == 1.0f ? 0.9999999f : k.r1, p.random[2] = k.r2;
        const ScatterPlacement s = dv_props_point_to_placement(&p, k.species, &desc);
        EXPECT_EQ(s.species, k.species);
        // random[0] = 0.45 × 5 columns = 2.25, which gives column 2.
        EXPECT_EQ(s.variant_column, 2u);
        EXPECT_EQ(s.variant_row, 0u);
        EXPECT_EQ(s.position[1], 2.0f);
        EXPECT_EQ(s.rotation[1], 0.6f);
        // For species 6, r2 values of 0.2, 0.6 and 0.9 pick three different base colours; other
        // species use white.
        const v4 base = k.base_rgb ? dv_prop_mesh_color(k.base_rgb) : v4{1, 1, 1, 1};
        // The tint multiplier is 1 + (2 r1 - 1) × spread. For example, r1 near 1 with spread 0.08
        // gives about 1.08, and r1 = 0 gives 0.92.
        const f32 m = 1.0f + (2.0f * p.random[1] - 1.0f) * k.spread;
        EXPECT_NEAR(s.tint[0], base.x * m, 1e-6f) << k.species;
        EXPECT_NEAR(s.tint[2], base.z * m, 1e-6f) << k.species;
        EXPECT_EQ(s.tint[3], 1.0f);
        EXPECT_EQ(s.collider_override, k.collider ? 1u : 0u) << k.species;
        if (k.species == 0) {
            // With scale (1.2, 2, 0.9): an offset of 0.36 - 0.3 = 0.06, a radius of 0.765 and a
            // fixed height of 2.2.
            EXPECT_NEAR(s.collider_offset[1], 0.18f * 2.0f - 0.3f, 1e-6f);
            EXPECT_NEAR(s.collider_radius, 0.85f * 0.9f, 1e-6f);
            EXPECT_NEAR(s.collider_height, 2.2f, 1e-6f);
        }
        if (k.species == 4) {
            EXPECT_NEAR(s.collider_offset[1], -0.1f, 1e-6f);
            // Species 4 scales both radius and height by scale.x: 0.408 and 5.4.
            EXPECT_NEAR(s.collider_radius, 0.34f * 1.2f, 1e-6f);
            EXPECT_NEAR(s.collider_height, 4.5f * 1.2f, 1e-6f);
        }
    }
}

TEST_F(PlacementTest, FootprintTakesTheLowestAndRocksLeanPartWayUp) {
    LineTrack t(600);
    // Ground rising 0.5 m per metre along +z, away from the road.
    const PlacementField slope(-100.0f, -300.0f, 1400.0f, 4.0f, [](f32, f32 z) { return 0.5f * z; }, off_line, -200.0f, 800.0f);
    // The size-2 footprint at z = 40 reads the height at z = 38.6, the lowest point 1.4 m towards
    // the road.
    EXPECT_NEAR(dv_props_footprint_height(&slope.hf, 300.0f, 40.0f, 2.0f), 0.5f * (40.0f - 1.4f), 0.02f);
    DvHeightfield unready = slope.hf;
    unready.ready = 0;
    // An unready heightfield gives 0.
    EXPECT_EQ(dv_props_footprint_height(&unready, 300.0f, 40.0f, 2.0f), 0.0f);
    DvPropsContext c = context_for(t, slope, 1.0);
    v3 n;
    terrain_height_normal_at(&slope.hf.terrain, 300.0f, 40.0f, &n);
    // Sizes 1 and 0.3 at z = 40 and z = 60, both using the normal from z = 40.
    dv_prop_align_to_terrain(&c, 0, 300.0f, 40.0f, 1.0f, n, 1);
    dv_prop_align_to_terrain(&c, 1, 300.0f, 60.0f, 0.3f, n, 1);
    ASSERT_EQ(c.count, 2u);
    const ScatterPlacement& p = c.placements[0];
    const v3 up = quat_rotate(quat{p.rotation[0], p.rotation[1], p.rotation[2], p.rotation[3]}, v3{0, 1, 0});
    // Up keeps 60% of the normal's horizontal part and lifts y 40% of the way to 1, then
    // normalizes.
    const v3 lean = v3_normalize_or_zero(v3{n.x * 0.6f, n.y + (1.0f - n.y) * 0.4f, n.z * 0.6f});
    EXPECT_NEAR(up.x, lean.x, 1e-5f);
    EXPECT_NEAR(up.y, lean.y, 1e-5f);
    EXPECT_NEAR(up.z, lean.z, 1e-5f);
    EXPECT_LT(up.z, 0.0f);  // leaning down the slope, towards -z
    EXPECT_EQ(p.collider_override, 1u);
    EXPECT_EQ(c.placements[1].collider_override, 0u) << "rocks of size 0.3 and less carry no collider";
    EXPECT_LT(p.variant_column, 7u);
    // Size 1 allows columns below 7, and size 0.3 allows columns below 2.
    EXPECT_LT(c.placements[1].variant_column, 2u);
    // Sunk into the footprint's lowest point by 0.135 to 0.198 of the size.
    const f32 low = dv_props_footprint_height(&slope.hf, 300.0f, 40.0f, 1.0f);
    EXPECT_LE(p.position[1], low - 0.135f + 1e-4f);
    EXPECT_GE(p.position[1], low - 0.198f - 1e-4f);
}

TEST_F(PlacementTest, EveryPassKeepsClearOfTheOnesBefore) {
    LineTrack t(600);
    // A left corner at 300 m and a right one at 700 m, so both sign species appear.
    t.corner(300.0f, 40.0f, 0.03f);
    t.corner(700.0f, 60.0f, -0.025f);
    DvPropsContext c = context_for(t, flat_field(), 1.0);
    ScatterSpeciesDesc species[DV_PROPS_SPECIES] = {};
    // Each species gets its column count from dv_props_species_variant_count.
    for (u32 s = 0; s < DV_PROPS_SPECIES; ++s) species[s].variant_columns = dv_props_species_variant_count(s);
    // The passes run in order and share the grid, so each later pass must keep clear of earlier
    // circles.
    dv_props_place_corner_signs(&c);
    dv_props_scatter_shoulder_rocks(&c);
    dv_props_scatter_spires(&c);
    dv_props_scatter_species(&c, &a, species, 1.0);
    u32 by_species[DV_PROPS_SPECIES] = {};
    for (u32 i = 0; i < c.count; ++i) by_species[c.placements[i].species] += 1;
    // Every species appears at least once.
    for (u32 s = 0; s < DV_PROPS_SPECIES; ++s) EXPECT_GT(by_species[s], 0u) << "species " << s;
    // Each instance with a spacing radius holds a circle of the shared grid; none overlaps an earlier one.
    const u32 spaced = by_species[0] + by_species[1] + by_species[2] + by_species[4] + by_species[7];
    // Only species 0, 1, 2, 4 and 7 add circles to the grid.
    EXPECT_EQ(c.grid->circles.count, spaced);
    const PgScatterGridCircle* circles = c.grid->circles.items;
    for (u32 i = 0; i < c.grid->circles.count; ++i) {
        for (u32 j = 0; j < i; ++j) {
            const f32 dx = circles[i].x - circles[j].x, dz = circles[i].y - circles[j].y, r = circles[i].radius + circles[j].radius;
            // The squared distance must reach the squared sum of the radii, with a relative slack
            // of 1e-5.
            ASSERT_GE(dx * dx + dz * dz, r * r * (1.0f - 1e-5f)) << i << " overlaps " << j;
        }
    }
    // The procedural species stay inside their road bands.
    for (u32 i = 0; i < c.count; ++i) {
        const ScatterPlacement& p = c.placements[i];
        // Each placement's road distance is sampled from the shared flat field.
        const f32 d = dv_heightfield_sample(&flat_field().hf, DV_HEIGHTFIELD_ROAD_DISTANCE, p.position[0], p.position[2]);
        for (u32 e = 0; e < DV_PROPS_PROCEDURAL_ENTRIES; ++e) {
            const DvPropsBand b = dv_props_band(&flat_field().hf, e, 12.0f);
            // Rocks (0, 1) and spires (2) come from their own passes, so bands are checked only
            // for the procedural species.
            if (b.species == p.species && p.species != 0 && p.species != 1 && p.species != 2) {
                EXPECT_TRUE(d >= b.min_distance && d <= b.max_distance) << "species " << p.species << " at " << d;
            }
        }
        EXPECT_LT(p.variant_column, dv_props_species_variant_count(p.species));
        // Species 8 and above carry no collider.
        if (p.species >= 8) {
            EXPECT_EQ(p.collider_override, 0u);
        }
    }
}

TEST_F(PlacementTest, NothingIsPlacedBeforeTheHeightfieldIsReady) {
    LineTrack t(600);
    t.corner(300.0f, 40.0f, 0.03f);
    PlacementField f(-100.0f, -300.0f, 1400.0f, 4.0f, flat, off_line);
    // `ready` is cleared before the context is built from the field.
    f.hf.ready = 0;
    DvPropsContext c = context_for(t, f, 1.0);
    ScatterSpeciesDesc species[DV_PROPS_SPECIES] = {};
    dv_props_place_corner_signs(&c);
    dv_props_scatter_shoulder_rocks(&c);
    dv_props_scatter_spires(&c);
    dv_props_scatter_species(&c, &a, species, 1.0);
    EXPECT_EQ(c.count, 0u);
    // The height function gives 0 and the normal function gives straight up.
    EXPECT_EQ(dv_props_height_fn(&f.hf, 10.0f, 10.0f), 0.0f);
    v3 n = {};
    dv_props_normal_fn(&n, &f.hf, 10.0f, 10.0f);
    EXPECT_TRUE(n.x == 0.0f && n.y == 1.0f && n.z == 0.0f);
}

TEST_F(PlacementTest, SameInputsPlaceTheSameBytes) {
    LineTrack t(600);
    t.corner(300.0f, 40.0f, 0.03f);
    ScatterSpeciesDesc species[DV_PROPS_SPECIES] = {};
    for (u32 s = 0; s < DV_PROPS_SPECIES; ++s) species[s].variant_columns = dv_props_species_variant_count(s);
    auto run = [&](u32 seed) {
        // The same track and flat field each run; only the seed changes.
        DvPropsContext c = context_for(t, flat_field(), 0.8, seed);
        dv_props_place_corner_signs(&c);
        dv_props_scatter_shoulder_rocks(&c);
        dv_props_scatter_spires(&c);
        dv_props_scatter_species(&c, &a, species, 0.8);
        const u8* b = (const u8*)c.placements;
        // Compares the raw bytes of every placement in list order.
        return std::vector<u8>(b, b + sizeof(ScatterPlacement) * c.count);
    };
    const std::vector<u8> one = run(5), two = run(5), other = run(6);
    EXPECT_EQ(one, two);
    EXPECT_NE(one, other);
}

}  // namespace
