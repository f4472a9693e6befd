// Models from CPU meshes: code that builds geometry at run time (procedural geometry above all)
// uploads a SubMeshDesc (renderer_submesh.h) of plain float arrays and 16-bit indices; the renderer
// packs it into the packed vertex layout (mesh_pack.h), places vertices and indices in the geometry
// pool at once (they reach the GPU at the pool's next flush), creates the described material and
// returns a RendererSubmeshHandle in the same submesh pool that cooked models use. The submesh is
// instantiated and released through the ordinary submesh and instance calls.
//
// Rules for callers:
// - Main thread, between frames (never during the pool's drain).
// - 1 to 65535 vertices, 16-bit indices: anything else, or more submeshes than the limit, is a
//   fatal assertion (a programmer error).
// - Indices at or above the vertex count would read other submeshes' vertices: they are replaced
//   with 0 and the upload logs one error.
// - Arrays are read during the call only; positions outside `bounds` are clamped onto it.
#pragma once
#include "engine/rendering/models/renderer_submesh.h"
#include "lib/reflect.h"

struct PackedSubmesh;

// Groups of CPU submeshes as tools describe them; no renderer call takes them: each submesh is
// uploaded by itself.
struct MeshDesc {
    const SubMeshDesc* submeshes;
    u32 submesh_count;
};
struct ModelDesc {
    const MeshDesc* meshes;
    u32 mesh_count;
    b32 has_skeleton;
};

// Described without their pointers (native pointers: not portable).
REFLECT_DECLARE(SubMeshDesc);
REFLECT_DECLARE(MeshDesc);
REFLECT_DECLARE(ModelDesc);

// Packs the description: a zeroed vertex block from `a`, `indices` pointing at the description's
// own array, the layout switches, the position range from `bounds` and the uv range of the uvs
// (extents raised to at least 1e-6). Returns `out`.
PackedSubmesh* mesh_pack_submesh_desc(PackedSubmesh* out, const SubMeshDesc* desc, Allocator* a);
RendererSubmeshHandle renderer_upload_model(RendererState* r, const SubMeshDesc* desc);
