// The online page drawn by the UI rig over a small stand-in lobby (members, owner, lobby and member
// data held by the test): the browser rows, the pilots list with its ready and locked rows, and the
// start button that waits for the admitted members.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dravella/dv_steam.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_online.h"
#include "dv_ui_rig.h"

namespace {

// Lobby state that the fake matchmaking and friends functions below read instead of a live lobby.
// Members are read back in vector order as the member indices, and a missing key in data,
// member_data or names reads as an empty string, because std::map::operator[] inserts one.
struct FakeLobby {
    SteamId owner = 0;
    std::vector<SteamId> members;
    std::map<std::string, std::string> data;
    std::map<std::pair<SteamId, std::string>, std::string> member_data;
    std::map<SteamId, std::string> names;
    SteamId self = 0;
};
// A global, because the fakes are plain function pointers that cannot capture; SetUp resets it
// before every test.
FakeLobby g_lobby;

i32 fk_count(SteamMatchmakingApi*, SteamId) { return (i32)g_lobby.members.size(); }
// The index is used directly, so it must lie between 0 and the count that fk_count reports.
SteamId fk_member(SteamMatchmakingApi*, SteamId, i32 i) { return g_lobby.members[(size_t)i]; }
SteamId fk_owner(SteamMatchmakingApi*, SteamId) { return g_lobby.owner; }
// The returned pointer stays valid while the entry is kept, since std::map does not move its
// elements.
const char* fk_data(SteamMatchmakingApi*, SteamId, const char* key) { return g_lobby.data[key].c_str(); }
const char* fk_member_data(SteamMatchmakingApi*, SteamId, SteamId m, const char* key) {
    return g_lobby.member_data[{m, key}].c_str();
}
// Writes under g_lobby.self whatever the lobby id is, so a test must set self before the page
// stores its own member data.
void fk_set_member_data(SteamMatchmakingApi*, SteamId, const char* key, const char* value) {
    g_lobby.member_data[{g_lobby.self, key}] = value;
}
const char* fk_name(SteamFriendsApi*, SteamId id) { return g_lobby.names[id].c_str(); }

struct UiOnline : DvUiRigTest {
    DvSteam* s = nullptr;
    // Points DvSteam at g_lobby for both api handles and routes each api call the page uses to a
    // fake. The fakes ignore the handle and read the global.
    void SetUp() override {
        DvUiRigTest::SetUp();
        g_lobby = FakeLobby{};
        s = rig.add<DvSteam>("DvSteam");
        s->state = DV_STEAM_READY;
        s->matchmaking = (SteamMatchmakingApi*)&g_lobby;
        s->friends = (SteamFriendsApi*)&g_lobby;
        s->api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers = fk_count;
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex = fk_member;
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner = fk_owner;
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyData = fk_data;
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData = fk_member_data;
        s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData = fk_set_member_data;
        s->api.SteamAPI_ISteamFriends_GetFriendPersonaName = fk_name;
    }
    // Draws one frame that holds only the online lobby page, inside a fixed 480-unit column, then
    // lets the probe capture what was drawn.
    void page(b32 interactive = 1) {
        tctx_reset_scratch();
        // Closes any frame still open from an earlier draw, so each page() starts its own GPU
        // frame.
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        DvUi* ui = rig.ui;
        ui_begin_frame(ui->ui, rig.input, 1.0f / 60.0f);
        UIWidgetDesc col = {};
        col.id = ui_id("OnlineTestColumn");
        col.sizing.width = dv_ui_fixed(480);
        col.layoutDirection = LYT_TOP_TO_BOTTOM;
        col.childGap = 4;
        Lyt__OpenElement();
        ui_widget_submit(&col);
        dv_ui_online_lobby(rig.w, ui, rig.input, interactive, 0);
        Lyt__CloseElement();
        ui_end_frame(ui->ui);
        // Taken after ui_end_frame, so text and colour lookups see the finished layout of this
        // frame.
        rig.probe.take(ui->ui);
    }
    // True only when the label is drawn in the one colour these tests treat as disabled. A missing
    // label fails the test and returns false rather than dereferencing null.
    bool label_disabled(const char* text) {
        const Lyt_RenderCommand* c = rig.probe.text(text);
        EXPECT_NE(c, nullptr) << text;
        return c && ui_probe_color_is(c->renderData.text.textColor, 135, 146, 157, 150);
    }
};

// Covers the offline view, the empty browser, and one browser row per listed lobby. The status
// line stays visible in the browser.
TEST_F(UiOnline, OfflineAndBrowserViews) {
    s->state = DV_STEAM_FAILED;
    page();
    EXPECT_TRUE(rig.probe.shows("ONLINE RACE"));
    EXPECT_TRUE(rig.probe.shows("STEAM IS OFFLINE"));
    EXPECT_FALSE(UiProbe::has("LobbyHost"));

    s->state = DV_STEAM_READY;
    page();
    EXPECT_TRUE(rig.probe.shows("NO OPEN LOBBIES / HOST ONE"));
    EXPECT_TRUE(rig.probe.shows("NONE RIGHT NOW"));
    // The expected labels read the second field as the pilot count (3 and 8 of 8) and the fourth
    // as the laps (5L and 1L).
    s->lobby_list_count = 2;
    s->lobby_list[0] = DvLobbyListEntry{11, 3, 0, 5, 1, 0, 1, {}};
    fixed_string64_set(&s->lobby_list[0].host, "Ada");
    s->lobby_list[1] = DvLobbyListEntry{12, 8, 0, 1, 0, 0, 0, {}};
    fixed_string64_set(&s->lobby_list[1].host, "Bo");
    fixed_string64_set(&s->status, "WRONG PASSWORD / LEFT THE LOBBY");
    page();
    // A locked lobby that still has seats stays selectable and only gets the [LOCKED] prefix. The
    // full lobby's row is disabled.
    EXPECT_FALSE(label_disabled("[LOCKED] Ada  3/8  KESH DUNES  5L  CHAOS"));
    EXPECT_TRUE(label_disabled("Bo  8/8  KESH DUNES  1L  PURE"));  // full
    const Lyt_RenderCommand* st = rig.probe.text("WRONG PASSWORD / LEFT THE LOBBY");
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(ui_probe_color_is(st->renderData.text.textColor, 255, 179, 71, 255));  // amber in the browser
}

// Self (1) owns the locked lobby. Bo and Cy are admitted, Bo is ready and Cy is not, so the start
// waits for one pilot until Cy's ready flag is set.
TEST_F(UiOnline, TheStartWaitsForAdmittedPilotsAndTheHostRowIsGreen) {
    s->lobby_state = DV_STEAM_LOBBY_IN;
    s->lobby_id = 500;
    s->own_id = g_lobby.self = 1;
    s->is_owner = 1;
    s->unlocked = 1;
    // No names entry exists for member 1, so the host row's "Ada" comes from the persona.
    fixed_string256_set_cstr(&s->persona, "Ada");
    g_lobby.owner = 1;
    g_lobby.members = {1, 2, 3, 4};
    g_lobby.names = {{2, "Bo"}, {3, "Cy"}, {4, "Di"}};
    g_lobby.data["locked"] = "1";
    s->invited[0] = 2, s->invited[1] = 3, s->invited_count = 2;  // Di is still locked out
    g_lobby.member_data[{2, "ready"}] = "1";
    s->settings = DvNetStart{0, 1, 1, 2};
    page();
    EXPECT_TRUE(rig.probe.shows("YOUR LOBBY  /  4 OF 8 PILOTS"));
    const Lyt_RenderCommand* host = rig.probe.text("> HOST   Ada");
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(ui_probe_color_is(host->renderData.text.textColor, 93, 255, 160, 255));
    EXPECT_TRUE(rig.probe.shows("  READY  Bo"));
    EXPECT_TRUE(rig.probe.shows("    ...    Cy"));
    EXPECT_TRUE(rig.probe.shows("  LOCKED  Di"));
    EXPECT_TRUE(label_disabled("WAITING FOR 1 PILOT"));
    g_lobby.member_data[{3, "ready"}] = "1";
    // With both admitted pilots ready, the start button is enabled even though Di is still locked
    // out.
    page();
    EXPECT_FALSE(label_disabled("START RACE    >"));
    EXPECT_TRUE(rig.probe.shows("LAPS        1 / SPRINT"));
    EXPECT_TRUE(rig.probe.shows("AI RIVALS   EXPERT"));
}

// The root draws the page only while pre_race is set and menu_page is 6. Once racing starts, 30
// frames let the menus fade out completely.
TEST_F(UiOnline, TheRootShowsThePageOnlyOnTheOnlineMenuPage) {
    rig.hud->pre_race = 1;
    rig.ui->menu_page = 0;
    rig.frame();
    EXPECT_FALSE(rig.probe.shows("ONLINE RACE"));
    rig.ui->menu_page = 6;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("ONLINE RACE"));
    EXPECT_TRUE(rig.probe.shows("HOST A LOBBY    >"));
    // The title screen's details panel holds it.
    const std::vector<std::string> inside = rig.probe.texts_in("MenuDetails");
    EXPECT_NE(std::find(inside.begin(), inside.end(), "ONLINE RACE"), inside.end());
    rig.hud->pre_race = 0;  // racing: the menus fade out
    rig.frames(30);
    EXPECT_FALSE(rig.probe.shows("ONLINE RACE"));
}

}  // namespace
