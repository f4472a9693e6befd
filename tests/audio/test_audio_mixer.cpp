// The mixer: voices and stealing, stops, seeks, gains and placement, the shaper, selection and
// culling, streams, end fades, QOA voices (also damaged ones) and the checks on created sources.
#include <math.h>

#include <chrono>

#include "audio_mixer_rig.h"

namespace {

// The float value of a 16384 sample, 16384 / 32768 = 0.5, which is the level that r.constant(...,
// 16384) sources play at.
const f32 k_half = 16384.0f / 32768.0f;
// The gain on each side at pan 0: the pan angle is pan * pi / 4 + pi / 4 (see the resampling
// test), so pan 0 gives cos(pi / 4) = sin(pi / 4) = 0.7071.
const f32 k_equal_power = 0.70710678f;

// A null params pointer gives every default shown here, and the voice takes its own reference on
// the source.
TEST(AudioMixer, PlayTakesDefaults) {
    MixerRig r;
    AudioSourceHandle s = r.constant(100, 16384);
    AudioVoiceHandle h = audio_play(&r.m, s, nullptr);
    AudioVoice* v = audio_voice_get(&r.m, h);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->volume, 1.0f);
    EXPECT_EQ(v->pitch, 1.0f);
    EXPECT_EQ(v->bus, (u32)AUDIO_BUS_MASTER);
    EXPECT_FALSE(v->loop);
    EXPECT_FALSE(v->is_protected);
    EXPECT_EQ(v->cull, (u32)AUDIO_CULL_HOLD);
    EXPECT_EQ(v->min_distance, 5.0f);
    EXPECT_EQ(v->max_distance, 100.0f);
    // Position and step are 32.32 fixed point in source frames. 1 << 32 is one source frame per
    // output frame, because the constant source and the mixer both run at 44100.
    EXPECT_EQ(v->step, 1ull << 32);
    // Two references: the rig's handle and the new voice.
    EXPECT_EQ(r.m.sources.records[0].refcount, 2);
}

TEST(AudioMixer, AFullPoolStealsTheOldestUnprotectedVoice) {
    // The first field sets a voice pool of two, so the third play below must steal.
    AudioInitDesc desc = {2, 0, 0, 0};
    MixerRig r(&desc);
    AudioSourceHandle s = r.constant(100, 16384);
    AudioVoiceHandle a = audio_play(&r.m, s, nullptr);
    AudioVoiceHandle b = audio_play(&r.m, s, nullptr);
    // The pool is full and none of the voices is protected, so a, the oldest, is stolen and its
    // reference on the source goes with it.
    AudioVoiceHandle c = audio_play(&r.m, s, nullptr);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, a));
    EXPECT_TRUE(audio_voice_is_playing(&r.m, b));
    EXPECT_TRUE(audio_voice_is_playing(&r.m, c));
    // The rig's reference plus b and c; the stolen voice's reference is gone.
    EXPECT_EQ(r.m.sources.records[0].refcount, 3);

    AudioPlayParams keep = {};
    keep.is_protected = 1;
    audio_voice_release(&r.m, b);
    audio_voice_release(&r.m, c);
    ASSERT_NE(audio_play(&r.m, s, &keep), 0u);
    ASSERT_NE(audio_play(&r.m, s, &keep), 0u);
    LogCapture log;
    // Both slots now hold protected voices, so there is nothing to steal. The play returns 0 with
    // a log line and takes no reference, which keeps the count at 3 (the rig plus the two
    // protected voices).
    EXPECT_EQ(audio_play(&r.m, s, &keep), 0u);
    EXPECT_TRUE(log.has("engine", "audio: voice pool full, all protected"));
    EXPECT_EQ(r.m.sources.records[0].refcount, 3);
}

TEST(AudioMixer, StealingTheLastReferenceOfTheSameSourceKeepsIt) {
    AudioInitDesc desc = {1, 0, 0, 0};
    MixerRig r(&desc);
    AudioSourceHandle s = r.constant(100, 16384);
    AudioVoiceHandle a = audio_play(&r.m, s, nullptr);
    audio_source_release(&r.m, s);  // the voice holds the last reference
    // With a one-voice pool, a is stolen to play the same source. The steal must not free the
    // source while b still needs it.
    AudioVoiceHandle b = audio_play(&r.m, s, nullptr);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, a));
    ASSERT_TRUE(audio_voice_is_playing(&r.m, b));
    // The source record is still alive and still answers with its rate.
    EXPECT_EQ(audio_source_sample_rate(&r.m, s), 44100u);
    audio_mix(&r.m, 0.01f, 64);
    // b plays the source at half level through the pan-0 gain.
    EXPECT_NEAR(r.master(63, 0), k_half * k_equal_power, 1e-5);
}

TEST(AudioMixer, StopOfZeroSecondsEndsAfterOneBlock) {
    MixerRig r;
    AudioPlayParams loop = {};
    loop.loop = 1;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(100, 16384), &loop);
    audio_mix(&r.m, 0.01f, 64);
    // A zero-second stop does not cut the voice at once. It stays playing until the next block,
    // which ramps the gain to 0.
    audio_voice_stop(&r.m, h, 0);
    EXPECT_TRUE(audio_voice_is_playing(&r.m, h));
    audio_mix(&r.m, 0.01f, 64);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, h));
    // The ramp adds (target - start) / frames once per frame, counting from the first frame. With
    // a target of 0 over 64 frames, frame 0 holds 63/64 of the gain and frame 63 holds 0.
    EXPECT_NEAR(r.master(0, 0), k_half * k_equal_power * 63 / 64, 1e-5);  // ramping down over the block
    EXPECT_NEAR(r.master(63, 0), 0.0f, 1e-6);
}

