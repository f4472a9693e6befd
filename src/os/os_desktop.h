// Desktop services: UTF-8 text on the clipboard, dynamic libraries beside the executable,
// environment variables, the console control handler and the display's refresh rate.
//
// Rules for callers:
// - Every function may be called from any thread; os_get_env must not race with code that changes
//   the environment.
// - The clipboard is the process's own: text set here is read back here, by any thread, until it
//   is replaced. It is not shared with other programs (no desktop clipboard is reached).
// - Libraries are loaded only from the executable's folder: the name is a bare file name. Names
//   with a folder part are refused; the loader's search path and the working directory are never
//   searched.
// - The console control callback runs on the OS layer's console control thread, not inside the
//   signal: it may lock and log, but it must be safe to call from a thread of its own. Ctrl+C
//   (SIGINT) arrives as OS_CONSOLE_CTRL_C, a polite stop request (SIGTERM) as OS_CONSOLE_CTRL_BREAK;
//   closing the terminal (SIGHUP) and every other signal keep their default handling.
#pragma once
#include "lib/base.h"

// Clipboard. get writes at most capacity - 1 bytes, never cutting a UTF-8 sequence, NUL-terminates
// and returns the bytes written (0 for a null buffer, capacity 0, or no text). set replaces the
// text; invalid UTF-8 is stored as U+FFFD and the text ends at its first NUL. false when memory
// runs out.
u32 os_clipboard_get_text(char* buffer, u32 capacity);
b32 os_clipboard_set_text(const char* text, u32 length);

struct OsDynlib;
// Loads a library by its path below the executable's folder ("x.dll", "sub/x.dll"); parts are
// split at "/" or "\" and none may be empty, "." or "..", so a leading separator is refused too.
// The search path and the working directory are never used. null, with an ERROR in the category
// "os", when the name is refused or the library cannot load.
OsDynlib* os_dynlib_load(const char* name);
void* os_dynlib_symbol(OsDynlib* lib, const char* symbol);  // null for a null library
void os_dynlib_unload(OsDynlib* lib);                       // null is ignored

// The value's length; 0 with an empty buffer (when capacity > 0) when the variable is missing,
// empty, or does not fit with its NUL.
u32 os_get_env(const char* name, char* buffer, u32 capacity);

enum OsConsoleCtrl { OS_CONSOLE_CTRL_C = 0, OS_CONSOLE_CTRL_BREAK = 1 };
typedef void (*OsConsoleCtrlFn)(u32 ctrl_type);
// Stores the callback and takes over SIGINT and SIGTERM (a null callback gives them back to
// their earlier handling). The result is the system's: false when a handler could not be set.
b32 os_set_console_ctrl_handler(OsConsoleCtrlFn callback);

// Refresh rate in hertz of the display the window is on: for the window system's (fake) window, its
// monitor's rate (os_window.h); otherwise the preferred mode of the first connected
// and enabled display the kernel reports (its EDID); 0 when unknown or for a null window.
f32 os_monitor_refresh_rate(void* window);

// The steps of os_monitor_refresh_rate, open to tests: the rate of an EDID's preferred timing (0
// when the block is not a valid EDID, has no timing, or gives 1 Hz or less), and the search of a
// DRM class folder (normally "/sys/class/drm") for the display.
f32 os_edid_refresh_rate(const u8* edid, u32 size);
f32 os_drm_refresh_rate(const char* drm_class_dir);
