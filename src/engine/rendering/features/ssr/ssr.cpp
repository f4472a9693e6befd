// The feature "kx_ssr": screen-space reflections traced after the depth pre-pass of the G-buffer
// path against a half-resolution depth hierarchy, returning the previous frame's reflected colour;
// at the end of the frame it keeps a copy of the lit image and the view. Publishes "kx_ssr" and
// "_KxReflectionInput" (lighting slot 6). The pass state lives in post_ssr.
#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/log.h"
#include "lib/memory.h"

// Rounds a pixel count up to whole 8-wide thread groups: 100 pixels give (100 + 7) / 8 = 13
// groups, which cover 104 pixels.
static u32 ssr_groups(u32 size) { return (size + 7) / 8; }
// Gives the size of mip `level`, never below 1: 960 at level 2 gives 240, and 5 at level 3 gives 5
// >> 3 = 0, which is raised to 1.
static u32 ssr_level(u32 size, u32 level) { return (size >> level) > 0 ? size >> level : 1; }
// Appends a storage-image binding for one mip of texture bits t; the slot index is the running
// count, so the order of ssr_image calls sets the shader's image slots.
static void ssr_image(GpuComputeBindings* b, u64 t, u32 mip) { b->images[b->image_count++] = GpuComputeImage{post_texture(t), mip}; }
// Appends a sampled-texture binding; textures are counted apart from images, so each list keeps
// its own call order.
static void ssr_tex(GpuComputeBindings* b, u64 t) { b->textures[b->texture_count++] = post_texture(t); }

// Builds the pass for the current render size and the requested quality, then publishes the new
// output so "kx_ssr" follows every rebuild. Pipeline slots left at zero are skipped, so `required`
// holds exactly n packed handles. Called at creation, on resize and on a quality change.
static void ssr_rebuild(RendererState* r, SsrFeature* f) {
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    ssr_pass_build(&f->pass, w, h, f->high_quality);
    renderer_feature_publish(r, f->feature, "kx_ssr", f->pass.output);
    u32 n = 0;
    for (u32 i = 0; i < SSR_PIPELINE_COUNT; ++i)
        if (f->pass.pipelines[i]) f->required[n++] = f->pass.pipelines[i];
    renderer_feature_require(r, f->feature, nullptr, 0, f->required, n);
}

// Uses the first projection parameter when the pointer is non-null and the value is positive;
// otherwise it falls back to 2.0.
static f32 ssr_projection_value(RendererState* r) {
    const f32* p = renderer_projection_params(r);
    return p && p[0] > 0.0f ? p[0] : 2.0f;
}

