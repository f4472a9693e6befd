// The pods on a plain ECS world with the race singletons: the spawn, the pod assets record, the
// pod schedule and its two systems, and the player snapshot.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "gameplay/world_ui/world_ui.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/transform.h"

struct DvPodsWorldTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    EcsWorld* w = nullptr;

    void SetUp() override {
        gpu_test_main_lane();
        // The arena backs the allocator handed to flow init and asset load; TearDown destroys it
        // only after the world.
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        w = ecs_world_create_default();
        dv_world_init(w);
        dv_flow_init(w, &alloc);
        // Ensures and allocates the DvClock resource so res<DvClock> returns storage the render
        // test can write frames into.
        i32 clock = ecs_resource_ensure(w, sizeof(DvClock), alignof(DvClock), "DvClock");
        ecs_resource_get_or_alloc(w, clock);
        dv_pod_assets_load(w, &alloc);
    }
    void TearDown() override {
        ecs_world_destroy(w);
        arena_destroy(arena);
    }
    template <typename T>
    T* res(const char* name) {
        return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
    }
    // Registers by size, alignment and type_name, relying on a repeat registration under the same
    // name returning the id the code under test already uses.
    template <typename T>
    T* get(EcsEntity e) {
        return (T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), type_name<T>()));
    }
    // Declared but never defined in general, so only the nine types specialized below can be used
    // with get.
    template <typename T>
    static const char* type_name();
    // Sums the row counts of every table holding DvPod.
    u32 pod_count() {
        u32 n = 0;
        const EcsTerm terms[] = {ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) n += it.count;
        return n;
    }
    // The pods by slot, found through their names.
    EcsEntity pod(u32 slot) {
        // Indexed by slot; slot 0 is the player's pod.
        static const char* names[8] = {"Car", "AI_Vex", "AI_Nova", "AI_Korr", "AI_Zip", "AI_Rook", "AI_Ash", "AI_Echo"};
        EcsEntity found = 0;
        u32 count = 0;
        const EcsTerm terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const EntityName* n = (const EntityName*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i)
                if (strcmp(n[i].name.value, names[slot]) == 0) found = it.entities[i], ++count;
        }
        EXPECT_EQ(count, 1u) << names[slot];
        return found;
    }
};
template <>
const char* DvPodsWorldTest::type_name<DvCar>() { return "DvCar"; }
template <>
const char* DvPodsWorldTest::type_name<DvPod>() { return "DvPod"; }
template <>
const char* DvPodsWorldTest::type_name<DvCarPose>() { return "DvCarPose"; }
template <>
const char* DvPodsWorldTest::type_name<DvCarEvents>() { return "DvCarEvents"; }
template <>
const char* DvPodsWorldTest::type_name<DvRaceProgress>() { return "DvRaceProgress"; }
template <>
const char* DvPodsWorldTest::type_name<DvStyle>() { return "DvStyle"; }
template <>
const char* DvPodsWorldTest::type_name<WorldUiLabel>() { return "WorldUiLabel"; }
template <>
const char* DvPodsWorldTest::type_name<WorldUi>() { return "WorldUi"; }
template <>
const char* DvPodsWorldTest::type_name<DvPlayerTag>() { return "DvPlayerTag"; }

