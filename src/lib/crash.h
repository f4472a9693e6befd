// Crash state: the process-wide record that crash capture reads when the process goes down.
//
// It is written during single-threaded start-up (os_init fills log_file) and read by the crash
// handlers, which may run on any thread at any moment: readers take no lock and must only read
// plain bytes. abort_thread is the one word written later, by compare-and-swap, so that only the
// first aborting thread writes a crash record.
#pragma once
#include "lib/base.h"

enum { CRASH_LOG_FILE_BYTES = 1024 };

struct CrashState {
    char log_file[CRASH_LOG_FILE_BYTES];  // the session log's final path, UTF-8; empty when none
    u64 abort_thread;                      // OS id of the first thread in crash_on_abort; 0 = none
};

CrashState* crash_state(void);
// Stores the session log's path (at most 1023 bytes, NUL-terminated); a longer or null path
// stores the empty text.
void crash_set_log_file(const char* path);
