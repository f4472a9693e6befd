// Adaptive music: fifteen tracks, looped ones made of two synchronised stems (a "bed" and a
// "pulse" whose level follows the race energy), chosen from the race flow and the world and
// changed by an equal-power crossfade; the music bus ducks under pause, the engines, the announcer
// and radio lines.
//
// Stems are QOA files read whole into memory ("velkarin/score/<track>_<stem>.qoa"; single files
// "velkarin/music/<track>.qoa"), one stem per frame, and decoded by the mixer; the raw files are
// held for the run, since the mixer's sources read their bytes in place. The state is the
// `DvMusic` record inside `DvAudio` (dv_audio.h).
//
// Rules for callers:
// - Main lane only: dv_music_load from the audio pump every frame, dv_music_consolidate as the
//   sixth game audio system (its access list is the audio schedule's).
// - A stem that cannot load logs one WARN line; a track without a bed is never switched to, a
//   track without a pulse plays its bed alone.
// - The console's "music.cue" asks for a track by number (1..15, 15 = silence) and 0 hands the
//   music back to the race; "music.seek" moves the playing voices; "music.status" logs the state.
#pragma once
#include "dravella/dv_audio.h"

struct EcsWorld;
struct EcsIter;
struct AssetSystem;
struct DvFlow;
struct DvSettings;
struct DvPlayer;
struct DvStandings;

enum {
    DV_MUSIC_MENU = 0,
    DV_MUSIC_GRID = 1,
    DV_MUSIC_KESH = 2,
    DV_MUSIC_CINDER = 5,
    DV_MUSIC_FINAL_LAP = 7,
    DV_MUSIC_BOOST = 8,
    DV_MUSIC_FINAL_SECTOR = 9,
    DV_MUSIC_VICTORY = 10,
    DV_MUSIC_DEFEAT = 11,
    DV_MUSIC_RESULTS = 12,
};

// What one frame of the music reads; any pointer but `flow` may be null.
struct DvMusicFrame {
    const DvFlow* flow;
    const DvSettings* settings;
    const DvPlayer* player;
    const DvStandings* standings;
    u32 world;  // DvCircuits current world
    f32 dt;     // the frame's time step
};

// The track's name ("none" for 15 and any number it does not know).
const char* dv_music_track_name(u32 track);
// 1 for tracks played from two looped stems (7 and 9 borrow track 5's).
b32 dv_music_track_stemmed(u32 track);

// One loading step: the next stem of the next track, or nothing once all are processed.
void dv_music_load_step(DvAudio* audio, AssetSystem* assets);
void dv_music_load(EcsWorld* w);

// One frame: track choice, switches, energy, crossfade and the music bus.
void dv_music_update(DvAudio* audio, const DvMusicFrame* in);
// Crossfade and stem levels after `dt` more seconds.
void dv_music_mix(DvAudio* audio, f32 dt);
// The console's request: 1..15 forces that track, 0 returns to the race-directed music; false
// for anything else.
b32 dv_music_cue(DvMusic* music, i32 track);
// Writes the three INFO lines of "music.status".
void dv_music_status(const DvMusic* music, AudioMixer* mixer);
// Registers "music.cue", "music.seek" and "music.status" for this world.
void dv_music_register_commands(EcsWorld* w);

// Terms: DvAudio rw, AudioSystem rw, DvFlow, DvSettings, DvPlayer, DvCircuits, DvStandings,
// AppMemory (read).
void dv_music_consolidate(EcsIter* it);
