/*
 * Support mappings, convex distance and a portal sweep over the Minkowski difference D = A - B of
 * primitive colliders, with A in its own frame and B posed by bp and bq. Every support point
 * carries a feature code, A's feature in the high 16 bits and B's in the low 16, which
 * feature_point and physics_minkowski_vertex turn back into points. physics_convex_distance runs
 * GJK on the shape cores (sphere centres, capsule segments), falls back to an expanding polytope
 * when the cores overlap, and subtracts the core radii at the end. The portal functions are called
 * in order: physics_portal_search finds a starting edge, physics_portal_enclose turns the triangle
 * until the ray along dir passes through it, and physics_portal_depth pushes it outward to measure
 * the distance along dir.
 */
#include "engine/physics/physics_convex.h"

#include "engine/physics/physics_pairs.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static inline f32 len_of(v3 v) { return v3_length(v); }

// Spheres and capsules return core points without their radius; core_radius adds it later. Feature
// codes: sphere 0, capsule end 0 or 1, triangle vertex index, box a sign bit per axis.
PhysicsSupportPoint physics_support_local(const Collider* c, const v3* dir) {
    const v3 d = *dir;
    switch (c->type) {
        case ColliderType_Sphere: return PhysicsSupportPoint{c->sphere.center, 0};
        case ColliderType_Capsule:
            return v3_dot(d, c->capsule.point_a) >= v3_dot(d, c->capsule.point_b) ? PhysicsSupportPoint{c->capsule.point_a, 0}
                                                                                  : PhysicsSupportPoint{c->capsule.point_b, 1};
        case ColliderType_Box: {
            const v3 h = c->box.half_size;
            // A zero component counts as positive. Example: d = (-1, 2, -3) gives f = 1 | 4 = 5
            // and the corner (-hx, +hy, -hz).
            const u32 f = (d.x < 0.0f ? 1u : 0u) | (d.y < 0.0f ? 2u : 0u) | (d.z < 0.0f ? 4u : 0u);
            const v3 o = {(f & 1) ? -h.x : h.x, (f & 2) ? -h.y : h.y, (f & 4) ? -h.z : h.z};
            return PhysicsSupportPoint{v3_add(c->box.center, o), f};
        }
        case ColliderType_Triangle: {
            const v3 p[3] = {c->triangle.point_a, c->triangle.point_b, c->triangle.point_c};
            u32 best = 0;
            f32 bd = v3_dot(d, p[0]);
            for (u32 i = 1; i < 3; ++i) {
                const f32 x = v3_dot(d, p[i]);
                // On ties the lower vertex index is kept.
                if (x > bd) bd = x, best = i;
            }
            return PhysicsSupportPoint{p[best], best};
        }
        default: return PhysicsSupportPoint{v3{0, 0, 0}, 0};
    }
}

PhysicsSupportPoint physics_support_posed(const Collider* c, const v3* dir, const v3* pos, const quat* rot) {
    const quat q = physics_quat_normalize(*rot);
    // The direction is turned into the collider's frame, supported there, and the point posed back
    // into world space.
    const v3 local = physics_rotate(quat_conj(q), *dir);
    PhysicsSupportPoint s = physics_support_local(c, &local);
    s.point = v3_add(*pos, physics_rotate(q, s.point));
    return s;
}

// The inverse of physics_support_local's feature codes, so a code always maps back to the same
// local point.
static v3 feature_point(const Collider* c, u32 f) {
    switch (c->type) {
        case ColliderType_Sphere: return c->sphere.center;
        case ColliderType_Capsule: return f == 0 ? c->capsule.point_a : c->capsule.point_b;
        case ColliderType_Box: {
            const v3 h = c->box.half_size;
            return v3_add(c->box.center, v3{(f & 1) ? -h.x : h.x, (f & 2) ? -h.y : h.y, (f & 4) ? -h.z : h.z});
        }
        case ColliderType_Triangle: return f == 0 ? c->triangle.point_a : (f == 1 ? c->triangle.point_b : c->triangle.point_c);
        default: return v3{0, 0, 0};
    }
}

PhysicsSupportPoint physics_minkowski_vertex(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot,
                                             u32 pair) {
    // A's feature is read in A's own frame; only B's point is rotated and translated.
    const v3 pa = feature_point(a, pair >> 16);
    const v3 pb = v3_add(*b_pos, physics_rotate(physics_quat_normalize(*b_rot), feature_point(b, pair & 0xFFFF)));
    return PhysicsSupportPoint{v3_sub(pa, pb), pair};
}

PhysicsSupportPoint physics_minkowski_support(const Collider* a, const Collider* b, const v3* b_pos, const quat* b_rot,
                                              v3 n) {
    const PhysicsSupportPoint sa = physics_support_local(a, &n);
    const v3 neg = v3_neg(n);
    const PhysicsSupportPoint sb = physics_support_posed(b, &neg, b_pos, b_rot);
    // B's feature is masked to 16 bits so that it cannot spill into A's half of the code.
    return PhysicsSupportPoint{v3_sub(sa.point, sb.point), (sa.feature << 16) | (sb.feature & 0xFFFF)};
}

