// Game audio: the mixer the game plays through, its sound banks and the procedural fallback, the
// one-shot entry points the rest of the game calls, and the seven game audio systems queued every
// frame. Everything lives in one record, `DvAudio`, allocated from a game audio heap and published
// as the pointer singleton "DvAudio".
//
// Cue numbering:
// - One-shot cues (dv_audio_play) 0..11: DV_CUE_*; the imported clip of cue N is
//   "velkarin/gameplay_audio/shot_<stem>_0.kxt", else one of its synthesised variants.
// - Imported pod cue families 0..38 (bank "velkarin/audio/bank.kxt"), `cues[]`.
// - Gameplay sounds `DvSound` 0..59 (bank "velkarin/gameplay_audio/bank.kxt"; 60..119 in that bank
//   are the distant variants), `DvGameSounds::sounds[]`.
// - UI sounds (dv_audio_ui_sound) 0..4: confirm, lap, win, purchase, badge.
//
// The seven systems, in queue order, and the singletons each receives (it->singletons[i], in this
// order):
//   1 dv_audio_consolidate      DvAudio rw, AudioSystem rw, DvFlow, DvSettings, DvPlayer, DvClock,
//                               AppMemory, DvCareer
//   2 dv_audio_imported_update  DvAudio rw, AudioSystem rw, DvPlayer, DvFlow, DvStandings, DvActions;
//                               components DvPlayerTag (filter), DvPod (read)
//   3 dv_game_audio_update      DvAudio rw, AudioSystem rw, DvPlayer, DvFlow, DvCombat, DvCircuits,
//                               DvStandings, EcsRigidBodyWorld
//   4 dv_announcer_consolidate  DvAudio rw, AudioSystem rw, DvFlow rw, DvSettings, DvPlayer, DvStandings
//   5 dv_banter_consolidate     DvBanter rw, DvAudio rw, AudioSystem rw, DvFlow, DvStandings,
//                               DvCareer, DvClock, DvSettings
//   6 dv_music_consolidate      DvAudio rw, AudioSystem rw, DvFlow, DvSettings, DvPlayer, DvCircuits,
//                               DvStandings, AppMemory
//   7 dv_audio_capture_mix      DvAudio rw, AudioSystem rw, AssetSystem rw, DvClock
//     (queued while fixed_mix_frames >= 0; otherwise the engine's own audio schedule runs there)
//
// Rules for callers:
// - Main lane only: dv_audio_init once from the game's init, dv_audio_update once a frame before the
//   systems are queued, dv_audio_schedule every frame (it does nothing off the main lane).
// - The limiter (dv_audio_output_limiter) runs inside the mix; the main lane reads the level
//   statistics and the capture counters only outside the mix.
// - Play calls take the record and ignore stale handles; callers do not use their results unless
//   documented.
#pragma once
#include "dravella/dv_car.h"
#include "engine/audio/audio_mixer.h"
#include "lib/random.h"

struct EcsWorld;
struct EcsIter;
struct DvFlow;
struct DvSettings;
struct DvPlayer;
struct DvStandings;
struct TlsfAllocator;

enum {
    DV_AUDIO_HEAP_BYTES = 32u << 20,
    DV_AUDIO_VOICES = 128,
    DV_AUDIO_MIXED_VOICES = 48,
    DV_AUDIO_SOURCES = 512,
    DV_AUDIO_CUE_FAMILIES = 39,
    DV_AUDIO_CUE_VARIANTS = 4,
    DV_AUDIO_SHOT_CUES = 12,
    DV_AUDIO_SYNTH_VARIANTS = 3,
    DV_AUDIO_UI_SOUNDS = 5,
    DV_AUDIO_ENGINE_CLIPS = 6,
    DV_AUDIO_RIVALS = 8,
    DV_AUDIO_SYNTH_RATE = 48000,
    DV_AUDIO_LIMITER_RING = 1024,  // stereo frames
    DV_SOUND_COUNT = 60,
    DV_MUSIC_TRACKS = 15,
    DV_MUSIC_NONE = 15,
    DV_ANNOUNCER_LINES = 3,
    DV_BANTER_TAKES = 24,
    DV_BANTER_LINES = 12,
};

