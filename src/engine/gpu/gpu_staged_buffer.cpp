/*
 * Keeps an element array twice: in a CPU-mapped staging buffer that callers write, and in a device
 * buffer that the GPU reads, with a sorted list of dirty element ranges between them. Space is
 * handed out either append-only through a cursor or, when an allocator is supplied, through an
 * offset allocator whose tokens allow freeing. Each write marks its range dirty and merges it with
 * nearby ranges. gpu_staged_buffer_flush, called inside an open frame, copies each dirty range
 * into frame staging memory or a temporary upload buffer, then records a copy into the device
 * buffer with the state transitions around it. Both buffers grow together on demand up to
 * max_count elements.
 */
#include "engine/gpu/gpu_staged_buffer.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"

static const char* gpu_staged_name(const GpuStagedBuffer* s) { return s->label ? s->label : "(unnamed)"; }

GpuStagedBuffer* gpu_staged_buffer_create(GpuStagedBuffer* out, const GpuStagedBufferDesc* desc) {
    memset(out, 0, sizeof *out);
    out->stride = desc->stride;
    // max_count is the most elements the buffer can ever hold: the reserve when it is larger than
    // the capacity, otherwise the capacity.
    out->max_count = KX_MAX(desc->capacity, desc->reserve);
    out->gpu_write = desc->gpu_write != 0;
    out->label = desc->label;
    const u64 bytes = (u64)desc->stride * desc->capacity;
    // Reserve bytes are requested only when the reserve exceeds the capacity. For example, stride
    // 16, capacity 100 and reserve 1000 give 1600 bytes now and 16000 reserved.
    const u64 reserve = desc->reserve > desc->capacity ? (u64)desc->stride * desc->reserve : 0;
    // Buffer descriptions take 32-bit sizes. Above that limit the call logs and returns out
    // without buffers, its handles zeroed by the memset.
    if (bytes > 0xFFFFFFFFull || reserve > 0xFFFFFFFFull) {
        LOG_ERROR("gpu", "gpu_staged_buffer_create: '%' needs % bytes, above 4 GiB", fa_cstr(gpu_staged_name(out)),
                  fa_u64(KX_MAX(bytes, reserve)));
        return out;
    }
    GpuBufferDesc bd = {};
    bd.type = desc->type;
    bd.usage = GPU_BUFFER_USAGE_PERSISTENT;
    bd.size = (u32)bytes;
    bd.label = desc->label ? desc->label : "(unnamed)";
    bd.reserve_size = (u32)reserve;
    // Both buffers share one description and differ only in usage: persistent for the mapped
    // staging copy, and GPU-write or static for the device copy.
    out->staging = d3d12_make_buffer(&bd);
    bd.usage = desc->gpu_write ? GPU_BUFFER_USAGE_GPU_WRITE : GPU_BUFFER_USAGE_STATIC;
    out->device = d3d12_make_buffer(&bd);
    // With a reserve, committed is the number of elements the device buffer holds now: its size
    // divided by the stride, capped at max_count. Without a reserve the whole capacity counts as
    // committed.
    if (reserve && desc->stride) {
        out->committed = KX_MIN(gpu_buffer_size(out->device) / desc->stride, out->max_count);
    } else {
        out->committed = out->max_count;
    }
    // With an allocator, space comes from an offset allocator over max_count elements, allowing at
    // most max_allocs live allocations (0x20000 when unset). Without an allocator the buffer is
    // append-only.
    if (desc->allocator) {
        out->offsets = (OffsetAllocator*)allocator_alloc(desc->allocator, sizeof(OffsetAllocator), 16, 1);
        oa_init(out->offsets, out->max_count, desc->max_allocs ? desc->max_allocs : 0x20000u, desc->allocator);
    }
    return out;
}

