// The render-feature registry: handles and slots, registration checks, phase order, activation by
// pipeline state, outputs and buffers, removal and what it gives back.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "renderer_test_support.h"

namespace {

// Each test starts with a default renderer in `r`. Tests that need a second, untouched renderer
// call init() again.
struct RendererFeatures : RendererFixture {
    RendererState* r = nullptr;
    void SetUp() override {
        RendererFixture::SetUp();
        r = init();
    }
};

// Calls recorded by the callbacks below, as "<feature>:<what>".
std::vector<std::string> g_calls;
// The callbacks record calls into g_calls, with `user` as the feature name that named() supplies.
// The record callback appends the phase number and the quality callback appends the level, so
// RENDERER_PHASE_SHADOW shows as record0 and RENDERER_PHASE_BEFORE_TRANSPARENT as record2.
void record_call(RendererState*, const RendererRecordContext* c, void* user) {
    g_calls.push_back(std::string((const char*)user) + ":record" + std::to_string(c->phase));
}
void destroy_call(RendererState*, void* user) { g_calls.push_back(std::string((const char*)user) + ":destroy"); }
void quality_call(RendererState*, u32 level, void* user) { g_calls.push_back(std::string((const char*)user) + ":quality" + std::to_string(level)); }

// The name pointer doubles as user data. The callbacks print it, and renderer_feature_user_data
// returns that same pointer.
RendererFeatureDesc named(const char* name, i32 order = 0) {
    RendererFeatureDesc d = feature_desc(name, {}, order);
    d.user = (void*)name;
    return d;
}

// A handle is (generation << 16) | (slot + 1). kx_decals in slot 0 is handle 1. Removing handle 2
// frees slot 1 and raises its generation to 1, so the next feature there gets 1 * 65536 + 2 =
// 65538.
TEST_F(RendererFeatures, HandlesCarrySlotAndGeneration) {
    RendererState* empty = init();
    // A fresh renderer already holds kx_decals, kx_final and kx_view_modes in slots 0, 1 and 2.
    EXPECT_EQ(renderer_find_feature(empty, "kx_decals"), 1u);
    EXPECT_EQ(renderer_find_feature(empty, "kx_final"), 2u);
    EXPECT_EQ(renderer_find_feature(empty, "kx_view_modes"), 3u);
    renderer_remove_feature(empty, 2);
    RendererFeatureDesc d = named("a");
    EXPECT_EQ(renderer_add_feature(empty, &d), 65538u);
    // The old handle is stale even though the slot is in use again.
    EXPECT_EQ(renderer_feature_user_data(empty, 2), nullptr);
    EXPECT_EQ(renderer_feature_user_data(empty, 65538), (void*)"a");
    // A stale handle (2) and handle 0 are ignored without a log line by publish and remove, and
    // the live feature "a" in the reused slot survives both calls.
    LogCapture log;
    renderer_feature_publish(empty, 2, "x", 1ull << 32);
    renderer_remove_feature(empty, 2);
    renderer_remove_feature(empty, 0);
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(renderer_find_feature(empty, "a"), 65538u);
}

// Each desc below breaks one registration rule. It must be refused with exactly one "rendering"
// log line naming the rule.
TEST_F(RendererFeatures, RegistrationChecks) {
    RendererFeatureDesc dup = named("kx_final");
    RendererFeatureDesc empty = named("");
    RendererFeatureDesc null_name = named(nullptr);
    // The name is 32 characters, one over the 31-character limit. The 31-character name accepted
    // at the end marks the boundary.
    RendererFeatureDesc long_name = named("abcdefghijklmnopqrstuvwxyz012345");  // 32 characters
    RendererFeatureDesc normals = named("normals");
    // The default renderer has no pre-pass normals, so a feature that reads them cannot register.
    normals.flags = RENDERER_FEATURE_READS_NORMALS;
    RendererFeatureDesc bit0 = named("bit0");
    // Bit 0 is not a lighting slot a feature may provide, so a mask of 1 is invalid.
    bit0.lighting_slots = 1;
    RendererFeatureDesc dup_outputs = named("outs");
    dup_outputs.outputs[0] = {"kx_a", 0, 0};
    dup_outputs.outputs[1] = {"kx_a", 0, 0};
    RendererFeatureDesc long_output = named("longout");
    long_output.outputs[0] = {"abcdefghijklmnopqrstuvwxyz012345", 0, 0};
    struct Case { RendererFeatureDesc* desc; const char* message; } cases[] = {
        {&dup, "renderer_add_feature: feature kx_final already registered"},
        {&empty, "renderer_add_feature: name is required"},
        {&null_name, "renderer_add_feature: name is required"},
        {&long_name, "renderer_add_feature: name abcdefghijklmnopqrstuvwxyz012345 exceeds 31 chars"},
        {&normals, "renderer_add_feature: feature normals reads NORMALS but the depth pre-pass writes none (init with prepass_normals)"},
        {&bit0, "renderer_add_feature: feature bit0 provides invalid lighting slots 1"},
        {&dup_outputs, "renderer_add_feature: output kx_a of feature outs is already published"},
        {&long_output, "renderer_add_feature: feature longout output name must be 1..31 chars"},
    };
    // A refused registration returns 0 and leaves feature_live_count unchanged, so no partly
    // filled slot remains.
    for (const Case& c : cases) {
        LogCapture log;
        u32 live = r->feature_live_count;
        EXPECT_EQ(renderer_add_feature(r, c.desc), 0u) << c.message;
        EXPECT_EQ(log.count, 1u);
        EXPECT_TRUE(log.has("rendering", c.message)) << (log.count ? log.messages[0] : "");
        EXPECT_EQ(r->feature_live_count, live);
    }
    RendererFeatureDesc ok31 = named("abcdefghijklmnopqrstuvwxyz01234");
    EXPECT_NE(renderer_add_feature(r, &ok31), 0u);
}

// lighting_slots is a bitmask with one bit per slot, and each slot may have only one provider. The
// shadow slot is bit 1, as the ownership loop below expects.
TEST_F(RendererFeatures, LightingSlotsAreProvidedOnce) {
    renderer_remove_feature(r, renderer_find_feature(r, "kx_sky"));  // the built-in sky provides slots 3 and 4
    RendererFeatureDesc shadow = named("shadow");
    shadow.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    RendererFeatureDesc all = named("all");
    all.lighting_slots = 0xfc;  // 2 to 7
    RendererFeatureHandle s = renderer_add_feature(r, &shadow);
    RendererFeatureHandle a = renderer_add_feature(r, &all);
    ASSERT_NE(s, 0u);
    ASSERT_NE(a, 0u);
    LogCapture log;
    RendererFeatureDesc clash = named("clash");
    // 0x6 asks for bits 1 and 2. The message reports 2, which is 0x6 & 0x2, the overlap with
    // shadow's mask, although bit 2 is also held by "all".
    clash.lighting_slots = 0x6;
    EXPECT_EQ(renderer_add_feature(r, &clash), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_add_feature: feature clash provides lighting slots 2 already provided by shadow"));
    // Slots 0 and 8 lie outside both masks and are owned by nobody. Slot 1 belongs to shadow and
    // slots 2 to 7 belong to "all".
    for (u32 slot = 0; slot <= 8; ++slot) {
        RendererFeatureHandle expected = slot == 1 ? s : (slot >= 2 && slot <= 7) ? a : 0;
        EXPECT_EQ(renderer_lighting_slot_owned(r, slot), expected) << slot;
    }
    // Removing a provider frees its slots, so a later feature could claim slot 1.
    renderer_remove_feature(r, s);
    EXPECT_EQ(renderer_lighting_slot_owned(r, 1), 0u);
}

// The outputs array is read only up to the first null name. outputs[3] is empty, so kx_o5 in
// outputs[4] is never seen and the count is 3.
TEST_F(RendererFeatures, OutputsEndAtTheFirstNullName) {
    RendererFeatureDesc d = named("outs");
    d.outputs[0] = {"kx_o1", 0, 0};
    d.outputs[1] = {"kx_o2", 2, 3};
    d.outputs[2] = {"kx_o3", 3, 2};
    d.outputs[4] = {"kx_o5", 0, 0};
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(renderer_feature_slot(r, h)->output_count, 3u);
    // An output name of another live feature is taken.
    LogCapture log;
    RendererFeatureDesc other = named("other");
    other.outputs[0] = {"kx_o2", 0, 0};
    EXPECT_EQ(renderer_add_feature(r, &other), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_add_feature: output kx_o2 of feature other is already published"));
}

// Features in a phase run in ascending order, so c (-5) comes first. Equal orders run in
// registration order, not in slot order.
TEST_F(RendererFeatures, EqualOrdersRunInRegistrationOrder) {
    g_calls.clear();
    RendererFeatureDesc a = named("a", 5), b = named("b", 5), c = named("c", -5), filler = named("filler", 5);
    for (RendererFeatureDesc* d : {&a, &b, &c, &filler}) d->record[RENDERER_PHASE_BEFORE_TRANSPARENT] = record_call;
    RendererFeatureHandle hf = renderer_add_feature(r, &filler);
    renderer_add_feature(r, &a);
    renderer_remove_feature(r, hf);
    // b reuses filler's lower slot but was registered after a.
    renderer_add_feature(r, &b);
    renderer_add_feature(r, &c);
    // Masking with 0xFFFF strips the generation, leaving slot + 1. This confirms that b really
    // does sit below a.
    EXPECT_LT(renderer_find_feature(r, "b") & 0xFFFF, renderer_find_feature(r, "a") & 0xFFFF);
    // renderer_update_features must run before renderer_run_phase, because it decides which
    // features are active in each phase.
    renderer_update_features(r);
    RendererRecordContext ctx = {};
    renderer_run_phase(r, RENDERER_PHASE_BEFORE_TRANSPARENT, &ctx);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"c:record2", "a:record2", "b:record2"}));
    // Once the phase ends, recording_feature returns to -1. It is the same value a fresh renderer
    // has outside any record call.
    EXPECT_EQ(r->recording_feature, -1);
    // The phase's active count is three. filler, which was removed before the update, is no longer
    // counted.
    EXPECT_EQ(r->phase_active_count[RENDERER_PHASE_BEFORE_TRANSPARENT], 3u);
}

