/*
 * Implements both faces of temporal anti-aliasing at the render size, plus the Halton jitter that
 * both temporal faces share. At creation it chooses once between the GPU layer's hardware
 * upscaler, run at native size, and a software path. The software path has two ping-pong history
 * targets, a full-screen "taa" resolve and an optional "cas" compute sharpen. Each frame,
 * taa_jitter fixes the jitter and which history is written, both from frame_counter; taa_resolve
 * then blends into that target while sampling the other, and advances the counter. history_valid
 * is cleared by create, resize and taa_history_reset, and its absence makes the next resolve start
 * from an empty history.
 */
#include "engine/rendering/features/temporal/taa.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "lib/log.h"

// Handles are kept as u64 bits; these unpack the low and high 32-bit halves into the GPU layer's
// handle structs.
static GpuTexture taa_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static GpuPipeline taa_pipeline(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }

// Each base-b digit of i is added times a weight that shrinks by 1/base per digit, mirroring the
// digits behind the point: i = 5 in base 2 (101) gives 0.5 + 0 + 0.125 = 0.625, and i = 0 gives 0.
f32 temporal_radical_inverse(u32 i, u32 base) {
    f32 inverse = 1.0f / (f32)base, weight = inverse, result = 0.0f;
    while (i > 0) {
        result += (f32)(i % base) * weight;
        i /= base;
        weight *= inverse;
    }
    return result;
}

