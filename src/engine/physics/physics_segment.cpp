/*
 * Segment queries, with the segment written as o + t d for t in [0, 1], against spheres, capsules,
 * boxes, quads and rounded boxes, quads and triangles, plus a point-to-box contact, a
 * sphere-to-quad overlap test and a uniform collider scale. Each query reports the hit as a
 * fraction t along d, and returns 0 on a miss. A rounded shape is tested as a copy of its face
 * moved out by r, plus one capsule of radius r per edge, and the smallest fraction wins. A segment
 * whose start already lies within r of a rounded shape reports no hit. The capsule test reuses the
 * sphere test for its end caps.
 */
#include "engine/physics/physics_segment.h"


// Scales positions and radii about the collider's own origin. Types not listed in the switch are
// left as they are.
void physics_collider_scale(Collider* c, f32 s) {
    switch (c->type) {
        case ColliderType_Sphere:
            c->sphere.center = v3_scale(c->sphere.center, s);
            c->sphere.radius *= s;
            break;
        case ColliderType_Capsule:
            c->capsule.point_a = v3_scale(c->capsule.point_a, s);
            c->capsule.point_b = v3_scale(c->capsule.point_b, s);
            c->capsule.radius *= s;
            break;
        case ColliderType_Box:
            c->box.center = v3_scale(c->box.center, s);
            c->box.half_size = v3_scale(c->box.half_size, s);
            break;
        case ColliderType_Triangle:
            c->triangle.point_a = v3_scale(c->triangle.point_a, s);
            c->triangle.point_b = v3_scale(c->triangle.point_b, s);
            c->triangle.point_c = v3_scale(c->triangle.point_c, s);
            break;
        default: break;
    }
}

static v3 unit_or_zero(v3 v) {
    f32 sq = v3_length_sq(v);
    // The negated test also sends a NaN length to the zero vector.
    if (!(sq > 0.0f)) return v3{0, 0, 0};
    f32 len = __builtin_sqrtf(sq);
    return v3{v.x / len, v.y / len, v.z / len};
}

// Solves h t² + g t + f = 0 with g = 2 d·m. Example: o = (0,0,-2), d = (0,0,4) and a unit sphere
// at the origin give g = -16, h = 16, f = 3 and disc = 64, so t = (16 - 8) / 32 = 0.25, with the
// hit at (0,0,-1) and normal (0,0,-1).
i32 physics_segment_vs_sphere(v3 o, v3 d, const SphereCollider* s, PhysicsRayHit* hit) {
    const v3 m = v3_sub(o, s->center);
    const f32 g = 2.0f * v3_dot(d, m);
    const f32 h = v3_dot(d, d);
    const f32 f = v3_dot(m, m) - s->radius * s->radius;
    const f32 disc = g * g - 4.0f * h * f;
    // A start strictly inside the ball (f < 0) and a near-zero direction both report nothing. A
    // start exactly on the surface is still tested.
    if (disc < 0.0f || h < 1e-10f || f < 0.0f) return 0;
    const f32 root = __builtin_sqrtf(disc);
    f32 t = (-g - root) / (2.0f * h);
    if (!(t >= 0.0f && t <= 1.0f)) {
        t = (root - g) / (2.0f * h);
        if (!(t >= 0.0f && t <= 1.0f)) return 0;
    }
    hit->point = v3_madd(o, d, t);
    hit->normal = unit_or_zero(v3_sub(hit->point, s->center));
    hit->fraction = t;
    return 1;
}

// The interval [lo, hi] of t where |o + t d - centre| <= r; 0 when the line misses the ball.
static b32 ball_interval(v3 o, v3 d, v3 centre, f32 r, f32* lo, f32* hi) {
    const v3 m = v3_sub(o, centre);
    const f32 h = v3_dot(d, d), g = v3_dot(d, m), f = v3_dot(m, m) - r * r;
    // Half-coefficient form: with g = d·m, the roots are (-g ± sqrt(g² - h f)) / h. The negated
    // comparisons also reject NaN.
    const f32 disc = g * g - h * f;
    if (!(disc >= 0.0f) || !(h > 0.0f)) return 0;
    const f32 s = __builtin_sqrtf(disc);
    *lo = (-g - s) / h;
    *hi = (-g + s) / h;
    return 1;
}

