// Pods driven by snapshots, the follow view, and the pod labels.
#include <gtest/gtest.h>
#include <math.h>

#include "net/net_test_support.h"

namespace {

constexpr f32 kDt = 1.0f / 120.0f;

struct NetRemotePod : ::testing::Test {
    DvCar car = {};
    DvPod pod = {};
    DvCarPose pose = {};
    DvRemotePod remote = {};
    void SetUp() override {
        car.rotation[3] = 1.0f;
        car.held = 1;
        car.ai_driven = 1;
        pod.benched = 1;
        pod.ghost_live = 1;
        remote.present = 1;
        remote.valid = 1;
        remote.rotation[3] = 1.0f;
    }
};

TEST_F(NetRemotePod, FarSnapshotSnapsWithNothingToInterpolate) {
    remote.position[0] = 30.0f;
    remote.rotation[1] = 0.6f;
    remote.rotation[3] = 0.8f;
    remote.throttle = 0.5f;
    remote.flags = DV_NET_SNAP_BOOSTING | DV_NET_SNAP_DRIFTING;
    remote.velocity[2] = 8.0f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    EXPECT_EQ(car.position[0], 30.0f);
    EXPECT_EQ(car.prev_position[0], 30.0f);
    EXPECT_EQ(car.prev_rotation[1], 0.6f);
    EXPECT_EQ(car.rotation[1], 0.6f);
    EXPECT_EQ(pose.position[0], 30.0f);
    EXPECT_EQ(pose.rotation[3], 0.8f);
    EXPECT_EQ(pod.boosting, 1u);
    EXPECT_EQ(pod.drifting, 1u);
    EXPECT_EQ(car.throttle, 0.5f);
    EXPECT_EQ(car.shown_throttle, 0.5f);
    EXPECT_EQ(car.speed, 8.0f);
    EXPECT_EQ(pod.benched, 0u);
    EXPECT_EQ(pod.ghost_live, 0u);
    EXPECT_EQ(car.held, 0u);
    EXPECT_EQ(car.ai_driven, 0u);
    EXPECT_FLOAT_EQ(pod.age, kDt);
    // Facing 73.74 degrees around y: forward (0.96, 0, 0.28).
    EXPECT_NEAR(car.forward[0], 0.96f, 1e-6f);
    EXPECT_NEAR(car.forward[2], 0.28f, 1e-6f);
    EXPECT_NEAR(car.forward_speed, 0.28f * 8.0f, 1e-5f);
    EXPECT_NEAR(pod.yaw, atan2f(0.96f, 0.28f), 1e-6f);
}

TEST_F(NetRemotePod, NearSnapshotBlends) {
    remote.position[0] = 24.0f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    EXPECT_NEAR(car.position[0], 1.918934f, 1e-6f);
    EXPECT_EQ(car.prev_position[0], 0.0f);
    EXPECT_EQ(pose.position[0], car.position[0]);
}

TEST_F(NetRemotePod, AnOldSnapshotIsExtrapolatedAQuarterSecondOnly) {
    remote.position[0] = 30.0f;
    remote.velocity[2] = 4.0f;
    remote.age = 1.0f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    EXPECT_EQ(car.position[0], 30.0f);
    EXPECT_EQ(car.position[2], 1.0f);
}

TEST_F(NetRemotePod, WithoutASnapshotNothingMoves) {
    remote.valid = 0;
    remote.position[0] = 30.0f;
    car.position[0] = 5.0f;
    pose.position[0] = -1.0f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    EXPECT_EQ(car.position[0], 5.0f);
    EXPECT_EQ(car.prev_position[0], 5.0f);
    EXPECT_EQ(pose.position[0], -1.0f);
    EXPECT_EQ(pod.benched, 0u);
}

TEST_F(NetRemotePod, ANegatedRotationLeavesTheOrientation) {
    car.rotation[1] = 0.6f;
    car.rotation[3] = 0.8f;
    remote.rotation[1] = -0.6f;
    remote.rotation[3] = -0.8f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    EXPECT_EQ(car.rotation[1], 0.6f);
    EXPECT_EQ(car.rotation[3], 0.8f);
}

TEST_F(NetRemotePod, RotationMovesPartWayTowardTheSnapshot) {
    remote.rotation[1] = 0.6f;
    remote.rotation[3] = 0.8f;
    dv_net_correct_remote_pod(&car, &pod, &pose, &remote, kDt);
    const f32 s = expf(-16.0f * kDt), t = acosf(0.8f);
    EXPECT_NEAR(car.rotation[1], 0.6f * sinf((1.0f - s) * t) / sinf(t), 1e-6f);
    EXPECT_NEAR(car.rotation[3], (sinf(s * t) + 0.8f * sinf((1.0f - s) * t)) / sinf(t), 1e-6f);
}

// ---- Follow view ----

// A guest in slot 1 whose race is over; slots 0, 2 and 3 race on.
struct NetFollow : ::testing::Test {
    DvNet start = {};
    std::unique_ptr<NetWorld> world;
    void SetUp() override {
        net_race(&start, 0, 1, 5, 4);
        world.reset(new NetWorld(start));
        world->flow->state = DV_FLOW_RESULTS;
    }
    void press(u32 key) {
        for (auto& k : world->input->keys) k.pressed = 0;
        if (key) world->input->keys[key].pressed = 1;
    }
};

TEST_F(NetFollow, RightWrapsAndTheCameraCutsOnceAtEachChange) {
    DvNet* net = world->net;
    // Results: slots 2 and 3 still racing, 1 and 0 finished.
    net->result_count = 4;
    net->results[0] = {1, 1, 80.0f, 1.0f};
    net->results[1] = {0, 1, 81.0f, 1.0f};
    net->results[2] = {3, 0, 0.0f, 0.9f};
    net->results[3] = {2, 0, 0.0f, 0.8f};
    press(0);
    dv_net_follow(world->w, net);
    ASSERT_EQ(world->flow->net_follow, 1u);
    EXPECT_EQ(net->follow_slot, 3u);  // the first human pilot still racing
    EXPECT_EQ(world->flow->followed.entity, world->pods[3]);
    EXPECT_EQ(world->flow->camera_cuts, 1u);
    press(51);  // Right: to the second
    dv_net_follow(world->w, net);
    EXPECT_EQ(net->follow_slot, 2u);
    EXPECT_EQ(world->flow->camera_cuts, 2u);
    press(51);  // Right again wraps to the first
    dv_net_follow(world->w, net);
    EXPECT_EQ(net->follow_slot, 3u);
    EXPECT_EQ(world->flow->camera_cuts, 3u);
    EXPECT_EQ(world->flow->followed.car.position[0], 30.0f);
    EXPECT_EQ(world->flow->followed.progress.race_time, 3.0);
    press(0);
    dv_net_follow(world->w, net);
    EXPECT_EQ(world->flow->camera_cuts, 3u);
    press(50);  // Left from the first wraps to the last
    dv_net_follow(world->w, net);
    EXPECT_EQ(net->follow_slot, 2u);
    EXPECT_STREQ(dv_net_follow_name(net), "PILOT 3");
}

TEST_F(NetFollow, OffBeforeTheFinishAndWhenEveryPodHasFinished) {
    DvNet* net = world->net;
    world->flow->state = DV_FLOW_RACING;
    world->flow->net_follow = 1;
    dv_net_follow(world->w, net);
    EXPECT_EQ(world->flow->net_follow, 0u);
    // A spectator whose results list every pod as finished.
    net->spectating = 1;
    net->result_count = 2;
    net->results[0] = {0, 1, 80.0f, 1.0f};
    net->results[1] = {1, 1, 81.0f, 1.0f};
    dv_net_follow(world->w, net);
    EXPECT_EQ(world->flow->net_follow, 0u);
    // Without results a spectator follows slot 0 too.
    net->result_count = 0;
    dv_net_follow(world->w, net);
    EXPECT_EQ(world->flow->net_follow, 1u);
    EXPECT_EQ(net->follow_slot, 0u);
}

// The host of a three-pilot race builds the finish order from its standings and the reports.
TEST(NetHostResults, FinishedFirstByTimeThenByProgressAndTiesKeepSlotOrder) {
    DvNet start = {};
    net_race(&start, 1, 0, 5, 3);
    NetWire wire;
    DvNetLink link = wire.link(27600);
    start.link = &link;
    NetWorld world(start);
    DvNet* net = world.net;
    DvStandingsEntry* e = world.standings->entries;
    for (u32 k = 0; k < 8; ++k) e[k].progress = 100.0f;
    e[4].progress = 300.0f;                            // an AI pod ahead on the road
    e[6].finished = 1, e[6].finish_time = 90.0;        // an AI pod that finished
    net->slots[2].finished = 1, net->slots[2].finish_time = 88.5f;  // a guest's report
    e[7].entity = 0;                                   // no pod: left out
    dv_net_host_results(world.w, net, nullptr, 0.1f);
    ASSERT_EQ(net->result_count, 7u);
    const u32 order[7] = {2, 6, 4, 0, 1, 3, 5};
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(net->results[i].slot, order[i]) << i;
    EXPECT_EQ(net->results[0].time, 88.5f);
    EXPECT_EQ(net->results[1].time, 90.0f);
    EXPECT_EQ(net->race_called, 0u);
    EXPECT_EQ(net->call_timer, 0.1f);  // a connected pilot has finished
    // Results go to the guests twice a second until the call.
    ASSERT_EQ(wire.count(DV_NET_MSG_RESULTS), 2u);  // to slots 1 and 2
    EXPECT_EQ(wire.log[0].data.size(), 8u + 7u * 16u);
    // Once every connected pilot has finished the race is called.
    net->slots[0].finished = 1, net->slots[0].finish_time = 95.0f;
    net->slots[1].finished = 1, net->slots[1].finish_time = 97.0f;
    dv_net_host_results(world.w, net, nullptr, 0.1f);
    EXPECT_EQ(net->race_called, 1u);
    EXPECT_EQ(net->results[2].slot, 0u);
    EXPECT_EQ(net->results[3].slot, 1u);
}

TEST_F(NetFollow, LabelsNameThePilotsAndTheAi) {
    DvNet* net = world->net;
    net->slots[2].dropped = 1;
    dv_net_pod_labels(world->w, net);
    // Entry 1 shows slot 0 (the host), entry 2 a dropped pilot, entry 3 a pilot, entry 5 an AI pod.
    EXPECT_STREQ(world->label(1)->text.value, "PILOT 1");
    EXPECT_STREQ(world->label(1)->sub.value, "PILOT");
    EXPECT_EQ(world->label(1)->color.g, 0.65f);
    EXPECT_STREQ(world->label(2)->text.value, dv_pilot_call_sign(2));
    EXPECT_STREQ(world->label(2)->sub.value, "AI");
    EXPECT_STREQ(world->label(3)->text.value, "PILOT 4");
    EXPECT_STREQ(world->label(5)->text.value, dv_pilot_call_sign(5));
    EXPECT_STREQ(world->label(0)->text.value, "");
    // Offline every entry is its own AI slot.
    net->mode = DV_NET_OFF;
    dv_net_pod_labels(world->w, net);
    EXPECT_STREQ(world->label(1)->text.value, dv_pilot_call_sign(1));
}

}  // namespace
