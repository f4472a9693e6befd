// The scene draw loops of a frame: with model instances a frame records, per opaque bucket, one
// instanced indexed draw of the bucket's index range and instance count, in bucket order, and the
// same draws on one lane and on four.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_draw_loops.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"
#include "test_support.h"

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

namespace draw_loops_shadows {

// A test shadow provider: two views that hold the whole scene, view 1 cached with a static layer
// that is rebuilt every frame.
struct TestProvider {
    std::atomic<u32> fits{0};
    u32 applies = 0, applied_with_records = 0;
    std::vector<i32> invalidated;
    u64 atlas = 0, static_target = 0;
};
TestProvider* g_provider = nullptr;

void provider_fit(void* user, const Camera* camera, const RendererDirectionalLightRecord* light, RendererShadowViewSet* v,
                  void* records) {
    TestProvider* p = (TestProvider*)user;
    p->fits++;
    if (!camera || !light || !records) return;
    v->view_count = 2;
    for (u32 i = 0; i < 2; ++i) {
        for (auto& pl : v->frusta[i].planes) pl[3] = 1000.0f;
        const f32 vp[6] = {64.0f * (f32)i, 0.0f, 64.0f, 64.0f, 0.0f, 1.0f};
        memcpy(v->viewports[i], vp, sizeof vp);
        memcpy(v->static_rects[i], vp, 4 * sizeof(f32));
        for (u32 k = 0; k < 16; k += 5) v->view_proj[i].m[k] = 0.01f;
        v->view_proj[i].m[15] = 1.0f;
    }
    v->cached_views = 2;
    v->rebuild_views = 2;
}
void provider_apply(void* user, void* records) {
    TestProvider* p = (TestProvider*)user;
    p->applies++;
    if (records) p->applied_with_records++;
}
void provider_invalidate(void* user, i32 views) { ((TestProvider*)user)->invalidated.push_back(views); }
void provider_record(RendererState*, const RendererRecordContext*, void*) {}

RendererFeatureHandle add_provider(RendererState* r, Allocator*, const RendererShadowDesc*) {
    RendererFeatureDesc f = {};
    f.name = "test_shadow_provider";
    f.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    f.record[RENDERER_PHASE_SHADOW] = provider_record;
    RendererFeatureHandle h = renderer_add_feature(r, &f);
    GpuRenderTargetDesc t = {};
    t.width = 128;
    t.height = 64;
    t.depth_only = 1;
    t.depth_format = r->shadow_atlas_format;
    t.label = "test shadow atlas";
    g_provider->atlas = gpu_make_render_target(&t);
    t.label = "test shadow static layer";
    g_provider->static_target = gpu_make_render_target(&t);
    RendererShadowProviderDesc d = {};
    d.user = g_provider;
    d.atlas = g_provider->atlas;
    d.atlas_format = r->shadow_atlas_format;
    d.view_count = 2;
    d.view_record_size = 256;
    d.fit = provider_fit;
    d.apply = provider_apply;
    d.static_target = g_provider->static_target;
    d.invalidate = provider_invalidate;
    renderer_set_shadow_provider(r, h, &d);
    return h;
}

struct ShadowFrames : DrawLoops {
    TestProvider provider;
    void start() {
        g_provider = &provider;
        renderer_shadows_set_add_fn(add_provider);
        RendererInitDesc desc = {};
        desc.shadows_enabled = 1;
        r = init(desc);
        renderer_shadows_set_add_fn(nullptr);
        build();
        RendererDirectionalLight light = {};
        light.direction = v3{0.0f, -1.0f, 0.0f};
        light.intensity = 1.0f;
        light.cast_shadows = 1;
        renderer_set_directional_lights(r, &light, 1);
        auto* sp = &r->instances->submesh_instances;
        for (u32 i = 0; i < sp->count; ++i) {
            sp->records[i].flags |= SUBMESH_INSTANCE_CASTS_SHADOW;
            if (i % 3 == 0) sp->records[i].flags |= SUBMESH_INSTANCE_STATIC_SHADOW;
        }
    }
    void TearDown() override {
        DrawLoops::TearDown();
        g_provider = nullptr;
    }
    std::vector<std::string> run(u32 lanes, u32 workers) {
        RendererDrawDesc d = {};
        d.view = &cam;
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        lane_test_run(lanes, workers, [&](u32) { renderer_draw_frame(r, &d); });
        // The stream buffer's mapped part is the open frame's.
        const u32* s = (const u32*)gpu_stream_buffer_mapped_ptr(r->shadow_indices);
        frame_shadow_indices.assign(s, s + r->prepare->counts.shadow_draws);
        gpu_end_frame();
        plain_draws.clear();
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
            std::string line = d3d12_shim_trace(i);
            if (line.rfind("DrawInstanced", 0) == 0) plain_draws.push_back(line);
        }
        return indexed_draws();
    }
    std::vector<std::string> plain_draws;  // non-indexed draws: clears, the restore, the final pass
    std::vector<u32> frame_shadow_indices;
    // The caster draws of the frame just prepared: the static layer's first, then the dynamic ones.
    std::vector<std::string> expected_casters() {
        std::vector<std::string> out;
        const RendererShadowBucket* b = (const RendererShadowBucket*)r->draw_tables->shadow_buckets.records;
        for (u32 kind = 1; kind < 2; --kind) {
            for (u32 i = 0; i < r->draw_tables->shadow_buckets.count; ++i) {
                if (!b[i].count || b[i].static_pass != kind) continue;
                char line[128];
                snprintf(line, sizeof line, "DrawIndexedInstanced %u %u %u 0 %u", b[i].index_count, b[i].count, b[i].first_index,
                         b[i].first);
                out.push_back(line);
            }
        }
        return out;
    }
    std::vector<u32> shadow_indices() { return frame_shadow_indices; }
};

