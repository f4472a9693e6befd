// DynArray: the growable array that components and engine records own.
//
// A DynArray is 32 bytes: capacity, count and limit (u32 each), the element data and the
// Allocator that owns the data. Reflection describes such a member as a dynamic-array field
// (REFLECT_DYN_ARRAY) and reads it at these offsets, so the layout is fixed.
//
// Rules for callers:
// - The element size is the caller's: the array does not record it. Every append and reserve of
//   one array passes the same size.
// - Appending grows the capacity to capacity x 2 (8 from 0), doubled until it holds count + 1,
//   then lowered to the limit when one is set (limit 0 = none); the data moves through the
//   allocator's realloc with zero fill. A limited array is never appended past its limit.
// - Pointers into the data stay valid until the next growth.
#pragma once
#include "lib/memory.h"

struct DynArray {
    u32 capacity;
    u32 count;
    u32 limit;  // 0 = none
    u32 _pad;
    void* data;
    Allocator* allocator;
};
static_assert(sizeof(DynArray) == 32, "DynArray is 32 bytes");
static_assert(offsetof(DynArray, data) == 16 && offsetof(DynArray, allocator) == 24, "DynArray layout");

// An empty array over `a` with room for `capacity` elements (none allocated when 0), zeroed.
void dyn_array_init(DynArray* d, Allocator* a, u32 capacity, u32 elem_size, u32 limit);
// Makes room for count + 1 elements by the growth rule above; 0 (with an ERROR, the elements
// kept where they are) when the allocator cannot give the larger block.
b32 dyn_array_grow_for_one(DynArray* d, u32 elem_size);
// Copies one element to the end; returns its address, or null when the array could not grow.
void* dyn_array_append(DynArray* d, const void* elem, u32 elem_size);
static inline void* dyn_array_at(const DynArray* d, u32 i, u32 elem_size) { return (u8*)d->data + (u64)i * elem_size; }

#define DYN_ARRAY_AT(T, d, i) ((T*)dyn_array_at((d), (i), (u32)sizeof(T)))
#define DYN_ARRAY_PUSH(T, d, value)                                     \
    do {                                                                \
        T dyn_array_value_ = (value);                                   \
        dyn_array_append((d), &dyn_array_value_, (u32)sizeof(T));       \
    } while (0)
