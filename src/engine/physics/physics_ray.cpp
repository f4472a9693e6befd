/*
 * Finds where a segment first meets a posed collider. physics_ray_vs_collider rejects unusable
 * scales, maps start and end into the collider's local frame, dispatches on the collider kind and
 * maps the hit point and normal back. The fraction along the segment needs no conversion. Box and
 * triangle tests take a start and a displacement. Terrain and triangle meshes are reduced to
 * single triangles run back through physics_ray_vs_collider with an identity pose: terrain through
 * a grid walk that shortens the segment at each better hit, meshes through a box query that keeps
 * the smallest fraction and its triangle index.
 */
#include "engine/physics/physics_ray.h"

#include <string.h>

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_terrain.h"

// Unit-length copy of v. At length 1e-10 or below, v comes back unchanged, so a zero vector stays
// zero.
static inline v3 normalized(v3 v) {
    const f32 l = v3_length(v);
    return l > 1e-10f ? v3{v.x / l, v.y / l, v.z / l} : v;
}

// Slab test: each axis narrows [t_near, t_far] to the fractions where the segment lies between
// that axis's two faces. Example: unit box at the origin, s = (0,0,0), d = (5,0,0). The x axis
// gives [-0.2, 0.2] and y and z give no bound, so t = 0.2, p = (1,0,0) and the normal is (1,0,0).
i32 physics_segment_vs_box(const v3* sp, const v3* dp, const BoxCollider* box, PhysicsRayHit* hit) {
    const v3 s = *sp, d = *dp, c = box->center, h = box->half_size;
    f32 t_near = -__builtin_inff(), t_far = __builtin_inff();
    for (u32 i = 0; i < 3; ++i) {
        const f32 di = v3_at(d, i);
        // A zero component uses ±1e30 instead of a reciprocal. A start inside that slab then
        // yields opposite huge bounds that never bind; a start outside yields same-signed ones
        // that reject.
        const f32 inv = __builtin_fabsf(di) > 1e-10f ? 1.0f / di : (di >= 0.0f ? 1e30f : -1e30f);
        const f32 t1 = (v3_at(c, i) - v3_at(h, i) - v3_at(s, i)) * inv;
        const f32 t2 = (v3_at(c, i) + v3_at(h, i) - v3_at(s, i)) * inv;
        t_near = __builtin_fmaxf(t_near, __builtin_fminf(t1, t2));
        t_far = __builtin_fminf(t_far, __builtin_fmaxf(t1, t2));
    }
    // Rejected when the overlap is empty, the box lies wholly behind the start, or it is first
    // reached after the end.
    if (t_near > t_far || t_far < 0.0f || t_near > 1.0f) return 0;
    // A start inside the box reports the exit point instead, so a segment that also ends inside,
    // with t_far past 1, gives no hit.
    const f32 t = t_near >= 0.0f ? t_near : t_far;
    if (t < 0.0f || t > 1.0f) return 0;
    const v3 p = v3_madd(s, d, t);
    // The face the point lies on is the axis with the least slack to its face; ties go to x, then
    // y. The normal takes the sign of p relative to the center on that axis, so it points out of
    // the box.
    const v3 slack = {h.x - __builtin_fabsf(p.x - c.x), h.y - __builtin_fabsf(p.y - c.y), h.z - __builtin_fabsf(p.z - c.z)};
    const u32 k = (slack.x <= slack.y && slack.x <= slack.z) ? 0 : (slack.y <= slack.z ? 1 : 2);
    v3 n = {0, 0, 0};
    const f32 sign = v3_at(p, k) - v3_at(c, k) >= 0.0f ? 1.0f : -1.0f;
    if (k == 0) n.x = sign;
    if (k == 1) n.y = sign;
    if (k == 2) n.z = sign;
    hit->point = p;
    hit->normal = n;
    hit->fraction = t;
    return 1;
}

