/*
 * Implements the arena kit that every structure family builds with. dv_arena_build_init and
 * dv_arena_build_meshes set up one build context. Then, for each slice, dv_arena_slice_centre
 * stores the centre, and dv_arena_build_structures runs the families in a fixed order. The
 * families call the terms for ground height and road clearance, and the adders. The adders put
 * mesh geometry into the builder relative to b->centre, while collider placements keep world
 * positions. The centre must therefore be set for the slice before its structures run.
 */
#include "dravella/dv_arena_kit.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"
#include "lib/noise.h"
#include "lib/random.h"
#include "lib/thread_context.h"

void dv_arena_build_init(DvArenaBuild* b, Allocator* a, const DvTrack* track, const DvHeightfield* hf, u32 world) {
    // Zeroing clears the builder, the counts, the mesh pointers and the centre before the fields
    // are set.
    memset(b, 0, sizeof(*b));
    b->allocator = a;
    b->placement_capacity = 2048;
    b->placements = (ScatterPlacement*)allocator_alloc(a, sizeof(ScatterPlacement) * b->placement_capacity, 16, 1);
    b->track = track;
    b->hf = hf;
    b->world = world;
}

// Everything is allocated in ctx_arena, so the meshes live as long as it does. The fixed seeds
// 4731 and 417 make every build produce the same meshes. Only rock_a gets crease smoothing at 36
// degrees.
void dv_arena_build_meshes(DvArenaBuild* b, Arena* ctx_arena) {
    DvPropMeshContext ctx = {};
    ctx.arena = ctx_arena;
    allocator_from_arena(&ctx.allocator, ctx_arena);
    u32* state = (u32*)allocator_alloc(&ctx.allocator, sizeof(u32), 4, 1);
    *state = 4731;
    NoisePerm* perm = (NoisePerm*)allocator_alloc(&ctx.allocator, sizeof(NoisePerm), 8, 1);
    noise_perm_init(perm, 417, &ctx.allocator);
    ctx.rng = state;
    ctx.perm = perm;
    b->rock_a = dv_prop_mesh_rock(&ctx, 3, 0.9f, 4);
    pg_mesh_smooth_normals_crease(b->rock_a, 0, 36.0f);
    b->rock_b = dv_prop_mesh_rock(&ctx, 1, 0.9f, 2);
    for (u32 v = 0; v < 3; ++v) b->spire[v] = dv_arena_spire_mesh(&ctx, v);
}

// For example, with L = 6000, slice 3 is [1500, 2000). Both bounds use the same formula, so
// neighbouring slices meet exactly.
f32 dv_arena_slice_start(const DvArenaBuild* b, u32 s) { return (f32)s * b->track->lap_length / 12.0f; }
f32 dv_arena_slice_end(const DvArenaBuild* b, u32 s) { return (f32)(s + 1) * b->track->lap_length / 12.0f; }

void dv_arena_slice_centre(DvArenaBuild* b, u32 s) {
    // Only x and z move the geometry; y stays 0, so local heights equal world heights.
    const DvTrackSample p = dv_track_sample(b->track, ((f32)s + 0.5f) * b->track->lap_length / 12.0f);
    b->centre[0] = p.x;
    b->centre[1] = 0.0f;
    b->centre[2] = p.z;
}

void dv_arena_build_structures(DvArenaBuild* b, u32 s) {
    const f32 a = dv_arena_slice_start(b, s), e = dv_arena_slice_end(b, s);
    // The bound is inclusive, so the main route plus each shortcut gets its road strips.
    for (u32 r = 0; r <= b->track->shortcut_count; ++r) dv_arena_road_strips(b, s, r);
    dv_arena_turbo_markings(b, a, e);
    if (b->world == 1 || b->world == 2) dv_arena_landmark_blocks(b, a, e);
    dv_arena_stations12(b, a, e);
    dv_arena_stations55(b, a, e);
    dv_arena_route_stations(b, a, e);
    dv_arena_shortcut_dressing(b, a, e);
    dv_arena_setpiece_dressing(b, a, e);
    const DvTrackSample arch = dv_track_sample(b->track, a + 430.0f);
    // An arch is tried 430 past every slice start. Towers are tried only in every fourth slice, at
    // a + 35, 81 and 127, on sides -1, +1, -1.
    if (dv_arena_setpiece_clear(b, arch.x, arch.z)) dv_arena_arch(b, &arch);
    if (s % 4 == 0) {
        for (u32 j = 0; j < 3; ++j) {
            const DvTrackSample t = dv_track_sample(b->track, a + 35.0f + 46.0f * (f32)j);
            if (dv_arena_setpiece_clear(b, t.x, t.z)) dv_arena_tower(b, &t, (j & 1) ? 1.0f : -1.0f, j);
        }
    }
}

// ---- Terms ----

