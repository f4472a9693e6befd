// The replay: the recording clock on plain records, and recording and playback through the pod
// schedule on a plain ECS world with the eight pods.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"

namespace {

// A replay with its own buffers and the records its clock reads.
struct ReplayClock {
    std::vector<DvReplayPose> frames = std::vector<DvReplayPose>((size_t)DV_REPLAY_SAMPLES * DV_MAX_PODS);
    std::vector<f32> times = std::vector<f32>(DV_REPLAY_SAMPLES);
    DvReplay r = {};
    std::unique_ptr<DvFlow> flow{new DvFlow()};
    DvStandings standings = {};
    DvClock clock = {};

    ReplayClock() {
        memset((void*)flow.get(), 0, sizeof(DvFlow));
        r.frames = frames.data();
        r.times = times.data();
        r.record_index = -1;
        for (u32 j = 0; j < DV_MAX_PODS; ++j) standings.entries[j].entity = 100 + j;
    }
    void frame(u32 state, f32 dt) {
        flow->state = state;
        flow->sim_dt = dt;
        clock.dt = dt;
        dv_replay_clock_update(&r, flow.get(), &standings, &clock);
    }
    // n racing frames of dt; each taken sample gets slot 0 at x = 10 x its time.
    void race(u32 n, f32 dt) {
        for (u32 i = 0; i < n; ++i) {
            frame(DV_FLOW_RACING, dt);
            if (r.record_index >= 0) frames[(size_t)r.record_index * DV_MAX_PODS].position[0] = 10.0f * r.record_time;
        }
    }
};

TEST(DvReplayClock, ARaceOf61SamplesPlaysBackAndOneOf60DoesNot) {
    for (u32 samples : {60u, 61u}) {
        ReplayClock c;
        c.race(samples, 0.04f);  // slower than 30 a second: one sample per frame
        EXPECT_EQ(c.r.count, samples);
        for (u32 i = 0; i < 100; ++i) c.frame(DV_FLOW_RESULTS, 0.05f);
        EXPECT_EQ(c.r.playing, samples == 61 ? 1u : 0u) << samples;
        EXPECT_EQ(c.r.loops > 0, samples == 61) << samples;
    }
}

TEST(DvReplayClock, SamplesAreAThirtiethOfRaceTimeApartWhateverTheFrameRate) {
    struct Case {
        f32 dt;
        u32 frames;
        u32 samples;
    } cases[] = {
        {0.004f, 500, 0},   // 250 fps for 2 s: about 60
        {0.01f, 200, 0},    // 100 fps
        {1.0f / 60.0f, 120, 0},
        {0.05f, 40, 40},    // 20 fps: one per frame
        {0.1f, 20, 20},
    };
    for (const Case& k : cases) {
        ReplayClock c;
        c.race(k.frames, k.dt);
        for (u32 i = 1; i < c.r.count; ++i) ASSERT_GE(c.times[i] - c.times[i - 1], 0.03333334f) << k.dt << " sample " << i;
        EXPECT_EQ(c.times[0], k.dt);
        if (k.samples) {
            EXPECT_EQ(c.r.count, k.samples) << k.dt;
        } else {
            EXPECT_LE(c.r.count, (u32)(c.r.record_time * 30.0f) + 1) << k.dt;
            EXPECT_GE(c.r.count, (u32)(c.r.record_time * 15.0f)) << k.dt;
        }
    }
}

TEST(DvReplayClock, OnlyRacingIsRecorded) {
    ReplayClock c;
    for (u32 state : {DV_FLOW_PRE_RACE, DV_FLOW_COUNTDOWN, DV_FLOW_PAUSED, DV_FLOW_RESULTS}) {
        c.frame(state, 0.05f);
        EXPECT_EQ(c.r.record_index, -1);
    }
    c.frame(DV_FLOW_RACING, 0.0f);  // held: no time passes
    EXPECT_EQ(c.r.count, 0u);
    c.frame(DV_FLOW_RACING, 0.05f);
    EXPECT_EQ(c.r.record_index, 0);
    EXPECT_EQ(c.r.count, 1u);
    for (u32 j = 0; j < DV_MAX_PODS; ++j) EXPECT_EQ(c.r.entities[j], 100u + j);
}

TEST(DvReplayClock, PlaybackStartsThreeSecondsIntoTheResultsAndEachLoopCounts) {
    ReplayClock c;
    c.race(100, 0.05f);  // samples at 0.05 .. 5.0 s
    u32 frames = 0;
    while (!c.r.playing && frames < 100) c.frame(DV_FLOW_RESULTS, 0.25f), ++frames;
    EXPECT_EQ(frames, 12u);  // 3 s of results
    EXPECT_EQ(c.r.loops, 1u);
    EXPECT_EQ(c.r.play_time, 0.05f);
    EXPECT_EQ(c.r.cursor, 0u);
    EXPECT_EQ(c.r.fraction, 0.0f);
    // Slot 0 moves 10 m a second.
    EXPECT_NEAR(c.r.player_velocity[0], 10.0f, 1e-3f);
    c.frame(DV_FLOW_RESULTS, 0.25f);
    c.frame(DV_FLOW_RESULTS, 0.01f);
    EXPECT_NEAR(c.r.play_time, 0.31f, 1e-6f);
    // The cursor stands on the sample before the clock, the fraction between it and the next.
    const u32 k = c.r.cursor;
    EXPECT_LE(c.times[k], c.r.play_time);
    EXPECT_LT(c.r.play_time, c.times[k + 1]);
    EXPECT_NEAR(c.r.fraction, (c.r.play_time - c.times[k]) / (c.times[k + 1] - c.times[k]), 1e-5f);
    EXPECT_NEAR(c.times[k], 0.3f, 1e-5f);
    // 4.95 s of samples: the loop starts over once the clock would pass the last one.
    u32 more = 0;
    while (c.r.loops == 1 && more < 100) c.frame(DV_FLOW_RESULTS, 0.25f), ++more;
    EXPECT_EQ(more, 19u);
    EXPECT_EQ(c.r.cursor, 0u);
    for (u32 i = 0; i < 20; ++i) c.frame(DV_FLOW_RESULTS, 0.25f);
    EXPECT_EQ(c.r.loops, 3u);
    EXPECT_LT(c.r.cursor + 1, c.r.count);
    // Leaving the results stops it at once.
    c.frame(DV_FLOW_PRE_RACE, 0.25f);
    EXPECT_EQ(c.r.playing, 0u);
    EXPECT_EQ(c.r.results_time, 0.0f);
}

TEST(DvReplayClock, ANewRaceStartsAnEmptyRecording) {
    ReplayClock c;
    c.race(80, 0.05f);
    for (u32 i = 0; i < 70; ++i) c.frame(DV_FLOW_RESULTS, 0.05f);
    ASSERT_EQ(c.r.playing, 1u);
    c.flow->races += 1;
    c.frame(DV_FLOW_COUNTDOWN, 0.05f);
    EXPECT_EQ(c.r.count, 0u);
    EXPECT_EQ(c.r.playing, 0u);
    EXPECT_EQ(c.r.record_time, 0.0f);
    EXPECT_EQ(c.r.races_seen, c.flow->races);
}

TEST(DvReplayClock, LobbyRacesAndRecordsWithoutBuffersDoNotPlay) {
    ReplayClock lobby;
    lobby.flow->lobby = 1;
    lobby.race(80, 0.05f);
    for (u32 i = 0; i < 80; ++i) lobby.frame(DV_FLOW_RESULTS, 0.05f);
    EXPECT_EQ(lobby.r.count, 80u);
    EXPECT_EQ(lobby.r.playing, 0u);

    ReplayClock bare;
    bare.r.frames = nullptr;
    bare.r.times = nullptr;
    bare.race(80, 0.05f);
    for (u32 i = 0; i < 80; ++i) bare.frame(DV_FLOW_RESULTS, 0.05f);
    EXPECT_EQ(bare.r.count, 0u);
    EXPECT_EQ(bare.r.playing, 0u);
}

TEST(DvReplayClock, AFullRecordingStopsGrowingAndStillPlays) {
    ReplayClock c;
    c.race(DV_REPLAY_SAMPLES + 50, 0.05f);
    EXPECT_EQ(c.r.count, (u32)DV_REPLAY_SAMPLES);
    EXPECT_EQ(c.r.record_index, -1);
    for (u32 i = 0; i < 70; ++i) c.frame(DV_FLOW_RESULTS, 0.05f);
    EXPECT_EQ(c.r.playing, 1u);
}

TEST(DvReplayPose, RotationsBlendAlongTheShorterArc) {
    ReplayClock c;
    c.r.count = 2;
    c.r.cursor = 0;
    DvReplayPose* a = &c.frames[0];
    DvReplayPose* b = &c.frames[DV_MAX_PODS];
    a->position[1] = 2.0f;
    b->position[1] = 4.0f;
    // A quarter turn about +Y, the second stored negated: the blend must not go the long way.
    a->rotation[3] = 1.0f;
    const f32 h = 0.70710677f;
    b->rotation[1] = -h;
    b->rotation[3] = -h;
    struct Case {
        f32 t, y;
        f32 angle;
    } cases[] = {{0.0f, 2.0f, 0.0f}, {0.5f, 3.0f, 0.25f * 3.14159265f}, {1.0f, 4.0f, 0.5f * 3.14159265f}};
    for (const Case& k : cases) {
        c.r.fraction = k.t;
        DvCarPose pose;
        dv_replay_pose(&c.r, 0, &pose);
        EXPECT_FLOAT_EQ(pose.position[1], k.y);
        EXPECT_NEAR(2.0f * atan2f(pose.rotation[1], pose.rotation[3]), k.angle, 1e-5f) << k.t;
        EXPECT_EQ(pose.scale[0], 1.0f);
    }
    // The same rotation twice: the first is used.
    b->rotation[1] = 0.0f;
    b->rotation[3] = 1.0f;
    c.r.fraction = 0.5f;
    DvCarPose pose;
    dv_replay_pose(&c.r, 0, &pose);
    EXPECT_EQ(pose.rotation[3], 1.0f);
}

// The pod schedule on a plain world: the render pose, then the replay's clock, record and play.
struct DvReplayWorldTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};

    void SetUp() override {
        gpu_test_main_lane();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        w = ecs_world_create_default();
        dv_world_init(w);
        dv_flow_init(w, &alloc);
        ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvClock), alignof(DvClock), "DvClock"));
        dv_pod_assets_load(w, &alloc);
        res<DvHeightfield>("DvHeightfield")->ready = 1;
        ASSERT_TRUE(dv_pod_spawn(w));
        static const char* names[8] = {"Car", "AI_Vex", "AI_Nova", "AI_Korr", "AI_Zip", "AI_Rook", "AI_Ash", "AI_Echo"};
        const EcsTerm terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const EntityName* n = (const EntityName*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i)
                for (u32 s = 0; s < DV_MAX_PODS; ++s)
                    if (strcmp(n[i].name.value, names[s]) == 0) pods[s] = it.entities[i];
        }
        for (u32 s = 0; s < DV_MAX_PODS; ++s) ASSERT_NE(pods[s], 0u) << s;
    }
    void TearDown() override {
        ecs_world_destroy(w);
        arena_destroy(arena);
    }
    template <typename T>
    T* res(const char* name) {
        return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
    }
    DvCar* car(u32 s) { return (DvCar*)ecs_get(w, pods[s], ECS_COMPONENT_REGISTER(w, DvCar)); }
    DvCarPose* pose(u32 s) { return (DvCarPose*)ecs_get(w, pods[s], ECS_COMPONENT_REGISTER(w, DvCarPose)); }
    // One frame: slot s's pod stands at x = 100 s + 10 t, z = `z`.
    void frame(u32 state, f32 dt, f32 t, f32 z) {
        DvFlow* flow = res<DvFlow>("DvFlow");
        flow->state = state;
        flow->sim_dt = dt;
        res<DvClock>("DvClock")->dt = dt;
        for (u32 s = 0; s < DV_MAX_PODS; ++s) {
            DvCar* c = car(s);
            c->position[0] = c->prev_position[0] = 100.0f * (f32)s + 10.0f * t;
            c->position[2] = c->prev_position[2] = z;
        }
        dv_pod_schedule(w);
        ecs_flush_dt(w, dt);
    }
};

