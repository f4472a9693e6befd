// The editor's thirty console commands: every action a key, the toolbar, a menu, the prompt or a
// command line can trigger ("gizmo.move" .. "stats.dump" and the hidden "select"), registered in
// the engine's command registry in a fixed order with their help texts, icons and shortcuts.
//
// - Registration sets each row's user pointer to the EcsEditor and, for undoable rows, `undo` to
//   the editor's current history (the scene's, or the open prefab stage's); it is run again
//   whenever that history changes, replacing the rows in place.
// - Commands that act on entities take the request's target list (an EditorCommandTargets in the
//   request's `data`) when there is one, else the selection. An empty list from the prompt means
//   "scoped to the scene": such handlers fail with "the prompt is scoped to the scene, not an
//   entity" instead of "nothing selected".
// - Counted replies read "% % entit%" ("deleted 3 entities", "deleted 1 entity").
//
// Rules for callers: main lane, outside system execution. The registry keeps the rows for the rest
// of the process; the editor record must not move while they are registered.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"

struct EcsEditor;
struct KxCommandContext;

enum { EDITOR_COMMAND_COUNT = 30 };

// The static table, in registration order (user and undo empty; the shortcut fields hold the key
// code and KX_MOD_* set).
extern const KxCommandDesc editor_command_table[EDITOR_COMMAND_COUNT];

// Registers the table with the editor as user pointer and its current history for undoable rows,
// and remembers that history in editor->commands_undo.
void editor_register_commands(EcsEditor* editor);
// "<verb> <count> entity" or "... entities" as the command's message.
void editor_command_reply_count(KxCommandContext* ctx, const char* verb, u32 count);
// The packed form of a command's shortcut: key | 0x10000 Shift | 0x20000 Alt | 0x40000 Ctrl; 0 none.
u32 editor_command_shortcut_packed(u32 key, u32 mods);
// "scenes/garage.kxt" from "cooked/scenes/garage.kxa": a leading "cooked/" dropped, a trailing
// ".kxa" made ".kxt" (nothing else in the path changes). Written into `out` (capacity bytes).
void editor_scene_source_path(const char* asset_path, char* out, u32 capacity);
// The path "prefab.create" writes when given none: "assets/prefabs/" + the name with every byte
// outside a-z, A-Z, 0-9, '-' and '_' made '_' ("Prefab" for an empty name) + ".kxt".
void editor_prefab_default_path(const char* name, u32 length, char* out, u32 capacity);
// A path "prefab.create" may write: relative, under "assets/", ending in ".kxt", and safe.
b32 editor_prefab_path_allowed(const char* path);

// The editor's creation step: the prompt, the toolbar and the stats state set up, then the
// commands registered.
void ecs_editor_commands_create(EcsEditor* editor);
// Registers the commands again when the editor's current history is not the one they hold.
void ecs_editor_commands_sync(EcsEditor* editor);
