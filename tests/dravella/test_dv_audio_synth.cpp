// The procedural fallback: one-shot cue buffers and their voices, the engine synthesiser's targets,
// the turbo blow-off and the streamed render.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

#include "dravella/dv_audio.h"
#include "dravella/dv_audio_synth.h"

namespace {

// DvAudio is a large plain record: zeroed on the heap, as the game allocates it.
struct ZeroedAudio {
    std::unique_ptr<u8[]> bytes{new u8[sizeof(DvAudio)]()};
    DvAudio* get() { return (DvAudio*)bytes.get(); }
};

std::vector<f32> render_cue(u32 cue, u32 seed) {
    std::vector<f32> buffer(dv_audio_synth_cue_frames(cue), 0.0f);
    Rng rng;
    rng_init(&rng, seed);
    dv_audio_synth_cue(cue, buffer.data(), (u32)buffer.size(), &rng);
    return buffer;
}

f32 peak_of(const std::vector<f32>& v, size_t from, size_t to) {
    f32 peak = 0.0f;
    for (size_t i = from; i < to && i < v.size(); ++i) peak = fmaxf(peak, fabsf(v[i]));
    return peak;
}

}  // namespace

TEST(DvAudioSynth, CueBuffersAreTheLengthInSinglePrecisionPlusOne) {
    struct Case {
        u32 cue;
        u32 frames;
        u32 variants;
    } cases[] = {
        {0, 16993, 3}, {1, 14641, 3}, {2, 4561, 3},  {3, 6961, 3},   {4, 17041, 3},  {5, 8833, 1},  {6, 24193, 1},
        {7, 18913, 1}, {8, 18913, 1}, {9, 31393, 1}, {10, 76993, 1}, {11, 51073, 1}, {12, 0, 0},    {39, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dv_audio_synth_cue_frames(c.cue), c.frames) << "cue " << c.cue;
        EXPECT_EQ(dv_audio_synth_cue_variants(c.cue), c.variants) << "cue " << c.cue;
    }
}

TEST(DvAudioSynth, BeepToneEndsOneSampleBeforeTheBuffer) {
    // The tone lasts the 0.18 s decay plus the 4 ms attack: 8,832 samples of an 8,833-sample buffer.
    const std::vector<f32> beep = render_cue(5, 1);
    ASSERT_EQ(beep.size(), 8833u);
    EXPECT_NE(beep[8831], 0.0f);
    EXPECT_EQ(beep[8832], 0.0f);
    EXPECT_NEAR(peak_of(beep, 0, beep.size()), 0.12f, 0.004f);
    // The envelope ends at -80 dB of full scale, not at the peak.
    EXPECT_LT(peak_of(beep, 8700, 8832), 2e-4f);
}

TEST(DvAudioSynth, FinishPodiumChordStartsAtHalfASecondAndFillsTheBuffer) {
    const std::vector<f32> podium = render_cue(10, 1);
    ASSERT_EQ(podium.size(), 76993u);
    EXPECT_NE(podium[76991], 0.0f);
    EXPECT_EQ(podium[76992], 0.0f);

    // One chord voice alone: from sample 24,000 for 52,992 samples.
    std::vector<f32> chord(76993, 0.0f);
    dv_audio_synth_tone(chord.data(), (u32)chord.size(), 0.5f, 0, 261.6f, 0.0f, 0.1f, 1.1f);
    EXPECT_EQ(chord[23999], 0.0f);
    EXPECT_NE(chord[24000], 0.0f);
    EXPECT_NE(chord[76991], 0.0f);
    EXPECT_EQ(chord[76992], 0.0f);
}

TEST(DvAudioSynth, VoicesStopAtTheBufferEnd) {
    // A voice longer than its buffer is cut, one starting past the end adds nothing.
    std::vector<f32> buffer(1000 + 16, 0.0f);
    dv_audio_synth_tone(buffer.data(), 1000, 0.0f, 2, 440.0f, 0.0f, 0.5f, 1.0f);
    Rng rng;
    dv_audio_synth_noise(buffer.data(), 1000, 0.0f, 0, 800.0f, 1.0f, 0.5f, 1.0f, rng_init(&rng, 7));
    for (u32 i = 1000; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0.0f) << i;
    std::vector<f32> late(100, 0.0f);
    dv_audio_synth_tone(late.data(), 100, 0.5f, 0, 440.0f, 0.0f, 0.5f, 0.1f);
    EXPECT_EQ(peak_of(late, 0, late.size()), 0.0f);
}