b32 gpu_staged_buffer_ensure_count(GpuStagedBuffer* s, u32 count) {
    // Growth at least doubles the committed count and is capped at max_count. Example: stride 16,
    // committed 100, max_count 1000 and count 150 give max(2400, 3200) = 3200 bytes, which is 200
    // elements. A full buffer or a failed grow returns false.
    if (count <= s->committed) return 1;
    if (s->committed == s->max_count) return 0;
    const u64 stride = s->stride;
    u64 bytes = KX_MAX((u64)count * stride, 2 * (u64)s->committed * stride);
    bytes = KX_MIN(bytes, (u64)s->max_count * stride);
    if (!gpu_buffer_grow(s->staging, (u32)bytes) || !gpu_buffer_grow(s->device, (u32)bytes)) return 0;
    // The count is reread from the device buffer's actual size after the grow.
    s->committed = KX_MIN(gpu_buffer_size(s->device) / s->stride, s->max_count);
    return 1;
}

static void gpu_staged_register(GpuStagedBuffer* s) {
    // Registration happens once, on the first allocation, and only for labelled buffers.
    if (s->registered || !s->label) return;
    gpu_memory_range_add(s->label, &s->tracked_count, s->stride);
    s->registered = 1;
}

u32 gpu_staged_buffer_alloc(GpuStagedBuffer* s, u32 count, u32* token) {
    gpu_staged_register(s);
    const u64 stride = s->stride;
    // Append-only mode: elements come from the cursor and are never freed. The token 0xFFFFFFFF
    // marks that there is nothing to free, and gpu_staged_buffer_free rejects it.
    if (!s->offsets) {
        KX_ASSERTF((u64)s->cursor + count <= s->max_count,
                   "assert triggered: staged buffer '%' cursor overflow: requested %, cursor=%, capacity=%",
                   fa_cstr(gpu_staged_name(s)), fa_bytes(count * stride), fa_bytes(s->cursor * stride),
                   fa_bytes(s->max_count * stride));
        KX_ASSERTF(gpu_staged_buffer_ensure_count(s, s->cursor + count),
                   "assert triggered: staged buffer '%' grow failed (needed % elements, committed %, reserve %)",
                   fa_cstr(gpu_staged_name(s)), fa_u32(s->cursor + count), fa_u32(s->committed), fa_u32(s->max_count));
        if (token) *token = 0xFFFFFFFFu;
        const u32 first = s->cursor;
        s->cursor += count;
        return first;
    }
    // The result packs the element offset in its low 32 bits and the allocator node in its high 32
    // bits; the node becomes the token.
    const u64 a = oa_alloc(s->offsets, count);
    if (a == OA_NO_SPACE) {
        const u64 report = oa_storage_report(s->offsets);
        // The report holds the largest free region in its high half and the total free in its low
        // half, both in elements. If the request fits the largest region, the allocator ran out of
        // allocation slots rather than space.
        const u64 largest = report >> 32, free_total = report & 0xFFFFFFFFu;
        if (count <= largest) {
            KX_FATAL("assert triggered: staged buffer '%' OUT OF ALLOC SLOTS: requested % (fits in free region of %), "
                     "but max_allocs=% is exhausted. bump max_allocs / max_submesh_instances.",
                     fa_cstr(gpu_staged_name(s)), fa_bytes(count * stride), fa_bytes(largest * stride),
                     fa_u32(s->offsets->max_nodes - 2));
        } else {
            KX_FATAL("assert triggered: staged buffer '%' OUT OF CAPACITY: requested %, largest free=%, total size=%, "
                     "total free=%. bump capacity / vertex_buffer_size / index_buffer_size.",
                     fa_cstr(gpu_staged_name(s)), fa_bytes(count * stride), fa_bytes(largest * stride),
                     fa_bytes(s->offsets->size * stride), fa_bytes(free_total * stride));
        }
        return 0;
    }
    const u32 first = (u32)a;
    // An offset can lie beyond the committed count, so both buffers grow to cover its end.
    KX_ASSERTF(gpu_staged_buffer_ensure_count(s, first + count),
               "assert triggered: staged buffer '%' grow failed (needed % elements, committed %, reserve %)",
               fa_cstr(gpu_staged_name(s)), fa_u32(first + count), fa_u32(s->committed), fa_u32(s->max_count));
    if (token) *token = (u32)(a >> 32);
    return first;
}

