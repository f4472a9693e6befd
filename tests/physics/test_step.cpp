// The rigid-body step run whole: every lane calls ecs_rigidbody_step, on 1, 2 and 4 lanes.
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <functional>
#include <set>

#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics/physics_overflow.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

const f32 kDt = 1.0f / 120.0f;
const u32 kStepLanes[] = {1, 2, 4};

PhysicsSettings game_settings() {
    PhysicsSettings s;
    const v3 bounds[2] = {{-1000, -100, -1000}, {1000, 400, 1000}};
    const i32 dims[3] = {8, 2, 8};
    physics_settings_default(&s, bounds, dims);
    s.arena_size = 0;
    return s;
}

// An ECS world with a rigid-body world made for up to four lanes, and body makers.
struct StepWorld {
    EcsWorld* w;
    EcsRigidBodyWorld* rb = nullptr;
    EcsComponentId collider, rigid, sleep, transform, statics, joint, lock, wheel, state, input, bar;
    explicit StepWorld(const PhysicsSettings& s = game_settings()) {
        EcsWorldInitDesc d = {};
        d.arena_reserve = KX_MB(256);
        d.arena_commit = KX_KB(256);
        d.cmd_buffer_reserve = KX_MB(2);
        d.cmd_index_reserve = KX_MB(1);
        w = ecs_world_create(&d);
        lane_test_run(4, 0, [&](u32 lane) {
            if (lane == 0) rb = ecs_rigidbody_world_create(w, &s);
        });
        // The small worlds of these tests would run on one lane; they take every lane, as a big
        // world's step does, so that the lanes' stages are exercised.
        rb->step_lane_bodies = 0;
        collider = ECS_COMPONENT_REGISTER(w, ColliderBody);
        rigid = ECS_COMPONENT_REGISTER(w, RigidBody);
        sleep = ECS_COMPONENT_REGISTER(w, RigidBodySleep);
        transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
        statics = ECS_COMPONENT_REGISTER(w, StaticBody);
        joint = ECS_COMPONENT_REGISTER(w, RigidBodyJoint);
        lock = ECS_COMPONENT_REGISTER(w, RigidBodyAxesLock);
        wheel = ECS_COMPONENT_REGISTER(w, RigidBodyWheel);
        state = ECS_COMPONENT_REGISTER(w, RigidBodyWheelState);
        input = ECS_COMPONENT_REGISTER(w, RigidBodyWheelInput);
        bar = ECS_COMPONENT_REGISTER(w, RigidBodyAntiRollBar);
    }
    EcsEntity body(const ColliderBody& shape, v3 pos, f32 inverse_mass = 1.0f, b32 no_damping = 0, b32 asleep = 0) {
        EcsEntity e = ecs_entity_new(w);
        ColliderBody cb = shape;
        cb.pos = pos;
        RigidBody b = {};
        b.inverse_mass = inverse_mass;
        b.friction = 0.6f;
        b.no_damping = no_damping;
        RigidBodySleep sl = {0, asleep ? 77 : 0, asleep, 0};
        WorldTransform t = {pos, quat_identity(), {1, 1, 1}};
        ecs_set(w, e, collider, &cb);
        ecs_set(w, e, rigid, &b);
        ecs_set(w, e, sleep, &sl);
        ecs_set(w, e, transform, &t);
        return e;
    }
    EcsEntity fixed(const ColliderBody& shape) {
        EcsEntity e = ecs_entity_new(w);
        ecs_set(w, e, collider, &shape);
        ecs_add(w, e, statics);
        return e;
    }
    EcsEntity ball_joint(u64 a, u64 b, v3 anchor, u32 type = RIGID_BODY_JOINT_BALL, v3 axis = {0, 0, 1}, f32 lower = 0,
                         f32 upper = 0) {
        RigidBodyJoint j = {};
        j.entity_a = a;
        j.entity_b = b;
        j.type = type;
        j.anchor = anchor;
        j.axis = axis;
        j.lower_angle = lower;
        j.upper_angle = upper;
        EcsEntity e = ecs_entity_new(w);
        ecs_set(w, e, joint, &j);
        return e;
    }
    void run(u32 lanes, i32 steps, const std::function<void(i32)>& after = nullptr) {
        lane_test_run(lanes, 0, [&](u32 lane) {
            for (i32 i = 0; i < steps; ++i) {
                ecs_rigidbody_step(w, kDt);
                if (after && lane == 0) after(i);
                if (after) lane_barrier_all_current();
            }
        });
    }
    const WorldTransform* pose(EcsEntity e) { return (const WorldTransform*)ecs_get(w, e, transform); }
    const RigidBody* motion(EcsEntity e) { return (const RigidBody*)ecs_get(w, e, rigid); }
    const RigidBodySleep* rest(EcsEntity e) { return (const RigidBodySleep*)ecs_get(w, e, sleep); }
};

