// The gameplay blocks' set-ups: the camera rig's two singletons and its lane rule, the world UI's
// settings with their defaults and its schedule without set-up, the HUD messages' channel settings.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/lane_test_harness.h"
#include "test_support.h"

namespace {

// Tests the set-up calls of three gameplay blocks on small ECS worlds. Each test builds a world
// with fixed arena and command-buffer reservations and runs the init call on the main lane of a
// lane harness. It then finds the singletons by name through ecs_resource_find and
// ecs_resource_get, compares them byte by byte with expected structs, and destroys the world. The
// death tests call something off the main lane or before its init, and match the assert text the
// process dies with.
EcsWorld* small_world(void) {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(16);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(2);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

// Runs body on the main lane of a one-lane run.
void on_main_lane(const std::function<void()>& body) {
    // With a lane count of 1 the lambda's lane argument is not needed, so it is dropped and body
    // runs once.
    lane_test_run(1, 0, [&](u32) { body(); });
}

TEST(CameraRig, InitMakesZeroedSingletonsWithAnIdentityRotation) {
    on_main_lane([] {
        EcsWorld* w = small_world();
        camera_rig_init(w);
        CameraRigInput* input = (CameraRigInput*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigInput"));
        CameraRigState* state = (CameraRigState*)ecs_resource_get(w, ecs_resource_find(w, "CameraRigState"));
        ASSERT_TRUE(input && state);
        // A second init finds the same singletons and starts them over.
        input->zoom = 2.0f;
        state->rotation[3] = 0.5f;
        state->active = 1;
        camera_rig_init(w);
        // Only the input's address is compared; the state's reset is checked by its content below.
        EXPECT_EQ(ecs_resource_get(w, ecs_resource_find(w, "CameraRigInput")), (void*)input);
        const CameraRigInput zero_input = {};
        EXPECT_EQ(memcmp(input, &zero_input, sizeof zero_input), 0);
        CameraRigState want = {};
        // The only nonzero field expected is rotation[3] = 1, so active, set to 1 above, must be
        // back to 0 as well.
        want.rotation[3] = 1.0f;
        EXPECT_EQ(memcmp(state, &want, sizeof want), 0);
        ecs_world_destroy(w);
    });
}

TEST(CameraRigDeathTest, InitOffTheMainLaneIsFatal) {
    EXPECT_DEATH(
        {
            lane_test_run(2, 0, [](u32 lane) {
                // Static, so both lanes share the one pointer that lane 0 creates; the first
                // barrier makes sure it is set before lane 1 uses it.
                static EcsWorld* w;
                if (lane == 0) w = small_world();
                lane_barrier_all(tctx_get());
                // Only lane 1 calls init, so the death must come from the main-lane check.
                if (lane == 1) camera_rig_init(w);
                lane_barrier_all(tctx_get());
            });
        },
        rx("assert triggered: camera_rig_init: main lane only"));
}

TEST(WorldUi, InitAppliesTheSettingsDefaults) {
    // Each case gives the settings passed to init, or null when given is false, and the whole
    // struct expected back. The fourth field defaults to 3 and the fifth to 0.02 when given as 0;
    // the third case shows the fifth also defaulting from -1, while 1, 4 and 7 are kept.
    struct Case {
        const char* name;
        bool given;
        WorldUiSettings settings;
        WorldUiSettings want;
    } cases[] = {
        {"no settings: all defaults", false, {}, {0, 0, 0, 3, 0.02f}},
        {"zeros take the defaults", true, {}, {0, 0, 0, 3, 0.02f}},
        {"a negative margin takes the default", true, {1, 4, 7, 0, -1.0f}, {1, 4, 7, 3, 0.02f}},
        {"given values stay", true, {1, 0, 0, 5, 0.5f}, {1, 0, 0, 5, 0.5f}},
    };
    on_main_lane([&cases] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EcsWorld* w = small_world();
            // Null settings must give the same result as a zeroed struct, which the first two
            // cases compare.
            WorldUiView* view = world_ui_init(w, c.given ? &c.settings : nullptr);
            const WorldUiSettings* s = (const WorldUiSettings*)ecs_resource_get(w, ecs_resource_find(w, "WorldUiSettings"));
            ASSERT_TRUE(s && view);
            EXPECT_EQ(memcmp(s, &c.want, sizeof c.want), 0);
            EXPECT_EQ(ecs_resource_get(w, ecs_resource_find(w, "WorldUiView")), (void*)view);
            // A freshly made view starts with valid at 0.
            EXPECT_EQ(view->valid, 0u);
            world_ui_schedule(w);  // set up: no assertion
            ecs_world_destroy(w);
        }
    });
}

TEST(WorldUiDeathTest, ScheduleWithoutInitIsFatal) {
    // The world is not destroyed here, because the process is expected to die inside the schedule
    // call.
    EXPECT_DEATH(on_main_lane([] { world_ui_schedule(small_world()); }),
                 rx("assert triggered: world_ui_schedule: world_ui_init not called"));
}

TEST(HudMessages, InitCopiesTheThreeChannelSettings) {
    on_main_lane([] {
        EcsWorld* w = small_world();
        // The third channel's -1 and its last field of 1 check that init copies the values as
        // given, with none of the defaulting that world_ui applies.
        const HudMsgChannelSettings channels[HUD_MSG_CHANNELS] = {{1, 0.3f, 0.3f, 0}, {1, 0.25f, 0.25f, 0}, {0, 0.6f, -1.0f, 1}};
        HudMessages* m = hud_msg_init(w, channels);
        ASSERT_EQ(ecs_resource_get(w, ecs_resource_find(w, "HudMessages")), (void*)m);
        EXPECT_EQ(memcmp(m->settings, channels, sizeof channels), 0);
        // Without settings the channels start zeroed, also over earlier ones.
        hud_msg_init(w, nullptr);
        const HudMessages zero = {};
        // The whole struct is compared, so the channel state must be zero too, not just the
        // settings; m still points at the same resource memory.
        EXPECT_EQ(memcmp(m, &zero, sizeof zero), 0);
        ecs_world_destroy(w);
    });
}

}  // namespace