GpuStagedAlloc* gpu_staged_buffer_alloc_data(GpuStagedAlloc* out, GpuStagedBuffer* s, const void* data, u32 count) {
    out->count = count;
    out->offset = gpu_staged_buffer_alloc(s, count, &out->token);
    // Null data or a zero count copies nothing. The range is still marked dirty, which is a no-op
    // for a zero count.
    if (data && count) {
        u8* base = (u8*)gpu_buffer_mapped_ptr(s->staging);
        memcpy(base + (u64)out->offset * s->stride, data, (u64)count * s->stride);
    }
    gpu_staged_buffer_mark_dirty(s, out->offset, count);
    return out;
}

void gpu_staged_buffer_free(GpuStagedBuffer* s, u32 token) {
    KX_ASSERTF(s->offsets != nullptr, "assert triggered: gpu_staged_buffer_free: no offset allocator, buffer is append-only%",
               fa_cstr(""));
    KX_ASSERTF(token != 0xFFFFFFFFu, "assert triggered: gpu_staged_buffer_free: invalid alloc token%", fa_cstr(""));
    // The free reads only the node half of the handle; the node names the range.
    oa_free(s->offsets, (u64)token << 32);
}

void gpu_staged_buffer_mark_dirty(GpuStagedBuffer* s, u32 first, u32 count) {
    if (count == 0) return;
    const u64 end = (u64)first + count;
    // Ranges closer than 1024 bytes are merged. In elements the gap is 1024 / stride: 16 for
    // stride 64, and 0 for stride 0 or strides above 1024, where only overlapping or touching
    // ranges merge.
    const u64 gap = s->stride ? 1024 / s->stride : 0;
    GpuStagedRange* r = s->dirty;
    // Ranges are kept sorted by start and disjoint. A start at or after the last range's start
    // begins the search at the last range, so appending stays cheap.
    u32 i = (s->dirty_count > 0 && first >= r[s->dirty_count - 1].first) ? s->dirty_count - 1 : 0;
    while (i < s->dirty_count && (u64)r[i].end + gap < first) ++i;
    u32 j = i;
    while (j < s->dirty_count && (u64)r[j].first <= end + gap) ++j;
    // Example with gap 16: existing [0,10), new mark [20,30). 10 + 16 ≥ 20 keeps i at 0, and 0 ≤
    // 46 moves j to 1, so the result is [0,30).
    if (j > i) {
        r[i].first = KX_MIN(r[i].first, first);
        r[i].end = (u32)KX_MAX((u64)r[j - 1].end, end);
        const u32 removed = j - 1 - i;
        if (removed) {
            memmove(&r[i + 1], &r[j], (u64)(s->dirty_count - j) * sizeof *r);
            s->dirty_count -= removed;
        }
        return;
    }
    // No range is near enough, so the new one is inserted at i, keeping the order. For example,
    // with [0,10) and a mark of [100,110), 26 < 100 gives i = 1.
    memmove(&r[i + 1], &r[i], (u64)(s->dirty_count - i) * sizeof *r);
    r[i] = GpuStagedRange{first, (u32)end};
    s->dirty_count++;
    // The array holds one entry beyond the limit. Once that entry is used, the two neighbours with
    // the smallest gap between them are merged, and the gap is uploaded along with them.
    if (s->dirty_count <= GPU_STAGED_DIRTY_RANGES) return;
    u32 best = 0;
    u64 best_gap = ~0ull;
    for (u32 k = 0; k + 1 < s->dirty_count; ++k) {
        const u64 g = (u64)r[k + 1].first - r[k].end;
        if (g < best_gap) {
            best_gap = g;
            best = k;
        }
    }
    r[best].end = r[best + 1].end;
    memmove(&r[best + 1], &r[best + 2], (u64)(s->dirty_count - best - 2) * sizeof *r);
    s->dirty_count--;
}

