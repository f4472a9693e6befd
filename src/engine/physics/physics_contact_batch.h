// Four-wide contact batches: the coloured contacts of a step packed four to a batch (one contact
// per lane, structure of arrays), and the stages run over them: preparation once per step, warm
// start once per substep, the biased solve iterations and the relax pass, restitution, and the
// store of impulses back into the contact records. The gather, scatter and point preparation
// kernels they share are here too.
//
// Rules for callers:
// - Within one colour no two lanes of any batches share a dynamic body, so lanes run a stage over
//   different batches of one colour at once; the stages write only their batches, the states of
//   their batches' awake bodies and (store) their contact records. Kinematic states are read only.
// - Empty lanes (kind 255) and point slots past a contact's point count are inert: zero masses
//   and impulses, so they change nothing, and nothing is scattered or stored for empty lanes.
#pragma once
#include "engine/physics/physics_f32x4.h"
#include "engine/physics/physics_solver.h"

enum { PHYSICS_BATCH_EMPTY_KIND = 255 };

struct ContactBatchPoint {
    f32x4_v3 normal_ang_a;
    f32x4_v3 normal_ang_b;
    f32x4 normal_mass;
    f32x4_v3 anchor_a;
    f32x4_v3 anchor_b;
    f32x4 base_separation;
    f32x4 relative_velocity;
    f32x4_v3 tangent1_ang_a;
    f32x4_v3 tangent1_ang_b;
    f32x4 tangent1_mass;
    f32x4_v3 tangent2_ang_a;
    f32x4_v3 tangent2_ang_b;
    f32x4 tangent2_mass;
    f32x4 normal_impulse;
    f32x4 total_normal_impulse;
    f32x4 tangent1_impulse;
    f32x4 tangent2_impulse;
};

// Four contacts of one colour, structure of arrays; lane k is the batch's k-th contact.
struct ContactBatch {
    ContactStreamData* contact_records[4];  // null for an empty lane
    i32 body_a[4];
    i32 body_b[4];
    union {
        u8 kind[4];  // 0, 1, 2; PHYSICS_BATCH_EMPTY_KIND for an empty lane
        f32x4 kind_slot;
    };
    f32x4_v3 normal;
    f32x4_v3 tangent1;
    f32x4_v3 tangent2;
    f32x4 friction;
    f32x4 restitution;
    f32x4 bias_rate;
    f32x4 mass_scale;
    f32x4 impulse_scale;
    f32x4 inv_mass_a;
    f32x4 inv_mass_b;
    f32x4_v3 inv_inertia_a;
    f32x4_v3 inv_inertia_b;
    f32x4 anchored;
    ContactBatchPoint points[4];
};

// A batch's bodies as four-wide values: the states of A and B of every lane.
struct PhysicsWideBodies {
    f32x4_v3 linear_a;
    f32x4_v3 angular_a;
    f32x4_v3 linear_b;
    f32x4_v3 angular_b;
    f32x4_v3 delta_position_a;
    f32x4_v3 delta_position_b;
    f32x4_quat delta_rotation_a;
    f32x4_quat delta_rotation_b;
};

// Per-lane body data the point preparation reads.
struct PhysicsWideLaneBodies {
    f32x4_v3 center_a;
    f32x4_v3 center_b;
    f32x4_quat conj_a;  // world to A's principal frame
    f32x4_quat conj_b;
    f32x4_v3 linear_a;
    f32x4_v3 angular_a;
    f32x4_v3 linear_b;
    f32x4_v3 angular_b;
    f32x4 inverse_mass_sum;
};

void physics_wide_gather_bodies(PhysicsWideBodies* out, const ContactBatch* batch, const SolverBodyState* states,
                                const SolverBodyState* kinematic_states);
void physics_wide_scatter_bodies(const ContactBatch* batch, const PhysicsWideBodies* block, SolverBodyState* states);
// The angular rows of direction d on both bodies and 1 / K (0 where K is 0 or the lane is not live).
void physics_wide_contact_point_masses(const ContactBatch* batch, const PhysicsWideLaneBodies* lanes, f32x4_v3 d,
                                       f32x4_v3 anchor_a, f32x4_v3 anchor_b, f32x4 live, f32x4_v3* ang_a,
                                       f32x4_v3* ang_b, f32x4* mass);
// Fills point slot `point` of the batch from its first `lane_count` contacts.
void physics_wide_contact_prepare_point(ContactBatch* batch, const PhysicsWideLaneBodies* lanes, i32 point,
                                        i32 lane_count);

void physics_contact_batches_prepare(ContactBatchSet* set, const ConstraintGraph* graph, const SolverBodyData* bodies,
                                     const KinematicBodyData* kinematic_bodies, const SoftCoefficients* contact_softness,
                                     const SoftCoefficients* static_softness, i32 first, i32 end);
void physics_contact_batches_warm_start(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                        const SolverBodyState* kinematic_states);
// One biased iteration (use_bias 1) or the relax pass with friction (use_bias 0).
void physics_contact_batches_solve(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                   const SolverBodyState* kinematic_states, f32 contact_max_bias_velocity, f32 inv_h,
                                   b32 use_bias);
void physics_contact_batches_restitution(ContactBatch* batches, i32 first, i32 end, SolverBodyState* states,
                                         const SolverBodyState* kinematic_states, f32 restitution_threshold);
void physics_contact_batches_store(const ContactBatch* batches, i32 first, i32 end);
