// Whole renderer frames for the feature benchmarks: a warm-up past the one-off work (pipeline
// compiles, look-up bakes, first captures) and the timed loop, one frame per iteration at 60 frames
// per simulated second. The caller's thread context is the lane the frames run on.
#pragma once
#include <benchmark/benchmark.h>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_frame.h"

static inline void bench_renderer_warm_up(RendererState* r, Camera* camera, u32 frames) {
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererDrawDesc d = {};
    d.view = camera;
    for (u32 i = 0; i < frames; ++i) {
        gpu_begin_frame();
        renderer_draw_frame(r, &d);
        gpu_end_frame();
    }
}

static inline void bench_renderer_frames(benchmark::State& state, RendererState* r, Camera* camera) {
    RendererDrawDesc d = {};
    d.view = camera;
    f32 time = 0.0f;
    for (auto _ : state) {
        d.time = time;
        time += 1.0f / 60.0f;
        gpu_begin_frame();
        renderer_draw_frame(r, &d);
        gpu_end_frame();
    }
    state.SetItemsProcessed(state.iterations());
}
