/*
 * Decodes a cooked submesh blob's compressed streams into 16-bit indices and packed vertices.
 * mesh_stream_decode first sets the layout. mesh_stream_decode_attributes then checks the blob and
 * the scratch room, decodes the index stream, and builds a corner table and a vertex decode order
 * from the triangles. For each attribute section it entropy-decodes residuals, adds parallelogram
 * or previous-vertex predictions and dequantises them into float arrays, which mesh_pack_vertices
 * packs. Every scratch array comes from the single allocator passed in. Each failure sets a
 * status: refused blobs pack nothing, while the other failures pack zeroed attributes with zeroed
 * indices.
 */
#include "engine/rendering/models/mesh_stream.h"

#include <string.h>

#include "engine/rendering/models/mesh_pack.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/rans.h"

// The index stream ends in a 16-byte nibble table. The edge and vertex rings each hold 16 entries.
enum { INDEX_TABLE_BYTES = 16, FIFO_SIZE = 16 };

const char* mesh_stream_status_text(u32 status) {
    switch (status) {
        case MESH_STREAM_OK: return "ok";
        case MESH_STREAM_BAD_ARRAY: return "a stream is not an array of u8";
        case MESH_STREAM_TOO_MANY_VERTICES: return "more than 65536 vertices";
        case MESH_STREAM_SHORT_INDICES: return "the index stream is shorter than its triangle count";
        case MESH_STREAM_INDEX_OVERRUN: return "the index stream runs out";
        case MESH_STREAM_INDEX_RANGE: return "an index is out of range";
        case MESH_STREAM_SECTION_TABLE: return "the vertex section table does not match the flags or the stream";
        case MESH_STREAM_NO_ROOM: return "no scratch memory left for the decode";
        default: return "unknown";
    }
}

// A stream array's bytes after the checks the blob readers make, as a result instead of a stop.
static b32 stream_bytes(const BlobArray* a, const u8** data, u32* length) {
    *data = nullptr;
    *length = 0;
    // An empty array yields no bytes and counts as valid, whatever its element type.
    if (a->size == 0) return 1;
    // A non-empty array must hold u8 elements of size 1. Its bytes sit at the offset from the
    // array record's own address.
    if (a->typehash != fnv1a32_cstr("u8") || a->type_size != 1) return 0;
    *data = (const u8*)a + a->offset;
    *length = a->size;
    return 1;
}

static v2 raised_uv_extent(v2 e) { return v2{e.x > 1e-6f ? e.x : 1e-6f, e.y > 1e-6f ? e.y : 1e-6f}; }

void mesh_stream_layout(PackedSubmesh* out, const SubMeshBlobAsset* blob) {
    const u32 f = blob->flags;
    const b32 skinned = (f & SUBMESH_FLAG_SKINNED) != 0;
    const b32 wide = skinned && (f & SUBMESH_FLAG_JOINTS_16);
    memset(out, 0, sizeof *out);
    out->vertex_count = blob->vertex_count;
    out->index_count = blob->index_count;
    out->joint_index_bits = skinned ? (wide ? 16 : 8) : 0;
    out->has_uv1 = (f & SUBMESH_FLAG_UV1) != 0;
    out->has_colors = (f & SUBMESH_FLAG_COLORS) != 0;
    // Colours always count as one word here, because mesh_stream_decode leaves colors_f16 at 0.
    // Skinning adds the joint words plus one weights word. Example: skinned with 16-bit joints and
    // colours gives 4 + 3 + 1 = 8.
    out->vertex_stride = 4 + (skinned ? (wide ? 3 : 2) : 0) + (out->has_uv1 ? 1 : 0) + (out->has_colors ? 1 : 0);
    out->bounds_min = blob->aabb_min;
    out->bounds_max = blob->aabb_max;
    out->uv_min = blob->uv_min;
    // The 1e-6 floor keeps the packer's reciprocal of the extent finite.
    out->uv_extent = raised_uv_extent(blob->uv_extent);
}

u32 mesh_stream_check(const SubMeshBlobAsset* blob) {
    const u8* data;
    u32 index_length, vertex_length;
    // Only the lengths are kept here; the second call overwrites data.
    if (!stream_bytes(&blob->compressed_indices, &data, &index_length) ||
        !stream_bytes(&blob->compressed_vertices, &data, &vertex_length))
        return MESH_STREAM_BAD_ARRAY;
    if (blob->vertex_count > MESH_STREAM_MAX_VERTICES) return MESH_STREAM_TOO_MANY_VERTICES;
    const u32 triangles = blob->index_count / 3;
    // The stream needs one leading byte, one code byte per triangle and the 16-byte table. For
    // example, 10 triangles need at least 27 bytes.
    if (triangles && (u64)index_length < 1ull + triangles + INDEX_TABLE_BYTES) return MESH_STREAM_SHORT_INDICES;
    return MESH_STREAM_OK;
}

