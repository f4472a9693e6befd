// TLSF heap: two-level segregated fit with constant-time allocation and free, laid over one
// reservation of virtual memory that is committed step by step as the heap grows.
//
// Layout of a reservation: the 88-byte TlsfAllocator header in a page area of its own, then the
// 6,536-byte control block (free-list heads and bitmaps), then the pool of blocks ending in a
// zero-size sentinel. Every block payload is a multiple of 8 bytes, at least 24; a used block costs
// 8 bytes of header. Free blocks are always merged with free neighbours.
//
// Rules for callers:
// - A heap is used by one thread at a time, or under its owner's lock; nothing here locks.
// - Alignments are powers of two. Payloads are 8-byte aligned; larger alignments take the aligned
//   path, which may split a free block off in front of the result.
// - An allocation that cannot be satisfied after growing once returns null; the caller decides.
//   Failing to reserve or commit at creation is fatal.
// - Memory is committed in steps of the creation's commit size and never decommitted. Committed
//   pages are backed at once: blocks are split and merged all over the pool, so pages left to be
//   backed at their first touch would keep faulting long after the heap stopped growing.
// - The commit size must exceed 6,552 bytes (callers pass 64 KiB or more) and not pass the
//   reservation, which is at most TLSF_MAX_RESERVE: the 25 first-level classes index blocks below
//   4 GiB, and the free blocks of a larger pool would merge past them.
#pragma once
#include "lib/memory.h"

enum {
    TLSF_HEADER_SIZE = 88,
    TLSF_CONTROL_SIZE = 6536,
    TLSF_FL_COUNT = 25,
    TLSF_SL_COUNT = 32,
    TLSF_SL_LOG2 = 5,
    TLSF_FL_SHIFT = 8,
    TLSF_SMALL_BLOCK = 256,
    TLSF_MIN_PAYLOAD = 24,
    TLSF_USED_OVERHEAD = 8,
    TLSF_FREE_HEADER = 32,
};

// Header of one block. `prev_phys` lies in the last 8 bytes of the previous block's payload and is
// valid only while that block is free; `next_free` and `prev_free` exist only in free blocks, in
// the first 16 payload bytes. The payload starts right after `size`.
struct TlsfBlock {
    TlsfBlock* prev_phys;
    u64 size;  // payload bytes; bit 0: this block is free; bit 1: the previous block is free
    TlsfBlock* next_free;
    TlsfBlock* prev_free;
};

struct TlsfControl {
    TlsfBlock null_block;  // links to itself; ends every free list
    u32 fl_bitmap;
    u32 sl_bitmap[TLSF_FL_COUNT];
    TlsfBlock* blocks[TLSF_FL_COUNT][TLSF_SL_COUNT];
};
// The largest reservation: every block of a pool this size stays below 4 GiB.
static const u64 TLSF_MAX_RESERVE = 1ull << 32;

static_assert(sizeof(TlsfControl) == TLSF_CONTROL_SIZE, "TLSF control block is 6,536 bytes");

struct TlsfAllocator {
    TlsfControl* control;
    u64 reserved;     // bytes reserved for the control block and the pool
    u64 committed;    // bytes from the control block on that the pool covers
    u64 commit_step;  // the creation's commit size
    TlsfBlock* sentinel;
    u64 used;         // payload bytes of used blocks
    const char* file;  // tracker tag; null = never registered
    const char* name;  // display name; null prints as "?"
    u32 line;
    u32 tracked;
    u32 tracker_id;
    u8 pad_[TLSF_HEADER_SIZE - 76];
};
static_assert(sizeof(TlsfAllocator) == TLSF_HEADER_SIZE, "TlsfAllocator header is 88 bytes");

TlsfAllocator* tlsf_create(u64 reserve, u64 commit);
TlsfAllocator* tlsf_create_tagged(u64 reserve, u64 commit, const char* file, u32 line);
void* tlsf_alloc(TlsfAllocator* t, u64 size, u64 align, b32 zero);
// Null ptr allocates; size 0 frees and returns null. Grows in place into a free neighbour when it
// can; a moved block keeps 16-byte alignment like the interface's allocations.
void* tlsf_realloc(TlsfAllocator* t, void* ptr, u64 size, b32 zero);
void tlsf_free(TlsfAllocator* t, void* ptr);  // null is ignored
void tlsf_destroy(TlsfAllocator* t);
// Commits more of the reservation so that a block of `size` fits; false when the reservation (or
// the OS) cannot give it.
b32 tlsf_grow(TlsfAllocator* t, u64 size);

Allocator* allocator_from_tlsf(Allocator* out, TlsfAllocator* t);
