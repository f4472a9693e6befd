// The window's own title bar: regions, buttons, glyph pieces, hover and palettes.
#include <vector>

#include "engine/ui/ui_title_bar.h"
#include "ui_test_support.h"

namespace {

// Tests the window's custom title bar against fake platform hooks. tb_test_metrics copies
// tb_metrics into the caller's struct, and tb_test_regions records the hit regions the bar
// reports, counting each call. Each run_frame opens and closes a UI frame, during which the bar is
// drawn from those metrics. Tests then check the reported regions, against a 1280-wide viewport,
// and the rectangle commands, looked up by element name.
OsTitleBarMetrics tb_metrics;
std::vector<OsTitleBarRegion> tb_regions;
int tb_region_calls = 0;

OsTitleBarMetrics* tb_test_metrics(OsTitleBarMetrics* out) {
    *out = tb_metrics;
    return out;
}
void tb_test_regions(const OsTitleBarRegion* r, u32 count) {
    // Each call replaces the previous list, so tb_regions always holds the last frame's regions;
    // the counter shows whether any were reported at all.
    tb_regions.assign(r, r + count);
    tb_region_calls++;
}

struct TitleBarTest : UIFixture {
    InputSystem in = {};
    void SetUp() override {
        UIFixture::SetUp();
        // Every test starts from a focused custom bar 32 high with both minimise and maximise.
        tb_metrics = {};
        tb_metrics.custom = 1;
        tb_metrics.caption_height = 32.0f;
        tb_metrics.has_minimize = 1;
        tb_metrics.has_maximize = 1;
        tb_metrics.focused = 1;
        tb_metrics.title = "Dravella";
        tb_regions.clear();
        tb_region_calls = 0;
        // The hooks are installed before make().
        const UITitleBarHooks hooks = {tb_test_metrics, tb_test_regions};
        ui_title_bar_set_hooks(&hooks);
        ASSERT_NE(make(), nullptr);
    }
    void TearDown() override {
        ui_title_bar_set_hooks(nullptr);
        UIFixture::TearDown();
    }
    void run_frame() {
        begin(&in);
        ui_end_frame(ui);
    }
    // Only rectangle commands are matched; an element with a transparent background gives none, so
    // nullptr means it was not painted.
    const Lyt_RenderCommand* rect_of(const char* name) {
        u32 id = ui_id(name).id;
        for (i32 i = 0; i < ui->commands.length; ++i) {
            const Lyt_RenderCommand& c = ui->commands.internalArray[i];
            if (c.id == id && c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE) return &c;
        }
        return nullptr;
    }
    // Drawn in the last frame's commands (the id table keeps elements of earlier frames).
    bool found(const char* name) {
        u32 id = ui_id(name).id;
        u32 border_id = Lyt__HashNumber(id + 48);  // the border command of a childless element
        for (i32 i = 0; i < ui->commands.length; ++i)
            if (ui->commands.internalArray[i].id == id || ui->commands.internalArray[i].id == border_id) return true;
        return false;
    }
};

TEST_F(TitleBarTest, Regions) {
    struct Case {
        // Buttons are 46 wide and are placed from the right: close at 1280 - 46 = 1234 (kind 4),
        // maximise at 1188 (kind 3), minimise at 1142 (kind 2). Without maximise, minimise moves
        // over to 1188.
        u32 min, max, hidden;
        std::vector<std::pair<f32, u32>> regions;  // x and kind after the caption
    } cases[] = {
        {1, 1, 0, {{1142, 2}, {1188, 3}, {1234, 4}}},
        {1, 0, 0, {{1188, 2}, {1234, 4}}},
        {0, 0, 0, {{1234, 4}}},
        {1, 1, 1, {}},
    };
    for (const Case& c : cases) {
        tb_metrics.has_minimize = c.min;
        tb_metrics.has_maximize = c.max;
        tb_metrics.buttons_hidden = c.hidden;
        run_frame();
        // The caption region comes first and spans the whole strip, then there is one region for
        // each visible button; hidden buttons leave only the caption.
        ASSERT_EQ(tb_regions.size(), c.regions.size() + 1);
        const OsTitleBarRegion& cap = tb_regions[0];
        EXPECT_EQ(cap.x, 0.0f);
        EXPECT_EQ(cap.y, 0.0f);
        EXPECT_EQ(cap.w, 1280.0f);
        EXPECT_EQ(cap.h, 32.0f);
        EXPECT_EQ(cap.kind, 1u);
        for (size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(tb_regions[i + 1].x, c.regions[i].first);
            EXPECT_EQ(tb_regions[i + 1].w, 46.0f);
            EXPECT_EQ(tb_regions[i + 1].h, 32.0f);
            EXPECT_EQ(tb_regions[i + 1].kind, c.regions[i].second);
        }
        // The frame draws exactly the buttons' glyphs shown.
        EXPECT_EQ(found("KxWindowCloseA"), !c.hidden);
        EXPECT_EQ(found("KxWindowMinimizeGlyph"), c.min && !c.hidden);
        EXPECT_EQ(found("KxWindowMaximizeGlyph"), c.max && !c.hidden);
        EXPECT_TRUE(found("KxWindowTitleBar"));
    }
}

TEST_F(TitleBarTest, StripAndMaximisedGlyphs) {
    run_frame();
    const Lyt_RenderCommand* strip = rect_of("KxWindowTitleBar");
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->boundingBox.width, 1280.0f);
    EXPECT_EQ(strip->boundingBox.height, 32.0f);
    // zIndex 32000 puts the strip above the other content.
    EXPECT_EQ(strip->zIndex, 32000);
    // A focused strip is drawn with red 32 and blue 34; an unfocused one is lighter, with red 44.
    EXPECT_EQ(strip->renderData.rectangle.backgroundColor.r, 32.0f);
    EXPECT_EQ(strip->renderData.rectangle.backgroundColor.b, 34.0f);
    EXPECT_TRUE(found("KxWindowMaximizeGlyph"));
    EXPECT_FALSE(found("KxWindowRestoreBack"));

