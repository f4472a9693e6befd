#include "engine/rendering/features/trails/trail_tessellate.h"

#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "lib/thread_context.h"

static const f32 k_trail_two_pi = 6.2831853f;

static v3 trail_lerp3(v3 a, v3 b, f32 f) { return v3_madd(a, v3_sub(b, a), f); }
static f32 trail_clampf(f32 x, f32 lo, f32 hi) { return x < lo ? lo : (x > hi ? hi : x); }
// fminf and fmaxf (a NaN gives way to the other operand; of two equal values, x), inline: without
// SSE4 the compiler calls the library for them, and the record loop needs eight a record.
static inline f32 trail_minf(f32 x, f32 y) { return x <= y ? x : (y == y ? y : x); }
static inline f32 trail_maxf(f32 x, f32 y) { return x >= y ? x : (y == y ? y : x); }

// T x (0,1,0) when T is mostly along X, else T x (1,0,0); normalised (zero stays zero).
static v3 trail_fallback_normal(v3 t) {
    v3 axis = fabsf(t.x) >= 0.9f ? v3_make(0.0f, 1.0f, 0.0f) : v3_make(1.0f, 0.0f, 0.0f);
    return v3_normalize_or_zero(v3_cross(t, axis));
}

f32 trail_catmull_rom(f32 x0, f32 x1, f32 x2, f32 x3, f32 c) {
    f32 c2 = c * c;
    f32 c3 = c2 * c;
    return 0.5f * (2.0f * x1 + (x2 - x0) * c + (2.0f * x0 - 5.0f * x1 + 4.0f * x2 - x3) * c2 +
                   (3.0f * x1 - x0 - 3.0f * x2 + x3) * c3);
}

v3 trail_catmull_rom_point(v3 p0, v3 p1, v3 p2, v3 p3, f32 t) {
    f32 d01 = v3_length(v3_sub(p1, p0));
    f32 d12 = v3_length(v3_sub(p2, p1));
    f32 d23 = v3_length(v3_sub(p3, p2));
    if (d01 < 1e-9f || d12 < 1e-9f || d23 < 1e-9f) return p1;
    t = trail_clampf(t, 0.0f, 1.0f);
    f32 t0 = -d01, t1 = 0.0f, t2 = d12, t3 = d12 + d23;
    f32 x = t * d12;
    v3 a1 = v3_add(v3_scale(p0, (t1 - x) / (t1 - t0)), v3_scale(p1, (x - t0) / (t1 - t0)));
    v3 a2 = v3_add(v3_scale(p1, (t2 - x) / (t2 - t1)), v3_scale(p2, (x - t1) / (t2 - t1)));
    v3 a3 = v3_add(v3_scale(p2, (t3 - x) / (t3 - t2)), v3_scale(p3, (x - t2) / (t3 - t2)));
    v3 b1 = v3_add(v3_scale(a1, (t2 - x) / (t2 - t0)), v3_scale(a2, (x - t0) / (t2 - t0)));
    v3 b2 = v3_add(v3_scale(a2, (t3 - x) / (t3 - t1)), v3_scale(a3, (x - t1) / (t3 - t1)));
    return v3_add(v3_scale(b1, (t2 - x) / (t2 - t1)), v3_scale(b2, (x - t1) / (t2 - t1)));
}

