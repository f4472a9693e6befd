// Depth of field back-end: the sizes of the tiled blur (half, quarter, 8 x 8-pixel tiles, colour
// mips), its textures, buffers and 15 compute pipelines, the 144-byte _DofConstants built from the
// post settings and the camera, and the passes: circle of confusion, tile reduction, dilation,
// spans, distances, the GPU tile lists with their indirect arguments, then the blur, post-filter,
// combine and copy over the listed tiles. The feature "kx_dof" (dof.cpp) drives these.
//
// Rules for callers: main lane; creation and release outside the frame, passes inside it.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"

struct Camera;
struct PostProcessingParams;

enum : u32 {
    DOF_CONSTANTS_SIZE = 144,
    DOF_PIPELINE_COUNT = 15,
    DOF_LIST_INFO_SIZE = 48,
    DOF_ARGS_BLUR = 8,        // tiles that need blurring
    DOF_ARGS_COPY = 20,       // tiles that need none
    DOF_ARGS_DOWNSAMPLE = 32, // tiles whose colour is downsampled
};

enum DofPipeline : u32 {
    DOF_PIPE_COC = 0,
    DOF_PIPE_COC_R32F,
    DOF_PIPE_TILES,
    DOF_PIPE_DILATE,
    DOF_PIPE_DILATE_GATHER,
    DOF_PIPE_TILE_DISTANCE,
    DOF_PIPE_LIST_COUNT,
    DOF_PIPE_LIST_PREFIX,
    DOF_PIPE_LIST_SCATTER,
    DOF_PIPE_DOWNSAMPLE,
    DOF_PIPE_DOWNSAMPLE_MIP,
    DOF_PIPE_BLUR,
    DOF_PIPE_POSTFILTER,
    DOF_PIPE_COMBINE,
    DOF_PIPE_COPY,
};

struct DofResources {
    u64 coc, coc_minmax_half, coc_minmax_quarter, color_mips;
    u64 tiles, tiles_dilate_x, tiles_dilated, tiles_span_x, tiles_span, tiles_dist_x, tiles_dist;
    u64 near_layer, far_layer, near_filtered, far_filtered, output;
    u64 list_rows, list_info, tile_list;  // GpuBuffer
};

struct DofFeature {
    u32 width, height, half_width, half_height, tiles_x, tiles_y, color_mips, quarter_width, quarter_height;
    DofResources res;
    u64 pipelines[DOF_PIPELINE_COUNT];  // GpuComputePipeline
    RendererFeatureHandle feature;
    Allocator* allocator;
    RendererState* renderer;
    u32 quality;  // DofQuality the quality callback chose
};

// What the constants decided beside the block: the maximum CoC radius and the debug switch.
struct DofConstants {
    f32 words[36];
};
static_assert(sizeof(DofConstants) == DOF_CONSTANTS_SIZE, "_DofConstants is 144 bytes");

void dof_sizes(DofFeature* f, u32 width, u32 height);
void dof_make_resources(DofFeature* f);
void dof_release_resources(DofFeature* f);
void dof_make_pipelines(DofFeature* f);
void dof_release_pipelines(DofFeature* f);

// The block for a frame: the settings, the camera's projection, the render size, the projection
// values (null: 2, 1) and the quality in use for DOF_QUALITY_DEFAULT.
DofConstants dof_constants(const DofFeature* f, const PostProcessingParams* s, const Camera* camera, u32 render_width, u32 render_height,
                           const f32* projection, u32 default_quality);
// 1 when every pipeline the frame's passes use (with the CoC variant chosen) is compiled.
b32 dof_pipelines_ready(const DofFeature* f, b32 r32f);
// Records the passes over `color` with `depth`; the result is res.output.
void dof_record_passes(DofFeature* f, const DofConstants* k, u64 color, u64 depth, b32 r32f, u32 debug_view);
