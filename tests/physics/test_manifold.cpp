#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/physics/physics_manifold.h"
#include "physics_test_support.h"

namespace {

struct Built {
    PhysicsContact core;
    ContactManifold m;
};

// The core's contact of the two rows, then the manifold.
bool build(const ColliderBody& a, const ColliderBody& b, Built* out) {
    if (!physics_contact_core(&a.collider, a.pos, a.rot, a.scale, &b.collider, b.pos, b.rot, b.scale, 0.1f, &out->core))
        return false;
    physics_manifold_build(&out->m, &a.collider, a.pos, a.rot, a.scale, &b.collider, b.pos, b.rot, b.scale, &out->core);
    return true;
}

std::set<std::pair<int, int>> xz_corners(const ContactManifold& m) {
    std::set<std::pair<int, int>> s;
    for (u32 i = 0; i < m.point_count; ++i)
        s.insert({(int)lroundf(m.points[i].position.x * 10), (int)lroundf(m.points[i].position.z * 10)});
    return s;
}

}  // namespace

TEST(BoxFace, SupportFacesAndNormals) {
    BoxFace f;
    physics_box_support_face(&f, {0, 0, 0}, {1, 2, 3}, {0, 0, 0});  // zero direction: +y
    EXPECT_EQ(f.normal.y, 1.0f);
    EXPECT_EQ(f.offset, -2.0f);
    physics_box_support_face(&f, {1, 0, 0}, {1, 2, 3}, {1, 1, 0});  // tie between x and y: y
    EXPECT_EQ(f.normal.y, 1.0f);
    physics_box_support_face(&f, {1, 0, 0}, {1, 2, 3}, {-1, 0, 1});  // tie between x and z: z
    EXPECT_EQ(f.normal.z, 1.0f);
    physics_box_support_face(&f, {1, 0, 0}, {1, 2, 3}, {-2, 0, 1});
    EXPECT_EQ(f.normal.x, -1.0f);
    EXPECT_EQ(f.offset, 0.0f);  // the -x face lies at x = 0: -p.x + 0 = 0
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(v3_dot(f.normal, f.corners[k]) + f.offset, 0.0f) << k;
        // Every corner lies on the boundary of two side planes and inside the other two.
        v3 centre = {0, 0, 0};
        EXPECT_LT(v3_dot(f.side_normals[k], centre), f.side_offsets[k]) << k;
    }
    const v3 normals[7] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 1, 0}};
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(v3_dot(physics_box_face_normal(i == 6 ? 9 : i), normals[i]), 1.0f) << i;
}

TEST(Manifold, SmallBoxOnALargeFaceGivesItsFourCorners) {
    const ColliderBody large = box_row({0, 0, 0}, {2, 1, 2});
    ColliderBody small = box_row({0.3f, 1.49f, -0.2f}, {0.5f, 0.5f, 0.5f});
    const std::set<std::pair<int, int>> want = {{-2, -7}, {-2, 3}, {8, -7}, {8, 3}};
    for (int small_is_a = 0; small_is_a < 2; ++small_is_a) {
        Built b;
        ASSERT_TRUE(small_is_a ? build(small, large, &b) : build(large, small, &b));
        ASSERT_EQ(b.m.point_count, 4u) << small_is_a;
        EXPECT_EQ(xz_corners(b.m), want) << small_is_a;
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_NEAR(b.m.points[i].separation, -0.01f, 1e-5f);
            // Ids: small as A gives unclipped edge starts (0x1001 + 256 i); as B its corners (0x0110 + k).
            u16 id = b.m.points[i].feature_id;
            if (small_is_a)
                EXPECT_EQ(id & 0xF0FF, 0x1001) << std::hex << id;
            else
                EXPECT_EQ(id & 0xFFF0, 0x0110) << std::hex << id;
            // Points lie on B's surface.
            f32 on_b = small_is_a ? 1.0f : 0.99f;
            EXPECT_NEAR(b.m.points[i].position.y, on_b, 1e-5f);
        }
        EXPECT_NEAR(b.m.normal.y, small_is_a ? 1.0f : -1.0f, 1e-6f);
    }
}

