// View modes: names and numbers, support without view-mode shader variants, pipelines made once,
// and the frame's view-mode target drawn and composited only when instances were prepared.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_modes.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"
#include "test_support.h"

namespace view_modes_test {

TEST(ViewModeNames, NumbersAndNames) {
    struct Case { const char* name; u32 mode; } cases[] = {
        {"lit", 0}, {"unlit", 1}, {"normals", 2}, {"lod", 3}, {"overdraw", 4}, {"wireframe", 5},
        {"Wireframe", 6}, {"wireframe ", 6}, {"", 6}, {nullptr, 6},
    };
    // Matching is exact. Any other case, a trailing space, the empty string or null all map to 6,
    // one past the last mode.
    for (const Case& c : cases) EXPECT_EQ(renderer_view_mode_from_name(c.name), c.mode) << (c.name ? c.name : "(null)");
    for (u32 m = 0; m < 6; ++m) {
        EXPECT_EQ(renderer_view_mode_from_name(renderer_view_mode_name(m)), m);
        EXPECT_TRUE(renderer_view_mode_valid(m));
    }
    // A number outside the modes gives an empty name rather than null.
    EXPECT_STREQ(renderer_view_mode_name(6), "");
    EXPECT_STREQ(renderer_view_mode_name(1000), "");
    EXPECT_FALSE(renderer_view_mode_valid(6));
}

// The fixture runs at a 1280 × 720 display with a default camera. add_instances uploads a one-mesh
// model and places n instances of its first submesh at z = −5. frame() records one frame and
// returns the shim's trace lines.
struct ViewModes : ModelFixture {
    Camera cam = {};
    void SetUp() override {
        ModelFixture::SetUp();
        display(1280, 720);
        camera_init(&cam, nullptr);
    }
    std::vector<u64> add_instances(u32 n) {
        TestModelDesc s;
        s.meshes = {{{{0}}}};
        RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
        u64 submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0);
        std::vector<u64> out;
        for (u32 i = 0; i < n; ++i) {
            SubmeshInstanceDesc d = {};
            d.submesh = submesh;
            d.transform = WorldTransform{{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
            out.push_back(renderer_create_submesh_instance(r, &d));
        }
        return out;
    }
    std::vector<std::string> frame() {
        // Pipelines compile as jobs. Waiting and then polling lets the finished ones be taken up
        // before the frame, so no draw is skipped while still compiling.
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        RendererDrawDesc d = {};
        d.view = &cam;
        // The trace is cleared first, so the returned lines hold only this frame's calls.
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        lane_test_run(1, 0, [&](u32) { renderer_draw_frame(r, &d); });
        gpu_end_frame();
        std::vector<std::string> out;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) out.push_back(d3d12_shim_trace(i));
        return out;
    }
    static u32 count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
        u32 n = 0;
        // rfind(prefix, 0) == 0 is a starts-with test: it matches only at position 0.
        for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// The fixture leaves view_modes off. Modes 1 to 3 need shader variants, so they are refused with a
// log naming the switch. Mode 9 has no name and logs an empty one. Modes 0, 4 and 5 stay
// available.
TEST_F(ViewModes, ShaderVariantModesAreRefusedWithTheSwitchOff) {
    LogCapture log;
    for (u32 m : {1u, 2u, 3u}) {
        EXPECT_FALSE(renderer_view_mode_supported(r, m));
        EXPECT_EQ(renderer_set_view_mode(r, m), 0u);
        EXPECT_TRUE(log.has("rendering", std::string("renderer: view mode '") + renderer_view_mode_name(m) + "' needs RendererInitDesc.view_modes"));
    }
    EXPECT_EQ(renderer_set_view_mode(r, 9), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer: view mode '' is not supported on this platform"));
    EXPECT_FALSE(renderer_view_mode_supported(r, 6));
    for (u32 m : {0u, 4u, 5u}) EXPECT_TRUE(renderer_view_mode_supported(r, m));
    EXPECT_EQ(renderer_get_view_mode(r), 0u) << "refused modes keep the current one";
    EXPECT_EQ(renderer_set_view_mode(r, 5), 1u);
    EXPECT_EQ(renderer_get_view_mode(r), 5u);
    // A refusal after a successful switch still keeps the mode in force, here 5.
    EXPECT_EQ(renderer_set_view_mode(r, 2), 0u);
    EXPECT_EQ(renderer_get_view_mode(r), 5u);
}

// The first switch to overdraw adds one shader record and builds the composite pipeline. Switching
// to it again adds nothing and keeps the same pipeline bits. Wireframe then adds its own record
// but reuses that composite.
TEST_F(ViewModes, OverdrawTwiceMakesItsPipelinesOnce) {
    const u32 records = renderer_shader_record_count(r);
    ASSERT_EQ(renderer_set_view_mode(r, 4), 1u);
    RendererViewModeState* s = (RendererViewModeState*)renderer_feature_user_data(r, r->feature_view_modes);
    GpuPipeline composite = s->composite;
    EXPECT_NE(composite.gen, 0u);
    EXPECT_EQ(renderer_shader_record_count(r), records + 1);
    ASSERT_EQ(renderer_set_view_mode(r, 4), 1u);
    EXPECT_EQ(renderer_shader_record_count(r), records + 1);
    EXPECT_EQ(gpu_pipeline_bits(s->composite), gpu_pipeline_bits(composite));
    ASSERT_EQ(renderer_set_view_mode(r, 5), 1u);
    EXPECT_EQ(renderer_shader_record_count(r), records + 2) << "wireframe has its own override";
    EXPECT_EQ(gpu_pipeline_bits(s->composite), gpu_pipeline_bits(composite)) << "one composite for every mode";
}

// Each view-mode frame is compared with a lit frame of the same scene, so the counts isolate what
// the view mode adds. "DrawInstanced 3 1" counts three-vertex single-instance draws such as the
// composite.
TEST_F(ViewModes, TargetAndCompositeOnlyWithPreparedInstances) {
    std::vector<std::string> lit = frame();
    ASSERT_EQ(renderer_set_view_mode(r, 5), 1u);
    std::vector<std::string> none = frame();
    EXPECT_EQ(count_prefix(none, "DrawInstanced 3 1"), count_prefix(lit, "DrawInstanced 3 1")) << "nothing prepared: no composite";
    EXPECT_EQ(count_prefix(none, "ClearRenderTargetView"), count_prefix(lit, "ClearRenderTargetView"));

    std::vector<u64> inst = add_instances(3);
    // Hidden instances still count as prepared, so the target is cleared and composited even
    // though nothing is drawn into it.
    for (u64 h : inst) renderer_set_submesh_instance_visible(r, h, 0);
    renderer_set_view_mode(r, 0);
    std::vector<std::string> lit_hidden = frame();
    renderer_set_view_mode(r, 5);
    std::vector<std::string> hidden = frame();
    // Prepared but none visible: the target is still cleared to the wireframe colour (0.075, 0.08,
    // 0.09, 1; traced to two decimals) and composited.
    EXPECT_EQ(count_prefix(hidden, "DrawInstanced 3 1"), count_prefix(lit_hidden, "DrawInstanced 3 1") + 1);
    EXPECT_EQ(count_prefix(hidden, "ClearRenderTargetView"), count_prefix(lit_hidden, "ClearRenderTargetView") + 1);
    // The trace prints two decimals, so the clear colour's 0.075 shows as 0.08.
    EXPECT_EQ(count_prefix(hidden, "ClearRenderTargetView 0.08 0.08 0.09 1"), count_prefix(lit_hidden, "ClearRenderTargetView 0.08 0.08 0.09 1") + 1);
    EXPECT_EQ(count_prefix(hidden, "DrawIndexedInstanced"), count_prefix(lit_hidden, "DrawIndexedInstanced"));

    for (u64 h : inst) renderer_set_submesh_instance_visible(r, h, 1);
    renderer_set_view_mode(r, 0);
    std::vector<std::string> lit_shown = frame();
    renderer_set_view_mode(r, 5);
    std::vector<std::string> shown = frame();
    // Three visible instances of one submesh go out as a single indexed draw, not three.
    EXPECT_EQ(count_prefix(shown, "DrawIndexedInstanced"), count_prefix(lit_shown, "DrawIndexedInstanced") + 1) << "one run of three";

    renderer_set_view_mode(r, 4);
    std::vector<std::string> overdraw = frame();
    // Overdraw composites the same way, adding one more full-screen draw over the lit frame.
    EXPECT_EQ(count_prefix(overdraw, "DrawInstanced 3 1"), count_prefix(lit_shown, "DrawInstanced 3 1") + 1);
    RendererViewModeState* s = (RendererViewModeState*)renderer_feature_user_data(r, r->feature_view_modes);
    // Outside a frame the target handle reads 0 again.
    EXPECT_EQ(s->target, 0u) << "no view-mode target outside the frame";
}

// The scene block carries the view mode from the preparation of the next frame on, and only the
// modes the material shaders draw (1 to 3); overdraw and wireframe are drawn by the renderer and
// leave it 0.
TEST_F(ViewModes, TheSceneBlockCarriesOnlyTheMaterialModes) {
    auto block_mode = [&] {  // the word at 332 of the block as the renderer uploads it
        u32 mode;
        // Reading through memcpy takes the four bytes without relying on the field's name or on
        // alignment.
        memcpy(&mode, (const u8*)&r->scene_params + 332, 4);
        return mode;
    };
    frame();
    // The first frame is lit, so the uploaded word is 0.
    EXPECT_EQ(block_mode(), 0u);
    r->view_modes_enabled = 1;  // the development switch the shader-variant modes need
    struct Step {
        u32 mode;
        u32 in_block;
    } steps[] = {{5, 0}, {2, 2}, {4, 0}, {1, 1}, {3, 3}, {0, 0}};
    // Each switch takes effect in renderer_get_view_mode at once. The block copy changes only when
    // the next frame prepares, and only material modes 1 to 3 are written; the others write 0.
    for (const Step& s : steps) {
        const u32 before = r->scene_params.view_mode;
        ASSERT_EQ(renderer_set_view_mode(r, s.mode), 1u) << s.mode;
        EXPECT_EQ(renderer_get_view_mode(r), s.mode);
        EXPECT_EQ(r->scene_params.view_mode, before) << "written by preparation, not by the setter";
        frame();
        EXPECT_EQ(block_mode(), s.in_block) << s.mode;
        EXPECT_EQ(renderer_get_view_mode(r), s.mode);
    }
    // Turns the switch back off after the loop.
    r->view_modes_enabled = 0;
}

}  // namespace view_modes_test
