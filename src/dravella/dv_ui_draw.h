// Small declaration helpers shared by the race HUD's panels and overlays: colours, texts made in
// UI frame memory, fixed sizes and the floating placement on the screen root.
//
// Rules for callers: main lane, inside the UI frame, with an element open where a text or a child
// is declared. Formatted texts are cut at 159 bytes.
#pragma once
#include <string.h>

#include "dravella/dv_ui_widgets.h"
#include "engine/ui/ui_system.h"
#include "lib/format.h"

// Attach points of a floating element (element point, parent point).
enum {
    DV_AT_LEFT_TOP = 0,
    DV_AT_LEFT_CENTER = 1,
    DV_AT_LEFT_BOTTOM = 2,
    DV_AT_CENTER_TOP = 3,
    DV_AT_CENTER_CENTER = 4,
    DV_AT_CENTER_BOTTOM = 5,
    DV_AT_RIGHT_TOP = 6,
    DV_AT_RIGHT_CENTER = 7,
    DV_AT_RIGHT_BOTTOM = 8,
};

namespace dv_ui_colour {
static const f32 kText[4] = {255, 247, 236, 255};
static const f32 kDimText[4] = {255, 247, 236, 158};
static const f32 kOrange[4] = {255, 179, 71, 255};
static const f32 kRed[4] = {255, 90, 106, 255};
static const f32 kGreen[4] = {93, 255, 160, 255};
static const f32 kBlue[4] = {95, 195, 255, 255};
static const f32 kWhite[4] = {255, 255, 255, 255};
static const f32 kSurge[4] = {255, 94, 58, 255};
static const f32 kViolet[4] = {170, 135, 255, 255};
}  // namespace dv_ui_colour

static inline f32 dv_ui_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline Lyt_Color dv_ui_lyt_color(const f32 c[4]) { return Lyt_Color{c[0], c[1], c[2], c[3]}; }
static inline Lyt_SizingAxis dv_ui_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }
static inline Lyt_SizingAxis dv_ui_grow(void) { return Lyt_SizingAxis{0, 0, LYT_SIZING_GROW}; }
static inline Lyt_String dv_ui_literal(const char* text) { return Lyt_String{1, (i32)strlen(text), text}; }
static inline Lyt_String dv_ui_frame_string(const char* text, u32 length) {
    return Lyt_String{0, (i32)length, (const char*)ui_frame_copy(text, length)};
}
static inline Lyt_String dv_ui_format(const char* fmt, const FormatArgList* args) {
    char buf[160];
    const u64 n = format_text_simple(buf, sizeof buf, fmt, args);
    return dv_ui_frame_string(buf, (u32)(n < sizeof buf ? n : sizeof buf - 1));
}
// Formats into UI frame memory: DV_UI_FORMAT(out, "% / 8", fa_u32(p)).
#define DV_UI_FORMAT(out, fmt, ...)              \
    do {                                         \
        KX_FORMAT_ARGS(dv_fmt_args_, __VA_ARGS__); \
        (out) = dv_ui_format((fmt), &dv_fmt_args_); \
    } while (0)

// A text with the style of `kind` (DV_TEXT_*), its weight replaced when `weight` is not 0.
static inline void dv_ui_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4], u16 weight = 0,
                              f32 spacing = 0.0f) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    if (weight) s.weight = weight;
    s.letter_spacing = spacing;
    ui_text_styled(text, &s);
}

// Floating on the screen root with the same point on both sides, pointer input passing through.
// Elements placed with it should also set `pointerMode` 1 (dv_ui_pass_through) so that hit tests
// (the touch controls ask whether a finger is over the UI) look through them.
static inline void dv_ui_float_root(DvUiFloating* f, u32 point, f32 x, f32 y, i16 z) {
    memset(f, 0, sizeof *f);
    f->attachTo = LYT_ATTACH_TO_ROOT;
    f->attachPoints = Lyt_FloatingAttachPoints{point, point};
    f->offset = Lyt_Vector2{x, y};
    f->zIndex = z;
    f->pointerCaptureMode = 1;
}

static inline UIWidgetDesc* dv_ui_pass_through(UIWidgetDesc* d) {
    d->pointerMode = 1;
    return d;
}

// Opens a plain flow element: children along `direction`, `gap` apart; the full width of its
// parent when `grow_width` is set, else fitted to the children. The caller closes it.
static inline void dv_ui_open_flow(Lyt_ElementId id, u32 direction, u16 gap, b32 grow_width) {
    UIWidgetDesc d = {};
    d.id = id;
    if (grow_width) d.sizing.width = dv_ui_grow();
    d.layoutDirection = direction;
    d.childGap = gap;
    Lyt__OpenElement();
    ui_widget_submit(&d);
}

// Opens a full-width column on a rounded background (the cards of the result screens). The
// caller closes it.
static inline void dv_ui_open_box(Lyt_Padding padding, u16 gap, Lyt_Color background, f32 radius) {
    UIWidgetDesc d = {};
    d.sizing.width = dv_ui_grow();
    d.padding = padding;
    d.childGap = gap;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = background;
    d.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    Lyt__OpenElement();
    ui_widget_submit(&d);
}

// A fixed w x h box with a background, holding a fill of fw x h in `fill` (the bars of the HUD).
static inline void dv_ui_bar(f32 w, f32 h, Lyt_Color track, f32 fw, Lyt_Color fill, f32 radius = 0.0f,
                             Lyt_ElementId id = Lyt_ElementId{}, const f32* border = nullptr) {
    UIWidgetDesc t = {};
    t.id = id;
    t.sizing.width = dv_ui_fixed(w);
    t.sizing.height = dv_ui_fixed(h);
    t.backgroundColor = track;
    t.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    if (border) {
        t.border.color = Lyt_Color{border[0], border[1], border[2], border[3]};
        t.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    }
    Lyt__OpenElement();
    ui_widget_submit(&t);
    UIWidgetDesc f = {};
    f.sizing.width = dv_ui_fixed(fw);
    f.sizing.height = dv_ui_fixed(h);
    f.backgroundColor = fill;
    f.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    Lyt__OpenElement();
    ui_widget_submit(&f);
    Lyt__CloseElement();
    Lyt__CloseElement();
}
