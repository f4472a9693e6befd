// The synthesised engine as the game hears it before the bank is ready: the consolidation sets the
// synthesiser's targets from the player's car, tops up the engine stream from it and plays the
// blow-off, and the game-driven mix turns it into output.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include "dravella/dv_audio_synth.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_audio.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_audio.h"

namespace {

const f32 kStreamFrame = 1.0f / 60.0f;
const u32 kFrameSamples = 800;  // 1/60 s at 48 kHz

// The game's audio record over the held null output, without an asset system: nothing here loads,
// and no loader thread outlives the test (the game tests fork after it in the same process).
struct StreamRig {
    ThreadContext context = {};
    DvAudio* audio = nullptr;
    DvFlow* flow = (DvFlow*)calloc(1, sizeof(DvFlow));
    DvPlayer* player = (DvPlayer*)calloc(1, sizeof(DvPlayer));
    StreamRig() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
        os_audio_test_hold_clock(1);
        audio = dv_audio_create();
        audio->fixed_mix_frames = (i32)kFrameSamples;
        flow->state = 3;
        flow->revealed = 1;
        flow->scene_blend = 1.0f;
        player->present = 1;
    }
    ~StreamRig() {
        os_audio_test_shutdown();
        dv_audio_destroy(audio);
        free(flow);
        free(player);
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
    }
    StreamRig(const StreamRig&) = delete;
    StreamRig& operator=(const StreamRig&) = delete;
    AudioMixer* mixer() { return &audio->mixer; }
    // One game frame: the consolidation, then the frame's share of the mix; returns the output peak.
    f32 frame() {
        dv_audio_consolidate_step(audio, flow, nullptr, player, kStreamFrame);
        audio_mix(mixer(), kStreamFrame, (i32)kFrameSamples);
        f32 peak = 0.0f;
        for (u32 i = 0; i < 2 * kFrameSamples; ++i) peak = fmaxf(peak, fabsf(mixer()->output[i]));
        return peak;
    }
    u32 blow_off_voices() {
        u32 n = 0;
        for (u32 i = 0; i < mixer()->voices.count; ++i)
            for (u32 v = 0; v < 3; ++v) n += mixer()->voices.records[i].source == audio->synth_sources[DV_CUE_BLOWOFF][v];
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
    ASSERT_TRUE(s.audio->stream_started);
    EXPECT_NEAR(s.audio->synth.target_freq, 287.17f, 0.01f);
    EXPECT_NEAR(s.audio->synth.freq, 287.17f, 0.02f);  // the stream has rendered 1.3 s of it
    EXPECT_GT(peak, 0.05f);
    EXPECT_EQ(s.blow_off_voices(), 0u);
    const f32 spooled = s.audio->turbo_level;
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
    const f32 freq = s.audio->synth.target_freq;
    EXPECT_NEAR(freq, 153.33f, 0.01f);
    s.audio->bank_ready = 1;
    s.player->car.engine_load = 1.0f;
    s.frame();
    EXPECT_EQ(s.audio->synth.target_freq, freq);
}
