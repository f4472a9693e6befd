// Screen-space reflections: sizes, mip counts and step counts, the refusal without the G-buffer,
// the basic and high pass lists, the 320-byte trace block, the previous frame's copy and its
// availability, quality changes.
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_ssr_test {

TEST(SsrSizes, MipAndStepCounts) {
    // For 1920x1080 there are 10 HiZ and 11 result mips; for 1280x720, 9 and 10. In both sizes the
    // result chain has one more mip than HiZ.
    EXPECT_EQ(ssr_hiz_mip_count(1920, 1080), 10u);
    EXPECT_EQ(ssr_result_mip_count(1920, 1080), 11u);
    EXPECT_EQ(ssr_hiz_mip_count(1280, 720), 9u);
    EXPECT_EQ(ssr_result_mip_count(1280, 720), 10u);
    EXPECT_EQ(ssr_hiz_mip_count(3, 100), 1u);
    EXPECT_EQ(ssr_result_mip_count(1, 1), 1u);
    // ssr_half_size rounds down: 3 gives 1 and 4 gives 2.
    EXPECT_EQ(ssr_half_size(3), 1u);
    EXPECT_EQ(ssr_half_size(4), 2u);
    // High quality keeps 64 steps and basic halves it to 32. Small maxima of 3 or 0 still give 1
    // step at either quality.
    struct Case { u32 max_steps; b32 high; u32 steps; } cases[] = {{64, 1, 64}, {64, 0, 32}, {3, 0, 1}, {3, 1, 1}, {4, 0, 2}, {0, 1, 1}};
    for (const Case& c : cases) EXPECT_EQ(ssr_step_count(c.max_steps, c.high), c.steps) << c.max_steps << " " << c.high;
}

TEST(SsrSizes, ReprojectionFollowsTheOrigin) {
    mat4 vp = {};
    // Setting elements 0, 5, 10 and 15 makes vp the identity.
    for (u32 i = 0; i < 4; ++i) vp.m[5 * i] = 1.0f;
    const f32 o0[3] = {0, 0, 0}, o1[3] = {2, 0, 0};
    // Equal origins return the matrix unchanged.
    mat4 same = ssr_reprojection(vp.m, o0, o0, &vp);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(same.m[i], vp.m[i]) << i;
    // The origin moved by +2 in x: a point at this frame's relative 0 was at relative 2 before.
    mat4 moved = ssr_reprojection(vp.m, o0, o1, &vp);
    // Element 12 holds the x translation in this layout, so the +2 shift lands there.
    EXPECT_EQ(moved.m[12], 2.0f);
}

// make builds the renderer with the G-buffer, depth prepass, prepass normals and SSR enabled, the
// combination renderer_ssr_add requires. It then sets up a 1280x720 main view with its own
// history.
struct Ssr : Feat4Fixture {
    RendererState* r = nullptr;
    SsrFeature* f = nullptr;
    Camera cam = test_camera(1280, 720);
    RendererViewHistory history = {};
    void make(const SsrParams* p = nullptr) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = 1;
        d.depth_prepass = 1;
        d.prepass_normals = 1;
        d.ssr_enabled = 1;
        if (p) d.ssr = *p;
        r = init(d);
        f = feature<SsrFeature>(r, "kx_ssr");
        ASSERT_NE(f, nullptr);
        renderer_view_setup(&r->frame->main_view, &cam, &cam.proj, 1280, 720, 1, &history);
    }
    // trace runs the after-depth-prepass phase with the structure target's first texture as
    // normals. Without those normals nothing is dispatched.
    void trace() {
        RendererRecordContext c = context(&cam, 1280, 720);
        c.prepass_normals = gpu_texture_bits(gpu_get_render_target_texture(r->structure_target, 0));
        run_phase(r, RENDERER_PHASE_AFTER_DEPTH_PREPASS, c);
    }
    // keep runs the before-resolve phase with the HDR target as scene color. This is where the
    // previous frame's view-projection and exposure are stored.
    void keep() {
        RendererRecordContext c = context(&cam, 1280, 720);
        c.scene_color = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
        run_phase(r, RENDERER_PHASE_BEFORE_RESOLVE, c);
    }
};

TEST_F(Ssr, RegistrationAndBasicBuild) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, -1000000);
    EXPECT_EQ(s->flags, 11u);
    EXPECT_EQ(s->lighting_slots, 64u);
    EXPECT_EQ(s->compute_pipeline_count, 3u);
    EXPECT_EQ(f->params.max_steps, 64u);
    EXPECT_EQ(f->params.max_distance, 100.0f);
    // At basic quality the half width is 640, with one HiZ and one result mip and no chain. HiZ is
    // 640x360, while last_frame stays full size.
    EXPECT_EQ(f->pass.half_width, 640u);
    EXPECT_EQ(f->pass.hiz_mips, 1u);
    EXPECT_EQ(f->pass.result_mips, 1u);
    EXPECT_EQ(f->pass.chain, 0u);
    EXPECT_EQ(texture_size(f->pass.hiz), std::make_pair(640u, 360u));
    EXPECT_EQ(target_size(f->pass.last_frame), std::make_pair(1280u, 720u));
    EXPECT_EQ(s->outputs[0].published, f->pass.output);
}

