/*
 * Checks how pg_mesh_upload turns a PgMesh into renderer submeshes. A mesh past 65535 vertices is
 * split by triangles into parts that fit 16-bit indices; each part is rebased to index 0 and
 * carries its slice of every enabled attribute stream. The tests also cover tangents from uv
 * gradients, the uv scale argument, the per-part log line, and the fatal checks on bad indices and
 * on misused part and split calls.
 */
#include "procgen_fixture.h"

namespace {

using PgUpload = ProcgenTest;

// `triangles` triangles, each using three new vertices in order, uvs spread so tangents exist.
void fresh_triangles(PgMesh* m, u32 vertices, u32 triangles) {
    v3 n = {0, 0, 1};
    for (u32 i = 0; i < vertices; ++i) {
        // Vertex i gets x = i % 3, y = 1 only for the third vertex of each triple, and z = i / 3.
        // So z numbers the triangle, and the uvs (x, y) differ within every triangle.
        v3 p = {(f32)(i % 3), (f32)((i + 1) % 3 == 0), (f32)(i / 3)};
        pg_mesh_add_vertex(m, &p, &n, v2{p.x, p.y});
    }
    // Triangle t uses vertices 3t to 3t + 2, so there must be at least three vertices per
    // triangle.
    for (u32 t = 0; t < triangles; ++t) pg_mesh_add_triangle(m, 3 * t, 3 * t + 1, 3 * t + 2);
}

// 23333 triangles use all 69999 vertices. The first part takes 21845 triangles (65535 vertices);
// the remaining 1488 triangles make 4464 vertices, starting at triangle 21845.
TEST_F(PgUpload, SplitsPastTheU16Limit) {
    PgMesh m;
    pg_mesh_init(&m, arena, 69999, 69999);
    fresh_triangles(&m, 69999, 23333);
    LogCapture log;
    PgMeshUpload up = pg_mesh_upload(&renderer, &m, 1.0f);
    ASSERT_EQ(up.submesh_count, 2u);
    const SubMeshDesc* a = renderer_submesh_desc(&renderer, up.submeshes[0]);
    const SubMeshDesc* b = renderer_submesh_desc(&renderer, up.submeshes[1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->vertex_count, 65535u);
    EXPECT_EQ(a->index_count, 65535u);
    EXPECT_EQ(a->index_format, GPU_INDEX_FORMAT_U16);
    EXPECT_EQ(b->vertex_count, 4464u);
    EXPECT_EQ(b->index_count, 4464u);
    EXPECT_EQ(b->indices[0], 0u);
    EXPECT_EQ(b->positions[0].z, 21845.0f);  // the second part starts at triangle 21,845
    EXPECT_EQ(b->bounds.max.z, 23332.0f);
    EXPECT_TRUE(log.has("procgen", "pg_mesh: 69999 verts exceeded the u16 limit, split into 2 submeshes"));
    EXPECT_TRUE(log.has("procgen", "pg_mesh: 4464 verts 1488 tris  uv u[0 .. 2] v[0 .. 1]  charts 0"));
}

TEST_F(PgUpload, WholeMeshesAndEmptyOnes) {
    struct Case {
        u32 vertices, triangles, parts;
    } cases[] = {
        {65535, 21845, 1},  // exactly the limit goes whole
        {65536, 21845, 1},  // one vertex unused by any triangle: split, and dropped from the part
        {70000, 0, 0},      // past the limit with no triangle: nothing to upload
    };
    for (const Case& c : cases) {
        PgMesh m;
        pg_mesh_init(&m, arena, c.vertices, 0);
        fresh_triangles(&m, c.vertices, c.triangles);
        LogCapture log;
        PgMeshUpload up = pg_mesh_upload_whole(&renderer, &m, 1.0f);
        ASSERT_EQ(up.submesh_count, c.parts) << c.vertices;
        if (c.parts) EXPECT_EQ(renderer_submesh_desc(&renderer, up.submeshes[0])->vertex_count, 65535u);
        else EXPECT_EQ(up.submeshes, nullptr);
        // Only meshes past 65535 vertices log the split, even when no triangle remains and the
        // part count is 0.
        bool split = c.vertices > 65535;
        EXPECT_EQ(log.has("procgen", "pg_mesh: " + std::to_string(c.vertices) + " verts exceeded the u16 limit, split into " +
                                         std::to_string(c.parts) + " submeshes"),
                  split);
    }
    PgMesh empty;
    pg_mesh_init(&empty, arena, 0, 0);
    LogCapture log;
    // An empty mesh through pg_mesh_upload yields no submeshes and a log line, unlike
    // pg_mesh_upload_part below, which stops.
    PgMeshUpload up = pg_mesh_upload(&renderer, &empty, 1.0f);
    EXPECT_EQ(up.submeshes, nullptr);
    EXPECT_EQ(up.submesh_count, 0u);
    EXPECT_TRUE(log.has("procgen", "pg_mesh_upload: this part has no geometry, so the model is built without it"));
}

TEST_F(PgUpload, TangentsUvScaleStreamsAndLog) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 nx = {1, 0, 0}, ny = {0, 1, 0};
    v3 p[4] = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    for (u32 i = 0; i < 3; ++i) pg_mesh_add_vertex(&m, &p[i], &nx, v2{0.5f, 0.25f});  // equal uvs: no tangent
    pg_mesh_add_vertex(&m, &p[3], &ny, v2{1.0f, 3.0f});                               // no triangle at all
    pg_mesh_add_triangle(&m, 0, 1, 2);
    pg_mesh_mark_chart(&m, 0);
    LogCapture log;
    // A uv scale of 2 turns (1, 3) into (2, 6), while the log reports the unscaled uv range.
    PgMeshUpload up = pg_mesh_upload(&renderer, &m, 2.0f);
    ASSERT_EQ(up.submesh_count, 1u);
    const SubMeshDesc* d = renderer_submesh_desc(&renderer, up.submeshes[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vertex_count, 4u);  // a mesh uploaded whole keeps unused vertices
    v4 t0 = d->tangents[0], t3 = d->tangents[3];
    // The triangle's vertices share one uv, so no gradient exists and the tangent falls back to an
    // axis picked from the normal: (0, 0, -1) for normal (1, 0, 0).
    EXPECT_EQ(t0.x, 0.0f);
    EXPECT_EQ(t0.y, 0.0f);
    EXPECT_EQ(t0.z, -1.0f);
    EXPECT_EQ(t0.w, 1.0f);
    EXPECT_EQ(t3.z, 1.0f);  // normal (0, 1, 0) takes the axis (1, 0, 0)
    EXPECT_EQ(t3.w, 1.0f);
    EXPECT_EQ(d->uvs[3].x, 2.0f);
    EXPECT_EQ(d->uvs[3].y, 6.0f);
    EXPECT_EQ(d->colors, nullptr);
    EXPECT_EQ(d->colors_f16, 0u);
    EXPECT_EQ(d->uvs1, nullptr);
    EXPECT_EQ(d->aux, nullptr);
    EXPECT_EQ(d->material, nullptr);
    EXPECT_TRUE(log.has("procgen", "pg_mesh: 4 verts 1 tris  uv u[0.5 .. 1] v[0.25 .. 3]  charts 1"));

    // Colours given as a v4 make the part carry a colour stream flagged as f16.
    pg_mesh_set_colors(&m, 0, &t0);
    PgMeshUpload c = pg_mesh_upload(&renderer, &m, 1.0f);
    const SubMeshDesc* dc = renderer_submesh_desc(&renderer, c.submeshes[0]);
    EXPECT_NE(dc->colors, nullptr);
    EXPECT_EQ(dc->colors_f16, 1u);
}

TEST_F(PgUpload, TangentFollowsUvGradient) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    v3 n = {0, 0, 1};
    v3 p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    v2 uv[3] = {{0, 0}, {0, -1}, {1, 0}};  // u grows along +y, v along -x
    for (u32 i = 0; i < 3; ++i) pg_mesh_add_vertex(&m, &p[i], &n, uv[i]);
    pg_mesh_add_triangle(&m, 0, 1, 2);
    PgMeshUpload up = pg_mesh_upload(&renderer, &m, 1.0f);
    const SubMeshDesc* d = renderer_submesh_desc(&renderer, up.submeshes[0]);
    EXPECT_TRUE(v3_near(v3{d->tangents[0].x, d->tangents[0].y, d->tangents[0].z}, v3{0, 1, 0}));
    EXPECT_EQ(d->tangents[0].w, 1.0f);  // (N x T) = -x, the bitangent direction
}

TEST_F(PgUpload, SplitPartsCarryAttributesAndUvs1) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    // 65538 vertices and 21846 triangles leave a second part of one triangle, made of vertices
    // 65535 to 65537.
    fresh_triangles(&m, 65538, 21846);
    pg_mesh_enable_attributes(&m, PG_MESH_ATTR_AUX | PG_MESH_ATTR_OUTLINE_NORMALS);
    for (u32 i = 0; i < m.aux.count; ++i) m.aux.items[i] = i;
    // uvs1 is grown by hand, doubling from 8, to one entry per vertex holding that vertex's index.
    for (u32 i = 0; i < m.positions.count; ++i) {
        v2 u1 = {(f32)i, 0};
        PgArrayV2* a = &m.uvs1;
        if (a->count == a->capacity) {
            a->capacity = a->capacity ? a->capacity * 2 : 8;
            a->items = (v2*)allocator_realloc(&m.allocator, a->items, a->capacity * sizeof(v2), 0);
        }
        a->items[a->count++] = u1;
    }
    m.tags = 9;
    PgMeshUpload up = pg_mesh_upload(&renderer, &m, 1.0f);
    ASSERT_EQ(up.submesh_count, 2u);
    const SubMeshDesc* b = renderer_submesh_desc(&renderer, up.submeshes[1]);
    ASSERT_EQ(b->vertex_count, 3u);
    // The aux and uvs1 values equal the source vertex index, which proves the second part's slice
    // starts at 65535.
    EXPECT_EQ(b->aux[0], 65535u);
    EXPECT_EQ(b->uvs1[2].x, 65537.0f);
    EXPECT_NE(b->outline_normals, nullptr);
}

