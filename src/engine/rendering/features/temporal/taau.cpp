/*
 * Upscales each frame from the render size to the output size, either through the GPU layer's
 * hardware temporal upscaler or through a software chain in a desktop or mobile variant chosen at
 * creation. A software frame runs depth scatter and dilation, then reactive-mask generation on
 * desktop only, then a luminance pyramid that feeds an exposure buffer. Depth clip follows
 * (compute on desktop, a graphics MRT pass on mobile), then locks, then a full-screen resolve into
 * one of two output-size MRT targets while the other serves as history. history_index and
 * dilated_index flip after each software frame, while history_valid and frame_counter drive resets
 * and jitter. Each frame calls taau_jitter before taau_upscale; create, resize, taau_try_hardware
 * and release rebuild or switch paths outside frames.
 */
#include "engine/rendering/features/temporal/taau.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/features/temporal/taa.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "lib/log.h"
#include "lib/stub.h"

// These unpack u64 handle bits into the GPU layer's structs; rt_color returns the bits of one
// colour attachment of a render target.
static GpuTexture taau_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static GpuPipeline taau_pipeline(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }
static u64 rt_color(u64 target, u32 attachment) { return gpu_texture_bits(gpu_get_render_target_texture(target, attachment)); }

u32 taau_jitter_phases(f32 s) {
    if (!(s > 0.0f) || s > 1.0f) s = 1.0f;
    u32 n = (u32)floorf(8.0f / (s * s) + 0.5f);
    return n > 8 ? n : 8;
}

// ---------------------------------------------------------------------------------------------
// Resources

static u64 storage_texture(u32 format, u32 w, u32 h, u32 mips, const char* label) {
    GpuStorageTextureDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = format;
    d.width = w;
    d.height = h;
    d.mip_count = mips;
    d.label = label;
    return gpu_texture_bits(gpu_make_storage_texture(&d));
}

// GPU-writable storage buffers use a 4-byte stride, the element size the pipelines declare for
// them.
static u64 taau_storage_buffer(u32 size, const char* label) {
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    b.size = size;
    b.stride = 4;
    b.label = label;
    return gpu_make_buffer(&b);
}

static u64 mrt(const char* label, u32 w, u32 h, const u32* formats, u32 count) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = w;
    d.height = h;
    d.color_attachment_count = count;
    d.mip_levels = 1;
    d.sample_count = 1;
    for (u32 i = 0; i < count; ++i) d.color_formats[i] = formats[i];
    return gpu_make_render_target(&d);
}

// The MRT targets and the pipelines that write them share these format tables, so the two always
// agree; the order fixes which attachment rt_color(target, i) reads.
static const u32 k_desktop_resolve_formats[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
static const u32 k_mobile_depthclip_formats[2] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8};
static const u32 k_mobile_resolve_formats[3] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_R8};

// Counts the levels of a full chain for the larger side: 1280 halves ten times down to 1, so
// 1280x720 gives 11 levels, and 1x1 gives 1.
static u32 luma_mip_count(u32 w, u32 h) {
    u32 m = w > h ? w : h, n = 0;
    while (m > 1) {
        m >>= 1;
        ++n;
    }
    return n + 1;
}

