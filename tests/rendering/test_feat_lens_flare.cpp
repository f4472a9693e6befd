// Lens flare: sanitising, the fade and skip rules of the projection, the draw and occlusion
// blocks, reset masks across frames, the sun dimmed by height fog, the input block, the
// main-thread rule.
#include <math.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/renderer_settings.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_lens_flare_test {

// Sanitising clamps the element count to 32. It logs only when the count is above the limit: 33
// logs, and 32 passes silently.
TEST(LensFlareParamsRules, SanitiseLogsAbove32) {
    LensFlareParams p, out;
    lens_flare_params_default(&p);
    EXPECT_EQ(p.intensity, 1.0f);
    EXPECT_EQ(p.edge_fade_end, 1.8f);
    {
        LogCapture log;
        p.element_count = 33;
        lens_flare_sanitize(&out, &p);
        EXPECT_EQ(out.element_count, 32u);
        EXPECT_TRUE(log.has("features", "lens flare: 33 elements, the limit is 32"));
    }
    {
        LogCapture log;
        p.element_count = 32;
        lens_flare_sanitize(&out, &p);
        EXPECT_EQ(out.element_count, 32u);
        EXPECT_EQ(log.count, 0u);
    }
}

TEST(LensFlareProjection, FadeAndSkips) {
    LensFlareParams p;
    lens_flare_params_default(&p);
    f32 identity[16] = {};
    // Indices 0, 5, 10 and 15 form the diagonal of a 4 x 4 matrix.
    for (u32 i = 0; i < 4; ++i) identity[5 * i] = 1.0f;
    const f32 origin[3] = {0, 0, 0};
    // A fade of 0.5 at x = 1.45 is halfway between 1.1 and 1.8. With equal ends of 1.5, the
    // comment's 1.1 to 1.8 range is what gives the same 0.5. At x = 1.8, the far end, and at x =
    // 1.2 with off-screen sources disallowed, the source is not visible.
    struct Case { f32 x, y, w; f32 start, end; b32 off_screen; b32 visible; f32 fade; } cases[] = {
        {0, 0, 1, 1.1f, 1.8f, 0, 1, 1.0f},        // the centre keeps fade factor 1
        {1.8f, 0, 1, 1.1f, 1.8f, 1, 0, 0},       // |ndc| 1.8 is skipped
        {0, 0, 0, 1.1f, 1.8f, 0, 0, 0},          // w 0
        {0, 0, -1, 1.1f, 1.8f, 0, 0, 0},         // behind
        {1.45f, 0, 1, 1.1f, 1.8f, 1, 1, 0.5f},   // half way through the fade
        {1.45f, 0, 1, 1.5f, 1.5f, 1, 1, 0.5f},   // equal ends: 1.1 to 1.8
        {1.2f, 0, 1, 1.1f, 1.8f, 0, 0, 0},       // off screen and not allowed
    };
    for (const Case& c : cases) {
        p.edge_fade_start = c.start;
        p.edge_fade_end = c.end;
        p.allow_off_screen = c.off_screen;
        // The source's last three fields are its colour (1, 2, 3). Its third colour channel times
        // the fade is expected in color[0][2].
        LensFlareSource s = {c.x, c.y, 0, c.w, 1, 2, 3};
        // A positional source (w 1) is projected as given; w is the fourth row's input.
        LensFlareSource src = s;
        src.w = 1.0f;
        f32 m[16] = {};
        memcpy(m, identity, sizeof m);
        m[15] = 0.0f;
        // Index 15 is set again, after being cleared above, so the projected w equals c.w; w = 0
        // and w = -1 are then rejected.
        m[3 * 4 + 3] = c.w;  // clip w = c.w for a point with w 1
        LensFlareProjected out;
        lens_flare_project(&out, &p, &src, 1, m, origin, 1280, 720);
        EXPECT_EQ(out.visible_mask, c.visible ? 1u : 0u) << c.x << " " << c.w;
        if (c.visible) {
            EXPECT_NEAR(out.fade[0], c.fade, 1e-5f) << c.x;
            EXPECT_NEAR(out.color[0][2], 3.0f * c.fade, 1e-5f);
        }
    }
    // A black source is skipped.
    LensFlareSource black = {0, 0, -1, 0, 0, 0, 0};
    LensFlareProjected out;
    f32 m[16] = {};
    for (u32 i = 0; i < 4; ++i) m[5 * i] = 1.0f;
    m[11] = -1.0f;
    m[15] = 0.0f;
    lens_flare_project(&out, &p, &black, 1, m, origin, 1280, 720);
    EXPECT_EQ(out.visible_mask, 0u);
}