b32 mesh_stream_refused(u32 status) {
    // These are the statuses for which mesh_stream_decode packs no vertices. Overrun, range and
    // section-table failures still pack zeroed attributes.
    return status == MESH_STREAM_BAD_ARRAY || status == MESH_STREAM_TOO_MANY_VERTICES || status == MESH_STREAM_SHORT_INDICES ||
           status == MESH_STREAM_NO_ROOM;
}

u64 mesh_stream_decode_bytes(const SubMeshBlobAsset* blob) {
    // The total is built from the vertex and index counts, so the room check in
    // mesh_stream_decode_attributes can run before anything is allocated.
    const u64 n = blob->vertex_count, indices = blob->index_count, corners = indices / 3 * 3;
    const u64 attributes = n * (12 + 12 + 16 + 8 + 8 + 16 + 8 + 16);  // twice when a late failure zeroes them
    const u64 topology = corners * (4 + 8 + 2) + n * (4 + 8 + 4 + 4 + 12);
    const u64 sections = n * 4 * (2 + 2) + (4096 * 4) + 2 * n * 4 * 2;
    const u64 packed = n * 12 * 4;  // the vertex block when no destination is given
    return indices * 2 + 2 * attributes + topology + sections + packed + 64 * 48;
}

// ---------------------------------------------------------------------------------------------
// Index stream

