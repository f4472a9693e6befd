// Adaptive music without an engine: stems loaded from QOA files of the audio fixtures, track choice
// through results, forced cues, pause ducking and the race energy on the final lap.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <set>

#include "dravella/dv_flow.h"
#include "dravella/dv_game_audio.h"
#include "dravella/dv_music.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/kx_command_registry.h"
#include "lib/lane_test_harness.h"
#include "dv_game_audio_rig.h"
#include "test_support.h"

namespace {

// A fixed step of one sixtieth of a second, so 60 frames make one second of music time, for
// example 600 frames reach 10 s; the bus-level checks use this same step in their expected
// smoothing factors.
const f32 kMusicDt = 1.0f / 60.0f;

// Tracks written as one file each, with no pulse layer.
const char* const kSingleFiles[] = {"music_grid", "music_boost", "music_victory", "music_defeat"};
// Tracks written as two files each, a bed and a pulse, which gives 18 stems; with the four single
// files the full soundtrack is 22 files.
const char* const kStemmed[] = {"music_menu",    "music_kesh",    "music_nival",   "music_verdant", "music_cinder",
                                "music_iron",    "music_results", "music_wetland", "music_alien"};

// The soundtrack's files as copies of one QOA fixture; `leave_out` names files not written
// ("music_iron_pulse", "music_defeat"), `broken` files written with bytes that are not QOA.
struct Soundtrack {
    DvGameAudioRig rig;
    Bytes qoa = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    // Counts only the files written with real QOA bytes, so that files times the fixture size is
    // the expected resident byte count.
    u32 files = 0;
    explicit Soundtrack(std::set<std::string> leave_out = {}, std::set<std::string> broken = {}) {
        const Bytes junk(64, 0x5a);
        auto put = [&](const std::string& name, const std::string& path) {
            // Names match without folder or extension, such as "music_nival_bed" or
            // "music_defeat".
            if (leave_out.count(name)) return;
            // A broken file is still written, so the loader finds it but cannot decode it.
            const Bytes& b = broken.count(name) ? junk : qoa;
            write_file_bytes(path, b.data(), b.size());
            files += broken.count(name) ? 0 : 1;
        };
        for (const char* t : kStemmed) {
            put(std::string(t) + "_bed", std::string("cooked/velkarin/score/") + t + "_bed.qoa");
            put(std::string(t) + "_pulse", std::string("cooked/velkarin/score/") + t + "_pulse.qoa");
        }
        for (const char* t : kSingleFiles) put(t, std::string("cooked/velkarin/music/") + t + ".qoa");
    }
    DvMusic* music() { return &rig.audio->music; }
    // Loading steps until every track is processed; the number of steps taken.
    u32 load() {
        u32 steps = 0;
        // Checks loaded before stepping, so music that is already loaded takes zero steps; each
        // call to dv_music_load_step counts as one step.
        rig.frames_until([&] {
            if (music()->loaded) return true;
            dv_music_load_step(rig.audio, rig.assets);
            steps += 1;
            return (bool)music()->loaded;
        });
        return steps;
    }
};

// The records a music frame reads: revealed, pre-race, the player first in world 0.
struct Flow {
    // The records are heap-allocated and keep their addresses, so each frames call can point the
    // music input at them.
    std::unique_ptr<DvFlow> flow = std::make_unique<DvFlow>();
    std::unique_ptr<DvPlayer> player = std::make_unique<DvPlayer>();
    std::unique_ptr<DvStandings> standings = std::make_unique<DvStandings>();
    DvSettings settings = {};
    u32 world = 0;
    Flow() {
        flow->revealed = 1;
        flow->state = DV_FLOW_PRE_RACE;
        flow->races = 1;
        player->present = 1;
        // Lap 1 of 3 with checkpoint 1 next keeps the player off the final lap; the energy test
        // changes these fields to reach the final sector.
        player->progress.lap = 1;
        player->progress.laps = 3;
        player->progress.next_checkpoint = 1;
        standings->entries[0].rank = 1;
    }
    void frames(DvAudio* audio, u32 n) {
        // The input is rebuilt on each call, so state, world, rank or settings changed between
        // calls are seen by the next batch of frames.
        DvMusicFrame in = {};
        in.flow = flow.get();
        in.settings = &settings;
        in.player = player.get();
        in.standings = standings.get();
        in.world = world;
        in.dt = kMusicDt;
        for (u32 i = 0; i < n; ++i) dv_music_update(audio, &in);
    }
};

// Returns nullptr when the handle no longer names a live voice in the rig's mixer.
const AudioVoice* voice(Soundtrack& s, AudioVoiceHandle h) { return audio_voice_get(s.rig.mixer(), h); }

}  // namespace

