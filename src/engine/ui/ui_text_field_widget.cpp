// Text field widget: the framed box with the text or a placeholder, the selection, the composition
// underline, the blinking caret, the selection handles and the context menu; focus, pointer and
// keyboard handling, layout and scrolling, and the platform text input.
#include <math.h>
#include <string.h>

#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_field.h"
#include "engine/ui/ui_widget.h"
#include "os/os_desktop.h"
#include "lib/memory.h"

// Fallback menu size, used to place the context menu until Lyt_GetElementData finds its laid-out
// box from an earlier frame. After that, the real width and height replace these values.
static const f32 UI_TF_MENU_DEFAULT_W = 160.0f;
static const f32 UI_TF_MENU_DEFAULT_H = 40.0f;

// An all-zero color counts as "not given", so a zero-initialized descriptor picks up the defaults.
// As a result, fully transparent black falls back to the default too.
static b32 ui_tf_color_unset(const Lyt_Color& c) { return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f && c.a == 0.0f; }
static Lyt_Color ui_tf_color(const Lyt_Color& c, Lyt_Color fallback) { return ui_tf_color_unset(c) ? fallback : c; }

// Builds a layout id from a fixed name, an index and the field's id as the seed. Each field's
// sub-elements (box, row, lines, handles, menu) get ids that are distinct per field and stable
// across frames, which is what lets the next call read back their previous boxes.
static Lyt_ElementId ui_tf_id(const char* name, u32 index, u32 seed) {
    return Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, index, seed);
}

static Lyt_SizingAxis ui_tf_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }
static Lyt_SizingAxis ui_tf_grow() { return Lyt_SizingAxis{0, 0, LYT_SIZING_GROW}; }

// Caret opacity over a one-second cycle of blink_time: solid up to 0.4, fading linearly to zero by
// 0.5, hidden until 0.9, then fading back in by 1.0. Example: t = 0.45 gives 1 - 0.05 * 10 = 0.5.
// The caret stays solid while the pointer is down or a long press is active.
f32 ui_text_field_blink_alpha(const UITextField* f) {
    if (f->pointer_down || f->long_press) return 1.0f;
    const f32 t = f->blink_time;
    if (t < 0.4f) return 1.0f;
    if (t < 0.5f) return 1.0f - (t - 0.4f) * 10.0f;
    if (t < 0.9f) return 0.0f;
    return (t - 0.9f) * 10.0f;
}

// Writes the menu labels in display order and returns their count; out needs room for four. Cut
// and Copy appear only for a selection in a non-password field, and Paste always appears. Select
// All appears unless the text is empty or the selection already spans [0, length).
// ui_text_field_menu dispatches on these exact strings.
u32 ui_text_field_menu_entries(const UITextField* f, const char** out) {
    u32 n = 0;
    const b32 sel = ui_text_field_has_selection(f);
    if (sel && !f->password) {
        out[n++] = "Cut";
        out[n++] = "Copy";
    }
    out[n++] = "Paste";
    const b32 whole = sel && ui_text_field_selection_start(f) == 0 && ui_text_field_selection_end(f) == f->length;
    if (f->length != 0 && !whole) out[n++] = "Select All";
    return n;
}

// What one call works with: the resolved options and the previous layout's boxes.
struct UITfFrame {
    UISystem* ui;
    const InputSystem* input;
    UITextField* f;
    u32 id;
    UIFontHandle font;
    u16 font_id;
    f32 size;
    f32 L;          // line height
    f32 natural_L;  // the font's line height
    // Previous layout's box of the "wui_tf_row" element, in window coordinates. It is all zeros
    // when the row has not been found.
    Lyt_BoundingBox row;
    // Offset of the content element inside the row. text_y is the negated vertical scroll for
    // multiline, and the vertical centering offset otherwise.
    f32 text_x, text_y;
    b32 multiline;
    Lyt_Color text_color, caret_color, selection_color;
    f32 letter_spacing;
};

// Text config with the frame's font, line height and letter spacing, no wrapping, and the size
// truncated to a whole number. The stored copy is returned, so callers can still adjust it (the
// placeholder sets wrap and alignment) before opening the text element.
static Lyt_TextElementConfig* ui_tf_text_config(const UITfFrame& w, Lyt_Color color, f32 size) {
    Lyt_TextElementConfig c = {};
    c.textColor = color;
    c.fontId = w.font_id;
    c.fontSize = truncf(size);
    c.letterSpacing = w.letter_spacing;
    c.lineHeight = w.L;
    c.wrapMode = LYT_TEXT_WRAP_NONE;
    return Lyt__StoreTextElementConfig(&c);
}

