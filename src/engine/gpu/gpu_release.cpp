/*
 * Defers destruction and keeps the books on submissions for the D3D12 device. Objects, descriptor
 * slots, buffer reserves and heap ranges go into per-frame-slot release lists, each tagged with a
 * frame_fence value, and run once the fence passes that value. Upload work uses two batches, one
 * on the copy queue and one on the direct queue. Each batch is opened lazily with a pooled
 * allocator, and on submit it is signalled and recorded in a fixed submission ring. Retiring a
 * submission returns its allocator, releases its attached object and advances the upload ring's
 * tail. Descriptor slots come from a free list with a bump fallback, and are reclaimed by waiting
 * on the GPU when both run dry.
 */
#include "engine/gpu/gpu_release.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

// Every type other than COPY counts as direct, so the allocator pools have exactly two classes.
static b32 gpu_is_copy(u32 type) { return type == D3D12_COMMAND_LIST_TYPE_COPY; }

// A capacity of 0 selects 512 entries. Each frame slot gets its own arena, sized at 64 times the
// initial entry array, and the slot's list allocates and grows from it.
b32 d3d12_release_lists_init(GpuDevice* d, u32 release_list_capacity) {
    const u32 capacity = release_list_capacity ? release_list_capacity : 512;
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
        Arena* a = arena_create_tagged((u64)capacity * sizeof(GpuReleaseEntry) * 64, KX_KB(64), __FILE__, __LINE__);
        if (!a) return 0;
        a->name = "gpu: frame_staging";
        if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, "gpu: frame_staging");
        d->release_arenas[s] = a;
        GpuReleaseList* l = &d->release_lists[s];
        allocator_from_arena(&l->allocator, a);
        l->entries = (GpuReleaseEntry*)allocator_alloc(&l->allocator, (u64)capacity * sizeof(GpuReleaseEntry), 16, 1);
        l->capacity = capacity;
        l->count = 0;
    }
    // Positions of still-open uploads start with room for 16; gpu_ring_free_position reads them.
    d->open_upload_capacity = 16;
    d->open_upload_positions = (u64*)allocator_alloc(&d->allocator, 16 * sizeof(u64), 16, 1);
    return 1;
}

// The list is closed right after creation, so that its first use can Reset it. The event is
// auto-reset and starts unsignalled.
b32 d3d12_upload_context_init(GpuUploadContext* ctx, ID3D12Device* device, ID3D12CommandQueue* queue) {
    ctx->device = device;
    ctx->queue = queue;
    ctx->fence_value = 0;
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                              (void**)&ctx->allocator))) {
        LOG_ERROR("gpu", "d3d12_upload_context_init: CreateCommandAllocator failed");
        return 0;
    }
    if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, ctx->allocator, nullptr,
                                         IID_ID3D12GraphicsCommandList, (void**)&ctx->list))) {
        LOG_ERROR("gpu", "d3d12_upload_context_init: CreateCommandList failed");
        return 0;
    }
    ctx->list->Close();
    if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, (void**)&ctx->fence))) {
        LOG_ERROR("gpu", "d3d12_upload_context_init: CreateFence failed");
        return 0;
    }
    ctx->event = CreateEventW(nullptr, 0, 0, nullptr);
    return 1;
}

// A list made only to exist closed between batches: its allocator is released once it is made.
static b32 gpu_make_batch_list(GpuDevice* d, u32 type, ID3D12GraphicsCommandList** out, const char* allocator_failure,
                               const char* list_failure) {
    ID3D12CommandAllocator* a = nullptr;
    HRESULT hr = d->device->CreateCommandAllocator((D3D12_COMMAND_LIST_TYPE)type, IID_ID3D12CommandAllocator, (void**)&a);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr(allocator_failure), fa_u32((u32)hr));
        return 0;
    }
    hr = d->device->CreateCommandList(0, (D3D12_COMMAND_LIST_TYPE)type, a, nullptr, IID_ID3D12GraphicsCommandList,
                                      (void**)out);
    if (FAILED(hr)) {
        a->Release();
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr(list_failure), fa_u32((u32)hr));
        return 0;
    }
    (*out)->Close();
    // The list is closed and holds no allocator of its own; gpu_batch_open resets it with a pooled
    // allocator before each batch.
    a->Release();
    return 1;
}

