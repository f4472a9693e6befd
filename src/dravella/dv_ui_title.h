// The front end: the title screen with the selected world's menu art under dark scrims, the menu
// column (product title, the seven menu buttons, the pilot wallet, the Steam line), the hero lines,
// the details panel holding the selected menu page, and the strip of world cards. The PADDOCK and
// CONTRACTS pages hand the area right of the menu column to the garage. Also the two-word logo
// that the loading screen shows.
//
// Rules for callers: main lane, inside the UI frame; the UI root calls dv_ui_title once a frame and
// the screen decides itself whether to show (it fades in over 0.4 s while `DvHud.pre_race` is set
// and out otherwise). Menu buttons and shortcuts act only in the pre-race state; digits and O do
// nothing while the lobby password field has the keyboard (`DvSteam.typing`).
#pragma once
#include "dravella/dv_ui.h"

struct EcsWorld;
struct InputSystem;
struct DvActions;

// The screen's layout quantities for a layout width W.
struct DvTitleMetrics {
    f32 margin;        // 0.022 W within 16..32
    f32 column;        // menu column width: 0.18 W within 145..230
    f32 details;       // details panel width: 0.28 W, at least 265, then at most 365
    f32 card_width;    // (W - 2 margin - 60) / 7
    f32 card_height;   // (W - 2 margin - 60) x 0.08142857 + 80
};
DvTitleMetrics* dv_ui_title_metrics(DvTitleMetrics* out, f32 width);

// The world the number keys choose this frame: keys 1 to 7 pick worlds 0 to 6, the last pressed of
// them in that order wins; `current` when none is pressed.
u32 dv_ui_title_key_world(const InputSystem* input, u32 current);

void dv_ui_title(EcsWorld* w, DvUi* ui, const DvHud* hud, const DvHudLayout* layout, const InputSystem* input,
                 DvActions* actions);

// The logo "VORT" over "HANE" at size S, skewed, in the open element; `centred` centres the words
// and gives the element "DvLogo" the index 1 (else 0).
void dv_ui_logo(const DvUi* ui, f32 size, b32 centred);
