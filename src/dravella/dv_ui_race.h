// The race HUD's countdown, lap panel and input hints.
//
// - dv_ui_countdown: the start countdown's beats (3, 2, 1) and "GO!", each a 0.9 s pulse started by
//   the UI root when `countdown_serial` of DvHud changes; the pulse lives in DvUi
//   (`countdown_pulse`, `countdown_pulse_time`) and ends here.
// - dv_ui_laps: the lap panel in the top-left corner: "LAP n / N", then BEST and LAST rows.
// - dv_ui_hints: the keyboard controls at the bottom left, shown exactly while HUD message channel
//   2 holds a message, fading with that message; never on a compact screen or with touch.
//
// Rules for callers: main lane, inside the UI frame the root opened, with no element open.
#pragma once
#include "dravella/dv_ui.h"

struct HudMessages;
struct UIKeyframe;

enum { DV_COUNTDOWN_KEYS = 4 };

// The two curves of the countdown pulse over its progress 0..1.
extern const UIKeyframe dv_countdown_opacity_keys[DV_COUNTDOWN_KEYS];
extern const UIKeyframe dv_countdown_scale_keys[DV_COUNTDOWN_KEYS];
// The countdown text size: 14 width units within 90..200.
f32 dv_countdown_text_size(const DvHudLayout* layout);

void dv_ui_countdown(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
void dv_ui_laps(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);

// The "ease" timing curve (control points (0.25, 0.1), (0.25, 1)); 0 at or below 0, 1 at or above 1.
f32 dv_ui_hint_ease(f32 x);
// The hints' opacity from a channel's state (1 entering, 2 shown, 3 leaving) and its progress.
f32 dv_ui_hint_visibility(u32 state, f32 t);
void dv_ui_hints(DvUi* ui, const HudMessages* messages, const DvHudLayout* layout);

struct EcsWorld;
struct InputSystem;
struct DvActions;
struct DvTrial;
struct DvTrack;
struct DvCombat;
struct DvPod;
struct StringBuilder;

// The race HUD apart from the lap panel, minimap, countdown and callouts: the item rack (or the
// trial panel, or the items-off notice), the route prompt, the supply notice and one combat
// warning. Nothing is drawn without a player pod. A press on a filled item slot i adds 1 to
// `slot_presses`[i] of `actions`.
void dv_ui_race_hud(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input, DvActions* actions);
// The hot-seat duel rows as text elements inside the open element.
void dv_ui_lead_row(const DvUi* ui, const DvTrial* trial, f32 size);
// One duel row's text ("> P1  1:23.456  LEADS"); `leader` as dv_trial_best_lap_index gives it.
void dv_ui_lead_row_text(StringBuilder* sb, const DvTrial* trial, u32 i, u32 leader);

// The pure choices of the race HUD. The route prompt's headline for the player at lap distance `d`
// on route `route` (null: no prompt); the fork side comes from the track.
const char* dv_ui_route_headline(const DvTrack* track, u32 route, f32 d);
// The combat warning of the frame (null: none); `player` is the player's place position.
const char* dv_ui_combat_warning(const DvCombat* combat, const f32 player[3], const DvPod* pod);

// ---------------------------------------------------------------------------------------------
// Arc callouts and the HUD message panel

struct DvCupTable;

// The callout of the frame: its title, subtitle, title colour and age; kind 0 when none shows.
enum { DV_CALLOUT_NONE = 0, DV_CALLOUT_CUP_HEAT = 1, DV_CALLOUT_NEMESIS = 2, DV_CALLOUT_SECOND_THIRD = 3, DV_CALLOUT_FINAL_THIRD = 4 };
struct DvCallout {
    u32 kind;
    f32 age;
    char title[96];
    char subtitle[160];
    f32 colour[4];  // the title's, alpha 255
};
DvCallout* dv_ui_callout_pick(DvCallout* out, const DvCombat* combat, const DvCupTable* cup, b32 countdown);
// clamp((3.5 - age) x 2, 0, 1) x clamp(age x 5, 0, 1).
f32 dv_ui_callout_fade(f32 age);
// 40 growing to 46 over the first 0.25 s of age.
f32 dv_ui_callout_title_size(f32 age);
void dv_ui_arc_callout(DvUi* ui, const DvCombat* combat, const DvCupTable* cup, b32 countdown, const DvHudLayout* layout);
// HUD message channel 0 in the race HUD's message style.
void dv_ui_hud_messages(DvUi* ui, const HudMessages* messages, const DvHudLayout* layout);

// ---------------------------------------------------------------------------------------------
// Dust and lens overlays

// The haze of a DUST BOMB hit at `dust_time` t: its alpha (a byte) and backdrop blur radius.
void dv_ui_dust_haze(f32 t, u32* alpha, f32* blur);
// Lens drop i's element, or false when the drop does not show this frame.
struct DvLensDrop {
    f32 x, y;      // top left
    f32 width, length;
    f32 rotation;  // degrees
    f32 life;      // L
    b32 glint;     // the drop is large enough for a highlight
    f32 glint_x, glint_y, glint_size;
};
b32 dv_ui_lens_drop(DvLensDrop* out, u32 i, f32 wet, f32 age, f32 speed, f32 width, f32 height);
void dv_ui_dust_overlay(EcsWorld* w, const DvHudLayout* layout, const DvPod* pod);
void dv_ui_lens_overlay(const DvHudLayout* layout, const DvPod* pod, f32 speed);

// ---------------------------------------------------------------------------------------------
// Minimap

struct DvMinimapDraw;
// The canvas's draw record of the frame from the baked fields of `ui` and the HUD's player values.
DvMinimapDraw* dv_ui_minimap_record(DvMinimapDraw* out, const DvUi* ui, const DvHud* hud);
// The minimap panel: the empty panel until the field is baked, then the canvas with the shortcut
// and mine dots.
void dv_ui_minimap_panel(EcsWorld* w, DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
