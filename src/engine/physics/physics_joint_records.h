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
// Adds the records of an axes lock on awake body `awake` (none when axes & 63 is 0).
void physics_axes_lock_emit(ConstraintSet* set, const SolverBodyData* bodies, i32 awake, u64 entity, u8 axes,
                            const SoftCoefficients* soft);
