// Staged buffers: a GPU buffer of fixed-size elements with a CPU copy. Callers take element ranges
// (from an offset allocator, or from a bump cursor when the buffer is append-only), write them
// through the CPU pointer, mark them dirty and flush once per frame; the flush copies only the
// dirty ranges. Both buffers grow together within a reserve.
//
// Rules for callers:
// - One owner per staged buffer; the flush runs inside a frame on the recording thread.
// - Dirty ranges are sorted and merged: writes within 1 KiB of elements of each other become one
//   copy, and at most 16 ranges are kept (the closest pair merges).
// - Running out of capacity, allocation slots or reserve, and freeing on an append-only buffer,
//   are programming errors and stop the process.
// - The CPU pointer stays valid across growth where the platform keeps placeholder memory; fetch it
//   again after any call that may grow the buffer.
#pragma once
#include "engine/gpu/gpu_device.h"

struct OffsetAllocator;

struct GpuStagedBufferDesc {
    i32 type;           // GpuBufferType of both buffers
    u32 stride;         // bytes per element
    u32 capacity;       // elements backed at creation
    u32 reserve;        // elements the buffer may grow to; used when above capacity
    u32 max_allocs;     // offset allocator slots; 0 gives 131072
    i32 gpu_write;      // the GPU buffer is GPU-write, else static
    const char* label;  // "(unnamed)" in names and messages when null
    Allocator* allocator;  // non-null: element ranges come from an offset allocator; null: append-only
};

struct GpuStagedRange {
    u32 first;
    u32 end;
};

enum { GPU_STAGED_DIRTY_RANGES = 16 };

struct GpuStagedBuffer {
    GpuBuffer staging;  // the CPU copy, persistent
    GpuBuffer device;   // what the GPU reads
    u32 cursor;         // next free element of an append-only buffer
    u32 tracked_count;  // registered with the memory tracker's used ranges
    u32 max_count;
    u32 committed;      // elements backed by both buffers now
    u32 stride;
    GpuStagedRange dirty[GPU_STAGED_DIRTY_RANGES + 1];
    u32 dirty_count;
    u32 gpu_write;
    OffsetAllocator* offsets;
    const char* label;
    u32 registered;
};

struct GpuStagedAlloc {
    u32 offset;  // first element
    u32 count;
    u32 token;   // the offset allocator's node; 0xFFFFFFFF for append-only buffers
};

GpuStagedBuffer* gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc);
u32 gpu_staged_buffer_alloc(GpuStagedBuffer* s, u32 count, u32* token);
// Allocates, copies count x stride bytes of data (when given) into the CPU copy and marks them dirty.
GpuStagedAlloc* gpu_staged_buffer_alloc_data(GpuStagedAlloc* out, GpuStagedBuffer* s, const void* data, u32 count);
void gpu_staged_buffer_free(GpuStagedBuffer* s, u32 token);
void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* s, u32 first, u32 count);
void gpu_staged_buffer_flush(GpuStagedBuffer* s);
b32 gpu_staged_buffer_ensure_count(GpuStagedBuffer* s, u32 count);
void* gpu_staged_buffer_mapped_ptr(GpuStagedBuffer* s);
void gpu_staged_buffer_destroy(GpuStagedBuffer* s);

void d3d12_staged_buffer_upload(GpuStagedBuffer* s, u32 first, u32 end);
void d3d12_copy_into_buffer(ID3D12GraphicsCommandList* list, GpuBuffer dest, u64 dest_offset, ID3D12Resource* source,
                            u64 source_offset, u64 bytes);
