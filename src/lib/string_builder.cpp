#include "lib/string_builder.h"

#include <string.h>

#include "lib/log.h"
#include "lib/thread_context.h"

enum {
    SB_FIRST_CAPACITY = 64,
    SB_UINT_ROOM = 21,        // 20 digits of a u64 and the NUL
    SB_SCRATCH_ALIGN_SLACK = 16,
};

void sb_create(StringBuilder* sb, u64 capacity, Allocator* a) {
    KX_ASSERTF(a != nullptr,
               "assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use sb_init(&sb, buf, cap) instead");
    sb->buf = nullptr;
    sb->cap = 0;
    sb->len = 0;
    sb->allocator = a;
    if (capacity > 0) {
        char* buf = (char*)allocator_alloc(a, capacity, 16, 1);
        KX_ASSERTF(buf != nullptr, "assert triggered: sb_create: allocator could not provide % bytes", fa_u64(capacity));
        buf[0] = 0;
        sb->buf = buf;
        sb->cap = capacity;
    }
}

void sb_init(StringBuilder* sb, char* buf, u64 cap) {
    sb->buf = buf;
    sb->cap = cap;
    sb->len = 0;
    sb->allocator = nullptr;
    if (cap > 0) buf[0] = 0;
}

void sb_grow(StringBuilder* sb, u64 needed) {
    if (sb->cap >= needed) return;
    KX_ASSERT(sb->allocator != nullptr);
    u64 n = sb->cap ? sb->cap * 2 : (u64)SB_FIRST_CAPACITY;
    while (n < needed) n *= 2;
    char* buf = (char*)allocator_realloc(sb->allocator, sb->buf, n, 1);
    KX_ASSERTF(buf != nullptr, "assert triggered: sb_grow: allocator could not grow the buffer to % bytes", fa_u64(n));
    sb->buf = buf;
    sb->cap = n;
    sb->buf[sb->len] = 0;
}

i32 sb_append(StringBuilder* sb, const char* p, u32 len) {
    if (!p) return 0;
    if (sb->len + len + 1 > sb->cap) {
        if (sb->allocator) {
            sb_grow(sb, sb->len + len + 1);
        } else {
            if (sb->cap > sb->len + 1) {
                u64 n = sb->cap - sb->len - 1;
                memcpy(sb->buf + sb->len, p, n);
                sb->len = sb->cap - 1;
                sb->buf[sb->len] = 0;
            }
            return -1;
        }
    }
    memcpy(sb->buf + sb->len, p, len);
    sb->len += len;
    sb->buf[sb->len] = 0;
    return 0;
}

i32 sb_append_cstr(StringBuilder* sb, const char* text) { return sb_append(sb, text, (u32)strlen(text)); }

i32 sb_append_char(StringBuilder* sb, char c) {
    if (c == 0) return 0;
    if (sb->len + 2 > sb->cap) {
        if (!sb->allocator) return -1;
        sb_grow(sb, sb->len + 2);
    }
    sb->buf[sb->len++] = c;
    sb->buf[sb->len] = 0;
    return 0;
}

i32 sb_append_space(StringBuilder* sb) { return sb_append_char(sb, ' '); }

