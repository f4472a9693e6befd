// The drop-down: the pill, its pop-up list and the list's rows.
#include "engine/editor/editor_internal.h"
#include "gameplay/hud/hud_text.h"

// Cap on the pop-up's height when the description's max_height is not positive.
static const f32 EDITOR_DROPDOWN_LIST_HEIGHT = 200.0f;
// Pop-up width used only when popup_width is not positive and the pill has no laid-out box yet, as
// on the first frame it is declared.
static const f32 EDITOR_DROPDOWN_POPUP_WIDTH = 160.0f;
static const char EDITOR_DROPDOWN_CHEVRON[] = "\xE2\x96\xBC";  // U+25BC

// Declares the pill's contents while the pill is the open element. An inline drop-down gets one
// styled text in bright or subtle colour and no chevron. Otherwise it gets a clipped, growing
// label element and a chevron floating on the pill, both sized from the pill's box as laid out
// last frame.
static void editor_dropdown_label(EditorRowCtx* ctx, const EditorDropdownDesc* desc, Lyt_ElementId pill, Lyt_ElementId label,
                                  b32 lit) {
    const EditorTheme* t = ctx->theme;
    if (desc->is_inline) {
        HudMsgTextStyle s = {};
        s.font_id = (u16)(t->font_ui & 0xFFFF);
        s.font_size = 11.5f;
        Lyt_Color c = lit ? t->bright_text : t->subtle_text;
        s.color[0] = c.r, s.color[1] = c.g, s.color[2] = c.b, s.color[3] = c.a;
        s.wrap = LYT_TEXT_WRAP_NONE;
        ui_text_styled(desc->label, &s);
        return;
    }
    // A label wider than the pill's room shows its end: left-aligned and shifted left.
    Lyt_ElementData box = Lyt_GetElementData(pill);
    // 30 px of the pill's width is held back from the label. For example, a 120 px pill leaves
    // room 90; a 110 px label gets shift 90 - 110 = -20, so its last 90 px show. With no box found
    // yet, shift stays 0 and the label is centred.
    f32 room = box.boundingBox.width - 30.0f;
    // KX_MAX keeps a negative length from wrapping when cast to u32.
    f32 width = editor_measure(ctx->ui, t->font_ui, desc->label.chars, (u32)KX_MAX(desc->label.length, 0), t->text_size);
    f32 shift = box.found && width > room ? room - width : 0.0f;
    UIWidgetDesc d = editor_desc(label);
    d.sizing.width = editor_grow();
    d.padding.right = 14;
    d.clip.horizontal = 1;
    d.clip.fitChildrenX = d.clip.fitChildrenY = 1;
    d.clip.childOffset = Lyt_Vector2{shift, 0};
    // A label is centred only when it fits; a shifted label is left-aligned so that the offset
    // counts from the left edge.
    d.childAlignment.x = shift == 0.0f ? LYT_ALIGN_X_CENTER : LYT_ALIGN_X_LEFT;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);
    editor_text(desc->label, t->font_ui, t->text_size, 0, t->text);
    // The label is closed before the chevron is opened, so the chevron's parent is the pill and it
    // attaches to the pill's right edge.
    Lyt__CloseElement();

    // The chevron's id is seeded with the pill's id word, so each pill's chevron is distinct.
    UIWidgetDesc chev = editor_desc(editor_local_id("dd_chev", pill.id));
    chev.floating.attachTo = LYT_ATTACH_TO_PARENT;
    chev.floating.attachPoints = Lyt_FloatingAttachPoints{7, 7};  // right-centre to right-centre
    chev.floating.offset = Lyt_Vector2{-8, 0};
    chev.floating.pointerCaptureMode = 1;  // a click on the chevron is a click on the pill
    editor_open(&chev);
    editor_text(editor_lit(EDITOR_DROPDOWN_CHEVRON), t->font_ui, t->text_size - 4.0f, 0, t->muted);
    Lyt__CloseElement();
}

