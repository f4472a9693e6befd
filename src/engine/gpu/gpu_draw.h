// Draws and dispatches: the calls that put work on the frame's command list once a pass, a
// pipeline and bindings are in place, and the small state calls that go with draws (viewports,
// scissor, root constants).
//
// Whether a draw is recorded follows from what the pass and binding calls left behind (a skipped
// pass, a failed bind): those calls logged the problem, and the draws are dropped silently. Every
// draw and dispatch is counted in the frame statistics whether or not it is recorded. Between two
// dispatches under the same compute bindings the layer puts unordered-access barriers on
// everything those bindings may write.
//
// Rules for callers: main thread; draws inside a pass, dispatches inside a frame outside passes.
// A draw costs two counter updates, two flag tests and one command-list call.
#pragma once
#include "engine/gpu/gpu_device.h"

// The same values as a D3D12_VIEWPORT.
struct GpuViewport {
    f32 x, y, width, height, min_depth, max_depth;
};
static_assert(sizeof(GpuViewport) == 24, "GpuViewport is six floats");

enum { GPU_MAX_VIEWPORTS = 8 };

void gpu_draw(u32 vertex_count, u32 instance_count);
void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance);
// Arguments read from the buffer at the offset: 4 u32 for a draw, 5 values for an indexed draw.
void gpu_draw_indirect(GpuBuffer arguments, u32 offset);
void gpu_draw_indexed_indirect(GpuBuffer arguments, u32 offset);
// A count of 0 records nothing, silently.
void gpu_dispatch(u32 x, u32 y, u32 z);
void gpu_dispatch_indirect(GpuBuffer arguments, u32 offset);  // 3 u32 at the offset
void d3d12_dispatch_indirect(GpuBuffer arguments, u32 offset);
void d3d12_compute_uav_barriers(void);
// Up to 8 viewports, each with the scissor of its rectangle (truncated toward zero); more is
// fatal, none is ignored.
void gpu_set_viewports(const GpuViewport* viewports, u32 count);
void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height);
// Root constants of the current pipeline: the bytes are copied into whole words, zero-padded, and
// at most the pipeline's words are set.
void gpu_set_push_constants(const void* data, u32 size);
