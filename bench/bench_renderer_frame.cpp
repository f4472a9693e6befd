// The renderer's empty frame (renderer_draw_frame with no instances and no features beyond the
// built-in ones, into an output render target) on 1 and on 4 lanes, against its floor: the same
// all-lane barrier crossings alone (the driver's three, plus the two that frame each iteration,
// where lane 0 begins and ends the GPU frame). The output is 64 by 36 pixels: the stand-in device
// executes clears in host memory, and at 1280 by 720 those memsets alone take about a millisecond.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "bench_gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

const u32 kMaxLanes = 4;
const u32 kFrameBarriers = 5;

struct BenchFrame {
    RendererState* renderer;
    Camera camera;
    LaneBarrier barriers[kMaxLanes + 1];  // one per lane count
    ThreadContext contexts[kMaxLanes + 1][kMaxLanes];
    bool made[kMaxLanes + 1][kMaxLanes];
};

BenchFrame* bench_frame() {
    static BenchFrame* b = [] {
        BenchFrame* f = new BenchFrame();
        static ThreadContext setup;
        tctx_create(&setup, 0, 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&setup);
        log_set_min_level((i32)LogLevel::LOG_WARN);
        bench_gpu_device_start(1280, 720);
        GpuRenderTargetDesc t = {};
        t.label = "bench output";
        t.width = 64;
        t.height = 36;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        RendererInitDesc d = {};
        d.output_target = gpu_make_render_target(&t);
        d.output_width = 64;
        d.output_height = 36;
        f->renderer = renderer_init(&d);
        camera_init(&f->camera, nullptr);
        tctx_install(nullptr);
        return f;
    }();
    return b;
}

void install_lane(BenchFrame* b, u32 lanes, u32 lane) {
    if (!b->made[lanes][lane]) {
        tctx_create(&b->contexts[lanes][lane], lane, lanes, &b->barriers[lanes], nullptr, KX_MB(8), KX_KB(64));
        b->made[lanes][lane] = true;
    }
    tctx_install(&b->contexts[lanes][lane]);
}

void BM_RendererEmptyFrame(benchmark::State& state) {
    BenchFrame* b = bench_frame();
    const u32 lanes = (u32)state.threads(), lane = (u32)state.thread_index();
    install_lane(b, lanes, lane);
    RendererDrawDesc d = {};
    d.view = &b->camera;
    for (auto _ : state) {
        if (lane == 0) gpu_begin_frame();
        lane_barrier_all_current();
        renderer_draw_frame(b->renderer, &d);
        lane_barrier_all_current();
        if (lane == 0) gpu_end_frame();
    }
    tctx_install(nullptr);
    state.SetItemsProcessed(state.iterations());
}

void BM_RendererFrameFloor(benchmark::State& state) {
    BenchFrame* b = bench_frame();
    const u32 lanes = (u32)state.threads(), lane = (u32)state.thread_index();
    install_lane(b, lanes, lane);
    for (auto _ : state)
        for (u32 i = 0; i < kFrameBarriers; ++i) lane_barrier_all_current();
    tctx_install(nullptr);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RendererEmptyFrame)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RendererFrameFloor)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
