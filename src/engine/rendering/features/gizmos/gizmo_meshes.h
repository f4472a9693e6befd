// Gizmo meshes: the geometry the gizmo system draws its shapes with, made on the CPU.
//
// Seven mesh kinds: the five primitives (cube, sphere, hemisphere, cylinder, cone; each of half
// size 0.5, the hemisphere's flat side at y = 0), the quarter ring and the sphere octant. The
// primitives reach the gizmo system as model assets ("engine/primitives/cube.glb" and the four
// others): gizmo_primitives_add_to_assets cooks them here from code and adds them to an asset
// system from memory. The quarter ring, the sphere octant and the primitives' wireframes are fixed
// data the gizmo build packs itself.
//
// Rules for callers:
// - Any thread; output arrays are the caller's, with room for the counts below.
// - Cooking a primitive needs a ThreadContext (the encoders' scratch).
#pragma once
#include "lib/vec_math.h"

struct Allocator;
struct AssetSystem;

enum GizmoMeshKind : u32 {
    GIZMO_MESH_CUBE = 0,
    GIZMO_MESH_SPHERE = 1,
    GIZMO_MESH_HEMISPHERE = 2,
    GIZMO_MESH_CYLINDER = 3,
    GIZMO_MESH_CONE = 4,
    GIZMO_MESH_QUARTER_RING = 5,
    GIZMO_MESH_SPHERE_OCTANT = 6,
    GIZMO_MESH_CULLED = 7,
    GIZMO_PRIMITIVE_COUNT = 5,
};

enum {
    GIZMO_RING_VERTICES = 98,
    GIZMO_RING_INDICES = 288,
    GIZMO_OCTANT_VERTICES = 153,
    GIZMO_OCTANT_INDICES = 768,
    GIZMO_WIRE_MAX_VERTICES = 96,
    GIZMO_WIRE_MAX_SEGMENTS = 96,
};

// A mesh as float arrays: positions, normals, 16-bit triangle indices, bounds.
struct GizmoMeshData {
    u32 vertex_count;
    u32 index_count;
    v3 bounds_min;
    v3 bounds_max;
};

// The quarter ring: 98 vertices, 288 indices, bounds (0, 0, -0.0001) to (0.5, 0.5, 0.0001).
void gizmo_quarter_ring(GizmoMeshData* out, v3* positions, v3* normals, u16* indices);
// The sphere octant: 153 vertices, 768 indices, bounds (0, 0, 0) to (0.45, 0.45, 0.45).
void gizmo_sphere_octant(GizmoMeshData* out, v3* positions, v3* normals, u16* indices);
// The wireframe of primitive `kind` (0 to 4): index_count is twice the segment count; normals are
// the normalised positions. Arrays need GIZMO_WIRE_MAX_VERTICES and 2 x GIZMO_WIRE_MAX_SEGMENTS.
void gizmo_wireframe(u32 kind, GizmoMeshData* out, v3* positions, v3* normals, u16* indices);

// The solid primitive `kind` (0 to 4) in float arrays (counts from gizmo_primitive_counts).
void gizmo_primitive_counts(u32 kind, u32* vertex_count, u32* index_count);
void gizmo_primitive(u32 kind, GizmoMeshData* out, v3* positions, v3* normals, u16* indices);

// The asset path of primitive `kind`.
const char* gizmo_primitive_path(u32 kind);
// Cooks primitive `kind` as a ModelBlobAsset (one mesh, one submesh) from `a`; its size in *size.
void* gizmo_primitive_model_blob(u32 kind, Allocator* a, u32* size);
// Adds the five primitive models to the asset system from memory under their paths (ready at once).
void gizmo_primitives_add_to_assets(AssetSystem* assets);
