/*
 * Turns procedural primitives into per-slot meshes and static colliders. Each adder generates its
 * shape into the shared scratch mesh. mesh_builder_copy then appends it to the slot mesh,
 * transforms and deforms only the new vertices, rebuilds outline normals, paints colours and tags,
 * and empties the scratch. Adders whose collider kind matches split their transform into position,
 * rotation and scale and append a collider record. mesh_builder_finish then uploads every used
 * slot and spawns all colliders in one ECS spawn, cooking cylinders into triangle meshes and
 * reusing a cooked mesh for identical cylinders.
 */
#include "gameplay/mesh_builder/mesh_builder.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_mesh.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// The first two are initial capacities of the scratch mesh. The mask lists the attributes a slot
// inherits from a source mesh or from the builder's own attributes.
enum : u32 {
    MESH_BUILDER_SCRATCH_VERTICES = 1024,
    MESH_BUILDER_SCRATCH_INDICES = 4096,
    MESH_BUILDER_FIRST_COLLIDERS = 16,
    MESH_BUILDER_ATTR_MASK = PG_MESH_ATTR_COLORS | PG_MESH_ATTR_AUX | PG_MESH_ATTR_OUTLINE_NORMALS,
};

void mesh_builder_begin(MeshBuilder* b, Arena* arena, const MeshBuilderDesc* desc) {
    KX_ASSERTF(desc->slot_count > 0, "assert triggered: mesh_builder_begin: slot_count is 0");
    // Clearing the whole builder starts collider_count at 0 before any adder records a collider.
    memset(b, 0, sizeof(*b));
    b->arena = arena;
    allocator_from_arena(&b->allocator, arena);
    b->slot_count = desc->slot_count;
    b->attributes = desc->attributes;
    // Zero capacities fall back to 1024 vertices and 4096 indices.
    b->vertex_capacity = desc->vertex_capacity ? desc->vertex_capacity : 1024;
    b->index_capacity = desc->index_capacity ? desc->index_capacity : 4096;
    b->slots = (PgMesh*)allocator_alloc(&b->allocator, sizeof(PgMesh) * (u64)b->slot_count, 16, 1);
    // mesh_builder_slot relies on every flag here starting at 0, so that each slot is initialised
    // lazily.
    b->used = (u32*)allocator_alloc(&b->allocator, sizeof(u32) * (u64)b->slot_count, 16, 1);
    pg_mesh_init(&b->scratch, arena, MESH_BUILDER_SCRATCH_VERTICES, MESH_BUILDER_SCRATCH_INDICES);
    b->collider_capacity = MESH_BUILDER_FIRST_COLLIDERS;
    b->colliders = (MeshBuilderCollider*)allocator_alloc(
        &b->allocator, sizeof(MeshBuilderCollider) * (u64)b->collider_capacity, 16, 1);
}

PgMesh* mesh_builder_slot(MeshBuilder* b, u32 slot) {
    KX_ASSERTF(slot < b->slot_count, "assert triggered: mesh_builder: slot % past the % the builder was begun with",
               fa_u32(slot), fa_u32(b->slot_count));
    PgMesh* mesh = &b->slots[slot];
    // Slots are initialised on first use, so a slot that no primitive touches has no mesh and
    // finish skips it.
    if (!b->used[slot]) {
        pg_mesh_init(mesh, b->arena, b->vertex_capacity, b->index_capacity);
        if (b->attributes) pg_mesh_enable_attributes(mesh, b->attributes);
        b->used[slot] = 1;
    }
    return mesh;
}

// ---- The common copy ----

static b32 mesh_builder_shading(const MeshBuilderPrim* prim) {
    // Either factor being non-zero turns shading on, so bottom 0.5 with top 0 still shades.
    return prim->shade_bottom != 0.0f || prim->shade_top != 0.0f;
}

static b32 mesh_builder_colours(const MeshBuilderPrim* prim) {
    // Colours are written when a base colour, a blend function or shading is given.
    return prim->color.a > 0.0f || prim->blend_fn || mesh_builder_shading(prim);
}

