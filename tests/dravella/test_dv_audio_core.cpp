// Game audio core: the bank walk and readiness, the one-shot fallbacks, UI sounds, the engine
// stream, the player's event reactions and the console's recording command.
#include <gtest/gtest.h>

#include "dravella_test_support.h"
#include "dv_audio_test_support.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/kx_command_registry.h"
#include "lib/memory.h"

// Counts captured log messages that begin with the prefix; strncmp over the prefix's own length
// makes this a prefix match, so longer lines such as ones that go on to name a cue still count.
static u32 count_lines(const LogCapture& log, const char* prefix) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i) n += strncmp(log.messages[i], prefix, strlen(prefix)) == 0;
    return n;
}

// Tests that let the asset system read files run in a child: the file readers' threads then belong
// to that child alone, and the engine children forked by later tests do not inherit their state.
static void dv_in_child(void (*body)()) {
    // The child's exit code is 1 when any expectation failed inside it, so a failure in the body
    // shows up here as a nonzero code, and the child's output is printed with it.
    DvChild r = dv_run_child(1, [body] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A fresh rig already holds synthesised fallback sources for the one-shot cues, so these checks
// need no bank or asset files.
TEST(DvAudioCore, CreateStartsTheMixerAt48kWithTheFallbackVariants) {
    DvAudioRig r;
    ASSERT_NE(r.audio, nullptr);
    EXPECT_EQ(r.mixer()->sample_rate, 48000u);
    EXPECT_EQ(r.audio->fixed_mix_frames, -1);
    EXPECT_FLOAT_EQ(r.audio->sfx_level, 0.72f);
    EXPECT_FLOAT_EQ(r.mixer()->bus_target[AUDIO_BUS_SFX], 0.72f);
    EXPECT_EQ(r.audio->music.track, (u32)DV_MUSIC_NONE);
    EXPECT_NEAR(r.audio->output.makeup, 2.0672f, 1e-4f);
    EXPECT_NE(r.mixer()->bus_effect[AUDIO_BUS_MASTER], nullptr);
    EXPECT_EQ(r.mixer()->bus_effect_user[AUDIO_BUS_SFX], (void*)&r.audio->game);
    // Cues 0 to 4 have three variants, the others one; every buffer is trunc(48000 x length) + 1.
    const u32 frames[DV_AUDIO_SHOT_CUES] = {16993, 14641, 4561, 6961, 17041, 8833, 24193, 18913, 18913, 31393, 76993, 51073};
    // Each fallback source must exist, have exactly the listed frame count and run at the mixer's
    // 48 kHz, so a change to a cue's length or rate fails here.
    for (u32 cue = 0; cue < DV_AUDIO_SHOT_CUES; ++cue) {
        EXPECT_EQ(r.audio->synth_variants[cue], cue < 5 ? 3u : 1u) << cue;
        for (u32 v = 0; v < r.audio->synth_variants[cue]; ++v) {
            const AudioSource* s = audio_source_get(r.mixer(), r.audio->synth_sources[cue][v]);
            ASSERT_NE(s, nullptr) << cue;
            EXPECT_EQ(s->frames, frames[cue]) << cue;
            EXPECT_EQ(s->sample_rate, 48000u);
        }
    }
}

TEST(DvAudioCore, BankKeepsTheFirstFourVariantsInFileOrderAndIgnoresCue39) {
    DvAudioRig r;
    // Cue 2 is listed five times; the fifth entry, a4, must be dropped. The leading slash of
    // "/sfx/a1.kxa" must not stop it from mapping. The cue 39 entry is outside the families and
    // must leave no trace.
    Bytes blob = dv_bank_blob({{2, "sfx/a0.kxa"},
                               {39, "sfx/z.kxa"},
                               {2, "/sfx/a1.kxa"},
                               {2, "sfx/a2.kxa"},
                               {7, "sfx/b.kxa"},
                               {2, "sfx/a3.kxa"},
                               {2, "sfx/a4.kxa"}});
    ASSERT_TRUE(dv_bank_valid(blob));
    ASSERT_TRUE(dv_audio_bank_map(r.audio, r.assets, blob.data(), blob.size()));
    EXPECT_TRUE(r.audio->bank_mapped);
    EXPECT_FALSE(r.audio->bank_failed);
    const DvAudioCue& cue = r.audio->cues[2];
    ASSERT_EQ(cue.variant_count, 4u);
    const char* expected[4] = {"cooked/sfx/a0.kxa", "cooked/sfx/a1.kxa", "cooked/sfx/a2.kxa", "cooked/sfx/a3.kxa"};
    // The expected paths show that mapping strips a leading slash and puts the clip under the
    // cooked root.
    for (u32 v = 0; v < 4; ++v) EXPECT_EQ(r.clip_path(cue.sources[v]), expected[v]) << v;
    EXPECT_EQ(r.audio->cues[7].variant_count, 1u);
    // Five references: four variants of cue 2 and one of cue 7; neither the dropped fifth variant
    // of cue 2 nor the cue 39 entry adds one.
    EXPECT_EQ(r.audio->sample_refs, 5u);
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c)
        for (u32 v = 0; v < r.audio->cues[c].variant_count; ++v) EXPECT_NE(r.clip_path(r.audio->cues[c].sources[v]), "cooked/sfx/z.kxa");
}

TEST(DvAudioCore, ClipPathsOutsideTheAssetRootAreRefused) {
    struct Case {
        const char* path;
        bool ok;
    };
    // ".." is refused only as a whole path segment ("a/b..c/d.kxa" passes). Drive letters,
    // backslashes, control bytes (0x01, 0x7f), absolute paths and the empty path are all refused.
    const Case cases[] = {
        {"sfx/hit.kxa", true},  {"a/b..c/d.kxa", true}, {"..", false},          {"../hit.kxa", false},
        {"a/../b.kxa", false},  {"a/..", false},        {"C:/hit.kxa", false},  {"c:hit.kxa", false},
        {"a\\b.kxa", false},    {"a\x01" "b", false},   {"a\x7f", false},       {"/abs.kxa", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dv_audio_clip_path_ok(c.path, (u32)strlen(c.path)), c.ok ? 1 : 0) << c.path;
    const char nul[] = {'a', 0, 'b'};
    // The length is passed explicitly, so a NUL inside it is treated as a control byte rather than
    // ending the string early.
    EXPECT_FALSE(dv_audio_clip_path_ok(nul, 3));

    // In a bank: each refused entry logs one WARN and leaves its cue on the fallback; the others map.
    DvAudioRig r;
    // Cues 0 to 3 get refused paths and cue 4 a leading-slash path that still maps, because the
    // bank strips the slash before the check.
    Bytes blob = dv_bank_blob({{0, "../escape.kxa"}, {1, "C:/x.kxa"}, {2, "a\\b.kxa"}, {3, "a\x02.kxa"}, {4, "/ok.kxa"}});
    ASSERT_TRUE(dv_bank_valid(blob));
    LogCapture log;
    EXPECT_TRUE(dv_audio_bank_map(r.audio, r.assets, blob.data(), blob.size()));
    EXPECT_EQ(count_lines(log, "Velkarin audio clip path refused"), 4u);
    // The log numbers cues from one: the entry for cue index 0 is reported as "cue 1".
    EXPECT_TRUE(log.has("dv_audio", "Velkarin audio clip path refused: ../escape.kxa; cue 1 keeps its fallback"));
    // A path with control bytes is not echoed into the log; the placeholder "(control bytes)"
    // stands in for it, here for cue index 3.
    EXPECT_TRUE(log.has("dv_audio", "Velkarin audio clip path refused: (control bytes); cue 4 keeps its fallback"));
    for (u32 c = 0; c < 4; ++c) EXPECT_EQ(r.audio->cues[c].variant_count, 0u) << c;
    EXPECT_EQ(r.audio->cues[4].variant_count, 1u);
    EXPECT_EQ(r.clip_path(r.audio->cues[4].sources[0]), "cooked/ok.kxa");
    EXPECT_FALSE(r.audio->bank_failed);
}

TEST(DvAudioCore, ABankOfAnotherElementTypeIsRefusedWhole) {
    DvAudioRig r;
    Bytes blob = dv_bank_blob({{0, "a.kxa"}, {1, "b.kxa"}});
    DvAudioBankAsset* bank = (DvAudioBankAsset*)blob.data();
    // A wrong element type hash on the clips array makes the whole bank fail, not single entries.
    bank->clips.typehash = fnv1a32_cstr("u32");
    LogCapture log;
    EXPECT_FALSE(dv_audio_bank_map(r.audio, r.assets, blob.data(), blob.size()));
    EXPECT_TRUE(r.audio->bank_failed);
    EXPECT_EQ(r.audio->cues[0].variant_count + r.audio->cues[1].variant_count, 0u);
    EXPECT_EQ(count_lines(log, "Velkarin audio bank holds no bank entries"), 1u);
    // A byte size that is not a whole number of entries.
    r.audio->bank_failed = 0;
    Bytes cut = dv_bank_blob({{0, "a.kxa"}, {1, "b.kxa"}});
    ((DvAudioBankAsset*)cut.data())->clips.size -= 4;
    EXPECT_FALSE(dv_audio_bank_map(r.audio, r.assets, cut.data(), cut.size()));
    EXPECT_TRUE(r.audio->bank_failed);
    EXPECT_EQ(r.audio->cues[0].variant_count, 0u);
}

static void dv_audio_ReadinessNamesTheFirstMissingFamily() {
    DvAudioRig r;
    r.add_clip("tone");
    std::vector<DvBankEntrySpec> entries;
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c)
        if (c != 5 && c != 20) entries.push_back({c, "tone.kxa"});
    Bytes blob = dv_bank_blob(entries);
    ASSERT_TRUE(dv_audio_bank_map(r.audio, r.assets, blob.data(), blob.size()));
    // Not loaded yet: the pass waits at family 1 without judging the later ones.
    dv_audio_bank_check(r.audio, r.assets);
    EXPECT_FALSE(r.audio->bank_failed);
    // Every mapped entry names tone.kxa, so settling the clip behind cue 0 lets the pass run on to
    // the first missing family.
    r.settle(r.clip_of(r.audio->cues[0].sources[0]));
    ASSERT_GT(audio_source_sample_rate(r.mixer(), r.audio->cues[0].sources[0]), 0u);
    LogCapture log;
    dv_audio_bank_check(r.audio, r.assets);
    EXPECT_TRUE(r.audio->bank_failed);
    EXPECT_FALSE(r.audio->bank_ready);
    // Family index 5 is logged one-based as cue 6. The count of one below shows the pass stops
    // there and never reaches family 20.
    EXPECT_TRUE(log.has("dv_audio", "Velkarin audio bank is missing cue 6"));
    EXPECT_EQ(count_lines(log, "Velkarin audio bank is missing cue"), 1u);
}
TEST(DvAudioCore, ReadinessNamesTheFirstMissingFamily) { dv_in_child(dv_audio_ReadinessNamesTheFirstMissingFamily); }

static void dv_audio_ReadinessWithEveryFamilyWaitsForTheReactorClips() {
    DvAudioRig full;
    full.add_clip("tone");
    std::vector<DvBankEntrySpec> entries;
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) entries.push_back({c, "tone.kxa"});
    Bytes all = dv_bank_blob(entries);
    ASSERT_TRUE(dv_audio_bank_map(full.audio, full.assets, all.data(), all.size()));
    full.settle(full.clip_of(full.audio->cues[0].sources[0]));
    // All engine clips point at a loaded source, so the cruise clip is the only thing the check
    // can still find missing.
    for (u32 i = 0; i < DV_AUDIO_ENGINE_CLIPS; ++i) full.audio->engine_clips[i] = full.audio->cues[0].sources[0];
    LogCapture log2;
    dv_audio_bank_check(full.audio, full.assets);  // the cruise clip was never made
    EXPECT_TRUE(full.audio->bank_failed);
    EXPECT_FALSE(full.audio->bank_ready);
    EXPECT_TRUE(log2.has("dv_audio", "Reactor cruise audio unavailable; using procedural fallback"));
    // The flag is cleared so the check runs again now that the cruise clip is set.
    full.audio->bank_failed = 0;
    full.audio->cruise_clip = full.audio->cues[0].sources[0];
    dv_audio_bank_check(full.audio, full.assets);
    EXPECT_TRUE(full.audio->bank_ready);
    // With one entry per family, the 39 families give exactly 39 sample references.
    EXPECT_TRUE(log2.has("dv_audio", "Velkarin audio ready: 39 cue families, 39 sample references (restart shares ignition)"));
}
TEST(DvAudioCore, ReadinessWithEveryFamilyWaitsForTheReactorClips) { dv_in_child(dv_audio_ReadinessWithEveryFamilyWaitsForTheReactorClips); }

