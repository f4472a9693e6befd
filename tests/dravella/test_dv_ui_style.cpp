// The style column and the skill cue: the event banner's pop and fade, the chain break hidden by a
// banner, the chain line's cap, the surge over the flow meter, the cup lines and place, and the
// cue's threshold, words and lit segments.
#include <math.h>

#include <string>
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_style.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_style.h"
#include "dv_ui_screens2_rig.h"

namespace {

// The size falls from 32.4 to 24 by 1/6 s (28.2 at 1/12 s) and then holds. Alpha holds at 255
// until 1.6 - 1/3 s, then fades linearly to 0 at 1.6 s. At 1.4 s, 0.2 of the 1/3 s is left, giving
// 0.6 x 255 = 153. At 1.59 s the 7.65 comes out as 7, and alpha is compared exactly.
TEST(DvUiStyleBanner, PopAndFade) {
    struct Case {
        f32 age, size, alpha;
    } cases[] = {
        {0.0f, 32.4f, 255},          {1.0f / 12.0f, 28.2f, 255}, {1.0f / 6.0f, 24.0f, 255}, {0.5f, 24.0f, 255},
        {1.6f - 1.0f / 3.0f, 24, 255}, {1.4f, 24.0f, 153},       {1.59f, 24.0f, 7},        {1.6f, 24.0f, 0},
    };
    for (const Case& c : cases) {
        f32 size, alpha;
        dv_ui_style_banner(c.age, &size, &alpha);
        EXPECT_NEAR(size, c.size, 1e-4f) << c.age;
        EXPECT_EQ(alpha, c.alpha) << c.age;
    }
}

// The player is slot 0 and is ranked by points, then by last heat place; a tie on both keeps the
// player ahead. Slot 2 ties on points with a better place, giving P2. Slot 7 has more points,
// giving P3. Slot 5 has fewer points and leaves P3 unchanged.
TEST(DvUiCupPlace, PointsThenLastPlace) {
    DvCupTable cup = {};
    cup.points[0] = 20;
    cup.heat_place[0] = 3;
    EXPECT_EQ(dv_ui_cup_place(&cup), 1u);
    cup.points[4] = 20, cup.heat_place[4] = 3;  // equal points, equal last place: the player stays ahead
    EXPECT_EQ(dv_ui_cup_place(&cup), 1u);
    cup.points[2] = 20, cup.heat_place[2] = 1;  // equal points, better last place
    EXPECT_EQ(dv_ui_cup_place(&cup), 2u);
    cup.points[7] = 21, cup.heat_place[7] = 8;  // more points
    EXPECT_EQ(dv_ui_cup_place(&cup), 3u);
    cup.points[5] = 19, cup.heat_place[5] = 1;
    EXPECT_EQ(dv_ui_cup_place(&cup), 3u);
}

using DvUiStyleHud = DvUiRigTest;

// Declares only the style column, optionally with a cup table, and returns its texts in order.
std::vector<std::string> style_texts(DvUiRig& rig, const DvStyle& st, const DvCupTable* cup = nullptr) {
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_style(rig.ui, &st, cup, &l); });
    return rig.probe.texts();
}

// The event name comes from dv_style_event_name, so the test holds whatever kind 1 is called.
TEST_F(DvUiStyleHud, ColumnLines) {
    const char* drift = dv_style_event_name(1).name;
    ASSERT_NE(drift, nullptr);
    DvStyle st = {};
    // A new event: its banner at 32.4, its points; the older break stays hidden.
    st.last_kind = 1, st.last_points = 120, st.event_age = 0.0f;
    // The break is as new as the event, yet it stays hidden while the banner is up.
    st.break_events = 1, st.lost_points = 300, st.break_age = 0.0f;
    std::vector<std::string> t = style_texts(rig, st);
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], drift);
    EXPECT_EQ(t[1], "+120 PTS");
    EXPECT_NEAR(dv_text_size(rig.probe, drift), 32.4f, 1e-4f);
    EXPECT_FALSE(rig.probe.shows("CHAIN BROKEN  -300"));
    // Gone at 1.6 s: the break shows (it is younger than 1.4 s).
    st.event_age = 1.6f;
    t = style_texts(rig, st);
    EXPECT_FALSE(rig.probe.shows(drift));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "CHAIN BROKEN  -300", 255, 90, 106, 255));
    // With lost_points 0 the break line drops the amount. A break_age of 1.4 s removes it.
    st.lost_points = 0;
    style_texts(rig, st);
    EXPECT_TRUE(rig.probe.shows("CHAIN BROKEN"));
    st.break_age = 1.4f;
    style_texts(rig, st);
    EXPECT_FALSE(rig.probe.shows("CHAIN BROKEN"));

    // Chain 7 shows x5; chain 0 no line and no bar; the bank line.
    st = DvStyle{};
    // Chain 7 is expected to read x5, so the multiplier shown tops out there. STYLE is 640 + 900 =
    // 1540, and the bank line shows at bank_age 0.5.
    st.chain = 7, st.chain_points = 640, st.chain_timer = 1.75f, st.banked = 900;
    st.bank_events = 1, st.last_banked = 500, st.bank_age = 0.5f;
    t = style_texts(rig, st);
    EXPECT_TRUE(rig.probe.shows("CHAIN x5  /  640"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "BANKED +500", 93, 255, 160, 255));
    EXPECT_TRUE(rig.probe.shows("STYLE 1540"));  // running chain plus banked
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "CLEAN LAP ON", 93, 255, 160, 255));
    // At bank_age 1.2 the bank line is gone. lap_dirty switches CLEAN LAP ON to the faint LAP
    // SCUFFED.
    st.chain = 0, st.bank_age = 1.2f, st.lap_dirty = 1;
    t = style_texts(rig, st);
    for (const std::string& s : t) EXPECT_EQ(s.find("CHAIN x"), std::string::npos) << s;
    EXPECT_FALSE(rig.probe.shows("BANKED +500"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "LAP SCUFFED", 255, 255, 255, 90));
}

