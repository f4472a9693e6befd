// Helpers shared by the font tests: an arena-backed allocator and outline builders.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/font/font.h"
#include "lib/allocator_arena_native.h"

// The arena is created in the member initialiser, before the constructor wraps it in the
// allocator, and is destroyed with the object. Copying is deleted so that only one object ever
// destroys the arena.
struct FontScratch {
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator allocator = {};
    FontScratch() { allocator_from_arena(&allocator, arena); }
    ~FontScratch() { arena_destroy(arena); }
    FontScratch(const FontScratch&) = delete;
    FontScratch& operator=(const FontScratch&) = delete;
    Allocator* get() { return &allocator; }
};

// Each call appends one point and returns the builder, so calls chain; build passes the points in
// order to msdf_shape_from_outline.
struct Outline {
    std::vector<MsdfOutlinePoint> points;
    Outline& move(f64 x, f64 y) { return push(MSDF_OUTLINE_MOVE, {0, 0}, {0, 0}, {x, y}); }
    Outline& line(f64 x, f64 y) { return push(MSDF_OUTLINE_LINE, {0, 0}, {0, 0}, {x, y}); }
    Outline& quad(f64 cx, f64 cy, f64 x, f64 y) { return push(MSDF_OUTLINE_QUADRATIC, {cx, cy}, {0, 0}, {x, y}); }
    Outline& cubic(f64 c1x, f64 c1y, f64 c2x, f64 c2y, f64 x, f64 y) {
        return push(MSDF_OUTLINE_CUBIC, {c1x, c1y}, {c2x, c2y}, {x, y});
    }
    // Control points a kind does not use stay zero.
    Outline& push(u32 kind, MsdfVec2 c1, MsdfVec2 c2, MsdfVec2 p) {
        MsdfOutlinePoint op = {};
        op.kind = kind;
        op.control1 = c1;
        op.control2 = c2;
        op.point = p;
        points.push_back(op);
        return *this;
    }
    // Axis-aligned rectangle; clockwise (y up) unless ccw.
    Outline& rect(f64 x0, f64 y0, f64 x1, f64 y1, bool ccw = false) {
        move(x0, y0);
        // Both directions start and end at (x0, y0), so the contour closes. Counter-clockwise goes
        // right first, clockwise goes up first.
        if (ccw) line(x1, y0).line(x1, y1).line(x0, y1).line(x0, y0);
        else line(x0, y1).line(x1, y1).line(x1, y0).line(x0, y0);
        return *this;
    }
    // Circle of four cubic arcs, clockwise (y up) unless ccw.
    Outline& circle(f64 cx, f64 cy, f64 r, bool ccw = false) {
        const f64 k = 0.5522847498 * r;
        move(cx + r, cy);
        if (ccw) {
            cubic(cx + r, cy + k, cx + k, cy + r, cx, cy + r);
            cubic(cx - k, cy + r, cx - r, cy + k, cx - r, cy);
            cubic(cx - r, cy - k, cx - k, cy - r, cx, cy - r);
            cubic(cx + k, cy - r, cx + r, cy - k, cx + r, cy);
        } else {
            cubic(cx + r, cy - k, cx + k, cy - r, cx, cy - r);
            cubic(cx - k, cy - r, cx - r, cy - k, cx - r, cy);
            cubic(cx - r, cy + k, cx - k, cy + r, cx, cy + r);
            cubic(cx + k, cy + r, cx + r, cy + k, cx + r, cy);
        }
        return *this;
    }
    i32 build(MsdfShape* s, Allocator* a) const { return msdf_shape_from_outline(s, points.data(), (i32)points.size(), a); }
};

// Points fill p from index 0 in order; slots not given stay zero.
inline MsdfEdge make_edge(u32 kind, std::initializer_list<MsdfVec2> pts, u32 colour = MSDF_WHITE) {
    MsdfEdge e = {};
    e.kind = kind;
    e.colour = colour;
    u32 i = 0;
    for (MsdfVec2 p : pts) e.p[i++] = p;
    return e;
}

// The larger of min(a, b) and min(max(a, b), c); for 3, 1, 2 this gives max(1, min(3, 2)) = 2.
inline f32 median3(const f32* v) {
    f32 a = v[0], b = v[1], c = v[2];
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}
