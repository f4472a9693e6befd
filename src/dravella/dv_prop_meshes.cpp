/*
 * Builds the prop meshes from a few shared pieces: empty meshes on the context's arena, in-place
 * scale and translate from a start vertex, boxes made of quads, a welded icosphere and
 * noise-shaped rocks. Generators make parts in their own meshes, move them into place, colour
 * them, then append them to the result, so a later move or recolour cannot touch parts already
 * appended. Every random value comes from dv_prop_u in a fixed order, so adding, removing or
 * reordering a draw changes every prop made after it. Normals are recomputed after the last change
 * to positions, because the blob only carries placeholder normals.
 */
#include "dravella/dv_prop_meshes.h"

#include <math.h>

#include "dravella/dv_circuits.h"
#include "engine/procgen/pg_curve.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/log.h"
#include "lib/random.h"
#include "lib/thread_context.h"

static const f64 DV_PROP_PI = 3.14159265358979323846;

static f64 dv_prop_clamp01(f64 x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// One uniform draw from the shared mulberry32 state; each call advances the caller's sequence as
// well.
static f64 dv_prop_u(DvPropMeshContext* ctx) { return rng_mulberry32(ctx->rng); }

static f64 dv_prop_noise(const DvPropMeshContext* ctx, f64 x, f64 y, f64 z) {
    // Period 0 wraps the lattice as 256 does: the noise never repeats within a prop.
    return noise_perlin3_periodic(ctx->perm, x, y, z, 0);
}

// The PgMesh record comes from the context's allocator and its arrays from the context's arena, so
// the mesh lives until the caller drops that arena.
PgMesh* dv_prop_mesh_new(DvPropMeshContext* ctx) {
    PgMesh* mesh = (PgMesh*)allocator_alloc(&ctx->allocator, sizeof(PgMesh), alignof(PgMesh), 1);
    pg_mesh_init(mesh, ctx->arena, 256, 768);
    return mesh;
}

// Only vertices from `first` on are scaled, so a caller can shape a part it just added without
// disturbing what is already in the mesh; with first 0 the whole mesh is scaled about the origin.
void dv_prop_mesh_scale(PgMesh* mesh, u32 first, f32 sx, f32 sy, f32 sz) {
    for (u32 i = first; i < mesh->positions.count; ++i) {
        v3* p = &mesh->positions.items[i];
        p->x *= sx;
        p->y *= sy;
        p->z *= sz;
    }
}

// Like dv_prop_mesh_scale, only vertices from `first` on move; dv_prop_mesh_sign uses 24 to move
// the post and leave the board in place.
void dv_prop_mesh_translate(PgMesh* mesh, u32 first, f32 dx, f32 dy, f32 dz) {
    for (u32 i = first; i < mesh->positions.count; ++i) {
        v3* p = &mesh->positions.items[i];
        p->x += dx;
        p->y += dy;
        p->z += dz;
    }
}

// Adds four vertices in two rows, then two triangles. Row i = 0 sits at v = -height / 2 * v_sign
// with uv y 1, row 1 at +height / 2 * v_sign with uv y 0. In each row vertex a is at u = -width /
// 2 * u_sign (uv x 0) and b at +width / 2 * u_sign (uv x 1). The signs pick the winding that faces
// the normal.
void dv_prop_mesh_add_quad(PgMesh* mesh, u32 u_axis, u32 v_axis, u32 normal_axis, f32 u_sign, f32 v_sign, f32 width,
                           f32 height, f32 depth) {
    u32 n = mesh->positions.count;
    v3 normal = {0.0f, 0.0f, 0.0f};
    v3_set_at(&normal, normal_axis, depth < 0.0f ? -1.0f : 1.0f);
    for (u32 i = 0; i < 2; ++i) {
        f32 v = ((f32)i - 0.5f) * height * v_sign;
        v3 a = {0.0f, 0.0f, 0.0f}, b = {0.0f, 0.0f, 0.0f};
        v3_set_at(&a, u_axis, -0.5f * width * u_sign);
        v3_set_at(&a, v_axis, v);
        v3_set_at(&a, normal_axis, depth * 0.5f);
        v3_set_at(&b, u_axis, 0.5f * width * u_sign);
        v3_set_at(&b, v_axis, v);
        v3_set_at(&b, normal_axis, depth * 0.5f);
        pg_mesh_add_vertex(mesh, &a, &normal, v2{0.0f, 1.0f - (f32)i});
        pg_mesh_add_vertex(mesh, &b, &normal, v2{1.0f, 1.0f - (f32)i});
    }
    // Vertices are n = a0, n+1 = b0, n+2 = a1, n+3 = b1; the two triangles share the edge n+1 to
    // n+2.
    pg_mesh_add_triangle(mesh, n, n + 2, n + 1);
    pg_mesh_add_triangle(mesh, n + 2, n + 3, n + 1);
}

// A positive depth puts a face at +size / 2 facing outward and a negative depth at -size / 2
// facing inward-negative, so each pair of calls gives the two opposite faces of one axis. For
// example, box(1.1, 0.8, 0.06) puts its fifth face at z = +0.03 as vertices 16 to 19 of an empty
// mesh.
void dv_prop_mesh_add_box(PgMesh* mesh, f32 sx, f32 sy, f32 sz) {
    dv_prop_mesh_add_quad(mesh, 2, 1, 0, -1.0f, -1.0f, sz, sy, sx);
    dv_prop_mesh_add_quad(mesh, 2, 1, 0, 1.0f, -1.0f, sz, sy, -sx);
    dv_prop_mesh_add_quad(mesh, 0, 2, 1, 1.0f, 1.0f, sx, sz, sy);
    dv_prop_mesh_add_quad(mesh, 0, 2, 1, 1.0f, -1.0f, sx, sz, -sy);
    dv_prop_mesh_add_quad(mesh, 0, 1, 2, 1.0f, -1.0f, sx, sy, sz);
    dv_prop_mesh_add_quad(mesh, 0, 1, 2, -1.0f, -1.0f, sx, sy, -sz);
}

v4 dv_prop_mesh_color(u32 rgb) {
    ColorF32 c = mesh_builder_color_srgb(rgb);
    return v4{c.r, c.g, c.b, c.a};
}

// Packs three 0 to 255 channels as 0xRRGGBB, the form dv_prop_mesh_color expects.
static u32 dv_prop_rgb(u32 r, u32 g, u32 b) { return (r << 16) | (g << 8) | b; }

// One flat colour for the part, passed through the same sRGB conversion as dv_prop_mesh_color.
static void dv_prop_mesh_paint(PgMesh* mesh, u32 rgb) {
    v4 c = dv_prop_mesh_color(rgb);
    pg_mesh_set_colors(mesh, 0, &c);
}

// Rotation of `angle` radians about axis 1 (y) or 2 (z) as a column-major matrix.
static mat4 dv_prop_rotation(u32 axis, f64 angle) {
    // In column-major order m[0..2] is the first column, so axis 2 puts (c, s, 0) in column 0 and
    // (-s, c, 0) in column 1. Any axis other than 2 falls through to the y rotation.
    f32 c = (f32)cos(angle), s = (f32)sin(angle);
    mat4 m = mat4_identity();
    if (axis == 2) {
        m.m[0] = c, m.m[1] = s, m.m[4] = -s, m.m[5] = c;
    } else {
        m.m[0] = c, m.m[2] = -s, m.m[8] = s, m.m[10] = c;
    }
    return m;
}

// Faceting needs vertices that are not shared, so the output holds 3 x the input's triangle count
// vertices and one triangle per input triangle in the same order. The normal is the normalised
// cross product of the two edges from p0. A degenerate triangle, with length at most 1e-12, gets
// +y instead of a division by zero. UVs are read from the source for every vertex, and colours are
// copied only when the source has them.
PgMesh* dv_prop_mesh_facet(DvPropMeshContext* ctx, const PgMesh* mesh) {
    PgMesh* out = dv_prop_mesh_new(ctx);
    b32 colored = (mesh->attributes & PG_MESH_ATTR_COLORS) != 0;
    if (colored) pg_mesh_enable_attributes(out, PG_MESH_ATTR_COLORS);
    u32 triangles = mesh->indices.count / 3;
    for (u32 t = 0; t < triangles; ++t) {
        const u32* idx = mesh->indices.items + 3 * t;
        v3 p0 = mesh->positions.items[idx[0]], p1 = mesh->positions.items[idx[1]], p2 = mesh->positions.items[idx[2]];
        v3 cr = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
        f32 len = v3_length(cr);
        v3 normal = len > 1e-12f ? v3_scale(cr, 1.0f / len) : v3{0.0f, 1.0f, 0.0f};
        u32 base = out->positions.count;
        for (u32 k = 0; k < 3; ++k) {
            u32 v = pg_mesh_add_vertex(out, &mesh->positions.items[idx[k]], &normal, mesh->uvs.items[idx[k]]);
            // The colour goes in after pg_mesh_add_vertex because that call returns the new
            // vertex's index.
            if (colored) out->colors.items[v] = mesh->colors.items[idx[k]];
        }
        pg_mesh_add_triangle(out, base, base + 1, base + 2);
    }
    return out;
}

// Welds the icosphere by snapping each position to a 1e-4 grid and keeping the first vertex per
// grid key. remap sends each scratch vertex to its kept index, and the triangles are rebuilt
// through it. The search is linear over the kept keys, so the cost grows with the square of the
// vertex count. Output normals are +y and uvs zero until the caller recomputes them.
PgMesh* dv_prop_mesh_blob(DvPropMeshContext* ctx, u32 detail) {
    PgMesh* out = dv_prop_mesh_new(ctx);
    Arena* scratch = tctx_scratch(&ctx->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    PgMesh ico;
    pg_mesh_init(&ico, scratch, 64, 192);
    pg_mesh_add_polyhedron(&ico, PG_POLYHEDRON_ICOSAHEDRON, 1.0f, detail);
    u32 n = ico.positions.count;
    // KX_MAX(n, 1) keeps both scratch requests non-zero when the polyhedron has no vertices.
    u32* remap = (u32*)arena_alloc(scratch, (u64)KX_MAX(n, 1u) * sizeof(u32), alignof(u32), 0);
    i32* keys = (i32*)arena_alloc(scratch, (u64)KX_MAX(n, 1u) * 3 * sizeof(i32), alignof(i32), 0);
    const v3 up = {0.0f, 1.0f, 0.0f};
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
        v3 p = ico.positions.items[i];
        // Rounds half up on a 1e-4 grid. For example, x = 0.525731 gives floor(5257.31 + 0.5) =
        // 5257, so positions within half a grid step share a key.
        i32 k[3] = {(i32)floor((f64)p.x * 10000.0 + 0.5), (i32)floor((f64)p.y * 10000.0 + 0.5),
                    (i32)floor((f64)p.z * 10000.0 + 0.5)};
        u32 found = kept;
        for (u32 j = 0; j < kept; ++j) {
            if (keys[3 * j] == k[0] && keys[3 * j + 1] == k[1] && keys[3 * j + 2] == k[2]) {
                found = j;
                break;
            }
        }
        if (found == kept) {
            keys[3 * kept] = k[0], keys[3 * kept + 1] = k[1], keys[3 * kept + 2] = k[2];
            // Output positions are the snapped grid values, not the originals, so welded copies
            // land on exactly one point.
            v3 q = {(f32)(k[0] / 10000.0), (f32)(k[1] / 10000.0), (f32)(k[2] / 10000.0)};
            pg_mesh_add_vertex(out, &q, &up, v2{0.0f, 0.0f});
            kept += 1;
        }
        remap[i] = found;
    }
    for (u32 t = 0; t + 2 < ico.indices.count; t += 3) {
        pg_mesh_add_triangle(out, remap[ico.indices.items[t]], remap[ico.indices.items[t + 1]],
                             remap[ico.indices.items[t + 2]]);
    }
    // Ends the scratch scope. The icosahedron, remap and keys are gone after this; only `out`, on
    // the context's arena, survives.
    temp_end(&scope);
    return out;
}

struct DvPropCut {
    v3 normal;
    f32 distance;
};

enum { DV_PROP_MAX_CUTS = 16 };

// Draws happen in a fixed order: three noise offsets, then four per cut (nx, ny, nz, distance). A
// rock with two cuts uses 11 draws.
PgMesh* dv_prop_mesh_rock(DvPropMeshContext* ctx, u32 detail, f32 height_scale, u32 cuts) {
    PgMesh* mesh = dv_prop_mesh_blob(ctx, detail);
    // The offsets in [0, 97) move each rock to its own patch of noise. The three octaves rotate
    // ox, oy and oz between axes so they do not sample along the same diagonal.
    f64 ox = 97.0 * dv_prop_u(ctx), oy = 97.0 * dv_prop_u(ctx), oz = 97.0 * dv_prop_u(ctx);
    // The generators ask for at most four cuts; more would only flatten the same lump further.
    KX_ASSERTF(cuts <= DV_PROP_MAX_CUTS, "assert triggered: dv_prop_mesh_rock: at most 16 cuts");
    DvPropCut planes[DV_PROP_MAX_CUTS];
    for (u32 c = 0; c < cuts; ++c) {
        // ny lies in [-0.1, 0.7) while nx and nz lie in [-0.5, 0.5), so cut normals lean upward
        // and mostly slice the top and sides.
        f64 nx = dv_prop_u(ctx) - 0.5, ny = 0.8 * dv_prop_u(ctx) - 0.1, nz = dv_prop_u(ctx) - 0.5;
        f64 len = sqrt(nx * nx + ny * ny + nz * nz);
        planes[c].normal = v3{(f32)(nx / len), (f32)(ny / len), (f32)(nz / len)};
        planes[c].distance = (f32)(0.62 + 0.22 * dv_prop_u(ctx));
    }
    for (u32 i = 0; i < mesh->positions.count; ++i) {
        v3 p = mesh->positions.items[i];
        f64 px = p.x, py = p.y, pz = p.z;
        // Radial displacement from three octaves with weights 0.45, 0.15 and 0.05. A vertex keeps
        // its direction from the centre and only changes distance.
        f64 f = 1.0 + 0.45 * dv_prop_noise(ctx, 1.4 * px + ox, 1.4 * py + oy, 1.4 * pz + oz) +
                0.15 * dv_prop_noise(ctx, 3.0 * px + oy, 3.0 * py + oz, 3.0 * pz + ox) +
                0.05 * dv_prop_noise(ctx, 7.5 * px + oz, 7.5 * py + ox, 7.5 * pz + oy);
        v3 q = v3_scale(p, (f32)f);
        for (u32 c = 0; c < cuts; ++c) {
            f32 d = v3_dot(planes[c].normal, q);
            // A point beyond a plane is projected back onto it, so every point past the plane ends
            // up on one flat face at distance 0.62 to 0.84.
            if (d > planes[c].distance) q = v3_sub(q, v3_scale(planes[c].normal, d - planes[c].distance));
        }
        f32 y = height_scale * q.y;
        // Below -0.12 the height is squashed to a quarter. The two pieces meet, since 0.25 x -0.12
        // - 0.09 = -0.12, so there is no step. For example, y = -1 becomes -0.34 and, after the
        // +0.18 lift, -0.16.
        if (y < -0.12f) y = 0.25f * y - 0.09f;
        mesh->positions.items[i] = v3{q.x, y + 0.18f, q.z};
    }
    pg_mesh_compute_normals(mesh, 0);
    return mesh;
}

PgMesh* dv_prop_mesh_spire(DvPropMeshContext* ctx) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    // layers is 3 or 4. Each layer draws c, e, then its rock's 11 draws, then f, g and m, in that
    // order.
    u32 layers = (u32)floor(2.0 * dv_prop_u(ctx)) + 3;
    f64 top = 0.0;
    for (u32 j = 0; j < layers; ++j) {
        f64 c = dv_prop_u(ctx);
        // Width shrinks with height. With 4 layers the factor runs 1, 0.89, 0.78, 0.67, times a
        // random 1.125 to 1.375.
        f64 d = (1.125 + 0.25 * c) * (1.0 - 0.44 * (f64)j / (f64)layers);
        f64 e = dv_prop_u(ctx);
        PgMesh* rock = dv_prop_mesh_rock(ctx, 1, 0.9f, 2);
        f64 f = dv_prop_u(ctx);
        f64 h = 0.26 + 0.08 * e;
        dv_prop_mesh_scale(rock, 0, (f32)d, (f32)h, (f32)((0.85 + 0.3 * f) * d));
        f64 g = dv_prop_u(ctx), m = dv_prop_u(ctx);
        // Each layer sinks by 0.1 h below the running top, and top then rises by only 0.78 h, so
        // neighbouring layers overlap instead of touching at a seam.
        dv_prop_mesh_translate(rock, 0, (f32)(0.12 * (g - 0.5)), (f32)(top - 0.1 * h), (f32)(0.12 * (m - 0.5)));
        pg_mesh_append(mesh, rock);
        top += 0.78 * h;
    }
    PgMesh* neck = dv_prop_mesh_rock(ctx, 1, 1.0f, 1);
    dv_prop_mesh_scale(neck, 0, 0.45f, 0.16f, 0.45f);
    dv_prop_mesh_translate(neck, 0, 0.0f, (f32)(top - 0.02), 0.0f);
    pg_mesh_append(mesh, neck);
    PgMesh* cap = dv_prop_mesh_rock(ctx, 1, 0.5f, 3);
    dv_prop_mesh_scale(cap, 0, 0.95f, 0.2f, 0.95f);
    f64 c = dv_prop_u(ctx), e = dv_prop_u(ctx);
    dv_prop_mesh_translate(cap, 0, (f32)(0.1 * (c - 0.5)), (f32)(top + 0.1), (f32)(0.1 * (e - 0.5)));
    pg_mesh_append(mesh, cap);
    f32 highest = -3.4028235e38f;
    for (u32 i = 0; i < mesh->positions.count; ++i) highest = KX_MAX(highest, mesh->positions.items[i].y);
    // Dividing every y by the largest y makes the highest point exactly 1. Points below zero stay
    // below zero, scaled by the same factor.
    for (u32 i = 0; i < mesh->positions.count; ++i) mesh->positions.items[i].y /= highest;
    pg_mesh_compute_normals(mesh, 0);
    return mesh;
}

