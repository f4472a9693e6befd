// Joint dispatch: one entry of the step's coloured joint list (joint and axes-lock rows) turned
// into the views of its two bodies and handed to the kernel of its kind, and the warm-start stage
// that walks the coloured list on all lanes.
//
// Rules for callers:
// - The stage is called by every lane of the solver's scope; each non-empty colour ends at an
//   all-lane barrier, and the overflow runs on lane 0 followed by one more barrier. An empty list
//   takes no barrier.
// - Kinds outside 3 to 7 are skipped.
#pragma once
#include "engine/physics/physics_rows.h"

// One solve (ctx->no_bias 0) or relax step of one joint row.
void physics_constraint_solve(const ConstraintHeader* constraint, const PhysicsJointContext* ctx);
void physics_constraint_warm_start(const ConstraintHeader* constraint, const PhysicsJointContext* ctx);
void physics_joint_warm_start_stage(const ConstraintGraph* joint_list, const SolverStepContext* stage, u32 lane,
                                    u32 lane_count);