static void make_resources(TaauState* u) {
    u32 w = u->render_width, h = u->render_height;
    // The buffer holds 4 bytes per render pixel, so 1280x720 gives 3,686,400 bytes.
    u->recon_depth = taau_storage_buffer(4 * w * h, "taau recon-prev-depth");
    u->dilated[0] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: dilated[0]");
    u->dilated[1] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: dilated[1]");
    u->luma_mips = luma_mip_count(w, h);
    u->luma = storage_texture(GPU_TEXTURE_FORMAT_R32F, w, h, u->luma_mips, "taau: luma_mip");
    u->exposure_buffer = taau_storage_buffer(8, "taau exposure");
    u->new_locks = storage_texture(GPU_TEXTURE_FORMAT_R32F, w, h, 1, "taau: new_locks");
    // The mobile variant keeps its depth-clip output and its resolve history in MRT targets and
    // returns here, so the desktop-only textures stay zero; the release helpers skip zero handles.
    if (u->mobile_in_use) {
        for (u32 i = 0; i < 2; ++i) {
            u->mobile_depthclip[i] = mrt("taau mobile depthclip", w, h, k_mobile_depthclip_formats, 2);
            u->mobile_resolve[i] = mrt("taau mobile resolve mrt", u->output_width, u->output_height, k_mobile_resolve_formats, 3);
        }
        return;
    }
    u->dilated_reactive = storage_texture(GPU_TEXTURE_FORMAT_RGBA8, w, h, 1, "taau: dilated_reactive");
    u->gen_reactive = storage_texture(GPU_TEXTURE_FORMAT_RGBA8, w, h, 1, "taau: gen_reactive");
    u->prev_pre_alpha[0] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: prev_pre_alpha[0]");
    u->prev_pre_alpha[1] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: prev_pre_alpha[1]");
    u->prev_post_alpha[0] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: prev_post_alpha[0]");
    u->prev_post_alpha[1] = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: prev_post_alpha[1]");
    u->prepared = storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1, "taau: prepared");
    u->accumulation[0] = storage_texture(GPU_TEXTURE_FORMAT_R32F, w, h, 1, "taau: accumulation[0]");
    u->accumulation[1] = storage_texture(GPU_TEXTURE_FORMAT_R32F, w, h, 1, "taau: accumulation[1]");
    // Two output-size resolve targets exist: one is written each frame and the other is sampled as
    // history.
    for (u32 i = 0; i < 2; ++i) u->resolve[i] = mrt("taau resolve mrt", u->output_width, u->output_height, k_desktop_resolve_formats, 3);
}

// Each helper skips a zero handle and zeroes the field, so releasing either variant, or releasing
// twice, touches only what exists.
static void destroy_texture(u64* t) {
    if (*t) gpu_destroy_texture(taau_texture(*t));
    *t = 0;
}
static void destroy_target(u64* t) {
    if (*t) gpu_destroy_render_target(*t);
    *t = 0;
}
static void destroy_buffer(u64* b) {
    if (*b) gpu_destroy_buffer(*b);
    *b = 0;
}

// Lists the members of both variants; those the active variant never made are zero and skipped.
static void release_resources(TaauState* u) {
    destroy_buffer(&u->recon_depth);
    destroy_buffer(&u->exposure_buffer);
    u64* textures[] = {&u->dilated[0], &u->dilated[1], &u->luma, &u->new_locks, &u->dilated_reactive, &u->gen_reactive,
                       &u->prev_pre_alpha[0], &u->prev_pre_alpha[1], &u->prev_post_alpha[0], &u->prev_post_alpha[1],
                       &u->prepared, &u->accumulation[0], &u->accumulation[1]};
    for (u64* t : textures) destroy_texture(t);
    u64* targets[] = {&u->resolve[0], &u->resolve[1], &u->mobile_depthclip[0], &u->mobile_depthclip[1], &u->mobile_resolve[0],
                      &u->mobile_resolve[1]};
    for (u64* t : targets) destroy_target(t);
}

// ---------------------------------------------------------------------------------------------
// Pipelines

static u64 compute_pipeline(const char* name, u32 threads, u32 params, const char* const* textures, u32 texture_count,
                            u32 buffer_count, const u32* images, u32 image_count) {
    // Bindings are declared in a fixed order: uniforms, textures, a linear sampler only when there
    // are textures, storage buffers, then images. Buffer names come from k_buffers in order, so a
    // count of 1 binds "recon_prev_depth". compute_pass fills bindings in the same order, so
    // callers' arrays must follow this declaration.
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, name, threads, threads, 1);
    if (params) builtin_compute_uniform(&d, "_Params", params);
    for (u32 i = 0; i < texture_count; ++i) builtin_compute_texture(&d, textures[i]);
    if (texture_count) builtin_compute_sampler(&d, GPU_SAMPLER_LINEAR);
    static const char* const k_buffers[2] = {"recon_prev_depth", "exposure"};
    for (u32 i = 0; i < buffer_count; ++i) builtin_compute_storage_buffer(&d, k_buffers[i], 4);
    for (u32 i = 0; i < image_count; ++i) builtin_compute_image(&d, images[i]);
    return gpu_make_compute_pipeline(&d);
}

static u64 graphics_pipeline(const char* name, const u32* formats, u32 format_count, const char* const* buffers, u32 buffer_count,
                             const char* const* textures, u32 texture_count) {
    // Every graphics pipeline declares a TAAU_PARAMS_SIZE uniform block, and graphics_pass uploads
    // that many bytes from whatever params it is given.
    GpuPipelineDesc d;
    builtin_fullscreen_desc(&d, name, formats, format_count);
    builtin_graphics_uniform(&d, "_Params", TAAU_PARAMS_SIZE);
    for (u32 i = 0; i < buffer_count; ++i) builtin_graphics_buffer(&d, buffers[i], 4);
    for (u32 i = 0; i < texture_count; ++i) builtin_graphics_texture(&d, textures[i], 0);
    builtin_graphics_sampler(&d, GPU_SAMPLER_LINEAR);
    return gpu_pipeline_bits(gpu_make_pipeline(&d));
}

