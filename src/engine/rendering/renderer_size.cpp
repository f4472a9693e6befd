/*
 * Chooses the size the scene is drawn at and keeps the renderer's targets, features and texture
 * LOD bias in step with it. The output size is the display size times the pixel scale; the render
 * size starts from the render scale, may be replaced by the hardware upscaler's answer or a fixed
 * factor, is clamped to the upscaler's allowed range, and without TAAU never exceeds the output. A
 * resize request only sets a flag; renderer_apply_resize, reached directly or lazily from the size
 * queries, recomputes the size and, only when it changed, resizes the HDR and structure targets,
 * calls every feature's resize callback and resets feature history.
 */
#include "engine/rendering/renderer_size.h"

#include <math.h>

#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/renderer_features.h"
#include "lib/log.h"

// Each output dimension is multiplied by this factor when the upscaler gives no answer: quality 3
// on a 1920 wide output gives 1920 × 0.5 + 0.5 = 960.5, truncated to 960.
f32 renderer_upscaler_factor(u32 quality) {
    switch (quality) {
        case 1: return 0.6666667f;
        case 2: return 0.58823526f;
        case 3: return 0.5f;
        case 4: return 0.33333334f;
        default: return 1.0f;
    }
}

// The answer holds a render size for one quality and the allowed minimum and maximum render sizes.
typedef GpuTemporalUpscalerSettings UpscalerAnswer;
static b32 upscaler_loading(void) { return gpu_temporal_upscaler_loading(); }
static b32 upscaler_ready(void) { return gpu_temporal_upscaler_ready(); }
static b32 upscaler_optimal(u32 quality, u32 width, u32 height, UpscalerAnswer* out) {
    return gpu_temporal_upscaler_optimal_settings(quality, width, height, out);
}

// Truncates toward zero and never yields 0, so later divisions by the output width are defined;
// 1280 × 1.5 gives 1920.
static void output_size(const RendererState* r, u32* w, u32* h) {
    *w = (u32)((f32)r->display_width * r->display_pixel_scale);
    *h = (u32)((f32)r->display_height * r->display_pixel_scale);
    if (*w == 0) *w = 1;
    if (*h == 0) *h = 1;
}

// The allowed range over every quality that answers; false when none does.
static b32 upscaler_range(u32 W, u32 H, UpscalerAnswer* range) {
    b32 any = 0;
    for (u32 q = 0; q <= 4; ++q) {
        UpscalerAnswer a = {};
        // A failed query or a min_width of 0 counts as no answer; qualities 0 to 4 are asked.
        if (!upscaler_optimal(q, W, H, &a) || a.min_width == 0) continue;
        if (!any) {
            *range = a;
            any = 1;
            continue;
        }
        // Each bound is widened separately, so the range may combine the minimum of one quality
        // with the maximum of another.
        if (a.min_width < range->min_width) range->min_width = a.min_width;
        if (a.min_height < range->min_height) range->min_height = a.min_height;
        if (a.max_width > range->max_width) range->max_width = a.max_width;
        if (a.max_height > range->max_height) range->max_height = a.max_height;
    }
    return any;
}

