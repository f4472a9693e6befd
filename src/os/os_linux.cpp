// The OS layer on Linux: clocks, console streams, file-handle writes and the logger's lock.
#include "os/os.h"
#include "os/os_system_internal.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

// Written by os_clock_start during single-threaded start-up, read without locks afterwards.
static u64 os_start_counter_value;
static f64 os_ns_per_tick_value;

static pthread_mutex_t os_log_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

u64 os_time_counter(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 os_start_counter(void) { return os_start_counter_value; }

f64 os_ns_per_tick(void) { return os_ns_per_tick_value; }

void os_clock_start(void) {
    os_start_counter_value = os_time_counter();
    os_ns_per_tick_value = 1.0;  // the counter already counts nanoseconds
}

// Asked once per thread (it is a system call); a forked child's thread starts over, since the id
// it inherited is its parent's.
static thread_local u64 os_thread_id_cached;
static void os_thread_id_forget(void) { os_thread_id_cached = 0; }

u64 os_thread_id(void) {
    if (os_thread_id_cached == 0) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, os_thread_id_forget); });
        os_thread_id_cached = (u64)gettid();
    }
    return os_thread_id_cached;
}

b32 os_stream_is_console(i32 stream) { return isatty(stream) == 1; }

// Writes everything unless the descriptor fails; interrupted and partial writes are resumed.
b32 os_fd_write_all(int fd, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) return 0;
        p += n;
        len -= (u64)n;
    }
    return 1;
}

void os_stream_write(i32 stream, const void* data, u64 len) { os_fd_write_all(stream, data, len); }

b32 os_handle_write(u64 handle, const void* data, u64 len) {
    if (handle == 0 || handle - 1 > 0x7FFFFFFFu) return 0;
    return os_fd_write_all((int)(handle - 1), data, len);
}

void os_log_lock_enter(void) { pthread_mutex_lock(&os_log_lock); }

void os_log_lock_leave(void) { pthread_mutex_unlock(&os_log_lock); }
