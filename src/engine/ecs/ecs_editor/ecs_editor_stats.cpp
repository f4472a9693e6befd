// The STATS view: header, frame chart and tile grid.
#include "engine/ecs/ecs_editor/ecs_editor_stats.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/ui/ui_system.h"
#include "lib/format.h"
#include "lib/memory.h"

// Height in pixels of the frame chart; bars, the budget line and the label offsets are all
// measured against it.
static const f32 STATS_CHART_HEIGHT = 88.0f;
// Frame time that fills the chart: a frame of 28 ms or more draws a full-height bar.
static const f32 STATS_CHART_FULL_MS = 28.0f;
// Frames slower than this get the alert colour, and the dashed line sits at this height; the label
// text "16.6" in the chart is written out separately and does not follow this value.
static const f32 STATS_BUDGET_MS = 16.6f;
// Shortest span over which the streaming rate is recomputed; the rate divides by the time actually
// accumulated, so a window that ends late is still measured correctly.
static const f32 STATS_WINDOW_SECONDS = 0.5f;
static const u64 STATS_GIB = 1ull << 30;
// The built-in tile count has to match the seven entries that stats_builtin_tiles fills (indices 0
// to 6).
enum { STATS_TEXT_BYTES = 48, STATS_BUILTIN_TILES = 7 };

// ---------------------------------------------------------------------------------------------
// Numbers

void editor_stats_group_digits(u64 value, char* out, u32 capacity) {
    // Writes nothing at all when there is no buffer or no room, not even a terminator.
    if (!out || !capacity) return;
    // A u64 has at most 20 decimal digits, so 24 bytes is enough.
    char digits[24];
    u32 n = format_u64(value, digits);
    u32 at = 0;
    // A separator goes before digit i when a multiple of three digits follows it. For 1234567 (n =
    // 7) that happens at i = 1 and i = 4, which gives "1 234 567".
    for (u32 i = 0; i < n && at + 1 < capacity; ++i) {
        if (i > 0 && (n - i) % 3 == 0) {
            // A separator is written only when both it and the next digit fit before the
            // terminator, so a cut text never ends in a space. With capacity 4, 1234567 gives "1
            // 2".
            if (at + 2 >= capacity) break;
            out[at++] = ' ';
        }
        out[at++] = digits[i];
    }
    out[at] = 0;
}

static void stats_decimal(f64 v, u8 decimals, char* out, u32 capacity) {
    KX_FORMAT_ARGS(args, fa_float_prec(v, decimals));
    format_text_simple(out, capacity, "%", &args);
}

void editor_stats_triangles(u64 count, char* out, u32 capacity, const char** unit) {
    // Thousands and millions are scaled by powers of ten, not 1024. For example, 12345 is
    // formatted as 12.345 with one decimal and the unit "K".
    if (count < 1000) {
        KX_FORMAT_ARGS(args, fa_u64(count));
        format_text_simple(out, capacity, "%", &args);
        *unit = "";
    } else if (count < 1000000) {
        stats_decimal((f64)count * 0.001, 1, out, capacity);
        *unit = "K";
    } else {
        stats_decimal((f64)count * 1e-6, 2, out, capacity);
        *unit = "M";
    }
}

void editor_stats_memory(u64 bytes, char* out, u32 capacity, const char** unit) {
    // Below 2^30 bytes the value is shown in 2^20-byte units, so 1.5 GiB gives 1.50 with "GB".
    if (bytes < STATS_GIB) {
        stats_decimal((f64)bytes / (f64)(1u << 20), 1, out, capacity);
        *unit = "MB";
    } else {
        stats_decimal((f64)bytes / (f64)STATS_GIB, 2, out, capacity);
        *unit = "GB";
    }
}

