// The style column at the right edge of the race HUD (the last style event's banner, chain break,
// bank and running chain, the lap's clean state, the flow or surge meter, the style total and the
// Party Cup lines) and the skill cue under the timer (the start launch during the countdown, the
// drift release with its segmented charge strip while drifting).
//
// Rules for callers: main lane, inside the UI frame (see dv_ui_widgets.h).
#pragma once
#include "dravella/dv_ui.h"

struct DvStyle;
struct DvCupTable;
struct DvPod;
struct DvTrial;

enum { DV_UI_CHARGE_SEGMENTS = 48 };

// The event banner's text size and alpha (0..255) at an event age; 0 alpha once it is gone.
void dv_ui_style_banner(f32 event_age, f32* size, f32* alpha);
// The player's cup place: 1 plus the rivals with more points, or equal points and a better last
// heat place.
u32 dv_ui_cup_place(const DvCupTable* cup);
// The rule line of a heat rule; null for the classic rule 0.
const char* dv_ui_cup_rule_line(u32 rule);
// The skill cue's drift word for a charge and whether it is the perfect window's white line.
const char* dv_ui_drift_cue(f32 drift_charge, b32* perfect);

// Nothing without a style.
void dv_ui_style(DvUi* ui, const DvStyle* style, const DvCupTable* cup, const DvHudLayout* layout);
// `launch`: the countdown runs. `trial` may be null.
void dv_ui_skill_cue(DvUi* ui, const DvPod* pod, b32 launch, const DvTrial* trial, const DvHudLayout* layout);
