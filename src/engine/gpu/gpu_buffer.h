// GPU buffers: creation by usage, CPU writes (update and append), buffer-to-buffer copies, the
// mapped pointer, destruction, and the readback of GPU-write buffers.
//
// Where the memory lives:
// - static: a default-heap resource filled once from the creation data;
// - CPU-write: no resource; every write takes fresh memory from the frame slot's upload arena, which
//   stays valid until that slot's next frame begins, so such a buffer is written in every frame
//   that binds it;
// - persistent: upload memory mapped for the buffer's whole life;
// - GPU-write: an unordered-access default-heap resource that shaders write.
// A buffer made with a reserve_size can grow in place (gpu_heaps.h).
//
// Rules for callers: the recording thread only (the main lane); nothing locks. Ask
// gpu_buffer_would_overflow before appending. The readback of a buffer is queued inside a frame and
// read frames later, once the GPU has finished that frame.
#pragma once
#include "engine/gpu/gpu_device.h"

struct GpuBufferDesc {
    i32 type;   // GpuBufferType
    i32 usage;  // GpuBufferUsage
    u32 size;
    u32 stride;
    const void* data;    // size bytes, or null
    i32 allow_readback;  // GPU-write buffers: make a readback twin
    u32 user0;           // not read here
    const char* label;   // may be null
    u32 user1;           // not read here
    u32 reserve_size;    // 0, or the size up to which the buffer may grow in place
};

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc);
// The body of gpu_make_buffer without the uploaded-bytes count (staged and stream buffers).
GpuBuffer d3d12_make_buffer(const GpuBufferDesc* desc);
void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 bytes);
// Writes like gpu_update_buffer and returns 0, the offset of the data in the memory the buffer is
// bound from. A byte count above the buffer size is refused (nothing written, 0).
u32 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 bytes);
b32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 bytes);
// The mapped pointer; null for an invalid handle. A buffer without a mapping is fatal.
void* gpu_buffer_mapped_ptr(GpuBuffer buffer);
u32 gpu_buffer_size(GpuBuffer buffer);
void gpu_copy_buffer(ID3D12GraphicsCommandList* list, GpuBuffer dest, u32 dest_offset, GpuBuffer source,
                     u32 source_offset, u32 bytes);
void gpu_destroy_buffer(GpuBuffer buffer);
void d3d12_destroy_buffer(GpuBuffer buffer);

// The write path shared by update and append; the caller has checked the size.
void d3d12_update_buffer_staging(GpuBufferRecord* b, const void* data, u32 bytes, b32 appending);

// The upload context's one-off direct list: begin resets it with the allocator and flushes the
// pending out-of-frame barriers into it; submit closes and executes it (after an open buffer batch),
// signals its fence (and the frame fence when no frame is open) and releases the resource and the
// allocator once the GPU is past it.
ID3D12GraphicsCommandList* d3d12_direct_list_begin(ID3D12CommandAllocator* allocator);
void d3d12_direct_list_submit(ID3D12Resource* resource, ID3D12CommandAllocator* allocator);

// Readback: a copy of the whole buffer into its twin, queued in the open frame; the read is true
// once the GPU has finished the frame of the last queued copy.
void gpu_queue_buffer_read(GpuBuffer buffer);
b32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* dest, u32 bytes);

// The label as messages show it: "unlabeled" for null.
const char* gpu_buffer_label_text(const char* label);
