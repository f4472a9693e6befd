// The scene draw loops of a frame: with model instances a frame records, per opaque bucket, one
// instanced indexed draw of the bucket's index range and instance count, in bucket order, and the
// same draws on one lane and on four.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_draw_loops.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"

namespace {

std::vector<std::string> indexed_draws() {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind("DrawIndexedInstanced", 0) == 0) out.push_back(line);
    }
    return out;
}

// What the opaque buckets of the frame just prepared must record, in bucket order.
std::vector<std::string> expected_opaque(const RendererState* r) {
    std::vector<std::string> out;
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
        if (!b[i].count) continue;
        char line[128];
        snprintf(line, sizeof line, "DrawIndexedInstanced %u %u %u 0 %u", b[i].index_count, b[i].count, b[i].first_index, b[i].first);
        out.push_back(line);
    }
    return out;
}

struct DrawLoops : ModelFixture {
    Camera cam = {};
    void build() {
        display(1280, 720);
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        TestModelDesc a, b;
        a.meshes = {{{{0}, {1}}}};
        b.meshes = {{{{1}}}, {{{0}}}};
        RendererModelHandle ma = upload_model_asset(r, assets, add_model(a), 0);
        RendererModelHandle mb = upload_model_asset(r, assets, add_model(b), 0);
        for (u32 i = 0; i < 120; ++i) {
            ModelInstanceDesc d = {};
            d.model = i % 3 ? ma : mb;
            d.transform = WorldTransform{{(f32)(i % 12) * 3.0f - 18.0f, 0, -(f32)(i / 12) * 4.0f - 5.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            model_instantiate(r, &d);
        }
        camera_init(&cam, nullptr);
    }
    // One frame on `lanes` lanes: the indexed draws it recorded.
    std::vector<std::string> frame(u32 lanes) {
        RendererDrawDesc d = {};
        d.view = &cam;
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        lane_test_run(lanes, 0, [&](u32) { renderer_draw_frame(r, &d); });
        gpu_end_frame();
        return indexed_draws();
    }
};

TEST_F(DrawLoops, OpaqueBucketsDrawInBucketOrderOnOneAndFourLanes) {
    build();
    std::vector<std::string> one = frame(1);
    std::vector<std::string> expected = expected_opaque(r);
    ASSERT_GT(r->draw_tables->buckets.count, 1u) << "two geometry ranges make two buckets";
    EXPECT_EQ(one, expected);
    u32 instances = 0;
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) instances += b[i].count;
    EXPECT_EQ(instances, r->prepare->counts.visible_draws);
    EXPECT_GT(instances, 0u);
    std::vector<std::string> four = frame(4);
    EXPECT_EQ(four, one) << "the same scene records the same draws on four lanes";
}

}  // namespace
namespace {

// The pipeline-related calls the opaque pass recorded: everything before the grading bake's compute
// pipeline.
std::vector<std::string> recorded_scene_calls() {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        std::string line = d3d12_shim_recorded(i);
        if (line == "SetComputeRootSignature") {
            out.pop_back();  // the bake's own pipeline
            break;
        }
        out.push_back(line);
    }
    return out;
}

// One material bind for buckets that share pipeline and binding key, then per bucket its first
// instance as the 4-byte push constant just before its draw.
TEST_F(DrawLoops, OneBindForASharedPipelineAndAPushConstantPerBucket) {
    build();
    d3d12_shim_clear_recorded();
    frame(1);
    std::vector<std::string> calls = recorded_scene_calls();
    u32 pipelines = 0, buffers = 0;
    std::vector<std::string> constants;
    for (const std::string& c : calls) {
        if (c == "SetPipelineState") ++pipelines;
        if (c.rfind("IASetIndexBuffer", 0) == 0) ++buffers;
        if (c.rfind("SetGraphicsRoot32BitConstant ", 0) == 0) constants.push_back(c.substr(c.find(' ', 29) + 1));
    }
    EXPECT_EQ(pipelines, 1u);
    EXPECT_EQ(buffers, 1u) << "the bindings stay while pipeline and binding key are unchanged";
    std::vector<std::string> firsts;
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i)
        if (b[i].count) firsts.push_back(std::to_string(b[i].first) + " 0");
    ASSERT_GE(constants.size(), firsts.size());
    std::vector<std::string> tail(constants.end() - (long)firsts.size(), constants.end());
    EXPECT_EQ(tail, firsts);
}

