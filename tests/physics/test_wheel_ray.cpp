#include <gtest/gtest.h>

#include "engine/physics/physics_wheel_ray.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

struct RayWorld {
    TestArena arena;
    CollisionLayer layer;
    explicit RayWorld(const std::vector<ColliderBody>& rows) {
        memset(&layer, 0, sizeof(layer));
        CollisionGridDesc desc = {{-20, -20, -20}, {20, 20, 20}, {2, 1, 2}};
        lane_test_run(1, 0, [&](u32) { collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &arena.alloc); });
    }
};

WheelSettings ray_wheel() {
    WheelSettings s;
    memset(&s, 0, sizeof(s));
    s.mount_point = v3{0, 0, 0};
    s.suspension_dir = v3{0, -1, 0};
    s.max_length = 0.5f;
    s.radius = 0.5f;
    return s;
}

}  // namespace

TEST(WheelRay, LengthsFromTheHit) {
    const WheelSettings s = ray_wheel();
    const f32 cos80 = physics_cos_degrees(80.0f);
    struct Case {
        f32 ground_top;  // y of the ground's top face; the mount is at y 0
        b32 hit;
        f32 length;
    } cases[] = {{-0.7f, 1, 0.2f}, {-1.0f, 1, 0.5f}, {-0.3f, 1, 0.0f}, {-1.5f, 0, 0.0f}};
    for (const Case& c : cases) {
        RayWorld w({box_row(v3{0, c.ground_top - 1.0f, 0}, v3{5, 1, 5})});
        const PhysicsWorld* layers[1] = {&w.layer};
        WheelRayHit hit;
        hit.suspension_length = -1.0f;
        const b32 got = physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, nullptr, v3{0, 1, 0},
                                              cos80, &hit);
        EXPECT_EQ(got, c.hit) << c.ground_top;
        if (c.hit) {
            EXPECT_NEAR(hit.suspension_length, c.length, 1e-5f) << c.ground_top;
            EXPECT_EQ(hit.layer, 0);
            EXPECT_NEAR(hit.normal.y, 1.0f, 1e-6f);
        } else {
            EXPECT_EQ(hit.suspension_length, -1.0f);
        }
    }
}

TEST(WheelRay, SteepFacesAreSkippedAndTheChassisIsExcluded) {
    WheelSettings s = ray_wheel();
    s.suspension_dir = v3{1, -1, 0};  // slanted: first meets a wall, then the floor
    s.suspension_dir = v3_normalize_or_zero(s.suspension_dir);
    s.max_length = 3.0f;
    // A wall whose face at x = 0.5 stands across the ray (normal -x, 90 degrees from up), a floor
    // at y = -1.2 behind it, and a chassis box whose top face the ray crosses first.
    RayWorld w({box_row(v3{1.5f, -0.5f, 0}, v3{1, 0.3f, 5}), box_row(v3{0, -2.2f, 0}, v3{10, 1, 10}),
                box_row(v3{0.35f, -0.4f, 0}, v3{0.1f, 0.05f, 0.3f})});
    const PhysicsWorld* layers[1] = {&w.layer};
    const f32 cos80 = physics_cos_degrees(80.0f);
    WheelRayHit hit;
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, nullptr, v3{0, 1, 0}, cos80, &hit));
    EXPECT_EQ(hit.row, 2u);  // without the exclusion the chassis itself is ground
    const PhysicsQueryExclusion self = {&w.layer, 2};
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, &self, v3{0, 1, 0}, cos80, &hit));
    EXPECT_EQ(hit.row, 1u);  // the floor, behind the steep wall face
    EXPECT_NEAR(hit.normal.y, 1.0f, 1e-6f);
    EXPECT_NEAR(hit.point.x, 1.2f, 1e-4f);
    // Accepting any slope, the wall is what the ray meets.
    ASSERT_TRUE(physics_wheel_raycast(&s, v3{0, 0, 0}, quat_identity(), layers, 1, 0, &self, v3{0, 1, 0}, -2.0f, &hit));
    EXPECT_EQ(hit.row, 0u);
}

#include "engine/physics/physics_wheel_stage.h"