// A segment that starts inside a capsule reports where it leaves it, as a start inside the side
// does; one that never leaves reports nothing. The capsule is the union of its two end balls and
// its finite side cylinder, and a ray from inside a convex set leaves it at the last exit of the
// parts it runs through.
static i32 segment_leaves_capsule(v3 o, v3 d, const CapsuleCollider* c, PhysicsRayHit* hit) {
    const v3 a = c->point_a, e = v3_sub(c->point_b, a);
    const f32 m = v3_dot(e, e), r = c->radius;
    // A direction of near-zero length reports nothing, even though the start is inside.
    if (!(v3_dot(d, d) >= 1e-10f)) return 0;
    // exit starts at 0, so parts that lie wholly behind the start cannot move it below the start.
    f32 exit = 0.0f, lo, hi;
    if (ball_interval(o, d, a, r, &lo, &hi)) exit = __builtin_fmaxf(exit, hi);
    if (ball_interval(o, d, c->point_b, r, &lo, &hi)) exit = __builtin_fmaxf(exit, hi);
    // The side: the infinite cylinder's interval cut by the slab 0 <= axis parameter <= 1.
    const v3 oa = v3_sub(o, a);
    // u and v are o - a and d with their components along the axis removed, so |u + t v|² = r²
    // describes the infinite cylinder.
    const v3 u = v3_sub(oa, v3_scale(e, v3_dot(oa, e) / m)), v = v3_sub(d, v3_scale(e, v3_dot(d, e) / m));
    const f32 vv = v3_dot(v, v), uv = v3_dot(u, v), uu = v3_dot(u, u) - r * r;
    b32 side = 1;
    f32 s_lo = -__builtin_inff(), s_hi = __builtin_inff();
    // When d runs along the axis, the cylinder covers every t if the start is within r of the
    // axis, and no t otherwise.
    if (vv > 1e-10f) {
        const f32 disc = uv * uv - vv * uu;
        if (disc >= 0.0f) {
            const f32 sq = __builtin_sqrtf(disc);
            s_lo = (-uv - sq) / vv;
            s_hi = (-uv + sq) / vv;
        } else {
            side = 0;
        }
    } else if (uu > 0.0f) {
        side = 0;
    }
    // q0 + t qd is the position along the axis, with 0 at point_a and 1 at point_b. t0 and t1 are
    // where the segment crosses those two planes.
    const f32 q0 = v3_dot(oa, e) / m, qd = v3_dot(d, e) / m;
    if (qd != 0.0f) {
        const f32 t0 = -q0 / qd, t1 = (1.0f - q0) / qd;
        s_lo = __builtin_fmaxf(s_lo, __builtin_fminf(t0, t1));
        s_hi = __builtin_fminf(s_hi, __builtin_fmaxf(t0, t1));
    } else if (!(q0 >= 0.0f && q0 <= 1.0f)) {
        side = 0;
    }
    if (side && s_lo <= s_hi) exit = __builtin_fmaxf(exit, s_hi);
    // If the last exit lies past the segment's end, the segment never leaves the capsule, so
    // nothing is reported.
    if (!(exit <= 1.0f)) return 0;
    const v3 p = v3_madd(o, d, exit);
    // The axis parameter is clamped, so a hit on a cap gets its normal from that cap's centre.
    const f32 q = __builtin_fminf(__builtin_fmaxf(v3_dot(v3_sub(p, a), e) / m, 0.0f), 1.0f);
    hit->point = p;
    hit->normal = unit_or_zero(v3_sub(p, v3_madd(a, e, q)));
    hit->fraction = exit;
    return 1;
}

