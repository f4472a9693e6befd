// The INSPECTOR panel: the primary selected entity's components, each a foldable header over the
// property rows of its fields. Edits become undo steps that restore the whole component; a header
// removes its component or puts it back to the prefab; the "+ component" menu adds components.
//
// Rules for callers:
// - Main lane, inside a UI frame, between the UI's frame begin and its layout end.
// - The state belongs to the caller (the dock's inspector record), is set up once with
//   editor_inspector_state_init and outlives every draw; the descriptor lives for one call.
// - The panel reads the world's editor resources by name: "EditorTheme" and "EcsEditorCtx" are
//   required (without either it logs one line and draws nothing); "EditorCore" enables remove,
//   revert and the "+ component" menu; "UndoSystem" makes edits undoable.
#pragma once
#include "engine/ecs/ecs_table.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_text_field.h"
#include "engine/ui/lyt.h"

struct EcsWorld;
struct EditorCore;
struct EcsEditorCtx;
struct EditorRowsDesc;
struct EditorOverrideRanges;
struct TypeDesc;
struct Allocator;

// Persistent between frames: the menu's and the panel's search texts, the entity inspected last
// frame and what the undo history looked like then.
struct EditorInspectorState {
    UITextField add_search;  // the "+ component" menu's search box
    EcsEntity last_entity;
    UIScrollbarDrag scroll;
    UITextField search;  // the panel's search row
    u32 undo_applied;    // the history's count of applied undo and redo steps, as last seen
    u32 undo_entries;    // the history's entry count, as last seen
};

struct EditorInspectorDesc {
    f32 rect[4];  // x, y, width, height
    const char* title;
    EcsWorld* world;
    EcsEntity entity;  // 0: nothing selected
    EditorInspectorState* state;
};

// Both search fields, 64-byte buffers from the allocator.
void editor_inspector_state_init(EditorInspectorState* state, Allocator* allocator);
// Draws the panel and applies the removes, reverts and additions pressed in it. A null descriptor
// is fatal.
void editor_draw_entity_inspector(const EditorInspectorDesc* desc);
// The "+ component" menu, drawn into the open element (the panel draws it last): a dropdown of
// the components the entity may take, narrowed by the menu's search text; a picked one is added as
// one undo step. Nothing without a state, the "EditorTheme" and "EcsEditorCtx" resources or the
// editor core.
void editor_inspector_add_menu(EcsWorld* world, EditorInspectorState* state, EcsEntity entity);
// The shown name of a component type: a leading "Ecs" dropped when a capital follows it, then
// split into words ("EcsPointLight" is "Point Light", "Ecsfoo" stays "Ecsfoo"); frame memory.
const char* editor_inspector_component_label(const char* type_name);
// Whether a field name of the type, or of its nested struct and array element types, matches the
// search filter; false for no type and from depth 4 on.
b32 editor_inspector_fields_match(Lyt_String filter, const TypeDesc* type, u32 depth);
// Closes the two elements editor_clip_block opened.
void editor_clip_block_end(void);
