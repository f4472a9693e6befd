#include "lib/allocator_tlsf.h"

#include <string.h>

#include "lib/log.h"
#include "os/os_memory.h"

// Under AddressSanitizer everything past the control block that is not a used block's requested
// bytes is poisoned: block headers, free blocks, and the rounding at the end of used blocks. The
// functions that walk headers are therefore marked KX_NO_ASAN; copies and fills of payloads go
// through the checked memcpy and memset.

// Block flags live in the low bits of `size`; sizes are multiples of 8.
static const u64 TLSF_BLOCK_FREE = 1;
static const u64 TLSF_PREV_FREE = 2;
static const u64 TLSF_FLAG_MASK = 7;
// Requests of this size or more cannot be held by any list (the largest class ends below 4 GiB).
static const u64 TLSF_MAX_REQUEST = 0xFFFFFFF9ull;
static const u64 TLSF_PAYLOAD_OFFSET = 16;

KX_NO_ASAN static inline u64 tlsf_size_of(const TlsfBlock* b) { return b->size & ~TLSF_FLAG_MASK; }
KX_NO_ASAN static inline u8* tlsf_payload(TlsfBlock* b) { return (u8*)b + TLSF_PAYLOAD_OFFSET; }
KX_NO_ASAN static inline TlsfBlock* tlsf_block_of(const void* p) { return (TlsfBlock*)((u8*)p - TLSF_PAYLOAD_OFFSET); }
KX_NO_ASAN static inline TlsfBlock* tlsf_next_phys(TlsfBlock* b) { return (TlsfBlock*)((u8*)b + 8 + tlsf_size_of(b)); }
static inline u32 tlsf_msb(u64 x) { return 63u - (u32)__builtin_clzll(x); }

// Rounds a request up to 8 and to the minimum payload; 0 when no block can ever hold it.
static u64 tlsf_adjust(u64 size) {
    if (size == 0 || size >= TLSF_MAX_REQUEST) return 0;
    u64 s = align_up(size, 8);
    return s < TLSF_MIN_PAYLOAD ? (u64)TLSF_MIN_PAYLOAD : s;
}

static void tlsf_mapping(u64 size, u32* fl, u32* sl) {
    if (size < TLSF_SMALL_BLOCK) {
        *fl = 0;
        *sl = (u32)(size / 8);
        return;
    }
    u32 f = tlsf_msb(size);
    *sl = (u32)(size >> (f - TLSF_SL_LOG2)) - TLSF_SL_COUNT;
    *fl = f - (TLSF_FL_SHIFT - 1);
}

// The list whose every block holds `size`; false when the rounded size passes the last class.
static b32 tlsf_mapping_search(u64 size, u32* fl, u32* sl) {
    if (size >= TLSF_SMALL_BLOCK) {
        size += ((u64)1 << (tlsf_msb(size) - TLSF_SL_LOG2)) - 1;
        if (size >= ((u64)1 << 32)) return 0;
    }
    tlsf_mapping(size, fl, sl);
    return 1;
}

KX_NO_ASAN static void tlsf_list_remove(TlsfControl* c, TlsfBlock* b, u32 fl, u32 sl) {
    TlsfBlock* prev = b->prev_free;
    TlsfBlock* next = b->next_free;
    next->prev_free = prev;
    prev->next_free = next;
    if (c->blocks[fl][sl] == b) {
        c->blocks[fl][sl] = next;
        if (next == &c->null_block) {
            c->sl_bitmap[fl] &= ~(1u << sl);
            if (c->sl_bitmap[fl] == 0) c->fl_bitmap &= ~(1u << fl);
        }
    }
}

KX_NO_ASAN static void tlsf_list_insert(TlsfControl* c, TlsfBlock* b, u32 fl, u32 sl) {
    TlsfBlock* head = c->blocks[fl][sl];
    b->next_free = head;
    b->prev_free = &c->null_block;
    head->prev_free = b;
    c->blocks[fl][sl] = b;
    c->fl_bitmap |= 1u << fl;
    c->sl_bitmap[fl] |= 1u << sl;
}