// In the first pass, "on" is not ready. layer's mask of 2 misses the renderer's default layer mask
// of 1. The static-shadow feature only runs in the static pass. That leaves dynamic. The static
// feature is still counted in static_shadow_count.
TEST_F(RendererFeatures, RunPhaseSkipsInactiveOtherLayersAndTheOtherShadowPass) {
    g_calls.clear();
    RendererFeatureDesc on = named("on"), layer = named("layer"), dynamic = named("dynamic"), fixed = named("static");
    layer.layer_mask = 2;
    fixed.static_shadow = 1;
    for (RendererFeatureDesc* d : {&on, &layer, &dynamic, &fixed}) d->record[RENDERER_PHASE_SHADOW] = record_call;
    static b32 ready = 0;
    on.ready = [](void*) -> b32 { return ready; };
    for (RendererFeatureDesc* d : {&on, &layer, &dynamic, &fixed}) renderer_add_feature(r, d);
    renderer_update_features(r);
    RendererRecordContext ctx = {};
    renderer_run_phase(r, RENDERER_PHASE_SHADOW, &ctx);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"dynamic:record0"}));
    EXPECT_EQ(r->static_shadow_count, 1u);
    g_calls.clear();
    ready = 1;
    // Adding bit 2 to the renderer's layer mask lets layer through. The update has to run again
    // before this takes effect.
    r->layer_mask = 3;
    renderer_update_features(r);
    ctx.static_pass = 1;
    renderer_run_phase(r, RENDERER_PHASE_SHADOW, &ctx);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"static:record0"}));
    g_calls.clear();
    ctx.static_pass = 0;
    renderer_run_phase(r, RENDERER_PHASE_SHADOW, &ctx);
    // With static_pass cleared, the three non-static features run in registration order, and the
    // static one is skipped.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"on:record0", "layer:record0", "dynamic:record0"}));
}

