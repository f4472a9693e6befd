// Terrain render feature: registration, required pipelines, quality levels and the prepare step.
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_instances.h"
#include "lib/hash.h"

#include "rendering/renderer_test_support.h"
#include "terrain_render_support.h"
#include "test_support.h"

namespace {

// The heights are a flat 5 × 5 grid at 0. Terrain allocations use the fixture's own arena,
// destroyed before the renderer fixture tears down.
struct TerrainFeatureTest : RendererFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};
    std::vector<u16> heights = std::vector<u16>(25, 0);
    void SetUp() override {
        RendererFixture::SetUp();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        arena_destroy(arena);
        RendererFixture::TearDown();
    }
    TerrainSystem* system() {
        TerrainSystemDesc d = {2, 2, 0, 0};
        return terrain_system_create(&alloc, &d);
    }
    // Makes a 4 × 4 chunk at origin x, with scale 10, created without a renderer.
    u32 chunk(TerrainSystem* s, f32 x) {
        TerrainChunkDesc d = {};
        d.heights = heights.data();
        d.resolution = 5;
        d.size_x = d.size_z = 4.0f;
        d.height_scale = 10.0f;
        d.origin_x = x;
        return terrain_chunk_create(s, nullptr, &d);
    }
};

// Without a depth pre-pass the feature registers with order -999999 and layer mask 1. It has
// static shadows, shadow and opaque callbacks, and no pre-pass callback. Its only pipeline is the
// shadow pipeline.
TEST_F(TerrainFeatureTest, RegistersWithoutThePrePass) {
    RendererState* r = init();
    TerrainSystem* s = system();
    terrain_system_attach_renderer(s, r);
    ASSERT_NE(s->feature, 0u);
    EXPECT_EQ(renderer_find_feature(r, "terrain"), s->feature);
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->feature);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->order, -999999);
    EXPECT_EQ(slot->layer_mask, 1);
    EXPECT_EQ(slot->user, s);
    EXPECT_EQ(slot->static_shadow, 1);
    EXPECT_EQ(slot->flags, 0u);
    EXPECT_NE(slot->record[RENDERER_PHASE_SHADOW], nullptr);
    EXPECT_NE(slot->record[RENDERER_PHASE_HDR_OPAQUE], nullptr);
    EXPECT_EQ(slot->record[RENDERER_PHASE_DEPTH_PREPASS], nullptr);
    EXPECT_EQ(slot->prepare, terrain_feature_prepare);
    EXPECT_EQ(slot->quality, terrain_feature_quality);
    EXPECT_EQ(slot->pipeline_count, 1u);
    EXPECT_TRUE(s->shadow_pipeline_made);
    EXPECT_FALSE(s->prepass_pipeline_made);
    EXPECT_EQ(gpu_pipeline_bits(slot->pipelines[0]), gpu_pipeline_bits(s->shadow_pipeline));
}

// Enabling the depth pre-pass adds a callback and a second pipeline, the pre-pass one. This holds
// whether or not pre-pass normals are on, and prepass_normals mirrors that setting. The feature is
// removed each round before the next renderer is made.
TEST_F(TerrainFeatureTest, PrePassAddsItsPipelineAndCallback) {
    struct Case {
        u32 normals;
    } cases[] = {{0}, {1}};
    for (const Case& c : cases) {
        RendererInitDesc d = {};
        d.depth_prepass = 1;
        d.prepass_normals = c.normals;
        RendererState* r = init(d);
        TerrainSystem* s = system();
        terrain_system_attach_renderer(s, r);
        RendererFeatureSlot* slot = renderer_feature_slot(r, s->feature);
        ASSERT_NE(slot, nullptr);
        EXPECT_NE(slot->record[RENDERER_PHASE_DEPTH_PREPASS], nullptr);
        EXPECT_EQ(slot->pipeline_count, 2u);
        EXPECT_TRUE(s->prepass_pipeline_made);
        EXPECT_EQ(s->prepass_normals, c.normals);
        EXPECT_EQ(gpu_pipeline_bits(slot->pipelines[1]), gpu_pipeline_bits(s->prepass_pipeline));
        renderer_remove_feature(r, s->feature);
    }
}