ColliderBody ball(f32 r = 0.5f) { return sphere_row({0, 0, 0}, r); }
ColliderBody cube(f32 half = 0.5f) { return box_row({0, 0, 0}, {half, half, half}); }

}  // namespace

TEST(RigidBodyStep, FreeFallOneStep) {
    struct Case {
        b32 no_damping;
        f32 vy;
        f32 tolerance;
    };
    for (const Case& c : {Case{1, -0.08175f, 1e-6f}, Case{0, -0.081733f, 1e-6f}}) {
        for (u32 lanes : kStepLanes) {
            StepWorld sw;
            EcsEntity e = sw.body(ball(), {0, 10, 0}, 1.0f, c.no_damping);
            sw.run(lanes, 1);
            if (c.no_damping) {
                EXPECT_NEAR(sw.pose(e)->position.y, 9.9994888f, 2e-6f) << lanes;
            }
            EXPECT_NEAR(sw.motion(e)->linear_velocity.y, c.vy, c.tolerance) << lanes;
            const ColliderBody* cb = (const ColliderBody*)ecs_get(sw.w, e, sw.collider);
            EXPECT_EQ(cb->pos.y, sw.pose(e)->position.y);
            EXPECT_EQ(sw.rest(e)->sleeping, 0);
            EXPECT_EQ(sw.rb->step_count, 1u);
        }
    }
}

TEST(RigidBodyStep, StaticsOnlyRebuildOnceAndEmptyTheCaches) {
    StepWorld sw;
    sw.fixed(box_row({0, -1, 0}, {10, 1, 10}));
    sw.run(2, 3);
    EXPECT_EQ(sw.rb->static_version, 1u);  // later steps skip the rebuild
    EXPECT_EQ(sw.rb->static_count, 1);
    EXPECT_EQ(sw.rb->awake_count, 0);
    EXPECT_EQ(sw.rb->step_count, 3u);
    EXPECT_EQ(sw.rb->stats.constraint_count, 0);

    // A body resting on the ground and a world joint fill both caches.
    EcsEntity b = sw.body(cube(), {0, 0.5f, 0});
    sw.ball_joint(b, 0, {0, 0.5f, 0});
    sw.run(2, 3);
    EXPECT_GT(sw.rb->contact_cache.count, 0u);
    EXPECT_GT(sw.rb->joint_cache.count, 0u);
    const u32 contact_frame = sw.rb->contact_cache.frame;
    EXPECT_GT(contact_frame, 3u);
    sw.fixed(box_row({30, -1, 0}, {1, 1, 1}));
    sw.run(2, 1);
    EXPECT_EQ(sw.rb->static_version, 2u);
    // Both caches restarted at this step: frame 2 again, advanced once by the step's merge.
    EXPECT_EQ(sw.rb->contact_cache.frame, 3u);
    EXPECT_EQ(sw.rb->joint_cache.frame, 3u);
    sw.run(2, 1);
    EXPECT_EQ(sw.rb->static_version, 2u);
}

TEST(RigidBodyStep, ImpulsesWakeApplyAndDrop) {
    for (u32 lanes : kStepLanes) {
        PhysicsSettings s = game_settings();
        s.gravity = v3{0, 0, 0};
        StepWorld sw(s);
        EcsEntity sleeper = sw.body(ball(), {0, 5, 0}, 1.0f, 1, 1);
        EcsEntity mate = sw.body(ball(), {0, 6, 0}, 1.0f, 1, 1);  // same island
        EcsEntity ground = sw.fixed(box_row({0, -1, 0}, {10, 1, 10}));
        // For an entity that is no body: nothing wakes and the request is dropped.
        EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, ground, 0, {0, 0, 0}, {1, 0, 0}));
        sw.run(lanes, 1);
        EXPECT_EQ(sw.rest(sleeper)->sleeping, 1);
        EXPECT_EQ(sw.rb->impulse_count, 0);
        // On a sleeping body: its island wakes and the impulse moves it.
        EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, sleeper, 0, {0, 0, 0}, {2, 0, 0}));
        EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, sleeper, 2, {0, 1, 0}, {0.4f, 0, 0}));
        sw.run(lanes, 1);
        EXPECT_EQ(sw.rest(sleeper)->sleeping, 0) << lanes;
        EXPECT_EQ(sw.rest(mate)->sleeping, 0) << lanes;
        EXPECT_NEAR(sw.motion(sleeper)->linear_velocity.x, 2.0f, 1e-5f);
        const f32 spin = v3_length(sw.motion(sleeper)->angular_velocity);
        EXPECT_NEAR(spin, 0.4f / (0.4f * 0.25f), 1e-3f);  // 0.4 / (2/5 m r^2)
        EXPECT_EQ(sw.rb->impulse_count, 0);
    }
}

