// kx_sky: environment selection, the image-lighting chain, the ambient block and the skybox draw.
#include <gtest/gtest.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/features/sky/lighting_skybox.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "sky_test_support.h"

namespace test_feat_sky {

// SetUp keeps the renderer returned by init and its sky feature. It asserts the feature is
// non-null, so each test can dereference s without checking.
struct SkyFeatureTest : SkyFrameFixture {
    RendererState* r = nullptr;
    SkyFeature* s = nullptr;
    void SetUp() override {
        SkyFrameFixture::SetUp();
        r = init();
        s = renderer_sky_feature(r);
        ASSERT_NE(s, nullptr);
    }
};

TEST_F(SkyFeatureTest, CreationDefaults) {
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    EXPECT_EQ(slot->order, -1000000);
    // (1u << 3) | (1u << 4) is 24: the feature claims lighting slots 3 and 4.
    EXPECT_EQ(slot->lighting_slots, (1u << 3) | (1u << 4));
    EXPECT_NE(slot->record[RENDERER_PHASE_HDR_BACKGROUND], nullptr);
    // "kx_env" is already published as the IBL cube at creation, before any environment is set.
    EXPECT_EQ(sky_published(r, "kx_sky", "kx_env"), s->ibl.cube);
    // The reciprocal of the exposure at EV100 15.
    const MaterialProperty* intensity = sky_material_property(r, renderer_sky_skybox_material(r), "intensity");
    ASSERT_NE(intensity, nullptr);
    EXPECT_NEAR(intensity->value.f, 39321.6f, 0.01f);
    // The default environment and specular intensities equal the skybox material's default
    // intensity.
    EXPECT_NEAR(s->env_intensity, 39321.6f, 0.01f);
    EXPECT_NEAR(s->specular_intensity, 39321.6f, 0.01f);
    const MaterialProperty* tint = sky_material_property(r, renderer_sky_skybox_material(r), "tint");
    ASSERT_NE(tint, nullptr);
    // Only the first and last tint components are checked, and both are 1.
    EXPECT_EQ(tint->value.v4[0], 1.0f);
    EXPECT_EQ(tint->value.v4[3], 1.0f);
    EXPECT_EQ(s->skybox_material, 0u);  // nothing drawn until a skybox is selected
}

// As read here, the 32-byte ambient block holds the IBL index as an i32 at offset 0, where -1
// means none. Offsets 4 and 8 hold two intensities multiplied by the current exposure. Offset 12
// holds the sun flag, and a sun vector value sits at offset 20.
TEST_F(SkyFeatureTest, AmbientInputReportsNoImageLightingBeforeAnEnvironment) {
    run(r);
    const u8* a = sky_block(r, "_KxAmbientInput");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sky_block_size(r, "_KxAmbientInput"), 32u);
    EXPECT_EQ(sky_i32(a, 0), -1);
    const f32 exposure = renderer_get_exposure(r);
    // Both intensities are the default 39321.6 scaled by the exposure, so the block stores exposed
    // values, not raw ones.
    EXPECT_FLOAT_EQ(sky_f32(a, 4), exposure * 39321.6f);
    EXPECT_FLOAT_EQ(sky_f32(a, 8), exposure * 39321.6f);
    EXPECT_EQ(sky_u32(a, 12), 0u);
    // The block only changes on the next run. After the sun is set with {1, 2, 3}, offset 20 reads
    // 2 * exposure: the vector's second component scaled by exposure.
    renderer_sky_set_sun(r, 1, v3{1.0f, 2.0f, 3.0f});
    run(r);
    a = sky_block(r, "_KxAmbientInput");
    EXPECT_EQ(sky_u32(a, 12), 1u);
    EXPECT_FLOAT_EQ(sky_f32(a, 20), 2.0f * exposure);
}

