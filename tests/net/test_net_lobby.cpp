// The Steam frame, its callbacks and the lobbies over the simulated backend: raw callback records
// handed to the dispatch, the frame's timers on a virtual clock, the lobby keys the owner writes,
// the password proof the owner checks, and a lobby race between worlds in one process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dravella/dv_ui.h"
#include "net/net_flow_double.h"
#include "net/net_steam_user.h"
#include "net/net_test_support.h"
#include "steam_sim/steam_sim.h"
#include "test_support.h"

namespace {

// One player: a world holding its DvSteam the way the game's does, started on the backend.
struct LobbyMember {
    std::unique_ptr<NetWorld> world;
    DvSteam* s = nullptr;
    NetFlowDouble flow;

    LobbyMember(SteamId id, const char* persona) {
        world.reset(new NetWorld(DvNet{}));
        world->flow->state = DV_FLOW_PRE_RACE;
        s = net_singleton<DvSteam>(world->w, "DvSteam");
        EXPECT_TRUE(net_steam_start(s, id, persona));
        s->settings = {0, 3, 1, 1};
    }
    EcsWorld* w() { return world->w; }
    DvNet* net() { return world->net; }
    void frame(f32 dt = 1.0f / 60.0f) { dv_steam_frame_step(w(), s, dt); }
    // A race frame: Steam, the netcode, then the flow.
    void race_frame(f32 dt = 1.0f / 60.0f) {
        dv_steam_frame_step(w(), s, dt);
        dv_net_system(w(), dt);
        net_flow_step(&flow, world->flow, world->actions, world->player, dt);
    }
    std::string data(const char* key) {
        const char* v = s->api.SteamAPI_ISteamMatchmaking_GetLobbyData(s->matchmaking, s->lobby_id, key);
        return v ? v : "";
    }
    void set_data(const char* key, const char* value) {
        s->api.SteamAPI_ISteamMatchmaking_SetLobbyData(s->matchmaking, s->lobby_id, key, value);
    }
    void set_pass(const char* proof) {
        s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(s->matchmaking, s->lobby_id, "pass", proof);
    }
    void create() {
        dv_steam_create_lobby(s);
        frame();
        ASSERT_EQ(s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
        ASSERT_EQ(s->is_owner, 1u);
    }
    void join(SteamId lobby) {
        dv_steam_join_lobby(s, lobby);
        frame();
        ASSERT_EQ(s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
    }
    void dispatch(i32 id, const void* record, u32 size) {
        SteamCallbackMsg m = {1, id, (u8*)const_cast<void*>(record), (i32)size};
        dv_steam_dispatch(w(), s, &m);
    }
};

struct Lobby : ::testing::Test {
    void SetUp() override {
        steam_sim_reset();
        steam_sim_clear_call_counts();
    }
    void TearDown() override { steam_sim_reset(); }
};

u32 calls(const char* symbol) { return steam_sim_call_count(symbol); }

// ---- Dispatch ----

TEST_F(Lobby, JoinRequestsFromTheFriendsListReadTheConnectTextInsideTheRecord) {
    LobbyMember a(1001, "Ada");
    struct Row {
        const char* name;
        std::string text;
        u32 size;  // of the record handed over
        bool logged;
        SteamId joined;
    };
    const std::string long_text(300, '7');
    const Row rows[] = {
        {"lobby id after the last blank", "+connect_lobby 42", 264, true, 42},
        {"no blank: nothing to join", "+connect_lobby", 264, true, 0},
        {"no digits after the last blank", "+connect_lobby abc", 264, true, 0},
        {"the NUL lies past the size", "+connect_lobby 42", 8 + 5, false, 0},
        {"no NUL in the whole record", long_text, 264, false, 0},
        {"shorter than 9 bytes", "", 8, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        a.s->lobby_state = DV_STEAM_LOBBY_NONE;
        steam_sim_clear_call_counts();
        SteamRichPresenceJoinRequested rec;
        memset(&rec, 0, sizeof rec);
        rec.friend_id = 1002;
        memcpy(rec.connect, r.text.data(), r.text.size() < 256 ? r.text.size() : 256);
        LogCapture log;
        a.dispatch(STEAM_CB_RICH_PRESENCE_JOIN_REQUESTED, &rec, r.size);
        EXPECT_EQ(log.has("dravella", "steam: join from the friends list: " + r.text), r.logged);
        EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_JoinLobby"), r.joined ? 1u : 0u);
        EXPECT_EQ(a.s->lobby_state, r.joined ? (u32)DV_STEAM_LOBBY_JOINING : (u32)DV_STEAM_LOBBY_NONE);
        if (r.joined) {
            EXPECT_TRUE(log.has("dravella", "steam: joining lobby 42"));
        }
    }
}

TEST_F(Lobby, AnAcceptedInviteJoinsItsLobbyAndAShortOneDoesNothing) {
    LobbyMember a(1001, "Ada");
    const SteamLobbyJoinRequested rec = {77, 1002};
    {
        LogCapture log;
        a.dispatch(STEAM_CB_LOBBY_JOIN_REQUESTED, &rec, sizeof rec - 1);
        EXPECT_EQ(log.count, 0u);
        EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
    }
    LogCapture log;
    a.dispatch(STEAM_CB_LOBBY_JOIN_REQUESTED, &rec, sizeof rec);
    EXPECT_TRUE(log.has("dravella", "steam: invite accepted"));
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_JOINING);
    EXPECT_NE(a.s->lobby_call, 0u);
}

TEST_F(Lobby, TheLobbyEnteredCallbackEntersOrFailsByItsResponse) {
    LobbyMember host(1001, "Ada"), a(1002, "Bo");
    host.create();
    struct Row {
        u32 response;
        u32 state;
        const char* status;
    };
    const Row rows[] = {
        {STEAM_CHAT_RESPONSE_SUCCESS, DV_STEAM_LOBBY_IN, ""},
        {STEAM_CHAT_RESPONSE_DOESNT_EXIST, DV_STEAM_LOBBY_NONE, "LOBBY IS GONE"},
        {STEAM_CHAT_RESPONSE_FULL, DV_STEAM_LOBBY_NONE, "LOBBY IS FULL"},
        {5, DV_STEAM_LOBBY_NONE, "COULD NOT JOIN"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.response);
        dv_steam_leave_lobby(a.s);
        a.s->lobby_state = DV_STEAM_LOBBY_JOINING;
        SteamLobbyEnter rec = {};
        rec.lobby = host.s->lobby_id;
        rec.response = r.response;
        a.dispatch(STEAM_CB_LOBBY_ENTER, &rec, sizeof rec - 1);  // short: ignored
        EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_JOINING);
        LogCapture log;
        a.dispatch(STEAM_CB_LOBBY_ENTER, &rec, sizeof rec);
        EXPECT_EQ(a.s->lobby_state, r.state);
        EXPECT_STREQ(a.s->status.value, r.status);
        if (*r.status) {
            EXPECT_TRUE(log.has("dravella", std::string("steam: lobby: ") + r.status));
        }
    }
    // Not creating or joining: the callback changes nothing.
    dv_steam_leave_lobby(a.s);
    SteamLobbyEnter rec = {};
    rec.lobby = host.s->lobby_id;
    rec.response = STEAM_CHAT_RESPONSE_SUCCESS;
    a.dispatch(STEAM_CB_LOBBY_ENTER, &rec, sizeof rec);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
}

// Pumps one member's callbacks, dispatching only those of the given id, in pump order.
void pump_only(LobbyMember* m, i32 only) {
    m->s->api.SteamAPI_ManualDispatch_RunFrame(m->s->pipe);
    SteamCallbackMsg msg;
    while (m->s->api.SteamAPI_ManualDispatch_GetNextCallback(m->s->pipe, &msg)) {
        if (msg.callback == only) dv_steam_dispatch(m->w(), m->s, &msg);
        m->s->api.SteamAPI_ManualDispatch_FreeLastCallback(m->s->pipe);
    }
}

TEST_F(Lobby, WhicheverOfTheEnteredCallbackAndTheCallResultComesFirstDecides) {
    LobbyMember host(1001, "Ada"), a(1002, "Bo");
    host.create();
    steam_sim_set_join_response(STEAM_CHAT_RESPONSE_FULL);
    // The lobby-entered callback first: "LOBBY IS FULL"; the call result finds no call pending.
    dv_steam_join_lobby(a.s, host.s->lobby_id);
    const SteamApiCall call = a.s->lobby_call;
    pump_only(&a, STEAM_CB_LOBBY_ENTER);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
    EXPECT_STREQ(a.s->status.value, "LOBBY IS FULL");
    EXPECT_EQ(a.s->lobby_call, 0u);
    const SteamCallCompleted late_call = {call, STEAM_CB_LOBBY_ENTER, sizeof(SteamLobbyEnter)};
    a.dispatch(STEAM_CB_CALL_COMPLETED, &late_call, sizeof late_call);
    EXPECT_STREQ(a.s->status.value, "LOBBY IS FULL");
    // The call result first: "COULD NOT JOIN"; the later callback finds the state at none.
    dv_steam_join_lobby(a.s, host.s->lobby_id);
    pump_only(&a, STEAM_CB_CALL_COMPLETED);
    EXPECT_STREQ(a.s->status.value, "COULD NOT JOIN");
    SteamLobbyEnter late = {};
    late.lobby = host.s->lobby_id;
    late.response = STEAM_CHAT_RESPONSE_FULL;
    a.dispatch(STEAM_CB_LOBBY_ENTER, &late, sizeof late);
    EXPECT_STREQ(a.s->status.value, "COULD NOT JOIN");
    // A successful call result enters by itself.
    steam_sim_set_join_response(0);
    dv_steam_join_lobby(a.s, host.s->lobby_id);
    pump_only(&a, STEAM_CB_CALL_COMPLETED);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
    EXPECT_EQ(a.s->lobby_id, host.s->lobby_id);
}

TEST_F(Lobby, CreateCallResultsEnterOrFailAndOtherCompletionsAreIgnored) {
    LobbyMember a(1001, "Ada");
    steam_sim_fail_creates(true);
    dv_steam_create_lobby(a.s);
    pump_only(&a, STEAM_CB_CALL_COMPLETED);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
    EXPECT_STREQ(a.s->status.value, "COULD NOT CREATE A LOBBY");
    steam_sim_fail_creates(false);
    steam_sim_fail_calls(true);  // read, but reported failed
    dv_steam_create_lobby(a.s);
    pump_only(&a, STEAM_CB_CALL_COMPLETED);
    EXPECT_STREQ(a.s->status.value, "COULD NOT CREATE A LOBBY");
    steam_sim_fail_calls(false);
    dv_steam_create_lobby(a.s);
    const SteamApiCall pending = a.s->lobby_call;
    const SteamCallCompleted other = {pending + 100, STEAM_CB_LOBBY_CREATED, 16};
    a.dispatch(STEAM_CB_CALL_COMPLETED, &other, sizeof other);
    a.dispatch(STEAM_CB_CALL_COMPLETED, &pending, sizeof pending);  // 8 bytes: short
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_CREATING);
    pump_only(&a, STEAM_CB_CALL_COMPLETED);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
    EXPECT_EQ(a.data("game"), "vorthane");
    EXPECT_EQ(a.data("host"), "Ada");
    EXPECT_EQ(a.data("locked"), "0");
    EXPECT_EQ(a.data("pass"), "");
}

TEST_F(Lobby, TheLobbyListFillsFromItsCallAndAFailedReadKeepsTheOldList) {
    LobbyMember h1(1001, "Ada"), h2(1002, "Bo"), other(1003, "Cy"), a(1004, "Di");
    h1.create();
    h2.create();
    other.create();
    other.set_data("game", "another");
    h2.set_data("world", "9");    // no such world
    h2.set_data("laps", "abc");   // not a number
    h2.set_data("items", "5");
    h2.set_data("host", "");
    h2.set_data("racing", "1");
    h1.set_data("laps", "5");
    steam_sim_clear_call_counts();
    a.frame();  // the timer starts at 0: the list is requested at once
    EXPECT_NE(a.s->list_call, 0u);
    a.frame();  // the call completes
    EXPECT_EQ(a.s->list_call, 0u);
    ASSERT_EQ(a.s->lobby_list_count, 2u);
    const DvLobbyListEntry& e1 = a.s->lobby_list[0];
    const DvLobbyListEntry& e2 = a.s->lobby_list[1];
    EXPECT_EQ(e1.lobby, h1.s->lobby_id);
    EXPECT_STREQ(e1.host.value, "Ada");
    EXPECT_EQ(e1.laps, 5u);
    EXPECT_EQ(e1.pilots, 1u);
    EXPECT_STREQ(e2.host.value, "PILOT");
    EXPECT_EQ(e2.world, 0u);
    EXPECT_EQ(e2.laps, 3u);
    EXPECT_EQ(e2.items, 1u);
    EXPECT_EQ(e2.racing, 1u);
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter"), 1u);
    // The next request, six seconds on, fails: the call is cleared, the list stays.
    steam_sim_fail_calls(true);
    for (u32 i = 0; i < 59; ++i) a.frame(0.1f);
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_RequestLobbyList"), 1u);
    a.frame(0.1f);
    a.frame(0.1f);
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_RequestLobbyList"), 2u);
    a.frame(0.1f);
    EXPECT_EQ(a.s->list_call, 0u);
    EXPECT_EQ(a.s->lobby_list_count, 2u);
    // Inside a lobby the list is not requested.
    steam_sim_fail_calls(false);
    a.join(h1.s->lobby_id);
    for (u32 i = 0; i < 100; ++i) a.frame(0.1f);
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_RequestLobbyList"), 2u);
}

// Host names are cut to the 63 bytes the browser keeps at a character boundary: a name whose
// last character would cross byte 63 loses that whole character.
TEST_F(Lobby, TheBrowserCutsLongHostNamesAtACharacterBoundary) {
    std::string han;  // 22 three-byte characters: the first 21 fill 63 bytes
    for (u32 i = 0; i < 22; ++i) han += "\xE6\xBC\xA2";
    const struct {
        std::string host;
        u32 kept;
    } kCases[] = {
        {std::string(62, 'a') + "\xC3\xA9", 62},            // e-acute over the cut
        {std::string(61, 'b') + "\xE2\x82\xAC", 61},        // euro sign over the cut
        {std::string(60, 'c') + "\xF0\x9F\x98\x80z", 60},  // U+1F600 over the cut
        {std::string(59, 'd') + "\xF0\x9F\x98\x80", 63},   // ends at the cut: kept
        {han, 63},
        {std::string(63, 'e'), 63},
    };
    std::vector<std::unique_ptr<LobbyMember>> hosts;
    for (u32 i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        hosts.emplace_back(new LobbyMember(2001 + i, "Host"));
        hosts.back()->create();
        hosts.back()->set_data("host", kCases[i].host.c_str());
    }
    LobbyMember a(1004, "Di");
    a.frame();  // the list is requested
    a.frame();  // and comes in
    ASSERT_EQ(a.s->lobby_list_count, (u32)hosts.size());
    for (u32 i = 0; i < hosts.size(); ++i) {
        const DvLobbyListEntry* e = nullptr;
        for (u32 k = 0; k < a.s->lobby_list_count; ++k)
            if (a.s->lobby_list[k].lobby == hosts[i]->s->lobby_id) e = &a.s->lobby_list[k];
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(std::string(e->host.value, e->host.len), kCases[i].host.substr(0, kCases[i].kept)) << i;
        EXPECT_EQ(e->host.value[e->host.len], 0) << i;
    }
}

TEST_F(Lobby, SessionsAreAcceptedOnlyFromPeersOfTheLobbysRace) {
    LobbyMember owner(1001, "Ada"), b(1002, "Bo"), c(1003, "Cy"), outsider(1009, "Ed");
    auto request = [](LobbyMember* m, SteamId peer) {
        SteamNetSessionRequest rec = {};
        rec.remote.type = STEAM_IDENTITY_STEAM_ID;
        rec.remote.size = 8;
        rec.remote.steam_id64 = peer;
        const u32 before = calls("SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser");
        m->dispatch(STEAM_CB_NET_SESSION_REQUEST, &rec, sizeof rec);
        return calls("SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser") - before;
    };
    EXPECT_EQ(request(&owner, 1002), 0u);  // in no lobby
    owner.s->password = {};
    fixed_string64_set(&owner.s->password, "hunter2");
    owner.create();
    b.join(owner.s->lobby_id);
    c.join(owner.s->lobby_id);
    // The owner's key is the one a member derives from the same password: the proof comes from it
    // here, as the key derivation is slow on purpose.
    ASSERT_EQ(owner.s->pass_key_lobby, owner.s->lobby_id);
    char proof[DV_LOBBY_PROOF_CHARS + 1];
    ASSERT_TRUE(dv_lobby_pass_proof(owner.s->pass_key, owner.s->lobby_id, 1002, proof));
    b.set_pass(proof);
    EXPECT_EQ(request(&owner, 1002), 1u);  // a member the owner admits
    EXPECT_EQ(request(&owner, 1003), 0u);  // a member without the password
    EXPECT_EQ(request(&owner, 1009), 0u);  // not a member
    EXPECT_EQ(request(&b, 1001), 1u);      // a member from the owner
    EXPECT_EQ(request(&b, 1003), 0u);      // a member from another member
    (void)outsider;
}

// ---- Frame ----

// A friends list of the test's own for the walks: friend i is online unless listed, plays this
// game in lobby 5000 + i when i is a multiple of 3, another game when i % 3 == 1.
struct FakeFriends {
    static u32 count;
    static i32 max_index;
    static u32 walks;
    static std::vector<u32> offline;
    static i32 GetFriendCount(SteamFriendsApi*, i32 flags) {
        walks += 1;
        return flags == STEAM_FRIEND_FLAG_IMMEDIATE ? (i32)count : 0;
    }
    static SteamId GetFriendByIndex(SteamFriendsApi*, i32 i, i32) {
        if (i > max_index) max_index = i;
        return 100000 + (SteamId)i;
    }
    static bool GetFriendGamePlayed(SteamFriendsApi*, SteamId f, SteamFriendGameInfo* out) {
        const u32 i = (u32)(f - 100000);
        memset(out, 0, sizeof *out);
        if (i % 3 == 2) return false;
        out->game_id = i % 3 == 0 ? ((7ull << 24) | 480) : 481;
        out->lobby = i % 3 == 0 ? 5000 + i : 0;
        return true;
    }
    static i32 GetFriendPersonaState(SteamFriendsApi*, SteamId f) {
        for (u32 o : offline)
            if (f == 100000 + o) return 0;
        return 1;
    }
    static void install(DvSteamApi* api, u32 n) {
        count = n;
        max_index = -1;
        walks = 0;
        offline.clear();
        api->SteamAPI_ISteamFriends_GetFriendCount = GetFriendCount;
        api->SteamAPI_ISteamFriends_GetFriendByIndex = GetFriendByIndex;
        api->SteamAPI_ISteamFriends_GetFriendGamePlayed = GetFriendGamePlayed;
        api->SteamAPI_ISteamFriends_GetFriendPersonaState = GetFriendPersonaState;
    }
};
u32 FakeFriends::count = 0;
i32 FakeFriends::max_index = -1;
u32 FakeFriends::walks = 0;
std::vector<u32> FakeFriends::offline;

TEST_F(Lobby, TheFriendScanRunsEveryTwoSecondsAndKeepsTwelveFromTheFirstThousand) {
    LobbyMember a(1001, "Ada");
    FakeFriends::install(&a.s->api, 40);
    a.frame(0.1f);
    EXPECT_EQ(FakeFriends::walks, 1u);
    ASSERT_EQ(a.s->friend_lobby_count, 12u);
    EXPECT_EQ(a.s->friend_lobby_count2, 12u);
    for (u32 k = 0; k < 12; ++k) {
        EXPECT_EQ(a.s->friend_lobby_friends[k], 100000u + 3 * k);
        EXPECT_EQ(a.s->friend_lobby_ids[k], 5000u + 3 * k);
    }
    for (u32 i = 0; i < 19; ++i) a.frame(0.1f);
    EXPECT_EQ(FakeFriends::walks, 1u);
    a.frame(0.1f);
    a.frame(0.1f);
    EXPECT_EQ(FakeFriends::walks, 2u);
    // A long list: only the first 1000 are walked, and a list without enough lobbies keeps fewer.
    FakeFriends::install(&a.s->api, 5000);
    FakeFriends::count = 5000;
    a.s->friend_timer = 0.0f;
    a.s->api.SteamAPI_ISteamFriends_GetFriendGamePlayed = [](SteamFriendsApi*, SteamId f, SteamFriendGameInfo* out) {
        memset(out, 0, sizeof *out);
        out->game_id = 480;
        out->lobby = f == 100000 + 999 || f == 100000 + 1000 ? 9 : 0;
        return true;
    };
    a.frame(0.1f);
    EXPECT_EQ(FakeFriends::max_index, 999);
    ASSERT_EQ(a.s->friend_lobby_count, 1u);
    EXPECT_EQ(a.s->friend_lobby_friends[0], 100999u);
}

TEST_F(Lobby, TheInviteListPutsPlayersOfThisGameFirstAndCarriesSentInvitesOver) {
    LobbyMember a(1001, "Ada");
    a.create();
    FakeFriends::install(&a.s->api, 30);
    FakeFriends::offline = {0, 3, 1};
    a.frame(0.1f);
    EXPECT_EQ(a.s->invite_count, 0u);  // the panel is closed
    a.s->invite_panel = 1;
    a.frame(0.1f);
    ASSERT_EQ(a.s->invite_count, 8u);
    // Online players of this game first: 6, 9, ..., 27 (0 and 3 are offline), then the others.
    const SteamId want[8] = {100006, 100009, 100012, 100015, 100018, 100021, 100024, 100027};
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ(a.s->invite_ids[k], want[k]);
        EXPECT_EQ(a.s->invite_in_game[k], 1u);
    }
    a.s->invite_sent[2] = 1;
    FakeFriends::offline = {0, 3, 6};  // 6 goes offline: 12 moves up a place and keeps its mark
    for (u32 i = 0; i < 29; ++i) a.frame(0.1f);
    EXPECT_EQ(a.s->invite_ids[0], 100006u);  // not rebuilt before three seconds
    a.frame(0.1f);
    a.frame(0.1f);
    EXPECT_EQ(a.s->invite_ids[0], 100009u);
    EXPECT_EQ(a.s->invite_ids[1], 100012u);
    EXPECT_EQ(a.s->invite_sent[1], 1u);
    EXPECT_EQ(a.s->invite_sent[0], 0u);
    // Few players of this game: the others fill up after them.
    FakeFriends::install(&a.s->api, 5);
    a.s->invite_timer = 0.0f;
    a.frame(0.1f);
    ASSERT_EQ(a.s->invite_count, 5u);  // 0 and 3 play this game; 1 and 4 another, 2 none
    EXPECT_EQ(a.s->invite_ids[1], 100003u);
    EXPECT_EQ(a.s->invite_ids[2], 100001u);
    EXPECT_EQ(a.s->invite_in_game[2], 0u);
}