TEST(RigidBodyStep, ImpulseQueueRefusesBadRequests) {
    StepWorld sw;
    LaneLogLines log;
    for (i32 i = 0; i < ECS_RB_MAX_IMPULSES; ++i) EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, 1, 0, {}, {}));
    EXPECT_FALSE(ecs_rigidbody_queue_impulse(sw.w, 1, 0, {}, {}));
    EXPECT_TRUE(log.has("ecs_rigidbody_queue_impulse: 64 impulses are already queued for the next step"));
    sw.rb->impulse_count = 0;
    EXPECT_FALSE(ecs_rigidbody_queue_impulse(sw.w, 1, 3, {}, {}));
    EXPECT_TRUE(log.has("ecs_rigidbody_queue_impulse: kind 3 is not 0, 1 or 2"));
    EXPECT_EQ(sw.rb->impulse_count, 0);
}

TEST(RigidBodyStep, JointToASleeperWakesItInTheSameStep) {
    for (u32 lanes : kStepLanes) {
        PhysicsSettings s = game_settings();
        s.gravity = v3{0, 0, 0};
        StepWorld sw(s);
        EcsEntity a = sw.body(ball(), {0, 5, 0});
        EcsEntity b = sw.body(ball(), {2, 5, 0}, 1.0f, 0, 1);
        sw.ball_joint(a, b, {1, 5, 0});
        sw.run(lanes, 1);
        EXPECT_EQ(sw.rest(b)->sleeping, 0);
        EXPECT_EQ(sw.rb->stats.constraint_count, 1);  // the joint's point rows took part
        EXPECT_EQ(sw.rb->awake_count, 2);
    }
}

static void step_a_wheel_whose_chassis_has_no_sleep() {
    StepWorld sw;
    EcsEntity bare = ecs_entity_new(sw.w);
    RigidBody body = {};
    ecs_set(sw.w, bare, sw.rigid, &body);
    RigidBodyWheel wh = {};
    wh.chassis = bare;
    RigidBodyWheelState st = {};
    RigidBodyWheelInput in = {10, 0, 0, 0, 0, 0};
    EcsEntity e = ecs_entity_new(sw.w);
    ecs_set(sw.w, e, sw.wheel, &wh);
    ecs_set(sw.w, e, sw.state, &st);
    ecs_set(sw.w, e, sw.input, &in);
    sw.run(1, 1);
}

TEST(RigidBodyStepDeathTest, WheelChassisWithoutSleep) {
    EXPECT_DEATH(step_a_wheel_whose_chassis_has_no_sleep(),
                 rx("assert triggered: ecs_rb_wheel_input_wake: a wheel's chassis has no RigidBodySleep"));
}

static void step_on_too_many_lanes() {
    StepWorld sw;
    lane_test_run(1, 0, [&](u32) {
        tctx_get()->lane_count = 65;
        ecs_rigidbody_step(sw.w, kDt);
    });
}

TEST(RigidBodyStepDeathTest, AtMost64Lanes) {
    EXPECT_DEATH(step_on_too_many_lanes(), rx("assert triggered: ecs_rigidbody_step: 65 lanes, at most 64 take part in a step"));
}

// --- Scenarios ------------------------------------------------------------------------------------

TEST(RigidBodyStep, BoxOnBoxComesToRestAndSleeps) {
    for (u32 lanes : kStepLanes) {
        StepWorld sw;
        sw.fixed(box_row({0, -1, 0}, {5, 1, 5}));
        EcsEntity e = sw.body(cube(), {0.2f, 0.6f, -0.1f});
        i32 still_from = -1, slept_at = -1;
        sw.run(lanes, 360, [&](i32 i) {
            const RigidBody* m = sw.motion(e);
            const b32 still = v3_length(m->linear_velocity) < 0.01f && v3_length(m->angular_velocity) < 0.0349f;
            if (!still) still_from = -1;
            else if (still_from < 0) still_from = i;
            if (slept_at < 0 && sw.rest(e)->sleeping) slept_at = i;
        });
        ASSERT_GE(slept_at, 0) << lanes;
        const WorldTransform* t = sw.pose(e);
        EXPECT_NEAR(t->position.y, 0.5f, 0.02f) << lanes;
        EXPECT_NEAR(t->position.x, 0.2f, 0.01f) << lanes;
        EXPECT_NEAR(t->position.z, -0.1f, 0.01f) << lanes;
        // Asleep about half a second after it became still (the timer counts from the first
        // still step; the reading here is of the written-back velocity).
        ASSERT_GE(still_from, 0);
        EXPECT_NEAR((slept_at - still_from) * kDt, 0.5f, 0.1f) << lanes;
        // The pair with the ground froze in the step the box fell asleep, so it stays cached.
        PairCacheContactKey key = {e, 0ull | (1ull << 63)};
        const ContactCacheEntry* entry = (const ContactCacheEntry*)pair_cache_find(&sw.rb->contact_cache, &key);
        ASSERT_NE(entry, nullptr) << lanes;
        EXPECT_EQ(entry->frozen, 1u) << lanes;
        EXPECT_EQ(sw.rb->contact_cache.count, 1u) << lanes;
    }
}

