/*
 * Works out a list's grown capacity and, for a one-item push, copies the items into a larger block
 * taken from the allocator, leaving the old block as it was.
 */
#include "lib/list_grow.h"

#include <string.h>

u32 list_grow_capacity(u32 capacity, u32 needed, u32 limit) {
    if (needed <= capacity) return capacity;
    // Kept in 64 bits so doubling past 2^32 cannot wrap. Example: capacity 8, needed 20 gives 16
    // then 32; a limit of 24 lowers it to 24.
    u64 grown = capacity ? (u64)capacity * 2 : 8;
    while (grown < needed) grown *= 2;
    if (limit && grown > limit) grown = limit;
    if (grown < needed || grown > 0xFFFFFFFFull) return 0;
    return (u32)grown;
}

b32 list_grow_one(void** items, u32* capacity, u32 count, u32 limit, u32 item_size, Allocator* a, b32 zero) {
    if (count < *capacity) return 1;
    // count + 1 would wrap to 0 here.
    if (count == 0xFFFFFFFFu) return 0;
    u32 grown = list_grow_capacity(*capacity, count + 1, limit);
    if (!grown || !a) return 0;
    void* block = allocator_alloc(a, (u64)grown * item_size, 16, zero);
    if (!block) return 0;
    if (count) memcpy(block, *items, (u64)count * item_size);
    *items = block;
    *capacity = grown;
    return 1;
}