TEST(AudioMixer, PausingHoldsAndResumingCancelsAStop) {
    MixerRig r;
    AudioPlayParams loop = {};
    loop.loop = 1;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(100, 16384), &loop);
    // A pause with no fade. The test mixes two blocks before checking the state.
    audio_voice_set_paused(&r.m, h, 1, 0);
    audio_mix(&r.m, 0.01f, 32);
    audio_mix(&r.m, 0.01f, 32);
    AudioVoice* v = audio_voice_get(&r.m, h);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->state, (u32)AUDIO_VOICE_PAUSED);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, h));
    // Mixing while paused must leave the position exactly where it is.
    u64 held = v->position;
    audio_mix(&r.m, 0.01f, 32);
    EXPECT_EQ(audio_voice_get(&r.m, h)->position, held);
    // A one-second stop is pending when the voice is unpaused. Resuming clears it, so the block
    // ends at full gain instead of fading.
    audio_voice_stop(&r.m, h, 1.0f);
    audio_voice_set_paused(&r.m, h, 0, 0);
    audio_mix(&r.m, 0.01f, 32);
    EXPECT_EQ(audio_voice_get(&r.m, h)->state, (u32)AUDIO_VOICE_PLAYING);
    EXPECT_NEAR(r.master(31, 0), k_half * k_equal_power, 1e-5);
}

TEST(AudioMixer, SeekOfAFreshVoice) {
    MixerRig r;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(100000, 16384), nullptr);
    // 1.5 s at the source's 44100 Hz is 66150 frames. The seek sets both the fixed-point position
    // and the rendered-frame count.
    audio_voice_seek(&r.m, h, 1.5f);
    AudioVoice* v = audio_voice_get(&r.m, h);
    EXPECT_EQ(v->position, 66150ull << 32);
    EXPECT_EQ(v->frames_rendered, 66150u);
    EXPECT_EQ(v->gain_l, 0.0f);  // ramps in from silence
    EXPECT_EQ(v->gain_r, 0.0f);
    // 10 s is 441000 frames, which lies past the 100000-frame clip, so the position clamps to the
    // last frame, index 99999.
    audio_voice_seek(&r.m, h, 10.0f);
    EXPECT_EQ(v->position, 99999ull << 32);  // past the end: the last frame
}

TEST(AudioMixer, PanZeroGivesEqualPowerOnBothSides) {
    MixerRig r;
    AudioPlayParams loop = {};
    loop.loop = 1;
    audio_play(&r.m, r.constant(100, 16384), &loop);
    audio_mix(&r.m, 0.01f, 32);
    // A fresh voice starts at its target gains, so every frame of the first block is already at
    // the equal-power level.
    for (u32 i = 0; i < 32; ++i) {
        ASSERT_NEAR(r.master(i, 0), 0.70710678f * k_half, 1e-6) << i;
        ASSERT_NEAR(r.master(i, 1), 0.70710678f * k_half, 1e-6) << i;
    }
    f32 x = 0.70710678f * k_half;
    // The shaper maps x to 0.95 * (0.87x - 0.1x^3) below its knee. For x = 0.3536 that is 0.95 *
    // (0.3076 - 0.0044), about 0.2880.
    EXPECT_NEAR(r.m.output[0], 0.95f * (0.87f * x - 0.1f * x * x * x), 1e-6);
}

TEST(AudioMixer, ResampledStereoFollowsTheCubic) {
    MixerRig r;
    std::vector<i16> samples(2 * 3000);
    // The values span -15000 to 14999. The unsigned subtraction wraps, and the i16 cast brings it
    // back to the negative value.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i16)((i * 7919) % 30000 - 15000);
    AudioPlayParams p = {};
    p.pan = 0.3f;
    audio_play(&r.m, r.pcm(2, 48000, samples), &p);
    // Pan 0.3 gives an angle of 0.3 * pi / 4 + pi / 4, about 1.021 rad, so the left gain is cos,
    // about 0.522, and the right gain is sin, about 0.853.
    f32 angle = 0.3f * 3.14159265358979f / 4 + 3.14159265358979f / 4;
    u64 position = 0;
    // A 48000 Hz source mixed at 44100 steps 48000 / 44100, about 1.088 source frames, per output
    // frame.
    u64 step = (u64)(48000.0 / 44100.0 * 4294967296.0);
    for (u32 block = 0; block < 3; ++block) {
        audio_mix(&r.m, 0.01f, 900);
        for (u32 j = 0; j < 900; ++j, position += step) {
            // The whole source frame the cubic is centred on.
            i32 k = (i32)(position >> 32);
            // The low 32 bits of the position, as a fraction in [0, 1).
            f32 t = (f32)(u32)position * (1.0f / 4294967296.0f);
            f32 want_l = k < 3000 ? cosf(angle) * audio_sample_pcm16(samples.data(), 2, 3000, k, t, 0, 0) : r.master(j, 0);
            f32 want_r = k < 3000 ? sinf(angle) * audio_sample_pcm16(samples.data(), 2, 3000, k, t, 1, 0) : r.master(j, 1);
            // The comparison is exact, so the mixer must compute the same gain times the same
            // audio_sample_pcm16 result.
            ASSERT_EQ(r.master(j, 0), want_l) << block << " " << j;
            ASSERT_EQ(r.master(j, 1), want_r) << block << " " << j;
        }
    }
}

