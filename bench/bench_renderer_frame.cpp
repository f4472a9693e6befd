// The renderer's empty frame (renderer_draw_frame with no instances and no features beyond the
// built-in ones, into an output render target) on 1 and on 4 lanes, against its floor: the same
// all-lane barrier crossings alone (the driver's three, plus the two that frame each iteration,
// where lane 0 begins and ends the GPU frame). The output is 64 by 36 pixels: the stand-in device
// executes clears in host memory, and at 1280 by 720 those memsets alone take about a millisecond.
// The lanes run from one timing thread (bench_lanes), so both time the wall clock of an iteration
// on all lanes, including the group's start and join; the ratio is the frame over its floor.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include "bench_common.h"
#include "bench_renderer_world.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"

namespace {

const u32 kFrameBarriers = 5;

struct BenchFrame {
    RendererState* renderer;
    Camera camera;
};

BenchFrame* bench_frame() {
    static BenchFrame* b = [] {
        BenchFrame* f = new BenchFrame();
        static ThreadContext setup;
        bench_renderer_setup_lane(&setup, KX_MB(8), 1280, 720);
        f->renderer = bench_renderer_offscreen(RendererInitDesc{}, "bench output", 64, 36, nullptr);
        camera_init(&f->camera, nullptr);
        tctx_install(nullptr);
        return f;
    }();
    return b;
}

void empty_frame(void* user, u32 lane, u32) {
    BenchFrame* b = (BenchFrame*)user;
    RendererDrawDesc d = {};
    d.view = &b->camera;
    if (lane == 0) gpu_begin_frame();
    lane_barrier_all_current();
    renderer_draw_frame(b->renderer, &d);
    lane_barrier_all_current();
    if (lane == 0) gpu_end_frame();
}

void frame_floor(void*, u32, u32) {
    for (u32 i = 0; i < kFrameBarriers; ++i) lane_barrier_all_current();
}

void frame_lanes(benchmark::State& state, BenchLaneFn fn, BenchRole role) {
    BenchFrame* b = bench_frame();
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, fn, b);
    char key[64];
    snprintf(key, sizeof key, "empty frame lanes:%u", lanes);
    bench_ratio(state, key, role, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations());
}

void BM_RendererEmptyFrame(benchmark::State& state) { frame_lanes(state, empty_frame, BENCH_OURS); }
void BM_RendererFrameFloor(benchmark::State& state) { frame_lanes(state, frame_floor, BENCH_PEER); }

BENCHMARK(BM_RendererEmptyFrame)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_RendererFrameFloor)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
