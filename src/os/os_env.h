// Environment variables of the process.
//
// Any thread may read them; the process does not change its environment after start-up.
#pragma once
#include "lib/base.h"

// Copies the value of `name` into buffer (NUL-terminated) and returns its length; 0 when the
// variable is missing, empty or does not fit in capacity - 1 bytes (the buffer is then emptied).
u32 os_get_env(const char* name, char* buffer, u32 capacity);
