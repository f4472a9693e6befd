/*
 * Draws the loading screen as a full-window float over the course. Two tweens in DvUi drive it:
 * the fade follows the HUD's `menu_mode` and the bar follows the load progress. Each frame both
 * tweens advance first, and the drawing stops when the fade reaches 0. The root holds a gradient
 * backdrop and, once its texture exists, the splash art floating centred. A second full-size
 * overlay lays out a centre column with the logo, the bar and the caption. The overlay darkens the
 * bottom and anchors the column there when the splash is shown, and centres it otherwise.
 */
#include "dravella/dv_ui_loading.h"

#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_title.h"

using namespace dv_ui_colour;

f32 dv_ui_loading_column_width(f32 width) {
    const f32 w = 0.8f * width;
    // For example, width 400 gives 320, width 1000 gives 800 and is capped at 420, and a negative
    // width gives 0.
    return w < 420.0f ? (w > 0.0f ? w : 0.0f) : 420.0f;
}

f32 dv_ui_loading_fill(f32 progress) {
    // Written so that NaN also returns 0.
    if (!(progress > 0.0f)) return 0.0f;
    return progress < 1.0f ? progress : 1.0f;
}

f32 dv_ui_loading_splash_scale(f32 width, f32 height) {
    const f32 sh = (height + 2.0f) / 941.0f;
    const f32 sw = (width + 2.0f) / 1672.0f;
    // Takes the larger axis scale so the art covers the screen. For example, 1000 x 1000 gives
    // 1002 / 941 ≈ 1.065 against 0.599, so the art is about 1781 x 1002 and overflows sideways.
    return sh > sw ? sh : sw;
}

static void dv_loading_stop(UIGradientStop* s, f32 pos, f32 r, f32 g, f32 b, f32 a) {
    s->position = pos;
    s->r = r, s->g = g, s->b = b, s->a = a;
}