// Appends vertex v of src to dst with the given normal; attributes dst lacks in src get defaults.
static void mesh_builder_copy_vertex(PgMesh* dst, const PgMesh* src, u32 v, const v3* normal) {
    static const v4 white = {1.0f, 1.0f, 1.0f, 1.0f};
    u32 d = pg_mesh_add_vertex(dst, &src->positions.items[v], normal, src->uvs.items[v]);
    // A destination with colours but a colourless source gets white, which painting then tints or
    // shades.
    if ((dst->attributes & PG_MESH_ATTR_COLORS) && (src->attributes & PG_MESH_ATTR_COLORS))
        dst->colors.items[d] = src->colors.items[v];
    else if (dst->attributes & PG_MESH_ATTR_COLORS)
        dst->colors.items[d] = white;
    if ((dst->attributes & PG_MESH_ATTR_AUX) && (src->attributes & PG_MESH_ATTR_AUX)) dst->aux.items[d] = src->aux.items[v];
}

static void mesh_builder_copy_flat(PgMesh* dst, const PgMesh* src) {
    const v3* p = src->positions.items;
    const u32* ix = src->indices.items;
    // Trailing indices that do not make a whole triangle are dropped: 7 indices copy 2 triangles.
    u32 whole = src->indices.count / 3 * 3;
    for (u32 t = 0; t < whole; t += 3) {
        // The face normal comes from the cross product of two edges, so it follows the winding; a
        // degenerate triangle gives a zero normal.
        v3 n = v3_normalize_or_zero(v3_cross(v3_sub(p[ix[t + 1]], p[ix[t]]), v3_sub(p[ix[t + 2]], p[ix[t]])));
        // Each triangle gets three new vertices, so a flat copy has three vertices per triangle
        // and shares none.
        u32 first = dst->positions.count;
        for (u32 c = 0; c < 3; ++c) mesh_builder_copy_vertex(dst, src, ix[t + c], &n);
        pg_mesh_add_triangle(dst, first, first + 1, first + 2);
    }
}

static void mesh_builder_copy_whole(PgMesh* dst, const PgMesh* src) {
    // Source indices are offset by the slot's current vertex count: with 100 vertices already
    // present, 0,1,2 become 100,101,102.
    u32 base = dst->positions.count;
    for (u32 v = 0; v < src->positions.count; ++v) mesh_builder_copy_vertex(dst, src, v, &src->normals.items[v]);
    const u32* ix = src->indices.items;
    for (u32 i = 0; i + 3 <= src->indices.count; i += 3) pg_mesh_add_triangle(dst, ix[i] + base, ix[i + 1] + base, ix[i + 2] + base);
}

static ColorF32 mesh_builder_vertex_colour(const MeshBuilderPrim* prim, v4 present, const v3* p, const v3* n,
                                           f32 shade) {
    // A base colour with alpha above 0 replaces the vertex's existing colour; otherwise that
    // colour is the starting point.
    ColorF32 c = prim->color.a > 0.0f ? prim->color : ColorF32{present.x, present.y, present.z, present.w};
    if (prim->blend_fn) {
        // fmaxf first: a NaN weight becomes 0.
        f32 w = fminf(fmaxf(prim->blend_fn(p, n, prim->user), 0.0f), 1.0f);
        const ColorF32* t = &prim->blend_color;
        // Linear blend toward blend_color: weight 0.25 takes red 0 toward 1 to 0.25.
        c = ColorF32{c.r + (t->r - c.r) * w, c.g + (t->g - c.g) * w, c.b + (t->b - c.b) * w, c.a + (t->a - c.a) * w};
    }
    // Shade scales the colour channels and leaves alpha as it is.
    return ColorF32{c.r * shade, c.g * shade, c.b * shade, c.a};
}

