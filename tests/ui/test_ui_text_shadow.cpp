// Wide text shadows: which shadows are wide, the jobs and atlas cells collected at frame end, the
// prepass that renders and blurs them, and their drawing from the atlas.
#include <math.h>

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
#include "engine/ui/ui_render.h"
#include "lib/allocator_arena_native.h"
#include "engine/ui/ui_text_shadow.h"
#include "ui_fonts_test_support.h"

namespace {

std::vector<std::string> draws() {
    std::vector<std::string> lines;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind("DrawInstanced", 0) == 0) lines.push_back(d3d12_shim_trace(i));
    return lines;
}

}  // namespace

TEST(UITextShadowWide, BlurAgainstTheDistanceRange) {
    struct Case {
        f32 scale_px, range_px, outline_px, blur;
        b32 wide;
    };
    const Case cases[] = {
        {1, 6, 0, 4, 0},    // t = 2: 6 is not above 6
        {1, 6, 0, 5, 1},    // t = 2.5: 7.5
        {1, 6, 0, 0, 0},    // no blur: never wide
        {1, 6, 1, 4, 1},    // the outline pushes it past the range
        {2, 6, 0, 2.5f, 1}, // the pixel scale counts
    };
    for (const Case& c : cases) {
        UITextDrawParams p = {};
        p.scale_px = c.scale_px;
        p.range_px = c.range_px;
        p.outline_px = c.outline_px;
        EXPECT_EQ(ui_text_shadow_is_wide(&p, c.blur), c.wide) << c.blur << " " << c.outline_px;
    }
}

struct UITextShadowTest : UIFontsFixture {
    GpuRenderTarget target = 0;
    UIFontHandle font = 0;
    UIFontSlot* slot = nullptr;
    LogCapture log;
    std::vector<Lyt_RenderCommand> cmds;
    std::vector<UITextStyled> styles;
    std::string text = "aa";

    void make_font() {
        GpuRenderTargetDesc t = {};
        t.label = "ui shadow target";
        t.width = 512;
        t.height = 256;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&t);
        UIInitDesc d = {};
        d.render_target = target;
        d.default_font = "fonts/latin.kxa";  // slot 0, which the text commands name
        write_font(ui_test_latin_font(), "latin");
        make_ui(d);
        font = ui_load_font(ui, "fonts/latin.kxa");
        slot = ui_font_slot(ui, font);
        frames_until([&] { return slot->index && slot->pages && slot->pages[0].state == UI_FONT_PAGE_RESIDENT; });
        ASSERT_EQ(slot->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);
        begin();
        ui_end_frame(ui);
        begin();
    }
    // One text command of size 16 with one shadow of `blur` per entry; the box is w x h.
    void texts(u32 count, f32 blur, f32 w = 10, f32 h = 10) {
        cmds.clear();
        styles.assign(count, UITextStyled{});
        for (u32 i = 0; i < count; ++i) {
            UITextStyled& s = styles[i];
            s.tag = UI_TEXT_STYLED_TAG;
            s.shadow_count = 1;
            s.shadows[0] = {0, 0, 0, 255, 3, 4, blur};
            Lyt_RenderCommand c = {};
            c.commandType = LYT_RENDER_COMMAND_TYPE_TEXT;
            c.opacity = 1.0f;
            c.transform = {1, 0, 0, 1, 0, 0};
            c.boundingBox = {20, 30, w, h};
            c.userData = &s;
            Lyt_TextRenderData& t = c.renderData.text;
            t.fontSize = 16.0f;
            t.textColor = {255, 255, 255, 255};
            t.elementBox = c.boundingBox;
            t.baseline = 12;
            t.stringContents = {(i32)text.size(), text.c_str(), text.c_str()};
            cmds.push_back(c);
        }
        ui->commands = {(i32)cmds.size(), (i32)cmds.size(), cmds.data()};
    }
    f32 range_px() {
        UITextDrawParams p = ui_text_draw_params(ui, &cmds[0], 0, slot, 0, 0);
        return p.range_px;
    }
    UITextShadowState* st() { return ui->text_shadow; }
    void render() {
        d3d12_shim_clear_trace();
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        ui_render(ui, &ui->commands);
        gpu_end_pass();
    }
};

TEST_F(UITextShadowTest, FactorAndSigmaFollowTheSoftness) {
    make_font();
    texts(1, 1);
    const f32 range = range_px();
    ASSERT_LT(range, 7.5f);  // t = 2.5 is wide for this font
    struct Case {
        f32 t;
        f32 scale, sigma;
    };
    const Case cases[] = {{2.5f, 1, 2.5f}, {10, 0.25f, 2.5f}, {100, 1.0f / 16, 6.25f}};
    for (const Case& c : cases) {
        texts(1, c.t * 2);
        ui_text_shadow_collect(ui);
        ASSERT_EQ(st()->job_count, 1u) << c.t;
        const UITextShadowJob& j = st()->jobs[0];
        EXPECT_FLOAT_EQ(j.scale, c.scale);
        EXPECT_FLOAT_EQ(j.sigma, c.sigma);
        f32 margin = ceilf(3 * c.t) + 2 + 16 * 0.3f;
        EXPECT_FLOAT_EQ(j.origin_x, 20 - margin);
        EXPECT_EQ(j.cell_w, (u32)ceilf((2 * margin + 10) * c.scale));
        EXPECT_FLOAT_EQ(j.span_w, (f32)j.cell_w / c.scale);
    }
}

