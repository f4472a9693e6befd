// Transient render targets: colour targets that render features and the frame sequence ask for by
// size, format and sample count, reused across frames and destroyed once no frame has asked for them
// for 121 frames; and the frame's scene colour copy target that the transparent pass samples.
//
// Rules for callers: main thread only (fatal elsewhere). A target returned this frame is the
// caller's until the frame ends; two requests of one size in a frame get two targets.
#pragma once
#include "engine/rendering/renderer.h"

// A render target cached for reuse across frames by exact (size, format, samples).
struct RendererTransientTarget {
    u32 width, height, format, sample_count;
    const char* label;
    u64 target;  // GpuRenderTarget
    u64 last_used_frame;
    b32 in_use;
};

struct RendererTransientTargetDesc {
    u32 width, height;
    u32 format;        // GpuTextureFormat
    u32 sample_count;  // 0: 1
    const char* label; // null: "renderer: transient"; kept by pointer
};

// Main thread only. A cached target not in use this frame with equal size, format and samples,
// else a new one.
u64 renderer_transient_target(RendererState* r, const RendererTransientTargetDesc* desc);
// Sets up the frame's scene colour copy target (instance preparation, once per frame).
void renderer_scene_color_copy_target(RendererState* r);
// 1 when the handle is live and the target has no depth attachment, else 0: the `no_depth` of
// pipelines that draw into it (the overlay and the final pass into an output target).
u32 renderer_target_lacks_depth(u64 target);

// Ends the frame for the transient cache: nothing is in use; a target last used 121 or more frames
// ago is destroyed.
void renderer_transient_targets_end_frame(RendererState* r);

