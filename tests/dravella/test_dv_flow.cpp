// The race flow on a bare ECS world with the race singletons and a small built track: start-up,
// the state table, hot keys and their toasts, late start, respawn, slow motion and the world
// selection; the input mapping on filled input states.
#include <functional>
#include <string>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_world.h"
#include "dv_track_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "gameplay/hud/hud_messages.h"

namespace {

// Drives the race flow through a fixture that builds a default ECS world, runs dv_flow_init on it
// and keeps pointers to the flow, settings, actions, player and HUD singletons it finds by name.
// Next to those it owns the switches, clock, world load, track and circuit records. Every update()
// advances the clock and calls dv_flow_update with all of these, so a case writes fields by hand,
// calls press(), update() or rules(), and reads the singletons back. HUD toasts are read by
// querying, then deleting, the HudMsgRequest entities the flow creates. The input cases need no
// world: they fill an InputSystem, call dv_input_map on a blank DvActions and check the result.
// kFlowDt is one 60 Hz frame, the default step of every helper.
const f32 kFlowDt = 1.0f / 60.0f;

// Fixture over DvTrackTest, whose alloc and track_config feed the flow and the track. The raw
// pointers point into world resources and hold only between SetUp and TearDown, which is why the
// table-driven cases call both to rebuild everything per row.
struct FlowTest : DvTrackTest {
    EcsWorld* w = nullptr;
    DvFlow* flow = nullptr;
    DvSettings* settings = nullptr;
    DvActions* actions = nullptr;
    DvPlayer* player = nullptr;
    DvHud* hud = nullptr;
    // These records are owned here and passed by address on every update, so the flow sees exactly
    // what a case writes into them.
    DvDevSwitches sw = {};
    DvClock clock = {};
    DvWorldLoad load = {};
    DvTrack track = {};
    DvCircuits circuits = {};

    void SetUp() override {
        DvTrackTest::SetUp();
        // Every local record is reset first because the table-driven cases call SetUp again on the
        // same fixture object, and stale switches or a stale track would otherwise carry over from
        // the previous row.
        sw = {};
        sw.quality = -1;  // what the game's switches carry: auto quality, native resolution
        sw.resolution = 1;
        clock = {};
        load = {};
        track = {};
        circuits = {};
        w = ecs_world_create_default();
        dv_flow_init(w, &alloc);
        // The singletons are looked up after init so the pointers match the resources dv_flow_init
        // created; a second init keeps these addresses, as InitWritesTheDefaults checks.
        flow = get<DvFlow>("DvFlow");
        settings = get<DvSettings>("DvSettings");
        actions = get<DvActions>("DvActions");
        player = get<DvPlayer>("DvPlayer");
        hud = get<DvHud>("DvHud");
        // The track built from this config, with its four listed positions, is the one the respawn
        // and countdown cases sample.
        const DvTrackConfig config =
            track_config("Flow", dv_test_selected_points(0), std::vector<f32>{0.0f, 0.25f, 0.5f, 0.75f});
        dv_track_build(&track, &config, &alloc);
        // build 1 and load ready 1 describe a finished world, so boot() can leave loading; cases
        // that want a rebuild raise track.build to another number.
        track.build = 1;
        load.ready = 1;
        clock.dt = kFlowDt;
    }
    void TearDown() override {
        ecs_world_destroy(w);
        DvTrackTest::TearDown();
    }
    // Returns the resource registered under name, cast to T; the cast is unchecked, so the name
    // and T must agree.
    template <typename T>
    T* get(const char* name) {
        return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
    }

    // dt is stored in the clock before the call because the flow reads it from there, and
    // clock.time sums every step, so reveal_time and the timers see the total of the steps taken.
    void update(f32 dt = kFlowDt) {
        clock.dt = dt;
        clock.time += dt;
        dv_flow_update(w, flow, settings, actions, &sw, &clock, player, &track, &load);
    }
    // The rules step with both trailing arguments 0, the form the table uses for go, finish, stuck
    // and respawn; the results camera case passes other values itself.
    void rules() { dv_flow_rules_update(flow, player, actions, settings, &track, 0, 0); }
    // The start-up: eight loading frames, then the race begins on the attract course.
    void boot() {
        player->present = 1;
        actions->race_ready = 1;
        // Eight loading frames plus the one that finds everything ready; fewer than nine leaves
        // the flow in loading, and the assert turns that into a fixture failure.
        for (u32 i = 0; i < 9; ++i) update();
        ASSERT_EQ(flow->state, (u32)DV_FLOW_PRE_RACE);
    }
    // Booted and revealed, in `state`, with a press-free frame behind it.
    void running(u32 state) {
        boot();
        // The frame after entering PRE_RACE sets revealed; before it, sim_dt stays 0 and no timer
        // runs.
        update();  // reveal
        ASSERT_EQ(flow->revealed, 1u);
        // The state is written directly instead of being reached through the table, so each row
        // starts from a known state; a paused state also needs resume_state, here racing, so
        // unpause and reset have a target.
        flow->state = state;
        if (state == DV_FLOW_PAUSED) flow->resume_state = DV_FLOW_RACING;
        // With world_matches 1, confirm starts a countdown instead of a world load.
        flow->world_matches = 1;
        // Drops the toasts pushed during boot so message checks see only what the row itself
        // caused.
        drain_messages();
    }
    void press(u32 bits) {
        // OR keeps bits already pending, as the input mapping does; the table expects the flow to
        // have cleared them all after the update.
        actions->pressed |= bits;
        update();
    }
    // The titles pushed on `channel` since the last call, in push order.
    std::vector<std::string> messages(u32 channel) {
        std::vector<std::string> out;
        // Registering the component lets the query be built even if no HUD message was ever
        // pushed; the returned id itself is not used.
        const EcsComponentId id = ECS_COMPONENT_REGISTER(w, HudMsgRequest);
        EcsTerm terms[] = {ECS_TERM(HudMsgRequest, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 1);
        // Entities are collected first and deleted after the walk, so the walk does not run over
        // tables it is changing. Every message is deleted whatever its channel, so reading one
        // channel drains the others as well.
        std::vector<EcsEntity> seen;
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const HudMsgRequest* r = (const HudMsgRequest*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) {
                seen.push_back(it.entities[i]);
                // The title is length-counted, so the string is built from title_len and not from
                // a terminator.
                if (r[i].channel == channel) out.push_back(std::string(r[i].message.title, r[i].message.title_len));
            }
        }
        for (EcsEntity e : seen) ecs_entity_delete(w, e);
        (void)id;
        return out;
    }
    // The returned channel-0 titles are thrown away; the call is made only for its deletion of
    // every pending message.
    void drain_messages() { messages(0); }
};

TEST_F(FlowTest, InitWritesTheDefaults) {
    // Settings are compared as eleven i32 words, and the size check keeps the memcmp covering the
    // whole struct: 11 x 4 = 44 bytes.
    const i32 want[11] = {0, -1, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(sizeof(DvSettings), 44u);
    EXPECT_EQ(memcmp(settings, want, sizeof want), 0);
    EXPECT_EQ(hud->best_lap, -1.0);
    EXPECT_EQ(hud->last_lap, -1.0);
    EXPECT_EQ(hud->menu_mode, 0u);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    EXPECT_EQ(flow->fade, 1.0f);
    EXPECT_EQ(flow->fade_target, 1.0f);
    EXPECT_EQ(flow->fade_rate, 4.0f);
    EXPECT_EQ(flow->ai_level, 1u);
    EXPECT_STREQ(flow->load_text, "Starting engine");
    EXPECT_EQ(flow->load_progress, 0.02f);
    EXPECT_EQ(flow->scene_blend, 0.45f);
    EXPECT_EQ(flow->camera_view, 0);

    // A second init finds the same singletons and starts them over.
    flow->state = DV_FLOW_RACING;
    // A flow field and a setting are dirtied first, so the second init is seen to reset them
    // rather than merely leave them alone.
    settings->muted = 1;
    dv_flow_init(w, &alloc);
    EXPECT_EQ(get<DvFlow>("DvFlow"), flow);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    EXPECT_EQ(memcmp(settings, want, sizeof want), 0);
}

TEST_F(FlowTest, BootFramesStepTheLoadingTableAndWaitForTheRace) {
    struct Step {
        f32 progress;
        const char* text;
    } steps[] = {{0.05f, "Laying out the stage"},  {0.15f, "Carving the canyon"},         {0.45f, "Raising distant mesas"},
                 {0.6f, "Building terrain meshes"}, {0.75f, "Baking light and shadow"},    {0.9f, "Painting the sky"},
                 {0.92f, "Scattering rocks and cacti"}, {0.97f, "Compiling shaders"}};
    // Each of the eight loading frames moves to the next row of progress and text; meanwhile
    // presses are expected to be dropped and no simulation time to pass.
    for (const Step& s : steps) {
        actions->pressed = DV_ACT_CONFIRM | DV_ACT_SOUND;  // dropped while loading
        update();
        EXPECT_EQ(flow->load_progress, s.progress);
        EXPECT_STREQ(flow->load_text, s.text);
        EXPECT_EQ(actions->pressed, 0u);
        EXPECT_EQ(flow->sim_dt, 0.0f);
    }
    // boot_frames counts the loading frames done and holds at 8 while the flow waits.
    EXPECT_EQ(flow->boot_frames, 8u);
    // Pressing the sound key on every loading frame did not toggle mute.
    EXPECT_EQ(settings->muted, 0u);

    // At step 8 it waits for the race assets, the player's pod and the built world, each.
    struct Wait {
        u32 race_ready, present, ready;
    } waits[] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 0}};
    // Each row leaves one or all of the three conditions unmet; three frames per row show the flow
    // holding on the last loading row instead of advancing or starting the table over.
    for (const Wait& c : waits) {
        actions->race_ready = c.race_ready;
        player->present = c.present;
        load.ready = c.ready;
        for (u32 i = 0; i < 3; ++i) update();
        EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
        EXPECT_EQ(flow->boot_frames, 8u);
        EXPECT_STREQ(flow->load_text, "Compiling shaders");
        EXPECT_EQ(flow->load_progress, 0.97f);
    }
    actions->race_ready = 1;
    player->present = 1;
    load.ready = 1;
    // A build number other than 1 shows that the flow copies the track's build into track_build on
    // entry.
    track.build = 4;
    update();
    EXPECT_EQ(flow->state, (u32)DV_FLOW_PRE_RACE);
    EXPECT_EQ(flow->boot_frames, 9u);
    EXPECT_EQ(flow->track_build, 4u);
    EXPECT_STREQ(flow->load_text, "Ready");
    EXPECT_EQ(flow->load_progress, 1.0f);
    // The attract course starts in camera view 3 with the autopilot on and race kind 1; a real
    // race sets race kind 2, as the first table row checks.
    EXPECT_EQ(flow->camera_view, 3);
    EXPECT_EQ(flow->race_kind, 1u);
    EXPECT_EQ(flow->player_autopilot, 1u);
    // Not yet revealed: no time passes; the next frame reveals the course and fades it in.
    EXPECT_EQ(flow->sim_dt, 0.0f);
    update();
    EXPECT_EQ(flow->revealed, 1u);
    EXPECT_EQ(flow->fade_target, 0.0f);
    // At the same per-second rate that gives the respawn's 2.857143 for 0.35 s, 0.8333333 makes
    // the reveal fade from 1 to 0 take 1.2 s.
    EXPECT_EQ(flow->fade_rate, 0.8333333f);
    update();
    // Only from the frame after the reveal does sim_dt carry the full frame step.
    EXPECT_EQ(flow->sim_dt, kFlowDt);
}