// Colours and tags of the new vertices from `base` on, which lie between `lowest` and `highest`.
static void mesh_builder_paint(PgMesh* d, const MeshBuilderPrim* prim, u32 base, f32 lowest, f32 highest) {
    b32 colours = mesh_builder_colours(prim);
    b32 shading = mesh_builder_shading(prim);
    b32 tags = prim->tag || prim->tag_fn;
    // The callbacks receive outline normals when the slot carries them, else the shading normals.
    const v3* normals = (d->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) ? d->outline_normals.items : d->normals.items;
    for (u32 v = base; v < d->positions.count; ++v) {
        const v3* p = &d->positions.items[v];
        const v3* n = &normals[v];
        if (colours) {
            f32 shade = 1.0f;
            if (shading) {
                // t is the vertex's height fraction over the new vertices. With lowest 0, highest
                // 2 and y 0.5, t is 0.25, and bottom 0.4 with top 1.0 gives shade 0.55. A flat
                // span uses t = 1.
                f32 t = highest > lowest ? (p->y - lowest) / (highest - lowest) : 1.0f;
                shade = prim->shade_bottom + t * (prim->shade_top - prim->shade_bottom);
            }
            ColorF32 c = mesh_builder_vertex_colour(prim, d->colors.items[v], p, n, shade);
            d->colors.items[v] = v4{c.r, c.g, c.b, c.a};
        }
        if (tags) {
            // tag_fn takes priority and receives the primitive's own tag as a default.
            if (prim->tag_fn) d->aux.items[v] = prim->tag_fn(p, n, prim->tag, prim->user);
            else d->aux.items[v] = prim->tag;
        }
    }
}

static void mesh_builder_copy(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, const PgMesh* src) {
    PgMesh* d = mesh_builder_slot(b, prim->slot);
    u32 bits = (src->attributes | b->attributes) & MESH_BUILDER_ATTR_MASK;
    if (mesh_builder_colours(prim)) bits |= PG_MESH_ATTR_COLORS;
    if (prim->tag || prim->tag_fn) bits |= PG_MESH_ATTR_AUX;
    // Attributes are enabled before the copy, so mesh_builder_copy_vertex already finds the colour
    // and aux arrays in place.
    pg_mesh_enable_attributes(d, bits);
    // Every later step starts at base, so earlier primitives in the slot are never transformed,
    // deformed or repainted again.
    u32 base = d->positions.count;
    if (prim->flat) mesh_builder_copy_flat(d, src);
    else mesh_builder_copy_whole(d, src);

    pg_mesh_transform(d, transform, base);
    // The height range is taken after the deform, so shading follows the final shape; with no new
    // vertices, painting does nothing.
    f32 lowest = 1e30f, highest = -1e30f;
    for (u32 v = base; v < d->positions.count; ++v) {
        v3* p = &d->positions.items[v];
        if (prim->deform_fn) prim->deform_fn(p, prim->user);
        lowest = fminf(lowest, p->y);
        highest = fmaxf(highest, p->y);
    }
    // Outline normals are rebuilt after transform and deform because both move the positions they
    // derive from.
    if (d->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) pg_mesh_outline_normals(d, base, 1e-4f);
    if (bits & (PG_MESH_ATTR_COLORS | PG_MESH_ATTR_AUX)) mesh_builder_paint(d, prim, base, lowest, highest);
}

// Every array of the scratch mesh back to length 0; the storage stays.
static void mesh_builder_scratch_empty(PgMesh* m) {
    // Only counts are reset; the capacity stays for the next primitive, and the next copy reads
    // these counts as the source size.
    m->positions.count = m->normals.count = m->uvs.count = m->uvs1.count = m->extra.count = 0;
    m->indices.count = m->charts.count = 0;
    m->colors.count = m->aux.count = m->outline_normals.count = 0;
}

// ---- Colliders ----

