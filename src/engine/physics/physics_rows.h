// Constraint rows: the views of a constraint's two bodies that every joint kernel works on, the
// current pose of a body inside the substeps, the shared row mathematics (velocity error, soft
// increments, one-sided limits, applying an impulse), and the scalar soft solve of one contact
// manifold that the overflow contacts use.
//
// Rules for callers:
// - A view holds a body's velocities by value; physics_body_view_store writes them back to the
//   awake state the view came from. Views of kinematic bodies and of the world have no state to
//   write: whatever a kernel does to them is dropped.
// - Angular rows are in each body's principal frame; a row's B part already carries its sign.
#pragma once
#include "engine/physics/physics_solver.h"

struct PhysicsJointContext {
    SolverBodyData* bodies;
    KinematicBodyData* kinematic_bodies;
    f32 h;
    f32 inv_h;
    u32 no_bias;  // nonzero in the relax pass
    SolverBodyState* states;
    SolverBodyState* kinematic_states;  // null without kinematic bodies
    WheelSolverRecord* wheels;
};

struct PhysicsBodyView {
    v3 linear_velocity;   // world
    v3 angular_velocity;  // principal frame
    v3 center;
    quat rotation;
    f32 inverse_mass;
    v3 inverse_inertia;
    SolverBodyState* state;  // where the velocities go back; null for kinematic and world bodies
};

PhysicsJointContext* physics_joint_context(PhysicsJointContext* out, const SolverStepContext* step, b32 relax);
PhysicsPose physics_dynamic_body_pose(const PhysicsJointContext* ctx, i32 index);
PhysicsPose physics_kinematic_body_pose(const PhysicsJointContext* ctx, i32 index);
// The two bodies of a joint row (kinds 3 to 6) by the header's body_b and its B-dynamic flag.
void physics_joint_bodies_gather(const PhysicsJointContext* ctx, const ConstraintHeader* header, PhysicsBodyView* a,
                                 PhysicsBodyView* b);
void physics_body_view_store(const PhysicsBodyView* view);

// dir · (vA − vB) + ang_a · ωA + ang_b · ωB.
f32 physics_row_velocity(const PhysicsBodyView* a, const PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b);
// vA += mA dir p; ωA += IA ⊙ ang_a p; vB −= mB dir p; ωB += IB ⊙ ang_b p.
void physics_row_apply(PhysicsBodyView* a, PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b, f32 impulse);
// min(x − lower, max(x − upper, 0)): negative below, zero inside, positive above.
f32 physics_range_error(f32 x, f32 lower, f32 upper);
// A bilateral row's increment: solve −M (s Cdot + s rate err) − i acc; relax −M Cdot.
f32 physics_row_bilateral_increment(f32 mass, f32 cdot, f32 err, f32 accumulated, const SoftCoefficients* soft,
                                    b32 use_bias);
// A one-sided limit row: err is the gap left towards the limit (positive: not reached). Updates
// *accumulated, clamped at 0 from below, and returns the increment to apply.
f32 physics_row_limit_increment(f32 mass, f32 cdot, f32 err, f32* accumulated, const SoftCoefficients* soft,
                                f32 inv_h, b32 use_bias);

// Every joint record begins with these four words.
struct JointRecordHead {
    i32 body_a;    // awake index
    i32 body_b;    // awake index, -1 for the world
    u64 entity_a;
    u64 entity_b;  // all bits set for the world
};

// The three translational rows of a joint or a linear axes lock, solved as one 3x3 block.
struct PositionConstraintData {
    JointRecordHead head;
    v3 local_anchor_a;  // A's principal frame, from its centre of mass
    v3 local_anchor_b;
    quat axes_frame;  // identity
    v3 axis;          // unit, in B's principal frame
    f32 min_distance;
    f32 max_distance;
    b32 lock_x;  // world axes the block acts along
    b32 lock_y;
    b32 lock_z;
    b32 along_axis;  // 0: distance perpendicular to axis; else along the negated axis
    SoftCoefficients soft;
    v3 impulse;  // world; + on A, - on B
    u32 built;   // 1 for every record a builder made
};
static_assert(sizeof(PositionConstraintData) == 128, "PositionConstraintData is 128 bytes");

// Angular Jacobians of the three world-axis rows in each body's frame, and the inverse 3x3
// effective mass (rows x, y, z; zero when the matrix is singular).
struct PointRowsMass {
    v3 ang_a[3];
    v3 ang_b[3];
    f32 inverse_k[3][3];
};

void physics_point_rows_mass(PointRowsMass* out, const PositionConstraintData* rec, const PhysicsBodyView* a,
                             const PhysicsBodyView* b);
// The error direction (world) and the range error of the measured distance.
f32 physics_point_rows_error(v3* direction, const PositionConstraintData* rec, const PhysicsBodyView* a,
                             const PhysicsBodyView* b);
// One solve (use_bias) or relax step; *impulse_out gets the increment applied.
void physics_point_rows_solve(v3* impulse_out, PhysicsBodyView* a, PhysicsBodyView* b, PositionConstraintData* rec,
                              b32 use_bias);