// Prism test: whether the line through x along axis passes through the triangle. Each edge's side
// uses cross(edge, axis), which ignores x's offset along axis, against x measured from the edge
// midpoint (everything doubled). A side of exactly zero counts for both signs, so points on an
// edge pass whatever the winding.
static b32 inside_triangle(const v3 p[3], v3 x, v3 axis) {
    u32 pos = 0, neg = 0;
    const v3 x2 = v3_scale(x, 2.0f);
    for (u32 i = 0; i < 3; ++i) {
        const v3 a = p[i], b = p[(i + 1) % 3];
        const f32 side = v3_dot(v3_cross(v3_sub(b, a), axis), v3_sub(v3_sub(x2, a), b));
        pos += side >= 0.0f;
        neg += side <= 0.0f;
    }
    return pos == 3 || neg == 3;
}

// Whether a point of the triangle's plane lies on the triangle, within 1e-5 of the triangle's
// size plus the rounding of its coordinates.
static b32 near_triangle(const v3 p[3], v3 x, v3 n) {
    f32 size = 0.0f, mag = __builtin_fmaxf(__builtin_fabsf(x.x), __builtin_fmaxf(__builtin_fabsf(x.y), __builtin_fabsf(x.z)));
    for (u32 i = 0; i < 3; ++i) size = __builtin_fmaxf(size, v3_length(v3_sub(p[(i + 1) % 3], p[i])));
    // Example: a longest edge of 10 and a largest coordinate of 100 give tol = 1e-4 + 1e-4 = 2e-4.
    const f32 tol = 1e-5f * size + 1e-6f * mag;
    const f32 nl = v3_length(n);
    // A zero or NaN normal gives no plane to measure against, so the point counts as off.
    if (!(nl > 0.0f)) return 0;
    u32 pos = 0, neg = 0;
    for (u32 i = 0; i < 3; ++i) {
        const v3 e = v3_sub(p[(i + 1) % 3], p[i]);
        const f32 el = v3_length(e);
        if (!(el > 0.0f)) continue;
        const f32 side = v3_dot(v3_cross(e, n), v3_sub(x, p[i])) / (el * nl);  // signed distance from the edge's line
        pos += side >= -tol;
        neg += side <= tol;
    }
    return pos == 3 || neg == 3;
}

