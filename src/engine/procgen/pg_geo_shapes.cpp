// The shape generators: box, rounded box, cylinder, sphere, torus, polyhedra, thickened
// parametric surfaces and swept tubes. Each appends after the mesh's vertices and records one chart.
#include <math.h>
#include <string.h>

#include "engine/procgen/pg_curve.h"
#include "engine/procgen/pg_geo_internal.h"

// Axis 0 selects x, axis 1 selects y and any other value selects z, so the face tables below can
// name components by number.
static inline f32 v3_get(const v3* v, u32 axis) { return axis == 0 ? v->x : (axis == 1 ? v->y : v->z); }
static inline void v3_set(v3* v, u32 axis, f32 value) {
    if (axis == 0) v->x = value;
    else if (axis == 1) v->y = value;
    else v->z = value;
}
// Returns 0 for a zero input, so a zero component of sq in pg_mesh_add_round_box drops that axis's
// e term from the position.
static inline f32 pg_sign(f32 x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }

// Box faces in the order +x, -x, +y, -y, +z, -z: in-plane axes u and v, face axis w, and the signs.
struct PgBoxFace {
    u32 u, v, w;
    f32 su, sv, sw;
};
// For each face, su and sv mirror the in-plane axes, and sw places the face at +size/2 or -size/2
// along w and gives the sign of its normal.
static const PgBoxFace PG_BOX_FACES[6] = {
    {2, 1, 0, -1.0f, -1.0f, 1.0f}, {2, 1, 0, 1.0f, -1.0f, -1.0f}, {0, 2, 1, 1.0f, 1.0f, 1.0f},
    {0, 2, 1, 1.0f, -1.0f, -1.0f}, {0, 1, 2, 1.0f, -1.0f, 1.0f},  {0, 1, 2, -1.0f, -1.0f, -1.0f},
};

// Two triangles per cell of a rows x cols vertex grid starting at base: (a, b, d) and (b, c, d).
static void pg_grid_cells(PgMesh* mesh, u32 base, u32 rows, u32 cols) {
    for (u32 r = 0; r < rows; ++r) {
        for (u32 c = 0; c < cols; ++c) {
            // a is at row r and column c, b is one row further, d is one column further, and cc is
            // diagonal to a. For rows 1 and cols 2, cell (0,0) gives a=0, b=3, d=1 and cc=4, so
            // the triangles are (0,3,1) and (3,4,1).
            u32 a = base + r * (cols + 1) + c, b = a + cols + 1, d = a + 1, cc = b + 1;
            pg_put_triangle(mesh, a, b, d);
            pg_put_triangle(mesh, b, cc, d);
        }
    }
}

void pg_mesh_add_box(PgMesh* mesh, const v3* size, u32 seg_x, u32 seg_y, u32 seg_z) {
    u32 first = mesh->positions.count;
    // A segment count below 2 becomes 1, so a count of 0 gives one cell per face and never a zero
    // divisor in the position and uv formulas.
    u32 seg[3] = {seg_x < 2 ? 1 : seg_x, seg_y < 2 ? 1 : seg_y, seg_z < 2 ? 1 : seg_z};
    u32 verts = 0, cells = 0;
    // This first pass only sizes the reservation. With one segment per axis, each face has 4
    // vertices and 1 cell, for a total of 24 vertices and 6 cells × 6 = 36 indices.
    for (u32 f = 0; f < 6; ++f) {
        u32 su = seg[PG_BOX_FACES[f].u], sv = seg[PG_BOX_FACES[f].v];
        verts += (su + 1) * (sv + 1);
        cells += su * sv;
    }
    pg_reserve(mesh, verts, cells * 6);
    for (u32 f = 0; f < 6; ++f) {
        const PgBoxFace* face = &PG_BOX_FACES[f];
        u32 su = seg[face->u], sv = seg[face->v];
        f32 size_u = v3_get(size, face->u), size_v = v3_get(size, face->v), size_w = v3_get(size, face->w);
        u32 base = mesh->positions.count;
        v3 normal = {0, 0, 0};
        v3_set(&normal, face->w, face->sw);
        for (u32 i = 0; i <= sv; ++i) {
            for (u32 j = 0; j <= su; ++j) {
                v3 p = {0.0f, 0.0f, 0.0f};
                // As j runs from 0 to su, the coordinate runs from -size_u/2 to +size_u/2 before
                // the face's mirror sign is applied. For example, size_u 2 with su 2 gives -1, 0
                // and 1.
                v3_set(&p, face->u, (size_u / (f32)su * (f32)j - size_u / 2.0f) * face->su);
                v3_set(&p, face->v, (size_v / (f32)sv * (f32)i - size_v / 2.0f) * face->sv);
                v3_set(&p, face->w, size_w * face->sw / 2.0f);
                // The uv is in world units: u grows from 0 to size_u with j, and v falls from
                // size_v to 0 as i grows.
                v2 uv = {(f32)j / (f32)su * size_u, (1.0f - (f32)i / (f32)sv) * size_v};
                pg_put_vertex(mesh, p, normal, uv);
            }
        }
        // The grid has sv + 1 rows of su + 1 vertices, so rows is sv and cols is su, matching the
        // loops above.
        pg_grid_cells(mesh, base, sv, su);
    }
    // All six faces go into a single chart that starts at the first vertex this call added.
    pg_mesh_mark_chart(mesh, first);
}