f32 editor_stats_bar_height(f32 ms) {
    // The share is clamped to [0, 1]. For example, 14 ms gives 0.5, which is 44 px; 40 ms gives 88
    // px; a negative time gives 0 px.
    f32 share = ms / STATS_CHART_FULL_MS;
    share = share < 0.0f ? 0.0f : share > 1.0f ? 1.0f : share;
    return STATS_CHART_HEIGHT * share;
}

// A copy of the text in the UI's frame memory (the layout reads texts after the call returns).
static Lyt_String stats_frame_text(const char* text) {
    u32 n = (u32)strlen(text);
    const char* copy = (const char*)ui_frame_copy(text, n);
    return Lyt_String{0, (i32)n, copy};
}

// ---------------------------------------------------------------------------------------------
// Drawing

static void stats_header(const EditorTheme* t, const PerfHistoryStats* perf) {
    // Holds the large frame time and the frame rate on the left; a growing spacer pushes the p99
    // text to the right edge.
    UIWidgetDesc row = editor_desc(ui_id("StatsHeader"));
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{16, 16, 14, 6};
    row.childGap = 16;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&row);

    // This buffer is reused for all three numbers. That works because stats_frame_text copies each
    // text before the next format overwrites it.
    char text[STATS_TEXT_BYTES];
    stats_decimal(perf->frame_ms, 1, text, sizeof text);
    UIWidgetDesc pair = editor_desc(ui_id("StatsFrameTime"));
    pair.childGap = 4;
    pair.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_BOTTOM};
    pair.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&pair);
    editor_text(stats_frame_text(text), t->font_mono, 26, 0, t->palette[26]);
    editor_text(editor_lit("ms"), t->font_ui, 12, 0, t->palette[28]);
    Lyt__CloseElement();

    // Rounds to the nearest whole number before truncating: 59.6 fps reads 60.
    KX_FORMAT_ARGS(fps_args, fa_u32((u32)(perf->fps + 0.5f)));
    format_text_simple(text, sizeof text, "%", &fps_args);
    // Reuses the frame-time pair's description and changes only its id, so both pairs share one
    // style.
    pair.id = ui_id("StatsFps");
    editor_open(&pair);
    editor_text(stats_frame_text(text), t->font_mono, 15, 0, t->palette2[13]);
    editor_text(editor_lit("fps"), t->font_ui, 12, 0, t->palette[28]);
    Lyt__CloseElement();

    UIWidgetDesc spacer = editor_desc(ui_id("StatsHeaderSpace"));
    spacer.sizing.width = editor_grow();
    editor_open(&spacer);
    Lyt__CloseElement();

    KX_FORMAT_ARGS(p99_args, fa_float_prec(perf->frame_ms_p99, 1));
    format_text_simple(text, sizeof text, "p99 % ms", &p99_args);
    editor_text(stats_frame_text(text), t->font_mono, 10, 0, t->palette2[16]);
    // Closes the header row opened at the top.
    Lyt__CloseElement();
}