static void dv_audio_AMissingBankLogsOnceAndKeepsTheFallback() {
    DvAudioRig r;
    EcsWorld* w = ecs_world_create_default();
    ecs_resource_set(w, ecs_resource_register(w, "DvAudio"), r.audio);
    ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), r.assets);
    // The rig provides no such bank file, so once settled the load has failed and dv_audio_update
    // has to handle a failed bank.
    r.audio->bank = asset_load(r.assets, AssetLoadDesc{"velkarin/audio/bank.kxt", nullptr, "DvAudioBankAsset", nullptr});
    r.settle(r.audio->bank);
    LogCapture log;
    dv_audio_update(w);
    // A second update must not log again; the failure is reported once.
    dv_audio_update(w);
    EXPECT_TRUE(r.audio->bank_failed);
    // The UI sounds still load even though the bank failed.
    EXPECT_TRUE(r.audio->ui_loaded);
    EXPECT_EQ(count_lines(log, "Velkarin audio bank failed; procedural fallback remains active"), 1u);
    // The one-shots stay synthesised: no imported clip has a rate.
    const AudioVoiceHandle v = dv_audio_play(r.audio, DV_CUE_GO, 0.5f, 0);
    EXPECT_EQ(audio_voice_get(r.mixer(), v)->source, r.audio->synth_sources[DV_CUE_GO][0]);
    ecs_world_destroy(w);
}
TEST(DvAudioCore, AMissingBankLogsOnceAndKeepsTheFallback) { dv_in_child(dv_audio_AMissingBankLogsOnceAndKeepsTheFallback); }

