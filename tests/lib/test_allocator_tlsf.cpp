/*
 * Tests a two-level segregated-fit heap by reading its block headers directly. check_heap walks
 * the physical chain from the first block to the sentinel and checks the free and previous-free
 * bits, back links, size rules, free-list membership, both bitmaps and the used total. Each test
 * builds a heap through Heap with a reservation and a commit step, drives tlsf_alloc, tlsf_realloc
 * and tlsf_free, and runs check_heap after each phase. Further tests cover growth by commit steps,
 * the Allocator interface, memory tracker registration, page residency, AddressSanitizer poisoning
 * and a randomized run against a shadow model.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <random>
#include <vector>

#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "os/os_memory.h"

namespace {

// Low bits of a block's size word: bit 0 marks the block free and bit 1 marks its physical
// predecessor free; sizes are multiples of 8, so the low three bits hold only flags.
const u64 kFree = 1;
const u64 kPrevFree = 2;

// Block headers lie in memory the heap keeps poisoned under AddressSanitizer; only these helpers
// and check_heap read them.
TlsfBlock* block_of(void* p) { return (TlsfBlock*)((u8*)p - 16); }
// The payload starts 16 bytes past the block, after the back link and the size word.
KX_NO_ASAN u64 size_of(const TlsfBlock* b) { return b->size & ~(u64)7; }
KX_NO_ASAN bool is_free_block(const TlsfBlock* b) { return (b->size & kFree) != 0; }
// The next block starts 8 + size bytes on, so its back link occupies the last 8 bytes of this
// block's payload.
KX_NO_ASAN TlsfBlock* next_phys(TlsfBlock* b) { return (TlsfBlock*)((u8*)b + 8 + size_of(b)); }
// The first block sits so that its back link overlaps the last 8 bytes of the control block.
TlsfBlock* first_block(TlsfAllocator* t) { return (TlsfBlock*)((u8*)t->control + TLSF_CONTROL_SIZE - 8); }

// Recomputes the size-to-list mapping: below 256 bytes, level 0 with one list per 8 bytes; above,
// the first level follows the highest set bit and the second level is the next five bits. For
// 1000: highest bit 9, 1000 >> 4 = 62, second level 30, first level 2.
void mapping(u64 size, u32* fl, u32* sl) {
    // For 256, the first large size: f 8, 256 >> 3 = 32, so second level 0 and first level 1,
    // right after level 0's lists.
    if (size < 256) {
        *fl = 0;
        *sl = (u32)(size / 8);
        return;
    }
    u32 f = 63 - (u32)__builtin_clzll(size);
    *sl = (u32)(size >> (f - 5)) - 32;
    *fl = f - 7;
}

// Walks every block from the first to the sentinel and checks the heap's invariants. Returns the
// sum of the payloads of used blocks.
KX_NO_ASAN u64 check_heap(TlsfAllocator* t) {
    TlsfControl* c = t->control;
    u64 used = 0;
    u32 free_blocks = 0;
    // Carries whether the block just walked was free, to check the next block's bit and back link.
    bool prev_free = false;
    TlsfBlock* prev = nullptr;
    TlsfBlock* b = first_block(t);
    for (;;) {
        bool is_free = b->size & kFree;
        // The previous-free bit must match the walk for every block, the sentinel included.
        EXPECT_EQ(prev_free, (b->size & kPrevFree) != 0) << "previous-free bit of block at " << (void*)b;
        if (prev_free) {
            TlsfBlock* prev_phys = b->prev_phys;  // gtest reads its arguments through references
            EXPECT_EQ(prev_phys, prev) << "prev_phys of block after a free block";
        }
        // The sentinel is the zero-size used block that ends the chain.
        if (b == t->sentinel) {
            EXPECT_EQ(size_of(b), 0u);
            EXPECT_FALSE(is_free);
            break;
        }
        EXPECT_NE(size_of(b), 0u) << "only the sentinel is empty";
        // Every real block holds at least the minimum payload and a multiple of 8 bytes.
        EXPECT_GE(size_of(b), (u64)TLSF_MIN_PAYLOAD);
        EXPECT_EQ(size_of(b) % 8, 0u);
        if (is_free) {
            // Free neighbours must have been merged on free.
            EXPECT_FALSE(prev_free) << "two free blocks touch";
            u32 fl, sl;
            mapping(size_of(b), &fl, &sl);
            bool listed = false;
            // The free block must be on the list its own size maps to; the lists end at the shared
            // null block, not at nullptr.
            for (TlsfBlock* f = c->blocks[fl][sl]; f != &c->null_block; f = f->next_free)
                if (f == b) listed = true;
            EXPECT_TRUE(listed) << "free block of size " << size_of(b) << " missing from its list";
            ++free_blocks;
        } else {
            used += size_of(b);
        }
        // The next block's back link and size word, 16 bytes, must lie inside committed memory.
        EXPECT_LE((u8*)next_phys(b) + 16, (u8*)t->control + t->committed);
        prev_free = is_free;
        prev = b;
        b = next_phys(b);
    }
    u32 listed_blocks = 0;
    for (u32 fl = 0; fl < TLSF_FL_COUNT; ++fl) {
        // A first-level bit is set exactly when that level has any second-level bit set.
        EXPECT_EQ((c->fl_bitmap >> fl) & 1, c->sl_bitmap[fl] != 0 ? 1u : 0u);
        for (u32 sl = 0; sl < TLSF_SL_COUNT; ++sl) {
            bool bit = (c->sl_bitmap[fl] >> sl) & 1;
            // A second-level bit is set exactly when its list is not empty.
            EXPECT_EQ(bit, c->blocks[fl][sl] != &c->null_block);
            for (TlsfBlock* f = c->blocks[fl][sl]; f != &c->null_block; f = f->next_free) ++listed_blocks;
        }
    }
    // With the per-block check above, equal counts mean no list holds a block the walk did not
    // find free.
    EXPECT_EQ(listed_blocks, free_blocks);
    // The heap's used counts whole block sizes of used blocks, not the bytes asked for.
    EXPECT_EQ(used, t->used);
    return used;
}

// Owns one heap and destroys it at scope end, even when an ASSERT returns early.
struct Heap {
    TlsfAllocator* t;
    Heap(u64 reserve, u64 commit) : t(tlsf_create(reserve, commit)) {}
    ~Heap() { tlsf_destroy(t); }
};

}  // namespace

// A 1-byte request gets a 24-byte block and used counts all 24; after the free, a 24-byte request
// gets the same address.
TEST(Tlsf, OneByteTakesTheSmallestBlockAndIsReusedAtOnce) {
    Heap h(KX_MB(1), KX_KB(64));
    void* a = tlsf_alloc(h.t, 1, 8, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(size_of(block_of(a)), 24u);
    EXPECT_EQ(h.t->used, 24u);
    tlsf_free(h.t, a);
    void* b = tlsf_alloc(h.t, 24, 8, 0);
    EXPECT_EQ(a, b);
    tlsf_free(h.t, b);
    check_heap(h.t);
}

TEST(Tlsf, AdjacentFreedBlocksMergeInEitherOrder) {
    // Freeing a then b merges b into its free predecessor; freeing b then a merges a with its free
    // successor; both must give the same block.
    for (int order = 0; order < 2; ++order) {
        Heap h(KX_MB(1), KX_KB(64));
        void* a = tlsf_alloc(h.t, 64, 8, 0);
        void* b = tlsf_alloc(h.t, 128, 8, 0);
        // The guard keeps b from also merging with the free space after it, so the merged size
        // covers exactly a and b.
        void* guard = tlsf_alloc(h.t, 32, 8, 0);
        // a's block ends 64 bytes after a, and b's size word takes 8 more before b's payload.
        ASSERT_EQ((u8*)b, (u8*)a + 64 + 8) << "blocks are laid out one after the other";
        if (order == 0) {
            tlsf_free(h.t, a);
            tlsf_free(h.t, b);
        } else {
            tlsf_free(h.t, b);
            tlsf_free(h.t, a);
        }
        TlsfBlock* merged = block_of(a);
        // 64 + 8 + 128 = 200: b's payload and size word join a's block, since b's back link
        // already lay inside a's payload.
        EXPECT_EQ(size_of(merged), 64u + 8u + 128u) << "order " << order;
        EXPECT_TRUE(is_free_block(merged));
        check_heap(h.t);
        tlsf_free(h.t, guard);
        check_heap(h.t);
    }
}

TEST(Tlsf, GrowsByWholeCommitStepsAndFailsPastTheReservation) {
    Heap h(KX_MB(1), KX_KB(64));
    u64 before = h.t->committed;
    // 100 KiB does not fit in the first 64 KiB step, so the heap must commit more.
    void* big = tlsf_alloc(h.t, 100 * 1024, 8, 1);
    ASSERT_NE(big, nullptr);
    EXPECT_GT(h.t->committed, before);
    EXPECT_EQ((h.t->committed - before) % h.t->commit_step, 0u);
    // need = 102400 + 2048 + 39 bytes: two steps of 64 KiB.
    EXPECT_EQ(h.t->committed, before + 2 * KX_KB(64));
    memset(big, 0xAB, 100 * 1024);
    check_heap(h.t);

    // 2 MiB exceeds the 1 MiB reservation, so the request fails without committing past it.
    EXPECT_EQ(tlsf_alloc(h.t, KX_MB(2), 8, 0), nullptr);
    EXPECT_LE(h.t->committed, h.t->reserved);
    check_heap(h.t);
    tlsf_free(h.t, big);
    check_heap(h.t);
}

TEST(Tlsf, GrowingUpToTheWholeReservation) {
    // A 4000-byte block plus its 8-byte size word is 4008 bytes, so at most about 65 fit in 256
    // KiB; filling until failure must commit the whole reservation.
    Heap h(KX_KB(256), KX_KB(64));
    std::vector<void*> blocks;
    for (;;) {
        void* p = tlsf_alloc(h.t, 4000, 8, 0);
        if (!p) break;
        blocks.push_back(p);
    }
    EXPECT_EQ(h.t->committed, h.t->reserved);
    EXPECT_GT(blocks.size(), 50u);
    check_heap(h.t);
    for (void* p : blocks) tlsf_free(h.t, p);
    EXPECT_EQ(h.t->used, 0u);
    check_heap(h.t);
    // With everything committed, growing by even 16 bytes fails.
    EXPECT_FALSE(tlsf_grow(h.t, 16));
}

TEST(Tlsf, AlignedAllocationsLeaveNoSmallFragment) {
    const u64 aligns[] = {16, 32, 64, 128, 256, 4096};
    const u64 sizes[] = {1, 24, 40, 300, 5000};
    for (u64 align : aligns) {
        Heap h(KX_MB(4), KX_KB(64));
        std::vector<void*> live;
        for (u64 size : sizes) {
            // A small unaligned block first, so the aligned one does not start at a lucky address.
            live.push_back(tlsf_alloc(h.t, 8 + size % 24, 8, 0));
            // The last argument asks for zeroed memory; the requested alignment must hold whatever
            // address the filler left.
            void* p = tlsf_alloc(h.t, size, align, 1);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % align, 0u) << "align " << align << " size " << size;
            // Any gap skipped to reach the alignment must become a valid block or join a
            // neighbour; check_heap's minimum-size rule catches a leftover fragment.
            EXPECT_GE(size_of(block_of(p)), size);
            live.push_back(p);
            check_heap(h.t);
        }
        for (void* p : live) tlsf_free(h.t, p);
        EXPECT_EQ(h.t->used, 0u);
        check_heap(h.t);
    }
}

TEST(Tlsf, ReallocGrowsInPlaceIntoFreeSpaceAndKeepsContents) {
    Heap h(KX_MB(1), KX_KB(64));
    // 100 bytes round up to a 104-byte block.
    u8* a = (u8*)tlsf_alloc(h.t, 100, 8, 0);
    u8* b = (u8*)tlsf_alloc(h.t, 100, 8, 0);
    for (int i = 0; i < 100; ++i) a[i] = (u8)i;
    // Freeing b leaves free space right after a for the grow to absorb.
    tlsf_free(h.t, b);
    u8* grown = (u8*)tlsf_realloc(h.t, a, 180, 1);
    EXPECT_EQ(grown, a) << "the following free block is absorbed";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(grown[i], (u8)i);
    // Bytes from 104, the old block's end, to 180 are zeroed by the zero flag; bytes 100 to 103
    // were already in the block and are not checked.
    for (int i = 104; i < 180; ++i) ASSERT_EQ(grown[i], 0) << "zeroed beyond the old block";
    check_heap(h.t);

    // Shrinking keeps the address and trims the block to 40, returning the tail to free space.
    u8* shrunk = (u8*)tlsf_realloc(h.t, grown, 40, 0);
    EXPECT_EQ(shrunk, a);
    EXPECT_EQ(size_of(block_of(shrunk)), 40u);
    check_heap(h.t);

    u8* blocker = (u8*)tlsf_alloc(h.t, 64, 8, 0);
    // 40 bytes of payload plus the next block's 8-byte size word put the next payload 48 bytes on.
    ASSERT_EQ(blocker, shrunk + 48) << "the freed tail is reused right after";
    // 4000 bytes cannot fit before the blocker, so the block moves and its first 40 bytes are
    // copied.
    u8* moved = (u8*)tlsf_realloc(h.t, shrunk, 4000, 0);
    EXPECT_NE(moved, shrunk);
    EXPECT_EQ((uintptr_t)moved % 16, 0u);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(moved[i], (u8)i);
    check_heap(h.t);

    // Reallocating to 0 frees the block and returns null; used reaching 0 after freeing only the
    // blocker confirms it.
    EXPECT_EQ(tlsf_realloc(h.t, moved, 0, 0), nullptr);
    tlsf_free(h.t, blocker);
    EXPECT_EQ(h.t->used, 0u);
    check_heap(h.t);
}

TEST(Tlsf, UsedReturnsAfterAllocAndFree) {
    Heap h(KX_MB(1), KX_KB(64));
    // keep stays allocated so used has a non-zero baseline to return to.
    void* keep = tlsf_alloc(h.t, 500, 8, 0);
    u64 before = h.t->used;
    // The sizes cross the small-to-large boundary at 256 and include one that needs a new commit
    // step.
    const u64 sizes[] = {1, 8, 24, 255, 256, 1000, 70000};
    for (u64 size : sizes) {
        void* p = tlsf_alloc(h.t, size, 8, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_GT(h.t->used, before);
        tlsf_free(h.t, p);
        EXPECT_EQ(h.t->used, before) << "size " << size;
    }
    tlsf_free(h.t, keep);
    // Freeing null changes nothing.
    tlsf_free(h.t, nullptr);
    EXPECT_EQ(h.t->used, 0u);
}

TEST(Tlsf, UnsatisfiableRequestsReturnNull) {
    Heap h(KX_MB(1), KX_KB(64));
    // Zero bytes returns null, as do sizes far beyond the reservation up to the largest u64, and
    // used stays 0.
    EXPECT_EQ(tlsf_alloc(h.t, 0, 8, 0), nullptr);
    EXPECT_EQ(tlsf_alloc(h.t, 0xFFFFFFF9ull, 8, 0), nullptr);
    EXPECT_EQ(tlsf_alloc(h.t, ~(u64)0, 8, 0), nullptr);
    EXPECT_EQ(h.t->used, 0u);
    check_heap(h.t);
}

TEST(Tlsf, AllocatorInterface) {
    Heap h(KX_MB(2), KX_KB(64));
    Allocator a;
    allocator_from_tlsf(&a, h.t);
    EXPECT_EQ(a.user, h.t);
    void* p = allocator_alloc(&a, 100, 16, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(((u8*)p)[i], 0);
    // reset returns 0 and frees nothing; the block is still counted afterwards.
    EXPECT_EQ(a.reset(a.user), 0u);
    EXPECT_EQ(h.t->used, size_of(block_of(p))) << "reset does nothing";
    EXPECT_EQ(a.capacity(a.user), KX_MB(2));
    // The interface's used reports committed bytes, not the heap's used total, and remaining is
    // what is left of the reservation.
    EXPECT_EQ(a.used(a.user), h.t->committed);
    EXPECT_EQ(a.remaining(a.user), KX_MB(2) - h.t->committed);
    p = allocator_realloc(&a, p, 300, 1);
    ASSERT_NE(p, nullptr);
    allocator_free(&a, p);
    EXPECT_EQ(h.t->used, 0u);
}

TEST(Tlsf, TaggedHeapRegistersOnFirstUse) {
    // A tagged heap registers with the memory tracker under its file, line and kind, but only once
    // something is allocated.
    TlsfAllocator* t = tlsf_create_tagged(KX_MB(1), KX_KB(64), "tlsf_test_file", 77);
    EXPECT_EQ(t->tracked, 0u);
    void* p = tlsf_alloc(t, 64, 8, 0);
    EXPECT_EQ(t->tracked, 1u);
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    bool found = false;
    for (u32 i = 0; i < s->count; ++i) {
        const MemoryTrackerRecord& r = s->records[i];
        // The record is found by its file name; its committed and used must match the heap at this
        // point.
        if (r.file && strcmp(r.file, "tlsf_test_file") == 0) {
            found = true;
            EXPECT_STREQ(r.kind, "tlsf");
            EXPECT_EQ(r.line, 77u);
            EXPECT_EQ(r.reserved, KX_MB(1));
            EXPECT_EQ(r.committed, t->committed);
            EXPECT_EQ(r.used, t->used);
        }
    }
    EXPECT_TRUE(found);
    tlsf_free(t, p);
    tlsf_destroy(t);
    // After destroy no record with that file name remains.
    s = memory_tracker_snapshot();
    for (u32 i = 0; i < s->count; ++i)
        EXPECT_FALSE(s->records[i].file && strcmp(s->records[i].file, "tlsf_test_file") == 0) << "destroy unregisters";
}

TEST(TlsfDeathTest, AlignmentMustBeAPowerOfTwo) {
    Heap h(KX_MB(1), KX_KB(64));
    // Alignment 24 is not a power of two, so the assertion ends the process with that message.
    EXPECT_DEATH(tlsf_alloc(h.t, 16, 24, 0), "assert triggered is_power_of_two\\(align\\)");
}

// A pool of the largest reservation merges back into one free block that the last first-level
// class still lists; nothing is touched, so the gigabytes stay virtual.
TEST(Tlsf, LargestReservationKeepsEveryBlockInItsClasses) {
    // The largest reservation with 1 MiB commit steps; blocks of 2 GiB and 1 GiB are allocated and
    // both freed.
    Heap h(TLSF_MAX_RESERVE, KX_MB(1));
    void* a = tlsf_alloc(h.t, KX_GB(2), 8, 0);
    void* b = tlsf_alloc(h.t, KX_GB(1), 8, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    tlsf_free(h.t, a);
    tlsf_free(h.t, b);
    check_heap(h.t);
    TlsfBlock* whole = first_block(h.t);
    ASSERT_TRUE(is_free_block(whole));
    // After both frees the whole pool is one free block followed by the sentinel, and its size
    // stays under 4 GiB, the range the lists cover.
    EXPECT_EQ(next_phys(whole), h.t->sentinel) << "everything merged into one block";
    EXPECT_LT(size_of(whole), KX_GB(4));
}

// Past 4 GiB the pool's free blocks would merge into a size no list exists for, and inserting it
// would write past the control block's tables.
TEST(TlsfDeathTest, ReservationPastTheClassesIsRefused) {
    // 8 GB is past the 4 GB one heap can index, so creation asserts instead of returning a heap.
    EXPECT_DEATH(tlsf_create(KX_GB(8), KX_MB(1)), "assert triggered: tlsf: reserve 8 GB is past the 4 GB one heap can index");
}

// Random allocations, reallocations and frees against a shadow model: no two live blocks overlap,
// every byte written survives until its block is freed, and the heap's invariants hold.
TEST(Tlsf, RandomizedAgainstShadowModel) {
    // Fixed seeds make every run repeat the same sequence.
    const u32 seeds[] = {1, 7, 2024};
    for (u32 seed : seeds) {
        Heap h(KX_MB(64), KX_KB(64));
        std::mt19937 rng(seed);
        struct Live {
            u64 size;
            u8 fill;
        };
        // The shadow model: each live pointer with the size asked for and the byte it was filled
        // with.
        std::map<u8*, Live> live;
        auto fill = [](u8* p, u64 n, u8 v) { memset(p, v, n); };
        auto intact = [](const u8* p, u64 n, u8 v) {
            for (u64 i = 0; i < n; ++i)
                if (p[i] != v) return false;
            return true;
        };
        auto random_size = [&]() -> u64 {
            // Sizes: 60 % up to 256 bytes, 30 % up to 4 KiB, 10 % up to 64 KiB.
            u32 r = rng() % 100;
            if (r < 60) return 1 + rng() % 256;
            if (r < 90) return 1 + rng() % 4096;
            return 1 + rng() % 65536;
        };
        // 8 is listed three times so most requests use the default alignment.
        const u64 aligns[] = {8, 8, 8, 16, 32, 64, 256};
        for (u32 step = 0; step < 6000; ++step) {
            // 0 to 4 allocate, 5 to 7 free and 8 and 9 reallocate; an empty model always
            // allocates.
            u32 op = rng() % 10;
            if (op < 5 || live.empty()) {
                u64 size = random_size();
                u64 align = aligns[rng() % KX_ARRAY_COUNT(aligns)];
                u8* p = (u8*)tlsf_alloc(h.t, size, align, 0);
                ASSERT_NE(p, nullptr) << "seed " << seed << " step " << step;
                ASSERT_EQ((uintptr_t)p % align, 0u);
                // The fill is odd and so never zero, so memory left zero cannot pass as intact.
                u8 v = (u8)(rng() | 1);
                fill(p, size, v);
                live[p] = {size, v};
            } else {
                auto it = live.begin();
                // Picks a random live block; its contents are checked before it is freed or
                // reallocated.
                std::advance(it, rng() % live.size());
                u8* p = it->first;
                Live l = it->second;
                ASSERT_TRUE(intact(p, l.size, l.fill)) << "seed " << seed << " step " << step;
                live.erase(it);
                if (op < 8) {
                    tlsf_free(h.t, p);
                } else {
                    u64 size = random_size();
                    u8* q = (u8*)tlsf_realloc(h.t, p, size, 0);
                    ASSERT_NE(q, nullptr);
                    // Only the shorter of the old and new sizes must survive a realloc.
                    ASSERT_TRUE(intact(q, KX_MIN(size, l.size), l.fill)) << "realloc kept the contents";
                    u8 v = (u8)(rng() | 1);
                    fill(q, size, v);
                    live[q] = {size, v};
                }
            }
            // Live blocks must not overlap: in address order each ends before the next begins.
            if (step % 50 == 0) {
                const u8* end = nullptr;
                for (auto& [p, l] : live) {
                    ASSERT_TRUE(end == nullptr || end <= p) << "overlap at step " << step;
                    end = p + l.size;
                }
            }
            // Every 500 steps the full heap check runs and every live block is reread.
            if (step % 500 == 0) {
                check_heap(h.t);
                for (auto& [p, l] : live) ASSERT_TRUE(intact(p, l.size, l.fill));
            }
        }
        for (auto& [p, l] : live) {
            ASSERT_TRUE(intact(p, l.size, l.fill));
            tlsf_free(h.t, p);
        }
        EXPECT_EQ(h.t->used, 0u);
        check_heap(h.t);
        // Everything merged back: one free block spans the whole committed pool.
        TlsfBlock* b = first_block(h.t);
        EXPECT_TRUE(is_free_block(b));
        EXPECT_EQ(next_phys(b), h.t->sentinel);
    }
}

TEST(Tlsf, CommittedPagesAreBackedSoTheSteadyStateNeverFaults) {
    Heap h(KX_MB(64), KX_KB(256));
    void* big = tlsf_alloc(h.t, KX_MB(3), 8, 0);  // grows by whole steps
    ASSERT_NE(big, nullptr);
    const u64 page = os_page_size();
    // Rounds the range from the control block to the end of committed memory out to whole pages
    // for mincore.
    u8* start = (u8*)(uintptr_t)align_down((u64)(uintptr_t)h.t->control, page);
    u64 bytes = align_up((u64)(uintptr_t)((u8*)h.t->control + h.t->committed), page) - (u64)(uintptr_t)start;
    std::vector<unsigned char> resident(bytes / page);
    ASSERT_EQ(mincore(start, bytes, resident.data()), 0);
    u64 missing = 0;
    // mincore sets bit 0 for each resident page; any page without it counts as missing.
    for (unsigned char r : resident) missing += (r & 1) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << resident.size() << " committed pages";
    tlsf_free(h.t, big);
}

// Under AddressSanitizer everything in the pool but the requested bytes of used blocks is
// poisoned: headers, free blocks and the rounding at the end of a block.
TEST(TlsfPoison, OnlyRequestedBytesAreAddressable) {
    if (!KX_ASAN) GTEST_SKIP() << "poisoning needs AddressSanitizer";
    Heap h(KX_MB(4), KX_KB(64));
    // Returns the offset of the first poisoned byte in the range, or -1 if none is poisoned.
    auto first_poisoned = [](void* p, u64 size) -> i64 {
        const u8* q = (const u8*)memory_first_poisoned(p, size);
        return q ? (i64)(q - (const u8*)p) : -1;
    };
    u8* a = (u8*)tlsf_alloc(h.t, 10, 8, 0);
    u8* b = (u8*)tlsf_alloc(h.t, 100, 64, 1);
    ASSERT_TRUE(a && b);
    // a asked for 10 bytes of a 24-byte block, so bytes from 10 onwards are poisoned.
    EXPECT_EQ(first_poisoned(a, 24), 10) << "the rounding to the block size";
    EXPECT_EQ(first_poisoned(a - 8, 8), 0) << "the block's size word";
    // b asked for 100 bytes at 64-byte alignment; poison starts right at 100.
    EXPECT_EQ(first_poisoned(b, 128), 100);

    u8* grown = (u8*)tlsf_realloc(h.t, a, 200, 0);  // b's neighbour is used: the block moves
    ASSERT_NE(grown, a);
    // The freed old block is poisoned from its first byte.
    EXPECT_EQ(first_poisoned(a, 24), 0) << "the old block";
    EXPECT_EQ(first_poisoned(grown, 256), 200);
    // Shrinking to 40 and growing back to 120 both stay in place, and the poison boundary follows
    // the requested size each time.
    EXPECT_EQ(tlsf_realloc(h.t, grown, 40, 0), grown);
    EXPECT_EQ(first_poisoned(grown, 256), 40) << "a trimmed tail";
    EXPECT_EQ(tlsf_realloc(h.t, grown, 120, 1), grown);
    EXPECT_EQ(first_poisoned(grown, 256), 120);

    tlsf_free(h.t, b);
    // Freeing b poisons it from its first byte.
    EXPECT_EQ(first_poisoned(b, 100), 0);
    void* big = tlsf_alloc(h.t, KX_KB(200), 8, 0);  // from a fresh step
    ASSERT_NE(big, nullptr);
    // A block from newly committed memory is addressable for exactly the 200 KiB asked for.
    EXPECT_EQ(first_poisoned(big, KX_KB(200) + 8), (i64)KX_KB(200));
    tlsf_free(h.t, big);
    tlsf_free(h.t, grown);
    check_heap(h.t);
}

TEST(TlsfPoisonDeathTest, OverrunsInsideTheHeapAreReported) {
    if (!KX_ASAN) GTEST_SKIP() << "poisoning needs AddressSanitizer";
    // Each case runs as a death test on a fresh heap; AddressSanitizer must stop it with a
    // use-after-poison report.
    struct Case {
        const char* what;
        void (*run)(TlsfAllocator* t);
    } cases[] = {
        {"one byte past the requested size",
         [](TlsfAllocator* t) {
             volatile u8* p = (volatile u8*)tlsf_alloc(t, 10, 8, 0);
             // Index 10 is the first byte past the 10 requested.
             p[10] = 1;
         }},
        {"the next block's header",
         [](TlsfAllocator* t) {
             volatile u8* p = (volatile u8*)tlsf_alloc(t, 24, 8, 0);
             tlsf_alloc(t, 24, 8, 0);
             // 24 bytes fill the whole block, so p[24] is the first byte of the next block's size
             // word.
             p[24] = 1;
         }},
        {"a read after free",
         [](TlsfAllocator* t) {
             volatile u8* p = (volatile u8*)tlsf_alloc(t, 64, 8, 1);
             // The block is freed and then read through the old pointer.
             tlsf_free(t, (void*)p);
             (void)p[0];
         }},
    };
    for (const Case& c : cases) {
        Heap h(KX_MB(1), KX_KB(64));
        EXPECT_DEATH(c.run(h.t), "AddressSanitizer: use-after-poison") << c.what;
    }
}
