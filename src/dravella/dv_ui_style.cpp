/*
 * Draws the style column at the right edge and the skill cue from the current frame's style, cup,
 * pod and trial state, keeping nothing between calls. dv_ui_style stacks at most one of the event
 * banner or the chain-break line, then the bank, chain, lap, flow meter, total and cup lines. The
 * banner's size and fade come from dv_ui_style_banner, and the cup place comes from
 * dv_ui_cup_place. dv_ui_skill_cue shows the launch prompt during the countdown; while drifting,
 * it shows the word from dv_ui_drift_cue above a segment strip whose marked segments follow the
 * perfect windows.
 */
#include "dravella/dv_ui_style.h"

#include <math.h>

#include "dravella/dv_car.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_style.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_draw.h"

using namespace dv_ui_colour;

// A local forwarder, so every banner in this file goes through dv_style_banner_text.
static void dv_banner(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4]) {
    dv_style_banner_text(ui, text, kind, size, colour);
}

// pop falls linearly from 1 to 0 over the first 1/6 s, so the text shrinks from 32.4 to 24. Alpha
// stays 255 until about age 1.27 (1.6 - 1/3), then fades to 0 at 1.6 and stays 0. Example: age
// 0.05 gives pop 0.7 and size 29.88; age 1.5 gives alpha floor(0.3 x 255) = 76.
void dv_ui_style_banner(f32 age, f32* size, f32* alpha) {
    const f32 pop = dv_ui_clampf(1.0f - 6.0f * age, 0.0f, 1.0f);
    *size = 24.0f + 8.4f * pop;
    *alpha = age < 1.6f ? floorf(dv_ui_clampf((1.6f - age) * 3.0f, 0.0f, 1.0f) * 255.0f) : 0.0f;
}

// Starts at 1 and adds one for each rival slot ranked above slot 0: more points, or equal points
// with a lower last-heat place. Equal points with an equal heat place do not push the player down.
// Example: the player has 20 points and heat place 3; rivals with 25, with 20 at place 1 and with
// 20 at place 4 give place 3.
u32 dv_ui_cup_place(const DvCupTable* cup) {
    u32 place = 1;
    for (u32 s = 1; s < DV_CUP_SLOTS; ++s) {
        if (cup->points[s] > cup->points[0] ||
            (cup->points[s] == cup->points[0] && cup->heat_place[s] < cup->heat_place[0]))
            ++place;
    }
    return place;
}

// Rule 0 returns null, so the caller prints no rule line. Values above 5 fall through to the
// CLASSIC text.
const char* dv_ui_cup_rule_line(u32 rule) {
    switch (rule) {
    case 0: return nullptr;
    case 1: return "VORT FRENZY";
    case 2: return "CANYON FURY";
    case 3: return "SCRAP RAIN";
    case 4: return "GRUDGE MATCH";
    case 5: return "SHOWBOAT HEAT";
    default: return "CLASSIC";
    }
}

// Two half-open charge windows count as perfect: [0.75, 0.97) and [1.65, 1.87). A charge of
// exactly 0.97 is not perfect.
static b32 dv_perfect(f32 c) { return (c >= 0.75f && c < 0.97f) || (c >= 1.65f && c < 1.87f); }

// The perfect check comes first, so a charge inside either window shows the release line instead
// of its tier word. Otherwise 1.87 and up reads SUPER DRIFT, 0.97 up to 1.65 reads DRIFT TURBO,
// and anything below 0.75 reads CHARGING. A NaN charge fails every comparison and reads CHARGING.
const char* dv_ui_drift_cue(f32 c, b32* perfect) {
    *perfect = dv_perfect(c);
    if (*perfect) return "PERFECT! RELEASE";
    if (c >= 1.65f) return "SUPER DRIFT";
    if (c >= 0.75f) return "DRIFT TURBO";
    return "CHARGING";
}

