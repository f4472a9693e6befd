// Prop meshes: the quad and box layout, faceting, the welded blob, rocks, the spire's height, ribbed
// tubes, cacti and their draws, shrubs and their shading, ocotillo, the sign's arrow face and each
// world's plants; one random state and table give the same bytes every time.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "dravella/dv_circuits.h"
#include "dravella/dv_prop_meshes.h"
#include "engine/procgen/pg_curve.h"
#include "lib/random.h"
#include "lib/thread_context.h"

namespace {

// Fixture for the mesh tests. Each test gets an installed thread context, a 256 MB arena and a
// DvPropMeshContext that points at the fixture's own `rng` and `perm`, so the generators draw from
// `rng` and advance it in place.
struct PropMeshTest : ::testing::Test {
    ThreadContext context = {};
    Arena* arena = nullptr;
    NoisePerm perm = {};
    u32 rng = 0;
    DvPropMeshContext ctx = {};

    void SetUp() override {
        // The thread context is installed before the arena and noise table are built. TearDown
        // destroys its two temp arenas along with the main arena.
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
        arena = arena_create(KX_MB(256), 0);
        // Every test starts from seed 1234 unless it calls reset itself.
        reset(1234u);
    }
    void TearDown() override {
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
        arena_destroy(arena);
    }
    // A fresh arena, state and table for the seed.
    void reset(u32 seed) {
        // Meshes built earlier live in this arena. Copy out anything still needed before calling
        // reset again, as the cut-rock test does with `kept`.
        arena_reset(arena);
        ctx = {};
        ctx.arena = arena;
        allocator_from_arena(&ctx.allocator, arena);
        // The noise table is seeded from seed + 5, so the table and the rng state both follow from
        // the one seed. Two resets with the same seed reproduce the same meshes.
        noise_perm_init(&perm, (i32)seed + 5, &ctx.allocator);
        rng = seed;
        ctx.rng = &rng;
        ctx.perm = &perm;
    }
    // How many draws the state advanced from `from` to reach `to`.
    static u32 draws_between(u32 from, u32 to) {
        // Steps a copy of `from` with mulberry32 until it equals `to`, counting the steps. The
        // 100000 cap means a state that is never reached returns 100000 instead of looping
        // forever.
        u32 s = from, n = 0;
        while (s != to && n < 100000) rng_mulberry32(&s), ++n;
        return n;
    }
};

// Highest y over all positions, or -1e30 for a mesh with no vertices.
f32 max_y(const PgMesh* m) {
    f32 y = -1e30f;
    for (u32 i = 0; i < m->positions.count; ++i) y = fmaxf(y, m->positions.items[i].y);
    return y;
}
// Lowest y over all positions, or 1e30 for a mesh with no vertices.
f32 min_y(const PgMesh* m) {
    f32 y = 1e30f;
    for (u32 i = 0; i < m->positions.count; ++i) y = fminf(y, m->positions.items[i].y);
    return y;
}

// Concatenates the raw bytes of positions, normals, uvs and indices, and of colours only when the
// mesh has the colour attribute. Two meshes give equal vectors only if every float matches bit for
// bit.
std::vector<u8> bytes_of(const PgMesh* m) {
    std::vector<u8> out;
    auto add = [&](const void* p, size_t n) { out.insert(out.end(), (const u8*)p, (const u8*)p + n); };
    add(m->positions.items, m->positions.count * sizeof(v3));
    add(m->normals.items, m->normals.count * sizeof(v3));
    add(m->uvs.items, m->uvs.count * sizeof(v2));
    add(m->indices.items, m->indices.count * sizeof(u32));
    if (m->attributes & PG_MESH_ATTR_COLORS) add(m->colors.items, m->colors.count * sizeof(v4));
    return out;
}

bool same_color(v4 a, v4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Every undirected edge of a closed mesh borders exactly two triangles.
bool closed(const PgMesh* m) {
    // Each edge is keyed by (smaller, larger) index, so both windings of a shared edge add to the
    // same count.
    std::map<std::pair<u32, u32>, u32> edges;
    // The `t + 2 < count` test skips a trailing partial triangle.
    for (u32 t = 0; t + 2 < m->indices.count; t += 3) {
        for (u32 k = 0; k < 3; ++k) {
            u32 a = m->indices.items[t + k], b = m->indices.items[t + (k + 1) % 3];
            edges[{KX_MIN(a, b), KX_MAX(a, b)}] += 1;
        }
    }
    for (auto& e : edges) {
        if (e.second != 2) return false;
    }
    // An empty index list counts as not closed.
    return !edges.empty();
}

TEST_F(PropMeshTest, BoxFacesLieOnTheirSidesAndFaceOutwards) {
    PgMesh* m = dv_prop_mesh_new(&ctx);
    dv_prop_mesh_add_box(m, 2.0f, 4.0f, 6.0f);
    // 6 faces × 4 corners gives 24 vertices, and 2 triangles per face gives 12.
    ASSERT_EQ(pg_mesh_vertex_count(m), 24u);
    ASSERT_EQ(pg_mesh_triangle_count(m), 12u);
    // Faces are expected in the order +x, -x, +y, -y, +z, -z, with vertices 4f..4f+3 belonging to
    // face f.
    const v3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Half extents of the 2×4×6 box. Every corner sits at ±half on each axis.
    const f32 half[3] = {1.0f, 2.0f, 3.0f};
    for (u32 f = 0; f < 6; ++f) {
        std::set<std::pair<f32, f32>> uvs;
        for (u32 v = 4 * f; v < 4 * f + 4; ++v) {
            v3 p = m->positions.items[v], n = m->normals.items[v];
            EXPECT_EQ(n.x, normals[f].x) << "face " << f;
            EXPECT_EQ(n.y, normals[f].y) << "face " << f;
            EXPECT_EQ(n.z, normals[f].z) << "face " << f;
            for (u32 a = 0; a < 3; ++a) EXPECT_EQ(fabsf(v3_at(p, a)), half[a]) << "face " << f << " vertex " << v;
            // Face f lies at distance half[f / 2] along its normal. For example, face 3 (-y) has
            // p.y = -2 and n.y = -1, so the dot product is 2.
            EXPECT_EQ(v3_dot(p, n), half[f / 2]);
            uvs.insert({m->uvs.items[v].x, m->uvs.items[v].y});
        }
        // Each face's four corners cover the whole 0..1 UV square, one corner per UV.
        EXPECT_EQ(uvs, (std::set<std::pair<f32, f32>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}})) << "face " << f;
    }
    // Counter-clockwise seen from outside: every face normal points away from the centre.
    for (u32 t = 0; t < 12; ++t) {
        const u32* i = m->indices.items + 3 * t;
        v3 p0 = m->positions.items[i[0]], p1 = m->positions.items[i[1]], p2 = m->positions.items[i[2]];
        // The cross product of two edges gives the winding's own normal. A positive dot with the
        // stored normal means the triangle is counter-clockwise seen from outside.
        v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
        EXPECT_GT(v3_dot(n, m->normals.items[i[0]]), 0.0f) << "triangle " << t;
    }
    // No corner is shared between faces, so every edge borders a single triangle and closed() must
    // fail.
    EXPECT_TRUE(closed(m) == false);  // every face has its own corners
}

