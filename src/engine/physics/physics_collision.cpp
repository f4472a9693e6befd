/*
 * Produces one contact for two posed colliders. physics_contact_core picks one shape's frame and
 * moves the other shape into it. It then calls one pair routine by kind, swaps the record's sides
 * when the routine took the shapes in reverse, scales the distance back and moves the record to
 * world space. The terrain and mesh searches call the core again for each candidate triangle,
 * placing the triangle at identity pose in the surface's frame. keep_if_closer collects the
 * closest result and tightens the search bound as it goes.
 */
#include "engine/physics/physics_collision.h"

#include <string.h>

#include "engine/physics/physics_convex.h"
#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_segment.h"
#include "engine/physics/physics_terrain.h"


v3 physics_point_to_local(v3 point, v3 pos, quat rot, f32 scale) {
    // This undoes physics_point_to_world in reverse order: translation first, then the normalized
    // rotation's conjugate, then the uniform scale.
    return v3_scale(physics_rotate(quat_conj(physics_quat_normalize(rot)), v3_sub(point, pos)), 1.0f / scale);
}

v3 physics_rotate_vector(quat rot, v3 v) { return physics_rotate(physics_quat_normalize(rot), v); }

void physics_contact_to_world(PhysicsContact* c, v3 pos, quat rot, f32 scale) {
    c->point_a = physics_point_to_world(c->point_a, pos, rot, scale);
    c->point_b = physics_point_to_world(c->point_b, pos, rot, scale);
    c->normal_a = physics_rotate_vector(rot, c->normal_a);
    c->normal_b = physics_rotate_vector(rot, c->normal_b);
}

// Exchanges the A and B sides of a record for routines that took the shapes in the opposite order.
// Distance and triangle apply to both sides and stay as they are.
static void contact_swap(PhysicsContact* c) {
    const v3 p = c->point_a, n = c->normal_a;
    const u16 f = c->feature_a;
    c->point_a = c->point_b, c->point_b = p;
    c->normal_a = c->normal_b, c->normal_b = n;
    c->feature_a = c->feature_b, c->feature_b = f;
}

struct Pose {
    v3 pos;
    quat rot;
    f32 scale;
};

// A point of M's local frame, in F's local frame.
static v3 move_point(v3 p, const Pose* m, const Pose* f) {
    return physics_point_to_local(physics_point_to_world(p, m->pos, m->rot, m->scale), f->pos, f->rot, f->scale);
}

static SphereCollider move_sphere(const SphereCollider* s, const Pose* m, const Pose* f) {
    // Radius is multiplied by M's scale over F's scale. Example: a sphere of radius 1 on a body of
    // scale 2, seen from a frame of scale 4, gets radius 0.5.
    return SphereCollider{move_point(s->center, m, f), s->radius * m->scale / f->scale};
}

static CapsuleCollider move_capsule(const CapsuleCollider* c, const Pose* m, const Pose* f) {
    return CapsuleCollider{move_point(c->point_a, m, f), c->radius * m->scale / f->scale, move_point(c->point_b, m, f)};
}

// M's pose relative to F: position, rotation and scale in F's local frame.
static Pose relative_pose(const Pose* m, const Pose* f) {
    const quat fq = physics_quat_normalize(f->rot);
    Pose r;
    r.pos = v3_scale(physics_rotate(quat_conj(fq), v3_sub(m->pos, f->pos)), 1.0f / f->scale);
    r.rot = quat_mul(quat_conj(fq), m->rot);
    r.scale = m->scale / f->scale;
    return r;
}

static inline b32 finite3(v3 v) {
    return __builtin_isfinite(v.x) && __builtin_isfinite(v.y) && __builtin_isfinite(v.z);
}

static b32 contact_finite(const PhysicsContact* c) {
    return finite3(c->point_a) && finite3(c->point_b) && finite3(c->normal_a) && finite3(c->normal_b) &&
           __builtin_isfinite(c->distance);
}

