// The game's touch controls: the touch block set up with the game's eight buttons ("GAS", "BRAKE",
// "DRIFT", "RESET", "CAM", "II", "ITEM", "REAR") and its own landscape and portrait layouts at a
// fixed UI scale of 1, kept in the singleton "DvTouch"; and their drawing (the virtual stick while a
// finger holds it, the buttons) from the block's state.
//
// Rules for callers: dv_touch_buttons_setup once at UI start-up; the drawing on the main lane inside
// the UI frame (see dv_ui_widgets.h).
#pragma once
#include "dravella/dv_ui.h"
#include "engine/ui/lyt.h"

// One orientation's layout (TOUCH_ORIENTATION_PORTRAIT, any other value landscape).
TouchLayout* dv_touch_layout(TouchLayout* out, u32 orientation);
// Registers "DvTouch" when the world lacks it and stores the set-up block with `active` 0.
DvTouch* dv_touch_buttons_setup(EcsWorld* w, UISystem* ui, UIFontFamilyHandle display_font);

// The stick (only while held) and the buttons 0, 1, 2, 3, 4, 7, 5 ("ITEM" is not drawn here).
void dv_ui_touch(DvUi* ui, const DvTouch* touch);
// Button `index` in `colour`: 0.94 of its size while pressed, around the same centre.
void dv_ui_touch_buttons(DvUi* ui, const DvTouch* touch, u32 index, const f32 colour[4]);
// A round floating element of diameter `d` centred on (x, y).
void dv_ui_touch_circle(Lyt_ElementId id, f32 x, f32 y, f32 d, const f32 fill[4], const f32 border[4]);