static u32 clamp_u32(u32 v, u32 lo, u32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void renderer_compute_render_size(RendererState* r) {
    u32 W, H;
    output_size(r, &W, &H);
    // The size from the render scale alone, used when no upscaler quality applies.
    u32 w = (u32)((f32)W * r->render_scale);
    u32 h = (u32)((f32)H * r->render_scale);
    // Quality 5 keeps the render-scale size; values above 5 are treated as quality 0.
    if (r->hardware_upscaler && r->upscaler_quality != 5) {
        u32 quality = r->upscaler_quality <= 4 ? r->upscaler_quality : 0;
        UpscalerAnswer a = {};
        // The upscaler's own render size is used only when it is enabled, not loading and answers;
        // otherwise the fixed factor is applied with rounding to nearest.
        if (!r->upscaler_disabled && !upscaler_loading() && upscaler_optimal(quality, W, H, &a)) {
            w = a.render_width;
            h = a.render_height;
        } else {
            f32 f = renderer_upscaler_factor(quality);
            w = (u32)((f32)W * f + 0.5f);
            h = (u32)((f32)H * f + 0.5f);
        }
    }
    UpscalerAnswer range = {};
    // Clamping needs a started, ready upscaler and at least one answering quality; without that
    // the size is left as computed.
    if (r->hardware_upscaler && !r->upscaler_disabled && r->upscaler_started && !upscaler_loading() && upscaler_ready() &&
        upscaler_range(W, H, &range)) {
        u32 cw = clamp_u32(w, range.min_width, range.max_width);
        u32 ch = clamp_u32(h, range.min_height, range.max_height);
        if (cw != w || ch != h) {
            LOG_WARN("rendering", "renderer: render size %x% is outside the hardware upscaler's %x%..%x% for %x%, clamped to %x%", fa_u32(w),
                     fa_u32(h), fa_u32(range.min_width), fa_u32(range.min_height), fa_u32(range.max_width), fa_u32(range.max_height),
                     fa_u32(W), fa_u32(H), fa_u32(cw), fa_u32(ch));
            w = cw;
            h = ch;
        }
    }
    // Without TAAU both dimensions are reset together: 2000x1100 on a 1920x1080 output becomes
    // 1920x1080.
    if (!r->taau_enabled && (W < w || H < h)) {
        w = W;
        h = H;
    }
    // Zero dimensions become 1. The effective scale uses the width only: 960 over 1920 gives 0.5.
    r->render_width = w ? w : 1;
    r->effective_scale = (f32)r->render_width / (f32)W;
    r->render_height = h ? h : 1;
    // The bias depends on the width just stored, so it must follow the size update.
    renderer_update_lod_bias(r);
}

void renderer_update_lod_bias(RendererState* r) {
    u32 W, H;
    output_size(r, &W, &H);
    u32 R = r->render_width;
    // Rendering below the output sharpens sampling by the log of the ratio: 960 over 1920 gives
    // log2(0.5) = -1; at or above the output the bias is 0.
    f32 bias = (R && W && R < W) ? log2f((f32)R / (f32)W) : 0.0f;
    // With a jitter source an override adds its own offset; otherwise -0.5 is added only while
    // hardware temporal upscaling is active.
    if (r->jitter_source) {
        if (r->temporal_bias_override) {
            bias += r->temporal_bias;
        } else if (renderer_temporal_hw_active(r)) {
            bias += -0.5f;
        }
    }
    // Scene parameters are marked dirty only on a change, so renderer_scene_params re-uploads them
    // only then.
    if (bias != r->lod_bias) {
        r->lod_bias = bias;
        r->scene_params.lod_bias = bias;
        r->scene_params_dirty = 1;
    }
}

// A pending resize waits while a frame is drawn or a quality change runs.
static b32 resize_allowed(const RendererState* r) { return r->resize_pending && !r->in_draw_frame && !r->quality_change_active; }

void renderer_get_render_size(RendererState* r, u32* width, u32* height) {
    if (resize_allowed(r)) renderer_apply_resize(r);
    if (width) *width = r->render_width;
    if (height) *height = r->render_height;
}

// With TAAU post-processing runs at the output size (without the floor of 1 used by output_size);
// without it, at the render size.
static void post_size(const RendererState* r, u32* width, u32* height) {
    if (r->taau_enabled) {
        *width = (u32)((f32)r->display_width * r->display_pixel_scale);
        *height = (u32)((f32)r->display_height * r->display_pixel_scale);
    } else {
        *width = r->render_width;
        *height = r->render_height;
    }
}

void renderer_get_post_size(RendererState* r, u32* width, u32* height) {
    if (resize_allowed(r)) renderer_apply_resize(r);
    u32 w, h;
    post_size(r, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
}

// The value from the last size computation; it does not apply a pending resize.
f32 renderer_render_scale(RendererState* r) { return r->effective_scale; }

void renderer_request_resize(RendererState* r) { r->resize_pending = 1; }

void renderer_apply_resize(RendererState* r) {
    // The flag is cleared first, so a request made from a callback below stays pending for the
    // next query.
    r->resize_pending = 0;
    u32 old_w = r->render_width, old_h = r->render_height;
    renderer_compute_render_size(r);
    // An unchanged size resizes nothing, calls no callbacks and keeps feature history.
    if (r->render_width == old_w && r->render_height == old_h) return;
    gpu_resize_render_target(r->hdr_target, r->render_width, r->render_height);
    if (r->prepass_normals) gpu_resize_render_target(r->structure_target, r->render_width, r->render_height);
    // With the G-buffer the previous view is invalidated, since its data was drawn at the old
    // size.
    if (r->gbuffer_enabled) r->prev_view_valid = 0;
    RendererResizeInfo info = {};
    info.render_width = r->render_width;
    info.render_height = r->render_height;
    post_size(r, &info.post_width, &info.post_height);
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (s->in_use && s->resize) s->resize(r, &info, s->user);
    }
    // History is reset with reason 1 after every feature has seen the new sizes.
    renderer_reset_feature_history(r, 1);
}

void renderer_camera_cut(RendererState* r) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_camera_cut: must not be called during draw_frame");
    // The previous view is dropped before features reset their history with reason 0.
    r->prev_view_valid = 0;
    renderer_reset_feature_history(r, 0);
}

void renderer_reset_feature_history(RendererState* r, u32 reason) {
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        // Only slots in use with a callback are called, in slot index order.
        if (s->in_use && s->history_reset) s->history_reset(r, reason, s->user);
    }
}
