// The frame driver and the recording: the driver's steps run on every lane and meet at all-lane
// barriers; the recording's steps run on the main lane in the fixed order below.
#include "engine/rendering/renderer_draw_loops.h"
#include "engine/rendering/renderer_frame.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_size.h"
#include "lib/format.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Profile scopes

static RendererProfileHooks profile_hooks;

// A null pointer installs an all-empty hook set, so every wrapper below turns into a no-op and
// gpu_level reports 0.
void renderer_set_profile_hooks(const RendererProfileHooks* hooks) { profile_hooks = hooks ? *hooks : RendererProfileHooks{}; }

// Each wrapper calls its hook only when one is set, so the begin/end pairs in the recording steps
// cost nothing without a profiler; the pairs still have to stay balanced, since a set hook sees
// every call.
static void cpu_scope_begin(const char* name) {
    if (profile_hooks.cpu_scope_begin) profile_hooks.cpu_scope_begin(name);
}
static void cpu_scope_end(void) {
    if (profile_hooks.cpu_scope_end) profile_hooks.cpu_scope_end();
}
static void gpu_scope_begin(const char* name) {
    if (profile_hooks.gpu_scope_begin) profile_hooks.gpu_scope_begin(name);
}
static void gpu_scope_end(void) {
    if (profile_hooks.gpu_scope_end) profile_hooks.gpu_scope_end();
}
// The level drives how fine the GPU zones are: 0 keeps opaque and overlay zoning off, 1 adds a
// zone per opaque pipeline change, and 2 adds per-material opaque zones, the split shadow zones,
// overlay zoning and the one-time draw report.
static u32 gpu_level(void) { return profile_hooks.gpu_level ? profile_hooks.gpu_level() : 0; }
u32 renderer_gpu_profile_level(void) { return gpu_level(); }

// ---------------------------------------------------------------------------------------------
// Small helpers

static GpuTexture renderer_frame_texture_of(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
// The texture is packed into a u64 by gpu_texture_bits; renderer_frame_texture_of unpacks such
// bits, the low 32 bits going to the first field and the high 32 to the second.
static u64 hdr_attachment(RendererState* r, u32 i) { return gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, i)); }
static u64 hdr_depth(RendererState* r) { return gpu_texture_bits(gpu_get_render_target_depth_texture(r->hdr_target)); }
// A phase counts as active while any feature is counted for it; phase_depth_readers holds one bit
// per phase, set when that phase's features read scene depth.
static b32 phase_active(const RendererState* r, u32 phase) { return r->phase_active_count[phase] != 0; }
static b32 phase_reads_depth(const RendererState* r, u32 phase) { return (r->phase_depth_readers >> phase) & 1; }

// A thread with no thread context counts as the main lane, so single-threaded callers record on
// their own.
static b32 is_main_lane(void) {
    ThreadContext* t = tctx_get();
    return !t || t->lane == 0;
}

// A lone lane (or a thread without lanes) has no one to meet.
static void barrier_all(void) {
    ThreadContext* t = tctx_get();
    if (t && t->barrier && t->lane_count > 1) lane_barrier_all(t);
}

// Resolves the multisampled scene depth once per frame for the readers that need it.
static void resolve_depth(RendererState* r) {
    // depth_resolved is cleared by record_setup at the start of each recording, so the first
    // reader in a frame does the work and later readers return here.
    RendererFrameState* f = r->frame;
    if (f->depth_resolved) return;
    // With one sample the depth texture can already be read, so only the flag is set;
    // record_final_inputs reads that flag to choose which depth texture the final step gets.
    if (r->sample_count > 1) gpu_resolve_render_target_depth(r->hdr_target);
    f->depth_resolved = 1;
}

// Zeroing first leaves every phase-specific field (cascades, scene depth, shadow map, post aux
// textures) at 0 until a step sets it; the matrix comes from scene_params, not from the camera
// copy.
static void base_context(RendererState* r, const RendererDrawDesc* d, RendererRecordContext* c) {
    memset(c, 0, sizeof *c);
    c->view = d->view;
    memcpy(c->view_proj, r->scene_params.view_proj, sizeof c->view_proj);
    renderer_get_render_size(r, &c->width, &c->height);
    c->time = d->time;
}

// Logical size times pixel scale, truncated: 1280x720 at a scale of 1.5 gives 1920x1080.
static void display_pixels(const RendererState* r, u32* w, u32* h) {
    *w = (u32)((f32)r->display_width * r->display_pixel_scale);
    *h = (u32)((f32)r->display_height * r->display_pixel_scale);
}

// ---------------------------------------------------------------------------------------------
// State

void renderer_frame_init(RendererState* r) {
    // Every other function here reads r->frame, so this must run before any frame is drawn or
    // recorded.
    RendererFrameState* f = (RendererFrameState*)allocator_alloc(&r->allocator, sizeof(RendererFrameState), 16, 1);
    r->frame = f;
    renderer_post_settings_defaults(&f->post_settings);
    dyn_array_init(&f->transient, &r->allocator, 0, sizeof(RendererTransientTarget), 0);
    dyn_array_init(&f->warned_external, &r->allocator, 0, sizeof(u32), 0);
    // pipeline_zones is indexed directly by pipeline index and padded with nulls on demand;
    // material_zones is searched linearly by pipeline and first index.
    dyn_array_init(&f->pipeline_zones, &r->allocator, 0, sizeof(const char*), 0);
    dyn_array_init(&f->material_zones, &r->allocator, 32, sizeof(RendererZoneName), 0);  // grows by doubling
}

// Only reads the stored jitter; nothing in this file writes it.
void renderer_get_jitter(RendererState* r, f32* x, f32* y) {
    *x = r->frame->jitter[0];
    *y = r->frame->jitter[1];
}

// Returns 0 when shadows are off or the provider has no atlas target; otherwise it returns the
// packed depth texture of the atlas render target.
u64 renderer_shadow_map_texture(RendererState* r) {
    u64 target = r->frame->shadow_provider.atlas;
    if (!r->shadows_enabled || !target) return 0;
    return gpu_texture_bits(gpu_get_render_target_depth_texture(target));
}

// The set is owned by the frame state; record_shadows rewrites used_view_mask and sample_rects in
// it on every recording.
const RendererShadowViewSet* renderer_shadow_views(RendererState* r) { return &r->frame->shadow_views; }

