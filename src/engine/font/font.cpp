/*
 * Turns glyph outlines into multi-channel signed distance fields and packs them as RGBA8 glyph
 * cells. msdf_render_glyph drives the pipeline: msdf_load_glyph_shape builds a shape from outline
 * points, pushes cusps apart and turns contours around if an outside point reads as inside;
 * msdf_fit_glyph_cell picks scale, size and translation; msdf_edge_coloring_simple gives each edge
 * a channel mask; msdf_generate_mtsdf measures per-channel and true distances for every texel,
 * fixes signs with scanline fill and flattens artifact texels; msdf_quantize writes bytes. Every
 * buffer comes from the caller's allocator and none is freed here.
 */
#include "engine/font/font.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

// --- Small vector helpers -----------------------------------------------------------------------

static inline MsdfVec2 v2(f64 x, f64 y) { return MsdfVec2{x, y}; }
static inline MsdfVec2 v_add(MsdfVec2 a, MsdfVec2 b) { return v2(a.x + b.x, a.y + b.y); }
static inline MsdfVec2 v_sub(MsdfVec2 a, MsdfVec2 b) { return v2(a.x - b.x, a.y - b.y); }
static inline MsdfVec2 v_mul(MsdfVec2 a, f64 k) { return v2(a.x * k, a.y * k); }
static inline MsdfVec2 v_neg(MsdfVec2 a) { return v2(-a.x, -a.y); }
static inline f64 v_dot(MsdfVec2 a, MsdfVec2 b) { return a.x * b.x + a.y * b.y; }
static inline f64 v_cross(MsdfVec2 a, MsdfVec2 b) { return a.x * b.y - a.y * b.x; }
static inline f64 v_len(MsdfVec2 a) { return sqrt(a.x * a.x + a.y * a.y); }
static inline b32 v_eq(MsdfVec2 a, MsdfVec2 b) { return a.x == b.x && a.y == b.y; }
static inline b32 v_zero(MsdfVec2 a) { return a.x == 0 && a.y == 0; }
// A zero vector stays zero, so a degenerate direction gives 0 in every dot and cross product
// rather than NaN.
static inline MsdfVec2 v_unit(MsdfVec2 a) {
    f64 l = v_len(a);
    return l == 0 ? v2(0, 0) : v2(a.x / l, a.y / l);
}
// s a + t b with s = 1 - t.
static inline MsdfVec2 v_mix(MsdfVec2 a, MsdfVec2 b, f64 t) {
    f64 s = 1 - t;
    return v2(s * a.x + t * b.x, s * a.y + t * b.y);
}
// Maps 0 to -1, so a distance built as nonzero_sign(...) * length never takes sign 0 and always
// falls on one side.
static inline f64 nonzero_sign(f64 v) { return v > 0 ? 1.0 : -1.0; }
// Three-way sign: -1, 0 or 1, used where a tie must be seen as a tie.
static inline i32 sign_of(f64 v) { return (v > 0) - (v < 0); }

// Finite "infinity" for distances and bounds: large enough that no real distance reaches it, small
// enough that adding a pixel step or negating it stays an ordinary number.
static const f64 MSDF_FAR = 1e240;

// The last point of an edge of kind 1 to 3.
static inline MsdfVec2 edge_end(const MsdfEdge* e) { return e->p[e->kind]; }

// The point and direction at t = 0 and t = 1 of any kind, equal to msdf_edge_point and
// msdf_edge_direction there (they reduce to these exactly for finite points), without the general
// evaluation: the per-pixel loop asks for them for every edge it looks at.
static inline MsdfVec2 edge_start(const MsdfEdge* e) {
    // Unknown kinds give the origin, the same as msdf_edge_point's default case.
    return e->kind >= MSDF_EDGE_LINE && e->kind <= MSDF_EDGE_CUBIC ? e->p[0] : MsdfVec2{0, 0};
}
static inline MsdfVec2 edge_finish(const MsdfEdge* e) {
    return e->kind >= MSDF_EDGE_LINE && e->kind <= MSDF_EDGE_CUBIC ? e->p[e->kind] : MsdfVec2{0, 0};
}
// For t = 0 this is what msdf_edge_direction returns: p1 - p0, or the chord p2 - p0 when the first
// control point sits on the start of a quadratic or cubic.
static inline MsdfVec2 edge_start_direction(const MsdfEdge* e) {
    if (e->kind < MSDF_EDGE_LINE || e->kind > MSDF_EDGE_CUBIC) return v2(0, 0);
    MsdfVec2 d = v_sub(e->p[1], e->p[0]);
    return e->kind != MSDF_EDGE_LINE && v_zero(d) ? v_sub(e->p[2], e->p[0]) : d;
}
// For t = 1: p[k] - p[k-1], or p[k] - p[k-2] when the last control point sits on the end, matching
// msdf_edge_direction's quadratic and cubic fallbacks.
static inline MsdfVec2 edge_end_direction(const MsdfEdge* e) {
    u32 k = e->kind;
    if (k < MSDF_EDGE_LINE || k > MSDF_EDGE_CUBIC) return v2(0, 0);
    MsdfVec2 d = v_sub(e->p[k], e->p[k - 1]);
    return k != MSDF_EDGE_LINE && v_zero(d) ? v_sub(e->p[k], e->p[k - 2]) : d;
}

// Every allocation in this file goes through here with 16-byte alignment.
static void* msdf_alloc(Allocator* a, u64 bytes) { return allocator_alloc(a, bytes, 16, 1); }

// --- Shapes ---------------------------------------------------------------------------------------

static void contour_append(MsdfContour* c, u32 kind, MsdfVec2 p0, MsdfVec2 p1, MsdfVec2 p2, MsdfVec2 p3) {
    KX_ASSERT(c->count < c->cap);
    MsdfEdge* e = &c->edges[c->count++];
    e->kind = kind;
    e->colour = MSDF_WHITE;
    e->p[0] = p0;
    e->p[1] = p1;
    e->p[2] = p2;
    e->p[3] = p3;
}

// Adds the closing line only when the contour has edges and the pen is not already back at the
// start; a null contour (no move seen yet) is ignored.
static void contour_close(MsdfContour* c, MsdfVec2 current, MsdfVec2 start) {
    if (c && c->count > 0 && !v_eq(current, start)) contour_append(c, MSDF_EDGE_LINE, current, start, v2(0, 0), v2(0, 0));
}

// Returns 1 when at least one contour was opened, even if it ended up with no edges. Each move
// opens a contour whose edge array is sized in advance, so contour_append never grows it.
i32 msdf_shape_from_outline(MsdfShape* s, const MsdfOutlinePoint* points, i32 count, Allocator* a) {
    u32 moves = 0;
    for (i32 i = 0; i < count; ++i) moves += points[i].kind == MSDF_OUTLINE_MOVE;
    // At least one slot is allocated, so the pointer is usable even for an outline with no moves.
    s->contours = (MsdfContour*)msdf_alloc(a, sizeof(MsdfContour) * (moves ? moves : 1));
    s->contour_count = 0;
    s->contour_cap = moves;
    MsdfVec2 current = v2(0, 0), start = v2(0, 0), zero = v2(0, 0);
    MsdfContour* c = nullptr;
    // Points before the first move find c null: they only move the pen and make no edge.
    for (i32 i = 0; i < count; ++i) {
        const MsdfOutlinePoint* op = &points[i];
        switch (op->kind) {
        case MSDF_OUTLINE_MOVE: {
            contour_close(c, current, start);
            KX_ASSERT(s->contour_count < s->contour_cap);
            u32 cap = 1;
            // One slot per following point up to the next move, plus one for the closing line
            // contour_close may add; e.g. a move followed by three lines gets cap 4.
            for (i32 j = i + 1; j < count && points[j].kind != MSDF_OUTLINE_MOVE; ++j) cap++;
            c = &s->contours[s->contour_count++];
            c->edges = (MsdfEdge*)msdf_alloc(a, sizeof(MsdfEdge) * cap);
            c->count = 0;
            c->cap = cap;
            current = start = op->point;
            break;
        }
        case MSDF_OUTLINE_LINE:
            // Zero-length lines are dropped, so a line edge always has distinct end points.
            if (c && !v_eq(op->point, current)) contour_append(c, MSDF_EDGE_LINE, current, op->point, zero, zero);
            current = op->point;
            break;
        case MSDF_OUTLINE_QUADRATIC:
            // A quadratic that returns to its start is dropped whatever its control point.
            if (c && !v_eq(op->point, current))
                contour_append(c, MSDF_EDGE_QUADRATIC, current, op->control1, op->point, zero);
            current = op->point;
            break;
        case MSDF_OUTLINE_CUBIC:
            // A cubic that returns to its start is kept only if its controls are not collinear
            // with that point, i.e. it encloses a loop.
            if (c && (!v_eq(op->point, current) ||
                      v_cross(v_sub(op->control1, op->point), v_sub(op->control2, op->point)) != 0))
                contour_append(c, MSDF_EDGE_CUBIC, current, op->control1, op->control2, op->point);
            current = op->point;
            break;
        default:
            break;
        }
    }
    // Closes the last contour; the loop only closed contours when a new move arrived.
    contour_close(c, current, start);
    return s->contour_count > 0;
}

// De Casteljau evaluation through repeated v_mix; t outside 0..1 extrapolates along the curve's
// polynomial.
MsdfVec2 msdf_edge_point(const MsdfEdge* e, f64 t) {
    const MsdfVec2* p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINE:
        return v_mix(p[0], p[1], t);
    case MSDF_EDGE_QUADRATIC:
        return v_mix(v_mix(p[0], p[1], t), v_mix(p[1], p[2], t), t);
    case MSDF_EDGE_CUBIC: {
        MsdfVec2 p12 = v_mix(p[1], p[2], t);
        return v_mix(v_mix(v_mix(p[0], p[1], t), p12, t), v_mix(p12, v_mix(p[2], p[3], t), t), t);
    }
    default:
        return v2(0, 0);
    }
}

// The derivative up to the constant degree factor (p1 - p0 for a line, not scaled by t), so only
// its direction is meaningful; callers pass it through v_unit.
MsdfVec2 msdf_edge_direction(const MsdfEdge* e, f64 t) {
    const MsdfVec2* p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINE:
        return v_sub(p[1], p[0]);
    case MSDF_EDGE_QUADRATIC: {
        MsdfVec2 d = v_mix(v_sub(p[1], p[0]), v_sub(p[2], p[1]), t);
        // A zero derivative, possible only where the control point coincides with an end, falls
        // back to the chord.
        return v_zero(d) ? v_sub(p[2], p[0]) : d;
    }
    case MSDF_EDGE_CUBIC: {
        MsdfVec2 d = v_mix(v_mix(v_sub(p[1], p[0]), v_sub(p[2], p[1]), t), v_mix(v_sub(p[2], p[1]), v_sub(p[3], p[2]), t), t);
        if (!v_zero(d)) return d;
        // At the ends a zero derivative means a control point on that end; the next control along
        // gives the tangent.
        if (t == 0) return v_sub(p[2], p[0]);
        if (t == 1) return v_sub(p[3], p[1]);
        // An interior zero derivative has no fallback and yields a zero direction.
        return v2(0, 0);
    }
    default:
        return v2(0, 0);
    }
}

static void bounds_add(MsdfVec2 p, f64* left, f64* bottom, f64* right, f64* top) {
    if (p.x < *left) *left = p.x;
    if (p.y < *bottom) *bottom = p.y;
    if (p.x > *right) *right = p.x;
    if (p.y > *top) *top = p.y;
}

// Only widens the four bounds, so the caller seeds them (msdf_load_glyph_shape starts from
// MSDF_FAR and -MSDF_FAR) and calls once per edge.
void msdf_edge_bounds(const MsdfEdge* e, f64* left, f64* bottom, f64* right, f64* top) {
    const MsdfVec2* p = e->p;
    switch (e->kind) {
    case MSDF_EDGE_LINE:
        bounds_add(p[0], left, bottom, right, top);
        bounds_add(p[1], left, bottom, right, top);
        break;
    case MSDF_EDGE_QUADRATIC: {
        bounds_add(p[0], left, bottom, right, top);
        bounds_add(p[2], left, bottom, right, top);
        // Per axis the derivative is (p1 - p0) + t((p2 - p1) - (p1 - p0)), zero at t = (p1 - p0) /
        // d; only an extremum strictly inside the curve can pass the end points.
        MsdfVec2 d = v_sub(v_sub(p[1], p[0]), v_sub(p[2], p[1]));
        if (d.x != 0) {
            f64 t = (p[1].x - p[0].x) / d.x;
            if (t > 0 && t < 1) bounds_add(msdf_edge_point(e, t), left, bottom, right, top);
        }
        if (d.y != 0) {
            f64 t = (p[1].y - p[0].y) / d.y;
            if (t > 0 && t < 1) bounds_add(msdf_edge_point(e, t), left, bottom, right, top);
        }
        break;
    }
    case MSDF_EDGE_CUBIC: {
        bounds_add(p[0], left, bottom, right, top);
        bounds_add(p[3], left, bottom, right, top);
        for (i32 axis = 0; axis < 2; ++axis) {
            f64 q0 = axis ? p[0].y : p[0].x, q1 = axis ? p[1].y : p[1].x;
            f64 q2 = axis ? p[2].y : p[2].x, q3 = axis ? p[3].y : p[3].x;
            f64 roots[2];
            // The cubic's derivative divided by 3 per axis is (q1 - q0) + 2t(q2 - 2q1 + q0) +
            // t^2(q3 - 3q2 + 3q1 - q0); a constant coordinate gives -1 roots, which the loop
            // skips.
            i32 n = msdf_solve_quadratic(roots, q3 - 3 * q2 + 3 * q1 - q0, 2 * (q2 - 2 * q1 + q0), q1 - q0);
            for (i32 i = 0; i < n; ++i)
                if (roots[i] > 0 && roots[i] < 1) bounds_add(msdf_edge_point(e, roots[i]), left, bottom, right, top);
        }
        break;
    }
    default:
        break;
    }
}

