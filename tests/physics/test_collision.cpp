#include <gtest/gtest.h>

#include <thread>

#include "engine/physics/physics_convex.h"
#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_terrain.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

quat random_rot(std::mt19937& rng) {
    std::uniform_real_distribution<f32> u(-1, 1);
    return physics_quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
}

ColliderBody random_shape(std::mt19937& rng, int kind) {
    std::uniform_real_distribution<f32> p(-1.5f, 1.5f), e(0.3f, 1.0f);
    const v3 pos = {p(rng), p(rng), p(rng)};
    ColliderBody r;
    switch (kind) {
        case 0: r = sphere_row(pos, e(rng)); break;
        case 1: r = capsule_row(pos, {-e(rng), 0, 0}, {e(rng), 0.2f, 0}, 0.5f * e(rng)); break;
        case 2: r = box_row(pos, {e(rng), e(rng), e(rng)}); break;
        default: r = tri_row(pos, {-e(rng), 0, -e(rng)}, {e(rng), 0.1f, 0}, {0, -0.1f, e(rng)}); break;
    }
    r.rot = random_rot(rng);
    return r;
}

}  // namespace

TEST(CollisionCore, SpheresWithinTheBound) {
    const ColliderBody a = sphere_row({0, 0, 0}, 1), b = sphere_row({3, 0, 0}, 1);
    PhysicsContact out;
    memset(&out, 0x5A, sizeof(out));
    PhysicsContact before = out;
    EXPECT_EQ(row_contact_core(a, b, 0, &out), 0);
    EXPECT_EQ(0, memcmp(&out, &before, sizeof(out)));
    ASSERT_EQ(row_contact_core(a, b, 1, &out), 1);
    expect_v3(out.point_a, {1, 0, 0}, 1e-6f, "point_a");
    expect_v3(out.point_b, {2, 0, 0}, 1e-6f, "point_b");
    expect_v3(out.normal_a, {1, 0, 0}, 1e-6f, "normal_a");
    expect_v3(out.normal_b, {-1, 0, 0}, 1e-6f, "normal_b");
    EXPECT_FLOAT_EQ(out.distance, 1);
    EXPECT_EQ(out.triangle, 0xFFFFFFFFu);
    EXPECT_EQ(out.feature_a, 0);
    EXPECT_EQ(out.feature_b, 0);
    // Scale 2 on A: world distance.
    ColliderBody big = sphere_row({0, 0, 0}, 1);
    big.scale = 2;
    const ColliderBody far = sphere_row({4, 0, 0}, 1);
    ASSERT_EQ(row_contact_core(big, far, 2, &out), 1);
    EXPECT_FLOAT_EQ(out.distance, 1);
    expect_v3(out.point_a, {2, 0, 0}, 1e-6f, "scaled point_a");
    expect_v3(out.point_b, {3, 0, 0}, 1e-6f, "scaled point_b");
    // Identical centres: the fixed up normal.
    ASSERT_EQ(row_contact_core(a, sphere_row({0, 0, 0}, 0.5f), 0, &out), 1);
    expect_v3(out.normal_a, {0, 1, 0}, 0, "coincident normal");
    EXPECT_FLOAT_EQ(out.distance, -1.5f);
    expect_v3(out.point_b, {0, -0.5f, 0}, 0, "coincident point_b");
}

TEST(CollisionCore, ScalesThatAreNotPositiveAndFiniteGiveNoContact) {
    const f32 bad[] = {0.0f, -1.0f, INFINITY, NAN};
    const ColliderBody b = sphere_row({0.5f, 0, 0}, 1);
    for (f32 s : bad) {
        ColliderBody a = sphere_row({0, 0, 0}, 1);
        a.scale = s;
        PhysicsContact out;
        memset(&out, 0x33, sizeof(out));
        PhysicsContact before = out;
        EXPECT_EQ(row_contact_core(a, b, 10, &out), 0) << s;
        EXPECT_EQ(row_contact_core(b, a, 10, &out), 0) << s;
        EXPECT_EQ(0, memcmp(&out, &before, sizeof(out)));
    }
}

