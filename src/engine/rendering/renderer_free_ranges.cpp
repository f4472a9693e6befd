/*
 * Keeps a particle material's slot pool as a bump mark (pool_top) plus a sorted free list of
 * returned ranges. A take reuses the first free range large enough before bumping the mark. A
 * release merges into touching neighbours and pulls the mark down when the freed space reaches it.
 * The list is the material's DynArray of FreeRange, grown here by hand so that a failed growth
 * leaves it intact. Every call reads or changes the material in place.
 */
#include "engine/rendering/renderer_free_ranges.h"

#include <string.h>

#include "engine/rendering/features/particles/particle_system.h"
#include "lib/log.h"

#if defined(KX_CHECKS) && KX_CHECKS
static constexpr bool kFreeRangeChecks = true;
#else
static constexpr bool kFreeRangeChecks = false;
#endif

static FreeRange* ranges_of(const ParticleMaterial* m) { return (FreeRange*)m->free_ranges.data; }

static void remove_range(ParticleMaterial* m, u32 i) {
    FreeRange* r = ranges_of(m);
    u32 n = m->free_ranges.count;
    // Moves the ranges after i down by one, so the list stays sorted without a resort.
    memmove(r + i, r + i + 1, (u64)(n - i - 1) * sizeof(FreeRange));
    m->free_ranges.count = n - 1;
}

// Room for one more range: the growth rule of DynArray, done here so that a list at its limit or
// an allocator that returns nothing leaves the list as it was (the old items stay where they are).
static b32 free_ranges_make_room(DynArray* d) {
    // Capacity doubles from 8 and is clipped to the limit. For example, capacity 8, count 8 and
    // limit 12 gives 16, cut to 12. Every failure returns before d->data changes.
    if (d->capacity >= d->count + 1) return 1;
    if (d->limit && d->count >= d->limit) return 0;
    u64 cap = d->capacity ? (u64)d->capacity * 2 : 8;
    while (cap < (u64)d->count + 1) cap *= 2;
    if (d->limit && cap > d->limit) cap = d->limit;
    if (!d->allocator) return 0;
    void* data = allocator_realloc(d->allocator, d->data, cap * sizeof(FreeRange), 1);
    if (!data) return 0;
    d->data = data;
    d->capacity = (u32)cap;
    return 1;
}

static b32 insert_range(ParticleMaterial* m, u32 i, FreeRange range) {
    if (!free_ranges_make_room(&m->free_ranges)) return 0;
    FreeRange* r = ranges_of(m);
    u32 n = m->free_ranges.count;
    // Opens a gap at i by moving the tail up one slot; room was made first, so the move stays
    // inside the buffer.
    memmove(r + i + 1, r + i, (u64)(n - i) * sizeof(FreeRange));
    r[i] = range;
    m->free_ranges.count = n + 1;
    return 1;
}

b32 particle_pool_range_is_taken(const ParticleMaterial* m, u32 offset, u32 count) {
    // Written as count > pool_top - offset so that offset + count cannot wrap a u32. The overlap
    // test below compares half-open ranges in u64 for the same reason.
    if (count == 0 || offset >= m->pool_top || count > m->pool_top - offset) return 0;
    const FreeRange* r = ranges_of(m);
    u64 end = (u64)offset + count;
    for (u32 i = 0; i < m->free_ranges.count; ++i) {
        if ((u64)r[i].offset < end && offset < (u64)r[i].offset + r[i].count) return 0;
    }
    return 1;
}

b32 particle_pool_release_range(ParticleMaterial* m, u32 offset, u32 count) {
    if (kFreeRangeChecks) {
        KX_ASSERTF(particle_pool_range_is_taken(m, offset, count),
                   "assert triggered: particle_pool_release_range: range % + % is not taken (pool_top %)", fa_u32(offset),
                   fa_u32(count), fa_u32(m->pool_top));
    }
    u32 n = m->free_ranges.count;
    FreeRange* r = ranges_of(m);
    u32 i = 0;
    while (i < n && r[i].offset < offset) ++i;
    b32 touches_prev = i > 0 && r[i - 1].offset + r[i - 1].count == offset;
    b32 touches_next = i < n && offset + count == r[i].offset;
    if (touches_prev && touches_next) {
        r[i - 1].count += count + r[i].count;
        remove_range(m, i);
    } else if (touches_prev) {
        r[i - 1].count += count;
    } else if (touches_next) {
        r[i].offset = offset;
        r[i].count += count;
    } else if (!insert_range(m, i, FreeRange{offset, count})) {
        // The slots stay held: lost to the pool until the material goes, but nothing is overwritten.
        LOG_ERROR("rendering", "particle_pool_release_range: the free list cannot grow past % ranges; range % + % stays taken",
                  fa_u32(m->free_ranges.capacity), fa_u32(offset), fa_u32(count));
        return 0;
    }
    n = m->free_ranges.count;
    r = ranges_of(m);
    // Only the last range can reach pool_top, because the list is sorted and none reached it
    // before this release. Continuing the example with pool_top 12, the mark drops to 0 and the
    // list empties.
    if (n > 0 && r[n - 1].offset + r[n - 1].count == m->pool_top) {
        m->pool_top = r[n - 1].offset;
        m->free_ranges.count = n - 1;
    }
    return 1;
}

b32 particle_pool_has_room(const ParticleMaterial* m, u32 k) {
    if ((u64)m->pool_top + k <= m->pool_capacity) return 1;
    const FreeRange* r = ranges_of(m);
    for (u32 i = 0; i < m->free_ranges.count; ++i) {
        if (r[i].count >= k) return 1;
    }
    return 0;
}

b32 particle_pool_take_range(ParticleMaterial* m, u32 k, u32* out_offset) {
    FreeRange* r = ranges_of(m);
    for (u32 i = 0; i < m->free_ranges.count; ++i) {
        if (r[i].count < k) continue;
        *out_offset = r[i].offset;
        // Shrinking from the front only raises the offset, which still ends below the next range.
        // A range left with no slots is removed, so no entry is empty.
        r[i].offset += k;
        r[i].count -= k;
        if (r[i].count == 0) remove_range(m, i);
        return 1;
    }
    if ((u64)m->pool_top + k > m->pool_capacity) return 0;
    *out_offset = m->pool_top;
    m->pool_top += k;
    return 1;
}
