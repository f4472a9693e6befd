// The online race overlay: when it shows the board or the results, the winner's title, the rows'
// texts, colours and cell widths, the lock countdown (host only), the spectator bar and note, the
// buttons of host and guest and what they do, the narrow panel, and the root drawing it in place
// of the ordinary results.
#include <cmath>
#include <string>

#include "dravella/dv_net.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui_online_race.h"
#include "dv_ui_screens2_rig.h"

namespace {

// Counts LeaveLobby calls, so the leave test can check the lobby is left exactly once.
u32 g_left_lobby = 0;
void fk_leave(SteamMatchmakingApi*, SteamId) { g_left_lobby += 1; }
// A no-op, so the leave path can clear rich presence without a live client.
void fk_clear_presence(SteamFriendsApi*) {}

// Looped-back host in slot 0 with named pilots in slots 0 and 2. Slot 1 has no pilot and shows as
// the AI "VEX". Only the first result (slot 0, 83.25 s) is finished. The flow sits in a lobby's
// results, so by default the live board shows.
struct OnlineRaceRig : DvUiRigTest {
    DvNet* net = nullptr;
    f32 width = 0.0f;  // when above 0, the layout's width handed to the overlay

    // results[1] is slot 2 and results[2] is slot 1, so the board lists ANNA before VEX.
    void SetUp() override {
        DvUiRigTest::SetUp();
        net = rig.add<DvNet>("DvNet");
        net->mode = DV_NET_LOOPBACK;
        net->host = 1;
        net->own_slot = 0;
        net->race_id = 0x10001;
        net->follow_slot = DV_NET_NO_SLOT;
        pilot(0, "HOSTY");
        pilot(2, "ANNA");
        net->result_count = 3;
        net->results[0] = DvNetResult{0, 1, 83.25f, 3.0f};
        net->results[1] = DvNetResult{2, 0, 0.0f, 2.5f};
        net->results[2] = DvNetResult{1, 0, 0.0f, 2.0f};
        rig.flow->lobby = 1;
        rig.flow->state = DV_FLOW_RESULTS;
    }
    void pilot(u32 slot, const char* name) {
        net->slots[slot].active = 1;
        fixed_string64_set(&net->slots[slot].name, name);
    }
    // Copies the layout, so an overridden width reaches only the overlay and never the rig's own
    // layout.
    void frame() {
        dv_ui_declare(rig, [&](const DvHudLayout& l) {
            DvHudLayout m = l;
            if (width > 0.0f) m.width = width;
            dv_ui_online_race(rig.w, rig.ui, &m, rig.input);
        });
    }
    // Hover, press and release each get their own frame, and a last frame lets the click's action
    // take effect.
    void click(const char* id) {
        frame();
        rig.point_at(id);
        frame();
        rig.press();
        frame();
        rig.release();
        frame();
    }
    static bool shown(const char* id) { return UiProbe::has(id); }
};

using DvUiOnlineRace = OnlineRaceRig;

// Nothing shows without a lobby, with the netcode off, with race id 0, with no results, or in
// pre-race or countdown. A called race shows the results with their scrim. Otherwise the board
// shows in results, or while spectating during racing or pause.
TEST_F(DvUiOnlineRace, ShowsTheBoardOrTheResultsOnlyWhenTheRaceAllowsIt) {
    enum { NONE, BOARD, RESULTS };
    struct Case {
        const char* what;
        u32 lobby, mode, race_id, count, state, called, spectating, shows;
    } cases[] = {
        {"racing, not finished", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_RACING, 0, 0, NONE},
        {"finished, not called", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_RESULTS, 0, 0, BOARD},
        {"spectating a race", 1, DV_NET_STEAM, 7, 3, DV_FLOW_RACING, 0, 1, BOARD},
        {"paused while watching", 1, DV_NET_STEAM, 7, 3, DV_FLOW_PAUSED, 0, 1, BOARD},
        {"called while racing", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_RACING, 1, 0, RESULTS},
        {"called in results", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_RESULTS, 1, 0, RESULTS},
        {"no online race set up", 0, DV_NET_LOOPBACK, 7, 3, DV_FLOW_RESULTS, 1, 0, NONE},
        {"netcode off", 1, DV_NET_OFF, 7, 3, DV_FLOW_RESULTS, 1, 0, NONE},
        {"no race number", 1, DV_NET_LOOPBACK, 0, 3, DV_FLOW_RESULTS, 1, 0, NONE},
        {"no results", 1, DV_NET_LOOPBACK, 7, 0, DV_FLOW_RESULTS, 1, 1, NONE},
        {"back in the menus", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_PRE_RACE, 1, 1, NONE},
        {"countdown", 1, DV_NET_LOOPBACK, 7, 3, DV_FLOW_COUNTDOWN, 1, 1, NONE},
    };
    // Every field is set on each pass, because the fixture's state carries over from the previous
    // case.
    for (const Case& c : cases) {
        rig.flow->lobby = c.lobby;
        rig.flow->state = c.state;
        net->mode = c.mode;
        net->race_id = c.race_id;
        net->result_count = c.count;
        net->race_called = c.called;
        net->spectating = c.spectating;
        frame();
        EXPECT_EQ(shown("NetLiveBoard"), c.shows == BOARD) << c.what;
        EXPECT_EQ(shown("NetResults"), c.shows == RESULTS) << c.what;
        EXPECT_EQ(shown("NetResultsScrim"), c.shows == RESULTS) << c.what;
        EXPECT_EQ(shown("NetSpectateNote"), c.shows == BOARD && c.spectating) << c.what;
    }
}

// Each title is checked in the results view, in the same colour and at size 34. A winner in one's
// own slot reads YOU WIN unless one is spectating. A dropped pilot's slot is named NOVA.
TEST_F(DvUiOnlineRace, TheTitleNamesTheWinner) {
    struct Case {
        u32 winner, own_slot, dropped, spectating;
        const char* title;
    } cases[] = {{0, 0, 0, 0, "YOU WIN"},   {2, 0, 0, 0, "ANNA WINS"}, {2, 2, 0, 0, "YOU WIN"},
                 {2, 0, 1, 0, "NOVA WINS"}, {1, 0, 0, 0, "VEX WINS"},
                 // A spectator's own slot is 0, the host's: the host's win is not the spectator's.
                 {0, 0, 0, 1, "HOSTY WINS"}};
    net->race_called = 1;
    for (const Case& c : cases) {
        net->own_slot = c.own_slot;
        net->spectating = c.spectating;
        net->slots[2].dropped = c.dropped;
        net->results[0].slot = c.winner;
        frame();
        EXPECT_TRUE(dv_text_colour_is(rig.probe, c.title, 255, 179, 71, 255)) << c.title;
        EXPECT_EQ(dv_text_size(rig.probe, c.title), 34.0f) << c.title;
    }
}

// Before the call, only the finished row carries a time and the others read RACING.
TEST_F(DvUiOnlineRace, RowsReadRacingOnTheBoardAndDnfInTheResults) {
    frame();
    ASSERT_TRUE(shown("NetLiveBoard"));
    const std::vector<std::string> board = rig.probe.texts_in("NetLiveBoard");
    const std::vector<std::string> want_board = {"LIVE STANDINGS", "1", "HOSTY", "PILOT", "1:23.250", "2", "ANNA", "PILOT",
                                                 "RACING", "3", "VEX", "AI", "RACING"};
    EXPECT_EQ(board, want_board);
    EXPECT_TRUE(rig.probe.shows("RESULTS LOCK WHEN EVERY PILOT FINISHES / 45 S"));
    // Own row amber, a human cream, the AI dim; PILOT green, AI dim; an unfinished time dim.
    const Lyt_RenderCommand* own = rig.probe.text("HOSTY");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(ui_probe_color_is(own->renderData.text.textColor, 255, 179, 71, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "ANNA", 255, 247, 236, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "VEX", 255, 247, 236, 158));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "PILOT", 93, 255, 160, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "AI", 255, 247, 236, 158));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "1:23.250", 255, 247, 236, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "RACING", 255, 247, 236, 158));
    EXPECT_EQ(dv_text_size(rig.probe, "PILOT"), 9.0f);  // 0.75 x 12

    // After the call the unfinished rows read DNF. Slot 2 has dropped, so it shows as the AI NOVA.
    net->race_called = 1;
    net->slots[2].dropped = 1;  // a pilot who dropped keeps his row as the AI with his call sign
    frame();
    ASSERT_TRUE(shown("NetResults"));
    const std::vector<std::string> results = rig.probe.texts_in("NetResults");
    const std::vector<std::string> want_results = {"YOU WIN", "ONLINE RACE RESULTS", "1", "HOSTY", "PILOT", "1:23.250",
                                                   "2", "NOVA", "AI", "DNF", "3", "VEX", "AI", "DNF",
                                                   "RACE AGAIN    >", "NEW RACE / BACK TO LOBBY", "LEAVE"};
    EXPECT_EQ(results, want_results);
    for (const std::string& t : results) EXPECT_NE(t, "RACING");
}

