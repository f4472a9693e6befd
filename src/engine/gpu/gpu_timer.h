// GPU timers: named pairs of timestamps in the frame's command list, resolved at the end of the
// frame and read back when the same frame slot begins again, three frames later.
//
// Rules for callers: main thread only; begin and end inside a frame, once each per frame. At most
// 64 timers hold query slots at once: a 65th is refused.
#pragma once
#include "engine/gpu/gpu_device.h"

struct GpuTimerStats {
    f32 start_ms;
    u32 reserved;  // always 0
    f32 end_ms;
    u32 valid;     // 1
};

GpuTimer gpu_create_timer(const char* name);
void gpu_destroy_timer(GpuTimer timer);
void gpu_timer_begin(GpuTimer timer);
void gpu_timer_end(GpuTimer timer);
f32 gpu_timer_result(GpuTimer timer);
GpuTimerStats* gpu_timer_stats(GpuTimerStats* out, GpuTimer timer);
const char* gpu_timer_name(GpuTimer timer);
u32 gpu_timer_count(void);
GpuTimer gpu_timer_at(u32 index);

// The frame lifecycle's steps: read back the slot's timers at its begin; resolve the frame's
// timers at its end.
void d3d12_timers_read_back(u32 frame_slot);
void d3d12_timers_resolve(u32 frame_slot);
