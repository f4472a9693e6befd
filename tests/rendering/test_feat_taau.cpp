// Temporal upscaling: jitter phases, the creation's choice of implementation with its log line,
// the desktop and mobile pass orders with their "_Params", resets, promotion to the hardware
// upscaler, the hardware re-creation that fails at a resize, and a frame without a camera.
#include <math.h>

#include <thread>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_settings.h"
#include "feat_temporal_support.h"
#include "test_support.h"

namespace feat_taau_test {

using namespace feat_test;

// Each in-range case equals 8 divided by the scale squared: 8 / (4/9) = 18, 8 / 0.25 = 32 and 8 /
// 0.0625 = 128. A scale of 1 or more, zero, or a negative scale all give 8.
TEST(TaauPhases, FromTheRenderScale) {
    struct Case {
        f32 scale;
        u32 n;
    } cases[] = {{1.0f, 8}, {2.0f / 3.0f, 18}, {0.5f, 32}, {1.5f, 8}, {0.0f, 8}, {-0.5f, 8}, {0.25f, 128}};
    for (const Case& c : cases) EXPECT_EQ(taau_jitter_phases(c.scale), c.n) << c.scale;
}

struct Taau : TemporalFixture {
    RendererState* r = nullptr;
    TemporalFeature* f = nullptr;
    Camera camera = {};
    // A renderer at render scale 0.5 of the 1280 x 720 display.
    void make(u32 start_hardware, u32 mobile = 0, u32 desktop_forced = 0, u32 disabled = 0) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = 1;
        d.render_scale = 0.5f;
        // As the creation cases show, temporal_option_1 asks for the mobile upscaler and
        // temporal_option_2 forces the desktop one over it.
        d.start_hardware_upscaler = start_hardware;
        d.upscaler_disabled = disabled;
        d.temporal_option_1 = mobile;
        d.temporal_option_2 = desktop_forced;
        r = init(d);
        f = renderer_temporal_feature(r);
        ASSERT_NE(f, nullptr);
        compiled();
        camera_init(&camera, nullptr);
        camera_update(&camera, 1280, 720);
    }
    // Builds the software dispatch list expected for a w x h render, using 8 x 8 groups rounded
    // up. The mobile path skips the reactive mask and the depth clip.
    static std::vector<std::string> dispatches_for(u32 w, u32 h, b32 mobile) {
        std::vector<std::string> d;
        // For 640 x 360 this gives (640 + 7) / 8 = 80 and (360 + 7) / 8 = 45.
        auto groups = [](u32 a, u32 b) { return "Dispatch " + std::to_string((a + 7) / 8) + " " + std::to_string((b + 7) / 8) + " 1"; };
        d.push_back(groups(w, h));                 // scatter
        if (!mobile) d.push_back(groups(w, h));    // reactive mask
        d.push_back(groups(w, h));                 // luma level 0
        u32 mips = 1;
        // Counts the levels of a full chain on the longer side. 640 halves nine times down to 1
        // (320, 160, 80, 40, 20, 10, 5, 2, 1), so mips is 10.
        for (u32 m = w > h ? w : h; m > 1; m >>= 1) ++mips;
        // One downsample per level from 1 to mips - 1, with each side halved and held at 1. Level
        // 9 of 640 x 360 is 1 x 0, which is dispatched as 1 x 1.
        for (u32 i = 1; i < mips; ++i) d.push_back(groups((w >> i) ? w >> i : 1, (h >> i) ? h >> i : 1));
        d.push_back("Dispatch 1 1 1");             // exposure
        if (!mobile) d.push_back(groups(w, h));    // depth clip
        d.push_back(groups(w, h));                 // lock
        return d;
    }
};