// ---------------------------------------------------------------------------------------------
// Driver

static void run_prepare_callbacks(RendererState* r, const RendererDrawDesc* d) {
    // A null desc gives a null camera and time 0, so callbacks must accept both.
    RendererPrepareInfo info = {};
    info.camera = d ? d->view : nullptr;
    info.display_width = r->display_width;
    info.display_height = r->display_height;
    info.time = d ? d->time : 0.0f;
    b32 profiling = gpu_level() != 0;
    // Only slots that are in use, active and have a prepare callback run, in slot order.
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use || !s->active || !s->prepare) continue;
        if (profiling) {
            // The name is "p." plus the feature name, made once and cached in the slot: n is the
            // name length plus 2 for the prefix and 1 for the terminator, and the second memcpy
            // copies the name with its terminator, so "fog" gives n = 6 and "p.fog".
            if (!s->zone_prepare) {
                u32 n = (u32)strlen(s->name) + 3;
                char* name = (char*)allocator_alloc(&r->allocator, n, 1, 0);
                memcpy(name, "p.", 2);
                memcpy(name + 2, s->name, n - 2);
                s->zone_prepare = name;
            }
            gpu_scope_begin(s->zone_prepare);
        }
        s->prepare(r, &info, s->user);
        if (profiling) gpu_scope_end();
    }
}

// Evaluated once per recording into f->shadows_run, which shadow_context and record_shadows then
// read.
static b32 shadows_run(RendererState* r) { return renderer_shadow_provider_active(r); }

// Same scheme as the prepare names with the prefix "f."; the name is made on first call whatever
// the profiling level and is kept in the slot afterwards.
const char* renderer_feature_zone_name(RendererState* r, RendererFeatureSlot* s) {
    if (!s->zone_record) {
        u32 n = (u32)strlen(s->name) + 3;
        char* name = (char*)allocator_alloc(&r->allocator, n, 1, 0);
        memcpy(name, "f.", 2);
        memcpy(name + 2, s->name, n - 2);
        s->zone_record = name;
    }
    return s->zone_record;
}

// The frame's time as instance preparation keeps it.
static void prepare_frame_view(RendererState* r, const RendererDrawDesc* d) { r->frame->time = d ? d->time : 0.0f; }

// Runs on every lane: the main lane does the per-frame setup, every lane drains geometry and
// prepares instances, and renderer_record_frame then lets only the main lane record.
void renderer_draw_frame(RendererState* r, const RendererDrawDesc* desc) {
    RendererFrameState* f = r->frame;
    RendererDrawDesc local;
    // The override goes into a local copy, a null desc becoming an all-zero one, so the caller's
    // descriptor is left untouched.
    if (f->camera_override) {
        local = desc ? *desc : RendererDrawDesc{};
        local.view = &f->override_camera;
        desc = &local;
    }
    // Checked once so that setup, the time write and the counter step all come from the same lane.
    b32 main_lane = is_main_lane();
    if (main_lane) {
        f->has_camera = desc && desc->view;
        if (f->has_camera) f->camera = *desc->view;
        renderer_update_materials(r);
        if (r->assets) renderer_refresh_material_assets(r, r->assets);
        renderer_release_retired_textures(r);
        renderer_quality_update(r, f->has_camera ? &f->camera : nullptr);
        renderer_call_pending_quality(r);
        renderer_update_features(r);
        // The flag tells record_setup that pending quality changes and feature updates already ran
        // this frame; a recording started without this function finds it 0 and does that work
        // itself.
        f->setup_done = 1;
        run_prepare_callbacks(r, desc);
    }

    cpu_scope_begin("r.drain");
    geometry_pool_drain(r->geometry);
    cpu_scope_end();

    cpu_scope_begin("r.prepare");
    // Only the main lane writes the frame time, while every lane calls instance preparation.
    if (main_lane) prepare_frame_view(r, desc);
    renderer_prepare_instances(r, desc);
    cpu_scope_end();

    cpu_scope_begin("r.draw");
    // The recording starts with an all-lane barrier, so every lane's instance preparation is done
    // before the main lane records; the other lanes return at once.
    renderer_record_frame(r, desc);
    cpu_scope_end();

    if (main_lane) {
        // The counter steps after recording, so the blendshape system starts its next frame with
        // the new count.
        r->frame_counter++;
        blendshape_system_begin_frame(r->blendshapes, r->frame_counter);
    }
}

// The two calls that renderer_draw_frame and record_uploads would otherwise make, run on the main
// lane only, so retired textures and geometry are still handed back when no view is drawn.
void renderer_frame_without_view(RendererState* r) {
    if (!is_main_lane()) return;
    renderer_release_retired_textures(r);
    geometry_pool_retire(r->geometry);
}

// ---------------------------------------------------------------------------------------------
// Recording steps

static void record_setup(RendererState* r) {
    // Resets per-frame flags before any pass is recorded: the depth-resolved mark, the feature
    // being recorded (-1 for none), and the debug view, which a feature must set again this frame
    // to be shown.
    RendererFrameState* f = r->frame;
    f->depth_resolved = 0;
    if (!f->setup_done) renderer_call_pending_quality(r);
    // A pending resize waits while a quality change is active; resize_pending stays set, and a
    // later recording applies it.
    if (r->resize_pending && !r->quality_change_active) renderer_apply_resize(r);
    r->in_draw_frame = 1;
    r->recording_feature = -1;
    f->debug_view = 0;
    if (!f->setup_done) renderer_update_features(r);
    r->lighting_dirty = 1;
    // Cleared here so the next recording runs its own setup unless renderer_draw_frame sets the
    // flag again first.
    f->setup_done = 0;
}

