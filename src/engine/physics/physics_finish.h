// The body finish pass: after the solve, each awake body's entity is moved by the rigid motion
// its solver frame (centre of mass, principal orientation) made during the step, and its
// velocities are cleaned, before the step writes poses and velocities back. Also the rigid
// transforms (position p, rotation q) that joints and axes locks share.
//
// Rules for callers:
// - physics_bodies_finish runs on every lane, each on its own slice of the awake bodies; the
//   caller places the barrier after it.
// - Non-finite velocity components make that whole velocity 0. A body whose solved centre or
//   orientation is not finite keeps its start pose with both velocities zeroed, and a WARN
//   ("physics") is logged for it, so one bad body never leaves the simulation.
#pragma once
#include "engine/physics/physics_body.h"

struct PhysicsTransform {
    v3 p;
    quat q;
};

PhysicsTransform physics_transform_inverse(PhysicsTransform t);
PhysicsTransform physics_transform_mul(PhysicsTransform a, PhysicsTransform b);
// Unit axis i (0 x, 1 y, 2 z) turned by q normalised; a zero q gives zero.
v3 physics_quat_axis(quat q, i32 i);
// The slice [first, end) of n bodies that lane `lane` of `lanes` takes.
void physics_finish_slice(i32 n, u32 lane, u32 lanes, i32* first, i32* end);
void physics_bodies_finish(SolverBodyData* bodies, i32 n, const v3* start_positions, const quat* start_rotations,
                           v3* new_positions, quat* new_rotations, u32 lane, u32 lanes);