TEST_F(Lobby, WhileThePasswordFieldHasTheFocusTheRaceActionsDoNothing) {
    LobbyMember a(1001, "Ada");
    DvUi* ui = net_singleton<DvUi>(a.w(), "DvUi");
    DvActions* act = a.world->actions;
    ui->lobby_text_field.focus_id = DV_STEAM_PASSWORD_FIELD;
    act->pressed = DV_ACT_CONFIRM | DV_ACT_RESTART;
    act->throttle = 1.0f;
    act->steer = -1.0f;
    act->fire_presses = 2;
    a.frame();
    EXPECT_EQ(a.s->typing, 1u);
    EXPECT_EQ(act->pressed, 0u);
    EXPECT_EQ(act->throttle, 0.0f);
    EXPECT_EQ(act->steer, 0.0f);
    EXPECT_EQ(act->fire_presses, 0u);
    ui->lobby_text_field.focus_id = 31317;  // another field
    act->pressed = DV_ACT_RESTART;
    a.frame();
    EXPECT_EQ(a.s->typing, 0u);
    EXPECT_EQ(act->pressed, (u32)DV_ACT_RESTART);
}

// ---- Lobbies ----

TEST_F(Lobby, TheOwnerSeatsAdmittedMembersByIdAndRaisesTheStart) {
    LobbyMember owner(99, "Ada"), m30(30, "Bo"), m10(10, "Cy"), m20(20, "Di");
    owner.create();
    for (LobbyMember* m : {&m30, &m10, &m20}) m->join(owner.s->lobby_id);
    owner.s->start_seen = 4;
    m30.s->start_seen = 4;
    dv_lobby_start_race(m30.s);  // not the owner: nothing
    EXPECT_EQ(owner.data("start"), "");
    dv_lobby_start_race(owner.s);
    const char* want[8] = {"99", "10", "20", "30", "0", "0", "0", "0"};
    for (u32 i = 0; i < 8; ++i) {
        const std::string key = "slot" + std::to_string(i);
        EXPECT_EQ(owner.data(key.c_str()), want[i]) << key;
    }
    EXPECT_EQ(owner.data("start"), "5");
}

