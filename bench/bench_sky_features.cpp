// The sky and environment features' CPU cost per frame at high quality, against the renderer's
// frame without them (kx_sky is always there). BM_SkyFeaturesFrame draws the same 64 by 36 frame
// as BM_SkyFeaturesBaseFrame with the atmosphere, the volumetric clouds, the stylized sky and four
// captured reflection probes added; BM_SkyFeaturesCpuWork is their per-frame CPU work alone (the
// blocks, the main light's transmittance and sun disk, the capture and bake tests, the cascades
// and the probe records), with no peer and no ratio. The pair's `ratio` is the frame with the
// features over the frame without: above 1 by what they cost.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_renderer_frames.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/clouds/clouds.h"
#include "engine/rendering/features/reflection_probes/lighting_probes.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/sky/atmosphere.h"
#include "engine/rendering/features/sky/sky_atmosphere.h"
#include "engine/rendering/features/stylized_sky/stylized_sky_feature.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

// The two renderers share one camera and one lane context. `base` is built without the sky
// features and `sky` with them, so the two frames differ only in those features.
struct SkyBench {
    RendererState* base;
    RendererState* sky;
    Camera camera;
    LaneBarrier barrier;
    ThreadContext lane;
};

// Builds a renderer on a 64 by 36 RGBA8 target. `features` switches the atmosphere, clouds and
// reflection probes on at init, and adds the stylized sky afterwards. Then every slot in use with
// a quality hook is raised to high, so both renderers run their shared slots at the same quality.
RendererState* sky_bench_renderer(b32 features) {
    GpuRenderTargetDesc t = {};
    t.label = "bench sky output";
    t.width = 64;
    t.height = 36;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&t);
    // These must match the render target's 64 by 36 set above.
    d.output_width = 64;
    d.output_height = 36;
    d.sky_atmosphere_enabled = features;
    d.clouds_enabled = features;
    d.reflection_probes_enabled = features;
    RendererState* r = renderer_init(&d);
    // The stylized sky has no init flag. It is added to the live renderer, before the quality
    // loop, so its slot is raised too.
    if (features) renderer_stylized_sky_add(r, &r->allocator, nullptr);
    // Free slots and slots without a quality hook are skipped.
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (s->in_use && s->quality) s->quality(r, RENDERER_QUALITY_HIGH, s->user);
    }
    r->quality_level = RENDERER_QUALITY_HIGH;
    return r;
}

// The fixture is built once, by the static initialiser. The lane context is installed again on
// each call because `sky_bench_frames` uninstalls it when it ends, and a later benchmark may run
// on another thread.
SkyBench* sky_bench() {
    static SkyBench* b = [] {
        SkyBench* f = new SkyBench();
        tctx_create(&f->lane, 0, 1, &f->barrier, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&f->lane);
        // Raises the log threshold to warnings, so lower-level messages are not written during the
        // timed frames.
        log_set_min_level((i32)LogLevel::LOG_WARN);
        // A device that already exists in the process is reused; one is started only when there is
        // none.
        if (!gpu_device()) {
            bench_gpu_device_start(1280, 720);
        }
        f->base = sky_bench_renderer(0);
        f->sky = sky_bench_renderer(1);
        camera_init(&f->camera, nullptr);
        RendererReflectionProbeDesc p = {};
        // Four 10 by 4 by 10 probes at x = 0, 20, 40 and 60, so neighbours are 20 apart along x.
        p.size = v3{10.0f, 4.0f, 10.0f};
        p.intensity = 1.0f;
        for (u32 i = 0; i < 4; ++i) {
            p.position.x = 20.0f * (f32)i;
            renderer_create_reflection_probe(f->sky, &p);
        }
        // Past the one-off work: lookups, noise, the first captures and bakes.
        bench_renderer_warm_up(f->sky, &f->camera, 4);
        return f;
    }();
    tctx_install(&b->lane);
    return b;
}

// Both frame benchmarks come here. `features` picks the renderer and the side of the shared ratio,
// so BM_SkyFeaturesFrame is ours and BM_SkyFeaturesBaseFrame is the peer.
void sky_bench_frames(benchmark::State& state, b32 features) {
    SkyBench* b = sky_bench();
    BenchWall wall;
    bench_renderer_frames(state, features ? b->sky : b->base, &b->camera);
    bench_ratio(state, "sky/frame_with_sky_features", features ? BENCH_OURS : BENCH_PEER, wall.seconds_per_iteration(state));
    // Leaves the thread without the fixture's context; the next `sky_bench` call installs it
    // again.
    tctx_install(nullptr);
}

void BM_SkyFeaturesBaseFrame(benchmark::State& state) { sky_bench_frames(state, 0); }
void BM_SkyFeaturesFrame(benchmark::State& state) { sky_bench_frames(state, 1); }