KX_NO_ASAN static void tlsf_block_remove(TlsfControl* c, TlsfBlock* b) {
    u32 fl, sl;
    tlsf_mapping(tlsf_size_of(b), &fl, &sl);
    tlsf_list_remove(c, b, fl, sl);
}

KX_NO_ASAN static void tlsf_block_insert(TlsfControl* c, TlsfBlock* b) {
    u32 fl, sl;
    tlsf_mapping(tlsf_size_of(b), &fl, &sl);
    tlsf_list_insert(c, b, fl, sl);
}

// Takes a free block that holds `size` off its list, or returns null.
KX_NO_ASAN static TlsfBlock* tlsf_take_free(TlsfControl* c, u64 size) {
    u32 fl, sl;
    if (!tlsf_mapping_search(size, &fl, &sl)) return nullptr;
    u32 sl_map = c->sl_bitmap[fl] & (~0u << sl);
    if (sl_map == 0) {
        u32 fl_map = c->fl_bitmap & (~0u << (fl + 1));
        if (fl_map == 0) return nullptr;
        fl = (u32)__builtin_ctz(fl_map);
        sl_map = c->sl_bitmap[fl];
    }
    sl = (u32)__builtin_ctz(sl_map);
    TlsfBlock* b = c->blocks[fl][sl];
    tlsf_list_remove(c, b, fl, sl);
    return b;
}

// Marks `b` free, merges it with free neighbours and lists the result. `b` is off every list and
// its size field holds its own size and previous-free bit.
KX_NO_ASAN static void tlsf_release_block(TlsfControl* c, TlsfBlock* b) {
    b->size |= TLSF_BLOCK_FREE;
    if (b->size & TLSF_PREV_FREE) {
        TlsfBlock* prev = b->prev_phys;
        tlsf_block_remove(c, prev);
        prev->size += 8 + tlsf_size_of(b);
        b = prev;
    }
    TlsfBlock* next = tlsf_next_phys(b);
    if (next->size & TLSF_BLOCK_FREE) {
        tlsf_block_remove(c, next);
        b->size += 8 + tlsf_size_of(next);
        next = tlsf_next_phys(b);
    }
    next->prev_phys = b;
    next->size |= TLSF_PREV_FREE;
    tlsf_block_insert(c, b);
}

// Cuts the tail of used block `b` beyond `size` into a free block when a whole header remains.
KX_NO_ASAN static void tlsf_trim_used(TlsfControl* c, TlsfBlock* b, u64 size) {
    u64 have = tlsf_size_of(b);
    if (have < size + TLSF_FREE_HEADER) return;
    TlsfBlock* rest = (TlsfBlock*)((u8*)b + 8 + size);
    rest->size = have - size - 8;
    b->size = size | (b->size & TLSF_FLAG_MASK);
    tlsf_release_block(c, rest);
}

// Turns free block `b` (off its list) into a used block of at least `size` bytes.
KX_NO_ASAN static void* tlsf_prepare_used(TlsfControl* c, TlsfBlock* b, u64 size) {
    u64 have = tlsf_size_of(b);
    if (have >= size + TLSF_FREE_HEADER) {
        TlsfBlock* rest = (TlsfBlock*)((u8*)b + 8 + size);
        rest->size = (have - size - 8) | TLSF_BLOCK_FREE;
        TlsfBlock* after = tlsf_next_phys(rest);
        after->prev_phys = rest;
        after->size |= TLSF_PREV_FREE;
        tlsf_block_insert(c, rest);
        b->size = size | (b->size & TLSF_FLAG_MASK);
    }
    b->size &= ~TLSF_BLOCK_FREE;
    tlsf_next_phys(b)->size &= ~TLSF_PREV_FREE;
    return tlsf_payload(b);
}

// The search size of an aligned request: room for the payload, the alignment slack and a free
// block split off in front.
static u64 tlsf_aligned_search_size(u64 adjusted, u64 align) { return align_up(adjusted + align + TLSF_FREE_HEADER, align); }

