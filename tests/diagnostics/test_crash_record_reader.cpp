// The crash record reader, the privacy scrub and the stack signature.
#include "engine/diagnostics/crash_record_reader.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/allocator_arena_native.h"

namespace {

// Turns a String view into std::string; a null value pointer reads as empty, so fields the parser
// never set compare equal to "".
std::string str(String s) { return std::string(s.value ? s.value : "", s.len); }

// Parses text kept alive by the fixture, with arrays from its arena.
struct Reader : ::testing::Test {
    // One 64 MiB arena (1 << 26) holds every array the parser allocates across the test; it is
    // freed once, in the destructor.
    Arena* arena = arena_create(1 << 26, 0);
    Allocator alloc;
    std::vector<std::string> texts;
    // Wraps the arena in `alloc` again on each call and hands out that member's address.
    Allocator* a() { return allocator_from_arena(&alloc, arena); }
    b32 parse(const std::string& text, KxCrashRecord* out) {
        // Keeps its own copy of the text in `texts` for the life of the fixture and parses that
        // copy, not the caller's string.
        texts.push_back(text);
        return crash_record_parse({texts.back().data(), (u32)texts.back().size()}, a(), out);
    }
    ~Reader() override { arena_destroy(arena); }
};

// crash_scrub_text rewrites the buffer in place and returns the length it kept; the bytes past
// that length are dropped.
std::string scrub(std::string text) {
    const u32 n = crash_scrub_text(text.data(), (u32)text.size());
    return text.substr(0, n);
}

std::string scrub_record(std::string text) {
    const u32 n = crash_record_scrub(text.data(), (u32)text.size());
    return text.substr(0, n);
}

// Hex prefixes work in either case, and decimal reading stops at the first non-digit ("12ab" gives
// 12). A bare or malformed prefix gives 0. A minus sign works only with decimal ("-0x10" gives 0).
// Leading zeros are still decimal ("007" gives 7). Sixteen hex f digits wrap to -1 as i64.
TEST(CrashRecordReader, ParseInt) {
    struct Case {
        const char* text;
        i64 value;
    } cases[] = {
        {"0x1F", 31}, {"0X1f", 31}, {"-12", -12}, {"12ab", 12}, {"0x", 0},   {"-0x10", 0},
        {"", 0},      {"-", 0},     {"x12", 0},   {"0xg", 0},   {"007", 7}, {"0xffffffffffffffff", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(crash_parse_int({c.text, (u32)strlen(c.text)}), c.value) << c.text;
}

TEST_F(Reader, ParsesTheRecordAndSignsItsStack) {
    const std::string text =
        "kxcrash 1\nid 0123456789abcdef0123456789abcdef\nframe 0x140001234\nmodule 0x140000000 0x100000 - C:/game/game.exe\nend\n";
    KxCrashRecord r;
    ASSERT_TRUE(parse(text, &r));
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(str(r.id), "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(r.frame_count, 1u);
    EXPECT_EQ(r.frames[0], 0x140001234u);
    ASSERT_EQ(r.module_count, 1u);
    EXPECT_EQ(r.modules[0].base, 0x140000000u);
    EXPECT_EQ(r.modules[0].size, 0x100000u);
    EXPECT_EQ(r.modules[0].build_id.len, 0u);
    EXPECT_EQ(r.modules[0].build_id.value, nullptr);
    EXPECT_EQ(str(r.modules[0].path), "C:/game/game.exe");
    EXPECT_TRUE(r.ended);
    // With no lane or signal line, lane is -1 and signal is 0.
    EXPECT_EQ(r.lane, -1);
    EXPECT_EQ(r.signal, 0);

    String top;
    // The top frame is named as module basename plus offset: 0x140001234 - 0x140000000 = 0x1234,
    // so "game.exe+0x1234".
    EXPECT_EQ(crash_stack_signature(&r, a(), &top), 0x6532db12b08a864aull);
    EXPECT_EQ(str(top), "game.exe+0x1234");

    const std::string system_text =
        "kxcrash 1\nframe 0x140001234\nframe 0x140000010\nmodule 0x140000000 0x100000 - D:/Windows/System32/ntdll.dll\n";
    KxCrashRecord s;
    ASSERT_TRUE(parse(system_text, &s));
    // Both frames fall in a System32 module and are skipped. The hash is then its starting value
    // (the empty-input value, see the FNV loop below), and the top falls back to the raw address
    // of the first frame.
    EXPECT_EQ(crash_stack_signature(&s, a(), &top), 0xcbf29ce484222325ull);
    EXPECT_EQ(str(top), "0x140001234");

    KxCrashRecord none;
    ASSERT_TRUE(parse("kxcrash 1\n", &none));
    // With no frames at all, the hash is the empty-input value and no top name is produced.
    EXPECT_EQ(crash_stack_signature(&none, a(), &top), 0xcbf29ce484222325ull);
    EXPECT_EQ(top.len, 0u);
}

TEST_F(Reader, SignatureTakesFiveGameFramesAndSkipsSystemOnes) {
    struct Case {
        const char* path;
        bool system;
    } paths[] = {
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", true}, {"/LIB64/ld.so", true}, {"C:\\Windows\\System32\\k.dll", true},
        {"/System/Library/x", true},                  {"[vdso]", true},        {"[heap]", false},
        {"/opt/game/game", false},                     {"/windows/", true},     {"windows/a", false},
    };
    // Each path becomes a one-module record whose frame 0x1010 sits at offset 0x10. A system
    // module shows up as the empty-input hash. The cases show that matching ignores case, accepts
    // backslashes, and counts "/windows/" but not "windows/a".
    for (const Case& c : paths) {
        const std::string text = std::string("kxcrash 1\nframe 0x1010\nmodule 0x1000 0x100 - ") + c.path + "\n";
        KxCrashRecord r;
        ASSERT_TRUE(parse(text, &r));
        String top;
        const u64 h = crash_stack_signature(&r, a(), &top);
        EXPECT_EQ(h == 0xcbf29ce484222325ull, c.system) << c.path;
    }

    // Seven frames in the game module, one outside every module, one at a module's end (excluded):
    // the signature covers the first five game frames, one line each.
    std::string text = "kxcrash 1\nframe 0x9999\nframe 0x2000\n";
    // std::to_string gives decimal digits after the "0x", so these frames read as hex 0x1000 to
    // 0x1006. 0x9999 lies outside the module, and 0x2000 equals base plus size, so it is past the
    // end.
    for (int i = 0; i < 7; ++i) text += "frame 0x" + std::to_string(1000 + i) + "\n";
    text += "module 0x1000 0x1000 - /opt/g/game\n";
    KxCrashRecord r;
    ASSERT_TRUE(parse(text, &r));
    String top;
    // The frames 0x1000 to 0x1006 lie at offsets 0x0 to 0x6 of the module.
    const std::string lines = "game+0x0\ngame+0x1\ngame+0x2\ngame+0x3\ngame+0x4";
    u64 expected = 0xcbf29ce484222325ull;
    // FNV-1a over the five lines joined by line feeds with none at the end: xor each byte, then
    // multiply by the 64-bit FNV prime.
    for (unsigned char c : lines) expected = (expected ^ c) * 0x100000001b3ull;
    EXPECT_EQ(crash_stack_signature(&r, a(), &top), expected);
    EXPECT_EQ(str(top), "game+0x0");
}

TEST_F(Reader, EdgeCasesOfTheFormat) {
    KxCrashRecord r;
    // A bare "kxcrash" header parses with version 0. The header must be the very first line:
    // "kxcrash2", empty text and a leading blank line all fail.
    ASSERT_TRUE(parse("kxcrash\n", &r));
    EXPECT_EQ(r.version, 0u);
    EXPECT_FALSE(parse("kxcrash2 1\nend\n", &r));
    EXPECT_FALSE(parse("", &r));
    EXPECT_FALSE(parse("\nkxcrash 1\n", &r));

    // In a module line, "-" means no build id and the path runs to the end of the line, spaces
    // included. "module 5" sets only the base.
    ASSERT_TRUE(parse("kxcrash 1\nmodule 0x10 0x20 - D:/My Apps/game.exe\nmodule 0x30 0x40 abcd /x y\nmodule 5\n", &r));
    ASSERT_EQ(r.module_count, 3u);
    EXPECT_EQ(r.modules[0].build_id.len, 0u);
    EXPECT_EQ(str(r.modules[0].path), "D:/My Apps/game.exe");
    EXPECT_EQ(str(r.modules[1].build_id), "abcd");
    EXPECT_EQ(str(r.modules[1].path), "/x y");
    EXPECT_EQ(r.modules[2].base, 5u);
    EXPECT_EQ(r.modules[2].size, 0u);
    EXPECT_EQ(r.modules[2].path.len, 0u);

    const std::string full =
        "kxcrash 1\nplatform linux\nsignal 3221225477\nsignal_name EXCEPTION_ACCESS_VIOLATION\ncode 0\nlane 3\n"
        "fault_addr 0x10\nproject_hash 000000000000001fZZ\napp_kind game_publish\ntime_ms 12\nuptime_ms 0x20\n"
        "unknown line here\n\nframe 1\nlog_tail 17\nframe 0x2\nend\nmodule\nframe 3\nend\n";
    // The signal is read as 3221225477 and stored as a wrapped i32. project_hash stops at the
    // "ZZ", uptime accepts hex, and unknown or blank lines are skipped. "log_tail 17" takes the
    // next 17 raw bytes (10 + 4 + 3 = "frame 0x2\n", "end\n", "mod"). The leftover "ule" line is
    // ignored, and "frame 3" is read.
    ASSERT_TRUE(parse(full, &r));
    EXPECT_EQ(str(r.platform), "linux");
    EXPECT_EQ(r.signal, (i32)3221225477u);
    EXPECT_EQ(str(r.signal_name), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(r.lane, 3);
    EXPECT_EQ(r.fault_addr, 0x10u);
    EXPECT_EQ(r.project_hash, 0x1fu);
    EXPECT_EQ(str(r.app_kind), "game_publish");
    EXPECT_EQ(r.time_ms, 12u);
    EXPECT_EQ(r.uptime_ms, 32u);
    EXPECT_EQ(str(r.log_tail), "frame 0x2\nend\nmod") << "the tail's lines are not read as lines";
    ASSERT_EQ(r.frame_count, 2u);
    EXPECT_EQ(r.frames[0], 1u);
    EXPECT_EQ(r.frames[1], 3u) << "reading goes on after the tail";
    EXPECT_TRUE(r.ended);
}

// A count past the bytes left is clamped to them. Negative counts give an empty tail, and
// 4294967297 (2^32 + 1) clamps instead of wrapping to 1. When the tail swallows "end", ended is
// false.
TEST_F(Reader, LogTailCountsAreClampedToTheBytesLeft) {
    struct Case {
        const char* text;
        const char* tail;
        bool ended;
    } cases[] = {
        {"kxcrash 1\nlog_tail 3\nabc\nend\n", "abc", true},
        {"kxcrash 1\nlog_tail 99\nabc", "abc", false},
        {"kxcrash 1\nlog_tail -5\nend\n", "", true},
        {"kxcrash 1\nlog_tail -0x7fffffffffffffff\nend\n", "", true},
        {"kxcrash 1\nlog_tail 0x7fffffffffffffff\nend\n", "end\n", false},
        {"kxcrash 1\nlog_tail 4294967297\nend\n", "end\n", false},
        {"kxcrash 1\nlog_tail", "", false},
    };
    for (const Case& c : cases) {
        KxCrashRecord r;
        ASSERT_TRUE(parse(c.text, &r)) << c.text;
        EXPECT_EQ(str(r.log_tail), c.tail) << c.text;
        EXPECT_EQ((bool)r.ended, c.ended) << c.text;

        // Reparsing the scrubbed record yields the same tail, so the scrub must rewrite the count
        // to the exact byte length it kept.
        const std::string scrubbed = scrub_record(c.text);
        KxCrashRecord s;
        ASSERT_TRUE(parse(scrubbed, &s)) << scrubbed;
        EXPECT_EQ(str(s.log_tail), c.tail) << "announced length is exact after the scrub: " << scrubbed;
    }
    // A negative count is written back as 0.
    EXPECT_EQ(scrub_record("kxcrash 1\nlog_tail -5\nend\n"), "kxcrash 1\nlog_tail 0\nend\n");
}

// A home prefix plus the user name becomes "~". The prefixes are a drive letter with Users,
// /Users/ or /home/, in any case and with single or doubled separators. The name ends at a
// separator, a space or a line feed. A drive letter directly after a letter, an empty name, or
// "C:Users" without a separator is left alone.
TEST(CrashScrub, Text) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"D:\\Users\\Ann Lee\\AppData", "~\\AppData"},
        {"/Users/ann/x", "~/x"},
        {"abc/users/ann", "abc~"},
        {"D:\\\\Users\\\\bob\\\\x", "~\\\\x"},
        {"XD:\\Users\\ann", "XD:\\Users\\ann"},
        {"/home//x", "/home//x"},
        {"d:/users/ann\nnext", "~\nnext"},
        {"see /HOME/J\xc3\xbcrgen.K/file", "see ~/file"},
        {"path=C:/Users/bob/game", "path=~/game"},
        {"C:/Users/", "C:/Users/"},
        {"C:/Users/Ann Lee", "~ Lee"},
        {"C:Users/ann", "C:Users/ann"},
        {"(/home/ann) and /users/bob", "(~) and ~"},
        {"/home/", "/home/"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;

    // Replacements found at every offset, also where a drive letter ends one 64-byte block and its
    // ":" starts the next.
    for (size_t pad = 0; pad < 140; ++pad) {
        const std::string lead(pad, '.');
        EXPECT_EQ(scrub(lead + " D:\\Users\\ann\\x /home/bob/y"), lead + " ~\\x ~/y") << pad;
        EXPECT_EQ(scrub(lead + "xD:\\Users\\ann"), lead + "xD:\\Users\\ann") << pad;
    }

    // A user name of 70 bytes without a separator: the first 64 are scanned, up to the first space.
    const std::string name70 = std::string(40, 'a') + " " + std::string(29, 'b');
    // The 41st byte is a space, so the name ends there and "~ " is followed by the 29 b's.
    EXPECT_EQ(scrub("C:\\Users\\" + name70), "~ " + std::string(29, 'b'));
    const std::string solid = std::string(70, 'c');
    // With 70 bytes and no separator, only the first 64 are replaced, leaving 6 c's before "\x".
    EXPECT_EQ(scrub("C:\\Users\\" + solid + "\\x"), "~" + std::string(6, 'c') + "\\x");
}

TEST(CrashScrub, DrivePathEnds) {
    struct Case {
        const char* text;
        u32 pos;
        u32 end;
    } cases[] = {
        {"D:\\Users\\ann\\x", 0, 12}, {"xD:/users/bob", 1, 13}, {"D:/Users/", 0, 0},
        {"D:/Users/ann", 1, 0},      {"D:/Usrs/ann", 0, 0},    {"D", 0, 0},
    };
    // The result is the offset where the user name ends, or 0 for no match. In "D:\Users\ann\x"
    // from 0, the backslash after the name is at 12. In "xD:/users/bob" from 1, the name runs to
    // the end of the text at 13. From 1 in "D:/Users/ann", the ':' is not a drive letter.
    for (const Case& c : cases) EXPECT_EQ(crash_scrub_drive_path(c.text, (u32)strlen(c.text), c.pos), c.end) << c.text;
}

TEST(CrashScrub, TailDropsItsFirstPartialLine) {
    std::string t = "tial line\nnext /home/bob/x\n";
    // Everything up to and including the first line feed is dropped before the rest is scrubbed;
    // text with no line feed keeps nothing.
    const u32 n = crash_scrub_tail(t.data(), (u32)t.size());
    EXPECT_EQ(t.substr(0, n), "next ~/x\n");
    std::string none = "no line feed /home/bob";
    EXPECT_EQ(crash_scrub_tail(none.data(), (u32)none.size()), 0u);
}

TEST(CrashScrub, RecordKeepsItsStructure) {
    const std::string log = "seen /home/ann/game\n";
    const std::string rec = "kxcrash 1\nexe /home/ann/game\nlog_tail " + std::to_string(log.size()) + "\n" + log +
                            "\nmodule 0x1 0x2 - C:\\Users\\Ann Lee\\g.exe\nend\n";
    // The exe, module and tail lines are scrubbed in place. The 20-byte tail "seen
    // /home/ann/game\n" shrinks to 12 bytes, and its count is rewritten to match.
    EXPECT_EQ(scrub_record(rec), "kxcrash 1\nexe ~/game\nlog_tail 12\nseen ~/game\n\nmodule 0x1 0x2 - ~\\g.exe\nend\n");

    // A wrapped ring of 65,536 bytes loses its first partial line; without a line feed, all of it.
    std::string ring(65536, 'x');
    // With no line feed in the ring, the whole tail goes and the count becomes 0; the line feed
    // after the tail remains as a blank line.
    EXPECT_EQ(scrub_record("kxcrash 1\nlog_tail 65536\n" + ring + "\nend\n"), "kxcrash 1\nlog_tail 0\n\nend\n");
    ring[100] = '\n';
    // The line feed at offset 100 ends the partial line, and the home path right after it
    // collapses to "~", so the kept tail is "~" plus the ring from offset 110.
    memcpy(&ring[101], "/home/zed/", 10);
    const std::string kept = "~" + ring.substr(110);
    EXPECT_EQ(scrub_record("kxcrash 1\nlog_tail 65536\n" + ring + "\nend\n"),
              "kxcrash 1\nlog_tail " + std::to_string(kept.size()) + "\n" + kept + "\nend\n");
    // A count line that cannot be rewritten in its own room announces nothing: it is dropped.
    EXPECT_EQ(scrub_record("kxcrash 1\nlog_tail\n"), "kxcrash 1\n");
}

}  // namespace
