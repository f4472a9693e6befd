/*
 * Per-sample synthesis building blocks. The oscillators advance a caller-owned phase by frequency
 * / rate and map it to a wave; the band-limited variant subtracts PolyBLEP and PolyBLAMP residuals
 * near each jump or corner. The state-variable filter is split in two: synth_svf_set derives
 * coefficients and an output mix, and synth_svf_tick advances two integrator states per sample
 * using them. Saturation, glide, decibel and PCM conversion are stateless.
 */
#include "engine/audio/audio_synth.h"

#include <math.h>

static const f32 k_two_pi = 6.28318530717959f;

// The residual is non-zero only within dt of the wrap: t < dt just after it, t > 1 - dt just
// before it. For example, dt = 0.1 and t = 0.05 give x = 0.5 and a result of -0.125.
f32 synth_poly_blep(f32 t, f32 dt) {
    if (t < dt) {
        f32 x = 1.0f - t / dt;
        return -0.5f * x * x;
    }
    if (t > 1.0f - dt) {
        f32 x = (t - 1.0f) / dt + 1.0f;
        return 0.5f * x * x;
    }
    return 0.0f;
}

// Uses the same windows as synth_poly_blep, but returns the cubic x^3 / 6, which is non-negative
// on both sides, for slope corners rather than steps.
f32 synth_poly_blamp(f32 t, f32 dt) {
    f32 x;
    if (t < dt) x = 1.0f - t / dt;
    else if (t > 1.0f - dt) x = (t - 1.0f) / dt + 1.0f;
    else return 0.0f;
    return x * x * x * 0.16666667f;
}

f32 synth_osc_blep(f32* phase, u32 sample_rate, f32 frequency, u32 wave) {
    // Capping the frequency at a quarter of the rate keeps dt at or below 0.25. The windows around
    // t's wrap and t2's wrap then cannot overlap, and one subtraction below is enough to wrap the
    // phase.
    f32 rate = sample_rate ? (f32)sample_rate : 48000.0f;
    f32 f = fminf(fmaxf(frequency, 0.0f), rate * 0.25f);
    f32 dt = f / rate;
    f32 p = *phase + dt;
    if (p >= 1.0f) p -= 1.0f;
    // A NaN or negative stored phase fails this comparison and restarts at 0.
    if (!(p >= 0.0f)) p = 0.0f;
    *phase = p;
    f32 t = p;
    // Shifting the phase by half a period puts the square's mid-period fall and the triangle's
    // corner at 0.5 on t2's wrap, so the same corrections apply there.
    f32 t2 = t >= 0.5f ? t - 0.5f : t + 0.5f;
    switch (wave) {
        case SYNTH_WAVE_TRIANGLE:
            // The naive triangle's slope changes by 8 per period at t = 0 and t = 0.5, so each
            // cubic correction is scaled by 8 * dt.
            return 4.0f * fabsf(t - 0.5f) - 1.0f - 8.0f * dt * synth_poly_blamp(t, dt) + 8.0f * dt * synth_poly_blamp(t2, dt);
        case SYNTH_WAVE_SAW: return 2.0f * t - 1.0f - 2.0f * synth_poly_blep(t, dt);
        case SYNTH_WAVE_SQUARE:
            // The square rises by 2 at t = 0 and falls by 2 at t = 0.5. synth_poly_blep models a
            // downward step, so the signs are reversed.
            return (t < 0.5f ? 1.0f : -1.0f) + 2.0f * synth_poly_blep(t, dt) - 2.0f * synth_poly_blep(t2, dt);
        default: return sinf(k_two_pi * t);
    }
}

f32 synth_osc(f32* phase, u32 sample_rate, f32 frequency, u32 wave) {
    // The while loops let negative frequencies run the phase backwards: phase 0.05 with -4800 Hz
    // at 48000 becomes -0.05, then 0.95.
    f32 p = *phase + frequency / (f32)sample_rate;
    while (p >= 1.0f) p -= 1.0f;
    while (p < 0.0f) p += 1.0f;
    *phase = p;
    switch (wave) {
        case SYNTH_WAVE_TRIANGLE: return 4.0f * fabsf(p - 0.5f) - 1.0f;
        case SYNTH_WAVE_SAW: return 2.0f * p - 1.0f;
        case SYNTH_WAVE_SQUARE: return p < 0.5f ? 1.0f : -1.0f;
        default: return sinf(k_two_pi * p);
    }
}

