/*
 * Sizes, builds and releases the screen-space reflection resources and compute pipelines, and
 * computes the matrix that reprojects into the previous frame. ssr_pass_build is the entry point:
 * if the size or quality has changed, it releases the old resources, makes any missing pipelines,
 * and allocates half-size trace textures, full-size outputs and the previous-frame render target.
 * Basic quality uses three pipelines and single-mip targets; high quality adds hierarchy, filter
 * and composite pipelines and mip chains. ssr_pass_release keeps the pipelines; only
 * ssr_pipelines_release frees them.
 */
#include "engine/rendering/features/ssr/post_ssr.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"

SsrParams* ssr_params_default(SsrParams* out) {
    *out = SsrParams{64, 0.15f, 2.0f, 0.5f, 0.7f, 100.0f};
    return out;
}

// Sizes below 4 collapse to 1 (3 → 1); larger ones halve and round down (5 → 2).
u32 ssr_half_size(u32 size) { return size < 4 ? 1 : size / 2; }

// Counts levels until the half height reaches 1 or the half width drops to 3 or below. For
// 1920×1080, halves 960×540 shrink to 3×2, giving 10.
u32 ssr_hiz_mip_count(u32 width, u32 height) {
    u32 g = 1;
    if (width < 4) return g;
    u32 l = ssr_half_size(width), m = ssr_half_size(height);
    while (m > 1) {
        ++g;
        if (l <= 3) break;
        l >>= 1;
        m >>= 1;
    }
    return g;
}

// Halves until either side reaches 1, counting the base level. 1920×1080 ends at 1×1 and gives 11.
u32 ssr_result_mip_count(u32 width, u32 height) {
    u32 n = 1;
    while (width > 1 && height > 1) {
        width >>= 1;
        height >>= 1;
        ++n;
    }
    return n;
}

u32 ssr_step_count(u32 max_steps, b32 high) {
    // Budgets below 4 give a single step; basic quality halves the budget (64 → 32).
    if (max_steps < 4) return 1;
    return high ? max_steps : max_steps / 2;
}

// Every SSR pipeline uses 8×8×1 groups, one uniform block, RGBA16F storage images, the named
// textures, then nearest and linear-clamp samplers in that order.
static u64 ssr_pipeline(const char* name, u32 block, const char* block_name, u32 images, const char* const* textures, u32 count) {
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, name, 8, 8, 1);
    builtin_compute_uniform(&d, block_name, block);
    for (u32 i = 0; i < images; ++i) builtin_compute_image(&d, GPU_TEXTURE_FORMAT_RGBA16F);
    for (u32 i = 0; i < count; ++i) builtin_compute_texture(&d, textures[i]);
    builtin_compute_sampler(&d, GPU_SAMPLER_NEAREST);
    builtin_compute_sampler(&d, GPU_SAMPLER_LINEAR_CLAMP);
    return gpu_make_compute_pipeline(&d);
}

static void ssr_make_pipelines(SsrPassState* s, u32 high) {
    static const char* const down_in[3] = {"depth", "normal", "smoothness"};
    static const char* const hiz_in[1] = {"mip_in"};
    static const char* const trace_in[3] = {"color", "hiz", "normal_half"};
    static const char* const resolve_in[5] = {"depth", "normal", "hiz", "normal_half", "trace"};
    static const char* const filter_in[1] = {"source"};
    static const char* const composite_in[5] = {"chain", "confidence", "normal", "smoothness", "depth"};
    u64* p = s->pipelines;
    // Only empty slots get a pipeline, so rebuilding after a resize reuses compiled ones. Basic
    // quality stops after the first three.
    if (!p[SSR_DOWNSAMPLE]) p[SSR_DOWNSAMPLE] = ssr_pipeline("ssr_downsample", SSR_DOWNSAMPLE_PARAMS_SIZE, "_SsrDownsampleParams", 2, down_in, 3);
    if (!p[SSR_TRACE]) p[SSR_TRACE] = ssr_pipeline("ssr_trace", SSR_TRACE_PARAMS_SIZE, "_SsrTraceParams", 2, trace_in, 3);
    if (!p[SSR_RESOLVE]) p[SSR_RESOLVE] = ssr_pipeline("ssr_resolve", SSR_RESOLVE_PARAMS_SIZE, "_SsrResolveParams", 1, resolve_in, 5);
    if (!high) return;
    if (!p[SSR_HIZ]) p[SSR_HIZ] = ssr_pipeline("ssr_hiz", SSR_HIZ_PARAMS_SIZE, "_SsrHizParams", 1, hiz_in, 1);
    if (!p[SSR_FILTER]) p[SSR_FILTER] = ssr_pipeline("ssr_filter", SSR_FILTER_PARAMS_SIZE, "_SsrFilterParams", 1, filter_in, 1);
    if (!p[SSR_COMPOSITE]) p[SSR_COMPOSITE] = ssr_pipeline("ssr_composite", SSR_COMPOSITE_PARAMS_SIZE, "_SsrCompositeParams", 1, composite_in, 5);
}