// A floating element attached to the element being declared (the row), clipped with it.
static void ui_tf_float_rect(Lyt_ElementId id, f32 x, f32 y, f32 w, f32 h, i16 z, Lyt_Color fill, f32 radius) {
    Lyt__OpenElement();
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = ui_tf_fixed(w);
    d.sizing.height = ui_tf_fixed(h);
    d.backgroundColor = fill;
    d.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    d.floating.attachTo = LYT_ATTACH_TO_PARENT;
    d.floating.clipTo = 1;
    d.floating.zIndex = z;
    // Offsets are relative to the row, so callers subtract scroll_x and add text_y themselves to
    // follow the scrolled content.
    d.floating.offset = Lyt_Vector2{x, y};
    d.floating.pointerCaptureMode = 1;
    ui_widget_submit(&d);
    Lyt__CloseElement();
}

// Per-line spans of [a, b): calls back (line, x0, x1) for spans of positive width.
template <typename Fn>
static void ui_tf_spans(UITfFrame& w, i32 a, i32 b, Fn fn) {
    UITextField* f = w.f;
    u32 la, lb;
    f32 xa, xb;
    ui_text_field_locate(f, w.ui, w.font, w.size, a, &la, &xa);
    ui_text_field_locate(f, w.ui, w.font, w.size, b, &lb, &xb);
    for (u32 line = la; line <= lb && line < f->line_count; ++line) {
        const UITextFieldLine& l = f->lines[line];
        f32 x0 = line == la ? xa : l.x_offset;
        f32 x1 = line == lb ? xb : l.x_offset + l.width;
        if (x1 - x0 > 0.0f) fn(line, x0, x1);
    }
}

// Declares the in-row overlays in z order: selection rectangles (z 1), a 2-unit underline under
// the marked composition range, and the caret (z 2). The caret is skipped while a selection
// exists, which also freezes its blink timer.
static void ui_tf_declare_overlays(UITfFrame& w, f32 dt) {
    UITextField* f = w.f;
    if (ui_text_field_has_selection(f)) {
        ui_tf_spans(w, ui_text_field_selection_start(f), ui_text_field_selection_end(f), [&](u32 line, f32 x0, f32 x1) {
            ui_tf_float_rect(ui_tf_id("wui_tf_sel", line, w.id), x0 - f->scroll_x, (f32)line * w.L + w.text_y, x1 - x0, w.L, 1,
                             w.selection_color, 2.0f);
        });
    }
    // A negative marked_start means there is no composition in progress.
    if (f->marked_start >= 0 && f->marked_start < f->marked_end) {
        ui_tf_spans(w, f->marked_start, f->marked_end, [&](u32 line, f32 x0, f32 x1) {
            ui_tf_float_rect(ui_tf_id("wui_tf_mark", line, w.id), x0 - f->scroll_x, (f32)line * w.L + w.text_y + w.L - 2.0f,
                             x1 - x0, 2.0f, 1, w.text_color, 0.0f);
        });
    }
    if (ui_text_field_has_selection(f)) return;
    // Moving the caret restarts the cycle at full opacity, so the caret is visible right after
    // typing or arrow keys.
    if (f->caret != f->blink_caret) {
        f->blink_time = 0.0f;
        f->blink_caret = f->caret;
    }
    f->blink_time += dt;
    // Subtracting rather than zeroing keeps blink_time in [0, 1) without losing the phase.
    if (f->blink_time >= 1.0f) f->blink_time -= 1.0f;
    const f32 alpha = ui_text_field_blink_alpha(f);
    // The negated comparison also skips drawing when alpha is NaN.
    if (!(alpha > 0.01f)) return;
    u32 line;
    f32 x;
    ui_text_field_locate(f, w.ui, w.font, w.size, f->caret, &line, &x);
    Lyt_Color c = w.caret_color;
    // Color channels are on a 0–255 scale, so the blink fraction is scaled to that range.
    c.a = truncf(alpha * 255.0f);
    // The caret is as tall as the font's natural line and is centered in L. Example: L = 30 and
    // natural_L = 20 put it 5 units below the line top.
    ui_tf_float_rect(ui_tf_id("wui_tf_caret", 0, w.id), x - f->scroll_x, (f32)line * w.L + w.text_y + (w.L - w.natural_L) * 0.5f,
                     2.0f, w.natural_L, 2, c, 0.0f);
}

