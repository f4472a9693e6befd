// Building shapes from outline commands, edge primitives, normalisation and edge colouring.
#include <math.h>

#include "font/font_test_support.h"

// Tests shape building from outline commands, the edge primitives (splitting into thirds, bounds,
// direction, degree reduction), normalisation and edge colouring with seed 0. Each shape test
// builds an MsdfShape through the Outline helper with memory from FontScratch, then runs
// msdf_shape_normalize and msdf_edge_coloring_simple in that order when it needs them. Results are
// checked against the exact control points, or against dense samples from msdf_edge_point. The
// helper `same` compares two points coordinate by coordinate within `eps`; with the default 0 the
// match must be exact.
static bool same(MsdfVec2 a, MsdfVec2 b, f64 eps = 0) { return fabs(a.x - b.x) <= eps && fabs(a.y - b.y) <= eps; }

// A closed rectangle becomes one contour of four white lines, and an open path of three lines gets
// a fourth line added to close it.
TEST(FontShape, SquareWithAndWithoutClosingLine) {
    FontScratch scratch;
    MsdfShape s = {};
    // build returns 1 here because at least one contour came out.
    ASSERT_EQ(Outline().rect(0, 0, 1, 1).build(&s, scratch.get()), 1);
    ASSERT_EQ(s.contour_count, 1u);
    ASSERT_EQ(s.contours[0].count, 4u);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(s.contours[0].edges[i].kind, (u32)MSDF_EDGE_LINE);
        EXPECT_EQ(s.contours[0].edges[i].colour, (u32)MSDF_WHITE);
    }
    MsdfShape open = {};
    ASSERT_EQ(Outline().move(0, 0).line(0, 1).line(1, 1).line(1, 0).build(&open, scratch.get()), 1);
    ASSERT_EQ(open.contours[0].count, 4u);
    // Edges 0 to 2 are the three explicit lines, so edge 3 is the added line from the last point
    // (1, 0) back to the move point (0, 0).
    const MsdfEdge& closing = open.contours[0].edges[3];
    EXPECT_EQ(closing.kind, (u32)MSDF_EDGE_LINE);
    EXPECT_TRUE(same(closing.p[0], {1, 0}) && same(closing.p[1], {0, 0}));
    // Every edge starts where the previous one ends.
    for (u32 i = 0; i < 4; ++i) {
        // (i + 3) % 4 is the previous edge around the loop, so for i = 0 the check compares edge 0
        // with the added closing edge and proves the contour wraps.
        const MsdfEdge& prev = open.contours[0].edges[(i + 3) % 4];
        EXPECT_TRUE(same(open.contours[0].edges[i].p[0], prev.p[1]));
    }
}

// Each case gives the expected contour count, the edge count of the first contour, and the kind of
// its first edge.
TEST(FontShape, DegenerateCommands) {
    FontScratch scratch;
    struct Case {
        const char* name;
        Outline outline;
        u32 contours;
        u32 edges;  // of the first contour
        u32 kind;   // of its first edge when it has one
    };
    // The command with kind 9 adds no edge, so the two lines and the closing line make three. A
    // move right after a move leaves an empty first contour and starts a second one.
    Case cases[] = {
        {"quadratic back to the current point", Outline().move(0, 0).quad(5, 5, 0, 0), 1, 0, 0},
        {"cubic loop", Outline().move(0, 0).cubic(1, 1, -1, 1, 0, 0), 1, 1, MSDF_EDGE_CUBIC},
        {"cubic back along a line", Outline().move(0, 0).cubic(1, 1, 2, 2, 0, 0), 1, 0, 0},
        {"line of zero length", Outline().move(1, 1).line(1, 1), 1, 0, 0},
        {"move after move", Outline().move(0, 0).move(1, 1).line(2, 1).line(1, 2), 2, 0, 0},
        {"unknown kinds skipped", Outline().move(0, 0).push(9, {0, 0}, {0, 0}, {7, 7}).line(1, 0).line(0, 1), 1, 3,
         MSDF_EDGE_LINE},
    };
    for (Case& c : cases) {
        MsdfShape s = {};
        // Every case still returns 1, even when its first contour ends with no edges.
        EXPECT_EQ(c.outline.build(&s, scratch.get()), 1) << c.name;
        ASSERT_EQ(s.contour_count, c.contours) << c.name;
        ASSERT_EQ(s.contours[0].count, c.edges) << c.name;
        // The kind is read only when the contour has an edge.
        if (c.edges) { EXPECT_EQ(s.contours[0].edges[0].kind, c.kind) << c.name; }
    }
    // Commands before the first move add nothing; without a move there is no contour.
    MsdfShape none = {};
    // With no move command, build returns 0 and the shape keeps contour_count 0.
    EXPECT_EQ(Outline().line(1, 0).line(1, 1).build(&none, scratch.get()), 0);
    EXPECT_EQ(none.contour_count, 0u);
    MsdfShape empty = {};
    // A null command list with a count of 0 also returns 0.
    EXPECT_EQ(msdf_shape_from_outline(&empty, nullptr, 0, scratch.get()), 0);
}

