// Built-in features 1: draw-bucket insertion (100,000 draws over 2,000 distinct keys per frame, each
// inserted as the frame's merge does, renderer_bucket_table_insert on the global visible table)
// against std::unordered_map find-or-add of the same keys; and
// the CPU time of recording auto exposure, bloom and the temporal feature (anti-aliasing, or
// upscaling from half resolution) in a 1920 x 1080 frame, against the same renderer's frame
// without them (the ratio: with over without). Frames are timed around renderer_draw_frame only:
// the stand-in device executes the recorded clears and copies in host memory at submission, which
// is not recording.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

struct BucketKey {
    u32 pipeline, first, count;
    u64 binding;
    bool operator==(const BucketKey& o) const {
        return pipeline == o.pipeline && first == o.first && count == o.count && binding == o.binding;
    }
};
struct BucketKeyHash {
    size_t operator()(const BucketKey& k) const {
        u64 h = k.pipeline * 0x9E3779B97F4A7C15ull;
        h ^= (k.first + 0x9E3779B9u + (h << 6) + (h >> 2));
        h ^= (k.count + 0x9E3779B9u + (h << 6) + (h >> 2));
        h ^= (k.binding + 0x9E3779B9u + (h << 6) + (h >> 2));
        return (size_t)h;
    }
};

// 100,000 draws naming 2,000 distinct keys (fixed seed): shuffled one by one, or in runs of 1 to 8
// draws of one key, as instances of one model tend to follow each other.
std::vector<BucketKey> make_draws(bool runs) {
    std::vector<BucketKey> keys;
    for (u32 i = 0; i < 2000; ++i) keys.push_back(BucketKey{i % 40, (i / 40) * 96, 36 + (i % 3) * 12, (u64)(i % 17) << 32 | (i % 5)});
    std::vector<BucketKey> d;
    std::mt19937 rng(7);
    while (d.size() < 100000) {
        const BucketKey& k = keys[rng() % keys.size()];
        u32 n = runs ? 1 + rng() % 8 : 1;
        for (u32 i = 0; i < n && d.size() < 100000; ++i) d.push_back(k);
    }
    return d;
}
const std::vector<BucketKey>& bucket_draws(bool runs) {
    static std::vector<BucketKey> shuffled = make_draws(false), grouped = make_draws(true);
    return runs ? grouped : shuffled;
}

void bucket_insert(benchmark::State& state, bool runs) {
    const std::vector<BucketKey>& draws = bucket_draws(runs);
    RendererState r = {};
    Arena* arena = arena_create(KX_MB(4), 0);
    allocator_from_arena(&r.allocator, arena);
    renderer_draw_tables_init(&r);
    RendererBucketTable* t = &r.draw_tables->buckets;
    BenchWall wall;
    for (auto _ : state) {
        renderer_bucket_table_clear(t);
        for (const BucketKey& k : draws) {
            u16 b = renderer_bucket_table_insert(t, k.pipeline, k.first, k.count, k.binding, 1, 0, 0);
            ((RendererDrawBucket*)t->records)[b].count += 1;
        }
        benchmark::DoNotOptimize(t->count);
    }
    bench_ratio(state, runs ? "bucket insert runs" : "bucket insert shuffled", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * (i64)draws.size());
    renderer_draw_tables_destroy(&r);
    arena_destroy(arena);
}

void unordered_map_insert(benchmark::State& state, bool runs) {
    const std::vector<BucketKey>& draws = bucket_draws(runs);
    std::unordered_map<BucketKey, u16, BucketKeyHash> map;
    std::vector<u32> counts;
    BenchWall wall;
    for (auto _ : state) {
        map.clear();
        counts.clear();
        for (const BucketKey& k : draws) {
            auto it = map.find(k);
            if (it == map.end()) {
                it = map.emplace(k, (u16)counts.size()).first;
                counts.push_back(0);
            }
            counts[it->second] += 1;
        }
        benchmark::DoNotOptimize(counts.data());
    }
    bench_ratio(state, runs ? "bucket insert runs" : "bucket insert shuffled", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * (i64)draws.size());
}

