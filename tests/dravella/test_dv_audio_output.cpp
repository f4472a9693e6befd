// Output limiter, level report and capture: the master-bus effect on its own, and the game-driven
// mix of a whole game audio record writing the capture file.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "dv_audio_test_support.h"
#include "dravella/dravella.h"
#include "engine/audio/audio_synth.h"
#include "engine/ecs/ecs_query.h"

// A limiter record with its ring, as dv_audio_create sets it up.
struct LimiterRig {
    std::vector<f32> ring = std::vector<f32>(2 * DV_AUDIO_LIMITER_RING, 0.0f);
    DvAudioOutput out = {};
    LimiterRig() {
        out.ring = ring.data();
        out.makeup = exp2f(1.047653f);
    }
    // Runs `frames` of a constant stereo value in blocks of 480; returns the last output frame's left sample.
    f32 run(f32 value, u32 frames, u32 rate = 48000) {
        std::vector<f32> block(960);
        f32 last = 0.0f;
        for (u32 done = 0; done < frames; done += 480) {
            std::fill(block.begin(), block.end(), value);
            dv_audio_output_limiter(&out, block.data(), 480, rate);
            last = block[958];
        }
        return last;
    }
};

TEST(DvAudioOutput, LookAheadLengthFollowsTheRate) {
    struct Case {
        u32 rate;
        u32 frames;
    };
    const Case cases[] = {{48000, 288}, {44100, 265}, {22050, 132}, {8000, 48}, {100, 1}, {192000, 1023}};
    for (const Case& c : cases) {
        LimiterRig r;
        f32 block[4] = {0.5f, 0.5f, 0.5f, 0.5f};
        dv_audio_output_limiter(&r.out, block, 2, c.rate);
        EXPECT_EQ(r.out.ring_frames, c.frames) << c.rate;
        EXPECT_EQ(r.out.rate, c.rate);
        EXPECT_NEAR(r.out.attack, 1.0f - expf(-333.33334f / c.rate), 1e-7f);
    }
    // The output is the input delayed by the look-ahead: an impulse comes out 288 frames later.
    LimiterRig r;
    std::vector<f32> block(2 * 480, 0.0f);
    block[0] = block[1] = 0.001f;
    dv_audio_output_limiter(&r.out, block.data(), 480, 48000);
    for (u32 i = 0; i < 480; ++i) EXPECT_EQ(block[2 * i] != 0.0f, i == 288) << i;
}

TEST(DvAudioOutput, FullScaleSettlesAtMinus10Point51Decibels) {
    LimiterRig r;
    const f32 last = r.run(1.0f, 48000);
    EXPECT_NEAR(r.out.gain_db, -10.51f, 0.01f);
    EXPECT_NEAR(last, 0.616f, 0.002f);
    EXPECT_LT(r.out.min_gain_db, -10.5f);
    // A loud signal above the knee is held at level / 4 - 10.5 dB.
    LimiterRig loud;
    loud.run(4.0f, 48000);  // +12.04 dBFS
    EXPECT_NEAR(loud.out.gain_db, 12.0412f / 4.0f - 10.5f - 12.0412f, 0.02f);
}

// The limiter frame by frame, as written out step by step: the reference the block-wise limiter
// (pairs of smoothing steps composed, runs of ring frames, sub-blocks) must follow.
struct LimiterReference {
    std::vector<f32> ring = std::vector<f32>(2 * DV_AUDIO_LIMITER_RING, 0.0f);
    u32 ring_frames = 288, pos = 0;
    f32 attack = 1.0f - expf(-333.33334f / 48000.0f), release = 1.0f - expf(-4.0f / 48000.0f);
    f32 gain_db = 0.0f, makeup = exp2f(1.047653f), peak = 0.0f, min_gain_db = 0.0f;
    void run(f32* s, u32 frames) {
        for (u32 i = 0; i < frames; ++i) {
            const f32 x = fmaxf(fabsf(s[2 * i]), fabsf(s[2 * i + 1]));
            f32 target = 0.0f;
            if (x > 1e-6f) {
                const f32 l = log2f(x), level = 6.0206f * l, k = 12.0412f * l;
                const f32 out = k < -58.0f ? level
                                : k > 2.0f ? 1.50515f * l - 10.5f
                                           : level - (0.4530953f * l * l + 4.364935f * l + 10.512501f);
                target = out - level;
            }
            gain_db += (gain_db > target ? attack : release) * (target - gain_db);
            const f32 g = exp2f(gain_db * 0.1660964f) * makeup;
            f32* slot = &ring[2 * pos];
            const f32 l = g * slot[0], r = g * slot[1];
            slot[0] = s[2 * i];
            slot[1] = s[2 * i + 1];
            if (++pos >= ring_frames) pos = 0;
            s[2 * i] = l;
            s[2 * i + 1] = r;
            peak = fmaxf(peak, fmaxf(fabsf(l), fabsf(r)));
            min_gain_db = fminf(min_gain_db, gain_db);
        }
    }
};

