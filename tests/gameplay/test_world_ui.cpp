// World UI systems on a real ECS world: projection and the edge clamp, range, occlusion rays,
// the prompt choice, fades, stacking, pop-up lifetimes and the 1- and 4-lane determinism of all of
// it. The viewport comes from a KxApp the tests publish (800 x 600).
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_table.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/transform.h"
#include "physics/physics_test_support.h"

namespace world_ui_test {

// The determinism test runs once per lane count and compares the runs' screen records byte for
// byte.
const u32 kLaneCounts[] = {1, 4};
// kW and kH are published through KxApp and passed to camera_update. With them, a point straight
// ahead projects to (400, 300).
const f32 kW = 800.0f, kH = 600.0f;

struct Ids {
    EcsComponentId ui, label, screen, popup, prompt, transform, camera, interactor;
};

// The helpers call this on every use. lanes() calls it once on the main lane before the barrier,
// so the components are registered before any other lane runs the body.
Ids ids_of(EcsWorld* w) {
    return Ids{ECS_COMPONENT_REGISTER(w, WorldUi),        ECS_COMPONENT_REGISTER(w, WorldUiLabel),
               ECS_COMPONENT_REGISTER(w, WorldUiScreen),  ECS_COMPONENT_REGISTER(w, WorldUiPopup),
               ECS_COMPONENT_REGISTER(w, WorldUiPrompt),  ECS_COMPONENT_REGISTER(w, WorldTransform),
               ECS_COMPONENT_REGISTER(w, Camera),         ECS_COMPONENT_REGISTER(w, WorldUiInteractor)};
}

// This finds or creates the InputSystem resource, so tests can set key presses that the prompt
// system reads.
InputSystem* input_of(EcsWorld* w) {
    return (InputSystem*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(InputSystem), alignof(InputSystem), "InputSystem"));
}

// The camera is updated for the 800 x 600 viewport so its projection matches what the world UI
// systems compute.
Camera make_camera(v3 pos, v3 target) {
    CameraInitDesc d = {};
    d.position = pos;
    d.target = target;
    Camera c;
    camera_init(&c, &d);
    camera_update(&c, (u32)kW, (u32)kH);
    return c;
}

EcsEntity spawn_camera(EcsWorld* w, v3 pos, v3 target) {
    const Camera c = make_camera(pos, target);
    EcsEntity e = ecs_entity_new(w);
    ecs_set(w, e, ids_of(w).camera, &c);
    return e;
}

void place(EcsWorld* w, EcsEntity e, v3 p) {
    // The rotation is the identity and the scale is one, so the element's anchor is just the
    // position.
    const WorldTransform t = {p, {0, 0, 0, 1}, {1, 1, 1}};
    ecs_set(w, e, ids_of(w).transform, &t);
}

WorldUi element(u32 kind) {
    WorldUi ui = {};
    ui.kind = kind;
    return ui;
}

WorldUiLabel label(const char* text) {
    WorldUiLabel l = {};
    fixed_string64_set(&l.text, text);
    l.color = ColorF32{1, 1, 1, 1};
    return l;
}

// The transform is set before world_ui_spawn. Spawning also adds a screen record, which the first
// test reads before any frame has run.
EcsEntity spawn(EcsWorld* w, const WorldUi& ui, v3 at, const char* text = "x") {
    EcsEntity e = ecs_entity_new(w);
    place(w, e, at);
    const WorldUiLabel l = label(text);
    world_ui_spawn(w, e, &ui, &l);
    return e;
}

// Defaults: key 4, enabled, world-placed. Range 0 stands for 10 m in the prompt cases. screen_frac
// only matters when anchored is set.
EcsEntity spawn_prompt(EcsWorld* w, v3 at, f32 range, u32 key = 4, b32 enabled = 1, b32 anchored = 0) {
    WorldUi ui = element(WORLD_UI_PROMPT);
    ui.screen_anchored = anchored;
    ui.screen_frac = v2{0.5f, 0.5f};
    EcsEntity e = spawn(w, ui, at);
    const WorldUiPrompt p = {key, range, enabled};
    ecs_set(w, e, ids_of(w).prompt, &p);
    return e;
}

