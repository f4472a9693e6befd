// UI pointer helpers over the layout engine: the button state and click of the element being
// declared, whether anything is under the pointer, popups that close on an outside click or
// Escape, and the geometry and thumb dragging of a vertical scrollbar.
//
// Rules for callers: main lane only, like the layout engine; the calls act on the current layout
// context and answer from its last layout (the boxes and pointer-over ids of the previous frame).
// The input record is the frame's InputSystem and may be null (then nothing is pressed).
#pragma once
#include "engine/ui/lyt.h"

struct InputSystem;

// Of the element being declared; all 0 without input or when it is not hovered.
struct UIButtonState {
    u32 pressed;  // Mouse Left went down this frame over the element
    u32 down;     // Mouse Left is held over the element
    u32 hovered;
};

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

UIButtonState ui_button_state(const InputSystem* input);
// True when the element being declared is hovered and Mouse Left was released this frame; the
// caller's flag (may be null) is then set to 0.
bool ui_clicked(u32* flag, const InputSystem* input);
// Toggled by releases over the element being declared (the trigger); closed by a release
// elsewhere unless the popup's content was marked inside since the last call, and by Escape.
// Returns the new `open`.
bool ui_popup_toggle(UIPopupState* state, const InputSystem* input);
void ui_popup_mark_inside(UIPopupState* state);  // for the element being declared
bool ui_pointer_over_any();
UIScrollbar ui_scrollbar_geometry(Lyt_ElementId id, f32 trackLengthX, f32 trackLengthY);
UIScrollbar ui_scrollbar_update(Lyt_ElementId id, f32 trackLengthY, const UIScrollbarDrag* drag);