// Every row of the state table, driven by presses, switches and the player's race events.
TEST_F(FlowTest, TheStateTable) {
    // Each row names a start state, an action, the expected end state and an extra check on the
    // fields that transition should set.
    struct Case {
        const char* name;
        u32 from;
        std::function<void(FlowTest&)> act;
        u32 to;
        std::function<bool(FlowTest&)> check;
    };
    // press builds a row action from action bits; none is the check for rows where only the end
    // state matters.
    auto press = [](u32 bits) { return [bits](FlowTest& t) { t.press(bits); }; };
    auto none = [](FlowTest&) { return true; };
    const Case cases[] = {
        {"pre-race confirm, world ready", DV_FLOW_PRE_RACE, press(DV_ACT_CONFIRM), DV_FLOW_COUNTDOWN,
         [](FlowTest& t) { return t.flow->race_kind == 2 && t.flow->countdown_s == 3.0 && t.flow->laps == 3 && t.flow->intro_active == 1; }},
        {"pre-race confirm, another world requested", DV_FLOW_PRE_RACE,
         [](FlowTest& t) {
             // With another world requested, confirm goes to loading with a 0.35 s delay and an
             // empty scene blend instead of counting down.
             t.flow->world_matches = 0;
             t.press(DV_ACT_CONFIRM);
         },
         DV_FLOW_LOADING,
         [](FlowTest& t) {
             return t.flow->load_pending == 1 && t.flow->load_delay == 0.35f && t.flow->scene_blend == 0.0f &&
                    strcmp(t.flow->load_text, "Preparing your race") == 0;
         }},
        {"pre-race play switch on", DV_FLOW_PRE_RACE,
         [](FlowTest& t) {
             // The play switch starts the countdown without any press.
             t.sw.play = 1;
             t.update();
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->countdown_s == 3.0; }},
        {"pre-race t0 switch raised", DV_FLOW_PRE_RACE,
         [](FlowTest& t) {
             // A t0 of 1 s makes a late start: countdown_s 0 and 120 fast-forward steps, which is
             // 1 s at the 1/120 s step the late-start case uses.
             t.sw.t0 = 1.0f;
             t.update();
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->countdown_s == 0.0 && t.flow->ff_steps == 120; }},
        {"countdown go", DV_FLOW_COUNTDOWN,
         [](FlowTest& t) {
             // Go is an event count: the flow acts when go_events passes go_seen and then catches
             // go_seen up, so one increment is one go.
             t.player->progress.go_events += 1;
             t.rules();
         },
         DV_FLOW_RACING, [](FlowTest& t) { return t.flow->go_seen == t.player->progress.go_events; }},
        {"countdown pause", DV_FLOW_COUNTDOWN, press(DV_ACT_PAUSE), DV_FLOW_PAUSED,
         [](FlowTest& t) { return t.flow->resume_state == DV_FLOW_COUNTDOWN && t.flow->paused == 1 && t.flow->sim_dt == 0.0f; }},
        {"racing focus lost", DV_FLOW_RACING,
         [](FlowTest& t) {
             t.actions->focus_lost = 1;
             t.update();
         },
         DV_FLOW_PAUSED, [](FlowTest& t) { return t.flow->resume_state == DV_FLOW_RACING && t.flow->paused == 1; }},
        {"countdown focus lost", DV_FLOW_COUNTDOWN,
         [](FlowTest& t) {
             t.actions->focus_lost = 1;
             t.update();
         },
         DV_FLOW_PAUSED, none},
        {"countdown focus lost, keep focus", DV_FLOW_COUNTDOWN,
         [](FlowTest& t) {
             // keep_focus makes the flow clear the focus-loss flag and keep counting down.
             t.sw.keep_focus = 1;
             t.actions->focus_lost = 1;
             t.update();
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.actions->focus_lost == 0; }},
        {"results focus lost", DV_FLOW_RESULTS,
         [](FlowTest& t) {
             // In the results a focus loss changes neither the state nor anything the row checks.
             t.actions->focus_lost = 1;
             t.update();
         },
         DV_FLOW_RESULTS, none},
        {"racing back", DV_FLOW_RACING, press(DV_ACT_BACK), DV_FLOW_COUNTDOWN,
         [](FlowTest& t) { return t.flow->races == 2 && t.flow->clock_reset == 1; }},
        {"countdown back", DV_FLOW_COUNTDOWN, press(DV_ACT_BACK), DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->races == 2; }},
        {"racing finish", DV_FLOW_RACING,
         [](FlowTest& t) {
             // The stuck hint is set first so the row shows that finishing clears it; leaving the
             // race takes both the finished phase and a new finish event.
             t.flow->stuck_hint = 1;
             t.player->progress.phase = DV_RACE_FINISHED;
             t.player->progress.finish_events += 1;
             t.rules();
         },
         DV_FLOW_RESULTS, [](FlowTest& t) { return t.flow->stuck_hint == 0; }},
        {"racing finish event of an unfinished player", DV_FLOW_RACING,
         [](FlowTest& t) {
             // A finish event while the phase is still racing is consumed, moving finish_seen to
             // 1, without leaving the race.
             t.player->progress.phase = DV_RACE_RACING;
             t.player->progress.finish_events += 1;
             t.rules();
         },
         DV_FLOW_RACING, [](FlowTest& t) { return t.flow->finish_seen == 1; }},
        {"paused pause", DV_FLOW_PAUSED, press(DV_ACT_PAUSE), DV_FLOW_RACING, [](FlowTest& t) { return t.flow->paused == 0; }},
        {"paused confirm", DV_FLOW_PAUSED, press(DV_ACT_CONFIRM), DV_FLOW_RACING, none},
        {"paused back", DV_FLOW_PAUSED, press(DV_ACT_BACK), DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->paused == 0; }},
        {"paused reset in a race", DV_FLOW_PAUSED, press(DV_ACT_RESET), DV_FLOW_RACING,
         [](FlowTest& t) { return t.flow->respawning == 1 && t.flow->fade_action != 0; }},
        {"paused reset in a countdown", DV_FLOW_PAUSED,
         [](FlowTest& t) {
             // With the countdown as the resume target, reset resumes into the countdown with no
             // respawn fade, unlike the row before it.
             t.flow->resume_state = DV_FLOW_COUNTDOWN;
             t.press(DV_ACT_RESET);
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->respawning == 0 && t.flow->fade_action == 0; }},
        {"countdown reset does nothing", DV_FLOW_COUNTDOWN, press(DV_ACT_RESET), DV_FLOW_COUNTDOWN,
         [](FlowTest& t) { return t.flow->respawning == 0; }},
        {"results confirm, finished cup", DV_FLOW_RESULTS,
         [](FlowTest& t) {
             // A finished cup scored for this race returns to the attract course and ends the cup.
             t.flow->cup.active = 1;
             t.flow->cup.finished = 1;
             t.flow->cup.scored_race = t.flow->races;
             t.press(DV_ACT_CONFIRM);
         },
         DV_FLOW_PRE_RACE, [](FlowTest& t) { return t.flow->cup.active == 0; }},
        {"results back, cup heat scored", DV_FLOW_RESULTS,
         [](FlowTest& t) {
             // A cup starting on world 2 of 7; scored for this race, back loads heat 1 at once,
             // without waiting out the 1 s next_heat_wait.
             dv_cup_setup(&t.flow->cup, 2, 7, 0x5EED0000);
             t.flow->cup.scored_race = t.flow->races;
             t.flow->cup.next_heat_wait = 1.0f;
             t.press(DV_ACT_BACK);
         },
         DV_FLOW_LOADING,
         [](FlowTest& t) {
             // world_request holds a world index plus one, so 0 can mean no request; the selection
             // case turns a request n into pending n - 1.
             return t.flow->cup.heat == 1 && t.flow->cup.world_request == t.flow->cup.worlds[1] + 1 &&
                    t.flow->cup.next_heat_wait == 0.0f && t.flow->load_pending == 1;
         }},
        {"results confirm, cup heat not yet scored", DV_FLOW_RESULTS,
         [](FlowTest& t) {
             // scored_race one behind the race count means this heat is not scored yet, so confirm
             // reruns it as a one-lap countdown and requests no world.
             dv_cup_setup(&t.flow->cup, 2, 7, 0x5EED0000);
             t.flow->cup.scored_race = t.flow->races - 1;
             t.press(DV_ACT_CONFIRM);
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->cup.heat == 0 && t.flow->cup.world_request == 0 && t.flow->laps == 1; }},
        {"results confirm", DV_FLOW_RESULTS, press(DV_ACT_CONFIRM), DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->races == 2; }},
        {"racing world rebuilt", DV_FLOW_RACING,
         [](FlowTest& t) {
             // A new track build in the middle of a race restarts it with a countdown, the second
             // one counted.
             t.track.build = 2;
             t.update();
         },
         DV_FLOW_COUNTDOWN, [](FlowTest& t) { return t.flow->track_build == 2 && t.flow->countdowns == 2; }},
        {"results world rebuilt", DV_FLOW_RESULTS,
         [](FlowTest& t) {
             t.track.build = 2;
             t.update();
         },
         DV_FLOW_COUNTDOWN, none},
        {"pre-race world rebuilt", DV_FLOW_PRE_RACE,
         [](FlowTest& t) {
             // In the pre-race a rebuild stays on the attract course, counting a race but no
             // countdown.
             t.track.build = 2;
             t.update();
         },
         DV_FLOW_PRE_RACE, [](FlowTest& t) { return t.flow->races == 2 && t.flow->race_kind == 1 && t.flow->countdowns == 1; }},
        {"racing restart", DV_FLOW_RACING,
         [](FlowTest& t) {
             // Every race mode is switched on so the restart is seen to clear all of them, and the
             // sound bit pressed with it is expected to leave muted at 0.
             t.flow->trial = 1;
             t.flow->duel_players = 2;
             t.flow->lobby = 1;
             t.flow->cup.active = 1;
             t.press(DV_ACT_RESTART | DV_ACT_SOUND);
         },
         DV_FLOW_PRE_RACE,
         [](FlowTest& t) {
             return t.flow->trial == 0 && t.flow->duel_players == 0 && t.flow->lobby == 0 && t.flow->cup.active == 0 &&
                    t.flow->camera_view == 3 && t.settings->muted == 0;
         }},
        {"paused restart", DV_FLOW_PAUSED, press(DV_ACT_RESTART), DV_FLOW_PRE_RACE, [](FlowTest& t) { return t.flow->paused == 0; }},
    };
    // SCOPED_TRACE names the failing row, and TearDown plus SetUp rebuild the world so no row
    // inherits another's state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        running(c.from);
        c.act(*this);
        EXPECT_EQ(flow->state, c.to);
        EXPECT_TRUE(c.check(*this));
        // Every transition is expected to consume all pressed bits.
        EXPECT_EQ(actions->pressed, 0u);
    }
}

