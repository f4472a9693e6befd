/*
 * Sizes, allocates and records the tiled depth-of-field blur. dof_sizes must run before
 * dof_make_resources, because every texture and buffer takes its extent from the sizes it stores.
 * Each frame, dof_constants packs the post settings and camera into the 36-float block, and
 * dof_record_passes runs a fixed chain: circle of confusion, tile reduction, separable dilation,
 * spans and distances, GPU-built tile lists, then indirect blur, post-filter, combine and copy
 * over those lists. Pipelines are made once and checked by dof_pipelines_ready before recording; a
 * resize remakes only the resources.
 */
#include "engine/rendering/features/dof/post_dof.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_settings.h"

static u32 dof_max1(u32 v) { return v ? v : 1; }

// Each level halves the one above and rounds up, so odd sizes keep their last column. For example,
// 1920 x 1080 gives half 960 x 540, quarter 480 x 270 and a 240 x 135 tile grid. The mip count
// comes from the smaller half side: 540 allows 10 and the cap leaves 4, a side of 5 gives 3, and a
// side of 1 gives 1.
void dof_sizes(DofFeature* f, u32 width, u32 height) {
    f->width = dof_max1(width);
    f->height = dof_max1(height);
    f->half_width = (f->width + 1) / 2;
    f->half_height = (f->height + 1) / 2;
    f->quarter_width = (f->half_width + 1) / 2;
    f->quarter_height = (f->half_height + 1) / 2;
    f->tiles_x = (f->quarter_width + 1) / 2;
    f->tiles_y = (f->quarter_height + 1) / 2;
    u32 m = f->half_width < f->half_height ? f->half_width : f->half_height;
    u32 log2 = 0;
    while ((m >> (log2 + 1)) > 0) ++log2;
    f->color_mips = log2 + 1 < 4 ? log2 + 1 : 4;
}

static u64 dof_buffer(const char* label, u32 size) {
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    d.size = size;
    d.stride = 4;
    d.label = label;
    return gpu_make_buffer(&d);
}

// CoC and output are full size; min/max, colour mips and near/far layers are half size; one
// min/max is quarter size; the tile maps are on the tile grid. list_rows takes 8 bytes per tile
// row and tile_list takes 8 bytes per tile, so both change with the grid. list_info is a fixed 48
// bytes and holds the indirect arguments read at offsets 8, 20 and 32.
void dof_make_resources(DofFeature* f) {
    DofResources* r = &f->res;
    u32 w = f->width, h = f->height, hw = f->half_width, hh = f->half_height, tw = f->tiles_x, th = f->tiles_y;
    r->coc = post_storage_texture("post_dof: coc", GPU_TEXTURE_FORMAT_R32F, w, h, 1);
    r->coc_minmax_half = post_storage_texture("post_dof: coc_minmax_half", GPU_TEXTURE_FORMAT_RG32F, hw, hh, 1);
    r->coc_minmax_quarter = post_storage_texture("post_dof: coc_minmax_quarter", GPU_TEXTURE_FORMAT_RG32F, f->quarter_width, f->quarter_height, 1);
    r->color_mips = post_storage_texture("post_dof: color_mips", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, f->color_mips);
    r->tiles = post_storage_texture("post_dof: tiles", GPU_TEXTURE_FORMAT_RG32F, tw, th, 1);
    r->tiles_dilate_x = post_storage_texture("post_dof: tiles_dilate_x", GPU_TEXTURE_FORMAT_RG32F, tw, th, 1);
    r->tiles_dilated = post_storage_texture("post_dof: tiles_dilated", GPU_TEXTURE_FORMAT_RG32F, tw, th, 1);
    r->tiles_span_x = post_storage_texture("post_dof: tiles_span_x", GPU_TEXTURE_FORMAT_RG32F, tw, th, 1);
    r->tiles_span = post_storage_texture("post_dof: tiles_span", GPU_TEXTURE_FORMAT_RG32F, tw, th, 1);
    r->tiles_dist_x = post_storage_texture("post_dof: tiles_dist_x", GPU_TEXTURE_FORMAT_R32F, tw, th, 1);
    r->tiles_dist = post_storage_texture("post_dof: tiles_dist", GPU_TEXTURE_FORMAT_R32F, tw, th, 1);
    r->list_rows = dof_buffer("dof list rows", 8 * th);
    r->list_info = dof_buffer("dof list info", DOF_LIST_INFO_SIZE);
    r->tile_list = dof_buffer("dof tile list", 8 * tw * th);
    r->near_layer = post_storage_texture("post_dof: near_layer", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, 1);
    r->far_layer = post_storage_texture("post_dof: far_layer", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, 1);
    r->near_filtered = post_storage_texture("post_dof: near_filtered", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, 1);
    r->far_filtered = post_storage_texture("post_dof: far_filtered", GPU_TEXTURE_FORMAT_RGBA16F, hw, hh, 1);
    r->output = post_storage_texture("post_dof: output", GPU_TEXTURE_FORMAT_RGBA16F, w, h, 1);
}

