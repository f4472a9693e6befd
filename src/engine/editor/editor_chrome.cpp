// Panel chrome, scrolling, the hover fade and the clipped reveal block.
#include "engine/editor/editor_internal.h"
#include "lib/log.h"

// Panels never nest, so one region carries a panel from its begin to its end.
static EditorScrollRegion g_editor_region;

// Indices hashed with the panel title to form each panel's global ids, so a distinct title gives a
// distinct set.
enum { EDITOR_PANEL_ROOT = 0, EDITOR_PANEL_TITLE = 1, EDITOR_PANEL_CONTENT = 4, EDITOR_PANEL_SEARCH_FIELD = 5, EDITOR_PANEL_SEARCH_ROW = 6 };

const EditorScrollRegion* editor_scroll_region(void) { return &g_editor_region; }

// Declared right after the root opens, so the bar is the panel's first child, its bottom border
// separating it from the search row or content.
static void editor_title_bar(const EditorPanelChromeDesc* desc, Lyt_String title) {
    const EditorTheme* t = desc->theme;
    UIWidgetDesc bar = editor_desc(Lyt__HashString(title, EDITOR_PANEL_TITLE, 0));
    bar.sizing.width = editor_grow();
    bar.sizing.height = editor_fit();
    bar.padding = Lyt_Padding{12, 10, 8, 8};
    bar.childGap = 8;
    bar.childAlignment.y = LYT_ALIGN_Y_CENTER;
    bar.backgroundColor = t->title_bg;
    bar.border.color = t->title_border;
    bar.border.width.bottom = 1;
    editor_open(&bar);

    UIWidgetDesc name = editor_desc(editor_local_id("title", bar.id.id));
    name.sizing.width = editor_grow();
    editor_open(&name);
    editor_text(title, t->font_ui, 9.5f, 1.045f, t->title_text);
    Lyt__CloseElement();
    // "title" grows, so the subtitle stands at the right end of the bar.
    if (desc->subtitle) editor_text(editor_str(desc->subtitle), t->font_mono, 10, 0, t->subtle_text);
    Lyt__CloseElement();
}

// keep_text is set so a press on the panel's search box keeps the typed filter.
static Lyt_String editor_search_row(const EditorPanelChromeDesc* desc, Lyt_String title) {
    UIWidgetDesc row = editor_desc(Lyt__HashString(title, EDITOR_PANEL_SEARCH_ROW, 0));
    row.sizing.width = editor_grow();
    row.padding = Lyt_Padding{8, 8, 7, 5};
    editor_open(&row);
    EditorSearchDesc s = {};
    s.id = Lyt__HashString(title, EDITOR_PANEL_SEARCH_FIELD, 0).id;
    s.theme = desc->theme;
    s.input = desc->input;
    s.ui = desc->ui;
    s.anim = desc->anim;
    s.dt = desc->dt;
    s.hint = desc->search_hint;
    s.keep_text = 1;
    Lyt_String text = editor_search_field(desc->search, &s);
    Lyt__CloseElement();
    return text;
}

