// Prop placement: where every prop of a world goes. Four passes over one context, always in this
// order: arrow signs on the outside of sharp corners, rocks along the road shoulders, sandstone
// spires out in the open, and six procedurally scattered species. Each pass appends
// ScatterPlacement records to one list and keeps instances apart through one shared spacing grid.
//
// Rules for callers:
// - One thread: the passes share the context's random state, grid and list, and their fixed order
//   is what makes a world's props the same every time.
// - The random state has usually been advanced by the prop mesh generators first; signs, shoulder
//   rocks and spires draw from it in a fixed order, the procedural pass hashes its own values.
// - Every array (grid, list, the procedural pass's scratch) comes from the allocator handed to
//   dv_props_context_init; nothing is freed, the caller drops the arena.
// - A heightfield that is not ready makes every pass place nothing; nothing here logs.
#pragma once
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "gameplay/scatter/scatter.h"

struct DvPropsContext {
    u32 rng;           // mulberry32 state; world seed * 7919 + 17
    u32 scatter_seed;  // seed of the procedural pass; the same value
    const DvTrack* track;
    const DvHeightfield* heightfield;
    f64 density;  // 0.5 to 1
    f64 road_half_width;
    PgScatterGrid* grid;  // 8 m cells over the heightfield square grown by 64 m
    ScatterPlacement* placements;
    u32 count;
    u32 capacity;            // 4096 at start, doubling
    Allocator* allocator;    // where the list grows
};

// The record each procedural species hands its weight and accept callbacks.
struct DvPropsBand {
    const DvHeightfield* heightfield;
    u32 species;
    f32 min_distance;  // road distance band, metres from the route line
    f32 max_distance;
    f32 half_width;
};

enum { DV_PROPS_PROCEDURAL_ENTRIES = 6 };

// Seeds, track, heightfield, density, half width, the grid and an empty list of room 4096.
void dv_props_context_init(DvPropsContext* ctx, Allocator* a, const DvTrack* track, const DvHeightfield* hf,
                           f64 density, u32 world_seed);
// Appends one placement (the list doubles when full).
void dv_props_push(DvPropsContext* ctx, const ScatterPlacement* p);

void dv_props_place_corner_signs(DvPropsContext* ctx);
void dv_prop_place_sign(DvPropsContext* ctx, f64 lap_distance, f64 side);
void dv_props_scatter_shoulder_rocks(DvPropsContext* ctx);
void dv_prop_align_to_terrain(DvPropsContext* ctx, u32 species, f32 x, f32 z, f32 size, v3 normal, b32 with_collider);
void dv_props_scatter_spires(DvPropsContext* ctx);
// The procedural pass: six species from the table, each point through dv_props_point_to_placement.
// `species` are the ten descriptors of the build (their variant columns pick the variant).
void dv_props_scatter_species(DvPropsContext* ctx, Allocator* a, const ScatterSpeciesDesc* species, f64 density);

f32 dv_props_road_band_weight(void* band, const PgScatterInstance* point);
b32 dv_props_accept_point(void* band, const PgScatterInstance* point);
f32 dv_props_height_fn(void* heightfield, f32 x, f32 z);
v3* dv_props_normal_fn(v3* out, void* heightfield, f32 x, f32 z);
ScatterPlacement dv_props_point_to_placement(const PgScatterInstance* point, u32 species, const ScatterSpeciesDesc* desc);

// Lowest of the height at (x, z) and at 0.7 size along +-x and +-z (each 0 while not ready).
f32 dv_props_footprint_height(const DvHeightfield* hf, f32 x, f32 z, f32 size);
v3 dv_props_size_jitter(const PgScatterInstance* point, f32 size);
// The spacing band of procedural entry `entry` with the road half width added where it counts
// from the road's edge.
DvPropsBand dv_props_band(const DvHeightfield* hf, u32 entry, f32 half_width);
