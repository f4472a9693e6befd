// The grass module on a real ECS world: scene terrains whose cooked terrain (written with the blob
// builder and added from memory) lists grass types get one grass field with a kind per level of
// detail, on 1, 2 and 4 lanes, without a renderer and with one on the GPU stand-in; the settings
// and quality scales of the build; terrains without grass; the destroy hook and the density maps a
// field owns; albedo paths the asset system refuses; wrongly typed references.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "rendering/model_test_support.h"
#include "rendering/renderer_test_support.h"
#include "terrain/terrain_asset_support.h"
#include "test_support.h"

namespace grass_ecs_test {

enum { kRes = 33 };

// A 2 x 2 image in an encoded format the texture decoder reads (binary PPM).
std::vector<u8> ppm(u8 value) {
    const char head[] = "P6\n2 2\n255\n";
    std::vector<u8> b(head, head + sizeof head - 1);
    for (u32 i = 0; i < 12; ++i) b.push_back(value);
    return b;
}

// The cooked assets every test shares: a heightmap, albedo and density textures, a model whose
// first submesh names a material, a model whose submesh names none and a model without meshes.
// Paths stay unique across tests (one asset system for the binary: it holds OS objects).
struct GrassAssets {
    TerrainTestAssets a;
    AssetHandle heightmap = 0, material = 0;
    Allocator heap = {};
    GrassAssets() {
        heightmap = a.texture("/ge/hm", terrain_test_heights(kRes), kRes);
        a.texture("/ge/albedo", ppm(200), 2);
        a.texture("/ge/density", ppm(128), 2);
        material = a.material("/ge/tuft_mat");
        TestModelDesc with_material;
        with_material.meshes = {TestMeshDesc{{TestSubmeshDesc{0, "/ge/tuft_mat"}}}};
        model("/ge/tuft", with_material);
        TestModelDesc bare;
        bare.meshes = {TestMeshDesc{{TestSubmeshDesc{0}}}};
        model("/ge/bare", bare);
        model("/ge/empty", TestModelDesc{});
    }
    void model(const char* path, const TestModelDesc& d) {
        std::vector<u8> bytes = test_model_blob(d, &a.assets->heap);
        a.add(path, bytes.data(), (u32)bytes.size(), "ModelBlobAsset");
    }
    AssetHandle terrain(const TerrainTestTerrain& t) {
        static u32 next = 0;
        TerrainTestTerrain copy = t;
        copy.heightmap = heightmap;
        return a.grass_terrain("/ge/terrain" + std::to_string(next++), copy);
    }
    const void* blob(const char* path) { return asset_get_blob(a.assets, asset_get_handle_by_path(a.assets, path)); }
};

GrassAssets& assets() {
    static GrassAssets* shared = new GrassAssets();
    return *shared;
}

// The submesh the fixtures' models hold: box (-1, -2, -3)..(1, 2, 3).
const TestEncoded& tuft_submesh() { return test_model_submeshes()[0]; }

EcsEntity spawn_terrain(EcsWorld* w, AssetHandle asset, v3 position) {
    const EcsEntity e = ecs_entity_new(w);
    EcsTerrainRef ref = {};
    ref.terrain.handle = asset;
    ref.terrain.typehash = fnv1a32_cstr("TerrainBlobAsset");
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsTerrainRef), &ref);
    WorldTransform tr = {position, quat{0, 0, 0, 1}, v3{1, 1, 1}};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &tr);
    return e;
}

// A camera at `pos` whose six planes accept every point.
EcsEntity spawn_camera(EcsWorld* w, v3 pos) {
    const EcsEntity e = ecs_entity_new(w);
    Camera c = {};
    c.pos = pos;
    c.far_plane = 1000;
    for (u32 i = 0; i < 6; ++i) c.frustum.planes[i][3] = 1.0f;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, Camera), &c);
    return e;
}

