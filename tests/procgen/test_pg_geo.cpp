/*
 * Tests the procedural mesh builder. It covers init capacities and the growth of the parallel
 * vertex arrays, optional attributes and their defaults, append, translate and bounds. The
 * primitive generators are checked for vertex and triangle counts, clamped parameters, winding and
 * UVs. The mesh passes covered are normal computation, crease splitting, transform, outline
 * normals, weld and noise displacement. A final test builds the same mesh twice and expects
 * identical bytes. Every mesh lives in the fixture arena.
 */
#include <math.h>

#include <algorithm>

#include "engine/procgen/pg_curve.h"
#include "procgen_fixture.h"

namespace {

using PgMeshBuilder = ProcgenTest;
using PgPrimitives = ProcgenTest;
using PgPasses = ProcgenTest;
using PgPolyhedra = ProcgenTest;
using PgNoise = ProcgenTest;

v3 V(f32 x, f32 y, f32 z) { return v3{x, y, z}; }

// Vertex i is placed at (i, 0, 0) so that a position reveals its index. Normals are +y and uvs are
// 0.
void add_vertices(PgMesh* m, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        v3 p = V((f32)i, 0, 0), n = V(0, 1, 0);
        pg_mesh_add_vertex(m, &p, &n, v2{0, 0});
    }
}

TEST_F(PgMeshBuilder, InitCapacitiesAndGrowth) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 3);
    // The test expects every vertex array and the index array to start at capacity 8 and charts at
    // 16, with uvs1 left unallocated.
    EXPECT_EQ(m.positions.capacity, 8u);
    EXPECT_EQ(m.normals.capacity, 8u);
    EXPECT_EQ(m.uvs.capacity, 8u);
    EXPECT_EQ(m.extra.capacity, 8u);
    EXPECT_EQ(m.indices.capacity, 8u);
    EXPECT_EQ(m.charts.capacity, 16u);
    EXPECT_EQ(m.uvs1.items, nullptr);
    EXPECT_EQ(m.uvs1.capacity, 0u);
    EXPECT_EQ(pg_mesh_vertex_count(&m), 0u);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 0u);
    aabb b;
    pg_mesh_bounds(&b, &m);
    // Bounds of an empty mesh are inverted, with min at the largest finite float and max at its
    // negation, so the first point replaces both.
    EXPECT_EQ(b.min.x, 3.4028235e38f);
    EXPECT_EQ(b.max.z, -3.4028235e38f);

    // Eight vertices fill capacity 8 exactly. The ninth call returns index 8 and doubles every
    // vertex array to 16.
    add_vertices(&m, 8);
    EXPECT_EQ(m.positions.capacity, 8u);
    v3 p = V(0, 0, 0), n = V(0, 1, 0);
    EXPECT_EQ(pg_mesh_add_vertex(&m, &p, &n, v2{0, 0}), 8u);
    EXPECT_EQ(m.positions.capacity, 16u);
    EXPECT_EQ(m.normals.capacity, 16u);
    EXPECT_EQ(m.uvs.capacity, 16u);
    EXPECT_EQ(m.extra.capacity, 16u);
    EXPECT_EQ(m.positions.items[3].x, 3.0f);  // growth kept the earlier vertices

    pg_mesh_add_triangle(&m, 0, 1, 2);
    pg_mesh_add_triangle(&m, 0, 2, 3);
    // A seventh index with no full triangle behind it: the triangle count rounds down, 7 / 3 = 2.
    m.indices.items[6] = 4;
    m.indices.count = 7;
    EXPECT_EQ(pg_mesh_triangle_count(&m), 2u);
}