// Each results cell is 1.25 times its board width: 22.8 × 1.25 = 28.5, 40.8 × 1.25 = 51, and 78 ×
// 1.25 = 97.5.
TEST_F(DvUiOnlineRace, CellsScaleWithTheFontSize) {
    struct Case {
        b32 called;
        f32 place, tag, time;
    } cases[] = {{0, 22.8f, 40.8f, 78.0f}, {1, 28.5f, 51.0f, 97.5f}};
    for (const Case& c : cases) {
        net->race_called = c.called;
        frame();
        for (i32 i = 0; i < 3; ++i) {
            EXPECT_NEAR(UiProbe::element("NetRowPlace", i).boundingBox.width, c.place, 0.01f) << c.called;
            EXPECT_NEAR(UiProbe::element("NetRowTag", i).boundingBox.width, c.tag, 0.01f) << c.called;
            EXPECT_NEAR(UiProbe::element("NetRowTime", i).boundingBox.width, c.time, 0.01f) << c.called;
        }
        // The row spans its panel's content; the name takes what the other cells and gaps leave.
        const f32 panel = UiProbe::element(c.called ? "NetResults" : "NetLiveBoard").boundingBox.width;
        const f32 row = UiProbe::element("NetRow", 0).boundingBox.width;
        EXPECT_NEAR(row, panel - (c.called ? 64.0f : 32.0f) - 2.0f, 0.01f);  // padding and the 1-unit border
        // For example, a row 500 wide on the board leaves 500 − 22.8 − 40.8 − 78 − 30 = 328.4 for
        // the name.
        EXPECT_NEAR(UiProbe::element("NetRowName", 0).boundingBox.width, row - c.place - c.tag - c.time - 30.0f, 0.01f);
    }
}

