/*
 * Records D3D12 resource barriers and tracks the states that buffers and textures are in, so that
 * callers name a usage and only the needed transitions or UAV barriers are emitted. While no frame
 * is open, barriers queue in the device's pending list, where a transition can merge into the
 * newest queued barrier of the same resource; d3d12_pending_barriers_flush later records the queue
 * on a command list. Inside a frame they go to the device command list at once, or, between
 * d3d12_barrier_batch_begin and d3d12_barrier_batch_end, into a bounded batch issued in one call.
 * Textures keep a state and usage per subresource, and buffers keep one state.
 */
#include "engine/gpu/gpu_barrier.h"

#include <string.h>

#include "lib/log.h"

// Doubles from the current capacity (8 when empty) until needed fits, then caps at max_capacity
// when that is non-zero; 0 when the cap is below needed, leaving the list as it was. Example:
// capacity 64, needed 65 gives 128.
static b32 gpu_barrier_list_reserve(GpuBarrierList* l, u32 needed) {
    if (needed <= l->capacity) return 1;
    u32 c = l->capacity ? l->capacity : 8;
    while (c < needed) c *= 2;
    if (l->max_capacity && c > l->max_capacity) c = l->max_capacity;
    if (c < needed) return 0;
    GpuDevice* d = gpu_device();
    l->barriers = (D3D12_RESOURCE_BARRIER*)allocator_realloc(&d->allocator, l->barriers, (u64)c * sizeof(D3D12_RESOURCE_BARRIER), 0);
    l->capacity = c;
    return 1;
}

// The pending list has no cap (max_capacity 0) and the batch is capped at GPU_BARRIER_BATCH_MAX;
// both start with 64 entries, and the result is false when either allocation came back null.
b32 d3d12_barrier_lists_init(GpuDevice* d) {
    d->pending_barriers.max_capacity = 0;
    d->barrier_batch.max_capacity = GPU_BARRIER_BATCH_MAX;
    const u32 first = 64;
    d->pending_barriers.barriers = (D3D12_RESOURCE_BARRIER*)allocator_alloc(&d->allocator, first * sizeof(D3D12_RESOURCE_BARRIER), 16, 0);
    d->pending_barriers.capacity = first;
    d->barrier_batch.barriers = (D3D12_RESOURCE_BARRIER*)allocator_alloc(&d->allocator, first * sizeof(D3D12_RESOURCE_BARRIER), 16, 0);
    d->barrier_batch.capacity = first;
    return d->pending_barriers.barriers && d->barrier_batch.barriers;
}

// Gives the resource a barrier acts on, which is how queued barriers are matched to one another;
// aliasing barriers are keyed by their after-resource.
static ID3D12Resource* gpu_barrier_resource(const D3D12_RESOURCE_BARRIER* b) {
    if (b->Type == D3D12_RESOURCE_BARRIER_TYPE_ALIASING) return b->Aliasing.pResourceAfter;
    if (b->Type == D3D12_RESOURCE_BARRIER_TYPE_UAV) return b->UAV.pResource;
    return b->Transition.pResource;
}

// Shifts the later entries down so that the queued order is kept; an index past the count is
// ignored.
void d3d12_pending_barrier_remove(u32 index) {
    GpuBarrierList* l = &gpu_device()->pending_barriers;
    if (index >= l->count) return;
    memmove(&l->barriers[index], &l->barriers[index + 1], (u64)(l->count - index - 1) * sizeof(D3D12_RESOURCE_BARRIER));
    l->count--;
}

// Compacts in place, keeping the order of the barriers that stay.
void d3d12_pending_barriers_remove_resource(ID3D12Resource* resource) {
    GpuBarrierList* l = &gpu_device()->pending_barriers;
    u32 kept = 0;
    for (u32 i = 0; i < l->count; ++i)
        if (gpu_barrier_resource(&l->barriers[i]) != resource) l->barriers[kept++] = l->barriers[i];
    l->count = kept;
}

void gpu_submit_barrier(const D3D12_RESOURCE_BARRIER* barrier) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        GpuBarrierList* l = &d->pending_barriers;
        ID3D12Resource* resource = gpu_barrier_resource(barrier);
        // Only the newest queued barrier of this resource is looked at. When both it and the new
        // barrier are transitions of the same subresource, it takes the new after-state, so A to B
        // followed by B to A leaves no barrier at all.
        for (u32 i = l->count; i-- > 0;) {
            D3D12_RESOURCE_BARRIER* e = &l->barriers[i];
            if (gpu_barrier_resource(e) != resource) continue;
            if (e->Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION && barrier->Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION &&
                e->Transition.Subresource == barrier->Transition.Subresource) {
                e->Transition.StateAfter = barrier->Transition.StateAfter;
                if (e->Transition.StateAfter == e->Transition.StateBefore) d3d12_pending_barrier_remove(i);
                return;
            }
            // Any other newest barrier of this resource (UAV, aliasing, another subresource) stops
            // the search, so the new barrier is appended after it and their order holds.
            break;
        }
        if (gpu_barrier_list_reserve(l, l->count + 1)) l->barriers[l->count++] = *barrier;
        return;
    }
    if (!d->barrier_batching) {
        d->cmd->ResourceBarrier(1, barrier);
        return;
    }
    GpuBarrierList* b = &d->barrier_batch;
    // When the batch is full, the barrier is recorded on its own at once.
    if (b->count < GPU_BARRIER_BATCH_MAX && gpu_barrier_list_reserve(b, b->count + 1)) {
        b->barriers[b->count++] = *barrier;
        return;
    }
    LOG_WARN("gpu", "gpu_submit_barrier: batched barrier overflow, submitting immediately");
    d->cmd->ResourceBarrier(1, barrier);
}