// Walks the texture handles as one run of u64 from coc to output, so DofResources must keep every
// texture field between those two and the three buffers outside that run. A zero buffer handle is
// skipped, and each buffer handle is zeroed after release.
void dof_release_resources(DofFeature* f) {
    DofResources* r = &f->res;
    u64* t = &r->coc;
    for (u64* p = t; p <= &r->output; ++p) post_texture_release(p);
    u64* buffers[3] = {&r->list_rows, &r->list_info, &r->tile_list};
    for (u64* b : buffers) {
        if (*b) gpu_destroy_buffer(*b);
        *b = 0;
    }
}

// One row per compute pipeline: the thread-group size, the uniform block (null for none), the
// counts of storage images, read-only buffers and read-write buffers, and up to six texture names
// ended by the first null.
struct DofPipelineDesc {
    const char* name;
    u32 tx, ty;
    const char* block;
    u32 block_size;
    u32 images, buffers_ro, buffers_rw;
    const char* textures[6];
};

// Row order must match DofPipeline, because row i becomes pipelines[i] and the passes index by the
// enum.
static const DofPipelineDesc k_dof_pipelines[DOF_PIPELINE_COUNT] = {
    {"dof_coc", 8, 8, "_DofConstants", DOF_CONSTANTS_SIZE, 2, 0, 0, {"depth"}},
    {"dof_coc_r32f", 8, 8, "_DofConstants", DOF_CONSTANTS_SIZE, 2, 0, 0, {"depth"}},
    {"dof_tiles", 8, 8, nullptr, 0, 1, 0, 0, {"source"}},
    {"dof_dilate", 8, 8, "_Params", 32, 1, 0, 0, {"tiles"}},
    {"dof_dilate_gather", 8, 8, "_Params", 32, 1, 0, 0, {"tiles", "tiles_dilated"}},
    {"dof_tile_distance", 8, 8, "_Params", 32, 1, 0, 0, {"source"}},
    {"dof_list_count", 64, 1, "_Params", 16, 0, 0, 1, {"dist"}},
    {"dof_list_prefix", 1, 1, "_Params", 16, 0, 0, 2, {}},
    {"dof_list_scatter", 64, 1, "_Params", 16, 0, 2, 1, {"dist"}},
    {"dof_downsample", 4, 4, "_DofConstants", DOF_CONSTANTS_SIZE, 1, 2, 0, {"color", "coc"}},
    {"dof_downsample_mip", 8, 8, "_Params", 16, 1, 0, 0, {"mip_in"}},
    {"dof_blur", 4, 4, "_DofConstants", DOF_CONSTANTS_SIZE, 2, 2, 0, {"color_mips", "tiles_dilated", "tiles_span"}},
    {"dof_postfilter", 4, 4, "_DofConstants", DOF_CONSTANTS_SIZE, 2, 2, 0, {"near", "far"}},
    {"dof_combine", 8, 8, "_DofConstants", DOF_CONSTANTS_SIZE, 1, 2, 0, {"color", "coc", "near", "far", "tiles_dilated", "color_mips"}},
    {"dof_copy", 8, 8, "_DofConstants", DOF_CONSTANTS_SIZE, 1, 2, 0, {"color"}},
};

