// The game frame on 1 and 4 lanes: the fixed-step race loop with its fast-forward steps, the
// variable-rate systems, the editor and trailer cases, the camera rig binding and camera cuts, the
// renderer's frame only with a camera, the registrations of the frame's systems, and 300 frames
// that leave the same singletons on 1 and 4 lanes.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_trailer.h"
#include "dravella/dv_ui.h"
#include "dravella_test_support.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/physics/physics_clock.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/ui/ui_system.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/scatter/scatter.h"
#include "lib/hash.h"

namespace {


// Tests count fixed steps as the difference in the rigid-body world's step counter before and
// after a frame, because every fixed step steps the rigid bodies exactly once.
u32 rigid_body_steps(void) { return ecs_rigidbody_world_get(dv_world())->step_count; }

// The scatter and VFX blocks' singletons are made by their blocks' inits; the frame's systems that
// read them run only when they exist at the first frame. Until those inits are in the game these
// stand in for them (scatter's own init, since its systems read the whole state); once they are,
// this finds them.
void make_track_singletons(void) {
    // The scatter state is made only when no resource of that name exists yet, so calling this
    // again, or after the game made it, leaves the existing state in place.
    if (!ecs_resource_find(dv_world(), "ScatterState")) scatter_init(dv_world());
    const char* names[] = {"VfxRequests"};
    // Ensures each named resource and allocates its record if it has none, so that the VfxRequests
    // singleton read by dv_exhaust_feed and dv_fx_consolidate exists at the first frame.
    for (const char* n : names) (void)ecs_resource_get_or_alloc(dv_world(), ecs_resource_ensure(dv_world(), 64, 16, n));
}

// Tests that loop over these run each case once on a single lane and once on four, each in its own
// child, because the engine starts only once per process.
const u32 kLaneCounts[] = {1, 4};

// Fixed steps per frame for the simulation time step and the late start's fast-forward steps: the
// clock's cap (10 steps) bounds only what it owes; every step flushes once and steps the rigid
// bodies once, and every lane's clock ends in the same state.
TEST(DravellaFrame, TheRaceLoopRunsTheOwedAndFastForwardSteps) {
    // sim_dt is the time the flow hands the clock for the frame, ff_steps the fast-forward steps
    // it adds, and steps the rigid-body steps expected. With a fixed step of 1/120 s, 1/60 s owes
    // 2. One second would owe 120, but the cap of 10 applies before the 3 fast-forward steps are
    // added, giving 13.
    struct Case {
        const char* name;
        f32 sim_dt;
        u32 ff_steps;
        u32 steps;
    } cases[] = {
        {"a sixtieth gives two steps", kSixtieth, 0, 2},
        {"nothing owed, none run", 0.0f, 0, 0},
        {"a late start's steps come on top", kSixtieth, 3, 5},
        {"fast-forward alone", 0.0f, 4, 4},
        {"the cap bounds only the clock's share", 1.0f, 3, 13},
    };
    for (u32 lanes : kLaneCounts) {
        // The lambda runs in the child, and its return value becomes r.code; DV_CHECK failures end
        // the child with a nonzero code.
        DvChild r = dv_run_child(0, [&cases, lanes] {
            DV_CHECK(dv_engine_start(lanes));
            make_track_singletons();
            dv_remove_camera();
            // A first frame before the cases, so that each case's counts measure only the frame
            // run for that case.
            dv_frames(1, kSixtieth);
            // The step counts in the cases depend on the fixed step being 1/120 s as a float, so
            // that a 1/60 s frame owes exactly two steps.
            DV_CHECK(DV_FIXED_STEP_DT == 0.008333334f);
            DvFlow* flow = dv_get<DvFlow>("DvFlow");
            const PhysicsClock* clock = dv_get<PhysicsClock>("DvPhysicsClock");
            for (const Case& c : cases) {
                // The flow's fields are set before the frame, which reads them to decide what the
                // clock owes and how many fast-forward steps to add.
                flow->sim_dt = c.sim_dt;
                flow->ff_steps = c.ff_steps;
                const u32 steps = rigid_body_steps();
                const u32 flushes = dv_world()->flush_serial;
                dv_frames(1, kSixtieth);
                // Every step flushes once, and each frame adds two more flushes outside the steps.
                // For example, a sixtieth gives 2 steps and 4 flushes, and nothing owed gives 0
                // steps and 2 flushes.
                if (rigid_body_steps() - steps != c.steps || dv_world()->flush_serial - flushes != c.steps + 2) {
                    fprintf(stderr, "%s: %u steps, %u flushes\n", c.name, rigid_body_steps() - steps, dv_world()->flush_serial - flushes);
                    // Returning 90 ends the child with a nonzero code, and the parent's
                    // expectation then shows the printed counts.
                    return 90;
                }
                // After each case, every lane past the first must hold lane 0's accumulator; with
                // one lane this loop does nothing.
                for (u32 lane = 1; lane < lanes; ++lane) DV_CHECK(clock->accumulator[lane] == clock->accumulator[0]);
            }
            return 0;
        });
        EXPECT_EQ(r.code, 0) << lanes << " lanes\n" << r.output;
    }
}

// A countdown's clock reset and a late start both start every lane's accumulator from nothing.
TEST(DravellaFrame, AClockResetDropsWhatTheLanesHadAccumulated) {
    // Runs on four lanes so that the reset is checked on every lane's accumulator, not only the
    // main one.
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(4));
        make_track_singletons();
        dv_remove_camera();
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        PhysicsClock* clock = dv_get<PhysicsClock>("DvPhysicsClock");
        flow->sim_dt = 0.005f;  // leaves 0.005 owed
        dv_frames(1, kSixtieth);
        // 0.005 is less than a fixed step of about 0.00833, so no step runs, and every lane keeps
        // the whole 0.005.
        for (u32 lane = 0; lane < 4; ++lane) DV_CHECK(clock->accumulator[lane] == 0.005f);
        // With the reset set, the accumulator starts from zero before this frame's 0.005 is added.
        // Without the reset it would reach 0.010, which is more than one fixed step, and a step
        // would run.
        flow->clock_reset = 1;
        const u32 steps = rigid_body_steps();
        dv_frames(1, kSixtieth);  // 0.005 again from nothing: no step
        DV_CHECK(rigid_body_steps() == steps);
        for (u32 lane = 0; lane < 4; ++lane) DV_CHECK(clock->accumulator[lane] == 0.005f);
        flow->clock_reset = 0;
        // Without the reset, 0.005 is added to the 0.005 already held. 0.010 covers one fixed step
        // and leaves about 0.0017.
        dv_frames(1, kSixtieth);  // 0.010: one step
        DV_CHECK(rigid_body_steps() == steps + 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Frames on four lanes and on the main lane alone by turns, with a time step that leaves a part of
// a fixed step owed: lanes that slept through frames of the main lane alone owe what it owes when
// they join again, so every lane runs the steps of one clock advanced every frame.
TEST(DravellaFrame, LanesBackFromFramesOnTheMainLaneAloneOweWhatItOwes) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(4));
        // Alternating teams make frames run on all four lanes or on the main lane alone by turns;
        // over 16 frames the count at the end expects 8 of each.
        kx_set_lane_teams(KX_LANE_TEAMS_ALTERNATE);
        make_track_singletons();
        dv_remove_camera();
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        const PhysicsClock* clock = dv_get<PhysicsClock>("DvPhysicsClock");
        // A copy of the clock, advanced by the same 0.011 each frame, predicts the steps and lane
        // 0's accumulator. From zero: 0.011 gives 1 step and leaves about 0.0027, then 0.0137
        // gives 1 step, 0.0163 gives 1 step, and 0.019 gives 2 steps. The count varies, so the
        // prediction is needed.
        PhysicsClock reference = *clock;
        u32 alone = 0, joined = 0;
        for (u32 f = 0; f < 16; ++f) {
            flow->sim_dt = 0.011f;
            const u32 steps = rigid_body_steps();
            dv_frames(1, kSixtieth);
            DV_CHECK(rigid_body_steps() - steps == (u32)physics_clock_advance(&reference, 0.011f));
            DV_CHECK(clock->accumulator[0] == reference.accumulator[0]);
            // Team 1 means the main lane ran alone. The sleeping lanes are not compared then; they
            // must match lane 0 on the next frame they join.
            if (kx_frame_team() == 1) {
                ++alone;
                continue;
            }
            ++joined;
            for (u32 lane = 1; lane < 4; ++lane) DV_CHECK(clock->accumulator[lane] == clock->accumulator[0]);
        }
        DV_CHECK(alone == 8 && joined == 8);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// The clock takes the first flush's time step, within 0 and 0.1 s; the trailer capture makes that
// step 1/60 s while the race loop still steps at 1/120 s.
TEST(DravellaFrame, TheClockFollowsTheFirstFlushAndTheTrailerCapture) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        make_track_singletons();
        dv_remove_camera();
        const DvClock* clock = dv_get<DvClock>("DvClock");
        // A first frame of 0.02 s is taken whole: the time step, the time and the frame count all
        // follow it.
        dv_frames(1, 0.02f);
        DV_CHECK(clock->dt == 0.02f && clock->frames == 1 && clock->time == 0.02f);
        // 0.5 s is clamped to the 0.1 s upper bound, yet the frame is still counted.
        dv_frames(1, 0.5f);
        DV_CHECK(clock->dt == 0.1f && clock->frames == 2);
        const f32 time = clock->time;
        dv_frames(1, -0.01f);  // a clock hiccup never runs the game's time back
        // A negative step becomes zero. The time stays where it was, and the frame counter still
        // advances.
        DV_CHECK(clock->dt == 0.0f && clock->time == time && clock->frames == 3);
        DvTrailer* trailer = dv_get<DvTrailer>("DvTrailer");
        // With the capture state and frames to shoot, the frame's 0.05 s is replaced by a 1/60 s
        // step for both the clock and the trailer, and the flow's 1/60 s still owes two 1/120 s
        // steps.
        trailer->state = DV_TRAILER_CAPTURE;  // a picture's step: the capture's first phase
        trailer->shot_frames = 100;
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        flow->sim_dt = kSixtieth;
        const u32 steps = rigid_body_steps();
        dv_frames(1, 0.05f);
        DV_CHECK(clock->dt == kSixtieth && trailer->step_dt == kSixtieth);
        DV_CHECK(rigid_body_steps() == steps + 2);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A frame that owes no step still runs the variable-rate systems: the camera's matrices are made.
TEST(DravellaFrame, AFrameWithoutStepsRunsTheVariableRateSystems) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        make_track_singletons();
        // Registering Camera only fetches its component id, so the game's camera query can return
        // the camera singleton the engine start made.
        const EcsComponentId camera_id = ECS_COMPONENT_REGISTER(dv_world(), Camera);
        const Camera* camera = (const Camera*)ecs_query_get_singleton(dv_game()->camera_query, camera_id);
        // Before any frame, the first entry of the view-projection matrix is zero, which shows the
        // matrices have not been made yet.
        DV_CHECK(camera && camera->view_proj.m[0] == 0.0f);
        const u32 steps = rigid_body_steps();
        dv_frames(1, kSixtieth);
        // The flow's time step is left as the engine start set it, so this frame runs no fixed
        // step.
        DV_CHECK(rigid_body_steps() == steps);
        camera = (const Camera*)ecs_query_get_singleton(dv_game()->camera_query, camera_id);  // the rig moved it
        DV_CHECK(camera->view_proj.m[0] != 0.0f && camera->aspect > 1.7f && camera->aspect < 1.8f);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// While the track editor is open and not previewing, the input mapping is skipped; previewing, it
// runs. Without a camera the editor draws nothing, so the game's UI root runs in every state.
TEST(DravellaFrame, AnOpenEditorSkipsTheInputMappingAndTheUiRoot) {
    // open and previewing set the editor's state, and game_runs says whether the input mapping
    // should run. Previewing without being open counts as closed.
    struct Case {
        u32 open, previewing;
        bool game_runs;
    } cases[] = {{0, 0, true}, {1, 0, false}, {1, 1, true}, {0, 1, true}};
    DvChild r = dv_run_child(1, [&cases] {
        DV_CHECK(dv_engine_start(1));
        make_track_singletons();
        dv_remove_camera();
        dv_frames(1, kSixtieth);
        DvEditor* editor = dv_get<DvEditor>("DvEditor");
        DvActions* actions = dv_get<DvActions>("DvActions");
        const UISystem* ui = dv_get<DvUi>("DvUi")->ui;
        DV_CHECK(ui != nullptr);
        for (const Case& c : cases) {
            editor->open = c.open;
            editor->previewing = c.previewing;
            actions->focus_lost = 7;  // the mapping writes this frame's value over it
            const u32 ui_frames = ui->frame;
            dv_frames(1, kSixtieth);
            // The sentinel survives only when the mapping was skipped, so the comparison shows
            // whether the mapping ran in that state.
            DV_CHECK((actions->focus_lost != 7) == c.game_runs);
            // The UI's frame counter must advance by exactly one in all four states, which shows
            // the UI root ran every time.
            DV_CHECK(ui->frame == ui_frames + 1);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// The rig is bound to a camera without one, once per camera, with the flow's race seed when set.
TEST(DravellaFrame, EveryCameraWithoutARigIsBoundOnce) {
    DvChild r = dv_run_child(1, [] {
        // Started with --verbose-playback; the output is then expected to hold exactly two "camera
        // rig bound" lines over five frames, one per camera. That count would rise if a bound
        // camera were bound again.
        DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
        make_track_singletons();
        EcsWorld* w = dv_world();
        const EcsEntity first = ecs_query_get_singleton_entity(dv_game()->camera_query);
        dv_frames(3, kSixtieth);
        const DvCameraRig* rig = (const DvCameraRig*)ecs_get(w, first, ECS_COMPONENT_REGISTER(w, DvCameraRig));
        // No race seed is set on the flow yet, so the first rig's generator is seeded with 1;
        // binding also gives the camera a CameraFollow.
        DV_CHECK(rig && rig->rng.state == 1);
        DV_CHECK(ecs_get(w, first, ECS_COMPONENT_REGISTER(w, CameraFollow)) != nullptr);
        // The seed is set before the second camera exists, so only that camera's rig should start
        // from 77.
        dv_get<DvFlow>("DvFlow")->dev.seed = 77;
        const EcsEntity second = ecs_entity_new(w);
        Camera camera = {};
        // w = 1 makes the rotation the identity quaternion, because an all-zero quaternion is not
        // a rotation.
        camera.rot.w = 1.0f;
        ecs_set(w, second, ECS_COMPONENT_REGISTER(w, Camera), &camera);
        dv_frames(2, kSixtieth);
        rig = (const DvCameraRig*)ecs_get(w, second, ECS_COMPONENT_REGISTER(w, DvCameraRig));
        DV_CHECK(rig && rig->rng.state == 77);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("camera rig bound"), 2u) << r.output;
}

// The renderer's frame runs only with a camera, cleared to the game's colour; a changed cut counter
// reaches the game state block.
TEST(DravellaFrame, TheRendererDrawsOnlyWithACamera) {
    for (u32 lanes : kLaneCounts) {
        DvChild r = dv_run_child(0, [lanes] {
            DV_CHECK(dv_engine_start(lanes));
            make_track_singletons();
            EcsWorld* w = dv_world();
            const RendererState* renderer = dv_get<RendererState>("RendererState");
            dv_frames(2, kSixtieth);
            // Two frames with the camera present give two renderer frames.
            DV_CHECK(renderer->frame_counter == 2);

            // Clearing the shim's trace leaves only the next frame's device calls to search.
            d3d12_shim_clear_trace();
            dv_frames(1, kSixtieth);
            // The clear colour is expected in linear form, converted from the game's sRGB
            // components, with an alpha of 1.
            const f32 want[4] = {renderer_srgb_to_linear(0.37f), renderer_srgb_to_linear(0.62f), renderer_srgb_to_linear(0.86f), 1.0f};
            bool cleared = false;
            for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
                f32 c[4];
                if (sscanf(d3d12_shim_trace(i), "ClearRenderTargetView %f %f %f %f", &c[0], &c[1], &c[2], &c[3]) != 4) continue;
                bool same = true;
                // The trace prints two decimals.
                for (u32 k = 0; k < 4; ++k) same = same && c[k] > want[k] - 0.006f && c[k] < want[k] + 0.006f;
                cleared = cleared || same;
            }
            DV_CHECK(cleared);

            DvCameraRig* rig = (DvCameraRig*)ecs_get(w, ecs_query_get_singleton_entity(dv_game()->camera_query),
                                                     ECS_COMPONENT_REGISTER(w, DvCameraRig));
            DV_CHECK(rig != nullptr);
            // A changed cut counter on the rig must reach the game state block after one frame.
            rig->cut_count = 5;
            dv_frames(1, kSixtieth);
            DV_CHECK(dv_game()->camera_cut == 5);

            // Deleting the only camera stops the renderer's frame. The clock counts 2 + 1 + 1 + 3
            // = 7 frames, including the three that were not drawn.
            ecs_entity_delete(w, ecs_query_get_singleton_entity(dv_game()->camera_query));
            const u64 drawn = renderer->frame_counter;
            dv_frames(3, kSixtieth);
            DV_CHECK(renderer->frame_counter == drawn);
            DV_CHECK(dv_get<DvClock>("DvClock")->frames == 7);  // everything else goes on
            return 0;
        });
        EXPECT_EQ(r.code, 0) << lanes << " lanes\n" << r.output;
    }
}

// Clearing the camera query makes the frame's singleton lookup assert, so the child must exit with
// a nonzero code and the assert message.
TEST(DravellaFrame, AFrameWithoutItsCameraQueryStops) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        dv_game()->camera_query = nullptr;
        dv_frames(1, kSixtieth);
        return 0;
    });
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.has("assert triggered: ecs_query_get_singleton: NULL query")) << r.output;
}

// The systems the frame registers, with their modes and access lists.
struct ExpectedTerm {
    const char* name;
    u16 access;  // 1 read, 3 read-write, 4 tag, 5 lookup read, 7 lookup read-write
    u16 kind;    // 0 present, 1 absent
    // Set for the terms a system lists as singletons, which are compared after its query terms.
    bool singleton;
};
struct ExpectedSystem {
    const char* name;
    // The registration mode, compared with the found system's mode exactly as it is.
    i32 mode;
    std::vector<ExpectedTerm> terms;
};

// Builders for expected terms. The s-prefixed ones mark singleton terms, and the l-prefixed ones
// mark lookup access.
ExpectedTerm r(const char* n) { return {n, 1, 0, false}; }
ExpectedTerm rw(const char* n) { return {n, 3, 0, false}; }
ExpectedTerm tag(const char* n) { return {n, 4, 0, false}; }
ExpectedTerm absent(const char* n) { return {n, 4, 1, false}; }
ExpectedTerm lr(const char* n) { return {n, 5, 0, false}; }
ExpectedTerm lrw(const char* n) { return {n, 7, 0, false}; }
ExpectedTerm sr(const char* n) { return {n, 1, 0, true}; }
ExpectedTerm srw(const char* n) { return {n, 3, 0, true}; }
ExpectedTerm opt(const char* n) { return {n, 0, 2, false}; }  // the query keeps optional terms read-write

// Each system must appear exactly once among the world's systems. Its component terms must match
// the query's terms in this order, and its singleton terms must match the system's singleton list
// in this order.
std::vector<ExpectedSystem> frame_systems(void) {
    return {
        {"dv_clock_system", 1, {srw("DvClock")}},
        {"dv_flow_selection_system", 1, {srw("DvFlow"), srw("DvCircuits"), sr("DvCareer")}},
        {"dv_flow_slowmo_system", 1, {srw("DvFlow"), sr("DvStandings")}},
        {"dv_flow_system", 1,
         {r("DvDevSwitches"), srw("DvFlow"), srw("DvSettings"), srw("DvActions"), sr("DvClock"), sr("DvPlayer"), sr("DvTrack"),
          sr("DvWorldLoad")}},
        {"dv_race_request_system", 0, {rw("DvRaceProgress"), r("WorldTransform"), sr("DvFlow"), sr("DvTrack")}},
        {"dv_car_requests_system", 1,
         {srw("DvCarRequests"), sr("DvFlow"), sr("DvActions"), sr("DvLook"), sr("DvCareer"), sr("DvCircuits"), sr("DvNet")}},
        {"dv_pod_step", 0,
         {rw("DvCar"), rw("DvPod"), rw("DvCarEvents"), rw("WorldTransform"), sr("DvStandings"), sr("DvCarRequests"),
          sr("DvHeightfield"), sr("DvTrack")}},
        {"dv_trial_seats", 0, {rw("DvCar"), rw("DvPod"), rw("WorldTransform"), sr("DvTrial")}},
        {"dv_standings_collect", 1,
         {r("DvCar"), r("DvPod"), r("DvRaceProgress"), r("DvStyle"), srw("DvStandings"), sr("DvTrack")}},
        {"dv_pod_contacts", 1,
         {tag("DvPlayerTag"), sr("DvStandings"), rw("DvCar"), lrw("DvPod"), lrw("DvCarEvents"), lrw("WorldTransform")}},
        {"dv_pod_environment", 0,
         {rw("DvCar"), rw("DvPod"), rw("DvCarEvents"), rw("WorldTransform"), sr("EcsRigidBodyWorld"), sr("DvTrack")}},
        {"dv_combat_step", 1,
         {rw("DvCar"), lrw("DvPod"), lrw("DvCarEvents"), srw("DvCombat"), sr("DvStandings"), sr("DvFlow"), sr("DvActions"),
          sr("EcsRigidBodyWorld")}},
        {"dv_style_step", 0,
         {rw("DvStyle"), rw("DvPod"), r("DvCar"), r("DvCarEvents"), r("DvRaceProgress"), sr("DvStandings"), sr("DvFlow")}},
        {"dv_race_step", 0, {rw("DvRaceProgress"), r("DvCar"), r("WorldTransform"), r("DvPod"), sr("DvTrack"), sr("DvFlow")}},
        {"dv_trial_record", 1,
         {r("DvCar"), r("DvPod"), r("DvRaceProgress"), srw("DvTrial"), srw("DvCareer"), sr("DvCarRequests"), sr("DvTrack"),
          sr("DvCircuits")}},
        {"dv_standings_rank", 1, {srw("DvStandings")}},
        {"dv_combat_visuals", 0,
         {r("DvCombatVisual"), rw("WorldTransform"), sr("DvCombat"), sr("DvStandings"), lr("DvPod"), lr("DvCarPose"),
          sr("DvPhysicsClock")}},
        {"dv_combat_model_visibility", 0,
         {tag("DvCombatModel"), r("DvCombatVisual"), r("WorldTransform"), rw("EcsVisibility"), sr("DvStandings"), sr("DvFlow")}},
        {"dv_fx_attach_system", 0, {tag("DvPlayerTag"), r("DvCar"), absent("DvCarFx")}},
        {"dv_exhaust_attach", 0, {r("DvPod"), absent("DvPodExhaust")}},
        {"dv_exhaust_feed", 1,
         {r("DvCar"), r("DvPod"), r("DvCarPose"), rw("DvPodExhaust"), srw("DvFx"), sr("DvStandings"), r("DvCarEvents"),
          sr("VfxRequests")}},
        {"dv_fx_consolidate", 1,
         {r("DvCar"), r("DvCarEvents"), rw("DvCarFx"), r("WorldTransform"), srw("DvFx"), sr("VfxRequests"), sr("DvClock")}},
        {"dv_look_car_system", 1, {tag("DvPlayerTag"), r("DvCar"), r("WorldTransform"), srw("DvLook")}},
        {"dv_look_camera_system", 1, {r("DvCameraRig"), r("Camera"), srw("DvLook")}},
        {"dv_look_consolidate", 1,
         {sr("DvSettings"), sr("DvFlow"), sr("DvClock"), srw("DvLook"), srw("RendererState"), sr("DvCircuits"), sr("DvTrack")}},
        {"dv_look_sun_system", 0, {rw("EcsDirectionalLight"), rw("WorldTransform"), sr("DvLook")}},
        {"dv_look_post_system", 0, {rw("EcsPostProcessing"), sr("DvLook")}},
        {"dv_scenery_visibility", 0, {r("DvSceneryProp"), r("WorldTransform"), rw("EcsVisibility"), sr("DvLook")}},
        {"dv_career_badges", 1, {srw("DvCareer")}},
        {"dv_career_update", 1,
         {srw("DvCareer"), sr("DvFlow"), sr("DvPlayer"), sr("DvStandings"), sr("DvSettings"), sr("DvCircuits"), sr("DvCombat")}},
        {"dv_cup_score", 1, {srw("DvFlow"), srw("DvCareer"), sr("DvStandings"), sr("DvCombat")}},
        {"hud_msg_request_system", 1, {r("HudMsgRequest"), srw("HudMessages")}},
        {"hud_msg_tick_system", 1, {srw("HudMessages")}},
        {"dv_arena_request_system", 1, {srw("DvArena"), sr("DvWorldLoad"), srw("ScatterState")}},
        {"dv_props_request_system", 1, {srw("DvProps"), sr("DvWorldLoad"), srw("ScatterState")}},
        {"dv_gates_request_system", 1, {srw("DvGates"), sr("DvWorldLoad")}},
        {"world_ui_ensure_system", 0, {r("WorldUi"), absent("WorldUiScreen")}},
        {"world_ui_popup_system", 0, {rw("WorldUiPopup")}},
        {"world_ui_view_system", 1, {r("Camera"), srw("WorldUiView")}},
        {"world_ui_project_system", 0,
         {r("WorldUi"), rw("WorldUiLabel"), rw("WorldUiScreen"), opt("WorldTransform"), opt("WorldUiPopup"), sr("WorldUiView"),
          sr("WorldUiSettings")}},
        {"world_ui_consolidate_system", 1, {srw("WorldUiView"), sr("InputSystem")}},
        {"scatter_camera_system", 1, {r("Camera"), srw("ScatterState")}},
        {"scatter_tick_system", 1, {srw("ScatterState"), sr("RendererState")}},
        {"scatter_cull_system", 0, {r("ScatterRow"), rw("EcsVisibility"), sr("ScatterState")}},
        {"scatter_pool_system", 0, {rw("ScatterPoolSlot"), rw("WorldTransform"), rw("EcsVisibility"), sr("ScatterState")}},
        {"scatter_row_clear_system", 0, {r("ScatterRow"), sr("ScatterState")}},
        {"scatter_collision_clear_system", 0, {r("ScatterCollision"), sr("ScatterState")}},
        {"scatter_clear_done_system", 1, {srw("ScatterState")}},
        {"dv_gates_clear_system", 0, {r("DvGate"), sr("DvGates")}},
        {"dv_gates_system", 1, {sr("DvPlayer"), sr("DvFlow"), srw("DvGates"), srw("RendererState")}},
        {"dv_world_config_system", 1, {r("DvTrackConfig"), r("DvTerrainConfig"), srw("DvWorldLoad")}},
        {"dv_world_stamp_system", 0, {sr("DvTrack"), srw("DvTerrainGen"), srw("DvHeightfield")}},
        {"dv_world_road_system", 0, {srw("DvTerrainGen"), srw("DvHeightfield")}},
        {"dv_world_noise3d_system", 0, {srw("DvTerrainGen")}},
        {"dv_world_noise2d_system", 0, {srw("DvTerrainGen")}},
        {"dv_world_pack_system", 0, {srw("DvTerrainGen")}},
        {"dv_world_stage_system", 1, {sr("DvTerrainGen"), srw("DvWorldLoad")}},
        {"dv_world_ready_system", 1, {srw("DvWorldState"), srw("DvHeightfield"), srw("DvWorldLoad")}},
        {"dv_world_consolidate_system", 1,
         {r("DvDevSwitches"), sr("DvFlow"), srw("DvWorldState"), srw("RendererState"), sr("DvCircuits")}},
        {"dv_player_sync", 1,
         {tag("DvPlayerTag"), r("DvCar"), r("DvCarEvents"), r("DvRaceProgress"), r("DvCarPose"), r("DvStyle"), srw("DvPlayer"),
          sr("DvReplay")}},
        {"dv_flow_rules_system", 1,
         {srw("DvFlow"), sr("DvPlayer"), sr("DvActions"), sr("DvSettings"), sr("DvTrack"), sr("DvReplay")}},
        {"dv_camera_view", 1, {rw("DvCameraRig"), sr("DvActions"), sr("DvFlow")}},
        {"dv_camera_drive", 1,
         {rw("DvCameraRig"), rw("CameraFollow"), rw("Camera"), sr("DvPlayer"), sr("DvFlow"), sr("DvTrack"), sr("DvHeightfield"),
          srw("CameraRigInput")}},
        {"dv_camera_post", 1, {rw("DvCameraRig"), rw("Camera"), sr("DvPlayer"), sr("DvFlow")}},
        {"dv_replay_clock", 1, {srw("DvReplay"), sr("DvFlow"), sr("DvStandings"), sr("DvClock")}},
        {"dv_replay_record", 1, {r("DvCarPose"), tag("DvPod"), srw("DvReplay")}},
        {"dv_replay_play", 0, {rw("DvCarPose"), tag("DvPod"), sr("DvReplay")}},
        {"dv_pilot_pose", 0,
         {rw("DvPilot"), rw("EcsSkinnedModel"), r("EcsModelRef"), sr("AssetSystem"), lr("DvCar"), lr("DvPod"), sr("DvPodAssets"),
          sr("DvFlow")}},
    };
}

// Turns a term into one text line, so that expected and found lists compare as strings and print
// readably when they differ.
std::string describe(const ExpectedTerm& t) {
    return std::string(t.singleton ? "singleton " : "") + t.name + " access " + std::to_string(t.access) + " kind " +
           std::to_string(t.kind);
}

TEST(DravellaFrame, TheFrameRegistersItsSystemsWithTheirModesAndAccess) {
    DvChild child = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        make_track_singletons();
        dv_frames(1, kSixtieth);
        EcsWorld* w = dv_world();
        int faults = 0;
        for (const ExpectedSystem& want_system : frame_systems()) {
            const EcsSystem* found = nullptr;
            u32 registrations = 0;
            // Counts every system with the wanted name, so that both a missing system and one
            // registered twice are reported.
            for (u32 i = 0; i < w->system_count; ++i) {
                const EcsSystem* s = ecs_system_at(w, i);
                if (s && s->name && strcmp(s->name, want_system.name) == 0) {
                    found = s;
                    ++registrations;
                }
            }
            if (registrations != 1) {
                fprintf(stderr, "%s: registered %u times\n", want_system.name, registrations);
                ++faults;
                // Without exactly one match, the found system is either null or ambiguous, so its
                // terms are not checked.
                continue;
            }
            // A wrong mode counts as a fault, but the terms are still checked, so one run reports
            // both.
            if (found->mode != want_system.mode) fprintf(stderr, "%s: mode %d\n", want_system.name, found->mode), ++faults;
            // The query keeps the component terms in order, the system its singleton terms.
            std::vector<std::string> want, have;
            // Component terms come first, then singleton terms, matching the order in which the
            // found lists are read below.
            for (const ExpectedTerm& t : want_system.terms)
                if (!t.singleton) want.push_back(describe(t));
            for (const ExpectedTerm& t : want_system.terms)
                if (t.singleton) want.push_back(describe(t));
            for (i32 i = 0; found->query && i < found->query->term_count; ++i) {
                const EcsQueryTerm& q = found->query->terms[i];
                // Query terms take their name from the world's component table by id. Their
                // singleton flag is always false, and their kind comes from the query.
                have.push_back(describe({w->components[q.id].name, q.access, q.kind, false}));
            }
            for (i32 i = 0; i < found->singleton_count; ++i)
                have.push_back(describe({found->singletons[i].name, found->singletons[i].access, 0, true}));
            if (have != want) {
                fprintf(stderr, "%s: terms differ\n", want_system.name);
                for (const std::string& s : have) fprintf(stderr, "  have %s\n", s.c_str());
                for (const std::string& s : want) fprintf(stderr, "  want %s\n", s.c_str());
                ++faults;
            }
        }
        // Faults are counted over all systems before the child returns, so one run lists every
        // difference.
        return faults ? 90 : 0;
    });
    EXPECT_EQ(child.code, 0) << child.output;
}

