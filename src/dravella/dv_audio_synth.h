// Procedural fallback sounds: the twelve one-shot cues synthesised once at start-up, and the
// streamed pod engine heard until the imported sound bank is ready.
//
// Everything renders mono at 48,000 Hz with the engine's synthesis kit. A one-shot cue is a sum of
// tone voices (a band-limited oscillator with an optional glide under a 4 ms attack and an
// exponential decay to -80 dB) and noise voices (filtered white noise, 5 ms attack); the engine is
// three detuned oscillators through a saturator and a low-pass, plus filtered noise for hiss, skid
// and wind and a turbo whine, every value easing toward targets set once a frame.
//
// Rules for callers:
// - Main lane only (the engine stream is fed from the game frame); nothing allocates or logs.
// - The one-shot generators add into a caller's buffer and stop at its end; the noise draws come
//   from the caller's generator, so the order of calls fixes the result.
// - dv_engine_synth_targets runs once a frame before dv_engine_synth_render tops up the stream.
#pragma once
#include "lib/base.h"

struct Rng;
struct DvAudio;
struct DvCar;
struct DvEngineSynth;

enum {
    DV_SYNTH_RATE = 48000,
    DV_SYNTH_CUES = 12,
};

// Samples of one-shot cue `cue`'s buffer: trunc(48000 x length) + 1, the product in single
// precision; 0 for a cue outside 0 to 11.
u32 dv_audio_synth_cue_frames(u32 cue);
// Synthesised variants of a cue: three for cues 0 to 4 (landing to blow-off), one for the others.
u32 dv_audio_synth_cue_variants(u32 cue);
// Adds cue `cue`'s recipe into `buffer`; other cue numbers add nothing.
void dv_audio_synth_cue(u32 cue, f32* buffer, u32 n, Rng* rng);
// A tone voice from `start` seconds: waveform 0 sine, 1 triangle, 2 saw, 3 square; with f1 > 0 the
// frequency glides from f0 to f1 over `decay` seconds.
void dv_audio_synth_tone(f32* buffer, u32 n, f32 start, u32 waveform, f32 f0, f32 f1, f32 peak, f32 decay);
// A noise voice from `start` seconds through a filter of type 0 low-pass, 1 high-pass, 2 band-pass.
void dv_audio_synth_noise(f32* buffer, u32 n, f32 start, u32 filter_type, f32 cutoff, f32 q, f32 peak, f32 decay, Rng* rng);

// Zeroes the engine synthesiser and gives it its start values and its own noise seed.
void dv_engine_synth_reset(DvEngineSynth* synth);
// Sets the engine's targets from the player's car (none when `present` is 0: every gain aims at
// silence) and eases `turbo_level` by dt; returns the volume of a turbo blow-off to play this
// frame, 0 for none.
f32 dv_engine_synth_targets(DvAudio* audio, const DvCar* car, b32 present, f32 dt);
// Renders n samples of the engine into `out` (overwritten).
void dv_engine_synth_render(DvEngineSynth* synth, f32* out, u32 n);
