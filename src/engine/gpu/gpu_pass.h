// Render passes: every draw happens between gpu_begin_pass and gpu_end_pass. The begin binds a
// render target (or the swap chain's current back buffer) for output, brings its attachments into
// writable states, discards contents never written, clears or keeps them and sets the viewport and
// scissor; the end brings them back to shader-readable states and resolves multisampled colour and
// depth into the target's single-sampled textures.
//
// A pass may borrow another target's depth buffer (depth_target) when both are single-sampled, of
// one size and depth format, drawn at mip 0. A pass that breaks these rules, names a render target
// that does not live, or names a target whose last resize failed is skipped as a whole: one ERROR
// (once per target for depth sharing), and every draw, binding and state call up to gpu_end_pass
// does nothing.
//
// Rules for callers: main thread, inside a frame; passes do not nest.
#pragma once
#include "engine/gpu/gpu_device.h"

struct GpuPassDesc {
    f32 clear_color[4];  // all zero on a render target: the target's own clear colour
    f32 clear_depth;
    b32 load_color;      // keep the colour contents instead of clearing them
    b32 load_depth;
    b32 use_clear_colors;
    f32 clear_colors[GPU_RT_MAX_ATTACHMENTS][4];
    GpuRenderTarget render_target;  // 0: the swap chain's current back buffer
    GpuRenderTarget depth_target;   // set: draw with this target's depth buffer
    u32 mip_level;                  // clamped to the target's last mip
    u32 viewport_x, viewport_y, viewport_width, viewport_height;  // used when width and height are set
    b32 depth_read_only;            // depth is tested, not written
    u32 aux_flag;                   // not read by this layer
    b32 discard_msaa;               // discard the multisampled colour after the pass
    b32 no_resolve;                 // leave the resolve for a later pass; the depth is marked pending
};

void gpu_begin_pass(const GpuPassDesc* desc);
void gpu_end_pass(void);
// Resolves a multisampled target's depth now when a no_resolve pass left it pending; outside a
// pass, inside a frame.
void gpu_resolve_render_target_depth(GpuRenderTarget target);

// Releases the colour and depth buffers that swap-chain passes draw into in a run without a
// window (gpu_shutdown, once the queue is drained).
void d3d12_stand_in_back_buffer_release(void);

// The depth-resolve pipeline of a depth format, made on first use; null after an ERROR (retried on
// the next call).
ID3D12PipelineState* d3d12_msaa_depth_resolve_init(u32 depth_format);
void d3d12_resolve_msaa_depth(GpuRenderTargetRecord* rt);
// Sets a texture entry's whole-texture and per-subresource state and usage without a barrier
// (the barrier was recorded on the render target's own resource).
void d3d12_texture_state_set(GpuTextureRecord* t, u32 state, u32 usage);