v3 physics_perpendicular(const v3* v) {
    const f32 x = v->x, y = v->y, z = v->z;
    // Drops the smaller of the y and z components to stay away from a near-zero length. Example:
    // (1, 1, 0) gives (-1/√2, 1/√2, 0), and (0, 0, 1) gives (-1, 0, 0).
    if (x * x + y * y > x * x + z * z) {
        const f32 l = __builtin_sqrtf(x * x + y * y);
        return v3{-y / l, x / l, 0.0f};
    }
    const f32 l = __builtin_sqrtf(x * x + z * z);
    // A zero vector gives the zero vector instead of dividing by zero.
    if (!(l > 0.0f)) return v3{0, 0, 0};
    return v3{-z / l, 0.0f, x / l};
}

// --- GJK ---------------------------------------------------------------------------------------

static void simplex_keep(PhysicsSimplex* s, u32 i, u32 j) {  // keeps v[i], v[j] as y0, y1
    const PhysicsSupportPoint a = s->v[i], b = s->v[j];
    s->v[0] = a;
    s->v[1] = b;
    s->count = 2;
}

// Reduces the simplex to the feature nearest the origin and sets dir parallel to that nearest
// point, with s = dir · nearest point. dir is not normalised: for a segment it is |e|² times the
// nearest point. The newest vertex is always last and is never dropped.
void physics_simplex_solve(PhysicsSimplex* s) {
    for (;;) {
        if (s->count == 1) {
            s->dir = s->v[0].point;
            s->s = v3_dot(s->dir, s->dir);
            return;
        }
        if (s->count == 2) {
            const v3 y0 = s->v[0].point, y1 = s->v[1].point;
            const v3 e = v3_sub(y1, y0);
            // The origin projects past y1, so only y1 remains; every other projection keeps the
            // whole segment.
            if (-v3_dot(y0, e) >= v3_dot(e, e)) {
                s->v[0] = s->v[1];
                s->count = 1;
                continue;
            }
            // (e × y0) × e = y0|e|² - e(e · y0): the part of y0 perpendicular to the edge, scaled
            // by |e|².
            s->dir = v3_cross(v3_cross(e, y0), e);
            s->s = v3_dot(s->dir, y0);
            return;
        }
        if (s->count == 3) {
            const v3 y0 = s->v[0].point, y1 = s->v[1].point, y2 = s->v[2].point;
            const v3 a = v3_sub(y0, y2), b = v3_sub(y1, y2);
            const v3 n = v3_cross(b, a), k = v3_cross(b, n);
            // n is the face normal and k lies in the plane, perpendicular to edge y1-y2; the two
            // side tests decide whether the origin projects inside the triangle.
            const b32 over_a = v3_dot(v3_cross(a, y2), n) >= 0.0f;
            if (v3_dot(k, y1) >= 0.0f && over_a) {
                s->dir = n;
                s->s = v3_dot(n, y2);
                // The normal is flipped so that s is not negative, and y0 and y1 swap so that the
                // winding follows the flipped normal.
                if (s->s < 0.0f) {
                    const PhysicsSupportPoint t = s->v[0];
                    s->v[0] = s->v[1];
                    s->v[1] = t;
                    s->dir = v3_neg(n);
                    s->s = -s->s;
                }
                return;
            }
            // Outside an edge: the simplex keeps y1-y2 or y0-y2, both with the newest vertex, and
            // the loop solves that segment.
            if (v3_dot(k, y1) < 0.0f && (over_a || v3_dot(v3_cross(k, y2), n) < 0.0f))
                simplex_keep(s, 1, 2);
            else
                simplex_keep(s, 0, 2);
            continue;
        }
        const v3 y0 = s->v[0].point, y1 = s->v[1].point, y2 = s->v[2].point, y3 = s->v[3].point;
        const v3 a = v3_sub(y0, y3), b = v3_sub(y1, y3), c = v3_sub(y2, y3);
        const v3 n1 = v3_cross(a, b), n2 = v3_cross(b, c), n3 = v3_cross(c, a);
        const f32 d1 = v3_dot(y3, n1), d2 = v3_dot(y3, n2), d3 = v3_dot(y3, n3);
        // The enclosure tolerance is a distance (1e-5) from each face plane: a thin face's
        // unnormalised normal is short, and an absolute tolerance on it would count an origin
        // far outside the tetrahedron as enclosed.
        if (d1 >= -1e-5f * v3_length(n1) && d2 >= -1e-5f * v3_length(n2) && d3 >= -1e-5f * v3_length(n3)) {
            s->dir = v3{0, 0, 0};
            s->s = 0.0f;
            return;
        }
        // The origin lies outside a face through y3: the nearest point of the tetrahedron lies
        // on one of those faces. Each is solved as a triangle and the nearest kept.
        const u32 pairs[3][2] = {{0, 1}, {1, 2}, {2, 0}};
        // Only the faces through y3 are tested; the face opposite y3 holds the older simplex the
        // origin was already on the far side of.
        const f32 ds[3] = {d1, d2, d3};
        PhysicsSimplex best;
        f32 best_sq = __builtin_inff();
        b32 have = 0;
        for (u32 f = 0; f < 3; ++f) {
            if (!(ds[f] < 0.0f)) continue;
            PhysicsSimplex t;
            t.v[0] = s->v[pairs[f][0]];
            t.v[1] = s->v[pairs[f][1]];
            t.v[2] = s->v[3];
            t.count = 3;
            physics_simplex_solve(&t);
            const f32 vv = v3_dot(t.dir, t.dir);
            // s²/|dir|² is the squared distance of the face's nearest point, since dir is parallel
            // to it.
            const f32 sq = vv > 0.0f ? t.s * t.s / vv : 0.0f;
            if (!have || sq < best_sq) best = t, best_sq = sq, have = 1;
        }
        // With no face qualifying, the simplex is reported as touching the origin.
        if (!have) {
            s->dir = v3{0, 0, 0};
            s->s = 0.0f;
            return;
        }
        *s = best;
        return;
    }
}

