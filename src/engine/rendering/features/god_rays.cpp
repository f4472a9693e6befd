/*
 * Draws light shafts from the main light after the resolve phase. gr_record projects the sun
 * direction to the screen and, when it lies in view with enough weight, gr_shafts runs four
 * full-screen passes: sun visibility into a 1x1 target, a mask from depth and scene colour into
 * the reduced target a, then a blur from a into b and back into a. Target a is published as
 * "kx_god_rays", and each frame the "_KxGodRaysInput" uniforms carry its bindless index, or -1 and
 * enabled 0 when nothing was drawn. The resize and quality callbacks rebuild the two shaft targets
 * at the post size divided by downscale.
 */
#include "engine/rendering/features/god_rays.h"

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
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Indices into k_god_rays_pipelines and f->pipelines; the R32F variants are used when the depth
// comes from the single-sample copy.
enum { GR_MASK = 0, GR_MASK_R32F = 1, GR_BLUR = 2, GR_SUN = 3, GR_SUN_R32F = 4 };
static const char* const k_god_rays_pipelines[GOD_RAYS_PIPELINE_COUNT] = {"god_rays_mask", "god_rays_mask_r32f", "god_rays_blur",
                                                                          "god_rays_sun", "god_rays_sun_r32f"};

GodRaysParams* god_rays_params_default(GodRaysParams* out) {
    *out = GodRaysParams{1.0f, 0.85f, 0.96f, 32, 0.75f, 0.0f, 0.0f, 0.0f, 12.0f};
    return out;
}

// A sample count of 0 means 32 and a divisor of 0 means 1, and the result is at least 8: 32
// samples over divisor 2 give 16, while 10 over 2 give 5, which is raised to 8.
u32 god_rays_samples_per_pass(u32 samples, u32 divisor) {
    u32 n = (samples ? samples : 32) / (divisor ? divisor : 1);
    return n < 8 ? 8 : n;
}

static f32 gr_clamp01(f32 v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }
static f32 gr_smooth(f32 t) { return t * t * (3.0f - 2.0f * t); }

// Uses clip x, y, w of the sun. ex and ey are half the NDC offsets, so 0.5 is the screen edge; the
// weight fades out as the larger one goes from 0.55 to 0.9, and fades in as w goes from 0.05 to
// 0.25. For x = y = 0 and w = 1, e = 0 and f = 1, giving a weight of 1; for w = 0.15, f = 0.5 and
// the weight is 0.5.
f32 god_rays_sun_weight(f32 x, f32 y, f32 w) {
    if (w <= 0.0f || fabsf(w) <= 1e-6f) return 0.0f;
    f32 ex = fabsf(0.5f * x / w), ey = fabsf(0.5f * y / w);
    f32 e = gr_clamp01(((ex > ey ? ex : ey) - 0.55f) * 2.8571432f);
    f32 f = gr_clamp01((w - 0.05f) * 5.0f);
    return (1.0f - gr_smooth(e)) * gr_smooth(f);
}

static f32 gr_positive(f32 v, f32 fallback) { return v > 0.0f ? v : fallback; }
static GpuTexture gr_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static u64 gr_color(u64 target) { return gpu_texture_bits(gpu_get_render_target_texture(target, 0)); }

// ---------------------------------------------------------------------------------------------
// Targets and pipelines

static u64 gr_make_target(const char* label, u32 w, u32 h) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = w ? w : 1;
    d.height = h ? h : 1;
    d.color_attachment_count = 1;
    d.mip_levels = 1;
    d.sample_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    return gpu_make_render_target(&d);
}

// Ceiling division, never below 1: a width of 1921 with downscale 4 gives 481.
static u32 gr_reduced(u32 size, u32 d) { return (size + d - 1) / d > 0 ? (size + d - 1) / d : 1; }

static void gr_make_shaft_targets(GodRaysFeature* f) {
    f->target_a = gr_make_target("god rays a", gr_reduced(f->width, f->downscale), gr_reduced(f->height, f->downscale));
    f->target_b = gr_make_target("god rays b", gr_reduced(f->width, f->downscale), gr_reduced(f->height, f->downscale));
}

static void gr_destroy_shaft_targets(GodRaysFeature* f) {
    gpu_destroy_render_target(f->target_a);
    gpu_destroy_render_target(f->target_b);
    f->target_a = f->target_b = 0;
}

// Texture order here must match the binding order in gr_pass. The blur reads source, then
// sun_visibility; the mask variants read depth, then color; the sun variants read depth only.
static void gr_make_pipelines(GodRaysFeature* f) {
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
    for (u32 i = 0; i < GOD_RAYS_PIPELINE_COUNT; ++i) {
        GpuPipelineDesc d;
        builtin_fullscreen_desc(&d, k_god_rays_pipelines[i], formats, 1);
        builtin_graphics_uniform(&d, "_Params", GOD_RAYS_PASS_BLOCK_SIZE);
        if (i == GR_BLUR) {
            builtin_graphics_texture(&d, "source", 0);
            builtin_graphics_texture(&d, "sun_visibility", 0);
        } else {
            builtin_graphics_texture(&d, "depth", i == GR_MASK || i == GR_SUN);
            if (i == GR_MASK || i == GR_MASK_R32F) builtin_graphics_texture(&d, "color", 0);
        }
        builtin_graphics_sampler(&d, GPU_SAMPLER_LINEAR_CLAMP);
        f->pipelines[i] = gpu_make_pipeline(&d);
    }
}

