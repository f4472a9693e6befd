// The track editor on a plain world (no engine start): the number reader of the developer
// commands, the six track editor commands through the registry, the hot keys, selecting and
// synchronising the control point proxy, the overlay, and a world with two track entities.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravella/dv_circuits.h"
#include "dravella/dv_editor.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "dv_track_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/ui/ui_system.h"
#include "lib/log.h"
#include "lib/transform.h"
#include "test_support.h"

namespace dv_editor_track_test {

// ---------------------------------------------------------------------------------------------
// Numbers

struct NumberCase {
    const char* text;
    std::vector<f32> numbers;  // read in turn before the first 0
    i32 rest;                  // bytes left behind the cursor after the last call; -1: cursor at text start
};

TEST(DvParseNextNumber, ReadsNumbersSeparatedByAnythingElse) {
    const NumberCase cases[] = {
        {"x3y", {3.0f}, 1},
        {"1,2,3", {1, 2, 3}, 0},
        {"1-2", {1.0f}, 0},
        {"12 500 -3", {12, 500, -3}, 0},
        {"2.7", {2.7f}, 0},
        {"-.5 abc", {-0.5f}, 4},
        {"  ", {}, -1},
        {"", {}, -1},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        for (f32 expect : c.numbers) {
            f32 v = -99;
            ASSERT_EQ(dv_parse_next_number(&cursor, &v), 1u);
            EXPECT_FLOAT_EQ(v, expect);
        }
        const char* before = cursor;
        f32 v = -99;
        EXPECT_EQ(dv_parse_next_number(&cursor, &v), 0u);
        EXPECT_EQ(cursor, before) << "at the end the cursor stays";
        EXPECT_EQ(v, -99.0f);
        if (c.rest >= 0) EXPECT_EQ((i32)strlen(cursor), c.rest);
        else EXPECT_EQ(cursor, c.text);
    }
}

TEST(DvParseNextNumber, FailedTokensMoveTheCursorAndNullReadsEmpty) {
    // A lone sign is a token that does not parse: no number, the cursor behind it.
    const char* text = "-";
    const char* cursor = text;
    f32 v = 7;
    EXPECT_EQ(dv_parse_next_number(&cursor, &v), 0u);
    EXPECT_EQ(cursor, text + 1);
    EXPECT_EQ(v, 7.0f);

    // "--5 6": the signs-only run fails, then 6 follows.
    const char* signs = "-- 6";
    cursor = signs;
    EXPECT_EQ(dv_parse_next_number(&cursor, &v), 0u);
    EXPECT_EQ(cursor, signs + 2);
    EXPECT_EQ(dv_parse_next_number(&cursor, &v), 1u);
    EXPECT_EQ(v, 6.0f);

    const char* none = nullptr;
    EXPECT_EQ(dv_parse_next_number(&none, &v), 0u);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(dv_parse_next_number(nullptr, &v), 0u);
}

TEST(DvParseNextNumber, ManyDigitsAreNoNumber) {
    // Read as a float this overflows to infinity; a position at infinity is never what was meant.
    std::string digits(60, '9');
    std::string text = digits + " 4";
    const char* cursor = text.c_str();
    f32 v = 3;
    EXPECT_EQ(dv_parse_next_number(&cursor, &v), 0u);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(cursor, text.c_str() + 60);
    EXPECT_EQ(dv_parse_next_number(&cursor, &v), 1u);
    EXPECT_EQ(v, 4.0f);
}

// ---------------------------------------------------------------------------------------------
// The editor on a plain world

// A world with the records the track editor reads and a track entity of four points. The engine
// editor is not created (no UI system), so selection steps and the panel stay out; the commands,
// hot keys, proxy and overlay run.
struct DvEditorTrack : DvTrackTest {
    EcsWorld* w = nullptr;
    DvEditorState* state = nullptr;
    DvEditor* flags = nullptr;
    DvWorldLoad* load = nullptr;
    DvFlow* flow = nullptr;
    DvTrack* track = nullptr;
    EcsEntity track_entity = 0;
    EcsComponentId config_id = 0;

    template <typename T>
    T* zeroed(const char* name) {
        const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
        T* p = (T*)ecs_resource_get_or_alloc(w, id);
        memset((void*)p, 0, sizeof(T));
        return p;
    }

