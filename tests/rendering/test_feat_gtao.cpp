// Ambient occlusion: sizes of each rate, pass counts, the full-rate ping-pong, the half-rate
// fallback, quality levels, the 272-byte constants and "_KxAoInput", the refusal without pre-pass
// normals.
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gtao/post_gtao.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_gtao_test {

// The cases trace the sizes. The AO size is the render size divided by the rate, rounded up with a
// floor of 1 (1921/4 gives 481, and 0 gives 1). Half is the AO size halved and rounded up (481
// gives 241, 271 gives 136). Padded half rounds up to a multiple of 8 (241 gives 248, 270 gives
// 272, 1 gives 8).
TEST(GtaoSizes, RatesAndPadding) {
    struct Case { u32 w, h, rate, ao_w, ao_h, half_w, half_h, pad_w, pad_h; } cases[] = {
        {1920, 1080, 2, 960, 540, 480, 270, 480, 272},
        {1, 1, 4, 1, 1, 1, 1, 8, 8},
        {1921, 1081, 4, 481, 271, 241, 136, 248, 136},
        {0, 0, 1, 1, 1, 1, 1, 8, 8},
    };
    for (const Case& c : cases) {
        GtaoFeature f = {};
        gtao_sizes(&f, c.w, c.h, c.rate);
        EXPECT_EQ(f.ao_width, c.ao_w) << c.w;
        EXPECT_EQ(f.ao_height, c.ao_h) << c.w;
        EXPECT_EQ(f.half_width, c.half_w) << c.w;
        EXPECT_EQ(f.half_height, c.half_h) << c.w;
        EXPECT_EQ(f.padded_half_width, c.pad_w) << c.w;
        EXPECT_EQ(f.padded_half_height, c.pad_h) << c.w;
    }
    // Per these checks, the denoise count maps 5 to 3 and 0 to 1. The blur count maps 20 to 8, 0
    // to 2, and keeps 3.
    EXPECT_EQ(gtao_denoise_count(5), 3u);
    EXPECT_EQ(gtao_denoise_count(0), 1u);
    EXPECT_EQ(gtao_blur_count(20), 8u);
    EXPECT_EQ(gtao_blur_count(0), 2u);
    EXPECT_EQ(gtao_blur_count(3), 3u);
}

// Fixture for AO. The depth pre-pass is enabled at init because the feature refuses to register
// without pre-pass normals (see the last test).
struct Gtao : Feat4Fixture {
    RendererState* r = nullptr;
    GtaoFeature* f = nullptr;
    Camera cam = test_camera(1280, 720);
    void make(const RendererGtaoParams& p = RendererGtaoParams{}) {
        RendererInitDesc d = {};
        d.depth_prepass = 1;
        d.gtao_enabled = 1;
        d.gtao = p;
        r = init(d);
        f = feature<GtaoFeature>(r, "kx_gtao");
        ASSERT_NE(f, nullptr);
    }
    RendererRecordContext ctx(const Camera* c) {
        RendererRecordContext k = context(c, 1280, 720);
        // The normals handed to the phase are the bits of the structure target's texture.
        // frame_counter is fixed at 70 so that the frame-derived constant word is known.
        k.prepass_normals = gpu_texture_bits(gpu_get_render_target_texture(r->structure_target, 0));
        r->frame_counter = 70;
        return k;
    }
    void frame(const Camera* c) { run_phase(r, RENDERER_PHASE_AFTER_DEPTH_PREPASS, ctx(c)); }
};

TEST_F(Gtao, RegistrationAndDefaults) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, -1000000);
    EXPECT_EQ(s->flags, 3u);
    EXPECT_EQ(s->lighting_slots, 32u);
    EXPECT_EQ(f->rate, 2u);
    EXPECT_EQ(f->ao_width, 640u);
    EXPECT_EQ(f->slices, 2u);
    EXPECT_EQ(f->steps, 2u);
    EXPECT_EQ(f->radius, 0.5f);
    EXPECT_EQ(f->upsample, (u32)GTAO_UPSAMPLE_PASS);
    // The depth prefilter pipeline exists only when the device allows more than 4 bindings.
    EXPECT_EQ(f->pipelines[GTAO_PREFILTER_DEPTH] != 0, gpu_max_bindings() > 4);
    // At rate 2 the AO size is 640 x 360 and half is 320 x 180. Padding gives 320 x 184, and the
    // deinterleaved depth is twice that: 640 x 368.
    EXPECT_EQ(texture_size(f->textures.depth_deint), std::make_pair(640u, 368u));  // 2 x padded half 320 x 184
    EXPECT_EQ(texture_mips(f->textures.depth_deint), 4u);
    EXPECT_EQ(texture_size(f->textures.ao_full), std::make_pair(1280u, 720u));
    // With the upsample pass (not inline), no half texture is kept, and the published output is
    // the full-size AO texture.
    EXPECT_EQ(f->textures.ao_half, 0u);
    EXPECT_EQ(s->outputs[0].published, f->textures.ao_full);
}