void physics_simplex_weights(const PhysicsSimplex* s, const v3* point, f32 out[4]) {
    const v3 p = *point;
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    // Weights of point within the simplex: unsigned length ratios on a segment, unsigned
    // sub-triangle areas on a triangle, signed volume ratios on a tetrahedron. Degenerate
    // simplices put all weight on v[0].
    if (s->count <= 1) {
        out[0] = 1.0f;
        return;
    }
    const v3 y0 = s->v[0].point, y1 = s->v[1].point;
    if (s->count == 2) {
        const f32 l = len_of(v3_sub(y1, y0));
        if (l < 1e-10f) {
            out[0] = 1.0f;
            return;
        }
        // Exact only when p lies on the segment: the weight of y0 is p's distance to y1 over the
        // segment length.
        out[0] = len_of(v3_sub(y1, p)) / l;
        out[1] = 1.0f - out[0];
        return;
    }
    const v3 y2 = s->v[2].point;
    if (s->count == 3) {
        const f32 a0 = len_of(v3_cross(v3_sub(y1, p), v3_sub(y2, p)));
        const f32 a1 = len_of(v3_cross(v3_sub(y2, p), v3_sub(y0, p)));
        const f32 a2 = len_of(v3_cross(v3_sub(y0, p), v3_sub(y1, p)));
        const f32 sum = a0 + a1 + a2;
        if (sum < 1e-10f) {
            out[0] = 1.0f;
            return;
        }
        out[0] = a0 / sum, out[1] = a1 / sum, out[2] = a2 / sum;
        return;
    }
    const v3 y3 = s->v[3].point;
    auto vol = [](v3 a, v3 b, v3 c, v3 d) { return v3_dot(v3_sub(a, d), v3_cross(v3_sub(b, d), v3_sub(c, d))); };
    const f32 total = vol(y0, y1, y2, y3);
    if (__builtin_fabsf(total) < 1e-10f) {
        out[0] = 1.0f;
        return;
    }
    out[0] = vol(p, y1, y2, y3) / total;
    out[1] = vol(y0, p, y2, y3) / total;
    out[2] = vol(y0, y1, p, y3) / total;
    out[3] = vol(y0, y1, y2, p) / total;
}

// Sphere and capsule radii are kept out of GJK and subtracted from the distance afterwards.
static f32 core_radius(const Collider* c) {
    if (c->type == ColliderType_Sphere) return c->sphere.radius;
    if (c->type == ColliderType_Capsule) return c->capsule.radius;
    return 0.0f;
}

// Fixed capacities: the polytope never holds more than 64 vertices or 128 faces, and both loops
// are capped at 64 rounds.
enum { EPA_MAX_VERTICES = 64, EPA_MAX_FACES = 128, EPA_MAX_EDGES = 128, EPA_ROUNDS = 64, GJK_ROUNDS = 64 };

struct EpaStore {
    v3* vertices;
    u32* features;
    u32 (*faces)[3];
    u32 (*edges)[2];
    u8* face_flags;
    u32 vertex_count, face_count, edge_count;
};

// The two-vertex flat rule: normal across the segment y0-y1, distance along it.
static void flat_segment(v3 y0, v3 y1, f32* dist, v3* normal) {
    const v3 e = v3_sub(y1, y0);
    const f32 ee = v3_dot(e, e);
    // The part of y0 perpendicular to the segment, which is the offset from the origin to the
    // segment's line.
    v3 across = ee > 0.0f ? v3_sub(y0, v3_scale(e, v3_dot(y0, e) / ee)) : y0;
    if (v3_dot(across, across) <= 1e-10f)
        across = physics_perpendicular(&e);
    else
        across = v3_scale(across, 1.0f / len_of(across));
    *dist = v3_dot(y0, across);
    *normal = v3_neg(across);
}

