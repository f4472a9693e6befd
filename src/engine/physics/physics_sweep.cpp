/*
 * Sweeps a collider along a straight move from a start to a target position and reports where it
 * first meets another collider: the contact point, both normals and the distance travelled.
 * physics_sweep_vs_collider is the entry point. Meshes and terrain are broken into single
 * triangles that re-enter it, and sphere and capsule pairs go through physics_pair_dispatch to
 * segment tests against rounded shapes. Box and triangle pairs use a portal search on the
 * Minkowski difference. Each path checks or refines its hit with physics_contact_core at the
 * impact pose, and the world queries physics_shape_cast and physics_shape_contact walk broad-phase
 * candidates and keep the nearest result.
 */
#include "engine/physics/physics_sweep.h"

#include <string.h>

#include "engine/physics/physics_convex.h"
#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_terrain.h"

// Scales must be positive and finite: NaN fails both comparisons and infinity fails the upper
// bound, so every sweep given such a scale reports no hit.
static inline b32 physics_sweep_usable_scale(f32 s) { return s > 0.0f && s <= 3.4028235e38f; }
// Pose for triangles already expressed in terrain-local coordinates, so they are swept with zero
// position, this rotation and scale 1.
static const quat kPhysicsSweepIdentity = {0, 0, 0, 1};

// World point into the frame of pose (p, q); the conjugate inverts q only when q is unit, which is
// why the pair sweeps normalise their rotations first.
static v3 to_frame(v3 w, v3 p, quat q) { return physics_rotate(quat_conj(q), v3_sub(w, p)); }
static v3 dir_to_frame(v3 v, quat q) { return physics_rotate(quat_conj(q), v); }
static v3 to_world(v3 l, v3 p, quat q) { return v3_add(p, physics_rotate(q, l)); }

// The capsule's axis [a, b] against a box edge or triangle edge [e0, e1]: the difference quad
// tested from the origin along -v with radius r.
static void quad_test(v3 a, v3 b, v3 e0, v3 e1, v3 v, f32 r, f32* best) {
    // Each quad corner is an axis end minus an edge end, so the four points span every difference
    // between a point of [a, b] and a point of [e0, e1]; the origin reaching that quad rounded by
    // r at fraction t means the axis moved by t v comes within r of the edge.
    f32 t;
    // best is written only on a hit that improves it, so a caller's 2.0 start value survives when
    // nothing hits.
    if (physics_segment_vs_rounded_quad(v3{0, 0, 0}, v3_neg(v), v3_sub(a, e0), v3_sub(a, e1), v3_sub(b, e1), v3_sub(b, e0),
                                        r, &t) &&
        t < *best)
        *best = t;
}

