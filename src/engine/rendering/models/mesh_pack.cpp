/*
 * Packs float vertex attributes into the pool's word format. mesh_pack_vertex_stride counts the
 * words a description needs, and mesh_pack_vertices walks the vertices, writing four fixed words
 * and then each optional word in the same order the stride counts them. Both functions test the
 * same pointers and flags, so they agree on the layout. The shared encoders turn each value into
 * its field: unorm16 over a range, unorm8, half float, octahedral normal, 10-bit and snorm16
 * fields, and byte weights.
 */
#include "engine/rendering/models/mesh_pack.h"

#include <math.h>
#include <string.h>

static const FieldDesc MeshPackVerticesDesc_fields[] = {
    REFLECT_FIELD(MeshPackVerticesDesc, vertex_count, FIELD_KIND_U32),
    REFLECT_FIELD(MeshPackVerticesDesc, colors_f16, FIELD_KIND_B32),
    REFLECT_FIELD(MeshPackVerticesDesc, joint_index_bits, FIELD_KIND_U32),
    REFLECT_FIELD(MeshPackVerticesDesc, pos_min, FIELD_KIND_VEC3),
    REFLECT_FIELD(MeshPackVerticesDesc, pos_extent, FIELD_KIND_VEC3),
    REFLECT_FIELD(MeshPackVerticesDesc, uv_min, FIELD_KIND_VEC2),
    REFLECT_FIELD(MeshPackVerticesDesc, uv_extent, FIELD_KIND_VEC2),
};
REFLECT_TYPE_NOT_PORTABLE(MeshPackVerticesDesc, MeshPackVerticesDesc_fields,
                          "positions, normals, tangents, uvs, uvs1, colors, aux, outline_normals, joint_indices, "
                          "joint_weights: pointer (8 bytes on 64-bit, 4 on wasm32)");

u32 mesh_pack_vertex_stride(const MeshPackVerticesDesc* d) {
    // The four fixed words are always there. Example: skinned with 8-bit joints, uv1 and byte
    // colours gives 4 + 1 + 1 + 2 = 8, where the last 2 are the joint word and the weights word.
    u32 stride = 4;
    if (d->uvs1) stride += 1;
    if (d->colors) stride += d->colors_f16 ? 2 : 1;
    if (d->aux) stride += 1;
    if (d->outline_normals) stride += 1;
    if (d->joint_indices) stride += d->joint_index_bits == 16 ? 3 : 2;
    return stride;
}

static f32 clamp_f32(f32 x, f32 lo, f32 hi) {
    // NaN fails both tests and lands on lo.
    if (!(x >= lo)) return lo;
    return x > hi ? hi : x;
}

u32 mesh_pack_unorm16(f32 x, f32 min, f32 inv_extent) {
    f32 n = clamp_f32((x - min) * inv_extent, 0.0f, 1.0f);
    // Adding 0.5 before the truncating cast rounds to nearest. Example: x halfway through the
    // range gives n = 0.5, and 0.5 × 65535 + 0.5 = 32768.
    return (u32)(n * 65535.0f + 0.5f);
}

u32 mesh_pack_unorm8(f32 c) { return (u32)(clamp_f32(c, 0.0f, 1.0f) * 255.0f + 0.5f); }

u16 mesh_pack_half(f32 x) {
    u32 bits;
    memcpy(&bits, &x, 4);
    u32 sign = (bits >> 16) & 0x8000u;
    u32 exponent = (bits >> 23) & 0xFF;
    u32 mantissa = bits & 0x7FFFFF;
    // The exponent is re-biased from 127 to 15. Exponents under 113 (below 2^-14) give signed
    // zero, so no subnormal halves are made. Exponents above 142 give infinity, and so do infinity
    // and NaN inputs. Example: 1.0f has exponent 127, which gives (127 − 112) << 10 = 0x3C00 with
    // an empty mantissa.
    if (exponent < 113) return (u16)sign;
    if (exponent > 142) return (u16)(sign | 0x7C00u);
    return (u16)(sign | (exponent - 112) << 10 | mantissa >> 13);
}

v2 mesh_octahedral(v3 n) {
    f32 l1 = fabsf(n.x) + fabsf(n.y) + fabsf(n.z);
    // A true division: a multiply by the single-precision reciprocal lands one unit off in about one
    // normal of 200 and the packed bytes would no longer match the cooked reference.
    f32 d = l1 > 1e-7f ? l1 : 1e-7f;
    f32 x = n.x / d, y = n.y / d;
    // A negative or NaN z folds the point over the diamond's edges, so the whole sphere lands in
    // [-1, 1] squared. A zero vector is divided by the 1e-7 floor and comes out as (0, 0).
    if (!(n.z >= 0.0f)) {
        f32 sx = x >= 0.0f ? 1.0f : -1.0f, sy = y >= 0.0f ? 1.0f : -1.0f;
        f32 ox = (1.0f - fabsf(y)) * sx;
        f32 oy = (1.0f - fabsf(x)) * sy;
        x = ox;
        y = oy;
    }
    return v2{x, y};
}

// a in [-1, 1] to 10 bits: -1 gives 0, 1 gives 1023.
static u32 pack_10(f32 a) { return (u32)(i32)(clamp_f32(a, -1.0f, 1.0f) * 511.5f + 512.0f) & 0x3FFu; }

