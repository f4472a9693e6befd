// Scenery landmarks in the running game (run mode 1 from the build folder, a small world 0): the
// landmarks are placed once the world build and the 64 cooked models are ready, the same on 1 and
// 4 lanes and again after a rebuild (whose frame deletes the old ones); without one model's file
// the game names it once in an ERROR and places every other landmark where it stood.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/hash.h"
#include "dravella/dv_scenery.h"
#include "dv_scenery_fixture.h"
#include "dv_world_fixture.h"
#include "ecs/ecs_test_support.h"
#include "lib/lane_test_harness.h"
#include "lib/thread_context.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/transform.h"

namespace {

// A digest of the landmarks' names and transforms, all or all but those named `skip`, and how
// many were skipped.
u64 landmark_digest_of(EcsWorld* w, const char* skip, u32* skipped) {
    const DvScenery* s = (const DvScenery*)ecs_resource_get(w, ecs_resource_find(w, "DvScenery"));
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    u64 h = FNV1A64_BASIS;
    *skipped = 0;
    for (u32 i = 0; i < s->count; ++i) {
        const EntityName* n = (const EntityName*)ecs_get(w, s->entities[i], ids->entity_name);
        const WorldTransform* t = (const WorldTransform*)ecs_get(w, s->entities[i], ids->world_transform);
        DV_CHECK(n && t);
        if (skip && strcmp(n->name.value, skip) == 0) {
            ++*skipped;
            continue;
        }
        h = fnv1a64_continue(h, n->name.value, n->name.len);
        h = fnv1a64_continue(h, t, sizeof *t);
    }
    return h;
}
u64 landmark_digest(const char* skip, u32* skipped) { return landmark_digest_of(dv_world(), skip, skipped); }

// Runs frames until the landmarks are made for the current build (at most `limit`).
bool frames_until_landmarks(u32 limit) {
    const DvScenery* s = dv_get<DvScenery>("DvScenery");
    for (u32 i = 0; i < limit && s->build != dv_load()->build_count; ++i) dv_frames(1, 1.0f / 60.0f);
    return s->build == dv_load()->build_count && dv_load()->ready;
}

// Inside a child: world 0 built small on `lanes` lanes, its landmarks placed; prints
// "landmarks <count> digest <all> other <all but the buttes> buttes <n>".
void build_and_print(u32 lanes, bool rebuild) {
    dv_world_start_small(lanes, 640.0f, 8.0f);
    dv_keep_dressing_out();
    dv_frames(1, 1.0f / 60.0f);
    dv_load()->hold = 0;
    DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
    DV_CHECK(frames_until_landmarks(120));
    const DvScenery* s = dv_get<DvScenery>("DvScenery");
    DV_CHECK(s->count > 0 && s->count <= DV_SCENERY_MAX_ENTITIES);
    u32 buttes = 0, none = 0;
    const u64 other = landmark_digest("SandstoneButte", &buttes);
    const u64 all = landmark_digest(nullptr, &none);
    printf("landmarks %u digest %016llx other %016llx buttes %u\n", s->count, (unsigned long long)all, (unsigned long long)other,
           buttes);
    if (!rebuild) return;
    // A new build of the same world: the old landmarks go in the frame the new ones come, and the
    // new ones are the same.
    std::vector<EcsEntity> old(s->entities, s->entities + s->count);
    dv_load()->rebuild = 1;
    dv_frames(2, 1.0f / 60.0f);
    DV_CHECK(dv_frames_until_stage(6, 60) != ~0u && dv_load()->build_count == 2);
    DV_CHECK(frames_until_landmarks(60));
    for (EcsEntity e : old) DV_CHECK(!ecs_entity_is_alive(dv_world(), e));
    printf("again %d\n", landmark_digest(nullptr, &none) == all);
}

std::string line_of(const std::string& output, const char* key) {
    const size_t at = output.find(key);
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
}

TEST(DvSceneryGame, OneAndFourLanesPlaceTheSameLandmarksAndARebuildReplacesThem) {
    std::string lines[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            build_and_print(n, true);
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        lines[l] = line_of(r.output, "landmarks ");
        ASSERT_FALSE(lines[l].empty()) << r.output;
        EXPECT_TRUE(r.has("again 1")) << r.output;
        // One line per build, with the count the singleton holds.
        const u32 count = (u32)atoi(lines[l].c_str() + strlen("landmarks "));
        EXPECT_EQ(r.count("scenery: world 1 / " + std::to_string(count) + " shared model instances"), 2u) << r.output;
        EXPECT_EQ(dv_without_pod_art(r).count("ERROR"), 0u) << r.output;
    }
    EXPECT_EQ(lines[0], lines[1]);
}

// Without the butte's near model every model but that one loads: one ERROR names its path, the
// landmarks are placed without buttes (no frame waits for the missing one), and every other
// landmark stands where it stands with all the models.
TEST(DvSceneryGame, AMissingModelIsNamedOnceAndOnlyItsKindIsLeftOut) {
    DvChild full = dv_run_child(2, [] {
        build_and_print(1, false);
        return 0;
    });
    ASSERT_EQ(full.code, 0) << full.output;
    const std::string want = line_of(full.output, "landmarks ");
    ASSERT_EQ(want.find("buttes 0"), std::string::npos) << "the small world must hold buttes: " << want;

    char pattern[] = "/tmp/kx_dv_nobutte_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    namespace fs = std::filesystem;
    for (const char* sub : {"cooked", "assets"}) {
        std::error_code ec;
        fs::copy(dv_exe_folder() + "/" + sub, folder + "/" + sub, fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << sub;
    }
    fs::remove_all(folder + "/cooked/velkarin/scenery/butte");
    DvChild r = dv_run_child(2, [&] {
        DV_CHECK(chdir(folder.c_str()) == 0);
        DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
        dv_remove_camera();
        dv_load()->hold = 1;
        const DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
        for (u32 i = 0; i < 300 && !(c->selected && dv_load()->track_entity); ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(c->selected && dv_load()->track_entity);
        dv_shrink_terrain(dv_load()->track_entity, 640.0f, 8.0f);
        dv_frames(1, 1.0f / 60.0f);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
        DV_CHECK(frames_until_landmarks(120));
        u32 buttes = 0;
        const u64 other = landmark_digest("SandstoneButte", &buttes);
        printf("other %016llx buttes %u\n", (unsigned long long)other, buttes);
        return 0;
    });
    std::error_code ec;
    fs::remove_all(folder, ec);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(dv_without_pod_art(r).count("ERROR"), 1u) << r.output;
    EXPECT_EQ(r.count("scenery: the landmark model 'velkarin/scenery/butte/model.glb' failed to load"), 1u) << r.output;
    const std::string got = line_of(r.output, "other ");
    EXPECT_NE(got.find("buttes 0"), std::string::npos) << got;
    EXPECT_NE(want.find(got.substr(0, strlen("other ") + 16)), std::string::npos) << want << " / " << got;
}


// The rebuild step alone over the build's cooked models and a world of its own: nothing is placed
// while a model is still loading, the landmarks come in the first step that finds every model
// ready, once per build; a new build whose model is still loading keeps the old landmarks, and a
// model that fails is named once and only its kind is left out.
TEST(DvSceneryGame, TheRebuildWaitsForLoadingModelsAndNotForFailedOnes) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        LaneTestSolo solo;
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(16);
        AssetSystem* assets = asset_system_create(&d);
        asset_register_blob_types(assets);
        EcsWorld* w = ecs_test_world();
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets);
        auto singleton = [&](const char* name, u32 size) { return ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, size, 8, name)); };
        DvWorldLoad* load = (DvWorldLoad*)singleton("DvWorldLoad", sizeof(DvWorldLoad));
        DvCircuits* circuits = (DvCircuits*)singleton("DvCircuits", sizeof(DvCircuits));
        DvTrack* track = (DvTrack*)singleton("DvTrack", sizeof(DvTrack));
        DvHeightfield* hf = (DvHeightfield*)singleton("DvHeightfield", DV_HEIGHTFIELD_SIZE);
        static DvCircleTrack circle(1100, 350.0f);
        static DvGround ground(350.0f, 1000.0f, 10.0f);
        *track = circle.t;
        *hf = ground.hf;
        circuits->current = 1;
        load->ready = 1;
        load->build_count = 1;
        dv_scenery_init(w);
        DvScenery* s = (DvScenery*)ecs_resource_get(w, ecs_resource_find(w, "DvScenery"));
        auto pump = [&] {
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            tctx_reset_scratch();
        };

        dv_scenery_update(w);
        DV_CHECK(s->count == 0 && s->build == 0);  // every model is still queued
        u32 frames = 0;
        for (; frames < 2000 && s->build != 1; ++frames) {
            pump();
            const u32 before = s->count;
            dv_scenery_update(w);
            DV_CHECK(s->build == 1 || s->count == before);
            usleep(500);
        }
        DV_CHECK(s->build == 1 && s->count > 0 && s->failed == 0);
        for (u32 i = 0; i < DV_SCENERY_ROWS; ++i) DV_CHECK(asset_is_ready(assets, s->near_models[i]) && asset_is_ready(assets, s->far_models[i]));
        const u32 first = s->count;
        u32 skipped = 0, pines = 0;
        dv_scenery_update(w);
        DV_CHECK(s->count == first);  // the same build is never placed twice
        std::vector<EcsEntity> old(s->entities, s->entities + s->count);
        landmark_digest_of(w, "SnowPine", &pines);
        DV_CHECK(pines > 0);

        // A new build while the snow pine's model is loading again: the old landmarks stay.
        AssetLoadDesc again = {};
        again.path = "velkarin/scenery/not_cooked/model.glb";
        again.type_name = "ModelBlobAsset";
        s->near_models[9 - 6] = asset_load(assets, again);
        load->build_count = 2;
        dv_scenery_update(w);
        DV_CHECK(s->build == 1 && s->count == first);
        for (EcsEntity e : old) DV_CHECK(ecs_entity_is_alive(w, e));
        for (frames = 0; frames < 2000 && s->build != 2; ++frames) {
            pump();
            dv_scenery_update(w);
            usleep(500);
        }
        DV_CHECK(s->build == 2);
        for (EcsEntity e : old) DV_CHECK(!ecs_entity_is_alive(w, e));
        landmark_digest_of(w, "SnowPine", &skipped);
        DV_CHECK(skipped == 0 && s->count == first - pines);
        load->build_count = 3;
        dv_scenery_update(w);  // the failure is not named again
        DV_CHECK(s->build == 3 && s->count == first - pines);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    // The scenery names a model by its place in the table: the snow pine's, whose handle the test
    // swapped.
    EXPECT_EQ(r.count("scenery: the landmark model 'velkarin/scenery/snow_pine/model.glb' failed to load"), 1u) << r.output;
    EXPECT_EQ(dv_without_pod_art(r).count("ERROR"), 1u) << r.output;
    EXPECT_EQ(r.count("scenery: world 2 / "), 3u) << r.output;
}

}  // namespace