TEST(DvAudioSynth, NoiseVariantsDifferAndRepeatFromTheSameSeed) {
    // The variants of a cue are rendered one after another from one generator: each draws new noise.
    std::vector<f32> variants[3];
    Rng rng;
    rng_init(&rng, 2114587920u);
    for (std::vector<f32>& v : variants) {
        v.assign(dv_audio_synth_cue_frames(2), 0.0f);
        dv_audio_synth_cue(2, v.data(), (u32)v.size(), &rng);
    }
    EXPECT_NE(variants[0], variants[1]);
    EXPECT_NE(variants[1], variants[2]);
    EXPECT_EQ(render_cue(2, 2114587920u), variants[0]);
    EXPECT_GT(peak_of(variants[0], 0, variants[0].size()), 0.01f);
}

TEST(DvAudioSynth, UnknownCuesAddNothing) {
    std::vector<f32> buffer(4800, 0.0f);
    Rng rng;
    rng_init(&rng, 1);
    for (u32 cue : {12u, 13u, 100u}) dv_audio_synth_cue(cue, buffer.data(), (u32)buffer.size(), &rng);
    EXPECT_EQ(peak_of(buffer, 0, buffer.size()), 0.0f);
    Rng fresh;
    EXPECT_EQ(rng_next_u32(&rng), rng_next_u32(rng_init(&fresh, 1)));  // and drew no noise
}

TEST(DvAudioSynth, EngineFrequencyFollowsTheRevLevel) {
    struct Case {
        f32 load;
        f32 freq;
    } cases[] = {{1.05f, 287.17f}, {0.0f, 31.67f}, {3.0f, 287.17f}, {-1.0f, 31.67f}, {0.5f, 153.33f}};
    for (const Case& c : cases) {
        ZeroedAudio audio;
        dv_engine_synth_reset(&audio.get()->synth);
        DvCar car = {};
        car.engine_load = c.load;
        dv_engine_synth_targets(audio.get(), &car, 1, 1.0f / 60.0f);
        EXPECT_NEAR(audio.get()->synth.target_freq, c.freq, 0.005f) << "load " << c.load;
    }
}

TEST(DvAudioSynth, BlowOffPlaysWhileTheTurboVents) {
    // Off the throttle with the turbo spooled: one blow-off a frame while the level is above 0.55.
    ZeroedAudio audio;
    DvAudio* a = audio.get();
    dv_engine_synth_reset(&a->synth);
    DvCar car = {};
    car.engine_load = 1.0f;  // shown_throttle 0: the turbo's drive is 0
    a->turbo_level = 1.0f;
    std::vector<f32> plays;
    for (u32 frame = 0; frame < 30; ++frame) {
        const f32 volume = dv_engine_synth_targets(a, &car, 1, 1.0f / 60.0f);
        if (volume > 0.0f) plays.push_back(volume);
    }
    const f32 expected[] = {1.0f, 0.9f, 0.81f, 0.729f, 0.6561f, 0.59049f};
    ASSERT_EQ(plays.size(), 6u);
    for (u32 i = 0; i < 6; ++i) EXPECT_NEAR(plays[i], expected[i], 1e-4f) << i;

    for (f32 level : {0.55f, 0.3f}) {
        a->turbo_level = level;
        for (u32 frame = 0; frame < 10; ++frame) EXPECT_EQ(dv_engine_synth_targets(a, &car, 1, 1.0f / 60.0f), 0.0f) << level;
    }
}