KX_NO_ASAN static void* tlsf_alloc_block(TlsfControl* c, u64 adjusted, u64 align) {
    if (align <= 8) {
        TlsfBlock* b = tlsf_take_free(c, adjusted);
        return b ? tlsf_prepare_used(c, b, adjusted) : nullptr;
    }
    TlsfBlock* b = tlsf_take_free(c, tlsf_aligned_search_size(adjusted, align));
    if (!b) return nullptr;
    u64 p = (u64)(uintptr_t)tlsf_payload(b);
    u64 aligned = align_up(p, align);
    u64 gap = aligned - p;
    if (gap != 0 && gap < TLSF_FREE_HEADER) {
        u64 further = TLSF_FREE_HEADER - gap;
        aligned = align_up(aligned + (further > align ? further : align), align);
        gap = aligned - p;
    }
    if (gap != 0) {
        // The leading gap becomes a free block of its own; its previous block is used, since free
        // blocks never touch.
        TlsfBlock* moved = (TlsfBlock*)((u8*)b + gap);
        moved->size = (tlsf_size_of(b) - gap) | TLSF_BLOCK_FREE | TLSF_PREV_FREE;
        moved->prev_phys = b;
        tlsf_next_phys(moved)->prev_phys = moved;
        b->size = (gap - 8) | TLSF_BLOCK_FREE | (b->size & TLSF_PREV_FREE);
        tlsf_block_insert(c, b);
        b = moved;
    }
    return tlsf_prepare_used(c, b, adjusted);
}

static u64 tlsf_tracker_reserved(void* object) {
    TlsfAllocator* t = (TlsfAllocator*)object;
    return t->reserved ? t->reserved : t->committed;
}
static u64 tlsf_tracker_committed(void* object) { return ((TlsfAllocator*)object)->committed; }
static u64 tlsf_tracker_used(void* object) { return ((TlsfAllocator*)object)->used; }

static void tlsf_track(TlsfAllocator* t) {
    if (!t->file || t->tracked) return;
    MemoryTrackerEntry e = {};
    e.file = t->file;
    e.name = t->name;
    e.line = t->line;
    e.kind = "tlsf";
    e.reserved = tlsf_tracker_reserved;
    e.committed = tlsf_tracker_committed;
    e.used = tlsf_tracker_used;
    e.object = t;
    t->tracker_id = memory_tracker_add(&e);
    t->tracked = 1;
}

static u64 tlsf_header_area(void) {
    u64 align = os_page_size();
    KX_ASSERT(is_power_of_two(align));
    return align_up(TLSF_HEADER_SIZE, align);
}

KX_NO_ASAN TlsfAllocator* tlsf_create(u64 reserve, u64 commit) {
    KX_ASSERT(commit > TLSF_CONTROL_SIZE + 16 && commit <= reserve);
    KX_ASSERTF(reserve <= TLSF_MAX_RESERVE, "assert triggered: tlsf: reserve % is past the % one heap can index",
               fa_bytes(reserve), fa_bytes(TLSF_MAX_RESERVE));
    u64 h = tlsf_header_area();
    u8* base = (u8*)os_mem_reserve(reserve + h);
    KX_ASSERTF(base != nullptr, "assert triggered: tlsf: failed to reserve memory");
    u64 initial = KX_MIN(reserve + h, align_up(h + commit, os_page_size()));
    if (!os_mem_commit(base, initial)) {
        os_mem_release(base, reserve + h);
        KX_FATAL("assert triggered: tlsf: failed to commit initial memory");
    }
    os_mem_populate(base, initial);

    TlsfControl* c = (TlsfControl*)(base + h);
    c->null_block.prev_phys = nullptr;
    c->null_block.size = 0;
    c->null_block.next_free = &c->null_block;
    c->null_block.prev_free = &c->null_block;
    c->fl_bitmap = 0;
    for (u32 fl = 0; fl < TLSF_FL_COUNT; ++fl) {
        c->sl_bitmap[fl] = 0;
        for (u32 sl = 0; sl < TLSF_SL_COUNT; ++sl) c->blocks[fl][sl] = &c->null_block;
    }

    // The first block's prev_phys word overlaps the control block's last list head: it is never
    // written, because the first block has no physical predecessor.
    TlsfBlock* pool = (TlsfBlock*)((u8*)c + TLSF_CONTROL_SIZE - 8);
    pool->size = ((commit - (TLSF_CONTROL_SIZE + 16)) & ~(u64)7) | TLSF_BLOCK_FREE;
    TlsfBlock* sentinel = tlsf_next_phys(pool);
    sentinel->prev_phys = pool;
    sentinel->size = TLSF_PREV_FREE;
    tlsf_block_insert(c, pool);

    TlsfAllocator* t = (TlsfAllocator*)base;
    memset(t, 0, sizeof(*t));
    t->control = c;
    t->reserved = reserve;
    t->committed = commit;
    t->commit_step = commit;
    t->sentinel = sentinel;
    memory_poison((u8*)c + TLSF_CONTROL_SIZE, commit - TLSF_CONTROL_SIZE);
    return t;
}