// A requested world loads behind the loading screen: after 0.35 s the selection applies it, and
// the countdown starts once a new build of it is ready.
TEST_F(FlowTest, AWorldLoadWaitsForTheNewBuild) {
    running(DV_FLOW_PRE_RACE);
    flow->world_matches = 0;
    press(DV_ACT_CONFIRM);
    ASSERT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    flow->world_matches = 1;
    load.progress = 0.4f;
    u32 frames = 0;
    // The 0.35 s delay falls by 0.1 per frame to 0.25, 0.15, 0.05 and then below 0 on the fourth
    // frame; the cap of 100 frames makes a stuck delay fail instead of hanging.
    while (flow->load_delay > 0.0f && frames < 100) {
        update(0.1f);
        ++frames;
    }
    EXPECT_EQ(frames, 4u);
    EXPECT_STREQ(flow->load_text, "Loading selected world");
    // load_progress follows the world load's own progress once the selected world is loading.
    EXPECT_EQ(flow->load_progress, 0.4f);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);  // the old build is still the one loaded
    update();
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    // Only a build number different from the one already seen, 1, counts as the new build.
    track.build = 2;
    update();
    EXPECT_EQ(flow->state, (u32)DV_FLOW_COUNTDOWN);
    // The countdown's reveal time is the clock time of the frame that found the new build.
    EXPECT_EQ(flow->reveal_time, clock.time);
    EXPECT_EQ(flow->load_pending, 0u);
}

