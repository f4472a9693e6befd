/*
 * Renders the procedural fallback audio. One-shot cues are built by summing tone and noise voices
 * into a caller's buffer, and the engine sound is streamed from a DvEngineSynth record.
 * dv_audio_synth_cue_frames and dv_audio_synth_cue_variants size and count each cue's buffers, and
 * dv_audio_synth_cue picks a fixed recipe of voices for each cue number. For the engine,
 * dv_engine_synth_reset sets start values, dv_engine_synth_targets turns the car's state into
 * targets once a frame, and dv_engine_synth_render eases the live values toward those targets
 * while it produces samples. Filter states and oscillator phases stay in the record between render
 * calls.
 */
#include "dravella/dv_audio_synth.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "engine/audio/audio_synth.h"
#include "lib/random.h"

// Fallback lengths of the twelve one-shot cues, seconds.
static const f32 kCueLength[DV_SYNTH_CUES] = {0.354f, 0.305f, 0.095f, 0.145f, 0.355f, 0.184f,
                                              0.504f, 0.394f, 0.394f, 0.654f, 1.604f, 1.064f};

u32 dv_audio_synth_cue_frames(u32 cue) {
    // Out-of-range cues get a zero-length buffer, matching the zero variants returned below for
    // the same numbers.
    if (cue >= DV_SYNTH_CUES) return 0;
    // The product in single precision on purpose: 1.604f x 48000 is 76991.9987, which rounds to
    // 76992 as an f32 (kept in double it would truncate to 76991).
    const f32 product = 48000.0f * kCueLength[cue];
    // The +1 leaves one extra sample past the truncated product.
    return (u32)product + 1;
}

// For example, cue 3 gives 3 variants, cue 7 gives 1, and cue 12 or above gives 0.
u32 dv_audio_synth_cue_variants(u32 cue) { return cue < 5 ? 3u : (cue < DV_SYNTH_CUES ? 1u : 0u); }

// -80 dB: where every voice's envelope starts and ends.
static const f32 kFloor = 1e-4f;

// The envelope rises from kFloor to peak over 192 samples, then falls back to kFloor over `decay`
// seconds and stays there. At i = 192 the attack term is kFloor x (peak x 1e4) = peak, so the two
// halves meet. Each voice starts its own phase at 0, so two tones never share oscillator state.
void dv_audio_synth_tone(f32* buffer, u32 n, f32 start, u32 waveform, f32 f0, f32 f1, f32 peak, f32 decay) {
    // Written as negated comparisons so NaN arguments are rejected along with zero or negative
    // ones.
    if (!(decay > 0.0f) || !(peak > 0.0f) || !(start >= 0.0f)) return;
    const u32 s0 = (u32)(start * (f32)DV_SYNTH_RATE);
    if (s0 >= n) return;
    // Example: decay 0.18 gives 8640 + 192 = 8832 samples.
    const u32 length = (u32)(decay * (f32)DV_SYNTH_RATE + 192.00002f);  // the decay and a 4 ms attack
    // Clipped to the buffer's end, so a voice that starts late in a short buffer is cut off rather
    // than written past n.
    const u32 count = length < n - s0 ? length : n - s0;
    const f32 rise = peak * 1e4f, fall = kFloor / peak;
    f32 phase = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const f32 t = (f32)i / (f32)DV_SYNTH_RATE;
        // With f1 = 0 the pitch stays at f0. Otherwise it glides exponentially and holds f1 once t
        // reaches `decay`.
        const f32 f = f1 > 0.0f ? synth_exp_lerp(f0, f1, fminf(t / decay, 1.0f)) : f0;
        const f32 env = t < 0.004f ? kFloor * powf(rise, (f32)i / 192.0f)
                                   : peak * powf(fall, fminf((t - 0.004f) / decay, 1.0f));
        buffer[s0 + i] += synth_osc_blep(&phase, DV_SYNTH_RATE, f, waveform) * env;
    }
}

