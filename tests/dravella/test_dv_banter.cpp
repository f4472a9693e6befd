// Racer radio banter on plain records: which pass or bump picks a line and who speaks it, the
// pacing, and the caption and voice of a line over a real mixer (the null output).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "audio/audio_mixer_rig.h"
#include "dravella/dv_banter.h"
#include "dravella/dv_flow.h"
#include "test_support.h"

namespace {

const f32 kStep = 0.5f;  // seconds a test frame; exact in binary, so the timers reach 0 exactly

// Eight occupied slots on a straight road: a slot's position is its progress along x, and every
// pod moves at 30 m/s.
struct Field {
    DvStandings st = {};
    Field() {
        for (u32 s = 0; s < DV_MAX_PODS; ++s) {
            st.entries[s].entity = s + 1;
            st.entries[s].velocity[0] = 30.0f;
            st.entries[s].pilot = s % 4;
            place(s, s == 0 ? 0.0f : 10.0f * (f32)s);  // every rival ahead of the player
        }
    }
    void place(u32 slot, f32 progress) {
        st.entries[slot].progress = progress;
        st.entries[slot].position[0] = progress;
    }
    // Puts `slot` `d` metres of progress ahead of the player (behind when negative).
    void gap(u32 slot, f32 d) { place(slot, st.entries[0].progress + d); }
};

struct Selector {
    DvBanter b = {};
    Field f;
    u32 races = 1;
    b32 racing = 1;
    b32 step(f32 dt = kStep) { return dv_banter_select(&b, &f.st, races, racing, dt); }
    // The first frame learns who is ahead and leaves 5 s of quiet; this runs them out.
    void settle() {
        for (u32 i = 0; i < 11; ++i) EXPECT_FALSE(step());
        EXPECT_EQ(b.cooldown, 0.0f);
    }
    // Runs quiet frames until `seconds` have passed.
    void wait(f32 seconds) {
        for (f32 t = 0.0f; t < seconds; t += kStep) EXPECT_FALSE(step());
    }
};

TEST(DvBanter, TwoPassesInOneFrameTakeTheLowestSlot) {
    Selector s;
    s.settle();
    s.f.gap(5, -10.0f);
    s.f.gap(2, -10.0f);
    EXPECT_TRUE(s.step());
    EXPECT_EQ(s.b.speaker_slot, 2u);
    EXPECT_EQ(s.b.kind, (u32)DV_BANTER_KIND_BEEN_PASSED) << "the rival fell behind";
    EXPECT_EQ(s.b.pass_state[4], -1) << "the other pass is still learned";
    EXPECT_EQ(s.b.chosen, 1u);
}

// Within 4 m of progress a rival keeps its state, so side-by-side racing says nothing.
TEST(DvBanter, FourMetresKeepTheState) {
    Selector s;
    s.settle();
    const f32 gaps[] = {-3.0f, 3.9f, -4.0f, 2.0f};
    for (f32 g : gaps) {
        s.f.gap(1, g);
        EXPECT_FALSE(s.step()) << g;
        EXPECT_EQ(s.b.pass_state[0], 1) << g;
    }
    s.f.gap(1, -4.5f);
    EXPECT_TRUE(s.step());
    EXPECT_EQ(s.b.pass_state[0], -1);
}

// Who speaks alternates with the count of chosen lines; the kind is the speaker's view.
TEST(DvBanter, SpeakersAlternate) {
    Selector s;
    s.settle();
    struct Want {
        f32 gap;  // of slot 1
        u32 speaker, kind;
    };
    const Want wants[] = {
        {-10.0f, 1, DV_BANTER_KIND_BEEN_PASSED},  // chosen 0: the rival, who fell behind
        {10.0f, 0, DV_BANTER_KIND_BEEN_PASSED},   // chosen 1: the player, whom the rival passed
        {-10.0f, 1, DV_BANTER_KIND_BEEN_PASSED},
        {10.0f, 0, DV_BANTER_KIND_BEEN_PASSED},
    };
    for (const Want& w : wants) {
        s.f.gap(1, w.gap);
        ASSERT_TRUE(s.step()) << w.gap;
        EXPECT_EQ(s.b.speaker_slot, w.speaker);
        EXPECT_EQ(s.b.kind, w.kind);
        s.wait(16.0f);
    }
    s.f.gap(1, -10.0f);  // chosen 4: the rival again
    s.f.gap(3, -10.0f);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.b.speaker_slot, 1u);
}

