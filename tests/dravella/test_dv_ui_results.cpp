// The results screens: shown only in the results state, the cup table alone after a scored heat,
// the race panel's buttons and lines, the duel's hand-over and rematch, the trial's rival line, and
// the panel's place beside the replay.
#include <string>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_results.h"
#include "dv_ui_screens2_rig.h"

namespace {

// Every row fits player = runs % players and run = runs / players + 1. For 3 players after 4 runs,
// 4 % 3 = 1 and 4 / 3 + 1 = 2, which is the turn the duel screen shows as PLAYER 2, RUN 2.
TEST(DvUiResultsPure, DuelTurnAndBadgeCount) {
    struct Turn {
        u32 players, runs, player, run;
    } turns[] = {{3, 4, 1, 2}, {2, 1, 1, 1}, {2, 0, 0, 1}, {4, 3, 3, 1}, {2, 3, 1, 2}};
    for (const Turn& t : turns) {
        DvTrial trial = {};
        trial.duel_players = t.players;
        trial.duel_runs = t.runs;
        // Both outputs start at 9, a value no row expects, so a call that leaves them unwritten
        // fails.
        u32 player = 9, run = 9;
        dv_ui_results_duel_turn(&trial, &player, &run);
        EXPECT_EQ(player, t.player) << t.players << " " << t.runs;
        EXPECT_EQ(run, t.run) << t.players << " " << t.runs;
    }
    // Only the low twelve bits are counted, so 0xFFF gives 12 and bits 0 and 3 give 2.
    EXPECT_EQ(dv_ui_results_badge_count((1u << 0) | (1u << 3)), 2u);
    EXPECT_EQ(dv_ui_results_badge_count(0xFFFFF000u), 0u);  // bits above 11 are not counted
    EXPECT_EQ(dv_ui_results_badge_count(0xFFFu), 12u);
}

// Every results test starts with a finished player at 83.25 s and the flow in its results state
// after 4 races. The cup test compares scored_race against that 4.
struct ResultsRig : DvUiRigTest {
    DvPlayer player = {};
    void SetUp() override {
        DvUiRigTest::SetUp();
        player.progress.phase = DV_RACE_FINISHED;
        player.progress.finish_time = 83.25;
        rig.flow->state = DV_FLOW_RESULTS;
        rig.flow->races = 4;
    }
    void frame() {
        dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_results(rig.ui, &player, &l, rig.input, rig.actions); });
    }
    // A click spans four frames: layout, hovered, pressed, and one after the release. The pressed
    // actions are cleared just before the last frame, so afterwards the test reads only what that
    // frame raised.
    void click(const char* id) {
        frame();
        rig.point_at(id);
        frame();
        rig.press();
        frame();
        rig.release();
        rig.actions->pressed = 0;
        frame();
    }
};

using DvUiResults = ResultsRig;

// The cup table replaces everything else only when the cup has scored the current race,
// scored_race 4 equal to races 4. Then even a playing replay gets no scrim or tag. At 3 the heat
// is not yet scored, so the race panel returns with its REPLAY text.
TEST_F(DvUiResults, NothingWhileRacingAndOnlyTheCupTableAfterAScoredHeat) {
    rig.flow->state = DV_FLOW_RACING;
    frame();
    EXPECT_FALSE(UiProbe::has("ResultsScrim"));
    EXPECT_FALSE(UiProbe::has("RaceResults"));
    rig.flow->state = DV_FLOW_RESULTS;
    // In the results state, a player who has not finished gets no race panel.
    player.progress.phase = DV_RACE_RACING;
    frame();
    EXPECT_FALSE(UiProbe::has("RaceResults"));

    player.progress.phase = DV_RACE_FINISHED;
    rig.flow->cup.active = 1;
    rig.flow->cup.scored_race = 4;
    rig.replay->playing = 1;
    frame();
    EXPECT_TRUE(UiProbe::has("CupTable"));
    EXPECT_FALSE(UiProbe::has("ResultsScrim"));
    EXPECT_FALSE(UiProbe::has("ReplayTag"));
    EXPECT_FALSE(UiProbe::has("RaceResults"));
    rig.flow->cup.scored_race = 3;  // not scored yet: the race results
    frame();
    EXPECT_TRUE(UiProbe::has("RaceResults"));
    EXPECT_TRUE(rig.probe.shows("REPLAY"));
}

// Garage, contracts and worlds all raise restart and differ only in menu page (2, 5, 1), with
// contracts also choosing garage tab 4. Retry raises confirm and leaves page and tab at 0.
TEST_F(DvUiResults, RaceButtonsSetTheirBitsAndPages) {
    struct Case {
        const char* id;
        u32 bit, page, tab;
    } cases[] = {{"ResultsGarage", DV_ACT_RESTART, 2, 0},
                 {"ResultsContracts", DV_ACT_RESTART, 5, 4},
                 {"ResultsRetry", DV_ACT_CONFIRM, 0, 0},
                 {"ResultsWorlds", DV_ACT_RESTART, 1, 0}};
    for (const Case& c : cases) {
        // Page and tab are reset before each click so one case's values cannot make the next case
        // pass.
        rig.ui->menu_page = 0, rig.ui->garage_tab = 0;
        click(c.id);
        EXPECT_EQ(rig.actions->pressed, c.bit) << c.id;
        EXPECT_EQ(rig.ui->menu_page, c.page) << c.id;
        EXPECT_EQ(rig.ui->garage_tab, c.tab) << c.id;
    }
}

