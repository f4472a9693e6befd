// Stream buffers: element data the CPU rewrites often, from any lane, read by shaders from a
// GPU-write buffer. Each frame slot has its own persistently mapped copy; writes go into all three
// and mark 4096-element pages dirty, and the once-per-frame flush copies the dirty pages of the
// current slot's copy into the device buffer. A written page stays dirty for `frames` flushes (3 by
// default) so that every slot's copy is flushed once after the write.
//
// Rules for callers:
// - Writes and page marks into disjoint element ranges may run on several lanes at once; growth,
//   the flush and destruction run on the recording thread, the flush once per frame after the
//   frame's writes and before the draws that read the device buffer.
// - Growth re-creates the copies: fetch the mapped pointer again after any call that may grow.
// - Data written through the mapped pointer is committed with gpu_stream_buffer_commit_pages, in
//   every frame it is written, since only the current slot's copy holds it.
#pragma once
#include "engine/gpu/gpu_device.h"

enum { GPU_STREAM_PAGE_ELEMENTS = 4096 };

struct GpuStreamBufferDesc {
    i32 type;     // GpuBufferType
    u32 stride;   // bytes per element
    u32 capacity; // elements at creation
    u32 reserve;  // elements the buffer may grow to; used when above capacity
    Allocator* allocator;  // for the page arrays
    const char* label;
    u8 frames;    // flushes a written page stays dirty; 0 gives 3
};

struct GpuStreamBuffer {
    GpuBuffer copies[GPU_FRAME_SLOTS];  // persistent, one per frame slot
    u8* copy_ptrs[GPU_FRAME_SLOTS];
    GpuBuffer device;                   // GPU-write, what shaders read
    u8* page_dirty;                     // per page: flushes left
    u32* page_first;                    // per page: written elements [first, end); empty: 0xFFFFFFFF, 0
    u32* page_end;
    u32 stride;
    u32 capacity;     // elements backed now
    u32 max_count;
    u32 page_count;   // pages of capacity
    u32 written_count;  // one past the highest element ever written
    u8 frames;
    const char* label;
    u32 registered;
};

GpuStreamBuffer* gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc);
void gpu_stream_buffer_write(GpuStreamBuffer* s, u32 first, const void* data, u32 count);
void* gpu_stream_buffer_mapped_ptr(GpuStreamBuffer* s);
void gpu_stream_buffer_commit_pages(GpuStreamBuffer* s, u32 first, u32 count);
b32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* s, u32 count);
void gpu_stream_buffer_flush(GpuStreamBuffer* s);
GpuBuffer gpu_stream_buffer_handle(const GpuStreamBuffer* s);
void gpu_stream_buffer_destroy(GpuStreamBuffer* s);
void gpu_stream_buffer_reset_pages(GpuStreamBuffer* s, u32 first_page, u32 end_page);
