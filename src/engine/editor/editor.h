// Editor widget kit: the controls every editor panel is drawn with, as immediate-mode elements on
// the UI's layout engine.
//
// - Panel chrome: editor_panel_chrome_begin opens a floating, rounded, bordered and shadowed box
//   with a title bar, an optional search row and a clipped, vertically scrolling content column;
//   the caller declares the body into the column and editor_scroll_end draws the scroll thumb and
//   closes the chrome. editor_hover_color fades a colour while the pointer is over an element and
//   editor_clip_block opens a clipped block that reveals a share of its content.
// - Text: editor_text_field is the value cell (shows a value, edits it on a click with the whole
//   text selected, scrubs it on a horizontal drag), editor_search_field the search box,
//   editor_text_edit draws selection and caret, editor_search_matches is the word filter of every
//   search and editor_utf8_copy the bounded copy that never splits a character.
// - Drop-down: a pill with the current choice; while open, a floating list whose rows the caller
//   declares between editor_dropdown and editor_dropdown_end.
// - Time: editor_ease_bezier, the open and close animation of menus (editor_anim_toggle) and the
//   delayed tooltip (editor_tooltip).
//
// Rules for callers:
// - Main lane, inside a UI frame. The controls keep nothing of their own between frames: the
//   shared EditorWidgetState (editor_rows.h), the caller's records (scroll drag, toggles,
//   tooltips) and the animation table carry what must survive. Hover and box queries answer from
//   the previous frame's layout.
// - Panels never nest: every editor_panel_chrome_begin is followed by its editor_scroll_end before
//   the next panel begins (the one scroll region is module state). Titles are unique per frame.
// - Texts handed in are not copied: they must live until the frame's layout has been drawn.
// - Ids: global ones are the panel title with a small index; local ones a short literal hashed
//   with the parent's id word as seed.
#pragma once
#include "engine/editor/editor_rows.h"
#include "lib/strings.h"

// ---------------------------------------------------------------------------------------------
// Panel chrome and scrolling

struct EditorPanelChromeDesc {
    f32 rect[4];            // x, y, width, height in UI pixels
    const char* title;      // also the base string of the panel's ids
    const EditorTheme* theme;  // required
    f32 content_gap;        // truncated toward zero
    const InputSystem* input;  // null: no scroll thumb
    UIScrollbarDrag* scroll_drag;  // caller's, kept between frames; null: no scroll thumb
    EditorUIAnim* anim;     // null: the thumb is drawn without fading
    f32 dt;
    UITextField* search;    // set: a search row under the title bar
    const char* search_hint;
    UISystem* ui;
    const char* subtitle;   // optional, at the right end of the title bar
    i32 self_scroll;        // the body scrolls itself: the column clips but does not scroll
};

struct EditorPanelChrome {
    Lyt_ElementId root_id;
    Lyt_ElementId content_id;
    Lyt_String search_result;  // the search row's text; empty without one
};

// The one scroll region, between a panel's begin and its end.
struct EditorScrollRegion {
    const EditorTheme* theme;
    Lyt_ElementId root_id;
    Lyt_ElementId content_id;
    Lyt_String search_result;
    f32 rect[4];
    EditorUIAnim* anim;
    const InputSystem* input;
    UIScrollbarDrag* scroll_drag;
    f32 dt;
};

struct EditorScrollThumb {
    u32 seed;       // id word the thumb's id is made local to
    u32 attach_id;  // id word of the element the thumb is attached to (its right-top point)
    f32 length;
    f32 offset;  // along the track
    f32 top;     // the track's top inside the element
    f32 fade;    // 0..1; 0.01 or less draws nothing
};

// Opens the panel; on return the content column is the open element. A null descriptor or theme
// is fatal.
EditorPanelChrome editor_panel_chrome_begin(const EditorPanelChromeDesc* desc);
// Draws the scroll thumb when the content overflows, closes the content column and the root, and
// clears the scroll region.
void editor_scroll_end(void);
// The region of the panel being declared (zero outside a panel).
const EditorScrollRegion* editor_scroll_region(void);
void editor_scroll_thumb_draw(const EditorTheme* theme, const EditorScrollThumb* thumb);
Lyt_Color editor_hover_color(Lyt_Color base, Lyt_Color hover, EditorUIAnim* anim, Lyt_ElementId id, f32 dt);
// A row colour's hover colour: 30 added to red, green and blue, each capped at 255 and cut to a
// whole number; alpha unchanged.
Lyt_Color editor_color_lighten(Lyt_Color c);
// Opens "blk_clip" (as tall as the fraction of the inner content's last height, at least 1 pixel)
// and "blk_inner" in it; the caller declares the children and closes both.
void editor_clip_block(u32 parent_id, f32 fraction);

// ---------------------------------------------------------------------------------------------
// Text fields and search

