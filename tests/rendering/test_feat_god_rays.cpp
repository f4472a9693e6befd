// God rays: samples per pass, the sun's weight, the four passes with their 64-byte blocks, the
// input block when the sun is behind the camera, quality levels, the main-thread rule.
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_god_rays_test {

// The cases trace the rule: a zero sample count means 32 before dividing, so 0/2 gives 16 and 0/1
// gives 32; 10/2 = 5 is raised to a floor of 8; 64/2 = 32 and 9/1 = 9 pass through unchanged.
TEST(GodRaysMath, SamplesPerPass) {
    struct Case { u32 samples, divisor, expect; } cases[] = {{0, 2, 16}, {10, 2, 8}, {32, 1, 32}, {64, 2, 32}, {0, 1, 32}, {9, 1, 9}};
    for (const Case& c : cases) EXPECT_EQ(god_rays_samples_per_pass(c.samples, c.divisor), c.expect) << c.samples << "/" << c.divisor;
}

// The arguments read as a projected x, y and w. Any w at or below zero gives weight 0. Per the
// cases, x = 1.1 (0.55 from the centre in UV) still keeps full weight, x = 1.9 (0.95 in UV) gives
// none, and a small positive w of 0.15 lands halfway through the fade.
TEST(GodRaysMath, SunWeight) {
    EXPECT_FLOAT_EQ(god_rays_sun_weight(0, 0, 1), 1.0f);      // at the centre
    EXPECT_EQ(god_rays_sun_weight(0, 0, -1), 0.0f);           // behind the camera
    EXPECT_EQ(god_rays_sun_weight(0, 0, 0), 0.0f);            // at the camera plane
    EXPECT_EQ(god_rays_sun_weight(1.9f, 0, 1), 0.0f);         // beyond 0.9 from the centre in UV
    EXPECT_FLOAT_EQ(god_rays_sun_weight(1.1f, 0, 1), 1.0f);   // up to 0.55 in UV
    EXPECT_NEAR(god_rays_sun_weight(0, 0, 0.15f), 0.5f, 1e-5f);  // w fade: s(0.5)
}

// Fixture that builds a renderer with god rays enabled and optional params. make() must run before
// frame(), because frame() reads r.
struct GodRays : Feat4Fixture {
    RendererState* r = nullptr;
    GodRaysFeature* f = nullptr;
    Camera cam = test_camera(1280, 720);
    void make(const GodRaysParams* p = nullptr) {
        RendererInitDesc d = {};
        d.god_rays_enabled = 1;
        d.god_rays = p;
        r = init(d);
        // The feature is looked up by its registered name. Every later member access goes through
        // f, so the lookup has to succeed.
        f = feature<GodRaysFeature>(r, "kx_god_rays");
        ASSERT_NE(f, nullptr);
    }
    // Runs only the after-resolve phase, at a 1280 x 720 context that matches cam, so the pixel
    // sizes expected below follow from 1280 and 720.
    void frame() { run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, context(&cam, 1280, 720)); }
};

TEST_F(GodRays, RegistrationTargetsAndDefaults) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, 1000001);
    EXPECT_EQ(s->flags, 9u);
    EXPECT_EQ(s->pipeline_count, 5u);
    EXPECT_EQ(f->params.samples, 32u);
    EXPECT_EQ(f->downscale, 4u);
    EXPECT_EQ(f->sample_divisor, 2u);
    // With downscale 4 the shaft target is 1280/4 x 720/4 = 320 x 180. The sun target is a single
    // texel.
    EXPECT_EQ(target_size(f->target_a), std::make_pair(320u, 180u));
    EXPECT_EQ(target_size(f->target_sun), std::make_pair(1u, 1u));
    // The feature publishes the colour texture of target_a as its output, not target_b or the sun
    // target.
    EXPECT_EQ(s->outputs[0].published, gpu_texture_bits(gpu_get_render_target_texture(f->target_a, 0)));
}

