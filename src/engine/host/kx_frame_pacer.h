// Steady frame pacing: present every N display refreshes (N 1..4, the swap chain's present
// interval) and choose N from what is measured. The level rises when presents miss their refresh
// or the GPU cannot keep up ("misses", "spilling"), and falls again when the GPU time clearly fits
// ("lighter") or on trial after a back-off ("try"); a failed trial doubles that level's back-off.
//
// Rules for callers: main lane only. kx_init resets the governor; kx_frame runs kx_frame_pacing
// after the GPU end step of every windowed frame when the configuration's frame_pacing is 1. The
// governor itself (frame_pacer_*) takes times in milliseconds, so tests drive it on a virtual clock.
// Log lines use the category "entrypoint".
#pragma once
#include "lib/base.h"

enum { KX_PACER_RING = 1024, KX_PACER_GPU_RING = 60, KX_PACER_LEVELS = 5 };

struct KxPacerRefresh {
    f64 time;
    u32 missed;
    u32 over;
};

struct KxFramePacer {
    u32 level;            // presents every `level` refreshes; 1 after reset, at most 4
    f64 refresh_period;   // ms per display refresh; 0 until known
    f64 first_sample;     // time of the first update
    f64 last_change;      // time of the last level change, or of the latest warm-up update
    f32 sort_scratch[KX_PACER_GPU_RING];
    KxPacerRefresh ring[KX_PACER_RING];  // one entry per refresh of the last 2000 ms
    u32 ring_head, ring_count;
    f32 gpu_ring[KX_PACER_GPU_RING];     // the last 60 GPU frame times
    u32 gpu_start, gpu_count;
    u32 trial;
    f64 trial_reference;
    u32 trial_over, trial_frames;
    f64 back_off[KX_PACER_LEVELS];
    f64 failure_mark[KX_PACER_LEVELS];
    u32 last_raised_from;
    const char* reason;  // "misses", "spilling", "try failed", "lighter", "try" or null
};

void frame_pacer_reset(KxFramePacer* p);
void frame_pacer_set_refresh(KxFramePacer* p, f64 period_ms);  // ignored unless above 0
void frame_pacer_add_gpu_ms(KxFramePacer* p, f32 ms);          // ignored unless above 0
// true when the level changed. refreshes: display refreshes that the last present took.
b32 frame_pacer_update(KxFramePacer* p, f64 now_ms, u32 refreshes);

// The engine's pacing step and its governor.
void kx_frame_pacing(void);
void kx_frame_pacing_reset(void* window);
KxFramePacer* kx_frame_pacer(void);
// Replaces the step's clock (null restores os_now_ns); for tests.
void kx_frame_pacing_set_clock(u64 (*now)(void));
