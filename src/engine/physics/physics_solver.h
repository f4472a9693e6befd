// Solver core: the per-body working states the soft-step solver carries through the substeps,
// their velocity and pose integration, the step context every solver stage receives, and the
// graph colouring that sorts a step's constraints into colours (contacts and joints apart, 11
// colours each plus an overflow) and cuts the coloured contacts into batches of four.
//
// Rules for callers:
// - Every stage works on a range it is given (a lane share, physics_finish_slice, or an explicit
//   [begin, end)) and
//   writes only the states or body records of that range; ranges of different lanes never
//   overlap, so lanes run a stage at once without locks.
// - Angular velocities are in each body's principal frame; linear ones in world space. A body's
//   current orientation is delta_rotation ⊗ orientation_start.
// - The graph and the batch layout are built on one lane while the others wait; no two entries
//   of one colour share a body (awake bodies, then kinematic bodies, in one index space).
#pragma once
#include "engine/physics/physics_contact.h"
#include "lib/lanes.h"

struct WheelSolverRecord;
struct AntiRollBarRow;
struct WheelWorld;
struct ContactBatch;

struct SolverBodyState {
    v3 linear_velocity;   // world
    v3 angular_velocity;  // principal frame
    v3 delta_position;    // centre of mass motion since the step began
    quat delta_rotation;  // rotation since the step began
};

struct SolverStepContext {
    SolverBodyData* bodies;
    KinematicBodyData* kinematic_bodies;
    SolverBodyState* states;            // by awake index
    SolverBodyState* kinematic_states;  // by kinematic index
    SoftCoefficients contact_softness;  // two dynamic bodies
    SoftCoefficients static_softness;   // against static and kinematic bodies
    f32 contact_max_bias_velocity;
    f32 inv_h;
    f32 h;
    f32 inv_dt;
    f32 restitution_threshold;
    i32 use_bias;  // 1 in the biased iterations and the wheel passes after them
    WheelSolverRecord* wheels;
    i32 wheel_count;
    AntiRollBarRow* anti_roll_bars;
    i32 anti_roll_bar_count;
    WheelWorld* wheel_world;
};

enum {
    PHYSICS_COLOUR_COUNT = 11,     // colours 0..10; 11 is the overflow
    PHYSICS_COLOUR_OVERFLOW = 11,
    PHYSICS_COLOUR_STARTS = 13,
};

struct GraphEntry {
    ConstraintSet* owner;
    i32 group;
    i32 zero;
    ConstraintHeader* header;
};

struct ConstraintGraph {
    GraphEntry* contacts;
    i32 contact_count;
    i32 contact_colour_start[PHYSICS_COLOUR_STARTS];
    GraphEntry* joints;
    i32 joint_count;
    i32 joint_colour_start[PHYSICS_COLOUR_STARTS];
};

// A claim cursor on a cache line of its own: the next item of a share of a solver phase.
struct alignas(64) PhysicsClaimCursor {
    volatile u32 value;
};

// A solver phase's completion: items done, and the lanes asleep until all are.
struct alignas(64) PhysicsPhaseDone {
    volatile u32 done;
    volatile u32 waiters;
};

struct ContactBatchSet {
    ContactBatch* batches;
    i32 batch_count;
    i32 batch_colour_start[PHYSICS_COLOUR_STARTS];
    SolverBodyState* states;
    SolverBodyState* kinematic_states;
    // The solver's phases and claim blocks, zero-filled: phase p's completion is phases[p], share
    // k of claim block q has the cursor cursors[q * share_count + k].
    PhysicsPhaseDone* phases;
    PhysicsClaimCursor* cursors;
    i32 phase_count;
    i32 block_count;
    i32 share_count;
    i32 bouncy;        // set by the preparation when any contact has a positive restitution
};

// Advances a pose by a linear and a body-frame angular velocity over h, writes the result into
// *pose and returns it. The orientation stays unit length (identity if it degenerates to zero).
PhysicsPose physics_pose_integrate(PhysicsPose* pose, v3 linear_velocity, v3 angular_velocity, f32 h);

void physics_states_prepare(SolverBodyState* states, const SolverBodyData* bodies, i32 body_count,
                            SolverBodyState* kinematic_states, const KinematicBodyData* kinematics,
                            i32 kinematic_count, u32 lane, u32 lanes);
// States [begin, end) by awake index. The first substep adds no acceleration: body preparation
// already gave each body one substep of gravity.
void physics_states_integrate_velocities(SolverBodyState* states, const SolverBodyData* bodies, i32 begin, i32 end,
                                         f32 h, b32 first_substep);
// Combined range: indices below body_count are awake bodies, the rest kinematic bodies.
void physics_states_integrate_positions(SolverBodyState* states, const SolverBodyData* bodies, i32 body_count,
                                        SolverBodyState* kinematic_states, const KinematicBodyData* kinematics,
                                        i32 begin, i32 end, f32 h);
void physics_states_finalize(const SolverBodyState* states, SolverBodyData* bodies, i32 body_count,
                             const SolverBodyState* kinematic_states, KinematicBodyData* kinematics, i32 begin,
                             i32 end);
// The path of a step without constraints: body records are integrated in place.
void physics_bodies_integrate_velocities(SolverBodyData* bodies, i32 body_count, f32 h, b32 first_substep, u32 lane,
                                         u32 lanes);
void physics_bodies_integrate_positions(SolverBodyData* bodies, i32 body_count, KinematicBodyData* kinematics,
                                        i32 kinematic_count, f32 h, u32 lane, u32 lanes);

// Colours every header of the set (contacts get their colour written into the header) and gives
// overflow contacts their rows. All zero when the set holds no header.
ConstraintGraph physics_constraint_graph_build(ConstraintSet* set, i32 body_count, i32 kinematic_count,
                                               Allocator* allocator);
// Batches of four per contact colour; states and claim cursors are the caller's to add.
ContactBatchSet physics_contact_batch_layout(const ConstraintGraph* graph, Allocator* allocator);
// Calls fn(first, end) with the lane's share (lane_range) of each of the `colours` runs of a
// colour-start table, colour by colour. A run is in the layer's order, so the lane's shares across
// colours cover about one region of the scene, the one its shares of the solver's phases cover.
template <typename Fn>
void physics_colour_shares(const i32* starts, i32 colours, u32 lane, u32 lanes, Fn fn) {
    for (i32 c = 0; c < colours; ++c) {
        const u64 share = lane_range(lane, lanes, (u32)(starts[c + 1] - starts[c]));
        if ((u32)share < (u32)(share >> 32)) fn(starts[c] + (i32)(u32)share, starts[c] + (i32)(u32)(share >> 32));
    }
}
// The colour of batch b: the largest c with batch_colour_start[c] <= b.
i32 physics_contact_batch_colour(const ContactBatchSet* set, i32 batch);
