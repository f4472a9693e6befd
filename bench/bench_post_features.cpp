// The CPU cost per frame of god rays, water, screen-space reflections, ambient occlusion, depth of
// field and the lens flare at high quality, against the renderer's frame without them.
// BM_PostFeaturesFrame draws the same frame as BM_PostFeaturesBaseFrame (G-buffer path with the
// depth pre-pass and its normals, a sun in view) with the six features added; the stand-in keeps
// every texture in host memory, so the frames are 480 x 270. BM_PostFeaturesCpuWork is the six
// features' per-frame CPU work alone at 1920 x 1080: the blocks, the trace matrices (inverse and
// reprojection), the CoC constants and the flare projection; it has no peer and no ratio (it is
// the scale of the features' own share). The pair's `ratio` is the frame with the features over
// the frame without: above 1 by what they cost.
#include <benchmark/benchmark.h>

#include <string.h>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_renderer_frames.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/dof/post_dof.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/gtao/post_gtao.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

struct PostBench {
    RendererState* base;
    RendererState* post;
    Camera camera;
    LaneBarrier barrier;
    ThreadContext lane;
    LensFlareParams flare;
};

RendererState* post_bench_renderer(b32 features, const LensFlareParams* flare) {
    GpuRenderTargetDesc t = {};
    t.label = "bench post output";
    t.width = 480;
    t.height = 270;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&t);
    d.output_width = 480;
    d.output_height = 270;
    d.gbuffer_enabled = 1;
    d.depth_prepass = 1;
    d.prepass_normals = 1;
    d.god_rays_enabled = features;
    d.water_enabled = features;
    d.ssr_enabled = features;
    d.gtao_enabled = features;
    d.dof_enabled = features;
    d.lens_flare_enabled = features;
    d.lens_flare = flare;
    RendererState* r = renderer_init(&d);
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (s->in_use && s->quality) s->quality(r, RENDERER_QUALITY_HIGH, s->user);
    }
    r->quality_level = RENDERER_QUALITY_HIGH;
    renderer_post_settings(r)->dof_mode = DOF_MODE_PHYSICAL;
    RendererDirectionalLight sun = {};
    sun.direction = v3{0.0f, -0.3f, 1.0f};  // the sun ahead of the camera, a little up
    sun.color = v3{1.0f, 1.0f, 1.0f};
    sun.intensity = 3.0f;
    renderer_set_directional_lights(r, &sun, 1);
    return r;
}

PostBench* post_bench() {
    static PostBench* b = [] {
        PostBench* f = new PostBench();
        tctx_create(&f->lane, 0, 1, &f->barrier, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&f->lane);
        log_set_min_level((i32)LogLevel::LOG_WARN);
        if (!gpu_device()) {
            bench_gpu_device_start(1280, 720);
        }
        lens_flare_params_default(&f->flare);
        f->flare.element_count = 8;
        for (u32 i = 0; i < 8; ++i) f->flare.elements[i].shape = i % 4;
        f->base = post_bench_renderer(0, nullptr);
        f->post = post_bench_renderer(1, &f->flare);
        camera_init(&f->camera, nullptr);
        bench_renderer_warm_up(f->post, &f->camera, 4);
        return f;
    }();
    tctx_install(&b->lane);
    return b;
}

void post_bench_frames(benchmark::State& state, b32 features) {
    PostBench* b = post_bench();
    BenchWall wall;
    bench_renderer_frames(state, features ? b->post : b->base, &b->camera);
    bench_ratio(state, "post/frame_with_six_features", features ? BENCH_OURS : BENCH_PEER, wall.seconds_per_iteration(state));
    tctx_install(nullptr);
}

void BM_PostFeaturesBaseFrame(benchmark::State& state) { post_bench_frames(state, 0); }
void BM_PostFeaturesFrame(benchmark::State& state) { post_bench_frames(state, 1); }

void BM_PostFeaturesCpuWork(benchmark::State& state) {
    Camera cam;
    camera_init(&cam, nullptr);
    camera_update(&cam, 1920, 1080);
    GtaoFeature gtao = {};
    gtao_sizes(&gtao, 1920, 1080, 2);
    gtao.radius = 0.5f, gtao.shape_2 = 0.25f, gtao.shape_3 = 1.0f, gtao.slices = 3, gtao.steps = 3;
    DofFeature dof = {};
    dof_sizes(&dof, 1920, 1080);
    PostProcessingParams post;
    renderer_post_settings_defaults(&post);
    post.dof_mode = DOF_MODE_PHYSICAL;
    post.dof_blade_count = 6;
    LensFlareParams flare;
    lens_flare_params_default(&flare);
    flare.element_count = 32;
    for (u32 i = 0; i < 32; ++i) {
        flare.elements[i].shape = i % 4;
        flare.elements[i].color = ColorF32{0.5f, 0.6f, 0.7f, 1.0f};
        flare.elements[i].intensity = 1.0f;
        flare.elements[i].sides = 5;
    }
    WaterParams water;
    water_params_default(&water);
    const f32 projection[3] = {2.0f, 1.0f, 1.0f};
    const f32 origin[3] = {0, 0, 0};
    f32 prev[16];
    memcpy(prev, cam.view_proj.m, sizeof prev);
    u32 frame = 0;
    for (auto _ : state) {
        ++frame;
        f32 sx = 0.0f, sy = 0.3f, sz = -1.0f;
        const f32* m = cam.view_proj.m;
        f32 x = m[0] * sx + m[4] * sy + m[8] * sz, y = m[1] * sx + m[5] * sy + m[9] * sz, w = m[3] * sx + m[7] * sy + m[11] * sz;
        f32 weight = god_rays_sun_weight(x, y, w);
        u32 samples = god_rays_samples_per_pass(32, 2);
        GtaoConstants k = gtao_constants(&gtao, &cam, frame, projection);
        mat4 inv = mat4_inverse(&cam.proj);
        mat4 reproject = ssr_reprojection(prev, origin, origin, &cam.view_proj);
        u32 steps = ssr_step_count(64, 1);
        DofConstants dk = dof_constants(&dof, &post, &cam, 1920, 1080, projection, DOF_QUALITY_HIGH);
        LensFlareSource sun = {-sx, -sy, -sz, 0.0f, 3.0f, 3.0f, 3.0f};
        LensFlareProjected projected;
        lens_flare_project(&projected, &flare, &sun, 1, cam.view_proj.m, origin, 1920, 1080);
        static u32 draw[LENS_FLARE_DRAW_PARAMS_SIZE / 4];
        lens_flare_draw_params(draw, &flare, &projected, 1920.0f / 1080.0f);
        u32 block[WATER_INPUT_SIZE / 4];
        water_input_block(block, &water, (f32)frame / 60.0f, 1, 32, 1);
        benchmark::DoNotOptimize(weight);
        benchmark::DoNotOptimize(samples);
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(inv);
        benchmark::DoNotOptimize(reproject);
        benchmark::DoNotOptimize(steps);
        benchmark::DoNotOptimize(dk);
        benchmark::DoNotOptimize(draw);
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PostFeaturesBaseFrame)->UseRealTime();
BENCHMARK(BM_PostFeaturesFrame)->UseRealTime();
BENCHMARK(BM_PostFeaturesCpuWork);

}  // namespace
