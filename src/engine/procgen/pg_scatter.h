// Scatter placement: instances of up to 32 species over a rectangle of the ground plane (x, z; y is
// height), and the grid of stored circles that keeps instances apart across species and callers.
//
// Placement is a pure function of the region, the seed and the species: every random value comes from
// a hash of (seed, species, cell), and spacing within a species is settled between neighbouring cells
// by hash priority, so any part of the plane can be generated alone and gives the same instances.
//
// Rules for callers:
// - All memory comes from the Allocator passed in and stays with it; nothing here frees.
// - Callbacks must be pure: neighbour checks call them again for neighbouring cells.
// - A PgScatterGrid is not safe for concurrent insertion; pg_scatter with a shared grid writes it.
// - Too many species, a non-positive density, a region too large for its density and a grid of
//   non-positive cell size or too many cells are fatal assertions (programmer errors).
#pragma once
#include "lib/math_types.h"
#include "lib/memory.h"
#include "lib/vec_math.h"

enum { PG_SCATTER_MAX_SPECIES = 32 };

struct PgScatterInstance {
    u32 species;
    v3 position;  // x, ground height + y_offset, z
    v3 normal;
    quat rotation;
    v3 scale;
    f32 random[4];  // each in [0, 1)
    u32 hash;       // the cell hash
    f32 radius;     // the species' radius
};

typedef f32 (*PgScatterHeightFn)(void* user, f32 x, f32 z);
typedef v3* (*PgScatterNormalFn)(v3* out, void* user, f32 x, f32 z);
typedef f32 (*PgScatterWeightFn)(void* user, const PgScatterInstance* instance);  // keep probability
typedef b32 (*PgScatterAcceptFn)(void* user, const PgScatterInstance* instance);  // 0 drops it

struct PgScatterSpecies {
    f32 density;               // candidate cells per unit area (> 0); cell size 1 / sqrt(density)
    f32 spacing;               // minimum distance within the species; 0 = off
    f32 height_min, height_max;  // active when height_min < height_max
    f32 min_up;                // when positive, the least ground normal y
    v3 scale_min, scale_max;   // all-zero scale_max means (1, 1, 1)
    b32 uniform_scale;
    f32 yaw_min, yaw_max;      // both 0: a full turn
    f32 align;                 // 0..1: lean of the up axis towards the ground normal
    f32 y_offset;
    f32 radius;                // when positive, the instance's circle in the grid
    PgScatterWeightFn weight_fn;
    PgScatterAcceptFn accept_fn;
    void* user;                // of weight_fn and accept_fn
};

struct PgScatterGridCircle {
    f32 x, y, radius;
};
struct PgScatterGridLink {
    u32 circle;
    i32 next;  // -1 ends the list
};

struct PgScatterGrid {
    Allocator allocator;
    v2 origin;
    f32 cell_size;
    i32 cols, rows;
    i32* cells;  // cols * rows list heads, row-major, -1 empty
    struct {
        u32 capacity, count;
        PgScatterGridCircle* items;
    } circles;
    struct {
        u32 capacity, count;
        PgScatterGridLink* items;
    } links;
};

struct PgScatterDesc {
    v2 region_min, region_max;  // x in .x, z in .y
    u32 seed;
    const PgScatterSpecies* species;
    u32 species_count;  // at most PG_SCATTER_MAX_SPECIES
    PgScatterHeightFn height_fn;
    PgScatterNormalFn normal_fn;
    void* user;                 // of height_fn and normal_fn
    PgScatterGrid* grid;        // optional; else each call makes one of cell size 8 over the region
};

struct PgScatterWork;

struct PgScatterResult {
    PgScatterInstance* instances;
    u32 count;
    u32 species_start[PG_SCATTER_MAX_SPECIES + 1];  // species k: [start[k], start[k + 1])
    PgScatterWork* work;
};

void pg_scatter(const PgScatterDesc* desc, Allocator* a, PgScatterResult* result);
void pg_scatter_species(const PgScatterDesc* desc, Allocator* a, PgScatterResult* result);
// 1 when cell (cx, cz) of species `species` yields an accepted candidate (written to out).
b32 pg_scatter_candidate(const PgScatterDesc* desc, u32 species, i32 cx, i32 cz, b32 check_only,
                         PgScatterInstance* out, u32* out_priority);

PgScatterGrid* pg_scatter_grid_create(Allocator* a, v2 min, v2 max, f32 cell_size);
b32 pg_scatter_grid_is_free(const PgScatterGrid* g, f32 x, f32 y, f32 radius);  // touching is free
void pg_scatter_grid_insert(PgScatterGrid* g, f32 x, f32 y, f32 radius);
b32 pg_scatter_grid_try_add(PgScatterGrid* g, f32 x, f32 y, f32 radius);

f32 pg_hash_float(u32 a, u32 b);  // in [0, 1)
