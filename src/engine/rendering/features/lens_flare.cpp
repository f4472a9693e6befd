/*
 * Screen-space lens flare. The sun, plus any extra sources, is projected to NDC and faded near the
 * screen edges. Each frame, a compute pass reads the scene depth and writes a per-source state
 * into a storage buffer, and a fullscreen pipeline then draws every element for every source
 * additively into an R11G11B10F target smaller than the post size. lf_record sets the result as
 * _KxLensFlareInput and publishes it as "kx_lens_flare". The previous frame's visible mask decides
 * which source states the occlusion pass resets. The quality level picks the target divisor and
 * the occlusion sample count.
 */
#include "engine/rendering/features/lens_flare.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

LensFlareParams* lens_flare_params_default(LensFlareParams* out) {
    // Leaves element_count at 0, so lf_ready and lf_passes draw nothing until elements are given.
    memset(out, 0, sizeof *out);
    out->intensity = 1.0f;
    out->occlusion_radius = 0.018f;
    out->edge_fade_start = 1.1f;
    out->edge_fade_end = 1.8f;
    return out;
}

// Copies everything as given and only cuts an element count above the limit, logging it.
void lens_flare_sanitize(LensFlareParams* out, const LensFlareParams* in) {
    *out = *in;
    if (out->element_count > LENS_FLARE_MAX_ELEMENTS) {
        LOG_ERROR("features", "lens flare: % elements, the limit is %", fa_u32(out->element_count), fa_u32(LENS_FLARE_MAX_ELEMENTS));
        out->element_count = LENS_FLARE_MAX_ELEMENTS;
    }
}

static f32 lf_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void lens_flare_project(LensFlareProjected* out, const LensFlareParams* p, const LensFlareSource* sources, u32 count,
                        const f32 view_proj[16], const f32 origin[3], u32 view_width, u32 view_height) {
    memset(out, 0, sizeof *out);
    // out->count keeps every considered source, including those skipped below, which stay zeroed
    // and have their visible_mask bit clear.
    if (count > LENS_FLARE_MAX_SOURCES) count = LENS_FLARE_MAX_SOURCES;
    out->count = count;
    f32 l = 1.1f, h = 1.8f;
    // A fade range whose end does not exceed its start falls back to 1.1 to 1.8.
    if (p->edge_fade_end > p->edge_fade_start) l = p->edge_fade_start, h = p->edge_fade_end;
    f32 radius = 2.0f * (p->occlusion_radius > 0.0f ? p->occlusion_radius : 0.018f);
    // The doubled radius is scaled by height / width to give the horizontal margin in NDC. For
    // example, 0.018 becomes 0.036, and at 1920 x 1080 this gives 0.02025.
    f32 extent = radius * (f32)(view_height ? view_height : 1) / (f32)(view_width ? view_width : 1);
    for (u32 i = 0; i < count; ++i) {
        const LensFlareSource* s = &sources[i];
        f32 v[4] = {s->x, s->y, s->z, s->w};
        // w = 0 marks a direction (the sun), which the origin does not shift; other sources are
        // points taken relative to origin.
        if (s->w != 0.0f)
            for (u32 a = 0; a < 3; ++a) v[a] -= origin[a];
        f32 clip[4];
        for (u32 row = 0; row < 4; ++row)
            clip[row] = view_proj[row] * v[0] + view_proj[4 + row] * v[1] + view_proj[8 + row] * v[2] + view_proj[12 + row] * v[3];
        // Skips sources behind the camera or at its plane.
        if (clip[3] <= 1e-6f) continue;
        f32 nx = clip[0] / clip[3], ny = clip[1] / clip[3];
        f32 edge = fabsf(nx) > fabsf(ny) ? fabsf(nx) : fabsf(ny);
        // Smoothstep over the larger NDC axis. For example, edge 1.45 with a range of 1.1 to 1.8
        // gives k = 0.5 and f = 0.5, and sources at 1.8 or beyond are dropped.
        f32 k = lf_clamp((edge - l) / (h - l), 0.0f, 1.0f);
        k = k * k * (3.0f - 2.0f * k);
        if (k >= 1.0f) continue;
        f32 f = 1.0f - k;
        f32 c[3] = {s->red * f, s->green * f, s->blue * f};
        if (!(c[0] > 0.0f || c[1] > 0.0f || c[2] > 0.0f)) continue;
        // Unless off-screen sources are allowed, a source is kept only while it lies within the
        // margin beyond the screen edge: the horizontal margin in x and the unscaled radius in y.
        if (!p->allow_off_screen && (fabsf(nx) - extent >= 1.0f || fabsf(ny) - radius >= 1.0f)) continue;
        out->position[i][0] = nx;
        out->position[i][1] = ny;
        // Only point sources get a depth; directions get 0.
        out->position[i][2] = s->w != 0.0f ? clip[2] / clip[3] : 0.0f;
        for (u32 a = 0; a < 3; ++a) out->color[i][a] = c[a];
        out->fade[i] = f;
        out->visible_mask |= 1u << i;
    }
}

