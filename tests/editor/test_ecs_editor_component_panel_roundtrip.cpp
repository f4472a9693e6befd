// Values edited through the inspector and the hierarchy's operations (a component value, names,
// parents and sibling orders) are saved with the scene and come back equal in a fresh world.
#include <algorithm>
#include <string>

#include "ecs_editor_prefab_rig.h"
#include "engine/assets/asset_cook.h"
#include "engine/ecs/ecs_editor/ecs_editor_component_panel.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_save.h"
#include "lib/thread_context.h"

namespace {

// The panel under test stands between the editor's own side panels (HIERARCHY on the left,
// INSPECTOR on the right); texts are looked for inside its column only.
const f32 k_roundtrip_x = 400;
bool roundtrip_in_panel(const Lyt_RenderCommand& c) {
    const f32 mid = c.boundingBox.x + c.boundingBox.width / 2;
    return mid > k_roundtrip_x - 40 && mid < k_roundtrip_x + 500;
}

struct EcsEditorInspectorRoundTrip : PrefabRigTest {
    EditorInspectorState state = {};

    void SetUp() override {
        PrefabRigTest::SetUp();
        editor_inspector_state_init(&state, &rig.allocator);
    }
    void frame(EcsEntity e) {
        tctx_reset_scratch();
        rig.frame([&] {
            EditorInspectorDesc d = {{k_roundtrip_x, 12, 340, 540}, "INSPECT", w, e, &state};
            editor_draw_entity_inspector(&d);
        });
    }
    const Lyt_RenderCommand* text_command(const std::string& s) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && roundtrip_in_panel(c) &&
                s == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length))
                return &c;
        return nullptr;
    }
};

struct PanelSaved {
    std::string name, parent;
    f64 order;
    f32 intensity;
};

// Name, parent's name, sibling order and light intensity of every named entity of a world.
std::vector<PanelSaved> panel_read_back(EcsWorld* world) {
    std::vector<PanelSaved> out;
    EcsComponentId name = ecs_component_register(world, sizeof(EntityName), alignof(EntityName), "EntityName");
    EcsComponentId parent = ecs_component_register(world, sizeof(EcsParent), alignof(EcsParent), "EcsParent");
    EcsComponentId order = ecs_component_register(world, sizeof(EditorOrder), alignof(EditorOrder), "EditorOrder");
    EcsComponentId light = ecs_component_register(world, sizeof(EcsPointLight), alignof(EcsPointLight), "EcsPointLight");
    auto name_of = [&](EcsEntity e) {
        const EntityName* n = e ? (const EntityName*)ecs_get(world, e, name) : nullptr;
        return n ? std::string(n->name.value, n->name.len) : std::string();
    };
    EcsQuery q;
    EcsTerm terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    ecs_query_init(&q, world, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it))
        for (u32 r = 0; r < it.count; ++r) {
            const EcsEntity id = it.entities[r];
            const EcsParent* p = (const EcsParent*)ecs_get(world, id, parent);
            const EditorOrder* o = (const EditorOrder*)ecs_get(world, id, order);
            const EcsPointLight* l = (const EcsPointLight*)ecs_get(world, id, light);
            out.push_back({name_of(id), name_of(p ? p->parent : 0), o ? o->value : -1.0, l ? l->intensity : -1.0f});
        }
    std::sort(out.begin(), out.end(), [](const PanelSaved& a, const PanelSaved& b) { return a.name < b.name; });
    return out;
}

TEST_F(EcsEditorInspectorRoundTrip, EditedValuesNamesParentsAndOrdersSurviveSaveAndLoad) {
    EcsEntity base = entity("Base");
    EcsEntity lamp = entity("Lamp");
    EcsEntity post = entity("Post");
    set(lamp, "EcsPointLight", EcsPointLight{{1, 1, 1, 1}, 5, 2});

    // The inspector: a drag of the lamp's intensity.
    frame(lamp);
    frame(lamp);
    const Lyt_RenderCommand* label = text_command("intensity");
    ASSERT_NE(label, nullptr);
    const f32 y = label->boundingBox.y + label->boundingBox.height / 2, x = k_roundtrip_x + 340 - 60;
    rig.move(x, y);
    frame(lamp);
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame(lamp);
    rig.hold(KX_KEY_MOUSE_LEFT);
    rig.move(x + 30, y);
    frame(lamp);
    rig.release(KX_KEY_MOUSE_LEFT);
    frame(lamp);
    const f32 intensity = get<EcsPointLight>(lamp, "EcsPointLight")->intensity;
    EXPECT_NE(intensity, 2.0f);

    // The hierarchy's operations: a rename, and the lamp and the post moved into the base, the
    // post above the lamp.
    rename(post, "Post renamed");
    EditorHierarchyModel model = editor_hierarchy_build(w, rig.editor->hierarchy_query, &rig.allocator);
    editor_hierarchy_move(w, lamp, base, EDITOR_DROP_INTO, 0, &model, &rig.allocator);
    model = editor_hierarchy_build(w, rig.editor->hierarchy_query, &rig.allocator);
    editor_hierarchy_move(w, post, lamp, EDITOR_DROP_BESIDE, 0, &model, &rig.allocator);
    ASSERT_EQ(parent_of(lamp), base);
    ASSERT_EQ(parent_of(post), base);
    std::vector<PanelSaved> before = panel_read_back(w);
    ASSERT_EQ(before.size(), 3u);
    // Sorted by name: Base, Lamp, Post renamed.
    EXPECT_EQ(before[1].parent, "Base");
    EXPECT_EQ(before[1].intensity, intensity);
    EXPECT_EQ(before[2].parent, "Base");
    EXPECT_LT(before[2].order, before[1].order) << "the post sits above the lamp";

    // The scene refers to its chunk by source path: the text sources' cooked paths, as a host has them.
    asset_register_cook_hooks(rig.assets, ".kxt", asset_cook_path_text);
    ASSERT_EQ(scene_save(&rig.scene, 0, "scenes/round.kxt", 1), 0);
    EcsWorld* w2 = ecs_world_create_default();
    Scene s2 = {};
    scene_init(&s2, w2, rig.assets, &rig.allocator);
    ecs_transform_init(w2, nullptr);
    ASSERT_NE(scene_load_async(&s2, "scenes/round.kxa"), 255);
    EcsComponentId names = ecs_component_register(w2, sizeof(EntityName), alignof(EntityName), "EntityName");
    rig.pump([&] {
        tctx_reset_scratch();
        return ecs_component_count(w2, names) >= 3;
    });
    std::vector<PanelSaved> after = panel_read_back(w2);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].parent, before[i].parent) << before[i].name;
        EXPECT_EQ(after[i].order, before[i].order) << before[i].name;
        EXPECT_EQ(after[i].intensity, before[i].intensity) << before[i].name;
    }
    ecs_world_destroy(w2);
}

}  // namespace
