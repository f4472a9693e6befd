// Gameplay sounds without an engine: the bank walk and readiness against clip assets on disk, the
// one-shot rules (distance, distant variant, cooldown, ring), the combat event cursor, the eight
// loop budget, occlusion through a static collision layer, Doppler pitch and the SFX low-pass.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>

#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_game_audio.h"
#include "dv_game_audio_rig.h"
#include "engine/physics/physics_query.h"
#include "lib/lane_test_harness.h"
#include "physics/physics_test_support.h"
#include "test_support.h"

namespace {

// The frame step used when the loop voice budget is driven directly.
const f32 kAudioDt = 1.0f / 60.0f;

// The records a gameplay sound frame reads, racing in world 0 with the player at the origin.
struct Race {
    // The records sit on the heap and are handed out as raw pointers by in(). physics stays null,
    // which means no collision world, until a test points it at a layer.
    std::unique_ptr<DvFlow> flow = std::make_unique<DvFlow>();
    std::unique_ptr<DvPlayer> player = std::make_unique<DvPlayer>();
    std::unique_ptr<DvCombat> combat = std::make_unique<DvCombat>();
    std::unique_ptr<DvStandings> standings = std::make_unique<DvStandings>();
    const PhysicsWorld* physics = nullptr;
    Race() {
        flow->state = DV_FLOW_RACING;
        flow->revealed = 1;
        flow->races = 1;
        player->present = 1;
        player->progress.route.lap_distance = 500.0f;  // away from the start line
        standings->entries[0].rank = 1;
        // Combat begins with no turret target, every hazard time at -1 and every drone waiting 5 s
        // to respawn. A test that wants a sound source sets it up explicitly, as the occlusion
        // test does with turret 0.
        for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) combat->turrets[i].target = DV_COMBAT_NO_RACER;
        for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) combat->hazards[i].time = -1.0f;
        for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].respawn = 5.0f;
    }
    // Builds a frame that always reports world 0. Tests that need another world change the
    // returned copy.
    DvGameAudioFrame in() const {
        DvGameAudioFrame f = {};
        f.flow = flow.get();
        f.player = player.get();
        f.combat = combat.get();
        f.standings = standings.get();
        f.physics = physics;
        f.world = 0;
        return f;
    }
    // The same frame is fed n times, so changes made to the records between calls show up only on
    // the next call.
    void frames(DvAudio* audio, u32 n) {
        const DvGameAudioFrame f = in();
        for (u32 i = 0; i < n; ++i) dv_game_audio_frame(audio, &f);
    }
};

// Returns an empty string when the source or its asset path is missing, so the find checks fail
// rather than dereference null.
std::string source_path(DvGameAudioRig& rig, AudioSourceHandle h) {
    const AudioSource* s = audio_source_get(rig.mixer(), h);
    const char* p = s ? asset_get_path(rig.assets, s->clip) : nullptr;
    return p ? p : "";
}

// Returns 0 once the mixer no longer knows the voice.
AudioSourceHandle voice_source(DvGameAudioRig& rig, AudioVoiceHandle v) {
    const AudioVoice* voice = audio_voice_get(rig.mixer(), v);
    return voice ? voice->source : 0;
}

}  // namespace

TEST(DvGameAudioBank, KeepsFirstFourInFileOrderAndRefusesPathsOutsideTheRoot) {
    DvGameAudioRig rig;
    LogCapture log;
    // Each entry is a sound id and a path. Sound 3 gets five clips but keeps only the first four
    // in file order; the second has no leading slash and is still kept. Entries at 63 feed sound
    // 3's distant variant, and the later one (far2) is expected there. The clips for sounds 5 to 8
    // use a parent step, a drive letter, a backslash and a control byte, and all four are refused.
    const Bytes blob = dv_rig_bank_blob({
        {3, "/clips/a"}, {3, "clips/b"}, {3, "/clips/c"}, {3, "/clips/d"}, {3, "/clips/e"},
        {63, "/clips/far1"}, {63, "/clips/far2"}, {120, "/clips/ignored"},
        {5, "/../up"}, {6, "C:/clips/x"}, {7, "clips\\x"}, {8, "clips/\x01x"},
    });
    dv_game_audio_bank_map(rig.audio, rig.assets, (const DvAudioBankAsset*)blob.data());
    const DvGameSounds* gs = &rig.audio->game;
    EXPECT_TRUE(gs->mapped);
    ASSERT_EQ(gs->sounds[3].variant_count, 4u);
    const char* const want[4] = {"clips/a", "clips/b", "clips/c", "clips/d"};
    for (u32 v = 0; v < 4; ++v) EXPECT_NE(source_path(rig, gs->sounds[3].sources[v]).find(want[v]), std::string::npos) << v;
    EXPECT_NE(source_path(rig, gs->distant[3]).find("clips/far2"), std::string::npos);
    // Only the four kept variants are counted.
    EXPECT_EQ(gs->variants, 4u);
    for (u32 s : {5u, 6u, 7u, 8u}) {
        EXPECT_EQ(gs->sounds[s].variant_count, 0u) << s;
        EXPECT_EQ(gs->sounds[s].sources[0], 0u) << s;
    }
    u32 refused = 0;
    // Compares just the 34-character prefix, so each refused path may add its own tail to the
    // message.
    for (u32 i = 0; i < log.count; ++i) refused += strncmp(log.messages[i], "Gameplay sound clip path refused; ", 34) == 0;
    EXPECT_EQ(refused, 4u);
    // After mapping, every sound's occlusion gain starts at 1.
    for (u32 i = 0; i < DV_SOUND_COUNT; ++i) EXPECT_EQ(gs->occlusion_gain[i], 1.0f);
}