TEST_F(ShadowFrames, AProvidersViewsReachCullingAndTheShadowPassesOnOneAndFourLanes) {
    start();
    std::vector<std::string> first = run(1, 0);
    // The static layer: view 1's rectangle of the static target is cleared before its rebuild;
    // the first restore copies the whole static texture (a new pair of targets).
    const std::string restore = "DrawInstanced 6 1 0 0";
    EXPECT_EQ(std::count(plain_draws.begin(), plain_draws.end(), restore), 0);
    EXPECT_EQ(std::count(plain_draws.begin(), plain_draws.end(), "DrawInstanced 3 1 0 0"), 3) << "the static clear, view 0's clear and the final pass";
    EXPECT_EQ(provider.fits.load(), 1u);
    EXPECT_EQ(provider.applies, 1u);
    EXPECT_EQ(provider.applied_with_records, 1u);
    ASSERT_EQ(provider.invalidated.size(), 1u) << "static casters entering the cached view invalidate it";
    EXPECT_EQ(provider.invalidated[0], 2);
    const RendererPrepareCounts& c = r->prepare->counts;
    const u32 casters = r->instances->submesh_instances.count;
    EXPECT_GT(c.shadow_draws, casters) << "every caster in both views";
    std::vector<std::string> expected = expected_casters();
    ASSERT_GT(expected.size(), 2u);
    std::vector<std::string> opaque = expected_opaque(r);
    expected.insert(expected.end(), opaque.begin(), opaque.end());
    EXPECT_EQ(first, expected) << "the static layer's casters, then the dynamic ones, then the opaque buckets";
    // Every shadow index is slot x 16 + view, views 0 and 1.
    u32 in_view_1 = 0;
    for (u32 v : shadow_indices()) {
        EXPECT_LT(v & 15u, 2u);
        in_view_1 += (v & 15u) == 1;
    }
    EXPECT_EQ(in_view_1 * 2, c.shadow_draws) << "both views hold every caster";

    std::vector<std::string> one = run(1, 0);
    EXPECT_EQ(std::count(plain_draws.begin(), plain_draws.end(), restore), 1) << "the same pair and rectangles: the static-copy pass";
    std::vector<u32> one_indices = shadow_indices();
    RendererPrepareCounts one_counts = r->prepare->counts;
    const RendererStats one_stats = *renderer_stats(r);
    EXPECT_EQ(provider.invalidated.size(), 1u) << "nothing new enters the cached view";
    provider.fits = 0;
    std::vector<std::string> four = run(4, 2);
    EXPECT_EQ(provider.fits.load(), 6u) << "every participant fits its own views";
    EXPECT_EQ(provider.applies, 3u);
    EXPECT_EQ(four, one);
    EXPECT_EQ(shadow_indices(), one_indices);
    EXPECT_EQ(r->prepare->counts.shadow_draws, one_counts.shadow_draws);
    EXPECT_EQ(r->prepare->counts.caster_buckets, one_counts.caster_buckets);
    EXPECT_EQ(renderer_shadow_views(r)->used_view_mask, 3u);
    // The statistics' counts (everything after the four times) match byte for byte.
    const RendererStats* st = renderer_stats(r);
    const u32 counts_at = offsetof(RendererStats, submesh_instances);
    EXPECT_EQ(memcmp((const u8*)st + counts_at, (const u8*)&one_stats + counts_at, sizeof(RendererStats) - counts_at), 0);
    EXPECT_EQ(st->submesh_instances, r->instances->submesh_instances.count);
    EXPECT_EQ(st->shadow_draws, one_counts.shadow_draws);
    EXPECT_EQ(st->caster_buckets, r->draw_tables->shadow_buckets.count);
    EXPECT_EQ(st->draw_buckets, r->draw_tables->buckets.count);
    EXPECT_GT(st->visible_draws, 0u);
    EXPECT_EQ(st->instance_batches, 0u);
    EXPECT_GE(st->total_ns, st->merge_ns);
}