// Drops any count left over, so only barriers submitted from here on are issued by
// d3d12_barrier_batch_end.
void d3d12_barrier_batch_begin(void) {
    GpuDevice* d = gpu_device();
    d->barrier_batching = 1;
    d->barrier_batch.count = 0;
}

void d3d12_barrier_batch_end(void) {
    GpuDevice* d = gpu_device();
    if (d->barrier_batch.count) d->cmd->ResourceBarrier(d->barrier_batch.count, d->barrier_batch.barriers);
    d->barrier_batching = 0;
    d->barrier_batch.count = 0;
}

// Splits the queue into runs in which no resource occurs twice, and issues each run in one call. A
// run ends before the first barrier whose resource is already in it, so resources A, B, A, C give
// the calls [A, B] and [A, C]. The queue is empty afterwards.
void d3d12_pending_barriers_flush(ID3D12GraphicsCommandList* list) {
    GpuBarrierList* l = &gpu_device()->pending_barriers;
    u32 start = 0;
    while (start < l->count) {
        u32 end = start + 1;
        for (; end < l->count; ++end) {
            ID3D12Resource* r = gpu_barrier_resource(&l->barriers[end]);
            b32 repeat = 0;
            for (u32 k = start; k < end && !repeat; ++k) repeat = gpu_barrier_resource(&l->barriers[k]) == r;
            if (repeat) break;
        }
        list->ResourceBarrier(end - start, &l->barriers[start]);
        start = end;
    }
    l->count = 0;
}

// Records straight on the given list, bypassing both the pending queue and the batch.
void d3d12_barrier_transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, u32 before, u32 after) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = before;
    b.Transition.StateAfter = after;
    list->ResourceBarrier(1, &b);
}

static void gpu_submit_uav(ID3D12Resource* resource) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    b.UAV.pResource = resource;
    gpu_submit_barrier(&b);
}

static void gpu_submit_transition(ID3D12Resource* resource, u32 before, u32 after) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = before;
    b.Transition.StateAfter = after;
    gpu_submit_barrier(&b);
}

// 0xFFFFFFFF marks a usage with no buffer state, and callers then do nothing.
static u32 gpu_buffer_state_for(u32 usage) {
    switch (usage) {
        case GPU_USAGE_SHADER_READ: return D3D12_RESOURCE_STATE_GENERIC_READ;
        case GPU_USAGE_SHADER_WRITE: return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        case GPU_USAGE_INDIRECT_ARGS: return D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT;
        case GPU_USAGE_COPY_SRC: return D3D12_RESOURCE_STATE_COPY_SOURCE;
        case GPU_USAGE_COPY_DST: return D3D12_RESOURCE_STATE_COPY_DEST;
        default: return 0xFFFFFFFFu;
    }
}

// An unknown handle is ignored. A GPU-write buffer being read by shaders keeps its state; when
// that state is unordered access, a UAV barrier orders the earlier writes before the reads.
// Indirect-argument use from unordered access gets the UAV barrier and then the transition below.
// When the buffer is already in the target state, only unordered access needs a barrier, a UAV one
// for write after write.
void gpu_buffer_barrier(GpuBuffer buffer, u32 usage) {
    GpuBufferRecord* b = handle_array_get(&gpu_device()->buffers, buffer);
    if (!b) return;
    if (b->usage == GPU_BUFFER_USAGE_GPU_WRITE) {
        if (usage == GPU_USAGE_SHADER_READ) {
            if (b->state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) gpu_submit_uav(b->resource);
            b->last_usage = usage;
            return;
        }
        if (usage == GPU_USAGE_INDIRECT_ARGS && b->state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) gpu_submit_uav(b->resource);
    }
    const u32 target = gpu_buffer_state_for(usage);
    if (target == 0xFFFFFFFFu) return;
    if (b->state == target) {
        if (target == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
            gpu_submit_uav(b->resource);
            b->last_usage = usage;
        }
        return;
    }
    gpu_submit_transition(b->resource, b->state, target);
    b->state = target;
    b->last_usage = usage;
}