// Runs `frames` + 1 frames on `lanes` lanes: setup on lane 0 after ecs_terrain_init, then per frame
// the registration, a flush on every lane and, from the second frame on, check(world, frame - 1)
// on lane 0. The first frame makes the scene terrains (their `EcsTerrain` is applied at the end of
// its flush), so it has no grass yet; the grass systems see the terrains from the second frame.
void grass_frames(u32 lanes, u32 frames, const std::function<void(EcsWorld*)>& setup,
                  const std::function<void(EcsWorld*, u32)>& check, RendererState* renderer = nullptr) {
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets().a.assets);
            if (renderer) ecs_resource_set(w, ecs_resource_register(w, "RendererState"), renderer);
            ecs_terrain_init(w);
            setup(w);
        }
        for (u32 f = 0; f <= frames; ++f) {
            ecs_test_barrier();
            if (lane == 0) ecs_terrain_register_systems(w);
            ecs_test_barrier();
            ecs_flush_dt(w, 0);
            if (lane == 0 && f == 0) {
                GrassSystem* gs = (GrassSystem*)ecs_resource_get(w, ecs_resource_find(w, "GrassSystem"));
                EXPECT_EQ(gs->field_count, 0u);
            }
            if (lane == 0 && f > 0) check(w, f - 1);
        }
    });
}

GrassSystem* grass_of(EcsWorld* w) { return (GrassSystem*)ecs_resource_get(w, ecs_resource_find(w, "GrassSystem")); }
const EcsGrass* grass_row(EcsWorld* w, EcsEntity e) { return (const EcsGrass*)ecs_get(w, e, ecs_grass_component(w)); }

// A type with one model entry and a billboard behind it.
TerrainTestTerrain model_and_billboard() {
    TerrainTestTerrain t;
    TerrainTestGrassType g;
    g.albedo = "/ge/albedo";
    g.wind = 2.0f;
    TerrainTestLod near;
    near.model = "/ge/tuft";
    near.max_view = 40.0f;
    near.per_tile_max = 64;
    TerrainTestLod far;
    far.billboard = 1;
    far.min_view = 40.0f;
    far.max_view = 1000.0f;
    far.per_tile_max = 16;
    g.lods = {near, far};
    t.types = {g};
    return t;
}

bool texture_alive(GpuTexture t) {
    GpuTextureInfo info;
    return t.gen != 0 && gpu_get_texture_desc(t, &info);
}

