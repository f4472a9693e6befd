/*
 * Copies an environment variable's value into the caller's buffer; when the value is unset, empty
 * or too long, the buffer is emptied and 0 is returned.
 */
#include "os/os_env.h"

#include <stdlib.h>
#include <string.h>

u32 os_get_env(const char* name, char* buffer, u32 capacity) {
    const char* value = name ? getenv(name) : nullptr;
    size_t len = value ? strlen(value) : 0;
    if (len > 0 && len < capacity) {
        memcpy(buffer, value, len + 1);
        return (u32)len;
    }
    if (capacity != 0) buffer[0] = 0;
    return 0;
}