void dof_make_pipelines(DofFeature* f) {
    static const char* const k_ro[2] = {"tile_list", "list_info"};
    for (u32 i = 0; i < DOF_PIPELINE_COUNT; ++i) {
        const DofPipelineDesc* p = &k_dof_pipelines[i];
        GpuComputePipelineDesc d;
        builtin_compute_desc(&d, p->name, p->tx, p->ty, 1);
        if (p->block) builtin_compute_uniform(&d, p->block, p->block_size);
        // Read-only buffers are named tile_list then list_info, except in the scatter pass, which
        // reads list_rows then list_info. Read-write buffers are list_out then list_info.
        for (u32 b = 0; b < p->buffers_ro; ++b) builtin_compute_buffer(&d, i == DOF_PIPE_LIST_SCATTER ? (b ? "list_info" : "list_rows") : k_ro[b], 4);
        for (u32 b = 0; b < p->buffers_rw; ++b) builtin_compute_storage_buffer(&d, b ? "list_info" : "list_out", 4);
        for (u32 m = 0; m < p->images; ++m) builtin_compute_image(&d, GPU_TEXTURE_FORMAT_RGBA16F);
        for (u32 t = 0; t < 6 && p->textures[t]; ++t) builtin_compute_texture(&d, p->textures[t]);
        builtin_compute_sampler(&d, GPU_SAMPLER_NEAREST);
        builtin_compute_sampler(&d, GPU_SAMPLER_LINEAR_CLAMP);
        f->pipelines[i] = gpu_make_compute_pipeline(&d);
    }
}

void dof_release_pipelines(DofFeature* f) {
    for (u32 i = 0; i < DOF_PIPELINE_COUNT; ++i) post_compute_release(&f->pipelines[i]);
}

// ---------------------------------------------------------------------------------------------
// Constants

DofConstants dof_constants(const DofFeature* f, const PostProcessingParams* s, const Camera* camera, u32 render_width, u32 render_height,
                           const f32* projection, u32 default_quality) {
    // The block is zeroed first, so any word not set below reaches the shader as 0. This covers
    // words 17 to 19 in physical mode, 13 and 14 in range mode, and the last two words.
    DofConstants k;
    memset(&k, 0, sizeof k);
    // w[n] is k.words[n - 1], so dof_record_passes reads word n at index n - 1.
    f32* w = k.words - 1;  // the words are numbered from 1
    f32 fw = (f32)f->width, fh = (f32)f->height, hw = (f32)f->half_width, hh = (f32)f->half_height;
    w[1] = fw, w[2] = fh, w[3] = hw, w[4] = hh;
    w[5] = 1.0f / fw, w[6] = 1.0f / fh, w[7] = 1.0f / hw, w[8] = 1.0f / hh;
    w[9] = (f32)((f->width + 7) / 8), w[10] = (f32)((f->height + 7) / 8);
    w[11] = 1.0f / w[9], w[12] = 1.0f / w[10];
    const f32* p = camera->proj.m;
    f32 radius;
    // Range mode scales the maximum radius by the half width over 1080 and caps it at 2: a half
    // width of 960 with a setting of 1 gives about 0.89. Word 16 records the mode (2 here, 1
    // below). A range end below the start is raised to the start.
    if (s->dof_mode == DOF_MODE_RANGE) {
        radius = hw * s->dof_range_max_radius / 1080.0f;
        if (radius > 2.0f) radius = 2.0f;
        w[16] = 2.0f;
        w[17] = s->dof_range_start;
        w[18] = s->dof_range_end > s->dof_range_start ? s->dof_range_end : s->dof_range_start;
        w[19] = radius;
    } else {
        // Zero settings fall back to a focal length of 0.05 and an aperture of 5.6. The focus
        // distance is kept just past the focal length so that d - focal never reaches zero. Words
        // 13 and 14 fold this scale together with the projection terms p[10] and p[14].
        f32 focal = s->dof_focal_length != 0.0f ? s->dof_focal_length : 0.05f;
        f32 n = s->dof_aperture != 0.0f ? s->dof_aperture : 5.6f;
        f32 d = s->dof_focus_distance < focal * 1.0001f ? focal * 1.0001f : s->dof_focus_distance;
        f32 sc = fh * p[5] * (focal * 0.5f) / ((d - focal) * 2.0f * n);
        w[13] = sc * 0.5f * d / p[14];
        w[14] = (sc * d * p[10] / p[14] - sc) * 0.5f;
        // The radius cap is given per 2160 lines and scaled to the image height: the default of 32
        // gives 16 at 1080.
        radius = (s->dof_max_coc_pixels != 0.0f ? s->dof_max_coc_pixels : 32.0f) * fh / 2160.0f;
        w[16] = 1.0f;
    }
    w[15] = radius;
    w[20] = 0.0f;
    w[21] = p[14], w[22] = p[10];
    w[23] = (f32)render_width / fw, w[24] = (f32)render_height / fh;
    // Fewer than three blades means a round aperture, with 0 blades and a cosine of 1. Six blades
    // give cos(pi / 6), about 0.866. The rotation is converted from degrees to radians.
    u32 blades = s->dof_blade_count >= 3 ? s->dof_blade_count : 0;
    w[25] = (f32)blades;
    f32 curve = 1.0f - s->dof_blade_curvature;
    w[26] = curve < 0.0f ? 0.0f : curve > 1.0f ? 1.0f : curve;
    w[27] = s->dof_blade_rotation * 0.017453292f;
    w[28] = blades ? cosf(3.14159265f / (f32)blades) : 1.0f;
    // DOF_QUALITY_DEFAULT uses the level chosen by the quality callback. Low maps to 2, high to 4
    // and anything else to 3.
    u32 quality = s->dof_quality != DOF_QUALITY_DEFAULT ? s->dof_quality : default_quality;
    w[29] = quality == DOF_QUALITY_LOW ? 2.0f : quality == DOF_QUALITY_HIGH ? 4.0f : 3.0f;
    w[30] = (f32)s->dof_debug_view;
    u32 m = f->half_width < f->half_height ? f->half_width : f->half_height;
    // This equals f->color_mips: a smaller half side of 8 or more gives 4, 4 to 7 gives 3, and 2
    // or 3 gives 2.
    w[31] = m >= 8 ? 4.0f : m >= 4 ? 3.0f : m >= 2 ? 2.0f : 1.0f;
    w[32] = radius;
    // A null projection, or one whose first value is not positive, is replaced by 2 and 1.
    b32 valid = projection && projection[0] > 0.0f;
    w[33] = valid ? projection[0] : 2.0f;
    w[34] = valid ? projection[1] : 1.0f;
    return k;
}

