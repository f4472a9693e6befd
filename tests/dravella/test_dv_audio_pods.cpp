// Pod audio from the imported bank: event cues and their cooldowns, throttle switching, the engine
// model, the rivals heard, Doppler and the listener in rear view. A real mixer over the held null
// output plays short tones standing in for the bank's clips.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

#include "dravella/dv_audio.h"
#include "dravella/dv_audio_pods.h"
#include "dravella/dv_flow.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_audio.h"
#include "test_support.h"

namespace {

// One game frame at 60 frames a second. It is both flow.sim_dt and the dt given to the engine
// model, so frame counts below turn into seconds at 1/60 s each: 5 frames are 0.083 s and 42
// frames are 0.7 s.
const f32 kPodsFrame = 1.0f / 60.0f;

// Holds a DvAudio with a live mixer, every cue family and engine clip loaded with one tone, and
// the pod, player, flow, standings and actions that frame() hands to dv_pod_audio_update. Tests
// change those inputs between frames and read counters and voices back.
struct AudioPodRig {
    ThreadContext context = {};
    Arena* arena = nullptr;
    Allocator alloc = {};
    // The DvAudio sits in a value-initialised byte array, so every counter, cooldown, voice handle
    // and flag starts at zero before the constructor sets any of them.
    std::unique_ptr<u8[]> bytes{new u8[sizeof(DvAudio)]()};
    DvAudio* a = (DvAudio*)bytes.get();
    AudioMixer* m = &a->mixer;
    DvPod pod = {};
    DvPlayer player = {};
    std::unique_ptr<DvFlow> flow_storage{new DvFlow()};
    DvFlow& flow = *flow_storage;
    DvStandings standings = {};
    DvActions actions = {};

    // The thread context is installed and the output clock held before the arena and mixer are
    // made. The destructor undoes these in reverse order.
    AudioPodRig() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
        os_audio_test_hold_clock(1);
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        AudioInitDesc desc = {DV_AUDIO_VOICES, DV_AUDIO_MIXED_VOICES, DV_AUDIO_SOURCES, DV_AUDIO_SYNTH_RATE};
        audio_init(m, &alloc, &desc);
        std::vector<i16> tone(4800);
        // The tone has 4800 samples, which is 0.1 s at 48000 Hz. At 0.0575 rad a sample it is
        // about 439 Hz (0.0575 x 48000 / 2π).
        for (u32 i = 0; i < tone.size(); ++i) tone[i] = (i16)(8000.0f * sinf(0.0575f * (f32)i));
        // Each family gets two variants of the same clip, so the variant rotation (next_variant
        // mod 2) shows in which source a voice plays.
        for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
            a->cues[c].sources[0] = clip(tone);
            a->cues[c].sources[1] = clip(tone);
            a->cues[c].variant_count = 2;
        }
        for (u32 k = 0; k < DV_AUDIO_ENGINE_CLIPS; ++k) a->engine_clips[k] = clip(tone);
        a->cruise_clip = clip(tone);
        // With the bank marked ready and the stream started, the first frame() already plays
        // sounds. The first test shows this as family 5 playing once on the race's first frame.
        a->bank_ready = 1;
        a->stream_started = 1;
        player.present = 1;
        player.car.forward[2] = 1.0f;
        pod.left_health = pod.right_health = 1.0f;
        flow.state = 3;
        flow.races = 1;
        flow.sim_dt = kPodsFrame;
    }
    // The rig's arena is destroyed after the audio test output is shut down. The context is
    // uninstalled before its two temp arenas are destroyed.
    ~AudioPodRig() {
        os_audio_test_shutdown();
        arena_destroy(arena);
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
    }
    // a and m point into this object's own storage, and the destructor tears down shared context,
    // so the rig cannot be copied.
    AudioPodRig(const AudioPodRig&) = delete;
    AudioPodRig& operator=(const AudioPodRig&) = delete;

    // Wraps mono 16-bit 48 kHz samples as a PCM WAV description and registers it with the mixer
    // through the rig's allocator. byte_rate 96000 is 48000 frames x 2 bytes, and block_align 2 is
    // one mono sample.
    AudioSourceHandle clip(const std::vector<i16>& samples) {
        AudioWavDesc d = {};
        d.format = 1;
        d.channels = 1;
        d.sample_rate = 48000;
        d.bits_per_sample = 16;
        d.block_align = 2;
        d.byte_rate = 96000;
        d.data = samples.data();
        d.data_size = (u32)(samples.size() * 2);
        d.frames = (u32)samples.size();
        return audio_source_from_pcm(m, &d, &alloc);
    }
    // Runs one pod audio update only. The mixer is not advanced here; only the rear-view test
    // calls audio_mix.
    void frame() { dv_pod_audio_update(a, &pod, &player, &flow, &standings, &actions); }
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i) frame();
    }
    u32 plays(u32 family) const { return a->cues[family].plays; }
    // Returns -1 when the family's first shot voice no longer resolves. While the voice fades in,
    // it returns the fade's target, so tests compare against the final volume and not a point on
    // the ramp.
    f32 shot_volume(u32 family) {
        const AudioVoice* v = audio_voice_get(m, a->cues[family].shot_voices[0]);
        if (!v) return -1.0f;
        return v->volume_fade.active ? v->volume_fade.to : v->volume;  // fading in toward it
    }
    // Entity 100 + slot is non-zero, which marks the slot as taken; the rival tests clear it by
    // setting entity to 0. Height stays 0, so distances lie in the x-z plane.
    void rival(u32 slot, f32 x, f32 z, f32 vx = 0.0f, f32 vz = 0.0f) {
        DvStandingsEntry* e = &standings.entries[slot];
        e->entity = 100 + slot;
        e->position[0] = x, e->position[2] = z;
        e->velocity[0] = vx, e->velocity[2] = vz;
    }
    // A rival counts as heard when the first voice of its pair is playing.
    b32 rival_heard(u32 slot) { return audio_voice_is_playing(m, a->rival_voices[slot][0]); }
};

}  // namespace

