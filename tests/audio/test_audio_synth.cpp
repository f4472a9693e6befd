// Synthesis helpers: the worked values of each block.
#include <math.h>

#include "audio_test_support.h"
#include "engine/audio/audio_synth.h"

namespace {

TEST(AudioSynth, PolyBlepAndBlamp) {
    // At phase 0 with an increment of 0.01, the correction is -0.5.
    EXPECT_FLOAT_EQ(synth_poly_blep(0.0f, 0.01f), -0.5f);
    EXPECT_NEAR(synth_poly_blep(0.995f, 0.01f), 0.125f, 1e-5);
    // Away from the edges of the period, both corrections are 0.
    EXPECT_EQ(synth_poly_blep(0.5f, 0.01f), 0.0f);
    EXPECT_NEAR(synth_poly_blamp(0.0f, 0.01f), 1.0f / 6.0f, 1e-6);
    EXPECT_EQ(synth_poly_blamp(0.5f, 0.01f), 0.0f);
}

TEST(AudioSynth, BandLimitedOscillator) {
    f32 phase = 0.24f;
    EXPECT_EQ(synth_osc_blep(&phase, 48000, 480.0f, SYNTH_WAVE_SQUARE), 1.0f);  // t = 0.25, far from the edges
    phase = 0.74f;
    EXPECT_EQ(synth_osc_blep(&phase, 48000, 480.0f, SYNTH_WAVE_SQUARE), -1.0f);
    phase = 0.0f;
    // 480 / 48000 advances the phase by 0.01.
    synth_osc_blep(&phase, 0, 480.0f, SYNTH_WAVE_SINE);  // rate 0 runs at 48000
    EXPECT_FLOAT_EQ(phase, 0.01f);
    phase = 0.0f;
    // 40000 is limited to 48000 / 4 = 12000, which advances the phase by 0.25.
    synth_osc_blep(&phase, 48000, 40000.0f, SYNTH_WAVE_SAW);  // limited to rate / 4
    EXPECT_FLOAT_EQ(phase, 0.25f);
    phase = 0.5f;
    synth_osc_blep(&phase, 48000, -100.0f, SYNTH_WAVE_SAW);  // a negative frequency stands still
    EXPECT_EQ(phase, 0.5f);
    // A NaN phase comes back as 0 and does not advance in that call.
    phase = NAN;
    synth_osc_blep(&phase, 48000, 100.0f, SYNTH_WAVE_SAW);
    EXPECT_EQ(phase, 0.0f);
    phase = 0.0f;
    f32 first = synth_osc_blep(&phase, 48000, 480.0f, SYNTH_WAVE_TRIANGLE);
    EXPECT_NEAR(first, 1.0f - 4.0f * 0.01f, 0.02f);  // starts near +1
}

TEST(AudioSynth, PlainOscillatorWraps) {
    f32 phase = 0.9f;
    // 0.9 + 30 / 100 = 1.2 wraps to 0.2, and the saw is read at the new phase: 2 * 0.2 - 1 = -0.6.
    EXPECT_FLOAT_EQ(synth_osc(&phase, 100, 30.0f, SYNTH_WAVE_SAW), 2.0f * 0.2f - 1.0f);
    EXPECT_NEAR(phase, 0.2f, 1e-6);
    phase = 0.1f;
    // 0.1 - 0.3 wraps up to 0.8, which lies in the square's low half.
    EXPECT_EQ(synth_osc(&phase, 100, -30.0f, SYNTH_WAVE_SQUARE), -1.0f);
    EXPECT_NEAR(phase, 0.8f, 1e-6);
}

TEST(AudioSynth, StateVariableFilter) {
    SynthSvf silent = {};
    // A zeroed filter that was never set outputs 0.
    EXPECT_EQ(synth_svf_tick(&silent, 1.0f), 0.0f);
    SynthSvf lp = {};
    synth_svf_set(&lp, 48000, SYNTH_SVF_LOWPASS, 1000.0f, 0.7071f);
    f32 y = 0;
    for (int i = 0; i < 4800; ++i) y = synth_svf_tick(&lp, 1.0f);
    EXPECT_NEAR(y, 1.0f, 1e-3);  // passes DC
    SynthSvf hp = {};
    synth_svf_set(&hp, 48000, SYNTH_SVF_HIGHPASS, 1000.0f, 0.7071f);
    for (int i = 0; i < 4800; ++i) y = synth_svf_tick(&hp, 1.0f);
    EXPECT_NEAR(y, 0.0f, 1e-3);  // blocks DC
    SynthSvf clamp = {};
    // A cutoff of 30000 is clamped to 23520 (0.49 of 48000), and a q of 0 is raised to 0.001. The
    // coefficients therefore match those of the second filter.
    synth_svf_set(&clamp, 48000, SYNTH_SVF_BANDPASS, 30000.0f, 0.0f);
    SynthSvf expect = {};
    synth_svf_set(&expect, 48000, SYNTH_SVF_BANDPASS, 23520.0f, 0.001f);
    EXPECT_EQ(clamp.a1, expect.a1);
    EXPECT_EQ(clamp.m1, expect.m1);
}

TEST(AudioSynth, SaturateGlideAndDecibels) {
    EXPECT_EQ(synth_saturate(0.0f, 4.0f, 0.3f), 0.0f);
    EXPECT_EQ(synth_saturate(10.0f, 1.0f, 0.0f), 1.0f);
    // The midpoint is geometric: sqrt(100 * 400) = 200.
    EXPECT_NEAR(synth_exp_lerp(100.0f, 400.0f, 0.5f), 200.0f, 1e-3);
    // From 0, the midpoint is the linear one, 200.
    EXPECT_NEAR(synth_exp_lerp(0.0f, 400.0f, 0.5f), 200.0f, 1e-6);
    // 10^(-6 / 20) is about 0.501.
    EXPECT_NEAR(synth_db_to_gain(-6.0f), 0.501f, 0.001f);
}

TEST(AudioSynth, FloatToSixteenBits) {
    const f32 in[] = {0.5f, -0.5f, 2.0f, -2.0f, 1.0f, -1.0f, 0.0f, NAN};
    // Each value is scaled by 32768 and clamped to ±32767, so the range is symmetric; NaN comes
    // out as -32767.
    const i16 want[] = {16384, -16384, 32767, -32767, 32767, -32767, 0, -32767};
    i16 out[8];
    audio_f32_to_s16(in, 8, out);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

}  // namespace