// A missing record is reported, and a zeroed record is returned so the test can go on to its next
// checks.
WorldUiScreen screen_of(EcsWorld* w, EcsEntity e) {
    const WorldUiScreen* s = (const WorldUiScreen*)ecs_get(w, e, ids_of(w).screen);
    EXPECT_NE(s, nullptr);
    return s ? *s : WorldUiScreen{};
}

// One frame: every lane schedules (only the main lane queues) and flushes.
void frame(EcsWorld* w, f32 dt) {
    world_ui_schedule(w);
    ecs_flush_dt(w, dt);
}

struct WorldUiTest : ::testing::Test {
    // This fixture's own KxApp replaces the global one in SetUp; TearDown restores the previous
    // pointer.
    KxApp app = {};
    KxApp* saved = nullptr;
    WorldUiSettings settings = {};

    void SetUp() override {
        saved = kx_app_get();
        app.width = (u32)kW;
        app.height = (u32)kH;
        kx_app_set(&app);
    }
    void TearDown() override { kx_app_set(saved); }

    // Runs body(world, lane) on a fresh world with the block initialised; lane 0 is the main lane.
    void lanes(u32 count, const std::function<void(EcsWorld*, u32)>& body) {
        // Only lane 0 registers the components, creates the input resource and runs world_ui_init
        // with settings. Settings must therefore be set before lanes() is called, as the occlusion
        // tests do. The barrier keeps every lane out of body until that setup is done.
        ecs_test_lanes(count, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ids_of(w);
                input_of(w);
                world_ui_init(w, &settings);
            }
            ecs_test_barrier();
            body(w, lane);
        });
    }
    void main_lane(const std::function<void(EcsWorld*)>& body) {
        lanes(1, [&](EcsWorld* w, u32) { body(w); });
    }
};

// Spawning parks fill_age at 1e9 so a bar shown on hit starts hidden, and it records the current
// fill as fill_prev.
TEST_F(WorldUiTest, SpawnHidesAnOnHitBarAndFillTrackingCountsFromADrop) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        EcsEntity e = ecs_entity_new(w);
        WorldUi ui = element(WORLD_UI_NAMETAG);
        WorldUiLabel l = label("a");
        l.fill = 0.8f;
        l.fill_age = 3.0f;
        world_ui_spawn(w, e, &ui, &l);
        const WorldUiLabel* got = (const WorldUiLabel*)ecs_get(w, e, ids_of(w).label);
        EXPECT_EQ(got->fill_age, 1000000000.0f);
        EXPECT_EQ(got->fill_prev, 0.8f);
        const WorldUiScreen zero = {};
        EXPECT_EQ(memcmp(ecs_get(w, e, ids_of(w).screen), &zero, sizeof zero), 0);

        l = *got;
        // A drop from 0.8 to 0.5 resets fill_age to 0 and moves fill_prev to 0.5. A steady fill
        // then ages by dt, so two frames of 0.25 give 0.5.
        l.fill = 0.5f;  // a drop
        ecs_set(w, e, ids_of(w).label, &l);
        frame(w, 0.25f);
        got = (const WorldUiLabel*)ecs_get(w, e, ids_of(w).label);
        EXPECT_EQ(got->fill_age, 0.0f);
        EXPECT_EQ(got->fill_prev, 0.5f);
        frame(w, 0.25f);
        frame(w, 0.25f);
        got = (const WorldUiLabel*)ecs_get(w, e, ids_of(w).label);
        EXPECT_EQ(got->fill_age, 0.5f) << "a steady fill ages";
    });
}

// Components are set directly, without world_ui_spawn, to show that one frame adds the screen
// record.
TEST_F(WorldUiTest, ElementsWithoutAScreenRecordGetOne) {
    main_lane([&](EcsWorld* w) {
        EcsEntity e = ecs_entity_new(w);
        const WorldUi ui = element(WORLD_UI_PIN);
        const WorldUiLabel l = label("p");
        ecs_set(w, e, ids_of(w).ui, &ui);
        ecs_set(w, e, ids_of(w).label, &l);
        frame(w, 0.1f);
        EXPECT_NE(ecs_get(w, e, ids_of(w).screen), nullptr);
    });
}