TEST(DvAudioCore, OneShotsRotateTheirVariantsUntilTheImportedClipLoads) {
    DvAudioRig r;
    for (u32 cue = 0; cue < DV_AUDIO_SHOT_CUES; ++cue) {
        const u32 n = r.audio->synth_variants[cue];
        for (u32 k = 0; k < 7; ++k) {
            const AudioVoiceHandle v = dv_audio_play(r.audio, cue, 0.4f, 0);
            ASSERT_NE(v, 0u);
            // The k-th play of a cue uses variant k mod n: with three variants the order is 0, 1,
            // 2, 0, 1, 2, 0.
            EXPECT_EQ(audio_voice_get(r.mixer(), v)->source, r.audio->synth_sources[cue][k % n]) << cue << " " << k;
            EXPECT_EQ(audio_voice_get(r.mixer(), v)->bus, (u32)AUDIO_BUS_SFX);
            EXPECT_FLOAT_EQ(audio_voice_get(r.mixer(), v)->volume, 0.4f);
            audio_voice_release(r.mixer(), v);
        }
    }
    // Cue 12 is one past the last one-shot cue, so no voice is started and the handle is 0.
    EXPECT_EQ(dv_audio_play(r.audio, 12, 1.0f, 0), 0u);
    // The log flag writes one INFO line naming the fallback variant.
    LogCapture log;
    // Each cue was played seven times above, so with three variants the rotation now points at
    // variant 7 mod 3 = 1, which the log line names.
    dv_audio_play(r.audio, DV_CUE_BACKFIRE_DOUBLE, 0.5f, 1);
    EXPECT_TRUE(log.has("dv_audio", "backfire x2 vol 0.5 (variant 1)")) << (log.count ? log.messages[0] : "");
    // Once the imported clip has a sample rate it plays instead.
    r.audio->shot_sources[DV_CUE_LANDING] = r.constant(480, 100);
    const AudioVoiceHandle v = dv_audio_play(r.audio, DV_CUE_LANDING, 1.0f, 1);
    EXPECT_EQ(audio_voice_get(r.mixer(), v)->source, r.audio->shot_sources[DV_CUE_LANDING]);
}

