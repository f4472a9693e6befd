/*
 * Tests ktx_parse and texture_format_name against KTX files that KtxWriter builds byte by byte in
 * either byte order. Valid files must yield a header copy plus a 16-byte-aligned level array from
 * the given allocator, with each level's data pointing into the caller's buffer and its size and
 * dimensions derived from the header. Malformed files must fail with exactly one "lib" log line
 * and must leave both the arena usage and the KtxInfo untouched. The level count is bounded before
 * any level record is allocated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ktx.h"
#include "reflect_test_support.h"
#include "test_support.h"

namespace {

// These are the twelve bytes every file must open with. The bad-file test flips them one at a
// time.
const u8 k_identifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// A KTX file under construction, in either byte order.
struct KtxWriter {
    bool big;
    std::vector<u8> bytes;

    void u32_word(u32 v) {
        // Big-endian files put the most significant byte first, little-endian files the least.
        for (u32 i = 0; i < 4; ++i) bytes.push_back((u8)(big ? v >> (24 - 8 * i) : v >> (8 * i)));
    }
    // Identifier, marker and the twelve header words; `key_value` bytes of key-value data follow.
    KtxWriter(bool big_endian, u32 internal_format, u32 width, u32 height, u32 faces, u32 levels, u32 key_value = 0)
        : big(big_endian) {
        bytes.assign(k_identifier, k_identifier + 12);
        // The marker is written in the file's own byte order, so the reader can tell the order
        // from it. The bad-file test shows a corrupt marker being reported in decimal.
        u32_word(0x04030201);
        // In header order: glType, glTypeSize, glFormat, glInternalFormat, glBaseInternalFormat,
        // width, height, depth, array elements, faces, levels, bytesOfKeyValueData. The parse test
        // reads these back as gl_type 0, gl_type_size 1 and gl_base_internal_format 0x1908.
        const u32 words[12] = {0, 1, 0, internal_format, 0x1908, width, height, 0, 0, faces, levels, key_value};
        for (u32 w : words) u32_word(w);
        // The key-value bytes are filler that the parser has to skip.
        for (u32 i = 0; i < key_value; ++i) bytes.push_back(0xEE);
    }
    // An imageSize word and faces x the padded size of bytes, each byte its offset's low 8 bits.
    void level(u32 image_size, u32 faces) {
        u32_word(image_size);
        // Each face is padded up to a multiple of 4: an imageSize of 25 becomes 28, and 6 faces of
        // it make 168, the 6 * 28 that the cube-map case expects.
        u32 n = faces * ((image_size + 3) & ~3u);
        for (u32 i = 0; i < n; ++i) bytes.push_back((u8)bytes.size());
    }
    // Changes header word `index` (0 = glType ... 11 = bytesOfKeyValueData).
    void set_word(u32 index, u32 v) {
        // The word is encoded by temporarily swapping out `bytes`, so that u32_word appends to an
        // empty vector in the file's byte order. The result is then copied over header word
        // `index`, which sits after the 12 identifier bytes and the 4-byte marker, at 16 +
        // 4·index.
        std::vector<u8> saved;
        saved.swap(bytes);
        u32_word(v);
        std::vector<u8> word(bytes);
        bytes.swap(saved);
        std::copy(word.begin(), word.end(), bytes.begin() + 16 + 4 * index);
    }
};

struct LevelExpect {
    u32 size, width, height, faces, image_size;
};

}  // namespace

TEST(Ktx, TextureFormatNames) {
    struct Case {
        u32 format;
        const char* name;
    } cases[] = {
        {0x8058, "RGBA8"},         {0x822F, "RG16F"},          {0x83F0, "BC1 RGB"},     {0x83F1, "BC1 RGBA"},
        {0x83F2, "BC2 RGBA"},      {0x83F3, "BC3 RGBA"},       {0x881A, "RGBA16F"},     {0x8C43, "sRGBA8"},
        {0x8C4C, "BC1 sRGB"},      {0x8C4D, "BC1 sRGBA"},      {0x8C4E, "BC2 sRGBA"},   {0x8C4F, "BC3 sRGBA"},
        {0x8DBD, "BC5 RG"},        {0x8DBE, "BC5 RG (signed)"}, {0x8E8C, "BC7 RGBA"},   {0x8E8D, "BC7 sRGBA"},
        {0x9278, "ETC2 RGBA"},     {0x9279, "ETC2 sRGBA"},     {0x93B0, "ASTC 4x4 RGBA"}, {0x93D0, "ASTC 4x4 sRGBA"},
        {0x1234, "Unknown"},       {0, "Unknown"},             {0x8E8E, "Unknown"},
    };
    // The unknown entries include 0 and 0x8E8E, one past a listed format.
    for (const Case& c : cases) EXPECT_STREQ(texture_format_name(c.format), c.name) << std::hex << c.format;
}

// Good files describe the same levels in both byte orders, pointing into the caller's buffer.
TEST(Ktx, ParsesLevelsInPlaceInEitherByteOrder) {
    struct Case {
        const char* name;
        u32 width, height, faces, file_levels, key_value;
        std::vector<u32> image_sizes;
        std::vector<LevelExpect> expect;
    } cases[] = {
        {"cube map", 4, 4, 6, 3, 0, {100, 25, 1},
         {{600, 4, 4, 6, 100}, {6 * 28, 2, 2, 6, 25}, {24, 1, 1, 6, 1}}},
        {"no level count means one level", 8, 8, 1, 0, 0, {256}, {{256, 8, 8, 1, 256}}},
        {"1x1 keeps 1x1 on every level", 1, 1, 1, 3, 0, {4, 4, 4}, {{4, 1, 1, 1, 4}, {4, 1, 1, 1, 4}, {4, 1, 1, 1, 4}}},
        {"halving stops at 1 per side", 16, 4, 0, 5, 12, {64, 16, 8, 4, 2},
         {{64, 16, 4, 1, 64}, {16, 8, 2, 1, 16}, {8, 4, 1, 1, 8}, {4, 2, 1, 1, 4}, {4, 1, 1, 1, 2}}},
    };
    for (const Case& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
            KtxWriter w(big, 0x8E8D, c.width, c.height, c.faces, c.file_levels, c.key_value);
            std::vector<size_t> starts;
            for (u32 s : c.image_sizes) {
                // +4 steps over the imageSize word, so each start is where that level's pixel data
                // begins.
                starts.push_back(w.bytes.size() + 4);
                // A faces field of 0 still writes one face of data per level.
                w.level(s, c.faces ? c.faces : 1);
            }
            ArenaAllocator a;
            KtxInfo info = {};
            ASSERT_EQ(ktx_parse(w.bytes.data(), (u32)w.bytes.size(), &info, a.get()), 1u);
            EXPECT_EQ(info.gl_type, 0u);
            EXPECT_EQ(info.gl_type_size, 1u);
            EXPECT_EQ(info.gl_internal_format, 0x8E8Du);
            EXPECT_EQ(info.gl_base_internal_format, 0x1908u);
            EXPECT_EQ(info.width, c.width);
            EXPECT_EQ(info.height, c.height);
            EXPECT_EQ(info.faces, c.faces);
            EXPECT_EQ(info.key_value_bytes, c.key_value);
            ASSERT_EQ(info.level_count, (u32)c.expect.size());
            ASSERT_EQ(info.levels_count, info.level_count);
            ASSERT_NE(info.levels, nullptr);
            // The level records come from the allocator with 16-byte alignment.
            EXPECT_EQ((uintptr_t)info.levels % 16, 0u);
            for (u32 j = 0; j < info.level_count; ++j) {
                const KtxLevel& l = info.levels[j];
                const LevelExpect& e = c.expect[j];
                // Levels are not copied: each data pointer must land at the exact offset inside
                // the caller's buffer.
                EXPECT_EQ(l.data, w.bytes.data() + starts[j]) << "level " << j;
                EXPECT_EQ(l.size, e.size) << "level " << j;
                EXPECT_EQ(l.width, e.width) << "level " << j;
                EXPECT_EQ(l.height, e.height) << "level " << j;
                EXPECT_EQ(l.faces, e.faces) << "level " << j;
                EXPECT_EQ(l.image_size, e.image_size) << "level " << j;
            }
        }
    }
}

TEST(Ktx, BadFilesLogOneLineAndAllocateNothing) {
    // This is a valid 2×2 file with one 16-byte level: a 64-byte header plus a 4-byte size word
    // and 16 bytes of data, 84 in all.
    KtxWriter good(false, 0x8058, 2, 2, 1, 1);
    good.level(16, 1);
    const u32 size = (u32)good.bytes.size();

    struct Case {
        const char* name;
        std::vector<u8> bytes;
        std::string message;
    };
    std::vector<Case> cases;
    // 63 bytes is one short of the 64-byte header, so the file is refused before anything else is
    // looked at.
    cases.push_back({"63 bytes", std::vector<u8>(good.bytes.begin(), good.bytes.begin() + 63), "KTX buffer too small: 63 bytes"});
    for (u32 i = 0; i < 12; ++i) {
        Case c = {"identifier", good.bytes, "Invalid KTX identifier at byte " + std::to_string(i)};
        // Flipping bit 4 of a single identifier byte must be reported with that byte's index.
        c.bytes[i] ^= 0x10;
        cases.push_back(c);
    }
    {
        Case c = {"endianness marker", good.bytes, "Invalid KTX endianness marker: 67305986"};
        // Read as little-endian, the bytes now form 0x04030202, which the log prints as 67305986.
        c.bytes[12] = 0x02;  // 0x04030202
        cases.push_back(c);
    }
    {
        KtxWriter w = good;
        // The key-value size claims one byte more than is left after the header.
        w.set_word(11, size - 64 + 1);
        cases.push_back({"key-value data past the end", w.bytes, "KTX key-value data extends beyond buffer"});
    }
    {
        // 64 + 0xFFFFFFF0 wraps to 48 in 32 bits.
        KtxWriter w = good;
        w.set_word(11, 0xFFFFFFF0u);
        cases.push_back({"key-value size that wraps", w.bytes, "KTX key-value data extends beyond buffer"});
    }
    // The key-value data ends exactly at the buffer's end, leaving no room for level 0's imageSize
    // word.
    cases.push_back({"header only", std::vector<u8>(good.bytes.begin(), good.bytes.begin() + 64),
                     "KTX mipmap 0 size extends beyond buffer"});
    // Removing the final byte leaves level 0's data one byte short.
    cases.push_back({"level cut short", std::vector<u8>(good.bytes.begin(), good.bytes.end() - 1),
                     "KTX mipmap 0 data extends beyond buffer"});
    {
        KtxWriter w = good;
        // The header now asks for two levels, but nothing follows the first. After the next line
        // appends an imageSize of 8, the size word fits but its data does not.
        w.set_word(10, 2);
        cases.push_back({"second level missing", w.bytes, "KTX mipmap 1 size extends beyond buffer"});
        w.u32_word(8);
        cases.push_back({"second level's data missing", w.bytes, "KTX mipmap 1 data extends beyond buffer"});
    }
    for (bool big : {false, true}) {
        // 0x40000000 faces of 4 bytes make 2^32, which wraps to 0 in 32 bits.
        KtxWriter w(big, 0x8058, 1, 1, 0x40000000u, 1);
        w.u32_word(4);
        cases.push_back({"faces x imageSize past 32 bits", w.bytes, "KTX mipmap 0 data extends beyond buffer"});
        // Rounding 0xFFFFFFFE up to a multiple of 4 passes 32 bits.
        KtxWriter r(big, 0x8058, 1, 1, 1, 1);
        // 0xFFFFFFFE + 3 passes 32 bits, so the padded size has to be checked without wrapping.
        // The 8 trailing bytes are there so that a wrapped small size would fit.
        r.u32_word(0xFFFFFFFEu);
        r.bytes.resize(r.bytes.size() + 8, 0);
        cases.push_back({"imageSize rounding past 32 bits", r.bytes, "KTX mipmap 0 data extends beyond buffer"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArenaAllocator a;
        // The arena's usage is recorded up front, so the later check shows that a rejected file
        // allocates nothing.
        u64 used = arena_used(a.arena);
        KtxInfo info = {};
        // Width 77 is a marker value: a failed parse must leave the caller's KtxInfo as it was,
        // not half filled.
        info.width = 77;
        LogCapture log;
        EXPECT_EQ(ktx_parse(c.bytes.data(), (u32)c.bytes.size(), &info, a.get()), 0u);
        // Every bad file must produce exactly one log line.
        EXPECT_EQ(log.count, 1u);
        EXPECT_TRUE(log.has("lib", c.message)) << (log.count ? log.messages[0] : "no line");
        EXPECT_EQ(arena_used(a.arena), used);
        EXPECT_EQ(info.width, 77u);
        EXPECT_EQ(info.levels, nullptr);
    }
}

// Level counts from the file are bounded before the level records are allocated: a file cannot
// ask for more than 32 levels, nor for levels the buffer does not hold.
TEST(Ktx, LevelCountIsBoundedBeforeAllocating) {
    struct Case {
        const char* name;
        u32 file_levels;
        u32 levels_present;
        const char* message;  // null: parses
    } cases[] = {
        {"32 levels", 32, 32, nullptr},
        {"33 levels, all present", 33, 33, "KTX mipmap level count 33 exceeds 32"},
        {"all ones", 0xFFFFFFFFu, 1, "KTX mipmap level count 4294967295 exceeds 32"},
        {"more levels than the buffer holds", 20, 3, "KTX mipmap 3 size extends beyond buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A width of 2^31 halves down to 1 at level 31 and 2 at level 30, so all 32 levels have
        // distinct widths. Each level has a 4-byte image and one face.
        KtxWriter w(true, 0x8058, 1u << 31, 1, 1, c.file_levels);
        for (u32 j = 0; j < c.levels_present; ++j) w.level(4, 1);
        ArenaAllocator a;
        u64 used = arena_used(a.arena);
        KtxInfo info = {};
        LogCapture log;
        b32 ok = ktx_parse(w.bytes.data(), (u32)w.bytes.size(), &info, a.get());
        if (!c.message) {
            ASSERT_EQ(ok, 1u);
            EXPECT_EQ(info.level_count, c.file_levels);
            // With 32 levels, the last record is index 31, with width 2^31 >> 31 = 1.
            EXPECT_EQ(info.levels[31].width, 1u);
            EXPECT_EQ(info.levels[30].width, 2u);
            EXPECT_EQ(log.count, 0u);
            continue;
        }
        EXPECT_EQ(ok, 0u);
        EXPECT_TRUE(log.has("lib", c.message)) << (log.count ? log.messages[0] : "no line");
        // The 20-level case passes the 32 bound but fails at level 3. Arena usage is still
        // unchanged, so no level records are left behind.
        EXPECT_EQ(arena_used(a.arena), used);
    }
}