static void gr_release(GodRaysFeature* f) {
    gr_destroy_shaft_targets(f);
    gpu_destroy_render_target(f->target_sun);
    f->target_sun = 0;
    // A nonzero gen marks a pipeline that was made.
    for (u32 i = 0; i < GOD_RAYS_PIPELINE_COUNT; ++i)
        if (f->pipelines[i].gen) gpu_destroy_pipeline(f->pipelines[i]);
}

// Called again after every resize and quality change, because both can recreate target_a and so
// change its colour texture.
static void gr_publish(RendererState* r, GodRaysFeature* f) { renderer_feature_publish(r, f->feature, "kx_god_rays", gr_color(f->target_a)); }

// ---------------------------------------------------------------------------------------------
// Recording

static b32 gr_ready(GpuPipeline pipeline) { return gpu_pipeline_state(pipeline) == GPU_PIPELINE_READY; }

// Draws one full-screen triangle (3 vertices); a zero t1 binds only t0.
static void gr_pass(const GodRaysFeature* f, u32 pipeline, u64 target, const GodRaysPassBlock* block, u64 t0, u64 t1) {
    GpuPassDesc p = {};
    p.render_target = target;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(f->pipelines[pipeline]);
    gpu_apply_uniform_data(0, block, sizeof *block);
    GpuBindings b = {};
    b.textures[b.texture_count++] = gr_texture(t0);
    if (t1) b.textures[b.texture_count++] = gr_texture(t1);
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
}

// Runs the four passes; 1 when the shafts were drawn.
static b32 gr_shafts(const GodRaysFeature* f, const RendererRecordContext* c, u64 color, u64 depth, b32 r32f, const f32 sun_dir[3]) {
    const GodRaysParams* p = &f->params;
    // The written-out comparison also turns down a NaN intensity.
    if (!(p->intensity > 0.0f) || !color || !depth) return 0;
    u32 mask = r32f ? GR_MASK_R32F : GR_MASK, sun = r32f ? GR_SUN_R32F : GR_SUN;
    if (!gr_ready(f->pipelines[mask]) || !gr_ready(f->pipelines[sun]) || !gr_ready(f->pipelines[GR_BLUR])) return 0;
    const f32* m = c->view_proj;
    // Treats the sun as a direction (w = 0) under the column-major view_proj, so no translation
    // terms enter; x, y and w are the sun's clip coordinates at infinity.
    f32 x = m[0] * sun_dir[0] + m[4] * sun_dir[1] + m[8] * sun_dir[2];
    f32 y = m[1] * sun_dir[0] + m[5] * sun_dir[1] + m[9] * sun_dir[2];
    f32 w = m[3] * sun_dir[0] + m[7] * sun_dir[1] + m[11] * sun_dir[2];
    if (w <= 0.0f || fabsf(w) <= 1e-6f) return 0;
    f32 weight = god_rays_sun_weight(x, y, w);
    if (weight <= 0.001f) return 0;

    GodRaysPassBlock b = {};
    // NDC to UV, with y flipped so that v grows downward.
    b.sun_uv[0] = 0.5f + 0.5f * x / w;
    b.sun_uv[1] = 0.5f - 0.5f * y / w;
    f32 vw = (f32)(c->width ? c->width : 1), vh = (f32)(c->height ? c->height : 1);
    b.aspect = (vw < 1.0f ? 1.0f : vw) / (vh < 1.0f ? 1.0f : vh);
    u32 one = 1;
    // The first blur pass stores the bit pattern of the integer 1 in the float field, while the
    // second stores 0.3.
    memcpy(&b.pass, &one, 4);
    b.density = gr_positive(p->density, 0.85f);
    b.decay = gr_positive(p->decay, 0.96f);
    b.samples = (f32)god_rays_samples_per_pass(p->samples, f->sample_divisor);
    b.strength = weight * p->intensity;
    b.sky_depth = 1e-5f;
    // Projects a point at -sky_distance along view z through the projection to get its depth,
    // floored at 1e-5, the same as the default.
    if (p->sky_distance > 0.0f) {
        const f32* pr = c->view->proj.m;
        f32 z = pr[10] * -p->sky_distance + pr[14], pw = pr[11] * -p->sky_distance + pr[15];
        f32 d = pw != 0.0f ? z / pw : 0.0f;
        b.sky_depth = d >= 1e-5f ? d : 1e-5f;
    }
    b.falloff_radius = gr_positive(p->falloff_radius, 0.75f);
    b.luma_min = p->luma_min;
    b.luma_max = p->luma_max;
    b.clamp_max = gr_positive(p->clamp_max, 12.0f);

    // The order matters: the 1x1 sun target is written first because both blurs read it, and the
    // final blur writes back into target_a, which is the published texture.
    u64 sun_tex = gr_color(f->target_sun);
    gr_pass(f, sun, f->target_sun, &b, depth, 0);
    gr_pass(f, mask, f->target_a, &b, depth, color);
    gr_pass(f, GR_BLUR, f->target_b, &b, gr_color(f->target_a), sun_tex);
    GodRaysPassBlock second = b;
    second.pass = 0.3f;
    second.final_pass = 1.0f;
    gr_pass(f, GR_BLUR, f->target_a, &second, gr_color(f->target_b), sun_tex);
    return 1;
}