TEST(DvGameAudioBank, BecomesReadyOrNamesTheFirstSoundThatFails) {
    dv_audio_in_child([] {
    struct Case {
        const char* name;
        i32 missing_cue;      // no entry for this sound
        i32 missing_clip;     // this sound's clip is not on disk
        i32 missing_distant;  // this sound has a distant variant that is not on disk
        const char* line;     // the one ERROR line; null: ready
    } cases[] = {
        {"complete", -1, -1, -1, nullptr},
        {"missing cue", 7, -1, -1, "Gameplay sound cue missing: 7"},
        {"missing clip", -1, 0, -1, "Gameplay sound source failed: 0"},
        {"missing distant", -1, -1, 12, "Distant sound source failed: 12"},
    };
    // Each case builds a fresh rig with only gameplay/tone on disk. Every sound except missing_cue
    // points at it, and missing_clip points at an absent file instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DvGameAudioRig rig;
        rig.add_clip("gameplay/tone");
        std::vector<std::pair<u32, std::string>> entries;
        for (u32 i = 0; i < DV_SOUND_COUNT; ++i) {
            if ((i32)i == c.missing_cue) continue;
            entries.push_back({i, (i32)i == c.missing_clip ? "/gameplay/absent.kxa" : "/gameplay/tone.kxa"});
        }
        // Distant variants are keyed at 60 plus the sound id.
        if (c.missing_distant >= 0) entries.push_back({60u + (u32)c.missing_distant, "/gameplay/far_absent.kxa"});
        const Bytes blob = dv_rig_bank_blob(entries);
        LogCapture log;
        dv_game_audio_bank_map(rig.audio, rig.assets, (const DvAudioBankAsset*)blob.data());
        DvGameSounds* gs = &rig.audio->game;
        // Steps frames and reruns the check until the bank settles either way.
        rig.frames_until([&] {
            dv_game_audio_check(rig.audio, rig.assets);
            return gs->ready || gs->failed;
        });
        EXPECT_EQ(gs->ready, c.line == nullptr);
        EXPECT_EQ(gs->failed, c.line != nullptr);
        u32 errors = 0;
        for (u32 i = 0; i < log.count; ++i) errors += strstr(log.messages[i], "failed") || strstr(log.messages[i], "missing");
        if (c.line) {
            EXPECT_TRUE(log.has("dravella", c.line));
        }
        // Allows the one dravella line plus, when a clip file is absent, one warning from the
        // mixer.
        EXPECT_LE(errors, 1u + (c.missing_clip >= 0 || c.missing_distant >= 0 ? 1u : 0u));  // the mixer's own WARN
    }
    });
}

TEST(DvGameAudioBank, AFailedBankLogsOnceAndSoundsStayOff) {
    dv_audio_in_child([] {
    DvGameAudioRig rig;
    LogCapture log;
    AssetLoadDesc desc = {};
    desc.path = "velkarin/gameplay_audio/bank.kxt";
    rig.audio->game.bank = asset_load_raw(rig.assets, desc);
    // The bank path is loaded raw and frames run until its asset fails.
    rig.frames_until([&] { return asset_get_state(rig.assets, rig.audio->game.bank) == ASSET_STATE_FAILED; });
    // Three load steps for world 2 must leave the bank failed, record world 2, and log the failure
    // only once.
    for (u32 i = 0; i < 3; ++i) dv_game_audio_load_step(rig.audio, rig.assets, 0.0f, 2);
    EXPECT_TRUE(rig.audio->game.failed);
    EXPECT_EQ(rig.audio->game.world, 2u);
    u32 lines = 0;
    for (u32 i = 0; i < log.count; ++i) lines += strcmp(log.messages[i], "Gameplay sound bank failed") == 0;
    EXPECT_EQ(lines, 1u);
    const f32 at[3] = {0, 0, 0};
    // A failed bank refuses every play with 0.
    EXPECT_EQ(dv_game_sound_play(rig.audio, 6, 0.7f, at, 0, AUDIO_BUS_SFX, 0), 0);
    });
}

