// Time trials: the player's laps are recorded as ghost samples every 0.05 s, the best lap is kept
// as a ghost, saved as kxtext of `DvGhostSave` and raced against.
//
// This is the module's first form: the reflected ghost records, the singleton `DvTrial` (made by
// the game's init with its two sample buffers), and the trial systems with their access lists and
// empty bodies; recording, medals and ghost files come later.
//
// Rules for callers: the game's init makes `DvTrial`; dv_trial_update once a frame on the main
// lane.
#pragma once
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;

enum { DV_GHOST_SAMPLES = 4800 };

struct DvGhostSample {
    f32 position[3];
    f32 yaw, pitch, bank;  // radians
};
static_assert(sizeof(DvGhostSample) == 24, "DvGhostSample is 24 bytes");
REFLECT_DECLARE(DvGhostSample);

struct DvGhostSamples {
    u32 count;
    DvGhostSample items[DV_GHOST_SAMPLES];
};

// The ghost file's record.
struct DvGhostSave {
    u32 world;
    f32 track_length;  // lap length of the track it was driven on
    f64 lap;           // lap time in seconds
    u32 pilot;
    DvGhostSamples samples;
};
REFLECT_DECLARE(DvGhostSave);

struct DvTrial {
    DvGhostSample* rec;    // recording buffer of the current lap
    DvGhostSample* ghost;  // ghost buffer
    u32 rec_count;
    u32 best_samples;
    f64 best_lap;  // -1: none
    u32 track_build;
    u32 ghost_ready;
    u32 laps_seen;
    f64 rec_time;
    u32 trial_laps;
    f64 last_lap_time;
    u32 last_lap_medal;
    u32 new_best;
    u32 medal_credits;
    u32 save_pending;
    u32 save_world;
    u32 ghost_build;
    u32 duel_players;
    u32 duel_runs;
    f64 duel_best[4];
    u32 duel_ghost;
    u32 duel_over;
};

void dv_trial_update(EcsWorld* w);

void dv_trial_seats(EcsIter* it);
void dv_trial_record(EcsIter* it);
