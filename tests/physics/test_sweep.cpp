/*
 * Exercises the swept collision queries against hand-worked numbers: segments against rounded
 * boxes, quads and triangles, and pair sweeps that move collider A in a straight line from its
 * position to a target and report where it first touches collider B. It also covers the pair
 * dispatcher and its named per-kind sweeps, shape casts and contacts against a built collision
 * layer, terrain, and a cooked triangle mesh. The local sweep helper unpacks two ColliderBody rows
 * into the pointer-and-scale form of physics_sweep_vs_collider, and SweepWorld builds a collision
 * layer once from rows. Misses are checked against hit records pre-filled with a byte pattern, so
 * any write to the record is caught.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_sweep.h"
#include "engine/physics/physics_terrain.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// A's position is the start and target is where A would end up. On a hit the result is nonzero and
// h holds the travel along that path; for example, unit spheres at x=0 and x=5 meet after A moves
// 3.
i32 sweep(const ColliderBody& a, v3 target, const ColliderBody& b, PhysicsShapeHit* h) {
    return physics_sweep_vs_collider(&a.collider, &a.pos, &a.rot, a.scale, &target, &b.collider, &b.pos, &b.rot, b.scale, h);
}

// Keeps the arena, whose allocator the build is given, alongside the layer it builds.
struct SweepWorld {
    TestArena arena;
    CollisionLayer layer;
    SweepWorld(const std::vector<ColliderBody>& rows) {
        // Zeroes the layer so the build starts from a known empty state rather than indeterminate
        // members.
        memset(&layer, 0, sizeof(layer));
        // Bounds run from -20 to 20 on each axis, which encloses every row used by ShapeQueries.
        CollisionGridDesc desc = {{-20, -20, -20}, {20, 20, 20}, {2, 2, 2}};
        // The build runs through lane_test_run with a single lane.
        lane_test_run(1, 0, [&](u32) { collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &arena.alloc); });
    }
};

}  // namespace

TEST(RoundedSegments, BoxQuadTriangle) {
    const BoxCollider unit = {{0, 0, 0}, {1, 1, 1}};
    f32 t = 0;
    // The motion is a vector, and t is the fraction of it travelled. The box spans -1..1, so grown
    // by 0.5 its face is at x=-1.5; from -5 that is 3.5 of 10, so t=0.35.
    ASSERT_TRUE(physics_segment_vs_rounded_box({-5, 0, 0}, {10, 0, 0}, &unit, 0.5f, &t));
    EXPECT_NEAR(t, 0.35f, 1e-6f);
    // At y=1.2 the path passes over the top face, inside the 0.5 rounding of the edge at (x=-1,
    // y=1). It touches when (x+1)^2 + 0.2^2 = 0.25, so x = -1 - sqrt(0.21), a travel of 4 -
    // sqrt(0.21).
    ASSERT_TRUE(physics_segment_vs_rounded_box({-5, 1.2f, 0}, {10, 0, 0}, &unit, 0.5f, &t));
    EXPECT_NEAR(t, (4.0f - sqrtf(0.21f)) / 10.0f, 1e-6f);
    EXPECT_NEAR(t, 0.3541742f, 1e-6f);
    EXPECT_FALSE(physics_segment_vs_rounded_box({-1.5f, 0, 0}, {10, 0, 0}, &unit, 0.5f, &t));  // touching at the start
    // Inside the grown box near a corner but outside the rounded corner: the edges decide.
    ASSERT_TRUE(physics_segment_vs_rounded_box({1.45f, 1.45f, 0}, {-1, -1, 0}, &unit, 0.5f, &t));
    // The point is 0.45*sqrt(2), about 0.636, from the edge at (1,1), which is beyond the 0.5
    // radius. Along (-1,-1) that distance falls to 0.5 at t = 0.45 - 0.5/sqrt(2), about 0.0964.
    EXPECT_NEAR(t, 0.45f - 0.5f / sqrtf(2.0f), 1e-5f);
    const v3 p0 = {0, 0, 0}, p1 = {1, 0, 0}, p2 = {1, 1, 0}, p3 = {0, 1, 0};
    // Unit square in the z=0 plane with radius 0.25: from z=2 the rounded face is reached at
    // z=0.25, after 1.75 of 4, so t=0.4375.
    ASSERT_TRUE(physics_segment_vs_rounded_quad({0.5f, 0.5f, 2}, {0, 0, -4}, p0, p1, p2, p3, 0.25f, &t));
    EXPECT_NEAR(t, 0.4375f, 1e-6f);
    // Reversed winding gives the same t, so both sides of the quad are solid.
    ASSERT_TRUE(physics_segment_vs_rounded_quad({0.5f, 0.5f, 2}, {0, 0, -4}, p3, p2, p1, p0, 0.25f, &t));
    EXPECT_NEAR(t, 0.4375f, 1e-6f);
    // Collinear triangle: only the edge capsules.
    ASSERT_TRUE(physics_segment_vs_rounded_triangle({1, 2, 0}, {0, -4, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 0.5f, &t));
    EXPECT_NEAR(t, 0.375f, 1e-6f);
    // (0.2, 0.2) lies inside the triangle's xz footprint, so the face is hit at y=0.5, again after
    // 1.5 of 4.
    ASSERT_TRUE(physics_segment_vs_rounded_triangle({0.2f, 2, 0.2f}, {0, -4, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 0.5f, &t));
    EXPECT_NEAR(t, 0.375f, 1e-6f);
}

TEST(PairSweep, Spheres) {
    const ColliderBody a = sphere_row({0, 0, 0}, 1);
    PhysicsShapeHit h;
    ASSERT_TRUE(sweep(a, {10, 0, 0}, sphere_row({5, 0, 0}, 1), &h));
    EXPECT_NEAR(h.distance, 3, 1e-5f);
    // A stops at x=3, and its surface facing B is at x=4.
    expect_v3(h.point, {4, 0, 0}, 1e-5f, "point on A");
    // normal_a points from A toward B, and normal_b is its opposite.
    expect_v3(h.normal_a, {1, 0, 0}, 1e-5f, "normal_a");
    expect_v3(h.normal_b, {-1, 0, 0}, 1e-5f, "normal_b");
    // Sphere pairs report the all-ones feature.
    EXPECT_EQ(h.feature, 0xFFFFFFFFu);
    // The fill pattern makes any write by a missing sweep show up in the memcmp below.
    memset(&h, 0x77, sizeof(h));
    PhysicsShapeHit before = h;
    // The centres are 1.5 apart, less than the radius sum of 2.
    EXPECT_FALSE(sweep(a, {10, 0, 0}, sphere_row({1.5f, 0, 0}, 1), &h));  // overlapping at the start
    EXPECT_EQ(0, memcmp(&h, &before, sizeof(h)));
    // Touching at the start: moving apart is no hit, moving into B is a hit at 0.
    EXPECT_FALSE(sweep(a, {-10, 0, 0}, sphere_row({2, 0, 0}, 1), &h));
    ASSERT_TRUE(sweep(a, {10, 0, 0}, sphere_row({2, 0, 0}, 1), &h));
    EXPECT_EQ(h.distance, 0);
    EXPECT_FALSE(sweep(a, {0, 0, 0}, sphere_row({5, 0, 0}, 1), &h));  // no motion
    // Scales are applied before the test: radius 0.5 at scale 2 is radius 1.
    ColliderBody half = sphere_row({0, 0, 0}, 0.5f);
    half.scale = 2;
    // Gives the same travel as two unit spheres, 3.
    ASSERT_TRUE(sweep(half, {10, 0, 0}, sphere_row({5, 0, 0}, 1), &h));
    EXPECT_NEAR(h.distance, 3, 1e-5f);
    // A probe starting inside a capsule's grown side leaving it: no exit hit.
    const ColliderBody cap = capsule_row({0, 0, 0}, {0, -2, 0}, {0, 2, 0}, 0.5f);
    // The sphere centre is 0.7 from the capsule axis, under the radius sum of 1, so the two start
    // overlapping.
    EXPECT_FALSE(sweep(sphere_row({0.7f, 0, 0}, 0.5f), {5, 0, 0}, cap, &h));
    // Same pair with the roles swapped: the capsule moves away from the sphere.
    EXPECT_FALSE(sweep(cap, {-5, 0, 0}, sphere_row({0.7f, 0, 0}, 0.5f), &h));
}

TEST(PairSweep, SolidsAndOtherPairs) {
    PhysicsShapeHit h;
    const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});
    const v3 zero = {0, 0, 0}, ten = {10, 0, 0};
    const quat id = quat_identity();
    const ColliderBody b2 = box_row({5, 0, 0}, {1, 1, 1});
    // Box-box is not among the dispatcher's pairs, so it returns no hit even though the path would
    // strike b2.
    EXPECT_FALSE(physics_pair_dispatch(&box.collider, &zero, &id, 1, &ten, &b2.collider, &b2.pos, &id, 1, &h));
    // Through the sweep: box against box by the portal sweep, point on the struck box.
    ASSERT_TRUE(sweep(box, ten, b2, &h));
    // The half widths sum to 2, so A stops with its centre at x=3.
    EXPECT_NEAR(h.distance, 3, 1e-4f);
    EXPECT_NEAR(h.point.x, 4, 1e-4f);
    expect_v3(h.normal_a, {1, 0, 0}, 1e-4f, "face normal");
    // Overlapping at the start: not reported; moving away: rejected early.
    EXPECT_FALSE(sweep(box, ten, box_row({1.5f, 0, 0}, {1, 1, 1}), &h));
    EXPECT_FALSE(sweep(box, {-10, 0, 0}, b2, &h));
    EXPECT_FALSE(sweep(box, zero, b2, &h));
    // Pairs without a rounded shape, and terrain or mesh colliders, are not the pair table's.
    TestArena arena;
    // A 4 by 4 cell terrain needs 5 by 5 height samples.
    std::vector<i16> heights(5 * 5, 0);
    // Copies the box's pose, then replaces only its collider with the terrain.
    ColliderBody ground = box;
    ground.collider = terrain_collider_build(heights.data(), 4, 4, v3{1, 1, 1}, nullptr, nullptr, nullptr, arena.arena);
    const ColliderBody tri0 = tri_row({5, 0, 0}, {0, -1, -1}, {0, 1, 0}, {0, -1, 1});
    const ColliderBody ball = sphere_row({0, 3, 0}, 0.5f);
    const struct {
        const ColliderBody* a;
        const ColliderBody* b;
    } none[] = {{&box, &tri0}, {&tri0, &box}, {&tri0, &tri0}, {&ball, &ground}, {&ground, &ball}};
    for (const auto& c : none) {
        // Each mover travels (5, -5, 0) from its own position.
        const v3 end = v3_add(c.a->pos, v3{5, -5, 0});
        EXPECT_FALSE(physics_pair_dispatch(&c.a->collider, &c.a->pos, &c.a->rot, 1, &end, &c.b->collider, &c.b->pos,
                                           &c.b->rot, 1, &h));
    }
    // A scale that is not positive and finite: no hit.
    ColliderBody zero_scale = sphere_row({0, 0, 0}, 1);
    // A zero scale is rejected whether it is on A or on B.
    zero_scale.scale = 0;
    EXPECT_FALSE(sweep(zero_scale, ten, sphere_row({5, 0, 0}, 1), &h));
    EXPECT_FALSE(sweep(sphere_row({0, 0, 0}, 1), ten, zero_scale, &h));
    // Triangle against box.
    const ColliderBody tri = tri_row({0, 0, 0}, {-0.5f, 3, -0.5f}, {0.5f, 3, -0.5f}, {0, 3, 0.5f});
    ASSERT_TRUE(sweep(tri, {0, -10, 0}, box, &h));
    EXPECT_NEAR(h.distance, 2, 1e-4f);
    // Capsule lying parallel over a box face, moving straight down: the gap.
    const ColliderBody cap = capsule_row({0, 3, 0}, {-0.5f, 0, 0}, {0.5f, 0, 0}, 0.5f);
    ASSERT_TRUE(sweep(cap, {0, -5, 0}, box, &h));
    EXPECT_NEAR(h.distance, 1.5f, 1e-4f);
    // A capsule touching the face at the start: no hit.
    EXPECT_FALSE(sweep(capsule_row({0, 1.5f, 0}, {-0.5f, 0, 0}, {0.5f, 0, 0}, 0.5f), {0, -5, 0}, box, &h));
}

// Sampling the motion with the collision core brackets the reported travel on random pairs of
// every kind: no overlap a little before, contact a little after.
TEST(PairSweep, TimeOfImpactBracketedByTheCore) {
    // A fixed seed keeps the random cases the same on every run.
    std::mt19937 rng(41);
    std::uniform_real_distribution<f32> p(-3, 3), e(0.3f, 1.0f), u(-1, 1);
    int checked = 0;
    for (int i = 0; i < 600; ++i) {
        // ka cycles every case and kb every four cases, so all 16 kind pairs come round in turn.
        const int ka = i % 4, kb = (i / 4) % 4;
        auto make = [&](int k, v3 pos) {
            ColliderBody r;
            switch (k) {
                case 0: r = sphere_row(pos, e(rng)); break;
                case 1: r = capsule_row(pos, {-e(rng), 0, 0}, {e(rng), 0.2f, 0}, 0.4f * e(rng)); break;
                case 2: r = box_row(pos, {e(rng), e(rng), e(rng)}); break;
                default: r = tri_row(pos, {-e(rng), 0, -e(rng)}, {e(rng), 0.1f, 0}, {0, -0.1f, e(rng)}); break;
            }
            r.rot = physics_quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
            return r;
        };
        // A starts about 6 to the left of B, with both positions jittered by up to 3 on each axis.
        ColliderBody a = make(ka, {p(rng) - 6, p(rng), p(rng)}), b = make(kb, {p(rng), p(rng), p(rng)});
        // Triangle-triangle is skipped: the dispatcher has no such pair. Both shapes are still
        // built first so the random sequence stays the same.
        if (ka == 3 && kb == 3) continue;
        // The target lies 6 beyond B along x, so most paths pass through B's neighbourhood.
        const v3 target = {b.pos.x + 6, b.pos.y + 0.3f * p(rng), b.pos.z + 0.3f * p(rng)};
        PhysicsShapeHit h;
        const v3 d = v3_sub(target, a.pos);
        const f32 len = v3_length(d);
        // Moves A the given distance along its path and asks the contact core whether the two
        // overlap there, which is what a result of 1 means.
        auto overlaps_at = [&](f32 travel) {
            ColliderBody m = a;
            m.pos = v3_add(a.pos, v3_scale(d, travel / len));
            PhysicsContact c;
            return physics_contact_core(&m.collider, m.pos, m.rot, m.scale, &b.collider, b.pos, b.rot, b.scale, 0, &c) == 1;
        };
        if (!sweep(a, target, b, &h)) {
            // No tunnelling: a miss never passes through B (unless they overlap from the start).
            if (overlaps_at(0)) continue;
            // On a miss, 64 even samples along the whole path must all be clear of B.
            for (int k = 1; k <= 64; ++k) EXPECT_FALSE(overlaps_at(len * k / 64.0f)) << i << " kinds " << ka << kb << " step " << k;
            continue;
        }
        // A reported travel may not exceed the path length, allowing 1e-4 of slack.
        ASSERT_LE(h.distance, len + 1e-4f);
        ++checked;
        // Just before the reported travel the shapes must be apart. This is checked only when that
        // point is still ahead of the start.
        if (h.distance > 2e-3f) {
            EXPECT_FALSE(overlaps_at(h.distance - 2e-3f)) << i << " kinds " << ka << kb;
        }
        // Just after the reported travel the shapes must overlap.
        EXPECT_TRUE(overlaps_at(h.distance + 2e-3f)) << i << " kinds " << ka << kb;
    }
    // Requires enough hits that the bracketing checks above mean something.
    EXPECT_GT(checked, 100);
}

// Every named pair sweep answers what the dispatcher answers for colliders of its two kinds, hit
// or miss, on random shapes, poses and scales; misses leave the record untouched.
TEST(PairSweep, NamedSweepsAreTheDispatchersPairs) {
    // The common signature the table's entries are adapted to.
    typedef i32 (*Named)(const ColliderBody& a, const v3* end, const ColliderBody& b, PhysicsShapeHit* h);
// Each entry becomes a captureless lambda, so it converts to Named. It hands the typed member of
// each collider (sphere, capsule, box, triangle) to the named sweep.
#define NAMED(fn, ra, rb)                                                                                     \
    [](const ColliderBody& a, const v3* end, const ColliderBody& b, PhysicsShapeHit* h) {                    \
        return fn(&a.collider.ra, &a.pos, &a.rot, a.scale, end, &b.collider.rb, &b.pos, &b.rot, b.scale, h); \
    }
    // Twelve of the sixteen kind pairs; box-box, box-triangle, triangle-box and triangle-triangle
    // have no named sweep here.
    const struct {
        u32 ka, kb;
        Named fn;
    } pairs[] = {
        {ColliderType_Sphere, ColliderType_Sphere, NAMED(physics_sweep_sphere_sphere, sphere, sphere)},
        {ColliderType_Sphere, ColliderType_Capsule, NAMED(physics_sweep_sphere_capsule, sphere, capsule)},
        {ColliderType_Sphere, ColliderType_Box, NAMED(physics_sweep_sphere_box, sphere, box)},
        {ColliderType_Sphere, ColliderType_Triangle, NAMED(physics_sweep_sphere_triangle, sphere, triangle)},
        {ColliderType_Capsule, ColliderType_Sphere, NAMED(physics_sweep_capsule_sphere, capsule, sphere)},
        {ColliderType_Capsule, ColliderType_Capsule, NAMED(physics_sweep_capsule_capsule, capsule, capsule)},
        {ColliderType_Capsule, ColliderType_Box, NAMED(physics_sweep_capsule_box, capsule, box)},
        {ColliderType_Capsule, ColliderType_Triangle, NAMED(physics_sweep_capsule_triangle, capsule, triangle)},
        {ColliderType_Box, ColliderType_Sphere, NAMED(physics_sweep_box_sphere, box, sphere)},
        {ColliderType_Box, ColliderType_Capsule, NAMED(physics_sweep_box_capsule, box, capsule)},
        {ColliderType_Triangle, ColliderType_Sphere, NAMED(physics_sweep_triangle_sphere, triangle, sphere)},
        {ColliderType_Triangle, ColliderType_Capsule, NAMED(physics_sweep_triangle_capsule, triangle, capsule)},
    };
#undef NAMED
    std::mt19937 rng(7);
    std::uniform_real_distribution<f32> p(-3, 3), e(0.2f, 1.0f), u(-1, 1), sc(0.5f, 2.0f);
    auto make = [&](u32 k, v3 pos) {
        ColliderBody r;
        switch (k) {
            case ColliderType_Sphere: r = sphere_row(pos, e(rng)); break;
            case ColliderType_Capsule: r = capsule_row(pos, {-e(rng), u(rng), 0}, {e(rng), 0.2f, u(rng)}, 0.5f * e(rng)); break;
            case ColliderType_Box: r = box_row(pos, {e(rng), e(rng), e(rng)}); break;
            default: r = tri_row(pos, {-e(rng), 0, -e(rng)}, {e(rng), 0.1f, 0}, {0, -0.1f, e(rng)}); break;
        }
        r.rot = quat{u(rng), u(rng), u(rng), u(rng)};  // the sweeps normalise
        // Scales between 0.5 and 2 check that each named sweep applies scale exactly as the
        // dispatcher does.
        r.scale = sc(rng);
        return r;
    };
    for (const auto& pair : pairs) {
        int hits = 0;
        for (int i = 0; i < 150; ++i) {
            const ColliderBody a = make(pair.ka, {p(rng) - 6, p(rng), p(rng)}), b = make(pair.kb, {p(rng), p(rng), p(rng)});
            // A ends 4 past B along x, with a small sideways spread.
            const v3 end = {b.pos.x + 4, b.pos.y + 0.3f * p(rng), b.pos.z + 0.3f * p(rng)};
            PhysicsShapeHit named, dispatched;
            // Both records start from the same bytes. A hit then needs a bitwise-identical result,
            // and a miss needs both records left alone.
            memset(&named, 0x5A, sizeof(named));
            memset(&dispatched, 0x5A, sizeof(dispatched));
            const i32 rn = pair.fn(a, &end, b, &named);
            const i32 rd = physics_pair_dispatch(&a.collider, &a.pos, &a.rot, a.scale, &end, &b.collider, &b.pos, &b.rot,
                                                 b.scale, &dispatched);
            ASSERT_EQ(rn, rd) << "kinds " << pair.ka << pair.kb << " case " << i;
            EXPECT_EQ(memcmp(&named, &dispatched, sizeof(named)), 0) << "kinds " << pair.ka << pair.kb << " case " << i;
            // Counts hits, relying on each sweep returning only 0 or 1.
            hits += rn;
        }
        // Each pair must hit more than 10 of its 150 cases.
        EXPECT_GT(hits, 10) << "kinds " << pair.ka << pair.kb;
    }
}

// Closed-form travels of each named sweep: A moves straight down (-y) onto B at the origin.
TEST(PairSweep, NamedSweepsClosedForm) {
    const quat id = quat_identity();
    const quat quarter_y = {0, sinf(0.7853982f), 0, cosf(0.7853982f)};  // 90 degrees about y
    const quat eighth_y = {0, sinf(0.3926991f), 0, cosf(0.3926991f)};   // 45 degrees about y
    const v3 origin = {0, 0, 0};
    const SphereCollider ball = {{0, 0, 0}, 0.5f}, ball_r025 = {{0, 0, 0}, 0.25f};
    const CapsuleCollider bar_x = {{-1, 0, 0}, 0.5f, {1, 0, 0}}, bar_z = {{0, 0, -1}, 0.5f, {0, 0, 1}};
    const CapsuleCollider stub_x = {{-0.5f, 0, 0}, 0.5f, {0.5f, 0, 0}}, thin_x = {{-0.5f, 0, 0}, 0.25f, {0.5f, 0, 0}};
    const BoxCollider cube = {{0, 0, 0}, {1, 1, 1}};
    const TriangleCollider floor_tri = {{-3, 0, -2}, {0, 0, 3}, {3, 0, -2}};
    struct Case {
        const char* what;
        std::function<i32(const v3* start, const v3* end, PhysicsShapeHit*)> sweep;
        v3 start;
        // Travel expected along the downward motion.
        f32 distance;  // 0 with hit false: no hit
        bool hit;
        v3 point;  // on A at the impact
    };
    // Worked example: sphere on sphere, radii 0.5, from y=5. They touch with centres 1 apart, a
    // travel of 4, and A's lowest point is then at y=0.5.
    const Case cases[] = {
        {"sphere on sphere",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             return physics_sweep_sphere_sphere(&ball, s, &id, 1, e, &ball, &origin, &id, 1, h);
         },
         {0, 5, 0}, 4.0f, true, {0, 0.5f, 0}},
        {"sphere of radius 0.25 at scale 2 on sphere",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             return physics_sweep_sphere_sphere(&ball_r025, s, &id, 2, e, &ball, &origin, &id, 1, h);
         },
         {0, 5, 0}, 4.0f, true, {0, 0.5f, 0}},
        {"sphere on a capsule's side",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // The capsule along x from -1 to 1 lies under the ball at x=0.5, so contact comes
             // when the centres are 1 apart in y.
             return physics_sweep_sphere_capsule(&ball, s, &id, 1, e, &bar_x, &origin, &id, 1, h);
         },
         {0.5f, 5, 0}, 4.0f, true, {0.5f, 0.5f, 0}},
        {"capsule's side on sphere",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // A's segment spans x from -1.5 to 0.5 and passes over the sphere at x=0, so the
             // closest point is at x=0.
             return physics_sweep_capsule_sphere(&bar_x, s, &id, 1, e, &ball, &origin, &id, 1, h);
         },
         {-0.5f, 5, 0}, 4.0f, true, {0, 0.5f, 0}},
        {"sphere on a box face",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // Turned 45 degrees about y, the top face stays at y=1 and still covers (0.2, 0.1).
             // The centre stops at 1.5, a travel of 3.5.
             return physics_sweep_sphere_box(&ball, s, &id, 1, e, &cube, &origin, &eighth_y, 1, h);
         },
         {0.2f, 5, 0.1f}, 3.5f, true, {0.2f, 1, 0.1f}},
        {"crossed capsules",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             return physics_sweep_capsule_capsule(&bar_x, s, &id, 1, e, &bar_z, &origin, &id, 1, h);
         },
         {0, 3, 0}, 2.0f, true, {0, 0.5f, 0}},
        {"capsule turned along z, crossing a capsule along x",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // A turned 90 degrees lies along z over B along x, so the travel matches the crossed
             // case: radius sum 1, 3 - 1 = 2.
             return physics_sweep_capsule_capsule(&bar_x, s, &quarter_y, 1, e, &bar_x, &origin, &id, 1, h);
         },
         {0, 3, 0}, 2.0f, true, {0, 0.5f, 0}},
        {"capsule lying flat over a turned box",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             return physics_sweep_capsule_box(&stub_x, s, &id, 1, e, &cube, &origin, &eighth_y, 1, h);
         },
         {0, 3, 0}, 1.5f, true, {0, 1, 0}},
        {"capsule touching the box at the start",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             return physics_sweep_capsule_box(&stub_x, s, &id, 1, e, &cube, &origin, &id, 1, h);
         },
         {0, 1.5f, 0}, 0.0f, false, {}},
        {"capsule lying flat over a triangle",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // With radius 0.25 over the floor at y=0, the capsule moves from 2 to 0.25, a travel
             // of 1.75.
             return physics_sweep_capsule_triangle(&thin_x, s, &id, 1, e, &floor_tri, &origin, &id, 1, h);
         },
         {0, 2, 0}, 1.75f, true, {0, 0, 0}},
        {"capsule passing beside a triangle",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // At x=6 the capsule spans 5.5 to 6.5, wholly past the triangle's largest x of 3.
             return physics_sweep_capsule_triangle(&thin_x, s, &id, 1, e, &floor_tri, &origin, &id, 1, h);
         },
         {6, 2, 0}, 0.0f, false, {}},
        {"box on a sphere",
         [&](const v3* s, const v3* e, PhysicsShapeHit* h) {
             // The box's bottom reaches the ball's top at y=0.5, so its centre stops at 1.5, a
             // travel of 3.5.
             return physics_sweep_box_sphere(&cube, s, &id, 1, e, &ball, &origin, &id, 1, h);
         },
         {0, 5, 0}, 3.5f, true, {0, 0.5f, 0}},
    };
    for (const Case& c : cases) {
        // Every case moves straight down by 10.
        const v3 end = {c.start.x, c.start.y - 10, c.start.z};
        PhysicsShapeHit h;
        memset(&h, 0x5A, sizeof(h));
        const PhysicsShapeHit untouched = h;
        const i32 got = c.sweep(&c.start, &end, &h);
        ASSERT_EQ(got, c.hit ? 1 : 0) << c.what;
        if (!c.hit) {
            EXPECT_EQ(memcmp(&h, &untouched, sizeof(h)), 0) << c.what;
            continue;
        }
        EXPECT_NEAR(h.distance, c.distance, 1e-4f) << c.what;
        // A moves down onto B, so normal_a is -y and normal_b is +y in every hit case.
        expect_v3(h.normal_a, {0, -1, 0}, 1e-4f, std::string(c.what) + ": normal_a");
        expect_v3(h.normal_b, {0, 1, 0}, 1e-4f, std::string(c.what) + ": normal_b");
        // Cases named "flat" touch along a whole segment or face, so no single point is checked.
        if (strstr(c.what, "flat") == nullptr) expect_v3(h.point, c.point, 1e-4f, std::string(c.what) + ": point");
        // A zero-length motion must report no hit even where the moving path would.
        EXPECT_EQ(c.sweep(&c.start, &c.start, &h), 0) << c.what << ": no motion";
    }
}

TEST(ShapeQueries, CastAndContact) {
    // Rows 0 and 2 are identical spheres, so two colliders tie on distance. Row 3 is a wide
    // triangle 2 below the probe's path.
    const std::vector<ColliderBody> rows = {sphere_row({5, 0, 0}, 1), box_row({8, 0, 0}, {1, 1, 1}), sphere_row({5, 0, 0}, 1),
                                            tri_row({0, -2, 0}, {-10, 0, -10}, {10, 0, -10}, {0, 0, 10})};
    SweepWorld w(rows);
    const ColliderBody probe = sphere_row({0, 0, 0}, 0.5f);
    const v3 target = {20, 0, 0};
    PhysicsShapeHit h;
    u32 id = 99;
    ASSERT_TRUE(physics_shape_cast(&probe.collider, &probe.pos, &probe.rot, 1, &target, &w.layer, 0, &h, &id));
    // The 0.5 probe reaches the radius 1 sphere at x=5 with its centre at 3.5.
    EXPECT_NEAR(h.distance, 3.5f, 1e-5f);
    EXPECT_TRUE(id == 0 || id == 2);  // equal distances: the first visited stays
    const v3 short_target = {2, 0, 0};
    // The cast ends at x=2, short of the 3.5 travel needed.
    EXPECT_FALSE(physics_shape_cast(&probe.collider, &probe.pos, &probe.rot, 1, &short_target, &w.layer, 0, &h, &id));
    // A null layer yields no hit.
    EXPECT_FALSE(physics_shape_cast(&probe.collider, &probe.pos, &probe.rot, 1, &target, nullptr, 0, &h, &id));
    // Never beyond the target: a cast that stops short of every collider reports nothing.
    const v3 down = {0, -10, 0};
    ASSERT_TRUE(physics_shape_cast(&probe.collider, &probe.pos, &probe.rot, 1, &down, &w.layer, 0, &h, &id));
    EXPECT_EQ(id, 3u);
    // The triangle lies in the plane y=-2 under the origin, so the probe reaches it at y=-1.5.
    EXPECT_NEAR(h.distance, 1.5f, 1e-5f);
    EXPECT_LE(h.distance, 10.0f);

    PhysicsContact c;
    const ColliderBody near = sphere_row({3.3f, 0, 0}, 0.5f);
    // The gap to the spheres at x=5 is 5 - 3.3 - 1.5 = 0.2. A limit of 0 rejects it and 0.5
    // accepts it, so a contact counts only when its signed distance is at most the limit.
    EXPECT_FALSE(physics_shape_contact(&near.collider, &near.pos, &near.rot, 1, &w.layer, 0, 0, &c, &id));
    ASSERT_TRUE(physics_shape_contact(&near.collider, &near.pos, &near.rot, 1, &w.layer, 0.5f, 0, &c, &id));
    EXPECT_NEAR(c.distance, 0.2f, 1e-5f);
    EXPECT_EQ(id, 2u);  // equal distances: the last visited wins
    const ColliderBody deep = sphere_row({4.2f, 0, 0}, 0.5f);
    // Centres 0.8 apart with a radius sum of 1.5 give -0.7, which passes a limit of -0.2 but not
    // -0.8.
    ASSERT_TRUE(physics_shape_contact(&deep.collider, &deep.pos, &deep.rot, 1, &w.layer, -0.2f, 0, &c, &id));
    EXPECT_NEAR(c.distance, -0.7f, 1e-5f);
    EXPECT_FALSE(physics_shape_contact(&deep.collider, &deep.pos, &deep.rot, 1, &w.layer, -0.8f, 0, &c, &id));
}

TEST(TerrainSweeps, DropSeamRimAndTerrainFirst) {
    TestArena arena;
    // 10 by 10 flat cells need 11 by 11 zero heights.
    std::vector<i16> h(11 * 11, 0);
    // Two all-ones words give 128 bits, enough for all 100 cells, so each cell gets the same
    // diagonal.
    const u64 diag[2] = {~0ull, ~0ull};
    const Collider t = terrain_collider_build(h.data(), 10, 10, v3{1, 1, 1}, diag, nullptr, nullptr, arena.arena);
    ColliderBody ground;
    memset(&ground, 0, sizeof(ground));
    ground.collider = t;
    ground.rot = quat_identity();
    ground.scale = 1;
    const ColliderBody ball = sphere_row({3.3f, 5, 4.2f}, 1);
    PhysicsShapeHit hit;
    ASSERT_TRUE(sweep(ball, {3.3f, -5, 4.2f}, ground, &hit));
    // The ball drops from a centre height of 5 to 1.
    EXPECT_NEAR(hit.distance, 4, 1e-4f);
    expect_v3(hit.normal_b, {0, 1, 0}, 1e-5f, "ground normal");
    // The feature keeps the cell index above its low bit. Cell index is row times 10 plus column,
    // here row z=4 and column x=3.
    const u32 cell = hit.feature >> 1;
    EXPECT_EQ(cell, 4u * 10 + 3);  // the cell under the centre
    EXPECT_EQ(hit.feature & 1u, 0u);  // x + z local 0.3 + 0.2 < 1: triangle 0 of diagonal 1
    // Moving up from below: no hit.
    EXPECT_FALSE(sweep(sphere_row({3.3f, -5, 4.2f}, 1), {3.3f, 5, 4.2f}, ground, &hit));
    // The diagonal seam of a flat cell is not sharp: a tilted normal there comes back as the face's.
    f32 tri[9] = {3, 0, 4, 3, 0, 5, 4, 0, 4};  // P00, P01, P10 of cell (4, 3)
    v3 n;
    const v3 tilted = {0.5f, 0.8660254f, 0};
    // (3.5, 4.5) is the midpoint of the P01-P10 edge, the cell's diagonal. The face normal comes
    // back exactly.
    physics_contact_normal_filter(&n, tri, v3{0, 1, 0}, 0, v3{3.5f, 0, 4.5f}, tilted);
    expect_v3(n, {0, 1, 0}, 0, "seam");
    v3 nb;
    terrain_collider_edge_neighbour_normal(&nb, &t.terrain, 4, 3, 1, 0, 1);
    expect_v3(nb, {0, 1, 0}, 1e-6f, "neighbour across the diagonal");
    // The rim has no neighbour: sharp, the proposed normal stays.
    terrain_collider_edge_neighbour_normal(&nb, &t.terrain, 0, 0, 1, 0, 2);
    // A zero vector here means no neighbour.
    expect_v3(nb, {0, 0, 0}, 0, "no neighbour below row 0");
    f32 rim[9] = {0, 0, 0, 0, 0, 1, 1, 0, 0};
    // (0.5, 0, 0) lies on the z=0 edge of cell (0, 0), along the terrain's rim.
    physics_contact_normal_filter(&n, rim, v3{0, 1, 0}, 4u, v3{0.5f, 0, 0}, tilted);
    expect_v3(n, tilted, 0, "rim keeps the proposed normal");
    // The proposed normal leans atan(0.01), about 0.57 degrees, from the face normal.
    physics_contact_normal_filter(&n, rim, v3{0, 1, 0}, 4u, v3{0.2f, 0, 0.2f}, v3{0.01f, 1, 0});
    expect_v3(n, {0.01f, 1, 0}, 0, "within 1 degree");
    // Terrain as A against a box: the box's sweep the other way, normals exchanged.
    const ColliderBody box = box_row({5.5f, 3, 5.5f}, {0.5f, 0.5f, 0.5f});
    PhysicsShapeHit up, down;
    // The ground starts at the origin and rises by 10; the box's bottom is 2.5 above it.
    ASSERT_TRUE(sweep(ground, {0, 10, 0}, box, &up));
    ASSERT_TRUE(sweep(box, {5.5f, -7, 5.5f}, ground, &down));
    EXPECT_NEAR(up.distance, down.distance, 1e-4f);
    EXPECT_NEAR(up.distance, 2.5f, 1e-4f);
    expect_v3(up.normal_a, down.normal_b, 1e-5f, "exchanged");
    EXPECT_EQ(up.feature, down.feature);
    // Each point is taken where A sits at impact: the raised terrain surface is at y=2.5, and the
    // lowered box's bottom is at y=0.
    EXPECT_NEAR(up.point.y, down.point.y + 2.5f, 1e-4f);
    // Far away with a long motion: ranges are clamped before they become integers.
    EXPECT_FALSE(sweep(sphere_row({1e30f, 5, 1e30f}, 1), {-1e30f, -5, -1e30f}, ground, &hit));
}

TEST(MeshSweeps, SphereOntoAMesh) {
    TestArena arena;
    // Two copies of the same triangle, covering x and z from 0 to 4 in the plane y=0.
    const std::vector<v3> v = {{0, 0, 0}, {0, 0, 4}, {4, 0, 0}, {0, 0, 0}, {0, 0, 4}, {4, 0, 0}};
    const std::vector<i32> idx = {0, 1, 2, 3, 4, 5};
    MeshColliderBlob* m = nullptr;
    // Cooks both triangles on a single lane.
    lane_test_run(1, 0, [&](u32) { m = mesh_collider_cook(v.data(), idx.data(), 2, &arena.alloc); });
    ColliderBody mesh;
    memset(&mesh, 0, sizeof(mesh));
    mesh.collider.type = ColliderType_TriMesh;
    mesh.collider.trimesh = m;
    mesh.rot = quat_identity();
    mesh.scale = 1;
    PhysicsShapeHit h;
    ASSERT_TRUE(sweep(sphere_row({1, 3, 1}, 0.5f), {1, -3, 1}, mesh, &h));
    // The ball's centre falls from 3 to 0.5.
    EXPECT_NEAR(h.distance, 2.5f, 1e-5f);
    EXPECT_EQ(h.feature, 0u);  // two equal triangles: the first visited
    // With the mesh moving up onto the ball, the gap is the same 2.5.
    ASSERT_TRUE(sweep(mesh, {0, 10, 0}, sphere_row({1, 3, 1}, 0.5f), &h));
    EXPECT_NEAR(h.distance, 2.5f, 1e-5f);
}
