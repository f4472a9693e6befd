// Strings: copies, fixed strings, comparisons, paths, transformations, the tokenizer and the
// number parsers.
#include "lib/allocator_arena_native.h"
#include "lib/strings.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A fresh arena and an Allocator over it for each test.
class StringsTest : public ::testing::Test {
protected:
    // Each test gets its own 4 MB arena; every copy a test makes comes from it and is released at
    // once in TearDown.
    void SetUp() override {
        arena = arena_create(KX_MB(4), 0);
        ASSERT_NE(arena, nullptr);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }
    Arena* arena = nullptr;
    Allocator alloc = {};
};

// Wraps the text without copying; the length comes from strlen, so the NUL is not counted.
String S(const char* text) { return String{text, (u32)strlen(text)}; }
// A null value maps to an empty std::string so results without storage can be compared.
std::string text_of(String s) { return std::string(s.value ? s.value : "", s.len); }

TEST_F(StringsTest, CopiesAreNulTerminatedAndSized) {
    const char src[] = {'a', 'b', 0, 'c'};
    // The length, not the embedded NUL, bounds the copy: all four bytes are copied and a
    // terminator is added after them.
    char* copy = str_dup_len(&alloc, src, 4);
    EXPECT_EQ(memcmp(copy, src, 4), 0);
    EXPECT_EQ(copy[4], 0);
    // Copies are expected on a 16-byte boundary.
    EXPECT_EQ((uintptr_t)copy % 16, 0u);

    String s = str_dup_cstr("hello", &alloc);
    EXPECT_EQ(s.len, 5u);
    EXPECT_STREQ(s.value, "hello");

    // An empty copy still gets real storage holding just the NUL.
    String empty = str_dup_cstr("", &alloc);
    EXPECT_EQ(empty.len, 0u);
    ASSERT_NE(empty.value, nullptr);
    EXPECT_EQ(empty.value[0], 0);
}

// size counts the NUL: size 1 gives "", size 3 gives "ab", and only size 4 or more keeps all of
// "abc".
TEST(Strings, CopyTruncKeepsRoomForTheNul) {
    struct Case {
        u32 size;
        const char* text;
        const char* expected;
    } cases[] = {{1, "abc", ""}, {3, "abc", "ab"}, {4, "abc", "abc"}, {10, "abc", "abc"}};
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        str_copy_trunc(buf, c.size, c.text, (u32)strlen(c.text));
        EXPECT_STREQ(buf, c.expected) << "size " << c.size;
    }
}

TEST(Strings, FixedStringSetters) {
    std::string hundred(100, 'q');
    String64Bytes s64;
    // Pre-filling with 'z' shows the setter writes its own terminator.
    memset(&s64, 'z', sizeof(s64));
    fixed_string64_set(&s64, hundred.c_str());
    // 64 bytes hold at most 63 characters plus the NUL.
    EXPECT_EQ(s64.len, 63u);
    EXPECT_EQ(std::string(s64.value), std::string(63, 'q'));

    // A short text leaves the bytes after its NUL as they were.
    fixed_string64_set(&s64, "ab");
    EXPECT_EQ(s64.len, 2u);
    EXPECT_STREQ(s64.value, "ab");
    // Byte 3 still holds a 'q' from the 100-character set.
    EXPECT_EQ(s64.value[3], 'q');

    // The length form clears the whole value first.
    fixed_string64_set_len(&s64, "abcdef", 3);
    EXPECT_EQ(s64.len, 3u);
    EXPECT_STREQ(s64.value, "abc");
    // Every byte after the copied text, up to byte 63, must be zero.
    for (u32 i = 3; i < 64; ++i) EXPECT_EQ(s64.value[i], 0) << i;
    fixed_string64_set_len(&s64, hundred.c_str(), 100);
    EXPECT_EQ(s64.len, 63u);
    EXPECT_EQ(s64.value[63], 0);

    String256Bytes s256;
    std::string long_text(300, 'w');
    fixed_string256_set_cstr(&s256, long_text.c_str());
    EXPECT_EQ(s256.len, 255u);
    EXPECT_EQ(std::string(s256.value), std::string(255, 'w'));
    fixed_string256_set_cstr(&s256, "name");
    EXPECT_EQ(s256.len, 4u);
    EXPECT_STREQ(s256.value, "name");
}

