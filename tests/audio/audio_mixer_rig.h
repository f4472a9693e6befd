// A mixer over the held null output, with its memory in an arena of the test.
#pragma once
#include "audio_test_support.h"
#include "engine/audio/audio_mixer.h"
#include "os/os_audio.h"

struct MixerRig {
    AudioThreadContext tc;
    Arena* arena;
    Allocator a;
    AudioMixer m;
    explicit MixerRig(const AudioInitDesc* desc = nullptr) {
        // The test output's clock is held before the mixer starts; the destructor shuts that
        // output down before freeing the arena the mixer's memory comes from.
        os_audio_test_hold_clock(1);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&a, arena);
        audio_init(&m, &a, desc);
    }
    ~MixerRig() {
        os_audio_test_shutdown();
        arena_destroy(arena);
    }
    // Copying is deleted because each object destroys its arena; two copies would destroy it
    // twice.
    MixerRig(const MixerRig&) = delete;
    MixerRig& operator=(const MixerRig&) = delete;

    // Samples are interleaved: data_size is in bytes, 2 per sample, and frames divides by
    // channels, so 200 stereo samples are 100 frames.
    AudioSourceHandle pcm(u32 channels, u32 rate, const std::vector<i16>& samples) {
        AudioWavDesc d = {};
        d.channels = (u16)channels;
        d.sample_rate = rate;
        d.bits_per_sample = 16;
        d.data = samples.data();
        d.data_size = (u32)(samples.size() * 2);
        d.frames = (u32)(samples.size() / channels);
        return audio_source_from_pcm(&m, &d, &a);
    }
    // A mono clip holding one value.
    AudioSourceHandle constant(u32 frames, i16 value, u32 rate = 44100) { return pcm(1, rate, std::vector<i16>(frames, value)); }
    // The master bus is interleaved stereo: side 0 or 1 of a frame is at frame * 2 + side.
    f32 master(u32 frame, u32 side) const { return m.bus_buffers[AUDIO_BUS_MASTER][frame * 2 + side]; }
};