// Creates the copy queue, the copy and buffer batch lists, and the copy fence with its event,
// stopping at the first failure.
b32 d3d12_copy_machinery_init(GpuDevice* d) {
    D3D12_COMMAND_QUEUE_DESC qd = {D3D12_COMMAND_LIST_TYPE_COPY, D3D12_COMMAND_QUEUE_PRIORITY_NORMAL,
                                   D3D12_COMMAND_QUEUE_FLAG_NONE, 0};
    HRESULT hr = d->device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, (void**)&d->copy_queue);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("CreateCommandQueue (copy) failed"), fa_u32((u32)hr));
        return 0;
    }
    if (!gpu_make_batch_list(d, D3D12_COMMAND_LIST_TYPE_COPY, &d->copy_list, "CreateCommandAllocator (copy) failed",
                             "CreateCommandList (copy) failed") ||
        !gpu_make_batch_list(d, D3D12_COMMAND_LIST_TYPE_DIRECT, &d->buffer_list,
                             "CreateCommandAllocator (buffer batch) failed", "CreateCommandList (buffer batch) failed"))
        return 0;
    hr = d->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, (void**)&d->copy_fence);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("CreateFence (copy) failed"), fa_u32((u32)hr));
        return 0;
    }
    d->copy_event = CreateEventW(nullptr, 0, 0, nullptr);
    return 1;
}

// An empty pool creates a fresh allocator. Otherwise the pool returns its most recently returned
// allocator (LIFO) and resets it. Allocators reach the pool only from retired submissions or
// completed uploads, so their GPU work is done before the Reset.
ID3D12CommandAllocator* d3d12_acquire_allocator(u32 type) {
    GpuDevice* d = gpu_device();
    ID3D12CommandAllocator** pool = gpu_is_copy(type) ? d->copy_allocator_pool : d->direct_allocator_pool;
    u32* count = gpu_is_copy(type) ? &d->copy_allocator_count : &d->direct_allocator_count;
    if (*count == 0) {
        ID3D12CommandAllocator* a = nullptr;
        if (FAILED(d->device->CreateCommandAllocator(gpu_is_copy(type) ? D3D12_COMMAND_LIST_TYPE_COPY
                                                                        : D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                     IID_ID3D12CommandAllocator, (void**)&a))) {
            LOG_ERROR("gpu", "d3d12_acquire_allocator: CreateCommandAllocator failed");
            return nullptr;
        }
        return a;
    }
    ID3D12CommandAllocator* a = pool[--*count];
    a->Reset();
    return a;
}

// A full pool releases the allocator instead, which caps how many are kept; null is ignored.
void d3d12_return_allocator(ID3D12CommandAllocator* allocator, u32 type) {
    if (!allocator) return;
    GpuDevice* d = gpu_device();
    ID3D12CommandAllocator** pool = gpu_is_copy(type) ? d->copy_allocator_pool : d->direct_allocator_pool;
    u32* count = gpu_is_copy(type) ? &d->copy_allocator_count : &d->direct_allocator_count;
    if (*count == GPU_ALLOCATOR_POOL_SIZE) {
        allocator->Release();
        return;
    }
    pool[(*count)++] = allocator;
}

// Retires submissions strictly in order from the head and stops at the first incomplete one, even
// if later ones on the other queue are done. The upload ring's tail only ever moves forward.
void d3d12_retire_submissions(void) {
    GpuDevice* d = gpu_device();
    while (d->submission_count > 0) {
        GpuSubmission* s = &d->submissions[d->submission_head];
        if (s->fence->GetCompletedValue() < s->value) break;
        if (s->ring_free > d->upload_ring.tail) d->upload_ring.tail = s->ring_free;
        d3d12_return_allocator(s->allocator, s->queue_type);
        if (s->release) s->release->Release();
        // The slot is zeroed so no stale allocator or object pointer stays in the ring.
        memset(s, 0, sizeof *s);
        d->submission_count--;
        d->submission_head = (d->submission_head + 1) % GPU_SUBMISSION_RING;
    }
}