// (k0 a + k1 b + k2 c + k3 d) / div, point by point.
static MsdfVec2 combine4(MsdfVec2 a, f64 k0, MsdfVec2 b, f64 k1, MsdfVec2 c, f64 k2, MsdfVec2 d, f64 k3, f64 div) {
    // Weighted sums of control points: split_thirds passes the sub-curve control points' weights
    // with a common denominator.
    return v2((k0 * a.x + k1 * b.x + k2 * c.x + k3 * d.x) / div, (k0 * a.y + k1 * b.y + k2 * c.y + k3 * d.y) / div);
}

// Writes three edges of the same kind and colour covering t in 0..1/3, 1/3..2/3 and 2/3..1;
// together they trace the original exactly. out must hold three edges.
void msdf_edge_split_thirds(const MsdfEdge* e, MsdfEdge* out) {
    const MsdfVec2* p = e->p;
    // The cut points are shared: each piece ends exactly where the next starts.
    MsdfVec2 a = msdf_edge_point(e, 1.0 / 3.0), b = msdf_edge_point(e, 2.0 / 3.0), z = v2(0, 0);
    for (i32 i = 0; i < 3; ++i) {
        out[i] = MsdfEdge{};
        out[i].kind = e->kind;
        out[i].colour = e->colour;
    }
    switch (e->kind) {
    case MSDF_EDGE_LINE:
        out[0].p[0] = p[0], out[0].p[1] = a;
        out[1].p[0] = a, out[1].p[1] = b;
        out[2].p[0] = b, out[2].p[1] = p[1];
        break;
    case MSDF_EDGE_QUADRATIC:
        // Quadratic pieces' control points are the blossoms: (2p0 + p1)/3, (2p0 + 5p1 + 2p2)/9 and
        // (p1 + 2p2)/3.
        out[0].p[0] = p[0], out[0].p[1] = combine4(p[0], 2, p[1], 1, z, 0, z, 0, 3), out[0].p[2] = a;
        out[1].p[0] = a, out[1].p[1] = combine4(p[0], 2, p[1], 5, p[2], 2, z, 0, 9), out[1].p[2] = b;
        out[2].p[0] = b, out[2].p[1] = combine4(p[1], 1, p[2], 2, z, 0, z, 0, 3), out[2].p[2] = p[2];
        break;
    case MSDF_EDGE_CUBIC:
        out[0].p[0] = p[0];
        // A control point equal to the end it leaves is copied exactly, so a degenerate tangent
        // stays detectable by v_eq on the piece.
        out[0].p[1] = v_eq(p[0], p[1]) ? p[0] : combine4(p[0], 2, p[1], 1, z, 0, z, 0, 3);
        out[0].p[2] = combine4(p[0], 4, p[1], 4, p[2], 1, z, 0, 9);
        out[0].p[3] = a;
        out[1].p[0] = a;
        out[1].p[1] = combine4(p[0], 4, p[1], 12, p[2], 9, p[3], 2, 27);
        out[1].p[2] = combine4(p[0], 2, p[1], 9, p[2], 12, p[3], 4, 27);
        out[1].p[3] = b;
        out[2].p[0] = b;
        out[2].p[1] = combine4(p[1], 1, p[2], 4, p[3], 4, z, 0, 9);
        out[2].p[2] = v_eq(p[2], p[3]) ? p[3] : combine4(p[2], 1, p[3], 2, z, 0, z, 0, 3);
        out[2].p[3] = p[3];
        break;
    default:
        break;
    }
}

// --- Normalisation --------------------------------------------------------------------------------

i32 msdf_curve_reduce_degenerate(MsdfEdge* e) {
    MsdfVec2* p = e->p;
    i32 degree = (i32)e->kind;
    if (e->kind == MSDF_EDGE_CUBIC) {
        // A cubic becomes a line only if each control point lies on one of its ends; the line runs
        // p0 to p3.
        if ((v_eq(p[1], p[0]) || v_eq(p[1], p[3])) && (v_eq(p[2], p[0]) || v_eq(p[2], p[3]))) {
            p[1] = p[3];
            p[2] = p[3] = v2(0, 0);
            e->kind = MSDF_EDGE_LINE;
            degree = 1;
        }
    } else if (e->kind == MSDF_EDGE_QUADRATIC) {
        if (v_eq(p[1], p[0]) || v_eq(p[1], p[2])) {
            p[1] = p[2];
            p[2] = v2(0, 0);
            e->kind = MSDF_EDGE_LINE;
            degree = 1;
        }
    }
    // Degree 0 marks a point: msdf_cusp_curve_order then returns 0 for it.
    if (e->kind == MSDF_EDGE_LINE && v_eq(p[1], p[0])) degree = 0;
    return degree;
}

// Decides, at a point q where one curve ends and the next starts with opposite tangents, which
// curve lies on which side just after q. A holds the incoming curve's points walking back from q
// and B the outgoing curve's points after q, n and m their degrees; the result is -1, 0 or 1.
i32 msdf_cusp_curve_order(MsdfVec2 q, const MsdfVec2* A, i32 n, const MsdfVec2* B, i32 m) {
    if (n <= 0 || m <= 0) return 0;
    MsdfVec2 z = v2(0, 0);
    // a1, a2, a3 and b1, b2, b3 are the polynomial coefficients of each curve measured from q (a2
    // and a3 scaled by 3 for a cubic); the tests below compare them order by order until one
    // differs.
    MsdfVec2 a1 = v_mul(v_sub(A[0], q), (f64)n), b1 = v_mul(v_sub(B[0], q), (f64)m);
    MsdfVec2 a2 = n >= 2 ? v_add(v_sub(A[1], v_mul(A[0], 2)), q) : z;
    MsdfVec2 b2 = m >= 2 ? v_add(v_sub(B[1], v_mul(B[0], 2)), q) : z;
    MsdfVec2 a3 = z, b3 = z;
    if (n == 3) {
        a3 = v_sub(v_add(v_sub(A[2], v_mul(A[1], 3)), v_mul(A[0], 3)), q);
        a2 = v_mul(a2, 3);
    }
    if (m == 3) {
        b3 = v_sub(v_add(v_sub(B[2], v_mul(B[1], 3)), v_mul(B[0], 3)), q);
        b2 = v_mul(b2, 3);
    }
    // Both curves have a nonzero first-order term: the sign comes from the first nonzero
    // combination of cross products in rising order.
    if (!v_zero(a1) && !v_zero(b1)) {
        f64 la = v_len(a1), lb = v_len(b1);
        f64 g = v_cross(a1, b2) * la + v_cross(a2, b1) * lb;
        if (g != 0) return sign_of(g);
        f64 h = la * lb * v_cross(a2, b2) + la * la * v_cross(a1, b3) + lb * lb * v_cross(a3, b1);
        if (h != 0) return sign_of(h);
        g = v_cross(a3, b2) * lb + v_cross(a2, b3) * la;
        if (g != 0) return sign_of(g);
        return sign_of(v_cross(a3, b3));
    }
    // At least one first-order term vanishes; if A's does not, the curves swap roles and f flips
    // the answer back.
    i32 f = 1;
    if (!v_zero(a1)) {
        b1 = a1;
        MsdfVec2 t = a2;
        a2 = b2, b2 = t;
        t = a3;
        a3 = b3, b3 = t;
        f = -1;
    }
    f64 e = v_cross(a3, b2), ff = v_cross(a2, b3), k = v_cross(a3, b3);
    // Both first-order terms zero: the second-order lengths weigh the third-order cross products.
    if (v_zero(b1)) {
        f64 fp = sqrt(v_len(a2)) * ff + sqrt(v_len(b2)) * e;
        return fp != 0 ? sign_of(fp) : sign_of(k);
    }
    f64 h = v_cross(a3, b1);
    if (h == 0) h = v_cross(a2, b2);
    if (h == 0) {
        if (e == 0) return f * sign_of(ff != 0 ? ff : k);
        h = e;
    }
    return f * sign_of(h);
}

// Length of the vector v that pushes the two edges of a cusp apart: 1.111... x sqrt(1 - 0.999999^2)
// / 0.999999. A control point moves by v turned aside, times its distance from the corner, which
// turns its tangent by about 0.09 degrees: enough to leave the cusp test with a margin.
static const f64 MSDF_CUSP_PUSH = 0.0015713495811804866;

// Exact degree elevation, the curve is unchanged. Worked: p0 (0,0), p1 (3,3), p2 (6,0) gives
// controls (2,2) and (4,2).
static void quadratic_to_cubic(MsdfEdge* e) {
    MsdfVec2 p0 = e->p[0], p1 = e->p[1], p2 = e->p[2];
    e->kind = MSDF_EDGE_CUBIC;
    e->p[1] = v_mul(v_add(p0, v_mul(p1, 2)), 1.0 / 3.0);
    e->p[2] = v_mul(v_add(v_mul(p1, 2), p2), 1.0 / 3.0);
    e->p[3] = p2;
}

// The points of an edge from its end backwards (a[0] next to the end), and its degree.
static void edge_points_before_end(const MsdfEdge* e, i32 degree, MsdfVec2* out3) {
    out3[0] = out3[1] = out3[2] = v2(0, 0);
    for (i32 i = 0; i < degree && i < 3; ++i) out3[i] = e->p[degree - 1 - i];
}

// Bends the inner control points next to a cusp between prev and cur so their tangents no longer
// point exactly back along each other; a and b are the unit directions of prev at its end and cur
// at its start.
static void push_cusp_apart(MsdfEdge* prev, MsdfEdge* cur, MsdfVec2 a, MsdfVec2 b) {
    // With a and b nearly opposite, b - a is close to 2b, so axis is almost cur's start direction.
    MsdfVec2 axis = v_unit(v_sub(b, a));
    MsdfVec2 v = v_mul(axis, -MSDF_CUSP_PUSH);
    b32 curves = prev->kind >= 1 && prev->kind <= 3 && cur->kind >= 1 && cur->kind <= 3;
    // The default push direction is reversed when the two curves meet at one point and their order
    // says cur lies on the other side.
    if (curves && v_eq(cur->p[0], edge_end(prev))) {
        MsdfEdge rp = *prev, rc = *cur;
        i32 n = msdf_curve_reduce_degenerate(&rp), m = msdf_curve_reduce_degenerate(&rc);
        MsdfVec2 pa[3], pb[3];
        edge_points_before_end(&rp, n, pa);
        pb[0] = rc.p[1], pb[1] = rc.p[2], pb[2] = rc.p[3];
        if (msdf_cusp_curve_order(cur->p[0], pa, n, pb, m) < 0) v = v_mul(axis, MSDF_CUSP_PUSH);
    }
    // A zero axis (a equal to b) gives no v, so fixed perpendicular sides are used instead.
    b32 vanishes = v_zero(v);
    MsdfVec2 prev_side = vanishes ? v2(0, 1) : v2(-v.y, v.x);
    MsdfVec2 cur_side = vanishes ? v2(0, -1) : v2(v.y, -v.x);
    // Quadratics are first raised to cubics so only the control point nearest the corner moves;
    // lines have no such point and stay as they are.
    if (prev->kind == MSDF_EDGE_QUADRATIC) quadratic_to_cubic(prev);
    if (prev->kind == MSDF_EDGE_CUBIC)
        prev->p[2] = v_add(prev->p[2], v_mul(prev_side, v_len(v_sub(prev->p[2], prev->p[3]))));
    if (cur->kind == MSDF_EDGE_QUADRATIC) quadratic_to_cubic(cur);
    if (cur->kind == MSDF_EDGE_CUBIC)
        cur->p[1] = v_add(cur->p[1], v_mul(cur_side, v_len(v_sub(cur->p[1], cur->p[0]))));
}

// Readies a shape for colouring and distance: contours of one edge are split into three, and every
// corner where consecutive tangents point almost opposite (dot below -0.999999) is pushed apart.
void msdf_shape_normalize(MsdfShape* s, Allocator* a) {
    for (u32 ci = 0; ci < s->contour_count; ++ci) {
        MsdfContour* c = &s->contours[ci];
        // A single edge becomes three pieces, so the teardrop colouring can give the contour three
        // colours.
        if (c->count == 1) {
            MsdfEdge parts[3];
            msdf_edge_split_thirds(&c->edges[0], parts);
            // A buffer too small for three is replaced by a new one; the old one is not freed.
            if (c->cap < 3) {
                c->edges = (MsdfEdge*)msdf_alloc(a, sizeof(MsdfEdge) * 3);
                c->cap = 3;
            }
            memcpy(c->edges, parts, sizeof parts);
            c->count = 3;
            continue;
        }
        // Empty contours are left alone.
        if (c->count < 2) continue;
        // prev starts at the last edge, so the corner where the contour closes is checked too.
        MsdfEdge* prev = &c->edges[c->count - 1];
        for (u32 i = 0; i < c->count; ++i) {
            MsdfEdge* cur = &c->edges[i];
            MsdfVec2 da = v_unit(msdf_edge_direction(prev, 1)), db = v_unit(msdf_edge_direction(cur, 0));
            if (v_dot(da, db) < -0.999999) push_cusp_apart(prev, cur, da, db);
            prev = cur;
        }
    }
}

