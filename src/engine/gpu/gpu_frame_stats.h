// GPU frame statistics: counters that the GPU layer's public entry points bump while a frame is
// recorded, snapshotted once per frame, and the table of pipelines still compiling.
//
// Rules for callers:
// - Everything here runs on the main lane under the GPU layer's calling rules; nothing locks.
// - A public entry point counts first (gpu_frame_stats_count_*), then runs its body; bodies never
//   touch the statistics.
// - gpu_frame_stats_get describes the last complete frame: all zero before the second frame begins.
#pragma once
#include "engine/gpu/gpu_pipeline_types.h"

struct GpuFrameStats {
    u32 draw_calls;      // direct, indexed and indirect draws
    u32 indirect_draws;  // the indirect ones among them
    u64 triangles;       // (count / 3) x instances of direct draws with the triangle topology
    u32 pipelines;       // in the snapshot: live graphics and compute pipelines; 0 while accumulating
    u32 dispatches;      // direct and indirect
    u64 bytes_uploaded;  // initial data and updates handed to the GPU this frame
};
static_assert(sizeof(GpuFrameStats) == 32, "GpuFrameStats is 32 bytes");

struct GpuPendingPipeline {
    u64 handle;
    u32 kind;  // 0 graphics, 1 compute
};


struct Arena;
struct Allocator;

struct GpuFrameStatsState {
    GpuFrameStats current;
    GpuFrameStats last;
    u32 live_pipelines;
    u8 current_topology;  // of the applied graphics pipeline; triangles count only while 0
    Arena* arena;         // "gpu: frame stats"
    Allocator* allocator;
    u8* topology_by_slot;  // by pipeline slot index; never written: 0
    u32 topology_capacity;
    GpuPendingPipeline* pending_pipelines;
    u32 pending_count;
    u32 pending_capacity;
};

// The one process-wide holder.
GpuFrameStatsState* gpu_frame_stats_state(void);

// Makes the arena, allocator and both arrays on first use; later calls do nothing.
void gpu_frame_stats_begin(void);
GpuFrameStats* gpu_frame_stats_get(GpuFrameStats* out);
// The frame begin's step: last := current with pipelines = live_pipelines; current := 0.
void gpu_frame_stats_snapshot(void);

// Counting done by the public entry points before their bodies run.
void gpu_frame_stats_count_draw(u32 count, u32 instances);  // direct and indexed draws
void gpu_frame_stats_count_indirect_draw(void);
void gpu_frame_stats_count_dispatch(void);  // direct and indirect
void gpu_frame_stats_count_upload(u64 bytes);
// A graphics pipeline was made: one more live pipeline, its topology stored by slot, and a pending
// record while it still compiles (state 0).
void gpu_frame_stats_pipeline_made(u64 handle, u32 primitive, u32 state);
void gpu_frame_stats_compute_pipeline_made(u64 handle, u32 state);
// Applying a graphics pipeline selects its topology (0 for a slot beyond the table).
void gpu_frame_stats_pipeline_applied(u64 handle);
// A pipeline destroyed: for a handle with a generation, one live pipeline less (never below 0) and
// its pending record removed.
void gpu_frame_stats_pipeline_destroyed(u64 handle, u32 kind);

// Pending pipelines: a non-zero state does nothing; removal moves the last record into the hole.
void gpu_stats_pipeline_add(u64 handle, u32 kind, u32 state);
void gpu_stats_pipeline_remove(u64 handle, u32 kind);
