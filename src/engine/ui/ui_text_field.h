// Text fields: the editable UTF-8 text behind the text inputs of the game screens and the editor.
//
// A UITextField is embedded in its owner's state, initialised once with an allocator and then
// handed every frame to the key pass (ui_text_field_keys), the pointer pass (ui_text_field_pointer)
// or the whole widget (ui_text_field), which keep their state from frame to frame in the record.
// The module is split by concern: the model (ui_text_field.cpp), line layout and hit testing
// (ui_text_field_layout.cpp), keys and clipboard (ui_text_field_keys.cpp), pointer selection
// (ui_text_field_pointer.cpp), the platform text-input client (ui_text_field_input.cpp) and the
// widget (ui_text_field_widget.cpp).
//
// Rules for callers:
// - Every position is a byte offset into the UTF-8 text (i32), kept on code point boundaries; the
//   text is not NUL-terminated. UTF-16 appears only in the text-input client.
// - The text, the password mask and the line array live in the field's allocator and are never
//   freed: a field lives as long as that memory. A non-zero max_capacity bounds the text buffer:
//   an edit that would need more is refused (nothing changes).
// - Every edit clamps the positions it is given into [0, length] on code point boundaries.
// - A password field displays one "*" per code point: widths, line breaks and hit tests run on the
//   mask, it never copies or cuts to the clipboard, and the text-input client sees only the mask.
// - Widths are the font module's spaced run measure (ui_measure_text_spaced), the measure text
//   drawing matches; ui_text_field_set_measure replaces it (tests use fixed advances).
// - Main lane only, like the rest of the UI.
#pragma once
#include "engine/ui/lyt.h"
#include "engine/ui/ui_fonts.h"

struct Allocator;
struct UISystem;
struct InputSystem;

// ---------------------------------------------------------------------------------------------
// Model

struct UITextFieldLine {
    u32 start, end;  // byte range; the newline or space it broke at lies outside
    f32 width;       // measured width of the displayed range
    f32 x_offset;    // where the line begins inside the content width
};
static_assert(sizeof(UITextFieldLine) == 16, "a line record is 16 bytes");

struct UITextField {
    u32 focus_id;       // 0: not focused
    u32 claim_pending;  // the next key pass makes the field the UI's keyboard owner
    u32 capacity;
    i32 length;
    u32 max_capacity;  // 0: unbounded
    char* data;
    Allocator* allocator;
    b32 password;
    u32 mask_capacity, mask_length, mask_max_capacity;
    char* mask_data;
    Allocator* mask_allocator;
    f32 letter_spacing;
    f32 align;  // 0 left, 0.5 centre, 1 right
    f32 content_width;
    u32 line_capacity, line_count, line_max_capacity;
    UITextFieldLine* lines;
    Allocator* line_allocator;
    i32 caret;
    i32 anchor;  // -1: none
    b32 pointer_down;
    f32 scroll_x, scroll_y;
    i32 repeat_key;  // -1: none
    f32 repeat_held, repeat_accum;
    i32 marked_start, marked_end;  // -1: none
    f32 blink_time;
    i32 blink_caret;
    i32 click_count;
    f32 click_timer;
    f32 click_x, click_y;
    f32 press_time;
    f32 press_x, press_y;
    b32 press_moved;
    b32 long_press;
    i32 drag_mode;  // 0 none, 1 characters, 2 words, 3 lines, 4 start handle, 5 end handle
    i32 drag_start, drag_end;
    b32 tap_pending;
    b32 menu_at_press;
    b32 focused_at_press;
    f32 handle_dx;
    f32 handle_y;
    b32 loupe_shown;
    f32 loupe_x, loupe_line;
    b32 menu_open;
    UISystem* ui;
    UIFontHandle font;
    f32 origin_x, origin_y;
    f32 line_height;
    f32 font_size;
};

void ui_text_field_init(UITextField* f, Allocator* allocator, u32 capacity);
// false (nothing changed) when max_capacity cannot hold the text.
b32 ui_text_field_set_text(UITextField* f, const char* bytes, u32 length);
Lyt_String ui_text_field_text(const UITextField* f);
void ui_text_field_focus(UITextField* f, u32 id);
void ui_text_field_focus_clear(UITextField* f, u32 id);
void ui_text_field_focus_claim(UITextField* f, UISystem* ui, u32 id);
void ui_text_field_blur(UITextField* f);
b32 ui_text_field_is_focused(const UITextField* f, u32 id);
b32 ui_text_field_has_selection(const UITextField* f);
i32 ui_text_field_selection_start(const UITextField* f);
i32 ui_text_field_selection_end(const UITextField* f);
// false when the byte limit (0: none) or max_capacity refuses it; a surrogate or a value above
// U+10FFFF inserts nothing and succeeds.
b32 ui_text_field_insert_codepoint(UITextField* f, u32 cp, u32 byte_limit);
void ui_text_field_delete_range(UITextField* f, i32 start, i32 end);
void ui_text_field_delete_selection(UITextField* f);
// Replaces [a, b) by n bytes and returns a + n (positions clamped and snapped first); -1 when
// max_capacity refuses the new length (nothing changes).
i32 ui_text_field_replace_bytes(UITextField* f, i32 a, i32 b, const char* bytes, u32 n);
// What is displayed for the byte range: the bytes, or for a password field the mask's "*" run.
Lyt_String ui_text_field_display_range(UITextField* f, u32 start, u32 end);
b32 ui_text_field_is_word_char(const UITextField* f, i32 pos, b32 at);
i32 ui_text_field_word_start(const UITextField* f, i32 pos);
i32 ui_text_field_word_end(const UITextField* f, i32 pos);
u32 utf8_step_back(const char* bytes, u32 length, u32 pos);
u32 utf8_snap_boundary(const char* bytes, u32 length, u32 pos);
b32 ui_text_is_word_codepoint(u32 cp);  // UTF8_INVALID is a separator