TEST(CollisionCore, UnknownKindsAndZeroRotation) {
    ColliderBody a = sphere_row({0, 0, 0}, 1);
    ColliderBody odd = sphere_row({0, 0, 0}, 1);
    odd.collider.type = 6;
    PhysicsContact out;
    EXPECT_EQ(row_contact_core(odd, odd, 100, &out), 0);
    EXPECT_EQ(row_contact_core(a, odd, 100, &out), 0);
    // A zero rotation puts the whole shape at its position.
    ColliderBody off = sphere_row({5, 0, 0}, 1);
    off.collider.sphere.center = {10, 0, 0};
    off.rot = quat{0, 0, 0, 0};
    ASSERT_EQ(row_contact_core(a, off, 10, &out), 1);
    EXPECT_FLOAT_EQ(out.distance, 3);
}

TEST(CollisionCore, SphereCapsuleMirrorsCapsuleSphere) {
    const ColliderBody s = sphere_row({0.3f, 2, 0.1f}, 0.5f);
    const ColliderBody c = capsule_row({0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, 0.5f);
    PhysicsContact ab, ba;
    ASSERT_EQ(row_contact_core(s, c, 5, &ab), 1);
    ASSERT_EQ(row_contact_core(c, s, 5, &ba), 1);
    expect_v3(ab.point_a, ba.point_b, 1e-6f, "sphere point");
    expect_v3(ab.normal_a, ba.normal_b, 1e-6f, "sphere normal");
    EXPECT_FLOAT_EQ(ab.distance, ba.distance);
    EXPECT_LT(ab.normal_a.y, 0);  // from the sphere toward the capsule
    // Centre on the segment: the perpendicular of the axis, points behind each core.
    PhysicsContact d;
    const SphereCollider on = {{0.5f, 0, 0}, 0.25f};
    ASSERT_EQ(physics_contact_capsule_sphere(&on, &c.collider.capsule, 0, &d), 1);
    EXPECT_FLOAT_EQ(d.distance, -0.75f);
    const v3 dir = {2, 0, 0};
    const v3 u = physics_perpendicular(&dir);
    expect_v3(d.normal_a, u, 1e-6f, "perpendicular");
    expect_v3(d.point_a, v3_sub(on.center, v3_scale(u, 0.5f)), 1e-6f, "behind the core");
    expect_v3(d.point_b, v3_add(on.center, v3_scale(u, 0.25f)), 1e-6f, "ahead of the core");
}

TEST(CollisionCore, CapsulesCrossingAndParallel) {
    const CapsuleCollider a = {{-1, 0, 0}, 0.5f, {1, 0, 0}};
    const CapsuleCollider b = {{0, 0, -1}, 0.25f, {0, 0, 1}};
    PhysicsContact c;
    ASSERT_EQ(physics_contact_capsule_capsule(&a, &b, 0, &c), 1);
    EXPECT_FLOAT_EQ(c.distance, -0.75f);
    expect_v3(c.normal_a, {0, -1, 0}, 1e-6f, "dA x dB");  // (2,0,0) x (0,0,2) = (0,-4,0)
    // Parallel overlapping cores: a perpendicular of A's axis instead of a zero normal.
    const CapsuleCollider p = {{-0.5f, 0, 0}, 0.25f, {2, 0, 0}};
    ASSERT_EQ(physics_contact_capsule_capsule(&a, &p, 0, &c), 1);
    EXPECT_NEAR(v3_length(c.normal_a), 1.0f, 1e-6f);
    EXPECT_NEAR(v3_dot(c.normal_a, v3{1, 0, 0}), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(c.distance, -0.75f);
    // Separated: closest points of the segments.
    v3 c1, c2;
    physics_segment_closest_points({0, 0, 0}, {0, 0, 0}, {1, -1, 0}, {1, 1, 0}, &c1, &c2);
    expect_v3(c2, {1, 0, 0}, 1e-6f, "projection of a point");
}

TEST(CollisionCore, SphereInsideABox) {
    const SphereCollider s = {{0.2f, 0.7f, 0}, 0.25f};
    const BoxCollider box = {{0, 0, 0}, {1, 1, 1}};
    PhysicsContact c;
    ASSERT_EQ(physics_contact_sphere_box(&s, &box, 0, &c), 1);
    EXPECT_NEAR(c.distance, -0.3f - 0.25f, 1e-6f);
    expect_v3(c.normal_b, {0, 1, 0}, 0, "face normal");
    expect_v3(c.normal_a, {0, -1, 0}, 1e-6f, "away from the face point");
}

TEST(CollisionCore, BoxOnBox) {
    const ColliderBody a = box_row({0, 0, 0}, {1, 1, 1});
    PhysicsContact c;
    ASSERT_EQ(row_contact_core(a, box_row({0, 1.99f, 0}, {1, 1, 1}), 0, &c), 1);
    EXPECT_NEAR(c.distance, -0.01f, 1e-4f);
    expect_v3(c.normal_a, {0, 1, 0}, 0, "A's +y face");
    EXPECT_EQ(c.feature_a, 0x8001);
    EXPECT_LT(c.feature_b, 8);
    EXPECT_TRUE(c.feature_b & 2) << "a bottom corner of B";
    const v3 diag = {(c.feature_b & 1) ? -0.57735026f : 0.57735026f, -0.57735026f, (c.feature_b & 4) ? -0.57735026f : 0.57735026f};
    expect_v3(c.normal_b, diag, 1e-6f, "corner diagonal");
    EXPECT_NEAR(c.point_a.y, 1, 1e-5f);
    EXPECT_NEAR(c.point_b.y, 0.99f, 1e-5f);
    // 0.5 apart with bound 1: a corner contact.
    ASSERT_EQ(row_contact_core(a, box_row({0, 2.5f, 0}, {1, 1, 1}), 1, &c), 1);
    EXPECT_NEAR(c.distance, 0.5f, 1e-5f);
    EXPECT_EQ(row_contact_core(a, box_row({0, 2.5f, 0}, {1, 1, 1}), 0.4f, &c), 0);
    // Offset centres inside the colliders come back in world space.
    ColliderBody a2 = a, b2 = box_row({0, 0, 0}, {1, 1, 1});
    a2.collider.box.center = {5, 0, 0};
    b2.collider.box.center = {5, 2.5f, 0};
    ASSERT_EQ(row_contact_core(a2, b2, 1, &c), 1);
    EXPECT_NEAR(c.point_a.x, 5, 1.0001f);
    EXPECT_NEAR(c.point_a.y, 1, 1e-5f);
    EXPECT_NEAR(c.point_b.y, 1.5f, 1e-5f);
    // Crossed edges: B turned 45 degrees about x and about y, edge down onto A's turned edge.
    ColliderBody ea = box_row({0, 0, 0}, {1, 1, 1});
    ea.rot = quat{0, 0, 0.38268343f, 0.92387953f};  // 45 about z
    ColliderBody eb = box_row({0, 2.75f, 0}, {1, 1, 1});
    eb.rot = quat{0.38268343f, 0, 0, 0.92387953f};  // 45 about x
    ASSERT_EQ(row_contact_core(ea, eb, 1, &c), 1);
    EXPECT_GE(c.feature_a, 0x4000);
    EXPECT_LT(c.feature_a, 0x8000);
    EXPECT_GE(c.feature_b, 0x4000);
    EXPECT_LT(c.feature_b, 0x8000);
    EXPECT_NEAR(c.distance, 2.75f - 2 * 1.41421356f, 1e-4f);
    // Parallel boxes: no edge axis is usable, the face contact decides.
    EXPECT_EQ(physics_box_feature_id({0, 0, 0}), 0x8003);
    EXPECT_EQ(physics_box_feature_id({0, -1, 0}), 0x8004);
    EXPECT_EQ(physics_box_feature_id({0, 0.7f, -0.7f}), 0x4002);
    EXPECT_EQ(physics_box_feature_id({-0.5f, 0.5f, -0.5f}), 5);
}

TEST(CollisionCore, CapsuleOnBox) {
    const BoxCollider box = {{0, 0, 0}, {1, 1, 1}};
    const f32 r = 0.3f;
    const CapsuleCollider cap = {{-0.5f, 1.1f + r, 0}, r, {0.5f, 1.1f + r, 0}};
    PhysicsContact c;
    ASSERT_EQ(physics_contact_box_capsule(&cap, &box, 1, &c), 1);
    EXPECT_NEAR(c.distance, 0.1f, 1e-5f);
    expect_v3(c.point_a, {-0.5f, 1, 0}, 1e-5f, "box point");
    expect_v3(c.point_b, {-0.5f, 1.1f, 0}, 1e-5f, "capsule point");
    expect_v3(c.normal_a, {0, 1, 0}, 0, "box face");
    expect_v3(c.normal_b, {0, -1, 0}, 1e-6f, "capsule normal");
    EXPECT_EQ(physics_contact_box_capsule(&cap, &box, 0.05f, &c), 0);
    // Vertical capsule sunk 0.2 into the top face.
    const CapsuleCollider down = {{0, 0.8f, 0}, r, {0, 3, 0}};
    ASSERT_EQ(physics_contact_box_capsule(&down, &box, 0, &c), 1);
    EXPECT_NEAR(c.distance, -0.2f - r, 1e-5f);
    expect_v3(c.normal_a, {0, 1, 0}, 0, "top face");
    expect_v3(c.normal_b, {0, -1, 0}, 1e-6f, "into the box");
    // Through the core, capsule as A: the record is swapped.
    const ColliderBody cb = capsule_row({0, 0, 0}, cap.point_a, cap.point_b, r);
    ASSERT_EQ(row_contact_core(cb, box_row({0, 0, 0}, {1, 1, 1}), 1, &c), 1);
    expect_v3(c.point_a, {-0.5f, 1.1f, 0}, 1e-5f, "capsule first");
    expect_v3(c.normal_b, {0, 1, 0}, 0, "box second");
}

TEST(CollisionCore, PointAgainstTriangleRegions) {
    const TriangleCollider t = {{0, 0, 0}, {2, 0, 0}, {0, 0, 2}};
    struct Case {
        const char* name;
        v3 p, q;
        f32 distance;
    } cases[] = {
        {"face above", {0.5f, 2, 0.5f}, {0.5f, 0, 0.5f}, 2},
        {"face below", {0.5f, -2, 0.5f}, {0.5f, 0, 0.5f}, 2},
        {"beyond AB", {1, 0, -1}, {1, 0, 0}, 1},
        {"on AB", {1, 0, 0}, {1, 0, 0}, 0},
        {"beyond B", {3, 0, -1}, {2, 0, 0}, 1.4142135f},
        {"beyond A", {-1, 0, -1}, {0, 0, 0}, 1.4142135f},
    };
    for (const Case& c : cases) {
        PhysicsContact out;
        ASSERT_EQ(physics_contact_sphere_triangle(c.p, &t, 3, &out), 1) << c.name;
        expect_v3(out.point_b, c.q, 1e-5f, c.name);
        EXPECT_NEAR(out.distance, c.distance, 1e-5f) << c.name;
        EXPECT_NEAR(v3_length(out.normal_b), 1.0f, 1e-5f) << c.name;
        if (c.distance > 0) expect_v3(out.normal_b, v3_scale(v3_sub(c.p, c.q), 1.0f / c.distance), 1e-5f, c.name);
    }
    PhysicsContact out;
    EXPECT_EQ(physics_contact_sphere_triangle({0.5f, 2, 0.5f}, &t, 1.5f, &out), 0);
    // On edge AB exactly: the outward in-plane normal of AB.
    ASSERT_EQ(physics_contact_sphere_triangle({1, 0, 0}, &t, 1, &out), 1);
    expect_v3(out.normal_b, {0, 0, -1}, 1e-6f, "outward edge normal");
    // Collinear corners: the closest edge within twice the limit.
    const TriangleCollider line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    ASSERT_EQ(physics_contact_sphere_triangle({1.5f, 1, 0}, &line, 1, &out), 1);
    EXPECT_NEAR(out.distance, 1, 1e-6f);
    EXPECT_EQ(physics_contact_sphere_triangle({1.5f, 3, 0}, &line, 1, &out), 0);
    // A sphere against a triangle collider through the core: no mesh triangle.
    PhysicsContact cc;
    ASSERT_EQ(row_contact_core(sphere_row({0.5f, 1.5f, 0.5f}, 1), tri_row({0, 0, 0}, t.point_a, t.point_b, t.point_c), 1, &cc), 1);
    EXPECT_NEAR(cc.distance, 0.5f, 1e-6f);
    EXPECT_EQ(cc.triangle, 0xFFFFFFFFu);
    expect_v3(cc.normal_a, {0, -1, 0}, 1e-6f, "sphere toward the triangle");
}

TEST(ConvexDistance, TriangleAboveABoxAndPiercing) {
    const ColliderBody tri = tri_row({0, 0, 0}, {-0.5f, 3, -0.5f}, {0.5f, 3, -0.5f}, {0, 3, 0.5f});
    const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});
    PhysicsDistanceResult r;
    const v3 zero = {0, 0, 0};
    const quat id = quat_identity();
    physics_convex_distance(&r, &tri.collider, &box.collider, &zero, &id);
    EXPECT_NEAR(r.distance, 2, 1e-4f);
    expect_v3(r.normal, {0, 1, 0}, 1e-4f, "normal");
    EXPECT_NEAR(r.point_a.y, 3, 1e-4f);
    EXPECT_NEAR(r.point_b.y, 1, 1e-4f);
    // Piercing: negative, point_b = point_a - distance * normal.
    const ColliderBody deep = tri_row({0, 0, 0}, {-0.5f, 0.8f, -0.5f}, {0.5f, 0.8f, -0.5f}, {0, 0.8f, 0.5f});
    physics_convex_distance(&r, &deep.collider, &box.collider, &zero, &id);
    EXPECT_LT(r.distance, 0);
    EXPECT_NEAR(r.distance, -0.2f, 1e-3f);
    expect_v3(r.point_b, v3_sub(r.point_a, v3_scale(r.normal, r.distance)), 1e-5f, "witness");
    // Through the core: the general routine's record.
    PhysicsContact c;
    ASSERT_EQ(row_contact_core(tri, box, 3, &c), 1);
    EXPECT_NEAR(c.distance, 2, 1e-4f);
    expect_v3(c.normal_a, v3_neg(c.normal_b), 0, "opposite normals");
    EXPECT_EQ(c.triangle, 0xFFFFFFFFu);
    EXPECT_EQ(c.feature_a, 0);
}