// Capsule axis a-b (radius r) moving by v in a box's frame.
static f32 capsule_box_fraction(v3 a, v3 b, f32 r, const BoxCollider* box, v3 v) {
    // Box centre and half sizes in the box's own frame, where the capsule ends and v already are.
    const v3 c = box->center, h = box->half_size;
    // Box grown by r on every axis; it matches the rounded box only on its face regions, which the
    // check below enforces.
    const v3 grown = {h.x + r, h.y + r, h.z + r};
    // 2.0 lies above any valid fraction, so pair_sweep_finish, which requires t <= 1, treats an
    // untouched result as no hit.
    f32 best = 2.0f;
    const v3 ends[2] = {a, b};
    for (u32 e = 0; e < 2; ++e) {
        f32 s;
        if (!physics_segment_vs_aabb(ends[e], v, v3_sub(c, grown), v3_add(c, grown), &s)) continue;
        const v3 x = v3_madd(ends[e], v, s);
        u32 outside = 0;
        // Counts axes on which the end sphere's centre at entry lies beyond the plain box; exactly
        // one means it entered through a face, where grown and rounded box agree. With h = (1, 1,
        // 1) and r = 0.5, an entry at (1.5, 0.2, 0) counts one and is kept, while (1.5, 1.5, 0)
        // counts two and is left to the edge tests, since the rounded box is a cylinder there.
        for (u32 i = 0; i < 3; ++i) outside += __builtin_fabsf(v3_at(x, i) - v3_at(c, i)) > v3_at(h, i) + 1e-5f;
        if (outside == 1 && s < best) best = s;
    }
    // The four sign pairs place an edge parallel to axis i at each (±h_j, ±h_k) corner, so the
    // three axes cover all twelve box edges.
    const f32 signs[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
    for (u32 i = 0; i < 3; ++i) {
        const u32 j = (i + 1) % 3, k = (i + 2) % 3;
        for (u32 q = 0; q < 4; ++q) {
            f32 e0[3], e1[3];
            e0[i] = v3_at(c, i) - v3_at(h, i);
            e0[j] = v3_at(c, j) + signs[q][0] * v3_at(h, j);
            e0[k] = v3_at(c, k) + signs[q][1] * v3_at(h, k);
            // e1 is e0 moved along axis i by the full edge length 2 h_i.
            e1[0] = e0[0], e1[1] = e0[1], e1[2] = e0[2];
            e1[i] += 2.0f * v3_at(h, i);
            quad_test(a, b, v3{e0[0], e0[1], e0[2]}, v3{e1[0], e1[1], e1[2]}, v, r, &best);
        }
    }
    return best;
}

static f32 capsule_triangle_fraction(v3 a, v3 b, f32 r, const TriangleCollider* tri, v3 v) {
    // Both end spheres against the rounded triangle, then the axis against each of the three edges
    // through the difference quad; the smallest fraction wins and 2.0 means none hit.
    f32 best = 2.0f, t;
    const v3 p[3] = {tri->point_a, tri->point_b, tri->point_c};
    if (physics_segment_vs_rounded_triangle(a, v, p[0], p[1], p[2], r, &t) && t < best) best = t;
    if (physics_segment_vs_rounded_triangle(b, v, p[0], p[1], p[2], r, &t) && t < best) best = t;
    for (u32 i = 0; i < 3; ++i) quad_test(a, b, p[i], p[(i + 1) % 3], v, r, &best);
    return best;
}

// Distance from p to segment a-b, using the segment-to-segment routine with the first segment
// shrunk to the single point p.
static f32 physics_sweep_point_segment_distance(v3 p, v3 a, v3 b) {
    v3 c1, c2;
    physics_segment_closest_points(p, p, a, b, &c1, &c2);
    return v3_length(v3_sub(c1, c2));
}

// --- Shape-pair sweeps --------------------------------------------------------------------------
//
// Every pair sweep works on scaled copies of its two shapes (lengths in world units from then on,
// handed to the collision core with scale 1), finds the fraction of the travel at which A first
// touches B with segment tests against a rounded shape, and asks the core for the contact at A's
// impact position.

struct PairSweep {
    // Filled by pair_sweep_begin with the scale baked in, so the caller's shapes are never
    // written; pb, qb stay fixed while A moves by d.
    Collider a, b;  // scaled working copies
    v3 pa, pb, d;   // d: A's displacement
    quat qa, qb;    // normalised
};

// Zeroes the collider, copies size bytes of the caller's shape starting at the sphere member, and
// then scales it; the sweeps read it back through the member that matches type.
static Collider pair_working_copy(u32 type, const void* shape, u64 size, f32 scale) {
    Collider c;
    memset(&c, 0, sizeof(c));
    c.type = type;
    memcpy(&c.sphere, shape, size);
    physics_collider_scale(&c, scale);
    return c;
}

// Returns 0 on an unusable scale before filling s, so callers must not read s then; rotations are
// normalised here so the frame conversions can invert them by conjugation.
static b32 pair_sweep_begin(PairSweep* s, u32 type_a, const void* shape_a, u64 size_a, const v3* pos_a,
                            const quat* rot_a, f32 scale_a, const v3* end_a, u32 type_b, const void* shape_b, u64 size_b,
                            const v3* pos_b, const quat* rot_b, f32 scale_b) {
    if (!physics_sweep_usable_scale(scale_a) || !physics_sweep_usable_scale(scale_b)) return 0;
    s->a = pair_working_copy(type_a, shape_a, size_a, scale_a);
    s->b = pair_working_copy(type_b, shape_b, size_b, scale_b);
    s->pa = *pos_a;
    s->pb = *pos_b;
    s->d = v3_sub(*end_a, *pos_a);
    s->qa = physics_quat_normalize(*rot_a);
    s->qb = physics_quat_normalize(*rot_b);
    return 1;
}

// A capsule against a box or triangle that it already touches has no hit.
static b32 pair_capsule_touches_solid(const PairSweep* s) {
    // The solid is always handed to the core first, whichever side moves, and the bound of 0 asks
    // about the start pose with no margin.
    PhysicsContact c;
    return s->a.type == ColliderType_Capsule
               ? physics_contact_core(&s->b, s->pb, s->qb, 1.0f, &s->a, s->pa, s->qa, 1.0f, 0.0f, &c)
               : physics_contact_core(&s->a, s->pa, s->qa, 1.0f, &s->b, s->pb, s->qb, 1.0f, 0.0f, &c);
}

// The contact at A's impact position (pA + t D, or `impact` when the segment test placed it).
static i32 pair_sweep_finish(const PairSweep* s, f32 t, const v3* impact_from_hit, PhysicsShapeHit* hit) {
    // The negated test also rejects NaN and the 2.0 no-hit value.
    if (!(t <= 1.0f)) return 0;
    const v3 impact = impact_from_hit ? *impact_from_hit : v3_madd(s->pa, s->d, t);
    PhysicsContact c;
    // The core gets the shape with the higher type value first; when that is B, its points and
    // normals come back swapped and are put back into A's view below.
    const b32 a_first = s->a.type >= s->b.type;
    const i32 touched = a_first ? physics_contact_core(&s->a, impact, s->qa, 1.0f, &s->b, s->pb, s->qb, 1.0f, 1.0f, &c)
                                : physics_contact_core(&s->b, s->pb, s->qb, 1.0f, &s->a, impact, s->qa, 1.0f, 1.0f, &c);
    PhysicsShapeHit r;
    if (touched) {
        r.point = a_first ? c.point_a : c.point_b;
        r.normal_a = a_first ? c.normal_a : c.normal_b;
        r.normal_b = a_first ? c.normal_b : c.normal_a;
    } else {
        // With no contact from the core at the impact pose, the impact position stands in for the
        // point and the unit motion direction for A's normal, or zero when A does not move.
        const f32 dd = v3_dot(s->d, s->d);
        r.point = impact;
        r.normal_a = dd > 0.0f ? v3_scale(s->d, 1.0f / __builtin_sqrtf(dd)) : v3{0, 0, 0};
        r.normal_b = v3_neg(r.normal_a);
    }
    // Distance is the world length A travelled to impact, not the fraction.
    r.distance = v3_length(v3_sub(impact, s->pa));
    // A touch at the start counts only when the motion heads into B: shapes resting against each
    // other and moving apart have no contact that begins during the move.
    if (t == 0.0f && !(v3_dot(s->d, r.normal_a) > 0.0f)) return 0;
    hit->point = r.point;
    hit->normal_a = r.normal_a;
    hit->normal_b = r.normal_b;
    hit->distance = r.distance;
    return 1;
}

// A sphere moving against a sphere or capsule, in B's frame: A's centre against B grown by A's
// radius. The impact comes from the hit point.
static i32 pair_sweep_sphere_rounded(const PairSweep* s, PhysicsShapeHit* hit) {
    // Centre of A's sphere in world; the sphere's centre offset means it differs from A's
    // position.
    const v3 ca = to_world(s->a.sphere.center, s->pa, s->qa);
    const v3 probe = to_frame(ca, s->pb, s->qb), v = dir_to_frame(s->d, s->qb);
    PhysicsRayHit h;
    i32 ok;
    if (s->b.type == ColliderType_Sphere) {
        // Two spheres meet when A's centre touches B's sphere with the radii summed.
        const SphereCollider grown = {s->b.sphere.center, s->a.sphere.radius + s->b.sphere.radius};
        ok = physics_segment_vs_sphere(probe, v, &grown, &h);
    } else {
        const CapsuleCollider grown = {s->b.capsule.point_a, s->b.capsule.radius + s->a.sphere.radius,
                                       s->b.capsule.point_b};
        // A probe starting inside the grown side would report its exit: not a hit.
        ok = physics_sweep_point_segment_distance(probe, grown.point_a, grown.point_b) >= grown.radius &&
             physics_segment_vs_capsule(probe, v, &grown, &h);
    }
    if (!ok) return 0;
    // h.point is A's centre at impact in B's frame; taking it to world and removing the centre
    // offset gives A's position. With pa = (0, 0, 0), ca = (1, 0, 0) and a hit centre at (5, 0,
    // 0), impact = (4, 0, 0).
    const v3 impact = v3_sub(v3_add(s->pa, to_world(h.point, s->pb, s->qb)), ca);
    return pair_sweep_finish(s, h.fraction, &impact, hit);
}

// A capsule moving against a sphere, in A's frame: B's centre moving by -D against A grown by B's
// radius.
static i32 pair_sweep_capsule_sphere(const PairSweep* s, PhysicsShapeHit* hit) {
    const v3 cb = to_world(s->b.sphere.center, s->pb, s->qb);
    // Roles reversed: B's centre moves by -D in A's frame, which gives the same fraction as A
    // moving by D.
    const v3 probe = to_frame(cb, s->pa, s->qa), v = dir_to_frame(v3_neg(s->d), s->qa);
    const CapsuleCollider grown = {s->a.capsule.point_a, s->a.capsule.radius + s->b.sphere.radius, s->a.capsule.point_b};
    PhysicsRayHit h;
    if (!(physics_sweep_point_segment_distance(probe, grown.point_a, grown.point_b) >= grown.radius &&
          physics_segment_vs_capsule(probe, v, &grown, &h)))
        return 0;
    // h.point is B's centre relative to A's impact position in A's frame, so that position is cb
    // minus the rotated hit point.
    const v3 impact = v3_sub(cb, physics_rotate(s->qa, h.point));
    return pair_sweep_finish(s, h.fraction, &impact, hit);
}

// A sphere against a box or triangle (either one moving), in the solid's frame.
static i32 pair_sweep_sphere_solid(const PairSweep* s, PhysicsShapeHit* hit) {
    const b32 a_sphere = s->a.type == ColliderType_Sphere;
    const Collider* sph = a_sphere ? &s->a : &s->b;
    const Collider* solid = a_sphere ? &s->b : &s->a;
    // ps/qs pose the sphere and pf/qf the solid, whichever of A and B each is; when the sphere is
    // B the relative motion is -D, which gives the same fraction.
    const v3 ps = a_sphere ? s->pa : s->pb, pf = a_sphere ? s->pb : s->pa;
    const quat qs = a_sphere ? s->qa : s->qb, qf = a_sphere ? s->qb : s->qa;
    const v3 probe = to_frame(to_world(sph->sphere.center, ps, qs), pf, qf);
    const v3 v = dir_to_frame(a_sphere ? s->d : v3_neg(s->d), qf);
    f32 t;
    const i32 ok = solid->type == ColliderType_Box
                       ? physics_segment_vs_rounded_box(probe, v, &solid->box, sph->sphere.radius, &t)
                       : physics_segment_vs_rounded_triangle(probe, v, solid->triangle.point_a, solid->triangle.point_b,
                                                             solid->triangle.point_c, sph->sphere.radius, &t);
    // No impact is passed, so pair_sweep_finish places A at pa + t D.
    return ok ? pair_sweep_finish(s, t, nullptr, hit) : 0;
}

// Two capsules, in the world: the difference quad of the two axes from the origin along -D.
static i32 pair_sweep_capsules(const PairSweep* s, PhysicsShapeHit* hit) {
    // Both axes in world: the quad spans all differences between A's axis and B's axis, and the
    // origin moving along -D meets it, rounded by the summed radii, at the fraction where the
    // capsules touch.
    const v3 a0 = to_world(s->a.capsule.point_a, s->pa, s->qa), a1 = to_world(s->a.capsule.point_b, s->pa, s->qa);
    const v3 e0 = to_world(s->b.capsule.point_a, s->pb, s->qb), e1 = to_world(s->b.capsule.point_b, s->pb, s->qb);
    f32 t;
    if (!physics_segment_vs_rounded_quad(v3{0, 0, 0}, v3_neg(s->d), v3_sub(a0, e0), v3_sub(a0, e1), v3_sub(a1, e1),
                                         v3_sub(a1, e0), s->a.capsule.radius + s->b.capsule.radius, &t))
        return 0;
    return pair_sweep_finish(s, t, nullptr, hit);
}

// A capsule against a box or triangle (either one moving), in the solid's frame.
static i32 pair_sweep_capsule_solid(const PairSweep* s, PhysicsShapeHit* hit) {
    // Pairs already in contact at the start are turned away here, before any fraction is computed.
    if (pair_capsule_touches_solid(s)) return 0;
    const b32 a_capsule = s->a.type == ColliderType_Capsule;
    const Collider* cap = a_capsule ? &s->a : &s->b;
    const Collider* solid = a_capsule ? &s->b : &s->a;
    const v3 pc = a_capsule ? s->pa : s->pb, pf = a_capsule ? s->pb : s->pa;
    const quat qc = a_capsule ? s->qa : s->qb, qf = a_capsule ? s->qb : s->qa;
    // Capsule ends taken to world and then into the solid's frame; v is the capsule's motion
    // relative to the solid.
    const v3 ea = to_frame(to_world(cap->capsule.point_a, pc, qc), pf, qf);
    const v3 eb = to_frame(to_world(cap->capsule.point_b, pc, qc), pf, qf);
    const v3 v = dir_to_frame(a_capsule ? s->d : v3_neg(s->d), qf);
    const f32 t = solid->type == ColliderType_Box
                      ? capsule_box_fraction(ea, eb, cap->capsule.radius, &solid->box, v)
                      : capsule_triangle_fraction(ea, eb, cap->capsule.radius, &solid->triangle, v);
    // t may still be 2.0 when no test hit, which pair_sweep_finish rejects.
    return pair_sweep_finish(s, t, nullptr, hit);
}

// Expands inside the public pair functions and uses their parameter names pos_a, rot_a, scale_a,
// end_a, pos_b, rot_b and scale_b; sizeof(*a) gives the concrete shape size for the copy.
#define PAIR_SWEEP_BEGIN(s, kind_a, a, kind_b, b)                                                               \
    pair_sweep_begin(&s, ColliderType_##kind_a, a, sizeof(*a), pos_a, rot_a, scale_a, end_a, ColliderType_##kind_b, b, \
                     sizeof(*b), pos_b, rot_b, scale_b)

// Each public pair sweep validates and copies both shapes, then runs the solver for its type pair;
// it returns 0 on an unusable scale.
i32 physics_sweep_sphere_sphere(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Sphere, a, Sphere, b) ? pair_sweep_sphere_rounded(&s, hit) : 0;
}