// Camera at the origin looking down -z. The offset (0, 2, 0) lifts (0, -2, -10) back to the
// centre. With clamping, a point behind is pushed to the bottom edge (600 - 12 = 588), and far
// right goes to the right edge (800 - 10 = 790). A max_distance of 0 sets no limit.
TEST_F(WorldUiTest, ProjectionEdgeClampAndRange) {
    struct Case {
        const char* name;
        v3 at;
        v3 offset;
        b32 clamp;
        f32 margin, max_distance;
        f32 x, y;
        u32 in_front, on_screen, clamped, visible;
    } cases[] = {
        {"centre", {0, 0, -10}, {0, 0, 0}, 0, 0, 0, 400, 300, 1, 1, 0, 1},
        {"offset lifts the point", {0, -2, -10}, {0, 2, 0}, 0, 0, 0, 400, 300, 1, 1, 0, 1},
        {"behind without clamp is out of range", {0, 0, 10}, {0, 0, 0}, 0, 0, 0, 400, 300, 0, 0, 0, 0},
        {"behind at the centre goes down to the bottom edge", {0, 0, 10}, {0, 0, 0}, 1, 12, 0, 400, 588, 0, 0, 1, 1},
        {"far right clamps to the right edge", {100, 0, -10}, {0, 0, 0}, 1, 10, 0, 790, 300, 1, 0, 1, 1},
        {"beyond max distance", {0, 0, -10}, {0, 0, 0}, 0, 0, 5, 400, 300, 1, 1, 0, 0},
        {"within max distance", {0, 0, -4}, {0, 0, 0}, 0, 0, 5, 400, 300, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        main_lane([&](EcsWorld* w) {
            spawn_camera(w, {0, 0, 0}, {0, 0, -1});
            WorldUi ui = element(WORLD_UI_NAMETAG);
            ui.offset = c.offset;
            ui.clamp_edge = c.clamp;
            ui.edge_margin = c.margin;
            ui.max_distance = c.max_distance;
            EcsEntity e = spawn(w, ui, c.at);
            frame(w, 0.1f);
            const WorldUiScreen s = screen_of(w, e);
            EXPECT_NEAR(s.x, c.x, 0.01f);
            EXPECT_NEAR(s.y, c.y, 0.01f);
            EXPECT_EQ(s.in_front, c.in_front);
            EXPECT_EQ(s.on_screen, c.on_screen);
            EXPECT_EQ(s.clamped, c.clamped);
            EXPECT_EQ(s.visible, c.visible);
            // Distance is measured from the camera at the origin to the anchor plus offset.
            EXPECT_NEAR(s.distance, v3_length(v3_add(c.at, c.offset)), 1e-4f);
        });
    }
}

// x = 0.5 x 800 + 10 = 410 and y = 0.25 x 600 - 5 = 145. The point 50 m behind and the
// max_distance of 1 play no part, distance reads 0, and alpha is 1 at once because fade_s is 0.
TEST_F(WorldUiTest, ScreenAnchoredElementsNeedNoWorldPosition) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        WorldUi ui = element(WORLD_UI_PIN);
        ui.screen_anchored = 1;
        ui.screen_frac = v2{0.5f, 0.25f};
        ui.screen_px = v2{10, -5};
        ui.max_distance = 1;
        EcsEntity e = spawn(w, ui, {0, 0, 50});
        frame(w, 0.1f);
        const WorldUiScreen s = screen_of(w, e);
        EXPECT_EQ(s.x, 410.0f);
        EXPECT_EQ(s.y, 145.0f);
        EXPECT_EQ(s.distance, 0.0f);
        EXPECT_EQ(s.visible, 1u);
        EXPECT_EQ(s.alpha, 1.0f);
    });
}

// With no camera entity the world element's screen record stays all zero.
TEST_F(WorldUiTest, WithoutACameraWorldElementsKeepTheirState) {
    main_lane([&](EcsWorld* w) {
        EcsEntity e = spawn(w, element(WORLD_UI_NAMETAG), {0, 0, -10});
        frame(w, 0.1f);
        const WorldUiScreen s = screen_of(w, e);
        EXPECT_EQ(s.visible, 0u);
        EXPECT_EQ(s.x, 0.0f);
        EXPECT_EQ(s.alpha, 0.0f);
    });
}

