// The mesh builder and noise displacement.
#include "engine/procgen/pg_geo.h"

#include <math.h>
#include <string.h>

#include "engine/procgen/pg_geo_internal.h"

// Doubles the capacity, starting from 8 when it is 0, until it reaches needed. Example: capacity 8
// with 20 needed goes to 16, then 32. Writes the new capacity and returns the new block; the
// caller stores that pointer.
void* pg_array_grow(void* items, u32* capacity, Allocator* a, u32 needed, u32 elem_size) {
    u32 cap = *capacity ? *capacity * 2 : 8;
    while (cap < needed) cap *= 2;
    void* grown = items ? allocator_realloc(a, items, (u64)cap * elem_size, 0)
                        : allocator_alloc(a, (u64)cap * elem_size, 16, 0);
    *capacity = cap;
    return grown;
}

// Grows only when count + more exceeds the capacity, so a later run of more writes needs no
// further check.
template <typename A>
static void pg_array_reserve(A* arr, u32 more) {
    u32 needed = arr->count + more;
    if (needed > arr->capacity)
        arr->items = (decltype(arr->items))pg_array_grow(arr->items, &arr->capacity, arr->allocator, needed,
                                                         (u32)sizeof(*arr->items));
}

// Reserves the same number of slots in every per-vertex array the mesh uses. Optional arrays are
// reserved only when their attribute bit is set. Charts are not reserved.
void pg_reserve(PgMesh* mesh, u32 more_vertices, u32 more_indices) {
    pg_array_reserve(&mesh->positions, more_vertices);
    pg_array_reserve(&mesh->normals, more_vertices);
    pg_array_reserve(&mesh->uvs, more_vertices);
    pg_array_reserve(&mesh->extra, more_vertices);
    if (mesh->attributes & PG_MESH_ATTR_COLORS) pg_array_reserve(&mesh->colors, more_vertices);
    if (mesh->attributes & PG_MESH_ATTR_AUX) pg_array_reserve(&mesh->aux, more_vertices);
    if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) pg_array_reserve(&mesh->outline_normals, more_vertices);
    pg_array_reserve(&mesh->indices, more_indices);
}

// Writes straight into the optional arrays without growing them, so pg_reserve must have made room
// first. The outline normal copies the normal already stored for vertex.
void pg_put_default_attributes(PgMesh* mesh, u32 vertex) {
    if (mesh->attributes & PG_MESH_ATTR_COLORS) mesh->colors.items[mesh->colors.count++] = v4{1.0f, 1.0f, 1.0f, 1.0f};
    if (mesh->attributes & PG_MESH_ATTR_AUX) mesh->aux.items[mesh->aux.count++] = 0;
    if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS)
        mesh->outline_normals.items[mesh->outline_normals.count++] = mesh->normals.items[vertex];
}

// Points the array at a fresh block of cap elements with count 0. Any earlier items pointer is
// overwritten.
#define PG_ARRAY_RESERVE(arr, cap, alloc, T)                                        \
    do {                                                                             \
        (arr)->capacity = 0;                                                         \
        (arr)->count = 0;                                                            \
        (arr)->allocator = (alloc);                                                  \
        (arr)->items = (T*)allocator_alloc((alloc), (u64)(cap) * sizeof(T), 16, 0); \
        (arr)->capacity = (cap);                                                     \
    } while (0)

// All arrays draw from one allocator built over the arena. Each array starts with at least 8
// slots. uvs1 and the optional arrays only get the allocator here and stay empty until enabled.
void pg_mesh_init(PgMesh* mesh, Arena* arena, u32 vertex_capacity, u32 index_capacity) {
    memset(mesh, 0, sizeof(*mesh));
    mesh->arena = arena;
    Allocator* a = allocator_from_arena(&mesh->allocator, arena);
    u32 vc = KX_MAX(vertex_capacity, 8u);
    u32 ic = KX_MAX(index_capacity, 8u);
    PG_ARRAY_RESERVE(&mesh->positions, vc, a, v3);
    PG_ARRAY_RESERVE(&mesh->normals, vc, a, v3);
    PG_ARRAY_RESERVE(&mesh->uvs, vc, a, v2);
    PG_ARRAY_RESERVE(&mesh->extra, vc, a, PgMeshExtra);
    PG_ARRAY_RESERVE(&mesh->indices, ic, a, u32);
    PG_ARRAY_RESERVE(&mesh->charts, 16u, a, PgMeshChart);
    mesh->uvs1.allocator = a;
    mesh->colors.allocator = a;
    mesh->aux.allocator = a;
    mesh->outline_normals.allocator = a;
}

