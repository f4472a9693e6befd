// Resource states and barrier batching: every transition goes through gpu_submit_barrier, which
// records it at once inside a frame, collects it in the in-frame batch while a caller batches, or
// keeps it in the pending list outside a frame (merged, flushed into the next one-off direct list).
//
// Rules for callers: the recording thread only (the main lane); nothing locks.
#pragma once
#include "engine/gpu/gpu_device.h"

enum GpuResourceUsage {
    GPU_USAGE_SHADER_READ = 1,
    GPU_USAGE_SHADER_WRITE = 2,
    GPU_USAGE_RENDER_TARGET = 3,
    GPU_USAGE_DEPTH_WRITE = 4,
    GPU_USAGE_INDIRECT_ARGS = 5,
    GPU_USAGE_COPY_SRC = 6,
    GPU_USAGE_COPY_DST = 7,
};

b32 d3d12_barrier_lists_init(GpuDevice* d);
void gpu_submit_barrier(const D3D12_RESOURCE_BARRIER* barrier);
void gpu_buffer_barrier(GpuBuffer buffer, u32 usage);
// Textures: every subresource, or mips [first, first + count) of every layer; an invalid handle and
// a kind without a texture state do nothing. Untracked textures are never transitioned.
void gpu_texture_transition(GpuTexture texture, u32 usage);
void gpu_texture_transition_subresource(GpuTexture texture, u32 first_mip, u32 mip_count, u32 usage);
// One all-subresource barrier when the subresources agree, else one per differing subresource.
void d3d12_texture_transition(GpuTextureRecord* t, u32 state, u32 usage);
void d3d12_texture_transition_range(GpuTextureRecord* t, u32 first_mip, u32 mip_count, u32 first_layer,
                                    u32 layer_count, u32 state, u32 usage);
void d3d12_buffer_to_indirect_args(GpuBufferRecord* buffer);
// Records one whole-resource transition directly on a list.
void d3d12_barrier_transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, u32 before, u32 after);
void d3d12_pending_barrier_remove(u32 index);
// Drops every pending barrier that names the resource, keeping the others in order.
void d3d12_pending_barriers_remove_resource(ID3D12Resource* resource);
// Records the pending list into a list, one ResourceBarrier call per run in which no two barriers
// name the same resource; the list is then empty.
void d3d12_pending_barriers_flush(ID3D12GraphicsCommandList* list);
// The batch scope: begin clears the batch and turns batching on; end records the batch with one
// ResourceBarrier call and turns batching off.
void d3d12_barrier_batch_begin(void);
void d3d12_barrier_batch_end(void);