// A box on two neighbours, as in a pyramid of boxes: its front and back faces lie in theirs, so
// whole edges of the upper face lie in the side planes of the lower one. Turned a hair about
// any axis, the upper box still rests on the four corners of the overlap, never on three (a
// lopsided manifold tips the box towards the missing corner, and a tall pyramid falls over).
TEST(Manifold, FlushNeighboursGiveTheWholeOverlap) {
    struct Case {
        f32 offset;  // of the lower box along x
        v3 axis;     // the upper box's turn
        f32 angle;
    };
    const Case cases[] = {{0.5f, {0, 0, 1}, 0.0f},     {0.5f, {0, 0, 1}, 0.004f}, {0.5f, {0, 0, 1}, -0.004f},
                          {-0.5f, {0, 0, 1}, 0.004f},  {-0.5f, {0, 0, 1}, -0.004f}, {0.5f, {1, 0, 0}, 0.003f},
                          {0.5f, {0, 1, 0}, 0.002f},   {-0.5f, {1, 0, 1}, 0.003f}};
    for (const Case& c : cases) {
        const f32 s = sinf(0.5f * c.angle), co = cosf(0.5f * c.angle);
        const v3 ax = v3_normalize_or_zero(c.axis);
        ColliderBody upper = box_row({0, 1.499f, 0}, {0.5f, 0.5f, 0.5f});
        upper.rot = quat{ax.x * s, ax.y * s, ax.z * s, co};
        const ColliderBody lower = box_row({c.offset, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
        const int near = 0, far = (int)lroundf(c.offset * 10);
        const std::set<std::pair<int, int>> want = {{near, -5}, {near, 5}, {far, -5}, {far, 5}};
        for (int upper_is_a = 0; upper_is_a < 2; ++upper_is_a) {
            Built b;
            ASSERT_TRUE(upper_is_a ? build(upper, lower, &b) : build(lower, upper, &b));
            EXPECT_EQ(b.m.point_count, 4u) << c.offset << " " << c.angle << " " << upper_is_a;
            EXPECT_EQ(xz_corners(b.m), want) << c.offset << " " << c.angle << " " << upper_is_a;
        }
    }
}

TEST(Manifold, OctagonReducesToFourSpreadPoints) {
    const ColliderBody lower = box_row({0, 0, 0}, {1, 1, 1});
    ColliderBody upper = box_row({0, 1.99f, 0}, {1, 1, 1});
    upper.rot = quat{0, sinf(0.3926991f), 0, cosf(0.3926991f)};  // 45 degrees about y
    PhysicsContact core;
    ASSERT_TRUE(physics_contact_core(&upper.collider, upper.pos, upper.rot, 1, &lower.collider, lower.pos, lower.rot, 1,
                                     0.1f, &core));
    ContactManifold m;
    physics_manifold_box_box(&m, {0, 0, 0}, {1, 1, 1}, upper.pos, upper.rot, {0, 0, 0}, {1, 1, 1}, lower.pos, lower.rot,
                             &core);
    ASSERT_EQ(m.point_count, 8u);
    ContactManifold full = m;
    physics_manifold_reduce(&m);
    ASSERT_EQ(m.point_count, 4u);
    // Spread: the four kept points span both diagonals of the overlap.
    f32 area2 = 0;
    for (u32 i = 0; i < 4; ++i) {
        v3 a = m.points[i].position, b = m.points[(i + 1) % 4].position;
        area2 += a.x * b.z - b.x * a.z;
    }
    EXPECT_GT(fabsf(area2) / 2, 1.5f);  // of the octagon's 8 * (sqrt 2 - 1) = 3.31
    for (u32 i = 0; i < 4; ++i) {
        bool from_full = false;
        for (u32 j = 0; j < full.point_count; ++j)
            from_full |= full.points[j].feature_id == m.points[i].feature_id &&
                         full.points[j].position.x == m.points[i].position.x;
        EXPECT_TRUE(from_full) << i;
    }
    // Four or fewer points are left alone.
    ContactManifold small = full;
    small.point_count = 4;
    ContactManifold before = small;
    physics_manifold_reduce(&small);
    EXPECT_EQ(0, memcmp(&small, &before, sizeof(small)));
}

TEST(Manifold, CapsuleOnABox) {
    const ColliderBody box = box_row({0, 0, 0}, {2, 1, 2});
    struct Case {
        v3 a, b;
        u32 count;
        std::vector<u16> ids;
    } cases[] = {
        {{-1, 0, 0}, {1, 0, 0}, 2, {0x0110, 0x0111}},         // lying on the face
        {{1, 0, 0}, {3, 0, 0}, 2, {0x0110, (u16)(0x2020 + 256 * 1)}},  // hanging over the +x edge
    };
    for (const Case& c : cases) {
        ColliderBody cap = capsule_row({0, 1.49f, 0}, c.a, c.b, 0.5f);
        for (int cap_is_a = 0; cap_is_a < 2; ++cap_is_a) {
            Built b;
            ASSERT_TRUE(cap_is_a ? build(cap, box, &b) : build(box, cap, &b));
            ASSERT_EQ(b.m.point_count, c.count);
            std::vector<u16> ids;
            for (u32 i = 0; i < b.m.point_count; ++i) {
                u16 id = b.m.points[i].feature_id;
                ids.push_back(cap_is_a ? (u16)((id >> 8) | (id << 8)) : id);
                EXPECT_NEAR(b.m.points[i].separation, -0.01f, 1e-5f);
                EXPECT_NEAR(b.m.points[i].position.y, cap_is_a ? 1.0f : 0.99f, 1e-5f);
            }
            EXPECT_EQ(ids[0], c.ids[0]) << cap_is_a;
            EXPECT_EQ(ids[1], c.ids[1]) << std::hex << ids[1];
            EXPECT_NEAR(b.m.normal.y, cap_is_a ? 1.0f : -1.0f, 1e-6f);
        }
    }
}

TEST(Manifold, TiltedCapsuleGetsTheClosestPointAsAThird) {
    ContactManifold m;
    // A capsule whose segment rises away from the face: both clipped ends lie farther than the core's point.
    physics_manifold_box_capsule(&m, {0, 0, 0}, {2, 1, 2}, {0, 0, 0}, quat_identity(), {0, 1.6f, 0}, {1, 2.5f, 0}, 0.5f,
                                 {0, -1, 0}, {0, 1.1f, 0}, 0.1f - 0.2f);
    ASSERT_EQ(m.point_count, 3u);
    EXPECT_NEAR(m.points[0].separation, 0.1f, 1e-5f);
    EXPECT_NEAR(m.points[1].separation, 1.0f, 1e-5f);
    EXPECT_EQ(m.normal.y, -1.0f);
    EXPECT_EQ(m.points[2].feature_id, 0);
    EXPECT_EQ(m.points[2].separation, -0.1f);
    // Wholly outside the face's sides: only the core's point.
    physics_manifold_box_capsule(&m, {0, 0, 0}, {2, 1, 2}, {0, 0, 0}, quat_identity(), {3, 1.4f, 0}, {4, 1.4f, 0}, 0.5f,
                                 {0, -1, 0}, {2, 1, 0}, 0.3f);
    ASSERT_EQ(m.point_count, 1u);
    EXPECT_EQ(m.points[0].feature_id, 0);
}

TEST(Manifold, SphereGivesOnePoint) {
    const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});
    const ColliderBody ball = sphere_row({0.2f, 1.4f, 0}, 0.5f);
    for (int ball_is_a = 0; ball_is_a < 2; ++ball_is_a) {
        Built b;
        ASSERT_TRUE(ball_is_a ? build(ball, box, &b) : build(box, ball, &b));
        ASSERT_EQ(b.m.point_count, 1u);
        EXPECT_EQ(b.m.points[0].feature_id, 0);
        EXPECT_NEAR(b.m.points[0].separation, -0.1f, 1e-5f);
        EXPECT_EQ(b.m.normal.y, b.core.normal_b.y);
    }
}