TEST_F(WorldUiTest, PopUpsRiseAndAreDeletedWhenTheirAgeReachesTheLifetime) {
    main_lane([&](EcsWorld* w) {
        // The camera is kept here so the expected height can be projected with exactly the camera
        // the system uses.
        const Camera cam = make_camera({0, 0, 0}, {0, 0, -1});
        ecs_set(w, ecs_entity_new(w), ids_of(w).camera, &cam);
        EcsEntity e = spawn(w, element(WORLD_UI_POPUP), {0, 0, -10});
        WorldUiPopup p = {};
        p.lifetime = 2.0f;
        p.rise = 4.0f;
        ecs_set(w, e, ids_of(w).popup, &p);
        frame(w, 0.5f);
        frame(w, 0.5f);
        // Age 1 of 2: t = 0.5, the anchor has climbed (1 - t^2) x 4 = 3.
        f32 sx, sy;
        camera_world_to_screen(&cam, v3{0, 3, -10}, (u32)kW, (u32)kH, &sx, &sy);
        EXPECT_NEAR(screen_of(w, e).y, sy, 0.01f);
        frame(w, 0.5f);
        EXPECT_TRUE(ecs_entity_is_alive(w, e)) << "age 1.5";
        frame(w, 0.5f);
        // Age reaches the lifetime of 2 on the fourth frame, and the entity is gone in the same
        // frame.
        EXPECT_FALSE(ecs_entity_is_alive(w, e)) << "age 2";
    });
}

// Camera at (0, 5, 20) over an interactor at the origin. Range 0 reaches 10 m, so 9.5 is in and
// 10.5 out, and a range of 11 takes 10.5. Of prompts at 5 and 3 the second wins. At 3 and -3 the
// first spawned wins. Without an interactor no world prompt is chosen.
TEST_F(WorldUiTest, ThePromptNearestTheInteractorWins) {
    struct Case {
        const char* name;
        std::vector<f32> xs;  // prompts on the x axis, in spawn order
        std::vector<f32> ranges;
        bool interactor;
        i32 want;  // index of the active prompt, -1: none
    } cases[] = {
        {"range 0 means 10 m: in", {9.5f}, {0}, true, 0},
        {"range 0 means 10 m: out", {10.5f}, {0}, true, -1},
        {"a range of its own", {10.5f}, {11}, true, 0},
        {"the nearer one", {5, 3}, {0, 0}, true, 1},
        {"a tie keeps the first in query order", {3, -3}, {0, 0}, true, 0},
        {"no interactor: no world prompt", {1}, {0}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        main_lane([&](EcsWorld* w) {
            spawn_camera(w, {0, 5, 20}, {0, 0, 0});
            if (c.interactor) {
                EcsEntity me = ecs_entity_new(w);
                place(w, me, {0, 0, 0});
                ecs_add(w, me, ids_of(w).interactor);
            }
            std::vector<EcsEntity> prompts;
            for (size_t i = 0; i < c.xs.size(); ++i) prompts.push_back(spawn_prompt(w, {c.xs[i], 0, 0}, c.ranges[i]));
            frame(w, 0.1f);
            for (size_t i = 0; i < prompts.size(); ++i) {
                const WorldUiScreen s = screen_of(w, prompts[i]);
                const bool active = (i32)i == c.want;
                EXPECT_EQ(s.prompt_active, active ? 1u : 0u) << i;
                // Prompts have fade_s 0, so the chosen one is fully shown in the same frame and
                // the others are fully hidden.
                EXPECT_EQ(s.visible, active ? 1u : 0u) << "only the active prompt is shown";
                EXPECT_EQ(s.alpha, active ? 1.0f : 0.0f) << i;
            }
        });
    }
}

TEST_F(WorldUiTest, PromptKeysDisabledPromptsAndScreenAnchoredOnes) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 5, 20}, {0, 0, 0});
        // This prompt is disabled and is never active, even though it sits at the origin.
        EcsEntity disabled = spawn_prompt(w, {0, 0, 0}, 0, 4, 0);
        EcsEntity anchored = spawn_prompt(w, {0, 0, 0}, 0, 4, 1, 1);
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, disabled).prompt_active, 0u);
        EXPECT_EQ(screen_of(w, anchored).prompt_active, 1u) << "screen-anchored prompts need no interactor";
        EXPECT_EQ(screen_of(w, anchored).prompt_pressed, 0u);

        // prompt_pressed follows its key's pressed flag for that frame.
        input_of(w)->keys[4].pressed = 1;
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, anchored).prompt_pressed, 1u);
        input_of(w)->keys[4].pressed = 0;
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, anchored).prompt_pressed, 0u) << "pressed this frame only";

        WorldUiPrompt p = {83, 0, 1};
        ecs_set(w, anchored, ids_of(w).prompt, &p);
        // Every key is set pressed so that only the key index decides the result.
        for (InputButton& k : input_of(w)->keys) k.pressed = 1;
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, anchored).prompt_active, 1u);
        EXPECT_EQ(screen_of(w, anchored).prompt_pressed, 0u) << "a key outside the 83 is never pressed";
    });
}