// --- Edge colouring -------------------------------------------------------------------------------

// Rotates the three channel bits left by one or two places, as the seed decides.
static u32 colour_switch(u32 colour, u64* seed) {
    // One seed bit picks a one- or two-place rotation and is consumed.
    u32 shift = 1 + (u32)(*seed & 1);
    *seed >>= 1;
    // Worked: 0b011 rotated by 1 is 0b110; by 2, 0b1100 | 0b1 masked to three bits gives 0b101.
    u32 x = colour << shift;
    return (x | (x >> 3)) & 7;
}

// If the colour shares exactly one channel with banned, returns the other two channels without
// touching the seed, so that channel is never kept. Worked: colour 0b011 with banned 0b110 share
// 0b010 and the result is 0b101.
static u32 colour_switch_banned(u32 colour, u64* seed, u32 banned) {
    u32 c = colour & banned;
    if (c == MSDF_RED || c == MSDF_GREEN || c == MSDF_BLUE) return c ^ 7;
    return colour_switch(colour, seed);
}

struct MsdfCorner {
    i32 index;   // edge that starts at the corner
    f64 length;  // estimated length of the run of edges before it
    // 1 when the run after this corner is shorter than both runs around it; such a corner gets no
    // colour of its own.
    i32 minor;
    // The colour of the edges from this corner to the next one.
    u32 colour;
};

// Length of a four-segment polyline through t = 0, 0.25, 0.5, 0.75 and 1.
static f64 edge_length_estimate(const MsdfEdge* e) {
    f64 sum = 0;
    MsdfVec2 prev = msdf_edge_point(e, 0);
    for (i32 i = 1; i <= 4; ++i) {
        MsdfVec2 p = msdf_edge_point(e, i * 0.25);
        sum += v_len(v_sub(p, prev));
        prev = p;
    }
    return sum;
}

// Replaces the contour's edges with count new ones, allocating a new buffer when the old one is
// too small.
static void contour_set_edges(MsdfContour* c, const MsdfEdge* parts, u32 count, Allocator* a) {
    if (c->cap < count) {
        c->edges = (MsdfEdge*)msdf_alloc(a, sizeof(MsdfEdge) * count);
        c->cap = count;
    }
    memcpy(c->edges, parts, sizeof(MsdfEdge) * count);
    c->count = count;
}

// One corner: the colours c1, white, c2 spread over the contour from the corner on.
static void colour_teardrop(MsdfContour* c, u32 corner, u32* colour, u64* seed, Allocator* a) {
    // Two switches advance the running colour, which is left at c2 for the next contour.
    u32 c1 = colour_switch(*colour, seed);
    u32 c2 = colour_switch(c1, seed);
    *colour = c2;
    const u32 colours[3] = {c1, MSDF_WHITE, c2};
    u32 m = c->count;
    if (m >= 3) {
        for (u32 i = 0; i < m; ++i) {
            // Spreads c1, white, c2 over m edges from the corner on. Worked for m = 3: picks 0, 1,
            // 2; for m = 4: 0, 1, 1, 2, so the middle edges are white.
            i32 pick = (i32)(2.0625 + 2.875 * (f64)i / (f64)(m - 1)) - 2;
            c->edges[(corner + i) % m].colour = colours[pick];
        }
        return;
    }
    MsdfEdge parts[6];
    // Two edges are cut into six pieces so the three colours can each cover two; the corner edge's
    // pieces come first.
    if (m == 2) {
        msdf_edge_split_thirds(&c->edges[corner], parts);
        msdf_edge_split_thirds(&c->edges[1 - corner], parts + 3);
        const u32 six[6] = {c1, c1, MSDF_WHITE, MSDF_WHITE, c2, c2};
        for (u32 i = 0; i < 6; ++i) parts[i].colour = six[i];
        contour_set_edges(c, parts, 6, a);
    } else {
        msdf_edge_split_thirds(&c->edges[0], parts);
        for (u32 i = 0; i < 3; ++i) parts[i].colour = colours[i];
        contour_set_edges(c, parts, 3, a);
    }
}

// Colours a contour with n >= 2 corners; corners must be in rising edge order with index the edge
// that starts at the corner, as msdf_edge_coloring_simple builds them. Edges from one corner to
// the next share that corner's colour.
static void colour_corners(MsdfContour* c, MsdfCorner* corners, u32 n, f64 leftover, u32* colour, u64* seed) {
    u32 splines = n;
    if (n > 3) {
        // The run after the last corner wraps around to corner 0, so it joins corner 0's run
        // before the minor tests.
        corners[0].length += leftover;
        for (u32 i = 0; i < n; ++i) {
            f64 after = corners[(i + 1) % n].length;
            // For three or fewer corners no corner is minor, and splines stays n.
            corners[i].minor = after < corners[i].length && after < corners[(i + 2) % n].length;
            splines -= (u32)corners[i].minor;
        }
    }
    u32 first = MSDF_BLACK;
    for (u32 i = 0; i < n; ++i) {
        if (corners[i].minor) continue;
        // The last colour-bearing corner bans the first corner's colour, so the spline wrapping
        // around the contour differs from the one after it.
        u32 banned = splines == 1 ? first : (u32)MSDF_BLACK;
        splines--;
        *colour = colour_switch_banned(*colour, seed, banned);
        corners[i].colour = *colour;
        if (first == MSDF_BLACK) first = *colour;
    }
    // A minor corner takes the complement of what its two neighbours share; neighbours of a minor
    // corner are never minor themselves.
    u32 running = *colour;
    for (u32 i = 0; i < n; ++i) {
        if (!corners[i].minor) {
            running = corners[i].colour;
            continue;
        }
        // running starts at the last colour assigned, i.e. the non-minor corner before corner 0
        // around the contour, so a minor corner 0 sees its true previous neighbour.
        corners[i].colour = (running & corners[(i + 1) % n].colour) ^ 7;
    }
    // Walks all edges starting at corner 0's edge and wrapping; the colour switches each time the
    // walk reaches the next corner's edge.
    u32 m = c->count, next = 1, current = corners[0].colour;
    for (u32 i = 0; i < m; ++i) {
        u32 e = ((u32)corners[0].index + i) % m;
        if (next < n && (u32)corners[next].index == e) current = corners[next++].colour;
        c->edges[e].colour = current;
    }
    *colour = current;
}

// Sets each edge's channel mask, contour by contour, with one colour carried across contours. A
// corner is where consecutive tangents turn 90 degrees or more, or where the cross product exceeds
// sin(angle_threshold); with threshold 3 that is about 0.141, a turn of about 8 degrees.
void msdf_edge_coloring_simple(MsdfShape* s, f64 angle_threshold, u64 seed, Allocator* a) {
    f64 cross_threshold = sin(angle_threshold);
    static const u32 starts[3] = {MSDF_CYAN, MSDF_MAGENTA, MSDF_YELLOW};
    // The seed's remainder by 3 picks the start colour; the rest of the seed feeds the per-switch
    // bits.
    u32 colour = starts[seed % 3];
    seed /= 3;
    u32 most = 0;
    for (u32 ci = 0; ci < s->contour_count; ++ci) most = KX_MAX(most, s->contours[ci].count);
    // One more slot than the longest contour needs; corners are found per contour and the buffer
    // is reused.
    MsdfCorner* corners = (MsdfCorner*)msdf_alloc(a, sizeof(MsdfCorner) * (most + 1));
    for (u32 ci = 0; ci < s->contour_count; ++ci) {
        MsdfContour* c = &s->contours[ci];
        if (c->count == 0) continue;
        u32 n = 0;
        f64 run = 0;
        // The first test compares edge 0 with the end of the last edge, so the closing corner is
        // found.
        MsdfVec2 prev = msdf_edge_direction(&c->edges[c->count - 1], 1);
        for (u32 i = 0; i < c->count; ++i) {
            MsdfVec2 p = v_unit(prev), d = v_unit(msdf_edge_direction(&c->edges[i], 0));
            if (v_dot(p, d) <= 0 || fabs(v_cross(p, d)) > cross_threshold) {
                // length is the run since the previous corner; for the first corner, the run from
                // edge 0.
                corners[n] = MsdfCorner{(i32)i, run, 0, 0};
                n++;
                run = 0;
            }
            run += edge_length_estimate(&c->edges[i]);
            prev = msdf_edge_direction(&c->edges[i], 1);
        }
        // A smooth contour gets one colour on every edge; one corner takes the teardrop scheme.
        if (n == 0) {
            colour = colour_switch(colour, &seed);
            for (u32 i = 0; i < c->count; ++i) c->edges[i].colour = colour;
        } else if (n == 1) {
            colour_teardrop(c, (u32)corners[0].index, &colour, &seed, a);
        } else {
            colour_corners(c, corners, n, run, &colour, &seed);
        }
    }
}

// --- Root solvers ---------------------------------------------------------------------------------

i32 msdf_solve_quadratic(f64* roots, f64 a, f64 b, f64 c) {
    // Solves a t^2 + b t + c = 0 into roots and returns the count: 0, 1 or 2, or -1 when all
    // coefficients are zero and every t is a solution. A leading coefficient more than 1e12 times
    // smaller than b is solved as linear.
    if (a == 0 || fabs(b) > 1e12 * fabs(a)) {
        if (b == 0) return c == 0 ? -1 : 0;
        roots[0] = -c / b;
        return 1;
    }
    f64 d = b * b - 4 * a * c;
    if (d > 0) {
        f64 sd = sqrt(d);
        // Two distinct roots come out with the + branch first; callers that need order sort them.
        roots[0] = (-b + sd) / (2 * a);
        roots[1] = (-b - sd) / (2 * a);
        return 2;
    }
    if (d == 0) {
        roots[0] = -b / (2 * a);
        return 1;
    }
    return 0;
}

// Solves t^3 + a t^2 + b t + c = 0 by the classic substitution t = y - a/3 and returns 1 to 3 real
// roots.
i32 msdf_solve_cubic_normed(f64* roots, f64 a, f64 b, f64 c) {
    f64 q = (a * a - 3 * b) / 9;
    f64 r = (a * (2 * a * a - 9 * b) + 27 * c) / 54;
    f64 a3 = a / 3;
    f64 r2 = r * r, q3 = q * q * q;
    // r^2 >= q^3: one real root, or two when u and v agree closely, the second being a double
    // root.
    if (r2 >= q3) {
        f64 u = cbrt(fabs(r) + sqrt(r2 - q3));
        if (r >= 0) u = -u;
        f64 v = u == 0 ? 0 : q / u;
        roots[0] = u + v - a3;
        if (u != v && fabs(u - v) >= 1e-12 * fabs(u + v)) return 1;
        roots[1] = -(u + v) / 2 - a3;
        return 2;
    }
    // Three real roots by the trigonometric form; the argument is clamped so rounding never pushes
    // acos out of its domain.
    f64 t = r / sqrt(q3);
    t = acos(t < -1 ? -1 : t > 1 ? 1 : t);
    f64 m = -2 * sqrt(q);
    roots[0] = m * cos(t / 3) - a3;
    roots[1] = m * cos((t + 2 * M_PI) / 3) - a3;
    roots[2] = m * cos((t - 2 * M_PI) / 3) - a3;
    return 3;
}

// a t^3 + b t^2 + c t + d = 0; a zero or tiny leading coefficient falls back to the quadratic.
static i32 solve_cubic(f64* roots3, f64 a, f64 b, f64 c, f64 d) {
    // The cubic is normalised by a; when b / a is 1e6 or more in size the leading term is treated
    // as negligible and the quadratic in b, c, d is solved instead.
    if (a != 0) {
        f64 bn = b / a;
        if (fabs(bn) < 1e6) return msdf_solve_cubic_normed(roots3, bn, c / a, d / a);
    }
    return msdf_solve_quadratic(roots3, b, c, d);
}

// --- Edge distances -------------------------------------------------------------------------------

static MsdfSignedDistance line_distance(const MsdfEdge* e, MsdfVec2 p, f64* param) {
    // Signed distance from p to the segment; param receives the projection parameter t, which may
    // lie outside 0..1. Worked: segment (0,0) to (2,0), p (1,1): t = 0.5, perpendicular -1, nearer
    // than the end distance of about 1.414, so the result is -1.
    MsdfVec2 aq = v_sub(p, e->p[0]), ab = v_sub(e->p[1], e->p[0]);
    f64 t = v_dot(aq, ab) / v_dot(ab, ab);
    *param = t;
    MsdfVec2 near_end = t > 0.5 ? e->p[1] : e->p[0];
    MsdfVec2 eq = v_sub(near_end, p);
    f64 end_distance = v_len(eq);
    // Inside the segment the perpendicular wins unless an end point is nearer; its orthogonality
    // is 0.
    if (t > 0 && t < 1) {
        f64 l = v_len(ab);
        MsdfVec2 n = l == 0 ? v2(0, -1) : v2(ab.y / l, -ab.x / l);
        f64 ortho = v_dot(aq, n);
        if (fabs(ortho) < end_distance) return MsdfSignedDistance{ortho, 0};
    }
    // Otherwise the nearer end's distance, signed by the same cross product as the perpendicular,
    // with |cos| between the segment and the end-to-point direction as tie-breaker.
    return MsdfSignedDistance{nonzero_sign(v_cross(aq, ab)) * end_distance, fabs(v_dot(v_unit(ab), v_unit(eq)))};
}

