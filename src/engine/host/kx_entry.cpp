/*
 * Starts and ends the process around the engine. win_main stores the arguments, derives the host
 * settings, moves into the executable's folder, creates the window when not headless, calls
 * kx_init, sets up raw input, gamepads and the drop thread, scans the remaining options, then runs
 * kx_main_loop until the running flag clears and ends through kx_shutdown and _exit. Before each
 * kx_frame, the main loop pumps window messages and copies cursor and pad input into the host's
 * live snapshot. kx_shutdown stops the drop thread and clears running; on the main thread it then
 * tears down the services, the game, the pipelines and the GPU in that order.
 */
#include "engine/host/kx_entry.h"

#include <string.h>
#include <unistd.h>

#include "app/app_config.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/host/engine_hooks.h"
#include "engine/host/kx_drop_target.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_gamepad.h"
#include "engine/host/kx_message_pump.h"
#include "engine/host/kx_services.h"
#include "engine/host/kx_window.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_desktop.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_window.h"

// KX_TEMP_ARENA_SIZE is 512 MiB. KX_HEADLESS_FRAME_MS is the default headless frame time, replaced
// by the configuration's headless_frame_ms when that is non-zero.
enum { KX_HEADLESS_FRAME_MS = 100, KX_EXE_PATH_BYTES = 512, KX_TEMP_ARENA_SIZE = 536870912 };

// The argument array is kept by pointer, not copied, and os_has_arg and os_get_arg read it for as
// long as the process runs.
static int kx_argc;
// Null when headless or when creating the thread failed; kx_drop_logged makes kx_drop_log_result
// log the thread's result only once.
static OsThread* kx_drop_thread;
static u32 kx_drop_logged;
static char** kx_argv;

void os_set_args(int argc, char** argv) {
    kx_argc = argc;
    kx_argv = argv;
}

b32 os_has_arg(const char* flag) {
    for (int i = 1; i < kx_argc; ++i)
        if (kx_argv[i] && strcmp(kx_argv[i], flag) == 0) return 1;
    return 0;
}

const char* os_get_arg(const char* flag) {
    // A match in the last position has no value after it and is passed over, so a trailing flag
    // yields null.
    for (int i = 1; i + 1 < kx_argc; ++i)
        if (kx_argv[i] && strcmp(kx_argv[i], flag) == 0) return kx_argv[i + 1];
    return nullptr;
}

KxHostSettings* kx_host_settings_make(KxHostSettings* out) {
    const KxAppConfig* config = kx_app_config;
    out->title = "KX";
    out->width = 1280;
    out->height = 720;
    out->vsync = 1;
    out->frame_ms = 0.0f;
    out->run_mode = config->headless;
    // An explicit headless option always means mode 2, headless without a GPU device, even when
    // the configuration asks for mode 1.
    if (os_has_arg("--headless") || (config->headless_arg && os_has_arg(config->headless_arg))) out->run_mode = 2;
    out->headless = out->run_mode != 0;
    if (out->headless) out->frame_ms = (f32)KX_HEADLESS_FRAME_MS;
    if (config->title) out->title = config->title;
    if (config->width > 0) out->width = config->width;
    if (config->height > 0) out->height = config->height;
    // A configured vsync of 0 keeps the default of on, 1 turns it on, and any other value turns it
    // off.
    if (config->vsync != 0) out->vsync = config->vsync == 1;
    // This replaces frame_ms even in a windowed run, where kx_main_loop never reads it.
    if (config->headless_frame_ms != 0.0f) out->frame_ms = config->headless_frame_ms;
    return out;
}

