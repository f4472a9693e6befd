// Contact constraint records: every contact of a step is one ContactStreamData, linked from its
// ConstraintHeader (kind 0 static partner, 1 kinematic, 2 dynamic). Contacts the solver's
// colouring leaves over are prepared one by one here into ContactPointRow records, one per
// manifold point: angular Jacobian rows in each body's principal frame, effective masses, anchors,
// the separation base and the approach speed.
//
// Rules for callers:
// - A lane prepares only its own share of contacts and writes only their rows and tangent basis;
//   the bodies' records are read-only meanwhile.
// - Rows come from the caller (the graph build gives each overflow contact point_count rows).
#pragma once
#include "engine/physics/physics_body.h"
#include "engine/physics/physics_manifold.h"

struct ContactPointRow {
    v3 normal_ang_a;  // conj(q_A) (anchor_a x n)
    v3 normal_ang_b;  // conj(q_B) (n x anchor_b)
    f32 normal_mass;  // 1 / K, 0 when K is 0
    v3 tangent1_ang_a;
    v3 tangent1_ang_b;
    f32 tangent1_mass;
    v3 tangent2_ang_a;
    v3 tangent2_ang_b;
    f32 tangent2_mass;
    v3 anchor_a;  // world orientation: A's centre of mass to the point on A
    v3 anchor_b;  // B's centre of mass (the origin for a static partner) to the point on B
    f32 base_separation;
    f32 relative_velocity;  // normal speed of A relative to B at preparation; positive when separating
};

struct ContactStreamData {
    i32 body_a;  // awake index
    i32 body_b;  // awake index (kind 2), kinematic index (kind 1), -1 (kind 0)
    v3 tangent1;
    v3 tangent2;
    i32 row_count;
    ContactPointRow* rows;
    i32 normal_impulse_count;
    f32* normal_impulse;
    i32 feature_id_count;
    u16* feature_id;
    i32 tangent_impulse_count;
    f32* tangent_impulse;  // two per point
    i32 total_normal_impulse_count;
    f32* total_normal_impulse;
    u64 id_a;  // the pair's key in the contact cache
    u64 id_b;
    i32 fresh;  // 1: points from this step's narrow phase; 0: rebuilt from the cache
    i32 point_count;
    ManifoldPoint* points;
    ContactCacheEntry* cache_entry;
    v3 normal;  // from B towards A
    f32 friction;
    f32 restitution;
};

// A body as the rows see it.
struct ContactBodyState {
    v3 center;
    quat orientation;
    v3 linear_velocity;   // world
    v3 angular_velocity;  // principal frame
    f32 inverse_mass;
    v3 inverse_inertia;
};

void physics_tangent_basis(v3 n, v3* t1, v3* t2);
void physics_contact_row_init(ContactStreamData* contact, v3 normal);
// conj_a, conj_b: the bodies' conjugate orientations (normalised here; zero gives zero rows).
void physics_contact_row_jacobian(quat conj_a, quat conj_b, v3 direction, v3 anchor_a, v3 anchor_b, v3 inverse_inertia_a,
                                  v3 inverse_inertia_b, f32 inverse_mass_sum, v3* ang_a, v3* ang_b, f32* k);
void physics_contact_prepare_rows(ContactPointRow* rows, i32 count, const ContactBodyState* a, const ContactBodyState* b,
                                  v3 normal, const ManifoldPoint* points, f32 friction, f32 restitution,
                                  ContactStreamData* contact);
void physics_contact_prepare(ContactStreamData* contact, i32 kind, const SolverBodyData* bodies,
                             const KinematicBodyData* kinematics, const ManifoldPoint* points, i32 point_count);