TEST(LensFlareDraw, BlockWords) {
    LensFlareParams p;
    lens_flare_params_default(&p);
    p.element_count = 4;
    // The first element has colour (1, 0.5, 0, 1) and intensity 2. The second has a negative
    // intensity.
    p.elements[0] = LensFlareElement{LENS_FLARE_SHAPE_POLYGON, {1, 0.5f, 0, 1}, 2.0f, 0.3f, 0.1f, 0, 90, 1, 2.0f, -1, 0, 0, 2, 1.5f, 0};
    p.elements[1] = LensFlareElement{LENS_FLARE_SHAPE_CIRCLE, {0, 0, 0, 1}, -1, 0, 1, 2, 0, 0, 0.5f, 0.5f, 0.2f, 0, 0, 0, 0};
    p.elements[2] = LensFlareElement{LENS_FLARE_SHAPE_STREAK, {0, 0, 0, 1}, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0.3f, 0, 0, 0.7f};
    p.elements[3] = LensFlareElement{LENS_FLARE_SHAPE_RING, {0, 0, 0, 1}, 1, 0, 1, 0, 0, 0, 0, 1, 0.4f, 0.25f, 0, 0, 0};
    LensFlareProjected s = {};
    s.count = 2;
    s.color[1][0] = 7.0f;
    u32 w[LENS_FLARE_DRAW_PARAMS_SIZE / 4];
    lens_flare_draw_params(w, &p, &s, 1.5f);
    auto f = [&](u32 i) { f32 v; memcpy(&v, &w[i], 4); return v; };
    EXPECT_EQ(f(4), 7.0f);
    // Words 32 and 33 carry the colour, converted to linear and times the intensity: 1 x 2, and
    // the linear value of 0.5 times 2.
    EXPECT_FLOAT_EQ(f(32), 2.0f);                                      // linear 1 x 2
    EXPECT_FLOAT_EQ(f(33), renderer_srgb_to_linear(0.5f) * 2.0f);
    // 90 times 0.017453292 converts the 90 in the first element from degrees to radians.
    EXPECT_FLOAT_EQ(f(35), 90.0f * 0.017453292f);
    EXPECT_EQ(f(36), 0.0f);                                            // a negative intensity is 0
    EXPECT_FLOAT_EQ(f(161), 0.1f);                                     // aspect 0 counts as 1
    EXPECT_FLOAT_EQ(f(165), 2.0f);
    EXPECT_EQ(f(163), 1.0f);
    EXPECT_FLOAT_EQ(f(167), 1.1f);                                     // a rimmed circle
    EXPECT_FLOAT_EQ(f(288), 0.999f);
    // A falloff of -1 is clamped to 0 before expf, giving expf(4).
    EXPECT_FLOAT_EQ(f(289), expf(4.0f));                               // falloff -1 clamps to 0
    EXPECT_EQ(f(290), 1.0f);                                           // roundness clamped
    EXPECT_EQ(f(291), 6.0f);                                           // two sides draw with 6
    EXPECT_FLOAT_EQ(f(294), 0.2f);
    EXPECT_FLOAT_EQ(f(298), 0.3f);
    EXPECT_FLOAT_EQ(f(299), 0.7f);
    EXPECT_FLOAT_EQ(f(302), 0.25f);
    // Word 417 is 1, and words 416 and 424 hold the shape codes of two elements.
    EXPECT_EQ(w[416], (u32)LENS_FLARE_SHAPE_POLYGON);
    EXPECT_EQ(w[417], 1u);
    EXPECT_EQ(w[424], (u32)LENS_FLARE_SHAPE_STREAK);
    // Words 544 to 547 carry the last argument (1.5), the source count (2) and the element count
    // (4).
    EXPECT_EQ(f(544), 1.5f);
    EXPECT_EQ(w[546], 2u);
    EXPECT_EQ(w[547], 4u);
}

// The arguments read as: previous frame present, previous frame, previous mask, current frame,
// current mask. For consecutive frames the result is the newly visible bits: 3 with 1 removed
// gives 2. A frame gap or no previous frame resets every bit.
TEST(LensFlareDraw, ResetMasks) {
    EXPECT_EQ(lens_flare_reset_mask(1, 10, 1, 11, 1), 0u);           // consecutive, still visible
    EXPECT_EQ(lens_flare_reset_mask(1, 10, 1, 11, 3), 2u);           // source 1 newly visible
    EXPECT_EQ(lens_flare_reset_mask(1, 10, 1, 12, 1), 0xffffffffu);  // a skipped frame
    EXPECT_EQ(lens_flare_reset_mask(0, 10, 1, 11, 1), 0xffffffffu);  // no previous frame
}

