// Helpers shared by the sources of pg_geo; not for callers outside the module.
#pragma once
#include "engine/procgen/pg_geo.h"
#include "lib/thread_context.h"

// Grows an array's storage to hold at least `needed` elements: doubling from 8, through realloc.
void* pg_array_grow(void* items, u32* capacity, Allocator* a, u32 needed, u32 elem_size);
void pg_bounds_of(aabb* out, const v3* p, u32 n);

template <typename A, typename T>
static inline void pg_push(A* arr, const T& value) {
    if (arr->count == arr->capacity)
        arr->items = (decltype(arr->items))pg_array_grow(arr->items, &arr->capacity, arr->allocator, arr->count + 1,
                                                         (u32)sizeof(*arr->items));
    arr->items[arr->count++] = value;
}

// The calling thread's scratch arena that is not the mesh's own.
static inline Arena* pg_scratch(const PgMesh* mesh) { return tctx_scratch(&mesh->allocator); }

template <typename T>
static inline T* pg_scratch_alloc(Arena* scratch, u64 count, b32 zero) {
    return (T*)arena_alloc(scratch, (count ? count : 1) * sizeof(T), 16, zero);
}

static const f32 PG_PI = 3.14159265358979323846f;