void dv_ui_loading(DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    const b32 loading = hud && hud->menu_mode;
    UIEasing ease = {};
    ease.kind = UI_EASE_CUBIC_BEZIER;
    ease.x1 = 0.25f, ease.y1 = 0.1f, ease.x2 = 0.25f, ease.y2 = 1.0f;
    // The fade eases in over 0.8 s while loading and out otherwise; the bar eases toward the
    // progress over 0.25 s.
    const f32 fade = ui_anim_tween(&ui->loading_fade, loading ? 1.0f : 0.0f, 0.8f, ease, layout->dt);
    const f32 bar = ui_anim_tween(&ui->loading_bar, hud ? hud->load_progress : 0.0f, 0.25f, ease, layout->dt);
    // Returns only after both tweens have advanced, so they stay current while the screen is
    // hidden; a NaN fade also returns here.
    if (!(fade > 0.0f)) return;
    const f32 w = layout->width, h = layout->height;

    // Frame memory, zeroed so every field not set below is 0.
    UIBackgroundBlock* glow = (UIBackgroundBlock*)ui_frame_alloc(sizeof(UIBackgroundBlock));
    memset(glow, 0, sizeof *glow);
    glow->count = 1;
    UIBackgroundLayer* g = &glow->layers[0];
    g->gradient.kind = 2;
    g->gradient.stop_count = 4;
    dv_loading_stop(&g->gradient.stops[0], 0.0f, 255, 138, 60, 255);
    dv_loading_stop(&g->gradient.stops[1], 0.28f, 194, 69, 47, 255);
    dv_loading_stop(&g->gradient.stops[2], 0.62f, 74, 28, 60, 255);
    dv_loading_stop(&g->gradient.stops[3], 1.0f, 26, 12, 24, 255);
    g->gradient.mode = 1;
    g->gradient.has_center = 1;
    g->gradient.center_x = 0.5f, g->gradient.center_y = 0.5f;
    // The gradient is sized and offset relative to the window.
    g->width = 2.4f * w, g->height = 1.8f * h;
    g->offset_x = 1.0f - 0.7f * w, g->offset_y = 1.0f + 0.2f * h;
    g->repeat = 1;

    UIWidgetDesc root = {};
    root.id = ui_id("DvLoading");
    // Two pixels larger and placed at -1, -1, so the screen extends one pixel past every window
    // edge.
    root.sizing.width = dv_ui_fixed(w + 2.0f);
    root.sizing.height = dv_ui_fixed(h + 2.0f);
    dv_ui_float_root(&root.floating, DV_AT_LEFT_TOP, -1.0f, -1.0f, 100);
    // Fading out it lets the pointer through to what it uncovers.
    root.floating.pointerCaptureMode = loading ? 0u : 1u;
    root.pointerMode = loading ? 0u : 1u;
    root.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    root.backgroundColor = Lyt_Color{26, 12, 24, 255};
    root.opacity.enabled = 1;
    // The tween result is capped at 1 before use as opacity.
    root.opacity.value = fade < 1.0f ? fade : 1.0f;
    root.backgrounds = glow;
    Lyt__OpenElement();
    ui_widget_submit(&root);

    // The splash is drawn only once its texture has been loaded.
    const b32 splash = ui->splash_image.texture.gen != 0;
    if (splash) {
        const f32 s = dv_ui_loading_splash_scale(w, h);
        UIWidgetDesc art = {};
        art.id = ui_id("DvLoadingArt");
        art.sizing.width = dv_ui_fixed(1672.0f * s);
        art.sizing.height = dv_ui_fixed(941.0f * s);
        art.image = gpu_texture_bits(ui->splash_image.texture);
        art.floating.attachTo = LYT_ATTACH_TO_PARENT;
        art.floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_CENTER_CENTER, DV_AT_CENTER_CENTER};
        art.floating.zIndex = 100;
        art.floating.pointerCaptureMode = 1;
        Lyt__OpenElement();
        ui_widget_submit(dv_ui_pass_through(&art));
        Lyt__CloseElement();
    }

    UIWidgetDesc over = {};
    over.id = ui_id("DvLoadingOverlay");
    over.sizing.width = dv_ui_fixed(w + 2.0f);
    over.sizing.height = dv_ui_fixed(h + 2.0f);
    over.floating.attachTo = LYT_ATTACH_TO_PARENT;
    over.floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_LEFT_TOP, DV_AT_LEFT_TOP};
    over.floating.zIndex = 101;
    over.floating.pointerCaptureMode = 1;
    if (splash) {
        over.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_BOTTOM};
        // Rounded to the nearest pixel. For example, a height of 1000 gives a bottom padding of
        // 70.
        over.padding.bottom = (u16)(0.07f * h + 0.5f);
        over.gradient.kind = 1;
        over.gradient.value = 180.0f;
        over.gradient.stop_count = 4;
        dv_loading_stop(&over.gradient.stops[0], 0.0f, 14, 6, 14, 0);
        dv_loading_stop(&over.gradient.stops[1], 0.55f, 14, 6, 14, 0);
        dv_loading_stop(&over.gradient.stops[2], 0.78f, 14, 6, 14, 110);
        dv_loading_stop(&over.gradient.stops[3], 1.0f, 14, 6, 14, 225);
    } else {
        over.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    }
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&over));

    const f32 cw = dv_ui_loading_column_width(w);
    UIWidgetDesc col = {};
    col.id = ui_id("DvLoadingColumn");
    col.sizing.width = dv_ui_fixed(cw);
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    col.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&col));

    // The logo is 7% of the width, clamped to 34..64. For example, a width of 800 gives 56.
    dv_ui_logo(ui, dv_ui_clampf(0.07f * w, 34.0f, 64.0f), 1);

    UIWidgetDesc track = {};
    track.id = ui_id("DvLoadingBar");
    track.sizing.width = dv_ui_fixed(cw);
    track.sizing.height = dv_ui_fixed(6.0f);
    track.margin.top = 32.0f, track.margin.bottom = 12.0f;
    track.backgroundColor = Lyt_Color{255, 255, 255, 38};
    track.cornerRadius = Lyt_CornerRadius{3, 3, 3, 3};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&track));
    UIWidgetDesc fill = {};
    fill.id = ui_id("DvLoadingFill");
    // The bar's tween value is clamped, so an overshoot or NaN never draws past or before the
    // track.
    fill.sizing.width = dv_ui_fixed(dv_ui_loading_fill(bar) * cw);
    fill.sizing.height = dv_ui_fixed(6.0f);
    fill.cornerRadius = Lyt_CornerRadius{3, 0, 3, 0};
    fill.backgroundColor = Lyt_Color{255, 94, 58, 255};
    fill.gradient.kind = 1;
    fill.gradient.value = 90.0f;
    fill.gradient.stop_count = 2;
    dv_loading_stop(&fill.gradient.stops[0], 0.0f, 255, 94, 58, 255);
    dv_loading_stop(&fill.gradient.stops[1], 1.0f, 255, 179, 71, 255);
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&fill));
    Lyt__CloseElement();
    Lyt__CloseElement();

    if (hud && hud->load_text.len) {
        char caps[64];
        // `dv_ui_status_caps` writes into a 64-byte stack buffer and returns the length shown.
        const u32 n = dv_ui_status_caps(hud->load_text.value, hud->load_text.len, caps, sizeof caps);
        dv_ui_text(ui, dv_ui_frame_string(caps, n), DV_TEXT_MONO, 13.0f, kDimText, 400, 1.04f);
    }

    // Closes the column, the overlay and the root, in that order.
    Lyt__CloseElement();
    Lyt__CloseElement();
    Lyt__CloseElement();
}
