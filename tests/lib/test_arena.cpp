// Arenas, the Allocator over an arena, and the OS virtual-memory wrappers under them.
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_memory.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <string>

namespace {




// Returns true when each of the n bytes at p equals value; n of zero gives true.
bool all_bytes(const void* p, u64 n, u8 value) {
    for (u64 i = 0; i < n; ++i)
        if (((const u8*)p)[i] != value) return false;
    return true;
}

// Matches a tracker record by the file pointer's address, not by string contents, so a caller must
// pass the same pointer it gave when tagging the arena.
bool tracker_lists(const char* file, u32 line) {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].file == file && s->records[i].line == line) return true;
    return false;
}

}  // namespace

// Commits pages 1 and 2 inside a 16-page reservation, dirties them, then decommits and commits
// again to check that the pages read back as zero.
TEST(OsMemory, ReserveCommitDecommitRelease) {
    u64 page = os_page_size();
    ASSERT_TRUE(is_power_of_two(page));
    u64 size = 16 * page;
    u8* p = (u8*)os_mem_reserve(size);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(os_mem_commit(p + page, 2 * page));
    memset(p + page, 0x5A, 2 * page);
    os_mem_decommit(p + page, 2 * page);
    ASSERT_TRUE(os_mem_commit(p + page, 2 * page));
    EXPECT_TRUE(all_bytes(p + page, 2 * page, 0)) << "decommitted pages come back zeroed";
    // A zero-length decommit and a release of null with size zero are expected to return without
    // faulting.
    os_mem_decommit(p, 0);
    os_mem_release(p, size);
    os_mem_release(nullptr, 0);
}

TEST(OsMemory, DecommitKeepsPartlyCoveredPages) {
    u64 page = os_page_size();
    u8* p = (u8*)os_mem_reserve(4 * page);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(os_mem_commit(p, 4 * page));
    memset(p, 0x11, 4 * page);
    os_mem_decommit(p + page / 2, 2 * page);  // covers page 1 only in full
    // Decommit rounds inward to whole pages: page 0 and page 2, each only partly covered, keep
    // their 0x11 bytes, as does page 3 past the range.
    EXPECT_TRUE(all_bytes(p, page, 0x11));
    EXPECT_TRUE(all_bytes(p + 2 * page, 2 * page, 0x11));
    os_mem_release(p, 4 * page);
}

// os_mem_alloc reserves and commits in one call; writing the last byte shows the whole size is
// backed.
TEST(OsMemory, AllocIsZeroedAndWritable) {
    u64 size = 3 * os_page_size();
    u8* p = (u8*)os_mem_alloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_bytes(p, size, 0));
    p[size - 1] = 1;
    os_mem_release(p, size);
}

#if KX_ASAN
// Large ranges are cleared page by page in the shadow and byte by byte at the ends: a range that
// starts and ends off the shadow's page grid must come back whole, and nothing past it. A shadow
// page covers 32 KiB (4 KiB of shadow at the default scale of 8 bytes to one); the second case
// starts inside the first granule of such a span, where the head was once taken as negative.
TEST(OsMemory, UnpoisoningALargeRangeClearsItExactly) {
    const u64 size = KX_MB(8), span = 4096 * 8;
    u8* p = (u8*)os_mem_alloc(size);
    ASSERT_NE(p, nullptr);
    // grid is the first span boundary above p, plus one more span, so the granule before any start
    // and the 64 bytes past any end all stay inside the 8 MiB mapping.
    u8* grid = (u8*)align_up((u64)(uintptr_t)p, span) + span;
    const struct {
        u64 start;  // from a shadow page's span
        u64 len;
    } cases[] = {{24, KX_MB(5) + 40}, {5, KX_MB(2) + 5}, {0, KX_MB(1)}, {span - 3, KX_MB(1) + 3}};
    for (const auto& c : cases) {
        // Each case starts from a fully poisoned mapping, so whatever an earlier case unpoisoned
        // cannot hide a fault in this one.
        memory_poison(p, size);
        u8* from = grid + c.start;
        memory_unpoison(from, c.len);
        EXPECT_EQ(memory_first_poisoned(from, c.len), nullptr) << c.start;
        // The range is clean, the mapping's first byte (below grid) stays poisoned, and so does
        // the first byte past the range even when that byte shares a granule with it.
        EXPECT_EQ((u8*)memory_first_poisoned(p, size), p) << c.start;
        EXPECT_EQ((u8*)memory_first_poisoned(from + c.len, 64), from + c.len) << c.start;
        // The granule holding the start is addressable whole; the one before it stays poisoned.
        u8* before = (u8*)align_down((u64)(uintptr_t)from, 8) - 8;
        EXPECT_EQ((u8*)memory_first_poisoned(before, 8), before) << c.start;
    }
    os_mem_release(p, size);
    // A fresh mapping must start with clean shadow, so release has to clear the poison left by the
    // last case.
    u8* again = (u8*)os_mem_alloc(size);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(memory_first_poisoned(again, size), nullptr) << "a new mapping starts clean";
    os_mem_release(again, size);
}
#endif

