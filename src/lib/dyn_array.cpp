/*
 * Sets up and appends to DynArray. Init zeroes the record and allocates zero-filled storage only
 * when a capacity is given. grow_for_one reallocates by the doubling rule, and append copies one
 * element only after growth succeeded.
 */
#include "lib/dyn_array.h"

#include <string.h>

#include "lib/log.h"

void dyn_array_init(DynArray* d, Allocator* a, u32 capacity, u32 elem_size, u32 limit) {
    memset(d, 0, sizeof *d);
    d->allocator = a;
    d->limit = limit;
    if (capacity) {
        d->data = allocator_alloc(a, (u64)capacity * elem_size, 16, 1);
        d->capacity = capacity;
    }
}

b32 dyn_array_grow_for_one(DynArray* d, u32 elem_size) {
    if (d->capacity >= d->count + 1) return 1;
    KX_ASSERTF(d->limit == 0 || d->count < d->limit, "assert triggered: DynArray: append past its limit %",
               fa_u32(d->limit));
    u64 cap = d->capacity ? (u64)d->capacity * 2 : 8;
    while (cap < (u64)d->count + 1) cap *= 2;
    // Clamping to the limit still leaves room for one more element, because the assertion above
    // guarantees count < limit.
    if (d->limit && cap > d->limit) cap = d->limit;
    void* data = allocator_realloc(d->allocator, d->data, cap * elem_size, 1);
    // `data` and `capacity` are replaced only on success, so a failed growth leaves the record as
    // it was.
    if (!data) {
        LOG_ERROR("lib", "DynArray: growth to % elements failed; the array keeps its % elements", fa_u64(cap),
                  fa_u32(d->count));
        return 0;
    }
    d->data = data;
    d->capacity = (u32)cap;
    return 1;
}

void* dyn_array_append(DynArray* d, const void* elem, u32 elem_size) {
    if (!dyn_array_grow_for_one(d, elem_size)) return nullptr;
    void* at = dyn_array_at(d, d->count, elem_size);
    memcpy(at, elem, elem_size);
    d->count++;
    return at;
}
