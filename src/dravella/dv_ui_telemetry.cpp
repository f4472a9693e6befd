/*
 * Builds the bottom-left pod panel from one DvPod each frame. dv_ui_pod_telemetry draws a header,
 * then one status line chosen by dv_ui_pod_state_message, then a stack of rows. Each row is drawn
 * by dv_ui_telemetry_text with a colour from the matching threshold helper. Every bar value passes
 * through dv_fraction, so any input, NaN included, fills between empty and full and prints a
 * percent within 0..100.
 */
#include "dravella/dv_ui_telemetry.h"

#include <math.h>

#include "dravella/dv_car.h"
#include "dravella/dv_ui_draw.h"

using namespace dv_ui_colour;

static void dv_copy4(f32 out[4], const f32 c[4]) { memcpy(out, c, 4 * sizeof(f32)); }
// Repeats the perfect windows of dv_ui_drift_cue, so the drift bar turns white exactly where that
// cue reads perfect.
static b32 dv_perfect_window(f32 c) { return (c >= 0.75f && c < 0.97f) || (c >= 1.65f && c < 1.87f); }

const char* dv_ui_pod_state_message(const DvPod* p, f32 colour[4]) {
    dv_copy4(colour, p->stall > 0.0f ? kRed : kText);
    const f32 c = p->drift_charge;
    if (p->crash_left > 0.0f) return "WRECKED / AUTO RECOVERY";
    if (p->protection > 0.0f) return "RECOVERED / TEMPORARILY PROTECTED";
    if (p->stall > 0.0f && p->start_jumped) return "JUMPED THE START / ENGINE BOGGED";
    if (p->stall > 0.0f) return "OVERHEATED / ENGINE STALL";
    if (p->repairing) return "REPAIRING / REDUCED THRUST";
    if (p->damage >= 0.75f) return "CRITICAL DAMAGE / REPAIR";
    if (p->freeze_time > 0.0f) return "FROZEN / THAWING";
    if (p->ion_left > 0.0f || p->ion_right > 0.0f) return "ION HIT / ENGINE STALLED";
    if (p->boosting) return "BOOST / WATCH YOUR HEAT";
    if (p->turbo > 0.0f) return "MINI TURBO";
    if (c >= 0.75f && c < 0.97f) return "PERFECT / RELEASE NOW";
    if (c >= 1.87f) return "SUPER DRIFT / RELEASE SPACE";
    if (c >= 1.65f) return "PERFECT / RELEASE NOW";
    if (c >= 0.97f) return "DRIFT READY / RELEASE SPACE";
    if (p->drifting) return "DRIFT / HOLD YOUR LINE";
    if (p->twin_throttle) return "TWIN THROTTLE / J + L";
    return "ENGINES ONLINE";
}

// Damage is green below 0.4, orange from 0.4 and red from 0.75, the same threshold as the CRITICAL
// DAMAGE message. Heat turns red only above 0.75. The drift bar is white in a perfect window,
// orange at 1.87 and up, else blue. Engine health is red below 0.4.
void dv_ui_damage_colour(f32 damage, f32 out[4]) { dv_copy4(out, damage >= 0.75f ? kRed : damage >= 0.4f ? kOrange : kGreen); }
void dv_ui_heat_colour(f32 heat, f32 out[4]) { dv_copy4(out, heat <= 0.75f ? kOrange : kRed); }
void dv_ui_drift_bar_colour(f32 c, f32 out[4]) { dv_copy4(out, dv_perfect_window(c) ? kWhite : c >= 1.87f ? kOrange : kBlue); }
void dv_ui_health_colour(f32 health, f32 out[4]) { dv_copy4(out, health < 0.4f ? kRed : kGreen); }

// Testing value > 0 first sends NaN to 0 instead of letting it pass through.
static f32 dv_fraction(f32 value) { return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f; }  // NaN: 0

// Floors rather than rounds: 0.999 prints 99, and only a full 1 prints 100.
u32 dv_ui_telemetry_percent(f32 value) { return (u32)floorf(dv_fraction(value) * 100.0f); }

void dv_ui_telemetry_text(DvUi* ui, Lyt_ElementId id, const char* label, f32 value, const f32 colour[4]) {
    const f32 p = dv_fraction(value);
    UIWidgetDesc row = {};
    row.id = id;
    row.sizing.width = dv_ui_fixed(224);
    row.layoutDirection = LYT_TOP_TO_BOTTOM;
    row.childGap = 5;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    Lyt_String text;
    DV_UI_FORMAT(text, "%  %%", fa_cstr(label), fa_u32(dv_ui_telemetry_percent(value)));
    dv_ui_text(ui, text, DV_TEXT_MONO_BOLD, 11, colour);
    // The fill uses the clamped fraction, so it never runs past the 224 px track.
    dv_ui_bar(224, 5, Lyt_Color{255, 255, 255, 25}, 224 * p, dv_ui_lyt_color(colour));
    Lyt__CloseElement();
}

// Nothing without a pod. The panel is anchored at the bottom left, inside the insets, and lifted a
// further 86 px.
void dv_ui_pod_telemetry(DvUi* ui, const DvPod* pod, const DvHudLayout* layout) {
    if (!pod) return;
    DvUiFloating f;
    dv_ui_float_root(&f, DV_AT_LEFT_BOTTOM, layout->margin + layout->inset_left,
                     -(layout->margin + layout->inset_bottom + 86.0f), 50);
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{16, 16, 14, 14};
    l.child_gap = 11;
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(dv_ui_hud_panel(ui_id("PodTelemetry"), &f, &l, 1.0f, kNoMove)));
    dv_ui_text(ui, dv_ui_literal("RIG SYSTEMS"), DV_TEXT_MONO_BOLD, 10, kOrange);
    f32 colour[4];
    const char* message = dv_ui_pod_state_message(pod, colour);
    dv_ui_text(ui, dv_ui_literal(message), DV_TEXT_MONO_BOLD, 11, colour);

    dv_ui_damage_colour(pod->damage, colour);
    dv_ui_telemetry_text(ui, ui_id("PodDamage"), "RIG DAMAGE", pod->damage, colour);
    dv_ui_heat_colour(pod->heat, colour);
    dv_ui_telemetry_text(ui, ui_id("PodHeat"), "HEAT", pod->heat, colour);
    dv_ui_telemetry_text(ui, ui_id("PodDraft"), "SLIPSTREAM", pod->draft, kBlue);
    if (pod->drifting) {
        dv_ui_drift_bar_colour(pod->drift_charge, colour);
        // Drift charge is scaled against 2.4, so 1.87, where the super tier starts, prints 77%.
        dv_ui_telemetry_text(ui, ui_id("DriftCharge"), "DRIFT TURBO", pod->drift_charge / 2.4f, colour);
    }
    dv_ui_health_colour(pod->left_health, colour);
    dv_ui_telemetry_text(ui, ui_id("PodLeftHealth"), "LEFT ENGINE", pod->left_health, colour);
    dv_ui_health_colour(pod->right_health, colour);
    dv_ui_telemetry_text(ui, ui_id("PodRightHealth"), "RIGHT ENGINE", pod->right_health, colour);
    // The label switches to the ready prompt once the charge reaches 1; the bar stays orange
    // either way.
    dv_ui_telemetry_text(ui, ui_id("PodBoostReady"),
                         pod->boost_charge >= 1.0f ? "BOOST READY / SHIFT" : "ACCELERATE / HOLD SHIFT TO BOOST",
                         pod->boost_charge, kOrange);
    Lyt__CloseElement();
}