// committed is in and out: the call commits in 1 MiB steps until committed reaches target, cutting
// the last step at limit. For example, target mib + 1 from 0 takes two steps to 2 MiB, and a
// target past limit fails only after committing up to limit.
TEST(OsMemory, CommitUpToGrowsInStepsOfAtMostOneMiB) {
    const u64 mib = 1048576;
    const u64 limit = 3 * mib + mib / 2;
    struct Case {
        u64 start, target;
        b32 ok;
        u64 committed_after;
    } cases[] = {
        {0, 0, 1, 0},
        {0, 1, 1, mib},
        {0, mib, 1, mib},
        {0, mib + 1, 1, 2 * mib},
        {mib, 2 * mib + 5, 1, 3 * mib},
        {0, limit, 1, limit},  // the last step is cut at the limit
        {0, limit + 1, 0, limit},
        {limit, limit + 1, 0, limit},
    };
    for (const Case& c : cases) {
        u8* base = (u8*)os_mem_reserve(limit);
        ASSERT_NE(base, nullptr);
        // A nonzero start commits the prefix first so the committed count handed in matches what
        // is really backed.
        if (c.start) {
            ASSERT_TRUE(os_mem_commit(base, c.start));
        }
        u64 committed = c.start;
        EXPECT_EQ(os_mem_commit_up_to(base, limit, &committed, c.target), c.ok) << "target " << c.target;
        EXPECT_EQ(committed, c.committed_after) << "target " << c.target;
        // Writing the last byte counted as committed proves it is backed.
        if (committed) base[committed - 1] = 1;
        os_mem_release(base, limit);
    }
}

// An impossible reservation, a zero-size alloc and a release at an address off the page grid each
// log under "os" with the size and an error code, then return instead of aborting.
TEST(OsMemory, FailuresLogAndReturn) {
    LogCapture log;
    const u64 huge = 1ull << 62;
    EXPECT_EQ(os_mem_reserve(huge), nullptr);
    EXPECT_TRUE(log.has("os", "VirtualAlloc (reserve) failed. Size: 4611686018427387904, Error: 12"));
    EXPECT_EQ(os_mem_alloc(0), nullptr);
    EXPECT_TRUE(log.has("os", "VirtualAlloc failed. Size: 0, Error: 22"));
    u8* p = (u8*)os_mem_reserve(2 * os_page_size());
    ASSERT_NE(p, nullptr);
    os_mem_release(p + 1, os_page_size());
    EXPECT_TRUE(log.has("os", "VirtualFree failed. Error: 22"));
    // Releases the real range after the misaligned release fails.
    os_mem_release(p, 2 * os_page_size());
}

TEST(OsMemory, CommitFailureIsLogged) {
    const u64 size = KX_MB(256);
    u8* p = (u8*)os_mem_reserve(size);
    ASSERT_NE(p, nullptr);
    LogCapture log;
    {
        DataLimit limit(KX_MB(32));
        // While the DataLimit object is alive, the single 256 MiB commit is expected to fail.
        // commit_up_to then advances in 1 MiB steps until one fails, which leaves committed
        // strictly between zero and size.
        EXPECT_FALSE(os_mem_commit(p, size));
        u64 committed = 0;
        EXPECT_FALSE(os_mem_commit_up_to(p, size, &committed, size));
        EXPECT_GT(committed, 0u);
        EXPECT_LT(committed, size);
    }
    EXPECT_TRUE(log.has("os", "VirtualAlloc (commit) failed. Size: 268435456, Error: 12"));
    EXPECT_TRUE(log.has("os", "VirtualAlloc (commit) failed. Size: 1048576, Error: 12"));
    os_mem_release(p, size);
}

