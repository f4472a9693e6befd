// The performance overlay (frame rate, frame, CPU and GPU times, 99th-percentile frame time, render
// size, resolution mode, the look's weather) at the bottom centre, shown while the settings ask for
// it; its statistics are refreshed four times a second whether it shows or not. And the HUD message
// panel: the game's look for HUD message channel 1.
//
// Rules for callers: main lane, inside the UI frame (see dv_ui_widgets.h); the statistics come from
// the engine's frame history (main thread only).
#pragma once
#include "dravella/dv_ui.h"

struct HudMessages;
struct HudMsgStyle;

// "Native", "Performance", "Balanced" or "Quality" (any other mode).
const char* dv_ui_resolution_name(i32 mode);
// The weather of a look world ("FROST HAZE" ... ; "DUST FRONT" for any world outside 1..6).
const char* dv_ui_weather_name(u32 world);
// round(amount x 100) within 0..100.
u32 dv_ui_weather_percent(f32 amount);
// How far the panel's bottom sits above the screen's bottom.
f32 dv_ui_perf_overlay_lift(const DvHudLayout* layout, b32 pre_race);

// Every frame, after the rest of the UI; `dt` is the engine's frame step in seconds.
void dv_ui_perf_overlay(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, f64 dt);

// Channel 1's descriptor: centre-top 24 down, z 90, the glass panel, mono text size 13.
HudMsgStyle* dv_ui_hud_message_style(HudMsgStyle* out, const DvUi* ui);
void dv_ui_hud_message_panel(DvUi* ui, const HudMessages* messages);
