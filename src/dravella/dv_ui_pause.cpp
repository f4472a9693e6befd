/*
 * Draws the race's pause overlay and the blinking wrong-way plate. dv_ui_pause eases a tween kept
 * in DvUi toward 1 while the HUD is paused and toward 0 otherwise. It draws the cover at that
 * opacity and turns button clicks into action bits. dv_ui_wrong_way keeps its blink phase in
 * DvUi's wrong_way_timer, which advances only on frames where the plate is drawn. The size helpers
 * are pure functions of the layout width.
 */
#include "dravella/dv_ui_pause.h"

#include <math.h>

#include "dravella/dv_flow.h"
#include "dravella/dv_ui_draw.h"

using namespace dv_ui_colour;

// 6% of the width, clamped. Width 1000 gives 60; width 500 gives 30, raised to 40; width 1400
// gives 84, lowered to 72.
f32 dv_ui_pause_title_size(f32 width) { return dv_ui_clampf(6.0f * width * 0.01f, 40.0f, 72.0f); }
f32 dv_ui_pause_column_width(f32 width) {
    // Keeps 16 free on each side up to a cap. Width 300 gives 268, width 2000 gives 340, and width
    // 20 gives -12, raised to 0.
    const f32 w = width - 32.0f < 340.0f ? width - 32.0f : 340.0f;
    return w > 0.0f ? w : 0.0f;  // never a negative size on a tiny window
}

// Timer 0.3 gives 1, timer 0.5 gives 0.25, and timer 0.9 wraps to 0.1 and gives 1.
f32 dv_ui_wrong_way_opacity(f32 timer) { return fmodf(timer, 0.8f) < 0.4f ? 1.0f : 0.25f; }

void dv_ui_pause(DvUi* ui, const DvHud* hud, const DvHudLayout* layout, const InputSystem* input, DvActions* actions) {
    const b32 paused = hud && hud->paused;
    UIEasing ease = {};
    ease.kind = UI_EASE_CUBIC_BEZIER;
    ease.x1 = 0.25f, ease.y1 = 0.1f, ease.x2 = 0.25f, ease.y2 = 1.0f;
    // Eases over 0.5 s along the cubic curve. The negated test below also stops on NaN, and
    // nothing is drawn once the cover has faded fully out.
    const f32 v = ui_anim_tween(&ui->pause_tween, paused ? 1.0f : 0.0f, 0.5f, ease, layout->dt);
    if (!(v > 0.0f)) return;

    UIWidgetDesc cover = {};
    cover.id = ui_id("DvPause");
    // Two pixels larger and placed at -1,-1, so the cover overshoots each window edge by one
    // pixel.
    cover.sizing.width = dv_ui_fixed(layout->width + 2.0f);
    cover.sizing.height = dv_ui_fixed(layout->height + 2.0f);
    dv_ui_float_root(&cover.floating, DV_AT_LEFT_TOP, -1.0f, -1.0f, 80);
    // Fading out it no longer takes pointer input, nor does it hide fingers from the touch controls.
    cover.floating.pointerCaptureMode = paused ? 0u : 1u;
    cover.pointerMode = paused ? 0u : 1u;
    cover.backgroundColor = Lyt_Color{26, 12, 24, 115};
    cover.backdrop.blur = 4;
    cover.opacity.enabled = 1;
    cover.opacity.value = v;
    cover.layoutDirection = LYT_TOP_TO_BOTTOM;
    cover.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    cover.childGap = 16;
    Lyt__OpenElement();
    ui_widget_submit(&cover);

    UIWidgetDesc title = {};
    title.id = ui_id("DvPauseTitle");
    title.transform.enabled = 1;
    title.transform.scale = Lyt_Vector2{1, 1};
    title.transform.skew_x = -10.0f;
    Lyt__OpenElement();
    ui_widget_submit(&title);
    dv_ui_text(ui, dv_ui_literal("PAUSED"), DV_TEXT_DISPLAY, dv_ui_pause_title_size(layout->width), kText);
    Lyt__CloseElement();

    UIWidgetDesc column = {};
    column.id = ui_id("DvPauseButtons");
    column.sizing.width = dv_ui_fixed(dv_ui_pause_column_width(layout->width));
    column.layoutDirection = LYT_TOP_TO_BOTTOM;
    column.childGap = 10;
    Lyt__OpenElement();
    ui_widget_submit(&column);
    // The bits of the keys Escape, R, Backspace and Tab.
    static const struct {
        const char* id;
        const char* label;
        b32 primary;
        u32 bit;
    } kButtons[4] = {
        {"PauseResume", "RESUME       [ESC]", 1, DV_ACT_PAUSE},
        {"PauseRecover", "RECOVER RIG  [R]", 0, DV_ACT_RESET},
        {"PauseRestart", "RESTART RACE [BACKSPACE]", 0, DV_ACT_BACK},
        {"PauseMenu", "MAIN MENU    [TAB]", 0, DV_ACT_RESTART},
    };
    for (u32 i = 0; i < 4; ++i) {
        // Buttons are interactive only while paused, so clicks during the fade-out raise no bits.
        const b32 clicked = dv_ui_button(ui, input, kButtons[i].id, kButtons[i].label, kButtons[i].primary, paused);
        if (clicked && actions) actions->pressed |= kButtons[i].bit;
    }
    Lyt__CloseElement();
    Lyt__CloseElement();
}

void dv_ui_wrong_way(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    if (!hud || !hud->wrong_way) return;
    // Kept within one blink period: the phase is the same and the clock never loses precision.
    ui->wrong_way_timer = fmodf(ui->wrong_way_timer + layout->dt, 0.8f);
    UIWidgetDesc plate = {};
    plate.id = ui_id("DvWrongWay");
    plate.padding = Lyt_Padding{34, 34, 12, 12};
    plate.backgroundColor = Lyt_Color{220, 40, 50, 191};
    plate.floating.attachTo = LYT_ATTACH_TO_ROOT;
    plate.floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_CENTER_CENTER, DV_AT_CENTER_TOP};
    // Hangs from the screen's top centre, 44% of the layout height down.
    plate.floating.offset = Lyt_Vector2{0.0f, 0.44f * layout->height};
    plate.floating.zIndex = 50;
    plate.floating.pointerCaptureMode = 1;
    plate.opacity.enabled = 1;
    plate.opacity.value = dv_ui_wrong_way_opacity(ui->wrong_way_timer);
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&plate));
    // Grows with the width percentage within 26..40; the letter spacing passed below is 16% of
    // that size.
    const f32 size = dv_ui_clampf(3.0f * layout->width_pct, 26.0f, 40.0f);
    dv_ui_text(ui, dv_ui_literal("WRONG WAY"), DV_TEXT_DISPLAY, size, kWhite, 0, 0.16f * size);
    Lyt__CloseElement();
}
