// Root solvers, signed distances to edges and scanline crossings.
#include <math.h>

#include <algorithm>

#include "font/font_test_support.h"

// Each case gives a, b, c of a t^2 + b t + c, the count to return (-1 when all are zero and every
// t solves it) and the roots in order: 1, -3, 2 is (t - 1)(t - 2) and yields 2 then 1, and a =
// 1e-14 beside b = 2 is solved as 2t - 1, giving 0.5.
TEST(FontSolvers, Quadratic) {
    struct Case {
        f64 a, b, c;
        i32 count;
        f64 r0, r1;
    } cases[] = {
        {0, 0, 0, -1, 0, 0},  // every t
        {0, 0, 1, 0, 0, 0},   // no t
        {1, -3, 2, 2, 2, 1},  // larger root first
        {0, 2, -1, 1, 0.5, 0},
        {1, -2, 1, 1, 1, 0},
        {1, 0, 1, 0, 0, 0},
        {1e-14, 2, -1, 1, 0.5, 0},  // b dwarfs a: linear
    };
    for (const Case& c : cases) {
        f64 r[2] = {-99, -99};
        i32 n = msdf_solve_quadratic(r, c.a, c.b, c.c);
        ASSERT_EQ(n, c.count) << c.a << " " << c.b << " " << c.c;
        if (n >= 1) { EXPECT_DOUBLE_EQ(r[0], c.r0); }
        if (n >= 2) { EXPECT_DOUBLE_EQ(r[1], c.r1); }
    }
}

TEST(FontSolvers, NormedCubic) {
    f64 r[3];
    // The solver takes t^3 + a t^2 + b t + c by its three lower coefficients, so -6, 11, -6 is (t
    // - 1)(t - 2)(t - 3); root order is not checked, hence the sort, and all zeros give the root 0
    // reported twice.
    ASSERT_EQ(msdf_solve_cubic_normed(r, -6, 11, -6), 3);
    std::sort(r, r + 3);
    EXPECT_NEAR(r[0], 1, 1e-12);
    EXPECT_NEAR(r[1], 2, 1e-12);
    EXPECT_NEAR(r[2], 3, 1e-12);
    ASSERT_EQ(msdf_solve_cubic_normed(r, 0, 0, 0), 2);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    // One real root: t^3 + t - 2 = (t - 1)(t^2 + t + 2).
    ASSERT_EQ(msdf_solve_cubic_normed(r, 0, 1, -2), 1);
    EXPECT_NEAR(r[0], 1, 1e-12);
    // A double root: (t - 1)^2 (t + 2) = t^3 - 3 t + 2.
    i32 n = msdf_solve_cubic_normed(r, 0, -3, 2);
    // The double root may be listed once or twice, so only the ends of the sorted roots are
    // checked; it gets the looser tolerance because a coefficient error e moves a double root by
    // about sqrt(e).
    ASSERT_GE(n, 2);
    std::sort(r, r + n);
    EXPECT_NEAR(r[0], -2, 1e-9);
    EXPECT_NEAR(r[n - 1], 1, 1e-6);
}

TEST(FontDistances, LineWorkedValues) {
    // On the edge from (0,0) to (1,0), points above are negative and points below positive; past
    // an end the distance is to that end, the parameter stays unclamped (2 and -1) and
    // orthogonality is sqrt(0.5), the point lying at 45 degrees off the edge's direction.
    MsdfEdge e = make_edge(MSDF_EDGE_LINE, {{0, 0}, {1, 0}});
    struct Case {
        MsdfVec2 p;
        f64 distance, orthogonality, param;
    } cases[] = {
        {{0.5, 1}, -1, 0, 0.5},
        {{0.5, -1}, 1, 0, 0.5},
        {{2, 1}, -sqrt(2.0), sqrt(0.5), 2},
        {{-1, -1}, sqrt(2.0), sqrt(0.5), -1},
    };
    for (const Case& c : cases) {
        f64 param = -99;
        MsdfSignedDistance d = msdf_edge_signed_distance(&e, c.p, &param);
        EXPECT_NEAR(d.distance, c.distance, 1e-12) << c.p.x << "," << c.p.y;
        EXPECT_NEAR(d.orthogonality, c.orthogonality, 1e-4);
        EXPECT_NEAR(param, c.param, 1e-12);
    }
    MsdfEdge other = {};
    f64 param;
    // A zero-initialised edge yields the sentinel distance -1e240 with orthogonality 1.
    MsdfSignedDistance d = msdf_edge_signed_distance(&other, MsdfVec2{0, 0}, &param);
    EXPECT_EQ(d.distance, -1e240);
    EXPECT_EQ(d.orthogonality, 1);
}

