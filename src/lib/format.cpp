/*
 * Turns typed FormatArg values into text in fixed caller buffers without allocating. format_text
 * copies literal bytes, and for each "%" that still has an argument it renders that argument. C
 * strings and counted strings are copied directly, while times and reflected values write straight
 * into the remaining room. Numeric kinds are rendered in a 64-byte stack scratch and then clipped
 * to the room. Integers come from digits_before, and doubles take a fixed-point path or, from 2^64
 * up, a mantissa-and-exponent path.
 */
#include "lib/format.h"

#include <string.h>

#include "lib/reflect.h"
#include "lib/reflect_clone.h"
#include "lib/string_builder.h"

// The hex zero-fill is capped so that 47 zeros plus at most 16 digits stay within the 64-byte
// scratch.
enum { FORMAT_SCRATCH_BYTES = 64, FORMAT_MAX_HEX_ZEROS = 47 };

static const char k_null_text[] = "(null)";

// "00" to "99": digits are produced two at a time, the costly part of integer text.
static const char k_digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v so that they end just before `end`; returns their first byte.
// Writing backwards from the end leaves them in reading order without a reversal pass.
static char* digits_before(u64 v, char* end) {
    char* p = end;
    // Two digits come from each division: 1234 first writes "34", then v is 12 and the branch
    // below writes "12".
    while (v >= 100) {
        u32 pair = (u32)(v % 100) * 2;
        v /= 100;
        p -= 2;
        p[0] = k_digit_pairs[pair];
        p[1] = k_digit_pairs[pair + 1];
    }
    if (v >= 10) {
        p -= 2;
        p[0] = k_digit_pairs[v * 2];
        p[1] = k_digit_pairs[v * 2 + 1];
    } else {
        *--p = (char)('0' + v);
    }
    return p;
}

enum { FORMAT_U64_DIGITS = 20 };

// Digits are built in a 20-byte stack array, enough for the largest u64, then copied to out with a
// NUL; the return value excludes the NUL.
u32 format_u64(u64 value, char* out) {
    char digits[FORMAT_U64_DIGITS];
    char* end = digits + FORMAT_U64_DIGITS;
    char* start = digits_before(value, end);
    u32 n = (u32)(end - start);
    memcpy(out, start, n);
    out[n] = 0;
    return n;
}

// Zeros are added on the left up to `width`, then as many digits as still fit in `room` are
// copied; no NUL is written. Value 7 with width 3 gives "007"; with room 2 it gives "00".
u32 format_u64_padded(char* out, u32 room, u64 value, u32 width) {
    char digits[FORMAT_U64_DIGITS];
    char* end = digits + FORMAT_U64_DIGITS;
    char* start = digits_before(value, end);
    u32 count = (u32)(end - start);
    u32 written = 0;
    while (written + count < width && written < room) out[written++] = '0';
    u32 n = KX_MIN(count, room - written);
    memcpy(out + written, start, n);
    return written + n;
}

// Nibbles are collected least significant first, and the second loop emits them in reverse. Value
// 0 still yields "0" because the do-while runs once. The result is not NUL-terminated.
static u32 format_hex(u64 value, u32 width, char* out) {
    static const char k_hex[] = "0123456789abcdef";
    char digits[16];
    u32 count = 0;
    do {
        digits[count++] = k_hex[value & 15];
        value >>= 4;
    } while (value);
    u32 n = 0;
    if (width > count) {
        u32 zeros = KX_MIN(width - count, (u32)FORMAT_MAX_HEX_ZEROS);
        for (; n < zeros; ++n) out[n] = '0';
    }
    while (count) out[n++] = digits[--count];
    return n;
}

