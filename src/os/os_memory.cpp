// Virtual memory on Linux.
//
// A reservation is a private anonymous PROT_NONE mapping: it takes address space but no commit
// charge, since the kernel charges private mappings only once they become writable. Committing
// makes pages read-write (the kernel charges them then, so a commit can fail like a Windows
// commit does); decommitting drops their contents and makes them inaccessible again.
// Commit and decommit work on whole pages: commit covers every page touched by the range, and
// decommit only the pages lying entirely inside it, so neighbouring live bytes are never lost.
#include "os/os_memory.h"

#include "lib/log.h"
#include "lib/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static u64 os_page_size_cached;

u64 os_page_size(void) {
    u64 page = __atomic_load_n(&os_page_size_cached, __ATOMIC_RELAXED);
    if (page == 0) {
        long value = sysconf(_SC_PAGESIZE);
        page = value > 0 ? (u64)value : 4096;
        __atomic_store_n(&os_page_size_cached, page, __ATOMIC_RELAXED);
    }
    return page;
}

void* os_mem_reserve(u64 size) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc (reserve) failed. Size: %, Error: %", fa_u64(size), fa_i32(errno));
        return nullptr;
    }
    // A new mapping may take the addresses of one released while an allocator still marked them
    // poisoned (an arena over a caller's buffer inside it, say): whatever it gets starts clean.
    memory_unpoison(p, size);
    return p;
}

b32 os_mem_commit(void* addr, u64 size) {
    if (size == 0) return 1;
    u64 page = os_page_size();
    u64 start = (u64)(uintptr_t)addr & ~(page - 1);
    u64 end = ((u64)(uintptr_t)addr + size + page - 1) & ~(page - 1);
    if (mprotect((void*)(uintptr_t)start, end - start, PROT_READ | PROT_WRITE) != 0) {
        LOG_ERROR("os", "VirtualAlloc (commit) failed. Size: %, Error: %", fa_u64(size), fa_i32(errno));
        return 0;
    }
    return 1;
}

void* os_mem_alloc(u64 size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc failed. Size: %, Error: %", fa_u64(size), fa_i32(errno));
        return nullptr;
    }
    memory_unpoison(p, size);
    return p;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

KX_NO_ASAN void os_mem_populate(void* addr, u64 size) {
    if (size == 0) return;
    u64 page = os_page_size();
    u64 start = (u64)(uintptr_t)addr & ~(page - 1);
    u64 end = ((u64)(uintptr_t)addr + size + page - 1) & ~(page - 1);
    if (madvise((void*)(uintptr_t)start, end - start, MADV_POPULATE_WRITE) == 0) return;
    // Kernels before 5.14 lack the advice: a locked add of zero is a write that changes nothing,
    // so it backs the page whatever it holds.
    if (errno != EINVAL) return;
    for (u64 p = start; p < end; p += page) __atomic_fetch_add((volatile u8*)(uintptr_t)p, 0, __ATOMIC_RELAXED);
}

void os_mem_prefer_large_pages(void* addr, u64 size) {
    const u64 large = KX_MB(2);
    const u64 start = align_up((u64)(uintptr_t)addr, large);
    const u64 end = align_down((u64)(uintptr_t)addr + size, large);
    if (end > start) madvise((void*)(uintptr_t)start, end - start, MADV_HUGEPAGE);
}

void os_mem_decommit(void* addr, u64 size) {
    if (size == 0) return;
    u64 page = os_page_size();
    u64 start = ((u64)(uintptr_t)addr + page - 1) & ~(page - 1);
    u64 end = ((u64)(uintptr_t)addr + size) & ~(page - 1);
    if (end <= start) return;
    madvise((void*)(uintptr_t)start, end - start, MADV_DONTNEED);
    mprotect((void*)(uintptr_t)start, end - start, PROT_NONE);
}

void os_mem_release(void* addr, u64 size) {
    if (!addr) return;
    memory_unpoison(addr, size);
    if (munmap(addr, size) != 0) {
        LOG_ERROR("os", "VirtualFree failed. Error: %", fa_i32(errno));
    }
}

b32 os_mem_commit_up_to(void* base, u64 limit, u64* committed, u64 target) {
    const u64 step_max = 1048576;
    while (*committed < target) {
        if (*committed >= limit) return 0;
        u64 step = KX_MIN(step_max, limit - *committed);
        if (!os_mem_commit((u8*)base + *committed, step)) return 0;
        *committed += step;
    }
    return 1;
}

b32 os_mem_resident_pages(const void* address, u64 pages, u8* out) {
    if (!address || pages == 0) return 0;
    const u64 page = os_page_size();
    const uintptr_t start = (uintptr_t)address & ~(uintptr_t)(page - 1);
    return mincore((void*)start, pages * page, out) == 0;
}

u64 os_process_footprint(void) {
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // "size resident shared ...", in pages.
    const char* p = text;
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    u64 resident = 0;
    for (; *p >= '0' && *p <= '9'; ++p) resident = resident * 10 + (u64)(*p - '0');
    return resident * os_page_size();
}

void* os_mem_placeholder_reserve(u64 size) {
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc2 (placeholder) failed. Size: %, Error: %", fa_u64(size), fa_i32(errno));
        return nullptr;
    }
    memory_unpoison(p, size);
    return p;
}

b32 os_mem_placeholder_map(void* addr, u64 size) {
    void* p = mmap(addr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        LOG_ERROR("os", "VirtualAlloc2 (replace placeholder) failed. Size: %, Error: %", fa_u64(size), fa_i32(errno));
        return 0;
    }
    return 1;
}

void os_mem_placeholder_release(void* addr, u64 size) {
    if (!addr || !size) return;
    memory_unpoison(addr, size);
    munmap(addr, size);
}
