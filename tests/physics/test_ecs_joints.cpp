/*
 * Tests how the ECS rigid-body step turns RigidBodyJoint and wheel components into solver
 * constraint records, how joints and wheel input wake sleeping islands, and how solver wheel
 * results are written back into components. EmitFixture builds a two-body step by hand so joint
 * emission can be checked header by header. WakeWorld and its subclasses build a real EcsWorld and
 * run ecs_rb_gather, then ecs_rb_copy_rows, before the call under test, because the wake and emit
 * calls read the body entities and sleep copies those two fill. EmitWheelWorld also assembles the
 * awake list, solver bodies, collision layers and constraint set that ecs_rb_emit_wheels reads.
 * Death tests pin the assert messages for wheel setups the step refuses.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics/physics_wheel_ray.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

// A hand-made step: two awake bodies (awake 0 and 1 are body indices 1 and 0) with known ids.
struct EmitFixture {
    TestArena arena;
    // Raw 64-byte-aligned bytes cast to the rigid-body world; only the fields set in the
    // constructor are filled, and everything else stays zero.
    alignas(64) unsigned char storage[ECS_RIGIDBODY_WORLD_SIZE];
    EcsRigidBodyWorld* rb;
    ConstraintSet set;
    SolverBodyData bodies[2];
    // EmitSkipsStaleIds treats the lower 32 bits as the index and the upper 32 bits as the
    // generation, and builds stale ids by changing only the upper half.
    EcsEntity entities[2] = {0x500000003ull, 0x700000004ull};
    // Awake slot 0 holds body 1 and slot 1 holds body 0, so mixing up awake slot and body index
    // would pick the wrong entity.
    i32 awake[2] = {1, 0};
    SoftCoefficients soft;
    RigidBodyJoint joint;
    EmitFixture() {
        memset(storage, 0, sizeof(storage));
        rb = (EcsRigidBodyWorld*)storage;
        rb->body_entities = entities;
        rb->sleeping.awake = awake;
        rb->sleeping.awake_count = 2;
        rb->solver_bodies = bodies;
        rb->body_count = 2;
        // A set with one cell, so emitted headers land in the groups the set makes for a single
        // cell.
        physics_constraint_set_init(&set, 1, &arena.alloc);
        memset(bodies, 0, sizeof(bodies));
        for (int i = 0; i < 2; ++i) {
            // Centers at x 0 and x 2, with the joint anchor at x 1 halfway between them.
            bodies[i].center = v3{(f32)(2 * i), 1, 0};
            bodies[i].orientation = quat_identity();
            bodies[i].inverse_mass = 1;
        }
        // Soft coefficients for a 1/240 step, passed to every emit call in these tests.
        physics_soft_coefficients(&soft, 74341.3125f, 2530.126f, 1.0f / 240.0f);
        memset(&joint, 0, sizeof(joint));
        joint.entity_a = entities[1];  // awake 0
        joint.entity_b = entities[0];  // awake 1
        joint.anchor = v3{1, 1, 0};
        joint.axis = v3{1, 0, 0};
        // Only the swing-twist cases read this back, as the upper limit of the swing record.
        joint.swing_limit = 0.5f;
    }
    // Collects every header in the set, group by group and chunk by chunk; each chunk holds used /
    // sizeof(ConstraintHeader) headers, so the order follows group, chunk and slot.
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

TEST(EcsJoints, EmitByType) {
    struct Case {
        u32 type;
        std::vector<u8> kinds;
    };
    // Expected record kinds per joint type, in header order. The unnamed type 7 is expected to
    // give the same three records as swing-twist.
    const Case cases[] = {
        {RIGID_BODY_JOINT_BALL, {ConstraintKind_Position}},
        {RIGID_BODY_JOINT_FIXED, {ConstraintKind_Position, ConstraintKind_Rotation3}},
        {RIGID_BODY_JOINT_HINGE, {ConstraintKind_Position, ConstraintKind_Rotation2, ConstraintKind_Rotation1}},
        {RIGID_BODY_JOINT_CONE, {ConstraintKind_Position, ConstraintKind_Rotation2}},
        {RIGID_BODY_JOINT_SWING_TWIST, {ConstraintKind_Position, ConstraintKind_Rotation2, ConstraintKind_Rotation1}},
        {7, {ConstraintKind_Position, ConstraintKind_Rotation2, ConstraintKind_Rotation1}},
    };
    for (const Case& c : cases) {
        // With b = -1, body A is joined to the world: the joint's entity_b is cleared and the
        // caller passes an all-ones id. With b = 1, body B is awake slot 1.
        for (i32 b : {-1, 1}) {
            EmitFixture f;
            f.joint.type = c.type;
            if (b < 0) f.joint.entity_b = 0;
            EXPECT_TRUE(ecs_rb_emit_joint(f.rb, &f.set, &f.joint, 0, b, f.entities[1], b < 0 ? ~0ull : f.entities[0],
                                          &f.soft));
            std::vector<ConstraintHeader*> hs = f.headers();
            ASSERT_EQ(hs.size(), c.kinds.size()) << c.type;
            for (size_t i = 0; i < hs.size(); ++i) {
                EXPECT_EQ(hs[i]->kind, c.kinds[i]) << c.type << " " << i;
                // Every record of one joint carries the same flags: 5 when body B is the world and
                // 7 when it is awake slot 1.
                EXPECT_EQ(hs[i]->flags, b < 0 ? 5 : 7);
                EXPECT_EQ(hs[i]->body_b, b);
            }
            // A successful emit sets prepared; EmitSkipsStaleIds checks that it stays 0 when
            // nothing is emitted.
            EXPECT_EQ(f.joint.prepared, 1);
            // Type 7 takes this branch too, and record 1 is the Rotation2 record in both layouts.
            if (c.type >= RIGID_BODY_JOINT_SWING_TWIST) {
                // Swing-twist: the swing record carries swing_limit as its upper limit, unlocked.
                const Rotation2ConstraintData* r2 = (const Rotation2ConstraintData*)hs[1]->data;
                EXPECT_EQ(r2->upper, 0.5f);
                EXPECT_EQ(r2->locked, 0);
            }
        }
    }
}

TEST(EcsJoints, EmitSkipsStaleIds) {
    // Entity indices match but generations differ: a reused index is not the jointed body.
    struct Case {
        u64 joint_a, joint_b, entity_a, entity_b;
    };
    // a and b equal the fixture's entities[1] and entities[0]; each case changes only the upper
    // half of one id.
    const u64 a = 0x700000004ull, b = 0x500000003ull;
    const Case cases[] = {
        {0x800000004ull, b, 0x800000004ull, b},  // A's slot holds another generation
        {a, 0x600000003ull, a, 0x600000003ull},  // B's slot holds another generation
        {a, b, a, 0x600000003ull},               // the caller's id is not the joint's
    };
    for (const Case& c : cases) {
        EmitFixture f;
        f.joint.type = RIGID_BODY_JOINT_HINGE;
        f.joint.entity_a = c.joint_a;
        f.joint.entity_b = c.joint_b;
        // Awake slots 0 and 1 are valid, so only the id checks can reject the joint.
        EXPECT_FALSE(ecs_rb_emit_joint(f.rb, &f.set, &f.joint, 0, 1, c.entity_a, c.entity_b, &f.soft));
        // A rejected joint leaves the set empty and prepared at 0, so no part of it is emitted.
        EXPECT_TRUE(f.headers().empty());
        EXPECT_EQ(f.joint.prepared, 0);
    }
}

namespace {

// A fresh ECS world with arena and command-buffer reserves; each WakeWorld creates its own through
// its member initializer.
EcsWorld* joint_test_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(128);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(2);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

// Wraps a real world together with the rigid-body world and the component ids that the wake and
// emit calls read. body() gives each body a collider, a rigid body, a sleep row and a transform.
struct WakeWorld {
    EcsWorld* w = joint_test_world();
    PhysicsSettings s;
    EcsRigidBodyWorld* rb;
    EcsComponentId collider, rigid, sleep, transform, joint;
    WakeWorld() {
        const v3 bounds[2] = {{-100, -100, -100}, {100, 100, 100}};
        // A 4 x 1 x 4 grid over the 200-unit cube given in bounds.
        const i32 dims[3] = {4, 1, 4};
        s.arena_size = 0;
        physics_settings_default(&s, bounds, dims);
        rb = ecs_rigidbody_world_create(w, &s);
        collider = ECS_COMPONENT_REGISTER(w, ColliderBody);
        rigid = ECS_COMPONENT_REGISTER(w, RigidBody);
        sleep = ECS_COMPONENT_REGISTER(w, RigidBodySleep);
        transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
        joint = ECS_COMPONENT_REGISTER(w, RigidBodyJoint);
    }
    // Island 0 gives an awake body. For any other island, the third sleep initializer is nonzero,
    // and the tests read that back as sleeping. Each body is a sphere of radius 0.5 with inverse
    // mass 1.
    EcsEntity body(v3 pos, i32 island) {
        EcsEntity e = ecs_entity_new(w);
        ColliderBody cb = sphere_row({0, 0, 0}, 0.5f);
        RigidBody body = {};
        body.inverse_mass = 1;
        RigidBodySleep sl = {0, island, island != 0, 0};
        WorldTransform t = {pos, quat_identity(), {1, 1, 1}};
        ecs_set(w, e, collider, &cb);
        ecs_set(w, e, rigid, &body);
        ecs_set(w, e, sleep, &sl);
        ecs_set(w, e, transform, &t);
        return e;
    }
    // Each joint is stored on a new entity of its own, apart from the bodies it names; an id of 0
    // for b joins to the world.
    void link(u64 a, u64 b) {
        RigidBodyJoint j = {};
        j.entity_a = a;
        j.entity_b = b;
        ecs_set(w, ecs_entity_new(w), joint, &j);
    }
    // Body index of an entity after the gather, or -1 if it was not gathered.
    i32 index_of(EcsEntity e) {
        for (i32 b = 0; b < rb->body_count; ++b)
            if (rb->body_entities[b] == e) return b;
        return -1;
    }
};

}  // namespace

TEST(EcsJoints, JointWake) {
    LaneTestSolo solo;
    WakeWorld ww;
    EcsEntity awake = ww.body({0, 0, 0}, 0);
    // asleep and island_mate share island 2, so waking asleep must wake both.
    EcsEntity asleep = ww.body({5, 0, 0}, 2);
    EcsEntity island_mate = ww.body({9, 0, 0}, 2);
    EcsEntity other_a = ww.body({20, 0, 0}, 3);
    EcsEntity other_b = ww.body({25, 0, 0}, 4);
    EcsEntity stale_sleeper = ww.body({30, 0, 0}, 5);
    ww.link(awake, asleep);                                             // wakes island 2
    ww.link(other_a, other_b);                                          // both asleep: nothing
    ww.link(stale_sleeper, 0);                                          // to the world: nothing
    ww.link(awake, stale_sleeper + (1ull << 32));                       // a stale id: nothing
    TestArena step;
    // Gather and row copy must run first: the wake reads the sleep_copies and body_entities they
    // fill.
    ecs_rb_gather(ww.w, ww.rb, &step.alloc);
    ecs_rb_copy_rows(ww.rb);
    ecs_rb_joint_wake(ww.rb, &step.alloc);
    const RigidBodySleep* s = ww.rb->sleep_copies;
    EXPECT_EQ(s[ww.index_of(asleep)].sleeping, 0);
    EXPECT_EQ(s[ww.index_of(island_mate)].sleeping, 0);
    EXPECT_EQ(s[ww.index_of(other_a)].sleeping, 1);
    EXPECT_EQ(s[ww.index_of(other_b)].sleeping, 1);
    EXPECT_EQ(s[ww.index_of(stale_sleeper)].sleeping, 1);
    // Only the two bodies of island 2 count as woken. The both-asleep pair, the world joint and
    // the stale id wake nothing.
    EXPECT_EQ(ww.rb->sleeping.woken_count, 2);
}

namespace {

// The member initializers run after the WakeWorld constructor, so w exists when these components
// register.
struct WheelWakeWorld : WakeWorld {
    EcsComponentId wheel = ECS_COMPONENT_REGISTER(w, RigidBodyWheel);
    EcsComponentId state = ECS_COMPONENT_REGISTER(w, RigidBodyWheelState);
    EcsComponentId input = ECS_COMPONENT_REGISTER(w, RigidBodyWheelInput);
    // kept_steer is the steer already stored in the wheel's state, which the input wake compares
    // against the new steer.
    EcsEntity add_wheel(u64 chassis, const RigidBodyWheelInput& in, f32 kept_steer) {
        EcsEntity e = ecs_entity_new(w);
        RigidBodyWheel wh = {};
        wh.chassis = chassis;
        RigidBodyWheelState st = {};
        st.contact.steer = kept_steer;
        ecs_set(w, e, wheel, &wh);
        ecs_set(w, e, state, &st);
        ecs_set(w, e, input, &in);
        return e;
    }
};

}  // namespace

TEST(EcsWheels, InputWake) {
    struct Case {
        const char* name;
        RigidBodyWheelInput input;
        f32 kept_steer;
        b32 wakes;
    };
    // Inputs in order: drive torque, brake, handbrake, steer, motor speed, motor max torque. Only
    // drive torque, a steer that differs from the kept one, or a motor with both speed and max
    // torque nonzero is expected to wake.
    const Case cases[] = {
        {"idle", {0, 0, 0, 0, 0, 0}, 0, 0},
        {"drive", {100, 0, 0, 0, 0, 0}, 0, 1},
        {"brake and handbrake alone", {0, 1, 1, 0, 0, 0}, 0, 0},
        {"steer changed", {0, 0, 0, 0.2f, 0, 0}, 0, 1},
        {"steer kept", {0, 0, 0, 0.2f, 0, 0}, 0.2f, 0},
        {"active motor", {0, 0, 0, 0, 3, 50}, 0, 1},
        {"motor without speed", {0, 0, 0, 0, 0, 50}, 0, 0},
        {"speed without motor torque", {0, 0, 0, 0, 3, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        LaneTestSolo solo;
        WheelWakeWorld ww;
        // chassis and mate share island 2 and other is on island 4; all three start asleep.
        EcsEntity chassis = ww.body({0, 0, 0}, 2);
        EcsEntity mate = ww.body({3, 0, 0}, 2);
        EcsEntity other = ww.body({9, 0, 0}, 4);
        ww.add_wheel(chassis, c.input, c.kept_steer);
        TestArena step;
        ecs_rb_gather(ww.w, ww.rb, &step.alloc);
        ecs_rb_copy_rows(ww.rb);
        ecs_rb_wheel_input_wake(ww.w, ww.rb, &step.alloc);
        const RigidBodySleep* s = ww.rb->sleep_copies;
        // With no wake, the chassis stays at 1 (asleep); with a wake, it reads 0.
        EXPECT_EQ(s[ww.index_of(chassis)].sleeping, !c.wakes) << c.name;
        EXPECT_EQ(s[ww.index_of(mate)].sleeping, !c.wakes) << c.name;  // the whole island
        EXPECT_EQ(s[ww.index_of(other)].sleeping, 1) << c.name;
    }
}

// A wheel whose chassis has a RigidBody but no RigidBodySleep; the death test below expects the
// input wake to assert on it.
static void wake_a_chassis_without_sleep() {
    LaneTestSolo solo;
    WheelWakeWorld ww;
    ww.body({0, 0, 0}, 0);
    EcsEntity bare = ecs_entity_new(ww.w);
    RigidBody body = {};
    ecs_set(ww.w, bare, ww.rigid, &body);
    RigidBodyWheelInput in = {10, 0, 0, 0, 0, 0};
    ww.add_wheel(bare, in, 0);
    TestArena step;
    ecs_rb_gather(ww.w, ww.rb, &step.alloc);
    ecs_rb_wheel_input_wake(ww.w, ww.rb, &step.alloc);
}

TEST(EcsWheelsDeathTest, InputWakeChassisWithoutSleep) {
    EXPECT_DEATH(wake_a_chassis_without_sleep(),
                 rx("assert triggered: ecs_rb_wheel_input_wake: a wheel's chassis has no RigidBodySleep"));
}

TEST(EcsWheels, StateWriteBackAndChassisTimer) {
    struct Case {
        const char* name;
        f32 spin_speed, drive_torque, motor_speed, motor_max_torque;
        b32 keeps_awake;
    };
    // Spin, drive torque, or a motor with both speed and max torque nonzero keeps the chassis
    // awake by zeroing its timer. A spin of 0.17 does not, while one of -0.18 does.
    const Case cases[] = {
        {"still", 0, 0, 0, 0, 0},
        {"slow spin", 0.17f, 0, 0, 0, 0},
        {"spinning backwards", -0.18f, 0, 0, 0, 1},
        {"driven", 0, 5, 0, 0, 1},
        {"active motor", 0, 0, 2, 10, 1},
        {"motor without speed", 0, 0, 0, 10, 0},
    };
    for (const Case& c : cases) {
        LaneTestSolo solo;
        WheelWakeWorld ww;
        // A body made before the chassis, so the chassis is not the first body and its index must
        // be looked up.
        ww.body({-5, 0, 0}, 0);
        EcsEntity chassis = ww.body({0, 0, 0}, 0);
        RigidBodyWheelInput in = {};
        // kept is never put in the wheel list, so its state (steer 0.25, not in contact) must come
        // through unchanged.
        EcsEntity kept = ww.add_wheel(chassis, in, 0.25f);
        EcsEntity wheel = ww.add_wheel(chassis, in, 0);
        TestArena step;
        ecs_rb_gather(ww.w, ww.rb, &step.alloc);
        ecs_rb_copy_rows(ww.rb);
        const i32 body = ww.index_of(chassis);
        // wheel_chassis stores the chassis's awake slot, not its body index, so the slot is found
        // by scanning the awake list.
        i32 awake = -1;
        for (i32 i = 0; i < ww.rb->sleeping.awake_count; ++i)
            if (ww.rb->sleeping.awake[i] == body) awake = i;
        ASSERT_GE(awake, 0);
        // A nonzero timer makes a reset to 0 visible.
        ww.rb->sleep_copies[body].timer = 1.5f;
        // A hand-filled solver record as the step's output. Row impulses 1 to 4 and the axle's
        // third field 7 let each written field be matched to its source.
        WheelSolverRecord rec = {};
        rec.contact.in_contact = 1;
        rec.contact.suspension_length = 0.3f;
        rec.contact.spin_speed = c.spin_speed;
        rec.drive_torque = c.drive_torque;
        rec.axle = WheelAxleMotor{c.motor_speed, c.motor_max_torque, 7};
        for (int r = 0; r < 4; ++r) rec.rows[r].impulse = (f32)(r + 1);
        // These point at locals of the loop body; the write-back runs before they go out of scope.
        ww.rb->wheels = &rec;
        ww.rb->wheel_entities = &wheel;
        ww.rb->wheel_chassis = &awake;
        ww.rb->wheel_count = 1;
        ecs_rb_write_wheel_states(ww.w, ww.rb);
        const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(ww.w, wheel, ww.state);
        EXPECT_EQ(st->contact.in_contact, 1) << c.name;
        EXPECT_EQ(st->contact.suspension_length, 0.3f);
        EXPECT_EQ(st->contact.spin_speed, c.spin_speed);
        // Rows 0 to 3 map in turn to the suspension, end-stop, longitudinal and lateral impulses.
        EXPECT_EQ(st->suspension_impulse, 1.0f);
        EXPECT_EQ(st->end_stop_impulse, 2.0f);
        EXPECT_EQ(st->longitudinal_impulse, 3.0f);
        EXPECT_EQ(st->lateral_impulse, 4.0f);
        EXPECT_EQ(st->motor_impulse, 7.0f);
        EXPECT_EQ(ww.rb->sleep_copies[body].timer, c.keeps_awake ? 0.0f : 1.5f) << c.name;
        // A wheel that was not emitted keeps its state.
        const RigidBodyWheelState* other = (const RigidBodyWheelState*)ecs_get(ww.w, kept, ww.state);
        EXPECT_EQ(other->contact.steer, 0.25f);
        EXPECT_EQ(other->contact.in_contact, 0);
    }
}

namespace {

// A chassis (awake 0) at height 2 with one wheel below it; a second dynamic body, a wide box whose
// top is at ground_top, is the ground (awake 1). The step's dynamic layer holds both rows.
struct EmitWheelWorld : WheelWakeWorld {
    EcsComponentId bar = ECS_COMPONENT_REGISTER(w, RigidBodyAntiRollBar);
    // Holds the gathered rows, the layers and the constraint memory; it lives as long as the
    // fixture.
    TestArena step;
    CollisionLayer layer;
    // Solver bodies indexed by awake slot, filled in emit().
    std::vector<SolverBodyData> bodies;
    EcsEntity chassis, ground;
    std::vector<EcsEntity> wheels;
    ConstraintSet set;
    EmitWheelWorld() {
        chassis = body({0, 2, 0}, 0);
        // A box with half-extents (10, 1, 10) centered at y -1 puts the ground's top at y 0; the
        // chassis sits at y 2.
        ground = body({0, -1, 0}, 0);
        ColliderBody box = box_row({0, 0, 0}, {10, 1, 10});
        ecs_set(w, ground, collider, &box);
        memset(&layer, 0, sizeof(layer));
    }
    // The mount is chassis-local, so a mount at y -1 under the chassis at y 2 starts the ray at
    // world y 1. The stored suspension impulse 3 and motor impulse 9 show what is warm-started.
    EcsEntity add(const RigidBodyWheelInput& in, v3 mount, f32 radius = 0.5f, f32 inertia = 1.0f) {
        EcsEntity e = ecs_entity_new(w);
        RigidBodyWheel wh = {};
        wh.chassis = chassis;
        wh.settings.mount_point = mount;
        wh.settings.suspension_dir = v3{0, -1, 0};
        wh.settings.steer_axis = v3{0, 1, 0};
        wh.settings.wheel_up = v3{0, 1, 0};
        wh.settings.wheel_forward = v3{0, 0, 1};
        // With radius 0.5, the ray reaches max_length plus radius, 1.1, as
        // EmitRecordsRowsAndAntiRoll traces.
        wh.settings.max_length = 0.6f;
        wh.settings.radius = radius;
        wh.settings.inertia = inertia;
        wh.settings.tyre_weight = 1.0f;
        wh.settings.ground_friction = 0.7f;
        RigidBodyWheelState st = {};
        st.suspension_impulse = 3;
        st.motor_impulse = 9;
        ecs_set(w, e, wheel, &wh);
        ecs_set(w, e, state, &st);
        ecs_set(w, e, input, &in);
        wheels.push_back(e);
        return e;
    }
    // What a test adds to the plain step: more awake bodies, buckets, a set of several cells, and
    // ground of the other kinds (static rows, kinematic rows after the awake rows of the dynamic
    // layer, a sleeping layer of the bodies made asleep).
    struct Extras {
        // Number of bodies on the awake list, taken from the front in body order.
        i32 awake = 2;
        i32 cells = 1;
        std::vector<i32> buckets;  // by awake index
        std::vector<ColliderBody> statics;
        std::vector<ColliderBody> kinematic_rows;
        std::vector<KinematicBodyData> kinematics;
        bool sleeping_layer = false;
    };
    // Bodies made after the awake ones stay off the awake list (asleep).
    void emit() { emit(Extras{}); }
    // The order matters. Gather and row copy fill the sleep copies and transform rows. The
    // sleeping set then fixes the awake list. Solver bodies and layer rows are built from that
    // list, and only then are wheels emitted.
    void emit(const Extras& x) {
        ecs_rb_gather(w, rb, &step.alloc);
        ecs_rb_copy_rows(rb);
        // The rebuild works from the sleep copies and ecs_rb_sleeping_row and gives a sleeping
        // layer; the reset marks the first x.awake bodies awake.
        if (x.sleeping_layer) {
            PhysicsSleepRowFn row_fn = [](ColliderBody* scratch, i32 body, void* user) -> const ColliderBody* {
                return ecs_rb_sleeping_row(scratch, body, (const EcsRigidBodyWorld*)user);
            };
            lane_test_run(1, 0, [&](u32) {
                physics_sleeping_set_rebuild(&rb->sleeping, rb->sleep_copies, rb->body_count, row_fn, rb,
                                             v3{-20, -20, -20}, v3{20, 20, 20});
            });
        } else {
            physics_sleeping_set_reset(&rb->sleeping, x.awake);
        }
        // Both paths must leave exactly x.awake awake bodies, or the slot-based expectations below
        // would be wrong.
        ASSERT_EQ(rb->sleeping.awake_count, x.awake);
        std::vector<ColliderBody> rows;
        bodies.assign((size_t)x.awake, SolverBodyData{});
        for (i32 i = 0; i < x.awake; ++i) {
            const i32 b = rb->sleeping.awake[i];
            ColliderBody row;
            rows.push_back(*ecs_rb_sleeping_row(&row, b, rb));  // the row at the body's pose
            bodies[(size_t)i].center = rb->transform_rows[b]->position;
            bodies[(size_t)i].orientation = quat_identity();
            // Frictions 0.4, 0.5, 0.6 by slot let a test tell which body's friction a wheel took.
            bodies[(size_t)i].friction = 0.4f + 0.1f * (f32)i;
            // Slot 1, the wide ground in the plain step, spins about y at 1, which gives the
            // ground velocity at a contact.
            bodies[(size_t)i].angular_velocity = i == 1 ? v3{0, 1, 0} : v3{0, 0, 0};
            // Slots with no bucket given fall in bucket 0.
            bodies[(size_t)i].bucket = i < (i32)x.buckets.size() ? x.buckets[(size_t)i] : 0;
        }
        // Kinematic rows follow the awake rows in the dynamic layer, so the first x.awake rows
        // stay aligned with the awake slots.
        rows.insert(rows.end(), x.kinematic_rows.begin(), x.kinematic_rows.end());
        kinematics = x.kinematics;
        rb->kinematic_data = kinematics.data();
        // A 2 x 1 x 2 cell grid over the 40-unit cube centered on the origin.
        CollisionGridDesc desc = {{-20, -20, -20}, {20, 20, 20}, {2, 1, 2}};
        lane_test_run(1, 0, [&](u32) {
            collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &step.alloc);
            if (!x.statics.empty())
                collision_layer_build_single(&rb->static_layer, x.statics.data(), (i32)x.statics.size(),
                                             v3{-20, -20, -20}, v3{20, 20, 20}, &step.alloc);
        });
        rb->solver_bodies = bodies.data();
        rb->dynamic_layer = &layer;
        physics_constraint_set_init(&set, x.cells, &step.alloc);
        ecs_rb_emit_wheels(w, rb, &set, &step.alloc);
    }
    // A member because rb->kinematic_data still points into it after emit returns.
    std::vector<KinematicBodyData> kinematics;
    // The headers of the set with the group each lies in.
    std::vector<std::pair<i32, ConstraintHeader*>> headers() {
        std::vector<std::pair<i32, ConstraintHeader*>> out;
        for (i32 g = 0; g < set.group_count; ++g) {
            const ChunkList* list = &set.constraints[g].headers;
            for (u32 c = 0; c < list->count; ++c) {
                ConstraintHeader* h = (ConstraintHeader*)list->chunks[c].memory;
                for (u32 k = 0; k < list->chunks[c].used / sizeof(ConstraintHeader); ++k) out.push_back({g, &h[k]});
            }
        }
        return out;
    }
    // Awake slot of an entity, or -1 when it is asleep or was not gathered.
    i32 awake_of(EcsEntity e) {
        for (i32 i = 0; i < rb->sleeping.awake_count; ++i)
            if (rb->body_entities[rb->sleeping.awake[i]] == e) return i;
        return -1;
    }
};

}  // namespace

TEST(EcsWheels, EmitRecordsRowsAndAntiRoll) {
    LaneTestSolo solo;
    EmitWheelWorld ew;
    // Brake 0.5 and steer 0.1 are expected to be copied straight into each record.
    RigidBodyWheelInput in = {0, 0.5f, 0, 0.1f, 0, 0};
    EcsEntity on_ground = ew.add(in, {1, 0, 0});   // the ray ends at y 0.9, the ground top is 0
    EcsEntity in_air = ew.add(in, {2, 5, 0});      // far above everything
    // The second bar names in_air with its upper half bumped, so it matches no emitted wheel and
    // must be dropped.
    RigidBodyAntiRollBar both = {on_ground, in_air, 4.0f};
    RigidBodyAntiRollBar stale = {on_ground, in_air + (1ull << 32), 4.0f};
    ecs_set(ew.w, ecs_entity_new(ew.w), ew.bar, &both);
    ecs_set(ew.w, ecs_entity_new(ew.w), ew.bar, &stale);
    // Lower the first wheel's mount so its ray (length 1.1) reaches the ground top at y 0.
    RigidBodyWheel* wh = (RigidBodyWheel*)ecs_get(ew.w, on_ground, ew.wheel);
    wh->settings.mount_point = v3{1, -1, 0};  // ray from y 1 down to y -0.1: hit at fraction 1/1.1
    // The ray from world y 1 meets the ground top after 1 of its 1.1. Taking away the 0.5 radius
    // leaves the expected suspension length of 0.5.
    ew.emit();
    EcsRigidBodyWorld* rb = ew.rb;
    ASSERT_EQ(rb->wheel_count, 2);
    const WheelSolverRecord* hit = &rb->wheels[0];
    const WheelSolverRecord* miss = &rb->wheels[1];
    EXPECT_EQ(rb->wheel_entities[0], on_ground);
    EXPECT_EQ(rb->wheel_chassis[0], ew.awake_of(ew.chassis));
    EXPECT_EQ(hit->contact.in_contact, 1);
    EXPECT_NEAR(hit->contact.suspension_length, 0.5f, 1e-5f);
    EXPECT_NEAR(hit->contact.contact_point.y, 0.0f, 1e-5f);
    EXPECT_EQ(hit->contact.steer, 0.1f);
    // A dynamic ground gives kind 2; GroundThatIsNotADynamicBody expects 1 for kinematic ground
    // and 0 for static or sleeping ground.
    EXPECT_EQ(hit->ground_kind, 2);
    EXPECT_EQ(hit->ground_body, ew.awake_of(ew.ground));
    // The ground is awake slot 1, so this friction is 0.5.
    EXPECT_EQ(hit->ground_friction, ew.bodies[(size_t)hit->ground_body].friction);
    // The ground spins about y through (0, -1, 0): the contact point at x 1 moves along -z.
    EXPECT_NEAR(hit->contact.ground_velocity.z, -1.0f, 1e-5f);
    EXPECT_EQ(hit->rows[WHEEL_ROW_SUSPENSION].impulse, 3.0f);
    EXPECT_EQ(hit->axle.motor_impulse, 0.0f);  // no motor: no warm-started motor impulse
    EXPECT_EQ(hit->brake, 0.5f);
    EXPECT_NEAR(hit->com_local.y, 0.0f, 1e-6f);
    EXPECT_EQ(miss->contact.in_contact, 0);
    // A miss leaves the suspension at its full max_length of 0.6, with no ground body or
    // kinematic, and keeps the settings' friction of 0.7.
    EXPECT_EQ(miss->contact.suspension_length, 0.6f);
    EXPECT_EQ(miss->ground_kind, 0);
    EXPECT_EQ(miss->ground_kinematic, -1);
    EXPECT_EQ(miss->ground_body, -1);
    EXPECT_EQ(miss->ground_friction, 0.7f);
    // One wheel constraint each; the ground makes the first one two-bodied.
    auto hs = ew.headers();
    ASSERT_EQ(hs.size(), 2u);
    for (auto [group, h] : hs) {
        // 7 is the header kind every wheel constraint carries in these tests.
        EXPECT_EQ(h->kind, 7);
        const WheelConstraintData* d = (const WheelConstraintData*)h->data;
        EXPECT_EQ(d->chassis_body, ew.awake_of(ew.chassis));
        EXPECT_EQ(d->ground_body, rb->wheels[d->wheel].ground_body);
    }
    // The ray context and the anti-roll rows: the bar with a stale wheel id is dropped.
    ASSERT_NE(rb->wheel_world, nullptr);
    // One layer: the plain step has no static rows and no sleeping layer.
    EXPECT_EQ(rb->wheel_world->layer_count, 1u);
    EXPECT_EQ(rb->wheel_world->dynamic_row_count, 2u);
    EXPECT_NEAR(rb->wheel_world->up.y, 1.0f, 1e-6f);
    ASSERT_EQ(rb->anti_roll_count, 1);
    // Bar rows name wheels by record index (0 and 1), not by entity.
    EXPECT_EQ(rb->anti_roll_rows[0].wheel_a, 0);
    EXPECT_EQ(rb->anti_roll_rows[0].wheel_b, 1);
    EXPECT_EQ(rb->anti_roll_rows[0].stiffness, 4.0f);
}

// Each case breaks one rule in turn: zero radius, zero inertia, drive torque together with a
// motor, a chassis with no RigidBody, and a chassis scaled along x.
static void emit_one_bad_wheel(int which) {
    LaneTestSolo solo;
    EmitWheelWorld ew;
    RigidBodyWheelInput in = {};
    if (which == 0) ew.add(in, {0, 0, 0}, 0.0f, 1.0f);
    if (which == 1) ew.add(in, {0, 0, 0}, 0.5f, 0.0f);
    if (which == 2) {
        in.drive_torque = 1;
        in.motor_max_torque = 5;
        ew.add(in, {0, 0, 0});
    }
    if (which == 3) {  // the chassis is a plain entity
        ew.chassis = ecs_entity_new(ew.w);
        ew.add(in, {0, 0, 0});
    }
    if (which == 4) {  // the chassis is stretched along x
        ew.add(in, {0, 0, 0});
        WorldTransform* t = (WorldTransform*)ecs_get(ew.w, ew.chassis, ew.transform);
        // The scale is set after add and before emit, which reads the transform.
        t->scale = v3{2, 1, 1};
    }
    ew.emit();
}

TEST(EcsWheelsDeathTest, EmitChecksTheWheel) {
    EXPECT_DEATH(emit_one_bad_wheel(0), rx("assert triggered: ecs_rb_emit_wheels: a wheel's inertia and radius must be positive"));
    EXPECT_DEATH(emit_one_bad_wheel(1), rx("assert triggered: ecs_rb_emit_wheels: a wheel's inertia and radius must be positive"));
    EXPECT_DEATH(emit_one_bad_wheel(2), rx("assert triggered: ecs_rigidbody: a wheel with a motor takes no drive torque, "
                                           "and the motor's max torque is non-negative"));
    EXPECT_DEATH(emit_one_bad_wheel(3), rx("assert triggered: ecs_rb_emit_wheels: a wheel's chassis is not a RigidBody"));
    EXPECT_DEATH(emit_one_bad_wheel(4), rx("assert triggered: ecs_rb_emit_wheels: wheel settings are chassis-local, so "
                                           "the chassis must be unscaled"));
}

TEST(EcsWheels, MotorWithoutDriveTorqueIsAccepted) {
    LaneTestSolo solo;
    EmitWheelWorld ew;
    RigidBodyWheelInput in = {};
    in.motor_max_torque = 5;
    in.motor_speed = 2;
    // A motor with speed 2 and max torque 5 and no drive torque, so it passes the check that case
    // 2 of emit_one_bad_wheel trips.
    ew.add(in, {1, -1, 0});
    ew.emit();
    ASSERT_EQ(ew.rb->wheel_count, 1);
    EXPECT_EQ(ew.rb->wheels[0].axle.motor_max_torque, 5.0f);
    EXPECT_EQ(ew.rb->wheels[0].axle.motor_impulse, 9.0f);  // a motor warm-starts from the state
}

// The wheel at x 1 meets a small box whose top is at y 0.3, above the dynamic ground (top at y 0):
// as a sleeping body, as a kinematic body, or as a static collider.
TEST(EcsWheels, GroundThatIsNotADynamicBody) {
    enum Kind { Sleeping, Kinematic, Static };
    for (Kind kind : {Sleeping, Kinematic, Static}) {
        SCOPED_TRACE(kind == Sleeping ? "sleeping" : kind == Kinematic ? "kinematic" : "static");
        LaneTestSolo solo;
        EmitWheelWorld ew;
        const v3 half = {0.3f, 0.1f, 0.3f};
        EmitWheelWorld::Extras x;
        EcsEntity sleeper = 0;
        if (kind == Sleeping) {
            // The third body, on island 3, so the rebuild keeps it off the awake list and puts it
            // in the sleeping layer.
            sleeper = ew.body({1, 0.2f, 0}, 3);
            ColliderBody box = box_row({0, 0, 0}, half);
            ecs_set(ew.w, sleeper, ew.collider, &box);
            x.sleeping_layer = true;
        }
        if (kind == Kinematic) {
            // The same box as a kinematic row; it is the only kinematic, so ground_kinematic is
            // expected to be 0.
            x.kinematic_rows.push_back(box_row({1, 0.2f, 0}, half));
            KinematicBodyData k = {};
            k.linear_velocity = v3{0, 0, 3};
            k.angular_velocity = v3{0, 1, 0};
            k.center = v3{1.2f, 0.2f, 0};
            k.orientation = quat_identity();
            x.kinematics.push_back(k);
        }
        if (kind == Static) x.statics.push_back(box_row({1, 0.2f, 0}, half));
        // The ray from world y 1 meets the box top at 0.3 after 0.7; 0.7 - 0.5 leaves a suspension
        // length of 0.2.
        EcsEntity wheel = ew.add(RigidBodyWheelInput{}, {1, -1, 0});
        ew.emit(x);
        EcsRigidBodyWorld* rb = ew.rb;
        ASSERT_EQ(rb->wheel_count, 1);
        EXPECT_EQ(rb->wheel_entities[0], wheel);
        const WheelSolverRecord* rec = &rb->wheels[0];
        EXPECT_EQ(rec->contact.in_contact, 1);
        EXPECT_NEAR(rec->contact.contact_point.y, 0.3f, 1e-5f);
        EXPECT_NEAR(rec->contact.suspension_length, 0.2f, 1e-5f);
        // Ground that is not an awake dynamic body gives no ground slot, so the constraint binds
        // the chassis alone.
        EXPECT_EQ(rec->ground_body, -1);
        EXPECT_EQ(rec->ground_friction, 0.7f);  // the settings' ground friction, not a body's
        EXPECT_EQ(rec->ground_kind, kind == Kinematic ? 1 : 0);
        EXPECT_EQ(rec->ground_kinematic, kind == Kinematic ? 0 : -1);
        // The kinematic box spins about y through x 1.2: the contact point 0.2 short of it moves +z.
        EXPECT_NEAR(rec->contact.ground_velocity.z, kind == Kinematic ? 3.2f : 0.0f, 1e-5f);
        EXPECT_NEAR(rec->contact.ground_velocity.x, 0.0f, 1e-5f);
        auto hs = ew.headers();
        ASSERT_EQ(hs.size(), 1u);
        EXPECT_EQ(hs[0].second->kind, 7);
        EXPECT_EQ(hs[0].second->flags, 5);  // the chassis alone
        EXPECT_EQ(((const WheelConstraintData*)hs[0].second->data)->ground_body, -1);
        // The layer list: static layer first when it has rows, the dynamic layer, the sleeping one.
        ASSERT_NE(rb->wheel_world, nullptr);
        // Kinematic rows ride in the dynamic layer, so only that case has a single layer.
        EXPECT_EQ(rb->wheel_world->layer_count, kind == Kinematic ? 1u : 2u);
        EXPECT_EQ(rb->wheel_world->dynamic_layer, kind == Static ? 1u : 0u);
        // Counts only the two awake rows, not the kinematic row appended after them.
        EXPECT_EQ(rb->wheel_world->dynamic_row_count, 2u);
        if (kind == Sleeping) {
            // The body under the wheel is asked to wake; it stays asleep for this step.
            const RigidBodySleep* s = nullptr;
            for (i32 b = 0; b < rb->body_count; ++b)
                if (rb->body_entities[b] == sleeper) s = &rb->sleep_copies[b];
            ASSERT_NE(s, nullptr);
            // The emit only raises wake_request; sleeping stays 1 until a later step acts on it.
            EXPECT_EQ(s->wake_request, 1);
            EXPECT_EQ(s->sleeping, 1);
        }
    }
}

TEST(EcsWheels, GroundsInDifferentBucketsGiveDifferentGroups) {
    LaneTestSolo solo;
    EmitWheelWorld ew;
    // A third awake body: a small box under the wheel at x -1, above the wide ground.
    EcsEntity small = ew.body({-1, 0.2f, 0}, 0);
    ColliderBody box = box_row({0, 0, 0}, {0.3f, 0.1f, 0.3f});
    ecs_set(ew.w, small, ew.collider, &box);
    EcsEntity on_wide = ew.add(RigidBodyWheelInput{}, {1, -1, 0});
    EcsEntity on_small = ew.add(RigidBodyWheelInput{}, {-1, -1, 0});
    // Mounted far above, so this wheel finds no ground.
    EcsEntity in_air = ew.add(RigidBodyWheelInput{}, {3, 5, 0});
    EmitWheelWorld::Extras x;
    x.awake = 3;
    x.cells = 4;
    // Awake order is body order: the chassis, the wide ground, the small box. The chassis and the
    // wide ground share bucket 2; the small box lies in bucket 1.
    x.buckets = {2, 2, 1};
    ew.emit(x);
    EcsRigidBodyWorld* rb = ew.rb;
    ASSERT_EQ(ew.awake_of(ew.chassis), 0);
    ASSERT_EQ(ew.awake_of(small), 2);
    ASSERT_EQ(rb->wheel_count, 3);
    std::vector<i32> group_of_wheel(3, -1);
    for (auto [group, h] : ew.headers()) {
        const WheelConstraintData* d = (const WheelConstraintData*)h->data;
        group_of_wheel[(size_t)d->wheel] = group;
    }
    for (i32 i = 0; i < 3; ++i) {
        const EcsEntity e = rb->wheel_entities[i];
        const WheelSolverRecord* rec = &rb->wheels[i];
        if (e == on_wide) {
            EXPECT_EQ(rec->ground_body, ew.awake_of(ew.ground));
            EXPECT_EQ(group_of_wheel[(size_t)i], 6);  // bucket 2's own group
        } else if (e == on_small) {
            EXPECT_EQ(rec->ground_body, 2);
            EXPECT_EQ(group_of_wheel[(size_t)i], 5 * 4 + 1);  // chassis and ground apart: the cross group
        } else {
            EXPECT_EQ(e, in_air);
            EXPECT_EQ(rec->ground_body, -1);
            EXPECT_EQ(group_of_wheel[(size_t)i], 6);  // no ground: the chassis's bucket
        }
    }
    // The on_small constraint is the only one in the cross group, and the other two share bucket
    // 2's group, so one cross and one local use are expected.
    EXPECT_EQ(ew.set.cross_used, 1);
    EXPECT_EQ(ew.set.local_used, 1);
}

TEST(EcsWheels, UpVectorFollowsGravity) {
    struct Case {
        v3 gravity;
        v3 up;
    } cases[] = {
        {{0, -9.81f, 0}, {0, 1, 0}},
        {{0, 0, 0}, {0, 1, 0}},  // no gravity: y stays up
        {{3, 0, -4}, {-0.6f, 0, 0.8f}},
    };
    for (const Case& c : cases) {
        LaneTestSolo solo;
        EmitWheelWorld ew;
        // A wheel in the air still leads to a ray context, which holds up and slope_cos.
        ew.add(RigidBodyWheelInput{}, {2, 5, 0});
        // Set after the fixture is built and before emit, which reads it.
        ew.rb->settings.gravity = c.gravity;
        ew.emit();
        ASSERT_NE(ew.rb->wheel_world, nullptr);
        EXPECT_NEAR(ew.rb->wheel_world->up.x, c.up.x, 1e-6f);
        EXPECT_NEAR(ew.rb->wheel_world->up.y, c.up.y, 1e-6f);
        EXPECT_NEAR(ew.rb->wheel_world->up.z, c.up.z, 1e-6f);
        // The same slope_cos is expected in every case, whatever the gravity.
        EXPECT_NEAR(ew.rb->wheel_world->slope_cos, 0.17364818f, 1e-6f);
    }
}

TEST(EcsWheels, SleepingChassisIsSkippedWithItsBars) {
    LaneTestSolo solo;
    EmitWheelWorld ew;
    RigidBodyWheelInput in = {};
    EcsEntity awake_wheel = ew.add(in, {1, -1, 0});
    // Made after the chassis and ground, while emit() keeps only the first two bodies awake, so
    // this chassis is asleep.
    EcsEntity sleeper = ew.body({5, 2, 0}, 3);
    // Reassigning chassis makes the next add() attach its wheel to the sleeper.
    ew.chassis = sleeper;
    EcsEntity asleep_wheel = ew.add(in, {0, -1, 0});
    RigidBodyAntiRollBar bar = {awake_wheel, asleep_wheel, 4.0f};
    ecs_set(ew.w, ecs_entity_new(ew.w), ew.bar, &bar);
    ew.emit();
    ASSERT_EQ(ew.rb->wheel_count, 1);
    EXPECT_EQ(ew.rb->wheel_entities[0], awake_wheel);
    // The bar names a skipped wheel, so it is dropped along with that wheel.
    EXPECT_EQ(ew.rb->anti_roll_count, 0);
    // The skipped wheel's state is left as it was.
    const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(ew.w, asleep_wheel, ew.state);
    // 3 is the value add() stored, so emission did not touch this state.
    EXPECT_EQ(st->suspension_impulse, 3.0f);
}