// After a line no line for 7 s, and the same slot not for 16 s.
TEST(DvBanter, CooldownsPaceTheLines) {
    Selector s;
    s.settle();
    s.f.gap(1, -10.0f);
    ASSERT_TRUE(s.step());  // t = 0: rival 1 speaks
    s.wait(6.0f);
    s.f.gap(2, -10.0f);
    EXPECT_FALSE(s.step()) << "6.5 s after a line";
    s.f.gap(3, -10.0f);
    ASSERT_TRUE(s.step()) << "7 s after a line";  // the player speaks (chosen was odd)
    EXPECT_EQ(s.b.speaker_slot, 0u);
    s.wait(6.5f);
    s.f.gap(1, 10.0f);
    EXPECT_FALSE(s.step()) << "rival 1, 14 s after its line";  // global cooldown over, its own not
    EXPECT_GT(s.b.slot_cooldown[1], 0.0f);
    s.wait(1.5f);
    s.f.gap(1, -10.0f);
    EXPECT_TRUE(s.step()) << "rival 1, 16 s after its line";
    EXPECT_EQ(s.b.speaker_slot, 1u);
}

// Every condition of a pass, one at a time.
TEST(DvBanter, PassConditions) {
    struct Case {
        const char* name;
        std::function<void(Selector&)> change;  // applied with the pass of rival 1
        bool line;
    };
    const Case cases[] = {
        {"a plain pass", [](Selector&) {}, true},
        {"the rival at 20 m/s", [](Selector& s) { s.f.st.entries[1].velocity[0] = 20.0f; }, false},
        {"the player at 20 m/s", [](Selector& s) { s.f.st.entries[0].velocity[0] = 20.0f; }, false},
        {"the rival 51 m away", [](Selector& s) { s.f.st.entries[1].position[2] = 51.0f; }, false},
        {"the rival finished", [](Selector& s) { s.f.st.entries[1].finished = 1; }, false},
        {"the rival respawned", [](Selector& s) { s.f.st.entries[1].respawns += 1; }, false},
        {"the player respawned", [](Selector& s) { s.f.st.entries[0].respawns += 1; }, false},
        {"an empty slot", [](Selector& s) { s.f.st.entries[1].entity = 0; }, false},
        {"not racing", [](Selector& s) { s.racing = 0; }, false},
        {"a new race", [](Selector& s) { s.races += 1; }, false},
    };
    for (const Case& c : cases) {
        Selector s;
        s.settle();
        s.f.gap(1, -10.0f);
        c.change(s);
        EXPECT_EQ(s.step(), c.line) << c.name;
        if (strcmp(c.name, "the player respawned") == 0) {
            EXPECT_EQ(s.b.cooldown, 5.0f) << c.name;
        }
    }
}

// A new race starts undecided: its first comparison only learns who is ahead.
TEST(DvBanter, NewRaceLearnsFirst) {
    Selector s;
    s.settle();
    s.races = 2;
    s.f.gap(1, -10.0f);
    EXPECT_FALSE(s.step());
    EXPECT_EQ(s.b.pass_state[0], -1);
    s.wait(5.0f);
    s.f.gap(1, 10.0f);
    EXPECT_TRUE(s.step());
}

