#include <gtest/gtest.h>

#include "engine/physics/physics_joint_records.h"
#include "lib/hash.h"
#include "physics_test_support.h"

namespace {

struct LockFixture {
    TestArena arena;
    ConstraintSet set;
    SolverBodyData body;
    SoftCoefficients soft;
    std::vector<ConstraintHeader*> headers;
    LockFixture() {
        physics_constraint_set_init(&set, 1, &arena.alloc);
        memset(&body, 0, sizeof(body));
        body.center = body.center_start = v3{1, 2, 3};
        body.orientation = body.orientation_start = quat{0, sinf(0.25f), 0, cosf(0.25f)};  // 0.5 rad about y
        body.inverse_mass = 1;
        physics_soft_coefficients(&soft, 74341.3125f, 2530.126f, 1.0f / 240.0f);
    }
    void emit(u8 axes) {
        physics_axes_lock_emit(&set, &body, 0, 0x100000007ull, axes, &soft);
        headers.clear();
        for (i32 g = 0; g < set.group_count; ++g) {
            const ChunkList* list = &set.constraints[g].headers;
            for (u32 c = 0; c < list->count; ++c) {
                ConstraintHeader* h = (ConstraintHeader*)list->chunks[c].memory;
                for (u32 k = 0; k < list->chunks[c].used / sizeof(ConstraintHeader); ++k) headers.push_back(&h[k]);
            }
        }
    }
};

}  // namespace

TEST(JointRecords, QuatFromXTo) {
    struct Case {
        v3 d;
        quat q;
    } cases[] = {{{-1, 0, 0}, {0, 0, 1, 0}}, {{0, 0, 0}, {0, 0, 0, 1}}, {{5, 0, 0}, {0, 0, 0, 1}}};
    for (const Case& c : cases) {
        quat q = physics_quat_from_x_to(c.d);
        EXPECT_NEAR(q.x, c.q.x, 1e-6f);
        EXPECT_NEAR(q.y, c.q.y, 1e-6f);
        EXPECT_NEAR(q.z, c.q.z, 1e-6f);
        EXPECT_NEAR(q.w, c.q.w, 1e-6f);
    }
    for (v3 d : {v3{0, 1, 0}, v3{0, 0, -2}, v3{1, 1, 1}, v3{-1, 0.01f, 0}}) {
        const v3 x = quat_rotate(physics_quat_from_x_to(d), v3{1, 0, 0});
        const v3 u = v3_normalize_or_zero(d);
        EXPECT_NEAR(x.x, u.x, 1e-3f);
        EXPECT_NEAR(x.y, u.y, 1e-3f);
        EXPECT_NEAR(x.z, u.z, 1e-3f);
    }
}

TEST(JointRecords, AxesLockLinearBits) {
    struct Case {
        u8 axes;
        b32 along;
        v3 axis;
    } cases[] = {{1, 1, {1, 0, 0}}, {2, 1, {0, 1, 0}}, {3, 0, {0, 0, 1}}, {5, 0, {0, 1, 0}}, {7, 0, {0, 0, 0}}};
    for (const Case& c : cases) {
        LockFixture f;
        f.emit(c.axes);
        ASSERT_EQ(f.headers.size(), 1u) << int(c.axes);
        const ConstraintHeader* h = f.headers[0];
        EXPECT_EQ(h->kind, ConstraintKind_Position);
        EXPECT_EQ(h->flags, 5);
        EXPECT_EQ(h->body_a, 0);
        EXPECT_EQ(h->body_b, -1);
        EXPECT_EQ(h->type_hash, fnv1a32("PositionConstraintData", 22));
        const PositionConstraintData* r = (const PositionConstraintData*)h->data;
        EXPECT_EQ(r->head.entity_a, 0x100000007ull);
        EXPECT_EQ(r->head.entity_b, ~0ull);
        EXPECT_EQ(r->along_axis, c.along) << int(c.axes);
        EXPECT_EQ(r->axis.x, c.axis.x) << int(c.axes);
        EXPECT_EQ(r->axis.y, c.axis.y) << int(c.axes);
        EXPECT_EQ(r->axis.z, c.axis.z) << int(c.axes);
        EXPECT_EQ(r->lock_x, (c.axes & 1) != 0);
        EXPECT_EQ(r->local_anchor_b.y, 2.0f);  // the centre itself: nothing to move along free axes
        EXPECT_EQ(r->built, 1u);
        EXPECT_EQ(r->soft.bias_rate, f.soft.bias_rate);
    }
}

TEST(JointRecords, AxesLockAngularBitsAndIgnoredBits) {
    {
        LockFixture f;
        f.emit(8 + 16);
        ASSERT_EQ(f.headers.size(), 1u);
        EXPECT_EQ(f.headers[0]->kind, ConstraintKind_Rotation2);
        const Rotation2ConstraintData* r = (const Rotation2ConstraintData*)f.headers[0]->data;
        EXPECT_EQ(r->axis_a.z, 1.0f);  // the body's free z axis
        const v3 z = quat_rotate(f.body.orientation, v3{0, 0, 1});
        EXPECT_NEAR(r->axis_b.x, z.x, 1e-6f);
        EXPECT_NEAR(r->axis_b.z, z.z, 1e-6f);
        EXPECT_EQ(r->locked, 1);
        EXPECT_NEAR(r->start_rotation.y, f.body.orientation.y, 1e-6f);
    }
    {
        LockFixture f;
        f.emit(32);
        ASSERT_EQ(f.headers.size(), 1u);
        EXPECT_EQ(f.headers[0]->kind, ConstraintKind_Rotation1);
        const Rotation1ConstraintData* r = (const Rotation1ConstraintData*)f.headers[0]->data;
        EXPECT_EQ(r->axis_index, 2);
        EXPECT_EQ(r->axis.z, 1.0f);
        EXPECT_EQ(r->locked, 1);
        EXPECT_EQ(r->motor_mode, 0);
        EXPECT_EQ(r->motor_bias_rate, 0.0f);
        // At the start pose the measured angle is 0.
        EXPECT_NEAR(physics_rotation1_angle(r, physics_relative_rotation(f.body.orientation, quat_identity())), 0.0f,
                    1e-6f);
    }
    {
        LockFixture f;
        f.emit(8 + 16 + 32 + 1);
        ASSERT_EQ(f.headers.size(), 2u);
        EXPECT_EQ(f.headers[1]->kind, ConstraintKind_Rotation3);
        const Rotation3ConstraintData* r = (const Rotation3ConstraintData*)f.headers[1]->data;
        const quat e = quat_mul(r->reference, f.body.orientation);  // the identity at rest
        EXPECT_NEAR(e.w, 1.0f, 1e-6f);
        EXPECT_EQ(r->locked, 1);
    }
    for (u8 ignored : {u8(64), u8(128), u8(0)}) {
        LockFixture f;
        f.emit(ignored);
        EXPECT_EQ(f.headers.size(), 0u);
        EXPECT_EQ(f.set.constraint_count, 0);
    }
}
