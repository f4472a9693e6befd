// The temporal feature and its anti-aliasing face: the jitter sequence and the projection it
// offsets, creation and registration, the resolve pass with its "_Params" over a history, camera
// cuts, resizes, the switch, and the hardware path with its failed re-creation.
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_settings.h"
#include "feat_temporal_support.h"
#include "test_support.h"

using namespace feat_test;

namespace feat_temporal_test {

// The radical inverse mirrors the digits of i about the point. 3 is 11 in base 2, giving 0.11 =
// 0.75. 3 is 10 in base 3, giving 0.01 = 1/9. 4 is 11 in base 3, giving 1/3 + 1/9 = 4/9. 0 gives
// 0.
TEST(TemporalJitter, HaltonPointsAndTheProjectionOffset) {
    struct Case {
        u32 i, base;
        f32 value;
    } radical[] = {{1, 2, 0.5f}, {2, 2, 0.25f}, {3, 2, 0.75f}, {4, 2, 0.125f}, {1, 3, 1.0f / 3}, {2, 3, 2.0f / 3}, {3, 3, 1.0f / 9},
                   {4, 3, 4.0f / 9}, {0, 2, 0.0f}};
    for (const Case& c : radical) EXPECT_FLOAT_EQ(temporal_radical_inverse(c.i, c.base), c.value) << c.i << " base " << c.base;

    f32 proj[16] = {}, jx, jy;
    // Frame index 0 of 16 phases on a 100 x 50 render.
    temporal_jitter(0, 16, 100, 50, proj, &jx, &jy);
    EXPECT_FLOAT_EQ(jx, 0.0f);  // the first point: (0.5 - 0.5, 1/3 - 0.5)
    EXPECT_FLOAT_EQ(jy, -1.0f / 6);
    EXPECT_FLOAT_EQ(proj[8], 0.0f);
    // The projection offset is -2 x jitter / size: -2 x (-1/6) / 50 = (1/3) / 50.
    EXPECT_FLOAT_EQ(proj[9], (1.0f / 3) / 50);
    f32 again[16] = {}, kx, ky;
    temporal_jitter(16, 16, 100, 50, again, &kx, &ky);  // the 17th frame repeats the first
    EXPECT_EQ(jx, kx);
    EXPECT_EQ(jy, ky);
    f32 second[16] = {};
    // Index 1 takes the second points: 0.25 - 0.5 and 2/3 - 0.5. Then -2 x (-0.25) / 100 gives 0.5
    // / 100.
    temporal_jitter(1, 16, 100, 50, second, &jx, &jy);
    EXPECT_FLOAT_EQ(jx, -0.25f);
    EXPECT_FLOAT_EQ(jy, 1.0f / 6);
    EXPECT_FLOAT_EQ(second[8], 0.5f / 100);
    EXPECT_FLOAT_EQ(second[9], -(1.0f / 3) / 50);
    // Only elements 8 and 9 change; the other fourteen keep their zero.
    for (u32 e = 0; e < 16; ++e) {
        if (e != 8 && e != 9) {
            EXPECT_EQ(second[e], 0.0f);
        }
    }
}

// make(1) starts the vendor before init and asks for the hardware upscaler.
struct Taa : TemporalFixture {
    RendererState* r = nullptr;
    TemporalFeature* f = nullptr;
    Camera camera = {};
    void make(b32 hardware = 0) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = 1;
        if (hardware) {
            ngx_started();
            d.start_hardware_upscaler = 1;
        }
        r = init(d);
        f = renderer_temporal_feature(r);
        ASSERT_NE(f, nullptr);
        compiled();
        camera_init(&camera, nullptr);
        camera_update(&camera, 1280, 720);
    }
    u64 history_color(u32 i) { return gpu_texture_bits(gpu_get_render_target_texture(f->taa.history[i], 0)); }
    // A resolve binds exactly one graphics constant buffer. If none is bound, 48 zero bytes (12
    // words) keep the word reads below inside the vector.
    std::vector<u8> params() {
        std::vector<std::string> cbv = recorded("SetGraphicsRootConstantBufferView");
        EXPECT_EQ(cbv.size(), 1u);
        return cbv.empty() ? std::vector<u8>(48, 0) : cbv_bytes(cbv[0], TAA_PARAMS_SIZE);
    }
};

