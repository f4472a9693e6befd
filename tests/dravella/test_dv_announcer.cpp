// The announcer on plain records over a real mixer (the null output): which line is spoken when,
// and how the countdown is held and let go.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "audio/audio_mixer_rig.h"
#include "dravella/dv_announcer.h"
#include "dravella/dv_flow.h"
#include "test_support.h"

namespace {

const f32 kFrame = 0.25f;  // seconds a test frame; exact in binary, so waits add up exactly

struct AnnouncerRig {
    MixerRig mix;
    DvAnnouncer a = {};
    DvFlow flow = {};
    DvSettings settings = {};
    DvPlayer player = {};
    DvStandings standings = {};

    // Three loaded lines of `seconds` each; a countdown of race 1 on a revealed course.
    explicit AnnouncerRig(f32 seconds = 1.0f) {
        const u32 frames = (u32)(seconds * 48000.0f);
        for (u32 i = 0; i < DV_ANNOUNCER_LINES; ++i) a.clips[i] = mix.constant(frames, (i16)(1000 * (i + 1)), 48000);
        a.requested = 1;
        dv_announcer_load_clips(&a, &mix.m, nullptr);
        flow.revealed = 1;
        flow.races = 1;
        flow.state = DV_FLOW_COUNTDOWN;
        player.progress.lap = 1;
        player.progress.laps = 3;
        standings.entries[0].rank = 4;
    }
    void update(f32 dt = kFrame) { dv_announcer_update(&a, &mix.m, &flow, &settings, &player, &standings, dt); }
    // Mixes `seconds` of output (voices advance, fades run, ended voices are released).
    void mix_for(f32 seconds) { audio_mix(&mix.m, seconds, (i32)(seconds * (f32)mix.m.sample_rate)); }
    b32 playing() { return audio_voice_is_playing(&mix.m, a.voice); }
};

TEST(DvAnnouncer, LoadsThreeClipsOrFailsOnTheFirstMissing) {
    {
        AnnouncerRig r;
        EXPECT_TRUE(r.a.ready);
        EXPECT_FALSE(r.a.failed);
    }
    MixerRig mix;
    DvAnnouncer a = {};
    a.clips[0] = mix.constant(100, 1, 48000);
    a.clips[1] = 0;  // could not be made
    a.clips[2] = mix.constant(100, 1, 48000);
    a.requested = 1;
    LogCapture log;
    dv_announcer_load_clips(&a, &mix.m, nullptr);
    dv_announcer_load_clips(&a, &mix.m, nullptr);
    EXPECT_TRUE(a.failed);
    EXPECT_FALSE(a.ready);
    EXPECT_TRUE(log.has("dravella", "Announcer clip unavailable: final_lap"));
    EXPECT_EQ(log.count, 1u) << "one line, not one per frame";
}

// The intro is spoken in the countdown, which it holds until it ends; then the intro flag follows
// the online start's hold flag.
TEST(DvAnnouncer, IntroHoldsTheCountdownUntilItEnds) {
    for (u32 lobby_hold = 0; lobby_hold < 2; ++lobby_hold) {
        AnnouncerRig r(0.5f);
        r.flow.lobby_hold = lobby_hold;
        r.update();
        EXPECT_EQ(r.a.speaking_line, (u32)DV_ANNOUNCER_INTRO);
        EXPECT_EQ(r.a.plays, 1u);
        EXPECT_TRUE(r.a.speaking);
        EXPECT_EQ(r.flow.intro_active, 1u);
        EXPECT_EQ(r.flow.announcer_done, 0u);
        const AudioVoice* v = audio_voice_get(&r.mix.m, r.a.voice);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->bus, (u32)AUDIO_BUS_VOICE);
        EXPECT_FLOAT_EQ(v->volume_fade.to, 0.9f) << "faded in to";
        EXPECT_FLOAT_EQ((f32)(v->volume_fade.end - v->volume_fade.start), 0.005f);
        EXPECT_TRUE(v->is_protected);
        EXPECT_FALSE(v->loop);
        EXPECT_FALSE(v->spatial);
        r.mix_for(0.25f);
        r.update();
        EXPECT_EQ(r.flow.intro_active, 1u) << "half-way through the intro";
        r.mix_for(0.5f);
        r.update();
        EXPECT_TRUE(r.a.intro_done);
        EXPECT_EQ(r.flow.intro_active, lobby_hold);
        EXPECT_EQ(r.flow.announcer_done, 1u);
        EXPECT_EQ(r.a.plays, 1u) << "the intro is spoken once per race";
        r.flow.state = DV_FLOW_RACING;
        r.update();
        EXPECT_EQ(r.flow.intro_active, 0u);
        EXPECT_EQ(r.flow.announcer_done, 0u);
    }
}

