/*
 * Ambient occlusion back-end: it works out the sizes of each rate, creates the compute pipelines
 * and textures, fills _GtaoConstants and records the passes for one GtaoFeature. Full rate builds
 * a five-mip depth chain, traces into ao_ping plus an edge texture, then denoises by ping-ponging
 * between ao_ping and ao_pong. Half and quarter rate fill a four-mip deinterleaved depth texture,
 * trace and blur in the deinterleaved textures, then either interleave into ao_half at AO size or
 * upsample with the full depth into ao_full at render size. gtao_sizes must run before
 * gtao_make_textures, since the textures follow the rate and upsample mode, so a rate change needs
 * a release and a remake. gtao_record_passes picks the path by rate and records nothing until
 * every pipeline that path uses is ready.
 */
#include "engine/rendering/features/gtao/post_gtao.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"

// Quality 0, medium and any unknown value all get the medium values, 2 slices and 2 steps.
void gtao_quality_slices_steps(u32 quality, u32* slices, u32* steps) {
    switch (quality) {
        case GTAO_QUALITY_LOW: *slices = 1, *steps = 2; break;
        case GTAO_QUALITY_HIGH: *slices = 3, *steps = 3; break;
        case GTAO_QUALITY_ULTRA: *slices = 9, *steps = 3; break;
        default: *slices = 2, *steps = 2; break;
    }
}

// Example: 1920 x 1080 at rate 2 gives an AO size of 960 x 540, a half size of 480 x 270 and a
// padded half size of 480 x 272. At rate 4 the same render size gives 480 x 270, then 240 x 135,
// then 240 x 136.
void gtao_sizes(GtaoFeature* f, u32 render_width, u32 render_height, u32 rate) {
    f->render_width = render_width ? render_width : 1;
    f->render_height = render_height ? render_height : 1;
    f->rate = rate;
    f->ao_width = (f->render_width + rate - 1) / rate;
    f->ao_height = (f->render_height + rate - 1) / rate;
    f->half_width = (f->ao_width + 1) / 2;
    f->half_height = (f->ao_height + 1) / 2;
    // Rounded up to a multiple of 8 so that the deinterleaved textures, which are twice these
    // sizes, divide evenly into the 8 x 8 groups of the main and blur passes.
    f->padded_half_width = (f->half_width + 7) & ~7u;
    f->padded_half_height = (f->half_height + 7) & ~7u;
}

// Denoise passes: 0 gives 1, and more than 3 gives 3. Blur passes: 0 gives 2, and more than 8
// gives 8.
u32 gtao_denoise_count(u32 requested) { return requested == 0 ? 1 : requested > 3 ? 3 : requested; }
u32 gtao_blur_count(u32 requested) { return requested == 0 ? 2 : requested > 8 ? 8 : requested; }

// ---------------------------------------------------------------------------------------------
// Pipelines and textures

static u64 gtao_pipeline(const char* name, b32 denoise, u32 images, const char* const* textures, u32 texture_count) {
    // Every pipeline uses 8 x 8 x 1 thread groups. Images are declared first, then the named
    // textures and one nearest sampler, and the passes must bind them in that same order.
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, name, 8, 8, 1);
    builtin_compute_uniform(&d, denoise ? "_GtaoDenoiseParams" : "_GtaoConstants", denoise ? GTAO_DENOISE_PARAMS_SIZE : GTAO_CONSTANTS_SIZE);
    for (u32 i = 0; i < images; ++i) builtin_compute_image(&d, GPU_TEXTURE_FORMAT_R32F);
    for (u32 i = 0; i < texture_count; ++i) builtin_compute_texture(&d, textures[i]);
    builtin_compute_sampler(&d, GPU_SAMPLER_NEAREST);
    return gpu_make_compute_pipeline(&d);
}

