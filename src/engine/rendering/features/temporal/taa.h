// Temporal anti-aliasing at unchanged resolution: the "kx_taa" face of the temporal feature
// (feature_temporal.h). Each frame's jittered image is blended into a history by one
// full-screen "taa" pass (ping-ponging two history targets), or handed to the GPU layer's hardware
// upscaler run at native resolution when one is available. Also the jitter sequence both temporal
// faces share.
//
// Rules for callers: main thread. Creation, resize and release outside frame recording; resolve
// inside a frame, outside passes, from the feature's AFTER_RESOLVE record callback.
#pragma once
#include "lib/base.h"

enum : u32 {
    TAA_DEFAULT_JITTER_PHASES = 16,
    TAA_MAX_JITTER_PHASES = 256,
    TAA_PARAMS_SIZE = 48,
    TAA_CAS_PARAMS_SIZE = 16,
};

struct TaaState {
    u32 width, height;  // size of history and output: the render size
    u32 jitter_phases;  // N, 1..256
    u64 hardware_upscaler;  // GpuTemporalUpscaler
    u32 hardware_in_use;
    u64 history[2];         // GpuRenderTarget "taa history"
    u32 history_index;      // the history written this frame
    u32 history_valid;
    u64 sharpened_output;   // GpuTexture bits "taa: cas_out"; only with sharpening
    u64 resolve_pipeline;   // GpuPipeline bits "taa"
    u64 sharpen_pipeline;   // GpuComputePipeline "cas"
    u32 frame_counter;      // frames resolved since the last reset
    f32 jitter_x, jitter_y; // pixels, each in [-0.5, 0.5)
    f32 previous_exposure;
    f32 reset_exposure;     // exposure multiplier at the last reset (hardware path)
    f32 sharpness;
    u32 sharpening_on;
    f32 resolve_constants[6];
};

// "_Params" of "taa".
struct TaaParams {
    f32 reset;              // 1 on the first frame after a reset
    f32 constants[6];       // 0.03125, 0.125, 1.5, 1.0, 64.0, 0.005
    f32 exposure_ratio;
    u32 jitter_index;       // frame counter mod N
    u32 zero[3];
};
static_assert(sizeof(TaaParams) == TAA_PARAMS_SIZE, "taa _Params is 48 bytes");

// What a resolve reads (texture bits) and the frame's exposure multiplier.
struct TaaInputs {
    u64 color, motion_vectors, reactive, depth;
    f32 exposure;
};

// The radical inverse of i in a base: its digits mirrored behind the point.
f32 temporal_radical_inverse(u32 i, u32 base);
// Point (counter mod phases) + 1 of the Halton (2, 3) sequence as a jitter in pixels; offsets
// elements 8 and 9 of the projection by the size (projection may be null).
void temporal_jitter(u32 counter, u32 phases, u32 width, u32 height, f32* projection, f32* jitter_x, f32* jitter_y);

// Creates the face: phases 0 means 16 (at most 256), sharpness not positive means 0.4. Unless
// the hardware is not requested, the hardware upscaler at native resolution is used when the GPU
// layer has one and it can be made; else the history targets, the sharpened output (sharpening
// on) and the two pipelines.
void taa_create(TaaState* t, u32 width, u32 height, u32 jitter_phases, f32 sharpness, b32 sharpening_off, b32 hardware_not_requested);
// To a new size; the history becomes invalid. A hardware upscaler that cannot be re-made is
// replaced by the software resources with a WARN.
void taa_resize(TaaState* t, u32 width, u32 height);
void taa_release(TaaState* t);
// The frame's jitter (advances nothing; the counter moves with each resolve) and, on the software
// path, the history index.
void taa_jitter(TaaState* t, f32* projection, f32* jitter_x, f32* jitter_y);
// Resolves the frame; returns the anti-aliased image (texture bits).
u64 taa_resolve(TaaState* t, const TaaInputs* in);
// A camera cut: the history is invalid and the jitter restarts.
void taa_history_reset(TaaState* t);