static void taau_make_pipelines(TaauState* u) {
    static const char* const scatter_in[2] = {"depth", "velocity"};
    static const u32 scatter_out[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
    u->compute[TAAU_SCATTER] = compute_pipeline("taau_scatter", 8, TAAU_SMALL_PARAMS_SIZE, scatter_in, 2, 1, scatter_out, 1);
    static const char* const color_in[1] = {"color"};
    static const u32 luma_out[2] = {GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F};
    // Only the first R32F image is declared, because the pyramid pass writes level 0 from the
    // colour.
    u->compute[TAAU_LUMAPYRAMID] = compute_pipeline("taau_lumapyramid", 8, 0, color_in, 1, 0, luma_out, 1);
    // Each level reads the level above as a storage image of its own.
    u->compute[TAAU_LUMADOWNSAMPLE] = compute_pipeline("taau_lumadownsample", 8, TAAU_SMALL_PARAMS_SIZE, nullptr, 0, 0, luma_out, 2);
    static const char* const luma_in[1] = {"luma_mip"};
    // Built by hand because it binds only the "exposure" buffer, and compute_pipeline would name a
    // single buffer "recon_prev_depth". It runs one thread and is dispatched as one group.
    GpuComputePipelineDesc e;
    builtin_compute_desc(&e, "taau_exposure", 1, 1, 1);
    builtin_compute_uniform(&e, "_Params", TAAU_SMALL_PARAMS_SIZE);
    builtin_compute_texture(&e, luma_in[0]);
    builtin_compute_sampler(&e, GPU_SAMPLER_LINEAR);
    builtin_compute_storage_buffer(&e, "exposure", 4);
    u->compute[TAAU_EXPOSURE] = gpu_make_compute_pipeline(&e);
    static const char* const lock_in[1] = {"prepared"};
    static const u32 lock_out[1] = {GPU_TEXTURE_FORMAT_R32F};
    u->compute[TAAU_LOCK] = compute_pipeline("taau_lock", 8, TAAU_SMALL_PARAMS_SIZE, lock_in, 1, 1, lock_out, 1);
    // Mobile stops here, leaving the desktop-only compute slots and the "taau" pipeline zero,
    // which release_pipelines skips.
    if (u->mobile_in_use) {
        static const char* const clip_buffers[2] = {"recon_prev_depth", "exposure"};
        static const char* const clip_in[6] = {"current", "dilated", "velocity", "reactive", "dilated_prev", "depthclip_prev"};
        u->mobile_depthclip_pipeline = graphics_pipeline("taau_depthclip_mobile", k_mobile_depthclip_formats, 2, clip_buffers, 2, clip_in, 6);
        static const char* const resolve_buffers[1] = {"exposure"};
        static const char* const resolve_in[8] = {"prepared", "history", "dilated", "dilated_reactive", "history_1", "history_2",
                                                  "new_locks", "luma_mip"};
        u->mobile_pipeline = graphics_pipeline("taau_mobile", k_mobile_resolve_formats, 3, resolve_buffers, 1, resolve_in, 8);
        return;
    }
    static const char* const tcr_in[5] = {"opaque", "color", "velocity", "prev_pre_alpha", "prev_post_alpha"};
    static const u32 tcr_out[3] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA16F};
    u->compute[TAAU_TCR_AUTOGEN] = compute_pipeline("taau_tcr_autogen", 8, TAAU_SMALL_PARAMS_SIZE, tcr_in, 5, 0, tcr_out, 3);
    static const char* const clip_in[6] = {"current", "dilated", "velocity", "reactive", "dilated_prev", "accumulation_prev"};
    static const u32 clip_out[3] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_R32F};
    // A buffer count of 2 binds both recon_prev_depth and exposure.
    u->compute[TAAU_DEPTHCLIP] = compute_pipeline("taau_depthclip", 8, TAAU_PARAMS_SIZE, clip_in, 6, 2, clip_out, 3);
    static const char* const resolve_buffers[1] = {"exposure"};
    static const char* const resolve_in[9] = {"prepared", "history", "dilated", "dilated_reactive", "history_1", "new_locks",
                                              "luma_mip", "history_2", "accumulation"};
    u->resolve_pipeline = graphics_pipeline("taau", k_desktop_resolve_formats, 3, resolve_buffers, 1, resolve_in, 9);
}

