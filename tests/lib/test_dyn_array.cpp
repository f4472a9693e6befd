// The growable array when its allocator refuses the larger block: the append fails with one
// ERROR and the elements stay where they were.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/dyn_array.h"
#include "test_support.h"

namespace {

// Reallocations up to `budget` succeed (through the C heap); later ones return null.
struct DynArrayBudgetHeap {
    u32 budget = 0;
    u32 calls = 0;
    static void* realloc_fn(void* user, void* p, u64 size, b32) {
        DynArrayBudgetHeap* h = (DynArrayBudgetHeap*)user;
        if (h->calls++ >= h->budget) return nullptr;
        return realloc(p, size);
    }
    Allocator allocator() {
        Allocator a = {};
        a.realloc = realloc_fn;
        a.user = this;
        return a;
    }
};

TEST(DynArray, AFailedGrowthKeepsTheElementsAndRefusesTheAppend) {
    DynArrayBudgetHeap heap;
    heap.budget = 1;
    Allocator a = heap.allocator();
    DynArray d;
    dyn_array_init(&d, &a, 0, sizeof(u32), 0);
    for (u32 i = 0; i < 8; ++i) ASSERT_NE(dyn_array_append(&d, &i, sizeof i), nullptr) << i;
    void* before = d.data;
    LogCapture log;
    const u32 ninth = 8;
    EXPECT_EQ(dyn_array_append(&d, &ninth, sizeof ninth), nullptr);
    EXPECT_EQ(d.count, 8u);
    EXPECT_EQ(d.capacity, 8u);
    EXPECT_EQ(d.data, before);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(*DYN_ARRAY_AT(u32, &d, i), i);
    EXPECT_TRUE(log.has("lib", "DynArray: growth to 16 elements failed; the array keeps its 8 elements"));
    free(d.data);
}

}  // namespace