// Signals that move the gain every way (a level jumping across the knee every frame, so attack
// and release alternate; a swell; bursts and silence), in blocks of odd and even lengths, one
// frame, and more than a sub-block and the look-ahead: the output and the meter follow the
// frame-by-frame reference.
TEST(DvAudioOutput, BlocksFollowTheFrameByFrameLimiter) {
    struct Case {
        const char* name;
        u32 block;
    };
    const Case cases[] = {{"one frame", 1}, {"three frames", 3}, {"257 frames", 257}, {"480 frames", 480}, {"1000 frames", 1000}};
    for (const Case& c : cases) {
        LimiterRig rig;
        LimiterReference ref;
        const u32 total = 4800;
        std::vector<f32> input(2 * total);
        for (u32 i = 0; i < total; ++i) {
            const f32 t = (f32)i / 48000.0f;
            f32 v;
            if (i < 1200) v = (i & 1) ? 1.5f : 0.02f;                            // alternating across the knee
            else if (i < 2400) v = (0.2f + 0.9f * sinf(40.0f * t)) * sinf(2000.0f * t);  // a swell
            else if (i < 3600) v = (i / 100) % 2 ? 0.0f : 0.9f;                  // bursts and silence
            else v = 3.0f * sinf(500.0f * t);                                    // far above the knee
            input[2 * i] = v;
            input[2 * i + 1] = -0.5f * v;
        }
        std::vector<f32> ours = input, theirs = input;
        for (u32 at = 0; at < total; at += c.block) {
            const u32 n = std::min(c.block, total - at);
            dv_audio_output_limiter(&rig.out, ours.data() + 2 * at, n, 48000);
            ref.run(theirs.data() + 2 * at, n);
        }
        for (u32 i = 0; i < 2 * total; ++i)
            ASSERT_NEAR(ours[i], theirs[i], 1e-4f * (1.0f + fabsf(theirs[i]))) << c.name << " sample " << i;
        EXPECT_NEAR(rig.out.gain_db, ref.gain_db, 1e-3f) << c.name;
        EXPECT_NEAR(rig.out.min_gain_db, ref.min_gain_db, 1e-3f) << c.name;
        EXPECT_NEAR(rig.out.peak, ref.peak, 1e-4f) << c.name;
        EXPECT_EQ(rig.out.frames, (u64)total) << c.name;
    }
}

TEST(DvAudioOutput, QuietSignalsPassWithTheMakeUpGainOnly) {
    LimiterRig r;
    const f32 in = 0.01f;  // -40 dBFS
    const f32 last = r.run(in, 9600);
    EXPECT_NEAR(r.out.gain_db, 0.0f, 1e-4f);
    EXPECT_NEAR(20.0f * log10f(last / in), 6.31f, 0.01f);
}