TEST_F(FlowTest, HotKeysChangeTheSettingsAndToast) {
    running(DV_FLOW_RACING);
    // Starting from the chase view lets the three camera rows go through miniature and hood and
    // back to chase.
    flow->camera_view = 0;
    struct Key {
        u32 bit;
        const char* toast;  // null: none
    } keys[] = {
        {DV_ACT_SOUND, "Sound off"},          {DV_ACT_SOUND, "Sound on"},
        {DV_ACT_QUALITY, "Quality: low"},     {DV_ACT_QUALITY, "Quality: medium"},
        {DV_ACT_QUALITY, "Quality: high"},    {DV_ACT_QUALITY, "Quality: auto"},
        {DV_ACT_TIME_OF_DAY, "Time of day: Midday"}, {DV_ACT_TIME_OF_DAY, "Time of day: Dusk"},
        {DV_ACT_TIME_OF_DAY, "Time of day: Golden hour"},
        {DV_ACT_CAMERA, "Camera: Miniature"}, {DV_ACT_CAMERA, "Camera: Hood"},
        {DV_ACT_CAMERA, "Camera: Chase"},     {DV_ACT_RESOLUTION, "Resolution: Performance"},
        {DV_ACT_ATMOSPHERE, "Atmosphere: clear"}, {DV_ACT_SPEED_BLUR, "Speed blur off"},
        {DV_ACT_AUTOPILOT, "Autopilot on"},   {DV_ACT_HUD, nullptr},
        {DV_ACT_FPS, nullptr},
    };
    // Each key is expected to bump the settings revision by exactly one, toast or not; messages(1)
    // reads the toast channel and drains it.
    for (const Key& k : keys) {
        SCOPED_TRACE(k.toast ? k.toast : "no toast");
        const u32 revision = settings->revision;
        press(k.bit);
        EXPECT_EQ(settings->revision, revision + 1);
        const std::vector<std::string> toasts = messages(1);
        if (k.toast) EXPECT_EQ(toasts, std::vector<std::string>{k.toast});
        else EXPECT_TRUE(toasts.empty());
    }
    // Four quality presses end back at auto, -1, three camera presses back at 0, and HUD and FPS
    // were each flipped once.
    EXPECT_EQ(settings->quality, -1);
    EXPECT_EQ(settings->camera, 0);
    EXPECT_EQ(settings->hud, 0u);
    EXPECT_EQ(settings->show_fps, 1u);
    EXPECT_EQ(settings->autopilot, 1u);
    EXPECT_EQ(flow->player_autopilot, 1u);

    // The camera key after the attract view goes to the chase view.
    flow->camera_view = 3;
    press(DV_ACT_CAMERA);
    EXPECT_EQ(flow->camera_view, 0);
    EXPECT_EQ(messages(1), std::vector<std::string>{"Camera: Chase"});

    // Several keys in one frame: each is handled once, in the table's order.
    press(DV_ACT_SOUND | DV_ACT_QUALITY);
    // Sound was switched back on earlier, so this press turns it off; quality was back at auto, so
    // it goes to low.
    EXPECT_EQ(messages(1), (std::vector<std::string>{"Sound off", "Quality: low"}));
}

TEST_F(FlowTest, TheCameraKeyInTheAttractCourseChangesTheShotWithoutAToast) {
    running(DV_FLOW_PRE_RACE);
    // Baselines for the cut count and revision: on the attract course the camera key moves between
    // intro shots instead of changing the setting.
    const u32 cuts = flow->camera_cuts, revision = settings->revision;
    const struct {
        u32 shot;
        i32 view;
        f32 seconds;
    } shots[] = {{1, 1, 9.0f}, {2, 0, 8.0f}, {0, 3, 16.0f}};
    // Shot 1 holds view 1 for 9 s, shot 2 view 0 for 8 s and shot 0 view 3 for 16 s; each press
    // adds exactly one camera cut.
    for (u32 i = 0; i < 3; ++i) {
        press(DV_ACT_CAMERA);
        EXPECT_EQ(flow->intro_shot, shots[i].shot);
        EXPECT_EQ(flow->camera_view, shots[i].view);
        EXPECT_EQ(flow->intro_shot_left, shots[i].seconds);
        EXPECT_EQ(flow->camera_cuts, cuts + i + 1);
    }
    EXPECT_EQ(settings->camera, 0);
    EXPECT_EQ(settings->revision, revision);
    EXPECT_TRUE(messages(1).empty());

    // The shots also move on by themselves with the race time.
    player->progress.route.distance = 0.0f;
    const u32 before = flow->camera_cuts;
    // Sixteen seconds of frames plus two runs out shot 0's 16 s and moves on to shot 1 with one
    // cut; update and rules both run every frame.
    for (u32 i = 0; i < 16 * 60 + 2; ++i) {
        update();
        rules();
    }
    EXPECT_EQ(flow->intro_shot, 1u);
    EXPECT_EQ(flow->camera_cuts, before + 1);
}

// pressed is a bit set, so the same bit ORed twice is one press: one countdown and one race
// counted, and the following frame adds nothing.
TEST_F(FlowTest, ConfirmTwiceInOneFrameIsOnePress) {
    running(DV_FLOW_PRE_RACE);
    const u32 races = flow->races;
    actions->pressed |= DV_ACT_CONFIRM;
    actions->pressed |= DV_ACT_CONFIRM;
    update();
    EXPECT_EQ(flow->state, (u32)DV_FLOW_COUNTDOWN);
    EXPECT_EQ(flow->races, races + 1);
    update();
    EXPECT_EQ(flow->races, races + 1);
}

TEST_F(FlowTest, ALateStartFastForwardsInTheFirstRaceFrame) {
    struct Case {
        f32 t0;
        u32 steps;
    } cases[] = {{2.5f, 300}, {0.004f, 0}, {0.005f, 1}, {0.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t0);
        TearDown();
        SetUp();
        // The switch is set before booting so the first race frame already sees it.
        sw.t0 = c.t0;
        const f32 clock_before = flow->race_clock;
        player->present = 1;
        actions->race_ready = 1;
        for (u32 i = 0; i < 9; ++i) update();
        EXPECT_EQ(flow->ff_steps, c.steps);
        // Any t0 above 0, even one giving 0 steps, counts as a late start and jumps into the
        // countdown with the clock reset.
        if (c.t0 > 0.0f) {
            EXPECT_EQ(flow->state, (u32)DV_FLOW_COUNTDOWN);
            EXPECT_EQ(flow->countdown_s, 0.0);
            EXPECT_EQ(flow->clock_reset, 1u);
            // race_clock moves by one 1/120 s step per fast-forward step, 300 x 0.008333334 for
            // the 2.5 s row.
            EXPECT_EQ(flow->race_clock, clock_before + (f32)c.steps * 0.008333334f);
        } else {
            EXPECT_EQ(flow->state, (u32)DV_FLOW_PRE_RACE);
        }
        // The fast-forward and the clock reset last only that one frame.
        update();
        EXPECT_EQ(flow->ff_steps, 0u);
        EXPECT_EQ(flow->clock_reset, 0u);
    }
    // A huge switch value fast-forwards an hour at most.
    EXPECT_EQ(dv_flow_late_steps(1e30f), 432000u);
    EXPECT_EQ(dv_flow_late_steps(-1.0f), 0u);
}

TEST_F(FlowTest, UnattendedPlayKeepsOnlyTheDisplayKeys) {
    running(DV_FLOW_RACING);
    // With play and autopilot switched on together, pause and focus loss are expected to be
    // ignored while the quality key still works.
    sw.play = 1;
    sw.autopilot = 1;
    actions->focus_lost = 1;
    press(DV_ACT_PAUSE | DV_ACT_QUALITY);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_RACING);
    EXPECT_EQ(settings->quality, 0);
    EXPECT_EQ(settings->autopilot, 1u);

    // A scored cup heat in the results loads the next heat after 2 s by itself.
    dv_cup_setup(&flow->cup, 0, 7, 1);
    flow->cup.scored_race = flow->races;
    flow->state = DV_FLOW_RESULTS;
    // Sixty frames of 1/30 s make 2 s and still show the results; the 61st frame passes 2 s and
    // loads heat 1.
    for (u32 i = 0; i < 60; ++i) update(1.0f / 30.0f);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_RESULTS);
    update(1.0f / 30.0f);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    EXPECT_EQ(flow->cup.heat, 1u);
}

TEST_F(FlowTest, RespawnPointMovesBehindANearCheckpoint) {
    const f32 L = 1000.0f, c = 400.0f;
    struct Case {
        f32 point;  // the respawn point: the player's distance minus 6 m
        b32 racing;
        f32 want;
    } cases[] = {
        {c - 3.0f, 1, c - 8.0f}, {c + 2.0f, 1, c - 8.0f}, {c - 5.0f, 1, c - 5.0f},
        {c - 3.0f, 0, c - 3.0f}, {c - 4.0f, 1, c - 4.0f}, {c - 300.0f, 1, c - 300.0f},
    };
    // The first argument is the player's distance, the point plus 6 m. In a race a point 3 m short
    // of or 2 m past the checkpoint moves to 8 m short, while 4 or 5 m short, or far back, stays;
    // outside a race nothing moves.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.point);
        EXPECT_EQ(dv_flow_respawn_distance(k.point + 6.0f, L, c, k.racing), k.want);
    }
    // Across the start line: checkpoint 0 at the line, the point 2 m before it.
    EXPECT_EQ(dv_flow_respawn_distance(L - 2.0f + 6.0f, L, 0.0f, 1), -8.0f);
}

