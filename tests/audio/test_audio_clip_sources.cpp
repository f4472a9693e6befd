// Clip sources through a running asset system: a clip blob on disk brings its WAV or QOA side
// file in; the mixer's sources wait for it, share it, and report a clip they cannot decode once.
#include <math.h>
#include <string.h>

#include "audio_clip_rig.h"
#include "engine/ecs/audio/audio_ecs.h"

namespace {

// The one registration of this test binary: the clip and the bridge's components.
struct ClipTypes : ::testing::Environment {
    void SetUp() override {
        type_table_register(audio_clip_type_list, AUDIO_CLIP_TYPE_COUNT);
        type_table_register(audio_ecs_type_list, AUDIO_ECS_TYPE_COUNT);
        type_table_finalize();
    }
};
::testing::Environment* const k_clip_types = ::testing::AddGlobalTestEnvironment(new ClipTypes);

TEST(AudioClipSources, ASourceWaitsForItsClipAndIsShared) {
    ClipRig c;
    c.add_clip("music/sweep", AUDIO_FORMAT_QOA, read_file_bytes(audio_fixture_path("sweep_mono.qoa")));
    AudioMixer* m = &c.rig.m;
    AudioSourceHandle s = audio_source_from_clip(m, c.system, "music/sweep.kxa");
    ASSERT_NE(s, 0u);
    EXPECT_EQ(audio_source_sample_rate(m, s), 0u);
    AudioVoiceHandle v = audio_play(m, s, nullptr);  // before the clip is ready: silent, not advancing
    audio_mix(m, 0.01f, 64);
    EXPECT_EQ(audio_voice_get(m, v)->position, 0u);

    AssetHandle clip = audio_source_get(m, s)->clip;
    c.frames_until_settled(clip);
    ASSERT_EQ(asset_get_state(c.system, clip), (u32)ASSET_STATE_READY);
    EXPECT_EQ(audio_source_sample_rate(m, s), 0u);  // until the poll
    audio_sources_poll(m, c.system);
    EXPECT_EQ(audio_source_sample_rate(m, s), 22050u);
    EXPECT_EQ(audio_source_get(m, s)->kind, (u32)AUDIO_SOURCE_QOA);
    EXPECT_EQ(audio_source_get(m, s)->frames, 5121u);

    // The voice started early now steps at the clip's rate and decodes.
    audio_mix(m, 0.01f, 64);
    AudioVoice* voice = audio_voice_get(m, v);
    EXPECT_EQ(voice->step, 1ull << 31);
    ASSERT_NE(voice->qoa_decoder, nullptr);
    EXPECT_EQ(voice->position, 32ull << 32);
    f32 energy = 0;
    for (u32 i = 0; i < 64; ++i) energy += fabsf(c.rig.master(i, 0));
    EXPECT_GT(energy, 0.0f);

    AudioSourceHandle again = audio_source_from_clip(m, c.system, "music/sweep.kxa");
    EXPECT_EQ(again, s);
    EXPECT_EQ(audio_source_get(m, s)->refcount, 3);  // creator, voice, second request
    EXPECT_EQ(asset_get_entry(c.system, clip)->ref_count, 1u);

    BlobAssetRef ref = {};
    EXPECT_EQ(audio_source_from_clip_ref(m, c.system, &ref), 0u);  // not resolved
    ref.handle = clip;
    EXPECT_EQ(audio_source_from_clip_ref(m, c.system, &ref), s);
}

TEST(AudioClipSources, WavAndOggMarkedClipsPlayAsPcm) {
    ClipRig c;
    std::vector<i16> samples(200, 1234);
    Bytes wav = make_wav(2, 32000, samples);
    c.add_clip("sfx/hit", AUDIO_FORMAT_WAV, wav);
    c.add_clip("sfx/hit_ogg", AUDIO_FORMAT_OGG, wav);
    AudioMixer* m = &c.rig.m;
    for (const char* path : {"sfx/hit.kxa", "sfx/hit_ogg.kxa"}) {
        AudioSourceHandle s = audio_source_from_clip(m, c.system, path);
        c.frames_until_settled(audio_source_get(m, s)->clip);
        audio_sources_poll(m, c.system);
        AudioSource* src = audio_source_get(m, s);
        EXPECT_TRUE(src->ready) << path;
        EXPECT_EQ(src->kind, (u32)AUDIO_SOURCE_PCM) << path;
        EXPECT_EQ(src->frames, 100u) << path;
        EXPECT_EQ(src->channels, 2u) << path;
        EXPECT_EQ(src->pcm[0], 1234) << path;
        // Released by its last reference: the clip asset goes too.
        AssetHandle clip = src->clip;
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
    for (int i = 0; i < 3; ++i) audio_sources_poll(m, c.system);
    u32 reports = 0;
    for (u32 i = 0; i < log.count; ++i) reports += strcmp(log.messages[i], "audio: source asset produced no playable data") == 0;
    EXPECT_EQ(reports, 1u);
    EXPECT_FALSE(audio_source_get(m, s)->ready);
    AudioVoiceHandle v = audio_play(m, s, nullptr);
    audio_mix(m, 0.01f, 32);
    EXPECT_TRUE(audio_voice_is_playing(m, v));  // silent and waiting, until stopped
    EXPECT_EQ(c.rig.master(31, 0), 0.0f);
}

}  // namespace
