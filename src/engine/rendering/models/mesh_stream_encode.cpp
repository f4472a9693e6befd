#include "engine/rendering/models/mesh_stream_encode.h"

#include <string.h>

#include "engine/rendering/models/mesh_stream.h"
#include "lib/rans_encode.h"

enum { ENCODE_FIFO_SIZE = 16, TABLE_CODES = 14 };

// Code table entries (b, c FIFO distances, 0 = the next new vertex) for codes 0xF0 to 0xFD.
static const u8 k_code_table[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x20, 0x30,
                                    0x12, 0x21, 0x13, 0x31, 0x23, 0x32, 0x00, 0x00};

struct EncodeFifos {
    u32 edges[ENCODE_FIFO_SIZE][2];
    u32 vertices[ENCODE_FIFO_SIZE];
    u32 edge_offset;
    u32 vertex_offset;
    u32 next;
    u32 last;
};

static void push_vertex(EncodeFifos* f, u32 v, b32 counted) {
    f->vertices[f->vertex_offset] = v;
    if (counted) f->vertex_offset = (f->vertex_offset + 1) % ENCODE_FIFO_SIZE;
}

static void push_edge(EncodeFifos* f, u32 a, u32 b) {
    f->edges[f->edge_offset][0] = a;
    f->edges[f->edge_offset][1] = b;
    f->edge_offset = (f->edge_offset + 1) % ENCODE_FIFO_SIZE;
}

static u32 encode_fifo_vertex(const EncodeFifos* f, u32 back) { return f->vertices[(f->vertex_offset + 2 * ENCODE_FIFO_SIZE - back) % ENCODE_FIFO_SIZE]; }

// The FIFO distance (from..to) at which v sits, or 0 when it is not there.
static u32 find_vertex(const EncodeFifos* f, u32 v, u32 from, u32 to) {
    for (u32 d = from; d <= to; ++d)
        if (encode_fifo_vertex(f, d) == v) return d;
    return 0;
}

static void put_varint_delta(ByteBuffer* out, u32 value, u32* last) {
    i32 d = (i32)(value - *last);
    u32 v = ((u32)d << 1) ^ (u32)(d >> 31);
    byte_buffer_put_leb128(out, v);
    *last = value;
}

// Edge path: the third vertex of a triangle whose first edge sits in the FIFO. Returns fec.
static u32 edge_third(EncodeFifos* f, u32 c, ByteBuffer* data) {
    u32 fec;
    if (c == f->next) {
        fec = 0;
        f->next++;
    } else if ((fec = find_vertex(f, c, 2, 13)) != 0) {
        fec -= 1;
    } else if (c == f->last - 1) {
        fec = 13;
    } else if (c == f->last + 1) {
        fec = 14;
    } else {
        fec = 15;
        put_varint_delta(data, c, &f->last);
    }
    if (fec >= 13) f->last = c;
    push_vertex(f, c, fec == 0 || fec >= 13);
    return fec;
}

// Decoder state changes of a table (code below 0xFE) or free (0xFE, 0xFF) triangle.
static void apply_triangle(EncodeFifos* f, u32 code, u32 aux, u32 a, u32 b, u32 c) {
    const u32 feb = aux >> 4, fec = aux & 15;
    const b32 free_path = code >= 0xFE;
    if (free_path && aux == 0) f->next = 0;
    if (!(free_path && code == 0xFF)) f->next++;
    if (feb == 0) f->next++;
    if (fec == 0) f->next++;
    if (free_path) {
        if (code == 0xFF) f->last = a;
        if (feb == 15) f->last = b;
        if (fec == 15) f->last = c;
    }
    push_vertex(f, a, 1);
    push_vertex(f, b, feb == 0 || (free_path && feb == 15));
    push_vertex(f, c, fec == 0 || (free_path && fec == 15));
    push_edge(f, b, a);
    push_edge(f, c, b);
    push_edge(f, a, c);
}

// What a table entry decodes to in the current state, compared with the wanted triangle.
static b32 table_entry_matches(const EncodeFifos* f, u32 aux, u32 a, u32 b, u32 c) {
    if (a != f->next) return 0;
    u32 n = f->next + 1;
    const u32 feb = aux >> 4, fec = aux & 15;
    const u32 rb = feb == 0 ? n++ : encode_fifo_vertex(f, feb);
    const u32 rc = fec == 0 ? n++ : encode_fifo_vertex(f, fec);
    return rb == b && rc == c;
}

