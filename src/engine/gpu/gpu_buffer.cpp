/*
 * Creates, writes, copies, reads back and destroys buffers, with behaviour chosen by each buffer's
 * usage. STATIC and GPU_WRITE buffers are committed resources whose initial data goes through a
 * temporary upload buffer on the upload context's one-off direct list. CPU_WRITE buffers have no
 * resource and are re-copied into a frame slot's dynamic arena. PERSISTENT buffers are mapped,
 * either through an upload resource or through placeholder-backed staging regions of a reserve.
 * Each record's state field holds the resource state its last recorded barrier left it in, and
 * every later barrier here starts from that value, so the field must change together with every
 * transition.
 */
#include "engine/gpu/gpu_buffer.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

const char* gpu_buffer_label_text(const char* label) { return label ? label : "unlabeled"; }

// Rounds up to a multiple of 4 in 64-bit arithmetic: 5 becomes 8 and 8 stays 8.
static u32 gpu_round4(u32 bytes) { return (u32)(((u64)bytes + 3) & ~3ull); }

static GpuBufferRecord* gpu_buffer_get(GpuBuffer h) { return handle_array_get(&gpu_device()->buffers, h); }

// Memory from a frame slot's arena at 16-byte alignment, or null when the arena is full.
static u8* gpu_arena_take(Arena* a, u64 bytes) {
    // Asks for 16 bytes beyond the request so the alignment padding always fits.
    if (arena_remaining(a) < bytes + 16) return nullptr;
    return (u8*)arena_alloc(a, bytes, 16, 0);
}

// ---------------------------------------------------------------------------------------------
// The upload context's one-off direct list

ID3D12GraphicsCommandList* d3d12_direct_list_begin(ID3D12CommandAllocator* allocator) {
    GpuUploadContext* ctx = &gpu_device()->upload_context;
    // The list has no initial pipeline state. Pending barriers from outside a frame are recorded
    // first, so resources reach their states before this list's copies.
    ctx->list->Reset(allocator, nullptr);
    d3d12_pending_barriers_flush(ctx->list);
    return ctx->list;
}

void d3d12_direct_list_submit(ID3D12Resource* resource, ID3D12CommandAllocator* allocator) {
    GpuDevice* d = gpu_device();
    GpuUploadContext* ctx = &d->upload_context;
    // The open buffer batch is submitted before this list is executed, keeping that order.
    ctx->list->Close();
    d3d12_submit_buffer_batch(nullptr);
    ID3D12CommandList* lists[] = {ctx->list};
    ctx->queue->ExecuteCommandLists(1, lists);
    ctx->fence_value += 1;
    ctx->queue->Signal(ctx->fence, ctx->fence_value);
    // Outside a frame the frame fence is also advanced on the device queue, so it moves on even
    // when no frame does.
    if (!d->frame_open) {
        d->fence_value += 1;
        d->queue->Signal(d->frame_fence, d->fence_value);
    }
    // Outside frames nothing else retires finished uploads, so the list makes room from them first.
    if (d->pending_graphics_count == d->pending_graphics_capacity) d3d12_retire_graphics_uploads();
    if (d->pending_graphics_count == d->pending_graphics_capacity) {
        // Capacity doubles and starts at 8.
        const u32 grown = d->pending_graphics_capacity ? d->pending_graphics_capacity * 2 : 8;
        GpuPendingRelease* list = (GpuPendingRelease*)allocator_realloc(
            &d->allocator, d->pending_graphics_uploads, (u64)grown * sizeof(GpuPendingRelease), 0);
        if (!list) {
            // No room to defer the release: wait for this upload and release its objects now.
            LOG_ERROR("gpu", "d3d12_direct_list_submit: % uploads wait for the GPU and the list cannot grow; waiting for this one",
                      fa_u32(d->pending_graphics_count));
            d3d12_wait_fence_deadline(ctx->fence, ctx->fence_value, ctx->event, "upload wait deadline exceeded");
            if (resource) resource->Release();
            d3d12_return_allocator(allocator, D3D12_COMMAND_LIST_TYPE_DIRECT);
            return;
        }
        d->pending_graphics_uploads = list;
        d->pending_graphics_capacity = grown;
    }
    // The temporary resource and allocator are kept with the fence value that marks this upload.
    d->pending_graphics_uploads[d->pending_graphics_count++] = GpuPendingRelease{resource, allocator, ctx->fence_value};
}

