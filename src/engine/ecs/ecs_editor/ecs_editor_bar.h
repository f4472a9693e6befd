// The editor bar and the notice: the small pill at the bottom centre while the prompt is
// collapsed (one toggle button per view, a divider, the button that opens the prompt), and the
// pill above the bar or the open prompt that shows the last run's result, with "Revert" while
// that run's undo group is still the newest applied group of its history.
//
// Rules for callers: main lane, drawn by the prompt's frame step with the toggle outputs of their
// layers; a layer whose toggle target is off gets no input. The bar and the notice keep no state
// of their own: they read and write the prompt's record.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"

void editor_bar_draw(const EditorPromptFrame* frame, const EditorAnimToggleResult* toggle);
// One 30 x 30 icon button; true when pressed this frame (never without input).
b32 editor_bar_button(const EditorTheme* theme, const InputSystem* input, Lyt_ElementId id, const char* glyph,
                      b32 active);
// A vertical line `height` tall with `margin` pixels (whole) on each side, in the open element.
void editor_vertical_divider(const EditorTheme* theme, f32 height, f32 margin);
// The notice raised by `bar_height` from the bottom edge.
void editor_notice_draw(const EditorPromptFrame* frame, const EditorAnimToggleResult* toggle, f32 bar_height);
// Whether the notice's command can still be reverted: it succeeded, recorded a group, and that
// group is still the newest applied one of its history.
b32 editor_notice_revertible(const EditorPromptState* prompt);