// Software creation registers kx_taa (not kx_taau) at order -1000000 with flags 9, and makes it
// the jitter source. It has 16 phases, no mip bias and two full-size R11G11B10F histories.
TEST_F(Taa, AddsTheAntiAliasingFaceAsJitterSource) {
    make();
    EXPECT_EQ(f->mode, (u32)TEMPORAL_MODE_ANTI_ALIASING);
    RendererFeatureHandle h = renderer_find_feature(r, "kx_taa");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(renderer_find_feature(r, "kx_taau"), 0u);
    RendererFeatureSlot* s = renderer_feature_slot(r, h);
    EXPECT_EQ(s->order, -1000000);
    EXPECT_EQ(s->flags, 9u);
    EXPECT_EQ(r->jitter_source, h);
    EXPECT_EQ(f->taa.jitter_phases, 16u);
    EXPECT_FLOAT_EQ(f->taa.sharpness, 0.4f);
    EXPECT_EQ(f->taa.sharpening_on, 0u);
    EXPECT_EQ(f->taa.sharpened_output, 0u);
    EXPECT_EQ(f->taa.hardware_in_use, 0u);
    EXPECT_EQ(renderer_temporal_hw_active(r), 0u);
    EXPECT_EQ(r->lod_bias, 0.0f);
    for (u32 i = 0; i < 2; ++i) {
        GpuRenderTargetRecord* t = gpu_render_target_record(f->taa.history[i]);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width, 1280u);
        EXPECT_EQ(t->height, 720u);
        EXPECT_EQ(gpu_get_render_target_format(f->taa.history[i], 0), (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
    }
    // Without the G-buffer there is no temporal feature and no jitter source.
    RendererState* forward = init();
    EXPECT_EQ(renderer_temporal_feature(forward), nullptr);
    EXPECT_EQ(renderer_temporal_hw_active(forward), 0u);
    // The switch must be accepted on a renderer that has no temporal feature.
    renderer_temporal_set_enabled(forward, 0);
}

TEST_F(Taa, ResolvesIntoTheHistoryWithItsParams) {
    make();
    r->scene_params.exposure = 0.5f;
    std::vector<f32> proj = temporal_frame(r, &camera, 1.0f);
    EXPECT_FLOAT_EQ(r->frame->jitter[1], -1.0f / 6);
    // -2 x (-1/6) over the 720 height gives (1/3) / 720.
    EXPECT_FLOAT_EQ(proj[9], (1.0f / 3) / 720);
    // First frame: the previous history is cleared first, then one full-screen resolve.
    std::vector<std::string> passes = executed("OMSetRenderTargets");
    EXPECT_EQ(passes.size(), 2u);
    EXPECT_EQ(executed("ClearRenderTargetView").size(), 2u);
    EXPECT_EQ(executed("DrawInstanced"), std::vector<std::string>{"DrawInstanced 3 1 0 0"});
    std::vector<u8> k = params();
    // Word 0, the reset, and word 7, the exposure ratio, are both 1 on the first frame; the other
    // words are fixed constants.
    const f32 expected[8] = {1.0f, 0.03125f, 0.125f, 1.5f, 1.0f, 64.0f, 0.005f, 1.0f};
    for (u32 i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(word_f32(k, i), expected[i]) << "word " << i;
    EXPECT_EQ(word_u32(k, 8), 0u);
    for (u32 i = 9; i < 12; ++i) EXPECT_EQ(word_u32(k, i), 0u);
    EXPECT_EQ(r->post_color, history_color(0));
    EXPECT_FLOAT_EQ(r->frame->final_sharpen, 0.4f);
    // The final sharpen runs in mode 1 at 0.4 even though sharpening_on is 0.
    EXPECT_EQ(r->frame->final_sharpen_mode, 1u);

    // Second frame: no clear, reset 0, the exposure ratio, the next jitter index and history.
    r->scene_params.exposure = 1.0f;
    temporal_frame(r, &camera, 1.1f);
    EXPECT_EQ(executed("OMSetRenderTargets").size(), 1u);
    k = params();
    EXPECT_EQ(word_f32(k, 0), 0.0f);
    // The exposure ratio is 1.0 over the previous 0.5.
    EXPECT_FLOAT_EQ(word_f32(k, 7), 2.0f);
    EXPECT_EQ(word_u32(k, 8), 1u);
    EXPECT_EQ(r->post_color, history_color(1));

    // An exposure multiplier of 0 counts as 1.
    r->scene_params.exposure = 0.0f;
    temporal_frame(r, &camera, 1.2f);
    EXPECT_FLOAT_EQ(word_f32(params(), 7), 1.0f);
    // The histories alternate, so the third frame writes history 0 again.
    EXPECT_EQ(r->post_color, history_color(0));
}

// After five frames, a plain history reset leaves the jitter counter at 5. Only the cut restarts
// it, clears the history and sends the reset flag.
TEST_F(Taa, CameraCutRestartsHistoryAndJitter) {
    make();
    for (u32 i = 0; i < 5; ++i) temporal_frame(r, &camera, 1.0f + 0.1f * (f32)i);
    EXPECT_EQ(f->taa.frame_counter, 5u);
    r->scene_params.exposure = 0.25f;
    renderer_reset_feature_history(r, 1);  // not a cut: nothing restarts
    EXPECT_EQ(f->taa.frame_counter, 5u);
    renderer_camera_cut(r);
    r->scene_params.exposure = 0.5f;
    temporal_frame(r, &camera, 2.0f);
    EXPECT_FLOAT_EQ(r->frame->jitter[0], 0.0f);
    EXPECT_FLOAT_EQ(r->frame->jitter[1], -1.0f / 6);
    EXPECT_EQ(executed("OMSetRenderTargets").size(), 2u);  // the previous history is cleared
    std::vector<u8> k = params();
    EXPECT_EQ(word_f32(k, 0), 1.0f);
    // At the cut the ratio goes back to 1, although 0.25 to 0.5 would otherwise give 2.
    EXPECT_EQ(word_f32(k, 7), 1.0f);
    EXPECT_EQ(word_u32(k, 8), 0u);
}

TEST_F(Taa, ResizeKeepsOrRestartsTheHistory) {
    make();
    temporal_frame(r, &camera, 1.0f);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    RendererResizeInfo same = {1280, 720, 1280, 720};
    s->resize(r, &same, s->user);
    // A resize to the same size keeps the history. A smaller one drops it and rebuilds both
    // targets at 640 x 360.
    EXPECT_EQ(f->taa.history_valid, 1u);
    RendererResizeInfo smaller = {640, 360, 640, 360};
    s->resize(r, &smaller, s->user);
    EXPECT_EQ(f->taa.history_valid, 0u);
    EXPECT_EQ(gpu_render_target_record(f->taa.history[0])->width, 640u);
    EXPECT_EQ(gpu_render_target_record(f->taa.history[1])->height, 360u);
}

// When disabled, nothing is drawn, the HDR target stays the post colour and the final sharpen is
// off. Re-enabling resolves again on the next frame.
TEST_F(Taa, DisabledLeavesThePostColourAndSharpening) {
    make();
    renderer_temporal_set_enabled(r, 0);
    temporal_frame(r, &camera, 1.0f);
    EXPECT_TRUE(executed("DrawInstanced").empty());
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0)));
    EXPECT_EQ(r->frame->final_sharpen_mode, 0u);
    renderer_temporal_set_enabled(r, 1);
    temporal_frame(r, &camera, 1.1f);
    EXPECT_EQ(executed("DrawInstanced").size(), 1u);
}