TEST_F(PgMeshBuilder, AttributesGetDefaultsAndStayOn) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    add_vertices(&m, 5);
    // Enabling colors fills the five existing vertices with w = 1; enabling it again keeps the
    // array and its count.
    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_COLORS);
    ASSERT_EQ(m.colors.count, 5u);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(m.colors.items[i].w, 1.0f);
    v4* before = m.colors.items;
    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_COLORS);
    EXPECT_EQ(m.colors.items, before);
    EXPECT_EQ(m.colors.count, 5u);

    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_OUTLINE_NORMALS | PG_MESH_ATTR_AUX);
    v3 p = V(0, 0, 0), n = V(0, 0, 1);
    // A new vertex gets default attributes: color x 1, aux 0, and an outline normal copied from
    // its normal.
    pg_mesh_add_vertex(&m, &p, &n, v2{0, 0});
    EXPECT_EQ(m.colors.count, 6u);
    EXPECT_EQ(m.colors.items[5].x, 1.0f);
    EXPECT_EQ(m.aux.items[5], 0u);
    EXPECT_TRUE(v3_near(m.outline_normals.items[5], n));
    // The test expects the attribute value 7 after the three flags are enabled.
    EXPECT_EQ(m.attributes, 7u);

    v4 red = {1, 0, 0, 1};
    // set_colors applies from vertex 4 to the end, so vertex 3 keeps y = 1 while vertices 4 and 5
    // get red, with y = 0.
    pg_mesh_set_colors(&m, 4, &red);
    EXPECT_EQ(m.colors.items[3].y, 1.0f);
    EXPECT_EQ(m.colors.items[4].y, 0.0f);
    EXPECT_EQ(m.colors.items[5].y, 0.0f);
}

TEST_F(PgMeshBuilder, AppendShiftsIndicesChartsAndFillsAttributes) {
    PgMesh a, b;
    pg_mesh_init(&a, arena, 0, 0);
    pg_mesh_init(&b, arena, 0, 0);
    add_vertices(&a, 10);
    add_vertices(&b, 4);
    pg_mesh_add_triangle(&b, 0, 1, 2);
    pg_mesh_mark_chart(&b, 1);
    pg_mesh_mark_chart(&b, 4);  // first at the vertex count records nothing
    EXPECT_EQ(b.charts.count, 1u);
    v4 green = {0, 1, 0, 1};
    pg_mesh_set_colors(&b, 0, &green);
    b.tags = 4;
    a.tags = 1;
    // Appending after 10 vertices shifts b's indices 0,1,2 to 10,11,12 and its chart start from 1
    // to 11. The tags 1 and 4 combine to 5. a had no colors, so its vertices get the default x = 1
    // while b's keep green.
    pg_mesh_append(&a, &b);
    EXPECT_EQ(pg_mesh_vertex_count(&a), 14u);
    EXPECT_EQ(mesh_indices(&a), (std::vector<u32>{10, 11, 12}));
    ASSERT_EQ(a.charts.count, 1u);
    EXPECT_EQ(a.charts.items[0].first, 11u);
    EXPECT_EQ(a.charts.items[0].count, 3u);
    EXPECT_EQ(a.tags, 5u);
    ASSERT_EQ(a.colors.count, 14u);
    EXPECT_EQ(a.colors.items[9].x, 1.0f);
    EXPECT_EQ(a.colors.items[10].x, 0.0f);
    EXPECT_EQ(a.colors.items[13].y, 1.0f);
}

TEST_F(PgMeshBuilder, TranslateFromFirstAndBoundsIgnoreNaN) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    add_vertices(&m, 3);
    v3 off = V(0, 2, 0);
    // The third argument is the first vertex to move: vertex 0 keeps y = 0 and vertex 2 goes to y
    // = 2.
    pg_mesh_translate(&m, &off, 1);
    EXPECT_EQ(m.positions.items[0].y, 0.0f);
    EXPECT_EQ(m.positions.items[2].y, 2.0f);
    v3 nan_p = V(NAN, -1, 0), n = V(0, 1, 0);
    pg_mesh_add_vertex(&m, &nan_p, &n, v2{0, 0});
    aabb b;
    // Bounds are taken per component: the NaN x is ignored while the same vertex's y = -1 still
    // lowers min y.
    pg_mesh_bounds(&b, &m);
    EXPECT_TRUE(v3_near(b.min, V(0, -1, 0)));
    EXPECT_TRUE(v3_near(b.max, V(2, 2, 0)));
}