static void record_exposure_and_lights(RendererState* r, const RendererDrawDesc* d) {
    RendererFrameState* f = r->frame;
    // scale is 2 to the power ev100: ev100 = 0 gives exposure 0.8333333, and ev100 = 1 gives
    // 0.41666665.
    f32 scale = exp2f(r->ev100);
    f32 exposure = 0.8333333f / scale;
    RendererSceneParams* s = &r->scene_params;
    for (u32 i = 0; i < s->light_count; ++i) {
        // Intensity 10 with ev100 = 0 gives a shading intensity of 2.6525822; the color is copied
        // fresh from light_colors each frame.
        s->lights[i].shading_intensity = r->light_intensities[i] * 0.26525822f / scale;
        memcpy(s->lights[i].color, r->light_colors[i], sizeof s->lights[i].color);
    }
    // The main-light callback runs only when a source feature is set and active and there is at
    // least one light; because light 0's color was just recopied, its factor scales the base color
    // and does not build up over frames.
    RendererFeatureSlot* source = r->main_light_source ? renderer_feature_slot(r, r->main_light_source) : nullptr;
    if (f->main_light_fn && source && source->active && s->light_count > 0) {
        v3 k = f->main_light_fn(r, f->main_light_user, r->light_colors[0], r->light_intensities[0], d->view);
        s->lights[0].color[0] *= k.x;
        s->lights[0].color[1] *= k.y;
        s->lights[0].color[2] *= k.z;
    }
    r->exposure = exposure;
    s->exposure = exposure;
    // The ambient term takes the same exposure, and the dirty flag makes the changed scene
    // parameters upload again.
    s->ambient_exposed = r->ambient_intensity * exposure;
    r->scene_params_dirty = 1;
}

// The display size follows the engine's window when the output is the swap chain.
static void record_display_size(RendererState* r) {
    // An explicit output target keeps its own size, and an app size of zero or a pixel ratio that
    // isn't positive leaves the display unchanged.
    if (r->has_output_target) return;
    KxApp* app = kx_app_get();
    if (!app || app->width == 0 || app->height == 0 || !(app->dpr > 0.0f)) return;
    // A ratio that differs by no more than 1.1920929e-7 counts as unchanged, so there is no
    // resize.
    if (app->width == r->display_width && app->height == r->display_height && fabsf(app->dpr - r->display_pixel_scale) <= 1.1920929e-7f)
        return;
    r->display_width = app->width;
    r->display_height = app->height;
    r->display_pixel_scale = app->dpr;
    // The swap chain size is truncated and held at 1 or more per axis: width 1 at ratio 0.5 gives
    // 0, sent as 1; record_setup has already run this recording, so the requested renderer resize
    // applies on a later one.
    u32 w = (u32)((f32)app->width * app->dpr), h = (u32)((f32)app->height * app->dpr);
    gpu_resize_swapchain(w ? w : 1, h ? h : 1);
    renderer_request_resize(r);
}

static void record_uploads(RendererState* r) {
    // Runs before any pass, so every staged and streamed buffer written during preparation is on
    // the GPU before the first draw reads it; shadow indices are optional.
    geometry_pool_retire(r->geometry);
    gpu_staged_buffer_flush(r->material_buffer);
    gpu_staged_buffer_flush(r->draw_data_buffer);
    gpu_stream_buffer_flush(r->transforms);
    gpu_stream_buffer_flush(r->instance_indices);
    if (r->shadow_indices) gpu_stream_buffer_flush(r->shadow_indices);
    gpu_stream_buffer_flush(r->bone_palette);
    blendshape_system_upload(r->blendshapes);
}

// Without a camera, the near and far planes keep the values from the last frame that had one.
static void record_view_constants(RendererState* r) {
    RendererFrameState* f = r->frame;
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    r->scene_params.render_width = w;
    r->scene_params.render_height = h;
    if (f->has_camera) {
        r->scene_params.near_plane = f->camera.near_plane;
        r->scene_params.far_plane = f->camera.far_plane;
    }
    r->scene_params_dirty = 1;
}


// With shadows not running, the cascade fields stay zero from base_context; the light direction
// comes from light 0 only when a light exists.
static void shadow_context(RendererState* r, RendererRecordContext* c) {
    RendererFrameState* f = r->frame;
    if (!f->shadows_run) return;
    const RendererShadowViewSet* v = &f->shadow_views;
    c->cascade_count = v->view_count;
    memcpy(c->cascade_view_proj, v->view_proj, sizeof c->cascade_view_proj);
    memcpy(c->cascade_data, v->view_data, sizeof c->cascade_data);
    if (r->scene_params.light_count) memcpy(c->light_dir, r->scene_params.lights[0].direction, sizeof c->light_dir);
}

// A pass per view that clears the view's rectangle (x, y, width, height) of a shadow target with
// the shadow-clear pipeline.
static void clear_shadow_views(RendererState* r, u64 target, const f32 (*rects)[4], u32 mask) {
    // Only the low four bits of mask count; each pass loads the existing contents and sets its
    // viewport to the rectangle, truncated to whole pixels, so the 3-vertex draw touches only that
    // view.
    for (u32 i = 0; i < 4; ++i) {
        if (!(mask & (1u << i))) continue;
        GpuPassDesc p = {};
        p.render_target = target;
        p.load_color = 1;
        p.load_depth = 1;
        p.viewport_x = (u32)rects[i][0];
        p.viewport_y = (u32)rects[i][1];
        p.viewport_width = (u32)rects[i][2];
        p.viewport_height = (u32)rects[i][3];
        gpu_begin_pass(&p);
        gpu_apply_pipeline(GpuPipeline{(u32)r->shadow_clear_pipeline, (u32)(r->shadow_clear_pipeline >> 32)});
        gpu_draw(3, 1);
        gpu_end_pass();
    }
}

// The dynamic rectangles (x, y, width, height) of the frame's views.
static void dynamic_rects(const RendererShadowViewSet* v, f32 (*out)[4]) {
    // All four rectangles are copied whatever view_count is; callers use only the first views.
    for (u32 i = 0; i < 4; ++i) memcpy(out[i], v->viewports[i], 4 * sizeof(f32));
}

