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

// Makes room for `more_vertices` vertices (every per-vertex array, attributes that are on included)
// and `more_indices` indices, growing by the same doubling as one append at a time, so capacities
// end up as they would have. Generators that know their counts reserve once and then write with
// pg_put_vertex and pg_put_triangle, which do not check room.
void pg_reserve(PgMesh* mesh, u32 more_vertices, u32 more_indices);
void pg_put_default_attributes(PgMesh* mesh, u32 vertex);

static inline u32 pg_put_vertex(PgMesh* mesh, v3 p, v3 n, v2 uv) {
    u32 i = mesh->positions.count;
    mesh->positions.items[i] = p;
    mesh->normals.items[i] = n;
    mesh->uvs.items[i] = uv;
    mesh->extra.items[i] = PgMeshExtra{};
    mesh->positions.count = mesh->normals.count = mesh->uvs.count = mesh->extra.count = i + 1;
    if (mesh->attributes) pg_put_default_attributes(mesh, i);
    return i;
}

static inline void pg_put_triangle(PgMesh* mesh, u32 a, u32 b, u32 c) {
    u32* p = mesh->indices.items + mesh->indices.count;
    p[0] = a;
    p[1] = b;
    p[2] = c;
    mesh->indices.count += 3;
}

// The calling thread's scratch arena that is not the mesh's own.
static inline Arena* pg_scratch(const PgMesh* mesh) { return tctx_scratch(&mesh->allocator); }

template <typename T>
static inline T* pg_scratch_alloc(Arena* scratch, u64 count, b32 zero) {
    return (T*)arena_alloc(scratch, (count ? count : 1) * sizeof(T), 16, zero);
}

static const f32 PG_PI = 3.14159265358979323846f;
