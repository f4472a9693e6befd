// World terrain: the terrain generator of a world build, the height of every playable and backdrop
// grid point, the canyon carved around the road, and the bilinear sample of the heightfield's
// road grids.
//
// A build sets the generator up once (dv_terrain_gen_init), then fills it in stages:
// - stamping (dv_route_stamp_rows) finds, per playable grid point within `band` of a road, the
//   nearest road point and the nearest point of another stretch of road;
// - the road field (dv_road_field_rows) turns that into the heightfield's road distance and lap
//   distance grids and the half-float road distance texture data;
// - the Terrain mesh's row callback calls dv_terrain_row once per playable row (it also fills the
//   backdrop strip), and the Backdrop mesh's row callback calls dv_terrain_backdrop_row once per
//   backdrop row, after every Terrain row is done.
//
// Rules for callers:
// - dv_terrain_gen_init runs on the main lane; the grids it takes from the allocators live as long
//   as those allocators' arenas (heightfield grids: world arena; the rest: build arena).
// - The row functions write only the rows [first, end) or the one row they are given (and that
//   row's strip row), and read the track and the generator: lanes may run disjoint row ranges at
//   once. Results do not depend on how the rows are shared out.
// - dv_heightfield_sample and the height functions only read; any lane, any time. The heightfield
//   may be zeroed (between builds): the sample answers "far from any road" then.
#pragma once
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"

// Which of the heightfield's float grids dv_heightfield_sample reads.
enum DvHeightfieldGrid : u32 {
    DV_HEIGHTFIELD_ROAD_DISTANCE = 0,
    DV_HEIGHTFIELD_LAP_DISTANCE = 1,
};

// Squared distance of a grid point that no road reached.
#define DV_TERRAIN_UNSTAMPED 1e12f
// The road distance a zeroed heightfield answers.
#define DV_HEIGHTFIELD_FAR 1e30f

// Set-up at a build start: copies the configuration record (its arrays stay the caller's), makes
// the noise tables, plateau boxes, per-sample section values, the playable grid in `hf` (grids from
// `world`), the route grids, the backdrop grid and strip, the noise range slots, the half-float
// grid and, with make_textures, the world textures' tables and buffers (all from `build`).
void dv_terrain_gen_init(DvTerrainGen* g, const DvTrack* t, const DvTerrainConfig* config, DvHeightfield* hf,
                         Allocator* world, Allocator* build, u32 make_textures);

// Route stamping of the playable rows [first, end).
void dv_route_stamp_rows(DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u32 first, u32 end);
// Route stamping shared out among lanes: every lane calls dv_route_stamp_lane, which claims blocks
// of DV_STAMP_BLOCK_ROWS rows from the generator's cursor and stamps each until none is left. The
// road crosses some rows far more often than others, and a lane may start late or be descheduled:
// claimed blocks let the other lanes take its part, where any fixed share would wait for it.
// dv_route_stamp_claim is that claim: the next block's rows [first, end), 0 once all are out; a
// block taken with it is the taker's to stamp (dv_route_stamp_rows). Each pass hands every block
// out once; dv_terrain_gen_init starts the first, and dv_route_stamp_restart a further one (one
// thread, with no lane claiming). The grid is the same as dv_route_stamp_rows over every row, for
// any lane count and order of claims.
// dv_route_stamp_lane makes the route's segments once per call in the thread's scratch arena
// (about 40 bytes a segment); on a thread without room there it makes them again per block.
#define DV_STAMP_BLOCK_ROWS 8
void dv_route_stamp_lane(DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf);
b32 dv_route_stamp_claim(DvTerrainGen* g, const DvHeightfield* hf, u32* first, u32* end);
void dv_route_stamp_restart(DvTerrainGen* g);
// Road field of the playable rows [first, end): distances capped at 255 m.
void dv_road_field_rows(DvTerrainGen* g, DvHeightfield* hf, u32 first, u32 end);
// IEEE half float of v by truncating the mantissa; too small for a normal half gives (signed) 0,
// too large infinity, NaN stays NaN.
u16 dv_half_truncate(f32 v);

// Bilinear value of grid `grid` at world (x, z); points outside take the nearest edge. A heightfield
// without grids (zeroed) answers DV_HEIGHTFIELD_FAR for the road distance and 0 for the lap distance.
f32 dv_heightfield_sample(const DvHeightfield* hf, u32 grid, f32 x, f32 z);
// The lap distance grid at world (x, z) on a lap of `lap_length` m, in [0, lap_length): bilinear
// like dv_heightfield_sample, except that across the start line (where the grid drops from the lap
// length to 0) the grid points are taken on the same lap as the nearest of them, so the two sides
// are never blended. A lap length that is not above 0 gives dv_heightfield_sample's value.
f32 dv_heightfield_lap_distance(const DvHeightfield* hf, f32 x, f32 z, f32 lap_length);

// Base height: dunes, plateaus, buttes and distant mesas.
f64 dv_terrain_height(const DvTerrainGen* g, f64 x, f64 z);
// Natural height over a base height: terraces and ridged rock.
f64 dv_terrain_ridges(const DvTerrainGen* g, f64 x, f64 z, f64 base);
// Terraced height y at (x, z).
f64 dv_terrain_terrace(const DvTerrainGen* g, f64 y, f64 x, f64 z);

// Carved height of (x, z) for one route point: c its distance to the point (m), lap the point's lap
// distance, e the signed offset along the route's side vector, base the base height at (x, z),
// route 0 the main road or r shortcut r. dv_road_height adds the set-pieces' shaping (main road only).
f64 dv_road_height(const DvTerrainGen* g, const DvTrack* t, f64 x, f64 z, f64 c, f64 lap, f64 e, f64 base, u32 route);
f64 dv_canyon_carve(const DvTerrainGen* g, const DvTrack* t, f64 x, f64 z, f64 c, f64 lap, f64 e, f64 base, u32 route);

// Heights of playable row `row` (hf->dimension values into out) and that row's backdrop strip.
void dv_terrain_row(const DvTerrainGen* g, const DvTrack* t, const DvHeightfield* hf, u32 row, f32* out);
// Heights of backdrop row `row` (g->backdrop_dimension values into out); every playable row must
// be done first.
void dv_terrain_backdrop_row(const DvTerrainGen* g, const DvHeightfield* hf, u32 row, f32* out);
