// Platform text-input client: the field seen in UTF-16 units by an on-screen keyboard or an input
// method, with its composition (marked) range and the screen rectangles of its characters. The
// geometry answers from the snapshot the widget stored in the field at its last pass.
//
// A password field is served as its mask: one "*" unit per code point, so that no text-input
// service ever reads the secret; indices then count code points.
#include "engine/ui/ui_text_field.h"

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"

// File-wide hook table, zero-initialised, so every wrapper below does nothing, and active reports
// false, until hooks are installed.
static UITextInputHooks ui_tf_input_hooks;

// A null argument resets the table to empty rather than keeping the old hooks.
void ui_text_field_set_input_hooks(const UITextInputHooks* hooks) { ui_tf_input_hooks = hooks ? *hooks : UITextInputHooks{}; }

void ui_text_input_begin(const UITextInputClient* client) {
    if (ui_tf_input_hooks.begin) ui_tf_input_hooks.begin(client);
}
void ui_text_input_end(void) {
    if (ui_tf_input_hooks.end) ui_tf_input_hooks.end();
}
b32 ui_text_input_active(void) { return ui_tf_input_hooks.active ? ui_tf_input_hooks.active() != 0 : false; }
void ui_text_input_update(void) {
    if (ui_tf_input_hooks.update) ui_tf_input_hooks.update();
}

// Byte position -> UTF-16 index, and back (an index past the end gives the text's end).
static u32 ui_tf_index_of(const UITextField* f, u32 byte) {
    // Clamping here is what makes a byte past the end map to the index of the text's end.
    if (byte > (u32)f->length) byte = (u32)f->length;
    // The mask has one "*" per code point, so the index is the code point count of the prefix: "é"
    // (2 bytes) followed by "a" gives index 2 at byte 3.
    if (f->password) return utf8_count_codepoints_len(f->data, byte);
    // Otherwise the index is in UTF-16 units: a 4-byte UTF-8 code point counts as 2 units, a 1- to
    // 3-byte one as 1.
    return utf16_index_from_utf8(f->data, (u32)f->length, byte);
}

static u32 ui_tf_byte_of(const UITextField* f, u32 index) {
    if (!f->password) return utf8_offset_from_utf16(f->data, (u32)f->length, index);
    // Password fields walk code points from the start, one decode per index, and stop at the
    // text's end, so an oversized index yields the length.
    u32 p = 0;
    for (u32 i = 0; i < index && p < (u32)f->length; ++i) {
        u32 cp;
        p += utf8_decode_at(f->data, (u32)f->length, p, &cp);
    }
    return p;
}

// The length in the client's units is the index of the end byte.
u32 ui_text_field_input_length(UITextField* f) { return ui_tf_index_of(f, (u32)f->length); }

// The ends may arrive in either order. The UTF-16 copy is made from the displayed range rather
// than the raw bytes, and a null buffer is passed on with capacity zero.
u32 ui_text_field_input_text(UITextField* f, u32 start, u32 end, u16* buffer, u32 capacity) {
    u32 a = ui_tf_byte_of(f, KX_MIN(start, end));
    u32 b = ui_tf_byte_of(f, KX_MAX(start, end));
    Lyt_String s = ui_text_field_display_range(f, a, b);
    return utf8_to_utf16(s.chars, (u32)s.length, buffer, buffer ? capacity : 0);
}

// The UTF-16 text as UTF-8 in scratch memory other than the field's own arena; returns the bytes.
static char* ui_tf_to_utf8(Arena* scratch, const u16* text, u32 count, u32* out_n) {
    // No UTF-16 unit expands to more than 3 UTF-8 bytes, and a surrogate pair to 4, so count*4
    // bytes plus one always hold the conversion.
    u64 cap = (u64)count * 4 + 1;
    char* bytes = (char*)arena_alloc(scratch, cap, 16, 0);
    *out_n = count ? utf16_to_utf8(text, count, bytes, (u32)cap) : 0;
    return bytes;
}

