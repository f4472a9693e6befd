// Convex shape machinery on the Minkowski difference D = A - B of two colliders, A in its own
// frame and B posed (already scaled) in A's frame: support functions, the convex distance routine
// (GJK while apart, the expanding polytope when overlapping) and the Minkowski portal sweep (the
// travel along a direction until D's surface).
//
// Supports are of the core shapes (a sphere's centre, a capsule's segment): radii are added by
// the callers. A vertex of D packs A's support feature in bits 16 to 31 and B's in bits 0 to 15,
// so that it can be recognised again and rebuilt from the pair alone.
//
// Rules for callers: pure functions; the convex distance routine takes its polytope storage from
// the calling thread's scratch arena (the fallback arena without a thread context) inside a temp
// scope closed before it returns. Every loop is bounded.
#pragma once
#include "engine/physics/physics_shapes.h"

struct PhysicsSupportPoint {
    v3 point;
    u32 feature;
};

struct PhysicsDistanceResult {
    f32 distance;  // signed, radii taken off; below 0 when overlapping
    v3 point_a;    // on A's surface
    v3 point_b;    // point_a - distance * normal
    v3 normal;     // unit, from B toward A when apart
};

struct PhysicsSimplex {
    PhysicsSupportPoint v[4];  // newest last
    v3 dir;                    // towards the simplex's point nearest the origin, scaled
    f32 s;                     // dir . (a vertex) >= 0
    u32 count;
};

PhysicsSupportPoint physics_support_local(const Collider* c, const v3* direction);
PhysicsSupportPoint physics_support_posed(const Collider* c, const v3* direction, const v3* position, const quat* rotation);
// A's point of feature (pair >> 16) minus B's posed point of feature (pair & 0xFFFF).
PhysicsSupportPoint physics_minkowski_vertex(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot,
                                             u32 pair);
// The vertex of D in direction n: sA(n) - sB(-n).
PhysicsSupportPoint physics_minkowski_support(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot,
                                              v3 n);
// A unit vector at right angles to v.
v3 physics_perpendicular(const v3* v);

void physics_convex_distance(PhysicsDistanceResult* out, const Collider* a, const Collider* b, const v3* b_pos,
                             const quat* b_rot);
void physics_simplex_solve(PhysicsSimplex* s);
void physics_simplex_weights(const PhysicsSimplex* s, const v3* point, f32 out[4]);

// Minkowski portal sweep steps (dir is the unit direction of A's motion).
i32 physics_portal_search(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot, v3 dir,
                          PhysicsSupportPoint h, PhysicsSupportPoint* m1, PhysicsSupportPoint* m2);
void physics_portal_enclose(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot, v3 dir,
                            PhysicsSupportPoint* m1, PhysicsSupportPoint* m2, PhysicsSupportPoint* m3);
f32 physics_portal_depth(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot, v3 dir,
                         PhysicsSupportPoint* m1, PhysicsSupportPoint* m2, PhysicsSupportPoint* m3);