TEST(DvAudioOutput, LevelReportAfterOneSecond) {
    DvAudio* audio = (DvAudio*)calloc(1, sizeof(DvAudio));
    std::vector<f32> ring(2 * DV_AUDIO_LIMITER_RING);
    audio->output.ring = ring.data();
    audio->output.makeup = exp2f(1.047653f);
    // Nothing processed, then silence: -180 dBFS for both.
    dv_audio_level_report(audio, 1.0f);
    EXPECT_EQ(audio->meter_rms_db, -180.0f);
    EXPECT_EQ(audio->meter_peak_db, -180.0f);
    std::vector<f32> block(960, 0.0f);
    for (u32 i = 0; i < 100; ++i) dv_audio_output_limiter(&audio->output, block.data(), 480, 48000);
    dv_audio_level_report(audio, 0.5f);
    EXPECT_EQ(audio->output.frames, 48000u);  // not a second yet: nothing reported or reset
    dv_audio_level_report(audio, 0.5f);
    EXPECT_EQ(audio->meter_rms_db, -180.0f);
    EXPECT_EQ(audio->meter_peak_db, -180.0f);
    EXPECT_EQ(audio->output.frames, 0u);
    EXPECT_EQ(audio->meter_elapsed, 0.0f);
    // A steady -40 dBFS tone through the make-up gain reports about -33.7 dBFS.
    for (u32 i = 0; i < 100; ++i) {
        std::fill(block.begin(), block.end(), 0.01f);
        dv_audio_output_limiter(&audio->output, block.data(), 480, 48000);
    }
    dv_audio_level_report(audio, 1.0f);
    EXPECT_NEAR(audio->meter_peak_db, -40.0f + 6.31f, 0.02f);
    EXPECT_LT(audio->meter_rms_db, audio->meter_peak_db);
    EXPECT_NEAR(audio->meter_compression_db, 0.0f, 1e-4f);
    free(audio);
}

TEST(DvAudioOutput, TwoSecondCaptureWritesTheWavFile) {
    DvAudioRig r;
    DvAudioOutput* o = &r.audio->output;
    ASSERT_TRUE(dv_audio_capture_start(r.audio, 2.0f));
    EXPECT_EQ(o->capture_total, 192000u);
    EXPECT_FALSE(dv_audio_capture_start(r.audio, 3.0f));  // one runs
    // Samples are clamped to [-1, 1], scaled by 32767 and truncated toward zero.
    std::vector<f32> block(960, 0.0f);
    block[0] = 1.5f, block[1] = -0.5f;
    for (u32 i = 0; i < 201; ++i) {
        std::vector<f32> b = block;
        dv_audio_output_limiter(o, b.data(), 480, 48000);
        if (i == 0) {
            ASSERT_EQ(o->capture_written, 960u);
        }
    }
    EXPECT_EQ(o->capture_written, 192000u);  // the extra block wrote nothing
    dv_audio_capture_finish(r.audio);
    EXPECT_EQ(o->capture_samples, nullptr);
    EXPECT_EQ(o->capture_index, 1u);
    Bytes file = read_file_bytes("out/audio-capture-1.wav");
    ASSERT_EQ(file.size(), 384044u);
    AudioWavDesc wav;
    ASSERT_TRUE(audio_wav_parse(file.data(), (u32)file.size(), &wav));
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_EQ(wav.sample_rate, 48000u);
    EXPECT_EQ(wav.byte_rate, 192000u);
    EXPECT_EQ(wav.block_align, 4u);
    EXPECT_EQ(wav.bits_per_sample, 16u);
    // The next capture takes the next number.
    ASSERT_TRUE(dv_audio_capture_start(r.audio, 0.2f));  // clamped to 1 s
    EXPECT_EQ(o->capture_total, 96000u);
    dv_audio_capture_finish(r.audio);  // not full: nothing written
    EXPECT_NE(o->capture_samples, nullptr);
    for (u32 i = 0; i < 100; ++i) {
        std::vector<f32> b = block;
        dv_audio_output_limiter(o, b.data(), 480, 48000);
    }
    dv_audio_capture_finish(r.audio);
    EXPECT_EQ(read_file_bytes("out/audio-capture-2.wav").size(), 192044u);
}

