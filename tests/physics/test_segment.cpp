/*
 * Tests segment queries against spheres, capsules, boxes, axis-aligned boxes and quads,
 * point-versus-box contacts, sphere-quad overlap and collider scaling. A segment is an origin plus
 * a displacement, and a hit at fraction t lies at origin + t * displacement, so t runs from 0 to
 * 1. Cases check the hit point, the normal and the fields the callers own, plus the edge cases:
 * starting inside, starting on the surface, stopping short, ending on a face, and degenerate
 * shapes.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_segment.h"
#include "physics_test_support.h"

TEST(SegmentTests, SphereAndCapsule) {
    const SphereCollider unit = {{0, 0, 0}, 1};
    PhysicsRayHit hit = {};
    // From -5 along 10, the surface at x -1 is 4 units in, so t = 4 / 10 = 0.4.
    ASSERT_TRUE(physics_segment_vs_sphere({-5, 0, 0}, {10, 0, 0}, &unit, &hit));
    EXPECT_FLOAT_EQ(hit.fraction, 0.4f);
    expect_v3(hit.point, {-1, 0, 0}, 1e-6f, "sphere point");
    expect_v3(hit.normal, {-1, 0, 0}, 1e-6f, "sphere normal");
    EXPECT_FALSE(physics_segment_vs_sphere({0, 0, 0}, {10, 0, 0}, &unit, &hit));  // starts inside
    // A start on the surface that moves away still hits, at t 0.
    ASSERT_TRUE(physics_segment_vs_sphere({-1, 0, 0}, {-10, 0, 0}, &unit, &hit));  // on the surface, leaving
    EXPECT_EQ(hit.fraction, 0.0f);
    EXPECT_FALSE(physics_segment_vs_sphere({-1, 0, 0}, {0, 0, 0}, &unit, &hit));  // no length

    const CapsuleCollider cap = {{0, -1, 0}, 0.5f, {0, 1, 0}};
    hit = {};
    hit.feature = 1234;
    // The side wall at x -0.5 is 1.5 of the 4 units in, so t = 0.375.
    ASSERT_TRUE(physics_segment_vs_capsule({-2, 0, 0}, {4, 0, 0}, &cap, &hit));
    EXPECT_FLOAT_EQ(hit.fraction, 0.375f);
    expect_v3(hit.point, {-0.5f, 0, 0}, 1e-6f, "capsule side point");
    expect_v3(hit.normal, {-1, 0, 0}, 1e-6f, "capsule side normal");
    EXPECT_EQ(hit.feature, 1234u);  // the fourth field is the caller's
    EXPECT_FALSE(physics_segment_vs_capsule({-2, 3, 0}, {4, 0, 0}, &cap, &hit));
    // Unlike the sphere, a start inside on the axis reports the exit at x 0.5, 0.5 / 4 = 0.125,
    // with the outward normal.
    ASSERT_TRUE(physics_segment_vs_capsule({0, 0, 0}, {4, 0, 0}, &cap, &hit));  // from the axis: the exit
    EXPECT_FLOAT_EQ(hit.fraction, 0.125f);
    expect_v3(hit.point, {0.5f, 0, 0}, 1e-6f, "capsule exit");
    expect_v3(hit.normal, {1, 0, 0}, 1e-6f, "capsule exit normal");
    // An end cap: from above along -y.
    ASSERT_TRUE(physics_segment_vs_capsule({0, 3, 0}, {0, -4, 0}, &cap, &hit));
    // From y 3 down 4, the top cap is at y 1 + 0.5 = 1.5, so t = 1.5 / 4 = 0.375.
    EXPECT_FLOAT_EQ(hit.fraction, 0.375f);
    expect_v3(hit.normal, {0, 1, 0}, 1e-6f, "cap normal");
    // A capsule of no length is the sphere at point_a.
    const CapsuleCollider dot = {{1, 0, 0}, 1, {1, 0, 0}};
    const SphereCollider same = {{1, 0, 0}, 1};
    PhysicsRayHit h1, h2;
    ASSERT_TRUE(physics_segment_vs_capsule({-5, 0.3f, 0}, {10, 0, 0}, &dot, &h1));
    ASSERT_TRUE(physics_segment_vs_sphere({-5, 0.3f, 0}, {10, 0, 0}, &same, &h2));
    // The leading 28 bytes of the two hits must match exactly.
    EXPECT_EQ(0, memcmp(&h1, &h2, 28));
}

TEST(SegmentTests, SlabTest) {
    struct Case {
        v3 o, d;
        bool hit;
        f32 t;
    } cases[] = {
        {{-2, 0.5f, 0.5f}, {4, 0, 0}, true, 0.5f},
        {{2, 0.5f, -5}, {0, 0, 1}, false, 0},   // outside in x, moving along z: 1e30 inverse
        {{0.5f, 0.5f, 0.5f}, {0, 0, 1}, true, 0},  // starts inside
        {{-2, 0.5f, 0.5f}, {1, 0, 0}, false, 0},  // stops short
        {{-2, 0.5f, 0.5f}, {2, 0, 0}, true, 1},   // ends on the face
    };
    // t starts at -1, and every call, hit or miss, must leave it non-negative.
    for (const Case& c : cases) {
        f32 t = -1;
        // First case: from x -2 along 4, the face at x 0 is 2 / 4 = 0.5 in.
        EXPECT_EQ((bool)physics_segment_vs_aabb(c.o, c.d, {0, 0, 0}, {1, 1, 1}, &t), c.hit) << c.o.x << " " << c.o.z;
        if (c.hit) {
            EXPECT_FLOAT_EQ(t, c.t);
        }
        EXPECT_GE(t, 0.0f);
    }
}

TEST(SegmentTests, Quads) {
    const v3 p0 = {0, 0, 0}, p1 = {1, 0, 0}, p2 = {1, 1, 0}, p3 = {0, 1, 0};
    f32 t = 0;
    // From z -1 along 4, the plane z 0 is 1 / 4 in, so t = 0.25 whichever way the corners wind.
    ASSERT_TRUE(physics_segment_vs_quad({0.5f, 0.5f, -1}, {0, 0, 4}, p0, p1, p2, p3, &t));
    EXPECT_FLOAT_EQ(t, 0.25f);
    ASSERT_TRUE(physics_segment_vs_quad({0.5f, 0.5f, -1}, {0, 0, 4}, p3, p2, p1, p0, &t));  // other winding
    EXPECT_FLOAT_EQ(t, 0.25f);
    EXPECT_FALSE(physics_segment_vs_quad({1.5f, 0.5f, -1}, {0, 0, 4}, p0, p1, p2, p3, &t));
    ASSERT_TRUE(physics_segment_vs_quad({0.5f, 0.5f, -1}, {0, 0, 1}, p0, p1, p2, p3, &t));  // ends on the plane
    EXPECT_EQ(t, 1.0f);
    // In the plane from outside: the first edge crossing, found through the walls.
    ASSERT_TRUE(physics_segment_vs_quad({-1, 0.5f, 0}, {4, 0, 0}, p0, p1, p2, p3, &t));
    EXPECT_FLOAT_EQ(t, 0.25f);
    EXPECT_FALSE(physics_segment_vs_quad({0.5f, 0.5f, 0}, {4, 0, 0}, p0, p1, p2, p3, &t));  // starts inside
    EXPECT_FALSE(physics_segment_vs_quad({0.5f, 0.5f, 1}, {0, 0, 1}, p0, p1, p2, p3, &t));  // one side
}

TEST(SegmentTests, PointAgainstBox) {
    // Centre (1, 1, 1) with half size 1: the box spans 0 to 2 on each axis.
    const BoxCollider box = {{1, 1, 1}, {1, 1, 1}};
    struct Case {
        const char* name;
        v3 p;
        v3 q, n;
        f32 distance;
    } cases[] = {
        {"centre", {1, 1, 1}, {1, 2, 1}, {0, 1, 0}, -1},
        {"inside near y", {1, 1.5f, 1}, {1, 2, 1}, {0, 1, 0}, -0.5f},
        {"on a face", {2, 1.5f, 1.2f}, {2, 1.5f, 1.2f}, {1, 0, 0}, 0},
        {"one axis out", {1.5f, -1, 1}, {1.5f, 0, 1}, {0, -1, 0}, 1},
        {"beyond a corner", {3, 3, 3}, {2, 2, 2}, {0.57735026f, 0.57735026f, 0.57735026f}, 1.7320508f},
        {"mid-plane inside takes the positive face", {1, 1, 1.5f}, {1, 1, 2}, {0, 0, 1}, -0.5f},
    };
    // triangle and feature_a are preset to show that the call leaves them alone. Inside the box,
    // distance is minus the depth to the chosen face; a point at equal depth from two faces goes
    // to the positive one, as the centre case picks +y.
    for (const Case& c : cases) {
        PhysicsContact out;
        memset(&out, 0, sizeof(out));
        out.triangle = 77;
        out.feature_a = 5;
        EXPECT_EQ(physics_point_vs_box(c.p, &box, &out), 1);
        expect_v3(out.point_a, c.p, 1e-6f, c.name);
        expect_v3(out.point_b, c.q, 1e-6f, c.name);
        expect_v3(out.normal_b, c.n, 1e-6f, c.name);
        expect_v3(out.normal_a, v3_neg(c.n), 1e-6f, c.name);
        EXPECT_NEAR(out.distance, c.distance, 1e-6f) << c.name;
        EXPECT_EQ(out.triangle, 77u);
        EXPECT_EQ(out.feature_a, 5);
    }
    // The mid-plane case with unequal half sizes: a point inside at v = (0, 0.5, 0) of a unit box.
    const BoxCollider unit = {{0, 0, 0}, {1, 1, 1}};
    PhysicsContact out;
    // At (0, 0.5, 0) the +y face is 0.5 away, nearer than the others at 1, so the point lands on
    // it at depth -0.5.
    physics_point_vs_box({0, 0.5f, 0}, &unit, &out);
    expect_v3(out.point_b, {0, 1, 0}, 1e-6f, "y face");
    EXPECT_FLOAT_EQ(out.distance, -0.5f);
}

TEST(SegmentTests, SphereAgainstQuad) {
    const v3 p0 = {0, 0, 0}, p1 = {1, 0, 0}, p2 = {1, 1, 0}, p3 = {0, 1, 0};
    // The right edge is 1.6 - 1 = 0.6 away, so radius 0.65 touches and 0.55 does not. Above the
    // face the gap is 0.3, and the corner at (0, 0) is sqrt(0.5), about 0.707, from (-0.5, -0.5).
    EXPECT_TRUE(physics_sphere_overlaps_quad({1.6f, 0.5f, 0}, p0, p1, p2, p3, 0.65f));
    EXPECT_FALSE(physics_sphere_overlaps_quad({1.6f, 0.5f, 0}, p0, p1, p2, p3, 0.55f));
    EXPECT_TRUE(physics_sphere_overlaps_quad({0.5f, 0.5f, 0.3f}, p0, p1, p2, p3, 0.3f));
    EXPECT_FALSE(physics_sphere_overlaps_quad({0.5f, 0.5f, 0.3f}, p0, p1, p2, p3, 0.29f));
    EXPECT_TRUE(physics_sphere_overlaps_quad({-0.5f, -0.5f, 0}, p0, p1, p2, p3, 0.71f));  // corner region
    // Corners on one line: the distance to the segment they span.
    const v3 l0 = {0, 0, 0}, l1 = {1, 0, 0}, l2 = {3, 0, 0}, l3 = {2, 0, 0};
    // The collinear corners span x 0 to 3, so (2.5, 1) is 1 away, touching, and (4, 1) is sqrt(2)
    // away.
    EXPECT_TRUE(physics_sphere_overlaps_quad({2.5f, 1, 0}, l0, l1, l2, l3, 1.0f));
    EXPECT_FALSE(physics_sphere_overlaps_quad({4, 1, 0}, l0, l1, l2, l3, 1.0f));
}

// Scaling multiplies positions and lengths: the capsule's point_b z goes from 6 to 12 and its
// radius from 0.5 to 1; the box's half y goes from 2 to 6 and its centre x from 1 to 3.
TEST(SegmentTests, ColliderScale) {
    ColliderBody cap = capsule_row({0, 0, 0}, {1, 2, 3}, {4, 5, 6}, 0.5f);
    physics_collider_scale(&cap.collider, 2);
    EXPECT_EQ(cap.collider.capsule.point_b.z, 12);
    EXPECT_EQ(cap.collider.capsule.radius, 1);
    ColliderBody box = box_row({0, 0, 0}, {1, 2, 3});
    box.collider.box.center = {1, 1, 1};
    physics_collider_scale(&box.collider, 3);
    EXPECT_EQ(box.collider.box.half_size.y, 6);
    EXPECT_EQ(box.collider.box.center.x, 3);
}
