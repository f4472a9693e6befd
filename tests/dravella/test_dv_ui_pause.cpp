// The pause menu and the wrong-way warning: each button raises its key's bit and nothing else,
// clicks during the fade-out do nothing, the column and title sizes by width, the warning's blink
// and its phase kept across absences.
#include <math.h>

#include <string>

#include "dravella/dv_flow.h"
#include "dravella/dv_ui_pause.h"
#include "engine/ui/ui_feature.h"
#include "dv_ui_screens2_rig.h"

namespace {

TEST(DvUiPauseSizes, ColumnAndTitleByWidth) {
    struct Case {
        f32 width, column, title;
    } cases[] = {{1280, 340, 72}, {300, 268, 40}, {372, 340, 40}, {666, 340, 40}, {800, 340, 48}, {1200, 340, 72},
                 {2560, 340, 72}, {20, 0, 40}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(dv_ui_pause_column_width(c.width), c.column) << c.width;
        EXPECT_NEAR(dv_ui_pause_title_size(c.width), c.title, 1e-4f) << c.width;
    }
}

TEST(DvUiWrongWay, BlinkTable) {
    struct Case {
        f32 t, opacity;
    } cases[] = {{0.0f, 1}, {0.39f, 1}, {0.41f, 0.25f}, {0.79f, 0.25f}, {0.81f, 1}, {1.25f, 0.25f}, {1.61f, 1}};
    for (const Case& c : cases) EXPECT_EQ(dv_ui_wrong_way_opacity(c.t), c.opacity) << c.t;
}

using DvUiPause = DvUiRigTest;

// Frames until the overlay's fade has run its half second.
void settle(DvUiRig& rig) { rig.frames(32); }

void click(DvUiRig& rig, const char* id) {
    rig.point_at(id);
    rig.frame();
    rig.press();
    rig.frame();
    rig.release();
    rig.frame();
}

TEST_F(DvUiPause, EachButtonRaisesItsKeysBitOnly) {
    struct Case {
        const char* id;
        const char* label;
        u32 bit;
    } cases[] = {{"PauseResume", "RESUME       [ESC]", 0x100},
                 {"PauseRecover", "RECOVER RIG  [R]", 0x001},
                 {"PauseRestart", "RESTART RACE [BACKSPACE]", 0x002},
                 {"PauseMenu", "MAIN MENU    [TAB]", 0x400}};
    rig.hud->paused = 1;
    settle(rig);
    ASSERT_TRUE(UiProbe::has("DvPause"));
    EXPECT_EQ(UiProbe::element("DvPauseButtons").boundingBox.width, 340.0f);
    EXPECT_EQ(dv_text_size(rig.probe, "PAUSED"), 72.0f);
    const Lyt_ElementData cover = UiProbe::element("DvPause");
    EXPECT_EQ(cover.boundingBox.x, -1.0f);
    EXPECT_EQ(cover.boundingBox.width, 1282.0f);
    EXPECT_EQ(cover.boundingBox.height, 722.0f);
    for (const Case& c : cases) {
        EXPECT_TRUE(rig.probe.shows(c.label)) << c.label;
        rig.actions->pressed = 0;
        click(rig, c.id);
        EXPECT_EQ(rig.actions->pressed, c.bit) << c.id;
    }
}

TEST_F(DvUiPause, FadesOutAndClicksDuringTheFadeDoNothing) {
    rig.hud->paused = 1;
    settle(rig);
    rig.point_at("PauseRecover");
    rig.hud->paused = 0;  // the flow left the paused state
    rig.actions->pressed = 0;
    // Paused, the cover is over everything (a finger on it is the UI's).
    EXPECT_TRUE(ui_hit_test_point(rig.ui->ui, Lyt_Vector2{100, 100}));
    rig.frame();
    ASSERT_TRUE(UiProbe::has("DvPause"));  // fading out
    EXPECT_FALSE(ui_hit_test_point(rig.ui->ui, Lyt_Vector2{100, 100}));
    rig.press();
    rig.frame();
    rig.release();
    rig.frame();
    EXPECT_EQ(rig.actions->pressed, 0u);
    EXPECT_TRUE(UiProbe::has("DvPause"));
    rig.frames(30);
    EXPECT_FALSE(UiProbe::has("DvPause"));
    EXPECT_FALSE(rig.probe.shows("PAUSED"));
}

TEST_F(DvUiPause, WrongWayKeepsItsPhaseWhenItReturns) {
    rig.racing();
    rig.clock->dt = 0.1f;
    rig.hud->wrong_way = 1;
    rig.frames(3);  // 0.3 s
    EXPECT_TRUE(UiProbe::has("DvWrongWay"));
    EXPECT_NEAR(rig.ui->wrong_way_timer, 0.3f, 1e-5f);
    EXPECT_TRUE(rig.probe.shows("WRONG WAY"));
    EXPECT_NEAR(dv_text_size(rig.probe, "WRONG WAY"), 38.4f, 1e-4f);  // 3 % of 1280
    rig.hud->wrong_way = 0;
    rig.frames(5);
    EXPECT_FALSE(UiProbe::has("DvWrongWay"));
    EXPECT_NEAR(rig.ui->wrong_way_timer, 0.3f, 1e-5f);
    rig.hud->wrong_way = 1;
    rig.frames(2);  // 0.5 s shown: the dim half
    EXPECT_NEAR(rig.ui->wrong_way_timer, 0.5f, 1e-5f);
    EXPECT_EQ(dv_ui_wrong_way_opacity(rig.ui->wrong_way_timer), 0.25f);
    // The plate's centre sits at 44 % of the height.
    const Lyt_ElementData e = UiProbe::element("DvWrongWay");
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height * 0.5f, 0.44f * 720.0f, 1e-3f);
    // Long runs keep the phase (the timer stays within one period).
    rig.frames(1000);
    EXPECT_LT(rig.ui->wrong_way_timer, 0.8f);
}

}  // namespace
