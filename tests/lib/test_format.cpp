// The "%" formatter: every argument kind, truncation, number text and calendar routines.
#include "lib/format.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Holds the result of one format_text call: the text up to the returned length, that length, and
// the truncation flag.
struct Formatted {
    std::string text;
    u64 length;
    i32 truncated;
};

Formatted fmt_with(const char* fmt, const std::vector<FormatArg>& args, u64 size = 512) {
    // The buffer is one byte longer than size and pre-filled with '#'. That extra byte must
    // survive, which proves the formatter never writes at or past size. The byte at the returned
    // length must be the NUL terminator.
    std::vector<char> out(size + 1, '#');
    // An empty vector passes a null array with a count of 0.
    FormatArgList list = {args.empty() ? nullptr : args.data(), (u8)args.size()};
    Formatted f;
    // Starts at -1, so a call that never sets the flag fails every check against 0 or 1.
    f.truncated = -1;
    f.length = format_text(out.data(), size, fmt, &list, &f.truncated);
    f.text = std::string(out.data(), f.length);
    EXPECT_EQ(out[f.length], 0) << fmt;
    EXPECT_EQ(out[size], '#') << "wrote past size " << size;
    return f;
}

// Builds an argument of any kind; used to feed the formatter kinds it does not know.
FormatArg fa_kind(i32 kind) {
    FormatArg a = {};
    a.kind = kind;
    return a;
}

// Fields are given in the order year, month, day, hour, minute, second.
CalendarTime cal(u32 y, u32 mo, u32 d, u32 h, u32 mi, u32 s) { return CalendarTime{y, mo, d, h, mi, s}; }

TEST(Format, EveryKind) {
    static const CalendarTime t = cal(2024, 5, 1, 9, 3, 7);
    // Each '%' takes the next argument; once the arguments run out, '%' prints as is, as in
    // "a%b%c" with one argument. Unknown kinds, a reflect argument with no type and a time with no
    // pattern print nothing, but they still use up their argument, so the following '%' gets the
    // next one.
    struct Case {
        const char* fmt;
        std::vector<FormatArg> args;
        const char* expected;
    } cases[] = {
        {"a%b%c", {fa_i64(7)}, "a7b%c"},
        {"%", {fa_i64(INT64_MIN)}, "-9223372036854775808"},
        {"%", {fa_i64(INT64_MAX)}, "9223372036854775807"},
        {"%", {fa_i32(-5)}, "-5"},
        {"%", {fa_u64(UINT64_MAX)}, "18446744073709551615"},
        {"%", {fa_uint_width(7, 3)}, "007"},
        {"%", {fa_uint_width(12345, 3)}, "12345"},
        {"%", {fa_uint_width(0, 2)}, "00"},
        {"%", {fa_hex_width(255, 4)}, "00ff"},
        {"%", {fa_hex(0)}, "0"},
        {"%", {fa_hex(UINT64_MAX)}, "ffffffffffffffff"},
        {"0x%", {fa_hex(0xDEADBEEF)}, "0xdeadbeef"},
        {"%", {fa_char('x')}, "x"},
        {"[%]", {fa_char('\xFF')}, "[\xFF]"},
        {"%", {fa_cstr("abc")}, "abc"},
        {"%", {fa_cstr(nullptr)}, "(null)"},
        {"%", {fa_str("abcdef", 3)}, "abc"},
        {"<%>", {fa_str("abc", 0)}, "<>"},
        {"%", {fa_str(nullptr, 4)}, "(null)"},
        {"x%y%", {fa_reflect(&t, nullptr), fa_i64(1)}, "xy1"},
        {"x%y%", {fa_kind(42), fa_i64(1)}, "xy1"},
        {"x%y", {fa_kind(-1)}, "xy"},
        {"logs/session_%.log", {fa_time(&t, "yyyy-MM-dd_HH-mm-ss")}, "logs/session_2024-05-01_09-03-07.log"},
        {"%", {fa_time(&t, nullptr)}, ""},
        {"%%", {fa_i64(1), fa_i64(2)}, "12"},
        {"%/%%", {fa_cstr("dir"), fa_cstr("name"), fa_u32(3)}, "dir/name3"},
        {"100%", {}, "100%"},
        {"% of %: % left", {fa_cstr("hp"), fa_cstr("pod"), fa_f64(12.5)}, "hp of pod: 12.5 left"},
    };
    for (const Case& c : cases) {
        Formatted f = fmt_with(c.fmt, c.args);
        EXPECT_EQ(f.text, c.expected) << c.fmt;
        // No case fills the 512-byte default buffer, so the flag must stay 0.
        EXPECT_EQ(f.truncated, 0) << c.fmt;
    }
}

