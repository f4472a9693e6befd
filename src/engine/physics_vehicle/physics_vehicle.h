// Wheel mathematics of the ray-cast vehicles: the wheel settings and contact records, the tyre
// friction curves and how tyre and ground coefficients mix, the wheel spin under drive, brake
// and spin damping, slip and the friction coefficients it gives, the anti-roll coupling of two
// wheels, and the small rotation routines the wheel position correction uses.
//
// Rules for callers:
// - A wheel record is written by one lane at a time; nothing here locks or allocates.
// - `inertia` and `radius` of a wheel must be positive (the emitter checks them); the mixing
//   weights must be tyre_weight 0 (geometric mean) or tyre_weight > 0 with ground_weight >= 0,
//   a fatal assertion otherwise.
#pragma once
#include "lib/vec_math.h"

// Piecewise-linear curve of up to four keys, flat beyond its first and last key.
struct WheelFrictionCurve {
    f32 keys[4];  // ascending
    f32 values[4];
    u32 count;  // 0 to 4
};
static_assert(sizeof(WheelFrictionCurve) == 36, "WheelFrictionCurve is 36 bytes");

// A wheel's settings, chassis-local: the fields of RigidBodyWheel from mount_point on.
struct WheelSettings {
    v3 mount_point;
    v3 suspension_dir;  // unit, towards the ground
    v3 steer_axis;
    v3 wheel_up;
    v3 wheel_forward;  // the axle is wheel_forward x wheel_up
    f32 min_length;    // the end stop acts below this length
    f32 max_length;    // full extension; the ray is max_length + radius long
    f32 spring_rest_offset;
    f32 stiffness;  // N/m
    f32 damping;    // N s/m
    f32 radius;
    f32 unused;
    f32 inertia;       // kg m^2 about the axle
    f32 spin_damping;  // 1/s
    f32 brake_torque;
    f32 handbrake_torque;
    WheelFrictionCurve longitudinal_curve;  // against the slip ratio
    WheelFrictionCurve lateral_curve;       // against the slip angle in degrees
    f32 tyre_weight;
    f32 ground_weight;
    f32 ground_friction;
};

// ECS component (200 bytes, alignment 8).
struct RigidBodyWheel {
    u64 chassis;  // EcsEntity with RigidBody and unit scale
    WheelSettings settings;
};
static_assert(sizeof(RigidBodyWheel) == 200 && alignof(RigidBodyWheel) == 8, "RigidBodyWheel is 200 bytes");
static_assert(__builtin_offsetof(RigidBodyWheel, settings) + __builtin_offsetof(WheelSettings, inertia) == 96,
              "one unused f32 sits between radius and inertia");

// What a wheel found and how it spins: the first part of both the wheel solver record and the
// wheel's ECS state.
struct WheelContact {
    b32 in_contact;
    f32 suspension_length;  // mount point to hub along suspension_dir
    v3 contact_point;
    v3 contact_normal;
    v3 longitudinal_dir;
    v3 lateral_dir;
    v3 ground_velocity;  // of the ground at contact_point
    f32 hub_plane;       // hub position along contact_normal, while in contact
    f32 anti_roll_bias;
    f32 steer;
    f32 spin_speed;  // rad/s
    f32 spin_angle;  // in (-2 pi, 2 pi)
    f32 slip_ratio;
    f32 slip_angle;
    f32 longitudinal_friction;
    f32 lateral_friction;
    f32 brake_limit;    // friction impulse a locked wheel's brake may use
    f32 lateral_limit;  // lateral friction impulse limit of the current solve
};
static_assert(sizeof(WheelContact) == 112, "WheelContact is 112 bytes");

// ECS component (24 bytes): what the code driving the vehicle asks of a wheel. A wheel with a motor
// (motor_max_torque > 0) takes no drive torque; motor_max_torque is never negative.
struct RigidBodyWheelInput {
    f32 drive_torque;  // N m on the wheel spin
    f32 brake;         // 0 to 1, scales brake_torque
    f32 handbrake;     // 0 to 1, scales handbrake_torque
    f32 steer;         // radians about steer_axis
    f32 motor_speed;   // rad/s, the axle motor's target spin
    f32 motor_max_torque;  // N m, 0: no motor
};
static_assert(sizeof(RigidBodyWheelInput) == 24 && alignof(RigidBodyWheelInput) == 4, "RigidBodyWheelInput is 24 bytes");