// Splitting at t = 1/3 and 2/3 must reproduce the curve: part k at local t equals the original at
// (k + t) / 3 within 1e-12. Each part keeps the kind and colour of its edge.
TEST(FontShape, ThirdsAreTheExactSubcurves) {
    MsdfEdge edges[] = {
        make_edge(MSDF_EDGE_LINE, {{0, 0}, {3, 1}}, MSDF_CYAN),
        make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 2}, {2, 0}}, MSDF_YELLOW),
        make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 1}, {2, 1}, {1, -1}}, MSDF_MAGENTA),
        make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 0}, {2, 2}, {2, 2}}, MSDF_RED),  // controls on the ends
    };
    for (const MsdfEdge& e : edges) {
        MsdfEdge parts[3];
        msdf_edge_split_thirds(&e, parts);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(parts[k].kind, e.kind);
            EXPECT_EQ(parts[k].colour, e.colour);
            // Nine samples per part, from t = 0 to 1 in steps of 1/8.
            for (int i = 0; i <= 8; ++i) {
                f64 t = i / 8.0;
                MsdfVec2 a = msdf_edge_point(&parts[k], t), b = msdf_edge_point(&e, (k + t) / 3);
                EXPECT_TRUE(same(a, b, 1e-12)) << "kind " << e.kind << " part " << k << " t " << t;
            }
        }
        EXPECT_TRUE(same(parts[0].p[0], e.p[0]));
        // Indexing p by kind picks the end point, so this checks that the last third ends exactly
        // where the edge ends.
        EXPECT_TRUE(same(parts[2].p[e.kind], e.p[e.kind]));
        // This applies only to the last cubic, whose controls sit on both end points. Its outer
        // thirds must keep those coincident controls bit for bit.
        if (e.kind == MSDF_EDGE_CUBIC && same(e.p[0], e.p[1])) {
            EXPECT_TRUE(same(parts[0].p[1], e.p[0]));  // exactly, not merely nearly
            EXPECT_TRUE(same(parts[2].p[2], e.p[3]));
        }
    }
}

