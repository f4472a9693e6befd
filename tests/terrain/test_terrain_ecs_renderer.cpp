// The terrain module with a renderer on the GPU stand-in: the terrain renderer becomes the
// "terrain" render feature, the systems declare the renderer, built terrains are finalised for
// drawing in their frame, cameras are handed over once every terrain is ready, and destroying a
// terrain removes its chunk and releases the material the module made for it.
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/terrain/grass_system.h"
#include "rendering/renderer_test_support.h"

namespace {

struct TerrainEcsRenderer : RendererFixture {};

// A camera at the terrain's corner whose six planes accept every point.
Camera open_camera_for_terrain() {
    Camera c = {};
    c.pos = v3{0, 10, 0};
    c.far_plane = 1000;
    for (u32 i = 0; i < 6; ++i) c.frustum.planes[i][3] = 1.0f;
    return c;
}

void flat(void*, u32, f32* out, const TerrainHeightfield*) {
    for (u32 i = 0; i < 65; ++i) out[i] = (f32)(i % 5);
}

}  // namespace

TEST_F(TerrainEcsRenderer, TerrainsDrawThroughTheFeature) {
    for (u32 lanes : {1u, 2u, 4u}) {
        RendererState* r = init();  // one renderer per world
        EcsEntity terrain = 0, camera = 0;
        TerrainSystem* ts = nullptr;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ecs_resource_set(w, ecs_resource_register(w, "RendererState"), r);
                ecs_terrain_init(w);
                ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
                ASSERT_NE(ts, nullptr);
                EXPECT_NE(ts->feature, (RendererFeatureHandle)0);
                EXPECT_EQ(renderer_feature_user_data(r, ts->feature), ts);
                GrassSystem* gs = (GrassSystem*)ecs_resource_get(w, ecs_resource_find(w, "GrassSystem"));
                ASSERT_NE(gs, nullptr);
                EXPECT_NE(gs->feature, (RendererFeatureHandle)0);
                EXPECT_EQ(renderer_feature_user_data(r, gs->feature), gs);
                camera = ecs_entity_new(w);
                Camera cam = open_camera_for_terrain();
                ecs_set(w, camera, ECS_COMPONENT_REGISTER(w, Camera), &cam);
                EXPECT_EQ(ts->camera_pending, 0u);
                EcsTerrainHeightfieldDesc d = {};
                d.size_x = d.size_z = 64;
                d.resolution = 65;
                d.generate = flat;
                d.collider = 1;
                terrain = ecs_terrain_create_heightfield(w, &d);
            }
            for (u32 f = 0; f < 2; ++f) {
                ecs_test_barrier();
                if (lane == 0) {
                    ecs_terrain_register_systems(w);
                    if (f == 0) {
                        // The systems that name the renderer declare it.
                        for (u32 i = 0; i < w->run_count; ++i) {
                            EcsSystem* s = ecs_system_at(w, ecs_run_list_at(w, i));
                            b32 names = 0;
                            for (i32 k = 0; k < s->singleton_count; ++k) names |= strcmp(s->singletons[k].name, "RendererState") == 0;
                            const b32 expected = strcmp(s->name, "resolve_terrain_refs_system") == 0 ||
                                                 strcmp(s->name, "terrain_job_finish_system") == 0 ||
                                                 strcmp(s->name, "terrain_build_finalize_system") == 0 ||
                                                 strcmp(s->name, "terrain_draw_system") == 0 ||
                                                 strcmp(s->name, "ecs_grass_setup_system") == 0 ||
                                                 strcmp(s->name, "ecs_grass_prepare_system") == 0;
                            EXPECT_EQ(names, expected) << s->name;
                        }
                    }
                }
                ecs_test_barrier();
                ecs_flush_dt(w, 0);
                if (lane == 0) {
                    SCOPED_TRACE(testing::Message() << lanes << " lanes, frame " << f);
                    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, terrain, ecs_terrain_component(w));
                    ASSERT_TRUE(t->built);
                    EXPECT_EQ(ecs_terrain_ready_entity(w, terrain), terrain);
                    EXPECT_TRUE(terrain_chunk_get(ts, (u32)t->chunk)->ready);
                    EXPECT_TRUE(ts->grid_ready);
                    // The draw system runs after the finish, leaves and finalisation of the same
                    // frame, so the camera is handed over in the frame the terrain is built.
                    EXPECT_EQ(ts->camera_pending, 1u);
                    EXPECT_EQ(ts->camera.pos.y, 10.0f);
                    ts->camera_pending = 0;
                    if (f == 1) {
                        const i32 chunk = t->chunk;
                        ecs_entity_delete(w, terrain);
                        EXPECT_EQ(ts->chunks[chunk], nullptr);
                    }
                }
            }
        });
    }
}

// A build given no material draws with a "terrain_static" material of the module's own, released
// with the terrain; a caller's material is handed to the chunk and left to the caller.
TEST_F(TerrainEcsRenderer, BuildsWithoutAMaterialOwnTheirs) {
    RendererState* r = init();
    const u32 materials_before = r->materials->slots.count;
    ecs_test_lanes(2, [&](EcsWorld* w, u32 lane) {
        EcsEntity own = 0, given = 0;
        u64 caller = 0;
        TerrainSystem* ts = nullptr;
        if (lane == 0) {
            ecs_resource_set(w, ecs_resource_register(w, "RendererState"), r);
            ecs_terrain_init(w);
            ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
            caller = ecs_terrain_static_material(r);
            ASSERT_GT(caller, 0xFFFFFFFFull);
            EXPECT_EQ(renderer_material_shader(r, caller)->buffer_view.count, 146u);
            EcsTerrainHeightfieldDesc d = {};
            d.size_x = d.size_z = 64;
            d.resolution = 65;
            d.generate = flat;
            own = ecs_terrain_create_heightfield(w, &d);
            d.material = caller;
            given = ecs_terrain_create_heightfield(w, &d);
        }
        ecs_test_barrier();
        if (lane == 0) ecs_terrain_register_systems(w);
        ecs_test_barrier();
        ecs_flush_dt(w, 0);
        if (lane != 0) return;
        const EcsTerrain* a = (const EcsTerrain*)ecs_get(w, own, ecs_terrain_component(w));
        const EcsTerrain* b = (const EcsTerrain*)ecs_get(w, given, ecs_terrain_component(w));
        ASSERT_TRUE(a->built && b->built);
        const u64 made = a->material;
        ASSERT_GT(made, 0xFFFFFFFFull);
        EXPECT_NE(made, caller);
        EXPECT_EQ(a->owns_material, 1u);
        EXPECT_EQ(renderer_material_shader(r, made)->mat.properties.count, 13u);
        EXPECT_EQ(terrain_chunk_get(ts, (u32)a->chunk)->material, made);
        EXPECT_EQ((u64)b->material, caller);
        EXPECT_EQ(b->owns_material, 0u);
        EXPECT_EQ(terrain_chunk_get(ts, (u32)b->chunk)->material, caller);
        EXPECT_EQ(r->materials->slots.count, materials_before + 2);

        ecs_entity_delete(w, own);
        EXPECT_EQ(renderer_material_shader(r, made), nullptr);
        ecs_entity_delete(w, given);
        EXPECT_NE(renderer_material_shader(r, caller), nullptr);
        renderer_release_material(r, caller);
        EXPECT_EQ(r->materials->slots.count, materials_before);
    });
}