TEST_F(PropMeshTest, FacetGivesEveryTriangleItsOwnVerticesAndFaceNormal) {
    PgMesh* src = dv_prop_mesh_new(&ctx);
    v3 up = {0, 1, 0};
    // Vertices 1, 3 and 4 all lie on the x axis, which makes the third triangle degenerate.
    v3 ps[5] = {{0, 0, 0}, {1, 0, 0}, {0, 0, -1}, {2, 0, 0}, {3, 0, 0}};
    // Each UV is taken from (x, z), so every output vertex's UV can be traced back to its source
    // vertex.
    for (v3& p : ps) pg_mesh_add_vertex(src, &p, &up, v2{p.x, p.z});
    pg_mesh_add_triangle(src, 0, 1, 2);  // faces +y
    pg_mesh_add_triangle(src, 0, 2, 1);  // faces -y
    pg_mesh_add_triangle(src, 1, 3, 4);  // degenerate: on one line
    v4 red = {1, 0, 0, 1};
    // Colours are switched on, and then vertex 2 gets its own colour, so copying from the wrong
    // source index would show up as a colour mismatch.
    pg_mesh_set_colors(src, 0, &red);
    src->colors.items[2] = v4{0, 0, 1, 1};
    PgMesh* f = dv_prop_mesh_facet(&ctx, src);
    // Three triangles, each with three vertices of its own, give 9 vertices.
    ASSERT_EQ(pg_mesh_vertex_count(f), 9u);
    ASSERT_EQ(pg_mesh_triangle_count(f), 3u);
    ASSERT_TRUE(f->attributes & PG_MESH_ATTR_COLORS);
    // The degenerate third triangle is expected to get (0, 1, 0), not a zero or non-finite normal.
    const v3 expect[3] = {{0, 1, 0}, {0, -1, 0}, {0, 1, 0}};
    for (u32 t = 0; t < 3; ++t) {
        for (u32 k = 0; k < 3; ++k) {
            u32 v = 3 * t + k, s = src->indices.items[3 * t + k];
            // Output indices run in order: triangle t uses vertices 3t, 3t + 1 and 3t + 2.
            EXPECT_EQ(f->indices.items[3 * t + k], v);
            // memcmp requires bit-identical copies of the source position and UV.
            EXPECT_EQ(memcmp(&f->positions.items[v], &src->positions.items[s], sizeof(v3)), 0);
            EXPECT_EQ(memcmp(&f->uvs.items[v], &src->uvs.items[s], sizeof(v2)), 0);
            EXPECT_TRUE(same_color(f->colors.items[v], src->colors.items[s]));
            v3 n = f->normals.items[v];
            EXPECT_TRUE(n.x == expect[t].x && n.y == expect[t].y && n.z == expect[t].z) << "triangle " << t;
        }
    }
    // A source mesh without colours must give a faceted mesh without the colour attribute.
    PgMesh* plain = dv_prop_mesh_new(&ctx);
    pg_mesh_add_vertex(plain, &ps[0], &up, v2{0, 0});
    pg_mesh_add_vertex(plain, &ps[1], &up, v2{0, 0});
    pg_mesh_add_vertex(plain, &ps[2], &up, v2{0, 0});
    pg_mesh_add_triangle(plain, 0, 1, 2);
    EXPECT_FALSE(dv_prop_mesh_facet(&ctx, plain)->attributes & PG_MESH_ATTR_COLORS);
}

