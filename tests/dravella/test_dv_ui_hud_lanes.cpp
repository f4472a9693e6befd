// The HUD consolidation as the game's flush runs it, with its access list, on one lane and on four:
// four seconds of a race scripted through the player's snapshot (countdown beats and GO, three
// splits, a lap, the finish) end with the same DvHud bytes and the same notices queued in the same
// order.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_hud.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/lane_test_harness.h"

namespace {

// The access list the system is registered with: the DvHud singleton is the only one it may write,
// while the flow, player, settings, clock and track singletons are read only.
const EcsTerm kHudTerms[] = {ECS_SINGLETON_TERM("DvHud", ECS_ACCESS_READ_WRITE), ECS_SINGLETON_TERM("DvFlow", ECS_ACCESS_READ),
                             ECS_SINGLETON_TERM("DvPlayer", ECS_ACCESS_READ),    ECS_SINGLETON_TERM("DvSettings", ECS_ACCESS_READ),
                             ECS_SINGLETON_TERM("DvClock", ECS_ACCESS_READ),     ECS_SINGLETON_TERM("DvTrack", ECS_ACCESS_READ)};

// One run's result: the raw bytes of the final DvHud and every queued request as "op:title" in
// query order, so the two runs compare byte for byte and notice by notice.
struct HudRun {
    std::vector<u8> hud;
    std::vector<std::string> notices;
};

// The snapshot of frame k of the script.
void script(DvPlayer* p, DvFlow* flow, u32 k) {
    DvRaceProgress& r = p->progress;
    // At 60 frames a second the countdown lasts 180 frames, three seconds, and the intro banner
    // covers only the first 30 frames.
    flow->state = k < 180 ? DV_FLOW_COUNTDOWN : DV_FLOW_RACING;
    flow->intro_active = k < 30;
    // Beats fall on frames 0, 60 and 120; k / 60 is 0, 1 and 2 there, so the shown second goes 3,
    // 2, 1.
    if (k == 0 || k == 60 || k == 120) {
        r.beep_events += 1;
        r.countdown_second = (i32)(3 - k / 60);
    }
    if (k == 180) r.go_events += 1;
    // The lap clock starts at GO and advances 1/60 s a frame; at frame 230 it reads 50 / 60 =
    // 0.8333 s, the time in the last split's text.
    if (k >= 180) r.lap_time = (f64)(k - 180) / 60.0;
    if (k == 200 || k == 215 || k == 230) {
        r.checkpoint_events += 1;
        // Frames 200, 215 and 230 give indices (15, 30, 45) / 15 = 1, 2, 3; the first split has no
        // reference delta, the second is 0.25 s ahead, the third 0.5 s behind.
        r.checkpoint_index = (k - 185) / 15;
        r.checkpoint_count = 4;
        r.split_time = r.lap_time;
        r.split_delta_valid = k != 200;
        r.split_delta = k == 215 ? -0.25 : 0.5;
    }
    if (k == 235) {
        r.lap_events += 1;
        r.lap_number = 1;
        r.lap_completed_time = 0.9;
        r.lap_was_best = 1;
    }
    // The finish falls on frame 239, the last one the loop runs, so its notice is queued before
    // the results are read.
    if (k == 239) {
        r.finish_events += 1;
        r.finish_time = 1.0;
    }
    // Speed and rotation change each frame, so the final bytes depend on the last frame's snapshot
    // reaching the system on every lane count.
    p->car.forward_speed = (f32)k * 0.25f;
    p->car.speed = (f32)k * 0.25f;
    p->rotation[1] = 0.1f * (f32)(k % 7);
    p->rotation[3] = 1.0f;
}

HudRun hud_on_lanes(u32 lanes) {
    DvHud hud = {};
    hud.best_lap = hud.last_lap = -1.0;
    DvFlow flow = {};
    flow.revealed = 1;
    DvPlayer player = {};
    player.present = 1;
    DvSettings settings = {};
    settings.hud = 1;
    DvClock clock = {};
    clock.dt = 1.0f / 60.0f;
    DvTrack track = {};
    fixed_string64_set(&track.config.name, "Nival Ridge");
    HudRun out;
    EcsWorld* w = nullptr;
    u32 system = 0;
    // Only lane 0 builds the world, adds the six singletons and registers the system; the barrier
    // keeps the other lanes from flushing before the world and the system index exist.
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            ecs_resource_add(w, &hud, sizeof hud, "DvHud");
            ecs_resource_add(w, &flow, sizeof flow, "DvFlow");
            ecs_resource_add(w, &player, sizeof player, "DvPlayer");
            ecs_resource_add(w, &settings, sizeof settings, "DvSettings");
            ecs_resource_add(w, &clock, sizeof clock, "DvClock");
            ecs_resource_add(w, &track, sizeof track, "DvTrack");
            ECS_COMPONENT_REGISTER(w, HudMsgRequest);
            system = ecs_system_register(w, dv_hud_consolidate, kHudTerms, (i32)KX_ARRAY_COUNT(kHudTerms), ECS_MODE_SINGLE,
                                         0, "dv_hud_consolidate")
                         ->index;
        }
        lane_barrier_all(tctx_get());
        // Each frame lane 0 writes the snapshot through the world's resource, found by name, and
        // enqueues the system; every lane then takes part in the flush.
        for (u32 k = 0; k < 240; ++k) {
            if (lane == 0) {
                script((DvPlayer*)ecs_resource_get(w, ecs_resource_find(w, "DvPlayer")),
                       (DvFlow*)ecs_resource_get(w, ecs_resource_find(w, "DvFlow")), k);
                ecs_system_enqueue(w, system);
            }
            ecs_flush_dt(w, clock.dt);
        }
        // No lane may still be inside a flush when lane 0 reads the HUD and destroys the world.
        lane_barrier_all(tctx_get());
        if (lane == 0) {
            const u8* h = (const u8*)ecs_resource_get(w, ecs_resource_find(w, "DvHud"));
            out.hud.assign(h, h + sizeof(DvHud));
            EcsTerm terms[] = {ECS_TERM(HudMsgRequest, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
            EcsQuery q;
            ecs_query_init(&q, w, terms, 1);
            EcsIter it;
            ecs_iter_init(&it, &q);
            while (ecs_iter_next(&it)) {
                const HudMsgRequest* r = (const HudMsgRequest*)ecs_iter_column(&it, 0);
                for (u32 i = 0; i < it.count; ++i)
                    out.notices.push_back(std::to_string(r[i].op) + ":" + std::string(r[i].message.title, r[i].message.title_len));
            }
            ecs_world_destroy(w);
        }
    });
    return out;
}

TEST(DvHudLanes, OneAndFourLanesEndAlike) {
    const HudRun one = hud_on_lanes(1);
    const HudRun four = hud_on_lanes(4);
    DvHud hud;
    memcpy(&hud, one.hud.data(), sizeof hud);
    // The script went through: four countdown events, three splits, the lap and finish notices.
    EXPECT_EQ(hud.countdown_serial, 4u);
    EXPECT_EQ(hud.countdown_go, 1u);
    EXPECT_EQ(hud.split_serial, 3u);
    EXPECT_EQ(std::string(hud.split_text.value, hud.split_text.len), "CP 3/3  0:00.833");
    // The lap has the best-lap flag but no valid delta, so its title is "Lap 1", not "New best
    // lap"; both requests have op 0, pushes.
    EXPECT_EQ(one.notices, (std::vector<std::string>{"0:Lap 1 0:00.900", "0:Finish 0:01.000 \xC2\xB7 Enter to race again"}));
    EXPECT_EQ(one.hud, four.hud);
    EXPECT_EQ(one.notices, four.notices);
}

}  // namespace