// The UAV barrier is added only when a GPU-write buffer was last used as a shader write; the
// transition follows unless the buffer is already in the indirect-argument state.
void d3d12_buffer_to_indirect_args(GpuBufferRecord* b) {
    if (b->usage == GPU_BUFFER_USAGE_GPU_WRITE && b->last_usage == GPU_USAGE_SHADER_WRITE) {
        gpu_submit_uav(b->resource);
        b->last_usage = GPU_USAGE_INDIRECT_ARGS;
    }
    if (b->state != D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT) {
        gpu_submit_transition(b->resource, b->state, D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT);
        b->state = D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT;
    }
}

// ---------------------------------------------------------------------------------------------
// Textures

static u32 gpu_texture_state_for(u32 usage) {
    // Shader read maps to both the pixel and the non-pixel shader-resource states, so every shader
    // stage may sample.
    switch (usage) {
        case GPU_USAGE_SHADER_READ: return D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
        case GPU_USAGE_SHADER_WRITE: return D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        case GPU_USAGE_RENDER_TARGET: return D3D12_RESOURCE_STATE_RENDER_TARGET;
        case GPU_USAGE_DEPTH_WRITE: return D3D12_RESOURCE_STATE_DEPTH_WRITE;
        case GPU_USAGE_COPY_SRC: return D3D12_RESOURCE_STATE_COPY_SOURCE;
        case GPU_USAGE_COPY_DST: return D3D12_RESOURCE_STATE_COPY_DEST;
        default: return 0xFFFFFFFFu;
    }
}

static void gpu_submit_subresource_transition(ID3D12Resource* resource, u32 subresource, u32 before, u32 after) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = subresource;
    b.Transition.StateBefore = before;
    b.Transition.StateAfter = after;
    gpu_submit_barrier(&b);
}

// The ends are clamped in 64 bits, so first plus count cannot wrap. The subresource index is layer
// * mip_count + mip, so with 4 mips, layer 2 mip 1 is 9. Each subresource not yet in the state
// gets a barrier of its own, and all of them record the usage; the whole-texture state field is
// left as it was.
void d3d12_texture_transition_range(GpuTextureRecord* t, u32 first_mip, u32 mip_count, u32 first_layer,
                                    u32 layer_count, u32 state, u32 usage) {
    if (t->untracked) return;
    const u32 mip_end = (u32)KX_MIN((u64)first_mip + mip_count, (u64)t->mip_count);
    const u32 layer_end = (u32)KX_MIN((u64)first_layer + layer_count, (u64)t->layer_count);
    for (u32 layer = first_layer; layer < layer_end; ++layer) {
        for (u32 mip = first_mip; mip < mip_end; ++mip) {
            const u32 sub = layer * t->mip_count + mip;
            if (t->states[sub] != state) {
                gpu_submit_subresource_transition(t->resource, sub, t->states[sub], state);
                t->states[sub] = state;
            }
            t->usages[sub] = usage;
        }
    }
}

// When every subresource agrees, a single all-subresources barrier is enough, or none when the
// state already matches. Otherwise each subresource moves on its own. Untracked textures are
// skipped.
void d3d12_texture_transition(GpuTextureRecord* t, u32 state, u32 usage) {
    if (t->untracked) return;
    const u32 n = t->mip_count * t->layer_count;
    b32 agree = 1;
    for (u32 i = 1; i < n && agree; ++i) agree = t->states[i] == t->states[0];
    if (agree) {
        if (t->states[0] != state)
            gpu_submit_subresource_transition(t->resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, t->states[0], state);
        for (u32 i = 0; i < n; ++i) {
            t->states[i] = state;
            t->usages[i] = usage;
        }
    } else {
        d3d12_texture_transition_range(t, 0, t->mip_count, 0, t->layer_count, state, usage);
    }
    t->state = state;
    t->last_usage = usage;
}

// An unknown handle, or a usage with no texture state, is ignored.
void gpu_texture_transition(GpuTexture texture, u32 usage) {
    GpuTextureRecord* t = handle_array_get(&gpu_device()->textures, gpu_texture_bits(texture));
    const u32 state = gpu_texture_state_for(usage);
    if (!t || state == 0xFFFFFFFFu) return;
    d3d12_texture_transition(t, state, usage);
}

// The mip range is applied across every layer.
void gpu_texture_transition_subresource(GpuTexture texture, u32 first_mip, u32 mip_count, u32 usage) {
    GpuTextureRecord* t = handle_array_get(&gpu_device()->textures, gpu_texture_bits(texture));
    const u32 state = gpu_texture_state_for(usage);
    if (!t || state == 0xFFFFFFFFu) return;
    d3d12_texture_transition_range(t, first_mip, mip_count, 0, t->layer_count, state, usage);
}