TEST(AudioMixer, SpatialVoiceTwentyAhead) {
    MixerRig r;
    AudioPlayParams p = {};
    p.spatial = 1;
    // The source sits 20 units ahead on the listener's axis, between min_distance 5 and
    // max_distance 100.
    p.position[2] = -20;  // the listener looks down -z
    p.atten = AUDIO_ATTEN_INVERSE;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(1000, 16384), &p);
    audio_mix(&r.m, 0.01f, 16);
    AudioVoice* v = audio_voice_get(&r.m, h);
    // The inverse model gives 0.2 at 20 units.
    EXPECT_NEAR(v->attenuation, 0.2f, 1e-6);
    // The source is straight ahead, so both sides get the same target, 0.12.
    EXPECT_NEAR(v->target_l, 0.12f, 1e-6);
    EXPECT_NEAR(v->target_r, 0.12f, 1e-6);
    // At the listener: full gain both sides; beyond max_distance: silent.
    p.position[2] = 0;
    AudioVoiceHandle at = audio_play(&r.m, r.constant(1000, 16384), &p);
    p.position[2] = -150;
    AudioVoiceHandle far = audio_play(&r.m, r.constant(1000, 16384), &p);
    audio_mix(&r.m, 0.01f, 16);
    // A source at distance 0 gets a target of 1 rather than the equal-power 0.7071.
    EXPECT_NEAR(audio_voice_get(&r.m, at)->target_l, 1.0f, 1e-6);
    // 150 units lies beyond max_distance 100, so the target is 0.
    EXPECT_NEAR(audio_voice_get(&r.m, far)->target_r, 0.0f, 1e-6);
}

// The constant that fill_master writes, so the shaper sees a known input.
struct ShaperValue {
    f32 value;
};
// A bus effect that overwrites every interleaved sample (frames * 2) with the chosen value,
// whatever the voices mixed.
void fill_master(void* user, f32* buffer, u32 frames, u32) {
    for (u32 i = 0; i < frames * 2; ++i) buffer[i] = ((ShaperValue*)user)->value;
}

TEST(AudioMixer, ShaperCurve) {
    MixerRig r;
    struct Case {
        f32 in, out;
    } cases[] = {{0.5f, 0.401375f}, {1.65f, 0.95f * 0.9862875f}, {3.0f, 0.95f * 0.9862875f}, {-3.0f, -0.95f * 0.9862875f}, {0, 0}};
    for (const Case& c : cases) {
        ShaperValue v = {c.in};
        audio_set_bus_effect(&r.m, AUDIO_BUS_MASTER, fill_master, &v);
        audio_mix(&r.m, 0.01f, 8);
        // Index 5 is the right sample of frame 2 of the interleaved output.
        EXPECT_NEAR(r.m.output[5], c.out, 1e-6) << c.in;
    }
    // Five cases of 8 frames each are written, including the zero input, even though no voice
    // plays.
    EXPECT_EQ(r.m.frames_written, 5u * 8);  // an effect alone makes a block worth writing
}

TEST(AudioMixer, NothingToPlayWritesNothing) {
    MixerRig r;
    // A zero-frame mix returns before mixer time advances.
    audio_mix(&r.m, 0.01f, 0);
    EXPECT_EQ(r.m.time, 0.0);
    audio_mix(&r.m, 0.01f, 128);
    // The 128 frames count as mixed, but with no voice and no effect nothing goes to the output.
    EXPECT_EQ(r.m.frames_mixed, 128u);
    EXPECT_EQ(r.m.frames_written, 0u);
    EXPECT_EQ(os_audio_writable_frames(), 8192);
}

TEST(AudioMixer, TheQuietestOfThirtyThreeIsCulled) {
    struct Case {
        u32 cull;
        bool equal_volumes;
    } cases[] = {{AUDIO_CULL_STOP, false}, {AUDIO_CULL_KEEP_TIME, false}, {AUDIO_CULL_HOLD, true}};
    for (const Case& c : cases) {
        MixerRig r;
        AudioSourceHandle s = r.constant(10000, 1000);
        std::vector<AudioVoiceHandle> voices;
        for (u32 i = 0; i < 33; ++i) {
            AudioPlayParams p = {};
            // (i + 7) % 33 is 0 at i = 26, so voice 26 gets the lowest volume, 0.1. The others run
            // from 0.11 to 0.42.
            p.volume = c.equal_volumes ? 0.5f : 0.1f + 0.01f * (f32)((i + 7) % 33);  // voice 26 is the quietest
            p.cull = c.cull;
            voices.push_back(audio_play(&r.m, s, &p));
        }
        // With equal volumes, voice 32, the last one created, is the one left out.
        u32 quiet = c.equal_volumes ? 32 : 26;  // on a tie the newest loses
        audio_mix(&r.m, 0.01f, 100);
        for (u32 i = 0; i < 33; ++i) {
            AudioVoice* v = audio_voice_get(&r.m, voices[i]);
            ASSERT_NE(v, nullptr);
            if (i != quiet) {
                // Every other voice was mixed and advanced exactly 100 frames at one frame per
                // output frame.
                ASSERT_EQ(v->position, 100ull << 32) << i;
            }
        }
        AudioVoice* q = audio_voice_get(&r.m, voices[quiet]);
        if (c.cull == AUDIO_CULL_STOP) {
            // AUDIO_CULL_STOP puts the culled voice into its stop, and the next block frees it.
            EXPECT_EQ(q->state, (u32)AUDIO_VOICE_STOPPING);
            audio_mix(&r.m, 0.01f, 100);
            EXPECT_EQ(audio_voice_get(&r.m, voices[quiet]), nullptr);
        } else if (c.cull == AUDIO_CULL_KEEP_TIME) {
            // AUDIO_CULL_KEEP_TIME advances a culled voice as if it had been heard.
            EXPECT_EQ(q->position, 100ull << 32);
            EXPECT_EQ(q->frames_rendered, 100u);
        } else {
            // AUDIO_CULL_HOLD leaves a culled voice at its start.
            EXPECT_EQ(q->position, 0u);
        }
    }
}

