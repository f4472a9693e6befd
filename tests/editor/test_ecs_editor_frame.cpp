// The editor's frame on the rig: F11 and the keyboard, the shortcuts and what suspends them, the
// frame time with and without "AppMemory" through the fly-to glide, the selection upkeep, the
// animation table, the cursor request and the log capture while the UI is hidden.
#include <gtest/gtest.h>
#include <math.h>

#include "editor/editor_rig.h"
#include "editor/editor_test_keys.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/camera.h"
#include "lib/log.h"

namespace {

int g_shortcut_runs = 0;
void count_shortcut(KxCommandContext*, void*) { ++g_shortcut_runs; }

void register_shortcut() {
    KxCommandDesc d = {};
    d.name = "editor_test.shortcut";
    d.fn = count_shortcut;
    d.key = KEY_F6;
    kx_command_register_desc(&d);
}

// A frame in which a text field of the UI holds the keyboard (seen by the next frame).
void hold_keyboard(EditorRig& rig) {
    rig.frame([&] { rig.ui->focus_id = 0x51u; });
}

}  // namespace

struct EcsEditorFrameTest : EditorRigTest {};

TEST_F(EcsEditorFrameTest, F11TogglesTheUiUnlessTheKeyboardIsHeld) {
    EXPECT_EQ(rig.editor->ui_hidden, 0);
    rig.tap(KEY_F11);
    rig.frame();
    EXPECT_EQ(rig.editor->ui_hidden, 1);
    rig.frame();  // held, not pressed again
    EXPECT_EQ(rig.editor->ui_hidden, 1);
    rig.tap(KEY_F11);
    rig.frame();
    EXPECT_EQ(rig.editor->ui_hidden, 0);
    // While a text field holds the keyboard F11 is typing, not a toggle.
    hold_keyboard(rig);
    rig.tap(KEY_F11);
    rig.frame([&] { rig.ui->focus_id = 0x51u; });
    EXPECT_EQ(rig.editor->ui_hidden, 0);
    rig.frame();  // the focus is gone from the frame before this one
    rig.tap(KEY_F11);
    rig.frame();
    EXPECT_EQ(rig.editor->ui_hidden, 1);
}

TEST_F(EcsEditorFrameTest, ShortcutsRunOnlyWhenNothingElseHoldsTheKeys) {
    register_shortcut();
    struct Case {
        const char* what;
        bool mouse_right, keyboard, hidden;
        int runs;
    } cases[] = {
        {"free", false, false, false, 1},
        {"Mouse Right steers the camera", true, false, false, 0},
        {"a text field holds the keyboard", false, true, false, 0},
        {"the UI is hidden", false, false, true, 0},
    };
    for (const Case& c : cases) {
        rig.editor->ui_hidden = c.hidden ? 1 : 0;
        if (c.keyboard) hold_keyboard(rig);
        else rig.frame();
        g_shortcut_runs = 0;
        if (c.mouse_right) rig.hold(KEY_MOUSE_RIGHT);
        rig.tap(KEY_F6);
        rig.frame([&] {
            if (c.keyboard) rig.ui->focus_id = 0x51u;
        });
        EXPECT_EQ(g_shortcut_runs, c.runs) << c.what;
        rig.input.keys[KEY_MOUSE_RIGHT] = InputButton{};
    }
}

struct EcsEditorFrameNoInput : EditorRigTest {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.input = false;
        return o;
    }
};

TEST_F(EcsEditorFrameNoInput, WithoutInputF11AndShortcutsDoNothingButTheFrameRuns) {
    register_shortcut();
    g_shortcut_runs = 0;
    rig.tap(KEY_F6);
    rig.tap(KEY_F11);
    rig.frame();
    EXPECT_EQ(g_shortcut_runs, 0);
    EXPECT_EQ(rig.editor->ui_hidden, 0);
    EXPECT_EQ(rig.editor->core.anim.frame, 2u);
}

