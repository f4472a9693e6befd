/*
 * Builds a bloom texture from the post input and hands it to later shading as a bindless index in
 * the "_KxBloomInput" block. A chain of R11G11B10F targets at half or quarter of the post size is
 * blurred down level by level, then upsampled back to level 0. Resize and quality changes rebuild
 * the chain, and each rebuild is followed by a publish so that "kx_bloom" names the new result.
 * When bloom is off, the block is still set each frame with texture -1.
 */
#include "engine/rendering/features/feature_bloom.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/memory.h"

static const char* const k_bloom_pipeline_names[4] = {"bloom_prefilter", "bloom_blur_h", "bloom_blur_v", "bloom_upsample"};

// Handles are stored as u64, with the first field in the low 32 bits and the second in the high 32
// bits.
static GpuTexture bloom_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static GpuPipeline bloom_pipeline(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }

// A base of 960 x 540 halves 9 times, giving 8 levels before the caps. Sides of 4 or less give one
// level, and the result is never 0.
u32 bloom_mip_count(u32 base_width, u32 base_height, u32 max_mip_count) {
    u32 m = base_width > base_height ? base_width : base_height;
    u32 n = 0;
    while (m > 1) {
        m >>= 1;
        ++n;
    }
    u32 count = n > 2 ? n - 1 : 1;
    if (count > max_mip_count) count = max_mip_count;
    if (count > BLOOM_MAX_MIPS) count = BLOOM_MAX_MIPS;
    return count ? count : 1;
}

// Below 1 the threshold goes through the sRGB decoding curve, and above that through a 2.2 power.
f32 bloom_threshold_linear(f32 t) {
    if (t <= 0.04045f) return t * 0.07739938f;
    if (t < 1.0f) return powf(t * 0.94786733f + 0.052132703f, 2.4f);
    return powf(t, 2.2f);
}

// Clamps to 0..1 and maps the result into 0.05..0.95; for example, 0.7 gives 0.68.
f32 bloom_scatter_blend(f32 scatter) {
    f32 s = scatter < 0.0f ? 0.0f : scatter > 1.0f ? 1.0f : scatter;
    return s * 0.9f + 0.05f;
}

// Dividing by the luminance leaves the tint's brightness at 1. A tint without positive luminance
// becomes white.
void bloom_tint_normalize(const f32 tint[3], f32 out[3]) {
    f32 luminance = 0.2126729f * tint[0] + 0.7151522f * tint[1] + 0.072175f * tint[2];
    for (u32 i = 0; i < 3; ++i) out[i] = luminance > 0.0f ? tint[i] / luminance : 1.0f;
}

// ---------------------------------------------------------------------------------------------
// The chain's targets and pipelines

static u32 level_size(u32 base, u32 level) { return (base >> level) > 0 ? base >> level : 1; }

static u64 make_level_target(const char* label, u32 width, u32 height) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = width;
    d.height = height;
    d.color_attachment_count = 1;
    d.mip_levels = 1;
    d.sample_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    return gpu_make_render_target(&d);
}

// A shift of 1 gives half and a shift of 2 gives quarter size, with each side at least 1. Level i
// is the base size shifted right by i.
static void build_chain(BloomFeature* f, u32 width, u32 height, b32 quarter) {
    f->width = width;
    f->height = height;
    u32 shift = quarter ? 2 : 1;
    f->base_width = (width >> shift) > 0 ? width >> shift : 1;
    f->base_height = (height >> shift) > 0 ? height >> shift : 1;
    f->mip_count = bloom_mip_count(f->base_width, f->base_height, f->max_mip_count);
    for (u32 i = 0; i < f->mip_count; ++i) {
        u32 w = level_size(f->base_width, i), h = level_size(f->base_height, i);
        f->down[i] = make_level_target("bloom: down", w, h);
        f->up[i] = make_level_target("bloom: up", w, h);
    }
}

static void destroy_chain(BloomFeature* f) {
    for (u32 i = 0; i < f->mip_count; ++i) {
        gpu_destroy_render_target(f->down[i]);
        gpu_destroy_render_target(f->up[i]);
        f->down[i] = f->up[i] = 0;
    }
}