// Orthogonality of a curve's closest end point, given the parameter found.
static f64 end_orthogonality(const MsdfEdge* e, f64 param, MsdfVec2 qa, MsdfVec2 end_to_p) {
    // param inside 0..1 means an interior point was nearest; otherwise the end param points to is
    // measured against p.
    if (param >= 0 && param <= 1) return 0;
    if (param < 0.5) return fabs(v_dot(v_unit(msdf_edge_direction(e, 0)), v_unit(qa)));
    return fabs(v_dot(v_unit(msdf_edge_direction(e, 1)), v_unit(end_to_p)));
}

// Nearest point by solving d/dt |B(t) - p|^2 = 0, a cubic whose coefficients come from qa, ab and
// br; both ends are tried first, so the result always has a candidate.
static MsdfSignedDistance quadratic_distance(const MsdfEdge* e, MsdfVec2 p, f64* param) {
    const MsdfVec2* q = e->p;
    MsdfVec2 qa = v_sub(q[0], p), ab = v_sub(q[1], q[0]), br = v_sub(v_sub(q[2], q[1]), ab);
    f64 roots[3];
    // With B(t) - p = qa + 2t ab + t^2 br, the derivative condition is br.br t^3 + 3 ab.br t^2 +
    // (2 ab.ab + qa.br) t + qa.ab = 0.
    i32 n = solve_cubic(roots, v_dot(br, br), 3 * v_dot(ab, br), 2 * v_dot(ab, ab) + v_dot(qa, br), v_dot(qa, ab));
    MsdfVec2 d0 = msdf_edge_direction(e, 0);
    f64 dist = nonzero_sign(v_cross(d0, qa)) * v_len(qa);
    // For an end point, t is the parameter of p's projection onto the tangent line there, outside
    // 0..1 when p lies beyond the end, for msdf_channel_distance's extension test.
    f64 t = -v_dot(qa, d0) / v_dot(d0, d0);
    MsdfVec2 bq = v_sub(q[2], p);
    f64 bl = v_len(bq);
    if (bl < fabs(dist)) {
        MsdfVec2 d1 = msdf_edge_direction(e, 1);
        dist = nonzero_sign(v_cross(d1, bq)) * bl;
        t = v_dot(v_sub(p, q[1]), d1) / v_dot(d1, d1);
    }
    // Only roots strictly inside the curve can replace an end; ties go to the root.
    for (i32 i = 0; i < n; ++i) {
        f64 r = roots[i];
        if (!(r > 0 && r < 1)) continue;
        MsdfVec2 qe = v_add(v_add(qa, v_mul(ab, 2 * r)), v_mul(br, r * r));
        f64 l = v_len(qe);
        if (l <= fabs(dist)) {
            dist = nonzero_sign(v_cross(v_add(ab, v_mul(br, r)), qe)) * l;
            t = r;
        }
    }
    *param = t;
    return MsdfSignedDistance{dist, end_orthogonality(e, t, qa, bq)};
}

// Like quadratic_distance, but the nearest interior point is found by Newton steps on the same
// derivative condition instead of a closed-form root.
static MsdfSignedDistance cubic_distance(const MsdfEdge* e, MsdfVec2 p, f64* param) {
    const MsdfVec2* q = e->p;
    MsdfVec2 qa = v_sub(q[0], p), ab = v_sub(q[1], q[0]), br = v_sub(v_sub(q[2], q[1]), ab);
    MsdfVec2 as = v_sub(v_sub(v_sub(q[3], q[2]), v_sub(q[2], q[1])), br);
    MsdfVec2 d0 = msdf_edge_direction(e, 0);
    f64 dist = nonzero_sign(v_cross(d0, qa)) * v_len(qa);
    f64 t = -v_dot(qa, d0) / v_dot(d0, d0);
    MsdfVec2 bq = v_sub(q[3], p);
    f64 bl = v_len(bq);
    if (bl < fabs(dist)) {
        MsdfVec2 d1 = msdf_edge_direction(e, 1);
        dist = nonzero_sign(v_cross(d1, bq)) * bl;
        t = v_dot(v_sub(d1, bq), d1) / v_dot(d1, d1);
    }
    // Five starts at t = 0, 0.25, 0.5, 0.75, 1; a start whose first step leaves 0..1 is dropped.
    for (i32 start = 0; start <= 4; ++start) {
        f64 s = start * 0.25;
        MsdfVec2 qe = v_add(v_add(v_add(qa, v_mul(ab, 3 * s)), v_mul(br, 3 * s * s)), v_mul(as, s * s * s));
        MsdfVec2 d1 = v_add(v_add(v_mul(ab, 3), v_mul(br, 6 * s)), v_mul(as, 3 * s * s));
        MsdfVec2 d2 = v_add(v_mul(br, 6), v_mul(as, 6 * s));
        f64 step = s - v_dot(qe, d1) / (v_dot(d1, d1) + v_dot(qe, d2));
        if (!(step > 0 && step < 1)) continue;
        // Up to four more steps; when a step would leave 0..1 the loop stops, and qe and d1 then
        // belong to s, the last parameter inside.
        for (i32 k = 0; k < 4; ++k) {
            s = step;
            qe = v_add(v_add(v_add(qa, v_mul(ab, 3 * s)), v_mul(br, 3 * s * s)), v_mul(as, s * s * s));
            d1 = v_add(v_add(v_mul(ab, 3), v_mul(br, 6 * s)), v_mul(as, 3 * s * s));
            d2 = v_add(v_mul(br, 6), v_mul(as, 6 * s));
            step = s - v_dot(qe, d1) / (v_dot(d1, d1) + v_dot(qe, d2));
            if (!(step > 0 && step < 1)) break;
        }
        f64 l = v_len(qe);
        // Strictly nearer only: a tie keeps the earlier candidate.
        if (l < fabs(dist)) {
            dist = nonzero_sign(v_cross(d1, qe)) * l;
            t = s;
        }
    }
    *param = t;
    return MsdfSignedDistance{dist, end_orthogonality(e, t, qa, bq)};
}

// Dispatches by kind; param receives the nearest point's parameter, which the caller keeps for the
// end-extension test.
MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge* e, MsdfVec2 p, f64* param) {
    switch (e->kind) {
    case MSDF_EDGE_LINE:
        return line_distance(e, p, param);
    case MSDF_EDGE_QUADRATIC:
        return quadratic_distance(e, p, param);
    case MSDF_EDGE_CUBIC:
        return cubic_distance(e, p, param);
    default:
        *param = 0;
        // An unknown kind reads as infinitely far outside and never wins a comparison against a
        // real edge.
        return MsdfSignedDistance{-MSDF_FAR, 1};
    }
}

// --- Scanline crossings ---------------------------------------------------------------------------

