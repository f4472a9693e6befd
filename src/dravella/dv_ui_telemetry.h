// The pod telemetry panel "RIG SYSTEMS" at the bottom left of the race HUD: the most urgent state
// of the player's pod in one line and a column of labelled bars (damage, heat, slipstream, drift
// charge while drifting, the two engines, the boost charge); and the labelled bar row it is made of.
//
// Rules for callers: main lane, inside the UI frame (see dv_ui_widgets.h).
#pragma once
#include "dravella/dv_ui.h"
#include "engine/ui/lyt.h"

struct DvPod;

// The state message of the first rule that holds (wrecked, protected, jumped start, stall, ...,
// "ENGINES ONLINE"); red while the pod is stalled, else the text colour.
const char* dv_ui_pod_state_message(const DvPod* pod, f32 colour[4]);
// The bar colours of the damage, heat, drift and engine health rows.
void dv_ui_damage_colour(f32 damage, f32 out[4]);
void dv_ui_heat_colour(f32 heat, f32 out[4]);
void dv_ui_drift_bar_colour(f32 drift_charge, f32 out[4]);
void dv_ui_health_colour(f32 health, f32 out[4]);
// The value as a whole percentage: clamped to 0..1, then floor(p x 100); NaN reads 0.
u32 dv_ui_telemetry_percent(f32 value);

// One row under `id`: "<label>  <p>%" over a 224 x 5 track filled to the clamped value.
void dv_ui_telemetry_text(DvUi* ui, Lyt_ElementId id, const char* label, f32 value, const f32 colour[4]);
// The panel; nothing without a pod.
void dv_ui_pod_telemetry(DvUi* ui, const DvPod* pod, const DvHudLayout* layout);