// Sweeps a round tube, then rescales each ring about its centre point on the curve. The indexing
// takes the sweep's vertices as along + 1 rings of around + 1, the last repeating the seam.
// Normals are recomputed only after the reshaping, because it changes positions.
PgMesh* dv_prop_mesh_ribbed_tube(DvPropMeshContext* ctx, PgCurve3* curve, f32 radius, u32 ribs, u32 around,
                                 u32 along, f32 tip) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    if (!curve->arc) pg_curve3_cache_arc(curve, &ctx->allocator);
    PgSweepDesc sweep = {curve, along, radius, around, 0};
    pg_mesh_add_sweep(mesh, &sweep);
    for (u32 e = 0; e <= along; ++e) {
        // t runs from 0 to 1 over the rings, so along must not be zero.
        f64 t = (f64)e / (f64)along;
        v3 centre;
        pg_curve3_point_at(&centre, curve, (f32)t);
        f64 taper = 1.0;
        if (t > 1.0 - tip) {
            // Quarter-circle taper over the last `tip` of t. With tip 0.08 and along 14, ring 13
            // has t = 0.929, a = 0.107 and taper 0.994, and ring 14 has a = 1, so taper is 0.
            f64 a = (t - (1.0 - tip)) / tip;
            taper = sqrt(KX_MAX(0.0, 1.0 - a * a));
        }
        // The 0.02 floor keeps the last ring from shrinking to a single point.
        f64 s = KX_MAX(taper, 0.02);
        for (u32 i = 0; i <= around; ++i) {
            // Rib factor runs from 0.88, where the cosine is 1 (i = 0, a groove), to 1.0 between
            // grooves, giving `ribs` grooves evenly spaced around the tube.
            f64 rib = 0.94 - 0.06 * cos(2.0 * DV_PROP_PI * (f64)ribs * (f64)i / (f64)around);
            v3* p = &mesh->positions.items[e * (around + 1) + i];
            *p = v3_add(centre, v3_scale(v3_sub(*p, centre), (f32)(rib * s)));
        }
    }
    pg_mesh_compute_normals(mesh, 0);
    return mesh;
}

