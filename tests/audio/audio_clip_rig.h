// Clip assets on disk for the audio tests: a clip blob whose side file is a WAV or QOA image,
// loaded by an asset system of the test's own beside a mixer over the held null output.
#pragma once
#include <string.h>

#include "audio_mixer_rig.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "lib/hash.h"

inline Bytes clip_blob(const char* audio_path, u32 format) {
    u32 len = (u32)strlen(audio_path);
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

struct ClipRig {
    AudioTempFolder folder;
    MixerRig rig;
    AssetSystem* system;
    explicit ClipRig(const AudioInitDesc* mixer_desc = nullptr) : rig(mixer_desc) {
        AssetSystemInitDesc desc = {};
        desc.skip_builtin = 1;
        desc.heap_reserve = KX_MB(16);
        desc.lane_heap_reserve = KX_MB(16);
        system = asset_system_create(&desc);
        AssetTypeHooks hooks = {fnv1a32_cstr("AudioClipBlobAsset"), asset_finish_side_file, audio_clip_list_dependencies, 0};
        asset_register_type(system, &hooks);
    }
    // A clip "cooked/<name>.kxa" whose side file "cooked/<name><ext>" holds `file` (WAVs also
    // zstd-packed, as the loader reads them).
    void add_clip(const std::string& name, u32 format, const Bytes& file) {
        Bytes blob = clip_blob(("/" + name).c_str(), format);
        write_file_bytes("cooked/" + name + ".kxa", blob.data(), blob.size());
        std::string side = "cooked/" + name + (format == AUDIO_FORMAT_QOA ? ".qoa" : ".wav");
        write_file_bytes(side, file.data(), file.size());
        if (format != AUDIO_FORMAT_QOA) {
            u32 packed_size = 0;
            void* packed = asset_zstd_compress(file.data(), (u32)file.size(), 3, &system->heap, &packed_size);
            write_file_bytes(side + ".zst", packed, packed_size);
        }
    }
    void frames_until_settled(AssetHandle h) {
        for (u32 f = 0; f < 1000 && asset_get_state(system, h) != ASSET_STATE_READY && asset_get_state(system, h) != ASSET_STATE_FAILED; ++f) {
            asset_system_update(system, 0);
            asset_resolve_deps(system, 1);
            tctx_reset_scratch();
            usleep(1000);
        }
    }
};
