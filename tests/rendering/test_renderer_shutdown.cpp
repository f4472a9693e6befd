// Renderer shutdown: a renderer that drew frames gives back every GPU object it and its features
// made, so the device's pools hold what they held before it started.
#include <gtest/gtest.h>

#include <string>

#include "engine/kx_command_registry.h"
#include "engine/rendering/camera.h"
#include "lib/hash.h"
#include "frame_test_support.h"
#include "test_support.h"

namespace {

struct RendererShutdown : FrameFixture {};

const RendererInitDesc k_default_desc = {};

// The live objects of every pool of the device, named, so a failure says what was left.
std::string live_pools(void) {
    const GpuDevice* d = gpu_device();
    return "targets " + std::to_string(d->render_targets.count) + ", textures " + std::to_string(d->textures.count) +
           ", buffers " + std::to_string(d->buffers.count) + ", pipelines " + std::to_string(d->pipelines.count) +
           ", compute pipelines " + std::to_string(d->compute_pipelines.count) + ", timers " + std::to_string(d->timers.count) +
           ", upscalers " + std::to_string(d->upscalers.count);
}

struct ShutdownCase {
    const char* name;
    void (*configure)(RendererInitDesc* d);
};

const ShutdownCase k_cases[] = {
    {"defaults", [](RendererInitDesc*) {}},
    {"every feature",
     [](RendererInitDesc* d) {
         d->max_lights = 16;
         d->max_decals = 16;
         d->shadows_enabled = 1;
         d->scene_color_copy = 1;
         d->bloom_enabled = 1;
         d->dof_enabled = 1;
         d->lens_flare_enabled = 1;
         d->god_rays_enabled = 1;
         d->exposure_enabled = 1;
         d->sky_atmosphere_enabled = 1;
         d->fog_enabled = 1;
         d->clouds_enabled = 1;
         d->water_enabled = 1;
         d->reflection_probes_enabled = 1;
         d->depth_prepass = 1;
         d->gtao_enabled = 1;
     }},
    {"G-buffer with temporal upscaling and reflections",
     [](RendererInitDesc* d) {
         d->gbuffer_enabled = 1;
         d->render_scale = 0.5f;
         d->depth_prepass = 1;
         d->prepass_normals = 1;
         d->ssr_enabled = 1;
     }},
    {"multisampled", [](RendererInitDesc* d) { d->sample_count = 4; }},
};

TEST_F(RendererShutdown, GivesBackEveryGpuObjectOfItselfAndItsFeatures) {
    for (const ShutdownCase& c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string before = live_pools();
        RendererInitDesc desc = {};
        c.configure(&desc);
        RendererState* r = renderer_init(&desc);
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        Camera camera;
        camera_init(&camera, nullptr);
        RendererDrawDesc d = {};
        d.view = &camera;
        for (int f = 0; f < 2; ++f) frame(r, &d);
        EXPECT_NE(live_pools(), before);
        {
            LogCapture log;
            renderer_shutdown(r);
            for (u32 i = 0; i < log.count; ++i) ADD_FAILURE() << "shutdown logged: " << log.messages[i];
        }
        EXPECT_EQ(live_pools(), before);
    }
}

// Nothing that outlives the renderer reaches it afterwards: "rperf" runs without a renderer (it does
// nothing) and the app record's entry is cleared.
TEST_F(RendererShutdown, LeavesNoPointerToItselfBehind) {
    RendererState* r = renderer_init(&k_default_desc);
    KxCommandDesc rperf;
    ASSERT_TRUE(kx_command_find("rperf", &rperf));
    EXPECT_EQ(rperf.user, r);
    ASSERT_EQ(app.systems.count, 1u);
    EXPECT_EQ(app.systems.entries[0].name_hash, fnv1a32_cstr("RendererState"));
    EXPECT_EQ(app.systems.entries[0].pointer, r);
    renderer_shutdown(r);
    ASSERT_TRUE(kx_command_find("rperf", &rperf));
    EXPECT_EQ(rperf.user, nullptr);
    EXPECT_EQ(app.systems.entries[0].pointer, nullptr);
    KxCommandResult result;
    kx_command_execute_line(&result, "rperf transparent=0", nullptr);  // no renderer: nothing happens
}

}  // namespace
