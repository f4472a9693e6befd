// StringBuilder in growable and fixed modes: the room rule, number appends, formatted appends
// and the fatal checks.
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include <math.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {


// An arena-backed allocator that records the size of every request and can refuse to grow.
struct TestAllocator {
    // Owns all memory handed out through inner and outer, so builders made in a test are never
    // freed one by one; the destructor releases it.
    Arena* arena = nullptr;
    // Plain allocator over the arena; the hooks forward to it when they do not refuse.
    Allocator inner = {};
    // Copy of inner whose alloc and realloc are replaced by the recording hooks below; tests pass
    // &outer to the code under test.
    Allocator outer = {};
    // Size of each alloc request in call order; realloc requests are not recorded.
    std::vector<u64> alloc_sizes;
    bool refuse_realloc = false;
    bool refuse_alloc = false;

    // The size is recorded before the refusal check, so a refused request still shows in
    // alloc_sizes.
    static void* alloc(void* user, u64 size, u64 align, b32 zero) {
        TestAllocator* t = (TestAllocator*)user;
        t->alloc_sizes.push_back(size);
        return t->refuse_alloc ? nullptr : allocator_alloc(&t->inner, size, align, zero);
    }
    // Returning nullptr here makes growth fail, which the death tests expect to be fatal.
    static void* realloc(void* user, void* p, u64 size, b32 zero) {
        TestAllocator* t = (TestAllocator*)user;
        return t->refuse_realloc ? nullptr : allocator_realloc(&t->inner, p, size, zero);
    }
    // outer.user is set to this, so the hooks find this object; it must stay where it is while any
    // builder holds &outer.
    TestAllocator() {
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&inner, arena);
        outer = inner;
        outer.alloc = alloc;
        outer.realloc = realloc;
        outer.user = this;
    }
    ~TestAllocator() { arena_destroy(arena); }
};

// Reads len bytes rather than stopping at a NUL, so the comparison covers exactly what the builder
// counts.
std::string text_of(const StringBuilder& sb) { return std::string(sb.buf, sb.len); }

// The invariant every operation keeps.
void expect_terminated(const StringBuilder& sb) {
    // A zero-capacity builder has no byte for the NUL, so there is nothing to check.
    if (sb.cap == 0) return;
    // One byte of cap is always kept for the terminator, e.g. cap 8 holds at most 7 characters.
    EXPECT_LE(sb.len, sb.cap - 1);
    EXPECT_EQ(sb.buf[sb.len], 0);
}

// Capacity 8 in a 12-byte buffer pre-filled with '#': 7 characters fit plus the NUL, and byte 8
// must stay '#' to show nothing is written past cap.
TEST(StringBuilder, FixedModeCutsAndReports) {
    char buf[12];
    memset(buf, '#', sizeof(buf));
    StringBuilder sb;
    sb_init(&sb, buf, 8);
    EXPECT_EQ(sb.allocator, nullptr);
    EXPECT_EQ(sb_append_cstr(&sb, "abcd"), 0);
    // Only "efg" fits after "abcd"; the part that fits is kept and -1 reports the cut.
    EXPECT_EQ(sb_append(&sb, "efgh", 4), -1);
    EXPECT_EQ(text_of(sb), "abcdefg");
    EXPECT_EQ(sb.len, 7u);
    EXPECT_EQ(sb_append_char(&sb, 'x'), -1);
    EXPECT_EQ(sb_append_space(&sb), -1);
    // A full builder still accepts an empty append because it needs no extra room.
    EXPECT_EQ(sb_append(&sb, "", 0), 0);  // nothing to add still fits
    EXPECT_EQ(text_of(sb), "abcdefg");
    EXPECT_EQ(buf[8], '#');
    expect_terminated(sb);
}

