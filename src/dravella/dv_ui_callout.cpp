/*
 * Chooses and draws the banner that floats near the top of the race screen, and draws the HUD
 * messages with a style placed at the same spot. dv_ui_callout_pick turns the combat and cup state
 * into a DvCallout holding text, a colour and an age in seconds. dv_ui_callout_fade and
 * dv_ui_callout_title_size map that age to an opacity and a title size, and dv_ui_arc_callout
 * declares the floating element from them. The cup heat banner takes precedence over the race
 * callouts, and during the countdown it is the only one shown.
 */
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ui/ui_system.h"
#include "gameplay/hud/hud_draw.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/string_builder.h"

static f32 dv_co_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

static void dv_co_colour(f32 out[4], f32 r, f32 g, f32 b) { out[0] = r, out[1] = g, out[2] = b, out[3] = 255; }

// Appends text with a capacity of cap, then writes the terminator at the end of what was appended,
// or at cap - 1 when the builder filled the buffer.
static void dv_co_set(char* dst, u32 cap, const char* text) {
    StringBuilder sb;
    sb_init(&sb, dst, cap);
    sb_append_cstr(&sb, text);
    dst[sb.len < cap ? sb.len : cap - 1] = 0;
}

DvCallout* dv_ui_callout_pick(DvCallout* out, const DvCombat* combat, const DvCupTable* cup, b32 countdown) {
    // Zeroing first leaves kind 0 (no callout) and empty strings whenever no branch below matches.
    memset(out, 0, sizeof *out);
    if (cup && cup->active && (countdown || combat->time < 2.5f)) {
        // Heat numbers are shown 1-based; heat 5 and beyond counts as the final.
        const u32 heat = cup->heat + 1;
        const b32 final = heat >= 5;
        out->kind = DV_CALLOUT_CUP_HEAT;
        // During the countdown the age stays at 1.0, which keeps the banner fully opaque at the
        // settled title size. Otherwise the age is 1.0 + time, so the banner fades out as race
        // time reaches 2.5 s (age 3.5).
        out->age = countdown ? 1.0f : 1.0f + combat->time;
        StringBuilder sb;
        // The builder gets one byte less than the buffer, so the NUL written after it always fits.
        sb_init(&sb, out->title, sizeof out->title - 1);
        sb_append_cstr(&sb, "HEAT ");
        sb_append_uint(&sb, heat);
        sb_append_cstr(&sb, " OF 5  /  ");
        sb_append_cstr(&sb, final ? "FINAL" : dv_cup_rule_name(combat->cup_rule));
        out->title[sb.len] = 0;
        sb_init(&sb, out->subtitle, sizeof out->subtitle - 1);
        if (final) sb_append_cstr(&sb, "DOUBLE POINTS / ");
        sb_append_cstr(&sb, dv_cup_rule_text(combat->cup_rule));
        out->subtitle[sb.len] = 0;
        if (final)
            dv_co_colour(out->colour, 255, 94, 58);
        else
            dv_co_colour(out->colour, 255, 179, 71);
        return out;
    }
    if (countdown) return out;
    const f32 nemesis_age = combat->time - combat->nemesis_time;
    const f32 third_age = combat->time - combat->race_third_time;
    // A nemesis index of 8 or more, or no change yet, means no grudge callout; it shows from 0 to
    // 3.5 s after the change.
    if (combat->nemesis < 8 && combat->nemesis_changes > 0 && nemesis_age >= 0.0f && nemesis_age < 3.5f) {
        out->kind = DV_CALLOUT_NEMESIS;
        out->age = nemesis_age;
        StringBuilder sb;
        sb_init(&sb, out->title, sizeof out->title - 1);
        sb_append_cstr(&sb, dv_pilot_call_sign(combat->nemesis));
        sb_append_cstr(&sb, " HAS A GRUDGE");
        out->title[sb.len] = 0;
        dv_co_set(out->subtitle, sizeof out->subtitle, "NEMESIS / THEY ARE COMING FOR YOU");
        dv_co_colour(out->colour, 255, 90, 106);
    } else if (combat->race_third == 2 && third_age < 3.5f) {
        out->kind = DV_CALLOUT_SECOND_THIRD;
        out->age = third_age;
        dv_co_set(out->title, sizeof out->title, "THE CANYON WAKES");
        dv_co_set(out->subtitle, sizeof out->subtitle, "HAZARDS SURGE / WATCH THE WALLS");
        dv_co_colour(out->colour, 255, 179, 71);
    } else if (combat->race_third >= 3 && third_age < 3.5f) {
        out->kind = DV_CALLOUT_FINAL_THIRD;
        out->age = third_age;
        // A one-lap race says FINAL STRETCH, and any longer race says FINAL LAP.
        dv_co_set(out->title, sizeof out->title, combat->laps == 1 ? "FINAL STRETCH" : "FINAL LAP");
        dv_co_set(out->subtitle, sizeof out->subtitle, "VORT FLOW x2 / THE CANYON IS FURIOUS");
        dv_co_colour(out->colour, 255, 94, 58);
    }
    return out;
}