TEST(DvAudioSynth, TurboSpoolsUpSlowlyAndWhinesWithIt) {
    ZeroedAudio audio;
    DvAudio* a = audio.get();
    dv_engine_synth_reset(&a->synth);
    DvCar car = {};
    car.engine_load = 1.0f;
    car.shown_throttle = 1.0f;
    EXPECT_EQ(dv_engine_synth_targets(a, &car, 1, 0.1f), 0.0f);
    EXPECT_NEAR(a->turbo_level, 0.18f, 1e-5f);  // rate 1.8 toward 1 over 0.1 s
    EXPECT_NEAR(a->synth.target_whine_freq, 1800.0f + 2400.0f * 0.18f, 0.01f);
    EXPECT_NEAR(a->synth.target_whine_gain, 0.012f * 0.18f, 1e-6f);
    // A long frame moves at most the whole way.
    dv_engine_synth_targets(a, &car, 1, 5.0f);
    EXPECT_EQ(a->turbo_level, 1.0f);
}

TEST(DvAudioSynth, WithoutAPlayerEveryGainAimsAtSilence) {
    ZeroedAudio audio;
    DvAudio* a = audio.get();
    dv_engine_synth_reset(&a->synth);
    DvCar car = {};
    car.engine_load = 1.0f;
    car.shown_throttle = 1.0f;
    car.speed = 80.0f;
    for (u32 i = 0; i < 4; ++i) car.probes[i] = DvHoverProbe{1, 0, 60.0f, 1, {}, 1.0f};
    dv_engine_synth_targets(a, &car, 1, 1.0f / 60.0f);
    const DvEngineSynth& s = a->synth;
    EXPECT_GT(s.target_tone_gain, 0.0f);
    EXPECT_GT(s.target_hiss_gain, 0.0f);
    EXPECT_GT(s.target_skid_gain, 0.0f);
    EXPECT_GT(s.target_wind_gain, 0.0f);
    EXPECT_EQ(dv_engine_synth_targets(a, &car, 0, 1.0f / 60.0f), 0.0f);
    EXPECT_EQ(s.target_tone_gain, 0.0f);
    EXPECT_EQ(s.target_hiss_gain, 0.0f);
    EXPECT_EQ(s.target_whine_gain, 0.0f);
    EXPECT_EQ(s.target_skid_gain, 0.0f);
    EXPECT_EQ(s.target_wind_gain, 0.0f);
}

TEST(DvAudioSynth, SkidAndWindFollowGroundedDustAndSpeed) {
    // Skid load 1.2 x the dust of the probes in contact; wind from 8 m/s up to 50 m/s.
    struct Case {
        f32 dust;
        u32 contacts;
        f32 speed;
        f32 skid_gain, skid_cutoff, wind_gain, wind_cutoff;
    } cases[] = {
        {0.0f, 4, 5.0f, 0.0f, 300.0f, 0.0f, 350.0f},
        {30.0f, 0, 8.0f, 0.0f, 300.0f, 0.0f, 350.0f},                 // airborne: no probe in contact
        {25.0f, 4, 50.0f, 0.2f, 660.0f, 0.12f, 1050.0f},             // load 120: o = 1
        {10.0f, 2, 29.0f, 0.0273687f, 372.0f, 0.03f, 700.0f},        // load 24, w = 0.5
    };
    for (const Case& c : cases) {
        ZeroedAudio audio;
        dv_engine_synth_reset(&audio.get()->synth);
        DvCar car = {};
        car.speed = c.speed;
        for (u32 i = 0; i < 4; ++i) car.probes[i].dust = c.dust, car.probes[i].contact = i < c.contacts;
        dv_engine_synth_targets(audio.get(), &car, 1, 1.0f / 60.0f);
        const DvEngineSynth& s = audio.get()->synth;
        EXPECT_NEAR(s.target_skid_gain, c.skid_gain, 1e-5f) << c.dust << " " << c.contacts;
        EXPECT_NEAR(s.target_skid_cutoff, c.skid_cutoff, 0.01f) << c.dust << " " << c.contacts;
        EXPECT_NEAR(s.target_wind_gain, c.wind_gain, 1e-5f) << c.speed;
        EXPECT_NEAR(s.target_wind_cutoff, c.wind_cutoff, 0.01f) << c.speed;
    }
}