// With cap 0 even an empty append fails, since there is no room for the terminator.
TEST(StringBuilder, FixedModeWithNoCapacityRefusesEverything) {
    StringBuilder sb;
    sb_init(&sb, nullptr, 0);
    EXPECT_EQ(sb_append(&sb, "a", 1), -1);
    EXPECT_EQ(sb_append(&sb, "", 0), -1);
    EXPECT_EQ(sb_append_cstr(&sb, "abc"), -1);
    EXPECT_EQ(sb_append_char(&sb, 'a'), -1);
    EXPECT_EQ(sb_append_int(&sb, 5), -1);
    EXPECT_EQ(sb_append_uint(&sb, 5), -1);
    // Only the state afterwards is checked for the float append.
    sb_append_float(&sb, -1.5, 2);
    EXPECT_EQ(SB_APPENDF(&sb, "x%", fa_u32(1)), -1);
    EXPECT_EQ(sb.len, 0u);
    EXPECT_EQ(sb.buf, nullptr);
}

// A NUL character and a null pointer (even with length 100) add nothing and return 0, in a
// growable builder and in a fixed one that "abc" has filled.
TEST(StringBuilder, NoOpAppends) {
    TestAllocator ta;
    StringBuilder grow;
    sb_create(&grow, 16, &ta.outer);
    char buf[4];
    StringBuilder fixed;
    sb_init(&fixed, buf, sizeof(buf));
    sb_append_cstr(&fixed, "abc");
    for (StringBuilder* sb : {&grow, &fixed}) {
        u64 len = sb->len;
        EXPECT_EQ(sb_append_char(sb, 0), 0);
        EXPECT_EQ(sb_append(sb, nullptr, 100), 0);
        EXPECT_EQ(sb->len, len);
        expect_terminated(*sb);
    }
}

// Trace: twenty 10-byte pieces need len+1 bytes, so 61 fits in 64, 71 forces 128, 131 forces 256,
// and 201 stays in 256.
TEST(StringBuilder, GrowableModeDoublesFrom64) {
    TestAllocator ta;
    StringBuilder sb;
    sb_create(&sb, 0, &ta.outer);
    EXPECT_EQ(sb.buf, nullptr);
    EXPECT_EQ(sb.cap, 0u);
    EXPECT_EQ(sb.allocator, &ta.outer);
    std::string expected;
    std::vector<u64> caps;
    for (int i = 0; i < 20; ++i) {
        std::string piece(10, (char)('a' + i));
        EXPECT_EQ(sb_append(&sb, piece.data(), (u32)piece.size()), 0);
        expected += piece;
        if (caps.empty() || caps.back() != sb.cap) caps.push_back(sb.cap);
    }
    EXPECT_EQ(caps, (std::vector<u64>{64, 128, 256}));
    EXPECT_EQ(text_of(sb), expected);
    expect_terminated(sb);

    // An explicit capacity is used as given and starts as an empty terminated string.
    StringBuilder sized;
    sb_create(&sized, 10, &ta.outer);
    EXPECT_EQ(sized.cap, 10u);
    ASSERT_NE(sized.buf, nullptr);
    EXPECT_EQ(sized.buf[0], 0);
    // Ten characters plus the NUL need 11 bytes, so cap 10 doubles to 20 instead of jumping to 64.
    EXPECT_EQ(sb_append_cstr(&sized, "0123456789"), 0);
    EXPECT_EQ(sized.cap, 20u);
    EXPECT_EQ(text_of(sized), "0123456789");
}

TEST(StringBuilder, UnsignedAppends) {
    TestAllocator ta;
    StringBuilder sb;
    sb_create(&sb, 0, &ta.outer);
    EXPECT_EQ(sb_append_uint(&sb, UINT64_MAX), 0);
    EXPECT_EQ(text_of(sb), "18446744073709551615");
    EXPECT_EQ(sb_append_int(&sb, 0), 0);
    // 4294967295u goes through the signed append and still prints in full, after the "0" from the
    // previous call.
    EXPECT_EQ(sb_append_int(&sb, 4294967295u), 0);
    EXPECT_EQ(text_of(sb), "1844674407370955161504294967295");

    // A fixed builder with 21 free bytes writes in place; with less the digits may be cut.
    char buf[32];
    StringBuilder fixed;
    // 20 digits plus the NUL exactly fill 21 bytes.
    sb_init(&fixed, buf, 21);
    EXPECT_EQ(sb_append_uint(&fixed, UINT64_MAX), 0);
    EXPECT_EQ(text_of(fixed), "18446744073709551615");
    sb_init(&fixed, buf, 8);
    EXPECT_EQ(sb_append_cstr(&fixed, "n="), 0);
    EXPECT_EQ(sb_append_uint(&fixed, 12345), 0);
    // "n=12345" already uses all 7 characters of cap 8, so "678" is refused and the text is
    // unchanged.
    EXPECT_EQ(sb_append_uint(&fixed, 678), -1);
    EXPECT_EQ(text_of(fixed), "n=12345");
    expect_terminated(fixed);
}