// ---------------------------------------------------------------------------------------------
// Creation

static ID3D12Resource* gpu_upload_buffer(u64 bytes) {
    // Created in GENERIC_READ, the way persistent buffers are.
    return d3d12_create_committed_buffer(GPU_BUFFER_USAGE_PERSISTENT, bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
}

// Fills a new static or GPU-write resource (in COPY_DEST) through a temporary upload buffer and
// leaves it in `final_state`. False after logging when the temporary cannot be made.
static b32 gpu_initial_upload(ID3D12Resource* resource, const void* data, u32 size, u32 final_state,
                              const char* failure) {
    // On every failure path the temporary is released here. On success it is handed to
    // d3d12_direct_list_submit together with the allocator.
    ID3D12Resource* temp = gpu_upload_buffer(size);
    void* p = nullptr;
    if (!temp || FAILED(temp->Map(0, nullptr, &p))) {
        LOG_ERROR("gpu", "%", fa_cstr(failure));
        if (temp) temp->Release();
        return 0;
    }
    memcpy(p, data, size);
    D3D12_RANGE none = {0, 0};
    temp->Unmap(0, &none);
    ID3D12CommandAllocator* a = d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_DIRECT);
    if (!a) {
        LOG_ERROR("gpu", "%", fa_cstr(failure));
        temp->Release();
        return 0;
    }
    ID3D12GraphicsCommandList* list = d3d12_direct_list_begin(a);
    list->CopyBufferRegion(resource, 0, temp, 0, size);
    // The caller creates the resource in COPY_DEST, so the copy needs no barrier before it.
    d3d12_barrier_transition(list, resource, D3D12_RESOURCE_STATE_COPY_DEST, final_state);
    d3d12_direct_list_submit(temp, a);
    return 1;
}

static void gpu_free_reserve(GpuBufferRecord* b) {
    if (!b->reserve) return;
    allocator_free(&gpu_device()->allocator, b->reserve);
    b->reserve = nullptr;
}