// Overlap phase: blow the simplex up to a tetrahedron, then expand the polytope. Leaves the final
// simplex in s and writes the distance before radii and the normal. Returns 1 instead when the
// expansion finds the origin outside D: the shapes are apart (within GJK's touching distance), and
// the GJK answer stands.
static b32 overlap_phase(const Collider* a, const Collider* b, const v3* bp, const quat* bq, PhysicsSimplex* s,
                         f32* dist, v3* normal) {
    // GJK's last vector is kept as the fallback normal if the polytope finds no usable face.
    const v3 gjk_v = s->dir;
    v3 dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Search directions are chosen to leave the current simplex: across a segment, or along both
    // sides of a triangle's normal.
    if (s->count == 2) {
        const v3 e = v3_sub(s->v[1].point, s->v[0].point);
        dirs[0] = physics_perpendicular(&e);
        dirs[1] = v3_neg(dirs[0]);
    } else if (s->count == 3) {
        dirs[0] = v3_cross(v3_sub(s->v[1].point, s->v[0].point), v3_sub(s->v[2].point, s->v[0].point));
        dirs[1] = v3_neg(dirs[0]);
    }
    for (u32 i = 0; i < 6 && s->count < 4; ++i) {
        const PhysicsSupportPoint w = physics_minkowski_support(a, b, bp, bq, dirs[i]);
        b32 known = 0;
        // A support point whose feature code is already in the simplex is not added again.
        for (u32 k = 0; k < s->count; ++k) known |= s->v[k].feature == w.feature;
        if (!known) s->v[s->count++] = w;
    }
    // D could not be blown up to a tetrahedron: the distance and normal come from the flat
    // simplex, and 0 keeps the overlap.
    if (s->count < 4) {
        const v3 y0 = s->v[0].point;
        if (s->count == 1) {
            *dist = len_of(y0);
            *normal = v3_dot(y0, y0) > 1e-10f ? v3_scale(y0, -1.0f / len_of(y0)) : v3{1, 0, 0};
        } else if (s->count == 2) {
            flat_segment(y0, s->v[1].point, dist, normal);
        } else {
            v3 n = v3_cross(v3_sub(s->v[1].point, y0), v3_sub(s->v[2].point, y0));
            // A triangle with a near-zero area is treated as its first segment.
            if (v3_dot(n, n) < 1e-8f) {
                s->count = 2;
                flat_segment(y0, s->v[1].point, dist, normal);
            } else {
                n = v3_scale(n, 1.0f / len_of(n));
                const f32 h = v3_dot(n, y0);
                *dist = __builtin_fabsf(h);
                *normal = h >= 0.0f ? v3_neg(n) : n;
            }
        }
        return 0;
    }

    // The polytope buffers live in the thread's scratch arena and are released by temp_end before
    // returning.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    EpaStore st;
    st.vertices = (v3*)arena_alloc(arena, EPA_MAX_VERTICES * sizeof(v3), 16, 0);
    st.features = (u32*)arena_alloc(arena, EPA_MAX_VERTICES * sizeof(u32), 16, 0);
    st.faces = (u32(*)[3])arena_alloc(arena, EPA_MAX_FACES * sizeof(u32[3]), 16, 0);
    st.edges = (u32(*)[2])arena_alloc(arena, EPA_MAX_EDGES * sizeof(u32[2]), 16, 0);
    st.face_flags = (u8*)arena_alloc(arena, EPA_MAX_FACES, 16, 1);
    st.vertex_count = 4;
    st.face_count = 4;
    v3 centroid = {0, 0, 0};
    for (u32 i = 0; i < 4; ++i) {
        st.vertices[i] = s->v[i].point;
        st.features[i] = s->v[i].feature;
        centroid = v3_add(centroid, s->v[i].point);
    }
    // Each starting face is wound so that its normal points away from the centroid, that is,
    // outward.
    centroid = v3_scale(centroid, 0.25f);
    const u32 start[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 2, 3}};
    for (u32 f = 0; f < 4; ++f) {
        u32 i0 = start[f][0], i1 = start[f][1], i2 = start[f][2];
        const v3 pa = st.vertices[i0];
        const v3 n = v3_cross(v3_sub(st.vertices[i1], pa), v3_sub(st.vertices[i2], pa));
        if (v3_dot(n, v3_sub(pa, centroid)) < 0.0f) {
            const u32 t = i1;
            i1 = i2;
            i2 = t;
        }
        st.faces[f][0] = i0, st.faces[f][1] = i1, st.faces[f][2] = i2;
    }
    // The convergence tolerance grows by 1.3 for each added vertex. Example: after three additions
    // it is 1e-4 × 2.197 ≈ 2.2e-4.
    f32 tol = 1e-4f;
    b32 have_face = 0, apart = 0;
    u32 kept[3] = {0, 0, 0};
    v3 kept_n = {0, 0, 0};
    f32 kept_d = 0.0f;
    for (u32 round = 0; round < EPA_ROUNDS; ++round) {
        i32 best = -1;
        f32 best_d = 0.0f;
        v3 best_n = {0, 0, 0};
        for (u32 f = 0; f < st.face_count; ++f) {
            const v3 pa = st.vertices[st.faces[f][0]];
            const v3 n = v3_cross(v3_sub(st.vertices[st.faces[f][1]], pa), v3_sub(st.vertices[st.faces[f][2]], pa));
            const f32 l = len_of(n);
            // Faces with near-zero area are skipped. If every face is skipped, have_face stays 0
            // and the GJK vector is used.
            if (l < 1e-10f) continue;
            const v3 nh = v3_scale(n, 1.0f / l);
            const f32 dd = v3_dot(nh, pa);
            if (best < 0 || dd < best_d) best = (i32)f, best_d = dd, best_n = nh;
        }
        if (best < 0) {
            have_face = 0;
            break;
        }
        have_face = 1;
        for (u32 k = 0; k < 3; ++k) kept[k] = st.faces[best][k];
        kept_n = best_n;
        kept_d = best_d;
        const PhysicsSupportPoint w = physics_minkowski_support(a, b, bp, bq, best_n);
        // A face with the origin on its outer side: the polytope does not hold the origin. When
        // even D's support does not reach past the origin along that face's normal, D does not
        // hold it either and the shapes are apart; otherwise the polytope grows towards it.
        if (best_d < 0.0f && v3_dot(w.point, best_n) < 0.0f) {
            apart = 1;
            break;
        }
        // The search stops when the support along the face normal is within tol of the face's
        // distance, or when the vertex buffer is full.
        if (__builtin_fabsf(v3_dot(w.point, best_n) - best_d) <= tol || st.vertex_count >= EPA_MAX_VERTICES) break;
        const u32 wi = st.vertex_count++;
        st.vertices[wi] = w.point;
        st.features[wi] = w.feature;
        tol *= 1.3f;
        st.edge_count = 0;
        u32 keep = 0;
        for (u32 f = 0; f < st.face_count; ++f) {
            const u32* fc = st.faces[f];
            const v3 pa = st.vertices[fc[0]];
            const v3 n = v3_cross(v3_sub(st.vertices[fc[1]], pa), v3_sub(st.vertices[fc[2]], pa));
            // Faces that see the new vertex are removed. Their edges are collected: an edge met
            // again in reverse is shared by two removed faces and is swap-removed, so the edges
            // that remain form the horizon.
            if (v3_dot(n, v3_sub(w.point, pa)) > 0.0f) {
                for (u32 e = 0; e < 3; ++e) {
                    const u32 from = fc[e], to = fc[(e + 1) % 3];
                    i32 rev = -1;
                    for (u32 h = 0; h < st.edge_count; ++h)
                        if (st.edges[h][0] == to && st.edges[h][1] == from) rev = (i32)h;
                    if (rev >= 0) {
                        st.edges[rev][0] = st.edges[st.edge_count - 1][0];
                        st.edges[rev][1] = st.edges[st.edge_count - 1][1];
                        --st.edge_count;
                    } else if (st.edge_count < EPA_MAX_EDGES) {
                        st.edges[st.edge_count][0] = from;
                        st.edges[st.edge_count][1] = to;
                        ++st.edge_count;
                    }
                }
            } else {
                st.faces[keep][0] = fc[0], st.faces[keep][1] = fc[1], st.faces[keep][2] = fc[2];
                ++keep;
            }
        }
        st.face_count = keep;
        // The horizon is closed with new faces to the new vertex, keeping the edges' winding so
        // the normals still point outward; faces past the capacity are not added.
        for (u32 h = 0; h < st.edge_count && st.face_count < EPA_MAX_FACES; ++h) {
            st.faces[st.face_count][0] = st.edges[h][0];
            st.faces[st.face_count][1] = st.edges[h][1];
            st.faces[st.face_count][2] = wi;
            ++st.face_count;
        }
    }
    if (have_face) {
        s->count = 3;
        for (u32 k = 0; k < 3; ++k) s->v[k] = PhysicsSupportPoint{st.vertices[kept[k]], st.features[kept[k]]};
        *dist = -kept_d;
        *normal = v3_neg(kept_n);
    } else {
        // Without a face, the normalised GJK vector is used, with its length as the depth.
        const f32 l = len_of(gjk_v);
        *normal = l > 1e-10f ? v3_scale(gjk_v, 1.0f / l) : v3{1, 0, 0};
        *dist = -l;
    }
    temp_end(&scope);
    return apart;
}