TEST_F(PropMeshTest, BlobIsAWeldedClosedIcosphere) {
    struct Case {
        u32 detail, vertices, triangles;
    } cases[] = {{0, 12, 20}, {1, 42, 80}, {2, 92, 180}};  // each face cut into (detail + 1)^2
    for (const Case& c : cases) {
        u32 before = rng;
        PgMesh* b = dv_prop_mesh_blob(&ctx, c.detail);
        // The blob leaves `rng` untouched, so using it inside another generator does not shift
        // that generator's draws.
        EXPECT_EQ(rng, before) << "the blob draws nothing";
        EXPECT_EQ(pg_mesh_vertex_count(b), c.vertices) << "detail " << c.detail;
        EXPECT_EQ(pg_mesh_triangle_count(b), c.triangles) << "detail " << c.detail;
        std::set<std::tuple<f32, f32, f32>> seen;
        for (u32 i = 0; i < b->positions.count; ++i) {
            v3 p = b->positions.items[i];
            seen.insert({p.x, p.y, p.z});
            // Every vertex lies on the unit sphere to within 2e-4.
            EXPECT_NEAR(v3_length(p), 1.0f, 2e-4f);
        }
        // The number of distinct positions equals the vertex count, so the mesh is welded with no
        // duplicates.
        EXPECT_EQ(seen.size(), (size_t)c.vertices) << "no two vertices share a position";
        EXPECT_TRUE(closed(b)) << "detail " << c.detail;
    }
}

