// Terrain heightfield builds: one build of resolution 4097 (generate, pack, the chunk with its leaves
// and finalisation on the GPU stand-in, and the static collider of 4096 x 4096 cells) run through
// the terrain systems on 1 and 4 lanes, against a plain one-thread loop that generates and packs the
// same heights in the same run.
// The flush runs on a lane group driven from the timing thread.
// Arguments: lanes, collider (the rows without a collider show what the collider build costs).
// Counters: ratio (build time / plain loop time), plain_ms.
#include <benchmark/benchmark.h>
#include <math.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/gpu/gpu_device.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"

namespace {

constexpr u32 kRes = 4097;

double seconds_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

f32 hill(u32 i, u32 row) { return sinf((f32)i * 0.011f) * cosf((f32)row * 0.013f) * 40.0f + (f32)(i + row) * 0.002f; }

void generate_row(void*, u32 row, f32* out, const TerrainHeightfield*) {
    for (u32 i = 0; i < kRes; ++i) out[i] = hill(i, row);
}

EcsTerrainHeightfieldDesc build_desc(b32 collider) {
    EcsTerrainHeightfieldDesc d = {};
    d.size_x = d.size_z = 2048;
    d.resolution = kRes;
    d.generate = generate_row;
    d.collider = collider;
    return d;
}

// The plain peer: the same heights generated into a row buffer, their range, then packed.
void plain_generate_and_pack(std::vector<f32>& rows, std::vector<u16>& packed) {
    for (u32 r = 0; r < kRes; ++r) generate_row(nullptr, r, rows.data() + (size_t)r * kRes, nullptr);
    f32 lo = rows[0], hi = rows[0];
    for (f32 h : rows) {
        lo = h < lo ? h : lo;
        hi = h > hi ? h : hi;
    }
    const f32 scale = 65535.0f / (lo < hi ? hi - lo : 1.0f);
    for (size_t s = 0; s < rows.size(); ++s) {
        const f32 q = floorf((rows[s] - lo) * scale + 0.5f);
        packed[s] = !(q >= 0.0f) ? 0 : q >= 65535.0f ? 65535 : (u16)q;
    }
}

void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 0); }

void heightfield_build(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    ThreadContext* before = bench_lanes_install_main(g);
    if (!gpu_device()) {
        if (!bench_gpu_device_start(1280, 720)) state.SkipWithError("no GPU stand-in device");
    }
    EcsWorld* w = bench_world();
    ecs_terrain_init(w);
    std::vector<f32> rows((size_t)kRes * kRes);
    std::vector<u16> packed((size_t)kRes * kRes);
    double build_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const EcsTerrainHeightfieldDesc d = build_desc((b32)state.range(1));
        double t0 = seconds_now();
        EcsEntity e = ecs_terrain_create_heightfield(w, &d);
        ecs_terrain_register_systems(w);
        bench_lanes_run(g, flush_on_lane, w);
        double t1 = seconds_now();
        if (!ecs_terrain_is_ready(w, e)) state.SkipWithError("the build did not finish in its frame");
        plain_generate_and_pack(rows, packed);
        double t2 = seconds_now();
        benchmark::DoNotOptimize(packed.data());
        ecs_entity_delete(w, e);  // releases the terrain's arena
        build_seconds += t1 - t0;
        plain_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    char key[64];
    snprintf(key, sizeof key, "heightfield_build/%u/%u", lanes, (u32)state.range(1));
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, plain_seconds / n);
    bench_ratio(state, key, BENCH_OURS, build_seconds / n);
    state.counters["plain_ms"] = benchmark::Counter(plain_seconds * 1000.0 / n);
    bench_world_release(w);
    tctx_install(before);
}

}  // namespace

BENCHMARK(heightfield_build)->Args({1, 1})->Args({4, 1})->Args({1, 0})->Args({4, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
