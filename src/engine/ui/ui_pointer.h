// UI pointer helpers over the layout engine: whether anything is under the pointer, popups that
// close on an outside click, and the geometry and thumb dragging of a vertical scrollbar.
//
// Rules for callers: main lane only, like the layout engine; the calls act on the current layout
// context and answer from its last layout (the boxes and pointer-over ids of the previous frame).
#pragma once
#include "engine/ui/lyt.h"

// Owned by the caller, zero-initialised.
struct UIPopupState {
    u32 open;
    u32 inside;  // set by ui_popup_mark_inside, read and cleared by the next toggle call
    u32 opened;  // it opened in the last toggle call
    u32 closed;  // it closed in the last toggle call
};

struct UIScrollbar {
    u32 found;
    Lyt_Vector2 scrollPosition;
    Lyt_Dimensions contentSize;
    Lyt_Dimensions containerSize;
    u32 atTop, atBottom, atLeft, atRight;
    f32 fractionX, fractionY;    // 0..1 scrolled
    f32 overflowX, overflowY;    // content - container
    u32 hasX, hasY;              // overflow > 0
    f32 thumbLengthX, thumbLengthY;
    f32 thumbOffsetX, thumbOffsetY;
};

// The caller's thumb drag: while active, `movement` is how far the pointer moved the thumb along
// the track since the last call.
struct UIScrollbarDrag {
    u32 active;
    f32 movement;
};

bool ui_pointer_over_any();
void ui_popup_mark_inside(UIPopupState* state);  // for the element being declared
UIScrollbar ui_scrollbar_geometry(Lyt_ElementId id, f32 trackLengthX, f32 trackLengthY);
UIScrollbar ui_scrollbar_update(Lyt_ElementId id, f32 trackLengthY, const UIScrollbarDrag* drag);