void kx_scan_options(void) {
    KxHostState* host = kx_host_state();
    for (int i = 1; i < kx_argc; ++i) {
        const char* a = kx_argv[i];
        if (!a) continue;
        // A value-taking option in the last position has no value, so it is ignored and consumes
        // nothing.
        const b32 has_value = i + 1 < kx_argc;
        // Stepping over the value keeps it from being acted on as an option, even if it looks like
        // one.
        if (strcmp(a, "--commands") == 0) {
            if (has_value) ++i;  // the game reads it with os_get_arg
        } else if (strcmp(a, "--record") == 0) {
            if (has_value) host->record_path = kx_argv[++i];
        } else if (strcmp(a, "--replay") == 0) {
            if (has_value) host->replay_path = kx_argv[++i];
        } else if (strcmp(a, "--replay-then-quit") == 0) {
            host->replay_then_quit = 1;
        } else if (strcmp(a, "--screenshot") == 0 || strcmp(a, "--screenshot-full") == 0) {
            host->screenshot_cmdline = 1;
            host->screenshot_frame = 60;
        }
    }
}

u64 kx_headless_sleep_us(f32 frame_ms, u64 used_ns) {
    // Work time is truncated to whole milliseconds before the subtraction: frame_ms 100 and
    // used_ns 37,900,000 give used_ms 37 and a sleep of 63,000 us, so the frame can run slightly
    // past frame_ms.
    const u64 used_ms = used_ns / 1000000;
    if (frame_ms <= 0.0f || (f32)used_ms >= frame_ms) return 0;
    return (u64)((frame_ms - (f32)used_ms) * 1000.0f);
}

// Moves the working directory to the executable's folder, so relative asset paths resolve there.
static void kx_enter_exe_dir(void) {
    char path[KX_EXE_PATH_BYTES];
    u32 len = os_exe_path(path, sizeof path);
    // A length of 0 means failure, and one above 511 leaves no room for the terminator; either way
    // the working directory stays unchanged.
    if (len < 1 || len > KX_EXE_PATH_BYTES - 1) return;
    char* cut = strrchr(path, '/');
    if (!cut) return;
    // Cuts just after the last slash and keeps the slash, so the path names the folder.
    cut[1] = 0;
    if (chdir(path) != 0) LOG_WARN("entrypoint", "win_main: could not enter the folder '%'", fa_cstr(path));
}

// The live mouse position while the application is active: the cursor stays pinned at the centre
// while locked, else its client position in logical units.
static void kx_track_cursor(KxHostState* host) {
    if (!host->focused) return;
    KxWindowState* ws = kx_window_state();
    // While the cursor is locked it is recentred on every iteration, and the mouse position is not
    // updated here.
    if (ws->cursor_locked) {
        kx_cursor_recenter();
        return;
    }
    i32 x, y;
    os_win_get_cursor_pos(&x, &y);
    os_win_screen_to_client(ws->window, &x, &y);
    // Physical client pixels are divided by the device scale: x 300 at scale 1.5 gives 200 logical
    // units.
    host->live_input.mouse_x = (f32)x / ws->device_scale;
    host->live_input.mouse_y = (f32)y / ws->device_scale;
}

// Once, when the drop thread has published its registration result.
static void kx_drop_log_result(void) {
    if (kx_drop_logged || !kx_drop_thread) return;
    const i32 result = kx_drop_result();
    // A result of 0 means the drop thread has not published its result yet, so the check repeats
    // on the next iteration.
    if (result == 0) return;
    kx_drop_logged = 1;
    if (result == 1) LOG_INFO("entrypoint", "drop target: registered from its own STA thread");
    else LOG_ERROR("entrypoint", "drop target: RegisterDragDrop failed (hr %): files cannot be dropped", fa_hex(kx_drop_hresult()));
}