// The prefilter is made on its own and only once. Because of the early return on GTAO_MAIN, the
// other seven are made together on the first call only, so a later call with prefilter set adds
// just the prefilter.
void gtao_make_pipelines(GtaoFeature* f, b32 prefilter) {
    static const char* const depth[1] = {"depth"};
    static const char* const main_in[2] = {"depth_mip", "normal"};
    static const char* const denoise_in[2] = {"ao_in", "edges"};
    static const char* const main_deint_in[2] = {"depth_deint", "normal"};
    static const char* const blur_in[2] = {"ao_in", "edges_deint"};
    static const char* const interleave_in[3] = {"ao_in", "edges_deint", "depth_deint"};
    static const char* const upscale_in[4] = {"ao_in", "edges_deint", "depth_deint", "depth_full"};
    if (prefilter && !f->pipelines[GTAO_PREFILTER_DEPTH])
        f->pipelines[GTAO_PREFILTER_DEPTH] = gtao_pipeline("gtao_prefilter_depth", 0, 5, depth, 1);
    if (f->pipelines[GTAO_MAIN]) return;
    f->pipelines[GTAO_MAIN] = gtao_pipeline("gtao_main", 0, 2, main_in, 2);
    f->pipelines[GTAO_DENOISE] = gtao_pipeline("gtao_denoise", 1, 1, denoise_in, 2);
    // Four image bindings, one for each depth_deint mip.
    f->pipelines[GTAO_PREPARE_DEINT] = gtao_pipeline("gtao_prepare_deint", 0, 4, depth, 1);
    f->pipelines[GTAO_MAIN_DEINT] = gtao_pipeline("gtao_main_deint", 0, 2, main_deint_in, 2);
    f->pipelines[GTAO_BLUR_DEINT] = gtao_pipeline("gtao_blur_deint", 0, 1, blur_in, 2);
    f->pipelines[GTAO_INTERLEAVE] = gtao_pipeline("gtao_interleave", 0, 1, interleave_in, 3);
    f->pipelines[GTAO_UPSCALE5] = gtao_pipeline("gtao_upscale5", 0, 1, upscale_in, 4);
}

