// The editor context of game panels: one record, published as "EcsEditorCtx", through which game
// code draws editor-styled panels without reaching into the editor's records. Immediate-mode:
// ecs_editor_ctx_begin once a frame, ecs_editor_ctx_panel for the chrome, then named scopes with
// value rows, buttons and selectable cells inside. Each scope gathers the results of its rows so
// a caller asks once per group whether anything changed or an edit was finished. A bound
// component makes the rows that follow edit its memory, each finished edit one undo step.
//
// Rules for callers:
// - Main lane, inside a UI frame. Order within a frame: begin, panel, then any mix of push, rows,
//   cells, bind and pop; every pushed scope is popped before the frame ends (a scope left open is
//   reported at the next frame's first begin and dropped).
// - Every operation takes the context first and does nothing (zero, false, a zeroed result) for a
//   null context: a world without the editor simply gets no panel.
// - The value pointer of a bound row lies inside the bound component's storage; a binding holds
//   until the next bind or the next frame.
// - Ids: plain FNV-1a 32 of the names; a scope's id is (fnv(name) XOR the enclosing id) x 16777619.
//   Two rows (or two cells) with one text in one scope share their element and its state.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"

struct UIPanels;

// The context of a world; null when it has none. Reset once per frame index: a second call in the
// same frame returns the record untouched.
EcsEditorCtx* ecs_editor_ctx_begin(EcsWorld* world);
// Refreshes the per-frame pointers from the world's resources and empties the scope stack and the
// binding.
void ecs_editor_ctx_reset(EcsEditorCtx* ctx, EcsWorld* world);
// Begins the chrome of a panel of the table; the caller ends it with editor_scroll_end. A zeroed
// record, nothing drawn, for a null context or table or a panel the table lacks.
EditorPanelChrome ecs_editor_ctx_panel(EcsEditorCtx* ctx, UIPanels* panels, u32 panel_id);
// Opens a scope (null name: the empty string) inside the current one; refused with one error
// line when 15 are already open.
void ecs_editor_ctx_push(EcsEditorCtx* ctx, const char* name);
// Closes the current scope and merges its result into the enclosing one; zeroed with only the root.
EditorRowsResult ecs_editor_ctx_pop(EcsEditorCtx* ctx);
// One labelled value row of the property rows in the current scope.
EditorRowsResult ecs_editor_ctx_row(EcsEditorCtx* ctx, const char* label, void* value, u32 kind, u32 size,
                                    EditorRowDrawerFn* draw_value, u32 has_range, f64 min, f64 max,
                                    const void* picker, u32 field_flags);
// An f32 row; ranged when min or max is nonzero.
EditorRowsResult ecs_editor_ctx_float(EcsEditorCtx* ctx, const char* label, f32* value, f32 min, f32 max);
// A text cell; true when Mouse Left went down over it this frame.
b32 ecs_editor_ctx_cell(EcsEditorCtx* ctx, const char* text, b32 selected, b32 selectable);
b32 ecs_editor_ctx_button(EcsEditorCtx* ctx, const char* text);
b32 ecs_editor_ctx_selectable(EcsEditorCtx* ctx, const char* text, b32 selected);
// Binds a component of an entity for the rows that follow; a null type or data unbinds.
void ecs_editor_ctx_bind_component(EcsEditorCtx* ctx, EcsEntity entity, const TypeDesc* type, void* data);
// The plain FNV-1a 32 of a name (null: the empty string) and a scope id under a parent id.
u32 ecs_editor_ctx_fnv(const char* name);
u32 ecs_editor_ctx_scope_id(u32 parent, const char* name);