// Like ui_tf_float_rect but attached to the root, in window coordinates, at z 30 and without
// clipping, so handles can reach outside the field.
static void ui_tf_root_rect(Lyt_ElementId id, f32 x, f32 y, f32 w, f32 h, f32 radius, Lyt_Color fill) {
    Lyt__OpenElement();
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = ui_tf_fixed(w);
    d.sizing.height = ui_tf_fixed(h);
    d.backgroundColor = fill;
    d.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.zIndex = 30;
    d.floating.offset = Lyt_Vector2{x, y};
    d.floating.pointerCaptureMode = 1;
    ui_widget_submit(&d);
    Lyt__CloseElement();
}

// Window position of a byte position: x, and the top of its line.
static void ui_tf_window_pos(UITfFrame& w, i32 pos, f32* x, f32* top, u32* line_out) {
    u32 line;
    f32 lx;
    // Uses the row box from the previous layout, so the result follows that frame's position of
    // the field.
    ui_text_field_locate(w.f, w.ui, w.font, w.size, pos, &line, &lx);
    *x = w.row.x - w.f->scroll_x + lx;
    *top = w.row.y + w.text_y + (f32)line * w.L;
    if (line_out) *line_out = line;
}

// Both ends of the selection get a 2-wide bar one line tall and a 12×12 knob whose radius of 6
// makes it round. The start knob sits above its bar and the end knob below its bar. Example: start
// x 100, top 40 gives the bar at (99, 40) and the knob at (94, 28).
static void ui_tf_declare_handles(UITfFrame& w) {
    f32 s, ts, e, te;
    ui_tf_window_pos(w, ui_text_field_selection_start(w.f), &s, &ts, nullptr);
    ui_tf_window_pos(w, ui_text_field_selection_end(w.f), &e, &te, nullptr);
    ui_tf_root_rect(ui_tf_id("wui_tf_h", 0, w.id), s - 1.0f, ts, 2.0f, w.L, 0.0f, w.caret_color);
    ui_tf_root_rect(ui_tf_id("wui_tf_h", 1, w.id), s - 6.0f, ts - 12.0f, 12.0f, 12.0f, 6.0f, w.caret_color);
    ui_tf_root_rect(ui_tf_id("wui_tf_h", 2, w.id), e - 1.0f, te, 2.0f, w.L, 0.0f, w.caret_color);
    ui_tf_root_rect(ui_tf_id("wui_tf_h", 3, w.id), e - 6.0f, te + w.L, 12.0f, 12.0f, 6.0f, w.caret_color);
}

