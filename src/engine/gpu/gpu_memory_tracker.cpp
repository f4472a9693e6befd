/*
 * Keeps the process-wide table of GPU allocations and the caller-registered used ranges in
 * file-scope state. Records live in a growable array indexed by id, and freed ids sit on a stack
 * for reuse. Ranges live in a second growable array that is compacted on removal, and the
 * tracker's own TLSF allocator grows both arrays. A refresh first walks the records to query
 * residency of their CPU mappings. It then walks the ranges to push their current byte counts onto
 * records with a matching label pointer.
 */
#include "engine/gpu/gpu_memory_tracker.h"

#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/thread_context.h"
#include "os/os_memory.h"

// Starting capacities of the record and range tables, both doubled on growth, and the page cap of
// one residency query.
enum { GPU_MEMORY_FIRST_RECORDS = 1024, GPU_MEMORY_FIRST_RANGES = 64, GPU_MEMORY_MAX_QUERY_PAGES = 4096 };

static GpuMemoryTracker gpu_memory;
static u32 gpu_memory_record_capacity;
// Stack of freed record ids. It grows alongside the record table, so it always has room for every
// id.
static u32* gpu_memory_free_ids;
static u32 gpu_memory_free_top;
static u32 gpu_memory_range_capacity;
static TlsfAllocator* gpu_memory_heap;
static Allocator gpu_memory_alloc;

Allocator* gpu_memory_tracker_allocator(void) {
    // Created on the first call, so the first growth of either table creates the heap.
    if (!gpu_memory_heap) {
        gpu_memory_heap = tlsf_create_tagged(KX_MB(16), KX_KB(256), __FILE__, __LINE__);
        allocator_from_tlsf(&gpu_memory_alloc, gpu_memory_heap);
    }
    return &gpu_memory_alloc;
}

const GpuMemoryTracker* gpu_memory_tracker(void) { return &gpu_memory; }

u32 gpu_memory_track(void* owner, const char* label, u32 category, u64 size, void* cpu_address, u64 cpu_size) {
    u32 id;
    if (gpu_memory_free_top > 0) {
        id = gpu_memory_free_ids[--gpu_memory_free_top];
    } else {
        id = gpu_memory.record_count;
        // On a full table the capacity doubles (1024, 2048, 4096, ...). The new tail is zeroed so
        // that its null labels mark unused slots.
        if (gpu_memory.record_count == gpu_memory_record_capacity) {
            Allocator* a = gpu_memory_tracker_allocator();
            const u32 old = gpu_memory_record_capacity;
            const u32 grown = old ? old * 2 : (u32)GPU_MEMORY_FIRST_RECORDS;
            gpu_memory.records = (GpuMemoryRecord*)allocator_realloc(a, gpu_memory.records, (u64)grown * sizeof(GpuMemoryRecord), 1);
            memset(gpu_memory.records + old, 0, (u64)(grown - old) * sizeof(GpuMemoryRecord));
            gpu_memory_free_ids = (u32*)allocator_realloc(a, gpu_memory_free_ids, (u64)grown * sizeof(u32), 0);
            gpu_memory_record_capacity = grown;
        }
        gpu_memory.record_count += 1;
    }
    GpuMemoryRecord* r = &gpu_memory.records[id];
    r->label = label ? label : "unlabeled";
    r->category = category;
    r->size = size;
    r->resident = 0;
    r->used = 0;
    r->cpu_address = cpu_address;
    r->cpu_size = cpu_size;
    r->owner = owner;
    gpu_memory.allocated += size;
    return id;
}

void gpu_memory_untrack(void* owner) {
    // Linear scan that frees only the first live record with this owner; an unknown owner changes
    // nothing. Clearing the record nulls its label, so the id cannot be pushed twice.
    for (u32 id = 0; id < gpu_memory.record_count; ++id) {
        GpuMemoryRecord* r = &gpu_memory.records[id];
        if (r->label && r->owner == owner) {
            gpu_memory.allocated -= r->size;
            memset(r, 0, sizeof *r);
            gpu_memory_free_ids[gpu_memory_free_top++] = id;
            return;
        }
    }
}

