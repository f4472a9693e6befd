// Editor console: the captured log (editor_log_capture.h) as a virtual list of rows, one per line
// with its time, level, thread, channel, message and source location, filtered by level, by
// channel and by a word filter.
//
// Rules for callers:
// - editor_log_capture_create makes the console's capture and its filter state; set theme, input
//   and ui before the first view. Main thread only, inside a UI frame for the view.
// - Once a frame: editor_console_drain, then editor_console_view inside the panel's content
//   column. Only the rows in sight (plus a margin) are declared; two spacers stand for the rest.
// - The list of shown lines is rebuilt when a filter changes and otherwise only tests the lines
//   added since the last frame.
#pragma once
#include "engine/editor/editor.h"
#include "engine/editor/editor_log_capture.h"

enum { EDITOR_CONSOLE_ROW_HEIGHT = 20, EDITOR_CONSOLE_SHOWN_START = 1024 };

// History numbers that pass the filters, oldest first; items[start .. start + count).
struct EditorConsoleShown {
    u64* items;
    u32 start;
    u32 count;
    u32 capacity;
};

struct EditorConsole {
    UITextField filter;  // the word filter, capacity 64
    const EditorTheme* theme;
    const InputSystem* input;
    UISystem* ui;
    EditorLogCapture* capture;
    i32 level_filter;    // -1 all, else 1 info, 2 warn, 3 error
    i32 channel_filter;  // -1 all, else a channel index
    EditorConsoleShown shown;
    u64 scanned;     // highest history number already tested
    u64 filter_key;  // hash of the filters the list was built for
    u32 at_bottom;   // the list was at its end last frame
    f32 max_scroll;  // last frame's scroll range
    Allocator allocator;  // where the shown list grows
};

void editor_console_drain(EditorConsole* console);
void editor_console_view(EditorConsole* console);
void editor_console_toolbar(EditorConsole* console);
// A chip of the toolbar; 1 when pressed this frame. dot may be null; count < 0 shows none.
i32 editor_console_chip(const EditorTheme* theme, const InputSystem* input, Lyt_ElementId id, const char* label,
                        i32 active, i32 mono, const Lyt_Color* dot, i32 count);
void editor_console_refresh(EditorConsole* console, Lyt_String filter);
void editor_console_row(EditorConsole* console, const EditorLogLine* line, i64 tz_offset_ms, f32 time_width, u32 row_index);
// The offset of local time from UTC now, in ms, rounded to 15 minutes.
i64 editor_console_tz_offset_ms(void);
// The shown list's i-th number (0 = oldest shown).
static inline u64 editor_console_shown_at(const EditorConsole* c, u32 i) { return c->shown.items[c->shown.start + i]; }
