// The standings column and the rival read: rows in position then slot order with ties and gaps,
// the player's frame and the nemesis mark, the rival pick's 150 m window and its exclusions, and
// the plan lines' words and colours.
#include <string>
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_ui_standings.h"
#include "dv_ui_screens2_rig.h"

namespace {

// One standings row for standings_of. Brace order is slot, rank, progress, finished, active,
// ai_style, intent, target, and the defaults are active, unfinished and no intent.
struct Racer {
    u32 slot, rank;
    f32 progress;
    u32 finished = 0, active = 1, ai_style = 0, intent = 0, target = 0;
};

// Writes each racer into entries[slot]. An active racer gets entity 100 + slot and an inactive one
// gets 0. Slots that are not listed stay zeroed.
DvStandings standings_of(std::initializer_list<Racer> racers) {
    DvStandings s = {};
    for (const Racer& r : racers) {
        DvStandingsEntry* e = &s.entries[r.slot];
        e->entity = r.active ? (EcsEntity)(100 + r.slot) : 0;
        e->rank = r.rank;
        e->progress = r.progress;
        e->finished = r.finished;
        e->ai_style = r.ai_style;
        e->intent = r.intent;
        e->intent_target = r.target;
    }
    return s;
}

using DvUiStandings = DvUiRigTest;

// The rows are expected in position order, and a tie goes by slot: slot 2 comes before slot 5 at
// position 2. No row is drawn for position 4. Names follow the slot (slot 3 is KORR / ANVIL), and
// the header gives the player's rank out of 8.
TEST_F(DvUiStandings, RowsTiesGapsPlayerAndNemesis) {
    // Slots 2 and 5 share position 2; nobody holds 4; slot 3 is the nemesis.
    DvStandings s = standings_of({{0, 3, 0}, {1, 1, 0}, {2, 2, 0}, {5, 2, 0}, {3, 5, 0}, {4, 6, 0}, {6, 7, 0}, {7, 8, 0}});
    DvCombat* combat = rig.add<DvCombat>("DvCombat");
    combat->nemesis = 3;
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_standings(rig.ui, &s, combat, &l); });
    ASSERT_TRUE(UiProbe::has("RaceStandings"));
    const std::vector<std::string> texts = rig.probe.texts();
    const std::vector<std::string> expected = {"POSITION",         "3 / 8",        "1  VEX / STRIKER", "2  NOVA / COMET",
                                               "2  ROOK / HYBRID", "3  YOU",       "5  KORR / ANVIL  NEMESIS",
                                               "6  ZIP / NEEDLE",  "7  ASH / FURNACE", "8  ECHO / WRAITH"};
    EXPECT_EQ(texts, expected);
    // Row ids follow position; the tie's second row, slot 5, has id 8 + 5 = 13.
    EXPECT_FALSE(UiProbe::has("RaceStandingRow", 4));
    EXPECT_TRUE(UiProbe::has("RaceStandingRow", 2));
    EXPECT_TRUE(UiProbe::has("RaceStandingRow", 8 + 5));  // the second of the tie has an id of its own
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "3  YOU", 255, 179, 71, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "5  KORR / ANVIL  NEMESIS", 255, 90, 106, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "6  ZIP / NEEDLE", 255, 247, 236, 158));
    // Row id 3 is the player's, at position 3, and gets the 91, 57, 23, 210 background.
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "RaceStandingRow", 3), 91, 57, 23, 210));
    // Placed under the minimap at the top right.
    const Lyt_ElementData e = UiProbe::element("RaceStandings");
    // Right edge at 1280 - 30.72 = 1249.28; top at 30.72 + 179.2 + 14 = 223.92.
    EXPECT_NEAR(e.boundingBox.x + e.boundingBox.width, 1280.0f - 30.72f, 1e-3f);
    EXPECT_NEAR(e.boundingBox.y, 30.72f + 179.2f + 14.0f, 1e-3f);

    // A nemesis of 0 (the player) marks nothing: the player's row stays orange.
    combat->nemesis = 0;
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_standings(rig.ui, &s, combat, &l); });
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "3  YOU", 255, 179, 71, 255));
    for (const std::string& t : rig.probe.texts()) EXPECT_EQ(t.find("NEMESIS"), std::string::npos) << t;
}