TEST(AudioMixer, AStreamPlaysWhatIsQueuedThenWaits) {
    MixerRig r;
    AudioStreamDesc d = {44100, 2, 0, 4000, 0, nullptr};
    AudioSourceHandle s = audio_source_stream(&r.m, &d);
    std::vector<i16> ten(20, 16384);
    // 40 bytes are 10 frames of stereo 16-bit samples.
    audio_stream_write(&r.m, s, ten.data(), 40);
    ASSERT_EQ(audio_stream_queued_frames(&r.m, s), 10u);
    AudioVoiceHandle h = audio_play(&r.m, s, nullptr);
    audio_mix(&r.m, 0.01f, 128);
    for (u32 i = 0; i < 10; ++i) ASSERT_NEAR(r.master(i, 1), k_half * k_equal_power, 1e-6) << i;
    // Once the queue runs dry, the voice writes silence and waits instead of ending.
    for (u32 i = 10; i < 128; ++i) ASSERT_EQ(r.master(i, 0), 0.0f) << i;
    EXPECT_EQ(audio_stream_queued_frames(&r.m, s), 0u);
    // A stream voice reads from the queue, so its own position does not move.
    EXPECT_EQ(audio_voice_get(&r.m, h)->position, 0u);
    audio_stream_write(&r.m, s, ten.data(), 40);  // resumes where it waited
    audio_mix(&r.m, 0.01f, 4);
    EXPECT_NEAR(r.master(0, 0), k_half * k_equal_power, 1e-6);
    // The new block of 4 frames uses 4 of the 10 newly queued frames.
    EXPECT_EQ(audio_stream_queued_frames(&r.m, s), 6u);
}

TEST(AudioMixer, AFastStreamVoiceConsumesNoMoreThanIsQueued) {
    MixerRig r;
    AudioStreamDesc d = {44100, 2, 0, 4000, 0, nullptr};
    AudioSourceHandle s = audio_source_stream(&r.m, &d);
    std::vector<i16> ten(20, 16384);
    audio_stream_write(&r.m, s, ten.data(), 40);
    AudioPlayParams p = {};
    // The pitch and the 44100 rate give a step of 3 frames.
    p.pitch = 3;  // reads frames 0, 3, 6 and 9, and steps to 12
    audio_play(&r.m, s, &p);
    audio_mix(&r.m, 0.01f, 8);
    EXPECT_EQ(audio_stream_queued_frames(&r.m, s), 0u);
    // Free space is the capacity less the queued bytes less one 4-byte frame: 4000 - 0 - 4.
    EXPECT_EQ(audio_stream_free_bytes(&r.m, s), 4000u - 4u);
    audio_stream_write(&r.m, s, ten.data(), 16);
    // The voice used only the 10 frames that were queued, not the 12 its step reached, so none of
    // the 4 new frames is skipped.
    EXPECT_EQ(audio_stream_queued_frames(&r.m, s), 4u);
}

TEST(AudioMixer, StreamRings) {
    MixerRig r;
    AudioStreamDesc latency = {48000, 2, 1, 0, 0.05f, nullptr};
    AudioSourceHandle a = audio_source_stream(&r.m, &latency);
    // A latency of 0.05 s at 48000 is 2400 frames. The ring holds twice that, 4800 frames of 4
    // bytes, which is 19200 bytes, plus one frame: 19204.
    EXPECT_EQ(audio_source_get(&r.m, a)->ring.capacity, 19204u);
    EXPECT_EQ(audio_source_get(&r.m, a)->max_queued_frames, 2400u);
    EXPECT_EQ(audio_stream_free_bytes(&r.m, a), 19200u);
    AudioStreamDesc bytes = {48000, 2, 0, 1001, 0, nullptr};
    AudioSourceHandle b = audio_source_stream(&r.m, &bytes);
    // The 1001 bytes asked for are rounded down to a whole number of 4-byte frames.
    EXPECT_EQ(audio_source_get(&r.m, b)->ring.capacity, 1000u);
    std::vector<u8> data(1000, 1);
    audio_stream_write(&r.m, b, data.data(), 400);
    EXPECT_EQ(audio_stream_queued_frames(&r.m, b), 100u);
    // 1000 - 400 - 4 = 596, with the same one-frame reserve as above.
    EXPECT_EQ(audio_stream_free_bytes(&r.m, b), 596u);
    AudioStreamDesc fresh = bytes;
    AudioSourceHandle c = audio_source_stream(&r.m, &fresh);
    audio_stream_write(&r.m, c, data.data(), 1000);
    EXPECT_EQ(audio_stream_queued_frames(&r.m, c), 249u);  // the last 996 bytes
    // Not streams, or dead: nothing.
    AudioSourceHandle p = r.constant(10, 1);
    // A source that is not a stream reports nothing queued.
    EXPECT_EQ(audio_stream_queued_frames(&r.m, p), 0u);
    // A null handle reports no free space.
    EXPECT_EQ(audio_stream_free_bytes(&r.m, 0), 0u);
    // A stream that falls behind drops its oldest frames beyond the latency.
    std::vector<u8> lots(19200, 0);
    // 19200 bytes fill the ring with 4800 frames, twice the 2400-frame latency.
    audio_stream_write(&r.m, a, lots.data(), 19200);
    audio_play(&r.m, a, nullptr);
    audio_mix(&r.m, 0.01f, 100);
    // After the block, the queue is trimmed back to max_queued_frames.
    EXPECT_EQ(audio_stream_queued_frames(&r.m, a), 2400u);
    // 100 output frames at 48000 / 44100 consume 108 source frames.
    EXPECT_EQ(audio_source_get(&r.m, a)->dropped_frames, 4800u - 108u - 2400u);
}