// With the bank not ready, nothing is counted or voiced, yet prev_pod still copies the pod (turbo
// 2) while prev_pod_valid stays false.
TEST(DvAudioPods, NothingPlaysUntilTheBankIsReady) {
    AudioPodRig rig;
    rig.a->bank_ready = 0;
    rig.player.car.throttle = 1.0f;
    rig.pod.turbo = 2.0f;
    rig.frames(10);
    EXPECT_EQ(rig.a->pod_plays, 0u);
    EXPECT_EQ(rig.m->voices.count, 0u);
    // The pod copy the gameplay sounds and the music read stays current all the same.
    EXPECT_EQ(rig.a->prev_pod.turbo, 2.0f);
    EXPECT_FALSE(rig.a->prev_pod_valid);
    rig.pod.turbo = 0.0f;
    rig.a->bank_ready = 1;
    rig.frame();
    EXPECT_EQ(rig.plays(5), 1u);  // the race's first frame
    EXPECT_GT(rig.m->voices.count, 0u);
}

// A rise of crash_left plays family 10 at 0.45, and its return to 0 plays family 11 at 0.4.
TEST(DvAudioPods, CrashAndRecoverPlayEachOncePerCooldown) {
    AudioPodRig rig;
    rig.frame();
    rig.pod.crash_left = 2.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(10), 1u);
    EXPECT_FLOAT_EQ(rig.shot_volume(10), 0.45f);
    rig.pod.crash_left = 0.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(11), 1u);
    EXPECT_FLOAT_EQ(rig.shot_volume(11), 0.4f);

    // A second crash and recovery inside 0.7 s are not heard again.
    rig.pod.crash_left = 2.0f;
    rig.frame();
    rig.pod.crash_left = 0.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(10), 1u);
    EXPECT_EQ(rig.plays(11), 1u);

    // The third crash falls 46 frames (0.77 s) after the first, past the 0.7 s cooldown, so both
    // families count a second play.
    rig.frames(42);
    rig.pod.crash_left = 2.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(10), 2u);
    rig.pod.crash_left = 0.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(11), 2u);
}