TEST_F(GodRays, FourPassesWithTheirBlocks) {
    GodRaysParams p;
    god_rays_params_default(&p);
    p.samples = 10;
    p.intensity = 2.0f;
    make(&p);
    set_main_light(r, 0, 0, 1);  // light travels +z: the sun is straight ahead (-z)
    frame();
    // Every pass is a fullscreen triangle: 3 vertices, 1 instance, no offsets.
    std::vector<std::string> draws = executed("DrawInstanced");
    ASSERT_EQ(draws.size(), 4u);
    for (const std::string& d : draws) EXPECT_EQ(d, "DrawInstanced 3 1 0 0");
    // One GOD_RAYS_PASS_BLOCK_SIZE upload per pass, read back as 32-bit words. The words checked
    // in the loop are identical across all four passes.
    std::vector<std::vector<u8>> blocks = graphics_uploads(GOD_RAYS_PASS_BLOCK_SIZE);
    ASSERT_EQ(blocks.size(), 4u);
    for (u32 i = 0; i < 4; ++i) {
        // A sun straight ahead projects to the screen centre, UV (0.5, 0.5).
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 0), 0.5f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 1), 0.5f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 2), 1280.0f / 720.0f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 4), 0.85f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 5), 0.96f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 6), 8.0f);   // 10 / 2 raised to 8
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 7), 2.0f);   // weight 1 x intensity
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 8), 1e-5f);  // no sky distance
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 9), 0.75f);
        EXPECT_FLOAT_EQ(word_f32(blocks[i], 12), 12.0f);
        EXPECT_EQ(word_u32(blocks[i], 14), 0u);
        EXPECT_EQ(word_u32(blocks[i], 15), 0u);
        // The first three passes share word 3 = 1 and word 13 = 0. The fourth pass differs in
        // exactly those two words, as the checks after the loop show.
        if (i < 3) {
            EXPECT_EQ(word_u32(blocks[i], 3), 1u);
            EXPECT_EQ(word_f32(blocks[i], 13), 0.0f);
        }
    }
    EXPECT_FLOAT_EQ(word_f32(blocks[3], 3), 0.3f);
    EXPECT_FLOAT_EQ(word_f32(blocks[3], 13), 1.0f);
    // When the passes ran, the input block carries 1.0 in word 0 and the bindless index of
    // target_a's texture in word 1.
    const u8* in = block(r, "_KxGodRaysInput");
    EXPECT_FLOAT_EQ(word_f32(in, 0), 1.0f);
    EXPECT_EQ(word_u32(in, 1), gpu_get_bindless_index(gpu_get_render_target_texture(f->target_a, 0)));
}

TEST_F(GodRays, SkyDistanceGivesItsDepth) {
    GodRaysParams p;
    god_rays_params_default(&p);
    p.sky_distance = 100.0f;
    make(&p);
    set_main_light(r, 0, 0, 1);
    frame();
    std::vector<std::vector<u8>> blocks = graphics_uploads(GOD_RAYS_PASS_BLOCK_SIZE);
    ASSERT_EQ(blocks.size(), 4u);
    const f32* m = cam.proj.m;
    // The test projects a view-space point at z = -100 through the camera's projection: clip z =
    // m[10]*-100 + m[14] and clip w = m[11]*-100 + m[15]. The expected word 8 is z/w, with 1e-5 as
    // its floor.
    f32 z = m[10] * -100.0f + m[14], w = m[11] * -100.0f + m[15];
    EXPECT_FLOAT_EQ(word_f32(blocks[0], 8), z / w > 1e-5f ? z / w : 1e-5f);
    EXPECT_GT(word_f32(blocks[0], 8), 1e-5f);
}

// Each case must draw nothing and leave the input block off: 0.0 in word 0, and -1 (all bits set)
// in word 1.
TEST_F(GodRays, NothingDrawnLeavesTheBlockOff) {
    make();
    struct Case { f32 x, y, z; b32 camera; } cases[] = {
        {0, 0, -1, 1},  // the sun straight behind the camera
        {1, 0, 0, 1},   // at the camera plane
        {0, 0, 1, 0},   // no camera
    };
    for (const Case& c : cases) {
        set_main_light(r, c.x, c.y, c.z);
        run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, context(c.camera ? &cam : nullptr, 1280, 720));
        EXPECT_TRUE(executed("DrawInstanced").empty());
        const u8* in = block(r, "_KxGodRaysInput");
        EXPECT_EQ(word_f32(in, 0), 0.0f);
        EXPECT_EQ((i32)word_u32(in, 1), -1);
    }
    // No main light at all.
    r->scene_params.light_count = 0;
    frame();
    EXPECT_TRUE(executed("DrawInstanced").empty());
}

