// The frame's switch into and out of a prefab stage: opening sets the fly camera aside and drops a
// glide in progress, closing puts the camera back where it was, and the stage is framed once, in
// the first frame in which one of its entities has bounds (entities without bounds do not count).
#include <math.h>

#include "ecs_editor_prefab_rig.h"
#include "ecs_editor_viewport_rig.h"

namespace {

struct StageView : PrefabRigTest {
    Camera camera;
    RendererModelHandle model = 0;

    void SetUp() override {
        PrefabRigTest::SetUp();
        viewport_rig_camera(&rig, &camera);
        model = viewport_rig_model(&rig);
        ASSERT_NE(model >> 32, 0u);
    }
    void TearDown() override {
        rig.frame_desc.camera = nullptr;
        PrefabRigTest::TearDown();
    }
    // Gives the entity bounds: the fixture model, placed at `position` in the world.
    void bounded(EcsEntity e, v3 position) {
        set(e, "EcsModel", EcsModel{model});
        set(e, "WorldTransform", WorldTransform{position, quat_identity(), v3{1, 1, 1}});
    }
    static void expect_fly(const EcsEditorFlyCamera& f, const EcsEditorFlyCamera& want) {
        EXPECT_FLOAT_EQ(f.position[0], want.position[0]);
        EXPECT_FLOAT_EQ(f.position[1], want.position[1]);
        EXPECT_FLOAT_EQ(f.position[2], want.position[2]);
        EXPECT_FLOAT_EQ(f.yaw, want.yaw);
        EXPECT_FLOAT_EQ(f.pitch, want.pitch);
        EXPECT_FLOAT_EQ(f.speed, want.speed);
    }
};

}  // namespace

TEST_F(StageView, OpeningSetsTheCameraAsideFramingWaitsForBoundsAndClosingPutsItBack) {
    EcsEntity scene_root = 0;
    AssetHandle prefab = make_prefab("Crate", &scene_root);
    ASSERT_NE(prefab, 0u);
    EcsEditor* e = rig.editor;
    rig.frame();  // the fly camera takes the camera
    ASSERT_EQ(e->fly.initialised, 1);

    // The scene view: moved and turned, with a glide under way.
    EcsEditorFlyCamera scene = e->fly;
    scene.position[0] = 3, scene.position[1] = 4, scene.position[2] = 5;
    scene.yaw = 0.5f, scene.pitch = -0.2f, scene.speed = 17.0f;
    e->fly = scene;
    e->fly_to_active = 1;
    e->fly_to_target[0] = e->fly_to_target[1] = e->fly_to_target[2] = 100.0f;

    ASSERT_TRUE(ecs_editor_prefab_open(e, asset_get_path(rig.assets, prefab)));
    rig.frame();
    EXPECT_EQ(e->stage_was_open, 1);
    expect_fly(e->saved_fly_camera, scene);
    EXPECT_EQ(e->fly_to_active, 0) << "the glide is dropped";
    EXPECT_FLOAT_EQ(camera.pos.x, 3.0f);

    // The instance spawns; none of its entities has bounds yet: no framing.
    for (u32 i = 0; i < 8 && !core->stage_root; ++i) rig.frame();
    ASSERT_NE(core->stage_root, 0u);
    rig.frame();
    EXPECT_EQ(e->stage_framed, 0);
    EXPECT_EQ(e->fly_to_active, 0);

    // The child gets bounds: the next frame frames the stage, by the child's sphere alone (the
    // root, far away but without bounds, does not count).
    EcsEntity root = core->stage_root;
    EditorSubtrees trees;
    editor_collect_subtrees(core, &root, 1, &rig.allocator, &trees);
    ASSERT_EQ(trees.all.count, 2u);
    const EcsEntity child = trees.all.items[1];
    set(root, "WorldTransform", WorldTransform{v3{-50, 0, 0}, quat_identity(), v3{1, 1, 1}});
    bounded(child, v3{10, 2, -4});
    v3 c;
    f32 r = 0;
    ASSERT_TRUE(editor_entity_bounds(rig.world, rig.renderer, child, &c, &r));
    const v3 back = quat_rotate(quat_normalize_or_zero(camera.rot), v3{0, 0, 1});
    const f32 distance = editor_frame_distance(&camera, sqrtf(3.0f) * r);
    rig.frame();
    EXPECT_EQ(e->stage_framed, 1);
    EXPECT_NEAR(e->fly_to_target[0], c.x + back.x * distance, 1e-3f);
    EXPECT_NEAR(e->fly_to_target[1], c.y + back.y * distance, 1e-3f);
    EXPECT_NEAR(e->fly_to_target[2], c.z + back.z * distance, 1e-3f);

    // Framed once: a later frame starts no new glide.
    e->fly_to_active = 0;
    rig.frame();
    EXPECT_EQ(e->fly_to_active, 0);

    // Closing puts the scene's camera back as it was before the stage opened.
    editor_prefab_stage_close(core);
    rig.frame();
    EXPECT_EQ(e->stage_was_open, 0);
    EXPECT_EQ(e->stage_framed, 0);
    EXPECT_EQ(e->fly_to_active, 0);
    expect_fly(e->fly, scene);
    EXPECT_FLOAT_EQ(camera.pos.x, 3.0f);
    EXPECT_FLOAT_EQ(camera.pos.y, 4.0f);
    EXPECT_FLOAT_EQ(camera.pos.z, 5.0f);
}