// The free-path code of b or c: 0 for the next new vertex, 1 to 14 for a FIFO distance, 15 for a
// free index.
static u32 free_code(const EncodeFifos* f, u32 v, u32* next) {
    if (v == *next) {
        (*next)++;
        return 0;
    }
    u32 d = find_vertex(f, v, 1, 14);
    return d ? d : 15;
}

void mesh_index_stream_encode(ByteBuffer* out, const u16* indices, u32 index_count, u16* stored, u32* code_counts) {
    const u32 triangles = index_count / 3;
    for (u32 i = 0; i < index_count; ++i) stored[i] = 0;
    if (triangles == 0) return;
    EncodeFifos f;
    memset(&f, 0xFF, sizeof f.edges + sizeof f.vertices);
    f.edge_offset = f.vertex_offset = f.next = f.last = 0;
    // The header and one code byte per triangle, then the data bytes, then the code table.
    const u32 code_start = out->size + 1;
    byte_buffer_push(out, 0xE1);
    for (u32 t = 0; t < triangles; ++t) byte_buffer_push(out, 0);
    ByteBuffer data;
    byte_buffer_init(&data, out->allocator, 64);
    for (u32 t = 0; t < triangles; ++t) {
        const u32 tri[3] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
        u32 code = 0, a = tri[0], b = tri[1], c = tri[2];
        b32 done = 0;
        // A shared edge, in any rotation (fe 15 would make a code of 0xF0 or more).
        for (u32 r = 0; r < 3 && !done; ++r) {
            const u32 ra = tri[r], rb = tri[(r + 1) % 3], rc = tri[(r + 2) % 3];
            for (u32 fe = 0; fe < 15; ++fe) {
                const u32* e = f.edges[(f.edge_offset + 2 * ENCODE_FIFO_SIZE - 1 - fe) % ENCODE_FIFO_SIZE];
                if (e[0] != ra || e[1] != rb) continue;
                a = ra, b = rb, c = rc;
                code = fe << 4 | edge_third(&f, c, &data);
                push_edge(&f, c, b);
                push_edge(&f, a, c);
                done = 1;
                break;
            }
        }
        // A table code: the first vertex is the next new one, b and c as an entry of the table says.
        for (u32 r = 0; r < 3 && !done; ++r) {
            const u32 ra = tri[r], rb = tri[(r + 1) % 3], rc = tri[(r + 2) % 3];
            for (u32 k = 0; k < TABLE_CODES && !done; ++k) {
                if (!table_entry_matches(&f, k_code_table[k], ra, rb, rc)) continue;
                a = ra, b = rb, c = rc;
                code = 0xF0 + k;
                apply_triangle(&f, code, k_code_table[k], a, b, c);
                done = 1;
            }
        }
        if (!done) {
            u32 aux;
            if (a == 0 && b == 1 && c == 2 && f.next != 0) {
                // 0xFE with aux 0 restarts the new vertices at 0.
                code = 0xFE;
                aux = 0;
            } else {
                // 0xFE when a is the next new vertex, else 0xFF with a as a free index. An aux of 0
                // restarts the new vertices, so it is used only when that gives b and c.
                u32 next = f.next;
                code = a == next ? 0xFE : 0xFF;
                if (code == 0xFE) next++;
                u32 feb = free_code(&f, b, &next);
                u32 fec = free_code(&f, c, &next);
                if (code == 0xFF && feb == 0 && fec == 0 && !(b == 0 && c == 1)) fec = 15;
                aux = feb << 4 | fec;
            }
            byte_buffer_push(&data, (u8)aux);
            u32 last = f.last;
            if (code == 0xFF) put_varint_delta(&data, a, &last);
            if ((aux >> 4) == 15) put_varint_delta(&data, b, &last);
            if ((aux & 15) == 15) put_varint_delta(&data, c, &last);
            apply_triangle(&f, code, aux, a, b, c);
        }
        out->data[code_start + t] = (u8)code;
        if (code_counts) code_counts[code]++;
        stored[3 * t] = (u16)a;
        stored[3 * t + 1] = (u16)b;
        stored[3 * t + 2] = (u16)c;
    }
    byte_buffer_append(out, data.data, data.size);
    byte_buffer_append(out, k_code_table, sizeof k_code_table);
}

