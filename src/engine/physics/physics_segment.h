// Segment and point tests: the first hit of a segment with a sphere, a capsule, an axis-aligned
// box and a planar quad; the closest point of a box to a point; the touch test of a sphere
// against a quad; and scaling a collider's lengths in place.
//
// A segment is a start o and a displacement d; its points are o + t d for t in [0, 1]. All
// vectors are in one frame the caller chooses. Pure functions, any thread, no allocation.
#pragma once
#include "engine/physics/physics_collision.h"

// The result of the ray casts. The segment tests write the first three fields only.
struct PhysicsRayHit {
    v3 point;
    v3 normal;     // unit outward normal of the hit shape, or zero
    f32 fraction;  // 0 at the start, 1 at the end of the segment
    u32 feature;   // hit triangle of a mesh collider, 0xFFFFFFFF otherwise
};
static_assert(sizeof(PhysicsRayHit) == 32, "PhysicsRayHit is point, normal, fraction, feature");

// Lengths of the shape times s; terrain and mesh colliders are left as they are.
void physics_collider_scale(Collider* collider, f32 s);
// 1 on a hit (hit written), else 0 with hit untouched. A start strictly inside gives no hit.
i32 physics_segment_vs_sphere(v3 o, v3 d, const SphereCollider* sphere, PhysicsRayHit* hit);
// As the sphere test, except that a start strictly inside the capsule reports the point where the
// segment leaves it (no hit when the segment ends inside).
i32 physics_segment_vs_capsule(v3 o, v3 d, const CapsuleCollider* capsule, PhysicsRayHit* hit);
// Slab test: 1 when the segment meets the box; *t (entry fraction, at least 0) written always.
i32 physics_segment_vs_aabb(v3 o, v3 d, v3 box_min, v3 box_max, f32* t);
// 1 on a hit of the planar convex quad p0..p3 (either winding); *t meaningful only on 1.
i32 physics_segment_vs_quad(v3 o, v3 d, v3 p0, v3 p1, v3 p2, v3 p3, f32* t);
// Always 1: point_a = p, point_b = closest point on the box surface, normal_b the box's outward
// normal there (normal_a its negation), distance negative inside. triangle and features untouched.
i32 physics_point_vs_box(v3 p, const BoxCollider* box, PhysicsContact* out);
// 1 when the sphere touches or overlaps the quad.
i32 physics_sphere_overlaps_quad(v3 c, v3 p0, v3 p1, v3 p2, v3 p3, f32 r);

// Rounded-shape segment tests: the first fraction at which a sphere of radius r, its centre
// moving from o by d, touches the box, quad or triangle. A sphere that touches at the start
// reports nothing; *t is meaningful only on 1.
i32 physics_segment_vs_rounded_box(v3 o, v3 d, const BoxCollider* box, f32 r, f32* t);
i32 physics_segment_vs_rounded_quad(v3 o, v3 d, v3 p0, v3 p1, v3 p2, v3 p3, f32 r, f32* t);
i32 physics_segment_vs_rounded_triangle(v3 o, v3 d, v3 t0, v3 t1, v3 t2, f32 r, f32* t);
