// A scene edited only through the editor's commands and saved by "scene.save" loads equal into a
// fresh world.
#include <algorithm>
#include <ostream>

#include "ecs_editor_prompt_rig.h"
#include "engine/assets/asset_cook.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/scene/scene_load.h"
#include "lib/thread_context.h"

namespace {

// One named entity as read back from a world: its name, its parent's name (empty for a root or an
// unnamed parent) and its visibility flag.
struct Saved {
    std::string name, parent;
    int visible;  // -1 without EcsVisibility
    bool operator==(const Saved& o) const { return name == o.name && parent == o.parent && visible == o.visible; }
};

// Reads every entity that has an EntityName, in any world. The ids are taken by component name, so
// the same code serves the edited world and the freshly loaded one. Entities without a name are
// not listed.
std::vector<Saved> read_back(EcsWorld* world) {
    std::vector<Saved> out;
    EcsComponentId name = ecs_component_register(world, sizeof(EntityName), alignof(EntityName), "EntityName");
    EcsComponentId parent = ecs_component_register(world, sizeof(EcsParent), alignof(EcsParent), "EcsParent");
    EcsComponentId vis = ecs_component_register(world, sizeof(EcsVisibility), alignof(EcsVisibility), "EcsVisibility");
    auto name_of = [&](EcsEntity e) {
        // Entity 0 and unnamed entities both give "", so an entity without EcsParent reads the
        // same as one whose parent has no name.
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
            const EcsVisibility* v = (const EcsVisibility*)ecs_get(world, id, vis);
            out.push_back({name_of(id), name_of(p ? p->parent : 0), v ? (int)v->visible : -1});
        }
    // The order runs over every field, so copies that share a name and a parent still sort the
    // same way in both worlds. The vector equality at the end of the test depends on this.
    std::sort(out.begin(), out.end(), [](const Saved& a, const Saved& b) {
        return a.name != b.name ? a.name < b.name : a.parent != b.parent ? a.parent < b.parent : a.visible < b.visible;
    });
    return out;
}

// Lets gtest print a Saved readably, as in "Arm in 'Base' visible 0", when the two vectors differ.
void PrintTo(const Saved& s, std::ostream* os) { *os << s.name << " in '" << s.parent << "' visible " << s.visible; }

struct EcsEditorCommandsRoundTrip : PromptRigTest {};

}  // namespace

TEST_F(EcsEditorCommandsRoundTrip, ASceneEditedWithCommandsAndSavedLoadsEqual) {
    EcsEntity base = entity("Base");
    EcsEntity arm = entity("Arm", 1, base);
    EcsEntity junk = entity("Junk");
    set(arm, "EcsVisibility", EcsVisibility{1, 1, 0});

    // The selection decides where "entity.create" puts the new entity and which entity the later
    // rename acts on.
    select({arm});
    ASSERT_TRUE(run("entity.create", "Lamp").ok);  // beside the arm: under the base
    EcsEntity lamp = find("Lamp");
    ASSERT_NE(lamp, 0u);
    // Acts on the entity just created: Lamp becomes "Arm light", which the six-row count below
    // depends on.
    ASSERT_TRUE(run("entity.rename", "Arm light").ok);
    std::vector<EcsEntity> arm_only = {arm};
    // Targets the arm through an explicit list instead of the selection, which still holds the
    // renamed lamp.
    ASSERT_TRUE(run("entity.toggle_visible", "", &arm_only).ok);
    select({junk});
    ASSERT_EQ(message(run("entity.delete")), "deleted 1 entity");
    ASSERT_TRUE(run("select", "Base").ok);
    // Only Base is selected, so the message counts one entity, but its two children are copied
    // with it: 3 named entities become 6.
    ASSERT_EQ(message(run("entity.duplicate")), "duplicated 1 entity");
    std::vector<Saved> before = read_back(w);
    ASSERT_EQ(before.size(), 6u) << "Base, Arm, Arm light and their copies";
    EXPECT_EQ(find("Junk"), 0u);

    asset_register_cook_hooks(rig.assets, ".kxt", asset_cook_path_text);
    // Claims a scene slot and gives it a file handle for the cooked path. "scene.save" then writes
    // to that slot's source path, "scenes/edited.kxt".
    u8 slot = scene_claim_slot(&rig.scene);
    AssetLoadDesc d = {};
    d.path = "cooked/scenes/edited.kxa";
    scene_slot_get(&rig.scene, slot)->file = asset_load(rig.assets, d);
    KxCommandResult r = line("scene.save");
    ASSERT_TRUE(r.ok) << message(r);
    EXPECT_EQ(message(r), "saved scenes/edited.kxt");
    // The slot's request was made before the file existed; it goes, so the load below reads anew.
    asset_release(rig.assets, scene_slot_get(&rig.scene, slot)->file);
    scene_slot_get(&rig.scene, slot)->file = 0;

    EcsWorld* w2 = ecs_world_create_default();
    Scene s2 = {};
    scene_init(&s2, w2, rig.assets, &rig.allocator);
    ecs_transform_init(w2, nullptr);
    // The second world loads through its own Scene but the rig's asset system. A slot value of 255
    // is treated as a failed load.
    ASSERT_NE(scene_load_async(&s2, "scenes/edited.kxa"), 255);
    EcsComponentId names = ecs_component_register(w2, sizeof(EntityName), alignof(EntityName), "EntityName");
    // Runs the rig's frames until the new world holds at least as many names as were saved.
    // Scratch memory is reset on each pass, as a host does every frame.
    rig.pump([&] {
        tctx_reset_scratch();
        return (size_t)ecs_component_count(w2, names) >= before.size();
    });
    std::vector<Saved> after = read_back(w2);
    EXPECT_EQ(after, before);
    ecs_world_destroy(w2);
}