TEST_F(Gtao, HalfRatePassesAndBlocks) {
    RendererGtaoParams p = {};
    p.blur_passes = 20;
    make(p);
    frame(&cam);
    std::vector<std::string> d = executed("Dispatch");
    // Blur passes of 20 reduce to 8, so the dispatch count is 1 + 1 + 8 + 1 = 11.
    ASSERT_EQ(d.size(), 1u + 1u + 8u + 1u);
    // The group count is 320/8 = 40 across and 180/8 = 22.5, rounded up to 23, down.
    EXPECT_EQ(d[0], "Dispatch 40 23 1");   // half 320 x 180 over 8 x 8
    EXPECT_EQ(d[1], "Dispatch 80 46 1");   // 2 x padded half 640 x 368
    EXPECT_EQ(d[2], "Dispatch 80 46 1");
    // The last dispatch covers 1280/16 = 80 by 720/16 = 45 groups.
    EXPECT_EQ(d[10], "Dispatch 80 45 1");  // upsample over 16 x 16 pixels of 1280 x 720
    // One constants upload is made per dispatch. Only the first upload is inspected below.
    std::vector<std::vector<u8>> k = compute_uploads(GTAO_CONSTANTS_SIZE);
    ASSERT_EQ(k.size(), d.size());
    const std::vector<u8>& c = k[0];
    // Words 16 and 17 carry the AO size, 640 x 360. Words 20 and 22 carry the render width and the
    // rate.
    EXPECT_EQ(word_f32(c, 16), 640.0f);
    EXPECT_EQ(word_f32(c, 17), 360.0f);
    EXPECT_EQ(word_u32(c, 20), 1280u);
    EXPECT_EQ(word_u32(c, 22), 2u);
    EXPECT_EQ(word_f32(c, 23), 4.0f);
    EXPECT_EQ(word_f32(c, 24), cam.proj.m[14]);
    EXPECT_EQ(word_f32(c, 25), cam.proj.m[10]);
    EXPECT_FLOAT_EQ(word_f32(c, 26), 1.0f / cam.proj.m[0]);
    EXPECT_FLOAT_EQ(word_f32(c, 33), -2.0f / (cam.proj.m[5] * 360.0f));
    EXPECT_FLOAT_EQ(word_f32(c, 34), 0.5f * 1.457f);
    EXPECT_FLOAT_EQ(word_f32(c, 35), 0.615f);
    EXPECT_EQ(word_f32(c, 36), 1.0f);
    EXPECT_EQ(word_f32(c, 39), 0.25f);
    EXPECT_EQ(word_u32(c, 41), 6u);  // frame 70 modulo 64
    EXPECT_EQ(word_u32(c, 42), 2u);
    // Words 46 and 51 carry the padded half width and height, 320 and 184. Word 52 is one over the
    // deinterleaved width, 640.
    EXPECT_EQ(word_u32(c, 46), 320u);
    EXPECT_EQ(word_u32(c, 51), 184u);
    EXPECT_FLOAT_EQ(word_f32(c, 52), 1.0f / 640.0f);
    EXPECT_FLOAT_EQ(word_f32(c, 58), 0.98f);
    EXPECT_FLOAT_EQ(word_f32(c, 61), 0.06f);
    const f32* pp = renderer_projection_params(r);
    EXPECT_EQ(word_f32(c, 62), pp[0]);
    for (u32 w = 65; w < 68; ++w) EXPECT_EQ(word_u32(c, w), 0u);
    const u8* in = block(r, "_KxAoInput");
    // The 64-bit texture bits are split into their low and high 32 bits to rebuild a GpuTexture.
    // Its bindless index must match word 0 of the input block.
    EXPECT_EQ((i32)word_u32(in, 0), (i32)gpu_get_bindless_index(GpuTexture{(u32)f->textures.ao_full, (u32)(f->textures.ao_full >> 32)}));
    EXPECT_EQ(word_f32(in, 1), 1.0f);
    EXPECT_EQ(word_u32(in, 3), 0u);  // the upsample pass, not inline
    EXPECT_EQ(word_f32(in, 8), 0.0f);
}