// fade_s 0.5 and dt 0.1 move alpha by 0.2 a frame: 0.2, 0.4 and on to 1.0, where it stops. With
// fade_s 0 the other element jumps straight to 1.
TEST_F(WorldUiTest, FadesMoveByDtOverFadeSecondsAndStopAtTheTarget) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        WorldUi ui = element(WORLD_UI_NAMETAG);
        ui.fade_s = 0.5f;
        EcsEntity e = spawn(w, ui, {0, 0, -10});
        EcsEntity instant = spawn(w, element(WORLD_UI_NAMETAG), {0, 0, -10});
        const f32 in[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 1.0f};
        for (f32 want : in) {
            frame(w, 0.1f);
            EXPECT_NEAR(screen_of(w, e).alpha, want, 1e-5f);
            EXPECT_EQ(screen_of(w, instant).alpha, 1.0f);
        }
        EXPECT_EQ(screen_of(w, e).alpha, 1.0f) << "never past the target";
        // Out of range: it fades out the same way.
        ui.max_distance = 1;
        // Out of range, visible drops at once while alpha falls 0.2 a frame, from 1 to 0.8. Six
        // more frames are enough to reach 0.
        ecs_set(w, e, ids_of(w).ui, &ui);
        frame(w, 0.1f);
        EXPECT_NEAR(screen_of(w, e).alpha, 0.8f, 1e-5f);
        EXPECT_EQ(screen_of(w, e).visible, 0u);
        for (int i = 0; i < 6; ++i) frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, e).alpha, 0.0f);
    });
}

// Boxes of 100 x 20 px relax at 50 px/s. Group 0 means no stacking, as the loose label below
// shows.
WorldUi stacked(u32 group) {
    WorldUi ui = element(WORLD_UI_NAMETAG);
    ui.stack_group = group;
    ui.stack_size = v2{100, 20};
    ui.stack_relax = 50;
    return ui;
}

// Three labels of group 1 at one spot stack upward by the box height of 20: 0, -20, -40.
TEST_F(WorldUiTest, LabelsOfOneGroupStackAndRelaxBack) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        EcsEntity a = spawn(w, stacked(1), {0, 0, -10});
        EcsEntity b = spawn(w, stacked(1), {0, 0, -10});
        EcsEntity c = spawn(w, stacked(1), {0, 0, -10});
        EcsEntity other = spawn(w, stacked(2), {0, 0, -10});
        EcsEntity loose = spawn(w, stacked(0), {0, 0, -10});
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, a).stack_offset, 0.0f);
        EXPECT_EQ(screen_of(w, b).stack_offset, -20.0f);
        EXPECT_EQ(screen_of(w, c).stack_offset, -40.0f);
        EXPECT_EQ(screen_of(w, other).stack_offset, 0.0f) << "groups do not push each other";
        EXPECT_EQ(screen_of(w, loose).stack_offset, 0.0f);
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, c).stack_offset, -40.0f) << "a steady stack stays put";

        // The first goes: the others relax at 50 px/s, the third resting on the second.
        ecs_entity_delete(w, a);
        frame(w, 0.1f);
        EXPECT_NEAR(screen_of(w, b).stack_offset, -15.0f, 1e-4f);
        EXPECT_NEAR(screen_of(w, c).stack_offset, -35.0f, 1e-4f);
        for (int i = 0; i < 10; ++i) frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, b).stack_offset, 0.0f);
        EXPECT_NEAR(screen_of(w, c).stack_offset, -20.0f, 1e-4f);

        // Alone, it moves back 5 pixels a frame until it rests at 0.
        ecs_entity_delete(w, b);
        const f32 want[] = {-15, -10, -5, 0, 0};
        for (f32 v : want) {
            frame(w, 0.1f);
            EXPECT_NEAR(screen_of(w, c).stack_offset, v, 1e-4f);
        }
    });
}