TEST(ConvexDistance, OverlapOnAThreadWithoutContext) {
    std::thread t([] {
        EXPECT_EQ(tctx_get(), nullptr);
        const ColliderBody deep = tri_row({0, 0, 0}, {-0.5f, 0.8f, -0.5f}, {0.5f, 0.8f, -0.5f}, {0, 0.8f, 0.5f});
        const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});
        const u64 before = arena_used(tctx_fallback_arena());
        PhysicsContact c;
        ASSERT_EQ(row_contact_core(deep, box, 0, &c), 1);
        EXPECT_NEAR(c.distance, -0.2f, 1e-3f);
        EXPECT_EQ(arena_used(tctx_fallback_arena()), before);
    });
    t.join();
}

// The general routine against the closed forms on pairs of spheres, capsules and boxes.
TEST(ConvexDistance, AgreesWithTheClosedForms) {
    std::mt19937 rng(17);
    const v3 zero = {0, 0, 0};
    int apart = 0, overlapping = 0;
    for (int i = 0; i < 600; ++i) {
        const int ka = i % 3, kb = (i / 3) % 3;
        ColliderBody a = random_shape(rng, ka), b = random_shape(rng, kb);
        if (ka == 2 && kb == 2) continue;  // box-box reports feature normals, not one contact normal
        a.pos = zero;
        a.rot = quat_identity();
        PhysicsContact c;
        if (!row_contact_core(a, b, 100, &c)) continue;
        PhysicsDistanceResult r;
        physics_convex_distance(&r, &a.collider, &b.collider, &b.pos, &b.rot);
        if (c.distance > 0) {
            ++apart;
            EXPECT_NEAR(r.distance, c.distance, 1e-4f) << i << " kinds " << ka << kb;
        } else if (ka + kb != 3) {
            // Capsule against box overlapping: the closed form measures the deepest end point
            // through the face of least penetration, not the smallest translation the polytope
            // finds, so only the pairs whose closed forms are exact are compared.
            ++overlapping;
            EXPECT_NEAR(r.distance, c.distance, 1e-3f) << i << " kinds " << ka << kb;
        }
    }
    EXPECT_GT(apart, 50);
    EXPECT_GT(overlapping, 50);
}