// Shaped like the tone voice, but with a 240-sample attack and fresh filter state for each call.
// It takes one draw from `rng` per written sample, so clipping at n changes how many draws later
// voices see.
void dv_audio_synth_noise(f32* buffer, u32 n, f32 start, u32 filter_type, f32 cutoff, f32 q, f32 peak, f32 decay, Rng* rng) {
    if (!(decay > 0.0f) || !(peak > 0.0f) || !(start >= 0.0f)) return;
    const u32 s0 = (u32)(start * (f32)DV_SYNTH_RATE);
    if (s0 >= n) return;
    const u32 length = (u32)(decay * (f32)DV_SYNTH_RATE + 240.0f);  // the decay and a 5 ms attack
    const u32 count = length < n - s0 ? length : n - s0;
    const f32 rise = peak * 1e4f, fall = kFloor / peak;
    SynthSvf svf = {};
    synth_svf_set(&svf, DV_SYNTH_RATE, filter_type, cutoff, q);
    for (u32 i = 0; i < count; ++i) {
        const f32 t = (f32)i / (f32)DV_SYNTH_RATE;
        const f32 env = t < 0.005f ? kFloor * powf(rise, (f32)i / 240.0f)
                                   : peak * powf(fall, fminf((t - 0.005f) / decay, 1.0f));
        buffer[s0 + i] += synth_svf_tick(&svf, rng_range(rng, -1.0f, 1.0f)) * env;
    }
}

