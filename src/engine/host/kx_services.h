// The report services of a run: telemetry, the crash uploader and the user-report client. Start-up
// starts them on the main lane, the engine frame ticks them, shutdown stops them in a fixed order.
//
// Rules for callers: everything runs on the main lane. The handles live in KxHostState; a service
// that finishes is closed and its handle cleared. The key is never logged.
#pragma once
#include "lib/base.h"

// Starts the services with the build's report key unless the configuration switches reports off.
void kx_services_start_main(void);
// Telemetry (disabled unless the key has 64 characters or when the user opted out), its session
// start, then the crash uploader (a 64-character key) and the user-report client (a non-empty key).
void kx_services_start(const char* key);
// One frame's step: the telemetry tick, the crash uploader's step, the user-report client's poll.
void kx_services_tick(void);
// Closes the crash uploader, the user-report client, then ends, flushes and closes telemetry.
void kx_services_stop(u32 reason);