TEST_F(PgPrimitives, BoxOfSizeTwo) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 size = V(2, 2, 2);
    pg_mesh_add_box(&m, &size, 1, 0, 1);  // 0 and 1 both mean one segment
    // 24 vertices are 6 faces of 4, with 12 triangles. UVs are in world units, so a face of size 2
    // spans 0..2.
    ASSERT_EQ(pg_mesh_vertex_count(&m), 24u);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 12u);
    EXPECT_TRUE(v3_near(m.positions.items[0], V(1, 1, 1)));
    EXPECT_TRUE(v3_near(m.normals.items[0], V(1, 0, 0)));
    EXPECT_EQ(m.uvs.items[0].x, 0.0f);
    EXPECT_EQ(m.uvs.items[0].y, 2.0f);
    EXPECT_TRUE(v3_near(m.positions.items[3], V(1, -1, -1)));
    EXPECT_EQ(m.uvs.items[3].x, 2.0f);
    EXPECT_EQ(m.uvs.items[3].y, 0.0f);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(m.positions.items[i].x, 1.0f);
    std::vector<u32> ix = mesh_indices(&m);
    // The first face's two triangles share vertices 2 and 1.
    EXPECT_EQ(std::vector<u32>(ix.begin(), ix.begin() + 6), (std::vector<u32>{0, 2, 1, 2, 3, 1}));
    // A single chart covers all 24 vertices.
    ASSERT_EQ(m.charts.count, 1u);
    EXPECT_EQ(m.charts.items[0].first, 0u);
    EXPECT_EQ(m.charts.items[0].count, 24u);
    aabb b;
    pg_mesh_bounds(&b, &m);
    EXPECT_TRUE(v3_near(b.min, V(-1, -1, -1)));
    EXPECT_TRUE(v3_near(b.max, V(1, 1, 1)));
    // Every face winds outwards: its face normal agrees with its vertex normals.
    for (u32 t = 0; t < m.indices.count; t += 3) {
        v3 p0 = m.positions.items[ix[t]], p1 = m.positions.items[ix[t + 1]], p2 = m.positions.items[ix[t + 2]];
        v3 f = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
        EXPECT_GT(v3_dot(f, m.normals.items[ix[t]]), 0.0f) << "triangle " << t / 3;
    }
}

TEST_F(PgPrimitives, CylinderClampsConesAndCaps) {
    struct Case {
        f32 top, bottom;
        u32 radial;
        b32 open;
        u32 verts, tris;
    } cases[] = {
        {1, 1, 2, 0, 8 + 2 * 7, 6 + 2 * 3},  // 2 radial segments become 3; two caps
        {0, 1, 3, 0, 8 + 7, 3 + 3},          // cone: no top cap, top row keeps one triangle per cell
        {1, 1, 3, 1, 8, 6},                  // open ended: no caps
        {0, 0, 3, 0, 8, 0},                  // both ends pointed: every cell loses both triangles
    };
    for (const Case& c : cases) {
        PgMesh m;
        pg_mesh_init(&m, arena, 0, 0);
        PgCylinderDesc d = {};
        d.radius_top = c.top;
        d.radius_bottom = c.bottom;
        d.height = 2;
        d.radial_segments = c.radial;
        d.open_ended = c.open;
        pg_mesh_add_cylinder(&m, &d);
        EXPECT_EQ(pg_mesh_vertex_count(&m), c.verts) << c.top << " " << c.bottom << " " << c.open;
        EXPECT_EQ(pg_mesh_triangle_count(&m), c.tris) << c.top << " " << c.bottom << " " << c.open;
        EXPECT_EQ(m.charts.count, 1u);
    }
}

TEST_F(PgPrimitives, SphereDropsPoleTrianglesAndOffsetsPoleUvs) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    PgSphereDesc d = {};
    d.radius = 1;
    d.width_segments = 4;
    d.height_segments = 3;
    pg_mesh_add_sphere(&m, &d);
    // 4 rows of 5 vertices. Each pole row drops one triangle per cell, and 4 cells at each pole
    // take 8 off the 24.
    EXPECT_EQ(pg_mesh_vertex_count(&m), 5u * 4u);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 4u * 3u * 2u - 8u);
    // Row 0 (pole) shifts u by +0.5 / W, the last row by -0.5 / W, in world units.
    f32 two_pi = 2.0f * 3.14159265f;
    // 0.5 / W = 0.125 of a turn, scaled by 2 pi for radius 1. Index 15 is the first vertex of the
    // last row (row 3 times 5).
    EXPECT_NEAR(m.uvs.items[0].x, 0.125f * two_pi, 1e-5f);
    EXPECT_NEAR(m.uvs.items[15].x, -0.125f * two_pi, 1e-5f);
    EXPECT_TRUE(v3_near(m.normals.items[0], V(0, 1, 0)));
    for (u32 i = 0; i < m.positions.count; ++i) EXPECT_NEAR(v3_length(m.positions.items[i]), 1.0f, 1e-5f);

    PgMesh h;
    pg_mesh_init(&h, arena, 0, 0);
    d.theta_length = 3.14159265f / 2.0f;  // a hemisphere keeps the lower triangles of its last row
    pg_mesh_add_sphere(&h, &d);
    // Only the top pole's 4 triangles are dropped.
    EXPECT_EQ(pg_mesh_triangle_count(&h), 4u * 3u * 2u - 4u);
}

