// Arenas over reserved address space, and the Allocator interface over an arena.
//
// A region made by arena_create is one header page (the 96-byte header at its start) followed by
// `reserved` usable bytes; `buffer` is the page boundary after the header page, and `committed`
// counts usable bytes only. Sizes are compared by subtraction from the limits, never by adding a
// caller's size to an offset, so that no request can wrap around and pass a check.
#include "lib/allocator_arena_native.h"

#include "lib/log.h"
#include "os/os_memory.h"

#include <string.h>

// Every power-of-two check of this module reads "is_power_of_two(align)" when it fails.
static u64 arena_align_up_checked(u64 x, u64 align) {
    KX_ASSERT(is_power_of_two(align));
    return align_up(x, align);
}

static u64 arena_header_area(void) { return arena_align_up_checked(ARENA_HEADER_SIZE, os_page_size()); }

Arena* arena_create(u64 reserve, u64 commit) {
    u64 page = os_page_size();
    u64 h = arena_header_area();
    u64 total = reserve <= ~(u64)0 - h ? reserve + h : ~(u64)0;
    u8* base = total != ~(u64)0 ? (u8*)os_mem_reserve(total) : nullptr;
    KX_ASSERTF(base, "assert triggered: arena create failed to reserve % (commit %)", fa_bytes(total), fa_bytes(commit));

    u64 g = align_up(KX_MAX(commit ? commit : (u64)ARENA_DEFAULT_COMMIT, page), page);
    u64 c = g < total - h ? g + h : total;  // g and h are whole pages
    if (!os_mem_commit(base, c)) {
        LOG_ERROR("lib", "arena create failed to commit initial memory. commit size % reserve size %", fa_u64(g), fa_u64(reserve));
        os_mem_release(base, total);
        return nullptr;
    }

    Arena* a = (Arena*)base;
    memset(a, 0, sizeof(Arena));
    a->buffer = base + h;
    a->reserved = reserve;
    a->committed = c - h;
    a->commit_granularity = g;
    a->owns_reservation = 1;
    memory_poison(a->buffer, a->committed);
    return a;
}

Arena* arena_create_tagged(u64 reserve, u64 commit, const char* file, u32 line) {
    Arena* a = arena_create(reserve, commit);
    if (a) {
        a->file = file;
        a->line = line;
    }
    return a;
}

Arena* arena_from_buffer(void* buffer, u64 size, const char* file, u32 line) {
    if (size <= ARENA_HEADER_SIZE) return nullptr;
    Arena* a = (Arena*)buffer;
    memset(a, 0, sizeof(Arena));
    a->buffer = (u8*)buffer + ARENA_HEADER_SIZE;
    a->reserved = size - ARENA_HEADER_SIZE;
    a->committed = size - ARENA_HEADER_SIZE;
    a->file = file;
    a->line = line;
    memory_poison(a->buffer, a->committed);
    return a;
}

// Commits up to the granularity step that holds `end` (end <= reserved); false when the arena
// never grows or the system refused the commit.
static b32 arena_commit_to(Arena* a, u64 end) {
    if (a->commit_granularity == 0) return 0;
    u64 mark = KX_MIN(arena_align_up_checked(end, a->commit_granularity), a->reserved);
    if (!os_mem_commit(a->buffer + a->committed, mark - a->committed)) return 0;
    memory_poison(a->buffer + a->committed, mark - a->committed);
    a->committed = mark;
    return 1;
}

[[noreturn]] __attribute__((noinline, cold)) static void arena_out_of_memory(Arena* a, u64 size) {
    KX_FATAL("assert triggered: arena '%' out of memory. request %, remaining %, reserved %",
             fa_cstr(a->name ? a->name : "?"), fa_bytes(size), fa_bytes(a->reserved - a->position), fa_bytes(a->reserved));
    KX_TRAP();
}

// Moves position to offset + size and zeroes from the old position when asked (the alignment
// padding too), returning the block.
static inline void* arena_take(Arena* a, u64 offset, u64 size, b32 zero) {
    u64 old_position = a->position;
    a->last_offset = offset;
    a->position = offset + size;
    memory_unpoison(a->buffer + old_position, offset + size - old_position);
    if (zero) memset(a->buffer + old_position, 0, offset + size - old_position);
    return a->buffer + offset;
}

// The path of an allocation that does not fit the committed part: commit more, or stop.
__attribute__((noinline)) static void* arena_alloc_grow(Arena* a, u64 offset, u64 size, b32 zero) {
    if (offset > a->reserved || size > a->reserved - offset || !arena_commit_to(a, offset + size)) {
        arena_out_of_memory(a, size);
    }
    return arena_take(a, offset, size, zero);
}

__attribute__((noinline)) static void* arena_alloc_zeroed(Arena* a, u64 offset, u64 size) {
    return arena_take(a, offset, size, 1);
}

// Reached only when one of the checks fails; out of line (and not returning) so that the
// allocation fast path needs no stack frame.
[[noreturn]] __attribute__((noinline, cold)) static void arena_alloc_check(Arena* a, u64 align) {
    KX_ASSERT(a->buffer);
    KX_ASSERT(a->reserved);
    KX_ASSERT(is_power_of_two(align));
    KX_TRAP();
}

__attribute__((noinline)) static void* arena_alloc_first_use(Arena* a, u64 size, u64 align, b32 zero) {
    arena_track(a);
    return arena_alloc(a, size, align, zero);
}