// The shadow casters of a kind are drawn by the caster draw records; the SHADOW features draw
// their own casters in the same pass.
static void draw_shadow_casters(RendererState* r, u64 target, const f32 (*rects)[4], u32 kind, u32 view_mask, b32 non_static,
                                u32 static_feature_mask, const RendererRecordContext* base) {
    // Nothing is recorded, not even an empty pass, when there are no pending caster records of
    // this kind and no feature would draw.
    if (!renderer_caster_buckets_pending(r, kind) && !non_static && static_feature_mask == 0) return;
    const RendererShadowViewSet* v = &r->frame->shadow_views;
    GpuPassDesc p = {};
    p.render_target = target;
    p.load_color = 1;
    p.load_depth = 1;
    gpu_begin_pass(&p);
    GpuViewport viewports[4];
    u32 count = 0;
    // One viewport per view, at most four, each with depth range 0 to 1, set once for the whole
    // pass.
    for (u32 i = 0; i < v->view_count && i < 4; ++i) {
        viewports[count++] = GpuViewport{rects[i][0], rects[i][1], rects[i][2], rects[i][3], 0.0f, 1.0f};
    }
    if (count) gpu_set_viewports(viewports, count);
    renderer_draw_caster_buckets(r, kind);
    RendererRecordContext c = *base;
    shadow_context(r, &c);
    c.time = r->frame->time;
    c.cascade = -1;
    memcpy(c.cascade_rects, rects, sizeof c.cascade_rects);
    // The feature context takes the shadow target's size when its record exists, otherwise the
    // render size from base_context; cascade -1 and the mask tell features to cover the views in
    // cascade_mask.
    if (const GpuRenderTargetRecord* rt = gpu_render_target_record(target)) {
        c.width = rt->width;
        c.height = rt->height;
    }
    // Non-static features draw every view in view_mask, static features only the views in
    // static_feature_mask, and both share this one pass.
    if (non_static && phase_active(r, RENDERER_PHASE_SHADOW)) {
        c.static_pass = 0;
        c.cascade_mask = view_mask;
        renderer_run_phase(r, RENDERER_PHASE_SHADOW, &c);
    }
    if (static_feature_mask) {
        c.static_pass = 1;
        c.cascade_mask = static_feature_mask;
        renderer_run_phase(r, RENDERER_PHASE_SHADOW, &c);
    }
    gpu_end_pass();
}

// Copies the static layer of the views in `mask` into the dynamic target: the whole depth texture
// when the pair of targets changed or every such view's rectangle moved, else one pass with the
// static-copy pipeline over the views' rectangles.
static void restore_static_shadows(RendererState* r, u64 dynamic_target, u64 static_target, const f32 (*rects)[4], u32 mask) {
    RendererFrameState* f = r->frame;
    // all_moved stays 1 unless some view in mask kept the same rectangle as last time; an empty
    // mask therefore leads to the full copy.
    b32 all_moved = 1;
    for (u32 i = 0; i < 4; ++i)
        if ((mask & (1u << i)) && memcmp(f->restore_rects[i], rects[i], sizeof f->restore_rects[i]) == 0) all_moved = 0;
    const b32 new_pair = f->restore_dynamic != dynamic_target || f->restore_static != static_target;
    if (new_pair || all_moved) {
        GpuTexture dst = gpu_get_render_target_depth_texture(dynamic_target);
        GpuTexture src = gpu_get_render_target_depth_texture(static_target);
        gpu_copy_texture(dst, src);
    } else {
        const GpuRenderTargetRecord* rt = gpu_render_target_record(dynamic_target);
        // A missing or zero-sized target record falls back to 1, which keeps the divisions finite.
        const f32 w = rt && rt->width ? (f32)rt->width : 1.0f, h = rt && rt->height ? (f32)rt->height : 1.0f;
        f32 clip[4][4] = {};
        u32 n = 0;
        for (u32 i = 0; i < 4; ++i) {
            if (!(mask & (1u << i))) continue;
            // Pixel rectangles with a top-left origin become clip-space edges with y up: the
            // rectangle (256, 0, 512, 512) in a 1024x1024 target gives x from -0.5 to 0.5 and y
            // from 0 to 1.
            clip[n][0] = rects[i][0] / w * 2.0f - 1.0f;
            clip[n][1] = 1.0f - (rects[i][1] + rects[i][3]) / h * 2.0f;
            clip[n][2] = (rects[i][0] + rects[i][2]) / w * 2.0f - 1.0f;
            clip[n][3] = 1.0f - rects[i][1] / h * 2.0f;
            ++n;
        }
        GpuPassDesc p = {};
        p.render_target = dynamic_target;
        p.load_color = 1;
        p.load_depth = 1;
        gpu_begin_pass(&p);
        gpu_apply_pipeline(GpuPipeline{(u32)r->shadow_restore_pipeline, (u32)(r->shadow_restore_pipeline >> 32)});
        gpu_apply_uniform_data(0, clip, sizeof clip);
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_get_render_target_depth_texture(static_target);
        gpu_apply_bindings(&b);
        // Six vertices per rectangle, for the n rectangles written into the uniform block.
        gpu_draw(6 * n, 1);
        gpu_end_pass();
    }
    // The pair and all four rectangles are kept so that the next recording can tell whether a
    // partial restore is enough.
    f->restore_dynamic = dynamic_target;
    f->restore_static = static_target;
    memcpy(f->restore_rects, rects, sizeof f->restore_rects);
}

