// Mesh stream decoding: turns one cooked SubMeshBlobAsset into a PackedSubmesh, the packed vertex
// block (mesh_pack.h) plus a plain array of 16-bit indices.
//
// The submesh keeps two byte streams. The index stream codes a triangle list one code byte per
// triangle against a FIFO of 16 recent edges and one of 16 recent vertices, with varint-coded free
// indices and a 16-byte code table at its end. The vertex stream is a table of section sizes and
// one entropy-coded section per attribute (rans.h); each section holds quantised values predicted
// along the surface in a decode order built from the indices (parallelogram across the
// neighbouring triangle), so most residuals are small. The writer of both streams is
// mesh_stream_encode.h.
//
// Rules for callers:
// - Pure: any number of decodes run at once on different lanes; each writes only its destination
//   and memory from the allocator it is given, and frees nothing (pass an allocator over a
//   temporary scope). The entropy tables come from the lane's other scratch arena, so the calling
//   thread needs a ThreadContext.
// - The blob's arrays are read as "u8"; counts and streams are checked before anything is sized by
//   them. A submesh that fails the checks (status not MESH_STREAM_OK) never reads outside its
//   streams: one that fails before decoding (a bad array, more than 65536 vertices, more triangles
//   than the index stream has code bytes, an arena allocator without room for the decode's memory)
//   comes back with no vertices and no indices; one whose
//   streams break while decoding (an overrun, an index out of range, a short section table) comes
//   back with all indices 0 and every attribute 0. An entropy section that does not parse decodes
//   as zero residuals and is not a failure.
#pragma once
#include "engine/assets/model_blob.h"

struct Allocator;

enum { MESH_STREAM_MAX_VERTICES = 65536 };

enum MeshStreamStatus : u32 {
    MESH_STREAM_OK = 0,
    MESH_STREAM_BAD_ARRAY = 1,        // a stream is not an array of "u8"
    MESH_STREAM_TOO_MANY_VERTICES = 2,  // vertex_count above 65536
    MESH_STREAM_SHORT_INDICES = 3,    // index_count / 3 code bytes and the code table do not fit the index stream
    MESH_STREAM_INDEX_OVERRUN = 4,    // the index stream's data or code table ran out
    MESH_STREAM_INDEX_RANGE = 5,      // an index at or above vertex_count
    MESH_STREAM_SECTION_TABLE = 6,    // the section table is short for the flags or overruns the stream
    MESH_STREAM_NO_ROOM = 7,          // the allocator's arena has no room for the decode
};
const char* mesh_stream_status_text(u32 status);

// The decoded submesh: fields as the geometry pool keeps them, then the decode's status.
struct PackedSubmesh {
    u32* vertices;  // vertex_count x vertex_stride words
    u16* indices;   // index_count indices
    u32 vertex_count;
    u32 index_count;
    u32 vertex_stride;
    u32 joint_index_bits;  // 0 (not skinned), 8 or 16
    b32 has_uv1;
    b32 has_colors;
    b32 colors_f16;  // 0 from a decoded stream
    b32 has_aux;     // 0 from a decoded stream
    b32 has_outline_normals;  // 0 from a decoded stream
    v3 bounds_min;
    v3 bounds_max;
    v2 uv_min;
    v2 uv_extent;  // each component at least 1e-6
    u32 status;    // MeshStreamStatus
};

// The attributes in vertex index order; arrays the flags do not call for are null.
struct MeshStreamAttributes {
    u16* indices;
    v3* positions;
    v3* normals;
    v4* tangents;
    v2* uv0;
    v2* uv1;
    v4* colors;
    u16* joint_indices;  // four per vertex
    v4* joint_weights;
    u32 vertex_count;
    u32 index_count;
    u32 flags;   // the blob's flags
    u32 status;  // MeshStreamStatus
};

// Layout of a submesh from its header fields alone: stride, joint bits and the stream switches.
void mesh_stream_layout(PackedSubmesh* out, const SubMeshBlobAsset* blob);
// The checks made before anything is sized by the blob's counts; MESH_STREAM_OK when they pass.
u32 mesh_stream_check(const SubMeshBlobAsset* blob);
// Whether a status means the submesh was refused before decoding (no vertices, no indices).
b32 mesh_stream_refused(u32 status);
// Bytes a decode of the blob takes from its allocator at most (attributes, indices and scratch).
u64 mesh_stream_decode_bytes(const SubMeshBlobAsset* blob);

// With `dest` the vertex block goes there (room for vertex_count x stride words); without, it is
// taken from the allocator. Returns `out`.
PackedSubmesh* mesh_stream_decode(PackedSubmesh* out, const SubMeshBlobAsset* blob, u32* dest, Allocator* a);
MeshStreamAttributes* mesh_stream_decode_attributes(MeshStreamAttributes* out, const SubMeshBlobAsset* blob, Allocator* a);

// The steps, open to the writer and to tests.
// Decodes index_count / 3 triangles into `out` (the remaining 0 to 2 indices are 0); an empty
// stream gives all zeros. On an overrun every index is 0 and MESH_STREAM_INDEX_OVERRUN returned.
u32 mesh_index_stream_decode(const u8* data, u32 length, u16* out, u32 index_count);
// Reads one zigzag LEB128 varint (1 to 5 bytes) at *pos, below `end`, and adds it to *last modulo
// 2^32; false when the bytes run out.
b32 mesh_varint_delta_read(const u8* data, u32 end, u32* pos, u32* last);

static inline u32 mesh_corner_next(u32 c) { return c % 3 == 2 ? c - 2 : c + 1; }
static inline u32 mesh_corner_prev(u32 c) { return c % 3 == 0 ? c + 2 : c - 1; }

// opposite[c] for the corner_count corners (a multiple of 3) and vertex_corner[v] (the last corner
// naming v, -1 for none). False when an index is not below vertex_count.
b32 mesh_corner_table_build(const u16* indices, u32 corner_count, u32 vertex_count, i32* opposite, i32* vertex_corner,
                            Allocator* scratch);
// order[v] for every vertex and reach[j] (the corner recorded for order j); vertex_count entries each.
void mesh_decode_order_build(const u16* indices, u32 corner_count, u32 vertex_count, const i32* opposite,
                             const i32* vertex_corner, u32* order, i32* reach, Allocator* scratch);
// The parallelogram (or previous-entry) prediction of decode-order entry j, components values of
// `bits` bits each, given the values of the entries before it.
void mesh_attribute_prediction(const u16* values, u32 j, u32 components, u32 bits, const u16* indices, u32 corner_count,
                               const i32* opposite, const u32* order, const i32* reach, u32* prediction);
// Per decode-order entry, the three earlier entries of its parallelogram (the orders of I[o],
// I[next(o)] and I[prev(o)]), or 0xFFFFFFFF in the first when it takes the previous entry: the same
// for every section, so built once per submesh. 3 x vertex_count words.
void mesh_prediction_sources(const u16* indices, u32 corner_count, const i32* opposite, const u32* order, const i32* reach,
                             u32 vertex_count, u32* sources);
// values[j x components + k] from the residuals of every decode-order entry.
void mesh_attribute_predict(const i16* residuals, u32 components, u32 bits, const u32* sources, u32 vertex_count,
                            u16* values);
// table[q] = q x (1 / (2^bits - 1)) in single precision, 2^bits entries.
void mesh_unorm_table(u32 bits, f32* table);
// Byte-plane 16-bit joint indices of one section; false when the section is too short for its
// plane sizes.
b32 mesh_joint_planes_decode(const u8* data, u32 length, u32 vertex_count, u16* joints, Allocator* scratch);
