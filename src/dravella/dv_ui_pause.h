// Two overlays of the race screen: the pause menu (a dimmed, blurred cover with "PAUSED" and four
// buttons that raise the same action bits as their keys) fading in and out over half a second, and
// the blinking "WRONG WAY" plate while the player drives against the course.
//
// Rules for callers: main lane, inside the UI frame (see dv_ui_widgets.h).
#pragma once
#include "dravella/dv_ui.h"

struct InputSystem;
struct DvActions;

// The title's text size at a layout width (percent of width x 6, within 40..72).
f32 dv_ui_pause_title_size(f32 width);
// The button column's width: min(width - 32, 340).
f32 dv_ui_pause_column_width(f32 width);
// The warning plate's opacity after `timer` seconds shown: 1 in the first 0.4 s of every 0.8 s,
// else 0.25.
f32 dv_ui_wrong_way_opacity(f32 timer);

// Every frame; fades with `paused` of the HUD. `actions` may be null (clicks do nothing).
void dv_ui_pause(DvUi* ui, const DvHud* hud, const DvHudLayout* layout, const InputSystem* input, DvActions* actions);
void dv_ui_wrong_way(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
