// Scene terrains: an entity with an `EcsTerrainRef` to a cooked terrain (built in memory and added
// to the asset system) and a `WorldTransform` becomes a terrain once its asset is ready, on 1, 2
// and 4 lanes; the grid warning, the collider, a failed asset and a refused heightmap, and the
// material a scene terrain draws with.
#include <string.h>

#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/physics/physics_ray.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "lib/hash.h"
#include "rendering/renderer_test_support.h"
#include "terrain/terrain_asset_support.h"

namespace {

// Checks that a scene entity holding an `EcsTerrainRef` and a `WorldTransform` is turned by the
// terrain systems into a built terrain once its cooked asset is ready, with every heightmap 33 by
// 33 samples (`kRes`). `scene_frames` drives each test. On lane 0 it sets the resources,
// initialises the module and makes one entity per `SceneTerrain`. It then runs the frames,
// registering the systems between two barriers, flushing, and calling the check on lane 0 with the
// frame index. The cases vary the lane count, the asset state (ready, loading, failed, a short
// heightmap), whether a renderer is given and whether a GPU device exists.
enum { kRes = 33 };

typedef TerrainTestAssets SceneAssets;

std::vector<u8> heights_bytes(u32 res) { return terrain_test_heights(res); }

// Aggregate-initialised in field order: asset, grid_dim, lod_levels, collider, position. For
// example `{terrain, 32, 6, 0, {100, 3, 0}}` asks for grid 32, 6 LOD levels and no collider at x
// 100, y 3. `entity` stays 0 until `scene_frames` creates it on lane 0, so checks must read it
// only inside the callback or after the run.
struct SceneTerrain {
    AssetHandle asset;
    u32 grid_dim, lod_levels;
    b32 collider;
    v3 position;
    EcsEntity entity = 0;
};

// Makes the entities on lane 0, then runs `frames` frames with the terrain systems.
void scene_frames(u32 lanes, u32 frames, AssetSystem* assets, std::vector<SceneTerrain>& terrains,
                  const std::function<void(EcsWorld*, u32)>& check, RendererState* renderer = nullptr) {
    // `terrains` is captured by reference, so the entities written on lane 0 are visible to the
    // caller's check and to the test after the run.
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            i32 id = ecs_resource_register(w, "AssetSystem");
            ecs_resource_set(w, id, assets);
            if (renderer) ecs_resource_set(w, ecs_resource_register(w, "RendererState"), renderer);
            ecs_terrain_init(w);
            const EcsComponentId ref_id = ECS_COMPONENT_REGISTER(w, EcsTerrainRef);
            const EcsComponentId transform_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
            for (SceneTerrain& t : terrains) {
                t.entity = ecs_entity_new(w);
                EcsTerrainRef ref = {};
                ref.terrain.handle = t.asset;
                // The reference must carry the asset's typehash, the 32-bit FNV-1a of the type
                // name, alongside the handle.
                ref.terrain.typehash = fnv1a32_cstr("TerrainBlobAsset");
                ref.grid_dim = t.grid_dim;
                ref.lod_levels = t.lod_levels;
                ref.collider = t.collider;
                ecs_set(w, t.entity, ref_id, &ref);
                // Identity rotation (w = 1) and unit scale. This lets the heightfield's
                // origin_x/origin_z and base be compared directly with position x, z and y.
                WorldTransform tr = {t.position, quat{0, 0, 0, 1}, v3{1, 1, 1}};
                ecs_set(w, t.entity, transform_id, &tr);
            }
        }
        // The systems are registered again each frame. The two barriers keep the other lanes from
        // flushing while lane 0 registers, and the check runs only on lane 0 after its flush.
        for (u32 f = 0; f < frames; ++f) {
            ecs_test_barrier();
            if (lane == 0) ecs_terrain_register_systems(w);
            ecs_test_barrier();
            ecs_flush_dt(w, 0);
            if (lane == 0) check(w, f);
        }
    });
}