// The side hit comes from the axis-stripped quadratic and is kept only where the axis parameter
// lies in [0, 1]. The two end balls are then tested with the sphere query, and the smallest
// fraction wins.
i32 physics_segment_vs_capsule(v3 o, v3 d, const CapsuleCollider* c, PhysicsRayHit* hit) {
    const v3 a = c->point_a, e = v3_sub(c->point_b, a);
    const f32 m = v3_dot(e, e);
    const f32 r = c->radius;
    // A capsule whose two points (nearly) coincide is a sphere.
    if (m < 1e-10f) {
        SphereCollider s = {a, r};
        return physics_segment_vs_sphere(o, d, &s, hit);
    }
    const v3 oa = v3_sub(o, a);
    {
        // k is the nearest point on the axis segment to o. A start strictly within r of it is
        // inside the capsule and takes the exit path.
        const v3 k = v3_madd(a, e, __builtin_fminf(__builtin_fmaxf(v3_dot(oa, e) / m, 0.0f), 1.0f));
        if (v3_length_sq(v3_sub(o, k)) < r * r) return segment_leaves_capsule(o, d, c, hit);
    }
    // 2 is a fraction past the segment's end and means no hit yet.
    f32 best = 2.0f;
    v3 best_point = {0, 0, 0}, best_normal = {0, 0, 0};
    const v3 u = v3_sub(oa, v3_scale(e, v3_dot(oa, e) / m));
    const v3 v = v3_sub(d, v3_scale(e, v3_dot(d, e) / m));
    const f32 n = 2.0f * v3_dot(u, v), oo = v3_dot(v, v);
    const f32 disc = n * n - 4.0f * oo * (v3_dot(u, u) - r * r);
    if (disc >= 0.0f && oo > 1e-10f) {
        const f32 s = __builtin_sqrtf(disc);
        const f32 roots[2] = {(-n - s) / (2.0f * oo), (s - n) / (2.0f * oo)};
        for (u32 k = 0; k < 2; ++k) {
            const f32 t = roots[k];
            if (!(t >= 0.0f && t <= 1.0f && t < best)) continue;
            const v3 h = v3_madd(o, d, t);
            const f32 q = v3_dot(v3_sub(h, a), e) / m;
            if (!(q >= 0.0f && q <= 1.0f)) continue;
            best = t;
            best_point = h;
            best_normal = unit_or_zero(v3_sub(h, v3_madd(a, e, q)));
        }
    }
    const SphereCollider ends[2] = {{a, r}, {c->point_b, r}};
    for (u32 k = 0; k < 2; ++k) {
        PhysicsRayHit h;
        // Only a strictly smaller fraction replaces the best, so on a tie the side hit is kept.
        if (physics_segment_vs_sphere(o, d, &ends[k], &h) && h.fraction < best) {
            best = h.fraction;
            best_point = h.point;
            best_normal = h.normal;
        }
    }
    if (best > 1.0f) return 0;
    hit->point = best_point;
    hit->normal = best_normal;
    hit->fraction = best;
    return 1;
}

// Slab test. Each axis gives the t interval between its two planes. The entry is the largest near
// plane and the exit is the smallest far plane. Example: o = (-2,0,0), d = (4,0,0) and the box
// [-1,1]³ give 0.25 and 0.75 on x, while y and z give about ±1e30, so *t = 0.25.
i32 physics_segment_vs_aabb(v3 o, v3 d, v3 lo, v3 hi, f32* t) {
    f32 t_in = 0.0f, t_out = __builtin_inff();
    f32 enter = -__builtin_inff();
    for (u32 i = 0; i < 3; ++i) {
        const f32 di = v3_at(d, i);
        // A near-zero component is replaced by ±1e30, which pushes that axis's planes far out
        // instead of dividing by zero.
        const f32 inv = __builtin_fabsf(di) > 1e-10f ? 1.0f / di : (di >= 0.0f ? 1e30f : -1e30f);
        const f32 a = (v3_at(lo, i) - v3_at(o, i)) * inv;
        const f32 b = (v3_at(hi, i) - v3_at(o, i)) * inv;
        enter = __builtin_fmaxf(enter, __builtin_fminf(a, b));
        t_out = __builtin_fminf(t_out, __builtin_fmaxf(a, b));
    }
    // A start inside the box clamps the entry to 0. *t is written even when the test misses.
    t_in = __builtin_fmaxf(0.0f, enter);
    *t = t_in;
    return t_in <= __builtin_fminf(t_out, 1.0f);
}