// A rebuild keeps quarter resolution exactly when the old base was a quarter of the old size.
static void rebuild_chain(BloomFeature* f, u32 width, u32 height) {
    // The old mode is inferred from sizes: a 1920-wide image with a base of 480 stays quarter.
    b32 quarter = (f->width >> 2) == f->base_width;
    destroy_chain(f);
    build_chain(f, width, height, quarter);
}

static void bloom_make_pipelines(BloomFeature* f) {
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_R11G11B10F};
    static const u32 params[4] = {BLOOM_PREFILTER_PARAMS_SIZE, BLOOM_PASS_PARAMS_SIZE, BLOOM_PASS_PARAMS_SIZE, BLOOM_PASS_PARAMS_SIZE};
    for (u32 i = 0; i < 4; ++i) {
        GpuPipelineDesc d;
        builtin_fullscreen_desc(&d, k_bloom_pipeline_names[i], formats, 1);
        builtin_graphics_uniform(&d, "_Params", params[i]);
        builtin_graphics_texture(&d, "source", 0);
        if (i == BLOOM_UPSAMPLE) builtin_graphics_texture(&d, "lower", 0);
        builtin_graphics_sampler(&d, GPU_SAMPLER_LINEAR_CLAMP);
        f->pipelines[i] = gpu_pipeline_bits(gpu_make_pipeline(&d));
    }
}

static void bloom_release_gpu(BloomFeature* f) {
    destroy_chain(f);
    for (u32 i = 0; i < 4; ++i) gpu_destroy_pipeline(bloom_pipeline(f->pipelines[i]));
}

static u64 level_color(u64 target) { return gpu_texture_bits(gpu_get_render_target_texture(target, 0)); }
// With one level the upsample loop never runs, so the result is down[0].
static u64 chain_result(const BloomFeature* f) { return level_color(f->mip_count == 1 ? f->down[0] : f->up[0]); }

static void publish(RendererState* r, BloomFeature* f) { renderer_feature_publish(r, f->feature, "kx_bloom", chain_result(f)); }

// ---------------------------------------------------------------------------------------------
// Recording

static void bloom_pass(const BloomFeature* f, u32 pipeline, u64 target, const void* params, u32 size, u64 source, u64 lower) {
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(bloom_pipeline(f->pipelines[pipeline]));
    gpu_apply_uniform_data(0, params, size);
    GpuBindings b = {};
    b.textures[b.texture_count++] = bloom_texture(source);
    if (lower) b.textures[b.texture_count++] = bloom_texture(lower);
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
}

static u64 run_chain(const BloomFeature* f, u64 color, u32 width, u32 height, const PostProcessingParams* s) {
    f32 linear = bloom_threshold_linear(s->bloom_threshold);
    // The prefilter reads the input at its texel size (a zero size counts as 1), with the clamp,
    // the linear threshold and half that threshold.
    f32 prefilter[8] = {1.0f / (f32)(width ? width : 1), 1.0f / (f32)(height ? height : 1), s->bloom_clamp, linear, linear * 0.5f, 0, 0, 0};
    bloom_pass(f, BLOOM_PREFILTER, f->down[0], prefilter, sizeof prefilter, color, 0);
    // The horizontal pass reads down[i - 1] at that level's texel size into up[i], used as
    // scratch, and the vertical pass reads it back into down[i]. With 3 levels: down0 to up1 to
    // down1, then down1 to up2 to down2.
    for (u32 i = 1; i < f->mip_count; ++i) {
        f32 above[4] = {1.0f / (f32)level_size(f->base_width, i - 1), 1.0f / (f32)level_size(f->base_height, i - 1), 0, 0};
        bloom_pass(f, BLOOM_BLUR_H, f->up[i], above, sizeof above, level_color(f->down[i - 1]), 0);
        f32 own[4] = {1.0f / (f32)level_size(f->base_width, i), 1.0f / (f32)level_size(f->base_height, i), 0, 0};
        bloom_pass(f, BLOOM_BLUR_V, f->down[i], own, sizeof own, level_color(f->up[i]), 0);
    }
    f32 blend[4] = {bloom_scatter_blend(s->bloom_scatter), 0, 0, 0};
    // The deepest up target still holds scratch, so the level below it is read from down instead.
    // With 3 levels: down1 and down2 go into up1, then down0 and up1 go into up0.
    for (i32 i = (i32)f->mip_count - 2; i >= 0; --i) {
        u64 lower = (u32)i + 1 == f->mip_count - 1 ? f->down[i + 1] : f->up[i + 1];
        bloom_pass(f, BLOOM_UPSAMPLE, f->up[i], blend, sizeof blend, level_color(f->down[i]), level_color(lower));
    }
    return chain_result(f);
}

