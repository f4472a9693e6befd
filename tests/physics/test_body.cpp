/*
 * Tests per-body preparation and finishing in the physics step. physics_body_prepare turns a
 * collider row, velocities and impulses into SolverBodyData holding inverse inertia, a margin,
 * gravity-applied velocity, a displacement and a grid bucket. The sleep pass groups bodies into
 * islands through the constraint set and moves them in and out of a PhysicsSleepingSet.
 * physics_bodies_finish writes entity poses back from solved bodies, split into lane slices.
 * Expected numbers follow from the fixed inputs of the prepare helper.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_body.h"
#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_sleeping_set.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

CollisionGrid test_grid() {
    // Cells are 50 wide in x and z and 200 tall in y, so (25, 0, 25) falls in cell (2, 0, 2),
    // bucket 10. The tests expect 16 for a box not inside one cell and 17 for a NaN position.
    CollisionGridDesc d = {{-100, -100, -100}, {100, 100, 100}, {4, 1, 4}};
    CollisionGrid g;
    collision_layer_grid_init(&g, &d);
    return g;
}

SolverBodyData prepare(const ColliderBody& b, v3 lin, v3 ang, f32 inverse_mass, const RigidBodyMassProperties* o = nullptr,
                       const PhysicsImpulseRequest* impulses = nullptr, i32 impulse_count = 0) {
    CollisionGrid g = test_grid();
    const v3 vel[2] = {lin, ang};
    SolverBodyData d;
    // Fixed inputs are friction 0.5, gravity -9.81 in y, a step of 1/120 s and 2 substeps; every
    // test through this helper shares the other constants.
    physics_body_prepare(&d, &b.collider, b.pos, b.rot, b.scale, vel, inverse_mass, 0.5f, 0.1f, v3{0, -9.81f, 0}, 0.05f,
                         0.05f, 1.0f / 120, 2, impulses, impulse_count, &g, o);
    return d;
}

}  // namespace

TEST(PhysicsSettings, Defaults) {
    PhysicsSettings s;
    s.arena_size = 12345;
    const v3 bounds[2] = {{-1000, -100, -1000}, {1000, 400, 1000}};
    const i32 dims[3] = {8, 2, 8};
    physics_settings_default(&s, bounds, dims);
    // A field the defaults do not set keeps the caller's value.
    EXPECT_EQ(s.arena_size, 12345u);
    EXPECT_EQ(s.iteration_count, 2);
    EXPECT_EQ(s.substep_count, 2);
    EXPECT_EQ(s.solver_lanes, 0);
    EXPECT_EQ(s.contact_hertz, 30.0f);
    EXPECT_EQ(s.contact_damping_ratio, 10.0f);
    EXPECT_EQ(s.sleep_angular_velocity, 0.0349066f);
    EXPECT_EQ(s.sleep_linear_velocity, 0.01f);
    EXPECT_EQ(s.sleep_time, 0.5f);
    EXPECT_EQ(s.gravity.y, -9.81f);
    EXPECT_EQ(s.linear_damping, 0.05f);
    EXPECT_EQ(s.restitution_threshold, 1.0f);
    EXPECT_EQ(s.grid_dims[1], 2);
    EXPECT_EQ(physics_settings_grid(&s)->bounds_max.y, 400.0f);
}

TEST(PhysicsBody, PrepareSpinningBox) {
    const ColliderBody box = box_row({0, 0, 0}, {1, 2, 2});
    SolverBodyData d = prepare(box, {0, 0, 0}, {10, 0, 0}, 1);
    // A box of mass 1 with half sizes (1, 2, 2) has moments (4 + 4) / 3 about x and (1 + 4) / 3
    // about y and z, which invert to 0.375 and 0.6.
    expect_v3(d.inverse_inertia, {0.375f, 0.6f, 0.6f}, 1e-6f, "inverse inertia");
    EXPECT_NEAR(d.radius, 3, 1e-6f);
    // Radius 3 is the corner distance sqrt(1 + 4 + 4), and 0.255 is 10 rad/s * (1/120) s * 3 +
    // 0.005.
    EXPECT_NEAR(d.margin, 0.255f, 1e-6f);
    // -0.040875 is 9.81 * (1/120) / 2, one substep of gravity, and -0.00068125 is 9.81 *
    // (1/120)^2.
    EXPECT_NEAR(d.linear_velocity.y, -0.040875f, 1e-7f);
    EXPECT_NEAR(d.displacement.y, -0.00068125f, 1e-8f);
    expect_v3(d.angular_velocity, {10, 0, 0}, 0, "angular velocity");
    expect_v3(d.center_start, d.center, 0, "start copy");
    EXPECT_EQ(d.linear_velocity_start.y, d.linear_velocity.y);
    EXPECT_EQ(d.friction, 0.5f);
    EXPECT_EQ(d.bucket, 16);  // the origin is a cell corner: the overflow bucket
    EXPECT_EQ(prepare(box_row({25, 0, 25}, {1, 1, 1}), {0, 0, 0}, {0, 0, 0}, 1).bucket, 2 * 4 + 2);
    // The swept box: a fast fall from inside cell (2, 0, 2) crosses nothing in y (one cell), but
    // a fast move along x reaches the next cell.
    EXPECT_EQ(prepare(box_row({25, 0, 25}, {1, 1, 1}), {0, -1000, 0}, {0, 0, 0}, 1).bucket, 10);
    // 3000 m/s over 1/120 s is 25 m, which carries the box from x 25 past the cell border at 50.
    EXPECT_EQ(prepare(box_row({25, 0, 25}, {1, 1, 1}), {3000, 0, 0}, {0, 0, 0}, 1).bucket, 16);
    // Zero inverse mass: no inertia, but gravity still acts.
    SolverBodyData fixed = prepare(box, {0, 0, 0}, {10, 0, 0}, 0);
    expect_v3(fixed.inverse_inertia, {0, 0, 0}, 0, "infinite mass");
    EXPECT_NEAR(fixed.linear_velocity.y, -0.040875f, 1e-7f);
    // A sphere's margin is 0.005 whatever it spins.
    SolverBodyData ball = prepare(sphere_row({0, 0, 0}, 1), {0, 0, 0}, {50, 3, 0}, 1);
    EXPECT_EQ(ball.margin, 0.005f);
    // A box across a cell border goes to the overflow bucket, a NaN one to the invalid bucket.
    EXPECT_EQ(prepare(box_row({50, 0, 0}, {1, 1, 1}), {0, 0, 0}, {0, 0, 0}, 1).bucket, 16);
    EXPECT_EQ(prepare(box_row({NAN, 0, 0}, {1, 1, 1}), {0, 0, 0}, {0, 0, 0}, 1).bucket, 17);
}

TEST(PhysicsBody, ScaledCentreWithAndWithoutOverride) {
    ColliderBody b = sphere_row({1, 0, 0}, 1);
    b.collider.sphere.center = {0, 1, 0};
    b.scale = 2;
    b.rot = quat{0, 0, 0.70710677f, 0.70710677f};  // +90 degrees about z: +y turns to -x
    SolverBodyData plain = prepare(b, {}, {}, 1);
    // The centre (0, 1, 0) is doubled by scale to (0, 2, 0), turned to (-2, 0, 0), and added to
    // the position (1, 0, 0).
    expect_v3(plain.center, {1 - 2, 0, 0}, 1e-6f, "collider centre doubled");
    // The radius doubles to 2, so the moment is 0.4 * 4 = 1.6 and its inverse 0.625.
    EXPECT_NEAR(plain.inverse_inertia.x, 1.0f / 4.0f / 0.4f, 1e-6f);
    RigidBodyMassProperties o = {{0, 1, 0}, {3, 4, 5}, quat_identity()};
    SolverBodyData over = prepare(b, {}, {}, 1, &o);
    // The override centre is not scaled: (0, 1, 0) turns to (-1, 0, 0) and lands on the origin,
    // and its inverse inertia is used as given.
    expect_v3(over.center, {1 - 1, 0, 0}, 1e-6f, "override unscaled");
    expect_v3(over.inverse_inertia, {3, 4, 5}, 0, "override inertia");
    EXPECT_EQ(prepare(b, {}, {}, 0, &o).inverse_inertia.y, 0.0f);
}

TEST(PhysicsBody, Impulses) {
    const ColliderBody box = box_row({0, 0, 0}, {1, 1, 1});  // unit moments 2/3: inverse inertia 1.5 at mass 1
    const PhysicsImpulseRequest impulses[] = {
        {0, PhysicsImpulse_Linear, {0, 0, 0}, {2, 0, 0}},
        {0, PhysicsImpulse_AtPoint, {0, 1, 0}, {1, 0, 0}},  // torque (0,1,0) x (1,0,0) = (0,0,-1)
        {0, PhysicsImpulse_Angular, {0, 1, 0}, {2, 0, 0}},  // 2 about +y
    };
    SolverBodyData d = prepare(box, {}, {}, 0.5f, nullptr, impulses, 3);
    // Inverse mass 0.5 scales the unit box's 1.5 to 0.75. The linear 2 * 0.5 plus the at-point 1 *
    // 0.5 gives 1.5 along x.
    EXPECT_NEAR(d.linear_velocity.x, 1.5f, 1e-6f);
    // That is 0.75 * 2 about y from the angular impulse and 0.75 * -1 about z from the at-point
    // torque.
    expect_v3(d.angular_velocity, {0, 0.75f * 2, -0.75f}, 1e-6f, "angular");
}

TEST(PhysicsBody, UnitInertiaAndRadius) {
    PhysicsUnitInertia u;
    ColliderBody cap = capsule_row({0, 0, 0}, {0, 0, 0}, {2, 0, 0}, 0.5f);
    physics_collider_unit_inertia(&u, &cap.collider);
    // The centre is the midpoint of the two ends, and the frame maps local y onto the segment's x
    // direction.
    expect_v3(u.center, {1, 0, 0}, 0, "capsule centre");
    expect_v3(quat_rotate(u.frame, v3{0, 1, 0}), {1, 0, 0}, 1e-6f, "capsule axis");
    // vs and vc are the volumes of the sphere ends and the cylinder, 4/3 pi r^3 and pi r^2 l, used
    // as mass weights.
    f32 r = 0.5f, l = 2, vs = 4.1887903f * r * r * r, vc = 3.1415927f * r * r * l;
    f32 ws = vs / (vs + vc), wc = vc / (vs + vc);
    EXPECT_NEAR(u.moments.y, (0.4f * ws + 0.5f * wc) * r * r, 1e-6f);
    EXPECT_NEAR(u.moments.x, ws * (0.375f * r * l + 0.4f * r * r + 1) + wc * (4.0f / 12 + r * r / 4), 1e-6f);
    // This is half the segment length; the capsule radius is not added.
    EXPECT_NEAR(physics_collider_rotation_radius(&cap.collider), 1, 0);
    Collider tri = {};
    tri.type = ColliderType_Triangle;
    tri.triangle = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
    physics_collider_unit_inertia(&u, &tri);
    // The corners (3, 0, 0) and (0, 3, 0) lie sqrt(5) from the centroid, which gives the rotation
    // radius below.
    expect_v3(u.center, {1, 1, 0}, 1e-6f, "centroid");
    EXPECT_NEAR(u.moments.x, 0.4f * 5, 1e-5f);
    EXPECT_NEAR(physics_collider_rotation_radius(&tri), sqrtf(5), 1e-6f);
    Collider odd = {};
    odd.type = 9;
    physics_collider_unit_inertia(&u, &odd);
    // An unknown type gives zero moments and a zero radius.
    expect_v3(u.moments, {0, 0, 0}, 0, "unknown kind");
    EXPECT_EQ(physics_collider_rotation_radius(&odd), 0.0f);
    // from_to: a half turn maps u onto -u.
    quat q = physics_quat_from_to({0, 1, 0}, {0, -1, 0});
    expect_v3(quat_rotate(q, v3{0, 1, 0}), {0, -1, 0}, 1e-6f, "half turn");
    EXPECT_EQ(physics_quat_from_to({0, 1, 0}, {0, 1, 0}).w, 1.0f);
    // A zero quaternion gives a zero vector. A quaternion of length 2 is normalised first, to a
    // quarter turn about z whose inverse takes y to x.
    expect_v3(physics_quat_inverse_rotate(quat{0, 0, 0, 0}, {1, 2, 3}), {0, 0, 0}, 0, "zero quat");
    expect_v3(physics_quat_inverse_rotate(quat{0, 0, 1.4142135f, 1.4142135f}, {0, 1, 0}), {1, 0, 0}, 1e-6f, "normalised");
}

TEST(PhysicsBody, Kinematic) {
    CollisionGrid g = test_grid();
    const ColliderBody box = box_row({3, 0, 0}, {1, 1, 1});
    KinematicBodyData k;
    physics_kinematic_prepare(&k, &box.collider, box.pos, box.rot, 1, box.pos, box.rot, 1.0f / 120, &g);
    expect_v3(k.linear_velocity, {0, 0, 0}, 0, "still");
    expect_v3(k.angular_velocity, {0, 0, 0}, 0, "still");
    expect_v3(k.displacement, {0, 0, 0}, 0, "still");
    EXPECT_EQ(k.margin, 0.005f);
    // Moved 0.1 along x and turned 0.1 rad about z in 1/120 s.
    quat turned = {0, 0, sinf(0.05f), cosf(0.05f)};
    physics_kinematic_prepare(&k, &box.collider, {3.1f, 0, 0}, turned, 1, box.pos, box.rot, 1.0f / 120, &g);
    // 0.1 m in 1/120 s is 12 m/s. The quaternion's half angle of 0.05 is a 0.1 rad turn, which is
    // also 12 rad/s.
    EXPECT_NEAR(k.linear_velocity.x, 12, 1e-3f);
    EXPECT_NEAR(k.angular_velocity.z, 12, 1e-2f);
    EXPECT_NEAR(k.displacement.x, 0.1f, 1e-6f);
    // sqrt(3) is the unit box's corner radius.
    EXPECT_NEAR(k.margin, fminf(12 * (1.0f / 120) * sqrtf(3), sqrtf(3)) + 0.005f, 1e-4f);
    physics_kinematic_prepare(&k, &box.collider, {4, 0, 0}, box.rot, 1, box.pos, box.rot, 0, &g);
    // A step of 0 gives zero velocities instead of dividing by it.
    expect_v3(k.linear_velocity, {0, 0, 0}, 0, "dt 0");
}

namespace {

// Holds n bodies, all awake in order (awake[i] = i), default settings on a single-cell grid, and a
// constraint set and sleeping set from one arena. join links two bodies, and step runs one sleep
// pass on a single lane.
struct SleepFixture {
    TestArena arena;
    PhysicsSettings settings;
    std::vector<RigidBodySleep> sleep;
    std::vector<SolverBodyData> bodies;
    std::vector<i32> awake;
    ConstraintSet set;
    PhysicsSleepingSet sleeping = {};
    i32 next_island = 0;
    explicit SleepFixture(i32 n) : sleep(n), bodies(n), awake(n) {
        const v3 bounds[2] = {{-10, -10, -10}, {10, 10, 10}};
        const i32 dims[3] = {1, 1, 1};
        physics_settings_default(&settings, bounds, dims);
        memset(sleep.data(), 0, sizeof(RigidBodySleep) * n);
        memset(bodies.data(), 0, sizeof(SolverBodyData) * n);
        for (i32 i = 0; i < n; ++i) awake[i] = i;
        physics_constraint_set_init(&set, 1, &arena.alloc);
        physics_sleeping_set_init(&sleeping, &arena.alloc, n);
    }
    // A header of `kind` whose record opens with the two awake indices.
    void join(i32 a, i32 b, u8 kind = ConstraintKind_ContactDynamic, b32 b_dynamic = 1) {
        ConstraintHeader* h = physics_constraint_add(&set, a, 0, 1, b, 0, b_dynamic, 16, 8, 1, nullptr);
        h->kind = kind;
        ((i32*)h->data)[0] = a;
        ((i32*)h->data)[1] = b;
    }
    void step(f32 dt = 0.1f) {
        LaneTestSolo solo;
        physics_sleep_pass(sleep.data(), bodies.data(), (i32)bodies.size(), awake.data(), (i32)sleep.size(), &set,
                           &settings, &next_island, dt, &sleeping);
    }
};

}  // namespace

TEST(PhysicsSleep, StackSleepsTogetherWhenItsSlowestBodyIsReady) {
    SleepFixture f(3);
    f.join(0, 1);
    f.join(1, 2);
    f.sleep[0].timer = 0.45f;
    f.sleep[1].timer = 0.25f;
    f.sleep[2].timer = 0.05f;
    int steps = 0;
    // Body 0 is ready first but must wait for body 2, whose timer is lowest; the loop ends when
    // body 0 falls asleep.
    while (!f.sleep[0].sleeping && steps < 10) {
        // The velocity is kept below the 0.01 threshold each step, so body 0 counts as still.
        f.bodies[0].linear_velocity = {0.001f, 0, 0};  // still, but not zero
        f.step();
        ++steps;
    }
    EXPECT_EQ(steps, 5);  // 0.05 + 5 * 0.1 >= 0.5
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(f.sleep[i].sleeping) << i;
        EXPECT_EQ(f.sleep[i].island, 1) << i;
    }
    EXPECT_EQ(f.next_island, 1);
    expect_v3(f.bodies[0].linear_velocity, {0, 0, 0}, 0, "zeroed");
    EXPECT_EQ(f.sleeping.slept_count, 3);
    EXPECT_EQ(f.sleeping.pending_sleepers, 3);
}

TEST(PhysicsSleep, StillnessIsStrict) {
    SleepFixture f(2);
    f.sleep[0].timer = f.sleep[1].timer = 0.45f;
    f.bodies[0].linear_velocity = {0.01f, 0, 0};      // exactly the threshold: moving
    f.bodies[1].angular_velocity = {0, 0.0349066f, 0};  // likewise
    f.step();
    // A speed sitting at the threshold resets the timer to 0 instead of adding to it.
    EXPECT_EQ(f.sleep[0].timer, 0.0f);
    EXPECT_EQ(f.sleep[1].timer, 0.0f);
    EXPECT_FALSE(f.sleep[0].sleeping);
}

TEST(PhysicsSleep, IslandsFollowTheConstraintKinds) {
    SleepFixture f(6);
    f.join(0, 1);                                       // contact: joined
    f.join(2, 3, ConstraintKind_Position, 1);           // joint between bodies: joined
    f.join(4, 5, ConstraintKind_Rotation2, 0);          // joint flagged against the world: apart
    f.join(4, 5, ConstraintKind_ContactKinematic, 1);   // kind 1 joins nothing
    for (auto& s : f.sleep) s.timer = 1;
    // Timers of 1 are past the 0.5 sleep time, so every body sleeps in this pass and gets an
    // island id.
    f.step();
    EXPECT_EQ(f.sleep[0].island, f.sleep[1].island);
    EXPECT_EQ(f.sleep[2].island, f.sleep[3].island);
    EXPECT_NE(f.sleep[0].island, f.sleep[2].island);
    EXPECT_NE(f.sleep[4].island, f.sleep[5].island);
    // There are four islands: {0, 1}, {2, 3}, and 4 and 5 alone, numbered 1 to 4. next_island
    // holds the last id given.
    EXPECT_EQ(f.next_island, 4);
    std::set<i32> ids;
    for (auto& s : f.sleep) ids.insert(s.island);
    EXPECT_EQ(ids, (std::set<i32>{1, 2, 3, 4}));
}

TEST(PhysicsSleep, WakingOneBodyWakesItsIsland) {
    SleepFixture f(4);
    f.join(0, 1);
    f.join(1, 2);
    for (auto& s : f.sleep) s.timer = 1;
    f.step();
    ASSERT_TRUE(f.sleep[2].sleeping);
    ASSERT_NE(f.sleep[3].island, f.sleep[0].island);
    // The set moved bodies 0 and 1 into its sleeping layer; body 2 is still listed.
    f.sleeping.slot_of[0] = f.sleeping.slot_of[1] = -1;
    f.sleeping.awake[0] = 2;
    f.sleeping.awake[1] = 3;
    f.sleeping.slot_of[2] = 0;
    f.sleeping.slot_of[3] = 1;
    f.sleeping.awake_count = 2;
    f.sleeping.pending_sleepers = 2;
    f.sleeping.woken_count = 0;
    // A touch on an awake body does nothing; on a sleeper it asks the next pass to wake it.
    physics_body_touch(f.sleep.data(), 1);
    EXPECT_TRUE(f.sleep[1].wake_request);
    f.set.constraint_count = 0;
    SleepFixture unjoined_set(4);
    f.set = unjoined_set.set;  // no contacts this step: 2 no longer touches 0 and 1
    f.sleep[3].timer = 0;
    f.sleep[3].sleeping = 0;
    // Body 2 wakes with 0 and 1 although no constraint joins them now, because the touch on 1
    // reaches its whole recorded island.
    f.step();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(f.sleep[i].sleeping) << i;
        EXPECT_EQ(f.sleep[i].timer, 0.0f) << i;
        EXPECT_FALSE(f.sleep[i].wake_request) << i;
    }
    EXPECT_EQ(f.sleeping.woken_count, 3);
    EXPECT_EQ(f.sleeping.awake_count, 4);  // 0 and 1 back on the list
    // Only 0 and 1 count here, the bodies that had left the awake list.
    EXPECT_EQ(f.sleeping.woken_sleepers, 2);
    EXPECT_EQ(f.sleeping.pending_sleepers, 1);  // 2 never left the list
    EXPECT_EQ(f.sleeping.awake[f.sleeping.slot_of[0]], 0);
    // Waking an awake body clears its timer only.
    f.sleep[3].timer = 0.3f;
    // Body 3 is awake, so waking it only clears its timer, and touching it afterwards sets no
    // request.
    physics_body_wake(f.sleep.data(), 4, 3, nullptr);
    EXPECT_EQ(f.sleep[3].timer, 0.0f);
    physics_body_touch(f.sleep.data(), 3);
    EXPECT_FALSE(f.sleep[3].wake_request);
}

TEST(PhysicsFinish, Slices) {
    struct Case {
        i32 n;
        u32 lanes;
        std::vector<std::pair<i32, i32>> slices;
    } cases[] = {
        {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
        {5, 1, {{0, 5}}},
        {0, 2, {{0, 0}, {0, 0}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}},
    };
    for (const Case& c : cases)
        for (u32 l = 0; l < c.lanes; ++l) {
            i32 a, b;
            // Slices are ceil(n / lanes) long, so 5 on 4 lanes gives lengths 2, 2, 1 and 0. Lanes
            // past the end get the empty range [n, n).
            physics_finish_slice(c.n, l, c.lanes, &a, &b);
            EXPECT_EQ(std::make_pair(a, b), c.slices[l]) << c.n << " on " << c.lanes << ", lane " << l;
        }
}

TEST(PhysicsFinish, MovesEntitiesByTheSolverFrameOnLanes) {
    const i32 n = 9;
    for (u32 lanes : {1u, 2u, 4u}) {
        std::vector<SolverBodyData> b(n);
        std::vector<v3> start_p(n), new_p(n);
        std::vector<quat> start_q(n), new_q(n);
        for (i32 i = 0; i < n; ++i) {
            ColliderBody box = box_row({(f32)i, 1, 2}, {1, 0.5f, 0.25f});
            // The collider centre is offset from the entity origin, so turning a body moves its
            // origin.
            box.collider.box.center = {0.5f, 0, 0};
            box.rot = quat_normalize_or_identity(quat{0.1f * i, 0.2f, 0.3f, 1});
            b[i] = prepare(box, {1, 0, 0}, {0, 0, 0}, 1);
            start_p[i] = box.pos;
            start_q[i] = box.rot;
        }
        // Body 0 unmoved; body 1 translated; body 2 turned half about the world y axis through its centre.
        b[1].center = v3_add(b[1].center, {0, 5, 0});
        const quat half_y = {0, 1, 0, 0};
        b[2].orientation = quat_mul(half_y, b[2].orientation);
        // Bodies 3 and 4 get non-finite velocities only, while 5 and 6 get non-finite poses.
        b[3].linear_velocity = {NAN, 0, 0};
        b[3].angular_velocity = {1, 2, 3};
        b[4].angular_velocity = {0, INFINITY, 0};
        b[5].center = {NAN, 0, 0};
        b[5].linear_velocity = {1, 1, 1};
        b[6].orientation = {0, 0, 0, INFINITY};
        LaneLogLines log;
        lane_test_run(lanes, 0, [&](u32 lane) {
            physics_bodies_finish(b.data(), n, start_p.data(), start_q.data(), new_p.data(), new_q.data(), lane, lanes);
        });
        expect_v3(new_p[0], start_p[0], 1e-6f, "unmoved");
        EXPECT_NEAR(fabsf(quat_dot(new_q[0], start_q[0])), 1, 1e-6f);
        expect_v3(new_p[1], v3_add(start_p[1], {0, 5, 0}), 1e-5f, "translated");
        // The entity origin turns about the centre of mass: origin' = c + R (origin - c).
        v3 c = b[2].center;
        expect_v3(new_p[2], v3_add(c, quat_rotate(half_y, v3_sub(start_p[2], c))), 1e-5f, "turned");
        expect_v3(b[3].linear_velocity, {0, 0, 0}, 0, "nan linear");
        expect_v3(b[3].angular_velocity, {1, 2, 3}, 0, "angular kept");
        expect_v3(b[4].angular_velocity, {0, 0, 0}, 0, "inf angular");
        for (int i : {5, 6}) {
            expect_v3(new_p[i], start_p[i], 0, "bad pose keeps the start");
            EXPECT_EQ(new_q[i].w, start_q[i].w);
            expect_v3(b[i].linear_velocity, {0, 0, 0}, 0, "zeroed");
        }
        EXPECT_TRUE(log.has("physics_bodies_finish: body 5 solved to a pose that is not finite; it keeps its start pose"));
        EXPECT_TRUE(log.has("physics_bodies_finish: body 6 *"));
        // Each bad body is logged once, whatever the lane count.
        EXPECT_EQ(log.count(), 2u);
    }
}

TEST(PhysicsBody, SubstepCountBelowOneCountsAsOne) {
    CollisionGrid g = test_grid();
    const ColliderBody ball = sphere_row({25, 0, 25}, 0.5f);
    const v3 vel[2] = {{0, 0, 0}, {0, 0, 0}};
    for (i32 substeps : {0, -3, 1}) {
        SolverBodyData d;
        physics_body_prepare(&d, &ball.collider, ball.pos, ball.rot, 1, vel, 1, 0, 0, v3{0, -9.81f, 0}, 0, 0, 0.01f, substeps,
                             nullptr, 0, &g, nullptr);
        // 0.0981 is 9.81 * 0.01 and 0.000981 is 9.81 * 0.01^2, the same for 0, -3 and 1 substeps.
        EXPECT_NEAR(d.linear_velocity.y, -0.0981f, 1e-7f) << substeps;  // the whole step's gravity
        EXPECT_NEAR(d.displacement.y, -0.000981f, 1e-8f) << substeps;
    }
}

TEST(PhysicsBody, PointVelocityTurnsTheSpinOutOfThePrincipalFrame) {
    // The principal frame is turned a quarter about z, so a spin about its x axis is a world spin
    // about y; the point one metre along world x then moves along -z.
    const quat q = {0, 0, 0.70710677f, 0.70710677f};
    // A spin of 2 about world y crossed with the offset (1, 0, 0) gives (0, 0, -2), so (1, 2, 3)
    // becomes (1, 2, 1).
    const v3 v = physics_body_point_velocity(v3{1, 2, 3}, v3{2, 0, 0}, v3{5, 0, 0}, q, v3{6, 0, 0});
    EXPECT_NEAR(v.x, 1.0f, 1e-5f);
    EXPECT_NEAR(v.y, 2.0f, 1e-5f);
    EXPECT_NEAR(v.z, 1.0f, 1e-5f);
    // At the centre only the linear velocity is left.
    const v3 c = physics_body_point_velocity(v3{1, 2, 3}, v3{2, 0, 0}, v3{5, 0, 0}, q, v3{5, 0, 0});
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.z, 3.0f);
}