// ---------------------------------------------------------------------------------------------
// Vertex stream

u32 mesh_quantise(f32 t, u32 bits) {
    const f32 top = (f32)((1u << bits) - 1);
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    return (u32)(t * top + 0.5f);
}

struct VertexEncoder {
    const MeshStreamEncodeDesc* d;
    u32 corners;
    const i32* opposite;
    const u32* order;
    const i32* reach;
    const u32* vertex_of;  // the vertex of each decode-order entry
    Allocator* scratch;
};

// One predicted section: quantised values per decode-order entry, residuals against the decoder's
// prediction, entropy-coded into `out`.
static void encode_section(ByteBuffer* out, const VertexEncoder* e, const u16* quantised, u32 D, u32 bits) {
    const u32 n = e->d->vertex_count;
    u16* values = (u16*)allocator_alloc(e->scratch, (u64)n * D * sizeof(u16) + 2, 16, 0);
    i16* residuals = (i16*)allocator_alloc(e->scratch, (u64)n * D * sizeof(i16) + 2, 16, 0);
    for (u32 j = 0; j < n; ++j)
        for (u32 k = 0; k < D; ++k) values[j * D + k] = quantised[(u64)e->vertex_of[j] * D + k];
    u32 prediction[4];
    for (u32 j = 0; j < n; ++j) {
        if (j == 0) {
            for (u32 k = 0; k < D; ++k) prediction[k] = 0;
        } else {
            mesh_attribute_prediction(values, j, D, bits, e->d->indices, e->corners, e->opposite, e->order, e->reach,
                                      prediction);
        }
        for (u32 k = 0; k < D; ++k) residuals[j * D + k] = (i16)((i32)values[j * D + k] - (i32)prediction[k]);
    }
    entropy_encode_u16(out, residuals, n * D, e->scratch);
}

// Quantised values per vertex of `D` components from float arrays: t = (x - min) / extent.
static u16* quantise(const VertexEncoder* e, const f32* x, u32 D, u32 bits, const f32* min, const f32* extent) {
    const u32 n = e->d->vertex_count;
    u16* q = (u16*)allocator_alloc(e->scratch, (u64)n * D * sizeof(u16) + 2, 16, 0);
    for (u32 v = 0; v < n; ++v)
        for (u32 k = 0; k < D; ++k) q[v * D + k] = (u16)mesh_quantise((x[v * D + k] - min[k]) / extent[k], bits);
    return q;
}

