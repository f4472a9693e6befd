// Renderer settings and queries: directional lights and their shadow hand-over, scene settings,
// the layer mask, the sources features name (jitter, main light, shadow provider) and every
// call-site assertion.
#include <gtest/gtest.h>

#include <functional>

#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"

namespace {

// Fixture that asks for shadows and builds the renderer inside renderer_test_without_shadows.
// shadows_enabled is still 1, so shadow providers can be accepted. add takes a bitmask of lighting
// slots the feature provides.
struct RendererSettings : FrameFixture {
    RendererState* r = nullptr;
    void SetUp() override {
        FrameFixture::SetUp();
        RendererInitDesc d = {};
        d.shadows_enabled = 1;
        r = renderer_test_without_shadows([&] { return init(d); });
    }
    // lighting_slots defaults to 0, which gives a feature that provides no lighting slot.
    RendererFeatureHandle add(const char* name, u32 lighting_slots = 0) {
        RendererFeatureDesc d = {};
        d.name = name;
        d.lighting_slots = lighting_slots;
        return renderer_add_feature(r, &d);
    }
};

// A downward light with an sRGB grey of 0.5 and intensity 2; the flag chooses whether it casts
// shadows.
RendererDirectionalLight light(b32 shadows) {
    RendererDirectionalLight l = {};
    l.direction = v3{0, -1, 0};
    l.color = v3{0.5f, 0.5f, 0.5f};
    l.intensity = 2.0f;
    l.cast_shadows = shadows;
    return l;
}

// Colours are converted from sRGB to linear, 0.5 to about 0.214, and the raw intensity is kept in
// light_intensities. shadow_light is the index of the first caster, 1 here, not 2.
TEST_F(RendererSettings, DirectionalLights) {
    RendererDirectionalLight lights[5] = {light(0), light(1), light(1), light(0), light(0)};
    renderer_set_directional_lights(r, lights, 4);
    EXPECT_EQ(r->scene_params.light_count, 4u);
    EXPECT_NEAR(r->scene_params.lights[0].color[0], 0.214f, 0.001f);
    EXPECT_EQ(r->scene_params.lights[0].shading_intensity, 0.0f);
    EXPECT_EQ(r->light_intensities[2], 2.0f);
    EXPECT_EQ(r->shadow_light, 1);  // the first caster only
    EXPECT_EQ(r->scene_params_dirty, 1u);
    // A count of 0 clears the lights and resets shadow_light to -1.
    renderer_set_directional_lights(r, lights, 0);
    EXPECT_EQ(r->scene_params.light_count, 0u);
    EXPECT_EQ(r->shadow_light, -1);
    // The limit is four lights, so a count of 5 asserts.
    EXPECT_DEATH(renderer_set_directional_lights(r, lights, 5), rx("assert triggered: max 4 directional lights, got 5"));
}

// This is the sRGB transfer: at the 0.04045 threshold the linear segment applies, dividing by
// 12.92, while 0.5 maps to about 0.214 and 1 stays 1.
TEST_F(RendererSettings, SrgbToLinear) {
    EXPECT_FLOAT_EQ(renderer_srgb_to_linear(0.04045f), 0.04045f * 0.07739938f);
    EXPECT_NEAR(renderer_srgb_to_linear(0.5f), 0.214f, 0.001f);
    EXPECT_FLOAT_EQ(renderer_srgb_to_linear(1.0f), 1.0f);
}

// The ambient colour is converted per channel (0.5 to about 0.214, 1.0 stays 1.0), the intensity
// is stored separately, and the scene params are marked dirty.
TEST_F(RendererSettings, SceneSettingsConvertTheAmbient) {
    RendererSceneSettings s = {};
    s.ambient = ColorF32{0.5f, 0.0f, 1.0f, 0.25f};
    s.ambient_intensity = 3.0f;
    // Clearing the flag first proves the setter sets it.
    r->scene_params_dirty = 0;
    renderer_set_scene_settings(r, &s);
    EXPECT_NEAR(r->scene_params.ambient[0], 0.214f, 0.001f);
    EXPECT_EQ(r->scene_params.ambient[2], 1.0f);
    EXPECT_EQ(r->ambient_intensity, 3.0f);
    EXPECT_EQ(r->scene_params_dirty, 1u);
}

// The post-processing defaults are checked field by field. The setter copies the whole struct. The
// reflected type's field count and size pin the layout, so adding or resizing a field fails here.
TEST_F(RendererSettings, PostSettingsDefaultsAndCopy) {
    const PostProcessingParams* p = renderer_post_settings(r);
    EXPECT_EQ(p->exposure, 1.0f);
    EXPECT_EQ(p->color_filter.y, 1.0f);
    EXPECT_EQ(p->vignette_center.x, 0.5f);
    EXPECT_EQ(p->vignette_smoothness, 0.2f);
    EXPECT_EQ(p->bloom_clamp, 65472.0f);
    EXPECT_EQ(p->bloom_tint.z, 1.0f);
    EXPECT_EQ(p->contrast, 0.0f);
    PostProcessingParams q = *p;
    q.grain = 0.25f;
    renderer_set_post_settings(r, &q);
    EXPECT_EQ(renderer_post_settings(r)->grain, 0.25f);
    EXPECT_EQ(PostProcessingParams_type.field_count, 77u);
    EXPECT_EQ(PostProcessingParams_type.size, 452u);
}

// Invalidation calls of the shadow provider below.
i32 g_invalidated = 0;
// Number of invalidate calls; tests reset it before the calls they count.
u32 g_invalidations = 0;
// fit and apply are no-op stubs; they only need to be non-null for a provider to be accepted.
void fit(void*, const Camera*, const RendererDirectionalLightRecord*, RendererShadowViewSet*, void*) {}
void apply(void*, void*) {}
// Records the mask of the last invalidation and counts the calls.
void invalidate(void*, i32 mask) {
    g_invalidated = mask;
    g_invalidations++;
}

// Builds a provider description with all three callbacks and the given view count and atlas
// format.
RendererShadowProviderDesc provider(u32 views, u32 format) {
    RendererShadowProviderDesc d = {};
    d.fit = fit;
    d.apply = apply;
    d.invalidate = invalidate;
    d.view_count = views;
    d.atlas_format = format;
    return d;
}

// Only a real change of the layer mask invalidates shadows. Neither 0 nor a repeat of the current
// mask 1 calls invalidate. Changing to 6 calls it once with mask -1.
TEST_F(RendererSettings, LayerMaskInvalidatesShadows) {
    RendererFeatureHandle shadows = add("shadow_provider", 1u << RENDERER_LIGHTING_SLOT_SHADOW);
    RendererShadowProviderDesc d = provider(4, 1);
    // 1 means the provider was accepted.
    ASSERT_EQ(renderer_set_shadow_provider(r, shadows, &d), 1u);
    g_invalidations = 0;
    renderer_set_layer(r, 0);
    renderer_set_layer(r, 1);  // the current mask
    EXPECT_EQ(renderer_get_layer(r), 1);
    EXPECT_EQ(g_invalidations, 0u);
    renderer_set_layer(r, 6);
    EXPECT_EQ(renderer_get_layer(r), 6);
    EXPECT_EQ(g_invalidations, 1u);
    EXPECT_EQ(g_invalidated, -1);
}

// Too many views (5), zero views, a missing fit and a feature without the SHADOW slot are each
// refused with the same message. The first accepted provider fixes the atlas format and a view
// capacity of 4.
TEST_F(RendererSettings, ShadowProviderRefusals) {
    RendererFeatureHandle shadows = add("prov", 1u << RENDERER_LIGHTING_SLOT_SHADOW);
    RendererFeatureHandle plain = add("plain");
    LogCapture log;
    const char* first = "renderer_set_shadow_provider: needs shadows_enabled, a live feature providing SHADOW, fit, apply and 1..4 views";
    RendererShadowProviderDesc five = provider(5, 1), none = provider(0, 1), no_fit = provider(4, 1), four = provider(4, 1);
    no_fit.fit = nullptr;
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &five), 0u);
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &none), 0u);
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &no_fit), 0u);
    EXPECT_EQ(renderer_set_shadow_provider(r, plain, &four), 0u);
    // Four refusals produce four messages, one per call.
    EXPECT_EQ(log.count, 4u);
    EXPECT_TRUE(log.has("rendering", first));
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &four), 1u);
    RendererShadowProviderDesc two = provider(2, 1), other_format = provider(2, 2), more = provider(4, 1);
    // Lowering to 2 views is accepted and takes effect in the frame's provider state.
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &two), 1u);
    EXPECT_EQ(r->frame->shadow_provider.view_count, 2u);
    // A different atlas format is refused after acceptance, because the caster buffers were sized
    // for the first provider.
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &other_format), 0u);
    EXPECT_TRUE(log.has("rendering",
                        "renderer_set_shadow_provider: prov must match the atlas format and fit the 4 views the caster buffers were sized for"));
    // Raising back to 4 views is accepted, since it still fits the capacity sized on first
    // acceptance.
    EXPECT_EQ(renderer_set_shadow_provider(r, shadows, &more), 1u);  // four still fit
    EXPECT_EQ(r->shadow_provider, shadows);
}

