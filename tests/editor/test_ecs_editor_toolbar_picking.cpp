// A press in the viewport while a toolbar menu is open closes the menu and still picks.
#include "ecs_editor_viewport_rig.h"

namespace {

struct EditorToolbarPicking : ViewportRig {};

}  // namespace

TEST_F(EditorToolbarPicking, APressOutsideClosesTheMenuAndStillReachesPicking) {
    EcsEntity a = model_entity(v3{-3, 0, 0});
    frame();
    const Lyt_ElementData button = Lyt_GetElementData(ui_idi("EditorMenu", 1));
    ASSERT_TRUE(button.found);
    rig.move(button.boundingBox.x + button.boundingBox.width / 2, button.boundingBox.y + button.boundingBox.height / 2);
    frame();
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame();
    rig.release(KX_KEY_MOUSE_LEFT);
    frame();
    ASSERT_EQ(rig.editor->toolbar.open_menu, 1);

    pick.hit = a;
    pick.depth = 0.5f;
    click(screen_of(v3{-3, 0, 0}));
    EXPECT_EQ(rig.editor->toolbar.open_menu, -1);
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});
}