TEST(DvGameAudioOneShot, DistanceDistantVariantOcclusionAndRefusals) {
    DvGameAudioRig rig;
    DvGameSounds* gs = &rig.audio->game;
    const f32 origin[3] = {0, 0, 0};
    // Before the bank is ready, a play returns 0.
    EXPECT_EQ(dv_game_sound_play(rig.audio, 13, 0.5f, origin, 0, AUDIO_BUS_SFX, 0), 0) << "bank not ready";
    rig.ready_gameplay_bank();
    // A second tone becomes sound 13's distant variant. Sound 60 lies past the last id and a zero
    // volume is refused, and both return 0.
    const AudioSourceHandle far13 = rig.tone(7);
    gs->distant[13] = far13;
    EXPECT_EQ(dv_game_sound_play(rig.audio, 60, 0.5f, origin, 0, AUDIO_BUS_SFX, 0), 0);
    EXPECT_EQ(dv_game_sound_play(rig.audio, 13, 0.0f, origin, 0, AUDIO_BUS_SFX, 0), 0);

    struct Case {
        u32 sound;
        f32 distance;
        b32 occluded;
        b32 heard;
        b32 distant;
        f32 volume;
    } cases[] = {
        {10, 181.0f, 0, 0, 0, 0.0f},   // beyond 180 m: not played, not counted
        {10, 179.0f, 0, 1, 0, 0.5f},   // no distant variant: the variant plays
        {13, 54.0f, 0, 1, 0, 0.5f},
        {13, 56.0f, 0, 1, 1, 0.5f},    // beyond 55 m the distant variant
        {13, 10.0f, 1, 1, 1, 0.21f},   // occluded: distant variant at 0.42
        {36, 259.0f, 0, 1, 0, 0.5f},   // 260 m sounds
        {41, 260.0f, 0, 0, 0, 0.0f},
        {55, 45.0f, 0, 0, 0, 0.0f},    // 45 m sounds
    };
    // Every case returns 1, even one that is out of reach. Only plays and distant_plays show
    // whether the sound was heard. The 1 after the position makes the voice spatial.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sound " << c.sound << " at " << c.distance << " occluded " << c.occluded);
        // Cooldown is cleared so one case's play cannot suppress the next.
        gs->sounds[c.sound].cooldown = 0.0f;
        // ring_next is taken before the play, so it indexes the ring slot that play fills.
        const u32 plays = gs->plays, ring = gs->ring_next, distant = gs->distant_plays;
        const f32 at[3] = {0.0f, 0.0f, c.distance};
        EXPECT_EQ(dv_game_sound_play(rig.audio, c.sound, 0.5f, at, 1, AUDIO_BUS_SFX, c.occluded), 1);
        EXPECT_EQ(gs->plays - plays, c.heard ? 1u : 0u);
        EXPECT_EQ(gs->distant_plays - distant, c.distant ? 1u : 0u);
        if (!c.heard) continue;
        const AudioVoice* v = audio_voice_get(rig.mixer(), gs->ring[ring % DV_GAME_SOUND_RING]);
        ASSERT_NE(v, nullptr);
        // A distant play uses the registered far13 source, and a near play uses variant 0.
        EXPECT_EQ(v->source, c.distant ? far13 : gs->sounds[c.sound].sources[0]);
        // The occluded case expects 0.5 × 0.42 = 0.21.
        EXPECT_NEAR(v->volume_fade.to, c.volume, 1e-6f) << "faded in to the volume";
        EXPECT_TRUE(v->spatial);
        EXPECT_EQ(v->atten, (u32)AUDIO_ATTEN_LINEAR);
        EXPECT_EQ(v->min_distance, 5.0f);
        EXPECT_EQ(v->max_distance, dv_game_sound_max_distance(c.sound));
    }
    // Only the one occluded case counts as occluded.
    EXPECT_EQ(gs->occluded, 1u);
}

TEST(DvGameAudioOneShot, VariantsRotateAndTheRingReusesTwelveVoices) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    DvGameSounds* gs = &rig.audio->game;
    // With two variants, plays alternate: even plays use source 0 and odd plays use the second
    // tone.
    const AudioSourceHandle second = rig.tone(9);
    gs->sounds[20].sources[1] = second;
    gs->sounds[20].variant_count = 2;
    AudioVoiceHandle first_voice = 0;
    for (u32 i = 0; i < 13; ++i) {
        gs->sounds[20].cooldown = 0.0f;
        EXPECT_EQ(dv_game_sound_play(rig.audio, 20, 0.4f, nullptr, 0, AUDIO_BUS_UI, 0), 1);
        const AudioVoiceHandle v = gs->ring[i % DV_GAME_SOUND_RING];
        EXPECT_EQ(voice_source(rig, v), i % 2 ? second : gs->sounds[20].sources[0]) << i;
        if (i == 0) first_voice = v;
    }
    // Thirteen plays into twelve slots: the thirteenth wraps to slot 0 and the voice of the first
    // play is stopping or gone.
    EXPECT_EQ(gs->ring_next, 13u);
    const AudioVoice* old = audio_voice_get(rig.mixer(), first_voice);
    EXPECT_TRUE(!old || old->state == AUDIO_VOICE_STOPPING) << "the thirteenth play took the first slot";
}

