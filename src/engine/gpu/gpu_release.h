// Command allocators, upload batches, the submission ring, the upload context, deferred release
// and the descriptor slot pools.
//
// Nothing the GPU may still read is freed at once: destroyed objects and freed descriptor slots
// wait in the deferred-release list of the frame slot that was current, stamped with the frame
// fence value that covers the GPU's last use, and run when the frame begin comes back to the slot.
//
// Rules for callers: main thread only; nothing locks. Waits for the GPU end after 5000 ms with
// the device treated as lost (gpu_frame.h).
#pragma once
#include "engine/gpu/gpu_device.h"

// Start-up steps: the release lists and allocator pools (with the general allocator), the upload
// context and the copy machinery. False after logging the failure.
b32 d3d12_release_lists_init(GpuDevice* d, u32 release_list_capacity);
b32 d3d12_upload_context_init(GpuUploadContext* ctx, ID3D12Device* device, ID3D12CommandQueue* queue);
b32 d3d12_copy_machinery_init(GpuDevice* d);
void d3d12_descriptor_slots_init(GpuDevice* d);

ID3D12CommandAllocator* d3d12_acquire_allocator(u32 type);
// Back to its pool, or released when the pool already holds 64.
void d3d12_return_allocator(ID3D12CommandAllocator* allocator, u32 type);
void d3d12_track_submission(const GpuSubmission* s);
void d3d12_retire_submissions(void);
void d3d12_submit_copy_batch(void);
void d3d12_submit_buffer_batch(IUnknown* release);
// Opens a batch: its list reset with an allocator from the pool. False when none can be had.
b32 d3d12_copy_batch_open(void);
b32 d3d12_buffer_batch_open(void);

void d3d12_defer_release(const GpuReleaseEntry* e);
void d3d12_release_resource(ID3D12Resource* resource);
void d3d12_run_releases(u32 slot);
// At shutdown, once the queues are drained: every deferred release of every slot runs now.
void d3d12_run_all_releases(void);
void d3d12_reclaim_descriptor_slots(void);
// Retires the upload context's submissions whose fence has passed.
void d3d12_retire_graphics_uploads(void);

// Descriptor slots: the most recently freed slot, else the next never-used one, else a reclaim
// and a second try; none at all is fatal ("gpu descriptor pool exhausted (slot leak)").
u32 d3d12_descriptor_slot_take(GpuDescriptorSlots* pool);
void d3d12_descriptor_slot_give(GpuDescriptorSlots* pool, u32 slot);
// Heap indices: render-target slot s is 3 + s, depth slot s is 1 + s, bindless and CPU-only s.
u32 gpu_rtv_heap_index(u32 slot);
u32 gpu_dsv_heap_index(u32 slot);
D3D12_CPU_DESCRIPTOR_HANDLE gpu_rtv_slot_cpu(u32 slot);
D3D12_CPU_DESCRIPTOR_HANDLE gpu_dsv_slot_cpu(u32 slot);
D3D12_CPU_DESCRIPTOR_HANDLE gpu_bindless_slot_cpu(u32 slot);
D3D12_GPU_DESCRIPTOR_HANDLE gpu_bindless_slot_gpu(u32 slot);
