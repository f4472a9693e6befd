/*
 * Computes one closest-feature contact record for pairs of primitive colliders: spheres, capsules,
 * boxes and triangles. Each routine fills a PhysicsContact with a point and a normal on each shape
 * and a distance, and returns 0 when the shapes lie farther apart than the caller's bound. Every
 * routine except the sphere-triangle test reports a negative distance for overlap. Round shapes
 * reduce to sphere_sphere on the nearest points of their cores, with perpendicular fallback
 * normals when the cores coincide. Box against box runs a separating-axis test over both boxes'
 * face axes and the nine cross axes of their edges in A's frame, then builds a face, corner or
 * edge contact; for apart boxes it checks the result against a brute-force nearest search.
 */
#include "engine/physics/physics_pairs.h"

#include "engine/physics/physics_convex.h"
#include "engine/physics/physics_segment.h"

// fmaxf returns its other operand for a NaN, so a NaN v comes out as lo.
static inline f32 clampf(f32 v, f32 lo, f32 hi) { return __builtin_fminf(__builtin_fmaxf(v, lo), hi); }
// v / |v|, or zero when |v|^2 is not above 0.
static inline v3 unit(v3 v) {
    f32 sq = v3_length_sq(v);
    if (!(sq > 0.0f)) return v3{0, 0, 0};
    f32 len = __builtin_sqrtf(sq);
    return v3{v.x / len, v.y / len, v.z / len};
}

// s runs along p1-q1 and t along p2-q2. s is first solved for infinite lines, or set to 0 when den
// is near zero (parallel segments); t follows from s and is clamped, then s is recomputed from the
// clamped t. Example: p1 (0,0,0), q1 (2,0,0), p2 (1,1,0), q2 (1,-1,0) gives a = e = 4, b = 0, c =
// 2, f = -2 and den 16, so s = t = 0.5 and both points are (1,0,0).
void physics_segment_closest_points(v3 p1, v3 q1, v3 p2, v3 q2, v3* c1, v3* c2) {
    const v3 d1 = v3_sub(q1, p1), d2 = v3_sub(q2, p2), r = v3_sub(p2, p1);
    const f32 a = v3_dot(d1, d1), e = v3_dot(d2, d2), b = v3_dot(d1, d2), c = v3_dot(d1, r), f = v3_dot(d2, r);
    const f32 eps = 1e-10f;
    const f32 den = a * e - b * b;
    f32 s = den > eps ? clampf((e * c - f * b) / den, 0.0f, 1.0f) : 0.0f;
    // A second segment of zero length (e at most eps) pins t at p2; likewise, a first segment with
    // a at most eps keeps s at 0.
    f32 t = e > eps ? (s * b - f) / e : 0.0f;
    t = clampf(t, 0.0f, 1.0f);
    if (a > eps) s = clampf((t * b + c) / a, 0.0f, 1.0f);
    *c1 = v3_madd(p1, d1, s);
    *c2 = v3_madd(p2, d2, t);
}

// The normal runs from A's centre to B's. Coincident centres (squared gap below 1e-14) fall back
// to +Y with a centre distance of 0, so sep is -(ra + rb). Example: A at the origin with radius 1
// and B at (3,0,0) with radius 1.5 give sep 0.5, point_a (1,0,0) and point_b (1.5,0,0).
i32 physics_contact_sphere_sphere(const SphereCollider* a, const SphereCollider* b, f32 bound, PhysicsContact* out) {
    const v3 d = v3_sub(b->center, a->center);
    const f32 dd = v3_dot(d, d);
    v3 n = {0, 1, 0};
    f32 cd = 0.0f;
    if (!(dd < 1e-14f)) {
        cd = __builtin_sqrtf(dd);
        n = v3{d.x / cd, d.y / cd, d.z / cd};
    }
    const f32 sep = cd - a->radius - b->radius;
    if (sep > bound) return 0;
    out->point_a = v3_madd(a->center, n, a->radius);
    out->point_b = v3_madd(b->center, n, -b->radius);
    out->normal_a = n;
    out->normal_b = v3_neg(n);
    out->distance = sep;
    return 1;
}

i32 physics_contact_capsule_sphere(const SphereCollider* s, const CapsuleCollider* c, f32 bound, PhysicsContact* out) {
    const v3 p0 = c->point_a, d = v3_sub(c->point_b, p0);
    const f32 dd = v3_dot(d, d);
    // t is the unnormalised projection clamped to [0, dd]. For a zero-length capsule it clamps to
    // 0, so k = p0 without a division by dd.
    const f32 t = clampf(v3_dot(d, v3_sub(s->center, p0)), 0.0f, dd);
    const v3 k = t > 0.0f ? v3_madd(p0, d, t / dd) : p0;
    // The capsule's core sphere at the nearest axis point is A, and the sphere is B.
    const SphereCollider core = {k, c->radius};
    if (!physics_contact_sphere_sphere(&core, s, bound, out)) return 0;
    // A sphere centre on the axis received the +Y fallback. A capsule with a real axis replaces
    // that normal with physics_perpendicular of the axis and reports the full overlap, -(rc + rs).
    if (v3_length_sq(v3_sub(s->center, k)) < 1e-14f && (d.x != 0.0f || d.y != 0.0f || d.z != 0.0f)) {
        const v3 u = physics_perpendicular(&d);
        out->normal_a = u;
        out->normal_b = v3_neg(u);
        out->point_a = v3_madd(k, u, -c->radius);
        out->point_b = v3_madd(k, u, s->radius);
        out->distance = -(c->radius + s->radius);
    }
    return 1;
}

i32 physics_contact_sphere_box(const SphereCollider* s, const BoxCollider* box, f32 bound, PhysicsContact* out) {
    PhysicsContact pb;
    physics_point_vs_box(s->center, box, &pb);
    // Only the distance, point_b and normal_b of the point-to-box record are used; the sphere's
    // radius is subtracted from that distance.
    const f32 sep = pb.distance - s->radius;
    if (sep > bound) return 0;
    const v3 q = pb.point_b, nb = pb.normal_b;
    const v3 v = v3_sub(q, s->center);
    const f32 vv = v3_dot(v, v);
    v3 n;
    // The sphere normal points from the centre toward the box point and is reversed when the
    // centre is inside the box. A box point at the centre falls back to the box normal reversed.
    if (vv > 1e-14f) {
        const f32 len = __builtin_sqrtf(vv);
        n = v3{v.x / len, v.y / len, v.z / len};
        if (pb.distance < 0.0f) n = v3_neg(n);
    } else {
        n = v3_neg(nb);
    }
    out->point_a = v3_madd(s->center, n, s->radius);
    out->point_b = q;
    out->normal_a = n;
    out->normal_b = nb;
    out->distance = sep;
    return 1;
}