TEST_F(Ssr, BasicTraceAndItsBlock) {
    make();
    trace();
    std::vector<std::string> d = executed("Dispatch");
    ASSERT_EQ(d.size(), 3u);
    // 640x360 in 8x8 groups gives 80x45. The third dispatch, 160x90, covers the full 1280x720.
    EXPECT_EQ(d[0], "Dispatch 80 45 1");
    EXPECT_EQ(d[1], "Dispatch 80 45 1");
    EXPECT_EQ(d[2], "Dispatch 160 90 1");
    // There are three uploads of the trace-block size. The second is read as the trace block.
    std::vector<std::vector<u8>> t = compute_uploads(SSR_TRACE_PARAMS_SIZE);
    ASSERT_EQ(t.size(), 3u);
    const std::vector<u8>& b = t[1];
    const RendererView* v = &r->frame->main_view;
    mat4 inv = mat4_inverse(&v->jittered_proj);
    // Words 0 to 15 hold the jittered projection, 16 to 31 its inverse and 32 to 47 the view.
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(word_f32(b, i), v->jittered_proj.m[i]);
        EXPECT_EQ(word_f32(b, 16 + i), inv.m[i]);
        EXPECT_EQ(word_f32(b, 32 + i), v->view.m[i]);
    }
    // Words 64 and 65 hold the half-resolution size.
    EXPECT_EQ(word_u32(b, 64), 640u);
    EXPECT_EQ(word_u32(b, 65), 360u);
    EXPECT_EQ(word_u32(b, 66), 1u);
    EXPECT_EQ(word_u32(b, 67), 0u);
    EXPECT_EQ(word_u32(b, 68), 32u);  // half of 64 at basic quality
    EXPECT_EQ(word_f32(b, 69), 0.5f);
    EXPECT_EQ(word_f32(b, 72), 1.0f);  // no previous exposure yet
    EXPECT_EQ(word_f32(b, 73), 100.0f);
    EXPECT_EQ(word_u32(b, 74), 0u);
    EXPECT_EQ(word_u32(b, 75), 4u);
    EXPECT_FLOAT_EQ(word_f32(b, 77), 0.7f);
    const u8* in = block(r, "_KxReflectionInput");
    // Word 0 of the input block tells whether the previous frame is available.
    EXPECT_EQ(word_u32(in, 0), 0u);  // the first frame after a build
    // The u64 output is split into its low and high 32 bits to rebuild the GpuTexture whose
    // bindless index is expected.
    EXPECT_EQ(word_u32(in, 1), gpu_get_bindless_index(GpuTexture{(u32)f->pass.output, (u32)(f->pass.output >> 32)}));
    // Word 4 holds one texel's width at full resolution, 1/1280.
    EXPECT_FLOAT_EQ(word_f32(in, 4), 1.0f / 1280.0f);
    EXPECT_FLOAT_EQ(word_f32(in, 6), 0.7f);
}

TEST_F(Ssr, PreviousFrameAvailability) {
    make();
    // keep copies this frame's jittered view-projection and exposure. That makes the next trace
    // report the previous frame as available, in input word 0 and trace word 74.
    keep();
    EXPECT_EQ(memcmp(f->pass.prev_view_proj, r->frame->main_view.jittered_view_proj.m, 64), 0);
    EXPECT_EQ(f->pass.prev_exposure, renderer_get_exposure(r));
    trace();
    EXPECT_EQ(word_u32(block(r, "_KxReflectionInput"), 0), 1u);
    EXPECT_EQ(word_u32(compute_uploads(SSR_TRACE_PARAMS_SIZE)[1], 74), 1u);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    // The history reset makes the previous frame unavailable again, without stopping the trace.
    s->history_reset(r, 0, s->user);  // a camera cut
    trace();
    EXPECT_EQ(word_u32(block(r, "_KxReflectionInput"), 0), 0u);
    EXPECT_EQ(executed("Dispatch").size(), 3u);  // the trace still runs
}