TEST(DvAudioCore, UiSoundsHonourTheKindTheMuteAndTheLoadedClip) {
    DvAudioRig r;
    // Kind 5 is refused outright.
    EXPECT_EQ(dv_audio_ui_sound_play(r.audio, 0, 5), 0u);
    EXPECT_EQ(dv_audio_ui_sound_play(r.audio, 0, 0), 0u);  // not loaded
    for (u32 k = 0; k < DV_AUDIO_UI_SOUNDS; ++k) r.audio->ui_sources[k] = r.constant(4800, 200);
    // The second argument is the mute flag; a muted call plays nothing, even though every UI
    // source is now loaded.
    EXPECT_EQ(dv_audio_ui_sound_play(r.audio, 1, 2), 0u);  // muted
    // Refused calls, whether for a bad kind, an unloaded clip or mute, are not counted as plays.
    EXPECT_EQ(r.audio->ui_plays, 0u);

    const AudioVoiceHandle confirm = dv_audio_ui_sound_play(r.audio, 0, DV_UI_CONFIRM);
    ASSERT_NE(confirm, 0u);
    EXPECT_FLOAT_EQ(audio_voice_get(r.mixer(), confirm)->volume_fade.to, 0.3f);  // faded in over 3 ms
    EXPECT_EQ(audio_voice_get(r.mixer(), confirm)->bus, (u32)AUDIO_BUS_UI);
    const AudioVoiceHandle win = dv_audio_ui_sound_play(r.audio, 0, DV_UI_WIN);
    EXPECT_FLOAT_EQ(audio_voice_get(r.mixer(), win)->volume_fade.to, 0.55f);
    // Starting a new UI sound moves the previous UI voice into stopping, so UI sounds never pile
    // up.
    EXPECT_EQ(audio_voice_get(r.mixer(), confirm)->state, (u32)AUDIO_VOICE_STOPPING);
    const AudioVoiceHandle win2 = dv_audio_ui_sound_play(r.audio, 0, DV_UI_WIN);
    EXPECT_EQ(audio_voice_get(r.mixer(), win)->state, (u32)AUDIO_VOICE_STOPPING);
    // The slot for a kind keeps only its newest voice.
    EXPECT_EQ(r.audio->ui_voices[DV_UI_WIN], win2);
    EXPECT_EQ(r.audio->ui_plays, 3u);

    // The consolidation puts the UI bus at 0 when muted, else at 0.7.
    DvFlow* flow = (DvFlow*)calloc(1, sizeof(DvFlow));
    DvSettings settings = {};
    settings.muted = 1;
    dv_audio_consolidate_step(r.audio, flow, &settings, nullptr, 1.0f / 60);
    EXPECT_EQ(r.mixer()->bus_target[AUDIO_BUS_UI], 0.0f);
    settings.muted = 0;
    dv_audio_consolidate_step(r.audio, flow, &settings, nullptr, 1.0f / 60);
    EXPECT_FLOAT_EQ(r.mixer()->bus_target[AUDIO_BUS_UI], 0.7f);
    free(flow);
}

