// Track: the circuit built from a `DvTrackConfig`, and the route queries every module uses on it.
//
// dv_track_build turns the config's closed control polygon into a centre line resampled at equal
// arc length (at least 8 samples) with per-sample position, tangent, slope, curvature and bank,
// the checkpoints and up to two shortcuts. Lap distances are metres along the centre line from
// sample 0 in driving order, wrapped into [0, lap_length); route 0 is the main road, routes 1 and
// 2 the shortcuts; y is up and "horizontal" means in the x-z plane.
//
// Rules for callers:
// - dv_track_config_validate guards every build: configs come from scene files and the editor.
//   A config it refuses must not reach dv_track_build.
// - The build takes every array from the allocator it is given (zeroed, 16-byte aligned) and frees
//   nothing; its scratch lives in the calling thread's temporary scope and is gone on return.
// - The queries only read the track: they allocate nothing and may run on many lanes at once. The
//   track must not be rebuilt while they run. Before the first build the `DvTrack` singleton is
//   zeroed: its queries answer zeroed samples, hits at distance 3.4028235e38 and no set-piece.
#pragma once
#include "dravella/dv_circuits.h"

enum {
    DV_TRACK_MAX_CHECKPOINTS = 16,
    DV_TRACK_MAX_SETPIECES = 8,
    DV_TRACK_MAX_SHORTCUTS = 2,
    DV_TRACK_MAX_POINTS = 1024,     // control points a config may hold
    DV_TRACK_MAX_SAMPLES = 65536,   // samples a lap may have
};

struct DvTrackSample {
    f32 x, y, z;
    f32 tangent_x, tangent_z;  // unit horizontal tangent in driving direction
    f32 side_x, side_z;        // (-tangent_z, tangent_x)
    f32 slope;                 // dy/ds
    f32 bank;
    f32 curvature;  // 1/m
};

struct DvTrackCheckpoint {
    u32 index;  // position in the config's list
    f32 lap_distance;
    f32 x, y, z;
    f32 tangent_x, tangent_z;
    f32 side_x, side_z;
};

struct DvTrackShortcut {
    f32 start;       // lap distance where it leaves the main road
    f32 end;         // where it rejoins
    f32 length;      // its own 3D length
    f32 half_width;  // 18 m
    u32 first, last;  // main-road sample indices of start and end
    DvTrackSample* samples;  // last - first + 1 records, one per main-road index
};

struct DvSetpiece {
    u32 kind;  // 0 ramp, 1 fluid crossing, 2 canyon passage, 3 gap crossing, 4 causeway, 5 beast lair
    f32 start, end;  // lap distances
    f32 level;       // surface height of its sheet when the race starts
    f32 road_height;
    f32 height;  // ramp height
    f32 rise;    // how far its sheet rises by the last lap
    f32 lift;    // the sheet's current height above level; only the surge moves it
};

struct DvTrack {
    DvTrackConfig config;  // the track's own copy (arrays from the build allocator)
    u32 build;             // world build that made it; 0 from dv_track_build
    f32 start_offset;
    u32 seed;  // terrain seed of that build; 0 from dv_track_build
    f32 lap_length;
    f32 spacing;  // lap_length / count
    f32 half_width;
    u32 count;  // samples, at least 8
    f32* x;
    f32* y;
    f32* z;
    f32* tangent_x;
    f32* tangent_z;
    f32* slope;
    f32* curvature;
    f32* bank;
    DvTrackCheckpoint* checkpoints;
    u32 checkpoint_count;
    u32 shortcut_count;
    DvTrackShortcut shortcuts[DV_TRACK_MAX_SHORTCUTS];
    u32 world;  // world the set-pieces were placed for
    u32 setpiece_count;
    DvSetpiece setpieces[DV_TRACK_MAX_SETPIECES];
    u32 turbo_count;
    f32 turbo_distance[4];
    f32 turbo_offset[4];
};

struct DvRouteHit {
    u32 route;   // 0 main road, 1 or 2 a shortcut
    u32 sample;  // main-road sample index of the hit
    f32 lap_distance;
    f32 lap_fraction;
    f32 lateral;   // signed offset along the route's side vector
    f32 distance;  // horizontal distance to the centre line; 3.4028235e38 when nothing was searched
    f32 height;
    f32 tangent_x, tangent_z;
};

struct DvTrackSectionValues {
    f32 floor;  // canyon floor half width base, metres
    f32 wall;
    f32 fill;
};

// 1 when both configs can be built; else logs "track '<name>': bad <reason>; the world keeps its
// last build" at ERROR and returns 0. Besides the counts and sizes a build needs, it refuses what
// would make a track that is not finite or does not fit memory: consecutive control points closer
// than 1 mm, values that are not finite or lie beyond 100 km, a sample spacing below 0.1 m or a lap
// of more than 65536 samples, fractions outside 0 to 1, a negative max_bank, terrain grids of more
// than 2049 points a side, and terrain scales that are not above 0.
b32 dv_track_config_validate(const DvTrackConfig* track, const DvTerrainConfig* terrain);
// Builds `out` from a validated config; arrays from `a`. Returns out.
DvTrack* dv_track_build(DvTrack* out, const DvTrackConfig* config, Allocator* a);

// Build steps, also rerun by set-piece placement after it changes heights. `scratch` holds
// `count` floats.
void dv_track_apply_jumps(DvTrack* t);
void dv_track_tangents(DvTrack* t, f32* scratch);
void dv_track_bank(DvTrack* t, f32* scratch);
void dv_track_shortcuts_build(DvTrack* t, Allocator* a);
// dst[i] = mean of src over (i - h .. i + h) mod count.
void dv_track_box_filter(const f32* src, f32* dst, u32 count, u32 h);

// Route queries. A hint is a main-road sample index to search around (negative: search it all).
DvTrackSample dv_track_sample(const DvTrack* t, f32 d);
DvTrackSample dv_route_sample(const DvTrack* t, f32 d, u32 route);
DvRouteHit dv_track_nearest(const DvTrack* t, f32 x, f32 z, i32 hint);
DvRouteHit dv_shortcut_nearest(const DvTrack* t, f32 x, f32 z, i32 hint, u32 route);
DvRouteHit dv_route_nearest(const DvTrack* t, f32 x, f32 z, i32 hint);
DvTrackSectionValues dv_track_section_at(const DvTrack* t, f32 d);
f32 dv_track_floor_half_width(const DvTrack* t, f32 d);
const DvSetpiece* dv_track_setpiece_at(const DvTrack* t, f32 d, f32 margin);
const DvSetpiece* dv_track_setpiece_near(const DvTrack* t, f32 d, f32 x, f32 z);