static void release_pipelines(TaauState* u) {
    // Walks every slot, including those the mobile variant never filled.
    for (u64& c : u->compute) {
        if (c) gpu_destroy_compute_pipeline(c);
        c = 0;
    }
    u64* graphics[] = {&u->resolve_pipeline, &u->mobile_depthclip_pipeline, &u->mobile_pipeline};
    for (u64* g : graphics) {
        if (*g) gpu_destroy_pipeline(taau_pipeline(*g));
        *g = 0;
    }
}

static void taau_make_software(TaauState* u) {
    // desktop_forced wins; otherwise mobile runs when requested or when stub_return_zero() returns
    // nonzero. The flag is set first because make_resources and taau_make_pipelines both branch on
    // it.
    u->mobile_in_use = u->desktop_forced ? 0 : (u->mobile_requested || stub_return_zero()) ? 1 : 0;
    make_resources(u);
    taau_make_pipelines(u);
}

static void release_software(TaauState* u) {
    release_resources(u);
    release_pipelines(u);
}

// The platform reports no dynamic render-size range, so the upscaler is made at the render size.
static b32 make_hardware(TaauState* u) {
    u->dynamic_range_supported = stub_return_zero();
    u->min_width = u->min_height = u->max_width = u->max_height = 0;
    // A ranged upscaler would be made at the maximum of its range, so that taau_resize can move
    // the render size inside that range without re-making it; otherwise the upscaler is made at
    // the current render size.
    b32 ranged = u->dynamic_range_supported && u->render_width >= u->min_width && u->render_width <= u->max_width &&
                 u->render_height >= u->min_height && u->render_height <= u->max_height;
    GpuTemporalUpscalerDesc d = {};
    d.render_width = ranged ? u->max_width : u->render_width;
    d.render_height = ranged ? u->max_height : u->render_height;
    d.output_width = u->output_width;
    d.output_height = u->output_height;
    d.output_format = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.depth_inverted = 1;
    // The motion-vector scales come from the render size, not the output size: 1280x720 gives -640
    // and 360.
    d.mv_scale_x = -0.5f * (f32)u->render_width;
    d.mv_scale_y = 0.5f * (f32)u->render_height;
    u->upscaler = gpu_make_temporal_upscaler(&d);
    // The upscaler counts as made only when the handle's upper 32 bits are nonzero. A failed
    // handle is zeroed, so release and later checks see nothing.
    u->hardware_in_use = u->upscaler > 0xFFFFFFFFull;
    if (!u->hardware_in_use) u->upscaler = 0;
    return u->hardware_in_use;
}

// Names the variant for the log lines.
static const char* variant_name(const TaauState* u) { return u->mobile_in_use ? "mobile" : "desktop"; }

static void store_sizes(TaauState* u, u32 rw, u32 rh, u32 ow, u32 oh) {
    u->render_width = rw;
    u->render_height = rh;
    u->output_width = ow;
    u->output_height = oh;
}

void taau_create(TaauState* u, const TaauCreateDesc* c) {
    memset(u, 0, sizeof *u);
    store_sizes(u, c->render_width, c->render_height, c->output_width, c->output_height);
    // A scale outside (0, 1] becomes 1, which gives 8 phases.
    u->render_scale = c->render_scale > 0.0f && c->render_scale <= 1.0f ? c->render_scale : 1.0f;
    u->jitter_phases = taau_jitter_phases(u->render_scale);
    u->sharpness = c->sharpness > 0.0f ? c->sharpness : 0.5f;
    u->hardware_not_requested = c->hardware_not_requested;
    u->mobile_requested = c->mobile;
    u->desktop_forced = c->desktop_forced;
    u->alternative_depth = c->alternative_depth;
    // The reason ends up as "not requested", as "unsupported" when the GPU layer has no upscaler
    // ready, or as "creation failed". It is logged only on the software path.
    const char* reason = "not requested";
    if (!u->hardware_not_requested) {
        reason = "unsupported";
        if (gpu_temporal_upscaler_ready()) {
            if (make_hardware(u)) {
                LOG_INFO("features", "taau: hardware upscaler %x% -> %x%, input range %x%..%x%", fa_u32(u->render_width),
                         fa_u32(u->render_height), fa_u32(u->output_width), fa_u32(u->output_height), fa_u32(u->min_width),
                         fa_u32(u->min_height), fa_u32(u->max_width), fa_u32(u->max_height));
                // Success returns before any software resource is made.
                return;
            }
            reason = "creation failed";
        }
    }
    taau_make_software(u);
    LOG_INFO("features", "taau: software % upscaler %x% -> %x% (hardware %)", fa_cstr(variant_name(u)), fa_u32(u->render_width),
             fa_u32(u->render_height), fa_u32(u->output_width), fa_u32(u->output_height), fa_cstr(reason));
}

