// Text controls: selection and caret, the value cell, the search box, the word filter and the
// bounded UTF-8 copy.
#include <math.h>

#include "engine/editor/editor_internal.h"
#include "engine/host/kx_cursor_request.h"

// Cursor shape codes passed to cursor_request.
enum { EDITOR_CURSOR_IBEAM = 1, EDITOR_CURSOR_RESIZE_X = 4 };
// Horizontal movement in pixels, while the button is held, that turns a press on a cell into a
// scrub.
static const f32 EDITOR_DRAG_THRESHOLD = 4.0f;

// Scrolls the focused field so the caret is visible, then draws the selection and the caret as
// floating boxes. `width` is the visible width and `origin` the x of the text's first character
// inside it.
void editor_text_edit(const EditorTheme* theme, UISystem* ui, UITextField* field, u32 parent_id, f32 width, f32 origin,
                      u64 font, f32 size) {
    if (!ui || !field || !theme) return;
    f32 caret_x = ui_text_field_prefix_width(field, ui, field->caret, font, size);
    f32 s = field->scroll_x;
    // The scroll follows the caret. For example, with width 100, scroll 0 and the caret at 130,
    // the scroll becomes 30.
    if (caret_x < s)
        s = caret_x;
    else if (caret_x > s + width)
        s = caret_x - width;
    f32 total = ui_text_field_prefix_width(field, ui, field->length, font, size);
    // The scroll is then clamped to [0, total - width], so no blank space shows past the text's
    // end. Text narrower than the box always gets scroll 0.
    s = KX_MIN(s, total > width ? total - width : 0.0f);
    s = KX_MAX(s, 0.0f);
    field->scroll_x = s;

    // An anchor of -1 means no selection, and an anchor equal to the caret selects nothing.
    if (field->anchor >= 0 && field->anchor != field->caret) {
        i32 a = KX_MIN(field->anchor, field->caret), b = KX_MAX(field->anchor, field->caret);
        // Both ends are clipped to the visible window. A selection wholly out of view gives x0 >=
        // x1 and draws nothing.
        f32 x0 = KX_MAX(ui_text_field_prefix_width(field, ui, a, font, size) + origin - s, 0.0f);
        f32 x1 = KX_MIN(ui_text_field_prefix_width(field, ui, b, font, size) + origin - s, width);
        if (x0 < x1) {
            UIWidgetDesc d = editor_desc(editor_local_id("te_sel", parent_id));
            d.sizing.width = editor_fixed(x1 - x0);
            d.sizing.height = editor_fixed(16);
            d.backgroundColor = theme->accent;
            d.backgroundColor.a = 80;
            editor_radius(&d, 2);
            d.floating.attachTo = LYT_ATTACH_TO_PARENT;
            d.floating.attachPoints = Lyt_FloatingAttachPoints{1, 1};  // left-centre to left-centre
            d.floating.offset = Lyt_Vector2{x0, 0};
            d.floating.zIndex = 2;
            d.floating.clipTo = 1;
            d.floating.pointerCaptureMode = 1;  // a press on the selection still lands in the box
            editor_open(&d);
            Lyt__CloseElement();
        }
    }
    // The caret is drawn only while it falls inside the visible width.
    f32 x = caret_x + origin - s;
    if (x >= 0.0f && x <= width) {
        UIWidgetDesc d = editor_desc(editor_local_id("te_cur", parent_id));
        d.sizing.width = editor_fixed(1);
        d.sizing.height = editor_fixed(16);
        d.backgroundColor = theme->text;
        d.floating.attachTo = LYT_ATTACH_TO_PARENT;
        d.floating.attachPoints = Lyt_FloatingAttachPoints{1, 1};
        d.floating.offset = Lyt_Vector2{x, 0};
        d.floating.zIndex = 2;
        d.floating.clipTo = 1;
        d.floating.pointerCaptureMode = 1;
        editor_open(&d);
        Lyt__CloseElement();
    }
}