TEST(GrassEcs, CookedGrassIsBuiltOnEveryLaneCount) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    const AssetHandle terrain = assets().terrain(model_and_billboard());
    const MaterialBlobAsset* material = (const MaterialBlobAsset*)assets().blob("/ge/tuft_mat");
    ASSERT_NE(material, nullptr);
    for (u32 lanes : {1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        EcsEntity e = 0;
        grass_frames(
            lanes, 2,
            [&](EcsWorld* w) {
                e = spawn_terrain(w, terrain, v3{5, -2, 7});
                spawn_camera(w, v3{20, 5, 20});
            },
            [&](EcsWorld* w, u32 frame) {
                const EcsGrass* g = grass_row(w, e);
                ASSERT_NE(g, nullptr) << frame;
                EXPECT_EQ(g->terrain, e);
                EXPECT_EQ(g->field, 0);
                EXPECT_EQ(g->built, 1u);
                for (u8 b : g->reserved) EXPECT_EQ(b, 0);
                GrassSystem* gs = grass_of(w);
                ASSERT_EQ(gs->field_count, 1u);  // built once
                GrassField* f = grass_field_get(gs, 0);
                TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
                const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
                ASSERT_EQ(f->ring_count, 1u);
                EXPECT_EQ(f->rings[0].tile_size, 7.0f);
                EXPECT_EQ(f->rings[0].inner_radius, 0.0f);
                EXPECT_EQ(f->rings[0].outer_radius, 300.0f);  // the billboard's 1000, cut to the view distance
                EXPECT_EQ(f->desc.bounds_min.x, 5.0f);
                EXPECT_EQ(f->desc.bounds_min.y, -2.0f);
                EXPECT_EQ(f->desc.bounds_min.z, 7.0f);
                EXPECT_EQ(f->desc.bounds_max.x, 69.0f);
                EXPECT_EQ(f->desc.bounds_max.y, 48.0f);
                EXPECT_EQ(f->desc.bounds_max.z, 39.0f);
                EXPECT_EQ(f->desc.height_scale, 50.0f);
                EXPECT_EQ(f->desc.cull_min_y, -2.0f);
                EXPECT_EQ(f->desc.cull_max_y, 50.0f);
                EXPECT_EQ(gpu_texture_bits(f->desc.heightmap), gpu_texture_bits(terrain_chunk_heightmap_texture(ts, (u32)t->chunk)));
                EXPECT_NE(f->desc.heightmap.gen, 0u);
                ASSERT_EQ(f->mesh_kind_capacity, 2u);
                ASSERT_EQ(f->mesh_kind_count, 2u);
                const GrassMeshKind& model = f->mesh_kinds[0];
                const GrassMeshKind& board = f->mesh_kinds[1];
                EXPECT_EQ(model.index_count, (u32)tuft_submesh().stored.size());
                EXPECT_EQ(model.far_lod, 0u);
                EXPECT_EQ(model.material_asset, material);
                EXPECT_EQ(model.min_view_distance, 0.0f);
                EXPECT_EQ(model.max_view_distance, 40.0f);
                EXPECT_EQ(model.instances_per_tile_max, 64u);
                EXPECT_EQ(model.instances_per_tile_min, 16u);
                EXPECT_NE(model.albedo_texture.gen, 0u);  // resident: loaded at once
                // No clumping, cull margin 0, the default scale range, the type's colours.
                EXPECT_EQ(model.clump_scale, 0.0f);
                EXPECT_EQ(model.clump_pull, 0.0f);
                EXPECT_EQ(model.cull_margin, 0.0f);
                EXPECT_EQ(model.wind_response, 2.0f);
                EXPECT_EQ(model.scale_min, 0.8f);
                EXPECT_EQ(model.scale_max, 1.2f);
                EXPECT_EQ(model.tip_color.y, 0.8f);
                EXPECT_EQ(model.density_map.gen, 0u);
                // The billboard takes the model's submesh for its size and its material.
                EXPECT_EQ(board.far_lod, 1u);
                EXPECT_EQ(board.index_count, 12u);
                EXPECT_EQ(board.material_asset, material);
                EXPECT_EQ(board.min_view_distance, 40.0f);
                EXPECT_EQ(board.max_view_distance, 300.0f);
                EXPECT_EQ(board.pos_extent.x, 6.0f);
                EXPECT_EQ(board.pos_min.y, -2.0f);
                EXPECT_EQ(board.pos_extent.y, 4.0f);
                // The prepare system handed the camera over.
                EXPECT_EQ(gs->prepared, 1u);
                EXPECT_EQ(gs->renderer, nullptr);
                EXPECT_GT(f->visible_count, 0u);
                EXPECT_GT(model.tile_count, 0u);
                EXPECT_GT(model.instance_budget, 0u);
            });
    }
}

