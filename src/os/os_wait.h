// Address waits: sleeping until a 32-bit word changes, and waking the threads that sleep on it.
//
// Every blocking wait of the lanes and the task runtime ends here (through lane_wait_changed). The
// word must be 4-byte aligned and stay valid while anyone may sleep on it. Waits are private to
// the process. A waker changes the word first and wakes second; a sleeper whose word already
// differs from its expected value returns at once, so no wake is ever lost.
//
// Also here: os_abort, which ends the process at once as a crash (the abort handler runs).
#pragma once
#include "lib/base.h"

// Returns true once the word differs from expected, false when timeout_us passed first. The
// remaining time is slept in whole milliseconds, truncated and at least one, like the platform's
// own address wait; spurious wake-ups are absorbed.
b32 os_wait_on_address(const volatile u32* word, u32 expected, u64 timeout_us);
void os_wake_on_address_all(const volatile u32* word);
// Offers the processor to another ready thread and returns at once when there is none: the
// middle phase of a wait that spins past a short pause loop without going to sleep.
void os_yield(void);
[[noreturn]] void os_abort(void);
