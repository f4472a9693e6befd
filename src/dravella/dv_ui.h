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
#include "gameplay/touch_controls/touch_controls.h"
#include "lib/strings.h"

struct EcsWorld;
struct Allocator;
struct UISystem;

// The game UI state, published as the pointer singleton "DvUi".
struct DvUi {
    EcsWorld* world;
    UISystem* ui;
};

// The HUD's values and ready-made texts of the frame, written by the HUD consolidation and read by
// the HUD widgets and the game frame (which tests `menu_mode`, `pre_race` and `paused`: all three
// zero means the race view is shown). Texts are a length and at most 63 bytes plus NUL.
struct DvHud {
    u32 menu_mode;  // no race is set up, or the flow loads
    f32 load_progress;
    String64Bytes load_text;
    u32 load_step;
    u32 pre_race;  // the attract course runs behind the menus
    String64Bytes track_line;
    u32 paused;
    u32 hud_visible;
    f64 lap_time;
    u32 lap;
    u32 lap_count;  // 3 when the player reports 0
    f64 best_lap;   // -1: none (also at creation)
    f64 last_lap;   // -1: none (also at creation)
    String64Bytes lap_time_text;
    String64Bytes best_lap_text;
    String64Bytes last_lap_text;
    u32 speed_kmh;
    u32 player_word;
    u32 reversing;
    f32 speed_fraction;
    f32 position_x, position_z;
    f32 heading;
    u32 minimap_marker;
    u32 countdown_serial;
    i32 countdown_value;  // 0 for GO
    u32 countdown_go;
    u32 split_serial;
    u32 split_active;
    u32 split_checkpoint, split_checkpoint_count;
    f64 split_time;
    u32 split_has_delta;
    f64 split_delta;
    u32 split_ahead;
    String64Bytes split_text;
    String64Bytes split_delta_text;
    u32 wrong_way;
    u32 status_visible;
    String64Bytes status_text;
    f32 split_timer;
    u32 seen_countdown, seen_go, seen_checkpoint, seen_lap, seen_finish;
};

// The on-screen touch controls: the touch block's record with the game's eight buttons, in this
// order: "GAS", "BRAKE", "DRIFT", "RESET", "CAM", "II" (pause), "ITEM", "REAR". The input mapping
// updates it once a frame and keeps its clock.
enum { DV_TOUCH_GAS, DV_TOUCH_BRAKE, DV_TOUCH_DRIFT, DV_TOUCH_RESET, DV_TOUCH_CAM, DV_TOUCH_PAUSE, DV_TOUCH_ITEM, DV_TOUCH_REAR };
struct DvTouch {
    TouchControls controls;
    u32 ready;  // set up
    f32 clock;  // seconds of frame time steps
};

void dv_ui_init(EcsWorld* w, Allocator* allocator);
void dv_ui_frame(EcsWorld* w);
