// Procedural geometry: the CPU triangle mesh under construction (PgMesh), the shape generators that
// append to it, the whole-mesh passes (normals, creases, transforms, outline normals, welding, noise
// displacement) and its upload as renderer submeshes.
//
// Rules for callers:
// - pg_mesh_init first; then any mix of vertex/triangle adds, generators and passes; the upload last.
// - A mesh lives in the Arena it was initialised on and is never freed piece by piece. Its arrays
//   point at the Allocator stored inside the PgMesh, so a mesh stays at the address where it was
//   initialised. To reuse one, set the counts of the seven base arrays to 0 and keep the storage.
// - One thread at a time per mesh. Passes that need scratch memory take the calling thread's scratch
//   arena that is not the mesh's own, inside a temporary scope (a thread without a context has only
//   a small fallback arena, too small for large meshes).
// - Triangles are counter-clockwise seen from their front; face normal = (p1 - p0) x (p2 - p0).
//   Texture coordinates of the generators are in world units.
// - Building never compares indices with the vertex count; the upload checks them (a bad index is
//   a fatal assertion there).
// - Same inputs give bit-identical meshes: no fast-math, no contraction, fmaf only where stated.
#pragma once
#include "engine/rendering/models/renderer_cpu_mesh.h"
#include "lib/allocator_arena_native.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct RendererState;
struct PgCurve3;

// The growable arrays of a PgMesh: same field order for every element type.
#define PG_DEFINE_ARRAY(Name, T) \
    struct Name {                \
        u32 capacity;            \
        u32 count;               \
        T* items;                \
        Allocator* allocator;    \
    }

struct PgMeshExtra {
    u32 w[4];  // four words per vertex; their meaning belongs to the caller that sets them
};
static_assert(sizeof(PgMeshExtra) == 16, "extra values are 16 bytes");

struct PgMeshChart {
    u32 first;  // first vertex
    u32 count;  // vertices from first on
};

PG_DEFINE_ARRAY(PgArrayV2, v2);
PG_DEFINE_ARRAY(PgArrayV3, v3);
PG_DEFINE_ARRAY(PgArrayV4, v4);
PG_DEFINE_ARRAY(PgArrayU32, u32);
PG_DEFINE_ARRAY(PgArrayExtra, PgMeshExtra);
PG_DEFINE_ARRAY(PgArrayChart, PgMeshChart);

enum PgMeshAttr : u32 {
    PG_MESH_ATTR_COLORS = 1,
    PG_MESH_ATTR_AUX = 2,
    PG_MESH_ATTR_OUTLINE_NORMALS = 4,
};

struct PgMesh {
    Arena* arena;
    Allocator allocator;  // over `arena`; every array grows through it
    PgArrayV3 positions;  // the vertex count is positions.count
    PgArrayV3 normals;
    PgArrayV2 uvs;
    PgArrayV2 uvs1;       // second uv set; nothing here fills it; uploaded when complete
    PgArrayExtra extra;   // carried with its vertex, never uploaded
    PgArrayU32 indices;   // triangle list
    PgArrayChart charts;
    u32 tags;             // bit set merged by OR on append; no meaning here
    PgArrayV4 colors;           // with PG_MESH_ATTR_COLORS
    PgArrayU32 aux;             // with PG_MESH_ATTR_AUX
    PgArrayV3 outline_normals;  // with PG_MESH_ATTR_OUTLINE_NORMALS
    u32 attributes;             // PgMeshAttr bits; only ever turned on
};

// ---- Builder ----

void pg_mesh_init(PgMesh* mesh, Arena* arena, u32 vertex_capacity, u32 index_capacity);
u32 pg_mesh_add_vertex(PgMesh* mesh, const v3* position, const v3* normal, v2 uv);  // the new index
void pg_mesh_add_triangle(PgMesh* mesh, u32 i0, u32 i1, u32 i2);
void pg_mesh_enable_attributes(PgMesh* mesh, u32 attrs);
void pg_mesh_push_attributes(PgMesh* mesh, const v4* color, u32 aux, const v3* outline_normal);
void pg_mesh_set_colors(PgMesh* mesh, u32 first, const v4* color);
void pg_mesh_mark_chart(PgMesh* mesh, u32 first);  // nothing when first >= vertex count
void pg_mesh_append(PgMesh* mesh, const PgMesh* other);
void pg_mesh_translate(PgMesh* mesh, const v3* offset, u32 first);
void pg_mesh_bounds(aabb* out, const PgMesh* mesh);  // inverted box (+-3.4028235e38) when empty
u32 pg_mesh_vertex_count(const PgMesh* mesh);
u32 pg_mesh_triangle_count(const PgMesh* mesh);

// ---- Primitives (centred on the origin; one chart per call) ----

