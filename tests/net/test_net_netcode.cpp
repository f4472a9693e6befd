// The netcode's start-up, its per-frame driver and the Steam change-over, and whole races between
// worlds of one process over an in-memory link.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/host/kx_entry.h"
#include "net/net_flow_double.h"
#include "os/os_udp.h"
#include "net/net_test_support.h"
#include "test_support.h"

namespace {

// Options for dv_net_prepare; the previous (empty) command line comes back at the end.
struct NetArgs {
    // These strings own the characters; argv points into them and is built only after every push,
    // so no pointer is left dangling by a reallocation.
    std::vector<std::string> text;
    std::vector<char*> argv;
    explicit NetArgs(std::initializer_list<const char*> args) {
        // The first argument is the program name, as a real command line has.
        text.push_back("dravella");
        for (const char* a : args) text.push_back(a);
        for (auto& t : text) argv.push_back(&t[0]);
        os_set_args((int)argv.size(), argv.data());
    }
    // Clearing the arguments leaves later tests with an empty command line.
    ~NetArgs() { os_set_args(0, nullptr); }
};

// By the table, a host count above 8 gives 8, while a count that is not a number or is 1 gives 2.
// --net-host with no count stays offline, and --net-join alone joins with no pilot count. With
// both options present, the outcome is the one each row expects.
TEST(NetStartup, OptionsChooseTheModeAndThePilotCount) {
    NetWire wire;
    DvNetLink link = wire.link(27600);
    struct Case {
        std::initializer_list<const char*> args;
        u32 mode, host, pilots;
    } cases[] = {
        {{"--net-host", "12"}, DV_NET_LOOPBACK, 1, 8},
        {{"--net-host", "x"}, DV_NET_LOOPBACK, 1, 2},
        {{"--net-host", "1"}, DV_NET_LOOPBACK, 1, 2},
        {{"--net-host", "5", "--net-join"}, DV_NET_LOOPBACK, 1, 5},
        {{"--net-host"}, DV_NET_OFF, 0, 0},
        {{"--net-join"}, DV_NET_LOOPBACK, 0, 0},
        {{"--net-join", "--net-host"}, DV_NET_LOOPBACK, 0, 0},
        {{}, DV_NET_OFF, 0, 0},
    };
    for (const Case& c : cases) {
        NetArgs args(c.args);
        DvNet net;
        dv_net_prepare(&net, 27600, &link);
        EXPECT_EQ(net.mode, c.mode) << args.text.size();
        EXPECT_EQ(net.host, c.host) << args.text.size();
        EXPECT_EQ(net.pilot_count, c.pilots) << args.text.size();
        // Slot 0 is the local pilot, active and named "PILOT 1" only when the mode is not off.
        EXPECT_EQ(net.slots[0].active, c.mode ? 1u : 0u);
        if (c.mode) {
            EXPECT_STREQ(net.slots[0].name.value, "PILOT 1");
        }
    }
}

TEST(NetStartup, ASecondHostOnTheSamePortFallsBackToOffline) {
    // A free port for this test: bind one, and make the netcode's host ask for the same.
    OsUdpSocket* holder = os_udp_open("127.0.0.1", 0, 0);
    ASSERT_NE(holder, nullptr);
    const u16 port = os_udp_local_port(holder);
    NetArgs args({"--net-host", "2"});
    LogCapture log;
    DvNet net;
    // With no link passed, the netcode opens a real socket, which is what collides here.
    dv_net_prepare(&net, port, nullptr);
    EXPECT_EQ(net.mode, (u32)DV_NET_OFF);
    EXPECT_EQ(net.socket, nullptr);
    EXPECT_TRUE(log.has("dravella", "net: loopback socket failed"));
}

// A host in a race with one guest, racing.
struct NetDriver : ::testing::Test {
    NetWire wire;
    DvNetLink link = wire.link(27600);
    std::unique_ptr<NetWorld> world;
    void SetUp() override {
        DvNet net;
        net_race(&net, 1, 0, 1, 2);
        net.link = &link;
        world.reset(new NetWorld(net));
        // The flow is put straight into a running race with go given, so the driver starts sending
        // snapshots at once.
        world->flow->lobby = 1;
        world->flow->state = DV_FLOW_RACING;
        world->flow->races = 1;
        world->net->flow_serial = 1;
        world->net->go = 1;
    }
};

TEST_F(NetDriver, ALongFrameSendsOneSnapshotAndTheTimerRestarts) {
    // A 0.2 s frame sends exactly one snapshot and resets the timer to zero instead of keeping the
    // overshoot, so a long frame causes no burst.
    dv_net_system(world->w, 0.2f);
    EXPECT_EQ(wire.count(DV_NET_MSG_SNAPSHOT), 1u);
    EXPECT_EQ(world->net->snapshot_timer, 0.0f);
    // 30 a second at 60 frames a second.
    for (u32 i = 0; i < 60; ++i) dv_net_system(world->w, 1.0f / 60.0f);
    // 60 frames at 1/60 s should give about 30 snapshots; the upper bound of 32 allows for timer
    // rounding.
    EXPECT_GE(wire.count(DV_NET_MSG_SNAPSHOT), 30u);
    EXPECT_LE(wire.count(DV_NET_MSG_SNAPSHOT), 32u);
    // The host describes its own pod, the AI pods and (once it has sent one) the guest.
    const NetWire::Msg& last = wire.log.back();
    ASSERT_EQ(last.data[0], DV_NET_MSG_SNAPSHOT);
    // Byte 2 holds the pod count, 7 here. The size is an 8-byte header plus 52 bytes per pod: 8 +
    // 7 × 52 = 372.
    EXPECT_EQ(last.data[2], 7u);
    EXPECT_EQ(last.data.size(), 8u + 7u * 52u);
    EXPECT_EQ(last.to, 40001);
}

TEST_F(NetDriver, RestartAndConfirmAreSuppressedDuringTheRace) {
    // During the race, BACK and CONFIRM are cleared from the pressed actions and PAUSE is kept.
    world->actions->pressed = DV_ACT_BACK | DV_ACT_CONFIRM | DV_ACT_PAUSE;
    dv_net_system(world->w, 1.0f / 60.0f);
    EXPECT_EQ(world->actions->pressed, (u32)DV_ACT_PAUSE);
}

TEST_F(NetDriver, ASilentGuestIsDroppedAndItsPodGoesBackToTheHost) {
    LogCapture log;
    // 299 frames at 1/60 s is just under 5 s of silence, so the guest is still kept; two more
    // frames cross 5 s and drop it.
    for (u32 i = 0; i < 299; ++i) dv_net_system(world->w, 1.0f / 60.0f);
    EXPECT_EQ(world->net->slots[1].dropped, 0u);
    EXPECT_EQ(world->net->slots[1].remote, 1u);
    for (u32 i = 0; i < 2; ++i) dv_net_system(world->w, 1.0f / 60.0f);
    EXPECT_EQ(world->net->slots[1].dropped, 1u);
    // Once dropped, the slot is no longer remote, so its pod is driven by the host.
    EXPECT_EQ(world->net->slots[1].remote, 0u);
    EXPECT_EQ(world->net->slots[0].dropped, 0u);
    EXPECT_TRUE(log.has("dravella", "net: PILOT 2 dropped"));
}

// ---- Steam change-over over a fake flat interface ----

std::map<std::string, std::string> g_lobby;
SteamId g_owner = 0;

// A key missing from the map reads as an empty string, the same as a key set to "".
const char* fake_lobby_data(SteamMatchmakingApi*, SteamId, const char* key) {
    auto it = g_lobby.find(key);
    return it == g_lobby.end() ? "" : it->second.c_str();
}
SteamId fake_lobby_owner(SteamMatchmakingApi*, SteamId) { return g_owner; }
// Only id 102 has a persona name; every other id returns an empty name.
const char* fake_persona(SteamFriendsApi*, SteamId id) { return id == 102 ? "Kit" : ""; }

struct NetSteamRace : ::testing::Test {
    DvSteam steam = {};
    std::unique_ptr<NetWorld> world;
    void SetUp() override {
        steam.state = DV_STEAM_READY;
        steam.api.SteamAPI_ISteamMatchmaking_GetLobbyData = fake_lobby_data;
        steam.api.SteamAPI_ISteamMatchmaking_GetLobbyOwner = fake_lobby_owner;
        steam.api.SteamAPI_ISteamFriends_GetFriendPersonaName = fake_persona;
        fixed_string256_set_cstr(&steam.persona, "Me");
        g_owner = 101;
        // Slot keys: slot0 names the owner 101 after a word, slot1 is a bare 102, slot2 is empty,
        // and slot3 names 103 after a word.
        g_lobby = {{"slot0", "Host 101"}, {"slot1", "102"}, {"slot2", ""}, {"slot3", "x 103"}};
        world.reset(new NetWorld(DvNet{}));
    }
};

TEST_F(NetSteamRace, AGapInTheSlotKeysEndsThePilotsButNotTheSpectatorsSlots) {
    steam.own_id = 102;
    dv_net_begin_steam_race(world->w, &steam, 7);
    DvNet* net = world->net;
    EXPECT_EQ(net->mode, (u32)DV_NET_STEAM);
    EXPECT_EQ(net->race_id, 7u);
    EXPECT_EQ(net->host, 0u);
    EXPECT_EQ(net->own_slot, 1u);
    EXPECT_EQ(net->slots[0].steam_id, 101u);
    // The owner 101 has no persona name in the fake, so its slot falls back to "PILOT".
    EXPECT_STREQ(net->slots[0].name.value, "PILOT");
    // The local pilot's own slot takes its own persona, "Me".
    EXPECT_STREQ(net->slots[1].name.value, "Me");
    // The empty slot2 ends the pilot list, so slot3 stays inactive for a pilot.
    EXPECT_EQ(net->slots[3].active, 0u);
    EXPECT_EQ(net->slots[0].remote, 1u);
    EXPECT_EQ(net->slots[1].remote, 0u);
    // Not among the pilots: a spectator of slots 0, 1 and 3.
    steam.own_id = 555;
    dv_net_begin_steam_race(world->w, &steam, 8);
    EXPECT_EQ(net->spectating, 1u);
    EXPECT_EQ(net->go, 1u);
    const u32 active[8] = {1, 1, 0, 1, 0, 0, 0, 0};
    // A spectator reads past the gap, so slots 0, 1 and 3 are active, and every slot is remote.
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(net->slots[i].active, active[i]) << i;
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(net->slots[i].remote, 1u) << i;
    EXPECT_STREQ(net->slots[1].name.value, "Kit");
    // The host owns the lobby.
    steam.own_id = 101;
    // Owning the lobby makes this peer the host in slot 0.
    dv_net_begin_steam_race(world->w, &steam, 9);
    EXPECT_EQ(net->host, 1u);
    EXPECT_EQ(net->own_slot, 0u);
    EXPECT_EQ(net->spectating, 0u);
}

// ---- Races between worlds of one process over an in-memory link ----

struct NetPeer {
    DvNetLink link;
    std::unique_ptr<NetWorld> world;
    NetFlowDouble flow;
    // Clearing this flag stops the peer being stepped, as if its process had vanished.
    b32 running = 1;
};

struct NetPair : ::testing::Test {
    NetWire wire;
    std::vector<std::unique_ptr<NetPeer>> peers;
    f32 clock = 0.0f;