// Swapping A and B swaps the record; moving and turning both together carries it along.
TEST(CollisionCore, SymmetryAndRigidMotion) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<f32> u(-5, 5);
    int checked = 0;
    for (int i = 0; i < 800; ++i) {
        const int ka = i % 4, kb = (i / 4) % 4;
        if (ka == 3 && kb == 3) continue;
        const ColliderBody a = random_shape(rng, ka), b = random_shape(rng, kb);
        PhysicsContact ab, ba;
        const i32 h1 = row_contact_core(a, b, 0.5f, &ab), h2 = row_contact_core(b, a, 0.5f, &ba);
        ASSERT_EQ(h1, h2) << i << " kinds " << ka << kb;
        if (!h1) continue;
        ++checked;
        const std::string what = "pair " + std::to_string(i) + " kinds " + std::to_string(ka) + std::to_string(kb);
        EXPECT_NEAR(ab.distance, ba.distance, 2e-3f) << what;
        if (ka != 2 || kb != 2) {  // box-box keeps each box's own feature normals either way
            expect_v3(ab.normal_a, ba.normal_b, 5e-3f, what + " normals");
        }
        if (ka != 2 || kb != 2) {
            EXPECT_EQ(ab.feature_a, ba.feature_b) << what;
        }
        // Rigid motion of both.
        const quat q = random_rot(rng);
        const v3 t = {u(rng), u(rng), u(rng)};
        ColliderBody a2 = a, b2 = b;
        a2.pos = v3_add(physics_rotate(q, a.pos), t);
        b2.pos = v3_add(physics_rotate(q, b.pos), t);
        a2.rot = quat_mul(q, a.rot);
        b2.rot = quat_mul(q, b.rot);
        PhysicsContact m;
        ASSERT_EQ(row_contact_core(a2, b2, 0.5f + 1e-3f, &m), 1) << what;
        EXPECT_NEAR(m.distance, ab.distance, 2e-3f) << what;
        // Flat features (box faces, triangles) touch along patches whose witness points and
        // feature choices are not unique; rounded pairs have exactly one answer.
        const bool rounded = ka == 0 || kb == 0 || (ka == 1 && kb == 1);
        const bool box_box = ka == 2 && kb == 2;
        if (!box_box) expect_v3(m.normal_a, physics_rotate(q, ab.normal_a), 5e-3f, what + " moved normal");
        if (rounded) expect_v3(m.point_a, v3_add(physics_rotate(q, ab.point_a), t), 1e-2f, what + " moved point");
    }
    EXPECT_GT(checked, 250);
}

