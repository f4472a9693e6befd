// Values shared between the OS layer's start-up and its clocks; not for use outside src/os.
#pragma once
#include "lib/base.h"

extern u64 os_clock_base_ns;  // monotonic time at os_init; os_now_ns counts from it
extern b32 os_clock_ready;    // 0 until os_init, when os_now_ns starts counting

u32 os_read_small_text(const char* path, char* buf, u32 cap);
// Writes all len bytes to the descriptor, resuming interrupted and partial writes; false when
// the descriptor fails.
b32 os_fd_write_all(int fd, const void* data, u64 len);
