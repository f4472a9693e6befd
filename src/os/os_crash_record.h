// Crash record writer: turns a crash into a ".kxcrash" file, a line-oriented text record with the
// process's identity, the report metadata header, the crash's code and address, the registers,
// the unwound stack, the loaded modules with their build ids and the last 64 KiB of log text.
//
// The record is written to "<store>/<id>.kxcrash.tmp", moved to "<store>/<id>.kxcrash" when it is
// complete, and hard-linked as "<store>/../last.kxcrash". A later run uploads it.
//
// Rules for callers:
// - crash_record_arm and crash_record_set_metadata run on the main lane (start-up, telemetry start).
// - crash_record_write runs inside the crash handlers, on the one thread that owns the crash. It
//   and everything it calls use no heap, no lock and no formatter: static memory from the crash
//   state (lib/crash.h), hand-written numbers and direct system calls.
// - Memory that may not be mapped is read only through crash_read_own_memory, which fails instead
//   of faulting.
#pragma once
#include "lib/crash.h"

enum { CRASH_MAX_MODULES = 2048, CRASH_MODULE_PATH_BYTES = 3072 };

// One mapped file of the process: its lowest address, the span of its mappings, its path.
struct CrashModule {
    u64 base;
    u64 size;
    const char* path;  // into static memory; valid until the next crash_modules_scan
    u32 path_len;
};

// Arms the writer with the pending folder (made when missing): the record id, the three paths and
// the executable's path. True when armed, also when it was armed before (the first folder stays).
b32 crash_record_arm(const char* folder);
// Copies at most 4,096 bytes of the header into the inactive slot, then makes that slot active.
// A null text publishes an empty block.
void crash_record_set_metadata(const char* text, u32 length);
// Unwinds context (when given) into the state's frames and stores their count in *frame_count
// (also when the writer is not armed); when armed, writes the record. Returns 1 when the record
// was written and moved into place, else 0. The crash handlers ignore the result.
i32 crash_record_write(u32 code, const char* name, u64 fault_addr, const CrashContext* context, u32* frame_count);

// The output primitives over the state's 4,096-byte buffer and its record file.
void crash_out_bytes(const void* data, u32 n);
void crash_out_dec(u64 value);
void crash_out_hex(u64 value, u32 min_digits);  // lower case; min_digits 1 to 16
void crash_out_flush(void);

// The parts of the record.
void crash_record_write_header(u32 code, const char* name, u64 fault_addr);
void crash_record_write_registers(const CrashContext* context);
void crash_record_write_modules(void);

// 16 bytes from the kernel's generator as 32 lower-case hexadecimal characters and a NUL; on
// failure the id is emptied and false returned.
b32 crash_record_new_id(char out[CRASH_ID_BYTES]);
// out = "<folder>/<name>", made absolute against the working directory; false when it does not
// fit in CRASH_PATH_BYTES - 1 bytes.
b32 crash_record_make_path(char out[CRASH_PATH_BYTES], const char* folder, const char* name);
// Copies n bytes of this process's memory at address; false (never a fault) when any of them is
// not readable.
b32 crash_read_own_memory(u64 address, void* out, u64 n);

// Frame-pointer walk from the context's rip and rbp: the program counter first, then each frame's
// return address, innermost first; at most max addresses. Stops at a return address of 0, a frame
// that does not lie above the previous one, or memory that cannot be read.
u32 crash_unwind(const CrashContext* context, u64* frames, u32 max);
// Reads /proc/self/maps into static memory, one module per mapped file; returns the count.
u32 crash_modules_scan(void);
const CrashModule* crash_module_at(u32 index);
// The scanned module whose range holds address, or null.
const CrashModule* crash_module_find(u64 address);
// The module's ELF build id (the NT_GNU_BUILD_ID note of 20 bytes) as 40 lower-case hexadecimal
// characters and a NUL; false when the module has none or its headers cannot be read.
b32 crash_module_build_id(const CrashModule* m, char out[41]);