TEST_F(DvUiOnlineRace, TheLockCountdownIsTheHostsAndNeverNegative) {
    struct Case {
        u32 host;
        f32 timer;
        const char* line;
    } cases[] = {
        {1, 0.0f, "RESULTS LOCK WHEN EVERY PILOT FINISHES / 45 S"},
        {1, 10.7f, "RESULTS LOCK WHEN EVERY PILOT FINISHES / 34 S"},
        {1, 44.99f, "RESULTS LOCK WHEN EVERY PILOT FINISHES / 0 S"},
        {1, 60.0f, "RESULTS LOCK WHEN EVERY PILOT FINISHES / 0 S"},
        {1, NAN, "RESULTS LOCK WHEN EVERY PILOT FINISHES / 0 S"},
        // A guest's call timer never runs: it would read a frozen 45, so it shows the rule alone.
        {0, 0.0f, "RESULTS LOCK WHEN EVERY PILOT FINISHES"},
        {0, 12.0f, "RESULTS LOCK WHEN EVERY PILOT FINISHES"},
    };
    for (const Case& c : cases) {
        DvNet n = {};
        n.host = c.host;
        n.call_timer = c.timer;
        char out[64];
        // Returns the text length; only that many bytes of out are compared.
        const u32 len = dv_ui_online_lock_line(out, sizeof out, &n);
        EXPECT_EQ(std::string(out, len), c.line) << c.host << " " << c.timer;
    }
    // Drawn as a guest, the rule line without seconds is dim and at size 9.
    net->host = 0;
    net->own_slot = 2;
    net->call_timer = 0.0f;
    frame();
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "RESULTS LOCK WHEN EVERY PILOT FINISHES", 255, 247, 236, 158));
    EXPECT_EQ(dv_text_size(rig.probe, "RESULTS LOCK WHEN EVERY PILOT FINISHES"), 9.0f);
}