TEST(Format, StrKindCopiesEmbeddedNuls) {
    Formatted f = fmt_with("[%]", {fa_str("a\0b", 3)});
    EXPECT_EQ(f.text, std::string("[a\0b]", 5));
}

TEST(Format, WidthsAreBounded) {
    // Hexadecimal takes at most 47 leading zeros.
    Formatted hex = fmt_with("%", {fa_hex_width(1, 200)});
    EXPECT_EQ(hex.text, std::string(47, '0') + "1");
    // Decimal stays within 64 characters and keeps its digits.
    Formatted dec = fmt_with("%", {fa_uint_width(5, 200)});
    EXPECT_EQ(dec.text, std::string(63, '0') + "5");
    Formatted wide = fmt_with("%", {fa_uint_width(UINT64_MAX, 64)});
    // Twenty digits plus 44 zeros fill the 64-character limit exactly, so no digit is lost.
    EXPECT_EQ(wide.text, std::string(44, '0') + "18446744073709551615");
}

TEST(Format, Floats) {
    struct Case {
        FormatArg arg;
        // Plain f64 and f32 arguments round to two decimals and drop trailing zeros. A negative
        // value that rounds to zero keeps its sign ("-0"), while negative zero itself prints "0".
        // Precision arguments keep trailing zeros, are capped at 17 decimals, and round halves
        // away from zero: 0.125 gives "0.13" and -2.5 gives "-3". Between 1e15 and 1e20 the output
        // switches to exponent form.
        const char* expected;
    } cases[] = {
        {fa_f64(3.14159), "3.14"},
        {fa_f64(2.5), "2.5"},
        {fa_f64(2.0), "2"},
        {fa_f64(-0.001), "-0"},
        {fa_f64(0.999), "1"},
        {fa_f64(1e15), "1000000000000000"},
        {fa_f64(1e-9), "0"},
        {fa_f64(-0.0), "0"},
        {fa_f64(-1.25), "-1.25"},
        {fa_f64(NAN), "nan"},
        {fa_f64(-NAN), "nan"},
        {fa_f64(INFINITY), "inf"},
        {fa_f64(-INFINITY), "-inf"},
        {fa_f32(0.5f), "0.5"},
        {fa_float_prec(2.0, 2), "2.00"},
        {fa_float_prec(0.125, 2), "0.13"},
        {fa_float_prec(2.5, 0), "3"},
        {fa_float_prec(2.0, 0), "2"},
        {fa_float_prec(-2.5, 0), "-3"},
        {fa_float_prec(0.05, 3), "0.050"},
        {fa_float_prec(1.5, 17), "1.50000000000000000"},
        {fa_float_prec(1.5, 200), "1.50000000000000000"},
        // Past 9e17 the fraction digits give way to the 64-bit guard; zeros still fill them.
        {fa_float_prec(1e18, 2), "1000000000000000000.00"},
        {fa_float_prec(1.5e17, 2), "150000000000000000.00"},
        {fa_f64(1e20), "1e20"},
        {fa_f64(-2.5e30), "-2.5e30"},
    };
    for (const Case& c : cases) {
        Formatted f = fmt_with("%", {c.arg});
        EXPECT_EQ(f.text, c.expected) << c.expected;
    }
}

// Sweeps extreme values, decimal counts out of range and both values of the last flag. Each result
// must be NUL-terminated, shorter than 40 bytes, and must leave byte 40 of the '#'-filled buffer
// alone.
TEST(Format, FormatDoubleStaysWithinFortyBytes) {
    const f64 values[] = {DBL_MAX, -DBL_MAX, 1.8446744073709552e19, -9.2233720368547758e18, 123456789.123456789,
                          DBL_MIN, -DBL_TRUE_MIN, 8.9999999999999e17};
    for (f64 v : values) {
        for (i32 decimals = -3; decimals <= 20; ++decimals) {
            for (b32 keep = 0; keep <= 1; ++keep) {
                char out[48];
                memset(out, '#', sizeof(out));
                u32 n = format_double(v, out, decimals, keep);
                EXPECT_LT(n, 40u) << v << " " << decimals;
                EXPECT_EQ(strlen(out), n) << v;
                EXPECT_EQ(out[40], '#') << v;
            }
        }
    }
    char out[48];
    // The return value is the length without the NUL.
    EXPECT_EQ(format_double(-1.5, out, 1, 0), 4u);
    EXPECT_STREQ(out, "-1.5");
    EXPECT_EQ(format_double(0.25, out, -1, 0), 1u);  // decimals below 0 count as 0; halves go up
    EXPECT_STREQ(out, "0");
}

