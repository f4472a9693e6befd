// The directional shadow feature (see shadows.h).
#include "engine/rendering/features/shadows/shadows.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/memory.h"

// Optional replacement for the built-in add; while it is set, renderer_shadows_add calls it
// instead.
static RendererShadowsAddFn g_shadows_add;

void renderer_shadows_set_add_fn(RendererShadowsAddFn fn) { g_shadows_add = fn; }

// Looks the feature up by its registered name on every call; the setters below return without
// effect when this gives null.
RendererShadows* renderer_shadows_state(RendererState* r) {
    return (RendererShadows*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_shadows"));
}

// Only hard and high quality have modes of their own; every other value, SHADOW_FILTER_LOW
// included, maps to the default mode.
u32 shadow_filter_mode(u32 q) {
    if (q == SHADOW_FILTER_HARD) return SHADOW_FILTER_MODE_HARD;
    if (q == SHADOW_FILTER_HIGH) return SHADOW_FILTER_MODE_HIGH;
    return SHADOW_FILTER_MODE_DEFAULT;
}

// Makes one depth-only, single-sample target that holds all tiles; a 1024 tile in a 2x2 layout
// gives 2048 x 2048. The atlas and the static cache are both made here, so they share this size.
static u64 shadow_make_target(const RendererShadows* s, const char* label) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = s->config.tile_resolution * s->columns;
    d.height = s->config.tile_resolution * s->rows;
    d.depth_only = 1;
    d.depth_format = s->depth_format;
    d.sample_count = 1;
    return gpu_make_render_target(&d);
}

static u32 shadow_atlas_views(const RendererShadows* s) { return s->config.fit_bounds_enabled ? 1u : s->config.configured_count; }

// Both outputs name the same atlas depth texture.
static void shadow_publish(RendererState* r, RendererShadows* s) {
    const u64 depth = gpu_texture_bits(gpu_get_render_target_depth_texture(s->atlas));
    renderer_feature_publish(r, s->handle, "kx_shadow", depth);
    renderer_feature_publish(r, s->handle, "kx_shadow_raw", depth);
}

static void shadow_fit_fn(void* user, const Camera* camera, const RendererDirectionalLightRecord* light, RendererShadowViewSet* views,
                          void* records);
static void shadow_apply_fn(void* user, void* records);
static void shadow_invalidate_bounds_fn(void* user, aabb box);
static void shadow_invalidate_fn(void* user, i32 mask);

// Hands the renderer the fit and apply callbacks with ShadowFitWork-sized records, which those
// callbacks cast back. It runs again whenever the atlas or static target changes, so the renderer
// always holds the current handles.
static void shadow_register_provider(RendererState* r, RendererShadows* s) {
    RendererShadowProviderDesc p = {};
    p.user = s;
    p.atlas = s->atlas;
    p.atlas_format = s->depth_format;
    p.view_count = s->config.configured_count;
    p.view_record_size = sizeof(ShadowFitWork);
    p.fit = shadow_fit_fn;
    p.apply = shadow_apply_fn;
    p.static_target = s->static_target;
    p.invalidate_bounds = shadow_invalidate_bounds_fn;
    p.invalidate = shadow_invalidate_fn;
    renderer_set_shadow_provider(r, s->handle, &p);
}

// After the static cache range, the quality or the fit bounds change.
static void shadow_reconfigure(RendererState* r, RendererShadows* s) {
    ShadowCascadeConfig* c = &s->config;
    u32 m;
    // Only view 0 is cached with fit bounds, and every effective cascade when anchored (three
    // cascades give 7). Otherwise the quality mask decides. One view uses a 1x1 atlas, two a 2x1
    // and three or four a 2x2.
    if (c->fit_bounds_enabled) m = 1;
    else if (c->anchor_mask) m = (1u << shadow_effective_cascade_count(c)) - 1;
    else m = s->quality_mask;
    b32 targets_changed = 0;
    const u32 n = shadow_atlas_views(s);
    const u32 cols = n > 1 ? 2 : 1, rows = n > 2 ? 2 : 1;
    // A layout change rebuilds the atlas and drops the static target sized for the old layout. It
    // also marks all views dirty and republishes the new depth texture.
    if (cols != s->columns || rows != s->rows) {
        s->columns = cols;
        s->rows = rows;
        c->atlas_columns = cols;
        c->atlas_rows = rows;
        gpu_destroy_render_target(s->atlas);
        s->atlas = shadow_make_target(s, "shadow atlas");
        if (s->static_target) gpu_destroy_render_target(s->static_target);
        s->static_target = 0;
        s->cache.dirty_mask = 15;
        shadow_publish(r, s);
        targets_changed = 1;
    }
    // Changing which views are cached discards every stored view.
    if (m != s->cache.cached_mask) {
        s->cache.cached_mask = m;
        s->cache.valid_mask = 0;
    }
    c->cached_view_mask = m;
    if (m && !s->static_target) {
        s->static_target = shadow_make_target(s, "shadow static cache");
        targets_changed = 1;
    }
    if (targets_changed) shadow_register_provider(r, s);
}