// The trace of this frame; 0 when nothing was recorded.
static b32 ssr_trace(RendererState* r, SsrFeature* f, const RendererRecordContext* c) {
    SsrPassState* s = &f->pass;
    // Returns before any dispatch when the view, the depth, the normals or the pass output is
    // missing, so the caller publishes a zeroed input instead.
    if (!c->view || !c->scene_depth || !c->prepass_normals || !s->output) return 0;
    // The path follows s->quality as stored in the built pass, not f->high_quality. In low quality
    // only the first three pipeline slots are checked.
    b32 high = s->quality;
    u32 count = high ? (u32)SSR_PIPELINE_COUNT : 3u;
    // A single pipeline that is not ready skips the whole frame, so the chain is never only partly
    // dispatched.
    for (u32 i = 0; i < count; ++i)
        if (!post_compute_ready(s->pipelines[i])) return 0;
    f32 projection = ssr_projection_value(r);
    u32 w = s->width, h = s->height, hw = s->half_width, hh = s->half_height;

    // The 32-byte downsample block; flag, separate and the last word stay zero.
    struct { u32 hw, hh, w, h, flag, separate; f32 projection, zero; } down = {hw, hh, w, h, 0, 0, projection, 0};
    GpuComputeBindings b = {};
    // Writes mip 0 of the depth hierarchy and the half-size normals from the full-size depth and
    // normals.
    ssr_image(&b, s->hiz, 0);
    ssr_image(&b, s->normals_half, 0);
    ssr_tex(&b, c->scene_depth);
    ssr_tex(&b, c->prepass_normals);
    ssr_tex(&b, c->prepass_normals);  // the normal texture also serves as "smoothness"
    // Runs over the half-size grid: hw 960 gives 120 groups.
    post_dispatch(s->pipelines[SSR_DOWNSAMPLE], &down, sizeof down, &b, ssr_groups(hw), ssr_groups(hh), 1);

    // Fills the remaining hierarchy mips in order, because each one reads the mip before it.
    if (high) {
        // Mip i reads mip i-1, which is named in the push block. With hw 960 at i = 3 the mip is
        // 120 wide, so 15 groups.
        for (u32 i = 1; i < s->hiz_mips; ++i) {
            u32 hiz[4] = {i - 1, 0, 0, 0};
            b = GpuComputeBindings{};
            ssr_image(&b, s->hiz, i);
            ssr_tex(&b, s->hiz);
            post_dispatch(s->pipelines[SSR_HIZ], hiz, sizeof hiz, &b, ssr_groups(ssr_level(hw, i)), ssr_groups(ssr_level(hh, i)), 1);
        }
    }

    // The matrices come from the frame's main view; c->view is only tested for null.
    const RendererView* v = &r->frame->main_view;
    SsrTraceParams t;
    // Zeroing first leaves every field that is not set below, padding included, at zero.
    memset(&t, 0, sizeof t);
    // 64 bytes are the 16 floats of a 4x4 matrix.
    memcpy(t.proj, v->jittered_proj.m, 64);
    mat4 inv = mat4_inverse(&v->jittered_proj);
    memcpy(t.inv_proj, inv.m, 64);
    memcpy(t.view, v->view.m, 64);
    const f32 origin[3] = {(f32)v->origin[0], (f32)v->origin[1], (f32)v->origin[2]};
    // Maps this frame's view to the view-projection and origin that ssr_record_keep stored when it
    // kept the last image.
    mat4 reproject = ssr_reprojection(s->prev_view_proj, s->prev_origin, origin, &v->jittered_view_proj);
    memcpy(t.reproject, reproject.m, 64);
    t.half_width = hw, t.half_height = hh, t.hiz_mips = s->hiz_mips, t.high_quality = high;
    t.steps = ssr_step_count(f->params.max_steps, high);
    t.depth_tolerance = f->params.depth_tolerance;
    t.fade_in = f->params.fade_in;
    t.fade_out = f->params.fade_out;
    f32 exposure = renderer_get_exposure(r);
    // Relates the current exposure to the one stored with the kept image: 2.0 now against 1.0 then
    // gives 2.0. It is 1.0 while no positive exposure has been stored.
    t.exposure_ratio = s->prev_exposure > 0.0f ? exposure / s->prev_exposure : 1.0f;
    t.max_distance = f->params.max_distance;
    // prev_valid is cleared by every history reset and set again only by ssr_record_keep.
    t.prev_available = s->prev_valid;
    t.four = 4;
    t.roughness_cutoff = f->params.roughness_cutoff;
    b = GpuComputeBindings{};
    ssr_image(&b, s->trace, 0);
    ssr_image(&b, s->confidence, 0);
    // The kept image: the colour attachment of last_frame, which ssr_record_keep copies the scene
    // colour into.
    ssr_tex(&b, gpu_texture_bits(gpu_get_render_target_texture(s->last_frame, 0)));
    ssr_tex(&b, s->hiz);
    ssr_tex(&b, s->normals_half);
    // Traces at half size into the trace and confidence images.
    post_dispatch(s->pipelines[SSR_TRACE], &t, sizeof t, &b, ssr_groups(hw), ssr_groups(hh), 1);

    // Resolves at full size. In high quality it writes mip 0 of the chain for filtering; in low
    // quality it writes straight into the output, which ends the chain.
    struct { u32 w, h, hw, hh; f32 projection; u32 zero[3]; } resolve = {w, h, hw, hh, projection, {0, 0, 0}};
    b = GpuComputeBindings{};
    ssr_image(&b, high ? s->chain : s->output, 0);
    ssr_tex(&b, c->scene_depth);
    ssr_tex(&b, c->prepass_normals);
    ssr_tex(&b, s->hiz);
    ssr_tex(&b, s->normals_half);
    ssr_tex(&b, s->trace);
    post_dispatch(s->pipelines[SSR_RESOLVE], &resolve, sizeof resolve, &b, ssr_groups(w), ssr_groups(h), 1);

    if (high) {
        // Each chain mip k is made from the chain itself, with k in the push block: for w 1920 and
        // k = 2 the mip is 480 wide, so 60 groups.
        for (u32 k = 1; k < s->result_mips; ++k) {
            u32 filter[4] = {ssr_level(w, k), ssr_level(h, k), k, 0};
            b = GpuComputeBindings{};
            ssr_image(&b, s->chain, k);
            ssr_tex(&b, s->chain);
            post_dispatch(s->pipelines[SSR_FILTER], filter, sizeof filter, &b, ssr_groups(filter[0]), ssr_groups(filter[1]), 1);
        }
        // Builds the output from the chain up to mip result_mips - 1, the confidence, the normals
        // and the depth.
        struct { u32 w, h, separate, last_mip; f32 cutoff, projection; u32 zero[2]; } composite = {
            w, h, 0, s->result_mips - 1, f->params.roughness_cutoff, projection, {0, 0}};
        b = GpuComputeBindings{};
        ssr_image(&b, s->output, 0);
        ssr_tex(&b, s->chain);
        ssr_tex(&b, s->confidence);
        ssr_tex(&b, c->prepass_normals);
        ssr_tex(&b, c->prepass_normals);
        ssr_tex(&b, c->scene_depth);
        post_dispatch(s->pipelines[SSR_COMPOSITE], &composite, sizeof composite, &b, ssr_groups(w), ssr_groups(h), 1);
    }
    return 1;
}