i32 physics_sweep_sphere_capsule(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                 const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                 f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Sphere, a, Capsule, b) ? pair_sweep_sphere_rounded(&s, hit) : 0;
}

i32 physics_sweep_capsule_sphere(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                 const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                 f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Capsule, a, Sphere, b) ? pair_sweep_capsule_sphere(&s, hit) : 0;
}

// Sphere-box and box-sphere share one solver, which finds the sphere by type and negates the
// motion when the box is the moving side.
i32 physics_sweep_sphere_box(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                             const v3* end_a, const BoxCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                             PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Sphere, a, Box, b) ? pair_sweep_sphere_solid(&s, hit) : 0;
}

i32 physics_sweep_box_sphere(const BoxCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                             const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                             PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Box, a, Sphere, b) ? pair_sweep_sphere_solid(&s, hit) : 0;
}

i32 physics_sweep_sphere_triangle(const SphereCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const TriangleCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Sphere, a, Triangle, b) ? pair_sweep_sphere_solid(&s, hit) : 0;
}

i32 physics_sweep_triangle_sphere(const TriangleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const SphereCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Triangle, a, Sphere, b) ? pair_sweep_sphere_solid(&s, hit) : 0;
}

i32 physics_sweep_capsule_capsule(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                  const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                  f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Capsule, a, Capsule, b) ? pair_sweep_capsules(&s, hit) : 0;
}