// A bump of a rival within 20 m: kind 2, said by the rival or, on odd counts, the player.
TEST(DvBanter, Bumps) {
    struct Case {
        u32 rival;
        f32 distance;
        bool line;
    };
    const Case cases[] = {{3, 19.0f, true}, {3, 21.0f, false}, {0, 5.0f, false}, {8, 5.0f, false}};
    for (const Case& c : cases) {
        Selector s;
        s.settle();
        DvStandingsEntry* e = &s.f.st.entries[c.rival < DV_MAX_PODS ? c.rival : 1];
        e->position[0] = 0.0f;  // beside the player, `distance` to the side
        e->position[2] = c.distance;
        s.f.st.entries[0].bump_rival = c.rival;
        s.f.st.entries[0].bump_serial += 1;
        EXPECT_EQ(s.step(), c.line) << "rival " << c.rival << " at " << c.distance << " m";
        if (c.line) {
            EXPECT_EQ(s.b.speaker_slot, c.rival);
            EXPECT_EQ(s.b.kind, (u32)DV_BANTER_KIND_COLLISION);
        }
        EXPECT_FALSE(s.step()) << "a bump counts once";
    }
}

// ---------------------------------------------------------------------------------------------
// The update: caption and voice.

struct BanterRig {
    AudioThreadContext tc;
    Arena* arena;
    Allocator a;
    DvAudio* audio;
    DvBanter b = {};
    DvFlow flow = {};
    DvSettings settings = {};
    Field f;
    BanterRig() {
        os_audio_test_hold_clock(1);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&a, arena);
        audio = (DvAudio*)calloc(1, sizeof(DvAudio));
        audio_init(&audio->mixer, &a, nullptr);
        flow.state = DV_FLOW_RACING;
        flow.revealed = 1;
        flow.races = 1;
    }
    ~BanterRig() {
        os_audio_test_shutdown();
        free(audio);
        arena_destroy(arena);
    }
    BanterRig(const BanterRig&) = delete;
    BanterRig& operator=(const BanterRig&) = delete;
    // Every take a short tone of its own value.
    void load_takes() {
        for (u32 i = 0; i < DV_BANTER_TAKES; ++i) {
            std::vector<i16> pcm(4800, (i16)(100 + i));
            AudioWavDesc d = {};
            d.channels = 1;
            d.sample_rate = 48000;
            d.bits_per_sample = 16;
            d.data = pcm.data();
            d.data_size = (u32)(pcm.size() * 2);
            d.frames = (u32)pcm.size();
            b.clips[i] = audio_source_from_pcm(&audio->mixer, &d, &a);
        }
        b.requested = 1;
        dv_banter_load_clips(&b, &audio->mixer, nullptr);
        ASSERT_TRUE(b.ready);
    }
    void update(u32 mode, f32 dt = kStep) { dv_banter_update(&b, audio, &flow, &f.st, mode, &settings, dt); }
    void mix_for(f32 seconds) {
        audio_mix(&audio->mixer, seconds, (i32)(seconds * (f32)audio->mixer.sample_rate));
    }
    b32 voice_playing() { return audio_voice_is_playing(&audio->mixer, b.voice); }
};

// Captions only: the caption shows for 3.6 s and nothing is heard.
TEST(DvBanter, CaptionsOnlyShowAndPlayNothing) {
    BanterRig r;
    r.load_takes();
    r.update(1);  // the first frame learns
    r.b.request = 5;
    r.update(1, 0.1f);
    b32 rival = 1;
    ASSERT_NE(dv_banter_caption(&r.b, &rival), nullptr);
    EXPECT_STREQ(dv_banter_caption(&r.b, &rival), "Cute pass. Terrible timing.");
    EXPECT_FALSE(rival) << "a console line is the player's";
    EXPECT_EQ(r.b.caption_time, 3.6f);
    EXPECT_EQ(r.b.plays, 1u);
    EXPECT_EQ(r.b.voice, 0u);
    EXPECT_EQ(r.audio->mixer.voices.count, 0u);
    EXPECT_FALSE(r.audio->banter_active);
    for (u32 i = 0; i < 7; ++i) r.update(1);
    EXPECT_NE(dv_banter_caption(&r.b, nullptr), nullptr) << "3.5 s in";
    r.update(1, 0.1f);
    EXPECT_EQ(dv_banter_caption(&r.b, nullptr), nullptr) << "3.6 s in";
}

