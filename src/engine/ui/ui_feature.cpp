/*
 * Registers a UI system with the renderer as a feature and supplies its callbacks. The
 * before-shadows prepass renders text-shadow work and is wanted only while text-shadow jobs are
 * queued. The overlay callback draws the kept commands and then clears the frame's state. The
 * renderer is lent to the UI only while the overlay draw runs. A separate helper answers hit tests
 * against the system's layout context.
 */
#include "engine/ui/ui_feature.h"

#include <string.h>

#include "engine/rendering/renderer_features.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_render.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_shadow.h"

u32 ui_system_attach_to_renderer(UISystem* ui, RendererState* renderer) {
    RendererFeatureDesc d;
    // Zeroed first so every phase given no callback, and every other field not set below, stays
    // null or zero.
    memset(&d, 0, sizeof d);
    d.name = "ui";
    d.user = ui;
    d.record[RENDERER_PHASE_OVERLAY] = ui_feature_render;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_prepass;
    d.want[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_has_prepass_work;
    d.order = UI_FEATURE_ORDER;
    // The handle is kept on the system as well as returned.
    ui->feature_handle = renderer_add_feature(renderer, &d);
    return ui->feature_handle;
}

void ui_feature_render(RendererState* renderer, const RendererRecordContext* context, void* user) {
    (void)context;
    UISystem* ui = (UISystem*)user;
    // The renderer and the pass owner are set only around ui_render_pending and cleared after it,
    // so the system holds the renderer only while the overlay pass records.
    ui->renderer = renderer;
    ui->pass_owner = UI_PASS_OWNER_FEATURE;
    ui_render_pending(ui);
    ui->pass_owner = UI_PASS_OWNER_NONE;
    ui->renderer = nullptr;
}

void ui_feature_prepass(RendererState* renderer, const RendererRecordContext* context, void* user) {
    (void)renderer;
    (void)context;
    ui_text_shadow_prepass((UISystem*)user);
}

b32 ui_feature_has_prepass_work(void* user) {
    const UISystem* ui = (const UISystem*)user;
    return ui->text_shadow && ui->text_shadow->job_count > 0;
}

void ui_render_pending(UISystem* ui) {
    if (ui->commands.length > 0) ui_render(ui, &ui->commands);
    // Clearing runs even when nothing was drawn, so no commands, clip paths, shadow jobs or paint
    // records carry into the next frame.
    ui->commands = {};
    ui->clip_paths = nullptr;
    ui->clip_path_count = 0;
    ui_text_shadow_reset(ui);
    ui_backdrop_reset(ui);
    ui->paint_count = 0;
    ui->frame_ended = 0;
}

bool ui_hit_test_point(UISystem* ui, Lyt_Vector2 point) {
    if (!ui || !ui->lyt) return false;
    // The previous current context is saved and put back, so the caller's context is the same
    // after the query.
    Lyt_Context* previous = Lyt_GetCurrentContext();
    Lyt_SetCurrentContext(ui->lyt);
    bool over = Lyt_IsPointOverElement(point);
    Lyt_SetCurrentContext(previous);
    return over;
}