// Skipping stops the intro within 0.05 s and lets the countdown go on the same frame.
TEST(DvAnnouncer, IntroSkipStopsTheIntroAndReleasesAtOnce) {
    for (u32 lobby_hold = 0; lobby_hold < 2; ++lobby_hold) {
        AnnouncerRig r(2.0f);
        r.flow.lobby_hold = lobby_hold;
        r.update();
        ASSERT_TRUE(r.playing());
        r.flow.intro_skip = 1;
        r.update();
        EXPECT_EQ(r.flow.intro_active, lobby_hold);
        EXPECT_EQ(r.flow.announcer_done, 1u);
        EXPECT_TRUE(r.a.intro_done);
        r.mix_for(0.05f);
        r.mix_for(0.001f);
        EXPECT_FALSE(r.playing()) << "still heard 0.05 s after the skip";
        EXPECT_EQ(audio_voice_get(&r.mix.m, r.a.voice), nullptr);
    }
    // A skip before the intro could start drops it.
    AnnouncerRig r;
    r.flow.intro_skip = 1;
    r.update();
    EXPECT_EQ(r.a.plays, 0u);
    EXPECT_EQ(r.a.pending, 0u);
    EXPECT_EQ(r.flow.intro_active, 0u);
}

// Clips that cannot load never hold the countdown; clips still loading hold it for 5 s of
// countdown at most (paused time does not count), once per race.
TEST(DvAnnouncer, FailedOrStuckClipsDoNotHoldTheCountdown) {
    {
        AnnouncerRig r;
        r.a.ready = 0;
        r.a.failed = 1;
        r.flow.lobby_hold = 1;
        r.update();
        EXPECT_EQ(r.flow.announcer_done, 1u);
        EXPECT_EQ(r.flow.intro_active, 1u) << "the online start's own hold stays";
        r.flow.lobby_hold = 0;
        r.update();
        EXPECT_EQ(r.flow.intro_active, 0u);
    }
    AnnouncerRig r;
    r.a.ready = 0;  // the clips are still loading
    r.flow.intro_active = 1;  // as the countdown starts
    u32 held = 0;
    for (u32 f = 0; f < 40 && r.flow.intro_active != 0; ++f) {
        if (f == 4) {  // two paused seconds in the middle of the countdown
            r.flow.state = DV_FLOW_PAUSED;
            r.flow.resume_state = DV_FLOW_COUNTDOWN;
        }
        if (f == 12) r.flow.state = DV_FLOW_COUNTDOWN;
        r.update();
        if (r.flow.intro_active) held += 1;
    }
    EXPECT_EQ(r.flow.intro_active, 0u);
    EXPECT_EQ(r.flow.announcer_done, 1u);
    EXPECT_EQ(held, 19u + 8u) << "5 s of countdown at 0.25 s a frame, plus the paused frames";
    EXPECT_FALSE(r.a.failed) << "the clips may still come";
    // The clips arrive during the race: the intro is not spoken late, the final-lap call is.
    r.a.ready = 1;
    r.flow.state = DV_FLOW_RACING;
    r.update();
    EXPECT_EQ(r.a.plays, 0u);
    r.player.progress.lap = 3;
    r.update();
    EXPECT_EQ(r.a.speaking_line, (u32)DV_ANNOUNCER_FINAL_LAP);
    // A new race waits for its intro again.
    r.a.ready = 0;
    r.flow.races = 2;
    r.flow.state = DV_FLOW_COUNTDOWN;
    r.update();
    EXPECT_EQ(r.flow.intro_active, 1u);
    EXPECT_EQ(r.flow.announcer_done, 0u);
}

// The final-lap call comes on the race's last lap, and only in races of more than one lap.
TEST(DvAnnouncer, FinalLapCallOnTheLastLap) {
    struct Case {
        u32 laps, lap;
        bool call;
    };
    const Case cases[] = {
        {3, 2, false}, {3, 3, true}, {0, 3, true},  // 0 laps counts as 3
        {5, 3, false}, {5, 4, false}, {5, 5, true}, {2, 2, true}, {1, 1, false},
    };
    for (const Case& c : cases) {
        AnnouncerRig r;
        r.update();  // the intro
        r.mix_for(1.1f);
        r.flow.state = DV_FLOW_RACING;
        r.player.progress.laps = c.laps;
        r.player.progress.lap = c.lap;
        r.update();
        r.update();
        EXPECT_EQ(r.a.speaking_line == DV_ANNOUNCER_FINAL_LAP, c.call) << c.lap << " of " << c.laps << " laps";
        EXPECT_EQ(r.a.plays, c.call ? 2u : 1u) << c.lap << " of " << c.laps << " laps";
    }
}