// Sets "_KxReflectionInput" every frame. When the trace did not run, the block stays zeroed
// (texture 0, prev_available 0) rather than keeping last frame's values.
static void ssr_record_trace(RendererState* r, const RendererRecordContext* c, void* user) {
    SsrFeature* f = (SsrFeature*)user;
    SsrInput in = {};
    if (ssr_trace(r, f, c)) {
        in.prev_available = f->pass.prev_valid;
        in.texture = gpu_get_bindless_index(post_texture(f->pass.output));
        // Inverse full render size, 1/1920 for a width of 1920.
        in.inv_width = 1.0f / (f32)f->pass.width;
        in.inv_height = 1.0f / (f32)f->pass.height;
        in.roughness_cutoff = f->params.roughness_cutoff;
    }
    renderer_set_uniforms(r, f->feature, "_KxReflectionInput", &in, sizeof in);
}

// Runs before resolve, when the scene colour holds this frame's lit image. It copies that image
// into last_frame and stores the view-projection, origin and exposure that the next frame's trace
// reprojects from.
static void ssr_record_keep(RendererState* r, const RendererRecordContext* c, void* user) {
    SsrFeature* f = (SsrFeature*)user;
    SsrPassState* s = &f->pass;
    // When the scene colour is not ready, nothing is stored, so the older image and prev_valid
    // stay as they were.
    if (!s->output || !s->last_frame || !gpu_texture_is_ready(post_texture(c->scene_color))) return;
    gpu_copy_texture(gpu_get_render_target_texture(s->last_frame, 0), post_texture(c->scene_color));
    const RendererView* v = &r->frame->main_view;
    memcpy(s->prev_view_proj, v->jittered_view_proj.m, 64);
    // Stored as f32, the same narrowing ssr_trace applies to the current origin before
    // ssr_reprojection.
    for (u32 i = 0; i < 3; ++i) s->prev_origin[i] = (f32)v->origin[i];
    s->prev_exposure = renderer_get_exposure(r);
    s->prev_valid = 1;
}

