// Lane barrier crossings against std::barrier, and the task runtime against the same task
// functions called without it. Every benchmark runs its lanes from one timing thread (bench_lanes)
// and reports the wall time of one iteration; Arg is the lane count, and each pair is run on the
// same lanes, so the cost of starting the lanes and waiting for the last one is on both sides.
//
// Barrier: one iteration is 1000 crossings by every lane, of the lanes' own barrier
// (lane_barrier_all_current) or of a std::barrier of as many threads.
// Task runtime: lane 0 adds a graph of 4096 tiny tasks, then every lane runs the queue. The peer
// calls the same task functions on the same lanes without a runtime: the independent tasks split
// into even shares (the best any scheduler can do with equal tasks), the chain in order on lane 0
// (a chain runs one task at a time whatever runs it).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <barrier>

#include "bench_common.h"
#include "lib/lanes.h"
#include "lib/multicore_runtime.h"

namespace {

const u32 kCrossings = 1000, kTasks = 4096;

void lane_crossings(void*, u32, u32) {
    for (u32 i = 0; i < kCrossings; ++i) lane_barrier_all_current();
}

void std_crossings(void* user, u32, u32) {
    std::barrier<>* b = (std::barrier<>*)user;
    for (u32 i = 0; i < kCrossings; ++i) b->arrive_and_wait();
}

std::barrier<>* std_barrier(u32 lanes) {
    static std::barrier<>* barriers[BENCH_MAX_LANES + 1];
    if (!barriers[lanes]) barriers[lanes] = new std::barrier<>(lanes);
    return barriers[lanes];
}

void crossings(benchmark::State& state, BenchRole role) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    const BenchLaneFn fn = role == BENCH_OURS ? lane_crossings : std_crossings;
    void* user = role == BENCH_OURS ? nullptr : std_barrier(g->lanes);
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, fn, user);
    const double s = wall.seconds_per_iteration(state);
    char key[64];
    snprintf(key, sizeof key, "lanes/barrier_%u_crossings/%u", (u32)kCrossings, lanes);
    bench_ratio(state, key, role, s);
    state.counters["ns_per_crossing"] = s * 1e9 / kCrossings;
    state.SetItemsProcessed(state.iterations() * kCrossings);
}

void BM_LaneBarrierCrossing(benchmark::State& state) { crossings(state, BENCH_OURS); }
void BM_StdBarrierCrossing(benchmark::State& state) { crossings(state, BENCH_PEER); }

BENCHMARK(BM_LaneBarrierCrossing)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_StdBarrierCrossing)->Arg(2)->Arg(4)->UseRealTime();

// One queue for every lane count: a run ends on all lanes before bench_lanes_run returns, so the
// next iteration's lanes enter only after slot 0 has reset the queue.
MCRTaskQueue* bench_task_queue() {
    static MCRTaskQueue* q = [] {
        static Allocator alloc;
        allocator_from_arena(&alloc, arena_create(KX_MB(64), KX_KB(64)));
        static MCRTaskQueue queue;
        return mcr_queue_create(&queue, &alloc, kTasks);
    }();
    return q;
}

u64 g_task_sink[64 * 8];

void bench_task(void* user) {
    u64* slot = &g_task_sink[((uintptr_t)user & 63) * 8];
    __atomic_fetch_add(slot, 1, __ATOMIC_RELAXED);
}

void runtime_independent(void* user, u32 lane, u32) {
    MCRTaskQueue* q = (MCRTaskQueue*)user;
    if (lane == 0)
        for (u32 i = 0; i < kTasks; ++i) mcr_queue_add_task(q, bench_task, (void*)(uintptr_t)i, nullptr, 0);
    mcr_queue_run(q);
}

void runtime_chain(void* user, u32 lane, u32) {
    MCRTaskQueue* q = (MCRTaskQueue*)user;
    if (lane == 0)
        for (u32 i = 0; i < kTasks; ++i) {
            MCRTaskHandle dep = (MCRTaskHandle)(i - 1);
            mcr_queue_add_task(q, bench_task, (void*)(uintptr_t)i, &dep, i ? 1 : 0);
        }
    mcr_queue_run(q);
}

void plain_independent(void*, u32 lane, u32 lanes) {
    const u64 range = lane_range(lane, lanes, kTasks);
    for (u32 i = (u32)range; i < (u32)(range >> 32); ++i) bench_task((void*)(uintptr_t)i);
}

void plain_chain(void*, u32 lane, u32) {
    if (lane == 0)
        for (u32 i = 0; i < kTasks; ++i) bench_task((void*)(uintptr_t)i);
}

void tasks(benchmark::State& state, const char* name, BenchRole role, BenchLaneFn fn) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    MCRTaskQueue* q = bench_task_queue();
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, fn, q);
    const double s = wall.seconds_per_iteration(state);
    char key[64];
    snprintf(key, sizeof key, "lanes/%s_%u/%u", name, (u32)kTasks, lanes);
    bench_ratio(state, key, role, s);
    state.counters["ns_per_task"] = s * 1e9 / kTasks;
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TaskRuntimeIndependentTasks(benchmark::State& state) {
    tasks(state, "independent_tasks", BENCH_OURS, runtime_independent);
}
void BM_PlainSplitIndependentTasks(benchmark::State& state) {
    tasks(state, "independent_tasks", BENCH_PEER, plain_independent);
}
void BM_TaskRuntimeChain(benchmark::State& state) { tasks(state, "task_chain", BENCH_OURS, runtime_chain); }
void BM_PlainLoopChain(benchmark::State& state) { tasks(state, "task_chain", BENCH_PEER, plain_chain); }

BENCHMARK(BM_TaskRuntimeIndependentTasks)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_PlainSplitIndependentTasks)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_TaskRuntimeChain)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_PlainLoopChain)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