// A scale whose inverse is finite: subnormal scales overflow every division by them.
static inline b32 usable_scale(f32 s) { return s >= 1.17549435e-38f && s <= 3.4028235e38f; }

// Each branch sets frame to the pose whose local units the routine works in (pa unless changed).
// It sets swap when the routine's record has the shapes reversed. Example: max_distance 0.1 with
// frame scale 2 gives a local bound of 0.05, and a local distance of 0.04 comes back as 0.08.
i32 physics_contact_core(const Collider* a, v3 pos_a, quat rot_a, f32 scale_a, const Collider* b, v3 pos_b,
                         quat rot_b, f32 scale_b, f32 max_distance, PhysicsContact* out) {
    // Every frame change divides by a scale: a zero, negative or non-finite one has no contact.
    if (!usable_scale(scale_a) || !usable_scale(scale_b)) return 0;
    const Pose pa = {pos_a, rot_a, scale_a}, pb = {pos_b, rot_b, scale_b};
    const u32 ta = a->type, tb = b->type;
    PhysicsContact c;
    memset(&c, 0, sizeof(c));
    // The record starts zeroed, so feature ids stay 0 unless a box routine writes them, and
    // triangle says the contact is not from a mesh.
    c.triangle = PHYSICS_NO_TRIANGLE;
    const Pose* frame = &pa;
    b32 hit = 0, swap = 0;

    if (ta == ColliderType_Sphere && tb == ColliderType_Sphere) {
        const SphereCollider sb = move_sphere(&b->sphere, &pb, &pa);
        hit = physics_contact_sphere_sphere(&a->sphere, &sb, max_distance / scale_a, &c);
    } else if (ta == ColliderType_Sphere && tb == ColliderType_Capsule) {
        // Both sphere–capsule branches pass the sphere first and the capsule second, but only this
        // sphere-first branch swaps. So the record the routine writes has the capsule on its A
        // side.
        frame = &pb;
        const SphereCollider sa = move_sphere(&a->sphere, &pa, &pb);
        hit = physics_contact_capsule_sphere(&sa, &b->capsule, max_distance / scale_b, &c);
        swap = 1;
    } else if (ta == ColliderType_Sphere && tb == ColliderType_Box) {
        // Neither sphere–box call puts the box first, yet only the box-first branch swaps. So this
        // routine's record has the sphere on its A side.
        frame = &pb;
        const SphereCollider sa = move_sphere(&a->sphere, &pa, &pb);
        hit = physics_contact_sphere_box(&sa, &b->box, max_distance / scale_b, &c);
    } else if (ta == ColliderType_Capsule && tb == ColliderType_Sphere) {
        const SphereCollider sb = move_sphere(&b->sphere, &pb, &pa);
        hit = physics_contact_capsule_sphere(&sb, &a->capsule, max_distance / scale_a, &c);
    } else if (ta == ColliderType_Capsule && tb == ColliderType_Capsule) {
        const CapsuleCollider cb = move_capsule(&b->capsule, &pb, &pa);
        hit = physics_contact_capsule_capsule(&a->capsule, &cb, max_distance / scale_a, &c);
    } else if (ta == ColliderType_Capsule && tb == ColliderType_Box) {
        // Only this capsule-first branch swaps, so the box–capsule routine's record has the box on
        // its A side.
        frame = &pb;
        const CapsuleCollider ca = move_capsule(&a->capsule, &pa, &pb);
        hit = physics_contact_box_capsule(&ca, &b->box, max_distance / scale_b, &c);
        swap = 1;
    } else if (ta == ColliderType_Box && tb == ColliderType_Sphere) {
        const SphereCollider sb = move_sphere(&b->sphere, &pb, &pa);
        hit = physics_contact_sphere_box(&sb, &a->box, max_distance / scale_a, &c);
        swap = 1;
    } else if (ta == ColliderType_Box && tb == ColliderType_Capsule) {
        const CapsuleCollider cb = move_capsule(&b->capsule, &pb, &pa);
        hit = physics_contact_box_capsule(&cb, &a->box, max_distance / scale_a, &c);
    } else if (ta == ColliderType_Box && tb == ColliderType_Box) {
        // The box routine takes both boxes centred at their own origins. d is B's centre minus A's
        // centre, rotated into A's frame and divided by scale_a. q is B's rotation relative to A,
        // and B's half sizes are scaled by scale_b / scale_a.
        const quat qa = physics_quat_normalize(rot_a), qb = physics_quat_normalize(rot_b);
        const v3 ca = v3_add(pos_a, physics_rotate(qa, v3_scale(a->box.center, scale_a)));
        const v3 cb = v3_add(pos_b, physics_rotate(qb, v3_scale(b->box.center, scale_b)));
        const v3 d = v3_scale(physics_rotate(quat_conj(qa), v3_sub(cb, ca)), 1.0f / scale_a);
        const quat q = quat_mul(quat_conj(qa), qb);
        const v3 hb = v3_scale(b->box.half_size, scale_b / scale_a);
        hit = physics_contact_box_box(a->box.half_size, hb, d, q, max_distance / scale_a, &c);
        // The centred result is shifted by A's box centre, so its points lie in A's collider frame
        // like those of the other branches.
        if (hit) {
            c.point_a = v3_add(c.point_a, a->box.center);
            c.point_b = v3_add(c.point_b, a->box.center);
        }
    } else if (ta == ColliderType_Terrain) {
        // A terrain or mesh A keeps its own frame. B is posed relative to it, and the search
        // writes the moved shape first, hence the swap. Terrain is tested before mesh, so a
        // terrain–mesh pair takes this branch.
        const Pose r = relative_pose(&pb, &pa);
        hit = physics_contact_vs_terrain(b, r.pos, r.rot, r.scale, &a->terrain, max_distance / scale_a, &c);
        swap = 1;
    } else if (tb == ColliderType_Terrain) {
        frame = &pb;
        const Pose r = relative_pose(&pa, &pb);
        hit = physics_contact_vs_terrain(a, r.pos, r.rot, r.scale, &b->terrain, max_distance / scale_b, &c);
    } else if (ta == ColliderType_TriMesh) {
        const Pose r = relative_pose(&pb, &pa);
        hit = physics_contact_vs_mesh(b, r.pos, r.rot, r.scale, a->trimesh, max_distance / scale_a, &c);
        swap = 1;
    } else if (tb == ColliderType_TriMesh) {
        frame = &pb;
        const Pose r = relative_pose(&pa, &pb);
        hit = physics_contact_vs_mesh(a, r.pos, r.rot, r.scale, b->trimesh, max_distance / scale_b, &c);
    } else if ((ta == ColliderType_Triangle && tb == ColliderType_Sphere) ||
               (ta == ColliderType_Sphere && tb == ColliderType_Triangle)) {
        // The triangle routine gets only the sphere's centre, with the bound widened by the
        // radius. The result is then moved from the centre to the sphere's surface, and the radius
        // is taken off the distance. Example: a centre 0.3 above the triangle with radius 0.5
        // gives dd 0.3 and distance −0.2, an overlap.
        const b32 a_sphere = ta == ColliderType_Sphere;
        const Pose* pt = a_sphere ? &pb : &pa;
        const Pose* ps = a_sphere ? &pa : &pb;
        const Collider* tri = a_sphere ? b : a;
        const Collider* sph = a_sphere ? a : b;
        frame = pt;
        const SphereCollider s = move_sphere(&sph->sphere, ps, pt);
        const f32 bound = max_distance / pt->scale;
        PhysicsContact t;
        if (physics_contact_sphere_triangle(s.center, &tri->triangle, bound + s.radius, &t)) {
            const v3 q = t.point_b, n = t.normal_b;
            const f32 dd = t.distance;
            v3 m = v3_sub(q, s.center);
            const f32 ml = v3_length(m);
            // When the centre lies on the triangle (ml near 0) there is no direction to the
            // nearest point, so the reversed triangle normal is used instead.
            m = ml > 1e-10f ? v3{m.x / ml, m.y / ml, m.z / ml} : v3_neg(n);
            c.point_a = q;
            c.point_b = v3_madd(s.center, m, s.radius);
            c.normal_a = n;
            c.normal_b = m;
            c.distance = dd - s.radius;
            hit = bound >= dd - s.radius;
            // The record was built with the triangle first, so it is swapped only when the sphere
            // was A.
            swap = a_sphere;
        }
    } else if ((ta == ColliderType_Triangle && (tb == ColliderType_Capsule || tb == ColliderType_Box || tb == ColliderType_Triangle)) ||
               (tb == ColliderType_Triangle && (ta == ColliderType_Capsule || ta == ColliderType_Box))) {
        // The remaining triangle pairs use the general convex distance routine in A's frame. B is
        // copied and scaled by the relative scale before the call. The result normal is used as
        // B's outward normal, and A's normal is its negation.
        const Pose r = relative_pose(&pb, &pa);
        Collider bs = *b;
        physics_collider_scale(&bs, r.scale);
        PhysicsDistanceResult dr;
        physics_convex_distance(&dr, a, &bs, &r.pos, &r.rot);
        c.point_a = dr.point_a;
        c.point_b = dr.point_b;
        c.normal_a = v3_neg(dr.normal);
        c.normal_b = dr.normal;
        c.distance = dr.distance;
        hit = max_distance / scale_a >= dr.distance;
    } else {
        return 0;
    }
    if (!hit) return 0;
    if (swap) contact_swap(&c);
    // The distance is scaled here because physics_contact_to_world moves only points and normals.
    c.distance *= frame->scale;
    physics_contact_to_world(&c, frame->pos, frame->rot, frame->scale);
    // Shapes whose sizes differ by more than f32 can span overflow on the way; a record that is
    // not finite carries no usable contact.
    if (!contact_finite(&c)) return 0;
    // A pair of convex shapes tested the bound in the frame's units: back in world units rounding
    // can carry the distance past it, and such a contact is none. (A shape sunk under a terrain or
    // mesh is reported whatever the bound.)
    const b32 surface = ta == ColliderType_Terrain || tb == ColliderType_Terrain || ta == ColliderType_TriMesh ||
                        tb == ColliderType_TriMesh;
    if (!surface && !(c.distance <= max_distance)) return 0;
    *out = c;
    return 1;
}

