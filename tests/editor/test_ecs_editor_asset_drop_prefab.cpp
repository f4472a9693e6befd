// A dropped prefab: it waits for its asset, spawns once, and one undo removes the whole instance
// and gives the selection back.
#include <gtest/gtest.h>

#include "editor/ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"

namespace {

struct AssetDropPrefabTest : PrefabRigTest {};

TEST_F(AssetDropPrefabTest, APrefabSpawnsOnceReadyAndUndoesAsOneStep) {
    EcsEntity source_root = 0;
    AssetHandle made = make_prefab("Crate", &source_root);
    ASSERT_NE(made, 0u);
    const std::string path = asset_get_path(rig.assets, made);
    EcsEntity chosen = entity("Chosen", 5);
    editor_selection_set(core, &chosen, 1);
    const u32 steps = entries();
    const f32 point[3] = {4, 0, -6};
    ecs_editor_drop_prefab(rig.editor, path.c_str(), String{"Crate", 5}, "ground plane", point);
    ASSERT_NE(rig.editor->pending_spawn, 0u);
    rig.pump([&] {
        ecs_editor_drop_spawn_step(rig.editor);
        return rig.editor->pending_spawn == 0;
    });
    ASSERT_EQ(rig.editor->pending_spawn, 0u);
    ASSERT_EQ(core->selection.count, 1u);
    EcsEntity root = core->selection.ids[0];
    ASSERT_NE(root, chosen);
    EXPECT_EQ(name_of(root), "Crate");
    EXPECT_NEAR(x_of(root), 4.0f, 1e-4f);
    EcsEntity lid = find("Lid", root);
    ASSERT_NE(lid, 0u);
    EXPECT_GT(entries(), steps);  // the creation and the selection, undone below in one step
    // A second step sees no pending spawn: nothing more is made.
    ecs_editor_drop_spawn_step(rig.editor);
    undo_undo(core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(w, root));
    EXPECT_FALSE(ecs_entity_is_alive(w, lid));
    EXPECT_EQ(selection(), std::vector<EcsEntity>{chosen});
    EXPECT_EQ(rig.editor->drop_list.count, 1u);
}

}  // namespace