TEST(Strings, Comparisons) {
    EXPECT_TRUE(cstr_equal("abc", "abc"));
    EXPECT_FALSE(cstr_equal("abc", "abcd"));
    EXPECT_TRUE(cstr_equal_nocase("HeLLo", "hello"));
    EXPECT_FALSE(cstr_equal_nocase("hello", "hell"));
    // Folding is ASCII only: bytes above 127 compare as they are.
    EXPECT_FALSE(cstr_equal_nocase("\xC3\x84", "\xC3\xA4"));
    EXPECT_TRUE(str_equal_len("ab", 2, "abc", 2));
    // Lengths take part: equal first bytes but lengths 2 and 3 are unequal.
    EXPECT_FALSE(str_equal_len("ab", 2, "abc", 3));
    // A null value and the empty literal compare equal because only the zero lengths matter.
    EXPECT_TRUE(str_equal(String{}, String{nullptr, 0}));
    EXPECT_TRUE(str_equal(String{}, S("")));
    EXPECT_TRUE(str_equal_nocase(S("Path/File"), S("path/FILE")));
    // Only letters are folded; '_' and '-' stay different.
    EXPECT_FALSE(str_equal_nocase(S("a_"), S("A-")));

    struct Case {
        const char* a;
        const char* b;
        i32 expected;
    } cases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "ab", 1}, {"b", "a", 1},
                 {"abc", "abc", 0},  {"", "", 0},       {"a", "c", -2},   {"\xFF", "a", 0xFF - 'a'}};
    // Differing bytes give their difference as unsigned values ('a' vs 'c' is -2, 0xFF vs 'a' is
    // positive); when one string is a prefix of the other the result is just -1 or 1.
    for (const Case& c : cases) EXPECT_EQ(str_compare(S(c.a), S(c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(Strings, PrefixSuffixAndContains) {
    EXPECT_TRUE(str_starts_with(S("assets/x.kxt"), S("assets/")));
    // An empty prefix, suffix or needle always matches.
    EXPECT_TRUE(str_starts_with(S("abc"), S("")));
    EXPECT_FALSE(str_starts_with(S("ab"), S("abc")));
    EXPECT_TRUE(str_ends_with(S("x.kxt"), S(".kxt")));
    EXPECT_TRUE(str_ends_with(S("abc"), String{}));
    EXPECT_FALSE(str_ends_with(S("kxt"), S(".kxt")));
    EXPECT_TRUE(str_contains_nocase(S("Hello World"), S("WORLD")));
    EXPECT_TRUE(str_contains_nocase(S("abc"), S("")));
    EXPECT_FALSE(str_contains_nocase(S("ab"), S("abc")));
    EXPECT_FALSE(str_contains_nocase(S("Hello World"), S("worlds")));
}

TEST(Strings, LastChar) {
    const char* path = "a/b/c";
    // Returns a pointer to the last match, here the '/' at offset 3.
    EXPECT_EQ(cstr_last_char(path, '/'), path + 3);
    EXPECT_EQ(cstr_last_char(path, 'x'), nullptr);
    EXPECT_EQ(cstr_last_char(nullptr, '/'), nullptr);
    EXPECT_EQ(cstr_last_char("", '/'), nullptr);
    // Searching for NUL finds nothing rather than the terminator.
    EXPECT_EQ(cstr_last_char(path, 0), nullptr);
}

// Both '/' and '\' separate directories; the extension starts at the last dot of the file name
// only, so the dot in "a.b" is ignored, and a trailing separator leaves an empty file name.
TEST_F(StringsTest, PathParts) {
    struct Case {
        const char* path;
        const char* filename;
        const char* extension;
        const char* basename;
    } cases[] = {
        {"dir\\sub/file.txt", "file.txt", ".txt", "file"},
        {"file", "file", "", "file"},
        {"dir/", "", "", ""},
        {"a/b.tar.gz", "b.tar.gz", ".gz", "b.tar"},
        {"a.b/c", "c", "", "c"},
        {"c.", "c.", ".", "c"},
        {"a/.cfg", ".cfg", ".cfg", ""},
        {"x\\y\\z.png", "z.png", ".png", "z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(path_filename(S(c.path))), c.filename) << c.path;
        EXPECT_EQ(text_of(path_extension(S(c.path))), c.extension) << c.path;
        EXPECT_EQ(text_of(path_basename(S(c.path), &alloc)), c.basename) << c.path;
    }
    // An empty file name or extension has a null value, not a pointer to an empty string.
    EXPECT_EQ(path_filename(S("dir/")).value, nullptr);
    EXPECT_EQ(path_extension(S("a.b/c")).value, nullptr);

    // Without an extension the base name is a slice of the input, not a copy.
    const char* readme = "dir/readme";
    String base = path_basename(S(readme), &alloc);
    EXPECT_EQ(base.value, readme + 4);
    EXPECT_EQ(base.len, 6u);
    // With one it is a fresh NUL-terminated copy ("" for a name that starts with the dot).
    String dotted = path_basename(S("a/.cfg"), &alloc);
    ASSERT_NE(dotted.value, nullptr);
    EXPECT_EQ(dotted.value[0], 0);
}

// The directory part is copied and NUL-terminated.
TEST_F(StringsTest, PathDirname) {
    String d = path_dirname(S("a/b/c"), &alloc);
    EXPECT_STREQ(d.value, "a/b");
    EXPECT_EQ(d.len, 3u);
    d = path_dirname(S("a\\b/c"), &alloc);
    EXPECT_STREQ(d.value, "a\\b");
    // A leading separator gives an empty but allocated directory.
    d = path_dirname(S("/x"), &alloc);
    ASSERT_NE(d.value, nullptr);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(d.value[0], 0);
    // No separator at all gives a null value.
    d = path_dirname(S("x"), &alloc);
    EXPECT_EQ(d.value, nullptr);
    EXPECT_EQ(d.len, 0u);
}

// Matches are replaced left to right without overlap ("aaa" gives "ba"), replaced text is not
// searched again ("x-y" gives "x--y"), and an empty pattern returns the text unchanged; the result
// always has storage, even when empty.
TEST_F(StringsTest, ReplaceAll) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"a.kxt/b.kxt", ".kxt", ".kxa", "a.kxa/b.kxa"},
        {"abc", "", "x", "abc"},
        {"abc", "abc", "", ""},
        {"x-y", "-", "--", "x--y"},
        {"none", "q", "r", "none"},
    };
    for (const Case& c : cases) {
        String out = {};
        str_replace_all(&out, S(c.text), S(c.pattern), S(c.replacement), &alloc);
        ASSERT_NE(out.value, nullptr) << c.text;
        EXPECT_STREQ(out.value, c.expected) << c.text;
        EXPECT_EQ(out.len, strlen(c.expected)) << c.text;
    }
}

// A space goes before an upper-case letter that follows a lower-case letter or digit, and before
// the last capital of a run when a lower-case letter follows it ("XMLNode" gives "XML Node");
// all-caps text and underscores are left alone.
TEST_F(StringsTest, CamelToWords) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"maxSpeed", "max Speed"}, {"XMLNode", "XML Node"},     {"Vec3Value", "Vec3 Value"},
        {"ABC", "ABC"},            {"snake_case", "snake_case"}, {"ANode", "A Node"},
        {"", ""},                  {"lowerUpperCase", "lower Upper Case"},
    };
    for (const Case& c : cases) {
        String out = str_camel_to_words(S(c.text), &alloc);
        EXPECT_STREQ(out.value, c.expected) << c.text;
        EXPECT_EQ(out.len, strlen(c.expected)) << c.text;
    }
}

