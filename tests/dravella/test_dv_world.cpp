// The world build: stages and their texts, build starts and restarts, hold and rebuild requests,
// invalid configurations, failed terrain materials, readiness and the build's memory, the
// textures, the "_DvWorld" block, the terrain's collider, and determinism across lane counts. The
// game runs in run mode 1 from the build folder with the data the build wrote; the terrain is
// shrunk to a few hundred metres so that a build takes a few frames.
#include <math.h>
#include <string.h>

#include "dv_world_fixture.h"
#include "dravella/dv_world_mesh.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

namespace {


// The stage table: every stage's progress and text; stages above 5 take the last row.
TEST(DvWorldStages, SetStageTakesTheTableRow) {
    struct Case {
        u32 stage;
        f32 progress;
        const char* message;
    } cases[] = {
        {0, 0.05f, "Laying out the stage"},   {1, 0.15f, "Carving the canyon"},     {2, 0.3f, "Carving the canyon"},
        {3, 0.5f, "Raising distant mesas"},   {4, 0.65f, "Building terrain meshes"}, {5, 0.75f, "Baking light and shadow"},
        {6, 0.9f, "Painting the sky"},        {9, 0.9f, "Painting the sky"},        {0xFFFFFFFFu, 0.9f, "Painting the sky"},
    };
    for (const Case& c : cases) {
        DvWorldLoad load = {};
        load.build_count = 7;
        dv_world_set_stage(&load, c.stage);
        EXPECT_EQ(load.stage, c.stage);
        EXPECT_EQ(load.progress, c.progress) << c.stage;
        EXPECT_STREQ(load.message, c.message) << c.stage;
        EXPECT_EQ(load.build_count, 7u);
    }
}

// The stage step belongs to the main lane: called anywhere else it stops, naming the rule.
TEST(DvWorldStagesDeathTest, TheStageStepRunsOnTheMainLaneOnly) {
    EXPECT_DEATH(
        {
            ThreadContext lane;
            tctx_create(&lane, 1, 2, nullptr, nullptr, KX_MB(1), KX_KB(64));
            tctx_install(&lane);
            dv_world_update(nullptr);
        },
        "assert triggered: dv_world_update: is_main_thread\\(\\)");
}

// The stages a build passes, frame by frame, with the log lines, the memory of the build (gone one
// frame after the world is ready), the terrain materials the build data holds (none fails) and the
// terrain's collider. The failed material path is tested without the data (test_dv_data_terrain).
TEST(DvWorld, ABuildPassesItsStagesAndBecomesCollidable) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 400.0f, 8.0f);
        dv_keep_dressing_out();
        dv_frames(1, kSixtieth);  // the shrink is seen while held
        DvWorldLoad* load = dv_load();
        DvWorldState* state = dv_state();
        DV_CHECK(load->stage == 0 && load->progress == 0.05f && strcmp(load->message, "Laying out the stage") == 0);
        DV_CHECK(state->build_arena == nullptr && state->debug_lighting == -1);
        load->hold = 0;

        // Stages 1, 2 and 3 one frame each: the step starts stage 1 and the flush ends each.
        const u32 after_frames[3] = {2, 3, 4};
        for (u32 i = 0; i < 3; ++i) {
            dv_frames(1, kSixtieth);
            if (i == 0) DV_CHECK(load->build_count == 1 && load->ready == 0 && state->build_arena != nullptr);
            DV_CHECK(load->stage == after_frames[i]);
        }
        DV_CHECK(load->progress == 0.65f && strcmp(load->message, "Building terrain meshes") == 0);
        DV_CHECK(dv_hf()->ready == 0);

        // Stage 4: every material has settled (loaded), the meshes are requested.
        dv_frames(1, kSixtieth);
        DV_CHECK(load->stage >= 5);
        DV_CHECK(state->terrain_entity != 0 && state->backdrop_entity != 0);
        DV_CHECK(state->terrain_material != 0 && state->backdrop_material != 0 && state->terrain_material != state->backdrop_material);
        const u32 frames = dv_frames_until_stage(6, 10);
        DV_CHECK(frames != ~0u);
        DV_CHECK(load->ready == 1 && load->progress == 0.9f && strcmp(load->message, "Painting the sky") == 0);
        DvHeightfield* hf = dv_hf();
        DV_CHECK(hf->ready == 1 && hf->dimension == 51 && hf->terrain.heights != nullptr);
        DV_CHECK(state->terrain_ready_entity == state->terrain_entity);
        const EcsTerrain* terrain =
            (const EcsTerrain*)ecs_get(dv_world(), state->terrain_entity, ecs_terrain_component(dv_world()));
        const EcsTerrain* backdrop =
            (const EcsTerrain*)ecs_get(dv_world(), state->backdrop_entity, ecs_terrain_component(dv_world()));
        DV_CHECK(terrain && backdrop && terrain->collidable && !backdrop->collidable);
        DV_CHECK(terrain->material == state->terrain_material && backdrop->material == state->backdrop_material);

        // The build arena and the generator live one frame longer.
        DV_CHECK(state->build_arena != nullptr);
        dv_frames(1, kSixtieth);
        DV_CHECK(state->build_arena == nullptr);
        const DvTerrainGen zero = {};
        DV_CHECK(memcmp(dv_get<DvTerrainGen>("DvTerrainGen"), &zero, sizeof zero) == 0);
        DV_CHECK(hf->ready == 1 && hf->road_distance != nullptr);

        // A ray down onto the playable square hits the Terrain at its height; beyond the square
        // (over the Backdrop only) nothing is hit.
        // The race runs (its time step steps the rigid bodies).
        dv_get<DvFlow>("DvFlow")->state = DV_FLOW_RACING;
        dv_get<DvFlow>("DvFlow")->revealed = 1;
        dv_frames(2, kSixtieth);
        const EcsRigidBodyWorld* rb = ecs_rigidbody_world_get(dv_world());
        DV_CHECK(rb != nullptr);
        const PhysicsWorld* pw = &rb->static_layer;
        const f32 cx = hf->origin_x + 0.5f * hf->extent, cz = hf->origin_z + 0.5f * hf->extent;
        const f32 h = terrain_height_at(&hf->terrain, cx, cz);
        v3 s = {cx, 2000.0f, cz}, e = {cx, -2000.0f, cz};
        PhysicsRayHit hit = {};
        DV_CHECK(physics_raycast_closest(&s, &e, pw, 0, nullptr, &hit, nullptr) == 1);
        DV_CHECK(fabsf(hit.point.y - h) < 0.5f);
        const f32 ox = hf->origin_x - 60.0f;
        s = v3{ox, 2000.0f, cz};
        e = v3{ox, -2000.0f, cz};
        DV_CHECK(physics_raycast_closest(&s, &e, pw, 0, nullptr, &hit, nullptr) == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("world: track 'KESH DUNES' "), 1u) << r.output;
    EXPECT_TRUE(r.has(" checkpoints (build 1)")) << r.output;
    EXPECT_FALSE(r.has("(build 2)")) << r.output;
    EXPECT_EQ(r.count("world: playable 400 m (51 vertices), backdrop "), 1u) << r.output;
    EXPECT_EQ(r.count("world: terrain built and collidable"), 1u) << r.output;
    for (const char* path : dv_world_material_paths)
        EXPECT_EQ(r.count(std::string("world: the terrain material '") + path + "' failed to load"), 0u) << path << r.output;
}

