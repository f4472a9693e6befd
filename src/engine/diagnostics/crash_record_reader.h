// Crash record reader and privacy scrub: reads a ".kxcrash" record back before it leaves the
// machine, removes the user's name from every path in it, and computes the stack signature that
// telemetry receives with each crash.
//
// Rules for callers:
// - Every function works on bytes with explicit lengths; nothing needs a NUL.
// - The parsed view's slices point into the parsed text, which must outlive the view. The frame
//   and module arrays come from the allocator handed to crash_record_parse.
// - The scrub works in place in one forward pass, allocates nothing and only ever shortens its
//   input; it cannot fail.
// - A record is outside input: after its first line nothing makes the reader fail; unknown or
//   malformed lines are ignored and an announced length is clamped to the bytes that remain.
#pragma once
#include "lib/strings.h"

struct KxCrashModule {
    u64 base;
    u64 size;
    String build_id;  // empty when the line has "-"
    String path;
};

struct KxCrashRecord {
    u32 version;
    String id;
    String platform, arch, exe, log_file;
    String app_kind, build_kind, app_version, engine_version, cli_version, command;
    String signal_name;
    u64 time_ms, uptime_ms, fault_addr;
    u64 project_hash;
    i32 signal, code;  // 0 when absent
    i32 lane;          // -1 when absent
    u64* frames;
    u32 frame_count;
    KxCrashModule* modules;
    u32 module_count;
    String log_tail;
    b32 ended;         // an "end" line was seen
};

// Hexadecimal after "0x" (with at least 3 characters), else decimal with an optional "-"; digits
// are read up to the first other character; nothing after the sign or prefix gives 0.
i64 crash_parse_int(String text);
// False when the first line's key is not exactly "kxcrash".
b32 crash_record_parse(String text, Allocator* a, KxCrashRecord* out);
// Scrubs every line in place; the log tail loses its first partial line when it is a wrapped
// ring (65,536 bytes or more) and its "log_tail" count is rewritten. Returns the new length.
u32 crash_record_scrub(char* text, u32 len);
// Replaces "/users/<name>", "/home/<name>" and "<drive>:\Users\<name>" by "~". Returns the new length.
u32 crash_scrub_text(char* text, u32 len);
// Drops everything up to and including the first line feed, scrubs the rest and moves it to the
// start; 0 when there is no line feed.
u32 crash_scrub_tail(char* text, u32 len);
// The end of a drive-letter user folder path ("C:\Users\<name>") that starts at pos, or 0.
u32 crash_scrub_drive_path(const char* text, u32 len, u32 pos);
// FNV-1a 64 over the top five non-system frames as "module+0x<offset>" lines; *top_frame gets a
// copy of the first line from the allocator (or "0x<first frame>" when there is none, or empty).
u64 crash_stack_signature(const KxCrashRecord* record, Allocator* a, String* top_frame);