// --- Terrain and mesh ----------------------------------------------------------------------

static const quat kIdentity = {0, 0, 0, 1};

// The triangle's normal is flipped to face up (n.y ≥ 0). If the shape's box centre is on or above
// the triangle's plane, or the triangle is degenerate, the pair goes through the core. Otherwise
// the centre is below the surface, and a contact is built directly from the shape's deepest point,
// whatever the bound.
i32 physics_contact_vs_terrain_triangle(PhysicsTriangleSearch* s, v3 p0, v3 p1, v3 p2, PhysicsContact* out) {
    v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
    if (n.y < 0.0f) n = v3_neg(n);
    const v3 c = s->centre;
    if (v3_dot(v3_sub(c, p0), n) >= 0.0f || v3_dot(n, n) < 1e-12f) {
        Collider tri;
        memset(&tri, 0, sizeof(tri));
        tri.type = ColliderType_Triangle;
        tri.triangle = TriangleCollider{p0, p1, p2};
        return physics_contact_core(s->shape, s->pos, s->rot, s->scale, &tri, v3{0, 0, 0}, kIdentity, 1.0f, s->bound, out);
    }
    // These are edge cross products in the xz plane. All three of one sign, in either winding and
    // including zero on an edge, put the centre's projection inside the triangle. Any other case
    // gives no contact from this triangle.
    const f32 e0 = (p1.x - p0.x) * (c.z - p0.z) - (p1.z - p0.z) * (c.x - p0.x);
    const f32 e1 = (p2.x - p1.x) * (c.z - p1.z) - (p2.z - p1.z) * (c.x - p1.x);
    const f32 e2 = (p0.x - p2.x) * (c.z - p2.z) - (p0.z - p2.z) * (c.x - p2.x);
    if (!((e0 >= 0.0f && e1 >= 0.0f && e2 >= 0.0f) || (e0 <= 0.0f && e1 <= 0.0f && e2 <= 0.0f))) return 0;
    const f32 nl = v3_length(n);
    const v3 u = {n.x / nl, n.y / nl, n.z / nl};
    const v3 down = v3_neg(u);
    const v3 origin = {0, 0, 0};
    // The support point along the downward normal is taken about the origin with the shape's
    // rotation. It is then pushed a further radius downward for spheres and capsules, scaled, and
    // offset by the shape's position in the terrain frame.
    const PhysicsSupportPoint sp = physics_support_posed(s->shape, &down, &origin, &s->rot);
    f32 radius = 0.0f;
    if (s->shape->type == ColliderType_Sphere) radius = s->shape->sphere.radius;
    if (s->shape->type == ColliderType_Capsule) radius = s->shape->capsule.radius;
    const v3 k = v3_add(v3_scale(v3_madd(sp.point, u, -radius), s->scale), s->pos);
    // depth is that point's signed height over the triangle's plane, negative below it. point_b is
    // the point projected onto the plane.
    const f32 depth = v3_dot(u, v3_sub(k, p0));
    memset(out, 0, sizeof(*out));
    out->point_a = k;
    out->point_b = v3_madd(k, u, -depth);
    out->normal_a = down;
    out->normal_b = u;
    out->distance = depth;
    out->triangle = PHYSICS_NO_TRIANGLE;
    return 1;
}

