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
void os_mem_decommit(void* addr, u64 size);
void os_mem_release(void* addr, u64 size);
// Grows a committed prefix of [base, base + limit) in steps of at most 1 MiB until target bytes
// are committed; false when a commit fails or the limit is reached below the target.
b32 os_mem_commit_up_to(void* base, u64 limit, u64* committed, u64 target);