// A fresh rig for each case. Setting the field to 1 plays the crash family 10 at 0.45, and
// clearing it plays family 11 at 0.3, below the 0.4 that a crash's recovery gets.
TEST(DvAudioPods, StallAndIonRecoveryIsQuieterThanACrash) {
    struct Case {
        f32 DvPod::*field;
        const char* name;
    } cases[] = {{&DvPod::stall, "stall"}, {&DvPod::ion_left, "ion_left"}, {&DvPod::ion_right, "ion_right"}};
    for (const Case& c : cases) {
        AudioPodRig rig;
        rig.frame();
        rig.pod.*c.field = 1.0f;
        rig.frame();
        EXPECT_EQ(rig.plays(10), 1u) << c.name;
        EXPECT_FLOAT_EQ(rig.shot_volume(10), 0.45f) << c.name;
        rig.pod.*c.field = 0.0f;
        rig.frame();
        EXPECT_EQ(rig.plays(11), 1u) << c.name;
        EXPECT_FLOAT_EQ(rig.shot_volume(11), 0.3f) << c.name;
    }
}

// Throttle-on needs more than 0.075 s above the upper threshold: 4 frames are 0.067 s, 5 frames
// 0.083 s. Throttle-off needs 0.12 s below the lower one: 7 frames are 0.117 s, 8 frames 0.133 s.
TEST(DvAudioPods, ThrottleSwitchesWithHysteresisAndIgnoresTaps) {
    AudioPodRig rig;
    rig.frame();  // throttle 0: the state starts off
    ASSERT_FALSE(rig.a->throttle_on);

    rig.player.car.throttle = 0.5f;  // between the two thresholds
    rig.frames(60);
    EXPECT_EQ(rig.plays(7), 0u);

    rig.player.car.throttle = 0.9f;  // a tap of four frames (0.067 s) is too short
    rig.frames(4);
    rig.player.car.throttle = 0.0f;
    rig.frames(10);
    EXPECT_EQ(rig.plays(7), 0u);
    EXPECT_FALSE(rig.a->throttle_on);

    rig.player.car.throttle = 0.9f;  // the fifth frame passes 0.075 s
    rig.frames(4);
    EXPECT_EQ(rig.plays(7), 0u);
    rig.frame();
    EXPECT_EQ(rig.plays(7), 1u);
    EXPECT_TRUE(rig.a->throttle_on);
    EXPECT_FLOAT_EQ(rig.shot_volume(7), 0.3f * 0.6f);  // a stereo pair

    rig.player.car.throttle = 0.5f;  // on, it holds down to 0.3
    rig.frames(60);
    EXPECT_EQ(rig.plays(8), 0u);
    EXPECT_TRUE(rig.a->throttle_on);

    rig.player.car.throttle = 0.1f;  // off after 0.12 s: the eighth frame
    rig.frames(7);
    EXPECT_EQ(rig.plays(8), 0u);
    rig.frame();
    EXPECT_EQ(rig.plays(8), 1u);
    EXPECT_FALSE(rig.a->throttle_on);
}

// Each heat dump is followed by 40 frames (0.67 s), past its 0.5 s cooldown, so all three count
// and next_variant reaches 3.
TEST(DvAudioPods, OneShotsRotateVariantsAndPairsPanApart) {
    AudioPodRig rig;
    rig.a->cues[31].next_variant = 0;
    rig.frame();
    for (u32 i = 0; i < 3; ++i) {
        rig.pod.heat_dump = 1.0f;
        rig.frame();
        rig.pod.heat_dump = 0.0f;
        rig.frames(40);  // past the 0.5 s cooldown
    }
    EXPECT_EQ(rig.plays(31), 3u);
    EXPECT_EQ(rig.a->cues[31].next_variant, 3u);
    rig.pod.heat_dump = 1.0f;
    rig.frame();
    // The pair pans to ±0.32, and the right voice is pitched 1.015 so the two do not sound as one.
    const AudioVoice* left = audio_voice_get(rig.m, rig.a->cues[31].shot_voices[0]);
    const AudioVoice* right = audio_voice_get(rig.m, rig.a->cues[31].shot_voices[1]);
    ASSERT_TRUE(left && right);
    EXPECT_FLOAT_EQ(left->pan, -0.32f);
    EXPECT_FLOAT_EQ(right->pan, 0.32f);
    EXPECT_FLOAT_EQ(left->pitch, 1.0f);
    EXPECT_FLOAT_EQ(right->pitch, 1.015f);
    EXPECT_EQ(left->source, rig.a->cues[31].sources[1]);  // the fourth play: variant 3 mod 2
}