TEST_F(DvPodsWorldTest, TheSpawnWaitsForTheHeightfieldAndRunsOnce) {
    DvHeightfield* hf = res<DvHeightfield>("DvHeightfield");
    // Before the heightfield is ready the spawn reports false, creates no pods and leaves DvCarRef
    // at 0.
    EXPECT_FALSE(dv_pod_spawn(w));
    EXPECT_EQ(pod_count(), 0u);
    EXPECT_EQ(res<DvCarRef>("DvCarRef")->pod, 0u);
    hf->ready = 1;
    EXPECT_TRUE(dv_pod_spawn(w));
    EXPECT_EQ(pod_count(), 8u);
    // A second spawn reports false and grid_spawn adds no pods, so the count stays at 8.
    EXPECT_FALSE(dv_pod_spawn(w));
    dv_grid_spawn(w, &alloc);
    EXPECT_EQ(pod_count(), 8u);

    // Slot 0 has an empty sign because the player's pod gets no label.
    static const char* signs[8] = {"", "VEX", "NOVA", "KORR", "ZIP", "ROOK", "ASH", "ECHO"};
    for (u32 slot = 0; slot < 8; ++slot) {
        const EcsEntity e = pod(slot);
        ASSERT_NE(e, 0u);
        const DvCar* car = get<DvCar>(e);
        const DvPod* p = get<DvPod>(e);
        ASSERT_TRUE(car && p);
        EXPECT_EQ(p->rival, slot);
        // Each pace must fall in [0.85, 1.12).
        EXPECT_GE(p->pace, 0.85f);
        EXPECT_LT(p->pace, 1.12f);
        EXPECT_EQ(car->engine_load, 0.2f);
        EXPECT_EQ(car->rotation[3], 1.0f);
        EXPECT_EQ(get<DvStyle>(e)->multiplier, 1.0f);
        EXPECT_EQ(get<DvCarPose>(e)->scale[1], 1.0f);
        const DvRaceProgress* progress = get<DvRaceProgress>(e);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->best_lap, -1.0);
        EXPECT_EQ(progress->best_splits[0], -1.0);
        EXPECT_EQ(progress->lap, 1u);
        ASSERT_NE(get<DvCarEvents>(e), nullptr);
        const WorldUiLabel* label = get<WorldUiLabel>(e);
        const WorldUi* ui = get<WorldUi>(e);
        // Slot 0 is the player: it carries DvPlayerTag, no label, and is the pod DvCarRef points
        // at.
        if (slot == 0) {
            EXPECT_EQ(label, nullptr);
            EXPECT_TRUE(ecs_has(w, e, ECS_COMPONENT_REGISTER(w, DvPlayerTag)));
            EXPECT_EQ(res<DvCarRef>("DvCarRef")->pod, e);
        } else {
            ASSERT_TRUE(label && ui);
            EXPECT_STREQ(label->text.value, signs[slot]);
            EXPECT_STREQ(label->sub.value, "AI");
            EXPECT_EQ(label->color.g, 0.85f);
            EXPECT_EQ(ui->offset.y, 2.6f);
            EXPECT_EQ(ui->max_distance, 260.0f);
            EXPECT_EQ(ui->stack_group, 1u);
            EXPECT_EQ(ui->stack_size.x, 150.0f);
            EXPECT_EQ(ui->stack_relax, 80.0f);
            EXPECT_FALSE(ecs_has(w, e, ECS_COMPONENT_REGISTER(w, DvPlayerTag)));
        }
    }
}

TEST_F(DvPodsWorldTest, TheRaceSeedSwitchMakesTheSpawnReproducible) {
    res<DvHeightfield>("DvHeightfield")->ready = 1;
    // Both worlds get the same seed, so their eight paces must match exactly.
    res<DvFlow>("DvFlow")->dev.seed = 1234;
    ASSERT_TRUE(dv_pod_spawn(w));
    f32 paces[8];
    for (u32 i = 0; i < 8; ++i) paces[i] = get<DvPod>(pod(i))->pace;

    // Built with the fixture's setup steps except the DvClock resource.
    EcsWorld* other = ecs_world_create_default();
    dv_world_init(other);
    dv_flow_init(other, &alloc);
    dv_pod_assets_load(other, &alloc);
    ((DvHeightfield*)ecs_resource_get(other, ecs_resource_find(other, "DvHeightfield")))->ready = 1;
    ((DvFlow*)ecs_resource_get(other, ecs_resource_find(other, "DvFlow")))->dev.seed = 1234;
    ASSERT_TRUE(dv_pod_spawn(other));
    // Swapping lets the fixture helpers pod and get read the second world; swapping back makes
    // TearDown destroy the fixture's own world.
    std::swap(w, other);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(get<DvPod>(pod(i))->pace, paces[i]) << i;
    std::swap(w, other);
    ecs_world_destroy(other);
}

TEST_F(DvPodsWorldTest, LoadingTwiceGivesFreshRecords) {
    DvPodAssets* a = res<DvPodAssets>("DvPodAssets");
    DvReplay* replay = res<DvReplay>("DvReplay");
    ASSERT_TRUE(a && replay);
    EXPECT_EQ(replay->record_index, -1);
    ASSERT_NE(replay->frames, nullptr);
    ASSERT_NE(replay->times, nullptr);
    // Writing the last frame and the last time checks both buffers are their full length,
    // DV_REPLAY_SAMPLES × DV_MAX_PODS frames and DV_REPLAY_SAMPLES times.
    replay->frames[(u32)DV_REPLAY_SAMPLES * (u32)DV_MAX_PODS - 1].rotation[3] = 1.0f;  // the whole buffer is there
    replay->times[DV_REPLAY_SAMPLES - 1] = 1.0f;
    // These dirty values must all return to zero after the second load below.
    a->assembled = 0xFF;
    a->failed_logged = 3;
    replay->count = 5;
    dv_pod_assets_load(w, &alloc);
    EXPECT_EQ(res<DvPodAssets>("DvPodAssets")->assembled, 0u);
    EXPECT_EQ(res<DvPodAssets>("DvPodAssets")->failed_logged, 0u);
    EXPECT_EQ(res<DvReplay>("DvReplay")->count, 0u);
    EXPECT_EQ(res<DvReplay>("DvReplay")->record_index, -1);
}