void gpu_memory_set_size(u32 id, u64 size) {
    if (id >= gpu_memory.record_count || !gpu_memory.records[id].label) return;
    // The unsigned wrap cancels out: with allocated 100, old size 40 and new size 10, the wrapped
    // difference 10 - 40 added to 100 gives 70. Invalid or freed ids are ignored.
    gpu_memory.allocated += size - gpu_memory.records[id].size;
    gpu_memory.records[id].size = size;
}

void gpu_memory_range_add(const char* label, const u32* count, u32 unit_size) {
    if (gpu_memory.range_count == gpu_memory_range_capacity) {
        const u32 old = gpu_memory_range_capacity;
        const u32 grown = old ? old * 2 : (u32)GPU_MEMORY_FIRST_RANGES;
        gpu_memory.ranges = (GpuMemoryRange*)allocator_realloc(gpu_memory_tracker_allocator(), gpu_memory.ranges,
                                                                (u64)grown * sizeof(GpuMemoryRange), 1);
        memset(gpu_memory.ranges + old, 0, (u64)(grown - old) * sizeof(GpuMemoryRange));
        gpu_memory_range_capacity = grown;
    }
    // There is no duplicate check: registering the same count pointer twice adds two ranges.
    gpu_memory.ranges[gpu_memory.range_count++] = GpuMemoryRange{label, count, unit_size};
}

void gpu_memory_range_remove(const u32* count) {
    for (u32 i = 0; i < gpu_memory.range_count; ++i) {
        if (gpu_memory.ranges[i].count == count) {
            // Swap-remove: the last range fills the hole, so range order is not kept, and only the
            // first match is removed.
            gpu_memory.ranges[i] = gpu_memory.ranges[--gpu_memory.range_count];
            return;
        }
    }
}

u64 gpu_memory_resident_bytes(const void* address, u64 size) {
    if (!address || size == 0) return 0;
    const u64 page = os_page_size();
    // In 64 bits, so a size near 4 GiB cannot wrap below the guard.
    const u64 pages = size / page + (size % page != 0);
    // Example: with 4096-byte pages a size of 10000 gives 3 pages; more than 4096 pages returns 0
    // without any query.
    if (pages > GPU_MEMORY_MAX_QUERY_PAGES) return 0;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u8* resident = (u8*)arena_alloc(scratch, pages, 1, 1);
    u64 sum = 0;
    // The query fills one byte per page, and a page counts when the low bit of its byte is set. A
    // failed query leaves the sum at 0.
    if (os_mem_resident_pages(address, pages, resident))
        for (u64 i = 0; i < pages; ++i) sum += (resident[i] & 1) ? page : 0;
    temp_end(&scope);
    return sum;
}

u64 gpu_memory_allocated_bytes(void) { return gpu_memory.allocated; }

const GpuMemoryTracker* gpu_get_memory_usage(void) {
    u64 resident = 0;
    for (u32 id = 0; id < gpu_memory.record_count; ++id) {
        GpuMemoryRecord* r = &gpu_memory.records[id];
        if (!r->label) continue;
        // Records without a CPU mapping report 0 resident.
        r->resident = (r->cpu_address && r->cpu_size) ? gpu_memory_resident_bytes(r->cpu_address, r->cpu_size) : 0;
        resident += r->resident;
    }
    gpu_memory.resident = resident;
    u64 used = 0;
    for (u32 i = 0; i < gpu_memory.range_count; ++i) {
        const GpuMemoryRange* range = &gpu_memory.ranges[i];
        // Example: a count of 1000 with 64-byte units gives 64000 bytes. Every live record with
        // the same label pointer gets this value, so a later range with that label overwrites an
        // earlier one on the record, while the total sums both.
        const u64 bytes = (u64)*range->count * range->unit_size;
        for (u32 id = 0; id < gpu_memory.record_count; ++id)
            if (gpu_memory.records[id].label && gpu_memory.records[id].label == range->label) gpu_memory.records[id].used = bytes;
        used += bytes;
    }
    gpu_memory.used = used;
    gpu_memory.footprint = os_process_footprint();
    return &gpu_memory;
}