// Exact doubles 10^0 .. 10^17, one per setting of decimals.
static const f64 k_pow10[18] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// Whole numbers up to 2^53 that need no kept zeros are printed as integers. Otherwise the value is
// scaled by 10^i, where i grows toward `decimals` only while the scaled product stays under 9e18.
// The scaled value is rounded half up and split into an integer part and a fraction part.
static u32 format_double_fixed(f64 magnitude, char* out, i32 decimals, b32 keep_zeros) {
    if (magnitude <= 9007199254740992.0 && (f64)(i64)magnitude == magnitude && (!keep_zeros || decimals == 0)) {
        return format_u64((u64)magnitude, out);
    }
    i32 i = 0;
    u64 scale = 1;
    while (i < decimals && (f64)(scale * 10) * magnitude < 9e18) {
        scale *= 10;
        ++i;
    }
    // For example, 3.14159 with 2 decimals is scaled by 100, and 314.659 is truncated to 314:
    // integer part 3, fraction 14.
    u64 v = (u64)(magnitude * (f64)scale + 0.5);
    u32 n = format_u64(v / scale, out);
    if (i == 0) {
        if (keep_zeros && decimals > 0) {
            out[n++] = '.';
            for (i32 k = 0; k < decimals; ++k) out[n++] = '0';
        }
        out[n] = 0;
        return n;
    }
    u64 fraction = v % scale;
    // A zero fraction with zeros dropped prints no decimal point: 2.001 at 2 decimals gives "2".
    if (fraction == 0 && !keep_zeros) {
        out[n] = 0;
        return n;
    }
    char digits[24];
    u32 count = format_u64(fraction, digits);
    u32 digits_len = (u32)i;
    char* dst = out + n + 1;
    // The fraction lost its leading zeros when it was formatted, so they are put back: 3.05 at 2
    // decimals has fraction 5, written as "05".
    u32 lead = digits_len - count;
    for (u32 k = 0; k < lead; ++k) dst[k] = '0';
    memcpy(dst + lead, digits, count);
    if (!keep_zeros) {
        while (digits_len > 0 && dst[digits_len - 1] == '0') --digits_len;
    }
    out[n] = '.';
    n += 1 + digits_len;
    if (keep_zeros) {
        for (i32 k = i; k < decimals; ++k) out[n++] = '0';
    }
    out[n] = 0;
    return n;
}

// Magnitudes of 2^64 and above do not fit the 64-bit conversion: they are written as a mantissa
// in [1, 10) with the same decimals rule, then "e" and the decimal exponent (at most 39 bytes).
static u32 format_double_large(f64 magnitude, char* out, i32 decimals, b32 keep_zeros) {
    u32 exponent = 0;
    while (magnitude >= 1e22) {
        magnitude /= 1e22;
        exponent += 22;
    }
    while (magnitude >= 10.0) {
        magnitude /= 10.0;
        exponent += 1;
    }
    // A mantissa that would round up to 10 at the chosen decimals moves to the next exponent.
    if (magnitude + 0.5 / k_pow10[decimals] >= 10.0) {
        // For example, 9.996 at 2 decimals becomes 0.9996, which rounds to "1", and the exponent
        // grows by one.
        magnitude /= 10.0;
        exponent += 1;
    }
    u32 n = format_double_fixed(magnitude, out, decimals, keep_zeros);
    out[n++] = 'e';
    return n + format_u64(exponent, out + n);
}

// Decimals are clamped to 0..17, which is also the range of k_pow10. NaN is found by
// self-inequality. The sign is written before the infinity check, so -inf prints "-inf", while
// -0.0 is not below zero and prints without a sign.
u32 format_double(f64 value, char* out, i32 decimals, b32 keep_zeros) {
    if (decimals < 0) decimals = 0;
    if (decimals > 17) decimals = 17;
    if (value != value) {
        memcpy(out, "nan", 4);
        return 3;
    }
    u32 n = 0;
    if (value < 0) {
        out[n++] = '-';
        value = -value;
    }
    if (value == __builtin_inf()) {
        memcpy(out + n, "inf", 4);
        return n + 3;
    }
    if (value >= 18446744073709551616.0) return n + format_double_large(value, out + n, decimals, keep_zeros);
    return n + format_double_fixed(value, out + n, decimals, keep_zeros);
}

// Binary units are shown with two decimals and trailing zeros dropped: 1536 gives "1.5 KB" and
// 1023 gives "1023 B". The suffix loop stops before the end of the scratch so that the NUL still
// fits.
static u32 format_bytes(u64 v, char* out) {
    const char* unit = " B";
    u32 n;
    if (v >= (1ull << 30)) {
        n = format_double((f64)v / (f64)(1ull << 30), out, 2, 0);
        unit = " GB";
    } else if (v >= (1ull << 20)) {
        n = format_double((f64)v / (f64)(1ull << 20), out, 2, 0);
        unit = " MB";
    } else if (v >= 1024) {
        n = format_double((f64)v / 1024.0, out, 2, 0);
        unit = " KB";
    } else {
        n = format_u64(v, out);
    }
    for (; *unit && n < FORMAT_SCRATCH_BYTES - 1; ++unit) out[n++] = *unit;
    out[n] = 0;
    return n;
}

