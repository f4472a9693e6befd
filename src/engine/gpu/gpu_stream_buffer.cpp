/*
 * Keeps element data the CPU rewrites often in one persistently mapped copy per frame slot, and
 * copies the dirty parts into a GPU-write device buffer that shaders read. Each write lands in
 * every slot's copy, widens per-page [first, end) bounds with atomics, and sets a countdown of
 * flushes for each touched page. Each flush walks the pages, merges neighbouring dirty pages into
 * one copy taken from the current slot's copy, and counts the countdowns down. Growth enlarges the
 * device buffer in place and re-creates the copies with their old contents. The page arrays are
 * sized for the whole reserve at creation, so growth never reallocates them.
 */
#include "engine/gpu/gpu_stream_buffer.h"

#include <string.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "lib/log.h"

// Rounds up: 10000 elements give 3 pages of 4096, and 0 gives 0.
static u32 gpu_stream_pages(u64 elements) { return (u32)((elements + GPU_STREAM_PAGE_ELEMENTS - 1) / GPU_STREAM_PAGE_ELEMENTS); }

// Empty bounds are first 0xFFFFFFFF and end 0, so the first range marked after a reset replaces
// both through the atomic min and max.
void gpu_stream_buffer_reset_pages(GpuStreamBuffer* s, u32 first_page, u32 end_page) {
    for (u32 p = first_page; p < end_page; ++p) {
        s->page_first[p] = 0xFFFFFFFFu;
        s->page_end[p] = 0;
    }
}

// Makes one persistent, CPU-mapped copy of `elements` elements; mapped is null when no buffer
// record exists, and growth checks for that.
static GpuBuffer gpu_stream_copy_make(const GpuStreamBuffer* s, i32 type, u32 elements, u8** mapped) {
    GpuBufferDesc bd = {};
    bd.type = type;
    bd.usage = GPU_BUFFER_USAGE_PERSISTENT;
    bd.size = elements * s->stride;
    bd.stride = s->stride;
    bd.label = s->label;
    const GpuBuffer b = d3d12_make_buffer(&bd);
    GpuBufferRecord* r = handle_array_get(&gpu_device()->buffers, b);
    *mapped = r ? r->mapped : nullptr;
    return b;
}

GpuStreamBuffer* gpu_stream_buffer_create(GpuStreamBuffer* out, const GpuStreamBufferDesc* desc) {
    memset(out, 0, sizeof *out);
    out->stride = desc->stride;
    out->capacity = desc->capacity;
    out->max_count = KX_MAX(desc->capacity, desc->reserve);
    out->page_count = gpu_stream_pages(desc->capacity);
    out->frames = desc->frames ? desc->frames : 3;
    out->label = desc->label;
    // Sizes are u32 bytes, so a reserve above 4 GiB leaves zero capacity, zero pages and no GPU
    // buffers; later writes then fail in the growth check against max_count.
    if ((u64)out->max_count * desc->stride > 0xFFFFFFFFull) {
        LOG_ERROR("gpu", "gpu_stream_buffer_create: '%' needs % bytes, above 4 GiB",
                  fa_cstr(gpu_buffer_label_text(desc->label)), fa_u64((u64)out->max_count * desc->stride));
        out->capacity = out->max_count = out->page_count = 0;
        return out;
    }
    const u32 pages = gpu_stream_pages(out->max_count);
    // The page arrays cover the whole reserve, with at least one entry so no allocation is empty,
    // which lets growth raise page_count without reallocating.
    out->page_dirty = (u8*)allocator_alloc(desc->allocator, KX_MAX(pages, 1u), 16, 1);
    out->page_first = (u32*)allocator_alloc(desc->allocator, (u64)KX_MAX(pages, 1u) * sizeof(u32), 16, 1);
    out->page_end = (u32*)allocator_alloc(desc->allocator, (u64)KX_MAX(pages, 1u) * sizeof(u32), 16, 1);
    // Every page of the initial capacity starts dirty for one flush with its full range, so the
    // first flush copies the whole backed region into the device buffer.
    for (u32 p = 0; p < out->page_count; ++p) {
        out->page_dirty[p] = 1;
        out->page_first[p] = p * GPU_STREAM_PAGE_ELEMENTS;
        out->page_end[p] = (u32)KX_MIN((u64)p * GPU_STREAM_PAGE_ELEMENTS + GPU_STREAM_PAGE_ELEMENTS, (u64)out->capacity);
    }
    // Pages beyond the initial capacity start empty and clean.
    gpu_stream_buffer_reset_pages(out, out->page_count, pages);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i)
        out->copies[i] = gpu_stream_copy_make(out, desc->type, desc->capacity, &out->copy_ptrs[i]);
    GpuBufferDesc bd = {};
    bd.type = desc->type;
    bd.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    bd.size = desc->stride * desc->capacity;
    bd.stride = desc->stride;
    bd.label = desc->label;
    // A reserve size is passed only when the reserve exceeds the capacity; it lets the device
    // buffer grow in place later.
    bd.reserve_size = desc->reserve > desc->capacity ? desc->stride * out->max_count : 0;
    out->device = d3d12_make_buffer(&bd);
    return out;
}