static void bloom_record(RendererState* r, const RendererRecordContext* c, void* user) {
    BloomFeature* f = (BloomFeature*)user;
    const PostProcessingParams* s = renderer_post_settings(r);
    BloomInput block = {};
    // -1 tells readers of the block that there is no bloom texture.
    block.texture = -1;
    if (f->enabled && s->bloom_intensity > 0.0f) {
        u64 result = run_chain(f, c->post_input, c->width, c->height, s);
        const f32 tint[3] = {s->bloom_tint.x, s->bloom_tint.y, s->bloom_tint.z};
        bloom_tint_normalize(tint, block.tint);
        block.intensity = s->bloom_intensity;
        block.texture = (i32)gpu_get_bindless_index(bloom_texture(result));
    }
    renderer_set_uniforms(r, f->feature, "_KxBloomInput", &block, sizeof block);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

static void bloom_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    BloomFeature* f = (BloomFeature*)user;
    if (info->post_width != f->width || info->post_height != f->height) rebuild_chain(f, info->post_width, info->post_height);
    publish(r, f);
}

static void bloom_quality(RendererState* r, u32 level, void* user) {
    BloomFeature* f = (BloomFeature*)user;
    // Levels 0 to 3 allow 4 to 7 levels; anything higher allows 7.
    u32 max = level <= 3 ? 4 + level : 7;
    if (max != f->max_mip_count) {
        f->max_mip_count = max;
        rebuild_chain(f, f->width, f->height);
    }
    publish(r, f);
}

static void bloom_destroy(RendererState*, void* user) {
    BloomFeature* f = (BloomFeature*)user;
    bloom_release_gpu(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_bloom_add(RendererState* r, Allocator* a, const RendererBloomDesc* desc) {
    BloomFeature* f = (BloomFeature*)allocator_alloc(a, sizeof(BloomFeature), 16, 1);
    f->allocator = a;
    f->enabled = 1;
    // A missing desc or a 0 gives a cap of 6. Quarter resolution only comes from a desc.
    u32 max = desc ? desc->max_mip_count : 0;
    f->max_mip_count = max == 0 ? 6 : max > BLOOM_MAX_MIPS ? BLOOM_MAX_MIPS : max;
    u32 w = 0, h = 0;
    renderer_get_post_size(r, &w, &h);
    build_chain(f, w, h, desc && desc->quarter_resolution);
    bloom_make_pipelines(f);

    RendererFeatureDesc d = {};
    d.name = "kx_bloom";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = bloom_record;
    d.flags = RENDERER_FEATURE_READS_SCENE_COLOR;
    d.resize = bloom_resize;
    d.destroy = bloom_destroy;
    d.quality = bloom_quality;
    d.outputs[0] = RendererFeatureOutputDesc{"kx_bloom", 0, 3};
    d.order = 1000001;
    f->feature = renderer_add_feature(r, &d);
    if (!f->feature) {
        bloom_release_gpu(f);
        allocator_free(a, f);
        return 0;
    }
    // Published before the first frame so the output exists from the start.
    publish(r, f);
    return f->feature;
}

void renderer_bloom_set_enabled(RendererState* r, u32 on) {
    BloomFeature* f = (BloomFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_bloom"));
    if (f) f->enabled = on;
}