TEST(DvMusicLoad, OneStemAFrameWithOneWarnPerMissingStem) {
    dv_audio_in_child([] {
    // One missing pulse stem and one broken single file lead to two failures and two warnings.
    Soundtrack s({"music_iron_pulse"}, {"music_defeat"});
    LogCapture log;
    const u32 steps = s.load();
    DvMusic* m = s.music();
    EXPECT_TRUE(m->loaded);
    // Loading ends with the cursor at 15, the first index that dv_music_track_name answers with
    // "none".
    EXPECT_EQ(m->load_cursor, 15u);
    EXPECT_GE(steps, 22u) << "18 stems, 4 single files and the two shared tracks, one per step";
    EXPECT_EQ(m->failed, 2u);
    // In the warnings, the trailing number is 1 for the missing pulse layer and 0 for the broken
    // single file.
    EXPECT_TRUE(log.has("dravella", "Soundtrack layer unavailable: music_iron 1"));
    EXPECT_TRUE(log.has("dravella", "Soundtrack layer unavailable: music_defeat 0"));
    // 22 files, less one left out and one broken, gives 20 files counted in resident_bytes.
    EXPECT_EQ(m->resident_bytes, (u32)(s.files * s.qoa.size()));
    EXPECT_NE(m->bed[6], 0u);
    EXPECT_EQ(m->pulse[6], 0u);
    EXPECT_EQ(m->bed[11], 0u);
    EXPECT_NE(m->bed[5], 0u);
    // Tracks 7 and 9 hold the same bed and pulse handles as track 5.
    for (u32 t : {7u, 9u}) {
        EXPECT_EQ(m->bed[t], m->bed[5]) << t;
        EXPECT_EQ(m->pulse[t], m->pulse[5]) << t;
    }
    for (u32 t : {1u, 8u, 10u}) EXPECT_EQ(m->pulse[t], 0u) << "single file " << t;
    EXPECT_EQ(std::string(dv_music_track_name(15)), "none");
    EXPECT_EQ(std::string(dv_music_track_name(99)), "none");
    EXPECT_EQ(std::string(dv_music_track_name(13)), "music_wetland");
    });
}

