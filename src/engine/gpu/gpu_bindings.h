// Resource bindings: before a draw the caller binds the current graphics pipeline's vertex and
// index buffers, structured buffers and textures with one record, listed in the order of the
// pipeline descriptor's tables; before a dispatch it makes a compute pipeline current and binds its
// read buffers, read-write buffers, storage-texture mips and sampled textures the same way. Every
// bound resource is brought into a readable or writable state and its root argument recorded.
//
// A binding call that finds a problem logs it once and leaves the device so that the draws (or
// dispatches) that follow are dropped until the caller binds again: nothing is drawn with stale or
// missing resources. Entries beyond 32, or beyond what the pipeline declares, are not bound.
//
// Rules for callers: main thread. Graphics bindings inside a pass after gpu_apply_pipeline; compute
// calls inside a frame, outside passes.
#pragma once
#include "engine/gpu/gpu_device.h"

enum { GPU_BINDINGS_MAX = 32 };

struct GpuBindings {
    GpuBuffer vertex_buffer;  // none when its generation is 0
    GpuBuffer index_buffer;   // none when 0
    i32 index_format;         // GpuIndexFormat: 1 is 32-bit, anything else 16-bit
    u32 srv_buffer_count;
    GpuBuffer srv_buffers[GPU_BINDINGS_MAX];  // entry i for the pipeline's structured buffer i
    u32 texture_count;
    GpuTexture textures[GPU_BINDINGS_MAX];    // entry i for the pipeline's texture binding i
};

struct GpuComputeImage {
    GpuTexture texture;
    u32 mip;
};

struct GpuComputeBindings {
    u32 srv_buffer_count;
    GpuBuffer srv_buffers[GPU_BINDINGS_MAX];
    u32 uav_buffer_count;
    GpuBuffer uav_buffers[GPU_BINDINGS_MAX];
    u32 image_count;
    GpuComputeImage images[GPU_BINDINGS_MAX];  // one mip of a storage texture each
    u32 texture_count;
    GpuTexture textures[GPU_BINDINGS_MAX];
};

void gpu_apply_bindings(const GpuBindings* b);
void gpu_apply_compute_pipeline(GpuComputePipeline pipeline);
void gpu_apply_compute_bindings(const GpuComputeBindings* b);
// Uploads size bytes and binds them to uniform slot `slot` of the current compute pipeline; fatal
// while a graphics pipeline is current.
void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size);
