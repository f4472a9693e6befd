// Trailer capture: an unattended recording mode. Started with "--trailer" (optionally
// "--trailer-from <0..6>") it lets the autopilot race the seven worlds in a fixed order, cuts the
// race camera through a fixed list of shots and advances the simulation by exactly 1/60 s per
// picture, each picture written by the host as "out/trailer/w<index>/f<n>.png", so the files form
// a 60 fps sequence whatever the machine's speed. "--trailer-sound" records the industrial world
// alone into "out/trailer/sound" with the HUD and the sound on, mixes the game audio in step with
// the pictures into "out/trailer/sound/game_audio.wav" and logs the combat events and pickups with
// their picture numbers. When the last world is done the program quits.
//
// Every picture costs at least three engine frames: one that steps the simulation by 1/60 s, one
// for the picture to reach the screen, one to request its capture, then as many as the host needs
// to write it (the simulation stands still meanwhile, so a slow disk never changes the timing).
// The pictures hold what the back buffer holds.
//
// Rules for callers: main lane only. dv_trailer_init once per world at game init;
// dv_trailer_update once a frame before the frame's ECS flushes; the game frame takes
// `DvTrailer.step_dt` as the time step of its first flush. Log lines use the category
// "dravella" at level WARN.
#pragma once
#include "lib/memory.h"

struct EcsWorld;
struct DvFlow;
struct DvActions;
struct DvSettings;
struct DvCircuits;
struct DvWorldLoad;
struct DvAudio;
struct DvCombat;
struct DvPlayer;

enum DvTrailerState {
    DV_TRAILER_OFF = 0,
    DV_TRAILER_WAIT = 1,    // waiting for the course to show
    DV_TRAILER_LOAD = 2,    // bringing up the next world
    DV_TRAILER_SETTLE = 3,  // letting the race run
    DV_TRAILER_CAPTURE = 4,
    DV_TRAILER_DONE = 5,
};

enum {
    DV_TRAILER_WORLDS = 7,
    DV_TRAILER_SHOTS = 7,         // entries of a world's shot list
    DV_TRAILER_SOUND_SHOTS = 10,  // entries of the sound mode's list
    DV_TRAILER_PATH_BYTES = 256,
    DV_TRAILER_SOUND_INDEX = 5,     // the industrial world
    DV_TRAILER_SOUND_SECONDS = 107, // room of the audio capture: 32 s plus entries 1..9 of the list
};

// The singleton "DvTrailer".
struct DvTrailer {
    i32 state;            // DvTrailerState
    u32 index;            // position in the world order of the world being captured
    u32 shot;             // current entry of the shot list; the list's length for the opening hold
    i32 shot_frames;      // pictures left in the current shot
    u32 frame;            // pictures captured of the current world; the number in the file name
    u32 frame_phase;      // 0 step, 1 wait one frame, 2 capture
    u32 capture_pending;  // a capture was requested and has not finished
    u32 world_requested;  // the world of `index` has been requested from the flow
    f32 settle_time;      // seconds of racing seen before the capture starts
    f32 step_dt;          // time step of this frame's simulation
    u32 path_length;      // length of `path` with its terminating zero
    char path[DV_TRAILER_PATH_BYTES];
    u32 sound;            // "--trailer-sound"
    u32 end_index;        // index at which capturing ends (exclusive)
    Allocator allocator;  // over the sound mode's arena, made when its capture starts; else zero
    u32 audio_rate;       // the mixer's output rate, frames per second
    u64 events_seen;      // DvCombat.event_count already logged
    u32 pickups_seen;     // the player's pickup counter already logged
};

// What one trailer frame reads and writes; any may be null (the frame then leaves that part).
struct DvTrailerFrame {
    DvFlow* flow;
    DvActions* actions;
    DvSettings* settings;
    const DvCircuits* circuits;
    const DvWorldLoad* load;
    DvAudio* audio;
    const DvCombat* combat;
    const DvPlayer* player;
};

// World number of each position of the world order: desert, ice, forest, wetland, alien,
// industrial, volcanic.
u32 dv_trailer_world_of(u32 index);
// Shot list entry `entry` for the world at `index` (sound mode: the sound list): camera view and
// its pictures, round(60 x seconds).
void dv_trailer_shot(u32 index, u32 sound, u32 entry, i32* view, i32* pictures);

void dv_trailer_init(EcsWorld* w);
void dv_trailer_update(EcsWorld* w, f32 dt);

// The start-up's record from the command line: zeroed, then set for a trailer run (which also
// makes "out/trailer" and caps the framebuffer at 1920 x 1080 pixels).
void dv_trailer_configure(DvTrailer* t);
// The frame's work on records (dv_trailer_update gathers them from the world).
void dv_trailer_step(DvTrailer* t, DvTrailerFrame* f, f32 dt);
// Starts capturing the world at `index`.
void dv_trailer_world_start(DvTrailer* t, DvTrailerFrame* f);
// Sound mode: logs the combat events and the pickup changes since the last call.
void dv_trailer_log_event(DvTrailer* t, const DvCombat* combat, const DvPlayer* player);
// Sound mode: writes the captured audio to "out/trailer/sound/game_audio.wav" and ends the capture.
void dv_trailer_write_audio(DvTrailer* t, DvAudio* audio);
// `path` = the folder of the world at `index` ("out/trailer/w<index>", or "out/trailer/sound");
// returns the length.
u32 dv_trailer_world_path(DvTrailer* t, u32 index);