TEST(Format, ByteSizes) {
    struct Case {
        u64 value;
        // Values below 1024 print in bytes; larger values are divided by 1024 per unit and printed
        // with up to two decimals. The unit is picked before rounding, so 1048575 becomes 1023.999
        // KB, which prints as "1024 KB" rather than "1 MB". GB is the largest unit: UINT64_MAX /
        // 2^30 is just under 2^34 = 17179869184.
        const char* expected;
    } cases[] = {
        {0, "0 B"},
        {1000, "1000 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {KX_MB(1) + KX_KB(512), "1.5 MB"},
        {KX_GB(5), "5 GB"},
        {KX_GB(5) + 1, "5 GB"},
        {UINT64_MAX, "17179869184 GB"},
    };
    for (const Case& c : cases) {
        Formatted f = fmt_with("%", {fa_bytes(c.value)});
        EXPECT_EQ(f.text, c.expected) << c.value;
    }
}

TEST(Format, Truncation) {
    static const CalendarTime t = cal(2024, 5, 1, 9, 3, 7);
    struct Case {
        u64 size;
        const char* fmt;
        std::vector<FormatArg> args;
        const char* expected;
        // Size counts the terminating NUL, so size 1 leaves no room and any non-empty format sets
        // the flag, while size 4 fits "abc" with no truncation. Arguments are cut mid-value, so
        // "-123456" becomes "-12".
        i32 truncated;
    } cases[] = {
        {1, "abc", {}, "", 1},
        {1, "", {}, "", 0},
        {4, "abc", {}, "abc", 0},
        {4, "abcdef", {}, "abc", 1},
        {6, "ab%", {fa_cstr("cdefgh")}, "abcde", 1},
        {6, "ab%", {fa_str("cdefgh", 6)}, "abcde", 1},
        {6, "ab%", {fa_i64(-123456)}, "ab-12", 1},
        {6, "ab%", {fa_cstr("cde")}, "abcde", 0},
        {8, "%", {fa_time(&t, "yyyy-MM-dd")}, "2024-05", 1},
    };
    for (const Case& c : cases) {
        Formatted f = fmt_with(c.fmt, c.args, c.size);
        EXPECT_EQ(f.text, c.expected) << c.fmt << " size " << c.size;
        EXPECT_EQ(f.truncated, c.truncated) << c.fmt << " size " << c.size;
    }
}

TEST(Format, EverySizeIsAPrefixOfTheWholeText) {
    static const CalendarTime t = cal(2025, 3, 7, 9, 5, 2);
    std::vector<FormatArg> args = {fa_cstr("pod"), fa_i64(-42), fa_hex_width(0xab, 4), fa_f64(2.75),
                                   fa_bytes(1536), fa_time(&t, "yyyyMMdd_HHmmss"), fa_str("xyz", 3)};
    const char* fmt = "[%] % 0x% %; % @% %.";
    const std::string whole = fmt_with(fmt, args).text;
    EXPECT_EQ(whole, "[pod] -42 0x00ab 2.75; 1.5 KB @20250307_090502 xyz.");
    // For every size from 1 to two past the full length, the output must be exactly the first size
    // - 1 characters of the full text. The flag must be 1 just when fewer characters than the full
    // text fit.
    for (u64 size = 1; size <= whole.size() + 2; ++size) {
        Formatted f = fmt_with(fmt, args, size);
        u64 room = size - 1;
        EXPECT_EQ(f.text, whole.substr(0, KX_MIN(room, (u64)whole.size()))) << size;
        EXPECT_EQ(f.truncated, room < whole.size() ? 1 : 0) << size;
    }
}

TEST(Format, RefusesMissingBuffers) {
    char out[8];
    memset(out, '#', sizeof(out));
    i32 truncated = 7;
    // With size 0 nothing is written, yet the flag is still cleared to 0. A null buffer or a null
    // format also returns 0.
    EXPECT_EQ(format_text(out, 0, "abc", nullptr, &truncated), 0u);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(format_text(nullptr, 8, "abc", nullptr, nullptr), 0u);
    EXPECT_EQ(format_text(out, 8, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(out[0], '#');
    // A null list means no arguments: every '%' is printed.
    EXPECT_EQ(format_text_simple(out, 8, "a%b", nullptr), 3u);
    EXPECT_STREQ(out, "a%b");
}

TEST(Format, DecimalDigits) {
    char out[32];
    // format_u64 returns the digit count and also writes a NUL after the digits.
    EXPECT_EQ(format_u64(0, out), 1u);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(format_u64(UINT64_MAX, out), 20u);
    EXPECT_STREQ(out, "18446744073709551615");

    struct Case {
        u32 room;
        u64 value;
        u32 width;
        const char* expected;
    } cases[] = {
        {10, 7, 3, "007"}, {10, 12345, 3, "12345"}, {2, 7, 4, "00"}, {4, 12345, 0, "1234"}, {10, 0, 0, "0"}, {0, 5, 2, ""},
    };
    for (const Case& c : cases) {
        memset(out, '#', sizeof(out));
        u32 n = format_u64_padded(out, c.room, c.value, c.width);
        EXPECT_EQ(std::string(out, n), c.expected) << c.value;
        EXPECT_EQ(out[n], '#') << "no NUL is written";
    }
}

TEST(Format, MillisecondsToCalendar) {
    struct Case {
        u64 ms;
        // Converts milliseconds since the Unix epoch to calendar fields. The cases cover the leap
        // day of a century year divisible by 400 and the day after it, and milliseconds that are
        // dropped rather than rounded (1714554187999 keeps second 7). They also cover
        // 4294967296000, which is 2^32 seconds and so needs more than 32 bits of seconds.
        CalendarTime expected;
    } cases[] = {
        {0, cal(1970, 1, 1, 0, 0, 0)},
        {951782400000ull, cal(2000, 2, 29, 0, 0, 0)},
        {951782400000ull + 86400000ull, cal(2000, 3, 1, 0, 0, 0)},
        {1714554187999ull, cal(2024, 5, 1, 9, 3, 7)},
        {1741338302000ull, cal(2025, 3, 7, 9, 5, 2)},
        {12622780799000ull, cal(2369, 12, 31, 23, 59, 59)},
        {4294967296000ull, cal(2106, 2, 7, 6, 28, 16)},
    };
    for (const Case& c : cases) {
        CalendarTime t;
        // The call returns the pointer it was given. memcmp compares all 24 bytes of the struct.
        EXPECT_EQ(time_to_calendar(&t, c.ms), &t);
        EXPECT_EQ(memcmp(&t, &c.expected, sizeof(t)), 0)
            << c.ms << " -> " << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second;
    }
}

TEST(Format, CalendarPatterns) {
    const CalendarTime t = cal(2025, 3, 7, 9, 5, 2);
    struct Case {
        const char* pattern;
        u64 size;
        // Only the four-letter token yyyy and the two-letter tokens MM, dd, HH, mm and ss expand.
        // Shorter runs stay literal, and a fifth y is left over as text. Size counts the NUL, and
        // a token is cut mid-field when it does not fit, so size 3 gives "20".
        const char* expected;
    } cases[] = {
        {"yyyy-MM-dd_HH-mm-ss", 64, "2025-03-07_09-05-02"},
        {"yyyyMMdd_HHmmss", 64, "20250307_090502"},
        {"y-M", 64, "y-M"},
        {"yy yyy yyyyy", 64, "yy yyy 2025y"},
        {"d H m s", 64, "d H m s"},
        {"yyyyMMdd", 5, "2025"},
        {"yyyyMMdd", 3, "20"},
        {"MM", 1, ""},
        {"", 8, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        memset(out, '#', sizeof(out));
        u64 n = time_format(&t, c.pattern, out, c.size);
        EXPECT_EQ(n, strlen(c.expected)) << c.pattern;
        EXPECT_STREQ(out, c.expected) << c.pattern;
    }
    // Fields are zero-padded to their token width, so year 12 prints as "0012".
    CalendarTime early = cal(12, 1, 2, 3, 4, 5);
    char out[32];
    time_format(&early, "yyyy-MM-dd", out, sizeof(out));
    EXPECT_STREQ(out, "0012-01-02");

    // A null pattern, a null output or size 0 returns 0; the '#' left at out[0] shows nothing was
    // written.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(time_format(&t, nullptr, out, 8), 0u);
    EXPECT_EQ(time_format(&t, "yyyy", nullptr, 8), 0u);
    EXPECT_EQ(time_format(&t, "yyyy", out, 0), 0u);
    EXPECT_EQ(out[0], '#');
}

TEST(Format, TimeArgumentCarriesTheWholeCalendarTime) {
    // Each field holds a different value, so a field that is dropped, swapped or shortened breaks
    // the byte comparison.
    const CalendarTime t = cal(0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4, 0xD1D2D3D4, 0xE1E2E3E4, 0xF1F2F3F4);
    FormatArg a = fa_time(&t, "yyyy");
    EXPECT_EQ(a.kind, FORMAT_ARG_TIME);
    EXPECT_STREQ(a.pattern, "yyyy");
    u8 bytes[24];
    // fa_time copies the 24-byte CalendarTime across value, ptr and extra, 8 bytes each, in field
    // order.
    memcpy(bytes, &a.value, 8);
    memcpy(bytes + 8, &a.ptr, 8);
    memcpy(bytes + 16, &a.extra, 8);
    EXPECT_EQ(memcmp(bytes, &t, 24), 0);
}

}  // namespace