// A reset in a race fades to black in 0.15 s, places the pods 8 m short of the next checkpoint,
// and clears again in 0.35 s.
TEST_F(FlowTest, ARespawnFadesPlacesAndClears) {
    running(DV_FLOW_RACING);
    for (u32 i = 0; i < 120; ++i) update();  // the reveal's fade is over
    ASSERT_EQ(flow->fade, 0.0f);
    const DvTrackCheckpoint* cp = &track.checkpoints[2];
    player->progress.phase = DV_RACE_RACING;
    player->progress.next_checkpoint = 2;
    player->progress.route.route = 0;
    player->progress.route.lap_distance = cp->lap_distance + 4.0f;  // respawn point 2 m short
    const u32 placements = flow->placements, cuts = flow->camera_cuts;
    press(DV_ACT_RESET);
    EXPECT_EQ(flow->respawning, 1u);
    press(DV_ACT_RESET);  // a second reset while one runs does nothing new
    u32 frames = 0;
    // fade_action 1 lasts while fading to black; frames counts the updates after the two presses
    // until the pods are placed.
    while (flow->fade_action == 1 && frames < 100) {
        update();
        ++frames;
    }
    EXPECT_EQ(frames, 7u);  // 0.15 s is 9 frames at 60 a second, two of them the presses
    EXPECT_EQ(flow->placements, placements + 1);
    EXPECT_EQ(flow->camera_cuts, cuts + 1);
    // The start pose is x, z and the tangent's x and z of the track sample 8 m short of checkpoint
    // 2.
    const DvTrackSample s = dv_track_sample(&track, cp->lap_distance - 8.0f);
    EXPECT_EQ(flow->start_pose[0], s.x);
    EXPECT_EQ(flow->start_pose[1], s.z);
    EXPECT_EQ(flow->start_pose[2], s.tangent_x);
    EXPECT_EQ(flow->start_pose[3], s.tangent_z);
    // 2.857143 is 1 / 0.35, so the fade back from black to clear lasts 0.35 s.
    EXPECT_EQ(flow->fade_rate, 2.857143f);
    // Thirty frames are 0.5 s, past the 0.35 s, so the fade has ended and respawning is cleared.
    for (u32 i = 0; i < 30; ++i) update();
    EXPECT_EQ(flow->fade, 0.0f);
    EXPECT_EQ(flow->respawning, 0u);
}

// A track without checkpoints: the respawn point is the player's distance less 6 m.
TEST_F(FlowTest, ARespawnOnATrackWithoutCheckpoints) {
    running(DV_FLOW_RACING);
    // With no checkpoints the point is used as it is: 100 - 6 = 94.
    track.checkpoint_count = 0;
    player->progress.phase = DV_RACE_RACING;
    player->progress.next_checkpoint = 0;
    player->progress.route.lap_distance = 100.0f;
    press(DV_ACT_RESET);
    // Twenty frames cover the 0.15 s fade to black and the placement.
    for (u32 i = 0; i < 20; ++i) update();
    const DvTrackSample s = dv_track_sample(&track, 94.0f);
    EXPECT_EQ(flow->start_pose[0], s.x);
    EXPECT_EQ(flow->start_pose[1], s.z);
}

TEST_F(FlowTest, TheRulesRespawnAStrayPlayerAndHintWhenStuck) {
    running(DV_FLOW_RACING);
    update();
    // A route distance of 241 is far from the road, so the rules start a respawn with fade action
    // 1.
    player->progress.route.distance = 241.0f;
    rules();
    EXPECT_EQ(flow->respawning, 1u);
    EXPECT_EQ(flow->fade_action, 1u);

    // Stuck: slow, off the road with the throttle open; the hint after 3 s.
    TearDown();
    SetUp();
    running(DV_FLOW_RACING);
    update();
    // Twenty metres past the road's half width is off the road; with full throttle and no speed
    // the stuck timer runs.
    player->progress.route.distance = track.half_width + 20.0f;
    actions->throttle = 1.0f;
    u32 frames = 0;
    while (!flow->stuck_hint && frames < 400) {
        update();
        rules();
        ++frames;
    }
    // 181 frames is one frame past 3 s at 60 a second, the frame on which the hint appears.
    EXPECT_EQ(frames, 181u);
    // Moving again lets the timer fall twice as fast.
    player->car.velocity[2] = 2.0f;
    for (u32 i = 0; i < 2; ++i) {
        update();
        rules();
    }
    EXPECT_EQ(flow->stuck_hint, 0u);
    // With the autopilot on there is no hint.
    player->car.velocity[2] = 0.0f;
    settings->autopilot = 1;
    for (u32 i = 0; i < 400; ++i) {
        update();
        rules();
    }
    EXPECT_EQ(flow->stuck_hint, 0u);
}

// Behind the results the replay loops: each loop cuts to the chase view, which then alternates
// with the miniature view every 9 s and 6 s.
TEST_F(FlowTest, TheResultsCameraFollowsTheReplayLoops) {
    running(DV_FLOW_RESULTS);
    player->progress.route.distance = 0.0f;
    // sim_dt 1 makes each rules call one second, so the view array below is indexed by seconds.
    flow->sim_dt = 1.0f;
    flow->camera_view = 1;
    const u32 cuts = flow->camera_cuts;
    // The first call cuts to chase, view 0, with 9 s left and one more camera cut.
    dv_flow_rules_update(flow, player, actions, settings, &track, 1, 1);
    EXPECT_EQ(flow->camera_view, 0);
    EXPECT_EQ(flow->results_view_left, 9.0f);
    EXPECT_EQ(flow->camera_cuts, cuts + 1);
    i32 views[17];
    for (u32 i = 0; i < 17; ++i) {
        dv_flow_rules_update(flow, player, actions, settings, &track, 1, 1);
        views[i] = flow->camera_view;
    }
    // 9 s of chase (the ninth second switches), 6 of miniature, then chase again.
    for (u32 i = 0; i < 17; ++i) EXPECT_EQ(views[i], (i >= 8 && i < 14) ? 1 : 0) << i;
    // Without the replay playing nothing moves.
    const u32 now = flow->camera_cuts;
    // With the first flag 0 the camera makes no cuts even over twenty calls.
    for (u32 i = 0; i < 20; ++i) dv_flow_rules_update(flow, player, actions, settings, &track, 0, 2);
    EXPECT_EQ(flow->camera_cuts, now);
    // Nor without a player.
    player->present = 0;
    // A player that is not present stops the cuts too.
    dv_flow_rules_update(flow, player, actions, settings, &track, 1, 3);
    EXPECT_EQ(flow->camera_cuts, now);
}

TEST_F(FlowTest, TheCountdownSetsTheLapsByRaceMode) {
    struct Case {
        u32 cup, trial, duel, lobby, lobby_laps;
        u32 laps;
    } cases[] = {{1, 0, 0, 0, 0, 1}, {0, 1, 2, 0, 0, 2}, {0, 1, 0, 0, 0, 3}, {0, 0, 0, 1, 5, 5}, {0, 0, 0, 1, 0, 3}, {0, 0, 0, 0, 0, 3}};
    for (const Case& c : cases) {
        // Each row runs on a fixture rebuilt at the end of the previous row.
        running(DV_FLOW_RACING);
        flow->cup.active = c.cup;
        flow->trial = c.trial;
        flow->duel_players = c.duel;
        flow->lobby = c.lobby;
        flow->lobby_laps = c.lobby_laps;
        // Back in a race restarts with a countdown, and the countdown sets the laps.
        press(DV_ACT_BACK);
        EXPECT_EQ(flow->state, (u32)DV_FLOW_COUNTDOWN);
        EXPECT_EQ(flow->laps, c.laps) << c.cup << c.trial << c.duel << c.lobby << c.lobby_laps;
        // The countdown's banner slot on channel 2 and the start pose at the start line.
        EXPECT_EQ(messages(2).size(), 1u);
        // The start pose is sampled start_offset short of the lap's end, just behind the line.
        const DvTrackSample s = dv_track_sample(&track, track.lap_length - track.start_offset);
        EXPECT_EQ(flow->start_pose[0], s.x);
        EXPECT_EQ(flow->start_pose[3], s.tangent_z);
        TearDown();
        SetUp();
    }
}

