// The trial's two systems as the fixed step runs them, with the game's access lists: the player's
// pod in a table of its own (it carries the player tag) and seven benched rivals, racing a loaded
// ghost for three seconds and completing a faster lap. On one lane and on four the pods and the
// trial end with the same bytes, and only the first rival's seat flies the ghost.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_trial.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/lane_test_harness.h"
#include "lib/transform.h"

namespace {

// Short macros for the access lists below; they are undefined right after the two tables so they
// do not leak into the rest of the file.
#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// The seats system writes each pod's car, pod and transform and only reads the trial singleton; it
// is registered wide, and the test checks that one lane and four lanes leave the same bytes.
const EcsTerm kSeatsTerms[] = {C(DvCar, RW), C(DvPod, RW), C(WorldTransform, RW), S("DvTrial", R)};
// The recorder reads the pods and their race progress and writes both the trial and the career
// singletons; it is registered in single mode.
const EcsTerm kRecordTerms[] = {C(DvCar, R),       C(DvPod, R),           C(DvRaceProgress, R), S("DvTrial", RW),
                                S("DvCareer", RW), S("DvCarRequests", R), S("DvTrack", R),      S("DvCircuits", R)};
#undef R
#undef RW
#undef C
#undef S

// Holds the storage behind every singleton handed to the world. The trial's rec and ghost pointers
// point into these zero-filled vectors, so this object must outlive the world.
struct TrialWorld {
    std::vector<DvGhostSample> rec = std::vector<DvGhostSample>(DV_GHOST_SAMPLES);
    std::vector<DvGhostSample> ghost = std::vector<DvGhostSample>(DV_GHOST_SAMPLES);
    DvTrial trial = {};
    DvCareer career = {};
    DvCarRequests requests = {};
    DvTrack track = {};
    DvCircuits circuits = {};
};

// One run's result: the dumped bytes, a copy of the trial with its pointers cleared, and each
// pod's final z.
struct TrialRun {
    std::vector<u8> bytes;
    DvTrial trial;
    f32 seat_z[DV_MAX_PODS];
};

// Lane 0 builds the world and registers both systems. Every lane then flushes 361 steps of 1/120 s
// while lane 0 sets the player's lap clock and queues the systems. Lane 0 finally dumps the pods,
// both sample buffers and the trial.
TrialRun trial_on_lanes(u32 lanes) {
    TrialWorld d;
    d.trial.rec = d.rec.data();
    d.trial.ghost = d.ghost.data();
    // A loaded 20 s ghost along +z.
    d.trial.best_samples = 400;
    // At 20 samples a second, 400 samples span 20 s; the z value of 2.5 per sample makes the ghost
    // move at 50 m/s.
    d.trial.best_lap = 20.0;
    // Both build stamps are set to 5, the same value as track.build below.
    d.trial.track_build = d.trial.ghost_build = 5;
    for (u32 i = 0; i < 400; ++i) d.ghost[i] = DvGhostSample{{5.0f, 2.0f, 2.5f * (f32)i}, 0.01f * (f32)i, 0.0f, 0.0f};
    dv_career_save_defaults(&d.career.save);
    d.requests.trial = 1;
    d.track.build = 5;
    d.track.lap_length = 1000.0f;
    d.circuits.current = 2;

    TrialRun out = {};
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 seats = 0, record = 0;
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            const EcsComponentId car = ECS_COMPONENT_REGISTER(w, DvCar), pod = ECS_COMPONENT_REGISTER(w, DvPod);
            const EcsComponentId transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
            const EcsComponentId progress = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
            const EcsComponentId tag = ECS_COMPONENT_REGISTER(w, DvPlayerTag);
            ecs_resource_add(w, &d.trial, sizeof d.trial, "DvTrial");
            ecs_resource_add(w, &d.career, sizeof d.career, "DvCareer");
            ecs_resource_add(w, &d.requests, sizeof d.requests, "DvCarRequests");
            ecs_resource_add(w, &d.track, sizeof d.track, "DvTrack");
            ecs_resource_add(w, &d.circuits, sizeof d.circuits, "DvCircuits");
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                DvCar c = {};
                DvPod p = {};
                // Pod 0 is the unbenched player. Pods 1 to 7 are benched with rival index i. The x
                // of 100 + i tells the seats apart in the dump.
                p.rival = i;
                p.benched = i != 0;
                c.position[0] = 100.0f + (f32)i;
                DvRaceProgress rp = {};
                rp.phase = DV_RACE_RACING;
                WorldTransform t = {};
                pods[i] = ecs_entity_new(w);
                ecs_set(w, pods[i], car, &c);
                ecs_set(w, pods[i], pod, &p);
                ecs_set(w, pods[i], transform, &t);
                ecs_set(w, pods[i], progress, &rp);
                // Only pod 0 carries the player tag, which puts it in a table of its own.
                if (i == 0) {
                    const DvPlayerTag player = {1};
                    ecs_set(w, pods[i], tag, &player);
                }
            }
            seats = ecs_system_register(w, dv_trial_seats, kSeatsTerms, (i32)KX_ARRAY_COUNT(kSeatsTerms), ECS_MODE_WIDE, 0,
                                        "dv_trial_seats")
                        ->index;
            record = ecs_system_register(w, dv_trial_record, kRecordTerms, (i32)KX_ARRAY_COUNT(kRecordTerms),
                                         ECS_MODE_SINGLE, 0, "dv_trial_record")
                         ->index;
        }
        // No lane may flush before lane 0 has created the world.
        lane_barrier_all(tctx_get());
        // Three seconds of racing, then a 15 s lap completes (faster than the ghost's 20 s).
        for (u32 k = 0; k <= 360; ++k) {
            if (lane == 0) {
                DvRaceProgress* p = (DvRaceProgress*)ecs_get(w, pods[0], ECS_COMPONENT_REGISTER(w, DvRaceProgress));
                DvCar* c = (DvCar*)ecs_get(w, pods[0], ECS_COMPONENT_REGISTER(w, DvCar));
                // The clock advances 1/120 s per step, so k = 359 gives 2.9917 s. The player's z
                // advances 0.3 per step.
                p->lap_time = (f64)k / 120.0;
                c->position[2] = (f32)k * 0.3f;
                // On the last step the lap completes with a claimed 15 s, faster than the ghost's
                // 20 s.
                if (k == 360) {
                    p->laps_done = 1;
                    p->last_lap = 15.0;
                    p->lap_time = 0.0;
                }
                ecs_system_enqueue(w, seats);
                ecs_system_enqueue(w, record);
            }
            // Every lane enters each flush with the same dt, whether or not it queued the systems.
            ecs_flush_dt(w, 1.0f / 120.0f);
        }
        // Lane 0 reads the results only after every lane has left the step loop.
        lane_barrier_all(tctx_get());
        if (lane == 0) {
            const EcsComponentId ids[3] = {ECS_COMPONENT_REGISTER(w, DvCar), ECS_COMPONENT_REGISTER(w, DvPod),
                                           ECS_COMPONENT_REGISTER(w, WorldTransform)};
            const u32 sizes[3] = {sizeof(DvCar), sizeof(DvPod), sizeof(WorldTransform)};
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                for (u32 c = 0; c < 3; ++c) {
                    // A component a pod lacks is skipped rather than dumped.
                    const u8* p = (const u8*)ecs_get(w, pods[i], ids[c]);
                    if (p) out.bytes.insert(out.bytes.end(), p, p + sizes[c]);
                }
                out.seat_z[i] = ((const DvCar*)ecs_get(w, pods[i], ids[0]))->position[2];
            }
            const u8* rec = (const u8*)d.rec.data();
            const u8* ghost = (const u8*)d.ghost.data();
            // The whole buffers are dumped, including the unused tails past the counted samples.
            out.bytes.insert(out.bytes.end(), rec, rec + d.rec.size() * sizeof(DvGhostSample));
            out.bytes.insert(out.bytes.end(), ghost, ghost + d.ghost.size() * sizeof(DvGhostSample));
            out.trial = d.trial;
            // The pointers differ from run to run, so they are cleared before the trial's bytes
            // join the comparison.
            out.trial.rec = out.trial.ghost = nullptr;
            const u8* t = (const u8*)&out.trial;
            out.bytes.insert(out.bytes.end(), t, t + sizeof out.trial);
            ecs_world_destroy(w);
        }
    });
    return out;
}

}  // namespace

