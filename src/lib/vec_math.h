// Vector math: the 3-vector, quaternion and 4x4 matrix shared by animation, skinning and IK.
//
// Conventions:
// - v3 is (x, y, z); quat is (x, y, z, w) with w last and stands for a rotation when unit length.
// - mat4 is 16 f32 column by column: element (row r, column c) at index 4c + r; the translation is
//   the fourth column (indices 12 to 14). Points transform as matrix times column vector.
// - Transforms compose parent first (model = parent x child); rotations compose parent ⊗ child.
// Layouts are plain (alignment 4) so that the types can sit inside cooked blobs.
// Only what several modules need lives here; everything is inline and allocation-free.
#pragma once
#include "lib/base.h"

struct v3 {
    f32 x, y, z;
};
struct quat {
    f32 x, y, z, w;
};
struct mat4 {
    f32 m[16];
};
// An axis-aligned box: the minimum corner, then the maximum corner.
struct aabb {
    v3 min;
    v3 max;
};
static_assert(sizeof(v3) == 12 && sizeof(quat) == 16 && sizeof(mat4) == 64, "math types are packed f32");
static_assert(sizeof(aabb) == 24, "aabb is two v3");

static inline v3 v3_make(f32 x, f32 y, f32 z) { return v3{x, y, z}; }
static inline v3 v3_add(v3 a, v3 b) { return v3{a.x + b.x, a.y + b.y, a.z + b.z}; }
static inline v3 v3_sub(v3 a, v3 b) { return v3{a.x - b.x, a.y - b.y, a.z - b.z}; }
static inline v3 v3_scale(v3 a, f32 s) { return v3{a.x * s, a.y * s, a.z * s}; }
static inline v3 v3_neg(v3 a) { return v3{-a.x, -a.y, -a.z}; }
static inline f32 v3_dot(v3 a, v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline v3 v3_cross(v3 a, v3 b) { return v3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
static inline v3 v3_madd(v3 a, v3 b, f32 s) { return v3{a.x + b.x * s, a.y + b.y * s, a.z + b.z * s}; }  // a + b s
static inline f32 v3_at(v3 v, u32 i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }              // component i
static inline void v3_set_at(v3* v, u32 i, f32 x) { (i == 0 ? v->x : (i == 1 ? v->y : v->z)) = x; }
static inline f32 v3_length_sq(v3 a) { return v3_dot(a, a); }
static inline f32 v3_length(v3 a) { return __builtin_sqrtf(v3_dot(a, a)); }
// a / |a|, or the zero vector when |a| is 0.
static inline v3 v3_normalize_or_zero(v3 a) {
    f32 len = v3_length(a);
    return len > 0.0f ? v3_scale(a, 1.0f / len) : v3{0.0f, 0.0f, 0.0f};
}

static inline quat quat_identity(void) { return quat{0.0f, 0.0f, 0.0f, 1.0f}; }
static inline quat quat_conj(quat q) { return quat{-q.x, -q.y, -q.z, q.w}; }
static inline quat quat_neg(quat q) { return quat{-q.x, -q.y, -q.z, -q.w}; }
static inline f32 quat_dot(quat a, quat b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
static inline f32 quat_length(quat q) { return __builtin_sqrtf(quat_dot(q, q)); }
// Hamilton product a ⊗ b: applies b first, then a.
static inline quat quat_mul(quat a, quat b) {
    return quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
                a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// q / |q|, or the identity when the squared length is not above 0.
static inline quat quat_normalize_or_identity(quat q) {
    f32 d = quat_dot(q, q);
    if (!(d > 0.0f)) return quat_identity();
    f32 inv = 1.0f / __builtin_sqrtf(d);
    return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}
// q / |q|, or q itself (zero) when its length is 0: a zero rotation then maps vectors to zero.
static inline quat quat_normalize_or_zero(quat q) {
    f32 len = quat_length(q);
    if (!(len > 0.0f)) return quat{0.0f, 0.0f, 0.0f, 0.0f};
    f32 inv = 1.0f / len;
    return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}
// Rotates v by the unit quaternion q = (u, w): 2(u·v)u + (w² − u·u)v + 2w(u × v).
static inline v3 quat_rotate(quat q, v3 v) {
    v3 u = {q.x, q.y, q.z};
    v3 a = v3_scale(u, 2.0f * v3_dot(u, v));
    v3 b = v3_scale(v, q.w * q.w - v3_dot(u, u));
    v3 c = v3_scale(v3_cross(u, v), 2.0f * q.w);
    return v3_add(v3_add(a, b), c);
}

static inline mat4 mat4_identity(void) {
    mat4 r = {};
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
    return r;
}
static inline f32 mat4_at(const mat4* a, u32 row, u32 col) { return a->m[4 * col + row]; }
// a × b.
static inline mat4 mat4_mul(const mat4* a, const mat4* b) {
    mat4 r;
    for (u32 c = 0; c < 4; ++c) {
        for (u32 row = 0; row < 4; ++row) {
            f32 s = 0.0f;
            for (u32 k = 0; k < 4; ++k) s += a->m[4 * k + row] * b->m[4 * c + k];
            r.m[4 * c + row] = s;
        }
    }
    return r;
}
static inline v3 mat4_transform_point(const mat4* a, v3 p) {
    const f32* m = a->m;
    return v3{m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
              m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
              m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

// General 4x4 inverse: the adjugate divided by the determinant. A determinant of 0 (or not a
// number) gives the zero matrix.
static inline mat4 mat4_inverse(const mat4* a) {
    const f32* m = a->m;
    f32 inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    f32 det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    mat4 r = {};
    if (det == 0.0f || det != det) return r;
    f32 inv_det = 1.0f / det;
    for (u32 i = 0; i < 16; ++i) r.m[i] = inv[i] * inv_det;
    return r;
}
