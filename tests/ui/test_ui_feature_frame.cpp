// The renderer feature "ui" inside real frames of the renderer on the stand-in device (with a
// window): the overlay draws the UI after the final image, and a backdrop element splits the
// overlay pass to copy, downsample and blur what lies behind it.
#include <string>
#include <vector>

#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_feature.h"
#include "lib/handle.h"
#include "rendering/frame_test_support.h"
#include "ui_test_support.h"

namespace {

struct UIFeatureFrame : FrameFixture {
    UISystem* ui = nullptr;
    RendererState* r = nullptr;

    void SetUp() override {
        FrameFixture::SetUp();
        ui_test_window() = KxDisplayMetrics{1280, 720, 1.0f, 1.0f, 0, 0, 0, 0};
        ui_set_display_metrics_hook(ui_test_display_metrics);
        UIInitDesc d = {};
        d.backdrop_filters = 1;
        d.font_cache_dir = "";
        ui = ui_create(&d, nullptr);
        ASSERT_NE(ui, nullptr);
        Lyt_SetCurrentContext(ui->lyt);
        Lyt_SetMeasureTextFunction(ui_test_measure, nullptr);
        r = init();
        ASSERT_NE(ui_system_attach_to_renderer(ui, r), 0u);
    }
    void TearDown() override {
        FrameFixture::TearDown();
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMeasureTextFunction(nullptr, nullptr);
        ui_set_display_metrics_hook(nullptr);
        ui_test_release(ui);
    }
    // One game frame: the UI declared by `declare` (no ui_end_frame when `end` is false), then the
    // renderer's frame; returns the executed work.
    template <typename Fn>
    std::vector<std::string> game_frame(Fn declare, bool end = true) {
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60.0f);
        declare();
        if (end) ui_end_frame(ui);
        gpu_compile_jobs_wait();  // the backdrop pipelines made at frame end
        gpu_compile_jobs_poll();
        renderer_draw_frame(r, nullptr);
        gpu_end_frame();
        return work_trace();
    }
};

const UIQuad* feature_frame_appended_quads(GpuBuffer buffer) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* b = handle_array_get(&d->buffers, buffer);
    if (!b || !b->cpu_write_address) return nullptr;
    return (const UIQuad*)(d->dynamic_mapped + (b->cpu_write_address - d->dynamic_gpu_address));
}

}  // namespace

TEST_F(UIFeatureFrame, TheOverlayDrawsTheFrameOnceAndFramesWithoutEndNothing) {
    UIWidgetDesc box = ui_box_widget(Lyt_ElementId{}, 40, 20);
    box.backgroundColor = {255, 0, 0, 255};
    game_frame([] {}, false);  // the first frame also bakes the grading
    std::vector<std::string> plain = game_frame([] {}, false);
    std::vector<std::string> work = game_frame([&] { ui_leaf(box); });
    ASSERT_EQ(work.size(), plain.size() + 1);
    EXPECT_EQ(work.back(), "DrawInstanced 6 1 0 0");  // after the final image, in the overlay
    EXPECT_FALSE(ui->frame_ended);
    for (int f = 0; f < 2; ++f) EXPECT_EQ(game_frame([&] { ui_leaf(box); }, false).size(), plain.size());
}

TEST_F(UIFeatureFrame, ABackdropSplitsTheOverlayPass) {
    LogCapture log;
    UIWidgetDesc behind = ui_box_widget(Lyt_ElementId{}, 200, 100);
    behind.backgroundColor = {0, 0, 255, 255};
    UIWidgetDesc glass = ui_box_widget(Lyt_ElementId{}, 100, 50);
    glass.backgroundColor = {255, 255, 255, 64};
    glass.backdrop.blur = 4;
    auto declare = [&] {
        ui_leaf(behind);
        ui_leaf(glass);
    };
    game_frame([] {}, false);
    std::vector<std::string> work = game_frame(declare);
    UIBackdropState* st = ui->backdrop;
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->split_count, 1u);
    EXPECT_EQ(st->job_count, 0u);  // the drawn frame's jobs are cleared
    // The overlay: the box behind, then the split (atlas pass with its downsample, two blur
    // passes), the overlay reopened, and the glass element.
    // (The atlas targets carry a depth buffer, which their passes clear.)
    std::vector<std::string> tail(work.end() - 13, work.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"DrawInstanced 3 1 0 0", "DrawInstanced 6 1 0 0",                      // final, box behind
                                              "ClearDepthStencilView 0", "OMSetRenderTargets 1 1", "DrawInstanced 6 1 0 0",  // down
                                              "ClearDepthStencilView 0", "OMSetRenderTargets 1 1", "DrawInstanced 6 1 0 0",  // blur x
                                              "ClearDepthStencilView 0", "OMSetRenderTargets 1 1", "DrawInstanced 6 1 0 0",  // blur y
                                              "OMSetRenderTargets 1 1", "DrawInstanced 6 1 0 0"}));  // overlay again, glass
    const UIQuad* q = feature_frame_appended_quads(ui->gpu.buffers[UI_BUFFER_QUAD]);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0].paint_flags, 4.0f);  // the glass samples its backdrop
    EXPECT_EQ(q[0].paint_index, 0.0f);
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "backdrop-filter"), nullptr) << log.messages[i];
}

TEST_F(UIFeatureFrame, OnTheSwapchainWithoutTheFlagItWarnsOnceAndStillCopies) {
    LogCapture log;
    ui->backdrop_filters = 0;
    UIWidgetDesc glass = ui_box_widget(Lyt_ElementId{}, 100, 50);
    glass.backgroundColor = {255, 255, 255, 64};
    glass.backdrop.blur = 1;
    for (int f = 0; f < 2; ++f) {
        game_frame([&] { ui_leaf(glass); });
        EXPECT_EQ(ui->backdrop->split_count, 1u);
        const UIQuad* q = feature_frame_appended_quads(ui->gpu.buffers[UI_BUFFER_QUAD]);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q[0].paint_flags, 4.0f);  // captured from the swap chain
    }
    EXPECT_EQ(log_count(log, "ui", "ui: backdrop-filter: on the swapchain it needs UIInitDesc.backdrop_filters (metal draws without it)"),
              1);
}