TEST(TerrainMeshContacts, SphereOverFlatTerrain) {
    TestArena arena;
    std::vector<i16> h(11 * 11, 0);
    const Collider t = terrain_collider_build(h.data(), 10, 10, v3{1, 1, 1}, nullptr, nullptr, nullptr, arena.arena);
    ColliderBody ground;
    memset(&ground, 0, sizeof(ground));
    ground.collider = t;
    ground.rot = quat_identity();
    ground.scale = 1;
    const ColliderBody ball = sphere_row({4.3f, 1.5f, 5.6f}, 1);
    PhysicsContact c;
    ASSERT_EQ(row_contact_core(ball, ground, 1, &c), 1);
    EXPECT_NEAR(c.distance, 0.5f, 1e-5f);
    expect_v3(c.normal_b, {0, 1, 0}, 1e-6f, "terrain up");
    expect_v3(c.normal_a, {0, -1, 0}, 1e-6f, "sphere down");
    EXPECT_NEAR(c.point_a.y, 0.5f, 1e-5f);
    // Terrain as A: swapped.
    ASSERT_EQ(row_contact_core(ground, ball, 1, &c), 1);
    expect_v3(c.normal_a, {0, 1, 0}, 1e-6f, "terrain first");
    EXPECT_EQ(row_contact_core(ball, ground, 0.4f, &c), 0);
    // A box sunk below the surface: minus its lowest corner's depth, whatever the bound.
    ColliderBody sunk = box_row({5.5f, -0.2f, 5.5f}, {0.3f, 0.1f, 0.3f});
    ASSERT_EQ(row_contact_core(sunk, ground, -0.5f, &c), 1);  // -0.3 is not within -0.5, yet reported
    EXPECT_NEAR(c.distance, -0.3f, 1e-5f);
    expect_v3(c.normal_a, {0, -1, 0}, 1e-6f, "down");
    EXPECT_EQ(c.triangle, 0xFFFFFFFFu);  // a terrain triangle is not a mesh triangle
    EXPECT_EQ(c.feature_a, 0);
    // Far outside the grid with huge bounds: the window is clamped in float before it becomes
    // integers, so nothing overflows (the sanitizer build checks the conversions).
    const ColliderBody far = sphere_row({1e20f, 3, -1e20f}, 1);
    EXPECT_EQ(row_contact_core(far, ground, 1e30f, &c), 0);  // the distance itself overflows f32
    const ColliderBody distant = sphere_row({1e5f, 3, -1e5f}, 1);
    ASSERT_EQ(row_contact_core(distant, ground, 1e6f, &c), 1);
    EXPECT_NEAR(c.point_b.x, 10, 1e-3f);
    EXPECT_NEAR(c.point_b.z, 0, 1e-3f);
    ColliderBody off_edge = sphere_row({12, 0.5f, 5}, 1);
    EXPECT_EQ(row_contact_core(off_edge, ground, 0.2f, &c), 0);
}