// ---------------------------------------------------------------------------------------------
// Passes

b32 dof_pipelines_ready(const DofFeature* f, b32 r32f) {
    for (u32 i = 0; i < DOF_PIPELINE_COUNT; ++i) {
        // Only the CoC variant for this frame's depth format is checked, so the unused variant
        // never holds the frame back.
        if (i == (r32f ? DOF_PIPE_COC : DOF_PIPE_COC_R32F)) continue;
        if (!post_compute_ready(f->pipelines[i])) return 0;
    }
    return 1;
}

static u32 dof_groups(u32 size, u32 per) { return (size + per - 1) / per; }
static void dof_img(GpuComputeBindings* b, u64 t, u32 mip) { b->images[b->image_count++] = GpuComputeImage{post_texture(t), mip}; }
static void dof_tex(GpuComputeBindings* b, u64 t) { b->textures[b->texture_count++] = post_texture(t); }
static void dof_ro(GpuComputeBindings* b, u64 buffer) { b->srv_buffers[b->srv_buffer_count++] = post_buffer(buffer); }
static void dof_rw(GpuComputeBindings* b, u64 buffer) { b->uav_buffers[b->uav_buffer_count++] = post_buffer(buffer); }

// Writes dst and reads src0, plus src1 when it is non-zero, over the tile grid with an 8-word
// parameter block.
static void dof_pass8(u64 pipeline, const u32 params[8], u64 dst, u64 src0, u64 src1, u32 tw, u32 th) {
    GpuComputeBindings b = {};
    dof_img(&b, dst, 0);
    dof_tex(&b, src0);
    if (src1) dof_tex(&b, src1);
    post_dispatch(pipeline, params, 32, &b, dof_groups(tw, 8), dof_groups(th, 8), 1);
}

