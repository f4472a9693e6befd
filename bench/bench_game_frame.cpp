// The game's frame with an empty world (no track, no pods, the one camera) on 1 and 4 lanes,
// against the bare engine frame: the same GPU frame and the same two all-lane meetings without the
// game. Two rows per lane count: "drawn" runs the whole frame with the renderer's frame of the
// empty scene; "schedule" runs it without the camera, so the renderer's frame is skipped and what is
// left is the game's own schedule (set-up steps, three flushes, the module schedules).
//
// The game runs on the benchmark's lane group over the stand-in GPU device, one game (world,
// renderer, state block) for the run, made on first use.
#include <stdlib.h>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_types.h"
#include "dravella/dravella.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/host/kx_engine.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "os/os_audio.h"

namespace {

struct BenchGame {
    KxApp app;
    DvGameState* state;
};

void game_init_lane(void* user, u32 lane, u32 lanes) {
    (void)lane;
    (void)lanes;
    dravella_init(&((BenchGame*)user)->app);
}

void game_frame_lane(void* user, u32 lane, u32 lanes) {
    (void)lane;
    (void)lanes;
    BenchGame* game = (BenchGame*)user;
    dravella_frame(&game->app);
    tctx_reset_scratch();
    lane_barrier_all(tctx_get());
}

// What the engine frame does around the game on every lane: the lanes meet after the game's
// frame (the frame-start meeting is the lane group's own hand-over).
void bare_frame_lane(void* user, u32 lane, u32 lanes) {
    (void)user;
    (void)lane;
    (void)lanes;
    tctx_reset_scratch();
    lane_barrier_all(tctx_get());
}

// One game for the run, made on four lanes (each game holds a renderer with its targets on the one
// device, whose descriptor pools the whole suite shares): the 1-lane rows run the same world on a
// 1-lane group. The drawn rows run first with the camera, then the camera is deleted for the
// schedule rows; a drawn row asked for after that returns null.
BenchGame* g_game;
bool g_game_released;

BenchGame* bench_game(bool drawn) {
    BenchGame*& game = g_game;
    if (g_game_released) return nullptr;
    if (!game) {
        if (!bench_gpu_device_start(640, 360)) return nullptr;
        bench_type_tables();
        game = new BenchGame();
        game->app.width = 640;
        game->app.height = 360;
        game->app.dpr = 1.0f;
        game->app.headless = 1;
        game->state = (DvGameState*)calloc(1, sizeof(DvGameState));
        game->app.game_state = game->state;
        game->app.game_state_size = sizeof(DvGameState);
        kx_app_set(&game->app);
        bench_lanes_run(bench_lanes(4), game_init_lane, game);
    }
    EcsWorld* w = game->state->world;
    const EcsEntity camera = ecs_query_get_singleton_entity(game->state->camera_query);
    if (drawn) return camera ? game : nullptr;
    if (camera) ecs_entity_delete(w, camera);
    return game;
}

// Once the game's rows are done its renderer gives back its GPU objects (the benchmarks after it
// make renderers of their own on the same device) and its audio output stops (benchmarks after it
// may start one); the rest of the game is left as it is.
void bench_game_release(const benchmark::State&) {
    if (!g_game || g_game_released) return;
    g_game_released = true;
    const u32 hash = fnv1a32_cstr("RendererState");
    KxApp* app = &g_game->app;
    for (u32 i = 0; i < app->systems.count; ++i)
        if (app->systems.entries[i].name_hash == hash && app->systems.entries[i].pointer)
            renderer_shutdown((RendererState*)app->systems.entries[i].pointer);
    os_audio_test_shutdown();
}

void run_frames(benchmark::State& state, BenchLaneFn fn, BenchGame* game, u32 lanes) {
    BenchLaneGroup* group = bench_lanes(lanes);
    // Past the one-off work: pipeline compiles, the first registrations, the camera rig binding.
    for (u32 i = 0; i < 8; ++i) {
        gpu_begin_frame();
        bench_lanes_run(group, fn, game);
        gpu_end_frame();
        gpu_compile_jobs_wait();
    }
    BenchWall wall;
    for (auto _ : state) {
        if (game) game->app.dt = 1.0f / 60.0f;
        gpu_begin_frame();
        bench_lanes_run(group, fn, game);
        gpu_end_frame();
    }
    state.SetItemsProcessed(state.iterations());
    const char* row = state.range(1) ? "drawn" : "schedule";
    char key[64];
    __builtin_snprintf(key, sizeof key, "game_frame/%s/%u", row, lanes);
    bench_ratio(state, key, fn == bare_frame_lane ? BENCH_PEER : BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_GameFrame(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchGame* game = bench_game(state.range(1) != 0);
    if (!game) {
        state.SkipWithError("the stand-in GPU device did not start, the game was released, or a schedule row already took the camera");
        return;
    }
    kx_app_set(&game->app);
    run_frames(state, game_frame_lane, game, lanes);
}

void BM_BareEngineFrame(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    if (!bench_gpu_device_start(640, 360)) {
        state.SkipWithError("the stand-in GPU device did not start");
        return;
    }
    run_frames(state, bare_frame_lane, nullptr, lanes);
}

BENCHMARK(BM_GameFrame)->ArgNames({"lanes", "drawn"})->Args({1, 1})->Args({4, 1})->Args({1, 0})->Args({4, 0})->UseRealTime();
BENCHMARK(BM_BareEngineFrame)->Setup(bench_game_release)->ArgNames({"lanes", "drawn"})->Args({1, 1})->Args({4, 1})->Args({1, 0})->Args({4, 0})->UseRealTime();

}  // namespace
