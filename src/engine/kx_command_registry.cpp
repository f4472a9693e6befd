/*
 * Keeps a process-wide table of named console commands behind a spin lock and runs them by name,
 * either from a parsed line or from keyboard shortcuts. The first registration creates the
 * arena-backed table, with a hidden built-in "log" command at index 0. Registering a name that is
 * already present replaces its entry. kx_command_execute copies the matching entry and drops the
 * lock before calling it, so a command may itself register, look up or run commands. It prefills
 * the result with the echoed command line, and the command reports back through kx_command_fail
 * and kx_command_set_message. Undoable commands run inside one undo group, whose id is returned in
 * the result.
 */
#include "engine/kx_command_registry.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

enum { KX_COMMAND_FIRST_CAPACITY = 64, KX_COMMAND_ARENA_RESERVE = 1 << 20, KX_COMMAND_ARENA_COMMIT = 4096 };

// Display names indexed by key code. The order must match the codes: 63 to 68 are the shift,
// control and alt keys read by kx_command_dispatch_shortcuts, and 69 is KX_KEY_MOUSE_LEFT.
const char* const kx_key_names[KX_KEY_COUNT] = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
    "W", "X", "Y", "Z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "F1", "F2", "F3", "F4", "F5", "F6",
    "F7", "F8", "F9", "F10", "F11", "F12", "Up", "Down", "Left", "Right", "Space", "Enter", "Escape", "Tab",
    "Backspace", "Delete", "Insert", "Home", "End", "Page Up", "Page Down", "Left Shift", "Right Shift",
    "Left Control", "Right Control", "Left Alt", "Right Alt", "Mouse Left", "Mouse Right", "Mouse Middle",
    "BracketLeft", "BracketRight", "Backquote", "Minus", "Equal", "Semicolon", "Quote", "Comma", "Period", "Slash",
    "Backslash",
};

// Only the single instance below exists; entries, count and capacity are read and written only
// while lock is held.
struct KxCommandRegistry {
    u32 lock;  // 0 free, 1 held
    Arena* arena;
    Allocator allocator;
    KxCommandDesc* entries;
    u32 count;
    u32 capacity;
};

static KxCommandRegistry kx_commands;