struct EditorTextFieldDesc {
    u32 id;         // the cell's id: seed of its local ids and the shared field's focus id
    u32 max_bytes;  // longest text typing may produce; 0 no limit
    void (*begin_edit)(UITextField* field, void* user);           // fills the field; may be null
    void (*commit)(UITextField* field, void* user, i32 pressed);  // applies the text; may be null
    Lyt_String (*display)(void* user);                            // the value's text while idle
    void* user;
    UITextFilterFn* char_filter;  // null: every character
    Lyt_String label;             // optional, left of the value
    i32 scrub;        // horizontal dragging changes the value
    i32 fill_always;  // the fill bar shows also when neither hovered nor active
    f32 fill;         // 0..1
    i32 align;        // 1 left, 2 right, else centred (while editing always left)
    i32 mono;         // monospace at 12, else the UI font at 12.5
    Lyt_String (*fit)(void* user, u32 level);  // shorter renderings, level 1 the shortest; may be null
    u32 fit_levels;                            // the most detailed level
};

struct EditorTextFieldResult {
    u32 dragging;
    u32 drag_started;
    u32 drag_ended;
    f32 drag_dx;  // the pointer's horizontal movement this frame
};

struct EditorSearchDesc {
    u32 id;  // seed of the local ids
    const EditorTheme* theme;
    const InputSystem* input;
    UISystem* ui;
    EditorUIAnim* anim;
    f32 dt;
    const char* hint;  // placeholder; may be null
    i32 keep_text;     // 0: a press on the box empties the field
};

// Selection and caret of a focused field as floating children of the open element; nothing
// without a UI system.
void editor_text_edit(const EditorTheme* theme, UISystem* ui, UITextField* field, u32 parent_id, f32 visible_width,
                      f32 origin_x, u64 font, f32 size);
EditorTextFieldResult editor_text_field(EditorRowCtx* ctx, const EditorTextFieldDesc* desc);
// Whether the cell `id` owns a drag that ends this frame (the left button is up). A caller that
// applies a scrubbed value after editor_text_field returns draws that frame's field without the
// undo binding and closes the row's edit itself once the value is written, so that the last
// movement is part of the step.
b32 editor_text_field_drag_ending(const EditorRowCtx* ctx, u32 id);
// The field's text after this frame's input.
Lyt_String editor_search_field(UITextField* field, const EditorSearchDesc* desc);
// 1 when every whitespace-separated word of the filter occurs in the candidate (ASCII letters
// without case); an empty or blank filter matches everything.
i32 editor_search_matches(String filter, String candidate);
// Copies at most capacity - 1 bytes and a NUL, cutting before a UTF-8 continuation byte; the
// copied length goes to out_length. capacity must be at least 1.
void editor_utf8_copy(char* buffer, u32* out_length, u32 capacity, const char* text, u32 text_length);

// ---------------------------------------------------------------------------------------------
// Drop-down

struct EditorDropdownDesc {
    u32 id;  // 0: read-only
    Lyt_String label;  // the current choice
    f32 max_height;    // 0: 200
    UITextField* search;  // null: no search box
    const char* search_hint;
    i32 is_inline;    // the borderless variant of tables
    f32 popup_width;  // 0: the pill's width (160 before it is known)
};

struct EditorDropdownList {
    u32 id;
    u32 open;  // the list is declared: declare rows, then editor_dropdown_end
    f32 fade;  // the pop-up's open fade 0..1
    u32 list_id;  // id word of "dd_scr"
    f32 max_height;
    Lyt_String search_text;
};

EditorDropdownList editor_dropdown(EditorRowCtx* ctx, const EditorDropdownDesc* desc);
// 1 when the row was clicked this frame; 0 without widget state or input.
i32 editor_dropdown_row(EditorRowCtx* ctx, const EditorDropdownList* list, u32 index, Lyt_String text, i32 selected);
void editor_dropdown_end(EditorRowCtx* ctx, const EditorDropdownList* list);
void editor_dropdown_close(EditorWidgetState* widgets);

// ---------------------------------------------------------------------------------------------
// Animation, easing and tooltips

struct EditorAnimTrack {
    f32 from, to, value, time, duration;
};

// Kept by the caller, zeroed at creation.
struct EditorAnimToggle {
    EditorAnimTrack fade;
    EditorAnimTrack slide;
    u32 last;  // the last requested state
    u32 initialised;
};

// The transform and opacity fields follow those of UIWidgetDesc, to be copied into the animated
// element's description.
struct EditorAnimToggleResult {
    u32 visible;
    u32 on;
    u32 opacity_set;
    f32 opacity;
    u32 transform;
    Lyt_Vector2 scale;
    Lyt_Vector2 translate;
    f32 rotation;
    f32 skew_x, skew_y;
    Lyt_Vector2 pivot;
};

// Kept by the caller.
struct EditorTooltip {
    u32 id;    // element whose hover is timed; 0 none
    f32 time;  // seconds hovered
};

f32 editor_ease_bezier(f32 t);
EditorAnimToggleResult editor_anim_toggle(EditorAnimToggle* toggle, u32 on, f32 slide_distance, f32 dt);
// Copies a toggle's opacity and transform into an animated layer's description; a layer turning
// off lets the pointer through.
void editor_anim_toggle_style(struct UIWidgetDesc* d, const EditorAnimToggleResult* toggle);
void editor_tooltip(EditorTooltip* tooltip, const EditorTheme* theme, Lyt_ElementId element, const char* text, f32 dt);