TEST(DvAudioCore, AnEngineStreamThatCannotBeMadeLogsOnceAndIsRetriedQuietly) {
    DvAudioRig r;
    std::vector<AudioSourceHandle> filler;
    // Sources are taken until the mixer refuses one, so the engine stream has no free source when
    // it tries to start.
    for (AudioSourceHandle h; (h = r.constant(16, 0)) != 0;) filler.push_back(h);
    ASSERT_FALSE(filler.empty());
    DvFlow* flow = (DvFlow*)calloc(1, sizeof(DvFlow));
    flow->state = 1;
    flow->revealed = 1;
    flow->scene_blend = 0.45f;
    LogCapture log;
    // Three failed attempts must produce just one log line.
    for (u32 f = 0; f < 3; ++f) dv_audio_consolidate_step(r.audio, flow, nullptr, nullptr, 1.0f / 60);
    EXPECT_FALSE(r.audio->stream_started);
    EXPECT_EQ(count_lines(log, "the engine stream could not be created"), 1u);
    // Freeing one filler source leaves exactly the room the stream needs on the next step.
    audio_source_release(r.mixer(), filler.back());
    dv_audio_consolidate_step(r.audio, flow, nullptr, nullptr, 1.0f / 60);
    EXPECT_TRUE(r.audio->stream_started);
    // The successful retry logs nothing more.
    EXPECT_EQ(count_lines(log, "the engine stream could not be created"), 1u);
    // The stream voice is protected, and audio is already queued by the step that created it.
    EXPECT_TRUE(audio_voice_get(r.mixer(), r.audio->stream_voice)->is_protected);
    EXPECT_GT(audio_stream_queued_frames(r.mixer(), r.audio->stream_source), 0u);
    // Pausing fades the SFX bus to 0 and pauses the stream.
    flow->paused = 1;
    dv_audio_consolidate_step(r.audio, flow, nullptr, nullptr, 1.0f / 60);
    EXPECT_EQ(r.audio->sfx_level, 0.0f);
    EXPECT_EQ(audio_voice_get(r.mixer(), r.audio->stream_voice)->state, (u32)AUDIO_VOICE_PAUSING);
    free(flow);
}