b32 mesh_varint_delta_read(const u8* data, u32 end, u32* pos, u32* last) {
    // Reads up to five 7-bit groups, lowest first. It fails only when the bytes run out before a
    // byte without the high bit. The zigzag step maps v = 2 to +1 and v = 3 to −2, and the result
    // is added to last.
    u32 v = 0;
    for (u32 i = 0; i < 5; ++i) {
        if (*pos >= end) return 0;
        u32 b = data[(*pos)++];
        v |= (b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    *last += (v >> 1) ^ (0u - (v & 1));
    return 1;
}

// Two rings: recently made edges and recently used vertices. Each offset is the next slot to
// write.
struct IndexFifos {
    u32 edges[FIFO_SIZE][2];
    u32 vertices[FIFO_SIZE];
    u32 edge_offset;
    u32 vertex_offset;
};

static void fifo_push_vertex(IndexFifos* f, u32 v, b32 counted) {
    f->vertices[f->vertex_offset] = v;
    // An uncounted push writes the slot at the offset. Lookups (back of at least 1) never read
    // that slot, and the next push overwrites it.
    if (counted) f->vertex_offset = (f->vertex_offset + 1) % FIFO_SIZE;
}

static void fifo_push_edge(IndexFifos* f, u32 a, u32 b) {
    f->edges[f->edge_offset][0] = a;
    f->edges[f->edge_offset][1] = b;
    f->edge_offset = (f->edge_offset + 1) % FIFO_SIZE;
}

// back = 1 is the newest counted vertex. Adding 2 × FIFO_SIZE keeps the unsigned subtraction from
// wrapping for back up to 32.
static u32 fifo_vertex(const IndexFifos* f, u32 back) { return f->vertices[(f->vertex_offset + FIFO_SIZE * 2 - back) % FIFO_SIZE]; }

u32 mesh_index_stream_decode(const u8* data, u32 length, u16* out, u32 index_count) {
    // The output is zeroed first, so the early returns leave all-zero indices.
    memset(out, 0, (u64)index_count * sizeof(u16));
    const u32 triangles = index_count / 3;
    if (length == 0 || triangles == 0) return MESH_STREAM_OK;
    if ((u64)length < 1ull + triangles + INDEX_TABLE_BYTES) return MESH_STREAM_INDEX_OVERRUN;
    IndexFifos f;
    // Only the two arrays are filled, so ring slots never written read as 0xFFFFFFFF.
    memset(&f, 0xFF, sizeof f.edges + sizeof f.vertices);
    f.edge_offset = f.vertex_offset = 0;
    const u8* table = data + length - INDEX_TABLE_BYTES;
    const u32 data_end = length - INDEX_TABLE_BYTES;
    // Varints and extra bytes follow the per-triangle codes; byte 0 is not read by this loop.
    u32 data_pos = 1 + triangles;
    u32 next = 0, last = 0;
    for (u32 t = 0; t < triangles; ++t) {
        const u32 code = data[1 + t];
        u32 a, b, c;
        // For codes below 0xF0, the high nibble picks an edge from the ring (0 is the newest). The
        // low nibble picks the third vertex: 0 is a new vertex, 1–12 read the vertex ring, 13 and
        // 14 are last − 1 and last + 1, and 15 is a varint delta from last.
        if (code < 0xF0) {
            const u32 fe = code >> 4, fec = code & 15;
            const u32* edge = f.edges[(f.edge_offset + FIFO_SIZE * 2 - 1 - fe) % FIFO_SIZE];
            a = edge[0];
            b = edge[1];
            if (fec < 13) {
                c = fec == 0 ? next++ : fifo_vertex(&f, 1 + fec);
                fifo_push_vertex(&f, c, fec == 0);
            } else {
                if (fec == 13) {
                    c = last - 1;
                } else if (fec == 14) {
                    c = last + 1;
                } else {
                    c = last;
                    if (!mesh_varint_delta_read(data, data_end, &data_pos, &c)) goto overrun;
                }
                last = c;
                fifo_push_vertex(&f, c, 1);
            }
            // The two edges that leave the reused edge become the newest, (c, b) first and then
            // (a, c). The reused edge itself is not pushed again.
            fifo_push_edge(&f, c, b);
            fifo_push_edge(&f, a, c);
        } else {
            u32 aux, fea, feb, fec;
            // Codes 0xF0–0xFD take their nibble pair from the table at the low nibble and start
            // with a new vertex a. Codes 0xFE and 0xFF read the pair from the next byte, and 0xFF
            // also makes a a varint-delta vertex.
            if (code < 0xFE) {
                aux = table[code & 15];
                fea = 0;
            } else {
                if (data_pos >= data_end) goto overrun;
                aux = data[data_pos++];
                fea = code == 0xFF ? 15 : 0;
                if (aux == 0) next = 0;
            }
            feb = aux >> 4;
            fec = aux & 15;
            if (code < 0xFE) {
                a = next++;
                b = feb == 0 ? next++ : fifo_vertex(&f, feb);
                c = fec == 0 ? next++ : fifo_vertex(&f, fec);
            } else {
                a = fea == 0 ? next++ : 0;
                b = feb == 0 ? next++ : fifo_vertex(&f, feb);
                c = fec == 0 ? next++ : fifo_vertex(&f, fec);
                if (fea == 15) {
                    a = last;
                    if (!mesh_varint_delta_read(data, data_end, &data_pos, &a)) goto overrun;
                    last = a;
                }
                if (feb == 15) {
                    b = last;
                    if (!mesh_varint_delta_read(data, data_end, &data_pos, &b)) goto overrun;
                    last = b;
                }
                if (fec == 15) {
                    c = last;
                    if (!mesh_varint_delta_read(data, data_end, &data_pos, &c)) goto overrun;
                    last = c;
                }
            }
            // Vertices from a varint are pushed counted like new ones. Vertices read back from the
            // ring are pushed uncounted.
            const b32 free_b = code >= 0xFE && feb == 15, free_c = code >= 0xFE && fec == 15;
            fifo_push_vertex(&f, a, 1);
            fifo_push_vertex(&f, b, feb == 0 || free_b);
            fifo_push_vertex(&f, c, fec == 0 || free_c);
            fifo_push_edge(&f, b, a);
            fifo_push_edge(&f, c, b);
            fifo_push_edge(&f, a, c);
        }
        // Values are truncated to u16 here. Whether they are in range is checked later, against
        // the vertex count, by the corner table.
        out[3 * t + 0] = (u16)a;
        out[3 * t + 1] = (u16)b;
        out[3 * t + 2] = (u16)c;
    }
    return MESH_STREAM_OK;
overrun:
    // Zeroing again means a failed stream never leaves a partial index list behind.
    memset(out, 0, (u64)index_count * sizeof(u16));
    return MESH_STREAM_INDEX_OVERRUN;
}

// ---------------------------------------------------------------------------------------------
// Corner table and decode order

b32 mesh_corner_table_build(const u16* I, u32 corner_count, u32 vertex_count, i32* opposite, i32* vertex_corner,
                            Allocator* scratch) {
    // An index at or past vertex_count fails before opposite or vertex_corner is written.
    for (u32 c = 0; c < corner_count; ++c)
        if (I[c] >= vertex_count) return 0;
    for (u32 c = 0; c < corner_count; ++c) opposite[c] = -1;
    for (u32 v = 0; v < vertex_count; ++v) vertex_corner[v] = -1;
    // Later corners overwrite earlier ones, so each vertex keeps the last corner that names it.
    for (u32 c = 0; c < corner_count; ++c) vertex_corner[I[c]] = (i32)c;

    // Buckets: per vertex, room for as many (other vertex, corner) entries as corners name it.
    struct BucketEntry {
        u32 vertex;
        u32 corner;
    };
    u32* start = (u32*)allocator_alloc(scratch, ((u64)vertex_count + 1) * sizeof(u32), 16, 1);
    // used must start at zero, so it is allocated zeroed; entries is always written before it is
    // read.
    u32* used = (u32*)allocator_alloc(scratch, ((u64)vertex_count + 1) * sizeof(u32), 16, 1);
    BucketEntry* entries = (BucketEntry*)allocator_alloc(scratch, ((u64)corner_count + 1) * sizeof(BucketEntry), 16, 0);
    // Counting sort: start[v + 1] counts the corners that name v, and the prefix sum then makes
    // start[v] the first slot of v's bucket. Example: indices 0, 1, 2, 0, 2, 3 give start = 0, 2,
    // 3, 5, 6.
    for (u32 c = 0; c < corner_count; ++c) start[I[c] + 1]++;
    for (u32 v = 0; v < vertex_count; ++v) start[v + 1] += start[v];

    // Corner k faces the edge s→e between the other two vertices. A twin e→s stored earlier in e's
    // bucket pairs with it and is removed by shifting the rest down. Otherwise the corner waits in
    // s's bucket. Corners of degenerate triangles and of border edges stay −1.
    for (u32 t = 0; t < corner_count / 3; ++t) {
        const u32 p = I[3 * t], q = I[3 * t + 1], r = I[3 * t + 2];
        if (p == q || q == r || r == p) continue;
        const u32 edges[3][2] = {{q, r}, {r, p}, {p, q}};
        for (u32 k = 0; k < 3; ++k) {
            const u32 c = 3 * t + k, s = edges[k][0], e = edges[k][1];
            BucketEntry* bucket = entries + start[e];
            const u32 n = used[e];
            u32 found = 0;
            while (found < n && bucket[found].vertex != s) found++;
            if (found < n) {
                const u32 other = bucket[found].corner;
                opposite[c] = (i32)other;
                opposite[other] = (i32)c;
                for (u32 i = found + 1; i < n; ++i) bucket[i - 1] = bucket[i];
                used[e] = n - 1;
            } else {
                // A vertex starts at most one edge of each triangle that names it, so its bucket
                // never outgrows the number of corners naming it.
                entries[start[s] + used[s]++] = BucketEntry{e, c};
            }
        }
    }
    return 1;
}

// Walks the corners around v through the opposite of each next corner. It returns 0 when v has no
// corner or the walk meets a border, and 1 when the walk comes back to the starting corner.
static b32 fan_closed(const i32* opposite, const i32* vertex_corner, u32 v) {
    const i32 f = vertex_corner[v];
    if (f < 0) return 0;
    i32 h = f;
    do {
        const i32 m = opposite[mesh_corner_next((u32)h)];
        if (m < 0) return 0;
        h = (i32)mesh_corner_next((u32)m);
    } while (h != f);
    return 1;
}

void mesh_decode_order_build(const u16* I, u32 corner_count, u32 vertex_count, const i32* opposite,
                             const i32* vertex_corner, u32* order, i32* reach, Allocator* scratch) {
    const u32 NONE = 0xFFFFFFFFu;
    const u32 triangles = corner_count / 3;
    // order[v] becomes the position at which vertex v is decoded, and reach[j] the corner through
    // which position j was reached.
    for (u32 v = 0; v < vertex_count; ++v) order[v] = NONE;
    u8* visited = (u8*)allocator_alloc(scratch, (u64)triangles + 1, 16, 1);
    u32* stack = (u32*)allocator_alloc(scratch, ((u64)triangles + 2) * sizeof(u32), 16, 0);
    u32 j = 0;
    for (u32 t = 0; t < triangles; ++t) {
        if (visited[t]) continue;
        // Degenerate triangles are marked visited and never seed or join a walk.
        if (I[3 * t] == I[3 * t + 1] || I[3 * t + 1] == I[3 * t + 2] || I[3 * t + 2] == I[3 * t]) {
            visited[t] = 1;
            continue;
        }
        // The seed triangle's corners 1 and 2 are numbered first, and the walk then reaches corner
        // 0. Example: a lone triangle (0, 1, 2) gives order[1] = 0, order[2] = 1, order[0] = 2,
        // with reach = 1, 2, 0.
        for (u32 k = 1; k < 3; ++k)
            if (order[I[3 * t + k]] == NONE) {
                order[I[3 * t + k]] = j;
                reach[j++] = (i32)(3 * t + k);
            }
        u32 top = 0;
        stack[top++] = 3 * t;
        while (top) {
            u32 e = stack[top - 1];
            if (visited[e / 3]) {
                top--;
                continue;
            }
            for (;;) {
                visited[e / 3] = 1;
                const u32 v = I[e];
                if (order[v] == NONE) {
                    // A vertex numbered for the first time with a closed fan moves straight across
                    // to the triangle opposite the next corner. A border vertex instead falls
                    // through to the left and right choice.
                    const b32 closed = fan_closed(opposite, vertex_corner, v);
                    order[v] = j;
                    reach[j++] = (i32)e;
                    const i32 across = opposite[mesh_corner_next(e)];
                    if (closed && across >= 0) {
                        e = (u32)across;
                        continue;
                    }
                }
                const i32 L = opposite[mesh_corner_prev(e)], R = opposite[mesh_corner_next(e)];
                const b32 left = L >= 0 && !visited[L / 3], right = R >= 0 && !visited[R / 3];
                // When both neighbours are unvisited, the top entry becomes left and right is
                // pushed, so the right branch is walked first and left waits.
                if (left && right) {
                    stack[top - 1] = (u32)L;
                    stack[top++] = (u32)R;
                    break;
                }
                if (right) {
                    e = (u32)R;
                    continue;
                }
                if (left) {
                    e = (u32)L;
                    continue;
                }
                top--;
                break;
            }
        }
    }
    // Vertices that no walked triangle names, unused or only in degenerate triangles, are appended
    // with reach 0.
    for (u32 v = 0; v < vertex_count; ++v)
        if (order[v] == NONE) {
            order[v] = j;
            reach[j++] = 0;
        }
}

// ---------------------------------------------------------------------------------------------
// Prediction and dequantisation

void mesh_attribute_prediction(const u16* values, u32 j, u32 D, u32 bits, const u16* I, u32 corner_count,
                               const i32* opposite, const u32* order, const i32* reach, u32* prediction) {
    // Parallelogram prediction b + c − a is taken from the triangle across from the reaching
    // corner, clamped to the field. Example: with 8 bits, b = 200, c = 100, a = 10 gives 290,
    // which clamps to 255. When there is no opposite corner, or its three vertices are not all
    // decoded earlier, the previous position's values are copied.
    const i32 mask = (i32)((1u << bits) - 1);
    const u32 corner = (u32)reach[j];
    const i32 o = corner < corner_count ? opposite[corner] : -1;
    if (o >= 0) {
        const u32 oa = order[I[o]], ob = order[I[mesh_corner_next((u32)o)]], oc = order[I[mesh_corner_prev((u32)o)]];
        if (oa < j && ob < j && oc < j) {
            for (u32 k = 0; k < D; ++k) {
                i32 p = (i32)values[ob * D + k] + (i32)values[oc * D + k] - (i32)values[oa * D + k];
                prediction[k] = (u32)(p < 0 ? 0 : p > mask ? mask : p);
            }
            return;
        }
    }
    for (u32 k = 0; k < D; ++k) prediction[k] = values[(j - 1) * D + k];
}

void mesh_prediction_sources(const u16* I, u32 corner_count, const i32* opposite, const u32* order, const i32* reach,
                             u32 vertex_count, u32* sources) {
    // Sources depend only on the topology and the order, so they are computed once per submesh and
    // reused by every section. An all-ones s[0] means predict from the previous position.
    for (u32 j = 0; j < vertex_count; ++j) {
        u32* s = sources + 3 * j;
        s[0] = 0xFFFFFFFFu;
        const u32 corner = (u32)reach[j];
        const i32 o = corner < corner_count ? opposite[corner] : -1;
        if (o < 0) continue;
        const u32 oa = order[I[o]], ob = order[I[mesh_corner_next((u32)o)]], oc = order[I[mesh_corner_prev((u32)o)]];
        if (oa < j && ob < j && oc < j) {
            s[0] = oa;
            s[1] = ob;
            s[2] = oc;
        }
    }
}

void mesh_attribute_predict(const i16* residuals, u32 D, u32 bits, const u32* sources, u32 vertex_count, u16* values) {
    const u32 mask = (1u << bits) - 1;
    if (vertex_count == 0) return;
    // Position 0 has no predictor; its residual is taken alone, masked to the field.
    for (u32 k = 0; k < D; ++k) values[k] = (u16)((u32)(i32)residuals[k] & mask);
    for (u32 j = 1; j < vertex_count; ++j) {
        const u32* s = sources + 3 * j;
        u16* out = values + j * D;
        const i16* r = residuals + j * D;
        if (s[0] == 0xFFFFFFFFu) {
            const u16* prev = out - D;
            // Residuals wrap modulo 2^bits. Example: with 8 bits, previous 250 plus residual 10
            // gives 4, and a residual of −1 lowers the value by one.
            for (u32 k = 0; k < D; ++k) out[k] = (u16)((prev[k] + (u32)(i32)r[k]) & mask);
            continue;
        }
        const u16 *a = values + s[0] * D, *b = values + s[1] * D, *c = values + s[2] * D;
        for (u32 k = 0; k < D; ++k) {
            i32 p = (i32)b[k] + (i32)c[k] - (i32)a[k];
            p = p < 0 ? 0 : p > (i32)mask ? (i32)mask : p;
            out[k] = (u16)(((u32)p + (u32)(i32)r[k]) & mask);
        }
    }
}

// Entry q is q / (2^bits − 1). For 8 bits that is 256 entries with 0 giving 0 and 255 giving 1.
void mesh_unorm_table(u32 bits, f32* table) {
    const u32 n = 1u << bits;
    const f32 inv = 1.0f / (f32)(n - 1);
    for (u32 q = 0; q < n; ++q) table[q] = (f32)q * inv;
}

b32 mesh_joint_planes_decode(const u8* data, u32 length, u32 vertex_count, u16* joints, Allocator* scratch) {
    const u32 count = vertex_count * 4;
    memset(joints, 0, (u64)count * sizeof(u16));
    // The header is two little-endian u32 sizes, for the low-byte plane and the high-byte plane,
    // which follow it back to back. Planes longer than the rest of the section fail, leaving zero
    // joints.
    if (length < 8) return 0;
    const u32 low_size = read_u32_le(data), high_size = read_u32_le(data + 4);
    if ((u64)low_size + high_size > length - 8) return 0;
    i16* low = (i16*)allocator_alloc(scratch, (u64)count * sizeof(i16) + 2, 16, 0);
    i16* high = (i16*)allocator_alloc(scratch, (u64)count * sizeof(i16) + 2, 16, 0);
    entropy_decode_u16(data + 8, low_size, low, count, scratch);
    entropy_decode_u16(data + 8 + low_size, high_size, high, count, scratch);
    // Each joint is the low plane's low byte joined with the high plane's value shifted up 8.
    for (u32 i = 0; i < count; ++i) joints[i] = (u16)(((u32)(u16)low[i] & 0xFF) | (u32)(u16)high[i] << 8);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Attributes

enum AttributeKind { ATTR_POSITION, ATTR_SIGNED, ATTR_UV0, ATTR_UNIT, ATTR_JOINTS8 };

// One attribute section: its component count, quantisation bits, how to dequantise it, and where
// the floats go.
struct SectionPlan {
    u32 components;
    u32 bits;
    u32 kind;
    f32* out;  // vertex_count x components floats; null for joints
};

// A zero-byte request still gets 16 bytes, so every attribute pointer is non-null even with no
// vertices.
static void* alloc_zero(Allocator* a, u64 bytes) { return allocator_alloc(a, bytes ? bytes : 16, 16, 1); }

// Every attribute array the flags call for, zeroed.
static void allocate_attributes(MeshStreamAttributes* out, Allocator* a) {
    // Positions, normals, tangents and uv0 are always allocated; uv1, colours and the skin arrays
    // only when their flag is set.
    const u64 n = out->vertex_count;
    const u32 f = out->flags;
    out->positions = (v3*)alloc_zero(a, n * sizeof(v3));
    out->normals = (v3*)alloc_zero(a, n * sizeof(v3));
    out->tangents = (v4*)alloc_zero(a, n * sizeof(v4));
    out->uv0 = (v2*)alloc_zero(a, n * sizeof(v2));
    if (f & SUBMESH_FLAG_UV1) out->uv1 = (v2*)alloc_zero(a, n * sizeof(v2));
    if (f & SUBMESH_FLAG_COLORS) out->colors = (v4*)alloc_zero(a, n * sizeof(v4));
    if (f & SUBMESH_FLAG_SKINNED) {
        out->joint_indices = (u16*)alloc_zero(a, n * 4 * sizeof(u16));
        out->joint_weights = (v4*)alloc_zero(a, n * sizeof(v4));
    }
}

// Value = t x scale + offset per component (t from the section's table), or the integer itself
// for 8-bit joints; vertex v takes decode-order entry order[v].
static void dequantise(const SectionPlan* s, const u16* values, const u32* order, u32 vertex_count, const f32* table,
                       const SubMeshBlobAsset* blob, u16* joints) {
    const u32 D = s->components;
    // 8-bit joints are the decoded integers copied as they are; the table is not used.
    if (s->kind == ATTR_JOINTS8) {
        for (u32 v = 0; v < vertex_count; ++v)
            for (u32 k = 0; k < D; ++k) joints[v * D + k] = values[(u64)order[v] * D + k];
        return;
    }
    f32 scale[4] = {1, 1, 1, 1}, offset[4] = {0, 0, 0, 0};
    if (s->kind == ATTR_POSITION) {
        const f32 mins[3] = {blob->aabb_min.x, blob->aabb_min.y, blob->aabb_min.z};
        const f32 maxs[3] = {blob->aabb_max.x, blob->aabb_max.y, blob->aabb_max.z};
        for (u32 k = 0; k < 3; ++k) {
            // Example: aabb min 2 and max 6 give scale 4 and offset 2, so t = 0.5 decodes to 4.
            scale[k] = KX_MAX(maxs[k] - mins[k], 1e-7f);
            offset[k] = mins[k];
        }
    } else if (s->kind == ATTR_UV0) {
        scale[0] = KX_MAX(blob->uv_extent.x, 1e-7f);
        scale[1] = KX_MAX(blob->uv_extent.y, 1e-7f);
        offset[0] = blob->uv_min.x;
        offset[1] = blob->uv_min.y;
    } else if (s->kind == ATTR_SIGNED) {
        // Signed fields map t to t × 2 − 1: with 8 bits, 255 gives 1 and 0 gives −1. Unit fields
        // keep t unchanged.
        for (u32 k = 0; k < 4; ++k) {
            scale[k] = 2.0f;
            offset[k] = -1.0f;
        }
    }
    for (u32 v = 0; v < vertex_count; ++v) {
        // order[v] turns vertex v into its decode position.
        const u16* q = values + (u64)order[v] * D;
        f32* out = s->out + (u64)v * D;
        for (u32 k = 0; k < D; ++k) out[k] = table[q[k]] * scale[k] + offset[k];
    }
}

MeshStreamAttributes* mesh_stream_decode_attributes(MeshStreamAttributes* out, const SubMeshBlobAsset* blob, Allocator* a) {
    memset(out, 0, sizeof *out);
    out->flags = blob->flags;
    out->status = mesh_stream_check(blob);
    if (out->status != MESH_STREAM_OK) return out;
    // An arena past its reservation stops the process: a submesh too large for the room left is
    // refused instead.
    Arena* arena = allocator_arena_of(a);
    // The check runs only when the allocator has an arena.
    if (arena && mesh_stream_decode_bytes(blob) > arena_remaining(arena)) {
        out->status = MESH_STREAM_NO_ROOM;
        return out;
    }
    out->vertex_count = blob->vertex_count;
    out->index_count = blob->index_count;
    const u32 n = out->vertex_count;
    const u8 *index_data, *vertex_data;
    u32 index_length, vertex_length;
    stream_bytes(&blob->compressed_indices, &index_data, &index_length);
    stream_bytes(&blob->compressed_vertices, &vertex_data, &vertex_length);

    // Indices and every attribute array get their full, zeroed length before decoding, so each
    // later failure still returns arrays the packer can read.
    out->indices = (u16*)alloc_zero(a, (u64)out->index_count * sizeof(u16));
    allocate_attributes(out, a);
    out->status = mesh_index_stream_decode(index_data, index_length, out->indices, out->index_count);
    if (out->status != MESH_STREAM_OK) return out;

    const u32 corners = out->index_count / 3 * 3;
    i32* opposite = (i32*)alloc_zero(a, (u64)corners * sizeof(i32));
    i32* vertex_corner = (i32*)alloc_zero(a, (u64)n * sizeof(i32));
    b32 in_range = mesh_corner_table_build(out->indices, corners, n, opposite, vertex_corner, a);
    // Indices past the last whole triangle are not in the corner table, so they are range-checked
    // here.
    for (u32 i = corners; i < out->index_count; ++i) in_range = in_range && out->indices[i] < n;
    if (!in_range) {
        memset(out->indices, 0, (u64)out->index_count * sizeof(u16));
        out->status = MESH_STREAM_INDEX_RANGE;
        return out;
    }
    // With no vertex stream or no vertices, the indices stay valid, the attributes stay zero and
    // the status is OK.
    if (vertex_length == 0 || n == 0) return out;

    // The section table: the four fixed sections, then the optional ones the flags announce.
    const u32 f = blob->flags;
    const b32 skinned = (f & SUBMESH_FLAG_SKINNED) != 0, planes = skinned && (f & SUBMESH_FLAG_JOINTS_16);
    SectionPlan plan[8];
    u32 sections = 0;
    // The plan order is the section order in the stream: four fixed sections plus up to four
    // optional ones, eight at most.
    plan[sections++] = SectionPlan{3, 11, ATTR_POSITION, &out->positions->x};
    plan[sections++] = SectionPlan{3, 8, ATTR_SIGNED, &out->normals->x};
    plan[sections++] = SectionPlan{4, 8, ATTR_SIGNED, &out->tangents->x};
    plan[sections++] = SectionPlan{2, 12, ATTR_UV0, &out->uv0->x};
    if (f & SUBMESH_FLAG_UV1) plan[sections++] = SectionPlan{2, 12, ATTR_UNIT, &out->uv1->x};
    if (f & SUBMESH_FLAG_COLORS) plan[sections++] = SectionPlan{4, 8, ATTR_UNIT, &out->colors->x};
    if (skinned) {
        plan[sections++] = SectionPlan{4, 8, ATTR_JOINTS8, nullptr};
        plan[sections++] = SectionPlan{4, 8, ATTR_UNIT, &out->joint_weights->x};
    }
    if (vertex_length < 4) goto bad_table;
    {
        const u32 section_count = read_u32_le(vertex_data);
        // The table is a u32 count followed by that many u32 sizes. A count larger than the plan
        // is accepted, but only the first sizes are read and the later payloads are ignored.
        // Example: an unskinned mesh with uv1 needs a count of at least 5, and its payloads start
        // at 4 + 4 × count.
        if (section_count < sections || (u64)section_count * 4 + 4 > vertex_length) goto bad_table;
        u64 at = 4 + (u64)section_count * 4;
        u32 first[8], size[8];
        for (u32 s = 0; s < sections; ++s) {
            size[s] = read_u32_le(vertex_data + 4 + 4 * s);
            first[s] = (u32)at;
            at += size[s];
            // Each payload must end inside the stream, or the whole decode fails.
            if (at > vertex_length) goto bad_table;
        }

        u32* order = (u32*)alloc_zero(a, (u64)n * sizeof(u32));
        i32* reach = (i32*)alloc_zero(a, (u64)n * sizeof(i32));
        mesh_decode_order_build(out->indices, corners, n, opposite, vertex_corner, order, reach, a);
        u32* sources = (u32*)alloc_zero(a, (u64)n * 3 * sizeof(u32));
        mesh_prediction_sources(out->indices, corners, opposite, order, reach, n, sources);
        i16* residuals = (i16*)alloc_zero(a, (u64)n * 4 * sizeof(i16));
        u16* values = (u16*)alloc_zero(a, (u64)n * 4 * sizeof(u16));
        // The table is sized for 12 bits, the widest section.
        f32* table = (f32*)alloc_zero(a, (1u << 12) * sizeof(f32));
        u32 table_bits = 0;
        for (u32 s = 0; s < sections; ++s) {
            const SectionPlan* p = &plan[s];
            // 16-bit joints come from the two planes and skip prediction and dequantisation.
            if (p->kind == ATTR_JOINTS8 && planes) {
                if (!mesh_joint_planes_decode(vertex_data + first[s], size[s], n, out->joint_indices, a)) goto bad_table;
                continue;
            }
            entropy_decode_u16(vertex_data + first[s], size[s], residuals, n * p->components, a);
            mesh_attribute_predict(residuals, p->components, p->bits, sources, n, values);
            // The table is rebuilt only when the bit width changes: 11, 8, 8, 12, ... rebuilds for
            // the normals but reuses the table for the tangents.
            if (table_bits != p->bits) {
                mesh_unorm_table(p->bits, table);
                table_bits = p->bits;
            }
            dequantise(p, values, order, n, table, blob, out->joint_indices);
        }
    }
    return out;
bad_table:
    // Sections decoded before the failure may have written the old arrays, so the indices are
    // zeroed and fresh zeroed attribute arrays are allocated.
    memset(out->indices, 0, (u64)out->index_count * sizeof(u16));
    allocate_attributes(out, a);
    out->status = MESH_STREAM_SECTION_TABLE;
    return out;
}

PackedSubmesh* mesh_stream_decode(PackedSubmesh* out, const SubMeshBlobAsset* blob, u32* dest, Allocator* a) {
    mesh_stream_layout(out, blob);
    MeshStreamAttributes attrs;
    mesh_stream_decode_attributes(&attrs, blob, a);
    out->status = attrs.status;
    out->vertex_count = attrs.vertex_count;
    out->index_count = attrs.index_count;
    out->indices = attrs.indices;
    // A refused blob returns with null vertices (from the layout's memset), null indices and zero
    // counts.
    if (mesh_stream_refused(attrs.status)) return out;
    // dest must hold vertex_count × stride words. Without it, the words come from a with 4 spare
    // bytes.
    out->vertices = dest ? dest : (u32*)allocator_alloc(a, (u64)out->vertex_count * out->vertex_stride * 4 + 4, 16, 0);
    // colors_f16 stays 0, so colours take one word, as the layout's stride counts.
    MeshPackVerticesDesc d = {};
    d.vertex_count = attrs.vertex_count;
    d.positions = attrs.positions;
    d.normals = attrs.normals;
    d.tangents = attrs.tangents;
    d.uvs = attrs.uv0;
    d.uvs1 = attrs.uv1;
    d.colors = attrs.colors;
    d.joint_indices = attrs.joint_indices;
    d.joint_weights = attrs.joint_weights;
    d.joint_index_bits = out->joint_index_bits;
    d.pos_min = blob->aabb_min;
    // Extents are floored at 1e-6 so the packer's reciprocals stay finite, and an axis with no
    // thickness packs as 0.
    d.pos_extent = v3{KX_MAX(blob->aabb_max.x - blob->aabb_min.x, 1e-6f), KX_MAX(blob->aabb_max.y - blob->aabb_min.y, 1e-6f),
                      KX_MAX(blob->aabb_max.z - blob->aabb_min.z, 1e-6f)};
    d.uv_min = blob->uv_min;
    d.uv_extent = out->uv_extent;
    mesh_pack_vertices(out->vertices, &d);
    return out;
}
