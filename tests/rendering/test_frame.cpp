// The frame driver and its pass sequence: the empty frame on one and on four lanes, keep_contents
// and the clear colour, exposure and lights, the overlay suspension, the transparent decision, the
// scene colour copy and the transient targets.
#include <gtest/gtest.h>
#include <math.h>

#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/lane_test_harness.h"

namespace {

// Fixture for the frame driver's tests; init and frame come from the shared frame support.
struct RendererFrame : FrameFixture {};

// Keeps the frame scope log's GPU entries and ends by dropping every line that starts with "cpu ".
std::vector<std::string> scopes_without_cpu() {
    std::vector<std::string> out;
    for (const std::string& s : frame_scope_log())
        if (s.rfind("cpu ", 0) != 0) out.push_back(s);
    return out;
}

// The recorded work of the first frame with no features: the HDR target is cleared, the grading
// bake runs, then the output pass draws the final three-vertex triangle.
const std::vector<std::string> k_first_frame = {
    "ClearRenderTargetView 0 0 0 0", "ClearDepthStencilView 0", "OMSetRenderTargets 1 1",  // the HDR target, cleared
    "Dispatch 128 4 1",                                                                   // the grading bake, outside passes
    "OMSetRenderTargets 1 1",                                                             // the output, kept
    "DrawInstanced 3 1 0 0",                                                              // the final image
};

TEST_F(RendererFrame, EmptyFrameTwiceOnOneLane) {
    RendererState* r = init();
    Camera camera;
    camera_init(&camera, nullptr);
    RendererDrawDesc d = {};
    d.view = &camera;
    EXPECT_EQ(frame(r, &d), k_first_frame);
    // The second frame differs only in lacking the grading bake at index 3, as the bake runs on
    // the first frame alone.
    std::vector<std::string> second = k_first_frame;
    second.erase(second.begin() + 3);
    EXPECT_EQ(frame(r, &d), second);
    // The scope log is not cleared between the two frames, so it holds both frames' scopes in
    // turn.
    const std::vector<std::string> scopes = {"gpu g.opaque", "end", "gpu g.final+overlay", "end"};
    std::vector<std::string> both = scopes;
    both.insert(both.end(), scopes.begin(), scopes.end());
    EXPECT_EQ(scopes_without_cpu(), both);
    // Two frames counted, and in_draw_frame is back to zero once frame returns.
    EXPECT_EQ(r->frame_counter, 2u);
    EXPECT_EQ(r->in_draw_frame, 0u);
}

// Four lanes meet at the driver's barriers; only the main lane records, so the GPU work is the
// same as on one lane.
TEST_F(RendererFrame, FourLanesRecordTheSameWork) {
    // The one-lane run reuses r and the four-lane run gets its own init, so both begin with the
    // frame that bakes the grading.
    RendererState* r = init();
    Camera camera;
    camera_init(&camera, nullptr);
    RendererDrawDesc d = {};
    d.view = &camera;
    std::vector<std::vector<std::string>> runs[2];
    const u32 lane_counts[2] = {1, 4};
    for (u32 k = 0; k < 2; ++k) {
        RendererState* rk = k == 0 ? r : init();
        for (u32 f = 0; f < 2; ++f) {
            // The frame is driven by hand so that renderer_draw_frame runs on lane_counts[k] lanes
            // between gpu_begin_frame and gpu_end_frame.
            d3d12_shim_clear_trace();
            gpu_begin_frame();
            lane_test_run(lane_counts[k], 0, [&](u32) { renderer_draw_frame(rk, &d); });
            gpu_end_frame();
            runs[k].push_back(work_trace());
        }
        EXPECT_EQ(rk->frame_counter, 2u);
    }
    EXPECT_EQ(runs[0], runs[1]);
    // The four-lane first frame also equals the known one-lane trace, not just the other run.
    EXPECT_EQ(runs[1][0], k_first_frame);
}

// The red and green channels go through the sRGB-to-linear curve: 1.0 stays 1.0 and 0.5 becomes
// about 0.214. Alpha is passed as given.
TEST_F(RendererFrame, ClearColourAndKeepContents) {
    RendererState* r = init();
    RendererDrawDesc d = {};
    d.clear_color[0] = 1.0f;
    d.clear_color[1] = 0.5f;
    d.clear_color[2] = 0.0f;
    d.clear_alpha = 0.5f;
    std::vector<std::string> work = frame(r, &d);
    ASSERT_FALSE(work.empty());
    f32 c[4] = {};
    ASSERT_EQ(sscanf(work[0].c_str(), "ClearRenderTargetView %f %f %f %f", &c[0], &c[1], &c[2], &c[3]), 4) << work[0];
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_NEAR(c[1], 0.214f, 0.005f);  // the trace prints few digits
    EXPECT_EQ(c[3], 0.5f);
    // Kept contents: nothing clears (the clear colour would be zero).
    d.keep_contents = 1;
    // Neither the colour nor the depth clear may appear in a kept frame.
    for (const std::string& line : frame(r, &d)) EXPECT_EQ(line.rfind("Clear", 0), std::string::npos) << line;
}

// With a depth prepass the HDR target is cleared once at the start. The prepass scope comes before
// the opaque one, and the opaque pass issues no clear of its own.
TEST_F(RendererFrame, DepthPrepassClearsOnceAndTheOpaquePassKeeps) {
    RendererInitDesc desc = {};
    desc.depth_prepass = 1;
    RendererState* r = init(desc);
    std::vector<std::string> work = frame(r, nullptr);
    ASSERT_GE(work.size(), 4u);
    EXPECT_EQ(work[0], "ClearRenderTargetView 0 0 0 0");
    EXPECT_EQ(work[1], "ClearDepthStencilView 0");
    u32 clears = 0;
    for (const std::string& line : work) clears += line.rfind("Clear", 0) == 0;
    EXPECT_EQ(clears, 2u);
    const std::vector<std::string> scopes = {"gpu g.prepass", "end", "gpu g.opaque", "end", "gpu g.final+overlay", "end"};
    EXPECT_EQ(scopes_without_cpu(), scopes);
}

TEST_F(RendererFrame, ExposureAndShadingIntensities) {
    RendererState* r = init();
    RendererDirectionalLight light = {};
    light.direction = v3{0, -2, 0};
    light.color = v3{1, 1, 1};
    light.intensity = 3.0f;
    renderer_set_directional_lights(r, &light, 1);
    renderer_set_exposure_ev100(r, 1.0f);
    RendererSceneSettings s = {};
    s.ambient = ColorF32{1, 1, 1, 1};
    s.ambient_intensity = 2.0f;
    renderer_set_scene_settings(r, &s);
    frame(r, nullptr);
    // EV100 of 1 gives an exposure of 0.8333333 / 2, that is 1 / (1.2 × 2), about 0.41667.
    EXPECT_FLOAT_EQ(renderer_get_exposure(r), 0.8333333f / 2.0f);
    EXPECT_FLOAT_EQ(r->scene_params.lights[0].shading_intensity, 3.0f * 0.26525822f / 2.0f);
    // The exposed ambient is the ambient intensity times the exposure: 2 × 0.41667 = 0.8333.
    EXPECT_FLOAT_EQ(r->scene_params.ambient_exposed, 2.0f * 0.8333333f / 2.0f);
    EXPECT_EQ(r->scene_params.lights[0].direction[1], -2.0f);  // stored as given
}

// OVERLAY callbacks that suspend the overlay pass.
struct Suspension {
    // Whether the callback resumes after suspending.
    bool resume;
    // The results of the first suspend and of the second, nested one.
    u32 first, second;
    // Set to 77 before the suspend, so the test can see that the call overwrote it.
    u64 target;
};
// Suspends with a target pointer, then tries a second suspend while the first is open. It resumes
// only when asked to and only if the first suspend succeeded.
void suspend_record(RendererState* r, const RendererRecordContext*, void* user) {
    Suspension* s = (Suspension*)user;
    s->target = 77;
    s->first = renderer_overlay_suspend(r, &s->target);
    s->second = renderer_overlay_suspend(r, nullptr);
    if (s->resume && s->first) renderer_overlay_resume(r);
}

// Outside the overlay phase a suspend returns 0. Inside it the first suspend returns 1, the nested
// one 0, and the target written is 0.
TEST_F(RendererFrame, OverlaySuspendAndResume) {
    RendererState* r = init();
    Suspension s = {true, 0, 0, 0};
    RendererFeatureDesc f = {};
    f.name = "overlay_user";
    f.user = &s;
    f.record[RENDERER_PHASE_OVERLAY] = suspend_record;
    renderer_add_feature(r, &f);
    EXPECT_EQ(renderer_overlay_suspend(r, nullptr), 0u);  // not in the overlay
    std::vector<std::string> work = frame(r, nullptr);
    EXPECT_EQ(s.first, 1u);
    EXPECT_EQ(s.second, 0u);
    EXPECT_EQ(s.target, 0u);  // the swap chain
    // The final draw, then the overlay pass reopened on the output.
    EXPECT_EQ(work.back(), "OMSetRenderTargets 1 1");
    EXPECT_EQ(work[work.size() - 2], "DrawInstanced 3 1 0 0");
}

// With resume off, the frame ends while the overlay is suspended and asserts. Resuming with no
// suspension open asserts as well.
TEST_F(RendererFrame, OverlaySuspensionLeftOpenOrResumedTwiceIsFatal) {
    RendererState* r = init();
    Suspension s = {false, 0, 0, 0};
    RendererFeatureDesc f = {};
    f.name = "overlay_user";
    f.user = &s;
    f.record[RENDERER_PHASE_OVERLAY] = suspend_record;
    renderer_add_feature(r, &f);
    EXPECT_DEATH(frame(r, nullptr), rx("assert triggered: renderer_overlay_suspend without renderer_overlay_resume"));
    EXPECT_DEATH(renderer_overlay_resume(r), rx("assert triggered: renderer_overlay_resume without renderer_overlay_suspend"));
}

// Read by want_fn, so each case can change the feature's answer without registering it again.
b32 g_want = 0;
b32 want_fn(void*) { return g_want; }
void nothing(RendererState*, const RendererRecordContext*, void*) {}

// The transparent pass runs only when the feature's want callback returns nonzero and
// transparent_off is zero: cases (0,0), (1,0) and (1,1) expect no pass, a pass and no pass.
TEST_F(RendererFrame, TransparentPassOnlyWhenWanted) {
    RendererState* r = init();
    RendererFeatureDesc f = {};
    f.name = "glass";
    f.record[RENDERER_PHASE_HDR_TRANSPARENT] = nothing;
    f.want[RENDERER_PHASE_HDR_TRANSPARENT] = want_fn;
    renderer_add_feature(r, &f);
    struct Case { b32 want; u32 off; bool pass; } cases[] = {{0, 0, false}, {1, 0, true}, {1, 1, false}};
    for (const Case& c : cases) {
        g_want = c.want;
        r->frame->transparent_off = c.off;
        // Cleared per case so each check sees one frame's scopes.
        frame_scope_log().clear();
        frame(r, nullptr);
        std::vector<std::string> scopes = scopes_without_cpu();
        bool has = std::find(scopes.begin(), scopes.end(), "gpu g.transparent") != scopes.end();
        EXPECT_EQ(has, c.pass) << "want " << c.want << " off " << c.off;
    }
}

TEST_F(RendererFrame, SceneColourCopyForATransparentReader) {
    RendererInitDesc desc = {};
    desc.scene_color_copy = 1;
    RendererState* r = init(desc);
    RendererFeatureDesc f = {};
    f.name = "refraction";
    f.flags = RENDERER_FEATURE_READS_SCENE_COLOR;
    f.record[RENDERER_PHASE_HDR_TRANSPARENT] = nothing;
    renderer_add_feature(r, &f);
    frame(r, nullptr);
    std::vector<std::string> scopes = scopes_without_cpu();
    // The copy of the scene colour comes between the opaque and the transparent passes.
    const std::vector<std::string> expect = {"gpu g.opaque", "end", "gpu g.scene_copy", "end", "gpu g.transparent", "end",
                                             "gpu g.final+overlay", "end"};
    EXPECT_EQ(scopes, expect);
    ASSERT_EQ(r->frame->transient.count, 1u);
    const RendererTransientTarget* t = DYN_ARRAY_AT(RendererTransientTarget, &r->frame->transient, 0);
    // The copy target is half of each dimension of the 1280 × 720 frame, in R11G11B10F.
    EXPECT_EQ(t->width, 640u);
    EXPECT_EQ(t->height, 360u);
    EXPECT_EQ(t->format, (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
    EXPECT_STREQ(t->label, "renderer: scene color copy");
    EXPECT_EQ(r->frame->scene_color_copy_target, 0u);  // forgotten at the end of the frame
}

// Equal descriptions within one frame get distinct targets. After the frame ends, the same two are
// handed out again in either order.
TEST_F(RendererFrame, TransientTargetsAreReusedAndExpire) {
    RendererState* r = init();
    RendererTransientTargetDesc d = {};
    d.width = 64;
    d.height = 32;
    d.format = GPU_TEXTURE_FORMAT_RGBA8;
    u64 a = renderer_transient_target(r, &d);
    u64 b = renderer_transient_target(r, &d);
    EXPECT_NE(a, b);
    EXPECT_NE(gpu_render_target_record(a), nullptr);
    renderer_transient_targets_end_frame(r);
    r->frame_counter++;
    u64 a2 = renderer_transient_target(r, &d);
    u64 b2 = renderer_transient_target(r, &d);
    EXPECT_TRUE((a2 == a && b2 == b) || (a2 == b && b2 == a));
    // The sample count is part of the match, so four samples make a third target.
    d.sample_count = 4;  // another sample count is another target
    u64 msaa = renderer_transient_target(r, &d);
    EXPECT_NE(msaa, a);
    EXPECT_NE(msaa, b);
    const u64 last_use = r->frame_counter;
    // All three targets were last used at last_use. They survive each end of frame while fewer
    // than 121 frames have passed and are all released at age 121, after which a's record no
    // longer resolves.
    for (u64 age = 0; age <= 121; ++age) {
        r->frame_counter = last_use + age;
        renderer_transient_targets_end_frame(r);
        EXPECT_EQ(r->frame->transient.count, age < 121 ? 3u : 0u) << "age " << age;
    }
    EXPECT_EQ(gpu_render_target_record(a), nullptr);
    // Back to the single-sample description for the death test.
    d.sample_count = 0;
    // The renderer's compile threads are alive here: a forked child could inherit a lock one of
    // them holds and wait forever, so the death test runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only lane 1 asks for a target, so the assert comes from a lane other than the main one.
    EXPECT_DEATH(lane_test_run(2, 0, [&](u32 lane) {
                     if (lane == 1) renderer_transient_target(r, &d);
                 }),
                 rx("assert triggered: renderer_transient_target: main thread only"));
}

// A shadow provider with two dynamic views and no static layer.
struct ShadowProvider {
    // The depth-only atlas that the provider's views render into.
    u64 target;
    // How many times fit and apply were called.
    u32 fits, applies;
    // Copies of the contexts given to the shadow and after-shadows callbacks.
    std::vector<RendererRecordContext> shadow_calls, after_calls;
};
// Fits two 128 × 128 views side by side in the 256-wide atlas. It marks the second view's matrix
// with 2 so the test can find it in the record context.
void provider_fit(void* user, const Camera*, const RendererDirectionalLightRecord*, RendererShadowViewSet* v, void* records) {
    ShadowProvider* p = (ShadowProvider*)user;
    p->fits++;
    EXPECT_NE(records, nullptr);
    v->view_count = 2;
    const f32 rects[2][6] = {{0, 0, 128, 128, 0, 1}, {128, 0, 128, 128, 0, 1}};
    memcpy(v->viewports, rects, sizeof rects);
    v->view_proj[1].m[0] = 2.0f;
}
// Counts the calls and checks that the view records buffer is present.
void provider_apply(void* user, void* records) {
    EXPECT_NE(records, nullptr);
    ((ShadowProvider*)user)->applies++;
}
// Each callback copies its context, since the pointer is only given for the call.
void shadow_record(RendererState*, const RendererRecordContext* c, void* user) { ((ShadowProvider*)user)->shadow_calls.push_back(*c); }
void after_shadows_record(RendererState*, const RendererRecordContext* c, void* user) { ((ShadowProvider*)user)->after_calls.push_back(*c); }

TEST_F(RendererFrame, ShadowPassesOnTheProvidersViews) {
    RendererInitDesc desc = {};
    desc.shadows_enabled = 1;
    RendererState* r = renderer_test_without_shadows([&] { return init(desc); });
    GpuRenderTargetDesc t = {};
    t.label = "shadow atlas";
    t.width = 256;
    t.height = 128;
    t.depth_only = 1;
    // The 256 × 128 depth-only atlas fits the provider's two 128-wide views.
    ShadowProvider p = {gpu_make_render_target(&t), 0, 0, {}, {}};
    RendererFeatureDesc f = {};
    f.name = "shadows_test";
    f.user = &p;
    f.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    f.record[RENDERER_PHASE_SHADOW] = shadow_record;
    f.record[RENDERER_PHASE_AFTER_SHADOWS] = after_shadows_record;
    RendererFeatureHandle h = renderer_add_feature(r, &f);
    RendererShadowProviderDesc d = {};
    d.user = &p;
    d.fit = provider_fit;
    d.apply = provider_apply;
    d.view_count = 2;
    d.view_record_size = 64;
    d.atlas = p.target;
    d.atlas_format = r->shadow_atlas_format;
    ASSERT_EQ(renderer_set_shadow_provider(r, h, &d), 1u);
    RendererDirectionalLight light = {};
    light.direction = v3{0.0f, -1.0f, 0.0f};
    light.intensity = 1.0f;
    light.cast_shadows = 1;
    renderer_set_directional_lights(r, &light, 1);
    Camera camera;
    camera_init(&camera, nullptr);
    camera_update(&camera, 1280, 720);
    RendererDrawDesc dd = {};
    dd.view = &camera;
    frame(r, &dd);
    EXPECT_EQ(p.fits, 1u);
    EXPECT_EQ(p.applies, 1u);
    const std::vector<std::string> scopes = {"gpu g.shadows", "end", "gpu g.opaque", "end", "gpu g.final+overlay", "end"};
    EXPECT_EQ(scopes_without_cpu(), scopes);
    ASSERT_EQ(p.shadow_calls.size(), 1u);
    const RendererRecordContext& c = p.shadow_calls[0];
    // All views come in one shadow call: cascade -1 with mask 3 sets the bits of views 0 and 1.
    // The width is the atlas width, and the rects and matrices are the ones fit wrote.
    EXPECT_EQ(c.cascade, -1);
    EXPECT_EQ(c.cascade_mask, 3u);
    EXPECT_EQ(c.static_pass, 0u);
    EXPECT_EQ(c.cascade_count, 2u);
    EXPECT_EQ(c.width, 256u);
    EXPECT_EQ(c.cascade_rects[1][0], 128.0f);
    EXPECT_EQ(c.cascade_view_proj[1][0], 2.0f);
    ASSERT_EQ(p.after_calls.size(), 1u);
    // After the shadows, the context and renderer_shadow_map_texture both give the atlas depth
    // texture.
    EXPECT_EQ(p.after_calls[0].shadow_map, gpu_texture_bits(gpu_get_render_target_depth_texture(p.target)));
    EXPECT_EQ(renderer_shadow_map_texture(r), p.after_calls[0].shadow_map);
    EXPECT_EQ(renderer_shadow_views(r)->used_view_mask, 3u);
    EXPECT_EQ(renderer_shadow_views(r)->sample_rects[1][0], 128.0f);
}

TEST_F(RendererFrame, TheDisplayFollowsTheWindow) {
    RendererState* r = init();
    frame(r, nullptr);
    // The resize applies a frame after the window changes.
    EXPECT_EQ(r->resize_pending, 0u);
    app.width = 640;
    app.height = 360;
    app.dpr = 1.5f;
    frame(r, nullptr);
    EXPECT_EQ(r->display_width, 640u);
    EXPECT_EQ(r->display_pixel_scale, 1.5f);
    // The display size and scale follow the window at once, but the render size waits for the next
    // frame.
    EXPECT_EQ(r->resize_pending, 1u);  // applied at the next frame's set-up
    frame(r, nullptr);
    EXPECT_EQ(r->resize_pending, 0u);
    // The render size is the window size times the pixel ratio: 640 × 1.5 = 960 and 360 × 1.5 =
    // 540. The final block and the device follow it.
    EXPECT_EQ(r->render_width, 960u);
    EXPECT_EQ(r->render_height, 540u);
    EXPECT_EQ(r->frame->final_params.output_width, 960.0f);
    EXPECT_EQ(gpu_device()->width, 960u);
}

// Every phase's callbacks record the context they were given.
std::vector<RendererRecordContext> g_contexts;
// Copies each context into g_contexts, whose order is the order the phases ran.
void keep_context(RendererState*, const RendererRecordContext* c, void*) { g_contexts.push_back(*c); }

TEST_F(RendererFrame, PhaseContexts) {
    RendererInitDesc desc = {};
    desc.depth_prepass = 1;
    RendererState* r = init(desc);
    RendererFeatureDesc f = {};
    f.name = "every_phase";
    // Every phase but the shadow and transparent ones gets keep_context.
    for (u32 p = 0; p < RENDERER_PHASE_COUNT; ++p)
        if (p != RENDERER_PHASE_SHADOW && p != RENDERER_PHASE_HDR_TRANSPARENT) f.record[p] = keep_context;
    renderer_add_feature(r, &f);
    Camera camera;
    camera_init(&camera, nullptr);
    camera_update(&camera, 1280, 720);
    RendererDrawDesc d = {};
    d.view = &camera;
    d.time = 4.5f;
    g_contexts.clear();
    frame(r, &d);
    // The order the ten recorded phases must run in, with the depth prepass on.
    const u32 order[] = {RENDERER_PHASE_BEFORE_SHADOWS, RENDERER_PHASE_AFTER_SHADOWS,      RENDERER_PHASE_DEPTH_PREPASS,
                         RENDERER_PHASE_AFTER_DEPTH_PREPASS, RENDERER_PHASE_HDR_BACKGROUND,  RENDERER_PHASE_HDR_OPAQUE,
                         RENDERER_PHASE_BEFORE_TRANSPARENT, RENDERER_PHASE_BEFORE_RESOLVE,  RENDERER_PHASE_AFTER_RESOLVE,
                         RENDERER_PHASE_OVERLAY};
    // One call per phase, so entry i belongs to order[i].
    ASSERT_EQ(g_contexts.size(), sizeof order / sizeof order[0]);
    const u64 depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->hdr_target));
    const u64 color = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
    for (u32 i = 0; i < g_contexts.size(); ++i) {
        const RendererRecordContext& c = g_contexts[i];
        SCOPED_TRACE(testing::Message() << "phase " << order[i]);
        EXPECT_EQ(c.phase, order[i]);
        EXPECT_EQ(c.time, 4.5f);
        EXPECT_EQ(c.view, &camera);
        EXPECT_EQ(c.width, 1280u);
        EXPECT_EQ(c.height, 720u);
        // The first frame is numbered 0.
        EXPECT_EQ(c.frame, 0u);
        // Scene depth is given only in phases after the depth prepass that do not draw into the
        // HDR target. Scene colour comes only before the resolve, and the post input only after
        // it.
        const bool with_depth = c.phase == RENDERER_PHASE_AFTER_DEPTH_PREPASS || c.phase == RENDERER_PHASE_BEFORE_TRANSPARENT ||
                                c.phase == RENDERER_PHASE_BEFORE_RESOLVE || c.phase == RENDERER_PHASE_AFTER_RESOLVE;
        EXPECT_EQ(c.scene_depth, with_depth ? depth : 0u);
        EXPECT_EQ(c.scene_color, c.phase == RENDERER_PHASE_BEFORE_RESOLVE ? color : 0u);
        EXPECT_EQ(c.post_input, c.phase == RENDERER_PHASE_AFTER_RESOLVE ? color : 0u);
        EXPECT_EQ(c.gbuffer, 0u);
        EXPECT_EQ(c.shadow_map, 0u);
    }
    // The scene phases see the main view's matrix; the overlay the camera's own.
    EXPECT_EQ(memcmp(g_contexts[5].view_proj, r->frame->main_view.jittered_view_proj.m, 64), 0);
    EXPECT_EQ(memcmp(g_contexts.back().view_proj, camera.view_proj.m, 64), 0);
}

// A jitter source that offsets the projection's third column and, to show which members take
// the whole jittered projection, also doubles its first element.
v2 frame_test_jitter(void*, mat4* proj) {
    // Only m[8] and m[9] are the jitter offsets that the function returns; the m[0] doubling shows
    // which members take the whole projection.
    proj->m[8] += 0.25f;
    proj->m[9] -= 0.5f;
    proj->m[0] *= 2.0f;
    return v2{0.25f, -0.5f};
}

// Reads one 4 × 4 float matrix, 64 bytes, at a byte offset of a block.
mat4 frame_test_mat(const u8* bytes, u32 offset) {
    mat4 m;
    memcpy(m.m, bytes + offset, 64);
    return m;
}
// Bitwise equality, as the expected matrices are computed the same way as the stored ones.
bool frame_test_mat_eq(const mat4& a, const mat4& b) { return memcmp(a.m, b.m, 64) == 0; }

TEST_F(RendererFrame, SceneViewMembersWithAJitterSource) {
    for (u32 y_rows = 0; y_rows < 2; ++y_rows) {
        SCOPED_TRACE(testing::Message() << "ndc y with rows " << y_rows);
        // Runs once per NDC y convention; only the y pixel offset at 708 depends on it.
        gpu_set_ndc_conventions_for_tests(y_rows, 1);
        RendererState* r = init();
        RendererFeatureDesc f = {};
        f.name = "jitter_test";
        RendererFeatureHandle h = renderer_add_feature(r, &f);
        renderer_set_jitter_source(r, h, frame_test_jitter, nullptr);
        Camera camera;
        camera_init(&camera, nullptr);
        camera_update(&camera, 1280, 720);
        RendererDrawDesc d = {};
        d.view = &camera;
        d.time = 2.5f;
        frame(r, &d);
        const u8* s = (const u8*)&r->scene_params;
        mat4 p = camera.proj;
        frame_test_jitter(nullptr, &p);
        // pz is the camera projection with only the jitter column changed, without the doubled
        // m[0].
        mat4 pz = camera.proj;
        pz.m[8] = p.m[8];
        pz.m[9] = p.m[9];
        const mat4 plain = mat4_mul(&camera.proj, &camera.view);
        // Offset 0 holds the whole jittered projection times the view, while offset 496 holds only
        // the column-jittered one.
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 0), mat4_mul(&p, &camera.view)));
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 64), camera.view));
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 128), camera.view_proj));
        // With no earlier frame, the previous view projection at 192 equals the current one.
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 192), camera.view_proj));  // no history yet
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 496), mat4_mul(&pz, &camera.view)));
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 560), plain));
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 624), plain));
        EXPECT_EQ(f32_at(s, 256), 0.0f);
        EXPECT_EQ(f32_at(s, 264), 3.0f);
        EXPECT_EQ(f32_at(s, 268), 2.5f);
        const f32 lens[4] = {2.0f, 1.0f, 1.0f, 0.0f};
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(f32_at(s, 688 + 4 * i), lens[i]);
        const f32 w = (f32)r->render_width, ht = (f32)r->render_height;
        // The jittered third-column terms are mapped to pixels: x is (0.5 - 0.5 m[8]) times the
        // width, and y uses 0.5 - 0.5 m[9] when y_rows is set and 0.5 m[9] + 0.5 otherwise.
        EXPECT_EQ(f32_at(s, 704), (0.5f - 0.5f * pz.m[8]) * w);
        EXPECT_EQ(f32_at(s, 708), y_rows ? (0.5f - 0.5f * pz.m[9]) * ht : (0.5f * pz.m[9] + 0.5f) * ht);
        EXPECT_EQ(u32_at(s, 712), 0u);
        f32 jx = 0, jy = 0;
        renderer_get_jitter(r, &jx, &jy);
        EXPECT_EQ(jx, 0.25f);
        EXPECT_EQ(jy, -0.5f);
        // The first frame leaves a valid history for the next one.
        EXPECT_EQ(r->prev_view_valid, 1u);

        // The next frame's previous members are this frame's unjittered ones.
        const mat4 first_vp = camera.view_proj;
        camera.pos = v3{1.0f, 2.0f, 3.0f};
        camera_update(&camera, 1280, 720);
        frame(r, &d);
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 128), camera.view_proj));
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 192), first_vp));
        // Offset 624 keeps the first frame's unjittered product, while 560 follows the moved
        // camera.
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 624), plain));
        EXPECT_FALSE(frame_test_mat_eq(frame_test_mat(s, 560), plain));
        // A camera cut drops the history: previous equals current again.
        r->prev_view_valid = 0;
        frame(r, &d);
        EXPECT_TRUE(frame_test_mat_eq(frame_test_mat(s, 192), camera.view_proj));
    }
    // Sets y_rows back to 0 so later tests do not inherit the second pass's convention.
    gpu_set_ndc_conventions_for_tests(0, 1);
}