b32 mesh_vertex_stream_encode(ByteBuffer* out, const MeshStreamEncodeDesc* d, Allocator* scratch) {
    const u32 n = d->vertex_count;
    if (n > MESH_STREAM_MAX_VERTICES) return 0;
    const u32 corners = d->index_count / 3 * 3;
    for (u32 i = 0; i < d->index_count; ++i)
        if (d->indices[i] >= n) return 0;
    i32* opposite = (i32*)allocator_alloc(scratch, (u64)corners * sizeof(i32) + 4, 16, 0);
    i32* vertex_corner = (i32*)allocator_alloc(scratch, (u64)n * sizeof(i32) + 4, 16, 0);
    u32* order = (u32*)allocator_alloc(scratch, (u64)n * sizeof(u32) + 4, 16, 0);
    i32* reach = (i32*)allocator_alloc(scratch, (u64)n * sizeof(i32) + 4, 16, 0);
    u32* vertex_of = (u32*)allocator_alloc(scratch, (u64)n * sizeof(u32) + 4, 16, 0);
    mesh_corner_table_build(d->indices, corners, n, opposite, vertex_corner, scratch);
    mesh_decode_order_build(d->indices, corners, n, opposite, vertex_corner, order, reach, scratch);
    for (u32 v = 0; v < n; ++v) vertex_of[order[v]] = v;
    const VertexEncoder e = {d, corners, opposite, order, reach, vertex_of, scratch};

    // Absent fixed attributes stand in as the packer's defaults.
    const v4* tangents = d->tangents;
    const v2* uv0 = d->uv0;
    if (!tangents) {
        v4* t = (v4*)allocator_alloc(scratch, (u64)n * sizeof(v4) + 16, 16, 0);
        for (u32 v = 0; v < n; ++v) t[v] = v4{1, 0, 0, 1};
        tangents = t;
    }
    if (!uv0) uv0 = (const v2*)allocator_alloc(scratch, (u64)n * sizeof(v2) + 16, 16, 1);

    const f32 pos_min[3] = {d->aabb_min.x, d->aabb_min.y, d->aabb_min.z};
    const f32 pos_ext[3] = {KX_MAX(d->aabb_max.x - d->aabb_min.x, 1e-7f), KX_MAX(d->aabb_max.y - d->aabb_min.y, 1e-7f),
                            KX_MAX(d->aabb_max.z - d->aabb_min.z, 1e-7f)};
    const f32 signed_min[4] = {-1, -1, -1, -1}, signed_ext[4] = {2, 2, 2, 2};
    const f32 uv_min[2] = {d->uv_min.x, d->uv_min.y};
    const f32 uv_ext[2] = {KX_MAX(d->uv_extent.x, 1e-7f), KX_MAX(d->uv_extent.y, 1e-7f)};
    const f32 unit_min[4] = {0, 0, 0, 0}, unit_ext[4] = {1, 1, 1, 1};

    ByteBuffer sections[8];
    u32 count = 0;
    for (u32 s = 0; s < 8; ++s) byte_buffer_init(&sections[s], scratch, 64);
    encode_section(&sections[count++], &e, quantise(&e, &d->positions->x, 3, 11, pos_min, pos_ext), 3, 11);
    encode_section(&sections[count++], &e, quantise(&e, &d->normals->x, 3, 8, signed_min, signed_ext), 3, 8);
    encode_section(&sections[count++], &e, quantise(&e, &tangents->x, 4, 8, signed_min, signed_ext), 4, 8);
    encode_section(&sections[count++], &e, quantise(&e, &uv0->x, 2, 12, uv_min, uv_ext), 2, 12);
    if (d->flags & SUBMESH_FLAG_UV1)
        encode_section(&sections[count++], &e, quantise(&e, &d->uv1->x, 2, 12, unit_min, unit_ext), 2, 12);
    if (d->flags & SUBMESH_FLAG_COLORS)
        encode_section(&sections[count++], &e, quantise(&e, &d->colors->x, 4, 8, unit_min, unit_ext), 4, 8);
    if (d->flags & SUBMESH_FLAG_SKINNED) {
        if (d->flags & SUBMESH_FLAG_JOINTS_16) {
            // Two byte planes in vertex order, no prediction.
            i16* low = (i16*)allocator_alloc(scratch, (u64)n * 4 * sizeof(i16) + 2, 16, 0);
            i16* high = (i16*)allocator_alloc(scratch, (u64)n * 4 * sizeof(i16) + 2, 16, 0);
            for (u32 i = 0; i < n * 4; ++i) {
                low[i] = (i16)(d->joint_indices[i] & 0xFF);
                high[i] = (i16)(d->joint_indices[i] >> 8);
            }
            ByteBuffer lo, hi;
            byte_buffer_init(&lo, scratch, 64);
            byte_buffer_init(&hi, scratch, 64);
            entropy_encode_u16(&lo, low, n * 4, scratch);
            entropy_encode_u16(&hi, high, n * 4, scratch);
            ByteBuffer* s = &sections[count++];
            byte_buffer_put_u32_le(s, lo.size);
            byte_buffer_put_u32_le(s, hi.size);
            byte_buffer_append(s, lo.data, lo.size);
            byte_buffer_append(s, hi.data, hi.size);
        } else {
            u16* q = (u16*)allocator_alloc(scratch, (u64)n * 4 * sizeof(u16) + 2, 16, 0);
            for (u32 i = 0; i < n * 4; ++i) q[i] = (u16)(d->joint_indices[i] & 0xFF);
            encode_section(&sections[count++], &e, q, 4, 8);
        }
        encode_section(&sections[count++], &e, quantise(&e, &d->joint_weights->x, 4, 8, unit_min, unit_ext), 4, 8);
    }
    byte_buffer_put_u32_le(out, count);
    for (u32 s = 0; s < count; ++s) byte_buffer_put_u32_le(out, sections[s].size);
    for (u32 s = 0; s < count; ++s) byte_buffer_append(out, sections[s].data, sections[s].size);
    return 1;
}
