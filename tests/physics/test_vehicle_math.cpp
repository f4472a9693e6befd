/*
 * Checks the scalar wheel model and the per-wheel constraint rows of the vehicle solver against
 * hand-computed numbers. wheel_settings() and ground_contact() give a 0.5 m wheel with unit
 * inertia on level ground, facing forward along +z with lateral +x. WheelRig joins one such wheel
 * between a unit-mass dynamic chassis and a static ground, with every row at unit mass. Row tests
 * set the stored impulses and velocities directly, call one solve, prepare or warm-start function,
 * and read back impulses, limits and velocities, so each function is checked on its own.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/physics_vehicle/physics_vehicle.h"

namespace {

// Zeroed first, so every field not set here, such as stiffness, damping and spin_damping, is 0.
// The longitudinal keys map slip 0, 0.1 and 1 to 0, 1.2 and 0.9; the lateral keys map 0, 10 and 90
// degrees to 0, 1 and 0.7.
WheelSettings wheel_settings() {
    WheelSettings s;
    memset(&s, 0, sizeof(s));
    s.radius = 0.5f;
    s.inertia = 1.0f;
    s.brake_torque = 1000.0f;
    s.handbrake_torque = 3000.0f;
    s.max_length = 0.4f;
    s.longitudinal_curve = WheelFrictionCurve{{0.0f, 0.1f, 1.0f, 0}, {0.0f, 1.2f, 0.9f, 0}, 3};
    s.lateral_curve = WheelFrictionCurve{{0.0f, 10.0f, 90.0f, 0}, {0.0f, 1.0f, 0.7f, 0}, 3};
    s.tyre_weight = 1.0f;
    s.ground_weight = 1.0f;
    return s;
}

// In contact under an upward normal, with spin, suspension length, limits and frictions all zero.
WheelContact ground_contact() {
    WheelContact c;
    memset(&c, 0, sizeof(c));
    c.in_contact = 1;
    c.contact_normal = v3{0, 1, 0};
    c.longitudinal_dir = v3{0, 0, 1};
    c.lateral_dir = v3{1, 0, 0};
    return c;
}

}  // namespace

TEST(VehicleMath, CurveIsLinearBetweenKeysAndFlatBeyond) {
    // Keys x = 0 and 1 with values 0 and 2; the trailing zeros go unused because count is 2.
    const WheelFrictionCurve c = {{0.0f, 1.0f, 0, 0}, {0.0f, 2.0f, 0, 0}, 2};
    struct Case {
        f32 x, expect;
    } cases[] = {{0.25f, 0.5f}, {-1.0f, 0.0f}, {3.0f, 2.0f}, {1.0f, 2.0f}, {0.0f, 0.0f}, {NAN, 0.0f}};
    for (const Case& k : cases) EXPECT_FLOAT_EQ(physics_curve4_eval(&c, k.x), k.expect) << k.x;
    WheelFrictionCurve empty = c;
    // With zero keys the curve evaluates to 0, and a single key returns its value on both sides.
    empty.count = 0;
    EXPECT_EQ(physics_curve4_eval(&empty, 0.5f), 0.0f);
    const WheelFrictionCurve one = {{2.0f, 0, 0, 0}, {7.0f, 0, 0, 0}, 1};
    EXPECT_EQ(physics_curve4_eval(&one, -5.0f), 7.0f);
    EXPECT_EQ(physics_curve4_eval(&one, 5.0f), 7.0f);
}

TEST(VehicleMath, FrictionMixing) {
    // Against frictions 1.2 and 0.8, weights {0, 1} give sqrt(1.2 × 0.8) = 0.9797959, {1, 1} give
    // the mean 1.0, and {3, 0} give the first friction, 1.2.
    EXPECT_FLOAT_EQ(physics_wheel_combine_friction({0.0f, 1.0f}, 1.2f, 0.8f), 0.9797959f);
    EXPECT_FLOAT_EQ(physics_wheel_combine_friction({1.0f, 1.0f}, 1.2f, 0.8f), 1.0f);
    EXPECT_FLOAT_EQ(physics_wheel_combine_friction({3.0f, 0.0f}, 1.2f, 0.8f), 1.2f);
}

TEST(VehicleMathDeathTest, FrictionMixingRejectsBadWeights) {
    // A negative weight in either slot aborts with this message.
    EXPECT_DEATH(physics_wheel_combine_friction({-1.0f, 0.0f}, 1.2f, 0.8f),
                 "assert triggered: physics_wheel_combine_friction: weights must be tire > 0 and ground >= 0");
    EXPECT_DEATH(physics_wheel_combine_friction({1.0f, -0.5f}, 1.2f, 0.8f),
                 "assert triggered: physics_wheel_combine_friction: weights must be tire > 0 and ground >= 0");
}

TEST(VehicleMath, BrakeLocksOrSlowsTheWheel) {
    const WheelSettings s = wheel_settings();
    const f32 h = 1.0f / 240.0f;
    // At h = 1/240 a brake torque of 1000 gives 1000 h = 4.1667 rad/s on unit inertia, so spin 10
    // drops to 5.8333. On a still wheel the whole unused amount, 4.1667 / radius 0.5 = 8.3333,
    // becomes brake_limit.
    struct Case {
        f32 spin, brake, handbrake;
        f32 spin_after, limit;
    } cases[] = {
        {0.0f, 1.0f, 0.0f, 0.0f, 8.333333f},          // still wheel: locked, all torque left
        {10.0f, 1.0f, 0.0f, 5.833333f, 0.0f},         // slowed by 1000 h
        {-10.0f, 1.0f, 0.0f, -5.833333f, 0.0f},       // against the spin's sign
        {10.0f, 0.0f, 1.0f, 10.0f - 12.5f, 0.0f},     // 3000 h = 12.5 > 10: locks (below)
        {10.0f, 0.0f, 0.0f, 10.0f, 0.0f},             // no torque
    };
    for (const Case& c : cases) {
        WheelContact w = ground_contact();
        w.spin_speed = c.spin;
        // Starting the limit at 99 shows that each case overwrites it, setting 0 when the brake is
        // used up or absent.
        w.brake_limit = 99.0f;
        physics_wheel_brake(&s, &w, c.brake, c.handbrake, h);
        // Handbrake 3000 h = 12.5 exceeds spin 10, so the wheel locks and the leftover (12.5 - 10)
        // / 0.5 = 5 becomes the limit. 2400 = 10 / h is the torque that stops 10 rad/s in one
        // step.
        if (c.handbrake > 0.0f) {
            EXPECT_EQ(w.spin_speed, 0.0f);
            EXPECT_NEAR(w.brake_limit, (3000.0f - 2400.0f) * h / 0.5f, 1e-4f);
            continue;
        }
        EXPECT_NEAR(w.spin_speed, c.spin_after, 1e-4f) << c.spin;
        EXPECT_NEAR(w.brake_limit, c.limit, 1e-5f) << c.spin;
    }
    WheelContact w = ground_contact();
    // Drive torque 240 over h = 1/240 on unit inertia adds exactly 1 rad/s.
    physics_wheel_drive(&s, &w, 240.0f, h);
    EXPECT_FLOAT_EQ(w.spin_speed, 1.0f);
}

TEST(VehicleMath, SlipAndFrictionCoefficients) {
    WheelSettings s = wheel_settings();
    const f32 h = 1.0f / 240.0f;
    // Spinning at 10 rad/s on a still vehicle.
    WheelContact w = ground_contact();
    w.spin_speed = 10.0f;
    // The rim speed is 10 × 0.5 = 5 m/s over a still vehicle, and the ratio comes out finite at
    // 5000. The curve's end value 0.9 then mixes with ground friction 0.8 at equal weights {1, 1}.
    physics_wheel_friction_update(&s, &w, h, v3{0, 0, 0}, v3{0, 0, 0}, v3{0, 1, 0}, 0.8f, {1, 1});
    EXPECT_FLOAT_EQ(w.slip_ratio, 5000.0f);
    EXPECT_EQ(w.slip_angle, 0.0f);
    EXPECT_FLOAT_EQ(w.longitudinal_friction, (0.9f + 0.8f) / 2.0f);  // far past the last key
    EXPECT_NEAR(w.spin_angle, 10.0f * h, 1e-7f);
    // A sideways slide: slip angle pi/2, 90 degrees on the lateral curve.
    WheelContact side = ground_contact();
    // The velocity (3, 0, 0) runs wholly along lateral_dir, with nothing forward.
    physics_wheel_friction_update(&s, &side, h, v3{3, 0, 0}, v3{0, 0, 0}, v3{0, 1, 0}, 0.8f, {1, 1});
    EXPECT_FLOAT_EQ(side.slip_angle, 1.5707964f);
    EXPECT_FLOAT_EQ(side.lateral_friction, (0.7f + 0.8f) / 2.0f);
    // Rolling freely: spin x radius equals the speed, no slip.
    WheelContact roll = ground_contact();
    roll.spin_speed = 20.0f;
    // Spin 20 × radius 0.5 = 10 m/s matches the forward speed.
    physics_wheel_friction_update(&s, &roll, h, v3{0, 0, 10}, v3{0, 0, 0}, v3{0, 1, 0}, 0.8f, {1, 1});
    EXPECT_NEAR(roll.slip_ratio, 0.0f, 1e-5f);
    // The ground's own velocity and the chassis's rotation count.
    WheelContact moving = ground_contact();
    moving.contact_point = v3{0, 0, 0};
    moving.ground_velocity = v3{0, 0, 2};
    // The contact velocity equals ground_velocity, so the relative velocity at the tyre is zero.
    physics_wheel_friction_update(&s, &moving, h, v3{0, 0, 2}, v3{0, 0, 0}, v3{0, 1, 0}, 0.8f, {1, 1});
    EXPECT_EQ(moving.slip_angle, 0.0f);
    // Out of contact: no slip and no friction, but the spin still damps and turns.
    s.spin_damping = 24.0f;
    WheelContact air = ground_contact();
    air.in_contact = 0;
    air.spin_speed = 10.0f;
    // Stale values of 3 must be cleared when the wheel is out of contact.
    air.slip_ratio = air.longitudinal_friction = 3.0f;
    physics_wheel_friction_update(&s, &air, h, v3{0, 0, 5}, v3{0, 0, 0}, v3{0, 1, 0}, 0.8f, {1, 1});
    EXPECT_FLOAT_EQ(air.spin_speed, 9.0f);
    EXPECT_EQ(air.slip_ratio, 0.0f);
    EXPECT_EQ(air.longitudinal_friction, 0.0f);
    // The spin angle wraps, keeping its sign.
    WheelContact wrap = ground_contact();
    wrap.in_contact = 0;
    // Spin -240 rad/s for 1/240 s turns the wheel -1 rad, so -6 becomes -7 and wraps by 2π to
    // about -0.717, still negative.
    wrap.spin_speed = -240.0f;
    wrap.spin_angle = -6.0f;
    s.spin_damping = 0.0f;
    physics_wheel_friction_update(&s, &wrap, h, v3{0, 0, 0}, v3{0, 0, 0}, v3{0, 0, 0}, 0.8f, {1, 1});
    EXPECT_NEAR(wrap.spin_angle, -7.0f + 6.2831855f, 1e-5f);
}

TEST(VehicleMath, AntiRollAndRotations) {
    WheelContact a = ground_contact(), b = ground_contact();
    a.suspension_length = 0.2f;
    b.suspension_length = 0.3f;
    // The lengths differ by 0.1, and 0.1 × 1000 × 0.01 = 1 goes to the longer side as +1 and to
    // the shorter side as -1.
    physics_anti_roll_apply(&a, &b, 1000.0f, 0.01f);
    EXPECT_FLOAT_EQ(b.anti_roll_bias, 1.0f);
    EXPECT_FLOAT_EQ(a.anti_roll_bias, -1.0f);
    // One wheel off the ground clears the bias on both wheels.
    b.in_contact = 0;
    physics_anti_roll_apply(&a, &b, 1000.0f, 0.01f);
    EXPECT_EQ(a.anti_roll_bias, 0.0f);
    EXPECT_EQ(b.anti_roll_bias, 0.0f);

    // The half-angle is π/2, whose sine is 1, so y is the raw axis component 2 and w = cos(π/2) =
    // 0.
    const quat q = physics_quat_from_axis_angle(v3{0, 2, 0}, 3.1415927f);
    EXPECT_NEAR(q.y, 2.0f, 1e-6f);  // the axis is not normalised
    EXPECT_NEAR(q.w, 0.0f, 1e-6f);
    const quat start = quat_identity();
    // An angular speed of 1e-7 leaves the orientation exactly at identity.
    quat same = physics_quat_integrate(start, v3{0, 1e-7f, 0}, 1.0f);
    EXPECT_EQ(same.w, 1.0f);
    quat turned = physics_quat_integrate(start, v3{0, 0.5f, 0}, -1.0f);  // -0.5 rad about y
    // Rotating +x by -0.5 rad about y gives (cos 0.5, 0, sin 0.5).
    v3 x = quat_rotate(turned, v3{1, 0, 0});
    EXPECT_NEAR(x.x, cosf(0.5f), 1e-6f);
    EXPECT_NEAR(x.z, sinf(0.5f), 1e-6f);
}

namespace {

// The chassis is kind 2 with inverse mass 1, centred at (0, 1, 0). The ground is the same view
// with kind 0 and inverse mass 0, so impulses cannot move it. Both friction coefficients start at
// 1, and friction() solves this single wheel against the chassis.
struct WheelRig {
    WheelSettings settings = wheel_settings();
    WheelContact contact = ground_contact();
    WheelRow rows[4];
    WheelBodyView chassis, ground;
    WheelVelocity cv, gv;
    WheelRig() {
        // Rows are zeroed and then given unit mass, so every stored impulse starts at 0 and every
        // row is active.
        memset(rows, 0, sizeof(rows));
        for (WheelRow& r : rows) r.mass = 1.0f;
        memset(&chassis, 0, sizeof(chassis));
        chassis.kind = 2;
        chassis.inverse_mass = 1.0f;
        chassis.rotation = chassis.mount = quat_identity();
        chassis.center = v3{0, 1, 0};
        ground = chassis;
        ground.kind = 0;
        ground.inverse_mass = 0.0f;
        cv = WheelVelocity{{0, 0, 0}, {0, 0, 0}};
        gv = cv;
        contact.longitudinal_friction = 1.0f;
        contact.lateral_friction = 1.0f;
    }
    b32 friction() {
        WheelFrictionItem item = {&settings, &contact, rows, &ground, &gv};
        return physics_vehicle_tyre_friction_solve(&item, 1, &chassis, &cv);
    }
};

}  // namespace

TEST(WheelRows, SuspensionStopsTheFallAndSkipsMasslessRows) {
    WheelRig w;
    // Falling at 2 m/s with unit row mass, a suspension impulse of 2 stops the fall exactly; the
    // zero-mass end stop is skipped and its impulse stays 0.
    w.cv.linear = v3{0, -2, 0};
    w.rows[WHEEL_ROW_END_STOP].mass = 0.0f;
    w.rows[WHEEL_ROW_END_STOP].impulse = 0.0f;
    EXPECT_TRUE(physics_vehicle_suspension_solve(&w.contact, w.rows, &w.chassis, &w.cv, &w.ground, &w.gv));
    EXPECT_FLOAT_EQ(w.rows[WHEEL_ROW_SUSPENSION].impulse, 2.0f);
    EXPECT_EQ(w.rows[WHEEL_ROW_END_STOP].impulse, 0.0f);
    EXPECT_NEAR(w.cv.linear.y, 0.0f, 1e-6f);
    // A chassis moving up is never pulled down: the row only pushes.
    WheelRig up;
    up.cv.linear = v3{0, 3, 0};
    EXPECT_FALSE(physics_vehicle_suspension_solve(&up.contact, up.rows, &up.chassis, &up.cv, &up.ground, &up.gv));
    EXPECT_EQ(up.cv.linear.y, 3.0f);
}

TEST(WheelRows, OutOfContactOnlyTheMotorActs) {
    WheelRig w;
    // Out of contact, neither suspension nor friction applies anything, and the warm start ignores
    // the stored lateral impulse of 5.
    w.contact.in_contact = 0;
    w.cv.linear = v3{1, -2, 3};
    w.rows[WHEEL_ROW_LATERAL].impulse = 5.0f;
    EXPECT_FALSE(physics_vehicle_suspension_solve(&w.contact, w.rows, &w.chassis, &w.cv, &w.ground, &w.gv));
    EXPECT_FALSE(w.friction());
    physics_vehicle_rows_warm_start(w.rows, &w.contact, &w.chassis, &w.cv, &w.ground, &w.gv, 1.0f);
    EXPECT_EQ(w.cv.linear.x, 1.0f);
    EXPECT_EQ(w.cv.linear.y, -2.0f);
    WheelAxleMotor motor = {20.0f, 100.0f, 0.0f};
    EXPECT_TRUE(physics_vehicle_axle_motor_solve(&motor, &w.settings, &w.contact, 1.0f / 240.0f));
    EXPECT_NEAR(w.contact.spin_speed, 100.0f / 240.0f, 1e-5f);  // limited by max torque x h
    // A motor whose second field is 0 applies nothing and returns false.
    WheelAxleMotor off = {20.0f, 0.0f, 3.0f};
    EXPECT_FALSE(physics_vehicle_axle_motor_solve(&off, &w.settings, &w.contact, 1.0f / 240.0f));
    const f32 spin = w.contact.spin_speed;
    physics_vehicle_axle_motor_warm_start(&motor, &w.settings, &w.contact);
    EXPECT_NEAR(w.contact.spin_speed, spin + motor.motor_impulse, 1e-6f);  // inertia 1
}

TEST(WheelRows, NoLoadMeansNoFriction) {
    WheelRig w;
    // A suspension impulse of 0 means no load, so both friction limits are 0 and the chassis keeps
    // its sliding velocity.
    w.cv.linear = v3{4, 0, 5};
    w.contact.spin_speed = 0.0f;
    w.friction();
    EXPECT_EQ(w.rows[WHEEL_ROW_LATERAL].impulse, 0.0f);
    EXPECT_EQ(w.rows[WHEEL_ROW_LONGITUDINAL].impulse, 0.0f);
    EXPECT_EQ(w.cv.linear.x, 4.0f);
    EXPECT_EQ(w.cv.linear.z, 5.0f);
}

TEST(WheelRows, BrakingOnlyPushesBackAndRollingCouplesSpin) {
    WheelRig w;
    w.rows[WHEEL_ROW_SUSPENSION].impulse = 10.0f;
    w.cv.linear = v3{0, 0, 5};
    // A load of 10 × friction 1 would allow 10, but brake_limit 3 caps the backward impulse,
    // giving 5 - 3 = 2 with inverse mass 1.
    w.contact.brake_limit = 3.0f;
    w.friction();
    EXPECT_FLOAT_EQ(w.rows[WHEEL_ROW_LONGITUDINAL].impulse, -3.0f);
    EXPECT_FLOAT_EQ(w.cv.linear.z, 2.0f);
    // Rolling: a still wheel under a moving chassis is spun up and the chassis slowed, both by the
    // same impulse; a still chassis with a spinning wheel is pushed forward.
    WheelRig r;
    r.rows[WHEEL_ROW_SUSPENSION].impulse = 10.0f;
    r.contact.spin_speed = 10.0f;  // rim speed 5 m/s
    r.friction();
    EXPECT_GT(r.cv.linear.z, 0.0f);
    EXPECT_LT(r.contact.spin_speed, 10.0f);
    // Lateral sliding is limited by the load.
    WheelRig s;
    // A load of 1 × lateral friction 1 caps the sideways impulse at 1, taking 5 down to 4.
    s.rows[WHEEL_ROW_SUSPENSION].impulse = 1.0f;
    s.cv.linear = v3{5, 0, 0};
    s.friction();
    EXPECT_FLOAT_EQ(s.contact.lateral_limit, 1.0f);
    EXPECT_FLOAT_EQ(s.cv.linear.x, 4.0f);
}

TEST(WheelRows, KinematicGroundIsReadNeverWrittenAndLongitudinalRestarts) {
    WheelRig w;
    // Kind 1 ground is read for its velocity but takes no impulse.
    w.ground.kind = 1;
    w.gv.linear = v3{0, 1, 0};  // the ground rises at 1 m/s
    w.rows[WHEEL_ROW_END_STOP].mass = 0.0f;
    physics_vehicle_suspension_solve(&w.contact, w.rows, &w.chassis, &w.cv, &w.ground, &w.gv);
    EXPECT_NEAR(w.cv.linear.y, 1.0f, 1e-6f);  // carried up with it
    EXPECT_EQ(w.gv.linear.y, 1.0f);
    w.rows[WHEEL_ROW_LONGITUDINAL].impulse = 7.0f;
    w.rows[WHEEL_ROW_LATERAL].impulse = 0.5f;
    const f32 before = w.cv.linear.x;
    // The warm start resets the stored longitudinal impulse to 0 but reapplies the lateral 0.5 to
    // the chassis, leaving the kinematic ground velocity unchanged.
    physics_vehicle_rows_warm_start(w.rows, &w.contact, &w.chassis, &w.cv, &w.ground, &w.gv, 1.0f);
    EXPECT_EQ(w.rows[WHEEL_ROW_LONGITUDINAL].impulse, 0.0f);
    EXPECT_EQ(w.rows[WHEEL_ROW_LATERAL].impulse, 0.5f);
    EXPECT_FLOAT_EQ(w.cv.linear.x, before + 0.5f);  // -(-lateral) x 0.5
    EXPECT_EQ(w.gv.linear.x, 0.0f);
}

TEST(WheelRows, PrepareRows) {
    WheelRig w;
    w.settings.min_length = 0.1f;
    w.settings.max_length = 0.4f;
    w.settings.stiffness = 1000.0f;
    w.settings.damping = 100.0f;
    w.settings.suspension_dir = v3{0, -1, 0};
    w.chassis.inverse_inertia = v3{1, 1, 1};
    w.contact.suspension_length = 0.3f;
    w.contact.contact_point = v3{1, 0, 0};
    w.rows[WHEEL_ROW_SUSPENSION].impulse = 2.0f;
    // With k = 1000, c = 100 and h = 0.01, (10 + 100) × 0.01 = 1.1, so softness g = 0.909. The
    // mass is 1 / (g + K) with K = inverse mass 1 plus an angular term of 1. The bias k h g × (0.3
    // - 0.4) is negative because length 0.3 is below max_length 0.4.
    const f32 h = 0.01f;
    physics_wheel_rows_prepare(&w.settings, &w.contact, w.rows, h, &w.chassis, &w.ground);
    const WheelRow& s = w.rows[WHEEL_ROW_SUSPENSION];
    EXPECT_EQ(s.impulse, 2.0f);  // kept for the warm start
    // r = (1, -1, 0), u = (0, -1, 0): r x u = (0, 0, -1), K = 1 + 1.
    EXPECT_FLOAT_EQ(s.ang_chassis.z, -1.0f);
    const f32 g = 1.0f / ((1000.0f * h + 100.0f) * h);
    EXPECT_FLOAT_EQ(s.softness, g);
    EXPECT_FLOAT_EQ(s.mass, 1.0f / (g + 2.0f));
    EXPECT_FLOAT_EQ(s.bias, 1000.0f * h * g * (0.3f - 0.4f));
    EXPECT_EQ(w.rows[WHEEL_ROW_END_STOP].mass, 0.0f);  // above min_length
    EXPECT_FLOAT_EQ(w.rows[WHEEL_ROW_LATERAL].mass, 1.0f / 2.0f);  // r x (-1, 0, 0) = (0, 0, -1)
    // A suspension lying flat uses the tilt 0.1: ten times stiffer.
    WheelRig flat = w;
    flat.settings.suspension_dir = v3{1, 0, 0};
    physics_wheel_rows_prepare(&flat.settings, &flat.contact, flat.rows, h, &flat.chassis, &flat.ground);
    EXPECT_FLOAT_EQ(flat.rows[WHEEL_ROW_SUSPENSION].softness, 1.0f / ((10000.0f * h + 1000.0f) * h));
    // Bottomed out: the end stop acts.
    w.contact.suspension_length = 0.05f;
    physics_wheel_rows_prepare(&w.settings, &w.contact, w.rows, h, &w.chassis, &w.ground);
    EXPECT_FLOAT_EQ(w.rows[WHEEL_ROW_END_STOP].mass, 0.5f);
    // Out of contact every row is off.
    w.contact.in_contact = 0;
    // Leaving contact also zeroes the stored impulses, so nothing is warm-started on the next
    // step.
    physics_wheel_rows_prepare(&w.settings, &w.contact, w.rows, h, &w.chassis, &w.ground);
    for (const WheelRow& r : w.rows) {
        EXPECT_EQ(r.mass, 0.0f);
        EXPECT_EQ(r.impulse, 0.0f);
    }
    // Two static bodies: nothing to move, K is 0.
    WheelRow row = {};
    WheelBodyView none = w.ground;
    // Both views have inverse mass 0, so K is 0 and the row mass returned is 0 rather than 1 / 0.
    EXPECT_EQ(physics_wheel_row_mass(&row, &none, v3{1, 0, 0}, &none, v3{0, 1, 0}, v3{0, 1, 0}), 0.0f);
}

TEST(VehicleMath, CosDegrees) {
    // Negative angles and angles past 360 degrees must match the double-precision cosine to within
    // 2e-7.
    for (f32 d : {0.0f, 80.0f, 90.0f, 180.0f, -60.0f, 405.0f, 33.3f, -271.0f, 1000.0f})
        EXPECT_NEAR(physics_cos_degrees(d), cos((double)d * 3.14159265358979 / 180.0), 2e-7) << d;
}

TEST(VehicleMath, WheelAxesAndKeepPlane) {
    WheelSettings s = wheel_settings();
    s.steer_axis = v3{0, 1, 0};
    s.wheel_up = v3{0, 1, 0};
    s.wheel_forward = v3{0, 0, 1};
    s.mount_point = v3{1, 0, 2};
    s.suspension_dir = v3{0, -1, 0};
    s.max_length = 0.4f;
    s.radius = 0.5f;
    v3 lon, lat;
    // Unsteered, with an identity chassis and an upward normal, forward maps to +z and the lateral
    // axis to ±x, at right angles to each other.
    physics_wheel_axes(&s, 0.0f, quat_identity(), v3{0, 1, 0}, &lon, &lat);
    EXPECT_NEAR(lon.z, 1.0f, 1e-6f);
    EXPECT_NEAR(fabsf(lat.x), 1.0f, 1e-6f);
    EXPECT_NEAR(v3_dot(lon, lat), 0.0f, 1e-6f);
    // Steered a quarter turn about up: forward becomes +x.
    physics_wheel_axes(&s, 1.5707964f, quat_identity(), v3{0, 1, 0}, &lon, &lat);
    EXPECT_NEAR(lon.x, 1.0f, 1e-6f);
    // The ground normal along the axle: the fallback perpendicular.
    physics_wheel_axes(&s, 0.0f, quat_identity(), v3{1, 0, 0}, &lon, &lat);
    EXPECT_NEAR(v3_length(lon), 1.0f, 1e-6f);
    EXPECT_NEAR(v3_dot(lon, v3{1, 0, 0}), 0.0f, 1e-6f);

    WheelContact c = ground_contact();
    c.contact_point = v3{1, 0, 2};
    // The chassis sank 0.1: the same plane now lies 0.1 closer to the mount.
    physics_wheel_keep_plane(&s, &c, v3{0, 0.8f, 0}, quat_identity());
    EXPECT_NEAR(c.suspension_length, 0.3f, 1e-6f);
    EXPECT_NEAR(c.hub_plane, 0.5f, 1e-6f);
    // A suspension parallel to the plane: full extension.
    WheelSettings flat = s;
    flat.suspension_dir = v3{1, 0, 0};
    // This direction never meets the plane, so the length falls back to max_length 0.4.
    physics_wheel_keep_plane(&flat, &c, v3{0, 0.8f, 0}, quat_identity());
    EXPECT_EQ(c.suspension_length, 0.4f);
    // Out of contact nothing changes.
    WheelContact off = ground_contact();
    off.in_contact = 0;
    off.suspension_length = 0.123f;
    physics_wheel_keep_plane(&s, &off, v3{0, 0.8f, 0}, quat_identity());
    EXPECT_EQ(off.suspension_length, 0.123f);
}