i32 physics_contact_capsule_capsule(const CapsuleCollider* a, const CapsuleCollider* b, f32 bound, PhysicsContact* out) {
    v3 ka, kb;
    // The nearest core points become two spheres. Only when those points coincide are the normals
    // rebuilt below, and the distance -(ra + rb) from sphere_sphere's coincident case is kept.
    physics_segment_closest_points(a->point_a, a->point_b, b->point_a, b->point_b, &ka, &kb);
    const SphereCollider sa = {ka, a->radius}, sb = {kb, b->radius};
    if (!physics_contact_sphere_sphere(&sa, &sb, bound, out)) return 0;
    if (!(v3_length_sq(v3_sub(kb, ka)) < 1e-14f)) return 1;
    const v3 da = v3_sub(a->point_b, a->point_a), db = v3_sub(b->point_b, b->point_a);
    const b32 a_point = v3_length_sq(da) < 1e-14f, b_point = v3_length_sq(db) < 1e-14f;
    // When both cores are points, the +Y fallback stands.
    if (a_point && b_point) return 1;
    // When A is a point, the normal comes from physics_perpendicular of B's axis.
    if (a_point) {
        const v3 u = physics_perpendicular(&db);
        out->normal_a = v3_neg(u);
        out->normal_b = u;
        out->point_a = v3_madd(ka, u, a->radius);
        out->point_b = v3_madd(kb, u, -b->radius);
        return 1;
    }
    // Crossing cores take a normal perpendicular to both axes.
    v3 n = v3_cross(da, db);
    // Parallel overlapping cores have no crossing normal: take the perpendicular of A's axis, as
    // for a degenerate B, instead of a zero normal.
    n = b_point || !(v3_length_sq(n) > 0.0f) ? physics_perpendicular(&da) : unit(n);
    out->normal_a = n;
    out->normal_b = v3_neg(n);
    out->point_a = v3_madd(ka, n, -a->radius);
    out->point_b = v3_madd(kb, n, b->radius);
    return 1;
}

// Signed squared distance of a candidate: negated when it counts as penetrating.
static inline b32 edge_better(f32 v, f32 best) {
    // Any penetrating value beats any apart one. Among penetrating values the deeper (more
    // negative) wins, and among apart values the nearer wins; for example, -0.2 beats both -0.1
    // and 0.5.
    if (v < 0.0f && best >= 0.0f) return 1;
    if (v < 0.0f && best < 0.0f) return v < best;
    if (v >= 0.0f && best >= 0.0f) return v < best;
    return 0;
}

// Coordinates are taken relative to the box centre with no rotation, so the capsule must already
// be in a frame aligned with the box's axes. The best end-point candidate, dropped onto the face
// of least penetration, is compared with the closest points between the capsule axis and the box
// edges. A is the box (point_a, normal_a) and B is the capsule.
i32 physics_contact_box_capsule(const CapsuleCollider* cap, const BoxCollider* box, f32 bound, PhysicsContact* out) {
    const v3 c = box->center, h = box->half_size;
    const v3 a = v3_sub(cap->point_a, c), b = v3_sub(cap->point_b, c), seg = v3_sub(b, a);
    const f32 r = cap->radius;
    // 1. Axis of least penetration.
    f32 p[3];
    b32 neg[3];
    for (u32 k = 0; k < 3; ++k) {
        // plus is how far the capsule's highest coordinate on axis k sits above the -h face, and
        // minus is how far its lowest sits below the +h face. The smaller is the penetration along
        // k, and neg[k] records that the -h face gave it. Example: h 1 with ends at -0.8 and -0.5
        // gives plus 0.5 and minus 1.8, so p is 0.5 on the negative face.
        const f32 plus = v3_at(h, k) + __builtin_fmaxf(v3_at(a, k), v3_at(b, k));
        const f32 minus = v3_at(h, k) - __builtin_fminf(v3_at(a, k), v3_at(b, k));
        p[k] = __builtin_fminf(plus, minus);
        neg[k] = p[k] == plus;
    }
    const f32 pmin = __builtin_fminf(p[0], __builtin_fminf(p[1], p[2]));
    // Ties go to y, then z, then x.
    const u32 k = p[1] == pmin ? 1 : (p[2] == pmin ? 2 : 0);
    // 2. End-point candidate.
    v3 e;
    // e is the end that set p[k]: the higher end for the negative face and the lower end for the
    // positive face, with ties taking b and a respectively.
    if (neg[k])
        e = v3_at(a, k) > v3_at(b, k) ? a : b;
    else
        e = v3_at(a, k) <= v3_at(b, k) ? a : b;
    // kp drops e onto the chosen face plane and clamps it into the box.
    v3 kp = e;
    v3_set_at(&kp, k, neg[k] ? -v3_at(h, k) : v3_at(h, k));
    for (u32 i = 0; i < 3; ++i) v3_set_at(&kp, i, clampf(v3_at(kp, i), -v3_at(h, i), v3_at(h, i)));
    f32 end_value = v3_length_sq(v3_sub(e, kp));
    // pmin >= 0 means the segment's extent overlaps the box on every axis, so the end candidate
    // counts as penetrating and its value is negated.
    if (pmin >= 0.0f) end_value = -end_value;
    // 3. Edge candidates.
    b32 have_edge = 0;
    f32 edge_value = 0.0f;
    v3 edge_s = {0, 0, 0}, edge_t = {0, 0, 0};
    const f32 lo_cos = 0.7071067f, hi_cos = 0.7071068f;
    // There are four edges parallel to each axis i, at signs (sv, su) on the other two axes. The
    // segment is projected onto that cross-section and skipped when it is nearly parallel to axis
    // i.
    for (u32 i = 0; i < 3; ++i) {
        const u32 u = (i + 2) % 3, v = (i + 1) % 3;
        const f32 su_raw = v3_at(seg, u), sv_raw = v3_at(seg, v);
        const f32 len_sq = su_raw * su_raw + sv_raw * sv_raw;
        if (len_sq < 1e-10f) continue;
        const f32 len = __builtin_sqrtf(len_sq);
        const f32 s_u = su_raw / len, s_v = sv_raw / len;
        const f32 signs[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};  // (sv, su)
        for (u32 q = 0; q < 4; ++q) {
            const f32 sv = signs[q][0], su = signs[q][1];
            // (su, sv) has length sqrt 2, so |dot| exceeds hi_cos / lo_cos, just above 1, only
            // when the projected segment lies within about 45 degrees of that edge's corner
            // diagonal, in either sense. Such edges are skipped.
            if (__builtin_fabsf(lo_cos * (su * s_u + sv * s_v)) > hi_cos) continue;
            v3 e0 = {0, 0, 0};
            v3_set_at(&e0, i, -v3_at(h, i));
            v3_set_at(&e0, v, sv * v3_at(h, v));
            v3_set_at(&e0, u, su * v3_at(h, u));
            v3 e1 = e0;
            v3_set_at(&e1, i, v3_at(h, i));
            v3 s, t;
            physics_segment_closest_points(a, b, e0, e1, &s, &t);
            // The value is negated when the capsule's axis point lies within the box (with 1e-5
            // slack), so in edge_better a penetrating edge outranks any apart one.
            f32 value = v3_length_sq(v3_sub(s, t));
            if (__builtin_fabsf(s.x) <= h.x + 1e-5f && __builtin_fabsf(s.y) <= h.y + 1e-5f &&
                __builtin_fabsf(s.z) <= h.z + 1e-5f)
                value = -value;
            if (!have_edge || edge_better(value, edge_value)) {
                have_edge = 1;
                edge_value = value;
                edge_s = s;
                edge_t = t;
            }
        }
    }
    // 4. Choice.
    b32 use_edge = 0;
    if (have_edge) {
        // When both candidates are apart, the nearer wins. Otherwise the greater signed value is
        // taken, with ties going to the edge.
        if (edge_value >= 0.0f && end_value >= 0.0f)
            use_edge = edge_value < end_value;
        else
            use_edge = edge_value >= end_value;
    }
    const f32 value = use_edge ? edge_value : end_value;
    const v3 capsule_point = use_edge ? edge_s : e;
    const v3 box_point = use_edge ? edge_t : kp;
    // 5. Distance.
    const f32 root = __builtin_sqrtf(__builtin_fabsf(value));
    // The signed root is the distance from the axis to the feature; subtracting r gives the
    // surface gap. Example: value -0.09 gives -0.3, and with r 0.2 the distance is -0.5.
    const f32 distance = (value < 0.0f ? -root : root) - r;
    if (distance > bound) return 0;
    // 6. Box feature normal.
    v3 na = {0, 0, 0};
    // na is +-1 on each axis where box_point lies exactly on a face, so after unit it is a face
    // axis, an edge bisector or a corner diagonal. An interior point leaves it zero.
    for (u32 i = 0; i < 3; ++i) {
        const f32 x = v3_at(box_point, i);
        v3_set_at(&na, i, x == v3_at(h, i) ? 1.0f : (x == -v3_at(h, i) ? -1.0f : 0.0f));
    }
    na = unit(na);
    // 7 to 9. Capsule normal and record.
    v3 vdir = v3_sub(box_point, capsule_point);
    out->point_a = v3_add(box_point, c);
    out->normal_a = na;
    out->distance = distance;
    // The capsule normal runs from its axis point toward the box point and is reversed when
    // penetrating. The capsule's surface point lies r along it.
    if (!(v3_length_sq(vdir) < 1e-14f)) {
        vdir = unit(vdir);
        if (value < 0.0f) vdir = v3_neg(vdir);
        out->normal_b = vdir;
        out->point_b = v3_madd(v3_add(capsule_point, c), vdir, r);
    } else if (v3_length_sq(seg) < 1e-14f) {
        out->normal_b = v3_neg(na);
        out->point_b = v3_madd(v3_add(capsule_point, c), na, -r);
    } else {
        // (seg x m) x seg equals m |seg|^2 - seg (seg . m), so the capsule normal is -na with its
        // component along the axis removed.
        const v3 m = v3_neg(na);
        const v3 nb = unit(v3_cross(v3_cross(seg, m), seg));
        out->normal_b = nb;
        out->point_b = v3_madd(v3_add(capsule_point, c), nb, r);
    }
    return 1;
}