// One-shot cues of dv_audio_play.
enum DvCue {
    DV_CUE_LANDING = 0,
    DV_CUE_IMPACT = 1,
    DV_CUE_BACKFIRE = 2,
    DV_CUE_BACKFIRE_DOUBLE = 3,
    DV_CUE_BLOWOFF = 4,
    DV_CUE_BEEP = 5,
    DV_CUE_GO = 6,
    DV_CUE_CHECKPOINT_GOOD = 7,
    DV_CUE_CHECKPOINT_BAD = 8,
    DV_CUE_FANFARE = 9,
    DV_CUE_FINISH_PODIUM = 10,
    DV_CUE_FINISH = 11,
};

// UI sounds of dv_audio_ui_sound.
enum DvUiSound { DV_UI_CONFIRM = 0, DV_UI_LAP = 1, DV_UI_WIN = 2, DV_UI_PURCHASE = 3, DV_UI_BADGE = 4 };

// Gameplay sounds (second bank), by number; where each plays is the gameplay audio module's.
typedef u32 DvSound;
enum {
    DV_SOUND_COUNTDOWN_BEEP = 6,
    DV_SOUND_STYLE = 9,
    DV_SOUND_LANDING_THUD_WORLD1 = 15,
    DV_SOUND_GO = 16,
    DV_SOUND_LANDING_THUD_WORLD4 = 25,
    DV_SOUND_LANDING = 29,
    DV_SOUND_LAP = 30,
    DV_SOUND_PASS_BY = 37,
    DV_SOUND_LANDING_THUD = 41,
    DV_SOUND_HARD_HIT = 49,
    DV_SOUND_UI_NEGATIVE = 53,
    DV_SOUND_UI_POSITIVE = 54,
    DV_SOUND_UI_CLICK = 55,
    DV_SOUND_BEST_LAP = 57,
    DV_SOUND_NONE = 60,
};

// One cue family of a bank: up to four clip variants and its voices.
struct DvAudioCue {
    AudioSourceHandle sources[DV_AUDIO_CUE_VARIANTS];
    AudioVoiceHandle loop_voice;
    AudioVoiceHandle shot_voices[2];  // the last one-shot (two when played as a stereo pair)
    u32 variant_count;
    u32 next_variant;  // rotating counter
    u32 plays;
    u32 loop_starts;
    f32 gain;      // current loop gain
    f32 cooldown;  // seconds before the cue may fire again
};

// The pod engine model, one per engine (left, right).
struct DvEngineResponse {
    f32 speed;          // smoothed speed fraction
    f32 load;           // smoothed throttle
    f32 surge;          // smoothed acceleration drive
    f32 boost;          // smoothed boost drive
    f32 last_throttle;
    f32 throttle_kick;  // decaying response to throttle increases
    f32 roar;
    f32 pitch;
    f32 gain;
};

// Gameplay sound sources (second bank).
struct DvGameSounds {
    AssetHandle bank;
    DvAudioCue sounds[DV_SOUND_COUNT];
    AudioSourceHandle distant[DV_SOUND_COUNT];
    AudioVoiceHandle ring[12];  // the last twelve one-shot voices
    f32 loudness[DV_SOUND_COUNT];
    f32 pitch[DV_SOUND_COUNT];
    f32 weather_level;
    u32 world;
    f32 position[DV_SOUND_COUNT][3];
    b32 spatial[DV_SOUND_COUNT];
    f32 occlusion_gain[DV_SOUND_COUNT];
    f32 probe_timer[DV_SOUND_COUNT];
    f32 drone_distance[18];
    f32 listener[3];
    u32 probe_cursor;
    u32 probe_budget;
    u32 probes, occluded, distant_plays, loops;
    DvPod prev_pod;
    u64 event_cursor;
    u32 race_serial, flow_state, respawn_serial, rank;
    u32 ring_next;
    u32 plays, suppressed, variants;
    u32 audition_sound;  // 1-based, 0 = none
    f32 audition_distance;
    f32 audition_side;
    f32 hold;
    u32 style_event_serial, style_break_serial, style_surge_count;
    f32 lowpass_mix;
    f32 lowpass_state[2];
    b32 mapped, ready, failed, paused, started, wrong_way;
};

