// Editor console: toolbar chips, the filtered list of shown lines and the virtual rows.
#include "engine/editor/editor_console.h"

#include "engine/editor/editor_internal.h"
#include "engine/ui/ui_system.h"
#include "lib/string_builder.h"
#include "os/os.h"

// CONSOLE_SEED is mixed into every row, chip and placeholder id hashed with Lyt__HashString here;
// CONSOLE_FILTER_ID is handed to the filter's search field as its id.
enum : u32 { CONSOLE_SEED = 0x9E3779B9u, CONSOLE_FILTER_ID = 0x6C6F6731u };

// The virtual rows, the spacers and the scroll range all multiply by this height, so they stay in
// step with one another.
static const f32 CONSOLE_ROW_H = (f32)EDITOR_CONSOLE_ROW_HEIGHT;

EditorLogCapture* editor_log_capture_create(EditorConsole* console, Allocator* allocator) {
    if (!console || !allocator) {
        LOG_ERROR("editor", "editor_log_capture_create: no console or allocator");
        return nullptr;
    }
    ui_text_field_init(&console->filter, allocator, 64);
    // A value of -1 in either filter means no filter; refresh and the toolbar only filter on
    // values of 0 or more.
    console->level_filter = -1;
    console->channel_filter = -1;
    // The allocator is copied into the console, and later growth of the shown list goes through
    // this copy.
    console->allocator = *allocator;
    console->shown.items = (u64*)allocator_alloc(allocator, sizeof(u64) * EDITOR_CONSOLE_SHOWN_START, 16, 1);
    // If the first allocation fails, capacity stays 0, and console_shown_push starts again from
    // EDITOR_CONSOLE_SHOWN_START on its first push.
    console->shown.capacity = console->shown.items ? EDITOR_CONSOLE_SHOWN_START : 0;
    console->shown.start = console->shown.count = 0;
    // The console starts out following the newest line.
    console->at_bottom = 1;
    console->capture = editor_log_capture_open(allocator);
    return console->capture;
}

void editor_console_drain(EditorConsole* console) {
    if (console) editor_log_capture_drain(console->capture);
}

// ---------------------------------------------------------------------------------------------
// Shown lines

static b32 console_shown_push(EditorConsole* c, u64 number) {
    // The shown list is a window [start, start+count) of line numbers inside items. When the
    // window reaches the end of the buffer, it first slides to the front if eviction freed room
    // there, and only otherwise doubles. Example: with capacity 8, start 3 and count 5, the 5
    // items move to index 0 and the new number goes into slot 5.
    EditorConsoleShown* s = &c->shown;
    if (s->start + s->count == s->capacity) {
        if (s->start > 0) {
            memmove(s->items, s->items + s->start, sizeof(u64) * s->count);
            s->start = 0;
        } else {
            u32 capacity = s->capacity ? s->capacity * 2 : (u32)EDITOR_CONSOLE_SHOWN_START;
            // Without an alloc function the list cannot grow, so the push fails and refresh stops
            // scanning at this line.
            u64* items = c->allocator.alloc ? (u64*)allocator_alloc(&c->allocator, sizeof(u64) * capacity, 16, 0) : nullptr;
            if (!items) {
                LOG_ERROR("editor", "editor_console: out of memory for % shown lines", fa_u32(capacity));
                return 0;
            }
            if (s->count) memcpy(items, s->items, sizeof(u64) * s->count);
            // The old buffer is released only when the allocator has a free function.
            if (s->items && c->allocator.free) allocator_free(&c->allocator, s->items);
            s->items = items;
            s->capacity = capacity;
        }
    }
    s->items[s->start + s->count++] = number;
    return 1;
}