static u32 pack_snorm16(f32 a) { return (u32)(u16)(i16)(i32)(clamp_f32(a, -1.0f, 1.0f) * 32767.0f); }

static u32 pack_snorm16_round(f32 a) { return (u32)(u16)(i16)(i32)roundf(clamp_f32(a, -1.0f, 1.0f) * 32767.0f); }

u32 mesh_pack_weights(f32 w0, f32 w1, f32 w2, f32 w3) {
    f32 w[4] = {w0, w1, w2, w3};
    f32 s = w0 + w1 + w2 + w3;
    // A zero, negative or NaN sum gives an all-zero weights word.
    if (!(s > 0.0f)) return 0;
    u32 q[4];
    u32 sum = 0, largest = 0;
    for (u32 k = 0; k < 4; ++k) {
        q[k] = (u32)(i32)(w[k] / s * 255.0f + 0.5f);
        sum += q[k];
        if (w[k] > w[largest]) largest = k;
    }
    // The rounding error goes onto the largest weight (the first one on ties), so the bytes sum to
    // exactly 255. Example: 0.5, 0.5, 0, 0 rounds to 128 + 128 = 256, and the unsigned wrap of 255
    // − 256 lowers byte 0 to 127.
    q[largest] += 255u - sum;
    return (q[0] & 0xFF) | (q[1] & 0xFF) << 8 | (q[2] & 0xFF) << 16 | (q[3] & 0xFF) << 24;
}

void mesh_pack_vertices(u32* out, const MeshPackVerticesDesc* d) {
    const u32 stride = mesh_pack_vertex_stride(d);
    const v3 inv_pos = {1.0f / d->pos_extent.x, 1.0f / d->pos_extent.y, 1.0f / d->pos_extent.z};
    const v2 inv_uv = {1.0f / d->uv_extent.x, 1.0f / d->uv_extent.y};
    for (u32 v = 0; v < d->vertex_count; ++v) {
        // The offset is taken in u64 so vertex × stride cannot wrap for large counts.
        u32* w = out + (u64)v * stride;
        v3 p = d->positions[v];
        // Word 0 holds x and y. z shares word 1 with the normal's x in the high half.
        w[0] = mesh_pack_unorm16(p.x, d->pos_min.x, inv_pos.x) | mesh_pack_unorm16(p.y, d->pos_min.y, inv_pos.y) << 16;
        v2 o = mesh_octahedral(d->normals[v]);
        w[1] = mesh_pack_unorm16(p.z, d->pos_min.z, inv_pos.z) | pack_snorm16(o.x) << 16;
        v4 t = d->tangents ? d->tangents[v] : v4{1, 0, 0, 1};
        // Word 2 layout: bits 0–9 hold normal y, bits 10–19 and 20–29 hold tangent x and y, bit 30
        // is set when tangent z is not negative, and bit 31 is set when w is not negative. Only
        // the sign of z is kept, not its size.
        w[2] = pack_10(o.y) | pack_10(t.x) << 10 | pack_10(t.y) << 20 | (u32)(t.z >= 0.0f) << 30 | (u32)(t.w >= 0.0f) << 31;
        v2 uv = d->uvs ? d->uvs[v] : v2{0, 0};
        w[3] = mesh_pack_unorm16(uv.x, d->uv_min.x, inv_uv.x) | mesh_pack_unorm16(uv.y, d->uv_min.y, inv_uv.y) << 16;
        u32 at = 4;
        if (d->uvs1) {
            v2 u1 = d->uvs1[v];
            // uv1 is packed over the fixed range [0, 1], not over the submesh's uv range.
            w[at++] = mesh_pack_unorm16(u1.x, 0.0f, 1.0f) | mesh_pack_unorm16(u1.y, 0.0f, 1.0f) << 16;
        }
        if (d->colors) {
            v4 c = d->colors[v];
            if (d->colors_f16) {
                w[at++] = (u32)mesh_pack_half(c.x) | (u32)mesh_pack_half(c.y) << 16;
                w[at++] = (u32)mesh_pack_half(c.z) | (u32)mesh_pack_half(c.w) << 16;
            } else {
                w[at++] = mesh_pack_unorm8(c.x) | mesh_pack_unorm8(c.y) << 8 | mesh_pack_unorm8(c.z) << 16 |
                          mesh_pack_unorm8(c.w) << 24;
            }
        }
        if (d->aux) w[at++] = d->aux[v];
        if (d->outline_normals) {
            v2 on = mesh_octahedral(d->outline_normals[v]);
            // The outline normal rounds to nearest, while the main normal's x truncates toward
            // zero.
            w[at++] = pack_snorm16_round(on.x) | pack_snorm16_round(on.y) << 16;
        }
        if (d->joint_indices) {
            const u16* j = d->joint_indices + (u64)v * 4;
            if (d->joint_index_bits == 16) {
                w[at++] = (u32)j[0] | (u32)j[1] << 16;
                w[at++] = (u32)j[2] | (u32)j[3] << 16;
            } else {
                // 8-bit joints keep only the low byte of each index.
                w[at++] = (u32)(j[0] & 0xFF) | (u32)(j[1] & 0xFF) << 8 | (u32)(j[2] & 0xFF) << 16 | (u32)(j[3] & 0xFF) << 24;
            }
            v4 wt = d->joint_weights[v];
            w[at++] = mesh_pack_weights(wt.x, wt.y, wt.z, wt.w);
        }
    }
}
