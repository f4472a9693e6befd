// The race standings column at the top right (the player's position out of 8 and the racers in
// position order, the player's row framed, the nemesis marked) and the "RIVAL READ" card at the left
// edge (the nearest racing rival ahead and behind within 150 m: call sign, gap, personality, plan).
//
// Rules for callers: main lane, inside the UI frame (see dv_ui_widgets.h).
#pragma once
#include "dravella/dv_ui.h"

struct DvStandings;
struct DvCombat;

enum { DV_UI_NO_RIVAL = 8 };

// The standings row name of a slot ("YOU", "VEX / STRIKER", ...); "" outside 0..7.
const char* dv_ui_standings_name(u32 slot);
// The nearest rival ahead (0 < gap < 150) and behind (0 <= -gap < 150) among the racing slots 1..7
// that have not finished; ties go to the lower slot. DV_UI_NO_RIVAL when none; gaps in metres.
void dv_ui_rival_pick(const DvStandings* standings, u32* ahead, f32* ahead_gap, u32* behind, f32* behind_gap);
// The plan line's text ("ATTACKING YOU", "ALL IN", ...) and colour of a slot.
const char* dv_ui_rival_plan(const DvStandings* standings, u32 slot, f32 colour[4]);

void dv_ui_standings(DvUi* ui, const DvStandings* standings, const DvCombat* combat, const DvHudLayout* layout);
// Always 0.
u32 dv_ui_rival_read(DvUi* ui, const DvStandings* standings, const DvHudLayout* layout);
// The two lines of one rival; `label` is six characters ("AHEAD " or "BEHIND").
void dv_ui_rival_read_rows(DvUi* ui, const DvStandings* standings, u32 slot, f32 gap, const char* label);