// A cached view needs a rebuild when it was never committed, is dirty, or its snap key or bias
// differs byte for byte from the stored one. If the view count changed since the last commit, no
// stored view counts as valid. Uncached views are never returned.
u32 shadow_static_cache_rebuild(const ShadowStaticCache* cache, const ShadowFitWork* w) {
    const u32 valid = w->view_count == cache->view_count ? cache->valid_mask : 0;
    u32 rebuild = 0;
    for (u32 i = 0; i < w->view_count; ++i) {
        const u32 bit = 1u << i;
        if (!(cache->cached_mask & bit)) continue;
        if (!(valid & bit) || (cache->dirty_mask & bit) || memcmp(&w->snap_key[i], &cache->keys[i], sizeof(ShadowSnapKey)) != 0 ||
            memcmp(w->bias[i], cache->bias[i], sizeof cache->bias[i]) != 0)
            rebuild |= bit;
    }
    return rebuild;
}

// Fits on a copy of the configuration held inside the record, so anchor moves stay there until
// shadow_apply_fn copies them back. Both outputs are cleared first, so a missing light gives zero
// views, as does a missing camera without fit bounds.
static void shadow_fit_fn(void* user, const Camera* camera, const RendererDirectionalLightRecord* light, RendererShadowViewSet* views,
                          void* records) {
    RendererShadows* s = (RendererShadows*)user;
    ShadowFitWork* w = (ShadowFitWork*)records;
    memset(views, 0, sizeof *views);
    memset(w, 0, sizeof *w);
    if (!light) return;
    const v3 dir = {light->direction[0], light->direction[1], light->direction[2]};
    w->config = s->config;
    ShadowCascadeConfig* c = &w->config;
    if (c->fit_bounds_enabled) {
        const v3 d = v3_normalize_or_zero(dir);
        const f32* b = c->fit_bounds;
        // Widens the box by light_size times its extent along the light. A straight-down light
        // over a box 20 tall with light_size 0.01 adds 0.2.
        const f32 margin = c->light_size * (fabsf(d.x) * (b[3] - b[0]) + fabsf(d.y) * (b[4] - b[1]) + fabsf(d.z) * (b[5] - b[2]));
        // A zero origin puts the snap grid on the box's own world coordinates.
        const f64 origin[3] = {0, 0, 0};
        shadow_fit_bounds(c, dir, b, origin, 4.0f, margin, w);
    } else {
        if (!camera) return;
        RendererView view;
        renderer_view_setup(&view, camera, &camera->proj, 0, 0, 1, nullptr);
        // Each anchor is re-expressed relative to the current view origin. It jumps to the camera
        // once the camera is more than cascade_far x J away; far 20 with J 0.5 moves it past 10
        // units. The anchor origin then becomes the view origin, so the stored anchors stay
        // relative to it.
        if (c->anchor_mask) {
            c->anchor_extension = c->max_distance / 2.0f;
            for (u32 i = 0; i < SHADOW_MAX_VIEWS; ++i) {
                if (!((c->anchor_mask >> i) & 1u)) continue;
                const v3 a = {c->anchors[i][0] + (f32)(c->anchor_origin[0] - view.origin[0]),
                              c->anchors[i][1] + (f32)(c->anchor_origin[1] - view.origin[1]),
                              c->anchors[i][2] + (f32)(c->anchor_origin[2] - view.origin[2])};
                const b32 moved = v3_length(v3_sub(view.position, a)) > c->cascade_far[i] * c->anchor_range;
                c->anchors[i][0] = moved ? view.position.x : a.x;
                c->anchors[i][1] = moved ? view.position.y : a.y;
                c->anchors[i][2] = moved ? view.position.z : a.z;
            }
            for (u32 k = 0; k < 3; ++k) c->anchor_origin[k] = view.origin[k];
        }
        shadow_fit_cascades(c, dir, &view, shadow_effective_cascade_count(c), w);
    }
    const u32 n = w->view_count;
    const u32 R = c->tile_resolution;
    views->view_count = n;
    views->tile_size = R;
    // Tile i sits at column i % columns and row i / columns, R texels apart. Its viewport is
    // square at the view's resolution with depth 0 to 1, and the static-cache rectangle is the
    // same.
    for (u32 i = 0; i < n; ++i) {
        views->view_proj[i] = w->receiver_view_proj[i];
        memcpy(views->frusta[i].planes, w->planes[i], sizeof views->frusta[i].planes);
        const f32 vp[6] = {(f32)(R * (i % s->columns)), (f32)(R * (i / s->columns)), (f32)w->view_resolution[i],
                           (f32)w->view_resolution[i], 0.0f, 1.0f};
        memcpy(views->viewports[i], vp, sizeof vp);
        memcpy(views->static_rects[i], vp, sizeof views->static_rects[i]);
        const f32 texel = w->texel_size[i];
        // Bias scales with the view's texel size: texel 0.02, depth factor 0.05 and scale 2 give
        // 0.002. It must be in the record before the cache check, which compares it with the
        // committed bias.
        w->bias[i][0] = texel * c->depth_bias_factor * c->bias_scale;
        w->bias[i][1] = texel * c->normal_bias_factor * c->bias_scale;
        memcpy(views->view_params[i], w->bias[i], sizeof views->view_params[i]);
        views->lod_extent[i] = 2.0f * w->radius[i];
        views->lod_resolution[i] = w->view_resolution[i];
    }
    views->light_view = w->light_basis;
    memcpy(views->inner_rects, w->covered_rect, sizeof views->inner_rects);
    views->inner_rect_mask = w->covered_mask;
    if (s->static_target) {
        const u32 rebuild = shadow_static_cache_rebuild(&s->cache, w);
        w->rebuild_mask = rebuild;
        // Cached views that need no rebuild and were fitted this frame are reported as cached; the
        // others go out in rebuild_views.
        views->cached_views = s->cache.cached_mask & ~rebuild & ((1u << n) - 1);
        views->rebuild_views = rebuild;
    }
}