// Adaptive music.
struct DvMusic {
    AudioSourceHandle bed[DV_MUSIC_TRACKS];
    AudioSourceHandle pulse[DV_MUSIC_TRACKS];
    AssetHandle assets[DV_MUSIC_TRACKS][2];
    AudioVoiceHandle bed_voice, bed_voice_old, pulse_voice, pulse_voice_old;
    u32 track;
    u32 load_cursor;
    u32 load_stem;
    u32 failed;
    u32 races_seen;
    u32 transitions;
    u32 resident_bytes;
    u32 forced;
    u32 forced_seen;
    u32 state_seen;
    f32 bus_level;
    f32 results_time;
    f32 energy;
    f32 proximity;
    f32 fade_time;
    f32 fade_length;
    f32 old_gain, gain;
    f32 old_pulse_level, pulse_level;
    u32 max_stem_drift;
    u32 loop_wraps;
    u32 lap, laps;
    f32 energy_min, energy_max;
    f32 final_lap_time;
    u32 cursor_seen;
    b32 loaded;
    b32 is_forced;
    b32 final_sector;
};

// Announcer.
struct DvAnnouncer {
    AudioSourceHandle clips[DV_ANNOUNCER_LINES];
    AudioVoiceHandle voice;
    u32 races_seen;
    u32 queued;  // bit 0 intro, bit 1 final lap, bit 2 victory
    u32 pending;
    u32 plays;
    u32 speaking_line;
    u32 audition_line;
    u32 audition_serial, audition_seen;
    b32 requested;
    b32 ready;
    b32 failed;
    b32 busy;
    b32 speaking;
    b32 paused_seen;
    b32 intro_done;
    // not in the shared layout: seconds of countdown spent waiting for clips still loading, and
    // the race they were counted in (past DV_ANNOUNCER_INTRO_WAIT the intro is given up)
    f32 intro_wait;
    u32 intro_wait_races;
};

// The procedural engine synthesiser (the engine sound while the bank is not ready).
struct DvEngineSynth {
    f32 phase_saw, phase_square, phase_saw2, phase_sub, phase_whine;
    f32 svf[4][2];  // filter states: 0 tone low-pass, 1 hiss band-pass, 2 skid low-pass, 3 wind band-pass
    Rng rng;
    f32 tone_q;
    f32 skid_q;
    f32 freq, tone_cutoff, tone_gain, hiss_cutoff, hiss_gain, whine_freq, whine_gain, skid_cutoff, skid_gain,
        wind_cutoff, wind_gain;
    f32 target_freq, target_tone_cutoff, target_tone_gain, target_hiss_cutoff, target_hiss_gain, target_whine_freq,
        target_whine_gain, target_skid_cutoff, target_skid_gain, target_wind_cutoff, target_wind_gain;
};

// The master-bus limiter and the capture tap.
struct DvAudioOutput {
    i16* capture_samples;  // interleaved stereo; null when no capture runs
    u32 capture_written;   // samples
    u32 capture_total;     // samples
    u32 capture_index;     // captures written so far
    f32* ring;             // look-ahead ring, DV_AUDIO_LIMITER_RING stereo frames
    u32 ring_frames;
    u32 ring_pos;
    u32 rate;  // the rate the coefficients belong to; 0 before the first call
    f32 attack;
    f32 release;
    f32 gain_db;  // current gain change, 0 or negative
    f32 makeup;
    f64 sum_squares;
    f32 peak;
    f32 min_gain_db;
    u64 frames;
    u32 capture_lent;  // the buffer is a caller's (dv_audio_capture_lend): finishing leaves it alone
};

// Racer radio banter: its own singleton "DvBanter" (alignment 4, zeroed by dv_audio_init).
struct DvBanter {
    AudioSourceHandle clips[DV_BANTER_TAKES];
    AudioVoiceHandle voice;
    f32 cooldown;
    f32 caption_time;
    f32 slot_cooldown[8];
    i32 pass_state[7];
    u32 respawns_seen;
    u32 rival_respawns_seen[7];
    u32 bump_seen;
    u32 races_seen;
    u32 speaker_slot;
    u32 kind;
    u32 voice_set;
    u32 plays;
    u32 chosen;
    u32 line_plays[DV_BANTER_LINES];
    u32 request;
    b32 initialised;
    b32 requested, ready, failed;
};