// Without a shadow-casting light the provider fits nothing and no caster is gathered; apply runs
// with no view records.
TEST_F(ShadowFrames, NoShadowCastingLightNoViews) {
    start();
    renderer_set_directional_lights(r, nullptr, 0);
    run(1, 0);
    EXPECT_EQ(provider.fits.load(), 0u);
    EXPECT_EQ(provider.applies, 1u);
    EXPECT_EQ(provider.applied_with_records, 0u);
    EXPECT_EQ(r->prepare->counts.shadow_draws, 0u);
    EXPECT_EQ(renderer_shadow_views(r)->view_count, 0u);
}

}  // namespace draw_loops_shadows

namespace draw_loops_prepass {

// The depth pre-pass draws the opaque buckets before the opaque pass, leaving out the extra-pass
// buckets and those whose material skips the pre-pass.
TEST_F(DrawLoops, ThePrepassDrawsTheOpaqueBucketsItShould) {
    RendererInitDesc desc = {};
    desc.depth_prepass = 1;
    r = init(desc);
    build();
    frame(1);  // the buckets of this scene
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    ASSERT_GT(r->draw_tables->buckets.count, 1u);
    // One material skips the pre-pass; one bucket becomes an extra pass.
    RendererMaterial* skipped = (RendererMaterial*)renderer_material_shader(r, b[0].material);
    ASSERT_NE(skipped, nullptr);
    skipped->skips_depth_prepass = 1;
    std::vector<std::string> draws = frame(1);
    std::vector<std::string> prepass;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
        if (!b[i].count || b[i].extra_pass) continue;
        if (renderer_material_shader(r, b[i].material)->skips_depth_prepass) continue;
        char line[128];
        snprintf(line, sizeof line, "DrawIndexedInstanced %u %u %u 0 %u", b[i].index_count, b[i].count, b[i].first_index, b[i].first);
        prepass.push_back(line);
    }
    std::vector<std::string> opaque = expected_opaque(r);
    ASSERT_LT(prepass.size(), opaque.size()) << "the skipping material's buckets stay out";
    std::vector<std::string> expected = prepass;
    expected.insert(expected.end(), opaque.begin(), opaque.end());
    EXPECT_EQ(draws, expected);
    skipped->skips_depth_prepass = 0;
}

}  // namespace draw_loops_prepass