// The block is built as floats and then as u32. Source colours take four slots per source from 0.
// Element colour and rotation start at 32, position and sizes at 160, offset, falloff and shape at
// 288, and the integer shape and auto-rotate at 416. Aspect, source count and element count follow
// at 544, 546 and 547.
void lens_flare_draw_params(u32 out[LENS_FLARE_DRAW_PARAMS_SIZE / 4], const LensFlareParams* p, const LensFlareProjected* s, f32 aspect) {
    f32 w[LENS_FLARE_DRAW_PARAMS_SIZE / 4];
    memset(w, 0, sizeof w);
    memset(out, 0, LENS_FLARE_DRAW_PARAMS_SIZE);
    for (u32 i = 0; i < LENS_FLARE_MAX_SOURCES; ++i)
        for (u32 a = 0; a < 3; ++a) w[4 * i + a] = s->color[i][a];
    u32 n = p->element_count < LENS_FLARE_MAX_ELEMENTS ? p->element_count : LENS_FLARE_MAX_ELEMENTS;
    for (u32 e = 0; e < n; ++e) {
        const LensFlareElement* el = &p->elements[e];
        f32 in = el->intensity > 0.0f ? el->intensity : 0.0f;
        // sRGB colour is made linear and scaled by the element intensity; a negative intensity
        // gives black.
        w[32 + 4 * e + 0] = renderer_srgb_to_linear(el->color.r) * in;
        w[32 + 4 * e + 1] = renderer_srgb_to_linear(el->color.g) * in;
        w[32 + 4 * e + 2] = renderer_srgb_to_linear(el->color.b) * in;
        // Degrees to radians.
        w[32 + 4 * e + 3] = el->rotation * 0.017453292f;
        f32 a = el->aspect > 0.0f ? el->aspect : 1.0f;
        f32 shape1 = 0.0f, shape2 = 0.0f, rim_scale = 1.0f;
        switch (el->shape) {
            case LENS_FLARE_SHAPE_CIRCLE:
                shape1 = el->rim;
                if (el->rim > 0.0f) rim_scale = 1.1f;
                break;
            case LENS_FLARE_SHAPE_RING: shape1 = el->thickness; break;
            case LENS_FLARE_SHAPE_POLYGON:
                shape1 = lf_clamp(el->roundness, 0.0f, 1.0f);
                // Fewer than three sides counts as a hexagon.
                shape2 = (f32)(el->sides < 3 ? 6 : el->sides);
                break;
            case LENS_FLARE_SHAPE_STREAK:
                shape1 = el->thickness;
                shape2 = el->streak_falloff;
                break;
            default: break;
        }
        w[160 + 4 * e + 0] = el->position;
        w[160 + 4 * e + 1] = el->size * a;
        w[160 + 4 * e + 2] = el->size;
        w[160 + 4 * e + 3] = rim_scale;
        f32 offset = el->edge_offset > 0.0f ? el->edge_offset : 0.0f;
        w[288 + 4 * e + 0] = offset < 0.999f ? offset : 0.999f;
        // Falloff is clamped to 0..1 and mapped to exp((1 - falloff) * 4): falloff 1 gives 1, and
        // falloff 0 gives about 54.6.
        w[288 + 4 * e + 1] = expf((1.0f - lf_clamp(el->falloff, 0.0f, 1.0f)) * 4.0f);
        w[288 + 4 * e + 2] = shape1;
        w[288 + 4 * e + 3] = shape2;
    }
    // The integer fields are written after the float copy so the copy does not overwrite them.
    memcpy(out, w, sizeof w);
    for (u32 e = 0; e < n; ++e) {
        out[416 + 4 * e] = p->elements[e].shape;
        out[416 + 4 * e + 1] = p->elements[e].auto_rotate ? 1 : 0;
    }
    memcpy(&out[544], &aspect, 4);
    out[546] = s->count;
    out[547] = n;
}