TEST(Strings, ToUpper) {
    // The buffer must hold the text plus its NUL; the result is terminated.
    char buf[32];
    // Only ASCII letters change; the two UTF-8 bytes at the end pass through as they are.
    str_to_upper(buf, S("mixed Case_9\xC3\xA4"));
    EXPECT_STREQ(buf, "MIXED CASE_9\xC3\xA4");
}

// Runs of separators count as one, leading and trailing separators give no empty tokens, and an
// empty separator set returns the whole text as a single token.
TEST(Strings, Tokenizer) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}},
        {"  x  ", " ", {"x"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"k=v;w", "=;", {"k", "v", "w"}},
        {"a b", "", {"a b"}},
    };
    for (const Case& c : cases) {
        StrTokenizer t;
        str_tokenizer_init(&t, S(c.text), c.separators);
        std::vector<std::string> got;
        String tok;
        while (str_tokenizer_next(&t, &tok)) got.push_back(text_of(tok));
        EXPECT_EQ(got, c.tokens) << c.text;
    }
    // A token is a slice of the text and the position stays on the separator that ended it.
    const char* text = "ab,cd";
    StrTokenizer t;
    str_tokenizer_init(&t, S(text), ",");
    String tok;
    ASSERT_TRUE(str_tokenizer_next(&t, &tok));
    EXPECT_EQ(tok.value, text);
    EXPECT_EQ(t.pos, 2u);
}

// Leading white space, including tabs and newlines, is skipped and text after the number is
// ignored; "." and "abc" give 0, an exponent with no digits is dropped ("2e" gives 2), and an
// exponent too large gives infinity.
TEST(Strings, ParseDouble) {
    struct Case {
        const char* text;
        f64 expected;
    } cases[] = {
        {"0", 0.0},         {"42", 42.0},          {"-2.5", -2.5},           {"+7.25", 7.25},
        {"  -2.5e-3x", -0.0025}, {".", 0.0},       {".5", 0.5},              {"1e3", 1000.0},
        {"1E+2", 100.0},    {"2e", 2.0},           {"abc", 0.0},             {"   ", 0.0},
        {"1e-5", 1e-5},     {"123.456", 123.456},  {"1e22", 1e22},           {"1e-22", 1e-22},
        {"\t\n3", 3.0},     {"5e1000000000", INFINITY},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_double(c.text, (u32)strlen(c.text)), c.expected) << c.text;

    EXPECT_EQ(parse_double(nullptr, 5), 0.0);
    EXPECT_TRUE(isinf(parse_double("1e400", 5)));
    // An exponent too small gives zero instead of failing.
    EXPECT_EQ(parse_double("1e-400", 6), 0.0);
    // '-0' and a lone '-' give negative zero.
    EXPECT_TRUE(signbit(parse_double("-0", 2)));
    EXPECT_TRUE(signbit(parse_double("-", 1)));
    // The length bounds the text.
    EXPECT_EQ(parse_double("12345", 2), 12.0);
    // 23 digits: the first 20 stay in the mantissa and the exponent rises by 3.
    const char* big = "12345678901234567890123";
    // The three extra digits are dropped, not rounded.
    EXPECT_EQ(parse_double(big, (u32)strlen(big)), 12345678901234567890.0 * 1000.0);
}