    void add(u16 port, std::initializer_list<const char*> args, f32 finish_at) {
        std::unique_ptr<NetPeer> p(new NetPeer());
        p->link = wire.link(port);
        NetArgs a(args);
        DvNet net;
        // Every peer prepares with the host port and talks over its own in-memory link; the
        // options decide whether it hosts or joins.
        dv_net_prepare(&net, DV_NET_HOST_PORT, &p->link);
        net.link = &p->link;
        p->world.reset(new NetWorld(net));
        p->world->flow->state = DV_FLOW_PRE_RACE;
        p->flow.finish_at = finish_at;
        peers.push_back(std::move(p));
    }
    void frames(u32 n, f32 dt = 1.0f / 60.0f) {
        for (u32 i = 0; i < n; ++i) {
            for (auto& p : peers) {
                if (!p->running) continue;
                // Each frame steps the netcode before the flow double, peer by peer and in the
                // order they were added, all with the same dt.
                dv_net_system(p->world->w, dt);
                net_flow_step(&p->flow, p->world->flow, p->world->actions, p->world->player, dt);
            }
            clock += dt;
        }
    }
    // Runs until every running peer's flow is in `state`, at most `seconds`.
    bool until_state(u32 state, f32 seconds) {
        // The state is checked before each frame, so a peer already in the state returns at once
        // without stepping.
        for (f32 t = 0.0f; t < seconds; t += 1.0f / 60.0f) {
            bool all = true;
            for (auto& p : peers) all = all && (!p->running || p->world->flow->state == state);
            if (all) return true;
            frames(1);
        }
        return false;
    }
    DvNet* net(u32 i) { return peers[i]->world->net; }
};

TEST_F(NetPair, ThreePilotsRaceToTheResultsOverALossyLink) {
    // Every fifth message on the wire is dropped.
    wire.drop_every = 5;
    // The finish times are 6 s for the host, 5 s for the first guest and 7 s for the second.
    add(27600, {"--net-host", "3"}, 6.0f);
    add(40001, {"--net-join"}, 5.0f);
    add(40002, {"--net-join"}, 7.0f);
    ASSERT_TRUE(until_state(DV_FLOW_RACING, 10.0f));
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(net(i)->race_id, 1u) << i;
        EXPECT_EQ(net(i)->go, 1u) << i;
        EXPECT_EQ(peers[i]->world->flow->lobby, 1u) << i;
    }
    EXPECT_EQ(net(1)->own_slot, 1u);
    EXPECT_EQ(net(2)->own_slot, 2u);
    frames(30);
    // Poses flow both ways, and the host relays each guest's to the other.
    EXPECT_EQ(net(0)->slots[1].has_snapshot, 1u);
    EXPECT_EQ(net(0)->slots[2].has_snapshot, 1u);
    EXPECT_EQ(net(1)->slots[0].has_snapshot, 1u);
    EXPECT_EQ(net(1)->slots[2].has_snapshot, 1u);
    EXPECT_EQ(net(2)->slots[5].has_snapshot, 1u);
    ASSERT_TRUE(until_state(DV_FLOW_RESULTS, 12.0f));
    frames(150);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(net(i)->race_called, 1u) << i;
    EXPECT_EQ(net(1)->finish_confirmed, 1u);
    EXPECT_EQ(net(2)->finish_confirmed, 1u);
    ASSERT_GE(net(1)->result_count, 3u);
    // The expected order is slots 1, 0, 2, the finish times ranked fastest first; the winner's
    // time matches its 5 s.
    EXPECT_EQ(net(1)->results[0].slot, 1u);
    EXPECT_EQ(net(1)->results[1].slot, 0u);
    EXPECT_EQ(net(1)->results[2].slot, 2u);
    EXPECT_NEAR(net(1)->results[0].time, 5.0f, 0.05f);
    // Race again: both sides move to the next race id and race once more.
    dv_net_send_next_race(peers[0]->world->w, 1);
    frames(5);
    // Every peer moves to the same next race id, 65537, which is 65536 + 1.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(net(i)->race_id, 65537u) << i;
    ASSERT_TRUE(until_state(DV_FLOW_COUNTDOWN, 3.0f));
    ASSERT_TRUE(until_state(DV_FLOW_RACING, 25.0f));
}