// The player is slot 0, and gaps are differences in progress. Exactly 150 either way is excluded,
// while 149.5 is picked. An equal progress counts as behind with gap 0. In the fourth case slot 5
// (gap 10) beats slots 4 and 2 (gap 20), and slots 6 and 7 tie at 10 behind, so slot 6 wins. In
// the fifth case finished slot 1 and inactive slot 2 are skipped for slot 3 (100) and slot 4 (80).
TEST(DvUiRivalPick, WindowTiesAndExclusions) {
    struct Case {
        const char* name;
        DvStandings s;
        u32 ahead;
        f32 ahead_gap;
        u32 behind;
        f32 behind_gap;
    } cases[] = {
        {"150 m either way is not read", standings_of({{0, 1, 1000}, {1, 2, 1150}, {2, 3, 850}}), DV_UI_NO_RIVAL, 0,
         DV_UI_NO_RIVAL, 0},
        {"just inside", standings_of({{0, 1, 1000}, {1, 2, 1149.5f}, {2, 3, 850.5f}}), 1, 149.5f, 2, 149.5f},
        {"level is behind with gap 0", standings_of({{0, 1, 500}, {3, 2, 500}}), DV_UI_NO_RIVAL, 0, 3, 0},
        {"nearest wins, ties to the lower slot", standings_of({{0, 1, 500}, {4, 2, 520}, {2, 3, 520}, {5, 4, 510}, {6, 5, 490}, {7, 6, 490}}),
         5, 10, 6, 10},
        {"finished and inactive never read",
         standings_of({{0, 1, 500}, {1, 2, 501, 1}, {2, 3, 499, 0, 0}, {3, 4, 600}, {4, 5, 420}}), 3, 100, 4, 80},
    };
    for (const Case& c : cases) {
        u32 ahead, behind;
        f32 ag, bg;
        dv_ui_rival_pick(&c.s, &ahead, &ag, &behind, &bg);
        EXPECT_EQ(ahead, c.ahead) << c.name;
        EXPECT_EQ(behind, c.behind) << c.name;
        // Gaps are compared only when a rival was picked.
        if (ahead != DV_UI_NO_RIVAL) EXPECT_FLOAT_EQ(ag, c.ahead_gap) << c.name;
        if (behind != DV_UI_NO_RIVAL) EXPECT_FLOAT_EQ(bg, c.behind_gap) << c.name;
    }
}

// Slot 3 has ai_style 2, intent 1 and target 0; slot 4 has ai_style 1 and intent 4. The 42.7 gap
// prints as 42M, so the metres are not rounded up. ai_style 2 reads RUNNER, 1 TACTICIAN and 0
// BRAWLER.
TEST_F(DvUiStandings, RivalReadCardAndPlans) {
    // Ahead: KORR, a runner, attacking the player; behind: ZIP, all in at the player.
    DvStandings s = standings_of({{0, 2, 1000}, {3, 1, 1042.7f, 0, 1, 2, 1, 0}, {4, 3, 990, 0, 1, 1, 4, 0}});
    dv_ui_declare(rig, [&](const DvHudLayout& l) { EXPECT_EQ(dv_ui_rival_read(rig.ui, &s, &l), 0u); });
    ASSERT_TRUE(UiProbe::has("RivalRead"));
    const std::vector<std::string> expected = {"RIVAL READ", "AHEAD   KORR  42M  RUNNER", "        ATTACKING YOU",
                                               "BEHIND  ZIP  10M  TACTICIAN", "        ALL IN"};
    EXPECT_EQ(rig.probe.texts(), expected);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "        ATTACKING YOU", 255, 90, 106, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "        ALL IN", 255, 94, 58, 255));

    // Only a rival behind: the title and the BEHIND lines.
    s = standings_of({{0, 1, 1000}, {2, 2, 900, 0, 1, 0, 3, 0}});
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_rival_read(rig.ui, &s, &l); });
    const std::vector<std::string> behind = {"RIVAL READ", "BEHIND  NOVA  100M  BRAWLER", "        SAVING HEAT"};
    EXPECT_EQ(rig.probe.texts(), behind);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "        SAVING HEAT", 93, 255, 160, 255));

    // Nobody near: no card.
    s = standings_of({{0, 1, 1000}, {2, 2, 700}});
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_rival_read(rig.ui, &s, &l); });
    EXPECT_FALSE(UiProbe::has("RivalRead"));
}

// Intents 1 and 2 aimed at target 0, the player, add YOU and turn red; aimed at anyone else they
// get the plain word in dim text. Intent 3 is green, and intent 4 reads ALL IN whatever the
// target. Intent 0 and an unknown 9 both read CRUISING.
TEST(DvUiRivalPlan, WordsAndColours) {
    struct Case {
        u32 intent, target;
        const char* text;
        f32 colour[4];
    } cases[] = {
        {1, 0, "ATTACKING YOU", {255, 90, 106, 255}}, {1, 3, "ATTACKING", {255, 247, 236, 158}},
        {2, 0, "BLOCKING YOU", {255, 90, 106, 255}},  {2, 5, "BLOCKING", {255, 247, 236, 158}},
        {3, 0, "SAVING HEAT", {93, 255, 160, 255}},   {4, 0, "ALL IN", {255, 94, 58, 255}},
        {4, 6, "ALL IN", {255, 94, 58, 255}},         {0, 0, "CRUISING", {255, 247, 236, 158}},
        {9, 0, "CRUISING", {255, 247, 236, 158}},
    };
    for (const Case& c : cases) {
        // The rival sits in slot 2 and carries the case's intent and target.
        DvStandings s = standings_of({{0, 1, 0}, {2, 2, 10, 0, 1, 0, c.intent, c.target}});
        f32 colour[4];
        EXPECT_STREQ(dv_ui_rival_plan(&s, 2, colour), c.text);
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(colour[i], c.colour[i]) << c.text;
    }
}

}  // namespace