// Bits 0, 3 and 20 count as two badges because bit 20 is above 11, and they show +500 PTS. Seven
// star entries of 63, six set bits each, give 7 * 6 = 42 for the mastery line. Grudge slot 2 reads
// as NOVA in red, and a best chain of 9 shows as x5.
TEST_F(DvUiResults, RaceLines) {
    DvCareer* c = rig.career;
    c->position = 1;
    c->best_chain = 9;
    c->style = 4200;
    c->style_bonus = 300;
    c->new_badges = (1u << 0) | (1u << 3) | (1u << 20);
    c->grudge_slot = 2;
    c->save.stars.count = 7;
    for (u32 i = 0; i < 7; ++i) c->save.stars.items[i] = 63;
    frame();
    EXPECT_TRUE(rig.probe.shows("VICTORY"));
    EXPECT_TRUE(rig.probe.shows("STYLE 4200  /  BEST CHAIN x5  /  +300 STYLE BONUS"));
    EXPECT_TRUE(rig.probe.shows("BADGES  +2  /  +500 PTS  /  SEE THE PADDOCK CABINET"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "NOVA STILL HAS A GRUDGE / NEXT RACE THEY HUNT YOU", 255, 90, 106, 255));
    EXPECT_TRUE(rig.probe.shows("MASTERY  42/42  /  CHASE THE NEXT STAR"));
    EXPECT_TRUE(rig.probe.shows("KEEP CHASING YOUR PERSONAL BEST"));

    // Practice adds its own line and drops the mastery line from every text, while the badges line
    // stays.
    c->practice = 1;
    frame();
    EXPECT_TRUE(rig.probe.shows("AUTOPILOT PRACTICE / NO CAREER REWARDS"));
    for (const std::string& t : rig.probe.texts()) EXPECT_EQ(t.find("MASTERY"), std::string::npos) << t;
    EXPECT_TRUE(rig.probe.shows("BADGES  +2  /  +500 PTS  /  SEE THE PADDOCK CABINET"));
}

// With 3 players and 4 runs done, the hand-over names player index 1 as PLAYER 2, and no best
// samples means the no-ghost line. Once the duel is over, clicking the rematch button sets
// duel_players back to 0.
TEST_F(DvUiResults, DuelHandOverAndARematchWithoutLaps) {
    rig.flow->trial = 1;
    rig.trial->duel_players = 3;
    rig.trial->duel_runs = 4;
    frame();
    EXPECT_TRUE(UiProbe::has("DuelResults"));
    EXPECT_TRUE(rig.probe.shows("PASS THE CONTROLS TO PLAYER 2  /  RUN 2/2"));
    EXPECT_TRUE(rig.probe.shows("NO GHOST YET: SET THE PACE"));

    rig.trial->duel_runs = 6;
    rig.trial->duel_over = 1;
    frame();
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "HOT-SEAT DUEL", 255, 179, 71, 255));
    ASSERT_TRUE(rig.probe.shows("REMATCH   /   ENTER"));
    click("DuelRematch");
    EXPECT_EQ(rig.trial->duel_players, 0u);
}

TEST_F(DvUiResults, ALapEqualToTheRivalsIsStillAFriendToBeat) {
    rig.flow->trial = 1;
    rig.trial->best_samples = 10;
    rig.trial->best_lap = 61.5;
    rig.trial->rival_loaded = 1;
    rig.trial->rival_pilot = 2;
    rig.trial->rival_lap = 61.5;
    frame();
    ASSERT_TRUE(UiProbe::has("TrialResults"));
    bool found = false;
    // rfind from position 0 checks only the prefix, since the rest of the line holds a time.
    for (const std::string& t : rig.probe.texts())
        if (t.rfind("FRIEND TO BEAT  /  BRAKK'S GHOST  ", 0) == 0) found = true;
    EXPECT_TRUE(found);
    rig.trial->best_lap = 61.4;
    frame();
    found = false;
    for (const std::string& t : rig.probe.texts())
        if (t.rfind("YOU BEAT IT  /  BRAKK'S GHOST  ", 0) == 0) found = true;
    EXPECT_TRUE(found);
}

// At 1280 wide, during a replay the panel moves to the left edge at inset plus margin plus 24,
// over a scrim of alpha 40 read from either its extension colour or its rectangle. At 960 wide it
// stays centred on x = 480.
TEST_F(DvUiResults, ThePanelStepsAsideForTheReplayOnWideScreensOnly) {
    rig.replay->playing = 1;
    frame();
    DvHudLayout l;
    const f32 none[4] = {};
    dv_hud_layout(&l, 1280, 720, 0, none, 1.0f / 60.0f);
    EXPECT_NEAR(UiProbe::element("RaceResults").boundingBox.x, l.inset_left + l.margin + 24.0f, 0.5f);
    EXPECT_EQ(rig.probe.ext("ResultsScrim") ? rig.probe.ext("ResultsScrim")->color[3] : dv_rect_colour(rig.probe, "ResultsScrim").a, 40.0f);

    // The rig is reopened at 960 by 720, and the results state and replay flag are set again
    // before the frame.
    rig.close();
    rig.open(960, 720);
    rig.flow->state = DV_FLOW_RESULTS;
    rig.replay->playing = 1;
    frame();
    const Lyt_BoundingBox b = UiProbe::element("RaceResults").boundingBox;
    EXPECT_NEAR(b.x + b.width * 0.5f, 480.0f, 0.5f);
}

}  // namespace
