// The results screens after a finished race: the race results (place, time, rewards, career
// progress), the time-trial results (lap, record, medal targets, a friend's ghost, sharing) and the
// hot-seat duel results (runs, leader, hand-over). A scored Party Cup heat shows the cup table
// instead. Keeps no state: the choices go out as DvActions bits and the menu page in DvUi.
//
// Rules for callers: main lane, inside the UI frame the root opened, after the pause overlay and
// before the badge toast.
#pragma once
#include "dravella/dv_ui.h"

struct DvPlayer;
struct DvActions;
struct InputSystem;
struct DvTrial;

// The duel's hand-over: the player (0-based) whose run is next and the run number shown (1 or 2).
void dv_ui_results_duel_turn(const DvTrial* trial, u32* player, u32* run);
// Badges counted in the results: the set bits among bits 0..11.
u32 dv_ui_results_badge_count(u32 new_badges);

void dv_ui_results(DvUi* ui, const DvPlayer* player, const DvHudLayout* layout, const InputSystem* input,
                   DvActions* actions);
