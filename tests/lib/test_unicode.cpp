/*
 * Pins the behaviour of the UTF-8 and UTF-16 helpers: conversion in both directions with
 * replacement of malformed input, single code point decode and encode, counting, boundary search,
 * cutting to a byte budget, mapping positions between byte offsets and UTF-16 unit indexes, a
 * streaming surrogate decoder, and CJK classification with line-break rules. The conversions run
 * through two helpers that fill the output past its capacity with a fixed pattern. Each test can
 * then check both the count a converter returns and that nothing was written beyond what fit. The
 * converters report the full size needed even when the buffer is too small.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lib/unicode.h"

namespace {

// Runs utf16_to_utf8 into cap bytes plus four 0xAA bytes and returns the whole buffer, so a caller
// can read out[n] for any n up to cap + 3 and see whether the converter wrote there. needed gets
// the converter's return value, which the tests treat as the full encoded size, not the bytes
// written.
std::vector<u8> to_utf8(const std::vector<u16>& units, u32 cap, u32* needed) {
    std::vector<u8> out(cap + 4, 0xAA);  // guard bytes past the capacity
    *needed = utf16_to_utf8(units.data(), (u32)units.size(), (char*)out.data(), cap);
    return out;
}

// Same as to_utf8 in the other direction, with two 0xAAAA units; with cap 0, out[0] is already a
// guard unit.
std::vector<u16> to_utf16(const std::vector<u8>& bytes, u32 cap, u32* needed) {
    std::vector<u16> out(cap + 2, 0xAAAA);
    *needed = utf8_to_utf16((const char*)bytes.data(), (u32)bytes.size(), out.data(), cap);
    return out;
}

}  // namespace

// Each lone or unpaired surrogate becomes one U+FFFD (EF BF BD), and conversion resumes at the
// next unit. In the fifth case the first D83D is replaced while the second pairs with DE00.
// Capacity 16 exceeds every expected output, so needed equals the bytes written here.
TEST(Unicode, Utf16ToUtf8Cases) {
    struct Case { std::vector<u16> in; std::vector<u8> out; } cases[] = {
        {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
        {{0xDC00}, {0xEF, 0xBF, 0xBD}},
        {{0xD83D, 0x0041}, {0xEF, 0xBF, 0xBD, 0x41}},
        {{0x0041, 0xD83D}, {0x41, 0xEF, 0xBF, 0xBD}},                    // high surrogate last
        {{0xD83D, 0xD83D, 0xDE00}, {0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},  // second high pairs
        {{0x0024, 0x00E9, 0x20AC, 0xFFFF}, {0x24, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBF}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        u32 needed = 0;
        std::vector<u8> out = to_utf8(c.in, 16, &needed);
        ASSERT_EQ(needed, c.out.size());
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + needed), c.out);
        // The output is not NUL-terminated: the byte at index needed keeps its guard value.
        EXPECT_EQ(out[needed], 0xAA) << "no NUL is written";
    }
}

// needed stays 6 whatever the capacity, so a first call with cap 0 can size the buffer.
TEST(Unicode, Utf16ToUtf8StopsAtTheFirstCodePointThatDoesNotFit) {
    // "a", U+1F600, "b": needs 6 bytes.
    std::vector<u16> text = {0x61, 0xD83D, 0xDE00, 0x62};
    u32 needed = 0;
    std::vector<u8> none = to_utf8(text, 0, &needed);
    EXPECT_EQ(needed, 6u);
    EXPECT_EQ(none[0], 0xAA);

    // Room for "a" and 2 more bytes: the emoji does not fit, and "b" must not be written after it.
    std::vector<u8> part = to_utf8(text, 3, &needed);
    EXPECT_EQ(needed, 6u);
    EXPECT_EQ(part[0], 0x61);
    // Bytes 1 to 3 keep the guard value, so not even the lead byte of the emoji is written.
    EXPECT_EQ(part[1], 0xAA);
    EXPECT_EQ(part[2], 0xAA);
    EXPECT_EQ(part[3], 0xAA);
}

// Malformed input gives one U+FFFD per byte that cannot start a valid sequence, so C0 80 gives two
// and ED A0 80 gives three. The last valid case ends in F4 8F BF BF, which is U+10FFFF and becomes
// the pair DBFF DFFF.
TEST(Unicode, Utf8ToUtf16Cases) {
    struct Case { std::vector<u8> in; std::vector<u16> out; } cases[] = {
        {{0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {{0xC0, 0x80}, {0xFFFD, 0xFFFD}},                // overlong: each byte invalid
        {{0xED, 0xA0, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
        {{0xF4, 0x90, 0x80, 0x80}, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above 0x10FFFF
        {{0xE2, 0x82}, {0xFFFD, 0xFFFD}},                // cut at the end of the text
        {{0xE2, 0x41, 0xAC}, {0xFFFD, 0x41, 0xFFFD}},    // bad continuation resumes at the next byte
        {{0x41, 0xC3, 0xA9, 0xF4, 0x8F, 0xBF, 0xBF}, {0x41, 0xE9, 0xDBFF, 0xDFFF}},
        {{0xFF, 0xF8}, {0xFFFD, 0xFFFD}},
    };
    for (const Case& c : cases) {
        u32 needed = 0;
        // Capacity 8 fits every expected output, so only the content and needed are checked.
        std::vector<u16> out = to_utf16(c.in, 8, &needed);
        ASSERT_EQ(needed, c.out.size());
        EXPECT_EQ(std::vector<u16>(out.begin(), out.begin() + needed), c.out);
    }
}

// Unlike the UTF-8 direction, a code point can be split at the capacity here. With room for one
// unit, the high surrogate D83D is written and the low one is not, while needed still reports 2.
TEST(Unicode, Utf8ToUtf16CutsAPairAtTheCapacity) {
    u32 needed = 0;
    std::vector<u16> out = to_utf16({0xF0, 0x9F, 0x98, 0x80}, 1, &needed);
    EXPECT_EQ(needed, 2u);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xAAAA);

    // A zero capacity writes nothing and still reports the two units needed.
    std::vector<u16> none = to_utf16({0x41, 0x42}, 0, &needed);
    EXPECT_EQ(needed, 2u);
    EXPECT_EQ(none[0], 0xAAAA);
}

// utf8_decode_at returns the bytes consumed and stores the code point. An invalid, stray,
// truncated or out-of-range position consumes exactly one byte and yields UTF8_INVALID, so a scan
// that adds the length always advances. E0 9F BF would decode to 0x7FF, which fits in two bytes,
// so it is rejected as overlong.
TEST(Unicode, DecodeAt) {
    struct Case { std::vector<u8> text; u32 pos; u32 cp; u32 len; } cases[] = {
        {{0x41}, 0, 0x41, 1},
        {{0xC3, 0xA9}, 0, 0xE9, 2},
        {{0xE0, 0xA0, 0x80}, 0, 0x800, 3},           // smallest 3-byte value
        {{0xEF, 0xBF, 0xBF}, 0, 0xFFFF, 3},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, 0x10FFFF, 4},
        {{0xED, 0xA0, 0x80}, 0, UTF8_INVALID, 1},    // encoded surrogate
        {{0xE0, 0x9F, 0xBF}, 0, UTF8_INVALID, 1},    // overlong 3-byte
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0, UTF8_INVALID, 1},
        {{0xC3, 0xA9}, 1, UTF8_INVALID, 1},          // stray continuation byte
        {{0xC3, 0xA9}, 2, UTF8_INVALID, 1},          // at the end
        {{0xC3, 0xA9}, 9, UTF8_INVALID, 1},          // past the end
    };
    for (const Case& c : cases) {
        u32 cp = 0;
        EXPECT_EQ(utf8_decode_at((const char*)c.text.data(), (u32)c.text.size(), c.pos, &cp), c.len);
        EXPECT_EQ(cp, c.cp) << std::hex << (unsigned)c.text[0] << " at " << c.pos;
    }
}

// The return value is the byte count written. Surrogates D800 to DFFF and values above 0x10FFFF
// return 0. Each length boundary is checked on both sides; for example, 0x7FF is the last 2-byte
// value and 0x800 the first 3-byte one.
TEST(Unicode, EncodeCodepoint) {
    struct Case { u32 cp; std::vector<u8> bytes; } cases[] = {
        {0x00, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0xD7FF, {0xED, 0x9F, 0xBF}},
        {0xD800, {}},
        {0xDFFF, {}},
        {0xE000, {0xEE, 0x80, 0x80}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x110000, {}},
        {0xFFFFFFFF, {}},
    };
    for (const Case& c : cases) {
        char out[4] = {'x', 'x', 'x', 'x'};
        u32 n = utf8_encode_codepoint(c.cp, out);
        ASSERT_EQ(n, c.bytes.size()) << std::hex << c.cp;
        EXPECT_EQ(std::vector<u8>(out, out + n), c.bytes);
        // A rejected value leaves the buffer untouched.
        if (n == 0) {
            EXPECT_EQ(out[0], 'x');
        }
    }
}

// Covers all 1,112,064 scalar values. The jump from 0xD800 to 0xE000 skips the surrogates, which
// the encoder rejects. Decoding with a length of exactly n also shows the decoder reads no byte
// past the sequence.
TEST(Unicode, EncodeDecodeRoundTripEveryScalarValue) {
    for (u32 cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp == 0xD800) cp = 0xE000;
        char buf[4];
        u32 n = utf8_encode_codepoint(cp, buf);
        u32 back = 0;
        ASSERT_EQ(utf8_decode_at(buf, n, 0, &back), n) << cp;
        ASSERT_EQ(back, cp);
    }
}

// Invalid bytes count one each, matching the one-byte step of utf8_decode_at, so C0 80 and the cut
// E2 82 both count 2.
TEST(Unicode, CountCodepoints) {
    struct Case { const char* text; u32 count; } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xA9z", 3},
        {"\xF0\x9F\x98\x80", 1},
        {"\xC0\x80", 2},
        {"\xE2\x82", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_count_codepoints_len(c.text, (u32)strlen(c.text)), c.count) << c.text;
}

// The result is the start of the code point before pos, found by stepping back over continuation
// bytes. Here 'a' is at 0, e-acute at 1 to 2 and the emoji at 3 to 6, so both 7 and 5, which is
// inside the emoji, give 3.
TEST(Unicode, PrevBoundary) {
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, U+1F600
    struct Case { u32 pos, prev; } cases[] = {{0, 0}, {1, 0}, {3, 1}, {2, 1}, {7, 3}, {5, 3}};
    for (const Case& c : cases) EXPECT_EQ(utf8_prev_boundary(text, c.pos), c.prev) << c.pos;
    EXPECT_EQ(utf8_prev_boundary("\x80\x80", 2), 0u);  // only continuation bytes: stops at 0
}

// utf8_cut returns the largest byte count up to max that does not split a valid multibyte
// sequence. For a62 plus C3 A9 with max 63, the lead C3 sits at 62 and its continuation at 63
// falls past the cut, so 62 bytes are kept.
TEST(Unicode, CutKeepsWholeCodePoints) {
    // Texts of 64 bytes whose last code point starts at each byte before the end, cut to 63.
    const std::string a61(61, 'a'), a62(62, 'a'), a60(60, 'a'), a59(59, 'a');
    struct Case {
        std::string text;
        u32 max, kept;
    } cases[] = {
        {a62 + "\xC3\xA9", 63, 62},          // e-acute across the cut
        {a61 + "\xE2\x82\xAC", 63, 61},      // euro sign across the cut
        {a60 + "\xF0\x9F\x98\x80", 63, 60},  // U+1F600 across the cut
        {a59 + "\xF0\x9F\x98\x80", 63, 63},  // ends at the cut: kept whole
        {a61 + "\xC3\xA9", 63, 63},          // fits
        {std::string(70, 'a'), 63, 63},
        {"\xC3\xA9\xC3\xA9", 3, 2},
        {"\xC3\xA9", 1, 0},
        {"", 0, 0},
        // Invalid bytes count as one each and may be cut anywhere.
        {a62 + "\x80\x80", 63, 63},
        {a62 + "\xC3" + "a", 63, 63},             // a lead without its continuation
        {a60 + "\xE0\x80\x80\x80", 63, 63},     // an overlong sequence
    };
    // The overlong E0 80 80 80 at bytes 60 to 63 is four single invalid bytes, so keeping 63
    // splits nothing valid.
    for (const Case& c : cases)
        EXPECT_EQ(utf8_cut(c.text.data(), (u32)c.text.size(), c.max), c.kept) << c.text.size() << " bytes to " << c.max;
}

// A 4-byte code point counts as 2 units and any other as 1. A unit index inside a pair, such as 2,
// maps back to the pair's start at byte 1, and indexes past the end clamp to len, which is 6.
TEST(Unicode, OffsetFromUtf16) {
    const char* text = "a\xF0\x9F\x98\x80z";  // 'a', U+1F600 (2 units, 4 bytes), 'z'
    u32 len = (u32)strlen(text);
    struct Case { u32 units, offset; } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 6}, {99, 6}};
    for (const Case& c : cases) EXPECT_EQ(utf8_offset_from_utf16(text, len, c.units), c.offset) << c.units;
    EXPECT_EQ(utf8_offset_from_utf16("", 0, 5), 0u);
    EXPECT_EQ(utf8_offset_from_utf16("\xC3\x41", 2, 1), 1u);  // an invalid byte is one unit and one byte
}

// This is the inverse mapping, and it rounds forward where the other rounds back. Any offset from
// 2 to 5, inside the emoji, gives 3, the index after it; offsets past len clamp to 4.
TEST(Unicode, IndexFromUtf8) {
    const char* text = "a\xF0\x9F\x98\x80z";
    u32 len = (u32)strlen(text);
    struct Case { u32 offset, units; } cases[] = {{0, 0}, {1, 1}, {2, 3}, {5, 3}, {6, 4}, {100, 4}};
    for (const Case& c : cases) EXPECT_EQ(utf16_index_from_utf8(text, len, c.offset), c.units) << c.offset;
    EXPECT_EQ(utf16_index_from_utf8("\xC3\xA9", 2, 1), 1u);
}

// At code point boundaries the two mappings invert each other: offsets 0, 1, 3, 6, 10 and 11 match
// indexes 0, 1, 2, 3, 5 and 6, with the 4-byte code point taking two units.
TEST(Unicode, PositionMappingRoundTripsAtBoundaries) {
    const char* text = "x\xC3\xA9\xE4\xB8\x80\xF0\x9F\x98\x80y";  // 1, 2, 3, 4 and 1 bytes
    u32 len = (u32)strlen(text);
    struct Case { u32 offset, units; } cases[] = {{0, 0}, {1, 1}, {3, 2}, {6, 3}, {10, 5}, {11, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(utf16_index_from_utf8(text, len, c.offset), c.units);
        EXPECT_EQ(utf8_offset_from_utf16(text, len, c.units), c.offset);
    }
}

// A high surrogate is held in pending_high and returns 0; a following low one returns 1 with the
// joined value. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
TEST(Unicode, Utf16Feed) {
    Utf16Decoder d = {};
    u32 cp = 0;
    EXPECT_EQ(utf16_feed(&d, 0xD83D, &cp), 0u);
    EXPECT_EQ(utf16_feed(&d, 0xDE00, &cp), 1u);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(d.pending_high, 0u);

    EXPECT_EQ(utf16_feed(&d, 0xD83D, &cp), 0u);
    // A non-surrogate after a pending high one is returned as itself and the pending unit is
    // discarded with no U+FFFD, unlike utf16_to_utf8.
    EXPECT_EQ(utf16_feed(&d, 0x0041, &cp), 1u);
    EXPECT_EQ(cp, 0x41u);
    cp = 7;
    EXPECT_EQ(utf16_feed(&d, 0xDE00, &cp), 0u);  // the high surrogate was lost: a lone low one is dropped
    EXPECT_EQ(cp, 7u);

    EXPECT_EQ(utf16_feed(&d, 0xD800, &cp), 0u);  // a second high surrogate replaces the first
    EXPECT_EQ(utf16_feed(&d, 0xDBFF, &cp), 0u);
    EXPECT_EQ(utf16_feed(&d, 0xDFFF, &cp), 1u);
    EXPECT_EQ(cp, 0x10FFFFu);
}

// The CJK set covers ideograph blocks including planes 2 and 3, Hangul syllables AC00 to D7A3,
// fullwidth digits and Latin letters, and kana. Small kana such as 3041, 3063 and 30A1, the middle
// dot 30FB, punctuation such as 3002, and 2FFFE are outside it.
TEST(Unicode, IsCjk) {
    struct Case { u32 cp; b32 cjk; } cases[] = {
        {0x4E00, 1}, {0x9FFF, 1}, {0x3400, 1}, {0x20000, 1}, {0x2FFFD, 1}, {0x2FFFE, 0},
        {0x30000, 1}, {0xF900, 1}, {0x2E80, 1}, {0x2E7F, 0}, {0xAC00, 1}, {0xD7A3, 1}, {0xD7A4, 0},
        {0x3042, 1}, {0x3041, 0}, {0x3063, 0}, {0x3096, 0}, {0x30A2, 1}, {0x30A1, 0}, {0x30F6, 0},
        {0x30FA, 1}, {0x30FB, 0}, {0x3006, 1}, {0x3007, 1}, {0x30FF, 1}, {0x3002, 0},
        {0xFF10, 1}, {0xFF19, 1}, {0xFF21, 1}, {0xFF41, 1}, {0xFF5A, 1}, {0xFF20, 0},
        {'A', 0}, {0xE9, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(text_is_cjk(c.cp), c.cjk) << std::hex << c.cp;
}

// A break is allowed only where at least one side is CJK and no rule forbids it. No break comes
// before closing punctuation, spaces, combining marks, variation selectors, small kana or the
// prolonged sound mark. No break comes after opening brackets or quotes. So 3002 then 4E00 is
// allowed, while 'a' then 'b' is not.
TEST(Unicode, BreakAllowed) {
    struct Case { u32 before, after; b32 allowed; } cases[] = {
        {0x4E00, 0x4E8C, 1},  // two ideographs
        {0x4E00, 0x3002, 0},  // before an ideographic full stop
        {0x300C, 0x4E00, 0},  // after an opening corner bracket
        {'a', 'b', 0},
        {0x4E00, 'A', 1},
        {'A', 0x4E00, 1},
        {0x4E00, ' ', 0},
        {0x4E00, '\n', 0},
        {0x4E00, ',', 0},
        {'(', 0x4E00, 0},
        {0x4E00, 0x0301, 0},   // combining mark
        {0x4E00, 0xFE0F, 0},   // variation selector
        {0x4E00, 0xE0100, 0},
        {0x4E00, 0x3063, 0},   // small tsu
        {0x4E00, 0x30C3, 0},
        {0x4E00, 0x30FC, 0},   // prolonged sound mark
        {0x4E00, 0x31F5, 0},
        {0x4E00, 0xFF09, 0},
        {0x4E00, 0xFF68, 0},
        {0xFF08, 0x4E00, 0},
        {0x201C, 0x4E00, 0},
        {0x3002, 0x4E00, 1},   // after a full stop
        {0x3042, 0x3044, 1},   // hiragana
        {0xAC00, 0xAC01, 1},   // Hangul syllables
        {0x3002, 0x3001, 0},   // neither is CJK
        {0x00E9, 0x00E8, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_break_allowed(c.before, c.after), c.allowed) << std::hex << c.before << " " << c.after;
}
