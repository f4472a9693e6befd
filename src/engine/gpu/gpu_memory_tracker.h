// GPU memory tracker: a table of every GPU allocation the GPU layer makes (label, category, size,
// and for CPU-visible memory its mapping), with the used ranges that suballocating buffers
// register, and the resident-byte query behind the memory report.
//
// Rules for callers:
// - One process-wide tracker, called by the GPU layer on the main lane; nothing locks.
// - Labels are compared by pointer, never by text: a used range reaches the records tracked with
//   the very same label pointer. Labels and count pointers must outlive their records.
// - Record ids are reused last-freed first; the table never shrinks.
#pragma once
#include "lib/base.h"

enum GpuMemoryCategory {
    GPU_MEMORY_BUFFER = 0,
    GPU_MEMORY_TEXTURE = 1,
    GPU_MEMORY_RENDER_TARGET = 2,
    GPU_MEMORY_DEPTH = 3,
    GPU_MEMORY_INTERNAL = 4,
};

struct GpuMemoryRecord {
    const char* label;  // "unlabeled" when the caller gave none; null marks a freed slot
    u32 category;       // GpuMemoryCategory
    u64 size;           // bytes allocated on the GPU
    u64 resident;       // resident bytes of the CPU mapping at the last refresh
    u64 used;           // used bytes of a used range with the same label at the last refresh
    void* cpu_address;  // start of the CPU-visible mapping, or null
    u64 cpu_size;
    void* owner;        // the native resource or heap; untracking finds the record by it
};
static_assert(sizeof(GpuMemoryRecord) == 64, "GpuMemoryRecord is 64 bytes");

struct GpuMemoryRange {
    const char* label;  // the label pointer of the allocation it describes
    const u32* count;   // element count owned by the caller, read at each refresh
    u32 unit_size;      // bytes per element
};

struct GpuMemoryTracker {
    u64 allocated;      // sum of size over live records
    u64 resident;       // sum of the records' resident at the last refresh
    u64 used;           // sum of all used ranges' bytes at the last refresh
    u64 footprint;      // the process's resident set at the last refresh (0 when unknown)
    u32 record_count;   // slots in use, freed ones included
    u32 range_count;
    GpuMemoryRecord* records;
    GpuMemoryRange* ranges;
};

struct Allocator;

// The tracker's allocator over its own TLSF heap, made on first use.
Allocator* gpu_memory_tracker_allocator(void);
const GpuMemoryTracker* gpu_memory_tracker(void);

u32 gpu_memory_track(void* owner, const char* label, u32 category, u64 size, void* cpu_address, u64 cpu_size);
void gpu_memory_untrack(void* owner);
void gpu_memory_set_size(u32 id, u64 size);
void gpu_memory_range_add(const char* label, const u32* count, u32 unit_size);
void gpu_memory_range_remove(const u32* count);
// Resident bytes of an address range now; 0 for a null address, a zero size, or more than 4096
// pages (the query's table is bounded).
u64 gpu_memory_resident_bytes(const void* address, u64 size);
u64 gpu_memory_allocated_bytes(void);
// Refreshes resident, used and footprint and returns the tracker.
const GpuMemoryTracker* gpu_get_memory_usage(void);