TEST_F(PropMeshTest, RockWithoutCutsIsOnlyDisplacedSquashedAndLifted) {
    // The reference blob uses the same detail the rock is built from, and both come from the same
    // context.
    PgMesh* blob = dv_prop_mesh_blob(&ctx, 2);
    u32 before = rng;
    PgMesh* rock = dv_prop_mesh_rock(&ctx, 2, 1.0f, 0);
    // With zero cuts the rock takes exactly three draws.
    EXPECT_EQ(draws_between(before, rng), 3u) << "three noise offsets";
    ASSERT_EQ(rock->positions.count, blob->positions.count);
    ASSERT_EQ(rock->indices.count, blob->indices.count);
    // The rock keeps the detail-2 blob's index list byte for byte; only positions change.
    EXPECT_EQ(memcmp(rock->indices.items, blob->indices.items, rock->indices.count * 4), 0);
    for (u32 i = 0; i < rock->positions.count; ++i) {
        v3 p = blob->positions.items[i], q = rock->positions.items[i];
        // Removes the rock's 0.18 lift before comparing directions.
        f32 y = q.y - 0.18f;
        // Above the squash the vertex only moved along its own direction from the centre.
        if (y >= -0.12f) {
            // A vertex at or above -0.12 is only pushed radially, so its unlifted position is
            // parallel to the blob vertex: the cross product is near zero and the dot product is
            // positive.
            v3 c = v3_cross(p, v3{q.x, y, q.z});
            EXPECT_LT(v3_length(c), 1e-4f) << "vertex " << i;
            EXPECT_GT(v3_dot(p, v3{q.x, y, q.z}), 0.0f);
        } else {
            // Undo the squash: y = 0.25 y' - 0.09 with y' < -0.12.
            f32 orig = (y + 0.09f) / 0.25f;
            EXPECT_LT(orig, -0.12f + 1e-4f);
            v3 c = v3_cross(p, v3{q.x, orig, q.z});
            // The looser 1e-3 tolerance allows for the inverse multiplying float error by 4.
            EXPECT_LT(v3_length(c), 1e-3f) << "vertex " << i;
        }
    }
    // A flat rock's top stays low: heights scale by 0.38 before the lift.
    reset(99);
    // Both rocks come from seed 99, so they share noise offsets and differ only in the height
    // factor.
    f32 tall = max_y(dv_prop_mesh_rock(&ctx, 2, 1.0f, 0));
    reset(99);
    f32 flat = max_y(dv_prop_mesh_rock(&ctx, 2, 0.38f, 0));
    // Only the unlifted height scales, so the top measured from 0.18 scales exactly by 0.38.
    EXPECT_NEAR(flat - 0.18f, 0.38f * (tall - 0.18f), 1e-5f);
    EXPECT_LT(flat, 0.18f + 0.38f * 1.65f);
}

TEST_F(PropMeshTest, RockCutsFlattenAndDrawFourValuesEach) {
    // reset(7) before each cut count and again before the uncut rock gives both rocks the same
    // first three offsets.
    for (u32 cuts : {1u, 2u, 3u, 4u}) {
        reset(7);
        u32 before = rng;
        PgMesh* cut = dv_prop_mesh_rock(&ctx, 2, 1.0f, cuts);
        // Three offsets plus four draws per cut; for example, 2 cuts take 11 draws.
        EXPECT_EQ(draws_between(before, rng), 3u + 4u * cuts);
        // Copied out because the following reset(7) reuses the arena the mesh lives in.
        std::vector<v3> kept(cut->positions.items, cut->positions.items + cut->positions.count);
        reset(7);
        PgMesh* whole = dv_prop_mesh_rock(&ctx, 2, 1.0f, 0);
        // The same offsets: only vertices beyond a plane move, and only inwards.
        u32 moved = 0;
        for (u32 i = 0; i < whole->positions.count; ++i) {
            v3 a = kept[i], b = whole->positions.items[i];
            // A bitwise-equal vertex was not touched by any cut.
            if (memcmp(&a, &b, sizeof(v3)) == 0) continue;
            moved += 1;
            // A moved vertex may not end farther from (0, 0.18, 0) than it was, so cuts only pull
            // vertices inwards.
            EXPECT_LT(a.x * a.x + (a.y - 0.18f) * (a.y - 0.18f) + a.z * a.z,
                      b.x * b.x + (b.y - 0.18f) * (b.y - 0.18f) + b.z * b.z + 1e-5f);
        }
        // At least one vertex moves and at least one stays, so every cut count really slices the
        // rock without flattening all of it.
        EXPECT_GT(moved, 0u) << cuts << " cuts";
        EXPECT_LT(moved, whole->positions.count) << cuts << " cuts";
    }
}