// With shadows not running, the used mask is cleared so no view is sampled, and nothing is
// recorded.
static void record_shadows(RendererState* r, const RendererRecordContext* base) {
    RendererFrameState* f = r->frame;
    RendererShadowViewSet* v = &f->shadow_views;
    if (!f->shadows_run) {
        v->used_view_mask = 0;
        return;
    }
    const u64 dynamic_target = f->shadow_provider.atlas;
    const u64 static_target = f->shadow_provider.static_target;
    f32 rects[4][4];
    dynamic_rects(v, rects);
    u32 level = gpu_level();
    // Level 2 replaces the single shadow zone with the rebuild, restore and casters zones; they
    // are opened and closed so that the final gpu_scope_end closes whichever zone is open.
    if (level != 2) gpu_scope_begin("g.shadows");
    u32 count = v->view_count < 4 ? v->view_count : 4;
    // count is capped at 4, so three views give view_mask 0b111.
    u32 view_mask = (1u << count) - 1;
    // Views take part in the static layer only when a static target exists; rebuild is the part of
    // them that must be drawn again first.
    u32 with_static = static_target ? (v->cached_views | v->rebuild_views) & view_mask : 0;
    u32 rebuild = with_static & v->rebuild_views;
    if (rebuild) {
        if (level == 2) gpu_scope_begin("g.shadows.rebuild");
        // Rebuilt views are cleared and redrawn in the static target with kind-1 caster records
        // and, when there are static shadow features, those features too.
        clear_shadow_views(r, static_target, v->static_rects, rebuild);
        draw_shadow_casters(r, static_target, v->static_rects, 1, rebuild, 0, r->static_shadow_count ? rebuild : 0, base);
        if (level == 2) {
            gpu_scope_end();
            gpu_scope_begin("g.shadows.restore");
        }
    }
    u32 without_static = view_mask & ~with_static;
    // Views with a static layer get it copied into the dynamic target, and the remaining views are
    // cleared.
    if (with_static) {
        restore_static_shadows(r, dynamic_target, static_target, v->static_rects, with_static);
        clear_shadow_views(r, dynamic_target, rects, without_static);
    } else {
        // Loading color but not depth makes this empty pass clear the whole dynamic depth, as
        // begin_hdr_pass shows an unset load flag means clear.
        GpuPassDesc p = {};
        p.render_target = dynamic_target;
        p.load_color = 1;
        gpu_begin_pass(&p);
        gpu_end_pass();
    }
    if (level == 2) {
        if (rebuild) gpu_scope_end();
        gpu_scope_begin("g.shadows.casters");
    }
    // Non-static features exist when more shadow features are active than are counted as static.
    b32 non_static = r->phase_active_count[RENDERER_PHASE_SHADOW] > r->static_shadow_count;
    // Static features draw into the dynamic target only for views without a static layer, since
    // the others already hold their static casters.
    draw_shadow_casters(r, dynamic_target, rects, 0, view_mask, non_static, r->static_shadow_count ? without_static : 0, base);
    v->used_view_mask = view_mask;
    // Views with a static layer are sampled at their static rectangle moved by static_offset, and
    // the others at their dynamic rectangle; only the first count entries are written.
    for (u32 i = 0; i < count; ++i) {
        if (with_static & (1u << i)) {
            memcpy(v->sample_rects[i], v->static_rects[i], sizeof v->sample_rects[i]);
            v->sample_rects[i][0] += v->static_offset[i][0];
            v->sample_rects[i][1] += v->static_offset[i][1];
        } else {
            memcpy(v->sample_rects[i], rects[i], sizeof v->sample_rects[i]);
        }
    }
    gpu_scope_end();
}

static void record_depth_prepass(RendererState* r, const RendererDrawDesc* d, const f32 clear[4], const RendererRecordContext* base) {
    gpu_scope_begin("g.prepass");
    GpuPassDesc p = {};
    b32 gbuffer = r->prepass_normals;
    // With normals the prepass writes the structure target, and with one sample the HDR target's
    // depth is attached so later passes can reuse it; with several samples the structure target
    // keeps its own depth.
    if (gbuffer) {
        p.render_target = r->structure_target;
        if (r->sample_count == 1) p.depth_target = r->hdr_target;
    } else {
        p.render_target = r->hdr_target;
        memcpy(p.clear_color, clear, sizeof p.clear_color);
    }
    // keep_contents loads the earlier color and depth; otherwise both are cleared.
    p.load_color = d->keep_contents;
    p.load_depth = d->keep_contents;
    gpu_begin_pass(&p);
    renderer_draw_prepass_buckets(r);
    if (phase_active(r, RENDERER_PHASE_DEPTH_PREPASS)) {
        RendererRecordContext c = *base;
        c.gbuffer = gbuffer;
        renderer_run_phase(r, RENDERER_PHASE_DEPTH_PREPASS, &c);
    }
    gpu_end_pass();
    gpu_scope_end();
}

// Walks the slots listed for the transparent phase and skips inactive ones and those whose nonzero
// layer mask misses the renderer's; a slot with no want callback counts as wanting, and the first
// one that does gives 1.
static b32 transparent_feature_wants(RendererState* r, b32 depth_readers_only) {
    DynArray* list = &r->phase_lists[RENDERER_PHASE_HDR_TRANSPARENT];
    for (u32 k = 0; k < list->count; ++k) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, ((const u32*)list->data)[k]);
        if (!s->active || (s->layer_mask && !(s->layer_mask & r->layer_mask))) continue;
        if (depth_readers_only && !(s->flags & RENDERER_FEATURE_READS_DEPTH)) continue;
        RendererFeatureWantFn want = s->want[RENDERER_PHASE_HDR_TRANSPARENT];
        if (!want || want(s->user)) return 1;
    }
    return 0;
}

// The load flags are the inverse of the clear flags; with a G-buffer the clear value goes only to
// the first attachment, the others staying zero from the initializer.
static void begin_hdr_pass(RendererState* r, b32 clear_color, b32 clear_depth, const f32 clear[4]) {
    GpuPassDesc p = {};
    p.render_target = r->hdr_target;
    p.load_color = !clear_color;
    p.load_depth = !clear_depth;
    if (r->gbuffer_enabled) {
        p.use_clear_colors = 1;
        memcpy(p.clear_colors[0], clear, sizeof p.clear_colors[0]);
    } else {
        memcpy(p.clear_color, clear, sizeof p.clear_color);
    }
    gpu_begin_pass(&p);
}

// Works only while record_opaque has zoning on: it ends the open HDR pass and zone, opens the
// named zone, and reopens the pass with both loads, so nothing drawn so far is lost; the return
// value tells the caller whether a split happened.
i32 renderer_pass_zone(RendererState* r, const char* name) {
    if (!r->frame->opaque_zoning || !name) return 0;
    static const f32 k_none[4] = {};
    gpu_end_pass();
    gpu_scope_end();
    gpu_scope_begin(name);
    begin_hdr_pass(r, 0, 0, k_none);
    return 1;
}

void renderer_feature_scope_begin(const char* name) { gpu_scope_begin(name); }
void renderer_feature_scope_end(void) { gpu_scope_end(); }

// ---------------------------------------------------------------------------------------------
// Final and overlay pass

static void begin_output_pass(RendererState* r) {
    // Target 0 stands for the swap chain, the case in which record_display_size follows the
    // window; both loads keep what is already on the output.
    GpuPassDesc p = {};
    p.render_target = r->has_output_target ? r->output_target : 0;
    p.load_color = 1;
    p.load_depth = 1;
    gpu_begin_pass(&p);
}

// Splits the output pass only during the overlay phase at level 2 and never while the overlay is
// suspended, since then no output pass is open.
i32 renderer_overlay_zone(RendererState* r, const char* name) {
    RendererFrameState* f = r->frame;
    if (!f->overlay_zoning || !f->overlay_active || f->overlay_suspended || !name) return 0;
    gpu_end_pass();
    gpu_scope_end();
    gpu_scope_begin(name);
    begin_output_pass(r);
    return 1;
}