// Line test: the line through the segment passes through the quad (either winding).
static b32 quad_line_test(v3 o, v3 d, const v3 p[4]) {
    u32 pos = 0, neg = 0;
    const v3 o2 = v3_scale(o, 2.0f);
    for (u32 i = 0; i < 4; ++i) {
        const v3 a = p[i], b = p[(i + 1) & 3];
        // o2 - a - b is twice o minus the edge's midpoint. The triple product gives which side of
        // the edge the line passes, and a zero counts on both sides.
        const f32 l = v3_dot(v3_cross(v3_sub(b, a), d), v3_sub(v3_sub(o2, a), b));
        pos += l >= 0.0f;
        neg += l <= 0.0f;
    }
    return pos == 4 || neg == 4;
}

static i32 segment_vs_quad(v3 o, v3 d, const v3 p[4], f32* t, u32 depth) {
    // w0 and w1 are the signed plane distances of the segment's start and end, scaled by |n|.
    const v3 n = v3_cross(v3_sub(p[1], p[0]), v3_sub(p[0], p[2]));
    const f32 w0 = v3_dot(n, v3_sub(o, p[0]));
    const f32 w1 = v3_dot(n, v3_sub(v3_add(o, d), p[0]));
    if (w0 * w1 < 0.0f) {
        *t = w0 / (w0 - w1);
        return quad_line_test(o, d, p);
    }
    if (w1 == 0.0f && w0 != 0.0f) {
        *t = 1.0f;
        return quad_line_test(o, d, p);
    }
    *t = 2.0f;
    // From here on, both ends on one side of the plane, or only the start on it, is a miss with *t
    // = 2.
    if (w0 != 0.0f || w1 != 0.0f) return 0;
    // The quad has collapsed to a line, and d leaves the plane of its first edge and o.
    if (v3_dot(n, n) < 1e-14f && v3_dot(v3_cross(v3_sub(p[0], o), v3_sub(p[1], p[0])), d) != 0.0f) return 0;
    u32 pos = 0, neg = 0;
    const v3 o2 = v3_scale(o, 2.0f);
    for (u32 i = 0; i < 4; ++i) {
        const v3 a = p[i], b = p[(i + 1) & 3];
        // The same edge test with n in place of d finds whether the start lies inside the quad
        // within its plane. A start inside reports no hit.
        const f32 m = v3_dot(v3_cross(v3_sub(b, a), n), v3_sub(v3_sub(o2, a), b));
        pos += m >= 0.0f;
        neg += m <= 0.0f;
    }
    if (pos == 4 || neg == 4) return 0;
    // The segment lies in the plane and starts outside: it enters through an edge, found on the
    // walls standing on the edges. A wall of a wall is never needed, so the depth stays at 2.
    if (depth >= 2) return 0;
    f32 best = 2.0f;
    for (u32 i = 0; i < 4; ++i) {
        const v3 a = p[i], b = p[(i + 1) & 3];
        // Each wall is the edge swept by ±n, so it stands across the plane. A segment lying in the
        // plane enters the quad where it crosses one of these walls.
        const v3 wall[4] = {v3_sub(a, n), v3_add(a, n), v3_add(b, n), v3_sub(b, n)};
        f32 tw;
        if (segment_vs_quad(o, d, wall, &tw, depth + 1) && tw < best) best = tw;
    }
    *t = best;
    return best <= 1.0f;
}