// The unit quaternion of a rotation matrix given by its columns (x, y, z).
static quat mesh_builder_quat_from_axes(v3 x, v3 y, v3 z) {
    f32 trace = x.x + y.y + z.z;
    quat q;
    // The branch on the trace or the largest diagonal keeps s well away from zero.
    if (trace > 0.0f) {
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        q = quat{(y.z - z.y) / s, (z.x - x.z) / s, (x.y - y.x) / s, 0.25f * s};
    } else if (x.x > y.y && x.x > z.z) {
        f32 s = sqrtf(1.0f + x.x - y.y - z.z) * 2.0f;
        q = quat{0.25f * s, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
    } else if (y.y > z.z) {
        f32 s = sqrtf(1.0f + y.y - x.x - z.z) * 2.0f;
        q = quat{(y.x + x.y) / s, 0.25f * s, (z.y + y.z) / s, (z.x - x.z) / s};
    } else {
        f32 s = sqrtf(1.0f + z.z - x.x - y.y) * 2.0f;
        q = quat{(z.x + x.z) / s, (z.y + y.z) / s, 0.25f * s, (x.y - y.x) / s};
    }
    f32 len = quat_length(q);
    // A zero or NaN length, as from an all-zero axis set, falls back to the identity; the negated
    // test also catches NaN.
    if (!(len > 0.0f)) return quat_identity();
    return quat{q.x / len, q.y / len, q.z / len, q.w / len};
}

// Splits a transform into translation, rotation and non-negative per-axis scale.
static void mesh_builder_split(const mat4* m, v3* position, quat* rotation, v3* scale) {
    const f32* M = m->m;
    // The columns follow the transform layout: x axis, y axis and z axis, with the translation at
    // 12..14.
    v3 axes[3] = {{M[0], M[1], M[2]}, {M[4], M[5], M[6]}, {M[8], M[9], M[10]}};
    for (u32 i = 0; i < 3; ++i) {
        // Scale is the column length, so it is never negative; a zero column stays a zero axis.
        f32 len = v3_length(axes[i]);
        v3_set_at(scale, i, len);
        axes[i] = len > 0.0f ? v3_scale(axes[i], 1.0f / len) : v3{0.0f, 0.0f, 0.0f};
    }
    // A mirroring transform is made a proper rotation by negating all axes. For example, x =
    // (-1,0,0) gives axes (1,0,0), (0,-1,0), (0,0,-1), a half turn about x, while the scale stays
    // positive and the mirror is dropped.
    if (v3_dot(v3_cross(axes[0], axes[1]), axes[2]) < 0.0f)
        for (u32 i = 0; i < 3; ++i) axes[i] = v3_neg(axes[i]);
    *rotation = mesh_builder_quat_from_axes(axes[0], axes[1], axes[2]);
    *position = v3{M[12], M[13], M[14]};
}

static void mesh_builder_record(MeshBuilder* b, const MeshBuilderCollider* c) {
    if (b->collider_count == b->collider_capacity) {
        // Capacity doubles, 16 to 32 to 64; the realloc goes through the arena allocator.
        u32 capacity = b->collider_capacity * 2;
        b->colliders = (MeshBuilderCollider*)allocator_realloc(&b->allocator, b->colliders,
                                                               sizeof(MeshBuilderCollider) * (u64)capacity, 0);
        b->collider_capacity = capacity;
    }
    b->colliders[b->collider_count++] = *c;
}

// Records the primitive's collider when the kind asked fits it; `fits` is the primitive's own kind.
// The scale-dependent sizes are filled by the caller through `c`.
static b32 mesh_builder_collider_fits(const MeshBuilderPrim* prim, u32 fits, const char* name) {
    // Kind NONE means no collider, with nothing logged.
    if (prim->collider == MESH_BUILDER_COLLIDER_NONE) return 0;
    if (prim->collider == fits) return 1;
    // Callers have already added the geometry, so a mismatch loses only the collider.
    LOG_ERROR("mesh_builder", "mesh_builder_%: collider kind % does not fit the primitive", fa_cstr(name),
              fa_u32(prim->collider));
    return 0;
}

static void mesh_builder_add_scratch(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform) {
    // The scratch holds one primitive at a time and is emptied once it has been copied.
    mesh_builder_copy(b, prim, transform, &b->scratch);
    mesh_builder_scratch_empty(&b->scratch);
}

// ---- Adders ----

void mesh_builder_add_pg(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, const PgMesh* mesh) {
    // The geometry still goes in after this message.
    if (prim->collider != MESH_BUILDER_COLLIDER_NONE)
        LOG_ERROR("mesh_builder", "mesh_builder_add_pg: a collider needs a primitive; use mesh_builder_collider_* for slot %",
                  fa_u32(prim->slot));
    mesh_builder_copy(b, prim, transform, mesh);
}

void mesh_builder_add_box(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, v3 size) {
    // The collider check comes after the geometry, so a wrong collider kind never blocks the mesh.
    pg_mesh_add_box(&b->scratch, &size, 1, 1, 1);
    mesh_builder_add_scratch(b, prim, transform);
    if (!mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_BOX, "box")) return;
    MeshBuilderCollider c = {};
    v3 scale;
    c.kind = MESH_BUILDER_COLLIDER_BOX;
    mesh_builder_split(transform, &c.position, &c.rotation, &scale);
    // Half sizes include the transform's scale: size 2 under scale 3 gives half size 3.
    c.half_size = v3{0.5f * size.x * scale.x, 0.5f * size.y * scale.y, 0.5f * size.z * scale.z};
    mesh_builder_record(b, &c);
}