static void ssr_resize(RendererState* r, const RendererResizeInfo*, void* user) { ssr_rebuild(r, (SsrFeature*)user); }

// Levels 2 and above select the high path: level 1 gives low, level 3 gives high. The pass is
// rebuilt at once.
static void ssr_quality(RendererState* r, u32 level, void* user) {
    SsrFeature* f = (SsrFeature*)user;
    f->high_quality = level >= 2;
    ssr_rebuild(r, f);
}

// Any reset reason clears prev_valid; the kept image stays but is reported as unavailable until
// the next keep.
static void ssr_history_reset(RendererState*, u32, void* user) { ((SsrFeature*)user)->pass.prev_valid = 0; }

// Reports only the enabled flag, which is set to 1 at creation.
static b32 ssr_ready(void* user) { return ((SsrFeature*)user)->enabled; }

// Releases the pass textures, then the pipelines, then the feature memory; f must not be used
// afterwards.
static void ssr_destroy(RendererState*, void* user) {
    SsrFeature* f = (SsrFeature*)user;
    ssr_pass_release(&f->pass);
    ssr_pipelines_release(&f->pass);
    allocator_free(f->allocator, f);
}

// Refuses before allocating anything unless the G-buffer path is on and the depth pre-pass target
// has normals; the handle is then 0.
RendererFeatureHandle renderer_ssr_add(RendererState* r, Allocator* a, const SsrParams* params) {
    RendererPassTargetDesc t;
    renderer_phase_target_desc(&t, r, RENDERER_PHASE_DEPTH_PREPASS);
    if (!renderer_gbuffer_enabled(r) || !t.prepass_normals) {
        LOG_ERROR("features",
                  "renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode: init the renderer with "
                  "gbuffer_enabled, depth_prepass and prepass_normals");
        return 0;
    }
    SsrFeature* f = (SsrFeature*)allocator_alloc(a, sizeof(SsrFeature), 16, 1);
    f->allocator = a;
    f->enabled = 1;
    // The parameters are copied, so the caller's struct need not outlive the call.
    if (params) f->params = *params;
    else ssr_params_default(&f->params);

    RendererFeatureDesc d = {};
    d.name = "kx_ssr";
    d.user = f;
    // The trace needs only depth, normals and the kept image, so it records right after the depth
    // pre-pass. The keep records before resolve, once this frame is lit.
    d.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = ssr_record_trace;
    d.record[RENDERER_PHASE_BEFORE_RESOLVE] = ssr_record_keep;
    d.flags = RENDERER_FEATURE_READS_DEPTH | RENDERER_FEATURE_READS_NORMALS | RENDERER_FEATURE_READS_SCENE_COLOR;
    d.resize = ssr_resize;
    d.history_reset = ssr_history_reset;
    d.destroy = ssr_destroy;
    d.quality = ssr_quality;
    d.ready = ssr_ready;
    d.outputs[0] = RendererFeatureOutputDesc{"kx_ssr", 0, 3};
    d.lighting_slots = 64;
    d.order = -1000000;
    f->feature = renderer_add_feature(r, &d);
    // On failure to register, the pass and pipelines are released and the memory freed;
    // ssr_rebuild has not run yet.
    if (!f->feature) {
        ssr_pass_release(&f->pass);
        ssr_pipelines_release(&f->pass);
        allocator_free(a, f);
        return 0;
    }
    // The first build waits for registration because publishing and requiring pipelines both need
    // f->feature.
    ssr_rebuild(r, f);
    return f->feature;
}