// Leaves the root and the content column open and records them in the module region;
// editor_scroll_end must follow before another panel begins, or the next begin overwrites the
// region while these elements stay open.
EditorPanelChrome editor_panel_chrome_begin(const EditorPanelChromeDesc* desc) {
    KX_ASSERTF(desc, "assert triggered: NULL EditorPanelChromeDesc");
    KX_ASSERTF(desc->theme, "assert triggered: editor theme required, see editor_theme_default()");
    const EditorTheme* t = desc->theme;
    // A null title hashes as the empty string, so the ids still form.
    Lyt_String title = editor_str(desc->title ? desc->title : "");

    EditorPanelChrome out = {};
    out.root_id = Lyt__HashString(title, EDITOR_PANEL_ROOT, 0);
    out.content_id = Lyt__HashString(title, EDITOR_PANEL_CONTENT, 0);

    UIWidgetDesc root = editor_desc(out.root_id);
    root.sizing.width = editor_fixed(desc->rect[2]);
    root.sizing.height = editor_fixed(desc->rect[3]);
    root.layoutDirection = LYT_TOP_TO_BOTTOM;
    root.backgroundColor = t->panel_bg;
    editor_radius(&root, 9);
    root.floating.attachTo = LYT_ATTACH_TO_ROOT;
    root.floating.offset = Lyt_Vector2{desc->rect[0], desc->rect[1]};
    root.clip.horizontal = root.clip.vertical = 1;
    root.clip.fitChildrenX = root.clip.fitChildrenY = 1;
    editor_border(&root, t->panel_border, 1);
    root.shadows[0] = t->panel_shadow;
    editor_open(&root);

    editor_title_bar(desc, title);
    if (desc->search) out.search_result = editor_search_row(desc, title);

    // The position is the layout engine's record of this column from the previous frame; on the
    // first frame none is found and it starts at 0, 0.
    Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(out.content_id);
    Lyt_Vector2 position = scroll.found ? *scroll.scrollPosition : Lyt_Vector2{0, 0};

    UIWidgetDesc content = editor_desc(out.content_id);
    content.sizing.width = editor_grow();
    content.sizing.height = editor_grow();
    content.padding = Lyt_Padding{0, 0, 2, 8};
    // Negative or NaN gaps become 0 and large ones are capped at 65535 for the 16-bit childGap;
    // 6.7 becomes 6.
    f32 gap = desc->content_gap > 0 ? desc->content_gap : 0.0f;
    content.childGap = gap < 65535.0f ? (u16)gap : (u16)65535;
    content.layoutDirection = LYT_TOP_TO_BOTTOM;
    content.clip.horizontal = content.clip.vertical = 1;
    content.clip.fitChildrenX = 1;
    // With self_scroll the column gets no child offset, so only the body's own scrolling moves its
    // content.
    content.clip.fitChildrenY = desc->self_scroll ? 1u : 0u;
    content.clip.childOffset = desc->self_scroll ? Lyt_Vector2{0, 0} : position;
    editor_open(&content);

    EditorScrollRegion r = {};
    r.theme = t;
    r.root_id = out.root_id;
    r.content_id = out.content_id;
    r.search_result = out.search_result;
    memcpy(r.rect, desc->rect, sizeof r.rect);
    r.anim = desc->anim;
    r.input = desc->input;
    r.scroll_drag = desc->scroll_drag;
    r.dt = desc->dt;
    g_editor_region = r;
    return out;
}

void editor_scroll_end(void) {
    EditorScrollRegion r = g_editor_region;
    if (r.input && r.scroll_drag) {
        Lyt_ElementData root = Lyt_GetElementData(r.root_id);
        Lyt_ElementData content = Lyt_GetElementData(r.content_id);
        // The track starts where the content column begins inside the panel, measured on the
        // previous frame's layout; 47 is used until both elements have been laid out.
        f32 top = root.found && content.found ? content.boundingBox.y - root.boundingBox.y : 47.0f;
        // Example: a 400-pixel panel with top 47 gives a 337-pixel track, and the thumb sits 55
        // pixels plus its offset below the panel's top.
        UIScrollbar bar = ui_scrollbar_update(r.content_id, r.rect[3] - top - 16.0f, r.scroll_drag);
        if (bar.hasY) {
            f32 fade = 1.0f;
            if (r.anim) {
                u32 key = editor_local_id("scroll_hov", r.root_id.id).id;
                // The thumb fades in while the pointer is over the panel and out otherwise;
                // without an animation table it stays at full strength.
                fade = ui_anim_smooth(r.anim, key, Lyt_PointerOver(r.root_id) ? 1.0f : 0.0f, 12.0f, r.dt);
            }
            EditorScrollThumb thumb = {r.root_id.id, r.root_id.id, bar.thumbLengthY, bar.thumbOffsetY, top + 8.0f, fade};
            editor_scroll_thumb_draw(r.theme, &thumb);
        }
    }
    // Closes the content column, then the root, reversing their opening order.
    Lyt__CloseElement();
    Lyt__CloseElement();
    // Zeroing makes editor_scroll_region read empty between panels.
    g_editor_region = EditorScrollRegion{};
}

