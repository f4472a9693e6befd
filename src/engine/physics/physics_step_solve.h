// The soft-step solver driver: advances every awake dynamic body and every kinematic body of a
// rigid-body step by dt under the step's constraints (contacts, joint and lock rows, wheels). The
// step is cut into equal substeps; each integrates velocities, warm-starts, runs the biased
// iterations with soft constraints, integrates poses and relaxes without bias. Restitution, the
// store of impulses into the contact records and bodies, and the write-back into the contact and
// joint caches follow once after the last substep.
//
// Rules for callers:
// - Every lane of the step calls physics_step_solve with the same arguments. The main lane builds
//   the constraint graph and the batch layout from the set's allocator; the preparation and the
//   solve run inside a lane scope of `solver_lanes` lanes (automatic: 4 below 256 constraints or
//   5 lanes, else all but one), and lanes outside it wait for it to end. The contact stages run as
//   phases that every lane of the scope takes part in as it comes, each over once all its items
//   are done; joint and wheel stages meet at the scope's barrier.
// - Without constraints the bodies are integrated in place and the lane scope is never opened.
// - The graph, batches, states and claim marks live in the set's allocator for the step; what
//   persists is written into the body records, the contact cache and the joint cache.
#pragma once
#include "engine/physics/physics_solver.h"

struct PairCache;

// Contact softness from the settings and h: the frequency is capped at 0.125 / h; two dynamic
// bodies get soft(f), static and kinematic partners soft(2 f). Zero hertz gives all zeros.
void physics_contact_softness(const PhysicsSettings* settings, f32 h, SoftCoefficients* contact,
                              SoftCoefficients* static_partner);
// Lane 0 of the solve: every anti-roll bar's bias from its two wheels' suspension lengths.
void physics_anti_roll_stage(const SolverStepContext* ctx);
void physics_step_solve(SolverBodyData* bodies, i32 body_count, KinematicBodyData* kinematic_bodies, i32 kinematic_count,
                        ConstraintSet* state, const PhysicsSettings* settings, f32 dt, PairCache* pair_cache);