// ds and de are the start and end distances from the plane, scaled by |n|. Three cases follow:
// ends strictly on opposite sides, start off the plane with the end possibly on it, and both on
// it.
i32 physics_segment_vs_triangle(const v3* sp, const v3* dp, const TriangleCollider* tri, PhysicsRayHit* hit) {
    const v3 s = *sp, d = *dp, e = v3_add(s, d);
    const v3 p[3] = {tri->point_a, tri->point_b, tri->point_c};
    const v3 e0 = v3_sub(p[1], p[0]), e2 = v3_sub(p[0], p[2]);
    const v3 n = v3_cross(e0, e2);
    const f32 ds = v3_dot(n, v3_sub(s, p[0])), de = v3_dot(n, v3_sub(e, p[0]));
    // A triangle whose corners are (nearly) in a line has no plane to cross: its normal is rounding,
    // and the inside tests against it pass points far off the triangle. Only the in-plane edge
    // test below can place a hit on it. Flat: twice its area is below 1e-6 of its longest edge
    // squared (a needle with one tiny edge counts, whatever its angles).
    const v3 e1 = v3_sub(p[2], p[1]);
    const f32 longest = __builtin_fmaxf(v3_dot(e0, e0), __builtin_fmaxf(v3_dot(e1, e1), v3_dot(e2, e2)));
    const b32 flat = !(v3_dot(n, n) > 1e-12f * longest * longest);
    // Crossing case. inside_triangle along d first checks that the segment's line passes through
    // the triangle.
    if (ds * de < 0.0f) {
        if (flat || !inside_triangle(p, s, d)) return 0;
        // Linear crossing fraction, e.g. ds = 2 and de = -6 give t = 2/8 = 0.25.
        f32 t = ds / (ds - de);
        // The plane distances of far ends carry rounding that a grazing segment turns into a
        // large error along it: one step from the first crossing, whose plane distance is small
        // and exact, puts the point back on the plane. A crossing that still lands off the
        // triangle is too ill-conditioned to place and is no hit.
        const f32 nd = v3_dot(n, d);
        if (nd != 0.0f) t = __builtin_fminf(__builtin_fmaxf(t - v3_dot(n, v3_sub(v3_madd(s, d, t), p[0])) / nd, 0.0f), 1.0f);
        const v3 x = v3_madd(s, d, t);
        if (!near_triangle(p, x, n)) return 0;
        const v3 nn = normalized(n);
        hit->point = x;
        // The normal faces the side the segment starts on.
        hit->normal = ds < 0.0f ? v3_neg(nn) : nn;
        hit->fraction = t;
        return 1;
    }
    // Start off the plane and no crossing. The only hit is an end lying exactly on the plane and
    // inside the triangle, at fraction 1.
    if (ds != 0.0f) {
        if (flat || de != 0.0f || !inside_triangle(p, e, n)) return 0;
        const v3 nn = normalized(n);
        hit->point = e;
        hit->normal = ds < 0.0f ? v3_neg(nn) : nn;
        hit->fraction = 1.0f;
        return 1;
    }
    // A segment that starts on the plane and ends off it is leaving, which is no hit.
    if (de != 0.0f) return 0;
    // The segment lies in the plane.
    if (v3_dot(n, n) < 1e-14f && v3_dot(d, v3_cross(v3_sub(p[0], s), e0)) != 0.0f) return 0;
    // An in-plane segment that starts inside the triangle gives no hit; otherwise it can only
    // enter across an edge.
    if (inside_triangle(p, s, n)) return 0;
    const f32 dd = v3_dot(d, d);
    // best = 2 marks that no edge was reached. A segment of near-zero length skips the edges and
    // misses.
    f32 best = 2.0f;
    v3 best_n = {0, 0, 0};
    if (dd > 1e-10f) {
        for (u32 i = 0; i < 3; ++i) {
            const v3 a = p[i], b = p[(i + 1) % 3], ei = v3_sub(b, a);
            v3 q, on_edge;
            physics_segment_closest_points(s, e, a, b, &q, &on_edge);
            // An edge counts only where the segment reaches it, not at a near miss beside it.
            if (v3_length_sq(v3_sub(q, on_edge)) > 1e-10f) continue;
            // Fraction of the meeting point along the segment. The earliest edge in [0,1] wins.
            const f32 t = v3_dot(v3_sub(q, s), d) / dd;
            if (!(t >= 0.0f && t <= 1.0f && t < best)) continue;
            best = t;
            const v3 en = v3_cross(ei, n);
            // In-plane edge normal, flipped to face against the segment's direction.
            best_n = v3_dot(en, d) >= 0.0f ? v3_neg(en) : en;
        }
    }
    if (best > 1.0f) return 0;
    hit->point = v3_madd(s, d, best);
    hit->normal = normalized(best_n);
    hit->fraction = best;
    return 1;
}

static const quat kPhysicsRayIdentity = {0, 0, 0, 1};

static Collider triangle_collider(v3 a, v3 b, v3 c) {
    Collider t;
    memset(&t, 0, sizeof(t));
    t.type = ColliderType_Triangle;
    t.triangle = TriangleCollider{a, b, c};
    return t;
}

// State shared across terrain_ray_cells calls. end starts at the segment end and moves to each
// better hit point. scale is the fraction of the original segment that s to end spans, so later
// triangles test only the part before the best hit.
struct TerrainRay {
    const TerrainCollider* t;
    v3 s, end;
    f32 scale;
    PhysicsRayHit best;
    b32 found;
};