// Slot 5's pilot is followed while the flow's net_follow is set, so the bar names MIRA.
TEST_F(DvUiOnlineRace, TheSpectatorBarNamesTheFollowedPilot) {
    net->spectating = 1;
    rig.flow->state = DV_FLOW_RACING;
    rig.flow->net_follow = 1;
    pilot(5, "MIRA");
    net->follow_slot = 5;
    frame();
    ASSERT_TRUE(shown("NetSpectate"));
    const std::vector<std::string> bar = rig.probe.texts_in("NetSpectate");
    EXPECT_EQ(bar, (std::vector<std::string>{"<  LEFT", "SPECTATING", "MIRA", "RIGHT  >"}));
    EXPECT_EQ(dv_text_size(rig.probe, "MIRA"), 18.0f);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "HOSTY", 255, 247, 236, 255));  // no row is a spectator's own
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "RACE IN PROGRESS / YOU GET A SEAT IN THE NEXT RACE", 93, 255, 160, 255));
    // The bar sits above the note: margin + 40 and margin + 96 above the bottom.
    DvHudLayout l;
    const f32 none[4] = {};
    dv_hud_layout(&l, 1280, 720, 0, none, 1.0f / 60.0f);
    const Lyt_BoundingBox b = UiProbe::element("NetSpectate").boundingBox;
    const Lyt_BoundingBox n = UiProbe::element("NetSpectateNote").boundingBox;
    EXPECT_NEAR(b.y + b.height, 720.0f - l.margin - 40.0f, 0.5f);
    EXPECT_NEAR(n.y + n.height, 720.0f - l.margin - 96.0f, 0.5f);

    // With following off, the bar goes away but the spectator note stays.
    rig.flow->net_follow = 0;
    net->follow_slot = 1;
    frame();
    EXPECT_FALSE(shown("NetSpectate"));
    EXPECT_TRUE(shown("NetSpectateNote"));
}

// The host gets again, new race and leave. A guest keeps only leave, plus a line saying it waits
// for the host.
TEST_F(DvUiOnlineRace, AGuestOnlyWaitsOrLeavesAndTheHostChooses) {
    net->race_called = 1;
    frame();
    EXPECT_TRUE(shown("NetAgain"));
    EXPECT_TRUE(shown("NetNewRace"));
    EXPECT_TRUE(shown("NetLeave"));
    EXPECT_FALSE(rig.probe.shows("WAITING FOR THE HOST: RACE AGAIN OR NEW RACE"));

    net->host = 0;
    net->own_slot = 2;
    frame();
    EXPECT_FALSE(shown("NetAgain"));
    EXPECT_FALSE(shown("NetNewRace"));
    EXPECT_TRUE(shown("NetLeave"));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "WAITING FOR THE HOST: RACE AGAIN OR NEW RACE", 255, 247, 236, 255));
}

