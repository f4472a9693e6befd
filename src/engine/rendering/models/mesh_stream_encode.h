// Mesh stream encoding: the writer of the two byte streams that mesh_stream decodes, for the cook
// and the tests.
//
// The index encoder codes each triangle against the same edge and vertex FIFOs the decoder keeps,
// trying the triangle's three rotations for a shared edge; it may store a triangle rotated, and
// reports the indices as the decoder will return them. The vertex encoder quantises every section
// with the decoder's widths, builds the same corner table and decode order from the stored
// indices, and entropy-codes the residuals against the decoder's prediction, so decoding gives back
// exactly the quantised values.
//
// Rules for callers:
// - Any thread; output grows through the ByteBuffer's allocator, scratch comes from `scratch` and
//   is not freed (pass an arena over a temporary scope).
// - The vertex encoder takes the stored indices (those the index encoder reports), every index
//   below vertex_count, at most 65536 vertices; it returns false, writing nothing, otherwise.
#pragma once
#include "engine/assets/model_blob.h"

struct Allocator;
struct ByteBuffer;

// Codes of the index stream, for callers counting which kinds an encode used.
enum { MESH_INDEX_CODE_KINDS = 256 };

// Writes the index stream of index_count / 3 triangles (a remainder is not stored; it decodes as
// 0). `stored` receives the indices as the decoder returns them; `code_counts` (256 entries, or
// null) is increased by one per code byte written. Nothing is written for fewer than 3 indices.
void mesh_index_stream_encode(ByteBuffer* out, const u16* indices, u32 index_count, u16* stored, u32* code_counts);

struct MeshStreamEncodeDesc {
    u32 vertex_count;
    u32 index_count;
    const u16* indices;  // as stored in the index stream
    const v3* positions;
    const v3* normals;
    const v4* tangents;  // (1, 0, 0, 1) when null
    const v2* uv0;       // (0, 0) when null
    const v2* uv1;       // with SUBMESH_FLAG_UV1
    const v4* colors;    // with SUBMESH_FLAG_COLORS
    const u16* joint_indices;  // with SUBMESH_FLAG_SKINNED, four per vertex
    const v4* joint_weights;
    u32 flags;           // SubMeshBlobFlags
    v3 aabb_min;
    v3 aabb_max;
    v2 uv_min;
    v2 uv_extent;
};

// The quantised value of t in [0, 1] (clamped) in `bits` bits.
u32 mesh_quantise(f32 t, u32 bits);

// Writes the vertex stream: the section table and one entropy-coded section per attribute.
b32 mesh_vertex_stream_encode(ByteBuffer* out, const MeshStreamEncodeDesc* desc, Allocator* scratch);