// t is clamped to [0, |d|^2] before the division, and the divisor floors at 1e-10, so a
// zero-length segment returns s.
static v3 closest_on_segment(v3 p, v3 s, v3 e) {
    const v3 d = v3_sub(e, s);
    const f32 l = v3_dot(d, d);
    const f32 t = clampf(v3_dot(v3_sub(p, s), d), 0.0f, l) / __builtin_fmaxf(l, 1e-10f);
    return v3_madd(s, d, t);
}

// Nearest point to p of the two edges k-e1 and k-e2 that meet at corner k, with g1 and g2 their
// inward edge normals. Returns the corner, with the corner's normal, when both edges give it.
static v3 corner_or_edge(v3 p, v3 k, v3 e1, v3 e2, v3 g1, v3 g2, v3* normal) {
    const v3 q1 = closest_on_segment(p, k, e1), q2 = closest_on_segment(p, k, e2);
    const f32 d1 = v3_length_sq(v3_sub(p, q1)), d2 = v3_length_sq(v3_sub(p, q2));
    // The comparison is exact: the corner is chosen only when both clamps land on k.
    const b32 on_corner = v3_length_sq(v3_sub(q1, k)) == 0.0f && v3_length_sq(v3_sub(q2, k)) == 0.0f;
    if (on_corner) {
        *normal = v3_neg(unit(v3_add(unit(g1), unit(g2))));
        return k;
    }
    // Equal distances take the first edge.
    if (d1 <= d2) {
        *normal = v3_neg(unit(g1));
        return q1;
    }
    *normal = v3_neg(unit(g2));
    return q2;
}

