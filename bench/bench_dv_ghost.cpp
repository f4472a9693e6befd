// Saving a full time-trial ghost (4800 samples, 240 s of lap) as the game does at the end of a
// frame: kxtext into a growing builder, then the atomic write (temporary file, flushed, moved over
// the ghost). The peer formats the same floats with snprintf ("%.9g", enough to read each back)
// into one buffer and writes it with one write(). The ratio is the save's time over the peer's;
// the target is at most 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "dravella/dv_trial.h"
#include "lib/allocator_arena_native.h"

namespace {

// A lap around a 900 m circle with rolling height, the pod's yaw along it, a little pitch and a
// bank that settles: values with the digits a real recording has.
const DvGhostSave* bench_ghost(void) {
    static DvGhostSave* g = nullptr;
    if (g) return g;
    g = (DvGhostSave*)calloc(1, sizeof(DvGhostSave));
    g->world = 6;
    g->track_length = 5654.867f;
    g->lap = 239.95;
    g->pilot = 1;
    g->samples.count = DV_GHOST_SAMPLES;
    for (u32 i = 0; i < DV_GHOST_SAMPLES; ++i) {
        const f64 s = 0.05 * i, a = 2.0 * M_PI * s / g->lap;
        DvGhostSample& x = g->samples.items[i];
        x.position[0] = (f32)(900.0 * cos(a));
        x.position[1] = (f32)(14.0 + 3.0 * sin(3.0 * a));
        x.position[2] = (f32)(900.0 * sin(a));
        x.yaw = (f32)atan2(cos(a), -sin(a));
        x.pitch = (f32)(0.05 * cos(3.0 * a));
        x.bank = (f32)(-0.2 * exp(-0.02 * s) * sin(7.0 * a));
    }
    return g;
}

std::string bench_folder(void) {
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/bench_dv_ghost_XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
    }
    return folder;
}

void BM_GhostSave(benchmark::State& state) {
    const DvGhostSave* g = bench_ghost();
    const std::string path = bench_folder() + "/ghost_6.kxt";
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    b32 ok = 1;
    BenchWall wall;
    for (auto _ : state) {
        arena_reset(arena);
        ok &= dv_ghost_write_file(path.c_str(), g, &a);
    }
    const double seconds = wall.seconds_per_iteration(state);
    if (!ok) state.SkipWithError("the ghost was not saved");
    bench_ratio(state, "ghost/save", BENCH_OURS, seconds);
    arena_destroy(arena);
}

void BM_GhostSnprintfWrite(benchmark::State& state) {
    const DvGhostSave* g = bench_ghost();
    const std::string path = bench_folder() + "/ghost_peer.txt";
    std::vector<char> buf(DV_GHOST_SAMPLES * 6 * 24 + 256);
    b32 ok = 1;
    BenchWall wall;
    for (auto _ : state) {
        char* p = buf.data();
        char* end = p + buf.size();
        p += snprintf(p, (size_t)(end - p), "%u %.9g %.17g %u %u\n", g->world, g->track_length, g->lap, g->pilot,
                      g->samples.count);
        for (u32 i = 0; i < g->samples.count; ++i) {
            const DvGhostSample& s = g->samples.items[i];
            p += snprintf(p, (size_t)(end - p), "%.9g %.9g %.9g %.9g %.9g %.9g\n", s.position[0], s.position[1],
                          s.position[2], s.yaw, s.pitch, s.bank);
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const ssize_t n = p - buf.data();
        ok &= fd >= 0 && write(fd, buf.data(), (size_t)n) == n;
        if (fd >= 0) close(fd);
    }
    const double seconds = wall.seconds_per_iteration(state);
    if (!ok) state.SkipWithError("the peer's file was not written");
    bench_ratio(state, "ghost/save", BENCH_PEER, seconds);
}

BENCHMARK(BM_GhostSnprintfWrite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GhostSave)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