// Counts terrain-category messages that start with the grid warning. 23 is the length of
// "EcsTerrainRef grid_dim=", so only the prefix is matched, whatever the values.
u32 warnings(const LogCapture& log) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i)
        n += strncmp(log.messages[i], "EcsTerrainRef grid_dim=", 23) == 0 && strcmp(log.categories[i], "terrain") == 0;
    return n;
}

}  // namespace

TEST(TerrainEcsScene, ReferencedTerrainsAreBuiltOnEveryLaneCount) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    SceneAssets a;
    const std::vector<u8> bytes = heights_bytes(kRes);
    const AssetHandle hm = a.texture("/hm", bytes, kRes);
    const AssetHandle terrain = a.terrain("/terrain", hm);
    for (u32 lanes : {1u, 2u, 4u}) {
        // The first terrain has grid 0/0 with a collider at (5, -2, 7); the second has 32/6
        // without one at (100, 3, 0). Both share one asset, so only the transform and flags
        // differ.
        std::vector<SceneTerrain> terrains = {{terrain, 0, 0, 1, {5, -2, 7}}, {terrain, 32, 6, 0, {100, 3, 0}}};
        LogCapture log;
        scene_frames(lanes, 2, a.assets, terrains, [&](EcsWorld* w, u32) {
            SCOPED_TRACE(testing::Message() << lanes << " lanes");
            TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
            for (const SceneTerrain& t : terrains) {
                const EcsTerrain* c = (const EcsTerrain*)ecs_get(w, t.entity, ecs_terrain_component(w));
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->built, 1u);
                EXPECT_EQ(c->collidable, t.collider);
                // On this path the ready entity is reported only for terrains built with a
                // collider; the others give 0.
                EXPECT_EQ(ecs_terrain_ready_entity(w, t.entity), t.collider ? t.entity : 0);
                ASSERT_GE(c->chunk, 0);
                EXPECT_TRUE(terrain_chunk_get(ts, (u32)c->chunk)->ready);
                const TerrainHeightfield* v = ecs_terrain_heightfield(w, t.entity);
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->res, (u32)kRes);
                EXPECT_EQ(v->origin_x, t.position.x);
                EXPECT_EQ(v->origin_z, t.position.z);
                EXPECT_EQ(v->base, t.position.y);
                EXPECT_EQ(v->size_x, 64.0f);
                EXPECT_EQ(v->height_scale, 50.0f);
                EXPECT_EQ(memcmp(v->heights, bytes.data(), bytes.size()), 0);
                // A collider terrain keeps an arena for its collider data; one without a collider
                // has none.
                EXPECT_EQ(c->arena != nullptr, t.collider);
                const ColliderBody* body = (const ColliderBody*)ecs_get(w, t.entity, ECS_COMPONENT_REGISTER(w, ColliderBody));
                EXPECT_EQ(body != nullptr, t.collider);
                if (!body) continue;
                EXPECT_TRUE(ecs_has(w, t.entity, ECS_COMPONENT_REGISTER(w, StaticBody)));
                EXPECT_EQ(body->pos.y, t.position.y + 50.0f * 0.50001526f);
                EXPECT_EQ(body->filter.category, 0u);
                EXPECT_EQ(body->filter.mask, 0u);
                for (u32 k = 0; k < (u32)(kRes * kRes); ++k)
                    ASSERT_EQ(body->collider.terrain.heights[k], (i16)((v->heights[k] >> 1) - 16384)) << k;
            }
        });
        EXPECT_EQ(warnings(log), 0u);  // 0/0 and 32/6 are the defaults
    }
}