// Each bound is compared with the extremes of 10001 samples along the edge, within 1e-6.
TEST(FontShape, BoundsHoldEveryPointOfTheEdge) {
    MsdfEdge edges[] = {
        make_edge(MSDF_EDGE_LINE, {{3, -1}, {-2, 4}}),
        make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 2}, {2, 0}}),
        make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {-1, 3}, {3, -2}, {1, 1}}),
        make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}),
    };
    for (const MsdfEdge& e : edges) {
        // Starting from plus and minus 1e240 means any extreme left after the call comes from the
        // edge itself.
        f64 l = 1e240, b = 1e240, r = -1e240, t = -1e240;
        msdf_edge_bounds(&e, &l, &b, &r, &t);
        f64 sl = 1e240, sb = 1e240, sr = -1e240, st = -1e240;
        for (int i = 0; i <= 10000; ++i) {
            MsdfVec2 p = msdf_edge_point(&e, i / 10000.0);
            sl = fmin(sl, p.x), sb = fmin(sb, p.y), sr = fmax(sr, p.x), st = fmax(st, p.y);
        }
        EXPECT_NEAR(l, sl, 1e-6) << e.kind;
        EXPECT_NEAR(b, sb, 1e-6) << e.kind;
        EXPECT_NEAR(r, sr, 1e-6) << e.kind;
        EXPECT_NEAR(t, st, 1e-6) << e.kind;
    }
    // The arch peaks at t = 0.5, where y = 2 * 0.5 * 0.5 * 2 = 1. The test expects exactly 1.0, so
    // the bound is solved rather than sampled.
    MsdfEdge arch = make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 2}, {2, 0}});
    f64 l = 1e240, b = 1e240, r = -1e240, t = -1e240;
    msdf_edge_bounds(&arch, &l, &b, &r, &t);
    EXPECT_EQ(t, 1.0);
}

// When the derivative vanishes at an end, the direction falls back to the next distinct control
// point. The quadratic gives (2, 1) at t = 0, and the cubic gives (1, 2) at both ends. A line
// gives its unscaled p1 - p0 = (3, 4) at any t.
TEST(FontShape, DirectionFallbacks) {
    MsdfEdge q = make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {0, 0}, {2, 1}});
    EXPECT_TRUE(same(msdf_edge_direction(&q, 0), {2, 1}));
    MsdfEdge c = make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 0}, {1, 2}, {1, 2}});
    EXPECT_TRUE(same(msdf_edge_direction(&c, 0), {1, 2}));
    EXPECT_TRUE(same(msdf_edge_direction(&c, 1), {1, 2}));
    MsdfEdge line = make_edge(MSDF_EDGE_LINE, {{1, 1}, {4, 5}});
    EXPECT_TRUE(same(msdf_edge_direction(&line, 0.3), {3, 4}));
}

