/*
 * Stateless arithmetic for instances: building the GPU draw record from a pool entry, world bounds
 * and matrices from a WorldTransform, the reverse decomposition of a matrix, and the LOD coverage
 * check. rotation_scale is the single place where rotation and scale combine. Both
 * renderer_transform_bounds and renderer_transform_matrix build on its column-major 3x3.
 * renderer_matrix_decompose undoes it: it splits the column lengths from the axes and rebuilds the
 * quaternion with quat_from_axes.
 */
#include "engine/rendering/models/renderer_instance_math.h"

#include <math.h>

#include "engine/rendering/models/mesh_pack.h"

// x goes in the low 16 bits and y in the high 16.
u32 renderer_pack_half2(v2 v) { return (u32)mesh_pack_half(v.x) | (u32)mesh_pack_half(v.y) << 16; }

RendererDrawData renderer_draw_data_make(const GeometryPoolEntry* g, u32 material_slot, i32 bone_base, u32 transform_offset) {
    RendererDrawData d = {};
    d.vertex_base = g->vertices.offset;
    d.vertex_stride = g->vertex_stride;
    d.material_slot = material_slot;
    d.bone_base = bone_base;
    d.bounds_min = g->bounds_min;
    // The extent is the geometry box's max minus min. Together with bounds_min it gives the range
    // that vertex positions were quantised against.
    d.bounds_extent = v3_sub(g->bounds_max, g->bounds_min);
    d.uv_min = renderer_pack_half2(g->uv_min);
    d.uv_extent = renderer_pack_half2(g->uv_extent);
    // -1 and 0 mean that no blendshapes are attached.
    d.blendshape_offset = -1;
    d.blendshape_weights = 0;
    // Only the six stream bits of the format flags are kept. The LOD bits and the projection
    // override start clear, and bits 24 to 31 are set.
    d.packed_flags = (geometry_pool_entry_format_flags(g) & RENDERER_DRAW_STREAM_BITS) | RENDERER_DRAW_CREATION_BITS;
    d.transform_offset = transform_offset;
    return d;
}

WorldTransform renderer_transform_or_identity(const WorldTransform* t) {
    // Only all three scales exactly 0 count as unset. A single zero axis is returned as given.
    if (t && !(t->scale.x == 0.0f && t->scale.y == 0.0f && t->scale.z == 0.0f)) return *t;
    // Zero position, identity quaternion (w = 1) and unit scale.
    return WorldTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
}

// Rotation times scale, column by column (3x3, element (row r, column c) at 3c + r). The rotation
// is that of q with the factor 2 / |q|^2, so an unnormalised quaternion still rotates; a zero one
// gives no rotation.
static void rotation_scale(const WorldTransform* t, f32 out[9]) {
    quat q = t->rotation;
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // For a unit quaternion s is 2. A zero quaternion gives s = 0, every product below is 0, and r
    // is the identity.
    f32 s = n > 0.0f ? 2.0f / n : 0.0f;
    f32 xx = q.x * q.x * s, yy = q.y * q.y * s, zz = q.z * q.z * s;
    f32 xy = q.x * q.y * s, xz = q.x * q.z * s, yz = q.y * q.z * s;
    f32 wx = q.w * q.x * s, wy = q.w * q.y * s, wz = q.w * q.z * s;
    // r is stored column-major: its first three entries are column 0.
    const f32 r[9] = {1 - yy - zz, xy + wz, xz - wy, xy - wz, 1 - xx - zz, yz + wx, xz + wy, yz - wx, 1 - xx - yy};
    const f32 scale[3] = {t->scale.x, t->scale.y, t->scale.z};
    for (u32 c = 0; c < 3; ++c)
        for (u32 row = 0; row < 3; ++row) out[3 * c + row] = r[3 * c + row] * scale[c];
}

aabb renderer_transform_bounds(const aabb* local, const WorldTransform* t) {
    f32 m[9];
    rotation_scale(t, m);
    aabb out;
    for (u32 i = 0; i < 3; ++i) {
        f32 lo = v3_at(t->position, i), hi = lo;
        for (u32 j = 0; j < 3; ++j) {
            // Each term of a linear map is smallest at one end of the interval and largest at the
            // other, and a negative entry swaps the ends. Example: an entry of -2 with min 1 and
            // max 3 gives a = -2 and b = -6, so lo gains -6 and hi gains -2.
            f32 a = m[3 * j + i] * v3_at(local->min, j), b = m[3 * j + i] * v3_at(local->max, j);
            lo += a < b ? a : b;
            hi += a < b ? b : a;
        }
        v3_set_at(&out.min, i, lo);
        v3_set_at(&out.max, i, hi);
    }
    return out;
}