TlsfAllocator* tlsf_create_tagged(u64 reserve, u64 commit, const char* file, u32 line) {
    TlsfAllocator* t = tlsf_create(reserve, commit);
    t->file = file;
    t->line = line;
    return t;
}

KX_NO_ASAN b32 tlsf_grow(TlsfAllocator* t, u64 size) {
    if (t->committed >= t->reserved) return 0;
    u64 adjusted = tlsf_adjust(size);
    if (adjusted == 0) return 0;
    u64 need = adjusted < TLSF_SMALL_BLOCK ? adjusted + 40
                                           : adjusted + ((u64)1 << (tlsf_msb(adjusted) - TLSF_SL_LOG2)) + 39;
    u64 amount = (need + t->commit_step - 1) / t->commit_step * t->commit_step;
    amount = KX_MIN(amount, t->reserved - t->committed);
    if (amount < need) return 0;

    u8* start = (u8*)t->control + t->committed;
    u8* page_start = (u8*)(uintptr_t)align_down((u64)(uintptr_t)start, os_page_size());
    if (!os_mem_commit(page_start, (u64)(start - page_start) + amount)) return 0;
    os_mem_populate(start, amount);
    memory_poison(start, amount);

    // The old sentinel becomes the new free block; a new sentinel closes the pool after it.
    TlsfBlock* b = t->sentinel;
    b->size = ((amount - 8) & ~(u64)7) | (b->size & TLSF_PREV_FREE);
    TlsfBlock* sentinel = tlsf_next_phys(b);
    sentinel->size = 0;
    t->sentinel = sentinel;
    t->committed += amount;
    tlsf_release_block(t->control, b);
    return 1;
}

KX_NO_ASAN void* tlsf_alloc(TlsfAllocator* t, u64 size, u64 align, b32 zero) {
    KX_ASSERT(is_power_of_two(align));
    tlsf_track(t);
    u64 adjusted = tlsf_adjust(size);
    if (adjusted == 0) return nullptr;
    void* p = tlsf_alloc_block(t->control, adjusted, align);
    if (!p) {
        // An aligned request grows by its search size, so the grown block always serves it.
        u64 grow_size = align <= 8 ? size : tlsf_aligned_search_size(adjusted, align);
        if (!tlsf_grow(t, grow_size)) return nullptr;
        p = tlsf_alloc_block(t->control, adjusted, align);
        if (!p) return nullptr;
    }
    t->used += tlsf_size_of(tlsf_block_of(p));
    memory_unpoison(p, size);
    if (zero) memset(p, 0, size);
    return p;
}

KX_NO_ASAN void tlsf_free(TlsfAllocator* t, void* ptr) {
    if (!ptr) return;
    TlsfBlock* b = tlsf_block_of(ptr);
    t->used -= tlsf_size_of(b);
    memory_poison(ptr, tlsf_size_of(b));
    tlsf_release_block(t->control, b);
}

