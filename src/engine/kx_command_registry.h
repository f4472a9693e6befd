// The console command registry: one process-wide table of named commands that the renderer, the
// statistics, the editor and the game register at start-up and run by name, from a typed line
// ("name: args", "name args", "name:args") or from key shortcuts once a frame. The table holds one
// built-in command, "log", which writes a line into the engine log.
//
// Rules for callers:
// - Any thread may register, look up or run; one spin lock guards the table and is never held
//   across a handler, so a handler may register or run commands itself.
// - The registry keeps the name pointer, not a copy: names must live as long as the process.
// - A run fills a fixed-size result; a handler reports only through kx_command_fail and
//   kx_command_set_message. Messages are cut at 127 bytes.
// - An undoable command needs its undo history: registering one without it logs the assertion
//   line and leaves the table unchanged.
// - Log lines use the category "engine". Entries are never removed; the registry is never freed.
#pragma once
#include "engine/input_state.h"
#include "lib/strings.h"

struct UndoHistory;

enum { KX_CMD_HIDDEN = 1, KX_CMD_UNDOABLE = 2 };
enum { KX_MOD_SHIFT = 1, KX_MOD_ALT = 2, KX_MOD_CTRL = 4 };
enum { KX_COMMAND_MESSAGE_BYTES = 128 };

struct KxCommandContext;
typedef void (*KxCommandFn)(KxCommandContext* ctx, void* user);

struct KxCommandDesc {
    const char* name;  // compared byte for byte; kept, not copied
    KxCommandFn fn;
    void* user;
    const char* help;  // may be null
    const char* icon;  // UTF-8 glyph, may be null
    u16 key;           // first shortcut key code; 0: none
    u8 key_mods;       // KX_MOD_* set of the first shortcut
    u16 alt_key;       // second shortcut; 0: none
    u8 alt_key_mods;
    u32 flags;         // KX_CMD_HIDDEN, KX_CMD_UNDOABLE
    UndoHistory* undo; // required with KX_CMD_UNDOABLE
};

struct KxCommandResult {
    u32 found;       // a command of that name exists and ran
    u32 ok;          // it ran and did not fail
    u32 undoable;
    u32 undo_group;  // the new top group after an undoable run that recorded edits; else 0
    UndoHistory* undo;
    u32 message_len;
    char message[KX_COMMAND_MESSAGE_BYTES];
};

struct KxCommandRequest {
    const char* name;
    const char* args;  // null means empty
    void* pass0;       // the caller fields below reach the handler's context unchanged
    f32 pass1;
    i32 pass2;
    i32 pass3;
    f32 pass4;
    void* pass5;
    void* data;
};

struct KxCommandContext {
    void* pass0;
    const char* args;  // never null
    f32 pass1;
    i32 pass2;
    i32 pass3;
    f32 pass4;
    void* pass5;
    KxCommandResult* result;
    void* data;
};

// Adds the command, or replaces the entry of the same name in place.
void kx_command_register_desc(const KxCommandDesc* desc);
// A hidden command with only a name, handler and user pointer.
void kx_command_register(const char* name, KxCommandFn fn, void* user);
u32 kx_command_count(void);  // 0 before the first registration
b32 kx_command_get(u32 index, KxCommandDesc* out);
b32 kx_command_find(const char* name, KxCommandDesc* out);
KxCommandResult* kx_command_execute(KxCommandResult* result, const KxCommandRequest* request);
// Splits the line into name (up to a space, colon or the end) and arguments and runs it.
KxCommandResult* kx_command_execute_line(KxCommandResult* result, const char* line, void* data);
// Runs the first registered command whose shortcut key (remapped by the layout's label table) went
// down this frame with exactly the held modifier set. 1 when a command ran.
u32 kx_command_dispatch_shortcuts(const InputSystem* input, KxCommandResult* result);
void kx_command_fail(KxCommandContext* ctx, const char* message);
void kx_command_set_message(KxCommandContext* ctx, const char* message);
// "Ctrl+", "Alt+", "Shift+" as set in bits 18, 17, 16, then the key's name; empty for a key of 0
// or above 82. The text is allocated from a.
String kx_command_shortcut_text(u32 shortcut, Allocator* a);

extern const char* const kx_key_names[KX_KEY_COUNT];
