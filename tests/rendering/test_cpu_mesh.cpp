// Models from CPU meshes: packing of a SubMeshDesc (joint widths, strides, uv ranges), uploads into
// the geometry pool with their limits, the index fault mended, and release.
#include <gtest/gtest.h>

#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/models/renderer_cpu_mesh.h"
#include "engine/rendering/models/renderer_model.h"
#include "lib/allocator_tlsf.h"
#include "model_test_support.h"
#include "test_support.h"

namespace cpu_mesh_test {

// A CPU mesh of n vertices along x with optional streams.
struct Mesh {
    std::vector<v3> positions, normals;
    std::vector<v2> uvs;
    std::vector<u16> joints;
    std::vector<v4> weights, colors;
    std::vector<u16> indices;
    // Vertex i sits at x = i mod 100, so every mesh stays inside the fixed bounds 0..99 however
    // many vertices it has. Triangles join consecutive vertices and stop at 300 indices: 4
    // vertices give the single triangle (0, 1, 2), and 65535 vertices still give only 300 indices.
    explicit Mesh(u32 n) {
        for (u32 i = 0; i < n; ++i) {
            positions.push_back(v3{(f32)(i % 100), 0, 0});
            normals.push_back(v3{0, 1, 0});
        }
        for (u32 i = 0; i + 2 < n && i < 300; i += 3) indices.insert(indices.end(), {(u16)i, (u16)(i + 1), (u16)(i + 2)});
    }
    // Empty optional streams are passed as null pointers, while positions, normals and indices are
    // always passed; the bounds are fixed rather than measured.
    SubMeshDesc desc() {
        SubMeshDesc d = {};
        d.vertex_count = (u32)positions.size();
        d.index_count = (u32)indices.size();
        d.index_format = GPU_INDEX_FORMAT_U16;
        d.indices = indices.data();
        d.positions = positions.data();
        d.normals = normals.data();
        d.uvs = uvs.empty() ? nullptr : uvs.data();
        d.joint_indices = joints.empty() ? nullptr : joints.data();
        d.joint_weights = weights.empty() ? nullptr : weights.data();
        d.colors = colors.empty() ? nullptr : colors.data();
        d.bounds = aabb{{0, 0, 0}, {99, 0, 0}};
        return d;
    }
};

// Packing draws its vertex array from this heap through a. Each test frees p.vertices itself, and
// the whole heap is dropped after the test.
struct CpuMeshPack : ::testing::Test {
    TlsfAllocator* heap = tlsf_create(KX_MB(16), KX_KB(64));
    Allocator a = {};
    void SetUp() override { allocator_from_tlsf(&a, heap); }
    void TearDown() override { tlsf_destroy(heap); }
};

TEST_F(CpuMeshPack, JointWidthStrideAndRanges) {
    // Strides are counted in 32-bit words. The sixteen joint entries are four per vertex, and
    // entry 9 is vertex 2's second joint. Four indices at 8 bits fill one word and at 16 bits fill
    // two, so a largest joint of 256 adds one word over a largest joint of 255.
    struct Case { const char* name; u16 largest_joint; u32 bits; u32 stride; } cases[] = {
        {"no joints", 0, 0, 4},
        {"largest joint 255", 255, 8, 6},
        {"largest joint 256", 256, 16, 7},
    };
    for (const Case& c : cases) {
        Mesh m(4);
        if (c.bits) {
            m.joints.assign(16, 1);
            m.joints[9] = c.largest_joint;
            m.weights.assign(4, v4{1, 0, 0, 0});
        }
        SubMeshDesc d = m.desc();
        PackedSubmesh p;
        mesh_pack_submesh_desc(&p, &d, &a);
        EXPECT_EQ(p.joint_index_bits, c.bits) << c.name;
        EXPECT_EQ(p.vertex_stride, c.stride) << c.name;
        // The packed submesh keeps the caller's index pointer rather than a copy, so the
        // description's index array must stay alive for as long as p is used.
        EXPECT_EQ(p.indices, d.indices) << "the description's own array";
        // Without uvs: range (0, 0) with extent 1e-6 and word 3 of every vertex 0.
        EXPECT_EQ(p.uv_min.x, 0.0f);
        EXPECT_EQ(p.uv_extent.x, 1e-6f);
        EXPECT_EQ(p.uv_extent.y, 1e-6f);
        for (u32 v = 0; v < 4; ++v) EXPECT_EQ(p.vertices[v * p.vertex_stride + 3], 0u) << c.name;
        allocator_free(&a, p.vertices);
    }
}

TEST_F(CpuMeshPack, UvRangesAndColourSwitches) {
    Mesh m(3);
    m.uvs = {{0.5f, 0.25f}, {0.5f, 0.25f}, {0.5f, 0.25f}};
    SubMeshDesc d = m.desc();
    d.colors_f16 = 1;  // without colours: nothing changes
    PackedSubmesh p;
    mesh_pack_submesh_desc(&p, &d, &a);
    EXPECT_EQ(p.uv_min.x, 0.5f);
    EXPECT_EQ(p.uv_min.y, 0.25f);
    EXPECT_EQ(p.uv_extent.x, 1e-6f) << "all uvs equal";
    EXPECT_EQ(p.uv_extent.y, 1e-6f);
    for (u32 v = 0; v < 3; ++v) EXPECT_EQ(p.vertices[v * p.vertex_stride + 3], 0u) << "u = v = 0";
    EXPECT_EQ(p.vertex_stride, 4u);
    EXPECT_EQ(p.colors_f16, 0u);
    EXPECT_EQ(p.has_colors, 0u);
    allocator_free(&a, p.vertices);

    // These uvs span x -1..3 and y 2..4, giving extents 4 and 2. Four colour channels stored as
    // halves take 64 bits, which is two words on top of the base 4.
    m.uvs = {{-1.0f, 2.0f}, {3.0f, 2.5f}, {0.0f, 4.0f}};
    m.colors.assign(3, v4{1, 0, 0, 1});
    d = m.desc();
    d.colors_f16 = 1;
    mesh_pack_submesh_desc(&p, &d, &a);
    EXPECT_EQ(p.uv_min.x, -1.0f);
    EXPECT_EQ(p.uv_extent.x, 4.0f);
    EXPECT_EQ(p.uv_extent.y, 2.0f);
    EXPECT_EQ(p.vertex_stride, 6u) << "colours as halves: two words";
    EXPECT_EQ(p.colors_f16, 1u);
    allocator_free(&a, p.vertices);
}

struct CpuUpload : ModelFixture {
    // Reads the pool entry's indices back through the staged buffer's mapped pointer. Offset and
    // count are in u16 elements, so the result compares directly with Mesh::indices.
    std::vector<u16> pool_indices(const GeometryPoolEntry& e) {
        std::vector<u16> out(e.indices.count);
        const u16* base = (const u16*)gpu_staged_buffer_mapped_ptr(&r->geometry->indices);
        for (u32 i = 0; i < e.indices.count; ++i) out[i] = base[e.indices.offset + i];
        return out;
    }
};

TEST_F(CpuUpload, PlacesTheSubmeshInTheGeometryPool) {
    // 65535 vertices is the largest count the u16 limit accepts. At 4 words per vertex the pool
    // entry holds 65535 x 4 words, while the index count is the 300 the constructor makes.
    Mesh m(65535);
    SubMeshDesc d = m.desc();
    RendererSubmeshHandle h = renderer_upload_model(r, &d);
    const RendererSubmesh* s = renderer_submesh_data(r, h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->geometry.vertex_count, 65535u);
    EXPECT_EQ(s->geometry.vertices.count, 65535u * 4u);
    EXPECT_EQ(s->geometry.index_count, (u32)m.indices.size());
    EXPECT_EQ(s->material, 0u) << "no material described";
    EXPECT_EQ(s->blendshape_target_count, 0u);
    EXPECT_EQ(pool_indices(s->geometry), m.indices);
    renderer_release_submesh(r, h);
    EXPECT_EQ(renderer_submesh_data(r, h), nullptr);
}

TEST_F(CpuUpload, ADescribedMaterialIsCreated) {
    MaterialDesc md = {};
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    // The pipeline description comes from the reflection of the embedded standard_static forward
    // variant, with back-face culling, depth test and depth write set in the state passed to it.
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD),
                                    "cpu_mesh_material", &state, &md.pipeline);
    md.material_data_size = 4;
    Mesh m(3);
    SubMeshDesc d = m.desc();
    d.material = &md;
    const RendererSubmesh* s = renderer_submesh_data(r, renderer_upload_model(r, &d));
    ASSERT_NE(s, nullptr);
    EXPECT_NE(renderer_material_shader(r, s->material), nullptr);
}