static const u32 DV_PROP_CACTUS_GREEN = (79u << 16) | (154u << 8) | 74u;

PgMesh* dv_prop_mesh_cactus(DvPropMeshContext* ctx, u32 arms) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    // With no arms the height is a fixed 3.0 and no value is drawn; otherwise one draw is taken
    // before phase.
    f64 height = arms == 0 ? 3.0 : 4.2 + 0.6 * dv_prop_u(ctx);
    PgCurve3 line;
    v3 a = {0.0f, -0.3f, 0.0f}, b = {0.0f, (f32)height, 0.0f};
    pg_curve_segment_line(&line, &a, &b);
    PgMesh* trunk = dv_prop_mesh_ribbed_tube(ctx, &line, 0.3f, 12, 24, 14, 0.08f);
    dv_prop_mesh_paint(trunk, DV_PROP_CACTUS_GREEN);
    pg_mesh_append(mesh, trunk);
    f64 phase = dv_prop_u(ctx);
    for (u32 i = 0; i < arms; ++i) {
        f64 g = dv_prop_u(ctx);
        // Arms are spread evenly around the trunk, all turned by a shared random phase (a fraction
        // of a full turn), and each is jittered by up to ±0.4 radians.
        f64 angle = 0.8 * (g - 0.5) + 2.0 * DV_PROP_PI * ((f64)i / (f64)arms + phase);
        f64 l = 1.1 * dv_prop_u(ctx);
        f64 t = dv_prop_u(ctx);
        f64 r1 = 0.55 + 0.25 * t, r2 = 1.1 * r1;
        f64 lift = dv_prop_u(ctx);
        f32 ca = (f32)cos(angle), sa = (f32)sin(angle);
        // The arm starts on the trunk axis at l + 1.5, swings out to r2 just below, comes back in
        // to r1 and rises straight up to lift + l + 2.6, giving the elbow shape.
        v3 p0 = {0.0f, (f32)(l + 1.5), 0.0f};
        v3 p1 = {(f32)r2 * ca, (f32)(l + 1.45), (f32)r2 * sa};
        v3 p2 = {(f32)r1 * ca, (f32)(l + 1.7), (f32)r1 * sa};
        v3 p3 = {(f32)r1 * ca, (f32)(lift + l + 2.6), (f32)r1 * sa};
        PgCurve3 curve;
        pg_curve_segment_cubic(&curve, &p0, &p1, &p2, &p3);
        PgMesh* arm = dv_prop_mesh_ribbed_tube(ctx, &curve, 0.2f, 12, 16, 14, 0.12f);
        dv_prop_mesh_paint(arm, DV_PROP_CACTUS_GREEN);
        pg_mesh_append(mesh, arm);
    }
    return mesh;
}

