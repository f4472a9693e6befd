// Helpers of the game audio tests: a game audio record over the held null output, an asset system
// of the test's own in a fresh working folder, bank blobs built in memory and mono tone sources.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "../audio/audio_clip_rig.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_audio_bank.h"
#include "engine/assets/asset_validate.h"

struct DvBankEntrySpec {
    u32 cue;
    std::string path;
};

// A DvAudioBankAsset blob: the root, the entries packed after it, then their paths.
inline Bytes dv_bank_blob(const std::vector<DvBankEntrySpec>& entries) {
    const u32 n = (u32)entries.size();
    const u32 entries_at = (u32)sizeof(DvAudioBankAsset);
    u32 size = entries_at + n * (u32)sizeof(DvAudioBankEntry);
    for (const DvBankEntrySpec& e : entries) size += ((u32)e.path.size() + 4) & ~3u;
    size = (size + 15) & ~15u;
    Bytes b(size, 0);
    DvAudioBankAsset* bank = (DvAudioBankAsset*)b.data();
    bank->header.magic = BLOB_ASSET_MAGIC;
    bank->header.asset_size = size;
    bank->header.asset_type_hash = fnv1a32_cstr("DvAudioBankAsset");
    bank->header.version = BLOB_ASSET_VERSION;
    if (n) {
        bank->clips.offset = (i32)(entries_at - offsetof(DvAudioBankAsset, clips));
        bank->clips.size = n * (u32)sizeof(DvAudioBankEntry);
        bank->clips.type_size = (u32)sizeof(DvAudioBankEntry);
        bank->clips.typehash = fnv1a32_cstr("DvAudioBankEntry");
    }
    u32 text_at = entries_at + n * (u32)sizeof(DvAudioBankEntry);
    for (u32 i = 0; i < n; ++i) {
        const u32 at = entries_at + i * (u32)sizeof(DvAudioBankEntry);
        DvAudioBankEntry* e = (DvAudioBankEntry*)(b.data() + at);
        e->cue = entries[i].cue;
        const std::string& path = entries[i].path;
        if (!path.empty()) {
            memcpy(b.data() + text_at, path.data(), path.size());
            e->clip.path.offset = (i32)(text_at - (at + offsetof(DvAudioBankEntry, clip)));
            e->clip.path.len = (u32)path.size();
            e->clip.type_size = (u32)sizeof(AudioClipBlobAsset);
            e->clip.typehash = fnv1a32_cstr("AudioClipBlobAsset");
        }
        text_at += ((u32)path.size() + 4) & ~3u;
    }
    return b;
}

// The reflection check the asset system runs on a loaded bank.
inline bool dv_bank_valid(const Bytes& blob) {
    char reason[ASSET_VALIDATE_REASON_BYTES];
    return asset_blob_validate(blob.data(), (u32)blob.size(), &DvAudioBankAsset_type, reason, sizeof reason) != 0;
}

// The game audio record over the held null output (48 kHz), with an asset system whose roots are a
// fresh working folder. One per test: the OS output is started and stopped with it.
struct DvAudioRig {
    AudioTempFolder folder;
    AudioThreadContext tc;
    AssetSystem* assets = nullptr;
    DvAudio* audio = nullptr;
    DvAudioRig() {
        os_audio_test_hold_clock(1);
        audio = dv_audio_create();
        AssetSystemInitDesc desc = {};
        desc.skip_builtin = 1;
        desc.heap_reserve = KX_MB(16);
        desc.lane_heap_reserve = KX_MB(16);
        assets = asset_system_create(&desc);
        AssetTypeHooks hooks = {fnv1a32_cstr("AudioClipBlobAsset"), asset_finish_side_file, audio_clip_list_dependencies, 0};
        asset_register_type(assets, &hooks);
    }
    ~DvAudioRig() {
        os_audio_test_shutdown();
        dv_audio_destroy(audio);
    }
    DvAudioRig(const DvAudioRig&) = delete;
    DvAudioRig& operator=(const DvAudioRig&) = delete;

    AudioMixer* mixer() { return &audio->mixer; }

    // A mono 16-bit source at 48 kHz holding `frames` of one value.
    AudioSourceHandle constant(u32 frames, i16 value) {
        std::vector<i16> pcm(frames, value);
        AudioWavDesc d = {};
        d.channels = 1;
        d.sample_rate = 48000;
        d.bits_per_sample = 16;
        d.data = pcm.data();
        d.data_size = frames * 2;
        d.frames = frames;
        return audio_source_from_pcm(mixer(), &d, &audio->heap);
    }
    // A clip "cooked/<name>.kxa" (a short 48 kHz WAV) the asset system can load.
    void add_clip(const std::string& name) {
        Bytes wav = make_wav(1, 48000, std::vector<i16>(480, 1000));
        Bytes blob = clip_blob(("/" + name).c_str(), AUDIO_FORMAT_WAV);
        write_file_bytes("cooked/" + name + ".kxa", blob.data(), blob.size());
        write_file_bytes("cooked/" + name + ".wav", wav.data(), wav.size());
        u32 packed_size = 0;
        void* packed = asset_zstd_compress(wav.data(), (u32)wav.size(), 3, &assets->heap, &packed_size);
        write_file_bytes("cooked/" + name + ".wav.zst", packed, packed_size);
    }
    // Runs the asset system until the entry settles, then lets the mixer pick up loaded clips.
    void settle(AssetHandle h) {
        for (u32 f = 0; f < 1000; ++f) {
            const u32 state = asset_get_state(assets, h);
            if (state == ASSET_STATE_READY || state == ASSET_STATE_FAILED) break;
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            tctx_reset_scratch();
            usleep(500);
        }
        audio_sources_poll(mixer(), assets);
    }
    AssetHandle clip_of(AudioSourceHandle s) {
        const AudioSource* src = audio_source_get(mixer(), s);
        return src ? src->clip : 0;
    }
    std::string clip_path(AudioSourceHandle s) {
        const char* p = asset_get_path(assets, clip_of(s));
        return p ? p : "";
    }
    // The source and volume of the newest voice (0 when none).
    AudioVoice* newest_voice() {
        AudioVoice* best = nullptr;
        for (u32 i = 0; i < mixer()->voices.count; ++i) {
            AudioVoice* v = &mixer()->voices.records[i];
            if (!best || v->play_serial > best->play_serial) best = v;
        }
        return best;
    }
};