static b32 gpu_stream_ensure(GpuStreamBuffer* s, u64 count) {
    if (count <= s->capacity) return 1;
    if (count > s->max_count) {
        LOG_ERROR("gpu", "gpu_stream_buffer_ensure_count: '%' needs % elements, reserve is %",
                  fa_cstr(gpu_buffer_label_text(s->label)), fa_u64(count), fa_u32(s->max_count));
        return 0;
    }
    // Doubles, at least up to count and at most up to the reserve: capacity 4096, count 5000 and
    // reserve 100000 give 8192.
    u64 grown = KX_MIN(KX_MAX(2 * (u64)s->capacity, count), (u64)s->max_count);
    if (!gpu_buffer_grow(s->device, (u32)(grown * s->stride))) return 0;
    // The new capacity is read back from the device buffer's actual size, which may exceed the
    // request, and capped at the reserve.
    grown = KX_MIN((u64)gpu_buffer_size(s->device) / s->stride, (u64)s->max_count);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        u8* mapped = nullptr;
        const GpuBuffer b = gpu_stream_copy_make(s, GPU_BUFFER_STORAGE, (u32)grown, &mapped);
        if (!mapped) {
            if (b) d3d12_destroy_buffer(b);
            return 0;
        }
        // Only the old capacity is carried over; the new tail holds whatever the fresh buffer
        // starts with until it is written.
        memcpy(mapped, s->copy_ptrs[i], (u64)s->capacity * s->stride);
        d3d12_destroy_buffer(s->copies[i]);
        s->copies[i] = b;
        s->copy_ptrs[i] = mapped;
    }
    s->capacity = (u32)grown;
    // Pages of the new region were reset to empty at creation, so they stay clean until marked.
    s->page_count = gpu_stream_pages(grown);
    return 1;
}

b32 gpu_stream_buffer_ensure_count(GpuStreamBuffer* s, u32 count) { return gpu_stream_ensure(s, count); }