// Each case sets the request, the disable flag, vendor availability, creation failure, mobile and
// forced desktop. It then checks the logged line and which path runs.
TEST_F(Taau, CreationChoosesAndLogs) {
    struct Case {
        u32 start, disabled, available, fails, mobile, desktop_forced;
        const char* line;
        u32 hardware, mobile_in_use;
    } cases[] = {
        {0, 0, 1, 0, 0, 0, "taau: software desktop upscaler 640x360 -> 1280x720 (hardware not requested)", 0, 0},
        {1, 1, 1, 0, 0, 0, "taau: software desktop upscaler 640x360 -> 1280x720 (hardware not requested)", 0, 0},
        {1, 0, 0, 0, 0, 0, "taau: software desktop upscaler 640x360 -> 1280x720 (hardware unsupported)", 0, 0},
        {1, 0, 1, 1, 0, 0, "taau: software desktop upscaler 640x360 -> 1280x720 (hardware creation failed)", 0, 0},
        {1, 0, 1, 0, 0, 0, "taau: hardware upscaler 640x360 -> 1280x720, input range 0x0..0x0", 1, 0},
        {0, 0, 0, 0, 1, 0, "taau: software mobile upscaler 640x360 -> 1280x720 (hardware not requested)", 0, 1},
        {0, 0, 0, 0, 1, 1, "taau: software desktop upscaler 640x360 -> 1280x720 (hardware not requested)", 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();  // a fresh device: the vendor start-up runs once per device
        ngx.available = c.available;
        ngx.create_fails = c.fails;
        // The vendor starts only for a requested, non-disabled upscaler. When hardware is
        // disabled, the log reads "not requested" even though the vendor is available.
        if (c.start && !c.disabled) ngx_started();
        LogCapture log;
        make(c.start, c.mobile, c.desktop_forced, c.disabled);
        EXPECT_TRUE(log.has("features", c.line)) << c.line;
        EXPECT_EQ(renderer_find_feature(r, "kx_taau"), f->feature);
        EXPECT_EQ(f->mode, (u32)TEMPORAL_MODE_UPSCALING);
        EXPECT_EQ(f->taau.hardware_in_use, c.hardware) << c.line;
        EXPECT_EQ(renderer_temporal_hw_active(r), c.hardware);
        EXPECT_EQ(f->taau.mobile_in_use, c.mobile_in_use);
        // Scale 0.5 gives 32 phases on every path.
        EXPECT_EQ(f->taau.jitter_phases, 32u);
        EXPECT_FLOAT_EQ(f->taau.sharpness, 0.5f);
        // The software path keeps ten luma mips for 640 x 360; the hardware path keeps none.
        EXPECT_EQ(f->taau.luma_mips, c.hardware ? 0u : 10u);
        // Each case is torn down on its own device.
        TearDown();
        // Dropping the renderers keeps the next SetUp from seeing the previous device's renderers.
        renderers.clear();
    }
    // This leaves a live fixture for the fixture's own TearDown.
    SetUp();
}

TEST_F(Taau, DesktopPassesInOrderWithTheirParams) {
    make(0);
    LogCapture log;
    r->scene_params.exposure = 0.5f;
    temporal_frame(r, &camera, 2.0f);
    EXPECT_EQ(executed("Dispatch"), dispatches_for(640, 360, 0));
    EXPECT_EQ(executed("DrawInstanced"), std::vector<std::string>{"DrawInstanced 3 1 0 0"});
    EXPECT_EQ(executed("OMSetRenderTargets").size(), 2u);  // the previous resolve target is cleared first
    std::vector<std::string> cbv = recorded("SetComputeRootConstantBufferView");
    ASSERT_EQ(cbv.size(), 2u + 9u + 3u);  // scatter, reactive, nine downsamples, exposure, depth clip, lock
    // The first four scatter words are the render size followed by the display size.
    std::vector<u8> scatter = cbv_bytes(cbv[0], 16);
    const u32 sizes[4] = {640, 360, 1280, 720};
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(word_u32(scatter, i), sizes[i]);
    std::vector<u8> tcr = cbv_bytes(cbv[1], 16);
    const f32 tcr_words[4] = {0.05f, 1.0f, 1.0f, 0.9f};
    for (u32 i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(word_f32(tcr, i), tcr_words[i]);
    // The first word of each downsample is the level it reads, from 0 to 8.
    for (u32 i = 0; i < 9; ++i) EXPECT_EQ(word_u32(cbv_bytes(cbv[2 + i], 16), 0), i) << "downsample source level";
    std::vector<u8> exposure = cbv_bytes(cbv[11], 16);
    EXPECT_FLOAT_EQ(word_f32(exposure, 0), 16.6f);  // no previous time
    // Word 1 is 1 on this first frame and 0 on the next one.
    EXPECT_EQ(word_f32(exposure, 1), 1.0f);
    EXPECT_EQ(word_f32(exposure, 2), 9.0f);
    // The depth-clip words are the render size, the near and far planes, the corner view-ray
    // length and the display width.
    std::vector<u8> clip = cbv_bytes(cbv[12], 32);
    EXPECT_EQ(word_u32(clip, 0), 640u);
    EXPECT_EQ(word_u32(clip, 1), 360u);
    EXPECT_FLOAT_EQ(word_f32(clip, 2), camera.near_plane);
    EXPECT_FLOAT_EQ(word_f32(clip, 3), camera.far_plane);
    CameraTangents t = camera_tan_extents(&camera, camera.aspect);
    // This is the length of (tan right, 1, tan top), the ray through a corner at unit depth.
    EXPECT_FLOAT_EQ(word_f32(clip, 4), sqrtf(t.right * t.right + 1.0f + t.top * t.top));
    EXPECT_EQ(word_f32(clip, 5), 1280.0f);
    EXPECT_EQ(word_f32(clip, 7), 1.0f);
    std::vector<u8> lock = cbv_bytes(cbv[13], 16);
    EXPECT_EQ(word_u32(lock, 0), 640u);
    EXPECT_EQ(word_u32(lock, 1), 360u);
    std::vector<std::string> gfx = recorded("SetGraphicsRootConstantBufferView");
    ASSERT_EQ(gfx.size(), 1u);
    // Word 0 is 1 only when history restarts. Words 1 and 2 are the jitter with y negated, word 3
    // is the phase count, word 5 is the exposure ratio and word 6 is the history index.
    std::vector<u8> k = cbv_bytes(gfx[0], 32);
    EXPECT_EQ(word_f32(k, 0), 1.0f);
    EXPECT_FLOAT_EQ(word_f32(k, 1), r->frame->jitter[0]);
    EXPECT_FLOAT_EQ(word_f32(k, 2), -r->frame->jitter[1]);
    EXPECT_EQ(word_f32(k, 3), 32.0f);
    EXPECT_EQ(word_f32(k, 5), 1.0f);
    EXPECT_EQ(word_u32(k, 6), 0u);
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_get_render_target_texture(f->taau.resolve[0], 0)));
    EXPECT_FLOAT_EQ(r->frame->final_sharpen, 0.5f);
    // The software upscaler asks for sharpen mode 2 at its sharpness of 0.5.
    EXPECT_EQ(r->frame->final_sharpen_mode, 2u);

    r->scene_params.exposure = 1.0f;
    temporal_frame(r, &camera, 2.05f);
    // History exists now, so no clear pass comes first.
    EXPECT_EQ(executed("OMSetRenderTargets").size(), 1u);
    cbv = recorded("SetComputeRootConstantBufferView");
    // Word 0 is the frame time in milliseconds: 2.05 - 2.0 = 0.05 s, or 50.
    EXPECT_NEAR(word_f32(cbv_bytes(cbv[11], 16), 0), 50.0f, 1e-3f);
    EXPECT_EQ(word_f32(cbv_bytes(cbv[11], 16), 1), 0.0f);
    k = cbv_bytes(recorded("SetGraphicsRootConstantBufferView")[0], 32);
    EXPECT_EQ(word_f32(k, 0), 0.0f);
    // The new exposure over the previous one: 1.0 / 0.5 = 2.
    EXPECT_FLOAT_EQ(word_f32(k, 5), 2.0f);
    EXPECT_EQ(word_u32(k, 6), 1u);
    // The two resolve targets alternate, so this frame writes resolve[1].
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_get_render_target_texture(f->taau.resolve[1], 0)));
}