TEST_F(DvPodsWorldTest, TheScheduleQueuesNothingOffTheMainLane) {
    const u32 systems = w->system_count;
    // Called from another thread, the schedule neither registers nor queues anything; from the
    // test thread it registers and queues eight systems.
    std::thread other([&] { dv_pod_schedule(w); });
    other.join();
    EXPECT_EQ(w->run_count, 0u);
    EXPECT_EQ(w->system_count, systems);
    dv_pod_schedule(w);
    EXPECT_EQ(w->run_count, 8u);
    EXPECT_EQ(w->system_count, systems + 8);
}

TEST_F(DvPodsWorldTest, RenderPoseAndEventPulsesEveryFrame) {
    res<DvHeightfield>("DvHeightfield")->ready = 1;
    ASSERT_TRUE(dv_pod_spawn(w));
    const EcsEntity e = pod(2);
    DvCar* car = get<DvCar>(e);
    car->prev_position[0] = 10.0f;
    car->position[0] = 20.0f;
    car->rotation[1] = 1.0f;  // half a turn about +Y
    car->rotation[3] = 0.0f;
    DvCarEvents* ev = get<DvCarEvents>(e);
    ev->landing_count = 1;
    ev->landing_strength = 0.5f;
    PhysicsClock* clock = res<PhysicsClock>("DvPhysicsClock");
    // An accumulator of half a step makes the render pose sit halfway between prev_position 10 and
    // position 20, which gives 15.
    clock->accumulator[0] = 0.5f * clock->step;
    res<DvClock>("DvClock")->frames = 42;
    dv_pod_schedule(w);
    ecs_flush_dt(w, 1.0f / 60.0f);
    const DvCarPose* pose = get<DvCarPose>(e);
    EXPECT_FLOAT_EQ(pose->position[0], 15.0f);
    // Halfway from identity to half a turn about +Y is a quarter turn, so y and w are both sin 45°
    // = cos 45° ≈ 0.7071.
    EXPECT_NEAR(pose->rotation[1], 0.70710677f, 1e-6f);
    EXPECT_NEAR(pose->rotation[3], 0.70710677f, 1e-6f);
    // A landing this frame copies its strength 0.5 into the pulse and stamps DvClock's frame count
    // 42.
    EXPECT_EQ(get<DvCarEvents>(e)->landing_pulse, 0.5f);
    EXPECT_EQ(get<DvCarEvents>(e)->frame_stamp, 42u);
    // A second frame with no new landing must drop the pulse back to 0.
    dv_pod_schedule(w);
    ecs_flush_dt(w, 1.0f / 60.0f);
    EXPECT_EQ(get<DvCarEvents>(e)->landing_pulse, 0.0f);
}