TEST_F(Lobby, ALockedLobbyAdmitsOnlyProofsOfTheOwnersPasswordBoundToTheMember) {
    LobbyMember owner(99, "Ada"), m10(10, "Bo"), m20(20, "Cy"), m30(30, "Di"), m40(40, "Ed");
    LogCapture log;
    fixed_string64_set(&owner.s->password, "hunter2");
    owner.create();
    EXPECT_EQ(owner.data("locked"), "1");
    EXPECT_EQ(owner.data("pass"), "");  // no verifier is published
    const SteamId lobby = owner.s->lobby_id;
    for (LobbyMember* m : {&m10, &m20, &m30, &m40}) m->join(lobby);
    EXPECT_EQ(m10.s->unlocked, 0u);
    // Proofs from the owner's key, which is what a member derives from the same password (the
    // derivation is slow on purpose; LobbyPassword shows the two agree).
    ASSERT_EQ(owner.s->pass_key_lobby, lobby);
    char proof[DV_LOBBY_PROOF_CHARS + 1];
    ASSERT_TRUE(dv_lobby_pass_proof(owner.s->pass_key, lobby, 10, proof));
    EXPECT_EQ(strlen(proof), (size_t)DV_LOBBY_PROOF_CHARS);
    m10.set_pass(proof);
    m20.set_pass(proof);  // a copy of another member's proof admits nobody else
    owner.s->invited[0] = 30;
    owner.s->invited_count = 1;
    m10.s->invited[0] = 40;  // only the owner's invitations count
    m10.s->invited_count = 1;
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("admitted"), "10 30");
    EXPECT_EQ(owner.data("refused"), "20:1");
    dv_lobby_start_race(owner.s);
    EXPECT_EQ(owner.data("slot0"), "99");
    EXPECT_EQ(owner.data("slot1"), "10");
    EXPECT_EQ(owner.data("slot2"), "30");
    EXPECT_EQ(owner.data("slot3"), "0");
    // Members learn the verdict; their own view of admission follows the owner's.
    for (LobbyMember* m : {&m10, &m20, &m40}) m->frame();
    EXPECT_EQ(m10.s->unlocked, 1u);
    EXPECT_EQ(m20.s->unlocked, 0u);
    EXPECT_EQ(m20.s->wrong_passwords, 1u);
    EXPECT_EQ(dv_lobby_admits(m10.s, 40), 0);
    EXPECT_EQ(dv_lobby_admits(m10.s, 30), 1);
    // The same wrong proof counts once; two more different ones reach the limit, after which even
    // the right proof is not checked.
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("refused"), "20:1");
    m20.set_pass("00");
    owner.frame(1.0f);
    m20.set_pass("not hex at all");
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("refused"), "20:3");
    ASSERT_TRUE(dv_lobby_pass_proof(owner.s->pass_key, lobby, 20, proof));
    m20.set_pass(proof);
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("admitted"), "10 30");
    EXPECT_EQ(dv_lobby_admits(owner.s, 20), 0);
    // The password shows nowhere in the log.
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "hunter2"), nullptr) << log.messages[i];
}

