/*
 * Covers the CPU-side submesh store set up over an arena, with room for two submeshes. Uploading a
 * triangle copies its streams into the store, and a handle then gives back the kept descriptor.
 * Submeshes that break the store's limits, and an upload past its capacity, stop with an assert.
 * Each test builds a fresh arena and store and destroys the arena afterwards.
 */
#include "engine/rendering/models/renderer_cpu_mesh.h"
#include "engine/rendering/renderer.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

struct RendererSubmesh : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    RendererState renderer = {};
    RendererSubmeshStore store = {};
    v3 positions[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    v3 normals[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    u16 indices[3] = {0, 1, 2};
    void SetUp() override {
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        renderer_submesh_store_init(&renderer, &store, &alloc, 1, 2);
    }
    void TearDown() override { arena_destroy(arena); }
    SubMeshDesc triangle() {
        SubMeshDesc d = {};
        d.vertex_count = 3;
        d.index_count = 3;
        d.index_format = GPU_INDEX_FORMAT_U16;
        d.indices = indices;
        d.positions = positions;
        d.normals = normals;
        d.bounds = aabb{{0, 0, 0}, {1, 1, 0}};
        return d;
    }
};

TEST_F(RendererSubmesh, CopiesTheStreams) {
    SubMeshDesc d = triangle();
    RendererSubmeshHandle h = renderer_upload_model(&renderer, &d);
    EXPECT_NE(h, 0u);
    positions[1].x = 9;  // the caller's arrays may change once the call returns
    const SubMeshDesc* kept = renderer_submesh_desc(&renderer, h);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->vertex_count, 3u);
    EXPECT_EQ(kept->index_count, 3u);
    EXPECT_EQ(kept->positions[1].x, 1.0f);
    EXPECT_NE(kept->positions, positions);
    EXPECT_EQ(kept->indices[2], 2u);
    EXPECT_EQ(kept->tangents, nullptr);
    EXPECT_EQ(kept->bounds.max.y, 1.0f);
    // The upper 32 bits of a handle hold a generation. A handle whose generation differs finds
    // nothing, even when its slot is in use.
    EXPECT_EQ(renderer_submesh_desc(&renderer, h + (1ull << 32)), nullptr);  // another generation
    EXPECT_EQ(renderer_submesh_count(&renderer), 1u);
    d.colors_f16 = 1;  // without colours it changes nothing
    // Without a colour stream the f16 colour flag is cleared in the kept descriptor.
    EXPECT_EQ(renderer_submesh_desc(&renderer, renderer_upload_model(&renderer, &d))->colors_f16, 0u);
}

TEST_F(RendererSubmesh, RefusalsAreFatal) {
    SubMeshDesc d = triangle();
    d.vertex_count = 0;
    EXPECT_DEATH(renderer_upload_model(&renderer, &d), rx("assert triggered: vertex count is zero"));
    d = triangle();
    d.index_format = GPU_INDEX_FORMAT_U32;
    EXPECT_DEATH(renderer_upload_model(&renderer, &d), rx("assert triggered: only u16 indices supported"));
    d = triangle();
    // The u16 index format can address at most 65535, so 65536 vertices are refused.
    d.vertex_count = 65536;
    EXPECT_DEATH(renderer_upload_model(&renderer, &d), rx("assert triggered: submesh exceeds the u16 index limit"));
    d = triangle();
    renderer_upload_model(&renderer, &d);
    renderer_upload_model(&renderer, &d);
    // Earlier refusals die in their own child processes, so this process has made only two
    // uploads, and the third exceeds the capacity of two.
    EXPECT_DEATH(renderer_upload_model(&renderer, &d), rx("assert triggered: renderer: submesh count exceeds max_submeshes"));
}

}  // namespace
