// Terrain materials: the built-in "terrain_static" description, the parameters a finalised chunk
// writes, the grid and node buffers bound every frame, and the colour and pre-pass draws.
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/terrain/terrain.h"
#include "engine/rendering/terrain/terrain_shader_ref.h"
#include "gpu/gpu_draw_fixture.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "test_support.h"

namespace {

// Heights are a flat 5 × 5 grid at 100. The renderer is created per test through renderer(), which
// also stores it in r.
struct TerrainMaterialTest : GpuDrawTest {
    Arena* arena = nullptr;
    Allocator alloc = {};
    RendererState* r = nullptr;
    std::vector<u16> heights = std::vector<u16>(25, 100);
    void SetUp() override {
        GpuDrawTest::SetUp();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        GpuDrawTest::TearDown();
        arena_destroy(arena);
    }
    // Must run before material() and system_with_chunk(), since both read r.
    RendererState* renderer(u32 prepass = 0) {
        RendererInitDesc d = {};
        d.depth_prepass = prepass;
        r = renderer_init(&d);
        return r;
    }
    RendererMaterialHandle material() {
        MaterialDesc desc = *terrain_static_material_desc();
        return renderer_create_material(r, &desc);
    }
    // The chunk is created against the attached renderer and finalised, so the material's words
    // are filled in. It is 4 × 8 at origin (3, -1), with base 2 and scale 10.
    TerrainSystem* system_with_chunk(RendererMaterialHandle m) {
        TerrainSystemDesc sd = {2, 2, 0, 0};
        TerrainSystem* s = terrain_system_create(&alloc, &sd);
        terrain_system_attach_renderer(s, r);
        TerrainChunkDesc cd = {};
        cd.heights = heights.data();
        cd.resolution = 5;
        cd.size_x = 4.0f;
        cd.size_z = 8.0f;
        cd.height_scale = 10.0f;
        cd.origin_x = 3.0f;
        cd.origin_z = -1.0f;
        cd.base_height = 2.0f;
        cd.material = m;
        terrain_chunk_create(s, r, &cd);
        terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
        terrain_system_finalize_chunks(s, r);
        return s;
    }
};

// The built-in description has 146 bytes of material data and 13 properties. Property 8 is the
// eight-element layer_uv_scales array, and property 12 sits at byte offset 114.
TEST_F(TerrainMaterialTest, BuiltInDescription) {
    const MaterialDesc* d = terrain_static_material_desc();
    EXPECT_EQ(d->material_data_size, 146u);
    ASSERT_EQ(d->properties.count, 13u);
    EXPECT_STREQ(d->pipeline.name, "terrain_static");
    EXPECT_STREQ(d->properties.items[8].name, "layer_uv_scales");
    EXPECT_EQ(d->properties.items[8].array_count, 8u);
    EXPECT_EQ(d->properties.items[12].offset, 114u);
    EXPECT_EQ(d->properties.items[11].default_texture, 2u);
}

TEST_F(TerrainMaterialTest, FinalisedChunkWritesItsParameters) {
    renderer();
    RendererMaterialHandle m = material();
    TerrainSystem* s = system_with_chunk(m);
    const RendererMaterial* rec = renderer_material_shader(r, m);
    ASSERT_NE(rec, nullptr);
    const u32* words = renderer_material_words(r, rec);
    ASSERT_NE(words, nullptr);
    TerrainRefMaterial ref = terrain_ref_material(words);
    EXPECT_EQ(ref.size.x, 4.0f);
    EXPECT_EQ(ref.size.y, 8.0f);
    EXPECT_EQ(ref.origin.x, 3.0f);
    EXPECT_EQ(ref.origin.y, -1.0f);
    EXPECT_EQ(ref.height_base, 2.0f);
    EXPECT_EQ(ref.height_scale, 10.0f);
    // 0.2 matches 1 / resolution, with resolution 5.
    EXPECT_EQ(ref.texel, 0.2f);
    EXPECT_EQ(words[TERRAIN_WORD_HEIGHTMAP], gpu_get_bindless_index(terrain_chunk_get(s, 0)->heightmap_texture));
    // The grid and node buffers are bound by name.
    u32 bound = 0;
    // Bit 1 marks the vertex buffer bound to the grid vertices, and bit 2 marks the draw buffer
    // bound to the draw stream. Only 3 shows both are right.
    for (u32 i = 0; i < rec->ext_buf_count; ++i) {
        if (rec->ext_bufs[i].name_hash == fnv1a32_cstr("_TerrainVertices")) bound |= rec->ext_bufs[i].buffer == s->grid_vertices ? 1 : 0;
        if (rec->ext_bufs[i].name_hash == fnv1a32_cstr("_TerrainDraws"))
            bound |= rec->ext_bufs[i].buffer == gpu_stream_buffer_handle(&s->draw_stream) ? 2 : 0;
    }
    EXPECT_EQ(bound, 3u);
}

TEST_F(TerrainMaterialTest, ColourPassDrawsTheSelectedRecordsWithTheMaterial) {
    renderer();
    RendererMaterialHandle m = material();
    TerrainSystem* s = system_with_chunk(m);
    Camera cam = {};
    cam.pos = v3{3.5f, 2.5f, -0.5f};  // just above the chunk's corner (base 2)
    for (u32 i = 0; i < 6; ++i) cam.frustum.planes[i][3] = 1.0f;
    terrain_system_set_camera(s, &cam, 10.0f, 9.0f);
    terrain_feature_prepare(r, nullptr, s);
    ASSERT_EQ(s->draw_count, 2u);
    gpu_compile_jobs_wait();
    gpu_begin_frame();
    GpuPassDesc pass = pass_desc(r->hdr_target);
    gpu_begin_pass(&pass);
    terrain_record_opaque(r, nullptr, s);
    gpu_end_pass();
    gpu_end_frame();
    // Record 0 is drawn whole as 24 indices. Record 1 is drawn as three 6-index quarters starting
    // at 6, 12 and 18, with first instance 1.
    EXPECT_EQ(trace("DrawIndexedInstanced"),
              (std::vector<std::string>{"DrawIndexedInstanced 24 1 0 0 0", "DrawIndexedInstanced 6 1 6 0 1", "DrawIndexedInstanced 6 1 12 0 1",
                                        "DrawIndexedInstanced 6 1 18 0 1"}));

    // A released material is skipped.
    renderer_release_material(r, m);
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_begin_pass(&pass);
    terrain_record_opaque(r, nullptr, s);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_TRUE(trace("DrawIndexedInstanced").empty());
}

TEST_F(TerrainMaterialTest, DepthPrePassDrawsTheSameRecords) {
    renderer(1);
    RendererMaterialHandle m = material();
    TerrainSystem* s = system_with_chunk(m);
    ASSERT_TRUE(s->prepass_pipeline_made);
    Camera cam = {};
    cam.pos = v3{3.5f, 2.5f, -0.5f};
    for (u32 i = 0; i < 6; ++i) cam.frustum.planes[i][3] = 1.0f;
    terrain_system_set_camera(s, &cam, 10.0f, 9.0f);
    terrain_feature_prepare(r, nullptr, s);
    gpu_compile_jobs_wait();
    gpu_begin_frame();
    GpuPassDesc pass = pass_desc(r->hdr_target);
    gpu_begin_pass(&pass);
    terrain_record_depth_prepass(r, nullptr, s);
    gpu_end_pass();
    gpu_end_frame();
    // The pre-pass issues the same four draws as the colour pass.
    EXPECT_EQ(trace("DrawIndexedInstanced").size(), 4u);
}

TEST_F(TerrainMaterialTest, PipelineReadyBindsALiveCompiledMaterial) {
    renderer();
    RendererMaterialHandle m = material();
    TerrainSystem* s = system_with_chunk(m);
    gpu_begin_frame();
    GpuPassDesc pass = pass_desc(r->hdr_target);
    gpu_begin_pass(&pass);
    GpuBindings b = {};
    // Handle 0 is never ready. The terrain material becomes ready once compile jobs finish. Its
    // buffers bind in reflection order: grid vertices, draw stream, then the renderer's material
    // buffer.
    EXPECT_FALSE(renderer_material_pipeline_ready(r, 0, &b));
    gpu_compile_jobs_wait();
    ASSERT_TRUE(renderer_material_pipeline_ready(r, m, &b));
    ASSERT_EQ(b.srv_buffer_count, 3u);
    EXPECT_EQ(b.srv_buffers[0], s->grid_vertices);
    EXPECT_EQ(b.srv_buffers[1], gpu_stream_buffer_handle(&s->draw_stream));
    EXPECT_EQ(b.srv_buffers[2], r->material_buffer->device);
    gpu_end_pass();
    gpu_end_frame();
}

// Clearing ready makes finalise rewrite the material from the edited layers. All eight uv-scale
// slots are written, with zeros after the fifth layer, and layer_count becomes 5.
TEST_F(TerrainMaterialTest, LayerUvScalesFillWholeVectors) {
    renderer();
    RendererMaterialHandle m = material();
    TerrainSystem* s = system_with_chunk(m);
    TerrainChunk* c = terrain_chunk_get(s, 0);
    c->layer_count = 5;
    for (u32 i = 0; i < 5; ++i) c->layers[i].uv_scale = (f32)(i + 2);
    c->ready = 0;
    terrain_system_finalize_chunks(s, r);
    TerrainRefMaterial ref = terrain_ref_material(renderer_material_words(r, renderer_material_shader(r, m)));
    const f32 expect[8] = {2, 3, 4, 5, 6, 0, 0, 0};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(ref.uv_scale[i], expect[i]) << i;
    EXPECT_EQ(ref.layer_count, 5u);
}

}  // namespace