void mesh_builder_add_round_box(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, v3 size,
                                f32 radius) {
    // The collider ignores the rounding radius and uses the full box.
    pg_mesh_add_round_box(&b->scratch, &size, 2, radius);
    mesh_builder_add_scratch(b, prim, transform);
    if (!mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_BOX, "round_box")) return;
    MeshBuilderCollider c = {};
    v3 scale;
    c.kind = MESH_BUILDER_COLLIDER_BOX;
    mesh_builder_split(transform, &c.position, &c.rotation, &scale);
    c.half_size = v3{0.5f * size.x * scale.x, 0.5f * size.y * scale.y, 0.5f * size.z * scale.z};
    mesh_builder_record(b, &c);
}

void mesh_builder_add_cylinder(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                               const PgCylinderDesc* cylinder) {
    PgCylinderDesc d = *cylinder;
    if (d.height_segments == 0) d.height_segments = 1;
    pg_mesh_add_cylinder(&b->scratch, &d);
    mesh_builder_add_scratch(b, prim, transform);
    if (!mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_CYLINDER, "cylinder")) return;
    MeshBuilderCollider c = {};
    v3 scale;
    c.kind = MESH_BUILDER_COLLIDER_CYLINDER;
    mesh_builder_split(transform, &c.position, &c.rotation, &scale);
    // The larger of the x and z scales gives a round collider: scale (2,1,3) on radius 1 gives
    // radius 3.
    f32 radial = fmaxf(scale.x, scale.z);
    c.radius_top = d.radius_top * radial;
    c.radius_bottom = d.radius_bottom * radial;
    c.height = d.height * scale.y;
    // The collider's segment count falls back to the mesh's radial segments.
    c.segments = prim->collider_segments ? prim->collider_segments : d.radial_segments;
    mesh_builder_record(b, &c);
}

static void mesh_builder_record_sphere(MeshBuilder* b, const mat4* transform) {
    MeshBuilderCollider c = {};
    v3 scale;
    c.kind = MESH_BUILDER_COLLIDER_SPHERE;
    mesh_builder_split(transform, &c.position, &c.rotation, &scale);
    // The mesh is a unit sphere, so the radius is the largest scale: (1,2,0.5) gives 2.
    c.radius = fmaxf(scale.x, fmaxf(scale.y, scale.z));
    mesh_builder_record(b, &c);
}