namespace draw_loops_zones {

std::vector<std::string> g_scopes;
u32 g_level = 0;
void zone_cpu_begin(const char*) {}
void zone_cpu_end(void) {}
void zone_gpu_begin(const char* name) { g_scopes.push_back(name); }
void zone_gpu_end(void) { g_scopes.push_back("end"); }
u32 zone_gpu_level(void) { return g_level; }

struct OpaqueZones : DrawLoops {
    void SetUp() override {
        DrawLoops::SetUp();
        static const RendererProfileHooks hooks = {zone_cpu_begin, zone_cpu_end, zone_gpu_begin, zone_gpu_end, zone_gpu_level};
        renderer_set_profile_hooks(&hooks);
    }
    void TearDown() override {
        renderer_set_profile_hooks(nullptr);
        g_level = 0;
        DrawLoops::TearDown();
    }
    // The scopes opened between "g.opaque.sky" and "g.opaque.close".
    std::vector<std::string> opaque_zones(u32 level) {
        g_level = level;
        g_scopes.clear();
        frame(1);
        std::vector<std::string> out;
        bool in = false;
        for (const std::string& s : g_scopes) {
            if (s == "g.opaque.sky") in = true;
            else if (s == "g.opaque.close") break;
            else if (in && s != "end") out.push_back(s);
        }
        return out;
    }
    std::string short_name(RendererMaterialHandle h) {
        std::string n = renderer_shader_record(r, renderer_material_shader(r, h)->pipeline_index)->name;
        return n.substr(n.rfind('/') + 1);
    }
};

TEST_F(OpaqueZones, PipelineZonesAtLevelOneMaterialZonesAtLevelTwo) {
    build();
    frame(1);
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    std::vector<std::string> by_pipeline, by_material;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
        if (!b[i].count) continue;
        std::string p = std::string("b.") + renderer_shader_record(r, b[i].pipeline_index)->name + "#" + std::to_string(b[i].pipeline_index);
        if (by_pipeline.empty() || by_pipeline.back() != p) by_pipeline.push_back(p);
        std::string m = "m." + short_name(b[i].material) + "#" + std::to_string(b[i].pipeline_index) + ".rest";
        if (by_material.empty() || by_material.back() != m) by_material.push_back(m);
    }
    ASSERT_FALSE(by_pipeline.empty());
    // An HDR_OPAQUE feature gets a zone of its own after the draws.
    RendererFeatureDesc f = {};
    f.name = "zoned";
    f.record[RENDERER_PHASE_HDR_OPAQUE] = record_nothing;
    renderer_add_feature(r, &f);
    by_pipeline.push_back("f.zoned");
    by_material.push_back("f.zoned");
    EXPECT_EQ(opaque_zones(1), by_pipeline);
    EXPECT_EQ(opaque_zones(2), by_material);
    EXPECT_TRUE(opaque_zones(0).empty());
    // Zoning does not change what is drawn.
    g_level = 1;
    EXPECT_EQ(frame(1), expected_opaque(r));
}

// Zone names below 30000 triangles are the record's "rest" zone, larger ones name the first
// index; the names are formatted once and kept.
TEST_F(OpaqueZones, MaterialZoneNames) {
    build();
    frame(1);
    RendererDrawBucket b = *(const RendererDrawBucket*)r->draw_tables->buckets.records;
    const std::string base = "m." + short_name(b.material) + "#" + std::to_string(b.pipeline_index);
    struct Case {
        u32 count, index_count, first_index;
        std::string name;
    } cases[] = {
        {1, 3, 0, base + ".rest"},
        {9999, 9, 12, base + ".rest"},  // 29997 triangles
        {10000, 9, 12, base + ".12"},   // 30000
        {10000, 9, 48, base + ".48"},
    };
    for (const Case& c : cases) {
        b.count = c.count;
        b.index_count = c.index_count;
        b.first_index = c.first_index;
        EXPECT_EQ(std::string(renderer_material_zone_name(r, &b)), c.name);
    }
    b.count = 10000;
    b.index_count = 9;
    b.first_index = 12;
    EXPECT_EQ(renderer_material_zone_name(r, &b), renderer_material_zone_name(r, &b)) << "cached";
}

}  // namespace draw_loops_zones

namespace draw_loops_submesh_info {

// The submesh summary of the editor's mesh panels: the geometry pool entry's ranges, bounds and
// layout word; a stale handle leaves the record zero.
TEST_F(DrawLoops, SubmeshInfoSummarisesTheGeometry) {
    build();
    frame(1);
    ASSERT_GT(r->models->submeshes.count, 0u);
    const u32 slot = r->models->submeshes.dense_to_slot[0];
    const RendererSubmeshHandle h = ((u64)r->models->submeshes.slots[slot].generation << 32) | slot;
    const GeometryPoolEntry* g = &renderer_submesh_data(r, h)->geometry;
    RendererSubmeshInfo info;
    memset(&info, 0xAB, sizeof info);
    renderer_submesh_info(r, h, &info);
    EXPECT_EQ(info.vertex_offset, g->vertices.offset);
    EXPECT_EQ(info.vertex_stride, g->vertex_stride);
    EXPECT_GE(info.vertex_stride, 4u);
    EXPECT_EQ(info.index_offset, g->indices.offset);
    EXPECT_EQ(info.index_count, g->index_count);
    EXPECT_EQ(info.bounds_min.x, g->bounds_min.x);
    EXPECT_EQ(info.bounds_extent.y, g->bounds_max.y - g->bounds_min.y);
    EXPECT_EQ(info.layout, geometry_pool_entry_format_flags(g));
    const RendererSubmeshInfo zero = {};
    renderer_submesh_info(r, h + (1ull << 32), &info);  // another generation
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    renderer_submesh_info(r, 0, &info);
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
}

}  // namespace draw_loops_submesh_info