TEST_F(FlowTest, KnockOutSlowMotion) {
    running(DV_FLOW_RACING);
    DvStandings standings = {};
    // A rival knocked out by another rival: no slow motion, but the hit is seen.
    standings.entries[3] = {};
    // knockout_seen keeps the last serial handled per entry, so each hit serial is acted on once.
    standings.entries[3].hit_serial = 1;
    standings.entries[3].hit_by = 5;
    standings.entries[3].hit_wreck = 1;
    dv_flow_slowmo(flow, &standings);
    EXPECT_EQ(flow->slowmo_left, 0.0f);
    EXPECT_EQ(flow->knockout_seen[3], 1u);
    // A hit by the player that does not wreck: none.
    standings.entries[4].hit_serial = 2;
    dv_flow_slowmo(flow, &standings);
    EXPECT_EQ(flow->slowmo_left, 0.0f);
    // The player's knock-out outside a race: none, yet seen.
    flow->state = DV_FLOW_COUNTDOWN;
    standings.entries[4].hit_serial = 3;
    standings.entries[4].hit_wreck = 1;
    dv_flow_slowmo(flow, &standings);
    EXPECT_EQ(flow->slowmo_left, 0.0f);
    EXPECT_EQ(flow->knockout_seen[4], 3u);
    flow->state = DV_FLOW_RACING;
    // A new serial with the wreck flag, now in a race, starts 0.9 s of slow motion.
    standings.entries[4].hit_serial = 4;
    dv_flow_slowmo(flow, &standings);
    EXPECT_EQ(flow->slowmo_left, 0.9f);

    // sim_dt = dt (1 - 0.78 w^2 (3 - 2w)), w = clamp(2.5 x time left).
    update();
    // After one frame 0.9 - 1/60 is left; 2.5 x 0.883 is above 1, so w clamps to 1 and the factor
    // is 1 - 0.78 = 0.22.
    f32 left = 0.9f - kFlowDt;
    f32 x = fminf(2.5f * left, 1.0f);
    EXPECT_EQ(flow->sim_dt, kFlowDt * (1.0f - 0.78f * x * x * (3.0f - 2.0f * x)));
    EXPECT_NEAR(flow->sim_dt, 0.22f * kFlowDt, 1e-7f);
    while (flow->slowmo_left > 0.2f) update();
    left = flow->slowmo_left;
    update();
    left = fmaxf(0.0f, left - kFlowDt);
    x = 2.5f * left;
    EXPECT_EQ(flow->sim_dt, kFlowDt * (1.0f - 0.78f * x * x * (3.0f - 2.0f * x)));
    // A second knock-out within the 0.9 s starts it over.
    standings.entries[4].hit_serial = 5;
    dv_flow_slowmo(flow, &standings);
    EXPECT_EQ(flow->slowmo_left, 0.9f);
    // Sixty frames are 1 s, past the 0.9 s, so slow motion has ended and sim_dt is the full step
    // again.
    for (u32 i = 0; i < 60; ++i) update();
    EXPECT_EQ(flow->slowmo_left, 0.0f);
    EXPECT_EQ(flow->sim_dt, kFlowDt);
    // Paused or held: no time passes.
    flow->sim_hold = 1;
    update();
    EXPECT_EQ(flow->sim_dt, 0.0f);
}

