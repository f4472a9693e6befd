/*
 * Checks the procgen scatter. It places instances of each species over a rectangular region on a
 * hashed cell lattice, filtered by density, spacing, height and slope windows, and weight and
 * accept callbacks, with random scale, yaw and tilt. Each test fills a PgScatterDesc, runs
 * pg_scatter through the fixture's arena allocator and reads the instance array, grouped by
 * species through species_start. A separate circle grid holds the radius circles that both callers
 * and radius species occupy.
 */
#include <math.h>

#include <algorithm>
#include <tuple>

#include "engine/procgen/pg_scatter.h"
#include "procgen_fixture.h"

namespace {

struct PgScatter : ProcgenTest {
    Allocator alloc = {};
    void SetUp() override {
        ProcgenTest::SetUp();
        allocator_from_arena(&alloc, arena);
    }
    // Takes the description by value, so a test can change fields between runs; the result is
    // filled through the out pointer.
    PgScatterResult run(PgScatterDesc d) {
        PgScatterResult r;
        pg_scatter(&d, &alloc, &r);
        return r;
    }
};

// Copies the instances as raw bytes so that two runs compare bit for bit.
std::vector<u8> instance_bytes(const PgScatterResult& r) {
    return std::vector<u8>((const u8*)r.instances, (const u8*)(r.instances + r.count));
}

using Key = std::tuple<u32, f32, f32>;
// Reduces each instance to hash, x and z and sorts them, so runs over different regions compare as
// sets whatever their output order.
std::vector<Key> keys(const PgScatterResult& r) {
    std::vector<Key> out;
    for (u32 i = 0; i < r.count; ++i) out.push_back({r.instances[i].hash, r.instances[i].position.x, r.instances[i].position.z});
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PgScatter, HashFloat) {
    EXPECT_FLOAT_EQ(pg_hash_float(0, 0), 0.06399476f);
    EXPECT_FLOAT_EQ(pg_hash_float(1, 2), 0.3163533f);
    // Rebuilds the expected value for inputs (0, 0) with a multiply and xor-shift mix. The top 24
    // bits divided by 2^24 give a float in [0, 1), which the loop below checks over 1000 inputs.
    u32 h = 0xf024a0c4u * 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    EXPECT_EQ(pg_hash_float(0, 0), (f32)(h >> 8) / 16777216.0f);
    for (u32 i = 0; i < 1000; ++i) {
        f32 f = pg_hash_float(i * 2654435761u, i);
        EXPECT_GE(f, 0.0f);
        EXPECT_LT(f, 1.0f);
    }
}

TEST_F(PgScatter, OnePerCellInsideTheRegionAndDeterministic) {
    PgScatterSpecies sp = {};
    sp.density = 1;
    PgScatterDesc d = {};
    d.region_min = v2{0, 0};
    d.region_max = v2{10, 10};
    d.seed = 42;
    d.species = &sp;
    d.species_count = 1;
    PgScatterResult a = run(d);
    // A 10 by 10 region at density 1 yields one instance per unit cell, 100 in all.
    EXPECT_EQ(a.count, 100u);
    EXPECT_EQ(a.species_start[0], 0u);
    // species_start has 33 entries, and every slot past the one species holds the total, so
    // species k spans species_start[k] up to species_start[k + 1].
    for (u32 k = 1; k <= 32; ++k) EXPECT_EQ(a.species_start[k], 100u) << k;
    for (u32 i = 0; i < a.count; ++i) {
        const PgScatterInstance& in = a.instances[i];
        EXPECT_LT(in.position.x, 10.0f);
        EXPECT_LT(in.position.z, 10.0f);
        EXPECT_EQ(in.position.y, 0.0f);
        EXPECT_TRUE(v3_near(in.normal, v3{0, 1, 0}));
        EXPECT_TRUE(v3_near(in.scale, v3{1, 1, 1}));
        EXPECT_NEAR(quat_length(in.rotation), 1.0f, 1e-6f);
    }
    // The same seed must reproduce the bytes exactly, and seed 43 must move every instance's x.
    PgScatterResult b = run(d);
    EXPECT_EQ(instance_bytes(a), instance_bytes(b));
    d.seed = 43;
    PgScatterResult c = run(d);
    ASSERT_EQ(c.count, 100u);
    for (u32 i = 0; i < 100; ++i) EXPECT_NE(a.instances[i].position.x, c.instances[i].position.x);
}

f32 bumpy(void*, f32 x, f32 z) { return sinf(x * 0.3f) * 4.0f + cosf(z * 0.2f) * 3.0f; }

// Splitting x at 6 into two runs must give exactly the keys of one run over the whole region.
// Spacing, height windows and scale ranges are all active while this is checked.
TEST_F(PgScatter, AdjacentRegionsGiveTheUnion) {
    PgScatterSpecies sp[2] = {};
    sp[0].density = 2;
    sp[0].spacing = 0.9f;
    sp[0].align = 0.5f;
    sp[0].scale_min = v3{0.5f, 0.5f, 0.5f};
    sp[0].scale_max = v3{2, 3, 4};
    sp[1].density = 0.5f;
    sp[1].spacing = 2.5f;
    sp[1].height_min = -2;
    sp[1].height_max = 5;
    PgScatterDesc d = {};
    d.seed = 7;
    d.species = sp;
    d.species_count = 2;
    d.height_fn = bumpy;
    d.region_min = v2{-8, -3};
    d.region_max = v2{20, 17};
    std::vector<Key> whole = keys(run(d));
    d.region_max.x = 6;
    std::vector<Key> left = keys(run(d));
    d.region_min.x = 6;
    d.region_max.x = 20;
    std::vector<Key> right = keys(run(d));
    std::vector<Key> both = left;
    both.insert(both.end(), right.begin(), right.end());
    std::sort(both.begin(), both.end());
    EXPECT_GT(whole.size(), 50u);
    EXPECT_EQ(both, whole);
}

// At density 1 a 30 by 30 region has 900 cells. The bounds show that spacing thins them without
// emptying them, and the pairwise loop proves no two instances come closer than 1.5.
TEST_F(PgScatter, SpacingKeepsASpeciesApart) {
    PgScatterSpecies sp = {};
    sp.density = 1;
    sp.spacing = 1.5f;
    PgScatterDesc d = {};
    d.region_min = v2{0, 0};
    d.region_max = v2{30, 30};
    d.species = &sp;
    d.species_count = 1;
    PgScatterResult r = run(d);
    EXPECT_GT(r.count, 100u);
    EXPECT_LT(r.count, 900u);
    for (u32 i = 0; i < r.count; ++i)
        for (u32 j = i + 1; j < r.count; ++j) {
            f32 dx = r.instances[i].position.x - r.instances[j].position.x, dz = r.instances[i].position.z - r.instances[j].position.z;
            ASSERT_GE(dx * dx + dz * dz, 1.5f * 1.5f) << i << " " << j;
        }
}

f32 half_weight(void*, const PgScatterInstance* in) { return in->position.x < 5.0f ? 0.0f : 1.0f; }
b32 reject_odd(void*, const PgScatterInstance* in) { return (in->hash & 1) == 0; }

// Species 0 weighs zero where x < 5, leaving 50 of its 100 cells. Species 1 keeps only even hashes
// and has radius 0.75, so its instances stay 0.75 + 0.75 = 1.5 apart and 1 + 0.75 = 1.75 from the
// caller's circle.
TEST_F(PgScatter, FiltersAndRadiusCircles) {
    PgScatterSpecies sp[2] = {};
    sp[0].density = 1;
    sp[0].weight_fn = half_weight;
    sp[1].density = 1;
    sp[1].accept_fn = reject_odd;
    sp[1].radius = 0.75f;
    PgScatterDesc d = {};
    d.region_min = v2{0, 0};
    d.region_max = v2{10, 10};
    d.species = sp;
    d.species_count = 2;
    d.grid = pg_scatter_grid_create(&alloc, d.region_min, d.region_max, 2.0f);
    pg_scatter_grid_insert(d.grid, 2.5f, 2.5f, 1.0f);  // a caller's circle keeps instances off it
    PgScatterResult r = run(d);
    EXPECT_EQ(r.species_start[1], 50u);  // the columns x < 5 weigh 0
    for (u32 i = 0; i < r.species_start[1]; ++i) EXPECT_GE(r.instances[i].position.x, 5.0f);
    for (u32 i = r.species_start[1]; i < r.count; ++i) {
        EXPECT_EQ(r.instances[i].hash & 1, 0u);
        EXPECT_EQ(r.instances[i].radius, 0.75f);
        for (u32 j = i + 1; j < r.count; ++j) {
            f32 dx = r.instances[i].position.x - r.instances[j].position.x, dz = r.instances[i].position.z - r.instances[j].position.z;
            EXPECT_GE(dx * dx + dz * dz, 1.5f * 1.5f);
        }
    }
    // Each accepted radius instance is inserted into the caller's grid: one circle per species 1
    // instance, plus the caller's own.
    EXPECT_EQ(d.grid->circles.count, 1 + r.count - r.species_start[1]);
    for (u32 i = r.species_start[1]; i < r.count; ++i) {
        f32 dx = r.instances[i].position.x - 2.5f, dz = r.instances[i].position.z - 2.5f;
        EXPECT_GE(dx * dx + dz * dz, 1.75f * 1.75f);
    }
}

// The up component 0.6 of the eastern normal is below the min_up of 0.7 used below.
v3* steep_east(v3* out, void*, f32 x, f32) {
    *out = x < 5.0f ? v3{0, 1, 0} : v3{0.8f, 0.6f, 0};
    return out;
}
f32 ramp(void*, f32 x, f32) { return x; }

// With uniform_scale, only the x range 2 to 3 sets all three axes. Without a height callback, y is
// just y_offset.
TEST_F(PgScatter, SlopeHeightScaleYawAndTilt) {
    PgScatterSpecies sp = {};
    sp.density = 4;
    sp.min_up = 0.7f;
    sp.uniform_scale = 1;
    sp.scale_min = v3{2, 0, 0};
    sp.scale_max = v3{3, 9, 9};
    sp.yaw_min = 0.5f;
    sp.yaw_max = 1.0f;
    sp.align = 1.0f;
    sp.y_offset = 0.25f;
    PgScatterDesc d = {};
    d.region_min = v2{0, 0};
    d.region_max = v2{10, 10};
    d.species = &sp;
    d.species_count = 1;
    d.normal_fn = steep_east;
    PgScatterResult r = run(d);
    EXPECT_GT(r.count, 150u);
    for (u32 i = 0; i < r.count; ++i) {
        const PgScatterInstance& in = r.instances[i];
        EXPECT_LT(in.position.x, 5.0f);  // the steep half fails min_up
        EXPECT_EQ(in.position.y, 0.25f);
        EXPECT_EQ(in.scale.x, in.scale.y);
        EXPECT_EQ(in.scale.x, in.scale.z);
        EXPECT_GE(in.scale.x, 2.0f);
        EXPECT_LE(in.scale.x, 3.0f);
        f32 yaw = 2.0f * atan2f(in.rotation.y, in.rotation.w);  // flat ground: no tilt
        EXPECT_GE(yaw, 0.5f - 1e-6f);
        EXPECT_LE(yaw, 1.0f + 1e-6f);
    }
    // Full alignment on a slope turns the up axis onto the ground normal.
    sp.min_up = 0;
    // Starting at x = 5 leaves only steep ground, accepted now that min_up is 0, so the first
    // instance shows the full align tilt.
    d.region_min = v2{5, 0};
    r = run(d);
    ASSERT_GT(r.count, 0u);
    v3 up = quat_rotate(r.instances[0].rotation, v3{0, 1, 0});
    EXPECT_TRUE(v3_near(up, v3{0.8f, 0.6f, 0}, 1e-5f));

    // A height window over a ramp keeps only 2 <= x <= 4; without a normal callback the slope
    // comes from central differences of the height.
    PgScatterSpecies w = {};
    w.density = 4;
    w.height_min = 2;
    w.height_max = 4;
    d = PgScatterDesc{};
    d.region_min = v2{0, 0};
    d.region_max = v2{10, 10};
    d.species = &w;
    d.species_count = 1;
    d.height_fn = ramp;
    r = run(d);
    EXPECT_GT(r.count, 50u);
    for (u32 i = 0; i < r.count; ++i) {
        EXPECT_GE(r.instances[i].position.x, 2.0f);
        EXPECT_LE(r.instances[i].position.x, 4.0f);
        EXPECT_EQ(r.instances[i].position.y, r.instances[i].position.x);
        // The ramp rises 1 per unit x, so the normal is (-1, 1, 0) normalised; -0.5 / sqrt(0.5)
        // equals -sqrt(0.5), about -0.707.
        EXPECT_TRUE(v3_near(r.instances[i].normal, v3{-0.5f / sqrtf(0.5f), 0.5f / sqrtf(0.5f), 0}, 1e-5f));
    }
}

// A 16 unit extent at cell size 4 gives 16 / 4 + 1 = 5 columns and rows.
TEST_F(PgScatter, GridCircles) {
    PgScatterGrid* g = pg_scatter_grid_create(&alloc, v2{0, 0}, v2{16, 16}, 4);
    EXPECT_EQ(g->cols, 5);
    EXPECT_EQ(g->rows, 5);
    EXPECT_EQ(pg_scatter_grid_try_add(g, 5, 5, 1), 1u);
    EXPECT_EQ(pg_scatter_grid_try_add(g, 7, 5, 1), 1u);    // touching exactly: not an overlap
    // (6.5, 6) lies about 1.12 from (7, 5), under the radius sum 2, so it is refused. (6, 5) lies
    // 1 from both centres, inside 1 + 0.1.
    EXPECT_EQ(pg_scatter_grid_try_add(g, 6.5f, 6, 1), 0u);
    EXPECT_EQ(pg_scatter_grid_is_free(g, 6, 5, 0.1f), 0u);
    pg_scatter_grid_insert(g, -50, -50, 2);  // wholly outside: not stored
    EXPECT_EQ(g->circles.count, 2u);
    EXPECT_EQ(pg_scatter_grid_is_free(g, -50, -50, 2), 1u);
    EXPECT_EQ(pg_scatter_grid_is_free(g, 100, 5, 200), 0u);  // a query covering the grid sees its circles
    for (u32 i = 0; i < 600; ++i) pg_scatter_grid_insert(g, (f32)(i % 16), (f32)(i / 40), 0.01f);  // growth
    EXPECT_EQ(g->circles.count, 602u);
    // i = 575 puts a circle exactly at (15, 14), so this query overlaps it.
    EXPECT_EQ(pg_scatter_grid_is_free(g, 15, 14, 0.5f), 0u);
}

TEST_F(PgScatter, MisuseIsFatal) {
    PgScatterSpecies sp[33] = {};
    for (PgScatterSpecies& s : sp) s.density = 1;
    PgScatterDesc d = {};
    d.region_max = v2{1, 1};
    d.species = sp;
    d.species_count = 33;
    EXPECT_DEATH(run(d), rx("assert triggered: pg_scatter: 33 species past the limit of 32"));
    d.species_count = 2;
    sp[1].density = 0;
    EXPECT_DEATH(run(d), rx("assert triggered: pg_scatter: species 1 has no density"));
    sp[1].density = 1;
    d.region_max = v2{50000, 50000};
    // At density 1 a 50000 region spans 50000 + 1 = 50001 cells per axis, and 50001 squared is
    // 2500100001. The grid case below is 1e6 / 0.5 + 1 = 2000001 per axis, squared.
    EXPECT_DEATH(run(d), rx("assert triggered: pg_scatter: species 0 covers 2500100001 cells; raise its cell size or shrink the region"));
    EXPECT_DEATH(pg_scatter_grid_create(&alloc, v2{0, 0}, v2{1, 1}, 0), rx("assert triggered: pg_scatter_grid_create: cell_size must be > 0"));
    EXPECT_DEATH(pg_scatter_grid_create(&alloc, v2{0, 0}, v2{1e6f, 1e6f}, 0.5f),
                 rx("assert triggered: pg_scatter_grid_create: the grid covers 4000004000001 cells; raise its cell size or shrink the region"));
}

}  // namespace