namespace draw_loops_zones {

// The first frame at profiling level 2 logs every opaque draw record of at least 30000 triangles,
// once per run.
TEST_F(OpaqueZones, TheDrawReportOncePerRun) {
    RendererInitDesc desc = {};
    desc.max_model_instances = 2048;
    desc.max_submesh_instances = 4096;
    r = init(desc);
    display(1280, 720);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    TestModelDesc a;
    a.meshes = {{{{0}, {1}}}};
    RendererModelHandle ma = upload_model_asset(r, assets, add_model(a), 0);
    for (u32 i = 0; i < 1300; ++i) {
        ModelInstanceDesc d = {};
        d.model = ma;
        d.transform = WorldTransform{{0, 0, -8}, {0, 0, 0, 1}, {1, 1, 1}};
        model_instantiate(r, &d);
    }
    camera_init(&cam, nullptr);
    LogCapture log;
    frame(1);  // level 0: no report
    EXPECT_EQ(log.count, 0u);
    g_level = 2;
    frame(1);
    const RendererDrawBucket* b = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    std::vector<std::string> expected;
    for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
        const u64 tris = (u64)b[i].count * (b[i].index_count / 3);
        if (!b[i].count || tris < 30000) continue;
        expected.push_back("gpu_profile draw: " + short_name(b[i].material) + "#" + std::to_string(b[i].pipeline_index) + "." +
                           std::to_string(b[i].first_index) + " order 0 extra 0 tris/inst " + std::to_string(b[i].index_count / 3) +
                           " inst 1300 tris " + std::to_string(tris));
    }
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> logged;
    for (u32 i = 0; i < log.count; ++i)
        if (std::string(log.messages[i]).rfind("gpu_profile draw:", 0) == 0) logged.push_back(log.messages[i]);
    EXPECT_EQ(logged, expected);
    frame(1);
    u32 reports = 0;
    for (u32 i = 0; i < log.count; ++i) reports += std::string(log.messages[i]).rfind("gpu_profile draw:", 0) == 0;
    EXPECT_EQ(reports, (u32)expected.size()) << "once per run";
}

}  // namespace draw_loops_zones

namespace draw_loops_scene_copy {

// With transparent instances and the scene colour copy on, the frame copies the scene colour
// between the opaque and the transparent draws, and the scene block names the copy; a frame with
// no transparent draw makes no copy.
TEST_F(DrawLoops, TransparentInstancesGetTheSceneColourCopy) {
    RendererInitDesc desc = {};
    desc.scene_color_copy = 1;
    r = init(desc);
    build();
    frame(1);
    EXPECT_EQ(r->scene_params.scene_color_copy_index, -1);
    auto* sp = &r->instances->submesh_instances;
    for (u32 i = 0; i < sp->count; i += 5) sp->records[i].flags |= SUBMESH_INSTANCE_TRANSPARENT;
    frame(1);
    ASSERT_GT(r->prepare->transparent_count, 0u);
    EXPECT_GE(r->scene_params.scene_color_copy_index, 0);
    // The copy's one triangle lies between the last opaque draw and the first transparent one.
    std::vector<std::string> work;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind("DrawInstanced", 0) == 0 || line.rfind("DrawIndexedInstanced", 0) == 0) work.push_back(line);
    }
    const size_t opaque = expected_opaque(r).size();
    ASSERT_GT(work.size(), opaque + 1);
    EXPECT_EQ(work[opaque], "DrawInstanced 3 1 0 0");
    EXPECT_EQ(work[opaque + 1].rfind("DrawIndexedInstanced", 0), 0u);
}

}  // namespace draw_loops_scene_copy

namespace draw_loops_history {

// Going from one lane to four remakes the preparation state for more participants; the previous
// frame's view-projections survive it.
TEST_F(DrawLoops, TheViewHistorySurvivesMoreLanes) {
    build();
    frame(1);
    mat4 first;
    memcpy(first.m, r->scene_params.view_proj_unjittered, 64);
    cam.pos = v3{0.0f, 1.0f, 4.0f};
    camera_update(&cam, 1280, 720);
    frame(4);
    EXPECT_EQ(memcmp(r->scene_params.prev_view_proj_unjittered, first.m, 64), 0);
    EXPECT_NE(memcmp(r->scene_params.view_proj_unjittered, first.m, 64), 0);
}

}  // namespace draw_loops_history
