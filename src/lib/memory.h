// Memory: alignment helpers, the Allocator interface and the process-wide memory tracker.
//
// An Allocator is a plain value of eight operations and a user pointer; long-lived structures
// take one at creation and allocate only through it. The calling convention of the code base is
// alloc(user, size, 16, 1). Two implementations exist: over an Arena (allocator_arena_native.h,
// free does nothing) and over a TLSF heap (allocator_tlsf.h, reset does nothing).
//
// The memory tracker is a table of 4096 named allocators guarded by a spin lock; arenas and
// heaps that carry a source-file tag register themselves on first use. Any thread may call it.
#pragma once
#include "lib/base.h"

static inline b32 is_power_of_two(u64 x) { return x != 0 && (x & (x - 1)) == 0; }
static inline u64 align_up(u64 x, u64 align) { return (x + align - 1) & ~(align - 1); }
static inline u64 align_down(u64 x, u64 align) { return x & ~(align - 1); }
static inline void* align_ptr_up(void* p, u64 align) { return (void*)align_up((u64)(uintptr_t)p, align); }

// Under AddressSanitizer, arenas and TLSF heaps poison every byte they have not handed out, so an
// overrun inside them is reported like one past a malloc block. The allocators' own bookkeeping
// inside poisoned memory is read by functions marked KX_NO_ASAN. Without the sanitizer these
// helpers do nothing and memory_first_poisoned returns null.
#if defined(__SANITIZE_ADDRESS__)
#define KX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_ASAN 1
#endif
#endif
#ifndef KX_ASAN
#define KX_ASAN 0
#endif

#if KX_ASAN
#define KX_NO_ASAN __attribute__((no_sanitize_address))
void memory_poison(const void* p, u64 size);
void memory_unpoison(const void* p, u64 size);
// The first poisoned byte of [p, p + size), or null when all of it may be accessed.
const void* memory_first_poisoned(const void* p, u64 size);
#else
#define KX_NO_ASAN
static inline void memory_poison(const void*, u64) {}
static inline void memory_unpoison(const void*, u64) {}
static inline const void* memory_first_poisoned(const void*, u64) { return nullptr; }
#endif

typedef void* (*AllocatorAllocFn)(void* user, u64 size, u64 align, b32 zero);
typedef void* (*AllocatorReallocFn)(void* user, void* ptr, u64 size, b32 zero);
typedef u64 (*AllocatorResetFn)(void* user);
typedef void (*AllocatorDestroyFn)(void* user);
typedef void (*AllocatorFreeFn)(void* user, void* ptr);
typedef u64 (*AllocatorQueryFn)(void* user);

struct Allocator {
    AllocatorAllocFn alloc;
    AllocatorReallocFn realloc;
    AllocatorResetFn reset;
    AllocatorDestroyFn destroy;
    AllocatorFreeFn free;
    AllocatorQueryFn capacity;
    AllocatorQueryFn used;
    AllocatorQueryFn remaining;  // all ones when unbounded
    void* user;
};

static inline void* allocator_alloc(Allocator* a, u64 size, u64 align, b32 zero) { return a->alloc(a->user, size, align, zero); }
static inline void* allocator_realloc(Allocator* a, void* p, u64 size, b32 zero) { return a->realloc(a->user, p, size, zero); }
static inline void allocator_free(Allocator* a, void* p) { a->free(a->user, p); }

enum { MEMORY_TRACKER_MAX_ENTRIES = 4096 };
#define MEMORY_TRACKER_INVALID 0xFFFFFFFFu

typedef u64 (*MemoryUsageFn)(void* object);

struct MemoryTrackerEntry {
    const char* file;
    const char* name;
    u32 line;
    const char* kind;  // "arena" or "tlsf"
    MemoryUsageFn reserved;  // null marks a free entry
    MemoryUsageFn committed;
    MemoryUsageFn used;
    void* object;
};

struct MemoryTrackerRecord {
    const char* file;
    const char* name;
    u32 line;
    const char* kind;
    u64 reserved;
    u64 committed;
    u64 used;
};

struct MemoryTrackerSnapshot {
    u32 count;
    MemoryTrackerRecord records[MEMORY_TRACKER_MAX_ENTRIES];
};

u32 memory_tracker_add(const MemoryTrackerEntry* entry);  // MEMORY_TRACKER_INVALID when full
void memory_tracker_remove(u32 index);
void memory_tracker_set_owner(u32 index, void* object, const char* name);
// One static record, overwritten by every call.
const MemoryTrackerSnapshot* memory_tracker_snapshot(void);

// The custom allocation pair handed to zstd; the opaque pointer is an Allocator*.
void* zstd_alloc_adapter(void* opaque, size_t size);
void zstd_free_adapter(void* opaque, void* ptr);

// ChunkList: a growable list of memory chunks used as a bump allocator that never moves what it
// handed out. Pointers stay valid until chunk_list_free; nothing is freed one by one. Chunks and
// the chunk array come from the list's Allocator (chunks 16-byte aligned, not zeroed). Not
// thread-safe: one owner serialises its use.
struct ChunkListChunk {
    u8* memory;
    u32 used;  // bytes handed out from the start of the chunk
    u32 size;
};

struct ChunkList {
    ChunkListChunk* chunks;
    u32 count;
    u32 capacity;    // entries of `chunks`; doubles from 4
    u32 chunk_size;  // size of a new chunk unless one push needs more
    Allocator* allocator;
};

void chunk_list_init(ChunkList* list, u32 chunk_size, Allocator* a);
// `align` is a power of two, at most 16. Takes the bytes from the last chunk when they fit there,
// else from a new chunk of max(chunk_size, size rounded up to 16) bytes. Null only when the
// allocator returned null.
void* chunk_list_push(ChunkList* list, u32 size, u32 align);
b32 chunk_list_fits(const ChunkList* list, u32 size, u32 align);  // false with no chunks
// Moves every chunk of `src` to the end of `dst`; src keeps its (now empty) array. Both lists must
// take their memory from the same allocator, since dst frees what it received.
void chunk_list_append(ChunkList* dst, ChunkList* src);
void chunk_list_free(ChunkList* list);