TEST_F(PropMeshTest, SpireTopIsExactlyOneUnitHigh) {
    for (u32 seed : {1u, 2u, 3u, 40u, 555u}) {
        reset(seed);
        PgMesh* s = dv_prop_mesh_spire(&ctx);
        // Exact equality: the spire's highest vertex must be exactly 1.0 for every seed.
        EXPECT_EQ(max_y(s), 1.0f) << "seed " << seed;
        EXPECT_LT(min_y(s), 0.1f);
        // Three or four layers, a neck and a cap, each a welded detail-1 blob of 42 vertices.
        u32 n = pg_mesh_vertex_count(s);
        // 5 × 42 = 210 or 6 × 42 = 252 vertices, depending on the layer count.
        EXPECT_TRUE(n == 5 * 42 || n == 6 * 42) << n;
    }
}

TEST_F(PropMeshTest, RibbedTubeNarrowsToItsTip) {
    PgCurve3 line;
    v3 a = {0, 0, 0}, b = {0, 2, 0};
    // A straight centreline from the origin up to (0, 2, 0).
    pg_curve_segment_line(&line, &a, &b);
    PgMesh* t = dv_prop_mesh_ribbed_tube(&ctx, &line, 0.5f, 4, 16, 10, 0.2f);
    // 10 segments along and 16 around give 11 rings of 17 vertices; the radius lambda indexes ring
    // × 17 + i.
    ASSERT_EQ(pg_mesh_vertex_count(t), 11u * 17u);
    auto radius = [&](u32 ring, u32 i) {
        v3 p = t->positions.items[ring * 17 + i];
        // Distance from the y axis, which is the tube's centreline.
        return sqrtf(p.x * p.x + p.z * p.z);
    };
    // Ring 0: rib troughs (0.88 r) at i = 0, 4, 8 ... and crests (1.0 r) in between.
    EXPECT_NEAR(radius(0, 0), 0.44f, 1e-4f);
    EXPECT_NEAR(radius(0, 2), 0.5f, 1e-4f);
    // Rings up to t = 0.8 keep full width; ring 9 (t = 0.9) is rounded; the last is a point.
    EXPECT_NEAR(radius(8, 2), 0.5f, 1e-4f);
    // sqrt(0.75) = sqrt(1 - 0.5²): ring 9 lies halfway into the rounded last 0.2 of the length.
    EXPECT_NEAR(radius(9, 2), 0.5f * sqrtf(0.75f), 1e-4f);
    // The tip ring keeps 0.02 of the radius instead of collapsing to zero.
    EXPECT_NEAR(radius(10, 2), 0.5f * 0.02f, 1e-5f);
    // Vertex 0 of the tip ring sits at the curve's end, 2 up.
    EXPECT_NEAR(t->positions.items[10 * 17].y, 2.0f, 1e-5f);
}

TEST_F(PropMeshTest, CactusDrawsItsHeightArmPhaseAndFourValuesPerArm) {
    struct Case {
        u32 arms, draws;
    } cases[] = {{0, 1}, {1, 6}, {2, 10}, {3, 14}};
    v4 green = dv_prop_mesh_color(0x4F9A4A);
    for (const Case& c : cases) {
        reset(31);
        u32 before = rng;
        PgMesh* m = dv_prop_mesh_cactus(&ctx, c.arms);
        EXPECT_EQ(draws_between(before, rng), c.draws) << c.arms << " arms";
        // The trunk is 15 rings of 25 vertices; each arm adds 15 rings of 17.
        EXPECT_EQ(pg_mesh_vertex_count(m), 15u * 25u + c.arms * 15u * 17u);
        // Every vertex, trunk and arms alike, carries the same colour.
        for (u32 i = 0; i < m->colors.count; ++i) ASSERT_TRUE(same_color(m->colors.items[i], green));
        if (c.arms == 0) {
            // One 3-unit trunk: from 0.3 below the ground to 3 up.
            EXPECT_NEAR(max_y(m), 3.0f, 1e-5f);
            EXPECT_NEAR(min_y(m), -0.3f, 1e-5f);
        } else {
            // With any arms, the top reaches above 4.2.
            EXPECT_GT(max_y(m), 4.2f);
        }
    }
}