// Rebuild requests and hold: with hold set an edit does not build; a rebuild request builds on the
// second frame after it, once however often it was made; an edit during stage 2 restarts at stage 1
// with the next build count; an invalid configuration leaves everything as it was.
TEST(DvWorld, RequestsHoldRestartsAndInvalidConfigurations) {
    DvChild r = dv_run_child(2, [] {
        const EcsEntity e = dv_world_start_small(1, 320.0f, 8.0f);
        dv_keep_dressing_out();
        dv_frames(1, kSixtieth);
        DvWorldLoad* load = dv_load();
        load->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u && load->build_count == 1);

        // Held: an edit raises the serial only.
        load->hold = 1;
        dv_terrain_config_of(e)->floor_height += 1.0f;
        dv_configs_changed(e);
        const u32 serial = load->request_serial;
        dv_frames(3, kSixtieth);
        DV_CHECK(load->request_serial == serial + 1 && load->build_count == 1 && load->stage == 6 && load->ready == 1);

        // Two requests in one frame: nothing on the first frame, the build on the second, and once.
        load->rebuild = 1;
        load->rebuild = 1;
        dv_frames(1, kSixtieth);
        DV_CHECK(load->build_count == 1 && load->rebuild == 2);
        dv_frames(1, kSixtieth);
        DV_CHECK(load->build_count == 2 && load->rebuild == 0 && load->ready == 0);
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u && load->build_count == 2);
        // Clearing hold builds nothing more: the rebuild took the raised serial.
        load->hold = 0;
        dv_frames(2, kSixtieth);
        DV_CHECK(load->build_count == 2 && load->stage == 6);

        // An edit during stage 2 abandons that build and starts again at stage 1.
        load->rebuild = 1;
        dv_frames(2, kSixtieth);
        DV_CHECK(load->build_count == 3 && load->stage == 2);
        dv_terrain_config_of(e)->floor_height += 1.0f;
        dv_configs_changed(e);
        dv_frames(2, kSixtieth);
        DV_CHECK(load->build_count == 4 && load->stage == 2);
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u && load->build_count == 4);
        // Every build after the first leaves the noise alone.
        DV_CHECK(dv_textures()->made == 1);

        // An invalid configuration: the old world stays, byte for byte.
        dv_frames(1, kSixtieth);
        DvWorldLoad load_before = *load;
        DvHeightfield hf_before = *dv_hf();
        DvWorldTextures tex_before = *dv_textures();
        DvTrack track_before = *dv_get<DvTrack>("DvTrack");
        dv_track_config_of(e)->sample_spacing = 0.01f;
        dv_configs_changed(e);
        dv_frames(3, kSixtieth);
        DV_CHECK(load->request_serial == load_before.request_serial + 1);
        load_before.request_serial = load->request_serial;
        DV_CHECK(memcmp(load, &load_before, sizeof load_before) == 0);
        DV_CHECK(memcmp(dv_hf(), &hf_before, sizeof hf_before) == 0);
        DV_CHECK(memcmp(dv_textures(), &tex_before, sizeof tex_before) == 0);
        DV_CHECK(memcmp(dv_get<DvTrack>("DvTrack"), &track_before, sizeof track_before) == 0);
        DV_CHECK(load->ready == 1 && dv_hf()->ready == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    for (u32 b = 1; b <= 4; ++b)
        EXPECT_EQ(r.count("checkpoints (build " + std::to_string(b) + ")"), 1u) << b << r.output;
    EXPECT_FALSE(r.has("(build 5)")) << r.output;
    EXPECT_TRUE(r.has("track 'KESH DUNES': bad")) << r.output;
}