// Rescales the search vector to the simplex's nearest point itself (s = its squared length). The
// solver's vector carries a factor (|e|^2 for a segment, twice the area for a triangle) that runs
// to zero on slivers, where the tests on |v| would take a sliver for a touching simplex, and to
// overflow on large shapes. Every test on v and s is of equal degree in both, so only those two
// failures change.
static void simplex_to_nearest(PhysicsSimplex* s) {
    const v3 d = s->dir;
    // Divides by the largest component before normalising, so the length cannot overflow.
    const f32 m = __builtin_fmaxf(__builtin_fabsf(d.x), __builtin_fmaxf(__builtin_fabsf(d.y), __builtin_fabsf(d.z)));
    // Zero, NaN or infinite vectors are left untouched.
    if (!(m > 0.0f) || !(m <= 3.4028235e38f)) return;
    v3 u = v3_scale(d, 1.0f / m);
    u = v3_scale(u, 1.0f / v3_length(u));
    // The distance of the nearest point along u equals the projection of any simplex vertex, here
    // the newest one, clamped to at least 0.
    const f32 h = __builtin_fmaxf(v3_dot(u, s->v[s->count - 1].point), 0.0f);
    s->dir = v3_scale(u, h);
    s->s = h * h;
}

void physics_convex_distance(PhysicsDistanceResult* out, const Collider* a, const Collider* b, const v3* bp,
                             const quat* bq) {
    PhysicsSimplex s;
    s.count = 1;
    // GJK starts from the support along +x.
    s.v[0] = physics_minkowski_support(a, b, bp, bq, v3{1, 0, 0});
    s.dir = s.v[0].point;
    s.s = v3_dot(s.dir, s.dir);
    b32 overlap = 0;
    for (u32 round = 0; round < GJK_ROUNDS; ++round) {
        const PhysicsSupportPoint w = physics_minkowski_support(a, b, bp, bq, v3_neg(s.dir));
        const f32 vv = v3_dot(s.dir, s.dir);
        const f32 g = v3_dot(v3_sub(s.v[0].point, w.point), s.dir);
        // g is how much the new support point gains along dir. Because the test is g·|g| <
        // 1e-8·|v|², a negative g always stops, and a positive one stops below 1e-4·|v|. Example:
        // |v| = 2 stops when g < 2e-4.
        if (g * __builtin_fabsf(g) < 1e-8f * vv) break;
        s.v[s.count++] = w;
        physics_simplex_solve(&s);
        simplex_to_nearest(&s);
        // Four vertices survive the solve only when the tetrahedron enclosed the origin.
        if (s.count == 4) {
            overlap = 1;
            break;
        }
        // After simplex_to_nearest, s = h² and |dir|² = h², so this holds when h ≤ √1e-9 ≈ 3.2e-5:
        // the cores touch.
        if (v3_dot(s.dir, s.dir) * 1e-9f >= s.s * s.s) {
            overlap = 1;
            break;
        }
    }
    f32 dist;
    v3 normal;
    const PhysicsSimplex gjk = s;
    // When the expansion reports the shapes apart, the GJK simplex is restored and the pair is
    // treated as separated.
    if (overlap && overlap_phase(a, b, bp, bq, &s, &dist, &normal)) {
        s = gjk;
        overlap = 0;
    }
    if (!overlap) {
        const f32 vv = v3_dot(s.dir, s.dir);
        // dir points at D's nearest point, so the distance is s / |dir|; a zero vector falls back
        // to +x and distance 0.
        if (vv > 1e-10f) {
            const f32 l = __builtin_sqrtf(vv);
            normal = v3_scale(s.dir, 1.0f / l);
            dist = s.s / l;
        } else {
            normal = v3{1, 0, 0};
            dist = 0.0f;
        }
    }
    // p is D's nearest point (or the penetrating face's point); its weights over the simplex
    // rebuild the matching point of A from the vertices' A features.
    const v3 p = v3_scale(normal, dist);
    f32 w[4];
    physics_simplex_weights(&s, &p, w);
    v3 pa = {0, 0, 0};
    for (u32 i = 0; i < s.count; ++i) pa = v3_madd(pa, feature_point(a, s.v[i].feature >> 16), w[i]);
    const f32 ra = core_radius(a), rb = core_radius(b);
    out->normal = normal;
    // Worked example: unit spheres with A at the origin and B at (5, 0, 0) give normal (-1, 0, 0)
    // and core distance 5, so point_a = (1, 0, 0), distance = 3 and point_b = (4, 0, 0).
    out->point_a = v3_madd(pa, normal, -ra);
    out->distance = dist - (ra + rb);
    out->point_b = v3_madd(out->point_a, normal, -out->distance);
}