// Arc-length texture coordinate across a rounded face: 0 at one box edge, L at the other, the flat
// middle spanning [t, t + c]. The side of the face a vertex lies on is the sign of its unit-box corner
// along the uv axis (`side_sign`). On the rounded parts that is the sign of the normal along the axis;
// on the flat middle the normal has no such component (only rounding noise), and deciding by it
// would give both rims of the flat part one coordinate, or swap them.
static f32 pg_round_box_g(u32 face_axis, f32 face_sign, v3 normal, u32 dropped_axis, f32 side, b32 flip, f32 r,
                          f32 side_sign) {
    // t is an eighth-circle arc, which is half of a rounded edge; the neighbouring face owns the
    // other half. c is the flat length and L = c + 2t is the full face length.
    f32 t = r * PG_PI / 4.0f;
    f32 c = fmaxf(side - 2.0f * r, 0.0f);
    f32 L = c + r * PG_PI / 2.0f;
    f32 A = t / L;
    v3 n = normal;
    v3_set(&n, dropped_axis, 0.0f);
    f32 len = v3_length(n);
    f32 B;
    // The normal is projected into the plane of the face axis and the uv axis. B is its angle from
    // the face axis in units of 45°, so B is 0 on the flat part and 1 at the face rim.
    if (len > 0.0f) {
        n = v3_scale(n, 1.0f / len);
        f32 d = fminf(fmaxf(v3_get(&n, face_axis) * face_sign, -1.0f), 1.0f);
        B = acosf(d) / (PG_PI / 4.0f);
    } else {
        // If nothing is left after the dropped component is zeroed, the normal lies along the
        // dropped axis and is treated as 90°, so B is 2.
        B = (PG_PI / 2.0f) / (PG_PI / 4.0f);
    }
    // Take r = 1 and side = 4. Then t ≈ 0.785, c = 2 and L ≈ 3.571. A flat vertex (B = 0) maps to
    // t on the +1 side and to t + c ≈ 2.785 on the -1 side. A rim vertex (B = 1) maps to 0 and to
    // L.
    f32 D = side_sign == 1.0f ? (1.0f - B) * A : (t + c) / L + B * A;
    // flip runs the coordinate from the opposite box edge, and the result is scaled from a
    // fraction to arc length.
    return flip ? (1.0f - D) * L : D * L;
}

// Per face: (uv axis, dropped axis, side axis, flip) for u, then for v.
struct PgRoundBoxUv {
    // For u, axis_u is the component of sq passed as side_sign, drop_u is the normal component
    // zeroed before the angle is taken, and side_u is the size component used as the face's full
    // length. The v fields mirror these.
    u32 axis_u, drop_u, side_u;
    b32 flip_u;
    u32 axis_v, drop_v, side_v;
    b32 flip_v;
};
static const PgRoundBoxUv PG_ROUND_BOX_UV[6] = {
    {2, 1, 2, 0, 1, 2, 1, 1}, {2, 1, 2, 1, 1, 2, 1, 1}, {0, 2, 0, 1, 2, 0, 2, 0},
    {0, 2, 0, 1, 2, 0, 2, 1}, {0, 1, 0, 1, 1, 0, 1, 1}, {0, 1, 0, 0, 1, 0, 1, 1},
};