// Fixture whose parameters hold two elements, a circle and a ring. p is a member so it outlives
// init, which receives its address.
struct LensFlare : Feat4Fixture {
    RendererState* r = nullptr;
    LensFlareFeature* f = nullptr;
    Camera cam = test_camera(1280, 720);
    LensFlareParams p;
    void make(RendererInitDesc d = RendererInitDesc{}) {
        lens_flare_params_default(&p);
        p.element_count = 2;
        p.elements[0].shape = LENS_FLARE_SHAPE_CIRCLE;
        p.elements[1].shape = LENS_FLARE_SHAPE_RING;
        d.lens_flare_enabled = 1;
        d.lens_flare = &p;
        r = init(d);
        f = feature<LensFlareFeature>(r, "kx_lens_flare");
        ASSERT_NE(f, nullptr);
    }
    // Sets the main light direction and also makes it white at intensity 1, so the sun colour
    // feeds the draw as a known value.
    void sun(f32 x, f32 y, f32 z) {
        set_main_light(r, x, y, z);
        r->scene_params.lights[0].color[0] = r->scene_params.lights[0].color[1] = r->scene_params.lights[0].color[2] = 1.0f;
        r->scene_params.lights[0].shading_intensity = 1.0f;
    }
    void frame(u64 counter) {
        r->frame_counter = counter;
        run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, context(&cam, 1280, 720));
    }
};

TEST_F(LensFlare, RegistrationAndResources) {
    make();
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, 1000003);
    EXPECT_EQ(s->flags, 1u);
    EXPECT_EQ(s->pipeline_count, 1u);
    EXPECT_EQ(s->compute_pipeline_count, 2u);
    EXPECT_EQ(target_size(f->target), std::make_pair(640u, 360u));
    EXPECT_EQ(gpu_buffer_size(f->state_buffer), 384u);
    EXPECT_EQ(f->samples, 32u);
    set_quality(r, 0);
    EXPECT_EQ(target_size(f->target), std::make_pair(320u, 180u));
    EXPECT_EQ(f->samples, 16u);
    set_quality(r, 3);
    EXPECT_EQ(f->samples, 64u);
    EXPECT_EQ(s->outputs[0].published, gpu_texture_bits(gpu_get_render_target_texture(f->target, 0)));
}

TEST_F(LensFlare, SunDrawsAndKeepsItsSlotAcrossFrames) {
    make();
    sun(0, 0, 1);  // the sun straight ahead
    frame(5);
    std::vector<std::string> draws = executed("DrawInstanced");
    ASSERT_EQ(draws.size(), 1u);
    // 6 vertices per instance. 2 instances are drawn: 2 elements times 1 source.
    EXPECT_EQ(draws[0], "DrawInstanced 6 2 0 0");  // 2 elements x 1 source
    EXPECT_EQ(executed("Dispatch"), std::vector<std::string>{"Dispatch 1 1 1"});
    std::vector<std::vector<u8>> occ = compute_uploads(LENS_FLARE_OCCLUSION_PARAMS_SIZE);
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(word_u32(occ[0], 32), 1u);
    EXPECT_EQ(word_u32(occ[0], 33), 32u);
    // Word 34 carries the frame counter, 5. The reset mask in word 36 is all ones on the first
    // frame.
    EXPECT_EQ(word_u32(occ[0], 34), 5u);
    EXPECT_EQ(word_u32(occ[0], 36), 0xffffffffu);  // the first frame resets every slot
    EXPECT_EQ(word_u32(occ[0], 37), 1u);
    EXPECT_FLOAT_EQ(word_f32(occ[0], 40), 1280.0f / 720.0f);
    EXPECT_FLOAT_EQ(word_f32(occ[0], 41), 0.018f);
    const u8* in = block(r, "_KxLensFlareInput");
    EXPECT_EQ(word_f32(in, 0), 1.0f);
    EXPECT_EQ(word_u32(in, 1), gpu_get_bindless_index(gpu_get_render_target_texture(f->target, 0)));
    frame(6);
    // Frame 6 follows frame 5, so nothing is reset. Frame 8 skips frame 7, so every slot resets
    // again.
    EXPECT_EQ(word_u32(compute_uploads(LENS_FLARE_OCCLUSION_PARAMS_SIZE)[0], 36), 0u);
    frame(8);
    EXPECT_EQ(word_u32(compute_uploads(LENS_FLARE_OCCLUSION_PARAMS_SIZE)[0], 36), 0xffffffffu);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    // A history reset forces the full mask on frame 9, even though frame 9 follows frame 8.
    s->history_reset(r, 0, s->user);
    frame(9);
    EXPECT_EQ(word_u32(compute_uploads(LENS_FLARE_OCCLUSION_PARAMS_SIZE)[0], 36), 0xffffffffu);
}

