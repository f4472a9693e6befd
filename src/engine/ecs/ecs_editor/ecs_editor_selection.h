// The editor's selection and the undo steps of its edits.
//
// - The selection (resource "EditorSelection", EditorCore.selection) lists entity ids in
//   selection order, the first one primary. After every operation it holds only alive, distinct
//   ids, resolved through the redirect map; `version` grows each time the list is replaced.
// - Editor steps are raw change entries of the core's UndoHistory whose target carries the
//   EditorCore as `a` and three operations: a resolve slot that returns its argument, the step's
//   apply slot, and a release slot that does nothing. Labels are empty. The records:
//   - selection record: count u32, then count u64 ids right after it (4 + 8 x count bytes);
//   - component record: present u32, value_size u32, entity u64, component u64, then (present 1)
//     the reflected snapshot of the value (24 + value_size bytes).
// - editor_component_accessors are the get, set and remove operations through which multi-value
//   and single-value edits of component values are watched and replayed (a = the EcsWorld,
//   b = the entity, c = the component); each resolves the entity first and does nothing when it
//   is no longer alive, so edits replay on entities that were deleted and respawned in between.
//
// Rules for callers: main lane, outside system execution, within an editor frame or a console
// command. Ids passed in may be stale: they are resolved (restore is the exception). A step that
// the history cannot take is dropped silently; the change still happens.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/kx_command_registry.h"
#include "lib/undo.h"

struct TypeDesc;

enum { EDITOR_COMPONENT_RECORD_BYTES = 24 };

struct EditorComponentRecord {
    u32 present;     // 1: the value's snapshot follows
    u32 value_size;  // bytes of the snapshot (0 when absent)
    u64 entity;      // as it was when recorded
    u64 component;
};
static_assert(sizeof(EditorComponentRecord) == EDITOR_COMPONENT_RECORD_BYTES, "component record is 24 bytes");

// Makes the selection's list (room for 8 ids) and hands the component accessors to the property
// rows, whose bindings then name the world they edit.
void editor_selection_init(EditorCore* core);
// The frame's upkeep: resolves every id, keeps alive ones once (in order, moved to the front) and
// increments `version` once when the list changed.
void editor_selection_upkeep(EditorCore* core);

// Replaces the selection with one undo step; nothing (no step, same version) when the ids and
// their order are unchanged.
void editor_selection_set(EditorCore* core, const EcsEntity* ids, u32 count);
// Replaces the selection without a step: ids resolved, dead ones and repeats dropped.
void editor_selection_apply(EditorCore* core, const EcsEntity* ids, u32 count);
// Replaces the selection without a step or redirects: dead ids dropped, repeats kept.
void editor_selection_restore(EditorCore* core, const EcsEntity* ids, u32 count);
// A click on `entity`: a range (rows from the anchor, else the primary, to the clicked row),
// a toggle, or the entity alone; one step through editor_selection_set.
void editor_selection_click(EditorCore* core, EcsEntity entity, i32 toggle, i32 range, EcsEntity anchor,
                            const EcsEntity* rows, u32 row_count);

// Apply slots of selection and component presence steps (a = the EditorCore).
void editor_selection_step_apply(u64 core, u64 entity, u64 component, const void* data, u32 size);
void editor_component_step_apply(u64 core, u64 entity, u64 component, const void* data, u32 size);
const UndoTargetOps* editor_selection_step_ops(void);
const UndoTargetOps* editor_component_step_ops(void);
// The target of an editor step with these operations.
UndoTarget editor_step_target(EditorCore* core, const UndoTargetOps* ops);

// Records that a component was just added (added 1) or is about to be removed (added 0), as one
// group. `type` is the component's reflected type (null: its editable type).
void editor_component_push_presence(EditorCore* core, EcsEntity entity, EcsComponentId component, const TypeDesc* type,
                                    i32 added);

// The component accessors: the value or null; ecs_set of a value of the component's size (the
// component is added when missing); ecs_remove.
void* editor_component_get(u64 world, u64 entity, u64 component);
void editor_component_set(u64 world, u64 entity, u64 component, const void* value, u32 size);
void editor_component_remove(u64 world, u64 entity, u64 component);
extern const UndoTargetOps editor_component_accessors;

// The component's reflected type when the editor can edit it: the type and the registry record
// exist, their sizes agree, and some field is not a handle. Else null.
const TypeDesc* editor_component_editable_type(EcsWorld* world, EcsComponentId component);
// Marks every component of the entity changed; nothing for 0 or a dead entity.
void editor_entity_mark_changed(EcsWorld* world, EcsEntity entity);

// ---------------------------------------------------------------------------------------------
// The command prompt's "Entities" source: choosing a suggested entity selects it.

enum { EDITOR_SUGGESTION_TEXT_BYTES = 128, EDITOR_SUGGESTION_HINT_BYTES = 32 };

// One row of the prompt's suggestion list; texts are cut at a character boundary and NUL-ended.
struct EditorSuggestion {
    u32 label_len;
    char label[EDITOR_SUGGESTION_TEXT_BYTES];
    u32 detail_len;
    char detail[EDITOR_SUGGESTION_TEXT_BYTES];
    u32 hint_len;
    char hint[EDITOR_SUGGESTION_HINT_BYTES];
    const char* icon;  // one glyph, or null
    Lyt_Color colour;  // alpha 0 or less: the theme's colour
    u32 mono;
    u64 item;  // for entities: the entity id
    u32 source;
    u32 args_len;
    char args[EDITOR_SUGGESTION_TEXT_BYTES];
};

// What carrying out a suggestion gives the prompt.
struct EditorPromptOutcome {
    u32 notice;  // show the result as a notice
    KxCommandResult result;
    u32 collapse;  // close the prompt
};

// The user record of the "Entities" source: the core and the query of listed entities.
struct EditorEntitySource {
    EditorCore* core;
    EcsQuery* query;
};

// Selects the suggested entity alone (one step) with an all-zero outcome; an entity that no
// longer resolves to a live one leaves the selection and reports "that entity no longer exists".
void editor_entity_suggestion_accept(EditorPromptOutcome* out, void* source, const EditorSuggestion* suggestion);