TEST_F(NetPair, AGuestThatLosesTheHostDropsItFiveSecondsLaterAndRacesOnAlone) {
    add(27600, {"--net-host", "2"}, -1.0f);
    add(40001, {"--net-join"}, -1.0f);
    ASSERT_TRUE(until_state(DV_FLOW_RACING, 10.0f));
    frames(60);
    EXPECT_EQ(net(1)->slots[0].remote, 1u);
    LogCapture log;
    peers[0]->running = 0;
    // The last snapshot left the host at most two frames before it stopped.
    frames(294);
    EXPECT_EQ(net(1)->slots[0].dropped, 0u);
    frames(8);
    EXPECT_EQ(net(1)->slots[0].dropped, 1u);
    EXPECT_TRUE(log.has("dravella", "net: PILOT 1 dropped"));
    // With the host gone, every slot is driven locally.
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(net(1)->slots[i].remote, 0u) << i;
}

TEST_F(NetPair, AGuestThatNeverReportsLoadedHoldsTheGoTwentySeconds) {
    add(27600, {"--net-host", "2"}, -1.0f);
    add(40001, {"--net-join"}, -1.0f);
    // An intro of 100 s keeps the guest's countdown from ever getting ready.
    peers[1]->flow.intro = 100.0f;  // its countdown never gets ready, so it never reports loaded
    ASSERT_TRUE(until_state(DV_FLOW_COUNTDOWN, 5.0f));
    const f32 at = clock;
    LogCapture log;
    // 1500 frames is 25 s, a bound above the expected 23.5 s wait.
    for (u32 i = 0; i < 1500 && peers[0]->world->flow->state != DV_FLOW_RACING; ++i) frames(1);
    ASSERT_EQ(peers[0]->world->flow->state, (u32)DV_FLOW_RACING);
    // 0.5 s of announcer, 20 s of hold, 3 s of countdown.
    EXPECT_NEAR(clock - at, 23.5f, 0.1f);
    ASSERT_GE(log.count, 1u);
    // Only the first 13 characters are compared, so the rest of the message is not checked.
    EXPECT_EQ(strncmp(log.messages[0], "net: go (20.0", 13), 0) << log.messages[0];
    EXPECT_EQ(net(1)->go, 1u);
}