void mesh_builder_add_sphere(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, u32 width_segments,
                             u32 height_segments) {
    PgSphereDesc d = {};
    d.radius = 1.0f;
    // Zero segment counts become 8 around and 6 down.
    d.width_segments = width_segments ? width_segments : 8;
    d.height_segments = height_segments ? height_segments : 6;
    pg_mesh_add_sphere(&b->scratch, &d);
    mesh_builder_add_scratch(b, prim, transform);
    if (mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_SPHERE, "sphere")) mesh_builder_record_sphere(b, transform);
}

void mesh_builder_add_polyhedron(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, u32 kind,
                                 u32 detail) {
    pg_mesh_add_polyhedron(&b->scratch, (i32)kind, 1.0f, detail);
    mesh_builder_add_scratch(b, prim, transform);
    if (mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_SPHERE, "polyhedron"))
        mesh_builder_record_sphere(b, transform);
}

void mesh_builder_add_torus(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                            const PgTorusDesc* torus) {
    // Torus and parametric adders record no collider and never read prim->collider.
    pg_mesh_add_torus(&b->scratch, torus);
    mesh_builder_add_scratch(b, prim, transform);
}

void mesh_builder_add_parametric(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                                 PgParametricFn fn, void* user, f32 thickness, u32 u_segments, u32 v_segments) {
    pg_mesh_add_parametric(&b->scratch, fn, user, thickness, u_segments, v_segments);
    mesh_builder_add_scratch(b, prim, transform);
}

// The rotation taking +y onto the segment's direction; a half turn about z when it points down.
static quat mesh_builder_segment_rotation(v3 from, v3 to) {
    v3 delta = v3_sub(to, from);
    f32 length = v3_length(delta);
    // A zero-length segment is treated as pointing along +y.
    v3 d = length > 1e-12f ? v3_scale(delta, 1.0f / length) : v3{0.0f, 1.0f, 0.0f};
    if (d.y <= -0.999999f) return quat{0.0f, 0.0f, 1.0f, 0.0f};
    // Half-way quaternion: cross(+y, d) is (d.z, 0, -d.x) and w is 1 + d.y; near -y both vanish,
    // hence the half turn above.
    return quat_normalize_or_identity(quat{d.z, 0.0f, -d.x, 1.0f + d.y});
}

void mesh_builder_add_cylinder_between(MeshBuilder* b, const MeshBuilderPrim* prim, v3 from, v3 to, f32 radius_from,
                                       f32 radius_to, u32 segments) {
    quat rotation = mesh_builder_segment_rotation(from, to);
    v3 middle = v3_scale(v3_add(from, to), 0.5f);
    v3 x = quat_rotate(rotation, v3{1.0f, 0.0f, 0.0f});
    v3 y = quat_rotate(rotation, v3{0.0f, 1.0f, 0.0f});
    v3 z = quat_rotate(rotation, v3{0.0f, 0.0f, 1.0f});
    // The columns are the rotated unit axes with no scale, translated to the midpoint, so the
    // unit-free cylinder runs from `from` to `to`.
    mat4 transform = {{x.x, x.y, x.z, 0.0f, y.x, y.y, y.z, 0.0f, z.x, z.y, z.z, 0.0f, middle.x, middle.y, middle.z, 1.0f}};
    PgCylinderDesc d = {};
    d.radius_top = radius_to;  // local +y is the `to` end
    d.radius_bottom = radius_from;
    // Coincident points give a cylinder of height 0.
    d.height = v3_length(v3_sub(to, from));
    d.radial_segments = segments ? segments : 8;
    d.height_segments = 1;
    pg_mesh_add_cylinder(&b->scratch, &d);
    mesh_builder_add_scratch(b, prim, &transform);
    if (!mesh_builder_collider_fits(prim, MESH_BUILDER_COLLIDER_CYLINDER, "cylinder")) return;
    MeshBuilderCollider c = {};
    c.kind = MESH_BUILDER_COLLIDER_CYLINDER;
    // This transform has no scale, so the collider takes the midpoint and rotation directly
    // without a split.
    c.position = middle;
    c.rotation = rotation;
    c.radius_top = radius_to;
    c.radius_bottom = radius_from;
    c.height = d.height;
    c.segments = prim->collider_segments ? prim->collider_segments : d.radial_segments;
    mesh_builder_record(b, &c);
}

