// Two ways out of a render target. gpu_copy_render_target copies a rectangle of a target's first
// colour attachment, or of the swap chain's current back buffer, into an ordinary texture on the
// GPU (made with gpu_make_target_copy_texture). gpu_queue_render_target_read and
// gpu_read_render_target_result bring a rectangle back to the CPU without stalling: the copy is
// queued in the current frame into a readback buffer the target owns, and the result is polled
// until the GPU has finished that frame. Each target has one read in flight at a time; a newer
// read replaces an unfinished one.
//
// Rules for callers: main thread. Copies and queued reads inside a frame, outside passes; results
// at any time. The readback buffer is kept and reused while it is large enough.
#pragma once
#include "engine/gpu/gpu_device.h"

struct GpuReadRegion {
    u32 x, y, width, height;  // width and height both 0: the whole target
};

// Bytes per pixel of a colour format as reads deliver it.
u32 d3d12_format_bytes_per_pixel(u32 dxgi_format);

// 1 when the copy was recorded; 0, silently, for a halted device, outside a frame, inside a pass,
// an empty or out-of-bounds rectangle, invalid handles, a depth-only or multisampled source. The
// rectangle lands at the same position in the destination.
i32 gpu_copy_render_target(GpuTexture dest, GpuRenderTarget source, u32 x, u32 y, u32 width, u32 height);
// Fatal outside a frame; bad handles and rectangles are ERRORs and queue nothing.
void gpu_queue_render_target_read(GpuRenderTarget target, const GpuReadRegion* region);
// 1 when the last queued read has completed and was copied to dest as tightly packed rows of
// bytes per pixel x width; the same data on every call until the next queued read. 0 while not
// ready, for an invalid target or one never read, and when dest_capacity is below the result's
// size (an ERROR). width and height may be null.
i32 gpu_read_render_target_result(GpuRenderTarget target, void* dest, u64 dest_capacity, u32* width, u32* height);
