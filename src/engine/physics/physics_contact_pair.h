// Contact pairs: what a pair found by the pair passes turns into. physics_contact_pair rebuilds
// last step's manifold from the contact cache when both bodies barely moved, or runs the
// collision core and the manifold build, and appends the contact to the calling lane's
// constraint set: one ConstraintHeader (colour 255 unless the cache kept one) and one
// ContactStreamData with per-point warm-start impulses taken from the cache by feature id.
//
// Groups for a layer of S cells (S >= 2): cell b owns 3b (pairs inside b), 3b + 1 (against
// overflow partners) and 3b + 2 (against the static and sleeping layers); an overflow body's group
// is 2S + task; two awake bodies of different buckets go to the cross group 4S + task. With one
// cell everything is group 0.
//
// Rules for callers:
// - Each lane appends only to its own constraint set; the pair cache is only read here.
// - Wake requests are relaxed atomic stores: several lanes may wake one body in a step.
// - Friction and restitution are clamped to at least 0 when the contact is formed.
#pragma once
#include "engine/physics/physics_contact.h"
#include "engine/physics/physics_pair_cache.h"

struct ContactGroupChoice {
    i32 group_a;
    i32 group_b;
    i32 cross;
    i32 index_a;  // awake index of A
    i32 index_b;  // partner index or -1
};

// A collider posed for the narrow phase.
struct PosedCollider {
    const Collider* collider;
    v3 pos;
    quat rot;
    f32 scale;
};

ContactGroupChoice physics_contact_group(i32 index_a, i32 bucket_a, i32 index_b, i32 bucket_b, i32 task, i32 cells);

// Sleep queries over the step's sleep records; a null array means nothing sleeps.
b32 physics_body_is_sleeping(const RigidBodySleep* sleep, i32 body);
// 0 neither sleeps, 1 both, 2 only a, 3 only b.
i32 physics_pair_sleep_state(const RigidBodySleep* sleep, i32 a, i32 b);
b32 physics_kinematic_is_moving(v3 linear_velocity, v3 angular_velocity, const PhysicsSettings* settings);
// Radius about the body origin enclosing the shape; terrain and meshes: the largest finite f32.
f32 physics_collider_bounding_radius(const Collider* c, f32 scale);
f32 physics_pair_margin(v3 displacement_a, f32 margin_a, v3 displacement_b, f32 margin_b);
f32 physics_static_margin(v3 displacement_a, f32 margin_a);

// An entry of the cache that counts this step: written in the previous one, or frozen.
ContactCacheEntry* physics_contact_cache_entry(const PairCache* cache, u64 id_a, u64 id_b);
// kind: ConstraintKind_Contact*. index_b: kinematic index (kind 1), awake index (kind 2), else -1.
i32 physics_contact_pair(ConstraintSet* set, const ContactGroupChoice* group, const SolverBodyData* bodies,
                         const KinematicBodyData* kinematics, i32 kind, i32 index_a, i32 index_b, const PosedCollider* a,
                         const PosedCollider* b, f32 restitution, f32 friction, const PairCache* cache, u64 key_a,
                         u64 key_b);
ContactStreamData* physics_contact_stream_add(ConstraintSet* set, const ContactGroupChoice* group, i32 kind, i32 index_a,
                                              i32 index_b, v3 normal, const ManifoldPoint* points, i32 point_count,
                                              f32 restitution, f32 friction, const PairCache* cache, u64 key_a,
                                              u64 key_b, i32 fresh);