// A cube of the IBL size with mips is read as it is: five dispatches; anything else first builds
// the nine-mip source chain.
TEST_F(SkyFeatureTest, PrefilterReadsAFullCubeDirectlyElseTheSourceChain) {
    // Each case gives a cube size, its mip count, whether the caller asks to read it directly, and
    // how many source-chain dispatches are expected before the five IBL ones. Direct reading needs
    // all three: the caller asks for it, the size is 256 and the cube has 9 mips. Any one missing
    // means the chain is built.
    struct Case {
        u32 size, mips;
        b32 use_directly;
        u32 chain_dispatches;
    } cases[] = {{256, 9, 1, 0}, {256, 9, 0, 9}, {128, 8, 1, 9}, {256, 1, 1, 9}};
    // These are the five IBL mip dispatches, halving from 32x32 thread groups to 2x2, over 6
    // faces.
    const std::vector<std::string> ibl = {"Dispatch 32 32 6", "Dispatch 16 16 6", "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6"};
    // Waiting for and polling compile jobs makes the compute pipelines ready, so the traced
    // dispatches are real.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    for (const Case& c : cases) {
        u64 cube = sky_cube(c.size, c.mips);
        s->ibl.prefiltered = 0;
        // Clearing the trace means only this frame's dispatches are compared.
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        EXPECT_TRUE(lighting_skybox_prefilter(&s->ibl, cube, c.use_directly));
        gpu_end_frame();
        std::vector<std::string> d = dispatches(work_trace());
        std::vector<std::string> expected;
        for (u32 i = 0; i < c.chain_dispatches; ++i) {
            // Chain level i covers 256 >> i texels per side in groups of 8, rounded up. Level 0
            // gives (256+7)/8 = 32 and level 8 gives (1+7)/8 = 1. The expected chain is always
            // based on 256, even for the 128 cube.
            u32 g = ((256u >> i) + 7) / 8;
            expected.push_back("Dispatch " + std::to_string(g) + " " + std::to_string(g) + " 6");
        }
        // Any chain dispatches come before the five IBL dispatches.
        expected.insert(expected.end(), ibl.begin(), ibl.end());
        // The case's fields are streamed on failure to identify it.
        EXPECT_EQ(d, expected) << c.size << " " << c.mips << " " << c.use_directly;
        // The same source again is a no-op.
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        EXPECT_TRUE(lighting_skybox_prefilter(&s->ibl, cube, c.use_directly));
        gpu_end_frame();
        EXPECT_TRUE(dispatches(work_trace()).empty());
        gpu_destroy_texture(sky_texture(cube));
    }
    // After the cases that built it, the source chain keeps nine mips.
    EXPECT_EQ(s->ibl.src_chain_mips, 9u);
}

TEST_F(SkyFeatureTest, SetTextureThenClearEnvironment) {
    u64 cube = sky_cube(64, 1);
    // The 2.0 appears at once on the standard skybox's intensity. The 3.0 reaches offset 8 of the
    // ambient block only after a run, scaled by exposure.
    renderer_set_sky_environment_texture(r, cube, 2.0f, 3.0f, 0.0f);
    EXPECT_EQ(s->pending_env, cube);
    EXPECT_FLOAT_EQ(sky_material_property(r, s->standard_skybox, "intensity")->value.f, 2.0f);
    // The run consumes the pending texture and keeps it as the remembered environment.
    run(r);
    EXPECT_EQ(s->pending_env, 0u);
    EXPECT_EQ(s->remembered_env, cube);
    EXPECT_NE(s->ibl_index, -1);
    EXPECT_EQ(sky_published(r, "kx_sky", "kx_env"), s->ibl.cube);
    EXPECT_EQ(s->skybox_material, 0u);  // a texture from the settings does not select the skybox
    const u8* a = sky_block(r, "_KxAmbientInput");
    EXPECT_EQ(sky_i32(a, 0), s->ibl_index);
    EXPECT_FLOAT_EQ(sky_f32(a, 8), 3.0f * renderer_get_exposure(r));

    renderer_set_skybox_material(r, renderer_sky_skybox_material(r));
    // Selecting the skybox explicitly sets skybox_material to the standard skybox.
    EXPECT_EQ(s->skybox_material, s->standard_skybox);
    // Null assets and a null environment clear the index, the publication, the skybox choice and
    // the remembered texture at once, without waiting for a run.
    renderer_set_environment(r, nullptr, nullptr);
    EXPECT_EQ(s->ibl_index, -1);
    EXPECT_EQ(sky_published(r, "kx_sky", "kx_env"), 0u);
    EXPECT_EQ(s->skybox_material, 0u);
    EXPECT_EQ(s->remembered_env, 0u);
    run(r);
    // Only after the next run does the ambient block report no IBL again.
    EXPECT_EQ(sky_i32(sky_block(r, "_KxAmbientInput"), 0), -1);
    gpu_destroy_texture(sky_texture(cube));
}

TEST_F(SkyFeatureTest, InvalidTextureChangesNothing) {
    // A zero texture handle is ignored entirely: nothing becomes pending, and the 2.0 intensities
    // are not applied.
    renderer_set_sky_environment_texture(r, 0, 2.0f, 2.0f, 2.0f);
    EXPECT_EQ(s->pending_env, 0u);
    EXPECT_NEAR(s->env_intensity, 39321.6f, 0.01f);
}

