// Trail tessellation: trail_tessellate_strips over 32 trails of 64 samples (curving, camera-facing,
// adaptive record counts), against a plain loop that writes the same number of records by linear
// interpolation between the samples. The peer writes every field of the same records but does
// not do the same work: it does not smooth the path, face the camera or keep the ribbon from
// twisting. The ratio (tessellation time over the peer's) is the price of those.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include "bench_common.h"
#include "engine/rendering/features/trails/trail_tessellate.h"
#include "lib/thread_context.h"

namespace bench_trails {

enum : u32 { TRAILS = 32, SAMPLES = 64, REGION = 2048 };

void install_context() {
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&context);
    }
}

// Trail t: a helix segment around the eye, each trail at its own radius and phase.
const std::vector<TrailSample>& histories() {
    static std::vector<TrailSample> all = [] {
        std::vector<TrailSample> v(TRAILS * SAMPLES);
        for (u32 t = 0; t < TRAILS; ++t)
            for (u32 i = 0; i < SAMPLES; ++i) {
                TrailSample& s = v[t * SAMPLES + i];
                f32 a = 0.08f * (f32)i + 0.3f * (f32)t;
                s.position = v3{(5.0f + t) * cosf(a), 0.05f * (f32)i, (5.0f + t) * sinf(a)};
                s.width = 0.5f + 0.01f * (f32)i;
                s.color = v4{1.0f, 0.5f, 0.25f, 1.0f - (f32)i / (f32)SAMPLES};
            }
        return v;
    }();
    return all;
}

TrailStripParams params() {
    TrailStripParams p = {};
    p.eye = v3{0, 2, 0};
    p.orientation = 0;
    return p;
}

u32 tessellate_all(TrailGpuSample* out) {
    const std::vector<TrailSample>& h = histories();
    TrailStripParams p = params();
    u32 total = 0;
    for (u32 t = 0; t < TRAILS; ++t) total += trail_tessellate_strips(&h[t * SAMPLES], SAMPLES, &p, out + t * REGION, REGION).count;
    return total;
}

void BM_TrailTessellateStrips(benchmark::State& state) {
    install_context();
    std::vector<TrailGpuSample> out(TRAILS * REGION);
    u32 records = 0;
    BenchWall wall;
    for (auto _ : state) {
        records = tessellate_all(out.data());
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "trails/32_trails_64_samples", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["records"] = (double)records;
}
BENCHMARK(BM_TrailTessellateStrips)->UseRealTime();

// The peer: the same record count per trail, each record a linear blend of two samples.
void BM_TrailLinearPeer(benchmark::State& state) {
    install_context();
    std::vector<TrailGpuSample> out(TRAILS * REGION);
    std::vector<u32> counts(TRAILS);
    {
        const std::vector<TrailSample>& h = histories();
        TrailStripParams p = params();
        for (u32 t = 0; t < TRAILS; ++t) counts[t] = trail_tessellate_strips(&h[t * SAMPLES], SAMPLES, &p, out.data(), REGION).count;
    }
    const std::vector<TrailSample>& h = histories();
    u32 records = 0;
    for (u32 t = 0; t < TRAILS; ++t) records += counts[t];
    BenchWall wall;
    for (auto _ : state) {
        for (u32 t = 0; t < TRAILS; ++t) {
            const TrailSample* s = &h[t * SAMPLES];
            TrailGpuSample* o = &out[t * REGION];
            u32 n = counts[t];
            for (u32 w = 0; w < n; ++w) {
                f32 at = (f32)w * (f32)(SAMPLES - 1) / (f32)(n - 1);
                u32 i = (u32)at;
                if (i >= SAMPLES - 1) i = SAMPLES - 2;
                f32 f = at - (f32)i;
                const TrailSample& a = s[i];
                const TrailSample& b = s[i + 1];
                o[w].position = v3_madd(a.position, v3_sub(b.position, a.position), f);
                o[w].u = (f32)w / (f32)(n - 1);
                f32 half = 0.5f * (a.width + (b.width - a.width) * f);
                o[w].side = v3{0.0f, half, 0.0f};
                o[w].pad = 0.0f;
                o[w].color = v4{a.color.x + (b.color.x - a.color.x) * f, a.color.y + (b.color.y - a.color.y) * f,
                                a.color.z + (b.color.z - a.color.z) * f, a.color.w + (b.color.w - a.color.w) * f};
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "trails/32_trails_64_samples", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["records"] = (double)records;
}
BENCHMARK(BM_TrailLinearPeer)->UseRealTime();

}  // namespace bench_trails
