// Arena: a reserve-and-commit bump allocator over one reservation of virtual address space.
//
// The 96-byte header sits at the start of the arena's own region; pages are committed on demand
// in steps of `commit_granularity` up to `reserved`. Nothing is freed one by one: the arena is
// reset as a whole or rewound to a saved point by a TempScope (thread_context.h).
//
// Rules for callers:
// - An arena is used by one thread at a time; nothing here locks.
// - Alignments are powers of two; running past the reservation is a fatal assertion naming the arena.
// - Invariants: last_offset <= position <= reserved, committed <= reserved, position <= committed.
// - Under AddressSanitizer the committed bytes from `position` on are poisoned: touching memory
//   the arena has not handed out (or has taken back by a reset) is reported. The used part,
//   alignment padding included, stays one readable run. Code that moves `position` back by hand
//   (temp_end) poisons what it released with arena_poison_above.
#pragma once
#include "lib/memory.h"

enum { ARENA_HEADER_SIZE = 96, ARENA_DEFAULT_COMMIT = 65536 };

struct Arena {
    u8* buffer;              // first usable byte
    u64 reserved;            // usable bytes reserved from buffer on
    u64 committed;           // usable bytes committed from buffer on
    u64 last_offset;         // offset of the most recent allocation
    u64 position;            // offset of the first free byte
    u64 commit_granularity;  // power of two; 0 = never commits more
    u32 owns_reservation;    // 1 when arena_destroy releases the region
    const char* file;        // tracker tag; null = never registered
    const char* name;        // display name; null prints as "?"
    u32 line;
    u32 tracked;
    u32 tracker_id;
    u8 pad_[ARENA_HEADER_SIZE - 84];
};
static_assert(sizeof(Arena) == ARENA_HEADER_SIZE, "Arena header is 96 bytes");

Arena* arena_create(u64 reserve, u64 commit);  // commit 0 means 64 KiB
Arena* arena_create_tagged(u64 reserve, u64 commit, const char* file, u32 line);
Arena* arena_from_buffer(void* buffer, u64 size, const char* file, u32 line);  // null when size <= 96
// Every allocation path: first-use registration, the checks, zeroing and committing more.
void* arena_alloc_full(Arena* a, u64 size, u64 align, b32 zero);

// The bump itself is inline; anything beyond a non-zeroed allocation that fits the committed part
// of a registered (or untagged) arena goes through arena_alloc_full, and under AddressSanitizer
// everything does, to unpoison the block.
static inline void* arena_alloc(Arena* a, u64 size, u64 align, b32 zero) {
    u64 base = (u64)(uintptr_t)a->buffer;
    u64 aligned = (base + a->position + align - 1) & ~(align - 1);
    u64 offset = aligned - base;
    if (__builtin_expect(!KX_ASAN && !zero && base && is_power_of_two(align) && (a->tracked || !a->file) &&
                             offset <= a->committed && size <= a->committed - offset, 1)) {
        a->last_offset = offset;
        a->position = offset + size;
        return (void*)(uintptr_t)aligned;
    }
    return arena_alloc_full(a, size, align, zero);
}
void* arena_realloc(Arena* a, void* ptr, u64 size, b32 zero);  // null when ptr is not a live allocation
void arena_reset(Arena* a);
u64 arena_reset_allocator(void* arena);  // the allocator interface's reset; returns 0
void arena_decommit_unused(Arena* a);
void arena_destroy(Arena* a);
u64 arena_reserved(Arena* a);
u64 arena_committed(Arena* a);
u64 arena_used(Arena* a);
u64 arena_remaining(Arena* a);
void arena_track(Arena* a);
// Under AddressSanitizer: poisons the bytes from `position` up to offset `end`, after `position`
// was moved back from there. Does nothing otherwise.
#if KX_ASAN
void arena_poison_above(Arena* a, u64 end);
#else
static inline void arena_poison_above(Arena*, u64) {}
#endif

Allocator* allocator_from_arena(Allocator* out, Arena* a);
Arena* allocator_arena_of(const Allocator* a);  // null when a is null or not over an arena
