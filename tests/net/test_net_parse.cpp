// Receive rules of race messages: the protocol's own cases and the rules that tie each message to
// the pilot it came from and keep absurd values out.
#include <gtest/gtest.h>
#include <math.h>

#include "net/net_test_support.h"

namespace {

// A guest in slot 1 of race 5.
struct NetGuest : ::testing::Test {
    DvNet net = {};
    // The arguments read as host flag, own slot and race id: the NetHost fixture passes 1, 0, 5
    // for the host of race 5.
    void SetUp() override { net_race(&net, 0, 1, 5); }
};

TEST_F(NetGuest, ShortMessagesChangeNothingNotEvenTheCount) {
    // A well-formed header takes eight bytes: type, sender, two small fields, then the race id in
    // bytes 4 to 7. These seven bytes stop one byte short of it.
    const u8 seven[7] = {8, 0, 0, 1, 5, 0, 0};
    const DvNet before = net;
    dv_net_parse(nullptr, &net, seven, 7, 0, 0);
    // Comparing the whole struct shows that received_count is untouched as well, unlike messages
    // that arrive whole but are ignored, which are still counted.
    EXPECT_EQ(memcmp(&before, &net, sizeof net), 0);
}

TEST_F(NetGuest, EmptyResultsSetTheCountAndTheCall) {
    net.result_count = 4;
    // This is a results header (type 8) from sender 0 for race 5, with an entry count of 0 and the
    // call byte set to 1. The stale count of 4 must drop to 0, and the call byte becomes
    // race_called.
    const u8 bytes[8] = {0x08, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00};
    dv_net_parse(nullptr, &net, bytes, 8, 0, 0);
    EXPECT_EQ(net.result_count, 0u);
    EXPECT_EQ(net.race_called, 1u);
    EXPECT_EQ(net.received_count, 1u);
}

TEST_F(NetGuest, ResultsCopyWhatThePayloadHoldsAndConfirmTheOwnFinish) {
    const std::vector<DvNetResult> r = {{1, 1, 83.5f, 3000.0f}, {0, 1, 84.25f, 3000.0f}, {2, 0, 0.0f, 2500.0f}};
    // The header claims 8 entries but the payload carries only 3, so result_count follows the
    // payload. The first entry reports slot 1, the own slot, as finished, which sets
    // finish_confirmed.
    net_parse(&net, net_results_msg(0, 5, 8, 0, r), 0);
    ASSERT_EQ(net.result_count, 3u);
    EXPECT_EQ(net.results[0].time, 83.5f);
    EXPECT_EQ(net.results[1].slot, 0u);
    EXPECT_EQ(net.results[2].finished, 0u);
    EXPECT_EQ(net.finish_confirmed, 1u);
    EXPECT_EQ(net.race_called, 0u);
    // A later list without the own slot never clears the confirmation.
    net_parse(&net, net_results_msg(0, 5, 1, 0, {{2, 0, 0.0f, 10.0f}}), 0);
    EXPECT_EQ(net.result_count, 1u);
    EXPECT_EQ(net.finish_confirmed, 1u);
}

// A guest accepts only messages whose sender field and transport source are both the host's slot 0
// and whose race id matches its own race 5.
TEST_F(NetGuest, StaleMisdirectedAndForgedMessagesAreIgnored) {
    struct Case {
        const char* what;
        u32 sender, race, source;
    } cases[] = {
        {"another race", 0, 6, 0},
        {"sender 8", 8, 5, 8},
        {"a guest's message", 2, 5, 2},
        {"sender names the host, source is not it", 0, 5, DV_NET_NO_SLOT},
        {"sender differs from the source", 2, 5, 0},
    };
    for (const Case& c : cases) {
        // Each case works on a copy, so one rejected case cannot leave state that affects the
        // next.
        DvNet n = net;
        net_parse(&n, net_msg(DV_NET_MSG_GO, c.sender, 0, 0, c.race), c.source);
        net_parse(&n, net_snapshot_msg(c.sender, c.race, {net_snap(2, 9.0f)}), c.source);
        EXPECT_EQ(n.go, 0u) << c.what;
        EXPECT_EQ(n.slots[2].has_snapshot, 0u) << c.what;
        // Both ignored messages still add to received_count, which gives 2 per case.
        EXPECT_EQ(n.received_count, 2u) << c.what;
    }
    // The same GO, sent correctly from the host, is applied. That shows each case above failed
    // only for its named flaw.
    net_parse(&net, net_msg(DV_NET_MSG_GO, 0, 0, 0, 5), 0);
    EXPECT_EQ(net.go, 1u);
}

TEST_F(NetGuest, SnapshotsSkipTheOwnPodAndRefreshTheHostsSilence) {
    net.slots[0].silence = 3.0f;
    net.slots[2].silence = 4.0f;
    // The entry for slot 1 describes this guest's own pod and is skipped. Slot 2 takes the
    // position and flags (3) from its entry.
    net_parse(&net, net_snapshot_msg(0, 5, {net_snap(1, 50.0f), net_snap(2, 7.0f, 3)}), 0);
    EXPECT_EQ(net.slots[1].has_snapshot, 0u);
    ASSERT_EQ(net.slots[2].has_snapshot, 1u);
    EXPECT_EQ(net.slots[2].position[0], 7.0f);
    EXPECT_EQ(net.slots[2].flags, 3u);
    EXPECT_EQ(net.slots[2].throttle, 0.75f);
    EXPECT_EQ(net.slots[2].silence, 0.0f);
    // Because the message came from the host, the host's slot also gets its silence reset, not
    // only the pod the snapshot describes.
    EXPECT_EQ(net.slots[0].silence, 0.0f);
}

TEST_F(NetGuest, SnapshotValuesOutOfRangeAreDroppedAndAZeroRotationKeepsTheOldOne) {
    const f32 inf = INFINITY, nan = NAN;
    struct Case {
        const char* what;
        u32 field;  // 0 position x, 1 velocity y, 2 rotation z, 3 throttle
        f32 value;
    } bad[] = {{"nan position", 0, nan},     {"huge position", 0, 1.5e6f}, {"inf velocity", 1, inf},
               {"huge velocity", 1, -2e4f}, {"nan rotation", 2, nan},     {"inf throttle", 3, inf}};
    for (const Case& c : bad) {
        DvNet n = net;
        DvNetSnapshot s = net_snap(2, 1.0f);
        if (c.field == 0) s.position[0] = c.value;
        if (c.field == 1) s.velocity[1] = c.value;
        if (c.field == 2) s.rotation[2] = c.value;
        if (c.field == 3) s.throttle = c.value;
        // A single value out of range drops the whole snapshot. The limits fall between 1e6
        // (accepted) and 1.5e6 (rejected) for position, and between 1e4 and 2e4 in magnitude for
        // velocity.
        net_parse(&n, net_snapshot_msg(0, 5, {s}), 0);
        EXPECT_EQ(n.slots[2].has_snapshot, 0u) << c.what;
    }
    // Edge values still count.
    DvNetSnapshot edge = net_snap(2, 1e6f);
    edge.velocity[0] = -1e4f;
    edge.rotation[1] = 0.6f;
    // The rotation (0, 0.6, 0, 0.8) is a unit quaternion: 0.36 + 0.64 = 1.
    edge.rotation[3] = 0.8f;
    net_parse(&net, net_snapshot_msg(0, 5, {edge}), 0);
    ASSERT_EQ(net.slots[2].has_snapshot, 1u);
    DvNetSnapshot zero = net_snap(2, 2.0f);
    zero.rotation[3] = 0.0f;
    net_parse(&net, net_snapshot_msg(0, 5, {zero}), 0);
    // The all-zero rotation still updates the position to 2.0, but the pose keeps the last valid
    // rotation, 0.6 and 0.8.
    EXPECT_EQ(net.slots[2].position[0], 2.0f);
    EXPECT_EQ(net.slots[2].rotation[1], 0.6f);
    EXPECT_EQ(net.slots[2].rotation[3], 0.8f);
    // Without an earlier pose a zero rotation stands upright.
    net_parse(&net, net_snapshot_msg(0, 5, {[] { DvNetSnapshot s = net_snap(3, 0.0f); s.rotation[3] = 0.0f; return s; }()}), 0);
    EXPECT_EQ(net.slots[3].rotation[3], 1.0f);
}

TEST_F(NetGuest, ResultsWithImpossibleEntriesAreDroppedWhole) {
    const f32 nan = NAN;
    // The entries are faulty in different ways: slot 8 is beyond slots 0 to 7, a finished value of
    // 2, a NaN time, and an infinite fourth value. In the first list, one bad entry also discards
    // the valid one before it.
    const std::vector<DvNetResult> bad[] = {
        {{1, 1, 80.0f, 1.0f}, {8, 0, 0.0f, 1.0f}},
        {{1, 2, 80.0f, 1.0f}},
        {{1, 1, nan, 1.0f}},
        {{0, 0, 0.0f, INFINITY}},
    };
    for (const auto& r : bad) {
        DvNet n = net;
        // The call byte is 1, yet a rejected list must not set race_called either.
        net_parse(&n, net_results_msg(0, 5, (u32)r.size(), 1, r), 0);
        EXPECT_EQ(n.result_count, 0u);
        EXPECT_EQ(n.race_called, 0u);
        EXPECT_EQ(n.finish_confirmed, 0u);
    }
}

TEST_F(NetGuest, NextRaceCarriesTheEndingRaceAndChecksItsSettings) {
    u8 payload[20];
    // The payload holds the new race id as a u32, followed by the 16-byte DvNetStart. The header's
    // race field names the ending race, 5.
    const u32 next = 5 + 0x10000;
    const DvNetStart start = {9, 40, 7, 99};
    memcpy(payload, &next, 4);
    memcpy(payload + 4, &start, 16);
    net.go = 1;
    net.slots[2].has_snapshot = 1;
    net_parse(&net, net_msg(DV_NET_MSG_NEXT_RACE, 0, 0, 1, 5, payload, 20), 0);
    EXPECT_EQ(net.race_id, next);
    EXPECT_EQ(net.go, 0u);
    EXPECT_EQ(net.slots[2].has_snapshot, 0u);
    ASSERT_EQ(net.start_pending, 1u);
    // The other settings are out of range and are replaced: laps 40 become 3, items 7 become 1, ai
    // 99 becomes 1. The race state is also reset: go returns to 0 and old snapshots are cleared.
    EXPECT_EQ(net.start.world, 0u);  // no world: the current one stays
    EXPECT_EQ(net.start.laps, 3u);
    EXPECT_EQ(net.start.items, 1u);
    EXPECT_EQ(net.start.ai, 1u);
    // "a new race" ends the online race.
    net_parse(&net, net_msg(DV_NET_MSG_NEXT_RACE, 0, 0, 0, next, payload, 20), 0);
    EXPECT_EQ(net.race_id, 0u);
}

TEST(NetStart, SettingsFromAPeerAreCheckedBeforeUse) {
    struct Case {
        DvNetStart in, want;
    } cases[] = {
        {{6, 9, 0, 2}, {6, 9, 0, 2}},   {{7, 3, 1, 1}, {4, 3, 1, 1}},  {{0, 0, 1, 0}, {0, 3, 1, 0}},
        {{1, 10, 1, 0}, {1, 3, 1, 0}},  {{1, 1, 5, 0}, {1, 1, 1, 0}},  {{1, 2, 0, 3}, {1, 2, 0, 1}},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {4, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        const DvNetStart got = dv_net_checked_start(&c.in, 4);
        EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0) << c.in.world << " " << c.in.laps << " " << c.in.items << " " << c.in.ai;
    }
}

// The host of race 5 with guests in slots 1 and 2.
struct NetHost : ::testing::Test {
    DvNet net = {};
    void SetUp() override { net_race(&net, 1, 0, 5); }
};

TEST_F(NetHost, AGuestMovesOnlyItsOwnPod) {
    // The sender and source are both 2. The entry for slot 5 is ignored, because a guest may
    // describe only its own slot.
    net_parse(&net, net_snapshot_msg(2, 5, {net_snap(2, 11.0f), net_snap(5, 12.0f)}), 2);
    EXPECT_EQ(net.slots[2].has_snapshot, 1u);
    EXPECT_EQ(net.slots[2].position[0], 11.0f);
    EXPECT_EQ(net.slots[5].has_snapshot, 0u);
}

TEST_F(NetHost, OnlyActiveUndroppedGuestsReportAndEachFromItsOwnSource) {
    net.slots[2].dropped = 1;
    const f32 t = 90.0f;
    struct Case {
        const char* what;
        u32 sender, source;
    } cases[] = {{"dropped guest", 2, 2}, {"inactive slot", 4, 4}, {"slot 1 speaking for slot 2", 2, 1},
                 {"unknown port", 1, DV_NET_NO_SLOT}, {"the host's own slot", 0, 0}};
    for (const Case& c : cases) {
        DvNet n = net;
        net_parse(&n, net_msg(DV_NET_MSG_LOADED, c.sender, 0, 0, 5), c.source);
        net_parse(&n, net_msg(DV_NET_MSG_FINISH_TIME, c.sender, 0, 0, 5, &t, 4), c.source);
        net_parse(&n, net_snapshot_msg(c.sender, 5, {net_snap(c.sender, 1.0f)}), c.source);
        // All eight slots are checked, so a message credited to the wrong slot would also fail the
        // test.
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_EQ(n.slots[i].loaded, 0u) << c.what;
            EXPECT_EQ(n.slots[i].finished, 0u) << c.what;
            EXPECT_EQ(n.slots[i].has_snapshot, 0u) << c.what;
        }
    }
    net_parse(&net, net_msg(DV_NET_MSG_LOADED, 1, 0, 0, 5), 1);
    EXPECT_EQ(net.slots[1].loaded, 1u);
}