    // When maximised, the maximise glyph is replaced by a restore glyph made of two squares.
    tb_metrics.maximized = 1;
    tb_metrics.focused = 0;
    run_frame();
    strip = rect_of("KxWindowTitleBar");
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->renderData.rectangle.backgroundColor.r, 44.0f);  // inactive: the lighter strip
    const Lyt_RenderCommand* front = rect_of("KxWindowRestoreFront");
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->renderData.rectangle.backgroundColor.r, 44.0f);  // hides the back square
    // The element data is read inside a new frame, which is then closed.
    begin(&in);
    Lyt_ElementData back = Lyt_GetElementData(ui_id("KxWindowRestoreBack"));
    Lyt_ElementData fr = Lyt_GetElementData(ui_id("KxWindowRestoreFront"));
    ASSERT_TRUE(back.found && fr.found);
    // The back square sits 3 right and 3 up from the front square.
    EXPECT_EQ(back.boundingBox.x - fr.boundingBox.x, 3.0f);
    EXPECT_EQ(back.boundingBox.y - fr.boundingBox.y, -3.0f);
    ui_end_frame(ui);
    EXPECT_FALSE(found("KxWindowMaximizeGlyph"));
}

TEST_F(TitleBarTest, HoverTurnsCloseRedAndMinimiseLighter) {
    run_frame();
    EXPECT_EQ(rect_of("KxWindowClose"), nullptr);  // not hovered: transparent
    // (1250, 10) lies inside the close button (x 1234 to 1280) and inside the 32-high caption.
    in.mouse_x = 1250;
    in.mouse_y = 10;
    run_frame();
    const Lyt_RenderCommand* close = rect_of("KxWindowClose");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->renderData.rectangle.backgroundColor.r, 196.0f);
    EXPECT_EQ(close->renderData.rectangle.backgroundColor.a, 255.0f);
    const Lyt_RenderCommand* x = rect_of("KxWindowCloseA");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->renderData.rectangle.backgroundColor.g, 255.0f);  // the X turns white
    EXPECT_NE(x->transform.m10, 0.0f);                              // rotated

    // 1160 lies inside minimise (1142 to 1188). It gets a white overlay with alpha 24, and close,
    // no longer hovered, goes back to having no rectangle.
    in.mouse_x = 1160;
    run_frame();
    const Lyt_RenderCommand* min = rect_of("KxWindowMinimize");
    ASSERT_NE(min, nullptr);
    EXPECT_EQ(min->renderData.rectangle.backgroundColor.r, 255.0f);
    EXPECT_EQ(min->renderData.rectangle.backgroundColor.a, 24.0f);
    EXPECT_EQ(rect_of("KxWindowClose"), nullptr);
    const Lyt_RenderCommand* glyph = rect_of("KxWindowMinimizeGlyph");
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph->renderData.rectangle.backgroundColor.r, 232.0f);
}

TEST_F(TitleBarTest, OnlyWhenTheCustomBarIsInUse) {
    // When the platform does not use the custom bar, no regions are reported.
    tb_metrics.custom = 0;
    run_frame();
    EXPECT_EQ(tb_region_calls, 0);
    // Without hooks there are no metrics, so nothing is drawn even when custom is set.
    ui_title_bar_set_hooks(nullptr);
    tb_metrics.custom = 1;
    run_frame();
    EXPECT_EQ(tb_region_calls, 0);
    // Outside a frame nothing is declared.
    ui_draw_title_bar(ui, &tb_metrics);
    ui_draw_title_bar(ui, nullptr);
    EXPECT_EQ(tb_region_calls, 0);
}

}  // namespace