void d3d12_track_submission(const GpuSubmission* s) {
    GpuDevice* d = gpu_device();
    // When the ring is full, this waits on the oldest entry with a deadline and retires. If that
    // entry still has not completed, it is dropped after its allocator is returned.
    if (d->submission_count == GPU_SUBMISSION_RING) {
        GpuSubmission* oldest = &d->submissions[d->submission_head];
        if (oldest->fence->GetCompletedValue() < oldest->value)
            d3d12_wait_fence_deadline(oldest->fence, oldest->value, d->copy_event, "submission ring wait deadline exceeded");
        d3d12_retire_submissions();
        if (d->submission_count == GPU_SUBMISSION_RING) {
            // The oldest never completed (a halted device): it is dropped so the ring keeps working.
            GpuSubmission* o = &d->submissions[d->submission_head];
            d3d12_return_allocator(o->allocator, o->queue_type);
            d->submission_count--;
            d->submission_head = (d->submission_head + 1) % GPU_SUBMISSION_RING;
        }
    }
    // The new entry goes just after the newest one: with a ring of 64, head 60 and count 10, it
    // lands at index 6.
    d->submissions[(d->submission_head + d->submission_count) % GPU_SUBMISSION_RING] = *s;
    d->submission_count++;
}

// The lowest upload-ring position a batch's submission leaves in use.
static u64 gpu_ring_free_position(const GpuUploadBatch* other) {
    GpuDevice* d = gpu_device();
    // The start is the ring head, lowered by each open upload's position and by the other batch's
    // start if that batch has written since its last submit. For example, head 9000, an open
    // upload at 7000 and the other batch at 8000 give 7000, so the tail never passes data still
    // pending.
    u64 free_position = d->upload_ring.head;
    for (u32 i = 0; i < d->open_upload_count; ++i) free_position = KX_MIN(free_position, d->open_upload_positions[i]);
    if (other->ring_marked) free_position = KX_MIN(free_position, other->ring_start);
    return free_position;
}

// Calling this on an open batch does nothing. Otherwise it takes an allocator and resets the
// shared list onto it; if no allocator can be had, the batch stays closed.
static b32 gpu_batch_open(GpuUploadBatch* b, ID3D12GraphicsCommandList* list, u32 type) {
    if (b->open) return 1;
    ID3D12CommandAllocator* a = d3d12_acquire_allocator(type);
    if (!a) return 0;
    list->Reset(a, nullptr);
    b->open = 1;
    b->allocator = a;
    return 1;
}

b32 d3d12_copy_batch_open(void) {
    GpuDevice* d = gpu_device();
    return gpu_batch_open(&d->copy_batch, d->copy_list, D3D12_COMMAND_LIST_TYPE_COPY);
}

b32 d3d12_buffer_batch_open(void) {
    GpuDevice* d = gpu_device();
    if (!gpu_batch_open(&d->buffer_batch, d->buffer_list, D3D12_COMMAND_LIST_TYPE_DIRECT)) return 0;
    return 1;
}

// ring_marked is cleared before the free position is computed, so this batch's own start does not
// hold the tail back while the buffer batch's start still does. A closed batch submits nothing.
void d3d12_submit_copy_batch(void) {
    GpuDevice* d = gpu_device();
    GpuUploadBatch* b = &d->copy_batch;
    if (!b->open) return;
    d->copy_list->Close();
    ID3D12CommandList* lists[] = {d->copy_list};
    d->copy_queue->ExecuteCommandLists(1, lists);
    d->copy_fence_value += 1;
    d->copy_queue->Signal(d->copy_fence, d->copy_fence_value);
    b->ring_marked = 0;
    GpuSubmission s = {d->copy_fence, d->copy_fence_value, gpu_ring_free_position(&d->buffer_batch), b->allocator,
                       D3D12_COMMAND_LIST_TYPE_COPY, nullptr};
    d3d12_track_submission(&s);
    b->open = 0;
    b->allocator = nullptr;
    b->bytes = 0;
}

// The direct queue signals frame_fence, so buffer batches share the counter with frames. The
// release object is released when this submission retires.
void d3d12_submit_buffer_batch(IUnknown* release) {
    GpuDevice* d = gpu_device();
    GpuUploadBatch* b = &d->buffer_batch;
    if (!b->open) return;
    d->buffer_list->Close();
    ID3D12CommandList* lists[] = {d->buffer_list};
    d->queue->ExecuteCommandLists(1, lists);
    d->fence_value += 1;
    d->queue->Signal(d->frame_fence, d->fence_value);
    b->ring_marked = 0;
    GpuSubmission s = {d->frame_fence, d->fence_value, gpu_ring_free_position(&d->copy_batch), b->allocator,
                       D3D12_COMMAND_LIST_TYPE_DIRECT, release};
    d3d12_track_submission(&s);
    b->open = 0;
    b->allocator = nullptr;
    b->bytes = 0;
}