void synth_svf_set(SynthSvf* svf, u32 sample_rate, u32 type, f32 cutoff, f32 q) {
    f32 rate = sample_rate ? (f32)sample_rate : 48000.0f;
    // Keeping the cutoff in [1, 0.49 * rate] keeps tan's argument below pi / 2. k = 1 / q is the
    // damping.
    f32 fc = fminf(fmaxf(cutoff, 1.0f), 0.49f * rate);
    f32 g = tanf(3.14159265358979f * fc / rate);
    q = fminf(fmaxf(q, 0.001f), 1000.0f);
    f32 k = 1.0f / q;
    svf->a1 = 1.0f / (1.0f + g * (g + k));
    svf->a2 = g * svf->a1;
    svf->a3 = g * svf->a2;
    // Any type other than highpass or bandpass gives the lowpass mix.
    if (type == SYNTH_SVF_HIGHPASS) {
        svf->m0 = 1.0f;
        svf->m1 = -k;
        svf->m2 = -1.0f;
    } else if (type == SYNTH_SVF_BANDPASS) {
        svf->m0 = 0.0f;
        svf->m1 = k;
        svf->m2 = 0.0f;
    } else {
        svf->m0 = 0.0f;
        svf->m1 = 0.0f;
        svf->m2 = 1.0f;
    }
    // Flushes tiny states to zero so a decaying filter does not keep denormal values.
    if (fabsf(svf->ic1eq) < 1e-20f) svf->ic1eq = 0.0f;
    if (fabsf(svf->ic2eq) < 1e-20f) svf->ic2eq = 0.0f;
}

f32 synth_svf_tick(SynthSvf* svf, f32 x) {
    f32 d = x - svf->ic2eq;
    f32 bp = svf->a1 * svf->ic1eq + svf->a2 * d;
    f32 lp = svf->ic2eq + svf->a2 * svf->ic1eq + svf->a3 * d;
    // Each integrator state advances as twice its new output minus its old state.
    svf->ic1eq = 2.0f * bp - svf->ic1eq;
    svf->ic2eq = 2.0f * lp - svf->ic2eq;
    return svf->m0 * x + svf->m1 * bp + svf->m2 * lp;
}

static f32 synth_tanh(f32 v) {
    // Beyond ±9, tanh is already ±1 in f32, and expf(2v) could overflow to inf / inf for large v.
    if (v > 9.0f) return 1.0f;
    if (v < -9.0f) return -1.0f;
    f32 e = expf(2.0f * v);
    return (e - 1.0f) / (e + 1.0f);
}

f32 synth_saturate(f32 x, f32 drive, f32 bias) {
    if (drive <= 0.0f) drive = 1.0f;
    // Subtracting tanh(bias) makes an input of 0 give 0, so the bias makes the curve asymmetric
    // without an offset at rest.
    return synth_tanh(x * drive + bias) - synth_tanh(bias);
}

f32 synth_exp_lerp(f32 a, f32 b, f32 t) {
    // Geometric interpolation: a = 100, b = 400, t = 0.5 gives 200. Otherwise the ratio would not
    // be positive, so the blend is linear.
    if (a > 0.0f && b > 0.0f) return a * powf(b / a, t);
    return a + (b - a) * t;
}

f32 synth_db_to_gain(f32 decibels) { return powf(10.0f, decibels * 0.05f); }

void audio_f32_to_s16(const f32* in, u32 count, i16* out) {
    for (u32 i = 0; i < count; ++i) {
        f32 x = in[i];
        f32 v = x != x ? -1.0f : fminf(fmaxf(x, -1.0f), 1.0f);
        // Truncation after adding ±0.5 rounds half away from zero: 0.5 gives 16384, and -1.0 gives
        // -32767, so -32768 never occurs.
        out[i] = (i16)(v >= 0.0f ? v * 32767.0f + 0.5f : v * 32767.0f - 0.5f);
    }
}