TEST(LobbyPassword, AProofDependsOnTheLobbyTheMemberAndThePassword) {
    // The key is slow on purpose: each derivation below is one of the few this test affords.
    char a[DV_LOBBY_PROOF_CHARS + 1], b[DV_LOBBY_PROOF_CHARS + 1];
    ASSERT_TRUE(dv_lobby_pass_hash(1, 10, "pw", 2, a));
    // The halves agree with the whole: the owner keeps the key and proves many members with it.
    u8 key[64];
    ASSERT_TRUE(dv_lobby_pass_key(1, "pw", 2, key));
    ASSERT_TRUE(dv_lobby_pass_proof(key, 1, 10, b));
    EXPECT_STREQ(a, b);
    ASSERT_TRUE(dv_lobby_pass_proof(key, 1, 11, b));
    EXPECT_STRNE(a, b);
    ASSERT_TRUE(dv_lobby_pass_hash(2, 10, "pw", 2, b));  // the same password in another lobby
    EXPECT_STRNE(a, b);
    EXPECT_FALSE(dv_lobby_pass_hash(1, 10, "", 0, a));
    EXPECT_STREQ(a, "");
}

TEST_F(Lobby, JoiningTheCurrentLobbyOrLobbyZeroOnlyLogs) {
    LobbyMember owner(1001, "Ada"), a(1002, "Bo");
    owner.create();
    a.join(owner.s->lobby_id);
    steam_sim_clear_call_counts();
    for (SteamId id : {owner.s->lobby_id, (SteamId)0}) {
        LogCapture log;
        dv_steam_join_lobby(a.s, id);
        EXPECT_TRUE(log.has("dravella", "steam: joining lobby " + std::to_string(id)));
    }
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_JoinLobby"), 0u);
    EXPECT_EQ(calls("SteamAPI_ISteamMatchmaking_LeaveLobby"), 0u);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
}

