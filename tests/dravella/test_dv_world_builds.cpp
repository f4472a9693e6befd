// Whole world builds: the same world on 1 and on 4 lanes gives byte-equal grids, heights and noise
// texels, and twice the same; the game in run mode 1 with the data the build wrote builds world 0
// to stage 6; and every world builds at full size (the slow one: about 7 s in the sanitizer build
// on two CPUs).
#include <string.h>

#include "lib/hash.h"
#include "dravella/dv_arena.h"
#include "dv_world_fixture.h"
#include "engine/ecs/terrain/ecs_terrain.h"

namespace {

// The grids and both meshes' heights of the current build.
u64 world_digest(void) {
    const DvHeightfield* hf = dv_hf();
    const u64 n = (u64)hf->dimension * hf->dimension;
    u64 h = fnv1a64_continue(FNV1A64_BASIS, hf->road_distance, n * 4);
    h = fnv1a64_continue(h, hf->lap_distance, n * 4);
    const DvWorldState* state = dv_state();
    for (EcsEntity e : {state->terrain_entity, state->backdrop_entity}) {
        const TerrainHeightfield* v = ecs_terrain_heightfield(dv_world(), e);
        DV_CHECK(v != nullptr);
        h = fnv1a64_continue(h, v->heights, (u64)v->res * v->res * 2);
        h = fnv1a64_continue(h, &v->base, 4);
        h = fnv1a64_continue(h, &v->height_scale, 4);
    }
    return h;
}

TEST(DvWorldBuilds, OneAndFourLanesBuildTheSameWorld) {
    std::string digests[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            dv_world_start_small(n, 480.0f, 8.0f);
            dv_keep_dressing_out();
            dv_frames(1, 1.0f / 60.0f);
            dv_load()->hold = 0;
            DV_CHECK(dv_frames_until_stage(6, 30) != ~0u);
            // The generator lives until the next frame's step: its noise texels are still there.
            const DvTerrainGen* g = dv_get<DvTerrainGen>("DvTerrainGen");
            DV_CHECK(g->texels3d && g->texels2d);
            const u64 noise = fnv1a64_continue(fnv1a64_continue(FNV1A64_BASIS, g->texels3d, 64 * 64 * 64 * 4), g->texels2d, DV_NOISE2D_BYTES);
            const u64 first = world_digest();
            dv_load()->rebuild = 1;
            dv_frames(2, 1.0f / 60.0f);
            DV_CHECK(dv_frames_until_stage(6, 30) != ~0u && dv_load()->build_count == 2);
            const u64 second = world_digest();
            printf("digest %016llx noise %016llx again %d\n", (unsigned long long)first, (unsigned long long)noise, first == second);
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        const size_t at = r.output.find("digest ");
        ASSERT_NE(at, std::string::npos) << r.output;
        digests[l] = r.output.substr(at, r.output.find('\n', at) - at);
        EXPECT_NE(digests[l].find("again 1"), std::string::npos) << n << " lanes: " << digests[l];
    }
    EXPECT_EQ(digests[0], digests[1]);
}

// The game as it starts: run mode 1 from the build folder, nothing shrunk, world 0 at full size.
TEST(DvWorldBuilds, TheGameInRunModeOneBuildsWorldZero) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(2, {"--verbose-playback"}));
        dv_remove_camera();
        for (u32 i = 0; i < 400 && dv_load()->stage != 6; ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(dv_load()->stage == 6 && dv_load()->ready == 1 && dv_hf()->ready == 1);
        DV_CHECK(dv_hf()->dimension == 801 && dv_get<DvCircuits>("DvCircuits")->current == 0);
        DV_CHECK(dv_state()->terrain_ready_entity != 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("world: track 'KESH DUNES' ")) << r.output;
    EXPECT_TRUE(r.has("world: playable 3200 m (801 vertices), backdrop ")) << r.output;
    EXPECT_EQ(r.count("world: terrain built and collidable"), 1u) << r.output;
}

// Slow: every world at full size, one after the other in one game.
TEST(DvWorldBuilds, SlowEveryWorldBuildsAtFullSize) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(dv_engine_start(2, {"--verbose-playback"}));
        // Without a camera the renderer draws no frame, yet the geometry each world's arena
        // releases comes back: seven arenas in a row stay within the geometry budget.
        dv_remove_camera();
        DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
        for (u32 world = 0; world < DV_WORLD_COUNT; ++world) {
            c->requested = world;
            const u32 count = dv_load()->build_count;
            u32 i = 0;
            for (; i < 400 && !(dv_load()->stage == 6 && dv_load()->build_count > count && c->current == world); ++i)
                dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(i < 400);
            DV_CHECK(dv_load()->ready == 1 && dv_hf()->ready == 1 && dv_state()->terrain_ready_entity != 0);
            printf("world %u built: %u vertices a side\n", world, dv_hf()->dimension);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    for (u32 world = 0; world < DV_WORLD_COUNT; ++world) EXPECT_TRUE(r.has("world " + std::to_string(world) + " built")) << r.output;
}

}  // namespace
