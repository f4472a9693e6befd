// Gizmo meshes: the quarter ring, the sphere octant, the wireframes and the cooked primitives.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "engine/assets/model_blob.h"
#include "engine/rendering/features/gizmos/gizmo_meshes.h"
#include "engine/rendering/models/mesh_stream.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace gizmo_meshes_test {

// Gives a test a thread context: the context is created once per process and shared by every test
// that uses this fixture; SetUp installs it and TearDown puts back whatever was installed before.
// In this file only the cooked-primitive test uses it.
struct GizmoMeshFixture : ::testing::Test {
    ThreadContext* previous = nullptr;
    void SetUp() override {
        // The flag keeps tctx_create from running a second time on the same static context. The
        // context is never destroyed.
        static ThreadContext context;
        static bool made = false;
        if (!made) {
            tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
            made = true;
        }
        previous = tctx_get();
        tctx_install(&context);
    }
    void TearDown() override { tctx_install(previous); }
};

// The counts agree with 49 inner and outer vertex pairs joined by 48 quads of two triangles: 49 ×
// 2 = 98 and 48 × 6 = 288. Vertex 0 is inner at radius 0.46, vertex 1 is outer at 0.5, and the
// last outer vertex lies at (0, 0.5).
TEST(GizmoMeshes, QuarterRing) {
    std::vector<v3> p(GIZMO_RING_VERTICES), n(GIZMO_RING_VERTICES);
    std::vector<u16> idx(GIZMO_RING_INDICES);
    GizmoMeshData m;
    gizmo_quarter_ring(&m, p.data(), n.data(), idx.data());
    EXPECT_EQ(m.vertex_count, 98u);
    EXPECT_EQ(m.index_count, 288u);
    EXPECT_FLOAT_EQ(p[0].x, 0.46f);
    EXPECT_FLOAT_EQ(p[1].x, 0.5f);
    EXPECT_NEAR(p[97].y, 0.5f, 1e-6f);
    EXPECT_NEAR(p[97].x, 0.0f, 1e-6f);
    // The normal is exactly +Z, and the bounds are compared exactly, so the tiny negative Z bound
    // must come out bit for bit.
    EXPECT_EQ(n[50].z, 1.0f);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], 3);
    EXPECT_EQ(idx[2], 1);
    EXPECT_EQ(idx[287], 97);
    EXPECT_EQ(m.bounds_min.z, -0.0001f);
    EXPECT_EQ(m.bounds_max.x, 0.5f);
}

// Rows 0 to 16 hold 17 down to 1 vertices, so 17 + 16 + … + 1 = 153. Sixteen subdivisions give 16²
// = 256 triangles, which is 768 indices.
TEST(GizmoMeshes, SphereOctant) {
    std::vector<v3> p(GIZMO_OCTANT_VERTICES), n(GIZMO_OCTANT_VERTICES);
    std::vector<u16> idx(GIZMO_OCTANT_INDICES);
    GizmoMeshData m;
    gizmo_sphere_octant(&m, p.data(), n.data(), idx.data());
    EXPECT_EQ(m.vertex_count, 153u);
    EXPECT_EQ(m.index_count, 768u);
    EXPECT_FLOAT_EQ(p[0].z, 0.45f);        // row 0, a = 0: direction (0, 0, 16)
    EXPECT_FLOAT_EQ(p[16].y, 0.45f);       // row 0, a = 16
    EXPECT_FLOAT_EQ(p[152].x, 0.45f);      // row 16
    // Every position lies on the radius-0.45 sphere and every normal has unit length.
    EXPECT_NEAR(v3_length(p[60]), 0.45f, 1e-6f);
    EXPECT_NEAR(v3_length(n[60]), 1.0f, 1e-6f);
    for (u16 i : idx) EXPECT_LT(i, 153);
    // Row 15 holds two vertices and joins the single vertex of row 16 with one triangle.
    EXPECT_EQ(idx[765], 150);
    EXPECT_EQ(idx[766], 151);
    EXPECT_EQ(idx[767], 152);
}

