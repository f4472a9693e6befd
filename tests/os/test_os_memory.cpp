// Large-page advice: a hint that never changes what a block holds or who may touch it.
#include <gtest/gtest.h>
#include <string.h>

#include "os/os_memory.h"

namespace {

TEST(OsMemory, LargePageAdviceKeepsContentsAndAccess) {
    const u64 size = KX_MB(10);
    u8* base = (u8*)os_mem_reserve(size);
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(os_mem_commit(base, KX_MB(8)));
    for (u64 i = 0; i < KX_MB(8); i += 4096) base[i] = (u8)(i >> 12);
    struct Case {
        u64 offset, bytes;
    };
    // Unaligned ends, a range inside one large page, an empty range, and the committed part whole.
    const Case cases[] = {{100, KX_MB(6) + 7}, {4096, KX_MB(1)}, {0, 0}, {0, KX_MB(8)}};
    for (const Case& c : cases) {
        os_mem_prefer_large_pages(base + c.offset, c.bytes);
        for (u64 i = 0; i < KX_MB(8); i += 4096) ASSERT_EQ(base[i], (u8)(i >> 12)) << c.offset << " + " << c.bytes;
    }
    // Memory committed after the advice is usable as ever.
    ASSERT_TRUE(os_mem_commit(base + KX_MB(8), KX_MB(2)));
    memset(base + KX_MB(8), 0x5a, KX_MB(2));
    EXPECT_EQ(base[size - 1], 0x5a);
    os_mem_release(base, size);
}

}  // namespace
