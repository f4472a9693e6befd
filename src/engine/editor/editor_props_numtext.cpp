// Numbers of the number cells: text of a number, typed text back into it, drag scaling and ranges.
// Nothing here declares UI: the typed-text fuzz target links it alone.
#include <math.h>

#include <string.h>

#include "engine/editor/editor_props.h"
#include "lib/string_builder.h"

// Converts the ten number formats to text and back, and applies drags and ranges to them, without
// touching UI. editor_number_get reads any format as f64, and editor_number_store writes an f64
// back, truncating and saturating integers. Parse and format turn typed text into a value and a
// value into text. editor_number_drag_start must come before editor_number_drag: it records the
// start value that scales each later delta in EditorWidgetState, and integer drags accumulate
// fractional steps in drag_carry. editor_number_set_clamped applies a range;
// editor_number_out_of_range only reports.
static b32 editor_props_numtext_is_float(u32 format) { return format <= EDITOR_NUM_F64; }
static b32 editor_props_numtext_is_signed(u32 format) { return format >= EDITOR_NUM_I8 && format <= EDITOR_NUM_I64; }

// A null pointer or an unknown format reads as 0. I64 and U64 values beyond 2^53 come back
// rounded, since f64 has a 53-bit significand.
f64 editor_number_get(const void* v, u32 format) {
    if (!v) return 0.0;
    switch (format) {
        case EDITOR_NUM_F32: return (f64)*(const f32*)v;
        case EDITOR_NUM_F64: return *(const f64*)v;
        case EDITOR_NUM_I8: return (f64)*(const i8*)v;
        case EDITOR_NUM_I16: return (f64)*(const i16*)v;
        case EDITOR_NUM_I32: return (f64)*(const i32*)v;
        case EDITOR_NUM_I64: return (f64)*(const i64*)v;
        case EDITOR_NUM_U8: return (f64)*(const u8*)v;
        case EDITOR_NUM_U16: return (f64)*(const u16*)v;
        case EDITOR_NUM_U32: return (f64)*(const u32*)v;
        case EDITOR_NUM_U64: return (f64)*(const u64*)v;
        default: return 0.0;
    }
}

// The format's smallest and largest value as f64 (integers only).
static void editor_number_limits(u32 format, f64* lo, f64* hi) {
    switch (format) {
        case EDITOR_NUM_I8: *lo = -128.0; *hi = 127.0; return;
        case EDITOR_NUM_I16: *lo = -32768.0; *hi = 32767.0; return;
        case EDITOR_NUM_I32: *lo = -2147483648.0; *hi = 2147483647.0; return;
        case EDITOR_NUM_I64: *lo = -9223372036854775808.0; *hi = 9223372036854775807.0; return;
        case EDITOR_NUM_U8: *lo = 0; *hi = 255.0; return;
        case EDITOR_NUM_U16: *lo = 0; *hi = 65535.0; return;
        case EDITOR_NUM_U32: *lo = 0; *hi = 4294967295.0; return;
        default: *lo = 0; *hi = 18446744073709551615.0; return;
    }
}

// Stores v in the value's width: floats as they are; integers truncated towards zero and saturated
// to the type (a cast of an out-of-range double is undefined).
static void editor_number_store(void* v, u32 format, f64 x) {
    if (format == EDITOR_NUM_F32) {
        *(f32*)v = (f32)x;
        return;
    }
    if (format == EDITOR_NUM_F64) {
        *(f64*)v = x;
        return;
    }
    // NaN is the only value that differs from itself; it is stored as 0 in integer formats.
    if (x != x) x = 0.0;
    f64 lo, hi;
    editor_number_limits(format, &lo, &hi);
    // For example, -2.7 becomes -2 in I32, and 300.9 in U8 becomes 300 and then saturates to 255.
    x = trunc(x);
    if (x < lo) x = lo;
    // As doubles, the I64 and U64 upper limits round up to 2^63 and 2^64, which are one past the
    // types' maximums, so a value at or above them is stored as the exact maximum instead of going
    // through an out-of-range cast.
    if (format == EDITOR_NUM_I64 && x >= 9223372036854775807.0) {
        *(i64*)v = INT64_MAX;
        return;
    }
    if (format == EDITOR_NUM_U64 && x >= 18446744073709551615.0) {
        *(u64*)v = UINT64_MAX;
        return;
    }
    if (x > hi) x = hi;
    switch (format) {
        case EDITOR_NUM_I8: *(i8*)v = (i8)x; break;
        case EDITOR_NUM_I16: *(i16*)v = (i16)x; break;
        case EDITOR_NUM_I32: *(i32*)v = (i32)x; break;
        case EDITOR_NUM_I64: *(i64*)v = (i64)x; break;
        case EDITOR_NUM_U8: *(u8*)v = (u8)x; break;
        case EDITOR_NUM_U16: *(u16*)v = (u16)x; break;
        case EDITOR_NUM_U32: *(u32*)v = (u32)x; break;
        case EDITOR_NUM_U64: *(u64*)v = (u64)x; break;
        default: break;
    }
}