TEST(DvMusicTracks, ResultsInFirstPlaceCrossfadeToVictoryThenToResults) {
    dv_audio_in_child([] {
    struct Case {
        u32 rank;
        u32 fanfare;
    } cases[] = {{1, DV_MUSIC_VICTORY}, {2, DV_MUSIC_DEFEAT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank);
        Soundtrack s;
        s.load();
        Flow f;
        f.flow->state = DV_FLOW_RACING;
        f.world = 1;
        // 120 frames are two seconds of racing, which is enough for the world 1 track to settle.
        f.frames(s.rig.audio, 120);
        DvMusic* m = s.music();
        EXPECT_EQ(m->track, 3u) << "music_nival races in world 1";
        f.flow->state = DV_FLOW_RESULTS;
        f.standings->entries[0].rank = c.rank;
        f.frames(s.rig.audio, 1);
        EXPECT_EQ(m->track, c.fanfare);
        EXPECT_FLOAT_EQ(m->fade_length, 0.45f);
        const AudioVoice* bed = voice(s, m->bed_voice);
        ASSERT_NE(bed, nullptr);
        EXPECT_FALSE(bed->loop) << "a fanfare plays once";
        EXPECT_TRUE(bed->is_protected);
        EXPECT_EQ(bed->bus, (u32)AUDIO_BUS_MUSIC);
        EXPECT_NE(m->bed_voice_old, 0u);
        // The switching frame plus 27 more makes 28 frames, about 0.467 s, which is past the 0.45
        // s fade.
        f.frames(s.rig.audio, 27);  // 0.45 s in all
        EXPECT_FLOAT_EQ(m->gain, 1.0f);
        EXPECT_EQ(m->bed_voice_old, 0u) << "the old track is gone once the crossfade ends";
        // 449 frames in results come to about 7.483 s; the loop below allows up to three more
        // frames, so float accumulation can land the switch to the results track on either side of
        // 7.5 s.
        f.frames(s.rig.audio, 449 - 28);  // just short of 7.5 s in results
        EXPECT_EQ(m->track, c.fanfare);
        u32 more = 0;
        while (m->track == c.fanfare && more < 3) {
            f.frames(s.rig.audio, 1);
            more += 1;
        }
        EXPECT_GE(m->results_time, 7.5f - 1e-4f);
        EXPECT_EQ(m->track, (u32)DV_MUSIC_RESULTS);
        EXPECT_FLOAT_EQ(m->fade_length, 1.5f);
        ASSERT_NE(voice(s, m->bed_voice), nullptr);
        EXPECT_TRUE(voice(s, m->bed_voice)->loop);
        // With the switching frame, 45 frames are 0.75 s, half of 1.5 s; the gain follows a
        // quarter sine, sin(0.5 × π/2) ≈ 0.707.
        f.frames(s.rig.audio, 44);
        EXPECT_NEAR(m->gain, sinf(0.25f * 3.14159265f), 1e-3f) << "halfway through 1.5 s";
        f.frames(s.rig.audio, 45);
        EXPECT_FLOAT_EQ(m->gain, 1.0f);
    }
    });
}

TEST(DvMusicTracks, CueEightPlaysBoostOnceAtFullEnergyAndZeroReturnsAtOnce) {
    dv_audio_in_child([] {
    Soundtrack s;
    s.load();
    Flow f;
    f.frames(s.rig.audio, 10);
    DvMusic* m = s.music();
    EXPECT_EQ(m->track, (u32)DV_MUSIC_MENU);
    ASSERT_TRUE(dv_music_cue(m, 8));
    f.frames(s.rig.audio, 1);
    EXPECT_EQ(m->track, (u32)DV_MUSIC_BOOST);
    EXPECT_TRUE(m->is_forced);
    ASSERT_NE(voice(s, m->bed_voice), nullptr);
    EXPECT_FALSE(voice(s, m->bed_voice)->loop);
    // The boost cue is a single file, so it starts no pulse voice.
    EXPECT_EQ(m->pulse_voice, 0u);
    const u32 transitions = m->transitions;
    // 300 frames are five seconds; the transition count stays unchanged because the one-shot cue
    // is not restarted.
    f.frames(s.rig.audio, 300);
    EXPECT_EQ(m->transitions, transitions) << "played once, not restarted";
    EXPECT_GT(m->energy, 0.999f) << "a forced cue holds the energy target at 1";

    ASSERT_TRUE(dv_music_cue(m, 0));
    f.frames(s.rig.audio, 1);
    EXPECT_EQ(m->track, (u32)DV_MUSIC_MENU);
    EXPECT_FALSE(m->is_forced);

    struct Case {
        i32 arg;
        bool ok;
        u32 forced;
    } cases[] = {{-1, false, 0}, {16, false, 0}, {0, true, 0}, {1, true, 2}, {15, true, 16}};
    for (const Case& c : cases) {
        // Seeding 77 shows whether an accepted cue actually wrote forced.
        m->forced = 77;
        EXPECT_EQ(dv_music_cue(m, c.arg), c.ok) << c.arg;
        if (c.ok) {
            EXPECT_EQ(m->forced, c.forced) << c.arg;
        }
    }
    });
}