// The track is 240 wide. Meter 0.5 fills 120. Meter 1.3 fills 240 and adds the x2 / FINAL LAP
// label. An active surge turns the label orange and fills 120 even though the meter is 0.1.
TEST_F(DvUiStyleHud, SurgeOverridesTheFlowMeter) {
    struct Case {
        f32 surge, meter, multiplier;
        const char* label;
        f32 colour[4];
        f32 fill;
    } cases[] = {
        {0.0f, 0.5f, 1.0f, "VORT FLOW", {170, 135, 255, 255}, 120},
        {0.0f, 1.3f, 2.0f, "VORT FLOW x2 / FINAL LAP", {170, 135, 255, 255}, 240},
        {1.2f, 0.1f, 2.0f, "VORT SURGE!", {255, 94, 58, 255}, 120},
    };
    for (const Case& c : cases) {
        DvStyle st = {};
        st.surge_time = c.surge, st.meter = c.meter, st.multiplier = c.multiplier;
        style_texts(rig, st);
        EXPECT_TRUE(dv_text_colour_is(rig.probe, c.label, c.colour[0], c.colour[1], c.colour[2], c.colour[3])) << c.label;
        const Lyt_ElementData flow = UiProbe::element("StyleFlow");
        ASSERT_TRUE(UiProbe::has("StyleFlow"));
        EXPECT_EQ(flow.boundingBox.width, 240.0f);
        // The fill: the rectangle drawn inside StyleFlow in the meter colour.
        bool found = false;
        // The fill is found as a rectangle other than StyleFlow itself, within 1 px of its top and
        // 10 tall, in the case colour. The colour is read from the element ext if there is one,
        // otherwise from the command's background.
        for (const Lyt_RenderCommand& cmd : rig.probe.commands) {
            if (cmd.commandType != LYT_RENDER_COMMAND_TYPE_RECTANGLE || cmd.id == UiProbe::id_of("StyleFlow")) continue;
            // Inside the 1-pixel border.
            if (fabsf(cmd.boundingBox.y - flow.boundingBox.y) > 1.0f || cmd.boundingBox.height != 10.0f) continue;
            const UIElementExt* e = ui_element_ext(cmd.userData);
            const Lyt_Color col = e ? Lyt_Color{e->color[0], e->color[1], e->color[2], e->color[3]}
                                    : cmd.renderData.rectangle.backgroundColor;
            if (!ui_probe_color_is(col, c.colour[0], c.colour[1], c.colour[2], c.colour[3])) continue;
            found = true;
            EXPECT_NEAR(cmd.boundingBox.width, c.fill, 1e-3f) << c.label;
        }
        EXPECT_TRUE(found) << c.label;
    }
}