GpuBuffer d3d12_make_buffer(const GpuBufferDesc* desc) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord r = {};
    r.type = (u32)desc->type;
    r.usage = (u32)desc->usage;
    r.size = desc->size;
    r.stride = desc->stride;
    const char* label = desc->label;

    // A reserve rounds both the buffer size and the reserve up to whole tiles; a size of 0 counts
    // as 1, so it becomes one tile. For tile size T, a size of 1.5T becomes 2T, and a reserve
    // smaller than the raised size is grown to match it.
    if (desc->reserve_size != 0) {
        // CPU_WRITE buffers log and carry on without a reserve.
        if (r.usage == GPU_BUFFER_USAGE_CPU_WRITE) {
            LOG_ERROR("gpu", "gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('%')",
                      fa_cstr(gpu_buffer_label_text(label)));
        } else {
            const u64 raised = ((u64)KX_MAX(r.size, 1u) + GPU_TILE_BYTES - 1) / GPU_TILE_BYTES * GPU_TILE_BYTES;
            const u64 reserve = ((u64)desc->reserve_size + GPU_TILE_BYTES - 1) / GPU_TILE_BYTES * GPU_TILE_BYTES;
            if (raised > 0xFFFFFFFFull || reserve > 0xFFFFFFFFull) {
                LOG_ERROR("gpu", "gpu_make_buffer: reserve of % bytes for '%' exceeds 4 GiB",
                          fa_u64(KX_MAX(raised, reserve)), fa_cstr(gpu_buffer_label_text(label)));
                return 0;
            }
            r.size = (u32)raised;
            r.reserve = (GpuBufferReserve*)allocator_alloc(&d->allocator, sizeof(GpuBufferReserve), 16, 1);
            r.reserve->bytes = (u32)KX_MAX(reserve, raised);
            // The tracker id keeps this all-ones value until the buffer is tracked below.
            r.reserve->tracker_id = 0xFFFFFFFFu;
        }
    }

    // Only GPU_WRITE buffers get the unordered-access flag; the readback copy below clears it
    // again.
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(
        r.size, r.usage == GPU_BUFFER_USAGE_GPU_WRITE ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);

    switch (r.usage) {
        case GPU_BUFFER_USAGE_STATIC: {
            // With initial data the buffer starts in COPY_DEST for the upload copy; without it, it
            // starts readable.
            const u32 state = desc->data ? D3D12_RESOURCE_STATE_COPY_DEST : D3D12_RESOURCE_STATE_GENERIC_READ;
            const HRESULT hr = d3d12_create_buffer_resource(&r, &rd, state);
            if (FAILED(hr)) {
                LOG_ERROR("gpu", "gpu_make_buffer: CreateCommittedResource (static) failed for '%': wanted %, hr 0x%",
                          fa_cstr(label ? label : "<unlabelled>"), fa_u32(r.size), fa_hex((u32)hr));
                gpu_free_reserve(&r);
                return 0;
            }
            if (desc->data && !gpu_initial_upload(r.resource, desc->data, desc->size, D3D12_RESOURCE_STATE_GENERIC_READ,
                                                  "gpu_make_buffer: staging buffer creation failed")) {
                d3d12_free_buffer_reserve(r.reserve);
                r.resource->Release();
                return 0;
            }
            r.state = D3D12_RESOURCE_STATE_GENERIC_READ;
            break;
        }
        case GPU_BUFFER_USAGE_CPU_WRITE: {
            if (desc->data) {
                // Initial data is copied into every frame slot's arena so every slot starts with
                // the contents, but only the current slot's address is recorded. A slot whose
                // arena is full is skipped.
                for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
                    u8* p = gpu_arena_take(d->dynamic_arenas[s], r.size);
                    if (!p) continue;
                    memcpy(p, desc->data, r.size);
                    if (s == d->frame_slot) r.cpu_write_address = d->dynamic_gpu_address + (u64)(p - d->dynamic_mapped);
                }
            }
            r.state = D3D12_RESOURCE_STATE_GENERIC_READ;
            break;
        }
        case GPU_BUFFER_USAGE_PERSISTENT: {
            // With a reserve, VirtualAlloc2 and the newer device interface, the buffer is a
            // placeholder reservation of the whole reserve. A staging region covers its current
            // size, and the buffer gets no resource and is mapped at the placeholder base.
            if (r.reserve && d->virtual_alloc2 && d->device3) {
                GpuBufferReserve* rv = r.reserve;
                u8* base = (u8*)VirtualAlloc2(nullptr, nullptr, rv->bytes, MEM_RESERVE | MEM_RESERVE_PLACEHOLDER,
                                              PAGE_NOACCESS, nullptr, 0);
                if (!base) {
                    LOG_ERROR("gpu", "gpu_make_buffer: staging reserve VirtualAlloc failed (%)", fa_u32(rv->bytes));
                    gpu_free_reserve(&r);
                    return 0;
                }
                rv->placeholder = base;
                rv->placeholder_size = rv->bytes;
                if (!d3d12_staging_region_add(rv, r.size)) {
                    VirtualFree(base, rv->bytes, MEM_RELEASE);
                    gpu_free_reserve(&r);
                    return 0;
                }
                r.mapped = base;
                if (desc->data) memcpy(base, desc->data, desc->size);
            } else {
                // Otherwise it is one mapped upload resource of the current size, and
                // copy_fallback records that the reserve cannot grow through regions.
                if (r.reserve) r.reserve->copy_fallback = 1;
                r.resource = gpu_upload_buffer(r.size);
                void* p = nullptr;
                if (!r.resource || FAILED(r.resource->Map(0, nullptr, &p))) {
                    LOG_ERROR("gpu", "gpu_make_buffer: persistent upload buffer creation failed");
                    if (r.resource) r.resource->Release();
                    gpu_free_reserve(&r);
                    return 0;
                }
                r.mapped = (u8*)p;
                if (desc->data) memcpy(r.mapped, desc->data, desc->size);
            }
            r.state = D3D12_RESOURCE_STATE_GENERIC_READ;
            break;
        }
        case GPU_BUFFER_USAGE_GPU_WRITE: {
            const u32 state = desc->data ? D3D12_RESOURCE_STATE_COPY_DEST : D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
            if (FAILED(d3d12_create_buffer_resource(&r, &rd, state))) {
                LOG_ERROR("gpu", "gpu_make_buffer: CreateCommittedResource (uav) failed");
                gpu_free_reserve(&r);
                return 0;
            }
            if (desc->data &&
                !gpu_initial_upload(r.resource, desc->data, desc->size, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                    "gpu_make_buffer: uav staging buffer creation failed")) {
                d3d12_free_buffer_reserve(r.reserve);
                r.resource->Release();
                return 0;
            }
            if (desc->allow_readback) {
                // The readback twin uses the same description without the UAV flag, in COPY_DEST,
                // so gpu_queue_buffer_read can copy into it.
                D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_READBACK, 0, 0, 1, 1};
                rd.Flags = D3D12_RESOURCE_FLAG_NONE;
                if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_COPY_DEST,
                                                              nullptr, IID_ID3D12Resource, (void**)&r.readback))) {
                    LOG_ERROR("gpu", "gpu_make_buffer: readback buffer creation failed");
                    d3d12_free_buffer_reserve(r.reserve);
                    r.resource->Release();
                    return 0;
                }
            }
            r.state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
            break;
        }
        default: break;
    }

    if (r.resource) {
        const u64 address = r.resource->GetGPUVirtualAddress();
        if (r.type == GPU_BUFFER_VERTEX) r.vertex_view = D3D12_VERTEX_BUFFER_VIEW{address, r.size, r.stride};
        // Index views default to 16-bit; gpu_apply_bindings replaces the format per call.
        if (r.type == GPU_BUFFER_INDEX) r.index_view = D3D12_INDEX_BUFFER_VIEW{address, r.size, DXGI_FORMAT_R16_UINT};
    }

    const GpuBuffer h = handle_array_add(&d->buffers, &r);
    // The tracking below works on the stored record, not the local one.
    GpuBufferRecord* b = gpu_buffer_get(h);
    const char* tracked = label ? label : "buffer";
    if (b->reserve) {
        // A region-backed buffer has no resource; its reserve stands for it in the tracker.
        void* owner = b->resource ? (void*)b->resource : (void*)b->reserve;
        const b32 regions = b->reserve->region_count > 0;
        b->reserve->tracker_id = gpu_memory_track(owner, tracked, GPU_MEMORY_BUFFER, b->size,
                                                  regions ? b->reserve->placeholder : nullptr,
                                                  regions ? b->reserve->bytes : 0);
    } else if (b->resource) {
        D3D12_RESOURCE_DESC actual = b->resource->GetDesc();
        // Tracks the size the device reports for the resource, which may be larger than the
        // requested size.
        const D3D12_RESOURCE_ALLOCATION_INFO info = d->device->GetResourceAllocationInfo(0, 1, &actual);
        gpu_memory_track(b->resource, tracked, GPU_MEMORY_BUFFER, info.SizeInBytes, b->mapped, b->mapped ? b->size : 0);
    }
    return h;
}

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc) {
    // Only buffers created with initial data count toward the upload statistics.
    if (desc->data) gpu_frame_stats_count_upload(desc->size);
    return d3d12_make_buffer(desc);
}