// The day count is offset so that eras of 146097 days (400 years) start in March, which puts each
// leap day at the end of a computed year. The year of the era, the day of the year and a
// March-based month then follow by integer division.
CalendarTime* time_to_calendar(CalendarTime* out, u64 ms) {
    u64 s = ms / 1000;
    u64 days = s / 86400;
    u64 sod = s % 86400;
    u64 z = days + 719468;
    u64 era = z / 146097;
    u64 doe = z - era * 146097;
    u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    u64 mp = (5 * doy + 2) / 153;
    u64 day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March: 0-9 map to March through December, and 10-11 to January and
    // February of the next year, hence the year adjustment below.
    u64 month = mp < 10 ? mp + 3 : mp - 9;
    u64 year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    out->year = (u32)year;
    out->month = (u32)month;
    out->day = (u32)day;
    out->hour = (u32)(sod / 3600);
    out->minute = (u32)((sod % 3600) / 60);
    out->second = (u32)(sod % 60);
    return out;
}

// True when `token` is a prefix of p; a shorter p fails at its NUL.
static b32 pattern_has(const char* p, const char* token) {
    for (; *token; ++p, ++token) {
        if (*p != *token) return 0;
    }
    return 1;
}

// Copies the pattern and replaces each token with its zero-padded field. Tokens are tried in table
// order and are case-sensitive, so "MM" is the month and "mm" the minute. The token length equals
// its width, so p advances by the width.
u64 time_format(const CalendarTime* time, const char* pattern, char* out, u64 size) {
    if (!pattern || !out || size == 0) return 0;
    struct Field {
        const char* token;
        u32 width;
        u32 value;
    };
    const Field fields[] = {
        {"yyyy", 4, time->year}, {"MM", 2, time->month},  {"dd", 2, time->day},
        {"HH", 2, time->hour},   {"mm", 2, time->minute}, {"ss", 2, time->second},
    };
    u64 room = size - 1;
    u64 n = 0;
    const char* p = pattern;
    while (*p && n < room) {
        const Field* hit = nullptr;
        for (const Field& f : fields) {
            if (pattern_has(p, f.token)) {
                hit = &f;
                break;
            }
        }
        if (hit) {
            u32 left = (u32)KX_MIN(room - n, (u64)0xFFFFFFFFu);
            n += format_u64_padded(out + n, left, hit->value, hit->width);
            p += hit->width;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = 0;
    return n;
}

FormatArg fa_time(const CalendarTime* t, const char* pattern) {
    static_assert(sizeof(CalendarTime) == 24, "a CalendarTime fills value, ptr and extra");
    FormatArg a = {};
    a.kind = FORMAT_ARG_TIME;
    const u8* src = (const u8*)t;
    memcpy(&a.value, src, 8);
    memcpy(&a.ptr, src + 8, 8);
    memcpy(&a.extra, src + 16, 8);
    a.pattern = pattern;
    return a;
}

static CalendarTime format_arg_time(const FormatArg* a) {
    CalendarTime t;
    u8* dst = (u8*)&t;
    memcpy(dst, &a->value, 8);
    memcpy(dst + 8, &a->ptr, 8);
    memcpy(dst + 16, &a->extra, 8);
    return t;
}

// Kind 7, the one place reflected values are printed: a fixed StringBuilder laid over `out`
// (`size` bytes with the NUL) receives the type's name (the first field of its TypeDesc), one
// space, then reflect_print_struct(builder, value, type); its fixed mode keeps it within the room.
// An argument without a type prints nothing.
static u64 format_reflected(char* out, u64 size, const FormatArg* a) {
    const TypeDesc* type = (const TypeDesc*)a->ptr;
    if (!type) return 0;
    StringBuilder sb;
    sb_init(&sb, out, size);
    sb_append_cstr(&sb, type->name);
    sb_append_char(&sb, ' ');
    reflect_print_struct(&sb, a->value.p, type);
    return sb.len;
}

// Renders the kinds that go through the 64-byte scratch; returns where their text starts and
// its length. Integers are written at the end of the scratch, so they need no second copy.
static const char* format_scratch_arg(const FormatArg* a, char* scratch, u64* len) {
    char* end = scratch + FORMAT_SCRATCH_BYTES;
    switch (a->kind) {
        case FORMAT_ARG_FLOAT: {
            // Precision 0 means two decimals with zeros dropped, and n means n - 1 decimals with
            // zeros kept: fa_float_prec(1.5, 3) prints "1.500".
            b32 keep = a->precision > 0;
            i32 decimals = keep ? (i32)a->precision - 1 : 2;
            *len = format_double(a->value.f, scratch, decimals, keep);
            return scratch;
        }
        case FORMAT_ARG_INT: {
            i64 v = a->value.i;
            // Negating through u64 gives the magnitude of the most negative i64 without signed
            // overflow.
            char* start = digits_before(v < 0 ? 0 - (u64)v : (u64)v, end);
            if (v < 0) *--start = '-';
            *len = (u64)(end - start);
            return start;
        }
        case FORMAT_ARG_UINT: {
            if (a->width == 0) {
                char* start = digits_before(a->value.u, end);
                *len = (u64)(end - start);
                return start;
            }
            // A width past the scratch would leave no room for the digits themselves.
            u32 width = KX_MIN((u32)a->width, (u32)FORMAT_SCRATCH_BYTES);
            *len = format_u64_padded(scratch, FORMAT_SCRATCH_BYTES, a->value.u, width);
            return scratch;
        }
        case FORMAT_ARG_CHAR:
            scratch[0] = (char)a->value.raw[0];
            *len = 1;
            return scratch;
        case FORMAT_ARG_HEX: *len = format_hex(a->value.u, a->width, scratch); return scratch;
        case FORMAT_ARG_BYTES: *len = format_bytes(a->value.u, scratch); return scratch;
        // Unknown kinds render nothing but still use up their "%".
        default: *len = 0; return scratch;
    }
}

// Returns the bytes written, without the NUL. `truncated` is set when an argument was cut or
// format text was left unread. Example: size 4, "ab%" and fa_u32(123) write "ab1" and report
// truncation.
u64 format_text(char* out, u64 size, const char* fmt, const FormatArgList* args, i32* truncated) {
    if (truncated) *truncated = 0;
    if (!out || !fmt || size == 0) return 0;
    const FormatArg* list = args ? args->args : nullptr;
    u32 arg_count = list ? args->count : 0;
    u32 next_arg = 0;
    u64 room = size - 1;
    u64 pos = 0;
    b32 cut = 0;
    const char* f = fmt;
    while (*f && pos < room) {
        if (*f != '%' || next_arg >= arg_count) {
            out[pos++] = *f++;
            continue;
        }
        ++f;
        const FormatArg* a = &list[next_arg++];
        const char* src = nullptr;
        u64 len = 0;
        char scratch[FORMAT_SCRATCH_BYTES];
        switch (a->kind) {
            case FORMAT_ARG_CSTR: {
                const char* s = a->value.cstr ? a->value.cstr : k_null_text;
                while (*s && pos < room) out[pos++] = *s++;
                if (*s) cut = 1;
                continue;
            }
            case FORMAT_ARG_STR:
                src = a->ptr ? (const char*)a->ptr : k_null_text;
                // A counted string takes the low 32 bits of value.u as its length; a null pointer
                // prints "(null)".
                len = a->ptr ? (u32)a->value.u : sizeof(k_null_text) - 1;
                break;
            case FORMAT_ARG_REFLECT:
            case FORMAT_ARG_TIME: {
                // These kinds write directly into out and are given left + 1 bytes, so their own
                // NUL lands at most on the buffer's last byte. A result that fills all `left`
                // bytes counts as cut.
                u64 left = room - pos;
                u64 n;
                if (a->kind == FORMAT_ARG_TIME) {
                    CalendarTime t = format_arg_time(a);
                    n = time_format(&t, a->pattern, out + pos, left + 1);
                } else {
                    n = format_reflected(out + pos, left + 1, a);
                }
                if (n >= left) cut = 1;
                pos += n;
                continue;
            }
            default:
                src = format_scratch_arg(a, scratch, &len);
                break;
        }
        u64 n = KX_MIN(len, room - pos);
        if (n < len) cut = 1;
        memcpy(out + pos, src, n);
        pos += n;
    }
    if (*f) cut = 1;
    out[pos] = 0;
    if (truncated && cut) *truncated = 1;
    return pos;
}

u64 format_text_simple(char* out, u64 size, const char* fmt, const FormatArgList* args) {
    return format_text(out, size, fmt, args, nullptr);
}