TEST_F(LensFlare, NothingDrawnCarriesMinusOne) {
    make();
    sun(0, 0, 1);
    // With the sun disabled, or the sun behind the camera, or no camera, nothing is drawn and the
    // input block's index word is -1.
    f->params.sun_disabled = 1;
    frame(1);
    EXPECT_TRUE(executed("DrawInstanced").empty());
    EXPECT_EQ((i32)word_u32(block(r, "_KxLensFlareInput"), 1), -1);
    EXPECT_EQ(word_f32(block(r, "_KxLensFlareInput"), 0), 0.0f);
    f->params.sun_disabled = 0;
    sun(0, 0, -1);  // behind the camera
    frame(2);
    EXPECT_TRUE(executed("DrawInstanced").empty());
    EXPECT_EQ((i32)word_u32(block(r, "_KxLensFlareInput"), 1), -1);
    // No camera.
    sun(0, 0, 1);
    r->frame_counter = 3;
    run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, context(nullptr, 1280, 720));
    EXPECT_EQ((i32)word_u32(block(r, "_KxLensFlareInput"), 1), -1);
    // No elements: not ready.
    f->params.element_count = 0;
    frame(4);
    EXPECT_FALSE(renderer_feature_slot(r, f->feature)->active);
}

TEST_F(LensFlare, HeightFogDimsTheSun) {
    RendererInitDesc d = {};
    d.fog_enabled = 1;
    make(d);
    const HeightFogParams* fog = renderer_height_fog_params(r);
    ASSERT_NE(fog, nullptr);
    HeightFogParams h = *fog;
    // A dense fog with a 0.9 opacity limit. The dimming can therefore fall no lower than 1 - 0.9 =
    // 0.1.
    h.density = 0.5f;
    h.max_opacity = 0.9f;
    renderer_set_height_fog(r, &h);
    // The sun at 30 degrees above the horizon, straight ahead.
    f32 y = 0.5f, z = -sqrtf(0.75f);
    // The light travels along (0, -0.5, sqrt 0.75). The sun therefore sits 30 degrees up and
    // straight ahead, with sine 0.5.
    sun(0, -y, -z);
    frame(1);
    std::vector<std::vector<u8>> draw = graphics_uploads(LENS_FLARE_DRAW_PARAMS_SIZE);
    ASSERT_EQ(draw.size(), 1u);
    f32 start = h.start_distance > 0 ? h.start_distance : 0;
    f32 len = h.max_distance - start > 0 ? h.max_distance - start : 0;
    // The expected optical depth runs along the sun ray. It starts at the camera height plus start
    // distance times the ray's rise, and covers max distance minus start, clamped at zero.
    f32 od = height_fog_optical_depth(&h.density, cam.pos.y + start * y, y, len);
    f32 dim = expf(-od) > 1.0f - h.max_opacity ? expf(-od) : 1.0f - h.max_opacity;
    RendererMainLightInput sun_in;
    renderer_sun_input(&sun_in, r);
    EXPECT_LT(dim, 1.0f);
    // The first draw word must be the sun input's red channel, times its intensity, times the fog
    // dimming.
    EXPECT_NEAR(word_f32(draw[0], 0), sun_in.color[0] * sun_in.intensity * dim, 1e-4f);
}

TEST_F(LensFlare, SetterAndMainThreadRule) {
    make();
    LensFlareParams q;
    lens_flare_params_default(&q);
    q.element_count = 40;
    // The setter returns the feature and stores the sanitised copy, with 40 elements clamped to
    // 32. On a renderer without lens flare it returns nullptr.
    EXPECT_EQ(renderer_set_lens_flare(r, &q), f);
    EXPECT_EQ(f->params.element_count, 32u);
    RendererState* plain = init();
    EXPECT_EQ(renderer_set_lens_flare(plain, &q), nullptr);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tctx_install(nullptr);
            renderer_lens_flare_add(r, &r->allocator, nullptr);
        },
        rx("assert triggered: renderer_lens_flare_add: main thread only"));
}

}  // namespace feat_lens_flare_test

namespace feat_lens_flare_test {

// The settings records are reflected whole: every field in order, ending at the record's size.
TEST(PostFeatureRecords, ReflectedWhole) {
    // Each record must have the listed size, and its last field must end exactly at that size.
    const TypeDesc* types[] = {&GodRaysParams_type, &WaterWave_type, &WaterParams_type, &WaterMaterialParams_type,
                               &SsrParams_type,     &LensFlareElement_type, &LensFlareParams_type};
    const u32 sizes[] = {36, 12, 132, 40, 24, 72, 2332};
    for (u32 i = 0; i < 7; ++i) {
        const TypeDesc* t = types[i];
        EXPECT_EQ(t->size, sizes[i]) << t->name;
        const FieldDesc* last = &t->fields[t->field_count - 1];
        EXPECT_EQ(last->offset + last->size, t->size) << t->name;
        // Every field must start where the previous one ends, so no record has a gap between
        // fields.
        for (u32 f = 1; f < t->field_count; ++f) EXPECT_EQ(t->fields[f].offset, t->fields[f - 1].offset + t->fields[f - 1].size) << t->name << " " << f;
    }
}

}  // namespace feat_lens_flare_test