// ---- Finish ----

static const MeshBuilderCollider* mesh_builder_same_cylinder(const MeshBuilder* b, u32 upto) {
    // Cylinders match by exact float equality of shape only; position and rotation do not matter.
    // The search is linear per collider.
    const MeshBuilderCollider* c = &b->colliders[upto];
    for (u32 i = 0; i < upto; ++i) {
        const MeshBuilderCollider* e = &b->colliders[i];
        if (e->kind == MESH_BUILDER_COLLIDER_CYLINDER && e->radius_top == c->radius_top &&
            e->radius_bottom == c->radius_bottom && e->height == c->height && e->segments == c->segments)
            return e;
    }
    return nullptr;
}

static const MeshColliderBlob* mesh_builder_cook_cylinder(const MeshBuilderCollider* c, Arena* scratch,
                                                          Allocator* allocator) {
    PgMesh mesh;
    pg_mesh_init(&mesh, scratch, 64, 256);
    PgCylinderDesc d = {};
    d.radius_top = c->radius_top;
    d.radius_bottom = c->radius_bottom;
    d.height = c->height;
    d.radial_segments = c->segments;
    d.height_segments = 1;
    pg_mesh_add_cylinder(&mesh, &d);
    // Indices are converted to i32 for the cooker; at least one element is allocated even for an
    // empty mesh.
    i32* indices = (i32*)arena_alloc(scratch, sizeof(i32) * (u64)KX_MAX(mesh.indices.count, 1u), 16, 0);
    for (u32 i = 0; i < mesh.indices.count; ++i) indices[i] = (i32)mesh.indices.items[i];
    // The cooked blob comes from the finish allocator, so it outlives this scratch mesh.
    return mesh_collider_cook(mesh.positions.items, indices, (i32)(mesh.indices.count / 3), allocator);
}