void editor_stats_chart(const EditorTheme* t) {
    f32 times[EDITOR_STATS_BARS];
    // n is how many times the history returned, at most 96.
    u32 n = perf_history_get(times, EDITOR_STATS_BARS);
    Lyt_ElementId chart_id = ui_id("StatsChart");
    UIWidgetDesc chart = editor_desc(chart_id);
    chart.sizing.width = editor_grow();
    chart.sizing.height = editor_fixed(STATS_CHART_HEIGHT);
    chart.border.color = t->palette3[3];
    chart.border.width = Lyt_BorderWidth{0, 0, 0, 1};
    chart.childGap = 1;
    chart.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_BOTTOM};
    chart.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&chart);
    for (u32 i = 0; i < EDITOR_STATS_BARS; ++i) {
        // Bars are packed against the right edge. With n = 90, bars 0 to 5 stay empty, bar 6 shows
        // times[0] and bar 95 shows times[89], so the last time returned is rightmost.
        const b32 empty = i < EDITOR_STATS_BARS - n;
        const f32 ms = empty ? 0.0f : times[i - (EDITOR_STATS_BARS - n)];
        UIWidgetDesc bar = editor_desc(ui_idi("StatsBar", i));
        bar.sizing.width = editor_grow();
        // Empty slots still take part in the row with zero height, so every column keeps its
        // width.
        bar.sizing.height = editor_fixed(empty ? 0.0f : editor_stats_bar_height(ms));
        bar.backgroundColor = ms > STATS_BUDGET_MS ? t->palette2[22] : t->palette3[4];
        bar.cornerRadius = Lyt_CornerRadius{1, 1, 0, 0};
        editor_open(&bar);
        Lyt__CloseElement();
    }

    // The distance from the chart's top to the budget: 88 × (1 − 16.6 / 28) ≈ 35.8 px.
    const f32 budget_y = STATS_CHART_HEIGHT * (1.0f - STATS_BUDGET_MS / STATS_CHART_FULL_MS);
    UIWidgetDesc line = editor_desc(ui_id("StatsBudget"));
    line.sizing.width = editor_grow();
    line.sizing.height = editor_fixed(1);
    line.childGap = 3;
    line.layoutDirection = LYT_LEFT_TO_RIGHT;
    // The line floats on the chart, so it does not push the bars aside. Its 96 dashes with 3 px
    // gaps are wider than most charts, and clipping to the chart cuts off the rest.
    line.floating.attachTo = LYT_ATTACH_TO_PARENT;
    line.floating.attachPoints = Lyt_FloatingAttachPoints{0, 0};
    line.floating.offset = Lyt_Vector2{0, budget_y};
    line.floating.pointerCaptureMode = 1;
    line.floating.clipTo = 1;
    editor_open(&line);
    for (u32 i = 0; i < EDITOR_STATS_BARS; ++i) {
        UIWidgetDesc dash = editor_desc(Lyt_ElementId{});
        dash.sizing.width = editor_fixed(3);
        dash.sizing.height = editor_fixed(1);
        dash.backgroundColor = t->palette3[5];
        editor_open(&dash);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    UIWidgetDesc label = editor_desc(ui_id("StatsBudgetLabel"));
    label.floating.attachTo = LYT_ATTACH_TO_PARENT;
    label.floating.attachPoints = Lyt_FloatingAttachPoints{8, 6};  // right-bottom to the chart's right-top
    // Lifts the label 2 px above the dashed line.
    label.floating.offset = Lyt_Vector2{0, budget_y - 2.0f};
    label.floating.pointerCaptureMode = 1;
    label.floating.clipTo = 1;
    editor_open(&label);
    editor_text(editor_lit("16.6"), t->font_mono, 9.5f, 0, t->palette2[16]);
    Lyt__CloseElement();
    // Closes the chart itself.
    Lyt__CloseElement();
}

void editor_stats_tile(const EditorTheme* t, u32 index, const char* title, const char* value, const char* note) {
    UIWidgetDesc tile = editor_desc(ui_idi("StatsTile", index));
    tile.sizing.width = editor_grow();
    tile.padding = Lyt_Padding{14, 14, 9, 9};
    tile.backgroundColor = t->palette2[0];
    tile.childGap = 2;
    tile.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&tile);
    // A null title gives an empty caption, not a crash.
    u32 n = title ? (u32)strlen(title) : 0;
    // The uppercase copy lives in frame memory because the layout reads the text after this call
    // returns. If the allocation fails, the caption is skipped.
    char* upper = (char*)ui_frame_alloc(n + 1);
    if (upper) {
        // Only ASCII a–z are changed, by subtracting 32. Other bytes, including UTF-8 sequences,
        // are copied unchanged.
        for (u32 i = 0; i < n; ++i) upper[i] = title[i] >= 'a' && title[i] <= 'z' ? (char)(title[i] - 32) : title[i];
        editor_text(Lyt_String{0, (i32)n, upper}, t->font_ui, 10, 0.6f, t->palette[28]);
    }
    UIWidgetDesc row = editor_desc(Lyt_ElementId{});
    row.childGap = 4;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_BOTTOM};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&row);
    // A null value is drawn as empty text; an empty note draws no second text at all.
    editor_text(stats_frame_text(value ? value : ""), t->font_mono, 14, 0, t->palette2[13]);
    if (note && note[0]) editor_text(stats_frame_text(note), t->font_ui, 10.5f, 0, t->palette2[16]);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// Fixed buffers for one built-in tile; title points at a string literal.