// Nothing without a style. A null or inactive cup drops only the cup lines. The column is 240 px
// wide, right-aligned, and floats from the right centre, inside the right inset.
void dv_ui_style(DvUi* ui, const DvStyle* st, const DvCupTable* cup, const DvHudLayout* layout) {
    if (!st) return;
    UIWidgetDesc col = {};
    col.id = ui_id("StyleHud");
    col.sizing.width = dv_ui_fixed(240);
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    col.childGap = 6;
    col.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_RIGHT, LYT_ALIGN_Y_TOP};
    dv_ui_float_root(&col.floating, DV_AT_RIGHT_CENTER, -(layout->margin + layout->inset_right), 30.0f, 50);
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&col));

    Lyt_String text;
    // Only one of the two shows: the event banner while it is under 1.6 s old, else the break line
    // while it is under 1.4 s old. last_kind 0 means there is no event.
    if (st->last_kind != 0 && st->event_age < 1.6f) {
        f32 size, alpha;
        dv_ui_style_banner(st->event_age, &size, &alpha);
        // Kind 7 gets different green and blue channels from every other kind; alpha follows the
        // banner's fade.
        const f32 name_colour[4] = {255, st->last_kind == 7 ? 94.0f : 179.0f, st->last_kind == 7 ? 58.0f : 71.0f, alpha};
        // A null event name is drawn as an empty string.
        const char* name = dv_style_event_name(st->last_kind).name;
        dv_banner(ui, dv_ui_literal(name ? name : ""), DV_TEXT_MONO_BOLD, size, name_colour);
        const f32 points_colour[4] = {255, 247, 236, alpha};
        DV_UI_FORMAT(text, "+% PTS", fa_u32(st->last_points));
        dv_banner(ui, text, DV_TEXT_MONO_BOLD, 14, points_colour);
    } else if (st->break_events && st->break_age < 1.4f) {
        if (st->lost_points) DV_UI_FORMAT(text, "CHAIN BROKEN  -%", fa_u32(st->lost_points));
        else text = dv_ui_literal("CHAIN BROKEN");
        dv_banner(ui, text, DV_TEXT_MONO_BOLD, 18, kRed);
    }
    // The bank line is independent of the banner choice above and needs a nonzero banked amount.
    if (st->bank_events && st->bank_age < 1.2f && st->last_banked) {
        DV_UI_FORMAT(text, "BANKED +%", fa_u32(st->last_banked));
        dv_banner(ui, text, DV_TEXT_MONO_BOLD, 16, kGreen);
    }
    if (st->chain > 0) {
        // The shown multiplier caps at 5 even when the chain runs longer. The 160 px bar fills
        // over a 3.5 s chain timer, so a timer of 1.75 fills 80 px.
        DV_UI_FORMAT(text, "CHAIN x%  /  %", fa_u32(st->chain < 5 ? st->chain : 5u), fa_u32(st->chain_points));
        dv_banner(ui, text, DV_TEXT_MONO_BOLD, 16, kGreen);
        dv_ui_bar(160, 3, Lyt_Color{255, 255, 255, 25}, 160.0f * dv_ui_clampf(st->chain_timer / 3.5f, 0.0f, 1.0f),
                  dv_ui_lyt_color(kGreen));
    }
    static const f32 kScuffed[4] = {255, 255, 255, 90};
    dv_banner(ui, dv_ui_literal(st->lap_dirty ? "LAP SCUFFED" : "CLEAN LAP ON"), DV_TEXT_MONO_BOLD, 11,
              st->lap_dirty ? kScuffed : kGreen);

    // While a surge runs, the bar shows the surge time over 2.4 s instead of the flow meter, so
    // 1.2 s left fills half of the 240 px bar. Outside a surge, the x2 label appears at a
    // multiplier of 2 or more.
    const b32 surge = st->surge_time > 0.0f;
    const f32* meter = surge ? kSurge : kViolet;
    const char* label = surge ? "VORT SURGE!" : st->multiplier >= 2.0f ? "VORT FLOW x2 / FINAL LAP" : "VORT FLOW";
    const f32 value = surge ? st->surge_time / 2.4f : st->meter;
    // An empty size-4 banner adds a small gap above the meter label.
    dv_banner(ui, dv_ui_literal(""), DV_TEXT_MONO_BOLD, 4, kText);
    dv_banner(ui, dv_ui_literal(label), DV_TEXT_MONO_BOLD, 14, meter);
    const f32 border[4] = {meter[0], meter[1], meter[2], 153};
    dv_ui_bar(240, 10, Lyt_Color{255, 255, 255, 30}, 240.0f * dv_ui_clampf(value, 0.0f, 1.0f), dv_ui_lyt_color(meter), 5.0f,
              ui_id("StyleFlow"), border);

    // The total is the unbanked chain points plus the banked points.
    DV_UI_FORMAT(text, "STYLE %", fa_u32(st->chain_points + st->banked));
    dv_banner(ui, text, DV_TEXT_MONO_BOLD, 20, kText);

    if (cup && cup->active) {
        // A heat index past the table reads as the classic rule.
        const u32 rule = cup->heat < DV_CUP_HEATS ? cup->rules[cup->heat] : 0u;
        const char* rule_line = dv_ui_cup_rule_line(rule);
        if (rule_line) dv_banner(ui, dv_ui_literal(rule_line), DV_TEXT_MONO_BOLD, 12, kViolet);
        // The first heat shows only the heat count. Later heats add the player's cup place and
        // points, with the heat shown 1-based.
        if (cup->heat == 0)
            DV_UI_FORMAT(text, "PARTY CUP / HEAT 1 OF %", fa_u32(DV_CUP_HEATS));
        else
            DV_UI_FORMAT(text, "HEAT % OF %  /  CUP P%  /  % PTS", fa_u32(cup->heat + 1), fa_u32(DV_CUP_HEATS),
                         fa_u32(dv_ui_cup_place(cup)), fa_u32(cup->points[0]));
        dv_banner(ui, text, DV_TEXT_MONO_BOLD, 13, kOrange);
    }
    Lyt__CloseElement();
}