// At heat 0 with rule 0 only the orange header shows, and no rule name, not even CLASSIC.
TEST_F(DvUiStyleHud, CupLines) {
    DvStyle st = {};
    DvCupTable cup = {};
    cup.active = 1;
    cup.heat = 0;
    cup.rules[0] = 0;
    style_texts(rig, st, &cup);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "PARTY CUP / HEAT 1 OF 5", 255, 179, 71, 255));
    for (const char* r : {"VORT FRENZY", "CANYON FURY", "SCRAP RAIN", "GRUDGE MATCH", "SHOWBOAT HEAT", "CLASSIC"})
        EXPECT_FALSE(rig.probe.shows(r)) << r;
    cup.heat = 2;
    cup.rules[2] = 4;
    // Slot 3 ties the player on points and place, so the player stays ahead of it. Slot 6 has 25
    // points, putting the player at P2.
    cup.points[0] = 18, cup.heat_place[0] = 2;
    cup.points[3] = 18, cup.heat_place[3] = 2;
    cup.points[6] = 25;
    style_texts(rig, st, &cup);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "GRUDGE MATCH", 170, 135, 255, 255));
    EXPECT_TRUE(rig.probe.shows("HEAT 3 OF 5  /  CUP P2  /  18 PTS"));
    // An unknown rule value 9 reads CLASSIC.
    cup.rules[2] = 9;
    style_texts(rig, st, &cup);
    EXPECT_TRUE(rig.probe.shows("CLASSIC"));
    // A heat index past the table is read as the classic rule, not past the array.
    cup.heat = 40;
    style_texts(rig, st, &cup);
    EXPECT_FALSE(rig.probe.shows("CLASSIC"));
    EXPECT_TRUE(rig.probe.shows("HEAT 41 OF 5  /  CUP P2  /  18 PTS"));
    // An inactive cup drops every HEAT line.
    cup.active = 0;
    style_texts(rig, st, &cup);
    for (const std::string& s : rig.probe.texts()) EXPECT_EQ(s.find("HEAT"), std::string::npos) << s;
}

using DvUiSkillCue = DvUiRigTest;

// Counts the segments drawn in the blue or white lit colour.
u32 lit_segments(const UiProbe& p) {
    u32 lit = 0;
    for (u32 i = 0; i < DV_UI_CHARGE_SEGMENTS; ++i) {
        const Lyt_Color c = dv_rect_colour(p, "SkillCueSegment", (i32)i);
        if (ui_probe_color_is(c, 95, 195, 255, 255) || ui_probe_color_is(c, 255, 255, 255, 255)) ++lit;
    }
    return lit;
}

TEST_F(DvUiSkillCue, ThresholdWordsAndSegments) {
    struct Case {
        f32 charge;
        const char* word;  // null: nothing declared
        f32 size;
        u32 lit;
    } cases[] = {
        {0.19f, nullptr, 0, 0},         {0.2f, "CHARGING", 13, 4},         {0.75f, "PERFECT! RELEASE", 18, 15},
        {0.97f, "DRIFT TURBO", 13, 20}, {1.65f, "PERFECT! RELEASE", 18, 33}, {1.87f, "SUPER DRIFT", 13, 38},
        {2.4f, "SUPER DRIFT", 13, 48},
    };
    for (const Case& c : cases) {
        DvPod pod = {};
        pod.drifting = 1;
        pod.drift_charge = c.charge;
        dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_skill_cue(rig.ui, &pod, 0, nullptr, &l); });
        EXPECT_EQ(UiProbe::has("SkillCue"), c.word != nullptr) << c.charge;
        if (!c.word) continue;
        EXPECT_EQ(dv_text_size(rig.probe, c.word), c.size) << c.charge;
        EXPECT_EQ(lit_segments(rig.probe), c.lit) << c.charge;
    }
    // The marked windows' segments are taller.
    EXPECT_EQ(UiProbe::element("SkillCueSegment", 15).boundingBox.height, 12.0f);
    EXPECT_EQ(UiProbe::element("SkillCueSegment", 14).boundingBox.height, 8.0f);
    EXPECT_EQ(UiProbe::element("SkillCueSegment", 36).boundingBox.height, 12.0f);
    EXPECT_EQ(UiProbe::element("SkillCueSegment", 37).boundingBox.height, 8.0f);
    // Not drifting: nothing, whatever the charge.
    DvPod idle = {};
    idle.drift_charge = 1.0f;
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_skill_cue(rig.ui, &idle, 0, nullptr, &l); });
    EXPECT_FALSE(UiProbe::has("SkillCue"));
}

TEST_F(DvUiSkillCue, LaunchDuringTheCountdown) {
    DvPod pod = {};
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_skill_cue(rig.ui, &pod, 1, nullptr, &l); });
    const std::vector<std::string> only = {"LAUNCH: HIT THROTTLE RIGHT ON GO"};
    EXPECT_EQ(rig.probe.texts(), only);
    DvTrial trial = {};
    trial.duel_players = 3;
    trial.duel_runs = 4;
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_skill_cue(rig.ui, &pod, 1, &trial, &l); });
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "PLAYER 2  /  YOUR RUN", 80, 200, 255, 255));
    EXPECT_EQ(dv_text_size(rig.probe, "PLAYER 2  /  YOUR RUN"), 30.0f);
    trial.duel_players = 0;  // no duel: no player line
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_skill_cue(rig.ui, &pod, 1, &trial, &l); });
    EXPECT_EQ(rig.probe.texts(), only);
    const Lyt_ElementData e = UiProbe::element("SkillCue");
    EXPECT_NEAR(e.boundingBox.y, 30.72f + 150.0f, 1e-3f);
}

}  // namespace
