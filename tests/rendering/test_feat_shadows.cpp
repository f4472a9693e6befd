// The shadow feature: atlas layouts, the provider record, fit and apply through the renderer's
// provider callbacks, the static cache decisions, quality levels, setters and the frame blocks.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/shadows/shadows.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"
#include "renderer_test_support.h"

namespace feat_shadows {

// make() builds a renderer with shadows on. records is a raw, 16-byte-aligned buffer the size of
// one ShadowFitWork: the provider's fit writes it and apply reads it. views is the view set that
// fit fills.
struct FeatShadows : RendererFixture {
    RendererState* r = nullptr;
    Camera cam;
    RendererDirectionalLightRecord light = {{0.3f, -1.0f, 0.2f}, 0, {1, 1, 1}, 1};
    alignas(16) u8 records[sizeof(ShadowFitWork)];
    RendererShadowViewSet views;

    // Every call builds a new renderer and camera, so loops may call it once per case.
    RendererState* make(const RendererShadowDesc& shadows = {}) {
        display(1280, 720);
        RendererInitDesc d = {};
        d.shadows_enabled = 1;
        d.shadows = shadows;
        r = init(d);
        camera_init(&cam, nullptr);
        camera_update(&cam, 1280, 720);
        return r;
    }
    RendererShadows* state() { return renderer_shadows_state(r); }
    const RendererShadowProviderDesc& provider() { return r->frame->shadow_provider; }
    ShadowFitWork* work() { return (ShadowFitWork*)records; }
    // One frame of the provider: fit (with or without the light) and apply.
    void frame(bool with_light = true) {
        // Fit must come before apply, since apply reads the records fit has just written; with no
        // light, fit is given a null light.
        provider().fit(provider().user, &cam, with_light ? &light : nullptr, &views, records);
        provider().apply(provider().user, records);
    }
    // The render target size packs width and height as f32 bit patterns in the low and high 32
    // bits. The helpers memcpy the bits back to a float before converting to an integer.
    static u32 target_width(u64 t) { return (u32)f32_bits_low(gpu_get_render_target_size(t, 0)); }
    static u32 target_height(u64 t) { return (u32)f32_bits_high(gpu_get_render_target_size(t, 0)); }
    static f32 f32_bits_low(u64 v) {
        f32 f;
        u32 w = (u32)v;
        memcpy(&f, &w, 4);
        return f;
    }
    static f32 f32_bits_high(u64 v) {
        f32 f;
        u32 w = (u32)(v >> 32);
        memcpy(&f, &w, 4);
        return f;
    }
};

TEST_F(FeatShadows, DefaultsAndAtlasLayouts) {
    make();
    RendererShadows* s = state();
    ASSERT_NE(s, nullptr);
    // 2048 square is a 2x2 grid of the default 1024 tiles.
    EXPECT_EQ(target_width(s->atlas), 2048u);
    EXPECT_EQ(target_height(s->atlas), 2048u);
    EXPECT_EQ(s->depth_format, (u32)GPU_DEPTH_FORMAT_D16_UNORM);
    EXPECT_EQ(s->config.configured_count, 4u);
    EXPECT_EQ(s->config.max_distance, 200.0f);
    EXPECT_EQ(s->config.bias_scale, 2.0f);
    EXPECT_EQ(provider().atlas, s->atlas);
    EXPECT_EQ(provider().view_count, 4u);
    EXPECT_EQ(provider().view_record_size, (u32)sizeof(ShadowFitWork));
    EXPECT_EQ(provider().static_target, 0u);
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    EXPECT_EQ(slot->lighting_slots, 2u);
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_STREQ(slot->outputs[0].name, "kx_shadow");
    EXPECT_STREQ(slot->outputs[1].name, "kx_shadow_raw");
    const u64 depth = gpu_texture_bits(gpu_get_render_target_depth_texture(s->atlas));
    // Both outputs publish the same atlas depth texture.
    EXPECT_EQ(slot->outputs[0].published, depth);
    EXPECT_EQ(slot->outputs[1].published, depth);

    // A null description gives the same defaults.
    RendererState* plain = renderer_test_without_shadows([&] {
        RendererInitDesc d = {};
        d.shadows_enabled = 1;
        return init(d);
    });
    // Added by hand with a null description, the feature still builds the default 2048 atlas.
    ASSERT_NE(renderer_shadows_add(plain, &plain->allocator, nullptr), 0u);
    EXPECT_EQ(target_width(renderer_shadows_state(plain)->atlas), 2048u);
    EXPECT_EQ(target_height(renderer_shadows_state(plain)->atlas), 2048u);
}

TEST_F(FeatShadows, AtlasPerCascadeCountAndResolutions) {
    struct Case {
        u32 count, width, height;
    } cases[] = {{1, 1024, 1024}, {2, 2048, 1024}, {3, 2048, 2048}, {9, 2048, 2048}};
    for (const Case& k : cases) {
        RendererShadowDesc d = {};
        d.cascade_count = k.count;
        d.cascade_resolution[2] = 4096;
        d.cascade_resolution[1] = 512;
        d.depth_precision = 2;
        make(d);
        RendererShadows* s = state();
        EXPECT_EQ(target_width(s->atlas), k.width) << k.count;
        EXPECT_EQ(target_height(s->atlas), k.height) << k.count;
        // A resolution of 4096 is clamped to the 1024 tile, while the smaller 512 is kept.
        // depth_precision 2 selects a 32-bit float depth format.
        EXPECT_EQ(s->config.cascade_resolution[2], 1024u);
        EXPECT_EQ(s->config.cascade_resolution[1], 512u);
        EXPECT_EQ(s->depth_format, (u32)GPU_DEPTH_FORMAT_D32_FLOAT);
    }
    // Custom far distances.
    RendererShadowDesc d = {};
    d.cascade_count = 2;
    d.cascade_far[0] = 15.0f;
    d.cascade_far[1] = 80.0f;
    make(d);
    // Giving far distances turns on custom_distances, so the given fars are kept.
    EXPECT_EQ(state()->config.custom_distances, 1u);
    EXPECT_EQ(state()->config.cascade_far[1], 80.0f);
}

TEST_F(FeatShadows, FitFillsTheViewSetAndApplyTheBlocks) {
    make();
    frame();
    ASSERT_EQ(views.view_count, 4u);
    EXPECT_EQ(views.tile_size, 1024u);
    ShadowFitWork* w = work();
    for (u32 i = 0; i < 4; ++i) {
        // Tiles fill the 2x2 grid in rows: x = 1024·(i%2), y = 1024·(i/2), width 1024, and element
        // 5 is 1.0.
        EXPECT_EQ(views.viewports[i][0], 1024.0f * (i % 2));
        EXPECT_EQ(views.viewports[i][1], 1024.0f * (i / 2));
        EXPECT_EQ(views.viewports[i][2], 1024.0f);
        EXPECT_EQ(views.viewports[i][5], 1.0f);
        EXPECT_EQ(memcmp(&views.view_proj[i], &w->receiver_view_proj[i], 64), 0);
        EXPECT_EQ(memcmp(views.frusta[i].planes, w->planes[i], sizeof w->planes[i]), 0);
        EXPECT_FLOAT_EQ(views.lod_extent[i], 2.0f * w->radius[i]);
        EXPECT_EQ(views.lod_resolution[i], 1024u);
        f32 bias[2];
        memcpy(bias, views.view_params[i], 8);
        // The first two floats of view_params are the depth and normal biases: texel size × bias
        // factor (0.05 or 0.4) × bias_scale 2.
        EXPECT_FLOAT_EQ(bias[0], w->texel_size[i] * 0.05f * 2.0f);
        EXPECT_FLOAT_EQ(bias[1], w->texel_size[i] * 0.4f * 2.0f);
    }
    EXPECT_EQ(views.inner_rect_mask, w->covered_mask);
    EXPECT_EQ(views.cached_views, 0u);  // no static cache target yet
    EXPECT_EQ(views.rebuild_views, 0u);
    RendererShadows* s = state();
    EXPECT_EQ(s->input.view_count, 4u);
    EXPECT_FLOAT_EQ(s->input.atlas_texel[0], 1.0f / 2048.0f);
    EXPECT_FLOAT_EQ(s->input.cascade_far[3], 200.0f);
    // Per view, PCSS entry 0 holds the diameter and entry 3 holds the radius.
    EXPECT_FLOAT_EQ(s->pcss_params[2][0], 2.0f * w->radius[2]);
    EXPECT_FLOAT_EQ(s->pcss_params[2][3], w->radius[2]);

    // The AFTER_SHADOWS blocks.
    f32 color[4] = {0.2f, 0.3f, 0.4f, 1.0f};
    // A scene count of 0 keeps the configured four views; the source angle is given in degrees.
    renderer_shadows_set_scene(r, color, 0, nullptr, 200.0f);
    renderer_shadows_set_source_angle(r, 2.0f);
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    RendererRecordContext ctx = {};
    ctx.phase = RENDERER_PHASE_AFTER_SHADOWS;
    ctx.frame = 3;
    // The AFTER_SHADOWS recorder is called directly with frame 3, and it uploads both uniform
    // blocks.
    slot->record[RENDERER_PHASE_AFTER_SHADOWS](r, &ctx, slot->user);
    RendererUniformBlock* in = renderer_uniform_block(r, fnv1a32_cstr("_KxShadowInput"));
    RendererUniformBlock* pc = renderer_uniform_block(r, fnv1a32_cstr("_KxShadowPcss"));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(in->size, 384u);
    EXPECT_EQ(pc->size, 80u);
    ShadowInputBlock ib;
    memcpy(&ib, in->data, sizeof ib);
    EXPECT_EQ(ib.view_count, 4u);
    EXPECT_EQ(ib.atlas_index, gpu_get_render_target_depth_srv_index(s->atlas));
    EXPECT_EQ(ib.shadow_color[1], 0.3f);
    EXPECT_EQ(ib.strength, 1.0f);
    EXPECT_EQ(ib.bias_scale, 2.0f);
    EXPECT_EQ(ib.filter_mode, 1u);
    ShadowPcssBlock pb;
    memcpy(&pb, pc->data, sizeof pb);
    // The rotation steps by the golden angle each frame, modulo 2π: 3 × 2.3999631 − 6.2831855 ≈
    // 0.9167.
    EXPECT_NEAR(pb.rotation, fmod(3 * 2.3999631, 6.2831855), 1e-5);
    // 0.008726646 is π/360, so a 2° source angle gives tan(1°) ≈ 0.01746, the tangent of half the
    // angle.
    EXPECT_NEAR(pb.light_size, tanf(2.0f * 0.008726646f), 1e-7f);

    // A frame without a shadow-casting light: no views, and apply with no record clears the count.
    provider().fit(provider().user, &cam, nullptr, &views, records);
    EXPECT_EQ(views.view_count, 0u);
    provider().apply(provider().user, nullptr);
    EXPECT_EQ(s->input.view_count, 0u);
}

TEST_F(FeatShadows, QualityZeroGivesTwoViewsTheSecondCachedHardFiltered) {
    make();
    RendererShadows* s = state();
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    // Quality 0 caches only view 1 (mask 2) and creates the static target the cache needs.
    slot->quality(r, 0, slot->user);
    EXPECT_EQ(shadow_effective_cascade_count(&s->config), 2u);
    EXPECT_EQ(s->filter_quality, (u32)SHADOW_FILTER_HARD);
    EXPECT_EQ(s->config.filter_mode, 0u);
    EXPECT_EQ(s->cache.cached_mask, 2u);
    ASSERT_NE(s->static_target, 0u);
    EXPECT_EQ(provider().static_target, s->static_target) << "the provider is registered again with the cache target";
    // The first frame finds no valid cache entry and rebuilds view 1; the second restores it.
    frame();
    EXPECT_EQ(views.view_count, 2u);
    EXPECT_EQ(views.rebuild_views, 2u) << "nothing valid yet";
    EXPECT_EQ(views.cached_views, 0u);
    frame();
    EXPECT_EQ(views.rebuild_views, 0u);
    EXPECT_EQ(views.cached_views, 2u) << "restored from the cache";

    // Quality 2 caches views 1 to 3 (mask 14) with filter mode 2. Changing the cached mask clears
    // valid_mask.
    slot->quality(r, 2, slot->user);
    EXPECT_EQ(s->cache.cached_mask, 14u);
    EXPECT_EQ(s->config.filter_mode, 2u);
    EXPECT_EQ(s->cache.valid_mask, 0u) << "a changed mask forgets the cache";
    slot->quality(r, 1, slot->user);
    EXPECT_EQ(s->config.filter_mode, 1u);
}

TEST_F(FeatShadows, StaticCacheDecisions) {
    make();
    RendererShadows* s = state();
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    // Quality 1 also caches views 1 to 3, and the first frame rebuilds all of them.
    slot->quality(r, 1, slot->user);  // views 1 to 3 cached
    frame();
    EXPECT_EQ(views.rebuild_views, 14u);
    frame();
    EXPECT_EQ(views.rebuild_views, 0u);
    EXPECT_EQ(views.cached_views, 14u);

    // A bias change rebuilds every cached view.
    renderer_shadows_set_params(r, 0.0f, 0.1f, -1.0f);
    EXPECT_EQ(s->config.normal_bias_factor, 0.4f);
    EXPECT_EQ(s->config.strength, 1.0f);
    frame();
    EXPECT_EQ(views.rebuild_views, 14u);
    frame();
    EXPECT_EQ(views.rebuild_views, 0u);

    // A box far from every view changes nothing; a box at the camera dirties the views it touches.
    provider().invalidate_bounds(provider().user, aabb{{5000, 5000, 5000}, {5001, 5001, 5001}});
    EXPECT_EQ(s->cache.dirty_mask, 0u);
    provider().invalidate_bounds(provider().user, aabb{{-1, -1, -1}, {1, 1, 1}});
    EXPECT_NE(s->cache.dirty_mask & 14u, 0u);
    frame();
    // Every view marked dirty is among the views rebuilt.
    EXPECT_EQ(views.rebuild_views, s->cache.dirty_mask | views.rebuild_views);
    EXPECT_NE(views.rebuild_views, 0u);
    frame();
    EXPECT_EQ(views.rebuild_views, 0u);
    // invalidate(4) rebuilds only view 2; −1 rebuilds every cached view, 14.
    provider().invalidate(provider().user, 4);
    frame();
    EXPECT_EQ(views.rebuild_views, 4u);
    provider().invalidate(provider().user, -1);
    frame();
    EXPECT_EQ(views.rebuild_views, 14u);

    // Moving the camera far snaps to other texels: the keys differ and the views rebuild.
    cam.pos = v3{400, 0, 0};
    camera_update(&cam, 1280, 720);
    frame();
    EXPECT_EQ(views.rebuild_views, 14u);

    // A different view count makes nothing valid.
    f32 color[4] = {0, 0, 0, 1};
    // With three views only views 1 and 2 are cached, so both rebuild: mask 6.
    renderer_shadows_set_scene(r, color, 3, nullptr, 200.0f);
    frame();
    EXPECT_EQ(views.view_count, 3u);
    EXPECT_EQ(views.rebuild_views, 6u);
}

TEST_F(FeatShadows, StaticCacheRangeAndFitBounds) {
    make();
    RendererShadows* s = state();
    // A range of 0.5 anchors and caches all four views with a 100-unit extension. The second frame
    // then rebuilds nothing.
    renderer_shadows_set_static_cache(r, 0.5f);
    EXPECT_EQ(s->config.anchor_mask, 15u);
    EXPECT_EQ(s->cache.cached_mask, 15u);
    EXPECT_EQ(s->config.anchor_extension, 100.0f);
    frame();
    frame();
    EXPECT_EQ(views.rebuild_views, 0u);
    // The same range again does not dirty the cache.
    renderer_shadows_set_static_cache(r, 0.5f);
    EXPECT_EQ(s->cache.dirty_mask, 0u);
    // Range 0 turns the anchors off and goes back to the quality-selected mask.
    renderer_shadows_set_static_cache(r, 0.0f);
    EXPECT_EQ(s->config.anchor_mask, 0u);
    EXPECT_EQ(s->cache.cached_mask, s->quality_mask);

    // Fit bounds: one tile, view 0 cached, "kx_shadow" republished, the provider re-registered.
    const u64 old_atlas = s->atlas;
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    const u64 old_published = slot->outputs[0].published;
    // Fit bounds replace the atlas with one 1024 tile. The output is republished and the provider
    // re-registered with the new atlas and static target, and only view 0 is cached.
    renderer_shadows_set_fit_bounds(r, aabb{{-50, 0, -30}, {50, 10, 30}});
    EXPECT_NE(s->atlas, old_atlas);
    EXPECT_EQ(target_width(s->atlas), 1024u);
    EXPECT_EQ(target_height(s->atlas), 1024u);
    slot = renderer_feature_slot(r, s->handle);
    EXPECT_NE(slot->outputs[0].published, old_published);
    EXPECT_EQ(slot->outputs[0].published, gpu_texture_bits(gpu_get_render_target_depth_texture(s->atlas)));
    EXPECT_EQ(provider().atlas, s->atlas);
    EXPECT_EQ(provider().static_target, s->static_target);
    EXPECT_EQ(s->cache.cached_mask, 1u);
    frame();
    EXPECT_EQ(views.view_count, 1u);
    EXPECT_EQ(views.rebuild_views, 1u);
    // In bounds mode, PCSS entry 3 holds the fitted depth span rather than a radius.
    EXPECT_FLOAT_EQ(s->pcss_params[0][3], work()->depth_span[0]);
    // The same box again changes nothing; zeros turn the bounds off and bring the cascades back.
    const u64 bounded_atlas = s->atlas;
    // The same box keeps the atlas; an all-zero box turns bounds off, bringing back the 2048 atlas
    // and four views.
    renderer_shadows_set_fit_bounds(r, aabb{{-50, 0, -30}, {50, 10, 30}});
    EXPECT_EQ(s->atlas, bounded_atlas);
    renderer_shadows_set_fit_bounds(r, aabb{});
    EXPECT_EQ(target_width(s->atlas), 2048u);
    frame();
    EXPECT_EQ(views.view_count, 4u);
}

TEST_F(FeatShadows, SettersWithoutTheFeatureDoNothing) {
    display(1280, 720);
    RendererState* none = init();
    EXPECT_EQ(renderer_shadows_state(none), nullptr);
    // On a renderer without the feature each setter returns without effect, so the test only needs
    // to reach make().
    renderer_shadows_set_params(none, 1, 1, 1);
    renderer_shadows_set_source_angle(none, 1);
    renderer_shadows_set_static_cache(none, 1);
    renderer_shadows_set_enabled(none, 0);
    renderer_shadows_set_filter(none, SHADOW_FILTER_HIGH);
    renderer_shadows_set_fit_bounds(none, aabb{{0, 0, 0}, {1, 1, 1}});
    renderer_shadows_set_scene(none, nullptr, 2, nullptr, 10);
    make();
    // Disabling makes the slot report not ready. A negative source angle gives a light size of 0.
    renderer_shadows_set_enabled(r, 0);
    RendererFeatureSlot* slot = renderer_feature_slot(r, state()->handle);
    EXPECT_FALSE(slot->ready(slot->user));
    renderer_shadows_set_filter(r, SHADOW_FILTER_HIGH);
    EXPECT_EQ(state()->config.filter_mode, 2u);
    renderer_shadows_set_source_angle(r, -1.0f);
    EXPECT_EQ(state()->config.light_size, 0.0f);
}

using FeatShadowsFrame = FrameFixture;

TEST_F(FeatShadowsFrame, TheRenderersFrameFitsAppliesAndSetsTheBlocks) {
    RendererInitDesc desc = {};
    desc.shadows_enabled = 1;
    RendererState* r = init(desc);
    RendererDirectionalLight light = {};
    light.direction = v3{0.3f, -1.0f, 0.2f};
    light.color = v3{1, 1, 1};
    light.intensity = 1.0f;
    light.cast_shadows = 1;
    // The light casts shadows, so the renderer's own frame runs fit and apply; the block is read
    // after two frames.
    renderer_set_directional_lights(r, &light, 1);
    Camera cam;
    camera_init(&cam, nullptr);
    RendererDrawDesc d = {};
    d.view = &cam;
    frame(r, &d);
    frame(r, &d);
    RendererUniformBlock* in = renderer_uniform_block(r, fnv1a32_cstr("_KxShadowInput"));
    ASSERT_NE(in, nullptr);
    ShadowInputBlock ib;
    memcpy(&ib, in->data, sizeof ib);
    EXPECT_EQ(ib.view_count, 4u);
    EXPECT_EQ(renderer_shadow_views(r)->view_count, 4u);
    EXPECT_EQ(renderer_shadow_views(r)->tile_size, 1024u);
    // Without the light: no views.
    light.cast_shadows = 0;
    renderer_set_directional_lights(r, &light, 1);
    frame(r, &d);
    memcpy(&ib, renderer_uniform_block(r, fnv1a32_cstr("_KxShadowInput"))->data, sizeof ib);
    EXPECT_EQ(ib.view_count, 0u);
}

}  // namespace feat_shadows