TEST_F(Gtao, InlineUpsampleFillsTheInputBlock) {
    RendererGtaoParams p = {};
    p.upsample = GTAO_UPSAMPLE_INLINE;
    // Rate 4 with inline upsampling gives 5 dispatches. The last one, the interleave, covers 320 x
    // 180 in 8 x 8 groups: 40 x 23.
    p.resolution = 4;
    make(p);
    frame(&cam);
    std::vector<std::string> d = executed("Dispatch");
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[4], "Dispatch 40 23 1");  // interleave over the AO size 320 x 180
    const u8* in = block(r, "_KxAoInput");
    EXPECT_EQ(word_u32(in, 3), 1u);
    EXPECT_EQ(word_f32(in, 4), cam.proj.m[14]);
    // Inline mode fills words 8 to 10 of the input block with the AO size and the rate. The
    // published output becomes the half texture.
    EXPECT_EQ(word_f32(in, 8), 320.0f);
    EXPECT_EQ(word_f32(in, 9), 180.0f);
    EXPECT_EQ(word_f32(in, 10), 4.0f);
    EXPECT_EQ(renderer_feature_slot(r, f->feature)->outputs[0].published, f->textures.ao_half);
    // Without a camera: no passes, the block still names the result but not the upsampling words.
    frame(nullptr);
    EXPECT_TRUE(executed("Dispatch").empty());
    in = block(r, "_KxAoInput");
    EXPECT_NE((i32)word_u32(in, 0), -1);
    EXPECT_EQ(word_u32(in, 3), 0u);
    EXPECT_EQ(word_f32(in, 8), 0.0f);
}

TEST_F(Gtao, FullRateDenoisePingPong) {
    if (gpu_max_bindings() <= 4) GTEST_SKIP() << "the stand-in allows 4 storage textures";
    // Per case, the dispatch count is 2 plus the capped denoise count: 0 counts as 1, and 5 is
    // capped at 3. The result alternates between textures: an odd number of denoise passes ends in
    // pong, and 2 passes ends in ping.
    struct Case { u32 passes, dispatches; b32 pong; } cases[] = {{0, 3, 1}, {2, 4, 0}, {3, 5, 1}, {5, 5, 1}};
    for (const Case& c : cases) {
        RendererGtaoParams p = {};
        p.resolution = 1;
        p.denoise_passes = c.passes;
        make(p);
        frame(&cam);
        std::vector<std::string> d = executed("Dispatch");
        ASSERT_EQ(d.size(), c.dispatches) << c.passes;
        // At full rate the first two dispatches cover 1280 x 720, in 16 x 16 groups (80 x 45) and
        // then in 8 x 8 groups (160 x 90).
        EXPECT_EQ(d[0], "Dispatch 80 45 1");  // the depth chain over 16 x 16 pixels
        EXPECT_EQ(d[1], "Dispatch 160 90 1");
        EXPECT_EQ(gtao_result(f), c.pong ? f->textures.ao_pong : f->textures.ao_ping) << c.passes;
        std::vector<std::vector<u8>> dn = compute_uploads(GTAO_DENOISE_PARAMS_SIZE);
        // The last denoise block: strength 1.2 and the last-pass flag.
        const std::vector<u8>& last = dn.back();
        EXPECT_FLOAT_EQ(word_f32(last, 2), 1.2f);
        EXPECT_EQ(word_u32(last, 3), 1u);
        const u8* in = block(r, "_KxAoInput");
        EXPECT_EQ(word_u32(in, 0), gpu_get_bindless_index(GpuTexture{(u32)gtao_result(f), (u32)(gtao_result(f) >> 32)}));
        EXPECT_EQ(texture_mips(f->textures.depth_mip), 5u);
    }
}