// The 16 dense points of one sample segment, the same values as trail_catmull_rom_point at t = j / 16
// (operation for operation, four points to a vector register, so the spine does not depend on
// which of the two computed it), and the distance of each point from the one before it (`previous`
// before the first). Per segment rather than per point: the knot spacings are the segment's own.
// This is where a long trail spends its frame: 16 points for every stored sample, every frame.
static void trail_dense_segment(v3 p0, v3 p1, v3 p2, v3 p3, v3 previous, v3* out, f32* step) {
    enum { D = TRAIL_DENSE_PER_SEGMENT };
    static_assert(D % 4 == 0, "whole vectors of dense points");
    alignas(16) f32 x_[D], y_[D], z_[D];
    const f32 d01 = v3_length(v3_sub(p1, p0));
    const f32 d12 = v3_length(v3_sub(p2, p1));
    const f32 d23 = v3_length(v3_sub(p3, p2));
    if (d01 < 1e-9f || d12 < 1e-9f || d23 < 1e-9f) {
        for (u32 j = 0; j < D; ++j) {
            x_[j] = p1.x;
            y_[j] = p1.y;
            z_[j] = p1.z;
        }
    } else {
        // The knots -d01, 0, d12, d12 + d23; t = j / 16 needs no clamping.
        const __m128 t0 = _mm_set1_ps(-d01), t1 = _mm_set1_ps(0.0f), t2 = _mm_set1_ps(d12),
                     t3 = _mm_set1_ps(d12 + d23);
        const __m128 a1d = _mm_sub_ps(t1, t0), a2d = _mm_sub_ps(t2, t1), a3d = _mm_sub_ps(t3, t2);
        const __m128 b1d = _mm_sub_ps(t2, t0), b2d = _mm_sub_ps(t3, t1);
        for (u32 j = 0; j < D; j += 4) {
            const __m128 t = _mm_div_ps(_mm_set_ps((f32)(j + 3), (f32)(j + 2), (f32)(j + 1), (f32)j), _mm_set1_ps((f32)D));
            const __m128 x = _mm_mul_ps(t, t2);
            const __m128 a1p = _mm_div_ps(_mm_sub_ps(t1, x), a1d), a1q = _mm_div_ps(_mm_sub_ps(x, t0), a1d);
            const __m128 a2p = _mm_div_ps(_mm_sub_ps(t2, x), a2d), a2q = _mm_div_ps(_mm_sub_ps(x, t1), a2d);
            const __m128 a3p = _mm_div_ps(_mm_sub_ps(t3, x), a3d), a3q = _mm_div_ps(_mm_sub_ps(x, t2), a3d);
            const __m128 b1p = _mm_div_ps(_mm_sub_ps(t2, x), b1d), b1q = _mm_div_ps(_mm_sub_ps(x, t0), b1d);
            const __m128 b2p = _mm_div_ps(_mm_sub_ps(t3, x), b2d), b2q = _mm_div_ps(_mm_sub_ps(x, t1), b2d);
            const __m128 cp = _mm_div_ps(_mm_sub_ps(t2, x), a2d), cq = _mm_div_ps(_mm_sub_ps(x, t1), a2d);
            const f32 q0[3] = {p0.x, p0.y, p0.z}, q1[3] = {p1.x, p1.y, p1.z}, q2[3] = {p2.x, p2.y, p2.z},
                      q3[3] = {p3.x, p3.y, p3.z};
            f32* dst[3] = {x_, y_, z_};
            for (u32 c = 0; c < 3; ++c) {
                const __m128 c0 = _mm_set1_ps(q0[c]), c1 = _mm_set1_ps(q1[c]), c2 = _mm_set1_ps(q2[c]),
                             c3 = _mm_set1_ps(q3[c]);
                const __m128 a1 = _mm_add_ps(_mm_mul_ps(c0, a1p), _mm_mul_ps(c1, a1q));
                const __m128 a2 = _mm_add_ps(_mm_mul_ps(c1, a2p), _mm_mul_ps(c2, a2q));
                const __m128 a3 = _mm_add_ps(_mm_mul_ps(c2, a3p), _mm_mul_ps(c3, a3q));
                const __m128 b1 = _mm_add_ps(_mm_mul_ps(a1, b1p), _mm_mul_ps(a2, b1q));
                const __m128 b2 = _mm_add_ps(_mm_mul_ps(a2, b2p), _mm_mul_ps(a3, b2q));
                _mm_store_ps(dst[c] + j, _mm_add_ps(_mm_mul_ps(b1, cp), _mm_mul_ps(b2, cq)));
            }
        }
    }
    for (u32 j = 0; j < D; j += 4) {
        // The point before each: `previous`, then the points of this segment.
        const __m128 x = _mm_load_ps(x_ + j), y = _mm_load_ps(y_ + j), z = _mm_load_ps(z_ + j);
        const __m128 xb = j ? _mm_loadu_ps(x_ + j - 1) : _mm_set_ps(x_[2], x_[1], x_[0], previous.x);
        const __m128 yb = j ? _mm_loadu_ps(y_ + j - 1) : _mm_set_ps(y_[2], y_[1], y_[0], previous.y);
        const __m128 zb = j ? _mm_loadu_ps(z_ + j - 1) : _mm_set_ps(z_[2], z_[1], z_[0], previous.z);
        const __m128 dx = _mm_sub_ps(x, xb), dy = _mm_sub_ps(y, yb), dz = _mm_sub_ps(z, zb);
        _mm_storeu_ps(step + j,
                      _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz))));
    }
    for (u32 j = 0; j < D; ++j) out[j] = v3{x_[j], y_[j], z_[j]};
}

