// Renderer initialisation: defaults of a zero-filled description, the limits table, the buffers
// and default blocks it makes, the switches it validates and its failure texts.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "renderer_test_support.h"

namespace {

using RendererInit = RendererFixture;

// A zeroed description must give these defaults. The exposure is 0.8333333 / 32768, and 32768 is
// 2^15, which matches ev100 15. The GPU budget of 16.6667 ms is 1000 / 60. quality_mode is 1
// because the fixture's init has no app record.
TEST_F(RendererInit, AZeroFilledDescriptionGivesTheDefaults) {
    LogCapture log;
    RendererState* r = init();
    EXPECT_EQ(r->sample_count, 1u);
    EXPECT_EQ(r->gbuffer_enabled, 0u);
    EXPECT_EQ(r->taau_enabled, 0u);
    EXPECT_EQ(r->view_modes_enabled, 0u);
    EXPECT_EQ(r->alpha_coverage_mode, (u32)RENDERER_ALPHA_COVERAGE_MASK);
    EXPECT_EQ(r->quality_level, (u32)RENDERER_QUALITY_NONE);
    EXPECT_EQ(r->layer_mask, 1u);
    EXPECT_EQ(r->render_scale, 1.0f);
    EXPECT_EQ(r->has_output_target, 0u);
    EXPECT_EQ(r->upscaler_quality, 5u);
    EXPECT_EQ(r->recording_feature, -1);
    EXPECT_EQ(r->in_draw_frame, 0u);
    EXPECT_EQ(r->ev100, 15.0f);
    EXPECT_FLOAT_EQ(r->exposure, 0.8333333f / 32768.0f);
    EXPECT_EQ(r->scene_params.exposure, r->exposure);
    const f32 expected_pp[3] = {2, 1, 1};
    EXPECT_EQ(memcmp(r->projection_params, expected_pp, sizeof expected_pp), 0);
    EXPECT_NEAR(r->quality_budget_ms, 16.6667f, 1e-3f);
    EXPECT_EQ(r->quality_mode, 1u);  // fixed without an app record

    // The registry holds the features every renderer has; the optional ones are absent.
    RendererFeatureHandle final_feature = renderer_find_feature(r, "kx_final");
    RendererFeatureHandle view_modes = renderer_find_feature(r, "kx_view_modes");
    ASSERT_NE(final_feature, 0u);
    ASSERT_NE(view_modes, 0u);
    // Orders sort ascending, so kx_final and kx_view_modes run before features at the default
    // order 0.
    EXPECT_EQ(renderer_feature_slot(r, final_feature)->order, -1000000);
    EXPECT_EQ(renderer_feature_slot(r, view_modes)->order, -999999);
    EXPECT_NE(renderer_feature_slot(r, final_feature)->record[RENDERER_PHASE_OVERLAY], nullptr);
    EXPECT_NE(renderer_feature_slot(r, view_modes)->record[RENDERER_PHASE_AFTER_RESOLVE], nullptr);
    EXPECT_NE(renderer_feature_slot(r, view_modes)->record[RENDERER_PHASE_OVERLAY], nullptr);
    EXPECT_EQ(renderer_find_feature(r, "kx_bloom"), 0u);
    EXPECT_NE(renderer_find_feature(r, "kx_sky"), 0u);  // always added
    // Four features are live: the three built-in ones plus the sky. Optional features such as
    // kx_bloom are not added by default.
    EXPECT_EQ(r->feature_live_count, 4u);  // kx_decals, kx_final, kx_view_modes, kx_sky

    // One directional light along normalise(-4, -10, -3) and the sRGB ambient (0.05, 0.06, 0.08).
    const RendererDirectionalLightRecord& light = r->scene_params.lights[0];
    // len is sqrt(125), about 11.18. The direction is therefore about (-0.358, -0.894, -0.268).
    const f32 len = sqrtf(16.0f + 100.0f + 9.0f);
    EXPECT_FLOAT_EQ(light.direction[0], -4.0f / len);
    EXPECT_FLOAT_EQ(light.direction[1], -10.0f / len);
    EXPECT_FLOAT_EQ(light.direction[2], -3.0f / len);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(light.color[i], 1.0f);
        EXPECT_EQ(r->light_colors[0][i], 1.0f);
    }
    EXPECT_EQ(light.zero, 0.0f);
    EXPECT_EQ(light.shading_intensity, 0.0f);
    EXPECT_EQ(r->scene_params.light_count, 1u);
    // The light intensity is pi / exposure, so after exposure it comes out as pi.
    EXPECT_NEAR(r->light_intensities[0], (f32)M_PI * 32768.0f / 0.8333333f, 1.0f);
    // These are the sRGB ambient values decoded to linear. For example, 0.05 gives ((0.05 + 0.055)
    // / 1.055)^2.4, about 0.0039359.
    EXPECT_NEAR(r->scene_params.ambient[0], 0.0039359f, 1e-7f);
    EXPECT_NEAR(r->scene_params.ambient[1], 0.0048963f, 1e-7f);
    EXPECT_NEAR(r->scene_params.ambient[2], 0.0071944f, 1e-7f);
    EXPECT_FLOAT_EQ(r->ambient_intensity, 1.0f / r->exposure);
    // A value of -1 means no shadow light, no scene-colour copy and no depth texture yet.
    EXPECT_EQ(r->shadow_light, -1);
    EXPECT_EQ(r->scene_params.scene_color_copy_index, -1);
    EXPECT_EQ(r->scene_params.depth_index, -1);
    EXPECT_EQ(r->scene_params.sample_count, 1u);
    EXPECT_EQ(r->scene_params_dirty, 1u);
    EXPECT_EQ(r->scene_color_copy_scale, 0.5f);