TEST(FontNormalize, OneCubicContourSplitInThreeAndColouredAsAtMostOneCorner) {
    FontScratch scratch;
    MsdfShape s = {};
    // A single cubic from (0, 0) back to (0, 0) makes a one-edge loop, which normalisation splits
    // into three cubics.
    ASSERT_EQ(Outline().move(0, 0).cubic(2, 2, -2, 2, 0, 0).build(&s, scratch.get()), 1);
    ASSERT_EQ(s.contours[0].count, 1u);
    msdf_shape_normalize(&s, scratch.get());
    ASSERT_EQ(s.contours[0].count, 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(s.contours[0].edges[i].kind, (u32)MSDF_EDGE_CUBIC);
    // Every colouring call in this file passes 3.0 and seed 0.
    msdf_edge_coloring_simple(&s, 3.0, 0, scratch.get());
    // A loop with one corner: c1, white, c2 from the corner edge on (magenta, white, yellow).
    u32 got[3] = {s.contours[0].edges[0].colour, s.contours[0].edges[1].colour, s.contours[0].edges[2].colour};
    EXPECT_EQ(got[0], (u32)MSDF_MAGENTA);
    EXPECT_EQ(got[1], (u32)MSDF_WHITE);
    EXPECT_EQ(got[2], (u32)MSDF_YELLOW);
}

// Returns the cosine of the turn between the end of prev and the start of cur. A value of -1 means
// the path doubles straight back, which is a cusp.
static f64 corner_dot(const MsdfEdge* prev, const MsdfEdge* cur) {
    MsdfVec2 a = msdf_edge_direction(prev, 1), b = msdf_edge_direction(cur, 0);
    return (a.x * b.x + a.y * b.y) / (hypot(a.x, a.y) * hypot(b.x, b.y));
}

TEST(FontNormalize, CuspsArePushedApart) {
    FontScratch scratch;
    // Two lines meeting at a spike of exactly 180 degrees stay as they are.
    MsdfShape lines = {};
    // The path runs (0, 0) to (2, 0) and then back to (1, 0), a 180 degree spike between two
    // lines.
    ASSERT_EQ(Outline().move(0, 0).line(2, 0).line(1, 0).line(0, 1).build(&lines, scratch.get()), 1);
    std::vector<MsdfEdge> before(lines.contours[0].edges, lines.contours[0].edges + lines.contours[0].count);
    msdf_shape_normalize(&lines, scratch.get());
    for (u32 i = 0; i < before.size(); ++i) {
        EXPECT_EQ(lines.contours[0].edges[i].kind, before[i].kind);
        // All four stored points are compared, even for lines.
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(same(lines.contours[0].edges[i].p[k], before[i].p[k]));
    }
    // A quadratic arriving at a spike from which a line leaves becomes the equal cubic, and only
    // its last inner control point moves.
    MsdfShape spike = {};
    // The quadratic ends heading +x at (2, 0), and the next line leaves toward -x, so the joint is
    // a cusp.
    ASSERT_EQ(Outline().move(0, 1).quad(1, 0, 2, 0).line(1, 0).line(0, 2).build(&spike, scratch.get()), 1);
    MsdfEdge quad = spike.contours[0].edges[0];
    msdf_shape_normalize(&spike, scratch.get());
    const MsdfEdge& cubic = spike.contours[0].edges[0];
    ASSERT_EQ(cubic.kind, (u32)MSDF_EDGE_CUBIC);
    EXPECT_TRUE(same(cubic.p[0], quad.p[0]));
    // Degree elevation puts the first inner control at (p0 + 2 p1) / 3, and this one must not
    // move.
    EXPECT_TRUE(same(cubic.p[1], {(quad.p[0].x + 2 * quad.p[1].x) / 3, (quad.p[0].y + 2 * quad.p[1].y) / 3}, 1e-15));
    EXPECT_TRUE(same(cubic.p[3], quad.p[2]));
    MsdfVec2 unpushed = {(2 * quad.p[1].x + quad.p[2].x) / 3, (2 * quad.p[1].y + quad.p[2].y) / 3};
    EXPECT_FALSE(same(cubic.p[2], unpushed));
    // The unshifted control is (4/3, 0), which is 2/3 from the end (2, 0). The push is therefore
    // about 0.0015713 * 2/3, roughly 0.00105.
    EXPECT_NEAR(hypot(cubic.p[2].x - unpushed.x, cubic.p[2].y - unpushed.y),
                0.0015713495811804866 * hypot(unpushed.x - quad.p[2].x, unpushed.y - quad.p[2].y), 1e-12);
    EXPECT_EQ(spike.contours[0].edges[1].kind, (u32)MSDF_EDGE_LINE);
    // After the push, the joint no longer reverses exactly: its cosine is at least -0.999999.
    EXPECT_GE(corner_dot(&spike.contours[0].edges[0], &spike.contours[0].edges[1]), -0.999999);
}

TEST(FontNormalize, CuspBetweenTwoCurvesLeavesTheCuspTest) {
    FontScratch scratch;
    // Two quadratics meet head-on at (2, 0): one arrives from above, the other leaves below.
    MsdfShape s = {};
    ASSERT_EQ(Outline().move(0, 0).quad(1, 1, 2, 0).quad(1, -1, 0, 0).build(&s, scratch.get()), 1);
    msdf_shape_normalize(&s, scratch.get());
    MsdfContour* c = &s.contours[0];
    ASSERT_EQ(c->count, 2u);
    EXPECT_GE(corner_dot(&c->edges[0], &c->edges[1]), -0.999999);
    // Both joints are checked, the second wrapping from the last edge back to the first.
    EXPECT_GE(corner_dot(&c->edges[1], &c->edges[0]), -0.999999);
}

TEST(FontCuspOrder, SidesAndDegenerateInputs) {
    MsdfVec2 q = {0, 0};
    MsdfVec2 a[3] = {{1, 1}, {2, 0}, {0, 0}};  // previous quadratic arrives at q from above
    MsdfVec2 b[3] = {{1, -1}, {2, 0}, {0, 0}};
    // A zero count on either side gives 0, meaning no order is decided.
    EXPECT_EQ(msdf_cusp_curve_order(q, a, 0, b, 2), 0);
    EXPECT_EQ(msdf_cusp_curve_order(q, a, 2, b, 0), 0);
    i32 ab = msdf_cusp_curve_order(q, a, 2, b, 2), ba = msdf_cusp_curve_order(q, b, 2, a, 2);
    EXPECT_NE(ab, 0);
    EXPECT_EQ(ab, -ba);  // mirrored input turns the other way
}

// The result is the effective degree. Controls lying on the end points reduce a curve to a line
// (1), and a curve or line whose points all coincide reduces to 0.
TEST(FontReduce, DegenerateCurvesLoseTheirDegree) {
    struct Case {
        MsdfEdge e;
        i32 degree;
    } cases[] = {
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 0}, {1, 1}, {1, 1}}), 1},
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 0}, {2, 1}, {1, 1}}), 3},
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}), 3},
        {make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 1}, {1, 1}}), 1},
        {make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 2}, {2, 0}}), 2},
        {make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {0, 0}, {0, 0}}), 0},
        {make_edge(MSDF_EDGE_LINE, {{0, 0}, {0, 0}}), 0},
        {make_edge(MSDF_EDGE_LINE, {{0, 0}, {1, 0}}), 1},
    };
    for (Case& c : cases) {
        MsdfEdge e = c.e;
        EXPECT_EQ(msdf_curve_reduce_degenerate(&e), c.degree);
        // Reduced to degree 1, the edge is rewritten as a line from the original start to the
        // original end.
        if (c.degree == 1) {
            EXPECT_EQ(e.kind, (u32)MSDF_EDGE_LINE);
            EXPECT_TRUE(same(e.p[0], c.e.p[0]) && same(e.p[1], c.e.p[c.e.kind]));
        }
    }
}

