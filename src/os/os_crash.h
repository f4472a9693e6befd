// Crash capture hooks of the OS layer: sigaction handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP and SIGABRT, run on an alternate signal stack (one per thread) so that a stack overflow
// still reaches them.
//
// A crash is reported in the Windows terms the records use: SIGSEGV is an access violation
// (0xC0000005; 0xC00000FD when it hits the thread's stack guard), SIGBUS 0xC0000006, SIGILL
// 0xC000001D, SIGFPE 0xC0000094, SIGTRAP 0x80000003; SIGABRT goes to crash_on_abort (0x40000015).
// The first thread to enter either handler owns the crash: it writes the crash record
// (os_crash_record.h) and, for faults, a text report to stderr and to
// "crashes/crash_yyyyMMdd_HHmmss.txt" in the working directory. Any other crashing thread sleeps
// until the owner ends the process.
//
// os_init installs the handlers once, keeping whatever was installed before; after its own work
// every handler chains to that previous action (a sanitizer's or debugger's handler keeps
// working), and when there was none the default action ends the process with the same signal.
//
// The handlers run in signal context: they allocate nothing and take no lock. The text report
// looks symbols up with dladdr (except after heap corruption, a stack buffer overrun or a stack
// overflow, where it gives module and offset only) and arms alarm() so that a report that hangs
// still ends the process.
#pragma once
#include "lib/crash.h"

enum {
    CRASH_CODE_ACCESS_VIOLATION = 0xC0000005u,
    CRASH_CODE_IN_PAGE_ERROR = 0xC0000006u,
    CRASH_CODE_ILLEGAL_INSTRUCTION = 0xC000001Du,
    CRASH_CODE_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    CRASH_CODE_STACK_OVERFLOW = 0xC00000FDu,
    CRASH_CODE_HEAP_CORRUPTION = 0xC0000374u,
    CRASH_CODE_STACK_BUFFER_OVERRUN = 0xC0000409u,
    CRASH_CODE_BREAKPOINT = 0x80000003u,
    CRASH_CODE_FATAL_APP_EXIT = 0x40000015u,
    CRASH_REPORT_MAX_FRAMES = 50,
    CRASH_REPORT_ALARM_S = 5,
};

// Called once by os_init on the main thread: the main thread's alternate stack, its stack bounds,
// the UTC offset of the local time, and the handlers.
void os_crash_handlers_install(void);
// Records the calling thread's stack bounds, so that a fault in its guard region is told apart as
// a stack overflow. os_thread_create's threads call it as they start.
void os_crash_thread_attach(void);

// The SIGABRT hook: the first-thread rule, then the crash record of the aborting thread with the
// code 0x40000015 and the name "SIGABRT". Returns (also at once on a second arrival on the owning
// thread); any other thread sleeps forever.
void crash_on_abort(i32 signal);
// The fault hook (SEGV, BUS, ILL, FPE, TRAP): info and context are the handler's siginfo and
// ucontext. Ends by running the previous action, or the default one when there was none.
void crash_exception_filter(i32 signal, void* info, void* context);

// The record's long name and the text report's short name of an exception code.
const char* crash_code_record_name(u32 code);
const char* crash_code_report_name(u32 code);

// Formats the stack block for frames[start .. end) into out (cap bytes, cut when it does not fit,
// NUL-terminated) and returns its length: a header line, one "  [i] entry" line per address
// ("module!symbol+0x..", "module+0x..", or "0x.."), and a closing line.
u64 crash_stack_text(char* out, u64 cap, const u64* frames, i32 end, i32 start);
