// The editor's sibling order is a scene component like any other: a saved, cooked and loaded scene
// brings every entity's EditorOrder back unchanged.
#include "engine/assets/asset_system.h"
#include "engine/scene/scene_save.h"
#include "scene_load_support.h"

namespace {

// Scans every entity index from ECS_FIRST_ENTITY_INDEX through highest_index and skips dead ones.
// It returns the first live entity whose EcsStableId equals `id`, or 0 when none matches, and the
// caller asserts against that 0.
EcsEntity entity_with_sid(EcsWorld* w, u64 id) {
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
        const EcsStableId* v = ecs_entity_is_alive(w, e) ? (const EcsStableId*)ecs_get(w, e, sid) : nullptr;
        if (v && v->id == id) return e;
    }
    return 0;
}

}  // namespace

TEST(SceneEditorOrder, SiblingOrdersSurviveSaveCookAndLoad) {
    LoadFixture f;
    ecs_transform_init(f.w, nullptr);
    EcsComponentId tag = ECS_COMPONENT_REGISTER(f.w, SceneEntityTag);
    EcsComponentId order = ECS_COMPONENT_REGISTER(f.w, EditorOrder);
    // The values cover a fraction, a negative number, a huge magnitude and 0.1, which has no exact
    // binary form. EXPECT_EQ below compares exactly, so each value must come back bit for bit.
    const f64 orders[] = {2.5, -1.0, 1e300, 0.1};
    std::vector<EcsEntity> saved;
    for (f64 o : orders) {
        EcsEntity e = ecs_entity_new(f.w);
        const SceneEntityTag t = {};
        ecs_set(f.w, e, tag, &t);
        const EditorOrder v = {o};
        ecs_set(f.w, e, order, &v);
        saved.push_back(e);
    }
    // The scene is saved as text (.kxt), but the load below reads the cooked .kxa of the same
    // path.
    ASSERT_EQ(scene_save(&f.scene, 0, "scenes/o.kxt", 1), 0);

    EcsWorld* w2 = scene_test_world();
    Scene s2;
    scene_init(&s2, w2, f.sys, &f.heap.a);
    ecs_transform_init(w2, nullptr);
    LogCapture log;
    // 255 is the failure result of scene_load_async, so anything else means the load was queued.
    ASSERT_NE(scene_load_async(&s2, "scenes/o.kxa"), 255);
    // The load is asynchronous, so frames are pumped until it can finish before its log line is
    // checked.
    f.frames(50);
    ASSERT_TRUE(log.has("scene", "scene loaded: 4 entities"));
    // The stable id is read from the saving world, so the test relies on scene_save having given
    // every saved entity an EcsStableId.
    EcsComponentId sid = ECS_COMPONENT_REGISTER(f.w, EcsStableId);
    // The component id is registered again in w2 because ids are per world.
    EcsComponentId loaded_order = ECS_COMPONENT_REGISTER(w2, EditorOrder);
    for (u32 i = 0; i < saved.size(); ++i) {
        EcsEntity back = entity_with_sid(w2, ((const EcsStableId*)ecs_get(f.w, saved[i], sid))->id);
        ASSERT_NE(back, 0u) << i;
        const EditorOrder* o = (const EditorOrder*)ecs_get(w2, back, loaded_order);
        ASSERT_NE(o, nullptr) << i;
        EXPECT_EQ(o->value, orders[i]) << i;
    }
    ecs_world_destroy(w2);
}