// On consecutive frames, only sources that just became visible are reset. For example, a previous
// mask of 0b011 and a current mask of 0b110 give 0b100. After a gap or with no history, every
// source is reset.
u32 lens_flare_reset_mask(u32 has_prev, u32 prev_frame, u32 prev_visible, u32 frame, u32 visible) {
    if (has_prev && frame == prev_frame + 1) return visible & ~prev_visible;
    return 0xffffffffu;
}

// ---------------------------------------------------------------------------------------------
// Resources

static u32 lf_reduced(u32 size, u32 divisor) { return size / divisor > 0 ? size / divisor : 1; }

static void lf_make_gpu(LensFlareFeature* f) {
    GpuRenderTargetDesc t = {};
    t.label = "lens flare";
    // The target is the post size divided by the quality divisor, with each side at least 1.
    t.width = lf_reduced(f->width, f->divisor);
    t.height = lf_reduced(f->height, f->divisor);
    t.color_attachment_count = 1;
    t.mip_levels = 1;
    t.sample_count = 1;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    f->target = gpu_make_render_target(&t);

    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    // One state record per source, written by the occlusion pass and read by the draw's vertex
    // stage.
    b.size = LENS_FLARE_MAX_SOURCES * LENS_FLARE_STATE_STRIDE;
    b.stride = LENS_FLARE_STATE_STRIDE;
    b.allow_readback = 1;
    b.label = "lens flare state";
    f->state_buffer = gpu_make_buffer(&b);

    static const char* const names[2] = {"lens_flare_occlusion", "lens_flare_occlusion_r32f"};
    for (u32 i = 0; i < 2; ++i) {
        GpuComputePipelineDesc d;
        builtin_compute_desc(&d, names[i], 8, 1, 1);
        builtin_compute_uniform(&d, "_Params", LENS_FLARE_OCCLUSION_PARAMS_SIZE);
        builtin_compute_storage_buffer(&d, "state", LENS_FLARE_STATE_STRIDE);
        builtin_compute_texture(&d, "depth");
        // The two occlusion pipelines differ only here: index 0 samples a depth texture, and index
        // 1 samples an r32f depth copy.
        d.texture_bindings.items[0].is_depth = i == 0;
        builtin_compute_sampler(&d, GPU_SAMPLER_NEAREST);
        f->occlusion[i] = gpu_make_compute_pipeline(&d);
        // The required list mirrors the occlusion handles so renderer_feature_require can track
        // them.
        f->required[i] = f->occlusion[i];
    }
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_R11G11B10F};
    GpuPipelineDesc d;
    builtin_fullscreen_desc(&d, "lens_flare", formats, 1);
    builtin_graphics_uniform(&d, "_Params", LENS_FLARE_DRAW_PARAMS_SIZE);
    // The draw reads its parameters and the source state in the vertex stage.
    d.uniform_blocks.items[0].stage = GPU_STAGE_VERTEX;
    builtin_graphics_buffer(&d, "state", LENS_FLARE_STATE_STRIDE);
    d.srv_buffers.items[0].stage = GPU_STAGE_VERTEX;
    // Additive blend (one, one), so every element instance adds onto the target.
    d.blend = GpuBlendState{1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
    f->draw = gpu_make_pipeline(&d);
}