// Opens or closes the drop-down from this frame's input over the pill (the open element).
static void editor_dropdown_toggle(EditorRowCtx* ctx, const EditorDropdownDesc* desc) {
    // Must run while the pill is the open element, so the toggle reads this frame's input over the
    // pill.
    EditorWidgetState* w = ctx->widgets;
    const u32 id = desc->id;
    // Only the open drop-down reads the keep flag its pop-up set last frame.
    UIPopupState st = {};
    st.open = w->open_dropdown == id;
    if (st.open) {
        st.inside = w->dropdown_keep;
        // The flag is cleared once read, so the pop-up must set it again this frame to count as
        // inside on the next one.
        w->dropdown_keep = 0;
    }
    ui_popup_toggle(&st, ctx->input);
    // open_dropdown holds a single id, so opening this drop-down replaces any other. Opening also
    // drops text focus, any row edit, the picker and the list's scrollbar drag.
    if (st.opened) {
        if (w->text.focus_id) ui_text_field_blur(&w->text);
        editor_rows_end_edit(ctx);
        w->open_dropdown = id;
        w->dropdown_keep = 0;
        w->picker.open_id = 0;
        w->list_drag = UIScrollbarDrag{};
        // This id must match the one editor_dropdown gives the search field, or the focus would
        // land on no field.
        if (desc->search) ui_text_field_focus_clear(desc->search, editor_local_id("dd_search", id).id);
    } else if (st.closed && w->open_dropdown == id) {
        w->open_dropdown = 0;
    }
}