i32 physics_sweep_capsule_box(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                              const v3* end_a, const BoxCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                              PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Capsule, a, Box, b) ? pair_sweep_capsule_solid(&s, hit) : 0;
}

i32 physics_sweep_box_capsule(const BoxCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                              const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b, f32 scale_b,
                              PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Box, a, Capsule, b) ? pair_sweep_capsule_solid(&s, hit) : 0;
}

i32 physics_sweep_capsule_triangle(const CapsuleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                   const v3* end_a, const TriangleCollider* b, const v3* pos_b, const quat* rot_b,
                                   f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Capsule, a, Triangle, b) ? pair_sweep_capsule_solid(&s, hit) : 0;
}

i32 physics_sweep_triangle_capsule(const TriangleCollider* a, const v3* pos_a, const quat* rot_a, f32 scale_a,
                                   const v3* end_a, const CapsuleCollider* b, const v3* pos_b, const quat* rot_b,
                                   f32 scale_b, PhysicsShapeHit* hit) {
    PairSweep s;
    return PAIR_SWEEP_BEGIN(s, Triangle, a, Capsule, b) ? pair_sweep_capsule_solid(&s, hit) : 0;
}

#undef PAIR_SWEEP_BEGIN

// The two types are packed into one switch key. Box and triangle pairs among themselves have no
// case and return 0 here, which sends physics_sweep_vs_collider on to its portal sweep; types
// above triangle return 0 at once.
i32 physics_pair_dispatch(const Collider* a, const v3* pos_a, const quat* rot_a, f32 scale_a, const v3* end_a,
                          const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* hit) {
    enum { S = ColliderType_Sphere, C = ColliderType_Capsule, B = ColliderType_Box, T = ColliderType_Triangle };
    if (a->type > T || b->type > T) return 0;
    switch (a->type * 4 + b->type) {
#define PAIR_SWEEP_CASE(ka, kb, fn, ra, rb) \
    case ka * 4 + kb: return fn(&a->ra, pos_a, rot_a, scale_a, end_a, &b->rb, pos_b, rot_b, scale_b, hit);
        PAIR_SWEEP_CASE(S, S, physics_sweep_sphere_sphere, sphere, sphere)
        PAIR_SWEEP_CASE(S, C, physics_sweep_sphere_capsule, sphere, capsule)
        PAIR_SWEEP_CASE(S, B, physics_sweep_sphere_box, sphere, box)
        PAIR_SWEEP_CASE(S, T, physics_sweep_sphere_triangle, sphere, triangle)
        PAIR_SWEEP_CASE(C, S, physics_sweep_capsule_sphere, capsule, sphere)
        PAIR_SWEEP_CASE(C, C, physics_sweep_capsule_capsule, capsule, capsule)
        PAIR_SWEEP_CASE(C, B, physics_sweep_capsule_box, capsule, box)
        PAIR_SWEEP_CASE(C, T, physics_sweep_capsule_triangle, capsule, triangle)
        PAIR_SWEEP_CASE(B, S, physics_sweep_box_sphere, box, sphere)
        PAIR_SWEEP_CASE(B, C, physics_sweep_box_capsule, box, capsule)
        PAIR_SWEEP_CASE(T, S, physics_sweep_triangle_sphere, triangle, sphere)
        PAIR_SWEEP_CASE(T, C, physics_sweep_triangle_capsule, triangle, capsule)
#undef PAIR_SWEEP_CASE
        default: return 0;
    }
}

// --- Sweeps against terrain and meshes ---------------------------------------------------------

f32 physics_ray_box_entry(v3 origin, v3 dir, v3 lo, v3 hi) {
    // Slab test returning the parameter along dir at which the ray enters the box, or the large
    // value on a miss; dir is not normalised, so passing the whole motion gives a fraction. A ray
    // starting inside gives a negative entry. Origin (0, 0, 0), dir (2, 0, 0) and x in [1, 3],
    // with y and z holding 0, give t = 0.5.
    const f32 big = 3.4028235e38f;
    f32 t_near = -big, t_far = big;
    for (u32 i = 0; i < 3; ++i) {
        const f32 o = v3_at(origin, i), d = v3_at(dir, i), a = v3_at(lo, i), b = v3_at(hi, i);
        // A ray parallel to this slab misses unless the origin already lies between its planes.
        if (__builtin_fabsf(d) < 1e-12f) {
            if (o < a || o > b) return big;
            continue;
        }
        const f32 t1 = (a - o) / d, t2 = (b - o) / d;
        t_near = __builtin_fmaxf(t_near, __builtin_fminf(t1, t2));
        t_far = __builtin_fminf(t_far, __builtin_fmaxf(t1, t2));
        if (t_far < t_near) return big;
    }
    // The whole box lies behind the origin.
    if (t_far < 0.0f) return big;
    return t_near;
}

static u32 cell_diagonal(const TerrainCollider* t, i32 row, i32 col) {
    // Each block holds 8 x 8 cells, and the cell's diagonal bit sits at 8 * (row % 8) + col % 8 of
    // the 64-bit mask.
    const TerrainBlock* p = &t->patches[(row / 8) * t->patches_per_row + col / 8];
    return (u32)((p->diagonal >> (8 * (row % 8) + col % 8)) & 1u);
}

v3* terrain_collider_edge_neighbour_normal(v3* out, const TerrainCollider* t, i32 row, i32 col, u32 diagonal,
                                           u32 triangle, u32 edge) {
    *out = v3{0, 0, 0};
    // (row offset, col offset, triangle) per table entry; triangle 2 = decided by that cell's diagonal.
    enum { ABOVE = 2, BELOW = 3 };
    static const i32 table[2][2][3][3] = {
        // diagonal 0
        {{{0, -1, 1}, {1, 0, ABOVE}, {0, 0, 1}}, {{0, 0, 0}, {0, 1, 0}, {-1, 0, BELOW}}},
        // diagonal 1
        {{{0, -1, 1}, {0, 0, 1}, {-1, 0, BELOW}}, {{1, 0, ABOVE}, {0, 1, 0}, {0, 0, 0}}},
    };
    // The table is indexed by this cell's diagonal, the triangle and the edge, giving the
    // neighbour's row and column offsets and which of its triangles shares the edge.
    const i32* e = table[diagonal & 1][triangle & 1][edge % 3];
    const i32 r = row + e[0], c = col + e[1];
    // A neighbour off the grid, or a terrain with no patches, leaves the zero normal that callers
    // read as no neighbour.
    if (r < 0 || c < 0 || r >= t->rows || c >= t->cols || !t->patches) return out;
    u32 tri = (u32)e[2];
    // For these two entries the neighbour's own diagonal decides which of its triangles borders
    // the edge.
    if (e[2] == ABOVE) tri = cell_diagonal(t, r, c) ? 0u : 1u;
    if (e[2] == BELOW) tri = cell_diagonal(t, r, c) ? 1u : 0u;
    return terrain_collider_triangle_normal(out, t, r, c, tri);
}

