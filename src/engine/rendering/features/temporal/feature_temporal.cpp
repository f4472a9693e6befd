/*
 * Puts one of two temporal resolvers behind a single renderer feature. Upscaling (taau) is used
 * when the renderer has upscaling on, anti-aliasing (taa) otherwise; the choice is made once at
 * creation and registered as "kx_taau" or "kx_taa". The jitter, record, resize, history-reset and
 * destroy callbacks each branch on f->mode to the matching state, so only that state is ever
 * created or used. After resolve, the record hands over the post colour, motion vectors, reactive
 * mask and depth, makes the result the post colour and sets the final sharpening. In upscaling
 * mode a pending promotion to hardware is retried on each record, and success requests a resize.
 */
#include "engine/rendering/features/temporal/feature_temporal.h"

#include <math.h>

#include "engine/gpu/gpu_ngx.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "lib/log.h"
#include "lib/memory.h"

// Tries "kx_taa" before "kx_taau"; a creation registers only one of the two names.
TemporalFeature* renderer_temporal_feature(RendererState* r) {
    RendererFeatureHandle h = renderer_find_feature(r, "kx_taa");
    if (!h) h = renderer_find_feature(r, "kx_taau");
    return h ? (TemporalFeature*)renderer_feature_user_data(r, h) : nullptr;
}

// Gives the chosen resolver the projection matrix and returns the jitter offset it reports.
static v2 temporal_jitter_source(void* user, mat4* projection) {
    TemporalFeature* f = (TemporalFeature*)user;
    v2 j = {};
    if (f->mode == TEMPORAL_MODE_UPSCALING)
        taau_jitter(&f->taau, projection->m, &j.x, &j.y);
    else
        taa_jitter(&f->taa, projection->m, &j.x, &j.y);
    return j;
}

// A promotion waits until the hardware library's loading thread has finished.
static void try_promotion(RendererState* r, TemporalFeature* f) {
    // Returns while nothing is pending or the library is still loading, so the next record tries
    // again.
    if (!f->promotion_pending || gpu_temporal_upscaler_loading()) return;
    f->promotion_pending = 0;
    // The creation held the hardware back only because it was still loading; from now on a
    // resize may try it again.
    f->taau.hardware_not_requested = 0;
    // Pending is already cleared, so a failed attempt is not retried here.
    if (!taau_try_hardware(&f->taau)) return;
    LOG_INFO("features", "upscale: promoted to hardware");
    // A resize rebuilds the targets for the hardware path.
    renderer_request_resize(r);
}

static void record_upscaling(RendererState* r, const RendererRecordContext* c, TemporalFeature* f) {
    try_promotion(r, f);
    const Camera* cam = c->view;
    // Every record without a camera clears the history again.
    if (!cam) {
        // Without a main camera there are no planes or tangents to reconstruct with: nothing is
        // upscaled this frame and the next upscale starts a new history.
        f->taau.history_valid = 0;
        return;
    }
    TaauInputs in = {};
    in.color = c->post_input;
    in.motion_vectors = c->post_aux[1];
    in.reactive = c->post_aux[2];
    in.opaque = c->post_aux[3];
    in.gbuffer_depth = c->post_aux[4];
    in.scene_depth = c->scene_depth;
    // On the first upscale (previous_time 0), dt is taken as 16.6 ms. Times 1.000 and 1.016 give
    // 16 ms.
    in.dt_ms = f->previous_time > 0.0f ? (c->time - f->previous_time) * 1000.0f : 16.6f;
    f->previous_time = c->time;
    in.near_plane = cam->near_plane;
    in.far_plane = cam->far_plane;
    CameraTangents t = camera_tan_extents(cam, cam->aspect);
    // Keeps the larger tangent of each side: left -0.7 and right 0.5 give 0.7, so an off-centre
    // frustum becomes a symmetric bound.
    in.tan_x = fabsf(t.left) > fabsf(t.right) ? fabsf(t.left) : fabsf(t.right);
    in.tan_y = fabsf(t.bottom) > fabsf(t.top) ? fabsf(t.bottom) : fabsf(t.top);
    in.exposure = renderer_get_exposure(r);
    u64 out = taau_upscale(&f->taau, &in);
    renderer_set_post_color(r, out);
    // The sharpen mode is 1 with hardware in use, 2 without; the anti-aliasing path always passes
    // 1.
    renderer_set_final_sharpen(r, f->taau.sharpness, f->taau.hardware_in_use ? 1 : 2);
}