TEST_F(PgPrimitives, RoundBoxClampsRadiusAndTorusHalfRing) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 size = V(2, 4, 6);
    pg_mesh_add_round_box(&m, &size, 0, 5.0f);  // segments 0 become 2; radius 5 becomes 1
    u32 n = 5;
    // The radius is clamped to half the smallest size, 1, which is why the bounds equal the half
    // sizes.
    EXPECT_EQ(pg_mesh_vertex_count(&m), 6u * 6u * n * n);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 6u * 2u * n * n);
    aabb b;
    pg_mesh_bounds(&b, &m);
    EXPECT_TRUE(v3_near(b.max, V(1, 2, 3), 1e-5f));
    EXPECT_TRUE(v3_near(b.min, V(-1, -2, -3), 1e-5f));
    for (u32 i = 0; i < m.normals.count; ++i) EXPECT_NEAR(v3_length(m.normals.items[i]), 1.0f, 1e-5f);

    PgMesh t;
    pg_mesh_init(&t, arena, 0, 0);
    PgTorusDesc td = {};
    td.radius = 2;
    td.tube = 0.5f;
    td.radial_segments = 4;
    td.tubular_segments = 8;
    td.arc = 3.14159265f;
    pg_mesh_add_torus(&t, &td);
    // (4 + 1) rows of (8 + 1) columns. Arc pi puts column 0 at x = radius + tube = 2.5 and column
    // 8, the row's last, at -2.5.
    EXPECT_EQ(pg_mesh_vertex_count(&t), 5u * 9u);
    EXPECT_EQ(pg_mesh_triangle_count(&t), 4u * 8u * 2u);
    // Half ring: the first column sits at +x, the last at -x; they do not meet.
    EXPECT_NEAR(t.positions.items[0].x, 2.5f, 1e-5f);
    EXPECT_NEAR(t.positions.items[8].x, -2.5f, 1e-5f);
}

TEST_F(PgPrimitives, RoundBoxUvsRunAcrossTheFlatMiddle) {
    // On the +y face u runs along x in arc length: n + 1 distinct values from 0 at -x to L at +x,
    // the flat middle spanning c = 3.
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 size = V(4, 2, 4);
    pg_mesh_add_round_box(&m, &size, 2, 0.5f);
    const u32 n = 5, per_face = 6 * n * n;
    // Worked numbers: c = 4 - 2 * 0.5 = 3, and L = 3 + 0.785, about 3.785.
    f32 c = 3.0f, L = c + 0.5f * 3.14159265f / 2.0f;
    std::vector<std::pair<f32, f32>> xu;
    // The third block of per_face vertices is the +y face.
    for (u32 i = 2 * per_face; i < 3 * per_face; ++i) xu.push_back({m.positions.items[i].x, m.uvs.items[i].x});
    std::sort(xu.begin(), xu.end());
    for (size_t i = 1; i < xu.size(); ++i) EXPECT_GE(xu[i].second, xu[i - 1].second - 1e-5f);
    EXPECT_NEAR(xu.front().second, 0.0f, 1e-5f);
    EXPECT_NEAR(xu.back().second, L, 1e-5f);
    std::vector<f32> us;
    for (auto& p : xu) us.push_back(p.second);
    std::sort(us.begin(), us.end());
    // acos near 1 leaves about 2e-4 of noise on the flat rims, far below the spacing of the values.
    us.erase(std::unique(us.begin(), us.end(), [](f32 a, f32 b) { return fabsf(a - b) < 1e-3f; }), us.end());
    EXPECT_EQ(us.size(), n + 1);
    // The two rims of the flat middle are c apart.
    f32 rim_plus = 0, rim_minus = 0;
    for (auto& p : xu) {
        // The flat middle ends at x = plus or minus (2 - 0.5) = 1.5.
        if (fabsf(p.first - 1.5f) < 1e-5f) rim_plus = p.second;
        if (fabsf(p.first + 1.5f) < 1e-5f) rim_minus = p.second;
    }
    EXPECT_NEAR(rim_plus - rim_minus, c, 1e-3f);
}

