/*
 * Keeps one process-wide set of GPU frame counters. The count calls add to current, and
 * gpu_frame_stats_snapshot copies it to last together with the live pipeline count and then clears
 * it, so readers see the last complete frame. Pipeline creation, application and destruction
 * maintain two arrays: a topology table by pipeline slot, which decides whether draws add
 * triangles, and a swap-removed list of pipelines still compiling. Both arrays live in an arena
 * made on first use and grow by doubling.
 */
#include "engine/gpu/gpu_frame_stats.h"

#include <string.h>

#include "lib/allocator_arena_native.h"

static GpuFrameStatsState gpu_stats;
static Allocator gpu_stats_allocator;

GpuFrameStatsState* gpu_frame_stats_state(void) { return &gpu_stats; }

// Grows a byte array by doubling (from 8) until it holds `needed` elements, zero-filled.
static void* gpu_stats_grow(void* array, u32* capacity, u32 needed, u64 element_size) {
    if (needed <= *capacity) return array;
    // Capacity 0 with 256 needed goes 8, 16, ... 256. Capacity 256 with 300 needed becomes 512,
    // and the bytes for elements 256 to 511 are zeroed.
    u32 c = *capacity ? *capacity : 8;
    while (c < needed) c *= 2;
    u8* grown = (u8*)allocator_realloc(gpu_stats.allocator, array, (u64)c * element_size, 1);
    memset(grown + (u64)*capacity * element_size, 0, (u64)(c - *capacity) * element_size);
    *capacity = c;
    return grown;
}

void gpu_frame_stats_begin(void) {
    // The arena marks first use, so later calls return at once.
    if (gpu_stats.arena) return;
    gpu_stats.arena = arena_create_tagged(KX_MB(1), KX_KB(4), __FILE__, __LINE__);
    gpu_stats.arena->name = "gpu: frame stats";
    if (gpu_stats.arena->tracked) memory_tracker_set_owner(gpu_stats.arena->tracker_id, gpu_stats.arena, "gpu: frame stats");
    gpu_stats.allocator = allocator_from_arena(&gpu_stats_allocator, gpu_stats.arena);
    gpu_stats.topology_by_slot = (u8*)gpu_stats_grow(nullptr, &gpu_stats.topology_capacity, 256, 1);
    gpu_stats.pending_pipelines =
        (GpuPendingPipeline*)gpu_stats_grow(nullptr, &gpu_stats.pending_capacity, 64, sizeof(GpuPendingPipeline));
}

GpuFrameStats* gpu_frame_stats_get(GpuFrameStats* out) {
    *out = gpu_stats.last;
    return out;
}

void gpu_frame_stats_snapshot(void) {
    gpu_stats.last = gpu_stats.current;
    gpu_stats.last.pipelines = gpu_stats.live_pipelines;
    memset(&gpu_stats.current, 0, sizeof gpu_stats.current);
}

void gpu_frame_stats_count_draw(u32 count, u32 instances) {
    gpu_stats.current.draw_calls += 1;
    // Triangles are added only under a triangle-list pipeline: 300 vertices with 4 instances add
    // 100 * 4 = 400, and any remainder of count / 3 is dropped.
    if (gpu_stats.current_topology == GPU_PRIMITIVE_TRIANGLES) gpu_stats.current.triangles += (u64)(count / 3) * instances;
}

void gpu_frame_stats_count_indirect_draw(void) {
    gpu_stats.current.draw_calls += 1;
    gpu_stats.current.indirect_draws += 1;
}

void gpu_frame_stats_count_dispatch(void) { gpu_stats.current.dispatches += 1; }

void gpu_frame_stats_count_upload(u64 bytes) { gpu_stats.current.bytes_uploaded += bytes; }

void gpu_frame_stats_pipeline_made(u64 handle, u32 primitive, u32 state) {
    gpu_stats.live_pipelines += 1;
    // begin runs here so the topology array exists before it is grown.
    gpu_frame_stats_begin();
    // The low 32 bits of a handle are used as the slot index.
    const u32 slot = (u32)handle;
    gpu_stats.topology_by_slot = (u8*)gpu_stats_grow(gpu_stats.topology_by_slot, &gpu_stats.topology_capacity, slot + 1, 1);
    gpu_stats.topology_by_slot[slot] = (u8)primitive;
    gpu_stats_pipeline_add(handle, 0, state);
}

void gpu_frame_stats_compute_pipeline_made(u64 handle, u32 state) {
    gpu_stats.live_pipelines += 1;
    gpu_stats_pipeline_add(handle, 1, state);
}

void gpu_frame_stats_pipeline_applied(u64 handle) {
    const u32 slot = (u32)handle;
    // A slot beyond the table reads as topology 0.
    gpu_stats.current_topology = slot < gpu_stats.topology_capacity ? gpu_stats.topology_by_slot[slot] : 0;
}

void gpu_frame_stats_pipeline_destroyed(u64 handle, u32 kind) {
    // A handle whose upper 32 bits are zero is ignored and changes no count.
    if ((handle >> 32) == 0) return;
    if (gpu_stats.live_pipelines) gpu_stats.live_pipelines -= 1;
    gpu_stats_pipeline_remove(handle, kind);
}

void gpu_stats_pipeline_add(u64 handle, u32 kind, u32 state) {
    if (state != 0) return;
    gpu_frame_stats_begin();
    gpu_stats.pending_pipelines = (GpuPendingPipeline*)gpu_stats_grow(
        gpu_stats.pending_pipelines, &gpu_stats.pending_capacity, gpu_stats.pending_count + 1, sizeof(GpuPendingPipeline));
    gpu_stats.pending_pipelines[gpu_stats.pending_count++] = GpuPendingPipeline{handle, kind};
}

void gpu_stats_pipeline_remove(u64 handle, u32 kind) {
    for (u32 i = 0; i < gpu_stats.pending_count; ++i) {
        if (gpu_stats.pending_pipelines[i].handle == handle && gpu_stats.pending_pipelines[i].kind == kind) {
            // The last record fills the hole, so order is not kept, and only the first match is
            // removed.
            gpu_stats.pending_pipelines[i] = gpu_stats.pending_pipelines[--gpu_stats.pending_count];
            return;
        }
    }
}