TEST_F(PropMeshTest, BarrelCactusBulgesAndCarriesFiveToSevenFlowers) {
    for (u32 seed : {3u, 8u, 21u, 77u}) {
        reset(seed);
        PgMesh* m = dv_prop_mesh_barrel_cactus(&ctx, 0xFFD23A);
        // The body is 9 rings of 25 vertices. The rest must split into whole 60-vertex flowers.
        u32 body = 9 * 25, flowers = (pg_mesh_vertex_count(m) - body) / 60;
        EXPECT_EQ((pg_mesh_vertex_count(m) - body) % 60, 0u);
        EXPECT_GE(flowers, 5u);
        EXPECT_LE(flowers, 7u);
        v4 yellow = dv_prop_mesh_color(0xFFD23A), body_color = dv_prop_mesh_color(0x5AA052);
        for (u32 i = 0; i < m->positions.count; ++i) {
            // Body vertices come first in the body colour, then every flower vertex in the colour
            // passed in.
            EXPECT_TRUE(same_color(m->colors.items[i], i < body ? body_color : yellow)) << i;
        }
        // The middle ring is a quarter wider than the radius of the straight tube at its crests.
        f32 widest = 0.0f;
        for (u32 i = 0; i < body; ++i) {
            v3 p = m->positions.items[i];
            widest = fmaxf(widest, sqrtf(p.x * p.x + p.z * p.z));
        }
        // 0.3 × 1.25 = 0.375, within 0.01.
        EXPECT_NEAR(widest, 0.3f * 1.25f, 0.01f);
    }
}

TEST_F(PropMeshTest, ShrubIsGreyShadedAndGainsNineFlowers) {
    reset(5);
    PgMesh* plain = dv_prop_mesh_shrub(&ctx, 5, 0);
    // The count argument gives that many 42-vertex detail-1 blobs: 5 gives 210.
    ASSERT_EQ(pg_mesh_vertex_count(plain), 5u * 42u);
    // Every shrub colour is a grey (all three channels equal) between 0.45 and 1, and opaque.
    for (u32 i = 0; i < plain->colors.count; ++i) {
        v4 c = plain->colors.items[i];
        EXPECT_EQ(c.x, c.y);
        EXPECT_EQ(c.y, c.z);
        EXPECT_GE(c.x, 0.45f);
        EXPECT_LE(c.x, 1.0f);
        EXPECT_EQ(c.w, 1.0f);
    }
    // The same seed again, so the flowering shrub's blobs draw from the same state.
    reset(5);
    PgMesh* flowering = dv_prop_mesh_shrub(&ctx, 4, 0xFFCF40);
    // 4 × 42 = 168 blob vertices plus 9 × 12 = 108 flower vertices.
    ASSERT_EQ(pg_mesh_vertex_count(flowering), 4u * 42u + 9u * 12u);
    v4 yellow = dv_prop_mesh_color(0xFFCF40);
    // Flower vertices follow the blobs; all carry the flower colour and sit above 0.3.
    for (u32 i = 4 * 42; i < flowering->positions.count; ++i) {
        EXPECT_TRUE(same_color(flowering->colors.items[i], yellow));
        EXPECT_GT(flowering->positions.items[i].y, 0.3f);
    }
    // With flowers added, the blobs still have equal red and blue channels.
    for (u32 i = 0; i < 4 * 42; ++i) EXPECT_EQ(flowering->colors.items[i].x, flowering->colors.items[i].z);
}