// A commit of zero takes a default 64 KiB step, and a nonzero commit is rounded up to a page and
// becomes the granularity. The first commit is cut at the reservation: 4 MiB asked of a 1 MiB
// arena commits 1 MiB but keeps a 4 MiB granularity. A reservation below one step is used as is,
// so 1000 stays 1000.
TEST(Arena, CreateCommitsOneStepPlusHeaderCutToTheReservation) {
    u64 page = os_page_size();
    struct Case {
        u64 reserve, commit, committed, granularity;
    } cases[] = {
        {KX_MB(1), 0, 65536, 65536},
        {KX_MB(1), 1, page, page},
        {KX_MB(1), 2 * 65536, 2 * 65536, 2 * 65536},
        {KX_MB(1), KX_MB(4), KX_MB(1), KX_MB(4)},
        {4096, 0, 4096, 65536},
        {1000, 0, 1000, 65536},
    };
    for (const Case& c : cases) {
        Arena* a = arena_create(c.reserve, c.commit);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ((u8*)a + page, a->buffer) << "header page, then the page-aligned buffer";
        EXPECT_EQ((u64)(uintptr_t)a->buffer % page, 0u);
        EXPECT_EQ(arena_reserved(a), c.reserve);
        EXPECT_EQ(arena_committed(a), c.committed) << "reserve " << c.reserve << " commit " << c.commit;
        EXPECT_EQ(a->commit_granularity, c.granularity);
        EXPECT_EQ(a->owns_reservation, 1u);
        EXPECT_EQ(a->file, nullptr);
        EXPECT_EQ(a->name, nullptr);
        EXPECT_EQ(a->tracked, 0u);
        EXPECT_EQ(arena_used(a), 0u);
        // Allocating exactly the committed amount must not commit more, as the next check
        // confirms.
        memset(arena_alloc(a, c.committed, 1, 0), 0xCD, c.committed);  // all of it is writable
        EXPECT_EQ(arena_committed(a), c.committed);
        arena_destroy(a);
    }
}

TEST(Arena, CommitsOneGranularityStepPastTheCommittedEnd) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    arena_alloc(a, 65536, 1, 0);
    EXPECT_EQ(arena_committed(a), 65536u) << "an allocation ending exactly at committed does not commit";
    // One byte past the committed end commits exactly one more 64 KiB step; the zero flag on fresh
    // pages reads back 0.
    u8* p = (u8*)arena_alloc(a, 1, 1, 1);
    EXPECT_EQ(arena_committed(a), 131072u);
    EXPECT_EQ(p, a->buffer + 65536);
    EXPECT_EQ(*p, 0);
    // Used goes from 65537 to 265537. Four steps (262144) fall short, so committed jumps in one
    // commit to five steps, 327680.
    arena_alloc(a, 200000, 1, 0);
    EXPECT_EQ(arena_committed(a), 327680u) << "one commit reaching the step that holds the end";
    arena_alloc(a, KX_MB(1) - arena_used(a), 1, 0);
    EXPECT_EQ(arena_committed(a), KX_MB(1)) << "the last step is cut at the reservation";
    EXPECT_EQ(arena_remaining(a), 0u);
    arena_destroy(a);
}

TEST(Arena, AlignsAndRecordsTheLastAllocation) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    struct Case {
        u64 size, align, offset;
    } cases[] = {
        {3, 1, 0}, {8, 8, 8}, {1, 16, 16}, {5, 4, 20}, {100, 64, 64}, {1, 4096, 4096}, {0, 2, 4098},
    };
    // Offsets trace as 0, then 8 after used 3, 16 after 16, 20 after 17, 64 after 25, 4096 after
    // 164, and 4098 after 4097. A zero-size block still moves last_offset and leaves used at its
    // aligned start.
    for (const Case& c : cases) {
        u8* p = (u8*)arena_alloc(a, c.size, c.align, 0);
        EXPECT_EQ(p, a->buffer + c.offset) << "size " << c.size << " align " << c.align;
        EXPECT_EQ(a->last_offset, c.offset);
        EXPECT_EQ(arena_used(a), c.offset + c.size);
    }
    arena_destroy(a);
}