// The nearest point found by dense sampling, refined by bisection on the squared distance.
static f64 brute_distance(const MsdfEdge* e, MsdfVec2 p, f64* t_out) {
    // Samples 4001 parameters, then shrinks a bracket of one step either side of the best sample
    // to two thirds per round; 100 rounds cut its width of at most 2/4000 by about 2.5e-18, and
    // the final minimum keeps the sample if refinement did worse.
    f64 best = 1e300, bt = 0;
    const int n = 4000;
    for (int i = 0; i <= n; ++i) {
        MsdfVec2 q = msdf_edge_point(e, (f64)i / n);
        f64 d = hypot(q.x - p.x, q.y - p.y);
        if (d < best) best = d, bt = (f64)i / n;
    }
    f64 lo = std::max(0.0, bt - 1.0 / n), hi = std::min(1.0, bt + 1.0 / n);
    for (int k = 0; k < 100; ++k) {
        f64 m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        MsdfVec2 a = msdf_edge_point(e, m1), b = msdf_edge_point(e, m2);
        if (hypot(a.x - p.x, a.y - p.y) < hypot(b.x - p.x, b.y - p.y)) hi = m2;
        else lo = m1;
    }
    MsdfVec2 q = msdf_edge_point(e, lo);
    *t_out = lo;
    return std::min(best, hypot(q.x - p.x, q.y - p.y));
}

TEST(FontDistances, CurvesMatchTheNearestPointBySampling) {
    // The cubic search takes a fixed handful of Newton steps from five starts, which can stop
    // short of the nearest point on a strongly bent cubic; glyph-like curves converge.
    struct Case {
        MsdfEdge e;
        f64 tolerance;
    } cases[] = {
        {make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1, 2}, {2, 0}}), 1e-9},
        {make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {3, 0.5}, {1, 1}}), 1e-9},
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}), 1e-7},
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {0.5, 1}, {2, 1.5}, {3, 0}}), 1e-7},
        {make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {2, 1}, {-1, 1}, {1, 0}}), 1e-3},  // almost a loop
    };
    // A seeded linear congruential generator gives every run the same points; its top 24 bits over
    // 2^24 lie in [0, 1), so points fill [-1, 3) by [-1.5, 2).
    u32 rng = 12345;
    auto next = [&]() {
        rng = rng * 1664525u + 1013904223u;
        return (f64)(rng >> 8) / (f64)(1u << 24);
    };
    for (const Case& c : cases) {
        const MsdfEdge& e = c.e;
        for (int i = 0; i < 200; ++i) {
            MsdfVec2 p = {-1 + 4 * next(), -1.5 + 3.5 * next()};
            f64 param, bt;
            MsdfSignedDistance d = msdf_edge_signed_distance(&e, p, &param);
            f64 want = brute_distance(&e, p, &bt);
            ASSERT_NEAR(fabs(d.distance), want, c.tolerance) << "kind " << e.kind << " at " << p.x << "," << p.y;
            // Only a nearest point strictly inside the edge has a tangent side to test; near-zero
            // side or distance values are skipped since their sign carries no meaning.
            if (param > 0 && param < 1) {
                // Inside the edge the sign is that of cross(tangent, nearest point - point).
                MsdfVec2 q = msdf_edge_point(&e, param), dir = msdf_edge_direction(&e, param);
                f64 side = dir.x * (q.y - p.y) - dir.y * (q.x - p.x);
                if (fabs(side) > 1e-9 && fabs(d.distance) > 1e-9) { EXPECT_EQ(d.distance > 0, side > 0); }
                EXPECT_EQ(d.orthogonality, 0);
            }
        }
    }
}

