// The memory tracker's table, its snapshot and lock, and the zstd allocation adapters.
#include "lib/allocator_arena_native.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Each one reads one u64 from the object array; through entry_for, indices 0, 1 and 2 feed the
// reserved, committed and used figures.
u64 usage_first(void* object) { return ((u64*)object)[0]; }
u64 usage_second(void* object) { return ((u64*)object)[1]; }
u64 usage_third(void* object) { return ((u64*)object)[2]; }

// Builds an entry whose usage callbacks read the caller's counters array, so a test changes what a
// snapshot reports just by writing that array.
MemoryTrackerEntry entry_for(u64* counters, const char* name, u32 line) {
    MemoryTrackerEntry e = {};
    // Every test entry shares this file name, which find_record uses to tell test entries apart
    // from any other registrations in the table.
    e.file = "tracker_test.cpp";
    e.name = name;
    e.line = line;
    e.kind = "tlsf";
    e.reserved = usage_first;
    e.committed = usage_second;
    e.used = usage_third;
    e.object = counters;
    return e;
}

// Scans the snapshot in order and returns the first record with this line and the test's file
// name, or nullptr when none matches.
const MemoryTrackerRecord* find_record(const MemoryTrackerSnapshot* s, u32 line) {
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].line == line && strcmp(s->records[i].file, "tracker_test.cpp") == 0) return &s->records[i];
    return nullptr;
}

// A heap-backed Allocator that counts its calls, standing in for a TLSF heap.
struct CountingHeap {
    u32 allocs = 0, frees = 0;
    u64 last_align = 0;
    // Starts at 1 so that reading 0 later proves the adapter passed zero = 0, and not that the
    // field was never written.
    b32 last_zero = 1;
};

void* counting_alloc(void* user, u64 size, u64 align, b32 zero) {
    CountingHeap* h = (CountingHeap*)user;
    h->allocs++;
    h->last_align = align;
    h->last_zero = zero;
    // Rounds the size up to the alignment because aligned_alloc needs a multiple of it.
    return aligned_alloc(align, align_up(size, align));
}

void counting_free(void* user, void* p) {
    CountingHeap* h = (CountingHeap*)user;
    // Null frees are not counted, so frees can equal allocs only when every real block came back.
    if (p) h->frees++;
    free(p);
}

Allocator counting_allocator(CountingHeap* h) {
    // realloc stays null from the zero initializer; only alloc and free are set.
    Allocator a = {};
    a.alloc = counting_alloc;
    a.free = counting_free;
    a.user = h;
    return a;
}

}  // namespace

TEST(MemoryTracker, FullTableReturnsAllOnesAndReusesFreedEntries) {
    u64 counters[3] = {1, 2, 3};
    MemoryTrackerEntry e = entry_for(counters, "filler", 1);
    // The table is shared by the whole process, so entries registered elsewhere are counted here
    // and left out of the expectations.
    u32 live_before = memory_tracker_snapshot()->count;
    std::vector<u32> added;
    // Adds until the table refuses; the size check below stops the loop if it never does.
    for (;;) {
        u32 id = memory_tracker_add(&e);
        if (id == MEMORY_TRACKER_INVALID) break;
        ASSERT_LT(id, (u32)MEMORY_TRACKER_MAX_ENTRIES);
        added.push_back(id);
        ASSERT_LE(added.size(), (size_t)MEMORY_TRACKER_MAX_ENTRIES);
    }
    EXPECT_EQ(added.size() + live_before, (size_t)MEMORY_TRACKER_MAX_ENTRIES) << "the 4097th registration fails";
    // Every id handed out while the table filled is distinct.
    EXPECT_EQ(std::set<u32>(added.begin(), added.end()).size(), added.size());
    EXPECT_EQ(memory_tracker_add(&e), MEMORY_TRACKER_INVALID);

    // An entry from the middle, so the test does not only reuse the last slot.
    u32 freed = added[added.size() / 2];
    memory_tracker_remove(freed);
    EXPECT_EQ(memory_tracker_snapshot()->count, (u32)MEMORY_TRACKER_MAX_ENTRIES - 1);
    // The freed entry is handed out again; it is already in added, so the loop below removes it
    // with the rest.
    EXPECT_EQ(memory_tracker_add(&e), freed);
    EXPECT_EQ(memory_tracker_add(&e), MEMORY_TRACKER_INVALID);

    for (u32 id : added) memory_tracker_remove(id);
    EXPECT_EQ(memory_tracker_snapshot()->count, live_before);
}

