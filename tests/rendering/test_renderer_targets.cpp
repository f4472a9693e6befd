// The renderer's targets and the hardware upscaler: the HDR, structure and default depth targets,
// their resize, and the render size an answering upscaler (a recording NGX table) gives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_targets.h"
#include "engine/rendering/renderer_uniforms.h"
#include "renderer_test_support.h"

// A map-backed definition of the parameter block that the fake NGX table reads and writes, keyed
// by parameter name.
struct NgxParameters {
    std::map<std::string, u32> ui;
    std::map<std::string, i32> i;
    std::map<std::string, void*> pointers;
};
struct NgxFeature {
    int id;
};

namespace {

using RendererTargets = RendererFixture;

const GpuRenderTargetRecord* target(u64 handle) { return gpu_render_target_record(handle); }

TEST_F(RendererTargets, TheHdrTargetFollowsTheShadingPath) {
    display(640, 360);
    // Without the G-buffer the HDR target has one R11G11B10F attachment and keeps the requested
    // samples. The G-buffer path forces one sample and adds further attachments. At half scale,
    // where TAAU is on, it holds six.
    struct Case { u32 gbuffer; f32 scale; u32 samples; const char* label; std::vector<u32> formats; u32 sample_count; } cases[] = {
        {0, 1.0f, 4, "renderer: hdr target", {GPU_TEXTURE_FORMAT_R11G11B10F}, 4},
        {1, 1.0f, 4, "renderer: hdr gbuffer target", {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RGBA8}, 1},
        {1, 0.5f, 1, "renderer: hdr gbuffer target",
         {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RG8, GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R8,
          GPU_TEXTURE_FORMAT_R11G11B10F},
         1},
    };
    for (const Case& c : cases) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = c.gbuffer;
        d.render_scale = c.scale;
        d.sample_count = c.samples;
        d.clear_color[0] = 1.0f;
        d.clear_color[3] = 0.5f;
        RendererState* r = init(d);
        const GpuRenderTargetRecord* t = target(r->hdr_target);
        ASSERT_NE(t, nullptr) << c.label;
        EXPECT_STREQ(t->label, c.label);
        EXPECT_EQ(t->width, r->render_width);
        EXPECT_EQ(t->height, r->render_height);
        EXPECT_EQ(t->sample_count, c.sample_count);
        ASSERT_EQ(t->color_attachment_count, (u32)c.formats.size());
        for (u32 i = 0; i < t->color_attachment_count; ++i) EXPECT_EQ(t->color_formats[i], c.formats[i]) << c.label << " " << i;
        EXPECT_EQ(t->clear_color[0], 1.0f);
        EXPECT_EQ(t->clear_color[3], 0.5f);
        // With shadows off, the default depth target is a one-pixel-wide, depth-only target.
        const GpuRenderTargetRecord* depth = target(r->default_depth_target);
        ASSERT_NE(depth, nullptr);
        EXPECT_STREQ(depth->label, "renderer: default depth (shadow off)");
        EXPECT_EQ(depth->width, 1u);
        EXPECT_EQ(depth->depth_only, 1u);
        // None of these configurations requests GTAO, so no structure target exists and its handle
        // stays 0.
        EXPECT_EQ(r->structure_target, 0u);
    }
}

TEST_F(RendererTargets, TheStructureTargetAndTheResize) {
    display(800, 600);
    RendererInitDesc d = {};
    // GTAO together with the depth prepass is what makes the structure target appear in this test.
    d.gtao_enabled = 1;
    d.depth_prepass = 1;
    RendererState* r = init(d);
    const GpuRenderTargetRecord* s = target(r->structure_target);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->label, "renderer: structure target");
    EXPECT_EQ(s->color_attachment_count, 1u);
    EXPECT_EQ(s->sample_count, 1u);
    EXPECT_EQ(s->width, 800u);
    r->render_scale = 0.5f;
    renderer_apply_resize(r);
    EXPECT_EQ(target(r->hdr_target)->width, 400u);
    EXPECT_EQ(target(r->hdr_target)->height, 300u);
    // Applying the resize recreates both the HDR target and the structure target at the new render
    // size of 400x300.
    EXPECT_EQ(target(r->structure_target)->width, 400u);
}

