// Set-pieces and turbo pads: the dressing a freshly built track gets before it is published.
//
// dv_setpiece_place walks the world's table of set-pieces (ramps, fluid crossings, canyon
// passages, gap crossings, causeways and the beast's lair), finds for each a clear, gentle stretch
// near its nominal lap position, records it in the track's `setpieces` and reshapes the road
// heights around it; then dv_track_turbo_pads lays up to four turbo pads at corner exits, each at a
// gentler corner than the one before. Lap distances, routes and "horizontal" are as in dv_track.h.
//
// Rules for callers:
// - Run it once per world build on the track that dv_track_build has just made, before the track
//   is published: it rewrites the track's heights, slopes, curvatures and banks, and placing twice
//   on one track compounds the reshaping. The world build does:
//       dv_track_build(&local, track_config, world_allocator);
//       dv_setpiece_place(&local, circuits->current);
//   and then copies `local` into the `DvTrack` singleton.
// - One thread at a time per track; it allocates nothing that outlives the call (the bank and
//   tangent scratch lives in the calling thread's temporary scope).
// - A table entry that finds no clear stretch is skipped with a WARN; the other entries are still
//   placed. A loop too short to hold any window (a few hundred metres) gets no set-piece and only
//   the first turbo pad, at 6 % of the lap.
#pragma once
#include "dravella/dv_track.h"

enum { DV_TRACK_MAX_TURBO_PADS = 4 };

// Places world `world`'s set-pieces on `t` (row 0 of the table for a world outside 1 to 6), then
// its turbo pads. `t->world` records the world.
void dv_setpiece_place(DvTrack* t, u32 world);
// Lays the turbo pads: the first at 6 % of the lap, up to three more at corner exits.
void dv_track_turbo_pads(DvTrack* t);

// 1 when the lap window [a, b] may hold a set-piece: away from the lap's ends, the checkpoints,
// the turbo pads, the set-pieces already placed, the shortcuts, and any other stretch of road that
// passes close by.
b32 dv_setpiece_clear(const DvTrack* t, f32 a, f32 b);
// The largest absolute value of the per-sample array `values` over the samples of lap distances
// from, from + spacing, ... up to `to`; 0 when from > to.
f32 dv_setpiece_window_max(const DvTrack* t, const f32* values, f32 from, f32 to);
// Reshapes the road for set-piece `p` (one of the track's records) and fills its `level`,
// `road_height` and `rise` by its kind.
void dv_setpiece_apply(DvTrack* t, DvSetpiece* p);
// Adds a ramp to every sample height: the jump profile of the track build with its crest at lap
// distance `at`.
void dv_setpiece_ramp(DvTrack* t, f32 at, f32 height, f32 rise, f32 fall, f32 dip, f32 dip_length);
// Moves the road towards height `target` over [s0, s1] exactly, blending back over `blend` metres
// on each side.
void dv_setpiece_flatten(DvTrack* t, f32 s0, f32 s1, f32 target, f32 blend);
// Raises (never lowers) the road towards `target` for `margin` metres on each side of `p`'s span,
// plus 40-metre blends; a gap crossing keeps its span itself open.
void dv_setpiece_embank(DvTrack* t, const DvSetpiece* p, f32 margin, f32 target);