// Works on partly made state and zeroes the handles, so it is also the failure path of
// renderer_lens_flare_add.
static void lf_release(LensFlareFeature* f) {
    if (f->target) gpu_destroy_render_target(f->target);
    if (f->state_buffer) gpu_destroy_buffer(f->state_buffer);
    f->target = f->state_buffer = 0;
    for (u32 i = 0; i < 2; ++i) post_compute_release(&f->occlusion[i]);
    if (f->draw.gen) gpu_destroy_pipeline(f->draw);
    f->draw = GpuPipeline{};
}

static u64 lf_texture(const LensFlareFeature* f) { return gpu_texture_bits(gpu_get_render_target_texture(f->target, 0)); }
// Republished after every resize or divisor change, since the render target's texture may change
// with its size.
static void lf_publish(RendererState* r, LensFlareFeature* f) { renderer_feature_publish(r, f->feature, "kx_lens_flare", lf_texture(f)); }

static void lf_resize_target(LensFlareFeature* f) {
    gpu_resize_render_target(f->target, lf_reduced(f->width, f->divisor), lf_reduced(f->height, f->divisor));
}

// ---------------------------------------------------------------------------------------------
// Recording

// The sun's colour dimmed by the height fog along the sun direction.
static f32 lf_fog_transmittance(RendererState* r, const Camera* camera, f32 vertical) {
    // Gives 1, no dimming, when there is no height fog feature, it is disabled, or it has no
    // parameters.
    RendererFeatureHandle h = renderer_find_feature(r, "kx_height_fog");
    RendererFeatureSlot* s = h ? renderer_feature_slot(r, h) : nullptr;
    const HeightFogParams* fog = renderer_height_fog_params(r);
    if (!s || s->disabled || !fog) return 1.0f;
    f32 start = fog->start_distance > 0.0f ? fog->start_distance : 0.0f;
    f32 length = fog->max_distance - start > 0.0f ? fog->max_distance - start : 0.0f;
    // Integrates the fog density from the camera height, raised by the start distance along the
    // sun's vertical component, over the distance up to the fog's maximum.
    f32 depth = height_fog_optical_depth(&fog->density, camera->pos.y + start * vertical, vertical, length);
    f32 t = expf(-depth), floor = 1.0f - fog->max_opacity;
    // Transmittance never drops below 1 - max_opacity; for example, a max_opacity of 0.8 keeps at
    // least 0.2 of the sun colour.
    return t > floor ? t : floor;
}

