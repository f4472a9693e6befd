// Small helpers the widget kit's files share: ids, element declarations, texts and measuring.
#pragma once
#include <string.h>

#include "engine/editor/editor.h"
#include "engine/input_state.h"
#include "engine/ui/ui_widget.h"
#include "lib/log.h"

enum { EDITOR_KEY_ENTER = 53, EDITOR_KEY_ESCAPE = 54, EDITOR_KEY_MOUSE_LEFT = 69 };

static inline Lyt_String editor_lit(const char* s) { return Lyt_String{1, (i32)strlen(s), s}; }
static inline Lyt_String editor_str(const char* s) { return Lyt_String{0, s ? (i32)strlen(s) : 0, s}; }

// A literal name local to the seed (the parent's id word).
static inline Lyt_ElementId editor_local_id(const char* name, u32 seed) { return Lyt__HashString(editor_lit(name), 0, seed); }

static inline Lyt_SizingAxis editor_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }
static inline Lyt_SizingAxis editor_grow(void) { return Lyt_SizingAxis{0, 0, LYT_SIZING_GROW}; }
static inline Lyt_SizingAxis editor_fit(void) { return Lyt_SizingAxis{0, 0, LYT_SIZING_FIT}; }

static inline UIWidgetDesc editor_desc(Lyt_ElementId id) {
    UIWidgetDesc d = {};
    d.id = id;
    return d;
}

static inline void editor_open(const UIWidgetDesc* d) {
    Lyt__OpenElement();
    ui_widget_submit(d);
}

static inline void editor_radius(UIWidgetDesc* d, f32 r) { d->cornerRadius = Lyt_CornerRadius{r, r, r, r}; }
static inline void editor_border(UIWidgetDesc* d, Lyt_Color c, f32 w) {
    d->border.color = c;
    d->border.width = Lyt_BorderWidth{w, w, w, w};
}

// A plain text child of the open element; the font's low 16 bits name it.
static inline void editor_text(Lyt_String s, u64 font, f32 size, f32 spacing, Lyt_Color color) {
    Lyt_TextElementConfig c = {};
    c.textColor = color;
    c.fontId = (u16)(font & 0xFFFF);
    c.fontSize = size;
    c.letterSpacing = spacing;
    c.wrapMode = LYT_TEXT_WRAP_NONE;
    Lyt__OpenTextElement(s, Lyt__StoreTextElementConfig(&c));
}

// Width of a run in the UI's text measure; 0 without a UI system.
static inline f32 editor_measure(UISystem* ui, u64 font, const char* s, u32 n, f32 size) {
    if (!ui || !s || n == 0) return 0.0f;
    return ui_text_field_get_measure()(ui, font, s, n, size, 0.0f);
}

static inline InputButton editor_mouse(const InputSystem* in) {
    return in ? in->keys[EDITOR_KEY_MOUSE_LEFT] : InputButton{};
}

// A whole 0..255 channel: truncated and kept to 8 bits.
static inline f32 editor_byte(f32 v) { return (f32)((u32)(i32)v & 0xFFu); }

static inline Lyt_Color editor_lerp_color(Lyt_Color a, Lyt_Color b, f32 t) {
    return Lyt_Color{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Raises r, g and b by `by`, to 255 when already at 255 - by or more.
static inline Lyt_Color editor_raise(Lyt_Color c, f32 by) {
    f32* ch[3] = {&c.r, &c.g, &c.b};
    for (f32* v : ch) *v = *v >= 255.0f - by ? 255.0f : *v + by;
    return c;
}

// Opens an element floating on another element, named by its id word: the widget description
// has no field for that element, so it goes into the converted declaration.
static inline void editor_open_on(const UIWidgetDesc* d, u32 target_id) {
    Lyt__OpenElement();
    Lyt_ElementDeclaration decl = ui_widget_to_node(d);
    decl.floating.parentId = target_id;
    Lyt__ConfigureOpenElement(decl);
}