// Turns the frame's fit into feature state: the shader input, caster matrices, culling planes and
// PCSS parameters. A null record only clears the view count. Slots past the view count are zeroed,
// with PCSS set to 1, 1, 1, 0. Anchor moves are copied back only in the anchored camera case,
// which is the only case where shadow_fit_fn moves them.
static void shadow_apply_fn(void* user, void* records) {
    RendererShadows* s = (RendererShadows*)user;
    const ShadowFitWork* w = (const ShadowFitWork*)records;
    ShadowInputBlock* in = &s->input;
    if (!w) {
        in->view_count = 0;
        return;
    }
    ShadowCascadeConfig* c = &s->config;
    if (c->anchor_mask && !c->fit_bounds_enabled) {
        memcpy(c->anchors, w->config.anchors, sizeof c->anchors);
        memcpy(c->anchor_origin, w->config.anchor_origin, sizeof c->anchor_origin);
    }
    const u32 n = w->view_count;
    for (u32 i = 0; i < SHADOW_MAX_VIEWS; ++i) {
        const b32 live = i < n;
        in->cascade_far[i] = live ? w->far_distance[i] : 0.0f;
        in->view_proj[i] = live ? w->receiver_view_proj[i] : mat4{};
        s->caster_view_proj[i] = live ? w->caster_view_proj[i] : mat4{};
        for (u32 k = 0; k < 4; ++k) {
            in->atlas_rect[i][k] = live ? w->atlas_rect[i][k] : 0.0f;
            s->centre[i][k] = live ? w->centre[i][k] : 0.0f;
        }
        s->radius[i] = live ? w->radius[i] : 0.0f;
        if (live) memcpy(s->planes[i], w->planes[i], sizeof s->planes[i]);
        if (live) {
            // PCSS gets the view width 2r, the receiver depth span 8r and the depth reference. The
            // last entry is the depth span again under fit bounds and the radius otherwise.
            s->pcss_params[i][0] = 2.0f * w->radius[i];
            s->pcss_params[i][1] = w->depth_span[i];
            s->pcss_params[i][2] = w->depth_reference[i];
            s->pcss_params[i][3] = c->fit_bounds_enabled ? w->depth_span[i] : w->radius[i];
        } else {
            s->pcss_params[i][0] = s->pcss_params[i][1] = s->pcss_params[i][2] = 1.0f;
            s->pcss_params[i][3] = 0.0f;
        }
    }
    s->light_basis = w->light_basis;
    memcpy(s->covered_rect, w->covered_rect, sizeof s->covered_rect);
    s->covered_mask = w->covered_mask;
    in->view_count = n;
    in->atlas_texel[0] = 1.0f / (f32)(c->tile_resolution * s->columns);
    in->atlas_texel[1] = 1.0f / (f32)(c->tile_resolution * s->rows);
    // Commit the views rendered into the static cache this frame.
    const u32 commit = w->rebuild_mask & s->cache.cached_mask;
    ShadowStaticCache* k = &s->cache;
    for (u32 i = 0; i < n; ++i) {
        if (!(commit & (1u << i))) continue;
        k->keys[i] = w->snap_key[i];
        memcpy(k->bias[i], w->bias[i], sizeof k->bias[i]);
        memcpy(k->planes[i], w->planes[i], sizeof k->planes[i]);
        k->far_distance[i] = w->far_distance[i];
        k->receiver[i] = w->receiver_view_proj[i];
        k->caster[i] = w->caster_view_proj[i];
        memcpy(k->atlas_rect[i], w->atlas_rect[i], sizeof k->atlas_rect[i]);
        memcpy(k->centre[i], w->centre[i], sizeof k->centre[i]);
        k->radius[i] = w->radius[i];
        k->texel_size[i] = w->texel_size[i];
        k->resolution[i] = w->view_resolution[i];
    }
    // The stored view count lets shadow_static_cache_rebuild notice a change in view count next
    // frame.
    k->valid_mask |= commit;
    k->dirty_mask &= ~commit;
    k->view_count = n;
}

