// The front end's details panel: the page chosen in `DvUi.menu_page` (race setup on pages 0 and
// 1, controls 3, settings 4, the online lobby 6). The pages keep no state: they read the game's
// singletons each frame and a click changes them at once. Runtime settings change only through
// request bits of `DvActions`; career fields are written in place and mark the career dirty.
//
// Rules for callers: main lane, inside the UI frame, with the details panel open. `enabled` is the
// pre-race flag: every button of the pages takes it, and the P, G and U shortcuts act only with it.
// The singletons are looked up in `w`; `circuits` and `combat` may be null.
#pragma once
#include "dravella/dv_ui.h"

struct EcsWorld;
struct InputSystem;
struct DvActions;
struct DvCircuits;
struct DvCombat;

// Menu pages of `DvUi.menu_page`.
enum {
    DV_MENU_RACE = 0,
    DV_MENU_WORLDS = 1,
    DV_MENU_PADDOCK = 2,
    DV_MENU_CONTROLS = 3,
    DV_MENU_SETTINGS = 4,
    DV_MENU_CONTRACTS = 5,
    DV_MENU_ONLINE = 6,
};

void dv_ui_menu_pages(EcsWorld* w, DvUi* ui, const InputSystem* input, DvActions* actions, b32 enabled, u32 world_index,
                      DvCircuits* circuits, DvCombat* combat);

// The Party Cup's seed: the career's race count in the high word, XOR the clock in nanoseconds.
u64 dv_ui_party_cup_seed(u32 races, u64 now_ns);
// The route line of world `w` ("DESERT / CANYON ARENA" for 0 and any unknown world).
const char* dv_ui_route_line(u32 w);
// The racer radio row for `banter_mode` 0, 1, 2 (any other value reads as 0).
const char* dv_ui_radio_label(u32 banter_mode);
// The hot-seat duel's player count as the page shows and starts it: the trial's count within 2..4.
// A plain time trial leaves the trial's count at 0, and the duel it offers is then for 2 players.
u32 dv_ui_duel_players(u32 players);
// The hot-seat row for a player count, and the count the player-count button steps to (from the
// shown count: 2, 3, 4, then 2 again).
const char* dv_ui_duel_label(u32 players);
u32 dv_ui_duel_next(u32 players);