// The replay overrides the interpolated pose, and everything placed from the pose comes after.
TEST_F(DvReplayWorldTest, TheReplayRunsRightAfterTheRenderPose) {
    dv_pod_schedule(w);
    auto position = [&](const char* name) {
        for (u32 p = 0; p < w->run_count; ++p) {
            const EcsSystem* s = ecs_system_at(w, ecs_run_list_at(w, p));
            if (s && s->name && strcmp(s->name, name) == 0) return (int)p;
        }
        return -1;
    };
    const char* order[] = {"dv_pod_render_pose", "dv_replay_clock", "dv_replay_record", "dv_replay_play",
                           "dv_car_events_system"};
    for (u32 i = 0; i < 5; ++i) ASSERT_GE(position(order[i]), 0) << order[i];
    for (u32 i = 1; i < 5; ++i) EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i];
    EXPECT_EQ(position("dv_replay_clock"), position("dv_pod_render_pose") + 1);
}

TEST_F(DvReplayWorldTest, PlaybackMovesThePodsOfTheStandingsOnly) {
    DvStandings* standings = res<DvStandings>("DvStandings");
    for (u32 s = 0; s < DV_MAX_PODS; ++s) standings->entries[s].entity = s == 3 ? 0 : pods[s];
    const f32 dt = 0.05f;
    f32 t = 0.0f;
    for (u32 i = 0; i < 70; ++i) t += dt, frame(DV_FLOW_RACING, dt, t, 0.0f);
    const DvReplay* replay = res<DvReplay>("DvReplay");
    ASSERT_EQ(replay->count, 70u);
    EXPECT_NEAR(replay->frames[5 * DV_MAX_PODS + 2].position[0], 200.0f + 10.0f * 0.3f, 1e-4f);
    EXPECT_EQ(replay->frames[5 * DV_MAX_PODS + 3].position[0], 0.0f);  // no entity: not recorded

    // The results: the pods park at z = 50; 3 s in, the recording plays over their render poses.
    for (u32 i = 0; i < 11; ++i) frame(DV_FLOW_RESULTS, 0.25f, t, 50.0f);
    EXPECT_EQ(replay->playing, 0u);
    EXPECT_EQ(pose(0)->position[2], 50.0f);
    frame(DV_FLOW_RESULTS, 0.25f, t, 50.0f);
    ASSERT_EQ(replay->playing, 1u);
    EXPECT_EQ(replay->loops, 1u);
    for (u32 s = 0; s < DV_MAX_PODS; ++s) {
        if (s == 3) {
            EXPECT_EQ(pose(s)->position[2], 50.0f);  // not in the standings: left alone
            continue;
        }
        EXPECT_NEAR(pose(s)->position[0], 100.0f * (f32)s + 0.5f, 1e-4f) << s;
        EXPECT_EQ(pose(s)->position[2], 0.0f) << s;
        EXPECT_EQ(pose(s)->rotation[3], 1.0f) << s;
    }
    // Nothing of the simulation is touched.
    EXPECT_EQ(car(0)->position[2], 50.0f);
    frame(DV_FLOW_RESULTS, 0.125f, t, 50.0f);
    EXPECT_NEAR(pose(1)->position[0], 100.0f + 0.5f + 1.25f, 1e-4f);
}

}  // namespace
