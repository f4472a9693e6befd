// Render size: the scale and the upscaler's factor table, the level-of-detail bias, lazy resizes
// and the feature callbacks they make.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "engine/rendering/renderer_size.h"
#include "renderer_test_support.h"

namespace {

using RendererSize = RendererFixture;

// Records each feature callback as a line of text, in call order, so a test can compare the whole
// sequence.
struct Calls {
    std::vector<std::string> list;
};
void on_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    ((Calls*)user)->list.push_back("resize " + std::to_string(info->render_width) + "x" + std::to_string(info->render_height) + " post " +
                                    std::to_string(info->post_width) + "x" + std::to_string(info->post_height));
}
// The reason value is recorded as a number. Resizes in these tests report 1, and a camera cut
// reports 0.
void on_history(RendererState*, u32 reason, void* user) { ((Calls*)user)->list.push_back("history " + std::to_string(reason)); }

// Registers a feature that has both a resize callback and a history reset callback, with calls as
// the user pointer.
RendererFeatureHandle watch(RendererState* r, Calls* calls) {
    RendererFeatureDesc d = feature_desc("watch");
    d.user = calls;
    d.resize = on_resize;
    d.history_reset = on_history;
    return renderer_add_feature(r, &d);
}

TEST_F(RendererSize, HalfScaleHalvesTheSizeWithABiasOfMinusOne) {
    display(1920, 1080);
    RendererInitDesc d = {};
    d.render_scale = 0.5f;
    RendererState* r = init(d);
    EXPECT_EQ(r->render_width, 960u);
    EXPECT_EQ(r->render_height, 540u);
    EXPECT_EQ(renderer_render_scale(r), 0.5f);
    // The bias matches log2 of the scale: 0.5 gives -1 here, and 0.25 gives -2 after a resize
    // further down.
    EXPECT_EQ(r->lod_bias, -1.0f);
    EXPECT_EQ(r->scene_params.lod_bias, -1.0f);
    EXPECT_EQ(r->taau_enabled, 0u);
    u32 w = 0, h = 0;
    renderer_get_post_size(r, &w, &h);
    EXPECT_EQ(w, 960u);  // without TAAU the post size is the render size
}