// A recording NGX table that answers two thirds of the output and the range the test sets.
NgxParameters g_caps;
// Start-up, parameter allocation, release and shutdown all succeed. Creating or evaluating a
// feature fails, so only the size queries can answer.
NgxResult fake_init(const char*, u32, const char*, const u16*, ID3D12Device*, const NgxFeatureInfo*, u32) { return NGX_RESULT_SUCCESS; }
NgxResult fake_caps(NgxParameters** out) {
    *out = &g_caps;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_allocate(NgxParameters** out) {
    *out = &g_caps;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_destroy(NgxParameters*) { return NGX_RESULT_SUCCESS; }
NgxResult fake_create(ID3D12GraphicsCommandList*, u32, NgxParameters*, NgxFeature**) { return NGX_RESULT_FAIL; }
NgxResult fake_evaluate(ID3D12GraphicsCommandList*, NgxFeature*, NgxParameters*, void*) { return NGX_RESULT_FAIL; }
NgxResult fake_release(NgxFeature*) { return NGX_RESULT_SUCCESS; }
NgxResult fake_shutdown(ID3D12Device*) { return NGX_RESULT_SUCCESS; }
void fake_set_ui(NgxParameters* p, const char* n, u32 v) { p->ui[n] = v; }
void fake_set_i(NgxParameters* p, const char* n, i32 v) { p->i[n] = v; }
// Float and resource parameters are discarded. Only the u32 and i32 parameters are stored.
void fake_set_f(NgxParameters*, const char*, f32) {}
void fake_set_resource(NgxParameters*, const char*, ID3D12Resource*) {}
// A name that was never set fails the lookup, so an unset range parameter reads as absent.
NgxResult fake_get_ui(NgxParameters* p, const char* n, u32* out) {
    auto it = p->ui.find(n);
    if (it == p->ui.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_get_i(NgxParameters* p, const char* n, i32* out) {
    auto it = p->i.find(n);
    if (it == p->i.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_get_pointer(NgxParameters* p, const char* n, void** out) {
    auto it = p->pointers.find(n);
    if (it == p->pointers.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
// Answers two thirds of the output: 1920x1080 gives 1280x720. The map's operator[] reads an unset
// Width or Height as 0.
NgxResult fake_optimal(NgxParameters* p) {
    p->ui["OutWidth"] = p->ui["Width"] * 2 / 3;
    p->ui["OutHeight"] = p->ui["Height"] * 2 / 3;
    return NGX_RESULT_SUCCESS;
}
// The entries are positional, so their order must match the field order of NgxApi.
const NgxApi fake_api = {fake_init,    fake_caps,    fake_allocate, fake_destroy, fake_create,       fake_evaluate, fake_release,   fake_shutdown,
                         fake_set_ui,  fake_set_i,   fake_set_f,    fake_set_resource, fake_get_ui,  fake_get_i,    fake_get_pointer};

struct RendererUpscaler : RendererFixture {
    // A stand-in NVIDIA adapter whose NGX start-up has finished with DLSS available.
    void SetUp() override {
        gpu_test_app_data();
        gpu_test_main_lane();
        // The device is shut down before the shim is reset, so its objects are given back to the
        // shim that made them.
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        D3d12ShimAdapter a = *d3d12_shim_default_adapter();
        a.vendor_id = 0x10DE;
        d3d12_shim_set_adapters(&a, 1);
        GpuInitDesc desc = gpu_test_desc();
        ASSERT_NE(gpu_init(&desc), nullptr);
        // g_caps is global and shared by every fake, so each test starts from a fresh copy holding
        // only availability and the optimal-size callback.
        g_caps = NgxParameters();
        g_caps.i["SuperSampling.Available"] = 1;
        g_caps.pointers["DLSSOptimalSettingsCallback"] = (void*)&fake_optimal;
        gpu_ngx_set_api(&fake_api);
        gpu_temporal_upscaler_start();
        ASSERT_TRUE(gpu_temporal_upscaler_ready());
    }
    void TearDown() override {
        // The fake table is removed before the fixture's own teardown, so later tests do not call
        // into it.
        gpu_ngx_set_api(nullptr);
        RendererFixture::TearDown();
    }
    // Builds a G-buffer description with the hardware upscaler on at the given quality, asking for
    // it to be started at init.
    RendererInitDesc desc(u32 quality) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = 1;
        d.hardware_upscaler = 1;
        d.hardware_upscaler_quality = quality;
        d.start_hardware_upscaler = 1;
        return d;
    }
};

// A live target with a depth attachment does not lack depth; one whose depth is gone does; a
// null or destroyed handle is not live and gives 0.
TEST_F(RendererTargets, LacksDepthOnlyForALiveTargetWithoutDepth) {
    RendererState* r = init();
    // The HDR target made by init has a depth attachment, so it does not lack depth.
    EXPECT_EQ(renderer_target_lacks_depth(r->hdr_target), 0u);
    GpuRenderTargetDesc desc = {};
    desc.label = "lacks_depth";
    desc.width = 16;
    desc.height = 16;
    desc.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(renderer_target_lacks_depth(t), 0u);
    GpuRenderTargetRecord* rec = gpu_render_target_record(t);
    const GpuTexture depth = rec->depth_texture;
    // Only the record's depth texture is cleared. It is put back before the target is destroyed,
    // so the destroy releases the real depth texture.
    rec->depth_texture = GpuTexture{0, 0};  // a target made without a depth attachment
    EXPECT_EQ(renderer_target_lacks_depth(t), 1u);
    rec->depth_texture = depth;
    gpu_destroy_render_target(t);
    // After the destroy the handle is no longer live, so the check gives 0.
    EXPECT_EQ(renderer_target_lacks_depth(t), 0u);
    EXPECT_EQ(renderer_target_lacks_depth(0), 0u);
}

TEST_F(RendererUpscaler, AnAnsweringUpscalerGivesItsOptimalSize) {
    display(1920, 1080);
    RendererState* r = init(desc(2));
    EXPECT_EQ(r->upscaler_started, 1u);
    // The answering upscaler's 1280x720 replaces the 1129 the factor table gives for the same
    // quality.
    EXPECT_EQ(r->render_width, 1280u);
    EXPECT_EQ(r->render_height, 720u);
    EXPECT_EQ(r->taau_enabled, 1u);
    // Disabled, it is not asked: the factor table gives the size.
    RendererInitDesc d = desc(2);
    d.upscaler_disabled = 1;
    RendererState* own = init(d);
    EXPECT_EQ(own->upscaler_started, 0u);
    EXPECT_EQ(own->render_width, 1129u);
}

TEST_F(RendererUpscaler, ASizeOutsideTheUpscalersRangeIsClamped) {
    display(1920, 1080);
    g_caps.ui["DLSS.Get.Dynamic.Min.Render.Width"] = 1400;
    g_caps.ui["DLSS.Get.Dynamic.Min.Render.Height"] = 800;
    g_caps.ui["DLSS.Get.Dynamic.Max.Render.Width"] = 1920;
    g_caps.ui["DLSS.Get.Dynamic.Max.Render.Height"] = 1080;
    LogCapture log;
    RendererState* r = init(desc(3));
    // The fake answers 1280x720 whatever the quality. That answer is below the 1400x800 minimum,
    // so both sides are raised to the minimum and the clamp is logged.
    EXPECT_EQ(r->render_width, 1400u);
    EXPECT_EQ(r->render_height, 800u);
    EXPECT_TRUE(log.has("rendering",
                        "renderer: render size 1280x720 is outside the hardware upscaler's 1400x800..1920x1080 for 1920x1080, clamped to "
                        "1400x800"));
}

TEST_F(RendererTargets, ComputeBlocksBindWhenAFeatureSetThemLargeEnough) {
    RendererState* r = init();
    RendererFeatureDesc f = feature_desc("compute");
    RendererFeatureHandle h = renderer_add_feature(r, &f);
    u8 bytes[32] = {};
    renderer_set_uniforms(r, h, "_ComputeParams", bytes, 32);
    // Binding named compute uniforms needs an open frame and an applied compute pipeline, so both
    // are set up first.
    gpu_begin_frame();
    gpu_apply_compute_pipeline(r->grade_lut_pipeline);
    EXPECT_EQ(renderer_apply_compute_named_uniforms(r, fnv1a32_cstr("_Nobody"), 0, 16), 0u);
    EXPECT_EQ(renderer_apply_compute_named_uniforms(r, fnv1a32_cstr("_KxFogInput"), 0, 16), 0u);  // the renderer's default
    // A block succeeds only when some feature set it under that name hash with at least the size
    // the pipeline declares. A name nobody set, and the renderer's own default block, give 0.
    EXPECT_EQ(renderer_apply_compute_named_uniforms(r, fnv1a32_cstr("_ComputeParams"), 0, 32), 1u);
    LogCapture log;
    // The feature set 32 bytes but the pipeline declares 64, so nothing binds and the log names
    // the block by its hash in hex.
    EXPECT_EQ(renderer_apply_compute_named_uniforms(r, fnv1a32_cstr("_ComputeParams"), 0, 64), 0u);
    char line[160];
    snprintf(line, sizeof line, "renderer_apply_compute_named_uniforms: block %x holds 32 bytes, the pipeline declares 64",
             fnv1a32_cstr("_ComputeParams"));
    EXPECT_TRUE(log.has("rendering", line));
    gpu_end_frame();
}

}  // namespace
