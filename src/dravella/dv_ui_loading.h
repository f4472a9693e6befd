// The loading screen: a warm backdrop over the whole window (the menu splash art on it once loaded),
// the game's name, a progress bar and the current loading caption. It covers the course while the
// HUD's `menu_mode` is set and fades out when the flow reveals the course; its only state is the
// two tweens in `DvUi`.
//
// Rules for callers: main lane, inside the UI frame the root opened.
#pragma once
#include "dravella/dv_ui.h"

// Width of the centre column: 0.8 x width, at most 420.
f32 dv_ui_loading_column_width(f32 width);
// The bar's filled fraction: progress clamped to 0..1 (NaN: empty).
f32 dv_ui_loading_fill(f32 progress);
// Scale of the 1672 x 941 splash art so that it covers a (width + 2) x (height + 2) screen.
f32 dv_ui_loading_splash_scale(f32 width, f32 height);

void dv_ui_loading(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
