// The online race's overlay: what only the network knows, drawn over the ordinary race HUD. While
// the race runs and this machine has finished (or only watches) a live standings board with the
// time left before the results lock, a spectator bar and note; once the host has called the race a
// results panel with the winner, the final order and the host's choice between racing again and
// going back to the lobby. It keeps no state: everything comes from `DvNet` and `DvFlow`, and the
// choices go out through the netcode, the Steam lobby and the RESTART bit of `DvActions`.
//
// Rules for callers: main lane, inside the UI frame the root opened, after the netcode's work of the
// frame; the root draws it in place of the ordinary results while `DvFlow.lobby` is set.
#pragma once
#include "dravella/dv_ui.h"

struct EcsWorld;
struct InputSystem;
struct DvNet;

enum { DV_UI_NET_LOCK_SECONDS = 45 };

// The overlay of this frame; nothing without an online race with results to show.
void dv_ui_online_race(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input);
// Row `index` of DvNet.results in the open element: place, name, PILOT or AI, time. `size` is the
// font size (15 on the results panel, 12 on the board); with `results` clear an unfinished pilot
// reads "RACING", with it set "DNF". The cells are "NetRowPlace", "NetRowName", "NetRowTag" and
// "NetRowTime", indexed by the row. The own row is amber; a spectator has none (its own slot is the
// host's 0), so it never reads the host's win as "YOU WIN".
void dv_ui_online_rows(DvUi* ui, const DvNet* net, u32 index, f32 size, b32 results);

// The board's last line: the seconds left before the results lock, max(45 - call timer, 0) cut to
// a whole number, on the host only; a guest's call timer never runs, so it reads the rule alone.
u32 dv_ui_online_lock_line(char* out, u32 capacity, const DvNet* net);