// Race again moves the race id up by 0x10000 (0x10001 becomes 0x20001), and a new race sets it to
// 0. Both press restart, return the menu to page 6 and clear the results.
TEST_F(DvUiOnlineRace, TheHostsChoiceGoesToTheNetcode) {
    struct Case {
        const char* id;
        u32 race_id_after;
    } cases[] = {{"NetAgain", 0x10001 + 0x10000}, {"NetNewRace", 0}};
    for (const Case& c : cases) {
        net->race_id = 0x10001;
        net->race_called = 1;
        net->result_count = 3;
        // Reset before each case, so the second click is judged on its own effect.
        rig.actions->pressed = 0;
        rig.ui->menu_page = 0;
        click(c.id);
        frame();
        EXPECT_EQ(net->race_id, c.race_id_after) << c.id;
        EXPECT_EQ(rig.actions->pressed & DV_ACT_RESTART, (u32)DV_ACT_RESTART) << c.id;
        EXPECT_EQ(rig.ui->menu_page, 6u) << c.id;
        EXPECT_EQ(net->result_count, 0u) << c.id;
        EXPECT_FALSE(shown("NetResults")) << c.id;  // the choice cleared the results
    }
}

// A guest in a lobby leaves: restart is the only action pressed, LeaveLobby runs once, and the
// lobby state drops to 0.
TEST_F(DvUiOnlineRace, LeaveRestartsAndLeavesTheLobby) {
    DvSteam* s = rig.add<DvSteam>("DvSteam");
    s->state = DV_STEAM_READY;
    s->lobby_state = DV_STEAM_LOBBY_IN;
    s->lobby_id = 0x1100001000000ABull;
    s->api.SteamAPI_ISteamMatchmaking_LeaveLobby = fk_leave;
    s->api.SteamAPI_ISteamFriends_ClearRichPresence = fk_clear_presence;
    g_left_lobby = 0;
    net->mode = DV_NET_STEAM;
    net->host = 0;
    net->own_slot = 2;
    net->race_called = 1;
    click("NetLeave");
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_RESTART);
    EXPECT_EQ(g_left_lobby, 1u);
    EXPECT_EQ(s->lobby_state, 0u);
    EXPECT_EQ(net->race_id, 0x10001u);  // a guest's leave sends no choice
}

// The panel is min(560, screen − 32): 592 gives 560, 591 gives 559 and 400 gives 368. The scrim
// always spans the whole screen.
TEST_F(DvUiOnlineRace, TheResultsPanelIs32NarrowerThanANarrowScreenAndAtMost560) {
    struct Case {
        f32 screen, panel;
    } cases[] = {{1280, 560}, {592, 560}, {591, 559}, {400, 368}};
    net->race_called = 1;
    for (const Case& c : cases) {
        width = c.screen;
        frame();
        EXPECT_NEAR(UiProbe::element("NetResults").boundingBox.width, c.panel, 0.01f) << c.screen;
        EXPECT_NEAR(UiProbe::element("NetResultsScrim").boundingBox.width, c.screen, 0.01f) << c.screen;
    }
}

// In a lobby the online results replace the ordinary race results. With lobby cleared, the
// ordinary results return for the same finished player.
TEST_F(DvUiOnlineRace, TheRootDrawsItInPlaceOfTheResults) {
    DvPlayer* player = rig.add<DvPlayer>("DvPlayer");
    player->progress.phase = DV_RACE_FINISHED;
    player->progress.finish_time = 83.25;
    net->race_called = 1;
    rig.frame();
    EXPECT_TRUE(shown("NetResults"));
    EXPECT_FALSE(shown("RaceResults"));
    rig.flow->lobby = 0;
    rig.frame();
    EXPECT_FALSE(shown("NetResults"));
    EXPECT_TRUE(shown("RaceResults"));
}

}  // namespace