TEST_F(PgPasses, SmoothNormalsOfOneTriangleAndDegenerate) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 p[3] = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)}, n = V(1, 0, 0);
    for (v3& q : p) pg_mesh_add_vertex(&m, &q, &n, v2{0, 0});
    pg_mesh_add_vertex(&m, &p[0], &n, v2{0, 0});  // used by no triangle
    pg_mesh_add_triangle(&m, 0, 1, 2);
    // Triangle vertices get the face normal +z from the counterclockwise winding. The unused
    // vertex 3 is expected to get the fallback +y.
    pg_mesh_compute_normals(&m, 0);
    for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(v3_near(m.normals.items[i], V(0, 0, 1)));
    EXPECT_TRUE(v3_near(m.normals.items[3], V(0, 1, 0)));
}

// Eight shared corners, twelve outward triangles.
void shared_cube(PgMesh* m) {
    // Bits 0, 1 and 2 of i pick the sign of x, y and z.
    for (u32 i = 0; i < 8; ++i) {
        v3 p = V((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f), n = V(0, 1, 0);
        pg_mesh_add_vertex(m, &p, &n, v2{0, 0});
    }
    static const u32 quads[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
    for (const auto& q : quads) {
        pg_mesh_add_triangle(m, q[0], q[1], q[2]);
        pg_mesh_add_triangle(m, q[0], q[2], q[3]);
    }
}

TEST_F(PgPasses, CreaseThirtyFlatShadesASharedCube) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    shared_cube(&m);
    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_AUX | PG_MESH_ATTR_COLORS);
    for (u32 i = 0; i < 8; ++i) {
        // extra.w[0] is set to 100 + i so that any copied vertex can be traced back to its source.
        m.extra.items[i].w[0] = 100 + i;
        m.aux.items[i] = 200 + i;
        m.colors.items[i].x = (f32)i;
    }
    // At a 30 degree crease every 90 degree cube edge splits, and the returned ratio is copies /
    // 8.
    f32 ratio = pg_mesh_smooth_normals_crease(&m, 0, 30.0f);
    u32 copies = pg_mesh_vertex_count(&m) - 8;
    EXPECT_GT(copies, 0u);
    EXPECT_EQ(ratio, (f32)copies / 8.0f);
    // Every copy carries its source's extra words and attributes: same position, same source values.
    for (u32 c = 8; c < pg_mesh_vertex_count(&m); ++c) {
        u32 src = m.extra.items[c].w[0] - 100;
        ASSERT_LT(src, 8u);
        EXPECT_TRUE(v3_near(m.positions.items[c], m.positions.items[src]));
        EXPECT_EQ(m.aux.items[c], 200 + src);
        EXPECT_EQ(m.colors.items[c].x, (f32)src);
    }
    for (u32 t = 0; t < m.indices.count; t += 3) {
        const u32* ix = m.indices.items + t;
        v3 p0 = m.positions.items[ix[0]];
        v3 f = v3_normalize_or_zero(v3_cross(v3_sub(m.positions.items[ix[1]], p0), v3_sub(m.positions.items[ix[2]], p0)));
        for (u32 c = 0; c < 3; ++c) EXPECT_TRUE(v3_near(m.normals.items[ix[c]], f)) << "triangle " << t / 3;
    }

    PgMesh s;
    pg_mesh_init(&s, arena, 0, 0);
    shared_cube(&s);
    // At 180 degrees every edge is smooth, so nothing is copied and the ratio is 0.
    EXPECT_EQ(pg_mesh_smooth_normals_crease(&s, 0, 180.0f), 0.0f);
    EXPECT_EQ(pg_mesh_vertex_count(&s), 8u);
}

TEST_F(PgPasses, TransformScalesMirrorsAndFlattens) {
    struct Case {
        v3 scale;
        v3 normal;
    } cases[] = {
        {V(2, 2, 2), V(0.6f, 0.8f, 0)},
        {V(-1, 1, 1), V(-0.6f, 0.8f, 0)},
        {V(1, 0, 1), V(0, 0, 0)},
    };
    for (const Case& c : cases) {
        PgMesh m;
        pg_mesh_init(&m, arena, 0, 0);
        v3 p = V(1, 2, 3), n = V(0.6f, 0.8f, 0);
        pg_mesh_add_vertex(&m, &p, &n, v2{0, 0});
        pg_mesh_enable_attributes(&m, PG_MESH_ATTR_OUTLINE_NORMALS);
        mat4 mx = mat4_identity();
        // m[12] is the x translation, giving position x = scale.x + 1. The normal keeps its
        // direction under uniform scale, flips x when mirrored, and is expected to be zero when y
        // is flattened.
        mx.m[0] = c.scale.x, mx.m[5] = c.scale.y, mx.m[10] = c.scale.z, mx.m[12] = 1;
        pg_mesh_transform(&m, &mx, 0);
        EXPECT_TRUE(v3_near(m.positions.items[0], V(c.scale.x + 1, 2 * c.scale.y, 3 * c.scale.z)));
        EXPECT_TRUE(v3_near(m.normals.items[0], c.normal));
        EXPECT_TRUE(v3_near(m.outline_normals.items[0], c.normal));
    }
}