    // The built-in pipelines and textures exist.
    EXPECT_GT(r->blit_pipeline, 0xFFFFFFFFull);
    EXPECT_GT(r->grade_lut, 0xFFFFFFFFull);
    EXPECT_GT(r->grade_lut_pipeline, 0u);
    // The default description leaves depth_prepass off, so no pre-pass pipeline is made.
    EXPECT_EQ(r->prepass_pipeline, 0u);
    for (u64 t : {r->white_texture, r->flat_normal_texture, r->black_texture, r->magenta_texture}) EXPECT_GT(t, 0xFFFFFFFFull);
    for (u32 i = 0; i < RENDERER_DEFAULT_ARRAY_TEXTURES; ++i) {
        EXPECT_GT(r->default_array_textures[i], 0xFFFFFFFFull);
        EXPECT_GT(r->default_volume_textures[i], 0xFFFFFFFFull);
    }
    // The one "rendering" line is the decal feature's start-up line.
    for (u32 i = 0; i < log.count; ++i) {
        if (std::string(log.messages[i]).rfind("decals: ", 0) == 0) continue;
        EXPECT_NE(std::string(log.categories[i]), "rendering") << log.messages[i];
    }
}

TEST_F(RendererInit, LimitsTakeTheirDefaultsAndClamps) {
    RendererInitDesc d = {};
    RendererLimits l = renderer_resolve_limits(&d);
    EXPECT_EQ(l.max_buckets, 256u);
    EXPECT_EQ(l.max_bones, 1024u);
    EXPECT_EQ(l.max_submeshes, 4096u);
    EXPECT_EQ(l.max_submesh_instances, 8192u);
    EXPECT_EQ(l.max_transform_records, 8192u);
    EXPECT_EQ(l.max_visible_instances, 8192u);
    EXPECT_EQ(l.max_shadow_caster_instances, 8192u);
    EXPECT_EQ(l.max_batches, 64u);
    EXPECT_EQ(l.max_passes_per_instance, 1u);
    EXPECT_EQ(l.max_materials, 1024u);
    EXPECT_EQ(l.max_models, 256u);
    EXPECT_EQ(l.max_model_instances, 1024u);
    EXPECT_EQ(l.max_bone_palettes, 1024u);
    EXPECT_EQ(l.instance_submesh_capacity, 8u);
    EXPECT_EQ(l.batch_instance_capacity, 0u);
    EXPECT_EQ(l.vertex_buffer_size, (u64)KX_MB(8));
    EXPECT_EQ(l.index_buffer_size, (u64)KX_MB(4));
    EXPECT_EQ(l.material_buffer_bytes, 262144u);

    // When max_transparent_instances is 0 it follows the instance limit: 65536 gives 4096 and 8192
    // gives 1024. Explicit values are kept up to 32768. Only values above that are clamped and
    // logged.
    struct Case { u32 instances, transparent, expected; b32 logged; } cases[] = {
        {65536, 0, 4096, 0}, {8192, 0, 1024, 0}, {8192, 40000, 32768, 1}, {8192, 32768, 32768, 0}, {8192, 7, 7, 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RendererInitDesc t = {};
        t.max_submesh_instances = c.instances;
        t.max_transparent_instances = c.transparent;
        EXPECT_EQ(renderer_resolve_limits(&t).max_transparent_instances, c.expected) << c.transparent;
        EXPECT_EQ(log.has("rendering", "renderer: max_transparent_instances 40000 exceeds 32768 (the sort key's 16-bit draw index); clamped"),
                  (bool)c.logged);
    }
    RendererInitDesc p = {};
    p.max_passes_per_instance = 9;
    // max_passes_per_instance is clamped, so 9 becomes 5.
    EXPECT_EQ(renderer_resolve_limits(&p).max_passes_per_instance, 5u);
    p.max_batch_instances = 100;  // 100 + 13 rounded up to the offset allocator's next size class
    EXPECT_EQ(renderer_resolve_limits(&p).batch_instance_capacity, 120u);
}

TEST_F(RendererInit, RenderScaleChoice) {
    display(1000, 500);
    // A positive upscale below 1 takes priority. Otherwise render_scale is used, provided it lies
    // in (0, 1]. Anything else gives 1.0. Note that upscale 1.5 gives 1.0, not the render_scale of
    // 0.5. render_width is 1000 * scale, so 0.75 gives 750.
    struct Case { f32 upscale, render_scale, expected; } cases[] = {
        {0.5f, 0.75f, 0.5f}, {0, 0.75f, 0.75f}, {0, 0, 1.0f}, {1.5f, 0.5f, 1.0f}, {0, 2.0f, 1.0f}, {-1, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        RendererInitDesc d = {};
        d.upscale = c.upscale;
        d.render_scale = c.render_scale;
        RendererState* r = init(d);
        EXPECT_EQ(r->render_scale, c.expected) << c.upscale << " " << c.render_scale;
        EXPECT_EQ(r->render_width, (u32)(1000 * c.expected));
    }
}

// With the G-buffer on, 4 samples fall back to 1. alpha_coverage 1 selects hardware coverage, and
// 3 falls back to the mask mode.
TEST_F(RendererInit, SwitchesAreValidated) {
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    d.sample_count = 4;
    d.alpha_coverage = 1;
    RendererState* r = init(d);
    EXPECT_EQ(r->sample_count, 1u);
    EXPECT_EQ(r->alpha_coverage_mode, (u32)RENDERER_ALPHA_COVERAGE_HW);
    EXPECT_EQ(r->gbuffer_enabled, 1u);

    LogCapture log;
    RendererInitDesc v = {};
    v.view_modes = 1;
    v.alpha_coverage = 3;
    v.clear_color[0] = 0.5f;
    v.clear_color[1] = 0.04f;
    v.clear_color[3] = 0.25f;
    RendererState* s = init(v);
    EXPECT_EQ(s->view_modes_enabled, 0u);
    EXPECT_EQ(s->alpha_coverage_mode, (u32)RENDERER_ALPHA_COVERAGE_MASK);
    EXPECT_TRUE(log.has("rendering", "renderer: view_modes is a development feature; off in this build"));
    // Only the colour channels are decoded from sRGB. 0.5 decodes to about 0.214. 0.04 is below
    // the curve's linear threshold, so it is simply divided by 12.92. Alpha (0.25) is copied
    // unchanged.
    EXPECT_NEAR(s->clear_color_linear[0], 0.21404114f, 1e-6f);
    EXPECT_NEAR(s->clear_color_linear[1], 0.04f / 12.92f, 1e-7f);
    EXPECT_EQ(s->clear_color_linear[3], 0.25f);
}

// An output target replaces the window size with output_width and output_height, and sets the
// pixel scale to 1. A window render uses the display size times its pixel scale, so 800 x 600 at
// 2.0 gives 1600 x 1200.
TEST_F(RendererInit, OutputTargetGivesTheDisplaySize) {
    display(800, 600, 2.0f);
    RendererInitDesc d = {};
    d.output_target = (1ull << 32) | 3;
    d.output_width = 320;
    d.output_height = 200;
    RendererState* r = init(d);
    EXPECT_EQ(r->has_output_target, 1u);
    EXPECT_EQ(r->display_width, 320u);
    EXPECT_EQ(r->display_height, 200u);
    EXPECT_EQ(r->display_pixel_scale, 1.0f);
    EXPECT_EQ(r->render_width, 320u);
    RendererState* window = init();
    EXPECT_EQ(window->display_width, 800u);
    EXPECT_EQ(window->display_pixel_scale, 2.0f);
    EXPECT_EQ(window->render_width, 1600u);
    EXPECT_EQ(window->render_height, 1200u);
}

TEST_F(RendererInit, DepthPrepassRules) {
    // Each row lists inputs, then the expected pre-pass on, lit-pass depth priming and pre-pass
    // normals. GTAO turns on pre-pass normals. At 4 samples with normals the pre-pass runs, and
    // the lit pass is not primed. The info line appears only when prepass_normals is asked for
    // directly at 4 samples with depth_prepass.
    struct Case { u32 samples, prepass_normals, gtao, depth_prepass; u32 on, primed, normals; const char* info; } cases[] = {
        {1, 0, 0, 0, 0, 0, 0, nullptr},
        {1, 0, 0, 1, 1, 1, 0, nullptr},
        {4, 0, 0, 1, 1, 1, 0, nullptr},
        {1, 1, 0, 1, 1, 1, 1, nullptr},
        {1, 0, 1, 1, 1, 1, 1, nullptr},
        {4, 0, 1, 0, 1, 0, 1, nullptr},
        {4, 1, 0, 1, 1, 0, 1,
         "renderer: 4 samples with prepass_normals: the pre-pass is the single-sample structure pass, the lit pass is not depth-primed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RendererInitDesc d = {};
        d.sample_count = c.samples;
        d.prepass_normals = c.prepass_normals;
        d.gtao_enabled = c.gtao;
        d.depth_prepass = c.depth_prepass;
        RendererState* r = init(d);
        EXPECT_EQ(r->depth_prepass, c.on) << c.samples << c.prepass_normals << c.gtao << c.depth_prepass;
        EXPECT_EQ(r->depth_primed_lit_pass, c.primed);
        EXPECT_EQ(r->prepass_normals, c.normals);
        // The pre-pass pipeline exists exactly when the pre-pass is on.
        EXPECT_EQ(r->prepass_pipeline != 0, c.on != 0);
        u32 infos = 0;
        for (u32 i = 0; i < log.count; ++i) infos += strstr(log.messages[i], "structure pass") != nullptr;
        EXPECT_EQ(infos, c.info ? 1u : 0u);
        if (c.info) {
            EXPECT_TRUE(log.has("rendering", c.info));
        }
    }
}

// At 1 sample, GTAO needs pre-pass normals, and those need an explicit depth_prepass. Without it,
// init stops instead of picking a mode.
TEST_F(RendererInit, PrepassNormalsAtOneSampleWithoutPrepassStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RendererInitDesc d = {};
    d.gtao_enabled = 1;
    EXPECT_DEATH(init(d), rx("assert triggered: renderer: prepass_normals (gtao_enabled) at 1 sample requires depth_prepass"));
}

// This test uses no fixture, so gpu_init never ran and renderer_init must stop before touching any
// device.
TEST(RendererInitNoDevice, RefusesToRunWithoutAGpuDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RendererInitDesc d = {};
    EXPECT_DEATH(renderer_init(&d),
                 rx("assert triggered: renderer_init: gpu_init was never called. An app that renders cannot run under --headless "
                    "(KX_HEADLESS_NO_GPU skips it); run headless with a GPU device (run mode 1) instead."));
}

TEST_F(RendererInit, DefaultBlocksHoldTheirContents) {
    RendererState* r = init();
    // The renderer makes these default uniform blocks, in this order. Each starts with no owner
    // (-1). Its data and default_data are separate copies, zero except for the listed word values.
    struct Block { const char* name; u32 size; std::vector<std::pair<u32, u32>> words; } blocks[] = {
        {"_KxAoInput", 48, {{0, 0xFFFFFFFFu}, {1, 0x3F800000u}}},
        {"_KxAmbientInput", 32, {{0, 0xFFFFFFFFu}}},
        {"_KxFogInput", 160, {}},
        {"_KxClouds", 448, {}},
        {"_KxCloudShadow", 48, {}},
        {"_KxReflectionInput", 32, {}},
        {"_KxWaterInput", 192, {}},
        {"_KxAerialPerspective", 32, {}},
        {"_KxClusters", 48, {}},
        {"_KxDecals", 16, {}},
        {"_KxExposureInput", 16, {}},
        {"_KxBloomInput", 32, {{4, 0xFFFFFFFFu}}},
        {"_KxLensFlareInput", 16, {{1, 0xFFFFFFFFu}}},
        {"_KxGodRaysInput", 16, {{1, 0xFFFFFFFFu}}},
        {"_KxShadowInput", 384, {{87, 0xFFFFFFFFu}}},
        {"_KxProbes", 6176, {}},
    };
    ASSERT_EQ(r->uniform_blocks.count, KX_ARRAY_COUNT(blocks));
    for (u32 i = 0; i < KX_ARRAY_COUNT(blocks); ++i) {
        const RendererUniformBlock* b = DYN_ARRAY_AT(RendererUniformBlock, &r->uniform_blocks, i);
        EXPECT_STREQ(b->name, blocks[i].name);
        EXPECT_EQ(b->name_hash, fnv1a32_cstr(blocks[i].name));
        EXPECT_EQ(b->size, blocks[i].size);
        EXPECT_EQ(b->owner, -1);
        // The expected contents are size / 4 zeroed words. The listed words are then set to the
        // values given for that block.
        std::vector<u32> expected(blocks[i].size / 4, 0);
        for (auto [word, value] : blocks[i].words) expected[word] = value;
        EXPECT_EQ(memcmp(b->data, expected.data(), blocks[i].size), 0) << blocks[i].name;
        EXPECT_EQ(memcmp(b->default_data, expected.data(), blocks[i].size), 0) << blocks[i].name;
        EXPECT_NE(b->data, b->default_data);
    }
    // There are seven neutral storage names. Only the first and last are checked, by their fnv1a32
    // hash.
    ASSERT_EQ(r->neutral_storage_names.count, 7u);
    EXPECT_EQ(*DYN_ARRAY_AT(u32, &r->neutral_storage_names, 0), fnv1a32_cstr("_ClusterLights"));
    EXPECT_EQ(*DYN_ARRAY_AT(u32, &r->neutral_storage_names, 6), fnv1a32_cstr("_KxProbeSh"));
    // The non-lighting blocks are frame uniform blocks of the GPU layer.
    const GpuFrameUniformBlocks& frame = gpu_device()->frame_uniforms;
    // The water input block must be registered once among the GPU layer's frame uniform blocks,
    // and the fog input block must not be there at all.
    u32 water = 0, fog = 0;
    for (u32 i = 0; i < frame.count; ++i) {
        water += frame.blocks[i].name_hash == fnv1a32_cstr("_KxWaterInput");
        fog += frame.blocks[i].name_hash == fnv1a32_cstr("_KxFogInput");
    }
    EXPECT_EQ(water, 1u);
    EXPECT_EQ(fog, 0u);
}

// Reads `count` words from byte offset 0 of a device buffer through the shim. An unknown handle
// fails the EXPECT and returns zeros.
static std::vector<u32> buffer_words(u64 buffer, u32 count) {
    GpuBufferRecord* b = handle_array_get(&gpu_device()->buffers, buffer);
    std::vector<u32> words(count);
    EXPECT_TRUE(b && d3d12_shim_read_bytes(b->resource, 0, words.data(), count * 4ull));
    return words;
}

TEST_F(RendererInit, BuffersHoldTheirSizesAndContents) {
    RendererInitDesc d = {};
    d.max_submesh_instances = 100;
    d.max_bones = 16;
    d.gbuffer_enabled = 1;
    RendererState* r = init(d);
    std::vector<u32> identity = buffer_words(r->view_identity_indices, 100);
    for (u32 i = 0; i < 100; ++i) ASSERT_EQ(identity[i], i);
    // The identity index buffer is 100 words of 4 bytes, so 400 bytes. The neutral storage block
    // is 256 bytes, all zero.
    EXPECT_EQ(handle_array_get(&gpu_device()->buffers, r->view_identity_indices)->size, 400u);
    EXPECT_EQ(handle_array_get(&gpu_device()->buffers, r->neutral_storage_block)->size, 256u);
    EXPECT_EQ(buffer_words(r->neutral_storage_block, 64), std::vector<u32>(64, 0));

    // Identity matrices (3 x 4) at element 0 and, with the G-buffer, at max_bones.
    const f32 identity3x4[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const u8* palette = (const u8*)gpu_stream_buffer_mapped_ptr(r->bone_palette);
    EXPECT_EQ(memcmp(palette, identity3x4, 48), 0);
    // With max_bones at 16, the second identity matrix starts at element 16, which is byte 16 * 48
    // = 768.
    EXPECT_EQ(memcmp(palette + 16 * 48, identity3x4, 48), 0);
    EXPECT_EQ(r->bone_palette->device != 0, true);

    EXPECT_EQ(r->material_buffer->stride, 4u);
    // 262144 bytes at a stride of 4 gives 65536 material words. The draw data buffer commits one
    // 64-byte record per submesh instance, so 100.
    EXPECT_EQ(r->material_buffer->committed, 262144u / 4);
    EXPECT_EQ(r->draw_data_buffer->stride, 64u);
    EXPECT_EQ(r->draw_data_buffer->committed, 100u);
    EXPECT_NE(r->transform_allocator, nullptr);

    // Every buffer is tracked under its label.
    const GpuMemoryTracker* tracker = gpu_memory_tracker();
    // Labels match by prefix, so a tracker label that carries extra text after the one listed
    // still counts.
    for (const char* label : {"renderer: material buffer", "renderer: draw data buffer", "renderer: transforms (offset pool, cur+prev)",
                              "renderer: instance indices buffer", "renderer: view identity indices", "renderer: bone palette",
                              "renderer: neutral storage block"}) {
        bool found = false;
        for (u32 i = 0; i < tracker->record_count; ++i) {
            const char* l = tracker->records[i].label;
            found |= l && strncmp(l, label, strlen(label)) == 0;
        }
        EXPECT_TRUE(found) << label;
    }
}

// At 20000 instances, the draw data buffer commits only 1024 records at first. full_size_buffers
// at 2 commits all 20000 from the start.
TEST_F(RendererInit, SmallBuffersStartSmallUnlessFullSizeIsAsked) {
    RendererInitDesc d = {};
    d.max_submesh_instances = 20000;
    RendererState* small = init(d);
    EXPECT_EQ(small->draw_data_buffer->committed, 1024u);
    d.full_size_buffers = 2;
    RendererState* full = init(d);
    EXPECT_EQ(full->draw_data_buffer->committed, 20000u);
}

// The app record turns quality on to dynamic, and target_fps 120 gives a budget of 1000 / 120,
// about 8.33 ms. quality_mode 1 in the description still forces fixed quality.
TEST_F(RendererInit, DynamicQualityWithAnAppRecordLogsItsBudget) {
    display(640, 360);
    LogCapture log;
    RendererInitDesc d = {};
    d.target_fps = 120;
    RendererState* r = init(d);
    EXPECT_EQ(r->quality_mode, 0u);
    EXPECT_TRUE(log.has("rendering", "renderer quality: dynamic, 8.33 ms GPU budget")) << (log.count ? log.messages[0] : "");
    // The renderer enters itself in the engine's system registry.
    bool found = false;
    // The registry entry is keyed by the fnv1a32 hash of "RendererState" and points at the
    // renderer itself.
    for (u32 i = 0; i < app.systems.count; ++i)
        found |= app.systems.entries[i].name_hash == fnv1a32_cstr("RendererState") && app.systems.entries[i].pointer == r;
    EXPECT_TRUE(found);
    d.quality_mode = 1;
    EXPECT_EQ(init(d)->quality_mode, 1u);
}

}  // namespace

namespace {

// A shadow provider standing in for kx_shadows: it provides the SHADOW slot and four views.
RendererFeatureHandle test_shadows_add(RendererState* r, Allocator*, const RendererShadowDesc*) {
    RendererFeatureDesc d = feature_desc("kx_shadows");
    d.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    r->shadow_provider = h;
    r->shadow_view_count = 4;
    return h;
}

TEST_F(RendererInit, ShadowsSizeTheirBuffersFromTheProvidersViews) {
    RendererInitDesc d = {};
    d.shadows_enabled = 1;
    d.max_submesh_instances = 100;
    d.max_shadow_caster_instances = 50;
    // Without a provider, no shadow index buffer is made, but the shadow pipeline is still
    // created.
    RendererState* without = renderer_test_without_shadows([&] { return init(d); });
    EXPECT_EQ(without->shadow_indices, nullptr);  // no provider: nothing to size for
    EXPECT_GT(without->shadow_pipeline, 0xFFFFFFFFull);
    renderer_shadows_set_add_fn(test_shadows_add);
    RendererState* r = init(d);
    // The add function is reset right after this init, so later inits in the test fall back to the
    // renderer's own.
    renderer_shadows_set_add_fn(nullptr);
    EXPECT_EQ(renderer_lighting_slot_owned(r, RENDERER_LIGHTING_SLOT_SHADOW), renderer_find_feature(r, "kx_shadows"));
    ASSERT_NE(r->shadow_indices, nullptr);
    // 50 shadow caster instances times 4 views gives 200 entries.
    EXPECT_EQ(r->shadow_indices->max_count, 200u);
    for (u64 p : {r->shadow_pipeline, r->shadow_clear_pipeline, r->shadow_restore_pipeline}) {
        EXPECT_GT(p, 0xFFFFFFFFull);
        EXPECT_EQ(gpu_pipeline_state(GpuPipeline{(u32)p, (u32)(p >> 32)}), (u32)GPU_PIPELINE_READY);
    }
    // A default description has shadows off, so no shadow pipeline is made.
    EXPECT_EQ(init()->shadow_pipeline, 0u);
}

}  // namespace

namespace {

TEST_F(RendererInit, AFullEngineRegistryStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    display(64, 64);
    // This fills every registry slot with dummy ids, so the renderer's own registration at init
    // finds no room and stops.
    for (u32 i = 0; i < KX_ENGINE_SYSTEM_MAX; ++i) kx_app_register_system(&app, 1000 + i, &app);
    EXPECT_DEATH(init(), rx("assert triggered: engine system registry full (64 slots)"));
}

}  // namespace