// Once any attribute is enabled, each vertex pushes white, aux 0 and its own normal as the outline
// normal. This keeps every enabled array the same length as positions.
u32 pg_mesh_add_vertex(PgMesh* mesh, const v3* position, const v3* normal, v2 uv) {
    u32 index = mesh->positions.count;
    pg_push(&mesh->positions, *position);
    pg_push(&mesh->normals, *normal);
    pg_push(&mesh->uvs, uv);
    pg_push(&mesh->extra, PgMeshExtra{});
    if (mesh->attributes) {
        v4 white = {1.0f, 1.0f, 1.0f, 1.0f};
        pg_mesh_push_attributes(mesh, &white, 0, normal);
    }
    return index;
}

// Grows before writing, since the three indices are stored through a raw pointer.
void pg_mesh_add_triangle(PgMesh* mesh, u32 i0, u32 i1, u32 i2) {
    PgArrayU32* ix = &mesh->indices;
    if (ix->count + 3 > ix->capacity) ix->items = (u32*)pg_array_grow(ix->items, &ix->capacity, ix->allocator, ix->count + 3, sizeof(u32));
    u32* p = ix->items + ix->count;
    p[0] = i0;
    p[1] = i1;
    p[2] = i2;
    ix->count += 3;
}

// Only the colour, aux and outline-normal bits count, and bits that are already set are skipped. A
// newly enabled array is back-filled for the n existing vertices (white, 0, a copy of the
// normals), so its count matches positions.
void pg_mesh_enable_attributes(PgMesh* mesh, u32 attrs) {
    u32 fresh = attrs & ~mesh->attributes & (PG_MESH_ATTR_COLORS | PG_MESH_ATTR_AUX | PG_MESH_ATTR_OUTLINE_NORMALS);
    u32 n = mesh->positions.count;
    u32 cap = KX_MAX(n, 8u);
    Allocator* a = &mesh->allocator;
    if (fresh & PG_MESH_ATTR_COLORS) {
        PG_ARRAY_RESERVE(&mesh->colors, cap, a, v4);
        for (u32 i = 0; i < n; ++i) mesh->colors.items[i] = v4{1.0f, 1.0f, 1.0f, 1.0f};
        mesh->colors.count = n;
    }
    if (fresh & PG_MESH_ATTR_AUX) {
        PG_ARRAY_RESERVE(&mesh->aux, cap, a, u32);
        memset(mesh->aux.items, 0, (u64)n * sizeof(u32));
        mesh->aux.count = n;
    }
    if (fresh & PG_MESH_ATTR_OUTLINE_NORMALS) {
        PG_ARRAY_RESERVE(&mesh->outline_normals, cap, a, v3);
        if (n) memcpy(mesh->outline_normals.items, mesh->normals.items, (u64)n * sizeof(v3));
        mesh->outline_normals.count = n;
    }
    mesh->attributes |= fresh;
}

// Pushes one value into each enabled optional array. Callers must call it once per vertex they
// add.
void pg_mesh_push_attributes(PgMesh* mesh, const v4* color, u32 aux, const v3* outline_normal) {
    if (mesh->attributes & PG_MESH_ATTR_COLORS) pg_push(&mesh->colors, *color);
    if (mesh->attributes & PG_MESH_ATTR_AUX) pg_push(&mesh->aux, aux);
    if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) pg_push(&mesh->outline_normals, *outline_normal);
}

// Enabling comes first, so existing vertices hold white before the colour is written from first
// onward.
void pg_mesh_set_colors(PgMesh* mesh, u32 first, const v4* color) {
    pg_mesh_enable_attributes(mesh, PG_MESH_ATTR_COLORS);
    for (u32 i = first; i < mesh->positions.count; ++i) mesh->colors.items[i] = *color;
}

// Records the vertices from first to the current end as one chart. An empty range records nothing.
void pg_mesh_mark_chart(PgMesh* mesh, u32 first) {
    u32 n = mesh->positions.count;
    if (first < n) pg_push(&mesh->charts, PgMeshChart{first, n - first});
}