// Marks valid, clean views dirty when a box may touch their caster volume. For each plane it tests
// the box corner farthest along the normal; if even that corner is behind a plane, the box is
// outside. A box just outside near an edge can still pass and mark a view.
static void shadow_invalidate_bounds_fn(void* user, aabb box) {
    ShadowStaticCache* k = &((RendererShadows*)user)->cache;
    for (u32 i = 0; i < SHADOW_MAX_VIEWS; ++i) {
        const u32 bit = 1u << i;
        if (!(k->valid_mask & bit) || (k->dirty_mask & bit)) continue;
        b32 touching = 1;
        for (u32 p = 0; p < 6 && touching; ++p) {
            const f32* pl = k->planes[i][p];
            const v3 corner = {pl[0] > 0.0f ? box.max.x : box.min.x, pl[1] > 0.0f ? box.max.y : box.min.y,
                               pl[2] > 0.0f ? box.max.z : box.min.z};
            if (pl[0] * corner.x + pl[1] * corner.y + pl[2] * corner.z + pl[3] < 0.0f) touching = 0;
        }
        if (touching) k->dirty_mask |= bit;
    }
}

// Only the four low bits count, so -1 marks every view dirty.
static void shadow_invalidate_fn(void* user, i32 mask) { ((RendererShadows*)user)->cache.dirty_mask |= (u32)mask & 15u; }

// Refreshes both uniform blocks each time it records, adding the atlas index, color, strength and
// filter settings to the fitted data. The PCSS rotation advances by a fixed step per frame,
// reduced modulo 6.2831855 in double precision so it stays bounded.
static void shadow_record_fn(RendererState* r, const RendererRecordContext* ctx, void* user) {
    RendererShadows* s = (RendererShadows*)user;
    ShadowInputBlock* in = &s->input;
    in->atlas_index = gpu_get_render_target_depth_srv_index(s->atlas);
    memcpy(in->shadow_color, s->shadow_color, sizeof in->shadow_color);
    in->strength = s->config.strength;
    in->bias_scale = s->config.bias_scale;
    in->filter_mode = s->config.filter_mode;
    renderer_set_uniforms(r, s->handle, "_KxShadowInput", in, sizeof *in);
    ShadowPcssBlock p = {};
    memcpy(p.view_params, s->pcss_params, sizeof p.view_params);
    p.light_size = s->config.light_size;
    p.rotation = (f32)fmod((f64)ctx->frame * 2.3999631, 6.2831855);
    renderer_set_uniforms(r, s->handle, "_KxShadowPcss", &p, sizeof p);
}

