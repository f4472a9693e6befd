// Immediate view passes: caller rules, instance draws merged into runs, depth-only draws, override
// pipelines, the errors told once, readiness and the view-pass pipeline variants.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_immediate.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"
#include "test_support.h"

namespace immediate_test {

// The feature's record callback is a plain function pointer, so it forwards to this global, which
// each test sets for its own frame.
std::function<void(RendererState*, const RendererRecordContext*)> g_record;
void record_fn(RendererState* r, const RendererRecordContext* c, void*) {
    if (g_record) g_record(r, c);
}

// rfind(..., 0) == 0 is a prefix test: this keeps only the indexed draw calls from the shim trace.
std::vector<std::string> indexed_draws() {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind("DrawIndexedInstanced", 0) == 0) out.push_back(line);
    }
    return out;
}

// Each test gets a 1280x720 display, one model whose first submesh backs eight instances with the
// same transform, a 64x64 RGBA8 render target, and a feature whose AFTER_RESOLVE callback runs
// g_record.
struct Immediate : ModelFixture {
    Camera cam = {};
    RendererSubmeshHandle submesh = 0;
    GpuRenderTarget target = 0;
    RendererViewPassTarget vt = {};
    std::vector<u64> inst;

    void SetUp() override {
        ModelFixture::SetUp();
        display(1280, 720);
        TestModelDesc s;
        s.meshes = {{{{0}}}};
        RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
        // The handle of submesh 0 of mesh 0 of the uploaded model.
        submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0);
        for (u32 i = 0; i < 8; ++i) {
            SubmeshInstanceDesc d = {};
            d.submesh = submesh;
            d.transform = WorldTransform{{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
            inst.push_back(renderer_create_submesh_instance(r, &d));
        }
        camera_init(&cam, nullptr);
        GpuRenderTargetDesc t = {};
        t.label = "immediate test";
        t.width = 64;
        t.height = 64;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&t);
        // vt must describe the formats of target, because the view-pass pipeline variants are
        // chosen by these formats.
        vt.color_count = 1;
        vt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        vt.sample_count = 1;
        vt.has_depth = 1;  // render targets always carry a depth buffer
        RendererFeatureDesc f = feature_desc("immediate_test");
        f.record[RENDERER_PHASE_AFTER_RESOLVE] = record_fn;
        renderer_add_feature(r, &f);
    }
    void TearDown() override {
        // Clearing the callback first means no later frame calls into a lambda whose captures are
        // gone.
        g_record = nullptr;
        ModelFixture::TearDown();
    }
    RendererDrawInstancesDesc draw(std::vector<u64> list, u32 mode = 0) {
        // The list is held in a static, so the pointer in the returned desc stays valid after
        // return. Each call replaces it, so only the latest desc points at live data.
        static std::vector<u64> keep;
        keep = list;
        RendererDrawInstancesDesc d = {};
        d.view = &r->frame->main_view;
        d.instances = keep.data();
        d.count = (u32)keep.size();
        // Mode 1 is depth-only and mode 2 draws with an override pipeline, as the tests below use
        // them.
        d.mode = mode;
        return d;
    }
    // Runs one frame whose AFTER_RESOLVE callback is `fn`; returns the indexed draws recorded.
    std::vector<std::string> frame(std::function<void(RendererState*, const RendererRecordContext*)> fn) {
        // The callback is set only for this one frame. The result holds every indexed draw of the
        // frame, the main view's included.
        g_record = fn;
        RendererDrawDesc d = {};
        d.view = &cam;
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        lane_test_run(1, 0, [&](u32) { renderer_draw_frame(r, &d); });
        gpu_end_frame();
        g_record = nullptr;
        return indexed_draws();
    }
    // Opens a view pass on target inside the AFTER_RESOLVE callback, draws the desc, and closes
    // the pass.
    std::vector<std::string> view_pass_draws(const RendererDrawInstancesDesc& d) {
        return frame([&](RendererState* rr, const RendererRecordContext*) {
            GpuPassDesc p = {};
            p.render_target = target;
            renderer_begin_view_pass(rr, &p, &vt);
            renderer_draw_instances(rr, &d);
            renderer_end_view_pass(rr);
        });
    }
    // Makes the view-pass pipelines of a draw and waits for them.
    void warm(const RendererDrawInstancesDesc& d) {
        renderer_draw_instances_ready(r, &vt, &d);
        // Depth-only draws also need the view depth pipeline, which is made for vt by swapping it
        // into pipelines->view_pass for the call and then restoring the old target.
        if (d.mode == 1) {
            RendererViewPassTarget saved = r->pipelines->view_pass;
            r->pipelines->view_pass = vt;
            renderer_view_depth_pipeline(r);
            r->pipelines->view_pass = saved;
        }
        // Waiting and then polling makes the compiled pipelines usable in the next frame.
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
    const RendererSubmeshInstance* data(u64 h) { return renderer_submesh_instance_data(r, h); }
    // Every instance uses the same submesh, so inst[0]'s template gives the index count and first
    // index for any run. The line's fields are index count, instance count, first index, base
    // vertex 0 and first instance.
    std::string draw_line(u32 count, u32 first) {
        const RendererDrawTemplate* t = renderer_draw_template(r, data(inst[0])->draw_template);
        return "DrawIndexedInstanced " + std::to_string(t->index_count) + " " + std::to_string(count) + " " +
               std::to_string(t->first_index) + " 0 " + std::to_string(first);
    }
};

TEST_F(Immediate, ConsecutiveInstancesOfOneGeometryDrawAsOneRun) {
    // The order given is 7, 5, 2, 6. It is drawn as instance 2 alone and then 5, 6, 7 as one run
    // of three.
    RendererDrawInstancesDesc d = draw({inst[7], inst[5], inst[2], inst[6]});
    warm(d);
    frame([](RendererState*, const RendererRecordContext*) {});  // the main view
    std::vector<std::string> draws = view_pass_draws(d);
    std::vector<std::string> want = {draw_line(1, 2), draw_line(3, 5)};
    ASSERT_GE(draws.size(), 2u);
    // Only the last two draws belong to the view pass, because the main view's draws come earlier
    // in the frame.
    std::vector<std::string> tail(draws.end() - 2, draws.end());
    EXPECT_EQ(tail, want);
}

TEST_F(Immediate, HiddenLayerMaskedPlaneCulledAndStaleInstancesAreSkipped) {
    // Three ways to be skipped: inst[1] hidden, inst[3] on layer 2, and inst[4] destroyed so its
    // handle is stale. Only inst[0] should draw.
    renderer_set_submesh_instance_visible(r, inst[1], 0);
    renderer_set_submesh_instance_layer(r, inst[3], 2);
    u64 stale = inst[4];
    renderer_destroy_submesh_instance(r, stale);
    RendererDrawInstancesDesc d = draw({inst[1], inst[3], stale, inst[0]});
    warm(d);
    frame([](RendererState*, const RendererRecordContext*) {});
    // before counts the main view's draws in a frame with no view pass, so the view pass adds
    // exactly what it drew.
    u32 before = (u32)frame([](RendererState*, const RendererRecordContext*) {}).size();
    std::vector<std::string> draws = view_pass_draws(d);
    ASSERT_EQ(draws.size(), before + 1);
    EXPECT_EQ(draws.back(), draw_line(1, 0));
    // A plane with everything on its negative side culls all.
    const f32 plane[4] = {0, 0, 0, -1};
    d.planes = plane;
    d.plane_count = 1;
    EXPECT_EQ((u32)view_pass_draws(d).size(), before);
}

TEST_F(Immediate, DepthOnlyUsesTheMaterialOfAnInstanceThatSkipsThePrepass) {
    RendererMaterialHandle other = r->materials->standard_skinned;
    // inst[3] gets the skinned standard material, whose prepass flag is flipped below.
    renderer_set_submesh_instance_material(r, inst[3], other);
    RendererDrawInstancesDesc d = draw({inst[0], inst[1], inst[3]}, 1);
    warm(d);
    frame([](RendererState*, const RendererRecordContext*) {});
    // Counts SetPipelineState calls in the whole frame. Only the view pass changes between runs,
    // so any difference is the view pass's.
    auto pipelines = [&]() {
        d3d12_shim_clear_recorded();
        std::vector<std::string> draws = view_pass_draws(d);
        u32 n = 0, seen_draw = 0;
        // The view pass's pipelines: those set after the frame's own passes, around our draws.
        for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
            std::string line = d3d12_shim_recorded(i);
            if (line == "SetPipelineState") n++;
            seen_draw |= line.rfind("DrawIndexedInstanced", 0) == 0;
        }
        (void)seen_draw;
        return std::make_pair(n, draws);
    };
    auto plain = pipelines();
    // Once the material skips the depth prepass, a depth-only draw of inst[3] must use that
    // material's own pipeline, so it is warmed again first.
    const_cast<RendererMaterial*>(renderer_material_shader(r, other))->skips_depth_prepass = 1;
    warm(d);
    auto skipping = pipelines();
    EXPECT_EQ(skipping.first, plain.first + 1) << "one more pipeline: the material's own";
    EXPECT_EQ(skipping.second.size(), plain.second.size());
    // The material is shared across the renderer, so the flag is put back.
    const_cast<RendererMaterial*>(renderer_material_shader(r, other))->skips_depth_prepass = 0;
}