TEST(AudioMixer, ExhaustedDataFadesOutAndReleases) {
    MixerRig r;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(10, 16384), nullptr);
    // The clip has 10 frames, so a 256-frame block runs past its end.
    audio_mix(&r.m, 0.01f, 256);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, h));
    // From the last sample the tail decays by 0.94 a frame.
    EXPECT_NEAR(r.master(10, 0), k_half * k_equal_power, 1e-5);
    EXPECT_NEAR(r.master(11, 0), k_half * k_equal_power * 0.94f, 1e-5);
    // 0.3536 * 0.94^120 is about 0.0002 at frame 130.
    EXPECT_LT(fabsf(r.master(130, 0)), 0.001f);
    EXPECT_EQ(r.m.voices.count, 0u);
    // The freed voice gave back its reference, leaving only the rig's reference.
    EXPECT_EQ(r.m.sources.records[0].refcount, 1);
}

TEST(AudioMixer, LoopingWrapsBelowTheClipLength) {
    MixerRig r;
    AudioPlayParams p = {};
    p.loop = 1;
    p.pitch = 7.5f;  // several clip lengths per frame
    AudioVoiceHandle h = audio_play(&r.m, r.constant(3, 100), &p);
    audio_mix(&r.m, 0.01f, 5);
    AudioVoice* v = audio_voice_get(&r.m, h);
    ASSERT_NE(v, nullptr);
    // A step of 7.5 frames over a 3-frame clip crosses the loop point more than once in a single
    // frame. The position must be brought back below the clip length each time.
    EXPECT_LT(v->position, 3ull << 32);
}

TEST(AudioMixer, BusesOutsideTheRangeAreTheMaster) {
    MixerRig r;
    LogCapture log;
    AudioPlayParams p = {};
    p.bus = 7;
    AudioVoiceHandle h = audio_play(&r.m, r.constant(10, 1), &p);
    audio_play(&r.m, r.constant(10, 1), &p);
    // Bus 9 is also out of range and moves the master's target instead.
    audio_set_bus_volume(&r.m, 9, 0.5f);
    EXPECT_EQ(audio_voice_get(&r.m, h)->bus, (u32)AUDIO_BUS_MASTER);
    EXPECT_EQ(r.m.bus_target[AUDIO_BUS_MASTER], 0.5f);
    // The two plays on bus 7 and the volume call on bus 9 give one log line between them.
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("engine", "audio_bus_index: bus 7 does not exist (0 to 4); the master bus is used"));
}

TEST(AudioMixer, BusFadeRunsOnMixerTime) {
    MixerRig r;
    audio_bus_fade(&r.m, AUDIO_BUS_MUSIC, 0.0f, 1.0f);
    // The fade follows the seconds passed to audio_mix, not the frame count: 0.25 s of a 1 s fade
    // from 1 to 0 leaves 0.75.
    audio_mix(&r.m, 0.25f, 8);
    EXPECT_NEAR(r.m.bus_gain[AUDIO_BUS_MUSIC], 0.75f, 1e-6);
    // Passing the fade's end lands exactly on its target and switches the fade off.
    audio_mix(&r.m, 1.0f, 8);
    EXPECT_EQ(r.m.bus_gain[AUDIO_BUS_MUSIC], 0.0f);
    EXPECT_FALSE(r.m.bus_fade[AUDIO_BUS_MUSIC].active);
}

TEST(AudioMixer, QoaVoicePlaysTheDecodedSamples) {
    MixerRig r;
    Bytes image = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    Bytes decoded = read_file_bytes(audio_fixture_path("tone_stereo.s16"));
    const i16* expected = (const i16*)decoded.data();
    AudioSourceHandle s = audio_source_from_qoa(&r.m, image.data(), (u32)image.size());
    ASSERT_NE(s, 0u);
    AudioVoiceHandle h = audio_play(&r.m, s, nullptr);
    // Step 1 and fraction 0: the cubic gives the sample itself, across every frame boundary.
    for (u32 block = 0; block < 12; ++block) {
        audio_mix(&r.m, 0.01f, 1000);
        for (u32 i = 0; i < 1000; ++i) {
            u32 frame = block * 1000 + i;
            // The reference is the decoded 16-bit sample scaled by 1 / 32768 and by the pan-0
            // gain.
            ASSERT_NEAR(r.master(i, 0), expected[frame * 2] / 32768.0f * k_equal_power, 1e-6) << frame;
            ASSERT_NEAR(r.master(i, 1), expected[frame * 2 + 1] / 32768.0f * k_equal_power, 1e-6) << frame;
        }
    }
    // The 13th block runs past the clip's end, and its end fade leaves the voice stopped.
    audio_mix(&r.m, 0.01f, 1000);
    EXPECT_FALSE(audio_voice_is_playing(&r.m, h));
}