// The cooked settings and the quality scales, through ecs_grass_build_from_terrain on a terrain
// renderer with one raw-height chunk: one type, one or two entries.
TEST(GrassEcs, SettingsQualityAndBands) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    struct Case {
        const char* name;
        u32 quality;
        f32 tile, view, density;
        std::vector<TerrainTestLod> lods;
        f32 ring_tile, ring_outer;
        u32 kinds;
        f32 near, far;  // of the first kind
        u32 per_tile_max, per_tile_min;
        v3 extent;  // of the first kind; zero: not checked
    };
    TerrainTestLod m50;
    m50.model = "/ge/tuft";
    m50.min_view = 10;
    m50.max_view = 50;
    m50.per_tile_max = 64;
    m50.per_tile_min = 8;
    TerrainTestLod m1000 = m50;
    m1000.max_view = 1000;
    TerrainTestLod none = m50;
    none.per_tile_max = 0;
    none.per_tile_min = 0;
    TerrainTestLod hundred = m50;
    hundred.per_tile_max = 100;
    TerrainTestLod board;
    board.billboard = 1;
    board.max_view = 30;
    TerrainTestLod empty_band = m50;
    empty_band.min_view = 50;
    TerrainTestLod bare_model = m50;
    bare_model.model = "/ge/empty";
    const Case cases[] = {
        {"defaults, quality 2", 2, 0, 0, 0, {m50}, 7, 50, 1, 10, 50, 64, 8, {}},
        {"quality 0 halves the distances", 0, 0, 0, 0, {m50}, 7, 25, 1, 5, 25, 22, 3, {}},
        {"cut to the view distance", 2, 0, 0, 0, {m1000}, 7, 300, 1, 10, 300, 64, 8, {}},
        {"cut to the scaled view distance", 1, 0, 200, 0, {m1000}, 7, 150, 1, 7.5f, 150, 38, 5, {}},
        {"no instances become one", 2, 0, 0, 0, {none}, 7, 50, 1, 10, 50, 1, 0, {}},
        {"density scale 0.35", 2, 0, 0, 0.35f, {hundred}, 7, 50, 1, 10, 50, 35, 3, {}},
        {"tile size of the terrain", 2, 60, 0, 0, {m50}, 60, 60, 1, 10, 50, 64, 8, {}},
        {"first billboard: default size", 2, 0, 0, 0, {board}, 7, 30, 1, 0, 30, 1, 0, {0.8f, 1.5f, 0.8f}},
        {"model then billboard", 2, 0, 0, 0, {m50, board}, 7, 50, 2, 10, 50, 64, 8, {}},
        {"empty band: no kind, still counted", 2, 0, 0, 0, {empty_band, m50}, 7, 50, 1, 10, 50, 64, 8, {}},
        {"model without meshes adds nothing", 2, 0, 0, 0, {bare_model}, 7, 50, 0, 0, 0, 0, 0, {}},
    };
    Arena* arena = arena_create(KX_MB(256), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    TerrainSystemDesc tsd = {};
    TerrainSystem* ts = terrain_system_create(&alloc, &tsd);
    std::vector<u16> heights((size_t)kRes * kRes, 0);
    TerrainChunkDesc cd = {};
    cd.heights = heights.data();
    cd.resolution = kRes;
    cd.size_x = cd.size_z = 32;
    cd.height_scale = 10;
    const u32 chunk = terrain_chunk_create(ts, nullptr, &cd);
    terrain_system_build_leaves(ts, 0, terrain_system_pending_leaves(ts));
    terrain_system_finalize_chunks(ts, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrassSystem* gs = grass_system_create(&alloc, nullptr);
        grass_system_set_quality(gs, c.quality);
        TerrainTestTerrain t;
        t.grass_tile_size = c.tile;
        t.grass_view_distance = c.view;
        t.grass_density_scale = c.density;
        TerrainTestGrassType type;
        type.albedo = "/ge/albedo";
        type.lods = c.lods;
        t.types = {type};
        const TerrainBlobAsset* blob = (const TerrainBlobAsset*)asset_get_blob(assets().a.assets, assets().terrain(t));
        ASSERT_EQ(ecs_grass_build_from_terrain(ts, gs, assets().a.assets, blob, chunk), 0);
        GrassField* f = grass_field_get(gs, 0);
        EXPECT_EQ(f->rings[0].tile_size, c.ring_tile);
        EXPECT_EQ(f->rings[0].outer_radius, c.ring_outer);
        EXPECT_EQ(f->desc.mesh_kind_capacity, (u32)c.lods.size());
        ASSERT_EQ(f->mesh_kind_count, c.kinds);
        if (c.kinds == 0) continue;
        const GrassMeshKind& k = f->mesh_kinds[0];
        EXPECT_FLOAT_EQ(k.min_view_distance, c.near);
        EXPECT_FLOAT_EQ(k.max_view_distance, c.far);
        EXPECT_EQ(k.instances_per_tile_max, c.per_tile_max);
        EXPECT_EQ(k.instances_per_tile_min, c.per_tile_min);
        if (c.extent.x > 0) {
            EXPECT_FLOAT_EQ(k.pos_extent.x, c.extent.x);
            EXPECT_FLOAT_EQ(k.pos_extent.y, c.extent.y);
            EXPECT_FLOAT_EQ(k.pos_min.y, 0.0f);
            EXPECT_EQ(k.material_asset, nullptr);
        }
        if (c.kinds == 2) {
            EXPECT_EQ(f->mesh_kinds[1].far_lod, 1u);
        }
        grass_field_destroy(gs, 0);
    }
    // No grass types: no field.
    GrassSystem* gs = grass_system_create(&alloc, nullptr);
    const TerrainBlobAsset* bare = (const TerrainBlobAsset*)asset_get_blob(assets().a.assets, assets().terrain(TerrainTestTerrain{}));
    EXPECT_EQ(ecs_grass_build_from_terrain(ts, gs, assets().a.assets, bare, chunk), -1);
    EXPECT_EQ(gs->field_count, 0u);
    arena_destroy(arena);
}