PgMesh* dv_prop_mesh_barrel_cactus(DvPropMeshContext* ctx, u32 flower_rgb) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    PgCurve3 line;
    v3 a = {0.0f, -0.1f, 0.0f}, b = {0.0f, 0.55f, 0.0f};
    pg_curve_segment_line(&line, &a, &b);
    // The body runs from y = -0.1 to 0.55, and a tip of 0.45 rounds the top 45 percent into a
    // dome.
    PgMesh* body = dv_prop_mesh_ribbed_tube(ctx, &line, 0.3f, 14, 24, 8, 0.45f);
    for (u32 i = 0; i < body->positions.count; ++i) {
        v3* p = &body->positions.items[i];
        // t maps the body's height range -0.1..0.55 onto 0..1. The sine bulge is 1 at both ends
        // and 1.25 at mid-height, widening x and z only.
        f64 t = dv_prop_clamp01(((f64)p->y + 0.1) / 0.65);
        f32 bulge = (f32)(1.0 + 0.25 * sin(DV_PROP_PI * t));
        p->x *= bulge;
        p->z *= bulge;
    }
    pg_mesh_compute_normals(body, 0);
    dv_prop_mesh_paint(body, dv_prop_rgb(90, 160, 82));
    pg_mesh_append(mesh, body);
    // 5 to 7 flowers sit in a ring of radius 0.12 at y = 0.6, over the dome, at even angles with
    // up to 0.4 radians of jitter each.
    u32 count = (u32)floor(3.0 * dv_prop_u(ctx)) + 5;
    for (u32 i = 0; i < count; ++i) {
        f64 angle = 0.4 * dv_prop_u(ctx) + 2.0 * DV_PROP_PI * (f64)i / (f64)count;
        PgMesh* flower = dv_prop_mesh_new(ctx);
        pg_mesh_add_polyhedron(flower, PG_POLYHEDRON_ICOSAHEDRON, 0.06f, 0);
        dv_prop_mesh_translate(flower, 0, (f32)(0.12 * cos(angle)), 0.6f, (f32)(0.12 * sin(angle)));
        dv_prop_mesh_paint(flower, flower_rgb);
        pg_mesh_append(mesh, flower);
    }
    return mesh;
}

