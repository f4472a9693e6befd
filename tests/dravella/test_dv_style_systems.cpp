// The style step as the fixed-step flush runs it: eight racing pods whose counters and standings
// move every step (drifts, landings, passes, hits) must end with the same style and pod records on
// one lane and on four (the rows split over the lanes). And the standings gather carries each
// pod's style totals.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_style.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/lane_test_harness.h"

namespace {

// The game frame's access list of the style step.
const EcsTerm kStyleTerms[] = {
    ECS_TERM(DvStyle, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvPod, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(DvCarEvents, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(DvRaceProgress, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvFlow", ECS_ACCESS_READ),
};

struct StyleWorldData {
    DvStandings standings = {};
    DvFlow flow = {};
};

// What the steps before the style step would have done by step `k`: pods at their own pace (so
// they pass each other), drift turbos and jumps now and then, a hit every second.
void dv_style_lanes_drive(EcsWorld* w, const EcsEntity* pods, DvStandings* standings, u32 k) {
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod), car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId events_id = ECS_COMPONENT_REGISTER(w, DvCarEvents);
    const EcsComponentId progress_id = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        DvPod* pod = (DvPod*)ecs_get(w, pods[i], pod_id);
        DvCar* car = (DvCar*)ecs_get(w, pods[i], car_id);
        DvCarEvents* events = (DvCarEvents*)ecs_get(w, pods[i], events_id);
        DvRaceProgress* progress = (DvRaceProgress*)ecs_get(w, pods[i], progress_id);
        const b32 racing = k > 0;
        progress->phase = racing ? DV_RACE_RACING : DV_RACE_COUNTDOWN;
        car->held = !racing;
        // The launch is judged at 0 s; the clock then skips ahead so that passes (from 6 s) come
        // within a short run.
        progress->race_time = k > 1 ? 5.0 + (f64)k / 120.0 : 0.0;
        if (k % (37 + 5 * i) == 0) pod->drift_boost_count += 1;
        if (k % (91 + 7 * i) == 0) {
            events->landing_count += 1;
            events->landing_air_time = 0.5f + 0.1f * (f32)i;
        }
        pod->draft = (k / (60 + i)) % 2 ? 0.95f : 0.0f;
        DvStandingsEntry* e = &standings->entries[i];
        // Paces cross: the slow starters speed up.
        const f32 t = (f32)k / 120.0f;
        e->progress = 2.0f * (f32)(DV_MAX_PODS - i) + t * (40.0f + 1.5f * (f32)i) + 3.0f * sinf(t + (f32)i);
        e->position[0] = e->progress;
        e->position[2] = 3.0f * (f32)i;
        e->rank = 1 + (i + k / 240) % DV_MAX_PODS;
        if (k % 120 == 60 + i) {
            e->hit_serial += 1;
            e->hit_by = (i + 3) % DV_MAX_PODS;
            e->hit_wreck = (k / 120) % 3 == 0;
        }
    }
}

// Every pod's DvStyle and DvPod after `steps` fixed steps on `lanes` lanes.
std::vector<u8> dv_style_on_lanes(u32 lanes, u32 steps) {
    StyleWorldData d;
    d.flow.ai_level = 1;
    std::vector<u8> out;
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 system = 0;
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            const EcsComponentId style = ECS_COMPONENT_REGISTER(w, DvStyle), pod = ECS_COMPONENT_REGISTER(w, DvPod);
            const EcsComponentId car = ECS_COMPONENT_REGISTER(w, DvCar), events = ECS_COMPONENT_REGISTER(w, DvCarEvents);
            const EcsComponentId progress = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
            ecs_resource_add(w, &d.standings, sizeof d.standings, "DvStandings");
            ecs_resource_add(w, &d.flow, sizeof d.flow, "DvFlow");
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                DvStyle s = {};
                s.multiplier = 1.0f;
                DvPod p = {};
                p.rival = i;
                DvCar c = {};
                c.ai_driven = i != 0;
                DvCarEvents e = {};
                DvRaceProgress r = {};
                r.laps = 3;
                pods[i] = ecs_entity_new(w);
                ecs_set(w, pods[i], style, &s);
                ecs_set(w, pods[i], pod, &p);
                ecs_set(w, pods[i], car, &c);
                ecs_set(w, pods[i], events, &e);
                ecs_set(w, pods[i], progress, &r);
                d.standings.entries[i].entity = pods[i];
            }
            system = ecs_system_register(w, dv_style_step, kStyleTerms, (i32)KX_ARRAY_COUNT(kStyleTerms), ECS_MODE_WIDE,
                                         0, "dv_style_step")
                         ->index;
        }
        lane_barrier_all(tctx_get());
        for (u32 k = 0; k < steps; ++k) {
            if (lane == 0) {
                dv_style_lanes_drive(w, pods, &d.standings, k);
                ecs_system_enqueue(w, system);
            }
            ecs_flush_dt(w, 1.0f / 120.0f);
        }
        lane_barrier_all(tctx_get());
        if (lane == 0) {
            const EcsComponentId style = ECS_COMPONENT_REGISTER(w, DvStyle), pod = ECS_COMPONENT_REGISTER(w, DvPod);
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                const u8* s = (const u8*)ecs_get(w, pods[i], style);
                const u8* p = (const u8*)ecs_get(w, pods[i], pod);
                if (s) out.insert(out.end(), s, s + sizeof(DvStyle));
                if (p) out.insert(out.end(), p, p + sizeof(DvPod));
            }
            ecs_world_destroy(w);
        }
    });
    return out;
}

}  // namespace

