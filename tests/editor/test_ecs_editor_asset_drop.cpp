// Dropping assets into the scene: where the pointer's ray lands (an entity, the ground plane, or
// eight units ahead), one reference per dropped asset, and the pending prefab spawn.
#include <gtest/gtest.h>

#include "editor/ecs_editor_viewport_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/hash.h"

namespace {

// Fixture helpers that drive one drop without running frames: entry registers a catalog path and
// finds its index, probe stands in for the picking read-back, look aims the camera, and drop runs
// ecs_editor_drop_asset and reads where the selected entity ended up.
struct AssetDropTest : ViewportRig {
    EcsEditor* ed() { return rig.editor; }
    // The index entry of a path registered at run time.
    i32 entry(const char* path, const char* type) {
        // The catalog must finish its index update before editor_assets_refresh can list the new
        // path, so the pump loops until asset_catalog_ready reports true.
        asset_catalog_add(rig.assets, path, fnv1a32_cstr(type), "");
        rig.pump([&] {
            asset_catalog_index_update(rig.assets);
            return asset_catalog_ready(rig.assets);
        });
        EXPECT_TRUE(editor_assets_refresh(&ed()->asset_index, rig.assets, &ed()->asset_kinds));
        for (u32 i = 0; i < editor_assets_entry_count(&ed()->asset_index); ++i)
            if (strcmp(editor_assets_entry(&ed()->asset_index, i)->path, path) == 0) return (i32)i;
        return -1;
    }
    // The probe's read-back: a hit on `hit` at device depth `depth` under `pointer`, or no hit.
    void probe(v2 pointer, EcsEntity hit = 0, f32 depth = 0.0f) {
        // Writing the three result fields directly makes the drop see a finished probe; a hit of 0
        // means no entity lies under the pointer, so the ray alone picks the point.
        ed()->picking.result_pointer = pointer;
        ed()->picking.result_entity = hit;
        ed()->picking.result_depth = depth;
    }
    void look(v3 from, v3 at) {
        camera.pos = from;
        camera_look_at(&camera, at);
        // camera_update after camera_look_at rebuilds the camera for the rig's viewport size
        // before any ray is cast from it.
        camera_update(&camera, rig.options.width, rig.options.height);
    }
    v3 drop(i32 index) {
        ed()->pending_drop = index;
        ecs_editor_drop_asset(ed(), &camera, rig.options.width, rig.options.height);
        // The drop consumes its request whatever the outcome, leaving pending_drop at -1.
        EXPECT_EQ(ed()->pending_drop, -1);
        // The new entity is taken as the first selected one; with no selection or no
        // LocalTransform, the far point (1e9, 1e9, 1e9) comes back so every position check fails.
        const EcsEntity e = core()->selection.count ? core()->selection.ids[0] : 0;
        const LocalTransform* t = e ? (const LocalTransform*)ecs_get(rig.world, e, ECS_COMPONENT_REGISTER(rig.world, LocalTransform)) : nullptr;
        return t ? t->position : v3{1e9f, 1e9f, 1e9f};
    }
};

TEST_F(AssetDropTest, ThePointerRayGoesThroughThePixel) {
    f32 d[3];
    // The centre pixel must give the camera's forward, -Z here, and the top-left pixel a unit ray
    // leaning left and up, so screen y grows downward while world y grows up.
    ecs_editor_pointer_ray(d, &camera, rig.options.width * 0.5f, rig.options.height * 0.5f, (f32)rig.options.width,
                           (f32)rig.options.height);
    EXPECT_NEAR(d[0], 0.0f, 1e-4f);
    EXPECT_NEAR(d[1], 0.0f, 1e-4f);
    EXPECT_NEAR(d[2], -1.0f, 1e-4f);
    ecs_editor_pointer_ray(d, &camera, 0.0f, 0.0f, (f32)rig.options.width, (f32)rig.options.height);
    EXPECT_LT(d[0], 0.0f);
    EXPECT_GT(d[1], 0.0f);
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 1e-4f);
}