PgMesh* dv_prop_mesh_shrub(DvPropMeshContext* ctx, u32 blobs, u32 flower_rgb) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    for (u32 i = 0; i < blobs; ++i) {
        PgMesh* blob = dv_prop_mesh_blob(ctx, 1);
        // Each blob draws o, theta, then offset and l (blobs after the first only), then lift. The
        // first blob is centred with fixed sizes.
        f64 o = 50.0 * dv_prop_u(ctx);
        for (u32 v = 0; v < blob->positions.count; ++v) {
            v3* p = &blob->positions.items[v];
            f64 k = 1.0 + 0.5 * dv_prop_noise(ctx, 2.2 * p->x + o, 2.2 * p->y, 2.2 * p->z - o);
            *p = v3_scale(*p, (f32)k);
        }
        f64 theta = 2.0 * DV_PROP_PI * dv_prop_u(ctx);
        f64 offset = 0.0, size_x = 0.5, size_y = 0.4, base = 0.275;
        if (i > 0) {
            offset = 0.25 + 0.3 * dv_prop_u(ctx);
            f64 l = dv_prop_u(ctx);
            // Later blobs keep the first blob's proportions. size_y is 0.8 x size_x and base is
            // 0.55 x size_x, so l = 1 gives back the first blob's 0.5, 0.4 and 0.275.
            size_x = 0.28 + 0.22 * l;
            size_y = 0.224 + 0.176 * l;
            base = 0.154 + 0.121 * l;
        }
        dv_prop_mesh_scale(blob, 0, (f32)size_x, (f32)size_y, (f32)size_x);
        f64 lift = base + 0.15 * dv_prop_u(ctx);
        dv_prop_mesh_translate(blob, 0, (f32)(offset * cos(theta)), (f32)lift, (f32)(offset * sin(theta)));
        pg_mesh_append(mesh, blob);
    }
    // Darker low down and towards the middle, where light reaches less.
    pg_mesh_enable_attributes(mesh, PG_MESH_ATTR_COLORS);
    for (u32 v = 0; v < mesh->positions.count; ++v) {
        v3 p = mesh->positions.items[v];
        // The shade input grows with distance from the axis and, more strongly, with height, then
        // passes a smoothstep. For example, a point at the origin gets d = 0 and s = 0.45, and any
        // point with 1.2 y + 0.4 r ≥ 1 gets s = 1.
        f64 d = dv_prop_clamp01(0.4 * sqrt((f64)p.x * p.x + (f64)p.z * p.z) + 1.2 * p.y);
        f32 s = (f32)(0.45 + 0.55 * d * d * (3.0 - 2.0 * d));
        mesh->colors.items[v] = v4{s, s, s, 1.0f};
    }
    // Normals are computed before the flowers go in, so the flowers compute their own below.
    pg_mesh_compute_normals(mesh, 0);
    if (flower_rgb != 0) {
        for (u32 i = 0; i < 9; ++i) {
            PgMesh* flower = dv_prop_mesh_blob(ctx, 0);
            dv_prop_mesh_scale(flower, 0, 0.05f, 0.05f, 0.05f);
            f64 theta = 2.0 * DV_PROP_PI * dv_prop_u(ctx);
            f64 rho = dv_prop_u(ctx);
            // Outer flowers (rho near 1) sit up to 0.18 lower, following the rounded top of the
            // bush.
            f64 h = 0.62 + 0.2 * dv_prop_u(ctx) - 0.18 * rho;
            dv_prop_mesh_translate(flower, 0, (f32)(0.45 * rho * cos(theta)), (f32)h, (f32)(0.45 * rho * sin(theta)));
            dv_prop_mesh_paint(flower, flower_rgb);
            pg_mesh_compute_normals(flower, 0);
            pg_mesh_append(mesh, flower);
        }
    }
    return mesh;
}