TEST(AudioMixer, ADamagedQoaClipEndsWhereItBreaks) {
    MixerRig r;
    Bytes image = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    // For stereo, the 8-byte file header is followed by a first frame of 8 + 16 * 2 + 8 * 256 * 2
    // = 4136 bytes. This offset is therefore the channel-count byte of frame 1's header.
    image[8 + 4136] = 1;  // the second frame claims one channel
    AudioSourceHandle s = audio_source_from_qoa(&r.m, image.data(), (u32)image.size());
    LogCapture log;
    AudioVoiceHandle h = audio_play(&r.m, s, nullptr);
    u32 blocks = 0;
    // The 20-block limit keeps the loop from running forever if the voice never stops.
    while (audio_voice_is_playing(&r.m, h) && blocks < 20) {
        audio_mix(&r.m, 0.01f, 1000);
        blocks++;
    }
    EXPECT_FALSE(audio_voice_is_playing(&r.m, h));
    // Five blocks cover 5000 frames, and the sixth holds the last 120 frames and the fade.
    EXPECT_EQ(blocks, 6u);  // 5120 frames, then the end fade
    // The failure is logged once, even though the voice keeps mixing after it.
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("engine", "audio_qoa_voice_ensure: QOA frame 1 of 3 cannot be decoded; the clip ends at sample 5120"));
}

TEST(AudioMixer, SourcesRefuseWhatCannotPlay) {
    MixerRig r;
    struct Case {
        const char* name;
        u16 channels;
        u32 frames;
        u32 data_size;
        const char* message;
    } cases[] = {
        {"no channels", 0, 10, 40, "audio_source_from_pcm: 0 channels x 10 frames of 16 bits need 0 bytes, the description holds 40"},
        {"short data", 2, 10, 39, "audio_source_from_pcm: 2 channels x 10 frames of 16 bits need 40 bytes, the description holds 39"},
    };
    std::vector<i16> data(100);
    for (const Case& c : cases) {
        LogCapture log;
        AudioWavDesc d = {};
        d.channels = c.channels;
        d.sample_rate = 44100;
        d.data = data.data();
        d.data_size = c.data_size;
        d.frames = c.frames;
        EXPECT_EQ(audio_source_from_pcm(&r.m, &d, &r.a), 0u) << c.name;
        EXPECT_TRUE(log.has("engine", c.message)) << c.name;
    }
    LogCapture log;
    // A null pointer counts as an empty payload, whatever size comes with it.
    EXPECT_EQ(audio_source_from_qoa(&r.m, nullptr, 10), 0u);
    EXPECT_TRUE(log.has("engine", "audio_source_from_qoa: empty qoa payload"));
    u8 junk[32] = {};
    // Bytes without the QOA header are refused.
    EXPECT_EQ(audio_source_from_qoa(&r.m, junk, sizeof junk), 0u);
    EXPECT_TRUE(log.has("engine", "audio_source_from_qoa: not a qoa stream"));
}

TEST(AudioMixer, AFullSourcePoolRefuses) {
    // The third field sets a source pool of one.
    AudioInitDesc desc = {0, 0, 1, 0};
    MixerRig r(&desc);
    ASSERT_NE(r.constant(10, 1), 0u);
    LogCapture log;
    EXPECT_EQ(r.constant(10, 1), 0u);
    AudioStreamDesc d = {44100, 2, 0, 400, 0, nullptr};
    // A stream takes a slot from the same source pool and is refused too.
    EXPECT_EQ(audio_source_stream(&r.m, &d), 0u);
    EXPECT_TRUE(log.has("engine", "audio: source pool full"));
}

}  // namespace