TEST(Arena, ZeroFlagClearsReusedMemoryAndPadding) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    memset(arena_alloc(a, 300000, 1, 0), 0xAB, 300000);
    // Reset keeps the committed pages and their 0xAB bytes, so only the zero flag makes reused
    // memory read as zero.
    arena_reset(a);
    arena_alloc(a, 3, 1, 0);
    u8* p = (u8*)arena_alloc(a, 250000, 64, 1);
    // The 61 padding bytes between the 3-byte block and the 64-aligned block are cleared along
    // with the block.
    EXPECT_TRUE(all_bytes(a->buffer + 3, 64 - 3, 0)) << "alignment padding";
    EXPECT_TRUE(all_bytes(p, 250000, 0));
    u8* q = (u8*)arena_alloc(a, 200000, 16, 1);  // crosses into fresh commit steps
    EXPECT_TRUE(all_bytes(q, 200000, 0));
    arena_destroy(a);
}

TEST(Arena, DecommitUnusedKeepsWhatIsInUseAndOneStep) {
    struct Case {
        u64 used_before_reset, used_at_decommit, committed_after;
    } cases[] = {
        {300000, 0, 65536},
        {300000, 70000, 131072},
        {10, 10, 65536},
        {KX_MB(1), KX_MB(1), KX_MB(1)},
    };
    // decommit_unused keeps used rounded up to a whole step, and never less than one step. For
    // example, 70000 used keeps two steps, 131072, and a full 1 MiB arena keeps everything.
    for (const Case& c : cases) {
        Arena* a = arena_create(KX_MB(1), 0);
        ASSERT_NE(a, nullptr);
        memset(arena_alloc(a, c.used_before_reset, 1, 0), 0x77, c.used_before_reset);
        arena_reset(a);
        if (c.used_at_decommit) arena_alloc(a, c.used_at_decommit, 1, 0);
        arena_decommit_unused(a);
        EXPECT_EQ(arena_committed(a), c.committed_after) << "used " << c.used_at_decommit;
        u64 rest = arena_remaining(a);
        u8* p = (u8*)arena_alloc(a, rest, 1, 0);  // decommitted steps commit again on demand
        // rest is zero in the full-arena case, so no byte is written there.
        if (rest) p[rest - 1] = 1;
        arena_destroy(a);
    }
    alignas(16) u8 buffer[256];
    Arena* fixed = arena_from_buffer(buffer, sizeof buffer, nullptr, 0);
    // An arena over a caller's buffer has no commit step, so decommit leaves its committed size
    // alone.
    arena_decommit_unused(fixed);
    EXPECT_EQ(arena_committed(fixed), sizeof buffer - ARENA_HEADER_SIZE);
    arena_destroy(fixed);
}

TEST(Arena, FromBufferNeedsMoreThanTheHeader) {
    alignas(16) u8 buffer[512];
    // The header fills the first 96 bytes of the buffer, so a buffer needs at least one byte more;
    // 96 and 0 are refused with null.
    EXPECT_EQ(arena_from_buffer(buffer, 96, nullptr, 0), nullptr);
    EXPECT_EQ(arena_from_buffer(buffer, 0, nullptr, 0), nullptr);
    Arena* a = arena_from_buffer(buffer, 97, "file.cpp", 7);
    ASSERT_EQ((void*)a, (void*)buffer);
    EXPECT_EQ(a->buffer, buffer + 96);
    // The one byte past the header is both the reservation and the commit; granularity zero marks
    // that this arena never commits, and owns_reservation zero marks that destroy does not free
    // the buffer.
    EXPECT_EQ(arena_reserved(a), 1u);
    EXPECT_EQ(arena_committed(a), 1u);
    EXPECT_EQ(a->commit_granularity, 0u);
    EXPECT_EQ(a->owns_reservation, 0u);
    EXPECT_STREQ(a->file, "file.cpp");
    EXPECT_EQ(a->line, 7u);
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(arena_alloc(a, 1, 1, 0), buffer + 96);
    EXPECT_EQ(arena_remaining(a), 0u);
    arena_destroy(a);  // leaves the tracker; the caller's buffer stays the caller's
}

