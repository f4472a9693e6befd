// Quality: the renderer's four quality levels, the controller that picks the level from GPU frame
// times in dynamic mode, and the hardware start level.
//
// The controller (dynamic mode) starts from a level derived from the hardware, then measures GPU
// frame times in windows of frames: calibrate (0) evaluates every 60 accepted frames and climbs
// while there is headroom or steps down over budget; probation (1) follows a step up and confirms
// the new level or rejects it, a rejected level becoming the ceiling; watch (2) evaluates 5-second
// windows and steps down after two over-budget windows in a row. Disturbed frames (uploads over
// 1 MiB, compiling pipelines, dispatch spikes, frames over 250 ms, frames while the app record
// pauses sampling or an rperf experiment holds the transparent pass off or the mip bias fixed)
// never enter a window. The CPU time of a frame comes from the engine's frame-time statistics
// through a hook the engine sets (renderer_quality_set_frame_cpu_ms_hook). Without GPU timestamps frame times stand in and the controller never climbs. A display
// change starts calibrating again. In fixed mode the application sets the level and the
// controller does nothing.
//
// Rules for callers:
// - renderer_set_quality, renderer_set_quality_mode and renderer_set_quality_and_mode run on the
//   main thread; renderer_set_quality also outside renderer_draw_frame (both fatal otherwise).
// - renderer_quality_update runs once per frame on the main lane, from the frame driver's set-up.
// - The tick, calibration and log work on a controller alone, so tests drive them with scripted
//   samples.
//
// Hardware start level: the table of known GPUs and its lookup by adapter name.
//
// The table is an embedded blob ("GpuTierTableBlob", never loaded from disk) of entries whose
// names are already normalised: lower case, words of letters and digits separated by one space.
// A lookup normalises the adapter name the same way, keeps the entries whose `model` word occurs
// in it as a whole word, and takes the one nearest by edit distance (the first on ties). The
// table this program ships is small: an adapter it does not know gets tier 0, which leaves the
// start level to the adapter's type and memory. Pure; scratch from the calling thread's scope.
#pragma once
#include "engine/assets/gpu_tier_blob.h"

struct RendererState;
struct Camera;

enum { GPU_TIER_NAME_MAX = 256, RENDERER_QUALITY_WINDOW = 600 };

enum RendererQualityControllerState { RENDERER_QUALITY_CALIBRATE = 0, RENDERER_QUALITY_PROBATION = 1, RENDERER_QUALITY_WATCH = 2 };

// What a tick decided: nothing, a decision without a level change, a step down, a step up.
enum RendererQualityTickResult { RENDERER_QUALITY_TICK_NONE = 0, RENDERER_QUALITY_TICK_DECIDED = 1, RENDERER_QUALITY_TICK_DOWN = 2, RENDERER_QUALITY_TICK_UP = 3 };

struct RendererQualityController {
    i32 level;             // current level; 4 = none
    i32 ceiling;           // lowest level known to be too expensive; 4 = none
    i32 state;             // RendererQualityControllerState
    f32 budget;            // GPU time budget, ms
    f32 costs[4];          // costs[k - 1]: GPU cost of level k relative to level k - 1
    f64 change_time;       // ms since renderer start of the last level change or reset
    u32 frames_since_change;
    u32 skip_frames;       // frames still ignored after a disturbance
    f64 last_reset_time;   // ms of the last time the window was emptied
    u32 sampling_started;
    u32 display_width, display_height;
    f32 dispatch_average;  // -1: none yet
    u32 no_timer_count;    // frames in a row without a GPU time, at most 120
    u32 no_timer_mode;     // frame times stand in for GPU times
    f32 window_a[RENDERER_QUALITY_WINDOW];  // GPU ms (frame ms in no-timer mode)
    f32 window_b[RENDERER_QUALITY_WINDOW];  // CPU ms
    f32 scratch[RENDERER_QUALITY_WINDOW];   // sorted copy for percentiles
    u32 samples;
    f64 window_start;
    f32 median_before_up;
    i32 came_from;         // level left by the last step down; 4 = none
    f32 median_before_down;
    u32 recheck_armed;
    f64 recheck_time;
    u32 over_budget_streak;
    f32 last_median;
    const char* message;   // reason of the last decision (static text)
};