TEST_F(Lobby, LeavingKeepsTheSettingsTheFriendsOnlyChoiceAndThePassword) {
    LobbyMember a(1001, "Ada");
    a.s->settings = {4, 7, 0, 2};
    a.world->circuits->pending = 4;  // the owner's world follows its menu choice
    a.s->friends_only = 1;
    a.create();
    fixed_string64_set(&a.s->password, "pw");  // after entering: no key is derived here
    a.s->pass_key_lobby = a.s->lobby_id;
    a.s->pass_key[0] = 0x5a;
    EXPECT_NE(steam_sim_presence(1001, "connect"), nullptr);
    EXPECT_STREQ(steam_sim_presence(1001, "status"), "Hosting a Vorthane lobby");
    a.s->invite_count = 3;
    a.s->lobby_list_count = 2;
    dv_steam_leave_lobby(a.s);
    EXPECT_EQ(a.s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
    EXPECT_EQ(a.s->lobby_id, 0u);
    EXPECT_EQ(a.s->invite_count, 0u);
    EXPECT_EQ(a.s->lobby_list_count, 0u);
    EXPECT_EQ(a.s->pass_key_lobby, 0u);
    EXPECT_EQ(a.s->pass_key[0], 0u);
    EXPECT_EQ(a.s->settings.world, 4u);
    EXPECT_EQ(a.s->settings.laps, 7u);
    EXPECT_EQ(a.s->settings.ai, 2u);
    EXPECT_EQ(a.s->friends_only, 1u);
    EXPECT_STREQ(a.s->password.value, "pw");
    EXPECT_EQ(steam_sim_presence(1001, "connect"), nullptr);
    EXPECT_EQ(steam_sim_lobby_of(1001), 0u);
}

TEST_F(Lobby, MembersFollowTheOwnersCheckedSettingsAndANewOwnerTakesOver) {
    LobbyMember owner(1001, "Ada"), a(1002, "Bo");
    owner.create();
    a.join(owner.s->lobby_id);
    struct Row {
        const char *world, *laps, *items, *ai;
        DvNetStart want;
    };
    const Row rows[] = {
        {"2", "5", "0", "2", {2, 5, 0, 2}},
        {"9", "0", "7", "5", {2, 3, 1, 1}},  // out of range: the current world, 3 laps, on, 1
        {"x", "", "-1", "1 ", {2, 3, 1, 1}},  // not numbers: the defaults (what the member had)
    };
    a.s->settings = {0, 3, 1, 1};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.world);
        owner.set_data("world", r.world);
        owner.set_data("laps", r.laps);
        owner.set_data("items", r.items);
        owner.set_data("ai", r.ai);
        a.frame();
        EXPECT_EQ(a.s->settings.world, r.want.world);
        EXPECT_EQ(a.s->settings.laps, r.want.laps);
        EXPECT_EQ(a.s->settings.items, r.want.items);
        EXPECT_EQ(a.s->settings.ai, r.want.ai);
        EXPECT_EQ(a.world->circuits->pending, r.want.world);  // in state 1 the world follows
    }
    // Not in state 1: the world selection stays.
    a.world->flow->state = DV_FLOW_RACING;
    a.world->circuits->pending = 5;
    a.frame();
    EXPECT_EQ(a.world->circuits->pending, 5u);
    a.world->flow->state = DV_FLOW_PRE_RACE;
    // The owner leaves: the member becomes owner, writes "host" and its settings.
    dv_steam_leave_lobby(owner.s);
    a.s->settings = {3, 4, 1, 0};
    a.world->circuits->pending = 3;
    a.frame(0.02f);
    EXPECT_EQ(a.s->is_owner, 1u);
    EXPECT_EQ(a.data("host"), "Bo");
    EXPECT_EQ(a.data("world"), "3");
    EXPECT_EQ(a.data("laps"), "4");
    EXPECT_EQ(a.data("ai"), "0");
    // The owner's world choice in state 1 goes to the lobby.
    a.world->circuits->pending = 6;
    a.frame(0.02f);
    EXPECT_EQ(a.data("world"), "6");
}

