/*
 * Holds the single crash-writer record and stores the session log path, keeping the empty text for
 * a null or overlong path.
 */
#include "lib/crash.h"

#include <string.h>

static KxCrashWriter crash_state_record;

KxCrashWriter* crash_state(void) { return &crash_state_record; }

void crash_set_log_file(const char* path) {
    u64 n = path ? strlen(path) : 0;
    if (n >= CRASH_LOG_FILE_BYTES) n = 0;
    if (n) memcpy(crash_state_record.log_file, path, n);
    crash_state_record.log_file[n] = 0;
}