static void sort3(f64* v, i32 n) {
    // Insertion sort of at most three roots.
    for (i32 i = 1; i < n; ++i)
        for (i32 j = i; j > 0 && v[j] < v[j - 1]; --j) {
            f64 t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
}

// The crossing walk shared by quadratics (degree 2) and cubics (degree 3): a crossing at an end
// point is kept only by the edge whose y range holds the line on its lower side.
static i32 curve_scanline(const MsdfEdge* e, i32 degree, f64 y, f64* xs, i32* dirs) {
    // Writes into xs and dirs up to degree crossings of the row y, with direction 1 where the
    // curve rises through y and -1 where it falls, and returns their count.
    const MsdfVec2* p = e->p;
    MsdfVec2 pe = p[degree];
    i32 max = degree, n = 0;
    f64 slot[4];
    // next is the direction the next crossing must have: 1 while the curve is below the row.
    i32 next = y > p[0].y ? 1 : -1;
    slot[0] = p[0].x;
    // A start exactly on the row counts as an upward crossing only if the curve leaves upward;
    // otherwise it is treated as coming from below.
    if (p[0].y == y) {
        b32 up = p[0].y < p[1].y || (p[0].y == p[1].y && (p[0].y < p[2].y || (degree == 3 && p[0].y == p[2].y && p[0].y < p[3].y)));
        if (up) {
            xs[n] = p[0].x, dirs[n] = 1, n++;
            slot[n] = p[0].x;
        } else {
            next = 1;
        }
    }
    MsdfVec2 ab = v_sub(p[1], p[0]), br = v_sub(v_sub(p[2], p[1]), ab), as = v2(0, 0);
    f64 roots[3];
    i32 count;
    if (degree == 2) {
        count = msdf_solve_quadratic(roots, br.y, 2 * ab.y, p[0].y - y);
    } else {
        as = v_sub(v_sub(v_sub(p[3], p[2]), v_sub(p[2], p[1])), br);
        count = solve_cubic(roots, as.y, 3 * br.y, 3 * ab.y, p[0].y - y);
    }
    // A curve whose y is constant returns -1 roots and gives no crossings.
    if (count < 0) count = 0;
    sort3(roots, count);
    for (i32 i = 0; i < count && n < max; ++i) {
        f64 t = roots[i];
        if (!(t >= 0 && t <= 1)) continue;
        f64 slope;
        if (degree == 2) {
            slot[n] = p[0].x + 2 * t * ab.x + t * t * br.x;
            slope = ab.y + t * br.y;
        } else {
            slot[n] = p[0].x + 3 * t * ab.x + 3 * t * t * br.x + t * t * t * as.x;
            slope = ab.y + 2 * t * br.y + t * t * as.y;
        }
        // A root is kept only if its slope agrees with the expected direction (or is flat), so
        // kept crossings alternate.
        if (next * slope >= 0) {
            xs[n] = slot[n], dirs[n] = next, n++;
            slot[n] = slot[n - 1];
            next = -next;
        }
    }
    // An end on the row: a pending upward crossing is dropped, and a downward crossing at the end
    // is added only if the curve arrives from above.
    if (pe.y == y) {
        if (next > 0 && n > 0) {
            n--;
            next = -1;
        }
        b32 down = pe.y < p[degree - 1].y ||
                   (pe.y == p[degree - 1].y && (pe.y < p[degree - 2].y || (degree == 3 && pe.y == p[1].y && pe.y < p[0].y)));
        if (down && n < max) {
            slot[n] = pe.x;
            if (next < 0) {
                xs[n] = pe.x, dirs[n] = -1, n++;
                slot[n] = pe.x;
                next = 1;
            }
        }
    }
    // If the side of the row where the curve ends disagrees with next, the last crossing is
    // dropped, or, with none kept, one is added at the nearer end.
    if (next != (y >= pe.y ? 1 : -1)) {
        if (n > 0) {
            n--;
        } else {
            xs[n] = fabs(pe.y - y) < fabs(p[0].y - y) ? pe.x : slot[n];
            dirs[n] = next;
            n++;
        }
    }
    return n;
}

// Lines count the row when y lies in the half-open range from the lower end up to, not including,
// the upper end, so a vertex shared by two lines is counted once and horizontal lines never count.
// Worked: (0,0) to (0,2) crosses at y = 0 with direction 1, not at y = 2.
i32 msdf_edge_scanline(const MsdfEdge* e, f64 y, f64* xs, i32* dirs) {
    switch (e->kind) {
    case MSDF_EDGE_LINE: {
        MsdfVec2 p0 = e->p[0], p1 = e->p[1];
        if ((y >= p0.y && y < p1.y) || (y >= p1.y && y < p0.y)) {
            xs[0] = p0.x + (p1.x - p0.x) * (y - p0.y) / (p1.y - p0.y);
            dirs[0] = p1.y > p0.y ? 1 : -1;
            return 1;
        }
        return 0;
    }
    case MSDF_EDGE_QUADRATIC:
        return curve_scanline(e, 2, y, xs, dirs);
    case MSDF_EDGE_CUBIC:
        return curve_scanline(e, 3, y, xs, dirs);
    default:
        return 0;
    }
}

// --- Distance field generation --------------------------------------------------------------------

// max(min(a, b), min(max(a, b), c)) with plain comparisons (the libm calls only differ for NaN).
static inline f64 median3(f64 a, f64 b, f64 c) {
    f64 lo = a < b ? a : b, hi = a < b ? b : a;
    f64 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}
static inline f64 median_of(const f64* v) { return median3(v[0], v[1], v[2]); }

// A is closer than B: smaller absolute distance, or equal with smaller orthogonality.
static inline b32 closer(MsdfSignedDistance a, MsdfSignedDistance b) {
    // The comparison every distance choice in this file uses, so ties are settled the same way
    // everywhere.
    f64 da = fabs(a.distance), db = fabs(b.distance);
    return da < db || (da == db && a.orthogonality < b.orthogonality);
}

// An empty channel: no edge yet, true distance infinitely far outside, and no perpendicular bound
// on either side.
static void channel_init(MsdfChannelDistance* ch) {
    ch->true_distance = MsdfSignedDistance{-MSDF_FAR, 1};
    ch->negative_perpendicular = -MSDF_FAR;
    ch->positive_perpendicular = MSDF_FAR;
    ch->near_edge = nullptr;
    ch->near_parameter = 0;
}

static void contour_distances_init(MsdfContourDistances* r, MsdfVec2 point) {
    r->point = point;
    for (i32 c = 0; c < 3; ++c) channel_init(&r->channels[c]);
}

// Returns the sign of the sum of (x2 - x1)(y1 + y2) around a polygon through the contour, which is
// minus twice its signed area. Worked: the square (0,0), (1,0), (1,1), (0,1) in that order sums to
// -2 and gives -1.
i32 msdf_contour_winding(const MsdfContour* c) {
    if (c->count == 0) return 0;
    MsdfVec2 samples[3];
    const MsdfVec2* pts = samples;
    u32 n;
    if (c->count == 1) {
        samples[0] = msdf_edge_point(&c->edges[0], 0);
        samples[1] = msdf_edge_point(&c->edges[0], 1.0 / 3.0);
        samples[2] = msdf_edge_point(&c->edges[0], 2.0 / 3.0);
        n = 3;
    } else {
        // One edge uses three points along it and two edges four (start and middle of each);
        // longer contours use each edge's start point.
        n = c->count == 2 ? 4 : c->count;
        pts = nullptr;
    }
    f64 sum = 0;
    MsdfVec2 prev = v2(0, 0), first = v2(0, 0);
    for (u32 i = 0; i < n; ++i) {
        MsdfVec2 cur;
        if (pts) cur = pts[i];
        else if (c->count == 2) cur = msdf_edge_point(&c->edges[i / 2], (i & 1) ? 0.5 : 0.0);
        else cur = c->edges[i].p[0];
        if (i == 0) first = cur;
        else sum += (cur.x - prev.x) * (prev.y + cur.y);
        prev = cur;
    }
    // Closes the polygon from the last sample back to the first.
    sum += (first.x - prev.x) * (prev.y + first.y);
    return sign_of(sum);
}

// Moves a contour's record to pixel p and keeps the previous pixel's result as bounds: the true
// distance grows by delta in magnitude, so it still bounds what any edge can reach at p, and both
// perpendicular bounds start at that size.
void msdf_contour_distances_reset(MsdfContourDistances* r, MsdfVec2 p) {
    // delta is 1.001 times the step from the old point; the generator visits rows in alternating
    // directions, so each step is one pixel.
    f64 delta = 1.001 * v_len(v_sub(p, r->point));
    for (i32 c = 0; c < 3; ++c) {
        MsdfChannelDistance* ch = &r->channels[c];
        ch->true_distance.distance += nonzero_sign(ch->true_distance.distance) * delta;
        ch->negative_perpendicular = -fabs(ch->true_distance.distance);
        ch->positive_perpendicular = fabs(ch->true_distance.distance);
        ch->near_edge = nullptr;
        ch->near_parameter = 0;
    }
    r->point = p;
}

// delta = 1.001 x the distance from the memo's point to the pixel.
static b32 channel_edge_relevant(const MsdfChannelDistance* ch, const MsdfEdgeMemo* memo, f64 delta) {
    // Returns 1 when the edge may beat the channel at the new point: its last distance, minus how
    // far the point moved, is not beyond the current best.
    if (memo->absolute_distance - delta <= fabs(ch->true_distance.distance)) return 1;
    // Near either end's domain boundary the edge is always rechecked.
    if (fabs(memo->start_domain_distance) < delta || fabs(memo->end_domain_distance) < delta) return 1;
    // Inside an end's domain, the stored perpendicular to that end's extension is rechecked
    // against the bound on its side.
    if (memo->start_domain_distance > 0) {
        if (memo->start_perpendicular < 0 ? memo->start_perpendicular + delta >= ch->negative_perpendicular
                                          : memo->start_perpendicular - delta <= ch->positive_perpendicular)
            return 1;
    }
    if (memo->end_domain_distance > 0) {
        if (memo->end_perpendicular < 0 ? memo->end_perpendicular + delta >= ch->negative_perpendicular
                                        : memo->end_perpendicular - delta <= ch->positive_perpendicular)
            return 1;
    }
    return 0;
}

b32 msdf_channel_edge_relevant(const MsdfChannelDistance* ch, const MsdfEdgeMemo* memo, MsdfVec2 p) {
    return channel_edge_relevant(ch, memo, 1.001 * v_len(v_sub(p, memo->point)));
}

// A perpendicular distance offered to a channel: the closest to 0 on each side is kept.
static void channel_offer_perpendicular(MsdfChannelDistance* ch, f64 v) {
    if (v <= 0 && v > ch->negative_perpendicular) ch->negative_perpendicular = v;
    if (v >= 0 && v < ch->positive_perpendicular) ch->positive_perpendicular = v;
}

// What adding an edge needs of its ends and of its neighbours; constant for a whole field, so the
// generator works it out once per edge.
struct EdgeEnds {
    MsdfVec2 start, finish;  // points at t = 0 and 1
    MsdfVec2 ad, bd;         // unit directions at t = 0 and 1
    MsdfVec2 start_bisector, end_bisector;  // unit(previous end direction + ad), unit(bd + next start direction)
};

// The previous and next edges give the corner bisectors; the generator passes them wrapping around
// the contour.
static EdgeEnds edge_ends(const MsdfEdge* prev, const MsdfEdge* edge, const MsdfEdge* next) {
    EdgeEnds e;
    e.start = edge_start(edge);
    e.finish = edge_finish(edge);
    e.ad = v_unit(edge_start_direction(edge));
    e.bd = v_unit(edge_end_direction(edge));
    e.start_bisector = v_unit(v_add(v_unit(edge_end_direction(prev)), e.ad));
    e.end_bisector = v_unit(v_add(e.bd, v_unit(edge_start_direction(next))));
    return e;
}

// Offers one edge to a contour's record at its current point and updates the edge's memo for the
// next pixel's pruning.
static void add_edge(MsdfContourDistances* r, MsdfEdgeMemo* memo, const MsdfEdge* edge, const EdgeEnds* ends) {
    MsdfVec2 p = r->point;
    u32 colour = edge->colour;
    f64 delta = 1.001 * v_len(v_sub(p, memo->point));
    b32 relevant = 0;
    // An edge is measured only if some channel in its colour might improve; one relevant channel
    // is enough.
    for (i32 c = 0; c < 3 && !relevant; ++c)
        relevant = (colour >> c & 1) && channel_edge_relevant(&r->channels[c], memo, delta);
    if (!relevant) return;
    f64 param;
    MsdfSignedDistance d = msdf_edge_signed_distance(edge, p, &param);
    for (i32 c = 0; c < 3; ++c) {
        MsdfChannelDistance* ch = &r->channels[c];
        // Each channel the edge colours keeps whichever of its current and new distance wins
        // closer.
        if ((colour >> c & 1) && closer(d, ch->true_distance)) {
            ch->true_distance = d;
            ch->near_edge = edge;
            ch->near_parameter = param;
        }
    }
    // The memo always records the newest measurement, point included, so the next relevance test
    // measures the step from here.
    memo->point = p;
    memo->absolute_distance = fabs(d.distance);
    MsdfVec2 ap = v_sub(p, ends->start), bp = v_sub(p, ends->finish);
    MsdfVec2 ad = ends->ad, bd = ends->bd;
    // add > 0 means p lies on the edge's side of the start corner's bisector; only then can the
    // straight extension back from the start matter.
    f64 add = v_dot(ap, ends->start_bisector);
    f64 bdd = -v_dot(bp, ends->end_bisector);
    if (add > 0) {
        f64 perpendicular = d.distance;
        MsdfVec2 back = v_neg(ad);
        // p is behind the start: its perpendicular to the backward tangent line is offered to the
        // channels when nearer than the edge itself.
        if (v_dot(ap, back) > 0) {
            f64 pp = v_cross(ap, back);
            if (fabs(pp) < fabs(d.distance)) {
                perpendicular = -pp;
                for (i32 c = 0; c < 3; ++c)
                    if (colour >> c & 1) channel_offer_perpendicular(&r->channels[c], -pp);
            }
        }
        memo->start_perpendicular = perpendicular;
    }
    if (bdd > 0) {
        f64 perpendicular = d.distance;
        // The same test at the finish, along the forward tangent.
        if (v_dot(bp, bd) > 0) {
            f64 pp = v_cross(bp, bd);
            if (fabs(pp) < fabs(d.distance)) {
                perpendicular = pp;
                for (i32 c = 0; c < 3; ++c)
                    if (colour >> c & 1) channel_offer_perpendicular(&r->channels[c], pp);
            }
        }
        memo->end_perpendicular = perpendicular;
    }
    // The domain distances are stored even when negative; channel_edge_relevant reads their sign
    // and size.
    memo->start_domain_distance = add;
    memo->end_domain_distance = bdd;
}

void msdf_contour_distances_add_edge(MsdfContourDistances* r, MsdfEdgeMemo* memo, const MsdfEdge* prev,
                                     const MsdfEdge* edge, const MsdfEdge* next) {
    EdgeEnds ends = edge_ends(prev, edge, next);
    add_edge(r, memo, edge, &ends);
}

// A channel's final distance at p: the true distance, replaced by the perpendicular to the nearest
// edge's straight extension when p lies beyond that edge's end, then replaced by the perpendicular
// bound of the matching sign if that bound is nearer zero.
f64 msdf_channel_distance(const MsdfChannelDistance* ch, MsdfVec2 p) {
    f64 base = ch->true_distance.distance >= 0 ? ch->positive_perpendicular : ch->negative_perpendicular;
    f64 d = ch->true_distance.distance;
    if (ch->near_edge) {
        f64 t = ch->near_parameter;
        // param < 0 means the nearest point was the start and p lies behind it; the perpendicular
        // to the backward extension is used when not farther.
        if (t < 0) {
            MsdfVec2 dir = v_unit(msdf_edge_direction(ch->near_edge, 0));
            MsdfVec2 aq = v_sub(p, msdf_edge_point(ch->near_edge, 0));
            if (v_dot(aq, dir) < 0) {
                f64 pp = v_cross(aq, dir);
                if (fabs(pp) <= fabs(d)) d = pp;
            }
        } else if (t > 1) {
            MsdfVec2 dir = v_unit(msdf_edge_direction(ch->near_edge, 1));
            MsdfVec2 bq = v_sub(p, msdf_edge_point(ch->near_edge, 1));
            if (v_dot(bq, dir) > 0) {
                f64 pp = v_cross(bq, dir);
                if (fabs(pp) <= fabs(d)) d = pp;
            }
        }
    }
    // Ties keep the bound, since only a strictly smaller magnitude returns d.
    return fabs(d) < fabs(base) ? d : base;
}

// out4 gets the three channel distances and, in out4[3], the true distance of whichever channel is
// nearest, the value the fourth channel stores.
void msdf_contour_distances_value(const MsdfContourDistances* r, f64* out4) {
    for (i32 c = 0; c < 3; ++c) out4[c] = msdf_channel_distance(&r->channels[c], r->point);
    MsdfSignedDistance best = r->channels[0].true_distance;
    for (i32 c = 1; c < 3; ++c)
        if (closer(r->channels[c].true_distance, best)) best = r->channels[c].true_distance;
    out4[3] = best.distance;
}

// Folds one channel into another: the nearer true distance wins, and each perpendicular bound
// keeps the value nearest zero on its side.
void msdf_channel_merge(MsdfChannelDistance* into, const MsdfChannelDistance* from) {
    if (closer(from->true_distance, into->true_distance)) {
        into->true_distance = from->true_distance;
        into->near_edge = from->near_edge;
        into->near_parameter = from->near_parameter;
    }
    into->negative_perpendicular = fmax(into->negative_perpendicular, from->negative_perpendicular);
    into->positive_perpendicular = fmin(into->positive_perpendicular, from->positive_perpendicular);
}

static void copy4(f64* to, const f64* from) { memcpy(to, from, sizeof(f64) * 4); }

// Combining needs each contour's value up to three times per pixel; the first ones are kept.
enum { KEPT_CONTOUR_VALUES = 32 };
// kept holds values for the first KEPT_CONTOUR_VALUES contours; later ones are recomputed, which
// gives the same numbers.
static void contour_value(const MsdfContourDistances* records, const f64 (*kept)[4], u32 i, f64* out4) {
    if (i < KEPT_CONTOUR_VALUES) copy4(out4, kept[i]);
    else msdf_contour_distances_value(&records[i], out4);
}

// Combines per-contour records at p into one four-value result, so overlapping and nested contours
// read as one shape.
void msdf_combine_contours(const MsdfContourDistances* records, const i32* windings, u32 count, MsdfVec2 p,
                           f64* out4) {
    MsdfContourDistances shape, inner, outer;
    contour_distances_init(&shape, p);
    contour_distances_init(&inner, p);
    contour_distances_init(&outer, p);
    f64 kept[KEPT_CONTOUR_VALUES][4];
    // inner gathers contours with positive winding whose median is not negative at p; outer
    // gathers contours with negative winding whose median is not positive.
    for (u32 i = 0; i < count; ++i) {
        f64 v[4];
        msdf_contour_distances_value(&records[i], v);
        if (i < KEPT_CONTOUR_VALUES) copy4(kept[i], v);
        f64 m = median_of(v);
        for (i32 c = 0; c < 3; ++c) {
            msdf_channel_merge(&shape.channels[c], &records[i].channels[c]);
            if (windings[i] > 0 && m >= 0) msdf_channel_merge(&inner.channels[c], &records[i].channels[c]);
            if (windings[i] < 0 && m <= 0) msdf_channel_merge(&outer.channels[c], &records[i].channels[c]);
        }
    }
    f64 shape_value[4], inner_value[4], outer_value[4], result[4];
    msdf_contour_distances_value(&shape, shape_value);
    msdf_contour_distances_value(&inner, inner_value);
    msdf_contour_distances_value(&outer, outer_value);
    f64 mi = median_of(inner_value), mo = median_of(outer_value);
    i32 w;
    // inner wins if its median is not negative and not farther than outer's; then single positive
    // contours nearer than outer and with larger median may replace it.
    if (mi >= 0 && fabs(mi) <= fabs(mo)) {
        copy4(result, inner_value);
        w = 1;
        for (u32 i = 0; i < count; ++i) {
            if (windings[i] <= 0) continue;
            f64 v[4];
            contour_value(records, kept, i, v);
            f64 m = median_of(v);
            if (fabs(m) < fabs(mo) && m > median_of(result)) copy4(result, v);
        }
    } else if (mo <= 0 && fabs(mo) < fabs(mi)) {
        copy4(result, outer_value);
        w = -1;
        for (u32 i = 0; i < count; ++i) {
            if (windings[i] >= 0) continue;
            f64 v[4];
            contour_value(records, kept, i, v);
            f64 m = median_of(v);
            if (fabs(m) < fabs(mi) && m < median_of(result)) copy4(result, v);
        }
    } else {
        // Neither grouping applies: the plain merge of all contours is the answer.
        copy4(out4, shape_value);
        return;
    }
    // Contours of the other winding may replace the result when their median has the same sign and
    // is nearer zero.
    for (u32 i = 0; i < count; ++i) {
        if (windings[i] == w) continue;
        f64 v[4];
        contour_value(records, kept, i, v);
        f64 m = median_of(v), mr = median_of(result);
        if (m * mr >= 0 && fabs(m) < fabs(mr)) copy4(result, v);
    }
    // When the refined median equals the whole shape's, the shape's values are taken for all four
    // channels.
    if (median_of(result) == median_of(shape_value)) copy4(result, shape_value);
    copy4(out4, result);
}

static i32 edge_total(const MsdfShape* s) {
    i32 n = 0;
    for (u32 i = 0; i < s->contour_count; ++i) n += (i32)s->contours[i].count;
    return n;
}

// Collects all edges' crossings of one pixel row, sorts them by x and turns each direction into
// the winding number just right of that crossing. Worked: crossings at x 1 (dir 1) and x 3 (dir
// -1) become winding 1 and 0.
void msdf_shape_scanline(MsdfScanline* list, const MsdfShape* shape, MsdfVec2 scale, MsdfVec2 translate,
                         f64 row_centre) {
    // Converts the pixel row to shape units, the inverse of (y + translate) * scale.
    f64 y = row_centre / scale.y - translate.y;
    list->count = 0;
    for (u32 ci = 0; ci < shape->contour_count; ++ci) {
        const MsdfContour* c = &shape->contours[ci];
        for (u32 i = 0; i < c->count; ++i) {
            f64 xs[3];
            i32 dirs[3];
            i32 n = msdf_edge_scanline(&c->edges[i], y, xs, dirs);
            for (i32 k = 0; k < n; ++k) {
                // list must have room for every crossing; each edge gives at most its degree, at
                // most three.
                KX_ASSERT(list->count < list->capacity);
                list->crossings[list->count++] = MsdfScanlineCrossing{xs[k], dirs[k]};
            }
        }
    }
    // Insertion sort: stable, and the lists are short.
    MsdfScanlineCrossing* cr = list->crossings;
    for (u32 i = 1; i < list->count; ++i) {
        MsdfScanlineCrossing t = cr[i];
        u32 j = i;
        for (; j > 0 && cr[j - 1].x > t.x; --j) cr[j] = cr[j - 1];
        cr[j] = t;
    }
    i32 sum = 0;
    for (u32 i = 0; i < list->count; ++i) {
        sum += cr[i].direction;
        cr[i].direction = sum;
    }
}

static inline f32 median3f(f32 a, f32 b, f32 c) {
    f32 lo = a < b ? a : b, hi = a < b ? b : a;
    f32 m = hi < c ? hi : c;
    return lo > m ? lo : m;
}
static inline f32 texel_median(const f32* t) { return median3f(t[0], t[1], t[2]); }

// Makes every stored sign agree with the nonzero fill of the shape along its rows; pixels whose
// median sits exactly on the zero level follow the majority of their neighbours.
static void fix_signs_by_scanline(MsdfBitmap* bm, const MsdfShape* shape, MsdfVec2 scale, MsdfVec2 translate,
                                  f64 low, f64 high, MsdfScanline* list, i8* match) {
    // z is where distance 0 lands after normalisation: low / (low - high). Worked: low -0.1875,
    // high 0.1875 gives 0.5.
    f32 z = low == high ? 0.5f : (f32)(low / (low - high));
    i32 w = bm->width, h = bm->height, nc = bm->channel_count;
    b32 ambiguous = 0;
    for (i32 y = 0; y < h; ++y) {
        msdf_shape_scanline(list, shape, scale, translate, y + 0.5);
        u32 k = 0;
        i32 winding = 0;
        b32 seen = 0;
        for (i32 x = 0; x < w; ++x) {
            f64 sx = (x + 0.5) / scale.x - translate.x;
            // Winding at the pixel centre is the running sum after every crossing at or left of
            // it.
            while (k < list->count && list->crossings[k].x <= sx) {
                winding = list->crossings[k].direction;
                seen = 1;
                k++;
            }
            b32 filled = seen && winding != 0;
            f32* px = bm->pixels + ((i64)y * w + x) * nc;
            f32 m = texel_median(px);
            i8* mt = &match[(i64)y * w + x];
            // A median exactly on z cannot be judged here and is left for the neighbour vote.
            if (m == z) {
                *mt = 0;
                ambiguous = 1;
            } else if ((m > z) == (filled != 0)) {
                *mt = 1;
            } else {
                // A median on the wrong side of z is reflected about z in all three colour
                // channels, which flips it while keeping its distance from the edge.
                for (i32 c = 0; c < 3; ++c) px[c] = 2 * z - px[c];
                *mt = -1;
            }
            // The fourth channel is checked on its own, since its sign can differ from the
            // median's.
            if (nc >= 4 && (px[3] > z) != (filled != 0)) px[3] = 2 * z - px[3];
        }
    }
    // The second pass runs only when some pixel was undecided; it reads match unchanged, so its
    // order does not matter.
    if (!ambiguous) return;
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            if (match[(i64)y * w + x] != 0) continue;
            // Sums the four neighbours' match values (1 agrees, -1 was flipped, 0 undecided); a
            // negative sum flips the undecided pixel's colour channels.
            i32 sum = 0;
            if (x > 0) sum += match[(i64)y * w + x - 1];
            if (x < w - 1) sum += match[(i64)y * w + x + 1];
            if (y > 0) sum += match[(i64)(y - 1) * w + x];
            if (y < h - 1) sum += match[(i64)(y + 1) * w + x];
            if (sum < 0) {
                f32* px = bm->pixels + ((i64)y * w + x) * nc;
                for (i32 c = 0; c < 3; ++c) px[c] = 2 * z - px[c];
            }
        }
}