TEST_F(FlowTest, TheSelectionTakesTheWorldRequestAndTheAiLevel) {
    // current and pending start at 1, so the first row, with no request, shows pending left as it
    // was.
    circuits.current = 1;
    circuits.pending = 1;
    struct Case {
        u32 request;
        u32 pending;
    } cases[] = {{0, 1}, {3, 2}, {1, 0}, {7, 6}, {8, 6}, {0xFFFFFFFFu, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        flow->cup.world_request = c.request;
        dv_flow_select(flow, &circuits, 1);
        EXPECT_EQ(flow->cup.world_request, 0u);
        EXPECT_EQ(circuits.pending, c.pending);
        // world_matches follows whether the pending world is the one already current.
        EXPECT_EQ(flow->world_matches, circuits.current == c.pending ? 1u : 0u);
    }
    // The build request moves only once the load delay is over.
    circuits.requested = 1;
    flow->load_pending = 1;
    flow->load_delay = 0.1f;
    dv_flow_select(flow, &circuits, 1);
    EXPECT_EQ(circuits.requested, 1u);
    flow->load_delay = 0.0f;
    dv_flow_select(flow, &circuits, 1);
    EXPECT_EQ(circuits.requested, 6u);

    struct Ai {
        u32 state;
        i32 ai_switch;
        u32 lobby, lobby_ai, career;
        u32 want;
    } levels[] = {
        {DV_FLOW_PRE_RACE, 0, 0, 0, 2, 2}, {DV_FLOW_LOADING, 2, 0, 0, 2, 1}, {DV_FLOW_PRE_RACE, 9, 0, 0, 0, 2},
        {DV_FLOW_PRE_RACE, 0, 1, 1, 2, 0}, {DV_FLOW_PRE_RACE, 0, 0, 1, 2, 2}, {DV_FLOW_PRE_RACE, -4, 0, 0, 2, 0},
        {DV_FLOW_RACING, 3, 0, 0, 0, 7},
    };
    // Each row starts from a level of 7. Outside a race a level is picked: the AI switch 9 gives 2
    // and -4 gives 0, and lobby_ai counts only with lobby set; in racing the level stays 7.
    for (const Ai& a : levels) {
        flow->state = a.state;
        flow->dev.ai = a.ai_switch;
        flow->lobby = a.lobby;
        flow->lobby_ai = a.lobby_ai;
        flow->ai_level = 7;
        dv_flow_select(flow, &circuits, a.career);
        EXPECT_EQ(flow->ai_level, a.want) << a.state << " " << a.ai_switch;
    }
}

TEST_F(FlowTest, SwitchesSeedTheSettingsClampedAndFollowTheirChanges) {
    // Out-of-range switches are clamped: time 7 to 2, quality -9 to -1 and resolution 5 to 3.
    sw.time = 7;
    sw.quality = -9;
    sw.camera = 2;
    sw.resolution = 5;
    sw.weather = 1;
    sw.fps = 1;
    update();
    EXPECT_EQ(settings->time_of_day, 2);
    EXPECT_EQ(settings->quality, -1);
    EXPECT_EQ(settings->camera, 2);
    EXPECT_EQ(settings->resolution, 3);
    EXPECT_EQ(settings->atmosphere, 1);
    EXPECT_EQ(settings->show_fps, 1u);
    // Seeding counts as one revision; an unchanged frame adds none, and changing quality and blur
    // in one frame adds only one more.
    EXPECT_EQ(settings->revision, 1u);
    update();
    EXPECT_EQ(settings->revision, 1u);
    sw.quality = 1;
    sw.no_blur = 1;
    update();
    EXPECT_EQ(settings->quality, 1);
    EXPECT_EQ(settings->no_speed_blur, 1u);
    EXPECT_EQ(settings->revision, 2u);
}

TEST_F(FlowTest, CupSetupDrawsWorldsAndRules) {
    DvCupTable t;
    // For 39 seeds: the first heat is the given world with rule 0, and later heats avoid that
    // world, stay below the count of 7 and take rules 1 to 5 with no rule twice in a row.
    for (u32 seed = 1; seed < 40; ++seed) {
        dv_cup_setup(&t, 3, 7, 0x5EED0000ull + seed);
        EXPECT_EQ(t.active, 1u);
        EXPECT_EQ(t.worlds[0], 3u);
        EXPECT_EQ(t.rules[0], 0u);
        for (u32 i = 1; i < DV_CUP_HEATS; ++i) {
            EXPECT_NE(t.worlds[i], 3u);
            EXPECT_LT(t.worlds[i], 7u);
            EXPECT_GE(t.rules[i], 1u);
            EXPECT_LE(t.rules[i], 5u);
            EXPECT_NE(t.rules[i], t.rules[i - 1]);
        }
    }
    // With a count of 1 every heat falls back to world 0, the first included, whatever world was
    // asked for.
    dv_cup_setup(&t, 5, 1, 9);
    for (u32 i = 0; i < DV_CUP_HEATS; ++i) EXPECT_EQ(t.worlds[i], 0u);
}

// ---------------------------------------------------------------------------------------------
// Input mapping

enum { K_A = 0, K_0 = 26, K_F1 = 36, K_SPACE = 52, K_ENTER = 53, K_MOUSE_LEFT = 69 };
// Index of an upper-case letter key, counted from K_A = 0; lower-case letters or other characters
// give wrong indices.
u32 key(char c) { return (u32)(c - 'A'); }

// One input row: fill writes keys, pads or prior action state, in_race_view is passed to the
// mapping, and check judges the resulting actions.
struct InputCase {
    const char* name;
    std::function<void(InputSystem&, DvActions&)> fill;
    b32 in_race_view;
    std::function<bool(const DvActions&)> check;
};

TEST(DvInputMap, KeysPadsAndButtonsBecomeActions) {
    // Marks pad p connected and returns it; the last row shows that a pad left unconnected is not
    // read.
    auto pad = [](InputSystem& in, u32 p) -> InputPad& {
        in.pads[p].connected = 1;
        return in.pads[p];
    };
    const InputCase cases[] = {
        {"stick 0.56 after the dead zone and the curve", [&](InputSystem& in, DvActions&) { pad(in, 0).left_x = 0.56f; }, 1,
         [](const DvActions& a) { return fabsf(a.steer - 0.4125f) < 1e-6f && a.pad_active == 1; }},
        {"stick in the dead zone", [&](InputSystem& in, DvActions&) { pad(in, 0).left_x = 0.12f; }, 1,
         [](const DvActions& a) { return a.steer == 0.0f && a.pad_active == 0; }},
        {"stick left", [&](InputSystem& in, DvActions&) { pad(in, 0).left_x = -1.0f; }, 1, [](const DvActions& a) { return a.steer == -1.0f; }},
        {"D held beats a smaller stick", [&](InputSystem& in, DvActions&) {
             // A held key gives full steer 1, which beats the stick's -0.5.
             in.keys[key('D')].down = 1;
             pad(in, 0).left_x = -0.5f;
         }, 1, [](const DvActions& a) { return a.steer == 1.0f; }},
        {"d-pad overrides the stick", [&](InputSystem& in, DvActions&) {
             InputPad& p = pad(in, 0);
             p.left_x = 0.9f;
             // Button 14 is the d-pad direction this row reads as left: it gives -1 over the
             // stick's 0.9 and still marks the pad active.
             p.buttons[14].down = 1;
         }, 1, [](const DvActions& a) { return a.steer == -1.0f && a.pad_active == 1; }},
        {"a later pad wins only when larger", [&](InputSystem& in, DvActions&) {
             // Pads are read in order, and a later pad replaces the steer only with a larger
             // magnitude; here -0.3 is smaller than 0.56.
             pad(in, 0).left_x = 0.56f;
             pad(in, 2).left_x = -0.3f;
         }, 1, [](const DvActions& a) { return fabsf(a.steer - 0.4125f) < 1e-6f; }},
        {"a later, larger pad wins", [&](InputSystem& in, DvActions&) {
             pad(in, 0).left_x = 0.3f;
             pad(in, 1).left_x = -0.56f;
         }, 1, [](const DvActions& a) { return fabsf(a.steer + 0.4125f) < 1e-6f; }},
        {"twin toggle: the left trigger drives the left engine only", [&](InputSystem& in, DvActions& a) {
             // With twin_toggle set the left trigger feeds left_engine instead of braking; without
             // it, in the next row, it does both.
             a.twin_toggle = 1;
             pad(in, 0).left_trigger = 0.8f;
         }, 1, [](const DvActions& a) { return a.brake == 0.0f && a.left_engine == 0.8f && a.twin_throttle == 1; }},
        {"the left trigger brakes without the toggle", [&](InputSystem& in, DvActions&) { pad(in, 0).left_trigger = 0.8f; }, 1,
         [](const DvActions& a) { return a.brake == 0.8f && a.left_engine == 0.8f; }},
        {"V toggles the twin throttle", [&](InputSystem& in, DvActions&) { in.keys[key('V')].pressed = 1; }, 1,
         [](const DvActions& a) { return a.twin_toggle == 1 && a.twin_throttle == 1; }},
        {"X in the menus counts no item", [&](InputSystem& in, DvActions&) { in.keys[key('X')].pressed = 1; }, 0,
         [](const DvActions& a) { return a.item_presses == 0; }},
        {"X in the race counts an item", [&](InputSystem& in, DvActions&) { in.keys[key('X')].pressed = 1; }, 1,
         [](const DvActions& a) { return a.item_presses == 1; }},
        {"Enter and Space confirm", [&](InputSystem& in, DvActions&) {
             // Enter and Space together still set a single bit, and Space held also drives drift
             // at 1.
             in.keys[K_ENTER].pressed = 1;
             in.keys[K_SPACE].pressed = 1;
             in.keys[K_SPACE].down = 1;
         }, 1, [](const DvActions& a) { return a.pressed == 0x200 && a.drift == 1.0f; }},
        {"pad start pauses and confirms", [&](InputSystem& in, DvActions&) { pad(in, 0).buttons[9].pressed = 1; }, 1,
         [](const DvActions& a) { return a.pressed == (DV_ACT_PAUSE | DV_ACT_CONFIRM); }},
        {"presses gather until the flow takes them", [&](InputSystem& in, DvActions& a) {
             // The mapping ORs new presses into pressed, so an earlier confirm stays until the
             // flow clears it.
             a.pressed = DV_ACT_CONFIRM;
             in.keys[key('R')].pressed = 1;
         }, 1, [](const DvActions& a) { return a.pressed == (DV_ACT_CONFIRM | DV_ACT_RESET); }},
        {"a key press hands the player back to the keyboard", [&](InputSystem& in, DvActions& a) {
             // K_F1 + 8 maps to the quality action, and any key press clears pad_active.
             a.pad_active = 1;
             in.keys[K_F1 + 8].pressed = 1;
         }, 1, [](const DvActions& a) { return a.pad_active == 0 && a.pressed == DV_ACT_QUALITY; }},
        {"fire counts only with the advanced controls", [&](InputSystem& in, DvActions&) { in.keys[key('G')].pressed = 1; }, 1,
         [](const DvActions& a) { return a.fire_presses == 0; }},
        {"fire with the advanced controls", [&](InputSystem& in, DvActions& a) {
             // advanced_controls enables fire, so pad button 5 counts one fire press, where G
             // without it counts none.
             a.advanced_controls = 1;
             pad(in, 0).buttons[5].pressed = 1;
         }, 1, [](const DvActions& a) { return a.fire_presses == 1; }},
        {"slot keys and the d-pad slots", [&](InputSystem& in, DvActions&) {
             // Two number keys and one pad button give three slot presses; slot 2 stays 0.
             in.keys[K_0 + 1].pressed = 1;
             in.keys[K_0 + 4].pressed = 1;
             pad(in, 0).buttons[12].pressed = 1;
         }, 1, [](const DvActions& a) { return a.slot_presses[0] == 1 && a.slot_presses[1] == 1 && a.slot_presses[2] == 0 && a.slot_presses[3] == 1; }},
        {"rear view only in the race view", [&](InputSystem& in, DvActions&) { in.keys[key('Z')].down = 1; }, 0,
         [](const DvActions& a) { return a.rear_view == 0; }},
        {"rear view in the race view", [&](InputSystem& in, DvActions&) { in.keys[key('Z')].down = 1; }, 1,
         [](const DvActions& a) { return a.rear_view == 1; }},
        {"pitch and look: the larger magnitude wins", [&](InputSystem& in, DvActions&) {
             // Up gives pitch -1, larger than the stick's -0.5; right_x 0.7 becomes the look value
             // and right_y -0.6 sets aim_back.
             in.keys[48].down = 1;  // Up
             InputPad& p = pad(in, 0);
             p.left_y = -0.5f;
             p.right_x = 0.7f;
             p.right_y = -0.6f;
         }, 1, [](const DvActions& a) { return a.pitch == -1.0f && a.look == 0.7f && a.aim_back == 1; }},
        {"a click clears the wait for it", [&](InputSystem& in, DvActions& a) {
             // A left click clears await_click.
             a.await_click = 1;
             in.keys[K_MOUSE_LEFT].pressed = 1;
         }, 1, [](const DvActions& a) { return a.await_click == 0; }},
        {"throttle, brake, boost and vent from the keys", [&](InputSystem& in, DvActions&) {
             in.keys[key('W')].down = 1;
             in.keys[key('S')].down = 1;
             in.keys[63].down = 1;
             in.keys[key('F')].down = 1;
         }, 1, [](const DvActions& a) { return a.throttle == 1.0f && a.brake == 1.0f && a.boost == 1.0f && a.vent == 1.0f; }},
        {"a disconnected pad is not read", [&](InputSystem& in, DvActions&) { in.pads[0].left_x = 1.0f; }, 1,
         [](const DvActions& a) { return a.steer == 0.0f; }},
    };
    // Each row starts from zeroed input, actions and snapshot, so only what fill writes is seen;
    // every row passes 1 as the fifth argument and expects race_ready 1, where the focus case
    // passes 0 and expects 0.
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputSystem in = {};
        DvActions a = {};
        KxInputSnapshot snapshot = {};
        c.fill(in, a);
        dv_input_map(&a, nullptr, &in, &snapshot, 1, c.in_race_view, kFlowDt);
        EXPECT_TRUE(c.check(a));
        EXPECT_EQ(a.race_ready, 1u);
    }
}

