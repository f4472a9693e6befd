// Time trials: the player laps a world alone against a ghost, a recording of the best lap replayed
// on a benched pod that only follows its path.
//
// The recorder (dv_trial_record, in every fixed step after the race step) samples the player's
// pod every 0.05 s of lap time, keeps the best lap since the trial began as the ghost, awards
// medals, medal credits and the career's trial best per world, and runs hot-seat duels of 2 to 4
// players. The seats (dv_trial_seats, after the pod step) park every benched pod and fly the live
// ghost along the ghost buffer. dv_trial_update, once a frame at the end of the frame, saves the
// personal best ghost as "ghost_<world>.kxt" in the career folder, copies it into the "share"
// folder on request, and at a trial start loads a ghost from the "rivals" folder (a friend's) or
// the player's own saved one.
//
// Ghost files are outside input: a friend's file is refused over DV_GHOST_FILE_MAX bytes, with a
// value that is not finite or a position beyond DV_GHOST_POSITION_MAX metres, as well as for
// another world, another lap length or a sample count outside 2..4800. A save builds the whole
// text in a growing builder and replaces the file whole (os_write_file: a temporary file of its own
// moved over it), so the file holds the old ghost or the whole new one.
//
// Rules for callers: the game's init makes `DvTrial` with its two sample buffers; the two systems
// run on the ECS schedule; dv_trial_update runs once a frame on the main lane. File work is
// synchronous. Log lines use the category "dravella".
#pragma once
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
struct DvCar;
struct DvPod;
struct DvRaceProgress;
struct DvCarRequests;
struct DvTrack;
struct DvCircuits;
struct DvCareer;
struct WorldTransform;

enum {
    DV_GHOST_SAMPLES = 4800,         // 240 s at 20 samples a second
    DV_GHOST_VERSION = 1,
    DV_GHOST_FILE_MAX = 2u << 20,    // bytes of the largest ghost file read
    DV_GHOST_PATH_MAX = 1024,
    DV_TRIAL_NO_DUEL_PLAYER = 4,
};
#define DV_GHOST_SAMPLE_DT 0.05     // seconds of lap time between samples
// Metres from the origin along any axis: beyond the farthest backdrop (3200 m), so a lap on any
// world reads back (world 0's road reaches past 1070 m).
#define DV_GHOST_POSITION_MAX 4000.0f
#define DV_GHOST_JUMP 60.0f            // metres between two frames beyond which the ghost jumps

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

// The singleton "DvTrial".
struct DvTrial {
    DvGhostSample* rec;    // recording buffer of the current lap
    DvGhostSample* ghost;  // ghost buffer
    u32 rec_count;
    u32 best_samples;
    f64 best_lap;  // -1: none
    u32 track_build;
    u32 ghost_ready;  // the ghost has more than one sample
    u32 laps_seen;
    f64 rec_time;  // the player's lap time at the last recording step; the ghost's clock
    u32 trial_laps;
    f64 last_lap_time;
    u32 last_lap_medal;  // 0 none, 1 bronze, 2 silver, 3 gold
    u32 new_best;        // the last lap improved the career's trial best
    u32 medal_credits;   // credits of new medals on the last lap
    u32 save_pending;
    u32 save_world;
    u32 ghost_build;  // track build for which a ghost was last loaded
    u32 duel_players;  // 2..4, 0 = no duel
    u32 duel_runs;
    f64 duel_best[4];  // -1: none
    u32 duel_ghost;    // duel player whose lap is the ghost, DV_TRIAL_NO_DUEL_PLAYER = none yet
    u32 duel_over;     // every player has had two runs
    u32 finish_seen;   // the player's finish_events at the last check
    u32 share_request;  // set by the screens: copy the saved ghost into the share folder
    u32 shared;         // successful shares
    u32 rival_loaded;   // the loaded ghost came from the rivals folder
    u32 rival_pilot;    // pilot of the loaded ghost
    f64 rival_lap;      // lap time of the loaded ghost
    u32 duel_started;   // a duel was set up and has not been dropped since
};

// What dv_trial_files needs of the rest of the game, gathered once a frame.
struct DvTrialScene {
    const char* career_path;  // the career save's path; "" or null without a career folder
    b32 writable;             // the career may write files (a folder, no preserved file, no preview)
    u32 pilot;                // the career pilot
    u32 world;                // DvCircuits.current
    f32 lap_length;
    u32 track_build;  // 0 while no track is built
    b32 trial;        // trial mode
    b32 duel;         // a hot-seat duel is requested
};

// "<folder of career_path>/ghost_<world>.kxt", or ".../<sub>/ghost_<world>.kxt" with a sub-folder;
// its length, 0 (and "") when there is no career path or the result does not fit.
u32 dv_ghost_path(const char* career_path, const char* sub, u32 world, char* out, u32 capacity);
// "GOLD" for 3 or more, "SILVER" for 2, "BRONZE" for 1, else "NO MEDAL".
const char* dv_medal_name(u32 medal);
// The medal of lap time t on a lap of `lap_length` metres: gold at an average of 136 m/s or more,
// silver 124, bronze 112; else 0.
u32 dv_trial_medal(f64 t, f32 lap_length);
// Credits for climbing from medal `from` to medal `to` (200, 400, 800 per level reached).
u32 dv_trial_medal_credits(u32 from, u32 to);

// Writes the ghost as kxtext into a growing builder over `a` and stores it atomically at `path`;
// false (and the old file untouched, no temporary file left) on any failure.
b32 dv_ghost_write_file(const char* path, const DvGhostSave* ghost, Allocator* a);
// True when a ghost read from a file may be raced: finite values, positions within
// DV_GHOST_POSITION_MAX, 2..4800 samples and a positive lap time. The world and lap length
// checks come on top (dv_ghost_fits).
b32 dv_ghost_sound(const DvGhostSave* ghost);
// dv_ghost_sound, driven on `world` and on a lap within 1 m of `lap_length`.
b32 dv_ghost_fits(const DvGhostSave* ghost, u32 world, f32 lap_length);
// Reads a ghost text into `out` (zeroed first); true when it reads as kxtext of DvGhostSave and
// is sound.
b32 dv_ghost_read_text(const char* text, u32 length, DvGhostSave* out);
// Reads the file at `path` into `out` when it exists, is at most DV_GHOST_FILE_MAX bytes, reads
// and fits; scratch memory from `a`.
b32 dv_ghost_read_file(const char* path, u32 world, f32 lap_length, DvGhostSave* out, Allocator* a);

// The recorder's work for one pod. Only the player's pod counts: it clears `ghost_ready` (the
// body runs once per table of pods, so the flag is the player pod's alone), then records in
// trial mode; the seats of the next step fly the ghost only when it recorded in this one.
void dv_trial_duel(DvTrial* t, DvCareer* career, const DvCar* car, const DvPod* pod, const DvRaceProgress* progress,
                   const DvCarRequests* rq, const DvTrack* track, const DvCircuits* circuits);
// The seat of one pod: a benched pod is parked, or flies the ghost when it is the live ghost.
void dv_trial_seats_update(DvCar* car, DvPod* pod, WorldTransform* transform, const DvTrial* t);
// Saving, sharing and loading ghosts; scratch memory from `a`.
void dv_trial_files(DvTrial* t, const DvTrialScene* scene, Allocator* a);

void dv_trial_update(EcsWorld* w);

void dv_trial_seats(EcsIter* it);
void dv_trial_record(EcsIter* it);