// Rises over the first 0.2 s (age x 5) and falls over the last 0.5 s before 3.5 s ((3.5 - age) x
// 2). At age 3.3 the fade is 0.4.
f32 dv_ui_callout_fade(f32 age) { return dv_co_clamp((3.5f - age) * 2.0f, 0.0f, 1.0f) * dv_co_clamp(age * 5.0f, 0.0f, 1.0f); }

// 46 at age 0, shrinking linearly to 40 by age 0.25 and staying there.
f32 dv_ui_callout_title_size(f32 age) { return 40.0f + 6.0f * dv_co_clamp(1.0f - 4.0f * age, 0.0f, 1.0f); }

void dv_ui_arc_callout(DvUi* ui, const DvCombat* combat, const DvCupTable* cup, b32 countdown, const DvHudLayout* layout) {
    if (!combat) return;
    DvCallout c;
    // A kind of 0 from the pick means there is nothing to show.
    if (!dv_ui_callout_pick(&c, combat, cup, countdown)->kind) return;
    const f32 f = dv_ui_callout_fade(c.age);

    UIWidgetDesc d = {};
    d.id = ui_id("RaceArcCallout");
    d.padding = Lyt_Padding{28, 28, 10, 12};
    d.childGap = 4;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = Lyt_Color{9, 18, 28, floorf(f * 190.0f)};
    d.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    // Attach point 3 on both sides is DV_AT_CENTER_TOP: centred horizontally and pushed down by
    // 24% of the screen height.
    d.floating.attachPoints = Lyt_FloatingAttachPoints{3, 3};
    d.floating.offset = Lyt_Vector2{0.0f, 0.24f * layout->height};
    d.floating.zIndex = 50;
    d.floating.pointerCaptureMode = 1;
    Lyt__OpenElement();
    ui_widget_submit(&d);
    // The fade scales the title, subtitle and background alphas, which are 255, 230 and 190 at
    // full strength.
    f32 title_colour[4] = {c.colour[0], c.colour[1], c.colour[2], floorf(f * 255.0f)};
    const u32 tn = (u32)strlen(c.title), sn = (u32)strlen(c.subtitle);
    // The texts are copied into UI frame memory because c lives on the stack. The copies hold the
    // bytes without a NUL, and the Lyt_String carries the length.
    dv_style_banner_text(ui, Lyt_String{0, (i32)tn, (const char*)ui_frame_copy(c.title, tn)}, DV_TEXT_DISPLAY,
                         dv_ui_callout_title_size(c.age), title_colour);
    const f32 sub_colour[4] = {255, 247, 236, floorf(f * 230.0f)};
    dv_style_banner_text(ui, Lyt_String{0, (i32)sn, (const char*)ui_frame_copy(c.subtitle, sn)}, DV_TEXT_MONO_BOLD, 14.0f,
                         sub_colour);
    Lyt__CloseElement();
}

void dv_ui_hud_messages(DvUi* ui, const HudMessages* messages, const DvHudLayout* layout) {
    if (!messages || !ui->ui) return;
    HudMsgStyle s = {};
    // Same placement as the arc callout (centre top, 24% down, z 50), so queued messages and the
    // callout share one spot.
    s.attach_element = 3;
    s.attach_parent = 3;
    s.offset[1] = 0.24f * layout->height;
    s.z_index = 50;
    // The text size follows layout width_pct at 2.6 per point, held to 22..34; for example,
    // width_pct 10 gives 26.
    const f32 size = dv_co_clamp(2.6f * layout->width_pct, 22.0f, 34.0f);
    static const f32 kCream[4] = {255, 247, 236, 255};
    static const f32 kGreen[4] = {93, 255, 160, 255};
    dv_ui_text_style(&s.title, ui, DV_TEXT_DISPLAY, size, kCream);
    s.title.letter_spacing = 0.12f * size;
    s.title.wrap = 0;
    dv_ui_text_style(&s.subtitle, ui, DV_TEXT_DISPLAY, size, kGreen);
    s.subtitle.letter_spacing = 0.12f * size;
    s.subtitle.wrap = 0;
    const f32 bg[4] = {10, 17, 27, 238}, border[4] = {127, 147, 166, 100};
    memcpy(s.background, bg, sizeof bg);
    memcpy(s.border_color, border, sizeof border);
    s.border_width[0] = s.border_width[1] = s.border_width[2] = s.border_width[3] = 1.0f;
    s.radius = 6.0f;
    s.inset[0] = s.inset[1] = 30.0f;
    s.inset[2] = s.inset[3] = 10.0f;
    s.shadow = UIBoxShadow{20, 5, 15, 64, 0, 8, 24, 0, 0};
    hud_msg_draw(messages, ui->ui, 0, &s);
}
