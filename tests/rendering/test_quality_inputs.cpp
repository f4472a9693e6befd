// The quality controller's inputs from outside the renderer: the CPU time from the engine's
// frame-time statistics, the app record's sampling pause and rperf's experiments. Each changes
// what the controller decides from the same GPU times.
#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_device.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_rperf.h"
#include "engine/rendering/renderer_settings.h"
#include "renderer_test_support.h"

namespace {

u64 g_now_ns = 0;
u64 now_clock(void) { return g_now_ns; }
f32 g_cpu_ms = 0.0f;
f32 cpu_ms_hook(void) { return g_cpu_ms; }

struct QualityInputs : RendererFixture {
    void TearDown() override {
        renderer_quality_set_frame_cpu_ms_hook(nullptr);
        RendererFixture::TearDown();
    }
    // A dynamic renderer at medium with content drawn and its pipelines ready; GPU frames of
    // gpu_ms (0: no GPU timer).
    RendererState* start(f64 gpu_ms) {
        display(1280, 720);
        RendererState* r = init();
        g_now_ns = r->init_done_ns;
        renderer_quality_set_clock(r, now_clock);
        renderer_quality_update(r, nullptr);  // the hardware start
        renderer_set_quality_and_mode(r, 1, 2);
        renderer_stats(r)->visible_draws = 1;
        gpu_device()->frame_gpu_ms = gpu_ms;
        gpu_compile_jobs_wait();
        EXPECT_EQ(renderer_pipelines_ready(r), 1);
        return r;
    }
    // Frames of frame_ms until the controller's message changes or `limit` frames ran.
    static void run(RendererState* r, f32 frame_ms, u32 limit) {
        Camera cam = {};
        for (u32 i = 0; i < limit && std::string(r->quality->controller.message) == "set by the app"; ++i) {
            g_now_ns += (u64)(frame_ms * 1e6f);
            renderer_quality_update(r, &cam);
        }
    }
    static void rperf(RendererState* r, const char* args) {
        KxCommandContext ctx = {};
        ctx.args = args;
        renderer_rperf_command(&ctx, r);
    }
};

struct SamplingCase {
    const char* name;
    void (*disturb)(QualityInputs* t, RendererState* r);
    const char* message;  // after 200 frames of 10 ms GPU time
};

const SamplingCase k_sampling[] = {
    {"every frame counts", [](QualityInputs*, RendererState*) {}, "calibrated: fits"},
    {"the app pauses sampling", [](QualityInputs* t, RendererState*) { t->app.quality_sampling_paused = 1; }, "set by the app"},
    {"rperf switched the transparent pass off", [](QualityInputs*, RendererState* r) { QualityInputs::rperf(r, "transparent=0"); },
     "set by the app"},
    {"rperf fixed the mip bias", [](QualityInputs*, RendererState* r) { QualityInputs::rperf(r, "mipbias=50"); }, "set by the app"},
    {"rperf switched the transparent pass back on",
     [](QualityInputs*, RendererState* r) {
         QualityInputs::rperf(r, "transparent=0");
         QualityInputs::rperf(r, "transparent=1");
     },
     "calibrated: fits"},
};

TEST_F(QualityInputs, PausedSamplingAndRperfExperimentsKeepFramesOutOfTheWindow) {
    for (const SamplingCase& c : k_sampling) {
        SCOPED_TRACE(c.name);
        app.quality_sampling_paused = 0;
        RendererState* r = start(10.0);
        c.disturb(this, r);
        run(r, 16.7f, 200);
        EXPECT_STREQ(r->quality->controller.message, c.message);
        EXPECT_EQ(renderer_get_quality(r), 1u);
    }
}

TEST_F(QualityInputs, TheAppResumingSamplingLetsTheControllerCalibrate) {
    app.quality_sampling_paused = 1;
    RendererState* r = start(10.0);
    run(r, 16.7f, 100);
    EXPECT_EQ(r->quality->controller.samples, 0u);
    app.quality_sampling_paused = 0;
    run(r, 16.7f, 200);
    EXPECT_STREQ(r->quality->controller.message, "calibrated: fits");
}

// Without GPU times, slow frames step down only while the CPU fits its budget: the CPU time comes
// from the engine's frame-time statistics (none: 0, read as unknown).
struct CpuCase {
    const char* name;
    b32 hook;
    f32 cpu_ms;
    const char* message;
    u32 level;
};

const CpuCase k_cpu[] = {
    {"a CPU that fits", 1, 2.0f, "no GPU timer: slow frames while the CPU fits", 0},
    {"a CPU-bound frame", 1, 20.0f, "no GPU timer: slow frames, CPU-bound: no change", 1},
    {"no frame-time statistics", 0, 2.0f, "no GPU timer: slow frames, CPU-bound: no change", 1},
};

TEST_F(QualityInputs, TheCpuTimeDecidesWhetherSlowFramesWithoutGpuTimesStepDown) {
    for (const CpuCase& c : k_cpu) {
        SCOPED_TRACE(c.name);
        renderer_quality_set_frame_cpu_ms_hook(c.hook ? cpu_ms_hook : nullptr);
        g_cpu_ms = c.cpu_ms;
        RendererState* r = start(0.0);
        run(r, 25.0f, 600);
        EXPECT_STREQ(r->quality->controller.message, c.message);
        EXPECT_EQ(renderer_get_quality(r), c.level);
    }
}

}  // namespace