PgMesh* dv_prop_mesh_ocotillo(DvPropMeshContext* ctx) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    v4 tip = dv_prop_mesh_color(dv_prop_rgb(255, 58, 42));
    v4 stem_color = dv_prop_mesh_color(dv_prop_rgb(122, 112, 64));
    for (u32 k = 0; k < 11; ++k) {
        f64 g = dv_prop_u(ctx);
        // Each stem draws g, then its lean, then its turn. length is 2.2 to 3.6.
        f64 length = 2.2 + 1.4 * g;
        PgMesh* stem = dv_prop_mesh_new(ctx);
        PgCylinderDesc cyl = {0.018f, 0.04f, (f32)length, 5, 4, 0, 0.0f, 0.0f};
        pg_mesh_add_cylinder(stem, &cyl);
        dv_prop_mesh_translate(stem, 0, 0.0f, (f32)(length * 0.5), 0.0f);
        pg_mesh_enable_attributes(stem, PG_MESH_ATTR_COLORS);
        // tip_from equals length - 0.35 (2.2 + 1.4g - 1.85 - 1.4g), so the top 0.35 units of every
        // stem take the tip colour.
        f64 tip_from = 1.4 * g + 1.85;
        for (u32 v = 0; v < stem->positions.count; ++v) {
            v3* p = &stem->positions.items[v];
            stem->colors.items[v] = (f64)p->y > tip_from ? tip : stem_color;
            f64 r = (f64)p->y / length;
            // Quadratic bend along +x grows to 0.35 at y = length. It is applied before the
            // rotations, so each stem curves in the plane it leans in.
            p->x += (f32)(0.35 * r * r);
        }
        // The stem leans about z first, by -0.12 to -0.5 radians, then turns about y to one of 11
        // even angles with up to 0.5 radians of jitter. Doing them in the other order would spin
        // the stem about its own axis instead of fanning the stems out.
        mat4 lean = dv_prop_rotation(2, -0.12 - 0.38 * dv_prop_u(ctx));
        pg_mesh_transform(stem, &lean, 0);
        mat4 turn = dv_prop_rotation(1, 0.5 * dv_prop_u(ctx) + 2.0 * DV_PROP_PI * (f64)k / 11.0);
        pg_mesh_transform(stem, &turn, 0);
        pg_mesh_append(mesh, stem);
    }
    pg_mesh_compute_normals(mesh, 0);
    return mesh;
}