TEST(DvAudioPods, ImpactsChooseTheirFamilyByStrength) {
    AudioPodRig rig;
    rig.frame();
    rig.player.events.impact_count = 1;
    rig.player.events.impact_strength = 0.3f;
    rig.frame();
    EXPECT_EQ(rig.plays(36), 1u);
    EXPECT_FLOAT_EQ(rig.shot_volume(36), 0.45f * 0.3f + 0.3f);
    EXPECT_FLOAT_EQ(rig.a->hit_cooldown, 0.25f);
    rig.frames(10);
    rig.player.events.impact_count = 2;
    rig.player.events.impact_strength = 0.8f;
    rig.frame();
    EXPECT_EQ(rig.plays(37), 1u);
    EXPECT_FLOAT_EQ(rig.shot_volume(37), 0.45f * 0.8f + 0.3f);
    // A new race takes the count as it is: no impact is heard for it.
    rig.frames(60);
    // On the new race the jump of impact_count to 5 is taken as the new baseline, so no impact
    // family plays a third time, while race-start family 5 plays again.
    rig.flow.races = 2;
    rig.player.events.impact_count = 5;
    rig.frame();
    rig.frame();
    EXPECT_EQ(rig.plays(36) + rig.plays(37), 2u);
    EXPECT_EQ(rig.plays(5), 2u);
}

// 600 frames (10 s) let the model settle. At idle it rests at pitch 0.7 and gain 0.045. Flat out
// with boost, the gain is the sum 0.445.
TEST(DvAudioPods, EngineModelIdlesAndTopsOut) {
    DvEngineResponse idle = {};
    for (u32 i = 0; i < 600; ++i) dv_pod_engine_response(&idle, 0.0f, 0.0f, 0.0f, 0, kPodsFrame);
    EXPECT_NEAR(idle.pitch, 0.7f, 1e-6f);
    EXPECT_NEAR(idle.gain, 0.045f, 1e-6f);
    EXPECT_NEAR(idle.roar, 0.0f, 1e-6f);

    // Flat out with boost: pitch stops at 1.16, the throttle kick has died away.
    DvEngineResponse full = {};
    for (u32 i = 0; i < 600; ++i) dv_pod_engine_response(&full, 1.0f, 1.0f, 88.0f, 1, kPodsFrame);
    EXPECT_FLOAT_EQ(full.pitch, 1.16f);
    EXPECT_NEAR(full.gain, 0.045f + 0.22f + 0.07f + 0.08f + 0.03f, 1e-5f);
    EXPECT_NEAR(full.throttle_kick, 0.0f, 1e-6f);
    EXPECT_NEAR(full.roar, 1.0f, 1e-5f);

    // A stab of throttle kicks the gain before the load has caught up; dt 0 moves nothing.
    DvEngineResponse stab = idle;
    // One frame from idle with only the third argument at 1 raises throttle_kick above 0.85. A
    // later call with dt 0 leaves the struct bit-identical (memcmp).
    dv_pod_engine_response(&stab, 0.0f, 1.0f, 0.0f, 0, kPodsFrame);
    EXPECT_GT(stab.throttle_kick, 0.85f);
    EXPECT_GT(stab.gain, 0.045f + 0.09f * 0.85f);
    const DvEngineResponse before = stab;
    dv_pod_engine_response(&stab, 1.0f, 0.0f, 50.0f, 1, 0.0f);
    EXPECT_EQ(memcmp(&before, &stab, sizeof stab), 0);
}

