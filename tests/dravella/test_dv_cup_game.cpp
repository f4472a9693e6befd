// The Party Cup in the running game (one child, one engine start): a heat whose results show is
// scored once by the frame's cup system from the real standings and pods, and unattended play
// loads the next heat's world after 2 s in the results.
#include <string.h>

#include <string>

#include "dravella/dv_audio.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"

// Sets the play and autopilot switches on the switches entity: unattended play.
static void dv_cup_unattended(void) {
    EcsWorld* w = dv_world();
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* sw = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) {
            sw[i].play = 1;
            sw[i].autopilot = 1;
        }
    }
}

TEST(DvCupGame, AHeatIsScoredOnceInItsResultsAndUnattendedPlayLoadsTheNext) {
    DvChild r = dv_run_child(1, [] {
        dv_small_world_built(1, [](EcsEntity) {});
        dv_frames(1, 1.0f / 60.0f);
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        const DvStandings* standings = dv_get<DvStandings>("DvStandings");
        const DvCircuits* circuits = dv_get<DvCircuits>("DvCircuits");
        for (u32 i = 0; i < 8; ++i) DV_CHECK(standings->entries[i].entity != 0);
        // The combat and audio set-ups the flow waits for are marked done; unattended play starts a
        // race on the built world.
        dv_get<DvCombat>("DvCombat")->spawned = 1;
        dv_get<DvAudio>("DvAudio")->bank_mapped = 1;
        dv_cup_unattended();
        for (u32 f = 0; f < 600 && flow->state != DV_FLOW_COUNTDOWN; ++f) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
        // The first heat has just been raced: its results show.
        dv_cup_setup(&flow->cup, circuits->current, 7, 0x5EED0000ull);
        flow->races += 1;
        flow->state = DV_FLOW_RESULTS;
        dv_load()->hold = 1;  // the next heat's world is requested, not built
        dv_frames(1, 1.0f / 60.0f);
        const DvCupTable* cup = &flow->cup;
        DV_CHECK(cup->scored_race == flow->races);
        DV_CHECK(cup->heat == 0 && !cup->finished);
        u32 places = 0, total = 0;
        for (u32 i = 0; i < 8; ++i) {
            DV_CHECK(cup->heat_place[i] == standings->entries[i].rank);
            DV_CHECK(cup->heat_place[i] >= 1 && cup->heat_place[i] <= 8);
            places |= 1u << (cup->heat_place[i] - 1);
            DV_CHECK(cup->points[i] == cup->heat_points[i]);
            total += cup->heat_points[i] - 2u * (u32)__builtin_popcount(cup->awards[i]);  // awards: 2 each
        }
        DV_CHECK(places == 0xFF);
        DV_CHECK(total == 12 + 10 + 8 + 7 + 6 + 5 + 4 + 3);
        // More frames of the same results score nothing more; after 2 s the next heat loads.
        const u32 races = flow->races;
        for (u32 f = 0; f < 100 && cup->heat == 0; ++f) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(cup->heat == 0);
        dv_frames(40, 1.0f / 60.0f);
        DV_CHECK(cup->heat == 1);
        DV_CHECK(flow->races == races);
        DV_CHECK(flow->state == DV_FLOW_LOADING && flow->load_pending == 1);
        DV_CHECK(cup->world_request == 0);  // taken by the world selection
        DV_CHECK(circuits->pending == cup->worlds[1]);
        printf("cup heat 1 worlds %u %u\n", cup->worlds[0], cup->worlds[1]);
        fflush(stdout);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("cup: heat 1 world "), 1u) << r.output;
    EXPECT_EQ(r.count("cup: racer "), 8u) << r.output;
    EXPECT_TRUE(r.has(" rule CLASSIC nemesis ")) << r.output;
    EXPECT_TRUE(r.has("cup heat 1 worlds ")) << r.output;
}
