// Helpers of the race HUD panel tests: one UI frame declaring a single widget (without the root),
// and the text commands' colours and sizes.
#pragma once
#include <string>

#include "dv_ui_rig.h"
#include "engine/gpu/gpu_frame.h"

// One UI frame of the rig's UI system in which `declare(layout)` runs alone; the commands go to
// the rig's probe. `touch` and the insets shape the layout as the root would.
template <typename F>
inline void dv_ui_declare(DvUiRig& rig, F declare, b32 touch = 0, const f32 insets[4] = nullptr, f32 dt = 1.0f / 60.0f) {
    static const f32 kNone[4] = {0, 0, 0, 0};
    tctx_reset_scratch();
    if (gpu_device()->frame_open) gpu_end_frame();
    gpu_begin_frame();
    ui_begin_frame(rig.ui->ui, rig.input, dt);
    DvHudLayout layout;
    dv_hud_layout(&layout, rig.ui->ui->width, rig.ui->ui->height, touch, insets ? insets : kNone, dt);
    declare(layout);
    ui_end_frame(rig.ui->ui);
    rig.probe.take(rig.ui->ui);
    for (InputButton& k : rig.input->keys) {
        if (k.released) k.down = 0;
        k.pressed = k.released = 0;
    }
}

inline bool dv_text_colour_is(const UiProbe& p, const std::string& text, f32 r, f32 g, f32 b, f32 a) {
    const Lyt_RenderCommand* c = p.text(text);
    return c && ui_probe_color_is(c->renderData.text.textColor, r, g, b, a);
}
inline f32 dv_text_size(const UiProbe& p, const std::string& text) {
    const Lyt_RenderCommand* c = p.text(text);
    return c ? c->renderData.text.fontSize : -1.0f;
}
// The background colour of the first rectangle an element drew (the ext's true colour when it has
// one), or all -1.
inline Lyt_Color dv_rect_colour(const UiProbe& p, const char* name, i32 index = -1) {
    const UIElementExt* e = p.ext(name, index);
    if (e) return Lyt_Color{e->color[0], e->color[1], e->color[2], e->color[3]};
    const Lyt_RenderCommand* c = p.command(name, LYT_RENDER_COMMAND_TYPE_RECTANGLE, index);
    return c ? c->renderData.rectangle.backgroundColor : Lyt_Color{-1, -1, -1, -1};
}
