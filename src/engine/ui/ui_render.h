// UI render command walk: the two passes over the layout's render commands of a UI frame.
// ui_prepare_commands (from ui_end_frame) builds the frame's paint records and backdrop bookkeeping
// and draws nothing; ui_render (from the renderer feature "ui", inside the open pass on the UI's
// target) turns the commands into staged quads drawn in batches, glyph draws, scissors and the
// draws of elements carrying their own pipeline. Both visit the commands in paint order.
//
// Rules for callers:
// - Main lane. ui_render needs an open pass on the UI's target; it draws a frame's commands once.
// - Geometry: the command's transform is split into scale, offset and a rotation basis; boxes are
//   layout units until multiplied by the device pixel ratio, GPU records are target pixels.
// - Scratch memory (clip stack, coverage rectangles) comes from the thread's temporary arena.
// - Clip nesting is kept to 31 levels; deeper scissors still set the scissor, and their ends pop
//   nothing, so clips after the deep nesting stay correct ("ui: clip nesting deeper than 31
//   levels", once per frame).
// - Log lines use the category "ui".
#pragma once
#include "engine/ui/lyt.h"

struct UISystem;
struct UIElementExt;

struct UITransformParts {
    f32 scale_x, scale_y;
    f32 offset_x, offset_y;  // applied after the scale, before the rotation
    f32 basis[4];            // unit column 0 (x, y), unit column 1 (x, y)
    b32 rotated;
    b32 valid;
};

// A rectangle in pixels.
struct UIRect {
    f32 x, y, width, height;
};

enum { UI_CLIP_STACK = 32, UI_CLIP_LEVELS = 31 };

UITransformParts ui_transform_decompose(const Lyt_RenderCommand* command);
// The bounding box after scale and offset, layout units.
Lyt_BoundingBox ui_command_box(const Lyt_RenderCommand* command);
// ui_command_box moved so that its centre is the rotated centre.
Lyt_BoundingBox ui_command_box_centered(const Lyt_RenderCommand* command);
// The box (layout units) in pixels grown by `margin` pixels on every side; axis-aligned bounds of
// the rotated box when the command is rotated.
UIRect ui_screen_bounds(const UISystem* ui, const Lyt_RenderCommand* command, Lyt_BoundingBox box, f32 margin);
// The command's pixel bounds grown by the reach of its shadows, outline and text shadows.
UIRect ui_command_extent(const UISystem* ui, const Lyt_RenderCommand* command);
// The reach in pixels of the element's outer box shadows at the scale `scale`; 0 without any.
f32 ui_box_shadow_extent(const UIElementExt* ext, f32 scale);

// The preparation walk over the commands kept by ui_end_frame.
void ui_prepare_commands(UISystem* ui);
// Draws the commands into the open pass; nothing for an empty array.
void ui_render(UISystem* ui, const Lyt_RenderCommandArray* commands);