// Replaces the given index range with the text. On success the caret lands after the inserted text
// and both the selection and any composition are cleared; on failure (negative end) the field's
// caret, selection and marked range are left untouched.
void ui_text_field_input_insert(UITextField* f, u32 start, u32 end, const u16* text, u32 count) {
    u32 a = ui_tf_byte_of(f, KX_MIN(start, end));
    u32 b = ui_tf_byte_of(f, KX_MAX(start, end));
    u32 n;
    TempScope scope;
    Arena* scratch = tctx_scratch(f->allocator);
    temp_begin(&scope, scratch);
    char* bytes = ui_tf_to_utf8(scratch, text, count, &n);
    i32 end_pos = ui_text_field_replace_bytes(f, (i32)a, (i32)b, bytes, n);
    // The scratch scope can end before the state update because the converted bytes are no longer
    // read after the replace.
    temp_end(&scope);
    if (end_pos < 0) return;
    f->caret = end_pos;
    f->anchor = -1;
    f->marked_start = -1;
    f->marked_end = -1;
}

void ui_text_field_input_selected_range(UITextField* f, u32* out_start, u32* out_end) {
    // With no selection both ends report the caret.
    u32 lo = (u32)f->caret, hi = (u32)f->caret;
    if (ui_text_field_has_selection(f)) {
        lo = (u32)ui_text_field_selection_start(f);
        hi = (u32)ui_text_field_selection_end(f);
    }
    if (out_start) *out_start = ui_tf_index_of(f, lo);
    if (out_end) *out_end = ui_tf_index_of(f, hi);
}

// The caret goes to end and the anchor to start, so start greater than end leaves the caret before
// the anchor; equal ends collapse the selection. The marked range is not touched.
void ui_text_field_input_set_selected(UITextField* f, u32 start, u32 end) {
    u32 a = ui_tf_byte_of(f, start);
    u32 b = ui_tf_byte_of(f, end);
    f->caret = (i32)b;
    f->anchor = a == b ? -1 : (i32)a;
}