v3* physics_contact_normal_filter(v3* out, const f32 tri[9], v3 nf, u32 sharp, v3 p, v3 n) {
    // With no sharp edge the face normal is always used; a normal already very close to the face
    // normal is kept as is.
    if (!sharp) return *out = nf, out;
    if (v3_dot(n, nf) > v3_length(n) * 0.999848f) return *out = n, out;
    const v3 p0 = {tri[0], tri[1], tri[2]}, p1 = {tri[3], tri[4], tri[5]}, p2 = {tri[6], tri[7], tri[8]};
    const v3 e1 = v3_sub(p1, p0), e2 = v3_sub(p2, p0), w = v3_sub(p, p0);
    const f32 d11 = v3_dot(e1, e1), d22 = v3_dot(e2, e2), d12 = v3_dot(e1, e2);
    const f32 den = d22 * d11 - d12 * d12;
    // Degenerate triangle: barycentrics cannot be solved, so the given normal is kept.
    if (den < 1e-20f) return *out = n, out;
    // Barycentric weights of p: r for p0, s for p1, t for p2; bit e stands for the edge from point
    // e to point e + 1.
    const f32 s = (v3_dot(w, e1) * d22 - v3_dot(w, e2) * d12) / den;
    const f32 t = (v3_dot(w, e2) * d11 - v3_dot(w, e1) * d12) / den;
    const f32 r = 1.0f - s - t;
    u32 need;
    // A weight near 1 puts p at a vertex, which needs either of its two edges; a weight near 0
    // puts p on the opposite edge. At the midpoint of p0-p1, r = s = 0.5 and t = 0, so need = 1
    // and n is kept only when edge 0 is sharp; interior points always take nf.
    if (r > 0.9999f)
        need = 1u | 4u;
    else if (s > 0.9999f)
        need = 1u | 2u;
    else if (t > 0.9999f)
        need = 2u | 4u;
    else if (r < 1e-4f)
        need = 2u;
    else if (s < 1e-4f)
        need = 4u;
    else if (t < 1e-4f)
        need = 1u;
    else
        need = 0;
    *out = (sharp & need) ? n : nf;
    return out;
}

// Per-sweep state for the terrain walk, all in terrain-local coordinates divided by the terrain
// scale: m and len are the motion and its length, c0 and e0 are the centre and half extent of A's
// start box, and feature is 2 * cell + triangle of the best hit.
struct TerrainSweep {
    const TerrainCollider* t;
    const Collider* a;
    v3 start, target;
    quat rot;
    f32 scale;
    v3 m;
    f32 len;
    v3 c0, e0;
    PhysicsShapeHit best;
    u32 feature;
    b32 found;
};

static void terrain_sweep_triangle(TerrainSweep* s, const f32 q[9], u32 feature) {
    const v3 p0 = {q[0], q[1], q[2]}, p1 = {q[3], q[4], q[5]}, p2 = {q[6], q[7], q[8]};
    // Face normal flipped to point up so the cull works whatever the winding; triangles whose
    // upward side faces along the motion are skipped, while motion parallel to the face is still
    // swept.
    v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
    if (n.y < 0.0f) n = v3_neg(n);
    if (v3_dot(n, s->m) > 0.0f) return;
    Collider tri;
    memset(&tri, 0, sizeof(tri));
    tri.type = ColliderType_Triangle;
    tri.triangle = TriangleCollider{p0, p1, p2};
    const v3 zero = {0, 0, 0};
    PhysicsShapeHit h;
    if (!physics_sweep_vs_collider(s->a, &s->start, &s->rot, s->scale, &s->target, &tri, &zero, &kPhysicsSweepIdentity, 1.0f, &h)) return;
    // Ties keep the hit found first.
    if (s->found && !(h.distance < s->best.distance)) return;
    s->best = h;
    s->feature = feature;
    s->found = 1;
}

void physics_terrain_sweep_cells(const TerrainBlock* block, u64 cells, void* user) {
    TerrainSweep* s = (TerrainSweep*)user;
    const TerrainCollider* t = s->t;
    const v3 sc = t->scale;
    // Visits the set bits of the 64-bit cell mask by clearing the lowest each round; bit k is row
    // k / 8 and column k % 8 of the block.
    for (u64 mask = cells; mask; mask &= mask - 1) {
        const u32 k = (u32)__builtin_ctzll(mask);
        const i32 row = block->z0 + (i32)(k / 8), col = block->x0 + (i32)(k % 8);
        if (row >= t->rows || col >= t->cols) continue;
        // Cell bounds in terrain space: x and z from the cell indices, y from the cell's height
        // range, each grown by A's half extents so a ray from A's box centre stands in for the
        // moving box.
        const v3 lo = {(f32)col * sc.x - s->e0.x, (f32)block->cell_min[k] * sc.y - s->e0.y, (f32)row * sc.z - s->e0.z};
        const v3 hi = {(f32)(col + 1) * sc.x + s->e0.x, (f32)block->cell_max[k] * sc.y + s->e0.y, (f32)(row + 1) * sc.z + s->e0.z};
        const f32 entry = physics_ray_box_entry(s->c0, s->m, lo, hi);
        // Skips cells entered beyond the motion (this also covers the miss value) and cells whose
        // entry distance is already no nearer than the best hit.
        if (entry > 1.0f || (s->found && s->best.distance <= entry * s->len)) continue;
        f32 tri[2][9];
        terrain_collider_cell_triangles(t, row, col, (u32)((block->diagonal >> k) & 1u), tri[0], tri[1]);
        // Feature id 2 * (row * cols + col), plus 1 for the second triangle; only triangles whose
        // bit is set in first or second are tested.
        const u32 f = 2u * (u32)(row * t->cols + col);
        if ((block->first >> k) & 1u) terrain_sweep_triangle(s, tri[0], f);
        if ((block->second >> k) & 1u) terrain_sweep_triangle(s, tri[1], f + 1);
    }
}

static i32 clamped_floor_index(f32 v, f32 lo, f32 hi) {
    // Clamps before the integer cast; NaN fails the first test and becomes lo.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return (i32)v;
}