void* arena_alloc_full(Arena* a, u64 size, u64 align, b32 zero) {
    if (__builtin_expect(a->file != nullptr && !a->tracked, 0)) return arena_alloc_first_use(a, size, align, zero);
    if (__builtin_expect(!a->buffer || !a->reserved || !is_power_of_two(align), 0)) arena_alloc_check(a, align);

    // Consecutive allocations are chained through `position`; only an addition, a mask and an
    // addition lie on that chain. The empty asm stops the compiler from folding the position
    // into the rounding sum, which would lengthen the chain by one step.
    u64 base = (u64)(uintptr_t)a->buffer;
    u64 bias = base + align - 1;
    __asm__("" : "+r"(bias));
    u64 aligned = (a->position + bias) & ~(align - 1);
    u64 offset = aligned - base;
    if (__builtin_expect(offset > a->committed || size > a->committed - offset, 0)) {
        return arena_alloc_grow(a, offset, size, zero);
    }
    if (zero) return arena_alloc_zeroed(a, offset, size);
    memory_unpoison(a->buffer + a->position, offset + size - a->position);
    a->last_offset = offset;
    a->position = aligned + (size - base);
    return (void*)(uintptr_t)aligned;
}

void* arena_realloc(Arena* a, void* ptr, u64 size, b32 zero) {
    if (!ptr) return arena_alloc(a, size, 16, zero);

    u64 off = (u64)((uintptr_t)ptr - (uintptr_t)a->buffer);  // below buffer wraps past position
    u64 old_position = a->position;
    if (off >= old_position) return nullptr;

    if (off == a->last_offset) {
        b32 fits = size <= a->committed - off;
        if (!fits && size <= a->reserved - off) fits = arena_commit_to(a, off + size);
        if (fits) {
            u64 end = off + size;
            a->position = end;
            if (end > old_position) {
                memory_unpoison(a->buffer + old_position, end - old_position);
                if (zero) memset(a->buffer + old_position, 0, end - old_position);
            } else {
                arena_poison_above(a, old_position);
            }
            return ptr;
        }
    }

    void* n = arena_alloc(a, size, 16, zero);
    memcpy(n, ptr, KX_MIN(size, old_position - off));
    return n;
}

void arena_reset(Arena* a) {
    arena_track(a);
    u64 old_position = a->position;
    a->position = 0;
    a->last_offset = 0;
    arena_poison_above(a, old_position);
}

#if KX_ASAN
void arena_poison_above(Arena* a, u64 end) {
    if (end > a->position) memory_poison(a->buffer + a->position, end - a->position);
}
#endif

u64 arena_reset_allocator(void* arena) {
    arena_reset((Arena*)arena);
    return 0;
}

void arena_decommit_unused(Arena* a) {
    if (!a->buffer || a->commit_granularity == 0) return;
    u64 g = a->commit_granularity;
    u64 keep = KX_MIN(a->reserved, arena_align_up_checked(KX_MAX(g, a->position), g));
    if (keep < a->committed) {
        // Decommitted pages fault on any access; their shadow is cleared so that nothing stale is
        // left behind the committed part when the range is released.
        memory_unpoison(a->buffer + keep, a->committed - keep);
        os_mem_decommit(a->buffer + keep, a->committed - keep);
        a->committed = keep;
    }
}

void arena_destroy(Arena* a) {
    if (!a) return;
    if (a->tracked) memory_tracker_remove(a->tracker_id);
    // A caller's buffer goes back to the caller whole, and a released range may be mapped again.
    memory_unpoison(a->buffer, a->committed);
    if (a->owns_reservation) {
        u64 h = arena_header_area();
        os_mem_release(a->buffer - h, a->reserved + h);
    }
}

u64 arena_reserved(Arena* a) { return a->reserved; }
u64 arena_committed(Arena* a) { return a->committed; }
u64 arena_used(Arena* a) { return a->position; }
u64 arena_remaining(Arena* a) { return a->reserved - a->position; }

static u64 arena_usage_reserved(void* a) { return ((Arena*)a)->reserved; }
static u64 arena_usage_committed(void* a) { return ((Arena*)a)->committed; }
static u64 arena_usage_used(void* a) { return ((Arena*)a)->position; }

__attribute__((noinline)) static void arena_track_register(Arena* a) {
    MemoryTrackerEntry e = {};
    e.file = a->file;
    e.name = a->name;
    e.line = a->line;
    e.kind = "arena";
    e.reserved = arena_usage_reserved;
    e.committed = arena_usage_committed;
    e.used = arena_usage_used;
    e.object = a;
    a->tracker_id = memory_tracker_add(&e);
    a->tracked = 1;
}

void arena_track(Arena* a) {
    if (__builtin_expect(a->file != nullptr && !a->tracked, 0)) arena_track_register(a);
}

static void* arena_if_alloc(void* user, u64 size, u64 align, b32 zero) { return arena_alloc((Arena*)user, size, align, zero); }
static void* arena_if_realloc(void* user, void* ptr, u64 size, b32 zero) { return arena_realloc((Arena*)user, ptr, size, zero); }
static void arena_if_destroy(void* user) { arena_destroy((Arena*)user); }
static void arena_if_free(void*, void*) {}
static u64 arena_if_capacity(void* user) { return arena_reserved((Arena*)user); }
static u64 arena_if_used(void* user) { return arena_used((Arena*)user); }
static u64 arena_if_remaining(void* user) { return arena_remaining((Arena*)user); }

Allocator* allocator_from_arena(Allocator* out, Arena* a) {
    out->alloc = arena_if_alloc;
    out->realloc = arena_if_realloc;
    out->reset = arena_reset_allocator;
    out->destroy = arena_if_destroy;
    out->free = arena_if_free;
    out->capacity = arena_if_capacity;
    out->used = arena_if_used;
    out->remaining = arena_if_remaining;
    out->user = a;
    return out;
}

Arena* allocator_arena_of(const Allocator* a) {
    if (!a || a->alloc != arena_if_alloc) return nullptr;
    return (Arena*)a->user;
}
