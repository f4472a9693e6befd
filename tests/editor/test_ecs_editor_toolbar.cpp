// The toolbar on the rig: tool buttons run their commands and show the gizmo's tool, the view
// mode menu lists what the renderer offers, a chosen item runs its command and shows next frame,
// tooltips with shortcuts, one menu open at a time, and a press outside closing the menu without
// being taken from the viewport.
#include <algorithm>

#include "ecs_editor_prompt_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_toolbar.h"
#include "engine/rendering/renderer_settings.h"

namespace {

struct EcsEditorToolbar : PromptRigTest {
    Lyt_ElementId item(u32 menu, u32 index) {
        return Lyt__HashString(Lyt_String{1, 14, "EditorMenuItem"}, index, ui_idi("EditorMenuList", menu).id);
    }
    void hover(Lyt_ElementId id, int frames_n) {
        Lyt_BoundingBox b = box(id);
        rig.move(b.x + b.width / 2, b.y + b.height / 2);
        frames(frames_n);
    }
};

}  // namespace

TEST_F(EcsEditorToolbar, ToolButtonsRunTheirCommandsAndFollowTheGizmo) {
    frame();
    press(ui_idi("EditorTool", 2));
    EXPECT_EQ(rig.editor->gizmo.tool, (u32)EDITOR_GIZMO_SCALE);
    EXPECT_EQ(rig.editor->tool_index, 2);
    run("gizmo.rotate");
    frame();
    EXPECT_EQ(rig.editor->tool_index, 1) << "the toolbar shows the state the commands left";
    run("space.local");
    frame();
    EXPECT_EQ(rig.editor->space_index, 1);
    EXPECT_TRUE(shows_in(ui_idi("EditorMenu", 0), ICON("\x90")));
}

TEST_F(EcsEditorToolbar, TheViewModeMenuListsWhatTheRendererOffersAndAChoiceShowsNextFrame) {
    frame();
    press(ui_idi("EditorMenu", 1));
    EXPECT_EQ(rig.editor->toolbar.open_menu, 1);
    frames(8);
    std::vector<std::string> listed = texts_in(ui_idi("EditorMenuList", 1));
    for (const char* s : {"Lit", "Wireframe", "Overdraw"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), s), listed.end()) << s;
    for (const char* s : {"Unlit", "Normals", "LOD"})
        EXPECT_EQ(std::find(listed.begin(), listed.end(), s), listed.end()) << s;

    press(item(1, 2));  // "Wireframe"
    EXPECT_EQ(renderer_get_view_mode(rig.renderer), 5u);
    EXPECT_EQ(rig.editor->toolbar.open_menu, -1);
    EXPECT_EQ(rig.logged("> render.mode wireframe"), 1);
    EXPECT_EQ(rig.editor->view_mode_index, 2);
    EXPECT_TRUE(shows_in(ui_idi("EditorMenu", 1), ICON("\xA8")));
}

TEST_F(EcsEditorToolbar, TooltipsNameTheShortcutAndTheMenusLabel) {
    frame();
    hover(ui_idi("EditorTool", 0), 20);
    std::vector<std::string> all = texts();
    EXPECT_NE(std::find(all.begin(), all.end(), "Move  W"), all.end());
    hover(ui_idi("EditorMenu", 1), 20);
    all = texts();
    EXPECT_NE(std::find(all.begin(), all.end(), "View mode"), all.end());
}

TEST_F(EcsEditorToolbar, AToolWithoutAShortcutShowsOnlyItsLabel) {
    // A toolbar of its own (the editor's stands down) whose one tool runs a command without keys.
    static const EditorToolbarItem items[1] = {{ICON("\x90"), "Local", "space.local", nullptr, 0}};
    EditorToolbarState state;
    editor_toolbar_init(&state);
    i32 selected = 0;
    EditorToolbarGroup tools = {nullptr, items, 1, &selected};
    rig.editor->ui_hidden = 1;
    auto draw = [&] {
        rig.frame([&] {
            EditorToolbarDesc d = {&state, &core->theme, &rig.input, rig.app.dt, &tools, nullptr, 0, 12};
            editor_toolbar(&d);
        });
    };
    draw();
    Lyt_BoundingBox b = box(ui_idi("EditorTool", 0));
    rig.move(b.x + 5, b.y + 5);
    for (int i = 0; i < 20; ++i) draw();
    std::vector<std::string> all = texts();
    EXPECT_NE(std::find(all.begin(), all.end(), "Local"), all.end());
    EXPECT_FLOAT_EQ(box(ui_id("EditorToolbar")).y, 12.0f);
}

TEST_F(EcsEditorToolbar, OneMenuIsOpenAtATimeAndAPressOutsideClosesIt) {
    frame();
    press(ui_idi("EditorMenu", 1));
    ASSERT_EQ(rig.editor->toolbar.open_menu, 1);
    press(ui_idi("EditorMenu", 0));
    EXPECT_EQ(rig.editor->toolbar.open_menu, 0);
    press(ui_idi("EditorMenu", 0));
    EXPECT_EQ(rig.editor->toolbar.open_menu, -1) << "a second press on its button";
    press(ui_idi("EditorMenu", 0));
    ASSERT_EQ(rig.editor->toolbar.open_menu, 0);

    // A press in the viewport closes the menu and stays a press for what reads it later.
    rig.move(640, 380);
    frame();
    rig.tap(KEY_MOUSE_LEFT);
    u32 seen = 0;
    rig.frame([&] { seen = rig.input.keys[KEY_MOUSE_LEFT].pressed; });
    EXPECT_EQ(rig.editor->toolbar.open_menu, -1);
    EXPECT_EQ(seen, 1u);
    rig.release(KEY_MOUSE_LEFT);
    frame();
}