TEST(Arena, ReallocGrowsTheLastAllocationInPlace) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    u8* first = (u8*)arena_alloc(a, 32, 16, 0);
    u8* p = (u8*)arena_alloc(a, 100, 16, 0);
    memset(p, 0x42, 100);
    // p is the last block, at offset 32, so it grows in place: used becomes 70032, past the first
    // 64 KiB step, and one more step is committed.
    u8* grown = (u8*)arena_realloc(a, p, 70000, 1);  // past the first commit step
    EXPECT_EQ(grown, p);
    EXPECT_EQ(arena_used(a), 32u + 70000u);
    EXPECT_EQ(arena_committed(a), 131072u);
    EXPECT_TRUE(all_bytes(p, 100, 0x42));
    EXPECT_TRUE(all_bytes(p + 100, 70000 - 100, 0)) << "the extension is zeroed";
    // Shrinking the last block moves position back to its offset plus the new size, 32 + 10.
    EXPECT_EQ(arena_realloc(a, p, 10, 0), p);
    EXPECT_EQ(arena_used(a), 42u) << "shrinking the last allocation lowers position";
    // The first block is still writable after the in-place grow and shrink.
    memset(first, 0x01, 32);
    arena_destroy(a);
}

TEST(Arena, ReallocOfAnOlderBlockCopiesIt) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    u8* older = (u8*)arena_alloc(a, 40, 16, 0);
    memset(older, 0x33, 40);
    u8* last = (u8*)arena_alloc(a, 8, 16, 0);
    memset(last, 0x44, 8);
    // older is not the last block, so a new block opens at the next 16-aligned offset past used
    // 56, which is 64. The copy runs from older to the old position, 56 bytes, so last's bytes
    // land at moved + 48.
    u8* moved = (u8*)arena_realloc(a, older, 64, 0);
    EXPECT_EQ(moved, a->buffer + 64);
    EXPECT_TRUE(all_bytes(moved, 40, 0x33));
    EXPECT_TRUE(all_bytes(moved + 48, 8, 0x44)) << "the old block is taken to run to the old end";
    EXPECT_TRUE(all_bytes(older, 40, 0x33)) << "the old block stays";
    // A shrink of a block that is not the last still yields a 16-aligned block holding the first
    // bytes of the old one.
    u8* smaller = (u8*)arena_realloc(a, older, 4, 0);
    EXPECT_EQ((u64)(uintptr_t)smaller % 16, 0u);
    EXPECT_TRUE(all_bytes(smaller, 4, 0x33));
    arena_destroy(a);
}

TEST(Arena, ReallocRefusesPointersOutsideTheUsedPart) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    u8 outside = 0;
    arena_alloc(a, 24, 8, 0);
    // Only pointers in [buffer, position) are accepted; position itself, anything past it and
    // memory outside the arena all return null.
    EXPECT_EQ(arena_realloc(a, a->buffer + 24, 8, 0), nullptr) << "at position";
    EXPECT_EQ(arena_realloc(a, a->buffer + 1000, 8, 0), nullptr) << "past position";
    EXPECT_EQ(arena_realloc(a, &outside, 8, 0), nullptr) << "below the buffer";
    u8* fresh = (u8*)arena_realloc(a, nullptr, 8, 0);
    // A null pointer turns realloc into a fresh allocation, aligned to 16, so used 24 rounds up to
    // 32.
    EXPECT_EQ(fresh, a->buffer + 32) << "null allocates at alignment 16";
    arena_destroy(a);
}

TEST(Arena, RegistersWithTheTrackerOnFirstUse) {
    const char* file = "tagged.cpp";
    // A tagged arena joins the tracker on its first allocation or reset, not at creation; untagged
    // arenas never join.
    Arena* a = arena_create_tagged(KX_MB(1), 0, file, 42);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(tracker_lists(file, 42)) << "not at creation";
    arena_alloc(a, 1000, 16, 0);
    ASSERT_EQ(a->tracked, 1u);
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    const MemoryTrackerRecord* r = nullptr;
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].line == 42 && s->records[i].file == file) r = &s->records[i];
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->kind, "arena");
    EXPECT_EQ(r->reserved, KX_MB(1));
    EXPECT_EQ(r->committed, 65536u);
    EXPECT_EQ(r->used, 1000u);
    arena_destroy(a);
    // Destroy removes the record, so a stale entry cannot outlive the arena.
    EXPECT_FALSE(tracker_lists(file, 42));

    const char* reset_file = "reset.cpp";
    Arena* by_reset = arena_create_tagged(KX_MB(1), 0, reset_file, 43);
    arena_reset(by_reset);
    EXPECT_TRUE(tracker_lists(reset_file, 43));
    arena_destroy(by_reset);

    Arena* untagged = arena_create(KX_MB(1), 0);
    arena_alloc(untagged, 8, 8, 0);
    EXPECT_EQ(untagged->tracked, 0u);
    arena_destroy(untagged);
    // Destroying null is expected to do nothing.
    arena_destroy(nullptr);
}