// ---------------------------------------------------------------------------------------------
// Value cell

static void editor_cell_commit(EditorRowCtx* ctx, const EditorTextFieldDesc* desc, UITextField* f, i32 pressed, b32 mark) {
    // The commit callback runs before the edit is closed, so its write lands inside the open undo
    // step. Blurring then ends focus for the shared text field.
    if (desc->commit) desc->commit(f, desc->user, pressed);
    if (mark) editor_rows_mark_changed(ctx);
    ui_text_field_blur(f);
    editor_rows_end_edit(ctx);
}

static void editor_cell_start_edit(EditorRowCtx* ctx, const EditorTextFieldDesc* desc, EditorWidgetState* w) {
    // An edit another control left open is closed first, so that it stays its own undo step.
    editor_rows_end_edit(ctx);
    // Starting an edit closes any open drop-down and colour picker, and clears a picker drag.
    w->open_dropdown = 0;
    w->picker.open_id = 0;
    w->picker.drag_id = 0;
    // The shared text field is emptied and focused on this id. `begin_edit` then loads the value's
    // text into it.
    ui_text_field_focus_clear(&w->text, desc->id);
    if (desc->begin_edit) desc->begin_edit(&w->text, desc->user);
    editor_rows_begin_edit(ctx);
    // The caret goes to the end with the anchor at 0, so the whole value starts selected.
    w->text.caret = w->text.length;
    w->text.anchor = 0;
}

b32 editor_text_field_drag_ending(const EditorRowCtx* ctx, u32 id) {
    // Returns true only on the frame the scrub of `id` is released. That is the same frame
    // editor_cell_pointer clears drag_id, so it must be asked before the cell is drawn.
    if (!ctx || !ctx->widgets || !ctx->input || !id || ctx->widgets->drag_id != id) return 0;
    const InputButton mouse = editor_mouse(ctx->input);
    return mouse.released || !mouse.down;
}

// Press, click, drag and release of the cell's pointer; returns whether the cell is focused.
static b32 editor_cell_pointer(EditorRowCtx* ctx, const EditorTextFieldDesc* desc, b32 hovered, b32 focused,
                               EditorTextFieldResult* r) {
    EditorWidgetState* w = ctx->widgets;
    const InputSystem* in = ctx->input;
    if (!w || !in) return focused;
    const u32 id = desc->id;
    InputButton mouse = editor_mouse(in);
    // Another cell holding a press or a scrub blocks this one from taking a new press.
    b32 busy = (w->drag_id && w->drag_id != id) || (w->press_id && w->press_id != id);
    // A press is only recorded here. Whether it becomes a click or a scrub is decided on later
    // frames.
    if (mouse.pressed && hovered && !focused && !busy) {
        w->press_id = id;
        w->press_x = in->mouse_x;
    }
    if (w->press_id == id) {
        b32 held = mouse.down && !mouse.released;
        // Moving more than the threshold while held turns the press into a scrub. Open pop-ups
        // close, an edit opens for undo, and the drag accumulators are reset.
        if (held && fabsf(in->mouse_x - w->press_x) > EDITOR_DRAG_THRESHOLD) {
            w->press_id = 0;
            w->open_dropdown = 0;
            w->picker.open_id = 0;
            editor_rows_begin_edit(ctx);
            w->drag_id = id;
            w->drag_carry = 0;
            w->drag_total = 0;
            w->drag_sign = 0;
            r->drag_started = 1;
        } else if (!held) {
            w->press_id = 0;
            if (mouse.released && !focused) {
                editor_cell_start_edit(ctx, desc, w);
                focused = 1;
            }
        }
    }
    if (w->drag_id == id) {
        r->dragging = 1;
        r->drag_dx = in->mouse_dx;
        // On release, the scrub's edit is closed and the row is marked changed, whether or not the
        // value moved.
        if (mouse.released || !mouse.down) {
            editor_rows_end_edit(ctx);
            editor_rows_mark_changed(ctx);
            w->drag_id = 0;
            r->drag_ended = 1;
        }
    }
    return focused;
}