i32 physics_sweep_vs_terrain(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                             const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out) {
    // Terrain moving into a shape is swept the other way: the shape moves by -d against the still
    // terrain, then the point is moved forward by the travelled share of d and the normals are
    // swapped; terrain against terrain gives no hit.
    if (a->type == ColliderType_Terrain) {
        if (b->type == ColliderType_Terrain) return 0;
        const v3 d = v3_sub(*target, *start);
        const f32 dl = v3_length(d);
        if (dl < 1e-10f) return 0;
        const v3 b_target = v3_sub(*pos_b, d);
        PhysicsShapeHit h;
        if (!physics_sweep_vs_terrain(b, pos_b, rot_b, scale_b, &b_target, a, start, rot_a, scale_a, &h)) return 0;
        out->point = v3_madd(h.point, d, h.distance / dl);
        out->normal_a = h.normal_b;
        out->normal_b = h.normal_a;
        out->distance = h.distance;
        out->feature = h.feature;
        return 1;
    }
    if (!physics_sweep_usable_scale(scale_a) || !physics_sweep_usable_scale(scale_b)) return 0;
    const TerrainCollider* t = &b->terrain;
    TerrainSweep s;
    memset(&s, 0, sizeof(s));
    s.t = t;
    s.a = a;
    // Start, target and the relative rotation and scale of A are taken into the terrain's unscaled
    // local frame, so the cells can be indexed straight from coordinates.
    const quat q = quat_conj(physics_quat_normalize(*rot_b));
    s.start = v3_scale(physics_rotate(q, v3_sub(*start, *pos_b)), 1.0f / scale_b);
    s.target = v3_scale(physics_rotate(q, v3_sub(*target, *pos_b)), 1.0f / scale_b);
    s.rot = quat_mul(quat_conj(*rot_b), *rot_a);
    s.scale = scale_a / scale_b;
    s.m = v3_sub(s.target, s.start);
    s.len = v3_length(s.m);
    // No motion or no patch data gives no hit.
    if (s.len < 1e-10f || !t->patches) return 0;
    f32 box[6];
    physics_collider_aabb(box, a, s.start, s.rot, s.scale);
    s.c0 = v3{(box[0] + box[3]) * 0.5f, (box[1] + box[4]) * 0.5f, (box[2] + box[5]) * 0.5f};
    s.e0 = v3{(box[3] - box[0]) * 0.5f, (box[4] - box[1]) * 0.5f, (box[5] - box[2]) * 0.5f};
    // The start box is stretched over the motion to bound every cell the sweep can reach.
    const f32 mv[3] = {s.m.x, s.m.y, s.m.z};
    for (u32 i = 0; i < 3; ++i) {
        box[i] = __builtin_fminf(box[i], box[i] + mv[i]);
        box[i + 3] = __builtin_fmaxf(box[i + 3], box[i + 3] + mv[i]);
    }
    // A zero terrain scale maps every coordinate to index 0 rather than dividing by zero.
    const f32 ix = t->scale.x > 0.0f ? 1.0f / t->scale.x : 0.0f;
    const f32 iy = t->scale.y > 0.0f ? 1.0f / t->scale.y : 0.0f;
    const f32 iz = t->scale.z > 0.0f ? 1.0f / t->scale.z : 0.0f;
    const f32 cols = (f32)t->cols, rows = (f32)t->rows;
    // Cell ranges are clamped to [-1, cols] and [-1, rows]; with scale.x = 2 and the box spanning
    // x 2.5 to 7.1, columns 1 to 3 are walked. Heights are floored and ceiled so the band covers
    // the box, and clamped to the i16 range the walk takes.
    const i32 x0 = clamped_floor_index(__builtin_floorf(box[0] * ix), -1.0f, cols);
    const i32 x1 = clamped_floor_index(__builtin_floorf(box[3] * ix), -1.0f, cols);
    const i32 z0 = clamped_floor_index(__builtin_floorf(box[2] * iz), -1.0f, rows);
    const i32 z1 = clamped_floor_index(__builtin_floorf(box[5] * iz), -1.0f, rows);
    const i32 h0 = clamped_floor_index(__builtin_floorf(box[1] * iy), -32768.0f, 32767.0f);
    const i32 h1 = clamped_floor_index(__builtin_ceilf(box[4] * iy), -32768.0f, 32767.0f);
    terrain_collider_walk(t, x0, z0, x1, z1, (i16)h0, (i16)h1, physics_terrain_sweep_cells, &s);
    if (!s.found) return 0;
    // Seams between triangles: a hit on an edge or corner that is not sharp takes the face normal.
    const u32 f = s.feature, tri_no = f & 1u, cell = f >> 1;
    // Feature split back into triangle number and cell, then row and column.
    const i32 row = (i32)(cell / (u32)t->cols), col = (i32)(cell % (u32)t->cols);
    const u32 diag = cell_diagonal(t, row, col);
    f32 tri[2][9];
    terrain_collider_cell_triangles(t, row, col, diag, tri[0], tri[1]);
    const f32* q9 = tri[tri_no];
    const v3 p[3] = {{q9[0], q9[1], q9[2]}, {q9[3], q9[4], q9[5]}, {q9[6], q9[7], q9[8]}};
    v3 nf = v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0]));
    // sigma records the upward flip so edge vectors follow the winding the flipped normal implies.
    f32 sigma = 1.0f;
    if (nf.y < 0.0f) nf = v3_neg(nf), sigma = -1.0f;
    const f32 nl = v3_length(nf);
    nf = nl > 0.0f ? v3_scale(nf, 1.0f / nl) : v3{0, 0, 0};
    u32 sharp = 0;
    for (u32 e = 0; e < 3; ++e) {
        v3 nb;
        terrain_collider_edge_neighbour_normal(&nb, t, row, col, diag, tri_no, e);
        const f32 delta = v3_dot(nf, nb);
        const v3 ev = v3_scale(v3_sub(p[(e + 1) % 3], p[e]), sigma);
        const f32 tau = v3_dot(ev, v3_cross(nf, nb));
        const b32 missing = v3_dot(nb, nb) == 0.0f;
        // An edge counts as sharp when it has no neighbour, when the neighbour faces nearly the
        // opposite way, or when the fold's sign tau is non-negative and the two normals differ by
        // more than the threshold.
        if (missing || delta < -0.999848f || (tau >= 0.0f && delta < 0.996195f)) sharp |= 1u << e;
    }
    PhysicsShapeHit h = s.best;
    // With all three edges sharp the core's normal stands; otherwise it passes through the filter
    // and is renormalised.
    if (sharp != 7u) {
        v3 n;
        physics_contact_normal_filter(&n, q9, nf, sharp, h.point, h.normal_b);
        n = v3_normalize_or_zero(n);
        h.normal_b = n;
        h.normal_a = v3_neg(n);
    }
    // Back to world: the point through the full pose and scale, normals rotated only, distance
    // multiplied by scale_b since the sweep ran in units divided by it.
    out->point = physics_point_to_world(h.point, *pos_b, *rot_b, scale_b);
    out->normal_a = physics_rotate_vector(*rot_b, h.normal_a);
    out->normal_b = physics_rotate_vector(*rot_b, h.normal_b);
    out->distance = scale_b * h.distance;
    out->feature = f;
    return 1;
}

