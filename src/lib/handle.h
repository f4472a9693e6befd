// HandleArray: a pool of records of one type reached by 64-bit generational handles.
//
// Records stay packed in a dense array (iterate records[0 .. count)); a sparse slot array maps a
// handle's slot to its record, and freed slots wait on a free list. A handle is the slot index in
// its low 32 bits and the slot's generation in its high 32 bits. A slot's generation rises when a
// record is added to it and again when it is removed, so live handles carry odd generations, never
// 0, and a removed record's handle never resolves again.
//
// Rules for callers:
// - An array belongs to one module, which serialises access; nothing here locks.
// - Records are plain data: they are copied and moved with memcpy.
// - Pointers into `records` are invalidated by any add (growth) and any remove (the last record
//   moves into the hole); handles are not.
// - A full array is a fatal assertion; modules that must not stop test handle_array_can_add first.
// - The three arrays live in one block (alignment 16) taken from the allocator handed to
//   handle_array_init, which must not be null; the array grows through `allocator` by doubling up
//   to `max_capacity`. An array whose `allocator` field is null never grows (the owner clears it
//   after init and keeps the block's allocator itself).
#pragma once
#include <string.h>

#include "lib/memory.h"

typedef u64 Handle;  // 0 (any value with generation 0) is no handle

enum : u32 { HANDLE_ARRAY_NO_SLOT = 0xFFFFFFFFu };

struct HandleSlot {
    u32 index;       // dense position while alive; next free slot while on the free list
    u32 generation;
};

template <typename T>
struct HandleArray {
    T* records;
    u32* dense_to_slot;
    HandleSlot* slots;
    void* block;
    u32 capacity;
    u32 max_capacity;  // 0 = no limit
    u32 count;
    u32 slots_used;    // high-water mark of slots handed out
    u32 free_head;     // HANDLE_ARRAY_NO_SLOT = empty
    Allocator* allocator;
};

// Untyped core shared by every record type (handle.cpp).
struct HandleArrayView {
    void** records;
    u32** dense_to_slot;
    HandleSlot** slots;
    void** block;
    u32* capacity;
};
void handle_array_allocate(HandleArrayView v, u32 capacity, u64 record_size, Allocator* a);
void handle_array_grow(HandleArrayView v, u32 max_capacity, u64 record_size, Allocator* a);
[[noreturn]] void handle_array_fail_full(u32 capacity);

template <typename T>
inline HandleArrayView handle_array_view(HandleArray<T>* a) {
    return HandleArrayView{(void**)&a->records, &a->dense_to_slot, &a->slots, &a->block, &a->capacity};
}

template <typename T>
inline void handle_array_init(HandleArray<T>* a, u32 capacity, u32 max_capacity, Allocator* allocator) {
    a->max_capacity = max_capacity;
    a->count = 0;
    a->slots_used = 0;
    a->free_head = HANDLE_ARRAY_NO_SLOT;
    a->allocator = allocator;
    handle_array_allocate(handle_array_view(a), capacity, sizeof(T), allocator);
}

template <typename T>
inline b32 handle_array_can_add(const HandleArray<T>* a) {
    return a->max_capacity ? a->count < a->max_capacity : a->count < a->capacity;
}

template <typename T>
inline Handle handle_array_add(HandleArray<T>* a, const T* record) {
    if (a->free_head == HANDLE_ARRAY_NO_SLOT && a->slots_used >= a->capacity && a->allocator)
        handle_array_grow(handle_array_view(a), a->max_capacity, sizeof(T), a->allocator);
    u32 slot;
    if (a->free_head != HANDLE_ARRAY_NO_SLOT) {
        slot = a->free_head;
        a->free_head = a->slots[slot].index;
    } else {
        if (a->slots_used >= a->capacity) handle_array_fail_full(a->capacity);
        slot = a->slots_used++;
    }
    u32 position = a->count++;
    HandleSlot* s = &a->slots[slot];
    s->generation += 1;
    s->index = position;
    a->dense_to_slot[position] = slot;
    memcpy((void*)&a->records[position], (const void*)record, sizeof(T));
    return ((Handle)s->generation << 32) | slot;
}

template <typename T>
inline T* handle_array_get(const HandleArray<T>* a, Handle h) {
    u32 generation = (u32)(h >> 32);
    u32 slot = (u32)h;
    if (generation == 0 || slot >= a->capacity || a->slots[slot].generation != generation) return nullptr;
    return &a->records[a->slots[slot].index];
}

template <typename T>
inline void handle_array_remove(HandleArray<T>* a, Handle h) {
    if (!handle_array_get(a, h)) return;
    u32 slot = (u32)h;
    u32 position = a->slots[slot].index;
    u32 last = a->count - 1;
    if (position != last) {
        memcpy((void*)&a->records[position], (const void*)&a->records[last], sizeof(T));
        u32 moved_slot = a->dense_to_slot[last];
        a->slots[moved_slot].index = position;
        a->dense_to_slot[position] = moved_slot;
    }
    a->count = last;
    a->slots[slot].generation += 1;
    a->slots[slot].index = a->free_head;
    a->free_head = slot;
}