i32 physics_segment_vs_quad(v3 o, v3 d, v3 p0, v3 p1, v3 p2, v3 p3, f32* t) {
    const v3 p[4] = {p0, p1, p2, p3};
    return segment_vs_quad(o, d, p, t, 0);
}

static inline f32 sign_of(f32 v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// Always returns 1. normal_b points from the box towards p, and distance is negative inside the
// box. Example: a unit box at the origin and p = (2,3,0) are outside on two axes, so q = (1,1,0),
// pq = (1,2,0) and dist = √5.
i32 physics_point_vs_box(v3 p, const BoxCollider* box, PhysicsContact* out) {
    const v3 c = box->center, h = box->half_size;
    const v3 v = v3_sub(p, c);
    v3 s = {sign_of(v.x), sign_of(v.y), sign_of(v.z)};
    u32 outside = 0;
    for (u32 i = 0; i < 3; ++i) outside += __builtin_fabsf(v3_at(v, i)) > v3_at(h, i);
    v3 q = p, n = {0, 0, 0};
    f32 dist;
    if (outside == 0) {
        const v3 f = {h.x - __builtin_fabsf(v.x), h.y - __builtin_fabsf(v.y), h.z - __builtin_fabsf(v.z)};
        // At the exact centre, the +y face is reported with a distance of minus the smallest half
        // size.
        if (s.x == 0.0f && s.y == 0.0f && s.z == 0.0f) {
            n = v3{0, 1, 0};
            q = v3_add(c, v3{0, h.y, 0});
            dist = -__builtin_fminf(h.x, __builtin_fminf(h.y, h.z));
        } else {
            // The nearest face is on the axis with the least room left, and ties go to the lower
            // axis.
            const u32 k = (f.x <= f.y && f.x <= f.z) ? 0 : (f.y <= f.z ? 1 : 2);
            // On the mid-plane of the chosen axis both faces are equally near: take the positive one.
            const f32 sk = v3_at(s, k) != 0.0f ? v3_at(s, k) : 1.0f;
            v3_set_at(&n, k, sk);
            v3_set_at(&q, k, v3_at(c, k) + sk * v3_at(h, k));
            dist = -v3_at(f, k);
        }
    } else if (outside == 1) {
        // Exactly one axis is outside, so this loop stops on it.
        u32 k = 0;
        while (!(__builtin_fabsf(v3_at(v, k)) > v3_at(h, k))) ++k;
        v3_set_at(&n, k, v3_at(s, k));
        v3_set_at(&q, k, v3_at(c, k) + v3_at(s, k) * v3_at(h, k));
        dist = __builtin_fabsf(v3_at(v, k)) - v3_at(h, k);
    } else {
        v3 signs = {0, 0, 0};
        for (u32 i = 0; i < 3; ++i) {
            if (!(__builtin_fabsf(v3_at(v, i)) > v3_at(h, i))) continue;
            // Every outside axis is clamped to its face, and the other coordinates of q stay at
            // p's. q is the nearest point on an edge or a corner.
            v3_set_at(&q, i, v3_at(c, i) + v3_at(s, i) * v3_at(h, i));
            v3_set_at(&signs, i, v3_at(s, i));
        }
        const v3 pq = v3_sub(p, q);
        dist = v3_length(pq);
        // When p is (nearly) on that edge or corner, the normal falls back to the signs of the
        // outside axes.
        n = dist > 1e-10f ? v3{pq.x / dist, pq.y / dist, pq.z / dist} : unit_or_zero(signs);
    }
    out->point_a = p;
    out->point_b = q;
    out->normal_a = v3_neg(n);
    out->normal_b = n;
    out->distance = dist;
    return 1;
}

static f32 point_segment_distance(v3 c, v3 s, v3 e) {
    const v3 ed = v3_sub(e, s);
    const f32 l = v3_dot(ed, ed);
    // u is the clamped projection divided by the squared length. A segment of near-zero length
    // uses its start point.
    const f32 u = l > 1e-10f ? __builtin_fminf(__builtin_fmaxf(v3_dot(v3_sub(c, s), ed), 0.0f), l) / l : 0.0f;
    return v3_length(v3_sub(c, v3_madd(s, ed, u)));
}

// Touching counts as overlap, since every test compares r >= distance.
i32 physics_sphere_overlaps_quad(v3 c, v3 p0, v3 p1, v3 p2, v3 p3, f32 r) {
    const v3 raw = v3_cross(v3_sub(p1, p0), v3_sub(p0, p3));
    if (v3_dot(raw, raw) < 1e-20f) {
        // Corners on one line: the quad is the segment they span, from the extreme corners.
        const v3 p[4] = {p0, p1, p2, p3};
        u32 a = 0, b = 0;
        f32 far = -1.0f;
        for (u32 i = 0; i < 4; ++i)
            for (u32 j = i + 1; j < 4; ++j) {
                const f32 dd = v3_length_sq(v3_sub(p[i], p[j]));
                // The pair of corners farthest apart spans every other collinear corner.
                if (dd > far) far = dd, a = i, b = j;
            }
        return r >= point_segment_distance(c, p[a], p[b]);
    }
    const v3 n = unit_or_zero(raw);
    const v3 p[4] = {p0, p1, p2, p3};
    b32 inside = 1;
    // The centre projects inside the quad when it lies on the inner side of all four edges. Then
    // only its distance to the plane matters.
    for (u32 i = 0; i < 4 && inside; ++i) inside = v3_dot(v3_cross(v3_sub(p[(i + 1) & 3], p[i]), n), v3_sub(c, p[i])) >= 0.0f;
    if (inside) return r >= __builtin_fabsf(v3_dot(n, v3_sub(c, p0)));
    // Otherwise a and b give its side of the two diagonals p0-p2 and p1-p3. The four sign pairs
    // pick the edge whose distance is tested.
    const b32 a = v3_dot(v3_cross(v3_sub(p2, p0), n), v3_sub(c, p0)) < 0.0f;
    const b32 b = v3_dot(v3_cross(v3_sub(p3, p1), n), v3_sub(c, p1)) < 0.0f;
    v3 s, e;
    if (!a && !b) s = p3, e = p0;
    else if (a && !b) s = p0, e = p1;
    else if (a && b) s = p1, e = p2;
    else s = p2, e = p3;
    return r >= point_segment_distance(c, s, e);
}

// --- Rounded shapes ------------------------------------------------------------------------------

#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_ray.h"

// Smallest fraction over edge capsules; strictly smaller replaces.
static f32 edge_capsules(v3 o, v3 d, const v3* ends, u32 count, f32 r) {
    f32 best = 2.0f;
    for (u32 i = 0; i < count; ++i) {
        // ends holds pairs of points, so edge i runs from ends[2i] to ends[2i+1].
        const CapsuleCollider c = {ends[2 * i], r, ends[2 * i + 1]};
        PhysicsRayHit h;
        if (physics_segment_vs_capsule(o, d, &c, &h) && h.fraction < best) best = h.fraction;
    }
    return best;
}

i32 physics_segment_vs_rounded_box(v3 o, v3 d, const BoxCollider* box, f32 r, f32* t) {
    PhysicsContact pb;
    physics_point_vs_box(o, box, &pb);
    // The distance is negative inside the box, so any start inside it, or within r of it, reports
    // no hit.
    if (r >= pb.distance) return 0;
    const v3 c = box->center, h = box->half_size;
    const v3 grown = {h.x + r, h.y + r, h.z + r};
    f32 s;
    if (!physics_segment_vs_aabb(o, d, v3_sub(c, grown), v3_add(c, grown), &s)) return 0;
    const v3 x = v3_madd(o, d, s);
    const v3 a = {__builtin_fabsf(x.x - c.x), __builtin_fabsf(x.y - c.y), __builtin_fabsf(x.z - c.z)};
    const v3 slack = v3_sub(grown, a);
    // The axis with the least slack is the face of the grown box that was entered.
    const u32 k = (slack.x <= slack.y && slack.x <= slack.z) ? 0 : (slack.y <= slack.z ? 1 : 2);
    b32 flat = 1;
    for (u32 i = 0; i < 3; ++i)
        if (i != k && v3_at(a, i) > v3_at(h, i) + 1e-5f) flat = 0;
    if (flat) {
        *t = s;
        return 1;
    }
    const f32 x0 = c.x - h.x, x1 = c.x + h.x, y0 = c.y - h.y, y1 = c.y + h.y, z0 = c.z - h.z, z1 = c.z + h.z;
    // Twelve edges, four each along y, x and z. The end balls of the capsules cover the rounded
    // corners.
    const v3 ends[24] = {
        {x1, y1, z1}, {x1, y0, z1}, {x1, y1, z0}, {x1, y0, z0}, {x0, y1, z1}, {x0, y0, z1}, {x0, y1, z0}, {x0, y0, z0},
        {x0, y1, z1}, {x1, y1, z1}, {x0, y1, z0}, {x1, y1, z0}, {x0, y0, z1}, {x1, y0, z1}, {x0, y0, z0}, {x1, y0, z0},
        {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z0}, {x0, y1, z1}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z0}, {x0, y0, z1},
    };
    const f32 best = edge_capsules(o, d, ends, 12, r);
    *t = best;
    return best <= 1.0f;
}

