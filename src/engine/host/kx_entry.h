// The process entry: options, the main loop on the main thread (lane 0) and the fixed shutdown
// order. win_main owns the process from main() to its end: it never returns once the engine ran;
// the process ends with _exit so that no destructor, thread join or free runs.
//
// Rules for callers:
// - main() calls win_main once with the runtime's arguments; nothing else may start the engine.
// - os_has_arg / os_get_arg read the arguments win_main was given (or os_set_args set), from any
//   module, after that point; the arguments are never copied, so they must live for the process.
#pragma once
#include "lib/base.h"

// The process entry. Returns 1 only when the window or raw input cannot be set up; otherwise it
// ends the process: exit code 0 after shutdown, 1 when the engine could not start.
int win_main(int argc, char** argv);

// The command line. os_has_arg: an exact, case-sensitive match from index 1 on. os_get_arg: the
// argument after the first exact match that has one, else null.
void os_set_args(int argc, char** argv);
b32 os_has_arg(const char* flag);
const char* os_get_arg(const char* flag);

// The host settings that win_main derives from the configuration and the options.
struct KxHostSettings {
    const char* title;
    i32 width, height;
    u32 vsync;
    f32 frame_ms;  // frame time of a headless run in milliseconds
    i32 run_mode;  // 0 windowed, 1 headless with a GPU device, 2 headless without
    b32 headless;
};
// Steps 1 and 2 of the start: the run mode from the configuration, "--headless" (or the
// configuration's headless_arg) anywhere on the command line, then the configuration's values.
KxHostSettings* kx_host_settings_make(KxHostSettings* out);
// The second option scan: stores the record and replay paths, replay-then-quit and the
// command-line screenshot in the host state. A value-taking option consumes its value.
void kx_scan_options(void);

// Microseconds a headless frame sleeps after its work took used_ns: the rest of frame_ms in whole
// milliseconds of work, 0 when the frame took frame_ms or more.
u64 kx_headless_sleep_us(f32 frame_ms, u64 used_ns);

// Runs frames while the host's running flag is set; headless runs sleep to frame_ms per frame.
void kx_main_loop(const KxHostSettings* settings);
// Shuts the engine down in the fixed order; returns the exit code (0). On the main thread it also
// calls the game's shutdown hook (kx_set_game_shutdown), then shuts down the renderer entered under "RendererState" and then the GPU device, so that every
// GPU object and the memory behind them are given back before the process ends.
int kx_shutdown(void);