namespace {

// Ten boxes stacked on a ground box; returns the boxes.
std::vector<EcsEntity> stack_of_ten(StepWorld& sw) {
    sw.fixed(box_row({0, -1, 0}, {5, 1, 5}));
    std::vector<EcsEntity> boxes;
    for (int i = 0; i < 10; ++i) boxes.push_back(sw.body(cube(), {0, 0.5f + 1.0f * (f32)i, 0}));
    return boxes;
}

}  // namespace

TEST(RigidBodyStep, StackStandsSleepsAsOneIslandAndWakesWhole) {
    for (u32 lanes : kStepLanes) {
        StepWorld sw;
        std::vector<EcsEntity> boxes = stack_of_ten(sw);
        // Tall stacks take a few seconds to settle under the soft contacts; they then sleep together.
        sw.run(lanes, 720);
        std::set<i32> islands;
        for (int i = 0; i < 10; ++i) {
            const WorldTransform* t = sw.pose(boxes[(size_t)i]);
            EXPECT_NEAR(t->position.y, 0.5f + (f32)i, 0.05f) << lanes << " box " << i;
            EXPECT_NEAR(t->position.x, 0.0f, 0.02f) << lanes << " box " << i;
            EXPECT_EQ(sw.rest(boxes[(size_t)i])->sleeping, 1) << lanes << " box " << i;
            islands.insert(sw.rest(boxes[(size_t)i])->island);
        }
        EXPECT_EQ(islands.size(), 1u) << lanes;
        EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, boxes[4], 0, {}, {0, 0.01f, 0}));
        sw.run(lanes, 1);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(sw.rest(boxes[(size_t)i])->sleeping, 0) << lanes << " box " << i;
    }
}