TEST_F(PropMeshTest, OcotilloIsAFanOfElevenRedTippedStems) {
    PgMesh* m = dv_prop_mesh_ocotillo(&ctx);
    // The vertices split evenly into 11 stems, with stem k owning [k × per, (k + 1) × per).
    u32 per = pg_mesh_vertex_count(m) / 11;
    ASSERT_EQ(pg_mesh_vertex_count(m) % 11, 0u);
    v4 tip = dv_prop_mesh_color(0xFF3A2A), stem = dv_prop_mesh_color(0x7A7040);
    for (u32 k = 0; k < 11; ++k) {
        u32 tips = 0, stems = 0;
        for (u32 i = k * per; i < (k + 1) * per; ++i) {
            tips += same_color(m->colors.items[i], tip);
            stems += same_color(m->colors.items[i], stem);
        }
        EXPECT_GT(tips, 0u) << "stem " << k;
        EXPECT_GT(stems, tips) << "stem " << k;
        // Each stem vertex is either tip or stem colour, with stem colour in the majority.
        EXPECT_EQ(tips + stems, per);
    }
    EXPECT_GT(max_y(m), 1.5f);
    // The fan stands taller than 1.5 and reaches no more than 0.2 below the ground.
    EXPECT_GE(min_y(m), -0.2f);
}

TEST_F(PropMeshTest, MirroredSignDiffersOnlyInTheArrowFacesU) {
    PgMesh* plain = dv_prop_mesh_sign(&ctx, 0);
    PgMesh* mirrored = dv_prop_mesh_sign(&ctx, 1);
    ASSERT_EQ(pg_mesh_vertex_count(plain), 48u);
    ASSERT_EQ(pg_mesh_vertex_count(mirrored), 48u);
    // Positions, normals and indices are bitwise identical between the two variants.
    EXPECT_EQ(memcmp(plain->positions.items, mirrored->positions.items, 48 * sizeof(v3)), 0);
    EXPECT_EQ(memcmp(plain->normals.items, mirrored->normals.items, 48 * sizeof(v3)), 0);
    EXPECT_EQ(memcmp(plain->indices.items, mirrored->indices.items, plain->indices.count * 4), 0);
    for (u32 v = 0; v < 48; ++v) {
        v2 a = plain->uvs.items[v], b = mirrored->uvs.items[v];
        // Vertices 16 to 19 form the arrow face, whose normal is +z. Mirroring maps u to 1 - u and
        // keeps v.
        if (v >= 16 && v <= 19) {
            EXPECT_EQ(b.x, 1.0f - a.x);
            EXPECT_EQ(b.y, a.y);
            EXPECT_GE(a.x, 0.0f);
            EXPECT_EQ(plain->normals.items[v].z, 1.0f);
        } else {
            // Every other vertex carries the UV (-1, -1), and mirroring leaves its u unchanged.
            EXPECT_EQ(a.x, -1.0f) << v;
            EXPECT_EQ(a.y, -1.0f) << v;
            EXPECT_EQ(b.x, -1.0f) << v;
        }
    }
    // Board from 0.75 to 1.55 up, its arrow face 0.08 forward; the post stands on the ground.
    EXPECT_FLOAT_EQ(plain->positions.items[16].z, 0.08f);
    EXPECT_FLOAT_EQ(max_y(plain), 1.55f);
    EXPECT_FLOAT_EQ(min_y(plain), 0.0f);
}

