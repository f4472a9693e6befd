// The online page's rules that need no drawing: the settings steps, the browser row and start
// labels, and HOST's settings over the simulated backend (the first lobby of a run takes the
// defaults, the next reuses the last settings).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dravella/dv_ui_online.h"
#include "net/net_steam_user.h"
#include "net/net_test_support.h"
#include "steam_sim/steam_sim.h"
#include "test_support.h"

namespace {

// The laps step runs 1, 3, 5, 7 and back to 1, and the AI count runs 0, 1, 2 and back to 0.
TEST(LobbyPage, LapsStepOneThreeFiveSevenAndAiCycles) {
    u32 laps = 1;
    const u32 kLaps[4] = {3, 5, 7, 1};
    // The assignment inside the check feeds each result into the next call, so the steps are 1 to
    // 3, 3 to 5, 5 to 7 and 7 to 1.
    for (u32 want : kLaps) EXPECT_EQ(laps = dv_ui_lobby_next_laps(laps), want);
    EXPECT_EQ(dv_ui_lobby_next_laps(9), 1u);  // an odd value from a peer still comes back to the cycle
    u32 ai = 0;
    const u32 kAi[3] = {1, 2, 0};
    for (u32 want : kAi) EXPECT_EQ(ai = dv_ui_lobby_next_ai(ai), want);
}

// By these rows, a locked lobby gets a "[LOCKED] " prefix and pilots show out of 8. World 0 reads
// KESH DUNES and laps end in L. RACING replaces the item word, which is otherwise CHAOS for items
// 1 and PURE for 0.
TEST(LobbyPage, RowAndStartLabels) {
    static const struct {
        u32 pilots, world, laps, items, racing, locked;
        const char* host;
        const char* label;
    } kRows[] = {
        {3, 0, 5, 1, 0, 1, "Ada", "[LOCKED] Ada  3/8  KESH DUNES  5L  CHAOS"},
        {8, 0, 1, 0, 0, 0, "Bo", "Bo  8/8  KESH DUNES  1L  PURE"},
        {2, 0, 3, 1, 1, 0, "Cy", "Cy  2/8  KESH DUNES  3L  RACING"},
    };
    for (const auto& r : kRows) {
        DvLobbyListEntry e = {};
        e.pilots = r.pilots, e.world = r.world, e.laps = r.laps, e.items = r.items, e.racing = r.racing, e.locked = r.locked;
        fixed_string64_set(&e.host, r.host);
        char out[160];
        const u32 n = dv_ui_lobby_row_label(out, sizeof out, &e);
        // The label is built from the returned length, so the check covers exactly the characters
        // the call reports writing.
        EXPECT_EQ(std::string(out, n), r.label);
    }
    static const struct {
        u32 waiting;
        const char* label;
    } kStart[] = {{0, "START RACE    >"}, {1, "WAITING FOR 1 PILOT"}, {2, "WAITING FOR 2 PILOTS"}};
    for (const auto& c : kStart) {
        char out[48];
        const u32 n = dv_ui_lobby_start_label(out, sizeof out, c.waiting);
        EXPECT_EQ(std::string(out, n), c.label);
    }
}

// Resetting the simulated backend on both sides keeps lobbies from one test out of the next.
struct LobbyHost : ::testing::Test {
    void SetUp() override { steam_sim_reset(); }
    void TearDown() override { steam_sim_reset(); }
};

// The first host takes 3 laps, items on and 1 AI, with the world taken from the argument.
TEST_F(LobbyHost, TheFirstHostTakesTheDefaultsAndTheNextReusesTheLastSettings) {
    std::unique_ptr<NetWorld> world(new NetWorld(DvNet{}));
    world->flow->state = DV_FLOW_PRE_RACE;
    DvSteam* s = net_singleton<DvSteam>(world->w, "DvSteam");
    ASSERT_TRUE(net_steam_start(s, 99, "Ada"));

    dv_ui_lobby_host(s, 4);
    EXPECT_EQ(s->lobby_state, (u32)DV_STEAM_LOBBY_CREATING);
    EXPECT_EQ(s->settings.world, 4u);
    EXPECT_EQ(s->settings.laps, 3u);
    EXPECT_EQ(s->settings.items, 1u);
    EXPECT_EQ(s->settings.ai, 1u);
    // One frame step moves the lobby from CREATING to IN.
    dv_steam_frame_step(world->w, s, 1.0f / 60.0f);
    ASSERT_EQ(s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
    const SteamId first = s->lobby_id;
    dv_ui_lobby_host(s, 2);  // ignored while in a lobby
    EXPECT_EQ(s->lobby_id, first);

    // These settings are changed while in the lobby; after leaving, hosting again keeps them and
    // takes only the new world.
    s->settings.laps = 7, s->settings.items = 0, s->settings.ai = 2;
    dv_steam_leave_lobby(s);
    dv_ui_lobby_host(s, 1);
    EXPECT_EQ(s->settings.world, 1u);
    EXPECT_EQ(s->settings.laps, 7u);
    EXPECT_EQ(s->settings.items, 0u);
    EXPECT_EQ(s->settings.ai, 2u);
}

}  // namespace