// Collects edge colours in contour order, so whole contours can be compared at once.
static std::vector<u32> colours(const MsdfContour* c) {
    std::vector<u32> out;
    for (u32 i = 0; i < c->count; ++i) out.push_back(c->edges[i].colour);
    return out;
}

TEST(FontColouring, SeedZeroExamples) {
    FontScratch scratch;
    using V = std::vector<u32>;
    // Circle first: smooth, switched once from cyan.
    MsdfShape circle = {};
    ASSERT_EQ(Outline().circle(0, 0, 1).build(&circle, scratch.get()), 1);
    msdf_edge_coloring_simple(&circle, 3.0, 0, scratch.get());
    EXPECT_EQ(colours(&circle.contours[0]), V(4, MSDF_MAGENTA));
    // Triangle then a smooth contour: magenta, yellow, cyan, and magenta again after it.
    MsdfShape two = {};
    // The triangle's three corners give it three colours, and the circle that follows is coloured
    // as if it stood alone.
    ASSERT_EQ(Outline().move(0, 0).line(1, 2).line(2, 0).line(0, 0).circle(5, 5, 1).build(&two, scratch.get()), 1);
    msdf_edge_coloring_simple(&two, 3.0, 0, scratch.get());
    EXPECT_EQ(colours(&two.contours[0]), (V{MSDF_MAGENTA, MSDF_YELLOW, MSDF_CYAN}));
    EXPECT_EQ(colours(&two.contours[1]), V(4, MSDF_MAGENTA));
    // A teardrop of three edges: one corner, at the start of edge 0.
    MsdfShape tear = {};
    // The edges are the line (0, 0) to (1, 1), the cubic, and the line (1, -1) to (0, 0). The only
    // corner is at (0, 0).
    ASSERT_EQ(Outline().move(0, 0).line(1, 1).cubic(2, 2, 2, -2, 1, -1).line(0, 0).build(&tear, scratch.get()), 1);
    msdf_edge_coloring_simple(&tear, 3.0, 0, scratch.get());
    EXPECT_EQ(colours(&tear.contours[0]), (V{MSDF_MAGENTA, MSDF_WHITE, MSDF_YELLOW}));
    // The same teardrop starting at its smooth joint: the colours start at the corner edge.
    MsdfShape shifted = {};
    ASSERT_EQ(Outline().move(1, 1).cubic(2, 2, 2, -2, 1, -1).line(0, 0).line(1, 1).build(&shifted, scratch.get()), 1);
    msdf_edge_coloring_simple(&shifted, 3.0, 0, scratch.get());
    // Each edge keeps the colour it had in the first teardrop: the corner edge, now last, is still
    // magenta.
    EXPECT_EQ(colours(&shifted.contours[0]), (V{MSDF_WHITE, MSDF_YELLOW, MSDF_MAGENTA}));
    // A teardrop of two edges is split into six thirds, those of the corner edge first.
    MsdfShape pair = {};
    // A line out to (2, 0) and a cubic back to (0, 0) make a two-edge teardrop with its corner at
    // the origin.
    ASSERT_EQ(Outline().move(0, 0).line(2, 0).cubic(4, 0, 4, 3, 0, 0).build(&pair, scratch.get()), 1);
    ASSERT_EQ(pair.contours[0].count, 2u);
    msdf_edge_coloring_simple(&pair, 3.0, 0, scratch.get());
    ASSERT_EQ(pair.contours[0].count, 6u);
    EXPECT_EQ(colours(&pair.contours[0]),
              (V{MSDF_MAGENTA, MSDF_MAGENTA, MSDF_WHITE, MSDF_WHITE, MSDF_YELLOW, MSDF_YELLOW}));
    // Edges 0 to 2 are thirds of the line, and edges 3 to 5 are thirds of the cubic.
    EXPECT_EQ(pair.contours[0].edges[0].kind, (u32)MSDF_EDGE_LINE);
    EXPECT_EQ(pair.contours[0].edges[3].kind, (u32)MSDF_EDGE_CUBIC);
}

