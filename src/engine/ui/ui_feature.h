// The UI as the renderer feature "ui": ui_end_frame only prepares a frame; the renderer draws it.
// Its BEFORE_SHADOWS callback renders the wide text-shadow atlas, its OVERLAY callback draws the
// kept render commands inside the renderer's overlay pass and resets the frame's counts, so that a
// frame is drawn once and a frame without ui_end_frame draws nothing.
//
// Rules for callers:
// - ui_system_attach_to_renderer once per renderer, after ui_create, where the renderer allows
//   adding features (not while it records a frame).
// - ui_end_frame must have finished on the main lane before the renderer's frame starts.
// - ui_hit_test_point makes the given system's layout context current for the query and then
//   restores the previous one: call it only on the main lane and outside a UI declaration.
#pragma once
#include "engine/ui/lyt.h"

struct UISystem;
struct RendererState;
struct RendererRecordContext;

enum { UI_FEATURE_ORDER = 1000, UI_PASS_OWNER_NONE = 0, UI_PASS_OWNER_FEATURE = 2 };

// The feature handle (0 when the renderer refused; it logs why).
u32 ui_system_attach_to_renderer(UISystem* ui, RendererState* renderer);
void ui_feature_render(RendererState* renderer, const RendererRecordContext* context, void* ui);
void ui_feature_prepass(RendererState* renderer, const RendererRecordContext* context, void* ui);
b32 ui_feature_has_prepass_work(void* ui);
// Draws the kept commands (if any) and clears the frame's commands, clip paths, wide text-shadow
// jobs, paint records and the frame-ended flag.
void ui_render_pending(UISystem* ui);
// True when the point (layout units) lies over an element of the system's last layout.
bool ui_hit_test_point(UISystem* ui, Lyt_Vector2 point);