// On mobile the depth clip is drawn rather than dispatched, and there is no reactive mask. Its
// resolve target has an R8 third attachment.
TEST_F(Taau, MobilePassOrder) {
    make(0, 1);
    ASSERT_EQ(f->taau.mobile_in_use, 1u);
    temporal_frame(r, &camera, 1.0f);
    EXPECT_EQ(executed("Dispatch"), dispatches_for(640, 360, 1));
    EXPECT_EQ(executed("DrawInstanced").size(), 2u);  // depth clip, then the resolve
    EXPECT_EQ(executed("OMSetRenderTargets").size(), 4u);  // both previous targets cleared, then the two passes
    EXPECT_EQ(gpu_get_render_target_format(f->taau.mobile_resolve[0], 2), (u32)GPU_TEXTURE_FORMAT_R8);
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_get_render_target_texture(f->taau.mobile_resolve[0], 0)));
}

TEST_F(Taau, ResetsAfterCutAndResizeButNotASameSizeResize) {
    make(0);
    temporal_frame(r, &camera, 1.0f);
    temporal_frame(r, &camera, 1.1f);
    // Reads word 0, the reset flag, of the latest frame's resolve constants.
    auto reset_word = [&] { return word_f32(cbv_bytes(recorded("SetGraphicsRootConstantBufferView")[0], 32), 0); };
    EXPECT_EQ(reset_word(), 0.0f);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    RendererResizeInfo same = {640, 360, 1280, 720};
    // A resize to the same sizes keeps the history, so the reset flag stays 0.
    s->resize(r, &same, s->user);
    temporal_frame(r, &camera, 1.2f);
    EXPECT_EQ(reset_word(), 0.0f);
    renderer_camera_cut(r);
    temporal_frame(r, &camera, 1.3f);
    // After the cut the reset flag is 1 and the jitter restarts at its first point, y = 1/3 - 0.5.
    EXPECT_EQ(reset_word(), 1.0f);
    EXPECT_FLOAT_EQ(r->frame->jitter[1], -1.0f / 6);
    RendererResizeInfo half = {320, 180, 640, 360};
    s->resize(r, &half, s->user);
    // Halving both sizes keeps the ratio at 0.5, so the phase count stays 32.
    EXPECT_EQ(f->taau.jitter_phases, 32u);
    temporal_frame(r, &camera, 1.4f);
    EXPECT_EQ(reset_word(), 1.0f);
    EXPECT_EQ(executed("Dispatch"), dispatches_for(320, 180, 0));
    // The resolve target follows the 640 display width, not the 320 render width.
    EXPECT_EQ(gpu_render_target_record(f->taau.resolve[0])->width, 640u);
}