TEST_F(Immediate, ErrorsAreToldOncePerRun) {
    LogCapture log;
    RendererDrawInstancesDesc d = draw({inst[0]});
    // Drawing with no view pass open, twice in one frame and once in the next, must log a single
    // message.
    frame([&](RendererState* rr, const RendererRecordContext*) {
        renderer_draw_instances(rr, &d);
        renderer_draw_instances(rr, &d);
    });
    frame([&](RendererState* rr, const RendererRecordContext*) { renderer_draw_instances(rr, &d); });
    u32 told = 0;
    for (u32 i = 0; i < log.count; ++i) told += std::string(log.messages[i]) == "renderer_draw_instances: no view pass open (renderer_begin_view_pass)";
    EXPECT_EQ(told, 1u);

    // overrides[0] was never made by renderer_make_override_pipeline, so the draw is rejected and
    // logged once over two frames.
    RendererDrawInstancesDesc o = draw({inst[0]}, 2);
    o.override_pipeline = r->pipelines->overrides[0];  // none made yet: not an override record
    std::vector<std::string> draws = view_pass_draws(o);
    view_pass_draws(o);
    told = 0;
    for (u32 i = 0; i < log.count; ++i)
        told += std::string(log.messages[i]) == "renderer_draw_instances: the override pipeline was not made by renderer_make_override_pipeline";
    EXPECT_EQ(told, 1u);
}