TEST(DvGameAudioOneShot, TheSameSoundWithinItsCooldownIsSuppressed) {
    struct Case {
        u32 bus;
        f32 cooldown;
        u32 frames_to_free;  // frames of 1/60 s until it plays again
    } cases[] = {{AUDIO_BUS_SFX, 0.18f, 11}, {AUDIO_BUS_UI, 0.08f, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bus " << c.bus);
        DvGameAudioRig rig;
        rig.ready_gameplay_bank();
        Race race;
        race.flow->state = DV_FLOW_PRE_RACE;
        // One pre-race frame runs before the first play.
        race.frames(rig.audio, 1);
        DvGameSounds* gs = &rig.audio->game;
        EXPECT_EQ(dv_game_sound_play(rig.audio, 30, 0.45f, nullptr, 0, c.bus, 0), 1);
        EXPECT_FLOAT_EQ(gs->sounds[30].cooldown, c.cooldown);
        race.frames(rig.audio, c.frames_to_free - 1);
        // A play within the cooldown still returns 1, but it counts as suppressed and does not add
        // to the sound's plays.
        EXPECT_EQ(dv_game_sound_play(rig.audio, 30, 0.45f, nullptr, 0, c.bus, 0), 1);
        EXPECT_EQ(gs->suppressed, 1u);
        EXPECT_EQ(gs->sounds[30].plays, 1u);
        race.frames(rig.audio, 1);
        EXPECT_EQ(dv_game_sound_play(rig.audio, 30, 0.45f, nullptr, 0, c.bus, 0), 1);
        EXPECT_EQ(gs->sounds[30].plays, 2u);
    }
}

TEST(DvGameAudioEvents, SeventyEventsInOneFrameSkipTheOldestSix) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    // The first frame sets the event cursor.
    race.frames(rig.audio, 1);  // the race start takes the cursor
    DvGameSounds* gs = &rig.audio->game;
    const u32 plays = gs->plays;
    // Event i plays sound i mod 60 for the player (not placed). With the first six skipped, sounds
    // 0..5 are heard once (events 60..65) and events 66..69 meet the cooldown of 6..9.
    const f32 at[3] = {0, 0, 0};
    for (u32 i = 0; i < 70; ++i) dv_combat_push_event(race.combat.get(), at, 0.5f, i % 60, 0);
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->event_cursor, 70u);
    // Events 6 to 59 play 54 sounds and events 60 to 65 play sounds 0 to 5, 60 in all. Events 66
    // to 69 hit sounds 6 to 9 within the cooldown left by events 6 to 9.
    EXPECT_EQ(gs->plays - plays, 60u);
    EXPECT_EQ(gs->suppressed, 4u);
    for (u32 s = 0; s < 6; ++s) EXPECT_EQ(gs->sounds[s].plays, 1u) << s;

    // A placed event beyond its sound's reach is skipped; a cursor ahead of the ring is pulled back.
    const f32 far[3] = {0, 0, 200};
    // Sound 13 placed 200 m away adds nothing, so its play count stays at the single play from
    // event 13.
    dv_combat_push_event(race.combat.get(), far, 0.5f, 13, 3);
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[13].plays, 1u);
    // A cursor set past event_count is pulled back to event_count on the next frame.
    gs->event_cursor = 1000;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->event_cursor, race.combat->event_count);
}

