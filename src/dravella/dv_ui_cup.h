// The Party Cup table: the results screen of a cup heat. The eight racers in cup order with the
// heat just run (place, points, awards), then the next heat or, after the fifth, the winner and
// the player's cup record. Its one button raises DV_ACT_CONFIRM; the race flow answers it.
//
// Rules for callers: main lane, inside the UI frame the root opened. Keeps no state.
#pragma once
#include "dravella/dv_ui.h"

struct DvCupTable;
struct DvActions;
struct InputSystem;

// The racer in first place; among several, the highest slot.
u32 dv_ui_cup_leader(const DvCupTable* cup);
// Slots in row order (by place, then slot); returns the count (8) and the places in `places`.
u32 dv_ui_cup_rows(const DvCupTable* cup, u32 slots[8], u32 places[8]);

void dv_ui_cup_table(DvUi* ui, const DvCupTable* cup, const DvHudLayout* layout, const InputSystem* input,
                     DvActions* actions);