// Expected rules shown by the cases: trailing zeros and a bare point are dropped, -0.0 prints as
// "0", -1.25 at one decimal rounds away from zero, 1.005 rounds down because its binary value lies
// below 1.005, and huge values use exponent form.
TEST(StringBuilder, FloatAppends) {
    struct Case {
        f64 value;
        u32 decimals;
        const char* expected;
    } cases[] = {
        {2.5, 2, "2.5"},      {3.0, 2, "3"},          {0.004, 2, "0"},        {-1.25, 1, "-1.3"},
        {1.005, 2, "1"},      {-0.0, 2, "0"},         {0.001, 3, "0.001"},    {1.5, 0, "2"},
        {0.05, 3, "0.05"},    {123.456, 2, "123.46"}, {-7.0, 0, "-7"},        {NAN, 2, "-nan"},
        {INFINITY, 2, "inf"}, {-INFINITY, 2, "-inf"}, {1e300, 2, "1e300"},
    };
    TestAllocator ta;
    for (const Case& c : cases) {
        StringBuilder sb;
        sb_create(&sb, 0, &ta.outer);
        sb_append_float(&sb, c.value, c.decimals);
        EXPECT_EQ(text_of(sb), c.expected) << c.value << " " << c.decimals;
    }
    // Five bytes hold 4 characters, so "12.345" is cut to "12.3".
    char buf[5];
    StringBuilder fixed;
    sb_init(&fixed, buf, sizeof(buf));
    sb_append_float(&fixed, 12.345, 3);
    EXPECT_EQ(text_of(fixed), "12.3");
    expect_terminated(fixed);
}

// Ten zero-padded numbers of 64 digits: far more text than the estimate of 32 bytes each.
std::vector<FormatArg> wide_numbers() {
    std::vector<FormatArg> args;
    for (u64 i = 0; i < 10; ++i) args.push_back(fa_uint_width(i, 64));
    return args;
}

// Each number is 63 zeros followed by its single digit, 640 characters for all ten.
std::string wide_numbers_text() {
    std::string s;
    for (int i = 0; i < 10; ++i) s += std::string(63, '0') + (char)('0' + i);
    return s;
}

// In this format '%' alone is a placeholder, so the ten '%' consume the ten arguments one each.
TEST(StringBuilder, GrowableFormattedAppendNeverKeepsCutText) {
    TestAllocator ta;
    StringBuilder sb;
    sb_create(&sb, 0, &ta.outer);
    EXPECT_EQ(sb_append_cstr(&sb, "head:"), 0);
    std::vector<FormatArg> args = wide_numbers();
    // The list holds a pointer to the arguments and a u8 count.
    FormatArgList list = {args.data(), (u8)args.size()};
    EXPECT_EQ(sb_appendf(&sb, "%%%%%%%%%%", &list), 0);
    EXPECT_EQ(text_of(sb), "head:" + wide_numbers_text());
    expect_terminated(sb);

    // A date pattern far longer than its estimate.
    static const CalendarTime t = {2024, 5, 1, 9, 3, 7};
    // 30 repeats of an 11-character pattern give 330 characters of output for one argument.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "yyyy-MM-dd ";
    StringBuilder dates;
    sb_create(&dates, 0, &ta.outer);
    EXPECT_EQ(SB_APPENDF(&dates, "<%>", fa_time(&t, pattern.c_str())), 0);
    std::string expected = "<";
    for (int i = 0; i < 30; ++i) expected += "2024-05-01 ";
    expected += ">";
    EXPECT_EQ(text_of(dates), expected);
}