f32 dv_arena_road_distance(const DvArenaBuild* b, f32 x, f32 z) {
    // Without a ready heightfield, the far value makes every clearance test pass.
    if (!b->hf || !b->hf->ready) return DV_HEIGHTFIELD_FAR;
    return dv_heightfield_sample(b->hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z);
}

f32 dv_arena_ground(const DvArenaBuild* b, f32 x, f32 z) {
    if (!b->hf || !b->hf->ready) return 0.0f;
    return terrain_height_at(&b->hf->terrain, x, z);
}

b32 dv_arena_clear(const DvArenaBuild* b, f32 x, f32 z, f32 m) {
    return dv_arena_road_distance(b, x, z) >= b->track->half_width + m;
}

// This differs from dv_arena_clear only when the distance is exactly hw + m.
b32 dv_arena_clear_strict(const DvArenaBuild* b, f32 x, f32 z, f32 m) {
    return dv_arena_road_distance(b, x, z) > b->track->half_width + m;
}

quat dv_arena_yaw(const DvTrackSample* p) {
    // This is a turn about y that maps local +z onto the tangent. A tangent of (0, 1) gives th =
    // 0, the identity; (1, 0) gives th = pi/2.
    const f32 th = atan2f(p->tangent_x, p->tangent_z);
    return quat{0.0f, sinf(0.5f * th), 0.0f, cosf(0.5f * th)};
}

v3 dv_arena_side(const DvTrackSample* p, f32 d) { return v3{p->x + p->side_x * d, p->y, p->z + p->side_z * d}; }

// ---- Adders ----

MeshBuilderPrim dv_arena_prim(u32 slot, u32 rgb) {
    MeshBuilderPrim p = {};
    p.slot = slot;
    p.color = mesh_builder_color_srgb(rgb);
    p.shade_bottom = 0.72f;
    p.shade_top = 1.0f;
    return p;
}

// This is the rotation matrix of the unit quaternion. Its first, second and third columns are
// scaled by scale.x, y and z. The translation goes in elements 12 to 14, relative to the slice
// centre, which keeps vertex coordinates small.
mat4 dv_arena_local_transform(const DvArenaBuild* b, v3 position, quat q, v3 scale) {
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    mat4 m = {};
    m.m[0] = (1.0f - 2.0f * (y * y + z * z)) * scale.x;
    m.m[1] = (2.0f * (x * y + z * w)) * scale.x;
    m.m[2] = (2.0f * (x * z - y * w)) * scale.x;
    m.m[4] = (2.0f * (x * y - z * w)) * scale.y;
    m.m[5] = (1.0f - 2.0f * (x * x + z * z)) * scale.y;
    m.m[6] = (2.0f * (y * z + x * w)) * scale.y;
    m.m[8] = (2.0f * (x * z + y * w)) * scale.z;
    m.m[9] = (2.0f * (y * z - x * w)) * scale.z;
    m.m[10] = (1.0f - 2.0f * (x * x + y * y)) * scale.z;
    m.m[12] = position.x - b->centre[0];
    m.m[13] = position.y - b->centre[1];
    m.m[14] = position.z - b->centre[2];
    m.m[15] = 1.0f;
    return m;
}

void dv_arena_add_rock(DvArenaBuild* b, u32 slot, u32 rgb, v3 position, v3 scale) {
    const MeshBuilderPrim prim = dv_arena_prim(slot, rgb);
    const mat4 t = dv_arena_local_transform(b, position, quat_identity(), scale);
    // Only slot 6 uses rock_b.
    mesh_builder_add_pg(&b->builder, &prim, &t, slot == 6 ? b->rock_b : b->rock_a);
}

void dv_arena_add_block(DvArenaBuild* b, u32 slot, u32 rgb, v3 position, quat rotation, v3 size, u32 collide) {
    const MeshBuilderPrim prim = dv_arena_prim(slot, rgb);
    const mat4 t = dv_arena_local_transform(b, position, rotation, v3{1.0f, 1.0f, 1.0f});
    mesh_builder_add_box(&b->builder, &prim, &t, size);
    // The collider gets the world position and half of the full-extent size, unlike the mesh,
    // which is made slice-local.
    if (collide) dv_arena_add_box_collider(b, position, rotation, v3_scale(size, 0.5f));
}

void dv_arena_add_rod(DvArenaBuild* b, u32 slot, u32 rgb, v3 from, v3 to, f32 radius_from, f32 radius_to) {
    const MeshBuilderPrim prim = dv_arena_prim(slot, rgb);
    const v3 c = {b->centre[0], b->centre[1], b->centre[2]};
    // The ends are shifted by the centre; the cylinder has 10 segments.
    mesh_builder_add_cylinder_between(&b->builder, &prim, v3_sub(from, c), v3_sub(to, c), radius_from, radius_to, 10);
}

