// Wheel stages of a substep: re-casting each wheel's suspension from the chassis's current pose,
// the per-substep spin, slip, friction and row preparation, the hub error after the iterations,
// and the position correction that lifts a bottomed-out chassis out of the ground.
//
// Rules for callers:
// - The re-cast and prepare stages take a range of wheel records; each record is written by one
//   lane only and the chassis records are only read. The position stage moves bodies and runs
//   per colour of the joint list, so two wheels of one chassis never move it at once.
// - The ground of a wheel is fixed for the step: a re-cast that finds other ground keeps the
//   contact plane it had.
#pragma once
#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_joint_stage.h"
#include "engine/physics/physics_wheel_ray.h"

// The chassis entity pose of a wheel from its chassis's current substep pose.
PhysicsTransform physics_wheel_chassis_pose(const SolverStepContext* stage, const WheelSolverRecord* wheel);
void physics_wheels_recast_stage(const SolverStepContext* stage, i32 first, i32 end);
void physics_wheels_prepare_stage(const SolverStepContext* stage, i32 first, i32 end, b32 first_substep);
// n . (hub at min_length) - hub_plane for a wheel in contact, else 0; negative when bottomed out.
f32 physics_wheel_hub_error(const SolverStepContext* stage, const WheelSolverRecord* wheel);
// Moves the views out along the contact normal by `fraction` of the hub error; 1 when it moved them.
b32 physics_wheel_position_push(const WheelContact* contact, WheelRow* row, WheelBodyView* chassis,
                                WheelBodyView* ground, f32 hub_error, f32 fraction);
void physics_wheel_position_stage(const SolverStepContext* stage, const ConstraintHeader* constraint);