// The context menu; true when one of its entries changed the text.
static b32 ui_text_field_menu(UITfFrame& w) {
    UITextField* f = w.f;
    const char* entries[4];
    const u32 n = ui_text_field_menu_entries(f, entries);
    const b32 sel = ui_text_field_has_selection(f);

    // The menu anchors at the caret, or, with a selection, at the horizontal midpoint of anchor
    // and caret and the higher of their two line tops.
    f32 ax, top;
    if (!sel) {
        ui_tf_window_pos(w, f->caret, &ax, &top, nullptr);
    } else {
        f32 x0, t0, x1, t1;
        ui_tf_window_pos(w, f->anchor, &x0, &t0, nullptr);
        ui_tf_window_pos(w, f->caret, &x1, &t1, nullptr);
        ax = (x0 + x1) * 0.5f;
        top = fminf(t0, t1);
    }
    const Lyt_ElementId menu_id = ui_tf_id("wui_tf_menu", 0, w.id);
    Lyt_ElementData box = Lyt_GetElementData(menu_id);
    const f32 mw = box.found ? box.boundingBox.width : UI_TF_MENU_DEFAULT_W;
    const f32 mh = box.found ? box.boundingBox.height : UI_TF_MENU_DEFAULT_H;
    // The menu goes 10 units above the anchor line. If that leaves under 10 units to the window
    // top, it flips to 10 units below the line.
    f32 y = top - 10.0f - mh;
    if (y < 10.0f) y = top + w.L + 10.0f;
    // Centers the menu on the anchor, clamped to keep a 10-unit margin at both window edges.
    // Example: mw 160 and ax 50 give cx = max(50, 90) = 90, so the left edge lands at 10.
    f32 cx = fmaxf(ax, mw * 0.5f + 10.0f);
    cx = fminf(cx, (f32)w.ui->width - 10.0f - mw * 0.5f);

    Lyt__OpenElement();
    UIWidgetDesc d = {};
    d.id = menu_id;
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    d.childGap = 2;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    d.padding = Lyt_Padding{4, 4, 4, 4};
    d.backgroundColor = Lyt_Color{44, 44, 52, 245};
    d.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    d.border.color = Lyt_Color{90, 90, 110, 255};
    d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.zIndex = 50;
    d.floating.offset = Lyt_Vector2{cx - mw * 0.5f, y};
    ui_widget_submit(&d);

    const b32 pressed = w.input && w.input->keys[KX_KEY_MOUSE_LEFT].pressed;
    b32 changed = false;
    for (u32 i = 0; i < n; ++i) {
        const Lyt_ElementId bid = ui_tf_id("wui_tf_mbtn", i, w.id);
        // An entry runs on the frame the left button is pressed while the pointer is over its
        // button.
        const b32 run = pressed && Lyt_PointerOver(bid);
        Lyt__OpenElement();
        UIWidgetDesc b = {};
        b.id = bid;
        b.padding = Lyt_Padding{12, 12, 7, 7};
        b.cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
        ui_widget_submit(&b);
        Lyt__OpenTextElement(Lyt_String{1, (i32)strlen(entries[i]), entries[i]}, ui_tf_text_config(w, Lyt_Color{235, 235, 240, 255}, 15.0f));
        Lyt__CloseElement();
        if (!run) continue;
        if (!strcmp(entries[i], "Cut") || !strcmp(entries[i], "Copy")) {
            i32 lo = ui_text_field_selection_start(f), hi = ui_text_field_selection_end(f);
            os_clipboard_set_text(f->data + lo, (u32)(hi - lo));
            // Cut and Copy share the copy step; the second letter tells them apart.
            if (entries[i][1] == 'u') {
                ui_text_field_delete_selection(f);
                changed = true;
            }
            f->menu_open = 0;
        } else if (!strcmp(entries[i], "Paste")) {
            if (ui_text_field_paste(f, nullptr, 0)) changed = true;
            f->menu_open = 0;
        } else {
            f->anchor = 0;
            f->caret = f->length;
        }
    }
    // Closes the menu element opened above, after all of its buttons.
    Lyt__CloseElement();
    return changed;
}

// ui_tf_leave undoes both steps, blurring the field and ending platform text input.
static void ui_tf_take_focus(UITextField* f, u32 id, const UITextFieldDesc& d) {
    ui_text_field_focus(f, id);
    UITextInputClient client =
        ui_text_field_input_client(f, d.input_hint0, d.input_hint1, d.input_hint2, d.input_hint3, d.password, d.multiline);
    ui_text_input_begin(&client);
}

static void ui_tf_leave(UITextField* f) {
    ui_text_field_blur(f);
    ui_text_input_end();
}

