// Dropping onto a terrain: the nearer of the terrain and the entity under the pointer takes the
// drop, a terrain alone takes it wherever the ground plane would not, and the drop's log line
// names the surface and the point.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "editor/ecs_editor_viewport_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/editor/editor_log_capture.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/hash.h"

namespace {

struct AssetDropTerrainTest : ViewportRig {
    Arena* terrain_arena = nullptr;
    Allocator terrain_alloc = {};
    std::vector<u16> flat = std::vector<u16>(65 * 65, 0);  // kept alive for the chunks

    void SetUp() override {
        ViewportRig::SetUp();
        terrain_arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&terrain_alloc, terrain_arena);
    }
    void TearDown() override {
        ViewportRig::TearDown();
        arena_destroy(terrain_arena);
    }
    EcsEditor* ed() { return rig.editor; }
    // A flat 64 x 64 terrain at height `y` around (0, -32), published as the world's terrain.
    void terrain_at(f32 y) {
        TerrainSystemDesc td = {};
        TerrainSystem* s = terrain_system_create(&terrain_alloc, &td);
        ASSERT_NE(s, nullptr);
        TerrainChunkDesc d = {};
        d.heights = flat.data();
        d.resolution = 65;
        d.size_x = d.size_z = 64.0f;
        d.height_scale = 100.0f;
        d.origin_x = -32.0f;
        d.origin_z = -64.0f;
        d.base_height = y;
        terrain_chunk_create(s, nullptr, &d);
        i32 id = ecs_resource_find(rig.world, "TerrainSystem");
        if (!id) id = ecs_resource_register(rig.world, "TerrainSystem");
        ecs_resource_set(rig.world, id, s);
    }
    i32 entry(const char* path, const char* type) {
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
    void probe(v2 pointer, EcsEntity hit = 0, f32 depth = 0.0f) {
        ed()->picking.result_pointer = pointer;
        ed()->picking.result_entity = hit;
        ed()->picking.result_depth = depth;
    }
    v3 drop(i32 index) {
        ed()->pending_drop = index;
        ecs_editor_drop_asset(ed(), &camera, rig.options.width, rig.options.height);
        const EcsEntity e = core()->selection.count ? core()->selection.ids[0] : 0;
        const LocalTransform* t = e ? (const LocalTransform*)ecs_get(rig.world, e, ECS_COMPONENT_REGISTER(rig.world, LocalTransform)) : nullptr;
        return t ? t->position : v3{1e9f, 1e9f, 1e9f};
    }
    // The editor's captured lines that begin with `prefix`, with their levels.
    std::vector<std::pair<std::string, u32>> lines_with(const std::string& prefix) {
        std::vector<std::pair<std::string, u32>> out;
        EditorLogCapture* c = ed()->console.capture;
        editor_log_capture_drain(c);
        for (u64 i = c->tail; i < c->head; ++i) {
            EditorLogLine l;
            if (!editor_log_capture_get(c, i, &l)) continue;
            std::string m(l.message, l.message_length);
            if (m.rfind(prefix, 0) == 0) out.push_back({m, l.level});
        }
        return out;
    }
};

// Looking down at 45 degrees from (0, 10, 0), with an entity's surface under the pointer: the
// terrain takes the drop only when it lies nearer than that surface.
TEST_F(AssetDropTerrainTest, TheNearerOfTerrainAndEntityTakesTheDrop) {
    const i32 model = entry("models/parts.kxa", "ModelBlobAsset");
    ASSERT_GE(model, 0);
    camera.pos = v3{0, 10, 0};
    camera_look_at(&camera, v3{0, 0, -10});
    camera_update(&camera, rig.options.width, rig.options.height);
    const v2 centre = {rig.options.width * 0.5f, rig.options.height * 0.5f};
    const EcsEntity target = model_entity(v3{0, 0, -10});
    probe(centre, target, 0.03f);  // reversed depth: about 10 units away
    v3 surface;
    ASSERT_TRUE(editor_picking_unproject(&ed()->picking, &camera, rig.options.width, rig.options.height, &surface));
    const f32 reach = v3_length(v3{surface.x - camera.pos.x, surface.y - camera.pos.y, surface.z - camera.pos.z});
    ASSERT_GT(reach, 5.0f);
    ASSERT_LT(reach, 40.0f);
    // Along the ray (0, -1, -1) / sqrt 2 a plane at height y lies (10 - y) sqrt 2 away.
    struct Case {
        f32 distance;  // of the terrain along the ray, from the entity's surface
        const char* label;
    };
    const Case cases[] = {{3.0f, "entity"}, {-3.0f, "terrain"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const f32 at = reach + c.distance;
        const f32 y = 10.0f - at / sqrtf(2.0f);
        terrain_at(y);
        probe(centre, target, 0.03f);  // reversed depth: about 10 units away
        v3 p = drop(model);
        const v3 want = c.distance > 0.0f ? surface : v3{0.0f, y, -(10.0f - y)};
        EXPECT_NEAR(p.x, want.x, 1e-2f);
        EXPECT_NEAR(p.y, want.y, 1e-2f);
        EXPECT_NEAR(p.z, want.z, 1e-2f);
        auto lines = lines_with("asset drop: parts on ");
        ASSERT_FALSE(lines.empty());
        const std::string& last = lines.back().first;
        char label[32] = {};
        f32 x = 0, ly = 0, z = 0;
        ASSERT_EQ(sscanf(last.c_str(), "asset drop: parts on %31[a-z] at %f %f %f", label, &x, &ly, &z), 4) << last;
        EXPECT_EQ(std::string(label), c.label) << last;
        EXPECT_NEAR(x, p.x, 1e-2f);
        EXPECT_NEAR(ly, p.y, 1e-2f);
        EXPECT_NEAR(z, p.z, 1e-2f);
        EXPECT_EQ(lines.back().second, (u32)LogLevel::LOG_INFO);
    }
}

// Over the sky with no entity hit, a terrain beyond the ground plane's 200 units still takes the
// drop (it reaches 10000), where without it the asset would land 8 units ahead.
TEST_F(AssetDropTerrainTest, ATerrainAloneReachesFarther) {
    const i32 model = entry("models/parts.kxa", "ModelBlobAsset");
    camera.pos = v3{0, 300, 0};
    camera_look_at(&camera, v3{0, 0, -30});
    camera_update(&camera, rig.options.width, rig.options.height);
    const v2 centre = {rig.options.width * 0.5f, rig.options.height * 0.5f};
    probe(centre);
    v3 ahead = drop(model);
    EXPECT_GT(ahead.y, 290.0f);  // no terrain: 8 units ahead
    terrain_at(0.0f);
    probe(centre);
    v3 p = drop(model);
    EXPECT_NEAR(p.y, 0.0f, 0.05f);
    EXPECT_NEAR(p.z, -30.0f, 0.1f);
    EXPECT_EQ(lines_with("asset drop: parts on terrain at ").size(), 1u);
}

// A prefab whose load fails is reported at ERROR, word for word.
TEST_F(AssetDropTerrainTest, APrefabThatFailsToLoadIsAnError) {
    const i32 prefab = entry("prefabs/missing.kxa", "PrefabBlobAsset");
    ASSERT_GE(prefab, 0);
    probe(v2{10, 10});
    drop(prefab);
    ASSERT_NE(ed()->pending_spawn, 0u);
    rig.pump([&] { ecs_editor_drop_spawn_step(ed()); return ed()->pending_spawn == 0; });
    auto lines = lines_with("asset drop: the prefab failed to load");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "asset drop: the prefab failed to load");
    EXPECT_EQ(lines[0].second, (u32)LogLevel::LOG_ERROR);
    EXPECT_EQ(lines_with("asset drop: missing on ").size(), 1u);
}

}  // namespace