TEST_F(AssetDropTest, ModelsLandOnTheGroundOrEightUnitsAhead) {
    const i32 model = entry("models/parts.kxa", "ModelBlobAsset");
    ASSERT_GE(model, 0);
    const v2 centre = {rig.options.width * 0.5f, rig.options.height * 0.5f};
    struct Case {
        v3 from, at, want;
    };
    // From (0,10,0) toward (0,0,-10) the ray falls at 45 degrees and meets y = 0 at z = -10; from
    // (0,1,0) toward z = -300 the point lies 8 along the ray instead, y = 1 - 8/300 and z about
    // -8.
    const Case cases[] = {
        {{0, 0, 10}, {0, 0, 0}, {0, 0, 2}},          // level: the sky, 8 ahead
        {{0, 10, 0}, {0, 0, -10}, {0, 0, -10}},      // the ground plane, 14 away
        {{0, 1, 0}, {0, 0, -300}, {0, 1.0f - 8.0f / 300.0f, -8}},  // the ground 300 away: 8 ahead
    };
    for (const Case& c : cases) {
        look(c.from, c.at);
        probe(centre);
        v3 p = drop(model);
        SCOPED_TRACE(testing::Message() << "from " << c.from.x << " " << c.from.y << " " << c.from.z);
        EXPECT_NEAR(p.x, c.want.x, 0.02f);
        EXPECT_NEAR(p.y, c.want.y, 0.02f);
        EXPECT_NEAR(p.z, c.want.z, 0.02f);
    }
}

TEST_F(AssetDropTest, AHitEntityTakesTheDropOnItsSurface) {
    const i32 model = entry("models/parts.kxa", "ModelBlobAsset");
    EcsEntity target = model_entity(v3{0, 0, 0});
    const v2 centre = {rig.options.width * 0.5f, rig.options.height * 0.5f};
    v3 surface;
    // The expected surface is what editor_picking_unproject derives from this same read-back, a
    // hit on target at depth 0.9; the drop must land on exactly that point.
    probe(centre, target, 0.9f);
    ASSERT_TRUE(editor_picking_unproject(&ed()->picking, &camera, rig.options.width, rig.options.height, &surface));
    v3 p = drop(model);
    EXPECT_NEAR(p.x, surface.x, 1e-3f);
    EXPECT_NEAR(p.y, surface.y, 1e-3f);
    EXPECT_NEAR(p.z, surface.z, 1e-3f);
}

TEST_F(AssetDropTest, OneModelDroppedTwiceHoldsOneReferenceAndMakesTwoEntities) {
    const i32 model = entry("models/parts.kxa", "ModelBlobAsset");
    const v2 centre = {rig.options.width * 0.5f, rig.options.height * 0.5f};
    // Reference count before any drop; the second drop of the same asset reuses the handle already
    // held in drop_list instead of adding a reference.
    const u32 refs = asset_get_entry(rig.assets, asset_get_handle_by_path(rig.assets, "models/parts.kxa"))->ref_count;
    probe(centre);
    drop(model);
    EcsEntity first = core()->selection.ids[0];
    probe(centre);
    drop(model);
    EcsEntity second = core()->selection.ids[0];
    EXPECT_NE(first, second);
    EXPECT_TRUE(ecs_entity_is_alive(rig.world, first));
    EXPECT_TRUE(ecs_entity_is_alive(rig.world, second));
    EXPECT_EQ(ed()->drop_list.count, 1u);
    EXPECT_EQ(asset_get_entry(rig.assets, *DYN_ARRAY_AT(AssetHandle, &ed()->drop_list, 0))->ref_count, refs + 1);
}

TEST_F(AssetDropTest, AnEntryBeyondTheIndexIsDroppedSilently) {
    // Index 1000 lies past every entry registered here; the request is still cleared and no handle
    // is kept.
    ed()->pending_drop = 1000;
    ecs_editor_drop_asset(ed(), &camera, rig.options.width, rig.options.height);
    EXPECT_EQ(ed()->pending_drop, -1);
    EXPECT_EQ(ed()->drop_list.count, 0u);
}

TEST_F(AssetDropTest, APrefabThatFailsToLoadIsReportedAndForgotten) {
    const i32 prefab = entry("prefabs/missing.kxa", "PrefabBlobAsset");
    ASSERT_GE(prefab, 0);
    probe(v2{10, 10});
    drop(prefab);
    ASSERT_NE(ed()->pending_spawn, 0u);
    // The missing prefab never loads, so stepping the spawn ends by clearing pending_spawn; its
    // handle stays in drop_list.
    rig.pump([&] { ecs_editor_drop_spawn_step(ed()); return ed()->pending_spawn == 0; });
    EXPECT_EQ(ed()->pending_spawn, 0u);
    EXPECT_EQ(ed()->drop_list.count, 1u);
}

}  // namespace
