// Pod model: the plain computations over the pod records that the pod systems run, kept apart
// from the ECS so that each rule can be checked on its own: the rivals' fixed engines, the start
// grid's cells and the placement of a pod on its cell, the per-frame event pulses, race progress
// (countdown, checkpoints, laps, wrong way) and the ranking of the standings.
//
// Rules for callers: every function works only on the records it is handed; none allocates, logs
// or keeps state, so they may run on any lane for records that lane owns.
#pragma once
#include "dravella/dv_car.h"

struct DvCupTable;
struct DvFlow;
struct DvHeightfield;
struct WorldTransform;

enum { DV_SLOT_NONE = 8 };

// The fixed engines of racer slot `slot` (1..7); slot 0 and any other value get the VECTOR pair.
void dv_rival_engines(u32 slot, u32* left, u32* right);

// Grid cell of every slot. `cup_like` is set while a Party Cup or a pack race runs: its first heat
// orders the slots by a hash of the cup seed, later heats start them in reverse cup order. Outside
// it cell(i) = i, except that `net_slot` (the local pilot's network slot, DV_SLOT_NONE offline or
// when the peers named no valid slot) swaps cells with slot 0.
void dv_grid_cells(u32 out[DV_MAX_PODS], b32 cup_like, const DvCupTable* cup, u32 net_slot);

// Places a pod on its grid cell (or, without grid mode, at the exact start point) and resets it.
// `hf` may be null or not yet built: the pod then hovers at 1.9 m.
void dv_grid_place(DvCar* car, DvPod* pod, WorldTransform* transform, const DvHeightfield* hf,
                   const DvCarRequests* requests);

// Turns the event counters into this frame's pulses; `frames` is the game clock's frame count.
void dv_car_events_consolidate(DvCarEvents* e, u32 frames);

// Race progress. `track` may have no checkpoints: then no checkpoint is ever counted.
void dv_race_progress_init(DvRaceProgress* p, const DvTrack* track);  // best lap -1, then reset
void dv_race_progress_reset(DvRaceProgress* p, const DvTrack* track);
void dv_race_progress_place(DvRaceProgress* p, const DvTrack* track, f32 x, f32 z);
// The flow's counters: re-places at (x, z) when `placements` moved, resets when `races` moved.
void dv_race_progress_request(DvRaceProgress* p, const DvFlow* flow, const DvTrack* track, f32 x, f32 z);
// One fixed step of 1/120 s for the pod in racer slot `slot` at (x, z).
void dv_race_progress_step(DvRaceProgress* p, const DvTrack* track, const DvFlow* flow, u32 slot, f32 x, f32 z,
                           const f32 velocity[3], f32 crash_left, u32 respawn_serial);
// The gate test between the previous and the current position, and its lap bookkeeping.
void dv_race_progress_checkpoint(DvRaceProgress* p, const DvTrack* track, f32 x, f32 z);

// Metres raced: completed laps plus the route distance, one lap less while the pod still stands
// behind the start line on the grid.
f32 dv_race_progress_metres(const DvRaceProgress* p, const DvTrack* track);
// Ranks the eight entries: finished racers by earlier finish, then the others by progress, ties to
// the lower slot; empty entries get a rank but are never ahead of another.
void dv_standings_rank_entries(DvStandings* s);