static void temporal_record(RendererState* r, const RendererRecordContext* c, void* user) {
    TemporalFeature* f = (TemporalFeature*)user;
    // While disabled, nothing is recorded and the post colour stays as the earlier phases left it.
    if (!f->enabled) return;
    if (f->mode == TEMPORAL_MODE_UPSCALING) {
        record_upscaling(r, c, f);
        return;
    }
    // Anti-aliasing reads only post_aux 1 and 2; the upscaler also reads 3 and 4.
    TaaInputs in = {};
    in.color = c->post_input;
    in.motion_vectors = c->post_aux[1];
    in.reactive = c->post_aux[2];
    in.depth = c->scene_depth;
    in.exposure = renderer_get_exposure(r);
    u64 out = taa_resolve(&f->taa, &in);
    renderer_set_post_color(r, out);
    renderer_set_final_sharpen(r, f->taa.sharpness, 1);
}

// The upscaler needs both the render and the post size; anti-aliasing needs only the render size.
static void temporal_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    TemporalFeature* f = (TemporalFeature*)user;
    if (f->mode == TEMPORAL_MODE_UPSCALING)
        taau_resize(&f->taau, info->render_width, info->render_height, info->post_width, info->post_height);
    else
        taa_resize(&f->taa, info->render_width, info->render_height);
}

static void temporal_history_reset(RendererState*, u32 reason, void* user) {
    TemporalFeature* f = (TemporalFeature*)user;
    // Only reason 0 clears the history; every other reason leaves it intact.
    if (reason != 0) return;
    if (f->mode == TEMPORAL_MODE_UPSCALING)
        taau_history_reset(&f->taau);
    else
        taa_history_reset(&f->taa);
}

// Releases only the state of the mode chosen at creation.
static void release_face(TemporalFeature* f) {
    if (f->mode == TEMPORAL_MODE_UPSCALING)
        taau_release(&f->taau);
    else
        taa_release(&f->taa);
}

static void temporal_destroy(RendererState*, void* user) {
    TemporalFeature* f = (TemporalFeature*)user;
    release_face(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_temporal_add(RendererState* r, Allocator* a, const RendererTemporalSettings* s) {
    RendererTemporalSettings none = {};
    if (!s) s = &none;
    TemporalFeature* f = (TemporalFeature*)allocator_alloc(a, sizeof(TemporalFeature), 16, 1);
    f->allocator = a;
    f->enabled = 1;
    // The mode is fixed here; a later change to the renderer's upscaling setting does not reach
    // this feature.
    f->mode = renderer_taau_enabled(r) ? TEMPORAL_MODE_UPSCALING : TEMPORAL_MODE_ANTI_ALIASING;
    u32 rw = 0, rh = 0, pw = 0, ph = 0;
    renderer_get_render_size(r, &rw, &rh);
    renderer_get_post_size(r, &pw, &ph);
    if (f->mode == TEMPORAL_MODE_UPSCALING) {
        // A promotion can be pending only in upscaling mode.
        f->promotion_pending = s->promotion_pending;
        TaauCreateDesc d = {rw, rh, pw, ph, renderer_render_scale(r), 0.5f, s->hardware_not_requested, s->mobile, s->desktop_forced,
                            s->alternative_depth};
        taau_create(&f->taau, &d);
    } else {
        taa_create(&f->taa, rw, rh, 0, 0.0f, 1, s->hardware_not_requested);
    }
    RendererFeatureDesc d = {};
    d.name = f->mode == TEMPORAL_MODE_UPSCALING ? "kx_taau" : "kx_taa";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = temporal_record;
    d.flags = RENDERER_FEATURE_READS_DEPTH | RENDERER_FEATURE_READS_SCENE_COLOR;
    d.resize = temporal_resize;
    d.history_reset = temporal_history_reset;
    d.destroy = temporal_destroy;
    d.order = -1000000;
    f->feature = renderer_add_feature(r, &d);
    // On failure only the resolver state and the memory are freed; no jitter source has been set.
    if (!f->feature) {
        release_face(f);
        allocator_free(a, f);
        return 0;
    }
    // Registered only after the feature exists, since the renderer ties it to f->feature.
    renderer_set_jitter_source(r, f->feature, temporal_jitter_source, f);
    return f->feature;
}

// Does nothing when neither feature exists; disabling does not reset the history.
void renderer_temporal_set_enabled(RendererState* r, u32 on) {
    TemporalFeature* f = renderer_temporal_feature(r);
    if (f) f->enabled = on;
}

// Returns 0 without a temporal feature; otherwise it reports the chosen mode's hardware flag.
u32 renderer_temporal_hw_active(RendererState* r) {
    TemporalFeature* f = renderer_temporal_feature(r);
    if (!f) return 0;
    return f->mode == TEMPORAL_MODE_UPSCALING ? f->taau.hardware_in_use : f->taa.hardware_in_use;
}