TEST(FontDistances, StraightCurvesAgreeWithTheLine) {
    MsdfEdge line = make_edge(MSDF_EDGE_LINE, {{0, 0}, {3, 0}});
    // These controls trace the same segment as the line, so signed distance and orthogonality must
    // match, including at (4,1) and (-1,-1) past the ends.
    MsdfEdge quad = make_edge(MSDF_EDGE_QUADRATIC, {{0, 0}, {1.5, 0}, {3, 0}});
    MsdfEdge cubic = make_edge(MSDF_EDGE_CUBIC, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    MsdfVec2 points[] = {{1.5, 1}, {1.5, -2}, {0.3, 0.5}, {4, 1}, {-1, -1}};
    for (MsdfVec2 p : points) {
        f64 tl, tq, tc;
        MsdfSignedDistance dl = msdf_edge_signed_distance(&line, p, &tl);
        MsdfSignedDistance dq = msdf_edge_signed_distance(&quad, p, &tq);
        MsdfSignedDistance dc = msdf_edge_signed_distance(&cubic, p, &tc);
        EXPECT_NEAR(dq.distance, dl.distance, 1e-9) << p.x << "," << p.y;
        EXPECT_NEAR(dc.distance, dl.distance, 1e-9) << p.x << "," << p.y;
        EXPECT_NEAR(dq.orthogonality, dl.orthogonality, 1e-9);
        EXPECT_NEAR(dc.orthogonality, dl.orthogonality, 1e-9);
    }
}

TEST(FontScanline, LinesCountSharedEndsOnce) {
    f64 x[3];
    i32 d[3];
    MsdfEdge flat = make_edge(MSDF_EDGE_LINE, {{0, 1}, {5, 1}});
    for (f64 y : {0.0, 1.0, 2.0}) EXPECT_EQ(msdf_edge_scanline(&flat, y, x, d), 0);
    MsdfEdge up1 = make_edge(MSDF_EDGE_LINE, {{0, 0}, {1, 1}});
    MsdfEdge up2 = make_edge(MSDF_EDGE_LINE, {{1, 1}, {1, 3}});
    // The edges share (1,1); a scanline through it must count for exactly one of them, or the
    // joint would be crossed twice.
    EXPECT_EQ(msdf_edge_scanline(&up1, 1, x, d) + msdf_edge_scanline(&up2, 1, x, d), 1);
    ASSERT_EQ(msdf_edge_scanline(&up1, 0.5, x, d), 1);
    EXPECT_DOUBLE_EQ(x[0], 0.5);
    EXPECT_EQ(d[0], 1);
    // Direction is +1 for an edge rising in y and -1 for one falling, as this one from (2,3) to
    // (0,1) is crossed at x = 1.
    MsdfEdge down = make_edge(MSDF_EDGE_LINE, {{2, 3}, {0, 1}});
    ASSERT_EQ(msdf_edge_scanline(&down, 2, x, d), 1);
    EXPECT_DOUBLE_EQ(x[0], 1);
    EXPECT_EQ(d[0], -1);
}

// Along any horizontal line a closed contour is crossed as often upwards as downwards, and the
// crossings alternate in direction once sorted, also at heights that pass exactly through the
// joints between edges and through the turning points of curves.
TEST(FontScanline, ClosedContoursBalance) {
    FontScratch scratch;
    Outline shapes[4];
    shapes[0].circle(0, 0, 4);
    shapes[1].move(0, 0).quad(2, 4, 4, 0).quad(2, 2, 0, 0);                          // lens of quadratics
    shapes[2].move(0, 0).line(0, 2).quad(1, 4, 2, 2).quad(3, 0, 4, 2).line(4, 0).line(0, 0);  // wave top
    shapes[3].move(0, 0).cubic(0, 3, 4, 3, 4, 0).cubic(4, 1, 3, 1, 2, 0).cubic(1, 1, 0, 1, 0, 0);
    for (int s = 0; s < 4; ++s) {
        MsdfShape shape = {};
        ASSERT_EQ(shapes[s].build(&shape, scratch.get()), 1);
        std::vector<f64> heights;
        // Heights run from -7 (i = -20) to 3 (i = 60) in steps of 0.125, plus each outline point's
        // own y so joints are hit exactly.
        for (int i = -20; i <= 60; ++i) heights.push_back(i * 0.125 - 4.5);
        for (const MsdfOutlinePoint& p : shapes[s].points) heights.push_back(p.point.y);
        heights.push_back(3);     // top of the wave's first arch: 1 + ... (quadratic apex at y = 3)
        heights.push_back(2.25);  // apex of the cubic hump
        for (f64 y : heights) {
            std::vector<std::pair<f64, i32>> all;
            const MsdfContour* c = &shape.contours[0];
            for (u32 i = 0; i < c->count; ++i) {
                f64 x[3];
                i32 d[3];
                // Room for three crossings, the most a cubic can have on one horizontal line.
                i32 n = msdf_edge_scanline(&c->edges[i], y, x, d);
                for (i32 k = 0; k < n; ++k) all.push_back({x[k], d[k]});
            }
            std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
            // The stable sort keeps edge order at equal x; the running sum must stay within -1..1
            // so directions alternate, and end at 0 so they balance.
            i32 sum = 0;
            for (auto& cr : all) {
                sum += cr.second;
                EXPECT_TRUE(sum >= -1 && sum <= 1) << "shape " << s << " y " << y;
            }
            EXPECT_EQ(sum, 0) << "shape " << s << " y " << y;
        }
    }
}