void physics_point_rows_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const PositionConstraintData* rec);

// The angle about one axis: one bilateral row when locked, else a motor and two limit rows.
struct Rotation1ConstraintData {
    JointRecordHead head;
    quat start_rotation;  // q_rel at the start of the step
    quat frame_a;
    quat frame_b;
    v3 axis;  // column axis_index of frame_a: the axis in A's frame
    f32 lower;
    f32 upper;
    i32 axis_index;
    SoftCoefficients soft;
    f32 impulse;
    f32 lower_impulse;
    f32 upper_impulse;
    b32 locked;
    i32 motor_mode;  // 0 none, 1 speed, 2 servo to motor_target
    f32 motor_speed;
    f32 motor_target;
    f32 max_motor_torque;
    f32 motor_bias_rate;
    f32 motor_mass_scale;
    f32 motor_impulse_scale;
    f32 motor_impulse;
};
static_assert(sizeof(Rotation1ConstraintData) == 160, "Rotation1ConstraintData is 160 bytes");

// The angle between an axis of A and an axis of B: a two-row block when locked, else a cone.
struct Rotation2ConstraintData {
    JointRecordHead head;
    quat start_rotation;
    v3 axis_a;  // A's frame
    v3 axis_b;  // B's frame
    f32 lower;
    f32 upper;
    SoftCoefficients soft;
    f32 impulse1;
    f32 impulse2;
    f32 cone_impulse;
    b32 locked;
};
static_assert(sizeof(Rotation2ConstraintData) == 104, "Rotation2ConstraintData is 104 bytes");

// A full rotation lock (locked with range 0..0), else the total angle from a reference held in range.
struct Rotation3ConstraintData {
    JointRecordHead head;
    quat start_rotation;
    quat reference;  // inverse of the rest q_rel
    f32 lower;
    f32 upper;
    SoftCoefficients soft;
    v3 impulse;
    b32 locked;
};
static_assert(sizeof(Rotation3ConstraintData) == 96, "Rotation3ConstraintData is 96 bytes");

struct Rotation2Rows {
    v3 ra1, ra2;  // A's frame
    v3 rb1, rb2;  // B's frame
    f32 p11, p12;
};

struct Rotation3Rows {
    v3 a[3];  // n, t1, t2 (A's frame)
    v3 b[3];  // B's frame
    f32 c[3];  // first column of the inverse effective mass
};

// normalise(conj(q_b) ⊗ q_a), the identity when that has no length.
quat physics_relative_rotation(quat rotation_a, quat rotation_b);
f32 physics_rotation1_angle(const Rotation1ConstraintData* rec, quat q_rel);
void physics_rotation1_solve(PhysicsBodyView* a, PhysicsBodyView* b, Rotation1ConstraintData* rec, f32 inv_h,
                             b32 use_bias);
void physics_rotation1_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation1ConstraintData* rec);
void physics_rotation2_rows(Rotation2Rows* out, const Rotation2ConstraintData* rec, quat q_rel, const PhysicsBodyView* a,
                            const PhysicsBodyView* b);
f32 physics_rotation2_angle(const Rotation2ConstraintData* rec, quat q_rel);
void physics_rotation2_solve(PhysicsBodyView* a, PhysicsBodyView* b, Rotation2ConstraintData* rec, f32 inv_h,
                             b32 use_bias);
void physics_rotation2_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation2ConstraintData* rec);
void physics_rotation3_rows(Rotation3Rows* out, const Rotation3ConstraintData* rec, quat q_rel, const PhysicsBodyView* a,
                            const PhysicsBodyView* b);
// Inverse of R_a diag(I_a) R_a^T + R_b diag(I_b) R_b^T (zero when singular), rows of 3.
void physics_rotation3_world_mass(f32 out[3][3], const PhysicsBodyView* a, const PhysicsBodyView* b);
void physics_rotation3_apply_world(PhysicsBodyView* a, PhysicsBodyView* b, v3 impulse);
void physics_rotation3_solve(v3* impulse_out, PhysicsBodyView* a, PhysicsBodyView* b, Rotation3ConstraintData* rec,
                             b32 use_bias);
void physics_rotation3_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation3ConstraintData* rec);

// One contact manifold solved point by point: normal rows with the soft bias, then (relax pass
// only) friction. Returns 1 when any point's normal impulse is positive afterwards.
b32 physics_manifold_solve_soft(SolverBodyState* velocity_a, f32 inverse_mass_a, v3 inverse_inertia_a,
                                SolverBodyState* velocity_b, f32 inverse_mass_b, v3 inverse_inertia_b,
                                v3 delta_position_a, quat delta_rotation_a, v3 delta_position_b, quat delta_rotation_b,
                                const ContactPointRow* rows, i32 row_count, f32* normal_impulses,
                                f32* tangent_impulses, f32* total_normal_impulses, const ContactStreamData* manifold,
                                const SoftCoefficients* softness, f32 max_bias_velocity, f32 inv_h, b32 use_bias,
                                b32 anchored);