struct StatsTileText {
    const char* title;
    char value[STATS_TEXT_BYTES];
    char note[STATS_TEXT_BYTES];
};

static void stats_streaming(EditorStatsState* s, AssetSystem* assets, f32 dt) {
    // Without an asset system the window neither advances nor changes the rate, which stays at its
    // last value.
    if (!assets) return;
    s->seconds += dt;
    if (s->seconds < STATS_WINDOW_SECONDS) return;
    const u64 loaded = asset_system_stats(assets).bytes_loaded;
    // Bytes loaded since the mark, in 2^20-byte units, divided by the seconds actually gathered.
    // For example, 3 MiB over 0.6 s gives 5.0.
    s->mb_per_s = (f32)((f64)(loaded - s->byte_mark) / (f64)(1u << 20) / (f64)s->seconds);
    // The next window starts at the current total and at zero seconds.
    s->byte_mark = loaded;
    s->seconds = 0.0f;
}

static u64 stats_committed_bytes(void) {
    const MemoryTrackerSnapshot* snap = memory_tracker_snapshot();
    u64 total = 0;
    // A null snapshot counts as zero committed bytes.
    for (u32 i = 0; snap && i < snap->count; ++i) total += snap->records[i].committed;
    return total;
}

// Fills the tiles in display order; the grid shows them by index in front of the caller's extras.
static void stats_builtin_tiles(StatsTileText* tiles, const EditorStatsViewCtx* ctx, const PerfHistoryStats* perf) {
    GpuFrameStats gpu = {};
    gpu_frame_stats_get(&gpu);
    const char* unit = "";

    tiles[0].title = "CPU";
    stats_decimal(perf->cpu_ms, 1, tiles[0].value, STATS_TEXT_BYTES);
    strcpy(tiles[0].note, "ms");

    tiles[1].title = "GPU";
    // This tile always reads "off"; no GPU timing is read here.
    strcpy(tiles[1].value, "off");
    strcpy(tiles[1].note, "build with GPU_TIMING_ENABLED");

    tiles[2].title = "Draw calls";
    editor_stats_group_digits(gpu.draw_calls, tiles[2].value, STATS_TEXT_BYTES);
    // Without indirect draws the note stays empty (the array is zero-filled) and no note is drawn.
    if (gpu.indirect_draws) {
        KX_FORMAT_ARGS(args, fa_u32(gpu.indirect_draws));
        format_text_simple(tiles[2].note, STATS_TEXT_BYTES, "% indirect", &args);
    }

    tiles[3].title = "Triangles";
    editor_stats_triangles(gpu.triangles, tiles[3].value, STATS_TEXT_BYTES, &unit);
    if (gpu.indirect_draws) {
        // The second argument adds a space only when the count carries a unit.
        KX_FORMAT_ARGS(args, fa_cstr(unit), fa_cstr(unit[0] ? " " : ""));
        format_text_simple(tiles[3].note, STATS_TEXT_BYTES, "%%direct", &args);
    } else {
        strcpy(tiles[3].note, unit);
    }

    tiles[4].title = "Memory";
    // Memory is the sum of every tracked committed CPU region and the GPU's allocated bytes.
    editor_stats_memory(stats_committed_bytes() + gpu_memory_allocated_bytes(), tiles[4].value, STATS_TEXT_BYTES, &unit);
    strcpy(tiles[4].note, unit);

    tiles[5].title = "Streaming";
    // Shows "-" in the same case where stats_streaming skips its update.
    if (ctx->assets) stats_decimal(ctx->state->mb_per_s, 1, tiles[5].value, STATS_TEXT_BYTES);
    else strcpy(tiles[5].value, "-");
    strcpy(tiles[5].note, "MB/s");

    tiles[6].title = "Shaders";
    editor_stats_group_digits(gpu.pipelines, tiles[6].value, STATS_TEXT_BYTES);
    strcpy(tiles[6].note, "live");
}