// Fills bm with distances normalised so low maps to 0 and high to 1, then fixes signs and flattens
// artifact texels. Colours must already be set on the edges. Returns at once for an empty bitmap.
void msdf_generate_mtsdf(MsdfBitmap* bm, const MsdfShape* shape, MsdfVec2 scale, MsdfVec2 translate, f64 low,
                         f64 high, Allocator* a) {
    i32 w = bm->width, h = bm->height, nc = bm->channel_count;
    if (w <= 0 || h <= 0) return;
    i32 edges = edge_total(shape);
    u32 contours = shape->contour_count;
    // Per-edge memos and end data are indexed by offsets[contour] + edge; the + 1 keeps an
    // allocation even for a shape without edges.
    MsdfEdgeMemo* memos = (MsdfEdgeMemo*)msdf_alloc(a, sizeof(MsdfEdgeMemo) * (edges + 1));
    EdgeEnds* ends = (EdgeEnds*)msdf_alloc(a, sizeof(EdgeEnds) * (edges + 1));
    i32* offsets = (i32*)msdf_alloc(a, sizeof(i32) * (contours + 1));
    MsdfContourDistances* records = (MsdfContourDistances*)msdf_alloc(a, sizeof(MsdfContourDistances) * (contours + 1));
    i32* windings = (i32*)msdf_alloc(a, sizeof(i32) * (contours + 1));
    MsdfScanline list;
    // Room for three crossings per edge, the most msdf_edge_scanline gives, plus slack.
    list.capacity = (u32)(3 * edges + 16);
    list.count = 0;
    list.crossings = (MsdfScanlineCrossing*)msdf_alloc(a, sizeof(MsdfScanlineCrossing) * list.capacity);
    i8* match = (i8*)msdf_alloc(a, (u64)w * (u64)h);
    u8* stencil = (u8*)msdf_alloc(a, (u64)w * (u64)h);
    i32 running = 0;
    for (u32 i = 0; i < contours; ++i) {
        offsets[i] = running;
        running += (i32)shape->contours[i].count;
        contour_distances_init(&records[i], v2(0, 0));
        windings[i] = msdf_contour_winding(&shape->contours[i]);
        const MsdfContour* c = &shape->contours[i];
        for (u32 k = 0; k < c->count; ++k)
            ends[offsets[i] + (i32)k] = edge_ends(&c->edges[(k + c->count - 1) % c->count], &c->edges[k], &c->edges[(k + 1) % c->count]);
    }
    f64 span = high - low;
    for (i32 y = 0; y < h; ++y) {
        // Rows alternate direction, so each pixel follows a neighbour and the carried-over bounds
        // in msdf_contour_distances_reset stay one pixel's step wide.
        b32 forward = (y & 1) == 0;
        for (i32 step = 0; step < w; ++step) {
            i32 x = forward ? step : w - 1 - step;
            // Pixel centres in shape units: (x + 0.5) / scale - translate.
            MsdfVec2 p = v2((x + 0.5) / scale.x - translate.x, (y + 0.5) / scale.y - translate.y);
            for (u32 ci = 0; ci < contours; ++ci) {
                msdf_contour_distances_reset(&records[ci], p);
                const MsdfContour* c = &shape->contours[ci];
                u32 n = c->count;
                // Edge n-1 first, then 0, 1, ...: the order decides between equally near edges.
                for (u32 k = 0; k < n; ++k) {
                    u32 i = (k + n - 1) % n;
                    i32 at = offsets[ci] + (i32)i;
                    add_edge(&records[ci], &memos[at], &c->edges[i], &ends[at]);
                }
            }
            f64 v[4];
            msdf_combine_contours(records, windings, contours, p, v);
            f32* px = bm->pixels + ((i64)y * w + x) * nc;
            // Worked: with low -0.1875 and high 0.1875 a distance of 0 stores 0.5 and a distance
            // of high stores 1.
            for (i32 c = 0; c < 3; ++c) px[c] = (f32)((v[c] - low) / span);
            if (nc >= 4) px[3] = (f32)((v[3] - low) / span);
        }
    }
    // Error correction runs on the finished field: sign fix, then protecting corner and edge
    // texels, then marking and flattening artifacts; marking reads the field only, and flattening
    // writes it last.
    fix_signs_by_scanline(bm, shape, scale, translate, low, high, &list, match);
    // mapping converts a distance in shape units to the normalised field's scale.
    f64 mapping = 1.0 / span;
    msdf_mark_corner_texels(stencil, shape, w, h, scale, translate);
    msdf_mark_edge_texels(stencil, bm->pixels, w, h, nc, scale, mapping);
    msdf_mark_artifact_texels(stencil, bm->pixels, w, h, nc, scale, mapping);
    msdf_flatten_marked_texels(stencil, bm->pixels, w, h, nc);
}

// --- Distance field error correction --------------------------------------------------------------

static inline void protect(u8* stencil, i32 width, i32 height, i32 x, i32 y) {
    // Texels outside the bitmap are ignored.
    if (x >= 0 && x < width && y >= 0 && y < height) stencil[(i64)y * width + x] |= MSDF_STENCIL_PROTECTED;
}