static b32 lf_passes(LensFlareFeature* f, const LensFlareProjected* s, u64 depth, b32 r32f, u32 frame, b32 gbuffer, f32 aspect) {
    const LensFlareParams* p = &f->params;
    // Nothing is drawn, and the history is left untouched, when intensity or elements are missing,
    // there is no depth, or no source survived projection.
    if (!(p->intensity > 0.0f) || p->element_count == 0 || !depth || !s->visible_mask) return 0;
    if (!post_compute_ready(f->occlusion[0]) || !post_compute_ready(f->occlusion[1]) ||
        gpu_pipeline_state(f->draw) != GPU_PIPELINE_READY)
        return 0;
    u32 reset = lens_flare_reset_mask(f->has_prev, f->prev_frame, f->prev_visible, frame, s->visible_mask);

    u32 occ[LENS_FLARE_OCCLUSION_PARAMS_SIZE / 4] = {};
    memcpy(occ, s->position, sizeof s->position);
    occ[32] = s->count;
    occ[33] = f->samples;
    // A frame index that cycles from 0 to 7.
    occ[34] = frame & 7;
    // Bit 0 flags that a G-buffer is in use; bit 1 allows off-screen sources.
    occ[35] = (gbuffer ? 1u : 0u) | (p->allow_off_screen ? 2u : 0u);
    occ[36] = reset;
    occ[37] = s->visible_mask;
    f32 radius = p->occlusion_radius > 0.0f ? p->occlusion_radius : 0.018f;
    memcpy(&occ[40], &aspect, 4);
    memcpy(&occ[41], &radius, 4);
    GpuComputeBindings b = {};
    b.uav_buffers[b.uav_buffer_count++] = f->state_buffer;
    b.textures[b.texture_count++] = post_texture(depth);
    // One 8-wide group per eight sources; index 1 is the r32f variant.
    post_dispatch(f->occlusion[r32f ? 1 : 0], occ, sizeof occ, &b, (s->count + 7) / 8, 1, 1);
    // The draw below reads the state the occlusion pass has just written, so the buffer must be
    // made readable first.
    gpu_buffer_barrier(f->state_buffer, GPU_USAGE_SHADER_READ);

    u32 draw[LENS_FLARE_DRAW_PARAMS_SIZE / 4];
    lens_flare_draw_params(draw, p, s, aspect);
    GpuPassDesc pass = {};
    pass.render_target = f->target;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(f->draw);
    gpu_apply_uniform_data(0, draw, sizeof draw);
    GpuBindings gb = {};
    gb.srv_buffers[gb.srv_buffer_count++] = f->state_buffer;
    gpu_apply_bindings(&gb);
    // Six vertices per instance, with one instance for each element of each source.
    gpu_draw(6, p->element_count * s->count);
    gpu_end_pass();
    // History is updated only on frames that actually drew, which feeds the next reset mask.
    f->prev_visible = s->visible_mask;
    f->prev_frame = frame;
    f->has_prev = 1;
    return 1;
}

static void lf_record(RendererState* r, const RendererRecordContext* c, void* user) {
    LensFlareFeature* f = (LensFlareFeature*)user;
    // Input for when nothing is drawn: zero intensity and texture -1.
    LensFlareInput in = {0.0f, -1, {0, 0}};
    if (c->view) {
        LensFlareSource sources[LENS_FLARE_MAX_SOURCES] = {};
        RendererMainLightInput sun;
        renderer_sun_input(&sun, r);
        const f32* d = sun.direction;
        f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Slot 0 is always the sun, but it gets a colour only when enabled and valid; otherwise it
        // stays black and lens_flare_project skips it.
        if (!f->params.sun_disabled && sun.valid && len > 0.0f) {
            LensFlareSource* s = &sources[0];
            // The flare sits opposite the light's travel direction. With w left at 0, it is
            // projected as a direction.
            s->x = -d[0] / len, s->y = -d[1] / len, s->z = -d[2] / len;
            f32 dim = lf_fog_transmittance(r, c->view, s->y);
            s->red = sun.color[0] * sun.intensity * dim;
            s->green = sun.color[1] * sun.intensity * dim;
            s->blue = sun.color[2] * sun.intensity * dim;
        }
        u32 count = 1;
        // Extra sources fill the slots after the sun until the source limit is reached.
        for (u32 i = 0; i < f->extra_count && count < LENS_FLARE_MAX_SOURCES; ++i, ++count) sources[count] = f->extra[i];
        const f32 origin[3] = {0, 0, 0};
        LensFlareProjected projected;
        lens_flare_project(&projected, &f->params, sources, count, c->view_proj, origin, c->width, c->height);
        // Prefers the r32f depth copy in post_aux[0] when there is one, and picks the matching
        // occlusion pipeline.
        b32 r32f = c->post_aux[0] != 0;
        u64 depth = r32f ? c->post_aux[0] : c->scene_depth;
        f32 vw = (f32)(c->width ? c->width : 1), vh = (f32)(c->height ? c->height : 1);
        // Both sides are at least 1, so the aspect is always finite.
        f32 aspect = (vw < 1 ? 1 : vw) / (vh < 1 ? 1 : vh);
        if (lf_passes(f, &projected, depth, r32f, c->frame, renderer_gbuffer_enabled(r), aspect)) {
            in.intensity = f->params.intensity;
            in.texture = (i32)gpu_get_bindless_index(post_texture(lf_texture(f)));
        }
    }
    renderer_set_uniforms(r, f->feature, "_KxLensFlareInput", &in, sizeof in);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

static b32 lf_ready(void* user) {
    LensFlareFeature* f = (LensFlareFeature*)user;
    return f->params.intensity > 0.0f && f->params.element_count != 0;
}

static void lf_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    LensFlareFeature* f = (LensFlareFeature*)user;
    // Follows the post size; the target is resized only when it changes, but it is republished
    // either way.
    if (info->post_width != f->width || info->post_height != f->height) {
        f->width = info->post_width;
        f->height = info->post_height;
        lf_resize_target(f);
    }
    lf_publish(r, f);
}

