// Route queries on a built circuit: eight pods driving 10,000 fixed steps of KESH DUNES (two of
// them through the shortcuts), each step asking for its nearest route point.
//
// - Hinted: dv_route_nearest with the pod's last hit as the hint, against a plain loop that scans
//   the same windows (the main road's 2 ceil(40 / spacing) + 1 samples with the two segment
//   projections, and each shortcut's segments within 75 m of the hint). Target: within 1.5x.
// - Unhinted: dv_route_nearest without a hint (a coarse pass and a refinement), against a scan of
//   every main-road sample and every shortcut segment, over 1,000 steps.
#include <float.h>
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "bench_dv_track.h"
#include "dravella/dv_track.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

namespace {

enum { ROUTE_PODS = 8, ROUTE_STEPS = 10000, ROUTE_FULL_STEPS = 1000 };

struct RouteScene {
    DvTrack track;
    std::vector<f32> x, z;  // step-major: [step * ROUTE_PODS + pod]
};

const RouteScene& route_scene() {
    static RouteScene* s = nullptr;
    if (s) return *s;
    s = new RouteScene();
    static ThreadContext context;
    ThreadContext* before = tctx_get();
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&context);
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    bench_kesh_dunes_track(&s->track, &a);
    tctx_install(before);

    s->x.resize(ROUTE_STEPS * ROUTE_PODS);
    s->z.resize(ROUTE_STEPS * ROUTE_PODS);
    for (u32 p = 0; p < ROUTE_PODS; ++p) {
        f32 speed = (60.0f + 4.0f * (f32)p) / 120.0f;
        u32 route = p >= 6 ? p - 5 : 0;
        f32 d = route ? s->track.shortcuts[route - 1].start - 200.0f : (f32)p * 0.125f * s->track.lap_length;
        for (u32 k = 0; k < ROUTE_STEPS; ++k, d += speed) {
            DvTrackSample at = dv_route_sample(&s->track, d, route);
            f32 off = 9.0f * sinf(0.01f * (f32)k + (f32)p);
            s->x[k * ROUTE_PODS + p] = at.x + off * at.side_x;
            s->z[k * ROUTE_PODS + p] = at.z + off * at.side_z;
        }
    }
    return *s;
}

u32 wrap_index(i64 i, u32 n) { return (u32)(((i % (i64)n) + (i64)n) % (i64)n); }

f32 segment_d2(f32 x0, f32 z0, f32 x1, f32 z1, f32 x, f32 z) {
    f32 sx = x1 - x0, sz = z1 - z0, s2 = sx * sx + sz * sz;
    f32 u = s2 == 0.0f ? 0.0f : ((x - x0) * sx + (z - z0) * sz) / s2;
    u = u < 0.0f ? 0.0f : u > 1.0f ? 1.0f : u;
    f32 px = x0 + u * sx - x, pz = z0 + u * sz - z;
    return px * px + pz * pz;
}

// The peer: the same search written as one plain loop per road, returning the best squared
// distance and the main-road sample to hint with next.
f32 peer_nearest(const DvTrack* t, f32 x, f32 z, i64 lo, i64 hi, u32* sample) {
    u32 n = t->count, best_i = 0;
    f32 best = FLT_MAX;
    for (i64 i = lo; i <= hi; ++i) {
        u32 k = wrap_index(i, n);
        f32 dx = x - t->x[k], dz = z - t->z[k], d = dx * dx + dz * dz;
        if (d < best) best = d, best_i = k;
    }
    u32 a = wrap_index((i64)best_i - 1, n), b = wrap_index((i64)best_i + 1, n);
    f32 d2 = segment_d2(t->x[a], t->z[a], t->x[best_i], t->z[best_i], x, z);
    f32 d3 = segment_d2(t->x[best_i], t->z[best_i], t->x[b], t->z[b], x, z);
    best = d2 < d3 ? d2 : d3;
    *sample = best_i;
    bool full = hi - lo + 1 >= (i64)n;
    i64 w = (i64)ceilf(75.0f / t->spacing), h = (lo + hi) / 2;
    for (u32 r = 0; r < t->shortcut_count; ++r) {
        const DvTrackShortcut& s = t->shortcuts[r];
        i64 slo = full ? s.first : (h - w > (i64)s.first ? h - w : (i64)s.first);
        i64 shi = full ? s.last : (h + w < (i64)s.last ? h + w : (i64)s.last);
        for (i64 i = slo; i < shi; ++i) {
            const DvTrackSample& P = s.samples[i - s.first];
            const DvTrackSample& Q = s.samples[i + 1 - s.first];
            f32 d = segment_d2(P.x, P.z, Q.x, Q.z, x, z);
            if (d < best) best = d, *sample = (u32)i;
        }
    }
    return best;
}

