/*
 * Waits on and wakes a 32-bit word with the Linux futex call, private to the process. Each pass of
 * the wait reloads the word, measures elapsed time on the monotonic clock, and sleeps for the
 * remainder in whole milliseconds. The wake call releases every thread sleeping on the word.
 */
#include "os/os_wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static u64 os_wait_clock_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

static u32 os_wait_load(const volatile u32* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

b32 os_wait_on_address(const volatile u32* word, u32 expected, u64 timeout_us) {
    const u64 start = os_wait_clock_ns();
    while (os_wait_load(word) == expected) {
        u64 elapsed_us = (os_wait_clock_ns() - start) / 1000;
        // A timeout of 0 returns false at once when the word still equals expected. With 2500 µs,
        // the first sleep is 2 ms. Once about 2000 µs have passed, the remaining 500 µs round to 0
        // and are raised to 1 ms.
        if (timeout_us <= elapsed_us) return 0;
        u64 ms = (timeout_us - elapsed_us) / 1000;
        if (ms == 0) ms = 1;
        timespec rel;
        rel.tv_sec = (time_t)(ms / 1000);
        rel.tv_nsec = (long)((ms % 1000) * 1000000);
        // EAGAIN (the word already changed), EINTR and time-outs all come back to the check above.
        syscall(SYS_futex, (const u32*)word, FUTEX_WAIT_PRIVATE, expected, &rel, nullptr, 0);
    }
    return 1;
}

void os_wake_on_address_all(const volatile u32* word) {
    // INT_MAX as the count wakes all waiters.
    syscall(SYS_futex, (const u32*)word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

void os_yield(void) { sched_yield(); }

void os_abort(void) { abort(); }