// A pipeline of the embedded blit shader, compiled on the stand-in's compile threads.
GpuPipeline async_pipeline(void) {
    // The reflection of the embedded blit shader fills the pipeline description. One colour
    // target, no depth and compile_async make the pipeline pending until the compile jobs run.
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc desc;
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("blit_simple", EMBEDDED_VARIANT_FORWARD), "blit_simple",
                                    &state, &desc);
    desc.color_attachment_count = 1;
    desc.color_formats[0] = 14;
    desc.no_depth = 1;
    desc.compile_async = 1;
    return gpu_make_pipeline(&desc);
}

TEST_F(RendererFeatures, APendingPipelineKeepsTheFeatureInactiveUntilReady) {
    RendererFeatureDesc d = named("pending");
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = record_call;
    d.outputs[0] = {"kx_pending", 0, 3};
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    // While creation is held, the required pipeline stays pending. The feature therefore stays
    // inactive and its output keeps its default.
    d3d12_shim_hold_pipeline_creation(1);
    static GpuPipeline pipelines[1];
    pipelines[0] = async_pipeline();
    renderer_feature_require(r, h, pipelines, 1, nullptr, 0);
    renderer_feature_publish(r, h, "kx_pending", r->white_texture);
    renderer_update_features(r);
    renderer_refresh_feature_outputs(r);
    RendererFeatureSlot* s = renderer_feature_slot(r, h);
    EXPECT_EQ(s->active, 0u);
    EXPECT_EQ(s->outputs[0].bound, r->black_texture);  // default index 3: black
    // Releasing the hold and waiting for the compile jobs lets the pipeline become ready. The next
    // update activates the feature, and the refresh binds the texture it published earlier.
    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    renderer_update_features(r);
    renderer_refresh_feature_outputs(r);
    EXPECT_EQ(s->active, 1u);
    EXPECT_EQ(s->outputs[0].bound, r->white_texture);
}

