// The six post and screen-space features together in whole renderer frames: no stand-in errors,
// every feature records, the reflections see the previous frame from the second frame on, and
// depth of field hands its output to the final pass.
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/dof/post_dof.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/renderer_settings.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_post_frame_test {

TEST_F(Feat4Fixture, SixFeaturesInWholeFrames) {
    LensFlareParams flare;
    lens_flare_params_default(&flare);
    flare.element_count = 3;
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    d.depth_prepass = 1;
    d.prepass_normals = 1;
    d.god_rays_enabled = 1;
    d.water_enabled = 1;
    d.ssr_enabled = 1;
    d.gtao_enabled = 1;
    d.dof_enabled = 1;
    d.lens_flare_enabled = 1;
    d.lens_flare = &flare;
    d.quality_mode = 1;  // fixed: the dynamic controller's start would add pipelines mid-frame
    RendererState* r = init(d);
    set_quality(r, 3);
    compiled();
    for (const char* name : {"kx_god_rays", "kx_water", "kx_ssr", "kx_gtao", "kx_dof", "kx_lens_flare"})
        EXPECT_NE(renderer_find_feature(r, name), 0u) << name;
    renderer_post_settings(r)->dof_mode = DOF_MODE_PHYSICAL;
    RendererDirectionalLight sun = {};
    sun.direction = v3{0.0f, -0.2f, 1.0f};  // light travelling +z: the sun ahead, a little up
    sun.color = v3{1.0f, 1.0f, 1.0f};
    sun.intensity = 3.0f;
    renderer_set_directional_lights(r, &sun, 1);
    Camera cam = test_camera(1280, 720);
    RendererDrawDesc draw = {};
    draw.view = &cam;
    d3d12_shim_clear_errors();
    for (u32 i = 0; i < 2; ++i) {
        draw.time = 0.1f * (f32)i;
        std::vector<std::string> work = frame(r, &draw);
        u32 dispatches = 0;
        for (const std::string& w : work) dispatches += w.rfind("Dispatch", 0) == 0;
        EXPECT_GT(dispatches, 20u) << i;
    }
    for (u32 i = 0; i < d3d12_shim_error_count(); ++i) ADD_FAILURE() << d3d12_shim_error(i);
    EXPECT_EQ(word_u32(block(r, "_KxReflectionInput"), 0), 1u);
    EXPECT_NE((i32)word_u32(block(r, "_KxAoInput"), 0), -1);
    EXPECT_EQ(word_f32(block(r, "_KxGodRaysInput"), 0), 1.0f);
    EXPECT_NE((i32)word_u32(block(r, "_KxLensFlareInput"), 1), -1);
    DofFeature* dof = feature<DofFeature>(r, "kx_dof");
    EXPECT_EQ(r->post_color, dof->res.output);
}

}  // namespace feat_post_frame_test