void editor_number_set_clamped(void* v, u32 format, f64 low, f64 high) {
    if (!v || format > EDITOR_NUM_U64) return;
    f64 x = editor_number_get(v, format);
    // The value goes through f64, so large 64-bit integers can come back rounded. When low > high
    // the result is high; for example, 12 with a range of 0..10 becomes 10.
    x = KX_MIN(KX_MAX(x, low), high);
    editor_number_store(v, format, x);
}

void editor_number_trim(StringBuilder* sb) {
    if (!sb || !sb->buf) return;
    b32 dot = 0;
    for (u64 i = 0; i < sb->len; ++i) dot |= sb->buf[i] == '.';
    // Zeros are stripped only after a point, so "100" stays as it is, while "1.500" becomes "1.5"
    // and "2.000" becomes "2".
    if (dot) {
        while (sb->len > 0 && sb->buf[sb->len - 1] == '0') --sb->len;
        if (sb->len > 0 && sb->buf[sb->len - 1] == '.') --sb->len;
    }
    // A negative value that rounds to nothing, such as "-0.000", trims to "-0" and is shown as
    // "0".
    if (sb->len == 2 && sb->buf[0] == '-' && sb->buf[1] == '0') sb->len = 1, sb->buf[0] = '0';
    sb->buf[sb->len] = 0;
}

u32 editor_number_format(char* out, u32 cap, const void* v, u32 format, u32 decimals) {
    if (!out || cap == 0) return 0;
    StringBuilder sb;
    sb_init(&sb, out, cap);
    if (!v || format > EDITOR_NUM_U64) {
        out[0] = 0;
        return 0;
    }
    if (editor_props_numtext_is_float(format)) {
        sb_append_float(&sb, editor_number_get(v, format), decimals);
        editor_number_trim(&sb);
    } else if (editor_props_numtext_is_signed(format)) {
        i64 x = format == EDITOR_NUM_I8 ? *(const i8*)v
                : format == EDITOR_NUM_I16 ? *(const i16*)v
                : format == EDITOR_NUM_I32 ? *(const i32*)v
                                           : *(const i64*)v;
        if (x < 0) sb_append_char(&sb, '-');
        // Negation is done in unsigned arithmetic, so INT64_MIN gives 9223372036854775808 without
        // signed overflow.
        sb_append_uint(&sb, x < 0 ? (u64)0 - (u64)x : (u64)x);
    } else {
        u64 x = format == EDITOR_NUM_U8 ? *(const u8*)v
                : format == EDITOR_NUM_U16 ? *(const u16*)v
                : format == EDITOR_NUM_U32 ? *(const u32*)v
                                           : *(const u64*)v;
        sb_append_uint(&sb, x);
    }
    return (u32)sb.len;
}

// Decimal digits with an optional sign into a magnitude; 0 on no digit, a stray byte or overflow.
static b32 editor_parse_magnitude(const char* s, u32 n, b32* negative, u64* out) {
    u32 i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    *negative = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
    if (i >= n) return 0;
    u64 m = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        u64 d = (u64)(s[i] - '0');
        // Rejects the digit before m * 10 + d could pass UINT64_MAX.
        if (m > (UINT64_MAX - d) / 10) return 0;
        m = m * 10 + d;
    }
    *out = m;
    return 1;
}

