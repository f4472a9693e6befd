// The Party Cup table: header and title by the heat and the winner, row order with equal points,
// the heat line's awards, the next heat box before the final, the cup record prefixes, practice,
// and the button's confirm bit.
#include <string>

#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui_cup.h"
#include "dv_ui_screens2_rig.h"

namespace {

// A cup after heat `heat` (0-based) with the player third on points.
DvCupTable cup_after(u32 heat) {
    DvCupTable c = {};
    c.active = 1;
    c.heat = heat;
    const u32 worlds[5] = {1, 2, 3, 4, 5}, rules[5] = {0, 1, 2, 3, 5};
    for (u32 i = 0; i < 5; ++i) c.worlds[i] = worlds[i], c.rules[i] = rules[i];
    const u32 points[8] = {30, 40, 34, 20, 18, 16, 14, 12};
    for (u32 k = 0; k < 8; ++k) {
        c.points[k] = points[k];
        c.heat_place[k] = k + 1;
        c.heat_points[k] = 12 - k;
    }
    return c;
}

std::string world_name(u32 w) {
    DvWorldInfo info;
    return dv_world_info(&info, w)->name;
}

TEST(DvUiCupOrder, EqualPointsOrderByTheLastHeatsPlace) {
    DvCupTable c = cup_after(2);
    c.points[3] = c.points[5] = 50;
    c.heat_place[3] = 6, c.heat_place[5] = 2;
    u32 slots[8], places[8];
    ASSERT_EQ(dv_ui_cup_rows(&c, slots, places), 8u);
    EXPECT_EQ(slots[0], 5u);
    EXPECT_EQ(slots[1], 3u);
    EXPECT_EQ(places[1], 2u);
    EXPECT_EQ(dv_ui_cup_leader(&c), 5u);
    // Equal on both: both first, the highest slot leads.
    c.heat_place[3] = 2;
    EXPECT_EQ(dv_ui_cup_leader(&c), 5u);
    EXPECT_EQ(dv_ui_cup_rows(&c, slots, places), 8u);
    EXPECT_EQ(places[0], 1u);
    EXPECT_EQ(places[1], 1u);
    EXPECT_EQ(places[2], 3u);
}

using DvUiCup = DvUiRigTest;

void cup_frame(DvUiRig& rig, const DvCupTable& c) {
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_cup_table(rig.ui, &c, &l, rig.input, rig.actions); });
}

TEST_F(DvUiCup, AfterHeatFourTheFinalHeatInHotRedWithHeatFivesRule) {
    DvCupTable c = cup_after(3);
    c.awards[4] = 7;
    cup_frame(rig, c);
    EXPECT_TRUE(rig.probe.shows("PARTY CUP / HEAT 4 OF 5"));
    EXPECT_TRUE(rig.probe.shows(world_name(4) + " / HEAT RESULTS"));
    const std::string next = "NEXT / " + world_name(5) + " / FINAL HEAT / DOUBLE POINTS";
    EXPECT_TRUE(dv_text_colour_is(rig.probe, next, 255, 94, 58, 255)) << next;
    EXPECT_TRUE(rig.probe.shows("TOP STYLE AWARD +5"));
    // All three awards after the heat points, in violet; none: dim.
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "P5  +8  SHOWBOAT  WRECKER  GRUDGE", 170, 135, 255, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "P1  +12", 255, 247, 236, 158));
    // The player's row, third on points, warm with amber texts.
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "3  YOU", 255, 179, 71, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "30 PTS", 255, 179, 71, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "1  VEX", 255, 247, 236, 255));
    const Lyt_Color warm = dv_rect_colour(rig.probe, "CupRow", 3);
    EXPECT_TRUE(ui_probe_color_is(warm, 91, 57, 23, 210));
    EXPECT_TRUE(rig.probe.shows("NEXT HEAT   /   ENTER"));
    // Rows top to bottom by place.
    EXPECT_LT(UiProbe::element("CupRow", 1).boundingBox.y, UiProbe::element("CupRow", 2).boundingBox.y);
    EXPECT_LT(UiProbe::element("CupRow", 3).boundingBox.y, UiProbe::element("CupRow", 8).boundingBox.y);
    EXPECT_EQ(UiProbe::element("CupTable").boundingBox.width, 620.0f);

    // After heat 1: heat 1 of 5, named after heat 1's world; the next heat by its rule.
    c = cup_after(0);
    cup_frame(rig, c);
    EXPECT_TRUE(rig.probe.shows("PARTY CUP / HEAT 1 OF 5"));
    EXPECT_TRUE(rig.probe.shows(world_name(1) + " / HEAT RESULTS"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "NEXT / " + world_name(2) + " / VORT FRENZY", 255, 179, 71, 255));
    EXPECT_TRUE(rig.probe.shows("VORT FLOW FILLS TWICE AS FAST"));
}