void d3d12_copy_into_buffer(ID3D12GraphicsCommandList* list, GpuBuffer dest, u64 dest_offset, ID3D12Resource* source,
                            u64 source_offset, u64 bytes) {
    GpuBufferRecord* b = handle_array_get(&gpu_device()->buffers, dest);
    if (!b) {
        LOG_ERROR("gpu", "gpu_staged_buffer_flush: invalid buffer handle");
        return;
    }
    // The buffer's recorded state decides the barrier: a transition is recorded only when the
    // buffer is not already a copy destination.
    if (b->state != D3D12_RESOURCE_STATE_COPY_DEST)
        d3d12_barrier_transition(list, b->resource, b->state, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyBufferRegion(b->resource, dest_offset, source, source_offset, bytes);
    // After the copy, GPU-write buffers move to unordered access and all others to generic read.
    // The record keeps that state for the next transition.
    const u32 after = b->usage == GPU_BUFFER_USAGE_GPU_WRITE ? D3D12_RESOURCE_STATE_UNORDERED_ACCESS
                                                             : D3D12_RESOURCE_STATE_GENERIC_READ;
    d3d12_barrier_transition(list, b->resource, D3D12_RESOURCE_STATE_COPY_DEST, after);
    b->state = after;
}

void d3d12_staged_buffer_upload(GpuStagedBuffer* s, u32 first, u32 end) {
    GpuDevice* d = gpu_device();
    // first and end are element indices. The destination offset equals the source offset because
    // the staging and device buffers mirror each other.
    const u64 bytes = (u64)(end - first) * s->stride;
    const u8* source = (const u8*)gpu_buffer_mapped_ptr(s->staging) + (u64)first * s->stride;
    const u64 dest_offset = (u64)first * s->stride;
    Arena* arena = d->staging_arenas[d->frame_slot];
    // The frame slot's staging arena is used when it holds the bytes plus 16 bytes of alignment
    // slack. The copy then reads a snapshot taken now, not the mapped staging memory that the CPU
    // keeps writing.
    if (arena_remaining(arena) >= bytes + 16) {
        u8* p = (u8*)arena_alloc(arena, bytes, 16, 0);
        memcpy(p, source, bytes);
        // The source offset is the snapshot's position inside the mapped memory of the shared
        // staging buffer.
        d3d12_copy_into_buffer(d->cmd, s->device, dest_offset, d->staging_buffer, (u64)(p - d->staging_mapped), bytes);
        return;
    }
    // Too large for the arena: a temporary upload buffer holds the data instead.
    ID3D12Resource* temp = d3d12_create_committed_buffer(GPU_BUFFER_USAGE_PERSISTENT, bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* p = nullptr;
    if (!temp || FAILED(temp->Map(0, nullptr, &p))) {
        LOG_ERROR("gpu", "gpu_staged_buffer_flush: upload of % bytes failed", fa_u64(bytes));
        if (temp) temp->Release();
        return;
    }
    memcpy(p, source, bytes);
    D3D12_RANGE none = {0, 0};
    temp->Unmap(0, &none);
    d3d12_copy_into_buffer(d->cmd, s->device, dest_offset, temp, 0, bytes);
    // The temporary buffer goes through the deferred release once the copy that reads it has been
    // recorded.
    d3d12_release_resource(temp);
}

void gpu_staged_buffer_flush(GpuStagedBuffer* s) {
    GpuDevice* d = gpu_device();
    // Uploads record into the frame's command list. Without an open frame nothing is copied and
    // the dirty ranges stay.
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_staged_buffer_flush"));
        return;
    }
    GpuStagedRange ranges[GPU_STAGED_DIRTY_RANGES + 1];
    const u32 n = s->dirty_count;
    memcpy(ranges, s->dirty, (u64)n * sizeof *ranges);
    // The list is emptied before uploading, so a range whose upload fails is logged and not
    // retried.
    s->dirty_count = 0;
    for (u32 i = 0; i < n; ++i) d3d12_staged_buffer_upload(s, ranges[i].first, ranges[i].end);
}

void* gpu_staged_buffer_mapped_ptr(GpuStagedBuffer* s) { return gpu_buffer_mapped_ptr(s->staging); }

void gpu_staged_buffer_destroy(GpuStagedBuffer* s) {
    if (s->registered) gpu_memory_range_remove(&s->tracked_count);
    s->registered = 0;
    d3d12_destroy_buffer(s->staging);
    d3d12_destroy_buffer(s->device);
    s->staging = s->device = 0;
}
