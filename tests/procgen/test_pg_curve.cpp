/*
 * Tests the curve helpers: Catmull-Rom construction from open and closed point lists, and the
 * fallback for unknown types and zero tension. It also tests arc tables, filled either into an
 * allocator by pg_curve3_cache_arc or into a caller array by pg_curve3_fill_arc, and mapped back
 * with pg_curve3_arc_param. Then come arc-length point lookup, tangents, and tangent, normal and
 * binormal frames along straight and closed curves. A cubic segment needs its arc table cached
 * before pg_curve3_point_at; a line does not, and the death test checks that order.
 */
#include <math.h>

#include "engine/procgen/pg_curve.h"
#include "procgen_fixture.h"

namespace {

using PgCurve = ProcgenTest;

::testing::AssertionResult point_is(v3d p, f64 x, f64 y, f64 z, f64 eps = 1e-9) {
    // Compares each f64 component within eps and prints the point on failure. An eps of 0 demands
    // exact equality, which is used to check that two curves are the same.
    if (fabs(p.x - x) <= eps && fabs(p.y - y) <= eps && fabs(p.z - z) <= eps) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ", " << p.z << ")";
}

TEST_F(PgCurve, CatmullRomEndsAndStraightSegments) {
    v3 two[2] = {{0, 0, 0}, {4, 0, 0}};
    PgCurve3 c;
    pg_catmull_rom_curve(&c, two, 2, 0, PG_CATMULL_ROM_CENTRIPETAL, 0);
    // A two-point curve has a linear parameter here: t = 0.25 of the span 0..4 gives x = 1.
    EXPECT_TRUE(point_is(pg_curve3_eval(&c, 0.25), 1, 0, 0));
    EXPECT_TRUE(point_is(pg_curve3_eval(&c, 1.0), 4, 0, 0));
    EXPECT_TRUE(point_is(pg_curve3_eval(&c, 0.0), 0, 0, 0));

    v3 square[4] = {{0, 0, 0}, {2, 0, 0}, {2, 0, 2}, {0, 0, 2}};
    // Types 0, 1, 2 and the out-of-range 9 must all pass through the control points.
    for (u32 type : {0u, 1u, 2u, 9u}) {
        // With the closed flag set, the curve runs four segments back to the start, so t = 0.5 is
        // 2 of 4 segments and lands on the third point (2, 0, 2). Open, it has three segments and
        // t = 1 ends on (0, 0, 2).
        pg_catmull_rom_curve(&c, square, 4, 1, (PgCatmullRomType)type, 0);
        EXPECT_TRUE(point_is(pg_curve3_eval(&c, 0.0), 0, 0, 0)) << type;
        EXPECT_TRUE(point_is(pg_curve3_eval(&c, 1.0), 0, 0, 0)) << type;
        EXPECT_TRUE(point_is(pg_curve3_eval(&c, 0.5), 2, 0, 2)) << type;
        pg_catmull_rom_curve(&c, square, 4, 0, (PgCatmullRomType)type, 0);
        EXPECT_TRUE(point_is(pg_curve3_eval(&c, 1.0), 0, 0, 2)) << type;
        EXPECT_TRUE(point_is(pg_curve3_eval(&c, 0.0), 0, 0, 0)) << type;
    }
    // Unknown types behave as centripetal; uniform tension 0 as 0.5.
    PgCurve3 a, b;
    pg_catmull_rom_curve(&a, square, 4, 0, (PgCatmullRomType)9, 0);
    pg_catmull_rom_curve(&b, square, 4, 0, PG_CATMULL_ROM_CENTRIPETAL, 0);
    EXPECT_TRUE(point_is(pg_curve3_eval(&a, 0.4), pg_curve3_eval(&b, 0.4).x, pg_curve3_eval(&b, 0.4).y, pg_curve3_eval(&b, 0.4).z, 0));
    pg_catmull_rom_curve(&a, square, 4, 0, PG_CATMULL_ROM_UNIFORM, 0);
    pg_catmull_rom_curve(&b, square, 4, 0, PG_CATMULL_ROM_UNIFORM, 0.5f);
    EXPECT_TRUE(point_is(pg_curve3_eval(&a, 0.4), pg_curve3_eval(&b, 0.4).x, pg_curve3_eval(&b, 0.4).y, pg_curve3_eval(&b, 0.4).z, 0));
}

TEST_F(PgCurve, ArcTableAndArcLengthPoints) {
    v3 p[4] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    PgCurve3 c;
    pg_curve_segment_cubic(&c, &p[0], &p[1], &p[2], &p[3]);
    Allocator a;
    allocator_from_arena(&a, arena);
    // The test expects a return of 200 and a table indexed 0..200, with arc[0] = 0 and arc[200] =
    // the total length of 3 for evenly spaced points along x.
    EXPECT_EQ(pg_curve3_cache_arc(&c, &a), 200u);
    ASSERT_NE(c.arc, nullptr);
    EXPECT_EQ(c.arc[0], 0.0);
    EXPECT_NEAR(c.arc[200], 3.0, 1e-12);
    // arc_param maps an arc fraction to a curve parameter; with evenly spaced control points the
    // mapping is the identity.
    EXPECT_NEAR(pg_curve3_arc_param(c.arc, 0.5), 0.5, 1e-12);
    EXPECT_EQ(pg_curve3_arc_param(c.arc, 0.0), 0.0);
    EXPECT_NEAR(pg_curve3_arc_param(c.arc, 1.0), 1.0, 1e-12);
    // A second cache call must refill the same table rather than allocate a new one.
    f64* same = c.arc;
    pg_curve3_cache_arc(&c, &a);
    EXPECT_EQ(c.arc, same);  // refilled in place
    v3 q;
    // point_at takes an arc fraction: 0.5 of length 3 gives x = 1.5.
    pg_curve3_point_at(&q, &c, 0.5f);
    EXPECT_NEAR(q.x, 1.5f, 1e-6f);

    // A curve whose speed varies: equal arc fractions are equal distances.
    v3 k[4] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {8, 0, 0}};
    PgCurve3 slow;
    pg_curve_segment_cubic(&slow, &k[0], &k[1], &k[2], &k[3]);
    pg_curve3_cache_arc(&slow, &a);
    pg_curve3_point_at(&q, &slow, 0.25f);
    EXPECT_NEAR(q.x, 2.0f, 0.01f);