TEST_F(NetPair, AGuestSilentBeforeItLoadsIsDroppedAndTheGoFollows) {
    add(27600, {"--net-host", "2"}, -1.0f);
    add(40001, {"--net-join"}, -1.0f);
    ASSERT_TRUE(until_state(DV_FLOW_COUNTDOWN, 5.0f));
    // The guest stops during the countdown, before reporting loaded.
    peers[1]->running = 0;
    const f32 at = clock;
    LogCapture log;
    ASSERT_TRUE(until_state(DV_FLOW_RACING, 25.0f));
    // Dropping the silent guest must give the go no later than the full 23.5 s hold would.
    EXPECT_LE(clock - at, 23.5f);
    EXPECT_TRUE(log.has("dravella", "net: PILOT 2 dropped"));
}

TEST_F(NetPair, AForgingThirdPartyIsIgnored) {
    add(27600, {"--net-host", "2"}, -1.0f);
    add(40001, {"--net-join"}, -1.0f);
    ASSERT_TRUE(until_state(DV_FLOW_RACING, 10.0f));
    frames(10);
    const DvNetSlot guest_pod = net(0)->slots[1];
    const DvNetSlot host_pod = net(1)->slots[0];
    // From port 40077: a snapshot and a finish in the guest's name, a go and results in the host's,
    // and a hello that names the guest's port.
    DvNetLink forger = wire.link(40077);
    // A position of 999 marks the forged poses, so any trace of them in a slot would show.
    const DvNetSnapshot fake = net_snap(1, 999.0f);
    const f32 t = 1.0f;
    const std::vector<std::vector<u8>> msgs = {
        net_snapshot_msg(1, 1, {fake}), net_msg(DV_NET_MSG_FINISH_TIME, 1, 0, 0, 1, &t, 4),
        net_snapshot_msg(0, 1, {net_snap(0, 999.0f)}), net_results_msg(0, 1, 1, 1, {{1, 1, 1.0f, 0.0f}}),
        net_msg(DV_NET_MSG_NEXT_RACE, 0, 0, 0, 1, std::vector<u8>(20).data(), 20)};
    for (const auto& m : msgs) {
        // Each message goes to both the host's and the guest's ports from port 40077, a port
        // neither peer knows.
        forger.send(forger.user, 40077, 27600, m.data(), (u32)m.size());
        forger.send(forger.user, 40077, 40001, m.data(), (u32)m.size());
    }
    u8 hello[20] = {0x41, 0x9C};  // port 40001
    const auto h = net_msg(DV_NET_MSG_HELLO, 0, 0, 0, 0, hello, 20);
    forger.send(forger.user, 40077, 27600, h.data(), (u32)h.size());
    const u32 welcomes = wire.count(DV_NET_MSG_WELCOME);
    frames(1);
    // After the forged messages, no pose reads 999 and no finish is recorded. No results mark a
    // finish, the race is not called, the race id stays at 1, and no extra welcome is sent.
    EXPECT_NE(net(0)->slots[1].position[0], 999.0f);
    EXPECT_EQ(net(0)->slots[1].finished, 0u);
    EXPECT_NE(net(1)->slots[0].position[0], 999.0f);
    for (u32 i = 0; i < net(1)->result_count; ++i) EXPECT_EQ(net(1)->results[i].finished, 0u) << i;
    EXPECT_EQ(net(1)->race_called, 0u);
    EXPECT_EQ(net(1)->race_id, 1u);
    EXPECT_EQ(wire.count(DV_NET_MSG_WELCOME), welcomes);
    (void)guest_pod;
    (void)host_pod;
}

}  // namespace
