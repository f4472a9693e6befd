// A race over Steam networking messages through the simulated backend: two pilots of a lobby and
// a member who watches.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/net_flow_double.h"
#include "net/net_steam_user.h"
#include "net/net_test_support.h"
#include "steam_sim/steam_sim.h"

namespace {

// One member: a DvSteam as the game's start-up leaves it, and a world holding it.
struct NetSteamMember {
    DvSteam steam = {};
    std::unique_ptr<NetWorld> world;
    NetFlowDouble flow;

    NetSteamMember(SteamId id, const char* persona) {
        EXPECT_TRUE(net_steam_start(&steam, id, persona));
        world.reset(new NetWorld(DvNet{}));
        world->flow->state = DV_FLOW_PRE_RACE;
    }
    // Runs the calls the backend completes at the next frame (lobby creation and joins).
    void pump() {
        steam.api.SteamAPI_ManualDispatch_RunFrame(steam.pipe);
        SteamCallbackMsg msg;
        while (steam.api.SteamAPI_ManualDispatch_GetNextCallback(steam.pipe, &msg))
            steam.api.SteamAPI_ManualDispatch_FreeLastCallback(steam.pipe);
    }
    DvNet* net() { return world->net; }
    // The world reaches its Steam record the way the game's does.
    void publish() { *net_singleton<DvSteam>(world->w, "DvSteam") = steam; }
    // Creates a public lobby of 8 and waits for it; its id, 0 when the call failed.
    SteamId create_lobby() {
        const SteamApiCall create = steam.api.SteamAPI_ISteamMatchmaking_CreateLobby(steam.matchmaking, STEAM_LOBBY_PUBLIC, 8);
        pump();
        SteamLobbyCreated created = {};
        bool failed = true;
        const bool done = steam.api.SteamAPI_ManualDispatch_GetAPICallResult(steam.pipe, create, &created, sizeof created,
                                                                             STEAM_CB_LOBBY_CREATED, &failed);
        return done && !failed ? created.lobby : 0;
    }
};

struct NetSteam : ::testing::Test {
    void SetUp() override {
        steam_sim_reset();
        steam_sim_auto_accept(true);
    }
    void TearDown() override { steam_sim_reset(); }
};

TEST_F(NetSteam, TwoPilotsRaceAndAMemberOfTheLobbyWatches) {
    NetSteamMember a(1001, "Ada"), b(1002, "Bo"), c(1003, "Cy");
    const SteamId lobby = a.create_lobby();
    ASSERT_NE(lobby, 0u);
    a.steam.api.SteamAPI_ISteamMatchmaking_SetLobbyJoinable(a.steam.matchmaking, lobby, true);
    for (NetSteamMember* m : {&b, &c}) {
        m->steam.api.SteamAPI_ISteamMatchmaking_JoinLobby(m->steam.matchmaking, lobby);
        m->pump();
    }
    a.steam.api.SteamAPI_ISteamMatchmaking_SetLobbyData(a.steam.matchmaking, lobby, "slot0", "Ada 1001");
    a.steam.api.SteamAPI_ISteamMatchmaking_SetLobbyData(a.steam.matchmaking, lobby, "slot1", "Bo 1002");
    const DvNetStart start = {0, 3, 1, 1};
    for (NetSteamMember* m : {&a, &b, &c}) {
        m->steam.lobby_id = lobby;
        m->steam.lobby_state = DV_STEAM_LOBBY_IN;
        m->publish();
        dv_net_begin_steam_race(m->world->w, &m->steam, 1);
        dv_net_queue_start(m->world->w, &start);
        m->flow.finish_at = m == &a ? 6.0f : 5.0f;
    }
    EXPECT_EQ(a.net()->host, 1u);
    EXPECT_EQ(b.net()->own_slot, 1u);
    EXPECT_STREQ(b.net()->slots[0].name.value, "Ada");
    EXPECT_EQ(c.net()->spectating, 1u);

    auto frames = [&](u32 n) {
        for (u32 i = 0; i < n; ++i)
            for (NetSteamMember* m : {&a, &b, &c}) {
                dv_net_system(m->world->w, 1.0f / 60.0f);
                net_flow_step(&m->flow, m->world->flow, m->world->actions, m->world->player, 1.0f / 60.0f);
            }
    };
    frames(300);  // the countdown and the go
    EXPECT_EQ(a.world->flow->state, (u32)DV_FLOW_RACING);
    EXPECT_EQ(b.world->flow->state, (u32)DV_FLOW_RACING);
    EXPECT_EQ(a.net()->spectator_count, 1u);
    EXPECT_EQ(a.net()->spectators[0], 1003u);
    EXPECT_EQ(a.net()->slots[1].has_snapshot, 1u);
    EXPECT_EQ(b.net()->slots[0].has_snapshot, 1u);
    EXPECT_EQ(c.net()->slots[0].has_snapshot, 1u);  // the spectator takes the host's own pod too
    EXPECT_EQ(c.net()->slots[1].has_snapshot, 1u);
    frames(420);  // both finish; the host calls the race
    EXPECT_EQ(a.net()->race_called, 1u);
    EXPECT_EQ(b.net()->finish_confirmed, 1u);
    EXPECT_EQ(c.net()->race_called, 1u);
    ASSERT_GE(c.net()->result_count, 2u);
    EXPECT_EQ(c.net()->results[0].slot, 1u);
    EXPECT_EQ(c.net()->results[1].slot, 0u);
    // The spectator follows a pod that is still racing: an AI pod, in results order.
    EXPECT_EQ(c.world->flow->net_follow, 1u);
    EXPECT_GE(c.net()->follow_slot, 2u);
    // Over Steam "race again" ends this race: the pilots go back through the lobby.
    dv_net_send_next_race(a.world->w, 1);
    frames(3);
    EXPECT_EQ(a.net()->race_id, 0u);
    EXPECT_EQ(b.net()->race_id, 0u);
}

// Pilot names over 63 bytes, the local one and a friend's, are cut at a character boundary.
TEST_F(NetSteam, LongPilotNamesAreCutAtACharacterBoundary) {
    const std::string own = std::string(62, 'a') + "\xC3\xA9";       // e-acute over byte 63
    const std::string friend_name = std::string(60, 'b') + "\xF0\x9F\x98\x80";  // U+1F600 over it
    NetSteamMember a(1001, own.c_str()), b(1002, friend_name.c_str());
    const SteamId lobby = a.create_lobby();
    ASSERT_NE(lobby, 0u);
    a.steam.api.SteamAPI_ISteamMatchmaking_SetLobbyData(a.steam.matchmaking, lobby, "slot0", "x 1001");
    a.steam.api.SteamAPI_ISteamMatchmaking_SetLobbyData(a.steam.matchmaking, lobby, "slot1", "x 1002");
    a.steam.lobby_id = lobby;
    a.steam.lobby_state = DV_STEAM_LOBBY_IN;
    a.publish();
    dv_net_begin_steam_race(a.world->w, &a.steam, 1);
    EXPECT_EQ(std::string(a.net()->slots[0].name.value, a.net()->slots[0].name.len), own.substr(0, 62));
    EXPECT_EQ(std::string(a.net()->slots[1].name.value, a.net()->slots[1].name.len), friend_name.substr(0, 60));
}

}  // namespace
