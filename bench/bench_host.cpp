// The engine frame with the game's frame hook on 4 lanes, against a plain loop whose 4 threads
// cross the same two lane barriers per frame. The game renders, so the engine runs over the stand-in
// GPU device (run mode 1); its world is empty, and bench_game_frame.cpp measures the game's share.
// kx_init starts a device of its own: when another benchmark's device already serves the run, the
// engine is not started and the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <thread>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "lib/lanes.h"

namespace {

const u32 kBenchLanes = 4;

bool bench_engine_start(void) {
    static bool started = [] {
        if (gpu_device()) return false;
        static char folder[] = "/tmp/kx_bench_host_XXXXXX";
        if (mkdtemp(folder)) setenv("LOCALAPPDATA", folder, 1);
        static char a0[] = "bench", a1[] = "--lanes", a2[] = "4";
        static char* argv[] = {a0, a1, a2, nullptr};
        os_set_args(3, argv);
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        KxInitDesc desc = {};
        desc.width = 1280;
        desc.height = 720;
        desc.dpi_scale = 1.0f;
        desc.headless = 1;
        desc.temp_arena_size = 1 << 20;
        return kx_init(&desc) != 0;
    }();
    return started;
}

void BM_KxFrameEmptyHook(benchmark::State& state) {
    if (!bench_engine_start()) {
        state.SkipWithError("the engine did not start (a stand-in GPU device was already taken)");
        return;
    }
    for (auto _ : state) kx_frame(0.001f);
    state.SetItemsProcessed(state.iterations());
}

LaneBarrier g_loop_barrier;
volatile u32 g_loop_run;

// The lanes' side of the plain loop: the frame-start wait, then the all-lane wait.
void loop_lane(void) {
    for (;;) {
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
        if (!__atomic_load_n(&g_loop_run, __ATOMIC_ACQUIRE)) break;
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    }
}

void BM_TwoBarrierLoop(benchmark::State& state) {
    __atomic_store_n(&g_loop_run, 1, __ATOMIC_RELEASE);
    std::vector<std::thread> lanes;
    for (u32 i = 1; i < kBenchLanes; ++i) lanes.emplace_back(loop_lane);
    for (auto _ : state) {
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    }
    __atomic_store_n(&g_loop_run, 0, __ATOMIC_RELEASE);
    lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    for (std::thread& t : lanes) t.join();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KxFrameEmptyHook)->UseRealTime();
BENCHMARK(BM_TwoBarrierLoop)->UseRealTime();

}  // namespace
