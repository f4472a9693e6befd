// The engine host: start-up on all lanes (kx_init), the engine frame that runs the game's hooks in
// lockstep on every lane (kx_frame), the lane and task-worker thread bodies, and the host's own
// state with the quit mechanism.
//
// Rules for callers:
// - kx_init runs once, on the main thread, before any frame; kx_frame runs on the main thread
//   (lane 0) once per main-loop iteration. Both are called only by the entry point (kx_entry.h).
// - KxApp is written only by the main thread outside the game frame; lanes read it without locks.
// - `running`, `quit_requested` and the lane-run flag are 32-bit words written without locks:
//   a quit request is honoured at the end of the next frame, never in the middle of one.
// - The game plugs in through the four hooks declared below; the game module defines them.
#pragma once
#include "app/kx_app.h"
#include "engine/host/kx_screenshot.h"
#include "lib/lane_plan.h"
#include "lib/proc_progress.h"

// What the entry point hands to kx_init.
struct KxInitDesc {
    void* window;         // the main window; null when headless
    u64 host_context;     // handed to the game through KxApp (0 here)
    i32 width, height;    // logical client size
    f32 dpi_scale;        // the device scale (window DPI / 96; 1.0 when headless)
    f32 inset_top, inset_left, inset_bottom, inset_right;
    u32 vsync;
    u32 temp_arena_size;  // scratch reserve when the configuration gives none
    i32 headless;         // run mode: 0 windowed, 1 headless with a GPU device, 2 without
    i32 max_textures, max_buffers;
    void* game_state;     // a block the host owns, used unchanged; null: the engine allocates it zeroed
    void* reserved;
};
static_assert(sizeof(KxInitDesc) == 80, "KxInitDesc is 80 bytes");
static_assert(offsetof(KxInitDesc, vsync) == 44 && offsetof(KxInitDesc, game_state) == 64, "KxInitDesc layout");

struct KxTelemetry;
struct KxCrashUploader;
struct KxReportClient;

// The host's static state; zero at load.
struct KxHostState {
    KxInputSnapshot live_input;  // written between frames by the pump, the main loop and the pads
    u32 running;                 // frames run while set
    u32 quit_requested;          // honoured at the end of the next frame
    u32 focused;                 // the application is active
    u32 focused_last;            // focused as the previous frame saw it
    i32 headless;                // the run mode (0, 1 or 2)
    u32 gpu_enabled;             // a GPU device is used
    f32 effective_dpr;           // the capped device pixel ratio
    f32 device_scale;            // the window's DPI / 96 as last applied
    f32 max_dpr;                 // cap of the ratio (0 = none)
    u32 max_pixels;              // cap of the pixel count (0 = none)
    u32 dpr_dirty;               // re-evaluate the ratio at the next frame
    u32 frames_done;             // frames that completed the GPU end step
    u32 screenshot_cmdline;      // 1 after "--screenshot" or "--screenshot-full"
    u32 screenshot_frame;        // 60 after those options
    u32 screenshot_busy;         // a screenshot is being taken
    u32 screenshot_requested;    // a request is pending
    KxTelemetry* telemetry;      // the report services; null until they exist
    KxCrashUploader* crash_uploader;
    KxReportClient* report_client;
    KxProgress progress;
    u64 start_time;              // os_now_ns at start-up
    const char* record_path;     // from "--record"
    const char* replay_path;     // from "--replay"
    u32 replay_then_quit;        // from "--replay-then-quit"
};
static_assert(offsetof(KxHostState, running) == 472 && offsetof(KxHostState, telemetry) == 536 &&
                  offsetof(KxHostState, progress) == 560 && offsetof(KxHostState, start_time) == 576 &&
                  sizeof(KxHostState) == 608,
              "KxHostState layout");

// The game's hooks.
void dravella_register_types(void);  // registers the game's reflected types
u64 dravella_state_size(void);       // size of the game state block
void dravella_init(KxApp* app);      // on every lane between two all-lane barriers
void dravella_frame(KxApp* app);     // on every lane, every frame

