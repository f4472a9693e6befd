/*
 * Tests a chunk list that bump-allocates inside chunks, adds a new chunk when the last one cannot
 * take a push, and doubles its array of chunk records as it grows. A fixture sends every block
 * through a tracking heap, so each test can check the sizes of the chunks and that chunk_list_free
 * returned every block. The pushes are checked for alignment and for staying valid while the list
 * grows. Other tests check that chunk_list_append moves whole chunks from one list to another. A
 * last test runs the same list over an arena allocator.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>

#include "lib/allocator_arena_native.h"
#include "lib/memory.h"
#include "test_support.h"

namespace {

// Heap allocator that records every live block and its size, so tests can see what a chunk list
// took and that chunk_list_free returned all of it.
struct TrackingHeap {
    // Requested size of each block not yet freed, keyed by its address; an empty map after
    // chunk_list_free means nothing was left behind.
    std::map<void*, u64> live;
    u64 allocations = 0;
};

void* tracking_alloc(void* user, u64 size, u64 align, b32 zero) {
    TrackingHeap* h = (TrackingHeap*)user;
    // aligned_alloc needs a size that is a multiple of the alignment, and a request of 0 is raised
    // to 1 first so it still gets a block; the map records the size asked for, not the rounded
    // one.
    void* p = aligned_alloc(align, align_up(size ? size : 1, align));
    // Only the requested bytes are cleared, not the padding added by the rounding.
    if (zero) memset(p, 0, size);
    h->live[p] = size;
    ++h->allocations;
    return p;
}

void* tracking_realloc(void* user, void* old, u64 size, b32 zero) {
    TrackingHeap* h = (TrackingHeap*)user;
    // at throws if old is not a live block, so reallocating memory the heap never handed out fails
    // the test at once.
    u64 old_size = h->live.at(old);
    // Always uses 16-byte alignment, because the realloc callback is given no alignment.
    void* p = tracking_alloc(user, size, 16, zero);
    // Copies the smaller of the two sizes, so shrinking cuts the block off and growing leaves the
    // tail to the zero flag.
    memcpy(p, old, old_size < size ? old_size : size);
    h->live.erase(old);
    free(old);
    return p;
}

void tracking_free(void* user, void* p) {
    TrackingHeap* h = (TrackingHeap*)user;
    // ASSERT_EQ returns from this function on failure, so a pointer the heap does not know is
    // reported and not passed to free.
    ASSERT_EQ(h->live.erase(p), 1u) << "freed a block that was not live";
    free(p);
}

class ChunkListTest : public ::testing::Test {
protected:
    ChunkListTest() {
        allocator_.alloc = tracking_alloc;
        allocator_.realloc = tracking_realloc;
        allocator_.free = tracking_free;
        // Both members are built before this body runs, so the allocator can point at this test's
        // own heap.
        allocator_.user = &heap_;
    }
    TrackingHeap heap_;
    Allocator allocator_ = {};
};

}  // namespace

TEST_F(ChunkListTest, EmptyListFitsNothing) {
    ChunkList list;
    chunk_list_init(&list, 4096, &allocator_);
    EXPECT_FALSE(chunk_list_fits(&list, 0, 1));
    EXPECT_FALSE(chunk_list_fits(&list, 1, 3));  // no chunk: the alignment is not even looked at
    chunk_list_free(&list);
    // Freeing a list that never got a chunk leaves no block live.
    EXPECT_TRUE(heap_.live.empty());
}

TEST_F(ChunkListTest, PushesBumpAndAlignWithinAChunk) {
    ChunkList list;
    chunk_list_init(&list, 256, &allocator_);
    u8* a = (u8*)chunk_list_push(&list, 3, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    u8* b = (u8*)chunk_list_push(&list, 8, 8);
    // a used 3 bytes; aligning 3 up to 8 puts b at offset 8 and brings used to 16.
    EXPECT_EQ(b, a + 8);
    u8* c = (u8*)chunk_list_push(&list, 1, 16);
    EXPECT_EQ(c, a + 16);
    EXPECT_EQ(list.count, 1u);
    // c goes at offset 16 and takes one byte, so used is 17 of 256.
    EXPECT_EQ(list.chunks[0].used, 17u);
    // 256 - 17 = 239 is the most a byte-aligned push can still take from this chunk.
    EXPECT_TRUE(chunk_list_fits(&list, 239, 1));
    EXPECT_FALSE(chunk_list_fits(&list, 240, 1));
    EXPECT_FALSE(chunk_list_fits(&list, 225, 32));  // 17 aligns to 32: 31 bytes short of 256
    chunk_list_free(&list);
}

TEST_F(ChunkListTest, LargePushGetsItsOwnRoundedChunk) {
    ChunkList list;
    chunk_list_init(&list, 4096, &allocator_);
    u8* big = (u8*)chunk_list_push(&list, 5000, 8);
    ASSERT_EQ(list.count, 1u);
    // 5000 is already a multiple of 8, yet the chunk is 5008, the next multiple of 16, and that is
    // exactly the size the heap was asked for.
    EXPECT_EQ(list.chunks[0].size, 5008u);
    EXPECT_EQ(heap_.live.at(big), 5008u);

    // fits looks only at the room left in the chunk; a new chunk that push would add does not
    // count.
    EXPECT_FALSE(chunk_list_fits(&list, 16, 8));  // 8 bytes left
    u8* small = (u8*)chunk_list_push(&list, 16, 8);
    ASSERT_EQ(list.count, 2u);
    // A push that fits the default size gets a chunk of the default size, not another oversized
    // one.
    EXPECT_EQ(list.chunks[1].size, 4096u);
    EXPECT_EQ(list.chunks[1].used, 16u);
    EXPECT_EQ(small, list.chunks[1].memory);
    chunk_list_free(&list);
    EXPECT_TRUE(heap_.live.empty());
}

TEST_F(ChunkListTest, EarlierPointersSurviveGrowth) {
    ChunkList list;
    chunk_list_init(&list, 64, &allocator_);
    u32* first[40];
    for (u32 i = 0; i < 40; ++i) {
        first[i] = (u32*)chunk_list_push(&list, 64, 16);  // one chunk each
        *first[i] = i * 7919;
    }
    EXPECT_EQ(list.count, 40u);
    EXPECT_EQ(list.capacity, 64u);  // 4, 8, 16, 32, 64
    // The values are read back after the array of chunk records has been reallocated several
    // times; only that array moved, not the chunks' memory.
    for (u32 i = 0; i < 40; ++i) EXPECT_EQ(*first[i], i * 7919);
    chunk_list_free(&list);
    // chunk_list_free also puts the list back in its empty state.
    EXPECT_EQ(list.chunks, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_TRUE(heap_.live.empty());
}

TEST_F(ChunkListTest, AppendMovesEveryChunk) {
    ChunkList dst, src;
    chunk_list_init(&dst, 128, &allocator_);
    chunk_list_init(&src, 128, &allocator_);
    void* d0 = chunk_list_push(&dst, 128, 16);
    void* s[5];
    for (u32 i = 0; i < 5; ++i) s[i] = chunk_list_push(&src, 128, 16);

    chunk_list_append(&dst, &src);
    EXPECT_EQ(src.count, 0u);
    EXPECT_NE(src.chunks, nullptr);  // the source keeps its array
    ASSERT_EQ(dst.count, 6u);
    // Six chunks need a capacity of 8 after doubling from 4.
    EXPECT_EQ(dst.capacity, 8u);
    EXPECT_EQ(dst.chunks[0].memory, d0);
    // The chunk memory moves unchanged and in order: dst's own chunk first, then src's five.
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(dst.chunks[1 + i].memory, s[i]);

    chunk_list_append(&dst, &src);  // nothing left to move
    EXPECT_EQ(dst.count, 6u);

    // src still owns its array, so it must be freed too; the empty heap afterwards shows that no
    // chunk was released twice or left behind.
    chunk_list_free(&src);
    chunk_list_free(&dst);
    EXPECT_TRUE(heap_.live.empty());
}

TEST_F(ChunkListTest, AppendIntoAnEmptyList) {
    ChunkList dst, src;
    chunk_list_init(&dst, 32, &allocator_);
    chunk_list_init(&src, 32, &allocator_);
    chunk_list_push(&src, 4, 4);
    chunk_list_append(&dst, &src);
    EXPECT_EQ(dst.count, 1u);
    // The first growth from an empty array gives 4 slots.
    EXPECT_EQ(dst.capacity, 4u);
    EXPECT_TRUE(chunk_list_fits(&dst, 28, 4));  // the moved chunk is the last one and keeps its use
    chunk_list_free(&src);
    chunk_list_free(&dst);
    EXPECT_TRUE(heap_.live.empty());
}

TEST_F(ChunkListTest, AlignmentMustBeAPowerOfTwo) {
    ChunkList list;
    chunk_list_init(&list, 64, &allocator_);
    chunk_list_push(&list, 4, 4);
    // Once a chunk exists, both push and fits check the alignment, unlike the empty list in the
    // first test.
    EXPECT_DEATH(chunk_list_push(&list, 4, 3), rx("assert triggered is_power_of_two(align)"));
    EXPECT_DEATH(chunk_list_fits(&list, 4, 0), rx("assert triggered is_power_of_two(align)"));
    chunk_list_free(&list);
}

TEST(ChunkListOverArena, GrowsInsideAnArena) {
    Arena* arena = arena_create(KX_MB(4), 0);
    ASSERT_NE(arena, nullptr);
    Allocator a;
    allocator_from_arena(&a, arena);
    ChunkList list;
    chunk_list_init(&list, 256, &a);
    u64* values[100];
    for (u32 i = 0; i < 100; ++i) {
        // Two 120-byte pushes use 240 of a 256-byte chunk; a third would need 360, so every odd
        // push starts a new chunk.
        values[i] = (u64*)chunk_list_push(&list, 120, 8);
        ASSERT_NE(values[i], nullptr);
        EXPECT_EQ((uintptr_t)values[i] % 8, 0u);
        // Filling all 15 u64 values, exactly 120 bytes, means any overlap between two pushes would
        // overwrite an earlier block and fail the check below.
        for (u32 k = 0; k < 15; ++k) values[i][k] = i * 1000 + k;
    }
    EXPECT_EQ(list.count, 50u);  // two pushes of 120 bytes per 256-byte chunk
    for (u32 i = 0; i < 100; ++i)
        for (u32 k = 0; k < 15; ++k) ASSERT_EQ(values[i][k], i * 1000 + k);
    chunk_list_free(&list);
    // The list is freed before the arena that holds its chunks.
    arena_destroy(arena);
}