TEST(FontColouring, EdgesMeetingAtACornerDiffer) {
    FontScratch scratch;
    // Polygons with several corners, some with short runs between them (minor corners): the two
    // edges at every corner differ in colour and every colour keeps at least two channels.
    Outline o;
    // The short runs near (0, 10) and (10, 0) create minor corners close to major ones.
    o.move(0, 0).line(0, 10).line(0.2, 10.2).line(10, 10).line(10, 0).line(9.9, -0.1).line(5, 0).line(0, 0);
    // The second contour's roof bends only slightly at (25, 6), a turn of about 11 degrees.
    o.move(20, 0).line(20, 5).line(25, 6).line(30, 5).line(30, 0).line(20, 0);
    MsdfShape s = {};
    ASSERT_EQ(o.build(&s, scratch.get()), 1);
    msdf_edge_coloring_simple(&s, 3.0, 0, scratch.get());
    for (u32 ci = 0; ci < s.contour_count; ++ci) {
        const MsdfContour* c = &s.contours[ci];
        for (u32 i = 0; i < c->count; ++i) {
            const MsdfEdge* prev = &c->edges[(i + c->count - 1) % c->count];
            u32 a = prev->colour, b = c->edges[i].colour;
            MsdfVec2 p = msdf_edge_direction(prev, 1), d = msdf_edge_direction(&c->edges[i], 0);
            f64 lp = hypot(p.x, p.y), ld = hypot(d.x, d.y);
            f64 dot = (p.x * d.x + p.y * d.y) / (lp * ld), cross = (p.x * d.y - p.y * d.x) / (lp * ld);
            // A turn counts as a corner when the dot is at most 0 or |cross| > sin(3.0), which is
            // about 0.141. With a positive dot, that is any turn over roughly 8.1 degrees.
            if (dot <= 0 || fabs(cross) > sin(3.0)) { EXPECT_NE(a, b) << "contour " << ci << " edge " << i; }
            // b & (b - 1) is nonzero only when b has at least two bits set, so each colour keeps
            // at least two channels.
            EXPECT_NE(b & (b - 1), 0u) << "edge colour has one channel";
        }
    }
}