i32 physics_segment_vs_rounded_quad(v3 o, v3 d, v3 p0, v3 p1, v3 p2, v3 p3, f32 r, f32* t) {
    // A start whose r-ball overlaps the quad reports no hit.
    if (physics_sphere_overlaps_quad(o, p0, p1, p2, p3, r)) return 0;
    v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p0, p2));
    // n is turned to point against d, so the face copy moves by r towards the side the segment
    // comes from.
    if (v3_dot(n, d) > 0.0f) n = v3_neg(n);
    f32 tf = 2.0f;
    // A degenerate quad has no face, so only its edge capsules are tested.
    if (v3_dot(n, n) > 1e-14f) {
        const v3 shift = v3_scale(n, r / v3_length(n));
        f32 s;
        if (physics_segment_vs_quad(o, d, v3_add(p0, shift), v3_add(p1, shift), v3_add(p2, shift), v3_add(p3, shift), &s)) tf = s;
    }
    const v3 ends[8] = {p0, p1, p1, p2, p2, p3, p3, p0};
    const f32 te = edge_capsules(o, d, ends, 4, r);
    const f32 best = tf < te ? tf : te;
    *t = best;
    return best <= 1.0f;
}

i32 physics_segment_vs_rounded_triangle(v3 o, v3 d, v3 t0, v3 t1, v3 t2, f32 r, f32* t) {
    const TriangleCollider tri = {t0, t1, t2};
    PhysicsContact c;
    // A start that physics_contact_sphere_triangle finds in contact with an r-ball reports no hit.
    if (physics_contact_sphere_triangle(o, &tri, r, &c)) return 0;
    v3 n = v3_cross(v3_sub(t1, t0), v3_sub(t0, t2));
    if (v3_dot(n, d) > 0.0f) n = v3_neg(n);
    f32 tf = 2.0f;
    if (v3_dot(n, n) > 1e-14f) {
        const v3 shift = v3_scale(n, r / v3_length(n));
        const TriangleCollider moved = {v3_add(t0, shift), v3_add(t1, shift), v3_add(t2, shift)};
        PhysicsRayHit h;
        // The face is tested as a triangle shifted by r along n, which faces against d. Its
        // fraction then competes with the three edge capsules.
        if (physics_segment_vs_triangle(&o, &d, &moved, &h)) tf = h.fraction;
    }
    const v3 ends[6] = {t0, t1, t1, t2, t2, t0};
    const f32 te = edge_capsules(o, d, ends, 3, r);
    const f32 best = tf < te ? tf : te;
    *t = best;
    return best <= 1.0f;
}