mat4 renderer_transform_matrix(const WorldTransform* t) {
    f32 m[9];
    rotation_scale(t, m);
    mat4 out = {};
    for (u32 c = 0; c < 3; ++c)
        for (u32 row = 0; row < 3; ++row) out.m[4 * c + row] = m[3 * c + row];
    out.m[12] = t->position.x;
    out.m[13] = t->position.y;
    out.m[14] = t->position.z;
    out.m[15] = 1.0f;
    return out;
}

static quat quat_from_axes(const v3 axis[3]) {
    // Element (row r, column c) of the rotation is component r of axis c.
    f32 m00 = axis[0].x, m11 = axis[1].y, m22 = axis[2].z;
    f32 trace = m00 + m11 + m22;
    quat q;
    // The branch is chosen by the trace or the largest diagonal element, so the square root taken
    // is the largest available, and the division by it is kept away from zero.
    if (trace >= 0.0f) {
        f32 w = sqrtf(trace + 1.0f) * 0.5f, f = 0.25f / w;
        q = quat{(axis[1].z - axis[2].y) * f, (axis[2].x - axis[0].z) * f, (axis[0].y - axis[1].x) * f, w};
    } else if (m00 >= m11 && m00 >= m22) {
        f32 x = sqrtf(1.0f + m00 - m11 - m22) * 0.5f, f = 0.25f / x;
        q = quat{x, (axis[1].x + axis[0].y) * f, (axis[2].x + axis[0].z) * f, (axis[1].z - axis[2].y) * f};
    } else if (m11 >= m22) {
        f32 y = sqrtf(1.0f + m11 - m00 - m22) * 0.5f, f = 0.25f / y;
        q = quat{(axis[1].x + axis[0].y) * f, y, (axis[2].y + axis[1].z) * f, (axis[2].x - axis[0].z) * f};
    } else {
        f32 z = sqrtf(1.0f + m22 - m00 - m11) * 0.5f, f = 0.25f / z;
        q = quat{(axis[2].x + axis[0].z) * f, (axis[2].y + axis[1].z) * f, z, (axis[0].y - axis[1].x) * f};
    }
    return q;
}

WorldTransform renderer_matrix_decompose(const mat4* m) {
    WorldTransform t;
    t.position = v3{m->m[12], m->m[13], m->m[14]};
    v3 axis[3];
    f32 scale[3];
    for (u32 c = 0; c < 3; ++c) {
        v3 col = {m->m[4 * c], m->m[4 * c + 1], m->m[4 * c + 2]};
        // The column lengths are the scales. A zero column gets a zero axis instead of dividing by
        // 0.
        scale[c] = sqrtf(v3_dot(col, col));
        axis[c] = scale[c] > 0.0f ? v3_scale(col, 1.0f / scale[c]) : v3{0, 0, 0};
    }
    // A negative determinant means a reflection. Negating all three axes flips the sign in 3D, so
    // the axes become a rotation. Example: diag(-1, 1, 1) gives scales (-1, -1, -1) and axes (1,
    // 0, 0), (0, -1, 0), (0, 0, -1), a half turn about x.
    if (v3_dot(v3_cross(axis[0], axis[1]), axis[2]) < 0.0f) {
        for (u32 c = 0; c < 3; ++c) {
            scale[c] = -scale[c];
            axis[c] = v3_neg(axis[c]);
        }
    }
    t.scale = v3{scale[0], scale[1], scale[2]};
    t.rotation = quat_from_axes(axis);
    return t;
}

b32 renderer_lod_coverages_valid(const ModelLodDesc* lods, u32 count, u32* bad_level) {
    // The previous coverage starts at the largest finite f32, so the first entry only has to be
    // below it.
    f32 previous = 3.4028235e38f;
    for (u32 i = 0; i < count; ++i) {
        // The test is written as a negated >, so a NaN coverage also fails, since every comparison
        // with NaN is false.
        if (!(previous > lods[i].switch_coverage)) {
            *bad_level = i + 1;
            return 0;
        }
        previous = lods[i].switch_coverage;
    }
    return 1;
}