// --- Minkowski portal sweep --------------------------------------------------------------------

enum { PORTAL_ROUNDS = 100 };

// The part of x perpendicular to dir; it is a projection only when dir has unit length.
static inline v3 plane_part(v3 x, v3 dir) { return v3_sub(x, v3_scale(dir, v3_dot(x, dir))); }

i32 physics_portal_search(const Collider* a, const Collider* b, const v3* bp, const quat* bq, v3 dir,
                          PhysicsSupportPoint h, PhysicsSupportPoint* m1, PhysicsSupportPoint* m2) {
    // c points within the plane from the reference point h toward the line through the origin
    // along dir.
    const v3 c = v3_neg(plane_part(h.point, dir));
    const f32 cc = v3_dot(c, c);
    // h already lies on the line: the two supports on either side of a perpendicular give the
    // portal edge.
    if (cc < 1e-14f) {
        const v3 e = physics_perpendicular(&dir);
        *m1 = physics_minkowski_support(a, b, bp, bq, e);
        *m2 = physics_minkowski_support(a, b, bp, bq, v3_neg(e));
        return 1;
    }
    const PhysicsSupportPoint w1 = physics_minkowski_support(a, b, bp, bq, c);
    const v3 p1 = plane_part(v3_sub(w1.point, h.point), dir);
    const f32 pp = v3_dot(p1, p1);
    const v3 p1n = pp > 1e-14f ? v3_scale(p1, 1.0f / __builtin_sqrtf(pp)) : v3{0, 0, 0};
    const v3 cn = v3_scale(c, 1.0f / __builtin_sqrtf(cc));
    // u is the part of the direction to w1 that runs sideways to c (negated); refinement runs only
    // when that part is large enough.
    const v3 u = v3_sub(v3_scale(cn, v3_dot(cn, p1n)), p1n);
    const f32 uu = v3_dot(u, u);
    if (uu >= 1e-10f && __builtin_fabsf(v3_dot(cn, u)) < __builtin_fabsf(v3_dot(v3_cross(cn, dir), u))) {
        // In-plane refinement: an edge of D's projection that straddles the line from the
        // reference point to c, moved outward until c lies inside or no new vertex appears.
        PhysicsSupportPoint first = w1;
        // A very short u is scaled up by 1000; the support direction does not change, only its
        // precision.
        PhysicsSupportPoint second = physics_minkowski_support(a, b, bp, bq, uu < 1e-8f ? v3_scale(u, 1000.0f) : u);
        for (u32 round = 0; round < PORTAL_ROUNDS; ++round) {
            const v3 q1 = plane_part(v3_sub(first.point, h.point), dir);
            const v3 q2 = plane_part(v3_sub(second.point, h.point), dir);
            v3 n = v3_cross(v3_sub(q2, q1), dir);
            // A near-degenerate edge normal is scaled up by 1000 without changing its direction.
            if (v3_dot(n, n) < 1e-8f) n = v3_scale(n, 1000.0f);
            // The edge normal is turned to face c.
            if (v3_dot(n, v3_sub(c, q1)) < 0.0f) n = v3_neg(n);
            if (v3_dot(n, v3_neg(q1)) >= 0.0f) break;  // c lies on the reference point's side
            const PhysicsSupportPoint w = physics_minkowski_support(a, b, bp, bq, n);
            // No vertex of D lies beyond this edge toward c while c is still outside it: the
            // projection of D does not hold c, so the line passes D by.
            if (w.feature == first.feature || w.feature == second.feature) return 0;
            if (v3_dot(n, v3_sub(plane_part(v3_sub(w.point, h.point), dir), c)) < 0.0f) return 0;
            const v3 qw = plane_part(v3_sub(w.point, h.point), dir);
            // The new vertex replaces the edge vertex on its own side of the line from the
            // reference point to c, so that the edge keeps straddling that line.
            const f32 side_w = v3_dot(v3_cross(c, qw), dir);
            const f32 side_1 = v3_dot(v3_cross(c, q1), dir);
            if (side_w != 0.0f && (side_w > 0.0f) == (side_1 > 0.0f))
                first = w;
            else
                second = w;
        }
        *m1 = first;
        *m2 = second;
        return 1;
    }
    // The support toward c does not reach the line: D's projection misses it.
    if (pp < cc) return 0;
    const v3 k = uu > 0.0f ? v3_cross(u, dir) : physics_perpendicular(&dir);
    PhysicsSupportPoint w2 = physics_minkowski_support(a, b, bp, bq, k);
    // When the sideways support returns w1 again, the opposite side is used so that the two
    // vertices differ.
    if (w2.feature == w1.feature) w2 = physics_minkowski_support(a, b, bp, bq, v3_neg(k));
    *m1 = w1;
    *m2 = w2;
    return 1;
}