// All parameters and probe inputs are set up once, outside the timed loop. Each iteration advances
// `time` by 1/60, so the time-dependent blocks are recomputed with new inputs every pass.
void BM_SkyFeaturesCpuWork(benchmark::State& state) {
    SkyAtmosphereParams atmosphere;
    sky_atmosphere_params_default(&atmosphere);
    CloudsParams clouds;
    clouds_params_default(&clouds);
    StylizedSkyParams stylized;
    stylized_sky_params_default(&stylized);
    ProbeLayout layout;
    probe_layout(&layout, nullptr);
    RendererReflectionProbeDesc probes[64] = {};
    ProbeRecordInput inputs[64];
    for (u32 i = 0; i < 64; ++i) {
        // The x sizes run from 1 to 11, for example i = 1 gives 37 % 11 = 4, size 5, and i = 2
        // gives 74 % 11 = 8, size 9.
        probes[i].size = v3{1.0f + (f32)((i * 37) % 11), 4.0f, 3.0f};
        inputs[i] = ProbeRecordInput{&probes[i], i, 1, 1.0f};
    }
    // Capture and bake state persist across iterations, so each "wanted" test sees what the last
    // "taken" recorded.
    SkyCaptureState capture = {};
    StylizedSkyBakeState bake = {};
    // Static, so the block lives outside this function's stack frame and keeps its contents
    // between runs.
    static ProbesBlock probe_block;
    f32 time = 0.0f;
    for (auto _ : state) {
        time += 1.0f / 60.0f;
        v3 light = v3{-0.4f, -1.0f, -0.3f};
        SkyAtmosphereInput in = {};
        // The light points down (y = -1), so the negated, normalised sun direction has a positive
        // y, above the horizon.
        in.sun_direction = v3_scale(v3_normalize_or_zero(light), -1.0f);
        in.sun_illuminance = v3{3.0f, 3.0f, 3.0f};
        in.camera_height = 2.0f;
        in.time = time;
        in.sky_view_width = 192;
        in.sky_view_height = 108;
        SkyAtmosphereBlock block;
        sky_atmosphere_block(&block, &atmosphere, &in);
        v3 factor = sky_atmosphere_light_factor(&atmosphere, light, 2.0f);
        f32 radius = sky_atmosphere_camera_radius(&atmosphere, 2.0f);
        b32 take = sky_capture_wanted(&capture, &atmosphere, radius, in.sun_direction.y, v3{1.0f, 1.0f, 1.0f});
        // The state is updated only when a capture was wanted, as the renderer would after taking
        // one.
        if (take) sky_capture_taken(&capture, radius, in.sun_direction.y, v3{1.0f, 1.0f, 1.0f});
        CloudsFrame cf = {};
        cf.sun_direction = in.sun_direction;
        cf.planet_radius = 6360000.0f;
        cf.sun_color = factor;
        cf.time = time;
        cf.path = 2;
        cf.target_height = 9.0f;
        cf.projection_y_scale = 1.7f;
        CloudsBlock cb;
        clouds_block(&cb, &clouds, &cf);
        CloudsCascades cascades;
        // The position (0, 2, 0) matches `camera_height` 2 and the stylized sky frame's position.
        clouds_cascades(&cascades, 3, 512, 0.3f, clouds.shadow_far, v3{0.0f, 2.0f, 0.0f}, v3{0.0f, 0.0f, -1.0f}, 1.0f, 1.7f,
                        in.sun_direction);
        StylizedSkyFrame sf = {v2{time, 0.0f}, 5, time, v3{0.0f, 2.0f, 0.0f}};
        StylizedSkyBlock sb;
        stylized_sky_block(&sb, &stylized, &sf);
        // `sb` feeds only this test, which is how the stylized block's result stays in use.
        if (stylized_sky_bake_wanted(&bake, &sb, stylized.rebake_angle_deg, stylized.rebake_tolerance)) stylized_sky_bake_taken(&bake, &sb);
        // Writes all 64 records into the static block on each pass.
        probes_block(&probe_block, &layout, 1, inputs, 64);
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(cb);
        benchmark::DoNotOptimize(cascades);
        benchmark::DoNotOptimize(probe_block);
    }
    // One item per iteration: one frame's worth of these features' CPU work.
    state.SetItemsProcessed(state.iterations());
}

// The frame pair is timed in wall time; the CPU-work benchmark keeps the default CPU time.
BENCHMARK(BM_SkyFeaturesBaseFrame)->UseRealTime();
BENCHMARK(BM_SkyFeaturesFrame)->UseRealTime();
BENCHMARK(BM_SkyFeaturesCpuWork);

}  // namespace
