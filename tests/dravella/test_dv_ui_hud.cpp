// The race HUD's texts on plain records: the race time format, the consolidation of the flow and the
// player's snapshot into DvHud (texts, serials, notices on channel 0, the split countdown), and the
// cut of long texts on a character boundary.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_hud.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "gameplay/hud/hud_messages.h"
#include "gpu/gpu_test_support.h"
#include "lib/string_builder.h"

namespace {

std::string race_time(f64 t) {
    char buf[64];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    dv_format_race_time(&sb, t);
    return std::string(sb.buf, sb.len);
}

std::string text(const String64Bytes& s) { return std::string(s.value, s.len); }

TEST(DvUiHud, RaceTimeTable) {
    struct Case {
        f64 t;
        const char* text;
    } cases[] = {
        {41.25, "0:41.250"},     {0.0, "0:00.000"},         {71.2, "1:11.200"},   {-3.5, "-0:03.500"},
        {3599.9995, "59:59.999"}, {9.0009, "0:09.000"},     {INFINITY, "--:--.---"}, {-INFINITY, "--:--.---"},
        {NAN, "--:--.---"},       {1e13, "--:--.---"},      {1e12, "16666666666:40.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(race_time(c.t), c.text) << c.t;
}

// A cut never ends inside a UTF-8 sequence, whatever byte the 63rd is.
TEST(DvUiHud, LongTextsAreCutOnACharacterBoundary) {
    for (u32 lead = 60; lead <= 63; ++lead) {
        std::string s(lead, 'a');
        for (int i = 0; i < 4; ++i) s += "\xC2\xB7\xE2\x88\x92";  // U+00B7 U+2212
        String64Bytes out;
        dv_hud_text_set(&out, s.data(), (u32)s.size());
        ASSERT_LE(out.len, 63u);
        EXPECT_EQ(std::string(out.value, out.len), s.substr(0, out.len)) << lead;
        EXPECT_EQ(out.value[out.len], 0);
        // The byte after the cut starts a character, so the kept text is whole.
        EXPECT_NE((u8)s[out.len] & 0xC0, 0x80) << lead;
        EXPECT_GE(out.len, 61u) << lead;  // at most a three-byte character is dropped
    }
    String64Bytes out;
    dv_hud_text_set(&out, "short", 5);
    EXPECT_EQ(text(out), "short");
}

struct DvHudTexts : ::testing::Test {
    EcsWorld* w = nullptr;
    DvHud hud = {};
    DvFlow flow = {};
    DvPlayer player = {};
    DvSettings settings = {};
    DvClock clock = {};
    DvTrack track = {};

    void SetUp() override {
        gpu_test_main_lane();
        w = ecs_world_create_default();
        hud.best_lap = hud.last_lap = -1.0;
        settings.hud = 1;
        clock.dt = 0.1f;
        fixed_string64_set(&track.config.name, "Canyon");
        flow.state = DV_FLOW_RACING;
        flow.revealed = 1;
        player.present = 1;
        player.progress.best_lap = -1.0;
        player.progress.last_lap = -1.0;
    }
    void TearDown() override { ecs_world_destroy(w); }

    void run() { dv_hud_texts(w, &hud, &flow, &player, &settings, &clock, &track); }

    struct Notice {
        u32 op, kind;
        f32 duration;
        std::string title;
    };
    // The channel-0 requests queued since the last call (pushes and dismisses).
    std::vector<Notice> notices() {
        std::vector<Notice> out;
        ECS_COMPONENT_REGISTER(w, HudMsgRequest);
        EcsTerm terms[] = {ECS_TERM(HudMsgRequest, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        std::vector<EcsEntity> seen;
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const HudMsgRequest* r = (const HudMsgRequest*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) {
                seen.push_back(it.entities[i]);
                if (r[i].channel == 0)
                    out.push_back({r[i].op, r[i].message.kind, r[i].message.duration,
                                   std::string(r[i].message.title, r[i].message.title_len)});
            }
        }
        for (EcsEntity e : seen) ecs_entity_delete(w, e);
        return out;
    }
};

// The worked example: one split, a reversing pod, no best lap yet.
TEST_F(DvHudTexts, TheWorkedExample) {
    DvRaceProgress& p = player.progress;
    p.checkpoint_events = 1;
    p.checkpoint_index = 2;
    p.checkpoint_count = 4;
    p.split_time = 41.25;
    p.split_delta_valid = 1;
    p.split_delta = 0.0;
    p.laps = 0;
    player.car.forward_speed = -10.0f;
    player.car.brake = 1.0f;                    // the reverse control
    player.car.speed = 1.3f / 0.005142869f;     // a speed fraction of 1.3
    run();
    EXPECT_EQ(text(hud.split_text), "CP 2/3  0:41.250");
    EXPECT_EQ(text(hud.split_delta_text), "\xE2\x88\x92" "0.00");
    EXPECT_EQ(hud.split_ahead, 1u);
    EXPECT_EQ(hud.split_has_delta, 1u);
    EXPECT_FLOAT_EQ(hud.split_timer, 2.5f);
    EXPECT_EQ(hud.split_active, 1u);
    EXPECT_EQ(hud.lap_count, 3u);
    EXPECT_EQ(text(hud.best_lap_text), "--:--.---");
    EXPECT_EQ(text(hud.track_line), "Canyon  \xC2\xB7  best lap --:--.---");
    EXPECT_EQ(hud.speed_kmh, 36u);
    EXPECT_EQ(hud.reversing, 1u);
    EXPECT_FLOAT_EQ(hud.speed_fraction, 1.0f);
    EXPECT_EQ(hud.hud_visible, 1u);
    EXPECT_EQ(hud.menu_mode, 0u);
    EXPECT_EQ(hud.split_serial, 1u);
    run();  // the same serial: no second split, the countdown goes on
    EXPECT_EQ(hud.split_serial, 1u);
    EXPECT_NEAR(hud.split_timer, 2.4f, 1e-5f);
}

TEST_F(DvHudTexts, TheFlowGatesAndTheStatusLine) {
    struct Case {
        u32 state, revealed, hud_switch, art_view;
        u32 menu_mode, pre_race, paused, visible;
    } cases[] = {
        {DV_FLOW_LOADING, 1, 1, 0, 1, 0, 0, 0}, {DV_FLOW_PRE_RACE, 0, 1, 0, 1, 1, 0, 0},
        {DV_FLOW_PRE_RACE, 1, 1, 0, 0, 1, 0, 0}, {DV_FLOW_COUNTDOWN, 1, 1, 0, 0, 0, 0, 1},
        {DV_FLOW_RACING, 1, 0, 0, 0, 0, 0, 0},   {DV_FLOW_RACING, 1, 1, 1, 0, 0, 0, 0},
        {DV_FLOW_PAUSED, 1, 1, 0, 0, 0, 1, 1},   {DV_FLOW_RESULTS, 1, 1, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        flow.state = c.state;
        flow.revealed = c.revealed;
        settings.hud = c.hud_switch;
        flow.dev.art_view = (i32)c.art_view;
        run();
        SCOPED_TRACE(c.state);
        EXPECT_EQ(hud.menu_mode, c.menu_mode);
        EXPECT_EQ(hud.pre_race, c.pre_race);
        EXPECT_EQ(hud.paused, c.paused);
        EXPECT_EQ(hud.hud_visible, c.visible);
    }
    flow.load_text = nullptr;
    run();
    EXPECT_EQ(text(hud.load_text), "");

    flow.intro_active = 1;
    run();
    EXPECT_EQ(hud.status_visible, 1u);
    EXPECT_EQ(text(hud.status_text), "RACE INTRODUCTION / ENTER TO SKIP");
    flow.lobby_hold = 1;
    run();
    EXPECT_EQ(text(hud.status_text), "WAITING FOR EVERY PILOT TO LOAD");
    flow.intro_active = 0;
    flow.stuck_hint = 1;
    run();
    EXPECT_EQ(text(hud.status_text), "Press R to get back on the road");
    flow.stuck_hint = 0;
    run();  // nothing asks: the line fades with its last text
    EXPECT_EQ(hud.status_visible, 0u);
    EXPECT_EQ(text(hud.status_text), "Press R to get back on the road");
}

// With the player inactive nothing of the race moves, but the status and the split countdown do.
TEST_F(DvHudTexts, AnInactivePlayerChangesNoRaceField) {
    player.progress.checkpoint_events = 1;
    player.progress.checkpoint_count = 4;
    run();
    ASSERT_EQ(hud.split_serial, 1u);
    player.present = 0;
    player.progress.checkpoint_events = 2;
    player.progress.beep_events = 1;
    player.progress.lap_events = 1;
    player.progress.finish_events = 1;
    player.car.forward_speed = 50.0f;
    flow.stuck_hint = 1;
    notices();
    const DvHud before = hud;
    run();
    EXPECT_EQ(hud.split_serial, before.split_serial);
    EXPECT_EQ(hud.countdown_serial, before.countdown_serial);
    EXPECT_EQ(hud.speed_kmh, before.speed_kmh);
    EXPECT_EQ(hud.seen_lap, before.seen_lap);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(text(hud.status_text), "Press R to get back on the road");
    EXPECT_NEAR(hud.split_timer, before.split_timer - 0.1f, 1e-5f);
}

TEST_F(DvHudTexts, CountdownEventsCountOncePerBeatAndGo) {
    DvRaceProgress& p = player.progress;
    p.beep_events = 1;
    p.countdown_second = 3;
    run();
    EXPECT_EQ(hud.countdown_serial, 1u);
    EXPECT_EQ(hud.countdown_value, 3);
    EXPECT_EQ(hud.countdown_go, 0u);
    run();
    EXPECT_EQ(hud.countdown_serial, 1u);
    p.beep_events = 3;  // two beats between frames count as one event showing the latest
    p.countdown_second = 1;
    p.go_events = 1;    // and GO in the same frame
    run();
    EXPECT_EQ(hud.countdown_serial, 3u);
    EXPECT_EQ(hud.countdown_value, 0);
    EXPECT_EQ(hud.countdown_go, 1u);
}

// A split with a count of 0 prints 0, not a wrapped count; a late split shows "+"; no reference
// leaves the delta text empty.
TEST_F(DvHudTexts, SplitTextEdges) {
    DvRaceProgress& p = player.progress;
    struct Case {
        u32 index, count, valid;
        f64 time, delta;
        const char* split;
        const char* delta_text;
        u32 ahead;
    } cases[] = {
        {1, 0, 0, 12.5, 0.0, "CP 1/0  0:12.500", "", 1},
        {1, 1, 1, 12.5, 0.004, "CP 1/0  0:12.500", "+0.00", 0},
        {3, 4, 1, 65.0, -1.256, "CP 3/3  1:05.000", "\xE2\x88\x92" "1.26", 1},
        {2, 4, 1, 30.0, 12.3456, "CP 2/3  0:30.000", "+12.35", 0},
    };
    for (const Case& c : cases) {
        p.checkpoint_events += 1;
        p.checkpoint_index = c.index;
        p.checkpoint_count = c.count;
        p.split_delta_valid = c.valid;
        p.split_time = c.time;
        p.split_delta = c.delta;
        run();
        EXPECT_EQ(text(hud.split_text), c.split);
        EXPECT_EQ(text(hud.split_delta_text), c.delta_text);
        EXPECT_EQ(hud.split_ahead, c.ahead);
    }
}

TEST_F(DvHudTexts, LapAndFinishNotices) {
    DvRaceProgress& p = player.progress;
    notices();
    struct Case {
        u32 was_best, delta_valid;
        f64 delta;
        const char* title;
        u32 kind;
    } cases[] = {
        {1, 0, 0.0, "Lap 1 1:10.000", 0},            // a first lap: best, but nothing improved
        {1, 1, -0.5, "New best lap 1:10.000", 1},     // improved and best
        {0, 1, -0.5, "Lap 1 1:10.000", 1},            // improved without the best-lap flag
        {0, 1, 2.0, "Lap 1 1:10.000", 0},
    };
    for (const Case& c : cases) {
        p.lap_events += 1;
        p.lap_number = 1;
        p.lap_completed_time = 70.0;
        p.lap_was_best = c.was_best;
        p.lap_delta_valid = c.delta_valid;
        p.lap_delta = c.delta;
        run();
        const std::vector<Notice> n = notices();
        ASSERT_EQ(n.size(), 1u) << c.title;
        EXPECT_EQ(n[0].title, c.title);
        EXPECT_EQ(n[0].kind, c.kind) << c.title;
        EXPECT_FLOAT_EQ(n[0].duration, 3.2f);
        run();
        EXPECT_TRUE(notices().empty());
    }
    p.finish_events = 1;
    p.finish_time = 215.125;
    run();
    std::vector<Notice> n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Finish 3:35.125 \xC2\xB7 Enter to race again");
    EXPECT_EQ(n[0].kind, 1u);
    EXPECT_FLOAT_EQ(n[0].duration, 8.0f);
    // During a Party Cup the finish clears the channel instead.
    flow.cup.active = 1;
    p.finish_events = 2;
    run();
    n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_TRUE(n[0].title.empty());
    EXPECT_NE(n[0].op, 0u);  // a dismiss, not a push
}

TEST_F(DvHudTexts, LapFieldsAndHeading) {
    DvRaceProgress& p = player.progress;
    p.laps = 5;
    p.lap = 2;
    p.lap_time = 12.0;
    p.best_lap = 70.5;
    p.last_lap = 71.0;
    p.next_checkpoint = 3;
    p.phase = DV_RACE_RACING;
    player.car.forward_speed = 0.0f;
    player.position[0] = 4.0f;
    player.position[2] = -7.0f;
    // A quarter turn about y: heading pi/2.
    player.rotation[1] = sinf(0.7853982f) * 2.0f;
    player.rotation[3] = cosf(0.7853982f) * 2.0f;  // not normalised
    run();
    EXPECT_EQ(hud.lap_count, 5u);
    EXPECT_EQ(text(hud.lap_time_text), "0:12.000");
    EXPECT_EQ(text(hud.best_lap_text), "1:10.500");
    EXPECT_EQ(text(hud.last_lap_text), "1:11.000");
    EXPECT_EQ(text(hud.track_line), "Canyon  \xC2\xB7  best lap 1:10.500");
    EXPECT_EQ(hud.speed_kmh, 0u);
    EXPECT_EQ(hud.reversing, 0u);
    EXPECT_EQ(hud.minimap_marker, 3u);
    EXPECT_FLOAT_EQ(hud.position_x, 4.0f);
    EXPECT_FLOAT_EQ(hud.position_z, -7.0f);
    EXPECT_NEAR(hud.heading, 1.5707964f, 1e-5f);
    player.rotation[1] = player.rotation[3] = 0.0f;  // a zero quaternion gives heading 0
    run();
    EXPECT_EQ(hud.heading, 0.0f);
    // A long track name is cut whole, before the dot.
    std::string name(60, 'x');
    fixed_string64_set(&track.config.name, name.c_str());
    run();
    EXPECT_EQ(text(hud.track_line), name + "  ");
    // The wrong-way flag is not shown on the attract course.
    p.wrong_way = 1;
    flow.state = DV_FLOW_PRE_RACE;
    run();
    EXPECT_EQ(hud.wrong_way, 0u);
    flow.state = DV_FLOW_RACING;
    run();
    EXPECT_EQ(hud.wrong_way, 1u);
}

}  // namespace