// A terrain without grass types gets an EcsGrass with field -1 and is not looked at again, even
// once its asset lists types; a terrain whose asset failed gets no grass at all.
TEST(GrassEcs, TerrainsWithoutGrassAreLookedAtOnce) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    const AssetHandle bare = assets().terrain(TerrainTestTerrain{});
    const AssetHandle failed = assets().terrain(model_and_billboard());
    asset_get_entry(assets().a.assets, failed)->state = ASSET_STATE_FAILED;
    const TerrainBlobAsset* with = (const TerrainBlobAsset*)asset_get_blob(assets().a.assets, assets().terrain(model_and_billboard()));
    EcsEntity a = 0, b = 0, ok = 0;
    LogCapture log;
    grass_frames(
        2, 3,
        [&](EcsWorld* w) {
            a = spawn_terrain(w, bare, v3{0, 0, 0});
            b = spawn_terrain(w, failed, v3{100, 0, 0});
            ok = spawn_terrain(w, assets().terrain(model_and_billboard()), v3{200, 0, 0});
        },
        [&](EcsWorld* w, u32 frame) {
            const EcsGrass* g = grass_row(w, a);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->field, -1);
            EXPECT_EQ(g->built, 1u);
            EXPECT_EQ(grass_row(w, b), nullptr);
            ASSERT_NE(grass_row(w, ok), nullptr);
            EXPECT_EQ(grass_row(w, ok)->field, 0);
            EXPECT_EQ(grass_of(w)->field_count, 1u) << frame;
            if (frame == 0) {
                // The bare terrain's asset now lists grass types: it is not built again.
                const u32 size = (u32)with->header.asset_size;
                asset_replace_blob(assets().a.assets, bare, assets().a.copy(with, size), size);
            }
        });
}

// Removing `EcsGrass` destroys the field and the density map it owns; the terrain then gets new
// grass, in the freed slot. Deleting the entity destroys its field too.
TEST(GrassEcs, RemovingGrassDestroysTheFieldAndItsDensityMap) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    TerrainTestTerrain t = model_and_billboard();
    t.types[0].density = "/ge/density";
    t.types[0].density_channel = 2;
    const AssetHandle dense = assets().terrain(t);
    const AssetHandle plain = assets().terrain(model_and_billboard());
    EcsEntity a = 0, b = 0;
    GpuTexture density = {};
    grass_frames(
        1, 3,
        [&](EcsWorld* w) {
            a = spawn_terrain(w, dense, v3{0, 0, 0});
            b = spawn_terrain(w, plain, v3{100, 0, 0});
        },
        [&](EcsWorld* w, u32 frame) {
            GrassSystem* gs = grass_of(w);
            const EcsGrass* ga = grass_row(w, a);
            ASSERT_NE(ga, nullptr);
            ASSERT_NE(grass_row(w, b), nullptr);
            const i32 fb = grass_row(w, b)->field;
            GrassField* f = grass_field_get(gs, (u32)ga->field);
            ASSERT_EQ(f->owned_texture_count, 1u);
            for (u32 k = 0; k < f->mesh_kind_count; ++k) {
                EXPECT_EQ(gpu_texture_bits(f->mesh_kinds[k].density_map), gpu_texture_bits(f->owned_textures[0]));
                EXPECT_EQ(f->mesh_kinds[k].density_channel, 2u);
                EXPECT_EQ(f->mesh_kinds[k].density_max.x, f->desc.bounds_max.x);
            }
            EXPECT_TRUE(texture_alive(f->owned_textures[0]));
            if (frame == 0) {
                density = f->owned_textures[0];
                const i32 field = ga->field;
                ecs_remove(w, a, ecs_grass_component(w));
                EXPECT_EQ(gs->fields[field], nullptr);
                EXPECT_FALSE(texture_alive(density));
            } else if (frame == 1) {
                // Built again, in the slot the removal freed; the other terrain kept its field.
                EXPECT_EQ(ga->field, 0);
                EXPECT_EQ(fb, 1);
                EXPECT_EQ(gs->field_count, 2u);
            } else {
                ecs_entity_delete(w, b);
                EXPECT_EQ(gs->fields[fb], nullptr);
            }
        });
}

