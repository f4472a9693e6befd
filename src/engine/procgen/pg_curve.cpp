/*
 * Builds and evaluates one 3D curve at a time in double precision. The constructors zero a
 * PgCurve3 and fill only the fields of their kind, pg_curve3_eval switches on the kind, and the
 * f32 entry points narrow its result. Stepping by distance needs a fixed order:
 * pg_curve3_cache_arc (or pg_curve3_fill_arc into the caller's table) samples the curve at 201
 * evenly spaced t, then pg_curve3_arc_param inverts that table for pg_curve3_point_at and
 * pg_curve3_frames. The frames use finite-difference tangents and carry a normal from each point
 * to the next by the rotation between consecutive tangents; a closed curve also has its normals
 * twisted so the last frame meets the first.
 */
#include "engine/procgen/pg_curve.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "lib/log.h"

static inline v3d d3(v3 v) { return v3d{(f64)v.x, (f64)v.y, (f64)v.z}; }
static inline v3d d3_add(v3d a, v3d b) { return v3d{a.x + b.x, a.y + b.y, a.z + b.z}; }
static inline v3d d3_sub(v3d a, v3d b) { return v3d{a.x - b.x, a.y - b.y, a.z - b.z}; }
static inline v3d d3_scale(v3d a, f64 s) { return v3d{a.x * s, a.y * s, a.z * s}; }
static inline f64 d3_dot(v3d a, v3d b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline v3d d3_cross(v3d a, v3d b) { return v3d{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
static inline f64 d3_length(v3d a) { return sqrt(d3_dot(a, a)); }
// a / |a|, a zero length counting as 1.
static inline v3d d3_normalize(v3d a) {
    f64 len = d3_length(a);
    return d3_scale(a, 1.0 / (len == 0.0 ? 1.0 : len));
}

// Keeps the caller's pointer rather than the points, and the memset leaves arc null. A tension of
// 0 is stored as given and only read as 0.5 at evaluation.
void pg_catmull_rom_curve(PgCurve3* out, const v3* points, u32 count, b32 closed, PgCatmullRomType type,
                          f32 tension) {
    KX_ASSERTF(count >= 2, "assert triggered: pg_catmull_rom_curve: needs two points");
    memset(out, 0, sizeof(*out));
    out->kind = PG_CURVE_CATMULL_ROM;
    out->points = points;
    out->point_count = count;
    out->closed = closed;
    out->type = type;
    out->tension = tension;
}

void pg_curve_segment_line(PgCurve3* out, const v3* p0, const v3* p1) {
    memset(out, 0, sizeof(*out));
    out->kind = PG_CURVE_LINE;
    out->p0 = *p0;
    out->p1 = *p1;
}

void pg_curve_segment_cubic(PgCurve3* out, const v3* p0, const v3* p1, const v3* p2, const v3* p3) {
    memset(out, 0, sizeof(*out));
    out->kind = PG_CURVE_CUBIC;
    out->p0 = *p0;
    out->p1 = *p1;
    out->p2 = *p2;
    out->p3 = *p3;
}

// Cubic Hermite in power form: the value is p0 at u = 0 and p1 at u = 1, with slopes m0 and m1 at
// the two ends.
static f64 pg_hermite(f64 p0, f64 p1, f64 m0, f64 m1, f64 u) {
    f64 u2 = u * u, u3 = u2 * u;
    return p0 + m0 * u + (3.0 * (p1 - p0) - 2.0 * m0 - m1) * u2 + (2.0 * (p0 - p1) + m0 + m1) * u3;
}

// t picks segment d and local u. A closed curve has count segments, the extra one joining the last
// point to the first; an open one has count - 1. Example: open, 4 points, t = 0.5 gives x = 1.5,
// so d = 1 and u = 0.5, halfway from P[1] to P[2].
static v3d pg_catmull_rom_eval(const PgCurve3* c, f64 t) {
    i64 count = c->point_count;
    i64 segments = c->closed ? count : count - 1;
    f64 x = (f64)segments * t;
    f64 fd = floor(x);
    f64 u = x - fd;
    i64 d = (i64)fd;
    v3d pp, p0, p1, pn;
    const v3* P = c->points;
    if (c->closed) {
        // C's % truncates toward zero, so d is first moved to a positive equivalent to keep (d -
        // 1) % count non-negative. With count 4, d = 0 becomes 4, so pp is P[3]; d = -1 becomes 3.
        if (d <= 0) d += count * ((-d) / count + 1);
        pp = d3(P[(d - 1) % count]);
        p0 = d3(P[d % count]);
        p1 = d3(P[(d + 1) % count]);
        pn = d3(P[(d + 2) % count]);
    } else {
        if (d < 0) d = 0;
        if (d > count - 1) d = count - 1;
        // t = 1 lands on d = count - 1 with u = 0, which has no following point. It is rewritten
        // as the end of the last segment (d = count - 2, u = 1).
        if (u == 0.0 && d == count - 1) {
            d = count - 2;
            u = 1.0;
        }
        p0 = d3(P[d]);
        p1 = d3(P[d + 1]);
        // Neighbours missing at the open ends are mirrored: pp = 2 P[0] - P[1] and pn = 2 P[last]
        // - P[last - 1]. The end tangents then follow the end chords.
        pp = d > 0 ? d3(P[d - 1]) : d3_sub(d3_scale(d3(P[0]), 2.0), d3(P[1]));
        pn = d + 2 < count ? d3(P[d + 2]) : d3_sub(d3_scale(d3(P[count - 1]), 2.0), d3(P[count - 2]));
    }
    v3d m0, m1;
    if (c->type == PG_CATMULL_ROM_UNIFORM) {
        // The uniform tangent is s times the chord between the two neighbours, so tension 0 gives
        // the usual factor 0.5.
        f64 s = c->tension == 0.0f ? 0.5 : (f64)c->tension;
        m0 = d3_scale(d3_sub(p1, pp), s);
        m1 = d3_scale(d3_sub(pn, p0), s);
    } else {
        // e is applied to the squared distance, so each interval is |d|^(2e): |d| for chordal,
        // |d|^0.5 for centripetal and for any other type value. An interval under 1e-4 (coincident
        // points) is replaced by dt1, or by 1 for dt1 itself, which keeps the divisions finite.
        f64 e = c->type == PG_CATMULL_ROM_CHORDAL ? 0.5 : 0.25;
        f64 dt0 = pow(d3_dot(d3_sub(p0, pp), d3_sub(p0, pp)), e);
        f64 dt1 = pow(d3_dot(d3_sub(p1, p0), d3_sub(p1, p0)), e);
        f64 dt2 = pow(d3_dot(d3_sub(pn, p1), d3_sub(pn, p1)), e);
        if (dt1 < 1e-4) dt1 = 1.0;
        if (dt0 < 1e-4) dt0 = dt1;
        if (dt2 < 1e-4) dt2 = dt1;
        v3d a = d3_scale(d3_sub(p0, pp), 1.0 / dt0);
        v3d b = d3_scale(d3_sub(p1, pp), 1.0 / (dt0 + dt1));
        v3d cc = d3_scale(d3_sub(p1, p0), 1.0 / dt1);
        // The tangents come from the three knot intervals and are multiplied by dt1, which puts
        // them in terms of this segment's u in [0, 1] as pg_hermite expects.
        m0 = d3_scale(d3_add(d3_sub(a, b), cc), dt1);
        v3d a1 = d3_scale(d3_sub(p1, p0), 1.0 / dt1);
        v3d b1 = d3_scale(d3_sub(pn, p0), 1.0 / (dt1 + dt2));
        v3d c1 = d3_scale(d3_sub(pn, p1), 1.0 / dt2);
        m1 = d3_scale(d3_add(d3_sub(a1, b1), c1), dt1);
    }
    return v3d{pg_hermite(p0.x, p1.x, m0.x, m1.x, u), pg_hermite(p0.y, p1.y, m0.y, m1.y, u),
               pg_hermite(p0.z, p1.z, m0.z, m1.z, u)};
}

v3d pg_curve3_eval(const PgCurve3* c, f64 t) {
    switch (c->kind) {
        case PG_CURVE_CATMULL_ROM: return pg_catmull_rom_eval(c, t);
        case PG_CURVE_LINE:
            // At t == 1 the end point is returned as stored, not computed through the lerp, which
            // could round away from it.
            if (t == 1.0) return d3(c->p1);
            return d3_add(d3(c->p0), d3_scale(d3_sub(d3(c->p1), d3(c->p0)), t));
        case PG_CURVE_QUADRATIC: {
            f64 s = 1.0 - t;
            return d3_add(d3_add(d3_scale(d3(c->p0), s * s), d3_scale(d3(c->p1), 2.0 * s * t)), d3_scale(d3(c->p2), t * t));
        }
        case PG_CURVE_CUBIC: {
            f64 s = 1.0 - t;
            v3d r = d3_add(d3_scale(d3(c->p0), s * s * s), d3_scale(d3(c->p1), 3.0 * s * s * t));
            return d3_add(r, d3_add(d3_scale(d3(c->p2), 3.0 * s * t * t), d3_scale(d3(c->p3), t * t * t)));
        }
        // A null fn gives the origin. The callback receives t narrowed to f32.
        case PG_CURVE_FUNCTION: {
            v3 p = {0.0f, 0.0f, 0.0f};
            if (c->fn) c->fn(&p, (f32)t, c->user);
            return d3(p);
        }
        default: return v3d{0.0, 0.0, 0.0};
    }
}

static inline void pg_narrow(v3* out, v3d p) { *out = v3{(f32)p.x, (f32)p.y, (f32)p.z}; }

void pg_curve_point_at(v3* out, const PgCurve3* c, f32 t) { pg_narrow(out, pg_curve3_eval(c, (f64)t)); }

// Entry i is the polyline length through the samples at t = 0, 0.005, ..., i * 0.005. The last
// entry (i = 200, t = 1) therefore approximates the whole length. The table must hold
// PG_CURVE_ARC_ENTRIES doubles.
void pg_curve3_fill_arc(const PgCurve3* c, f64* table) {
    v3d prev = pg_curve3_eval(c, 0.0);
    table[0] = 0.0;
    for (u32 i = 1; i < PG_CURVE_ARC_ENTRIES; ++i) {
        v3d p = pg_curve3_eval(c, (f64)i * 0.005);
        table[i] = table[i - 1] + d3_length(d3_sub(p, prev));
        prev = p;
    }
}

u32 pg_curve3_cache_arc(PgCurve3* c, Allocator* a) {
    // Allocates only while arc is null, so caching again refills the same table in place.
    if (!c->arc) c->arc = (f64*)allocator_alloc(a, PG_CURVE_ARC_ENTRIES * sizeof(f64), 16, 0);
    pg_curve3_fill_arc(c, c->arc);
    return PG_CURVE_ARC_ENTRIES - 1;
}

// s is a fraction of the total length and x the matching distance. The binary search ends with
// high on the last entry below x; an exact hit returns its t at once. Otherwise t is interpolated
// linearly between entries i and i + 1, with i clamped to [0, 199]. Example: a total of 10 and s =
// 0.5 give x = 5; with table[100] = 4.9 and table[101] = 5.1 the result is (100 + 0.5) * 0.005 =
// 0.5025.
f64 pg_curve3_arc_param(const f64* table, f64 s) {
    f64 x = s * table[PG_CURVE_ARC_ENTRIES - 1];
    i32 low = 0, high = PG_CURVE_ARC_ENTRIES - 1;
    while (low <= high) {
        i32 mid = low + (high - low) / 2;
        if (table[mid] < x) low = mid + 1;
        else if (table[mid] > x) high = mid - 1;
        else return (f64)mid * 0.005;
    }
    i32 i = high;
    if (i < 0) i = 0;
    if (i > PG_CURVE_ARC_ENTRIES - 2) i = PG_CURVE_ARC_ENTRIES - 2;
    return ((f64)i + (x - table[i]) / (table[i + 1] - table[i])) * 0.005;
}

void pg_curve3_point_at(v3* out, const PgCurve3* c, f32 s) {
    f64 t = (f64)s;
    // A line's t is already proportional to its length, so lines need no table.
    if (c->kind != PG_CURVE_LINE) {
        KX_ASSERTF(c->arc, "assert triggered: pg_curve3_point_at: call pg_curve3_cache_arc first");
        t = pg_curve3_arc_param(c->arc, (f64)s);
    }
    pg_narrow(out, pg_curve3_eval(c, t));
}

// The line tangent is exact. Other kinds take a central difference of ±1e-4, which becomes
// one-sided where it is clamped to [0, 1], and normalise it.
v3d pg_curve3_tangent(const PgCurve3* c, f64 t) {
    if (c->kind == PG_CURVE_LINE) return d3_normalize(d3_sub(d3(c->p1), d3(c->p0)));
    v3d a = pg_curve3_eval(c, fmin(t + 1e-4, 1.0));
    v3d b = pg_curve3_eval(c, fmax(t - 1e-4, 0.0));
    return d3_normalize(d3_sub(a, b));
}

// Rodrigues rotation matrix about k by angle, counter-clockwise looking down k. k must be unit
// length for the result to be a rotation.
v3d pg_rotate_axis(v3d v, v3d k, f64 angle) {
    f64 c = cos(angle), s = sin(angle), ic = 1.0 - c;
    return v3d{(k.x * k.x * ic + c) * v.x + (k.x * k.y * ic - k.z * s) * v.y + (k.x * k.z * ic + k.y * s) * v.z,
               (k.x * k.y * ic + k.z * s) * v.x + (k.y * k.y * ic + c) * v.y + (k.y * k.z * ic - k.x * s) * v.z,
               (k.x * k.z * ic - k.y * s) * v.x + (k.y * k.z * ic + k.x * s) * v.y + (k.z * k.z * ic + c) * v.z};
}

static f64 pg_clamp_unit(f64 x) { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

// The tangents are taken at n + 1 points spaced evenly by arc length. With n = 0 there is one
// frame, at s = 0.
void pg_curve3_frames(const PgCurve3* c, const f64* table, u32 n, b32 closed, v3d* T, v3d* N, v3d* B) {
    for (u32 i = 0; i <= n; ++i) {
        f64 s = n ? (f64)i / (f64)n : 0.0;
        f64 t = c->kind == PG_CURVE_LINE ? s : pg_curve3_arc_param(table, s);
        T[i] = pg_curve3_tangent(c, t);
    }
    // The first normal comes from the axis along which the first tangent is smallest.
    f64 ax = isfinite(T[0].x) ? fabs(T[0].x) : DBL_MAX, ay = fabs(T[0].y), az = fabs(T[0].z);
    v3d e;
    if (!(az > fmin(ax, ay))) e = v3d{0.0, 0.0, 1.0};
    else if (ay > ax) e = v3d{1.0, 0.0, 0.0};
    else e = v3d{0.0, 1.0, 0.0};
    // v is perpendicular to both T[0] and the chosen axis, so N[0] = T[0] x v lies in their plane
    // and is perpendicular to T[0]; B[0] completes the frame.
    v3d v = d3_normalize(d3_cross(T[0], e));
    N[0] = d3_cross(T[0], v);
    B[0] = d3_cross(T[0], N[0]);
    // Each normal is the previous one rotated about T[i-1] x T[i] by the angle between the two
    // tangents, so it follows the curve without twisting. When the tangents are nearly parallel
    // the normal is copied unchanged.
    for (u32 i = 1; i <= n; ++i) {
        N[i] = N[i - 1];
        v3d a = d3_cross(T[i - 1], T[i]);
        f64 len = d3_length(a);
        if (len > 2.220446049250313e-16) N[i] = pg_rotate_axis(N[i], d3_scale(a, 1.0 / len), acos(pg_clamp_unit(d3_dot(T[i - 1], T[i]))));
        B[i] = d3_cross(T[i], N[i]);
    }
    // For a closed curve, the angle left between N[0] and N[n] is spread evenly: frame i turns
    // about T[i] by i * step. The sign of step comes from which side of N[0] N[n] lies when
    // looking along T[0].
    if (closed && n > 0) {
        f64 step = acos(pg_clamp_unit(d3_dot(N[0], N[n]))) / (f64)n;
        if (d3_dot(d3_cross(N[0], N[n]), T[0]) > 0.0) step = -step;
        for (u32 i = 1; i <= n; ++i) {
            N[i] = pg_rotate_axis(N[i], T[i], (f64)i * step);
            B[i] = d3_cross(T[i], N[i]);
        }
    }
}