// ---------------------------------------------------------------------------------------------
// Writes

void d3d12_update_buffer_staging(GpuBufferRecord* b, const void* data, u32 bytes, b32 appending) {
    GpuDevice* d = gpu_device();
    switch (b->usage) {
        case GPU_BUFFER_USAGE_PERSISTENT:
            // For a region-backed buffer, mapped is the placeholder base, so this writes straight
            // into the regions.
            if (b->mapped) memcpy(b->mapped, data, bytes);
            return;
        case GPU_BUFFER_USAGE_STATIC: LOG_ERROR("gpu", "gpu_update_buffer: cannot update static buffer"); return;
        case GPU_BUFFER_USAGE_CPU_WRITE: {
            // An append needs only its own bytes in the fresh copy (bindings read them from element
            // 0); a full update takes the whole buffer.
            const u32 take = appending ? (u32)KX_MIN((u64)gpu_round4(bytes), (u64)b->size) : b->size;
            u8* p = gpu_arena_take(d->dynamic_arenas[d->frame_slot], take);
            if (!p) {
                LOG_ERROR("gpu", "gpu_update_buffer: staging of % bytes failed", fa_u32(take));
                return;
            }
            memcpy(p, data, bytes);
            b->cpu_write_address = d->dynamic_gpu_address + (u64)(p - d->dynamic_mapped);
            return;
        }
        case GPU_BUFFER_USAGE_GPU_WRITE: break;
        default: return;
    }
    // Inside a frame the copy is recorded on the frame list from the frame's copy-source arena.
    // The buffer goes to COPY_DEST only if it is not there already and ends in UAV.
    if (d->frame_open) {
        u8* p = gpu_arena_take(d->staging_arenas[d->frame_slot], b->size);
        if (p) {
            memcpy(p, data, bytes);
            if (b->state != D3D12_RESOURCE_STATE_COPY_DEST)
                d3d12_barrier_transition(d->cmd, b->resource, b->state, D3D12_RESOURCE_STATE_COPY_DEST);
            d->cmd->CopyBufferRegion(b->resource, 0, d->staging_buffer, (u64)(p - d->staging_mapped), b->size);
            d3d12_barrier_transition(d->cmd, b->resource, D3D12_RESOURCE_STATE_COPY_DEST,
                                     D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
            b->state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
            return;
        }
        // A full copy-source arena falls through to the staging ring.
    }
    // Outside a frame, or when that arena is full, the data goes through the staging ring. A
    // dedicated allocation is its own resource rather than part of the ring.
    GpuStagingAlloc s = {};
    if (!d3d12_upload_staging_alloc(b->size, &s, GPU_STAGING_BUFFER)) {
        LOG_ERROR("gpu", "gpu_update_buffer: staging of % bytes failed", fa_u32(b->size));
        return;
    }
    memcpy(s.cpu, data, bytes);
    const b32 dedicated = s.resource != d->upload_ring.resource;
    if (!d3d12_buffer_batch_open()) {
        LOG_ERROR("gpu", "gpu_update_buffer: no direct allocator");
        if (dedicated) s.resource->Release();
        return;
    }
    // A buffer in COMMON is promoted to COPY_DEST implicitly by the copy, so no barrier is
    // recorded for it.
    if (b->state != D3D12_RESOURCE_STATE_COMMON && b->state != D3D12_RESOURCE_STATE_COPY_DEST)
        d3d12_barrier_transition(d->buffer_list, b->resource, b->state, D3D12_RESOURCE_STATE_COPY_DEST);
    d->buffer_list->CopyBufferRegion(b->resource, 0, s.resource, s.offset, b->size);
    // The batch leaves the buffer in COMMON; later transitions start from that recorded state.
    d3d12_barrier_transition(d->buffer_list, b->resource, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
    b->state = D3D12_RESOURCE_STATE_COMMON;
    // A dedicated staging resource is unmapped and handed to the batch submission at once. Ring
    // allocations are batched until the batch holds a quarter of the ring's capacity.
    if (dedicated) {
        D3D12_RANGE none = {0, 0};
        s.resource->Unmap(0, &none);
        d3d12_submit_buffer_batch(s.resource);
    } else if (d->buffer_batch.bytes >= d->upload_ring.capacity / 4) {
        d3d12_submit_buffer_batch(nullptr);
    }
}

void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 bytes) {
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) {
        LOG_ERROR("gpu", "gpu_update_buffer: invalid buffer handle");
        return;
    }
    if (bytes > b->size) {
        LOG_ERROR("gpu", "gpu_update_buffer: size % exceeds buffer size %", fa_u32(bytes), fa_u32(b->size));
        return;
    }
    // A full update resets the append cursor to its rounded size: 10 bytes gives a cursor of 12.
    b->append_cursor = gpu_round4(bytes);
    d3d12_update_buffer_staging(b, data, bytes, 0);
}

