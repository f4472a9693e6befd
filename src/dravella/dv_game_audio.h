// Gameplay sounds: the second sound bank ("velkarin/gameplay_audio/bank.kxt", the 60 `DvSound`
// numbers), one-shot gameplay sounds for the whole game, the combat event ring turned into placed
// one-shots, the continuous world loops of which at most eight are heard, occlusion rays through
// the rigid-body world and the SFX bus low-pass.
//
// The state is the `DvGameSounds` record inside `DvAudio` (dv_audio.h).
//
// Rules for callers:
// - Main lane only: dv_game_audio_load from the audio pump every frame, dv_game_audio_update as the
//   third game audio system (its access list is the audio schedule's), dv_game_sound_play from any
//   game code of the main lane.
// - dv_game_sound_play returns 0 when the gameplay bank is not ready, the sound is 60 or more or the
//   volume is not above 0: the caller then plays its own fallback. Otherwise 1, heard or not.
// - dv_audio_lowpass is the SFX bus effect: it runs on the mixer's thread and reads `lowpass_mix`
//   without a lock (a torn read only changes one block's filter amount).
#pragma once
#include "dravella/dv_audio.h"
#include "dravella/dv_audio_bank.h"

struct EcsWorld;
struct EcsIter;
struct AssetSystem;
struct DvFlow;
struct DvPlayer;
struct DvCombat;
struct DvStandings;
typedef struct CollisionLayer PhysicsWorld;

enum {
    DV_GAME_SOUND_COUNT = 60,
    DV_GAME_SOUND_RING = 12,     // one-shot voices reused in turn
    DV_GAME_LOOPS_HEARD = 8,     // most world loops playing at once
    DV_GAME_PROBES_PER_FRAME = 4,
    DV_GAME_EVENTS_PER_FRAME = 64,  // combat events read in one frame; older ones are dropped
};

// What one frame of the gameplay sounds reads; any pointer but `audio` may be null.
struct DvGameAudioFrame {
    const DvFlow* flow;
    const DvPlayer* player;
    const DvCombat* combat;
    const DvStandings* standings;
    const PhysicsWorld* physics;  // the rigid-body world's static layer; null: nothing occludes
    u32 world;                    // DvCircuits current world, 0 to 6
};

// One loading step: copies the weather and the world, then maps and checks the bank until it is
// ready or failed. `assets` may be null (nothing to load yet).
void dv_game_audio_load_step(DvAudio* audio, AssetSystem* assets, f32 weather_level, u32 world);
// The bank walk: cues 0..59 take up to four variants in file order, 60..119 set the distant
// variant of cue - 60 (the last one wins), anything else is ignored; a clip path that would leave
// the asset root ("..", a drive, a backslash, control bytes) is refused with a WARN line.
void dv_game_audio_bank_map(DvAudio* audio, AssetSystem* assets, const DvAudioBankAsset* bank);
// Readiness of every mapped source, sound by sound; sets `ready`, or `failed` with one ERROR line.
void dv_game_audio_check(DvAudio* audio, AssetSystem* assets);
// The pump's entry: dv_game_audio_load_step with the world's singletons.
void dv_game_audio_load(EcsWorld* w);

i32 dv_game_sound_play(DvAudio* audio, u32 sound, f32 volume, const f32 position[3], b32 spatial, u32 bus, b32 occluded);
f32 dv_game_sound_max_distance(u32 sound);
// Casts one ray (from 1.5 m above the listener to 0.8 m above the point) while the frame's budget
// lasts; points within 5 m of the listener and a missing world are never occluded.
b32 dv_game_audio_occluded(DvGameSounds* sounds, const PhysicsWorld* physics, const f32 point[3]);
// Keeps the eight loudest wanted loops playing (ties to the lower number) and fades the others.
void dv_game_audio_voice_budget(DvAudio* audio, f32 dt);
// The SFX bus effect (AudioBusEffectFn); `user` is the DvGameSounds record.
void dv_audio_lowpass(void* user, f32* samples, u32 frame_count, u32 sample_rate);

// The console's audition request "<1..60> [metres 0..300] [side -1..1]" (distance and side
// clamped); false, leaving the request as it was, for anything else.
b32 dv_game_audio_audition(DvGameSounds* sounds, const char* args);
// Registers "audio.game" for this world.
void dv_game_audio_register_commands(EcsWorld* w);

// One frame of the gameplay sounds; does nothing before the bank is ready and the stream started.
void dv_game_audio_frame(DvAudio* audio, const DvGameAudioFrame* in);
// Terms: DvAudio rw, AudioSystem rw, DvPlayer, DvFlow, DvCombat, DvCircuits, DvStandings,
// EcsRigidBodyWorld (read).
void dv_game_audio_update(EcsIter* it);