// Keys and in-box selection of the focused cell; returns whether it stays focused.
static b32 editor_cell_keys(EditorRowCtx* ctx, const EditorTextFieldDesc* desc, Lyt_ElementId cell, Lyt_BoundingBox box,
                            f32 origin, u64 font, f32 size) {
    EditorWidgetState* w = ctx->widgets;
    UITextField* f = &w->text;
    const InputSystem* in = ctx->input;
    InputButton mouse = editor_mouse(in);
    // Screen x of the text's first character, after the field's scroll.
    const f32 left = box.x + origin - f->scroll_x;
    // A press outside the cell commits, marks the row changed and drops focus.
    if (mouse.pressed) {
        if (!Lyt_PointerOver(cell)) {
            editor_cell_commit(ctx, desc, f, 0, 1);
            return 0;
        }
        // A press inside puts caret and anchor at the hit character and starts a drag selection.
        f->caret = ui_text_field_hit_x(f, ctx->ui, in->mouse_x - left, font, size);
        f->anchor = f->caret;
        f->pointer_down = 1;
    } else if (f->pointer_down) {
        if (mouse.down && !mouse.released) {
            // Beyond the box the caret walks one character a frame, which scrolls the text.
            if (in->mouse_x < box.x)
                f->caret = (i32)utf8_step_back(f->data, (u32)f->length, (u32)f->caret);
            else if (in->mouse_x > box.x + box.width && f->caret < f->length)
                f->caret = (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)f->caret + 1);
            else
                f->caret = ui_text_field_hit_x(f, ctx->ui, in->mouse_x - left, font, size);
        } else {
            f->pointer_down = 0;
            // A press and release with no movement leaves no selection.
            if (f->anchor == f->caret) f->anchor = -1;
        }
    }
    if (in->keys[EDITOR_KEY_ENTER].pressed) {
        // Enter commits, and marks the row changed only when the cell has a commit callback.
        editor_cell_commit(ctx, desc, f, 1, desc->commit != nullptr);
        return 0;
    }
    // Escape blurs without calling the commit callback, so the typed text is dropped; the edit
    // bracket is still closed.
    if (in->keys[EDITOR_KEY_ESCAPE].pressed) {
        ui_text_field_blur(f);
        editor_rows_end_edit(ctx);
        return 0;
    }
    // Key handling applies the cell's character filter and byte limit. If it dropped focus, the
    // cell commits as if clicked away.
    ui_text_field_keys(f, ctx->ui, in, desc->char_filter, desc->max_bytes, ctx->dt);
    if (!ui_text_field_is_focused(f, desc->id)) {
        editor_cell_commit(ctx, desc, f, 0, 1);
        return 0;
    }
    return 1;
}

static Lyt_String editor_cell_display(EditorRowCtx* ctx, const EditorTextFieldDesc* desc, Lyt_ElementData box, u64 font,
                                      f32 size) {
    // Fit levels are tried from `fit_levels` down to 1, and the first text that fits the box's
    // previous-frame width wins. Level 0 is the fallback at any width, and a `fit_levels` of 0
    // goes straight to it.
    if (desc->fit && box.found) {
        for (u32 level = desc->fit_levels; level >= 1; --level) {
            Lyt_String s = desc->fit(desc->user, level);
            if (editor_measure(ctx->ui, font, s.chars, (u32)KX_MAX(s.length, 0), size) <= box.boundingBox.width) return s;
        }
        return desc->fit(desc->user, 0);
    }
    return desc->display ? desc->display(desc->user) : Lyt_String{};
}