TEST(TerrainEcsScene, OtherGridSettingsWarnOncePerEntity) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    SceneAssets a;
    const AssetHandle terrain = a.terrain("/terrain", a.texture("/hm", heights_bytes(kRes), kRes));
    // grid_dim 64 differs from the default 32, so the warning must fire. Two lanes and three
    // frames still have to log it only once for the entity.
    std::vector<SceneTerrain> terrains = {{terrain, 64, 0, 0, {0, 0, 0}}};
    LogCapture log;
    scene_frames(2, 3, a.assets, terrains, [&](EcsWorld* w, u32) { EXPECT_TRUE(ecs_terrain_is_ready(w, terrains[0].entity)); });
    EXPECT_EQ(warnings(log), 1u);
    EXPECT_TRUE(log.has("terrain", "EcsTerrainRef grid_dim=64/lod_levels=0 differ from TerrainSystem defaults 32/6; using defaults"));
}

// A failed asset and a heightmap too short for its width: one ERROR each, an EcsTerrain with chunk
// -1 and built 0, and no further attempt in later frames.
TEST(TerrainEcsScene, FailedAssetsAndRefusedChunksAreNotRetried) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    SceneAssets a;
    const AssetHandle failed = a.terrain("/failed", a.texture("/hm", heights_bytes(kRes), kRes));
    // The state is forced to failed after the asset is added, so the resolve system sees a failed
    // load rather than a ready one.
    asset_get_entry(a.assets, failed)->state = ASSET_STATE_FAILED;
    std::vector<u8> short_bytes = heights_bytes(kRes);
    // Two bytes are dropped from the 33-wide texture's data, so its heightmap is too short and the
    // chunk is refused.
    short_bytes.resize(short_bytes.size() - 2);
    const AssetHandle refused = a.terrain("/refused", a.texture("/short", short_bytes, kRes));
    std::vector<SceneTerrain> terrains = {{failed, 0, 0, 1, {0, 0, 0}}, {refused, 0, 0, 1, {0, 0, 0}}};
    LogCapture log;
    scene_frames(2, 3, a.assets, terrains, [&](EcsWorld* w, u32) {
        for (const SceneTerrain& t : terrains) {
            const EcsTerrain* c = (const EcsTerrain*)ecs_get(w, t.entity, ecs_terrain_component(w));
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->chunk, -1);
            EXPECT_EQ(c->built, 0u);
            EXPECT_FALSE(ecs_terrain_is_ready(w, t.entity));
            EXPECT_EQ(ecs_terrain_heightfield(w, t.entity), nullptr);
            EXPECT_FALSE(ecs_has(w, t.entity, ECS_COMPONENT_REGISTER(w, ColliderBody)));
        }
    });
    u32 errors = 0;
    // Every terrain or rendering log line is counted, not just errors. Two therefore also proves
    // that nothing else was logged in those categories over three frames.
    for (u32 i = 0; i < log.count; ++i) errors += strcmp(log.categories[i], "terrain") == 0 || strcmp(log.categories[i], "rendering") == 0;
    EXPECT_EQ(errors, 2u);
    // The asset added as "/failed" is reported under the path 'cooked/failed'.
    EXPECT_TRUE(log.has("terrain", "resolve_terrain_refs_system: the terrain asset 'cooked/failed' failed to load; the terrain stays unbuilt"));
}

// Until the reference has its asset handle, and while the asset is not ready, nothing happens.
TEST(TerrainEcsScene, UnresolvedReferencesWait) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    SceneAssets a;
    const AssetHandle terrain = a.terrain("/terrain", a.texture("/hm", heights_bytes(kRes), kRes));
    asset_get_entry(a.assets, terrain)->state = ASSET_STATE_LOADING;
    // Handle 0 is a reference that has no asset yet; the second entity's asset is still loading.
    std::vector<SceneTerrain> terrains = {{0, 0, 0, 1, {0, 0, 0}}, {terrain, 0, 0, 1, {0, 0, 0}}};
    scene_frames(1, 2, a.assets, terrains, [&](EcsWorld* w, u32 frame) {
        EXPECT_FALSE(ecs_has(w, terrains[0].entity, ecs_terrain_component(w))) << frame;
        EXPECT_EQ(ecs_has(w, terrains[1].entity, ecs_terrain_component(w)), frame == 1 ? 1 : 0) << frame;
        EXPECT_EQ(ecs_terrain_is_ready(w, terrains[1].entity), frame == 1 ? 1u : 0u) << frame;
        // Setting the asset ready after frame 0's check makes frame 1 the first frame that can see
        // it. The expectations above require the terrain to be built within that same frame.
        if (frame == 0) asset_get_entry(a.assets, terrain)->state = ASSET_STATE_READY;
    });
}

