// Body preparation and sleeping: every awake dynamic body and every kinematic body becomes a
// solver record for one step (centre of mass and principal inertia frame in world space, inverse
// mass and inertia, velocities with the first substep of gravity and the queued impulses, the
// swept box's bucket and the margin the pair finding uses); after the solve the sleep pass puts
// islands of bodies that stayed still long enough to sleep together, and the wake rules bring
// whole islands back.
//
// Rules for callers:
// - physics_body_prepare and physics_kinematic_prepare write only their out record: lanes run
//   them at once on the indices they claimed.
// - The sleep pass, physics_body_wake and the sleeping-set counters run on the main lane between
//   barriers. physics_body_touch may run on any lane (a relaxed atomic store).
// - Angular velocities live in the body's principal inertia frame (`orientation`); linear ones
//   in world space.
#pragma once
#include "engine/physics/physics_constraint.h"
#include "engine/physics/physics_rigidbody.h"

struct PhysicsSleepingSet;

struct SolverBodyData {
    v3 linear_velocity;
    v3 angular_velocity;  // principal frame
    f32 margin;           // how far the surface may move by rotation this step, + 0.005
    v3 displacement;      // predicted motion over the whole step
    v3 center;            // world centre of mass
    quat orientation;     // world rotation of the principal inertia frame
    v3 center_start;
    quat orientation_start;
    f32 inverse_mass;
    v3 inverse_inertia;  // principal moments, inverted
    v3 linear_velocity_start;
    v3 angular_velocity_start;
    v3 gravity;
    f32 radius;  // rotation radius times scale
    i32 bucket;  // grid bucket of the swept box
    f32 friction;
    f32 restitution;
    f32 linear_damping;
    f32 angular_damping;
};

struct KinematicBodyData {
    v3 linear_velocity;   // from the pose change
    v3 angular_velocity;  // principal frame, from the rotation change
    v3 center;
    quat orientation;
    v3 center_start;
    quat orientation_start;
    f32 margin;
    v3 displacement;  // linear_velocity * dt
    i32 bucket;
    b32 anchored;  // friction treats the body as at rest; copied by the step
};

// Optional override of the mass distribution the collider gives (40 bytes).
struct RigidBodyMassProperties {
    v3 center_of_mass;   // body frame, unscaled
    v3 inverse_inertia;  // principal
    quat inertia_rotation;
};
static_assert(sizeof(RigidBodyMassProperties) == 40, "RigidBodyMassProperties is 40 bytes");

enum PhysicsImpulseKind : i32 {
    PhysicsImpulse_Linear = 0,   // vector through the centre of mass
    PhysicsImpulse_AtPoint = 1,  // vector applied at a world point
    PhysicsImpulse_Angular = 2,  // point holds a world axis, vector.x the angular impulse
};

struct PhysicsImpulseRequest {
    u64 entity;
    i32 kind;  // PhysicsImpulseKind
    v3 point;
    v3 vector;
};

// Mass properties per unit mass: local centre, principal moments and principal frame.
struct PhysicsUnitInertia {
    v3 center;
    v3 moments;
    quat frame;
};

struct PhysicsMassFrame {
    v3 center;
    quat orientation;
    f32 inverse_mass;
    v3 inverse_inertia;
};

PhysicsUnitInertia* physics_collider_unit_inertia(PhysicsUnitInertia* out, const Collider* c);
f32 physics_collider_rotation_radius(const Collider* c);
// The shortest rotation turning unit u onto unit v.
quat physics_quat_from_to(v3 u, v3 v);
// v turned by the inverse of q (q normalised first; a zero q gives zero).
v3 physics_quat_inverse_rotate(quat q, v3 v);
PhysicsMassFrame* physics_body_mass_frame(PhysicsMassFrame* out, quat rotation, f32 scale, const PhysicsUnitInertia* unit,
                                          v3 position, f32 inverse_mass);

// A box grown by a motion: per axis min(min, min + displacement) - margin and
// max(max, max + displacement) + margin. out may be box.
void physics_aabb_sweep(f32 out[6], f32 margin, v3 displacement, const f32 box[6]);
// velocities: linear (world) then angular (principal frame). mass_override may be null.
SolverBodyData* physics_body_prepare(SolverBodyData* out, const Collider* c, v3 position, quat rotation, f32 scale,
                                     const v3 velocities[2], f32 inverse_mass, f32 friction, f32 restitution,
                                     v3 gravity, f32 linear_damping, f32 angular_damping, f32 dt, i32 substep_count,
                                     const PhysicsImpulseRequest* impulses, i32 impulse_count, const CollisionGrid* grid,
                                     const RigidBodyMassProperties* mass_override);
// Velocities from the change of pose over dt; `anchored` is left to the caller.
KinematicBodyData* physics_kinematic_prepare(KinematicBodyData* out, const Collider* c, v3 position, quat rotation,
                                             f32 scale, v3 previous_position, quat previous_rotation, f32 dt,
                                             const CollisionGrid* grid);
// The velocity of a body's material point: v + (R w) x (point - center), R the principal frame
// `orientation` and w the angular velocity in it.
v3 physics_body_point_velocity(v3 linear_velocity, v3 angular_velocity, v3 center, quat orientation, v3 point);

// sleep[body_count] by body index; bodies[awake_count] by awake index, awake_list mapping awake
// index to body index. Puts still islands to sleep, then wakes the islands of wake requests.
void physics_sleep_pass(RigidBodySleep* sleep, SolverBodyData* bodies, i32 awake_count, const i32* awake_list,
                        i32 body_count, const ConstraintSet* constraints, const PhysicsSettings* settings,
                        i32* next_island, f32 dt, PhysicsSleepingSet* set);
// Wakes the body's whole island (an awake body only has its timer cleared); set may be null.
void physics_body_wake(RigidBodySleep* sleep, i32 body_count, i32 body, PhysicsSleepingSet* set);
// Leaves a wake request on a sleeping body; an awake one is left alone.
void physics_body_touch(RigidBodySleep* sleep, i32 body);