// Keeps c->shown as the numbers of the capture lines that pass the level, channel and text
// filters. It works incrementally: a filter change clears the list, evicted lines are dropped from
// the front, and only lines newer than c->scanned are tested. Valid numbers run from cap->tail up
// to one below cap->head.
void editor_console_refresh(EditorConsole* c, Lyt_String filter) {
    if (!c || !c->capture) return;
    const EditorLogCapture* cap = c->capture;

    // 1. A changed filter rebuilds the list.
    u64 key = 0xcbf29ce484222325ull;
    // The filter text is hashed byte by byte (xor, then multiply), then its length and both filter
    // values are folded in. A change to the text or to either filter therefore normally gives a
    // new key and a rebuild.
    for (i32 i = 0; i < filter.length; ++i) {
        key ^= (u8)filter.chars[i];
        key *= 0x100000001b3ull;
    }
    key ^= (u64)(u32)filter.length;
    // The filters are widened through i64, so -1 becomes all ones. The level is shifted 20 bits,
    // and the combination 20 more.
    key ^= (((u64)(i64)c->channel_filter ^ ((u64)(i64)c->level_filter << 20)) << 20);
    if (key != c->filter_key) {
        c->filter_key = key;
        c->shown.start = c->shown.count = 0;
        // With scanned at 0, step 3 rescans from whichever is larger of 1 and cap->tail.
        c->scanned = 0;
    }

    // 2. Evicted lines leave from the front.
    while (c->shown.count > 0 && editor_console_shown_at(c, 0) < cap->tail) {
        c->shown.start += 1;
        c->shown.count -= 1;
    }
    // Resetting start on an empty list gives back the whole buffer without a memmove.
    if (c->shown.count == 0) c->shown.start = 0;

    // 3. Test the lines added since the last frame.
    String words = {filter.chars, (u32)(filter.length > 0 ? filter.length : 0)};
    u64 from = KX_MAX(c->scanned + 1, cap->tail);
    for (u64 n = from; n < cap->head; ++n) {
        EditorLogLine line;
        // A line the capture can no longer return is skipped.
        if (!editor_log_capture_get(cap, n, &line)) continue;
        if (c->level_filter >= 0 && (i32)line.level != c->level_filter) continue;
        if (c->channel_filter >= 0 && (i32)line.channel != c->channel_filter) continue;
        // An empty filter text lets every line through.
        if (words.len > 0 && !editor_search_matches(words, String{line.message, line.message_length})) continue;
        if (!console_shown_push(c, n)) break;
    }
    // Scanned only moves forward, to the newest line number, so the next frame starts after it.
    if (cap->head - 1 > c->scanned) c->scanned = cap->head - 1;
}

// ---------------------------------------------------------------------------------------------
// Toolbar

static const char* console_frame_number(i32 v) {
    // The text lives in per-frame UI memory, so it is valid only for this frame's layout. Negative
    // values show as 0, and a failed allocation gives an empty string. 24 bytes hold the 20 digits
    // of any u64 plus the terminator.
    char* s = (char*)ui_frame_alloc(24);
    if (!s) return "";
    u32 n = format_u64((u64)(v < 0 ? 0 : v), s);
    s[n] = 0;
    return s;
}

// Draws one toolbar chip: an optional dot, the label and, when count is 0 or more, the count. It
// returns 1 on a frame when the chip is pressed.
i32 editor_console_chip(const EditorTheme* t, const InputSystem* input, Lyt_ElementId id, const char* label, i32 active,
                        i32 mono, const Lyt_Color* dot, i32 count) {
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fit();
    d.sizing.height = editor_fixed(22);
    d.padding.left = d.padding.right = 8;
    d.childGap = 6;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_radius(&d, 5);
    if (active) d.backgroundColor = t->chip_active_bg;
    editor_open(&d);
    // With no input system there is no hover and no press.
    UIButtonState state = input ? ui_button_state(input) : UIButtonState{};
    if (dot) {
        UIWidgetDesc dd = editor_desc(editor_local_id("chip_dot", id.id));
        dd.sizing.width = editor_fixed(6);
        dd.sizing.height = editor_fixed(6);
        dd.backgroundColor = *dot;
        editor_radius(&dd, 3);
        dd.pointerMode = 1;
        editor_open(&dd);
        Lyt__CloseElement();
    }
    // Active takes priority over hovered, and hovered over the plain chip colour.
    Lyt_Color color = active ? t->accent_text : state.hovered ? t->text : t->chip_text;
    u64 font = mono ? t->font_mono : t->font_ui;
    editor_text(editor_str(label), font, 11, 0, color);
    if (count >= 0) editor_text(editor_str(console_frame_number(count)), font, 11, 0, color);
    Lyt__CloseElement();
    return state.pressed ? 1 : 0;
}