// The touch step: the game's eight buttons with two of them placed, touches sent through
// input_update on a 1280 x 720 screen. GAS holds the throttle, RESET presses once, the stick
// steers with the stick's curve; outside the race view the buttons do nothing and the touch layer
// only shows.
TEST(DvInputMap, TouchButtonsAndSteeringInTheRaceView) {
    KxApp app = {};
    app.width = 1280;
    app.height = 720;
    // A 1280 x 720 app is swapped in so the touch layout uses that screen; the previous app is put
    // back at the end.
    KxApp* previous = kx_app_get();
    kx_app_set(&app);
    DvTouch touch = {};
    TouchControlsDesc desc = {};
    static const char* const kLabels[TOUCH_BUTTONS] = {"GAS", "BRAKE", "DRIFT", "RESET", "CAM", "II", "ITEM", "REAR"};
    // All eight buttons are enabled with their labels, but only GAS and RESET get landscape slots.
    for (u32 i = 0; i < TOUCH_BUTTONS; ++i) desc.buttons[i] = TouchButtonDef{1, 0, kLabels[i]};
    // GAS and RESET placed in the landscape layout (the game's own layout is the screens' to set).
    touch_controls_default_desc(&desc.landscape, TOUCH_ORIENTATION_LANDSCAPE);
    desc.landscape.enabled = 1;
    desc.landscape.buttons[DV_TOUCH_GAS] = TouchButtonSlot{TOUCH_ANCHOR_BOTTOM_RIGHT, 58, 56, 84};
    desc.landscape.buttons[DV_TOUCH_RESET] = TouchButtonSlot{TOUCH_ANCHOR_TOP_LEFT, 42, 158, 44};
    touch_controls_init(&touch.controls, &desc);
    touch.ready = 1;
    InputSystem in;
    input_state_default(&in);
    KxInputSnapshot snap = {};
    f32 time = 1.0f;
    // Appends one touch event to the snapshot: the id in a, x in b, and y copied bytewise into c.
    auto touch_event = [&](u32 kind, u32 id, f32 x, f32 y) {
        KxInputEvent& e = snap.events[snap.event_count++];
        e.kind = kind;
        e.a = id;
        e.b = x;
        memcpy(&e.c, &y, sizeof y);
    };
    // Each frame advances time by one step, feeds the snapshot to input_update, clears it so every
    // event is delivered once, and maps with the copy that was used.
    auto frame = [&](DvActions* a, b32 race_view) {
        time += kFlowDt;
        input_update(&in, &snap, time);
        const KxInputSnapshot used = snap;
        snap = {};
        dv_input_map(a, &touch, &in, &used, 1, race_view, kFlowDt);
    };
    // The first frame lays the controls out; then the buttons' centres are known.
    DvActions a = {};
    // Button positions are known only after this first frame has laid the controls out.
    frame(&a, 1);
    TouchButtonInfo gas, reset;
    touch_controls_button(&gas, &touch.controls, DV_TOUCH_GAS);
    touch_controls_button(&reset, &touch.controls, DV_TOUCH_RESET);
    // A size above 0 shows that GAS was placed.
    ASSERT_GT(gas.size, 0.0f);

    // Outside the race view: nothing but the layer.
    touch_event(KX_EVENT_TOUCH_BEGIN, 1, gas.centre_x, gas.centre_y);
    // Outside the race view a touch on GAS gives no throttle; the end event follows so finger 1 is
    // gone before the race view part.
    frame(&a, 0);
    EXPECT_EQ(a.throttle, 0.0f);
    touch_event(KX_EVENT_TOUCH_END, 1, gas.centre_x, gas.centre_y);
    frame(&a, 0);

    // In it: GAS held, RESET pressed once.
    touch_event(KX_EVENT_TOUCH_BEGIN, 2, gas.centre_x, gas.centre_y);
    touch_event(KX_EVENT_TOUCH_BEGIN, 3, reset.centre_x, reset.centre_y);
    // Two fingers at once: GAS holds the throttle and RESET adds the reset bit.
    frame(&a, 1);
    EXPECT_EQ(a.throttle, 1.0f);
    EXPECT_EQ(a.pressed & DV_ACT_RESET, (u32)DV_ACT_RESET);
    // pressed is cleared by hand, as the flow would clear it, so the next frame shows RESET is not
    // pressed again while held.
    a.pressed = 0;
    frame(&a, 1);
    EXPECT_EQ(a.throttle, 1.0f) << "held";
    EXPECT_EQ(a.pressed & DV_ACT_RESET, 0u) << "pressed once";
    touch_event(KX_EVENT_TOUCH_END, 2, gas.centre_x, gas.centre_y);
    touch_event(KX_EVENT_TOUCH_END, 3, reset.centre_x, reset.centre_y);
    frame(&a, 1);
    // Two frames after the release run before the throttle is checked at 0.
    frame(&a, 1);
    EXPECT_EQ(a.throttle, 0.0f) << "let go";

    // The stick: a finger in its region dragged right steers right with the stick's curve.
    TouchStickInfo stick;
    // The stick region is x, y, width and height, so the finger starts at its centre.
    const f32 x0 = touch.controls.stick_region[0] + 0.5f * touch.controls.stick_region[2];
    const f32 y0 = touch.controls.stick_region[1] + 0.5f * touch.controls.stick_region[3];
    touch_event(KX_EVENT_TOUCH_BEGIN, 4, x0, y0);
    frame(&a, 1);
    // The finger is dragged 400 px right in the frame after it began; stick.active confirms the
    // stick took the finger.
    touch_event(KX_EVENT_TOUCH_MOVE, 4, x0 + 400.0f, y0);
    frame(&a, 1);
    touch_controls_stick(&stick, &touch.controls);
    ASSERT_TRUE(stick.active);
    EXPECT_NEAR(a.steer, 1.0f, 1e-6f) << "full travel: the curve gives 1";
    kx_app_set(previous);
}

TEST(DvInputMap, FocusLossDropsTheRearViewAndIsReported) {
    InputSystem in = {};
    DvActions a = {};
    KxInputSnapshot snapshot = {};
    snapshot.focus_lost = 1;
    in.keys[key('Z')].down = 1;
    // The focus loss comes from the snapshot, not the input state, and the fifth argument 0 is why
    // race_ready is expected to be 0.
    dv_input_map(&a, nullptr, &in, &snapshot, 0, 1, kFlowDt);
    EXPECT_EQ(a.focus_lost, 1u);
    EXPECT_EQ(a.rear_view, 0u);
    EXPECT_EQ(a.race_ready, 0u);
}

}  // namespace