TEST(GizmoMeshes, Wireframes) {
    // Indices form a line list with two per segment. The hemisphere's lowest Y is 0 while the
    // other kinds reach −0.5.
    struct Case { u32 kind, vertices, segments; f32 min_y; } cases[] = {
        {GIZMO_MESH_CUBE, 8, 12, -0.5f},     {GIZMO_MESH_SPHERE, 96, 96, -0.5f},   {GIZMO_MESH_HEMISPHERE, 66, 64, 0.0f},
        {GIZMO_MESH_CYLINDER, 64, 68, -0.5f}, {GIZMO_MESH_CONE, 33, 36, -0.5f}};
    for (const Case& c : cases) {
        // Buffers are sized to the maximum, so every kind fits the same storage.
        std::vector<v3> p(GIZMO_WIRE_MAX_VERTICES), n(GIZMO_WIRE_MAX_VERTICES);
        std::vector<u16> idx(2 * GIZMO_WIRE_MAX_SEGMENTS);
        GizmoMeshData m;
        gizmo_wireframe(c.kind, &m, p.data(), n.data(), idx.data());
        EXPECT_EQ(m.vertex_count, c.vertices) << c.kind;
        EXPECT_EQ(m.index_count, 2 * c.segments) << c.kind;
        EXPECT_EQ(m.bounds_min.y, c.min_y) << c.kind;
        EXPECT_NEAR(m.bounds_max.y, 0.5f, 1e-6f) << c.kind;
        EXPECT_NEAR(m.bounds_min.x, -0.5f, 1e-6f) << c.kind;
        for (u32 i = 0; i < m.index_count; ++i) EXPECT_LT(idx[i], c.vertices);
        // A segment whose two ends are the same vertex would draw nothing, so none may appear.
        for (u32 i = 0; i < m.index_count; i += 2) EXPECT_NE(idx[i], idx[i + 1]);
        EXPECT_NEAR(v3_length(n[1]), 1.0f, 1e-5f);
    }
}

TEST_F(GizmoMeshFixture, CookedPrimitivesDecodeWithTheirBounds) {
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    // Kinds 0 to 4 follow the k_names order below.
    struct Case { u32 kind; f32 min_y; } cases[] = {{0, -0.5f}, {1, -0.5f}, {2, 0.0f}, {3, -0.5f}, {4, -0.5f}};
    for (const Case& c : cases) {
        u32 size = 0;
        const ModelBlobAsset* m = (const ModelBlobAsset*)gizmo_primitive_model_blob(c.kind, &a, &size);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->header.asset_size, size);
        ASSERT_EQ(m->meshes.size, sizeof(MeshBlobAsset));
        // Blob offsets count from the address of the offset field itself, not from the start of
        // the blob.
        const MeshBlobAsset* mesh = (const MeshBlobAsset*)((const u8*)&m->meshes + m->meshes.offset);
        ASSERT_EQ(mesh->submeshes.size, sizeof(SubMeshBlobAsset));
        const SubMeshBlobAsset* sm = (const SubMeshBlobAsset*)((const u8*)&mesh->submeshes + mesh->submeshes.offset);
        u32 vcount = 0, icount = 0;
        gizmo_primitive_counts(c.kind, &vcount, &icount);
        PackedSubmesh out = {};
        // The decoded counts must match gizmo_primitive_counts, which is the same source
        // PrimitivesWindOutward builds from.
        mesh_stream_decode(&out, sm, nullptr, &a);
        EXPECT_EQ(out.status, (u32)MESH_STREAM_OK) << c.kind;
        EXPECT_EQ(out.vertex_count, vcount);
        EXPECT_EQ(out.index_count, icount);
        EXPECT_EQ(out.vertex_stride, 4u);
        EXPECT_NEAR(out.bounds_min.y, c.min_y, 1e-6f) << c.kind;
        EXPECT_NEAR(out.bounds_max.y, 0.5f, 1e-6f) << c.kind;
        EXPECT_NEAR(out.bounds_min.x, -0.5f, 1e-3f) << c.kind;
        EXPECT_NEAR(out.bounds_max.x, 0.5f, 1e-3f) << c.kind;
        static const char* const k_names[] = {"cube.glb", "sphere.glb", "hemisphere.glb", "cylinder.glb", "cone.glb"};
        EXPECT_EQ(std::string(gizmo_primitive_path(c.kind)), std::string("engine/primitives/") + k_names[c.kind]);
    }
    // The arena is freed once after all cases; an ASSERT failure inside the loop returns before
    // this line.
    arena_destroy(arena);
}

TEST(GizmoMeshes, PrimitivesWindOutward) {
    for (u32 kind = 0; kind < GIZMO_PRIMITIVE_COUNT; ++kind) {
        u32 vcount = 0, icount = 0;
        gizmo_primitive_counts(kind, &vcount, &icount);
        std::vector<v3> p(vcount), n(vcount);
        std::vector<u16> idx(icount);
        GizmoMeshData m;
        gizmo_primitive(kind, &m, p.data(), n.data(), idx.data());
        ASSERT_EQ(m.vertex_count, vcount);
        ASSERT_EQ(m.index_count, icount);
        // For each triangle, cross(b − a, c − a) gives a face normal. A zero length means a
        // degenerate triangle. A positive dot product with the sum of the three vertex normals
        // means the winding agrees with those normals.
        for (u32 t = 0; t < icount; t += 3) {
            v3 a = p[idx[t]], b = p[idx[t + 1]], c = p[idx[t + 2]];
            v3 face = v3_cross(v3_sub(b, a), v3_sub(c, a));
            ASSERT_GT(v3_length(face), 0.0f) << kind << " triangle " << t / 3;
            v3 vn = v3_add(v3_add(n[idx[t]], n[idx[t + 1]]), n[idx[t + 2]]);
            EXPECT_GT(v3_dot(face, vn), 0.0f) << kind << " triangle " << t / 3;
        }
    }
}

}  // namespace gizmo_meshes_test