PgMesh* dv_prop_mesh_sign(DvPropMeshContext* ctx, b32 mirrored) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    dv_prop_mesh_add_box(mesh, 1.1f, 0.8f, 0.06f);
    // A 24-vertex box gives 24 uvs. Only vertices 16 to 19, the board's +z face, keep real uvs;
    // every other board face is marked (-1, -1).
    for (u32 v = 0; v < 24; ++v) {
        v2* uv = &mesh->uvs.items[v];
        if (v < 16 || v > 19) {
            *uv = v2{-1.0f, -1.0f};
        } else if (mirrored) {
            uv->x = 1.0f - uv->x;
        }
    }
    // The board is centred at y = 1.15 and spans 0.75 to 1.55. It is pushed 0.05 forward so that
    // its faces, z 0.02 to 0.08, sit in front of the post's +z face at 0.045.
    dv_prop_mesh_translate(mesh, 0, 0.0f, 1.15f, 0.05f);
    dv_prop_mesh_add_box(mesh, 0.09f, 1.2f, 0.09f);
    for (u32 v = 24; v < mesh->positions.count; ++v) mesh->uvs.items[v] = v2{-1.0f, -1.0f};
    // Only the post, from vertex 24 on, is lifted by half its 1.2 height, so its foot is at y = 0
    // and the board is not moved again.
    dv_prop_mesh_translate(mesh, 24, 0.0f, 0.6f, 0.0f);
    return mesh;
}

