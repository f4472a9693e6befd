// OS virtual memory: reserve, commit, decommit and release of address ranges.
//
// These wrappers log at ERROR in the category "os" with the size and the system's error code and
// never stop the program. Addresses are page-aligned; the page size comes from os_page_size().
#pragma once
#include "lib/base.h"

u64 os_page_size(void);
void* os_mem_reserve(u64 size);           // reserved, uncommitted; null on failure
b32 os_mem_commit(void* addr, u64 size);  // read-write
void* os_mem_alloc(u64 size);             // reserved, committed and zeroed; null on failure
// Backs committed pages with memory now instead of at their first touch, leaving their contents
// as they are; for heaps whose steady state must not fault. A page the system cannot back now is
// backed at its first touch as usual.
void os_mem_populate(void* addr, u64 size);
// A hint for a large block about to be filled: the whole 2 MiB-aligned stretches inside the range
// may be backed by large pages (one fault each instead of one per page). Nothing else changes; a
// system without them ignores it. Call it before the block is first touched.
void os_mem_prefer_large_pages(void* addr, u64 size);
void os_mem_decommit(void* addr, u64 size);
void os_mem_release(void* addr, u64 size);
// Grows a committed prefix of [base, base + limit) in steps of at most 1 MiB until target bytes
// are committed; false when a commit fails or the limit is reached below the target.
b32 os_mem_commit_up_to(void* base, u64 limit, u64* committed, u64 target);
// Residency of the pages that hold address, address + page, ... (pages entries): bit 0 of out[i]
// is set when page i is resident. False when the range is not mapped.
b32 os_mem_resident_pages(const void* address, u64 pages, u8* out);
// Bytes of the process's resident set; 0 when unknown.
u64 os_process_footprint(void);

// Placeholder reservations: address space that is later filled piece by piece with read-write
// memory at fixed addresses, so a growing block keeps its base pointer. The reservation is
// inaccessible; each piece mapped into it is zeroed; releasing a piece or the rest unmaps it.
void* os_mem_placeholder_reserve(u64 size);  // null on failure
b32 os_mem_placeholder_map(void* addr, u64 size);  // read-write memory at addr, inside a reservation
void os_mem_placeholder_release(void* addr, u64 size);
