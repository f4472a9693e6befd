// The developer commands' number reader, apart from the editor so that a reader of typed text
// links on its own.
#include <math.h>
#include <string.h>

#include "dravella/dv_editor.h"
#include "lib/strings.h"
#include "lib/thread_context.h"

static b32 dv_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

u32 dv_parse_next_number(const char** cursor, f32* out) {
    if (!cursor) return 0;
    const char* p = *cursor;
    if (!p) return 0;
    while (*p && !dv_number_char(*p)) ++p;
    if (!*p) return 0;
    const char* start = p;
    while (dv_number_char(*p)) ++p;
    const u64 len = (u64)(p - start);
    *cursor = p;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope temp;
    temp_begin(&temp, scratch);
    char* token = (char*)arena_alloc(scratch, len + 1, 1, 0);
    memcpy(token, start, len);
    token[len] = 0;
    f32 value = 0;
    b32 ok = str_parse_float(token, &value);
    temp_end(&temp);
    // A run of many digits reads as infinity: that is no number, not a position at infinity.
    if (!ok || !isfinite(value)) return 0;
    *out = value;
    return 1;
}