    void SetUp() override {
        DvTrackTest::SetUp();
        w = ecs_world_create_default();
        flags = zeroed<DvEditor>("DvEditor");
        load = zeroed<DvWorldLoad>("DvWorldLoad");
        flow = zeroed<DvFlow>("DvFlow");
        track = zeroed<DvTrack>("DvTrack");
        config_id = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
        track_entity = add_track({{0, 10, 0}, {100, 12, 0}, {100, 14, 100}, {0, 11, 100}});
        // The game state block is zeroed memory; so is this.
        state = (DvEditorState*)calloc(1, sizeof(DvEditorState));
        dv_editor_init(state, w, nullptr, nullptr, &alloc, nullptr);
    }
    void TearDown() override {
        ecs_world_destroy(w);
        free(state);
        DvTrackTest::TearDown();
    }

    EcsEntity add_track(const std::vector<v3>& points) {
        const EcsEntity e = ecs_entity_new(w);
        DvTrackConfig c = track_config("edited", points);
        ecs_set(w, e, config_id, &c);
        return e;
    }
    DvTrackConfig* config() { return (DvTrackConfig*)ecs_get(w, track_entity, config_id); }
    v3 point(u32 i) { return ((const v3*)config()->points.data)[i]; }
    v3 proxy() {
        const WorldTransform* t =
            (const WorldTransform*)ecs_get(w, state->point_entity, ECS_COMPONENT_REGISTER(w, WorldTransform));
        return t ? t->position : v3{NAN, NAN, NAN};
    }

    static KxCommandResult run(const char* name, const char* args = nullptr) {
        KxCommandResult r = {};
        KxCommandRequest q = {};
        q.name = name;
        q.args = args;
        kx_command_execute(&r, &q);
        return r;
    }
    static std::string message(const KxCommandResult& r) { return std::string(r.message, r.message_len); }
};

TEST_F(DvEditorTrack, EditOpensHoldsAndClosesAndPlayTogglesThePreview) {
    state->editor.fly.initialised = 1;
    KxCommandResult r = run("dv.play");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "the editor is closed (F1)");
    EXPECT_EQ(flags->open, 0u);
    EXPECT_EQ(flags->previewing, 0u);
    EXPECT_EQ(flow->sim_hold, 0u);
    EXPECT_EQ(state->editor.fly.initialised, 1) << "a refused play changes nothing";

    r = run("dv.edit");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(message(r), "editing");
    EXPECT_EQ(flags->open, 1u);
    EXPECT_EQ(flow->sim_hold, 1u);
    EXPECT_EQ(load->hold, 1u);
    EXPECT_EQ(state->editor.fly.initialised, 0) << "the fly camera starts again from the game camera";

    r = run("dv.play");
    EXPECT_EQ(message(r), "playing");
    EXPECT_EQ(flags->previewing, 1u);
    EXPECT_EQ(flow->sim_hold, 0u) << "the preview runs the race";
    EXPECT_EQ(load->hold, 1u) << "the world stays held while open";

    // Closing from the preview clears it; opening again edits.
    r = run("dv.edit");
    EXPECT_EQ(message(r), "editor closed");
    EXPECT_EQ(flags->open, 0u);
    EXPECT_EQ(flags->previewing, 0u);
    EXPECT_EQ(load->hold, 0u);
    EXPECT_EQ(flow->sim_hold, 0u);
    r = run("dv.edit");
    EXPECT_EQ(message(r), "editing");
    EXPECT_EQ(flags->previewing, 0u);
    EXPECT_EQ(flow->sim_hold, 1u);
    r = run("dv.play");
    r = run("dv.play");
    EXPECT_EQ(message(r), "editing");
    EXPECT_EQ(flow->sim_hold, 1u);
}