TEST_F(PgPasses, OutlineNormalsOfASplitBoxPointAlongDiagonals) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 size = V(2, 2, 2);
    pg_mesh_add_box(&m, &size, 1, 1, 1);
    pg_mesh_outline_normals(&m, 0, 0.0f);
    ASSERT_EQ(m.outline_normals.count, 24u);
    f32 k = 1.0f / sqrtf(3.0f);
    for (u32 i = 0; i < 24; ++i) {
        v3 p = m.positions.items[i];
        // Every corner copy gets the diagonal p / sqrt(3), as if the three face normals at that
        // corner were averaged.
        EXPECT_TRUE(v3_near(m.outline_normals.items[i], V(p.x * k, p.y * k, p.z * k))) << i;
    }
}

TEST_F(PgPasses, WeldMergesMatchingCornersOnly) {
    struct Case {
        f32 second_normal_z;
        f32 distance, angle;
        u32 merged;
        std::vector<u32> indices;
    } cases[] = {
        {1, 0.0f, 0.0f, 2, {0, 1, 2, 0, 2, 5}},        // defaults 1e-4 and 1 degree
        {0, 0.0f, 45.0f, 0, {0, 1, 2, 3, 4, 5}},       // the second triangle's normals 90 degrees away
    };
    for (const Case& c : cases) {
        PgMesh m;
        pg_mesh_init(&m, arena, 0, 0);
        v3 p[6] = {V(0, 0, 0), V(1, 0, 0), V(1, 1, 0), V(0, 0, 0), V(1, 1, 0), V(0, 1, 0)};
        for (u32 i = 0; i < 6; ++i) {
            v3 n = i < 3 ? V(0, 0, 1) : V(c.second_normal_z == 1 ? 0.0f : 1.0f, 0, c.second_normal_z);
            pg_mesh_add_vertex(&m, &p[i], &n, v2{0, 0});
        }
        pg_mesh_add_triangle(&m, 0, 1, 2);
        pg_mesh_add_triangle(&m, 3, 4, 5);
        // In case 1, vertices 3 and 4 match vertices 0 and 2, so 2 are merged and the indices are
        // rewritten. In case 2 the normals are 90 degrees apart, more than 45, so nothing merges.
        EXPECT_EQ(pg_mesh_weld(&m, c.distance, c.angle, 0), c.merged);
        EXPECT_EQ(mesh_indices(&m), c.indices);
        EXPECT_EQ(pg_mesh_vertex_count(&m), 6u);  // vertices are never removed
    }
}

TEST_F(PgPasses, WeldDropsCollapsedTrianglesAndRespectsAttributes) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 n = V(0, 0, 1), a = V(0, 0, 0), b = V(0.00005f, 0, 0), c = V(1, 0, 0);
    pg_mesh_add_vertex(&m, &a, &n, v2{0, 0});
    pg_mesh_add_vertex(&m, &b, &n, v2{0, 0});
    pg_mesh_add_vertex(&m, &c, &n, v2{0, 0});
    pg_mesh_add_triangle(&m, 0, 1, 2);
    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_AUX);
    m.aux.items[1] = 7;
    // b is 5e-5 from a, inside the default distance, so only the aux value keeps them apart.
    EXPECT_EQ(pg_mesh_weld(&m, 0, 0, 0), 0u);  // different aux values never merge
    m.aux.items[1] = 0;
    // Once merged, the triangle 0,0,2 collapses and is removed.
    EXPECT_EQ(pg_mesh_weld(&m, 0, 0, 0), 1u);
    EXPECT_EQ(m.indices.count, 0u);
}