// The mesh first gains every attribute other has. Each copied vertex then takes other's value, or
// the default (white, 0, its normal) when other lacks that attribute. Indices and chart starts are
// offset by base, the vertex count before the append, and the tags are merged.
void pg_mesh_append(PgMesh* mesh, const PgMesh* other) {
    u32 base = mesh->positions.count;
    pg_mesh_enable_attributes(mesh, other->attributes);
    u32 n = other->positions.count;
    v4 white = {1.0f, 1.0f, 1.0f, 1.0f};
    for (u32 i = 0; i < n; ++i) {
        pg_push(&mesh->positions, other->positions.items[i]);
        pg_push(&mesh->normals, other->normals.items[i]);
        pg_push(&mesh->uvs, other->uvs.items[i]);
        pg_push(&mesh->extra, other->extra.items[i]);
        if (mesh->attributes) {
            const v4* c = (other->attributes & PG_MESH_ATTR_COLORS) ? &other->colors.items[i] : &white;
            u32 x = (other->attributes & PG_MESH_ATTR_AUX) ? other->aux.items[i] : 0;
            const v3* o = (other->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) ? &other->outline_normals.items[i]
                                                                              : &other->normals.items[i];
            pg_mesh_push_attributes(mesh, c, x, o);
        }
    }
    for (u32 i = 0; i < other->indices.count; ++i) pg_push(&mesh->indices, other->indices.items[i] + base);
    for (u32 i = 0; i < other->charts.count; ++i) {
        PgMeshChart c = other->charts.items[i];
        pg_push(&mesh->charts, PgMeshChart{c.first + base, c.count});
    }
    mesh->tags |= other->tags;
}

// Moves only the vertices from first onward, for example those just appended.
void pg_mesh_translate(PgMesh* mesh, const v3* offset, u32 first) {
    for (u32 i = first; i < mesh->positions.count; ++i) mesh->positions.items[i] = v3_add(mesh->positions.items[i], *offset);
}

// With no points the result keeps min at +3.4e38 and max at -3.4e38, an inverted box.
void pg_bounds_of(aabb* out, const v3* p, u32 n) {
    const f32 big = 3.4028235e38f;
    aabb b = {{big, big, big}, {-big, -big, -big}};
    for (u32 i = 0; i < n; ++i) {
        // Comparisons that are false for NaN leave the box as it was.
        if (p[i].x < b.min.x) b.min.x = p[i].x;
        if (p[i].y < b.min.y) b.min.y = p[i].y;
        if (p[i].z < b.min.z) b.min.z = p[i].z;
        if (p[i].x > b.max.x) b.max.x = p[i].x;
        if (p[i].y > b.max.y) b.max.y = p[i].y;
        if (p[i].z > b.max.z) b.max.z = p[i].z;
    }
    *out = b;
}

void pg_mesh_bounds(aabb* out, const PgMesh* mesh) { pg_bounds_of(out, mesh->positions.items, mesh->positions.count); }
u32 pg_mesh_vertex_count(const PgMesh* mesh) { return mesh->positions.count; }
u32 pg_mesh_triangle_count(const PgMesh* mesh) { return mesh->indices.count / 3; }

// ---- Noise ----

// The PCG hash: one LCG step followed by the RXS-M-XS output permutation.
static inline u32 pg_pcg_hash(u32 v) {
    u32 state = v * 747796405u + 2891336453u;
    u32 word = ((state >> ((state >> 28) + 4u)) ^ state) * 277803737u;
    return (word >> 22) ^ word;
}

// The cell is hashed by multiplying each coordinate by its own constant, XOR-ing them together and
// XOR-ing in the seed. Two hashes give an angle a and a height c; the gradient (r cos a, c, r sin
// a), with r = sqrt(1 - c^2), has unit length when |c| <= 1. The return value is that gradient
// dotted with the offset from this corner.
static inline f32 pg_noise_corner(i32 x, i32 y, i32 z, u32 seed, f32 dx, f32 dy, f32 dz) {
    u32 k = ((u32)z * 0x9e3779b1u) ^ ((u32)y * 0xe336beb9u) ^ ((u32)x * 0x5f356495u) ^ seed;
    f32 a = (f32)(pg_pcg_hash(k) >> 8) * 3.7450704e-7f;
    f32 c = (f32)(pg_pcg_hash(k ^ 0x9e3779b9u) >> 8) * 1.1920929e-7f - 1.0f;
    f32 r = sqrtf(fmaxf(1.0f - c * c, 0.0f));
    return r * cosf(a) * dx + c * dy + r * sinf(a) * dz;
}