EditorTextFieldResult editor_text_field(EditorRowCtx* ctx, const EditorTextFieldDesc* desc) {
    EditorTextFieldResult r = {};
    const EditorTheme* t = ctx->theme;
    EditorWidgetState* w = ctx->widgets;
    UITextField* f = w ? &w->text : nullptr;
    const u32 id = desc->id;
    // Mixing in the parent id gives the same desc id different elements under different parents.
    // `index` keeps the id's low 31 bits.
    const u32 seed = Lyt__GetParentElementId() ^ 0x9E3779B9u;
    const u32 index = id & 0x7FFFFFFFu;
    Lyt_ElementId cell = Lyt__HashString(editor_lit("ts"), index, seed);
    Lyt_ElementId inner = Lyt__HashString(editor_lit("ts_in"), index, seed);
    Lyt_ElementId label = Lyt__HashString(editor_lit("ts_lbl"), index, seed);
    const u64 font = desc->mono ? t->font_mono : t->font_ui;
    const f32 size = desc->mono ? 12.0f : 12.5f;

    // Focus and pointer state are settled before the cell is declared, so the box's size comes
    // from the previous frame.
    b32 focused = f && ui_text_field_is_focused(f, id);
    b32 hovered = Lyt_PointerOver(cell);
    focused = editor_cell_pointer(ctx, desc, hovered, focused, &r);

    Lyt_ElementData box = Lyt_GetElementData(inner);
    f32 origin = 0.0f;
    if (focused) {
        Lyt_String text = ui_text_field_text(f);
        f32 tw = editor_measure(ctx->ui, font, text.chars, (u32)KX_MAX(text.length, 0), size);
        f32 bw = box.found ? box.boundingBox.width : 0.0f;
        // Editing starts where the idle value stood: centred or right-aligned text keeps its place.
        origin = bw - tw;
        if (desc->align != 2) origin *= 0.5f;
        if (desc->align == 1) origin = 0.0f;
        origin = KX_MAX(origin, 0.0f);
        // Without input the cell still draws as focused but reads no keys or pointer.
        if (ctx->input) focused = editor_cell_keys(ctx, desc, cell, box.boundingBox, origin, font, size);
    }
    b32 dragging = w && w->drag_id == id;

    if (ctx->aux_ptr) {
        // A scrub requests its cursor at priority 100, above the priority 10 of hovering.
        if (dragging)
            cursor_request(ctx->aux_ptr, EDITOR_CURSOR_RESIZE_X, 100);
        else if (hovered && !focused)
            cursor_request(ctx->aux_ptr, desc->scrub ? EDITOR_CURSOR_RESIZE_X : EDITOR_CURSOR_IBEAM, 10);
        else if (hovered && focused)
            cursor_request(ctx->aux_ptr, EDITOR_CURSOR_IBEAM, 10);
    }

    f32 focus = ui_anim_smooth(ctx->anim, id, focused ? 1.0f : 0.0f, 16.0f, ctx->dt);
    f32 hover = ui_anim_smooth(ctx->anim, editor_local_id("ts_hov", id).id, hovered || dragging ? 1.0f : 0.0f, 16.0f, ctx->dt);
    Lyt_Color bg = t->field_bg, border = t->field_border;
    if (focused) {
        border = editor_lerp_color(t->field_border, t->field_focus_border, focus);
    } else if (ctx->compact) {
        bg.a = 0;
        border.a = 0;
    }
    Lyt_Color hover_bg = editor_raise(t->field_bg, 8);
    hover_bg.a = t->field_bg.a;
    bg = editor_lerp_color(bg, hover_bg, hover);

    UIWidgetDesc d = editor_desc(cell);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(ctx->compact ? 24.0f : 26.0f);
    d.layoutDirection = LYT_OVERLAY;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_radius(&d, ctx->compact ? 4.0f : 5.0f);
    d.clip.horizontal = d.clip.vertical = 1;
    d.clip.fitChildrenX = d.clip.fitChildrenY = 1;
    d.backgroundColor = bg;
    editor_border(&d, border, 1);
    editor_open(&d);

    // The fill bar shows only for scrub cells that are not focused, and only when hovered,
    // scrubbing or `fill_always` is set. Its share is clamped to [0, 1] and given as a percentage
    // width.
    if (desc->scrub && (hovered || dragging || desc->fill_always) && !focused) {
        UIWidgetDesc fill = editor_desc(editor_local_id("ts_fill", id));
        f32 share = desc->fill < 0.0f ? 0.0f : desc->fill > 1.0f ? 1.0f : desc->fill;
        fill.sizing.width = Lyt_SizingAxis{share, 0, LYT_SIZING_PERCENT};
        fill.sizing.height = editor_grow();
        fill.backgroundColor = t->fill_bar;
        editor_open(&fill);
        Lyt__CloseElement();
    }

    UIWidgetDesc ed = editor_desc(editor_local_id("ts_ed", id));
    ed.sizing.width = editor_grow();
    ed.sizing.height = editor_grow();
    f32 pad = ctx->compact ? 6.0f : 8.0f;
    ed.padding = Lyt_Padding{pad, pad, 0, 0};
    ed.childGap = desc->label.length > 0 ? 6 : 0;
    ed.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&ed);
    if (desc->label.length > 0) {
        UIWidgetDesc l = editor_desc(label);
        editor_open(&l);
        editor_text(desc->label, t->font_ui, t->label_size, 0, t->muted);
        Lyt__CloseElement();
    }

    UIWidgetDesc in = editor_desc(inner);
    in.sizing.width = editor_grow();
    in.sizing.height = editor_grow();
    in.childAlignment.y = LYT_ALIGN_Y_CENTER;
    in.clip.horizontal = 1;
    in.clip.fitChildrenX = in.clip.fitChildrenY = 1;
    if (focused) {
        // While focused, the text is placed by the origin and scroll through the clip offset
        // instead of child alignment.
        in.clip.childOffset = Lyt_Vector2{origin - f->scroll_x, 0};
    } else {
        in.childAlignment.x = desc->align == 1 ? LYT_ALIGN_X_LEFT : desc->align == 2 ? LYT_ALIGN_X_RIGHT : LYT_ALIGN_X_CENTER;
    }
    editor_open(&in);
    Lyt_String value = focused ? ui_text_field_text(f) : editor_cell_display(ctx, desc, box, font, size);
    // The focused text lives in the field's buffer, which keeps changing, so it is marked as not
    // static.
    if (focused) value.isStaticallyAllocated = 0;
    if (value.length > 0) editor_text(value, font, size, 0, t->text);
    // Selection and caret float inside the inner box, sized by its previous-frame width.
    if (focused) editor_text_edit(t, ctx->ui, f, inner.id, box.found ? box.boundingBox.width : 0.0f, origin, font, size);
    Lyt__CloseElement();
    Lyt__CloseElement();
    Lyt__CloseElement();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Search box

