// Joint dispatch: one entry of the step's coloured joint list (joint and axes-lock rows) turned
// into the views of its two bodies and handed to the kernel of its kind, and the warm-start stage
// that walks the coloured list on all lanes.
//
// Rules for callers:
// - The stage is called by every lane of the solver's scope; each non-empty colour ends at an
//   all-lane barrier, and the overflow runs on lane 0 followed by one more barrier. An empty list
//   takes no barrier.
// - Kinds outside 3 to 7 are skipped. A wheel (kind 7) names its record in ctx->wheels.
#pragma once
#include "engine/physics/physics_rows.h"
#include "engine/physics_vehicle/physics_vehicle.h"

// A wheel's two bodies for one call, velocities in world axes.
struct WheelGather {
    WheelBodyView chassis;
    WheelBodyView ground;
    WheelVelocity chassis_velocity;
    WheelVelocity ground_velocity;
    SolverBodyState* chassis_state;
    SolverBodyState* ground_state;  // null unless the ground is dynamic
    quat chassis_principal;         // normalised principal rotations, to turn velocities back
    quat ground_principal;
};

void physics_wheel_gather(const PhysicsJointContext* ctx, const WheelSolverRecord* wheel, WheelGather* out);
void physics_wheel_scatter(const WheelGather* view);

// One solve (ctx->no_bias 0) or relax step of one joint row.
void physics_constraint_solve(const ConstraintHeader* constraint, const PhysicsJointContext* ctx);
void physics_constraint_warm_start(const ConstraintHeader* constraint, const PhysicsJointContext* ctx);
void physics_joint_warm_start_stage(const ConstraintGraph* joint_list, const SolverStepContext* stage, u32 lane,
                                    u32 lane_count);
