/*
 * Turns one closest-feature result (PhysicsContact) into a contact manifold of up to
 * PHYSICS_MANIFOLD_CAPACITY points, or rebuilds one from a cache entry when the poses barely
 * moved. Box pairs are solved in A's frame by clipping each box's support face against the other's
 * side planes, first along a normal read from the core's features and, when no point comes near
 * the core separation, along one read from its points. Box-capsule pairs clip the capsule segment
 * against the box face, and other pairs get the core point alone. BoxFace carries the corners,
 * plane offset and side planes that physics_face_sides prepares for physics_clip_segment.
 */
#include "engine/physics/physics_manifold.h"

#include <math.h>
#include <string.h>

static v3 v3_mul3(v3 a, v3 b) { return v3{a.x * b.x, a.y * b.y, a.z * b.z}; }
static f32 v3_at(v3 v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// Faces 0 to 2 face +x, +y, +z and 3 to 5 the negative axes; any other index also gives +y.
v3 physics_box_face_normal(u32 face) {
    switch (face) {
        case 0: return v3{1, 0, 0};
        case 2: return v3{0, 0, 1};
        case 3: return v3{-1, 0, 0};
        case 4: return v3{0, -1, 0};
        case 5: return v3{0, 0, -1};
        default: return v3{0, 1, 0};
    }
}

// Corner signs of each face, in order around it.
static const i8 kFaceCorners[6][4][3] = {
    {{1, 1, -1}, {1, 1, 1}, {1, -1, 1}, {1, -1, -1}},      // +x
    {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},      // +y
    {{1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, {-1, -1, 1}},      // +z
    {{-1, 1, 1}, {-1, 1, -1}, {-1, -1, -1}, {-1, -1, 1}},  // -x
    {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}},  // -y
    {{1, 1, -1}, {1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}},  // -z
};

// Side plane k holds the edge from corner k to corner k + 1 and the direction d; a point with
// dot(side normal, p) minus the offset above zero is outside that side.
static void physics_face_sides(BoxFace* f, v3 d) {
    for (int k = 0; k < 4; ++k) {
        v3 next = f->corners[(k + 1) & 3];
        f->side_normals[k] = v3_cross(v3_sub(next, f->corners[k]), d);
        f->side_offsets[k] = v3_dot(f->side_normals[k], next);
    }
}

// Picks the axis with the largest component of d, preferring y, then z, then x on ties, and its
// sign picks the face. offset makes dot(normal, p) + offset zero on the face plane and positive
// beyond it. For d = (0.3, -0.9, 0.2) the face is 4, normal (0, -1, 0).
BoxFace* physics_box_support_face(BoxFace* out, v3 center, v3 half, v3 d) {
    f32 ax = fabsf(d.x), ay = fabsf(d.y), az = fabsf(d.z);
    f32 largest = fmaxf(ax, fmaxf(ay, az));
    int axis = ay == largest ? 1 : (az == largest ? 2 : 0);
    b32 positive = v3_at(d, axis) >= 0.0f;
    u32 face = (u32)axis + (positive ? 0 : 3);
    out->normal = physics_box_face_normal(face);
    f32 c = v3_at(center, axis), h = v3_at(half, axis);
    out->offset = positive ? -(c + h) : (c - h);
    for (int k = 0; k < 4; ++k) {
        const i8* s = kFaceCorners[face][k];
        out->corners[k] = v3_add(center, v3_mul3(half, v3{(f32)s[0], (f32)s[1], (f32)s[2]}));
    }
    physics_face_sides(out, d);
    return out;
}

static void physics_manifold_push(ContactManifold* m, v3 position, f32 separation, u16 id) {
    if (m->point_count >= PHYSICS_MANIFOLD_CAPACITY) return;
    m->points[m->point_count++] = ManifoldPoint{position, separation, id};
}

enum { kNoSide = -1 };

// Parametric clip of p0 + t (p1 - p0), t in [0, 1], against the face's four side planes.
// 0 when wholly outside one plane or empty; a segment that only touches the prism at one point
// keeps that point (t_in = t_out). An end within a hair of a side plane counts as on it: flush
// boxes put whole edges and corners in a neighbour's side planes, and rounding must not drop such
// an edge or corner on one side and keep it on the other, which leaves a lopsided manifold that
// tips a resting box.
static b32 physics_clip_segment(const BoxFace* f, v3 p0, v3 p1, f32* t_in, f32* t_out, i32* in_side, i32* out_side) {
    *t_in = 0.0f;
    *t_out = 1.0f;
    *in_side = *out_side = kNoSide;
    for (int k = 0; k < 4; ++k) {
        // The side normal's length is its edge's length times the direction's: a hair is 1e-5 of
        // that edge.
        const f32 hair = 1e-5f * v3_length_sq(f->side_normals[k]);
        f32 d0 = v3_dot(f->side_normals[k], p0) - f->side_offsets[k];
        f32 d1 = v3_dot(f->side_normals[k], p1) - f->side_offsets[k];
        if (d0 <= hair && d0 > 0.0f) d0 = 0.0f;
        if (d1 <= hair && d1 > 0.0f) d1 = 0.0f;
        // An end outside moves the start or the end to where the distance crosses zero, t = d0 /
        // (d0 - d1): d0 = 2, d1 = -2 give 0.5. The latest entry and earliest exit are kept, with
        // the sides that set them.
        if (d0 > 0.0f && d1 > 0.0f) return 0;
        if (d0 > 0.0f) {
            f32 t = d0 / (d0 - d1);
            if (t > *t_in) *t_in = t, *in_side = k;
        } else if (d1 > 0.0f) {
            f32 t = d0 / (d0 - d1);
            if (t < *t_out) *t_out = t, *out_side = k;
        }
    }
    return *t_in <= *t_out;
}

static v3 v3_lerp(v3 a, v3 b, f32 t) { return v3_add(a, v3_scale(v3_sub(b, a), t)); }

// Works in the box's frame with d the normal reversed. Each end of a non-empty clip of the capsule
// segment becomes a point whose separation is its face-plane distance over nd, the dot of face
// normal and d, less the radius, placed a radius against d. The core point is added when nothing
// clipped or both ends lie more than 0.0001 beyond the core separation: core -0.01 with ends at
// 0.05 and 0.06 adds it as a third point.
ContactManifold* physics_manifold_box_capsule(ContactManifold* out, v3 center, v3 half, v3 pos, quat rot, v3 capsule_a,
                                              v3 capsule_b, f32 radius, v3 normal, v3 core_point,
                                              f32 core_separation) {
    out->normal = normal;
    out->point_count = 0;
    quat inv = quat_conj(rot);
    v3 d = quat_rotate(inv, v3_neg(normal));
    BoxFace f;
    physics_box_support_face(&f, center, half, d);
    v3 a = quat_rotate(inv, v3_sub(capsule_a, pos)), b = quat_rotate(inv, v3_sub(capsule_b, pos));
    f32 t_in, t_out;
    i32 in_side, out_side;
    u32 emitted = 0;
    f32 nd = v3_dot(f.normal, d);
    b32 both_farther = 1;
    if (physics_clip_segment(&f, a, b, &t_in, &t_out, &in_side, &out_side) && t_in < t_out) {
        const f32 ts[2] = {t_in, t_out};
        const i32 sides[2] = {in_side, out_side};
        for (int e = 0; e < 2; ++e) {
            v3 p = v3_lerp(a, b, ts[e]);
            f32 sep = (v3_dot(f.normal, p) + f.offset) / nd - radius;
            v3 world = v3_add(pos, quat_rotate(rot, v3_sub(p, v3_scale(d, radius))));
            u16 id = sides[e] == kNoSide ? (u16)(0x0110 + e) : (u16)(0x2020 + 256 * sides[e]);
            physics_manifold_push(out, world, sep, id);
            if (!(sep > core_separation + 0.0001f)) both_farther = 0;
            ++emitted;
        }
    }
    if (emitted == 0 || both_farther) physics_manifold_push(out, core_point, core_separation, 0);
    return out;
}

// One box against another, everything in A's frame.
struct BoxPair {
    v3 center_a, half_a;
    v3 center_b, half_b;  // B's collider frame
    v3 pos_b;             // B's pose relative to A
    quat rot_b;
};

static v3 physics_pair_b_point(const BoxPair* p, v3 v) { return v3_add(p->pos_b, quat_rotate(p->rot_b, v)); }

// The pass of one direction n (A towards B, A's frame): points in A's frame; 1 when accepted.
static b32 physics_box_pass(const BoxPair* p, v3 n, f32 core_separation, ContactManifold* m) {
    BoxFace fa, fb;
    physics_box_support_face(&fa, p->center_a, p->half_a, n);
    // B's support face is found in B's own frame against -n; its corners, normal and plane offset
    // are then moved into A's frame and its side planes rebuilt around -n.
    physics_box_support_face(&fb, p->center_b, p->half_b, quat_rotate(quat_conj(p->rot_b), v3_neg(n)));
    // fB into A's frame.
    for (int k = 0; k < 4; ++k) fb.corners[k] = physics_pair_b_point(p, fb.corners[k]);
    fb.normal = quat_rotate(p->rot_b, fb.normal);
    fb.offset = -v3_dot(fb.normal, fb.corners[0]);
    physics_face_sides(&fb, v3_neg(n));
    b32 accepted = 0;
    f32 nb = v3_dot(fb.normal, v3_neg(n));
    for (int i = 0; i < 4; ++i) {
        v3 p0 = fa.corners[i], p1 = fa.corners[(i + 1) & 3];
        f32 t_in, t_out;
        i32 in_side, out_side;
        if (!physics_clip_segment(&fb, p0, p1, &t_in, &t_out, &in_side, &out_side)) continue;
        for (int e = 0; e < 2; ++e) {
            // The exit end is pushed only when it cuts the edge before its far corner; that corner
            // is pushed as the start of the next edge, so each of A's corners inside B's face
            // appears once.
            if (e == 1 && !(t_out < 1.0f && t_in < t_out)) break;
            v3 q = v3_lerp(p0, p1, e == 0 ? t_in : t_out);
            f32 s = (v3_dot(fb.normal, q) + fb.offset) / nb;
            i32 side = e == 0 ? in_side : out_side;
            u16 id = side == kNoSide ? (u16)(0x1001 + 256 * i) : (u16)(0x2020 + 256 * i + side);
            // Moving q along n by s puts the point on B's face plane. A pass is accepted once any
            // point lies within 0.0001 of the core separation or deeper.
            physics_manifold_push(m, v3_add(q, v3_scale(n, s)), s, id);
            if (s <= core_separation + 0.0001f) accepted = 1;
        }
    }
    f32 na = v3_dot(fa.normal, n);
    // Each corner of B's face strictly inside A's side planes is pushed as it is, with its
    // separation from A's face plane along n.
    for (int k = 0; k < 4; ++k) {
        v3 c = fb.corners[k];
        b32 inside = 1;
        for (int j = 0; j < 4 && inside; ++j) inside = v3_dot(fa.side_normals[j], c) < fa.side_offsets[j];
        if (!inside) continue;
        f32 s = (v3_dot(fa.normal, c) + fa.offset) / na;
        physics_manifold_push(m, c, s, (u16)(0x0110 + k));
        if (s <= core_separation + 0.0001f) accepted = 1;
    }
    return accepted;
}

// Reads the axis from bits 2 to 9 of a feature word: 1 gives y, 2 gives z, any other value x.
static v3 physics_box_edge_axis(u16 word) {
    u32 axis = (word >> 2) & 0xFF;
    return axis == 1 ? v3{0, 1, 0} : (axis == 2 ? v3{0, 0, 1} : v3{1, 0, 0});
}

static v3 physics_core_fallback(const PhysicsContact* core) {
    return v3_normalize_or_zero(v3_sub(core->normal_a, core->normal_b));
}

// Picks the first trial normal in A's frame from the top two bits of each feature word: kind 2 on
// A names a face in its low byte and gives its normal; kind 2 on B gives B's face normal reversed;
// two kind-1 words give the cross of their edge axes, flipped to agree with normal_a. Otherwise it
// is the point_a to point_b direction, reversed for negative distance, replaced by the normal
// fallback when the distance is under 0.001 or the points coincide.
static v3 physics_box_first_direction(const BoxPair* p, quat inv_a, const PhysicsContact* core) {
    u32 ka = core->feature_a >> 14, kb = core->feature_b >> 14;
    if (ka == 2 && kb <= 2) return physics_box_face_normal(core->feature_a & 0xFF);
    if (kb == 2 && ka <= 1) return v3_neg(quat_rotate(p->rot_b, physics_box_face_normal(core->feature_b & 0xFF)));
    if (ka == 1 && kb == 1) {
        v3 n = v3_normalize_or_zero(
            v3_cross(physics_box_edge_axis(core->feature_a), quat_rotate(p->rot_b, physics_box_edge_axis(core->feature_b))));
        if (v3_dot(n, quat_rotate(inv_a, core->normal_a)) < 0.0f) n = v3_neg(n);
        return n;
    }
    v3 v = v3_sub(core->point_b, core->point_a);
    if (core->distance < 0.0f) v = v3_neg(v);
    f32 len = v3_length(v);
    v = len > 1e-10f ? v3_scale(v, 1.0f / len) : v3{0, 0, 0};
    if (fabsf(core->distance) < 0.001f || v3_length_sq(v) == 0.0f) v = physics_core_fallback(core);
    return quat_rotate(inv_a, v);
}

// Uses the point difference only when it is at least 0.001 long and within max(0.0001, a quarter
// of |distance|) of |distance|: with distance 0.1 a length of 0.12 passes and 0.2 falls back.
static v3 physics_box_second_direction(quat inv_a, const PhysicsContact* core) {
    v3 v = v3_sub(core->point_b, core->point_a);
    if (core->distance < 0.0f) v = v3_neg(v);
    f32 len = v3_length(v), sep = fabsf(core->distance);
    v3 n = len >= 0.001f && fabsf(len - sep) <= fmaxf(0.0001f, 0.25f * sep) ? v3_scale(v, 1.0f / len)
                                                                           : physics_core_fallback(core);
    return quat_rotate(inv_a, n);
}

static f32 v3_max_component(v3 v) { return fmaxf(v.x, fmaxf(v.y, v.z)); }

// Drops points deeper than the core distance by more than twice the smaller of the boxes' largest
// half extents: core -0.01 with largest halves 0.5 and 1 gives a floor of -1.01. A NaN separation
// fails the test and is kept.
static void physics_box_filter(ContactManifold* m, const BoxPair* p, const PhysicsContact* core) {
    f32 floor = core->distance - 2.0f * fminf(v3_max_component(p->half_a), v3_max_component(p->half_b));
    u32 kept = 0;
    for (u32 i = 0; i < m->point_count; ++i)
        if (!(m->points[i].separation < floor)) m->points[kept++] = m->points[i];
    m->point_count = kept;
}

// An accepted pass is filtered and refilled with the core point if the filter emptied it; when
// both passes fail only the core point remains. The normal reported is -n in world axes, and every
// point, including the core point brought into A's frame here, is returned to world space.
ContactManifold* physics_manifold_box_box(ContactManifold* out, v3 center_a, v3 half_a, v3 pos_a, quat rot_a,
                                          v3 center_b, v3 half_b, v3 pos_b, quat rot_b, const PhysicsContact* core) {
    quat inv_a = quat_conj(rot_a);
    BoxPair p = {center_a, half_a, center_b, half_b, quat_rotate(inv_a, v3_sub(pos_b, pos_a)), quat_mul(inv_a, rot_b)};
    // The core's point in A's frame (on B): where a fallback point goes.
    v3 core_local = quat_rotate(inv_a, v3_sub(core->point_b, pos_a));
    out->point_count = 0;
    v3 n = physics_box_first_direction(&p, inv_a, core);
    b32 accepted = physics_box_pass(&p, n, core->distance, out);
    if (!accepted) {
        out->point_count = 0;
        n = physics_box_second_direction(inv_a, core);
        accepted = physics_box_pass(&p, n, core->distance, out);
    }
    if (accepted) {
        physics_box_filter(out, &p, core);
        if (out->point_count == 0) physics_manifold_push(out, core_local, core->distance, 0);
    } else {
        physics_manifold_push(out, core_local, core->distance, 0);
    }
    out->normal = quat_rotate(rot_a, v3_neg(n));
    for (u32 i = 0; i < out->point_count; ++i)
        out->points[i].position = v3_add(pos_a, quat_rotate(rot_a, out->points[i].position));
    return out;
}

void physics_manifold_reduce(ContactManifold* m) {
    u32 n = m->point_count;
    if (n < 5) return;
    v3 c = {0, 0, 0};
    for (u32 i = 0; i < n; ++i) c = v3_add(c, m->points[i].position);
    c = v3_scale(c, 1.0f / (f32)n);
    v3 q[PHYSICS_MANIFOLD_CAPACITY];
    f32 w[PHYSICS_MANIFOLD_CAPACITY];
    for (u32 i = 0; i < n; ++i) {
        v3 r = v3_sub(m->points[i].position, c);
        q[i] = v3_sub(r, v3_scale(m->normal, v3_dot(r, m->normal)));
        w[i] = fmaxf(0.02f - m->points[i].separation, 1e-6f);
    }
    u32 f = 0;
    f32 best = -1.0f;
    for (u32 i = 0; i < n; ++i) {
        f32 score = fmaxf(v3_length_sq(q[i]), 1e-6f) * w[i];
        if (score > best) best = score, f = i;
    }
    u32 o = f;
    best = -1.0f;
    for (u32 i = 0; i < n; ++i) {
        if (i == f) continue;
        f32 score = fmaxf(v3_length_sq(v3_sub(q[i], q[f])), 1e-6f) * w[i];
        if (score > best) best = score, o = i;
    }
    v3 e = v3_cross(v3_sub(q[o], q[f]), m->normal);
    i32 lo = -1, hi = -1;
    f32 lo_h = 0.0f, hi_h = 0.0f;
    for (u32 i = 0; i < n; ++i) {
        if (i == f || i == o) continue;
        f32 h = v3_dot(v3_sub(q[i], q[f]), e);
        if (h < lo_h) {
            lo_h = h, lo = (i32)i;
        } else if (h > hi_h) {
            hi_h = h, hi = (i32)i;
        }
    }
    ManifoldPoint kept[4];
    u32 count = 0;
    kept[count++] = m->points[f];
    if (lo >= 0) kept[count++] = m->points[lo];
    kept[count++] = m->points[o];
    if (hi >= 0) kept[count++] = m->points[hi];
    memcpy(m->points, kept, sizeof(ManifoldPoint) * count);
    m->point_count = count;
}

static v3 physics_scaled_point(v3 pos, quat rot, f32 scale, v3 local) {
    return v3_add(pos, quat_rotate(rot, v3_scale(local, scale)));
}

// Scales each collider's local geometry by its body scale. Box-box results are reduced;
// box-capsule takes the core's normal and point on B.
ContactManifold* physics_manifold_build(ContactManifold* out, const Collider* a, v3 pos_a, quat rot_a, f32 scale_a,
                                        const Collider* b, v3 pos_b, quat rot_b, f32 scale_b,
                                        const PhysicsContact* core) {
    out->point_count = 0;
    if (a->type == ColliderType_Box && b->type == ColliderType_Box) {
        physics_manifold_box_box(out, v3_scale(a->box.center, scale_a), v3_scale(a->box.half_size, scale_a), pos_a, rot_a,
                                 v3_scale(b->box.center, scale_b), v3_scale(b->box.half_size, scale_b), pos_b, rot_b,
                                 core);
        physics_manifold_reduce(out);
        return out;
    }
    if (a->type == ColliderType_Box && b->type == ColliderType_Capsule) {
        return physics_manifold_box_capsule(
            out, v3_scale(a->box.center, scale_a), v3_scale(a->box.half_size, scale_a), pos_a, rot_a,
            physics_scaled_point(pos_b, rot_b, scale_b, b->capsule.point_a),
            physics_scaled_point(pos_b, rot_b, scale_b, b->capsule.point_b), b->capsule.radius * scale_b, core->normal_b,
            core->point_b, core->distance);
    }
    // Computed with the box first, then turned to A's side: each point moves along the normal by
    // its separation, its id swaps its two bytes, and the normal is reversed.
    if (a->type == ColliderType_Capsule && b->type == ColliderType_Box) {
        physics_manifold_box_capsule(out, v3_scale(b->box.center, scale_b), v3_scale(b->box.half_size, scale_b), pos_b,
                                     rot_b, physics_scaled_point(pos_a, rot_a, scale_a, a->capsule.point_a),
                                     physics_scaled_point(pos_a, rot_a, scale_a, a->capsule.point_b),
                                     a->capsule.radius * scale_a, core->normal_a, core->point_a, core->distance);
        for (u32 i = 0; i < out->point_count; ++i) {
            ManifoldPoint* p = &out->points[i];
            p->position = v3_add(p->position, v3_scale(out->normal, p->separation));
            p->feature_id = (u16)((p->feature_id >> 8) | (p->feature_id << 8));
        }
        out->normal = v3_neg(out->normal);
        return out;
    }
    out->normal = core->normal_b;
    physics_manifold_push(out, core->point_b, core->distance, 0);
    return out;
}

i32 physics_manifold_reuse(const ContactCacheEntry* entry, f32 tolerance, const PhysicsPose* a, const PhysicsPose* b,
                           f32 radius, ContactManifold* out) {
    if (entry->point_count == 0) return 0;
    quat qa = a->orientation, qb = b->orientation;
    if (fminf(fabsf(quat_dot(qa, entry->rotation_a)), fabsf(quat_dot(qb, entry->rotation_b))) < 0.99499f) return 0;
    v3 rel = quat_rotate(quat_normalize_or_zero(quat_conj(qa)), v3_sub(b->center, a->center));
    f32 d_pos = v3_length(v3_sub(rel, entry->relative_position));
    quat cached = quat_mul(quat_conj(entry->rotation_a), entry->rotation_b);
    quat now = quat_mul(quat_conj(qa), qb);
    quat delta = quat_mul(quat_conj(cached), now);
    f32 d_rot = v3_length(v3{delta.x, delta.y, delta.z});
    f32 limit = entry->touching ? tolerance : fminf(tolerance, 0.02f);
    if (2.0f * d_rot * radius + d_pos >= limit) return 0;
    out->normal = entry->normal;
    u32 count = KX_MIN((u32)entry->point_count, (u32)PHYSICS_CACHED_POINTS);
    out->point_count = count;
    quat turn_a = quat_normalize_or_zero(quat_mul(qa, quat_conj(entry->rotation_a)));
    quat turn_b = quat_normalize_or_zero(quat_mul(qb, quat_conj(entry->rotation_b)));
    // Each cached point is turned by its body's rotation since caching and placed at the current
    // center; the manifold point sits on B, separated along the cached normal.
    for (u32 i = 0; i < count; ++i) {
        const CachedPoint* c = &entry->points[i];
        v3 pa = v3_add(a->center, quat_rotate(turn_a, c->local_a));
        v3 pb = v3_add(b->center, quat_rotate(turn_b, c->local_b));
        out->points[i] = ManifoldPoint{pb, v3_dot(v3_sub(pa, pb), entry->normal), c->feature_id};
    }
    return 1;
}