// An albedo path the asset system refuses leaves the kind without texture: no budget, no
// scatter, no draw.
TEST(GrassEcs, RefusedAlbedoPathsLeaveTheKindUndrawn) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    TerrainTestTerrain t;
    TerrainTestGrassType bad;
    bad.albedo = "../../outside/albedo.ppm";
    TerrainTestLod lod;
    lod.model = "/ge/bare";
    lod.max_view = 60;
    bad.lods = {lod};
    TerrainTestGrassType good = bad;
    good.albedo = "/ge/albedo";
    t.types = {bad, good};
    const AssetHandle terrain = assets().terrain(t);
    EcsEntity e = 0;
    LogCapture log;
    grass_frames(
        1, 1,
        [&](EcsWorld* w) {
            e = spawn_terrain(w, terrain, v3{0, 0, 0});
            spawn_camera(w, v3{10, 5, 10});
        },
        [&](EcsWorld* w, u32) {
            GrassSystem* gs = grass_of(w);
            GrassField* f = grass_field_get(gs, (u32)grass_row(w, e)->field);
            ASSERT_EQ(f->mesh_kind_count, 2u);
            const GrassMeshKind& refused = f->mesh_kinds[0];
            const GrassMeshKind& loaded = f->mesh_kinds[1];
            EXPECT_EQ(refused.albedo_texture.gen, 0u);
            EXPECT_EQ(refused.pending_load, nullptr);
            EXPECT_EQ(refused.material_asset, nullptr);
            EXPECT_EQ(refused.instance_budget, 0u);
            EXPECT_EQ(refused.tile_count, 0u);
            EXPECT_NE(loaded.albedo_texture.gen, 0u);
            EXPECT_GT(loaded.tile_count, 0u);
            // The frame's scatter dispatches the loaded kind only.
            d3d12_shim_clear_trace();
            gpu_begin_frame();
            grass_gpu_prepare(nullptr, nullptr, gs);
            gpu_end_frame();
            u32 dispatches = 0;
            for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) dispatches += strncmp(d3d12_shim_trace(i), "Dispatch ", 9) == 0;
            EXPECT_EQ(dispatches, 1u);
            // The stand-in ran the scatter program: real instances on the terrain's heights (the
            // 16-bit heightmap, base 0, scale 50), inside the band's tiles.
            GpuBufferRecord* args = handle_array_get(&gpu_device()->buffers, loaded.draw_args_buffer);
            GpuBufferRecord* inst = handle_array_get(&gpu_device()->buffers, loaded.instance_buffer);
            ASSERT_TRUE(args && inst);
            u32 words[5] = {};
            ASSERT_TRUE(d3d12_shim_read_bytes(args->resource, 0, words, sizeof words));
            EXPECT_EQ(words[0], loaded.index_count);
            ASSERT_GT(words[1], 0u);
            EXPECT_LE(words[1], loaded.instance_capacity);
            std::vector<f32> records((size_t)words[1] * 4);
            ASSERT_TRUE(d3d12_shim_read_bytes(inst->resource, 0, records.data(), records.size() * 4));
            u32 above_base = 0;
            for (u32 i = 0; i < words[1]; ++i) {
                const f32 x = records[i * 4 + 0], z = records[i * 4 + 1], y = records[i * 4 + 3];
                ASSERT_TRUE(y >= 0.0f && y <= 50.0f) << i << " " << y;
                above_base += y > 0.0f;
                const f32 dx = x - 10.0f, dz = z - 10.0f;
                ASSERT_LT(sqrtf(dx * dx + dz * dz), 60.0f + 7.0f * 1.5f) << i;  // the band plus a tile
            }
            EXPECT_GT(above_base, words[1] / 2);
        });
    bool refused = false;
    for (u32 i = 0; i < log.count; ++i) refused = refused || strstr(log.messages[i], "asset_load: refused path") != nullptr;
    EXPECT_TRUE(refused);
}