void pg_mesh_add_round_box(PgMesh* mesh, const v3* size, u32 segments, f32 radius) {
    u32 first = mesh->positions.count;
    // A segment count of 0 is treated as 2. n = 2 * segments + 1 is always odd, so no grid
    // coordinate m / n - 0.5 is zero, and every component of sq below is +1 or -1.
    if (segments == 0) segments = 2;
    u32 n = 2 * segments + 1;
    // The radius is limited to half of the smallest extent. e is the half-size of the inner box
    // whose corners are the centres of the rounding spheres.
    f32 r = fminf(fminf(size->x / 2.0f, size->y / 2.0f), fminf(size->z / 2.0f, radius));
    v3 e = {size->x / 2.0f - r, size->y / 2.0f - r, size->z / 2.0f - r};
    // These are the cell-corner offsets of the six vertices: (0,0), (0,1), (1,0), then (0,1),
    // (1,1), (1,0). The two triangles of a cell share no vertices, which is why 36·n² is reserved
    // for both vertices and indices.
    static const u32 corner_du[6] = {0, 0, 1, 0, 1, 1};
    static const u32 corner_dv[6] = {0, 1, 0, 1, 1, 0};
    f32 inset = 0.5f / (f32)n;
    pg_reserve(mesh, 36 * n * n, 36 * n * n);
    for (u32 f = 0; f < 6; ++f) {
        const PgBoxFace* face = &PG_BOX_FACES[f];
        const PgRoundBoxUv* uvd = &PG_ROUND_BOX_UV[f];
        for (u32 j = 0; j < n; ++j) {
            for (u32 k = 0; k < n; ++k) {
                for (u32 c = 0; c < 6; ++c) {
                    v3 q = {0.0f, 0.0f, 0.0f};
                    v3_set(&q, face->u, ((f32)(corner_du[c] + k) / (f32)n - 0.5f) * face->su);
                    v3_set(&q, face->v, ((f32)(corner_dv[c] + j) / (f32)n - 0.5f) * face->sv);
                    v3_set(&q, face->w, 0.5f * face->sw);
                    v3 sq = {pg_sign(q.x), pg_sign(q.y), pg_sign(q.z)};
                    // Subtracting inset moves each component half a cell toward zero. The middle
                    // cell's corners at ±inset land on 0, so that single cell becomes the flat
                    // part stretched to ±e. A rim at 0.5 gets equal in-plane and w components,
                    // which is a 45° normal. For n = 3, the coordinates -0.5, -1/6, 1/6 and 0.5
                    // become -1/3, 0, 0 and 1/3, with w at 1/3.
                    v3 normal = v3_normalize_or_zero(v3_sub(q, v3_scale(sq, inset)));
                    // The point is on the sphere of radius r centred at the inner-box corner sq·e
                    // in the vertex's octant.
                    v3 p = {normal.x * r + sq.x * e.x, normal.y * r + sq.y * e.y, normal.z * r + sq.z * e.z};
                    v2 uv = {pg_round_box_g(face->w, face->sw, normal, uvd->drop_u,
                                            v3_get(size, uvd->side_u), uvd->flip_u, r, v3_get(&sq, uvd->axis_u)),
                             pg_round_box_g(face->w, face->sw, normal, uvd->drop_v,
                                            v3_get(size, uvd->side_v), uvd->flip_v, r, v3_get(&sq, uvd->axis_v))};
                    pg_put_vertex(mesh, p, normal, uv);
                }
                // The last six vertices pushed are this cell's corners, in the order of corner_du
                // and corner_dv.
                u32 m = mesh->positions.count;
                pg_put_triangle(mesh, m - 6, m - 5, m - 4);
                pg_put_triangle(mesh, m - 3, m - 2, m - 1);
            }
        }
    }
    pg_mesh_mark_chart(mesh, first);
}

static void pg_cylinder_cap(PgMesh* mesh, const PgCylinderDesc* d, u32 R, f32 theta_length, b32 top) {
    f32 y = top ? d->height / 2.0f : -d->height / 2.0f;
    f32 rc = top ? d->radius_top : d->radius_bottom;
    v3 normal = {0.0f, top ? 1.0f : -1.0f, 0.0f};
    u32 base = mesh->positions.count;
    v3 centre = {0.0f, y, 0.0f};
    // The cap puts R coincident centre vertices at uv (0,0), one per fan triangle, and then R + 1
    // rim vertices. For a full circle, the first and last rim vertices coincide.
    for (u32 i = 0; i < R; ++i) pg_put_vertex(mesh, centre, normal, v2{0.0f, 0.0f});
    for (u32 k = 0; k <= R; ++k) {
        f32 theta = (f32)k / (f32)R * theta_length + d->theta_start;
        f32 s = sinf(theta), c = cosf(theta);
        v3 p = {rc * s, y, rc * c};
        // The uv is planar in world units, and v is mirrored on the bottom cap.
        v2 uv = {rc * c, top ? rc * s : -rc * s};
        pg_put_vertex(mesh, p, normal, uv);
    }
    u32 rim = base + R;
    for (u32 i = 0; i < R; ++i) {
        // The bottom cap swaps the two rim indices, so the caps wind oppositely to match their
        // opposite normals.
        if (top) pg_put_triangle(mesh, rim + i, rim + i + 1, base + i);
        else pg_put_triangle(mesh, rim + i + 1, rim + i, base + i);
    }
}