TEST(DvGameAudioLoops, NineEquallyLoudLoopsLeaveTheNinthToFadeOut) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    DvGameSounds* gs = &rig.audio->game;
    // Sounds 1..8 play first; then sound 0 joins at the same loudness and takes a place.
    for (u32 f = 0; f < 30; ++f) {
        // Loudness is rebuilt from zero every frame, so only the sounds set here compete for the
        // eight loops.
        memset(gs->loudness, 0, sizeof gs->loudness);
        for (u32 i = 1; i <= 8; ++i) gs->loudness[i] = 0.1f;
        dv_game_audio_voice_budget(rig.audio, kAudioDt);
    }
    EXPECT_EQ(gs->loops, 8u);
    ASSERT_NE(audio_voice_get(rig.mixer(), gs->sounds[8].loop_voice), nullptr);
    const AudioVoiceHandle ninth = gs->sounds[8].loop_voice;
    for (u32 f = 0; f < 120; ++f) {
        memset(gs->loudness, 0, sizeof gs->loudness);
        // When sound 0 joins at the same loudness, it is expected to take a place and push sound 8
        // out. The count must hold at eight on every frame of the change.
        for (u32 i = 0; i <= 8; ++i) gs->loudness[i] = 0.1f;
        dv_game_audio_voice_budget(rig.audio, kAudioDt);
        EXPECT_EQ(gs->loops, 8u);
    }
    for (u32 i = 0; i < 8; ++i) {
        const AudioVoice* v = audio_voice_get(rig.mixer(), gs->sounds[i].loop_voice);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_TRUE(v->loop);
        EXPECT_EQ(v->bus, (u32)AUDIO_BUS_SFX);
        // After 120 frames each kept loop's gain has settled to its loudness of 0.1.
        EXPECT_NEAR(gs->sounds[i].gain, 0.1f, 1e-3f) << i;
    }
    EXPECT_EQ(gs->sounds[8].loop_voice, 0u);
    const AudioVoice* v = audio_voice_get(rig.mixer(), ninth);
    EXPECT_TRUE(!v || v->state == AUDIO_VOICE_STOPPING);
    // Sound 8's loop started once and was never restarted.
    EXPECT_EQ(gs->sounds[8].loop_starts, 1u);
}

TEST(DvGameAudioLoops, AnOccludedLoopPlaysAtPoint42UntilALaterTestClearsIt) {
    // A wall 10 m high across the road 50 m ahead; a turret with a target 100 m ahead behind it.
    std::vector<ColliderBody> rows = {box_row(v3{0, 5, 50}, v3{40, 10, 1})};
    std::vector<ColliderBody> aside = {box_row(v3{0, 5, -150}, v3{40, 10, 1})};
    CollisionLayer wall = {}, open = {};
    TestArena arena;
    // Both collision layers are built on a single lane. The open layer's wall sits 150 m behind
    // the listener, off the line to the turret's target.
    lane_test_run(1, 0, [&](u32) {
        collision_layer_build_single(&wall, rows.data(), 1, v3{-200, -200, -200}, v3{200, 200, 200}, &arena.alloc);
        collision_layer_build_single(&open, aside.data(), 1, v3{-200, -200, -200}, v3{200, 200, 200}, &arena.alloc);
    });
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    race.physics = &wall;
    race.combat->turrets[0].position[2] = 100.0f;
    race.combat->turrets[0].target = 0;
    race.frames(rig.audio, 90);
    DvGameSounds* gs = &rig.audio->game;
    // The loudness falls linearly to zero at 140 m: 0.14 × (1 − 100/140) ≈ 0.04.
    const f32 loudness = 0.14f * (1.0f - 100.0f / 140.0f);
    EXPECT_TRUE(gs->spatial[52]);
    EXPECT_NEAR(gs->loudness[52], loudness, 1e-6f);
    EXPECT_EQ(gs->occlusion_gain[52], 0.42f);
    EXPECT_NEAR(gs->sounds[52].gain, 0.42f * loudness, 1e-4f);
    // Ninety frames span 1.5 s, so re-probing every 0.2 s yields a bounded handful of rays.
    EXPECT_GE(gs->probes, 2u) << "retested every 0.2 s";
    EXPECT_LE(gs->probes, 9u);

    race.physics = &open;
    // With the wall gone, 120 frames restore an occlusion gain of 1 and the gain settles back to
    // the bare loudness.
    race.frames(rig.audio, 120);
    EXPECT_EQ(gs->occlusion_gain[52], 1.0f);
    EXPECT_NEAR(gs->sounds[52].gain, loudness, 1e-4f);
}

TEST(DvGameAudioLoops, AProjectileLoopIsPitchedByItsApproach) {
    struct Case {
        f32 velocity_z;  // the projectile sits 50 m ahead (+z) of a still player
        f32 pitch;
    } cases[] = {{-343.0f, 1.12f}, {343.0f, 0.88f}, {0.0f, 1.0f}, {-30.0f, 343.0f / 313.0f}, {20.0f, 343.0f / 363.0f}};
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.velocity_z);
        // The same projectile slot is reused and re-armed each case. One frame is enough for the
        // loop voice to take the new pitch.
        DvProjectile* p = &race.combat->projectiles[5];
        p->life = 1.0f;
        p->kind = DV_PROJ_ION_PULSE;
        p->target = DV_COMBAT_NO_RACER;
        p->position[2] = 50.0f;
        p->velocity[2] = c.velocity_z;
        race.frames(rig.audio, 1);
        const DvGameSounds* gs = &rig.audio->game;
        EXPECT_TRUE(gs->spatial[14]);
        // The loudness falls linearly to zero at 130 m, and the projectile is 50 m away.
        EXPECT_NEAR(gs->loudness[14], 0.22f * (1.0f - 50.0f / 130.0f), 1e-6f);
        EXPECT_NEAR(gs->pitch[14], c.pitch, 1e-5f);
        const AudioVoice* v = audio_voice_get(rig.mixer(), gs->sounds[14].loop_voice);
        ASSERT_NE(v, nullptr);
        EXPECT_NEAR(v->pitch, c.pitch, 1e-5f);
    }
}