// Creates only the textures of the rate in use. Full rate needs four textures at AO size. Reduced
// rate makes the deinterleaved set at twice the padded half size, plus ao_half (RGBA16F at AO
// size) for inline upsample or ao_full (RGBA8 at render size) for the upsample pass.
void gtao_make_textures(GtaoFeature* f) {
    GtaoTextures* t = &f->textures;
    u32 w = f->ao_width, h = f->ao_height;
    if (f->rate == GTAO_RESOLUTION_FULL) {
        t->depth_mip = post_storage_texture("post_gtao: depth_mip", GPU_TEXTURE_FORMAT_R32F, w, h, 5);
        t->edges = post_storage_texture("post_gtao: edges", GPU_TEXTURE_FORMAT_R32F, w, h, 1);
        t->ao_ping = post_storage_texture("post_gtao: ao_ping", GPU_TEXTURE_FORMAT_RGBA8, w, h, 1);
        t->ao_pong = post_storage_texture("post_gtao: ao_pong", GPU_TEXTURE_FORMAT_RGBA8, w, h, 1);
        return;
    }
    u32 dw = 2 * f->padded_half_width, dh = 2 * f->padded_half_height;
    t->depth_deint = post_storage_texture("post_gtao: depth_deint", GPU_TEXTURE_FORMAT_R32F, dw, dh, 4);
    t->ao_deint_ping = post_storage_texture("post_gtao: ao_deint_ping", GPU_TEXTURE_FORMAT_RGBA8, dw, dh, 1);
    t->ao_deint_pong = post_storage_texture("post_gtao: ao_deint_pong", GPU_TEXTURE_FORMAT_RGBA8, dw, dh, 1);
    t->edges_deint = post_storage_texture("post_gtao: edges_deint", GPU_TEXTURE_FORMAT_R32F, dw, dh, 1);
    if (f->upsample == GTAO_UPSAMPLE_INLINE) t->ao_half = post_storage_texture("post_gtao: ao_half", GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
    else t->ao_full = post_storage_texture("post_gtao: ao_full", GPU_TEXTURE_FORMAT_RGBA8, f->render_width, f->render_height, 1);
}

void gtao_release_textures(GtaoFeature* f) {
    // Walks GtaoTextures as an array of u64 handles, which relies on the struct holding nothing
    // but u64 fields, starting at depth_mip.
    u64* t = &f->textures.depth_mip;
    for (u32 i = 0; i < sizeof(GtaoTextures) / sizeof(u64); ++i) post_texture_release(&t[i]);
    // After a rebuild the full-rate result starts in ao_ping.
    f->pingpong = 0;
}

void gtao_release(GtaoFeature* f) {
    gtao_release_textures(f);
    for (u32 i = 0; i < GTAO_PIPELINE_COUNT; ++i) post_compute_release(&f->pipelines[i]);
}

u64 gtao_result(const GtaoFeature* f) {
    // At full rate, pingpong tells which texture the last denoise wrote.
    if (f->rate == GTAO_RESOLUTION_FULL) return f->pingpong ? f->textures.ao_pong : f->textures.ao_ping;
    return f->upsample == GTAO_UPSAMPLE_INLINE ? f->textures.ao_half : f->textures.ao_full;
}

// ---------------------------------------------------------------------------------------------
// Constants and passes

static f32 gtao_inv(u32 v) { return v ? 1.0f / (f32)v : 0.0f; }

// The view matrix and the projection terms come from the camera each frame. frame_mod cycles from
// 0 to 63. The AO size and its inverse are written twice, into ao_size/ao_inv and
// ao_size2/ao_inv2. Half and padded inverses go through gtao_inv, so a zero size gives 0 rather
// than a division by zero.
GtaoConstants gtao_constants(const GtaoFeature* f, const Camera* camera, u32 frame, const f32 projection[3]) {
    GtaoConstants k;
    memset(&k, 0, sizeof k);
    memcpy(k.view, camera->view.m, sizeof k.view);
    const f32* p = camera->proj.m;
    f32 w = (f32)f->ao_width, h = (f32)f->ao_height;
    k.ao_size[0] = w, k.ao_size[1] = h;
    k.ao_inv[0] = 1.0f / w, k.ao_inv[1] = 1.0f / h;
    k.render_size[0] = f->render_width, k.render_size[1] = f->render_height;
    k.rate = f->rate;
    k.four = 4.0f;
    k.p14 = p[14], k.p10 = p[10];
    f32 p0 = p[0], p5 = p[5];
    // Reciprocals of the projection's x and y scales p[0] and p[5]. The last two spread an NDC
    // span of 2 over the AO pixels, with y negated; for example, p0 = 1 and w = 960 give 2/960 per
    // pixel.
    const f32 ndc[8] = {1.0f / p0, 1.0f / p5, 2.0f / p0, -2.0f / p5, -1.0f / p0, 1.0f / p5, 2.0f / (p0 * w), -2.0f / (p5 * h)};
    memcpy(k.ndc, ndc, sizeof ndc);
    k.radius = f->radius * 1.457f;
    k.k_0615 = 0.615f;
    k.shape_3 = f->shape_3;
    k.k_2 = 2.0f;
    k.k_33 = 3.3f;
    k.shape_2 = f->shape_2;
    k.k_12 = 1.2f;
    k.frame_mod = frame % 64;
    k.slices = f->slices, k.steps = f->steps, k.debug_view = f->debug_view;
    k.half_size[0] = f->half_width, k.half_size[1] = f->half_height;
    k.half_inv[0] = gtao_inv(f->half_width), k.half_inv[1] = gtao_inv(f->half_height);
    k.padded_size[0] = f->padded_half_width, k.padded_size[1] = f->padded_half_height;
    k.padded_inv[0] = gtao_inv(2 * f->padded_half_width), k.padded_inv[1] = gtao_inv(2 * f->padded_half_height);
    k.ao_size2[0] = w, k.ao_size2[1] = h;
    k.ao_inv2[0] = 1.0f / w, k.ao_inv2[1] = 1.0f / h;
    k.k_098 = 0.98f, k.k_5 = 5.0f, k.k_001 = 0.01f, k.k_006 = 0.06f;
    if (projection) memcpy(k.projection, projection, sizeof k.projection);
    else k.projection[0] = 2.0f, k.projection[1] = 1.0f, k.projection[2] = 1.0f;
    return k;
}

// Ceiling division, for example 1000 / 8 gives 125 and 1001 / 8 gives 126, so edge pixels still
// get a group.
static u32 gtao_groups(u32 size, u32 per) { return (size + per - 1) / per; }

// Appends in call order, so image and texture slots follow the order the helpers are called in.
static void gtao_image(GpuComputeBindings* b, u64 texture, u32 mip) { b->images[b->image_count++] = GpuComputeImage{post_texture(texture), mip}; }
static void gtao_texture(GpuComputeBindings* b, u64 t) { b->textures[b->texture_count++] = post_texture(t); }

static b32 gtao_all_ready(const GtaoFeature* f, const u32* list, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (!post_compute_ready(f->pipelines[list[i]])) return 0;
    return 1;
}

static b32 gtao_full_rate(GtaoFeature* f, const GtaoConstants* k, u64 depth, u64 normals) {
    static const u32 used[3] = {GTAO_PREFILTER_DEPTH, GTAO_MAIN, GTAO_DENOISE};
    if (!gtao_all_ready(f, used, 3)) return 0;
    const GtaoTextures* t = &f->textures;
    GpuComputeBindings b = {};
    // Each of the five mips is bound as its own storage image, matching the prefilter's five image
    // slots.
    for (u32 m = 0; m < 5; ++m) gtao_image(&b, t->depth_mip, m);
    gtao_texture(&b, depth);
    // One group per 16 x 16 block of the AO size, rather than per 8 x 8 block.
    post_dispatch(f->pipelines[GTAO_PREFILTER_DEPTH], k, sizeof *k, &b, gtao_groups(f->ao_width, 16), gtao_groups(f->ao_height, 16), 1);
    b = GpuComputeBindings{};
    gtao_image(&b, t->ao_ping, 0);
    gtao_image(&b, t->edges, 0);
    gtao_texture(&b, t->depth_mip);
    gtao_texture(&b, normals);
    post_dispatch(f->pipelines[GTAO_MAIN], k, sizeof *k, &b, gtao_groups(f->ao_width, 8), gtao_groups(f->ao_height, 8), 1);
    // The trace writes ao_ping, so the denoise chain starts from ping.
    f->pingpong = 0;
    u32 passes = gtao_denoise_count(f->desc.denoise_passes);
    // Each pass reads the current texture, writes the other and flips pingpong. One pass leaves
    // the result in pong; two passes go ping, pong, ping and end in ping. Only the last pass uses
    // strength 1.2 and last = 1.
    for (u32 i = 0; i < passes; ++i) {
        b32 last = i + 1 == passes;
        struct {
            f32 w, h, strength;
            u32 last;
        } params = {(f32)f->ao_width, (f32)f->ao_height, last ? 1.2f : 0.24f, (u32)last};
        b = GpuComputeBindings{};
        gtao_image(&b, f->pingpong ? t->ao_ping : t->ao_pong, 0);
        gtao_texture(&b, f->pingpong ? t->ao_pong : t->ao_ping);
        gtao_texture(&b, t->edges);
        post_dispatch(f->pipelines[GTAO_DENOISE], &params, sizeof params, &b, gtao_groups(f->ao_width, 8), gtao_groups(f->ao_height, 8), 1);
        f->pingpong ^= 1;
    }
    return 1;
}

static b32 gtao_reduced_rate(GtaoFeature* f, const GtaoConstants* k, u64 depth, u64 normals) {
    b32 inl = f->upsample == GTAO_UPSAMPLE_INLINE;
    // Only the final pipeline of the upsample mode in use has to be ready.
    const u32 used[4] = {GTAO_PREPARE_DEINT, GTAO_MAIN_DEINT, GTAO_BLUR_DEINT, inl ? (u32)GTAO_INTERLEAVE : (u32)GTAO_UPSCALE5};
    if (!gtao_all_ready(f, used, 4)) return 0;
    const GtaoTextures* t = &f->textures;
    GpuComputeBindings b = {};
    for (u32 m = 0; m < 4; ++m) gtao_image(&b, t->depth_deint, m);
    gtao_texture(&b, depth);
    // Runs over the half size, while the trace and blur below cover the whole padded deinterleaved
    // texture.
    post_dispatch(f->pipelines[GTAO_PREPARE_DEINT], k, sizeof *k, &b, gtao_groups(f->half_width, 8), gtao_groups(f->half_height, 8), 1);
    u32 dw = gtao_groups(2 * f->padded_half_width, 8), dh = gtao_groups(2 * f->padded_half_height, 8);
    b = GpuComputeBindings{};
    gtao_image(&b, t->ao_deint_ping, 0);
    gtao_image(&b, t->edges_deint, 0);
    gtao_texture(&b, t->depth_deint);
    gtao_texture(&b, normals);
    post_dispatch(f->pipelines[GTAO_MAIN_DEINT], k, sizeof *k, &b, dw, dh, 1);
    // Tracks which deinterleaved texture holds the newest AO. The trace writes ping; with the
    // default 2 blurs it goes ping, pong, ping and ends with in_pong at 0.
    b32 in_pong = 0;
    u32 passes = gtao_blur_count(f->desc.blur_passes);
    for (u32 i = 0; i < passes; ++i) {
        b = GpuComputeBindings{};
        gtao_image(&b, in_pong ? t->ao_deint_ping : t->ao_deint_pong, 0);
        gtao_texture(&b, in_pong ? t->ao_deint_pong : t->ao_deint_ping);
        gtao_texture(&b, t->edges_deint);
        post_dispatch(f->pipelines[GTAO_BLUR_DEINT], k, sizeof *k, &b, dw, dh, 1);
        in_pong = !in_pong;
    }
    b = GpuComputeBindings{};
    gtao_image(&b, inl ? t->ao_half : t->ao_full, 0);
    gtao_texture(&b, in_pong ? t->ao_deint_pong : t->ao_deint_ping);
    gtao_texture(&b, t->edges_deint);
    gtao_texture(&b, t->depth_deint);
    if (inl) {
        post_dispatch(f->pipelines[GTAO_INTERLEAVE], k, sizeof *k, &b, gtao_groups(f->ao_width, 8), gtao_groups(f->ao_height, 8), 1);
    } else {
        // Only the upsample pass also reads the full-resolution depth, its fourth texture, and it
        // covers the render size in 16 x 16 blocks.
        gtao_texture(&b, depth);
        post_dispatch(f->pipelines[GTAO_UPSCALE5], k, sizeof *k, &b, gtao_groups(f->render_width, 16), gtao_groups(f->render_height, 16), 1);
    }
    return 1;
}

b32 gtao_record_passes(GtaoFeature* f, const GtaoConstants* k, u64 depth, u64 normals) {
    return f->rate == GTAO_RESOLUTION_FULL ? gtao_full_rate(f, k, depth, normals) : gtao_reduced_rate(f, k, depth, normals);
}
