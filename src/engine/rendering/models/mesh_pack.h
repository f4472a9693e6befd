// Vertex packing: the one vertex format every drawn submesh keeps in the geometry pool, and the
// packer that writes it from float attribute arrays.
//
// A packed vertex is 4 to 12 32-bit words: position as three unorm16 over the submesh's position
// range, an octahedral normal (snorm16 x, 10-bit y), the tangent as two 10-bit components and two
// sign bits, uv0 as unorm16 over the uv range, then the optional words in this order: uv1, colour
// (four bytes, or four halves in two words), aux, outline normal, joints (four bytes, or four u16 in
// two words) and the weights word (four bytes summing to 255). Shaders rebuild the attributes with
// the submesh's stride, ranges and layout word (geometry_pool_entry_format_flags).
//
// Rules for callers:
// - Any thread; nothing is allocated and nothing but the destination is written.
// - positions and normals are required, and joint_weights with joint_indices; pos_extent and
//   uv_extent must be above 0 in every component (callers raise zero extents to 1e-6).
// - Values outside their range are clamped (tangent x and y to [-1, 1] as well); nothing is reported.
#pragma once
#include "lib/math_types.h"
#include "lib/reflect.h"
#include "lib/vec_math.h"

struct MeshPackVerticesDesc {
    u32 vertex_count;
    const v3* positions;        // required
    const v3* normals;          // required
    const v4* tangents;         // (1, 0, 0, 1) when null
    const v2* uvs;              // (0, 0) when null
    const v2* uvs1;             // optional second uv set in [0, 1]
    const v4* colors;           // optional r, g, b, a
    b32 colors_f16;             // with colours: two words of half floats instead of one of bytes
    const u32* aux;             // optional word stored unchanged
    const v3* outline_normals;  // optional second normal
    const u16* joint_indices;   // optional, four per vertex; needs joint_weights
    const v4* joint_weights;
    u32 joint_index_bits;       // 16: joints stored whole in two words; anything else: low bytes in one
    v3 pos_min;
    v3 pos_extent;
    v2 uv_min;
    v2 uv_extent;
};

// Described without its array pointers (native pointers: not portable).
REFLECT_DECLARE(MeshPackVerticesDesc);

// Words per packed vertex for the attributes the description carries.
u32 mesh_pack_vertex_stride(const MeshPackVerticesDesc* desc);
// Writes vertex_count x stride words at `out`.
void mesh_pack_vertices(u32* out, const MeshPackVerticesDesc* desc);
// Four weights as bytes summing to 255 (0 when their sum is not above 0), weight 0 in the low byte.
u32 mesh_pack_weights(f32 w0, f32 w1, f32 w2, f32 w3);

// The encodings, open to the decoders' tests and to other packers.
u32 mesh_pack_unorm16(f32 x, f32 min, f32 inv_extent);  // (x - min) x inv_extent clamped to [0, 1]
u32 mesh_pack_unorm8(f32 c);
u16 mesh_pack_half(f32 x);  // truncating; tiny values flush to signed zero, huge ones to infinity
v2 mesh_octahedral(v3 n);   // (x, y) in [-1, 1]