void dof_record_passes(DofFeature* f, const DofConstants* k, u64 color, u64 depth, b32 r32f, u32 debug_view) {
    const DofResources* r = &f->res;
    const u64* p = f->pipelines;
    u32 tw = f->tiles_x, th = f->tiles_y;
    // words[14] is the CoC radius. R is the dilation reach in tiles. D is the distance reach,
    // which adds the scale of the last colour mip and is capped at the larger grid side: radius 16
    // with 4 mips gives R = 5 and D = 8.
    f32 radius = k->words[14];
    u32 R = (u32)ceilf(radius * 0.25f) + 1;
    u32 D = (u32)ceilf(((f32)(1u << (f->color_mips - 1)) + radius) * 0.25f) + 2;
    u32 tmax = tw > th ? tw : th;
    if (D > tmax) D = tmax;
    u32 F = (k->words[19] > 0.5f || debug_view > 0) ? 1 : 0;

    // Dispatched over the half-size grid; it writes both the full-size CoC and its half-size
    // min/max.
    GpuComputeBindings b = {};
    dof_img(&b, r->coc, 0);
    dof_img(&b, r->coc_minmax_half, 0);
    dof_tex(&b, depth);
    post_dispatch(p[r32f ? DOF_PIPE_COC_R32F : DOF_PIPE_COC], k, sizeof *k, &b, dof_groups(f->half_width, 8), dof_groups(f->half_height, 8), 1);

    b = GpuComputeBindings{};
    dof_img(&b, r->coc_minmax_quarter, 0);
    dof_tex(&b, r->coc_minmax_half);
    post_dispatch(p[DOF_PIPE_TILES], nullptr, 0, &b, dof_groups(f->quarter_width, 8), dof_groups(f->quarter_height, 8), 1);
    b = GpuComputeBindings{};
    dof_img(&b, r->tiles, 0);
    dof_tex(&b, r->coc_minmax_quarter);
    post_dispatch(p[DOF_PIPE_TILES], nullptr, 0, &b, dof_groups(tw, 8), dof_groups(th, 8), 1);

    // The fourth word selects the axis, so each walk is separable: x goes into a scratch map and y
    // reads that map. Spans repeat the walk over the raw tiles and also read the dilated tiles.
    const u32 dilate_x[8] = {tw, th, R, 0, 0, 0, 0, 0}, dilate_y[8] = {tw, th, R, 1, 1, 0, 0, 0};
    dof_pass8(p[DOF_PIPE_DILATE], dilate_x, r->tiles_dilate_x, r->tiles, 0, tw, th);
    dof_pass8(p[DOF_PIPE_DILATE], dilate_y, r->tiles_dilated, r->tiles_dilate_x, 0, tw, th);
    const u32 span_x[8] = {tw, th, R, 0, 0, 0, 0, 0}, span_y[8] = {tw, th, R, 1, 0, 0, 0, 0};
    dof_pass8(p[DOF_PIPE_DILATE_GATHER], span_x, r->tiles_span_x, r->tiles, r->tiles_dilated, tw, th);
    dof_pass8(p[DOF_PIPE_DILATE_GATHER], span_y, r->tiles_span, r->tiles_span_x, r->tiles_dilated, tw, th);
    const u32 dist_x[8] = {tw, th, D, 0, F, 0, 0, 0}, dist_y[8] = {tw, th, D, 1, F, 0, 0, 0};
    dof_pass8(p[DOF_PIPE_TILE_DISTANCE], dist_x, r->tiles_dist_x, r->tiles_dilated, 0, tw, th);
    dof_pass8(p[DOF_PIPE_TILE_DISTANCE], dist_y, r->tiles_dist, r->tiles_dist_x, 0, tw, th);

    // The third word is 0 when D is 0 and 1 otherwise. The list is built with one thread per tile
    // row: each row is counted, a single thread runs a prefix over the rows into list_info, and
    // the scatter then writes the tile entries. The barriers order these buffer writes, and the
    // last one makes list_info usable as indirect arguments.
    const u32 count[4] = {tw, th, D < 1 ? D : 1, D};
    b = GpuComputeBindings{};
    dof_rw(&b, r->list_rows);
    dof_tex(&b, r->tiles_dist);
    post_dispatch(p[DOF_PIPE_LIST_COUNT], count, sizeof count, &b, dof_groups(th, 64), 1, 1);
    gpu_buffer_barrier(post_buffer(r->list_rows), GPU_USAGE_SHADER_WRITE);
    const u32 prefix[4] = {tw, th, 0, 0};
    b = GpuComputeBindings{};
    dof_rw(&b, r->list_rows);
    dof_rw(&b, r->list_info);
    post_dispatch(p[DOF_PIPE_LIST_PREFIX], prefix, sizeof prefix, &b, 1, 1, 1);
    gpu_buffer_barrier(post_buffer(r->list_info), GPU_USAGE_SHADER_READ);
    b = GpuComputeBindings{};
    dof_ro(&b, r->list_rows);
    dof_ro(&b, r->list_info);
    dof_rw(&b, r->tile_list);
    dof_tex(&b, r->tiles_dist);
    post_dispatch(p[DOF_PIPE_LIST_SCATTER], count, sizeof count, &b, dof_groups(th, 64), 1, 1);
    gpu_buffer_barrier(post_buffer(r->tile_list), GPU_USAGE_SHADER_READ);
    gpu_buffer_barrier(post_buffer(r->list_info), GPU_USAGE_INDIRECT_ARGS);

    // Only tiles listed at offset 32 write mip 0. Each later mip reads the previous one, selected
    // by the mip word, and gets at least one group per axis.
    b = GpuComputeBindings{};
    dof_img(&b, r->color_mips, 0);
    dof_ro(&b, r->tile_list);
    dof_ro(&b, r->list_info);
    dof_tex(&b, color);
    dof_tex(&b, r->coc);
    post_dispatch_indirect(p[DOF_PIPE_DOWNSAMPLE], k, sizeof *k, &b, r->list_info, DOF_ARGS_DOWNSAMPLE);
    for (u32 i = 1; i < f->color_mips; ++i) {
        const u32 mip[4] = {i - 1, 0, 0, 0};
        b = GpuComputeBindings{};
        dof_img(&b, r->color_mips, i);
        dof_tex(&b, r->color_mips);
        u32 gx = dof_groups(f->half_width >> i, 8), gy = dof_groups(f->half_height >> i, 8);
        post_dispatch(p[DOF_PIPE_DOWNSAMPLE_MIP], mip, sizeof mip, &b, gx ? gx : 1, gy ? gy : 1, 1);
    }

    // Blur fills the near and far layers on the tiles listed at offset 8, and the post-filter
    // smooths both layers over the same list.
    b = GpuComputeBindings{};
    dof_img(&b, r->near_layer, 0);
    dof_img(&b, r->far_layer, 0);
    dof_ro(&b, r->tile_list);
    dof_ro(&b, r->list_info);
    dof_tex(&b, r->color_mips);
    dof_tex(&b, r->tiles_dilated);
    dof_tex(&b, r->tiles_span);
    post_dispatch_indirect(p[DOF_PIPE_BLUR], k, sizeof *k, &b, r->list_info, DOF_ARGS_BLUR);

    b = GpuComputeBindings{};
    dof_img(&b, r->near_filtered, 0);
    dof_img(&b, r->far_filtered, 0);
    dof_ro(&b, r->tile_list);
    dof_ro(&b, r->list_info);
    dof_tex(&b, r->near_layer);
    dof_tex(&b, r->far_layer);
    post_dispatch_indirect(p[DOF_PIPE_POSTFILTER], k, sizeof *k, &b, r->list_info, DOF_ARGS_BLUR);

    // Combine writes output on the offset-8 tiles and copy writes the source colour on the
    // offset-20 tiles. Pixels of tiles in neither list are not written this frame.
    b = GpuComputeBindings{};
    dof_img(&b, r->output, 0);
    dof_ro(&b, r->tile_list);
    dof_ro(&b, r->list_info);
    dof_tex(&b, color);
    dof_tex(&b, r->coc);
    dof_tex(&b, r->near_filtered);
    dof_tex(&b, r->far_filtered);
    dof_tex(&b, r->tiles_dilated);
    dof_tex(&b, r->color_mips);
    post_dispatch_indirect(p[DOF_PIPE_COMBINE], k, sizeof *k, &b, r->list_info, DOF_ARGS_BLUR);

    b = GpuComputeBindings{};
    dof_img(&b, r->output, 0);
    dof_ro(&b, r->tile_list);
    dof_ro(&b, r->list_info);
    dof_tex(&b, color);
    post_dispatch_indirect(p[DOF_PIPE_COPY], k, sizeof *k, &b, r->list_info, DOF_ARGS_COPY);
}
