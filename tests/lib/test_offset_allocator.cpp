/*
 * Tests an offset allocator that hands out ranges of a fixed-size space from a pool of nodes. It
 * checks size-code binning, placement, merging of freed neighbours, the node budget, requests that
 * fit no bin, a long random workload, and aborts on bad frees. A handle holds the offset in its
 * low 32 bits and the node index in its high 32 bits, and OA_NO_SPACE marks failure. The fixture
 * owns the node arrays through a plain heap: init rebuilds them and TearDown releases them.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "lib/offset_allocator.h"
#include "test_support.h"

namespace {

// Plain heap allocator for the node arrays, so each test releases exactly what oa_init took.
void* heap_alloc(void*, u64 size, u64 align, b32 zero) {
    // Rounds the size up to a multiple of the alignment for aligned_alloc, and turns a zero size
    // into one unit.
    void* p = aligned_alloc(align, align_up(size ? size : 1, align));
    if (p && zero) memset(p, 0, size);
    return p;
}
void heap_free(void*, void* p) { free(p); }

Allocator heap_allocator() {
    Allocator a = {};
    a.alloc = heap_alloc;
    a.free = heap_free;
    return a;
}

class OffsetAllocatorTest : public ::testing::Test {
protected:
    // Releasing first lets a test call init several times without leaking the previous arrays.
    void init(u32 size, u32 budget) {
        release();
        oa_init(&oa_, size, budget, &heap_);
        live_ = true;
    }
    void release() {
        if (!live_) return;
        // oa_init allocates both nodes and free_nodes through heap_, so both go back here.
        allocator_free(&heap_, oa_.nodes);
        allocator_free(&heap_, oa_.free_nodes);
        live_ = false;
    }
    void TearDown() override { release(); }

    // The report packs the largest free range, given as its bin's lower bound, into the high 32
    // bits and the free byte total into the low 32.
    u32 largest_free() const { return (u32)(oa_storage_report(&oa_) >> 32); }
    u32 free_bytes() const { return (u32)oa_storage_report(&oa_); }

    Allocator heap_ = heap_allocator();
    OffsetAllocator oa_ = {};
    bool live_ = false;
};

// Sizes 0 to 15 are exact codes: rounding either way and decoding leaves them unchanged.
TEST(OffsetAllocatorCodes, SmallSizesAreTheirOwnCodes) {
    for (u32 s = 0; s < 16; ++s) {
        EXPECT_EQ(oa_size_code_round_down(s), s);
        EXPECT_EQ(oa_size_code_round_up(s), s);
        EXPECT_EQ(oa_size_code_decode(s), s);
    }
}

// 17 lies between the bins of 16 and 18, so it rounds down to code 16 and up to code 17. 1000 lies
// between 960 and 1024. The up-rounding of 0xFFFFFFFF decodes to 2^32, which is past u32, so bin
// sizes are u64.
TEST(OffsetAllocatorCodes, RoundingCases) {
    struct Case { u32 size, down, up; u64 down_size, up_size; } cases[] = {
        {17, 16, 17, 16, 18},
        {18, 17, 17, 18, 18},
        {1000, 63, 64, 960, 1024},
        {1024, 64, 64, 1024, 1024},
        {0xFFFFFFFFu, 239, 240, 0xF0000000ull, 0x100000000ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oa_size_code_round_down(c.size), c.down) << c.size;
        EXPECT_EQ(oa_size_code_round_up(c.size), c.up) << c.size;
        EXPECT_EQ(oa_size_code_decode(c.down), c.down_size) << c.size;
        EXPECT_EQ(oa_bin_round_up(c.size), c.up_size) << c.size;
    }
}

TEST(OffsetAllocatorCodes, BinsBracketEverySize) {
    std::mt19937 gen(3);
    for (int i = 0; i < 200000; ++i) {
        // A random shift spreads sizes over every magnitude instead of clustering them near 2^32.
        u32 s = gen() >> (gen() % 32);
        u64 lo = oa_size_code_decode(oa_size_code_round_down(s));
        u64 hi = oa_bin_round_up(s);
        ASSERT_LE(lo, s);
        ASSERT_GE(hi, s);
        // No bin lies strictly between the two.
        ASSERT_LE(oa_size_code_round_up(s) - oa_size_code_round_down(s), 1u) << s;
    }
    // Each of the codes 0..239 decodes to a size that maps back to the same code when rounded
    // either way.
    for (u32 code = 0; code < 240; ++code) {
        u32 size = (u32)oa_size_code_decode(code);
        ASSERT_EQ(oa_size_code_round_down(size), code);
        ASSERT_EQ(oa_size_code_round_up(size), code);
    }
}

// A fresh allocator places requests back to back from offset 0 in request order. 337 = 100 + 200 +
// 37 bytes are then in use.
TEST_F(OffsetAllocatorTest, AllocationsAreContiguousAndReportTheirSize) {
    init(1 << 20, 16);
    EXPECT_EQ(free_bytes(), 1u << 20);
    EXPECT_EQ(largest_free(), 1u << 20);

    u64 a = oa_alloc(&oa_, 100);
    u64 b = oa_alloc(&oa_, 200);
    u64 c = oa_alloc(&oa_, 37);
    ASSERT_NE(a, OA_NO_SPACE);
    EXPECT_EQ((u32)a, 0u);
    EXPECT_EQ((u32)b, 100u);
    EXPECT_EQ((u32)c, 300u);
    EXPECT_EQ(a >> 32, 0u);  // nodes go out in index order: node 0 held the whole range
    EXPECT_EQ(oa_allocation_size(&oa_, b), 200u);
    EXPECT_EQ(oa_allocation_size(&oa_, OA_NO_SPACE), 0u);
    EXPECT_EQ(free_bytes(), (1u << 20) - 337);

    // The freed middle range (200 bytes, in the 192 bin) serves a request that rounds up to that
    // bin, but not one of 200, which rounds up to the 208 bin.
    oa_free(&oa_, b);
    // 337 is where the untouched tail begins, after c.
    EXPECT_EQ((u32)oa_alloc(&oa_, 200), 337u);
    EXPECT_EQ((u32)oa_alloc(&oa_, 192), 100u);
}

// The two neighbours are freed in both orders. Either way they must end as one 4096 range that a
// single request takes whole, leaving nothing for even one byte.
TEST_F(OffsetAllocatorTest, FreedNeighboursMergeIntoOneRange) {
    const u32 orders[][2] = {{0, 1}, {1, 0}};
    for (const auto& order : orders) {
        init(4096, 8);
        u64 h[2] = {oa_alloc(&oa_, 100), oa_alloc(&oa_, 200)};
        oa_free(&oa_, h[order[0]]);
        oa_free(&oa_, h[order[1]]);
        EXPECT_EQ(free_bytes(), 4096u);
        EXPECT_EQ(largest_free(), 4096u);
        // The whole range is one free range again: it can be taken in one piece.
        u64 all = oa_alloc(&oa_, 4096);
        ASSERT_NE(all, OA_NO_SPACE) << "order " << order[0];
        EXPECT_EQ((u32)all, 0u);
        EXPECT_EQ(oa_alloc(&oa_, 1), OA_NO_SPACE);
    }
}

// Freeing a and c leaves two 1024 ranges that b keeps apart. Freeing b must join all three into
// one.
TEST_F(OffsetAllocatorTest, MiddleFreeMergesWithBothSides) {
    init(3072, 8);
    u64 a = oa_alloc(&oa_, 1024);
    u64 b = oa_alloc(&oa_, 1024);
    u64 c = oa_alloc(&oa_, 1024);
    ASSERT_NE(c, OA_NO_SPACE);
    EXPECT_EQ(oa_alloc(&oa_, 1), OA_NO_SPACE);
    oa_free(&oa_, a);
    oa_free(&oa_, c);
    EXPECT_EQ(free_bytes(), 2048u);
    EXPECT_EQ(largest_free(), 1024u);
    oa_free(&oa_, b);
    EXPECT_EQ(free_bytes(), 3072u);
    u64 all = oa_alloc(&oa_, 3072);
    ASSERT_NE(all, OA_NO_SPACE);
    EXPECT_EQ((u32)all, 0u);
}

// With a budget of 1, the first allocation uses the only node. A second request fails, and the
// report reads 0 even though 924 bytes are unused. A budget of 0 allows no allocation at all.
TEST_F(OffsetAllocatorTest, NodeBudget) {
    init(1024, 1);
    u64 first = oa_alloc(&oa_, 100);
    EXPECT_NE(first, OA_NO_SPACE);
    EXPECT_EQ(oa_alloc(&oa_, 100), OA_NO_SPACE);  // space remains but no node does
    EXPECT_EQ(oa_storage_report(&oa_), 0u);
    oa_free(&oa_, first);
    EXPECT_NE(oa_alloc(&oa_, 100), OA_NO_SPACE);

    init(1024, 0);
    EXPECT_EQ(oa_alloc(&oa_, 1), OA_NO_SPACE);
    EXPECT_EQ(oa_alloc(&oa_, 1024), OA_NO_SPACE);
}

TEST_F(OffsetAllocatorTest, RequestsThatDoNotFit) {
    init(1000, 8);
    EXPECT_EQ(largest_free(), 960u);  // reported as its bin's lower bound
    EXPECT_EQ(oa_alloc(&oa_, 1001), OA_NO_SPACE);
    // A request of 0xFFFFFFFF rounds up to a 2^32 bin and must fail.
    EXPECT_EQ(oa_alloc(&oa_, 0xFFFFFFFFu), OA_NO_SPACE);
    // 1000 free bytes sit in the 960 bin; a request of 1000 rounds up to the 1024 bin.
    EXPECT_EQ(oa_alloc(&oa_, 1000), OA_NO_SPACE);
    EXPECT_NE(oa_alloc(&oa_, 960), OA_NO_SPACE);
    // 1000 - 960 = 40 bytes remain free.
    EXPECT_EQ(free_bytes(), 40u);
}

// Every live range is mirrored in a map keyed by offset, and each new range is checked against its
// neighbours in the map. The allocator's free_storage is compared with the map's total after every
// step.
TEST_F(OffsetAllocatorTest, RandomWorkloadKeepsRangesDisjointAndMergesBack) {
    const u32 size = 1u << 24;
    init(size, 4096);
    std::mt19937 gen(11);
    std::map<u32, u32> live;  // offset -> size
    std::vector<u64> handles;
    u64 used = 0;
    for (int step = 0; step < 20000; ++step) {
        // Allocates on about two steps in three, and always when nothing is live, so the space
        // fills and fragments.
        bool do_alloc = handles.empty() || gen() % 3 != 0;
        if (do_alloc) {
            // One request in four may be up to 65536 bytes; the rest are up to 512, so small and
            // large bins mix.
            u32 s = 1 + gen() % (gen() % 4 == 0 ? 65536 : 512);
            u64 h = oa_alloc(&oa_, s);
            // A failed request is an expected outcome once the space fragments, so the step is
            // just skipped.
            if (h == OA_NO_SPACE) continue;
            u32 off = (u32)h;
            ASSERT_LE((u64)off + s, size);
            auto next = live.lower_bound(off);
            if (next != live.end()) {
                ASSERT_LE(off + s, next->first) << "overlaps the next range";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, off) << "overlaps the previous range";
            }
            live[off] = s;
            handles.push_back(h);
            used += s;
        } else {
            size_t i = gen() % handles.size();
            u64 h = handles[i];
            // Swap-remove takes a random handle out in constant time.
            handles[i] = handles.back();
            handles.pop_back();
            used -= live[(u32)h];
            live.erase((u32)h);
            oa_free(&oa_, h);
        }
        ASSERT_EQ(oa_.free_storage, size - used);
    }
    // Once every handle is freed, the space must merge back into one range starting at 0.
    for (u64 h : handles) oa_free(&oa_, h);
    EXPECT_EQ(free_bytes(), size);
    EXPECT_EQ(largest_free(), size);
    u64 all = oa_alloc(&oa_, size);
    ASSERT_NE(all, OA_NO_SPACE);
    EXPECT_EQ((u32)all, 0u);
}

TEST_F(OffsetAllocatorTest, DoubleFreeIsFatal) {
    init(1024, 4);
    u64 h = oa_alloc(&oa_, 64);
    oa_alloc(&oa_, 64);
    oa_free(&oa_, h);
    // The second free of the same handle must abort with the double-free assert message.
    EXPECT_DEATH(oa_free(&oa_, h), rx("assert triggered: oa_free: double free"));
}

// Both the failure handle and a handle naming node 999, past the budget of 4, must abort as
// invalid.
TEST_F(OffsetAllocatorTest, FreeingTheNoSpaceHandleIsFatal) {
    init(1024, 4);
    EXPECT_DEATH(oa_free(&oa_, OA_NO_SPACE), rx("assert triggered: oa_free: invalid allocation"));
    EXPECT_DEATH(oa_free(&oa_, (u64)999 << 32), rx("assert triggered: oa_free: invalid allocation"));
}

}  // namespace