TEST(TerrainMeshContacts, SphereOnAMesh) {
    TestArena arena;
    // Triangles 0 and 1 coincide; triangle 2 lies apart at x 5..6.
    const std::vector<v3> v = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {5, 0, 0}, {5, 0, 1}, {6, 0, 0}};
    const std::vector<i32> idx = {0, 1, 2, 0, 1, 2, 3, 4, 5};
    MeshColliderBlob* m = nullptr;
    lane_test_run(1, 0, [&](u32) { m = mesh_collider_cook(v.data(), idx.data(), 3, &arena.alloc); });
    ColliderBody mesh;
    memset(&mesh, 0, sizeof(mesh));
    mesh.collider.type = ColliderType_TriMesh;
    mesh.collider.trimesh = m;
    mesh.rot = quat_identity();
    mesh.scale = 1;
    const i32* ids = (const i32*)((const u8*)&m->ids + m->ids.offset);
    PhysicsContact c;
    ASSERT_EQ(row_contact_core(sphere_row({5.25f, 0.5f, 0.25f}, 0.25f), mesh, 1, &c), 1);
    EXPECT_NEAR(c.distance, 0.25f, 1e-6f);
    EXPECT_EQ(ids[c.triangle], 2);
    EXPECT_EQ(c.triangle, 2u);
    // Two triangles at the same distance: the first visited (slot 0, input 0) is kept.
    ASSERT_EQ(row_contact_core(sphere_row({0.25f, 0.5f, 0.25f}, 0.25f), mesh, 1, &c), 1);
    EXPECT_EQ(c.triangle, 0u);
    EXPECT_EQ(ids[0], 0);
    // Mesh as A: swapped, triangle kept; a plain triangle collider reports no mesh triangle.
    ASSERT_EQ(row_contact_core(mesh, sphere_row({5.25f, 0.5f, 0.25f}, 0.25f), 1, &c), 1);
    expect_v3(c.normal_a, {0, 1, 0}, 1e-6f, "mesh first");
    EXPECT_EQ(c.triangle, 2u);
    EXPECT_EQ(row_contact_core(sphere_row({3, 0.5f, 0.25f}, 0.25f), mesh, 1, &c), 0);
}