TEST(DvAudioCore, PlayerEventsFallBackToTheOneShotCues) {
    DvAudioRig r;
    DvPlayer* player = (DvPlayer*)calloc(1, sizeof(DvPlayer));
    player->present = 1;
    // The stream is started before the cases, so their events are read against a running stream.
    dv_audio_engine_stream_start(r.audio, player);
    struct Case {
        const char* name;
        void (*grow)(DvPlayer*);
        u32 cue;  // 12: nothing
        f32 volume;
        b32 music_loaded;
    };
    const Case cases[] = {
        {"pickup", [](DvPlayer* p) { p->events.pickups++; }, DV_CUE_CHECKPOINT_GOOD, 0.5f, 0},
        {"soft landing", [](DvPlayer* p) { p->events.landing_count++, p->events.landing_strength = 0.05f; }, DV_CUE_LANDING, 0.12f, 0},
        {"hard landing", [](DvPlayer* p) { p->events.landing_count++, p->events.landing_strength = 2.0f; }, DV_CUE_LANDING, 0.75f, 0},
        {"impact", [](DvPlayer* p) { p->events.impact_count++, p->events.impact_strength = 0.05f; }, DV_CUE_IMPACT, 0.1f, 0},
        {"beep", [](DvPlayer* p) { p->progress.beep_events++; }, DV_CUE_BEEP, 0.5f, 0},
        {"go", [](DvPlayer* p) { p->progress.go_events++; }, DV_CUE_GO, 0.5f, 0},
        {"late split", [](DvPlayer* p) { p->progress.checkpoint_events++, p->progress.split_delta_valid = 1, p->progress.split_delta = 0.4; }, DV_CUE_CHECKPOINT_BAD, 0.35f, 0},
        {"early split", [](DvPlayer* p) { p->progress.checkpoint_events++, p->progress.split_delta = -0.4; }, DV_CUE_CHECKPOINT_GOOD, 0.35f, 0},
        {"lap", [](DvPlayer* p) { p->progress.lap_events++; }, DV_CUE_FANFARE, 0.5f, 0},
        {"lap with music", [](DvPlayer* p) { p->progress.lap_events++; }, 12, 0, 1},
        {"finish", [](DvPlayer* p) { p->progress.finish_events++; }, DV_CUE_FANFARE, 1.0f, 0},
        {"finish with music", [](DvPlayer* p) { p->progress.finish_events++; }, 12, 0, 1},
        {"counters reset", [](DvPlayer* p) { p->progress.lap_events = 0, p->events.pickups = 0; }, 12, 0, 0},
    };
    // The cases share one player and its counters keep growing. "early split" sets no
    // split_delta_valid and relies on the 1 left by "late split".
    for (const Case& c : cases) {
        r.audio->music.loaded = c.music_loaded;
        const u32 serial = r.mixer()->play_serial;
        c.grow(player);
        dv_audio_player_events(r.audio, player, 0);
        AudioVoice* v = r.newest_voice();
        // Cue 12 marks cases that must start no voice; the unchanged play_serial proves it. This
        // covers lap and finish while music is loaded, and counters that go back to zero.
        if (c.cue == 12) {
            EXPECT_EQ(r.mixer()->play_serial, serial) << c.name;
            continue;
        }
        ASSERT_EQ(r.mixer()->play_serial, serial + 1) << c.name;
        // After a play, synth_next has moved past the variant used, so the expected source is the
        // one just before it in the rotation, wrapped by the variant count.
        EXPECT_EQ(v->source, r.audio->synth_sources[c.cue][(r.audio->synth_next[c.cue] + r.audio->synth_variants[c.cue] - 1) %
                                                          r.audio->synth_variants[c.cue]])
            << c.name;
        EXPECT_FLOAT_EQ(v->volume, c.volume) << c.name;
    }
    free(player);
}