u32 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 bytes) {
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) {
        LOG_ERROR("gpu", "gpu_append_buffer: invalid buffer handle");
        return 0;
    }
    if (bytes > b->size) {
        LOG_ERROR("gpu", "gpu_append_buffer: size % exceeds buffer size %", fa_u32(bytes), fa_u32(b->size));
        return 0;
    }
    // The cursor advances by the rounded size and saturates at the u32 maximum. A cursor of 12
    // plus 5 bytes gives 20. The function returns 0 in every case.
    b->append_cursor = (u32)KX_MIN((u64)b->append_cursor + gpu_round4(bytes), 0xFFFFFFFFull);
    d3d12_update_buffer_staging(b, data, bytes, 1);
    return 0;
}

b32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 bytes) {
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) return 0;
    // For an invalid handle this is false. With size 32, cursor 24 and 9 bytes, 24 + 12 = 36
    // exceeds 32, so it reports overflow.
    return (u64)b->append_cursor + (((u64)bytes + 3) & ~3ull) > b->size;
}

void* gpu_buffer_mapped_ptr(GpuBuffer buffer) {
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) return nullptr;
    // In this file only PERSISTENT buffers set mapped, so any other kind fails this assertion.
    KX_ASSERTF(b->mapped != nullptr,
               "assert triggered: gpu_buffer_mapped_ptr: buffer is not mapped (GPU_WRITE buffers are not cpu-accessible on d3d12)%",
               fa_cstr(""));
    return b->mapped;
}

