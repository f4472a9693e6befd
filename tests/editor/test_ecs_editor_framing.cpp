// Framing on the rig: an entity's bounding sphere from its model's submesh bounds and its world
// transform, the one-entity framing with and without bounds, and the several-entity framing with
// the first camera of the editor's camera query.
#include "ecs_editor_viewport_rig.h"

namespace {

struct EditorFramingRig : ViewportRig {
    v3 target() { return v3{rig.editor->fly_to_target[0], rig.editor->fly_to_target[1], rig.editor->fly_to_target[2]}; }
    // The fixture model's local box: submeshes 0 and 1 of the encoded set.
    static aabb local_box() { return aabb{v3{-2, -2, -3}, v3{1, 3, 3}}; }
    // The sphere of the box's eight corners transformed, independently of the editor's rule.
    static void expected_sphere(const WorldTransform& t, v3* centre, f32* radius) {
        aabb b = local_box();
        v3 lo = {1e30f, 1e30f, 1e30f}, hi = {-1e30f, -1e30f, -1e30f};
        for (u32 i = 0; i < 8; ++i) {
            v3 c = {i & 1 ? b.max.x : b.min.x, i & 2 ? b.max.y : b.min.y, i & 4 ? b.max.z : b.min.z};
            c = v3{c.x * t.scale.x, c.y * t.scale.y, c.z * t.scale.z};
            c = v3_add(quat_rotate(t.rotation, c), t.position);
            for (u32 a = 0; a < 3; ++a) {
                v3_set_at(&lo, a, fminf(v3_at(lo, a), v3_at(c, a)));
                v3_set_at(&hi, a, fmaxf(v3_at(hi, a), v3_at(c, a)));
            }
        }
        *centre = v3_scale(v3_add(lo, hi), 0.5f);
        *radius = 0.5f * v3_length(v3_sub(hi, lo));
    }
};

}  // namespace

TEST_F(EditorFramingRig, BoundsFollowTheWorldTransformOfTheModelsSubmeshBox) {
    EcsEntity m = model_entity(v3{1, 2, 3});
    const WorldTransform cases[] = {
        {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}},
        {{-4, 0, 1}, {0, 0.70710677f, 0, 0.70710677f}, {2, 1, 0.5f}},
        {{0, 0, 0}, {0.2f, 0.4f, -0.1f, 0.8888194f}, {1, 3, 1}},
    };
    for (const WorldTransform& t : cases) {
        set(m, "WorldTransform", t);
        v3 c, expect_c;
        f32 r = 0, expect_r = 0;
        ASSERT_TRUE(editor_entity_bounds(rig.world, rig.renderer, m, &c, &r));
        expected_sphere(t, &expect_c, &expect_r);
        EXPECT_NEAR(c.x, expect_c.x, 1e-4f);
        EXPECT_NEAR(c.y, expect_c.y, 1e-4f);
        EXPECT_NEAR(c.z, expect_c.z, 1e-4f);
        EXPECT_NEAR(r, expect_r, 1e-4f);
    }
    // No model, no transform, or no entity: no bounds.
    EcsEntity plain = entity(v3{0, 0, 0});
    v3 c;
    f32 r;
    EXPECT_FALSE(editor_entity_bounds(rig.world, rig.renderer, plain, &c, &r));
    EXPECT_FALSE(editor_entity_bounds(rig.world, rig.renderer, 0, &c, &r));
    EXPECT_FALSE(editor_entity_bounds(rig.world, nullptr, m, &c, &r));
}

TEST_F(EditorFramingRig, FramingOneEntityGlidesBehindItsSphereOrSixUnitsBehindItsPosition) {
    frame();  // the fly camera takes the camera
    EcsEntity m = model_entity(v3{1, 2, 3});
    v3 c;
    f32 r;
    expected_sphere(*world_of(m), &c, &r);
    ecs_editor_frame_entity(rig.editor, rig.world, rig.renderer, &camera, m);
    EXPECT_EQ(rig.editor->fly_to_active, 1);
    EXPECT_NEAR(target().x, c.x, 1e-4f);
    EXPECT_NEAR(target().y, c.y, 1e-4f);
    EXPECT_NEAR(target().z, c.z + editor_frame_distance(&camera, r), 1e-3f);
    EXPECT_NEAR(editor_frame_distance(&camera, 1.0f), 2.2517f, 1e-3f) << "1.3 / tan 30 for the rig's camera";

    rig.editor->fly_to_active = 0;
    EcsEntity plain = entity(v3{1, 2, 3});
    ecs_editor_frame_entity(rig.editor, rig.world, rig.renderer, &camera, plain);
    EXPECT_EQ(rig.editor->fly_to_active, 1);
    EXPECT_NEAR(target().x, 1.0f, 1e-5f);
    EXPECT_NEAR(target().y, 2.0f, 1e-5f);
    EXPECT_NEAR(target().z, 9.0f, 1e-5f);

    // Without a camera or an entity nothing happens.
    rig.editor->fly_to_active = 0;
    ecs_editor_frame_entity(rig.editor, rig.world, rig.renderer, nullptr, plain);
    ecs_editor_frame_entity(rig.editor, rig.world, rig.renderer, &camera, 0);
    EXPECT_EQ(rig.editor->fly_to_active, 0);

    // The glide ends on the target, the camera keeping its orientation.
    ecs_editor_frame_entity(rig.editor, rig.world, rig.renderer, &camera, plain);
    for (u32 i = 0; i < 60 && rig.editor->fly_to_active; ++i) frame();
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    EXPECT_EQ(camera.pos.z, 9.0f);
    EXPECT_EQ(camera.rot.w, 1.0f);
}

TEST_F(EditorFramingRig, FramingSeveralEntitiesUsesTheFirstCameraAndTheBoxOfTheirSpheres) {
    EcsEntity a = entity(v3{-1, 0, 0}), b = entity(v3{1, 0, 0});
    EcsEntity both[2] = {a, b};
    // No camera entity: "no camera".
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, both, 2), -1);
    EcsEntity cam = ecs_entity_new(rig.world);
    set(cam, "Camera", camera);
    // Two points: the box [-1.5, 1.5] x [-0.5, 0.5] x [-0.5, 0.5].
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, both, 2), 1);
    const f32 radius = sqrtf(1.5f * 1.5f + 0.25f + 0.25f);
    EXPECT_NEAR(target().x, 0.0f, 1e-5f);
    EXPECT_NEAR(target().z, editor_frame_distance(&camera, radius), 1e-4f);
    // A model joins with its sphere.
    EcsEntity m = model_entity(v3{10, 0, 0});
    EcsEntity three[3] = {a, b, m};
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, three, 3), 1);
    v3 c;
    f32 r;
    expected_sphere(*world_of(m), &c, &r);
    EXPECT_NEAR(target().x, (-1.5f + c.x + r) * 0.5f, 1e-3f);
    // One target: the one-entity framing; none that can contribute: nothing.
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, &a, 1), 1);
    EXPECT_NEAR(target().z, 6.0f, 1e-5f);
    rig.editor->fly_to_active = 0;
    ecs_entity_delete(rig.world, a);
    EcsEntity gone[1] = {a};
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, gone, 1), 1);
    EcsEntity gone2[2] = {a, a};
    rig.editor->fly_to_active = 0;
    EXPECT_EQ(ecs_editor_frame_entities(rig.editor, nullptr, gone2, 2), 0);
    EXPECT_EQ(rig.editor->fly_to_active, 0);
}