TEST_F(PgPolyhedra, CountsRadiiAndNormals) {
    struct Case {
        i32 kind;
        f32 radius;
        u32 detail, verts, tris;
    } cases[] = {
        {PG_POLYHEDRON_OCTAHEDRON, 1, 0, 24, 8},   {PG_POLYHEDRON_OCTAHEDRON, 1, 1, 96, 32},
        {PG_POLYHEDRON_ICOSAHEDRON, 2, 2, 540, 180}, {PG_POLYHEDRON_TETRAHEDRON, 1, 0, 12, 4},
        {PG_POLYHEDRON_DODECAHEDRON, 1, 0, 108, 36}, {7, 1, 0, 24, 8},  // unknown kinds are octahedra
    };
    for (const Case& c : cases) {
        PgMesh m;
        pg_mesh_init(&m, arena, 0, 0);
        pg_mesh_add_polyhedron(&m, c.kind, c.radius, c.detail);
        ASSERT_EQ(pg_mesh_vertex_count(&m), c.verts) << c.kind << "/" << c.detail;
        EXPECT_EQ(pg_mesh_triangle_count(&m), c.tris);
        EXPECT_EQ(m.charts.count, 1u);
        for (u32 i = 0; i < c.verts; ++i) EXPECT_NEAR(v3_length(m.positions.items[i]), c.radius, 1e-5f);
        for (u32 t = 0; t < c.verts; t += 3) {
            v3 p0 = m.positions.items[t];
            v3 f = v3_normalize_or_zero(v3_cross(v3_sub(m.positions.items[t + 1], p0), v3_sub(m.positions.items[t + 2], p0)));
            EXPECT_GT(v3_dot(f, p0), 0.0f);  // outward winding
            // Detail 0 is expected to give flat face normals; higher detail gives smooth normals p
            // / radius.
            if (c.detail == 0) EXPECT_TRUE(v3_near(m.normals.items[t], f));
            else EXPECT_TRUE(v3_near(m.normals.items[t], v3_scale(p0, 1.0f / c.radius)));
        }
    }
    PgMesh t;
    pg_mesh_init(&t, arena, 0, 0);
    // The point is projected onto the sphere of that radius, (1,1,1) / sqrt(3), and its index 0 is
    // returned.
    EXPECT_EQ(pg_polyhedron_vertex(&t, V(1, 1, 1), 1.0f), 0u);
    EXPECT_TRUE(v3_near(t.positions.items[0], V(0.57735f, 0.57735f, 0.57735f)));
}

v3* plane_fn(v3* out, f32 u, f32 v, void*) {
    *out = v3{u, 0, v};
    return out;
}

TEST_F(PgPolyhedra, ThickParametricPlane) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    pg_mesh_add_parametric(&m, plane_fn, nullptr, 0.2f, 1, 0);
    // A thickness of 0.2 is expected to give two 4-vertex copies at y = -0.1 and y = 0.1. The 12
    // triangles fit 2 for each of 6 faces.
    ASSERT_EQ(pg_mesh_vertex_count(&m), 8u);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 12u);
    for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(m.positions.items[i].y, -0.1f, 1e-6f);
    for (u32 i = 4; i < 8; ++i) EXPECT_NEAR(m.positions.items[i].y, 0.1f, 1e-6f);
}

TEST_F(PgPolyhedra, SweepDefaultsAndClosedRing) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    PgCurve3 line;
    v3 a = V(0, 0, 0), b = V(10, 0, 0);
    pg_curve_segment_line(&line, &a, &b);
    PgSweepDesc d = {};
    d.curve = &line;
    pg_mesh_add_sweep(&m, &d);
    // The defaults are expected to be 64 samples, 8 sides and radius 1, giving 65 rings of 9
    // vertices.
    EXPECT_EQ(pg_mesh_vertex_count(&m), 65u * 9u);
    EXPECT_EQ(pg_mesh_triangle_count(&m), 64u * 8u * 2u);
    for (u32 i = 0; i < 9; ++i) EXPECT_NEAR(v3_length(v3_sub(m.positions.items[i], a)), 1.0f, 1e-5f);

    v3 square[4] = {V(0, 0, 0), V(4, 0, 0), V(4, 0, 4), V(0, 0, 4)};
    PgCurve3 loop;
    pg_catmull_rom_curve(&loop, square, 4, 1, PG_CATMULL_ROM_CENTRIPETAL, 0);
    PgMesh c;
    pg_mesh_init(&c, arena, 0, 0);
    d.curve = &loop;
    d.samples = 16;
    d.sides = 6;
    d.closed = 1;
    pg_mesh_add_sweep(&c, &d);
    // Each ring holds sides + 1 = 7 vertices, so ring 16 starts at 16 * 7. It must coincide with
    // ring 0.
    u32 last = 16 * 7;
    for (u32 j = 0; j <= 6; ++j) {
        EXPECT_TRUE(v3_near(c.positions.items[last + j], c.positions.items[j], 1e-4f)) << j;
        EXPECT_EQ(c.uvs.items[j].x, 0.0f);
        EXPECT_GT(c.uvs.items[last + j].x, 10.0f);  // the total length, not 0
    }
}

