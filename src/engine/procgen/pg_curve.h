// Procedural curves: one 3D curve of one kind (Catmull-Rom through points, line, quadratic or cubic
// Bezier, or a caller's function), evaluated in double precision, reparameterised by arc length
// through a 201-entry table, with rotation-minimising frames for sweeping profiles along it.
//
// Rules for callers:
// - A curve is a plain value. A Catmull-Rom curve points at the caller's points (not copied); they
//   must outlive the curve. Changing points leaves the arc table stale until pg_curve3_cache_arc.
// - The arc table (201 doubles, entry i = polyline length up to t = i * 0.005) comes from the
//   caller's allocator and lives as long as that memory.
// - Evaluation only reads the curve and may run on many threads; pg_curve3_cache_arc writes it.
// - Parameters outside [0, 1] are outside the curve's domain.
#pragma once
#include "lib/math_types.h"
#include "lib/memory.h"
#include "lib/vec_math.h"

enum { PG_CURVE_ARC_ENTRIES = 201 };

enum PgCurveKind : u32 {
    PG_CURVE_CATMULL_ROM = 0,
    PG_CURVE_LINE = 1,
    PG_CURVE_QUADRATIC = 2,
    PG_CURVE_CUBIC = 3,
    PG_CURVE_FUNCTION = 4,
};

enum PgCatmullRomType : u32 {
    PG_CATMULL_ROM_CENTRIPETAL = 0,  // knot spacing |d|^0.5; also any unknown value
    PG_CATMULL_ROM_CHORDAL = 1,      // knot spacing |d|
    PG_CATMULL_ROM_UNIFORM = 2,      // uniform spacing with a tangent scale
};

struct v3d {
    f64 x, y, z;
};

// Writes the point at t and returns out.
typedef v3* (*PgCurveFn)(v3* out, f32 t, void* user);

struct PgCurve3 {
    PgCurveKind kind;
    const v3* points;  // Catmull-Rom only
    u32 point_count;
    b32 closed;        // Catmull-Rom only: the last point joins the first
    PgCatmullRomType type;
    f32 tension;       // uniform Catmull-Rom tangent scale; 0 means 0.5
    v3 p0, p1, p2, p3; // line (p0, p1), quadratic (p0..p2), cubic (p0..p3)
    PgCurveFn fn;
    void* user;
    f64* arc;          // null until pg_curve3_cache_arc
};

// Fewer than two points is a fatal assertion.
void pg_catmull_rom_curve(PgCurve3* out, const v3* points, u32 count, b32 closed, PgCatmullRomType type,
                          f32 tension);
void pg_curve_segment_line(PgCurve3* out, const v3* p0, const v3* p1);
void pg_curve_segment_cubic(PgCurve3* out, const v3* p0, const v3* p1, const v3* p2, const v3* p3);

v3d pg_curve3_eval(const PgCurve3* c, f64 t);
void pg_curve_point_at(v3* out, const PgCurve3* c, f32 t);
u32 pg_curve3_cache_arc(PgCurve3* c, Allocator* a);  // returns 200
void pg_curve3_fill_arc(const PgCurve3* c, f64* table);
f64 pg_curve3_arc_param(const f64* table, f64 s);
// The point at fraction s of the length; a curve other than a line needs its arc table (fatal).
void pg_curve3_point_at(v3* out, const PgCurve3* c, f32 s);
v3d pg_curve3_tangent(const PgCurve3* c, f64 t);
// Frames at n + 1 points of equal arc length (t = s for a line); each output holds n + 1 entries.
void pg_curve3_frames(const PgCurve3* c, const f64* table, u32 n, b32 closed, v3d* tangents, v3d* normals,
                      v3d* binormals);
v3d pg_rotate_axis(v3d v, v3d axis, f64 angle);