u32 editor_number_parse(void* v, u32 format, const char* text, u32 n) {
    if (!v || !text || format > EDITOR_NUM_U64) return 0;
    if (editor_props_numtext_is_float(format)) {
        // A float needs a digit; parse_double reads sign, point and exponent.
        b32 digit = 0;
        // A digit anywhere is enough here; rejecting anything else is left to parse_double and the
        // NaN check.
        for (u32 i = 0; i < n; ++i) digit |= text[i] >= '0' && text[i] <= '9';
        if (!digit) return 0;
        f64 x = parse_double(text, n);
        if (x != x) return 0;
        if (format == EDITOR_NUM_F32) {
            // A magnitude above the largest f32 is rejected rather than stored as infinity.
            if (fabs(x) > 3.4028234663852886e38) return 0;
            *(f32*)v = (f32)x;
        } else {
            *(f64*)v = x;
        }
        return 1;
    }
    b32 negative = 0;
    u64 m = 0;
    if (!editor_parse_magnitude(text, n, &negative, &m)) return 0;
    if (editor_props_numtext_is_signed(format)) {
        f64 lo, hi;
        editor_number_limits(format, &lo, &hi);
        // (u64)hi cannot serve for I64, because hi there is 2^63, one too large. For I8 the bounds
        // are 127 and 128, so "-128" parses and "128" is rejected.
        u64 max_pos = format == EDITOR_NUM_I64 ? (u64)INT64_MAX : (u64)hi;
        u64 max_neg = format == EDITOR_NUM_I64 ? (u64)INT64_MAX + 1 : (u64)(-lo);
        if (negative ? m > max_neg : m > max_pos) return 0;
        i64 x = negative ? (i64)((u64)0 - m) : (i64)m;
        switch (format) {
            case EDITOR_NUM_I8: *(i8*)v = (i8)x; break;
            case EDITOR_NUM_I16: *(i16*)v = (i16)x; break;
            case EDITOR_NUM_I32: *(i32*)v = (i32)x; break;
            default: *(i64*)v = x; break;
        }
        return 1;
    }
    // "-0" is accepted as 0 in an unsigned format, while "-1" is rejected.
    if (negative && m != 0) return 0;
    u64 max = format == EDITOR_NUM_U8 ? 0xFFu : format == EDITOR_NUM_U16 ? 0xFFFFu : format == EDITOR_NUM_U32 ? 0xFFFFFFFFu : UINT64_MAX;
    if (m > max) return 0;
    switch (format) {
        case EDITOR_NUM_U8: *(u8*)v = (u8)m; break;
        case EDITOR_NUM_U16: *(u16*)v = (u16)m; break;
        case EDITOR_NUM_U32: *(u32*)v = (u32)m; break;
        default: *(u64*)v = m; break;
    }
    return 1;
}

void editor_number_drag_start(EditorWidgetState* w, const EditorNumberField* f) {
    if (!w || !f) return;
    w->drag_start = editor_number_get(f->value, f->format);
    w->drag_total = 0.0f;
    w->drag_sign = 0;
    w->drag_carry = 0.0f;
}

u32 editor_number_drag(EditorWidgetState* w, const EditorNumberField* f, f32 dx) {
    if (!f || !f->value || f->format > EDITOR_NUM_U64) return 0;
    if (f->has_range) {
        // With a range, 180 units of dx cover the whole range; for example, range 0..90 and dx 2
        // add 1. The result is then clamped.
        f64 x = editor_number_get(f->value, f->format) + (f->max - f->min) * (f64)dx / 180.0;
        editor_number_store(f->value, f->format, x);
        editor_number_set_clamped(f->value, f->format, f->min, f->max);
        return 1;
    }
    if (dx == 0.0f || !w) return 1;
    if (editor_props_numtext_is_float(f->format)) {
        // A float's step follows the magnitude the drag started from, with a floor of 0.1; for
        // example, a start of 10 and a dx of 4 add 0.2.
        f64 scale = KX_MAX(fabs(w->drag_start), 0.1);
        f64 x = editor_number_get(f->value, f->format) + scale * (f64)dx * (f64)0.005f;
        editor_number_store(f->value, f->format, x);
    } else {
        // Integers accumulate fractional steps in drag_carry and apply only whole ones; for
        // example, a start of 20 gives 0.1 per unit of dx, so 10 units add 1, while a start of 0
        // needs 200 units per step.
        w->drag_carry += dx * 0.005f * (f32)KX_MAX(fabs(w->drag_start), 1.0);
        f32 whole = truncf(w->drag_carry);
        if (whole != 0.0f) {
            w->drag_carry -= whole;
            editor_number_store(f->value, f->format, editor_number_get(f->value, f->format) + (f64)whole);
        }
    }
    w->drag_total += dx;
    // The sign is fixed by the first nonzero total and kept for the rest of the drag, which is why
    // the fill offset keeps its side.
    if (w->drag_sign == 0 && w->drag_total != 0.0f) w->drag_sign = w->drag_total > 0.0f ? 1 : -1;
    w->drag_total = KX_MIN(KX_MAX(w->drag_total, -900.0f), 900.0f);
    return 1;
}

u32 editor_number_out_of_range(const EditorNumberField* f) {
    if (!f || !f->has_range || !f->value) return 0;
    f64 x = editor_number_get(f->value, f->format);
    return x < f->min || x > f->max ? 1u : 0u;
}