// Two updates produce only one log line. The failure is reported when the feature is disabled, not
// again on every frame.
TEST_F(RendererFeatures, AFailedPipelineDisablesTheFeatureOnce) {
    RendererFeatureDesc d = named("broken");
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    static GpuPipeline pipelines[1];
    pipelines[0] = GpuPipeline{12345, 7};  // no such pipeline: failed
    renderer_feature_require(r, h, pipelines, 1, nullptr, 0);
    LogCapture log;
    renderer_update_features(r);
    renderer_update_features(r);
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("rendering", "renderer: feature broken disabled: a required pipeline failed"));
    EXPECT_EQ(renderer_feature_slot(r, h)->disabled, 1u);
    // Requiring an empty pipeline list clears the failed requirement. The next update lifts the
    // disable and activates the feature.
    renderer_feature_require(r, h, nullptr, 0, nullptr, 0);
    renderer_update_features(r);
    EXPECT_EQ(renderer_feature_slot(r, h)->active, 1u);
}

TEST_F(RendererFeatures, DefaultTexturesByKindAndIndex) {
    RendererFeatureDesc d = named("defaults");
    // The default depends on kind and index, as this table shows. For kind 0, indices 0 and 1 give
    // white, 2 the flat normal, 3 black and 4 magenta, while 9 falls back to white. Kind 1 with
    // index 3 also gives black. Kinds 2 and 3 use the default array and volume textures.
    struct Case { u32 kind, index; u64 expected; } cases[] = {
        {0, 0, r->white_texture},          {0, 1, r->white_texture},          {0, 2, r->flat_normal_texture},
        {0, 3, r->black_texture},          {0, 4, r->magenta_texture},        {0, 9, r->white_texture},
        {2, 2, r->default_array_textures[2]}, {2, 7, r->default_array_textures[1]}, {3, 4, r->default_volume_textures[4]},
        {1, 3, r->black_texture},
    };
    static const char* const names[] = {"kx_d0", "kx_d1", "kx_d2", "kx_d3", "kx_d4", "kx_d5", "kx_d6", "kx_d7", "kx_d8", "kx_d9"};
    // Each case gets its own output, and all ten names are string literals that outlive the
    // feature.
    for (u32 i = 0; i < KX_ARRAY_COUNT(cases); ++i) d.outputs[i] = {names[i], cases[i].kind, cases[i].index};
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    renderer_update_features(r);
    renderer_refresh_feature_outputs(r);
    for (u32 i = 0; i < KX_ARRAY_COUNT(cases); ++i) EXPECT_EQ(renderer_feature_slot(r, h)->outputs[i].bound, cases[i].expected) << i;
    // A published handle without generation is no texture.
    renderer_feature_publish(r, h, "kx_d0", 5);
    renderer_refresh_feature_outputs(r);
    EXPECT_EQ(renderer_feature_slot(r, h)->outputs[0].bound, r->white_texture);
    LogCapture log;
    // Publishing a name the feature never declared is refused with a log line, and no other output
    // changes.
    renderer_feature_publish(r, h, "kx_nope", r->black_texture);
    EXPECT_TRUE(log.has("rendering", "renderer_feature_publish: feature defaults declares no output kx_nope"));
}

