/*
 * Tests the records that the physics joint emitters write into a ConstraintSet. Each test builds a
 * fixture of solver bodies and softness coefficients, calls one emitter, and then walks every
 * group's header chunks to check the kind, flags, partner ids and payload of each record.
 * LockFixture drives the per-axis lock emitter for one body held against the world. JointFixture
 * drives the hinge, cone, swing-twist, fixed and ball emitters between two bodies, or between one
 * body and the world. Several checks rebuild world-space quantities from the stored local frames
 * so that they test behaviour rather than exact bytes.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_joint_records.h"
#include "lib/hash.h"
#include "physics_test_support.h"

namespace {

// Holds one body whose start pose matches its current pose, so any emitted lock should measure
// zero error at the start.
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
        // Both fixtures compute the coefficients the same way, and the tests compare copied fields
        // against `soft` instead of fixed numbers.
        physics_soft_coefficients(&soft, 74341.3125f, 2530.126f, 1.0f / 240.0f);
    }
    // Emits for the given axis bitmask, then flattens every header in set order, group, then
    // chunk, then slot, so headers[0] is the first record written.
    void emit(u8 axes) {
        physics_axes_lock_emit(&set, &body, 0, 0x100000007ull, axes, &soft);
        headers.clear();
        for (i32 g = 0; g < set.group_count; ++g) {
            const ChunkList* list = &set.constraints[g].headers;
            for (u32 c = 0; c < list->count; ++c) {
                ConstraintHeader* h = (ConstraintHeader*)list->chunks[c].memory;
                // A chunk's `used` is a byte count, so dividing by the header size gives the
                // number of headers it holds.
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
    // For general directions, rotating +x must land on the unit direction, including the nearly
    // opposite (-1, 0.01, 0) case, which is checked to a looser 1e-3.
    for (v3 d : {v3{0, 1, 0}, v3{0, 0, -2}, v3{1, 1, 1}, v3{-1, 0.01f, 0}}) {
        const v3 x = quat_rotate(physics_quat_from_x_to(d), v3{1, 0, 0});
        const v3 u = v3_normalize_or_zero(d);
        EXPECT_NEAR(x.x, u.x, 1e-3f);
        EXPECT_NEAR(x.y, u.y, 1e-3f);
        EXPECT_NEAR(x.z, u.z, 1e-3f);
    }
}

// Bits 1, 2 and 4 lock x, y and z translation and always produce one Position record. With one bit
// set, the record constrains along that axis; with two set, `axis` is the remaining free axis;
// with all three set, the axis is zero.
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
        // Flags 5 go with a world partner (body_b -1); the hinge test shows 7 when a second body
        // is present.
        EXPECT_EQ(h->flags, 5);
        EXPECT_EQ(h->body_a, 0);
        EXPECT_EQ(h->body_b, -1);
        // The type hash is the FNV-1a of the record type's name, 22 characters.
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

// Bits 8, 16 and 32 lock rotation about x, y and z. Two bits give a Rotation2 that keeps the free
// axis, and one bit gives a Rotation1. Bits 64 and 128 emit nothing.
TEST(JointRecords, AxesLockAngularBitsAndIgnoredBits) {
    {
        LockFixture f;
        f.emit(8 + 16);
        ASSERT_EQ(f.headers.size(), 1u);
        EXPECT_EQ(f.headers[0]->kind, ConstraintKind_Rotation2);
        const Rotation2ConstraintData* r = (const Rotation2ConstraintData*)f.headers[0]->data;
        EXPECT_EQ(r->axis_a.z, 1.0f);  // the body's free z axis
        // axis_b is that free z axis carried into world space by the body's orientation, here
        // turned 0.5 rad about y.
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
        // With a linear bit present, the Position record comes first and the three-axis rotation
        // lock second.
        f.emit(8 + 16 + 32 + 1);
        ASSERT_EQ(f.headers.size(), 2u);
        EXPECT_EQ(f.headers[1]->kind, ConstraintKind_Rotation3);
        const Rotation3ConstraintData* r = (const Rotation3ConstraintData*)f.headers[1]->data;
        // `reference` stores the inverse of the start orientation, so multiplying gives the
        // identity while the body has not turned.
        const quat e = quat_mul(r->reference, f.body.orientation);  // the identity at rest
        EXPECT_NEAR(e.w, 1.0f, 1e-6f);
        EXPECT_EQ(r->locked, 1);
    }
    // Zero and the two unused high bits must leave both the header lists and the constraint count
    // empty.
    for (u8 ignored : {u8(64), u8(128), u8(0)}) {
        LockFixture f;
        f.emit(ignored);
        EXPECT_EQ(f.headers.size(), 0u);
        EXPECT_EQ(f.set.constraint_count, 0);
    }
}

namespace {

// Body i sits at x = 2i and is turned about z by 0.4 rad times (i + 1), because the quaternion
// holds the half angle. The joint anchor (1, 1, 0) lies between the bodies, and the axis has
// length 3, which exercises normalisation.
struct JointFixture {
    TestArena arena;
    ConstraintSet set;
    SolverBodyData bodies[2];
    SoftCoefficients soft;
    RigidBodyJoint joint;
    JointFixture() {
        physics_constraint_set_init(&set, 1, &arena.alloc);
        for (int i = 0; i < 2; ++i) {
            memset(&bodies[i], 0, sizeof(bodies[i]));
            bodies[i].center = v3{(f32)(2 * i), 1, 0};
            bodies[i].orientation = quat{0, 0, sinf(0.2f * (f32)(i + 1)), cosf(0.2f * (f32)(i + 1))};
            bodies[i].inverse_mass = 1;
        }
        physics_soft_coefficients(&soft, 74341.3125f, 2530.126f, 1.0f / 240.0f);
        memset(&joint, 0, sizeof(joint));
        joint.entity_a = 0x200000001ull;
        joint.entity_b = 0x300000002ull;
        joint.anchor = v3{1, 1, 0};
        joint.axis = v3{0, 0, 3};
    }
    // Same flattening as LockFixture::emit, returned so one test can collect it more than once.
    std::vector<ConstraintHeader*> headers() {
        std::vector<ConstraintHeader*> out;
        for (i32 g = 0; g < set.group_count; ++g) {
            const ChunkList* list = &set.constraints[g].headers;
            for (u32 c = 0; c < list->count; ++c) {
                ConstraintHeader* h = (ConstraintHeader*)list->chunks[c].memory;
                for (u32 k = 0; k < list->chunks[c].used / sizeof(ConstraintHeader); ++k) out.push_back(&h[k]);
            }
        }
        return out;
    }
};

}  // namespace

// Runs the hinge against the world (-1) and against body 1. Both must give Position, Rotation2 and
// Rotation1 in that order, and every record's head must carry the same partner ids.
TEST(JointRecords, WorldAndBodyPartners) {
    for (i32 b : {-1, 1}) {
        JointFixture f;
        physics_joint_hinge_emit(&f.set, f.bodies, &f.joint, 0, b, &f.soft);
        std::vector<ConstraintHeader*> hs = f.headers();
        ASSERT_EQ(hs.size(), 3u);
        EXPECT_EQ(hs[0]->kind, ConstraintKind_Position);
        EXPECT_EQ(hs[1]->kind, ConstraintKind_Rotation2);
        EXPECT_EQ(hs[2]->kind, ConstraintKind_Rotation1);
        for (ConstraintHeader* h : hs) {
            const JointRecordHead* head = (const JointRecordHead*)h->data;
            EXPECT_EQ(h->flags, b < 0 ? 5 : 7);
            EXPECT_EQ(h->body_b, b);
            EXPECT_EQ(head->body_b, b);
            EXPECT_EQ(head->entity_a, 0x200000001ull);
            EXPECT_EQ(head->entity_b, b < 0 ? ~0ull : 0x300000002ull);
        }
        // The anchors meet at `anchor` at the start of the step.
        const PositionConstraintData* p = (const PositionConstraintData*)hs[0]->data;
        // local_anchor_a was taken as the anchor minus body 0's centre, rotated into body 0's
        // frame. Rotating it back and adding the centre must give (1, 1).
        const v3 wa = v3_add(f.bodies[0].center, quat_rotate(f.bodies[0].orientation, p->local_anchor_a));
        EXPECT_NEAR(wa.x, 1.0f, 1e-5f);
        EXPECT_NEAR(wa.y, 1.0f, 1e-5f);
        // Both bodies see the hinge axis along world z, and the hinge starts at angle 0.
        const Rotation1ConstraintData* r1 = (const Rotation1ConstraintData*)hs[2]->data;
        const v3 axis_world = quat_rotate(f.bodies[0].orientation, r1->axis);
        EXPECT_NEAR(axis_world.z, 1.0f, 1e-5f);
        // A world partner is treated as the identity orientation when the relative rotation is
        // formed.
        const quat q_rel = physics_relative_rotation(f.bodies[0].orientation, b < 0 ? quat_identity() : f.bodies[1].orientation);
        EXPECT_NEAR(physics_rotation1_angle(r1, q_rel), 0.0f, 1e-5f);
        const Rotation2ConstraintData* r2 = (const Rotation2ConstraintData*)hs[1]->data;
        EXPECT_NEAR(physics_rotation2_angle(r2, q_rel), 0.0f, 1e-3f);
    }
}

TEST(JointRecords, HingeLimitsMotorAndConeLock) {
    JointFixture f;
    // Equal limits lock the hinge, and the motor fields must stay zero.
    f.joint.lower_angle = f.joint.upper_angle = 0.3f;
    physics_joint_hinge_emit(&f.set, f.bodies, &f.joint, 0, -1, &f.soft);
    const Rotation1ConstraintData* r1 = (const Rotation1ConstraintData*)f.headers()[2]->data;
    EXPECT_EQ(r1->locked, 1);
    EXPECT_EQ(r1->motor_mode, 0);
    EXPECT_EQ(r1->motor_speed, 0.0f);
    EXPECT_EQ(r1->max_motor_torque, 0.0f);
    EXPECT_EQ(r1->motor_bias_rate, 0.0f);

    JointFixture m;
    m.joint.lower_angle = -1.0f;
    m.joint.upper_angle = 1.0f;
    m.joint.motor_mode = RIGID_BODY_JOINT_MOTOR_SPEED;
    m.joint.motor_speed = 3.0f;
    m.joint.max_motor_torque = 50.0f;
    physics_joint_hinge_emit(&m.set, m.bodies, &m.joint, 0, 1, &m.soft);
    const Rotation1ConstraintData* mr = (const Rotation1ConstraintData*)m.headers()[2]->data;
    EXPECT_EQ(mr->locked, 0);
    EXPECT_EQ(mr->motor_mode, 1);
    EXPECT_EQ(mr->motor_speed, 3.0f);
    // A speed motor copies the mass scale from the softness coefficients.
    EXPECT_EQ(mr->motor_mass_scale, m.soft.mass_scale);

    // With swing_limit left at zero by the memset, the cone emitter locks its Rotation2 outright.
    JointFixture c;
    physics_joint_cone_emit(&c.set, c.bodies, &c.joint, 0, 1, &c.soft);
    std::vector<ConstraintHeader*> hs = c.headers();
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(((const Rotation2ConstraintData*)hs[1]->data)->locked, 1);

    // A nonzero swing limit leaves the Rotation2 unlocked, with that limit as its upper bound.
    JointFixture s;
    s.joint.swing_limit = 0.5f;
    physics_joint_swing_twist_emit(&s.set, s.bodies, &s.joint, 0, 1, &s.soft);
    hs = s.headers();
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(((const Rotation2ConstraintData*)hs[1]->data)->locked, 0);
    EXPECT_EQ(((const Rotation2ConstraintData*)hs[1]->data)->upper, 0.5f);

    JointFixture x;
    physics_joint_fixed_emit(&x.set, x.bodies, &x.joint, 0, 1, &x.soft);
    hs = x.headers();
    ASSERT_EQ(hs.size(), 2u);
    const Rotation3ConstraintData* r3 = (const Rotation3ConstraintData*)hs[1]->data;
    const quat rest = quat_mul(r3->reference, physics_relative_rotation(x.bodies[0].orientation, x.bodies[1].orientation));
    // The fixed joint's reference undoes the start relative rotation; fabsf allows either sign,
    // since q and -q are the same rotation.
    EXPECT_NEAR(fabsf(rest.w), 1.0f, 1e-5f);
}

// After the first emit sets `prepared`, later emits must reuse the cached local anchors and
// frames, even if the joint's anchor and axis or a body's position change. Only clearing
// `prepared` makes the emitter take them again.
TEST(JointRecords, FramesAreTakenOnceUntilPreparedIsCleared) {
    for (int type = 0; type < 2; ++type) {  // hinge, then ball (anchors kept once as well)
        JointFixture f;
        auto emit = [&]() {
            if (type == 0)
                physics_joint_hinge_emit(&f.set, f.bodies, &f.joint, 0, 1, &f.soft);
            else
                physics_joint_ball_emit(&f.set, f.bodies, &f.joint, 0, 1, &f.soft);
        };
        emit();
        EXPECT_EQ(f.joint.prepared, 1);
        const RigidBodyJoint first = f.joint;
        f.joint.anchor = v3{5, 5, 5};
        f.joint.axis = v3{1, 0, 0};
        f.bodies[1].center = v3{3, 1, 0};  // B moved: its cached anchor stays
        emit();
        // Byte comparisons check that the cached values were left untouched, not merely close.
        EXPECT_EQ(memcmp(&first.local_anchor_b, &f.joint.local_anchor_b, sizeof(v3)), 0);
        EXPECT_EQ(memcmp(&first.local_frame_a, &f.joint.local_frame_a, sizeof(quat)), 0);
        f.joint.prepared = 0;
        emit();
        // The new anchor (5, 5, 5) lies away from body 0's centre in a different direction than
        // (1, 1, 0) did, so the recomputed local x must differ.
        EXPECT_NE(first.local_anchor_a.x, f.joint.local_anchor_a.x);
    }
}