// Voice and captions: a pass is spoken by the rival's voice set, the takes of a line alternate.
TEST(DvBanter, LinesPlayTheirTakesInTurn) {
    BanterRig r;
    r.load_takes();
    r.f.st.entries[1].pilot = 2;
    r.update(0);
    for (u32 i = 0; i < 10; ++i) r.update(0);  // the quiet after the first frame
    r.f.gap(1, -10.0f);
    r.update(0);
    ASSERT_EQ(r.b.plays, 1u);
    EXPECT_EQ(r.b.voice_set, 2u);
    EXPECT_EQ(r.b.kind, (u32)DV_BANTER_KIND_BEEN_PASSED);
    b32 rival = 0;
    EXPECT_STREQ(dv_banter_caption(&r.b, &rival), "Run. I like the chase.");
    EXPECT_TRUE(rival);
    const AudioVoice* v = audio_voice_get(&r.audio->mixer, r.b.voice);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->source, r.b.clips[2 * 7]);
    EXPECT_EQ(v->bus, (u32)AUDIO_BUS_VOICE);
    EXPECT_FLOAT_EQ(v->volume_fade.to, 0.68f) << "faded in to";
    EXPECT_TRUE(v->is_protected);
    EXPECT_TRUE(r.audio->banter_active);
    r.mix_for(0.2f);
    for (u32 i = 0; i < 8; ++i) r.update(0);  // the caption goes
    r.b.request = 8;  // line 7 again, by console
    r.update(0);
    v = audio_voice_get(&r.audio->mixer, r.b.voice);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->source, r.b.clips[2 * 7 + 1]) << "the second take";
    EXPECT_EQ(r.b.line_plays[7], 2u);
}

// Muted or without clips: captions keep working, nothing is voiced.
TEST(DvBanter, MutedOrMissingClipsKeepCaptions) {
    {
        BanterRig r;
        r.load_takes();
        r.settings.muted = 1;
        r.update(0);
        r.b.request = 1;
        r.update(0);
        EXPECT_EQ(r.b.caption_time, 3.6f);
        EXPECT_EQ(r.b.voice, 0u);
    }
    BanterRig r;
    r.b.requested = 1;  // the takes could not be made
    LogCapture log;
    dv_banter_load_clips(&r.b, &r.audio->mixer, nullptr);
    dv_banter_load_clips(&r.b, &r.audio->mixer, nullptr);
    EXPECT_TRUE(r.b.failed);
    EXPECT_TRUE(log.has("dravella", "Racer radio clip unavailable; captions remain enabled"));
    EXPECT_EQ(log.count, 1u);
    r.update(0);
    r.b.request = 12;
    r.update(0);
    EXPECT_STREQ(dv_banter_caption(&r.b, nullptr), "Collision recorded. Payment will hurt.");
    EXPECT_EQ(r.b.voice, 0u);
}

// The announcer goes first; mode 2 is off; leaving the race ends the line.
TEST(DvBanter, GivesWayAndStops) {
    struct Case {
        const char* name;
        std::function<void(BanterRig&)> change;
    };
    const Case cases[] = {
        {"the announcer speaks", [](BanterRig& r) { r.audio->announcer.speaking = 1; }},
        {"the announcer has a line pending", [](BanterRig& r) { r.audio->announcer.pending = 2; }},
        {"banter off", [](BanterRig&) {}},
        {"the results", [](BanterRig& r) { r.flow.state = DV_FLOW_RESULTS; }},
    };
    for (const Case& c : cases) {
        BanterRig r;
        r.load_takes();
        r.update(0);
        r.b.request = 3;
        r.update(0);
        ASSERT_TRUE(r.voice_playing()) << c.name;
        c.change(r);
        const u32 mode = strcmp(c.name, "banter off") == 0 ? 2u : 0u;
        r.update(mode);
        EXPECT_EQ(r.b.caption_time, 0.0f) << c.name;
        r.mix_for(0.05f);
        r.mix_for(0.001f);
        EXPECT_FALSE(r.voice_playing()) << c.name;
        r.b.request = 4;
        r.update(mode);
        EXPECT_EQ(r.b.plays, 1u) << c.name << ": nothing new starts";
    }
}

}  // namespace