// The first contact is always kept, and after that only strictly closer ones, so ties keep the
// earliest. Lowering the bound to the kept distance makes later core calls report only contacts at
// least as close.
static void keep_if_closer(PhysicsTriangleSearch* s, const PhysicsContact* c) {
    if (s->found && !(c->distance < s->kept.distance)) return;
    s->kept = *c;
    s->bound = c->distance;
    s->found = 1;
}

void physics_terrain_contact_cells(const TerrainBlock* block, u64 cells, void* user) {
    PhysicsTriangleSearch* s = (PhysicsTriangleSearch*)user;
    const TerrainCollider* t = s->terrain;
    // Visits each set bit of the block's 64-cell mask. Bit i is row i/8 and column i%8 of the 8×8
    // block. Example: bit 19 is row z0+2, column x0+3.
    for (u64 m = cells; m; m &= m - 1) {
        const u32 i = (u32)__builtin_ctzll(m);
        const i32 row = block->z0 + (i32)(i / 8), col = block->x0 + (i32)(i % 8);
        // This skips cells of an edge block that lie past the terrain's rows or columns.
        if (row >= t->rows || col >= t->cols) continue;
        f32 tri[2][9];
        // Bit i of diagonal picks how the cell is split into two triangles. Bit i of first and of
        // second says whether each of those triangles exists.
        terrain_collider_cell_triangles(t, row, col, (u32)((block->diagonal >> i) & 1u), tri[0], tri[1]);
        const u64 present[2] = {block->first, block->second};
        for (u32 k = 0; k < 2; ++k) {
            if (!((present[k] >> i) & 1u)) continue;
            const f32* q = tri[k];
            PhysicsContact c;
            if (physics_contact_vs_terrain_triangle(s, v3{q[0], q[1], q[2]}, v3{q[3], q[4], q[5]}, v3{q[6], q[7], q[8]}, &c))
                keep_if_closer(s, &c);
        }
    }
}

