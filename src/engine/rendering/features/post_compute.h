// Compute passes of the screen-space and post features: 2D storage textures made for a pass chain,
// and one dispatch with its pipeline, uniform block, bindings and group counts, whose written
// storage images return to shader-read afterwards.
//
// Rules for callers: main lane, inside a frame and outside render passes (dispatches); creation
// outside the frame. Handles are GPU-layer bits (GpuTexture, GpuComputePipeline).
#pragma once
#include "engine/gpu/gpu_bindings.h"

// A 2D storage texture of `mips` levels (0 counts as 1), sizes at least 1; transitioned for
// shader reading.
u64 post_storage_texture(const char* label, u32 format, u32 width, u32 height, u32 mips);
void post_texture_release(u64* texture);  // destroys a texture when set and clears the handle
void post_compute_release(u64* pipeline);

b32 post_compute_ready(u64 pipeline);

// Applies the pipeline, the block at uniform slot 0 (none when size is 0), the bindings, then
// dispatches (x, y, z) groups; every bound storage image's mip goes back to shader-read after it.
void post_dispatch(u64 pipeline, const void* block, u32 block_size, const GpuComputeBindings* b, u32 x, u32 y, u32 z);
// The same with the group counts read from `arguments` at `offset`.
void post_dispatch_indirect(u64 pipeline, const void* block, u32 block_size, const GpuComputeBindings* b, u64 arguments, u32 offset);

GpuTexture post_texture(u64 bits);
GpuBuffer post_buffer(u64 bits);
