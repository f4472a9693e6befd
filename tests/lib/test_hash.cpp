#include <gtest/gtest.h>

#include "lib/hash.h"

namespace {

struct HashCase {
    const char* text;
    u64 len;
    u32 h32;
    u64 h64;
};

// "", "a" and "foobar" are the published FNV-1a vectors; the byte 0xFF pins that bytes are
// hashed unsigned (a signed char would fold in 0xFFFFFFFF); "a\0b" hashes all three bytes when a
// length is given.
const HashCase kCases[] = {
    {"", 0, 0x811C9DC5u, 0xCBF29CE484222325ull},
    {"a", 1, 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
    {"foobar", 6, 0xBF9CF968u, 0x85944171F73967E8ull},
    {"\xff", 1, 0x7A0B824Eu, 0xAF64724C8602EB6Eull},
    {"a\0b", 3, 0x10F3ABD2u, 0xE5D29919042666B2ull},
};

TEST(Hash, Fnv1aPinnedValues) {
    for (const HashCase& c : kCases) {
        EXPECT_EQ(fnv1a32(c.text, c.len), c.h32) << "len " << c.len;
        EXPECT_EQ(fnv1a64(c.text, c.len), c.h64) << "len " << c.len;
    }
}

TEST(Hash, Fnv1aCstrStopsAtNulAndTakesNull) {
    EXPECT_EQ(fnv1a32_cstr("foobar"), 0xBF9CF968u);
    EXPECT_EQ(fnv1a64_cstr("foobar"), 0x85944171F73967E8ull);
    EXPECT_EQ(fnv1a32_cstr("a\0b"), fnv1a32("a", 1));
    EXPECT_EQ(fnv1a64_cstr("a\0b"), fnv1a64("a", 1));
    EXPECT_EQ(fnv1a32_cstr(nullptr), FNV1A32_BASIS);
    EXPECT_EQ(fnv1a64_cstr(nullptr), FNV1A64_BASIS);
}

TEST(Hash, Fnv1aContinueChainsPieces) {
    EXPECT_EQ(fnv1a32_continue(fnv1a32("foo", 3), "bar", 3), 0xBF9CF968u);
    EXPECT_EQ(fnv1a64_continue(fnv1a64("foo", 3), "bar", 3), 0x85944171F73967E8ull);
    EXPECT_EQ(fnv1a32_continue(FNV1A32_BASIS, nullptr, 0), FNV1A32_BASIS);
}

}  // namespace