// bounds_valid is cleared first, so the attach itself must rebuild it. The chunk at x = 10 spans
// 10 to 14. The expected max y is the height scale of 10, although every sample is 0.
TEST_F(TerrainFeatureTest, AttachingCollectsTheBoundsOfReadyChunks) {
    RendererState* r = init();
    TerrainSystem* s = system();
    chunk(s, 10.0f);
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_system_finalize_chunks(s, nullptr);
    s->bounds_valid = 0;
    terrain_system_attach_renderer(s, r);
    EXPECT_TRUE(s->bounds_valid);
    EXPECT_EQ(s->bounds.min.x, 10.0f);
    EXPECT_EQ(s->bounds.max.x, 14.0f);
    EXPECT_EQ(s->bounds.max.y, 10.0f);
}

// Each level sets view distance and LOD ratio from a table. Higher levels reach farther with a
// smaller ratio. Level 4 is past the table and asserts.
TEST_F(TerrainFeatureTest, QualityLevels) {
    TerrainSystem* s = system();
    struct Case {
        u32 level;
        f32 distance, ratio;
    } cases[] = {{0, 2000.0f, 2.5f}, {1, 3000.0f, 2.0f}, {2, 4000.0f, 1.75f}, {3, 6000.0f, 1.5f}};
    for (const Case& c : cases) {
        terrain_feature_quality(nullptr, c.level, s);
        EXPECT_EQ(s->view_distance, c.distance);
        EXPECT_EQ(s->lod_ratio, c.ratio);
    }
    EXPECT_DEATH(terrain_feature_quality(nullptr, 4, s), rx("assert triggered: terrain quality: level out of range"));
}

// Before any camera is set, prepare selects nothing. Setting a camera marks it pending, and the
// next prepare consumes that flag and selects two records.
TEST_F(TerrainFeatureTest, PrepareSelectsOnlyForAPendingCamera) {
    RendererState* r = init();
    TerrainSystem* s = system();
    chunk(s, 0.0f);
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_system_finalize_chunks(s, nullptr);
    terrain_feature_prepare(r, nullptr, s);
    EXPECT_EQ(s->draw_count, 0u);
    EXPECT_FALSE(s->bounds_valid);
    Camera cam = open_camera(v3{0.5f, 0.5f, 0.5f});
    terrain_system_set_camera(s, &cam, 10.0f, 9.0f);
    EXPECT_TRUE(s->camera_pending);
    terrain_feature_prepare(r, nullptr, s);
    EXPECT_FALSE(s->camera_pending);
    EXPECT_EQ(s->draw_count, 2u);
}