TEST(StringBuilder, FormattedAppends) {
    TestAllocator ta;
    StringBuilder sb;
    sb_create(&sb, 0, &ta.outer);
    // Unfinished text is fine: the next call continues on the same line.
    EXPECT_EQ(SB_APPENDF(&sb, "[T%: % ", fa_u32(2), fa_cstr("WARN")), 0);
    // The 's' right after the placeholder is literal text, giving "12.5s".
    EXPECT_EQ(SB_APPENDF(&sb, "%s] %:%: %", fa_f64(12.5), fa_cstr("example"), fa_u32(88), fa_cstr("message")), 0);
    EXPECT_EQ(text_of(sb), "[T2: WARN 12.5s] example:88: message");
    EXPECT_EQ(SB_APPENDF(&sb, ""), 0);
    // A format without placeholders works with a null argument list.
    EXPECT_EQ(sb_appendf(&sb, "!", nullptr), 0);
    EXPECT_EQ(text_of(sb), "[T2: WARN 12.5s] example:88: message!");

    char buf[16];
    StringBuilder fixed;
    sb_init(&fixed, buf, sizeof(buf));
    EXPECT_EQ(SB_APPENDF(&fixed, "% + % = %", fa_i32(-2), fa_i32(5), fa_i32(3)), 0);
    EXPECT_EQ(text_of(fixed), "-2 + 5 = 3");
    // "-2 + 5 = 3" uses 10 of the 15 usable bytes, so only " (che" of " (checked)" fits.
    EXPECT_EQ(SB_APPENDF(&fixed, " (%)", fa_cstr("checked")), -1);
    EXPECT_EQ(text_of(fixed), "-2 + 5 = 3 (che");
    expect_terminated(fixed);
    // Once full, further appends fail and leave the text as it is.
    EXPECT_EQ(SB_APPENDF(&fixed, "more"), -1);
    EXPECT_EQ(text_of(fixed), "-2 + 5 = 3 (che");
}

// 640 characters of output fit in the 1024-byte buffer, so the whole text is written even though a
// 32-bytes-per-argument estimate would be only 320.
TEST(StringBuilder, FixedFormattedAppendUsesTheBuilderRoomNotTheEstimate) {
    std::vector<char> buf(1024);
    StringBuilder sb;
    sb_init(&sb, buf.data(), buf.size());
    std::vector<FormatArg> args = wide_numbers();
    FormatArgList list = {args.data(), (u8)args.size()};
    EXPECT_EQ(sb_appendf(&sb, "%%%%%%%%%%", &list), 0);
    EXPECT_EQ(text_of(sb), wide_numbers_text());

    // When the text does not fit, what fitted stays and the cut is reported.
    StringBuilder small;
    // Capacity 100 keeps 99 characters plus the NUL.
    sb_init(&small, buf.data(), 100);
    EXPECT_EQ(sb_appendf(&small, "%%%%%%%%%%", &list), -1);
    EXPECT_EQ(text_of(small), wide_numbers_text().substr(0, 99));
}

// The argument points into the buffer being appended to, and its NUL sits exactly where the new
// text begins; "abab" shows the copy stops after the original two bytes.
TEST(StringBuilder, FixedFormattedAppendMayQuoteItsOwnText) {
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof(buf));
    sb_append_cstr(&sb, "ab");
    EXPECT_EQ(SB_APPENDF(&sb, "%", fa_cstr(sb.buf)), 0);
    EXPECT_EQ(text_of(sb), "abab");
}

TEST(StringBuilder, FixedFormattedAppendOnAThreadWithoutContext) {
    // Such a thread has only the small fallback scratch arena; a long text is cut, not fatal.
    std::string message(20000, 'm');
    std::vector<char> buf(32768);
    // Starts at 1 so that if the worker stops early, for example on the context assert, the -1
    // check fails instead of passing.
    i32 status = 1;
    u64 len = 0;
    bool prefix = false;
    std::thread worker([&] {
        ASSERT_EQ(tctx_get(), nullptr);
        StringBuilder sb;
        sb_init(&sb, buf.data(), buf.size());
        // The 32 KB buffer has room for the 20005 characters, so the -1 comes from the cut
        // described above, not from the builder.
        status = SB_APPENDF(&sb, "msg: %", fa_cstr(message.c_str()));
        len = sb.len;
        // Compares with the same-length start of the full text, so the kept part must be an
        // unbroken prefix.
        prefix = std::string(sb.buf, sb.len) == ("msg: " + message).substr(0, sb.len);
        // Short texts are whole.
        StringBuilder line;
        char small[64];
        sb_init(&line, small, sizeof(small));
        EXPECT_EQ(SB_APPENDF(&line, "[T%: %]", fa_u32(3), fa_cstr("INFO")), 0);
        // EXPECT_STREQ on the raw buffer relies on the builder keeping it NUL-terminated.
        EXPECT_STREQ(small, "[T3: INFO]");
    });
    worker.join();
    EXPECT_EQ(status, -1);
    EXPECT_GT(len, 4000u);
    EXPECT_TRUE(prefix);
}