TEST_F(Immediate, OverrideDrawsEveryInstanceWithTheOverridePipeline) {
    RendererDrawInstancesDesc d = draw({inst[0], inst[1], inst[2]}, 2);
    // The override pipeline is compiled and waited for before the frame, so the draw is not
    // skipped while it is pending.
    d.override_pipeline = renderer_make_override_pipeline(r, 5);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    frame([](RendererState*, const RendererRecordContext*) {});
    std::vector<std::string> draws = view_pass_draws(d);
    ASSERT_FALSE(draws.empty());
    // With the override, all three instances still merge into one run starting at instance 0.
    EXPECT_EQ(draws.back(), draw_line(3, 0));
}

TEST_F(Immediate, ViewPassVariantsAreSharedByEqualFormats) {
    RendererDrawInstancesDesc d = draw({inst[0]});
    const RendererMaterial* m = renderer_material_shader(r, renderer_draw_template(r, data(inst[0])->draw_template)->material);
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    // derived.count counts the shader's view-pass variants, which renderer_draw_instances_ready
    // creates on demand.
    u32 base = rec->derived.count;
    renderer_draw_instances_ready(r, &vt, &d);
    rec = renderer_shader_record(r, m->pipeline_index);
    EXPECT_EQ(rec->derived.count, base + 1);
    RendererViewPassTarget same = vt;
    // A target with equal formats reuses the variant and adds none.
    renderer_draw_instances_ready(r, &same, &d);
    EXPECT_EQ(renderer_shader_record(r, m->pipeline_index)->derived.count, base + 1);
    RendererViewPassTarget depth = vt;
    depth.has_depth = 1;
    depth.depth_format = 1;
    renderer_draw_instances_ready(r, &depth, &d);
    RendererViewPassTarget depth2 = depth;
    depth2.depth_format = 2;
    renderer_draw_instances_ready(r, &depth2, &d);
    // base + 3: one for vt, then one each for depth formats 1 and 2.
    EXPECT_EQ(renderer_shader_record(r, m->pipeline_index)->derived.count, base + 3) << "a depth format of its own makes new variants";
}

