// The game's developer console commands: the table of all 25 (the track editor's six among them),
// and the handlers of the pod checks, the audio, music and voice auditions, and the scenery, art
// preview and circuit commands. Every numeric argument is read with dv_parse_next_number; a
// whole number is a value that equals its own floor.
//
// Rules for callers:
// - dv_editor_commands_register on the main lane at game init. The table keeps its first
//   registration's order, so the game registers it once before any module registers a command
//   of the same name, and once after them so that these handlers and help texts stand.
// - The handlers run from the command registry on the main thread outside the ECS flush; their
//   user data is the game's DvEditorState, whose world they act on.
// - Status lines go to the logger at INFO in the category "dravella".
#pragma once
#include "lib/base.h"

struct DvEditorState;

enum { DV_EDITOR_COMMAND_COUNT = 25 };

// Registers the 25 commands in table order: flags 0, no shortcuts, no undo, `editor` as user data.
void dv_editor_commands_register(DvEditorState* editor);
// The name of table row `index` (0-based), or null past the end.
const char* dv_editor_command_name(u32 index);