// Resizes without growing the heap; null (with `ptr` untouched) when no memory is free. The
// result's first `size` bytes are unpoisoned and the rest of its block poisoned.
KX_NO_ASAN static void* tlsf_resize(TlsfControl* c, void* ptr, u64 size, u64 adjusted) {
    TlsfBlock* b = tlsf_block_of(ptr);
    u64 old = tlsf_size_of(b);
    if (adjusted > old) {
        TlsfBlock* next = tlsf_next_phys(b);
        if ((next->size & TLSF_BLOCK_FREE) && old + 8 + tlsf_size_of(next) >= adjusted) {
            tlsf_block_remove(c, next);
            b->size += 8 + tlsf_size_of(next);
            tlsf_next_phys(b)->size &= ~TLSF_PREV_FREE;
        } else {
            void* moved = tlsf_alloc_block(c, adjusted, 16);
            if (!moved) return nullptr;
            // Only the bytes the caller asked for last time are copied under AddressSanitizer:
            // the rest of the old block is rounding, poisoned.
            u64 copy = KX_MIN(old, size);
            const u8* poisoned = (const u8*)memory_first_poisoned(ptr, copy);
            if (poisoned) copy = (u64)(poisoned - (const u8*)ptr);
            memory_unpoison(moved, size);
            memcpy(moved, ptr, copy);
            memory_poison(ptr, old);
            tlsf_release_block(c, b);
            return moved;
        }
    }
    memory_poison(ptr, old);
    tlsf_trim_used(c, b, adjusted);
    memory_unpoison(ptr, size);
    return ptr;
}

KX_NO_ASAN void* tlsf_realloc(TlsfAllocator* t, void* ptr, u64 size, b32 zero) {
    if (!ptr) return tlsf_alloc(t, size, 16, zero);
    if (size == 0) {
        tlsf_free(t, ptr);
        return nullptr;
    }
    u64 adjusted = tlsf_adjust(size);
    if (adjusted == 0) return nullptr;
    u64 old = tlsf_size_of(tlsf_block_of(ptr));
    void* p = tlsf_resize(t->control, ptr, size, adjusted);
    if (!p) {
        if (!tlsf_grow(t, tlsf_aligned_search_size(adjusted, 16))) return nullptr;
        p = tlsf_resize(t->control, ptr, size, adjusted);
        if (!p) return nullptr;
    }
    t->used = t->used + tlsf_size_of(tlsf_block_of(p)) - old;
    if (zero && size > old) memset((u8*)p + old, 0, size - old);
    return p;
}

void tlsf_destroy(TlsfAllocator* t) {
    if (!t) return;
    if (t->tracked) memory_tracker_remove(t->tracker_id);
    // The range may be mapped again by anyone once released.
    memory_unpoison(t->control, t->committed);
    os_mem_release(t, t->reserved + tlsf_header_area());
}

static void* tlsf_iface_alloc(void* user, u64 size, u64 align, b32 zero) { return tlsf_alloc((TlsfAllocator*)user, size, align, zero); }
static void* tlsf_iface_realloc(void* user, void* ptr, u64 size, b32 zero) { return tlsf_realloc((TlsfAllocator*)user, ptr, size, zero); }
static u64 tlsf_iface_reset(void*) { return 0; }
static void tlsf_iface_destroy(void* user) { tlsf_destroy((TlsfAllocator*)user); }
static void tlsf_iface_free(void* user, void* ptr) { tlsf_free((TlsfAllocator*)user, ptr); }
static u64 tlsf_iface_capacity(void* user) { return tlsf_tracker_reserved(user); }
static u64 tlsf_iface_used(void* user) { return ((TlsfAllocator*)user)->committed; }
static u64 tlsf_iface_remaining(void* user) {
    TlsfAllocator* t = (TlsfAllocator*)user;
    if (t->reserved == 0) return ~(u64)0;
    return t->reserved > t->committed ? t->reserved - t->committed : 0;
}

Allocator* allocator_from_tlsf(Allocator* out, TlsfAllocator* t) {
    out->alloc = tlsf_iface_alloc;
    out->realloc = tlsf_iface_realloc;
    out->reset = tlsf_iface_reset;
    out->destroy = tlsf_iface_destroy;
    out->free = tlsf_iface_free;
    out->capacity = tlsf_iface_capacity;
    out->used = tlsf_iface_used;
    out->remaining = tlsf_iface_remaining;
    out->user = t;
    return out;
}