void kx_main_loop(const KxHostSettings* settings) {
    KxHostState* host = kx_host_state();
    u64 prev = os_now_ns();
    while (__atomic_load_n(&host->running, __ATOMIC_ACQUIRE)) {
        const u64 start = os_now_ns();
        // elapsed runs from the previous frame's start to this one's, so dt covers message
        // pumping, the previous frame and any headless sleep.
        const u64 elapsed = os_time_diff_ns(start, prev);
        if (!settings->headless) {
            os_message_pump();
            kx_track_cursor(host);
            gamepad_poll_xinput();
            gamepad_poll_hid();
            // The slots are copied after both polls, so the frame reads the pads as they stood on
            // this iteration.
            memcpy(host->live_input.pads, kx_gamepads()->slots, sizeof host->live_input.pads);
            kx_drop_log_result();
        }
        // Rechecking after the pump keeps a frame from starting once running has been cleared
        // during it.
        if (!__atomic_load_n(&host->running, __ATOMIC_ACQUIRE)) break;
        // prev advances only when a frame runs.
        prev = start;
        kx_frame((f32)((f64)elapsed * 1e-9));
        if (settings->headless && settings->frame_ms > 0.0f) {
            // The sleep is measured from this iteration's start, which headless runs reach without
            // pumping.
            const u64 us = kx_headless_sleep_us(settings->frame_ms, os_time_diff_ns(os_now_ns(), start));
            if (us) os_sleep_us(us);
        }
    }
}

// The renderer the game made (entered under "RendererState") gives back its GPU objects and its
// memory, then the device gives back what is left in its pools, its own objects and its memory.
static void kx_gpu_shutdown(void) {
    if (KxApp* app = kx_app_get()) {
        // Every entry with this hash and a non-null pointer is shut down.
        const u32 hash = fnv1a32_cstr("RendererState");
        for (u32 i = 0; i < app->systems.count; ++i) {
            if (app->systems.entries[i].name_hash != hash || !app->systems.entries[i].pointer) continue;
            renderer_shutdown((RendererState*)app->systems.entries[i].pointer);  // clears the entry
        }
    }
    // The screenshot is released before gpu_shutdown, while the device still exists.
    kx_screenshot_release();
    gpu_shutdown();
}

int kx_shutdown(void) {
    KxHostState* host = kx_host_state();
    if (kx_drop_thread) {
        // Ends the drop thread's message loop and waits for the thread; if it does not finish
        // within the timeout it is detached.
        os_win_post_thread_message(WM_QUIT);
        if (!os_thread_join(kx_drop_thread, 1000000)) os_thread_detach(kx_drop_thread);  // ends with the process
        kx_drop_thread = nullptr;
    }
    // Release order pairs with the acquire loads in kx_main_loop, so no further frame starts.
    __atomic_store_n(&host->running, 0, __ATOMIC_RELEASE);
    // Services, the game and the GPU are torn down only on the main thread; from any other thread,
    // only the app pointer, the lanes and the window placement are handled.
    if (is_main_thread()) {
        kx_services_stop(0);
        kx_progress_close(&host->progress);
        // The game ends its worlds while the renderer and the device they reach are still there.
        KxGameShutdownFn* game_shutdown = kx_game_shutdown();
        // Both hooks are taken and cleared before the call, so the game's shutdown runs at most
        // once and no rejoin hook runs after it.
        kx_set_game_shutdown(nullptr);
        kx_set_lanes_rejoin(nullptr);
        if (game_shutdown && kx_app_get()) game_shutdown(kx_app_get());
        // Pipeline shutdown, compile threads and the cache save all run before kx_gpu_shutdown,
        // while the device is still there.
        lazy_compute_pipelines_shutdown();
        gpu_compile_threads_stop();
        gpu_pipeline_cache_save();
        kx_gpu_shutdown();
    }
    kx_app_set(nullptr);
    kx_lanes_release();
    // The placement is saved last, and only when a window exists.
    const OsWindow window = kx_window_state()->window;
    if (window) kx_window_placement_save(window);
    return 0;
}

// Ctrl+C and a stop request close the window as its close button would.
static void kx_console_ctrl_close(u32 ctrl_type) {
    (void)ctrl_type;
    os_win_post_message(kx_window_state()->window, WM_CLOSE, 0, 0);
}