void d3d12_defer_release(const GpuReleaseEntry* e) {
    GpuDevice* d = gpu_device();
    GpuReleaseEntry entry = *e;
    // Inside a frame, the entry waits for the value the frame will signal. Outside a frame, any
    // open buffer batch is submitted first, so that fence_value covers every recorded use.
    if (d->frame_open) {
        entry.release_after = d->fence_value + 1;
    } else {
        d3d12_submit_buffer_batch(nullptr);
        entry.release_after = d->fence_value;
    }
    GpuReleaseList* l = &d->release_lists[d->frame_slot];
    if (l->count == l->capacity) {
        // When full, the list doubles its capacity (0 becomes 8) by reallocating inside the slot's
        // arena.
        const u32 grown = l->capacity ? l->capacity * 2 : 8;
        l->entries = (GpuReleaseEntry*)allocator_realloc(&l->allocator, l->entries, (u64)grown * sizeof(GpuReleaseEntry), 0);
        l->capacity = grown;
    }
    l->entries[l->count++] = entry;
}

// Null is ignored. The resource is taken out of the pending barriers before its release is
// deferred, and then released only after the fence chosen by d3d12_defer_release.
void d3d12_release_resource(ID3D12Resource* resource) {
    if (!resource) return;
    d3d12_pending_barriers_remove_resource(resource);
    GpuReleaseEntry e = {};
    e.kind = GPU_RELEASE_OBJECT;
    e.object = resource;
    d3d12_defer_release(&e);
}

static void gpu_run_release(const GpuReleaseEntry* e) {
    GpuDevice* d = gpu_device();
    switch (e->kind) {
        case GPU_RELEASE_OBJECT:
            // Tracked memory is removed before the object is released.
            gpu_memory_untrack(e->object);
            if (e->object) e->object->Release();
            break;
        case GPU_RELEASE_BINDLESS_SLOT: d3d12_descriptor_slot_give(&d->bindless_slots, e->slot); break;
        case GPU_RELEASE_CPU_UAV_SLOT: d3d12_descriptor_slot_give(&d->cpu_slots, e->slot); break;
        case GPU_RELEASE_RTV_SLOT: d3d12_descriptor_slot_give(&d->rtv_slots, e->slot); break;
        case GPU_RELEASE_DSV_SLOT: d3d12_descriptor_slot_give(&d->dsv_slots, e->slot); break;
        case GPU_RELEASE_BUFFER_RESERVE: d3d12_free_buffer_reserve((GpuBufferReserve*)e->reserve); break;
        case GPU_RELEASE_HEAP_RANGE: {
            // The 64-bit allocation is split into its low and high 32 bits: 0x0000002000000100
            // gives 0x100 and 0x20.
            const GpuTextureHeapAlloc alloc = {(u32)e->heap_class, e->heap_index, (u32)e->allocation,
                                               (u32)(e->allocation >> 32)};
            d3d12_texture_heap_free(&alloc);
            break;
        }
        default: break;
    }
}

// Compacts in place and keeps order. With 41 completed and entries tagged 40, 42 and 41, it runs
// 40 and 41 and keeps 42 at the front.
void d3d12_run_releases(u32 slot) {
    GpuDevice* d = gpu_device();
    GpuReleaseList* l = &d->release_lists[slot];
    const u64 completed = d->frame_fence->GetCompletedValue();
    u32 kept = 0;
    for (u32 i = 0; i < l->count; ++i) {
        if (l->entries[i].release_after > completed) {
            l->entries[kept++] = l->entries[i];
        } else {
            gpu_run_release(&l->entries[i]);
        }
    }
    l->count = kept;
}

// Runs every entry in every slot without checking the fence; it is for use only once the GPU has
// finished all work.
void d3d12_run_all_releases(void) {
    GpuDevice* d = gpu_device();
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
        GpuReleaseList* l = &d->release_lists[s];
        for (u32 i = 0; i < l->count; ++i) gpu_run_release(&l->entries[i]);
        l->count = 0;
    }
}

// Blocks until the last signalled fence value. It then runs every slot except the open frame's,
// whose entries carry fence_value + 1, which this wait does not cover.
void d3d12_reclaim_descriptor_slots(void) {
    GpuDevice* d = gpu_device();
    gpu_wait_fence(d->fence_value);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
        if (d->frame_open && s == d->frame_slot) continue;
        d3d12_run_releases(s);
    }
}

