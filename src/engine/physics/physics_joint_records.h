// Joint record builders shared by joints and axes locks: the rotation records' fill-in from the
// bodies' start rotations and joint frames, the free-axis preparation of a position record, the
// rotation that turns +x onto a direction, and the emission of an axes lock's records.
//
// Rules for callers:
// - Builders run on one lane while the step gathers its constraints; records come zeroed from
//   physics_constraint_add and are filled after their four head words.
// - Rotations are those of the bodies' solver frames at the start of the step; the world is the
//   identity pose.
#pragma once
#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_rows.h"

enum {
    RIGID_BODY_LOCK_LINEAR_X = 1,
    RIGID_BODY_LOCK_LINEAR_Y = 2,
    RIGID_BODY_LOCK_LINEAR_Z = 4,
    RIGID_BODY_LOCK_ANGULAR_X = 8,
    RIGID_BODY_LOCK_ANGULAR_Y = 16,
    RIGID_BODY_LOCK_ANGULAR_Z = 32,
};

// ECS component (1 byte): the RIGID_BODY_LOCK_ bits; bits 6 and 7 are ignored.
struct RigidBodyAxesLock {
    u8 axes;
};
static_assert(sizeof(RigidBodyAxesLock) == 1, "RigidBodyAxesLock is one byte");

enum RigidBodyJointType : u32 {
    RIGID_BODY_JOINT_BALL = 0,
    RIGID_BODY_JOINT_FIXED = 1,
    RIGID_BODY_JOINT_HINGE = 2,
    RIGID_BODY_JOINT_CONE = 3,
    RIGID_BODY_JOINT_SWING_TWIST = 4,  // and every value above
};

enum RigidBodyJointMotor : u32 {
    RIGID_BODY_JOINT_MOTOR_NONE = 0,
    RIGID_BODY_JOINT_MOTOR_SPEED = 1,
    RIGID_BODY_JOINT_MOTOR_SERVO = 2,
};

// ECS component (136 bytes, alignment 8). The creator fills the fields up to max_motor_torque
// and leaves `prepared` 0; the step owns `prepared` and the cached frames below it.
struct RigidBodyJoint {
    u64 entity_a;
    u64 entity_b;  // 0: the world
    u32 type;      // RigidBodyJointType
    v3 anchor;     // world
    v3 axis;       // world, any length
    f32 lower_angle;
    f32 upper_angle;
    f32 swing_limit;
    u32 motor_mode;  // RigidBodyJointMotor, hinge only
    f32 motor_speed;
    f32 motor_target;
    f32 max_motor_torque;
    b32 prepared;  // 0 makes the next step take the frames afresh
    v3 local_anchor_a;
    v3 local_anchor_b;   // the world point for the world
    quat local_frame_a;  // fixed joints: the reference relative rotation
    quat local_frame_b;
};
static_assert(sizeof(RigidBodyJoint) == 136 && alignof(RigidBodyJoint) == 8, "RigidBodyJoint is 136 bytes");

// The rotation carrying +x onto d (normalised first; a zero d gives the identity).
quat physics_quat_from_x_to(v3 d);
// Moves local_anchor_b so the anchors do not separate along free axes, and sets `axis`.
void physics_position_prepare_free_axes(PositionConstraintData* rec, PhysicsTransform pose_a, PhysicsTransform pose_b);
void physics_rotation1_init(Rotation1ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b, quat frame_b,
                            f32 lower, f32 upper, const SoftCoefficients* soft, i32 axis_index);
void physics_rotation2_init(Rotation2ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b, quat frame_b,
                            f32 lower, f32 upper, const SoftCoefficients* soft, i32 axis_index);
void physics_rotation3_init(Rotation3ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b,
                            quat reference_relative, f32 lower, f32 upper, const SoftCoefficients* soft);
// Local anchors and the reference relative rotation (into local_frame_a) from the bodies' start
// poses; b is -1 for the world.
void physics_joint_prepare_fixed(const SolverBodyData* bodies, i32 a, i32 b, RigidBodyJoint* joint);
// Local anchors and both joint frames (x along `axis`) from the bodies' start poses.
void physics_joint_prepare_axis(const SolverBodyData* bodies, i32 a, i32 b, RigidBodyJoint* joint);
// The builders: frames are prepared once (`prepared`), then the type's records are added. b is
// the awake index of B or -1 for the world; entity_b is ignored for the world (all ones).
void physics_joint_ball_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                             const SoftCoefficients* soft);
void physics_joint_fixed_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                              const SoftCoefficients* soft);
void physics_joint_hinge_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                              const SoftCoefficients* soft);
void physics_joint_cone_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                             const SoftCoefficients* soft);
void physics_joint_swing_twist_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a,
                                    i32 b, const SoftCoefficients* soft);

// Every record the builders add carries one u32 behind its layout (inside a tail of
// PHYSICS_JOINT_RECORD_TAIL bytes): the set's joint_emitter at the time, which the joint cache's
// key uses so that a lock and a joint, or two joints, between the same bodies keep apart.
enum { PHYSICS_JOINT_RECORD_TAIL = 8 };
// The layout size of a joint record of kind 3 to 6; 0 for other kinds.
u32 physics_joint_record_size(u8 kind);
// The emitter word of a record the builders made (kinds 3 to 6); 0 for other kinds.
u32 physics_joint_record_emitter(const ConstraintHeader* h);

// Adds the records of an axes lock on awake body `awake` (none when axes & 63 is 0).
void physics_axes_lock_emit(ConstraintSet* set, const SolverBodyData* bodies, i32 awake, u64 entity, u8 axes,
                            const SoftCoefficients* soft);