void physics_portal_enclose(const Collider* a, const Collider* b, const v3* bp, const quat* bq, v3 dir,
                            PhysicsSupportPoint* m1, PhysicsSupportPoint* m2, PhysicsSupportPoint* m3) {
    // Each side plane through the origin and two portal vertices must have the ray along dir on
    // its inner side; the rounds are capped, and the function returns with whatever portal it
    // reached.
    for (u32 round = 0; round < PORTAL_ROUNDS; ++round) {
        const v3 n1 = v3_cross(m1->point, m2->point), n2 = v3_cross(m2->point, m3->point), n3 = v3_cross(m3->point, m1->point);
        const f32 s1 = v3_dot(n1, dir), s2 = v3_dot(n2, dir), s3 = v3_dot(n3, dir);
        if (s1 >= 0.0f && s2 >= 0.0f && s3 >= 0.0f) return;
        // The ray lies beyond the failing side: the new vertex past it replaces the opposite
        // vertex, and the side's two vertices trade places so that the portal keeps its winding
        // (replacing alone would leave that side failing for ever).
        const PhysicsSupportPoint o1 = *m1, o2 = *m2, o3 = *m3;
        if (s1 < 0.0f)
            *m1 = o2, *m2 = o1, *m3 = physics_minkowski_support(a, b, bp, bq, v3_neg(n1));
        else if (s2 < 0.0f)
            *m1 = o3, *m2 = o2, *m3 = physics_minkowski_support(a, b, bp, bq, v3_neg(n2)), (void)0;
        else
            *m1 = o1, *m2 = o3, *m3 = physics_minkowski_support(a, b, bp, bq, v3_neg(n3)), (void)0;
    }
}

static v3 portal_normal(const PhysicsSupportPoint* m1, const PhysicsSupportPoint* m2, const PhysicsSupportPoint* m3,
                        v3 dir) {
    v3 n = v3_cross(v3_sub(m2->point, m1->point), v3_sub(m3->point, m2->point));
    // A degenerate portal falls back to dir itself; the normal is always turned to face along dir.
    if (v3_dot(n, n) < 1e-14f) n = dir;
    if (v3_dot(n, dir) < 0.0f) n = v3_neg(n);
    if (v3_dot(n, n) < 1e-8f) n = v3_scale(n, 1000.0f);
    return n;
}