void temporal_jitter(u32 counter, u32 phases, u32 width, u32 height, f32* projection, f32* jitter_x, f32* jitter_y) {
    // Index 0 is skipped because its radical inverse is 0 in both bases, and phases 0 pins the
    // index at 1. Counter 0 gives hx = 0.5 and hy = 1/3, so the jitter is (0, -0.167).
    u32 i = (phases ? counter % phases : 0) + 1;
    f32 hx = temporal_radical_inverse(i, 2), hy = temporal_radical_inverse(i, 3);
    *jitter_x = hx - 0.5f;
    *jitter_y = hy - 0.5f;
    // The offset is (2h - 1) / size: counter 0 at 1080 rows gives -1/3 / 1080, so element 9 rises
    // by about 0.000309. A zero size counts as 1 so nothing divides by zero.
    if (projection) {
        projection[8] -= (2.0f * hx - 1.0f) / (f32)(width ? width : 1);
        projection[9] -= (2.0f * hy - 1.0f) / (f32)(height ? height : 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Resources

static b32 make_native_upscaler(TaaState* t) {
    // Native resolution means the render and output sizes are both the history size. The
    // motion-vector scales are half the size with x negated: 1920x1080 gives -960 and 540.
    GpuTemporalUpscalerDesc d = {};
    d.render_width = d.output_width = t->width;
    d.render_height = d.output_height = t->height;
    d.output_format = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.depth_inverted = 1;
    d.mv_scale_x = -0.5f * (f32)t->width;
    d.mv_scale_y = 0.5f * (f32)t->height;
    t->hardware_upscaler = gpu_make_temporal_upscaler(&d);
    // The returned handle counts as made only when its upper 32 bits are nonzero.
    t->hardware_in_use = t->hardware_upscaler > 0xFFFFFFFFull;
    return t->hardware_in_use;
}

// Two history targets share the resolve pipeline's single colour format, so one can be written
// while the other is sampled. The sharpened output exists only with sharpening on, in the RGBA16F
// format that the "cas" image binding declares.
static void make_targets(TaaState* t) {
    for (u32 i = 0; i < 2; ++i) {
        GpuRenderTargetDesc d = {};
        d.label = "taa history";
        d.width = t->width;
        d.height = t->height;
        d.color_attachment_count = 1;
        d.mip_levels = 1;
        d.sample_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
        t->history[i] = gpu_make_render_target(&d);
    }
    if (t->sharpening_on) {
        GpuStorageTextureDesc s = {};
        s.kind = GPU_TEXTURE_KIND_2D;
        s.format = GPU_TEXTURE_FORMAT_RGBA16F;
        s.width = t->width;
        s.height = t->height;
        s.label = "taa: cas_out";
        t->sharpened_output = gpu_texture_bits(gpu_make_storage_texture(&s));
    }
}

// History targets are destroyed unconditionally, the sharpened output only when present, and every
// handle is zeroed.
static void destroy_targets(TaaState* t) {
    for (u32 i = 0; i < 2; ++i) {
        gpu_destroy_render_target(t->history[i]);
        t->history[i] = 0;
    }
    if (t->sharpened_output) gpu_destroy_texture(taa_texture(t->sharpened_output));
    t->sharpened_output = 0;
}

// The order of the "taa" texture declarations fixes the slots that taa_resolve fills: current,
// history, velocity, depth, reactive. "cas" runs 8x8 threads per group, matching the group count
// in sharpen.
static void taa_make_pipelines(TaaState* t) {
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_R11G11B10F};
    GpuPipelineDesc g;
    builtin_fullscreen_desc(&g, "taa", formats, 1);
    builtin_graphics_uniform(&g, "_Params", TAA_PARAMS_SIZE);
    builtin_graphics_texture(&g, "current", 0);
    builtin_graphics_texture(&g, "history", 0);
    builtin_graphics_texture(&g, "velocity", 0);
    builtin_graphics_texture(&g, "depth", 1);
    builtin_graphics_texture(&g, "reactive", 0);
    builtin_graphics_sampler(&g, GPU_SAMPLER_LINEAR);
    t->resolve_pipeline = gpu_pipeline_bits(gpu_make_pipeline(&g));
    GpuComputePipelineDesc c;
    builtin_compute_desc(&c, "cas", 8, 8, 1);
    builtin_compute_uniform(&c, "_Params", TAA_CAS_PARAMS_SIZE);
    builtin_compute_texture(&c, "color");
    builtin_compute_sampler(&c, GPU_SAMPLER_LINEAR);
    builtin_compute_image(&c, GPU_TEXTURE_FORMAT_RGBA16F);
    t->sharpen_pipeline = gpu_make_compute_pipeline(&c);
}

// Size-dependent targets are made first, then the pipelines, which do not depend on size and so
// survive resizes.
static void taa_make_software(TaaState* t) {
    make_targets(t);
    taa_make_pipelines(t);
}

void taa_create(TaaState* t, u32 width, u32 height, u32 jitter_phases, f32 sharpness, b32 sharpening_off, b32 hardware_not_requested) {
    // Zeroing first lets release and resize test handles and flags that a path never set.
    memset(t, 0, sizeof *t);
    t->width = width;
    t->height = height;
    // A phase count of 0 becomes 16, 300 becomes 256, and 20 stays 20.
    t->jitter_phases = jitter_phases == 0 ? TAA_DEFAULT_JITTER_PHASES : jitter_phases > TAA_MAX_JITTER_PHASES ? TAA_MAX_JITTER_PHASES : jitter_phases;
    t->sharpness = sharpness > 0.0f ? sharpness : 0.4f;
    t->sharpening_on = !sharpening_off;
    // The constants are stored in this order; taa_resolve reorders them into TaaParams.
    static const f32 k_constants[6] = {1.5f, 1.0f, 64.0f, 0.005f, 0.03125f, 0.125f};
    memcpy(t->resolve_constants, k_constants, sizeof k_constants);
    // The hardware path returns early, so the software targets and pipelines are never made
    // alongside it.
    if (!hardware_not_requested && gpu_temporal_upscaler_ready() && make_native_upscaler(t)) return;
    taa_make_software(t);
}

void taa_release(TaaState* t) {
    // Only the active path owns resources; with hardware in use, nothing software was made that
    // could be destroyed.
    if (t->hardware_in_use) {
        gpu_destroy_temporal_upscaler(t->hardware_upscaler);
        t->hardware_upscaler = 0;
        t->hardware_in_use = 0;
        return;
    }
    destroy_targets(t);
    gpu_destroy_pipeline(taa_pipeline(t->resolve_pipeline));
    gpu_destroy_compute_pipeline(t->sharpen_pipeline);
    t->resolve_pipeline = t->sharpen_pipeline = 0;
}

void taa_resize(TaaState* t, u32 width, u32 height) {
    // An unchanged size keeps the history valid.
    if (width == t->width && height == t->height) return;
    if (t->hardware_in_use) {
        gpu_destroy_temporal_upscaler(t->hardware_upscaler);
        t->hardware_upscaler = 0;
        t->hardware_in_use = 0;
        t->width = width;
        t->height = height;
        // The software path was never made while the hardware ran: make it now, so that the next
        // resolve has a history to draw into.
        if (!make_native_upscaler(t)) {
            LOG_WARN("features", "taa: hardware upscaler creation failed at %x%, software anti-aliasing instead", fa_u32(width),
                     fa_u32(height));
            taa_make_software(t);
        }
    } else {
        // On the software path only the targets depend on size, so the pipelines are kept.
        destroy_targets(t);
        t->width = width;
        t->height = height;
        make_targets(t);
    }
    t->history_valid = 0;
}

void taa_jitter(TaaState* t, f32* projection, f32* jitter_x, f32* jitter_y) {
    // This uses the counter of the frame about to be resolved; taa_resolve increments it
    // afterwards, so two calls in one frame give the same jitter.
    temporal_jitter(t->frame_counter, t->jitter_phases, t->width, t->height, projection, &t->jitter_x, &t->jitter_y);
    // Even counters write history[0] and odd ones history[1]; the resolve samples the other
    // target.
    t->history_index = t->frame_counter & 1;
    *jitter_x = t->jitter_x;
    *jitter_y = t->jitter_y;
}

void taa_history_reset(TaaState* t) {
    t->history_valid = 0;
    // Counter 0 restarts the Halton sequence at index 1 and sends the next write to history[0].
    t->frame_counter = 0;
}

// ---------------------------------------------------------------------------------------------
// Resolve

static u64 target_color(u64 target) { return gpu_texture_bits(gpu_get_render_target_texture(target, 0)); }

// Sharpens the resolved image into the storage texture, rounding the group count up: 1920x1080
// gives 240x135 groups. The transition lets later passes sample the result, which is returned in
// place of the resolve target.
static u64 sharpen(TaaState* t, u64 resolved) {
    f32 params[4] = {t->sharpness, 0, 0, 0};
    gpu_apply_compute_pipeline(t->sharpen_pipeline);
    gpu_apply_compute_uniforms(0, params, sizeof params);
    GpuComputeBindings b = {};
    b.texture_count = 1;
    b.textures[0] = taa_texture(resolved);
    b.image_count = 1;
    b.images[0] = GpuComputeImage{taa_texture(t->sharpened_output), 0};
    gpu_apply_compute_bindings(&b);
    gpu_dispatch((t->width + 7) / 8, (t->height + 7) / 8, 1);
    gpu_texture_transition(taa_texture(t->sharpened_output), GPU_USAGE_SHADER_READ);
    return t->sharpened_output;
}

u64 taa_resolve(TaaState* t, const TaaInputs* in) {
    // An exposure of 0 or less counts as 1. The ratio to the previous frame's multiplier is 1
    // after a reset; a previous value of 2 and a current value of 1 give 0.5.
    f32 a = in->exposure > 0.0f ? in->exposure : 1.0f;
    f32 ratio = t->history_valid && t->previous_exposure > 0.0f ? a / t->previous_exposure : 1.0f;
    t->previous_exposure = a;
    if (t->hardware_in_use) {
        // The hardware receives exposure relative to the value at the last reset: 2 at the reset
        // and 3 now give 1.5.
        if (!t->history_valid) t->reset_exposure = a;
        GpuTemporalUpscaleInputs u = {};
        u.color = taa_texture(in->color);
        u.depth = taa_texture(in->depth);
        u.motion_vectors = taa_texture(in->motion_vectors);
        u.jitter_x = t->jitter_x;
        u.jitter_y = t->jitter_y;
        u.reset = !t->history_valid;
        u.pre_exposure = a / t->reset_exposure;
        gpu_temporal_upscale(t->hardware_upscaler, &u);
        t->frame_counter++;
        t->history_valid = 1;
        return gpu_texture_bits(gpu_temporal_upscaler_value(t->hardware_upscaler));
    }
    // history_index was set by taa_jitter, so the target written this frame and the one sampled as
    // history alternate.
    u64 target = t->history[t->history_index & 1];
    u64 previous = t->history[(t->history_index & 1) ^ 1];
    // With no valid history, a pass with default settings is opened and closed on the older target
    // before it is sampled.
    if (!t->history_valid) {
        GpuPassDesc clear = {};
        clear.render_target = previous;
        gpu_begin_pass(&clear);
        gpu_end_pass();
    }
    TaaParams k = {};
    k.reset = t->history_valid ? 0.0f : 1.0f;
    // Entries 4 and 5 go first, then entries 0 to 3, giving the order that TaaParams lists.
    k.constants[0] = t->resolve_constants[4];
    k.constants[1] = t->resolve_constants[5];
    memcpy(&k.constants[2], t->resolve_constants, 4 * sizeof(f32));
    k.exposure_ratio = ratio;
    // This is taken before the increment below, so it matches the jitter taa_jitter returned this
    // frame.
    k.jitter_index = t->frame_counter % t->jitter_phases;
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(taa_pipeline(t->resolve_pipeline));
    gpu_apply_uniform_data(0, &k, sizeof k);
    GpuBindings b = {};
    // The slots follow the order taa_make_pipelines declared.
    b.texture_count = 5;
    b.textures[0] = taa_texture(in->color);
    b.textures[1] = taa_texture(target_color(previous));
    b.textures[2] = taa_texture(in->motion_vectors);
    b.textures[3] = taa_texture(in->depth);
    b.textures[4] = taa_texture(in->reactive);
    gpu_apply_bindings(&b);
    // Three vertices and one instance make a single full-screen draw.
    gpu_draw(3, 1);
    gpu_end_pass();
    t->frame_counter++;
    t->history_valid = 1;
    u64 result = target_color(target);
    return t->sharpening_on ? sharpen(t, result) : result;
}
