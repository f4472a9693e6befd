// The front end's online page: an offline notice, the wait while a lobby is created or joined, the
// browser (host, visibility, password, server browser, friends in lobbies), the lobby (settings,
// pilots, invites, ready and start) and the locked lobby's password prompt. It keeps no state: what
// it shows and changes lives in `DvSteam` and in the password field of `DvUi`.
//
// Rules for callers: main lane, inside the UI frame, in the menu's open column, once a frame while
// the online page is selected. `interactive` is zero while the menus take no input (every button
// then only draws); `world_id` is the menu's selected world, the lobby's world when hosting.
#pragma once
#include "dravella/dv_ui.h"

struct EcsWorld;
struct InputSystem;
struct DvSteam;
struct DvNetStart;

void dv_ui_online_lobby(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, u32 world_id);

// The steps of the lobby's settings buttons: laps 1, 3, 5, 7, 1 ...; AI EASY, MEDIUM, EXPERT, EASY.
u32 dv_ui_lobby_next_laps(u32 laps);
u32 dv_ui_lobby_next_ai(u32 ai);
// HOST: the settings a new lobby takes (the menu's world; 3 laps, items on and MEDIUM the first
// time in a run, else the last ones), then the create request. Nothing unless in no lobby.
void dv_ui_lobby_host(DvSteam* s, u32 world_id);
// The label of a server browser row: "[LOCKED] " when locked, host, pilots of 8, world, laps, mode.
u32 dv_ui_lobby_row_label(char* out, u32 capacity, const struct DvLobbyListEntry* e);
// The start button's label for `waiting` admitted members not ready ("START RACE    >" at 0).
u32 dv_ui_lobby_start_label(char* out, u32 capacity, u32 waiting);
