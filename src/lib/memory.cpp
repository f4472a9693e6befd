// Memory tracker and the zstd allocation adapters.
//
// The tracker's table, its used count and the snapshot are guarded by one spin lock (0 free,
// 1 held). The lock is held only for table copies and for the snapshot's usage callbacks, which
// read the allocators' counters without their owners' cooperation: the figures are a moment's
// picture, not a consistent one.
#include "lib/memory.h"

#include <atomic>

#if KX_ASAN
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

void memory_poison(const void* p, u64 size) { ASAN_POISON_MEMORY_REGION(p, size); }
// Reservations run to a gigabyte and more: writing their shadow byte by byte costs a tenth of a
// second each. Whole shadow pages are handed back to the system instead (they read back as zero,
// which is unpoisoned) and only the ends are written. The pages handed back are those whose every
// granule lies inside the range: a start inside a granule counts from the next granule, so the
// head written by hand never has a negative length.
void memory_unpoison(const void* p, u64 size) {
    const u64 page = 4096;
    size_t scale = 0, offset = 0;
    if (size >= KX_MB(1)) __asan_get_shadow_mapping(&scale, &offset);
    u64 begin = (u64)p, end = begin + size;
    u64 first_granule = (begin + ((u64)1 << scale) - 1) >> scale;
    u64 shadow_begin = (first_granule + offset + page - 1) & ~(page - 1);
    u64 shadow_end = ((end >> scale) + offset) & ~(page - 1);
    if (size < KX_MB(1) || shadow_end <= shadow_begin) {
        ASAN_UNPOISON_MEMORY_REGION(p, size);
        return;
    }
    u64 inner_begin = (shadow_begin - offset) << scale, inner_end = (shadow_end - offset) << scale;
    ASAN_UNPOISON_MEMORY_REGION(p, inner_begin - begin);
    madvise((void*)shadow_begin, shadow_end - shadow_begin, MADV_DONTNEED);
    ASAN_UNPOISON_MEMORY_REGION((const void*)inner_end, end - inner_end);
}
const void* memory_first_poisoned(const void* p, u64 size) { return __asan_region_is_poisoned((void*)p, size); }
#endif

static MemoryTrackerEntry tracker_entries[MEMORY_TRACKER_MAX_ENTRIES];
static u32 tracker_used_count;  // entries ever used; entries below it may be free again
static std::atomic<u32> tracker_lock;
static MemoryTrackerSnapshot tracker_snapshot;

static void tracker_lock_take(void) {
    u32 expected = 0;
    while (!tracker_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void tracker_lock_release(void) { tracker_lock.exchange(0, std::memory_order_release); }

u32 memory_tracker_add(const MemoryTrackerEntry* entry) {
    tracker_lock_take();
    u32 index = MEMORY_TRACKER_INVALID;
    for (u32 i = 0; i < tracker_used_count; ++i) {
        if (!tracker_entries[i].reserved) {
            index = i;
            break;
        }
    }
    if (index == MEMORY_TRACKER_INVALID && tracker_used_count < MEMORY_TRACKER_MAX_ENTRIES) {
        index = tracker_used_count++;
    }
    if (index != MEMORY_TRACKER_INVALID) tracker_entries[index] = *entry;
    tracker_lock_release();
    return index;
}

void memory_tracker_remove(u32 index) {
    tracker_lock_take();
    if (index < tracker_used_count) tracker_entries[index] = MemoryTrackerEntry{};
    tracker_lock_release();
}

void memory_tracker_set_owner(u32 index, void* object, const char* name) {
    tracker_lock_take();
    if (index < tracker_used_count) {
        tracker_entries[index].object = object;
        tracker_entries[index].name = name;
    }
    tracker_lock_release();
}

const MemoryTrackerSnapshot* memory_tracker_snapshot(void) {
    tracker_lock_take();
    u32 count = 0;
    for (u32 i = 0; i < tracker_used_count; ++i) {
        const MemoryTrackerEntry* e = &tracker_entries[i];
        if (!e->reserved) continue;
        MemoryTrackerRecord* r = &tracker_snapshot.records[count++];
        r->file = e->file;
        r->name = e->name;
        r->line = e->line;
        r->kind = e->kind;
        r->reserved = e->reserved(e->object);
        r->committed = e->committed ? e->committed(e->object) : 0;
        r->used = e->used ? e->used(e->object) : 0;
    }
    tracker_snapshot.count = count;
    tracker_lock_release();
    return &tracker_snapshot;
}

void* zstd_alloc_adapter(void* opaque, size_t size) {
    Allocator* a = (Allocator*)opaque;
    return a->alloc(a->user, size, 16, 0);
}

void zstd_free_adapter(void* opaque, void* ptr) {
    Allocator* a = (Allocator*)opaque;
    a->free(a->user, ptr);
}