TEST_F(GodRays, QualityLevels) {
    make();
    set_main_light(r, 0, 0, 1);
    set_quality(r, 0);
    frame();
    // Quality 0 leaves the slot inactive, so no pass is recorded.
    EXPECT_FALSE(renderer_feature_slot(r, f->feature)->active);
    EXPECT_TRUE(executed("DrawInstanced").empty());
    set_quality(r, 3);
    // Quality 3 halves the downscale and drops the divisor to 1. The targets become 1280/2 x 720/2
    // = 640 x 360, and the sample word becomes 32/1 = 32.
    EXPECT_EQ(f->downscale, 2u);
    EXPECT_EQ(f->sample_divisor, 1u);
    EXPECT_EQ(target_size(f->target_b), std::make_pair(640u, 360u));
    frame();
    EXPECT_TRUE(renderer_feature_slot(r, f->feature)->active);
    EXPECT_EQ(executed("DrawInstanced").size(), 4u);
    std::vector<std::vector<u8>> blocks = graphics_uploads(GOD_RAYS_PASS_BLOCK_SIZE);
    EXPECT_FLOAT_EQ(word_f32(blocks[0], 6), 32.0f);
    set_quality(r, 2);
    EXPECT_EQ(f->downscale, 4u);
    // Zero intensity: not ready.
    f->params.intensity = 0;
    frame();
    EXPECT_FALSE(renderer_feature_slot(r, f->feature)->active);
}

TEST_F(GodRays, ResizeRemakesTheShaftTargets) {
    make();
    RendererResizeInfo info = {1001, 503, 1001, 503};
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    // The slot's resize callback is called directly. The expected 251 x 126 is 1001/4 and 503/4
    // rounded up, and the published output is refreshed to the new target_a.
    s->resize(r, &info, s->user);
    EXPECT_EQ(target_size(f->target_a), std::make_pair(251u, 126u));
    EXPECT_EQ(s->outputs[0].published, gpu_texture_bits(gpu_get_render_target_texture(f->target_a, 0)));
}

TEST_F(GodRays, PendingPipelinesDrawNothing) {
    make();
    set_main_light(r, 0, 0, 1);
    // The blur pipeline is made again and is still compiling.
    d3d12_shim_hold_pipeline_creation(1);
    GpuPipelineDesc d;
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
    builtin_fullscreen_desc(&d, "god_rays_blur", formats, 1);
    builtin_graphics_uniform(&d, "_Params", GOD_RAYS_PASS_BLOCK_SIZE);
    // The previous pipeline is kept in old and destroyed by the test itself, only after compiled()
    // has run. Once the new pipeline is ready, all four draws return.
    GpuPipeline old = f->pipelines[2];
    f->pipelines[2] = gpu_make_pipeline(&d);
    frame();
    EXPECT_TRUE(executed("DrawInstanced").empty());
    EXPECT_EQ(word_u32(block(r, "_KxGodRaysInput"), 1), 0xffffffffu);
    d3d12_shim_hold_pipeline_creation(0);
    compiled();
    gpu_destroy_pipeline(old);
    frame();
    EXPECT_EQ(executed("DrawInstanced").size(), 4u);
}

TEST_F(GodRays, MainThreadOnly) {
    make();
    // The death test runs in threadsafe style. Inside it, tctx_install(nullptr) removes the thread
    // context, so the add call hits its main-thread assert.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tctx_install(nullptr);
            renderer_god_rays_add(r, &r->allocator, nullptr);
        },
        rx("assert triggered: renderer_god_rays_add: main thread only"));
}

}  // namespace feat_god_rays_test