// Clicking a chip here writes c->level_filter or c->channel_filter. Refresh, which the view calls
// right after this, folds them into its key and rebuilds the list on the same frame.
void editor_console_toolbar(EditorConsole* c) {
    const EditorTheme* t = c->theme;
    UIWidgetDesc bar = editor_desc(ui_id("ConsoleToolbar"));
    bar.sizing.width = editor_grow();
    bar.sizing.height = editor_fixed(38);
    bar.padding.left = bar.padding.right = 12;
    bar.childGap = 8;
    bar.childAlignment.y = LYT_ALIGN_Y_CENTER;
    bar.border.color = t->toolbar_border;
    bar.border.width.bottom = 1;
    editor_open(&bar);

    // Levels; verbose lines show under "All" only.
    const EditorLogCapture* cap = c->capture;
    u32 counts[4] = {0, 0, 0, 0};
    // The counts are indexed by level 0..3, in the same order as the row's level names.
    if (cap) memcpy(counts, cap->level_count, sizeof counts);
    UIWidgetDesc levels = editor_desc(editor_local_id("ConsoleLevels", bar.id.id));
    levels.sizing.width = editor_fit();
    levels.childGap = 2;
    levels.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&levels);
    static const char* const names[4] = {"All", "Info", "Warn", "Error"};
    const Lyt_Color dots[4] = {t->muted, t->subtle_text, t->log_warn, t->log_error};
    for (i32 i = 0; i < 4; ++i) {
        // "All" maps to -1, and the other chips filter on exactly levels 1..3. Level 0 has no
        // chip, so it appears only under All, and All's count is the sum of all four levels.
        i32 value = i == 0 ? -1 : i;
        i32 count = i == 0 ? (i32)(counts[0] + counts[1] + counts[2] + counts[3]) : (i32)counts[i];
        Lyt_ElementId id = Lyt__HashString(editor_lit("ConsoleLevel"), (u32)i, CONSOLE_SEED);
        // Pressing the active level chip sets the same value again; unlike the channel chips, it
        // does not toggle off.
        if (editor_console_chip(t, c->input, id, names[i], c->level_filter == value, 0, &dots[i], count)) c->level_filter = value;
    }
    Lyt__CloseElement();

    UIWidgetDesc divider = editor_desc(editor_local_id("ConsoleDivider", bar.id.id));
    divider.sizing.width = editor_fixed(1);
    divider.sizing.height = editor_fixed(16);
    divider.backgroundColor = t->separator;
    editor_open(&divider);
    Lyt__CloseElement();

    // Channels with kept lines, and the selected one.
    Lyt_ElementId channels_id = ui_id("ConsoleChannels");
    // The scroll position comes from last frame's layout. Only its horizontal part is applied as
    // the chips' offset.
    Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(channels_id);
    UIWidgetDesc channels = editor_desc(channels_id);
    channels.sizing.width = editor_grow();
    channels.childGap = 2;
    channels.childAlignment.y = LYT_ALIGN_Y_CENTER;
    channels.clip.horizontal = 1;
    channels.clip.childOffset = scroll.found ? Lyt_Vector2{scroll.scrollPosition->x, 0} : Lyt_Vector2{0, 0};
    editor_open(&channels);
    for (u32 i = 0; cap && i < cap->channel_count; ++i) {
        i32 selected = c->channel_filter == (i32)i;
        // A channel with no kept lines is hidden unless it is selected, so the selected chip stays
        // on screen and can be cleared.
        if (cap->channels[i].line_count == 0 && !selected) continue;
        Lyt_ElementId id = Lyt__HashString(editor_lit("ConsoleChannel"), i, CONSOLE_SEED);
        if (editor_console_chip(t, c->input, id, cap->channels[i].name, selected, 1, nullptr, -1))
            c->channel_filter = selected ? -1 : (i32)i;
    }
    Lyt__CloseElement();

    UIWidgetDesc box = editor_desc(editor_local_id("ConsoleFilter", bar.id.id));
    box.sizing.width = editor_fixed(200);
    box.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&box);
    EditorSearchDesc sd = {};
    sd.id = CONSOLE_FILTER_ID;
    sd.theme = t;
    sd.input = c->input;
    sd.ui = c->ui;
    sd.hint = "Filter";
    sd.keep_text = 1;
    // The field's text is read back by editor_console_view and passed to refresh.
    editor_search_field(&c->filter, &sd);
    Lyt__CloseElement();

    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Rows

