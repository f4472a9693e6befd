// The race time text, the countdown pulse, the lap panel and the input hints: the pure curves and
// texts directly, the widgets through the UI root on a bare world (dv_ui_rig.h).
#include <math.h>

#include "dravella/dv_ui_hud.h"
#include "dravella/dv_ui_race.h"
#include "dv_ui_rig.h"
#include "engine/ui/ui_anim.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/string_builder.h"

namespace {

std::string ui_race_time(f64 t) {
    char buf[64];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    dv_format_race_time(&sb, t);
    return std::string(sb.buf, sb.len);
}

// Parts are cut, never rounded; the sign of -0 is not shown; huge or NaN times have no digits.
TEST(DvUiRaceTime, CutsEveryPart) {
    struct Case {
        f64 t;
        const char* text;
    } cases[] = {
        {83.456, "1:23.456"}, {5.05, "0:05.050"},   {-2.5, "-0:02.500"},  {754.9, "12:34.900"},
        {59.9999, "0:59.999"}, {60.0, "1:00.000"},  {1e13, "--:--.---"}, {-1e13, "--:--.---"},
        {NAN, "--:--.---"},    {-0.0, "0:00.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui_race_time(c.t), c.text) << c.t;
}

f32 pulse_opacity(f32 seconds) { return ui_anim_keyframes(seconds * 1.1111112f, dv_countdown_opacity_keys, DV_COUNTDOWN_KEYS); }
f32 pulse_scale(f32 seconds) { return ui_anim_keyframes(seconds * 1.1111112f, dv_countdown_scale_keys, DV_COUNTDOWN_KEYS); }

TEST(DvUiCountdown, PulseCurves) {
    EXPECT_NEAR(pulse_opacity(0.045f), 0.87f, 0.01f);
    EXPECT_NEAR(pulse_scale(0.045f), 1.16f, 0.01f);
    EXPECT_NEAR(pulse_opacity(0.09f), 1.05f, 0.01f);
    EXPECT_NEAR(pulse_scale(0.09f), 0.94f, 0.01f);
    for (f32 t = 0.162f; t <= 0.675f; t += 0.01f) EXPECT_EQ(pulse_opacity(t), 1.0f) << t;
    EXPECT_GT(pulse_opacity(0.76f), 0.0f);
    EXPECT_LE(pulse_opacity(0.775f), 0.0f);
}

TEST(DvUiCountdown, TextSize) {
    const f32 none[4] = {0, 0, 0, 0};
    const struct {
        u32 width;
        f32 size;
    } cases[] = {{1280, 179.2f}, {600, 90.0f}, {1600, 200.0f}};
    for (const auto& c : cases) {
        DvHudLayout l;
        dv_hud_layout(&l, c.width, 720, 0, none, 0.0f);
        EXPECT_NEAR(dv_countdown_text_size(&l), c.size, 1e-3f) << c.width;
    }
}

TEST(DvUiHints, EaseAndVisibility) {
    EXPECT_NEAR(dv_ui_hint_ease(0.5f), 0.8024f, 1e-4f);
    EXPECT_EQ(dv_ui_hint_ease(0.0f), 0.0f);
    EXPECT_EQ(dv_ui_hint_ease(-1.0f), 0.0f);
    EXPECT_EQ(dv_ui_hint_ease(1.0f), 1.0f);
    EXPECT_EQ(dv_ui_hint_ease(NAN), 0.0f);
    EXPECT_NEAR(dv_ui_hint_visibility(HUD_MSG_FADING_IN, 0.5f), 0.8024f, 1e-4f);
    EXPECT_NEAR(dv_ui_hint_visibility(HUD_MSG_FADING_OUT, 0.5f), 0.1976f, 1e-4f);
    EXPECT_EQ(dv_ui_hint_visibility(HUD_MSG_SHOWING, 1.0f), 1.0f);
    // Rising over the whole entry.
    f32 last = 0.0f;
    for (f32 x = 0.05f; x < 1.0f; x += 0.05f) {
        const f32 v = dv_ui_hint_ease(x);
        EXPECT_GT(v, last) << x;
        last = v;
    }
}

struct DvUiRaceRig : DvUiRigTest {
    // One frame at a time step of `dt`.
    void step(f32 dt) {
        rig.clock->dt = dt;
        rig.frame();
    }
};

// A beat's pulse through the root: its opacity and scale frame by frame, then the pulse ending.
TEST_F(DvUiRaceRig, CountdownBeatAndGo) {
    rig.racing();
    rig.hud->countdown_serial = 1;
    rig.hud->countdown_value = 3;
    step(0.045f);
    ASSERT_TRUE(UiProbe::has("DvCountdown"));
    const Lyt_RenderCommand* three = rig.probe.text("3");
    ASSERT_NE(three, nullptr);
    EXPECT_TRUE(ui_probe_color_is(three->renderData.text.textColor, 255, 247, 236, 255));
    EXPECT_NEAR(three->renderData.text.fontSize, 179.2f, 1e-3f);
    step(0.045f);
    step(0.6f);  // 0.69 s
    EXPECT_TRUE(UiProbe::has("DvCountdown"));
    step(0.09f);  // 0.78 s: eased below 0, nothing declared, pulse still running
    EXPECT_FALSE(UiProbe::has("DvCountdown"));
    EXPECT_EQ(rig.ui->countdown_pulse, 1u);
    step(0.2f);
    EXPECT_EQ(rig.ui->countdown_pulse, 0u);
    step(0.1f);
    EXPECT_FALSE(UiProbe::has("DvCountdown"));

    // The go signal restarts the pulse with "GO!" in amber.
    rig.hud->countdown_serial = 2;
    rig.hud->countdown_value = 0;
    rig.hud->countdown_go = 1;
    step(0.3f);
    const Lyt_RenderCommand* go = rig.probe.text("GO!");
    ASSERT_NE(go, nullptr);
    EXPECT_TRUE(ui_probe_color_is(go->renderData.text.textColor, 255, 179, 71, 255));
    EXPECT_EQ(rig.probe.command("DvCountdown", LYT_RENDER_COMMAND_TYPE_TEXT), nullptr);
}

TEST_F(DvUiRaceRig, LapPanel) {
    rig.racing();
    rig.hud->lap = 2;
    rig.hud->lap_count = 3;
    fixed_string64_set(&rig.hud->best_lap_text, "1:23.456");
    step(1.0f / 60.0f);
    ASSERT_TRUE(UiProbe::has("DvLaps"));
    const std::vector<std::string> shown = rig.probe.texts_in("DvLaps");
    EXPECT_EQ(shown, (std::vector<std::string>{"LAP 2", "/ 3", "BEST", "1:23.456", "LAST"}));
    // BEST's value and LAST's (empty) cell start in one column: the labels share one width.
    const Lyt_RenderCommand* best = rig.probe.text("BEST");
    const Lyt_RenderCommand* value = rig.probe.text("1:23.456");
    ASSERT_TRUE(best && value);
    EXPECT_GT(value->boundingBox.x, best->boundingBox.x + best->boundingBox.width + 15.0f);

    rig.hud->lap_count = 0;
    fixed_string64_set(&rig.hud->last_lap_text, "1:30.000");
    step(1.0f / 60.0f);
    const std::vector<std::string> again = rig.probe.texts_in("DvLaps");
    EXPECT_EQ(again, (std::vector<std::string>{"LAP 2", "BEST", "1:23.456", "LAST", "1:30.000"}));
    EXPECT_NEAR(rig.probe.text("1:23.456")->boundingBox.x, rig.probe.text("1:30.000")->boundingBox.x, 1e-3f);
}

TEST_F(DvUiRaceRig, HintsFollowChannelTwo) {
    rig.racing();
    HudMsgChannelSettings settings[HUD_MSG_CHANNELS] = {};
    for (HudMsgChannelSettings& s : settings) s = HudMsgChannelSettings{1, 1.0f, 1.0f, 1};
    HudMessages* m = hud_msg_init(rig.w, settings);
    step(1.0f / 60.0f);
    EXPECT_FALSE(UiProbe::has("DvHint"));

    HudMessage msg = {};
    msg.channel = 2;
    msg.duration = 10.0f;
    hud_msg_enqueue(m, &msg);
    hud_msg_age(m, 2, 0.5f);
    HudMsgCurrent cur;
    ASSERT_TRUE(hud_msg_current(m, 2, &cur));
    ASSERT_EQ(cur.state, (u32)HUD_MSG_FADING_IN);
    step(1.0f / 60.0f);
    ASSERT_TRUE(UiProbe::has("DvHint"));
    // Halfway into the entry: ease(0.5).
    const Lyt_RenderCommand* panel = rig.probe.command("DvHint", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(panel, nullptr);
    EXPECT_NEAR(panel->opacity, 0.8024f, 1e-3f);
    EXPECT_TRUE(rig.probe.shows("W/S"));
    EXPECT_TRUE(rig.probe.shows(" throttle \xC2\xB7 brake \xC2\xA0 "));
    EXPECT_TRUE(rig.probe.shows(" pause"));
    EXPECT_EQ(rig.probe.texts_in("DvHint").size(), 22u);

    // The message leaves: the panel goes in the same frame.
    hud_msg_dismiss(rig.w, 2);
    m->channels[2].state = HUD_MSG_EMPTY;
    step(1.0f / 60.0f);
    EXPECT_FALSE(UiProbe::has("DvHint"));
}

// Compact (700 wide) and touch layouts never show the hints; 701 wide does.
TEST(DvUiHintsWidth, NarrowAndTouchHide) {
    const struct {
        u32 width;
        b32 touch;
        bool shown;
    } cases[] = {{700, 0, false}, {701, 0, true}, {1280, 1, false}};
    for (const auto& c : cases) {
        DvUiRig rig;
        rig.open(c.width, 720);
        rig.racing();
        if (c.touch) rig.input->device = INPUT_DEVICE_TOUCH;
        HudMessages* m = hud_msg_init(rig.w, nullptr);
        HudMessage msg = {};
        msg.channel = 2;
        msg.duration = 10.0f;
        hud_msg_enqueue(m, &msg);
        rig.frame();
        EXPECT_EQ(UiProbe::has("DvHint"), c.shown) << c.width << " touch " << c.touch;
        rig.close();
    }
}

}  // namespace
