// Four-wide f32 arithmetic for the solver's contact batches: one f32 per contact lane, over the
// SSE2 baseline of x86-64. Masks are all-ones or all-zero lanes from the compares; select picks
// per lane. Everything is inline and rounds exactly like the scalar code (no fused operations).
#pragma once
#include <emmintrin.h>

#include "lib/base.h"

typedef __m128 f32x4;

static inline f32x4 f32x4_splat(f32 v) { return _mm_set1_ps(v); }
static inline f32x4 f32x4_zero(void) { return _mm_setzero_ps(); }
static inline f32x4 f32x4_load(const f32* p) { return _mm_loadu_ps(p); }
static inline void f32x4_store(f32* p, f32x4 v) { _mm_storeu_ps(p, v); }
static inline f32x4 f32x4_make(f32 a, f32 b, f32 c, f32 d) { return _mm_setr_ps(a, b, c, d); }
static inline f32 f32x4_lane(f32x4 v, int k) {
    f32 t[4];
    _mm_storeu_ps(t, v);
    return t[k];
}
static inline f32x4 f32x4_add(f32x4 a, f32x4 b) { return _mm_add_ps(a, b); }
static inline f32x4 f32x4_sub(f32x4 a, f32x4 b) { return _mm_sub_ps(a, b); }
static inline f32x4 f32x4_mul(f32x4 a, f32x4 b) { return _mm_mul_ps(a, b); }
static inline f32x4 f32x4_div(f32x4 a, f32x4 b) { return _mm_div_ps(a, b); }
static inline f32x4 f32x4_sqrt(f32x4 a) { return _mm_sqrt_ps(a); }
static inline f32x4 f32x4_neg(f32x4 a) { return _mm_sub_ps(_mm_setzero_ps(), a); }
static inline f32x4 f32x4_min(f32x4 a, f32x4 b) { return _mm_min_ps(a, b); }
static inline f32x4 f32x4_max(f32x4 a, f32x4 b) { return _mm_max_ps(a, b); }
static inline f32x4 f32x4_gt(f32x4 a, f32x4 b) { return _mm_cmpgt_ps(a, b); }
static inline f32x4 f32x4_ge(f32x4 a, f32x4 b) { return _mm_cmpge_ps(a, b); }
static inline f32x4 f32x4_lt(f32x4 a, f32x4 b) { return _mm_cmplt_ps(a, b); }
static inline f32x4 f32x4_le(f32x4 a, f32x4 b) { return _mm_cmple_ps(a, b); }
static inline f32x4 f32x4_eq(f32x4 a, f32x4 b) { return _mm_cmpeq_ps(a, b); }
static inline f32x4 f32x4_neq(f32x4 a, f32x4 b) { return _mm_cmpneq_ps(a, b); }
static inline f32x4 f32x4_and(f32x4 a, f32x4 b) { return _mm_and_ps(a, b); }
static inline f32x4 f32x4_or(f32x4 a, f32x4 b) { return _mm_or_ps(a, b); }
// mask ? a : b, per lane.
static inline f32x4 f32x4_select(f32x4 mask, f32x4 a, f32x4 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
static inline b32 f32x4_any(f32x4 mask) { return _mm_movemask_ps(mask) != 0; }

struct f32x4_v3 {
    f32x4 x, y, z;
};

static inline f32x4_v3 f32x4_v3_add(f32x4_v3 a, f32x4_v3 b) {
    return f32x4_v3{f32x4_add(a.x, b.x), f32x4_add(a.y, b.y), f32x4_add(a.z, b.z)};
}
static inline f32x4_v3 f32x4_v3_sub(f32x4_v3 a, f32x4_v3 b) {
    return f32x4_v3{f32x4_sub(a.x, b.x), f32x4_sub(a.y, b.y), f32x4_sub(a.z, b.z)};
}
static inline f32x4_v3 f32x4_v3_scale(f32x4_v3 a, f32x4 s) {
    return f32x4_v3{f32x4_mul(a.x, s), f32x4_mul(a.y, s), f32x4_mul(a.z, s)};
}
static inline f32x4_v3 f32x4_v3_mul(f32x4_v3 a, f32x4_v3 b) {
    return f32x4_v3{f32x4_mul(a.x, b.x), f32x4_mul(a.y, b.y), f32x4_mul(a.z, b.z)};
}
// Summed in the order x, y, z like v3_dot.
static inline f32x4 f32x4_v3_dot(f32x4_v3 a, f32x4_v3 b) {
    return f32x4_add(f32x4_add(f32x4_mul(a.x, b.x), f32x4_mul(a.y, b.y)), f32x4_mul(a.z, b.z));
}
static inline f32x4_v3 f32x4_v3_cross(f32x4_v3 a, f32x4_v3 b) {
    return f32x4_v3{f32x4_sub(f32x4_mul(a.y, b.z), f32x4_mul(a.z, b.y)),
                    f32x4_sub(f32x4_mul(a.z, b.x), f32x4_mul(a.x, b.z)),
                    f32x4_sub(f32x4_mul(a.x, b.y), f32x4_mul(a.y, b.x))};
}

struct f32x4_quat {
    f32x4 x, y, z, w;
};

// q / |q|, or the identity in lanes whose squared length is not above 0 (as
// quat_normalize_or_identity).
static inline f32x4_quat f32x4_quat_normalize_or_identity(f32x4_quat q) {
    const f32x4 d = f32x4_add(f32x4_add(f32x4_add(f32x4_mul(q.x, q.x), f32x4_mul(q.y, q.y)), f32x4_mul(q.z, q.z)),
                              f32x4_mul(q.w, q.w));
    const f32x4 ok = f32x4_gt(d, f32x4_zero());
    const f32x4 inv = f32x4_div(f32x4_splat(1.0f), f32x4_sqrt(f32x4_select(ok, d, f32x4_splat(1.0f))));
    return f32x4_quat{f32x4_and(ok, f32x4_mul(q.x, inv)), f32x4_and(ok, f32x4_mul(q.y, inv)),
                      f32x4_and(ok, f32x4_mul(q.z, inv)), f32x4_select(ok, f32x4_mul(q.w, inv), f32x4_splat(1.0f))};
}

// Rotates v by the unit quaternion q = (u, w): 2(u·v)u + (w² − u·u)v + 2w(u × v), in the same
// order of operations as quat_rotate.
static inline f32x4_v3 f32x4_quat_rotate(f32x4_quat q, f32x4_v3 v) {
    const f32x4_v3 u = {q.x, q.y, q.z};
    const f32x4 two = f32x4_splat(2.0f);
    f32x4_v3 a = f32x4_v3_scale(u, f32x4_mul(two, f32x4_v3_dot(u, v)));
    f32x4_v3 b = f32x4_v3_scale(v, f32x4_sub(f32x4_mul(q.w, q.w), f32x4_v3_dot(u, u)));
    f32x4_v3 c = f32x4_v3_scale(f32x4_v3_cross(u, v), f32x4_mul(two, q.w));
    return f32x4_v3_add(f32x4_v3_add(a, b), c);
}