void taau_release(TaauState* u) {
    // Only the active path's resources exist, so the hardware branch returns early.
    if (u->hardware_in_use) {
        gpu_destroy_temporal_upscaler(u->upscaler);
        u->upscaler = 0;
        u->hardware_in_use = 0;
        return;
    }
    release_software(u);
}

b32 taau_try_hardware(TaauState* u) {
    // Promotes a software instance to hardware. On failure, make_hardware leaves the upscaler zero
    // and the software resources untouched, and 0 is returned. On success the software resources
    // and pipelines are freed and the history restarts.
    if (u->hardware_in_use) return 1;
    if (!gpu_temporal_upscaler_ready() || !make_hardware(u)) return 0;
    release_software(u);
    u->history_valid = 0;
    return 1;
}

void taau_resize(TaauState* u, u32 rw, u32 rh, u32 ow, u32 oh) {
    // When all four sizes are unchanged, nothing is rebuilt and the history stays valid.
    if (rw == u->render_width && rh == u->render_height && ow == u->output_width && oh == u->output_height) return;
    // The scale uses widths only: 1280 over 1920 gives 0.667 and 18 phases, and an output width of
    // 0 counts as scale 1.
    f32 scale = ow ? (f32)rw / (f32)ow : 1.0f;
    u->render_scale = scale > 0.0f && scale <= 1.0f ? scale : 1.0f;
    u->jitter_phases = taau_jitter_phases(u->render_scale);
    if (u->hardware_in_use) {
        // The existing upscaler is kept only if it supports a range, the output size is unchanged
        // and the new render size lies inside that range. In that case only the render size is
        // stored.
        b32 in_range = u->dynamic_range_supported && ow == u->output_width && oh == u->output_height && rw >= u->min_width &&
                       rw <= u->max_width && rh >= u->min_height && rh <= u->max_height;
        if (in_range) {
            u->render_width = rw;
            u->render_height = rh;
        } else {
            gpu_destroy_temporal_upscaler(u->upscaler);
            u->upscaler = 0;
            u->hardware_in_use = 0;
            // The sizes are stored before make_hardware because it reads them.
            store_sizes(u, rw, rh, ow, oh);
            if (!make_hardware(u)) {
                taau_make_software(u);
                LOG_WARN("features", "taau: hardware upscaler creation failed %x% -> %x%, software % upscaler instead", fa_u32(rw),
                         fa_u32(rh), fa_u32(ow), fa_u32(oh), fa_cstr(variant_name(u)));
            }
        }
    } else {
        b32 promoted = 0;
        // A software instance first tries hardware at the new sizes.
        if (!u->hardware_not_requested && gpu_temporal_upscaler_ready()) {
            u32 old[4] = {u->render_width, u->render_height, u->output_width, u->output_height};
            store_sizes(u, rw, rh, ow, oh);
            if (make_hardware(u)) {
                // The software resources were made for the old sizes; release them as they are.
                release_software(u);
                promoted = 1;
                LOG_INFO("features", "taau: hardware upscaler %x% -> %x%", fa_u32(rw), fa_u32(rh), fa_u32(ow), fa_u32(oh));
            } else {
                // After a failed promotion the old sizes are put back, and the branch below then
                // re-makes the software resources at the new sizes.
                store_sizes(u, old[0], old[1], old[2], old[3]);
            }
        }
        if (!promoted) {
            // Only size-dependent resources are re-made; the pipelines and the mobile or desktop
            // choice are kept.
            release_resources(u);
            store_sizes(u, rw, rh, ow, oh);
            make_resources(u);
        }
    }
    u->history_valid = 0;
}

void taau_jitter(TaauState* u, f32* projection, f32* jitter_x, f32* jitter_y) {
    // Uses the same Halton jitter as taa but over the render size. The history index is advanced
    // by the software upscale itself, not here.
    temporal_jitter(u->frame_counter, u->jitter_phases, u->render_width, u->render_height, projection, &u->jitter_x, &u->jitter_y);
    *jitter_x = u->jitter_x;
    *jitter_y = u->jitter_y;
}