namespace {

// A well-formed QOA image: `full` frames of 5120 samples and a last frame of `tail` samples, every
// slice drawn from a fixed generator, so that the decoded samples vary.
Bytes qoa_image(u32 channels, u32 rate, u32 full, u32 tail) {
    Bytes out;
    // Writes the low `bytes` bytes of v, most significant first.
    auto put = [&out](u64 v, u32 bytes) {
        for (u32 i = bytes; i-- > 0;) out.push_back((u8)(v >> (8 * i)));
    };
    u32 samples = full * QOA_FRAME_SAMPLES + tail;
    put(0x716F6166, 4);  // "qoaf"
    // The file header's sample count per channel, over all frames.
    put(samples, 4);
    // A fixed seed, so every run builds the same image.
    u64 seed = 0x9E3779B97F4A7C15ull;
    for (u32 f = 0; f < full + (tail ? 1 : 0); ++f) {
        u32 n = f < full ? (u32)QOA_FRAME_SAMPLES : tail;
        // Slices of 20 samples, rounded up, so a tail of 1 sample still gets one slice.
        u32 slices = (n + 19) / 20;
        // Frame header: channels in 1 byte, rate in 3, samples in 2, and the frame's byte size in
        // 2.
        put(channels, 1);
        put(rate, 3);
        put(n, 2);
        // The size is 8 header bytes, 16 bytes of history and weights per channel, and 8 bytes per
        // slice per channel. For 8 channels and 256 slices that is 16520, which fits in the 2-byte
        // field.
        put(8 + 16 * channels + 8 * slices * channels, 2);
        for (u32 c = 0; c < channels; ++c) {
            put(0, 8);                                                        // history
            put((u64)(u16)(i16)-(1 << 13) << 16 | (u64)(u16)(1 << 14), 8);  // weights 0, 0, -1/2, 1
        }
        for (u32 s = 0; s < slices * channels; ++s) {
            // One step of a 64-bit linear congruential generator.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Each slice keeps its scale factor in the top 4 bits and 20 residuals of 3 bits each
            // in the low 60 bits.
            put((seed >> 4 & 0x0FFFFFFFFFFFFFFFull) | (u64)(4 + (seed >> 62)) << 60, 8);  // scale factors 4 to 7
        }
    }
    return out;
}

// A stereo PCM voice, block after block, against the cubic of audio_sample_pcm16 on every frame
// and the gain ramp from the last block's gains to this block's targets. The cases reach the
// clip's ends, loop across its start, step over more source frames in one block than are
// converted at a time, render odd frame counts, and mix through a bus.
TEST(AudioMixer, StereoVoiceBlocksFollowTheCubicAndTheRamp) {
    struct Case {
        const char* name;
        u32 frames;  // of the clip
        f32 pitch;
        b32 loop;
        u32 bus;
        u32 block;
        u32 blocks;
    };
    const Case cases[] = {
        {"one to one, odd blocks to near the end", 3000, 1.0f, 0, AUDIO_BUS_MASTER, 901, 3},
        {"fast, looping, several chunks a block", 2500, 3.7f, 1, AUDIO_BUS_SFX, 700, 4},
        {"slow, looping over a short clip", 10, 0.25f, 1, AUDIO_BUS_MUSIC, 65, 3},
        {"even block on a bus", 5000, 1.3f, 0, AUDIO_BUS_UI, 480, 5},
    };
    for (const Case& c : cases) {
        MixerRig r;
        std::vector<i16> samples(2 * c.frames);
        // The same wrapping pattern as in the resampling test, from -15000 to 14999.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i16)((i * 7919) % 30000 - 15000);
        AudioPlayParams p = {};
        p.pan = -0.4f;
        p.pitch = c.pitch;
        p.loop = c.loop;
        p.bus = c.bus;
        AudioVoiceHandle h = audio_play(&r.m, r.pcm(2, 48000, samples), &p);
        AudioVoice* v = audio_voice_get(&r.m, h);
        ASSERT_NE(v, nullptr) << c.name;
        // The test's own 32.32 position follows the voice's step and wraps at the clip length in
        // the same units.
        const u64 step = v->step, length = (u64)c.frames << 32;
        u64 position = 0;
        for (u32 b = 0; b < c.blocks; ++b) {
            // Lowering the volume by 0.2 per block changes the targets, so each block after the
            // first ramps.
            audio_voice_set_volume(&r.m, h, 1.0f - 0.2f * (f32)b);  // a ramp in every block after the first
            // The gains left by the previous block are where this block's ramp starts.
            const f32 g0l = v->gain_l, g0r = v->gain_r;
            audio_mix(&r.m, 0.01f, (i32)c.block);
            // The per-frame increment the mixer must add: the change over the block divided by its
            // frame count.
            const f32 dl = (v->target_l - g0l) / (f32)c.block, dr = (v->target_r - g0r) / (f32)c.block;
            for (u32 j = 0; j < c.block; ++j) {
                i32 k = (i32)(position >> 32);
                f32 t = (f32)(u32)position * (1.0f / 4294967296.0f);
                // Frame j has taken j + 1 steps, so the last frame lands exactly on the target.
                f32 count = (f32)(j + 1);
                f32 want_l = (g0l + dl * count) * audio_sample_pcm16(samples.data(), 2, (i32)c.frames, k, t, 0, c.loop);
                f32 want_r = (g0r + dr * count) * audio_sample_pcm16(samples.data(), 2, (i32)c.frames, k, t, 1, c.loop);
                ASSERT_NEAR(r.master(j, 0), want_l, 1e-6) << c.name << ": block " << b << " frame " << j;
                ASSERT_NEAR(r.master(j, 1), want_r, 1e-6) << c.name << ": block " << b << " frame " << j;
                position += step;
                if (c.loop)
                    while (position >= length) position -= length;
            }
            // After each block, the voice's fixed-point position must match the test's to the last
            // bit.
            ASSERT_EQ(v->position, position) << c.name << ": block " << b;
        }
    }
}

// The master bus samples as the effect saw them.
struct MasterSeen {
    std::vector<f32> samples;
};
// Copies the interleaved master buffer, frames * 2 samples, at the moment the effect runs.
void record_master(void* user, f32* buffer, u32 frames, u32) {
    ((MasterSeen*)user)->samples.assign(buffer, buffer + frames * 2);
}

// Buses 1 to 4 summed with their gains onto what master voices wrote, then the master gain and the
// shaper on every sample (an odd frame count leaves samples past the last group of four), with
// and without a master effect between the sum and the shaping.
TEST(AudioMixer, BusesSumOntoTheMasterAndEverySampleIsShaped) {
    for (bool effect : {false, true}) {
        MixerRig r;
        AudioPlayParams p = {};
        p.loop = 1;
        p.bus = AUDIO_BUS_MASTER;
        audio_play(&r.m, r.constant(64, 3000), &p);
        p.bus = AUDIO_BUS_SFX;
        audio_play(&r.m, r.constant(64, 16384), &p);
        p.bus = AUDIO_BUS_MUSIC;
        audio_play(&r.m, r.constant(64, -32768), &p);
        // The bus volumes take effect in this first block, so the sums below use them as set.
        audio_set_bus_volume(&r.m, AUDIO_BUS_SFX, 0.5f);
        audio_set_bus_volume(&r.m, AUDIO_BUS_MUSIC, 4.0f);
        audio_set_bus_volume(&r.m, AUDIO_BUS_MASTER, 0.8f);
        MasterSeen seen;
        if (effect) audio_set_bus_effect(&r.m, AUDIO_BUS_MASTER, record_master, &seen);
        const u32 n = 7;
        audio_mix(&r.m, 0.01f, n);
        // A 3000 sample at pan 0: 3000 / 32768 * 0.7071, about 0.0647.
        const f32 own = 3000.0f / 32768.0f * k_equal_power;  // the master voice, either side
        for (u32 i = 0; i < n * 2; ++i) {
            // The SFX and music buffers still hold their own voices after the mix, and the master
            // buffer must hold their weighted sum added to the master voice.
            f32 want = own + r.m.bus_buffers[AUDIO_BUS_SFX][i] * 0.5f + r.m.bus_buffers[AUDIO_BUS_MUSIC][i] * 4.0f;
            ASSERT_NEAR(r.m.bus_buffers[AUDIO_BUS_MASTER][i], want, 1e-6) << effect << " " << i;
            if (effect) {
                // The effect sees the sum before the master gain is applied.
                ASSERT_NEAR(seen.samples.at(i), want, 1e-6) << i;
            }
            f32 v = 0.8f * want;
            // The knee is at |v| = 1.65. Beyond it the output is held at the cubic's value there.
            f32 w = v <= -1.65f ? -0.9862875f : (v >= 1.65f ? 0.9862875f : 0.87f * v - 0.1f * v * v * v);
            ASSERT_NEAR(r.m.output[i], 0.95f * w, 1e-6) << effect << " " << i;
        }
        // -1 * 0.7071 * 4 + 0.3536 * 0.5 + 0.0647 is about -2.59, and times 0.8 about -2.07, which
        // is beyond -1.65 and therefore clamped.
        EXPECT_NEAR(r.m.output[n * 2 - 1], -0.95f * 0.9862875f, 1e-6) << effect;  // the music bus drives it past the knee
    }
}

}  // namespace