// ECS component (132 bytes), written by the step: what the last step found and the row impulses
// that warm-start the next one.
struct RigidBodyWheelState {
    WheelContact contact;
    f32 suspension_impulse;
    f32 end_stop_impulse;
    f32 longitudinal_impulse;
    f32 lateral_impulse;
    f32 motor_impulse;
};
static_assert(sizeof(RigidBodyWheelState) == 132 && alignof(RigidBodyWheelState) == 4, "RigidBodyWheelState is 132 bytes");

// ECS component (24 bytes, alignment 8): couples the suspension of two wheels.
struct RigidBodyAntiRollBar {
    u64 wheel_a;  // EcsEntity
    u64 wheel_b;
    f32 stiffness;  // 1/s^2 per metre of length difference
};
static_assert(sizeof(RigidBodyAntiRollBar) == 24 && alignof(RigidBodyAntiRollBar) == 8, "RigidBodyAntiRollBar is 24 bytes");

struct AntiRollBarRow {
    i32 wheel_a;  // wheel record index
    i32 wheel_b;
    f32 stiffness;
};
static_assert(sizeof(AntiRollBarRow) == 12, "AntiRollBarRow is 12 bytes");

// One clamped wheel row (16 words), world-frame Jacobians.
struct WheelRow {
    v3 ang_chassis;
    v3 ang_ground;
    v3 inv_inertia_ang_chassis;  // chassis world inverse inertia times its Jacobian
    v3 inv_inertia_ang_ground;
    f32 mass;  // effective mass
    f32 softness;
    f32 bias;
    f32 impulse;  // accumulated
};
static_assert(sizeof(WheelRow) == 64, "WheelRow is 16 words");

enum { WHEEL_ROW_SUSPENSION = 0, WHEEL_ROW_END_STOP = 1, WHEEL_ROW_LONGITUDINAL = 2, WHEEL_ROW_LATERAL = 3 };

// A body as the wheel rows see it, velocities in world axes.
struct WheelBodyView {
    u32 kind;  // 0 none, 1 fixed (kinematic), 2 dynamic
    f32 inverse_mass;
    v3 inverse_inertia;  // principal
    quat rotation;       // of the wheel frame
    quat mount;          // identity for the ground
    v3 center;
};

struct WheelVelocity {
    v3 linear;
    v3 angular;  // world
};

// The axle motor of a wheel.
struct WheelAxleMotor {
    f32 motor_speed;
    f32 motor_max_torque;
    f32 motor_impulse;
};

// One emitted wheel of a step (zeroed when allocated).
struct WheelSolverRecord {
    const WheelSettings* settings;  // the wheel's component row, fixed for the step
    WheelContact contact;
    WheelRow rows[4];  // WHEEL_ROW_ order
    f32 drive_torque;
    f32 brake;
    f32 handbrake;
    WheelAxleMotor axle;
    f32 ground_friction;
    f32 tyre_weight;
    f32 ground_weight;
    i32 ground_kind;  // 0 static or none, 1 kinematic, 2 dynamic
    i32 ground_kinematic;
    i32 chassis_body;
    i32 ground_body;
    u64 chassis_filter;
    v3 com_local;          // chassis centre of mass in the chassis entity frame
    quat principal_local;  // chassis principal frame in the entity frame
    f32 hub_error;
};

// The constraint record of a wheel (kind 7).
struct WheelConstraintData {
    i32 chassis_body;
    i32 ground_body;  // -1 unless the ground is a dynamic body
    i32 wheel;        // index of the WheelSolverRecord
};
static_assert(sizeof(WheelConstraintData) == 12 && alignof(WheelConstraintData) == 4, "WheelConstraintData is 12 bytes");

// weights: (tyre_weight, ground_weight).
struct WheelFrictionWeights {
    f32 tyre_weight;
    f32 ground_weight;
};

f32 physics_curve4_eval(const WheelFrictionCurve* curve, f32 x);
f32 physics_wheel_combine_friction(WheelFrictionWeights weights, f32 tyre, f32 ground);
// spin_speed += drive_torque h / inertia.
void physics_wheel_drive(const WheelSettings* settings, WheelContact* contact, f32 drive_torque, f32 h);
// Slows the spin by the brake torques, or locks the wheel and leaves the excess as brake_limit.
void physics_wheel_brake(const WheelSettings* settings, WheelContact* contact, f32 brake, f32 handbrake, f32 h);
// Spin damping and angle, then slip and the mixed friction coefficients (0 out of contact).
// chassis_angular_velocity is in world axes.
void physics_wheel_friction_update(const WheelSettings* settings, WheelContact* contact, f32 h,
                                   v3 chassis_linear_velocity, v3 chassis_angular_velocity, v3 chassis_center,
                                   f32 ground_friction, WheelFrictionWeights weights);