TEST_F(PgPolyhedra, GeneratorsAreBitIdentical) {
    auto build = [&](PgMesh* m) {
        pg_mesh_init(m, arena, 0, 0);
        PgSphereDesc s = {};
        s.radius = 1.5f;
        s.width_segments = 17;
        s.height_segments = 9;
        pg_mesh_add_sphere(m, &s);
        pg_mesh_add_polyhedron(m, PG_POLYHEDRON_ICOSAHEDRON, 1.0f, 3);
        v3 size = V(1, 2, 3);
        pg_mesh_add_round_box(m, &size, 3, 0.25f);
        pg_mesh_displace_noise(m, 0.1f, 2.0f, 4, 0x1234567890ull, 0);
        pg_mesh_weld(m, 0.01f, 30.0f, 0);
    };
    PgMesh a, b;
    build(&a);
    build(&b);
    // mesh_bytes leaves out colors, aux and extra, so only the core arrays are compared.
    EXPECT_EQ(mesh_bytes(&a), mesh_bytes(&b));
}

TEST_F(PgNoise, ZeroOnLatticeSeededAndOctaves) {
    for (i32 x = -2; x <= 2; ++x) {
        v3 p = V((f32)x, (f32)(x * 3), 7.0f);
        // The test expects exactly 0 at every integer lattice point.
        EXPECT_EQ(pg_noise3(&p, 17), 0.0f);
    }
    v3 q = V(0.3f, 1.7f, -2.2f);
    EXPECT_EQ(pg_noise3(&q, 5), pg_noise3(&q, 5));
    EXPECT_NE(pg_noise3(&q, 5), pg_noise3(&q, 6));
    EXPECT_LT(fabsf(pg_noise3(&q, 5)), 1.5f);

    // Octaves 0 act as 3: weights 0.5, 0.25, 0.125 at frequencies 1, 2, 4 with seeds s, s + 131, s + 262.
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 p = V(0.3f, 0.6f, 0.9f), n = V(0, 1, 0);
    pg_mesh_add_vertex(&m, &p, &n, v2{0, 0});
    u64 seed = (3ull << 32) | 5ull;
    // The test expects the 64-bit seed to be folded by XOR of its upper and lower halves.
    u32 s = 5u ^ 3u;
    pg_mesh_displace_noise(&m, 2.0f, 1.0f, 0, seed, 0);
    v3 q1 = p, q2 = v3_scale(p, 2.0f), q4 = v3_scale(p, 4.0f);
    f32 total = pg_noise3(&q1, s) * 0.5f + pg_noise3(&q2, s + 131) * 0.25f + pg_noise3(&q4, s + 262) * 0.125f;
    // The weights sum to 0.875 and the sum is divided by it. EXPECT_EQ needs the same float
    // operation order as the pass.
    EXPECT_EQ(m.positions.items[0].y, p.y + 2.0f * total / 0.875f);
    EXPECT_TRUE(v3_near(m.normals.items[0], V(0, 1, 0)));  // no triangle: recomputed to the fallback

    // Amplitude 0 keeps positions but still recomputes normals.
    PgMesh t;
    pg_mesh_init(&t, arena, 0, 0);
    v3 tp[3] = {V(0, 0, 0), V(1, 0, 0), V(0, 1, 0)};
    for (v3& x : tp) pg_mesh_add_vertex(&t, &x, &n, v2{0, 0});
    pg_mesh_add_triangle(&t, 0, 1, 2);
    // Amplitude 0 leaves positions unchanged, but the +z face normal replaces the +y normals.
    pg_mesh_displace_noise(&t, 0.0f, 1.0f, 3, 9, 0);
    EXPECT_TRUE(v3_near(t.positions.items[1], V(1, 0, 0)));
    EXPECT_TRUE(v3_near(t.normals.items[1], V(0, 0, 1)));
}

}  // namespace