TEST_F(WorldUiTest, InterleavedGroupsStackInEntityOrderWithinEachGroup) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        std::vector<EcsEntity> all;
        // Every third label is in group 5, the rest in group 2. next is indexed by group number,
        // so it needs six slots.
        for (u32 i = 0; i < 37; ++i) all.push_back(spawn(w, stacked(i % 3 == 0 ? 5 : 2), {0, 0, -10}));
        frame(w, 0.1f);
        f32 next[6] = {};
        for (u32 i = 0; i < all.size(); ++i) {
            const u32 group = i % 3 == 0 ? 5 : 2;
            EXPECT_EQ(screen_of(w, all[i]).stack_offset, next[group]) << i;
            next[group] -= 20.0f;
        }
    });
}

// The older pop-up (age 1) keeps the base even though it was spawned second, so age outranks spawn
// order.
TEST_F(WorldUiTest, OlderPopUpsStayAndYoungerOnesArePushedAbove) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        EcsEntity young = spawn(w, stacked(1), {0, 0, -10});
        EcsEntity old = spawn(w, stacked(1), {0, 0, -10});
        WorldUiPopup p = {};
        p.lifetime = 10;
        ecs_set(w, young, ids_of(w).popup, &p);
        p.age = 1;
        ecs_set(w, old, ids_of(w).popup, &p);
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, old).stack_offset, 0.0f);
        EXPECT_EQ(screen_of(w, young).stack_offset, -20.0f);
    });
}

TEST_F(WorldUiTest, FarApartLabelsDoNotStack) {
    main_lane([&](EcsWorld* w) {
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        EcsEntity a = spawn(w, stacked(1), {0, 0, -10});
        // At 10 m depth an 8 m side step puts the two boxes far enough apart on screen that they
        // do not overlap.
        EcsEntity b = spawn(w, stacked(1), {8, 0, -10});  // well over 100 px to the side
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, a).stack_offset, 0.0f);
        EXPECT_EQ(screen_of(w, b).stack_offset, 0.0f);
    });
}

// A physics world of one box at (0, 0, -5), between the camera at the origin and points down -z.
// The layer is built on one lane of its own, before the world's lanes start.
struct Wall {
    TestArena arena;
    PhysicsWorldRecord record;
    // The record is zeroed first. The layer is built on a single lane of its own, within bounds of
    // ±50 on each axis.
    Wall() {
        memset(&record, 0, sizeof record);
        const ColliderBody rows[] = {box_row({0, 0, -5}, {1, 1, 0.5f})};
        lane_test_run(1, 0, [&](u32) {
            collision_layer_build_single(&record.layer, rows, 1, v3{-50, -50, -50}, v3{50, 50, 50}, &arena.alloc);
        });
    }
    // This registers the EcsPhysicsWorld resource and makes the record its current world. The Wall
    // must outlive the ECS world, which is why tests declare it outside main_lane.
    void install(EcsWorld* w) {
        const i32 id = ecs_resource_ensure(w, sizeof(EcsPhysicsWorld), alignof(EcsPhysicsWorld), "EcsPhysicsWorld");
        EcsPhysicsWorld* r = (EcsPhysicsWorld*)ecs_resource_get_or_alloc(w, id);
        handle_array_init(&r->worlds, 2, 0, &arena.alloc);
        r->current = handle_array_add(&r->worlds, &record);
    }
};