TEST(DvAudioSynth, EngineRenderIsSilentAtRestAndSettlesOnItsTargets) {
    ZeroedAudio audio;
    DvAudio* a = audio.get();
    dv_engine_synth_reset(&a->synth);
    EXPECT_NEAR(a->synth.tone_q, 1.4125f, 1e-4f);
    EXPECT_NEAR(a->synth.skid_q, 1.0839f, 1e-4f);
    std::vector<f32> out(4800, 1.0f);
    dv_engine_synth_render(&a->synth, out.data(), (u32)out.size());
    EXPECT_EQ(peak_of(out, 0, out.size()), 0.0f);  // every gain starts at 0

    DvCar car = {};
    car.engine_load = 1.05f;
    car.shown_throttle = 1.0f;
    dv_engine_synth_targets(a, &car, 1, 1.0f / 60.0f);
    out.assign(48000, 0.0f);
    dv_engine_synth_render(&a->synth, out.data(), (u32)out.size());
    // The per-sample easing stops within a few hundredths of a hertz (single-precision steps).
    EXPECT_NEAR(a->synth.freq, 287.17f, 0.02f);
    EXPECT_NEAR(a->synth.tone_gain, 0.243f, 1e-4f);
    EXPECT_NEAR(a->synth.tone_cutoff, 3405.0f, 0.5f);
    f32 sum = 0.0f;
    for (f32 v : out) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v * v;
    }
    EXPECT_GT(sqrtf(sum / (f32)out.size()), 0.01f);
    EXPECT_LT(peak_of(out, 0, out.size()), 1.0f);
}

TEST(DvAudioSynth, EngineRenderInPiecesEqualsOneGo) {
    // The stream is topped up a few hundred samples at a time: blocks on the 16-sample grid must
    // give exactly the samples of one long call (filter states and phases carry over).
    DvCar car = {};
    car.engine_load = 0.8f;
    car.shown_throttle = 0.7f;
    car.speed = 40.0f;
    for (u32 i = 0; i < 4; ++i) car.probes[i] = DvHoverProbe{1, 0, 40.0f, 1, {}, 1.0f};
    ZeroedAudio one, pieces;
    for (DvAudio* a : {one.get(), pieces.get()}) {
        dv_engine_synth_reset(&a->synth);
        dv_engine_synth_targets(a, &car, 1, 1.0f / 60.0f);
    }
    std::vector<f32> whole(4000), split(4000);
    dv_engine_synth_render(&one.get()->synth, whole.data(), 4000);
    u32 at = 0;
    for (u32 n : {800u, 16u, 1184u, 2000u}) {
        dv_engine_synth_render(&pieces.get()->synth, split.data() + at, n);
        at += n;
    }
    ASSERT_EQ(at, 4000u);
    EXPECT_EQ(whole, split);
}

TEST(DvAudioSynth, ToneGlidesExponentially) {
    // The landing's 90 -> 38 Hz sine over 0.35 s turns 0.35 x 52 / ln(90 / 38) = 21.1 cycles (a
    // linear glide would turn 22.4), then holds 38 Hz for the last 4 ms.
    std::vector<f32> tone(17000, 0.0f);
    dv_audio_synth_tone(tone.data(), (u32)tone.size(), 0.0f, 0, 90.0f, 38.0f, 0.5f, 0.35f);
    u32 cycles = 0;
    for (size_t i = 1; i < tone.size(); ++i)
        if (tone[i - 1] < 0.0f && tone[i] >= 0.0f) ++cycles;
    EXPECT_EQ(cycles, 21u);
    // Without an end frequency the pitch holds: 0.354 s of 100 Hz.
    std::vector<f32> held(17000, 0.0f);
    dv_audio_synth_tone(held.data(), (u32)held.size(), 0.0f, 0, 100.0f, 0.0f, 0.5f, 0.35f);
    cycles = 0;
    for (size_t i = 1; i < held.size(); ++i)
        if (held[i - 1] < 0.0f && held[i] >= 0.0f) ++cycles;
    EXPECT_EQ(cycles, 35u);
}