static b32 shadow_ready_fn(void* user) { return ((RendererShadows*)user)->enabled != 0; }

// Level 0 limits the fit to two cascades with hard filtering and caches only the farthest
// effective view. Higher levels remove the limit and cache every view but the first, so four
// cascades give 14. Level 1 filters low and higher levels high. Splits are reapplied first because
// the limit changes the count they use.
static void shadow_quality_fn(RendererState* r, u32 level, void* user) {
    RendererShadows* s = (RendererShadows*)user;
    ShadowCascadeConfig* c = &s->config;
    c->quality_limit = level == 0 ? 2 : 0;
    shadow_apply_splits(c);
    const u32 n = shadow_effective_cascade_count(c);
    if (n < 2) s->quality_mask = 0;
    else if (level == 0) s->quality_mask = 1u << (n - 1);
    else s->quality_mask = ((1u << n) - 1) & ~1u;
    s->filter_quality = level == 0 ? SHADOW_FILTER_HARD : (level == 1 ? SHADOW_FILTER_LOW : SHADOW_FILTER_HIGH);
    c->filter_mode = shadow_filter_mode(s->filter_quality);
    shadow_reconfigure(r, s);
}

static void shadow_destroy_fn(RendererState*, void* user) {
    RendererShadows* s = (RendererShadows*)user;
    if (s->static_target) gpu_destroy_render_target(s->static_target);
    gpu_destroy_render_target(s->atlas);
    allocator_free(s->allocator, s);
}

// Fills defaults for unset settings: 1024-texel tiles, four cascades for 0 or more than 4, max
// distance 200 and bias scale 2. Far distances are taken as given when any of the first configured
// ones is positive; otherwise the log split is used. If the renderer refuses the feature, the
// atlas and state are freed and 0 is returned.
static RendererFeatureHandle shadow_feature_add(RendererState* r, Allocator* a, const RendererShadowDesc* desc) {
    RendererShadowDesc d = {};
    if (desc) d = *desc;
    RendererShadows* s = (RendererShadows*)allocator_alloc(a, sizeof(RendererShadows), 16, 1);
    s->allocator = a;
    s->enabled = 1;
    s->filter_quality = d.filter;
    ShadowCascadeConfig* c = &s->config;
    c->tile_resolution = d.resolution ? d.resolution : 1024;
    for (u32 i = 0; i < 4; ++i) {
        u32 v = d.cascade_resolution[i];
        c->cascade_resolution[i] = (v == 0 || v > c->tile_resolution) ? c->tile_resolution : v;
    }
    // Depth precision 2 selects 32-bit float depth; any other value selects 16-bit.
    s->depth_format = d.depth_precision == 2 ? GPU_DEPTH_FORMAT_D32_FLOAT : GPU_DEPTH_FORMAT_D16_UNORM;
    c->depth_format = s->depth_format;
    c->configured_count = d.cascade_count == 0 || d.cascade_count > 4 ? 4 : d.cascade_count;
    c->max_distance = d.max_distance > 0.0f ? d.max_distance : 200.0f;
    c->bias_scale = d.bias_scale > 0.0f ? d.bias_scale : 2.0f;
    c->strength = 1.0f;
    c->depth_bias_factor = 0.05f;
    c->normal_bias_factor = 0.4f;
    c->filter_mode = shadow_filter_mode(d.filter);
    for (u32 i = 0; i < c->configured_count; ++i)
        if (d.cascade_far[i] > 0.0f) c->custom_distances = 1;
    if (c->custom_distances) memcpy(c->cascade_far, d.cascade_far, sizeof c->cascade_far);
    else shadow_log_splits(c, c->configured_count);
    s->columns = c->configured_count > 1 ? 2 : 1;
    s->rows = c->configured_count > 2 ? 2 : 1;
    c->atlas_columns = s->columns;
    c->atlas_rows = s->rows;
    s->atlas = shadow_make_target(s, "shadow atlas");
    for (u32 i = 0; i < 4; ++i) {
        s->pcss_params[i][0] = s->pcss_params[i][1] = s->pcss_params[i][2] = 1.0f;
    }

    RendererFeatureDesc f = {};
    f.name = "kx_shadows";
    f.user = s;
    f.record[RENDERER_PHASE_AFTER_SHADOWS] = shadow_record_fn;
    f.destroy = shadow_destroy_fn;
    f.quality = shadow_quality_fn;
    f.ready = shadow_ready_fn;
    f.outputs[0] = {"kx_shadow", 0, 0};
    f.outputs[1] = {"kx_shadow_raw", 0, 0};
    f.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_SHADOW;
    f.order = -1000000;
    s->handle = renderer_add_feature(r, &f);
    if (!s->handle) {
        if (s->static_target) gpu_destroy_render_target(s->static_target);
        gpu_destroy_render_target(s->atlas);
        allocator_free(a, s);
        return 0;
    }
    shadow_publish(r, s);
    shadow_register_provider(r, s);
    return s->handle;
}