// Declares the pill and returns with it still open. When list.open is 1, the pop-up and its scroll
// container are also open, and the caller declares rows with editor_dropdown_row. Every call must
// be matched by editor_dropdown_end, which closes exactly what was left open: one, or three,
// elements.
EditorDropdownList editor_dropdown(EditorRowCtx* ctx, const EditorDropdownDesc* desc) {
    const EditorTheme* t = ctx->theme;
    EditorWidgetState* w = ctx->widgets;
    const u32 id = desc->id;
    // Without widget state, input or a non-zero id, the pill is read-only: no animation, no toggle
    // and no pop-up.
    const b32 interactive = w && ctx->input && id != 0;
    const u32 parent = Lyt__GetParentElementId();
    Lyt_ElementId pill, label;
    if (interactive) {
        pill = Lyt__HashString(editor_lit("dd_pill"), id & 0x7FFFFFFFu, parent ^ 0x9E3779B9u);
        label = Lyt__HashString(editor_lit("dd_lbl"), id & 0x7FFFFFFFu, parent ^ 0x9E3779B9u);
    } else {
        pill = Lyt__HashString(editor_lit("dd_pill_ro"), 0, parent);
        label = Lyt__HashString(editor_lit("dd_lbl"), 0, parent);
    }
    // open is read before the toggle for styling and read again after it.
    b32 open = interactive && w->open_dropdown == id;
    // Pointer tests use last frame's layout of the pill.
    b32 hovered = Lyt_PointerOver(pill);
    f32 hover = 0.0f, opened = 0.0f;
    if (interactive) {
        hover = ui_anim_smooth(ctx->anim, editor_local_id("dd_hov", id).id, hovered ? 1.0f : 0.0f, 16.0f, ctx->dt);
        // The open animation is keyed by the bare id, and the hover animation by an id derived
        // from it.
        opened = ui_anim_smooth(ctx->anim, id, open ? 1.0f : 0.0f, 16.0f, ctx->dt);
    }

    UIWidgetDesc d = editor_desc(pill);
    d.sizing.width = editor_grow();
    d.childGap = 4;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    d.clip.horizontal = 1;
    d.clip.fitChildrenX = d.clip.fitChildrenY = 1;
    Lyt_Color bg = editor_lerp_color(t->well_bg, editor_raise(t->well_bg, 20), hover);
    if (desc->is_inline) {
        d.padding = Lyt_Padding{14, 10, 5, 6};
        // An inline pill shows a background only while hovered or open.
        if (hovered || open) d.backgroundColor = bg;
    } else {
        d.sizing.height = editor_fixed(24);
        d.padding = Lyt_Padding{8, 8, 2, 2};
        editor_radius(&d, 6);
        d.backgroundColor = bg;
        // The border blends from control_border to accent as the open animation rises, and is 2 px
        // wide while open.
        editor_border(&d, editor_lerp_color(t->control_border, t->accent, opened), open ? 2.0f : 1.0f);
    }
    editor_open(&d);
    if (interactive) {
        // The toggle comes after editor_open so that the pill is the open element it tests.
        editor_dropdown_toggle(ctx, desc);
        open = w->open_dropdown == id;
    }
    editor_dropdown_label(ctx, desc, pill, label, hovered || open);

    EditorDropdownList list = {};
    list.id = id;
    if (!interactive) return list;
    // The pop-up stays declared while the fade is above 0.01, so it fades out over a few frames
    // after closing. The negated test also stops on a NaN fade.
    list.fade = ui_anim_smooth(ctx->anim, editor_local_id("dd_op", id).id, open ? 1.0f : 0.0f, 14.0f, ctx->dt);
    if (!(list.fade > 0.01f)) return list;

    Lyt_ElementData pill_box = Lyt_GetElementData(pill);
    f32 max_height = desc->max_height > 0.0f ? desc->max_height : EDITOR_DROPDOWN_LIST_HEIGHT;
    UIWidgetDesc pop = editor_desc(editor_local_id("dd_pop", id));
    pop.floating.attachTo = LYT_ATTACH_TO_PARENT;
    pop.floating.attachPoints = Lyt_FloatingAttachPoints{0, 2};  // left-top to the pill's left-bottom
    pop.floating.offset = Lyt_Vector2{0, 4};
    pop.floating.keepInLayout = 1;
    // The width comes from popup_width if set, else the pill's last-frame width, else 160. For
    // example, popup_width 0 with a 140 px pill gives 140.
    f32 width = desc->popup_width > 0.0f ? desc->popup_width : pill_box.found ? pill_box.boundingBox.width : EDITOR_DROPDOWN_POPUP_WIDTH;
    pop.sizing.width = editor_fixed(width);
    // The pop-up fits its rows up to max_height; taller content scrolls in the container below.
    pop.sizing.height = Lyt_SizingAxis{0, max_height, LYT_SIZING_FIT};
    pop.padding = Lyt_Padding{0, 0, 4, 4};
    pop.layoutDirection = LYT_TOP_TO_BOTTOM;
    pop.backgroundColor = editor_raise(t->well_bg, 20);
    // editor_byte truncates, so a fade of 0.5 gives alpha 127.
    pop.backgroundColor.a = editor_byte(list.fade * 255.0f);
    editor_radius(&pop, 6);
    pop.clip.horizontal = pop.clip.vertical = 1;
    pop.clip.fitChildrenX = pop.clip.fitChildrenY = 1;
    editor_open(&pop);
    if (!open) {
        // Fading out: the empty pop-up, closed here; the caller declares no rows.
        Lyt__CloseElement();
        return list;
    }
    // Marks the pointer as inside the open pop-up, so next frame's toggle does not treat a click
    // here as a click outside.
    if (Lyt_Hovered()) w->dropdown_keep = 1;

    if (desc->search) {
        UIWidgetDesc wrap = editor_desc(editor_local_id("dd_searchwrap", id));
        wrap.sizing.width = editor_grow();
        wrap.padding = Lyt_Padding{4, 4, 4, 2};
        editor_open(&wrap);
        EditorSearchDesc s = {};
        s.id = editor_local_id("dd_search", id).id;
        s.theme = t;
        s.input = ctx->input;
        s.ui = ctx->ui;
        s.anim = ctx->anim;
        s.dt = ctx->dt;
        s.hint = desc->search_hint;
        s.keep_text = 1;
        list.search_text = editor_search_field(desc->search, &s);
        Lyt__CloseElement();
    }

    Lyt_ElementId scr_id = editor_local_id("dd_scr", id);
    // The offset comes from last frame's scroll data, and is 0 until the container has been laid
    // out once.
    Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(scr_id);
    UIWidgetDesc scr = editor_desc(scr_id);
    scr.sizing.width = editor_grow();
    scr.sizing.height = editor_grow();
    scr.layoutDirection = LYT_TOP_TO_BOTTOM;
    scr.clip.horizontal = scr.clip.vertical = 1;
    scr.clip.fitChildrenX = 1;
    scr.clip.childOffset = scroll.found ? *scroll.scrollPosition : Lyt_Vector2{0, 0};
    editor_open(&scr);
    // list.open tells the caller to declare rows; list_id lets editor_dropdown_end rebuild the
    // scroll container's id.
    list.open = 1;
    list.list_id = scr_id.id;
    list.max_height = max_height;
    return list;
}