// A zone name formatted from the renderer's allocator (kept for the run).
static const char* zone_format(RendererState* r, const char* fmt, const FormatArg* args, u8 count) {
    // The text is formatted on the stack and n + 1 bytes, the text and its terminator, are copied
    // into an allocation that is never freed here.
    char buf[256];
    FormatArgList list = {args, count};
    u64 n = format_text_simple(buf, sizeof buf, fmt, &list);
    char* out = (char*)allocator_alloc(&r->allocator, n + 1, 1, 0);
    memcpy(out, buf, n + 1);
    return out;
}

// The part of a material's name after its last "/" (its main shader pipeline record's name).
static const char* material_short_name(RendererState* r, RendererMaterialHandle h) {
    // Returns "" when the material or its shader record is missing; a record named "lit/skin"
    // gives "skin".
    const RendererMaterial* m = renderer_material_shader(r, h);
    const RendererShaderRecord* rec = m ? renderer_shader_record(r, m->pipeline_index) : nullptr;
    if (!rec) return "";
    const char* slash = strrchr(rec->name, '/');
    return slash ? slash + 1 : rec->name;
}

// Instances times triangles per instance: 100 instances of 900 indices give 100 * 300 = 30000,
// exactly the threshold used below.
static u64 record_triangles(const RendererDrawBucket* b) { return (u64)b->count * (b->index_count / 3); }

const char* renderer_material_zone_name(RendererState* r, const RendererDrawBucket* b) {
    DynArray* cache = &r->frame->material_zones;
    // Records under 30000 triangles store -1 as their first index, so all small records of one
    // pipeline share a single ".rest" zone, while each large record gets its own zone named with
    // its first index.
    const b32 large = record_triangles(b) >= 30000;
    const i32 first = large ? (i32)b->first_index : -1;
    for (u32 i = 0; i < cache->count; ++i) {
        const RendererZoneName* z = DYN_ARRAY_AT(RendererZoneName, cache, i);
        if (z->pass_index == b->pipeline_index && z->first_index == first) return z->name;
    }
    FormatArg args[3] = {fa_cstr(material_short_name(r, b->material)), fa_u32(b->pipeline_index), fa_u32(b->first_index)};
    // The key holds only pipeline and first index, so the name keeps the short material name of
    // the first record that created it; the ".rest" form uses only the first two arguments.
    RendererZoneName z = {b->pipeline_index, first, large ? zone_format(r, "m.%#%.%", args, 3) : zone_format(r, "m.%#%.rest", args, 2)};
    dyn_array_append(cache, &z, sizeof z);
    return z.name;
}

// "b.%#%" of a shader pipeline record, formatted on first use.
static const char* pipeline_zone_name(RendererState* r, u32 pipeline_index) {
    DynArray* cache = &r->frame->pipeline_zones;
    // The cache grows with null entries up to the index, and a name is formatted the first time
    // its slot is found empty.
    while (cache->count <= pipeline_index) {
        const char* none = nullptr;
        dyn_array_append(cache, &none, sizeof none);
    }
    const char** slot = DYN_ARRAY_AT(const char*, cache, pipeline_index);
    if (!*slot) {
        const RendererShaderRecord* rec = renderer_shader_record(r, pipeline_index);
        FormatArg args[2] = {fa_cstr(rec ? rec->name : ""), fa_u32(pipeline_index)};
        *slot = zone_format(r, "b.%#%", args, 2);
    }
    return *slot;
}

// The once-per-run report of the opaque draw records of at least 30000 triangles.
static void draw_report(RendererState* r) {
    // Records with zero instances or under 30000 triangles are skipped; record_opaque calls this
    // only at level 2 and only once, guarded by draw_report_done.
    const RendererBucketTable* t = &r->draw_tables->buckets;
    const RendererDrawBucket* b = (const RendererDrawBucket*)t->records;
    for (u32 i = 0; i < t->count; ++i) {
        const u64 tris = record_triangles(&b[i]);
        if (!b[i].count || tris < 30000) continue;
        LOG_INFO("rendering", "gpu_profile draw: %#%.% order % extra % tris/inst % inst % tris %",
                 fa_cstr(material_short_name(r, b[i].material)), fa_u32(b[i].pipeline_index), fa_u32(b[i].first_index),
                 fa_i32(b[i].order), fa_u32(b[i].extra_pass), fa_u32(b[i].index_count / 3), fa_u32(b[i].count), fa_u64(tris));
    }
}

// At level 1 a zone name is given only when the pipeline changes, at level 2 every record gets its
// material zone, and any other level gives null.
static const char* opaque_zone(void* user, const RendererDrawBucket* b, b32 pipeline_changed) {
    RendererState* r = (RendererState*)user;
    const u32 level = gpu_level();
    if (level == 1) return pipeline_changed ? pipeline_zone_name(r, b->pipeline_index) : nullptr;
    if (level == 2) return renderer_material_zone_name(r, b);
    return nullptr;
}

static void record_opaque(RendererState* r, const RendererDrawDesc* d, const f32 clear[4], const RendererRecordContext* base) {
    RendererFrameState* f = r->frame;
    // When profiling is on, the pass is split into zones: the background runs under
    // "g.opaque.sky", and later splits come through renderer_pass_zone while this flag is set.
    f->opaque_zoning = gpu_level() != 0;
    gpu_scope_begin(f->opaque_zoning ? "g.opaque.sky" : "g.opaque");
    // A depth prepass without normals has already cleared the HDR color, and a depth-primed lit
    // pass must keep the prepass depth: with keep_contents 0, depth_prepass 1 and prepass_normals
    // 0, only depth is cleared here.
    b32 prepass_cleared = r->depth_prepass && !r->prepass_normals;
    b32 clear_color = !d->keep_contents && !prepass_cleared;
    b32 clear_depth = !d->keep_contents && !r->depth_primed_lit_pass;
    begin_hdr_pass(r, clear_color, clear_depth, clear);
    if (phase_active(r, RENDERER_PHASE_HDR_BACKGROUND)) renderer_run_phase(r, RENDERER_PHASE_HDR_BACKGROUND, base);
    if (gpu_level() == 2 && !f->draw_report_done) {
        f->draw_report_done = 1;
        draw_report(r);
    }
    renderer_draw_opaque_buckets(r, f->opaque_zoning ? opaque_zone : nullptr, r);
    if (phase_active(r, RENDERER_PHASE_HDR_OPAQUE)) renderer_run_phase(r, RENDERER_PHASE_HDR_OPAQUE, base);
    // Closes whichever zone the splits left open and reopens an empty pass under "g.opaque.close",
    // so the shared end-of-pass and end-of-zone calls below stay balanced.
    if (f->opaque_zoning) {
        gpu_end_pass();
        gpu_scope_end();
        gpu_scope_begin("g.opaque.close");
        begin_hdr_pass(r, 0, 0, clear);
        f->opaque_zoning = 0;
    }
    gpu_end_pass();
    gpu_scope_end();
}

