/*
 * Lays out, allocates and grows the one block behind a HandleArray: records, then dense_to_slot,
 * then slots, each starting at a multiple of 8. The typed header code passes in a HandleArrayView
 * of pointers to the array's own fields. handle_array_allocate and handle_array_grow produce the
 * block, and handle_array_point rewrites all five fields from it at once, so the fields always
 * agree.
 */
#include "lib/handle.h"

#include "lib/log.h"

// The block holds records, dense_to_slot and slots in this order, each starting at a multiple of 8.
struct HandleBlockLayout {
    u64 dense_offset;
    u64 slots_offset;
    u64 total;
};

// Example: capacity 3 and record_size 12 give dense_offset align_up(36, 8) = 40, slots_offset 40 +
// align_up(12, 8) = 56 and total 56 + 3 x 8 = 80, since a HandleSlot is two u32s.
static HandleBlockLayout handle_block_layout(u64 capacity, u64 record_size) {
    HandleBlockLayout l;
    l.dense_offset = align_up(capacity * record_size, 8);
    l.slots_offset = l.dense_offset + align_up(capacity * 4, 8);
    l.total = l.slots_offset + capacity * sizeof(HandleSlot);
    return l;
}

static void handle_array_point(HandleArrayView v, u8* block, u32 capacity, u64 record_size) {
    // With a null block (capacity 0), the dense_to_slot and slots pointers are set to null rather
    // than to offsets from null.
    HandleBlockLayout l = handle_block_layout(capacity, record_size);
    *v.block = block;
    *v.records = block;
    *v.dense_to_slot = block ? (u32*)(block + l.dense_offset) : nullptr;
    *v.slots = block ? (HandleSlot*)(block + l.slots_offset) : nullptr;
    *v.capacity = capacity;
}

void handle_array_allocate(HandleArrayView v, u32 capacity, u64 record_size, Allocator* a) {
    KX_ASSERT(a != nullptr);
    u8* block = nullptr;
    if (capacity != 0) {
        block = (u8*)allocator_alloc(a, handle_block_layout(capacity, record_size).total, 16, 1);
        KX_ASSERT(block != nullptr);
    }
    handle_array_point(v, block, capacity, record_size);
}

void handle_array_grow(HandleArrayView v, u32 max_capacity, u64 record_size, Allocator* a) {
    u32 old_capacity = *v.capacity;
    // Capacity starts at 8, then doubles, clamped to max_capacity. Old 24 with max 40 gives 40.
    // Old 40 with max 40 gives 40 again, which the assert below rejects as full.
    u64 wanted = old_capacity ? (u64)old_capacity * 2 : 8;
    if (max_capacity != 0 && wanted > max_capacity) wanted = max_capacity;
    if (wanted > 0xFFFFFFFFull) wanted = 0xFFFFFFFFull;
    KX_ASSERTF(wanted > old_capacity, "assert triggered: HandleArray exceeded max_capacity %", fa_u32(max_capacity));
    u32 new_capacity = (u32)wanted;

    HandleBlockLayout from = handle_block_layout(old_capacity, record_size);
    HandleBlockLayout to = handle_block_layout(new_capacity, record_size);
    u8* block = (u8*)allocator_realloc(a, *v.block, to.total, 1);
    KX_ASSERT(block != nullptr);
    // Slots move first: their new place lies past the old dense_to_slot array, which moves second
    // and ends before the new slots.
    memmove(block + to.slots_offset, block + from.slots_offset, (u64)old_capacity * sizeof(HandleSlot));
    memmove(block + to.dense_offset, block + from.dense_offset, (u64)old_capacity * 4);
    // New slots start at generation 0, so the first add to each one makes it 1, and a handle with
    // generation 0 never resolves.
    memset(block + to.slots_offset + (u64)old_capacity * sizeof(HandleSlot), 0,
           (u64)(new_capacity - old_capacity) * sizeof(HandleSlot));
    handle_array_point(v, block, new_capacity, record_size);
}

void handle_array_fail_full(u32 capacity) {
    KX_FATAL("assert triggered: handle array full (capacity %)", fa_u32(capacity));
}
