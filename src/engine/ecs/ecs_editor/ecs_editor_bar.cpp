// The editor bar, its buttons and divider, and the notice with its "Revert".
#include "engine/ecs/ecs_editor/ecs_editor_bar.h"

#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/undo.h"

#define BAR_ICON_COMMAND "\xEE\x80\x87"  // U+E007
#define BAR_ICON_OK "\xEE\x80\x84"       // U+E004
#define BAR_ICON_FAILED "\xEE\x80\x85"   // U+E005

static const Lyt_Color BAR_WHITE = {255, 255, 255, 255};

// Builds a floating description pinned to the root's centre-bottom and lifted `raise` pixels,
// since a negative y offset moves it up; `z` orders the layers, so the bar at 21 draws over the
// notice at 19.
static UIWidgetDesc bar_floating(Lyt_ElementId id, f32 raise, i16 z) {
    UIWidgetDesc d = editor_desc(id);
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{5, 5};  // centre-bottom to centre-bottom
    d.floating.offset = Lyt_Vector2{0, -raise};
    d.floating.zIndex = z;
    return d;
}

// Hover is read before the element is opened, and the press is read while the button's element is
// still open. A null `input` makes `pressed` false, so the button still draws but never fires.
b32 editor_bar_button(const EditorTheme* t, const InputSystem* input, Lyt_ElementId id, const char* glyph, b32 active) {
    const b32 hovered = Lyt_PointerOver(id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(30);
    d.sizing.height = editor_fixed(30);
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&d, 7);
    if (active) d.backgroundColor = t->palette2[9];
    editor_open(&d);
    const b32 pressed = input && ui_button_state(input).pressed;
    // Active wins over hover: an active, hovered button takes palette2[10], not white.
    const Lyt_Color ink = active ? t->palette2[10] : hovered ? BAR_WHITE : t->palette2[14];
    editor_text(editor_str(glyph), t->icon_font, 15, 0, ink);
    Lyt__CloseElement();
    return pressed;
}