// Engine kinds 0 to 13 map to six clips. Clip 2 always plays at factor 0.88 and clip 5 at 0.94; an
// unknown kind (200) gets clip 0 at factor 1.
TEST(DvAudioPods, EngineClipsByKind) {
    struct Case {
        u32 kind, clip;
        f32 factor;
    } cases[] = {{0, 0, 1.0f},  {1, 1, 1.0f},  {2, 2, 0.88f}, {3, 3, 1.0f},  {4, 4, 1.0f},  {5, 5, 0.94f},
                 {6, 2, 0.88f}, {7, 1, 1.0f},  {8, 2, 0.88f}, {9, 5, 0.94f}, {10, 0, 1.0f}, {11, 2, 0.88f},
                 {12, 1, 1.0f}, {13, 0, 1.0f}, {200, 0, 1.0f}};
    for (const Case& c : cases) {
        f32 factor = 0.0f;
        EXPECT_EQ(dv_pod_engine_clip(c.kind, &factor), c.clip) << "kind " << c.kind;
        EXPECT_FLOAT_EQ(factor, c.factor) << "kind " << c.kind;
    }
}

// The left engine takes kind 2 (clip 2). Its pitch is the clip factor times the idle pitch, 0.88 x
// 0.7 = 0.616, and it pans to -0.26.
TEST(DvAudioPods, EnginesRestartOnANewKindAndFollowTheThrottle) {
    AudioPodRig rig;
    rig.pod.engine_left = 2;
    rig.pod.engine_right = 5;
    rig.frame();
    EXPECT_EQ(rig.a->engine_starts[0], 1u);
    EXPECT_EQ(rig.a->engine_starts[1], 1u);
    const AudioVoice* left = audio_voice_get(rig.m, rig.a->engine_voices[0]);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->source, rig.a->engine_clips[2]);
    EXPECT_FLOAT_EQ(left->pan, -0.26f);
    EXPECT_TRUE(left->loop);
    EXPECT_NEAR(left->pitch, 0.88f * 0.7f, 1e-3f);

    const f32 idle_gain = rig.a->throttle_gain[0];
    rig.player.car.throttle = 1.0f;
    rig.frames(30);
    EXPECT_GT(rig.a->throttle_gain[0], 2.0f * idle_gain);
    // Held on the grid, crashed or stalled: the engines fall back to idle.
    rig.player.car.held = 1;
    rig.frames(60);
    EXPECT_NEAR(rig.a->engine_response[0].load, 0.0f, 1e-3f);
    rig.player.car.held = 0;

    // A new left kind restarts only the left engine, on clip 5 for kind 9; the right start count
    // stays at 1.
    rig.pod.engine_left = 9;
    rig.frame();
    EXPECT_EQ(rig.a->engine_starts[0], 2u);
    EXPECT_EQ(rig.a->engine_starts[1], 1u);
    EXPECT_EQ(audio_voice_get(rig.m, rig.a->engine_voices[0])->source, rig.a->engine_clips[5]);

    // Twin throttle: each engine follows its own stick unless the AI drives.
    rig.pod.twin_throttle = 1;
    rig.actions.left_engine = 1.0f;
    rig.actions.right_engine = 0.0f;
    rig.frames(30);
    EXPECT_GT(rig.a->engine_response[0].load, 0.9f);
    EXPECT_LT(rig.a->engine_response[1].load, 0.1f);
}