// Lowers (or raises) a page bound with a compare-and-exchange loop; a bound already past stays.
static void gpu_atomic_min(u32* at, u32 value) {
    // The weak exchange may fail spuriously or because another lane changed the bound; seen then
    // holds the current value and the loop checks it again.
    u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
    while (value < seen && !__atomic_compare_exchange_n(at, &seen, value, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
static void gpu_atomic_max(u32* at, u32 value) {
    u32 seen = __atomic_load_n(at, __ATOMIC_RELAXED);
    while (value > seen && !__atomic_compare_exchange_n(at, &seen, value, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static void gpu_stream_mark(GpuStreamBuffer* s, u32 first, u32 end) {
    // (end - 1) needs end > first, which the callers' count checks keep; first 4000 and end 4200
    // mark page 0 as [4000, 4096) and page 1 as [4096, 4200).
    for (u32 p = first / GPU_STREAM_PAGE_ELEMENTS; p <= (end - 1) / GPU_STREAM_PAGE_ELEMENTS; ++p) {
        const u64 page_start = (u64)p * GPU_STREAM_PAGE_ELEMENTS;
        gpu_atomic_min(&s->page_first[p], (u32)KX_MAX(page_start, (u64)first));
        gpu_atomic_max(&s->page_end[p], (u32)KX_MIN(page_start + GPU_STREAM_PAGE_ELEMENTS, (u64)end));
        // Setting the countdown to frames gives every slot's copy one flush after this write.
        __atomic_store_n(&s->page_dirty[p], s->frames, __ATOMIC_RELAXED);
    }
    if (end > __atomic_load_n(&s->written_count, __ATOMIC_RELAXED)) __atomic_store_n(&s->written_count, end, __ATOMIC_RELAXED);
}

void gpu_stream_buffer_write(GpuStreamBuffer* s, u32 first, const void* data, u32 count) {
    if (count == 0) return;
    // end is computed in 64 bits, so first + count cannot wrap before the growth check.
    const u64 end = (u64)first + count;
    if (!gpu_stream_ensure(s, end)) return;
    const u64 offset = (u64)first * s->stride, bytes = (u64)count * s->stride;
    // In chunks, so the source is read from memory once and from cache for the other copies.
    const u8* src = (const u8*)data;
    for (u64 done = 0; done < bytes; done += KX_KB(16)) {
        const u64 n = KX_MIN((u64)KX_KB(16), bytes - done);
        for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) memcpy(s->copy_ptrs[i] + offset + done, src + done, n);
    }
    gpu_stream_mark(s, first, (u32)end);
}

void gpu_stream_buffer_commit_pages(GpuStreamBuffer* s, u32 first, u32 count) {
    if (count == 0) return;
    const u64 end = (u64)first + count;
    // Committing never grows: the range must already lie within the backed capacity, since its
    // data already sits in the mapped copy.
    if (end > s->capacity) {
        LOG_ERROR("gpu", "gpu_stream_buffer_commit_pages: '%' elements % to % outside the % backed",
                  fa_cstr(gpu_buffer_label_text(s->label)), fa_u32(first), fa_u64(end), fa_u32(s->capacity));
        return;
    }
    gpu_stream_mark(s, first, (u32)end);
}

// This is only the current slot's copy; the pointer changes with the frame slot and after growth.
void* gpu_stream_buffer_mapped_ptr(GpuStreamBuffer* s) { return gpu_buffer_mapped_ptr(s->copies[gpu_device()->frame_slot]); }

GpuBuffer gpu_stream_buffer_handle(const GpuStreamBuffer* s) { return s->device; }

void gpu_stream_buffer_flush(GpuStreamBuffer* s) {
    GpuDevice* d = gpu_device();
    // A labelled buffer registers its used range with the tracker on its first flush; from then on
    // the tracker reads written_count.
    if (!s->registered && s->label) {
        gpu_memory_range_add(s->label, &s->written_count, s->stride);
        s->registered = 1;
    }
    ID3D12CommandAllocator* allocator = nullptr;
    ID3D12GraphicsCommandList* list = d->cmd;
    // Outside a frame the copies go on a direct list of their own, which is submitted at the end.
    if (!d->frame_open) {
        allocator = d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_DIRECT);
        if (!allocator) return;
        list = d3d12_direct_list_begin(allocator);
    }
    const GpuBuffer source = s->copies[d->frame_slot];
    b32 open = 0;
    u32 run_first = 0, run_end = 0;
    // The loop runs one past the last page so that a run reaching the final page is still closed
    // and copied.
    for (u32 p = 0; p <= s->page_count; ++p) {
        if (p < s->page_count && s->page_dirty[p]) {
            // A run spans consecutive dirty pages, from the first page's first written element to
            // the last page's end: pages 2 and 3 dirty with page 4 clean give one copy from
            // page_first[2] to page_end[3].
            if (!open) run_first = s->page_first[p];
            open = 1;
            run_end = s->page_end[p];
            // run_end was read first, so resetting the bounds when the countdown reaches zero does
            // not shorten this run.
            if (--s->page_dirty[p] == 0) gpu_stream_buffer_reset_pages(s, p, p + 1);
            continue;
        }
        if (!open) continue;
        open = 0;
        // Clamped to the capacity, so a copy never reaches past the backed copies.
        const u32 end = KX_MIN(run_end, s->capacity);
        if (run_first < end) {
            const u32 offset = run_first * s->stride;
            gpu_copy_buffer(list, s->device, offset, source, offset, (end - run_first) * s->stride);
        }
    }
    if (!d->frame_open) d3d12_direct_list_submit(nullptr, allocator);
}

void gpu_stream_buffer_destroy(GpuStreamBuffer* s) {
    if (s->registered) gpu_memory_range_remove(&s->written_count);
    s->registered = 0;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        d3d12_destroy_buffer(s->copies[i]);
        s->copies[i] = 0;
        s->copy_ptrs[i] = nullptr;
    }
    d3d12_destroy_buffer(s->device);
    s->device = 0;
}