i64 editor_console_tz_offset_ms(void) {
    // Takes the difference between the local and UTC time of day, wraps it into -12h..+14h, and
    // rounds it to the nearest quarter hour, which absorbs the time between the two clock reads.
    // Example: local 09:30:00 against UTC 23:59:59 gives -52199, then 34201 after the wrap, then
    // 38 quarters, so the result is 34,200,000 ms.
    OsLocalTime local = os_local_time();
    CalendarTime utc;
    time_to_calendar(&utc, os_wall_clock_ms());
    i64 d = ((i64)local.hour * 3600 + local.minute * 60 + local.second) - ((i64)utc.hour * 3600 + utc.minute * 60 + utc.second);
    if (d < -43200) d += 86400;
    if (d > 50400) d -= 86400;
    i64 quarters = d >= 0 ? (d + 450) / 900 : -((-d + 450) / 900);
    return quarters * 900 * 1000;
}

// A fixed-width (or fit) column holding one text.
static void console_cell(u32 row_id, const char* name, f32 width, i32 clip, Lyt_String text, u64 font, Lyt_Color color) {
    UIWidgetDesc d = editor_desc(editor_local_id(name, row_id));
    // A positive width is fixed, a negative one grows and zero fits the text.
    d.sizing.width = width > 0 ? editor_fixed(width) : width < 0 ? editor_grow() : editor_fit();
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    // Clipping applies only to the columns whose text can overrun.
    if (clip) d.clip.horizontal = 1, d.clip.fitChildrenX = 1;
    editor_open(&d);
    editor_text(text, font, 11.5f, 0, color);
    Lyt__CloseElement();
}

static Lyt_String console_frame_text(const char* chars, u32 length) {
    // Copies the text into frame memory with a terminator; if allocation fails, an empty string
    // comes back.
    char* s = (char*)ui_frame_alloc(length + 1);
    if (!s) return Lyt_String{0, 0, ""};
    if (length) memcpy(s, chars, length);
    s[length] = 0;
    return Lyt_String{0, (i32)length, s};
}

