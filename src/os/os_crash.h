// Crash capture hooks of the OS layer: sigaction handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, run on an alternate signal stack so that a stack overflow still reaches them.
//
// os_init installs them once, keeping whatever was installed before; after its own work every
// handler chains to that previous action (a sanitizer's or debugger's handler keeps working), and
// when there was none the default action ends the process with the same signal.
//
// The handlers run in signal context: they call only async-signal-safe functions and take no lock.
#pragma once
#include "lib/base.h"

// Called once by os_init on the main thread: the main thread's alternate stack and the handlers.
void os_crash_handlers_install(void);

// The SIGABRT hook. The first thread to arrive records its OS thread id in the crash state and
// goes on; a second arrival on that thread returns at once; any other thread sleeps forever, so
// that only one crash record is written.
void crash_on_abort(i32 signal);
// The fault hook (SEGV, BUS, ILL, FPE): info and context are the handler's siginfo and ucontext.
// Ends by running the previous action, or the default one when there was none.
void crash_exception_filter(i32 signal, void* info, void* context);