// floor(v) as a cell or height index, clamped in float to [lo, hi] before the conversion so
// that far shapes and large bounds never overflow.
static i32 clamped_floor(f32 v, f32 lo, f32 hi) {
    f32 f = __builtin_floorf(v);
    if (!(f >= lo)) f = lo;  // NaN lands on lo
    if (f > hi) f = hi;
    return (i32)f;
}

i32 physics_contact_vs_terrain(const Collider* shape, v3 pos, quat rot, f32 scale, const TerrainCollider* t,
                               f32 bound, PhysicsContact* out) {
    PhysicsTriangleSearch s;
    memset(&s, 0, sizeof(s));
    s.shape = shape;
    s.pos = pos;
    s.rot = rot;
    s.scale = scale;
    s.bound = bound;
    s.terrain = t;
    f32 box[6];
    physics_collider_aabb(box, shape, pos, rot, scale);
    s.centre = v3{(box[0] + box[3]) * 0.5f, (box[1] + box[4]) * 0.5f, (box[2] + box[5]) * 0.5f};
    // A non-positive terrain scale on an axis gives an inverse of 0, which collapses that axis's
    // index range.
    const f32 ix = t->scale.x > 0.0f ? 1.0f / t->scale.x : 0.0f;
    const f32 iy = t->scale.y > 0.0f ? 1.0f / t->scale.y : 0.0f;
    const f32 iz = t->scale.z > 0.0f ? 1.0f / t->scale.z : 0.0f;
    const f32 m = bound;
    const f32 cols = (f32)t->cols, rows = (f32)t->rows;
    // The cell range covers the shape's box grown by the bound, clamped so that one cell past each
    // edge is allowed. The walk is given the grown box's lowest height index and 32767 as the top.
    const i32 x0 = clamped_floor((box[0] - m) * ix, -1.0f, cols), x1 = clamped_floor((box[3] + m) * ix, -1.0f, cols);
    const i32 z0 = clamped_floor((box[2] - m) * iz, -1.0f, rows), z1 = clamped_floor((box[5] + m) * iz, -1.0f, rows);
    const i32 h0 = clamped_floor((box[1] - m) * iy, -32768.0f, 32767.0f);
    terrain_collider_walk(t, x0, z0, x1, z1, (i16)h0, 32767, physics_terrain_contact_cells, &s);
    if (!s.found) return 0;
    *out = s.kept;
    return 1;
}