TEST_F(SkyFeatureTest, CaptureTakesPrecedenceAndDetachingBringsBackTheEnvironment) {
    u64 env = sky_cube(64, 1);
    u64 capture = sky_cube(256, 1);
    renderer_set_sky_environment_texture(r, env, 1.0f, 1.0f, 0.0f);
    run(r);
    ASSERT_EQ(s->ibl.last_source, env);
    // Attaching a capture inside a frame prefilters it during the call itself. last_source is the
    // capture and capture_pending is 0 as soon as it returns.
    gpu_begin_frame();
    renderer_sky_set_capture(r, capture, 5.0f, 0);
    gpu_end_frame();
    EXPECT_EQ(s->ibl.last_source, capture);
    EXPECT_EQ(s->capture_pending, 0);
    run(r);
    // The capture's intensity of 5 replaces the environment's at offset 8.
    EXPECT_FLOAT_EQ(sky_f32(sky_block(r, "_KxAmbientInput"), 8), 5.0f * renderer_get_exposure(r));
    // A set environment waits while the capture is attached.
    u64 other = sky_cube(32, 1);
    renderer_set_sky_environment_texture(r, other, 1.0f, 1.0f, 0.0f);
    // While the capture is attached, the run leaves the newly set texture pending and keeps
    // prefiltering from the capture.
    run(r);
    EXPECT_EQ(s->ibl.last_source, capture);
    // Detaching happens outside a frame, so the fallback is queued rather than prefiltered here.
    renderer_sky_set_capture(r, 0, 0.0f, 0);
    EXPECT_EQ(s->capture, 0u);
    EXPECT_EQ(s->pending_env, other);  // pending wins over the remembered one
    run(r);
    EXPECT_EQ(s->ibl.last_source, other);
    // Detaching with only the remembered environment prefilters it anew.
    gpu_begin_frame();
    renderer_sky_set_capture(r, capture, 5.0f, 1);
    gpu_end_frame();
    renderer_sky_set_capture(r, 0, 0.0f, 0);
    // Detaching re-queues the remembered environment as pending, so the next run prefilters it
    // again.
    EXPECT_EQ(s->pending_env, other);
    run(r);
    EXPECT_EQ(s->ibl.last_source, other);
    for (u64 t : {env, capture, other}) gpu_destroy_texture(sky_texture(t));
}

TEST_F(SkyFeatureTest, DetachingWithNothingToFallBackOnClearsTheImageLighting) {
    u64 capture = sky_cube(256, 1);
    gpu_begin_frame();
    renderer_sky_set_capture(r, capture, 1.0f, 0);
    gpu_end_frame();
    // The capture alone, prefiltered inside the frame, gives the feature an IBL index.
    EXPECT_NE(s->ibl_index, -1);
    renderer_sky_set_capture(r, 0, 0.0f, 0);
    // With no pending or remembered environment, detaching clears the index and the "kx_env"
    // publication immediately.
    EXPECT_EQ(s->ibl_index, -1);
    EXPECT_EQ(sky_published(r, "kx_sky", "kx_env"), 0u);
    gpu_destroy_texture(sky_texture(capture));
}

TEST_F(SkyFeatureTest, SkyboxDrawsAFullScreenTriangleWithTheViewRays) {
    // This is the baseline trace before any skybox is selected.
    std::vector<std::string> before = run(r);
    renderer_set_skybox_material(r, renderer_sky_skybox_material(r));
    // Waiting for compile jobs lets the skybox pipeline exist, so its draw is recorded.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    std::vector<std::string> after = run(r);
    // The helper counts three-vertex, single-instance draws. Selecting the skybox adds exactly one
    // such full-screen triangle.
    auto count = [](const std::vector<std::string>& w) {
        u32 n = 0;
        for (const std::string& l : w) n += l == "DrawInstanced 3 1 0 0";
        return n;
    };
    EXPECT_EQ(count(after), count(before) + 1);
    const u8* v = sky_block(r, "_KxSkyView");
    ASSERT_NE(v, nullptr);
    mat4 view = camera.view;
    // Zeroing elements 12 to 14 removes the view's translation. The expected block is then the
    // inverse of proj * view from rotation only, so the rays depend on orientation alone.
    view.m[12] = view.m[13] = view.m[14] = 0.0f;
    mat4 pv = mat4_mul(&camera.proj, &view);
    mat4 inv = mat4_inverse(&pv);
    // All 64 bytes, the 16 floats of the matrix, must match exactly.
    EXPECT_EQ(memcmp(v, &inv, 64), 0);
}

TEST_F(SkyFeatureTest, FatalMessages) {
    // The "threadsafe" death-test style runs each EXPECT_DEATH in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This is a handle to an environment asset that was never loaded, with intensity 1.
    RendererEnvironment e = {0x100000001ull, 1.0f};
    EXPECT_DEATH(renderer_set_environment(r, nullptr, &e), "assert triggered: renderer_set_environment: environment asset not loaded");
    MaterialDesc* d = new MaterialDesc();
    const ShaderVariantBlobAsset* variant = (const ShaderVariantBlobAsset*)builtin_standard_skybox_variant();
    ShaderPipelineStateBlob state = {};
    // The desc's pipeline is filled from the builtin skybox variant's "depth_sky" reflection, then
    // depth testing is switched on to trip the assert.
    renderer_read_shader_reflection(variant, "depth_sky", &state, &d->pipeline);
    d->pipeline.depth_test = 1;
    u64 m = renderer_create_material(r, d);
    EXPECT_DEATH(renderer_set_skybox_material(r, m),
                 "assert triggered: skybox material has depth or cull enabled; call renderer_finalize_skybox_material_pipeline on its "
                 "MaterialDesc->pipeline before renderer_create_material");
    // Finalizing the pipeline clears depth_test, which is what the assert message asks callers to
    // do.
    renderer_finalize_skybox_material_pipeline(d);
    EXPECT_EQ(d->pipeline.depth_test, 0u);
    delete d;
}

}  // namespace test_feat_sky
