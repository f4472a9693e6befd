// The shared growth rule of the plain lists: capacities by the rule, the limit, and a failed
// growth that leaves the list as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/list_grow.h"

namespace {

// Hands out malloc'd blocks (kept until the test ends) until `budget` allocations are spent.
struct BudgetHeap {
    u32 budget = 0xFFFFFFFFu;
    std::vector<void*> blocks;
    std::vector<b32> zeroed;
    Allocator allocator = {};

    static void* alloc(void* user, u64 size, u64, b32 zero) {
        BudgetHeap* h = (BudgetHeap*)user;
        if (!h->budget) return nullptr;
        --h->budget;
        void* p = malloc(size);
        memset(p, zero ? 0 : 0xCD, size);
        h->blocks.push_back(p);
        h->zeroed.push_back(zero);
        return p;
    }
    BudgetHeap() {
        allocator.alloc = alloc;
        allocator.user = this;
    }
    ~BudgetHeap() {
        for (void* p : blocks) free(p);
    }
};

TEST(ListGrow, CapacityFollowsTheRule) {
    struct Case {
        u32 capacity, needed, limit, expect;
    } cases[] = {
        {0, 1, 0, 8},             // 8 from empty
        {8, 9, 0, 16},            // doubles
        {8, 5, 0, 8},             // already holds it
        {0, 20, 0, 32},           // doubled until it holds what is asked
        {16, 17, 20, 20},         // lowered to the limit
        {0, 1, 3, 3},             // a limit below the first block
        {20, 21, 20, 0},          // full at the limit
        {8, 30, 20, 0},           // the limit cannot hold what is asked
        {0x80000000u, 0x80000001u, 0, 0},  // past the u32 range
        {0x80000000u, 0x80000001u, 0xF0000000u, 0xF0000000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list_grow_capacity(c.capacity, c.needed, c.limit), c.expect)
            << c.capacity << " for " << c.needed << " limit " << c.limit;
}

TEST(ListGrow, GrowsByCopyKeepsItemsAndStopsAtTheLimit) {
    BudgetHeap heap;
    u64* items = nullptr;
    u32 capacity = 0, count = 0;
    std::vector<u32> capacities;
    while (list_grow_one((void**)&items, &capacity, count, 20, sizeof(u64), &heap.allocator, 0)) {
        items[count] = 1000 + count;
        ++count;
        if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
    }
    EXPECT_EQ(capacities, (std::vector<u32>{8, 16, 20}));
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(heap.blocks.size(), 3u);  // no block taken for the refused item
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(items[i], 1000u + i);
    // The outgrown blocks stay where they were, untouched.
    EXPECT_EQ(((u64*)heap.blocks[0])[7], 1007u);
    EXPECT_EQ(heap.zeroed, (std::vector<b32>{0, 0, 0}));
}

TEST(ListGrow, AFailedGrowthLeavesTheListAsItWas) {
    BudgetHeap heap;
    heap.budget = 1;
    u32* items = nullptr;
    u32 capacity = 0, count = 0;
    for (; count < 8; ++count) {
        ASSERT_TRUE(list_grow_one((void**)&items, &capacity, count, 0, sizeof(u32), &heap.allocator, 1));
        items[count] = count * 3;
    }
    EXPECT_EQ(heap.zeroed, (std::vector<b32>{1}));
    u32* before = items;
    EXPECT_FALSE(list_grow_one((void**)&items, &capacity, count, 0, sizeof(u32), &heap.allocator, 1));
    EXPECT_EQ(items, before);
    EXPECT_EQ(capacity, 8u);
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(items[i], i * 3);
    // No allocator: room that is there is still room, none is made.
    capacity = 8;
    EXPECT_TRUE(list_grow_one((void**)&items, &capacity, 7, 0, sizeof(u32), nullptr, 0));
    EXPECT_FALSE(list_grow_one((void**)&items, &capacity, 8, 0, sizeof(u32), nullptr, 0));
    EXPECT_EQ(items, before);
}

}  // namespace