TEST_F(PropMeshTest, WorldPlantsByWorld) {
    // Filled per case by dv_world_info to look up the world's accent colour.
    DvWorldInfo info;
    struct Case {
        u32 world;
        b32 is_short;
        u32 vertices;
        u32 first_rgb;  // colour of vertex 0; 0 = the world's accent
        f32 top;
    } cases[] = {
        {1, 0, 0, 0, 4.6f},          // ice spike: accent, radius top 0
        {6, 0, 0, 0x40353C, 4.6f},    // plain dark column
        {6, 1, 0, 0x40353C, 0.7f},
        {3, 0, 0, 0x40353C, 4.6f},    // column with a glowing collar
        {2, 0, 0, 0x5E4934, 0.0f},    // tree: bark, then three canopy blobs
        {5, 1, 0, 0x5E4934, 0.0f},
        {4, 0, 48, 0x647680, 0.0f},   // crate (odd variant) and lid
    };
    for (const Case& c : cases) {
        // Every case uses seed 11 and variant 1.
        reset(11);
        u32 before = rng;
        PgMesh* m = dv_prop_mesh_world_plant(&ctx, c.world, 1, c.is_short);
        // World plants take no draws at all.
        EXPECT_EQ(rng, before) << "world plants draw nothing";
        dv_world_info(&info, c.world);
        // A first_rgb of 0 means the first vertex carries the accent.
        v4 first = dv_prop_mesh_color(c.first_rgb ? c.first_rgb : info.accent_color);
        ASSERT_GT(m->colors.count, 0u);
        EXPECT_TRUE(same_color(m->colors.items[0], first)) << "world " << c.world;
        // The vertex count is checked only where the case gives one (the 48-vertex crate).
        if (c.vertices) {
            EXPECT_EQ(pg_mesh_vertex_count(m), c.vertices);
        }
        // The top is checked only where the case gives a positive height.
        if (c.top > 0.0f) {
            EXPECT_NEAR(max_y(m), c.top, 1e-4f) << "world " << c.world;
        }
        // Every world plant has its lowest vertex at 0.
        EXPECT_NEAR(min_y(m), 0.0f, 1e-4f) << "world " << c.world;
        v4 accent = dv_prop_mesh_color(info.accent_color);
        u32 accented = 0;
        for (u32 i = 0; i < m->colors.count; ++i) accented += same_color(m->colors.items[i], accent);
        // The accent: the whole ice spike, the lava collar, the tree canopies; never the columns.
        switch (c.world) {
            // World 1 is accent throughout, worlds 6 and 4 have none, and worlds 3, 2 and 5 have
            // some.
            case 1: EXPECT_EQ(accented, m->colors.count); break;
            case 6: EXPECT_EQ(accented, 0u); break;
            case 3:
            case 2:
            case 5: EXPECT_GT(accented, 0u); break;
            default: EXPECT_EQ(accented, 0u); break;
        }
    }
    // Crates alternate colours by variant; the band around a tall one sits 2.8 + 0.42 j up.
    reset(11);
    // Variant 2 of world 4 gives the other crate colour and a taller crate whose top is at 5.2.
    PgMesh* even = dv_prop_mesh_world_plant(&ctx, 4, 2, 0);
    EXPECT_TRUE(same_color(even->colors.items[0], dv_prop_mesh_color(0xAA794D)));
    EXPECT_NEAR(max_y(even), 5.2f, 1e-4f);
    // Vertices 24 to 47 form the band box. With j = 2 its centre is 2.8 + 0.42 × 2 = 3.64, so
    // every vertex is 0.1 from it vertically and at x = ±1.
    for (u32 i = 24; i < 48; ++i) {
        EXPECT_TRUE(same_color(even->colors.items[i], dv_prop_mesh_color(0xE2B849)));
        EXPECT_NEAR(fabsf(even->positions.items[i].y - 3.64f), 0.1f, 1e-4f);
        EXPECT_NEAR(fabsf(even->positions.items[i].x), 1.0f, 1e-6f);
    }
}

TEST_F(PropMeshTest, SameStateAndTableGiveTheSameBytes) {
    // Resets to the seed, then concatenates the bytes of a fixed sequence of generators. Any
    // change in output or in draw count shifts what follows.
    auto build_all = [&](u32 seed) {
        reset(seed);
        std::vector<u8> out;
        auto add = [&](const PgMesh* m) {
            std::vector<u8> b = bytes_of(m);
            out.insert(out.end(), b.begin(), b.end());
        };
        add(dv_prop_mesh_rock(&ctx, 2, 0.62f, 3));
        add(dv_prop_mesh_spire(&ctx));
        add(dv_prop_mesh_cactus(&ctx, 2));
        add(dv_prop_mesh_barrel_cactus(&ctx, 0xFF5A8A));
        add(dv_prop_mesh_shrub(&ctx, 7, 0));
        add(dv_prop_mesh_ocotillo(&ctx));
        // Facets a detail-0 rock with two cuts.
        add(dv_prop_mesh_facet(&ctx, dv_prop_mesh_rock(&ctx, 0, 0.6f, 2)));
        add(dv_prop_mesh_world_plant(&ctx, 5, 3, 0));
        // The low byte of the final state catches a different total draw count even when the
        // meshes match.
        out.push_back((u8)rng);
        return out;
    };
    std::vector<u8> a = build_all(2024), b = build_all(2024), c = build_all(2025);
    EXPECT_EQ(a, b);
    // A different seed must change the bytes.
    EXPECT_NE(a, c);
}

}  // namespace