// A stage whose root and child both have bounds is framed by the box of all their spheres.
TEST_F(StageView, AStageWithBoundsIsFramedByTheBoxOfItsEntitiesSpheres) {
    AssetHandle prefab = make_prefab("Crate");
    ASSERT_NE(prefab, 0u);
    EcsEditor* e = rig.editor;
    rig.frame();
    ASSERT_TRUE(ecs_editor_prefab_open(e, asset_get_path(rig.assets, prefab)));
    for (u32 i = 0; i < 8 && !core->stage_root; ++i) rig.frame();
    ASSERT_NE(core->stage_root, 0u);
    EcsEntity root = core->stage_root;
    EditorSubtrees trees;
    editor_collect_subtrees(core, &root, 1, &rig.allocator, &trees);
    ASSERT_EQ(trees.all.count, 2u);
    ASSERT_EQ(e->stage_framed, 0);  // no bounds yet
    bounded(trees.all.items[0], v3{-6, 0, 0});
    bounded(trees.all.items[1], v3{6, 0, 0});
    v3 c0, c1;
    f32 r0 = 0, r1 = 0;
    ASSERT_TRUE(editor_entity_bounds(rig.world, rig.renderer, trees.all.items[0], &c0, &r0));
    ASSERT_TRUE(editor_entity_bounds(rig.world, rig.renderer, trees.all.items[1], &c1, &r1));
    // The box of the two cubes: x from c0 - r0 to c1 + r1; y and z around the shared centre.
    const v3 lo = {c0.x - r0, fminf(c0.y - r0, c1.y - r1), fminf(c0.z - r0, c1.z - r1)};
    const v3 hi = {c1.x + r1, fmaxf(c0.y + r0, c1.y + r1), fmaxf(c0.z + r0, c1.z + r1)};
    const v3 centre = v3_scale(v3_add(lo, hi), 0.5f);
    const f32 radius = v3_length(v3_sub(hi, centre));
    rig.frame();
    ASSERT_EQ(e->stage_framed, 1);
    EXPECT_NEAR(e->fly_to_target[0], centre.x, 1e-3f);
    EXPECT_NEAR(e->fly_to_target[1], centre.y, 1e-3f);
    EXPECT_NEAR(e->fly_to_target[2], centre.z + editor_frame_distance(&camera, radius), 1e-3f);
}
