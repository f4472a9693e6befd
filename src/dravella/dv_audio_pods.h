// Pod audio from the imported bank: the player's two engines and two cruise layers, the loops that
// follow the pod's state, one-shot cues on its state changes, and the engines of the three nearest
// rivals placed in the world with a Doppler shift.
//
// It takes over from the synthesised engine once the bank is ready; until then it plays nothing and
// only keeps the frame's pod copy. Cue families are the 39 of the imported bank (0-based; the console counts from
// 1). Loops keep one voice per family at a smoothed gain; one-shots keep the family's last one or
// two voices (a stereo pair plays the clip twice, slightly detuned, panned apart).
//
// Rules for callers: main lane only, inside the frame's flush (the voices belong to the game's
// mixer in `DvAudio`). A voice the mixer has ended is started again on the next frame.
#pragma once
#include "lib/base.h"

struct DvAudio;
struct DvPod;
struct DvPlayer;
struct DvFlow;
struct DvStandings;
struct DvActions;
struct DvEngineResponse;
struct EcsIter;

// The body of dv_audio_imported_update: listener, event cues, engine voices, loops, rivals and a
// console audition, for the player's pod. Before the bank is ready it only copies the pod into
// `prev_pod`, the frame's pod copy the gameplay sounds and the music read.
void dv_pod_audio_update(DvAudio* audio, const DvPod* pod, const DvPlayer* player, const DvFlow* flow,
                         const DvStandings* standings, const DvActions* actions);
// One-shot of a family: nothing while the family has no clip, is cooling down or the gain is not
// above 0; a pair is played at 0.6 of the gain.
void dv_pod_audio_cue(DvAudio* audio, u32 cue, f32 gain, f32 cooldown, b32 pair, b32 log);
// Keeps a family's loop at a gain easing toward `target`; a loop that fades to silence is stopped.
void dv_pod_audio_loop(DvAudio* audio, u32 cue, f32 target, f32 pitch, f32 dt);
// The engine model of one engine: smoothed speed, load, surge and boost, and the roar, pitch and
// gain the voices follow. Nothing moves when dt is not above 0.
void dv_pod_engine_response(DvEngineResponse* r, f32 speed_fraction, f32 throttle, f32 acceleration, b32 boost, f32 dt);
// Up to three rivals' engines, nearest first (ties to the lower slot), with the pass-by whoosh.
void dv_rival_engine_voices(DvAudio* audio, const DvStandings* standings, const DvPlayer* player, b32 log);
// Engine clip (0 to 5) of an engine kind and the pitch factor the player's engines use with it.
u32 dv_pod_engine_clip(u32 kind, f32* pitch_factor);
// The Doppler pitch factor of a rival: 343 / max(343 + v, 100) for the closing speed v (negative
// when approaching), kept within 0.88..1.12.
f32 dv_pod_doppler(const f32* listener_position, const f32* listener_velocity, const f32* position, const f32* velocity);

// The system: DvAudio, AudioSystem (rw); DvPlayer, DvFlow, DvStandings, DvActions (read); the
// player's pod (DvPlayerTag filter, DvPod read).
void dv_audio_imported_update(EcsIter* it);