u32 gpu_buffer_size(GpuBuffer buffer) {
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    return b ? b->size : 0;
}

// ---------------------------------------------------------------------------------------------
// Copies

void gpu_copy_buffer(ID3D12GraphicsCommandList* list, GpuBuffer dest, u32 dest_offset, GpuBuffer source,
                     u32 source_offset, u32 bytes) {
    GpuBufferRecord* dst = gpu_buffer_get(dest);
    GpuBufferRecord* src = gpu_buffer_get(source);
    if (!dst || !src) {
        LOG_ERROR("gpu", "gpu_copy_buffer: invalid buffer handle");
        return;
    }
    // The list is supplied by the caller; every barrier for both buffers is recorded on it.
    if (dst->state != D3D12_RESOURCE_STATE_COPY_DEST) {
        d3d12_barrier_transition(list, dst->resource, dst->state, D3D12_RESOURCE_STATE_COPY_DEST);
        dst->state = D3D12_RESOURCE_STATE_COPY_DEST;
    }
    const b32 regions = src->reserve && src->reserve->region_count > 0;
    b32 moved = 0;
    const u32 src_state = src->state;
    // The source moves to COPY_SOURCE only when it has a resource, is not region-backed, differs
    // from the destination and is not already in a state that includes COPY_SOURCE. Its earlier
    // state is restored after the copy.
    if (src != dst && src->resource && !regions && !(src->state & D3D12_RESOURCE_STATE_COPY_SOURCE)) {
        d3d12_barrier_transition(list, src->resource, src->state, D3D12_RESOURCE_STATE_COPY_SOURCE);
        moved = 1;
    }
    if (!regions) {
        list->CopyBufferRegion(dst->resource, dest_offset, src->resource, source_offset, bytes);
    } else {
        // A region-backed source is copied piece by piece, skipping regions that end at or before
        // the read position. With regions [0,64) and [64,128), 32 bytes from offset 48 come as 16
        // bytes from the first region and 16 from offset 0 of the second.
        u64 from = source_offset, to = dest_offset, left = bytes;
        const GpuBufferReserve* rv = src->reserve;
        for (u32 i = 0; i < rv->region_count && left > 0; ++i) {
            const GpuStagingRegion* g = &rv->regions[i];
            const u64 end = (u64)g->offset + g->length;
            if (end <= from) continue;
            const u64 n = KX_MIN(end - from, left);
            list->CopyBufferRegion(dst->resource, to, g->resource, from - g->offset, n);
            from += n;
            to += n;
            left -= n;
        }
    }
    if (moved) d3d12_barrier_transition(list, src->resource, D3D12_RESOURCE_STATE_COPY_SOURCE, src_state);
    // The destination ends in UAV when it is GPU_WRITE and in GENERIC_READ otherwise, and its
    // record follows.
    const u32 after = dst->usage == GPU_BUFFER_USAGE_GPU_WRITE ? D3D12_RESOURCE_STATE_UNORDERED_ACCESS
                                                               : D3D12_RESOURCE_STATE_GENERIC_READ;
    d3d12_barrier_transition(list, dst->resource, D3D12_RESOURCE_STATE_COPY_DEST, after);
    dst->state = after;
}