// A looping clip whose last frame holds one sample, played fast from its start (the cubic's taps
// reach back past the loop point into the last frames), from a frame boundary and from just before
// its end. Each mix costs what mixing costs elsewhere (no frame is decoded again for every tap) and
// gives what the same samples give as PCM.
TEST(AudioMixer, ALoopingQoaClipMixesAcrossItsLoopPointAtNormalCost) {
    const u32 channels = 8, frames = 3 * QOA_FRAME_SAMPLES + 1;
    // A rate of 1 makes the seek times below equal to frame numbers.
    Bytes image = qoa_image(channels, 1, 3, 1);
    AudioQoaReader reader;
    ASSERT_TRUE(qoa_reader_init(&reader, image.data(), (u32)image.size()));
    // One frame of spare room, so that the last decode call, which may write up to a full frame,
    // stays inside the buffer. The buffer is trimmed afterwards.
    std::vector<i16> decoded((size_t)(frames + QOA_FRAME_SAMPLES) * channels);
    u32 at = 0;
    while (u32 got = qoa_reader_decode_next(&reader, decoded.data() + (size_t)at * channels, QOA_FRAME_SAMPLES)) at += got;
    // Three full frames and the one-sample tail: 15361 samples per channel.
    ASSERT_EQ(at, frames);
    decoded.resize((size_t)frames * channels);

    AudioPlayParams p = {};
    p.loop = 1;
    p.pitch = 7.9f;
    const u32 block = 1024;
    // Frame 0, two frames before the boundary at 5120, and one frame before the last frame, 15360.
    for (f32 start : {0.0f, 5118.0f, 15359.0f}) {
        std::vector<f32> want;
        {
            // The reference plays the same decoded samples as PCM, with the same params, seek and
            // blocks.
            MixerRig pcm;
            audio_voice_seek(&pcm.m, audio_play(&pcm.m, pcm.pcm(channels, 1, decoded), &p), start);
            for (u32 b = 0; b < 3; ++b) {
                audio_mix(&pcm.m, 0.01f, block);
                for (u32 i = 0; i < block; ++i) want.push_back(pcm.master(i, 0)), want.push_back(pcm.master(i, 1));
            }
        }
        MixerRig r;
        AudioSourceHandle s = audio_source_from_qoa(&r.m, image.data(), (u32)image.size());
        ASSERT_NE(s, 0u);
        audio_voice_seek(&r.m, audio_play(&r.m, s, &p), start);
        // Only the three mixes are timed, not the setup or the reference.
        auto began = std::chrono::steady_clock::now();
        for (u32 b = 0; b < 3; ++b) {
            audio_mix(&r.m, 0.01f, block);
            for (u32 i = 0; i < block; ++i) {
                // The comparison is exact, so the QOA voice must produce the same floats as the
                // PCM voice.
                ASSERT_EQ(r.master(i, 0), want[(b * block + i) * 2]) << start << ": " << b << " " << i;
                ASSERT_EQ(r.master(i, 1), want[(b * block + i) * 2 + 1]) << start << ": " << b << " " << i;
            }
        }
        // About 50 ms here; decoding a frame for every tap took 10 to 17 s. The bound leaves room for a
        // loaded two-core machine.
        EXPECT_LT(std::chrono::duration<f64>(std::chrono::steady_clock::now() - began).count(), 2.0) << start;
    }
}
