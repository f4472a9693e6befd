#include "lib/wyhash.h"

#include <gtest/gtest.h>
#include <string.h>

// The published test vectors of the final version 4: message i hashed with seed i. Their lengths
// (0, 1, 3, 14, 26, 62, 80) reach every branch: empty, 1-3 bytes, 4-16, 17-48 and the 48-byte loop.
TEST(Wyhash, PublishedVectors) {
    struct Case { const char* text; u64 expected; } cases[] = {
        {"", 0x93228a4de0eec5a2ull},
        {"a", 0xc5bac3db178713c4ull},
        {"abc", 0xa97f2f7b1d9b3314ull},
        {"message digest", 0x786d1f1df3801df4ull},
        {"abcdefghijklmnopqrstuvwxyz", 0xdca5a8138ad37c87ull},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xb9e734f117cfaf70ull},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0x6cc5eab49a92d617ull},
    };
    for (u64 i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(wyhash(cases[i].text, strlen(cases[i].text), i), cases[i].expected) << "message " << i;
}

TEST(Wyhash, SeedAndEveryByteMatter) {
    unsigned char bytes[100];
    for (int i = 0; i < 100; ++i) bytes[i] = (unsigned char)(i * 7 + 1);
    for (u64 len : {1, 3, 4, 16, 17, 48, 49, 96, 100}) {
        u64 h = wyhash(bytes, len, 0);
        EXPECT_NE(h, wyhash(bytes, len, 1)) << len;
        for (u64 at : {(u64)0, len / 2, len - 1}) {
            bytes[at] ^= 0x40;
            EXPECT_NE(h, wyhash(bytes, len, 0)) << len << " at " << at;
            bytes[at] ^= 0x40;
        }
    }
}