static void gr_record(RendererState* r, const RendererRecordContext* c, void* user) {
    GodRaysFeature* f = (GodRaysFeature*)user;
    GodRaysInput in = {};
    // -1 means no texture; it stays so unless the shafts are drawn.
    in.texture = -1;
    RendererMainLightInput light;
    if (c->view && renderer_main_light_input(&light, r)->valid) {
        const f32* d = light.direction;
        f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len > 0.0f) {
            // The negated, normalised light direction points toward the sun.
            const f32 sun[3] = {-d[0] / len, -d[1] / len, -d[2] / len};
            // The single-sample depth copy (the alternative depth) selects the R32F variants.
            u64 depth = c->post_aux[0] ? c->post_aux[0] : c->scene_depth;
            if (gr_shafts(f, c, r->post_color, depth, c->post_aux[0] != 0, sun)) {
                in.enabled = 1.0f;
                in.texture = (i32)gpu_get_bindless_index(gr_texture(gr_color(f->target_a)));
            }
        }
    }
    // Written every frame, so a frame without shafts resets enabled to 0.
    renderer_set_uniforms(r, f->feature, "_KxGodRaysInput", &in, sizeof in);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

static b32 gr_ready_fn(void* user) {
    GodRaysFeature* f = (GodRaysFeature*)user;
    // Not ready with zero intensity or at quality level 0.
    return f->params.intensity > 0.0f && !f->disabled;
}

// Level 0 disables the feature. Levels 3 and above use half resolution and every sample; lower
// levels use a quarter and half the samples. The targets are rebuilt only when downscale changes.
static void gr_quality(RendererState* r, u32 level, void* user) {
    GodRaysFeature* f = (GodRaysFeature*)user;
    f->disabled = level == 0;
    u32 downscale = level >= 3 ? 2 : 4;
    f->sample_divisor = level >= 3 ? 1 : 2;
    if (downscale != f->downscale) {
        f->downscale = downscale;
        gr_destroy_shaft_targets(f);
        gr_make_shaft_targets(f);
    }
    gr_publish(r, f);
}

static void gr_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    GodRaysFeature* f = (GodRaysFeature*)user;
    // Only the shaft targets follow the post size; the sun target stays 1x1.
    if (info->post_width != f->width || info->post_height != f->height) {
        f->width = info->post_width;
        f->height = info->post_height;
        gr_destroy_shaft_targets(f);
        gr_make_shaft_targets(f);
    }
    gr_publish(r, f);
}

static void gr_destroy(RendererState*, void* user) {
    GodRaysFeature* f = (GodRaysFeature*)user;
    gr_release(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_god_rays_add(RendererState* r, Allocator* a, const GodRaysParams* params) {
    KX_ASSERTF(is_main_thread(), "assert triggered: renderer_god_rays_add: main thread only");
    GodRaysFeature* f = (GodRaysFeature*)allocator_alloc(a, sizeof(GodRaysFeature), 16, 1);
    f->allocator = a;
    if (params) f->params = *params;
    else god_rays_params_default(&f->params);
    // These match quality levels below 3 until gr_quality first runs.
    f->downscale = 4;
    f->sample_divisor = 2;
    renderer_get_post_size(r, &f->width, &f->height);
    gr_make_shaft_targets(f);
    f->target_sun = gr_make_target("god rays sun visibility", 1, 1);
    gr_make_pipelines(f);

    RendererFeatureDesc d = {};
    d.name = "kx_god_rays";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = gr_record;
    d.flags = RENDERER_FEATURE_READS_DEPTH | RENDERER_FEATURE_READS_SCENE_COLOR;
    d.resize = gr_resize;
    d.destroy = gr_destroy;
    d.quality = gr_quality;
    d.ready = gr_ready_fn;
    d.outputs[0] = RendererFeatureOutputDesc{"kx_god_rays", 0, 3};
    d.order = 1000001;
    f->feature = renderer_add_feature(r, &d);
    // On failure the targets and pipelines are released before the struct is freed, and 0 is
    // returned.
    if (!f->feature) {
        gr_release(f);
        allocator_free(a, f);
        return 0;
    }
    renderer_feature_require(r, f->feature, f->pipelines, GOD_RAYS_PIPELINE_COUNT, nullptr, 0);
    gr_publish(r, f);
    return f->feature;
}