void pg_mesh_add_cylinder(PgMesh* mesh, const PgCylinderDesc* d) {
    u32 first = mesh->positions.count;
    // Below 3 radial segments the count becomes 3, and height segments below 1 become 1. A
    // theta_length of 0 means a full circle.
    u32 R = d->radial_segments < 3 ? 3 : d->radial_segments;
    u32 H = d->height_segments < 1 ? 1 : d->height_segments;
    f32 theta_length = d->theta_length == 0.0f ? 2.0f * PG_PI : d->theta_length;
    // This is the y component of the side normal before normalising. With radius_bottom 2,
    // radius_top 1 and height 2, the slope is 0.5, so the normals tilt upward on a side that
    // narrows toward the top.
    f32 slope = (d->radius_bottom - d->radius_top) / d->height;
    f32 rmax = fmaxf(d->radius_top, d->radius_bottom);
    // A radius that is not positive makes that end a point: it gets no cap, and its ring of side
    // triangles is dropped. With H = 1, R = 8 and a pointed top, the side has 16 - 8 = 8
    // triangles.
    b32 pointed_top = !(d->radius_top > 0.0f), pointed_bottom = !(d->radius_bottom > 0.0f);
    u32 caps = d->open_ended ? 0 : (u32)!pointed_top + (u32)!pointed_bottom;
    u32 side_tris = 2 * H * R - (pointed_top ? R : 0) - (pointed_bottom ? R : 0);
    // Each cap adds 2R + 1 vertices (R centres and R + 1 rim vertices) and R triangles.
    pg_reserve(mesh, (H + 1) * (R + 1) + caps * (2 * R + 1), 3 * (side_tris + caps * R));
    for (u32 i = 0; i <= H; ++i) {
        f32 w = (f32)i / (f32)H;
        // Row 0 is the top ring at +height/2, and the radius blends linearly from radius_top to
        // radius_bottom.
        f32 y = d->height / 2.0f - w * d->height;
        f32 radius = d->radius_top + (d->radius_bottom - d->radius_top) * w;
        for (u32 k = 0; k <= R; ++k) {
            f32 theta = (f32)k / (f32)R * theta_length + d->theta_start;
            f32 s = sinf(theta), c = cosf(theta);
            v3 p = {radius * s, y, radius * c};
            v3 normal = v3_normalize_or_zero(v3{s, slope, c});
            // u is arc length on the larger radius, so u does not stretch between rings. v runs
            // from height at the top down to 0.
            v2 uv = {(f32)k / (f32)R * rmax * theta_length, (1.0f - w) * d->height};
            pg_put_vertex(mesh, p, normal, uv);
        }
    }
    for (u32 r = 0; r < H; ++r) {
        for (u32 c = 0; c < R; ++c) {
            u32 a = first + r * (R + 1) + c, b = a + R + 1, dd = a + 1, cc = b + 1;
            // At a pointed top, a and dd are the same apex point, so (a, b, dd) would have zero
            // area. At a pointed bottom, b and cc coincide in the same way.
            if (!(r == 0 && pointed_top)) pg_put_triangle(mesh, a, b, dd);
            if (!(r == H - 1 && pointed_bottom)) pg_put_triangle(mesh, b, cc, dd);
        }
    }
    if (!d->open_ended) {
        // The radius tests match the caps count used in the reservation above.
        if (d->radius_top > 0.0f) pg_cylinder_cap(mesh, d, R, theta_length, 1);
        if (d->radius_bottom > 0.0f) pg_cylinder_cap(mesh, d, R, theta_length, 0);
    }
    pg_mesh_mark_chart(mesh, first);
}

void pg_mesh_add_sphere(PgMesh* mesh, const PgSphereDesc* d) {
    u32 first = mesh->positions.count;
    // Width segments below 3 become 3 and height segments below 2 become 2. A zero phi_length
    // means a full turn, and a zero theta_length means pole to pole.
    u32 W = d->width_segments < 3 ? 3 : d->width_segments;
    u32 Hs = d->height_segments < 2 ? 2 : d->height_segments;
    f32 phi_length = d->phi_length == 0.0f ? 2.0f * PG_PI : d->phi_length;
    f32 theta_length = d->theta_length == 0.0f ? PG_PI : d->theta_length;
    f32 theta_end = fminf(d->theta_start + theta_length, PG_PI);
    f32 r = d->radius;
    // theta_end is clamped to π before this test. A pole row is dropped when the band starts at or
    // before the top or reaches the bottom.
    b32 drop_top = !(d->theta_start > 0.0f), drop_bottom = theta_end >= PG_PI;
    pg_reserve(mesh, (Hs + 1) * (W + 1), 3 * (2 * Hs * W - (drop_top ? W : 0) - (drop_bottom ? W : 0)));
    for (u32 i = 0; i <= Hs; ++i) {
        f32 v = (f32)i / (f32)Hs;
        f32 theta = d->theta_start + v * theta_length;
        f32 y = r * cosf(theta);
        // The ring radius comes from r² - y². It is clamped at 0 because rounding near the poles
        // can make the difference slightly negative.
        f32 ring = sqrtf(fmaxf(r * r - y * y, 0.0f));
        f32 u_offset = 0.0f;
        // On a pole row, u is shifted by half a segment so each pole vertex's u sits midway across
        // its triangle. With W = 4, the shift is ±0.125.
        if (i == 0 && d->theta_start == 0.0f) u_offset = 0.5f / (f32)W;
        else if (i == Hs && theta_end == PG_PI) u_offset = -0.5f / (f32)W;
        for (u32 k = 0; k <= W; ++k) {
            f32 phi = d->phi_start + (f32)k / (f32)W * phi_length;
            v3 p = {-ring * cosf(phi), y, ring * sinf(phi)};
            f32 len = v3_length(p);
            // len is zero only for a point at the origin, such as radius 0. The normal then falls
            // back to ±y by the sign of y.
            v3 normal = len > 0.0f ? v3_scale(p, 1.0f / len) : v3{0.0f, y >= 0.0f ? 1.0f : -1.0f, 0.0f};
            v2 uv = {((f32)k / (f32)W + u_offset) * phi_length * r, (1.0f - v) * theta_length * r};
            pg_put_vertex(mesh, p, normal, uv);
        }
    }
    for (u32 i = 0; i < Hs; ++i) {
        for (u32 k = 0; k < W; ++k) {
            u32 g00 = first + i * (W + 1) + k, g01 = g00 + 1, g10 = g00 + W + 1, g11 = g10 + 1;
            // In the first row of a top pole, g00 and g01 both lie on the pole, so that triangle
            // is skipped. The bottom row skips (g00, g10, g11) for the same reason.
            if (!(i == 0 && drop_top)) pg_put_triangle(mesh, g01, g00, g11);
            if (!(i == Hs - 1 && drop_bottom)) pg_put_triangle(mesh, g00, g10, g11);
        }
    }
    pg_mesh_mark_chart(mesh, first);
}