    PgCurve3 line;
    v3 a0 = {0, 0, 0}, a1 = {2, 0, 0};
    pg_curve_segment_line(&line, &a0, &a1);
    pg_curve3_point_at(&q, &line, 0.75f);  // a line needs no table
    EXPECT_EQ(q.x, 1.5f);
    // A line's tangent is the unit x axis at every t, and the cubic's tangent at 0 is normalized
    // the same way.
    for (f64 t : {0.0, 0.3, 1.0}) EXPECT_TRUE(point_is(pg_curve3_tangent(&line, t), 1, 0, 0));
    EXPECT_TRUE(point_is(pg_curve3_tangent(&c, 0.0), 1, 0, 0));
}

TEST_F(PgCurve, FramesOfAStraightCurveStayConstant) {
    v3 a0 = {0, 0, 0}, a1 = {5, 0, 0};
    PgCurve3 line;
    pg_curve_segment_line(&line, &a0, &a1);
    f64 table[PG_CURVE_ARC_ENTRIES];
    pg_curve3_fill_arc(&line, table);
    v3d T[9], N[9], B[9];
    // 8 intervals give frames 0..8, so the arrays hold 9. The fifth argument is 0 for an open
    // curve.
    pg_curve3_frames(&line, table, 8, 0, T, N, B);
    for (u32 i = 0; i <= 8; ++i) {
        EXPECT_TRUE(point_is(T[i], 1, 0, 0));
        // B = T x N: (1,0,0) x (0,0,-1) = (0,1,0).
        EXPECT_TRUE(point_is(N[i], 0, 0, -1));
        EXPECT_TRUE(point_is(B[i], 0, 1, 0));
    }
    // Rotating the x axis about z by pi/2 gives y, so the arguments are vector, axis and angle in
    // radians, turning right-handed.
    EXPECT_TRUE(point_is(pg_rotate_axis(v3d{1, 0, 0}, v3d{0, 0, 1}, 1.5707963267948966), 0, 1, 0, 1e-12));
}

TEST_F(PgCurve, ClosedFramesMeetAndStayUnit) {
    v3 ring[6];
    // The ring points do not lie in one plane, so the frames must twist along the curve.
    for (u32 i = 0; i < 6; ++i) ring[i] = v3{cosf((f32)i), sinf((f32)i * 0.7f), sinf((f32)i)};
    PgCurve3 c;
    pg_catmull_rom_curve(&c, ring, 6, 1, PG_CATMULL_ROM_CENTRIPETAL, 0);
    f64 table[PG_CURVE_ARC_ENTRIES];
    pg_curve3_fill_arc(&c, table);
    v3d T[33], N[33], B[33];
    // The closed flag is 1 and there are 32 intervals, giving 33 frames.
    pg_curve3_frames(&c, table, 32, 1, T, N, B);
    for (u32 i = 0; i <= 32; ++i) {
        EXPECT_NEAR(sqrt(N[i].x * N[i].x + N[i].y * N[i].y + N[i].z * N[i].z), 1.0, 1e-9);
        EXPECT_NEAR(T[i].x * N[i].x + T[i].y * N[i].y + T[i].z * N[i].z, 0.0, 1e-6);
    }
    // A dot product near 1 means the first and last normals point the same way, so the closed
    // frames meet.
    EXPECT_NEAR(N[0].x * N[32].x + N[0].y * N[32].y + N[0].z * N[32].z, 1.0, 1e-3);  // the twist is undone
}

TEST_F(PgCurve, MisuseIsFatal) {
    v3 one[1] = {{0, 0, 0}};
    PgCurve3 c;
    // The death tests match the assertion text through rx.
    EXPECT_DEATH(pg_catmull_rom_curve(&c, one, 1, 0, PG_CATMULL_ROM_CENTRIPETAL, 0),
                 rx("assert triggered: pg_catmull_rom_curve: needs two points"));
    v3 p = {1, 1, 1};
    pg_curve_segment_cubic(&c, &p, &p, &p, &p);
    v3 out;
    // A cubic segment with no arc table must stop at point_at.
    EXPECT_DEATH(pg_curve3_point_at(&out, &c, 0.5f), rx("assert triggered: pg_curve3_point_at: call pg_curve3_cache_arc first"));
}

}  // namespace
