// Career progress widgets: the badge toast (a card sliding in at the top right for each newly
// earned badge, one at a time, on every screen) and the mastery list (the three mastery
// challenges of one world with their stars).
//
// Rules for callers: main lane, inside the UI frame the root opened; the mastery list declares one
// element in the open parent.
#pragma once
#include "dravella/dv_ui.h"

struct DvCareer;

// The card's length: 2.8 s while more badges wait, else 4.2 s.
f32 dv_ui_toast_length(u32 queued);

// The card's animation at t seconds of a card lasting d.
struct DvUiToastAnim {
    f32 opacity;   // 0.25 s fade-in, 0.4 s fade-out
    f32 scale;     // a wobble that dies out after 0.35 s
    u32 frame;     // emblem cell 0..15
    f32 slide_x;   // 40 units right when transparent, 0 when opaque
};
DvUiToastAnim* dv_ui_toast_anim(DvUiToastAnim* out, f32 t, f32 d);

// Advances the toast by dt: starts the lowest queued badge when idle (sets *started), ends the
// card past its length. Returns the badge to draw this frame (1..12), 0 for none. A null career
// queues nothing.
u32 dv_ui_toast_step(DvUi* ui, DvCareer* career, f32 dt, b32* started);

// Advances and draws the toast; plays the badge sound when a card starts.
void dv_ui_badge_toast(EcsWorld* w, DvUi* ui, const DvHudLayout* layout);

// One row of the mastery list: the text (written into out, NUL-terminated), its colour and weight.
struct DvUiMasteryRow {
    char text[64];
    u32 length;
    const f32* colour;
    u16 weight;
};
DvUiMasteryRow* dv_ui_mastery_row(DvUiMasteryRow* out, u32 star_bits, u32 world, u32 new_bits, u32 challenge);
const char* dv_ui_mastery_name(u32 world, u32 challenge);

void dv_ui_mastery_list(DvUi* ui, u32 star_bits, u32 world, u32 new_bits, f32 size);