void ssr_pass_release(SsrPassState* s) {
    // The six texture handles from hiz to output are walked as one array, so they must stay
    // adjacent and in this order within SsrPassState.
    u64* t = &s->hiz;
    for (u32 i = 0; i < 6; ++i) post_texture_release(&t[i]);
    if (s->last_frame) gpu_destroy_render_target(s->last_frame);
    s->last_frame = 0;
    // Zeroing the size makes the next ssr_pass_build with a non-zero size rebuild. quality is
    // kept.
    s->width = s->height = s->half_width = s->half_height = 0;
    s->hiz_mips = s->result_mips = 0;
}

void ssr_pipelines_release(SsrPassState* s) {
    for (u32 i = 0; i < SSR_PIPELINE_COUNT; ++i) post_compute_release(&s->pipelines[i]);
}

void ssr_pass_build(SsrPassState* s, u32 width, u32 height, u32 high) {
    // Returns early only if size and quality match and either the size is zero or the output
    // texture exists.
    if (s->width == width && s->height == height && s->quality == high && (width == 0 || s->output)) return;
    ssr_pass_release(s);
    s->quality = high;
    // History from the old resources is unusable, so the first frame after a rebuild traces
    // without the previous frame.
    s->prev_valid = 0;
    if (width == 0 || height == 0) return;
    ssr_make_pipelines(s, high);
    s->width = width;
    s->height = height;
    s->half_width = ssr_half_size(width);
    s->half_height = ssr_half_size(height);
    // Basic quality keeps a single hierarchy level and a single result level.
    s->hiz_mips = high ? ssr_hiz_mip_count(width, height) : 1;
    s->result_mips = high ? ssr_result_mip_count(width, height) : 1;
    u32 hw = s->half_width, hh = s->half_height;
    s->hiz = post_storage_texture("ssr: ssr_storage", GPU_TEXTURE_FORMAT_R32F, hw, hh, s->hiz_mips);
    s->normals_half = post_storage_texture("ssr: ssr_storage", GPU_TEXTURE_FORMAT_RGBA8, hw, hh, 1);
    s->trace = post_storage_texture("ssr: ssr_storage", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, 1);
    s->confidence = post_storage_texture("ssr: ssr_storage", GPU_TEXTURE_FORMAT_R32F, hw, hh, 1);
    // Only high quality has the filtered chain.
    if (high) s->chain = post_storage_texture(nullptr, GPU_TEXTURE_FORMAT_RGBA16F, width, height, s->result_mips);
    s->output = post_storage_texture("ssr: ssr_storage", GPU_TEXTURE_FORMAT_RGBA16F, width, height, 1);
    GpuRenderTargetDesc d = {};
    d.label = "ssr last frame";
    d.width = width;
    d.height = height;
    d.color_attachment_count = 1;
    d.mip_levels = 1;
    d.sample_count = 1;
    // The previous frame's colour copy is one R11G11B10F attachment at full size.
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    s->last_frame = gpu_make_render_target(&d);
}

mat4 ssr_reprojection(const f32 prev_view_proj[16], const f32 prev_origin[3], const f32 origin[3], const mat4* view_proj) {
    mat4 prev;
    memcpy(prev.m, prev_view_proj, sizeof prev.m);
    f32 d[3] = {origin[0] - prev_origin[0], origin[1] - prev_origin[1], origin[2] - prev_origin[2]};
    // In the column-major layout this indexing implies, the translation column gains the first
    // three columns times the origin's travel d, i.e. the previous view-projection times a
    // translation by d. A point relative to the current origin thus lands where it sat relative to
    // the previous origin.
    for (u32 row = 0; row < 4; ++row) prev.m[12 + row] += prev.m[row] * d[0] + prev.m[4 + row] * d[1] + prev.m[8 + row] * d[2];
    mat4 inv = mat4_inverse(view_proj);
    // The inverse takes this frame's clip space back to origin-relative space, and the shifted
    // previous matrix carries it into the previous frame's clip space.
    return mat4_mul(&prev, &inv);
}