TEST(MemoryTracker, FirstFreeEntryIsReusedBeforeAppending) {
    u64 counters[3] = {};
    MemoryTrackerEntry e = entry_for(counters, "x", 2);
    u32 a = memory_tracker_add(&e);
    u32 b = memory_tracker_add(&e);
    u32 c = memory_tracker_add(&e);
    ASSERT_NE(c, MEMORY_TRACKER_INVALID);
    memory_tracker_remove(c);
    memory_tracker_remove(a);
    // c was freed first, yet a comes back first, so reuse does not follow the order of removal.
    EXPECT_EQ(memory_tracker_add(&e), a);
    EXPECT_EQ(memory_tracker_add(&e), c);
    memory_tracker_remove(a);
    memory_tracker_remove(b);
    memory_tracker_remove(c);
}

TEST(MemoryTracker, SnapshotCallsTheUsageCallbacksOfLiveEntries) {
    u64 first[3] = {1000, 600, 250};
    u64 second[3] = {77, 66, 55};
    MemoryTrackerEntry e1 = entry_for(first, "first", 101);
    MemoryTrackerEntry e2 = entry_for(second, "second", 102);
    // Shares second's counters but is removed before the snapshot, so it must not appear in it.
    MemoryTrackerEntry e3 = entry_for(second, "gone", 103);
    u32 id1 = memory_tracker_add(&e1);
    u32 id2 = memory_tracker_add(&e2);
    u32 id3 = memory_tracker_add(&e3);
    memory_tracker_remove(id3);

    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    const MemoryTrackerRecord* r1 = find_record(s, 101);
    const MemoryTrackerRecord* r2 = find_record(s, 102);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    EXPECT_LT(r1, r2) << "records follow the table's index order";
    EXPECT_EQ(find_record(s, 103), nullptr);
    EXPECT_STREQ(r1->name, "first");
    EXPECT_STREQ(r1->kind, "tlsf");
    EXPECT_EQ(r1->reserved, 1000u);
    EXPECT_EQ(r1->committed, 600u);
    EXPECT_EQ(r1->used, 250u);

    first[2] = 300;
    // Points entry id2 at the first counters and renames it; its file and line stay, so
    // find_record still finds it by 102.
    memory_tracker_set_owner(id2, first, "renamed");
    s = memory_tracker_snapshot();
    EXPECT_EQ(find_record(s, 101)->used, 300u) << "every snapshot reads the counters again";
    EXPECT_STREQ(find_record(s, 102)->name, "renamed");
    EXPECT_EQ(find_record(s, 102)->reserved, 1000u) << "the new object is read";

    memory_tracker_remove(id1);
    memory_tracker_remove(id2);
}

TEST(MemoryTracker, IndicesNeverUsedAreIgnored) {
    u64 counters[3] = {5, 5, 5};
    MemoryTrackerEntry e = entry_for(counters, "kept", 104);
    u32 id = memory_tracker_add(&e);
    u32 before = memory_tracker_snapshot()->count;
    memory_tracker_remove(MEMORY_TRACKER_INVALID);
    // The last index is taken to be unused here; removing or renaming it must change neither the
    // count nor any live entry.
    memory_tracker_remove(MEMORY_TRACKER_MAX_ENTRIES - 1);
    // set_owner on an unused index is ignored even with a null object.
    memory_tracker_set_owner(MEMORY_TRACKER_INVALID, nullptr, "nothing");
    memory_tracker_set_owner(MEMORY_TRACKER_MAX_ENTRIES - 1, nullptr, "nothing");
    EXPECT_EQ(memory_tracker_snapshot()->count, before);
    EXPECT_STREQ(find_record(memory_tracker_snapshot(), 104)->name, "kept");
    memory_tracker_remove(id);
}

