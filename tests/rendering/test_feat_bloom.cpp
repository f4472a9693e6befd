// Bloom: the level chain for a post size, its passes in order with their "_Params", the block the
// final pass reads, the switches that turn it off, quality and resize rebuilds.
#include <math.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/feature_bloom.h"
#include "engine/rendering/renderer_settings.h"
#include "feat_test_support.h"

using namespace feat_test;

namespace feat_bloom_test {

// The mip cases show the longer side drives the level count. 4x4 gives one level, 8x2 gives two,
// 65535x1 stops at its cap of 8, and no size gives fewer than one level. The threshold runs
// through the sRGB decode up to 1 and through a 2.2 power above it, so both branches meet at 1.
// Scatter is clamped to 0.05..0.95. A tint is divided by its Rec. 709 luminance, so (0, 2, 0)
// becomes 1 / 0.7151522 in green, and a black or negative tint becomes white.
TEST(BloomMath, MipCountThresholdScatterTint) {
    struct Mips {
        u32 w, h, max, count;
    } mips[] = {{960, 540, 6, 6}, {960, 540, 8, 8}, {960, 540, 7, 7}, {4, 4, 6, 1}, {1, 1, 6, 1}, {8, 2, 6, 2}, {65535, 1, 8, 8}};
    for (const Mips& m : mips) EXPECT_EQ(bloom_mip_count(m.w, m.h, m.max), m.count) << m.w << "x" << m.h;

    struct Threshold {
        f32 t, linear;
    } thresholds[] = {{0.0f, 0.0f},
                      {0.04045f, 0.04045f * 0.07739938f},  // the linear branch
                      {0.5f, powf(0.5f * 0.94786733f + 0.052132703f, 2.4f)},
                      {1.0f, 1.0f},  // the 2.2 power branch
                      {2.0f, powf(2.0f, 2.2f)}};
    for (const Threshold& t : thresholds) EXPECT_FLOAT_EQ(bloom_threshold_linear(t.t), t.linear) << t.t;

    struct Scatter {
        f32 s, blend;
    } scatters[] = {{-1.0f, 0.05f}, {0.0f, 0.05f}, {0.5f, 0.5f}, {1.0f, 0.95f}, {3.0f, 0.95f}};
    for (const Scatter& s : scatters) EXPECT_FLOAT_EQ(bloom_scatter_blend(s.s), s.blend) << s.s;

    struct Tint {
        f32 in[3], out[3];
    } tints[] = {{{0, 0, 0}, {1, 1, 1}}, {{-1, -1, -1}, {1, 1, 1}}, {{1, 0, 0}, {1.0f / 0.2126729f, 0, 0}}, {{0, 2, 0}, {0, 1.0f / 0.7151522f, 0}}};
    for (const Tint& t : tints) {
        f32 out[3];
        bloom_tint_normalize(t.in, out);
        for (u32 i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[i], t.out[i]);
    }
}

struct Bloom : FeatFixture {
    RendererState* r = nullptr;
    BloomFeature* f = nullptr;
    // The app size is set before init, so the feature builds its chain for that size. The post
    // settings written afterwards are the ones read on the next frame.
    void make(u32 width, u32 height, const RendererBloomDesc* bloom = nullptr) {
        app.width = width;
        app.height = height;
        RendererInitDesc d = {};
        d.bloom_enabled = 1;
        if (bloom) d.bloom = *bloom;
        r = init(d);
        f = (BloomFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_bloom"));
        ASSERT_NE(f, nullptr);
        PostProcessingParams* s = renderer_post_settings(r);
        s->bloom_intensity = 0.7f;
        s->bloom_threshold = 1.0f;
        s->bloom_scatter = 0.5f;
        s->bloom_clamp = 100.0f;
        s->bloom_tint = v3{0.0f, 0.0f, 0.0f};
    }
    static u32 target_width(u64 t) { return gpu_render_target_record(t)->width; }
    static u32 target_height(u64 t) { return gpu_render_target_record(t)->height; }
    // Returns the colour texture of a target as packed bits. The low and high 32 bits are split
    // again to rebuild a GpuTexture for the bindless lookup.
    u64 color(u64 target) { return gpu_texture_bits(gpu_get_render_target_texture(target, 0)); }
    u64 published() {
        RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
        return s->outputs[0].published;
    }
};

// The base is half the post size, and each level halves it again with flooring: 135 gives 67, 67
// gives 33, and 33 gives 16.
TEST_F(Bloom, ChainAt1920x1080) {
    make(1920, 1080);
    EXPECT_EQ(f->base_width, 960u);
    EXPECT_EQ(f->base_height, 540u);
    ASSERT_EQ(f->mip_count, 6u);
    const u32 sizes[6][2] = {{960, 540}, {480, 270}, {240, 135}, {120, 67}, {60, 33}, {30, 16}};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(target_width(f->down[i]), sizes[i][0]);
        EXPECT_EQ(target_height(f->down[i]), sizes[i][1]);
        EXPECT_EQ(target_width(f->up[i]), sizes[i][0]);
        EXPECT_EQ(gpu_get_render_target_format(f->down[i], 0), (u32)GPU_TEXTURE_FORMAT_R11G11B10F);
    }
    EXPECT_EQ(published(), color(f->up[0]));
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, 1000001);
    EXPECT_STREQ(s->outputs[0].name, "kx_bloom");