TEST_F(Taa, HardwarePathAndItsFailedRecreationAtResize) {
    make(1);
    EXPECT_EQ(f->taa.hardware_in_use, 1u);
    EXPECT_EQ(renderer_temporal_hw_active(r), 1u);
    EXPECT_EQ(r->lod_bias, -0.5f);  // the texture mip bias of a jitter source with the hardware upscaler
    EXPECT_EQ(f->taa.history[0], 0u);  // nothing of the software path is made
    r->scene_params.exposure = 0.5f;
    temporal_frame(r, &camera, 1.0f);
    EXPECT_EQ(ngx.evaluations, 1u);
    EXPECT_EQ(ngx.last_evaluation.i["Reset"], 1);
    // The pre-exposure is 1 at the reset; on the next frame it is 1.0 / 0.5 = 2.
    EXPECT_FLOAT_EQ(ngx.last_evaluation.f["DLSS.Pre.Exposure"], 1.0f);
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_temporal_upscaler_value(f->taa.hardware_upscaler)));
    r->scene_params.exposure = 1.0f;
    temporal_frame(r, &camera, 1.1f);
    EXPECT_EQ(ngx.last_evaluation.i["Reset"], 0);
    EXPECT_FLOAT_EQ(ngx.last_evaluation.f["DLSS.Pre.Exposure"], 2.0f);  // over the exposure at the reset

    // The upscaler cannot be made again at the new size: the face falls back to its software path
    // with a warning and resolves the next frame there.
    ngx.create_fails = true;
    LogCapture log;
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    RendererResizeInfo smaller = {640, 360, 640, 360};
    // The resize is made while creation fails, so the software path's history targets must now
    // exist.
    s->resize(r, &smaller, s->user);
    EXPECT_TRUE(log.has("features", "taa: hardware upscaler creation failed at 640x360, software anti-aliasing instead"));
    EXPECT_EQ(f->taa.hardware_in_use, 0u);
    EXPECT_EQ(renderer_temporal_hw_active(r), 0u);
    ASSERT_NE(gpu_render_target_record(f->taa.history[0]), nullptr);
    // The software pipelines are compiled before its first frame.
    compiled();
    temporal_frame(r, &camera, 1.2f);
    EXPECT_EQ(executed("DrawInstanced").size(), 1u);
    // The resolve writes the history at the current index.
    EXPECT_EQ(r->post_color, history_color(f->taa.history_index));
}

// Device object counts are taken before the add. A refused add returns 0 and must leave every
// count as it was.
TEST_F(Taa, RefusedRegistrationReleasesTheFace) {
    make();
    GpuDevice* d = gpu_device();
    const u32 targets = d->render_targets.count, pipelines = d->pipelines.count, compute = d->compute_pipelines.count;
    RendererTemporalSettings s = {1, 0, 0, 0, 0};
    EXPECT_EQ(renderer_temporal_add(r, &r->allocator, &s), 0u);
    EXPECT_EQ(d->render_targets.count, targets);
    EXPECT_EQ(d->pipelines.count, pipelines);
    EXPECT_EQ(d->compute_pipelines.count, compute);
}

}  // namespace feat_temporal_test
