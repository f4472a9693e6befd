// Pair routines of the collision core for shapes already put into one local frame and scaled:
// the closed forms for spheres and capsules, sphere against box, box against capsule, a point
// against a triangle, and box against box by separating axes. Each fills a PhysicsContact in
// that frame (record order as named per routine) and returns 1 when the separation is within the
// bound, else 0; none writes `triangle`, and only the box routines write the feature ids.
//
// Pure functions on stack data; any lane may call them.
#pragma once
#include "engine/physics/physics_collision.h"

// Closest points c1 on segment p1-q1 and c2 on p2-q2 (parameters clamped to [0, 1]).
void physics_segment_closest_points(v3 p1, v3 q1, v3 p2, v3 q2, v3* c1, v3* c2);

// Record order A, B.
i32 physics_contact_sphere_sphere(const SphereCollider* a, const SphereCollider* b, f32 bound, PhysicsContact* out);
// Record order: capsule first.
i32 physics_contact_capsule_sphere(const SphereCollider* s, const CapsuleCollider* c, f32 bound, PhysicsContact* out);
// Record order: sphere first.
i32 physics_contact_sphere_box(const SphereCollider* s, const BoxCollider* box, f32 bound, PhysicsContact* out);
// Record order A, B.
i32 physics_contact_capsule_capsule(const CapsuleCollider* a, const CapsuleCollider* b, f32 bound, PhysicsContact* out);
// Record order: box first; in the box's frame.
i32 physics_contact_box_capsule(const CapsuleCollider* capsule, const BoxCollider* box, f32 bound, PhysicsContact* out);
// The point of the triangle closest to p, point first: point_a = p, point_b = that point, normal_b
// the triangle's normal on p's side, distance |p - point_b|. 1 when distance <= limit.
i32 physics_contact_sphere_triangle(v3 p, const TriangleCollider* tri, f32 limit, PhysicsContact* out);

// Box features by outward direction in the box's frame: faces 0x8000 + axis (+3 when negative),
// edges 0x4000.. (along x), 0x4004.. (y), 0x4008.. (z), corners 0..7 (bit 0 minus x, 1 y, 2 z).
u16 physics_box_feature_id(v3 direction);
// Per axis i of box T: |c_i| - (hT_i + sum_j |(r e_j hO_j)_i|), for box O at c turned by r in T's frame.
v3 physics_box_face_separations(v3 h_t, v3 h_o, v3 c, quat r);
// Both boxes centred: A at the origin with half sizes ha, B at d turned by q with half sizes hb.
// Fills everything but `triangle`, in A's frame. Apart boxes report their true gap and its nearest
// pair of points, whichever box comes first.
i32 physics_contact_box_box(v3 ha, v3 hb, v3 d, quat q, f32 bound, PhysicsContact* out);