// State shared with the per-triangle callback; b_is_mesh tells which side is the mesh, and the
// other side's collider is swept against each of its triangles.
struct MeshSweep {
    const Collider* a;
    const Collider* b;
    v3 start, target, pos_b;
    quat rot_a, rot_b;
    f32 scale_a, scale_b;
    b32 b_is_mesh;
    const TriangleCollider* triangles;
    u32 count;
    PhysicsShapeHit best;
    b32 found;
};

i32 physics_mesh_sweep_triangle(i32 i, void* user) {
    MeshSweep* s = (MeshSweep*)user;
    // Indices outside the triangle array are ignored; the callback returns 1 in every case.
    if ((u32)i >= s->count) return 1;
    Collider tri;
    memset(&tri, 0, sizeof(tri));
    tri.type = ColliderType_Triangle;
    tri.triangle = s->triangles[i];
    PhysicsShapeHit h;
    // The triangle takes the mesh's place with the mesh's own pose and scale, so it moves when the
    // mesh is A and stays put when the mesh is B.
    const i32 ok = s->b_is_mesh ? physics_sweep_vs_collider(s->a, &s->start, &s->rot_a, s->scale_a, &s->target, &tri,
                                                            &s->pos_b, &s->rot_b, s->scale_b, &h)
                                : physics_sweep_vs_collider(&tri, &s->start, &s->rot_a, s->scale_a, &s->target, s->b,
                                                            &s->pos_b, &s->rot_b, s->scale_b, &h);
    // feature records the triangle index; ties keep the triangle found first.
    if (ok && (!s->found || h.distance < s->best.distance)) {
        h.feature = (u32)i;
        s->best = h;
        s->found = 1;
    }
    return 1;
}

i32 physics_sweep_vs_mesh(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                          const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out) {
    if (!physics_sweep_usable_scale(scale_a) || !physics_sweep_usable_scale(scale_b)) return 0;
    MeshSweep s;
    memset(&s, 0, sizeof(s));
    s.a = a;
    s.b = b;
    s.start = *start;
    s.target = *target;
    s.pos_b = *pos_b;
    s.rot_a = *rot_a;
    s.rot_b = *rot_b;
    s.scale_a = scale_a;
    s.scale_b = scale_b;
    s.b_is_mesh = b->type == ColliderType_TriMesh;
    const MeshColliderBlob* mesh = s.b_is_mesh ? b->trimesh : a->trimesh;
    // count receives the number of triangles; an empty mesh gives no hit.
    s.triangles = (const TriangleCollider*)blob_ptr_get(&mesh->triangles, "TriangleCollider", 36, &s.count);
    if (s.count == 0) return 0;
    f32 box[6];
    // With the mesh as B, A's box swept over the motion is taken into the mesh's local frame to
    // pick triangles; with the mesh as A, its whole bounds are used, so every triangle is tested.
    if (s.b_is_mesh) {
        f32 world[6];
        physics_collider_aabb(world, a, *start, *rot_a, scale_a);
        const v3 d = v3_sub(*target, *start);
        const f32 dv[3] = {d.x, d.y, d.z};
        for (u32 i = 0; i < 3; ++i) {
            world[i] = __builtin_fminf(world[i], world[i] + dv[i]);
            world[i + 3] = __builtin_fmaxf(world[i + 3], world[i + 3] + dv[i]);
        }
        mesh_collider_local_aabb(box, world, *pos_b, *rot_b, scale_b);
    } else {
        box[0] = mesh->bounds_min.x, box[1] = mesh->bounds_min.y, box[2] = mesh->bounds_min.z;
        box[3] = mesh->bounds_max.x, box[4] = mesh->bounds_max.y, box[5] = mesh->bounds_max.z;
    }
    mesh_collider_query_aabb(mesh, box, physics_mesh_sweep_triangle, &s);
    if (!s.found) return 0;
    *out = s.best;
    return 1;
}

static b32 solid_kind(u32 t) { return t == ColliderType_Box || t == ColliderType_Triangle; }

i32 physics_sweep_vs_collider(const Collider* a, const v3* start, const quat* rot_a, f32 scale_a, const v3* target,
                              const Collider* b, const v3* pos_b, const quat* rot_b, f32 scale_b, PhysicsShapeHit* out) {
    if (!physics_sweep_usable_scale(scale_a) || !physics_sweep_usable_scale(scale_b)) return 0;
    // Meshes are checked before terrain, so a mesh against terrain goes down the mesh path and
    // each triangle then takes the terrain path.
    if (a->type == ColliderType_TriMesh || b->type == ColliderType_TriMesh)
        return physics_sweep_vs_mesh(a, start, rot_a, scale_a, target, b, pos_b, rot_b, scale_b, out);
    if (a->type == ColliderType_Terrain || b->type == ColliderType_Terrain)
        return physics_sweep_vs_terrain(a, start, rot_a, scale_a, target, b, pos_b, rot_b, scale_b, out);
    // Sphere and capsule pairs report feature all-ones, unlike the triangle index from meshes or
    // the cell-based id from terrain.
    if (physics_pair_dispatch(a, start, rot_a, scale_a, target, b, pos_b, rot_b, scale_b, out)) {
        out->feature = 0xFFFFFFFFu;
        return 1;
    }
    if (!solid_kind(a->type) || !solid_kind(b->type)) return 0;
    // Box and triangle pairs: the portal sweep in A's local frame divided by A's scale.
    const quat q = quat_conj(physics_quat_normalize(*rot_a));
    Collider bs = *b;
    physics_collider_scale(&bs, scale_b / scale_a);
    v3 bp = v3_scale(physics_rotate(q, v3_sub(*pos_b, *start)), 1.0f / scale_a);
    const quat bq = quat_mul(q, *rot_b);
    const v3 m = v3_scale(physics_rotate(q, v3_sub(*target, *start)), 1.0f / scale_a);
    const f32 len = v3_length(m);
    if (len < 1e-10f) return 0;
    const v3 dir = v3_scale(m, 1.0f / len);
    const v3 ndir = v3_neg(dir);
    // low and high bound the projection of A minus B onto dir; moving A by s shifts it to [low +
    // s, high + s], so it can reach the origin within the travel only if low <= 0 and high + len
    // >= 0.
    const f32 low = v3_dot(v3_sub(physics_support_local(a, &ndir).point, physics_support_posed(&bs, &dir, &bp, &bq).point), dir);
    const f32 high = v3_dot(v3_sub(physics_support_local(a, &dir).point, physics_support_posed(&bs, &ndir, &bp, &bq).point), dir);
    if (low > 0.0f || high + len < 0.0f) return 0;
    PhysicsSupportPoint m1, m2, m3;
    const PhysicsSupportPoint h = physics_minkowski_support(a, &bs, &bp, &bq, dir);
    // The portal search on the difference along dir yields two portal vertices, or none when the
    // motion line misses it.
    if (!physics_portal_search(a, &bs, &bp, &bq, dir, h, &m1, &m2)) return 0;
    // B is moved by low along dir and the two portal vertices are rebuilt from their feature ids
    // at that pose.
    bp = v3_madd(bp, dir, low);
    m1 = physics_minkowski_vertex(a, &bs, &bp, &bq, m1.feature);
    m2 = physics_minkowski_vertex(a, &bs, &bp, &bq, m2.feature);
    // The portal winds counter-clockwise around dir, the way the enclosing step closes it.
    if (v3_dot(v3_cross(m1.point, m2.point), dir) < 0.0f) {
        const PhysicsSupportPoint t = m1;
        m1 = m2;
        m2 = t;
    }
    v3 n = v3_cross(v3_sub(m2.point, m1.point), dir);
    if (v3_dot(n, n) < 1e-10f) n = physics_perpendicular(&dir);
    m3 = physics_minkowski_support(a, &bs, &bp, &bq, n);
    physics_portal_enclose(a, &bs, &bp, &bq, dir, &m1, &m2, &m3);
    const f32 depth = physics_portal_depth(a, &bs, &bp, &bq, dir, &m1, &m2, &m3);
    // Travel along dir until touching, from the shift low and the portal depth at the shifted
    // pose; values outside [0, len] are no hit in this move.
    const f32 s = -low - depth;
    if (s > len || s < 0.0f) return 0;
    // Back to world length through A's scale, then along the world motion to A's impact position.
    const f32 travel = s * scale_a;
    const v3 motion = v3_sub(*target, *start);
    const f32 ml = v3_length(motion);
    const v3 impact = ml > 0.0f ? v3_madd(*start, motion, travel / ml) : *start;
    PhysicsContact c;
    PhysicsShapeHit r;
    // The portal search can accept a line that passes D by (its in-plane stops are heuristics);
    // an impact pose at which the shapes are still apart is no hit.
    if (!physics_contact_core(a, impact, *rot_a, scale_a, b, *pos_b, *rot_b, scale_b, 1.0f, &c) ||
        c.distance > 1e-3f * scale_a)
        return 0;
    r.point = c.point_b;
    r.normal_a = c.normal_a;
    r.normal_b = c.normal_b;
    // A touch at the start counts only when the motion heads into B.
    if (travel == 0.0f && !(v3_dot(motion, r.normal_a) > 0.0f)) return 0;
    r.distance = travel;
    r.feature = 0xFFFFFFFFu;
    *out = r;
    return 1;
}