// Busy-waits with compare-and-swap. The lock is not re-entrant, so calling any locking function
// here while the same thread holds it would spin forever. The pause builtin ties this code to x86.
static void kx_command_lock(void) {
    u32 expected = 0;
    while (!__atomic_compare_exchange_n(&kx_commands.lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void kx_command_unlock(void) { __atomic_exchange_n(&kx_commands.lock, 0u, __ATOMIC_RELEASE); }

// Truncates to KX_COMMAND_MESSAGE_BYTES - 1 bytes and always terminates, so message_len never
// exceeds the buffer.
static void kx_command_copy_message(KxCommandResult* r, const char* text, u32 len) {
    if (len > KX_COMMAND_MESSAGE_BYTES - 1) len = KX_COMMAND_MESSAGE_BYTES - 1;
    if (len) memcpy(r->message, text, len);
    r->message[len] = 0;
    r->message_len = len;
}

static void log_command(KxCommandContext* ctx, void* user);

// Called with the lock held, on the first registration.
static void kx_command_registry_create(void) {
    // The arena reserves 1 MiB and commits 4096 bytes; the first table of 64 entries and every
    // later growth come from it.
    Arena* a = arena_create_tagged(KX_COMMAND_ARENA_RESERVE, KX_COMMAND_ARENA_COMMIT, __FILE__, (u32)__LINE__);
    KX_ASSERTF(a != nullptr, "assert triggered: %", fa_cstr("kx_command_register_desc: no arena"));
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, "kx: command registry");
    kx_commands.arena = a;
    allocator_from_arena(&kx_commands.allocator, a);
    kx_commands.entries = (KxCommandDesc*)allocator_alloc(&kx_commands.allocator,
                                                          sizeof(KxCommandDesc) * KX_COMMAND_FIRST_CAPACITY, 16, 1);
    kx_commands.capacity = KX_COMMAND_FIRST_CAPACITY;
    // The built-in "log" is hidden, so it is never echoed and has no shortcut; registering another
    // "log" replaces it.
    KxCommandDesc log = {};
    log.name = "log";
    log.fn = log_command;
    log.flags = KX_CMD_HIDDEN;
    kx_commands.entries[0] = log;
    kx_commands.count = 1;
}

void kx_command_register_desc(const KxCommandDesc* desc) {
    if ((desc->flags & KX_CMD_UNDOABLE) && !desc->undo) {
        // A command that would run edits outside any history is refused, not kept half-working.
        KX_FORMAT_ARGS(args, fa_cstr(""));
        assert_fail("assert triggered: kx_command_register_desc: KX_CMD_UNDOABLE needs desc->undo", &args, __FILE__,
                    (u32)__LINE__);
        return;
    }
    // The refusal check runs before the lock is taken, so a refused descriptor never creates the
    // table.
    kx_command_lock();
    if (!kx_commands.entries) kx_command_registry_create();
    // A duplicate name overwrites its entry in place, keeping its index and the table order.
    for (u32 i = 0; i < kx_commands.count; ++i) {
        if (cstr_equal(kx_commands.entries[i].name, desc->name)) {
            kx_commands.entries[i] = *desc;
            kx_command_unlock();
            return;
        }
    }
    // Growth doubles the capacity until it exceeds count, so 64 entries become 128. Callers only
    // ever receive copies of entries, never pointers into the block.
    if (kx_commands.count == kx_commands.capacity) {
        u32 cap = kx_commands.capacity ? kx_commands.capacity * 2 : 8;
        while (cap <= kx_commands.count) cap *= 2;
        kx_commands.entries = (KxCommandDesc*)allocator_realloc(&kx_commands.allocator, kx_commands.entries,
                                                                sizeof(KxCommandDesc) * cap, 1);
        kx_commands.capacity = cap;
    }
    kx_commands.entries[kx_commands.count++] = *desc;
    kx_command_unlock();
}

// Commands registered this way are hidden: they are not echoed to the log and are never dispatched
// by shortcut.
void kx_command_register(const char* name, KxCommandFn fn, void* user) {
    KxCommandDesc d = {};
    d.name = name;
    d.fn = fn;
    d.user = user;
    d.flags = KX_CMD_HIDDEN;
    kx_command_register_desc(&d);
}

u32 kx_command_count(void) {
    kx_command_lock();
    const u32 n = kx_commands.count;
    kx_command_unlock();
    return n;
}

b32 kx_command_get(u32 index, KxCommandDesc* out) {
    kx_command_lock();
    // An out-of-range index returns 0 and leaves out untouched.
    const b32 ok = index < kx_commands.count;
    if (ok) *out = kx_commands.entries[index];
    kx_command_unlock();
    return ok;
}

b32 kx_command_find(const char* name, KxCommandDesc* out) {
    kx_command_lock();
    // Names are compared exactly; out is written only on success.
    for (u32 i = 0; i < kx_commands.count; ++i) {
        if (cstr_equal(kx_commands.entries[i].name, name)) {
            *out = kx_commands.entries[i];
            kx_command_unlock();
            return 1;
        }
    }
    kx_command_unlock();
    return 0;
}

KxCommandResult* kx_command_execute(KxCommandResult* result, const KxCommandRequest* request) {
    // The result is zeroed first, so an unknown command reports found 0 and ok 0 along with an
    // unknown-command message.
    memset(result, 0, sizeof *result);
    const char* name = request->name ? request->name : "";
    const char* args = request->args ? request->args : "";
    b32 found = 0;
    KxCommandDesc entry = {};
    kx_command_lock();
    // The entry is copied and the lock released before the command runs, so the command may call
    // back into the registry.
    for (u32 i = 0; i < kx_commands.count && !found; ++i) {
        if (cstr_equal(kx_commands.entries[i].name, name)) {
            entry = kx_commands.entries[i];
            found = 1;
        }
    }
    kx_command_unlock();

    // Formatting uses the thread's scratch arena inside a temporary scope that ends before the
    // command runs; only the bounded copy in result->message survives.
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    String text;
    if (!found) {
        KX_FORMAT_ARGS(unknown_args, fa_cstr(name));
        sb_printf_alloc(&text, &sa, "unknown command '%'", &unknown_args);
        kx_command_copy_message(result, text.value, text.len);
        temp_end(&scope);
        return result;
    }
    result->found = 1;
    // ok starts at 1, and kx_command_fail clears it.
    result->ok = 1;
    result->undoable = (entry.flags & KX_CMD_UNDOABLE) ? 1u : 0u;
    // The message is prefilled with the echoed line, which a command may replace. Example: name
    // "log" with args "info ui hi" gives "log info ui hi".
    if (args[0]) {
        KX_FORMAT_ARGS(echo_args, fa_cstr(name), fa_cstr(args));
        sb_printf_alloc(&text, &sa, "% %", &echo_args);
    } else {
        text = str_from_cstr(name);
    }
    kx_command_copy_message(result, text.value, text.len);
    if (!(entry.flags & KX_CMD_HIDDEN)) LOG_INFO("engine", "> %", fa_str(text.value, text.len));
    temp_end(&scope);

    KxCommandContext ctx = {};
    ctx.pass0 = request->pass0;
    ctx.args = args;
    ctx.pass1 = request->pass1;
    ctx.pass2 = request->pass2;
    ctx.pass3 = request->pass3;
    ctx.pass4 = request->pass4;
    ctx.pass5 = request->pass5;
    ctx.result = result;
    ctx.data = request->data;

    UndoHistory* undo = entry.undo;
    const b32 grouped = result->undoable && undo;
    // The top group is sampled before the call. Afterwards undo_group holds the new top group only
    // when it changed, and 0 otherwise. An undoable entry with no history runs ungrouped.
    const u32 top_before = undo ? undo_top_group(undo) : 0;
    if (grouped) undo_begin_group(undo);
    if (entry.fn) entry.fn(&ctx, entry.user);
    if (grouped) {
        undo_group_end(undo);
        const u32 top_after = undo_top_group(undo);
        result->undo = undo;
        result->undo_group = top_after != top_before ? top_after : 0;
    }
    // The failure log carries the final message, which is the command's own text or the echo if it
    // set none.
    if (!result->ok) LOG_WARN("engine", "% failed: %", fa_cstr(name), fa_cstr(result->message));
    return result;
}

KxCommandResult* kx_command_execute_line(KxCommandResult* result, const char* line, void* data) {
    memset(result, 0, sizeof *result);
    if (!line) line = "";
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    // Parses "name args" or "name: args": leading spaces are skipped, the name ends at a space or
    // a colon, and one colon plus the spaces after it are dropped. Example: "  log: warn ui hi"
    // runs "log" with args "warn ui hi".
    const char* p = line;
    while (*p == ' ') ++p;
    const char* name_start = p;
    while (*p && *p != ' ' && *p != ':') ++p;
    // The name is copied into scratch to terminate it. The scope stays open until execution ends,
    // and the result is copied out before the scope closes.
    const char* name = str_dup_len(&sa, name_start, (u32)(p - name_start));
    if (*p == ':') ++p;
    while (*p == ' ') ++p;
    KxCommandRequest request = {};
    request.name = name;
    request.args = p;
    request.data = data;
    KxCommandResult r;
    kx_command_execute(&r, &request);
    *result = r;
    temp_end(&scope);
    return result;
}

static b32 kx_command_shortcut_matches(const InputSystem* input, u32 key, u32 mods, u32 live_mods) {
    // Key 0 and codes above 82 never match. The bound key is a label, remapped to the physical key
    // whose press is checked. Modifiers must match exactly, so Ctrl+S does not fire while Shift is
    // also held.
    if (key < 1 || key > KX_KEY_COUNT - 1) return 0;
    // The layout's label table lives with the app record; without one keys map to themselves.
    const KxApp* app = kx_app_get();
    const u32 k = input_key_remap(app ? app->key_labels : nullptr, key);
    return k < KX_KEY_COUNT && input->keys[k].pressed && mods == live_mods;
}

u32 kx_command_dispatch_shortcuts(const InputSystem* input, KxCommandResult* result) {
    if (!input) return 0;
    u32 live = 0;
    // Left and right variants count alike: 63 and 64 are shift, 67 and 68 alt, 65 and 66 control.
    if (input->keys[63].down || input->keys[64].down) live |= KX_MOD_SHIFT;
    if (input->keys[67].down || input->keys[68].down) live |= KX_MOD_ALT;
    if (input->keys[65].down || input->keys[66].down) live |= KX_MOD_CTRL;
    // The count is sampled once and each entry is fetched under its own lock; kx_command_get's
    // bounds check covers any index that stops being valid.
    const u32 count = kx_command_count();
    for (u32 i = 0; i < count; ++i) {
        KxCommandDesc e;
        // Hidden commands never fire from shortcuts; either the main or the alternate binding may
        // match.
        if (!kx_command_get(i, &e) || (e.flags & KX_CMD_HIDDEN)) continue;
        if (!kx_command_shortcut_matches(input, e.key, e.key_mods, live) &&
            !kx_command_shortcut_matches(input, e.alt_key, e.alt_key_mods, live))
            continue;
        KxCommandRequest request = {};
        request.name = e.name;
        KxCommandResult r;
        kx_command_execute(&r, &request);
        // Only the first matching command in table order runs, and it receives no arguments.
        if (result) *result = r;
        return 1;
    }
    return 0;
}

void kx_command_fail(KxCommandContext* ctx, const char* message) {
    // Does nothing when the context carries no result, like kx_command_set_message.
    if (!ctx->result) return;
    ctx->result->ok = 0;
    kx_command_copy_message(ctx->result, message ? message : "", cstr_len(message));
}

void kx_command_set_message(KxCommandContext* ctx, const char* message) {
    if (!ctx->result) return;
    kx_command_copy_message(ctx->result, message ? message : "", cstr_len(message));
}

String kx_command_shortcut_text(u32 shortcut, Allocator* a) {
    // The key sits in the low 16 bits, and Ctrl, Alt and Shift are bits 18, 17 and 16. Example:
    // 0x40000 | 18 gives "Ctrl+S". Key 0 or any above 82 yields an empty String with a null
    // buffer; otherwise the buffer comes from a.
    const u32 key = shortcut & 0xFFFFu;
    if (key == 0 || key > KX_KEY_COUNT - 1) return String{nullptr, 0};
    StringBuilder sb;
    sb_create(&sb, 32, a);
    if (shortcut & 0x40000u) sb_append_cstr(&sb, "Ctrl+");
    if (shortcut & 0x20000u) sb_append_cstr(&sb, "Alt+");
    if (shortcut & 0x10000u) sb_append_cstr(&sb, "Shift+");
    sb_append_cstr(&sb, kx_key_names[key]);
    return String{sb.buf, (u32)sb.len};
}

static const char* kx_command_word_end(const char* p) {
    while (*p && *p != ' ') ++p;
    return p;
}

static b32 kx_command_word_is(const char* p, const char* end, const char* word) {
    const u32 n = cstr_len(word);
    // The whole word must match exactly and case-sensitively, so "information" is not "info".
    return (u32)(end - p) == n && memcmp(p, word, n) == 0;
}

// "log <info|warn|error> <category> <message>": writes the message as if a script logged it.
static void log_command(KxCommandContext* ctx, void* user) {
    (void)user;
    // Example: args "warn ui hello world" log "hello world" at warn level under category "ui".
    const char* p = ctx->args;
    const char* end = kx_command_word_end(p);
    i32 level = -1;
    if (kx_command_word_is(p, end, "info")) level = LOG_INFO;
    else if (kx_command_word_is(p, end, "warn")) level = LOG_WARN;
    else if (kx_command_word_is(p, end, "error")) level = LOG_ERROR;
    // Any first word other than the three levels fails the command without logging anything.
    if (level < 0) {
        kx_command_fail(ctx, "log needs a level: info, warn or error");
        return;
    }
    p = end;
    while (*p == ' ') ++p;
    end = kx_command_word_end(p);
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    // The category word is copied into scratch to NUL-terminate it. A missing word gives an empty
    // category or message.
    const char* category = str_dup_len(&sa, p, (u32)(end - p));
    p = end;
    while (*p == ' ') ++p;
    KX_FORMAT_ARGS(args, fa_cstr(p));
    log_msg(level, category, "%", &args, "script", 0);
    temp_end(&scope);
}