// Protects the 2 x 2 texels around each corner where the two edges share at most one channel.
void msdf_mark_corner_texels(u8* stencil, const MsdfShape* shape, i32 width, i32 height, MsdfVec2 scale,
                             MsdfVec2 translate) {
    for (u32 ci = 0; ci < shape->contour_count; ++ci) {
        const MsdfContour* c = &shape->contours[ci];
        if (c->count == 0) continue;
        const MsdfEdge* prev = &c->edges[c->count - 1];
        for (u32 i = 0; i < c->count; ++i) {
            const MsdfEdge* e = &c->edges[i];
            u32 common = prev->colour & e->colour;
            prev = e;
            if ((common & (common - 1)) != 0) continue;  // two shared channels: no corner
            // The corner's position in pixels, the forward mapping that generation inverts.
            f64 px = (e->p[0].x + translate.x) * scale.x, py = (e->p[0].y + translate.y) * scale.y;
            // floor(p - 0.5) is the lower texel of the pair whose centres bracket the corner.
            // Worked: px 3.2 gives texels 2 and 3, with centres 2.5 and 3.5.
            f64 lf = floor(px - 0.5), bf = floor(py - 0.5);
            // Corners whose 2 x 2 block lies wholly outside the bitmap are skipped.
            if (!(lf < width && bf < height && lf + 1 >= 0 && bf + 1 >= 0)) continue;
            i32 l = (i32)lf, b = (i32)bf;
            protect(stencil, width, height, l, b);
            protect(stencil, width, height, l + 1, b);
            protect(stencil, width, height, l, b + 1);
            protect(stencil, width, height, l + 1, b + 1);
        }
    }
}

// Returns 1 when channel c crosses 0.5 strictly between texels a and b and, at that point on the
// linear interpolation, c is the median, i.e. c carries the edge there.
b32 msdf_channel_crosses_between(const f32* a, const f32* b, i32 c) {
    // Equal values in a and b make t infinite or NaN, which fails the range test below.
    f32 t = (a[c] - 0.5f) / (a[c] - b[c]);
    if (!(t > 0 && t < 1)) return 0;
    f32 v[3];
    for (i32 k = 0; k < 3; ++k) v[k] = a[k] * (1 - t) + b[k] * t;
    return v[c] == texel_median(v);
}

// Protects both texels of a pair that straddles an edge when a channel that makes the crossing
// there differs from the texel's median.
static void protect_edge_pair(u8* stencil, i64 ia, i64 ib, const f32* a, const f32* b, f32 radius) {
    // Only pairs whose medians lie near 0.5 together, within radius, are checked.
    f32 ma = texel_median(a), mb = texel_median(b);
    if (!(fabsf(ma - 0.5f) + fabsf(mb - 0.5f) < radius)) return;
    u32 mask = 0;
    for (i32 c = 0; c < 3; ++c)
        if (msdf_channel_crosses_between(a, b, c)) mask |= 1u << c;
    for (i32 c = 0; c < 3; ++c) {
        if (!(mask >> c & 1)) continue;
        // A texel is protected when a channel that carries the crossing differs from its own
        // median.
        if (a[c] != ma) stencil[ia] |= MSDF_STENCIL_PROTECTED;
        if (b[c] != mb) stencil[ib] |= MSDF_STENCIL_PROTECTED;
    }
}

static inline i64 texel_index(i32 width, i32 x, i32 y) { return (i64)y * width + x; }
static inline const f32* texel_at(const f32* field, i32 width, i32 channels, i32 x, i32 y) {
    return field + texel_index(width, x, y) * channels;
}

static void protect_edge_pair_at(u8* stencil, const f32* field, i32 width, i32 channels, i32 xa, i32 ya, i32 xb,
                                 i32 yb, f32 radius) {
    protect_edge_pair(stencil, texel_index(width, xa, ya), texel_index(width, xb, yb),
                      texel_at(field, width, channels, xa, ya), texel_at(field, width, channels, xb, yb), radius);
}

// Protects texels along edges, testing each horizontal, vertical and both diagonal neighbour pairs
// once.
void msdf_mark_edge_texels(u8* stencil, const f32* field, i32 width, i32 height, i32 channels, MsdfVec2 scale,
                           f64 mapping) {
    // hx and vy are how far the normalised field can change over one texel step in x and y; radii
    // are those steps times 1.001, the diagonal using both.
    f64 hx = mapping / scale.x, vy = mapping / scale.y;
    f32 rh = (f32)(1.001 * hx), rv = (f32)(1.001 * vy), rd = (f32)(1.001 * sqrt(hx * hx + vy * vy));
    for (i32 y = 0; y < height; ++y)
        for (i32 x = 0; x + 1 < width; ++x) protect_edge_pair_at(stencil, field, width, channels, x, y, x + 1, y, rh);
    for (i32 y = 0; y + 1 < height; ++y)
        for (i32 x = 0; x < width; ++x) protect_edge_pair_at(stencil, field, width, channels, x, y, x, y + 1, rv);
    for (i32 y = 0; y + 1 < height; ++y)
        for (i32 x = 0; x + 1 < width; ++x) {
            protect_edge_pair_at(stencil, field, width, channels, x, y, x + 1, y + 1, rd);
            protect_edge_pair_at(stencil, field, width, channels, x + 1, y, x, y + 1, rd);
        }
}

// Classifies the interpolated median xm at t between known values va at ta and vb at tb: a
// candidate when xm is on the other side of 0.5 from both, or, for an unprotected texel, outside
// the range between them. It is also an artifact when xm strays further from either end than span
// allows over its distance in t.
i32 msdf_artifact_range_check(f32 ta, f32 tb, f32 t, f32 va, f32 vb, f32 xm, f32 span, b32 is_protected) {
    b32 candidate = (va > 0.5f && vb > 0.5f && xm <= 0.5f) || (va < 0.5f && vb < 0.5f && xm >= 0.5f) ||
                    (!is_protected && median3f(va, vb, xm) != xm);
    if (!candidate) return 0;
    f32 da = (t - ta) * span, db = (tb - t) * span;
    b32 within = xm >= va - da && xm <= va + da && xm >= vb - db && xm <= vb + db;
    return within ? MSDF_ARTIFACT_CANDIDATE : MSDF_ARTIFACT_CANDIDATE | MSDF_ARTIFACT_FOUND;
}

// Tests the median of the linear interpolation from a to b at t against the ends' medians.
b32 msdf_pair_artifact_at(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, f32 mb, f32 t) {
    f32 v[3];
    for (i32 k = 0; k < 3; ++k) v[k] = a[k] * (1 - t) + b[k] * t;
    return (msdf_artifact_range_check(0, 1, t, ma, mb, texel_median(v), span, is_protected) & MSDF_ARTIFACT_FOUND) != 0;
}

// The three channel pairs whose crossings are tested.
static const i32 channel_pairs[3][2] = {{1, 0}, {2, 1}, {0, 2}};

// Returns 1 when the median between texel a and neighbour b has an artifact at a point where two
// channels cross, the points where the median can switch channels.
b32 msdf_pair_artifact(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, f32 mb) {
    // Only the texel whose median is farther from 0.5 (or as far) checks the pair, so a is the one
    // flattened when an artifact turns up.
    if (!(fabsf(ma - 0.5f) >= fabsf(mb - 0.5f))) return 0;
    for (i32 k = 0; k < 3; ++k) {
        i32 i = channel_pairs[k][0], j = channel_pairs[k][1];
        f32 da = a[i] - a[j], db = b[i] - b[j];
        // t where channels i and j are equal along a to b; points within 0.01 of either end are
        // ignored.
        f32 t = da / (da - db);
        if (t > 0.01f && t < 0.99f && msdf_pair_artifact_at(span, is_protected, a, ma, b, mb, t)) return 1;
    }
    return 0;
}

// Each channel follows a + t l + t^2 q, the diagonal of the bilinear patch.
f32 msdf_bilinear_median(const f32* a, const f32* l, const f32* q, f32 t) {
    f32 v[3];
    for (i32 k = 0; k < 3; ++k) v[k] = t * (t * q[k] + l[k]) + a[k];
    return texel_median(v);
}

// Like msdf_pair_artifact_at along a bilinear diagonal; a channel extremum strictly between 0 and
// 1 becomes an intermediate known value, so the range check also runs from that point to t.
b32 msdf_quad_artifact_at(f32 span, b32 is_protected, const f32* a, f32 ma, f32 md, const f32* l, const f32* q,
                          const f32* extremes2, f32 t) {
    f32 xm = msdf_bilinear_median(a, l, q, t);
    i32 flags = msdf_artifact_range_check(0, 1, t, ma, md, xm, span, is_protected);
    for (i32 k = 0; k < 2; ++k) {
        f32 e = extremes2[k];
        if (!(e > 0 && e < 1)) continue;
        f32 ta = 0, va = ma, tb = 1, vb = md;
        f32 me = msdf_bilinear_median(a, l, q, e);
        if (e > t) tb = e, vb = me;
        else ta = e, va = me;
        flags |= msdf_artifact_range_check(ta, tb, t, va, vb, xm, span, is_protected);
    }
    return (flags & MSDF_ARTIFACT_FOUND) != 0;
}

// Tests the diagonal from texel a to d across the 2 x 2 block with side neighbours b and e, using
// bilinear interpolation: a(1 - t)^2 + (b + e) t(1 - t) + d t^2 per channel.
b32 msdf_quad_artifact(f32 span, b32 is_protected, const f32* a, f32 ma, const f32* b, const f32* e, const f32* d,
                       f32 md) {
    if (!(fabsf(ma - 0.5f) >= fabsf(md - 0.5f))) return 0;
    f32 l[3], q[3], ext[3];
    for (i32 k = 0; k < 3; ++k) {
        // l and q are that expression's coefficients in a + t l + t^2 q.
        f32 abe = a[k] - b[k] - e[k];
        l[k] = -a[k] - abe;
        q[k] = d[k] + abe;
        // ext is where each channel's quadratic peaks along the diagonal; q of 0 gives an infinite
        // or NaN value that msdf_quad_artifact_at skips.
        ext[k] = -0.5f * l[k] / q[k];
    }
    for (i32 k = 0; k < 3; ++k) {
        i32 i = channel_pairs[k][0], j = channel_pairs[k][1];
        f32 da = a[i] - a[j], dbe = (b[i] - b[j]) + (e[i] - e[j]), dd = d[i] - d[j];
        // Only the extremes of the two channels that cross at t can bend the median near it.
        f32 extremes[2] = {ext[j], ext[i]};
        f64 roots[2];
        // The difference of channels i and j along the diagonal is da + t(dbe - 2da) + t^2(da -
        // dbe + dd); its roots are where the median can switch.
        i32 n = msdf_solve_quadratic(roots, (f64)(dd - dbe + da), (f64)(dbe - 2 * da), (f64)da);
        for (i32 r = 0; r < n; ++r) {
            f32 t = (f32)roots[r];
            if (t > 0.01f && t < 0.99f && msdf_quad_artifact_at(span, is_protected, a, ma, md, l, q, extremes, t))
                return 1;
        }
    }
    return 0;
}

// Marks texels for flattening when a pair with a side neighbour, or failing that a 2 x 2 block
// with a diagonal neighbour, shows an artifact; protected texels are tested more leniently.
void msdf_mark_artifact_texels(u8* stencil, const f32* field, i32 width, i32 height, i32 channels,
                               MsdfVec2 scale, f64 mapping) {
    f64 kx = mapping / scale.x, ky = mapping / scale.y;
    // Per-texel steps of the normalised field, widened by a fixed factor, are the span limits for
    // side and diagonal tests.
    f32 hs = (f32)(1.1111111111111112 * kx), vs = (f32)(1.1111111111111112 * ky);
    f32 ds = (f32)(1.1111111111111112 * sqrt(kx * kx + ky * ky));
    for (i32 y = 0; y < height; ++y)
        for (i32 x = 0; x < width; ++x) {
            u8* st = &stencil[(i64)y * width + x];
            b32 prot = (*st & MSDF_STENCIL_PROTECTED) != 0;
            const f32* t = texel_at(field, width, channels, x, y);
            f32 mt = texel_median(t);
            const f32 *l = x > 0 ? texel_at(field, width, channels, x - 1, y) : nullptr, *r = x + 1 < width ? texel_at(field, width, channels, x + 1, y) : nullptr;
            const f32 *b = y > 0 ? texel_at(field, width, channels, x, y - 1) : nullptr, *u = y + 1 < height ? texel_at(field, width, channels, x, y + 1) : nullptr;
            // Neighbours outside the bitmap are skipped; the first hit ends the tests.
            b32 hit = (l && msdf_pair_artifact(hs, prot, t, mt, l, texel_median(l))) ||
                      (b && msdf_pair_artifact(vs, prot, t, mt, b, texel_median(b))) ||
                      (r && msdf_pair_artifact(hs, prot, t, mt, r, texel_median(r))) ||
                      (u && msdf_pair_artifact(vs, prot, t, mt, u, texel_median(u)));
            if (!hit && l && b) {
                const f32* d = texel_at(field, width, channels, x - 1, y - 1);
                hit = msdf_quad_artifact(ds, prot, t, mt, l, b, d, texel_median(d));
            }
            if (!hit && r && b) {
                const f32* d = texel_at(field, width, channels, x + 1, y - 1);
                hit = msdf_quad_artifact(ds, prot, t, mt, r, b, d, texel_median(d));
            }
            if (!hit && l && u) {
                const f32* d = texel_at(field, width, channels, x - 1, y + 1);
                hit = msdf_quad_artifact(ds, prot, t, mt, l, u, d, texel_median(d));
            }
            if (!hit && r && u) {
                const f32* d = texel_at(field, width, channels, x + 1, y + 1);
                hit = msdf_quad_artifact(ds, prot, t, mt, r, u, d, texel_median(d));
            }
            if (hit) *st |= MSDF_STENCIL_FLATTEN;
        }
}

