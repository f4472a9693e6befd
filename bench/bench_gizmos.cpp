// Gizmo build: gizmos_build of 4096 visible shapes (arrows, boxes and rings on both layers, a share
// of them transparent) on the stand-in device; and the build's far-to-near sort, a stable insertion
// sort, against std::stable_sort on the same draw lists of 16 to 4096 draws. The build sorted with
// std::stable_sort costs the build's time minus the insertion sort's plus std::stable_sort's; the
// sort benchmarks show at which list length the insertion sort stops paying. The build has no
// peer (nothing else builds these draws): it is the scale for the sort's share, with no ratio. Each
// sort length is a pair with one `ratio`: the insertion sort's time over std::stable_sort's, both
// including the refill of the pointer list.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace bench_gizmos {

GizmoSystem* gizmo_bench_system() {
    static GizmoSystem* s = nullptr;
    if (s) return s;
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&context);
    }
    log_set_min_level((i32)LogLevel::LOG_WARN);
    if (!gpu_is_initialized()) {
        bench_gpu_device_start(0, 0);
    }
    AssetSystemInitDesc ad = {};
    ad.skip_builtin = 1;
    ad.heap_reserve = KX_MB(64);
    ad.lane_heap_reserve = KX_MB(16);
    AssetSystem* assets = asset_system_create(&ad);
    gizmo_primitives_add_to_assets(assets);
    GizmoInitDesc d = {};
    d.assets = assets;
    s = gizmo_system_create(&d);
    return s;
}

Camera bench_camera() {
    Camera cam = {};
    cam.pos = v3{0, 0, 40};
    cam.rot = quat{0, 0, 0, 1};
    camera_update(&cam, 1920, 1080);
    return cam;
}

// 4096 draws: 1024 arrows (2 draws each), 1024 boxes and 1024 rings; `transparent_share` of the
// shapes in percent have alpha 0.5.
void queue_shapes(GizmoSystem* s, u32 transparent_share) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<f32> at(-10.0f, 10.0f);
    const quat q = {0, 0, 0, 1};
    const v3 half = {0.2f, 0.2f, 0.2f};
    for (u32 i = 0; i < 3072; ++i) {
        v4 color = {1, 1, 1, (i * 37 % 100) < transparent_share ? 0.5f : 1.0f};
        v3 p = {at(rng), at(rng), at(rng)};
        if (i < 1024) {
            GizmoArrowDesc a = {};
            a.origin = p;
            a.direction = v3{0, 1, 0};
            a.length = 1;
            a.shaft_radius = 0.05f;
            a.color = color;
            a.scene = i & 1;
            gizmos_arrow(s, &a);
        } else if (i < 2048) {
            gizmos_box(s, &p, &q, &half, &color, 0);
            s->lanes[0].items[s->lanes[0].count - 1].scene = 1;
        } else {
            gizmos_quarter_ring(s, &p, &q, 0.5f, &color);
        }
    }
}

void BM_GizmosBuild4096(benchmark::State& state) {
    GizmoSystem* s = gizmo_bench_system();
    Camera cam = bench_camera();
    GizmoBuildDesc d = {};
    d.camera = &cam;
    gpu_begin_frame();
    gizmos_build(s, &d);  // the mesh set
    u32 share = (u32)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        queue_shapes(s, share);
        state.ResumeTiming();
        gizmos_build(s, &d);
    }
    gpu_end_frame();
    state.counters["transparent"] = (double)s->transparent_count;
    state.counters["overlay"] = (double)(s->overlay_opaque_count + s->overlay_transparent_count);
}
BENCHMARK(BM_GizmosBuild4096)->Arg(0)->Arg(25)->Arg(100);

std::vector<GizmoDraw> random_draws(u32 n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> key(0.0f, 1000.0f);
    std::vector<GizmoDraw> d(n);
    for (u32 i = 0; i < n; ++i) d[i].sort_key = key(rng), d[i].draw_index = i;
    return d;
}

void BM_GizmoSortInsertion(benchmark::State& state) {
    std::vector<GizmoDraw> draws = random_draws((u32)state.range(0));
    std::vector<GizmoDraw*> p(draws.size());
    BenchWall wall;
    for (auto _ : state) {
        for (size_t i = 0; i < draws.size(); ++i) p[i] = &draws[i];
        gizmos_sort_far_to_near(p.data(), (u32)p.size());
        benchmark::DoNotOptimize(p.data());
    }
    char key[48];
    snprintf(key, sizeof key, "gizmos/sort_far_to_near/%u", (u32)state.range(0));
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_GizmoSortInsertion)->RangeMultiplier(2)->Range(16, 4096)->UseRealTime();

void BM_GizmoSortStdStable(benchmark::State& state) {
    std::vector<GizmoDraw> draws = random_draws((u32)state.range(0));
    std::vector<GizmoDraw*> p(draws.size());
    BenchWall wall;
    for (auto _ : state) {
        for (size_t i = 0; i < draws.size(); ++i) p[i] = &draws[i];
        std::stable_sort(p.begin(), p.end(), [](const GizmoDraw* a, const GizmoDraw* b) { return a->sort_key > b->sort_key; });
        benchmark::DoNotOptimize(p.data());
    }
    char key[48];
    snprintf(key, sizeof key, "gizmos/sort_far_to_near/%u", (u32)state.range(0));
    bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_GizmoSortStdStable)->RangeMultiplier(2)->Range(16, 4096)->UseRealTime();

}  // namespace bench_gizmos
