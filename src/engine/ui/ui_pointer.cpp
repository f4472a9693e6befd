// UI pointer helpers: popups and scrollbars over the layout engine's queries.
#include "engine/ui/ui_pointer.h"
#include "engine/input_state.h"

// Key numbers of the input record.
enum { UI_KEY_ESCAPE = 54, UI_KEY_MOUSE_LEFT = 69 };

// hovered comes from the layout engine's last layout, so a button that is held after being pressed
// elsewhere still reports down once the pointer is over the element.
UIButtonState ui_button_state(const InputSystem* input) {
    UIButtonState s = {};
    if (input && Lyt_Hovered()) {
        s.hovered = 1;
        s.down = input->keys[UI_KEY_MOUSE_LEFT].down ? 1 : 0;
        s.pressed = input->keys[UI_KEY_MOUSE_LEFT].pressed ? 1 : 0;
    }
    return s;
}

bool ui_clicked(u32* flag, const InputSystem* input) {
    bool hovered = Lyt_Hovered();
    // Returns before touching the flag, so the caller's flag keeps its value on every frame
    // without a click.
    if (!hovered || !input || !input->keys[UI_KEY_MOUSE_LEFT].released) return false;
    if (flag) *flag = 0;
    return true;
}

// Call after ui_popup_mark_inside has run for the popup's content. The inside mark is read and
// then cleared on every call, so the content must mark itself again each frame or the next release
// anywhere closes the popup.
bool ui_popup_toggle(UIPopupState* state, const InputSystem* input) {
    bool hovered = Lyt_Hovered();
    bool released = input && input->keys[UI_KEY_MOUSE_LEFT].released;
    bool escape = input && input->keys[UI_KEY_ESCAPE].pressed;
    bool inside = state->inside != 0;
    state->inside = 0;
    u32 was = state->open;
    if (!was) {
        if (released && hovered) state->open = 1;
    } else if (released && (hovered || !inside)) {
        state->open = 0;
    }
    // Escape wins over an opening release in the same frame, so open stays 0 and opened is not
    // set.
    if (escape) state->open = 0;
    state->opened = !was && state->open;
    state->closed = was && !state->open;
    return state->open != 0;
}

bool ui_pointer_over_any() { return Lyt_GetPointerOverIds().length > 0; }

void ui_popup_mark_inside(UIPopupState* state) {
    if (Lyt_Hovered()) state->inside = 1;
}

// The scroll position is 0 at the top or left and negative as content moves, down to -overflow. So
// fraction = y/(V-S) = -y/overflow. For example, content 300, container 100, y -50 gives overflow
// 200 and fraction 0.25. A track of 90 then gives a thumb of max(20, 100/300*90) = 30 at offset
// (90-30)*0.25 = 15.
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
    // Moving the thumb by `movement` over the free travel maps to the same share of the overflow.
    // Moving down makes y more negative. With travel 60 and overflow 200, a movement of 6 scrolls
    // by 20.
    if (drag && drag->active && g.hasY && travel > 0) y = y - (drag->movement / travel) * g.overflowY;
    if (g.overflowY > 0)
        y = KX_MIN(KX_MAX(y, -g.overflowY), 0.0f);
    else
        y = 0;
    // Writes back only on a change, and stops any momentum so the engine does not carry the old
    // scroll on.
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