namespace {

// One chassis (awake 0, a small box row in the dynamic layer) over a static floor whose top is at
// y = 0.4, with one wheel under its centre.
struct WheelStageRig {
    RayWorld floor{{box_row(v3{0, -0.6f, 0}, v3{10, 1, 10})}};
    RayWorld dynamic{{box_row(v3{0, 1, 0}, v3{0.2f, 0.2f, 0.2f})}};
    const PhysicsWorld* layers[2];
    WheelWorld world;
    SolverBodyData body;
    SolverBodyState state;
    WheelSettings settings;
    WheelSolverRecord wheel;
    SolverStepContext stage;
    WheelStageRig() {
        layers[0] = &floor.layer;
        layers[1] = &dynamic.layer;
        world = WheelWorld{layers, 2, 1, 1, v3{0, 1, 0}, physics_cos_degrees(80.0f)};
        memset(&body, 0, sizeof(body));
        body.center = body.center_start = v3{0, 1, 0};
        body.orientation = body.orientation_start = quat_identity();
        body.inverse_mass = 1.0f;
        body.gravity = v3{0, -10, 0};
        state = SolverBodyState{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
        settings = ray_wheel();
        settings.min_length = 0.1f;
        settings.radius = 0.3f;
        settings.inertia = 1.0f;
        settings.stiffness = 1000.0f;
        settings.damping = 10.0f;
        settings.steer_axis = v3{0, 1, 0};
        settings.wheel_up = v3{0, 1, 0};
        settings.wheel_forward = v3{0, 0, 1};
        settings.longitudinal_curve = WheelFrictionCurve{{0, 1, 0, 0}, {0, 1, 0, 0}, 2};
        settings.tyre_weight = 1.0f;
        settings.ground_weight = 1.0f;
        memset(&wheel, 0, sizeof(wheel));
        wheel.settings = &settings;
        wheel.principal_local = quat_identity();
        wheel.ground_body = -1;
        wheel.ground_kinematic = -1;
        wheel.tyre_weight = wheel.ground_weight = 1.0f;
        wheel.ground_friction = 1.0f;
        memset(&stage, 0, sizeof(stage));
        stage.bodies = &body;
        stage.states = &state;
        stage.wheels = &wheel;
        stage.wheel_count = 1;
        stage.wheel_world = &world;
        stage.h = 0.01f;
        stage.inv_h = 100.0f;
    }
};

}  // namespace

TEST(WheelStages, RecastHubErrorAndPositionPush) {
    WheelStageRig r;
    physics_wheels_recast_stage(&r.stage, 0, 1);
    EXPECT_EQ(r.wheel.contact.in_contact, 1);  // the floor, not the chassis's own box
    EXPECT_NEAR(r.wheel.contact.suspension_length, 0.3f, 1e-5f);
    EXPECT_NEAR(r.wheel.contact.hub_plane, 0.7f, 1e-5f);
    EXPECT_NEAR(r.wheel.contact.longitudinal_dir.z, 1.0f, 1e-5f);
    EXPECT_GT(physics_wheel_hub_error(&r.stage, &r.wheel), 0.0f);
    // Sunk by 0.5 the wheel bottoms out: length 0, and the end-stop hub lies 0.1 below the plane.
    r.state.delta_position = v3{0, -0.5f, 0};
    physics_wheels_recast_stage(&r.stage, 0, 1);
    EXPECT_EQ(r.wheel.contact.suspension_length, 0.0f);
    r.wheel.hub_error = physics_wheel_hub_error(&r.stage, &r.wheel);
    EXPECT_NEAR(r.wheel.hub_error, -0.1f, 1e-5f);
    WheelConstraintData data = {0, -1, 0};
    ConstraintHeader h = {0, -1, &data, 0, 0, ConstraintKind_Wheel, CONSTRAINT_FLAG_A_DYNAMIC};
    physics_wheel_position_stage(&r.stage, &h);
    EXPECT_NEAR(r.state.delta_position.y, -0.5f + 0.02f, 1e-5f);  // a fifth of the error
    // Out of contact, or with a non-negative error, nothing moves.
    r.wheel.hub_error = 0.0f;
    physics_wheel_position_stage(&r.stage, &h);
    EXPECT_NEAR(r.state.delta_position.y, -0.48f, 1e-5f);
    // Lifted clear of the floor: out of contact at full length.
    r.state.delta_position = v3{0, 2, 0};
    physics_wheels_recast_stage(&r.stage, 0, 1);
    EXPECT_EQ(r.wheel.contact.in_contact, 0);
    EXPECT_EQ(r.wheel.contact.suspension_length, 0.5f);
}

TEST(WheelStages, OtherGroundKeepsThePlaneAndPrepareRunsTheWheelModel) {
    WheelStageRig r;
    physics_wheels_recast_stage(&r.stage, 0, 1);
    // The wheel was emitted on a dynamic ground; the floor is other ground: the stored plane is kept.
    r.wheel.ground_kind = 2;
    r.wheel.ground_body = 7;
    r.wheel.contact.contact_point = v3{0, 0.5f, 0};  // a plane at 0.5
    r.state.delta_position = v3{0, 0.1f, 0};
    physics_wheels_recast_stage(&r.stage, 0, 1);
    EXPECT_NEAR(r.wheel.contact.suspension_length, 0.3f, 1e-5f);  // 1.1 - 0.5 - radius
    EXPECT_NEAR(r.wheel.contact.contact_point.y, 0.5f, 1e-5f);

    WheelStageRig p;
    physics_wheels_recast_stage(&p.stage, 0, 1);
    p.state.linear_velocity = v3{0, 0, 2};
    p.wheel.drive_torque = 10.0f;
    physics_wheels_prepare_stage(&p.stage, 0, 1, 1);
    EXPECT_NEAR(p.wheel.contact.slip_ratio, 1.0f, 1e-5f);
    EXPECT_NEAR(p.wheel.contact.spin_speed, 10.0f * 0.01f, 1e-6f);
    EXPECT_GT(p.wheel.rows[WHEEL_ROW_SUSPENSION].mass, 0.0f);
    EXPECT_GT(p.wheel.rows[WHEEL_ROW_LONGITUDINAL].mass, 0.0f);
    EXPECT_EQ(p.wheel.rows[WHEEL_ROW_END_STOP].mass, 0.0f);
}