static void lf_quality(RendererState* r, u32 level, void* user) {
    LensFlareFeature* f = (LensFlareFeature*)user;
    // Level 0 gives divisor 4 and 16 samples; levels 1 and 2 give divisor 2 and 32 samples; level
    // 3 and above give divisor 2 and 64 samples.
    u32 divisor = level == 0 ? 4 : 2;
    f->samples = level == 0 ? 16 : level >= 3 ? 64 : 32;
    if (divisor != f->divisor) {
        f->divisor = divisor;
        lf_resize_target(f);
    }
    lf_publish(r, f);
}

// Clears the history, so the next drawn frame resets every source state.
static void lf_history_reset(RendererState*, u32, void* user) { ((LensFlareFeature*)user)->has_prev = 0; }

static void lf_destroy(RendererState*, void* user) {
    LensFlareFeature* f = (LensFlareFeature*)user;
    lf_release(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_lens_flare_add(RendererState* r, Allocator* a, const LensFlareParams* params) {
    KX_ASSERTF(is_main_thread(), "assert triggered: renderer_lens_flare_add: main thread only");
    LensFlareFeature* f = (LensFlareFeature*)allocator_alloc(a, sizeof(LensFlareFeature), 16, 1);
    f->allocator = a;
    if (params) lens_flare_sanitize(&f->params, params);
    else lens_flare_params_default(&f->params);
    // Starts at the divisor and sample count that quality levels 1 and 2 would set.
    f->divisor = 2;
    f->samples = 32;
    renderer_get_post_size(r, &f->width, &f->height);
    lf_make_gpu(f);

    RendererFeatureDesc d = {};
    d.name = "kx_lens_flare";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = lf_record;
    d.flags = RENDERER_FEATURE_READS_DEPTH;
    d.resize = lf_resize;
    d.history_reset = lf_history_reset;
    d.destroy = lf_destroy;
    d.quality = lf_quality;
    d.ready = lf_ready;
    d.outputs[0] = RendererFeatureOutputDesc{"kx_lens_flare", 0, 3};
    d.order = 1000003;
    f->feature = renderer_add_feature(r, &d);
    if (!f->feature) {
        lf_release(f);
        allocator_free(a, f);
        return 0;
    }
    // Ties the feature to one graphics pipeline and the two occlusion compute pipelines.
    renderer_feature_require(r, f->feature, &f->draw, 1, f->required, 2);
    lf_publish(r, f);
    return f->feature;
}

LensFlareFeature* renderer_set_lens_flare(RendererState* r, const LensFlareParams* params) {
    // Returns null when no lens flare feature is registered. With null params it returns the
    // feature unchanged; otherwise the whole parameter set is replaced through
    // lens_flare_sanitize.
    LensFlareFeature* f = (LensFlareFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_lens_flare"));
    if (!f || !params) return f;
    lens_flare_sanitize(&f->params, params);
    return f;
}