// Declares one row and returns 1 when it was clicked this frame. The id is hashed from index and
// the list id, so indices must be unique within a list. Without widgets or input, it declares
// nothing and returns 0.
i32 editor_dropdown_row(EditorRowCtx* ctx, const EditorDropdownList* list, u32 index, Lyt_String text, i32 selected) {
    if (!ctx->widgets || !ctx->input) return 0;
    const EditorTheme* t = ctx->theme;
    Lyt_ElementId row_id = Lyt__HashString(editor_lit("dd_row"), index, list->id);
    UIWidgetDesc d = editor_desc(row_id);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(22);
    d.padding = Lyt_Padding{10, 10, 0, 0};
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    if (Lyt_PointerOver(row_id)) {
        d.backgroundColor = t->hover_bg;
        // Hover highlight and text alpha both scale with the fade, so rows fade with the pop-up.
        d.backgroundColor.a = t->hover_bg.a * list->fade;
    }
    editor_open(&d);
    // Tested while the row is the open element, before it closes.
    i32 clicked = ui_clicked(nullptr, ctx->input) ? 1 : 0;
    Lyt_Color c = selected ? t->accent : t->text;
    c.a = editor_byte(list->fade * 255.0f);
    editor_text(text, t->font_ui, t->text_size, 0, c);
    Lyt__CloseElement();
    return clicked;
}

// Closes what editor_dropdown left open: the scroll container and the pop-up when the list was
// open, then the pill in every case.
void editor_dropdown_end(EditorRowCtx* ctx, const EditorDropdownList* list) {
    if (list->open) {
        UIScrollbar bar = {};
        Lyt_ElementId scr = {list->list_id, 0, 0, {}};
        if (ctx->widgets && ctx->input) {
            Lyt_ElementData box = Lyt_GetElementData(scr);
            // The scrollbar track is last frame's container height, or max_height before the
            // container has a box.
            f32 track = box.found ? box.boundingBox.height : list->max_height;
            bar = ui_scrollbar_update(scr, track, &ctx->widgets->list_drag);
        }
        // The scroll container is closed before the thumb is drawn, so the thumb belongs to the
        // pop-up and does not scroll with the rows.
        Lyt__CloseElement();
        if (bar.hasY) {
            EditorScrollThumb thumb = {list->id, list->list_id, bar.thumbLengthY, bar.thumbOffsetY, 4.0f, list->fade};
            editor_scroll_thumb_draw(ctx->theme, &thumb);
        }
        Lyt__CloseElement();
    }
    // The pill, which editor_dropdown leaves open on every path.
    Lyt__CloseElement();
}

void editor_dropdown_close(EditorWidgetState* widgets) {
    // The pop-up is not removed at once: it fades out over the following frames, as the open
    // target drops to 0.
    if (widgets) widgets->open_dropdown = 0;
}