TEST_F(WorldUiTest, OcclusionRaysHideElementsBehindTheWorld) {
    // Set before main_lane because world_ui_init reads the settings.
    settings.occlude = 1;
    Wall wall;
    main_lane([&](EcsWorld* w) {
        wall.install(w);
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        WorldUi ui = element(WORLD_UI_NAMETAG);
        ui.occlude = 1;
        EcsEntity hidden = spawn(w, ui, {0, 0, -10});
        EcsEntity clear = spawn(w, ui, {4, 0, -10});
        WorldUi careless = element(WORLD_UI_NAMETAG);
        // This element leaves occlude at 0, so it is never tested and stays visible behind the
        // box.
        EcsEntity ignoring = spawn(w, careless, {0, 0, -10});
        frame(w, 0.1f);
        WorldUiScreen s = screen_of(w, hidden);
        EXPECT_EQ(s.tested, 1u);
        EXPECT_EQ(s.occluded, 1u);
        EXPECT_EQ(s.visible, 0u);
        s = screen_of(w, clear);
        EXPECT_EQ(s.tested, 1u);
        EXPECT_EQ(s.occluded, 0u);
        EXPECT_EQ(s.visible, 1u);
        s = screen_of(w, ignoring);
        EXPECT_EQ(s.tested, 0u);
        EXPECT_EQ(s.visible, 1u);

        // Moved into the clear, it keeps its old result until its turn in the period comes.
        place(w, hidden, {4, 0, -10});
        // Rays are re-cast on a three-frame period. An element is due when its entity index plus
        // the view's frame counter is a multiple of 3, so its result clears within at most three
        // frames.
        const u32 index = ecs_entity_index(hidden);
        const u32 view_frame_before = ((const WorldUiView*)ecs_resource_get(w, ecs_resource_find(w, "WorldUiView")))->frame;
        u32 frames = 0;
        do {
            frame(w, 0.1f);
            ++frames;
            const bool due = (index + view_frame_before + frames) % 3 == 0;
            EXPECT_EQ(screen_of(w, hidden).occluded, due ? 0u : 1u) << frames;
            if (due) break;
        } while (frames < 3);
        EXPECT_LE(frames, 3u);

        // The physics world goes away: no ray may use what the occluder resolved before.
        place(w, hidden, {0, 0, -10});
        for (int i = 0; i < 3; ++i) frame(w, 0.1f);
        ASSERT_EQ(screen_of(w, hidden).occluded, 1u);
        // With the physics resource removed, the view's physics pointer is cleared, and the
        // element drops its occlusion and tested flags and is shown.
        ecs_resource_set(w, ecs_resource_find(w, "EcsPhysicsWorld"), nullptr);
        frame(w, 0.1f);
        EXPECT_EQ(((const WorldUiView*)ecs_resource_get(w, ecs_resource_find(w, "WorldUiView")))->physics, nullptr);
        EXPECT_EQ(screen_of(w, hidden).occluded, 0u);
        EXPECT_EQ(screen_of(w, hidden).tested, 0u);
        EXPECT_EQ(screen_of(w, hidden).visible, 1u);
    });
}

// settings.occlude is left at 0, so the element's own occlude flag casts no ray.
TEST_F(WorldUiTest, NoOcclusionWhileTheSettingIsOff) {
    Wall wall;
    main_lane([&](EcsWorld* w) {
        wall.install(w);
        spawn_camera(w, {0, 0, 0}, {0, 0, -1});
        WorldUi ui = element(WORLD_UI_NAMETAG);
        ui.occlude = 1;
        EcsEntity e = spawn(w, ui, {0, 0, -10});
        frame(w, 0.1f);
        EXPECT_EQ(screen_of(w, e).occluded, 0u);
        EXPECT_EQ(screen_of(w, e).visible, 1u);
    });
}