RendererFeatureHandle renderer_shadows_add(RendererState* r, Allocator* a, const RendererShadowDesc* settings) {
    return g_shadows_add ? g_shadows_add(r, a, settings) : shadow_feature_add(r, a, settings);
}

void renderer_shadows_set_params(RendererState* r, f32 strength, f32 bias, f32 normal_bias) {
    RendererShadows* s = renderer_shadows_state(r);
    if (!s) return;
    // Non-positive values leave the current setting unchanged.
    if (strength > 0.0f) s->config.strength = strength;
    if (bias > 0.0f) s->config.depth_bias_factor = bias;
    if (normal_bias > 0.0f) s->config.normal_bias_factor = normal_bias;
}

void renderer_shadows_set_source_angle(RendererState* r, f32 degrees) {
    RendererShadows* s = renderer_shadows_state(r);
    // Stores tan(degrees x 0.008726646) as light_size, which fits its meaning as a tangent of half
    // the angular diameter. Degrees at or below 0 give 0.
    if (s) s->config.light_size = degrees > 0.0f ? tanf(degrees * 0.008726646f) : 0.0f;
}

void renderer_shadows_set_static_cache(RendererState* r, f32 range) {
    RendererShadows* s = renderer_shadows_state(r);
    if (!s) return;
    // A positive range anchors all four views with J set to the range, and 0 or less turns
    // anchoring off. An unchanged setting returns early. A change resets K to D / 2, marks every
    // view dirty and reconfigures the cache.
    const u32 mask = range > 0.0f ? 15u : 0u;
    if (s->config.anchor_mask == mask && s->config.anchor_range == range) return;
    s->config.anchor_mask = mask;
    s->config.anchor_range = range;
    s->config.anchor_extension = s->config.max_distance / 2.0f;
    s->cache.dirty_mask = 15;
    shadow_reconfigure(r, s);
}

void renderer_shadows_set_enabled(RendererState* r, u32 on) {
    RendererShadows* s = renderer_shadows_state(r);
    if (s) s->enabled = on ? 1u : 0u;
}

void renderer_shadows_set_filter(RendererState* r, u32 filter) {
    RendererShadows* s = renderer_shadows_state(r);
    if (!s) return;
    s->filter_quality = filter;
    s->config.filter_mode = shadow_filter_mode(filter);
}

void renderer_shadows_set_fit_bounds(RendererState* r, aabb bounds) {
    RendererShadows* s = renderer_shadows_state(r);
    if (!s) return;
    const f32 box[6] = {bounds.min.x, bounds.min.y, bounds.min.z, bounds.max.x, bounds.max.y, bounds.max.z};
    // Any nonzero coordinate turns box fitting on, and an all-zero box turns it off. An unchanged
    // state and box return early; otherwise shadow_reconfigure resizes the atlas for one view or
    // the configured count.
    u32 on = 0;
    for (f32 v : box)
        if (v != 0.0f) on = 1;
    ShadowCascadeConfig* c = &s->config;
    if (on == c->fit_bounds_enabled && (!on || memcmp(box, c->fit_bounds, sizeof box) == 0)) return;
    c->fit_bounds_enabled = on;
    if (on) memcpy(c->fit_bounds, box, sizeof box);
    else memset(c->fit_bounds, 0, sizeof c->fit_bounds);
    shadow_reconfigure(r, s);
}

void renderer_shadows_set_scene(RendererState* r, const f32* color, u32 cascade_count, const f32* fractions, f32 max_distance) {
    RendererShadows* s = renderer_shadows_state(r);
    if (!s) return;
    if (color) memcpy(s->shadow_color, color, sizeof s->shadow_color);
    // Cascades are set before the distance, and a changed distance reapplies the splits with the
    // new D. A max distance at or below 0 keeps the old one.
    shadow_set_cascades(&s->config, cascade_count, fractions);
    shadow_set_max_distance(&s->config, max_distance);
}