void editor_vertical_divider(const EditorTheme* t, f32 height, f32 margin) {
    // The margin is truncated toward zero through i32, so 4.7 becomes 4 and -0.5 becomes 0. It
    // pads only the left and right of the wrapper around the 1-pixel line.
    const f32 m = (f32)(i32)margin;
    UIWidgetDesc outer = editor_desc(Lyt_ElementId{});
    outer.padding = Lyt_Padding{m, m, 0, 0};
    editor_open(&outer);
    UIWidgetDesc line = editor_desc(Lyt_ElementId{});
    line.sizing.width = editor_fixed(1);
    line.sizing.height = editor_fixed(height);
    line.backgroundColor = t->palette2[1];
    editor_open(&line);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

void editor_bar_draw(const EditorPromptFrame* f, const EditorAnimToggleResult* toggle) {
    EditorPromptState* p = f->prompt;
    const EditorTheme* t = f->theme;
    if (!t) return;
    // When the toggle is missing or off, input is null. The bar then still draws, but none of its
    // buttons reports a press.
    const InputSystem* input = toggle && toggle->on ? f->input : nullptr;
    UIWidgetDesc bar = bar_floating(ui_id("EditorBar"), f->bottom_margin, 21);
    bar.sizing.height = editor_fixed(40);
    bar.padding = Lyt_Padding{5, 5, 0, 0};
    bar.childGap = 2;
    bar.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    bar.layoutDirection = LYT_LEFT_TO_RIGHT;
    bar.backgroundColor = t->palette2[0];
    editor_radius(&bar, 12);
    editor_border(&bar, t->palette2[1], 1);
    bar.shadows[0] = t->shadows[3];
    // The toggle's style is applied after all the fixed fields, so it can override them, and
    // before the element opens.
    editor_anim_toggle_style(&bar, toggle);
    editor_open(&bar);
    for (u32 i = 0; i < f->view_count; ++i) {
        Lyt_ElementId id = ui_idi("EditorBarView", i);
        const b32 active = p->active_view == (i32)i;
        // The press toggles the view. If active_view is 2, pressing view 2 sets it to -1; if it is
        // anything else, pressing view 2 sets it to 2.
        if (editor_bar_button(t, input, id, f->views[i].icon, active)) p->active_view = active ? -1 : (i32)i;
        editor_tooltip(&p->tooltip, t, id, f->views[i].label, f->dt);
    }
    // The divider appears only when there is at least one view button to separate from the command
    // button.
    if (f->view_count) editor_vertical_divider(t, 20, 4);
    Lyt_ElementId command = ui_id("EditorBarCommand");
    if (editor_bar_button(t, input, command, BAR_ICON_COMMAND, 0)) {
        p->open = 1;
        p->focus_request = 1;
    }
    editor_tooltip(&p->tooltip, t, command, "Command", f->dt);
    Lyt__CloseElement();
}

b32 editor_notice_revertible(const EditorPromptState* p) {
    const KxCommandResult* r = &p->notice_result;
    // All five conditions must hold. As soon as any later group is pushed onto the same history,
    // the top group differs and this turns false.
    return p->notice && r->ok && r->undo && r->undo_group && undo_top_group(r->undo) == r->undo_group;
}

void editor_notice_draw(const EditorPromptFrame* f, const EditorAnimToggleResult* toggle, f32 bar_height) {
    EditorPromptState* p = f->prompt;
    const EditorTheme* t = f->theme;
    if (!t) return;
    const InputSystem* input = toggle && toggle->on ? f->input : nullptr;
    const b32 revertible = editor_notice_revertible(p);
    UIWidgetDesc d = bar_floating(ui_id("EditorNotice"), bar_height, 19);
    d.sizing.height = editor_fixed(30);
    // The right padding shrinks from 11 to 6 when the Revert button ends the row, because the
    // button brings its own 8-pixel padding.
    d.padding = Lyt_Padding{11, revertible ? 6.0f : 11.0f, 0, 0};
    d.childGap = 9;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    d.backgroundColor = t->palette2[4];
    editor_radius(&d, 8);
    editor_border(&d, t->palette2[5], 1);
    d.shadows[0] = t->shadows[6];
    editor_anim_toggle_style(&d, toggle);
    editor_open(&d);
    const KxCommandResult* r = &p->notice_result;
    // A success shows the 13-pixel ok glyph, and a failure shows the smaller 9-pixel failed glyph
    // in a different palette entry.
    if (r->ok) editor_text(editor_lit(BAR_ICON_OK), t->icon_font, 13, 0, t->palette2[25]);
    else editor_text(editor_lit(BAR_ICON_FAILED), t->icon_font, 9, 0, t->palette2[23]);
    // The message is copied into per-frame UI storage and drawn by its explicit length, so it need
    // not be NUL-terminated.
    const char* message = (const char*)ui_frame_copy(r->message, r->message_len);
    editor_text(Lyt_String{0, (i32)r->message_len, message}, t->font_ui, 11.5f, 0, t->palette[26]);
    b32 revert = 0;
    if (revertible) {
        Lyt_ElementId id = ui_id("EditorNoticeRevert");
        const b32 hovered = Lyt_PointerOver(id);
        UIWidgetDesc b = editor_desc(id);
        b.sizing.height = editor_fixed(22);
        b.padding = Lyt_Padding{8, 8, 0, 0};
        b.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
        b.backgroundColor = hovered ? t->palette2[24] : t->palette2[19];
        editor_border(&b, t->palette2[20], 1);
        editor_radius(&b, 5);
        editor_open(&b);
        revert = input && ui_button_state(input).pressed;
        editor_text(editor_lit("Revert"), t->font_ui, 11, 0, hovered ? BAR_WHITE : t->palette2[13]);
        Lyt__CloseElement();
    }
    // The notice is closed before any undo runs, so this frame's layout is complete before the
    // prompt's state changes.
    Lyt__CloseElement();
    // The test is made again at the press: only the command's own group is ever undone.
    if (revert && editor_notice_revertible(p)) {
        // undo_undo takes back the history's top group, which the repeated test has just confirmed
        // is the command's group. Clearing `notice` removes the pill from the next frame on.
        undo_undo(r->undo);
        p->notice = 0;
    }
}
