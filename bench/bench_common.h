// What every benchmark file shares: lane groups driven from one timing thread, wall-clock timing of
// a benchmark's loop, and the ratio a benchmark is judged by.
//
// Lanes. A multi-lane benchmark runs on one Google Benchmark thread, `Arg(lanes)`, `UseRealTime()`:
// each iteration calls bench_lanes_run, which hands a function to the group's lanes (the timing
// thread is lane 0) and returns when every lane has finished it, so the time reported is the wall
// time of one iteration. Google Benchmark's `Threads(n)` is not used: it reports each thread's share
// of the wall time.
//
// Ratios. A peer benchmark is registered before the project's one and records its wall time per
// iteration with bench_ratio_record; the project's benchmark reports `ratio` = its own time over the
// peer's (below 1: the project is faster). The suite's output then reads as a table of ratios.
#pragma once
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/lanes.h"
#include "lib/thread_context.h"

enum { BENCH_MAX_LANES = 8 };

typedef void (*BenchLaneFn)(void* user, u32 lane, u32 lanes);

struct BenchLaneGroup {
    u32 lanes;
    LaneBarrier barrier;
    ThreadContext contexts[BENCH_MAX_LANES];
    std::thread workers[BENCH_MAX_LANES];
    std::atomic<u32> generation;
    std::atomic<u32> running;
    BenchLaneFn fn;
    void* user;
};

inline void bench_lane_worker(BenchLaneGroup* g, u32 lane) {
    tctx_install(&g->contexts[lane]);
    u32 seen = 0;
    for (;;) {
        // Spin a little (iterations follow each other closely), then sleep on the generation word.
        u32 now = g->generation.load(std::memory_order_acquire);
        for (u32 spin = 0; now == seen && spin < 20000; ++spin) {
            __builtin_ia32_pause();
            now = g->generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            g->generation.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = now;
        g->fn(g->user, lane, g->lanes);
        if (g->running.fetch_sub(1, std::memory_order_acq_rel) == 1) g->running.notify_one();
    }
}

// The group of `lanes` lanes (1 to 8), made on first use and kept for the whole run.
inline BenchLaneGroup* bench_lanes(u32 lanes) {
    static BenchLaneGroup* groups[BENCH_MAX_LANES + 1];
    if (lanes < 1) lanes = 1;
    if (lanes > BENCH_MAX_LANES) lanes = BENCH_MAX_LANES;
    if (!groups[lanes]) {
        BenchLaneGroup* g = new BenchLaneGroup();
        g->lanes = lanes;
        for (u32 i = 0; i < lanes; ++i)
            tctx_create(&g->contexts[i], i, lanes, &g->barrier, nullptr, KX_MB(64), KX_KB(64));
        for (u32 i = 1; i < lanes; ++i) {
            g->workers[i] = std::thread(bench_lane_worker, g, i);
            g->workers[i].detach();
        }
        groups[lanes] = g;
    }
    return groups[lanes];
}

// Runs fn(user, lane, lanes) on every lane of the group and returns when all have finished. The
// calling thread is lane 0 with the group's context installed for the call; whatever context it
// had before is put back.
inline void bench_lanes_run(BenchLaneGroup* g, BenchLaneFn fn, void* user) {
    ThreadContext* before = tctx_get();
    g->fn = fn;
    g->user = user;
    g->running.store(g->lanes - 1, std::memory_order_relaxed);
    if (g->lanes > 1) {
        g->generation.fetch_add(1, std::memory_order_acq_rel);
        g->generation.notify_all();
    }
    tctx_install(&g->contexts[0]);
    fn(user, 0, g->lanes);
    for (u32 left = g->running.load(std::memory_order_acquire), spin = 0; left != 0;
         left = g->running.load(std::memory_order_acquire)) {
        if (++spin < 20000) __builtin_ia32_pause();
        else g->running.wait(left, std::memory_order_acquire);
    }
    tctx_install(before);
}

// Installs lane 0's context of the group on the calling thread without running anything (for
// setting up state that lane 0 owns); returns what was installed before.
inline ThreadContext* bench_lanes_install_main(BenchLaneGroup* g) {
    ThreadContext* before = tctx_get();
    tctx_install(&g->contexts[0]);
    return before;
}

// Wall time of a benchmark's timed loop: start it right before `for (auto _ : state)` and read it
// right after; the pauses of the loop are included, so keep set-up out of the loop.
struct BenchWall {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double seconds_per_iteration(const benchmark::State& state) const {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return state.iterations() ? s / (double)state.iterations() : 0.0;
    }
};

inline double* bench_ratio_slot(const char* key) {
    struct Entry {
        const char* key;
        double seconds;
    };
    static Entry entries[256];
    static u32 count;
    for (u32 i = 0; i < count; ++i)
        if (__builtin_strcmp(entries[i].key, key) == 0) return &entries[i].seconds;
    if (count == 256) return nullptr;
    entries[count] = Entry{key, 0.0};
    return &entries[count++].seconds;
}

// The peer's wall time per iteration under `key`.
inline void bench_ratio_record(const char* key, double seconds_per_iteration) {
    if (double* s = bench_ratio_slot(key)) *s = seconds_per_iteration;
}

// Sets the `ratio` counter: our time per iteration over the peer's recorded under `key` (the
// work per iteration must be the same, or `scale` says how many peer iterations ours is worth).
// Without a recorded peer (the peer filtered out) nothing is set.
inline void bench_ratio_report(benchmark::State& state, const char* key, double seconds_per_iteration,
                               double scale = 1.0) {
    double* peer = bench_ratio_slot(key);
    if (!peer || *peer <= 0.0 || seconds_per_iteration <= 0.0) return;
    state.counters["ratio"] = benchmark::Counter(seconds_per_iteration / (*peer * scale));
}