f32 physics_portal_depth(const Collider* a, const Collider* b, const v3* bp, const quat* bq, v3 dir,
                         PhysicsSupportPoint* m1, PhysicsSupportPoint* m2, PhysicsSupportPoint* m3) {
    // Vertices are swapped for the support along the portal normal until the support repeats a
    // portal vertex or a swap undoes the previous one.
    v3 n = portal_normal(m1, m2, m3, dir);
    u32 last_replaced = 0xFFFFFFFFu;
    b32 have_last = 0;
    for (u32 round = 0; round < PORTAL_ROUNDS; ++round) {
        const PhysicsSupportPoint w = physics_minkowski_support(a, b, bp, bq, n);
        if (w.feature == m1->feature || w.feature == m2->feature || w.feature == m3->feature) break;
        v3 p1 = v3_cross(m1->point, w.point), p2 = v3_cross(m2->point, w.point), p3 = v3_cross(m3->point, w.point);
        if (v3_dot(p1, m2->point) < 0.0f) p1 = v3_neg(p1);
        if (v3_dot(p2, m3->point) < 0.0f) p2 = v3_neg(p2);
        if (v3_dot(p3, m1->point) < 0.0f) p3 = v3_neg(p3);
        const b32 b1 = v3_dot(p1, dir) < 0.0f, b2 = v3_dot(p2, dir) < 0.0f, b3 = v3_dot(p3, dir) < 0.0f;
        if (v3_dot(p1, m3->point) < 0.0f) p1 = v3_neg(p1);
        if (v3_dot(p2, m1->point) < 0.0f) p2 = v3_neg(p2);
        if (v3_dot(p3, m2->point) < 0.0f) p3 = v3_neg(p3);
        const b32 c1 = v3_dot(p1, dir) < 0.0f, c2 = v3_dot(p2, dir) >= 0.0f, c3 = v3_dot(p3, dir) >= 0.0f;
        PhysicsSupportPoint* target;
        // The tests on which side of the planes through w the ray passes pick the vertex that w
        // replaces; when none applies, the vertex lowest along dir goes.
        if ((!b1 && b2) || (c2 && c1))
            target = m3;
        else if ((!b2 && b3) || (c3 && !c2))
            target = m1;
        else if ((!b3 && b1) || (!c1 && !c3))
            target = m2;
        else {
            const f32 d1 = v3_dot(m1->point, dir), d2 = v3_dot(m2->point, dir), d3 = v3_dot(m3->point, dir);
            target = (d1 <= d2 && d1 <= d3) ? m1 : (d2 <= d3 ? m2 : m3);
        }
        const u32 replaced = target->feature;
        *target = w;
        // w is the vertex removed in the previous round: the portal would flip between two states,
        // so the search stops.
        if (have_last && w.feature == last_replaced) break;
        last_replaced = replaced;
        have_last = 1;
        v3 nn = v3_cross(v3_sub(m2->point, m1->point), v3_sub(m3->point, m2->point));
        // A degenerate new portal keeps the previous normal.
        if (v3_dot(nn, nn) > 1e-14f) n = portal_normal(m1, m2, m3, dir);
    }
    const v3 nr = v3_cross(v3_sub(m2->point, m1->point), v3_sub(m3->point, m1->point));
    const f32 nrr = v3_dot(nr, nr);
    if (nrr >= 1e-14f) {
        const v3 nh = v3_scale(nr, 1.0f / __builtin_sqrtf(nrr));
        const f32 nd = v3_dot(nh, dir);
        // Distance along dir to the portal plane. Example: plane nh = (0, 0, 1) through m1 at
        // height 2 with dir = (0, 0.6, 0.8) gives 2 / 0.8 = 2.5.
        if (__builtin_fabsf(nd) >= 1e-5f) return __builtin_fabsf(v3_dot(nh, m1->point) / nd);
    }
    // A degenerate portal or one seen edge-on: the longest edge's closest approach to the line.
    const f32 l12 = v3_length_sq(v3_sub(m2->point, m1->point));
    const f32 l23 = v3_length_sq(v3_sub(m3->point, m2->point));
    const f32 l31 = v3_length_sq(v3_sub(m1->point, m3->point));
    v3 e0 = m1->point, e1 = m2->point;
    if (l23 > l12 || l31 > l12) {
        if (l23 >= l31)
            e0 = m2->point, e1 = m3->point;
        else
            e0 = m3->point, e1 = m1->point;
    }
    // The segment along dir runs to twice the farther edge end's projection, so it reaches past
    // the edge when that projection is positive; the distance returned is the closest point's
    // distance from the origin along the line.
    const v3 s = v3_length_sq(e0) >= v3_length_sq(e1) ? e0 : e1;
    v3 on_line, on_edge;
    physics_segment_closest_points(v3{0, 0, 0}, v3_scale(dir, 2.0f * v3_dot(dir, s)), e0, e1, &on_line, &on_edge);
    return v3_length(on_line);
}
