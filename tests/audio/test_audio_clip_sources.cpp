// Clip sources through a running asset system: a clip blob on disk brings its WAV or QOA side
// file in; the mixer's sources wait for it, share it, and report a clip they cannot decode once.
#include <math.h>
#include <string.h>

#include "audio_mixer_rig.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "lib/hash.h"

namespace {

// A global environment, so the clip types are in the finalized table before any test builds a rig.
struct ClipTypes : ::testing::Environment {
    void SetUp() override {
        type_table_register(audio_clip_type_list, AUDIO_CLIP_TYPE_COUNT);
        type_table_finalize();
    }
};
::testing::Environment* const k_clip_types = ::testing::AddGlobalTestEnvironment(new ClipTypes);

Bytes clip_blob(const char* audio_path, u32 format) {
    u32 len = (u32)strlen(audio_path);
    // The path text follows the root in space rounded up to 4, which always leaves a zero byte
    // after it: length 12 takes 16 bytes, and length 11 takes 12.
    Bytes b(sizeof(AudioClipBlobAsset) + ((len + 4) & ~3u));
    AudioClipBlobAsset* c = (AudioClipBlobAsset*)b.data();
    c->header.magic = BLOB_ASSET_MAGIC;
    c->header.asset_size = b.size();
    c->header.asset_type_hash = fnv1a32_cstr("AudioClipBlobAsset");
    c->header.version = BLOB_ASSET_VERSION;
    memcpy(b.data() + sizeof(AudioClipBlobAsset), audio_path, len);
    // The offset counts from the audio field and points at the first byte after the root.
    c->audio.path.offset = (i32)(sizeof(AudioClipBlobAsset) - offsetof(AudioClipBlobAsset, audio));
    c->audio.path.len = len;
    c->audio.type_size = 1;
    c->audio.typehash = fnv1a32_cstr("u8");
    c->file_format = format;
    c->volume = 1;
    return b;
}

struct ClipRig {
    // Member order matters: the temporary folder becomes the working directory before the mixer
    // and asset system are made, and it is destroyed last.
    AudioTempFolder folder;
    MixerRig rig;
    AssetSystem* system;
    ClipRig() {
        AssetSystemInitDesc desc = {};
        desc.skip_builtin = 1;
        desc.heap_reserve = KX_MB(16);
        desc.lane_heap_reserve = KX_MB(16);
        system = asset_system_create(&desc);
        // The built-in types are skipped, so this clip type is the only one registered.
        AssetTypeHooks hooks = {fnv1a32_cstr("AudioClipBlobAsset"), asset_finish_side_file, audio_clip_list_dependencies, 0};
        asset_register_type(system, &hooks);
    }
    // A clip "cooked/<name>.kxa" whose side file "cooked/<name><ext>" holds `file` (WAVs also
    // zstd-packed, as the loader reads them).
    void add_clip(const std::string& name, u32 format, const Bytes& file) {
        // The clip names its side file as "/" + name.
        Bytes blob = clip_blob(("/" + name).c_str(), format);
        write_file_bytes("cooked/" + name + ".kxa", blob.data(), blob.size());
        std::string side = "cooked/" + name + (format == AUDIO_FORMAT_QOA ? ".qoa" : ".wav");
        write_file_bytes(side, file.data(), file.size());
        if (format != AUDIO_FORMAT_QOA) {
            u32 packed_size = 0;
            // Packed at level 3 with the asset system's heap.
            void* packed = asset_zstd_compress(file.data(), (u32)file.size(), 3, &system->heap, &packed_size);
            write_file_bytes(side + ".zst", packed, packed_size);
        }
    }
    void frames_until_settled(AssetHandle h) {
        // Steps the system at most 1000 times, about a millisecond apart, until the clip is ready
        // or has failed; scratch memory is reset between steps.
        for (u32 f = 0; f < 1000 && asset_get_state(system, h) != ASSET_STATE_READY && asset_get_state(system, h) != ASSET_STATE_FAILED; ++f) {
            asset_system_update(system, 0);
            asset_resolve_deps(system, 1);
            tctx_reset_scratch();
            usleep(1000);
        }
    }
};

TEST(AudioClipSources, ASourceWaitsForItsClipAndIsShared) {
    ClipRig c;
    c.add_clip("music/sweep", AUDIO_FORMAT_QOA, read_file_bytes(audio_fixture_path("sweep_mono.qoa")));
    AudioMixer* m = &c.rig.m;
    AudioSourceHandle s = audio_source_from_clip(m, c.system, "music/sweep.kxa");
    ASSERT_NE(s, 0u);
    // The sample rate reads 0 while the clip has not been taken in.
    EXPECT_EQ(audio_source_sample_rate(m, s), 0u);
    AudioVoiceHandle v = audio_play(m, s, nullptr);  // before the clip is ready: silent, not advancing
    audio_mix(m, 0.01f, 64);
    EXPECT_EQ(audio_voice_get(m, v)->position, 0u);

    AssetHandle clip = audio_source_get(m, s)->clip;
    c.frames_until_settled(clip);
    ASSERT_EQ(asset_get_state(c.system, clip), (u32)ASSET_STATE_READY);
    EXPECT_EQ(audio_source_sample_rate(m, s), 0u);  // until the poll
    // The source is filled in only by this poll, even though the asset is already ready.
    audio_sources_poll(m, c.system);
    EXPECT_EQ(audio_source_sample_rate(m, s), 22050u);
    EXPECT_EQ(audio_source_get(m, s)->kind, (u32)AUDIO_SOURCE_QOA);
    EXPECT_EQ(audio_source_get(m, s)->frames, 5121u);

    // The voice started early now steps at the clip's rate and decodes.
    audio_mix(m, 0.01f, 64);
    AudioVoice* voice = audio_voice_get(m, v);
    // Step and position are 32.32 fixed point: 1 << 31 is half a source frame per output frame, so
    // 64 output frames advance 32 frames, 32 << 32. The earlier mix, before the clip was ready,
    // left the position at 0.
    EXPECT_EQ(voice->step, 1ull << 31);
    ASSERT_NE(voice->qoa_decoder, nullptr);
    EXPECT_EQ(voice->position, 32ull << 32);
    f32 energy = 0;
    for (u32 i = 0; i < 64; ++i) energy += fabsf(c.rig.master(i, 0));
    EXPECT_GT(energy, 0.0f);

    AudioSourceHandle again = audio_source_from_clip(m, c.system, "music/sweep.kxa");
    EXPECT_EQ(again, s);
    EXPECT_EQ(audio_source_get(m, s)->refcount, 3);  // creator, voice, second request
    // The shared source holds one asset reference, however many times it is requested.
    EXPECT_EQ(asset_get_entry(c.system, clip)->ref_count, 1u);

    BlobAssetRef ref = {};
    // A reference with a zero handle gives no source.
    EXPECT_EQ(audio_source_from_clip_ref(m, c.system, &ref), 0u);  // not resolved
    ref.handle = clip;
    EXPECT_EQ(audio_source_from_clip_ref(m, c.system, &ref), s);
}

TEST(AudioClipSources, WavAndOggMarkedClipsPlayAsPcm) {
    ClipRig c;
    std::vector<i16> samples(200, 1234);
    Bytes wav = make_wav(2, 32000, samples);
    c.add_clip("sfx/hit", AUDIO_FORMAT_WAV, wav);
    // The OGG-marked clip gets the same WAV bytes, written as a ".wav" side file with its zstd
    // copy, and still plays as PCM.
    c.add_clip("sfx/hit_ogg", AUDIO_FORMAT_OGG, wav);
    AudioMixer* m = &c.rig.m;
    for (const char* path : {"sfx/hit.kxa", "sfx/hit_ogg.kxa"}) {
        AudioSourceHandle s = audio_source_from_clip(m, c.system, path);
        c.frames_until_settled(audio_source_get(m, s)->clip);
        audio_sources_poll(m, c.system);
        AudioSource* src = audio_source_get(m, s);
        EXPECT_TRUE(src->ready) << path;
        EXPECT_EQ(src->kind, (u32)AUDIO_SOURCE_PCM) << path;
        // 200 interleaved samples over 2 channels are 100 frames.
        EXPECT_EQ(src->frames, 100u) << path;
        EXPECT_EQ(src->channels, 2u) << path;
        EXPECT_EQ(src->pcm[0], 1234) << path;
        // Released by its last reference: the clip asset goes too.
        AssetHandle clip = src->clip;
        // No voice holds this source and it has one reference, so this release is its last.
        audio_source_release(m, s);
        EXPECT_EQ(audio_source_get(m, s), nullptr) << path;
        EXPECT_FALSE(asset_is_ready(c.system, clip)) << path;
    }
}

TEST(AudioClipSources, AnUndecodableClipIsReportedOnce) {
    ClipRig c;
    Bytes junk(64, 'x');
    c.add_clip("sfx/broken", AUDIO_FORMAT_WAV, junk);
    AudioMixer* m = &c.rig.m;
    AudioSourceHandle s = audio_source_from_clip(m, c.system, "sfx/broken.kxa");
    c.frames_until_settled(audio_source_get(m, s)->clip);
    LogCapture log;
    // Three polls, but the undecodable clip is logged only once.
    for (int i = 0; i < 3; ++i) audio_sources_poll(m, c.system);
    u32 reports = 0;
    for (u32 i = 0; i < log.count; ++i) reports += strcmp(log.messages[i], "audio: source asset produced no playable data") == 0;
    EXPECT_EQ(reports, 1u);
    EXPECT_FALSE(audio_source_get(m, s)->ready);
    // The voice stays playing but produces silence until it is stopped.
    AudioVoiceHandle v = audio_play(m, s, nullptr);
    audio_mix(m, 0.01f, 32);
    EXPECT_TRUE(audio_voice_is_playing(m, v));  // silent and waiting, until stopped
    EXPECT_EQ(c.rig.master(31, 0), 0.0f);
}

}  // namespace