Lyt_String editor_search_field(UITextField* field, const EditorSearchDesc* desc) {
    const EditorTheme* t = desc->theme;
    const InputSystem* in = desc->input;
    Lyt_ElementId box_id = editor_local_id("search", desc->id);
    Lyt_ElementId text_id = editor_local_id("search_txt", desc->id);
    Lyt_ElementId clear_id = editor_local_id("search_clr", desc->id);
    InputButton mouse = editor_mouse(in);

    if (field && in) {
        // With `keep_text`, a press focuses the box and keeps its text. Otherwise a press empties
        // the text as it focuses the box. A press anywhere else blurs it.
        if (mouse.pressed && Lyt_PointerOver(box_id)) {
            if (desc->keep_text) {
                if (!ui_text_field_is_focused(field, desc->id)) ui_text_field_focus(field, desc->id);
            } else {
                ui_text_field_focus_clear(field, desc->id);
            }
        } else if (mouse.pressed && !Lyt_PointerOver(box_id) && ui_text_field_is_focused(field, desc->id)) {
            ui_text_field_blur(field);
        }
        if (ui_text_field_is_focused(field, desc->id)) {
            // Escape empties the text as well as blurring the box.
            if (in->keys[EDITOR_KEY_ESCAPE].pressed) {
                ui_text_field_set_text(field, "", 0);
                ui_text_field_blur(field);
            } else {
                ui_text_field_keys(field, desc->ui, in, nullptr, 0, desc->dt);
            }
        }
    }
    b32 focused = field && ui_text_field_is_focused(field, desc->id);

    UIWidgetDesc box = editor_desc(box_id);
    box.sizing.width = editor_grow();
    box.sizing.height = editor_fixed(24);
    box.padding = Lyt_Padding{8, 8, 0, 0};
    box.childGap = 7;
    box.childAlignment.y = LYT_ALIGN_Y_CENTER;
    box.backgroundColor = t->field_bg;
    editor_radius(&box, 6);
    box.clip.horizontal = 1;
    box.clip.fitChildrenX = box.clip.fitChildrenY = 1;
    editor_border(&box, t->field_border, 1);
    editor_open(&box);
    editor_text(editor_lit(EDITOR_ICON_MAGNIFIER), t->icon_font, 11, 0, t->subtle_text);

    UIWidgetDesc txt = editor_desc(text_id);
    txt.sizing.width = editor_grow();
    txt.sizing.height = editor_grow();
    txt.childAlignment.y = LYT_ALIGN_Y_CENTER;
    txt.clip.horizontal = 1;
    txt.clip.fitChildrenX = txt.clip.fitChildrenY = 1;
    // While focused, the text scrolls by the field's offset.
    if (focused) txt.clip.childOffset = Lyt_Vector2{-field->scroll_x, 0};
    editor_open(&txt);
    Lyt_String text = field ? ui_text_field_text(field) : Lyt_String{};
    text.isStaticallyAllocated = 0;
    // The hint shows only while the box is unfocused and empty. Focused and empty, nothing but the
    // caret is drawn.
    if (!focused && text.length == 0) {
        if (desc->hint) editor_text(editor_str(desc->hint), t->font_ui, 11.5f, 0, t->subtle_text);
    } else if (text.length > 0) {
        editor_text(text, t->font_ui, 11.5f, 0, t->text);
    }
    if (focused) {
        Lyt_ElementData tb = Lyt_GetElementData(text_id);
        editor_text_edit(t, desc->ui, field, text_id.id, tb.found ? tb.boundingBox.width : 0.0f, 0, t->font_ui, 11.5f);
    }
    Lyt__CloseElement();

    // The clear button exists only while there is text. A click empties the text but leaves focus
    // as it was.
    if (text.length > 0) {
        UIWidgetDesc clr = editor_desc(clear_id);
        clr.sizing.width = editor_fixed(16);
        clr.sizing.height = editor_fixed(16);
        clr.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
        editor_open(&clr);
        if (ui_clicked(nullptr, in)) ui_text_field_set_text(field, "", 0);
        editor_text(editor_lit(EDITOR_ICON_CLEAR), t->icon_font, 8, 0, t->muted);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
    // The text is read again after the clear button, so a clear shows in this frame's result.
    Lyt_String out = field ? ui_text_field_text(field) : Lyt_String{};
    out.isStaticallyAllocated = 0;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Bounded copy (the word filter is in editor_search.cpp)

void editor_utf8_copy(char* buffer, u32* out_length, u32 capacity, const char* text, u32 text_length) {
    KX_ASSERT(buffer && capacity >= 1);
    u32 n = text ? text_length : 0;
    // The copy is cut at capacity - 1, then stepped back over UTF-8 continuation bytes so no
    // character is split. For example, "abé" (a, b, C3, A9) with capacity 4 cuts at 3, where A9
    // continues a character, and so copies only "ab".
    if (n > capacity - 1) {
        n = capacity - 1;
        while (n > 0 && ((u8)text[n] & 0xC0u) == 0x80u) --n;
    }
    if (n) memcpy(buffer, text, n);
    // The buffer is always NUL-terminated, even for a null or empty text.
    buffer[n] = 0;
    if (out_length) *out_length = n;
}
