// The performance overlay (statistics refresh, lines, colour threshold, placement) and the HUD
// message panel's descriptor for channel 1.
#include <math.h>

#include <string>
#include <vector>

#include "dravella/dv_flow.h"
#include "dravella/dv_look.h"
#include "dravella/dv_ui_overlay.h"
#include "dv_ui_screens2_rig.h"
#include "gameplay/hud/hud_draw.h"
#include "gameplay/hud/hud_messages.h"

namespace {

TEST(DvUiOverlayNames, ResolutionWeatherAndPercent) {
    EXPECT_STREQ(dv_ui_resolution_name(0), "Quality");
    EXPECT_STREQ(dv_ui_resolution_name(1), "Native");
    EXPECT_STREQ(dv_ui_resolution_name(2), "Performance");
    EXPECT_STREQ(dv_ui_resolution_name(3), "Balanced");
    EXPECT_STREQ(dv_ui_resolution_name(-1), "Quality");
    const char* worlds[] = {"DUST FRONT", "FROST HAZE", "MONSOON CLOUDS", "ASH HAZE", "INDUSTRIAL SMOG", "MARSH MIST",
                            "CRYSTAL HAZE", "DUST FRONT"};
    for (u32 i = 0; i < 8; ++i) EXPECT_STREQ(dv_ui_weather_name(i), worlds[i]) << i;
    EXPECT_EQ(dv_ui_weather_percent(0.456f), 46u);
    EXPECT_EQ(dv_ui_weather_percent(0.0f), 0u);
    EXPECT_EQ(dv_ui_weather_percent(1.2f), 100u);
    EXPECT_EQ(dv_ui_weather_percent(-0.3f), 0u);
}

struct DvUiOverlay : DvUiRigTest {
    DvLook* look = nullptr;
    void SetUp() override {
        DvUiRigTest::SetUp();
        look = rig.add<DvLook>("DvLook");
        rig.settings->show_fps = 1;
    }
    void overlay(f64 dt, const f32 insets[4] = nullptr) {
        dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_perf_overlay(rig.w, rig.ui, &l, dt); }, 0, insets);
    }
};

TEST_F(DvUiOverlay, LinesColoursAndPlacement) {
    look->world = 0;
    look->weather_level = 0.456f;
    rig.settings->resolution = 0;
    // Sixty frames at 55 per second: green; then sixty at 50: orange.
    for (u32 i = 0; i < 60; ++i) perf_history_push(1000.0f / 55.0f, 6.0f, 4.5f);
    rig.ui->perf_stats = PerfHistoryStats{};
    overlay(0.0);
    ASSERT_TRUE(UiProbe::has("PerformanceOverlay"));
    const std::vector<std::string> t = rig.probe.texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "55.00 FPS / 18.18 ms");
    EXPECT_EQ(rig.ui->perf_stats.fps, 55.0f);
    EXPECT_EQ(t[1], "CPU 6.00 / GPU 4.50 / P99 18.18 ms");
    EXPECT_EQ(t[2], "0x0 / Quality / F3 HIDE");
    EXPECT_EQ(t[3], "DUST FRONT / 46");
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "55.00 FPS / 18.18 ms", 93, 255, 160, 255));  // exactly 55 is green

    for (u32 i = 0; i < 60; ++i) perf_history_push(20.0f, 6.0f, 4.5f);
    overlay(0.25);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "50.00 FPS / 20.00 ms", 255, 179, 71, 255));
    for (u32 i = 0; i < 60; ++i) perf_history_push(10.0f, 6.0f, 4.5f);
    overlay(0.1);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "50.00 FPS / 20.00 ms", 255, 179, 71, 255));  // not yet refreshed
    overlay(0.1);
    EXPECT_TRUE(rig.probe.shows("50.00 FPS / 20.00 ms"));
    overlay(0.05);  // 0.25 s gathered
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "100.00 FPS / 10.00 ms", 93, 255, 160, 255));

    // Above the HUD at the bottom centre; pre-race at 31 % of the height whatever the insets.
    const f32 insets[4] = {12, 0, 40, 0};
    overlay(0.0, insets);
    Lyt_ElementData e = UiProbe::element("PerformanceOverlay");
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height, 720.0f - (40.0f + 30.72f + 30.0f), 1e-3f);
    EXPECT_NEAR(e.boundingBox.x + e.boundingBox.width * 0.5f, 640.0f, 1e-3f);
    rig.hud->pre_race = 1;
    overlay(0.0, insets);
    e = UiProbe::element("PerformanceOverlay");
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height, 720.0f - 0.31f * 720.0f, 1e-3f);
    overlay(0.0);
    e = UiProbe::element("PerformanceOverlay");
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height, 720.0f - 0.31f * 720.0f, 1e-3f);

    // Switched off: nothing declared, but the statistics keep refreshing.
    rig.settings->show_fps = 0;
    const u64 before = rig.ui->perf_stats.total_frames;
    perf_history_push(10.0f, 1.0f, 1.0f);
    overlay(0.3);
    EXPECT_FALSE(UiProbe::has("PerformanceOverlay"));
    EXPECT_EQ(rig.ui->perf_stats.total_frames, before + 1);
}