TEST(DvGameAudioLowpass, FiltersBySharedAmountAndRemembersTheLastFrameWhenOff) {
    // calloc leaves lowpass_mix at 0.
    DvGameSounds* gs = (DvGameSounds*)calloc(1, sizeof(DvGameSounds));
    f32 buf[8] = {0.5f, -0.5f, 0.25f, 0.0f, 1.0f, 1.0f, -1.0f, 0.75f};
    f32 copy[8];
    memcpy(copy, buf, sizeof buf);
    // The buffer holds four interleaved stereo frames. With mix 0 the samples pass unchanged, but
    // the state still keeps the last frame, −1 and 0.75.
    dv_audio_lowpass(gs, buf, 4, 48000);
    EXPECT_EQ(memcmp(buf, copy, sizeof buf), 0);
    EXPECT_EQ(gs->lowpass_state[0], -1.0f);
    EXPECT_EQ(gs->lowpass_state[1], 0.75f);

    gs->lowpass_mix = 0.35f;
    gs->lowpass_state[0] = gs->lowpass_state[1] = 0.0f;
    dv_audio_lowpass(gs, buf, 4, 48000);
    // A one-pole filter per channel with coefficient a = 1 − 2^(−38071.824 / rate), about 0.42 at
    // 48000. Each output is dry + mix × (filtered − dry).
    const f32 a = 1.0f - exp2f(-38071.824f / 48000.0f);
    f32 state[2] = {0, 0};
    for (u32 i = 0; i < 4; ++i) {
        for (u32 ch = 0; ch < 2; ++ch) {
            state[ch] += a * (copy[i * 2 + ch] - state[ch]);
            EXPECT_FLOAT_EQ(buf[i * 2 + ch], copy[i * 2 + ch] + 0.35f * (state[ch] - copy[i * 2 + ch])) << i << " " << ch;
        }
    }
    free(gs);
}

TEST(DvGameAudioPlayer, StateChangesPlaceAndStyleOneShots) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    race.player->progress.race_time = 10.0;
    race.standings->entries[0].rank = 3;
    // The previous pod state claims a shield, and the shield loop runs in this frame.
    rig.audio->prev_pod.shield = 1;
    race.frames(rig.audio, 1);
    DvGameSounds* gs = &rig.audio->game;
    EXPECT_EQ(gs->sounds[47].gain > 0.0f, true) << "the shield loop";

    rig.audio->prev_pod.shield = 0;  // shield dropped
    race.standings->entries[0].rank = 2;  // a place gained
    race.player->style.surges = 1;
    race.player->style.events = 1;  // held back by the surge
    // This one frame with four changes plays sounds 46, 54, 9 and 44 once each. Sound 54 gets a 3
    // s cooldown and the hold becomes 2 s.
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[46].plays, 1u);
    EXPECT_EQ(gs->sounds[54].plays, 1u);
    EXPECT_FLOAT_EQ(gs->sounds[54].cooldown, 3.0f);
    EXPECT_EQ(gs->sounds[9].plays, 1u);
    EXPECT_EQ(gs->sounds[44].plays, 1u);
    EXPECT_FLOAT_EQ(gs->hold, 2.0f);

    // Dropping from second to fourth is a two-place loss that yields only one play attempt, and
    // that attempt is suppressed.
    race.standings->entries[0].rank = 4;  // lost two places at once: one sound
    race.player->progress.wrong_way = 1;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[53].plays, 1u) << "wrong way plays; the place lost meets its cooldown";
    EXPECT_EQ(gs->suppressed, 1u);
}

