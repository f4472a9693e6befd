// The main window: its creation, its window procedure, the placement kept across runs in
// "window.dat", the conversion between pixels and logical units as the DPI changes (with the swap
// chain resized to match), cursor lock and shape, and the optional custom title bar whose
// interactive regions the user interface registers every frame.
//
// Rules for callers:
// - Main thread only; the window procedure is entered from the message pump and from window calls
//   made on that thread. The user interface calls os_titlebar_set_regions and os_set_cursor on
//   the main lane.
// - The window exists from start-up to process end and is never destroyed: closing it requests a
//   quit. The placement is written on every close request, at the end of every move or size loop
//   and at shutdown.
// - Log lines use the category "entrypoint".
#pragma once
#include "lib/base.h"
#include "os/os_window.h"

enum { KX_TITLEBAR_MAX_REGIONS = 32, KX_WINDOW_DAT_BYTES = 64, KX_WINDOW_DAT_PATH_BYTES = 512 };

// "window.dat": a WINDOWPLACEMENT, the window rectangle when arranged, and the arranged word.
struct KxWindowDat {
    OsWindowPlacement placement;
    OsRect window_rect;  // zero unless arranged
    u32 arranged;
};
static_assert(sizeof(KxWindowDat) == KX_WINDOW_DAT_BYTES && offsetof(KxWindowDat, window_rect) == 44 &&
                  offsetof(KxWindowDat, arranged) == 60,
              "window.dat is 64 bytes");

// The window layer's process-wide state (main thread).
struct KxWindowState {
    OsWindow window;
    f32 device_scale;  // window DPI / 96
    u32 titlebar_mode; // 0 system title bar, 1 custom
    u32 fullscreen;    // 0; while set the custom title bar is off
    OsTitleBarRegion* regions;  // room for 32, reserved by the entry point
    u32 region_count;
    u32 pressed_button;     // 0, or HT-kind 2 minimize, 3 maximize, 4 close
    u32 suppressed_buttons; // bits 0..2: left, right, middle press began outside the client
    u32 cursor_locked;
    OsCursor current_cursor;
    u32 text_input;
    b32 has_is_arranged;    // the shell's arranged query exists
    const char* title;
};
KxWindowState* kx_window_state(void);

// Creates the hidden window with a client area of w x h pixels; null (0) with an ERROR on failure.
OsWindow os_window_create(void* instance, i32 w, i32 h);
i64 os_window_proc(OsWindow window, u32 message, u64 wparam, i64 lparam);

// The placement file's path: the buffer (512 bytes) holding "<per-user folder>/window.dat", or the
// literal "window.dat" (working directory) when the folder is unavailable or the path too long.
const char* kx_window_dat_path(char* buffer);
void kx_window_placement_save(OsWindow window);
// Checks a file's bytes: usable only when exactly 64 bytes with a first word of 44.
b32 kx_window_dat_parse(const void* data, u64 size, KxWindowDat* out);
// Reads "window.dat" and shows the window: the saved rectangle when arranged, else the saved
// placement with its show command; without a usable file, show_cmd.
void kx_window_placement_restore(OsWindow window, u32 show_cmd);
void os_window_on_resize(OsWindow window);

OsTitleBarMetrics* os_titlebar_metrics(OsTitleBarMetrics* out);
void os_titlebar_set_regions(const OsTitleBarRegion* regions, u32 count);
u32 os_titlebar_hit_test(f32 x, f32 y, f32 width, f32 height, u32 flags);
f32 os_titlebar_caption_height(OsWindow window);
i32 os_window_frame_thickness(OsWindow window);
u32 os_mouse_button_filter(u32 flags);

void kx_cursor_lock(u32 lock);
void kx_cursor_recenter(void);
void os_set_cursor(i32 shape);  // 0 arrow .. 9 crosshair; other values do nothing
// Platform text input: on this platform only a flag. begin ignores the client record; update (the
// focused field's text, caret or selection changed) does nothing.
struct UITextInputClient;
void os_text_input_begin(const UITextInputClient* client);
void os_text_input_end(void);
u32 os_text_input_active(void);
void os_text_input_update(void);