TEST(GrassEcsDeathTest, ReferencesOfTheWrongTypeAreFatal) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    struct Case {
        const char* density_type;
        const char* model_type;
        const char* message;
    };
    const Case cases[] = {
        {"ModelBlobAsset", "ModelBlobAsset", "assert triggered: BlobAssetRef type mismatch. Expected TextureBlobAsset, Got "},
        {"TextureBlobAsset", "MaterialBlobAsset", "assert triggered: BlobAssetRef type mismatch. Expected ModelBlobAsset, Got "},
    };
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    TerrainSystemDesc tsd = {};
    TerrainSystem* ts = terrain_system_create(&alloc, &tsd);
    std::vector<u16> heights((size_t)kRes * kRes, 0);
    TerrainChunkDesc cd = {};
    cd.heights = heights.data();
    cd.resolution = kRes;
    cd.size_x = cd.size_z = 32;
    cd.height_scale = 10;
    const u32 chunk = terrain_chunk_create(ts, nullptr, &cd);
    for (const Case& c : cases) {
        TerrainTestTerrain t = model_and_billboard();
        t.types[0].density = "/ge/density";
        t.types[0].density_type = c.density_type;
        t.types[0].lods[0].model_type = c.model_type;
        const TerrainBlobAsset* blob = (const TerrainBlobAsset*)asset_get_blob(assets().a.assets, assets().terrain(t));
        GrassSystem* gs = grass_system_create(&alloc, nullptr);
        EXPECT_DEATH(ecs_grass_build_from_terrain(ts, gs, assets().a.assets, blob, chunk), rx(c.message));
    }
    arena_destroy(arena);
}

// With a renderer on the stand-in: the grass feature is attached, and a kind with an albedo
// texture and no material asset gets a "grass_terrain" material of the grass system's own, its
// buffers bound, on the first prepared frame.
struct GrassEcsRenderer : RendererFixture {};

TEST_F(GrassEcsRenderer, KindsGetTheirMaterials) {
    RendererState* r = init();
    TerrainTestTerrain t;
    TerrainTestGrassType type;
    type.albedo = "/ge/albedo";
    TerrainTestLod lod;
    lod.model = "/ge/bare";
    lod.max_view = 60;
    type.lods = {lod};
    t.types = {type};
    const AssetHandle terrain = assets().terrain(t);
    EcsEntity e = 0;
    grass_frames(
        2, 2,
        [&](EcsWorld* w) {
            e = spawn_terrain(w, terrain, v3{0, 0, 0});
            spawn_camera(w, v3{10, 5, 10});
        },
        [&](EcsWorld* w, u32) {
            GrassSystem* gs = grass_of(w);
            EXPECT_EQ(renderer_feature_user_data(r, gs->feature), gs);
            EXPECT_EQ(gs->renderer, r);
            const GrassMeshKind& k = grass_field_get(gs, (u32)grass_row(w, e)->field)->mesh_kinds[0];
            EXPECT_GT(k.material, 0xFFFFFFFFull);
            EXPECT_EQ(k.material_owned, 1u);
            EXPECT_EQ(k.material_buffers_bound, 1u);
            EXPECT_EQ(k.material_params_set, 1u);
        },
        r);
}

}  // namespace grass_ecs_test