void BM_RouteNearestHinted(benchmark::State& state) {
    const RouteScene& s = route_scene();
    i32 hints[ROUTE_PODS];
    f32 sink = 0.0f;
    BenchWall wall;
    for (auto _ : state) {
        for (u32 p = 0; p < ROUTE_PODS; ++p) hints[p] = dv_route_nearest(&s.track, s.x[p], s.z[p], -1).sample;
        for (u32 k = 0; k < ROUTE_STEPS; ++k)
            for (u32 p = 0; p < ROUTE_PODS; ++p) {
                DvRouteHit h = dv_route_nearest(&s.track, s.x[k * ROUTE_PODS + p], s.z[k * ROUTE_PODS + p], hints[p]);
                hints[p] = (i32)h.sample;
                sink += h.distance;
            }
    }
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "route_nearest_hinted", BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_RouteNearestHintedPeer(benchmark::State& state) {
    const RouteScene& s = route_scene();
    const DvTrack* t = &s.track;
    i64 w = (i64)ceilf(40.0f / t->spacing);
    u32 hints[ROUTE_PODS];
    f32 sink = 0.0f;
    BenchWall wall;
    for (auto _ : state) {
        for (u32 p = 0; p < ROUTE_PODS; ++p) peer_nearest(t, s.x[p], s.z[p], 0, t->count - 1, &hints[p]);
        for (u32 k = 0; k < ROUTE_STEPS; ++k)
            for (u32 p = 0; p < ROUTE_PODS; ++p)
                sink += peer_nearest(t, s.x[k * ROUTE_PODS + p], s.z[k * ROUTE_PODS + p], (i64)hints[p] - w,
                                     (i64)hints[p] + w, &hints[p]);
    }
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "route_nearest_hinted", BENCH_PEER, wall.seconds_per_iteration(state));
}

void BM_RouteNearestFull(benchmark::State& state) {
    const RouteScene& s = route_scene();
    f32 sink = 0.0f;
    BenchWall wall;
    for (auto _ : state)
        for (u32 k = 0; k < ROUTE_FULL_STEPS * ROUTE_PODS; ++k) sink += dv_route_nearest(&s.track, s.x[k], s.z[k], -1).distance;
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "route_nearest_full", BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_RouteNearestFullPeer(benchmark::State& state) {
    const RouteScene& s = route_scene();
    u32 sample = 0;
    f32 sink = 0.0f;
    BenchWall wall;
    for (auto _ : state)
        for (u32 k = 0; k < ROUTE_FULL_STEPS * ROUTE_PODS; ++k)
            sink += peer_nearest(&s.track, s.x[k], s.z[k], 0, s.track.count - 1, &sample);
    benchmark::DoNotOptimize(sink);
    bench_ratio(state, "route_nearest_full", BENCH_PEER, wall.seconds_per_iteration(state));
}

}  // namespace

BENCHMARK(BM_RouteNearestHintedPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RouteNearestHinted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RouteNearestFullPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RouteNearestFull)->Unit(benchmark::kMillisecond)->UseRealTime();
