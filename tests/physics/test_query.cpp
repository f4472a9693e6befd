/*
 * Tests segment casts against single colliders (boxes, triangles, terrain, meshes) and the world
 * queries built on a one-layer grid. physics_query_aabb calls a visitor for each accepted
 * candidate in walk order. The ray casts test candidates along that walk and report the closest
 * hit or the first one. The tests pin down fractions, normals and feature ids, null and NaN
 * inputs, exclusions and filter words, and compare box queries with a brute-force scan.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_query.h"
#include "engine/physics/physics_ray.h"
#include "engine/physics/physics_terrain.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// Casts from s to e against the body's collider at its position, rotation and uniform scale;
// nonzero means h was filled.
i32 ray(v3 s, v3 e, const ColliderBody& b, PhysicsRayHit* h) {
    return physics_ray_vs_collider(&s, &e, &b.collider, &b.pos, &b.rot, b.scale, h);
}

struct Visits {
    std::vector<std::pair<u32, u32>> seen;  // (id, slot)
};

// Records each candidate's id and slot in the order the query visits them, which later tests use
// to know the walk order.
void visit(const PhysicsQueryCandidate* c, void* user) { ((Visits*)user)->seen.push_back({c->id, c->slot}); }

struct World {
    TestArena arena;
    CollisionLayer layer;
    World(const std::vector<ColliderBody>& rows, CollisionGridDesc desc) {
        memset(&layer, 0, sizeof(layer));
        // The layer is built on one lane into the world's own arena, which therefore outlives
        // every query on it.
        lane_test_run(1, 0, [&](u32) { collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &arena.alloc); });
    }
};

}  // namespace

TEST(RayVsCollider, Boxes) {
    const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});
    PhysicsRayHit h;
    // Starting inside the box, the cast reports the exit face at x = 1, giving a fraction of 1/3
    // along the 3-unit segment.
    ASSERT_TRUE(ray({0, 0, 0}, {3, 0, 0}, box, &h));  // starts inside: the exit point
    EXPECT_NEAR(h.fraction, 0.3333333f, 1e-6f);
    expect_v3(h.point, {1, 0, 0}, 1e-6f, "exit point");
    expect_v3(h.normal, {1, 0, 0}, 0, "exit normal");
    EXPECT_EQ(h.feature, 0xFFFFFFFFu);
    ColliderBody far = box_row({10, 0, 0}, {1, 1, 1});
    far.scale = 2;
    ASSERT_TRUE(ray({10, 0, 0}, {16, 0, 0}, far, &h));
    EXPECT_NEAR(h.fraction, 0.3333333f, 1e-6f);
    // Scale 2 puts the face at x = 12, so the fraction is (12 - 10) / 6 = 1/3.
    expect_v3(h.point, {12, 0, 0}, 1e-5f, "scaled exit");
    EXPECT_FALSE(ray({-0.5f, 0, 0}, {0.5f, 0, 0}, box, &h));  // starts and ends inside
    EXPECT_FALSE(ray({-5, 2, 0}, {5, 2, 0}, box, &h));        // parallel, outside the slab
    ASSERT_TRUE(ray({-5, 0.5f, 0}, {5, 0.5f, 0}, box, &h));   // parallel, inside the slab
    expect_v3(h.normal, {-1, 0, 0}, 0, "entry face");
    // From (-2, -2, -2) the ray reaches the x, y and z faces at the same t = 0.5.
    ASSERT_TRUE(ray({-2, -2, -2}, {0, 0, 0}, box, &h));  // a corner: x wins the tie
    expect_v3(h.normal, {-1, 0, 0}, 0, "corner tie");
    ASSERT_TRUE(ray({0, -2, -2}, {0, 0, 0}, box, &h));  // an edge between y and z: y wins
    expect_v3(h.normal, {0, -1, 0}, 0, "edge tie");
    // Scales that are not positive and finite give no hit.
    for (f32 s : {0.0f, -1.0f, INFINITY, NAN}) {
        ColliderBody b = box;
        b.scale = s;
        EXPECT_FALSE(ray({-5, 0, 0}, {5, 0, 0}, b, &h)) << s;
    }
    ColliderBody odd = box;
    odd.collider.type = 9;
    EXPECT_FALSE(ray({-5, 0, 0}, {5, 0, 0}, odd, &h));
}

TEST(RayVsCollider, Triangles) {
    const TriangleCollider t = {{0, 0, 0}, {2, 0, 0}, {0, 0, 2}};
    PhysicsRayHit h;
    struct Case {
        const char* name;
        v3 s, d;
        bool hit;
        f32 fraction;
        v3 normal;
    } cases[] = {
        {"from above", {0.5f, 1, 0.5f}, {0, -2, 0}, true, 0.5f, {0, 1, 0}},
        {"from below", {0.5f, -1, 0.5f}, {0, 2, 0}, true, 0.5f, {0, -1, 0}},
        {"beside", {3, 1, 3}, {0, -2, 0}, false, 0, {}},
        {"ends on the plane", {0.5f, 1, 0.5f}, {0, -1, 0}, true, 1.0f, {0, 1, 0}},
        {"starts on the plane and leaves", {0.5f, 0, 0.5f}, {0, 1, 0}, false, 0, {}},
        {"in the plane from inside", {0.5f, 0, 0.5f}, {1, 0, 0}, false, 0, {}},
        {"in the plane from outside", {-1, 0, 0.5f}, {2, 0, 0}, true, 0.5f, {-1, 0, 0}},
        {"in the plane passing by", {-1, 0, -1}, {4, 0, 0}, false, 0, {}},
        {"in the plane along an edge line", {-2, 0, 0}, {4, 0, 0}, true, 0.5f, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // s is the start and d the offset to the end. For "from above", y falls from 1 to -1 and
        // crosses y = 0 at t = 0.5, and the normal faces the start's side.
        const bool got = physics_segment_vs_triangle(&c.s, &c.d, &t, &h);
        EXPECT_EQ(got, c.hit) << c.name;
        if (!got || !c.hit) continue;
        EXPECT_NEAR(h.fraction, c.fraction, 1e-6f) << c.name;
        // A zero expected normal means the normal is not checked, as for the run along the edge
        // line, which reaches the corner at t = 0.5.
        if (v3_length_sq(c.normal) > 0) expect_v3(h.normal, c.normal, 1e-6f, c.name);
    }
}

TEST(RayVsCollider, TerrainAndMesh) {
    TestArena arena;
    std::vector<i16> heights(11 * 11, 0);
    heights[5 * 11 + 5] = 10;  // a spike
    // 10 by 10 cells over 11 by 11 samples with a vertical scale of 0.1, so the spike of 10 rises
    // to height 1 at x = 5, z = 5.
    const Collider t = terrain_collider_build(heights.data(), 10, 10, v3{1, 0.1f, 1}, nullptr, nullptr, nullptr, arena.arena);
    ColliderBody ground;
    memset(&ground, 0, sizeof(ground));
    ground.collider = t;
    ground.rot = quat_identity();
    ground.scale = 1;
    PhysicsRayHit h;
    // At (2.5, 2.5) the ground is flat at y = 0, halfway down the segment from y = 5 to y = -5.
    ASSERT_TRUE(ray({2.5f, 5, 2.5f}, {2.5f, -5, 2.5f}, ground, &h));
    EXPECT_NEAR(h.fraction, 0.5f, 1e-6f);
    expect_v3(h.normal, {0, 1, 0}, 1e-6f, "flat ground");
    EXPECT_EQ(h.feature, 0xFFFFFFFFu);
    // A long ray far outside the grid: ranges are clamped before they become integers.
    EXPECT_FALSE(ray({-1e30f, 5, -1e30f}, {-1e29f, 5, 1e30f}, ground, &h));
    // Along x at height 0.5 through the spike: the nearest of the spike's faces.
    ASSERT_TRUE(ray({0, 0.5f, 5}, {10, 0.5f, 5}, ground, &h));
    EXPECT_NEAR(h.point.x, 4.5f, 1e-5f);  // the grid line rises from 0 at x = 4 to 1 at x = 5

    const std::vector<v3> v = {{5, 0, 0}, {6, 0, 1}, {5, 0, 1}, {0, 1, 0}, {1, 1, 1}, {0, 1, 1}};
    const std::vector<i32> idx = {0, 2, 1, 3, 5, 4};
    MeshColliderBlob* m = nullptr;
    lane_test_run(1, 0, [&](u32) { m = mesh_collider_cook(v.data(), idx.data(), 2, &arena.alloc); });
    ColliderBody mesh;
    memset(&mesh, 0, sizeof(mesh));
    mesh.collider.type = ColliderType_TriMesh;
    mesh.collider.trimesh = m;
    mesh.rot = quat_identity();
    mesh.scale = 1;
    // Input triangle 0 lies at y = 0 over x in [5, 6]; input triangle 1 lies at y = 1 over x in
    // [0, 1].
    ASSERT_TRUE(ray({5.2f, 3, 0.5f}, {5.2f, -3, 0.5f}, mesh, &h));
    EXPECT_EQ(h.feature, 1u);  // input triangle 0 sorts after input triangle 1 (min x 5 > 0)
    ASSERT_TRUE(ray({0.2f, 3, 0.5f}, {0.2f, -3, 0.5f}, mesh, &h));
    EXPECT_EQ(h.feature, 0u);
    // The cast from y = 3 to y = -3 meets y = 1 after 2 of its 6 units.
    EXPECT_NEAR(h.fraction, 2.0f / 6.0f, 1e-6f);
}

TEST(PhysicsQuery, ThreeSpheresBox) {
    const std::vector<ColliderBody> rows = {sphere_row({2, 0, 0}, 0.5f), sphere_row({0, 0, 0}, 0.5f), sphere_row({1, 0, 0}, 0.5f)};
    World w(rows, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}});
    // Only the sphere at x = 1 reaches into [0.6, 1.4]: the others end at 0.5 or begin at 1.5.
    const f32 box[6] = {0.6f, -1, -1, 1.4f, 1, 1};
    const PhysicsQueryExclusion none = {nullptr, 0};
    Visits v;
    physics_query_aabb(box, &w.layer, 0, &none, visit, &v);
    ASSERT_EQ(v.seen.size(), 1u);
    EXPECT_EQ(v.seen[0].first, 2u);
    EXPECT_EQ(v.seen[0].second, 1u);
    // Null world: no callback; null exclusion: nothing excluded.
    v.seen.clear();
    physics_query_aabb(box, nullptr, 0, &none, visit, &v);
    EXPECT_TRUE(v.seen.empty());
    physics_query_aabb(box, &w.layer, 0, nullptr, visit, &v);
    EXPECT_EQ(v.seen.size(), 1u);
    // The exclusion of this world's row 2 removes it; one naming another world does not.
    v.seen.clear();
    // Exclusion compares world pointers. Any other address, here the box array cast to a world
    // pointer, excludes nothing.
    const PhysicsQueryExclusion self = {&w.layer, 2}, other = {(const PhysicsWorld*)&box, 2};
    physics_query_aabb(box, &w.layer, 0, &self, visit, &v);
    EXPECT_TRUE(v.seen.empty());
    physics_query_aabb(box, &w.layer, 0, &other, visit, &v);
    EXPECT_EQ(v.seen.size(), 1u);
    // Filters: query category 2 against a row with mask 1 fails.
    std::vector<ColliderBody> filtered = rows;
    filtered[2].filter = {2, 1, 0};
    World fw(filtered, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}});
    v.seen.clear();
    // The filter word is a category in the low 32 bits and a mask in the high bits, and each
    // side's category must share a bit with the other's mask. Against a row with category 2 and
    // mask 1, the query 2 | 2 << 32 gives 2 & 1 = 0 and is rejected, while 1 | 2 << 32 passes both
    // tests.
    physics_query_aabb(box, &fw.layer, (u64)2 | ((u64)2 << 32), &none, visit, &v);
    EXPECT_TRUE(v.seen.empty());
    physics_query_aabb(box, &fw.layer, (u64)1 | ((u64)2 << 32), &none, visit, &v);
    EXPECT_EQ(v.seen.size(), 1u);
    // NaN bound: nothing.
    v.seen.clear();
    const f32 nan_box[6] = {NAN, -1, -1, 1.4f, 1, 1};
    physics_query_aabb(nan_box, &w.layer, 0, &none, visit, &v);
    EXPECT_TRUE(v.seen.empty());
    // Null world casts: 0.
    PhysicsRayHit h;
    u32 id = 0;
    const v3 s = {-5, 0, 0}, e = {5, 0, 0};
    EXPECT_EQ(physics_raycast(&s, &e, nullptr, 0, &h, &id), 0);
    EXPECT_EQ(physics_raycast_any(&s, &e, nullptr, 0, &h, &id), 0);
}

TEST(PhysicsQuery, BoxQueryEqualsBruteForce) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<f32> p(-14, 14), e(0, 6);
    for (u32 seed = 0; seed < 3; ++seed) {
        std::vector<ColliderBody> rows = random_rows(100 + seed, 600, -12, 12, 1.8f, 29, true);
        World w(rows, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {4, 2, 3}});
        ASSERT_GT(w.layer.bucket_count[w.layer.cell_count], 0u);
        std::vector<std::array<f32, 6>> boxes;
        for (int q = 0; q < 60; ++q) {
            std::array<f32, 6> b;
            for (int i = 0; i < 3; ++i) b[i] = p(rng), b[i + 3] = b[i] + e(rng);
            boxes.push_back(b);
        }
        // Extra boxes: an infinite box, one outside the grid, and one reaching from x = -40 to
        // -11, just short of the grid's bound at -10.
        boxes.push_back({-INFINITY, -INFINITY, -INFINITY, INFINITY, INFINITY, INFINITY});
        boxes.push_back({30, 30, 30, 40, 40, 40});  // outside the grid
        boxes.push_back({-40, -1, -1, -11, 1, 1});
        for (const auto& b : boxes) {
            // Half the queries use filter 0. The rest use one category bit out of four and a
            // random 4-bit mask.
            const u64 filter = (rng() % 2) ? 0 : ((u64)(1u << (rng() % 4)) | ((u64)(rng() & 0xF) << 32));
            Visits v;
            const PhysicsQueryExclusion none = {nullptr, 0};
            physics_query_aabb(b.data(), &w.layer, filter, &none, visit, &v);
            std::multiset<u32> got;
            for (const auto& s : v.seen) got.insert(s.first);
            std::multiset<u32> want;
            // Both words are normalised before the brute-force test, as the query does for its own
            // filter.
            const u64 qf = physics_filter_normalize(filter);
            for (size_t i = 0; i < rows.size(); ++i) {
                f32 rb[6];
                row_box(rows[i], rb);
                const u64 rf = physics_filter_normalize(physics_filter_word(&rows[i].filter));
                const bool pass = ((u32)qf & (u32)(rf >> 32)) && ((u32)rf & (u32)(qf >> 32));
                if (pass && boxes_overlap(rb, b.data())) want.insert((u32)i);
            }
            EXPECT_EQ(got, want) << "seed " << seed << " box " << b[0];
        }
    }
}

TEST(PhysicsQuery, RayCasts) {
    // Three boxes on the x axis; box 1 and box 2 share their near face at x = 4.
    const std::vector<ColliderBody> rows = {box_row({8, 0, 0}, {1, 1, 1}), box_row({5, 0, 0}, {1, 1, 1}),
                                            box_row({5, 0, 0.5f}, {1, 1, 1}), sphere_row({0, 5, 0}, 1)};
    World w(rows, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {2, 2, 2}});
    // Boxes 1 and 2 both span x in [4, 6] and contain the ray's line (box 2 covers z in [-0.5,
    // 1.5]), so both are hit at fraction 0.4.
    const v3 s = {0, 0, 0}, e = {10, 0, 0};
    PhysicsRayHit h;
    u32 id = 99;
    ASSERT_EQ(physics_raycast(&s, &e, &w.layer, 0, &h, &id), 1);
    EXPECT_NEAR(h.fraction, 0.4f, 1e-6f);
    // Equal hits: the last visited wins. Which one that is follows the walk; both are at x = 4.
    EXPECT_TRUE(id == 1 || id == 2);
    Visits order;
    const f32 box[6] = {0, 0, 0, 10, 0, 0};
    const PhysicsQueryExclusion none = {nullptr, 0};
    physics_query_aabb(box, &w.layer, 0, &none, visit, &order);
    u32 last_at_four = 0;
    for (const auto& v : order.seen)
        if (v.first == 1 || v.first == 2) last_at_four = v.first;
    EXPECT_EQ(id, last_at_four);
    // Null outputs still give the hit count.
    EXPECT_EQ(physics_raycast(&s, &e, &w.layer, 0, nullptr, nullptr), 1);
    // The any-hit cast reports the first candidate hit in walk order.
    u32 first_hit = 99;
    for (const auto& v : order.seen) {
        PhysicsRayHit t;
        const ColliderBody& b = rows[v.first];
        if (physics_ray_vs_collider(&s, &e, &b.collider, &b.pos, &b.rot, b.scale, &t)) {
            first_hit = v.first;
            break;
        }
    }
    ASSERT_EQ(physics_raycast_any(&s, &e, &w.layer, 0, &h, &id), 1);
    EXPECT_EQ(id, first_hit);
    // The exclusion of row 1 and 2 leaves box 0.
    const PhysicsQueryExclusion ex1 = {&w.layer, 1};
    ASSERT_EQ(physics_raycast_closest(&s, &e, &w.layer, 0, &ex1, &h, &id), 1);
    EXPECT_EQ(id, 2u);
    // A miss writes nothing.
    const v3 up0 = {0, -9, 9}, up1 = {0, -9, 8};
    h.fraction = 123;
    id = 77;
    EXPECT_EQ(physics_raycast(&up0, &up1, &w.layer, 0, &h, &id), 0);
    EXPECT_EQ(h.fraction, 123);
    EXPECT_EQ(id, 77u);
}