TEST(MemoryTracker, ConcurrentRegistrationsGetDistinctEntries) {
    const u32 threads = 8, per_thread = 200;
    u64 counters[3] = {};
    MemoryTrackerEntry e = entry_for(counters, "racer", 105);
    std::vector<std::vector<u32>> ids(threads);
    // Each thread spins until all eight have started, so their adds overlap as much as possible.
    std::atomic<u32> ready{0};
    std::vector<std::thread> pool;
    for (u32 t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            for (u32 i = 0; i < per_thread; ++i) {
                u32 id = memory_tracker_add(&e);
                // Each thread writes only its own vector, so ids needs no lock.
                ids[t].push_back(id);
                // Every fourth add removes the id added just before it, the one at i % 4 == 2, so
                // removals race with the other threads' adds.
                if (i % 4 == 3) memory_tracker_remove(ids[t][i - 1]);
            }
        });
    }
    for (std::thread& th : pool) th.join();

    std::set<u32> live;
    // 150 survivors per thread, 1200 in all; the table needs room for them alongside any entries
    // made elsewhere.
    u32 expected = 0;
    for (u32 t = 0; t < threads; ++t) {
        for (u32 i = 0; i < per_thread; ++i) {
            if (i % 4 == 2) continue;  // removed by its own thread
            ASSERT_NE(ids[t][i], MEMORY_TRACKER_INVALID);
            live.insert(ids[t][i]);
            expected++;
        }
    }
    EXPECT_EQ(live.size(), (size_t)expected) << "two live registrations never share an entry";
    for (u32 id : live) memory_tracker_remove(id);
}

TEST(ZstdAdapters, RoundTripThroughCustomAllocators) {
    std::vector<u8> input(200000);
    // A fixed but varied input gives the compressor real work, and the same vector checks the
    // round trip.
    for (size_t i = 0; i < input.size(); ++i) input[i] = (u8)((i * 7) ^ (i >> 9));

    CountingHeap heap;
    Allocator heap_allocator = counting_allocator(&heap);
    // zstd calls customAlloc and customFree with the opaque pointer, here the Allocator the
    // adapters forward to.
    ZSTD_customMem cmem = {zstd_alloc_adapter, zstd_free_adapter, &heap_allocator};
    ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(cmem);
    ASSERT_NE(cctx, nullptr);
    // ZSTD_compressBound gives the largest possible output for this input, so compression cannot
    // run out of room.
    std::vector<u8> compressed(ZSTD_compressBound(input.size()));
    size_t csize = ZSTD_compressCCtx(cctx, compressed.data(), compressed.size(), input.data(), input.size(), 3);
    ASSERT_FALSE(ZSTD_isError(csize)) << ZSTD_getErrorName(csize);
    // Freeing the context must give back every block it took, which the counts below check.
    ZSTD_freeCCtx(cctx);
    EXPECT_GT(heap.allocs, 0u);
    EXPECT_EQ(heap.frees, heap.allocs) << "everything zstd took went back through free";
    // The last call the adapter made asked for 16-byte alignment and no zeroing.
    EXPECT_EQ(heap.last_align, 16u);
    EXPECT_EQ(heap.last_zero, 0u);

    Arena* arena = arena_create(KX_MB(64), 0);
    ASSERT_NE(arena, nullptr);
    Allocator arena_allocator;
    allocator_from_arena(&arena_allocator, arena);
    // The decompression context takes its memory from an arena instead of the heap.
    ZSTD_customMem dmem = {zstd_alloc_adapter, zstd_free_adapter, &arena_allocator};
    ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(dmem);
    ASSERT_NE(dctx, nullptr);
    EXPECT_GT(arena_used(arena), 0u) << "the context came from the arena";
    std::vector<u8> output(input.size());
    size_t dsize = ZSTD_decompressDCtx(dctx, output.data(), output.size(), compressed.data(), csize);
    ASSERT_FALSE(ZSTD_isError(dsize)) << ZSTD_getErrorName(dsize);
    EXPECT_EQ(dsize, input.size());
    EXPECT_EQ(output, input);
    // Taken after decompression, so freeing the context is the only change measured.
    u64 used = arena_used(arena);
    ZSTD_freeDCtx(dctx);
    EXPECT_EQ(arena_used(arena), used) << "freeing through an arena releases nothing";
    // The arena is destroyed only after the context is freed, and its memory goes back with it.
    arena_destroy(arena);
}