// The new composition replaces the current marked range, otherwise the selection, otherwise it is
// inserted at the caret. sel_start and sel_end are UTF-16 offsets inside the new text, not in the
// field.
void ui_text_field_input_set_marked(UITextField* f, const u16* text, u32 count, u32 sel_start, u32 sel_end) {
    i32 a, b;
    // A marked range counts only when it is non-empty.
    if (f->marked_start >= 0 && f->marked_end > f->marked_start) {
        a = f->marked_start;
        b = f->marked_end;
    } else if (f->anchor >= 0) {
        a = KX_MIN(f->caret, f->anchor);
        b = KX_MAX(f->caret, f->anchor);
    } else {
        a = b = f->caret;
    }
    // Unlike insert, the scope stays open until the end because the selection offsets are
    // converted within the new bytes below.
    Arena* scratch = tctx_scratch(f->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32 n;
    char* bytes = ui_tf_to_utf8(scratch, text, count, &n);
    i32 end_pos = ui_text_field_replace_bytes(f, a, b, bytes, n);
    if (end_pos >= 0) {
        // The replace returns the end of the inserted bytes, so the composition starts n bytes
        // earlier.
        i32 s = end_pos - (i32)n;
        // Empty text ends the composition while still deleting what it covered.
        if (count) {
            f->marked_start = s;
            f->marked_end = s + (i32)n;
        } else {
            f->marked_start = -1;
            f->marked_end = -1;
        }
        // Offsets are resolved within the new text: for "か" (3 bytes) with sel_end 1 the caret
        // goes 3 bytes past s.
        u32 sel_e = utf8_offset_from_utf16(bytes, n, sel_end);
        f->caret = s + (i32)sel_e;
        f->anchor = sel_start == sel_end ? -1 : s + (i32)utf8_offset_from_utf16(bytes, n, sel_start);
    }
    temp_end(&scope);
}

b32 ui_text_field_input_marked_range(UITextField* f, u32* out_start, u32* out_end) {
    // Outputs are left unwritten when there is no marked range.
    if (!(f->marked_start >= 0 && f->marked_end > f->marked_start)) return false;
    if (out_start) *out_start = ui_tf_index_of(f, (u32)f->marked_start);
    if (out_end) *out_end = ui_tf_index_of(f, (u32)f->marked_end);
    return true;
}

// Resetting only the start is enough, because every test of the range requires marked_start >= 0;
// the text itself stays.
void ui_text_field_input_unmark(UITextField* f) { f->marked_start = -1; }

// Content x to window x: add the field's origin, then subtract the horizontal scroll.
static f32 ui_tf_window_x(const UITextField* f, f32 x) { return x + f->origin_x - f->scroll_x; }
static f32 ui_tf_window_y(const UITextField* f, u32 line) { return (f32)line * f->line_height + f->origin_y - f->scroll_y; }

// Without the stored UI snapshot the rectangle is all zero. Otherwise it is a 2-wide bar, one line
// high, at the located position.
UITextInputRect ui_text_field_input_caret_rect(UITextField* f, u32 index) {
    if (!f->ui) return UITextInputRect{};
    u32 line;
    f32 x;
    ui_text_field_locate(f, f->ui, f->font, f->font_size, (i32)ui_tf_byte_of(f, index), &line, &x);
    return UITextInputRect{ui_tf_window_x(f, x), ui_tf_window_y(f, line), 2.0f, f->line_height};
}

u32 ui_text_field_input_rects(UITextField* f, u32 start, u32 end, UITextInputRect* out, u32 capacity) {
    if (!f->ui || capacity == 0 || !out) return 0;
    u32 a = ui_tf_byte_of(f, start), b = ui_tf_byte_of(f, end);
    u32 lo = KX_MIN(a, b), hi = KX_MAX(a, b);
    u32 lo_line, hi_line;
    f32 lo_x, hi_x;
    ui_text_field_locate(f, f->ui, f->font, f->font_size, (i32)lo, &lo_line, &lo_x);
    ui_text_field_locate(f, f->ui, f->font, f->font_size, (i32)hi, &hi_line, &hi_x);
    u32 written = 0;
    for (u32 line = lo_line; line <= hi_line && written < capacity && line < f->line_count; ++line) {
        const UITextFieldLine& l = f->lines[line];
        f32 x0 = line == lo_line ? lo_x : l.x_offset;
        f32 x1 = line == hi_line ? hi_x : l.x_offset + l.width;
        if (x1 - x0 > 0.0f) out[written++] = UITextInputRect{ui_tf_window_x(f, x0), ui_tf_window_y(f, line), x1 - x0, f->line_height};
    }
    return written;
}

// Only the first non-empty piece is kept; the result is all zero when there is none.
UITextInputRect ui_text_field_input_first_rect(UITextField* f, u32 start, u32 end) {
    UITextInputRect r = {};
    ui_text_field_input_rects(f, start, end, &r, 1);
    return r;
}

// Undoes the window transform, then clamps a negative hit to position 0.
u32 ui_text_field_input_index_at(UITextField* f, f32 x, f32 y) {
    if (!f->ui) return 0;
    i32 p = ui_text_field_hit_xy(f, f->ui, f->font, f->font_size, x - f->origin_x + f->scroll_x, y - f->origin_y + f->scroll_y,
                                 f->line_height);
    return ui_tf_index_of(f, (u32)KX_MAX(p, 0));
}

// The client's password flag is stored apart from f->password, which alone decides whether indices
// count mask code points.
UITextInputClient ui_text_field_input_client(UITextField* f, u32 hint0, u32 hint1, u32 hint2, u32 hint3, b32 password,
                                             b32 multiline) {
    UITextInputClient c = {};
    c.field = f;
    c.length = ui_text_field_input_length;
    c.text = ui_text_field_input_text;
    c.insert = ui_text_field_input_insert;
    c.selected_range = ui_text_field_input_selected_range;
    c.set_selected = ui_text_field_input_set_selected;
    c.set_marked = ui_text_field_input_set_marked;
    c.marked_range = ui_text_field_input_marked_range;
    c.unmark = ui_text_field_input_unmark;
    c.caret_rect = ui_text_field_input_caret_rect;
    c.first_rect = ui_text_field_input_first_rect;
    c.rects = ui_text_field_input_rects;
    c.index_at = ui_text_field_input_index_at;
    c.input_hint0 = hint0;
    c.input_hint1 = hint1;
    c.input_hint2 = hint2;
    c.input_hint3 = hint3;
    c.password = password ? 1u : 0u;
    c.multiline = multiline ? 1u : 0u;
    return c;
}