TEST(Manifold, ReuseTolerances) {
    ContactCacheEntry e;
    memset(&e, 0, sizeof(e));
    e.rotation_a = e.rotation_b = quat_identity();
    e.relative_position = {0, -2, 0};
    e.normal = {0, 1, 0};
    e.point_count = 1;
    e.touching = 1;
    e.points[0] = CachedPoint{{0.5f, -1, 0}, {0.5f, 1, 0}, 0, 0x0110};
    PhysicsPose a = {{0, 2, 0}, quat_identity()}, b = {{0, 0, 0}, quat_identity()};
    ContactManifold m;
    ASSERT_EQ(physics_manifold_reuse(&e, 0.05f, &a, &b, 1, &m), 1);
    EXPECT_EQ(m.points[0].feature_id, 0x0110);
    EXPECT_NEAR(m.points[0].position.y, 1, 1e-6f);
    EXPECT_NEAR(m.points[0].separation, 0, 1e-6f);
    struct Case {
        f32 move;
        f32 turn;  // radians about z of body A
        b32 touching;
        i32 want;
    } cases[] = {
        {0.01f, 0, 1, 1}, {0.049f, 0, 1, 1}, {0.05f, 0, 1, 0},  {0.019f, 0, 0, 1}, {0.02f, 0, 0, 0},
        {0, 0.2f, 1, 0},  // about 11.5 degrees: refused outright
        {0, 0.0f, 1, 1},
    };
    for (const Case& c : cases) {
        e.touching = c.touching;
        PhysicsPose moved = {{c.move, 2, 0}, quat{0, 0, sinf(c.turn / 2), cosf(c.turn / 2)}};
        PhysicsPose still_b = {{0, 0, 0}, quat_identity()};
        EXPECT_EQ(physics_manifold_reuse(&e, 0.05f, &moved, &still_b, 0.0f, &m), c.want) << c.move << " " << c.turn;
    }
    // A small turn counts through the radius.
    e.touching = 1;
    PhysicsPose turned = {{0, 2, 0}, quat{0, 0, sinf(0.01f), cosf(0.01f)}};
    EXPECT_EQ(physics_manifold_reuse(&e, 0.05f, &turned, &b, 0.5f, &m), 1);   // 2 * 0.01 * 0.5 = 0.01
    EXPECT_EQ(physics_manifold_reuse(&e, 0.05f, &turned, &b, 2.5f, &m), 0);   // 0.05
    e.point_count = 0;
    EXPECT_EQ(physics_manifold_reuse(&e, 0.05f, &a, &b, 1, &m), 0);
}
