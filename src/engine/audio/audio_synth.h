// Sound synthesis helpers: sample-by-sample building blocks for procedurally generated sounds.
//
// Phase-accumulator oscillators (band-limited with PolyBLEP/PolyBLAMP corrections, and plain), a
// trapezoidal state-variable filter, a tanh saturator, an exponential glide, decibel conversion,
// and float to 16-bit PCM conversion. The game synthesises its fallback cues and engine sounds
// into PCM buffers with them and hands those to the mixer as PCM sources.
//
// Rules for callers: every function is pure or works on a small record the caller owns (a phase
// in [0, 1), a SynthSvf); nothing allocates or locks; any thread may call them.
#pragma once
#include "lib/base.h"

enum SynthOscWave { SYNTH_WAVE_SINE = 0, SYNTH_WAVE_TRIANGLE = 1, SYNTH_WAVE_SAW = 2, SYNTH_WAVE_SQUARE = 3 };
enum SynthSvfType { SYNTH_SVF_LOWPASS = 0, SYNTH_SVF_HIGHPASS = 1, SYNTH_SVF_BANDPASS = 2 };

// A zeroed record is a valid silent filter.
struct SynthSvf {
    f32 a1, a2, a3;     // coefficients
    f32 m0, m1, m2;     // output mix
    f32 ic1eq, ic2eq;   // integrator states
};
static_assert(sizeof(SynthSvf) == 32, "SynthSvf is 8 f32");

// Band-limited: rate 0 runs at 48000, the frequency is kept in [0, rate / 4]; the sample belongs
// to the phase after the increment. Waves other than 1 to 3 give the sine.
f32 synth_osc_blep(f32* phase, u32 sample_rate, f32 frequency, u32 wave);
f32 synth_osc(f32* phase, u32 sample_rate, f32 frequency, u32 wave);
// Correction for a downward step of height 1 at t = 0 (half the usual two-unit form).
f32 synth_poly_blep(f32 t, f32 dt);
f32 synth_poly_blamp(f32 t, f32 dt);
// Coefficients only: the states stay (values below 1e-20 become 0), so they may change per sample.
void synth_svf_set(SynthSvf* svf, u32 sample_rate, u32 type, f32 cutoff, f32 q);
f32 synth_svf_tick(SynthSvf* svf, f32 input);
f32 synth_saturate(f32 x, f32 drive, f32 bias);  // 0 in gives 0 out whatever the bias
f32 synth_exp_lerp(f32 a, f32 b, f32 t);          // exponential when a and b are positive, else linear
f32 synth_db_to_gain(f32 decibels);
// Clamped to [-1, 1] (NaN as -1), scaled by 32767 and rounded half away from zero.
void audio_f32_to_s16(const f32* in, u32 count, i16* out);