TEST_F(NetHost, AFinishCountsOnceWithATimeARaceCanHave) {
    const f32 times[] = {NAN, INFINITY, -1.0f, 0.0f, 83.5f, 70.0f};
    // NaN, infinity, -1 and 0 are all rejected, so a time must be finite and positive. 83.5 is the
    // first valid time and is kept; the later 70 is ignored because the slot has already finished.
    for (f32 t : times) net_parse(&net, net_msg(DV_NET_MSG_FINISH_TIME, 1, 0, 0, 5, &t, 4), 1);
    EXPECT_EQ(net.slots[1].finished, 1u);
    EXPECT_EQ(net.slots[1].finish_time, 83.5f);
}

TEST(NetLoopback, HelloTakesASlotOnlyForThePortItCameFrom) {
    DvNet net = {};
    net_race(&net, 1, 0, 0, 4);
    for (u32 i = 1; i < 8; ++i) net.slots[i] = DvNetSlot{};
    u8 payload[20] = {};
    auto hello = [&](u32 port, u16 source) {
        memcpy(payload, &port, 4);
        // The first four payload bytes name the port the guest claims. The last argument is the
        // port the datagram actually came from.
        net_parse(&net, net_msg(DV_NET_MSG_HELLO, 0, 0, 0, 0, payload, 20), DV_NET_NO_SLOT, source);
    };
    hello(40001, 40002);  // names another port: no slot
    hello(0, 0);
    // A port of 70000 does not fit in 16 bits. The cast source wraps to 4464, so the two ports
    // differ here as well.
    hello(70000, (u16)70000);
    for (u32 i = 1; i < 8; ++i) EXPECT_EQ(net.slots[i].active, 0u) << i;
    hello(40001, 40001);
    hello(40002, 40002);
    hello(40003, 40003);
    // Slots fill in order, 1, 2 and 3. With four pilots there is no slot 4, and each slot is named
    // "PILOT " followed by the slot index plus one.
    hello(40004, 40004);  // four pilots: the fourth guest finds no slot
    EXPECT_EQ(net.slots[1].port, 40001);
    EXPECT_EQ(net.slots[3].port, 40003);
    EXPECT_STREQ(net.slots[3].name.value, "PILOT 4");
    EXPECT_EQ(net.slots[4].active, 0u);
    // A repeated hello keeps its slot, also after the start, and is welcomed into it again.
    NetWire wire;
    DvNetLink link = wire.link(27600);
    net.link = &link;
    net.race_id = 1;
    // These settings make the race count as already started.
    net.start_sent = 1;
    hello(40003, 40003);
    EXPECT_EQ(net.slots[3].port, 40003);
    EXPECT_EQ(net.slots[4].active, 0u);
    ASSERT_EQ(wire.log.size(), 1u);
    // The welcome bytes are: type, sender 0, the guest's slot 3, the pilot count 4, and four zero
    // bytes in the race field.
    const std::vector<u8> welcome = {DV_NET_MSG_WELCOME, 0, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(wire.log[0].data, welcome);
    EXPECT_EQ(wire.log[0].to, 40003);
    hello(40004, 40004);  // every slot is taken: no answer
    EXPECT_EQ(wire.log.size(), 1u);
}

TEST(NetLoopback, WelcomeFromTheHostOnlyAndWithASlotThatExists) {
    DvNet net = {};
    net_race(&net, 0, 0, 0, 1);
    net.welcomed = 0;
    struct Case {
        u32 slot, pilots, source;
    } ignored[] = {{8, 3, 0}, {200, 3, 0}, {1, 1, 0}, {1, 0, 0}, {1, 3, DV_NET_NO_SLOT}};
    for (const Case& c : ignored) {
        net_parse(&net, net_msg(DV_NET_MSG_WELCOME, 0, c.slot, c.pilots, 0), c.source);
        EXPECT_EQ(net.welcomed, 0u) << c.slot << " " << c.pilots;
    }
    // A pilot count of 10 is capped at 8, so all eight slots become active.
    net_parse(&net, net_msg(DV_NET_MSG_WELCOME, 0, 3, 10, 0), 0);
    EXPECT_EQ(net.welcomed, 1u);
    EXPECT_EQ(net.own_slot, 3u);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(net.slots[i].active, 1u) << i;
    EXPECT_STREQ(net.slots[7].name.value, "PILOT 8");
    // Once welcomed, the guest keeps its slot even if a later welcome names a different one.
    net_parse(&net, net_msg(DV_NET_MSG_WELCOME, 0, 2, 3, 0), 0);
    EXPECT_EQ(net.own_slot, 3u);
}

TEST(NetLoopback, AStartIsTakenOnceFromTheHost) {
    DvNet net = {};
    net_race(&net, 0, 1, 0);
    u8 payload[20] = {};
    const DvNetStart s = {2, 5, 0, 0};
    memcpy(payload + 4, &s, 16);
    // A START from a source that is not the host leaves the guest outside any race.
    net_parse(&net, net_msg(DV_NET_MSG_START, 0, 0, 0, 1, payload, 20), DV_NET_NO_SLOT);
    EXPECT_EQ(net.race_id, 0u);
    net_parse(&net, net_msg(DV_NET_MSG_START, 0, 0, 0, 1, payload, 20), 0);
    EXPECT_EQ(net.race_id, 1u);
    EXPECT_EQ(net.start_pending, 1u);
    EXPECT_EQ(net.start.laps, 5u);
    // Only the host's slot is marked remote; the guest's own slot 1 stays local.
    EXPECT_EQ(net.slots[0].remote, 1u);
    EXPECT_EQ(net.slots[1].remote, 0u);
    // A second START, for race 9, is ignored because race 1 is already under way.
    net_parse(&net, net_msg(DV_NET_MSG_START, 0, 0, 0, 9, payload, 20), 0);
    EXPECT_EQ(net.race_id, 1u);
}

TEST(NetSource, PortsAndSteamIdsMapToSlots) {
    DvNet host = {}, guest = {};
    net_race(&host, 1, 0, 1);
    net_race(&guest, 0, 2, 1);
    // In loopback mode slots map by port. The host's own port 27600 is not a guest slot, and 40009
    // belongs to no slot.
    EXPECT_EQ(dv_net_source_slot(&host, 40002, 0), 2u);
    EXPECT_EQ(dv_net_source_slot(&host, 27600, 0), (u32)DV_NET_NO_SLOT);
    EXPECT_EQ(dv_net_source_slot(&host, 40009, 0), (u32)DV_NET_NO_SLOT);
    EXPECT_EQ(dv_net_source_slot(&guest, 27600, 0), 0u);
    // A guest maps only the host's port. Another guest's port gives no slot.
    EXPECT_EQ(dv_net_source_slot(&guest, 40001, 0), (u32)DV_NET_NO_SLOT);
    DvNet steam = {};
    steam.mode = DV_NET_STEAM;
    steam.own_slot = 1;
    steam.slots[0].active = steam.slots[1].active = 1;
    steam.slots[0].steam_id = 7001;
    steam.slots[1].steam_id = 7002;
    EXPECT_EQ(dv_net_source_slot(&steam, 0, 7001), 0u);
    // Over Steam, slots map by steam_id among active slots. The own id 7002 and the unknown 9999
    // both give DV_NET_NO_SLOT.
    EXPECT_EQ(dv_net_source_slot(&steam, 0, 7002), (u32)DV_NET_NO_SLOT);
    EXPECT_EQ(dv_net_source_slot(&steam, 0, 9999), (u32)DV_NET_NO_SLOT);
    // A spectator's own slot 0 is the host's.
    steam.own_slot = 0;
    steam.spectating = 1;
    // A spectator does not occupy slot 0, so the host's id still maps to it.
    EXPECT_EQ(dv_net_source_slot(&steam, 0, 7001), 0u);
}

}  // namespace