// Every built-in terrain program reflects a 4-byte vertex push constant in base-instance mode. Its
// register is 3, or 2 for the depth variants. There are no vertex attributes, and _SceneParams is
// at block 0. The three structured buffers sit at bindings 1 to 3, with strides 8, 48 and 4.
// Textures are in register space 2. Output masks 1, 7 and 63 mean one, three and six colour
// outputs for variants 0, 1 and 2.
TEST(TerrainPrograms, BindingLayoutOfTheBuiltInDescriptions) {
    struct Case {
        const char* name;
        u32 variant;
        u32 push_register;
        u32 output_mask;
        u32 uniform_blocks;
        const char* block1;
    } cases[] = {
        {"terrain_static", 0, 3, 1, 3, "_KxLighting"},
        {"terrain_static", 1, 3, 7, 3, "_KxLighting"},
        {"terrain_static", 2, 3, 63, 3, "_KxLighting"},
        {"terrain_static_shadow", 0, 3, 1, 3, "_TerrainShadowPassParams"},
        {"terrain_static_depth", 0, 2, 0, 2, "_DrawParams"},
        {"terrain_static_depth_normal", 0, 2, 1, 2, "_DrawParams"},
    };
    for (const Case& c : cases) {
        const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(c.name, c.variant);
        ASSERT_NE(blob, nullptr) << c.name;
        ShaderPipelineStateBlob state = {};
        GpuPipelineDesc d;
        renderer_read_shader_reflection(blob, c.name, &state, &d);
        EXPECT_EQ(d.push_constants_size, 4u);
        EXPECT_EQ(d.push_constants_stage, (u32)GPU_STAGE_VERTEX);
        EXPECT_EQ(d.push_constants_binding, c.push_register) << c.name;
        EXPECT_TRUE(d.push_constants_base_instance);
        EXPECT_EQ(d.fs_output_mask, c.output_mask) << c.name << " " << c.variant;
        EXPECT_EQ(d.vertex_layout.attrs.count, 0u);
        ASSERT_EQ(d.uniform_blocks.count, c.uniform_blocks) << c.name;
        EXPECT_EQ(d.uniform_blocks.items[0].name_hash, fnv1a32_cstr("_SceneParams"));
        EXPECT_EQ(d.uniform_blocks.items[1].name_hash, fnv1a32_cstr(c.block1)) << c.name;
        EXPECT_EQ(d.uniform_blocks.items[1].binding, 1u);
        ASSERT_EQ(d.srv_buffers.count, 3u);
        const char* buffers[3] = {"_TerrainVertices", "_TerrainDraws", "_MaterialData"};
        const u32 strides[3] = {8, 48, 4};
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(d.srv_buffers.items[i].name_hash, fnv1a32_cstr(buffers[i]));
            EXPECT_EQ(d.srv_buffers.items[i].binding, i + 1);
            EXPECT_EQ(d.srv_buffers.items[i].element_stride, strides[i]);
        }
        EXPECT_EQ(d.texture_bindings.items[0].name_hash, fnv1a32_cstr("_Textures"));
        EXPECT_EQ(d.texture_bindings.items[0].register_space, 2u);
    }
    const ShaderVariantBlobAsset* shadow = (const ShaderVariantBlobAsset*)embedded_shader_find("terrain_static_shadow", 0);
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc d;
    renderer_read_shader_reflection(shadow, "terrain_static_shadow", &state, &d);
    // The shadow program's second uniform block, _TerrainShadowPassParams, must reflect at 352
    // bytes.
    EXPECT_EQ(d.uniform_blocks.items[1].size, 352u);
}

}  // namespace

namespace {

// Collects every box the shadow invalidation hook reports.
struct HookCalls {
    std::vector<aabb> boxes;
};
void record_hook(void* user, aabb bounds) { ((HookCalls*)user)->boxes.push_back(bounds); }

// Chunks at x = 0 and x = 100 finish together, so the first prepare reports one union box spanning
// 0 to 104. A second prepare with no change reports nothing.
TEST_F(TerrainFeatureTest, PrepareReportsChangedStaticGeometryOnce) {
    RendererState* r = init();
    HookCalls calls;
    renderer_set_shadow_invalidation(r, record_hook, &calls);
    TerrainSystem* s = system();
    terrain_system_attach_renderer(s, r);
    chunk(s, 0.0f);
    chunk(s, 100.0f);
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_system_finalize_chunks(s, r);
    terrain_feature_prepare(r, nullptr, s);
    ASSERT_EQ(calls.boxes.size(), 1u);
    EXPECT_EQ(calls.boxes[0].min.x, 0.0f);
    EXPECT_EQ(calls.boxes[0].max.x, 104.0f);
    terrain_feature_prepare(r, nullptr, s);
    EXPECT_EQ(calls.boxes.size(), 1u);  // nothing changed since

    // Removing chunk 0 and creating another reuses its slot; the next prepare reports a box holding
    // the removed chunk.
    terrain_chunk_remove(s, r, 0);
    // Slot 0 was freed by the removal, so the new chunk takes index 0 and the count stays at 2.
    EXPECT_EQ(chunk(s, 50.0f), 0u);
    EXPECT_EQ(s->chunk_count, 2u);
    terrain_feature_prepare(r, nullptr, s);
    ASSERT_EQ(calls.boxes.size(), 2u);
    EXPECT_LE(calls.boxes[1].min.x, 0.0f);
    EXPECT_GE(calls.boxes[1].max.x, 4.0f);
    EXPECT_EQ(calls.boxes[1].max.y, 10.0f);

    renderer_set_shadow_invalidation(r, nullptr, nullptr);  // without a listener the flag still clears
    terrain_chunk_remove(s, r, 1);
    terrain_feature_prepare(r, nullptr, s);
    EXPECT_FALSE(s->bounds_valid);
}

}  // namespace