// ---------------------------------------------------------------------------------------------
// Destruction

void d3d12_destroy_buffer(GpuBuffer buffer) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) {
        LOG_WARN("gpu", "gpu_destroy_buffer: invalid buffer handle");
        return;
    }
    // A region-backed mapping belongs to the reserve's placeholder, so it is only forgotten here;
    // other mapped resources are unmapped before they are released.
    if (b->reserve && b->reserve->region_count > 0) {
        b->mapped = nullptr;
    } else if (b->mapped && b->resource) {
        D3D12_RANGE none = {0, 0};
        b->resource->Unmap(0, &none);
    }
    d3d12_release_resource(b->resource);
    d3d12_release_resource(b->readback);
    // The reserve is released through the deferred release list, not freed at once.
    if (b->reserve) {
        GpuReleaseEntry e = {};
        e.kind = GPU_RELEASE_BUFFER_RESERVE;
        e.reserve = b->reserve;
        d3d12_defer_release(&e);
    }
    // The handle is removed last, after everything that read the record.
    handle_array_remove(&d->buffers, buffer);
}

void gpu_destroy_buffer(GpuBuffer buffer) { d3d12_destroy_buffer(buffer); }

// ---------------------------------------------------------------------------------------------
// Readback

void gpu_queue_buffer_read(GpuBuffer buffer) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_queue_buffer_read"));
        return;
    }
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b) {
        LOG_ERROR("gpu", "gpu_queue_buffer_read: invalid buffer handle");
        return;
    }
    if (!b->readback) {
        LOG_ERROR("gpu", "gpu_queue_buffer_read: buffer not created with allow_readback");
        return;
    }
    const u32 before = b->state;
    // Copies the whole buffer, moving it to COPY_SOURCE around the copy only when needed and then
    // back to its previous state, so its recorded state stays valid.
    const b32 moved = before != D3D12_RESOURCE_STATE_COPY_SOURCE;
    if (moved) d3d12_barrier_transition(d->cmd, b->resource, before, D3D12_RESOURCE_STATE_COPY_SOURCE);
    d->cmd->CopyBufferRegion(b->readback, 0, b->resource, 0, b->size);
    if (moved) d3d12_barrier_transition(d->cmd, b->resource, D3D12_RESOURCE_STATE_COPY_SOURCE, before);
    // gpu_get_buffer_read waits until the frame fence reaches this value, one past the current
    // fence value.
    b->read_fence = d->fence_value + 1;
}

b32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* dest, u32 bytes) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* b = gpu_buffer_get(buffer);
    if (!b || !b->readback) return 0;
    // Checked in 64-bit: offset 8 and 16 bytes on a 20-byte buffer end at 24 and fail.
    if ((u64)offset + bytes > b->size) {
        LOG_ERROR("gpu", "gpu_get_buffer_read: overflow");
        return 0;
    }
    // Returns false until a read has been queued and the frame fence has reached its value; the
    // caller polls again later.
    if (b->read_fence == 0 || d->frame_fence->GetCompletedValue() < b->read_fence) return 0;
    D3D12_RANGE read = {offset, (u64)offset + bytes};
    void* p = nullptr;
    if (FAILED(b->readback->Map(0, &read, &p))) return 0;
    memcpy(dest, (const u8*)p + offset, bytes);
    D3D12_RANGE none = {0, 0};
    b->readback->Unmap(0, &none);
    return 1;
}