// Filler cell with the tile background, so a short last row keeps the same column widths.
static void stats_empty_cell(const EditorTheme* t) {
    UIWidgetDesc cell = editor_desc(Lyt_ElementId{});
    cell.sizing.width = editor_grow();
    cell.sizing.height = editor_grow();
    cell.backgroundColor = t->palette2[0];
    editor_open(&cell);
    Lyt__CloseElement();
}

void editor_stats_view_draw(EditorStatsState* state, const EditorStatsViewCtx* ctx) {
    const EditorTheme* t = ctx->theme;
    if (!t || !state) return;
    // The streaming window advances only here, so it pauses whenever the view is not drawn.
    stats_streaming(state, ctx->assets, ctx->dt);
    PerfHistoryStats perf = {};
    perf_history_stats(&perf, 0);

    stats_header(t, &perf);

    UIWidgetDesc chart_box = editor_desc(ui_id("StatsChartBox"));
    chart_box.sizing.width = editor_grow();
    chart_box.padding = Lyt_Padding{16, 16, 0, 0};
    editor_open(&chart_box);
    editor_stats_chart(t);
    Lyt__CloseElement();

    // Zero-filled so that notes no step writes stay empty strings.
    StatsTileText builtin[STATS_BUILTIN_TILES] = {};
    stats_builtin_tiles(builtin, ctx, &perf);
    const u32 total = STATS_BUILTIN_TILES + ctx->extra_count;

    UIWidgetDesc grid = editor_desc(ui_id("StatsGrid"));
    grid.sizing.width = editor_grow();
    grid.backgroundColor = t->palette3[3];
    grid.padding = Lyt_Padding{0, 0, 1, 0};
    grid.childGap = 1;
    grid.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&grid);
    // Rows of four. With 7 built-ins and 2 extras (total 9), rows start at 0, 4 and 8; the last
    // row holds tile 8 and three empty cells.
    for (u32 first = 0; first < total; first += EDITOR_STATS_COLUMNS) {
        UIWidgetDesc row = editor_desc(ui_idi("StatsRow", first / EDITOR_STATS_COLUMNS));
        row.sizing.width = editor_grow();
        row.childGap = 1;
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        editor_open(&row);
        for (u32 k = first; k < first + EDITOR_STATS_COLUMNS; ++k) {
            if (k >= total) {
                stats_empty_cell(t);
            } else if (k < STATS_BUILTIN_TILES) {
                editor_stats_tile(t, k, builtin[k].title, builtin[k].value, builtin[k].note);
            } else {
                const EditorStatsTileExtra* x = &ctx->extras[k - STATS_BUILTIN_TILES];
                // Extra values are not NUL-terminated, so at most 32 bytes are copied into a local
                // buffer one byte longer and then terminated.
                u32 n = x->value_len < EDITOR_STATS_TILE_VALUE_BYTES ? x->value_len : (u32)EDITOR_STATS_TILE_VALUE_BYTES;
                char value[EDITOR_STATS_TILE_VALUE_BYTES + 1];
                memcpy(value, x->value, n);
                value[n] = 0;
                editor_stats_tile(t, k, x->label, value, x->note);
            }
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}

void editor_stats_view_body(const EditorStatsViewCtx* ctx) {
    // A null context does nothing; the state comes from the context itself.
    if (ctx) editor_stats_view_draw(ctx->state, ctx);
}
