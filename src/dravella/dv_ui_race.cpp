/*
 * Draws three parts of the race HUD, each a floating element attached to the root: the countdown
 * pulse, the lap panel and the keyboard hint panel. While countdown_pulse is set, the countdown
 * advances countdown_pulse_time in DvUi every frame, samples two keyframe curves, and clears the
 * flag when the pulse ends. The hints fade through dv_ui_hint_visibility, which evaluates a cubic
 * Bezier timing curve numerically. Text built in stack buffers is copied into frame storage before
 * it is handed to the layout.
 */
#include "dravella/dv_ui_race.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_ui_widgets.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/string_builder.h"

// Colours are 0..255 RGBA floats; the dim cream differs from the cream only in its alpha of 158.
static const f32 kDvUiRaceCream[4] = {255, 247, 236, 255};
static const f32 kDvUiRaceDimCream[4] = {255, 247, 236, 158};
static const f32 kDvUiRaceAmber[4] = {255, 179, 71, 255};

enum { DV_UI_RACE_AT_LEFT_TOP = 0, DV_UI_RACE_AT_LEFT_BOTTOM = 2, DV_UI_RACE_AT_CENTER_TOP = 3, DV_UI_RACE_AT_CENTER = 4 };

static f32 dv_race_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Literal strings point straight at static text. Frame text is copied into the UI's frame storage
// because the builder writes into a stack buffer that is gone once the caller returns.
static Lyt_String dv_race_literal(const char* text) { return Lyt_String{1, (i32)strlen(text), text}; }
static Lyt_String dv_race_frame_text(const StringBuilder* sb) {
    return Lyt_String{0, (i32)sb->len, (const char*)ui_frame_copy(sb->buf, (u32)sb->len)};
}

// Pairs the element's attach point with the root's, moved by the offset, at z 50 for every HUD
// element here.
static DvUiFloating dv_race_float(u32 element, u32 parent, f32 x, f32 y) {
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{element, parent};
    f.offset = Lyt_Vector2{x, y};
    f.zIndex = 50;
    f.pointerCaptureMode = 1;  // passes the pointer
    return f;
}

// ---------------------------------------------------------------------------------------------
// Countdown

static constexpr UIEasing kPulseEase = {UI_EASE_CUBIC_BEZIER, 0.2f, 0.9f, 0.3f, 1.2f, 0, 0};

// Opacity rises to full by 18% of the pulse, holds until 75%, and falls back to zero at the end.
const UIKeyframe dv_countdown_opacity_keys[DV_COUNTDOWN_KEYS] = {
    {0.0f, 0.0f, kPulseEase}, {0.18f, 1.0f, kPulseEase}, {0.75f, 1.0f, kPulseEase}, {1.0f, 0.0f, kPulseEase}};
// Scale starts at 2.2 and shrinks to 1 by 18% of the pulse, then eases down to 0.96 and finally
// 0.8.
const UIKeyframe dv_countdown_scale_keys[DV_COUNTDOWN_KEYS] = {
    {0.0f, 2.2f, kPulseEase}, {0.18f, 1.0f, kPulseEase}, {0.75f, 0.96f, kPulseEase}, {1.0f, 0.8f, kPulseEase}};

// width_pct 10 gives 140; width_pct 5 gives 70, raised to 90.
f32 dv_countdown_text_size(const DvHudLayout* layout) { return dv_race_clamp(14.0f * layout->width_pct, 90.0f, 200.0f); }