// p is the tested point itself, and point_a is p, not a surface point. The distance is the
// unsigned gap from p to the triangle, tested against limit, and normal_b points from the triangle
// toward p.
i32 physics_contact_sphere_triangle(v3 p, const TriangleCollider* tri, f32 limit, PhysicsContact* out) {
    const v3 a = tri->point_a, b = tri->point_b, c = tri->point_c;
    const v3 ab = v3_sub(b, a), ca = v3_sub(a, c);
    v3 n = v3_cross(ab, ca);
    const f32 nl = v3_length(n);
    // Corners (nearly) in a line leave no plane and no edge sides to go by: such a triangle is its
    // three edges, measured as in the case below where every side test fails. Flat: twice its area
    // is below 1e-6 of its longest edge squared.
    const v3 bc = v3_sub(c, b);
    const f32 longest = __builtin_fmaxf(v3_dot(ab, ab), __builtin_fmaxf(v3_dot(bc, bc), v3_dot(ca, ca)));
    const b32 flat = !(nl * nl > 1e-12f * longest * longest);
    n = nl > 1e-10f ? v3{n.x / nl, n.y / nl, n.z / nl} : v3{0, 1, 0};
    // These are in-plane edge normals pointing into the triangle. For a (0,0,0), b (1,0,0), c
    // (0,1,0), n is (0,0,-1) and g_ab is (0,1,0), toward c.
    const v3 g_ab = v3_cross(v3_sub(b, a), n), g_bc = v3_cross(v3_sub(c, b), n), g_ca = v3_cross(v3_sub(a, c), n);
    // Bit 1, 2 or 4 is set when p lies on or past edge ab, bc or ca. Flat triangles take 7, which
    // runs the three-edge search.
    const u32 bits = flat ? 7u
                          : (v3_dot(g_ab, v3_sub(p, a)) <= 0.0f ? 1u : 0u) | (v3_dot(g_bc, v3_sub(p, b)) <= 0.0f ? 2u : 0u) |
                                (v3_dot(g_ca, v3_sub(p, c)) <= 0.0f ? 4u : 0u);
    const f32 d = v3_dot(n, v3_sub(p, a));
    const v3 pp = v3_madd(p, n, -d);
    v3 q, nn;
    f32 dist;
    switch (bits) {
        case 0:
            q = pp;
            // Inside all three edge lines, the projection onto the plane is nearest and the normal
            // faces p's side of the plane.
            nn = v3_dot(v3_sub(p, pp), n) >= 0.0f ? n : v3_neg(n);
            dist = __builtin_fabsf(d);
            break;
        case 1: q = closest_on_segment(p, a, b), nn = v3_neg(unit(g_ab)); break;
        case 2: q = closest_on_segment(p, b, c), nn = v3_neg(unit(g_bc)); break;
        case 4: q = closest_on_segment(p, c, a), nn = v3_neg(unit(g_ca)); break;
        // Outside two edge lines: the shared corner is the nearest point only when the corner's
        // angle is not obtuse. Past an obtuse corner the nearest point can lie inside either
        // edge, so both are measured and the nearer kept (the corner when they agree).
        case 3: q = corner_or_edge(p, b, a, c, g_ab, g_bc, &nn); break;
        // Bits 5 (ab and ca) meet at corner a, and bits 6 (bc and ca) meet at corner c.
        case 5: q = corner_or_edge(p, a, b, c, g_ab, g_ca, &nn); break;
        case 6: q = corner_or_edge(p, c, b, a, g_bc, g_ca, &nn); break;
        default: {
            // Only edge points nearer than twice the limit are taken. If none is, the pair is
            // rejected before the limit test.
            f32 best = 2.0f * limit;
            q = a;
            nn = v3{0, 1, 0};
            const v3 ends[3][2] = {{a, b}, {b, c}, {c, a}};
            b32 any = 0;
            for (u32 i = 0; i < 3; ++i) {
                const v3 s = ends[i][0], e = v3_sub(ends[i][1], ends[i][0]);
                const f32 l = v3_dot(e, e);
                const f32 t = l > 0.0f ? clampf(v3_dot(v3_sub(p, s), e) / l, 0.0f, 1.0f) : 0.0f;
                const v3 cand = v3_madd(s, e, t);
                const f32 dd = v3_length(v3_sub(p, cand));
                if (dd < best) {
                    best = dd;
                    q = cand;
                    any = 1;
                    nn = dd > 0.0f ? v3_scale(v3_sub(p, cand), 1.0f / dd) : v3{0, 0, 0};
                }
            }
            if (!any) return 0;
            dist = best;
            break;
        }
    }
    // The edge and corner cases measure the distance from p to their point here.
    if (bits != 0 && bits != 7) dist = v3_length(v3_sub(p, q));
    if (dist > limit) return 0;
    // Off the face region, the normal becomes the direction from q to p whenever the gap exceeds
    // 1e-6. Nearer than that, the edge or corner normal is kept.
    if (bits != 0 && dist > 1e-6f) nn = v3_scale(v3_sub(p, q), 1.0f / dist);
    out->point_a = p;
    out->point_b = q;
    out->normal_a = v3_neg(nn);
    out->normal_b = nn;
    out->distance = dist;
    return 1;
}

// --- Box against box -------------------------------------------------------------------------

u16 physics_box_feature_id(v3 dir) {
    const f32 c[3] = {dir.x, dir.y, dir.z};
    u32 large = 0, first = 3, small = 3;
    for (u32 i = 0; i < 3; ++i) {
        if (__builtin_fabsf(c[i]) > 0.1f) {
            ++large;
            if (first == 3) first = i;
        } else if (small == 3) {
            small = i;
        }
    }
    if (large <= 1) {
        if (first == 3) return 0x8003;
        return (u16)(0x8000 + first + (c[first] < 0.0f ? 3 : 0));
    }
    if (large == 2) {
        if (small == 0) return (u16)(0x4000 + 2 * (c[2] < 0.0f) + (c[1] < 0.0f));
        if (small == 1) return (u16)(0x4004 + 2 * (c[2] < 0.0f) + (c[0] < 0.0f));
        return (u16)(0x4008 + 2 * (c[1] < 0.0f) + (c[0] < 0.0f));
    }
    return (u16)(4 * (c[2] < 0.0f) + 2 * (c[1] < 0.0f) + (c[0] < 0.0f));
}

struct BoxFrame {
    f32 r[3][3];  // r[i][j]: row i, column j; column j is B's axis j in A's frame
};