// With a camera and no instances every count is zero and nothing is drawn, but the view members
// of the scene block are still written.
TEST_F(RendererFrame, NoInstancesCountNothingButTheViewIsWritten) {
    RendererState* r = init();
    Camera camera;
    camera_init(&camera, nullptr);
    camera_update(&camera, 1280, 720);
    RendererDrawDesc d = {};
    d.view = &camera;
    std::vector<std::string> work = frame(r, &d);
    // No indexed draw is recorded when there are no instances.
    for (const std::string& w : work) EXPECT_NE(w.rfind("DrawIndexedInstanced", 0), 0u) << w;
    const RendererStats* st = renderer_stats(r);
    // Only the counters from submesh_instances to the end of RendererStats are compared with zero;
    // the members before that offset are not checked.
    const u32 counts_at = offsetof(RendererStats, submesh_instances);
    const RendererStats zero = {};
    EXPECT_EQ(memcmp((const u8*)st + counts_at, (const u8*)&zero + counts_at, sizeof(RendererStats) - counts_at), 0);
    // The view members are written even though nothing is drawn.
    EXPECT_EQ(memcmp(r->scene_params.view_proj_unjittered, camera.view_proj.m, 64), 0);
    EXPECT_EQ(memcmp(r->scene_params.view, camera.view.m, 64), 0);
    EXPECT_EQ(r->scene_params.lens[0], 2.0f);
}

}  // namespace