void pg_mesh_add_torus(PgMesh* mesh, const PgTorusDesc* d) {
    u32 first = mesh->positions.count;
    // Segment counts below 3 become 3, and a zero arc or tube_arc means a full circle.
    u32 Rr = d->radial_segments < 3 ? 3 : d->radial_segments;
    u32 Rt = d->tubular_segments < 3 ? 3 : d->tubular_segments;
    f32 arc = d->arc == 0.0f ? 2.0f * PG_PI : d->arc;
    f32 tube_arc = d->tube_arc == 0.0f ? 2.0f * PG_PI : d->tube_arc;
    pg_reserve(mesh, (Rr + 1) * (Rt + 1), 6 * Rr * Rt);
    for (u32 j = 0; j <= Rr; ++j) {
        f32 v = (f32)j / (f32)Rr * tube_arc + d->tube_start;
        f32 cv = cosf(v), sv = sinf(v);
        for (u32 i = 0; i <= Rt; ++i) {
            f32 u = (f32)i / (f32)Rt * arc;
            f32 cu = cosf(u), su = sinf(u);
            // The tube circle sweeps around the main ring, which lies in the xy-plane. The tube
            // adds radial offset through cos v and height along z through sin v.
            v3 p = {(d->radius + d->tube * cv) * cu, (d->radius + d->tube * cv) * su, d->tube * sv};
            // The normal points from the ring centre at angle u toward the surface point, so it is
            // the tube's radial direction.
            v3 normal = v3_normalize_or_zero(v3_sub(p, v3{d->radius * cu, d->radius * su, 0.0f}));
            // Both uv coordinates are arc lengths: u along the main radius, and v along the tube
            // from tube_start.
            v2 uv = {d->radius * u, d->tube * ((f32)j / (f32)Rr) * tube_arc};
            pg_put_vertex(mesh, p, normal, uv);
        }
    }
    for (u32 j = 1; j <= Rr; ++j) {
        for (u32 i = 1; i <= Rt; ++i) {
            // Rows j - 1 and j, columns i - 1 and i, are the four corners of one quad, split into
            // (a, b, dd) and (b, c, dd).
            u32 a = first + j * (Rt + 1) + i - 1, b = first + (j - 1) * (Rt + 1) + i - 1;
            u32 c = first + (j - 1) * (Rt + 1) + i, dd = first + j * (Rt + 1) + i;
            pg_put_triangle(mesh, a, b, dd);
            pg_put_triangle(mesh, b, c, dd);
        }
    }
    pg_mesh_mark_chart(mesh, first);
}

// ---- Polyhedra ----

struct PgPolyhedronBase {
    const f32* vertices;  // xyz triples
    const u8* faces;      // index triples
    u32 face_count;
};

#define PG_P 1.6180339887498949f  // golden ratio, rounded to a 32-bit float
#define PG_Q 0.6180339887498949f  // its inverse, rounded the same way
static const f32 PG_TETRA_V[] = {1, 1, 1, -1, -1, 1, -1, 1, -1, 1, -1, -1};
static const u8 PG_TETRA_F[] = {2, 1, 0, 0, 3, 2, 1, 3, 0, 2, 3, 1};
static const f32 PG_OCTA_V[] = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
static const u8 PG_OCTA_F[] = {0, 2, 4, 0, 4, 3, 0, 3, 5, 0, 5, 2, 1, 2, 5, 1, 5, 3, 1, 3, 4, 1, 4, 2};
static const f32 PG_ICOSA_V[] = {-1, PG_P, 0, 1, PG_P, 0, -1, -PG_P, 0, 1, -PG_P, 0, 0, -1, PG_P, 0, 1, PG_P,
                                 0, -1, -PG_P, 0, 1, -PG_P, PG_P, 0, -1, PG_P, 0, 1, -PG_P, 0, -1, -PG_P, 0, 1};