TEST(DvStyleLanes, EightPodsScoreAlikeOnOneAndFourLanes) {
    const std::vector<u8> one = dv_style_on_lanes(1, 600), four = dv_style_on_lanes(4, 600);
    const size_t per_pod = sizeof(DvStyle) + sizeof(DvPod);
    ASSERT_EQ(one.size(), (size_t)DV_MAX_PODS * per_pod);
    EXPECT_TRUE(one == four);
    // The step ran through the system's columns: every kind of input scored somewhere.
    u32 counts[DV_STYLE_KINDS] = {};
    u32 hits = 0;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        DvStyle s;
        memcpy(&s, one.data() + i * per_pod, sizeof s);
        EXPECT_EQ(s.launch_done, 1u) << i;
        for (u32 k = 0; k < DV_STYLE_KINDS; ++k) counts[k] += s.counts[k];
        hits += s.hits;
    }
    EXPECT_GT(counts[DV_STYLE_DRIFT_TURBO], 0u);
    EXPECT_GT(counts[DV_STYLE_OVERTAKE] + counts[DV_STYLE_CLOSE_PASS], 0u);
    EXPECT_GT(counts[DV_STYLE_SLINGSHOT], 0u);
    EXPECT_GT(counts[DV_STYLE_BIG_AIR], 0u);
    EXPECT_GT(counts[DV_STYLE_PERFECT_START], 0u);  // level 1: the even slots
    EXPECT_GT(hits, 0u);
}

TEST(DvStyleStandings, TheGatherCarriesStylePointsAndHits) {
    EcsWorld* w = ecs_world_create_default();
    DvStandings standings = {};
    DvTrack track = {};
    track.lap_length = 1000.0f;
    ecs_resource_add(w, &standings, sizeof standings, "DvStandings");
    ecs_resource_add(w, &track, sizeof track, "DvTrack");
    const EcsComponentId car = ECS_COMPONENT_REGISTER(w, DvCar), pod = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId progress = ECS_COMPONENT_REGISTER(w, DvRaceProgress), style = ECS_COMPONENT_REGISTER(w, DvStyle);
    EcsEntity e[2] = {};
    for (u32 i = 0; i < 2; ++i) {
        DvCar c = {};
        DvPod p = {};
        p.rival = 2 + 3 * i;
        DvRaceProgress r = {};
        DvStyle s = {};
        s.banked = 2250 + 1000 * i;
        s.chain_points = 750;
        s.hits = 3 + i;
        e[i] = ecs_entity_new(w);
        ecs_set(w, e[i], car, &c);
        ecs_set(w, e[i], pod, &p);
        ecs_set(w, e[i], progress, &r);
        ecs_set(w, e[i], style, &s);
    }
    static const EcsTerm terms[] = {
        ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED),          ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(DvRaceProgress, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_TERM(DvStyle, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ_WRITE),      ECS_SINGLETON_TERM("DvTrack", ECS_ACCESS_READ)};
    const u32 collect = ecs_system_register(w, dv_standings_collect, terms, 6, 1, 0, "dv_standings_collect")->index;
    ecs_system_enqueue(w, collect);
    ecs_flush_dt(w, 1.0f / 120.0f);
    const DvStandings* s = &standings;
    EXPECT_EQ(s->entries[2].entity, e[0]);
    EXPECT_EQ(s->entries[2].style_points, 3000u);  // banked and the running chain
    EXPECT_EQ(s->entries[2].hits, 3u);
    EXPECT_EQ(s->entries[5].style_points, 4000u);
    EXPECT_EQ(s->entries[5].hits, 4u);
    ecs_world_destroy(w);
}
