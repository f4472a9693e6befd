// UI pointer helpers: popups and scrollbars over the layout engine's queries.
#include "engine/ui/ui_pointer.h"

bool ui_pointer_over_any() { return Lyt_GetPointerOverIds().length > 0; }

void ui_popup_mark_inside(UIPopupState* state) {
    if (Lyt_Hovered()) state->inside = 1;
}

UIScrollbar ui_scrollbar_geometry(Lyt_ElementId id, f32 a, f32 b) {
    UIScrollbar g = {};
    Lyt_ScrollContainerData d = Lyt_GetScrollContainerData(id);
    if (!d.found) return g;
    g.found = 1;
    g.scrollPosition = *d.scrollPosition;
    g.contentSize = d.contentDimensions;
    g.containerSize = d.scrollContainerDimensions;
    f32 x = g.scrollPosition.x, y = g.scrollPosition.y;
    f32 Sw = g.contentSize.width, Sh = g.contentSize.height;
    f32 Vw = g.containerSize.width, Vh = g.containerSize.height;
    g.overflowX = Sw - Vw;
    g.overflowY = Sh - Vh;
    g.hasX = g.overflowX > 0;
    g.hasY = g.overflowY > 0;
    g.atTop = y >= 0;
    g.atBottom = !(g.overflowY > 0) || g.overflowY <= -y;
    g.atLeft = x >= 0;
    g.atRight = !(g.overflowX > 0) || g.overflowX <= -x;
    g.fractionX = g.overflowX > 0 ? x / (Vw - Sw) : 0.0f;
    g.fractionY = g.overflowY > 0 ? y / (Vh - Sh) : 0.0f;
    g.thumbLengthX = KX_MAX(20.0f, (Sw > 0 ? Vw / Sw : 1.0f) * a);
    g.thumbLengthY = KX_MAX(20.0f, (Sh > 0 ? Vh / Sh : 1.0f) * b);
    g.thumbOffsetX = (a - g.thumbLengthX) * g.fractionX;
    g.thumbOffsetY = (b - g.thumbLengthY) * g.fractionY;
    return g;
}

UIScrollbar ui_scrollbar_update(Lyt_ElementId id, f32 t, const UIScrollbarDrag* drag) {
    UIScrollbar g = ui_scrollbar_geometry(id, 12, t);
    if (!g.found) return g;
    f32 y = g.scrollPosition.y;
    f32 travel = t - g.thumbLengthY;
    if (drag && drag->active && g.hasY && travel > 0) y = y - (drag->movement / travel) * g.overflowY;
    if (g.overflowY > 0)
        y = KX_MIN(KX_MAX(y, -g.overflowY), 0.0f);
    else
        y = 0;
    if (y != g.scrollPosition.y) {
        Lyt_ScrollContainerData d = Lyt_GetScrollContainerData(id);
        *d.scrollPosition = Lyt_Vector2{0, y};
        Lyt_ResetScrollMomentum(id);
        g.scrollPosition.y = y;
        g.fractionY = g.hasY ? -y / g.overflowY : 0.0f;
        g.thumbOffsetY = (t - g.thumbLengthY) * g.fractionY;
    }
    return g;
}