TEST_F(Ssr, NothingWithoutCameraOrNormalsOrPipelines) {
    make();
    // The context has no prepass_normals, so nothing dispatches and the first eight words of the
    // input block stay zero.
    run_phase(r, RENDERER_PHASE_AFTER_DEPTH_PREPASS, context(&cam, 1280, 720));  // no normals
    EXPECT_TRUE(executed("Dispatch").empty());
    const u8* in = block(r, "_KxReflectionInput");
    for (u32 w = 0; w < 8; ++w) EXPECT_EQ(word_u32(in, w), 0u);
    // A pipeline still compiling: nothing recorded.
    d3d12_shim_hold_pipeline_creation(1);
    u64 old = f->pass.pipelines[SSR_RESOLVE];
    f->pass.pipelines[SSR_RESOLVE] = 0;
    set_quality(r, 2);  // makes the missing pipelines
    trace();
    EXPECT_TRUE(executed("Dispatch").empty());
    d3d12_shim_hold_pipeline_creation(0);
    // Once creation is released, compiled() finishes the held pipelines.
    compiled();
    gpu_destroy_compute_pipeline(old);
}

TEST_F(Ssr, SingularProjectionGivesAZeroInverse) {
    make();
    // A zero projection cannot be inverted; words 16 to 31 of the trace block must then all be
    // zero.
    r->frame->main_view.jittered_proj = mat4{};
    trace();
    std::vector<u8> b = compute_uploads(SSR_TRACE_PARAMS_SIZE)[1];
    for (u32 i = 16; i < 32; ++i) EXPECT_EQ(word_u32(b, i), 0u) << i;
}

TEST_F(Ssr, QualityLevels) {
    make();
    u64 output = f->pass.output;
    // Going from quality 0 to 1 keeps the same output texture.
    set_quality(r, 1);
    EXPECT_EQ(f->pass.output, output);  // 0 to 1: nothing changes
    // Quality 2 builds the chain with 9 HiZ and 10 result mips for 1280x720, matching
    // ssr_hiz_mip_count and ssr_result_mip_count. The compute pipeline count rises from 3 to 6.
    set_quality(r, 2);
    EXPECT_NE(f->pass.chain, 0u);
    EXPECT_EQ(f->pass.hiz_mips, 9u);
    EXPECT_EQ(f->pass.result_mips, 10u);
    EXPECT_EQ(texture_mips(f->pass.hiz), 9u);
    EXPECT_EQ(texture_mips(f->pass.chain), 10u);
    EXPECT_EQ(renderer_feature_slot(r, f->feature)->compute_pipeline_count, 6u);
    output = f->pass.output;
    set_quality(r, 3);
    EXPECT_EQ(f->pass.output, output);  // 2 to 3: nothing changes
    compiled();
    trace();
    std::vector<std::string> d = executed("Dispatch");
    // There are 21 dispatches. d[0] comes first, d[1] to d[8] are hierarchy levels 1 to 8, then
    // the trace and one more dispatch. Chain levels 1 to 9 follow at d[11] to d[19], and the
    // full-size dispatch at d[20].
    ASSERT_EQ(d.size(), 1u + 8u + 1u + 1u + 9u + 1u);
    // Level 1 is 320x180: 320/8 = 40, and 180/8 = 22.5 rounds up to 23.
    EXPECT_EQ(d[1], "Dispatch 40 23 1");   // hierarchy level 1: 320 x 180
    // At level 8, 640 >> 8 = 2 and 360 >> 8 = 1, so one group covers it.
    EXPECT_EQ(d[8], "Dispatch 1 1 1");     // level 8: 2 x 1
    EXPECT_EQ(d[9], "Dispatch 80 45 1");   // the trace
    EXPECT_EQ(d[11], "Dispatch 80 45 1");  // chain level 1: 640 x 360
    EXPECT_EQ(d[20], "Dispatch 160 90 1");
    // At high quality the trace uses the full 64 steps.
    EXPECT_EQ(word_u32(compute_uploads(SSR_TRACE_PARAMS_SIZE)[9], 68), 64u);
    std::vector<std::vector<u8>> composite = compute_uploads(SSR_COMPOSITE_PARAMS_SIZE);
    EXPECT_EQ(word_u32(composite.back(), 3), 9u);
    EXPECT_EQ(word_u32(block(r, "_KxReflectionInput"), 0), 0u);  // rebuilt: no previous frame
}

TEST_F(Ssr, RefusedWithoutTheGbuffer) {
    RendererState* plain = init();
    LogCapture log;
    // A renderer from plain init lacks the three required options, so renderer_ssr_add returns 0
    // and logs the reason under "features".
    EXPECT_EQ(renderer_ssr_add(plain, &plain->allocator, nullptr), 0u);
    EXPECT_TRUE(log.has("features",
                        "renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode: init the renderer with "
                        "gbuffer_enabled, depth_prepass and prepass_normals"));
}

}  // namespace feat_ssr_test