static void record_scene_copy(RendererState* r) {
    // The copy target must be set again every frame, since renderer_record_frame resets it to 0 at
    // the end.
    u64 target = r->frame->scene_color_copy_target;
    if (!target) return;
    gpu_scope_begin("g.scene_copy");
    GpuPassDesc p = {};
    p.render_target = target;
    p.load_color = 1;
    p.load_depth = 1;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(GpuPipeline{(u32)r->blit_pipeline, (u32)(r->blit_pipeline >> 32)});
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = renderer_frame_texture_of(hdr_attachment(r, 0));
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_scope_end();
    // The copy is moved to the shader-read state so the later transparent draws can sample it.
    gpu_texture_transition(gpu_get_render_target_texture(target, 0), GPU_USAGE_SHADER_READ);
}

// Carries the renderer and the base context through the untyped callback argument of the
// transparent draw list.
struct TransparentFeatures {
    RendererState* r;
    const RendererRecordContext* base;
};

static void run_transparent_features(void* user) {
    TransparentFeatures* t = (TransparentFeatures*)user;
    if (phase_active(t->r, RENDERER_PHASE_HDR_TRANSPARENT)) renderer_run_phase(t->r, RENDERER_PHASE_HDR_TRANSPARENT, t->base);
}

static void record_transparent(RendererState* r, const RendererRecordContext* base) {
    gpu_scope_begin("g.transparent");
    // The resolve happens before the pass opens, when transparent draws or any depth-reading
    // transparent feature need scene depth.
    if (renderer_transparent_reads_depth(r) || transparent_feature_wants(r, 1)) resolve_depth(r);
    static const f32 k_none[4] = {};
    begin_hdr_pass(r, 0, 0, k_none);
    // The transparent draws follow their sort order; the features run before the first draw that
    // carries a projection override, or after the last draw when none does.
    TransparentFeatures tf = {r, base};
    renderer_draw_transparent_list(r, run_transparent_features, &tf);
    gpu_end_pass();
    gpu_scope_end();
}

static void record_after_resolve(RendererState* r, const RendererRecordContext* base) {
    RendererRecordContext c = *base;
    // Features here get the post size and the camera's own matrix instead of the scene parameters'
    // matrix.
    renderer_get_post_size(r, &c.width, &c.height);
    if (r->frame->has_camera) memcpy(c.view_proj, r->frame->camera.view_proj.m, sizeof c.view_proj);
    // With TAAU the aux slots take HDR attachments 1, 4, 5 and 3, slot 0 taking attachment 3 only
    // under temporal_option_3; with a G-buffer only attachments 1 and 2 are passed, and otherwise
    // all stay 0.
    if (r->taau_enabled) {
        if (r->temporal_option_3) c.post_aux[0] = hdr_attachment(r, 3);
        c.post_aux[1] = hdr_attachment(r, 1);
        c.post_aux[2] = hdr_attachment(r, 4);
        c.post_aux[3] = hdr_attachment(r, 5);
        c.post_aux[4] = hdr_attachment(r, 3);
    } else if (r->gbuffer_enabled) {
        c.post_aux[1] = hdr_attachment(r, 1);
        c.post_aux[2] = hdr_attachment(r, 2);
    }
    if (phase_reads_depth(r, RENDERER_PHASE_AFTER_RESOLVE)) resolve_depth(r);
    c.scene_depth = hdr_depth(r);
    renderer_run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, &c);
}

static void record_final_inputs(RendererState* r) {
    RendererFrameState* f = r->frame;
    // The grade LUT is baked again on every recording from the current post settings.
    f->grade.texture = r->grade_lut;
    f->grade.pipeline = r->grade_lut_pipeline;
    RendererGradeInput grade;
    renderer_grade_input(&grade, &f->post_settings);
    renderer_grade_lut_bake(&f->grade, &grade);
    // This runs after the after-resolve phase, so a sharpen mode a feature set there is dropped
    // when there is no TAAU and the render scale is below 1.
    if (!r->taau_enabled && renderer_render_scale(r) < 1.0f) f->final_sharpen_mode = 0;
    f->final_depth = hdr_depth(r);
    // With several samples, a final material that isn't standard forces a resolve; the standard
    // material uses the HDR depth only if some step already resolved it, and otherwise the default
    // depth target's depth.
    if (r->sample_count > 1) {
        if (!renderer_final_material_is_standard(r)) {
            resolve_depth(r);
        } else if (!f->depth_resolved) {
            f->final_depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->default_depth_target));
        }
    }
    f->final_velocity = r->gbuffer_enabled ? hdr_attachment(r, 1) : r->black_texture;
}

// Bits with a zero high half, such as a debug_view left at 0, are never live; otherwise the
// texture must still have a description.
static b32 renderer_frame_texture_live(u64 bits) {
    GpuTextureInfo info;
    return (bits >> 32) != 0 && gpu_get_texture_desc(renderer_frame_texture_of(bits), &info);
}

