// Temporal upscaling: the "kx_taau" face of the temporal feature (feature_temporal.h).
// It rebuilds an output-size image from jittered render-size frames, their motion vectors and
// depth, with one of three implementations chosen at run time: the GPU layer's hardware upscaler
// when it is available and allowed; a software desktop variant (seven compute passes and one
// full-screen resolve); a software mobile variant (depth clipping in a graphics pass). The
// hardware library loads on its own thread, so the face usually starts in software with a
// promotion pending and moves to the hardware in a later frame.
//
// Rules for callers: main thread. Creation, resize, promotion and release outside passes; upscale
// inside a frame from the feature's AFTER_RESOLVE record callback. Resolve, depth-clip and
// accumulation resources ping-pong by the frame's history index.
#pragma once
#include "lib/base.h"

struct RendererState;

enum : u32 {
    TAAU_PARAMS_SIZE = 32,
    TAAU_SMALL_PARAMS_SIZE = 16,
};

// The compute pipelines in the order they are kept.
enum TaauComputePipeline : u32 {
    TAAU_SCATTER = 0,
    TAAU_TCR_AUTOGEN = 1,
    TAAU_LUMAPYRAMID = 2,
    TAAU_LUMADOWNSAMPLE = 3,
    TAAU_EXPOSURE = 4,
    TAAU_DEPTHCLIP = 5,
    TAAU_LOCK = 6,
    TAAU_COMPUTE_COUNT = 7,
};

struct TaauState {
    // Sizes.
    u32 render_width, render_height, output_width, output_height;
    f32 render_scale;  // render width / output width, in (0, 1]
    u32 jitter_phases;
    f32 sharpness;
    // Hardware.
    u64 upscaler;  // GpuTemporalUpscaler
    u32 hardware_in_use;
    u32 dynamic_range_supported;
    u32 min_width, min_height, max_width, max_height;
    // Switches.
    u32 alternative_depth, hardware_not_requested, mobile_requested, desktop_forced;
    u32 mobile_in_use;
    // Mobile targets and pipelines.
    u64 mobile_depthclip[2];  // GpuRenderTarget "taau mobile depthclip"
    u64 mobile_resolve[2];    // GpuRenderTarget "taau mobile resolve mrt"
    u64 mobile_depthclip_pipeline, mobile_pipeline;  // GpuPipeline bits
    // Common resources (texture bits, buffers and targets).
    u64 recon_depth;      // GpuBuffer "taau recon-prev-depth"
    u64 dilated[2];
    u32 dilated_index;
    u64 dilated_reactive, gen_reactive;        // desktop
    u64 prev_pre_alpha[2], prev_post_alpha[2]; // desktop
    u64 luma;
    u32 luma_mips;
    u64 exposure_buffer;  // GpuBuffer "taau exposure"
    u64 prepared;         // desktop
    u64 new_locks;
    u64 accumulation[2];  // desktop
    u64 resolve[2];       // GpuRenderTarget "taau resolve mrt" (desktop)
    // History.
    u32 history_index, history_valid, frame_counter;
    f32 jitter_x, jitter_y;
    f32 previous_exposure, exposure_ratio, reset_exposure;
    // Pipelines.
    u64 compute[TAAU_COMPUTE_COUNT];  // GpuComputePipeline
    u64 resolve_pipeline;             // GpuPipeline bits "taau"
};

struct TaauCreateDesc {
    u32 render_width, render_height, output_width, output_height;
    f32 render_scale;
    f32 sharpness;
    u32 hardware_not_requested, mobile, desktop_forced, alternative_depth;
};

// What an upscale reads: textures of the frame (bits), the time step, the camera's planes and
// tangents, the exposure multiplier.
struct TaauInputs {
    u64 color, motion_vectors, gbuffer_depth, reactive, opaque, scene_depth;
    f32 dt_ms;
    f32 near_plane, far_plane;
    f32 tan_x, tan_y;
    f32 exposure;
};

// "_Params" of "taau" and "taau_mobile".
struct TaauResolveParams {
    f32 reset;
    f32 jitter_x, minus_jitter_y;
    f32 phases;
    f32 zero0;
    f32 exposure_ratio;
    u32 jitter_index;
    u32 zero1;
};
static_assert(sizeof(TaauResolveParams) == TAAU_PARAMS_SIZE, "taau _Params is 32 bytes");

// "_Params" of "taau_depthclip" and "taau_depthclip_mobile".
struct TaauDepthClipParams {
    u32 render_width, render_height;
    f32 near_plane, far_plane;
    f32 view_extent;  // sqrt(tan_x^2 + 1 + tan_y^2)
    f32 output_width, output_height;
    f32 reset;
};
static_assert(sizeof(TaauDepthClipParams) == TAAU_PARAMS_SIZE, "taau_depthclip _Params is 32 bytes");

// N = max(8, floor(8 / s^2 + 0.5)) with s outside (0, 1] taken as 1.
u32 taau_jitter_phases(f32 render_scale);

void taau_create(TaauState* u, const TaauCreateDesc* desc);
void taau_resize(TaauState* u, u32 render_width, u32 render_height, u32 output_width, u32 output_height);
void taau_release(TaauState* u);
void taau_jitter(TaauState* u, f32* projection, f32* jitter_x, f32* jitter_y);
// Upscales the frame; returns the output colour (texture bits).
u64 taau_upscale(TaauState* u, const TaauInputs* in);
void taau_history_reset(TaauState* u);
// 1 when the hardware upscaler is in use (already, or made now in place of the software
// resources, which are released; the history becomes invalid).
b32 taau_try_hardware(TaauState* u);
