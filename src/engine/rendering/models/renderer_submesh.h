// The CPU submesh description (SubMeshDesc) and the descriptor store: a renderer without a
// geometry pool (one made field by field, as the procedural geometry tests do) keeps every uploaded
// SubMeshDesc here, its streams copied into host memory from the store's allocator, so that the
// descriptors can be read back. A renderer made by renderer_init packs uploads into its geometry
// pool instead (renderer_cpu_mesh.h); either way the caller may drop its arrays as soon as
// renderer_upload_model returns.
//
// Rules for callers:
// - renderer_submesh_store_init once before the first upload; main thread only, between frames.
// - A descriptor has 1 to 65,535 vertices and 16-bit indices; breaking that, or uploading past the
//   store's limit, is a fatal assertion (a programmer error, not bad input).
// - Indices are not compared with the vertex count here; the caller keeps them in range.
#pragma once
#include "engine/gpu/gpu_index_format.h"
#include "lib/handle.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct RendererState;
struct MaterialDesc;

typedef u64 RendererSubmeshHandle;  // slot index low 32 bits, generation high; 0 is none

struct SubMeshDesc {
    u32 vertex_count;
    u32 index_count;
    GpuIndexFormat index_format;  // must be GPU_INDEX_FORMAT_U16
    const u16* indices;           // index_count entries, triangle list
    const v3* positions;          // required
    const v3* normals;            // required
    const v4* tangents;           // optional from here on: null when absent
    const v2* uvs;
    const v2* uvs1;
    const v4* colors;
    b32 colors_f16;               // with colours: kept as half floats on the GPU
    const u32* aux;
    const v3* outline_normals;
    const u16* joint_indices;     // four per vertex, with joint_weights
    const v4* joint_weights;
    aabb bounds;
    const MaterialDesc* material;  // optional: the submesh's own material (not with the descriptor store)
};

// What the renderer keeps per submesh: the descriptor with its streams copied into the store.
struct RendererSubmeshRecord {
    SubMeshDesc desc;
};

struct RendererSubmeshStore {
    HandleArray<RendererSubmeshRecord> records;
    Allocator* allocator;  // stream copies and the record array
    u32 max_submeshes;     // 0: the array's current capacity is the limit
};

// Attaches `store` to the renderer; `initial_capacity` records are allocated at once.
void renderer_submesh_store_init(RendererState* r, RendererSubmeshStore* store, Allocator* a, u32 initial_capacity,
                                 u32 max_submeshes);
// renderer_upload_model's path for a renderer without models: the descriptor and copies of its
// streams go into the store (its checks already made by renderer_upload_model).
RendererSubmeshHandle renderer_submesh_store_add(RendererState* r, const SubMeshDesc* desc);
// The stored descriptor (pointers into the renderer's copies), or null for a stale handle.
const SubMeshDesc* renderer_submesh_desc(const RendererState* r, RendererSubmeshHandle h);
u32 renderer_submesh_count(const RendererState* r);

// The summary of a drawn submesh that the editor's mesh panels show: where its vertices (in 32-bit
// words) and indices lie in the geometry pool, its bounds and its vertex layout word.
struct RendererSubmeshInfo {
    u32 vertex_offset;  // words
    u32 vertex_stride;  // words
    u32 index_offset;
    u32 index_count;
    v3 bounds_min;
    v3 bounds_extent;  // maximum minus minimum
    u32 layout;        // geometry_pool_entry_format_flags
};
static_assert(sizeof(RendererSubmeshInfo) == 44, "RendererSubmeshInfo is eleven words");
// Zeroes `out`, then fills it for a live handle (a stale one leaves it zero).
void renderer_submesh_info(RendererState* r, RendererSubmeshHandle h, RendererSubmeshInfo* out);
