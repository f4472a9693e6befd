// End to end: a few voices mixed for two seconds through the null device, captured to a WAV file
// that sox then measures.
#include <math.h>
#include <stdio.h>

#include "audio_mixer_rig.h"
#include "engine/audio/audio_synth.h"

namespace {

TEST(AudioEndToEnd, TwoSecondsThroughTheDeviceIntoSox) {
    AudioTempFolder folder;
    MixerRig r;
    AudioMixer* m = &r.m;
    const u32 rate = m->sample_rate;
    const u64 total = 2ull * rate;

    // A synthesised saw burst, a looping QOA clip on the music bus and a tone streamed per frame.
    std::vector<f32> synth(rate / 2);
    f32 phase = 0;
    // Half a second of saw at 220 Hz, scaled by 0.8; `phase` carries the oscillator state from one
    // call to the next.
    for (size_t i = 0; i < synth.size(); ++i) synth[i] = 0.8f * synth_osc_blep(&phase, rate, 220.0f, SYNTH_WAVE_SAW);
    std::vector<i16> pcm(synth.size());
    audio_f32_to_s16(synth.data(), (u32)synth.size(), pcm.data());
    AudioPlayParams burst = {};
    burst.loop = 1;
    burst.pan = -0.5f;
    burst.bus = AUDIO_BUS_SFX;
    audio_play(m, r.pcm(1, rate, pcm), &burst);
    Bytes qoa = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    AudioPlayParams music = {};
    music.loop = 1;
    music.bus = AUDIO_BUS_MUSIC;
    music.fade_in = 0.5f;
    audio_play(m, audio_source_from_qoa(m, qoa.data(), (u32)qoa.size()), &music);
    AudioStreamDesc sd = {rate, 1, 1, 0, 0.1f, nullptr};
    AudioSourceHandle stream = audio_source_stream(m, &sd);
    AudioPlayParams spatial = {};
    spatial.spatial = 1;
    spatial.position[0] = 10;
    audio_play(m, stream, &spatial);

    // Two floats per frame, because the capture is stereo; `total` is two seconds at the output
    // rate.
    std::vector<f32> captured(total * 2);
    os_audio_test_capture(captured.data(), total);
    f32 stream_phase = 0;
    // Each pass writes 1/60 s of tone into the stream, ticks the mixer and lets the device take
    // 1024 frames. At 48000 Hz, the 96000 frames need 94 passes. The 1000-pass bound ends a
    // capture that stalls.
    for (u32 frame = 0; os_audio_test_captured_frames() < total && frame < 1000; ++frame) {
        std::vector<f32> tone(rate / 60);
        for (f32& x : tone) x = 0.5f * synth_osc(&stream_phase, rate, 330.0f, SYNTH_WAVE_SINE);
        std::vector<i16> tone16(tone.size());
        audio_f32_to_s16(tone.data(), (u32)tone.size(), tone16.data());
        // The write is counted in bytes, two per 16-bit sample.
        audio_stream_write(m, stream, tone16.data(), (u32)tone16.size() * 2);
        audio_tick(m, 1.0f / 60.0f);
        os_audio_test_step(1024);
    }
    ASSERT_EQ(os_audio_test_captured_frames(), total);

    std::vector<i16> out(captured.size());
    audio_f32_to_s16(captured.data(), (u32)captured.size(), out.data());
    Bytes wav = make_wav(2, rate, out);
    write_file_bytes("capture.wav", wav.data(), wav.size());
    // `2>&1` is needed because sox prints its stat report on stderr.
    FILE* p = popen("sox capture.wav -n stat 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    f64 rms = -1, peak = -1;
    // A line that matches neither pattern leaves both values unchanged. If sox prints nothing,
    // they stay at -1 and the expectations below fail.
    while (fgets(line, sizeof line, p)) {
        sscanf(line, "RMS     amplitude: %lf", &rms);
        sscanf(line, "Maximum amplitude: %lf", &peak);
    }
    pclose(p);
    RecordProperty("rms", std::to_string(rms));
    RecordProperty("peak", std::to_string(peak));
    EXPECT_GT(rms, 0.01);
    EXPECT_GT(peak, 0.1);
    EXPECT_LE(peak, 0.9371);  // the shaper never passes 0.95 x 0.9862875
}

}  // namespace
