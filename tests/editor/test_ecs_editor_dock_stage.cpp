// The dock while a prefab stage is open: the HIERARCHY panel is titled "PREFAB" and lists the
// stage's entities; closing the stage brings the scene back.
#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/ui/ui_panels.h"

namespace {

struct DockStage : PrefabRigTest {};

}  // namespace

TEST_F(DockStage, APrefabStageRetitlesTheHierarchyAndListsTheStage) {
    EcsEntity root = 0, child = 0;
    AssetHandle prefab = make_prefab("Crate", &root, &child);
    ASSERT_NE(prefab, 0u);
    EcsEntity lamp = entity("Lamp");
    EcsEditor* e = rig.editor;
    EditorHierarchyPanel* h = e->hierarchy_panel;
    rig.frame();
    rig.frame();
    EXPECT_STREQ(h->title, "HIERARCHY");
    EXPECT_TRUE(Lyt_GetElementData(editor_hierarchy_row_id("HIERARCHY", lamp)).found);

    ASSERT_TRUE(ecs_editor_prefab_open(e, asset_get_path(rig.assets, prefab)));
    rig.frame();
    rig.frame();
    rig.frame();
    ASSERT_NE(core->stage_root, 0u);
    EXPECT_STREQ(h->title, "PREFAB");
    EXPECT_STREQ(ui_panels_find(e->panels, h->panel_id)->title, "PREFAB");
    EXPECT_EQ(h->query, e->stage_query);
    EXPECT_TRUE(Lyt_GetElementData(editor_hierarchy_row_id("PREFAB", core->stage_root)).found);
    EXPECT_FALSE(Lyt_GetElementData(editor_hierarchy_row_id("PREFAB", lamp)).found);

    editor_prefab_stage_close(core);
    rig.frame();
    EXPECT_STREQ(h->title, "HIERARCHY");
    EXPECT_EQ(h->query, e->hierarchy_query);
}