void editor_console_row(EditorConsole* c, const EditorLogLine* line, i64 tz_offset_ms, f32 time_width, u32 row_index) {
    const EditorTheme* t = c->theme;
    // The row id comes from the row's position in the shown list, not from the line number.
    Lyt_ElementId id = Lyt__HashString(editor_lit("ConsoleRow"), row_index, CONSOLE_SEED);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(CONSOLE_ROW_H);
    d.padding.left = d.padding.right = 14;
    d.childGap = 14;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);

    // Masking to 2 bits keeps the index inside the four-entry levels table.
    u32 level = line->level & 3;
    Lyt_Color meta = level == LOG_WARN ? t->log_warn : level == LOG_ERROR ? t->log_error : t->subtle_text;
    // A message starting with "> " is drawn in the accent colour.
    b32 echo = line->message_length >= 2 && line->message[0] == '>' && line->message[1] == ' ';
    Lyt_Color body = level == LOG_ERROR ? t->log_error_text : echo ? t->accent_text : t->bright_text;
    u64 mono = t->font_mono;

    // Time of day, local.
    i64 ms = (i64)line->time_ms + tz_offset_ms;
    // The double modulo keeps day_ms in 0..86399999 even when ms is negative. Example: ms = -1000
    // gives 86399000, shown as 23:59:59.000.
    i64 day_ms = ((ms % 86400000) + 86400000) % 86400000;
    char* time_text = (char*)ui_frame_alloc(16);
    if (time_text) {
        StringBuilder sb;
        sb_init(&sb, time_text, 16);
        KX_FORMAT_ARGS(args, fa_uint_width((u64)(day_ms / 3600000), 2), fa_uint_width((u64)(day_ms / 60000 % 60), 2),
                       fa_uint_width((u64)(day_ms / 1000 % 60), 2), fa_uint_width((u64)(day_ms % 1000), 3));
        sb_appendf(&sb, "%:%:%.%", &args);
        console_cell(id.id, "c_time", time_width, 0, Lyt_String{0, (i32)sb.len, time_text}, mono, meta);
    }

    static const char* const levels[4] = {"verbose", "info", "warn", "error"};
    console_cell(id.id, "c_level", 40, 0, editor_lit(levels[level]), mono, meta);

    Lyt_String thread = editor_lit("main");
    // EDITOR_LOG_NO_SLOT shows as "ext", slot 0 as "main" and any other slot as "T" plus its
    // number. If allocation fails, the cell falls back to "main".
    if (line->thread_slot == EDITOR_LOG_NO_SLOT) {
        thread = editor_lit("ext");
    } else if (line->thread_slot != 0) {
        char* s = (char*)ui_frame_alloc(16);
        if (s) {
            s[0] = 'T';
            u32 n = format_u64(line->thread_slot, s + 1);
            s[n + 1] = 0;
            thread = Lyt_String{0, (i32)n + 1, s};
        }
    }
    console_cell(id.id, "c_thread", 52, 1, thread, mono, meta);

    const EditorLogCapture* cap = c->capture;
    const char* channel = cap && line->channel < cap->channel_count ? cap->channels[line->channel].name : "";
    console_cell(id.id, "c_chan", 60, 1, editor_str(channel), mono, t->muted);

    console_cell(id.id, "c_msg", -1, 1, Lyt_String{0, (i32)line->message_length, line->message}, mono, body);

    Lyt_String where = Lyt_String{0, (i32)line->file_length, line->file};
    // A line number of 0 shows only the file. The 16 spare bytes of room cover the ':' and the
    // digits of the number.
    if (line->line != 0) {
        u32 room = line->file_length + 16;
        char* s = (char*)ui_frame_alloc(room);
        if (s) {
            StringBuilder sb;
            sb_init(&sb, s, room);
            KX_FORMAT_ARGS(args, fa_str(line->file, line->file_length), fa_u32(line->line));
            sb_appendf(&sb, "%:%", &args);
            where = Lyt_String{0, (i32)sb.len, s};
        }
    }
    console_cell(id.id, "c_loc", 0, 0, where, mono, meta);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// View

static void console_spacer(u32 list_id, const char* name, f32 height) {
    // Spacers take the place of the rows that are not drawn, so the content height and the scroll
    // range stay correct.
    UIWidgetDesc d = editor_desc(editor_local_id(name, list_id));
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(height);
    editor_open(&d);
    Lyt__CloseElement();
}