TEST_F(Immediate, Readiness) {
    // An empty list counts as ready.
    EXPECT_EQ(renderer_instances_ready(r, nullptr, 0), 1);
    u64 stale = inst[7];
    renderer_destroy_submesh_instance(r, stale);
    EXPECT_EQ(renderer_instances_ready(r, &stale, 1), 1) << "stale handles are not waited for";
    EXPECT_EQ(renderer_instances_ready(r, &inst[0], 1), 1) << "the standard material fits the instance layout";
    // The final pass's material has a final block: not drawable with the instance layout.
    renderer_set_submesh_instance_material(r, inst[1], r->materials->standard_final);
    const u64 pair[2] = {inst[0], inst[1]};
    // One instance with a material that cannot be drawn with the instance layout makes the whole
    // list not ready.
    EXPECT_EQ(renderer_instances_ready(r, pair, 2), 0);
    RendererDrawInstancesDesc d = draw({inst[0]});
    renderer_draw_instances_ready(r, &vt, &d);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    // After the compile jobs finish, the view-pass variant of the draw is ready, and so are the
    // renderer's own pipelines.
    EXPECT_EQ(renderer_draw_instances_ready(r, &vt, &d), 1);
    EXPECT_EQ(renderer_pipelines_ready(r), 1);
}

TEST_F(Immediate, CallerRules) {
    // The threadsafe style re-runs the test binary in the child, which these death tests use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GpuPassDesc p = {};
    RendererDrawInstancesDesc d = draw({inst[0]});
    EXPECT_DEATH(renderer_begin_view_pass(r, &p, &vt), rx("assert triggered: renderer_begin_view_pass: main thread, from a record fn"));
    EXPECT_DEATH(renderer_draw_instances(r, &d), rx("assert triggered: renderer_draw_instances: main thread, from a record fn"));
    EXPECT_DEATH(renderer_end_view_pass(r), rx("assert triggered: renderer_end_view_pass: no view pass open"));
    // Inside a record callback of a phase that runs inside the renderer's own pass.
    r->in_draw_frame = 1;
    r->recording_feature = 0;
    for (u32 phase : {RENDERER_PHASE_SHADOW, RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_HDR_TRANSPARENT, RENDERER_PHASE_OVERLAY,
                      RENDERER_PHASE_DEPTH_PREPASS, RENDERER_PHASE_HDR_BACKGROUND}) {
        r->recording_phase = phase;
        // Each of these phases records inside the renderer's own pass, so a view pass cannot open
        // there.
        EXPECT_DEATH(renderer_begin_view_pass(r, &p, &vt), rx("assert triggered: renderer_begin_view_pass: the renderer's pass is open at this stage"));
    }
    // AFTER_RESOLVE allows a view pass, so the failure here is the second begin while the first is
    // still open.
    r->recording_phase = RENDERER_PHASE_AFTER_RESOLVE;
    EXPECT_DEATH(
        {
            renderer_begin_view_pass(r, &p, &vt);
            renderer_begin_view_pass(r, &p, &vt);
        },
        rx("assert triggered: renderer_begin_view_pass: a view pass is already open"));
    EXPECT_DEATH(
        {
            renderer_begin_view_pass(r, &p, &vt);
            renderer_draw_instances_ready(r, &vt, &d);
        },
        rx("assert triggered: renderer_draw_instances_ready: main thread, outside a view pass"));
    // Death tests run in child processes, so only these direct writes to the renderer need undoing
    // before TearDown.
    r->in_draw_frame = 0;
    r->recording_feature = -1;
}

}  // namespace immediate_test