    compiled();
    after_resolve(r, context(1920, 1080, 0.0f));
    // A prefilter, two blurs per lower level and one upsample per level above the last.
    std::vector<std::string> draws = executed("DrawInstanced");
    // Six levels give 1 prefilter + 2 × 5 blurs + 5 upsamples = 16 full-screen triangles.
    EXPECT_EQ(draws.size(), 16u);
    for (const std::string& d : draws) EXPECT_EQ(d, "DrawInstanced 3 1 0 0");
    std::vector<std::string> cbv = recorded("SetGraphicsRootConstantBufferView");
    ASSERT_EQ(cbv.size(), 16u);
    // The prefilter reads the full 1920 x 1080 input, not the 960 x 540 base. After the texel size
    // come the clamp 100, the threshold (1.0 stays 1.0 in linear) and the scatter blend 0.5. The
    // last three words are zero.
    std::vector<u8> pre = cbv_bytes(cbv[0], 32);
    EXPECT_FLOAT_EQ(word_f32(pre, 0), 1.0f / 1920);
    EXPECT_FLOAT_EQ(word_f32(pre, 1), 1.0f / 1080);
    EXPECT_FLOAT_EQ(word_f32(pre, 2), 100.0f);
    EXPECT_FLOAT_EQ(word_f32(pre, 3), 1.0f);
    EXPECT_FLOAT_EQ(word_f32(pre, 4), 0.5f);
    for (u32 w = 5; w < 8; ++w) EXPECT_EQ(word_u32(pre, w), 0u);
    for (u32 i = 1; i < 6; ++i) {
        // Constant buffers 1 to 10 alternate horizontal then vertical for each level below the
        // base. The horizontal pass takes its texel size from the level it reads.
        std::vector<u8> h = cbv_bytes(cbv[2 * i - 1], 16), v = cbv_bytes(cbv[2 * i], 16);
        EXPECT_FLOAT_EQ(word_f32(h, 0), 1.0f / sizes[i - 1][0]) << "blur_h reads level " << i - 1;
        EXPECT_FLOAT_EQ(word_f32(h, 1), 1.0f / sizes[i - 1][1]);
        EXPECT_FLOAT_EQ(word_f32(v, 0), 1.0f / sizes[i][0]) << "blur_v at level " << i;
        EXPECT_FLOAT_EQ(word_f32(v, 1), 1.0f / sizes[i][1]);
    }
    // The last five buffers belong to the upsamples, and each starts with the scatter blend.
    for (u32 k = 11; k < 16; ++k) EXPECT_FLOAT_EQ(word_f32(cbv_bytes(cbv[k], 16), 0), 0.5f);
    const u8* b = block(r, "_KxBloomInput");
    for (u32 i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(f32_at(b, 4 * i), 1.0f);  // a black tint
    EXPECT_FLOAT_EQ(f32_at(b, 12), 0.7f);
    // The final pass samples the top of the upsample chain through its bindless index.
    EXPECT_EQ((i32)u32_at(b, 16), (i32)gpu_get_bindless_index(GpuTexture{(u32)color(f->up[0]), (u32)(color(f->up[0]) >> 32)}));
}

// Half of one pixel would be zero, so the base stays 1 x 1. With a single level there is no
// upsample, so the down target is what gets published and read.
TEST_F(Bloom, OnePixelGivesOneLevelAndNoUpsample) {
    make(1, 1);
    EXPECT_EQ(f->base_width, 1u);
    EXPECT_EQ(f->mip_count, 1u);
    EXPECT_EQ(published(), color(f->down[0]));
    compiled();
    after_resolve(r, context(1, 1, 0.0f));
    EXPECT_EQ(executed("DrawInstanced").size(), 1u);
    std::vector<std::string> cbv = recorded("SetGraphicsRootConstantBufferView");
    ASSERT_EQ(cbv.size(), 1u);
    EXPECT_FLOAT_EQ(word_f32(cbv_bytes(cbv[0], 32), 0), 1.0f);
    const u8* b = block(r, "_KxBloomInput");
    EXPECT_EQ((i32)u32_at(b, 16), (i32)gpu_get_bindless_index(GpuTexture{(u32)color(f->down[0]), (u32)(color(f->down[0]) >> 32)}));
}

// A zero intensity, a negative intensity or the switch turned off each clear the block. Each
// writes index -1, intensity 0 and tint 0, and draws nothing.
TEST_F(Bloom, OffWritesMinusOneAndDrawsNothing) {
    make(640, 360);
    compiled();
    struct Case {
        f32 intensity;
        u32 enabled;
    } cases[] = {{0.0f, 1}, {-1.0f, 1}, {0.7f, 0}};
    for (const Case& c : cases) {
        renderer_post_settings(r)->bloom_intensity = c.intensity;
        renderer_bloom_set_enabled(r, c.enabled);
        after_resolve(r, context(640, 360, 0.0f));
        EXPECT_TRUE(executed("DrawInstanced").empty());
        const u8* b = block(r, "_KxBloomInput");
        EXPECT_EQ((i32)u32_at(b, 16), -1);
        EXPECT_EQ(f32_at(b, 12), 0.0f);
        EXPECT_EQ(f32_at(b, 0), 0.0f);
    }
    renderer_bloom_set_enabled(r, 1);
    renderer_post_settings(r)->bloom_intensity = 1.0f;
    after_resolve(r, context(640, 360, 0.0f));
    EXPECT_FALSE(executed("DrawInstanced").empty());
    // Without the feature the switch does nothing.
    RendererState* plain = init();
    renderer_bloom_set_enabled(plain, 0);
    EXPECT_EQ(renderer_find_feature(plain, "kx_bloom"), 0u);
}

TEST_F(Bloom, CreationMaximumQualityAndResizeRebuild) {
    // A requested cap of 12 ends up as 8, which is also the most levels this chain reaches at 1920
    // x 1080.
    RendererBloomDesc desc = {0, 0, 12, 0};
    make(1920, 1080, &desc);
    EXPECT_EQ(f->max_mip_count, 8u);
    EXPECT_EQ(f->mip_count, 8u);
    struct Case {
        u32 level, max, count;
    } cases[] = {{0, 4, 4}, {1, 5, 5}, {2, 6, 6}, {3, 7, 7}, {9, 7, 7}};
    for (const Case& c : cases) {
        // Each rebuild must republish the new top upsample target, since the old one is replaced.
        set_quality(r, c.level);
        EXPECT_EQ(f->max_mip_count, c.max);
        EXPECT_EQ(f->mip_count, c.count);
        EXPECT_EQ(published(), color(f->up[0]));
    }
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    // Calling the slot's resize callback directly rebuilds the chain for 800 x 600, halving it to
    // a 400 base.
    RendererResizeInfo info = {800, 600, 800, 600};
    s->resize(r, &info, s->user);
    EXPECT_EQ(f->width, 800u);
    EXPECT_EQ(f->base_width, 400u);
    EXPECT_EQ(published(), color(f->up[0]));

    // The last field selects a quarter-size base instead of half.
    RendererBloomDesc quarter = {0, 0, 0, 1};
    RendererState* q = init([&] {
        RendererInitDesc d = {};
        d.bloom_enabled = 1;
        d.bloom = quarter;
        return d;
    }());
    BloomFeature* qf = (BloomFeature*)renderer_feature_user_data(q, renderer_find_feature(q, "kx_bloom"));
    EXPECT_EQ(qf->max_mip_count, 6u);  // 0 means 6
    EXPECT_EQ(qf->base_width, 480u);   // a quarter of 1920
    RendererFeatureSlot* qs = renderer_feature_slot(q, qf->feature);
    qs->resize(q, &info, qs->user);
    EXPECT_EQ(qf->base_width, 200u);  // still a quarter after the rebuild
}

// The fixture has already added bloom, so this second add returns handle 0. It must not leave
// behind any render target or pipeline it created on the way.
TEST_F(Bloom, RefusedRegistrationLeavesNoGpuObjects) {
    make(640, 360);
    GpuDevice* d = gpu_device();
    const u32 targets = d->render_targets.count, pipelines = d->pipelines.count;
    EXPECT_EQ(renderer_bloom_add(r, &r->allocator, nullptr), 0u);
    EXPECT_EQ(d->render_targets.count, targets);
    EXPECT_EQ(d->pipelines.count, pipelines);
}

}  // namespace feat_bloom_test