static void record_final_and_overlay(RendererState* r, const RendererRecordContext* base) {
    RendererFrameState* f = r->frame;
    gpu_scope_begin("g.final+overlay");
    begin_output_pass(r);
    // A live debug view replaces the post color as the final input, and it or view modes 1 to 3
    // select raw display.
    b32 debug = renderer_frame_texture_live(f->debug_view);
    f->final_input = debug ? f->debug_view : r->post_color;
    u32 mode = r->view_mode;
    f->final_raw_display = debug || (mode >= 1 && mode <= 3);
    // Overlay features draw inside the open output pass at display pixel size and may split it
    // through renderer_overlay_zone or leave it through renderer_overlay_suspend and
    // renderer_overlay_resume.
    if (phase_active(r, RENDERER_PHASE_OVERLAY)) {
        RendererRecordContext c = *base;
        display_pixels(r, &c.width, &c.height);
        if (f->has_camera) memcpy(c.view_proj, f->camera.view_proj.m, sizeof c.view_proj);
        f->overlay_active = 1;
        f->overlay_zoning = gpu_level() == 2;
        renderer_run_phase(r, RENDERER_PHASE_OVERLAY, &c);
        // The phase must end resumed; otherwise the gpu_end_pass below would have no open pass to
        // end.
        KX_ASSERTF(!f->overlay_suspended, "assert triggered: renderer_overlay_suspend without renderer_overlay_resume");
        f->overlay_active = 0;
        f->overlay_zoning = 0;
    }
    gpu_end_pass();
    gpu_scope_end();
}

void renderer_record_frame(RendererState* r, const RendererDrawDesc* desc) {
    // Every lane meets here, after renderer_draw_frame's preparation; only the main lane then
    // records.
    barrier_all();
    if (!is_main_lane()) return;
    RendererFrameState* f = r->frame;
    RendererDrawDesc d = desc ? *desc : RendererDrawDesc{};

    record_setup(r);
    renderer_refresh_feature_outputs(r);
    record_exposure_and_lights(r, &d);
    record_display_size(r);
    record_uploads(r);
    record_view_constants(r);
    f->shadows_run = shadows_run(r);

    f32 clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // keep_contents leaves the clear value all zero; otherwise RGB goes from sRGB to linear and
    // alpha is used as given.
    if (!d.keep_contents) {
        for (u32 i = 0; i < 3; ++i) clear[i] = renderer_srgb_to_linear(d.clear_color[i]);
        clear[3] = d.clear_alpha;
    }
    RendererRecordContext base;
    base_context(r, &d, &base);

    if (phase_active(r, RENDERER_PHASE_BEFORE_SHADOWS)) {
        RendererRecordContext c = base;
        shadow_context(r, &c);
        renderer_run_phase(r, RENDERER_PHASE_BEFORE_SHADOWS, &c);
    }
    record_shadows(r, &base);
    if (phase_active(r, RENDERER_PHASE_AFTER_SHADOWS)) {
        RendererRecordContext c = base;
        shadow_context(r, &c);
        c.shadow_map = renderer_shadow_map_texture(r);
        renderer_run_phase(r, RENDERER_PHASE_AFTER_SHADOWS, &c);
    }
    if (r->depth_prepass) record_depth_prepass(r, &d, clear, &base);
    if (phase_active(r, RENDERER_PHASE_AFTER_DEPTH_PREPASS)) {
        RendererRecordContext c = base;
        // With normals and several samples, depth comes from the structure target; with a prepass
        // and one sample, from the HDR target; in any other case it stays 0.
        if (r->prepass_normals && r->sample_count > 1) {
            c.scene_depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->structure_target));
        } else if (r->depth_prepass && r->sample_count == 1) {
            c.scene_depth = hdr_depth(r);
        }
        if (r->prepass_normals) c.prepass_normals = gpu_texture_bits(gpu_get_render_target_texture(r->structure_target, 0));
        renderer_run_phase(r, RENDERER_PHASE_AFTER_DEPTH_PREPASS, &c);
    }
    // Evaluated before the opaque pass, from the counted transparent draws or any transparent
    // feature that wants to run.
    b32 transparent = !f->transparent_off && (f->transparent_draws > 0 || transparent_feature_wants(r, 0));
    record_opaque(r, &d, clear, &base);
    if (phase_active(r, RENDERER_PHASE_BEFORE_TRANSPARENT)) {
        RendererRecordContext c = base;
        if (phase_reads_depth(r, RENDERER_PHASE_BEFORE_TRANSPARENT)) resolve_depth(r);
        c.scene_depth = hdr_depth(r);
        renderer_run_phase(r, RENDERER_PHASE_BEFORE_TRANSPARENT, &c);
    }
    // The scene copy comes after the before-transparent phase, so the copied color includes what
    // that phase drew.
    record_scene_copy(r);
    if (transparent) record_transparent(r, &base);
    if (phase_active(r, RENDERER_PHASE_BEFORE_RESOLVE)) {
        RendererRecordContext c = base;
        if (phase_reads_depth(r, RENDERER_PHASE_BEFORE_RESOLVE)) resolve_depth(r);
        c.scene_depth = hdr_depth(r);
        c.scene_color = hdr_attachment(r, 0);
        renderer_run_phase(r, RENDERER_PHASE_BEFORE_RESOLVE, &c);
    }
    // Post color and sharpening are reset before the after-resolve phase; record_final_and_overlay
    // uses the post color whenever no debug view is live.
    r->post_color = hdr_attachment(r, 0);
    f->final_sharpen = 0.0f;
    f->final_sharpen_mode = 0;
    if (phase_active(r, RENDERER_PHASE_AFTER_RESOLVE)) record_after_resolve(r, &base);
    record_final_inputs(r);
    record_final_and_overlay(r, &base);
    // End-of-frame cleanup: transient targets close the frame, the copy target is dropped, and
    // in_draw_frame goes back to 0.
    renderer_transient_targets_end_frame(r);
    f->scene_color_copy_target = 0;
    r->in_draw_frame = 0;
}

// ---------------------------------------------------------------------------------------------
// Overlay suspension

u32 renderer_overlay_suspend(RendererState* r, u64* out_target) {
    // Allowed only during the overlay phase and not twice in a row; it ends the output pass so the
    // caller can record its own passes, and the target it reports is 0 for the swap chain.
    RendererFrameState* f = r->frame;
    if (!f->overlay_active || f->overlay_suspended) return 0;
    gpu_end_pass();
    f->overlay_suspended = 1;
    if (out_target) *out_target = r->has_output_target ? r->output_target : 0;
    return 1;
}

void renderer_overlay_resume(RendererState* r) {
    RendererFrameState* f = r->frame;
    // Reopens the output pass with both loads, so what the overlay drew before suspending is kept.
    KX_ASSERTF(f->overlay_suspended, "assert triggered: renderer_overlay_resume without renderer_overlay_suspend");
    begin_output_pass(r);
    f->overlay_suspended = 0;
}
