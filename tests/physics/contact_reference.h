// Exact answers for the collision tests, in double precision: point, segment, triangle and box
// distances, and separating-axis bounds for boxes and triangles. Slow and plain on purpose; they
// are the yardstick the collision core is measured against.
#pragma once
#include <math.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "engine/physics/physics_shapes.h"

struct D3 {
    double x, y, z;
};
inline D3 d3(v3 v) { return D3{v.x, v.y, v.z}; }
inline D3 operator+(D3 a, D3 b) { return D3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline D3 operator-(D3 a, D3 b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline D3 operator*(D3 a, double s) { return D3{a.x * s, a.y * s, a.z * s}; }
inline double dot(D3 a, D3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline D3 cross(D3 a, D3 b) { return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double len(D3 a) { return sqrt(dot(a, a)); }

// A posed shape in world space: a convex point set (box corners or triangle corners, with its edges
// and face normals) or a sphere or capsule core with a radius.
// A short list of fixed capacity, so that ten thousand shapes cost no allocations.
template <typename T, int N>
struct Few {
    T items[N];
    int count = 0;
    void push_back(T v) { items[count++] = v; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    T& operator[](int i) { return items[i]; }
    const T& operator[](int i) const { return items[i]; }
    Few& operator=(std::initializer_list<T> l) {
        count = 0;
        for (const T& v : l) push_back(v);
        return *this;
    }
};

struct RefShape {
    enum Kind { Point, Segment, Polytope } kind;
    Few<D3, 8> verts;
    Few<std::pair<int, int>, 12> edges;
    Few<D3, 4> axes;       // face normals (box: 3, triangle: 1 plus the 3 in-plane edge normals)
    Few<D3, 3> edge_dirs;  // one per edge direction (box: 3, triangle: 3)
    D3 box_c{}, box_ax[3]{}, box_h{};  // boxes only
    bool is_box = false;
    double radius = 0;
};

inline D3 ref_rotate(quat q, D3 v) {
    const double n = sqrt((double)q.x * q.x + (double)q.y * q.y + (double)q.z * q.z + (double)q.w * q.w);
    const double k = n > 0 ? 1.0 / n : 0.0;
    const D3 u = {q.x * k, q.y * k, q.z * k};
    const double s = q.w * k;
    return u * (2.0 * dot(u, v)) + v * (s * s - dot(u, u)) + cross(u, v) * (2.0 * s);
}

inline D3 ref_world(v3 p, v3 pos, quat rot, f32 scale) { return d3(pos) + ref_rotate(rot, d3(p) * (double)scale); }

inline RefShape ref_shape(const Collider& c, v3 pos, quat rot, f32 scale) {
    RefShape s;
    switch (c.type) {
        case ColliderType_Sphere:
            s.kind = RefShape::Point;
            s.verts = {ref_world(c.sphere.center, pos, rot, scale)};
            s.radius = (double)c.sphere.radius * scale;
            break;
        case ColliderType_Capsule:
            s.kind = RefShape::Segment;
            s.verts = {ref_world(c.capsule.point_a, pos, rot, scale), ref_world(c.capsule.point_b, pos, rot, scale)};
            s.edges = {{0, 1}};
            s.radius = (double)c.capsule.radius * scale;
            break;
        case ColliderType_Box: {
            s.kind = RefShape::Polytope;
            s.is_box = true;
            s.box_c = ref_world(c.box.center, pos, rot, scale);
            s.box_h = d3(c.box.half_size) * (double)scale;
            const D3 e[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            for (int i = 0; i < 3; ++i)
                s.box_ax[i] = ref_rotate(rot, e[i]), s.axes.push_back(s.box_ax[i]), s.edge_dirs.push_back(s.box_ax[i]);
            for (int k = 0; k < 8; ++k)
                s.verts.push_back(s.box_c + s.box_ax[0] * ((k & 1) ? -s.box_h.x : s.box_h.x) +
                                  s.box_ax[1] * ((k & 2) ? -s.box_h.y : s.box_h.y) +
                                  s.box_ax[2] * ((k & 4) ? -s.box_h.z : s.box_h.z));
            for (int k = 0; k < 8; ++k)
                for (int b = 1; b < 8; b <<= 1)
                    if (!(k & b)) s.edges.push_back({k, k | b});
            break;
        }
        case ColliderType_Triangle: {
            s.kind = RefShape::Polytope;
            s.verts = {ref_world(c.triangle.point_a, pos, rot, scale), ref_world(c.triangle.point_b, pos, rot, scale),
                       ref_world(c.triangle.point_c, pos, rot, scale)};
            s.edges = {{0, 1}, {1, 2}, {2, 0}};
            const D3 n = cross(s.verts[1] - s.verts[0], s.verts[2] - s.verts[0]);
            s.axes.push_back(n);
            for (auto e : s.edges) s.edge_dirs.push_back(s.verts[e.second] - s.verts[e.first]);
            for (D3 e : s.edge_dirs) s.axes.push_back(cross(n, e));
            break;
        }
        default: s.kind = RefShape::Point; break;
    }
    return s;
}

inline D3 ref_closest_on_segment(D3 p, D3 a, D3 b) {
    const D3 e = b - a;
    const double ee = dot(e, e);
    const double t = ee > 0 ? std::clamp(dot(p - a, e) / ee, 0.0, 1.0) : 0.0;
    return a + e * t;
}

// Distance between two segments, by minimising over the clamped parameters.
inline double ref_segment_segment(D3 p1, D3 q1, D3 p2, D3 q2) {
    const D3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    double best = std::min({len(ref_closest_on_segment(p1, p2, q2) - p1), len(ref_closest_on_segment(q1, p2, q2) - q1),
                            len(ref_closest_on_segment(p2, p1, q1) - p2), len(ref_closest_on_segment(q2, p1, q1) - q2)});
    const double b = dot(d1, d2), c = dot(d1, r), den = a * e - b * b;
    if (den > 1e-18 * a * e && a > 0 && e > 0) {
        const double s = (b * f - c * e) / den, t = (a * f - b * c) / den;
        if (s > 0 && s < 1 && t > 0 && t < 1) best = std::min(best, len((p1 + d1 * s) - (p2 + d2 * t)));
    }
    return best;
}

// Nearest point of a triangle to p.
inline D3 ref_closest_on_triangle(D3 p, D3 a, D3 b, D3 c) {
    const D3 n = cross(b - a, c - a);
    const double nn = dot(n, n);
    if (nn > 0) {
        const D3 q = p - n * (dot(p - a, n) / nn);
        const bool in = dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 && dot(cross(a - c, q - c), n) >= 0;
        if (in) return q;
    }
    D3 best = ref_closest_on_segment(p, a, b);
    for (D3 q : {ref_closest_on_segment(p, b, c), ref_closest_on_segment(p, c, a)})
        if (len(q - p) < len(best - p)) best = q;
    return best;
}

// Signed distance of a point from a box: negative inside.
inline double ref_point_box(D3 p, const RefShape& b) {
    const D3 d = p - b.box_c;
    const double h[3] = {b.box_h.x, b.box_h.y, b.box_h.z};
    double out = 0, inside = -1e300;
    for (int i = 0; i < 3; ++i) {
        const double x = fabs(dot(d, b.box_ax[i])) - h[i];
        if (x > 0) out += x * x;
        inside = std::max(inside, x);
    }
    return out > 0 ? sqrt(out) : inside;
}

// Distance of a point from a polytope (0 inside or on it).
inline double ref_point_polytope(D3 p, const RefShape& s) {
    if (s.is_box) return std::max(0.0, ref_point_box(p, s));
    return len(ref_closest_on_triangle(p, s.verts[0], s.verts[1], s.verts[2]) - p);
}

// Largest gap along any of the candidate separating axes (negative: every axis overlaps by at
// least that much). For two polytopes the axis set is complete, so > 0 means apart and < 0 means
// the shapes intersect; the true distance is never below the gap.
inline double ref_axis_gap(const RefShape& a, const RefShape& b) {
    double gap = -1e300;
    auto along = [&](D3 l) {
        const double ll = len(l);
        if (!(ll > 1e-12)) return;
        l = l * (1.0 / ll);
        double amin = 1e300, amax = -1e300, bmin = 1e300, bmax = -1e300;
        for (D3 v : a.verts) amin = std::min(amin, dot(v, l)), amax = std::max(amax, dot(v, l));
        for (D3 v : b.verts) bmin = std::min(bmin, dot(v, l)), bmax = std::max(bmax, dot(v, l));
        gap = std::max(gap, std::max(bmin - amax, amin - bmax));
    };
    for (D3 l : a.axes) along(l);
    for (D3 l : b.axes) along(l);
    for (D3 ea : a.edge_dirs)
        for (D3 eb : b.edge_dirs) along(cross(ea, eb));
    along({1, 0, 0}), along({0, 1, 0}), along({0, 0, 1});
    return gap;
}

// Distance between two apart convex point sets with edges: vertex against shape and edge against
// edge cover every closest pair.
inline double ref_polytope_distance(const RefShape& a, const RefShape& b) {
    double best = 1e300;
    for (D3 v : a.verts) best = std::min(best, ref_point_polytope(v, b));
    for (D3 v : b.verts) best = std::min(best, ref_point_polytope(v, a));
    for (auto ea : a.edges)
        for (auto eb : b.edges)
            best = std::min(best, ref_segment_segment(a.verts[ea.first], a.verts[ea.second], b.verts[eb.first], b.verts[eb.second]));
    return best;
}

// Signed separation of two shapes where the reference knows it exactly, as the collision core
// reports it: the gap when apart, negative when they overlap. `exact` is false when only the
// overlap is known (two polytopes that intersect: the value is then the axis gap, an upper bound
// on the negated depth).
inline double ref_separation(const RefShape& a, const RefShape& b, bool* exact) {
    *exact = true;
    if (a.kind == RefShape::Polytope && b.kind == RefShape::Polytope) {
        const double gap = ref_axis_gap(a, b);
        if (gap <= 0) {
            *exact = false;
            return gap;
        }
        return ref_polytope_distance(a, b);
    }
    if (a.kind == RefShape::Point && b.kind == RefShape::Point) return len(a.verts[0] - b.verts[0]) - a.radius - b.radius;
    const RefShape& p = a.kind == RefShape::Point ? a : b;
    const RefShape& o = a.kind == RefShape::Point ? b : a;
    if (p.kind == RefShape::Point) {
        const D3 c = p.verts[0];
        if (o.kind == RefShape::Segment) return len(ref_closest_on_segment(c, o.verts[0], o.verts[1]) - c) - p.radius - o.radius;
        if (o.is_box) return ref_point_box(c, o) - p.radius;
        return len(ref_closest_on_triangle(c, o.verts[0], o.verts[1], o.verts[2]) - c) - p.radius;
    }
    *exact = false;  // capsule pairs: not needed by the tests
    return 0;
}