TEST_F(DvEditorTrack, PointSelectsByTruncatedIndexAndRefusesTheRest) {
    struct Case {
        const char* args;
        i32 selected;  // -1: the usage text
    };
    const Case cases[] = {{"2.7", 2}, {"x3", 3}, {"0", 0}, {"-1", -1}, {"", -1}, {"4", -1}, {"abc", -1}, {"-0.5", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        state->point_index = -1;
        const KxCommandResult r = run("dv.point", c.args);
        if (c.selected < 0) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(message(r), "usage: dv.point <index into DvTrackConfig.points>");
            EXPECT_EQ(state->point_index, -1);
        } else {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(state->point_index, c.selected);
            const v3 p = point((u32)c.selected);
            EXPECT_EQ(proxy().x, p.x);
            EXPECT_EQ(proxy().y, p.y);
            EXPECT_EQ(proxy().z, p.z);
        }
    }
    // The proxy is one entity, made once, named "TrackPoint", without a parent.
    const EntityName* name = (const EntityName*)ecs_get(w, state->point_entity, ECS_COMPONENT_REGISTER(w, EntityName));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name->name.value, name->name.len), "TrackPoint");
    const EcsEntity proxy_entity = state->point_entity;
    run("dv.point", "1");
    EXPECT_EQ(state->point_entity, proxy_entity);
    // A deleted proxy is made again at the next selection.
    ecs_entity_delete(w, proxy_entity);
    run("dv.point", "2");
    EXPECT_NE(state->point_entity, proxy_entity);
    EXPECT_TRUE(ecs_entity_is_alive(w, state->point_entity));
    EXPECT_EQ(proxy().x, 100.0f);
}

TEST_F(DvEditorTrack, MoveWritesThePointAndAsksOneRebuild) {
    KxCommandResult r = run("dv.move", "1 2 3");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "usage: dv.move <x> <y> <z> (after dv.point)");
    EXPECT_EQ(load->rebuild, 0u);

    run("dv.point", "1");
    r = run("dv.move", "1 2");
    EXPECT_FALSE(r.ok) << "three numbers are needed";
    EXPECT_EQ(point(1).x, 100.0f);

    r = run("dv.move", "1,2,3");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(point(1).x, 1.0f);
    EXPECT_EQ(point(1).y, 2.0f);
    EXPECT_EQ(point(1).z, 3.0f);
    EXPECT_EQ(proxy().y, 2.0f);
    EXPECT_EQ(load->rebuild, 1u);
    EXPECT_EQ(point(0).x, 0.0f) << "only the selected point moves";

    // A run of digits that reads as infinity is no number: nothing moves.
    load->rebuild = 0;
    r = run("dv.move", "5 99999999999999999999999999999999999999999999999 5");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(point(1).y, 2.0f);
    EXPECT_TRUE(isfinite(proxy().y));
    EXPECT_EQ(load->rebuild, 0u);
}

TEST_F(DvEditorTrack, RebuildAndApplyWithoutTheirTrack) {
    KxCommandResult r = run("dv.rebuild");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(load->rebuild, 1u);
    // Not an instance of a prefab here (and no engine editor): apply fails with its text.
    r = run("dv.apply");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "the track is not a prefab instance (see the console)");

    load->rebuild = 0;
    ecs_entity_delete(w, track_entity);
    r = run("dv.rebuild");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(message(r), "the track has not loaded");
    EXPECT_EQ(load->rebuild, 0u);
    r = run("dv.point", "0");
    EXPECT_EQ(message(r), "usage: dv.point <index into DvTrackConfig.points>");
    r = run("dv.apply");
    EXPECT_EQ(message(r), "the track is not a prefab instance (see the console)");
}

TEST_F(DvEditorTrack, HotKeysF1AlwaysAndPNotWhileTypingAnEdit) {
    InputSystem* input = (InputSystem*)calloc(1, sizeof(InputSystem));
    UISystem* ui = (UISystem*)calloc(1, sizeof(UISystem));
    state->ui = ui;  // a UI whose text field held the keyboard last frame
    auto press = [&](u32 key, bool focused) {
        memset(input->keys, 0, sizeof input->keys);
        input->keys[key].pressed = 1;
        input->keys[key].down = 1;
        ui->prev_focus_id = focused ? 77u : 0u;
        dv_editor_hotkeys(state, input);
    };
    press(15, false);
    EXPECT_EQ(flags->open, 0u) << "P does nothing while closed";
    press(36, true);
    EXPECT_EQ(flags->open, 1u) << "F1 opens with a field focused";
    press(15, true);
    EXPECT_EQ(flags->previewing, 0u) << "a p typed into a field does not start the preview";
    // The prompt holding the keyboard counts the same.
    state->editor.prompt.open = 1;
    state->editor.prompt.focus_request = 1;
    press(15, false);
    EXPECT_EQ(flags->previewing, 0u);
    state->editor.prompt.open = 0;
    state->editor.prompt.focus_request = 0;
    press(15, false);
    EXPECT_EQ(flags->previewing, 1u);
    press(15, true);
    EXPECT_EQ(flags->previewing, 0u) << "P returns from the preview with a field focused";
    // F1 and P together: F1 wins and P is not read that frame.
    memset(input->keys, 0, sizeof input->keys);
    input->keys[36].pressed = 1;
    input->keys[15].pressed = 1;
    dv_editor_hotkeys(state, input);
    EXPECT_EQ(flags->open, 0u);
    EXPECT_EQ(flags->previewing, 0u);
    // A held key that did not go down this frame does nothing.
    memset(input->keys, 0, sizeof input->keys);
    input->keys[36].down = 1;
    dv_editor_hotkeys(state, input);
    EXPECT_EQ(flags->open, 0u);
    state->ui = nullptr;
    free(ui);
    free(input);
}