void dv_ui_countdown(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    if (!ui->countdown_pulse) return;
    ui->countdown_pulse_time += layout->dt;
    // Multiplying by 1.1111112 maps 0.9 s of pulse time to progress 1. For example, 0.45 s gives
    // 0.5.
    const f32 p = dv_race_clamp(ui->countdown_pulse_time * 1.1111112f, 0.0f, 1.0f);
    const f32 opacity = ui_anim_keyframes(p, dv_countdown_opacity_keys, DV_COUNTDOWN_KEYS);
    const f32 scale = ui_anim_keyframes(p, dv_countdown_scale_keys, DV_COUNTDOWN_KEYS);
    // The flag is cleared at progress 1. Opacity is 0 there, so the return below skips drawing
    // that last frame.
    if (p >= 1.0f) ui->countdown_pulse = 0;  // this frame is still drawn
    if (!(opacity > 0.0f)) return;

    UIWidgetDesc d = {};
    d.id = ui_id("DvCountdown");
    d.floating = dv_race_float(DV_UI_RACE_AT_CENTER, DV_UI_RACE_AT_CENTER_TOP, 0.0f, 0.34f * layout->height);
    d.transform.enabled = 1;
    d.transform.scale = Lyt_Vector2{scale, scale};
    d.transform.skew_x = -10.0f;
    d.opacity.enabled = 1;
    d.opacity.value = opacity;
    Lyt__OpenElement();
    ui_widget_submit(&d);

    Lyt_String text;
    if (hud->countdown_go) {
        text = dv_race_literal("GO!");
    } else {
        char buf[16];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        const i32 v = hud->countdown_value;
        if (v < 0) sb_append_char(&sb, '-');
        // Takes the magnitude through i64, so negating the most negative i32 does not overflow.
        sb_append_uint(&sb, v < 0 ? (u64)(-(i64)v) : (u64)v);
        text = dv_race_frame_text(&sb);
    }
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, DV_TEXT_DISPLAY_ITALIC, dv_countdown_text_size(layout), hud->countdown_go ? kDvUiRaceAmber : kDvUiRaceCream);
    s.shadows[0] = UITextShadow{0, 0, 0, 64, 0, 8, 0};
    s.shadows[1] = UITextShadow{255, 150, 60, 153, 0, 0, 40};
    ui_text_styled(text, &s);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Lap panel

static void dv_laps_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4], f32 spacing) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    s.letter_spacing = spacing;
    ui_text_styled(text, &s);
}

static const f32 kLabelSpacing = 2.42f;

// Uses the wider of the two labels in the label font and spacing, so the BEST and LAST values
// start at the same x. It is measured again each frame.
static f32 dv_laps_label_width(DvUi* ui) {
    const UIFontHandle font = ui_family_font(ui->ui, ui->display_font, ui_font_style_make(900, 0, 5));
    const f32 last = ui_measure_text_spaced(ui->ui, font, "LAST", 4, 11.0f, kLabelSpacing);
    const f32 best = ui_measure_text_spaced(ui->ui, font, "BEST", 4, 11.0f, kLabelSpacing);
    return last > best ? last : best;
}

static void dv_laps_row(DvUi* ui, const char* label, const String64Bytes* value, f32 label_width) {
    UIWidgetDesc row = {};
    row.childGap = 16;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_BASELINE};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);

    UIWidgetDesc cell = {};
    cell.sizing.width = Lyt_SizingAxis{label_width, label_width, LYT_SIZING_FIXED};
    Lyt__OpenElement();
    ui_widget_submit(&cell);
    dv_laps_text(ui, dv_race_literal(label), DV_TEXT_DISPLAY, 11.0f, kDvUiRaceDimCream, kLabelSpacing);
    Lyt__CloseElement();

    UIWidgetDesc value_cell = {};
    Lyt__OpenElement();
    ui_widget_submit(&value_cell);
    // At most 63 bytes of the value are shown. An empty value leaves its cell empty.
    const u32 n = value->len < 64 ? value->len : 63u;
    if (n > 0)
        dv_laps_text(ui, Lyt_String{0, (i32)n, (const char*)ui_frame_copy(value->value, n)}, DV_TEXT_MONO_BOLD, 16.0f, kDvUiRaceCream,
                     0.0f);
    Lyt__CloseElement();

    Lyt__CloseElement();
}

void dv_ui_laps(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    const f32 label_width = dv_laps_label_width(ui);

    const DvUiFloating f = dv_race_float(DV_UI_RACE_AT_LEFT_TOP, DV_UI_RACE_AT_LEFT_TOP, layout->margin + layout->inset_left,
                                         layout->margin + layout->inset_top);
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{18, 18, 10, 12};
    l.child_gap = 2;
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_hud_panel(ui_id("DvLaps"), &f, &l, 1.0f, kNoMove));

    UIWidgetDesc first = {};
    first.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_BASELINE};
    first.layoutDirection = LYT_LEFT_TO_RIGHT;
    first.margin.bottom = 6;
    Lyt__OpenElement();
    ui_widget_submit(&first);
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_append_cstr(&sb, "LAP ");
    sb_append_uint(&sb, hud->lap);
    dv_laps_text(ui, dv_race_frame_text(&sb), DV_TEXT_DISPLAY, 30.0f, kDvUiRaceCream, 0.0f);
    // Without a known lap count only "LAP n" is shown.
    if (hud->lap_count > 0) {
        UIWidgetDesc count = {};
        count.margin.left = 4;
        Lyt__OpenElement();
        ui_widget_submit(&count);
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, "/ ");
        sb_append_uint(&sb, hud->lap_count);
        dv_laps_text(ui, dv_race_frame_text(&sb), DV_TEXT_DISPLAY, 14.0f, kDvUiRaceDimCream, 0.0f);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    dv_laps_row(ui, "BEST", &hud->best_lap_text, label_width);
    dv_laps_row(ui, "LAST", &hud->last_lap_text, label_width);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Input hints