TEST(Arena, CreateFailsWithNullWhenTheInitialCommitFails) {
    LogCapture log;
    Arena* a;
    {
        DataLimit limit(KX_MB(32));
        // The reservation succeeds under the limit, but the initial commit of the header page plus
        // the 256 MiB step fails, so create returns null.
        a = arena_create(KX_MB(256), KX_MB(256));
    }
    EXPECT_EQ(a, nullptr);
    // The "os" line reports the size asked of the OS, header page included; the "lib" line reports
    // the commit and reserve sizes the caller passed.
    EXPECT_TRUE(log.has("os", "VirtualAlloc (commit) failed. Size: " + std::to_string(KX_MB(256) + os_page_size()) + ", Error: 12"));
    EXPECT_TRUE(log.has("lib", "arena create failed to commit initial memory. commit size 268435456 reserve size 268435456"));
}

TEST(Arena, AllocatorOverAnArena) {
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    Allocator al;
    // The Allocator stores the arena in user, and allocator_arena_of gets it back from there.
    EXPECT_EQ(allocator_from_arena(&al, a), &al);
    EXPECT_EQ(al.user, a);
    EXPECT_EQ(allocator_arena_of(&al), a);
    u8* p = (u8*)allocator_alloc(&al, 100, 16, 1);
    EXPECT_EQ(p, a->buffer);
    EXPECT_TRUE(all_bytes(p, 100, 0));
    // The block is the arena's last, so realloc grows it in place.
    EXPECT_EQ(allocator_realloc(&al, p, 200, 0), p);
    allocator_free(&al, p);
    EXPECT_EQ(arena_used(a), 200u) << "free through an arena changes nothing";
    EXPECT_EQ(al.capacity(al.user), KX_MB(1));
    EXPECT_EQ(al.used(al.user), 200u);
    EXPECT_EQ(al.remaining(al.user), KX_MB(1) - 200);
    // reset returns 0 and empties the arena; destroy through the function pointer frees it.
    EXPECT_EQ(al.reset(al.user), 0u);
    EXPECT_EQ(arena_used(a), 0u);
    al.destroy(al.user);
}

TEST(Arena, AllocatorArenaOfRecognisesOnlyArenas) {
    EXPECT_EQ(allocator_arena_of(nullptr), nullptr);
    Allocator other = {};
    // user points to a real arena, but the alloc callback is not the arena's, so
    // allocator_arena_of goes by the callbacks and returns null.
    other.alloc = [](void*, u64, u64, b32) -> void* { return nullptr; };
    alignas(16) u8 buffer[256];
    other.user = arena_from_buffer(buffer, sizeof buffer, nullptr, 0);
    EXPECT_EQ(allocator_arena_of(&other), nullptr);
    arena_destroy((Arena*)other.user);
}

TEST(ArenaDeath, OutOfMemoryNamesTheArena) {
    // The out-of-memory assertion names the arena and gives the request, the remaining bytes and
    // the reservation in scaled units.
    EXPECT_DEATH(
        {
            Arena* a = arena_create(4096, 0);
            a->name = "test";
            arena_alloc(a, 4096, 1, 0);
            arena_alloc(a, 1, 1, 0);
        },
        rx("assert triggered: arena 'test' out of memory. request 1 B, remaining 0 B, reserved 4 KB"));
}