// cells is a bit mask over an 8 by 8 block: bit b is row z0 + b/8 and column x0 + b%8. m &= m - 1
// drops the lowest set bit on each pass.
static void terrain_ray_cells(const TerrainBlock* block, u64 cells, void* user) {
    TerrainRay* r = (TerrainRay*)user;
    const v3 zero = {0, 0, 0};
    for (u64 m = cells; m; m &= m - 1) {
        const u32 b = (u32)__builtin_ctzll(m);
        const i32 row = block->z0 + (i32)(b / 8), col = block->x0 + (i32)(b % 8);
        if (row >= r->t->rows || col >= r->t->cols) continue;
        f32 tri[2][9];
        // The block's diagonal bit picks how the cell is split. Each triangle comes back as nine
        // floats (three corners), and the first and second masks say which of the two triangles
        // exists.
        terrain_collider_cell_triangles(r->t, row, col, (u32)((block->diagonal >> b) & 1u), tri[0], tri[1]);
        const u64 present[2] = {block->first, block->second};
        for (u32 k = 0; k < 2; ++k) {
            if (!((present[k] >> b) & 1u)) continue;
            const f32* q = tri[k];
            const Collider c = triangle_collider(v3{q[0], q[1], q[2]}, v3{q[3], q[4], q[5]}, v3{q[6], q[7], q[8]});
            PhysicsRayHit h;
            // The triangles are already in the terrain's frame, so the pose is identity with scale
            // 1.
            if (!physics_ray_vs_collider(&r->s, &r->end, &c, &zero, &kPhysicsRayIdentity, 1.0f, &h)) continue;
            // The fraction is relative to the shortened segment; scaling gives it on the original.
            // Example: a first hit at 0.5 sets scale to 0.5, and a later hit at 0.4 of that is 0.2
            // overall.
            const f32 total = h.fraction * r->scale;
            h.fraction = total;
            // Equal fractions keep the earlier hit.
            if (r->found && !(total < r->best.fraction)) continue;
            r->end = h.point;
            r->scale = total;
            r->best = h;
            r->found = 1;
        }
    }
}

// floor (or ceil) of v clamped in float to [lo, hi] before the conversion.
static i32 clamped_index(f32 v, f32 lo, f32 hi) {
    // NaN fails v >= lo and becomes lo.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return (i32)v;
}

// Walks the cells covered by the segment's bounding box in grid units. Columns and rows are
// clamped to one cell outside the grid on each side. Heights run from the floor of the minimum to
// the ceil of the maximum, within the i16 range. An axis whose scale is not positive maps to index
// 0. The hit stays in the terrain's frame.
i32 physics_segment_vs_terrain(const v3* sp, const v3* ep, const TerrainCollider* t, PhysicsRayHit* hit) {
    const v3 s = *sp, e = *ep;
    const f32 ix = t->scale.x > 0.0f ? 1.0f / t->scale.x : 0.0f;
    const f32 iy = t->scale.y > 0.0f ? 1.0f / t->scale.y : 0.0f;
    const f32 iz = t->scale.z > 0.0f ? 1.0f / t->scale.z : 0.0f;
    const f32 cols = (f32)t->cols, rows = (f32)t->rows;
    const i32 x0 = clamped_index(__builtin_floorf(__builtin_fminf(s.x, e.x) * ix), -1.0f, cols);
    const i32 x1 = clamped_index(__builtin_floorf(__builtin_fmaxf(s.x, e.x) * ix), -1.0f, cols);
    const i32 z0 = clamped_index(__builtin_floorf(__builtin_fminf(s.z, e.z) * iz), -1.0f, rows);
    const i32 z1 = clamped_index(__builtin_floorf(__builtin_fmaxf(s.z, e.z) * iz), -1.0f, rows);
    const i32 h0 = clamped_index(__builtin_floorf(__builtin_fminf(s.y, e.y) * iy), -32768.0f, 32767.0f);
    const i32 h1 = clamped_index(__builtin_ceilf(__builtin_fmaxf(s.y, e.y) * iy), -32768.0f, 32767.0f);
    TerrainRay r;
    memset(&r, 0, sizeof(r));
    r.t = t;
    r.s = s;
    r.end = e;
    r.scale = 1.0f;
    r.best.fraction = 2.0f;
    terrain_collider_walk(t, x0, z0, x1, z1, (i16)h0, (i16)h1, terrain_ray_cells, &r);
    if (!r.found) return 0;
    // Terrain hits carry no feature index.
    r.best.feature = 0xFFFFFFFFu;
    *hit = r.best;
    return 1;
}