TEST(DvGameAudioFlow, StateChangesPauseAndRaceRestartSounds) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    race.flow->state = DV_FLOW_PRE_RACE;
    race.frames(rig.audio, 1);
    DvGameSounds* gs = &rig.audio->game;
    // A pre-race frame in the first race plays nothing.
    EXPECT_EQ(gs->plays, 0u) << "the first race plays nothing at its start";

    race.flow->state = DV_FLOW_RACING;
    rig.audio->prev_pod.shield = 1;
    race.frames(rig.audio, 10);
    const AudioVoiceHandle shield_loop = gs->sounds[47].loop_voice;
    ASSERT_NE(shield_loop, 0u);

    race.flow->resume_state = DV_FLOW_RACING;
    race.flow->state = DV_FLOW_PAUSED;
    race.flow->paused = 1;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[53].plays, 1u) << "entering pause";
    // Pausing plays sound 53 and moves the running shield loop to pausing. Resuming plays sound 54
    // and returns the loop to playing.
    EXPECT_EQ(audio_voice_get(rig.mixer(), shield_loop)->state, (u32)AUDIO_VOICE_PAUSING);
    race.flow->state = DV_FLOW_RACING;
    race.flow->paused = 0;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[54].plays, 1u) << "leaving pause";
    EXPECT_EQ(audio_voice_get(rig.mixer(), shield_loop)->state, (u32)AUDIO_VOICE_PLAYING);

    struct Finish {
        u32 rank;
        u32 style_plays;  // sound 9 beside the podium finish
    } finishes[] = {{2, 1}, {5, 0}};
    for (const Finish& f : finishes) {
        const u32 before = gs->sounds[9].plays;
        // Cooldown is cleared so each finish is judged on its rank alone. Second place adds a play
        // of sound 9 and fifth place adds none.
        gs->sounds[9].cooldown = 0.0f;
        race.standings->entries[0].rank = f.rank;
        race.flow->state = DV_FLOW_RESULTS;
        race.frames(rig.audio, 1);
        EXPECT_EQ(gs->sounds[9].plays - before, f.style_plays) << "rank " << f.rank;
        race.flow->state = DV_FLOW_RACING;
        race.frames(rig.audio, 1);
    }

    // The next race in countdown: the restart sound; the old combat events are not replayed.
    const f32 at[3] = {0, 0, 0};
    // An event pushed before the next countdown must not play once racing resumes, while the
    // countdown of race 2 plays sound 54 a second time.
    dv_combat_push_event(race.combat.get(), at, 0.5f, 27, 0);
    gs->sounds[54].cooldown = 0.0f;
    race.flow->races = 2;
    race.flow->state = DV_FLOW_COUNTDOWN;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[54].plays, 2u);
    race.flow->state = DV_FLOW_RACING;
    race.frames(rig.audio, 1);
    EXPECT_EQ(gs->sounds[27].plays, 0u);
}

TEST(DvGameAudioLoops, AmbienceOfEachWorldAndTheStartLine) {
    struct Case {
        u32 world;
        f32 weather;
        u32 sound;
        f32 loudness;
        u32 second;  // the weather layer
    } cases[] = {
        {0, 0.5f, 58, 0.1f, 11}, {1, 0.0f, 59, 0.08f, 0}, {2, 1.0f, 28, 0.12f, 0}, {3, 0.25f, 32, 0.09f, 11},
        {4, 0.0f, 26, 0.08f, 0}, {5, 0.0f, 34, 0.08f, 0}, {6, 0.0f, 1, 0.08f, 0},   {9, 0.0f, 58, 0.08f, 0},
    };
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    Race race;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "world " << c.world);
        // At 100 m along the lap, the start line sound 8 is heard at 0.08 in every world. Sound
        // 14's 0.035 is expected only in world 4.
        race.player->progress.route.lap_distance = 100.0f;  // within 160 m of the start
        DvGameAudioFrame in = race.in();
        // The world and weather are set on both the rig and the frame, and one Race serves every
        // case.
        rig.audio->game.weather_level = c.weather;
        rig.audio->game.world = c.world;
        in.world = c.world;
        dv_game_audio_frame(rig.audio, &in);
        const DvGameSounds* gs = &rig.audio->game;
        EXPECT_NEAR(gs->loudness[c.sound], c.loudness, 1e-6f);
        EXPECT_FALSE(gs->spatial[c.sound]);
        EXPECT_NEAR(gs->loudness[c.second], 0.08f * c.weather, 1e-6f);
        EXPECT_NEAR(gs->loudness[14], c.world == 4 ? 0.035f : 0.0f, 1e-6f);
        EXPECT_NEAR(gs->loudness[8], 0.08f, 1e-6f);
    }
}