static void mesh_builder_spawn_colliders(MeshBuilder* b, const MeshBuilderFinishDesc* desc) {
    EcsWorld* w = desc->world;
    u32 n = b->collider_count;
    // Everything taken from scratch here is released by temp_end after the spawn.
    Arena* scratch = tctx_scratch(desc->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    // A deferred spawn reads its rows when the command buffers are applied, after this scope has
    // closed: those rows go to the lane's command-buffer memory, which lives until then.
    ColliderBody* bodies = w->deferred ? (ColliderBody*)allocator_alloc(ecs_lane_allocator(w), sizeof(ColliderBody) * (u64)n, 16, 1)
                                       : (ColliderBody*)arena_alloc(scratch, sizeof(ColliderBody) * (u64)n, 16, 1);
    for (u32 i = 0; i < n; ++i) {
        const MeshBuilderCollider* c = &b->colliders[i];
        ColliderBody* body = &bodies[i];
        body->pos = c->position;
        // Sizes already include scale, so every body has scale 1. Spheres keep the identity
        // rotation.
        body->rot = quat_identity();
        body->scale = 1.0f;
        body->filter = desc->filter;
        if (c->kind == MESH_BUILDER_COLLIDER_BOX) {
            body->collider.type = ColliderType_Box;
            body->collider.box.half_size = c->half_size;
            body->rot = c->rotation;
        } else if (c->kind == MESH_BUILDER_COLLIDER_SPHERE) {
            body->collider.type = ColliderType_Sphere;
            body->collider.sphere.radius = c->radius;
        } else {
            body->collider.type = ColliderType_TriMesh;
            body->rot = c->rotation;
            // The colliders and bodies arrays run in parallel, and same lies before i, so that
            // body's trimesh has already been cooked in this loop.
            const MeshBuilderCollider* same = mesh_builder_same_cylinder(b, i);
            body->collider.trimesh = same ? bodies[same - b->colliders].collider.trimesh
                                          : mesh_builder_cook_cylinder(c, scratch, desc->allocator);
        }
    }
    StaticBody tag = {};
    EcsSpawnColumn columns[2] = {};
    columns[0].component = ECS_COMPONENT_REGISTER(w, ColliderBody);
    columns[0].data = bodies;
    columns[1].component = ECS_COMPONENT_REGISTER(w, StaticBody);
    columns[1].data = &tag;
    // Broadcast puts the single StaticBody value on all n rows.
    columns[1].broadcast = 1;
    EcsSpawnDesc spawn = {};
    spawn.count = n;
    spawn.columns = columns;
    spawn.column_count = 2;
    // A single spawn creates all n collider entities.
    ecs_spawn(w, &spawn);
    temp_end(&scope);
}

MeshBuilderResult* mesh_builder_finish(MeshBuilderResult* out, MeshBuilder* b, const MeshBuilderFinishDesc* desc) {
    // Finish must run on the main thread because it uploads geometry and spawns entities.
    KX_ASSERT(is_main_thread());
    memset(out, 0, sizeof(*out));
    out->slots = (MeshBuilderSlotResult*)allocator_alloc(desc->allocator, sizeof(MeshBuilderSlotResult) * (u64)b->slot_count, 16, 1);
    out->slot_count = b->slot_count;
    out->collider_count = b->collider_count;
    f32 uv_scale = desc->uv_scale > 0.0f ? desc->uv_scale : 1.0f;
    for (u32 s = 0; s < b->slot_count; ++s) {
        // Unused slots get no writes here.
        if (!b->used[s]) continue;
        PgMesh* mesh = &b->slots[s];
        MeshBuilderSlotResult* r = &out->slots[s];
        aabb bounds;
        pg_mesh_bounds(&bounds, mesh);
        r->bounds_min = bounds.min;
        r->bounds_max = bounds.max;
        r->vertex_count = pg_mesh_vertex_count(mesh);
        r->triangle_count = pg_mesh_triangle_count(mesh);
        // Bounds and counts are recorded even for an empty slot, but no upload is made.
        if (r->vertex_count == 0) continue;
        PgMeshUpload up = pg_mesh_upload_whole(desc->renderer, mesh, uv_scale);
        if (up.submesh_count) {
            r->submeshes = (RendererSubmeshHandle*)allocator_alloc(
                desc->allocator, sizeof(RendererSubmeshHandle) * (u64)up.submesh_count, 16, 0);
            // The handles are copied into the finish allocator so the result owns its array.
            memcpy(r->submeshes, up.submeshes, sizeof(RendererSubmeshHandle) * (u64)up.submesh_count);
        }
        r->submesh_count = up.submesh_count;
        // The totals count only uploaded slots.
        out->vertex_count += r->vertex_count;
        out->submesh_count += up.submesh_count;
    }
    if (b->collider_count) {
        // Recorded colliders without a world are fatal.
        KX_ASSERTF(desc->world, "assert triggered: mesh_builder_finish: % colliders were added but the finish desc has no world",
                   fa_u32(b->collider_count));
        mesh_builder_spawn_colliders(b, desc);
    }
    return out;
}

static f32 mesh_builder_srgb_channel(u32 byte) {
    f64 c = (f64)byte / 255.0;
    // sRGB decoding with the linear segment up to 0.04045: byte 10 gives 0.0392 / 12.92 ≈ 0.0030,
    // and byte 128 gives ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216.
    return (f32)(c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4));
}

ColorF32 mesh_builder_color_srgb(u32 rgb) {
    // The channels are red from bits 16..23, green from 8..15 and blue from 0..7: 0xFF8000 gives
    // about (1, 0.216, 0, 1).
    return ColorF32{mesh_builder_srgb_channel((rgb >> 16) & 0xFF), mesh_builder_srgb_channel((rgb >> 8) & 0xFF),
                    mesh_builder_srgb_channel(rgb & 0xFF), 1.0f};
}
