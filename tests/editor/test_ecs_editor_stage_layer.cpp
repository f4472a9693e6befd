// The prefab stage's render layer on real model instances: while a stage is open the renderer
// draws layer 4, the stage's instances move onto it and the scene's keep their mask; closing
// gives the scene its layer back.
#include "../rendering/model_test_support.h"
#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/scene/prefab_instance.h"

namespace {

struct EcsEditorStageLayer : PrefabRigTest {
    RendererModelHandle model = 0;

    void SetUp() override {
        PrefabRigTest::SetUp();
        TestModelDesc s;
        s.meshes = {{{{0}}}};
        std::vector<u8> bytes = test_model_blob(s, &rig.allocator);
        void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        u64 asset = asset_add_memory(rig.assets, "models/box.kxa", copy, (u32)bytes.size(), "ModelBlobAsset");
        model = renderer_model_from_asset(rig.renderer, rig.assets, asset);
    }
    // The entity's model instance (made here) on the renderer's default layer.
    RendererModelInstanceHandle give_instance(EcsEntity e) {
        ModelInstanceDesc d = {};
        d.model = model;
        RendererModelInstanceHandle h = model_instantiate(rig.renderer, &d);
        set(e, "EcsModelInstance", EcsModelInstance{h});
        return h;
    }
    u8 mask(RendererModelInstanceHandle h) {
        const RendererModelInstance* m = renderer_model_instance_data(rig.renderer, h);
        return m ? m->layer_mask : 0;
    }
};

}  // namespace

TEST_F(EcsEditorStageLayer, TheStageDrawsOnlyItsOwnInstancesAndClosingRestoresTheScene) {
    ASSERT_NE(model >> 32, 0u);
    EcsEntity root = 0;
    AssetHandle prefab = make_prefab("Crate", &root);
    ASSERT_NE(prefab, 0u);
    RendererModelInstanceHandle scene_instance = give_instance(root);
    ASSERT_EQ(mask(scene_instance), 1u);
    renderer_set_layer(rig.renderer, 3);
    ASSERT_TRUE(ecs_editor_prefab_open(rig.editor, asset_get_path(rig.assets, prefab)));
    rig.frame();
    ASSERT_NE(core->stage_root, 0u);
    RendererModelInstanceHandle stage_instance = give_instance(core->stage_root);
    EXPECT_EQ(mask(stage_instance), 1u);
    rig.frame();
    EXPECT_EQ(renderer_get_layer(rig.renderer), 4u);
    EXPECT_EQ(mask(stage_instance), 4u) << "drawn: it shares a bit with the layer";
    EXPECT_EQ(mask(scene_instance), 1u) << "not drawn while the layer is 4";
    EXPECT_EQ(mask(scene_instance) & renderer_get_layer(rig.renderer), 0u);
    editor_prefab_stage_close(core);
    EXPECT_EQ(renderer_get_layer(rig.renderer), 3u) << "the layer as it was before opening";
    EXPECT_EQ(mask(scene_instance), 1u);
}