// Family 0 loops at once. The boost loop (4) and the drift loop (18) start only while their state
// holds.
TEST(DvAudioPods, LoopsFollowTheirStateAndStopWhenSilent) {
    AudioPodRig rig;
    rig.player.car.speed = 150.0f;
    rig.player.car.grounded = 4;
    rig.frame();
    EXPECT_NE(rig.a->cues[0].loop_voice, 0u);   // always
    EXPECT_EQ(rig.a->cues[4].loop_voice, 0u);   // boost off
    EXPECT_EQ(rig.a->cues[18].loop_voice, 0u);  // not drifting
    rig.pod.drifting = 1;
    rig.frames(60);
    const AudioVoiceHandle drift = rig.a->cues[18].loop_voice;
    ASSERT_NE(drift, 0u);
    EXPECT_EQ(rig.a->cues[18].loop_starts, 1u);
    // The drift gain scales with speed: 0.14 x 150 x 0.005142869 ≈ 0.108, and the voice's volume
    // equals it.
    EXPECT_NEAR(rig.a->cues[18].gain, 0.14f * 150.0f * 0.005142869f, 1e-3f);
    EXPECT_FLOAT_EQ(audio_voice_get(rig.m, drift)->volume, rig.a->cues[18].gain);

    // When drifting stops, the handle is cleared and the old voice is gone or stopping; drifting
    // again starts a new loop, making loop_starts 2.
    rig.pod.drifting = 0;
    rig.frames(60);
    EXPECT_EQ(rig.a->cues[18].loop_voice, 0u);
    const AudioVoice* fading = audio_voice_get(rig.m, drift);
    EXPECT_TRUE(!fading || fading->state == AUDIO_VOICE_STOPPING);
    rig.pod.drifting = 1;
    rig.frame();
    EXPECT_EQ(rig.a->cues[18].loop_starts, 2u);
}

// While paused, the engine and rival voices sit in AUDIO_VOICE_PAUSING, and a full throttle is not
// counted. On resume they play again with engine_starts still 1, so nothing is restarted from the
// start.
TEST(DvAudioPods, PausingHoldsEveryVoiceAndResumingRestartsThem) {
    AudioPodRig rig;
    rig.rival(1, 20.0f, 0.0f);
    rig.frame();
    ASSERT_TRUE(audio_voice_is_playing(rig.m, rig.a->engine_voices[0]));
    ASSERT_TRUE(rig.rival_heard(1));
    rig.flow.paused = 1;
    rig.player.car.throttle = 1.0f;
    rig.frames(30);
    EXPECT_EQ(audio_voice_get(rig.m, rig.a->engine_voices[0])->state, (u32)AUDIO_VOICE_PAUSING);
    EXPECT_EQ(audio_voice_get(rig.m, rig.a->rival_voices[1][0])->state, (u32)AUDIO_VOICE_PAUSING);
    EXPECT_EQ(rig.plays(7), 0u);  // nothing is counted while paused
    rig.flow.paused = 0;
    rig.frame();
    EXPECT_TRUE(audio_voice_is_playing(rig.m, rig.a->engine_voices[0]));
    EXPECT_TRUE(rig.rival_heard(1));
    EXPECT_EQ(rig.a->engine_starts[0], 1u);
}

// All four rivals are 50 m away; the three lower slots win the tie. A heard rival plays both
// voices of its pair, and an unheard one has no second handle.
TEST(DvAudioPods, TheThreeNearestRivalsAreHeardTiesToTheLowerSlot) {
    AudioPodRig rig;
    rig.rival(1, 50.0f, 0.0f);
    rig.rival(2, -50.0f, 0.0f);
    rig.rival(3, 0.0f, 50.0f);
    rig.rival(4, 0.0f, -50.0f);
    rig.frames(2);
    EXPECT_TRUE(rig.rival_heard(1));
    EXPECT_TRUE(rig.rival_heard(2));
    EXPECT_TRUE(rig.rival_heard(3));
    EXPECT_FALSE(rig.rival_heard(4));
    EXPECT_TRUE(audio_voice_is_playing(rig.m, rig.a->rival_voices[3][1]));
    EXPECT_EQ(rig.a->rival_voices[4][1], 0u);

    // A rival heard keeps its place against one up to 18 m nearer...
    rig.rival(4, 0.0f, -35.0f);
    rig.frame();
    EXPECT_FALSE(rig.rival_heard(4));
    // ...and gives it up to one clearly nearer.
    rig.rival(4, 0.0f, -20.0f);
    rig.frame();
    EXPECT_TRUE(rig.rival_heard(4));
    EXPECT_FALSE(rig.rival_heard(3));
    EXPECT_EQ(rig.a->rival_voices[3][0], 0u);

    // An empty slot is never heard, however near.
    rig.standings.entries[4].entity = 0;
    rig.frame();
    EXPECT_FALSE(rig.rival_heard(4));
}

