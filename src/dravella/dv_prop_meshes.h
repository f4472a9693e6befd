// Prop meshes: the procedural meshes of the world's dressing. Lumpy faceted rocks, sandstone spires
// stacked from rocks, ribbed saguaro and barrel cacti, blob shrubs, ocotillo fans, arrow signs and
// each world's own plants (trees, ice spikes, lava pillars, crates, ruin columns). The props build
// makes its variants with these; the arena makes its rocks with the same rock generator.
//
// Rules for callers:
// - Every generator returns a new PgMesh from the context's allocator, initialised on the
//   context's arena. Nothing is freed one by one: the caller drops the arena.
// - A generator is deterministic for a given random state and permutation table. Its draws come
//   from *rng (mulberry32) in a fixed order, so the caller's later draws depend on which
//   generators ran before them.
// - Temporary meshes (the blob's icosahedron and its index map) live in the calling thread's
//   scratch arena, inside a scope that ends before the generator returns. One thread per context.
// - Colours given as 0xRRGGBB are sRGB and are turned linear, alpha 1.
#pragma once
#include "engine/procgen/pg_geo.h"
#include "lib/noise.h"

struct PgCurve3;

struct DvPropMeshContext {
    Arena* arena;         // the meshes' arrays live in it
    Allocator allocator;  // over that arena; the PgMesh records come from it
    u32* rng;             // mulberry32 state shared with the caller's other draws
    const NoisePerm* perm;
};

// ---- Small routines ----

PgMesh* dv_prop_mesh_new(DvPropMeshContext* ctx);  // empty, room for 256 vertices and 768 indices
void dv_prop_mesh_scale(PgMesh* mesh, u32 first, f32 sx, f32 sy, f32 sz);
void dv_prop_mesh_translate(PgMesh* mesh, u32 first, f32 dx, f32 dy, f32 dz);
// One face: axes are 0 x, 1 y, 2 z; the face lies at depth / 2 along the normal axis and faces the
// sign of depth; uvs span [0, 1]^2.
void dv_prop_mesh_add_quad(PgMesh* mesh, u32 u_axis, u32 v_axis, u32 normal_axis, f32 u_sign, f32 v_sign, f32 width,
                           f32 height, f32 depth);
// Box centred on the origin, faces +x, -x, +y, -y, +z, -z with four vertices each (the +z face holds
// vertices 16 to 19 of a box made in an empty mesh).
void dv_prop_mesh_add_box(PgMesh* mesh, f32 sx, f32 sy, f32 sz);
// sRGB 0xRRGGBB to a linear colour, alpha 1.
v4 dv_prop_mesh_color(u32 rgb);

// ---- Generators ----

// Every triangle gets three vertices of its own with the face normal; colours are kept.
PgMesh* dv_prop_mesh_facet(DvPropMeshContext* ctx, const PgMesh* mesh);
// Icosphere of radius 1 subdivided `detail` times, welded: no two vertices share a position.
PgMesh* dv_prop_mesh_blob(DvPropMeshContext* ctx, u32 detail);
// Noise-displaced blob with `cuts` flat cuts, heights scaled by height_scale, underside squashed.
PgMesh* dv_prop_mesh_rock(DvPropMeshContext* ctx, u32 detail, f32 height_scale, u32 cuts);
// Three or four rocks stacked and capped; exactly one unit tall.
PgMesh* dv_prop_mesh_spire(DvPropMeshContext* ctx);
// Tube along `curve` with `ribs` ridges, `around` x `along` segments and a rounded tip over the last
// `tip` of its length. Caches the curve's arc table in the context's allocator when missing.
PgMesh* dv_prop_mesh_ribbed_tube(DvPropMeshContext* ctx, PgCurve3* curve, f32 radius, u32 ribs, u32 around,
                                 u32 along, f32 tip);
PgMesh* dv_prop_mesh_cactus(DvPropMeshContext* ctx, u32 arms);
PgMesh* dv_prop_mesh_barrel_cactus(DvPropMeshContext* ctx, u32 flower_rgb);
PgMesh* dv_prop_mesh_shrub(DvPropMeshContext* ctx, u32 blobs, u32 flower_rgb);  // flower_rgb 0: no flowers
PgMesh* dv_prop_mesh_ocotillo(DvPropMeshContext* ctx);
// Arrow sign on a post; the arrow face is the board's +z face (uvs in [0, 1]); every other face
// carries uv (-1, -1). Mirrored flips that face's u.
PgMesh* dv_prop_mesh_sign(DvPropMeshContext* ctx, b32 mirrored);
// A world's own plant for worlds 1 to 6 (world 0 keeps its cacti and shrubs); short ones are the
// shrub-sized variants. Draws nothing from the random state.
PgMesh* dv_prop_mesh_world_plant(DvPropMeshContext* ctx, u32 world, u32 variant, b32 is_short);