TEST_F(DvUiCup, TheWinnerTheRecordAndPractice) {
    DvCupTable c = cup_after(4);
    c.finished = 1;
    c.reward = 900;
    rig.career->save.cups = 3, rig.career->save.cup_wins = 1, rig.career->save.cup_podiums = 2, rig.career->save.cup_best = 61;

    cup_frame(rig, c);  // slot 1 leads
    EXPECT_TRUE(rig.probe.shows("PARTY CUP / FINAL STANDINGS"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "VEX TAKES THE CUP", 255, 247, 236, 255));
    EXPECT_TRUE(rig.probe.shows("+900 PTS TO YOUR WALLET"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "CUPS WON 1 OF 3  /  PODIUMS 2  /  BEST 61 PTS", 255, 247, 236, 158));
    EXPECT_TRUE(rig.probe.shows("BACK TO MENU   /   ENTER"));

    c.points[0] = 70;
    struct Case {
        u32 flags;
        const char* record;
    } cases[] = {{DV_CUP_RESULT_FIRST_WIN | DV_CUP_RESULT_BEST_POINTS, "FIRST CUP WIN!  CUPS WON 1 OF 3  /  PODIUMS 2  /  BEST 61 PTS"},
                 {DV_CUP_RESULT_BEST_POINTS, "NEW BEST SCORE!  CUPS WON 1 OF 3  /  PODIUMS 2  /  BEST 61 PTS"}};
    for (const Case& k : cases) {
        c.result_flags = k.flags;
        cup_frame(rig, c);
        EXPECT_TRUE(dv_text_colour_is(rig.probe, "YOU TAKE THE CUP", 93, 255, 160, 255));
        EXPECT_TRUE(dv_text_colour_is(rig.probe, k.record, 93, 255, 160, 255)) << k.record;
    }

    rig.career->practice = 1;
    cup_frame(rig, c);
    EXPECT_TRUE(rig.probe.shows("AUTOPILOT PRACTICE / NO CAREER REWARDS"));
    for (const std::string& t : rig.probe.texts()) EXPECT_EQ(t.find("CUPS WON"), std::string::npos) << t;
}

TEST_F(DvUiCup, SharedPlacesGetRowsOfTheirOwn) {
    DvCupTable c = {};  // before any points: all eight share the first place
    c.active = 1;
    cup_frame(rig, c);
    for (i32 i = 1; i <= 8; ++i) EXPECT_TRUE(UiProbe::has("CupRow", i)) << i;
    EXPECT_TRUE(rig.probe.shows("1  YOU"));
    EXPECT_TRUE(rig.probe.shows("1  ECHO"));
    EXPECT_LT(UiProbe::element("CupRow", 1).boundingBox.y, UiProbe::element("CupRow", 8).boundingBox.y);
}

TEST_F(DvUiCup, TheButtonConfirms) {
    DvCupTable c = cup_after(1);
    cup_frame(rig, c);
    rig.point_at("CupNext");
    cup_frame(rig, c);
    rig.press();
    cup_frame(rig, c);
    rig.release();
    rig.actions->pressed = 0;
    cup_frame(rig, c);
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_CONFIRM);
}

}  // namespace