void taau_history_reset(TaauState* u) {
    u->history_valid = 0;
    u->frame_counter = 0;
}

// ---------------------------------------------------------------------------------------------
// Upscale

static void compute_pass(const TaauState* u, u32 pipeline, const void* params, u32 size, const u64* textures, u32 texture_count,
                         const u64* buffers, u32 buffer_count, const GpuComputeImage* images, u32 image_count, u32 x, u32 y) {
    // Bindings fill in the order compute_pipeline declared: textures, storage buffers, then
    // images. A size of 0 skips the uniform upload, as the luma pyramid pass does.
    gpu_apply_compute_pipeline(u->compute[pipeline]);
    if (size) gpu_apply_compute_uniforms(0, params, size);
    GpuComputeBindings b = {};
    for (u32 i = 0; i < texture_count; ++i) b.textures[b.texture_count++] = taau_texture(textures[i]);
    for (u32 i = 0; i < buffer_count; ++i) b.uav_buffers[b.uav_buffer_count++] = buffers[i];
    for (u32 i = 0; i < image_count; ++i) b.images[b.image_count++] = images[i];
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(x, y, 1);
}

static void graphics_pass(u64 pipeline, u64 target, const void* params, const u64* buffers, u32 buffer_count, const u64* textures,
                          u32 texture_count) {
    // Draws one full-screen triangle into the target; the buffers go into the srv_buffers list
    // ahead of the textures.
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(taau_pipeline(pipeline));
    gpu_apply_uniform_data(0, params, TAAU_PARAMS_SIZE);
    GpuBindings b = {};
    for (u32 i = 0; i < buffer_count; ++i) b.srv_buffers[b.srv_buffer_count++] = buffers[i];
    for (u32 i = 0; i < texture_count; ++i) b.textures[b.texture_count++] = taau_texture(textures[i]);
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
}

// Opens and closes a pass with default settings on the target before it is sampled as history.
static void clear_target(u64 target) {
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_end_pass();
}

static void to_read(u64 texture) { gpu_texture_transition(taau_texture(texture), GPU_USAGE_SHADER_READ); }
// Moves each of the target's first count attachments to shader-read.
static void attachments_to_read(u64 target, u32 count) {
    for (u32 i = 0; i < count; ++i) to_read(rt_color(target, i));
}
static GpuComputeImage image(u64 texture, u32 mip) { return GpuComputeImage{taau_texture(texture), mip}; }

static u64 upscale_hardware(TaauState* u, const TaauInputs* in, f32 a) {
    // Pre-exposure is relative to the exposure at the last reset; alternative_depth selects the
    // gbuffer depth in place of the scene depth.
    if (!u->history_valid) u->reset_exposure = a;
    GpuTemporalUpscaleInputs e = {};
    e.color = taau_texture(in->color);
    e.depth = taau_texture(u->alternative_depth ? in->gbuffer_depth : in->scene_depth);
    e.motion_vectors = taau_texture(in->motion_vectors);
    e.jitter_x = u->jitter_x;
    e.jitter_y = u->jitter_y;
    e.reset = !u->history_valid;
    e.pre_exposure = a / u->reset_exposure;
    gpu_temporal_upscale(u->upscaler, &e);
    u->frame_counter++;
    u->history_valid = 1;
    return gpu_texture_bits(gpu_temporal_upscaler_value(u->upscaler));
}

