// Performance statistics: a history ring of the last 96 frames (frame, game-frame CPU and GPU
// milliseconds), a measurement window that samples every frame after a warm-up and logs one report
// (a log line per report line) when it ends (100 frames after 100 warm-up frames at start-up; "perf_window" starts another),
// and named CPU and GPU profile scopes that the renderer opens around its work.
//
// Rules for callers:
// - Only the main thread writes: every writer checks is_main_thread and returns otherwise, so the
//   game may call perf_stats_begin_frame and perf_stats_frame on every lane.
// - perf_history_get and perf_history_stats take no lock; call them on the main thread.
// - Scope names are kept by pointer (compared by pointer, then by text): they must outlive the run.
// - The first perf_stats_begin_frame registers "perf_window", "gpumem" and "gpu_profile".
// - Log lines use the category "engine". Table limits drop silently.
#pragma once
#include "lib/base.h"

enum {
    PERF_HISTORY_FRAMES = 96,
    PERF_MAX_WINDOW = 3000,
    PERF_CPU_SCOPE_DEPTH = 32,
    PERF_CPU_SCOPE_NAMES = 32,
    PERF_CPU_SCOPE_NAMED_DEPTH = 7,  // scopes at depths 0..7 keep their names
    PERF_GPU_SCOPE_NAMES = 48,
    PERF_GPU_SCOPE_USES = 20,
    PERF_GPU_SCOPE_TIMERS = 60,
    PERF_OTHER_GPU_TIMERS = 64,
};

struct PerfHistoryStats {
    u32 count;          // frames averaged
    u64 total_frames;   // frames ever pushed
    f32 frame_ms;
    f32 frame_ms_p99;
    f32 fps;
    f32 cpu_ms;
    f32 gpu_ms;
};

void perf_stats_begin_frame(void);
// 1 in the frame that logs the window's report, else 0.
u32 perf_stats_frame(void);
void perf_history_push(f32 frame_ms, f32 cpu_ms, f32 gpu_ms);
// The latest min(capacity, pushed, 96) frame times, oldest first; returns the number written.
u32 perf_history_get(f32* out, u32 capacity);
// Statistics of the latest min(pushed, 96) frames, or of the latest n when 0 < n < that.
PerfHistoryStats* perf_history_stats(PerfHistoryStats* out, u32 n);

void cpu_profile_scope_begin(const char* name);
void cpu_profile_scope_end(void);
u32 gpu_profile_level(void);
void gpu_profile_scope_begin(const char* name);
void gpu_profile_scope_end(void);

// The k-th smallest of values[0..count) counted from 0, by in-place selection.
f32 perf_select(f32* values, u32 count, u32 k);
// Replaces the clock that times frames and CPU scopes (null restores os_now_ns); for tests.
void perf_stats_set_clock(u64 (*now)(void));
// The depth of open CPU scopes (tests and checks).
u32 perf_cpu_scope_depth(void);