static const u8 PG_ICOSA_F[] = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2,
                                10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5,
                                2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
static const f32 PG_DODECA_V[] = {-1, -1, -1, -1, -1, 1, -1, 1, -1, -1, 1, 1, 1, -1, -1, 1, -1, 1, 1, 1, -1, 1, 1, 1,
                                  0, -PG_Q, -PG_P, 0, -PG_Q, PG_P, 0, PG_Q, -PG_P, 0, PG_Q, PG_P,
                                  -PG_Q, -PG_P, 0, -PG_Q, PG_P, 0, PG_Q, -PG_P, 0, PG_Q, PG_P, 0,
                                  -PG_P, 0, -PG_Q, PG_P, 0, -PG_Q, -PG_P, 0, PG_Q, PG_P, 0, PG_Q};
static const u8 PG_DODECA_F[] = {3, 11, 7, 3, 7, 15, 3, 15, 13, 7, 19, 17, 7, 17, 6, 7, 6, 15, 17, 4, 8, 17, 8, 10,
                                 17, 10, 6, 8, 0, 16, 8, 16, 2, 8, 2, 10, 0, 12, 1, 0, 1, 18, 0, 18, 16, 6, 10, 2,
                                 6, 2, 13, 6, 13, 15, 2, 16, 18, 2, 18, 3, 2, 3, 13, 18, 1, 9, 18, 9, 11, 18, 11, 3,
                                 4, 14, 12, 4, 12, 0, 4, 0, 8, 11, 9, 5, 11, 5, 19, 11, 19, 7, 19, 5, 14, 19, 14, 4,
                                 19, 4, 17, 1, 12, 14, 1, 14, 5, 1, 5, 9};

// Any other kind builds an octahedron. The dodecahedron's 12 pentagons are stored as 36 triangles.
static PgPolyhedronBase pg_polyhedron_base(i32 kind) {
    switch (kind) {
        case PG_POLYHEDRON_TETRAHEDRON: return {PG_TETRA_V, PG_TETRA_F, 4};
        case PG_POLYHEDRON_ICOSAHEDRON: return {PG_ICOSA_V, PG_ICOSA_F, 20};
        case PG_POLYHEDRON_DODECAHEDRON: return {PG_DODECA_V, PG_DODECA_F, 36};
        default: return {PG_OCTA_V, PG_OCTA_F, 8};
    }
}

u32 pg_polyhedron_vertex(PgMesh* mesh, v3 point, f32 radius) {
    // The point is projected onto the sphere of the given radius, and the normal is its direction.
    v3 P = v3_scale(v3_normalize_or_zero(point), radius);
    v3 normal = v3_normalize_or_zero(P);
    // u is the longitude (atan2 + π) times the radius, from 0 to 2πr. v is the latitude term, from
    // 0 at y = -r to πr at y = +r.
    v2 uv = {(atan2f(P.z, -P.x) + PG_PI) * radius,
             (PG_PI / 2.0f - atan2f(-P.y, sqrtf(P.x * P.x + P.z * P.z))) * radius};
    return pg_mesh_add_vertex(mesh, &P, &normal, uv);
}

// start + t * (end - start) in one rounding per component.
static inline v3 pg_fma_lerp(v3 a, v3 b, f32 t) {
    return v3{fmaf(t, b.x - a.x, a.x), fmaf(t, b.y - a.y, a.y), fmaf(t, b.z - a.z, a.z)};
}