TEST_F(PgUpload, BadIndexStops) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    fresh_triangles(&m, 3, 1);
    // The last index now points one past the three vertices.
    m.indices.items[2] = 3;
    EXPECT_DEATH(pg_mesh_upload(&renderer, &m, 1.0f),
                 rx("assert triggered: pg_mesh_upload: every index must be below the vertex count (index 3 at position 2, 3 vertices)"));
}

TEST_F(PgUpload, PartChecksAreFatal) {
    PgMesh m;
    pg_mesh_init(&m, arena, 0, 0);
    EXPECT_DEATH(pg_mesh_upload_part(&renderer, &m, 1.0f), rx("assert triggered: pg_mesh_upload: empty mesh"));
    fresh_triangles(&m, 65536, 1);
    EXPECT_DEATH(pg_mesh_upload_part(&renderer, &m, 1.0f), rx("assert triggered: pg_mesh_upload: part exceeds the u16 index limit"));
    // After clearing the indices and adding two vertices, the mesh has 65538 vertices and needs
    // two parts, but the split is given room for one handle.
    m.indices.count = 0;
    fresh_triangles(&m, 2, 21846);  // 65,538 vertices: two parts
    RendererSubmeshHandle one[1];
    EXPECT_DEATH(pg_mesh_upload_split(&m, &renderer, 1.0f, one, 1), rx("assert triggered: pg_mesh_upload: split overflow"));
}

}  // namespace
