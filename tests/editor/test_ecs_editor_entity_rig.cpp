// Entity operations inside a whole editor: the core's own parent query, its published history and
// selection, and the hierarchy query the editor builds over the scene's entities.
#include "editor_rig.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/undo.h"

namespace {

struct EcsEditorEntityRig : EditorRigTest {
    EcsEntity create(const char* name, EcsEntity parent = 0) {
        EditorEntityCreateDesc d = {name, parent, v3{0, 0, 0}};
        return editor_entity_create(&rig.editor->core, &d);
    }
    std::string name_of(EcsEntity e) {
        const EntityName* n = (const EntityName*)ecs_get(rig.world, e, ECS_COMPONENT_REGISTER(rig.world, EntityName));
        return n ? std::string(n->name.value, n->name.len) : std::string();
    }
};

}  // namespace

TEST_F(EcsEditorEntityRig, CreatedEntitiesAreListedDuplicatedAndUndoneThroughTheEditor) {
    EditorCore* core = &rig.editor->core;
    EcsEntity truck = create("Truck");
    EcsEntity wheel = create("Wheel", truck);
    ASSERT_NE(truck, 0u);
    ASSERT_NE(wheel, 0u);

    Allocator* a = &rig.allocator;
    EditorSubtrees sub;
    EcsEntity list[] = {wheel, truck};
    editor_collect_subtrees(core, list, 2, a, &sub);
    ASSERT_EQ(sub.roots.count, 1u);
    ASSERT_EQ(sub.all.count, 2u);
    EXPECT_EQ(sub.all.items[1], wheel);

    // The editor's hierarchy query lists both, the wheel under the truck.
    EditorHierarchyModel m = editor_hierarchy_build(rig.world, rig.editor->hierarchy_query, a);
    EXPECT_EQ(m.entities.count, 2u);
    EXPECT_EQ(editor_hierarchy_parent(rig.world, &m, wheel), truck);

    EcsEntity copy = 0;
    ASSERT_EQ(editor_entity_duplicate_list(core, &truck, 1, &copy, 1, a), 1u);
    EXPECT_EQ(name_of(copy), "Truck (1)");
    EXPECT_EQ(core->selection.count, 1u);
    EXPECT_EQ(core->selection.ids[0], copy);

    // Undo through the published history: the copy, then the wheel, then the truck go.
    i32 id = ecs_resource_find(rig.world, "UndoSystem");
    UndoHistory* h = (UndoHistory*)ecs_resource_get(rig.world, id);
    ASSERT_EQ(h, core->undo);
    undo_undo(h);
    EXPECT_FALSE(ecs_entity_is_alive(rig.world, copy));
    undo_undo(h);
    EXPECT_FALSE(ecs_entity_is_alive(rig.world, wheel));
    EXPECT_TRUE(ecs_entity_is_alive(rig.world, truck));
    undo_undo(h);
    EXPECT_FALSE(ecs_entity_is_alive(rig.world, truck));
    EXPECT_EQ(core->selection.count, 0u);
}
