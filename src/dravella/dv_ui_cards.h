// The world cards of the main menu: one card per world (picture, name, number, whether it is the
// selected world and the mastery marks the career has earned), clicked to select the world.
//
// Rules for callers: main lane, inside the UI frame, with the row of cards open; the title screen
// declares the seven cards once a frame. The career is read from the world of `ui`.
#pragma once
#include "dravella/dv_ui.h"

struct InputSystem;
struct DvActions;
struct DvCircuits;

// Earned marks of a world's mastery word: the set bits among bits 0..5; none for worlds above 6.
u32 dv_ui_card_marks(u32 mastery_bits, u32 world);

// Card `world` of width `card_width`. With `interactive` set, a press and release on the card
// selects its world in `circuits` (the menu choice), clears the confirm request of `actions` and
// plays UI sound 0; hovering shows the hand and plays the click on arrival. `circuits` and
// `actions` may be null.
void dv_ui_world_cards(DvUi* ui, const InputSystem* input, DvActions* actions, b32 interactive, u32 world, u32 selected,
                       f32 card_width, DvCircuits* circuits);