struct DvAudio {
    // delivery meter
    u64 meter_last_ns;
    u64 meter_start_ns;
    u64 meter_start_mixed;
    u64 meter_mix_serial;
    f32 meter_max_gap_ms;
    u32 meter_empty;
    u32 meter_starved;
    u32 meter_queue_min;
    // UI sounds
    AudioSourceHandle ui_sources[DV_AUDIO_UI_SOUNDS];
    AudioVoiceHandle ui_voices[DV_AUDIO_UI_SOUNDS];
    b32 ui_loaded;
    u32 ui_plays;
    // memory
    Allocator heap;
    // mixer
    AudioMixer mixer;
    // imported bank
    AssetHandle bank;
    DvAudioCue cues[DV_AUDIO_CUE_FAMILIES];
    // pod voices
    AudioVoiceHandle rival_voices[DV_AUDIO_RIVALS][2];
    AudioSourceHandle engine_clips[DV_AUDIO_ENGINE_CLIPS];
    AudioVoiceHandle engine_voices[2];
    AudioSourceHandle cruise_clip;
    AudioVoiceHandle cruise_voices[2];
    u32 engine_kind[2];
    f32 throttle_gain[2];
    f32 cruise_gain[2];
    u32 engine_starts[2];
    f32 rival_distance[DV_AUDIO_RIVALS];
    DvPod prev_pod;
    u32 race_serial;
    u32 prev_flow_state;
    u32 prev_hit_serial;
    u32 audition_cue;  // 1-based family from "audio.cue", 0 = none
    u32 pod_plays;
    u32 sample_refs;
    f32 hit_cooldown;
    b32 throttle_on;
    f32 throttle_timer;
    b32 boost_on;
    f32 boost_timer;
    DvEngineResponse engine_response[2];
    // bank state
    b32 bank_mapped;
    b32 bank_ready;
    b32 bank_failed;
    b32 prev_pod_valid;
    b32 paused;
    b32 boost_armed;
    // gameplay sounds
    DvGameSounds game;
    // radio
    b32 banter_active;
    // music
    DvMusic music;
    // announcer
    DvAnnouncer announcer;
    // engine synthesiser
    DvEngineSynth synth;
    // output
    DvAudioOutput output;
    // fallback
    AudioSourceHandle stream_source;
    AudioVoiceHandle stream_voice;
    AudioSourceHandle synth_sources[DV_AUDIO_SHOT_CUES][DV_AUDIO_SYNTH_VARIANTS];
    u32 synth_variants[DV_AUDIO_SHOT_CUES];
    AudioSourceHandle shot_sources[DV_AUDIO_SHOT_CUES];
    u32 synth_next[DV_AUDIO_SHOT_CUES];
    Rng rng;
    // frame state
    b32 stream_started;
    b32 paused_seen;
    f32 sfx_level;
    f32 turbo_level;
    f32 smoothed_dt;
    i32 fixed_mix_frames;  // -1: the device drives the mix; >= 0: dv_audio_capture_mix mixes this many frames
    // event serials
    u32 seen_landing, seen_impact, seen_pickups, seen_beep, seen_go, seen_checkpoint, seen_lap, seen_finish;
    // level meter
    f32 meter_elapsed;
    f32 meter_rms_db;
    f32 meter_peak_db;
    f32 meter_compression_db;
    // not in the shared layout: the game audio heap itself and the stream-failure latch
    TlsfAllocator* tlsf;
    b32 stream_error_logged;  // the engine stream could not be made; retried quietly
};

// ---------------------------------------------------------------------------------------------
// This module

void dv_audio_init(EcsWorld* w);
void dv_audio_update(EcsWorld* w);
void dv_audio_schedule(EcsWorld* w);

// The record of the world (null before dv_audio_init).
DvAudio* dv_audio_get(EcsWorld* w);

// The record alone, outside a world: the game audio heap, the record in it, the mixer (over the
// OS output), the bus effects and the synthesised one-shots. dv_audio_init makes it this way and
// then publishes it, and the world's destruction destroys it; tools and tests may make one
// directly. Null when the heap cannot be made.
DvAudio* dv_audio_create(void);
void dv_audio_destroy(DvAudio* audio);  // the heap and everything in it

// Play parameters for a game voice: the bus, volume and pitch; not spatial, not looped unless
// asked. Callers adjust the rest (spatial position, fade-in, cull mode, aux send) themselves.
AudioPlayParams dv_audio_params(u32 bus, f32 volume, f32 pitch, b32 loop);

// One-shot cue 0..11 on the SFX bus: the imported clip when its source has a sample rate, else the
// next synthesised variant (logged at INFO when `log` is set). Other cues do nothing. Returns the
// voice (0 when nothing played); callers need not use it.
AudioVoiceHandle dv_audio_play(DvAudio* audio, u32 cue, f32 volume, b32 log);
// UI click (gameplay sound 55 at 0.18 on the UI bus); nothing when muted.
void dv_audio_ui_click(EcsWorld* w);
// UI sound 0..4; returns its voice, 0 when nothing played (kind above 4, muted, clip not loaded).
AudioVoiceHandle dv_audio_ui_sound(EcsWorld* w, u32 kind);
AudioVoiceHandle dv_audio_ui_sound_play(DvAudio* audio, b32 muted, u32 kind);