// Immediate-mode entry point, called once per frame per field with a persistent UITextField. It
// reads the previous layout's boxes, updates focus, caret, text and scroll from input, then
// declares this frame's elements. It reports changed when the text was edited, submitted when
// Enter was pressed in a single-line field, and height as line_count times the line height.
UITextFieldResult ui_text_field(UISystem* ui, const InputSystem* input, f32 dt, UITextField* f, u32 id,
                                const UITextFieldDesc* desc) {
    UITextFieldResult result = {};
    if (!ui || !f) return result;
    const UITextFieldDesc zero = {};
    // A null descriptor means every option takes its default.
    const UITextFieldDesc& d = desc ? *desc : zero;

    // 1. Options.
    UITfFrame w = {};
    w.ui = ui;
    w.input = input;
    w.f = f;
    w.id = id;
    w.size = d.size > 0.0f ? d.size : 17.0f;
    w.multiline = d.multiline;
    w.letter_spacing = d.letter_spacing;
    w.text_color = ui_tf_color(d.text_color, Lyt_Color{235, 235, 240, 255});
    w.caret_color = ui_tf_color(d.caret_color, Lyt_Color{0, 122, 255, 255});
    w.selection_color = ui_tf_color(d.selection_color, Lyt_Color{0, 122, 255, 90});
    const f32 height = d.height > 0.0f ? d.height : 44.0f;
    const f32 radius = d.radius > 0.0f ? d.radius : 10.0f;
    const f32 pad_x = d.padding_x > 0.0f ? truncf(d.padding_x) : 12.0f;
    const f32 pad_y = d.padding_y > 0.0f ? truncf(d.padding_y) : 0.0f;
    // align 1 centers and 2 right-aligns, anything else left-aligns. It becomes a fraction of the
    // free width used for line offsets.
    const f32 align = d.align == 1 ? 0.5f : (d.align == 2 ? 1.0f : 0.0f);
    // Snapshot compared in step 15 to decide whether the platform input needs an update.
    const i32 length0 = f->length, caret0 = f->caret, anchor0 = f->anchor;

    // 2. The previous layout's boxes.
    Lyt_ElementData row = Lyt_GetElementData(ui_tf_id("wui_tf_row", 0, id));
    w.row = row.found ? row.boundingBox : Lyt_BoundingBox{};
    Lyt_ElementData menu = Lyt_GetElementData(ui_tf_id("wui_tf_menu", 0, id));
    b32 over_menu = false;
    // The pointer is tested against the open menu's last box, so a click on the menu neither blurs
    // the field nor moves the caret.
    if (menu.found && input && f->menu_open) {
        const Lyt_BoundingBox& m = menu.boundingBox;
        over_menu = input->mouse_x >= m.x && input->mouse_x <= m.x + m.width && input->mouse_y >= m.y &&
                    input->mouse_y <= m.y + m.height;
    }

    // 3. Font: the given handle, else the UI's default font (font families are not built yet).
    w.font = (d.font >> 32) ? d.font : 0;
    w.font_id = (u16)((w.font >> 32) ? (w.font & 0x7FFFu) : 0u);

    // 4. Line heights.
    const f32 em = ui_text_field_font_line_height_em(ui, w.font);
    // Falls back to 1.2 times the size when the font reports no line height.
    w.natural_L = em * w.size > 0.0f ? em * w.size : 1.2f * w.size;
    w.L = d.line_height > 0.0f ? d.line_height : w.natural_L;

    // 5-6. Field settings and the line layout.
    f->password = d.password;
    f->letter_spacing = d.letter_spacing;
    f->align = align;
    f->content_width = w.row.width;
    // The first call allocates room for eight lines from the field's allocator and records that
    // allocator as the owner of the line array.
    if (!f->lines) {
        f->line_allocator = f->allocator;
        f->lines = (UITextFieldLine*)allocator_alloc(f->allocator, sizeof(UITextFieldLine) * 8, 16, 1);
        f->line_capacity = 8;
    }
    UITextFieldMeasureCtx mctx = {f, ui, w.font, w.size};
    // Wraps at the previous row width only in multiline mode. A single-line field gets a wrap
    // width of 0.
    ui_text_break_lines(f->data, (u32)f->length, w.multiline ? w.row.width : 0.0f, w.multiline, ui_text_field_measure_cb, &mctx, f);
    // Alignment offset per line, clamped at zero for lines wider than the content. Example:
    // content width 200, line width 80, align 0.5 give 60.
    for (u32 i = 0; i < f->line_count; ++i) f->lines[i].x_offset = fmaxf(0.0f, (f->content_width - f->lines[i].width) * align);
    result.height = (f32)f->line_count * w.L;

    // 7. Snapshot for the text-input client.
    f->origin_x = w.row.x;
    // For a single line, the text is centered vertically in the row. Example: row height 44 and L
    // 20 put the origin 12 below the row top.
    f->origin_y = w.row.y + ((!w.multiline && w.row.height > w.L) ? (w.row.height - w.L) * 0.5f : 0.0f);
    f->line_height = w.L;
    f->font_size = w.size;
    f->ui = ui;
    f->font = w.font;

    // 8. Focus.
    b32 focused = id != 0 && f->focus_id == id;
    // Focus is dropped when platform text input is no longer active for the field.
    if (focused && !ui_text_input_active()) {
        ui_text_field_blur(f);
        focused = false;
    }
    const Lyt_ElementId box_id = ui_tf_id("wui_tf", 0, id);
    const b32 hovered = input && Lyt_PointerOver(box_id);
    const b32 mouse_pressed = input && input->keys[KX_KEY_MOUSE_LEFT].pressed;
    b32 focused_now = false;
    // d.focus only acts while the field is unfocused, so keeping it set doesn't restart input
    // every frame.
    if (d.focus && !focused) {
        ui_tf_take_focus(f, id, d);
        focused = focused_now = true;
    }
    // A press inside the box focuses the field. A press outside blurs it unless the pointer is
    // over the open menu.
    if (mouse_pressed) {
        if (hovered && !focused) {
            ui_tf_take_focus(f, id, d);
            focused = focused_now = true;
        } else if (!hovered && focused && !over_menu) {
            ui_tf_leave(f);
            focused = false;
        }
    }

    // 9. Pointer and keys.
    if (focused && input) {
        UITextFieldPointer p = {};
        // Pointer position in content coordinates: relative to the row, plus the current scroll.
        p.x = input->mouse_x - w.row.x + f->scroll_x;
        p.y = input->mouse_y - w.row.y + f->scroll_y;
        p.view_w = w.row.width;
        p.view_h = w.row.height;
        // Marked as touch when any touch is active or ended this frame.
        for (const InputTouch& t : input->touches) p.touch = p.touch || t.active || t.ended;
        p.focused_now = focused_now;
        p.shift = input->keys[UI_KEY_LSHIFT].down || input->keys[UI_KEY_RSHIFT].down;
        p.pressed = hovered && !over_menu && mouse_pressed;
        p.down = input->keys[KX_KEY_MOUSE_LEFT].down;
        p.released = input->keys[KX_KEY_MOUSE_LEFT].released;
        p.dt = dt;
        ui_text_field_pointer(f, ui, w.font, w.size, w.L, w.multiline, &p);

        if (input->keys[UI_KEY_ESCAPE].pressed) {
            ui_tf_leave(f);
            focused = false;
        } else {
            if (ui_text_field_keys(f, ui, input, nullptr, 0, dt)) result.changed = true;
            // A focus_id of 0 after key handling means the field lost focus during it, so no Enter
            // handling follows.
            if (f->focus_id == 0) {
                focused = false;  // another field took the keyboard
            } else if (input->keys[UI_KEY_ENTER].pressed) {
                // In multiline, Enter replaces the selection with a newline. In a single line it
                // submits and blurs.
                if (w.multiline) {
                    ui_text_field_delete_selection(f);
                    ui_text_field_insert_codepoint(f, '\n', 0);
                    result.changed = true;
                } else {
                    result.submitted = true;
                    ui_tf_leave(f);
                    focused = false;
                }
            }
        }
    }

    // 10-11. Menu, scrolling and text offsets.
    if (result.changed) f->menu_open = 0;
    const f32 W = w.row.width, H = w.row.height, L = w.L;
    if (focused && w.multiline) {
        u32 line;
        f32 x;
        ui_text_field_locate(f, ui, w.font, w.size, f->caret, &line, &x);
        const f32 top = (f32)line * L;
        // Uses a one-line view when the row has no height yet.
        const f32 V = H > 0.0f ? H : L;
        if (top < f->scroll_y) f->scroll_y = top;
        if (top + L > f->scroll_y + V) f->scroll_y = top + L - V;
        f->scroll_y = fminf(f->scroll_y, fmaxf(0.0f, (f32)f->line_count * L - V));
        if (!(f->scroll_y >= 0.0f)) f->scroll_y = 0.0f;
    } else if (focused && W > 0.0f) {
        ui_text_field_scroll_to_caret(f, ui, w.font, w.size, W);
    }
    w.text_y = w.multiline ? -f->scroll_y : (H - L) * 0.5f;
    // The placeholder shows only in an empty, unfocused field with placeholder text.
    const b32 show_placeholder = f->length == 0 && !focused && d.placeholder.length > 0;
    if (show_placeholder) {
        const f32 pw = ui_text_field_get_measure()(ui, w.font, d.placeholder.chars, (u32)d.placeholder.length, w.size, d.letter_spacing);
        // A single-line placeholder is aligned by its measured width. A multiline placeholder
        // aligns itself through its text config.
        w.text_x = w.multiline ? -f->scroll_x : fmaxf(0.0f, (W - pw) * align) - f->scroll_x;
    } else {
        w.text_x = -f->scroll_x;
        if (!w.multiline && f->line_count > 0) w.text_x += f->lines[0].x_offset;
    }

    // 12-14. Declarations.
    Lyt__OpenElement();
    UIWidgetDesc box = {};
    box.id = box_id;
    box.sizing.width = ui_tf_grow();
    box.sizing.height = ui_tf_fixed(height);
    box.padding = Lyt_Padding{pad_x, pad_x, pad_y, pad_y};
    box.childAlignment.y = LYT_ALIGN_Y_CENTER;
    box.backgroundColor = ui_tf_color(d.background, Lyt_Color{32, 32, 40, 255});
    box.border.color = ui_tf_color(d.border, Lyt_Color{90, 90, 110, 255});
    box.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    box.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    box.clip.horizontal = 1;
    ui_widget_submit(&box);

    Lyt__OpenElement();
    UIWidgetDesc rd = {};
    rd.id = ui_tf_id("wui_tf_row", 0, id);
    rd.sizing.width = ui_tf_grow();
    rd.sizing.height = ui_tf_grow();
    rd.clip.horizontal = 1;
    rd.clip.vertical = 1;
    ui_widget_submit(&rd);

    Lyt__OpenElement();
    UIWidgetDesc cd = {};
    cd.id = ui_tf_id("wui_tf_content", 0, id);
    cd.layoutDirection = LYT_TOP_TO_BOTTOM;
    // The content floats in the row, so scrolling moves it without changing the row's size, and
    // the row clips it.
    cd.floating.attachTo = LYT_ATTACH_TO_PARENT;
    cd.floating.clipTo = 1;
    cd.floating.offset = Lyt_Vector2{w.text_x, w.text_y};
    cd.floating.pointerCaptureMode = 1;
    // Gives the wrapped multiline placeholder a width to wrap and align against.
    if (show_placeholder && w.multiline) cd.sizing.width = ui_tf_fixed(f->content_width);
    ui_widget_submit(&cd);
    if (show_placeholder) {
        Lyt_TextElementConfig* c = ui_tf_text_config(w, ui_tf_color(d.placeholder_color, Lyt_Color{140, 140, 150, 255}), w.size);
        if (w.multiline) {
            c->wrapMode = LYT_TEXT_WRAP_WORDS;
            c->textAlignment = d.align;
        }
        Lyt__OpenTextElement(d.placeholder, c);
    } else if (w.multiline) {
        for (u32 i = 0; i < f->line_count; ++i) {
            const UITextFieldLine& l = f->lines[i];
            Lyt__OpenElement();
            Lyt_ElementDeclaration ld = {};
            ld.id = ui_tf_id("wui_tf_line", i, id);
            ld.sizing.height = ui_tf_fixed(L);
            Lyt__ConfigureOpenElement(ld);
            // A fixed-width spacer puts the line's alignment offset before its text.
            if (l.x_offset > 0.0f) {
                Lyt__OpenElement();
                Lyt_ElementDeclaration sp = {};
                sp.sizing.width = ui_tf_fixed(l.x_offset);
                Lyt__ConfigureOpenElement(sp);
                Lyt__CloseElement();
            }
            Lyt_String s = ui_text_field_display_range(f, l.start, l.end);
            if (s.length > 0) Lyt__OpenTextElement(s, ui_tf_text_config(w, w.text_color, w.size));
            Lyt__CloseElement();
        }
    } else {
        Lyt_String s = ui_text_field_display_range(f, 0, (u32)f->length);
        if (s.length > 0) Lyt__OpenTextElement(s, ui_tf_text_config(w, w.text_color, w.size));
    }
    Lyt__CloseElement();  // content

    // Overlays are declared inside the row after the content, so they clip with it and draw over
    // the text.
    if (focused) ui_tf_declare_overlays(w, dt);
    Lyt__CloseElement();  // row

    // Handles and menu attach to the root and are declared after the row closes but before the box
    // closes.
    if (focused) {
        if (ui_text_field_has_selection(f)) ui_tf_declare_handles(w);
        if (f->menu_open && ui_text_field_menu(w)) result.changed = true;
    }
    Lyt__CloseElement();  // box

    // 15. Tell the platform's text input about the change.
    if (focused && ui_text_input_active() && (f->length != length0 || f->caret != caret0 || f->anchor != anchor0))
        ui_text_input_update();
    return result;
}