TEST(RigidBodyStep, OneLaneRunsAreBitIdentical) {
    std::vector<WorldTransform> first;
    for (int run = 0; run < 2; ++run) {
        StepWorld sw;
        std::vector<EcsEntity> boxes = stack_of_ten(sw);
        sw.body(ball(), {0.3f, 12.0f, 0.1f});
        sw.run(1, 90);
        std::vector<WorldTransform> got;
        for (EcsEntity e : boxes) got.push_back(*sw.pose(e));
        if (run == 0) {
            first = got;
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(memcmp(&got[i], &first[i], sizeof(WorldTransform)), 0) << i;
    }
}

TEST(RigidBodyStep, PendulumKeepsItsAnchor) {
    for (u32 lanes : kStepLanes) {
        StepWorld sw;
        const v3 anchor = {0, 5, 0};
        EcsEntity bob = sw.body(ball(0.25f), {1.5f, 5, 0});
        sw.ball_joint(bob, 0, anchor);
        f32 worst = 0;
        sw.run(lanes, 1200, [&](i32) {
            const f32 d = v3_length(v3_sub(sw.pose(bob)->position, anchor));
            worst = fmaxf(worst, fabsf(d - 1.5f));
        });
        EXPECT_LT(worst, 0.01f) << lanes;
        EXPECT_LT(sw.pose(bob)->position.y, 5.0f);  // it swings below the anchor
    }
}

TEST(RigidBodyStep, HingeStaysInsideItsLimits) {
    for (u32 lanes : kStepLanes) {
        PhysicsSettings s = game_settings();
        s.gravity = v3{0, 0, 0};
        StepWorld sw(s);
        EcsEntity door = sw.body(box_row({0, 0, 0}, {1, 1, 0.1f}), {1, 5, 0});
        sw.ball_joint(door, 0, {0, 5, 0}, RIGID_BODY_JOINT_HINGE, {0, 1, 0}, -0.5f, 0.5f);
        EXPECT_TRUE(ecs_rigidbody_queue_impulse(sw.w, door, 1, {2, 5, 0}, {0, 0, 3}));
        f32 low = 0, high = 0;
        sw.run(lanes, 240, [&](i32) {
            const quat q = sw.pose(door)->rotation;
            const f32 angle = 2.0f * atan2f(q.y, q.w);
            low = fminf(low, angle);
            high = fmaxf(high, angle);
        });
        EXPECT_GT(high - low, 0.4f) << lanes;  // it did swing
        EXPECT_GE(low, -0.5f - 0.03f) << lanes;
        EXPECT_LE(high, 0.5f + 0.03f) << lanes;
    }
}

namespace {

// A 1000 kg chassis on four wheels above a static ground whose top is at y 0.
struct Vehicle {
    EcsEntity chassis;
    std::vector<EcsEntity> wheels;
};

Vehicle vehicle(StepWorld& sw, v3 at, f32 stiffness = 50000.0f) {
    Vehicle v;
    v.chassis = sw.body(box_row({0, 0, 0}, {1, 0.25f, 2}), at, 1.0f / 1000.0f);
    const v3 mounts[4] = {{-0.9f, 0, 1.6f}, {0.9f, 0, 1.6f}, {-0.9f, 0, -1.6f}, {0.9f, 0, -1.6f}};
    for (const v3& m : mounts) {
        RigidBodyWheel wh = {};
        wh.chassis = v.chassis;
        WheelSettings* s = &wh.settings;
        s->mount_point = m;
        s->suspension_dir = {0, -1, 0};
        s->steer_axis = {0, 1, 0};
        s->wheel_up = {0, 1, 0};
        s->wheel_forward = {0, 0, 1};
        s->min_length = 0.1f;
        s->max_length = 0.5f;
        s->stiffness = stiffness;
        s->damping = 6000.0f;
        s->radius = 0.3f;
        s->inertia = 1.0f;
        s->longitudinal_curve = WheelFrictionCurve{{0, 0, 0, 0}, {1, 0, 0, 0}, 1};
        s->lateral_curve = WheelFrictionCurve{{0, 0, 0, 0}, {1, 0, 0, 0}, 1};
        s->tyre_weight = 1.0f;
        s->ground_friction = 1.0f;
        RigidBodyWheelState st = {};
        RigidBodyWheelInput in = {};
        EcsEntity e = ecs_entity_new(sw.w);
        ecs_set(sw.w, e, sw.wheel, &wh);
        ecs_set(sw.w, e, sw.state, &st);
        ecs_set(sw.w, e, sw.input, &in);
        v.wheels.push_back(e);
    }
    for (int k = 0; k < 2; ++k) {
        RigidBodyAntiRollBar b = {v.wheels[(size_t)(2 * k)], v.wheels[(size_t)(2 * k + 1)], 50.0f};
        ecs_set(sw.w, ecs_entity_new(sw.w), sw.bar, &b);
    }
    return v;
}

}  // namespace

TEST(RigidBodyStep, FourWheelChassisSettlesWithoutDrift) {
    for (u32 lanes : kStepLanes) {
        StepWorld sw;
        sw.fixed(box_row({0, -1, 0}, {20, 1, 20}));
        Vehicle v = vehicle(sw, {0, 0.8f, 0});
        sw.run(lanes, 360);
        // Rest: each wheel carries a quarter of the weight, 1000 * 9.81 / 4 / 50000 = 0.049 m.
        for (EcsEntity e : v.wheels) {
            const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(sw.w, e, sw.state);
            EXPECT_EQ(st->contact.in_contact, 1) << lanes;
            EXPECT_NEAR(st->contact.suspension_length, 0.5f - 0.049f, 0.02f) << lanes;
            EXPECT_NEAR(st->contact.anti_roll_bias, 0.0f, 1e-3f) << lanes;
        }
        const WorldTransform* t = sw.pose(v.chassis);
        EXPECT_NEAR(t->position.x, 0.0f, 0.01f) << lanes;
        EXPECT_NEAR(t->position.z, 0.0f, 0.01f) << lanes;
        EXPECT_NEAR(t->position.y, 0.3f + 0.451f, 0.03f) << lanes;
    }
}

// A car destroyed while its wheels live: each wheel is skipped with one warning naming it (not one
// a step), whether the chassis's entity index stays free or goes to a sleeping or an awake body,
// whether the car was alone or another body keeps moving, and even while a wheel is driven. The
// wheels keep their state.
TEST(RigidBodyStep, WheelsOutliveTheirChassis) {
    enum Reuse { Free, Sleeping, Awake };
    static const char* const kReuse[] = {"free", "sleeping", "awake"};
    for (bool alone : {true, false})
        for (Reuse reuse : {Free, Sleeping, Awake}) {
            SCOPED_TRACE(std::string(alone ? "alone, index " : "with a falling ball, index ") + kReuse[reuse]);
            StepWorld sw;
            sw.fixed(box_row({0, -1, 0}, {20, 1, 20}));
            Vehicle v = vehicle(sw, {0, 0.8f, 0});
            if (!alone) sw.body(ball(), {10, 200, 10});  // still falling, so awake, at the end
            sw.run(1, 60);
            ecs_entity_delete(sw.w, v.chassis);
            if (reuse != Free) {
                EcsEntity other = sw.body(cube(), {-10, 0.5f, -10}, 1.0f, 0, reuse == Sleeping);
                ASSERT_EQ(ecs_entity_index(other), ecs_entity_index(v.chassis));
            }
            RigidBodyWheelInput drive = {500, 0, 0, 0, 0, 0};
            ecs_set(sw.w, v.wheels[0], sw.input, &drive);
            RigidBodyWheelState before[4];
            for (int i = 0; i < 4; ++i) before[i] = *(const RigidBodyWheelState*)ecs_get(sw.w, v.wheels[(size_t)i], sw.state);
            LogCapture log;
            sw.run(2, 120);
            EXPECT_EQ(sw.rb->step_count, 180u);
            EXPECT_EQ(sw.rb->wheel_count, 0);
            EXPECT_EQ(log.count, 4u);
            for (int i = 0; i < 4; ++i) {
                const EcsEntity e = v.wheels[(size_t)i];
                EXPECT_TRUE(log.has("physics", "ecs_rb_emit_wheels: wheel " + std::to_string(e) +
                                                   " is skipped: its chassis " + std::to_string(v.chassis) +
                                                   " no longer exists"))
                    << "wheel " << i;
                EXPECT_EQ(memcmp(&before[i], ecs_get(sw.w, e, sw.state), sizeof(RigidBodyWheelState)), 0);
            }
        }
}

TEST(RigidBodyStep, WheelsInTheAirHaveNoContactAndNoAntiRoll) {
    StepWorld sw;
    sw.fixed(box_row({0, -1, 0}, {20, 1, 20}));
    Vehicle v = vehicle(sw, {0, 5, 0});
    sw.run(2, 2);
    for (EcsEntity e : v.wheels) {
        const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(sw.w, e, sw.state);
        EXPECT_EQ(st->contact.in_contact, 0);
        EXPECT_EQ(st->contact.suspension_length, 0.5f);
        EXPECT_EQ(st->contact.anti_roll_bias, 0.0f);
    }
}

TEST(RigidBodyStep, SubstepsAndIterationsBelowOneRunOne) {
    struct Case {
        const char* name;
        i32 substeps, iterations;
    };
    std::vector<std::vector<u8>> results;
    for (const Case& c : {Case{"one", 1, 1}, Case{"zero substeps", 0, 1}, Case{"zero iterations", 1, 0},
                          Case{"negative", -3, -1}}) {
        PhysicsSettings s = game_settings();
        s.substep_count = c.substeps;
        s.iteration_count = c.iterations;
        StepWorld sw(s);
        sw.fixed(box_row({0, -1, 0}, {5, 1, 5}));
        EcsEntity box = sw.body(cube(), {0, 0.55f, 0});
        EcsEntity falling = sw.body(ball(), {3, 10, 0});
        sw.run(1, 30);
        std::vector<u8> bytes(2 * (sizeof(WorldTransform) + sizeof(RigidBody)));
        memcpy(bytes.data(), sw.pose(box), sizeof(WorldTransform));
        memcpy(bytes.data() + sizeof(WorldTransform), sw.motion(box), sizeof(RigidBody));
        memcpy(bytes.data() + sizeof(WorldTransform) + sizeof(RigidBody), sw.pose(falling), sizeof(WorldTransform));
        memcpy(bytes.data() + 2 * sizeof(WorldTransform) + sizeof(RigidBody), sw.motion(falling), sizeof(RigidBody));
        if (!results.empty()) {
            EXPECT_EQ(bytes, results[0]) << c.name;
        }
        results.push_back(bytes);
    }
}

TEST(RigidBodyStep, SolverLaneChoicesAndStatistics) {
    for (i32 solver_lanes : {1, 2, 0}) {
        PhysicsSettings s = game_settings();
        s.solver_lanes = solver_lanes;
        StepWorld sw(s);
        sw.fixed(box_row({0, -1, 0}, {5, 1, 5}));
        EcsEntity a = sw.body(cube(), {0, 0.55f, 0});
        EcsEntity b = sw.body(cube(), {0, 1.6f, 0});
        sw.run(4, 120);
        EXPECT_NEAR(sw.pose(a)->position.y, 0.5f, 0.02f) << solver_lanes;
        EXPECT_NEAR(sw.pose(b)->position.y, 1.5f, 0.03f) << solver_lanes;
        const EcsRbStats& st = sw.rb->stats;
        EXPECT_EQ(sw.rb->step_count, 120u);
        EXPECT_GT(st.step_ms, 0.0);
        EXPECT_GT(st.solve_ms, 0.0);
        EXPECT_GT(st.pairs_ms, 0.0);
        EXPECT_GE(st.step_ms, st.solve_ms);
    }
}

// Pyramids of boxes on the ground, `rows` boxes in the bottom row. Each step caches at most 128
// new contact pairs a lane, so the contact cache of the 100-row pyramid (5050 boxes) outgrows the
// default 8 MiB only after some 30 steps; a 256 KiB first chunk is outgrown by a 30-row pyramid
// within four. Either way the world opens more arena instead of stopping the program.
TEST(RigidBodyStep, PyramidsOutgrowTheWorldsFirstArena) {
    struct Case {
        int rows;
        u64 arena_size;
        u64 first_chunk;
        u32 min_pairs;  // 512 new pairs a step on 4 lanes, as long as there are more to find
    };
    for (const Case& c : {Case{100, 0, KX_MB(8), 4 * 512}, Case{30, KX_KB(256), KX_KB(256), 1000}}) {
        PhysicsSettings s = game_settings();
        s.arena_size = c.arena_size;
        StepWorld sw(s);
        sw.fixed(box_row({0, -1, 0}, {100, 1, 100}));
        for (int row = 0; row < c.rows; ++row)
            for (int i = 0; i < c.rows - row; ++i)
                sw.body(cube(), {(f32)i - 0.5f * (f32)(c.rows - 1 - row), 0.5f + (f32)row, 0});
        sw.run(4, 4);
        const PairCache* cache = &sw.rb->contact_cache;
        EXPECT_EQ(sw.rb->step_count, 4u) << c.rows;
        EXPECT_EQ(sw.rb->body_count, c.rows * (c.rows + 1) / 2);
        EXPECT_GE(cache->count, c.min_pairs) << c.rows;
        if (c.rows == 30) {
            EXPECT_GT((u64)cache->capacity * ECS_RB_CONTACT_ENTRY, c.first_chunk);
            EXPECT_GT(sw.rb->arena_allocator.capacity(sw.rb->arena_allocator.user), c.first_chunk);
        }
        for (u32 e : {0u, cache->count / 2, cache->count - 1}) {  // the grown map still finds its pairs
            void* entry = pair_cache_entry(cache, e);
            PairCacheContactKey key;
            memcpy(&key, entry, sizeof(key));
            EXPECT_EQ(pair_cache_find(cache, &key), entry) << c.rows << " entry " << e;
        }
    }
}
// 15000 static colliders: their rows and layer outgrow the static arena's first 4 MiB, at the first
// build and at a rebuild, and the world holds them. A box dropped among them lands on them.
TEST(RigidBodyStep, StaticsOutgrowTheirFirstArena) {
    StepWorld sw;
    for (int i = 0; i < 15000; ++i)
        sw.fixed(box_row({(f32)(i % 150) * 2.0f - 150.0f, -1, (f32)(i / 150) * 2.0f - 100.0f}, {1, 1, 1}));
    const EcsEntity box = sw.body(cube(), {0.5f, 0.55f, 0.5f});
    sw.run(2, 2);
    EXPECT_EQ(sw.rb->static_count, 15000);
    EXPECT_GT(sw.rb->static_allocator.capacity(sw.rb->static_allocator.user), (u64)KX_MB(4));
    sw.fixed(box_row({0, -10, 0}, {1, 1, 1}));
    sw.run(2, 2);
    EXPECT_EQ(sw.rb->static_count, 15001);
    EXPECT_EQ(sw.rb->static_version, 2u);
    EXPECT_GT(sw.pose(box)->position.y, 0.4f);  // resting on the statics, not fallen through
}

// A pyramid of boxes stands under the soft contacts: it settles by the give of its loaded
// contacts (about a millimetre a row near the top, growing with the load below), stays in its
// plane, and falls asleep whole.
TEST(RigidBodyStep, PyramidStandsAndSleeps) {
    const int rows = 15;
    for (u32 lanes : {1u, 4u}) {
        StepWorld sw;
        sw.fixed(box_row({0, -1, 0}, {40, 1, 10}));
        std::vector<EcsEntity> boxes;
        for (int row = 0; row < rows; ++row)
            for (int i = 0; i < rows - row; ++i)
                boxes.push_back(sw.body(cube(), {(f32)i - 0.5f * (f32)(rows - 1 - row), 0.5f + (f32)row, 0}));
        const EcsEntity top = boxes.back();
        const v3 start = sw.pose(top)->position;
        sw.run(lanes, 300);
        const v3 moved = v3_sub(sw.pose(top)->position, start);
        EXPECT_LT(v3_length(moved), 0.025f) << lanes;
        EXPECT_LT(fabsf(moved.x), 0.005f) << lanes;
        EXPECT_LT(fabsf(moved.z), 0.005f) << lanes;
        i32 asleep = 0;
        for (EcsEntity e : boxes) asleep += sw.rest(e)->sleeping != 0;
        EXPECT_EQ(asleep, (i32)boxes.size()) << lanes;
    }
}

TEST(RigidBodyStep, StepLaneCount) {
    struct Case {
        i32 bodies, per_lane;
        u32 lanes, taken;
    };
    const Case cases[] = {{0, 64, 4, 1},    {8, 64, 4, 1},    {63, 64, 4, 1},  {64, 64, 4, 2},  {191, 64, 4, 3},
                          {192, 64, 4, 4},  {5050, 64, 4, 4}, {5050, 64, 64, 64}, {8, 0, 4, 4}, {8, -1, 2, 2},
                          {100, 64, 1, 1},  {1 << 30, 1, 8, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(ecs_rb_step_lane_count(c.bodies, c.per_lane, c.lanes), c.taken) << c.bodies << " " << c.per_lane;
}

// A small world on several lanes runs its steps on the main lane alone, and so moves exactly as on
// one lane; every lane comes back from a step only once it is done. Runs on other lane counts in
// between, and the world growing past one lane's bodies, bring every lane back into the steps.
TEST(RigidBodyStep, SmallWorldStepsOnOneLane) {
    std::vector<WorldTransform> poses[2];
    for (int run = 0; run < 2; ++run) {
        StepWorld sw;
        sw.rb->step_lane_bodies = ECS_RB_STEP_LANE_BODIES;
        std::vector<EcsEntity> boxes = stack_of_ten(sw);
        sw.body(ball(), {0.3f, 12.0f, 0.1f});
        const std::vector<u32> runs = run == 0 ? std::vector<u32>{1, 1, 1, 1} : std::vector<u32>{4, 1, 2, 4};
        u32 steps = 0;
        for (u32 lanes : runs) {
            std::atomic<u32> late{0};
            lane_test_run(lanes, 0, [&](u32) {
                for (u32 i = 0; i < 30; ++i) {
                    ecs_rigidbody_step(sw.w, kDt);
                    if (sw.rb->step_count < steps + i + 1) late += 1;
                }
            });
            steps += 30;
            EXPECT_EQ(late.load(), 0u) << lanes;
            EXPECT_EQ(sw.rb->step_count, steps) << lanes;
        }
        for (EcsEntity e : boxes) poses[run].push_back(*sw.pose(e));
        // Past 64 bodies the steps take two lanes again (a narrower scope of every lane's step);
        // past 192 all four.
        for (int batch = 0; batch < 2; ++batch) {
            for (int i = 0; i < 100; ++i) sw.body(ball(0.2f), {-40.0f + 0.5f * (f32)i, 0.2f, 3.0f + (f32)batch});
            lane_test_run(4, 0, [&](u32) {
                for (int i = 0; i < 10; ++i) ecs_rigidbody_step(sw.w, kDt);
            });
            steps += 10;
            EXPECT_EQ(sw.rb->step_count, steps);
        }
    }
    for (size_t i = 0; i < poses[0].size(); ++i)
        EXPECT_EQ(memcmp(&poses[0][i], &poses[1][i], sizeof(WorldTransform)), 0) << i;
}

// A ball dropped on the ground bounces back by its restitution, on one lane and on four (the
// solver skips its restitution pass only when no contact of the step has any).
TEST(RigidBodyStep, DroppedBallBouncesByItsRestitution) {
    for (u32 lanes : {1u, 4u})
        for (f32 restitution : {0.0f, 0.8f}) {
            StepWorld sw;
            sw.fixed(box_row({0, -1, 0}, {5, 1, 5}));
            const EcsEntity e = sw.body(ball(), {0, 2.0f, 0});
            RigidBody* b = (RigidBody*)ecs_get(sw.w, e, sw.rigid);
            b->restitution = restitution;
            f32 fastest_up = 0.0f;
            sw.run(lanes, 90, [&](i32) { fastest_up = fmaxf(fastest_up, sw.motion(e)->linear_velocity.y); });
            // The ball meets the ground at about 5.4 m/s.
            if (restitution > 0.0f)
                EXPECT_NEAR(fastest_up, 0.8f * 5.4f, 0.6f) << lanes;
            else
                EXPECT_LT(fastest_up, 0.3f) << lanes;
        }
}

// A pyramid whose boxes all straddle a cell boundary (the overflow bucket, which the lanes' pair
// passes and the solver's phases share out by lane) steps to the same bits on 1, 2 and 4 lanes:
// the contacts come in the same order and the solver's work, whoever does it, gives the same
// numbers. It finds fewer new pairs a step than one lane's cache staging holds, so the caches
// fill alike too.
TEST(RigidBodyStep, PyramidIsBitEqualOnAnyLaneCount) {
    const int rows = 8;
    std::vector<std::vector<u8>> runs;
    for (u32 lanes : kStepLanes) {
        StepWorld sw;
        sw.fixed(box_row({0, -1, 0}, {40, 1, 10}));
        std::vector<EcsEntity> boxes;
        for (int row = 0; row < rows; ++row)
            for (int i = 0; i < rows - row; ++i)
                boxes.push_back(sw.body(cube(), {(f32)i - 0.5f * (f32)(rows - 1 - row) + 0.01f * (f32)row, 0.5f + (f32)row,
                                                 0.02f * (f32)(i % 3)}));
        sw.run(lanes, 120);
        std::vector<u8> bits;
        for (EcsEntity e : boxes) {
            const u8* p = (const u8*)sw.pose(e);
            bits.insert(bits.end(), p, p + sizeof(WorldTransform));
            const u8* m = (const u8*)sw.motion(e);
            bits.insert(bits.end(), m, m + sizeof(RigidBody));
        }
        EXPECT_GT(sw.rb->contact_cache.count, 80u) << lanes;
        runs.push_back(bits);
    }
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_TRUE(runs[i] == runs[0]) << kStepLanes[i] << " lanes against 1";
}
