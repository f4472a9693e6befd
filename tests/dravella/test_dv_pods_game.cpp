// The pods in the running game (a child per engine start): the pod assets as the game requests
// them and their failure, and a race start on the built world on one and four lanes.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravella/dv_audio.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dv_gates_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/hash.h"
#include "lib/transform.h"

static const char* const kRequiredPaths[] = {
    "velkarin/engine/engine.glb",
    "velkarin/cockpit/cockpit.glb",
    "velkarin/characters/vedu_v2/pilot.glb",
    "velkarin/characters/pilot_1/pilot.glb",
    "velkarin/characters/pilot_2/pilot.glb",
    "velkarin/characters/pilot_3/pilot.glb",
    "dravella/materials/dv_car_part_mat.kxt",
    "velkarin/engine/materials/BakedMaterial_mat.kxt",
};

TEST(DvPodsGame, EveryPodAssetIsRequestedAndAFailedOneIsLoggedOnceAndSettles) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        dv_remove_camera();
        DvPodAssets* a = dv_get<DvPodAssets>("DvPodAssets");
        AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
        // A path already requested gives its existing handle back.
        auto handle = [&](const char* path, const char* type) {
            AssetLoadDesc d = {};
            d.path = path;
            d.type_name = type;
            return asset_load(assets, d);
        };
        static const char* engines[13] = {
            "velkarin/engine/engine.glb",           "velkarin/engine_slim/engine_slim.glb",
            "velkarin/engine_wide/engine_wide.glb", "velkarin/engine_lancer/engine_lancer.glb",
            "velkarin/engine_stealth/engine_stealth.glb", "velkarin/engine_arc/engine_arc.glb",
            "velkarin/engine_turbofan/model.glb",   "velkarin/engine_needle/model.glb",
            "velkarin/engine_brute/model.glb",      "velkarin/engine_halo/model.glb",
            "velkarin/tripo_engine_brass/model.glb", "velkarin/tripo_engine_rust/model.glb",
            "velkarin/tripo_engine_needle/model.glb"};
        static const char* cockpits[6] = {"velkarin/cockpit_racer/model.glb",   "velkarin/cockpit_scrap/model.glb",
                                          "velkarin/cockpit_alien/model.glb",   "velkarin/tripo_pod_brass/model.glb",
                                          "velkarin/tripo_pod_scrap/model.glb", "velkarin/tripo_pod_racer/model.glb"};
        std::vector<u64> all;
        for (u32 i = 0; i < 13; ++i) all.push_back(a->engine_models[i]);
        for (u32 i = 0; i < 6; ++i) all.push_back(a->cockpit_models[i]);
        all.push_back(a->cockpit_model);
        all.push_back(a->part_material_asset);
        all.push_back(a->engine_material_asset);
        for (u32 i = 0; i < 4; ++i) all.push_back(a->pilot_models[i]);
        for (u32 i = 0; i < 13; ++i) DV_CHECK(handle(engines[i], "ModelBlobAsset") == a->engine_models[i]);
        for (u32 i = 0; i < 6; ++i) DV_CHECK(handle(cockpits[i], "ModelBlobAsset") == a->cockpit_models[i]);
        DV_CHECK(handle("velkarin/cockpit/cockpit.glb", "ModelBlobAsset") == a->cockpit_model);
        DV_CHECK(handle("velkarin/characters/vedu_v2/pilot.glb", "ModelBlobAsset") == a->pilot_base_model);
        DV_CHECK(a->pilot_models[0] == a->pilot_base_model);  // one request for pilot 0
        for (u32 i = 1; i < 4; ++i) {
            const std::string p = "velkarin/characters/pilot_" + std::to_string(i) + "/pilot.glb";
            DV_CHECK(handle(p.c_str(), "ModelBlobAsset") == a->pilot_models[i]);
        }
        DV_CHECK(handle("dravella/materials/dv_car_part_mat.kxt", "MaterialBlobAsset") == a->part_material_asset);
        DV_CHECK(handle("velkarin/engine/materials/BakedMaterial_mat.kxt", "MaterialBlobAsset") ==
                 a->engine_material_asset);
        std::sort(all.begin(), all.end());
        DV_CHECK(std::adjacent_find(all.begin(), all.end()) == all.end() && all[0] != 0);
        DV_CHECK(a->cylinder_mesh != 0 && a->panel_mesh != 0);
        DV_CHECK(a->seed != 0);
        DvReplay* replay = dv_get<DvReplay>("DvReplay");
        DV_CHECK(replay->frames && replay->times && replay->record_index == -1);

        // None of these files ship: every request fails, and the race is not held for them.
        u32 frames = 0;
        while (!dv_pod_assets_ready(dv_world()) && frames < 600) dv_frames(1, 1.0f / 60.0f), ++frames;
        DV_CHECK(dv_pod_assets_ready(dv_world()));
        dv_frames(5, 1.0f / 60.0f);

        const u64 seed = a->seed;
        dv_pod_assets_load(dv_world(), &dv_game()->allocator);
        DV_CHECK(dv_get<DvPodAssets>("DvPodAssets")->seed != seed);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* p : kRequiredPaths) {
        const std::string line = std::string("dv_pod_assets: '") + p + "' failed to load; the pods show a stand-in";
        EXPECT_EQ(r.count(line), 1u) << p << "\n" << r.output;
    }
    EXPECT_EQ(r.count("dv_pod_assets: '"), 8u) << r.output;
}