// Results: a win queues the victory call; any other place queues nothing, and nothing follows.
TEST(DvAnnouncer, VictoryOnlyForTheWinner) {
    for (u32 rank = 1; rank <= 2; ++rank) {
        AnnouncerRig r;
        r.update();
        r.mix_for(1.1f);
        r.flow.state = DV_FLOW_RESULTS;
        r.standings.entries[0].rank = rank;
        r.update();
        EXPECT_EQ(r.a.speaking_line, rank == 1 ? (u32)DV_ANNOUNCER_VICTORY : 0u) << "rank " << rank;
        EXPECT_EQ(r.a.queued, 7u);
        r.mix_for(1.1f);
        r.standings.entries[0].rank = 1;  // a later change of the table
        r.flow.state = DV_FLOW_RACING;
        r.player.progress.lap = 3;
        for (u32 f = 0; f < 3; ++f) r.update();
        EXPECT_EQ(r.a.plays, rank == 1 ? 2u : 1u) << "rank " << rank << ": no line follows the results";
    }
}

// A more important line waits for the one being spoken; a line never interrupts another.
TEST(DvAnnouncer, LinesWaitForTheVoice) {
    AnnouncerRig r(1.0f);
    r.update();  // intro
    r.flow.state = DV_FLOW_RESULTS;
    r.standings.entries[0].rank = 1;
    r.update();
    EXPECT_EQ(r.a.speaking_line, (u32)DV_ANNOUNCER_INTRO);
    EXPECT_EQ(r.a.pending, (u32)DV_ANNOUNCER_VICTORY);
    r.mix_for(1.1f);
    r.update();
    EXPECT_EQ(r.a.speaking_line, (u32)DV_ANNOUNCER_VICTORY);
    EXPECT_EQ(r.a.plays, 2u);
}

// Console requests: three in a frame speak only the last; a request is heard before the race too
// (the pre-race stop spares it); a value outside 1..3 is no line.
TEST(DvAnnouncer, ConsoleRequestsTakeTheLast) {
    AnnouncerRig r;
    r.flow.state = DV_FLOW_PRE_RACE;
    for (u32 line : {3u, 1u, 2u}) {  // as the console writes them
        r.a.audition_line = line;
        r.a.audition_serial += 1;
    }
    r.update();
    EXPECT_EQ(r.a.plays, 1u);
    EXPECT_EQ(r.a.speaking_line, 2u);
    EXPECT_TRUE(r.a.busy);
    r.update();
    EXPECT_TRUE(r.playing()) << "the pre-race stop spares a console request";
    r.mix_for(1.1f);
    r.update();
    EXPECT_FALSE(r.a.busy);
    r.a.audition_line = 9;  // no line
    r.a.audition_serial += 1;
    r.update();
    EXPECT_EQ(r.a.plays, 1u);
}

// Pause holds the line and mute silences the voice bus.
TEST(DvAnnouncer, PauseAndMute) {
    AnnouncerRig r(2.0f);
    r.update();
    r.flow.state = DV_FLOW_PAUSED;
    r.flow.resume_state = DV_FLOW_COUNTDOWN;
    r.update();
    r.mix_for(0.05f);
    EXPECT_FALSE(r.playing());
    EXPECT_NE(audio_voice_get(&r.mix.m, r.a.voice), nullptr) << "paused, not stopped";
    EXPECT_EQ(r.flow.intro_active, 1u) << "a paused countdown still waits for the intro";
    r.flow.state = DV_FLOW_COUNTDOWN;
    r.update();
    EXPECT_TRUE(r.playing());
    r.settings.muted = 1;
    r.update();
    EXPECT_EQ(r.mix.m.bus_target[AUDIO_BUS_VOICE], 0.0f);
    r.settings.muted = 0;
    r.update();
    EXPECT_EQ(r.mix.m.bus_target[AUDIO_BUS_VOICE], 1.0f);
}

}  // namespace

namespace {

// The console's status line: the state, and the voice's place in seconds.
TEST(DvAnnouncer, StatusLine) {
    AnnouncerRig r(2.0f);
    r.update();
    r.mix_for(0.5f);
    LogCapture log;
    dv_announcer_status(&r.a, &r.mix.m);
    ASSERT_EQ(log.count, 1u);
    const std::string line = log.messages[0];
    EXPECT_EQ(line.rfind("announcer: ready 1 failed 0 active 1 pending 0 plays 1 seen 1 cursor 0.", 0), 0u) << line;
    EXPECT_NE(line.find(" s paused 0 intro done 0"), std::string::npos) << line;
    const double cursor = atof(line.c_str() + line.find("cursor ") + 7);
    EXPECT_NEAR(cursor, 0.5, 0.001) << line;
}

}  // namespace