TEST_F(UITextShadowTest, TheJobLimitAndCellsThatDoNotFit) {
    make_font();
    texts(257, 5);
    ui_text_shadow_collect(ui);
    EXPECT_EQ(st()->job_count, 256u);
    EXPECT_EQ(log_count(log, "ui", "ui: more than 256 wide text-shadows this frame, the rest are skipped"), 1);
    // Cells never overlap and keep one empty pixel to the next.
    const UITextShadowJob* j = st()->jobs;
    for (u32 i = 1; i < 256; ++i)
        if (j[i].atlas_y == j[i - 1].atlas_y) EXPECT_EQ(j[i].atlas_x, j[i - 1].atlas_x + j[i - 1].cell_w + 1);
        else EXPECT_GE(j[i].atlas_y, j[i - 1].atlas_y + j[i - 1].cell_h + 1);

    texts(1, 10, 3000, 10);  // factor 2, a cell of more than 1500 pixels
    ui_text_shadow_collect(ui);
    EXPECT_EQ(st()->job_count, 0u);
    EXPECT_EQ(log_count(log, "ui", "ui: text-shadow atlas full, a shadow is skipped"), 1);
}

TEST_F(UITextShadowTest, PrepassRendersOnceThenTheOverlayDrawsFromTheAtlas) {
    make_font();
    texts(2, 5, 10, 270);  // two cells of about 300 rows
    ui_text_shadow_collect(ui);
    ASSERT_EQ(st()->job_count, 2u);
    EXPECT_GT(st()->rows_used, 256u);
    d3d12_shim_clear_trace();
    ui_text_shadow_prepass(ui);
    ui_text_shadow_prepass(ui);  // once a frame
    EXPECT_TRUE(st()->prepass_done);
    EXPECT_EQ(st()->atlas_height, 512u);
    render();
    gpu_end_frame();
    // Coverage of each text (one page), two blur passes of two jobs, then per text: the wide
    // shadow quad and the fill.
    EXPECT_EQ(draws(), (std::vector<std::string>{"DrawInstanced 12 1 0 0", "DrawInstanced 12 1 0 0", "DrawInstanced 6 1 0 0",
                                                 "DrawInstanced 6 1 0 0", "DrawInstanced 6 1 0 0", "DrawInstanced 6 1 0 0",
                                                 "DrawInstanced 6 1 0 0", "DrawInstanced 12 1 0 0", "DrawInstanced 6 1 0 0",
                                                 "DrawInstanced 12 1 0 0"}));
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << (d3d12_shim_error_count() ? d3d12_shim_error(0) : "");

    // A later frame with fewer rows keeps the atlas height.
    begin();
    texts(1, 5, 10, 10);
    ui_text_shadow_collect(ui);
    EXPECT_LT(st()->rows_used, 60u);
    ui_text_shadow_prepass(ui);
    EXPECT_EQ(st()->atlas_height, 512u);
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "shadow"), nullptr) << log.messages[i];
}

TEST_F(UITextShadowTest, AWideShadowWithoutItsPrepassIsSkipped) {
    make_font();
    texts(1, 5);
    ui_text_shadow_collect(ui);
    render();
    render();
    gpu_end_frame();
    EXPECT_EQ(log_count(log, "ui",
                        "ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the renderer "
                        "feature); it is skipped"),
              1);
    EXPECT_EQ(draws(), (std::vector<std::string>{"DrawInstanced 12 1 0 0", "DrawInstanced 12 1 0 0"}));  // fills only
}

// Through the feature's phases: the BEFORE_SHADOWS prepass runs once, the overlay draws the wide
// shadow from the atlas, and the next frame starts with no jobs.
TEST_F(UITextShadowTest, TheFeaturePrepassComesBeforeTheOverlay) {
    make_font();
    RendererInitDesc rd = {};
    RendererState* r = renderer_init(&rd);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(ui_system_attach_to_renderer(ui, r), 0u);
    renderer_update_features(r);
    texts(1, 5);
    ui_text_shadow_collect(ui);
    ui->frame_ended = 1;
    EXPECT_TRUE(ui_feature_has_prepass_work(ui));
    d3d12_shim_clear_trace();
    RendererRecordContext c = {};
    renderer_run_phase(r, RENDERER_PHASE_BEFORE_SHADOWS, &c);
    renderer_run_phase(r, RENDERER_PHASE_BEFORE_SHADOWS, &c);  // nothing more
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    renderer_run_phase(r, RENDERER_PHASE_OVERLAY, &c);
    gpu_end_pass();
    gpu_end_frame();
    // Coverage, two blurs; then in the overlay the shadow quad and the fill.
    EXPECT_EQ(draws(), (std::vector<std::string>{"DrawInstanced 12 1 0 0", "DrawInstanced 6 1 0 0", "DrawInstanced 6 1 0 0",
                                                 "DrawInstanced 6 1 0 0", "DrawInstanced 12 1 0 0"}));
    EXPECT_EQ(st()->job_count, 0u);
    EXPECT_FALSE(st()->prepass_done);
    EXPECT_FALSE(ui_feature_has_prepass_work(ui));
    EXPECT_EQ(ui->commands.length, 0);
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "shadow"), nullptr) << log.messages[i];
    arena_destroy(r->arena);
}

// A frame that ended but was never drawn is dropped by the next ui_begin_frame, and its jobs with
// it: they name commands of the dropped frame.
TEST_F(UITextShadowTest, ADroppedFrameDropsItsJobs) {
    make_font();
    texts(1, 5);
    ui_text_shadow_collect(ui);
    ASSERT_EQ(st()->job_count, 1u);
    begin();
    EXPECT_EQ(st()->job_count, 0u);
    EXPECT_FALSE(ui_feature_has_prepass_work(ui));
    d3d12_shim_clear_trace();
    ui_text_shadow_prepass(ui);
    gpu_end_frame();
    EXPECT_TRUE(draws().empty());
}
