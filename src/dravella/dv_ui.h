// The game's screens: the UI state block `DvUi` (the UI system the game draws with), the HUD
// record `DvHud`, the touch controls `DvTouch`, and the UI root the game frame runs when the track
// editor does not draw the frame.
//
// This is the module's first form: dv_ui_init makes the UI system and publishes `DvUi` and
// `DvTouch`; dv_ui_frame begins and ends an empty UI frame. Screens and the HUD arrive with the
// screens later.
//
// Rules for callers: dv_ui_init once per world on the main lane at game init; dv_ui_frame on the
// main lane once a frame.
#pragma once
#include "lib/strings.h"

struct EcsWorld;
struct Allocator;
struct UISystem;

// The game UI state, published as the pointer singleton "DvUi".
struct DvUi {
    EcsWorld* world;
    UISystem* ui;
};

// The HUD's values and texts of the frame; the opening fields in their final order. The game frame
// tests the three message words for zero (HUD idle).
struct DvHud {
    u32 loading;
    f32 load_progress;
    String64Bytes load_text;
    f32 reveal_time;
    u32 menu;
    String64Bytes title;
    u32 paused;
    u32 visible;
    f64 lap_time;
    u32 lap;
    u32 laps;
    f64 best_lap;  // -1 at creation
    f64 last_lap;  // -1 at creation
    u32 message_words[3];
};

// The on-screen touch controls (eight buttons).
struct DvTouch {
    u32 active;
    u32 buttons[8];
};

void dv_ui_init(EcsWorld* w, Allocator* allocator);
void dv_ui_frame(EcsWorld* w);