TEST_F(CpuUpload, IndicesPastTheVerticesBecomeZeroWithOneError) {
    Mesh m(3);
    // Indices 3 and 7 are at or above the vertex count 3, so 2 of the 9 are out of range. The pool
    // receives each of them as 0, and one error line is logged for the whole submesh rather than
    // one per index.
    m.indices = {0, 1, 2, 2, 3, 0, 7, 1, 2};
    SubMeshDesc d = m.desc();
    LogCapture log;
    RendererSubmeshHandle h = renderer_upload_model(r, &d);
    ASSERT_EQ(log.count, 1u);
    EXPECT_STREQ(log.messages[0], "renderer_upload_model: 2 of 9 indices are at or above the vertex count 3; they are drawn as vertex 0");
    std::vector<u16> want = {0, 1, 2, 2, 0, 0, 0, 1, 2};
    EXPECT_EQ(pool_indices(renderer_submesh_data(r, h)->geometry), want);
    EXPECT_EQ(m.indices[3 + 1], 3u) << "the caller's array is untouched";
}

TEST_F(CpuUpload, RefusalsAreFatal) {
    // The threadsafe style re-executes the test binary for each death statement, so the fixture's
    // renderer is built afresh in the child before the upload is tried.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 65536 vertices are refused although the mesh has only 300 indices, all below 300, so the
    // limit is checked against the vertex count.
    Mesh big(65536);
    SubMeshDesc d = big.desc();
    EXPECT_DEATH(renderer_upload_model(r, &d), rx("assert triggered: submesh exceeds the u16 index limit"));
    Mesh m(3);
    d = m.desc();
    d.vertex_count = 0;
    EXPECT_DEATH(renderer_upload_model(r, &d), rx("assert triggered: vertex count is zero"));
    d = m.desc();
    d.index_format = GPU_INDEX_FORMAT_U32;
    EXPECT_DEATH(renderer_upload_model(r, &d), rx("assert triggered: only u16 indices supported"));
}

TEST_F(CpuUpload, TheSubmeshLimitIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mesh m(3);
    SubMeshDesc d = m.desc();
    RendererInitDesc small = {};
    small.max_submeshes = 2;
    // The renderer is rebuilt with room for two submeshes, so the first two uploads succeed and
    // the third asserts.
    r = init(small);
    renderer_upload_model(r, &d);
    renderer_upload_model(r, &d);
    EXPECT_DEATH(renderer_upload_model(r, &d), rx("assert triggered: renderer: submesh count exceeds max_submeshes"));
}

}  // namespace cpu_mesh_test
