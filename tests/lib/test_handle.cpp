/*
 * Exercises HandleArray, whose handles carry a generation in the upper 32 bits and a slot number
 * in the lower 32, over a dense record array kept packed by moving the last record into each hole.
 * Every test calls handle_array_init first, then mixes add, remove, get and can_add, and checks
 * count, capacity, records, slots and dense_to_slot directly. Growth goes through whichever
 * Allocator the array holds; a TLSF heap from TlsfFixture serves most tests, and one test also
 * grows an array over an arena.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/allocator_arena_native.h"
#include "lib/allocator_tlsf.h"
#include "lib/handle.h"

namespace {

struct Item {
    u64 id;
    u32 payload[3];
};

// The payload holds id, 2·id and 3·id, so a record that was moved or copied during a swap or a
// growth can still be checked against its id, for example through payload[2] == id·3.
Item item(u64 id) { return Item{id, {(u32)id, (u32)id * 2, (u32)id * 3}}; }

// The heap is made by the member initializer before the constructor body wraps it in `a`.
// Destroying the heap at scope end releases every block the arrays took, so most tests never free
// arr.block themselves.
struct TlsfFixture {
    TlsfAllocator* heap = tlsf_create(KX_MB(4), KX_KB(64));
    Allocator a;
    TlsfFixture() { allocator_from_tlsf(&a, heap); }
    ~TlsfFixture() { tlsf_destroy(heap); }
};

}  // namespace

TEST(HandleArray, FirstHandleIsSlotZeroGenerationOne) {
    TlsfFixture f;
    HandleArray<Item> arr;
    handle_array_init(&arr, 8, 0, &f.a);
    Item a = item(1);
    // 0x100000000 is generation 1 shifted left by 32, or'ed with slot 0.
    EXPECT_EQ(handle_array_add(&arr, &a), 0x100000000ull);
    EXPECT_EQ(arr.count, 1u);
}

TEST(HandleArray, RemoveSwapsTheLastRecordAndTheSlotComesBackWithGenerationThree) {
    TlsfFixture f;
    HandleArray<Item> arr;
    handle_array_init(&arr, 8, 0, &f.a);
    Item a = item(10), b = item(20), c = item(30);
    Handle ha = handle_array_add(&arr, &a);
    Handle hb = handle_array_add(&arr, &b);
    // The second add takes the next fresh slot, 1, also at generation 1.
    EXPECT_EQ(hb, 0x100000001ull);
    // A sat at dense position 0, so B, the last record, is moved into that hole, and B's slot
    // entry must be repointed for hb to keep resolving.
    handle_array_remove(&arr, ha);

    EXPECT_EQ(arr.count, 1u);
    EXPECT_EQ(arr.records[0].id, 20u) << "B moved to dense position 0";
    ASSERT_NE(handle_array_get(&arr, hb), nullptr);
    EXPECT_EQ(handle_array_get(&arr, hb)->id, 20u);
    EXPECT_EQ(handle_array_get(&arr, ha), nullptr);

    Handle hc = handle_array_add(&arr, &c);
    // The freed slot 0 is reused before fresh slot 2. Its generation went from 1 to 2 on remove
    // and to 3 on reuse, giving 0x300000000.
    EXPECT_EQ(hc, 0x300000000ull);
    EXPECT_EQ(handle_array_get(&arr, ha), nullptr) << "a stale handle to a reused slot resolves to nothing";
    EXPECT_EQ(handle_array_get(&arr, hc)->id, 30u);
    EXPECT_EQ(handle_array_get(&arr, hb)->id, 20u);

    // ha still names generation 1 while slot 0 is at 3, so the remove is refused: the count and
    // the generation stay as they were.
    handle_array_remove(&arr, ha);  // stale: does nothing
    EXPECT_EQ(arr.count, 2u);
    EXPECT_EQ(arr.slots[0].generation, 3u);
}

TEST(HandleArray, HandlesThatDoNotResolve) {
    TlsfFixture f;
    HandleArray<Item> arr;
    handle_array_init(&arr, 8, 0, &f.a);
    Item a = item(1);
    Handle h = handle_array_add(&arr, &a);
    handle_array_remove(&arr, h);
    Handle live = handle_array_add(&arr, &a);
    // Slot 0 has gone through the same 1 → 2 → 3 sequence as in the previous test.
    ASSERT_EQ(live, 0x300000000ull);
    struct Case {
        Handle h;
        const char* what;
    } cases[] = {
        {0, "zero"},
        {0x000000000ull, "generation 0"},
        {0x100000000ull, "older generation"},
        {0x200000000ull, "the free generation"},
        {0x300000008ull, "slot at capacity"},
        {0x3FFFFFFFFull, "slot far past capacity"},
        {0x300000001ull, "slot never used"},
    };
    // With capacity 8 and only slot 0 live, each case fails a different check: generation 0 (the
    // first two cases are the same value), generation 1 or 2 against the live 3, slot 8 or slot
    // 0xFFFFFFFF at or past the capacity, and slot 1, which was never handed out.
    for (const Case& c : cases) EXPECT_EQ(handle_array_get(&arr, c.h), nullptr) << c.what;
    EXPECT_NE(handle_array_get(&arr, live), nullptr);
}

TEST(HandleArray, GrowsThroughEitherAllocatorAndKeepsEveryHandle) {
    Arena* arena = arena_create(KX_MB(16), 0);
    TlsfFixture f;
    Allocator over_arena;
    allocator_from_arena(&over_arena, arena);
    Allocator* allocators[] = {&over_arena, &f.a};
    for (Allocator* alloc : allocators) {
        HandleArray<Item> arr;
        // Initial capacity 0 with maximum 0 still grows on add. The capacity checks below expect a
        // power of two of at least 256.
        handle_array_init(&arr, 0, 0, alloc);
        std::vector<Handle> handles;
        for (u64 i = 0; i < 300; ++i) {
            Item it = item(i);
            handles.push_back(handle_array_add(&arr, &it));
            // i runs 0, 3, 6, 9 …, so i/2 runs 0, 1, 3, 4, 6 …. Each index is distinct and not
            // above i, so every remove hits a live handle: 100 removes out of 300 adds, leaving
            // 200 alive. That is more than 128, so doubling must reach at least 256.
            if (i % 3 == 0) {
                // Keep some removes in the mix so the free list and the dense swap take part.
                handle_array_remove(&arr, handles[i / 2]);
                // Zero marks a removed entry. Handle 0 never resolves, as the previous test
                // checks.
                handles[i / 2] = 0;
            }
        }
        EXPECT_GE(arr.capacity, 256u);
        EXPECT_EQ(arr.capacity & (arr.capacity - 1), 0u) << "doubling from 8";
        u32 alive = 0;
        for (u64 i = 0; i < handles.size(); ++i) {
            if (!handles[i]) continue;
            Item* it = handle_array_get(&arr, handles[i]);
            ASSERT_NE(it, nullptr) << i;
            EXPECT_EQ(it->id, i);
            EXPECT_EQ(it->payload[2], (u32)i * 3);
            ++alive;
        }
        EXPECT_EQ(alive, arr.count);
        // Dense position d and slot dense_to_slot[d] must point at each other after every swap and
        // growth.
        for (u32 d = 0; d < arr.count; ++d) EXPECT_EQ(arr.slots[arr.dense_to_slot[d]].index, d);
        // Only the TLSF block is handed back; the arena's memory goes all at once with
        // arena_destroy.
        if (alloc == &f.a) allocator_free(alloc, arr.block);
    }
    arena_destroy(arena);
}

TEST(HandleArray, CanAddFollowsTheLimit) {
    TlsfFixture f;
    HandleArray<Item> arr;
    // Capacity 2 with a maximum of 3: the third add grows the array, but only as far as 3 instead
    // of doubling to 4.
    handle_array_init(&arr, 2, 3, &f.a);
    Item a = item(1);
    EXPECT_TRUE(handle_array_can_add(&arr));
    handle_array_add(&arr, &a);
    handle_array_add(&arr, &a);
    EXPECT_TRUE(handle_array_can_add(&arr)) << "below the maximum";
    handle_array_add(&arr, &a);
    EXPECT_EQ(arr.capacity, 3u);
    EXPECT_FALSE(handle_array_can_add(&arr));

    HandleArray<Item> fixed;
    // With maximum 0, can_add answers from the capacity alone, although an add with an allocator
    // can still grow the array.
    handle_array_init(&fixed, 2, 0, &f.a);
    handle_array_add(&fixed, &a);
    EXPECT_TRUE(handle_array_can_add(&fixed));
    handle_array_add(&fixed, &a);
    EXPECT_FALSE(handle_array_can_add(&fixed)) << "no maximum: the capacity";
}

TEST(HandleArrayDeathTest, FullArrayWithoutAllocator) {
    TlsfFixture f;
    HandleArray<Item> arr;
    handle_array_init(&arr, 8, 0, &f.a);
    // Without an allocator the array cannot grow, so the ninth add has to hit the assert. The
    // fixture's heap still gets destroyed.
    arr.allocator = nullptr;
    Item a = item(1);
    for (int i = 0; i < 8; ++i) handle_array_add(&arr, &a);
    // The parentheses are escaped because EXPECT_DEATH treats the message as a regular expression.
    EXPECT_DEATH(handle_array_add(&arr, &a), "assert triggered: handle array full \\(capacity 8\\)");
}

TEST(HandleArrayDeathTest, GrowthStopsAtTheMaximum) {
    TlsfFixture f;
    HandleArray<Item> arr;
    // Doubling 8 would give 16, which passes the maximum of 12, so growth is clamped to exactly
    // 12.
    handle_array_init(&arr, 8, 12, &f.a);
    std::vector<Handle> handles;
    for (u64 i = 0; i < 9; ++i) {
        Item it = item(i);
        handles.push_back(handle_array_add(&arr, &it));
    }
    EXPECT_EQ(arr.capacity, 12u) << "the ninth add grows to the maximum";
    // Each handle taken before the growth still resolves to its own record afterwards.
    for (u64 i = 0; i < 9; ++i) EXPECT_EQ(handle_array_get(&arr, handles[i])->id, i);
    for (u64 i = 9; i < 12; ++i) {
        Item it = item(i);
        handle_array_add(&arr, &it);
    }
    Item extra = item(99);
    EXPECT_DEATH(handle_array_add(&arr, &extra), "assert triggered: HandleArray exceeded max_capacity 12");
}