static void dv_prop_plant_cylinder(DvPropMeshContext* ctx, PgMesh* mesh, const PgCylinderDesc* desc, f32 lift,
                                   const v4* color) {
    PgMesh* part = dv_prop_mesh_new(ctx);
    pg_mesh_add_cylinder(part, desc);
    dv_prop_mesh_translate(part, 0, 0.0f, lift, 0.0f);
    pg_mesh_set_colors(part, 0, color);
    pg_mesh_append(mesh, part);
}

static void dv_prop_plant_box(DvPropMeshContext* ctx, PgMesh* mesh, f32 sx, f32 sy, f32 sz, f32 lift, u32 rgb) {
    PgMesh* part = dv_prop_mesh_new(ctx);
    dv_prop_mesh_add_box(part, sx, sy, sz);
    dv_prop_mesh_translate(part, 0, 0.0f, lift, 0.0f);
    dv_prop_mesh_paint(part, rgb);
    pg_mesh_append(mesh, part);
}

PgMesh* dv_prop_mesh_world_plant(DvPropMeshContext* ctx, u32 world, u32 variant, b32 is_short) {
    PgMesh* mesh = dv_prop_mesh_new(ctx);
    f32 j = (f32)variant;
    // centre is always height / 2 (for example 4.0 + 0.6j over 2 is 2.0 + 0.3j), and the trunk,
    // crate and column are lifted by centre.
    f32 height = is_short ? 0.7f : 4.0f + 0.6f * j;
    f32 centre = is_short ? 0.35f : 2.0f + 0.3f * j;
    DvWorldInfo info;
    dv_world_info(&info, world);
    v4 accent = dv_prop_mesh_color(info.accent_color);
    if (world == 2 || world == 5) {
        v4 bark = dv_prop_mesh_color(dv_prop_rgb(94, 73, 52));
        PgCylinderDesc trunk = {0.18f, 0.35f, height, 7, 1, 0, 0.0f, 0.0f};
        dv_prop_plant_cylinder(ctx, mesh, &trunk, centre, &bark);
        // Three canopy blobs shrink by 0.45 each (2.4, 1.95, 1.5) and each steps 0.6 up and 0.25
        // along x. Short plants use 0.8 for all three.
        for (u32 g = 0; g < 3; ++g) {
            f32 s = is_short ? 0.8f : 2.4f - 0.45f * (f32)g;
            PgMesh* canopy = dv_prop_mesh_blob(ctx, 1);
            dv_prop_mesh_scale(canopy, 0, s, 0.65f * s, s);
            dv_prop_mesh_translate(canopy, 0, 0.25f * (f32)g, height + 0.6f * (f32)g, 0.0f);
            // The welded blob carries placeholder normals; tall trees are not faceted on upload.
            pg_mesh_compute_normals(canopy, 0);
            pg_mesh_set_colors(canopy, 0, &accent);
            pg_mesh_append(mesh, canopy);
        }
    } else if (world == 4) {
        // Odd variants take the grey crate colour and even ones the brown.
        u32 crate = (variant & 1) ? dv_prop_rgb(100, 118, 128) : dv_prop_rgb(170, 121, 77);
        dv_prop_plant_box(ctx, mesh, is_short ? 1.3f : 1.8f, height, is_short ? 1.1f : 1.7f, centre, crate);
        // The slab's lift is 1.4 x centre in both cases (0.49 = 1.4 x 0.35, and 2.8 + 0.42j = 1.4
        // x (2.0 + 0.3j)).
        dv_prop_plant_box(ctx, mesh, is_short ? 1.4f : 2.0f, 0.2f, is_short ? 1.2f : 1.9f,
                          is_short ? 0.49f : 2.8f + 0.42f * j, dv_prop_rgb(226, 184, 73));
    } else {
        // World 1 takes the accent colour with its own cylinder shape; every other world in this
        // branch takes the dark column colour.
        b32 ice = world == 1;
        v4 column = ice ? accent : dv_prop_mesh_color(0x40353C);
        PgCylinderDesc body = {ice ? 0.0f : 0.45f, is_short ? 0.45f : 0.85f, height, ice ? 5u : 6u, 1, 0, 0.0f, 0.0f};
        dv_prop_plant_cylinder(ctx, mesh, &body, centre, &column);
        if (world == 3) {
            PgCylinderDesc collar = {0.55f, 0.6f, 0.16f, 6, 1, 0, 0.0f, 0.0f};
            // The collar's lift is 1.1 x centre (0.385 = 1.1 x 0.35, and 2.2 + 0.33j = 1.1 x (2.0
            // + 0.3j)), in the accent colour.
            dv_prop_plant_cylinder(ctx, mesh, &collar, is_short ? 0.385f : 2.2f + 0.33f * j, &accent);
        }
    }
    return mesh;
}
