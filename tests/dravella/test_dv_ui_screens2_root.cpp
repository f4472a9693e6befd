// The UI root's gates for the race HUD panels, the pause menu, the touch stick, the message panel
// and the performance overlay: which of them a frame declares by flow state, trial, stream layout,
// practice, pod and input device.
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_style.h"
#include "dv_ui_screens2_rig.h"

namespace {

// Fixture that adds a standings table and a combat resource with nemesis 8, so the root has data
// for the standings column and the rival read in every case.
struct DvUiRootPanels : DvUiRigTest {
    DvStandings* standings = nullptr;
    void SetUp() override {
        DvUiRigTest::SetUp();
        standings = rig.add<DvStandings>("DvStandings");
        rig.add<DvCombat>("DvCombat")->nemesis = 8;
        // The player's slot 0 runs at rank 2 with progress 100, and slot 3 leads at 130. Slot 3 is
        // 30 ahead of the player, inside the rival window, so a rival read has a card to show
        // while racing.
        standings->entries[0].entity = 1, standings->entries[0].rank = 2, standings->entries[0].progress = 100;
        standings->entries[3].entity = 2, standings->entries[3].rank = 1, standings->entries[3].progress = 130;
    }
    // Builds a pod entity carrying DvPod and DvStyle and hangs it on the car. The telemetry, style
    // and skill-cue gates need it: the NoPod test never calls this and expects no telemetry or
    // style.
    void add_pod(f32 drift_charge, u32 drifting) {
        const EcsEntity pod = ecs_entity_new(rig.w);
        DvPod p = {};
        p.drift_charge = drift_charge;
        p.drifting = drifting;
        ecs_set(rig.w, pod, ECS_COMPONENT_REGISTER(rig.w, DvPod), &p);
        DvStyle st = {};
        st.chain = 2;
        ecs_set(rig.w, pod, ECS_COMPONENT_REGISTER(rig.w, DvStyle), &st);
        rig.car_ref->pod = pod;
    }
};

TEST_F(DvUiRootPanels, GatesByStateTrialStreamAndPractice) {
    // Drifting with charge 1.0 is above the cue's 0.2 threshold, so the cue is declared wherever
    // its gate lets it through.
    add_pod(1.0f, 1);
    // Each case sets the flow state, trial, broadcast and practice inputs and lists which of the
    // five panels the frame should declare. For example, the broadcast row drops standings and
    // telemetry but keeps the rival read.
    struct Case {
        const char* name;
        u32 state, trial, broadcast, practice;
        bool standings, rival, telemetry, style, cue;
    } cases[] = {
        {"racing", DV_FLOW_RACING, 0, 0, 0, true, true, true, true, true},
        {"countdown", DV_FLOW_COUNTDOWN, 0, 0, 0, true, false, true, false, true},
        {"trial", DV_FLOW_RACING, 1, 0, 0, false, false, true, true, true},
        {"stream", DV_FLOW_RACING, 0, 1, 0, false, true, false, true, true},
        {"practice", DV_FLOW_RACING, 0, 0, 1, true, true, true, true, false},
        {"paused", DV_FLOW_PAUSED, 0, 0, 0, true, false, true, false, false},
        {"results", DV_FLOW_RESULTS, 0, 0, 0, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The four case inputs are written after rig.racing(), so the frame sees the case values
        // rather than whatever racing() sets.
        rig.racing();
        rig.flow->state = c.state;
        rig.flow->trial = c.trial;
        rig.career->save.broadcast = c.broadcast;
        rig.career->practice = c.practice;
        rig.frame();
        EXPECT_EQ(UiProbe::has("RaceStandings"), c.standings);
        EXPECT_EQ(UiProbe::has("RivalRead"), c.rival);
        EXPECT_EQ(UiProbe::has("PodTelemetry"), c.telemetry);
        EXPECT_EQ(UiProbe::has("StyleHud"), c.style);
        EXPECT_EQ(UiProbe::has("SkillCue"), c.cue);
        // During the countdown the cue carries the launch line instead of a drift word.
        if (c.cue && c.state == DV_FLOW_COUNTDOWN) EXPECT_TRUE(rig.probe.shows("LAUNCH: HIT THROTTLE RIGHT ON GO"));
    }
}

// With the wrong-way flag set, the warning is declared while the HUD is visible and goes with it
// once hud_visible is 0, together with the standings.
TEST_F(DvUiRootPanels, NoPodNoTelemetryAndTheWarningWithTheHud) {
    rig.racing();
    rig.hud->wrong_way = 1;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("PodTelemetry"));
    EXPECT_FALSE(UiProbe::has("StyleHud"));
    EXPECT_TRUE(UiProbe::has("DvWrongWay"));
    rig.hud->hud_visible = 0;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("DvWrongWay"));
    EXPECT_FALSE(UiProbe::has("RaceStandings"));
}

TEST_F(DvUiRootPanels, TouchPauseAndOverlayOutsideTheHud) {
    // DvTouch is looked up by resource name; the ASSERT stops the test if it is not registered.
    DvTouch* touch = (DvTouch*)ecs_resource_get(rig.w, ecs_resource_find(rig.w, "DvTouch"));
    ASSERT_NE(touch, nullptr);
    rig.racing();
    rig.frame();
    // With the default device the touch flag stays 0 and touch button 0 is absent.
    EXPECT_EQ(touch->active, 0u);
    EXPECT_FALSE(UiProbe::has("DvTouchButton", 0));
    // Touch is the active device: the flag follows and the stick layer is declared, not in the
    // results nor in the front end.
    rig.input->device = INPUT_DEVICE_TOUCH;
    // One touch_controls_update on the controls with the touch device set comes before the frame
    // that is expected to raise the flag and declare the stick.
    TouchControlsFrame f;
    touch_controls_update(&f, &touch->controls, rig.input, 1.0f);
    rig.frame();
    EXPECT_EQ(touch->active, 1u);
    EXPECT_TRUE(UiProbe::has("DvTouchButton", 0));
    // The results state hides the stick. Back in racing, menu_mode 1 hides it as well.
    rig.flow->state = DV_FLOW_RESULTS;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("DvTouchButton", 0));
    rig.flow->state = DV_FLOW_RACING;
    rig.hud->menu_mode = 1;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("DvTouchButton", 0));
    // The device goes back to 0 so the pause and overlay checks below do not depend on touch.
    rig.input->device = 0;

    // The pause menu and the overlay show in any screen.
    rig.hud->hud_visible = 0;
    // Paused with the HUD hidden and the fps setting on: the pause menu and the overlay are both
    // expected after three frames.
    rig.hud->paused = 1;
    rig.settings->show_fps = 1;
    rig.frames(3);
    EXPECT_TRUE(UiProbe::has("DvPause"));
    EXPECT_TRUE(UiProbe::has("PerformanceOverlay"));
}

}  // namespace