// With a renderer, a scene terrain's chunk draws with a "terrain_static" material the terrain owns
// and releases when it goes; a refused chunk keeps no material.
struct TerrainEcsSceneRenderer : RendererFixture {};

TEST_F(TerrainEcsSceneRenderer, SceneTerrainsOwnTheirMaterial) {
    RendererState* r = init();
    // Taken before anything is built, so the count after deletion shows that the owned material
    // was released.
    const u32 materials_before = r->materials->slots.count;
    SceneAssets a;
    const AssetHandle terrain = a.terrain("/terrain", a.texture("/hm", heights_bytes(kRes), kRes));
    std::vector<u8> short_bytes = heights_bytes(kRes);
    short_bytes.resize(short_bytes.size() - 2);
    const AssetHandle refused = a.terrain("/refused", a.texture("/short", short_bytes, kRes));
    std::vector<SceneTerrain> terrains = {{terrain, 0, 0, 0, {0, 0, 0}}, {refused, 0, 0, 0, {0, 0, 0}}};
    LogCapture log;
    // One lane and one frame, with the renderer passed in so that the module creates its materials
    // through `r`.
    scene_frames(
        1, 1, a.assets, terrains,
        [&](EcsWorld* w, u32) {
            TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
            const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, terrains[0].entity, ecs_terrain_component(w));
            ASSERT_TRUE(t && t->built);
            const u64 material = t->material;
            EXPECT_EQ(t->owns_material, 1u);
            ASSERT_NE(renderer_material_shader(r, material), nullptr);
            EXPECT_EQ(renderer_material_shader(r, material)->buffer_view.count, 146u);
            EXPECT_EQ(terrain_chunk_get(ts, (u32)t->chunk)->material, material);
            const EcsTerrain* u = (const EcsTerrain*)ecs_get(w, terrains[1].entity, ecs_terrain_component(w));
            ASSERT_NE(u, nullptr);
            // The refused chunk is left with material 0.
            EXPECT_EQ((u64)u->material, 0u);
            EXPECT_EQ(r->materials->slots.count, materials_before + 1);  // the refused chunk's went back
            ecs_entity_delete(w, terrains[0].entity);
            EXPECT_EQ(renderer_material_shader(r, material), nullptr);
            EXPECT_EQ(r->materials->slots.count, materials_before);
        },
        r);
}