void editor_scroll_thumb_draw(const EditorTheme* theme, const EditorScrollThumb* thumb) {
    if (!theme || !thumb || !(thumb->fade > 0.01f)) return;
    Lyt_Color c = theme->muted;
    c.a = editor_byte(thumb->fade * theme->muted.a);
    UIWidgetDesc d = editor_desc(editor_local_id("scroll_thumb", thumb->seed));
    d.sizing.width = editor_fixed(4);
    d.sizing.height = editor_fixed(thumb->length);
    d.backgroundColor = c;
    editor_radius(&d, 2);
    d.floating.attachTo = LYT_ATTACH_TO_ELEMENT_WITH_ID;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{6, 6};  // right-top to right-top
    // Three pixels in from the attached element's right edge, and down by the track top plus the
    // thumb's position along the track.
    d.floating.offset = Lyt_Vector2{-3.0f, thumb->top + thumb->offset};
    // The pointer on the thumb stays over the panel too, so the thumb does not fade under it; the
    // thumb still reports its own hover.
    d.floating.pointerCaptureMode = 1;
    editor_open_on(&d, thumb->attach_id);
    Lyt__CloseElement();
}

Lyt_Color editor_color_lighten(Lyt_Color c) {
    f32* ch[3] = {&c.r, &c.g, &c.b};
    // Example: 240 becomes 255, and 100.6 becomes 130 after the cut to a whole number.
    for (f32* v : ch) *v = (f32)(i32)(*v + 30.0f > 255.0f ? 255.0f : *v + 30.0f);
    return c;
}

Lyt_Color editor_hover_color(Lyt_Color base, Lyt_Color hover, EditorUIAnim* anim, Lyt_ElementId id, f32 dt) {
    // The weight eases toward 1 while hovered and toward 0 otherwise at rate 16; at either end the
    // exact base or hover colour is returned without rounding.
    f32 t = ui_anim_smooth(anim, id.id, Lyt_PointerOver(id) ? 1.0f : 0.0f, 16.0f, dt);
    if (t <= 0.0f) return base;
    if (t >= 1.0f) return hover;
    Lyt_Color c = editor_lerp_color(base, hover, t);
    return Lyt_Color{editor_byte(c.r), editor_byte(c.g), editor_byte(c.b), editor_byte(c.a)};
}

void editor_clip_block(u32 parent_id, f32 fraction) {
    Lyt_ElementId clip_id = editor_local_id("blk_clip", parent_id);
    Lyt_ElementId inner_id = editor_local_id("blk_inner", parent_id);
    Lyt_ElementData inner = Lyt_GetElementData(inner_id);
    // Uses the inner block's height from the previous frame; an inner height of 120 with fraction
    // 0.25 gives 30. On the first frame, or for a zero or NaN result, the clip is 1 pixel tall.
    f32 h = (inner.found ? inner.boundingBox.height : 0.0f) * fraction;
    if (!(h >= 1.0f)) h = 1.0f;

    UIWidgetDesc clip = editor_desc(clip_id);
    clip.sizing.width = editor_grow();
    clip.sizing.height = editor_fixed(h);
    clip.clip.horizontal = clip.clip.vertical = 1;
    clip.clip.fitChildrenX = clip.clip.fitChildrenY = 1;
    editor_open(&clip);

    UIWidgetDesc block = editor_desc(inner_id);
    block.sizing.width = editor_grow();
    block.sizing.height = editor_fit();
    block.layoutDirection = LYT_TOP_TO_BOTTOM;
    // Both elements stay open; the caller closes the inner block, then the clip.
    editor_open(&block);
}