TEST(DvTrialLanes, SeatsAndRecorderAlikeOnOneAndFourLanes) {
    const TrialRun one = trial_on_lanes(1), four = trial_on_lanes(4);
    ASSERT_FALSE(one.bytes.empty());
    // Lane count must not change any dumped byte.
    EXPECT_TRUE(one.bytes == four.bytes);
    // The lap of 15 s replaced the loaded ghost; it was recorded at 20 samples a second.
    EXPECT_EQ(one.trial.best_lap, 15.0);
    // The count follows the frames actually recorded, not the claimed lap time: about 3 s of steps
    // at 20 samples a second gives 60, not 300.
    EXPECT_EQ(one.trial.best_samples, 60u);
    EXPECT_EQ(one.trial.trial_laps, 1u);
    EXPECT_EQ(one.trial.last_lap_medal, 0u);
    // The first rival flew the loaded ghost until then (2.99 s in: about 60 samples of 2.5 m);
    // the others sat parked.
    EXPECT_NEAR(one.seat_z[1], 2.5f * 20.0f * 359.0f / 120.0f, 0.01f);
    // The other benched seats never leave z = 0.
    for (u32 i = 2; i < DV_MAX_PODS; ++i) EXPECT_EQ(one.seat_z[i], 0.0f) << i;
}