// A renderer from init() without shadows_enabled refuses even a valid provider, logging one
// message.
TEST_F(RendererSettings, ShadowProviderNeedsShadowsEnabled) {
    RendererState* off = init();
    RendererFeatureDesc d = {};
    d.name = "prov";
    d.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    RendererFeatureHandle f = renderer_add_feature(off, &d);
    RendererShadowProviderDesc four = provider(4, 1);
    LogCapture log;
    EXPECT_EQ(renderer_set_shadow_provider(off, f, &four), 0u);
    EXPECT_EQ(log.count, 1u);
}

// The jitter stub returns zero jitter. The tint stub ignores its inputs and returns a fixed
// colour.
v2 jitter(void*, mat4*) { return v2{0.0f, 0.0f}; }
v3 tint(RendererState*, void*, const f32*, f32, const Camera*) { return v3{0.5f, 1.0f, 1.0f}; }

// Any live feature may become the jitter source, but a stale handle is logged and leaves the
// source at 0. The main light source must provide the MAIN_LIGHT slot.
TEST_F(RendererSettings, SourcesNamedByFeatures) {
    RendererFeatureHandle sun = add("sun", 1u << RENDERER_LIGHTING_SLOT_MAIN_LIGHT);
    RendererFeatureHandle other = add("other");
    LogCapture log;
    renderer_set_jitter_source(r, 12345, jitter, nullptr);
    EXPECT_TRUE(log.has("rendering", "renderer_set_jitter_source: stale feature handle"));
    EXPECT_EQ(r->jitter_source, 0u);
    renderer_set_jitter_source(r, other, jitter, nullptr);
    EXPECT_EQ(r->jitter_source, other);
    renderer_set_main_light_source(r, other, tint, nullptr);
    EXPECT_TRUE(log.has("rendering", "renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot"));
    EXPECT_EQ(r->main_light_source, 0u);
    renderer_set_main_light_source(r, sun, tint, nullptr);
    EXPECT_EQ(r->main_light_source, sun);
    // The main light source tints the first light's colour every frame.
    RendererDirectionalLight l = light(0);
    l.color = v3{1, 1, 1};
    renderer_set_directional_lights(r, &l, 1);
    // After one frame, light 0's colour in scene_params matches the tint while light_colors keeps
    // the untinted 1, so the tint is reapplied from the stored colour each frame rather than
    // compounding.
    frame(r, nullptr);
    EXPECT_FLOAT_EQ(r->scene_params.lights[0].color[0], 0.5f);
    EXPECT_FLOAT_EQ(r->scene_params.lights[0].color[1], 1.0f);
    EXPECT_FLOAT_EQ(r->light_colors[0][0], 1.0f);  // the untinted copy stays
}