// A frame without a camera dispatches nothing, leaves the post colour on the HDR target and drops
// the history, so the next frame resets.
TEST_F(Taau, AFrameWithoutACameraUpscalesNothing) {
    make(0);
    temporal_frame(r, &camera, 1.0f);
    u64 hdr = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
    temporal_frame(r, nullptr, 1.1f);
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(r->post_color, hdr);
    EXPECT_EQ(f->taau.history_valid, 0u);
    temporal_frame(r, &camera, 1.2f);
    EXPECT_EQ(word_f32(cbv_bytes(recorded("SetGraphicsRootConstantBufferView")[0], 32), 0), 1.0f);
}

TEST_F(Taau, PromotionWaitsForTheLoaderThenMovesToHardware) {
    // hold_init keeps the vendor loader busy, so the hardware request stays pending.
    ngx.hold_init = true;
    make(1);
    ASSERT_TRUE(gpu_temporal_upscaler_loading());
    EXPECT_EQ(f->promotion_pending, 1u);
    EXPECT_EQ(f->taau.hardware_not_requested, 1u);
    LogCapture log;
    temporal_frame(r, &camera, 1.0f);  // still loading: the software path runs
    EXPECT_EQ(f->promotion_pending, 1u);
    EXPECT_FALSE(executed("Dispatch").empty());
    ngx.hold_init = false;
    while (gpu_temporal_upscaler_loading()) std::this_thread::yield();
    // resize_pending is cleared so that the check below shows the promotion asking for a resize.
    r->resize_pending = 0;
    temporal_frame(r, &camera, 1.1f);
    EXPECT_TRUE(log.has("features", "upscale: promoted to hardware"));
    EXPECT_EQ(f->promotion_pending, 0u);
    EXPECT_EQ(f->taau.hardware_in_use, 1u);
    EXPECT_EQ(f->taau.luma, 0u);  // the software resources are released
    EXPECT_TRUE(r->resize_pending);
    EXPECT_TRUE(executed("Dispatch").empty());
    // One hardware evaluation, flagged Reset because it is the first frame on this path.
    EXPECT_EQ(ngx.evaluations, 1u);
    EXPECT_EQ(ngx.last_evaluation.i["Reset"], 1);
    EXPECT_EQ(r->post_color, gpu_texture_bits(gpu_temporal_upscaler_value(f->taau.upscaler)));
    // The hardware path uses sharpen mode 1, where the software path uses 2.
    EXPECT_EQ(r->frame->final_sharpen_mode, 1u);
}

// Creation fails at the resize, so the next frame runs the software chain at the new 320 x 180
// render size.
TEST_F(Taau, FailedHardwareRecreationAtResizeRunsSoftware) {
    ngx_started();
    make(1);
    ASSERT_EQ(f->taau.hardware_in_use, 1u);
    ngx.create_fails = true;
    LogCapture log;
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    RendererResizeInfo half = {320, 180, 640, 360};
    s->resize(r, &half, s->user);
    EXPECT_TRUE(log.has("features", "taau: hardware upscaler creation failed 320x180 -> 640x360, software desktop upscaler instead"));
    EXPECT_EQ(f->taau.hardware_in_use, 0u);
    // The software pipelines are compiled again before the first software frame, as they are after
    // creation.
    compiled();
    temporal_frame(r, &camera, 1.0f);
    EXPECT_EQ(executed("Dispatch"), dispatches_for(320, 180, 0));
    // A later resize finds the hardware again.
    ngx.create_fails = false;
    RendererResizeInfo back = {640, 360, 1280, 720};
    s->resize(r, &back, s->user);
    EXPECT_TRUE(log.has("features", "taau: hardware upscaler 640x360 -> 1280x720"));
    EXPECT_EQ(f->taau.hardware_in_use, 1u);
    // With hardware back, the software luma resources are released again.
    EXPECT_EQ(f->taau.luma, 0u);
}

}  // namespace feat_taau_test