// Per-query state for mesh_ray_triangle: the segment in mesh space, the triangle array and its
// length, and the best hit so far.
struct MeshRay {
    v3 s, e;
    const TriangleCollider* triangles;
    u32 count;
    PhysicsRayHit best;
    b32 found;
};

// Called for each candidate triangle index. Indices at or beyond count are skipped, and it returns
// 1 in every case.
static i32 mesh_ray_triangle(i32 k, void* user) {
    MeshRay* r = (MeshRay*)user;
    if ((u32)k >= r->count) return 1;
    const v3 zero = {0, 0, 0};
    Collider c;
    memset(&c, 0, sizeof(c));
    c.type = ColliderType_Triangle;
    c.triangle = r->triangles[k];
    PhysicsRayHit h;
    // Unlike terrain, the segment is never shortened. The smallest fraction wins, and a tie keeps
    // the first triangle visited.
    if (physics_ray_vs_collider(&r->s, &r->e, &c, &zero, &kPhysicsRayIdentity, 1.0f, &h) && (!r->found || h.fraction < r->best.fraction)) {
        h.feature = (u32)k;
        r->best = h;
        r->found = 1;
    }
    return 1;
}

i32 physics_ray_vs_collider(const v3* start, const v3* end, const Collider* c, const v3* pos, const quat* rot, f32 scale,
                            PhysicsRayHit* hit) {
    // The inverse pose divides by the scale: a subnormal one overflows it.
    if (!(scale >= 1.17549435e-38f && scale <= 3.4028235e38f)) return 0;
    // The world-to-local map is affine, so the fraction found on the local segment also holds for
    // the world one and is copied unchanged below.
    const v3 s = physics_point_to_local(*start, *pos, *rot, scale);
    const v3 e = physics_point_to_local(*end, *pos, *rot, scale);
    const v3 d = v3_sub(e, s);
    PhysicsRayHit h;
    h.feature = 0xFFFFFFFFu;
    i32 ok = 0;
    switch (c->type) {
        case ColliderType_Sphere: ok = physics_segment_vs_sphere(s, d, &c->sphere, &h); break;
        case ColliderType_Capsule: ok = physics_segment_vs_capsule(s, d, &c->capsule, &h); break;
        case ColliderType_Box: ok = physics_segment_vs_box(&s, &d, &c->box, &h); break;
        case ColliderType_Triangle: ok = physics_segment_vs_triangle(&s, &d, &c->triangle, &h); break;
        case ColliderType_Terrain: ok = physics_segment_vs_terrain(&s, &e, &c->terrain, &h); break;
        case ColliderType_TriMesh: {
            MeshRay r;
            memset(&r, 0, sizeof(r));
            r.s = s;
            r.e = e;
            r.triangles = (const TriangleCollider*)blob_ptr_get(&c->trimesh->triangles, "TriangleCollider", 36, &r.count);
            // An empty triangle blob gives no hit.
            if (r.count == 0) return 0;
            // Segment bounds, laid out as min x, y, z and then max x, y, z.
            const f32 box[6] = {__builtin_fminf(s.x, e.x), __builtin_fminf(s.y, e.y), __builtin_fminf(s.z, e.z),
                                __builtin_fmaxf(s.x, e.x), __builtin_fmaxf(s.y, e.y), __builtin_fmaxf(s.z, e.z)};
            mesh_collider_query_aabb(c->trimesh, box, mesh_ray_triangle, &r);
            ok = r.found;
            if (ok) h = r.best;
            break;
        }
        default: return 0;
    }
    if (!ok) return 0;
    hit->point = physics_point_to_world(h.point, *pos, *rot, scale);
    // The normal is only rotated, because the single uniform scale leaves directions unchanged.
    hit->normal = physics_rotate_vector(*rot, h.normal);
    hit->fraction = h.fraction;
    hit->feature = h.feature;
    return 1;
}