struct PgCylinderDesc {
    f32 radius_top;
    f32 radius_bottom;
    f32 height;
    u32 radial_segments;  // at least 3
    u32 height_segments;  // at least 1
    b32 open_ended;
    f32 theta_start;
    f32 theta_length;     // 0 means 2 pi
};

struct PgSphereDesc {
    f32 radius;
    u32 width_segments;   // at least 3
    u32 height_segments;  // at least 2
    f32 phi_start;
    f32 phi_length;       // 0 means 2 pi
    f32 theta_start;
    f32 theta_length;     // 0 means pi
};

struct PgTorusDesc {
    f32 radius;            // ring
    f32 tube;              // tube radius
    u32 radial_segments;   // around the tube, at least 3
    u32 tubular_segments;  // along the ring, at least 3
    f32 arc;               // 0 means 2 pi
    f32 tube_start;
    f32 tube_arc;          // 0 means 2 pi
};

void pg_mesh_add_box(PgMesh* mesh, const v3* size, u32 seg_x, u32 seg_y, u32 seg_z);
void pg_mesh_add_round_box(PgMesh* mesh, const v3* size, u32 segments, f32 radius);
void pg_mesh_add_cylinder(PgMesh* mesh, const PgCylinderDesc* desc);
void pg_mesh_add_sphere(PgMesh* mesh, const PgSphereDesc* desc);
void pg_mesh_add_torus(PgMesh* mesh, const PgTorusDesc* desc);

// ---- Polyhedra, parametric surfaces and sweeps ----

enum PgPolyhedronKind : i32 {
    PG_POLYHEDRON_TETRAHEDRON = 0,
    PG_POLYHEDRON_OCTAHEDRON = 1,  // also any unknown value
    PG_POLYHEDRON_ICOSAHEDRON = 2,
    PG_POLYHEDRON_DODECAHEDRON = 3,
};

struct PgSweepDesc {
    const PgCurve3* curve;
    u32 samples;  // rings - 1; 0 means 64
    f32 radius;   // 0 means 1
    u32 sides;    // 0 means 8
    b32 closed;   // the last ring reuses the first frame and point
};

// The surface point at (u, v) in [0, 1]^2, written to out and returned.
typedef v3* (*PgParametricFn)(v3* out, f32 u, f32 v, void* user);

void pg_mesh_add_polyhedron(PgMesh* mesh, i32 kind, f32 radius, u32 detail);
u32 pg_polyhedron_vertex(PgMesh* mesh, v3 point, f32 radius);  // projects onto the sphere, appends
void pg_mesh_add_parametric(PgMesh* mesh, PgParametricFn fn, void* user, f32 thickness, u32 u_segments,
                            u32 v_segments);
void pg_mesh_add_sweep(PgMesh* mesh, const PgSweepDesc* desc);

// ---- Whole-mesh passes (vertices from `first` on) ----

void pg_mesh_compute_normals(PgMesh* mesh, u32 first);
// Splits vertices whose faces bend by more than `angle` degrees; returns copies / vertices at entry.
f32 pg_mesh_smooth_normals_crease(PgMesh* mesh, u32 first, f32 angle);
void pg_mesh_transform(PgMesh* mesh, const mat4* m, u32 first);
void pg_mesh_outline_normals(PgMesh* mesh, u32 first, f32 distance);
u32 pg_mesh_weld(PgMesh* mesh, f32 distance, f32 angle, u32 first);  // vertices merged into others

// ---- Noise displacement ----

f32 pg_noise3(const v3* p, u32 seed);  // roughly -1 .. 1; 0 at lattice points
void pg_mesh_displace_noise(PgMesh* mesh, f32 amplitude, f32 frequency, u32 octaves, u64 seed, u32 first);

// ---- Upload ----
// Derives tangents, scales uvs, narrows indices to 16 bits and hands each part to the renderer;
// meshes past 65,535 vertices are split into parts of at most that many. Main thread, like the
// renderer's upload. The handle array and every split part live in the mesh's arena.

struct PgMeshUpload {
    RendererSubmeshHandle* submeshes;  // null for an empty mesh
    u32 submesh_count;
};

PgMeshUpload pg_mesh_upload_whole(RendererState* renderer, PgMesh* mesh, f32 uv_scale);
PgMeshUpload pg_mesh_upload(RendererState* renderer, PgMesh* mesh, f32 uv_scale);
RendererSubmeshHandle pg_mesh_upload_part(RendererState* renderer, PgMesh* part, f32 uv_scale);
// Counts the parts when `handles` is null; otherwise builds and uploads each into handles[i].
u32 pg_mesh_upload_split(PgMesh* mesh, RendererState* renderer, f32 uv_scale, RendererSubmeshHandle* handles,
                         u32 capacity);
PgMesh* pg_mesh_extract_part(PgMesh* mesh, const u32* remap, const u32* local_indices, u32 part_vertex_count,
                             u32 part_index_count);