// Steps 7 to 10 of the start of a windowed run: create the window at the screen's DPI, restore its
// placement, then take the device scale and the logical client size. false when creation failed.
static b32 kx_window_start(const KxHostSettings* settings, KxInitDesc* desc) {
    KxWindowState* ws = kx_window_state();
    ws->title = settings->title;
    ws->has_is_arranged = 1;
    const f32 dpi = (f32)os_win_screen_dpi();
    // Scales the logical size by the screen DPI: 1280 at 144 DPI gives 1920 physical pixels.
    const i32 w = (i32)((f32)settings->width * dpi * (1.0f / 96.0f));
    const i32 h = (i32)((f32)settings->height * dpi * (1.0f / 96.0f));
    const OsWindow window = os_window_create(nullptr, w, h);
    if (!window) return 0;
    kx_window_placement_restore(window, SW_SHOWNORMAL);
    const u32 window_dpi = os_win_get_dpi(window);
    ws->device_scale = (f32)window_dpi / 96.0f;
    OsRect client;
    os_win_get_client_rect(window, &client);
    // Converts the client rectangle back to logical units with the window's own DPI, which can
    // differ from the screen's: a right edge of 1920 at 144 DPI gives 1280.
    desc->width = (i32)((f32)client.right * 96.0f / (f32)window_dpi);
    desc->height = (i32)((f32)client.bottom * 96.0f / (f32)window_dpi);
    // A zero client dimension falls back to the configured size.
    if (desc->width == 0 || desc->height == 0) {
        desc->width = settings->width;
        desc->height = settings->height;
    }
    desc->window = (void*)(uintptr_t)window;
    desc->dpi_scale = ws->device_scale;
    return 1;
}

int win_main(int argc, char** argv) {
    os_set_args(argc, argv);
    KxHostSettings settings;
    kx_host_settings_make(&settings);
    kx_enter_exe_dir();
    // Headless runs have no window to close, so their handler requests a quit directly.
    os_set_console_ctrl_handler(settings.headless ? kx_console_ctrl_quit : kx_console_ctrl_close);

    KxInitDesc desc = {};
    desc.width = settings.width;
    desc.height = settings.height;
    desc.dpi_scale = 1.0f;
    // Returns 1 before the engine starts when the window cannot be created; headless runs keep the
    // configured size and a scale of 1.
    if (!settings.headless && !kx_window_start(&settings, &desc)) return 1;
    os_thread_set_current_name("Main Thread");
    desc.vsync = settings.vsync;
    desc.temp_arena_size = KX_TEMP_ARENA_SIZE;
    desc.headless = settings.run_mode;
    desc.max_textures = kx_app_config->max_textures;
    desc.max_buffers = kx_app_config->max_buffers;
    // A failed start-up ends the process with code 1 through _exit, so no shutdown step runs.
    if (!kx_init(&desc)) _exit(1);

    if (!settings.headless) {
        KxWindowState* ws = kx_window_state();
        // Raw input, gamepads, title-bar regions, the keyboard layout and the drop target are all
        // set up from the window, so they follow kx_init only in windowed runs.
        if (!os_win_register_raw_input(ws->window)) {
            LOG_ERROR("entrypoint", "Failed to register raw input devices");
            return 1;
        }
        gamepad_init(ws->window);
        ws->regions = (OsTitleBarRegion*)os_mem_alloc(sizeof(OsTitleBarRegion) * KX_TITLEBAR_MAX_REGIONS);
        ws->region_count = 0;
        kx_keyboard_layout_read();
        kx_drop_thread = os_thread_create(kx_drop_thread_main, (void*)(uintptr_t)ws->window);
        // Only logged: the run goes on without the drop thread.
        if (!kx_drop_thread) LOG_ERROR("entrypoint", "drop target: failed to create its thread");
    }
    // The record, replay and screenshot options reach the host state after kx_init and before the
    // first frame.
    kx_scan_options();
    if (!settings.headless) os_win_update_window(kx_window_state()->window);
    kx_main_loop(&settings);
    // kx_shutdown's 0 becomes the process exit code.
    _exit(kx_shutdown());
}