TEST_F(RendererSize, UpscalerQualityWithoutAnAnswerUsesTheFactorTable) {
    display(1920, 1080);
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    d.hardware_upscaler = 1;
    d.hardware_upscaler_quality = 2;
    RendererState* r = init(d);
    EXPECT_EQ(r->render_width, 1129u);
    EXPECT_EQ(r->render_height, 635u);
    EXPECT_EQ(r->taau_enabled, 1u);
    u32 w = 0, h = 0;
    renderer_get_post_size(r, &w, &h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    // Setting upscaler_quality directly and recomputing reads the factor table again. Quality 1
    // gives 1280, 3 gives 960, and 4 gives 640. Qualities 0, 5 and the out-of-range 7 all keep the
    // full 1920.
    struct Case { u32 quality, width; } cases[] = {{1, 1280}, {3, 960}, {4, 640}, {0, 1920}, {7, 1920}, {5, 1920}};
    for (const Case& c : cases) {
        r->upscaler_quality = c.quality;
        renderer_compute_render_size(r);
        EXPECT_EQ(r->render_width, c.width) << c.quality;
    }
    // Without the G-buffer the hardware upscaler stays off and its quality is 5.
    d.gbuffer_enabled = 0;
    RendererState* forward = init(d);
    EXPECT_EQ(forward->hardware_upscaler, 0u);
    EXPECT_EQ(forward->upscaler_quality, 5u);
    EXPECT_EQ(forward->render_width, 1920u);
}

TEST_F(RendererSize, TaauFollowsTheGbufferAndAScaleBelowOne) {
    display(1000, 1000);
    // TAAU turns on only when the G-buffer is on and the scale is below one.
    struct Case { u32 gbuffer; f32 scale; u32 taau; } cases[] = {{1, 0.75f, 1}, {1, 1.0f, 0}, {0, 0.75f, 0}};
    for (const Case& c : cases) {
        RendererInitDesc d = {};
        d.gbuffer_enabled = c.gbuffer;
        d.render_scale = c.scale;
        EXPECT_EQ(init(d)->taau_enabled, c.taau) << c.gbuffer << " " << c.scale;
    }
}

TEST_F(RendererSize, SizesNeverReachZero) {
    display(1, 1);
    RendererInitDesc d = {};
    d.render_scale = 0.5f;
    RendererState* r = init(d);
    EXPECT_EQ(r->render_width, 1u);
    EXPECT_EQ(r->render_height, 1u);
    // Half of one pixel is clamped to 1, so the effective scale reports the ratio actually used,
    // 1.0, rather than the requested 0.5.
    EXPECT_EQ(r->effective_scale, 1.0f);
    kx_app_set(nullptr);
    RendererState* none = init();  // no window: an output of 1 x 1
    EXPECT_EQ(none->render_width, 1u);
}

TEST_F(RendererSize, AResizeWaitsForTheEndOfTheFrame) {
    display(800, 600);
    RendererState* r = init();
    Calls calls;
    watch(r, &calls);
    r->in_draw_frame = 1;
    // Inside a frame the request only marks the resize pending, and the size stays 800.
    renderer_request_resize(r);
    u32 w = 0;
    renderer_get_render_size(r, &w, nullptr);
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(r->resize_pending, 1u);
    r->in_draw_frame = 0;
    r->quality_change_active = 1;
    // While a quality change is active, reading the size does not apply the pending resize either.
    renderer_get_render_size(r, &w, nullptr);
    EXPECT_EQ(w, 800u);
    r->quality_change_active = 0;
    r->display_width = 400;
    // Once neither flag is set, reading the size applies the pending resize with the new display
    // width. It then calls resize followed by a history reset with reason 1.
    renderer_get_render_size(r, &w, nullptr);
    EXPECT_EQ(w, 400u);
    EXPECT_EQ(r->resize_pending, 0u);
    EXPECT_EQ(calls.list, (std::vector<std::string>{"resize 400x600 post 400x600", "history 1"}));
}

TEST_F(RendererSize, AResizeToTheSameSizeCallsNoFeature) {
    display(800, 600);
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    d.render_scale = 0.5f;
    RendererState* r = init(d);
    Calls calls;
    watch(r, &calls);
    r->prev_view_valid = 1;
    renderer_request_resize(r);
    // The requested resize lands on the same sizes, so no callback runs and the previous view
    // stays valid.
    renderer_get_post_size(r, nullptr, nullptr);
    EXPECT_TRUE(calls.list.empty());
    EXPECT_EQ(r->prev_view_valid, 1u);
    r->render_scale = 0.25f;
    renderer_apply_resize(r);
    // With the G-buffer on and a scale below one, TAAU keeps the post size at the full 800x600
    // while the render size drops to a quarter.
    EXPECT_EQ(calls.list, (std::vector<std::string>{"resize 200x150 post 800x600", "history 1"}));
    EXPECT_EQ(r->prev_view_valid, 0u);  // the G-buffer's history is gone
    EXPECT_EQ(r->lod_bias, -2.0f);
}

TEST_F(RendererSize, TheTemporalBiasAppliesWithAJitterSource) {
    display(800, 600);
    RendererState* r = init();
    RendererFeatureDesc d = feature_desc("jitter");
    r->jitter_source = renderer_add_feature(r, &d);
    r->scene_params_dirty = 0;
    r->temporal_bias_override = 1;
    r->temporal_bias = -0.25f;
    // With a jitter source present and the override set, the bias becomes the temporal bias, and a
    // change marks the scene parameters dirty.
    renderer_update_lod_bias(r);
    EXPECT_EQ(r->lod_bias, -0.25f);
    EXPECT_EQ(r->scene_params_dirty, 1u);
    r->scene_params_dirty = 0;
    renderer_update_lod_bias(r);
    EXPECT_EQ(r->scene_params_dirty, 0u);  // unchanged: nothing to upload
    // Removing the jitter source recomputes the bias without it.
    renderer_remove_feature(r, r->jitter_source);
    // Removing the feature recomputes the bias without a jitter source, which at scale 1 is 0.
    EXPECT_EQ(r->lod_bias, 0.0f);
}

TEST_F(RendererSize, CameraCut) {
    RendererState* r = init();
    Calls calls;
    watch(r, &calls);
    r->prev_view_valid = 1;
    renderer_camera_cut(r);
    EXPECT_EQ(r->prev_view_valid, 0u);
    EXPECT_EQ(calls.list, (std::vector<std::string>{"history 0"}));
    // The threadsafe style runs the death statement in a freshly started process and not in a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    r->in_draw_frame = 1;
    EXPECT_DEATH(renderer_camera_cut(r), rx("assert triggered: renderer_camera_cut: must not be called during draw_frame"));
    r->in_draw_frame = 0;
}

}  // namespace
