// The window's own title bar: when the platform draws the window frame without a caption, the UI
// declares a strip across the top of the window at the end of every frame (title on the left;
// minimise, maximise or restore, and close on the right) and hands the platform the rectangles of
// the caption and the buttons, whose hit test turns clicks and drags in them into window actions.
//
// Rules for callers:
// - ui_end_frame calls ui_draw_title_bar after the application's declarations and before the
//   layout, when the UI draws to the window and the metrics report the custom title bar.
// - The metrics and the region list pass through hooks the engine host sets at start-up (the UI
//   cannot reach the host); without them no title bar is declared and no regions are sent.
// - Main lane, inside a UI frame. Stateless between frames: hover comes from the previous layout.
#pragma once
#include "engine/ui/lyt.h"
#include "os/os_window.h"

struct UISystem;

enum { UI_TITLE_BAR_BUTTON_WIDTH = 46, UI_TITLE_BAR_Z = 32000, UI_TITLE_BAR_MAX_REGIONS = 4 };

struct UITitleBarHooks {
    OsTitleBarMetrics* (*metrics)(OsTitleBarMetrics* out);
    void (*set_regions)(const OsTitleBarRegion* regions, u32 count);
};
void ui_title_bar_set_hooks(const UITitleBarHooks* hooks);  // null forgets them
// The custom title bar's metrics when the metrics hook reports it in use; false otherwise.
b32 ui_title_bar_metrics(OsTitleBarMetrics* out);

void ui_draw_title_bar(UISystem* ui, const OsTitleBarMetrics* m);
// One glyph piece: an element of w x h centred on its parent (plus offset), letting the pointer
// through, filled and optionally outlined 1 wide, rotated by `rotation` degrees.
void ui_title_bar_glyph(Lyt_ElementId id, f32 w, f32 h, Lyt_Vector2 offset, f32 rotation, Lyt_Color fill, Lyt_Color border);
