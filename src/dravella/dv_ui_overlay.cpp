/*
 * Builds the performance readout and the HUD message panel's style. `dv_ui_perf_overlay` refreshes
 * its frame statistics every quarter second in `DvUi` before it checks whether to draw. It then
 * formats them with the render size, the resolution name and the look's weather.
 * `dv_ui_hud_message_style` fills a zeroed `HudMsgStyle`, which `dv_ui_hud_message_panel` hands to
 * the HUD message drawer.
 */
#include "dravella/dv_ui_overlay.h"

#include <math.h>

#include "dravella/dv_flow.h"
#include "dravella/dv_look.h"
#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/rendering/renderer_size.h"
#include "gameplay/hud/hud_draw.h"

using namespace dv_ui_colour;

const char* dv_ui_resolution_name(i32 mode) {
    switch (mode) {
    case 1: return "Native";
    case 2: return "Performance";
    case 3: return "Balanced";
    default: return "Quality";
    }
}

const char* dv_ui_weather_name(u32 world) {
    switch (world) {
    case 1: return "FROST HAZE";
    case 2: return "MONSOON CLOUDS";
    case 3: return "ASH HAZE";
    case 4: return "INDUSTRIAL SMOG";
    case 5: return "MARSH MIST";
    case 6: return "CRYSTAL HAZE";
    default: return "DUST FRONT";
    }
}

// The amount is clamped before scaling, so 0.456 gives 46, 1.3 gives 100 and −0.2 gives 0.
u32 dv_ui_weather_percent(f32 amount) { return (u32)roundf(dv_ui_clampf(amount, 0.0f, 1.0f) * 100.0f); }

// Before the race the panel is lifted to 31% of the height, for example 334.8 on a 1080-high
// layout. During the race it sits 30 above the bottom inset plus the margin.
f32 dv_ui_perf_overlay_lift(const DvHudLayout* layout, b32 pre_race) {
    return pre_race ? 0.31f * layout->height : layout->inset_bottom + layout->margin + 30.0f;
}

// The world is passed straight through unchecked; the resource pointer is checked by each caller.
template <typename T>
static T* dv_ui_overlay_res(EcsWorld* w, const char* name) {
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

void dv_ui_perf_overlay(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, f64 dt) {
    ui->perf_accum += (f32)dt;
    // A zero count forces the first refresh at once. After that, the 0.25 s step gives four
    // refreshes a second.
    if (ui->perf_accum >= 0.25f || ui->perf_stats.count == 0) {
        perf_history_stats(&ui->perf_stats, 60);
        ui->perf_accum = 0.0f;
    }
    const DvSettings* settings = dv_ui_overlay_res<DvSettings>(w, "DvSettings");
    // The refresh above runs even when the overlay is hidden, so the numbers are current the
    // moment it is turned on.
    if (!settings || !settings->show_fps) return;
    const DvHud* hud = dv_ui_overlay_res<DvHud>(w, "DvHud");
    const DvLook* look = dv_ui_overlay_res<DvLook>(w, "DvLook");
    RendererState* renderer = dv_ui_overlay_res<RendererState>(w, "RendererState");
    u32 rw = 0, rh = 0;
    // Without a renderer the size stays 0x0 rather than reading garbage.
    if (renderer) renderer_get_render_size(renderer, &rw, &rh);

    UIWidgetDesc d = {};
    d.id = ui_id("PerformanceOverlay");
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.childGap = 4;
    d.padding = Lyt_Padding{12, 12, 8, 8};
    d.backgroundColor = Lyt_Color{8, 16, 23, 225};
    d.cornerRadius = Lyt_CornerRadius{5, 5, 5, 5};
    // The lift is the pre-race one only when a HUD exists and says pre-race. The z of 101 keeps
    // the panel above the other HUD layers set in these files.
    dv_ui_float_root(&d.floating, DV_AT_CENTER_BOTTOM, 0.0f, -dv_ui_perf_overlay_lift(layout, hud && hud->pre_race), 101);
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&d));
    const PerfHistoryStats* s = &ui->perf_stats;
    Lyt_String text;
    DV_UI_FORMAT(text, "% FPS / % ms", fa_float_prec(s->fps, 2), fa_float_prec(s->frame_ms, 2));
    // The frame-rate line is green at 55 FPS or more and orange below.
    dv_ui_text(ui, text, DV_TEXT_MONO_BOLD, 16, s->fps >= 55.0f ? kGreen : kOrange);
    DV_UI_FORMAT(text, "CPU % / GPU % / P99 % ms", fa_float_prec(s->cpu_ms, 2), fa_float_prec(s->gpu_ms, 2),
                 fa_float_prec(s->frame_ms_p99, 2));
    dv_ui_text(ui, text, DV_TEXT_MONO, 10, kDimText);
    DV_UI_FORMAT(text, "%x% / % / F3 HIDE", fa_u32(rw), fa_u32(rh), fa_cstr(dv_ui_resolution_name(settings->resolution)));
    dv_ui_text(ui, text, DV_TEXT_MONO, 11, kText);
    // Without a look, world 0 gives "DUST FRONT" and the level reads 0.
    DV_UI_FORMAT(text, "% / %", fa_cstr(dv_ui_weather_name(look ? look->world : 0u)),
                 fa_u32(dv_ui_weather_percent(look ? look->weather_level : 0.0f)));
    dv_ui_text(ui, text, DV_TEXT_MONO, 11, kDimText);
    Lyt__CloseElement();
}

HudMsgStyle* dv_ui_hud_message_style(HudMsgStyle* out, const DvUi* ui) {
    // Zeroing first leaves every field not set below at zero, including the rest of the offset.
    memset(out, 0, sizeof *out);
    out->attach_element = DV_AT_CENTER_TOP;
    out->attach_parent = DV_AT_CENTER_TOP;
    out->offset[1] = 24.0f;
    out->z_index = 90;
    out->animation = HUD_MSG_ANIM_FADE;
    dv_ui_text_style(&out->title, ui, DV_TEXT_MONO, 13, kText);
    // The block's text factor scales the line height of its message lines.
    out->title.line_height = 13.0f * 1.04f;
    const f32 background[4] = {10, 17, 27, 238};
    const f32 border[4] = {127, 147, 166, 100};
    memcpy(out->background, background, sizeof background);
    memcpy(out->border_color, border, sizeof border);
    out->border_width[0] = out->border_width[1] = out->border_width[2] = out->border_width[3] = 1.0f;
    out->radius = 6.0f;
    // The insets are 16 on the first two sides and 6 on the last two.
    out->inset[0] = 16.0f, out->inset[1] = 16.0f, out->inset[2] = 6.0f, out->inset[3] = 6.0f;
    out->backdrop_radius = 6.0f;
    out->shadow = UIBoxShadow{20, 5, 15, 64, 0, 8, 24, 0, 0};
    return out;
}

void dv_ui_hud_message_panel(DvUi* ui, const HudMessages* messages) {
    if (!messages) return;
    HudMsgStyle style;
    dv_ui_hud_message_style(&style, ui);
    // A null message list returns before any style is built; the panel always draws channel 1.
    hud_msg_draw(messages, ui->ui, 1, &style);
}