TEST(DvAudioOutput, TapValuesAreClampedAndTruncated) {
    LimiterRig r;
    std::vector<i16> capture(10);
    r.out.capture_samples = capture.data();
    r.out.capture_total = 10;
    // Gain held at 1 and a look-ahead of one frame: the output is the input one frame late.
    r.out.rate = 48000;
    r.out.ring_frames = 1;
    r.out.makeup = 1.0f;
    r.out.attack = r.out.release = 0.0f;
    f32 block[12] = {1.5f, -1.5f, 0.5f, -0.5f, 0.99999f, -0.00001f, -0.7f, 0.7f, 0.25f, 0.25f, 0.1f, 0.1f};
    dv_audio_output_limiter(&r.out, block, 6, 48000);
    const i16 expected[10] = {0, 0, 32767, -32767, 16383, -16383, 32766, 0, -22936, 22936};
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(capture[i], expected[i]) << i;
    EXPECT_EQ(r.out.capture_written, 10u);  // full: the last frame is not written
}

TEST(DvAudioOutput, AWavThatCannotBeWrittenIsDroppedWithOneError) {
    DvAudioRig r;
    write_file_bytes("out", "not a folder", 12);
    ASSERT_TRUE(dv_audio_capture_start(r.audio, 1.0f));
    r.audio->output.capture_written = r.audio->output.capture_total;
    LogCapture log;
    dv_audio_capture_finish(r.audio);
    EXPECT_TRUE(log.has("dv_audio", "Could not write audio recording: out/audio-capture-1.wav"));
    EXPECT_EQ(r.audio->output.capture_samples, nullptr);
    EXPECT_EQ(r.audio->output.capture_index, 1u);
    EXPECT_TRUE(dv_audio_capture_start(r.audio, 1.0f));  // a new one may start
}

// Two seconds of the game-driven mix: a looped tone, cues started on given frames, 800 frames a
// game frame at 60 frames a second through dv_audio_capture_mix; returns the capture file.
static Bytes dv_game_driven_capture() {
    DvAudioRig r;
    DvAudio* audio = r.audio;
    audio->fixed_mix_frames = 800;
    std::vector<i16> tone(4800);
    f32 phase = 0.0f;
    for (i16& s : tone) s = (i16)(12000.0f * synth_osc(&phase, 48000, 440.0f, SYNTH_WAVE_SAW));
    AudioWavDesc d = {};
    d.channels = 1;
    d.sample_rate = 48000;
    d.bits_per_sample = 16;
    d.data = tone.data();
    d.data_size = (u32)tone.size() * 2;
    d.frames = (u32)tone.size();
    const AudioSourceHandle source = audio_source_from_pcm(&audio->mixer, &d, &audio->heap);
    audio->shot_sources[DV_CUE_GO] = source;
    AudioPlayParams loop = dv_audio_params(AUDIO_BUS_MUSIC, 0.8f, 0.5f, 1);
    audio_play(&audio->mixer, source, &loop);
    EXPECT_TRUE(dv_audio_capture_start(audio, 2.0f));
    DvClock clock = {1.0f / 60.0f, 0.0f, 0};
    EcsIter it = {};
    it.singletons[0] = audio;
    it.singletons[1] = &audio->mixer;
    it.singletons[2] = r.assets;
    it.singletons[3] = &clock;
    for (u32 f = 0; f < 120; ++f) {
        if (f % 25 == 3) dv_audio_play(audio, DV_CUE_GO, 1.0f, 0);
        if (f % 40 == 7) dv_audio_play(audio, DV_CUE_BEEP, 0.9f, 0);
        dv_audio_capture_mix(&it);
    }
    EXPECT_EQ(audio->output.capture_written, 192000u);
    dv_audio_capture_finish(audio);
    return read_file_bytes("out/audio-capture-1.wav");
}

TEST(DvAudioOutput, TwoGameDrivenCapturesOfTheSameTwoSecondsAreByteEqual) {
    const Bytes a = dv_game_driven_capture();
    const Bytes b = dv_game_driven_capture();
    ASSERT_EQ(a.size(), 384044u);
    EXPECT_TRUE(a == b);
    u32 loud = 0;
    for (size_t i = 44; i + 1 < a.size(); i += 2) loud += abs((i16)(a[i] | a[i + 1] << 8)) > 1000;
    EXPECT_GT(loud, 10000u);  // the mix is not silent
}