TEST_F(DvEditorTrack, SyncFollowsADragEveryFrameAndRebuildsOnceAtItsEnd) {
    run("dv.point", "2");
    const EcsComponentId world_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    auto drag_to = [&](f32 x) {
        WorldTransform* t = (WorldTransform*)ecs_get(w, state->point_entity, world_id);
        t->position.x = x;
    };
    state->editor.gizmo.dragging = 1;
    for (u32 frame = 0; frame < 3; ++frame) {
        drag_to(120.0f + (f32)frame);
        dv_editor_sync_point(state);
        EXPECT_EQ(point(2).x, 120.0f + (f32)frame) << "frame " << frame;
        EXPECT_EQ(load->rebuild, 0u) << "no rebuild during the drag";
    }
    state->editor.gizmo.dragging = 0;
    dv_editor_sync_point(state);
    EXPECT_EQ(load->rebuild, 1u) << "the drag's end rebuilds";
    load->rebuild = 0;
    dv_editor_sync_point(state);
    EXPECT_EQ(load->rebuild, 0u) << "once";

    // The configuration replaced under the selection (a new circuit): the proxy jumps to the point
    // of the same index in the new one.
    DvTrackConfig replaced = track_config("next", {{5, 1, 5}, {6, 1, 6}, {7, 2, 8}, {9, 3, 9}});
    ecs_set(w, track_entity, config_id, &replaced);
    dv_editor_sync_point(state);
    EXPECT_EQ(proxy().x, 7.0f);
    EXPECT_EQ(proxy().z, 8.0f);
    EXPECT_EQ(point(2).x, 7.0f) << "the new point is not overwritten by the old proxy position";

    // The list shrank below the selection: sync skips it, and dv.move still moves the proxy and
    // asks a rebuild.
    DvTrackConfig shorter = track_config("short", {{1, 0, 1}, {2, 0, 2}});
    ecs_set(w, track_entity, config_id, &shorter);
    dv_editor_sync_point(state);
    EXPECT_EQ(proxy().x, 7.0f);
    const KxCommandResult r = run("dv.move", "40 41 42");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(proxy().x, 40.0f);
    EXPECT_EQ(load->rebuild, 1u);
    EXPECT_EQ(point(0).x, 1.0f);
    EXPECT_EQ(point(1).x, 2.0f);
}

// A gizmo system that only queues: its overlay line list, no GPU.
struct QueueOnlyGizmos {
    GizmoSystem* s = new GizmoSystem();
    std::vector<GizmoLine> overlay = std::vector<GizmoLine>(512);
    std::vector<GizmoLine> scene = std::vector<GizmoLine>(512);
    QueueOnlyGizmos() {
        s->overlay_lines = overlay.data();
        s->scene_lines = scene.data();
        s->max_line_segments = 512;
    }
    ~QueueOnlyGizmos() { delete s; }
    u32 count() const { return s->overlay_line_count.load(); }
};