TEST(DvAudioCore, RecordCommandAllocatesTheCaptureAndRefusesBadArguments) {
    AudioTempFolder folder;
    AudioThreadContext tc;
    os_audio_test_hold_clock(1);
    EcsWorld* w = ecs_world_create_default();
    dv_audio_init(w);
    DvAudio* audio = dv_audio_get(w);
    ASSERT_NE(audio, nullptr);
    EXPECT_NE(ecs_resource_find(w, "DvBanter"), 0);
    EXPECT_EQ(ecs_resource_get(w, ecs_resource_find(w, "AudioSystem")), (void*)&audio->mixer);
    const char* usage = "usage: audio.record <1..10 seconds>; wait for the previous recording to finish";
    // A missing argument, a value under 1, a value over 10 and a non-number all give the same
    // usage message, and the command is still found.
    for (const char* line : {"audio.record", "audio.record 0.5", "audio.record 11", "audio.record soon"}) {
        KxCommandResult result;
        kx_command_execute_line(&result, line, nullptr);
        EXPECT_TRUE(result.found) << line;
        EXPECT_FALSE(result.ok) << line;
        EXPECT_STREQ(result.message, usage) << line;
    }
    KxCommandResult result;
    kx_command_execute_line(&result, "audio.record 3", nullptr);
    EXPECT_TRUE(result.ok);
    // Three seconds gives 288000 = 3 × 48000 × 2, and no samples are written until the mix runs.
    EXPECT_EQ(audio->output.capture_total, 288000u);
    EXPECT_EQ(audio->output.capture_written, 0u);
    ASSERT_NE(audio->output.capture_samples, nullptr);
    // While a capture is pending, a second record is refused and the first capture's total stays
    // as it was.
    kx_command_execute_line(&result, "audio.record 2", nullptr);  // one is still running
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(audio->output.capture_total, 288000u);
    kx_command_execute_line(&result, "audio.cue 12", nullptr);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(audio->audition_cue, 12u);
    // Cue 40 is refused and the audition cue keeps its previous value of 12.
    kx_command_execute_line(&result, "audio.cue 40", nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(audio->audition_cue, 12u);
    os_audio_test_shutdown();
    ecs_world_destroy(w);  // the record goes with it
}

// The game audio heaps the memory tracker lists (the record's heap is tagged with its source file).
u32 dv_audio_heaps(void) {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    u32 n = 0;
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].file && strstr(s->records[i].file, "dv_audio.cpp")) n++;
    return n;
}

TEST(DvAudioCore, TheRecordGoesWithItsWorld) {
    AudioTempFolder folder;
    AudioThreadContext tc;
    os_audio_test_hold_clock(1);
    const u32 before = dv_audio_heaps();
    EcsWorld* w = ecs_world_create_default();
    dv_audio_init(w);
    ASSERT_NE(dv_audio_get(w), nullptr);
    // Initialising the audio adds exactly one tracked heap, the record's; destroying the world
    // must bring the count back to where it started.
    EXPECT_EQ(dv_audio_heaps(), before + 1);
    os_audio_test_shutdown();
    ecs_world_destroy(w);
    EXPECT_EQ(dv_audio_heaps(), before);
}