i32 sb_append_uint(StringBuilder* sb, u64 value) {
    if (sb->allocator || sb->cap >= sb->len + SB_UINT_ROOM) {
        if (sb->allocator) sb_grow(sb, sb->len + SB_UINT_ROOM);
        sb->len += format_u64(value, sb->buf + sb->len);
        return 0;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* digits = (char*)arena_alloc(scratch, 24, 16, 1);
    u32 n = format_u64(value, digits);
    i32 status = sb_append(sb, digits, n);
    temp_end(&scope);
    return status;
}

i32 sb_append_int(StringBuilder* sb, u32 value) { return sb_append_uint(sb, value); }

void sb_append_float(StringBuilder* sb, f64 value, u32 decimals) {
    if (!(value >= 0)) {
        sb_append_char(sb, '-');
        value = __builtin_fabs(value);
    }
    u64 scale = 1;
    for (u32 i = 0; i < decimals; ++i) scale *= 10;
    f64 scaled = value * (f64)scale + 0.5;
    if (!(scaled < 18446744073709551616.0)) {
        // NaN, infinity and values past 64 bits have no fixed-point digits here; the formatter's
        // text ("nan", "inf" or a mantissa with an exponent) keeps them readable.
        char text[40];
        u32 n = format_double(value, text, (i32)KX_MIN(decimals, 17u), 0);
        sb_append(sb, text, n);
        return;
    }
    u64 v = (u64)scaled;
    sb_append_uint(sb, v / scale);
    u64 fraction = v % scale;
    if (decimals == 0 || fraction == 0) return;
    char digits[24];
    u32 count = format_u64(fraction, digits);
    u32 kept = count;
    while (digits[kept - 1] == '0') --kept;
    sb_append_char(sb, '.');
    for (u32 i = count; i < decimals; ++i) sb_append_char(sb, '0');
    for (u32 i = 0; i < kept; ++i) sb_append_char(sb, digits[i]);
}

// Room a formatted append is expected to need; arguments of unknown length count 32 bytes.
static u64 sb_format_estimate(const char* fmt, const FormatArgList* args) {
    u64 estimate = strlen(fmt) + 64;
    if (!args || !args->args) return estimate;
    for (u32 i = 0; i < args->count; ++i) {
        const FormatArg* a = &args->args[i];
        switch (a->kind) {
            case FORMAT_ARG_CSTR: estimate += a->value.cstr ? strlen(a->value.cstr) : 32; break;
            case FORMAT_ARG_STR: estimate += (u32)a->value.u; break;
            case FORMAT_ARG_REFLECT: estimate += 1024; break;
            default: estimate += 32; break;
        }
    }
    return estimate;
}

// Formats in place; when the estimate proves short the buffer grows and the text is formatted
// again, so a growable builder never keeps cut text.
static i32 sb_appendf_growable(StringBuilder* sb, const char* fmt, const FormatArgList* args, u64 estimate) {
    u64 needed = sb->len + 1 + estimate;
    for (;;) {
        sb_grow(sb, needed);
        i32 cut = 0;
        u64 n = format_text(sb->buf + sb->len, sb->cap - sb->len, fmt, args, &cut);
        if (!cut) {
            sb->len += n;
            return 0;
        }
        needed = sb->cap * 2;
    }
}

// Formats into scratch (arguments may point into the builder's own text) and appends by the room
// rule. The scratch room never exceeds what the builder can take or what the scratch arena has
// left, so a long text on a thread with only the small fallback arena is cut rather than fatal;
// a short estimate is retried up to those bounds. Any cut returns -1.
static i32 sb_appendf_fixed(StringBuilder* sb, const char* fmt, const FormatArgList* args, u64 estimate) {
    if (sb->cap == 0) return -1;
    Arena* scratch = tctx_scratch(nullptr);
    u64 scratch_left = arena_remaining(scratch);
    scratch_left = scratch_left > SB_SCRATCH_ALIGN_SLACK ? scratch_left - SB_SCRATCH_ALIGN_SLACK : 0;
    u64 limit = KX_MIN(sb->cap - sb->len, scratch_left);
    if (limit == 0) return -1;
    u64 size = KX_MIN(estimate, limit);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* text;
    u64 n;
    i32 cut;
    for (;;) {
        text = (char*)arena_alloc(scratch, size, 16, 1);
        n = format_text(text, size, fmt, args, &cut);
        if (!cut || size == limit) break;
        temp_end(&scope);
        temp_begin(&scope, scratch);
        size = KX_MIN(size * 2, limit);
    }
    i32 status = sb_append(sb, text, (u32)n);
    temp_end(&scope);
    return cut ? -1 : status;
}

i32 sb_appendf(StringBuilder* sb, const char* fmt, const FormatArgList* args) {
    u64 estimate = sb_format_estimate(fmt, args);
    if (sb->allocator) return sb_appendf_growable(sb, fmt, args, estimate);
    return sb_appendf_fixed(sb, fmt, args, estimate);
}

void sb_printf_alloc(String* out, Allocator* a, const char* fmt, const FormatArgList* args) {
    u64 size = 2 * strlen(fmt) + 256;
    for (;;) {
        char* buf = (char*)allocator_alloc(a, size, 16, 1);
        KX_ASSERTF(buf != nullptr, "assert triggered: sb_printf_alloc: allocator could not provide % bytes", fa_u64(size));
        i32 cut = 0;
        u64 n = format_text(buf, size, fmt, args, &cut);
        if (!cut) {
            out->value = buf;
            out->len = (u32)n;
            return;
        }
        size *= 2;
    }
}