// The steps trace the two ranges. 140 m is not heard; 130 m starts; 150 m is kept; 156 m drops;
// 140 m does not return, being past 135 m; 134 m starts again.
TEST(DvAudioPods, FarRivalsAreHeardWithinRangeOnly) {
    // 135 m to start, kept to 155 m once heard.
    AudioPodRig rig;
    struct Step {
        f32 x;
        bool heard;
    } steps[] = {{140.0f, false}, {130.0f, true}, {150.0f, true}, {156.0f, false}, {140.0f, false}, {134.0f, true}};
    for (const Step& s : steps) {
        rig.rival(1, s.x, 0.0f);
        rig.frame();
        EXPECT_EQ(rig.rival_heard(1) != 0, s.heard) << s.x;
    }
}

// Away from the clamps the factor is 343 / (343 - closing speed): 343 / 323 ≈ 1.062 closing at 20
// m/s and 343 / 353 ≈ 0.972 receding at 10 m/s. The clamps hold it in [0.88, 1.12].
TEST(DvAudioPods, DopplerIsClamped) {
    const f32 origin[3] = {0, 0, 0}, still[3] = {0, 0, 0};
    struct Case {
        f32 position[3];
        f32 velocity[3];
        f32 factor;
    } cases[] = {
        {{100, 0, 0}, {-343, 0, 0}, 1.12f},             // closing at the speed of sound
        {{100, 0, 0}, {343, 0, 0}, 0.88f},              // receding as fast
        {{100, 0, 0}, {-20, 0, 0}, 343.0f / 323.0f},    // closing at 20 m/s
        {{100, 0, 0}, {10, 0, 0}, 343.0f / 353.0f},     // receding at 10 m/s
        {{100, 0, 0}, {0, 0, 80}, 1.0f},                // crossing: no closing speed
        {{0.5f, 0, 0}, {-343, 0, 0}, 1.0f},             // within a metre: no direction
    };
    for (const Case& c : cases)
        EXPECT_NEAR(dv_pod_doppler(origin, still, c.position, c.velocity), c.factor, 1e-5f) << c.position[0] << " " << c.velocity[0];

    // In the game: full speed toward the player is pitch (0.82 + 0.18) x 1.12.
    AudioPodRig rig;
    // Both rivals move toward -x, so the one at +100 closes on the player and the one at -100
    // recedes; their pitches sit at the two clamps.
    rig.rival(1, 100.0f, 0.0f, -343.0f, 0.0f);
    rig.rival(2, -100.0f, 0.0f, -343.0f, 0.0f);
    rig.frame();
    EXPECT_NEAR(audio_voice_get(rig.m, rig.a->rival_voices[1][0])->pitch, 1.12f, 1e-5f);
    EXPECT_NEAR(audio_voice_get(rig.m, rig.a->rival_voices[2][0])->pitch, 0.88f, 1e-5f);
    EXPECT_NEAR(audio_voice_get(rig.m, rig.a->rival_voices[1][0])->volume, 0.12f, 1e-5f);
}