TEST(DvMusicBus, PauseDucksFastResumeRisesSlowlyAndTheTrackStays) {
    dv_audio_in_child([] {
    Soundtrack s;
    s.load();
    Flow f;
    f.flow->state = DV_FLOW_RACING;
    f.frames(s.rig.audio, 600);
    DvMusic* m = s.music();
    // After ten seconds of racing, the music bus has settled at its racing level.
    EXPECT_NEAR(m->bus_level, 0.36f, 1e-4f);
    const u32 track = m->track;
    // Setting resume_state before pausing lets the pause be left straight back into racing.
    f.flow->resume_state = DV_FLOW_RACING;
    f.flow->state = DV_FLOW_PAUSED;
    f32 before = m->bus_level;
    f.frames(s.rig.audio, 1);
    // Pausing eases toward 0.08 at rate 10 per second; from 0.36, one frame moves by (1 −
    // e^(−1/6)) ≈ 0.154 of the gap, to about 0.317.
    EXPECT_NEAR(m->bus_level, before + (1.0f - expf(-10.0f * kMusicDt)) * (0.08f - before), 1e-6f);
    f.frames(s.rig.audio, 120);
    EXPECT_NEAR(m->bus_level, 0.08f, 1e-4f);
    EXPECT_EQ(m->track, track);
    // The music level is written into the mixer's music bus target each frame.
    EXPECT_EQ(s.rig.audio->mixer.bus_target[AUDIO_BUS_MUSIC], m->bus_level);
    f.flow->state = DV_FLOW_RACING;
    before = m->bus_level;
    f.frames(s.rig.audio, 1);
    // Resuming eases back at rate 2 per second, about 0.033 of the gap per frame, so the rise is
    // roughly five times slower than the duck.
    EXPECT_NEAR(m->bus_level, before + (1.0f - expf(-2.0f * kMusicDt)) * (0.36f - before), 1e-6f);

    struct Duck {
        b32 announcer, banter, muted;
        f32 level;
    } ducks[] = {{1, 0, 0, 0.36f * 0.38f}, {0, 1, 0, 0.36f * 0.5f}, {1, 1, 0, 0.36f * 0.38f}, {0, 0, 1, 0.0f}};
    for (const Duck& d : ducks) {
        s.rig.audio->announcer.speaking = d.announcer;
        s.rig.audio->banter_active = d.banter;
        f.settings.muted = d.muted;
        // 900 frames (15 s) let each case settle from the level the previous case left.
        f.frames(s.rig.audio, 900);
        EXPECT_NEAR(m->bus_level, d.level, 1e-4f) << d.announcer << d.banter << d.muted;
    }
    });
}