// The game's end, the one hook the game registers itself (from its init, main thread): kx_shutdown
// calls it once on the main thread after the engine services stopped and before the renderer and
// the GPU device go, while no lane runs a frame, so that the game can end what it made (its
// worlds). Null (the start value) ends nothing.
typedef void KxGameShutdownFn(KxApp* app);
void kx_set_game_shutdown(KxGameShutdownFn* fn);
KxGameShutdownFn* kx_game_shutdown(void);

// Start-up: true when the engine runs; false when no GPU device could be created or a lane or
// task-worker thread could not be started (the process then exits with code 1).
b32 kx_init(const KxInitDesc* desc);
// One engine frame; dt is the main loop's measured frame time in seconds.
void kx_frame(f32 dt);
void kx_lane_thread_main(void* slot_context);  // argument: pointer to the slot's context pointer
void kx_task_thread_main(void* slot_context);

KxHostState* kx_host_state(void);
const LanePlan* kx_lane_plan(void);
// The engine's lane-run flag: copied from `running` once per frame; the lanes leave their loop
// when they find it clear. Shutdown clears it and meets the lanes once more (kx_lanes_release).
u32 kx_lane_run_flag(void);
void kx_lanes_release(void);

// Lane teams: how many lanes run each frame. Waking the other lanes and meeting them at barriers
// costs the main lane tens to hundreds of microseconds a frame on a busy machine, more than a
// frame of little work gains from them. So by default the frame's team follows the work: frames
// run on every lane or on the main lane alone (the others sleep between frames), whichever the
// latest windows of frames measured quicker; a frame under a millisecond on one lane stays there.
// The game's results do not depend on the team. Tests that check every lane's share of a frame
// ask for every lane in every frame, or for teams that change from frame to frame.
enum KxLaneTeams {
    KX_LANE_TEAMS_FOLLOW_WORK = 0,
    KX_LANE_TEAMS_ALL = 1,        // every lane, every frame
    KX_LANE_TEAMS_ALTERNATE = 2,  // two frames on every lane, then two on the main lane alone
};
// The choice of team. Each frame's cost is measured from before the main lane calls the lanes to
// after the frame-end barrier, waking included.
struct KxLaneTeamState {
    u32 mode;          // KxLaneTeams
    u32 team;          // lanes of the current window; 0 before the first frame
    u32 frames;        // frames of the current window so far
    u64 ns;            // their cost
    u64 solo_ns;       // mean cost of a frame in the latest window on one lane (0: none yet)
    u64 all_ns;        // the same on every lane
    u32 probing;       // the current window tries the other team
    u32 windows_left;  // windows before the next probe
    u32 probe_every;
    u64 solo_frames;   // frames run on one lane
    u64 frame;         // frames begun
};
// The team of the frame about to run (1 or `lanes`), then, after it, the frame's team and cost.
u32 kx_lane_team_next(KxLaneTeamState* s, u32 lanes);
void kx_lane_team_done(KxLaneTeamState* s, u32 lanes, u32 team, u64 ns);
// The engine's own choice. Main lane, between frames; the state starts afresh.
void kx_set_lane_teams(u32 mode);
// What each lane keeps for itself from frame to frame (a copy it updates alike on every lane) is
// stale on lanes that slept through frames the main lane ran alone. Before such lanes join a frame
// again the main lane calls this hook of the game, while they sleep, to give them its own copies.
// Null (the start value) calls nothing.
typedef void KxLanesRejoinFn(KxApp* app);
void kx_set_lanes_rejoin(KxLanesRejoinFn* fn);
// Lanes of the latest frame's team (1 or the plan's lane count), and how many frames ran on one.
u32 kx_frame_team(void);
u64 kx_solo_frames(void);

struct KxWindowMetrics {
    f32 inset_top, inset_left, inset_bottom, inset_right;
};
KxDisplayMetrics* kx_display_metrics(KxDisplayMetrics* out);
KxWindowMetrics* kx_window_metrics(KxWindowMetrics* out);

// The device scale capped by max_dpr, then so that width x height x r^2 stays within max_pixels;
// single-precision arithmetic throughout.
f32 kx_dpr_cap(f32 device_scale, u32 width, u32 height);
// Sets max_pixels; the next frame re-evaluates the ratio.
void kx_set_max_pixels(u32 count);
// The console control callback: requests a quit.
void kx_console_ctrl_quit(u32 ctrl_type);