// The offset lies across the rival's path: v = (0, 0, -40) gives (40, 0, 0) / 40 = (1, 0, 0), so
// the pair sits at x = ±2.4.
TEST(DvAudioPods, RivalEnginesSitBesideTheRivalAndPassBysWhoosh) {
    AudioPodRig rig;
    rig.rival(1, 0.0f, 30.0f, 0.0f, -40.0f);  // head-on at 40 m/s, 30 m ahead
    rig.frame();
    const AudioVoice* first = audio_voice_get(rig.m, rig.a->rival_voices[1][0]);
    const AudioVoice* second = audio_voice_get(rig.m, rig.a->rival_voices[1][1]);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->spatial);
    EXPECT_EQ(first->atten, (u32)AUDIO_ATTEN_LINEAR);
    EXPECT_FLOAT_EQ(first->max_distance, 155.0f);
    EXPECT_NEAR(first->position3[0], 2.4f, 1e-5f);  // 2.4 x (-vz, 0, vx) / |v|
    EXPECT_NEAR(second->position3[0], -2.4f, 1e-5f);
    EXPECT_NEAR(first->position3[2], 30.0f, 1e-5f);
    EXPECT_EQ(rig.plays(19), 0u);

    // Coming within 12 m at 40 m/s plays family 19 once; the next frame, still inside, adds none.
    rig.rival(1, 0.0f, 10.0f, 0.0f, -40.0f);  // inside 12 m: the pass-by (the stand-in family)
    rig.frame();
    EXPECT_EQ(rig.plays(19), 1u);
    rig.frame();
    EXPECT_EQ(rig.plays(19), 1u);  // once per crossing

    // A rival at 10 m/s that comes within 8 m adds no play, so the pass-by depends on speed as
    // well as distance.
    rig.rival(2, 0.0f, 20.0f, 0.0f, -10.0f);  // slow: no whoosh
    rig.frame();
    rig.rival(2, 0.0f, 8.0f, 0.0f, -10.0f);
    rig.frame();
    EXPECT_EQ(rig.plays(19), 1u);
}

// Rear view turns the listener's forward to -z. One audio_mix of 800 frames fills the voices'
// target gains, and the side that is more than twice as loud shows which ear hears the rival.
TEST(DvAudioPods, RearViewSwapsLeftAndRight) {
    // A rival on the pod's left (+x, the pod facing +z) is heard on the left, and on the right in
    // rear view.
    for (u32 rear : {0u, 1u}) {
        AudioPodRig rig;
        rig.actions.rear_view = rear;
        rig.rival(1, 20.0f, 0.0f);
        rig.frame();
        EXPECT_FLOAT_EQ(rig.m->listener_forward[2], rear ? -1.0f : 1.0f);
        audio_mix(rig.m, kPodsFrame, 800);
        const AudioVoice* v = audio_voice_get(rig.m, rig.a->rival_voices[1][0]);
        ASSERT_TRUE(v);
        if (rear) EXPECT_GT(v->target_r, 2.0f * v->target_l);
        else EXPECT_GT(v->target_l, 2.0f * v->target_r);
    }
}

// The audition takes a 1-based cue number (12 plays family 11). It plays though the family's
// cooldown is 0.5, logs cue, variant and gain, and clears the request.
TEST(DvAudioPods, ConsoleAuditionPlaysOnceAndLogs) {
    AudioPodRig rig;
    rig.frame();
    rig.a->cues[11].cooldown = 0.5f;
    rig.a->audition_cue = 12;  // 1-based
    LogCapture log;
    rig.frame();
    EXPECT_EQ(rig.plays(11), 1u);
    EXPECT_FLOAT_EQ(rig.shot_volume(11), 0.5f);
    EXPECT_EQ(rig.a->audition_cue, 0u);
    EXPECT_TRUE(log.has("dravella", "pod audio: cue 12 variant 0 gain 0.5")) << (log.count ? log.messages[0] : "");
    // An out-of-range number is cleared without a play.
    rig.a->audition_cue = 40;  // no such family
    rig.frame();
    EXPECT_EQ(rig.a->audition_cue, 0u);
}

// With variant_count 0, a crash does not play family 10, and the always-on loop of family 0 is
// never started.
TEST(DvAudioPods, FamiliesWithoutClipsAreSkipped) {
    AudioPodRig rig;
    rig.a->cues[10].variant_count = 0;
    rig.a->cues[0].variant_count = 0;
    rig.frame();
    rig.pod.crash_left = 1.0f;
    rig.frame();
    EXPECT_EQ(rig.plays(10), 0u);
    EXPECT_EQ(rig.a->cues[0].loop_voice, 0u);
    EXPECT_EQ(rig.a->cues[0].loop_starts, 0u);
}