// Nothing without a pod. Outside the countdown, the cue shows only while drifting with a charge of
// at least 0.2. The test is written as !(c >= 0.2), so a NaN charge also hides it.
void dv_ui_skill_cue(DvUi* ui, const DvPod* pod, b32 launch, const DvTrial* trial, const DvHudLayout* layout) {
    if (!pod) return;
    const f32 c = pod->drift_charge;
    if (!launch && (!pod->drifting || !(c >= 0.2f))) return;
    UIWidgetDesc d = {};
    d.id = ui_id("SkillCue");
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    d.childGap = 5;
    d.padding = Lyt_Padding{14, 14, 8, 8};
    d.backgroundColor = Lyt_Color{9, 18, 28, 170};
    d.cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
    dv_ui_float_root(&d.floating, DV_AT_CENTER_TOP, 0.0f, layout->inset_top + layout->margin + 150.0f, 50);
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&d));
    if (launch) {
        // Only in a duel. The runner is duel_runs modulo duel_players: with 2 players and 3 runs
        // done, that is index 1, shown as player 2 and tinted with that medal colour. The zero
        // check keeps the modulo from dividing by zero.
        if (trial && trial->duel_players != 0) {
            const u32 t = trial->duel_runs % trial->duel_players;
            f32 colour[4];
            dv_ui_medal_color(colour, t);
            Lyt_String text;
            DV_UI_FORMAT(text, "PLAYER %  /  YOUR RUN", fa_u32(t + 1));
            dv_banner(ui, text, DV_TEXT_DISPLAY, 30, colour);
        }
        dv_banner(ui, dv_ui_literal("LAUNCH: HIT THROTTLE RIGHT ON GO"), DV_TEXT_MONO_BOLD, 16, kOrange);
    } else {
        b32 perfect;
        const char* word = dv_ui_drift_cue(c, &perfect);
        // The perfect word is larger and white so it stands out from the orange tier words.
        if (perfect) dv_banner(ui, dv_ui_literal(word), DV_TEXT_MONO_BOLD, 18, kWhite);
        else dv_banner(ui, dv_ui_literal(word), DV_TEXT_MONO_BOLD, 13, kOrange);
        UIWidgetDesc strip = {};
        strip.id = ui_id("SkillCueStrip");
        strip.layoutDirection = LYT_LEFT_TO_RIGHT;
        strip.padding = Lyt_Padding{3, 3, 3, 3};
        strip.childGap = 1;
        strip.backgroundColor = Lyt_Color{9, 18, 28, 200};
        strip.cornerRadius = Lyt_CornerRadius{3, 3, 3, 3};
        Lyt__OpenElement();
        ui_widget_submit(&strip);
        // Segment i stands for a charge of 0.05 x i, so the 48 segments cover 0 to 2.35. A segment
        // is marked when its value lies in a perfect window shifted down by 0.025, and lit when
        // its value is below the charge. Example: a charge of 0.8 lights segments 0..15, and
        // segments 15..18 and 33..36 are marked.
        for (u32 i = 0; i < DV_UI_CHARGE_SEGMENTS; ++i) {
            const f32 m = 0.05f * (f32)i;
            const b32 marked = (m >= 0.725f && m < 0.945f) || (m >= 1.625f && m < 1.845f);
            const b32 lit = m < c;
            UIWidgetDesc seg = {};
            seg.id = ui_idi("SkillCueSegment", i);
            seg.sizing.width = dv_ui_fixed(4);
            seg.sizing.height = dv_ui_fixed(marked ? 12.0f : 8.0f);
            if (marked) seg.backgroundColor = lit ? Lyt_Color{255, 255, 255, 255} : Lyt_Color{255, 196, 70, 150};
            else seg.backgroundColor = lit ? Lyt_Color{95, 195, 255, 255} : Lyt_Color{255, 255, 255, 30};
            Lyt__OpenElement();
            ui_widget_submit(&seg);
            Lyt__CloseElement();
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}