// 300 frames of a race step of 1/60 s leave byte-equal singletons on 1 and 4 lanes, and on 4 lanes
// that run two frames together and two on the main lane alone by turns. The first frames draw; the
// rest run without the camera to keep the test short.
TEST(DravellaFrame, ThreeHundredFramesLeaveTheSameSingletonsOnOneAndFourLanes) {
    struct Run {
        u32 lanes, teams;
    };
    // One lane, four lanes together, and four lanes alternating with the main lane alone must all
    // produce the same digest line.
    const Run runs[3] = {{1, KX_LANE_TEAMS_ALL}, {4, KX_LANE_TEAMS_ALL}, {4, KX_LANE_TEAMS_ALTERNATE}};
    std::string digests[3];
    for (u32 l = 0; l < 3; ++l) {
        const u32 lanes = runs[l].lanes, teams = runs[l].teams;
        DvChild c = dv_run_child(0, [lanes, teams] {
            DV_CHECK(dv_engine_start(lanes));
            kx_set_lane_teams(teams);
            make_track_singletons();
            // A 1/60 s race step owes two fixed steps per frame, so 300 frames should leave 600
            // rigid-body steps, which is checked at the end.
            dv_get<DvFlow>("DvFlow")->sim_dt = kSixtieth;
            dv_frames(6, kSixtieth);
            dv_remove_camera();
            dv_frames(294, kSixtieth);
            // Records whose bytes are all values (no addresses).
            const char* names[] = {"DvClock", "DvFlow",   "DvActions", "DvSettings", "DvPlayer", "DvHud",     "DvStandings",
                                   "DvCareer", "DvCombat", "DvTrailer", "DvSurge",    "DvGates",  "DvCarRequests",
                                   "CameraRigInput", "CameraRigState", "HudMessages", "WorldUiSettings", "DvEditor"};
            // FNV-1a over 64 bits, taken across the listed records' bytes in list order, with the
            // standard FNV prime.
            u64 hash = FNV1A64_BASIS;
            for (const char* n : names) {
                // A listed record that is missing fails the child, rather than being left out of
                // the hash and weakening the comparison.
                EcsResource* res = ecs_resource_record(dv_world(), ecs_resource_find(dv_world(), n));
                DV_CHECK(res != nullptr);
                u8* bytes = (u8*)dv_singleton(n);
                if (strcmp(n, "DvFlow") == 0) ((DvFlow*)bytes)->load_text = nullptr;  // a constant text's address
                if (strcmp(n, "DvCombat") == 0) memset(&((DvCombat*)bytes)->rng, 0, sizeof(Rng));  // seeded from the clock
                if (strcmp(n, "DvCareer") == 0) memset(((DvCareer*)bytes)->save_path, 0, DV_CAREER_PATH_MAX);  // the child's folder
                // Only the record's registered size is hashed, so the hash covers every byte of
                // each record.
                for (u32 i = 0; i < res->size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
            }
            const PhysicsClock* clock = dv_get<PhysicsClock>("DvPhysicsClock");
            for (u32 lane = 0; lane < lanes; ++lane) DV_CHECK(clock->accumulator[lane] == clock->accumulator[0]);
            // The digest line also carries the step count and lane 0's accumulator in hex float
            // form, so that runs must agree on the exact bits.
            printf("digest %016llx steps %u accumulator %a\n", (unsigned long long)hash, rigid_body_steps(), clock->accumulator[0]);
            return 0;
        });
        ASSERT_EQ(c.code, 0) << lanes << " lanes\n" << c.output;
        const size_t at = c.output.find("digest ");
        ASSERT_NE(at, std::string::npos) << c.output;
        // Only the digest line is kept, so that other output that differs between runs does not
        // affect the comparison.
        digests[l] = c.output.substr(at, c.output.find('\n', at) - at);
    }
    EXPECT_EQ(digests[0], digests[1]) << "4 lanes";
    EXPECT_EQ(digests[0], digests[2]) << "4 lanes and the main lane alone by turns";
    // 300 frames at two steps each give 600 steps. The space after the number keeps a count like
    // 6000 from matching.
    EXPECT_NE(digests[0].find("steps 600 "), std::string::npos) << digests[0];
}

}  // namespace