void editor_console_view(EditorConsole* c) {
    if (!c || !c->theme) return;
    // 1. Toolbar and the shown list.
    editor_console_toolbar(c);
    // Refresh runs after the toolbar, so a chip clicked this frame already shapes the list being
    // drawn.
    editor_console_refresh(c, ui_text_field_text(&c->filter));

    // 2-3. The list, kept at its end while it was there.
    Lyt_ElementId list_id = ui_id("ConsoleLog");
    u32 count = c->shown.count;
    Lyt_ScrollContainerData data = Lyt_GetScrollContainerData(list_id);
    f32 scroll_y = data.found ? data.scrollPosition->y : 0.0f;
    f32 visible = data.found ? data.scrollContainerDimensions.height : 0.0f;
    if (data.found) {
        // Scroll positions are negative going down. The list counts as at its end when it is
        // within 1 px of last frame's max_scroll.
        c->at_bottom = -scroll_y >= c->max_scroll - 1.0f;
        // The content height is the rows plus 12 for the 6 px top and bottom padding, minus the
        // visible height. Example: 10 rows of 20 px in 150 px visible give 62, so a following list
        // is pinned at -62.
        f32 range = (f32)count * CONSOLE_ROW_H + 12.0f - visible;
        if (range < 0) range = 0;
        if (c->at_bottom) {
            scroll_y = -range;
            // The position is written back into the container so that next frame's read agrees
            // with it.
            data.scrollPosition->y = scroll_y;
        }
        c->max_scroll = range;
    } else {
        // Not laid out yet: its height is unknown, so a range taken now would be the whole content
        // and the next frame, at scroll 0, would find the list off its end and stop following.
        c->at_bottom = 1;
        c->max_scroll = 0;
    }

    UIWidgetDesc list = editor_desc(list_id);
    list.sizing.width = editor_grow();
    list.sizing.height = editor_grow();
    list.padding.top = list.padding.bottom = 6;
    list.layoutDirection = LYT_TOP_TO_BOTTOM;
    list.clip.horizontal = list.clip.vertical = 1;
    list.clip.fitChildrenX = 1;
    list.clip.childOffset = Lyt_Vector2{0, scroll_y};
    editor_open(&list);

    // 4. Virtual rows.
    i64 first = (i64)(-scroll_y / CONSOLE_ROW_H) - 4;
    if (first < 0) first = 0;
    if (first > (i64)count) first = count;
    i64 last = KX_MIN(first + (i64)(visible / CONSOLE_ROW_H) + 10, (i64)count);
    // The top spacer is first rows tall, so the drawn rows land at their true offsets.
    if (first > 0) console_spacer(list_id.id, "vltop", (f32)first * CONSOLE_ROW_H);

    // 5-6. Time zone and the time column.
    i64 tz = editor_console_tz_offset_ms();
    const char* sample = "00:00:00.000";
    // The column width is measured from the 12-character sample, so every time cell has the same
    // width. Without a UI system it falls back to 84.
    f32 time_width = c->ui ? editor_measure(c->ui, c->theme->font_mono, sample, 12, 11.5f) + 1.0f : 84.0f;

    // 7. The rows.
    for (i64 i = first; i < last; ++i) {
        EditorLogLine line;
        // A line the capture no longer returns still gets a blank row of full height, so the rows
        // below it keep their positions.
        if (!editor_log_capture_get(c->capture, editor_console_shown_at(c, (u32)i), &line)) {
            UIWidgetDesc gone = editor_desc(Lyt__HashString(editor_lit("ConsoleGone"), (u32)i, CONSOLE_SEED));
            gone.sizing.width = editor_grow();
            gone.sizing.height = editor_fixed(CONSOLE_ROW_H);
            editor_open(&gone);
            Lyt__CloseElement();
            continue;
        }
        // The file and message are copied into frame memory, so the text handed to the layout does
        // not point into the capture's storage.
        Lyt_String file = console_frame_text(line.file, line.file_length);
        Lyt_String message = console_frame_text(line.message, line.message_length);
        line.file = file.chars;
        line.file_length = (u32)file.length;
        line.message = message.chars;
        line.message_length = (u32)message.length;
        editor_console_row(c, &line, tz, time_width, (u32)i);
    }
    // The bottom spacer stands in for the rows past last.
    if (last < (i64)count) console_spacer(list_id.id, "vlbot", (f32)(count - last) * CONSOLE_ROW_H);
    Lyt__CloseElement();
}