void dv_arena_add_boulder(DvArenaBuild* b, u32 rgb, v3 position, v3 size) {
    dv_arena_add_rock(b, 0, rgb, position, size);
    // For a boulder of size (24, 40, 22), the capsule has radius 18.7, height 44, and is raised
    // 6.9.
    dv_arena_add_capsule_collider(b, position, v3{0.0f, 0.18f * size.y - 0.3f, 0.0f}, 0.85f * fminf(size.x, size.z),
                                  1.1f * size.y);
}

ScatterPlacement* dv_arena_push_placement(DvArenaBuild* b) {
    // When full, the list doubles its capacity and copies the old entries across. A pointer from
    // an earlier push is invalid after growth, so fill each placement before pushing the next.
    if (b->placement_count == b->placement_capacity) {
        const u32 cap = b->placement_capacity * 2;
        ScatterPlacement* p = (ScatterPlacement*)allocator_alloc(b->allocator, sizeof(ScatterPlacement) * cap, 16, 1);
        memcpy(p, b->placements, sizeof(ScatterPlacement) * b->placement_count);
        b->placements = p;
        b->placement_capacity = cap;
    }
    ScatterPlacement* p = &b->placements[b->placement_count++];
    memset(p, 0, sizeof(*p));
    return p;
}

static ScatterPlacement* dv_arena_collider(DvArenaBuild* b, v3 position) {
    ScatterPlacement* p = dv_arena_push_placement(b);
    p->species = DV_ARENA_COLLIDER_SPECIES;
    p->position[0] = position.x, p->position[1] = position.y, p->position[2] = position.z;
    // Starts as an identity rotation with unit scale; the box collider then overwrites the
    // rotation.
    p->rotation[3] = 1.0f;
    p->scale[0] = p->scale[1] = p->scale[2] = 1.0f;
    return p;
}

void dv_arena_add_box_collider(DvArenaBuild* b, v3 position, quat rotation, v3 half_size) {
    ScatterPlacement* p = dv_arena_collider(b, position);
    // Box colliders use override 3 with half sizes; capsules use 1 with an offset, radius and
    // height.
    p->collider_override = 3;
    p->rotation[0] = rotation.x, p->rotation[1] = rotation.y, p->rotation[2] = rotation.z, p->rotation[3] = rotation.w;
    p->collider_half_size[0] = half_size.x, p->collider_half_size[1] = half_size.y, p->collider_half_size[2] = half_size.z;
}

void dv_arena_add_capsule_collider(DvArenaBuild* b, v3 position, v3 offset, f32 radius, f32 height) {
    ScatterPlacement* p = dv_arena_collider(b, position);
    p->collider_override = 1;
    p->collider_offset[0] = offset.x, p->collider_offset[1] = offset.y, p->collider_offset[2] = offset.z;
    p->collider_radius = radius;
    p->collider_height = height;
}

// ---- Meshes ----

PgMesh* dv_arena_spire_mesh(DvPropMeshContext* ctx, u32 v) {
    PgMesh* m = (PgMesh*)allocator_alloc(&ctx->allocator, sizeof(PgMesh), 16, 1);
    pg_mesh_init(m, ctx->arena, 256, 768);
    const v3 size = {2.0f, 1.0f, 2.0f};
    // The box is 2 x 1 x 2, split into 6 x 12 x 6, so h = y + 0.5 runs from 0 at the foot to 1 at
    // the top.
    pg_mesh_add_box(m, &size, 6, 12, 6);
    const f32 c = v == 2 ? 0.42f : 0.18f;
    for (u32 i = 0; i < m->positions.count; ++i) {
        f32 x = m->positions.items[i].x, y = m->positions.items[i].y, z = m->positions.items[i].z;
        const f32 l1 = fabsf(x) + fabsf(z);
        // Vertices are clamped to an L1 radius of 1.55, which gives a diamond cross-section.
        if (l1 > 1.55f) {
            x *= 1.55f / l1;
            z *= 1.55f / l1;
        }
        const f32 h = y + 0.5f;
        const f32 e1 = (f32)noise_perlin3_periodic(ctx->perm, 2.0f * x + 17.0f * (f32)v, 1.5f * h, 2.0f * z, 256);
        const f32 e2 = (f32)noise_perlin3_periodic(ctx->perm, 7.0f * x, 11.0f * (f32)v + 0.7f * h, 7.0f * z, 256);
        const f32 band = sinf(floorf(9.0f * h) * 1.9f + (f32)v);
        // The spire narrows with height: variant 2 by 0.42 and the others by 0.18. floorf(9h)
        // makes nine bands, noise roughens the surface, and 0.12 h leans the spire toward +x.
        const f32 f = 0.16f * e1 + 1.0f - c * h + 0.07f * e2 + 0.055f * band;
        m->positions.items[i] = v3{f * x + 0.12f * h, 0.035f * e1 + y + 0.5f, f * z};
    }
    pg_mesh_compute_normals(m, 0);
    pg_mesh_smooth_normals_crease(m, 0, 32.0f);
    return m;
}