TEST_F(DvEditorTrack, OverlayQueuesTheCentreLineTheRingAndThePoints) {
    std::vector<f32> xs = {0, 10, 10, 0}, ys = {1, 2, 3, 4}, zs = {0, 0, 10, 10};
    track->count = 4;
    track->x = xs.data();
    track->y = ys.data();
    track->z = zs.data();
    run("dv.point", "1");
    QueueOnlyGizmos g;
    dv_editor_draw_track(state, g.s);
    EXPECT_EQ(g.s->scene_line_count.load(), 0u) << "everything on the overlay";
    ASSERT_EQ(g.count(), 4u + 4u + 4u) << "closed centre line, closed ring, four points";
    const GizmoLine* l = g.overlay.data();
    // The centre line, raised 0.3 m, closing back to the first sample.
    EXPECT_FLOAT_EQ(l[0].a.y, 1.3f);
    EXPECT_FLOAT_EQ(l[3].a.x, 0.0f);
    EXPECT_FLOAT_EQ(l[3].a.y, 4.3f);
    EXPECT_FLOAT_EQ(l[3].b.y, 1.3f);
    EXPECT_EQ(l[0].width, 3.0f);
    EXPECT_FLOAT_EQ(l[0].color.x, 1.0f);
    EXPECT_FLOAT_EQ(l[0].color.y, material_srgb_to_linear(0.82f));
    EXPECT_FLOAT_EQ(l[0].color.z, material_srgb_to_linear(0.2f));
    EXPECT_EQ(l[0].color.w, 1.0f);
    // The control ring.
    EXPECT_EQ(l[4].a.x, 0.0f);
    EXPECT_EQ(l[4].b.x, 100.0f);
    EXPECT_EQ(l[4].width, 1.5f);
    EXPECT_FLOAT_EQ(l[4].color.w, 0.5f);
    EXPECT_EQ(l[7].b.y, 10.0f) << "the ring closes";
    // The points: the selected one white and larger.
    for (u32 i = 0; i < 4; ++i) {
        const GizmoLine& p = l[8 + i];
        EXPECT_EQ(p.point, 1u);
        EXPECT_EQ(p.width, i == 1 ? 16.0f : 9.0f) << i;
        EXPECT_FLOAT_EQ(p.color.z, 1.0f);
        EXPECT_FLOAT_EQ(p.color.x, i == 1 ? 1.0f : material_srgb_to_linear(0.3f));
    }
}

TEST_F(DvEditorTrack, OverlayOfOnePointAndOfNoTrack) {
    // One control point: neither ring nor points; a built line of one sample is not drawn.
    DvTrackConfig one = track_config("one", {{1, 2, 3}});
    ecs_set(w, track_entity, config_id, &one);
    std::vector<f32> xs = {0}, ys = {0}, zs = {0};
    track->count = 1;
    track->x = xs.data();
    track->y = ys.data();
    track->z = zs.data();
    {
        QueueOnlyGizmos g;
        dv_editor_draw_track(state, g.s);
        EXPECT_EQ(g.count(), 0u);
    }
    // No track entity: only the built centre line.
    std::vector<f32> x2 = {0, 1, 2}, y2 = {0, 0, 0}, z2 = {0, 1, 0};
    track->count = 3;
    track->x = x2.data();
    track->y = y2.data();
    track->z = z2.data();
    ecs_entity_delete(w, track_entity);
    QueueOnlyGizmos g;
    dv_editor_draw_track(state, g.s);
    EXPECT_EQ(g.count(), 3u);
    dv_editor_select_point(state, 0);
    EXPECT_EQ(state->point_index, -1) << "no selection without a track";
    dv_editor_sync_point(state);
}

TEST_F(DvEditorTrack, ASecondTrackEntityEditsTheFirstWithOneWarning) {
    const EcsEntity second = add_track({{500, 0, 500}, {600, 0, 500}, {600, 0, 600}});
    LogCapture log;
    KxCommandResult r = run("dv.point", "3");
    EXPECT_TRUE(r.ok) << "the first track, of four points, is edited";
    EXPECT_EQ(point(3).x, 0.0f);
    EXPECT_EQ(proxy().z, 100.0f);
    r = run("dv.move", "7 8 9");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(point(3).x, 7.0f);
    const DvTrackConfig* other = (const DvTrackConfig*)ecs_get(w, second, config_id);
    EXPECT_EQ(((const v3*)other->points.data)[0].x, 500.0f);
    run("dv.rebuild");
    u32 warnings = 0, errors = 0;
    for (u32 i = 0; i < log.count; ++i) {
        if (strcmp(log.categories[i], "dv_editor") == 0 && strstr(log.messages[i], "2 entities carry DvTrackConfig")) ++warnings;
        if (strcmp(log.categories[i], "ecs") == 0) ++errors;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_EQ(errors, 0u);
}

}  // namespace dv_editor_track_test
