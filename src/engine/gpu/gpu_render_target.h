// Render targets: what passes draw into. Up to eight colour attachments of one size, always a depth
// buffer, and, when multisampled, the single-sampled textures the colour and depth are resolved
// into. Every colour attachment and the depth buffer is also an entry of the texture pool, so the
// texture calls, bindless indices and transitions accept them; shader views always read
// single-sampled data (the resolve textures when they exist).
//
// Rules for callers:
// - Main thread only; none of the calls needs an open frame.
// - The label is kept by reference: its text must live as long as the target.
// - A target's handle, its texture handles and its bindless indices stay valid across resizes; its
//   textures die with it (gpu_destroy_render_target), never through gpu_destroy_texture.
// - A resize that fails leaves the target broken: passes, copies and reads refuse it (logged once)
//   until a resize succeeds.
#pragma once
#include "engine/gpu/gpu_device.h"

struct GpuRenderTargetDesc {
    const char* label;           // null: "unnamed"
    u32 width;
    u32 height;
    u32 color_attachment_count;  // 1 to 8; 0 counts as 1
    u32 mip_levels;              // 1 to 16; 0 counts as 1; multisampled targets get 1
    u32 color_formats[GPU_RT_MAX_ATTACHMENTS];  // GpuTextureFormat
    u32 sample_count;            // 0 counts as 1
    f32 clear_color[4];
    b32 use_clear_colors;        // each attachment clears to its own entry of clear_colors
    f32 clear_colors[GPU_RT_MAX_ATTACHMENTS][4];
    b32 depth_only;              // no colour attachments, only the depth buffer
    u32 depth_format;            // GpuDepthFormat; other values are D32_FLOAT
    u32 aux_flag;                // the caller's; this layer never reads it
    b32 not_zeroed;              // textures may start with undefined memory (discarded on first use)
};

// The DXGI formats of a depth format: the typeless resource, the depth-stencil view, the shader view.
struct GpuDepthFormats {
    DXGI_FORMAT resource;
    DXGI_FORMAT dsv;
    DXGI_FORMAT srv;
};
GpuDepthFormats d3d12_depth_formats(u32 depth_format);

// 0 after an ERROR: a colour, depth or resolve texture could not be made (nothing is kept), or the
// descriptor asks for more than 8 attachments or 16 mips, or for a multisampled depth-only target.
GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc);
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height);
void gpu_destroy_render_target(GpuRenderTarget target);
GpuRenderTarget d3d12_make_render_target(const GpuRenderTargetDesc* desc);
void d3d12_resize_render_target(GpuRenderTarget target, u32 width, u32 height);
void d3d12_destroy_render_target(GpuRenderTarget target);

// Getters; an invalid handle, or an attachment not below the colour count, gives 0.
GpuTexture gpu_get_render_target_texture(GpuRenderTarget target, u32 attachment);  // 0 for depth-only targets
GpuTexture gpu_get_render_target_depth_texture(GpuRenderTarget target);
// Width and height as floats packed in 64 bits, width in the low half.
u64 gpu_get_render_target_size(GpuRenderTarget target, u32 attachment);
u32 gpu_get_render_target_format(GpuRenderTarget target, u32 attachment);  // GpuTextureFormat
// The depth's bindless index for a depth-only target, colour attachment 0's otherwise.
u32 gpu_get_render_target_depth_srv_index(GpuRenderTarget target);

// The record behind a handle, or null.
GpuRenderTargetRecord* gpu_render_target_record(GpuRenderTarget target);
// For passes, copies and reads: false for a broken target, logging "<what> '<label>': the render
// target's last resize failed; refused until a resize succeeds" the first time.
b32 d3d12_render_target_usable(GpuRenderTargetRecord* rt, const char* what);
