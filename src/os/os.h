// The OS layer: start-up, clocks, console output and process identity on Linux.
//
// Process-wide values (page size, start counter, clock calibration, session log handle) are
// written once during single-threaded start-up and read without locks afterwards.
// The counter is CLOCK_MONOTONIC in nanoseconds, so one tick is one nanosecond.
#pragma once
#include "lib/base.h"

enum { OS_STDOUT = 1, OS_STDERR = 2 };

u64 os_time_counter(void);        // monotonic ticks
u64 os_start_counter(void);       // the counter at start-up; 0 before os_init
f64 os_ns_per_tick(void);         // 0 before os_init
u64 os_thread_id(void);           // the calling thread's OS id
b32 os_stream_is_console(i32 stream);
void os_stream_write(i32 stream, const void* data, u64 len);
// Writes to an OS file handle (the session log). File handles are the descriptor plus one, so
// that 0 means none.
b32 os_handle_write(u64 handle, const void* data, u64 len);
// Marks the start of the process's clock; os_init calls it (tests may too, each call restarts it).
void os_clock_start(void);

// The logger's process-wide lock. It exists from the start (no creation step), so the logger works
// before the OS layer is started. It is recursive, like a Windows critical section, so that a
// fatal check firing while the lock is held still gets its line out before the trap.
void os_log_lock_enter(void);
void os_log_lock_leave(void);
