// The "%" formatter: every "%" in a format consumes the next typed argument (FormatArg).
//
// Formats carry no conversion letters: the argument record says how its value is written. The
// formatter writes into a caller buffer of `size` bytes, never past it, always NUL-terminates, and
// allocates nothing (it runs inside the logger's lock and in crash handling). "%%" is two
// placeholders, not an escape; a "%" past the last argument is printed unchanged.
// Also here: number-to-text routines shared with the string builder, and calendar routines.
#pragma once
#include "lib/base.h"

struct TypeDesc;

enum FormatArgKind {
    FORMAT_ARG_FLOAT = 0,
    FORMAT_ARG_INT = 1,
    FORMAT_ARG_UINT = 2,
    FORMAT_ARG_CHAR = 3,
    FORMAT_ARG_CSTR = 4,
    FORMAT_ARG_HEX = 5,
    FORMAT_ARG_STR = 6,
    FORMAT_ARG_REFLECT = 7,
    FORMAT_ARG_TIME = 8,
    FORMAT_ARG_BYTES = 9,
};

struct CalendarTime {
    u32 year, month, day, hour, minute, second;
};

struct FormatArg {
    i32 kind;
    u8 precision;  // kind 0: 0 = two decimals, trailing zeros dropped; n > 0 = n - 1 decimals, zeros kept
    u8 width;      // kinds 2 and 5: minimum digit count, zero-filled
    union {
        f64 f;
        i64 i;
        u64 u;
        const char* cstr;
        const void* p;
        u8 raw[8];
    } value;
    const void* ptr;     // kind 6: characters; kind 7: the TypeDesc; kind 8: CalendarTime bytes 8-15
    u64 extra;           // kind 8: CalendarTime bytes 16-23
    const char* pattern; // kind 8: date/time pattern
};

struct FormatArgList {
    const FormatArg* args;  // null means no arguments
    u8 count;
};

u64 format_text(char* out, u64 size, const char* fmt, const FormatArgList* args, i32* truncated);
u64 format_text_simple(char* out, u64 size, const char* fmt, const FormatArgList* args);
u32 format_double(f64 value, char* out, i32 decimals, b32 keep_zeros);  // out holds >= 40 bytes
u32 format_u64(u64 value, char* out);                                   // out holds >= 21 bytes
u32 format_u64_padded(char* out, u32 room, u64 value, u32 width);
CalendarTime* time_to_calendar(CalendarTime* out, u64 ms);
u64 time_format(const CalendarTime* time, const char* pattern, char* out, u64 size);

// Argument constructors.
static inline FormatArg fa_f64(f64 v) { FormatArg a = {}; a.kind = FORMAT_ARG_FLOAT; a.value.f = v; return a; }
static inline FormatArg fa_f32(f32 v) { return fa_f64((f64)v); }
static inline FormatArg fa_float_prec(f64 v, u8 decimals) { FormatArg a = fa_f64(v); a.precision = (u8)(decimals + 1); return a; }
static inline FormatArg fa_i64(i64 v) { FormatArg a = {}; a.kind = FORMAT_ARG_INT; a.value.i = v; return a; }
static inline FormatArg fa_i32(i32 v) { return fa_i64(v); }
static inline FormatArg fa_u64(u64 v) { FormatArg a = {}; a.kind = FORMAT_ARG_UINT; a.value.u = v; return a; }
static inline FormatArg fa_u32(u32 v) { return fa_u64(v); }
static inline FormatArg fa_uint_width(u64 v, u8 width) { FormatArg a = fa_u64(v); a.width = width; return a; }
static inline FormatArg fa_char(char c) { FormatArg a = {}; a.kind = FORMAT_ARG_CHAR; a.value.u = (u8)c; return a; }
static inline FormatArg fa_cstr(const char* s) { FormatArg a = {}; a.kind = FORMAT_ARG_CSTR; a.value.cstr = s; return a; }
static inline FormatArg fa_hex(u64 v) { FormatArg a = {}; a.kind = FORMAT_ARG_HEX; a.value.u = v; return a; }
static inline FormatArg fa_hex_width(u64 v, u8 width) { FormatArg a = fa_hex(v); a.width = width; return a; }
static inline FormatArg fa_str(const char* p, u32 len) { FormatArg a = {}; a.kind = FORMAT_ARG_STR; a.value.u = len; a.ptr = p; return a; }
static inline FormatArg fa_reflect(const void* value, const TypeDesc* type) { FormatArg a = {}; a.kind = FORMAT_ARG_REFLECT; a.value.p = value; a.ptr = type; return a; }
static inline FormatArg fa_bytes(u64 v) { FormatArg a = {}; a.kind = FORMAT_ARG_BYTES; a.value.u = v; return a; }
FormatArg fa_time(const CalendarTime* t, const char* pattern);

// Builds a FormatArgList named `list` from the arguments that follow (zero or more).
#define KX_FORMAT_ARGS(list, ...)                                                    \
    const FormatArg list##_items_[] = {FormatArg{}, __VA_ARGS__};                  \
    const FormatArgList list = {list##_items_ + 1, (u8)(KX_ARRAY_COUNT(list##_items_) - 1)}