// Transparent instances draw after the opaque buckets, in a pass of their own, one instance each in
// their sorted order, with the list's base plus the position as first instance; the same on four
// lanes.
TEST_F(DrawLoops, TransparentDrawsFollowTheSortedOrder) {
    build();
    auto* sp = &r->instances->submesh_instances;
    for (u32 i = 0; i < sp->count; i += 4) sp->records[i].flags |= SUBMESH_INSTANCE_TRANSPARENT;
    std::vector<std::string> one = frame(1);
    const RendererPrepareState* p = r->prepare;
    ASSERT_GT(p->transparent_count, 1u);
    std::vector<std::string> expected = expected_opaque(r);
    const RendererTransparentDraw* td = (const RendererTransparentDraw*)p->transparent.data;
    for (u32 k = 0; k < p->transparent_count; ++k) {
        const RendererTransparentDraw* d = &td[p->order[k]];
        char line[128];
        snprintf(line, sizeof line, "DrawIndexedInstanced %u 1 %u 0 %u", d->index_count, d->first_index, p->transparent_base + k);
        expected.push_back(line);
    }
    EXPECT_EQ(one, expected);
    // The transparent pass opens on the HDR target after the opaque draws.
    std::vector<std::string> passes;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind("OMSetRenderTargets", 0) == 0 || line.rfind("DrawIndexedInstanced", 0) == 0) passes.push_back(line.substr(0, 4));
    }
    const size_t opaque = expected.size() - p->transparent_count;
    ASSERT_GT(passes.size(), opaque + 2);
    EXPECT_EQ(passes[0], "OMSe");
    EXPECT_EQ(passes[opaque + 1], "OMSe") << "a pass of its own";
    EXPECT_EQ(frame(4), one);
}

// The caster loop visits the caster buckets of one kind, in bucket order, in an open pass on a
// shadow target; the other kind draws nothing.
void no_fit(void*, const Camera*, const RendererDirectionalLightRecord*, RendererShadowViewSet*, void*) {}
void no_apply(void*, void*) {}
void no_record(RendererState*, const RendererRecordContext*, void*) {}

// A shadow feature with a one-view provider, installed while the renderer starts so that the
// caster index buffer is sized for it.
RendererFeatureHandle add_test_shadows(RendererState* r, Allocator*, const RendererShadowDesc*) {
    RendererFeatureDesc f = {};
    f.name = "caster_test_shadows";
    f.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    f.record[RENDERER_PHASE_SHADOW] = no_record;
    RendererFeatureHandle h = renderer_add_feature(r, &f);
    RendererShadowProviderDesc d = {};
    d.fit = no_fit;
    d.apply = no_apply;
    d.view_count = 1;
    d.atlas_format = r->shadow_atlas_format;
    renderer_set_shadow_provider(r, h, &d);
    return h;
}

TEST_F(DrawLoops, CasterBucketsOfOneKind) {
    renderer_shadows_set_add_fn(add_test_shadows);
    RendererInitDesc desc = {};
    desc.shadows_enabled = 1;
    r = init(desc);
    renderer_shadows_set_add_fn(nullptr);
    ASSERT_EQ(r->shadow_view_count, 1u);
    build();
    auto* sp = &r->instances->submesh_instances;
    for (u32 i = 0; i < sp->count; i += 3) sp->records[i].flags |= SUBMESH_INSTANCE_CASTS_SHADOW;
    RendererShadowViewSet views = {};
    views.view_count = 1;
    for (auto& pl : views.frusta[0].planes) pl[3] = 1000.0f;  // holds everything
    views.viewports[0][2] = views.viewports[0][3] = 64.0f;
    for (u32 i = 0; i < 16; i += 5) views.view_proj[0].m[i] = 0.01f;
    frame(1);  // the frame makes the preparation state and updates the camera
    renderer_prepare_run(r, r->prepare, &cam, &views);
    const RendererShadowBucket* b = (const RendererShadowBucket*)r->draw_tables->shadow_buckets.records;
    std::vector<std::string> expected;
    for (u32 i = 0; i < r->draw_tables->shadow_buckets.count; ++i) {
        if (!b[i].count || b[i].static_pass) continue;
        char line[128];
        snprintf(line, sizeof line, "DrawIndexedInstanced %u %u %u 0 %u", b[i].index_count, b[i].count, b[i].first_index, b[i].first);
        expected.push_back(line);
    }
    ASSERT_GT(expected.size(), 1u);
    GpuRenderTargetDesc t = {};
    t.label = "caster test atlas";
    t.width = 64;
    t.height = 64;
    t.depth_only = 1;
    t.depth_format = r->shadow_atlas_format;
    GpuRenderTarget target = gpu_make_render_target(&t);
    ASSERT_NE(target, 0u);
    EXPECT_EQ(renderer_caster_buckets_pending(r, 0), 1u);
    EXPECT_EQ(renderer_caster_buckets_pending(r, 1), 0u);
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    EXPECT_EQ(renderer_draw_caster_buckets(r, 1), 0u);
    EXPECT_EQ(renderer_draw_caster_buckets(r, 0), (u32)expected.size());
    gpu_end_pass();
    gpu_end_frame();
    // The default caster pipeline gets its storage buffers and the shadow pass block, so the
    // device records every draw.
    EXPECT_EQ(indexed_draws(), expected);
    gpu_destroy_render_target(target);
}

}  // namespace