// A fresh renderer reports one sample, no quality, view mode 0 and no submesh instances. The scene
// colour copy setter returns the stored value.
TEST_F(RendererSettings, QueriesReturnStoredValues) {
    EXPECT_EQ(renderer_sample_count(r), 1u);
    EXPECT_EQ(renderer_get_quality(r), (u32)RENDERER_QUALITY_NONE);
    EXPECT_EQ(renderer_get_view_mode(r), 0u);
    EXPECT_EQ(renderer_set_scene_color_copy(r, 1), 1u);
    EXPECT_EQ(r->scene_color_copy, 1u);
    EXPECT_EQ(renderer_stats(r)->submesh_instances, 0u);
}

void set_post_color_from_prepare(RendererState* r, const RendererPrepareInfo*, void*) { renderer_set_post_color(r, 0); }

// Setters meant for outside draw_frame assert while in_draw_frame is set. The post-colour and
// final-sharpen setters assert anywhere except an AFTER_RESOLVE record callback.
TEST_F(RendererSettings, CallSiteAssertions) {
    // Setters for outside draw_frame, called while a frame is recorded.
    r->in_draw_frame = 1;
    RendererShadowProviderDesc four = provider(4, 1);
    struct Case { const char* message; std::function<void()> call; } outside[] = {
        {"assert triggered: renderer_set_exposure_ev100: outside draw_frame", [&] { renderer_set_exposure_ev100(r, 1.0f); }},
        {"assert triggered: renderer_set_scene_color_copy: outside draw_frame", [&] { renderer_set_scene_color_copy(r, 1); }},
        {"assert triggered: renderer_set_jitter_source: outside draw_frame", [&] { renderer_set_jitter_source(r, 1, jitter, nullptr); }},
        {"assert triggered: renderer_set_main_light_source: outside draw_frame", [&] { renderer_set_main_light_source(r, 1, tint, nullptr); }},
        {"assert triggered: renderer_set_shadow_provider: outside draw_frame", [&] { renderer_set_shadow_provider(r, 1, &four); }},
        // Inside draw_frame but outside a record callback.
        {"assert triggered: renderer_set_post_color: only from an AFTER_RESOLVE record fn", [&] { renderer_set_post_color(r, 0); }},
        {"assert triggered: renderer_set_final_sharpen: only from an AFTER_RESOLVE record fn", [&] { renderer_set_final_sharpen(r, 1, 1); }},
    };
    // EXPECT_DEATH runs each call in a child process, so in_draw_frame stays set in this process
    // across all cases.
    for (const Case& c : outside) EXPECT_DEATH(c.call(), rx(c.message)) << c.message;
    // Cleared so that the frame below can run, and so that the debug view check happens outside
    // draw_frame.
    r->in_draw_frame = 0;
    EXPECT_DEATH(renderer_set_debug_view(r, 0), rx("assert triggered: renderer_set_debug_view: call it from a record fn"));
    // A prepare callback runs before the recording: not a record callback.
    RendererFeatureDesc d = {};
    d.name = "early";
    d.prepare = set_post_color_from_prepare;
    renderer_add_feature(r, &d);
    // Prepare callbacks run before recording, so setting the post colour from one dies inside the
    // frame.
    EXPECT_DEATH(frame(r, nullptr), rx("assert triggered: renderer_set_post_color: only from an AFTER_RESOLVE record fn"));
}

u64 g_seen_input = 0;
// Records the post input it was given, then replaces the post colour with arbitrary texture bits
// and sets a sharpen amount and mode.
void post_chain(RendererState* r, const RendererRecordContext* c, void*) {
    g_seen_input = c->post_input;
    renderer_set_post_color(r, 42ull << 32);
    renderer_set_final_sharpen(r, 0.5f, 2);
}

// The AFTER_RESOLVE record callback sees the HDR target's first texture as its post input, and the
// post colour it sets becomes the frame's final_input.
TEST_F(RendererSettings, AfterResolveSettersFromARecordCallback) {
    RendererFeatureDesc d = {};
    d.name = "post";
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = post_chain;
    renderer_add_feature(r, &d);
    frame(r, nullptr);
    EXPECT_EQ(g_seen_input, gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0)));
    EXPECT_EQ(r->post_color, 42ull << 32);
    EXPECT_EQ(r->frame->final_sharpen, 0.5f);
    EXPECT_EQ(r->frame->final_sharpen_mode, 2u);
    EXPECT_EQ(r->frame->final_input, 42ull << 32);
}

}  // namespace