static f32 dv_hint_x(f32 s) { return ((s - 0.75f) * s + 0.75f) * s; }

// First solves x(s) = x for the curve parameter s with up to 8 Newton steps from s = x, accepting
// a root only within 0..1. If that fails, it bisects 0..1 for up to 32 steps. It then returns
// y(s), clamped. For example, x = 0.3125 is met at s = 0.5, giving y = 0.5375.
f32 dv_ui_hint_ease(f32 x) {
    if (!(x > 0.0f)) return 0.0f;
    if (x >= 1.0f) return 1.0f;
    const f32 tol = 1e-6f;
    f32 s = x;
    b32 found = fabsf(dv_hint_x(s) - x) < tol;
    for (u32 i = 0; i < 8 && !found; ++i) {
        const f32 slope = (3.0f * s - 1.5f) * s + 0.75f;
        // A flat slope would make the Newton step divide by nearly zero, so the loop stops and
        // bisection takes over.
        if (fabsf(slope) < tol) break;
        s -= (dv_hint_x(s) - x) / slope;
        if (fabsf(dv_hint_x(s) - x) < tol) found = s >= 0.0f && s <= 1.0f;
        if (fabsf(dv_hint_x(s) - x) < tol) break;
    }
    if (!found) {
        f32 lo = 0.0f, hi = 1.0f;
        s = x;
        for (u32 i = 0; i < 32; ++i) {
            const f32 v = dv_hint_x(s);
            if (fabsf(v - x) < tol) break;
            if (v < x)
                lo = s;
            else
                hi = s;
            s = 0.5f * (lo + hi);
        }
    }
    const f32 y = ((-1.7f * s + 2.4f) * s + 0.3f) * s;
    return dv_race_clamp(y, 0.0f, 1.0f);
}

f32 dv_ui_hint_visibility(u32 state, f32 t) {
    // While fading out, the curve is mirrored around its midpoint. t = 1 gives 1, t = 0 gives 0,
    // and t = 0.6875 gives 0.4625.
    return state == HUD_MSG_FADING_OUT ? 1.0f - dv_ui_hint_ease(1.0f - t) : dv_ui_hint_ease(t);
}

// `pairs` holds 2 × count strings, a key then its label, and each pair is drawn as one coloured
// hint.
static void dv_hints_row(const DvUi* ui, const char* const* pairs, u32 count) {
    UIWidgetDesc row = {};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    for (u32 i = 0; i < count; ++i)
        dv_ui_hint_colors(ui, dv_race_literal(pairs[2 * i]), dv_race_literal(pairs[2 * i + 1]), 12.0f, 20.4f);
    Lyt__CloseElement();
}

void dv_ui_hints(DvUi* ui, const HudMessages* messages, const DvHudLayout* layout) {
    if (!messages || layout->compact || layout->touch) return;
    HudMsgCurrent current;
    // Only channel 2 drives the hints; with no current message on it, nothing is drawn.
    if (!hud_msg_current(messages, 2, &current)) return;
    const f32 v = dv_ui_hint_visibility(current.state, current.alpha);
    if (!(v > 0.0f)) return;

    const DvUiFloating f = dv_race_float(DV_UI_RACE_AT_LEFT_BOTTOM, DV_UI_RACE_AT_LEFT_BOTTOM, layout->margin + layout->inset_left,
                                         -(layout->margin + layout->inset_bottom));
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{16, 16, 10, 10};
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_hud_panel(ui_id("DvHint"), &f, &l, v, kNoMove));
    // Labels end with a space, a no-break space and a space, except the last of each row.
    static const char* const kRow1[] = {"W/S",   " throttle \xC2\xB7 brake \xC2\xA0 ", "A/D", " steer \xC2\xA0 ",
                                        "SPACE", " slide \xC2\xA0 ",                  "E",   " item"};
    static const char* const kRow2[] = {"R",     " recover \xC2\xA0 ", "C", " camera \xC2\xA0 ", "Z", " look back \xC2\xA0 ",
                                        "SHIFT", " boost \xC2\xA0 ",   "M", " mute \xC2\xA0 ",   "F", " repair \xC2\xA0 ",
                                        "ESC",   " pause"};
    // The eight strings of the first row form four pairs, and the fourteen of the second form
    // seven.
    dv_hints_row(ui, kRow1, 4);
    dv_hints_row(ui, kRow2, 7);
    Lyt__CloseElement();
}
