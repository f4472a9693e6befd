// wyhash, final version 4 with its default secret: pinned by the published test vectors (seed i
// for the i-th input) and by the boundaries between its input paths.
#include "lib/wyhash.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace {

TEST(Wyhash, PublishedTestVectors) {
    struct Case { const char* text; u64 hash; } cases[] = {
        {"", 0x0409638ee2bde459ull},
        {"a", 0xa8412d091b5fe0a9ull},
        {"abc", 0x32dd92e4b2915153ull},
        {"message digest", 0x8619124089a3a16bull},
        {"abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0xc39cab13b115aad3ull},
    };
    for (u64 i = 0; i < KX_ARRAY_COUNT(cases); ++i) {
        EXPECT_EQ(wyhash(cases[i].text, strlen(cases[i].text), i), cases[i].hash) << cases[i].text;
    }
}

TEST(Wyhash, EveryLengthAcrossThePathBoundariesHashesDistinctlyAndReadsOnlyItsBytes) {
    // Lengths 0-3, 4-16, 17-48 and longer take different paths; each must depend on every byte it
    // is given and on nothing past them.
    u8 data[200];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = (u8)(i * 37 + 11);
    std::set<u64> seen;
    for (u64 len = 0; len <= 150; ++len) {
        u64 h = wyhash(data, len, 0);
        EXPECT_TRUE(seen.insert(h).second) << len;
        u8 copy[200];
        memcpy(copy, data, sizeof copy);
        copy[len] ^= 0xFF;  // the byte just past the input
        EXPECT_EQ(wyhash(copy, len, 0), h) << len;
        if (len) {
            copy[len] = data[len];
            copy[len - 1] ^= 1;
            EXPECT_NE(wyhash(copy, len, 0), h) << len;
        }
    }
    EXPECT_NE(wyhash(data, 64, 0), wyhash(data, 64, 1));
}

}  // namespace