struct ShapeCast {
    const Collider* c;
    v3 pos;
    quat rot;
    f32 scale;
    v3 target;
    PhysicsShapeHit best;
    u32 best_id;
    b32 found;
};

// After each hit the target is pulled in to the hit distance, so later candidates are swept over a
// shorter move and can only replace the best with a nearer hit; ties keep the first.
static void cast_candidate(const PhysicsQueryCandidate* cand, void* user) {
    ShapeCast* s = (ShapeCast*)user;
    PhysicsShapeHit h;
    if (!physics_sweep_vs_collider(s->c, &s->pos, &s->rot, s->scale, &s->target, &cand->body.collider, &cand->body.pos,
                                   &cand->body.rot, cand->body.scale, &h))
        return;
    if (s->found && !(h.distance < s->best.distance)) return;
    s->best = h;
    s->best_id = cand->id;
    s->found = 1;
    const v3 d = v3_sub(s->target, s->pos);
    const f32 l = v3_length(d);
    if (l > 1e-10f) s->target = v3_madd(s->pos, d, h.distance / l);
}

i32 physics_shape_cast(const Collider* c, const v3* pos, const quat* rot, f32 scale, const v3* target,
                       const PhysicsWorld* world, u64 filter, PhysicsShapeHit* hit, u32* id) {
    if (!world) return 0;
    ShapeCast s;
    memset(&s, 0, sizeof(s));
    s.c = c;
    s.pos = *pos;
    s.rot = *rot;
    s.scale = scale;
    s.target = *target;
    f32 box[6];
    // A's box stretched over the motion selects the candidates, with no bodies excluded; hit and
    // id are written only when something is hit, and a null world gives no hit.
    physics_collider_aabb(box, c, *pos, *rot, scale);
    const v3 d = v3_sub(*target, *pos);
    const f32 dv[3] = {d.x, d.y, d.z};
    for (u32 i = 0; i < 3; ++i) {
        box[i] = __builtin_fminf(box[i], box[i] + dv[i]);
        box[i + 3] = __builtin_fmaxf(box[i + 3], box[i + 3] + dv[i]);
    }
    const PhysicsQueryExclusion none = {nullptr, 0};
    physics_query_aabb(box, world, filter, &none, cast_candidate, &s);
    if (!s.found) return 0;
    *hit = s.best;
    *id = s.best_id;
    return 1;
}

// bound starts at the margin and is lowered to each accepted contact's distance, and the next
// candidate's core call receives that lowered bound.
struct ContactQuery {
    const Collider* c;
    v3 pos;
    quat rot;
    f32 scale;
    f32 bound;
    PhysicsContact best;
    u32 best_id;
    b32 found;
};

static void contact_candidate(const PhysicsQueryCandidate* cand, void* user) {
    ContactQuery* q = (ContactQuery*)user;
    PhysicsContact c;
    if (!physics_contact_core(q->c, q->pos, q->rot, q->scale, &cand->body.collider, cand->body.pos, cand->body.rot,
                              cand->body.scale, q->bound, &c))
        return;
    q->best = c;
    q->best_id = cand->id;
    q->found = 1;
    q->bound = c.distance;
}

i32 physics_shape_contact(const Collider* c, const v3* pos, const quat* rot, f32 scale, const PhysicsWorld* world,
                          f32 margin, u64 filter, PhysicsContact* contact, u32* id) {
    if (!world) return 0;
    ContactQuery q;
    memset(&q, 0, sizeof(q));
    q.c = c;
    q.pos = *pos;
    q.rot = *rot;
    q.scale = scale;
    q.bound = margin;
    f32 box[6];
    physics_collider_aabb(box, c, *pos, *rot, scale);
    // A positive margin grows the query box; a negative one leaves it at A's own bounds.
    const f32 grow = __builtin_fmaxf(margin, 0.0f);
    for (u32 i = 0; i < 3; ++i) box[i] -= grow, box[i + 3] += grow;
    const PhysicsQueryExclusion none = {nullptr, 0};
    physics_query_aabb(box, world, filter, &none, contact_candidate, &q);
    if (!q.found) return 0;
    *contact = q.best;
    *id = q.best_id;
    return 1;
}
