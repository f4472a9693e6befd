// Crash state: the process-wide record that crash capture and the crash record writer read when
// the process goes down.
//
// Everything a crash needs is prepared here before the crash: the record's id and file paths (set
// when the writer is armed), the session log's path (os_init), the report metadata header (double
// buffered), and the UTC offset of the local time. Crash-time code reads these fields without a
// lock and writes only the scratch fields (output buffer, frames, unwind context), on the one
// thread that owns the crash.
//
// Rules for callers:
// - crash_set_log_file and the arming run during single-threaded start-up or on the main lane.
// - crash_record_set_metadata (os_crash_record.h) has one writer at a time; a crash on any thread
//   reads either the old or the new header, never a half-written one.
// - owner is written only by compare-and-swap in the crash handlers: the first thread to enter
//   either handler owns the crash, and only it writes the record.
#pragma once
#include "lib/base.h"

enum {
    CRASH_LOG_FILE_BYTES = 1024,
    CRASH_PATH_BYTES = 1024,
    CRASH_ID_BYTES = 33,
    CRASH_METADATA_BYTES = 4096,
    CRASH_OUT_BYTES = 4096,
    CRASH_MAX_FRAMES = 256,
};

// The registers of a crashing thread, as the handlers take them from the signal's ucontext (or
// capture them on the spot for an abort).
struct CrashContext {
    u64 rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    u64 r8, r9, r10, r11, r12, r13, r14, r15;
    u64 rip;
    u32 rflags;
    u32 pad_;
};

struct CrashMetadataSlot {
    u32 length;
    char text[CRASH_METADATA_BYTES];
};

// The crash record writer's static record. The log tail ring it reads is the logger's
// (log_tail_ring in lib/log.h).
struct KxCrashWriter {
    volatile u32 armed;                    // 1 once crash_record_arm succeeded; never reset
    char store_folder[CRASH_PATH_BYTES];   // the pending folder, without trailing separators
    char id[CRASH_ID_BYTES];               // 32 lower-case hexadecimal characters and a NUL
    char exe[CRASH_PATH_BYTES];            // the executable's full path; empty when it does not fit
    char log_file[CRASH_LOG_FILE_BYTES];   // the session log's final path, UTF-8; empty when none
    CrashMetadataSlot metadata[2];         // double buffer of the report metadata header
    volatile u32 active_slot;              // the slot crashes read (0 or 1)
    char out[CRASH_OUT_BYTES];             // bytes not yet written to the record file
    u32 buffered;
    u32 write_failed;                      // 1 after a failed write; nothing more is written
    char digits[24];
    u64 frames[CRASH_MAX_FRAMES];          // return addresses found by the unwinder
    char temp_path[CRASH_PATH_BYTES];      // "<folder>/<id>.kxcrash.tmp"
    char final_path[CRASH_PATH_BYTES];     // "<folder>/<id>.kxcrash"
    char last_path[CRASH_PATH_BYTES];      // "<folder>/../last.kxcrash"
    i32 file;                              // descriptor of the record file while it is written
    i64 utc_offset_s;                      // local time minus UTC at start-up, in seconds
    CrashContext unwind_context;           // copy of the crashing context, consumed by the unwinder
    u64 owner;                             // OS id of the thread that owns the crash; 0 = none
};

KxCrashWriter* crash_state(void);
// Stores the session log's path (at most 1023 bytes, NUL-terminated); a longer or null path
// stores the empty text.
void crash_set_log_file(const char* path);
