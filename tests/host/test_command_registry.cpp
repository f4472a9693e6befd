// Console command registry: registration and replacement, runs by name and by line, the built-in
// "log" command, undo groups, shortcut text and shortcut dispatch.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/kx_command_registry.h"
#include "host_test_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/undo.h"
#include "test_support.h"

namespace {

// Captures the arguments of the last call and how many calls a handler received.
struct Seen {
    std::string args;
    int calls = 0;
};

void record_args(KxCommandContext* ctx, void* user) {
    Seen* s = (Seen*)user;
    s->args = ctx->args;
    s->calls++;
}

// Calls fail twice and then sets a message, so the tests can show that the last message wins while
// the command still counts as failed.
void fail_twice(KxCommandContext* ctx, void*) {
    kx_command_fail(ctx, "first");
    kx_command_fail(ctx, "second");
    kx_command_set_message(ctx, "third");
}

// A raw change of one int, recorded into the open group.
int g_edited = 0;
// Accessor ops over g_edited: get returns its address and set copies the new bytes into it, so
// undo and redo rewrite the int in place.
void* edited_get(u64, u64, u64) { return &g_edited; }
void edited_set(u64, u64, u64, const void* data, u32 size) { memcpy(&g_edited, data, size); }
void edited_remove(u64, u64, u64) {}
const UndoTargetOps kEditedOps = {edited_get, edited_set, edited_remove};

// Pushes one before/after change into the history passed as user, then applies it; run through the
// registry, the change lands in the group opened for the command.
void record_edit(KxCommandContext* ctx, void* user) {
    (void)ctx;
    UndoHistory* h = (UndoHistory*)user;
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &kEditedOps;
    int before = g_edited, after = g_edited + 1;
    EXPECT_EQ(undo_push_change(h, &t, "edit", &before, 4, &after, 4), 1);
    g_edited = after;
}

void no_edit(KxCommandContext*, void*) {}

// Every line the logger accepts, with its level and source.
struct FullLog {
    struct Line {
        int level;
        std::string category, message, file;
        u32 line;
    };
    std::vector<Line> lines;
    static void sink(const LogRecord* r, void* user) {
        ((FullLog*)user)->lines.push_back({r->level, r->category, std::string(r->message, r->length), r->file, r->line});
    }
    // The sink is process-wide, so only one FullLog may exist at a time, and the destructor
    // removes it again.
    FullLog() { log_set_sink(sink, this); }
    ~FullLog() { log_set_sink(nullptr, nullptr); }
    const Line* find(const std::string& message) const {
        for (const Line& l : lines)
            if (l.message == message) return &l;
        return nullptr;
    }
    bool any_prefix(const std::string& prefix) const {
        for (const Line& l : lines)
            if (l.message.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Runs in a child process so the registry starts empty. The built-in "log" is not found until the
// first registration, which puts it at index 0 before "echo". Both entries made with
// kx_command_register are hidden. The 63 extra commands fill indices 2 to 64, one past 64 entries,
// and every earlier name must still be in place after the array grows.
TEST(CommandRegistry, FreshProcessStartsEmptyAndLogIsEntryZero) {
    ChildResult r = run_child(0, [] {
        CHILD_CHECK(kx_command_count() == 0);
        KxCommandResult res;
        kx_command_execute_line(&res, "log info x y", nullptr);
        CHILD_CHECK(res.found == 0);
        static Seen seen;
        kx_command_register("echo", record_args, &seen);
        CHILD_CHECK(kx_command_count() == 2);
        KxCommandDesc d;
        CHILD_CHECK(kx_command_get(0, &d) && strcmp(d.name, "log") == 0 && d.flags == KX_CMD_HIDDEN);
        CHILD_CHECK(kx_command_get(1, &d) && strcmp(d.name, "echo") == 0 && d.flags == KX_CMD_HIDDEN);
        CHILD_CHECK(!kx_command_get(2, &d));
        // 63 more fill the first 64 entries; the next grows the array with the earlier ones intact.
        static char names[70][16];
        for (int i = 0; i < 63; ++i) {
            snprintf(names[i], sizeof names[i], "c%d", i);
            kx_command_register(names[i], record_args, &seen);
        }
        CHILD_CHECK(kx_command_count() == 65);
        CHILD_CHECK(kx_command_get(64, &d) && strcmp(d.name, "c62") == 0);
        for (int i = 0; i < 63; ++i) CHILD_CHECK(kx_command_get((u32)i + 2, &d) && strcmp(d.name, names[i]) == 0);
        CHILD_CHECK(kx_command_find("c30", &d) && d.user == &seen);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Registering an existing name overwrites its entry at the same index with the new user and help,
// and the count does not change.
TEST(CommandRegistry, ReRegisteringReplacesInPlace) {
    static Seen a, b;
    kx_command_register("replace_me", record_args, &a);
    kx_command_register("after_it", record_args, &a);
    const u32 count = kx_command_count();
    KxCommandDesc d = {};
    d.name = "replace_me";
    d.fn = record_args;
    d.user = &b;
    d.help = "second";
    kx_command_register_desc(&d);
    EXPECT_EQ(kx_command_count(), count);
    KxCommandDesc got;
    ASSERT_TRUE(kx_command_get(count - 2, &got));
    EXPECT_STREQ(got.name, "replace_me");
    EXPECT_EQ(got.user, &b);
    EXPECT_STREQ(got.help, "second");
    ASSERT_TRUE(kx_command_get(count - 1, &got));
    EXPECT_STREQ(got.name, "after_it");
}

TEST(CommandRegistry, LinesSplitNameAndArguments) {
    static Seen seen;
    kx_command_register("echo", record_args, &seen);
    // After leading spaces and the name, one ':' is dropped if present, then the spaces that
    // follow, and the rest is passed on verbatim. So "echo:: a" gives ": a", "echo: a b" gives "a
    // b", and trailing spaces in "  echo  x  " stay.
    struct Case { const char* line; const char* args; } cases[] = {
        {"echo:: a", ": a"}, {"echo: a b", "a b"}, {"  echo  x  ", "x  "}, {"echo:x", "x"}, {"echo", ""},
    };
    for (const Case& c : cases) {
        KxCommandResult r;
        kx_command_execute_line(&r, c.line, nullptr);
        EXPECT_EQ(seen.args, c.args) << c.line;
        EXPECT_EQ(r.found, 1u);
        EXPECT_EQ(r.ok, 1u);
    }
}

// The message is the name, a space and the args: "echo : a" is 8 characters. A hidden command
// writes no "> " log line, while a visible one logs "> " followed by its line, with just the name
// when there are no args.
TEST(CommandRegistry, EchoMessageAndLogLine) {
    static Seen seen;
    kx_command_register("echo", record_args, &seen);
    FullLog log;
    KxCommandResult r;
    kx_command_execute_line(&r, "echo:: a", nullptr);
    EXPECT_STREQ(r.message, "echo : a");
    EXPECT_EQ(r.message_len, 8u);
    EXPECT_FALSE(log.any_prefix("> "));  // hidden

    KxCommandDesc d = {};
    d.name = "visible";
    d.fn = record_args;
    d.user = &seen;
    kx_command_register_desc(&d);
    kx_command_execute_line(&r, "visible 1", nullptr);
    kx_command_execute_line(&r, "visible", nullptr);
    EXPECT_NE(log.find("> visible 1"), nullptr);
    EXPECT_NE(log.find("> visible"), nullptr);
}

// A blank line looks up the empty name; unknown names report not found, not ok, and log nothing.
TEST(CommandRegistry, UnknownNames) {
    static Seen seen;
    kx_command_register("echo", record_args, &seen);
    FullLog log;
    KxCommandResult r;
    kx_command_execute_line(&r, "   ", nullptr);
    EXPECT_EQ(r.found, 0u);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_STREQ(r.message, "unknown command ''");
    kx_command_execute_line(&r, "nope a", nullptr);
    EXPECT_STREQ(r.message, "unknown command 'nope'");
    EXPECT_TRUE(log.lines.empty());
}

// The failure is logged as a warning in the "engine" category, with the command name and the final
// message.
TEST(CommandRegistry, FailingHandlerKeepsLastMessageAndWarns) {
    kx_command_register("fails", fail_twice, nullptr);
    FullLog log;
    KxCommandResult r;
    kx_command_execute_line(&r, "fails", nullptr);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_STREQ(r.message, "third");
    const FullLog::Line* l = log.find("fails failed: third");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, LOG_WARN);
    EXPECT_EQ(l->category, "engine");
}

// The message "echo " plus 300 characters is cut to 127 characters, and the result stays
// NUL-terminated.
TEST(CommandRegistry, LongMessagesAreCutAt127) {
    static Seen seen;
    kx_command_register("echo", record_args, &seen);
    std::string line = "echo " + std::string(300, 'q');
    KxCommandResult r;
    kx_command_execute_line(&r, line.c_str(), nullptr);
    EXPECT_EQ(r.message_len, 127u);
    EXPECT_EQ(strlen(r.message), 127u);
}

TEST(CommandRegistry, LogCommand) {
    static Seen seen;
    kx_command_register("echo", record_args, &seen);
    FullLog log;
    KxCommandResult r;
    kx_command_execute_line(&r, "log warn physics contact lost", nullptr);
    EXPECT_EQ(r.ok, 1u);
    const FullLog::Line* l = log.find("contact lost");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, LOG_WARN);
    EXPECT_EQ(l->category, "physics");
    EXPECT_EQ(l->file, "script");
    EXPECT_EQ(l->line, 0u);

    const char* bad[] = {"log WARN x", "log", "log debug x"};
    for (const char* b : bad) {
        kx_command_execute_line(&r, b, nullptr);
        EXPECT_EQ(r.ok, 0u) << b;
        EXPECT_STREQ(r.message, "log needs a level: info, warn or error");
    }
    const FullLog::Line* w = log.find("log failed: log needs a level: info, warn or error");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->level, LOG_WARN);
}

TEST(CommandRegistry, UndoGroups) {
    // The registry keeps the history for the rest of the process.
    static UndoHistory* h = undo_create(nullptr);
    ASSERT_NE(h, nullptr);
    KxCommandDesc d = {};
    d.name = "edit";
    d.fn = record_edit;
    d.user = h;
    d.flags = KX_CMD_UNDOABLE;
    d.undo = h;
    kx_command_register_desc(&d);
    d.name = "look";
    d.fn = no_edit;
    kx_command_register_desc(&d);

    // "look" is undoable but records nothing, so its result reports group 0 while the undo target
    // is still set. Each "edit" reports the group that now holds its change, and a group depth of
    // 0 shows that the registry closed the group again after the command.
    KxCommandResult r;
    kx_command_execute_line(&r, "look", nullptr);
    EXPECT_EQ(r.undoable, 1u);
    EXPECT_EQ(r.undo_group, 0u);
    EXPECT_EQ(r.undo, h);
    kx_command_execute_line(&r, "edit", nullptr);
    EXPECT_EQ(r.undo_group, 2u);  // "look" opened group 1 and recorded nothing
    EXPECT_EQ(h->group_depth, 0u);
    kx_command_execute_line(&r, "edit", nullptr);
    EXPECT_EQ(r.undo_group, 3u);
}

// The assert only logs its message here, and the command is left unregistered.
TEST(CommandRegistry, UndoableWithoutHistoryIsRefused) {
    KxCommandDesc d = {};
    d.name = "no_history";
    d.fn = no_edit;
    d.flags = KX_CMD_UNDOABLE;
    FullLog log;
    kx_command_register_desc(&d);
    EXPECT_NE(log.find("assert triggered: kx_command_register_desc: KX_CMD_UNDOABLE needs desc->undo"), nullptr);
    KxCommandDesc got;
    EXPECT_FALSE(kx_command_find("no_history", &got));
}

// A shortcut word keeps the key in its low bits and modifiers above bit 16: 0x20000 reads as Alt,
// 0x50000 as Ctrl+Shift and 0x70000 as all three.
TEST(CommandRegistry, ShortcutText) {
    Arena* arena = arena_create(1 << 20, 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    struct Case { u32 word; const char* text; } cases[] = {
        {0x50000u | 25, "Ctrl+Shift+Z"}, {0x70000u | 57, "Ctrl+Alt+Shift+Delete"}, {61, "Page Up"},
        {0x20000u | 82, "Alt+Backslash"},
    };
    for (const Case& c : cases) {
        String s = kx_command_shortcut_text(c.word, &a);
        EXPECT_EQ(std::string(s.value, s.len), c.text);
    }
    // Key 0, a modifier with no key, key 83 and key 200 with a modifier each give an empty String.
    for (u32 bad : {0u, 0x40000u, 83u, 0x10000u | 200u}) {
        String s = kx_command_shortcut_text(bad, &a);
        EXPECT_EQ(s.value, nullptr);
        EXPECT_EQ(s.len, 0u);
    }
    arena_destroy(arena);
}

void count_call(KxCommandContext*, void* user) { ++*(int*)user; }

// Both undo commands share Ctrl plus key 25, and only the one registered first runs. plain_x binds
// key 23 with no modifiers through its alt_key. Keys 65 and 63 are Ctrl and Shift, and only a
// pressed key can fire.
TEST(CommandRegistry, ShortcutDispatchNeedsExactModifiersAndTakesTheEarlier) {
    static int first = 0, second = 0, plain = 0;
    KxCommandDesc d = {};
    d.name = "undo_first";
    d.fn = count_call;
    d.user = &first;
    d.key = 25;
    d.key_mods = KX_MOD_CTRL;
    kx_command_register_desc(&d);
    d.name = "undo_second";
    d.user = &second;
    kx_command_register_desc(&d);
    d.name = "plain_x";
    d.user = &plain;
    d.key = 0;
    d.alt_key = 23;
    d.alt_key_mods = 0;
    kx_command_register_desc(&d);

    InputSystem in;
    input_state_default(&in);
    EXPECT_EQ(kx_command_dispatch_shortcuts(nullptr, nullptr), 0u);
    in.keys[25].pressed = in.keys[25].down = 1;
    in.keys[65].down = 1;
    in.keys[63].down = 1;  // Ctrl+Shift+Z: Ctrl+Z does not fire
    EXPECT_EQ(kx_command_dispatch_shortcuts(&in, nullptr), 0u);
    in.keys[63].down = 0;
    KxCommandResult r;
    EXPECT_EQ(kx_command_dispatch_shortcuts(&in, &r), 1u);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_STREQ(r.message, "undo_first");
    in.keys[25].pressed = 0;
    in.keys[23].pressed = in.keys[23].down = 1;
    EXPECT_EQ(kx_command_dispatch_shortcuts(&in, nullptr), 0u);  // Ctrl is still held
    in.keys[65].down = 0;
    // With Ctrl released, the modifiers match exactly and key 23 fires plain_x.
    EXPECT_EQ(kx_command_dispatch_shortcuts(&in, nullptr), 1u);
    EXPECT_EQ(plain, 1);
}

}  // namespace