void pg_mesh_add_polyhedron(PgMesh* mesh, i32 kind, f32 radius, u32 detail) {
    u32 first = mesh->positions.count;
    PgPolyhedronBase base = pg_polyhedron_base(kind);
    // cols is the number of subdivisions per base edge. Row i of the triangular grid runs from A
    // toward C and holds cols - i + 1 points, stored with stride cols + 1.
    u32 cols = detail + 1;
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32 stride = cols + 1;
    v3* grid = pg_scratch_alloc<v3>(scratch, (u64)stride * stride, 0);
    for (u32 f = 0; f < base.face_count; ++f) {
        const f32* va = base.vertices + 3 * base.faces[3 * f + 0];
        const f32* vb = base.vertices + 3 * base.faces[3 * f + 1];
        const f32* vc = base.vertices + 3 * base.faces[3 * f + 2];
        v3 A = {va[0], va[1], va[2]}, B = {vb[0], vb[1], vb[2]}, C = {vc[0], vc[1], vc[2]};
        for (u32 i = 0; i <= cols; ++i) {
            f32 ti = (f32)i / (f32)cols;
            v3 aj = pg_fma_lerp(A, C, ti), bj = pg_fma_lerp(B, C, ti);
            u32 rows = cols - i;
            for (u32 j = 0; j <= rows; ++j) {
                // The last row is the single point C, where rows is 0. Using aj there avoids the
                // 0/0 of j / rows.
                grid[i * stride + j] = (i == cols && j == 0) ? aj : pg_fma_lerp(aj, bj, (f32)j / (f32)rows);
            }
        }
        for (u32 i = 0; i < cols; ++i) {
            // Row i holds 2(cols - i) - 1 triangles, alternating upright and inverted. With detail
            // 1 (cols 2), rows 0 and 1 give 3 + 1 = 4 triangles per base face.
            for (u32 j = 0; j <= 2 * (cols - i) - 2; ++j) {
                u32 k = j / 2;
                v3 p0, p1, p2;
                if ((j & 1) == 0) {
                    p0 = grid[i * stride + k + 1], p1 = grid[(i + 1) * stride + k], p2 = grid[i * stride + k];
                } else {
                    p0 = grid[i * stride + k + 1], p1 = grid[(i + 1) * stride + k + 1], p2 = grid[(i + 1) * stride + k];
                }
                // Every small triangle gets three new vertices, and the triangle assumes
                // pg_polyhedron_vertex returns consecutive indices m, m + 1 and m + 2.
                u32 m = pg_polyhedron_vertex(mesh, p0, radius);
                pg_polyhedron_vertex(mesh, p1, radius);
                pg_polyhedron_vertex(mesh, p2, radius);
                pg_mesh_add_triangle(mesh, m, m + 1, m + 2);
            }
        }
    }
    temp_end(&scope);
    // pg_mesh_compute_normals runs only at detail 0, over the vertices from first onward.
    if (detail == 0) pg_mesh_compute_normals(mesh, first);
    pg_mesh_mark_chart(mesh, first);
}

// ---- Parametric surfaces ----

void pg_mesh_add_parametric(PgMesh* mesh, PgParametricFn fn, void* user, f32 thickness, u32 u_segments,
                            u32 v_segments) {
    u32 first = mesh->positions.count;
    // Segment counts below 2 become 1. The reservation covers two vertex layers, 12UV indices for
    // the two faces and 12(U + V) for the 2(U + V) wall quads.
    u32 U = u_segments < 2 ? 1 : u_segments, V = v_segments < 2 ? 1 : v_segments;
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32 cols = U + 1;
    pg_reserve(mesh, 2 * cols * (V + 1), 12 * U * V + 12 * (U + V));
    v3* P = pg_scratch_alloc<v3>(scratch, (u64)cols * (V + 1), 0);
    for (u32 r = 0; r <= V; ++r) {
        // The caller's function fills one point per grid vertex, with u = c/U and v = r/V, each in
        // [0, 1].
        for (u32 c = 0; c <= U; ++c) fn(&P[r * cols + c], (f32)c / (f32)U, (f32)r / (f32)V, user);
    }
    for (u32 layer = 0; layer < 2; ++layer) {
        f32 offset = layer == 0 ? thickness / 2.0f : -thickness / 2.0f;
        for (u32 r = 0; r <= V; ++r) {
            for (u32 c = 0; c <= U; ++c) {
                // The tangents are central differences. The neighbour indices are clamped at the
                // edges, so the boundary rows and columns use one-sided differences.
                v3 du = v3_sub(P[r * cols + KX_MIN(c + 1, U)], P[r * cols + (c > 0 ? c - 1 : 0)]);
                v3 dv = v3_sub(P[KX_MIN(r + 1, V) * cols + c], P[(r > 0 ? r - 1 : 0) * cols + c]);
                v3 n = v3_normalize_or_zero(v3_cross(du, dv));
                // If the tangents are parallel or zero, the normal falls back to +z so the layer
                // offset still has a direction.
                if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) n = v3{0.0f, 0.0f, 1.0f};
                // Layer 0 is pushed half the thickness along the normal and layer 1 half the
                // thickness against it. The front layer's vertices come first, so the back layer
                // starts at first + layer_size.
                v3 p = v3_add(P[r * cols + c], v3_scale(n, offset));
                pg_put_vertex(mesh, p, n, v2{(f32)c / (f32)U, (f32)r / (f32)V});
            }
        }
    }
    temp_end(&scope);
    u32 layer_size = cols * (V + 1);
    u32 f0 = first, b0 = first + layer_size;
    for (u32 r = 0; r < V; ++r) {
        for (u32 c = 0; c < U; ++c) {
            u32 g = r * cols + c, g1 = g + 1, gr = g + cols, gr1 = gr + 1;
            pg_put_triangle(mesh, f0 + g, f0 + g1, f0 + gr1);
            pg_put_triangle(mesh, f0 + g, f0 + gr1, f0 + gr);
        }
    }
    for (u32 r = 0; r < V; ++r) {
        for (u32 c = 0; c < U; ++c) {
            u32 g = r * cols + c, g1 = g + 1, gr = g + cols, gr1 = gr + 1;
            // The back layer uses the same cells with the winding reversed, so it faces opposite
            // to the front.
            pg_put_triangle(mesh, b0 + g, b0 + gr1, b0 + g1);
            pg_put_triangle(mesh, b0 + g, b0 + gr, b0 + gr1);
        }
    }
    // Side walls along the boundary loop: row 0 forwards, column U down, row V backwards, column 0 up.
    u32 loop = 2 * (U + V);
    for (u32 s = 0; s < loop; ++s) {
        u32 a = 0, b = 0;
        for (u32 pass = 0; pass < 2; ++pass) {
            // t walks the boundary loop and wraps to 0 after the last step. With U = 2 and V = 1
            // (cols = 3), t = 0..5 gives grid vertices 0, 1, 2, 5, 4 and 3.
            u32 t = (s + pass) % loop, g;
            if (t < U) g = t;
            else if (t < U + V) g = (t - U) * cols + U;
            else if (t < 2 * U + V) g = V * cols + (U - (t - U - V));
            else g = (V - (t - 2 * U - V)) * cols;
            if (pass == 0) a = g;
            else b = g;
        }
        // Each boundary edge a→b becomes one quad between the two layers.
        pg_put_triangle(mesh, f0 + a, b0 + a, f0 + b);
        pg_put_triangle(mesh, f0 + b, b0 + a, b0 + b);
    }
    pg_mesh_compute_normals(mesh, first);
    pg_mesh_mark_chart(mesh, first);
}