// ---------------------------------------------------------------------------------------------
// Layout and hit testing

typedef f32 UITextMeasureFn(UISystem* ui, UIFontHandle font, const char* text, u32 length, f32 size, f32 letter_spacing);
// The width of a text run: ui_measure_text_spaced unless replaced (null restores it).
void ui_text_field_set_measure(UITextMeasureFn* fn);
UITextMeasureFn* ui_text_field_get_measure(void);
// The line height in em of the font (of the UI's default font for handle 0); 0 when it has no
// loaded index.
f32 ui_text_field_font_line_height_em(UISystem* ui, UIFontHandle font);

// Width of `count` bytes starting at `text` (a pointer into the text being broken).
typedef f32 UITextBreakMeasureFn(void* user, const char* text, u32 count);

struct UITextFieldMeasureCtx {
    UITextField* field;
    UISystem* ui;
    UIFontHandle font;
    f32 size;
};

f32 ui_text_field_range_width(UITextField* f, UISystem* ui, UIFontHandle font, u32 start, u32 end, f32 size);
f32 ui_text_field_prefix_width(UITextField* f, UISystem* ui, i32 n, UIFontHandle font, f32 size);
// Fills the field's line array (count reset first). Returns false when the array cannot grow
// (its maximum), keeping the lines made so far.
b32 ui_text_break_lines(const char* text, u32 length, f32 wrap_width, b32 break_at_newline, UITextBreakMeasureFn* measure,
                        void* measure_user, UITextField* lines_of);
f32 ui_text_field_measure_cb(void* ctx, const char* text, u32 count);  // ctx: UITextFieldMeasureCtx
void ui_text_field_locate(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, i32 pos, u32* out_line, f32* out_x);
i32 ui_text_field_hit_range(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, u32 start, u32 end, f32 x);
i32 ui_text_field_hit_x(UITextField* f, UISystem* ui, f32 x, UIFontHandle font, f32 size);
i32 ui_text_field_hit_xy(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 x, f32 y, f32 line_height);
void ui_text_field_scroll_to_caret(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 visible_width);

// ---------------------------------------------------------------------------------------------
// Keys and clipboard

enum {
    UI_KEY_A = 0, UI_KEY_C = 2, UI_KEY_V = 21, UI_KEY_X = 23,
    UI_KEY_LEFT = 50, UI_KEY_RIGHT = 51, UI_KEY_ENTER = 53, UI_KEY_ESCAPE = 54, UI_KEY_BACKSPACE = 56, UI_KEY_DELETE = 57,
    UI_KEY_HOME = 59, UI_KEY_END = 60, UI_KEY_LSHIFT = 63, UI_KEY_RSHIFT = 64, UI_KEY_LCTRL = 65, UI_KEY_RCTRL = 66,
    UI_KEY_LALT = 67, UI_KEY_RALT = 68, UI_KEY_MOUSE_LEFT_BUTTON = 69,
};
enum { UI_TEXT_FIELD_PASTE_BYTES = 8192 };

typedef b32 UITextFilterFn(u32 cp);
b32 ui_text_field_default_filter(u32 cp);
// The frame's keyboard pass for the focused field; true when the text changed.
b32 ui_text_field_keys(UITextField* f, UISystem* ui, const InputSystem* input, UITextFilterFn* filter, u32 byte_limit, f32 dt);
// Replaces the selection by the clipboard's text (8191 bytes at most), code point by code point
// through the filter (null: every code point) until the byte limit refuses one; true when the text
// changed. An empty clipboard changes nothing.
b32 ui_text_field_paste(UITextField* f, UITextFilterFn* filter, u32 byte_limit);

// ---------------------------------------------------------------------------------------------
// Pointer selection

struct UITextFieldPointer {
    f32 x, y;  // content coordinates (scroll included)
    f32 view_w, view_h;
    b32 touch;
    b32 focused_now;
    b32 shift;
    b32 pressed;
    b32 down;
    b32 released;
    f32 dt;
};

void ui_text_field_pointer(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 line_height, b32 multiline,
                           const UITextFieldPointer* p);

// ---------------------------------------------------------------------------------------------
// Platform text-input client

struct UITextInputRect {
    f32 x, y, width, height;  // window coordinates
};