// 100 frames of a moving camera over nametags in stacks, prompts, pins and pop-ups that come and
// go: every lane count gives the same screen records.
TEST_F(WorldUiTest, HundredFramesAreTheSameOnOneAndFourLanes) {
    // Set once for both runs. Each run gets a fresh Wall and a fresh world.
    settings.occlude = 1;
    std::vector<std::vector<WorldUiScreen>> runs;
    for (u32 lane_count : kLaneCounts) {
        SCOPED_TRACE(lane_count);
        Wall wall;
        std::vector<WorldUiScreen> trace;
        lanes(lane_count, [&](EcsWorld* w, u32 lane) {
            std::vector<EcsEntity> all;
            // Only lane 0 spawns, moves the camera and records the trace. The other lanes just
            // take part in each frame's schedule and flush.
            EcsEntity cam = 0;
            if (lane == 0) {
                wall.install(w);
                cam = spawn_camera(w, {0, 2, 6}, {0, 0, -10});
                EcsEntity me = ecs_entity_new(w);
                place(w, me, {0, 0, -6});
                ecs_add(w, me, ids_of(w).interactor);
                // The 96 elements spread over groups 1 to 3. Every fourth is a pin, every second
                // occludes and every fifth clamps to the edge. They are laid out in rows stepping
                // down -z.
                for (u32 i = 0; i < 96; ++i) {
                    WorldUi ui = stacked(1 + i % 3);
                    ui.kind = i % 4 == 3 ? WORLD_UI_PIN : WORLD_UI_NAMETAG;
                    ui.fade_s = 0.3f;
                    ui.occlude = i % 2;
                    ui.clamp_edge = i % 5 == 0;
                    ui.max_distance = 40;
                    all.push_back(spawn(w, ui, {(f32)(i % 12) - 6.0f, (f32)(i % 7) * 0.3f, -2.0f - (f32)(i / 4)}));
                }
                // Six prompts use keys 4 to 9. Each frame presses key 4 + f % 6 on every third
                // frame.
                for (u32 i = 0; i < 6; ++i) all.push_back(spawn_prompt(w, {(f32)i - 3.0f, 0, -8}, 0, 4 + i));
            }
            ecs_test_barrier();
            for (u32 f = 0; f < 100; ++f) {
                if (lane == 0) {
                    const Camera c = make_camera({sinf(0.05f * (f32)f) * 4.0f, 2, 6 - 0.1f * (f32)f}, {0, 0, -20});
                    ecs_set(w, cam, ids_of(w).camera, &c);
                    input_of(w)->keys[4 + f % 6].pressed = f % 3 == 0;
                    // Every seventh frame spawns a pop-up with a lifetime of 0.5 to 0.65 s, so at
                    // dt 1/30 they come and go during the run.
                    if (f % 7 == 0) {
                        WorldUi ui = stacked(1);
                        ui.kind = WORLD_UI_POPUP;
                        EcsEntity p = spawn(w, ui, {(f32)(f % 5), 1, -9});
                        WorldUiPopup pop = {};
                        pop.lifetime = 0.5f + 0.05f * (f32)(f % 4);
                        pop.rise = 1;
                        ecs_set(w, p, ids_of(w).popup, &pop);
                        all.push_back(p);
                    }
                }
                frame(w, 1.0f / 30);
                if (lane == 0) {
                    // Only live entities are traced, so expired pop-ups drop out of both runs in
                    // the same way.
                    for (EcsEntity e : all)
                        if (ecs_entity_is_alive(w, e)) trace.push_back(screen_of(w, e));
                }
                // This barrier keeps lane 0's reads and next-frame edits from overlapping the
                // other lanes' work on the frame.
                ecs_test_barrier();
            }
        });
        runs.push_back(trace);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // The floor on record count and the stacking and shown counts below make sure the
    // byte-for-byte match covers a scene that actually stacks and shows labels.
    ASSERT_GT(runs[0].size(), 10000u);
    u32 stacked_moved = 0, shown = 0;
    for (size_t i = 0; i < runs[0].size(); ++i) {
        ASSERT_EQ(memcmp(&runs[0][i], &runs[1][i], sizeof(WorldUiScreen)), 0) << "record " << i;
        stacked_moved += runs[0][i].stack_offset < 0.0f;
        shown += runs[0][i].alpha > 0.0f;
    }
    EXPECT_GT(stacked_moved, 100u) << "the scene stacks";
    EXPECT_GT(shown, 1000u);
}

}  // namespace world_ui_test
