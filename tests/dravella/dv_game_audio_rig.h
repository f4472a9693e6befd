// A game audio record over a mixer on the held null output, with an asset system of its own in a
// fresh working folder, for the gameplay sound and music tests. No engine runs: the tests call the
// modules' frame functions with records they fill themselves.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/audio_test_support.h"
#include "dravella_test_support.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_audio_bank.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "lib/hash.h"
#include "os/os_audio.h"

struct DvGameAudioRig {
    AudioTempFolder folder;
    AudioThreadContext tc;
    Arena* arena = nullptr;
    Allocator a = {};
    DvAudio* audio = nullptr;
    AssetSystem* assets = nullptr;

    DvGameAudioRig() {
        os_audio_test_hold_clock(1);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&a, arena);
        const size_t size = (sizeof(DvAudio) + 63) & ~(size_t)63;
        audio = (DvAudio*)aligned_alloc(64, size);
        memset(audio, 0, size);
        AudioInitDesc desc = {};
        desc.max_voices = DV_AUDIO_VOICES;
        desc.max_mixed_voices = DV_AUDIO_MIXED_VOICES;
        desc.max_sources = DV_AUDIO_SOURCES;
        desc.sample_rate = DV_AUDIO_SYNTH_RATE;
        audio_init(&audio->mixer, &a, &desc);
        audio->fixed_mix_frames = -1;
        audio->smoothed_dt = 1.0f / 60.0f;
        audio->stream_started = 1;
        audio->music.track = DV_MUSIC_NONE;
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(16);
        ad.lane_heap_reserve = KX_MB(16);
        assets = asset_system_create(&ad);
        AssetTypeHooks hooks = {fnv1a32_cstr("AudioClipBlobAsset"), asset_finish_side_file, audio_clip_list_dependencies, 0};
        asset_register_type(assets, &hooks);
    }
    ~DvGameAudioRig() {
        os_audio_test_shutdown();
        free(audio);
        arena_destroy(arena);
    }
    DvGameAudioRig(const DvGameAudioRig&) = delete;
    DvGameAudioRig& operator=(const DvGameAudioRig&) = delete;

    AudioMixer* mixer() { return &audio->mixer; }

    // A mono 48 kHz clip of one value.
    AudioSourceHandle tone(i16 value, u32 frames = 4800) {
        std::vector<i16> samples(frames, value);
        AudioWavDesc d = {};
        d.channels = 1;
        d.sample_rate = 48000;
        d.bits_per_sample = 16;
        d.data = samples.data();
        d.data_size = (u32)(samples.size() * 2);
        d.frames = frames;
        return audio_source_from_pcm(&audio->mixer, &d, &a);
    }

    // Every gameplay sound gets one tone of its own: the gameplay bank as ready.
    void ready_gameplay_bank() {
        DvGameSounds* gs = &audio->game;
        for (u32 i = 0; i < DV_SOUND_COUNT; ++i) {
            gs->sounds[i].sources[0] = tone((i16)(100 + i));
            gs->sounds[i].variant_count = 1;
            gs->occlusion_gain[i] = 1.0f;
        }
        gs->mapped = 1;
        gs->ready = 1;
    }

    // A clip asset "cooked/<name>.kxa" whose side file is a 16-bit mono WAV of a short tone.
    void add_clip(const std::string& name) {
        Bytes blob = clip_blob(("/" + name).c_str(), AUDIO_FORMAT_WAV);
        write_file_bytes("cooked/" + name + ".kxa", blob.data(), blob.size());
        const Bytes wav = make_wav(1, 48000, std::vector<i16>(480, 1000));
        write_file_bytes("cooked/" + name + ".wav", wav.data(), wav.size());
        u32 packed_size = 0;
        void* packed = asset_zstd_compress(wav.data(), (u32)wav.size(), 3, &assets->heap, &packed_size);
        write_file_bytes("cooked/" + name + ".wav.zst", packed, packed_size);
    }

    // One asset frame: loads, the commit, and the mixer's clip sources.
    void asset_frame() {
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
        audio_sources_poll(&audio->mixer, assets);
        tctx_reset_scratch();
    }
    // Asset frames until `done` holds (file reads finish on their own threads), at most ~2 s.
    template <typename Fn>
    bool frames_until(Fn done) {
        for (u32 f = 0; f < 2000; ++f) {
            if (done()) return true;
            asset_frame();
            usleep(1000);
        }
        return done();
    }

    static Bytes clip_blob(const char* audio_path, u32 format) {
        const u32 len = (u32)strlen(audio_path);
        Bytes b(sizeof(AudioClipBlobAsset) + ((len + 4) & ~3u));
        AudioClipBlobAsset* c = (AudioClipBlobAsset*)b.data();
        c->header.magic = BLOB_ASSET_MAGIC;
        c->header.asset_size = b.size();
        c->header.asset_type_hash = fnv1a32_cstr("AudioClipBlobAsset");
        c->header.version = BLOB_ASSET_VERSION;
        memcpy(b.data() + sizeof(AudioClipBlobAsset), audio_path, len);
        c->audio.path.offset = (i32)(sizeof(AudioClipBlobAsset) - offsetof(AudioClipBlobAsset, audio));
        c->audio.path.len = len;
        c->audio.type_size = 1;
        c->audio.typehash = fnv1a32_cstr("u8");
        c->file_format = format;
        c->volume = 1;
        return b;
    }
};

// A DvAudioBankAsset image: the header, the 28-byte entries, then their path strings.
inline Bytes dv_rig_bank_blob(const std::vector<std::pair<u32, std::string>>& entries) {
    const u32 head = (u32)sizeof(DvAudioBankAsset);
    const u32 table = (u32)(entries.size() * sizeof(DvAudioBankEntry));
    u32 strings = 0;
    for (const auto& e : entries) strings += ((u32)e.second.size() + 4) & ~3u;
    Bytes b((head + table + strings + 15) & ~15u, 0);
    DvAudioBankAsset* bank = (DvAudioBankAsset*)b.data();
    bank->header.magic = BLOB_ASSET_MAGIC;
    bank->header.asset_size = b.size();
    bank->header.asset_type_hash = fnv1a32_cstr("DvAudioBankAsset");
    bank->header.version = BLOB_ASSET_VERSION;
    bank->clips.offset = (i32)(head - offsetof(DvAudioBankAsset, clips));
    bank->clips.size = table;
    bank->clips.type_size = sizeof(DvAudioBankEntry);
    bank->clips.typehash = fnv1a32_cstr("DvAudioBankEntry");
    u32 at = head + table;
    for (size_t i = 0; i < entries.size(); ++i) {
        u8* rec = b.data() + head + i * sizeof(DvAudioBankEntry);
        DvAudioBankEntry entry = {};
        entry.cue = entries[i].first;
        entry.clip.path.len = (u32)entries[i].second.size();
        entry.clip.path.offset = (i32)(at - (u32)(rec - b.data() + offsetof(DvAudioBankEntry, clip)));
        entry.clip.type_size = sizeof(AudioClipBlobAsset);
        entry.clip.typehash = fnv1a32_cstr("AudioClipBlobAsset");
        memcpy(rec, &entry, sizeof entry);
        memcpy(b.data() + at, entries[i].second.data(), entries[i].second.size());
        at += ((u32)entries[i].second.size() + 4) & ~3u;
    }
    return b;
}

// Reading files starts the OS read workers, and a forked engine child of a later test would inherit
// their state without their threads: tests that read files run in a child of their own.
template <typename Fn>
void dv_audio_in_child(Fn body) {
    const DvChild r = dv_run_child(1, [&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}
