// The synthesised engine as the game hears it before the bank is ready: the consolidation sets the
// synthesiser's targets from the player's car, tops up the engine stream from it and plays the
// blow-off, and the game-driven mix turns it into output.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include "dravella/dv_audio_synth.h"
#include "dravella/dv_flow.h"
#include "dv_audio_test_support.h"

namespace {

const f32 kFrame = 1.0f / 60.0f;
const u32 kFrameSamples = 800;  // 1/60 s at 48 kHz

struct StreamRig {
    DvAudioRig r;
    DvFlow* flow = (DvFlow*)calloc(1, sizeof(DvFlow));
    DvPlayer* player = (DvPlayer*)calloc(1, sizeof(DvPlayer));
    StreamRig() {
        r.audio->fixed_mix_frames = (i32)kFrameSamples;
        flow->state = 3;
        flow->revealed = 1;
        flow->scene_blend = 1.0f;
        player->present = 1;
    }
    ~StreamRig() {
        free(flow);
        free(player);
    }
    // One game frame: the consolidation, then the frame's share of the mix; returns the output peak.
    f32 frame() {
        dv_audio_consolidate_step(r.audio, flow, nullptr, player, kFrame);
        audio_mix(r.mixer(), kFrame, (i32)kFrameSamples);
        f32 peak = 0.0f;
        for (u32 i = 0; i < 2 * kFrameSamples; ++i) peak = fmaxf(peak, fabsf(r.mixer()->output[i]));
        return peak;
    }
    u32 blow_off_voices() {
        u32 n = 0;
        for (u32 i = 0; i < r.mixer()->voices.count; ++i)
            for (u32 v = 0; v < 3; ++v) n += r.mixer()->voices.records[i].source == r.audio->synth_sources[DV_CUE_BLOWOFF][v];
        return n;
    }
};

}  // namespace

TEST(DvAudioSynthStream, TheCarDrivesTheStreamedEngineAndItsBlowOff) {
    StreamRig s;
    s.player->car.engine_load = 1.05f;
    s.player->car.shown_throttle = 1.0f;
    f32 peak = 0.0f;
    for (u32 f = 0; f < 80; ++f) peak = s.frame();
    ASSERT_TRUE(s.r.audio->stream_started);
    EXPECT_NEAR(s.r.audio->synth.target_freq, 287.17f, 0.01f);
    EXPECT_NEAR(s.r.audio->synth.freq, 287.17f, 0.02f);  // the stream has rendered 1.3 s of it
    EXPECT_GT(peak, 0.05f);
    EXPECT_EQ(s.blow_off_voices(), 0u);
    const f32 spooled = s.r.audio->turbo_level;
    ASSERT_NEAR(spooled, 0.9126f, 1e-3f);

    // Off the throttle: one blow-off a frame while the turbo is above 0.55 (0.91, 0.82, 0.74, 0.67,
    // 0.60; then 0.54).
    s.player->car.shown_throttle = 0.0f;
    for (u32 f = 0; f < 10; ++f) s.frame();
    EXPECT_EQ(s.blow_off_voices(), 5u);

    // Without a player the engine fades to silence.
    s.player->present = 0;
    for (u32 f = 0; f < 90; ++f) peak = s.frame();
    EXPECT_LT(peak, 1e-3f);
}

TEST(DvAudioSynthStream, TheSynthesiserKeepsItsTargetsOnceTheBankIsReady) {
    StreamRig s;
    s.player->car.engine_load = 0.5f;
    for (u32 f = 0; f < 5; ++f) s.frame();
    const f32 freq = s.r.audio->synth.target_freq;
    EXPECT_NEAR(freq, 153.33f, 0.01f);
    s.r.audio->bank_ready = 1;
    s.player->car.engine_load = 1.0f;
    s.frame();
    EXPECT_EQ(s.r.audio->synth.target_freq, freq);
}