// The sweep's portal steps driven directly: A moves along dir from the origin, B fixed.
static f32 portal_travel(const Collider* a, const Collider* b, v3 b_pos, quat b_rot, v3 dir, b32* hit) {
    const v3 neg = v3_neg(dir);
    const f32 low = v3_dot(v3_sub(physics_support_local(a, &neg).point, physics_support_posed(b, &dir, &b_pos, &b_rot).point), dir);
    PhysicsSupportPoint m1, m2, m3;
    const PhysicsSupportPoint h = physics_minkowski_support(a, b, &b_pos, &b_rot, dir);
    *hit = physics_portal_search(a, b, &b_pos, &b_rot, dir, h, &m1, &m2);
    if (!*hit) return 0;
    const v3 moved = v3_add(b_pos, v3_scale(dir, low));
    m1 = physics_minkowski_vertex(a, b, &moved, &b_rot, m1.feature);
    m2 = physics_minkowski_vertex(a, b, &moved, &b_rot, m2.feature);
    if (v3_dot(v3_cross(m1.point, m2.point), dir) < 0.0f) std::swap(m1, m2);
    v3 n = v3_cross(v3_sub(m2.point, m1.point), dir);
    if (v3_dot(n, n) < 1e-10f) n = physics_perpendicular(&dir);
    m3 = physics_minkowski_support(a, b, &moved, &b_rot, n);
    physics_portal_enclose(a, b, &moved, &b_rot, dir, &m1, &m2, &m3);
    return -low - physics_portal_depth(a, b, &moved, &b_rot, dir, &m1, &m2, &m3);
}