void d3d12_retire_graphics_uploads(void) {
    GpuDevice* d = gpu_device();
    if (!d->upload_context.fence) return;
    const u64 completed = d->upload_context.fence->GetCompletedValue();
    // Finished uploads are swap-removed, so order is not kept; i stays put after a removal so that
    // the entry moved in is checked too.
    for (u32 i = 0; i < d->pending_graphics_count;) {
        GpuPendingRelease* p = &d->pending_graphics_uploads[i];
        if (p->value <= completed) {
            if (p->release) p->release->Release();
            d3d12_return_allocator(p->allocator, D3D12_COMMAND_LIST_TYPE_DIRECT);
            *p = d->pending_graphics_uploads[--d->pending_graphics_count];
        } else {
            ++i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Descriptor slots

static void gpu_slots_init(GpuDevice* d, GpuDescriptorSlots* pool, u32 capacity) {
    pool->free_slots = (u32*)allocator_alloc(&d->allocator, (u64)capacity * sizeof(u32), 16, 1);
    pool->free_count = 0;
    pool->capacity = capacity;
    pool->next = 0;
}

void d3d12_descriptor_slots_init(GpuDevice* d) {
    gpu_slots_init(d, &d->rtv_slots, GPU_RTV_SLOTS);
    gpu_slots_init(d, &d->dsv_slots, GPU_DSV_SLOTS);
    gpu_slots_init(d, &d->bindless_slots, GPU_BINDLESS_SLOTS);
    gpu_slots_init(d, &d->cpu_slots, GPU_CPU_SLOTS);
}

// Recycled slots are used first (LIFO), then fresh ones from the bump index; returns 0 only when
// both are exhausted.
static b32 gpu_slot_try(GpuDescriptorSlots* pool, u32* out) {
    if (pool->free_count > 0) {
        *out = pool->free_slots[--pool->free_count];
        return 1;
    }
    if (pool->next < pool->capacity) {
        *out = pool->next++;
        return 1;
    }
    return 0;
}

// A second try follows a blocking reclaim of deferred slot releases. If that fails too, the error
// is fatal; the trailing return only satisfies the signature.
u32 d3d12_descriptor_slot_take(GpuDescriptorSlots* pool) {
    u32 slot = 0;
    if (gpu_slot_try(pool, &slot)) return slot;
    d3d12_reclaim_descriptor_slots();
    if (gpu_slot_try(pool, &slot)) return slot;
    KX_FATAL("gpu descriptor pool exhausted (slot leak)");
    return 0;
}

void d3d12_descriptor_slot_give(GpuDescriptorSlots* pool, u32 slot) {
    // A give beyond the free list's capacity is dropped. With capacity slots in total, that can
    // only happen when a slot is given twice.
    if (pool->free_count < pool->capacity) pool->free_slots[pool->free_count++] = slot;
}

// Slots are offset past the first three RTV descriptors and the first DSV descriptor, which the
// pools never hand out. RTV slot 5, for example, maps to heap index 8.
u32 gpu_rtv_heap_index(u32 slot) { return 3 + slot; }
u32 gpu_dsv_heap_index(u32 slot) { return 1 + slot; }

D3D12_CPU_DESCRIPTOR_HANDLE gpu_rtv_slot_cpu(u32 slot) {
    GpuDevice* d = gpu_device();
    return D3D12_CPU_DESCRIPTOR_HANDLE{d->rtv_start.ptr + (u64)gpu_rtv_heap_index(slot) * d->rtv_increment};
}
D3D12_CPU_DESCRIPTOR_HANDLE gpu_dsv_slot_cpu(u32 slot) {
    GpuDevice* d = gpu_device();
    return D3D12_CPU_DESCRIPTOR_HANDLE{d->dsv_start.ptr + (u64)gpu_dsv_heap_index(slot) * d->dsv_increment};
}
// The CPU and GPU handles for one slot use the same slot times the shader increment, each from its
// own heap start.
D3D12_CPU_DESCRIPTOR_HANDLE gpu_bindless_slot_cpu(u32 slot) {
    GpuDevice* d = gpu_device();
    return D3D12_CPU_DESCRIPTOR_HANDLE{d->shader_cpu_start.ptr + (u64)slot * d->shader_increment};
}
D3D12_GPU_DESCRIPTOR_HANDLE gpu_bindless_slot_gpu(u32 slot) {
    GpuDevice* d = gpu_device();
    return D3D12_GPU_DESCRIPTOR_HANDLE{d->shader_gpu_start.ptr + (u64)slot * d->shader_increment};
}