// Both wheels in contact: a's anti_roll_bias = -c and b's = c with c = (length b - length a)
// stiffness h; otherwise both 0.
void physics_anti_roll_apply(WheelContact* a, WheelContact* b, f32 stiffness, f32 h);
// One row along unit direction d (callers pass the negated normal or tyre direction); the
// accumulated impulse is clamped to [lower, upper]. Returns 1 when it changed.
b32 physics_vehicle_row_solve(WheelRow* row, const WheelBodyView* a, WheelVelocity* va, const WheelBodyView* b,
                              WheelVelocity* vb, v3 direction, f32 lower, f32 upper);
// Scales the accumulated impulse and applies it.
void physics_vehicle_row_apply(WheelRow* row, const WheelBodyView* a, WheelVelocity* va, const WheelBodyView* b,
                               WheelVelocity* vb, v3 direction, f32 scale);
// Suspension then end stop, in contact only. rows[4] in WHEEL_ROW_ order.
b32 physics_vehicle_suspension_solve(const WheelContact* contact, WheelRow* rows, const WheelBodyView* chassis,
                                     WheelVelocity* chassis_velocity, const WheelBodyView* ground,
                                     WheelVelocity* ground_velocity);
b32 physics_vehicle_axle_motor_solve(WheelAxleMotor* motor, const WheelSettings* settings, WheelContact* contact, f32 h);
void physics_vehicle_axle_motor_warm_start(const WheelAxleMotor* motor, const WheelSettings* settings,
                                           WheelContact* contact);
struct WheelFrictionItem {
    const WheelSettings* settings;
    WheelContact* contact;
    WheelRow* rows;  // [4]
    const WheelBodyView* ground;
    WheelVelocity* ground_velocity;
};
// Longitudinal rows (brake or rolling) of every item in contact, then their lateral rows.
b32 physics_vehicle_tyre_friction_solve(WheelFrictionItem* items, i32 count, const WheelBodyView* chassis,
                                        WheelVelocity* chassis_velocity);
// In contact: suspension and end stop applied, the longitudinal impulse restarted at 0, lateral applied.
void physics_vehicle_rows_warm_start(WheelRow* rows, const WheelContact* contact, const WheelBodyView* chassis,
                                     WheelVelocity* chassis_velocity, const WheelBodyView* ground,
                                     WheelVelocity* ground_velocity, f32 scale);

// R diag(inverse inertia) R^T v, R = the view's rotation ⊗ its mount (the principal frame).
v3 physics_world_inverse_inertia_apply(const WheelBodyView* view, v3 v);
// Fills the row's Jacobians along u (keeping its accumulated impulse) and returns the inverse
// effective mass: 0 when neither body is dynamic.
f32 physics_wheel_row_mass(WheelRow* row, const WheelBodyView* a, v3 r_a, const WheelBodyView* b, v3 r_b, v3 u);
// The four rows of a wheel for this substep (all zero out of contact).
void physics_wheel_rows_prepare(const WheelSettings* settings, const WheelContact* contact, WheelRow* rows, f32 h,
                                const WheelBodyView* chassis, const WheelBodyView* ground);

// Cosine of an angle in degrees: reduced to the nearest quarter turn, then a polynomial.
f32 physics_cos_degrees(f32 degrees);
// The tyre's forward and side directions on ground of normal n, steered by `steer` about the
// steer axis, for the chassis entity rotation.
void physics_wheel_axes(const WheelSettings* settings, f32 steer, quat chassis_rotation, v3 ground_normal,
                        v3* longitudinal, v3* lateral);
// Re-intersects the wheel's stored contact plane from the chassis entity pose (in contact only):
// a new suspension length, contact point, tyre directions and hub plane.
void physics_wheel_keep_plane(const WheelSettings* settings, WheelContact* contact, v3 chassis_position,
                              quat chassis_rotation);

// (axis sin(t/2), cos(t/2)); the axis is not normalised.
quat physics_quat_from_axis_angle(v3 axis, f32 angle);
// normalise(from_axis_angle(v / |v|, |v| scale) ⊗ q), or q when |v| <= 1e-6.
quat physics_quat_integrate(quat q, v3 rotation_vector, f32 scale);
