/*
 * Keeps named GPU timers as pairs of timestamp queries in one query heap that is laid out per
 * frame slot. Creating a timer takes a query slot, from the free list or the next one never used.
 * Begin and end write the pair's two timestamps and set the slot's bit in the frame slot's begun
 * mask. That mask is the state the later steps share: d3d12_timers_resolve copies the marked pairs
 * into the readback buffer at frame end, and d3d12_timers_read_back turns them into durations and
 * frame-relative times when the slot comes round again.
 */
#include "engine/gpu/gpu_timer.h"

#include "lib/log.h"

GpuTimer gpu_create_timer(const char* name) {
    GpuDevice* d = gpu_device();
    u32 slot;
    // A slot freed by gpu_destroy_timer is reused before a new one is taken, so every slot stays
    // below GPU_TIMER_QUERY_SLOTS and fits a bit of the 64-bit begun masks.
    if (d->timer_free_count > 0) {
        slot = d->timer_free_slots[--d->timer_free_count];
    } else if (d->timer_next_slot < GPU_TIMER_QUERY_SLOTS) {
        slot = d->timer_next_slot++;
    } else {
        LOG_WARN("gpu", "gpu_create_timer: all 64 query slots are in use");
        return 0;
    }
    GpuTimerRecord r = {};
    r.name = name;
    r.query_slot = slot;
    return handle_array_add(&d->timers, &r);
}

void gpu_destroy_timer(GpuTimer timer) {
    GpuDevice* d = gpu_device();
    GpuTimerRecord* r = handle_array_get(&d->timers, timer);
    if (!r) return;
    // The slot returns to the free list, and its bit is cleared in every frame slot's mask. A
    // resolve or read-back still due for an earlier frame then skips a slot that a new timer may
    // already own.
    d->timer_free_slots[d->timer_free_count++] = r->query_slot;
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) d->timer_begun_mask[s] &= ~(1ull << r->query_slot);
    handle_array_remove(&d->timers, timer);
}

void gpu_timer_begin(GpuTimer timer) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_timer_begin"));
        return;
    }
    GpuTimerRecord* r = handle_array_get(&d->timers, timer);
    if (!r) return;
    KX_ASSERTF(!r->begun, "assert triggered: gpu_timer_begin: timer '%' already begun this frame", fa_cstr(r->name));
    r->begun = 1;
    // The begin timestamp takes the even index of the pair and the end takes the odd one. Example:
    // frame slot 1 and query slot 3 with 64 slots give (1 * 64 + 3) * 2 = 134 for begin and 135
    // for end.
    d->cmd->EndQuery(d->timer_queries, D3D12_QUERY_TYPE_TIMESTAMP, (d->frame_slot * GPU_TIMER_QUERY_SLOTS + r->query_slot) * 2);
    d->timer_begun_mask[d->frame_slot] |= 1ull << r->query_slot;
}

void gpu_timer_end(GpuTimer timer) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_timer_end"));
        return;
    }
    GpuTimerRecord* r = handle_array_get(&d->timers, timer);
    if (!r) return;
    KX_ASSERTF(r->begun, "assert triggered: gpu_timer_end: timer '%' was not begun this frame", fa_cstr(r->name));
    r->begun = 0;
    d->cmd->EndQuery(d->timer_queries, D3D12_QUERY_TYPE_TIMESTAMP,
                     (d->frame_slot * GPU_TIMER_QUERY_SLOTS + r->query_slot) * 2 + 1);
}

f32 gpu_timer_result(GpuTimer timer) {
    GpuTimerRecord* r = handle_array_get(&gpu_device()->timers, timer);
    // Returns the duration from the last read-back of a frame slot; 0 for an unknown handle.
    return r ? r->duration_ms : 0.0f;
}

GpuTimerStats* gpu_timer_stats(GpuTimerStats* out, GpuTimer timer) {
    GpuTimerRecord* r = handle_array_get(&gpu_device()->timers, timer);
    *out = GpuTimerStats{};
    if (r && r->valid) *out = GpuTimerStats{r->start_ms, 0, r->end_ms, 1};
    return out;
}