static b32 trail_same_position(v3 a, v3 b) { return memcmp(&a, &b, sizeof(v3)) == 0; }

// Segment i's four control positions of a strip of k samples are equal, bit for bit, to those of
// segment j of the cached strip of kc samples (at the cache's start, its own first sample stands
// in for the one before, as it did when the segment was built).
static b32 trail_same_segment(const TrailSample* s, u32 k, u32 i, const v3* c, u32 kc, u32 j) {
    return trail_same_position(s[i].position, c[j]) && trail_same_position(s[i + 1].position, c[j + 1]) &&
           trail_same_position(s[i > 0 ? i - 1 : 0].position, c[j > 0 ? j - 1 : 0]) &&
           trail_same_position(s[i + 2 < k ? i + 2 : k - 1].position, c[j + 2 < kc ? j + 2 : kc - 1]);
}

// Builds the spine of the strip's k sample segments in the cache's arrays (the last point and its
// step are the caller's). First the cache drops the samples before the one that lines up with the
// strip's first two (a full history shifts by one a frame, expiry drops more), in one move; then
// each segment whose control positions match the cached segment at the same place is kept, and
// the others are evaluated. The first cached segment after such a drop was built with a sample
// now gone, so it is evaluated again. The step into a segment's first point is always measured
// again: the segment before it may be new.
static void trail_spine_from_cache(TrailSpineCache* c, const TrailSample* s, u32 k) {
    enum { D = TRAIL_DENSE_PER_SEGMENT };
    u32 kc = c->count;
    u32 shift = kc;
    for (u32 o = 0; o + 1 < kc; ++o)
        if (trail_same_position(c->positions[o], s[0].position) && trail_same_position(c->positions[o + 1], s[1].position)) {
            shift = o;
            break;
        }
    if (shift == kc) {
        kc = 0;
    } else if (shift > 0) {
        kc -= shift;
        memmove(c->positions, c->positions + shift, sizeof(v3) * kc);
        memmove(c->dense, c->dense + shift * D, sizeof(v3) * ((kc - 1) * D + 1));
        memmove(c->steps, c->steps + shift * D, sizeof(f32) * ((kc - 1) * D + 1));
    }
    for (u32 i = 0; i + 1 < k; ++i) {
        v3* out = c->dense + i * D;
        f32* step = c->steps + i * D;
        if (i + 1 < kc && (i > 0 || shift == 0) && trail_same_segment(s, k, i, c->positions, kc, i)) {
            step[0] = i > 0 ? v3_length(v3_sub(out[0], out[-1])) : 0.0f;
        } else {
            trail_dense_segment(s[i > 0 ? i - 1 : 0].position, s[i].position, s[i + 1].position,
                                s[i + 2 < k ? i + 2 : k - 1].position, i > 0 ? out[-1] : v3{}, out, step);
        }
    }
    for (u32 i = 0; i < k; ++i) c->positions[i] = s[i].position;
    c->count = k;
}

static f32 trail_channel(const TrailSample* s, u32 i, u32 channel) {
    const f32* c = &s[i].color.x;
    return c[channel];
}

// Record count of a strip, at most `capacity`. The turning sum only grows, so it stops as soon as
// it alone reaches the cap (one acosf per dense point is most of the adaptive count's cost); each
// dense segment's direction is found once and serves both points it joins.
static u32 trail_record_count(const TrailStripParams* p, u32 k, const v3* g, u32 n, f32 length, u32 capacity) {
    if (p->segments != 0) {
        u32 fixed = (k - 1) * p->segments + 1;
        return fixed < capacity ? fixed : capacity;
    }
    u32 cap = TRAIL_ADAPTIVE_PER_SEGMENT * (k - 1) + 1;
    if (cap > capacity) cap = capacity;
    u32 q = n / 8;
    f32 distance = 0.0f;
    for (u32 i = 0; i < 9; ++i) distance += v3_length(v3_sub(g[i * q], p->eye));
    distance /= 9.0f;
    f32 spacing = trail_minf(trail_maxf(0.02f * distance, 0.02f), 1.0f);
    u32 by_length = (u32)floorf(length / spacing);
    if (by_length + 2 >= cap) return cap;
    // floor(4.7619047 A) + 2 >= cap exactly when 4.7619047 A >= cap - 2 (a whole number).
    const f32 enough = (f32)(cap - 2);
    f32 turning = 0.0f;
    v3 d_in = v3_normalize_or_zero(v3_sub(g[1], g[0]));
    for (u32 u = 1; u + 1 < n; ++u) {
        v3 d_out = v3_normalize_or_zero(v3_sub(g[u + 1], g[u]));
        turning += acosf(trail_clampf(v3_dot(d_in, d_out), -1.0f, 1.0f));
        d_in = d_out;
        if ((u & 15) == 0 && 4.7619047f * turning >= enough) return cap;
    }
    u32 by_turning = (u32)floorf(4.7619047f * turning);
    u32 count = (by_turning > by_length ? by_turning : by_length) + 2;
    return count < cap ? count : cap;
}