i32 physics_mesh_contact_triangle(i32 triangle, void* user) {
    PhysicsTriangleSearch* s = (PhysicsTriangleSearch*)user;
    if ((u32)triangle >= s->triangle_count) return 1;  // a blob whose arrays disagree in length
    Collider tri;
    memset(&tri, 0, sizeof(tri));
    tri.type = ColliderType_Triangle;
    tri.triangle = s->triangles[triangle];
    PhysicsContact c;
    if (physics_contact_core(s->shape, s->pos, s->rot, s->scale, &tri, v3{0, 0, 0}, kIdentity, 1.0f, s->bound, &c)) {
        c.triangle = (u32)triangle;
        keep_if_closer(s, &c);
    }
    return 1;
}

i32 physics_contact_vs_mesh(const Collider* shape, v3 pos, quat rot, f32 scale, const MeshColliderBlob* mesh,
                            f32 bound, PhysicsContact* out) {
    PhysicsTriangleSearch s;
    memset(&s, 0, sizeof(s));
    s.shape = shape;
    s.pos = pos;
    s.rot = rot;
    s.scale = scale;
    s.bound = bound;
    u32 n = 0;
    // The triangle array is found in the blob by element type name and size. A missing or empty
    // array gives no contact.
    s.triangles = (const TriangleCollider*)blob_ptr_get(&mesh->triangles, "TriangleCollider", 36, &n);
    if (n == 0) return 0;
    s.triangle_count = n;
    f32 box[6];
    physics_collider_aabb(box, shape, pos, rot, scale);
    // The query box is the shape's box grown by the bound on every side. The per-triangle callback
    // always returns 1.
    for (u32 i = 0; i < 3; ++i) box[i] -= bound, box[i + 3] += bound;
    mesh_collider_query_aabb(mesh, box, physics_mesh_contact_triangle, &s);
    if (!s.found) return 0;
    *out = s.kept;
    return 1;
}