// ---------------------------------------------------------------------------------------------
// Frame time and the fly-to glide

namespace {

// One frame with a camera at the origin gliding towards (10, 0, 0); the fly camera's x after it.
f32 glide_once(EditorRig& rig, Camera* camera) {
    camera_init(camera, nullptr);
    camera->pos = v3{0, 0, 0};
    rig.frame_desc.camera = camera;
    rig.editor->fly_to_active = 1;
    rig.editor->fly_to_target[0] = 10.0f;
    rig.editor->fly_to_target[1] = 0.0f;
    rig.editor->fly_to_target[2] = 0.0f;
    rig.frame();
    return rig.editor->fly.position[0];
}

}  // namespace

struct EcsEditorFrameNoApp : EditorRigTest {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.app_memory = false;
        return o;
    }
};

TEST_F(EcsEditorFrameNoApp, WithoutAppMemoryTheFrameTakesASixtiethOfASecond) {
    Camera camera;
    EXPECT_NEAR(glide_once(rig, &camera), 10.0f * (1.0f - expf(-12.0f / 60.0f)), 1e-4);
    EXPECT_EQ(rig.editor->fly_to_active, 1);
}

TEST_F(EcsEditorFrameTest, TheFrameTimeComesFromAppMemory) {
    Camera camera;
    rig.app.dt = 1.0f / 30.0f;
    EXPECT_NEAR(glide_once(rig, &camera), 10.0f * (1.0f - expf(-12.0f / 30.0f)), 1e-4);
}

TEST_F(EcsEditorFrameTest, TheFirstFrameWithACameraTakesItsPlaceAndTheGlideSnapsAtTheEnd) {
    Camera camera;
    CameraInitDesc cd = {};
    cd.position = v3{1, 2, 3};
    cd.target = v3{1, 2, -10};  // looking down -z: yaw 0, pitch 0
    camera_init(&camera, &cd);
    rig.frame_desc.camera = &camera;
    rig.frame();
    const EcsEditorFlyCamera& fly = rig.editor->fly;
    EXPECT_EQ(fly.initialised, 1);
    EXPECT_EQ(fly.speed, 10.0f);
    EXPECT_NEAR(fly.position[0], 1.0f, 1e-5);
    EXPECT_NEAR(fly.position[1], 2.0f, 1e-5);
    EXPECT_NEAR(fly.position[2], 3.0f, 1e-5);
    EXPECT_NEAR(fly.yaw, 0.0f, 1e-4);
    EXPECT_NEAR(fly.pitch, 0.0f, 1e-4);
    // The camera's matrices follow this frame's size.
    EXPECT_NEAR(camera.aspect, 1280.0f / 720.0f, 1e-5);
    rig.frame_desc.width = 640;
    rig.frame_desc.height = 640;
    rig.frame();
    EXPECT_NEAR(camera.aspect, 1.0f, 1e-5);
    // Closer than 0.02 to the target the glide ends on it.
    rig.editor->fly_to_active = 1;
    rig.editor->fly_to_target[0] = 1.01f;
    rig.editor->fly_to_target[1] = 2.0f;
    rig.editor->fly_to_target[2] = 3.0f;
    rig.frame();
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    EXPECT_EQ(fly.position[0], 1.01f);
    // Hidden, the camera is left alone.
    rig.editor->ui_hidden = 1;
    rig.editor->fly_to_active = 1;
    rig.editor->fly_to_target[0] = 50.0f;
    rig.frame();
    EXPECT_EQ(fly.position[0], 1.01f);
}

// ---------------------------------------------------------------------------------------------
// Upkeep that runs also while the UI is hidden