TEST_F(Lobby, PilotsAndRacingRefreshEverySecondAndConfirmWaitsForAStart) {
    LobbyMember owner(1001, "Ada"), a(1002, "Bo");
    owner.create();
    owner.frame(1.0f);
    a.join(owner.s->lobby_id);
    owner.world->flow->lobby = 1;
    owner.world->flow->state = DV_FLOW_RACING;
    owner.frame(0.5f);
    EXPECT_EQ(owner.data("pilots"), "1");
    EXPECT_EQ(owner.data("racing"), "0");
    owner.frame(0.5f);
    EXPECT_EQ(owner.data("pilots"), "2");
    EXPECT_EQ(owner.data("racing"), "1");
    owner.world->flow->state = DV_FLOW_PRE_RACE;
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("racing"), "0");
    // In state 1 without a new start the confirm does nothing, on the owner and on a member.
    for (LobbyMember* m : {&owner, &a}) {
        m->world->actions->pressed = DV_ACT_CONFIRM | DV_ACT_RESTART;
        m->frame();
        EXPECT_EQ(m->world->actions->pressed, (u32)DV_ACT_RESTART);
    }
}

TEST_F(Lobby, ANewStartBeginsTheRaceOnEveryMemberOnceBackInStateOne) {
    LobbyMember owner(1001, "Ada"), a(1002, "Bo");
    owner.s->settings = {2, 4, 0, 1};
    owner.world->circuits->pending = 2;
    owner.create();
    a.join(owner.s->lobby_id);
    a.world->flow->state = DV_FLOW_RESULTS;
    dv_lobby_start_race(owner.s);
    {
        LogCapture log;
        owner.frame();
        EXPECT_TRUE(log.has("dravella", "steam: lobby race: world 2 / 4 laps / items 0 / ai 1"));
    }
    EXPECT_EQ(owner.net()->mode, (u32)DV_NET_STEAM);
    EXPECT_EQ(owner.net()->host, 1u);
    EXPECT_EQ(owner.net()->race_id, 1u);
    a.frame();  // not in state 1: the start waits
    EXPECT_EQ(a.net()->mode, (u32)DV_NET_OFF);
    EXPECT_EQ(a.s->start_new, 1u);
    a.world->flow->state = DV_FLOW_PRE_RACE;
    a.frame();
    EXPECT_EQ(a.net()->mode, (u32)DV_NET_STEAM);
    EXPECT_EQ(a.net()->own_slot, 1u);
    EXPECT_EQ(a.net()->start_pending, 1u);
    EXPECT_EQ(a.net()->start.world, 2u);
    const char* ready = a.s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(a.s->matchmaking, a.s->lobby_id, 1002,
                                                                             "ready");
    EXPECT_STREQ(ready, "0");
}