// On failure the output keeps its old value (99 here); unlike parse_double, a lone '-' fails,
// while trailing text after a valid number is allowed.
TEST(Strings, ParseFloat) {
    struct Case {
        const char* text;
        b32 ok;
        f32 expected;
    } cases[] = {
        {"abc", 0, 0}, {".5", 1, 0.5f},  {" -1.5", 1, -1.5f}, {"+3", 1, 3.0f},
        {"", 0, 0},    {"-", 0, 0},      {"-x", 0, 0},        {"2.5e1px", 1, 25.0f},
    };
    for (const Case& c : cases) {
        f32 out = 99.0f;
        EXPECT_EQ(str_parse_float(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expected : 99.0f) << c.text;
    }
    f32 out = 99.0f;
    EXPECT_EQ(str_parse_float(nullptr, &out), 0u);
    EXPECT_EQ(out, 99.0f);
}

// Accepts the full i32 range, where the negative limit is one larger than the positive one;
// 4294967297 (2^32 + 1) is refused even though its low 32 bits would read as 1, leading zeros
// never count as overflow, and the sign must touch the digits.
TEST(Strings, ParseIntRefusesOverflow) {
    struct Case {
        const char* text;
        b32 ok;
        i32 expected;
    } cases[] = {
        {" -42", 1, -42},
        {"+", 0, 0},
        {"12px", 1, 12},
        {"0", 1, 0},
        {"2147483647", 1, 2147483647},
        {"-2147483648", 1, (i32)0x80000000u},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"4294967297", 0, 0},
        {"99999999999999999999", 0, 0},
        {"000000000000000000007", 1, 7},
        {"", 0, 0},
        {"x1", 0, 0},
        {"- 1", 0, 0},
    };
    for (const Case& c : cases) {
        i32 out = 12345;
        EXPECT_EQ(parse_int(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expected : 12345) << c.text;
    }
    i32 out = 5;
    EXPECT_EQ(parse_int(nullptr, &out), 0u);
    EXPECT_EQ(out, 5);
}

// Any sign is refused, even '+', unlike parse_int; 4294967296 is 2^32, one past the largest u32.
TEST(Strings, ParseUintRefusesOverflow) {
    struct Case {
        const char* text;
        b32 ok;
        u32 expected;
    } cases[] = {
        {"4294967295", 1, 4294967295u},
        {"4294967296", 0, 0},
        {"4294967297", 0, 0},
        {" 17;", 1, 17},
        {"-1", 0, 0},
        {"+1", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        u32 out = 777;
        EXPECT_EQ(parse_uint(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.expected : 777u) << c.text;
    }
    u32 out = 777;
    EXPECT_EQ(parse_uint(nullptr, &out), 0u);
    EXPECT_EQ(out, 777u);
}

TEST(Strings, SliceHelpers) {
    EXPECT_EQ(cstr_len(nullptr), 0u);
    EXPECT_EQ(cstr_len("abc"), 3u);
    // A null C string gives a null, zero-length slice; a real one is sliced in place without
    // copying.
    String s = str_from_cstr(nullptr);
    EXPECT_EQ(s.value, nullptr);
    EXPECT_EQ(s.len, 0u);
    const char* t = "xy";
    s = str_from_cstr(t);
    EXPECT_EQ(s.value, t);
    EXPECT_EQ(s.len, 2u);
}

// White space includes tab, CR, LF, VT and FF; trailing spaces are kept.
TEST(Strings, TrimLeftDropsLeadingWhiteSpaceOnly) {
    struct Case { const char* text; const char* expected; } cases[] = {
        {"abc", "abc"}, {"  \t\r\nabc ", "abc "}, {" \v\fx y", "x y"}, {"   ", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        String t = str_trim_left(str_from_cstr(c.text));
        EXPECT_EQ(std::string(t.value ? t.value : "", t.len), c.expected) << c.text;
        // Trimming to nothing yields a null value, not a pointer to the end of the input.
        if (t.len == 0) {
            EXPECT_EQ(t.value, nullptr);
        }
    }
}

}  // namespace