// One frame as the controller sees it; times in ms.
struct RendererQualitySample {
    f64 time;                // since renderer start
    f32 frame_ms;            // since the previous update; 0 on the first
    f32 cpu_ms;
    f32 gpu_ms;              // 0 or less: no GPU timer
    u32 app_sampling;
    u32 has_content;
    u32 pipelines_ready;
    u32 pipelines_compiling;
    u64 upload_bytes;
    u32 dispatches;
    u32 measuring;
    u32 display_width, display_height;
};

// The renderer's quality record: the controller, the previous update's clock value and the clock
// (os_now_ns unless a test sets its own).
struct RendererQualityState {
    RendererQualityController controller;
    u64 prev_update_ns;
    b32 has_prev_update;
    u64 (*clock_ns)(void);
};

struct RendererHardwareInfo {
    u32 mobile;        // 0 on this platform
    u32 adapter_type;  // 0 none, 1 discrete, 2 integrated, 3 software
    u64 video_memory;  // bytes; shared memory included for an integrated adapter
    u64 pixels;        // render resolution pixel count
    u32 gpu_tier;
    char vendor[32];
    u8 reserved[68];
};
static_assert(sizeof(RendererHardwareInfo) == 128, "RendererHardwareInfo is 128 bytes");

// The level's name: "low", "medium", "high", "ultra"; "none" for 4 and above.
const char* renderer_quality_name(i32 level);

// Level 4, ceiling 4, budget as given, the initial costs, message "start".
void renderer_quality_controller_init(RendererQualityController* c, f32 budget_ms);
// Starts over at `level` with `message` (hardware start, set by the app, switch to dynamic).
void renderer_quality_reseed(RendererQualityController* c, i32 level, const char* message, f64 time);
// One frame; returns a RendererQualityTickResult.
u32 renderer_quality_tick(RendererQualityController* c, const RendererQualitySample* x);
// The evaluation of a full calibration window (60 samples); returns a RendererQualityTickResult.
u32 renderer_quality_calibrate(RendererQualityController* c, f64 time);
// One info line on the decision, `previous` the level before it.
void renderer_quality_log(const RendererQualityController* c, i32 previous);

// Made by renderer_init: the controller, and in dynamic mode the budget line.
void renderer_quality_init(RendererState* r, f32 target_fps);
// Tests: the clock the update reads (null: os_now_ns).
void renderer_quality_set_clock(RendererState* r, u64 (*clock_ns)(void));
// The engine's frame-time statistics: the game frame's CPU milliseconds of the last finished frame,
// 0 while they hold no frame. Process-wide; null (the start) reads 0.
void renderer_quality_set_frame_cpu_ms_hook(f32 (*frame_cpu_ms)(void));
void renderer_set_quality(RendererState* r, u32 level, u32 upscale_mode);
void renderer_set_quality_mode(RendererState* r, u32 mode);
void renderer_set_quality_and_mode(RendererState* r, u32 level, u32 upscale_mode);
void renderer_quality_update(RendererState* r, const Camera* camera);

RendererHardwareInfo renderer_quality_hardware_info(RendererState* r);
u32 renderer_quality_for_hardware(const RendererHardwareInfo* info);

// Tier 0 when nothing matches (or no table or name); else 4 at 60 fps or more, 3 at 30, 2 at 15, 1 below.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, b32 mobile);
// Lower case, runs of other bytes folded into one space between words, at most 255 bytes; returns the length.
u32 gpu_tier_normalize_name(const char* name, char* out, u32 out_size);
// Unit-cost edit distance; `row` holds at least b_len + 1 values.
u32 levenshtein_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row);