// ---- Sweeps ----

void pg_mesh_add_sweep(PgMesh* mesh, const PgSweepDesc* desc) {
    u32 first = mesh->positions.count;
    const PgCurve3* curve = desc->curve;
    // A zero value falls back to the defaults: 64 samples, 8 sides and radius 1.
    u32 n = desc->samples ? desc->samples : 64;
    u32 S = desc->sides ? desc->sides : 8;
    f32 r = desc->radius != 0.0f ? desc->radius : 1.0f;
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The curve's own arc table is used when it has one. Otherwise, a table is filled in scratch
    // memory for the length of this call.
    const f64* table = curve->arc;
    if (!table) {
        f64* t = pg_scratch_alloc<f64>(scratch, PG_CURVE_ARC_ENTRIES, 0);
        pg_curve3_fill_arc(curve, t);
        table = t;
    }
    v3d* T = pg_scratch_alloc<v3d>(scratch, n + 1, 0);
    v3d* N = pg_scratch_alloc<v3d>(scratch, n + 1, 0);
    v3d* B = pg_scratch_alloc<v3d>(scratch, n + 1, 0);
    pg_curve3_frames(curve, table, n, desc->closed, T, N, B);
    // The last table entry is used as the curve's total length to scale u.
    f64 total = table[PG_CURVE_ARC_ENTRIES - 1];
    pg_reserve(mesh, (n + 1) * (S + 1), 6 * n * S);
    for (u32 i = 0; i <= n; ++i) {
        // On a closed curve the final ring reuses sample 0's frame and parameter, so the last ring
        // lands exactly on the first.
        u32 f = i < n ? i : (desc->closed ? 0 : n);
        f64 s = (f64)f / (f64)n;
        // Line curves use s directly. Any other kind maps s through the arc table with
        // pg_curve3_arc_param.
        f64 t = curve->kind == PG_CURVE_LINE ? s : pg_curve3_arc_param(table, s);
        v3d q = pg_curve3_eval(curve, t);
        v3 Q = {(f32)q.x, (f32)q.y, (f32)q.z};
        for (u32 j = 0; j <= S; ++j) {
            f64 a = (f64)j / (f64)S * 2.0 * 3.14159265358979323846;
            f64 sa = sin(a), ca = cos(a);
            // The profile direction is sin(a)·B - cos(a)·N. j = 0 and j = S give the same
            // direction, so the ring's seam vertex is duplicated with different v.
            v3d dd = {sa * B[f].x - ca * N[f].x, sa * B[f].y - ca * N[f].y, sa * B[f].z - ca * N[f].z};
            f64 len = sqrt(dd.x * dd.x + dd.y * dd.y + dd.z * dd.z);
            v3 d = len > 0.0 ? v3{(f32)(dd.x / len), (f32)(dd.y / len), (f32)(dd.z / len)} : v3{0.0f, 0.0f, 0.0f};
            v3 p = v3_add(Q, v3_scale(d, r));
            // u is the sample's fraction of the total length. v is arc length around the tube,
            // from 0 to 2πr.
            v2 uv = {(f32)((f64)i / (f64)n * total), (f32)j / (f32)S * 2.0f * PG_PI * r};
            pg_put_vertex(mesh, p, d, uv);
        }
    }
    temp_end(&scope);
    for (u32 i = 1; i <= n; ++i) {
        for (u32 j = 1; j <= S; ++j) {
            u32 g00 = first + (i - 1) * (S + 1) + (j - 1), g01 = g00 + 1;
            u32 g10 = first + i * (S + 1) + (j - 1), g11 = g10 + 1;
            pg_put_triangle(mesh, g00, g10, g01);
            pg_put_triangle(mesh, g10, g11, g01);
        }
    }
    pg_mesh_mark_chart(mesh, first);
}