struct UITextInputClient {
    UITextField* field;
    u32 (*length)(UITextField* f);
    u32 (*text)(UITextField* f, u32 start, u32 end, u16* buffer, u32 capacity);
    void (*insert)(UITextField* f, u32 start, u32 end, const u16* text, u32 count);
    void (*selected_range)(UITextField* f, u32* out_start, u32* out_end);
    void (*set_selected)(UITextField* f, u32 start, u32 end);
    void (*set_marked)(UITextField* f, const u16* text, u32 count, u32 sel_start, u32 sel_end);
    b32 (*marked_range)(UITextField* f, u32* out_start, u32* out_end);
    void (*unmark)(UITextField* f);
    UITextInputRect (*caret_rect)(UITextField* f, u32 index);
    UITextInputRect (*first_rect)(UITextField* f, u32 start, u32 end);
    u32 (*rects)(UITextField* f, u32 start, u32 end, UITextInputRect* out, u32 capacity);
    u32 (*index_at)(UITextField* f, f32 x, f32 y);
    u32 input_hint0, input_hint1, input_hint2, input_hint3;
    u32 password, multiline;
};

u32 ui_text_field_input_length(UITextField* f);
u32 ui_text_field_input_text(UITextField* f, u32 start, u32 end, u16* buffer, u32 capacity);
void ui_text_field_input_insert(UITextField* f, u32 start, u32 end, const u16* text, u32 count);
void ui_text_field_input_selected_range(UITextField* f, u32* out_start, u32* out_end);
void ui_text_field_input_set_selected(UITextField* f, u32 start, u32 end);
void ui_text_field_input_set_marked(UITextField* f, const u16* text, u32 count, u32 sel_start, u32 sel_end);
b32 ui_text_field_input_marked_range(UITextField* f, u32* out_start, u32* out_end);
void ui_text_field_input_unmark(UITextField* f);
UITextInputRect ui_text_field_input_caret_rect(UITextField* f, u32 index);
UITextInputRect ui_text_field_input_first_rect(UITextField* f, u32 start, u32 end);
u32 ui_text_field_input_rects(UITextField* f, u32 start, u32 end, UITextInputRect* out, u32 capacity);
u32 ui_text_field_input_index_at(UITextField* f, f32 x, f32 y);
// The client record of a field with the twelve operations above and the hints.
UITextInputClient ui_text_field_input_client(UITextField* f, u32 hint0, u32 hint1, u32 hint2, u32 hint3, b32 password,
                                             b32 multiline);

// The platform's text-input service, set by the engine host at start-up (the UI area cannot reach
// the host): begin with a client, end, the active flag and the change notification. Without hooks
// text input counts as inactive and begin, end and update do nothing.
struct UITextInputHooks {
    void (*begin)(const UITextInputClient* client);
    void (*end)(void);
    u32 (*active)(void);
    void (*update)(void);
};
void ui_text_field_set_input_hooks(const UITextInputHooks* hooks);  // null forgets them
void ui_text_input_begin(const UITextInputClient* client);
void ui_text_input_end(void);
b32 ui_text_input_active(void);
void ui_text_input_update(void);

// ---------------------------------------------------------------------------------------------
// Widget

// A colour whose four components are all 0 takes the default.
struct UITextFieldDesc {
    Lyt_String placeholder;
    UIFontHandle font;            // used when no family is given and weight, italic, stretch are 0
    UIFontFamilyHandle family;    // used when its generation half is not 0
    u16 weight;                   // 400
    b32 italic;
    u8 stretch;                   // 5
    f32 size;                     // 17
    f32 height;                   // 44
    f32 radius;                   // 10
    f32 padding_x;                // 12
    f32 padding_y;                // 0
    Lyt_Color background;         // 32, 32, 40, 255
    Lyt_Color border;             // 90, 90, 110, 255
    Lyt_Color text_color;         // 235, 235, 240, 255
    Lyt_Color placeholder_color;  // 140, 140, 150, 255
    Lyt_Color caret_color;        // 0, 122, 255, 255
    Lyt_Color selection_color;    // 0, 122, 255, 90
    u32 input_hint0, input_hint1;
    b32 password;
    b32 multiline;
    u32 input_hint2;
    b32 focus;  // take focus in this frame
    u32 input_hint3;
    u32 align;  // 0 left, 1 centre, 2 right
    f32 letter_spacing;
    f32 line_height;  // the font's when 0
};

struct UITextFieldResult {
    b32 changed;
    b32 submitted;  // Enter in a single-line field
    f32 height;     // laid-out lines times the line height
};

// Declares the whole text box inside the caller's open element (between ui_begin_frame and
// ui_end_frame). input may be null: drawn without pointer or keyboard handling.
UITextFieldResult ui_text_field(UISystem* ui, const InputSystem* input, f32 dt, UITextField* f, u32 id,
                                const UITextFieldDesc* desc);
// The caret's alpha for the field's blink clock (1 while a press that began on the field is held).
f32 ui_text_field_blink_alpha(const UITextField* f);
// The context menu's entries for the field's state: "Cut", "Copy" (with a selection, never for a
// password), "Paste", "Select All" (a non-empty text not wholly selected). Returns the count.
u32 ui_text_field_menu_entries(const UITextField* f, const char** out /* 4 */);
