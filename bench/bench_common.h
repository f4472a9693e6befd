// What every benchmark file shares: lane groups driven from one timing thread, wall-clock timing of
// a benchmark's loop, and the ratio a benchmark is judged by.
//
// Lanes. A multi-lane benchmark runs on one Google Benchmark thread, `Arg(lanes)`, `UseRealTime()`:
// each iteration calls bench_lanes_run, which hands a function to the group's lanes (the timing
// thread is lane 0) and returns when every lane has finished it, so the time reported is the wall
// time of one iteration. Google Benchmark's `Threads(n)` is not used: it reports each thread's share
// of the wall time.
//
// Ratios. The project's benchmark and its peer each record their wall time per iteration under one
// key with bench_ratio; whichever runs second reports `ratio` = the project's time over the peer's
// (below 1: the project is faster). The suite's output then reads as a table of ratios.
#pragma once
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/lanes.h"
#include "lib/thread_context.h"

enum { BENCH_MAX_LANES = 8 };

typedef void (*BenchLaneFn)(void* user, u32 lane, u32 lanes);

struct BenchLaneGroup {
    u32 lanes;
    LaneBarrier barrier;
    LaneScopeTable scope_table;  // the group's lanes open lane scopes of their own (the rigid-body step)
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
            tctx_create(&g->contexts[i], i, lanes, &g->barrier, &g->scope_table, KX_MB(64), KX_KB(64));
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

enum BenchRole { BENCH_PEER = 0, BENCH_OURS = 1 };

// The last wall time per iteration of each side of a pair, under a key of up to 95 bytes.
inline double* bench_ratio_slot(const char* key, BenchRole role) {
    struct Entry {
        char key[96];
        double seconds[2];
    };
    static Entry entries[512];
    static u32 count;
    for (u32 i = 0; i < count; ++i)
        if (__builtin_strncmp(entries[i].key, key, sizeof entries[i].key - 1) == 0) return &entries[i].seconds[role];
    if (count == 512) return nullptr;
    Entry* e = &entries[count++];
    __builtin_snprintf(e->key, sizeof e->key, "%s", key);
    e->seconds[0] = e->seconds[1] = 0.0;
    return &e->seconds[role];
}

// Records one side of a pair (the project's benchmark or its peer) and, when the other side has
// run, sets the `ratio` counter on this one: our time per iteration over the peer's, below 1 when
// the project is faster. `peer_per_ours` is how many peer iterations one of ours is worth when the
// two do not do the same work per iteration. Either side may run first; a side filtered out of
// the run leaves the counter unset.
inline void bench_ratio(benchmark::State& state, const char* key, BenchRole role, double seconds_per_iteration,
                        double peer_per_ours = 1.0) {
    double* mine = bench_ratio_slot(key, role);
    double* other = bench_ratio_slot(key, role == BENCH_OURS ? BENCH_PEER : BENCH_OURS);
    if (!mine || !other || seconds_per_iteration <= 0.0) return;
    *mine = seconds_per_iteration;
    if (*other <= 0.0) return;
    const double ours = role == BENCH_OURS ? *mine : *other, peer = role == BENCH_OURS ? *other : *mine;
    state.counters["ratio"] = benchmark::Counter(ours / (peer * peer_per_ours));
}

// Temporary folders. Every folder a benchmark makes lies in one folder of the run's own,
// "/tmp/kx_bench_XXXXXX", made on first use and removed as the program ends (by the process that
// made it, not by a child that exits through the same handlers). Returns "<run folder>/<what>_XXXXXX"
// made afresh, or an empty string when no folder could be made.
inline std::string bench_temp_folder(const char* what) {
    // Plain arrays: an exit handler registered before a static std::string was built would run
    // after its destructor.
    static char root[] = "/tmp/kx_bench_XXXXXX";
    static pid_t owner;
    static bool made = [] {
        if (!mkdtemp(root)) return false;
        owner = getpid();
        atexit([] {
            if (getpid() != owner) return;
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    if (!made) return std::string();
    std::string folder = std::string(root) + "/" + what + "_XXXXXX";
    return mkdtemp(folder.data()) ? folder : std::string();
}

// A quick run (KX_BENCH_QUICK set, as the suite's ctest does): benchmarks of fixed long work run
// one row of each family and report the others skipped, so the whole suite runs in little time
// while every benchmark still starts after all those before it.
inline bool bench_quick(void) {
    static const bool quick = getenv("KX_BENCH_QUICK") != nullptr;
    return quick;
}