TrailStripFrame trail_tessellate_strip(const TrailSample* s, u32 k, const TrailStripParams* p, TrailGpuSample* out,
                                       u32 capacity) {
    TrailStripFrame frame = {};
    if (!s || !out || k <= 1 || capacity <= 1) return frame;
    v3 lo = s[0].position, hi = s[0].position;
    for (u32 i = 1; i < k; ++i) {
        lo = v3_make(trail_minf(lo.x, s[i].position.x), trail_minf(lo.y, s[i].position.y),
                     trail_minf(lo.z, s[i].position.z));
        hi = v3_make(trail_maxf(hi.x, s[i].position.x), trail_maxf(hi.y, s[i].position.y),
                     trail_maxf(hi.z, s[i].position.z));
    }
    if (v3_length(v3_sub(hi, lo)) < 1e-5f) return frame;

    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Arena* arena = scope.arena;

    // Dense spine: 16 points per sample segment, then the last sample. With a cache that can hold
    // the strip, the spine and its steps are built in the cache's arrays; otherwise in scratch, the
    // steps in place of the lengths.
    u32 n = TRAIL_DENSE_PER_SEGMENT * (k - 1) + 1;
    TrailSpineCache* cache = p->spine && p->spine->capacity >= k ? p->spine : nullptr;
    v3* g = cache ? cache->dense : (v3*)arena_alloc(arena, sizeof(v3) * n, 16, 0);
    f32* h = (f32*)arena_alloc(arena, sizeof(f32) * n, 16, 0);
    f32* step = cache ? cache->steps : h;
    if (cache) trail_spine_from_cache(cache, s, k);
    else
        for (u32 i = 0; i + 1 < k; ++i)
            trail_dense_segment(s[i > 0 ? i - 1 : 0].position, s[i].position, s[i + 1].position,
                                s[i + 2 < k ? i + 2 : k - 1].position, i > 0 ? g[i * TRAIL_DENSE_PER_SEGMENT - 1] : v3{},
                                g + i * TRAIL_DENSE_PER_SEGMENT, step + i * TRAIL_DENSE_PER_SEGMENT);
    g[n - 1] = s[k - 1].position;
    step[n - 1] = v3_length(v3_sub(g[n - 1], g[n - 2]));
    h[0] = 0.0f;
    for (u32 i = 1; i < n; ++i) h[i] = h[i - 1] + step[i];
    f32 length = h[n - 1];
    if (length < 1e-6f) {
        temp_end(&scope);
        return frame;
    }

    u32 count = trail_record_count(p, k, g, n, length, capacity);
    if (count < 2) {
        temp_end(&scope);
        return frame;
    }

    v3* pos = (v3*)arena_alloc(arena, sizeof(v3) * count, 16, 0);
    f32* arc = (f32*)arena_alloc(arena, sizeof(f32) * count, 16, 0);
    v3* tan = (v3*)arena_alloc(arena, sizeof(v3) * count, 16, 0);
    v3* nrm = (v3*)arena_alloc(arena, sizeof(v3) * count, 16, 0);

    // Resample at even arc positions.
    u32 j = 0;
    for (u32 w = 0; w < count; ++w) {
        f32 at = (f32)w * length / (f32)(count - 1);
        while (j + 2 < n && at > h[j + 1]) ++j;
        f32 span = h[j + 1] - h[j];
        f32 f = span > 1e-9f ? (at - h[j]) / span : 0.0f;
        pos[w] = trail_lerp3(g[j], g[j + 1], trail_clampf(f, 0.0f, 1.0f));
        arc[w] = at;
    }

    for (u32 w = 0; w < count; ++w) {
        v3 t = v3_sub(pos[w + 1 < count ? w + 1 : count - 1], pos[w > 0 ? w - 1 : 0]);
        if (v3_length_sq(t) < 1e-12f && w + 1 < count) t = v3_sub(pos[w + 1], pos[w]);
        if (v3_length_sq(t) < 1e-12f && w > 0) t = v3_sub(pos[w], pos[w - 1]);
        if (v3_length_sq(t) < 1e-12f) t = w > 0 ? tan[w - 1] : v3_make(0.0f, 0.0f, 1.0f);
        tan[w] = v3_normalize_or_zero(t);
    }

    // Rotation-minimising frame by double reflection.
    if (p->has_reference && v3_length_sq(p->reference_normal) > 1e-8f) {
        v3 r = v3_sub(p->reference_normal, v3_scale(tan[0], v3_dot(tan[0], p->reference_normal)));
        f32 len = v3_length(r);
        nrm[0] = len > 1e-6f ? v3_scale(r, 1.0f / len) : trail_fallback_normal(tan[0]);
    } else {
        nrm[0] = trail_fallback_normal(tan[0]);
    }
    for (u32 w = 1; w < count; ++w) {
        v3 a1 = v3_sub(pos[w], pos[w - 1]);
        f32 c1 = v3_dot(a1, a1);
        v3 r = nrm[w - 1];
        if (c1 >= 1e-12f) {
            v3 r_l = v3_sub(r, v3_scale(a1, (2.0f / c1) * v3_dot(a1, r)));
            v3 t_l = v3_sub(tan[w - 1], v3_scale(a1, (2.0f / c1) * v3_dot(a1, tan[w - 1])));
            v3 a2 = v3_sub(tan[w], t_l);
            f32 c2 = v3_dot(a2, a2);
            r = c2 >= 1e-12f ? v3_sub(r_l, v3_scale(a2, (2.0f / c2) * v3_dot(a2, r_l))) : r_l;
        }
        r = v3_sub(r, v3_scale(tan[w], v3_dot(r, tan[w])));
        f32 len = v3_length(r);
        nrm[w] = len > 1e-8f ? v3_scale(r, 1.0f / len) : trail_fallback_normal(tan[w]);
    }

    f32 uv_length = p->uv_length > 0.0f ? p->uv_length : 1.0f;
    f32 scale_head = p->width_scale_head > 0.0f ? p->width_scale_head : 1.0f;
    f32 scale_tail = p->width_scale_tail > 0.0f ? p->width_scale_tail : 1.0f;
    v3 previous = {};
    u32 kk = 0;
    for (u32 w = 0; w < count; ++w) {
        f32 u_w = arc[w] / length;
        v3 t = tan[w];
        // The frame's side, unless the sample orientation replaces it (then it is not needed).
        v3 side;
        b32 oriented = 0;
        if (p->orientation == 2) {
            f32 at = u_w * (f32)(k - 1);
            u32 i = (u32)floorf(at);
            if (i > k - 1) i = k - 1;
            u32 i2 = i + 1 < k ? i + 1 : k - 1;
            v3 o = trail_lerp3(s[i].orientation, s[i2].orientation, at - (f32)i);
            if (v3_length_sq(o) > 1e-8f) {
                v3 c = v3_cross(t, v3_scale(o, 1.0f / v3_length(o)));
                if (v3_length_sq(c) > 1e-8f) {
                    side = v3_scale(c, 1.0f / v3_length(c));
                    oriented = 1;
                }
            }
        }
        if (!oriented) side = v3_normalize_or_zero(v3_cross(t, nrm[w]));
        if (p->orientation == 0) {
            v3 e = v3_sub(p->eye, pos[w]);
            v3 c = v3_cross(t, e);
            f32 e_len = v3_length(e);
            f32 c_len = v3_length(c);
            f32 beta = trail_clampf(5.0f * (e_len > 1e-8f ? c_len / e_len : 0.0f) - 0.25f, 0.0f, 1.0f);
            if (beta > 0.0f) {
                v3 cn = c_len > 1e-8f ? v3_scale(c, 1.0f / c_len) : c;
                if (v3_dot(cn, side) < 0.0f) cn = v3_neg(cn);
                v3 b = v3_add(v3_scale(cn, beta), v3_scale(side, 1.0f - beta));
                b = v3_sub(b, v3_scale(t, v3_dot(b, t)));
                f32 b_len = v3_length(b);
                if (b_len > 1e-6f) side = v3_scale(b, 1.0f / b_len);
            }
        }
        if (w > 0 && v3_dot(side, previous) < 0.0f) side = v3_neg(side);
        previous = side;
        if (p->twist != 0.0f) {
            f32 theta = p->twist * k_trail_two_pi * u_w;
            side = v3_add(v3_scale(side, cosf(theta)), v3_scale(v3_cross(t, side), sinf(theta)));
        }

        while (kk + 2 < k && arc[w] > h[TRAIL_DENSE_PER_SEGMENT * (kk + 1)]) ++kk;
        f32 h0 = h[TRAIL_DENSE_PER_SEGMENT * kk];
        f32 span = h[TRAIL_DENSE_PER_SEGMENT * (kk + 1)] - h0;
        f32 c = trail_clampf(span > 1e-9f ? (arc[w] - h0) / span : 0.0f, 0.0f, 1.0f);
        u32 i0 = kk > 0 ? kk - 1 : 0, i1 = kk, i2 = kk + 1, i3 = kk + 2 < k ? kk + 2 : k - 1;
        f32 half_width = 0.5f * trail_catmull_rom(s[i0].width, s[i1].width, s[i2].width, s[i3].width, c) *
                         (scale_tail + (scale_head - scale_tail) * u_w);
        f32 color[4];
        for (u32 ch = 0; ch < 4; ++ch) {
            f32 a = trail_channel(s, i1, ch), b = trail_channel(s, i2, ch);
            f32 v = trail_catmull_rom(trail_channel(s, i0, ch), a, b, trail_channel(s, i3, ch), c);
            color[ch] = trail_clampf(v, trail_minf(a, b), trail_maxf(a, b));
        }
        color[3] = trail_clampf(color[3], 0.0f, 1.0f);
        f32 u = u_w;
        if (p->uv_mode == 1) u = arc[w] / uv_length;
        else if (p->uv_mode == 2) u = (arc[w] - length) / uv_length;

        TrailGpuSample* r = &out[w];
        r->position = pos[w];
        r->u = u;
        r->side = v3_scale(side, half_width);
        r->pad = 0.0f;
        r->color = v4{color[0], color[1], color[2], color[3]};
    }

    v3 last_side = out[count - 1].side;
    f32 last_len = v3_length(last_side);
    if (last_len > 1e-8f) {
        last_side = v3_scale(last_side, 1.0f / last_len);
        if (p->check_side && v3_dot(last_side, p->previous_side) < 0.0f) {
            for (u32 w = 0; w < count; ++w) out[w].side = v3_neg(out[w].side);
            last_side = v3_neg(last_side);
        }
    }
    frame.count = count;
    frame.last_normal = nrm[count - 1];
    frame.last_side = last_side;
    temp_end(&scope);
    return frame;
}