TEST(ArenaDeath, FatalChecks) {
    struct Case {
        u64 reserve, commit, size, align;
        const char* message;
    } cases[] = {
        {KX_MB(1), 0, 8, 3, "assert triggered is_power_of_two(align)"},
        {KX_MB(1), 0, 8, 0, "assert triggered is_power_of_two(align)"},
        {KX_MB(1), 3 * 4096, 65536, 1, "assert triggered is_power_of_two(align)"},  // granularity
        {0, 0, 1, 1, "assert triggered a->reserved"},
        {KX_MB(1), 0, KX_MB(1) + 1, 1, "assert triggered: arena '?' out of memory. request 1 MB, remaining 1 MB, reserved 1 MB"},
        {KX_MB(1), 0, ~0ull, 1, "assert triggered: arena '?' out of memory. request 17179869184 GB, remaining 1 MB, reserved 1 MB"},
        {KX_MB(1), 0, 1, 1ull << 62, "assert triggered: arena '?' out of memory. request 1 B, remaining 1 MB, reserved 1 MB"},
    };
    // Each death statement runs in a gtest child process, so the arenas it creates are never
    // destroyed. A commit of 3 * 4096 becomes a granularity that is no power of two and trips the
    // same assertion as a bad alignment. A zero reservation, a size past the reservation, a size
    // of ~0 and an alignment too large to fit all end in an assertion instead of a wrapped offset.
    for (const Case& c : cases) {
        EXPECT_DEATH(arena_alloc(arena_create(c.reserve, c.commit), c.size, c.align, 0), rx(c.message))
            << "size " << c.size << " align " << c.align;
    }
    Arena empty = {};
    // A zeroed Arena has a null buffer, which the allocator asserts on before anything else.
    EXPECT_DEATH(arena_alloc(&empty, 1, 1, 0), rx("assert triggered a->buffer"));
    alignas(16) u8 buffer[97];
    // A 97-byte buffer holds exactly one byte past the header, so the second allocation runs out.
    EXPECT_DEATH(
        {
            Arena* a = arena_from_buffer(buffer, sizeof buffer, nullptr, 0);
            arena_alloc(a, 1, 1, 0);
            arena_alloc(a, 1, 1, 0);
        },
        rx("assert triggered: arena '?' out of memory. request 1 B, remaining 0 B, reserved 1 B"));
}

TEST(ArenaDeath, GrowingTheLastAllocationPastTheReservation) {
    // The 4096-byte block is the last one, so growing it to 8193 is checked against the 4 KB left;
    // the report shows the full new size, rounded down to 8 KB.
    EXPECT_DEATH(
        {
            Arena* a = arena_create(8192, 0);
            a->name = "grow";
            void* p = arena_alloc(a, 4096, 16, 0);
            arena_realloc(a, p, 8193, 0);
        },
        rx("assert triggered: arena 'grow' out of memory. request 8 KB, remaining 4 KB, reserved 8 KB"));
}

TEST(ArenaDeath, CreateFailsToReserve) {
    // Unlike os_mem_reserve, which logs and returns null, arena_create treats a failed reservation
    // as fatal and reports both the reserve and commit sizes.
    EXPECT_DEATH(arena_create(1ull << 62, 0), rx("assert triggered: arena create failed to reserve 4294967296 GB (commit 0 B)"));
    EXPECT_DEATH(arena_create(~0ull, 65536), rx("assert triggered: arena create failed to reserve 17179869184 GB (commit 64 KB)"));
}