TEST_F(DvPodsWorldTest, ThePlayerSnapshotCopiesThePlayersPodAndTheReplaysVelocity) {
    res<DvHeightfield>("DvHeightfield")->ready = 1;
    ASSERT_TRUE(dv_pod_spawn(w));
    // The flow's schedule queues the sync with these terms.
    static const EcsTerm terms[] = {
        ECS_TERM(DvPlayerTag, ECS_ACCESS_NONE, ECS_TERM_REQUIRED), ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(DvCarEvents, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_TERM(DvRaceProgress, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(DvCarPose, ECS_ACCESS_READ, ECS_TERM_REQUIRED),  ECS_TERM(DvStyle, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_SINGLETON_TERM("DvPlayer", ECS_ACCESS_READ_WRITE),     ECS_SINGLETON_TERM("DvReplay", ECS_ACCESS_READ)};
    // Registered here with the eight terms above, in mode 1, since the test schedules no flow.
    const u32 sync = ecs_system_register(w, dv_player_sync, terms, 8, 1, 0, "dv_player_sync")->index;
    const EcsEntity e = pod(0);
    DvCar* car = get<DvCar>(e);
    car->velocity[0] = 3.0f;
    car->speed = 3.0f;
    car->wrecked = 1;
    get<DvCarPose>(e)->position[2] = 12.0f;
    get<DvCarEvents>(e)->wreck_count = 2;
    get<DvRaceProgress>(e)->lap = 3;
    get<DvStyle>(e)->meter = 0.5f;
    ecs_system_enqueue(w, sync);
    ecs_flush_dt(w, 1.0f / 60.0f);
    const DvPlayer* player = res<DvPlayer>("DvPlayer");
    EXPECT_EQ(player->present, 1u);
    EXPECT_EQ(player->entity, e);
    EXPECT_EQ(player->position[2], 12.0f);
    // The spawned pod still has the identity rotation, so w is 1.
    EXPECT_EQ(player->rotation[3], 1.0f);
    EXPECT_EQ(player->car.velocity[0], 3.0f);
    EXPECT_EQ(player->car.wrecked, 1);
    EXPECT_EQ(player->events.wreck_count, 2u);
    EXPECT_EQ(player->progress.lap, 3u);
    EXPECT_EQ(player->progress.best_lap, -1.0);
    EXPECT_EQ(player->style.meter, 0.5f);
    DvReplay* replay = res<DvReplay>("DvReplay");
    // While a replay plays, the snapshot takes its velocity from the replay: (0, 4, 3) gives speed
    // sqrt(16 + 9) = 5, and wrecked reads 0.
    replay->playing = 1;
    replay->player_velocity[1] = 4.0f;
    replay->player_velocity[2] = 3.0f;
    ecs_system_enqueue(w, sync);
    ecs_flush_dt(w, 1.0f / 60.0f);
    EXPECT_EQ(player->car.velocity[0], 0.0f);
    EXPECT_EQ(player->car.velocity[1], 4.0f);
    EXPECT_EQ(player->car.speed, 5.0f);
    EXPECT_EQ(player->car.wrecked, 0);
}

TEST_F(DvPodsWorldTest, TheStandingsGatherEverySlotAndABenchedPodLeavesItsEntryEmpty) {
    res<DvHeightfield>("DvHeightfield")->ready = 1;
    ASSERT_TRUE(dv_pod_spawn(w));
    static const EcsTerm terms[] = {
        ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED),          ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(DvRaceProgress, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_TERM(DvStyle, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ_WRITE),      ECS_SINGLETON_TERM("DvTrack", ECS_ACCESS_READ)};
    // The collect system fills the standings entries and the rank system orders them; they are
    // queued in that order so rank sees the gathered entries.
    const u32 collect = ecs_system_register(w, dv_standings_collect, terms, 6, 1, 0, "dv_standings_collect")->index;
    static const EcsTerm rank_terms[] = {ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ_WRITE)};
    const u32 rank = ecs_system_register(w, dv_standings_rank, rank_terms, 1, 1, 0, "dv_standings_rank")->index;
    DvTrack* track = res<DvTrack>("DvTrack");
    // Progress is laps_done × lap_length + lap_distance, for example slot 2 gives 1 × 1000 + 200 =
    // 1200.
    track->lap_length = 1000.0f;
    for (u32 slot = 0; slot < 8; ++slot) {
        const EcsEntity e = pod(slot);
        get<DvCar>(e)->position[0] = (f32)slot;
        get<DvCar>(e)->respawn_serial = slot + 10;
        get<DvPod>(e)->hit_serial = slot * 2;
        get<DvPod>(e)->hit_wreck = slot == 4;
        DvRaceProgress* p = get<DvRaceProgress>(e);
        p->laps_done = 1;
        p->route.lap_distance = 100.0f * (f32)slot;
    }
    // The finished pod ranks first, ahead of any progress.
    DvRaceProgress* done = get<DvRaceProgress>(pod(6));
    done->phase = DV_RACE_FINISHED;
    done->finish_time = 80.0;
    // The benched pod leaves its entry empty (entity 0, progress 0) and ranks last, 8.
    get<DvPod>(pod(3))->benched = 1;
    ecs_system_enqueue(w, collect);
    ecs_system_enqueue(w, rank);
    ecs_flush_dt(w, 1.0f / 60.0f);
    const DvStandings* s = res<DvStandings>("DvStandings");
    // After slot 6, the rest rank by progress descending: slot 7 (1700) is 2, 5 is 3, 4 is 4, 2 is
    // 5, 1 is 6 and 0 (1000) is 7.
    const u32 ranks[8] = {7, 6, 5, 8, 4, 3, 1, 2};
    for (u32 slot = 0; slot < 8; ++slot) {
        const DvStandingsEntry* e = &s->entries[slot];
        EXPECT_EQ(e->rank, ranks[slot]) << slot;
        if (slot == 3) {
            EXPECT_EQ(e->entity, 0u);
            EXPECT_EQ(e->progress, 0.0f);
            continue;
        }
        EXPECT_EQ(e->entity, pod(slot));
        EXPECT_EQ(e->position[0], (f32)slot);
        EXPECT_EQ(e->progress, 1000.0f + 100.0f * (f32)slot);
        EXPECT_EQ(e->respawns, slot + 10);
        EXPECT_EQ(e->hit_serial, slot * 2);
        EXPECT_EQ(e->hit_wreck, slot == 4 ? 1u : 0u);
        EXPECT_EQ(e->finished, slot == 6 ? 1u : 0u);
    }
    EXPECT_EQ(s->entries[6].finish_time, 80.0);
}