const char* gpu_timer_name(GpuTimer timer) {
    GpuTimerRecord* r = handle_array_get(&gpu_device()->timers, timer);
    return r ? r->name : nullptr;
}

u32 gpu_timer_count(void) { return gpu_device()->timers.count; }

GpuTimer gpu_timer_at(u32 index) {
    GpuDevice* d = gpu_device();
    if (index >= d->timers.count) return 0;
    const u32 slot = d->timers.dense_to_slot[index];
    // Rebuilds the handle from its dense index: the generation goes in the high 32 bits and the
    // slot index in the low 32.
    return ((u64)d->timers.slots[slot].generation << 32) | slot;
}

void d3d12_timers_read_back(u32 frame_slot) {
    GpuDevice* d = gpu_device();
    const u64 mask = d->timer_begun_mask[frame_slot];
    // No timer was begun in the frame that last used this slot, so the readback holds nothing new
    // and every record keeps its values.
    if (!mask) return;
    const u64* ticks = d->timer_readback_mapped;
    const f64 frequency = (f64)d->timestamp_frequency;
    u64 earliest = ~0ull;
    u8 measured[GPU_TIMER_QUERY_SLOTS] = {};
    for (u32 i = 0; i < d->timers.count; ++i) {
        GpuTimerRecord* r = &d->timers.records[i];
        if (!(mask & (1ull << r->query_slot))) continue;
        const u32 q = (frame_slot * GPU_TIMER_QUERY_SLOTS + r->query_slot) * 2;
        const u64 begin = ticks[q], end = ticks[q + 1];
        // Ticks divided by the frequency in hertz, then scaled to ms. Example: 10000 ticks at 10
        // MHz give 1 ms.
        r->duration_ms = (f32)((f64)(end - begin) / frequency * 1000.0);
        // A zero begin, or an end before begin, is no measurement. Such a timer does not lower
        // earliest, and the second pass marks it invalid.
        if (begin != 0 && end >= begin) {
            measured[r->query_slot] = 1;
            if (begin < earliest) earliest = begin;
        }
    }
    d->timer_begun_mask[frame_slot] = 0;
    for (u32 i = 0; i < d->timers.count; ++i) {
        GpuTimerRecord* r = &d->timers.records[i];
        if (!(mask & (1ull << r->query_slot)) || !measured[r->query_slot]) {
            r->valid = 0;
            continue;
        }
        const u32 q = (frame_slot * GPU_TIMER_QUERY_SLOTS + r->query_slot) * 2;
        // Times count from the earliest valid begin. Example: earliest 1000, begin 21000 and end
        // 31000 at 10 MHz give start 2 ms and end 3 ms.
        r->start_ms = (f32)((f64)(ticks[q] - earliest) * 1000.0 / frequency);
        r->end_ms = (f32)((f64)(ticks[q + 1] - earliest) * 1000.0 / frequency);
        r->valid = 1;
    }
}

void d3d12_timers_resolve(u32 frame_slot) {
    GpuDevice* d = gpu_device();
    const u64 mask = d->timer_begun_mask[frame_slot];
    u32 q = 0;
    while (q < GPU_TIMER_QUERY_SLOTS) {
        if (!(mask & (1ull << q))) {
            ++q;
            continue;
        }
        // Each run of consecutive set bits becomes one ResolveQueryData call. The mask is left set
        // here, because read-back needs it three frames later.
        u32 end = q;
        while (end < GPU_TIMER_QUERY_SLOTS && (mask & (1ull << end))) ++end;
        const u32 first = (frame_slot * GPU_TIMER_QUERY_SLOTS + q) * 2;
        // A run copies two timestamps per timer into the readback buffer, at the same u64 index
        // they have in the heap. Example: bits 2 to 4 in frame slot 0 resolve queries 4 to 9 to
        // byte offset 32.
        d->cmd->ResolveQueryData(d->timer_queries, D3D12_QUERY_TYPE_TIMESTAMP, first, (end - q) * 2, d->timer_readback,
                                 (u64)first * sizeof(u64));
        q = end;
    }
}