TEST(OsMemory, PopulateBacksCommittedPagesAndKeepsTheirContents) {
    const u64 page = os_page_size();
    const u64 pages = 64;
    u8* p = (u8*)os_mem_reserve(pages * page);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(os_mem_commit(p, pages * page));
    p[3 * page + 5] = 0x5A;
    // The range starts 10 bytes into the first page and ends 10 bytes short of the last, yet all
    // 64 pages must be resident.
    os_mem_populate(p + 10, pages * page - 20);  // partly covered pages are backed whole
    unsigned char resident[64];
    // mincore writes one byte per page, and its low bit is set when the page is resident.
    ASSERT_EQ(mincore(p, pages * page, resident), 0);
    for (u64 i = 0; i < pages; ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
    EXPECT_EQ(p[3 * page + 5], 0x5A);
    // Populating does not write to pages: the byte set earlier survives, and an untouched byte
    // reads zero.
    EXPECT_EQ(p[0], 0);
    os_mem_release(p, pages * page);
}

// Under AddressSanitizer an arena poisons the committed bytes it has not handed out, and the
// bytes a reset, a temp scope or a shrinking realloc takes back.
TEST(ArenaPoison, OnlyTheUsedPartIsAddressable) {
    if (!KX_ASAN) GTEST_SKIP() << "poisoning needs AddressSanitizer";
    Arena* a = arena_create(KX_MB(1), 0);
    ASSERT_NE(a, nullptr);
    u8* b = a->buffer;
    // Returns the offset from the buffer of the first poisoned byte in the range, or -1 when none
    // is poisoned.
    auto first_poisoned = [&](u64 from, u64 size) -> i64 {
        const u8* p = (const u8*)memory_first_poisoned(b + from, size);
        return p ? (i64)(p - b) : -1;
    };
    EXPECT_EQ(first_poisoned(0, 64), 0) << "nothing handed out yet";

    arena_alloc(a, 10, 1, 0);
    EXPECT_EQ(first_poisoned(0, 64), 10);
    arena_alloc(a, 20, 64, 1);  // padding from 10 to 64 belongs to the used part
    // The second block runs from 64 to 84, and the padding from 10 to 64 is addressable with it.
    EXPECT_EQ(first_poisoned(0, 128), 84);

    TempScope scope;
    temp_begin(&scope, a);
    arena_alloc(a, 1000, 16, 0);
    // The scope's 1000 bytes start at the next 16-aligned offset, 96, and end at 1096.
    EXPECT_EQ(first_poisoned(0, 2048), 1096);
    temp_end(&scope);
    EXPECT_EQ(first_poisoned(0, 2048), 84) << "the scope's bytes are taken back";

    // From 84 the block aligns to 96 and ends at 70096, past the first 64 KiB step.
    u8* last = (u8*)arena_alloc(a, 70000, 16, 0);  // commits a second step
    EXPECT_EQ(first_poisoned(0, 131072), 96 + 70000) << "the fresh step is poisoned past the block";
    EXPECT_EQ(arena_realloc(a, last, 100, 0), last);
    EXPECT_EQ(first_poisoned(0, 131072), 196) << "a shrinking realloc takes the tail back";
    // Growing the last block again, with the zero flag, unpoisons up to 96 + 300.
    EXPECT_EQ(arena_realloc(a, last, 300, 1), last);
    EXPECT_EQ(first_poisoned(0, 131072), 396);

    arena_reset(a);
    EXPECT_EQ(first_poisoned(0, 64), 0);
    ASSERT_EQ(arena_committed(a), 131072u);
    arena_decommit_unused(a);
    EXPECT_EQ(first_poisoned(0, 65536), 0);
    // After decommit only the kept step is checked clean, and the released step carries no poison
    // either.
    EXPECT_EQ(first_poisoned(65536, 65536), -1) << "no stale poison beyond the committed part";
    arena_destroy(a);

    alignas(16) u8 buffer[256];
    Arena* fixed = arena_from_buffer(buffer, sizeof buffer, nullptr, 0);
    // The header stays addressable while the rest of the caller's buffer is poisoned until handed
    // out.
    EXPECT_EQ((const u8*)memory_first_poisoned(buffer, sizeof buffer), buffer + ARENA_HEADER_SIZE);
    arena_alloc(fixed, 8, 8, 0);
    arena_destroy(fixed);
    // Destroy unpoisons the whole buffer, so the caller can reuse it freely.
    EXPECT_EQ(memory_first_poisoned(buffer, sizeof buffer), nullptr) << "the caller's buffer comes back whole";
}

TEST(ArenaPoisonDeath, OverrunsInsideTheArenaAreReported) {
    if (!KX_ASAN) GTEST_SKIP() << "poisoning needs AddressSanitizer";
    struct Case {
        const char* what;
        void (*run)(Arena* a);
    } cases[] = {
        {"one byte past the last block",
         [](Arena* a) {
             // volatile keeps the out-of-bounds store from being removed, so ASan sees the access.
             volatile u8* p = (volatile u8*)arena_alloc(a, 24, 8, 0);
             p[24] = 1;
         }},
        {"a read after a reset",
         [](Arena* a) {
             volatile u8* p = (volatile u8*)arena_alloc(a, 24, 8, 1);
             arena_reset(a);
             (void)p[0];
         }},
        {"a read of what a temp scope took back",
         [](Arena* a) {
             TempScope s;
             temp_begin(&s, a);
             volatile u8* p = (volatile u8*)arena_alloc(a, 24, 8, 1);
             temp_end(&s);
             (void)p[4];
         }},
    };
    for (const Case& c : cases) {
        Arena* a = arena_create(KX_MB(1), 0);
        ASSERT_NE(a, nullptr);
        // Each case runs in a death-test child and must end with ASan's use-after-poison report,
        // not with any other crash.
        EXPECT_DEATH(c.run(a), "AddressSanitizer: use-after-poison") << c.what;
        arena_destroy(a);
    }
}