// Five 120-byte pieces make 600 characters; each retry doubles the request, 266 to 532 to 1064,
// the first size that holds 600 characters plus the NUL.
TEST(StringBuilder, PrintfAllocDoublesUntilTheTextFits) {
    TestAllocator ta;
    std::string piece(120, 'p');
    String out = {};
    KX_FORMAT_ARGS(args, fa_cstr(piece.c_str()), fa_cstr(piece.c_str()), fa_cstr(piece.c_str()),
                   fa_cstr(piece.c_str()), fa_cstr(piece.c_str()));
    sb_printf_alloc(&out, &ta.outer, "%%%%%", &args);
    EXPECT_EQ(ta.alloc_sizes, (std::vector<u64>{266, 532, 1064}));
    EXPECT_EQ(out.len, 600u);
    EXPECT_EQ(std::string(out.value, out.len), std::string(600, 'p'));
    // The result is NUL-terminated right after its 600 characters.
    EXPECT_EQ(out.value[600], 0);

    ta.alloc_sizes.clear();
    // A short result fits the first request, so only one allocation is made.
    KX_FORMAT_ARGS(small_args, fa_u32(42));
    sb_printf_alloc(&out, &ta.outer, "answer %", &small_args);
    EXPECT_EQ(ta.alloc_sizes, (std::vector<u64>{272}));
    EXPECT_STREQ(out.value, "answer 42");
    EXPECT_EQ(out.len, 9u);
}

TEST(StringBuilderDeath, CreateWithoutAllocator) {
    // The threadsafe style runs the dying statement in a freshly started process, which avoids
    // forking while other threads (such as the worker test's) may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StringBuilder sb;
    EXPECT_DEATH(sb_create(&sb, 16, nullptr),
                 rx("assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use "
                    "sb_init(&sb, buf, cap) instead"));
}

TEST(StringBuilderDeath, FailedGrowthIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestAllocator ta;
    StringBuilder sb;
    sb_create(&sb, 0, &ta.outer);
    // Ten characters fit in the first 64-byte buffer, so only the next growth reaches the
    // allocator.
    sb_append_cstr(&sb, "0123456789");
    ta.refuse_realloc = true;
    std::string long_text(100, 'x');
    // 10 + 100 characters plus the NUL need 111 bytes, so doubling asks for 128 and the refusal is
    // fatal.
    EXPECT_DEATH(sb_append_cstr(&sb, long_text.c_str()),
                 rx("assert triggered: sb_grow: allocator could not grow the buffer to 128 bytes"));
    // Each EXPECT_DEATH runs in a child process, so here the builder still holds only the ten
    // characters.
    EXPECT_DEATH(SB_APPENDF(&sb, "%", fa_cstr(long_text.c_str())),
                 rx("assert triggered: sb_grow: allocator could not grow the buffer to 256 bytes"));
    // Now alloc refuses too, so creation and sb_printf_alloc die reporting the size they asked
    // for.
    ta.refuse_alloc = true;
    EXPECT_DEATH(sb_create(&sb, 32, &ta.outer), rx("assert triggered: sb_create: allocator could not provide 32 bytes"));
    String out;
    EXPECT_DEATH(sb_printf_alloc(&out, &ta.outer, "x", nullptr),
                 rx("assert triggered: sb_printf_alloc: allocator could not provide 258 bytes"));
}

TEST(StringBuilderDeath, FixedBuilderCannotGrow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[8];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof(buf));
    // A fixed builder has no allocator, so any request to grow it is fatal.
    EXPECT_DEATH(sb_grow(&sb, 64), rx("assert triggered sb->allocator != nullptr"));
}

}  // namespace