static u64 upscale_software(TaauState* u, const TaauInputs* in) {
    // Groups of 8x8 cover the render size, rounding up, so 1280x720 gives 160x90. c is the slot
    // written this frame and p the slot read as history; d is the dilated slot, tracked
    // separately.
    const u32 w = u->render_width, h = u->render_height, gx = (w + 7) / 8, gy = (h + 7) / 8;
    const u32 c = u->history_index & 1, p = c ^ 1, d = u->dilated_index & 1;
    const f32 reset = u->history_valid ? 0.0f : 1.0f;
    const b32 mobile = u->mobile_in_use;
    // On a reset, the previous slot's targets are emptied before being read as history. On mobile
    // that includes the depth-clip target, whose second attachment feeds the next depth clip.
    if (!u->history_valid) {
        if (mobile) clear_target(u->mobile_depthclip[p]);
        clear_target(mobile ? u->mobile_resolve[p] : u->resolve[p]);
    }

    // Depth reconstruction and dilation.
    gpu_buffer_barrier(u->recon_depth, GPU_USAGE_SHADER_READ);
    const u32 sizes[4] = {w, h, u->output_width, u->output_height};
    const u64 scatter_in[2] = {in->scene_depth, in->motion_vectors};
    const GpuComputeImage scatter_out[1] = {image(u->dilated[d], 0)};
    compute_pass(u, TAAU_SCATTER, sizes, sizeof sizes, scatter_in, 2, &u->recon_depth, 1, scatter_out, 1, gx, gy);
    gpu_buffer_barrier(u->recon_depth, GPU_USAGE_SHADER_READ);
    to_read(u->dilated[d]);

    // Reactive and transparency masks (desktop).
    if (!mobile) {
        const f32 tcr[4] = {0.05f, 1.0f, 1.0f, 0.9f};
        const u64 tcr_in[5] = {in->opaque, in->color, in->motion_vectors, u->prev_pre_alpha[p], u->prev_post_alpha[p]};
        // This writes gen_reactive and the slot-c prev_pre_alpha and prev_post_alpha while reading
        // slot p, so the next frame reads them as previous.
        const GpuComputeImage tcr_out[3] = {image(u->gen_reactive, 0), image(u->prev_pre_alpha[c], 0), image(u->prev_post_alpha[c], 0)};
        compute_pass(u, TAAU_TCR_AUTOGEN, tcr, sizeof tcr, tcr_in, 5, nullptr, 0, tcr_out, 3, gx, gy);
        to_read(u->gen_reactive);
        to_read(u->prev_pre_alpha[c]);
        to_read(u->prev_post_alpha[c]);
    }

    // Luminance pyramid and exposure.
    const GpuComputeImage level0[1] = {image(u->luma, 0)};
    // Level 0 comes from the frame colour, and each further level is downsampled from the one
    // above. Its size halves with a floor of 1 and its groups round up, so with w = 1280, level 3
    // is 160 wide and 20 groups. Every level moves to shader-read before the next pass.
    compute_pass(u, TAAU_LUMAPYRAMID, nullptr, 0, &in->color, 1, nullptr, 0, level0, 1, gx, gy);
    gpu_texture_transition_subresource(taau_texture(u->luma), 0, 1, GPU_USAGE_SHADER_READ);
    for (u32 i = 1; i < u->luma_mips; ++i) {
        const u32 source[4] = {i - 1, 0, 0, 0};
        const GpuComputeImage levels[2] = {image(u->luma, i - 1), image(u->luma, i)};
        u32 lw = (w >> i) > 0 ? w >> i : 1, lh = (h >> i) > 0 ? h >> i : 1;
        compute_pass(u, TAAU_LUMADOWNSAMPLE, source, sizeof source, nullptr, 0, nullptr, 0, levels, 2, (lw + 7) / 8, (lh + 7) / 8);
        gpu_texture_transition_subresource(taau_texture(u->luma), i, 1, GPU_USAGE_SHADER_READ);
    }
    // The exposure pass gets dt_ms, the reset flag and the index of the last mip (10 for
    // 1280x720), and writes the exposure buffer.
    const f32 exposure[4] = {in->dt_ms, reset, (f32)(u->luma_mips - 1), 0.0f};
    compute_pass(u, TAAU_EXPOSURE, exposure, sizeof exposure, &u->luma, 1, &u->exposure_buffer, 1, nullptr, 0, 1, 1);
    gpu_buffer_barrier(u->exposure_buffer, GPU_USAGE_SHADER_READ);

    TaauDepthClipParams clip = {};
    clip.render_width = w;
    clip.render_height = h;
    clip.near_plane = in->near_plane;
    clip.far_plane = in->far_plane;
    // The length of the vector (tan_x, 1, tan_y): tan_x 1 and tan_y 0 give about 1.414.
    clip.view_extent = sqrtf(in->tan_x * in->tan_x + 1.0f + in->tan_y * in->tan_y);
    clip.output_width = (f32)u->output_width;
    clip.output_height = (f32)u->output_height;
    clip.reset = reset;
    u64 prepared, dilated_reactive;
    // The mobile depth clip renders into the slot-c MRT and reads the previous slot's second
    // attachment; its two attachments become prepared and dilated_reactive. Desktop writes storage
    // images instead, and the resolve reads accumulation[c] again.
    if (mobile) {
        const u64 buffers[2] = {u->recon_depth, u->exposure_buffer};
        const u64 textures[6] = {in->color, u->dilated[d], in->motion_vectors, in->reactive, u->dilated[d ^ 1],
                                 rt_color(u->mobile_depthclip[p], 1)};
        graphics_pass(u->mobile_depthclip_pipeline, u->mobile_depthclip[c], &clip, buffers, 2, textures, 6);
        attachments_to_read(u->mobile_depthclip[c], 2);
        prepared = rt_color(u->mobile_depthclip[c], 0);
        dilated_reactive = rt_color(u->mobile_depthclip[c], 1);
    } else {
        // dilated[d ^ 1] holds last frame's dilation, since dilated_index flips after every
        // software frame.
        const u64 clip_in[6] = {in->color, u->dilated[d], in->motion_vectors, u->gen_reactive, u->dilated[d ^ 1], u->accumulation[p]};
        const u64 clip_buffers[2] = {u->recon_depth, u->exposure_buffer};
        const GpuComputeImage clip_out[3] = {image(u->prepared, 0), image(u->dilated_reactive, 0), image(u->accumulation[c], 0)};
        compute_pass(u, TAAU_DEPTHCLIP, &clip, sizeof clip, clip_in, 6, clip_buffers, 2, clip_out, 3, gx, gy);
        to_read(u->prepared);
        to_read(u->accumulation[c]);
        to_read(u->dilated_reactive);
        gpu_buffer_barrier(u->recon_depth, GPU_USAGE_SHADER_READ);
        prepared = u->prepared;
        dilated_reactive = u->dilated_reactive;
    }

    const u32 lock[4] = {w, h, 0, 0};
    const GpuComputeImage lock_out[1] = {image(u->new_locks, 0)};
    // The lock pass reads the prepared colour and recon_depth, and writes new_locks.
    compute_pass(u, TAAU_LOCK, lock, sizeof lock, &prepared, 1, &u->recon_depth, 1, lock_out, 1, gx, gy);
    to_read(u->new_locks);

    TaauResolveParams k = {};
    k.reset = reset;
    k.jitter_x = u->jitter_x;
    // The y jitter is passed in negated.
    k.minus_jitter_y = -u->jitter_y;
    k.phases = (f32)u->jitter_phases;
    k.exposure_ratio = u->exposure_ratio;
    // This is taken before the increment below, so it matches this frame's jitter.
    k.jitter_index = u->frame_counter % u->jitter_phases;
    u64 target;
    // The history's three attachments go into the slots the pipelines declared. The desktop order
    // puts new_locks and luma_mip between history_1 and history_2, and adds this frame's
    // accumulation.
    if (mobile) {
        target = u->mobile_resolve[c];
        const u64 history = u->mobile_resolve[p];
        const u64 textures[8] = {prepared,          rt_color(history, 0), u->dilated[d], dilated_reactive, rt_color(history, 1),
                                 rt_color(history, 2), u->new_locks,       u->luma};
        graphics_pass(u->mobile_pipeline, target, &k, &u->exposure_buffer, 1, textures, 8);
    } else {
        target = u->resolve[c];
        const u64 history = u->resolve[p];
        const u64 textures[9] = {prepared,    rt_color(history, 0), u->dilated[d], dilated_reactive,   rt_color(history, 1),
                                 u->new_locks, u->luma,             rt_color(history, 2), u->accumulation[c]};
        graphics_pass(u->resolve_pipeline, target, &k, &u->exposure_buffer, 1, textures, 9);
    }
    attachments_to_read(target, 3);
    u->frame_counter++;
    // Flipping history_index and dilated_index makes this frame's outputs the next frame's
    // history.
    u->history_index = p;
    u->dilated_index = d ^ 1;
    u->history_valid = 1;
    // Attachment 0 of the written target holds the upscaled colour.
    return rt_color(target, 0);
}

u64 taau_upscale(TaauState* u, const TaauInputs* in) {
    // An exposure of 0 or less counts as 1, and the ratio is 1 after a reset. The ratio is kept in
    // state for the software resolve parameters, while the hardware path uses the multiplier
    // itself.
    f32 a = in->exposure > 0.0f ? in->exposure : 1.0f;
    u->exposure_ratio = u->history_valid && u->previous_exposure > 0.0f ? a / u->previous_exposure : 1.0f;
    u->previous_exposure = a;
    return u->hardware_in_use ? upscale_hardware(u, in, a) : upscale_software(u, in);
}