// With no frames recorded the statistics read 0 frames per second (the history is the process's,
// so this holds only when nothing pushed before).
TEST_F(DvUiOverlay, NoFramesReadZero) {
    PerfHistoryStats s;
    perf_history_stats(&s, 60);
    if (s.total_frames != 0) return;  // another test of this process recorded frames
    overlay(0.0);
    EXPECT_TRUE(rig.probe.shows("0.00 FPS / 0.00 ms"));
}

TEST(DvUiMessagePanel, ChannelOneDescriptor) {
    DvUi ui = {};
    ui.mono_font = ((u64)1 << 32) | 5u;
    HudMsgStyle s;
    dv_ui_hud_message_style(&s, &ui);
    EXPECT_EQ(s.attach_element, 3u);  // centre-top on centre-top
    EXPECT_EQ(s.attach_parent, 3u);
    EXPECT_EQ(s.offset[0], 0.0f);
    EXPECT_EQ(s.offset[1], 24.0f);
    EXPECT_EQ(s.anchor[0], 0.0f);
    EXPECT_EQ(s.anchor[1], 0.0f);
    EXPECT_EQ(s.z_index, 90);
    EXPECT_EQ(s.max_width, 0.0f);
    EXPECT_EQ(s.animation, (u32)HUD_MSG_ANIM_FADE);
    const f32 bg[4] = {10, 17, 27, 238}, border[4] = {127, 147, 166, 100};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(s.background[i], bg[i]);
        EXPECT_EQ(s.border_color[i], border[i]);
        EXPECT_EQ(s.border_width[i], 1.0f);
    }
    EXPECT_EQ(s.border_width[4], 0.0f);
    EXPECT_EQ(s.radius, 6.0f);
    EXPECT_EQ(s.inset[0], 16.0f);
    EXPECT_EQ(s.inset[1], 16.0f);
    EXPECT_EQ(s.inset[2], 6.0f);
    EXPECT_EQ(s.inset[3], 6.0f);
    EXPECT_EQ(s.backdrop_radius, 6.0f);
    EXPECT_EQ(s.shadow.a, 64.0f);
    EXPECT_EQ(s.shadow.dy, 8.0f);
    EXPECT_EQ(s.shadow.blur, 24.0f);
    EXPECT_EQ(s.title.font_size, 13.0f);
    EXPECT_EQ(s.title.weight, 400);
    EXPECT_EQ(s.title.family, 5);
    EXPECT_EQ(s.title.family_set, 1u);
    EXPECT_EQ(s.title.color[3], 255.0f);
    EXPECT_NEAR(s.title.line_height, 13.52f, 1e-4f);
    EXPECT_EQ(s.subtitle.font_size, 0.0f);
    EXPECT_EQ(s.skew_x, 0.0f);
}

// Through the root: a message on channel 1 is drawn as the block's panel "HudMsg" 1 near the top centre.
TEST_F(DvUiRigTest, MessagePanelDrawsChannelOne) {
    HudMessages* m = hud_msg_init(rig.w, nullptr);
    ASSERT_NE(m, nullptr);
    HudMessage msg = {};
    msg.channel = 1;
    memcpy(msg.title, "BEST LAP", 8);
    msg.title_len = 8;
    msg.duration = 3.0f;
    hud_msg_enqueue(m, &msg);
    hud_msg_age(m, 1, 0.5f);
    rig.frame();
    ASSERT_TRUE(UiProbe::has("HudMsg", 1));
    EXPECT_FALSE(UiProbe::has("HudMsg", 0));
    const Lyt_ElementData e = UiProbe::element("HudMsg", 1);
    EXPECT_NEAR(e.boundingBox.y, 24.0f + 6.0f, 1e-3f);  // the block lays its inset around the panel
    EXPECT_NEAR(e.boundingBox.x + e.boundingBox.width * 0.5f, 640.0f, 1e-3f);
}

}  // namespace