TEST(DvGameAudioAudition, PlaysTheRequestedSoundAheadOrBeside) {
    struct Case {
        f32 distance, side;
        b32 spatial;
        u32 bus;
        f32 x, z;  // where it plays, listener at the origin facing +z
    } cases[] = {{0.0f, 0.0f, 0, AUDIO_BUS_UI, 0, 0}, {30.0f, 0.0f, 1, AUDIO_BUS_SFX, 0, 30}, {30.0f, 1.0f, 1, AUDIO_BUS_SFX, -30, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "distance " << c.distance << " side " << c.side);
        DvGameAudioRig rig;
        rig.ready_gameplay_bank();
        const f32 pos[3] = {0, 0, 0}, fwd[3] = {0, 0, 1}, up[3] = {0, 1, 0};
        audio_set_listener(rig.mixer(), pos, fwd, up);
        Race race;
        race.flow->state = DV_FLOW_PRE_RACE;
        DvGameSounds* gs = &rig.audio->game;
        // Distance 0 plays unplaced on the UI bus. At 30 m the sound plays placed on SFX, straight
        // ahead at z 30 or, with side 1, at x −30. The request is cleared after it plays.
        gs->audition_sound = 42;  // 1-based: sound 41
        gs->audition_distance = c.distance;
        gs->audition_side = c.side;
        race.frames(rig.audio, 1);
        EXPECT_EQ(gs->audition_sound, 0u);
        ASSERT_EQ(gs->sounds[41].plays, 1u);
        const AudioVoice* v = audio_voice_get(rig.mixer(), gs->ring[0]);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->spatial, c.spatial);
        EXPECT_EQ(v->bus, c.bus);
        // Auditions play at volume 0.65.
        EXPECT_NEAR(v->volume_fade.to, 0.65f, 1e-6f);
        if (c.spatial) {
            EXPECT_NEAR(v->position3[0], c.x, 1e-4f);
            EXPECT_NEAR(v->position3[2], c.z, 1e-4f);
        }
    }
}

TEST(DvGameAudioLoops, OcclusionRaysKeepToTheirBudgetAndIgnoreNearHits) {
    // A wall across z = 50 (49 to 51 m), 10 m high.
    std::vector<ColliderBody> rows = {box_row(v3{0, 5, 50}, v3{40, 10, 1})};
    CollisionLayer wall = {};
    TestArena arena;
    lane_test_run(1, 0, [&](u32) {
        collision_layer_build_single(&wall, rows.data(), 1, v3{-200, -200, -200}, v3{200, 200, 200}, &arena.alloc);
    });
    // calloc puts the listener at the origin until it is moved below.
    DvGameSounds* gs = (DvGameSounds*)calloc(1, sizeof(DvGameSounds));
    struct Case {
        const char* name;
        f32 z;          // the point, on the road ahead of a listener at the origin
        u32 budget;
        bool physics;
        bool occluded;
        u32 probes;     // rays cast
    } cases[] = {
        {"behind the wall", 100.0f, 4, true, true, 1},
        {"the wall within 2 m of the point", 50.8f, 4, true, false, 1},
        {"in front of the wall", 40.0f, 4, true, false, 1},
        {"no budget left", 100.0f, 0, true, false, 0},
        {"no physics world", 100.0f, 4, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gs->probe_budget = c.budget;
        gs->probes = 0;
        const f32 point[3] = {0.0f, 0.0f, c.z};
        EXPECT_EQ((bool)dv_game_audio_occluded(gs, c.physics ? &wall : nullptr, point), c.occluded);
        EXPECT_EQ(gs->probes, c.probes);
        // Each ray cast comes out of the budget. With no budget or no physics world, nothing is
        // cast and the answer is not occluded.
        EXPECT_EQ(gs->probe_budget, c.budget - c.probes);
    }
    // Within 5 m of the listener nothing is cast, even through a wall.
    gs->listener[2] = 46.0f;
    gs->probe_budget = 4;
    gs->probes = 0;
    // The listener at 46 m is 4.5 m from the point, which is inside 5 m, so no ray is cast even
    // though the wall lies between them.
    const f32 close[3] = {0.0f, 0.0f, 50.5f};
    EXPECT_FALSE(dv_game_audio_occluded(gs, &wall, close));
    EXPECT_EQ(gs->probes, 0u);
    free(gs);
}

TEST(DvGameAudioAudition, TheConsoleRequestIsCheckedAndClamped) {
    struct Case {
        const char* args;
        bool ok;
        u32 sound;
        f32 distance, side;
    } cases[] = {
        {"5", true, 5, 0, 0},           {"60 30 -1", true, 60, 30, -1}, {"1 500 3", true, 1, 300, 1},
        {"12 -4", true, 12, 0, 0},      {"0", false, 0, 0, 0},          {"61", false, 0, 0, 0},
        {"", false, 0, 0, 0},           {"2.5", false, 0, 0, 0},        {"7 x", false, 0, 0, 0},
        {"7 1 1 1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh zeroed record per case shows that a refusal leaves every field at zero.
        DvGameSounds* gs = (DvGameSounds*)calloc(1, sizeof(DvGameSounds));
        EXPECT_EQ((bool)dv_game_audio_audition(gs, c.args), c.ok);
        EXPECT_EQ(gs->audition_sound, c.sound);
        EXPECT_EQ(gs->audition_distance, c.distance);
        EXPECT_EQ(gs->audition_side, c.side);
        free(gs);
    }
}