TEST_F(Gtao, FullRateFallsBackToHalfWithFourStorageTextures) {
    make();
    // The device limit is lowered to 4 before the feature is re-added, and restored at the end.
    // That way the re-add sees the limit while later tests do not.
    u32 saved = gpu_device()->max_bindings;
    gpu_device()->max_bindings = 4;
    RendererGtaoParams p = {};
    p.resolution = 1;
    LogCapture log;
    renderer_remove_feature(r, f->feature);
    RendererFeatureHandle h = renderer_gtao_add(r, &r->allocator, &p);
    ASSERT_NE(h, 0u);
    GtaoFeature* g = (GtaoFeature*)renderer_feature_user_data(r, h);
    // A full-rate request drops to rate 2 under this limit, the prefilter pipeline is left at 0,
    // and a log line reports the fallback.
    EXPECT_EQ(g->rate, 2u);
    EXPECT_EQ(g->pipelines[GTAO_PREFILTER_DEPTH], 0u);
    EXPECT_TRUE(log.has("rendering", "gtao: 4 storage textures per stage, full rate needs 5: running half rate"));
    gpu_device()->max_bindings = saved;
}

TEST_F(Gtao, QualityLevels) {
    make();
    // The full AO handle is saved here so the test can tell whether a quality change rebuilt the
    // textures.
    u64 before = f->textures.ao_full;
    set_quality(r, 1);
    EXPECT_EQ(f->rate, 2u);
    EXPECT_EQ(f->slices, 2u);
    set_quality(r, 2);
    EXPECT_EQ(f->rate, 2u);
    EXPECT_EQ(f->textures.ao_full, before);  // no rebuild
    EXPECT_EQ(f->slices, 3u);
    EXPECT_EQ(f->steps, 3u);
    set_quality(r, 0);
    // Quality 0 moves to rate 4, which makes the AO width 1280/4 = 320.
    EXPECT_EQ(f->rate, 4u);
    EXPECT_EQ(f->ao_width, 320u);
    EXPECT_EQ(f->slices, 1u);
    EXPECT_EQ(f->steps, 2u);
    set_quality(r, 3);
    EXPECT_EQ(f->slices, 9u);
    // Quality 3 asks for full rate. It only gets rate 1 when the device allows more than 4
    // bindings; otherwise it stays at 2.
    EXPECT_EQ(f->rate, gpu_max_bindings() > 4 ? 1u : 2u);
    EXPECT_EQ(renderer_feature_slot(r, f->feature)->outputs[0].published, gtao_result(f));
}

TEST_F(Gtao, ResizeRebuilds) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    RendererResizeInfo info = {0, 0, 0, 0};
    // A zero-sized resize is clamped to 1 x 1. The published output is updated to the rebuilt full
    // AO texture.
    s->resize(r, &info, s->user);
    EXPECT_EQ(f->render_width, 1u);
    EXPECT_EQ(f->ao_width, 1u);
    EXPECT_EQ(texture_size(f->textures.ao_full), std::make_pair(1u, 1u));
    EXPECT_EQ(s->outputs[0].published, f->textures.ao_full);
}

TEST_F(Gtao, RefusedWithoutPrepassNormals) {
    // A renderer built with no init desc lacks pre-pass normals. The add call therefore returns
    // handle 0, logs the reason, and leaves no feature under the name.
    RendererState* plain = init();
    LogCapture log;
    EXPECT_EQ(renderer_gtao_add(plain, &plain->allocator, nullptr), 0u);
    EXPECT_TRUE(log.has("features",
                        "renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with prepass_normals "
                        "(gtao_enabled implies it), plus depth_prepass at 1 sample"));
    EXPECT_EQ(renderer_find_feature(plain, "kx_gtao"), 0u);
}

}  // namespace feat_gtao_test
