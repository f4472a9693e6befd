// StringBuilder: the one text-assembly type of the program.
//
// Two modes, chosen at creation:
// - growable (sb_create): over an Allocator, doubling from 64 bytes; appends never cut text. The
//   builder never frees its buffer (the allocator's owner does); a failed growth is fatal.
// - fixed (sb_init): over a caller buffer; text that does not fit is cut and the append returns -1.
// The text stays NUL-terminated after every operation (when cap > 0). Callers read buf and len.
// A builder belongs to one thread at a time.
#pragma once
#include "lib/format.h"
#include "lib/strings.h"

struct StringBuilder {
    char* buf;
    u64 cap;               // bytes of buf, including the NUL
    u64 len;               // bytes of text before the NUL
    Allocator* allocator;  // null in fixed mode
};

void sb_create(StringBuilder* sb, u64 capacity, Allocator* a);
void sb_init(StringBuilder* sb, char* buf, u64 cap);
void sb_grow(StringBuilder* sb, u64 needed);
i32 sb_append(StringBuilder* sb, const char* p, u32 len);
i32 sb_append_cstr(StringBuilder* sb, const char* text);
i32 sb_append_char(StringBuilder* sb, char c);
i32 sb_append_space(StringBuilder* sb);
i32 sb_append_int(StringBuilder* sb, u32 value);
i32 sb_append_uint(StringBuilder* sb, u64 value);
void sb_append_float(StringBuilder* sb, f64 value, u32 decimals);
i32 sb_appendf(StringBuilder* sb, const char* fmt, const FormatArgList* args);
void sb_printf_alloc(String* out, Allocator* a, const char* fmt, const FormatArgList* args);

// sb_appendf with the arguments written in place: SB_APPENDF(&sb, "a % b", fa_u32(1)).
#define SB_APPENDF(sb, fmt, ...)                            \
    ([&]() {                                                \
        KX_FORMAT_ARGS(kx_sb_args_, __VA_ARGS__);           \
        return sb_appendf((sb), (fmt), &kx_sb_args_);       \
    }())