TEST_F(RendererFeatures, PublishedBuffers) {
    RendererFeatureDesc d = named("buffers");
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    // Publishing the same name again replaces the value and keeps the count at 1. A lookup by
    // fnv1a32 hash returns the last value, 9 << 32.
    for (u64 i = 1; i <= 9; ++i) renderer_feature_publish_buffer(r, h, "_Same", i << 32);
    EXPECT_EQ(renderer_feature_slot(r, h)->buffer_count, 1u);
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_Same")), 9ull << 32);
    static const char* const names[] = {"_B1", "_B2", "_B3", "_B4", "_B5", "_B6", "_B7"};
    for (const char* n : names) renderer_feature_publish_buffer(r, h, n, 1ull << 32);
    LogCapture log;
    // _Same plus _B1 to _B7 already fill the eight places, so the ninth buffer is refused with a
    // log line and cannot be found.
    renderer_feature_publish_buffer(r, h, "_B8", 1ull << 32);
    EXPECT_TRUE(log.has("rendering", "renderer_feature_publish_buffer: feature buffers publishes more than 8 buffers"));
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_B8")), 0u);
}

// Removal calls the destroy callback once. It also zeroes every renderer source that named the
// feature, and clears the shadow view count along with the shadow provider.
TEST_F(RendererFeatures, RemovalCallsDestroyAndClearsTheSourcesItHeld) {
    g_calls.clear();
    RendererFeatureDesc d = named("src");
    d.destroy = destroy_call;
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    r->jitter_source = h;
    r->main_light_source = h;
    r->shadow_provider = h;
    r->shadow_view_count = 4;
    renderer_remove_feature(r, h);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"src:destroy"}));
    EXPECT_EQ(r->jitter_source, 0u);
    EXPECT_EQ(r->main_light_source, 0u);
    EXPECT_EQ(r->shadow_provider, 0u);
    EXPECT_EQ(r->shadow_view_count, 0u);
    EXPECT_EQ(renderer_find_feature(r, "src"), 0u);
}

// Quality callbacks are deferred until renderer_call_pending_quality. a was added while
// quality_level was NONE and is never called. b is called exactly once, with level 2 for
// RENDERER_QUALITY_HIGH, and a second call finds nothing pending.
TEST_F(RendererFeatures, QualityIsPendingOnlyOnceALevelIsSet) {
    g_calls.clear();
    RendererFeatureDesc a = named("a");
    a.quality = quality_call;
    renderer_add_feature(r, &a);
    renderer_call_pending_quality(r);
    EXPECT_TRUE(g_calls.empty());
    r->quality_level = RENDERER_QUALITY_HIGH;
    RendererFeatureDesc b = named("b");
    b.quality = quality_call;
    renderer_add_feature(r, &b);
    renderer_call_pending_quality(r);
    renderer_call_pending_quality(r);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b:quality2"}));
}

TEST_F(RendererFeatures, CallsThatBreakTheFrameRulesStop) {
    // Each EXPECT_DEATH runs the call in a child process that is expected to stop on the assert,
    // so the parent's renderer never changes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RendererFeatureDesc d = named("x");
    RendererFeatureHandle h = renderer_add_feature(r, &d);
    static GpuPipeline many[17];
    // Seventeen pipelines of one kind is one over the limit of 16.
    EXPECT_DEATH(renderer_feature_require(r, h, many, 17, nullptr, 0),
                 rx("assert triggered: renderer_feature_require: at most 16 pipelines of each kind"));
    // With in_draw_frame set, registration, removal and require are refused outright. Publish is
    // refused only because no record function is running.
    r->in_draw_frame = 1;
    EXPECT_DEATH(renderer_add_feature(r, &d), rx("assert triggered: renderer_add_feature: must not be called during draw_frame"));
    EXPECT_DEATH(renderer_remove_feature(r, h), rx("assert triggered: renderer_remove_feature: must not be called during draw_frame"));
    EXPECT_DEATH(renderer_feature_require(r, h, nullptr, 0, nullptr, 0),
                 rx("assert triggered: renderer_feature_require: must not be called during draw_frame"));
    EXPECT_DEATH(renderer_feature_publish(r, h, "o", 0), rx("assert triggered: renderer_feature_publish: during draw_frame only from a record fn"));
    // The flag is cleared so that the parent's renderer leaves the test outside a frame.
    r->in_draw_frame = 0;
}

}  // namespace