// The fallback engine stream.
void dv_audio_engine_stream_start(DvAudio* audio, const DvPlayer* player);
void dv_audio_engine_stream_feed(DvAudio* audio);
// One-shot reactions to the player's event counters since the last frame.
void dv_audio_player_events(DvAudio* audio, const DvPlayer* player, b32 log);
// The body of dv_audio_consolidate with its inputs named (dt: the frame's time step).
void dv_audio_consolidate_step(DvAudio* audio, const DvFlow* flow, const DvSettings* settings, const DvPlayer* player,
                               f32 dt);

// The bank walk and readiness (dv_audio_bank.cpp).
// Maps the entries of a bank blob (`size` bytes, checked by the asset system or
// asset_blob_validate) into `cues`: the first four per family in file order, families 39 and up
// ignored, unsafe clip paths refused with one WARN each. A blob whose clips array is not made of
// bank entries is refused whole. Returns 0 and sets bank_failed when the bank is refused or a
// source cannot be made.
b32 dv_audio_bank_map(DvAudio* audio, AssetSystem* assets, const void* blob, u64 size);
// Readiness pass over the mapped families and the reactor clips; sets bank_ready or bank_failed.
void dv_audio_bank_check(DvAudio* audio, AssetSystem* assets);

// Output (dv_audio_output.cpp): the master-bus effect, the capture and the level report.
void dv_audio_output_limiter(void* output, f32* samples, u32 frame_count, u32 sample_rate);
// Starts a capture of `seconds` (clamped to 1..10) at the mixer's output rate; false when one runs
// or the rate is unknown.
b32 dv_audio_capture_start(DvAudio* audio, f32 seconds);
// Writes a full capture to "out/audio-capture-<n>.wav" and frees it; nothing when none is full.
void dv_audio_capture_finish(DvAudio* audio);
// Lends the tap `total` samples of the caller's memory; false (nothing changed) while a capture
// runs. The buffer stays the caller's: no file is written and nothing is freed when it fills.
b32 dv_audio_capture_lend(DvAudio* audio, i16* buffer, u32 total);
// Ends a lent capture and gives back the samples written; 0 when no lent capture runs.
u32 dv_audio_capture_take_back(DvAudio* audio);
void dv_audio_level_report(DvAudio* audio, f32 dt);

// The systems this module owns (1 and 7 of the schedule).
void dv_audio_consolidate(EcsIter* it);
void dv_audio_capture_mix(EcsIter* it);

// ---------------------------------------------------------------------------------------------
// Provided by the other game audio modules (pod audio, synthesis, gameplay sounds, music,
// announcer, banter); declared here so the core can call them.

// Systems 2 to 6 of the schedule.
void dv_audio_imported_update(EcsIter* it);
void dv_game_audio_update(EcsIter* it);
void dv_announcer_consolidate(EcsIter* it);
void dv_banter_consolidate(EcsIter* it);
void dv_music_consolidate(EcsIter* it);

// Loaders advanced by the pump, in this order.
void dv_music_load(EcsWorld* w);
void dv_announcer_load(EcsWorld* w);
void dv_banter_load(EcsWorld* w);
void dv_game_audio_load(EcsWorld* w);

// Synthesis: adds cue 0..11's recipe into `buffer` (n samples at 48 kHz, drawing from `rng`).
void dv_audio_synth_cue(u32 cue, f32* buffer, u32 n, Rng* rng);
// Sets the engine synthesiser's targets from the player's car; returns a blow-off volume (0 none).
f32 dv_engine_synth_targets(DvAudio* audio, const DvCar* car, b32 present, f32 dt);
// Renders n samples of the engine synthesiser.
void dv_engine_synth_render(DvEngineSynth* synth, f32* out, u32 n);

// Gameplay sounds: 0 when the gameplay bank is not ready, the sound is 60 or more or the volume
// is not above 0 (callers then use their fallback); otherwise 1, heard or not. `position` may be
// null for non-spatial sounds.
i32 dv_game_sound_play(DvAudio* audio, u32 sound, f32 volume, const f32* position, b32 spatial, u32 bus,
                       b32 occluded);
// The SFX bus low-pass effect; `user` is the DvGameSounds record.
void dv_audio_lowpass(void* sounds, f32* samples, u32 frame_count, u32 sample_rate);
