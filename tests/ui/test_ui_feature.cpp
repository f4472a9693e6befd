// The UI as the renderer feature "ui": its registration, the overlay callback drawing a frame once,
// and the hit test against another system's last layout.
#include <string>
#include <vector>

#include "../test_support.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/ui/ui_feature.h"
#include "lib/allocator_arena_native.h"
#include "ui_test_support.h"

namespace {

// Counts the shim trace entries that start with "DrawInstanced" (rfind at position 0 is a prefix
// test), so each draw call recorded since the last trace clear adds one.
int draw_count() {
    int n = 0;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) n += std::string(d3d12_shim_trace(i)).rfind("DrawInstanced", 0) == 0;
    return n;
}

// Counts the messages in the "ui" category, leaving out those that start with "ui: peak" (the 8
// characters compared), so a test can require that no other UI warning was logged.
int ui_warnings(const LogCapture& log) {
    int n = 0;
    for (u32 i = 0; i < log.count; ++i) n += strcmp(log.categories[i], "ui") == 0 && strncmp(log.messages[i], "ui: peak", 8) != 0;
    return n;
}

}  // namespace

struct UIFeatureTest : UIFixture {
    RendererState* r = nullptr;
    GpuRenderTarget target = 0;
    // The UI fixture is torn down before the renderer's arena is destroyed; r stays null when
    // make_attached was never called, and then there is no renderer to free.
    void TearDown() override {
        UIFixture::TearDown();
        if (r) arena_destroy(r->arena);
    }
    // Builds a 256 x 128 RGBA8 target, a UI system drawing into it and a renderer, then attaches
    // the UI as a feature; renderer_update_features runs after the attach so the new feature's
    // slot is in place before any phase is run.
    void make_attached() {
        GpuRenderTargetDesc t = {};
        t.label = "ui feature target";
        t.width = 256;
        t.height = 128;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&t);
        UIInitDesc d = {};
        d.render_target = target;
        make(&d);
        RendererInitDesc rd = {};
        r = renderer_init(&rd);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(ui_system_attach_to_renderer(ui, r), 0u);
        renderer_update_features(r);
    }
    // The renderer's overlay phase inside a pass on the UI's target, in the open GPU frame.
    void overlay() {
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        RendererRecordContext c = {};
        renderer_run_phase(r, RENDERER_PHASE_OVERLAY, &c);
        gpu_end_pass();
    }
};

TEST_F(UIFeatureTest, RegisteredAsUiWithItsCallbacks) {
    make_attached();
    u32 handle = renderer_find_feature(r, "ui");
    // The handle the attach stored on the UI is the same one the renderer finds under the name
    // "ui".
    EXPECT_EQ(handle, ui->feature_handle);
    RendererFeatureSlot* s = renderer_feature_slot(r, handle);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->order, 1000);
    EXPECT_EQ(s->user, (void*)ui);
    EXPECT_EQ(s->record[RENDERER_PHASE_OVERLAY], &ui_feature_render);
    EXPECT_EQ(s->record[RENDERER_PHASE_BEFORE_SHADOWS], &ui_feature_prepass);
    EXPECT_EQ(s->want[RENDERER_PHASE_BEFORE_SHADOWS], &ui_feature_has_prepass_work);
    // Only the overlay and before-shadows phases carry a record callback; every other phase must
    // stay null.
    for (u32 p = 0; p < RENDERER_PHASE_COUNT; ++p) {
        if (p == RENDERER_PHASE_OVERLAY || p == RENDERER_PHASE_BEFORE_SHADOWS) continue;
        EXPECT_EQ(s->record[p], nullptr) << p;
    }
    EXPECT_EQ(s->flags, 0u);
    EXPECT_EQ(s->layer_mask, 0u);
    // With nothing declared there is no prepass work.
    EXPECT_FALSE(ui_feature_has_prepass_work(ui));
}

TEST_F(UIFeatureTest, AFrameIsDrawnOnceAndFramesWithoutEndDrawNothing) {
    make_attached();
    LogCapture log;
    UIWidgetDesc box = ui_box_widget(Lyt_ElementId{}, 40, 20);
    box.backgroundColor = {255, 0, 0, 255};
    begin();
    ui_leaf(box);
    ui_end_frame(ui);
    EXPECT_TRUE(ui->frame_ended);
    d3d12_shim_clear_trace();
    overlay();
    // A second overlay run in the same GPU frame must not draw again, so the count below stays at
    // one.
    overlay();  // the frame was drawn already
    gpu_end_frame();
    EXPECT_EQ(draw_count(), 1);
    // Ending the GPU frame clears the ended flag and empties the command list, ready for the next
    // UI frame.
    EXPECT_FALSE(ui->frame_ended);
    EXPECT_EQ(ui->commands.length, 0);
    // Each pass declares a leaf but skips ui_end_frame; the overlay then draws nothing and, as
    // checked after the loop, logs no UI warning apart from peak reports.
    for (int f = 0; f < 2; ++f) {  // declared but never ended
        begin();
        ui_leaf(box);
        d3d12_shim_clear_trace();
        overlay();
        gpu_end_frame();
        EXPECT_EQ(draw_count(), 0);
    }
    EXPECT_EQ(ui_warnings(log), 0);
}

TEST_F(UIFeatureTest, HitTestAnswersForAnotherSystemAndKeepsTheCurrentContext) {
    UISystem* other = make();
    UIWidgetDesc panel = ui_box_widget(Lyt_ElementId{}, 100, 50);
    begin();
    ui_leaf(panel);
    ui_end_frame(ui);
    // Clearing ui makes make() create a second system instead of reusing the first, which stays
    // reachable through other.
    ui = nullptr;
    make();  // this system is current from here on
    begin();
    Lyt_Context* current = Lyt_GetCurrentContext();
    ASSERT_EQ(current, ui->lyt);
    // The panel is 100 x 50, so (10, 10) lies inside the other system's last layout and (150, 10)
    // lies outside it.
    EXPECT_TRUE(ui_hit_test_point(other, {10, 10}));
    EXPECT_FALSE(ui_hit_test_point(other, {150, 10}));
    EXPECT_FALSE(ui_hit_test_point(ui, {10, 10}));  // nothing declared here
    EXPECT_FALSE(ui_hit_test_point(nullptr, {10, 10}));
    // Querying another system must leave the current layout context as it was before the queries.
    EXPECT_EQ(Lyt_GetCurrentContext(), current);
    ui_end_frame(ui);
    // A layout that ran out of elements answers false.
    begin();
    // Declaring 10 leaves more than the layout's element limit sets maxElementsExceeded, and a hit
    // test on that layout then answers false even at a point inside the first panel.
    for (i32 i = 0; i < ui->lyt->maxElementCount + 10; ++i) ui_leaf(panel);
    ui_end_frame(ui);
    EXPECT_TRUE(ui->lyt->booleanWarnings.maxElementsExceeded);
    EXPECT_FALSE(ui_hit_test_point(ui, {10, 10}));
    ui_test_release(other);
}
