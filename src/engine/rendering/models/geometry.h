// Geometry pool: every submesh's packed vertices (mesh_pack.h) in one GPU buffer of 32-bit words
// and its indices in one GPU buffer of 16-bit indices, each submesh owning one range in each.
//
// Cooked submeshes added deferred have their ranges reserved at once and their decode queued; the
// frame's drain decodes every queued submesh on all lanes straight into the mapped buffers, and the
// same frame's retire pass uploads the dirty ranges. Freed ranges are retired with the GPU frame
// index and released three frames later, when no frame in flight can still read them.
//
// Rules for callers:
// - geometry_pool_create, add and free run on the main thread outside a drain (adding or freeing
//   while a drain claims the queue is fatal); the drain runs on every lane of the frame together;
//   the retire pass runs on the main lane inside the frame, before any draw reads the buffers.
// - A blob added deferred must stay resident until the next drain has run, or its entry must be
//   freed before the blob goes (a free cancels the queued decode).
// - An entry is freed once: a second free of the same entry is fatal. The caller keeps the entry
//   it got from add and passes that same record to free.
// - A submesh whose streams fail the decoder's checks is logged once ("renderer") and drawn as
//   nothing (no ranges) or as zero vertices and zero indices; it never reads another's vertices.
#pragma once
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/models/mesh_stream.h"

struct GeometryPoolDesc {
    u64 vertex_buffer_size;     // bytes; 0 gives 8 MiB
    u64 vertex_buffer_reserve;  // bytes the vertex buffer may grow to; 0 or not above the size: no growth
    u64 index_buffer_size;      // bytes; 0 gives 4 MiB
    u64 index_buffer_reserve;
    u32 max_allocs;             // live ranges per buffer; 0 gives 131072
    const char* name;           // label of both buffers; null gives "geometry pool"
};

// What a submesh keeps of its geometry. Ranges are in words (vertices) and indices; a range of
// count 0 has the token 0xFFFFFFFF and owns nothing.
struct GeometryPoolEntry {
    GpuStagedAlloc vertices;
    GpuStagedAlloc indices;
    u32 index_count;
    u32 vertex_count;
    u32 vertex_stride;
    u32 joint_index_bits;
    b32 has_uv1;
    b32 has_colors;
    b32 colors_f16;
    b32 has_aux;
    b32 has_outline_normals;
    v3 bounds_min;
    v3 bounds_max;
    v2 uv_min;
    v2 uv_extent;
    b32 retired;  // set by geometry_pool_free
};

struct GeometryPendingDecode {
    GeometryPoolEntry entry;
    const SubMeshBlobAsset* blob;
};

struct GeometryRetiredRange {
    u32 vertex_token;
    u32 index_token;
    b32 free_vertices;
    b32 free_indices;
    u64 frame_index;  // GPU frame index at retirement
};

struct GeometryPool {
    Allocator allocator;
    GpuStagedBuffer vertices;  // 4-byte words
    GpuStagedBuffer indices;   // 2-byte indices
    Arena* arenas[4];          // vertex and index bookkeeping, the queue, the retire list
    Allocator arena_allocators[4];
    GeometryPendingDecode* queue;
    u32 queue_count;
    u32 queue_capacity;
    GeometryRetiredRange* retired;
    u32 retired_count;
    u32 retired_capacity;
    volatile u32 claim;  // 0 outside a drain
};

GeometryPool* geometry_pool_create(const GeometryPoolDesc* desc, Allocator* a);
// Destroys both buffers and the pool's arenas; the pool record itself belongs to the creator's allocator.
void geometry_pool_destroy(GeometryPool* pool);
GeometryPoolEntry geometry_pool_add_blob(GeometryPool* pool, const SubMeshBlobAsset* blob, b32 deferred);
// Cancels a pending decode of the entry, retires its ranges, marks the entry retired and returns
// the GPU frame index it recorded.
u64 geometry_pool_free(GeometryPool* pool, GeometryPoolEntry* entry);
void geometry_pool_drain(GeometryPool* pool);
void geometry_pool_retire(GeometryPool* pool);
// Layout word: bit 0 uv1, 1 16-bit joints, 2 colour, 3 colour as halves, 4 aux, 5 outline normal.
u32 geometry_pool_entry_format_flags(const GeometryPoolEntry* entry);
GpuBuffer geometry_pool_vertex_buffer(const GeometryPool* pool);
GpuBuffer geometry_pool_index_buffer(const GeometryPool* pool);