TEST(DvMusicEnergy, TheFinalLapTowardTheFinishDrivesThePulseToFull) {
    dv_audio_in_child([] {
    struct Case {
        u32 lap;
        u32 next_checkpoint;
        f32 energy;
    } cases[] = {{3, 0, 1.0f}, {3, 2, 0.82f}, {2, 0, 0.15f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lap " << c.lap << " next checkpoint " << c.next_checkpoint);
        Soundtrack s;
        s.load();
        Flow f;
        f.flow->state = DV_FLOW_RACING;
        f.player->progress.lap = c.lap;
        f.player->progress.next_checkpoint = c.next_checkpoint;
        f.frames(s.rig.audio, 600);
        DvMusic* m = s.music();
        EXPECT_NEAR(m->energy, c.energy, 1e-3f);
        // For example, energy 0.82 gives a pulse level of 0.35 + 0.65 × 0.82 = 0.883.
        EXPECT_NEAR(m->pulse_level, 0.35f + 0.65f * c.energy, 1e-3f);
        EXPECT_EQ(m->final_sector, c.lap == 3 && c.next_checkpoint == 0);
        // 600 frames on the final lap accumulate 10 s of final-lap time; other laps keep it at 0.
        EXPECT_NEAR(m->final_lap_time, c.lap == 3 ? 10.0f : 0.0f, 1e-3f);
        const AudioVoice* pulse = voice(s, m->pulse_voice);
        ASSERT_NE(pulse, nullptr);
        EXPECT_NEAR(pulse->volume, m->pulse_level * m->gain, 1e-6f);
    }
    });
}

TEST(DvMusicTracks, ATrackWithoutItsBedIsNeverSwitchedTo) {
    dv_audio_in_child([] {
    // Without its bed, music_nival never becomes the current track, so world 1 keeps the
    // countdown's grid track.
    Soundtrack s({"music_nival_bed"});
    s.load();
    Flow f;
    f.flow->state = DV_FLOW_COUNTDOWN;
    f.frames(s.rig.audio, 30);
    DvMusic* m = s.music();
    EXPECT_EQ(m->track, (u32)DV_MUSIC_GRID);
    f.flow->state = DV_FLOW_RACING;
    f.world = 1;
    f.frames(s.rig.audio, 30);
    EXPECT_EQ(m->track, (u32)DV_MUSIC_GRID);
    f.world = 2;
    f.frames(s.rig.audio, 1);
    // World 2's track has its bed, so the switch happens on the first frame.
    EXPECT_EQ(m->track, 4u) << "music_verdant";
    });
}

TEST(DvMusicConsole, CommandsWriteTheRequestOrAnswerWithTheirUsage) {
    DvGameAudioRig rig;
    // Runs on one lane without an engine, with only the DvAudio resource registered before the
    // commands.
    lane_test_run(1, 0, [&](u32) {
        EcsWorld* w = ecs_world_create_default();
        ecs_resource_add(w, rig.audio, sizeof(DvAudio), "DvAudio");
        dv_music_register_commands(w);
        dv_game_audio_register_commands(w);
        struct Case {
            const char* line;
            bool ok;
            const char* message;
        } cases[] = {
            {"music.cue 8", true, "music cue forced"},
            {"music.cue 0", true, "music follows the race"},
            {"music.cue 16", false, "usage: music.cue <1..15>; 0 restores race-directed music"},
            {"music.cue", false, "usage: music.cue <1..15>; 0 restores race-directed music"},
            {"music.seek 12.5", true, "music moved"},
            {"music.seek 700", false, "usage: music.seek <0..600 seconds>"},
            {"music.status", true, "music status logged"},
            {"audio.game 3 20", true, "gameplay sound queued"},
            {"audio.game 0", false, "usage: audio.game <1..60> in DvSound enum order"},
        };
        for (const Case& c : cases) {
            KxCommandResult r = {};
            kx_command_execute_line(&r, c.line, nullptr);
            EXPECT_TRUE(r.found) << c.line;
            EXPECT_EQ((bool)r.ok, c.ok) << c.line;
            EXPECT_EQ(std::string(r.message, r.message_len), c.message) << c.line;
            if (strcmp(c.line, "music.cue 8") == 0) {
                // Cue 8 is stored as 9; the following "music.cue 0" clears it, and the rejected
                // lines after that leave it at 0.
                EXPECT_EQ(rig.audio->music.forced, 9u);
            }
        }
        EXPECT_EQ(rig.audio->music.forced, 0u);
        // "audio.game 3 20" writes the sound and distance to audition.
        EXPECT_EQ(rig.audio->game.audition_sound, 3u);
        EXPECT_EQ(rig.audio->game.audition_distance, 20.0f);
        ecs_world_destroy(w);
    });
}