// Flattening sets all three colour channels to their median; the fourth channel keeps its value.
void msdf_flatten_marked_texels(const u8* stencil, f32* field, i32 width, i32 height, i32 channels) {
    i64 n = (i64)width * height;
    for (i64 i = 0; i < n; ++i) {
        if (!(stencil[i] & MSDF_STENCIL_FLATTEN)) continue;
        f32* t = field + i * channels;
        t[0] = t[1] = t[2] = texel_median(t);
    }
}

// --- Glyph cells ----------------------------------------------------------------------------------

static const f64 MSDF_BASE_SIZE = 32.0;      // px per em of the first fit
static const f64 MSDF_SHRINK_TARGET = 62.0;  // px a shrunk cell aims for
static const i32 MSDF_MAX_SHRINKS = 4;
static const f64 MSDF_RANGE_PX = 12.0;  // 6 px on each side of the outline
static const f64 MSDF_MITER_LIMIT = 1.0;
static const f64 MSDF_ANGLE_THRESHOLD = 3.0;

// Scales by 256 and truncates. Worked: 0.5 gives 128, and anything from 255/256 up, 1.0 included,
// gives 255.
u8 msdf_quantize(f32 v) {
    f32 x = 256.0f * v;
    if (!(x > 0)) return 0;  // also not-a-number
    return x >= 255 ? 255 : (u8)x;
}

// Pixel counts of a fit, saturated: outlines far out of proportion (coordinates from a hostile or
// broken face) must make the cell too large, never an out-of-range conversion.
static i32 saturate_i32(f64 v) {
    // NaN fails the comparison and also saturates to the maximum.
    if (!(v < 2147483647.0)) return 2147483647;
    return v > -2147483647.0 ? (i32)v : -2147483647;
}

// Builds the box outline drawn for the missing glyph: an outer rectangle and an inner one inset by
// in, traced in opposite directions so the inner one is a hole. Worked: units_to_em 1/1000 and
// advance 0 give em 1000, w 600, box 500, l 50, r 550, top 700, in 70.
i32 msdf_missing_glyph_outline(MsdfShape* shape, i32 advance, f64 units_to_em, Allocator* a) {
    f64 em = 1.0 / units_to_em;
    f64 w = advance > 0 ? (f64)advance : 0.6 * em;
    // A narrow advance shrinks the box to 0.8 of it.
    f64 box = w >= 0.6 * em ? 0.5 * em : 0.8 * w;
    f64 l = (w - box) / 2, r = l + box, top = 0.7 * em, in = 0.07 * em;
    const MsdfVec2 pts[10] = {{l, 0},           {l, top},           {r, top},           {r, 0},
                              {l, 0},           {l + in, in},       {r - in, in},       {r - in, top - in},
                              {l + in, top - in}, {l + in, in}};
    MsdfOutlinePoint* op = (MsdfOutlinePoint*)msdf_alloc(a, sizeof(MsdfOutlinePoint) * 10);
    for (i32 i = 0; i < 10; ++i) {
        // Points 0 and 5 start the two contours; each contour ends on its start point, so no
        // closing line is added.
        op[i].kind = (i == 0 || i == 5) ? MSDF_OUTLINE_MOVE : MSDF_OUTLINE_LINE;
        op[i].point = pts[i];
    }
    return msdf_shape_from_outline(shape, op, 10, a);
}

// The missing-glyph code point always maps to glyph 0.
static u32 glyph_index_of(const MsdfGlyphSource* source, u32 codepoint) {
    return codepoint == MSDF_MISSING_GLYPH ? 0 : source->glyph_index(source->user, codepoint);
}

// Traces a contour backwards: edges in reverse order and each edge's points in reverse, so the
// outline and colours stay, only direction changes.
static void contour_reverse(MsdfContour* c) {
    for (u32 i = 0, j = c->count ? c->count - 1 : 0; i < j; ++i, --j) {
        MsdfEdge t = c->edges[i];
        c->edges[i] = c->edges[j];
        c->edges[j] = t;
    }
    for (u32 i = 0; i < c->count; ++i) {
        MsdfEdge* e = &c->edges[i];
        if (e->kind < MSDF_EDGE_LINE || e->kind > MSDF_EDGE_CUBIC) continue;
        for (u32 lo = 0, hi = e->kind; lo < hi; ++lo, --hi) {
            MsdfVec2 t = e->p[lo];
            e->p[lo] = e->p[hi];
            e->p[hi] = t;
        }
    }
}

// Fills cell's shape, advance and bounds for the code point; returns 0 when the source has no
// outline for it, except the missing glyph, which falls back to the drawn box. A successful load
// with no contours still returns 1, with bounds left empty.
i32 msdf_load_glyph_shape(MsdfGlyphCell* cell, const MsdfGlyphSource* source, u32 codepoint, f64 units_to_em,
                          Allocator* a) {
    u32 glyph = glyph_index_of(source, codepoint);
    i32 advance = source->glyph_advance(source->user, glyph);
    if (!source->load_shape(source->user, glyph, &cell->shape, a)) {
        if (codepoint != MSDF_MISSING_GLYPH) return 0;
        if (!msdf_missing_glyph_outline(&cell->shape, advance, units_to_em, a)) return 0;
    }
    cell->codepoint = codepoint;
    // Advance is kept in em units; the source's own value is in font units.
    cell->advance = advance * units_to_em;
    cell->units_to_em = units_to_em;
    MsdfShape* s = &cell->shape;
    // Normalising comes before bounds, since pushing cusps apart moves control points.
    msdf_shape_normalize(s, a);
    f64* bd = cell->bounds;
    // Seeded inverted, so a shape without edges keeps left > right and bottom > top, which the fit
    // and render treat as empty.
    bd[0] = bd[1] = MSDF_FAR;
    bd[2] = bd[3] = -MSDF_FAR;
    for (u32 ci = 0; ci < s->contour_count; ++ci)
        for (u32 i = 0; i < s->contours[ci].count; ++i) msdf_edge_bounds(&s->contours[ci].edges[i], &bd[0], &bd[1], &bd[2], &bd[3]);
    if (s->contour_count > 0) {
        // A point outside the bounds must read as outside (negative); otherwise the font winds its
        // outlines the other way and every contour is turned around.
        MsdfVec2 outside = v2(bd[0] - (bd[2] - bd[0]) - 1, bd[1] - (bd[3] - bd[1]) - 1);
        MsdfSignedDistance best = {-MSDF_FAR, 1};
        for (u32 ci = 0; ci < s->contour_count; ++ci)
            for (u32 i = 0; i < s->contours[ci].count; ++i) {
                f64 param;
                MsdfSignedDistance d = msdf_edge_signed_distance(&s->contours[ci].edges[i], outside, &param);
                if (closer(d, best)) best = d;
            }
        // Every contour turns, so nested holes keep their relation to the outer contours.
        if (best.distance > 0)
            for (u32 ci = 0; ci < s->contour_count; ++ci) contour_reverse(&s->contours[ci]);
    }
    cell->has_shape = 1;
    return 1;
}

// Widens the bounds to cover the miter tips a stroke of width border would have at corners whose
// cross(d, prev) has the polarity's sign or is zero.
void msdf_shape_bound_miters(const MsdfShape* shape, f64* left, f64* bottom, f64* right, f64* top, f64 border,
                             f64 miter_limit, i32 polarity) {
    for (u32 ci = 0; ci < shape->contour_count; ++ci) {
        const MsdfContour* c = &shape->contours[ci];
        if (c->count == 0) continue;
        MsdfVec2 prev = v_unit(msdf_edge_direction(&c->edges[c->count - 1], 1));
        for (u32 i = 0; i < c->count; ++i) {
            const MsdfEdge* e = &c->edges[i];
            MsdfVec2 d = v_unit(msdf_edge_direction(e, 0));
            if (polarity * v_cross(d, prev) >= 0) {
                f64 q = (1 + v_dot(prev, d)) / 2;
                // q is the squared cosine of half the turn, at most 1, so 1 / sqrt(q) is at least
                // 1; with a miter limit of 1 every tip extends exactly border.
                f64 m = q > 0 ? fmin(1 / sqrt(q), miter_limit) : miter_limit;
                // n points along prev - d; for a corner with no turn it is zero and the corner
                // point itself is added.
                MsdfVec2 n = v_unit(v_sub(prev, d));
                bounds_add(v_add(e->p[0], v_mul(n, m * border)), left, bottom, right, top);
            }
            prev = v_unit(msdf_edge_direction(e, 1));
        }
    }
}

// Sets scale (pixels per font unit), range, width, height and translate so the shape plus half the
// distance range and padding fits the cell. Worked: size 32, units_to_em 1/2048 gives scale
// 0.015625, and a range of 12 px gives half 384 units, 6 px.
void msdf_fit_glyph_cell(MsdfGlyphCell* cell, f64 size, f64 range_px, f64 miter_limit, f64 padding_px) {
    f64 s = size * cell->units_to_em;
    f64 half = range_px / (2 * s);
    cell->scale = s;
    cell->range[0] = -half;
    cell->range[1] = half;
    cell->padding = padding_px;
    f64 l = cell->bounds[0], b = cell->bounds[1], r = cell->bounds[2], t = cell->bounds[3];
    // Empty or inverted bounds give a zero-sized cell, the case msdf_render_glyph returns without
    // pixels.
    if (l >= r || b >= t) {
        cell->width = cell->height = 0;
        cell->translate[0] = cell->translate[1] = 0;
        return;
    }
    l -= half, b -= half, r += half, t += half;
    if (miter_limit > 0) msdf_shape_bound_miters(&cell->shape, &l, &b, &r, &t, half, miter_limit, 1);
    f64 pad = padding_px / s;
    l -= pad, r += pad, b -= pad, t += pad;
    // Width is rounded up with one spare pixel, and translate centres the shape horizontally in
    // the spare room.
    f64 wf = (r - l) * s;
    cell->width = saturate_i32(ceil(wf) + 1);
    cell->translate[0] = (cell->width - wf) * 0.5 / s - l;
    // Rows are aligned so the bottom bound sits at least half a pixel above row 0's lower edge;
    // translate[1] then maps shape y to that grid.
    f64 y0 = floor(b * s - 0.5);
    cell->height = saturate_i32(ceil(t * s + 0.5) - y0);
    cell->translate[1] = -y0 / s;
}

// The fit check used before and after shrinking.
static b32 cell_fits(const MsdfGlyphCell* cell) {
    return cell->width <= MSDF_CELL_LIMIT && cell->height <= MSDF_CELL_LIMIT;
}

// Renders one glyph into *out_pixels (width x height RGBA8, or null for an empty cell). Returns 0
// only when the cell still does not fit after every shrink; a missing outline or empty bounds
// return 1 with a zero-sized cell.
i32 msdf_render_glyph(const MsdfGlyphSource* source, u32 codepoint, f64 units_to_em, MsdfGlyphCell* cell,
                      u8** out_pixels, Allocator* a) {
    *out_pixels = nullptr;
    cell->has_shape = msdf_load_glyph_shape(cell, source, codepoint, units_to_em, a);
    // With no shape the advance is still filled, so layout can step over the glyph.
    if (!cell->has_shape) {
        cell->codepoint = codepoint;
        cell->advance = source->glyph_advance(source->user, glyph_index_of(source, codepoint)) * units_to_em;
        cell->width = cell->height = 0;
        return 1;
    }
    if (!(cell->bounds[2] > cell->bounds[0]) || !(cell->bounds[3] > cell->bounds[1])) {
        cell->width = cell->height = 0;
        return 1;
    }
    f64 size = MSDF_BASE_SIZE;
    msdf_fit_glyph_cell(cell, size, MSDF_RANGE_PX, MSDF_MITER_LIMIT, 0.0);
    // Each shrink scales the size so the larger side aims at MSDF_SHRINK_TARGET pixels. Worked: a
    // first fit 200 wide gives size 32 x 62 / 200 = 9.92.
    for (i32 shrinks = 0; !cell_fits(cell) && shrinks < MSDF_MAX_SHRINKS; ++shrinks) {
        size *= MSDF_SHRINK_TARGET / (f64)KX_MAX(cell->width, cell->height);
        msdf_fit_glyph_cell(cell, size, MSDF_RANGE_PX, MSDF_MITER_LIMIT, 0.0);
    }
    if (!cell_fits(cell)) return 0;
    if (cell->width <= 0 || cell->height <= 0) return 1;
    // Seed 0 makes the colouring, and with it the output, the same on every call for the same
    // shape.
    msdf_edge_coloring_simple(&cell->shape, MSDF_ANGLE_THRESHOLD, 0, a);
    u64 texels = (u64)cell->width * (u64)cell->height;
    // Four f32 channels per texel: three colour distances and the true distance.
    MsdfBitmap bm = {(f32*)msdf_alloc(a, texels * 4 * sizeof(f32)), cell->width, cell->height, 4};
    msdf_generate_mtsdf(&bm, &cell->shape, v2(cell->scale, cell->scale), v2(cell->translate[0], cell->translate[1]),
                        cell->range[0], cell->range[1], a);
    u8* bytes = (u8*)msdf_alloc(a, texels * 4);
    // Each channel byte is quantised separately, in the same RGBA order.
    for (u64 i = 0; i < texels * 4; ++i) bytes[i] = msdf_quantize(bm.pixels[i]);
    *out_pixels = bytes;
    return 1;
}