// Sets the race seed switch on the switches entity and in the flow's copy of this frame.
static void dv_race_seed(u32 seed) {
    EcsWorld* w = dv_world();
    dv_get<DvFlow>("DvFlow")->dev.seed = seed;
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* s = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) s[i].seed = seed;
    }
}

// Sets the play switch on the switches entity.
static void dv_play_switch(void) {
    EcsWorld* w = dv_world();
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* sw = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) sw[i].play = 1;
    }
}

// Inside a child: world 0 built small on `lanes` lanes, a race started by the play switch and its
// countdown run for half a second. Prints one line per pod.
static int dv_pods_race_start(u32 lanes) {
    // The race seed makes the rivals' draws the same in both runs.
    dv_small_world_built(lanes, [](EcsEntity) { dv_race_seed(77); });
    dv_frames(1, 1.0f / 60.0f);
    const EcsEntity player = dv_get<DvCarRef>("DvCarRef")->pod;
    DV_CHECK(player != 0);
    const DvTrack* track = dv_get<DvTrack>("DvTrack");
    const DvHeightfield* hf = dv_get<DvHeightfield>("DvHeightfield");
    const DvFlow* flow = dv_get<DvFlow>("DvFlow");
    const DvTrackSample s = dv_track_sample(track, track->lap_length - track->start_offset);
    // The combat and audio set-ups the flow waits for are not built yet: they are marked done. The
    // flow then reveals the world, and the play switch starts a race with a 3 s countdown.
    dv_get<DvCombat>("DvCombat")->spawned = 1;
    dv_get<DvAudio>("DvAudio")->bank_mapped = 1;
    dv_play_switch();
    u32 waited = 0;
    while (flow->state != DV_FLOW_COUNTDOWN && waited++ < 600) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
    // The countdown waits for the race's introduction, which the announcer ends (not built yet):
    // it is ended here. The countdown runs once the race's time does.
    dv_get<DvFlow>("DvFlow")->intro_active = 0;
    while (!(flow->sim_dt > 0.0f) && waited++ < 600) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(flow->sim_dt > 0.0f);
    dv_frames(30, 1.0f / 60.0f);
    DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
    EcsWorld* w = dv_world();
    const DvStandings* standings = dv_get<DvStandings>("DvStandings");
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId progress_id = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
    const EcsComponentId transform_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    u32 ranks = 0;
    for (u32 slot = 0; slot < 8; ++slot) {
        const DvStandingsEntry* e = &standings->entries[slot];
        DV_CHECK(e->entity != 0);
        const DvCar* car = (const DvCar*)ecs_get(w, e->entity, car_id);
        const DvPod* pod = (const DvPod*)ecs_get(w, e->entity, pod_id);
        const DvRaceProgress* p = (const DvRaceProgress*)ecs_get(w, e->entity, progress_id);
        const WorldTransform* t = (const WorldTransform*)ecs_get(w, e->entity, transform_id);
        DV_CHECK(car && pod && p && t && pod->rival == slot);
        DV_CHECK(car->respawn_serial >= 1 && car->reset_serial >= 1);
        const f32 ground = terrain_height_at(&hf->terrain, car->position[0], car->position[2]);
        DV_CHECK(fabsf(car->position[1] - (ground + 1.9f)) < 1e-3f);
        DV_CHECK(t->position.x == car->position[0] && t->position.z == car->position[2]);
        // Cell `slot`: 3.9 m to the side of the start point and 11 m per row behind it.
        const f32 dx = car->position[0] - s.x, dz = car->position[2] - s.z;
        const f32 back = -(dx * s.tangent_x + dz * s.tangent_z);
        const f32 side = dx * s.tangent_z - dz * s.tangent_x;
        DV_CHECK(fabsf(back - 11.0f * (f32)(slot / 2)) < 1e-3f);
        DV_CHECK(fabsf(fabsf(side) - 3.9f) < 1e-3f);
        DV_CHECK(p->phase == DV_RACE_COUNTDOWN && p->beep_events == 1 && p->countdown_second == 3);
        DV_CHECK(e->rank >= 1 && e->rank <= 8);
        ranks |= 1u << (e->rank - 1);
        printf("pod %u at %.6f %.6f %.6f pace %.6f progress %.4f rank %u countdown %.6f\n", slot, car->position[0],
               car->position[1], car->position[2], pod->pace, e->progress, e->rank, p->countdown);
    }
    DV_CHECK(ranks == 0xFF);
    fflush(stdout);
    return 0;
}

static std::string dv_pod_lines(const std::string& output) {
    std::string lines;
    for (size_t at = output.find("pod "); at != std::string::npos; at = output.find("pod ", at + 1)) {
        if (at > 0 && output[at - 1] != '\n') continue;
        lines += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return lines;
}

TEST(DvPodsGame, ARaceStartLinesThePodsUpAlikeOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return dv_pods_race_start(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    DvChild four = dv_run_child(4, [] { return dv_pods_race_start(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    const std::string a = dv_pod_lines(one.output), b = dv_pod_lines(four.output);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 8) << one.output;
    EXPECT_EQ(a, b);
}