// q is normalised first, so the columns are B's rotated unit axes even for a quaternion whose
// length has drifted.
static BoxFrame box_frame(quat q) {
    const quat n = physics_quat_normalize(q);
    BoxFrame f;
    const v3 e[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (u32 j = 0; j < 3; ++j) {
        const v3 col = physics_rotate(n, e[j]);
        f.r[0][j] = col.x;
        f.r[1][j] = col.y;
        f.r[2][j] = col.z;
    }
    return f;
}

// Takes a vector from B's frame into A's.
static v3 frame_apply(const BoxFrame* f, v3 v) {  // R v
    return v3{f->r[0][0] * v.x + f->r[0][1] * v.y + f->r[0][2] * v.z, f->r[1][0] * v.x + f->r[1][1] * v.y + f->r[1][2] * v.z,
              f->r[2][0] * v.x + f->r[2][1] * v.y + f->r[2][2] * v.z};
}

// Takes a vector from A's frame into B's.
static v3 frame_apply_t(const BoxFrame* f, v3 v) {  // R^T v
    return v3{f->r[0][0] * v.x + f->r[1][0] * v.y + f->r[2][0] * v.z, f->r[0][1] * v.x + f->r[1][1] * v.y + f->r[2][1] * v.z,
              f->r[0][2] * v.x + f->r[1][2] * v.y + f->r[2][2] * v.z};
}

// For each axis i of the first box, the separation is |c_i| minus that box's half size and the
// other box's projected half size; a positive value means the axis separates them. Example: two
// unrotated boxes of half size 1 with c (3,0,0) give (1, -2, -2).
v3 physics_box_face_separations(v3 ht, v3 ho, v3 c, quat r) {
    const BoxFrame f = box_frame(r);
    v3 out;
    for (u32 i = 0; i < 3; ++i) {
        f32 reach = v3_at(ht, i);
        for (u32 j = 0; j < 3; ++j) reach += __builtin_fabsf(f.r[i][j] * v3_at(ho, j));
        v3_set_at(&out, i, __builtin_fabsf(v3_at(c, i)) - reach);
    }
    return out;
}

// Bits 0, 1 and 2 of k negate x, y and z. corner_diagonal uses the same bits with components of
// magnitude 0.57735026, which gives a unit vector.
static v3 corner_of(v3 h, u32 k) {
    return v3{(k & 1) ? -h.x : h.x, (k & 2) ? -h.y : h.y, (k & 4) ? -h.z : h.z};
}

static v3 corner_diagonal(u32 k) {
    const f32 s = 0.57735026f;
    return v3{(k & 1) ? -s : s, (k & 2) ? -s : s, (k & 4) ? -s : s};
}

static v3 clamp_box(v3 p, v3 h) {
    return v3{clampf(p.x, -h.x, h.x), clampf(p.y, -h.y, h.y), clampf(p.z, -h.z, h.z)};
}

// Zero counts as positive, so a value exactly on a plane picks the + side.
static inline f32 sign_pos(f32 v) { return v >= 0.0f ? 1.0f : -1.0f; }

// Closest-point parameters of two segments, as physics_segment_closest_points.
static void segment_params(v3 p1, v3 q1, v3 p2, v3 q2, f32* sp, f32* tp) {
    const v3 d1 = v3_sub(q1, p1), d2 = v3_sub(q2, p2), r = v3_sub(p2, p1);
    const f32 a = v3_dot(d1, d1), e = v3_dot(d2, d2), b = v3_dot(d1, d2), c = v3_dot(d1, r), f = v3_dot(d2, r);
    const f32 den = a * e - b * b;
    f32 s = den > 1e-10f ? clampf((e * c - f * b) / den, 0.0f, 1.0f) : 0.0f;
    f32 t = e > 1e-10f ? (s * b - f) / e : 0.0f;
    t = clampf(t, 0.0f, 1.0f);
    if (a > 1e-10f) s = clampf((t * b + c) / a, 0.0f, 1.0f);
    *sp = s;
    *tp = t;
}

struct BoxEdge {
    v3 p0, p1;  // in A's frame
    v3 signs;   // the box's own frame: the two perpendicular coordinates' signs, 0 on the edge axis
};

// p0 is the +h end along the axis and p1 the -h end. B's edges are mapped into A's frame by R p +
// d.
static BoxEdge make_edge(v3 h, u32 axis, v3 signs, const BoxFrame* f, v3 d, b32 is_b) {
    v3 p0 = {v3_at(signs, 0) * h.x, v3_at(signs, 1) * h.y, v3_at(signs, 2) * h.z};
    v3 p1 = p0;
    v3_set_at(&p0, axis, v3_at(h, axis));
    v3_set_at(&p1, axis, -v3_at(h, axis));
    BoxEdge e;
    e.signs = signs;
    e.p0 = is_b ? v3_add(d, frame_apply(f, p0)) : p0;
    e.p1 = is_b ? v3_add(d, frame_apply(f, p1)) : p1;
    return e;
}

// Support edge signs along `axis` with the signs of `dir` on the other two coordinates, and the
// neighbour edge (the coordinate with the smaller |dir| flipped; both on a tie).
static void edge_signs(u32 axis, v3 dir, v3* support, v3* neighbour) {
    // Example: axis 0 and dir (0, 0.3, -0.8) give support (0, 1, -1); since |0.3| < |0.8| only y
    // flips, so the neighbour is (0, -1, -1).
    const u32 u = (axis + 1) % 3, w = (axis + 2) % 3;
    v3 s = {0, 0, 0};
    v3_set_at(&s, u, sign_pos(v3_at(dir, u)));
    v3_set_at(&s, w, sign_pos(v3_at(dir, w)));
    v3 n = s;
    const f32 au = __builtin_fabsf(v3_at(dir, u)), aw = __builtin_fabsf(v3_at(dir, w));
    if (au <= aw) v3_set_at(&n, u, -v3_at(s, u));
    if (aw <= au) v3_set_at(&n, w, -v3_at(s, w));
    *support = s;
    *neighbour = n;
}

// With two components of +-1, the result is a unit edge bisector.
static v3 edge_bisector(v3 signs) {
    const f32 s = 0.70710678f;
    return v3{signs.x * s, signs.y * s, signs.z * s};
}

// Builds the edge contact; separated: only pairings with both parameters strictly inside (0, 1)
// qualify; returns 0 when none does.
static b32 box_edge_contact(v3 ha, v3 hb, v3 d, const BoxFrame* f, u32 best, v3 axis_l, b32 separated,
                            PhysicsContact* out) {
    // best = 3k + j pairs A's axis k with B's axis j. Each box offers its support edge against the
    // axis (B's against -axis_l, in B's own frame) and one neighbour edge, giving four pairings.
    const u32 k = best / 3, j = best % 3;
    v3 sa, na, sb, nb;
    edge_signs(k, axis_l, &sa, &na);
    edge_signs(j, v3_neg(frame_apply_t(f, axis_l)), &sb, &nb);
    const BoxEdge ea[2] = {make_edge(ha, k, sa, f, d, 0), make_edge(ha, k, na, f, d, 0)};
    const BoxEdge eb[2] = {make_edge(hb, j, sb, f, d, 1), make_edge(hb, j, nb, f, d, 1)};
    const u32 pa_of[4] = {0, 0, 1, 1}, pb_of[4] = {0, 1, 0, 1};
    v3 ca[4], cb[4];
    f32 sq[4];
    b32 qualifies[4];
    for (u32 p = 0; p < 4; ++p) {
        const BoxEdge& x = ea[pa_of[p]];
        const BoxEdge& y = eb[pb_of[p]];
        f32 s, t;
        segment_params(x.p0, x.p1, y.p0, y.p1, &s, &t);
        ca[p] = v3_madd(x.p0, v3_sub(x.p1, x.p0), s);
        cb[p] = v3_madd(y.p0, v3_sub(y.p1, y.p0), t);
        sq[p] = v3_length_sq(v3_sub(cb[p], ca[p]));
        qualifies[p] = s > 0.0f && s < 1.0f && t > 0.0f && t < 1.0f;
    }
    // When the boxes overlap, pairing 0 (both support edges) is kept if its closest points lie
    // inside both boxes. Otherwise the pairing with the smallest squared distance wins, the
    // earliest on ties.
    u32 win = 0;
    if (separated) {
        i32 w = -1;
        for (u32 p = 0; p < 4; ++p)
            if (qualifies[p] && (w < 0 || sq[p] < sq[w])) w = (i32)p;
        if (w < 0) return 0;
        win = (u32)w;
    } else {
        const v3 in_b = frame_apply_t(f, v3_sub(cb[0], d));
        const v3 clamped_a = clamp_box(ca[0], ha), clamped_b = clamp_box(in_b, hb);
        const b32 inside = clamped_a.x == ca[0].x && clamped_a.y == ca[0].y && clamped_a.z == ca[0].z &&
                           clamped_b.x == in_b.x && clamped_b.y == in_b.y && clamped_b.z == in_b.z;
        if (!inside)
            for (u32 p = 1; p < 4; ++p)
                if (sq[p] < sq[win]) win = p;
    }
    const v3 sign_a = ea[pa_of[win]].signs, sign_b = eb[pb_of[win]].signs;
    out->point_a = ca[win];
    out->point_b = cb[win];
    out->normal_a = edge_bisector(sign_a);
    out->normal_b = frame_apply(f, edge_bisector(sign_b));
    out->feature_a = physics_box_feature_id(sign_a);
    out->feature_b = physics_box_feature_id(sign_b);
    // The distance is unsigned; the overlapping caller overwrites it with the axis separation.
    out->distance = __builtin_sqrtf(sq[win]);
    return 1;
}

// Snaps, measures and pushes a clamped point onto the box surface; returns the distance and
// writes the box's feature direction (unit) at q.
static f32 corner_contact_point(v3 c, v3 h, v3* q_out, v3* dir_out) {
    v3 q = clamp_box(c, h);
    for (u32 i = 0; i < 3; ++i) {
        const f32 x = v3_at(q, i), hi = v3_at(h, i);
        // Coordinates within 1e-5 of a face snap onto it, so the feature direction below counts
        // them as on that face.
        if (__builtin_fabsf(x - hi) <= 1e-5f) v3_set_at(&q, i, hi);
        if (__builtin_fabsf(x + hi) <= 1e-5f) v3_set_at(&q, i, -hi);
    }
    // A point c inside the box clamps to itself, giving distance 0. It is then pushed to the
    // nearest face and the distance becomes minus that depth. Example: h (1,1,1) and c (0.2, 0.9,
    // 0) give depths 0.8, 0.1 and 1, so q is (0.2, 1, 0) and the distance is -0.1.
    f32 dist = v3_length(v3_sub(c, q));
    if (__builtin_fabsf(q.x) < h.x && __builtin_fabsf(q.y) < h.y && __builtin_fabsf(q.z) < h.z) {
        u32 axis = 0;
        f32 depth = h.x - __builtin_fabsf(q.x);
        for (u32 i = 1; i < 3; ++i) {
            const f32 di = v3_at(h, i) - __builtin_fabsf(v3_at(q, i));
            if (di < depth) depth = di, axis = i;
        }
        v3_set_at(&q, axis, sign_pos(v3_at(q, axis)) * v3_at(h, axis));
        dist -= depth;
    }
    v3 dir = {0, 0, 0};
    for (u32 i = 0; i < 3; ++i) {
        const f32 x = v3_at(q, i), hi = v3_at(h, i);
        v3_set_at(&dir, i, x == hi ? 1.0f : (x == -hi ? -1.0f : 0.0f));
    }
    *q_out = q;
    *dir_out = unit(dir);
    return dist;
}

// The separated pair's contact from its corners and its best edge pair; out carries the
// starting record in and the contact out.
static void separated_contact(v3 ha, v3 hb, v3 d, const BoxFrame* fp, f32 face, u32 best, v3 axis_l, f32 edge,
                              PhysicsContact* out) {
    const BoxFrame f = *fp;
    PhysicsContact c = *out;
    b32 have_fallback = 0;
    PhysicsContact fallback = c;
    // An edge axis separating more than every face axis is tried first. Its contact is taken
    // outright when no face axis separates (face < 0) or when it is nearer than the face gap;
    // otherwise it is kept as a fallback.
    if (face < edge) {
        PhysicsContact ec = c;
        if (box_edge_contact(ha, hb, d, &f, best, axis_l, 1, &ec)) {
            if (face < 0.0f || ec.distance < face) {
                *out = ec;
                return;
            }
            fallback = ec;
            have_fallback = 1;
        }
    }
    f32 sq_a[8], sq_b[8];
    // Squared gap of each corner of A to box B, measured in B's frame, and of each corner of B to
    // box A.
    for (u32 k = 0; k < 8; ++k) {
        const v3 a_in_b = frame_apply_t(&f, v3_sub(corner_of(ha, k), d));
        sq_a[k] = v3_length_sq(v3_sub(a_in_b, clamp_box(a_in_b, hb)));
        const v3 b_in_a = v3_add(d, frame_apply(&f, corner_of(hb, k)));
        sq_b[k] = v3_length_sq(v3_sub(b_in_a, clamp_box(b_in_a, ha)));
    }
    f32 win_sq = sq_a[0];
    for (u32 k = 0; k < 8; ++k) win_sq = __builtin_fminf(win_sq, __builtin_fminf(sq_a[k], sq_b[k]));
    // Group g pairs corner g with corner g + 4, the same corner apart from z's sign. The first
    // group holding the smallest gap is chosen, then the box with the smaller gap in it (B on
    // ties), then the group's nearer corner (g on ties). Together these land on a corner at
    // win_sq.
    u32 group = 0;
    for (u32 g = 0; g < 4; ++g)
        if (sq_a[g] == win_sq || sq_a[g + 4] == win_sq || sq_b[g] == win_sq || sq_b[g + 4] == win_sq) {
            group = g;
            break;
        }
    const f32 best_a = __builtin_fminf(sq_a[group], sq_a[group + 4]);
    const f32 best_b = __builtin_fminf(sq_b[group], sq_b[group + 4]);
    const b32 use_a = best_a < best_b;
    const f32* sq = use_a ? sq_a : sq_b;
    const u32 corner = sq[group + 4] < sq[group] ? group + 4 : group;
    // The edge fallback wins when the best corner is farther than it.
    if (have_fallback && win_sq > fallback.distance * fallback.distance) {
        *out = fallback;
        return;
    }
    v3 q_pt, dir;
    // For B's corner against A, A's point is the snapped surface point with its feature direction
    // as normal, and B's normal is the corner diagonal rotated into A's frame.
    if (!use_a) {
        const v3 cb = v3_add(d, frame_apply(&f, corner_of(hb, corner)));
        const f32 dist = corner_contact_point(cb, ha, &q_pt, &dir);
        c.point_a = q_pt;
        c.point_b = cb;
        c.normal_a = dir;
        c.feature_a = physics_box_feature_id(dir);
        c.normal_b = frame_apply(&f, corner_diagonal(corner));
        c.feature_b = (u16)corner;
        c.distance = dist;
    } else {
        const v3 ca_in_b = frame_apply_t(&f, v3_sub(corner_of(ha, corner), d));
        const f32 dist = corner_contact_point(ca_in_b, hb, &q_pt, &dir);
        c.point_a = corner_of(ha, corner);
        c.point_b = v3_add(d, frame_apply(&f, q_pt));
        c.normal_a = corner_diagonal(corner);
        c.feature_a = (u16)corner;
        c.normal_b = frame_apply(&f, dir);
        c.feature_b = physics_box_feature_id(dir);
        c.distance = dist;
    }
    *out = c;
}

// Feature direction of a point on a box's surface, in the box's frame: +-1 on every axis where the
// point lies on a face (within 1e-5 of the box's size), 0 elsewhere, normalised.
static v3 surface_direction(v3 x, v3 h) {
    const f32 tol = 1e-5f * (1.0f + __builtin_fmaxf(h.x, __builtin_fmaxf(h.y, h.z)));
    v3 dir = {0, 0, 0};
    for (u32 i = 0; i < 3; ++i) {
        const f32 xi = v3_at(x, i), hi = v3_at(h, i);
        v3_set_at(&dir, i, xi >= hi - tol ? 1.0f : (xi <= -hi + tol ? -1.0f : 0.0f));
    }
    return unit(dir);
}

// The nearest pair of two apart boxes by brute force: every corner against the other box and every
// edge against every edge. Fills the record's points, feature normals and ids; returns the gap.
static f32 box_box_nearest(v3 ha, v3 hb, v3 d, const BoxFrame* f, PhysicsContact* out) {
    // Each corner is clamped into the other box, then all 12 x 12 edge pairs are tried. Strict <
    // keeps the earliest candidate on ties, so corners come before edges.
    f32 best = __builtin_inff();
    v3 pa = {0, 0, 0}, pb = {0, 0, 0};
    for (u32 k = 0; k < 8; ++k) {
        const v3 b_in_a = v3_add(d, frame_apply(f, corner_of(hb, k)));
        const v3 qa = clamp_box(b_in_a, ha);
        const f32 sb = v3_length_sq(v3_sub(b_in_a, qa));
        if (sb < best) best = sb, pa = qa, pb = b_in_a;
        const v3 a_in_b = frame_apply_t(f, v3_sub(corner_of(ha, k), d));
        const v3 qb = clamp_box(a_in_b, hb);
        const f32 sa = v3_length_sq(v3_sub(a_in_b, qb));
        if (sa < best) best = sa, pa = corner_of(ha, k), pb = v3_add(d, frame_apply(f, qb));
    }
    for (u32 i = 0; i < 12; ++i) {
        // Edge i runs along axis i / 4, with bits 0 and 1 of i choosing the signs on the next two
        // axes.
        const u32 ai = i / 4;
        v3 signs_a = {0, 0, 0};
        v3_set_at(&signs_a, (ai + 1) % 3, (i & 1) ? -1.0f : 1.0f);
        v3_set_at(&signs_a, (ai + 2) % 3, (i & 2) ? -1.0f : 1.0f);
        const BoxEdge ea = make_edge(ha, ai, signs_a, f, d, 0);
        for (u32 j = 0; j < 12; ++j) {
            const u32 bj = j / 4;
            v3 signs_b = {0, 0, 0};
            v3_set_at(&signs_b, (bj + 1) % 3, (j & 1) ? -1.0f : 1.0f);
            v3_set_at(&signs_b, (bj + 2) % 3, (j & 2) ? -1.0f : 1.0f);
            const BoxEdge eb = make_edge(hb, bj, signs_b, f, d, 1);
            f32 ps, pt;
            segment_params(ea.p0, ea.p1, eb.p0, eb.p1, &ps, &pt);
            const v3 xa = v3_madd(ea.p0, v3_sub(ea.p1, ea.p0), ps), xb = v3_madd(eb.p0, v3_sub(eb.p1, eb.p0), pt);
            const f32 sq = v3_length_sq(v3_sub(xb, xa));
            if (sq < best) best = sq, pa = xa, pb = xb;
        }
    }
    // Each feature direction comes from where its point lies on its own box's surface, measured in
    // that box's frame.
    const v3 dir_a = surface_direction(pa, ha), dir_b = surface_direction(frame_apply_t(f, v3_sub(pb, d)), hb);
    out->point_a = pa;
    out->point_b = pb;
    out->normal_a = dir_a;
    out->normal_b = frame_apply(f, dir_b);
    out->feature_a = physics_box_feature_id(dir_a);
    out->feature_b = physics_box_feature_id(dir_b);
    out->distance = __builtin_sqrtf(best);
    return out->distance;
}

// d is B's centre and q is B's rotation, both in A's frame; ha and hb are the half sizes. Every
// point and normal comes out in A's frame.
i32 physics_contact_box_box(v3 ha, v3 hb, v3 d, quat q, f32 bound, PhysicsContact* out) {
    const BoxFrame f = box_frame(q);
    // db is A's centre in B's frame, used for B's face axes.
    const v3 db = frame_apply_t(&f, v3_neg(d));
    // 1. Face axes.
    const v3 s_a = physics_box_face_separations(ha, hb, d, q);
    const v3 s_b = physics_box_face_separations(hb, ha, db, quat_conj(physics_quat_normalize(q)));
    const f32 face_a = __builtin_fmaxf(s_a.x, __builtin_fmaxf(s_a.y, s_a.z));
    const f32 face_b = __builtin_fmaxf(s_b.x, __builtin_fmaxf(s_b.y, s_b.z));
    const f32 face = __builtin_fmaxf(face_a, face_b);
    // Any face separation beyond the bound rejects the pair.
    if (bound < face) return 0;
    // 2. Edge axes.
    f32 sep[9];
    v3 axes[9];
    f32 edge = -__builtin_inff();
    const v3 e[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (u32 k = 0; k < 3; ++k)
        for (u32 j = 0; j < 3; ++j) {
            const u32 i = 3 * k + j;
            const v3 col = {f.r[0][j], f.r[1][j], f.r[2][j]};
            v3 l = v3_cross(e[k], col);
            const f32 ll = v3_dot(l, l);
            // Parallel axes give a cross product at or below the smallest normal float and are
            // left out with separation -inf.
            if (!(ll > 1.1754944e-38f)) {
                sep[i] = -__builtin_inff();
                axes[i] = v3{0, 0, 0};
                continue;
            }
            const f32 len = __builtin_sqrtf(ll);
            l = v3{l.x / len, l.y / len, l.z / len};
            const f32 ra = ha.x * __builtin_fabsf(l.x) + ha.y * __builtin_fabsf(l.y) + ha.z * __builtin_fabsf(l.z);
            const v3 lb = frame_apply_t(&f, l);
            const f32 rb = hb.x * __builtin_fabsf(lb.x) + hb.y * __builtin_fabsf(lb.y) + hb.z * __builtin_fabsf(lb.z);
            const f32 ld = v3_dot(l, d);
            // The gap along l is |l . d| minus both boxes' projected half extents. axes[i] is
            // oriented from A toward B.
            sep[i] = __builtin_fabsf(ld) - ra - rb;
            axes[i] = ld >= 0.0f ? l : v3_neg(l);
            edge = __builtin_fmaxf(edge, sep[i]);
        }
    // best is the first edge axis that reaches the largest edge separation.
    u32 best = 0;
    for (u32 i = 0; i < 9; ++i)
        if (sep[i] == edge) {
            best = i;
            break;
        }
    // top is the largest separation over the face and edge axes. At or below zero no axis
    // separates the boxes, and top is the shallowest depth.
    const f32 top = __builtin_fmaxf(face, edge);
    if (bound < top) return 0;

    // c starts as the caller's record, so fields the cases below do not write keep the caller's
    // values.
    PhysicsContact c = *out;
    if (top <= 0.0f) {
        // 3. Overlapping boxes.
        if (edge > face + 1e-4f) {
            box_edge_contact(ha, hb, d, &f, best, axes[best], 0, &c);
            c.distance = top;
            *out = c;
            return 1;
        }
        // For A's face, n points from A toward B on that axis. B's corner deepest against n takes,
        // on each of B's axes, the sign opposite n; a zero component takes the side toward A's
        // centre.
        if (face == s_a.x || face == s_a.y || face == s_a.z) {
            const u32 axis = face == s_a.y ? 1 : (face == s_a.z ? 2 : 0);
            v3 n = {0, 0, 0};
            v3_set_at(&n, axis, sign_pos(v3_at(d, axis)));
            const v3 nb_dir = frame_apply_t(&f, n);
            u32 corner = 0;
            for (u32 m = 0; m < 3; ++m) {
                const f32 x = v3_at(nb_dir, m);
                const f32 s = x > 0.0f ? -1.0f : (x < 0.0f ? 1.0f : sign_pos(v3_at(db, m)));
                if (s < 0.0f) corner |= 1u << m;
            }
            const v3 p = v3_add(d, frame_apply(&f, corner_of(hb, corner)));
            // The corner must lie over A's face on the other two axes, within a slack of |face_a -
            // face_b|; otherwise B's face is tried.
            const f32 tol = __builtin_fabsf(face_a - face_b);
            b32 over = 1;
            for (u32 m = 0; m < 3; ++m) {
                if (m == axis) continue;
                const f32 x = v3_at(p, m);
                if (__builtin_fabsf(x - clampf(x, -v3_at(ha, m), v3_at(ha, m))) > tol) over = 0;
            }
            if (over) {
                c.point_b = p;
                c.point_a = p;
                v3_set_at(&c.point_a, axis, v3_at(n, axis) * v3_at(ha, axis));
                c.normal_a = n;
                c.normal_b = frame_apply(&f, corner_diagonal(corner));
                c.feature_a = (u16)(0x8000 + axis + (v3_at(n, axis) < 0.0f ? 3 : 0));
                c.feature_b = (u16)corner;
                c.distance = face;
                *out = c;
                return 1;
            }
        }
        // B's face axes are searched in the order y, z, x. The first search looks for one matching
        // face within 1e-5. The second applies when B's best face is at least the best edge and
        // looks for that face itself. If neither search finds an axis, the edge contact stands.
        i32 axis_b = -1;
        const u32 order[3] = {1, 2, 0};
        for (u32 o = 0; o < 3 && axis_b < 0; ++o)
            if (face == v3_at(s_b, order[o]) || __builtin_fabsf(face - v3_at(s_b, order[o])) <= 1e-5f) axis_b = (i32)order[o];
        if (axis_b < 0 && face_b >= edge)
            for (u32 o = 0; o < 3 && axis_b < 0; ++o)
                if (v3_at(s_b, order[o]) == face_b) axis_b = (i32)order[o];
        if (axis_b < 0) {
            box_edge_contact(ha, hb, d, &f, best, axes[best], 0, &c);
            c.distance = top;
            *out = c;
            return 1;
        }
        // This mirrors A's face case: A's deepest corner against B's face normal, with B's point
        // being that corner projected onto B's face plane.
        const u32 ab = (u32)axis_b;
        v3 nb = {0, 0, 0};
        v3_set_at(&nb, ab, sign_pos(v3_at(db, ab)));
        const v3 n_in_a = frame_apply(&f, nb);
        u32 corner = 0;
        for (u32 m = 0; m < 3; ++m) {
            const f32 x = v3_at(n_in_a, m);
            const f32 s = x > 0.0f ? -1.0f : (x < 0.0f ? 1.0f : sign_pos(v3_at(d, m)));
            if (s < 0.0f) corner |= 1u << m;
        }
        const v3 ca = corner_of(ha, corner);
        v3 in_b = frame_apply_t(&f, v3_sub(ca, d));
        v3_set_at(&in_b, ab, v3_at(nb, ab) * v3_at(hb, ab));
        c.point_a = ca;
        c.point_b = v3_add(d, frame_apply(&f, in_b));
        c.normal_a = corner_diagonal(corner);
        c.normal_b = n_in_a;
        c.feature_a = (u16)corner;
        c.feature_b = (u16)(0x8000 + ab + (v3_at(nb, ab) < 0.0f ? 3 : 0));
        c.distance = face;
        *out = c;
        return 1;
    }

    // 4. Separated boxes within the bound.
    separated_contact(ha, hb, d, &f, face, best, axes[best], edge, &c);
    // The corner and edge candidates miss a face lying against a face or an edge with no corner
    // of either box on the other: the nearest pair over every corner and edge is the true gap.
    // No gap is below the largest axis separation, so a candidate at that separation is already
    // the nearest and the search is needed only above it.
    PhysicsContact near = c;
    // Both tests carry a relative slack of 1e-6 * (1 + value), so the search runs, and replaces
    // the candidate, only for a margin above rounding.
    if (c.distance > top + 1e-6f * (1.0f + top) &&
        box_box_nearest(ha, hb, d, &f, &near) < c.distance - 1e-6f * (1.0f + c.distance))
        c = near;
    // The nearest search can change the distance, so the bound is tested again.
    if (c.distance > bound) return 0;
    *out = c;
    return 1;
}