TEST_F(Lobby, AMemberEnteringARacingLobbySpectatesOnceItsFlowIsInStateOne) {
    LobbyMember owner(1001, "Ada"), a(1002, "Bo");
    owner.create();
    owner.world->flow->lobby = 1;
    owner.world->flow->state = DV_FLOW_RACING;
    dv_lobby_start_race(owner.s);
    owner.frame(1.0f);
    EXPECT_EQ(owner.data("racing"), "1");
    a.world->flow->state = DV_FLOW_LOADING;
    a.join(owner.s->lobby_id);
    EXPECT_EQ(a.s->join_racing, 1u);
    EXPECT_EQ(a.s->start_seen, 1u);
    a.frame();
    EXPECT_EQ(a.net()->spectating, 0u);  // keeps waiting
    a.world->flow->state = DV_FLOW_PRE_RACE;
    a.frame();
    EXPECT_EQ(a.net()->spectating, 1u);
    EXPECT_EQ(a.net()->race_id, 1u);
    EXPECT_EQ(a.s->join_racing, 0u);
}

// ---- A lobby race ----

TEST_F(Lobby, OwnerAndMemberRaceThroughTheLobbyAndRaceAgainReseatsThem) {
    LobbyMember owner(1001, "Ada"), b(1002, "Bo");
    DvUi* ui = net_singleton<DvUi>(b.w(), "DvUi");
    owner.create();
    b.join(owner.s->lobby_id);
    owner.flow.finish_at = 6.0f;
    b.flow.finish_at = 5.0f;
    auto frames = [](std::vector<LobbyMember*> ms, u32 n) {
        for (u32 i = 0; i < n; ++i)
            for (LobbyMember* m : ms) m->race_frame();
    };
    dv_lobby_start_race(owner.s);
    frames({&owner, &b}, 300);
    EXPECT_EQ(owner.world->flow->state, (u32)DV_FLOW_RACING);
    EXPECT_EQ(b.world->flow->state, (u32)DV_FLOW_RACING);
    EXPECT_EQ(owner.net()->slots[1].has_snapshot, 1u);
    EXPECT_EQ(b.net()->slots[0].has_snapshot, 1u);
    // A third member entering mid-race watches it.
    LobbyMember c(1003, "Cy");
    c.join(owner.s->lobby_id);
    frames({&owner, &b, &c}, 420);
    EXPECT_EQ(c.net()->spectating, 1u);
    EXPECT_EQ(c.net()->slots[0].has_snapshot, 1u);
    EXPECT_EQ(owner.net()->race_called, 1u);
    EXPECT_EQ(b.net()->finish_confirmed, 1u);
    ASSERT_GE(b.net()->result_count, 2u);
    EXPECT_EQ(b.net()->results[0].slot, 1u);
    EXPECT_EQ(c.net()->race_called, 1u);
    // "Race again": the next-race message (a new race) goes out before the start rises.
    const u32 start_before = (u32)std::stoul(owner.data("start"));
    dv_net_send_next_race(owner.w(), 1);
    EXPECT_EQ(owner.data("start"), std::to_string(start_before + 1));
    b.race_frame();
    EXPECT_EQ(b.net()->race_id, 0u);  // the new-race choice came first
    EXPECT_EQ(ui->menu_page, 6u);
    frames({&owner, &b, &c}, 10);
    EXPECT_EQ(owner.net()->race_id, start_before + 1);
    EXPECT_EQ(b.net()->race_id, start_before + 1);
    EXPECT_EQ(c.net()->race_id, start_before + 1);
    EXPECT_EQ(c.net()->spectating, 0u);  // seated this time
    EXPECT_EQ(c.net()->own_slot, 2u);
}

}  // namespace

namespace {

TEST_F(Lobby, TheOwnersOwnSettingsAreHeldToWhatMembersAccept) {
    LobbyMember owner(1001, "Ada");
    owner.s->settings = {9, 0, 5, 7};  // never chosen in the menus: a record left at zero or worse
    owner.world->circuits->pending = 0;
    owner.create();
    EXPECT_EQ(owner.data("world"), "0");
    EXPECT_EQ(owner.data("laps"), "3");
    EXPECT_EQ(owner.data("items"), "1");
    EXPECT_EQ(owner.data("ai"), "1");
    EXPECT_EQ(owner.s->settings.laps, 3u);
}

}  // namespace
