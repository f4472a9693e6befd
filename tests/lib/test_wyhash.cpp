#include "lib/wyhash.h"

#include <gtest/gtest.h>
#include <string.h>

// The test vectors published with the first release of the final version 4 (the default secret
// 0xa0761d6478bd642f, ...; a later revision changed the secret): message i hashed with seed i.
// Their lengths (0, 1, 3, 14, 26, 62, 80) reach every branch: empty, 1-3 bytes, 4-16, 17-48 and
// the 48-byte loop.
TEST(Wyhash, PublishedVectors) {
    struct Case { const char* text; u64 expected; } cases[] = {
        {"", 0x0409638ee2bde459ull},
        {"a", 0xa8412d091b5fe0a9ull},
        {"abc", 0x32dd92e4b2915153ull},
        {"message digest", 0x8619124089a3a16bull},
        {"abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 0xff42329b90e50d58ull},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0xc39cab13b115aad3ull},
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
