// Lane barrier crossings against std::barrier, and the per-task cost of the task runtime against
// calling the same task functions in a plain loop. Four threads each.
#include <benchmark/benchmark.h>

#include <barrier>
#include <thread>

#include "lib/lanes.h"
#include "lib/multicore_runtime.h"

namespace {

const int kBenchLanes = 4;

LaneBarrier g_lane_barrier;

void BM_LaneBarrierCrossing(benchmark::State& state) {
    for (auto _ : state) lane_barrier_wait_all(&g_lane_barrier, kBenchLanes);
    state.SetItemsProcessed(state.iterations());
}

std::barrier<>* g_std_barrier = new std::barrier<>(kBenchLanes);

void BM_StdBarrierCrossing(benchmark::State& state) {
    for (auto _ : state) g_std_barrier->arrive_and_wait();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LaneBarrierCrossing)->Threads(kBenchLanes)->UseRealTime();
BENCHMARK(BM_StdBarrierCrossing)->Threads(kBenchLanes)->UseRealTime();

// Task runtime: lane 0 adds a graph of `count` tiny tasks, then every lane runs the queue and the
// lanes meet at a barrier, as the frame's lanes do between two uses of one queue.
struct BenchTaskQueue {
    Arena* arena;
    Allocator alloc;
    MCRTaskQueue queue;
    LaneBarrier barrier;
    ThreadContext contexts[kBenchLanes];
    bool made[kBenchLanes];
};

BenchTaskQueue* bench_task_queue() {
    static BenchTaskQueue* q = [] {
        BenchTaskQueue* b = new BenchTaskQueue();
        b->arena = arena_create(KX_MB(64), KX_KB(64));
        allocator_from_arena(&b->alloc, b->arena);
        mcr_queue_create(&b->queue, &b->alloc, 4096);
        return b;
    }();
    return q;
}

u64 g_task_sink[64 * 8];

void bench_task(void* user) {
    u64* slot = &g_task_sink[((uintptr_t)user & 63) * 8];
    __atomic_fetch_add(slot, 1, __ATOMIC_RELAXED);
}

void bench_install_lane(BenchTaskQueue* b, u32 lane) {
    if (!b->made[lane]) {
        tctx_create(&b->contexts[lane], lane, kBenchLanes, &b->barrier, nullptr, KX_MB(8), KX_KB(64));
        b->made[lane] = true;
    }
    tctx_install(&b->contexts[lane]);
}

void BM_TaskRuntimeIndependentTasks(benchmark::State& state) {
    BenchTaskQueue* b = bench_task_queue();
    const u32 lane = (u32)state.thread_index();
    const u32 count = (u32)state.range(0);
    bench_install_lane(b, lane);
    for (auto _ : state) {
        if (lane == 0)
            for (u32 i = 0; i < count; ++i) mcr_queue_add_task(&b->queue, bench_task, (void*)(uintptr_t)i, nullptr, 0);
        mcr_queue_run(&b->queue);
        // No lane may enter the next run before slot 0 has reset the queue.
        lane_barrier_wait_all(&b->barrier, kBenchLanes);
    }
    if (lane == 0) state.SetItemsProcessed(state.iterations() * count);
    tctx_install(nullptr);
}

void BM_TaskRuntimeChain(benchmark::State& state) {
    BenchTaskQueue* b = bench_task_queue();
    const u32 lane = (u32)state.thread_index();
    const u32 count = (u32)state.range(0);
    bench_install_lane(b, lane);
    for (auto _ : state) {
        if (lane == 0)
            for (u32 i = 0; i < count; ++i) {
                MCRTaskHandle dep = (MCRTaskHandle)(i - 1);
                mcr_queue_add_task(&b->queue, bench_task, (void*)(uintptr_t)i, &dep, i ? 1 : 0);
            }
        mcr_queue_run(&b->queue);
        // No lane may enter the next run before slot 0 has reset the queue.
        lane_barrier_wait_all(&b->barrier, kBenchLanes);
    }
    if (lane == 0) state.SetItemsProcessed(state.iterations() * count);
    tctx_install(nullptr);
}

void BM_PlainLoopSameTasks(benchmark::State& state) {
    const u32 count = (u32)state.range(0);
    for (auto _ : state)
        for (u32 i = 0; i < count; ++i) bench_task((void*)(uintptr_t)i);
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_TaskRuntimeIndependentTasks)->Arg(4096)->Threads(kBenchLanes)->UseRealTime();
BENCHMARK(BM_TaskRuntimeChain)->Arg(4096)->Threads(kBenchLanes)->UseRealTime();
BENCHMARK(BM_PlainLoopSameTasks)->Arg(4096);

}  // namespace