TEST_F(EcsEditorFrameTest, ADeletedSelectedEntityLeavesTheSelectionNextFrame) {
    EcsEntity a = ecs_entity_new(rig.world), b = ecs_entity_new(rig.world);
    EcsEntity ids[2] = {a, b};
    editor_selection_apply(&rig.editor->core, ids, 2);
    const EditorSelection& s = rig.editor->core.selection;
    ASSERT_EQ(s.count, 2u);
    const i32 version = s.version;
    rig.frame();
    EXPECT_EQ(s.version, version);  // nothing changed: no new version
    rig.editor->ui_hidden = 1;
    ecs_entity_delete(rig.world, a);
    rig.frame();
    ASSERT_EQ(s.count, 1u);
    EXPECT_EQ(s.ids[0], b);
    EXPECT_EQ(s.version, version + 1);
}

TEST_F(EcsEditorFrameTest, AnEntityRecreatedUnderANewIdStaysSelected) {
    EcsEntity a = ecs_entity_new(rig.world), b = ecs_entity_new(rig.world);
    EcsEntity ids[2] = {a, b};
    editor_selection_apply(&rig.editor->core, ids, 2);
    const EditorSelection& s = rig.editor->core.selection;
    const i32 version = s.version;
    // Undo deletes `a` and brings it back as a new entity, recorded in the redirect map.
    ecs_entity_delete(rig.world, a);
    EcsEntity again = ecs_entity_new(rig.world);
    editor_entity_redirect(&rig.editor->core, a, again);
    rig.frame();
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.ids[0], again);
    EXPECT_EQ(s.ids[1], b);
    EXPECT_EQ(s.version, version + 1);
}

TEST_F(EcsEditorFrameTest, TheAnimationTableAdvancesOnlyWhileTheUiIsShown) {
    const u32 start = rig.editor->core.anim.frame;
    rig.frame();
    rig.frame();
    EXPECT_EQ(rig.editor->core.anim.frame, start + 2);
    rig.editor->ui_hidden = 1;
    rig.frame();
    EXPECT_EQ(rig.editor->core.anim.frame, start + 2);
}

namespace {

// A shortcut that asks for the hand cursor during the editor's frame, as its panels will.
void request_cursor(KxCommandContext*, void* user) { cursor_request((KxCursorRequest*)user, 3, 10); }

void register_cursor_shortcut(KxCursorRequest* cursor) {
    KxCommandDesc d = {};
    d.name = "editor_test.cursor";
    d.fn = request_cursor;
    d.user = cursor;  // null: the request does nothing
    d.key = KEY_F7;
    kx_command_register_desc(&d);
}

}  // namespace

TEST_F(EcsEditorFrameTest, TheCursorRequestIsResetAtTheStartAndAppliedAtTheEnd) {
    KxCursorRequest* cursor = rig.resource<KxCursorRequest>("CursorSystem");
    ASSERT_EQ(cursor, &rig.editor->core.cursor);
    register_cursor_shortcut(cursor);
    cursor_request(cursor, 5, 100);  // posted outside a frame: dropped by the next frame's reset
    rig.frame();
    EXPECT_EQ(cursor->applied, 0u);
    EXPECT_EQ(cursor->applied_shape, 0);
    rig.tap(KEY_F7);
    rig.frame();
    EXPECT_EQ(cursor->applied, 1u);
    EXPECT_EQ(cursor->applied_shape, 3);
    rig.frame();  // no request: back to the arrow
    EXPECT_EQ(cursor->applied, 0u);
    register_cursor_shortcut(nullptr);
}

TEST_F(EcsEditorFrameTest, WhileHiddenTheConsoleKeepsCapturingLogLines) {
    EditorLogCapture* capture = rig.editor->console.capture;
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(capture->sink_ok, 1);
    rig.tap(KEY_F11);
    rig.frame();
    ASSERT_EQ(rig.editor->ui_hidden, 1);
    const u64 head = capture->head;
    LOG_INFO("editor_test", "a line while the editor is hidden");
    rig.frame();  // the frame drains the capture into the history
    EXPECT_GT(capture->head, head);
    EXPECT_EQ(rig.logged("a line while the editor is hidden"), 1);
}
