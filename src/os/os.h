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

// Start-up: gathers the process-wide values (page size, processor count, clock base, CPU and OS
// identity), installs the crash handlers and opens the session log
// "<local app data>/<executable stem>/logs/session_yyyy-MM-dd_HH-mm-ss.log" (or "logs/..." in the
// working directory when that folder cannot be made). Called once, first, on the main thread
// before any other thread exists; a second call does nothing.
void os_init(void);

// Clocks. os_now_ns counts monotonic nanoseconds from os_init (0 before it); a duration taken with
// os_time_diff_ns is never 0. Any thread may call them.
u64 os_now_ns(void);
u64 os_time_diff_ns(u64 end, u64 start);  // end - start when end > start, else 1
f64 os_ns_to_ms(u64 ns);
u64 os_wall_clock_ms(void);               // milliseconds since 1970-01-01 00:00 UTC
u64 os_process_start_counter(void);       // os_time_counter() when os_init passed its base block

struct OsLocalTime {
    i32 year, month, day, hour, minute, second;  // month 1-12, day 1-31
};
OsLocalTime os_local_time(void);
void os_sleep_us(u64 us);  // sleeps at least `us` microseconds against the monotonic clock

u32 os_async_io_limit(void);  // 16384 asynchronous reads in flight
u32 os_thread_limit(void);    // 0xFFFFFFFF: no platform limit on threads
u32 os_processor_count(void);

// Identity. The OS name is "Linux"; the version reads like "Debian GNU/Linux 12 (bookworm)
// (6.1.0-18-amd64)": the distribution's PRETTY_NAME, then the kernel release in parentheses.
struct OsInfo {
    char name[16];
    char version[64];   // at most 63 characters; empty when nothing could be read
    u64 total_memory;   // physical bytes, 0 when unknown
};
const OsInfo* os_info(void);
static inline const OsInfo* os_name(void) { return os_info(); }  // the OS description

// What os_init gathers for the CPU topology: one raw entry per logical CPU the process may run on.
// Keys: package << 32 | core id, package << 32 | last-level cache id; the class is the CPU's
// capacity when the kernel reports one (higher is faster), else 0.
struct OsCpuRawEntry {
    u64 core_key;
    u64 cache_key;
    u32 efficiency_class;
    u32 logical;
    u32 cpu_set_id;  // 0: Linux has no CPU-set ids
    u32 pad_;
};
static_assert(sizeof(OsCpuRawEntry) == 32, "raw CPU entry is 32 bytes");

struct OsCpuIdentity {
    char name[64];          // the processor's name, NUL-terminated; empty when unknown
    OsCpuRawEntry* raw;
    u32 raw_count;
    u32 classes_known;      // 1 when the kernel reported CPU capacities
    u32 cpu_quota;          // CPUs allowed by the cgroup's cpu.max; 0 when none
};
const OsCpuIdentity* os_cpu_identity(void);
// The processor description: its name and, in raw_count, the logical processors.
static inline const OsCpuIdentity* os_cpu_name(void) { return os_cpu_identity(); }

// The machine id text; 0 and an empty buffer when it cannot be read or does not fit.
u32 os_machine_guid(char* buffer, u32 capacity);
b32 os_random_bytes(void* buffer, u32 size);  // from the kernel's generator

struct OsMutex;
OsMutex* os_user_files_lock(void);  // made by os_init; guards the dropped-files queue