// A floored coordinate as a lattice index; far coordinates keep the low 32 bits of a clamped value
// instead of overflowing the conversion.
static inline i32 pg_lattice(f32 f) {
    f32 c = fminf(fmaxf(f, -4.0e18f), 4.0e18f);
    return (i32)(u32)(u64)(i64)c;
}

// Quintic 6t^5 - 15t^4 + 10t^3: it maps 0 to 0 and 1 to 1, with zero first and second derivatives
// at both ends.
static inline f32 pg_fade(f32 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
static inline f32 pg_lerp(f32 a, f32 b, f32 t) { return a + (b - a) * t; }

// Gradient noise. The fractional offsets in the cell lie in [0, 1), and the eight corner values
// are blended trilinearly with faded weights. At a lattice point every offset is 0, so the result
// is 0 there.
f32 pg_noise3(const v3* p, u32 seed) {
    f32 fx0 = floorf(p->x), fy0 = floorf(p->y), fz0 = floorf(p->z);
    i32 ix = pg_lattice(fx0), iy = pg_lattice(fy0), iz = pg_lattice(fz0);
    f32 fx = p->x - fx0, fy = p->y - fy0, fz = p->z - fz0;
    f32 n000 = pg_noise_corner(ix, iy, iz, seed, fx, fy, fz);
    f32 n100 = pg_noise_corner(ix + 1, iy, iz, seed, fx - 1.0f, fy, fz);
    f32 n010 = pg_noise_corner(ix, iy + 1, iz, seed, fx, fy - 1.0f, fz);
    f32 n110 = pg_noise_corner(ix + 1, iy + 1, iz, seed, fx - 1.0f, fy - 1.0f, fz);
    f32 n001 = pg_noise_corner(ix, iy, iz + 1, seed, fx, fy, fz - 1.0f);
    f32 n101 = pg_noise_corner(ix + 1, iy, iz + 1, seed, fx - 1.0f, fy, fz - 1.0f);
    f32 n011 = pg_noise_corner(ix, iy + 1, iz + 1, seed, fx, fy - 1.0f, fz - 1.0f);
    f32 n111 = pg_noise_corner(ix + 1, iy + 1, iz + 1, seed, fx - 1.0f, fy - 1.0f, fz - 1.0f);
    f32 u = pg_fade(fx), v = pg_fade(fy), w = pg_fade(fz);
    f32 x00 = pg_lerp(n000, n100, u), x10 = pg_lerp(n010, n110, u);
    f32 x01 = pg_lerp(n001, n101, u), x11 = pg_lerp(n011, n111, u);
    f32 y0 = pg_lerp(x00, x10, v), y1 = pg_lerp(x01, x11, v);
    return pg_lerp(y0, y1, w) * 1.4142f;
}

// Folds the 64-bit seed into 32 bits, and octave j hashes with s + 131 j. Each octave doubles the
// frequency and halves the weight, and the sum is divided by the total weight, so amplitude bounds
// the scaled average. For example, 3 octaves use weights 0.5, 0.25 and 0.125, summing to 0.875.
// Every vertex from first onward moves along its stored normal, then the normals are recomputed
// from first.
void pg_mesh_displace_noise(PgMesh* mesh, f32 amplitude, f32 frequency, u32 octaves, u64 seed, u32 first) {
    if (octaves == 0) octaves = 3;
    u32 s = (u32)seed ^ (u32)(seed >> 32);
    for (u32 i = first; i < mesh->positions.count; ++i) {
        v3 q = v3_scale(mesh->positions.items[i], frequency);
        f32 w = 0.5f, total = 0.0f, weight_sum = 0.0f;
        for (u32 j = 0; j < octaves; ++j) {
            total += pg_noise3(&q, s + 131u * j) * w;
            weight_sum += w;
            w *= 0.5f;
            q = v3_scale(q, 2.0f);
        }
        f32 d = weight_sum > 0.0f ? amplitude * total / weight_sum : 0.0f;
        mesh->positions.items[i] = v3_add(mesh->positions.items[i], v3_scale(mesh->normals.items[i], d));
    }
    pg_mesh_compute_normals(mesh, first);
}