// Voices add into the buffer, so a caller that wants one cue alone must clear it first. Start
// offsets in seconds become sample offsets inside the voice functions; for example, 0.07 s in the
// second backfire is sample 3360.
void dv_audio_synth_cue(u32 cue, f32* buffer, u32 n, Rng* rng) {
    const u32 sine = SYNTH_WAVE_SINE, tri = SYNTH_WAVE_TRIANGLE, square = SYNTH_WAVE_SQUARE;
    const u32 lp = SYNTH_SVF_LOWPASS, hp = SYNTH_SVF_HIGHPASS, bp = SYNTH_SVF_BANDPASS;
    switch (cue) {
        case 0:  // landing
            dv_audio_synth_tone(buffer, n, 0.0f, sine, 90.0f, 38.0f, 0.5f, 0.35f);
            dv_audio_synth_noise(buffer, n, 0.0f, lp, 420.0f, synth_db_to_gain(0.8f), 0.35f, 0.25f, rng);
            break;
        case 1:  // impact
            dv_audio_synth_noise(buffer, n, 0.0f, bp, 700.0f, 0.6f, 0.5f, 0.3f, rng);
            dv_audio_synth_tone(buffer, n, 0.0f, tri, 70.0f, 40.0f, 0.35f, 0.3f);
            break;
        case 2:  // backfire
            dv_audio_synth_noise(buffer, n, 0.0f, bp, 260.0f, 1.2f, 0.5f, 0.09f, rng);
            break;
        case 3:  // backfire x2
            dv_audio_synth_noise(buffer, n, 0.0f, bp, 260.0f, 1.2f, 0.5f, 0.09f, rng);
            dv_audio_synth_noise(buffer, n, 0.07f, bp, 320.0f, 1.2f, 0.35f, 0.07f, rng);
            break;
        case 4:  // blow-off
            dv_audio_synth_noise(buffer, n, 0.0f, hp, 2200.0f, synth_db_to_gain(0.7f), 0.12f, 0.35f, rng);
            break;
        case 5:  // beep
            dv_audio_synth_tone(buffer, n, 0.0f, square, 660.0f, 0.0f, 0.12f, 0.18f);
            break;
        case 6:  // go
            dv_audio_synth_tone(buffer, n, 0.0f, square, 1320.0f, 0.0f, 0.12f, 0.5f);
            break;
        case 7:  // checkpoint good
            dv_audio_synth_tone(buffer, n, 0.0f, tri, 880.0f, 0.0f, 0.12f, 0.18f);
            dv_audio_synth_tone(buffer, n, 0.09f, tri, 1320.0f, 0.0f, 0.12f, 0.3f);
            break;
        case 8:  // checkpoint bad
            dv_audio_synth_tone(buffer, n, 0.0f, tri, 740.0f, 0.0f, 0.12f, 0.18f);
            dv_audio_synth_tone(buffer, n, 0.09f, tri, 988.0f, 0.0f, 0.12f, 0.3f);
            break;
        case 9: {  // fanfare
            static const f32 notes[4] = {784.0f, 988.0f, 1175.0f, 1568.0f};
            // The notes are staggered by 0.1 s each, so the fourth starts at sample 14400.
            for (u32 k = 0; k < 4; ++k)
                dv_audio_synth_tone(buffer, n, 0.1f * (f32)k, tri, notes[k], 0.0f, 0.13f, 0.35f);
            break;
        }
        case 10: {  // finish podium: a rising arpeggio, then a held chord over the root an octave down
            static const f32 arpeggio[4] = {523.3f, 659.3f, 784.0f, 1046.5f};
            static const f32 starts[4] = {0.0f, 0.12f, 0.24f, 0.36f};
            for (u32 k = 0; k < 4; ++k)
                dv_audio_synth_tone(buffer, n, starts[k], tri, arpeggio[k], 0.0f, 0.1f, 0.35f);
            dv_audio_synth_tone(buffer, n, 0.5f, sine, 523.3f, 0.0f, 0.09f, 1.1f);
            dv_audio_synth_tone(buffer, n, 0.5f, sine, 659.3f, 0.0f, 0.09f, 1.1f);
            dv_audio_synth_tone(buffer, n, 0.5f, sine, 784.0f, 0.0f, 0.09f, 1.1f);
            dv_audio_synth_tone(buffer, n, 0.5f, sine, 261.6f, 0.0f, 0.1f, 1.1f);
            break;
        }
        case 11:  // finish
            dv_audio_synth_tone(buffer, n, 0.0f, sine, 392.0f, 0.0f, 0.12f, 0.3f);
            dv_audio_synth_tone(buffer, n, 0.16f, sine, 523.3f, 0.0f, 0.12f, 0.9f);
            dv_audio_synth_tone(buffer, n, 0.16f, tri, 659.3f, 0.0f, 0.05f, 0.9f);
            break;
        default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// The engine

void dv_engine_synth_reset(DvEngineSynth* s) {
    // Zeroing clears phases, filter states, gains and turbo targets before the start values below
    // are set.
    memset(s, 0, sizeof *s);
    rng_init(&s->rng, 3976858896u);
    s->tone_q = synth_db_to_gain(3.0f);
    s->skid_q = synth_db_to_gain(0.7f);
    s->freq = 440.0f;
    s->tone_cutoff = 350.0f;
    s->hiss_cutoff = 350.0f;
    s->whine_freq = 440.0f;
    s->skid_cutoff = 520.0f;
    s->wind_cutoff = 500.0f;
    // Each target equals its live value, so the first render has nothing to glide from.
    s->target_freq = s->freq;
    s->target_tone_cutoff = s->tone_cutoff;
    s->target_hiss_cutoff = s->hiss_cutoff;
    s->target_whine_freq = s->whine_freq;
    s->target_skid_cutoff = s->skid_cutoff;
    s->target_wind_cutoff = s->wind_cutoff;
}

static f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The live values are eased only in dv_engine_synth_render. This function writes targets, plus the
// turbo level, which it eases here by dt.
f32 dv_engine_synth_targets(DvAudio* audio, const DvCar* car, b32 present, f32 dt) {
    DvEngineSynth* s = &audio->synth;
    // Frequencies and cutoffs keep their last targets, only gains head to silence. turbo_level is
    // not touched and no blow-off is returned.
    if (!present) {
        s->target_hiss_gain = 0.0f;
        s->target_whine_gain = 0.0f;
        s->target_tone_gain = 0.0f;
        s->target_wind_gain = 0.0f;
        s->target_skid_gain = 0.0f;
        return 0.0f;
    }
    const f32 r = clampf(car->engine_load, 0.0f, 1.05f);
    const f32 p = car->shown_throttle;
    s->target_freq = 243.33334f * r + 31.666668f;
    s->target_tone_cutoff = 900.0f * r + 260.0f + 2200.0f * p;
    s->target_tone_gain = 0.1f * p + 0.08f + 0.06f * r;
    s->target_hiss_cutoff = 2600.0f * r + 800.0f;
    s->target_hiss_gain = 0.05f * p * r;

    // Turbo: spools up with revs under throttle; letting go while spooled vents the blow-off.
    const f32 x = clampf((r - 0.35f) * 1.818182f, 0.0f, 1.0f);
    const f32 y = (3.0f - 2.0f * x) * x * x * p;
    // Tested against the level before this frame's easing. The level is returned on each frame the
    // condition holds.
    const f32 blow_off = audio->turbo_level > 0.55f && y < 0.1f ? audio->turbo_level : 0.0f;
    // The level rises slowly (1.8 per second) and falls faster (6 per second). At dt = 1/60 a
    // rising step covers 3% of the gap, and min(1, k dt) keeps a long frame from overshooting.
    const f32 k = y > audio->turbo_level ? 1.8f : 6.0f;
    audio->turbo_level += fminf(1.0f, k * dt) * (y - audio->turbo_level);
    s->target_whine_freq = 2400.0f * audio->turbo_level + 1800.0f;
    s->target_whine_gain = 0.012f * audio->turbo_level;

    f32 load = 0.0f;
    for (u32 i = 0; i < 4; ++i)
        if (car->probes[i].contact) load += fabsf(car->probes[i].dust);
    load *= 1.2f;
    // o ramps over load 1 to 100. At o = 1 the skid gain is 0.2, and the cutoff tops out at 780 Hz
    // once load reaches 160.
    const f32 o = clampf((load - 1.0f) * 0.01010101f, 0.0f, 1.0f);
    s->target_skid_gain = (0.6f - 0.4f * o) * o * o;
    s->target_skid_cutoff = 3.0f * fminf(fmaxf(load, 0.0f), 160.0f) + 300.0f;

    // w ramps over speed 8 to 50 m/s. At w = 0 the wind is silent at 350 Hz; at w = 1 it plays at
    // gain 0.12 and cutoff 1050 Hz.
    const f32 w = clampf((car->speed - 8.0f) * 0.023809524f, 0.0f, 1.0f);
    s->target_wind_cutoff = (2100.0f - 1400.0f * w) * w * w + 350.0f;
    s->target_wind_gain = (3.0f - 2.0f * w) * w * w * w * w * (0.36f - 0.24f * w);
    return blow_off;
}

// tanh as the kit's saturator computes it, without its bias term: the body's drive is unbiased, and
// the saturator would spend a second exponential a sample on tanh(0).
static f32 engine_tanh(f32 x) {
    // Clamped because expf(2x) overflows to infinity for large x, and infinity over infinity would
    // give NaN. Past 9 the result already rounds to ±1 in f32.
    if (x > 9.0f) return 1.0f;
    if (x < -9.0f) return -1.0f;
    const f32 e = expf(2.0f * x);
    return (e - 1.0f) / (e + 1.0f);
}

void dv_engine_synth_render(DvEngineSynth* s, f32* out, u32 n) {
    const u32 rate = DV_SYNTH_RATE;
    // The record keeps only the filters' states; their coefficients are set at the first sample of
    // every call and every 16 samples after it.
    SynthSvf svf[4] = {};
    // Only the two integrator states are restored. Coefficients come from synth_svf_set at i = 0,
    // before any tick.
    for (u32 k = 0; k < 4; ++k) {
        svf[k].ic1eq = s->svf[k][0];
        svf[k].ic2eq = s->svf[k][1];
    }
    for (u32 i = 0; i < n; ++i) {
        // Cutoffs ease once every 16 samples, and the filter coefficients are recomputed right
        // after. Gains and pitches below ease every sample. Because i restarts at 0 each call, how
        // a frame is split into calls shifts the 16-sample blocks.
        if ((i & 15u) == 0) {
            s->tone_cutoff += 0.008298695f * (s->target_tone_cutoff - s->tone_cutoff);
            s->hiss_cutoff += 0.0066444874f * (s->target_hiss_cutoff - s->hiss_cutoff);
            s->skid_cutoff += 0.0055401325f * (s->target_skid_cutoff - s->skid_cutoff);
            s->wind_cutoff += 0.003327787f * (s->target_wind_cutoff - s->wind_cutoff);
            synth_svf_set(&svf[0], rate, SYNTH_SVF_LOWPASS, s->tone_cutoff, s->tone_q);
            synth_svf_set(&svf[1], rate, SYNTH_SVF_BANDPASS, s->hiss_cutoff, 0.8f);
            synth_svf_set(&svf[2], rate, SYNTH_SVF_LOWPASS, s->skid_cutoff, s->skid_q);
            synth_svf_set(&svf[3], rate, SYNTH_SVF_BANDPASS, s->wind_cutoff, 0.5f);
        }
        s->tone_gain += 0.00041657686f * (s->target_tone_gain - s->tone_gain);
        s->hiss_gain += 0.00041657686f * (s->target_hiss_gain - s->hiss_gain);
        s->whine_freq += 0.00041657686f * (s->target_whine_freq - s->whine_freq);
        s->whine_gain += 0.0002603531f * (s->target_whine_gain - s->whine_gain);
        s->skid_gain += 0.00034713745f * (s->target_skid_gain - s->skid_gain);
        s->wind_gain += 0.00020831823f * (s->target_wind_gain - s->wind_gain);
        s->freq += 0.0010411143f * (s->target_freq - s->freq);

        const f32 f = s->freq;
        f32 a = 0.35f * synth_osc_blep(&s->phase_square, rate, f * 0.5f, SYNTH_WAVE_SQUARE) +
                0.5f * synth_osc_blep(&s->phase_saw, rate, f, SYNTH_WAVE_SAW) +
                0.25f * synth_osc_blep(&s->phase_saw2, rate, 1.00824f * f, SYNTH_WAVE_SAW);
        // The clamp bounds the mix before the 2.5x drive, so the saturator's input stays within
        // ±2.5.
        a = clampf(a, -1.0f, 1.0f);
        const f32 d = engine_tanh(2.5f * a);
        // The sub-sine at a quarter of the pitch scales the saturated body between about 0.405 and
        // 1.014.
        const f32 body = (0.304071f * synth_osc(&s->phase_sub, rate, f * 0.25f, SYNTH_WAVE_SINE) + 0.70949894f) * d;
        const f32 tone = synth_svf_tick(&svf[0], body) * s->tone_gain;
        // Hiss, skid and wind each take their own draw from the record's generator, in this fixed
        // order every sample.
        const f32 hiss = synth_svf_tick(&svf[1], rng_range(&s->rng, -1.0f, 1.0f)) * s->hiss_gain;
        const f32 whine = synth_osc(&s->phase_whine, rate, s->whine_freq, SYNTH_WAVE_SINE) * s->whine_gain;
        const f32 skid = synth_svf_tick(&svf[2], rng_range(&s->rng, -1.0f, 1.0f)) * s->skid_gain;
        const f32 wind = synth_svf_tick(&svf[3], rng_range(&s->rng, -1.0f, 1.0f)) * s->wind_gain;
        out[i] = wind + skid + whine + hiss + tone;
    }
    // Filter states go back to the record so the next call continues without a jump.
    for (u32 k = 0; k < 4; ++k) {
        s->svf[k][0] = svf[k].ic1eq;
        s->svf[k][1] = svf[k].ic2eq;
    }
}
