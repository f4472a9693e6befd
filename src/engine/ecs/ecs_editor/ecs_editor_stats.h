// The STATS view: the editor's performance read-out above the bottom bar. A header with the
// average frame time, the frame rate and the 99th percentile, a chart of the last 96 frame times
// against the 16.6 ms budget, and a grid of tiles (CPU, GPU, draw calls, triangles, memory, asset
// streaming, live pipelines, then the caller's extra tiles).
//
// Rules for callers: main lane, inside a UI frame, between the view's panel chrome and the end of
// its scroll region. Every number is read again each frame (perf history, GPU frame counters, the
// memory trackers, the asset system's counters); texts live in the UI's frame memory. The view
// keeps only EditorStatsState, whose streaming window advances only while the view is drawn.
#pragma once
#include "lib/base.h"

struct AssetSystem;
struct EditorTheme;
struct InputSystem;
struct UISystem;

enum { EDITOR_STATS_BARS = 96, EDITOR_STATS_TILE_VALUE_BYTES = 32, EDITOR_STATS_COLUMNS = 4 };

struct EditorStatsState {
    u64 byte_mark;  // bytes loaded since start at the start of the current window
    f32 seconds;    // time accumulated in the current window
    f32 mb_per_s;   // the last window's streaming rate
};

// A caller's tile after the built-in ones. The value text is not NUL-terminated.
struct EditorStatsTileExtra {
    const char* label;
    u32 value_len;
    char value[EDITOR_STATS_TILE_VALUE_BYTES];
    const char* note;  // null: none
};

struct EditorStatsViewCtx {
    EditorStatsState* state;
    const EditorTheme* theme;
    const InputSystem* input;
    UISystem* ui;
    f32 dt;
    AssetSystem* assets;  // null: the Streaming tile reads "-"
    const EditorStatsTileExtra* extras;
    u32 extra_count;
};

void editor_stats_view_body(const EditorStatsViewCtx* ctx);
void editor_stats_view_draw(EditorStatsState* state, const EditorStatsViewCtx* ctx);
// The chart of the last 96 frame times with the budget line and its label.
void editor_stats_chart(const EditorTheme* theme);
// One tile of the grid; `note` may be null or empty.
void editor_stats_tile(const EditorTheme* theme, u32 index, const char* title, const char* value, const char* note);

// Number texts of the view (NUL-terminated into `out`, at most capacity - 1 bytes).
// Digits grouped by threes from the right with a space: 1234567 reads "1 234 567".
void editor_stats_group_digits(u64 value, char* out, u32 capacity);
// A triangle count and its unit: below 1000 the count (""), below a million thousands with one
// decimal ("K"), else millions with two ("M").
void editor_stats_triangles(u64 count, char* out, u32 capacity, const char** unit);
// A byte count below 2^30 in MB with one decimal, else in GB with two.
void editor_stats_memory(u64 bytes, char* out, u32 capacity, const char** unit);
// The height in pixels of a chart bar for a frame time: 88 x clamp(ms / 28, 0, 1).
f32 editor_stats_bar_height(f32 ms);