// A rebuild while the engine builds the meshes (stage 5) deletes the half-built terrains before the
// generator their rows read goes; the next build completes with one Terrain and one Backdrop.
TEST(DvWorld, ARebuildWhileTheMeshesBuildStartsAfresh) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(4, 400.0f, 8.0f);
        dv_keep_dressing_out();
        dv_frames(1, kSixtieth);
        DvWorldLoad* load = dv_load();
        load->hold = 0;
        DV_CHECK(dv_frames_until_stage(5, 20) != ~0u);
        const EcsEntity old_terrain = dv_state()->terrain_entity, old_backdrop = dv_state()->backdrop_entity;
        load->rebuild = 2;
        dv_frames(1, kSixtieth);
        DV_CHECK(load->build_count == 2 && load->stage == 2);
        DV_CHECK(!ecs_entity_is_alive(dv_world(), old_terrain) && !ecs_entity_is_alive(dv_world(), old_backdrop));
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u && load->build_count == 2 && dv_hf()->ready == 1);
        DV_CHECK(ecs_component_count(dv_world(), ecs_terrain_component(dv_world())) == 2);
        dv_frames(2, kSixtieth);
        DV_CHECK(load->stage == 6 && load->ready == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("world: terrain built and collidable"), 1u) << r.output;
}

}  // namespace