// A headless run (no GPU device): the terrain and grass renderers still exist on the CPU side, a
// scene terrain resolves into its heightfield and collider, physics reads its heights, and no GPU
// object is made (the calls would find no device).
TEST(TerrainEcsScene, HeadlessWorldsResolveSceneTerrainsWithoutTheGpu) {
    {
        // The capture is scoped so that the failed device creation's log lines are swallowed here
        // and not seen by later checks.
        LogCapture quiet;
        gpu_test_main_lane();
        d3d12_shim_reset();
        // The shim makes the first D3D12CreateDevice call return E_FAIL, so gpu_init ends with no
        // device. The assertion below relies on this.
        d3d12_shim_fail_call("D3D12CreateDevice", 1, E_FAIL);
        GpuInitDesc d = gpu_test_desc();
        gpu_init(&d);
    }
    ASSERT_EQ(gpu_device(), nullptr);
    SceneAssets a;
    const std::vector<u8> bytes = heights_bytes(kRes);
    const AssetHandle terrain = a.terrain("/terrain", a.texture("/hm", bytes, kRes));
    for (u32 lanes : {1u, 2u}) {
        std::vector<SceneTerrain> terrains = {{terrain, 0, 0, 1, {5, -2, 7}}};
        scene_frames(lanes, 2, a.assets, terrains, [&](EcsWorld* w, u32 frame) {
            SCOPED_TRACE(testing::Message() << lanes << " lanes, frame " << frame);
            TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
            GrassSystem* gs = (GrassSystem*)ecs_resource_get(w, ecs_resource_find(w, "GrassSystem"));
            ASSERT_NE(ts, nullptr);
            ASSERT_NE(gs, nullptr);
            // With no device, no render feature is registered and the draw stream has no buffer.
            EXPECT_EQ(ts->feature, (RendererFeatureHandle)0);
            EXPECT_EQ(gpu_stream_buffer_handle(&ts->draw_stream), (GpuBuffer)0);
            EXPECT_EQ(gs->default_height.gen, 0u);
            const SceneTerrain& t = terrains[0];
            EXPECT_EQ(ecs_terrain_ready_entity(w, t.entity), t.entity);
            const EcsTerrain* c = (const EcsTerrain*)ecs_get(w, t.entity, ecs_terrain_component(w));
            ASSERT_NE(c, nullptr);
            ASSERT_GE(c->chunk, 0);
            const u64 material = c->material;
            EXPECT_EQ(material, 0u);  // no renderer, no material
            // The chunk is finalised on the CPU side only: bounds and errors, no GPU objects, no grid.
            const TerrainChunk* chunk = terrain_chunk_get(ts, (u32)c->chunk);
            EXPECT_TRUE(chunk->ready);
            // Level errors are still computed on the CPU, so the first is positive even without
            // GPU objects.
            EXPECT_GT(chunk->level_error[0], 0.0f);
            EXPECT_EQ(chunk->node_buffer, (GpuBuffer)0);
            EXPECT_EQ(chunk->heightmap_texture.gen, 0u);
            EXPECT_FALSE(ts->grid_ready);
            EXPECT_FALSE(terrain_system_ready(ts));  // so nothing is selected, drawn or scattered
            EXPECT_EQ(ts->draw_count, 0u);
            EXPECT_FALSE(ecs_has(w, t.entity, ECS_COMPONENT_REGISTER(w, EcsGrass)));

            const TerrainHeightfield* v = ecs_terrain_heightfield(w, t.entity);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(memcmp(v->heights, bytes.data(), bytes.size()), 0);
            const ColliderBody* body = (const ColliderBody*)ecs_get(w, t.entity, ECS_COMPONENT_REGISTER(w, ColliderBody));
            ASSERT_NE(body, nullptr);
            // The tolerance is one height step (height_scale / 32767) plus 1%, the precision of
            // the collider's quantised heights.
            const f32 step = v->height_scale / 32767.0f * 1.01f;
            for (u32 k = 0; k < 16; ++k) {
                // The 16 rays fall in a 4 by 4 grid of cells at offsets 0.37 and 0.61 inside each
                // cell. For example k = 5 lands at x = origin_x + 1.37 / 4 × size_x and z =
                // origin_z + 1.61 / 4 × size_z.
                const f32 x = v->origin_x + ((f32)(k % 4) + 0.37f) / 4.0f * v->size_x;
                const f32 z = v->origin_z + ((f32)(k / 4) + 0.61f) / 4.0f * v->size_z;
                const v3 start = {x, 200.0f, z}, end = {x, -200.0f, z};
                PhysicsRayHit hit = {};
                ASSERT_TRUE(physics_ray_vs_collider(&start, &end, &body->collider, &body->pos, &body->rot, body->scale, &hit)) << k;
                EXPECT_NEAR(hit.point.y, terrain_height_at(v, x, z), step) << k;
                f32 tr = 0.0f;
                // The system raycast returns the distance travelled straight down from y = 200. So
                // 200 minus that distance is the hit height, held to a tighter 0.01 than the
                // collider.
                ASSERT_TRUE(terrain_system_raycast(ts, start, v3{0, -1, 0}, 400.0f, &tr)) << k;
                EXPECT_NEAR(200.0f - tr, terrain_height_at(v, x, z), 0.01f) << k;
            }
        });
    }
}