TEST(PortalSweep, BoxFaceOnTowardABox) {
    const ColliderBody a = box_row({0, 0, 0}, {1, 1, 1}), b = box_row({0, 0, 0}, {1, 1, 1});
    struct Case {
        v3 b_pos;
        v3 dir;
        f32 travel;
    } cases[] = {
        {{5, 0, 0}, {1, 0, 0}, 3},
        {{5, 0.5f, -0.25f}, {1, 0, 0}, 3},
        {{0, -4, 0}, {0, -1, 0}, 2},
        {{0, 0, 2.5f}, {0, 0, 1}, 0.5f},
    };
    for (const Case& c : cases) {
        b32 hit = 0;
        const f32 t = portal_travel(&a.collider, &b.collider, c.b_pos, quat_identity(), c.dir, &hit);
        ASSERT_TRUE(hit) << c.b_pos.x << " " << c.b_pos.y;
        EXPECT_NEAR(t, c.travel, 1e-4f) << c.b_pos.x << " " << c.b_pos.y << " " << c.b_pos.z;
    }
    // A turned box: the travel is the gap to its nearest edge along the motion.
    const quat turn = {0, 0, 0.38268343f, 0.92387953f};  // 45 degrees about z
    b32 hit = 0;
    const f32 t = portal_travel(&a.collider, &b.collider, {5, 0, 0}, turn, {1, 0, 0}, &hit);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(t, 5 - 1 - 1.41421356f, 1e-4f);
    // A line that passes the difference by: B far off the line of motion.
    const v3 off = {5, 10, 0};
    const v3 x = {1, 0, 0};
    PhysicsSupportPoint m1, m2;
    EXPECT_EQ(physics_portal_search(&a.collider, &b.collider, &off, &a.rot, x,
                                    physics_minkowski_support(&a.collider, &b.collider, &off, &a.rot, x), &m1, &m2),
              0);
}

TEST(PortalSweep, DegenerateAndEdgeOnPortalsUseTheLongestEdge) {
    // Two point-like spheres: every vertex of their difference has the pair 0, so the refinement
    // stops at once and the final portal is the one given.
    const ColliderBody s = sphere_row({0, 0, 0}, 1);
    const v3 zero = {0, 0, 0};
    const quat id = quat_identity();
    PhysicsSupportPoint m1 = {{-1, 2, 0}, 0}, m2 = {{1, 2, 0}, 0}, m3 = {{0, 2, 0}, 0};
    EXPECT_NEAR(physics_portal_depth(&s.collider, &s.collider, &zero, &id, v3{0, 1, 0}, &m1, &m2, &m3), 2.0f, 1e-6f);
    PhysicsSupportPoint e1 = {{-1, 0, 0}, 0}, e2 = {{1, 0, 0}, 0}, e3 = {{0, 3, 0}, 0};
    const f32 d = physics_portal_depth(&s.collider, &s.collider, &zero, &id, v3{0, 1, 0}, &e1, &e2, &e3);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_NEAR(d, 3.0f, 1e-5f);
}

TEST(PortalSweep, Supports) {
    ColliderBody box = box_row({0, 0, 0}, {1, 2, 3});
    const v3 d = {0, -1, 0};
    const PhysicsSupportPoint p = physics_support_local(&box.collider, &d);
    EXPECT_EQ(p.point.x, 1);  // zero component: positive half size
    EXPECT_EQ(p.point.y, -2);
    EXPECT_EQ(p.feature, 2u);
    const ColliderBody tri = tri_row({0, 0, 0}, {0, 1, 0}, {0, 1, 5}, {0, 0, 0});
    const v3 up = {0, 1, 0};
    EXPECT_EQ(physics_support_local(&tri.collider, &up).feature, 0u);  // ties keep point_a
    const v3 v = {0, 0, 2};
    const v3 perp = physics_perpendicular(&v);
    EXPECT_NEAR(v3_dot(perp, v), 0, 1e-6f);
    EXPECT_NEAR(v3_length(perp), 1, 1e-6f);
}
