// The message pump: empties the main thread's queue once per main-loop iteration, before the engine
// frame. Raw mouse and keyboard input, typed characters and the wheel become KxInputEvent records
// in the host's live snapshot; relative mouse motion accumulates; WM_QUIT and Alt+F4 raise the quit
// request; everything else goes to the window procedure. Also here: the translation from keyboard
// scan codes to the engine's key codes, and the keyboard layout's shortcut label table.
//
// Rules for callers:
// - Main thread only; kx_frame reads the live snapshot on the same thread.
// - The snapshot holds 20 events. Releases are never lost: an UP that finds it full is kept per key
//   and delivered first at the next pump. Other events past the 20th are dropped and counted; the
//   count is reported at most once per second (WARN in "entrypoint").
#pragma once
#include "lib/base.h"

enum { KX_KEY_NONE = 83 };

// 0 when the queue was empty at the end.
i32 os_message_pump(void);
// The scan code's index: codes below 89 without the E0 prefix are their own; E0 codes per table.
u32 os_scancode_to_index(u32 scan_code, u32 e0);
// The key code 0..82 of an index, or 83 (no key).
u32 os_scancode_to_key(u32 index);
// Rebuilds the 83-byte label table from the current layout and logs the number of labels that
// other keys carry. Main thread only.
void kx_keyboard_layout_read(void);
const u8* kx_keyboard_labels(void);
// Events dropped since the last report; the pending-release set (bit per key code).
u32 kx_pump_dropped_events(void);