TrailStripFrame trail_tessellate_strips(const TrailSample* samples, u32 n, const TrailStripParams* params,
                                        TrailGpuSample* out, u32 capacity) {
    TrailStripFrame result = {};
    if (!samples || !out || !params || n <= 1 || capacity <= 1) return result;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    TrailSample* loop = (TrailSample*)arena_alloc(scope.arena, sizeof(TrailSample) * TRAIL_LOOP_SCRATCH, 16, 0);
    TrailStripParams p = *params;
    u32 written = 0;
    u32 begin = 0;
    while (begin < n) {
        u32 end = begin + 1;
        while (end < n && !samples[end].new_strip) ++end;
        const TrailSample* strip = samples + begin;
        u32 k = end - begin;
        begin = end;
        if (k <= 1 || capacity < written + 2) continue;
        if (strip[0].closed && k > 2) {
            f32 total = 0.0f;
            for (u32 i = 0; i + 1 < k; ++i) total += v3_length(v3_sub(strip[i + 1].position, strip[i].position));
            f32 gap = v3_length(v3_sub(strip[k - 1].position, strip[0].position));
            if (gap <= 1.75f * total / (f32)(k - 1) && k + 1 <= TRAIL_LOOP_SCRATCH) {
                memcpy(loop, strip, sizeof(TrailSample) * k);
                loop[k] = strip[0];
                loop[k].new_strip = 0;
                strip = loop;
                k += 1;
            }
        }
        TrailStripFrame f = trail_tessellate_strip(strip, k, &p, out + written, capacity - written);
        p.spine = nullptr;
        if (f.count > 1) {
            if (written > 0) {
                out[written - 1].side = v3{};
                out[written - 1].pad = 0.0f;
                out[written].side = v3{};
                out[written].pad = 0.0f;
            }
            result.last_normal = f.last_normal;
            result.last_side = f.last_side;
            p.reference_normal = f.last_normal;
            p.previous_side = f.last_side;
            p.has_reference = 1;
            p.check_side = 1;
            written += f.count;
        }
    }
    result.count = written;
    temp_end(&scope);
    return result;
}