void BM_BucketInsertShuffled(benchmark::State& state) { bucket_insert(state, false); }
void BM_BucketUnorderedMapShuffled(benchmark::State& state) { unordered_map_insert(state, false); }
void BM_BucketInsertRuns(benchmark::State& state) { bucket_insert(state, true); }
void BM_BucketUnorderedMapRuns(benchmark::State& state) { unordered_map_insert(state, true); }
BENCHMARK(BM_BucketInsertShuffled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BucketUnorderedMapShuffled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BucketInsertRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BucketUnorderedMapRuns)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Recording the features

struct FeatureFrames {
    RendererState* renderers[4];  // anti-aliasing with and without the features, upscaling with and without
    Camera camera;
    LaneBarrier barrier;  // the frame's one lane meets itself at the driver's barriers
    ThreadContext lane;
};

FeatureFrames* feature_frames() {
    static FeatureFrames* b = [] {
        FeatureFrames* f = new FeatureFrames();
        tctx_create(&f->lane, 0, 1, &f->barrier, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&f->lane);
        log_set_min_level((i32)LogLevel::LOG_WARN);
        bench_gpu_device_start(1920, 1080);
        for (u32 i = 0; i < 4; ++i) {
            GpuRenderTargetDesc t = {};
            t.label = "bench output";
            t.width = 1920;
            t.height = 1080;
            t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
            RendererInitDesc d = {};
            d.output_target = gpu_make_render_target(&t);
            d.output_width = 1920;
            d.output_height = 1080;
            d.gbuffer_enabled = 1;
            d.render_scale = i < 2 ? 1.0f : 0.5f;
            const bool features = (i % 2) == 0;
            d.exposure_enabled = features;
            d.bloom_enabled = features;
            RendererState* r = renderer_init(&d);
            if (!features) {
                RendererFeatureHandle h = renderer_find_feature(r, "kx_taa");
                renderer_remove_feature(r, h ? h : renderer_find_feature(r, "kx_taau"));
            }
            renderer_post_settings(r)->bloom_intensity = 1.0f;
            f->renderers[i] = r;
        }
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        camera_init(&f->camera, nullptr);
        camera_update(&f->camera, 1920, 1080);
        return f;
    }();
    tctx_install(&b->lane);
    return b;
}

void frames(benchmark::State& state, u32 which) {
    FeatureFrames* b = feature_frames();
    RendererState* r = b->renderers[which];
    RendererDrawDesc d = {};
    d.view = &b->camera;
    f32 time = 0.0f;
    double seconds = 0.0;
    for (auto _ : state) {
        gpu_begin_frame();
        d.time = (time += 0.016f);
        auto start = std::chrono::steady_clock::now();
        renderer_draw_frame(r, &d);
        auto end = std::chrono::steady_clock::now();
        gpu_end_frame();
        const double s = std::chrono::duration<double>(end - start).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    // The pair is the same renderer with and without the features: the ratio is their cost.
    if (state.iterations())
        bench_ratio(state, which < 2 ? "features frame anti-aliasing" : "features frame upscaling", which % 2 ? BENCH_PEER : BENCH_OURS,
                    seconds / (double)state.iterations());
}

void BM_FrameAntiAliasingWithFeatures(benchmark::State& state) { frames(state, 0); }
void BM_FrameAntiAliasingWithout(benchmark::State& state) { frames(state, 1); }
void BM_FrameUpscalingWithFeatures(benchmark::State& state) { frames(state, 2); }
void BM_FrameUpscalingWithout(benchmark::State& state) { frames(state, 3); }
BENCHMARK(BM_FrameAntiAliasingWithFeatures)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAntiAliasingWithout)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameUpscalingWithFeatures)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameUpscalingWithout)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
