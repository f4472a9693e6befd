// The ECS renderer bridge's scene-wide work: render lists and the probes' capture lists, local and
// directional lights, scene settings with the environment cubemap, and post-processing.
#include <math.h>

#include <memory>

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/lights/clustered_lights.h"
#include "engine/rendering/features/reflection_probes/reflection_probes.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/renderer_uniforms.h"
#include "os/os_thread.h"
#include "test_ecs_renderer_support.h"

namespace ecsr_scene {

// Makes a new entity carrying only a world transform. It defaults to ecsr_transform().
EcsEntity placed(EcsWorld* w, WorldTransform t = ecsr_transform()) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = ecs_entity_new(w);
    ecs_set(w, e, ids->world_transform, &t);
    return e;
}

// Builds a visible model entity with an identity local transform and one extra level at 0.5. Bit i
// of mask puts it in list i, so 0b101 means lists 0 and 2.
EcsEntity model_with_lists(EcsWorld* w, u64 asset, u64 lod, u32 mask) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = placed(w);
    const LocalTransform l = {v3{0, 0, 0}, quat_identity(), v3{1, 1, 1}};
    ecs_set(w, e, ids->local_transform, &l);
    const EcsVisibility v = {1, 1, 0};
    ecs_set(w, e, ids->visibility, &v);
    EcsModelRef ref = {};
    ref.model = EcsRendererTest::ref_to(asset);
    ref.extra_lods.count = 1;
    ref.extra_lods.items[0] = {EcsRendererTest::ref_to(lod), 0.5f};
    ecs_set(w, e, ids->model_ref, &ref);
    const EcsRenderLists lists = {mask};
    ecs_set(w, e, ids->render_lists, &lists);
    return e;
}

// Looks the resource up by name on every call, so the pointer it returns is always the current
// one.
const EcsRenderListsResource* lists_of(EcsWorld* w) {
    return (const EcsRenderListsResource*)ecs_resource_get(w, ecs_resource_find(w, "EcsRenderListsResource"));
}

// Copies list i's handles so that the test can compare them after later frames change the list.
std::vector<u64> list_handles(EcsWorld* w, u32 i) {
    const EcsRenderList& l = lists_of(w)->lists[i];
    return std::vector<u64>(l.handles, l.handles + l.count);
}

// A six-face 4 x 4 RGBA8 cube as a KTX 1 file.
std::vector<u8> ecsr_ktx_cube() {
    std::vector<u8> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    // Appends v little-endian, low byte first.
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i) f.push_back((u8)(v >> (8 * i)));
    };
    const u32 header[] = {0x04030201, 0, 1, 0, 0x8058, 0, 4, 4, 0, 0, 6, 1, 0};
    for (u32 v : header) word(v);
    word(64);
    // The pixel bytes are a running counter cut to u8, so they wrap every 256 bytes.
    for (u32 i = 0; i < 6 * 64; ++i) f.push_back((u8)i);
    return f;
}

// The block is found by the FNV-1a hash of its name. The function returns null when the block is
// missing or smaller than FogInputBlock, so the fields are read only from a block big enough to
// hold them.
const FogInputBlock* fog_block(RendererState* r) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxFogInput"));
    return b && b->size >= sizeof(FogInputBlock) ? (const FogInputBlock*)b->data : nullptr;
}

}  // namespace ecsr_scene
using namespace ecsr_scene;

TEST_F(EcsRendererTest, RenderListsFollowMembership) {
    // Each level has two slots: the base is one mesh of two submeshes, and the extra level is two
    // meshes of one each. Two levels give four handles.
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 lod = add_ecsr_model(ecsr_meshes({{"a"}, {"b"}}));
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            ReflectionProbesFeature* probes = nullptr;
            EcsEntity e = 0;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                RendererInitDesc d = {};
                // Reflection probes are switched on so that the probes feature exists and receives
                // the lists.
                d.reflection_probes_enabled = 1;
                rs = world_init(w, d);
                probes = renderer_reflection_probes_feature(rs);
                ASSERT_NE(probes, nullptr);
                ids = ecs_renderer_ids(w);
                e = model_with_lists(w, asset, lod, 0b101);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            std::vector<u64> all;
            EcsEntity second = 0;
            if (lane == 0) {
                u64 h;
                memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
                const RendererModelInstance* m = renderer_model_instance_data(rs, h);
                // Handles are gathered level by level and slot by slot, the order the lists must
                // use.
                for (u32 l = 0; l < m->lods.count; ++l)
                    for (u32 s = 0; s < 2; ++s) all.push_back(ecs_renderer_lod_slot(m, l, s));
                EXPECT_EQ(list_handles(w, 0), all) << "level, mesh, submesh order";
                EXPECT_EQ(list_handles(w, 2), all);
                // List 1 is not in the mask and stays empty. Version 1 marks the first build of
                // list 0, while list 1's version stays 0 because it never changed.
                EXPECT_EQ(lists_of(w)->lists[1].count, 0u);
                EXPECT_EQ(lists_of(w)->versions[0], 1u);
                EXPECT_EQ(lists_of(w)->versions[1], 0u);
                // The probes hold the lists themselves; later flushes pass only the lists that
                // changed (a list the test marks is left as marked).
                EXPECT_EQ(probes->lists[0].count, 4u);
                // The probes point at the resource's own handle storage rather than a copy.
                EXPECT_EQ(probes->lists[0].instances, lists_of(w)->lists[0].handles);
                EXPECT_EQ(probes->lists[2].count, 4u);
                EXPECT_EQ(probes->lists[1].count, 0u);
                // A count no real flush would write. If it survives, list 1 was not passed again.
                probes->lists[1].count = 99;
                // The submesh entity of slot 1 speaks for that slot in every level, with mask 0.
                second = ((const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children))->entities[1];
                const EcsRenderLists none = {0};
                ecs_set(w, second, ids->render_lists, &none);
            }
            frame(w);
            if (lane == 0) {
                // All that remains is slot 0 of level 0 (all[0]) and slot 0 of level 1 (all[2]).
                const std::vector<u64> kept = {all[0], all[2]};
                EXPECT_EQ(list_handles(w, 0), kept);
                EXPECT_EQ(list_handles(w, 2), kept);
                // Lists 0 and 2 each went to version 2, while list 1, untouched, stays at 0.
                EXPECT_EQ(lists_of(w)->versions[0], 2u);
                EXPECT_EQ(lists_of(w)->versions[2], 2u);
                EXPECT_EQ(lists_of(w)->versions[1], 0u);
                EXPECT_EQ(probes->lists[0].count, 2u);
                EXPECT_EQ(probes->lists[1].count, 99u) << "an unchanged list is not passed again";
                // Marked again, so it shows whether list 0 is passed on the next flushes.
                probes->lists[0].count = 77;
                // Re-adding the same membership changes the table but not the lists.
                const EcsRenderLists none = {0};
                // Writing the same mask again marks the table changed while leaving the lists'
                // contents the same.
                ecs_set(w, second, ids->render_lists, &none);
            }
            frame(w);
            frame(w);
            if (lane != 0) return;
            // Equal contents keep the version even though the table changed.
            EXPECT_EQ(lists_of(w)->versions[0], 2u);
            EXPECT_EQ(lists_of(w)->versions[2], 2u);
            EXPECT_EQ(probes->lists[0].count, 77u) << "equal lists keep their version and are not passed again";
            // The marked counts are put back to the lists' real sizes (2 and 0) before the world
            // goes.
            probes->lists[0].count = 2;
            probes->lists[1].count = 0;
        });
    }
}

TEST_F(EcsRendererTest, AListGrowingPastItsBufferDoublesIt) {
    const u64 plain = add_ecsr_model(EcsrModelDesc{});
    // A single lane, so every step runs in one place and the lane argument is unused.
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        std::vector<EcsEntity> members;
        for (u32 i = 0; i < 5; ++i) {
            // The mask 0b10 puts each entity in list 1. The reference is then replaced by one with
            // no extra level, so each entity adds exactly one handle.
            const EcsEntity e = model_with_lists(w, plain, plain, 0b10);
            EcsModelRef ref = {};
            ref.model = ref_to(plain);
            ecs_set(w, e, ids->model_ref, &ref);  // no extra level: a plain submesh instance
            members.push_back(e);
        }
        const EcsRenderLists none = {0};
        // With the fifth entity left out, four members fill a buffer of 4 exactly.
        ecs_set(w, members[4], ids->render_lists, &none);
        frame(w);
        frame(w);
        EXPECT_EQ(lists_of(w)->lists[1].count, 4u);
        EXPECT_EQ(lists_of(w)->capacities[1], 4u);
        ecs_set(w, members[3], ids->render_lists, &none);
        frame(w);
        // Dropping a member shrinks the count, but the buffer stays at 4.
        EXPECT_EQ(lists_of(w)->lists[1].count, 3u);
        EXPECT_EQ(lists_of(w)->capacities[1], 4u);
        const EcsRenderLists one = {0b10};
        ecs_set(w, members[3], ids->render_lists, &one);
        ecs_set(w, members[4], ids->render_lists, &one);
        frame(w);
        // Five members no longer fit in 4, so the buffer doubles to 8.
        EXPECT_EQ(lists_of(w)->lists[1].count, 5u);
        EXPECT_EQ(lists_of(w)->capacities[1], 8u);
    });
}

// Light directions: local +Z turned by the world rotation.
TEST_F(EcsRendererTest, LightDirectionsFollowTheWorldRotation) {
    // Quaternions are written x, y, z, w, so {0, 0, 0, 1} is the identity. {h, 0, 0, h} turns 90
    // degrees about +X and sends +Z to -Y, and {0, h, 0, h} turns about +Y and sends +Z to +X.
    const f32 h = sqrtf(0.5f);
    struct Case {
        quat q;
        v3 expected;
    } cases[] = {{quat{h, 0, 0, h}, v3{0, -1, 0}}, {quat{0, 0, 0, 1}, v3{0, 0, 1}}, {quat{0, h, 0, h}, v3{1, 0, 0}},
                 {quat{0, 0, 0, 0}, v3{0, 0, 0}}, {quat{2 * h, 0, 0, 2 * h}, v3{0, -1, 0}}};
    for (const Case& c : cases) {
        const v3 d = ecs_renderer_light_direction(c.q);
        EXPECT_NEAR(d.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(d.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(d.z, c.expected.z, 1e-6f);
    }
}

TEST_F(EcsRendererTest, LocalLightsReachTheLightsFeature) {
    const f32 h = sqrtf(0.5f);
    const f32 k = 0.017453292f;
    ecs_test_lanes(4, [&](EcsWorld* w, u32 lane) {
        RendererState* rs = nullptr;
        EcsEntity narrow = 0, wide = 0, both = 0, point = 0;
        const EcsRendererIds* ids = nullptr;
        LogCapture* capture = nullptr;
        if (lane == 0) {
            RendererInitDesc d = {};
            // A nonzero max_lights makes the lights feature exist, and 64 leaves room for all four
            // lights.
            d.max_lights = 64;
            rs = world_init(w, d);
            ids = ecs_renderer_ids(w);
            point = placed(w, ecsr_transform(v3{1, 2, 3}));
            const EcsPointLight p = {ColorF32{1, 1, 0, 0.5f}, 4.0f, 2.0f};
            ecs_set(w, point, ids->point_light, &p);
            // The narrow spot has an outer angle of 0 below an inner angle of 20. It is turned 90
            // degrees about +X, so it points along -Y.
            narrow = placed(w, ecsr_transform(v3{0, 0, 0}, quat{h, 0, 0, h}));
            const EcsSpotLight s = {ColorF32{1, 1, 1, 1}, 5.0f, 1.0f, 0.0f, 20.0f};
            ecs_set(w, narrow, ids->spot_light, &s);
            wide = placed(w, ecsr_transform(v3{0, 0, 0}, quat{h, 0, 0, h}));
            const EcsSpotLight s2 = {ColorF32{1, 1, 1, 1}, 5.0f, 1.0f, 30.0f, 20.0f};
            ecs_set(w, wide, ids->spot_light, &s2);
            // The entity with both a point and a spot must get one light and one warning.
            both = placed(w);
            const EcsPointLight p2 = {ColorF32{1, 1, 1, 1}, 1.0f, 1.0f};
            ecs_set(w, both, ids->point_light, &p2);
            ecs_set(w, both, ids->spot_light, &s2);
            // Capture starts before the first frame so that the warning is caught. Lane 0 deletes
            // the capture after the last checks.
            capture = new LogCapture();
        }
        frame(w);
        // Gives null when the entity has no instance or the handle has no entry, so that both
        // cases can be checked.
        auto record = [&](EcsEntity e) -> const LocalLightGpu* {
            const EcsLocalLightInstance* inst = (const EcsLocalLightInstance*)ecs_get(w, e, ids->local_light_instance);
            if (!inst) return nullptr;
            const LocalLightEntry* entry = cluster_light_entry(renderer_lights_gpu(rs), inst->light);
            return entry ? &entry->record : nullptr;
        };
        if (lane == 0) {
            const LocalLightGpu* p = record(point);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->position[2], 3.0f);
            EXPECT_EQ(p->radius, 4.0f);
            EXPECT_EQ(p->color[1], 1.0f);
            EXPECT_EQ(p->color[2], 0.0f);
            EXPECT_EQ(p->spot_bias, 0.0f) << "a point light";
            EXPECT_EQ(renderer_lights_gpu(rs)->pool.count, 4u) << "one light per entity";
            // An outer angle of 0 still makes a spot (along -Y, the entity turned 90 degrees about +X).
            const LocalLightGpu* n = record(narrow);
            ASSERT_NE(n, nullptr);
            EXPECT_NE(n->spot_bias, 0.0f);
            EXPECT_LT(n->spot_axis[1], 0.0f);
            EXPECT_NEAR(n->spot_axis[2], 0.0f, 1e-2f);
            // Degrees become radians: the cone terms of 30 and 20 degrees.
            const f32 s = cosf(20.0f * k) - cosf(30.0f * k);
            EXPECT_NEAR(record(wide)->spot_bias, cosf(30.0f * k) / s + 1.0f, 1e-3f);
            EXPECT_NEAR(record(wide)->spot_axis[1], -1.0f / s, 1e-2f);
            EXPECT_NE(record(both)->spot_bias, 0.0f) << "the entity with both draws the spot";
            u32 warnings = 0;
            // Counts matching messages, so a warning repeated in the same frame would fail.
            for (u32 i = 0; i < capture->count; ++i) warnings += strstr(capture->messages[i], "has an EcsPointLight and an EcsSpotLight") != nullptr;
            EXPECT_EQ(warnings, 1u);
            EXPECT_TRUE(capture->has("renderer", "ecs renderer: entity " + std::to_string(both) +
                                                     " has an EcsPointLight and an EcsSpotLight; the spot is drawn"));
            // The spot's table changes again: the light is updated, without a second warning.
            const EcsSpotLight s3 = {ColorF32{1, 1, 1, 1}, 7.0f, 1.0f, 30.0f, 10.0f};
            ecs_set(w, both, ids->spot_light, &s3);
            // The captured messages are cleared so that the next frame's output is checked alone.
            capture->count = 0;
        }
        frame(w);
        if (lane != 0) return;
        EXPECT_EQ(capture->count, 0u);
        delete capture;
        // The new radius of 7 arrives on the same light, and the pool stays at four.
        EXPECT_EQ(record(both)->radius, 7.0f);
        EXPECT_EQ(renderer_lights_gpu(rs)->pool.count, 4u);
        // Deleting the entity destroys its light.
        const u64 light = ((const EcsLocalLightInstance*)ecs_get(w, point, ids->local_light_instance))->light;
        ecs_entity_delete(w, point);
        // The light's entry is gone at once, without a frame.
        EXPECT_EQ(cluster_light_entry(renderer_lights_gpu(rs), light), nullptr);
    });
    // Without the feature the entity keeps an instance of handle 0, and its updates do nothing.
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = placed(w);
        const EcsPointLight p = {ColorF32{1, 1, 1, 1}, 1.0f, 1.0f};
        ecs_set(w, e, ids->point_light, &p);
        frame(w);
        const EcsLocalLightInstance* inst = (const EcsLocalLightInstance*)ecs_get(w, e, ids->local_light_instance);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->light, 0u);
        // Writing the point light again makes the table change, so the update path runs on handle
        // 0.
        ecs_set(w, e, ids->point_light, &p);
        frame(w);
        ecs_entity_delete(w, e);
    });
}

// At most four directional lights, gathered over every table and sent once per frame.
TEST_F(EcsRendererTest, DirectionalLightsAreGatheredAcrossTables) {
    const f32 h = sqrtf(0.5f);
    for (u32 lanes : {1u, 4u}) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                // Six entities share one table, with intensities 1 to 6, all turned so that they
                // point along -Y.
                for (u32 i = 0; i < 6; ++i) {
                    const EcsEntity e = placed(w, ecsr_transform(v3{0, 0, 0}, quat{h, 0, 0, h}));
                    const EcsDirectionalLight l = {ColorF32{1, 1, 1, 1}, (f32)(i + 1), 0, 0, 0, 0, 0};
                    ecs_set(w, e, ids->directional_light, &l);
                }
            }
            frame(w);
            if (lane == 0) {
                // Only four are kept. The fourth intensity is 4, so these are the first four in
                // table order.
                EXPECT_EQ(rs->scene_params.light_count, 4u) << "six in one table: the first four";
                EXPECT_EQ(rs->light_intensities[3], 4.0f);
                EXPECT_NEAR(rs->scene_params.lights[0].direction[1], -1.0f, 1e-6f);
                // Lights of another archetype are kept beside those of the first.
            }
            // All lanes pass the barrier before lane 0 edits the world below.
            ecs_test_barrier();
            if (lane == 0) {
                EcsQuery q;
                const EcsTerm terms[] = {ECS_TERM(EcsDirectionalLight, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                ecs_query_init(&q, w, terms, 1);
                EcsIter it;
                ecs_iter_init(&it, &q);
                std::vector<EcsEntity> lights;
                while (ecs_iter_next(&it)) lights.insert(lights.end(), it.entities, it.entities + it.count);
                for (size_t i = 0; i < lights.size(); ++i)
                    if (i >= 2) ecs_entity_delete(w, lights[i]);
                ecs_add(w, lights[1], ids->static_shadow);  // another table
            }
            frame(w);
            if (lane != 0) return;
            EXPECT_EQ(rs->scene_params.light_count, 2u);
            // The survivors have intensities 1 and 2. Checking their sum holds whatever order the
            // two tables are read in.
            EXPECT_EQ(rs->light_intensities[0] + rs->light_intensities[1], 3.0f);
        });
    }
}

TEST_F(EcsRendererTest, PostProcessingKeepsTheCanvasTexture) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        // The canvas texture is set outside the ECS, and the sync must not overwrite it.
        renderer_post_settings(rs)->canvas_texture = GpuTexture{7, 3};
        EcsPostProcessing p = {};
        p.exposure = 2.0f;
        p.color_filter = ColorF32{1, 0.5f, 0.25f, 0};
        p.dof_quality = 2;
        p.edge_tint2_outer = 0.75f;
        p.debug_nan = 1;
        ecs_set(w, ecs_entity_new(w), ids->post_processing, &p);
        // Two rows in one changed table: the row processed last wins.
        EcsPostProcessing last = p;
        last.exposure = 3.0f;
        // The second entity lands in the same table as the first.
        ecs_set(w, ecs_entity_new(w), ids->post_processing, &last);
        frame(w);
        EXPECT_EQ(renderer_post_settings(rs)->exposure, 3.0f);
        // Rewriting the table's last row alone (its value back to 2) changes the table again.
        last.exposure = 2.0f;
        EcsQuery q;
        const EcsTerm terms[] = {ECS_TERM(EcsPostProcessing, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) ecs_set(w, it.entities[it.count - 1], ids->post_processing, &last);
        frame(w);
        const PostProcessingParams* got = renderer_post_settings(rs);
        EXPECT_EQ(got->exposure, 2.0f);
        EXPECT_EQ(got->color_filter.x, 1.0f);
        EXPECT_EQ(got->color_filter.y, 0.5f);
        EXPECT_EQ(got->color_filter.z, 0.25f);
        // The index 7 and generation 3 set before any frame are still there after two syncs.
        EXPECT_EQ(got->canvas_texture.idx, 7u);
        EXPECT_EQ(got->canvas_texture.gen, 3u);
        EXPECT_EQ(got->dof_quality, 2u);
        EXPECT_EQ(got->edge_tint2_outer, 0.75f);
        EXPECT_EQ(got->debug_nan, 1u);
    });
}

// The environment cubemap is made once the environment is ready, kept, and destroyed with the
// runtime component; a reference of another type is refused with an error.
TEST_F(EcsRendererTest, SceneSettingsAndTheEnvironment) {
    const std::vector<u8> ktx = ecsr_ktx_cube();
    // The cube is registered with type "u8", which the environment's reference below matches.
    const u64 cube = add_blob("ecsr/env/cube.ktx", ktx.data(), (u32)ktx.size(), "u8");
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&alloc), 0);
    struct Env {
        BlobAssetHeader header;
        BlobAssetRef cubemap;
        f32 intensity;
        u32 w, h;
    };
    Env* env = (Env*)blob_builder_alloc(&b, sizeof(Env), 16, nullptr);
    // The reference's handle, type hash and element size must agree with the cube's registration.
    env->cubemap.handle = cube;
    env->cubemap.typehash = fnv1a32_cstr("u8");
    env->cubemap.type_size = 1;
    // finish writes the header, with the type name, in front of the environment blob.
    std::vector<u8> env_bytes = finish(&b, &env->header, "HdrEnvironmentBlobAsset");
    const u64 env_asset = add_blob("ecsr/env/sky.kxa", env_bytes.data(), (u32)env_bytes.size(), "HdrEnvironmentBlobAsset");
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        if (lanes == 4) {  // the same asset again, loaded afresh for this world
            os_mutex_lock(assets->lock);
            asset_entry_locked(assets, env_asset)->state = ASSET_STATE_READY;
            os_mutex_unlock(assets->lock);
        }
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            SkyFeature* sky = nullptr;
            const EcsRendererIds* ids = nullptr;
            EcsSceneSettings s = {};
            EcsEntity e = 0;
            if (lane == 0) {
                rs = world_init(w);
                sky = renderer_sky_feature(rs);
                ASSERT_NE(sky, nullptr);
                ASSERT_NE(sky->standard_skybox, 0u);
                ids = ecs_renderer_ids(w);
                s.ambient_color = ColorF32{1, 1, 1, 1};
                s.ambient_intensity = 0.5f;
                // A skybox is requested, but there is no environment yet, so none may be set.
                s.skybox = 1;
                s.fog_mode = RENDERER_FOG_LINEAR;
                s.fog_density = 0.25f;
                s.fog_start = 10.0f;
                s.fog_end = 100.0f;
                s.fog_color = ColorF32{0.5f, 0.5f, 0.5f, 1};
                e = ecs_entity_new(w);
                // First without an environment: no cubemap, no skybox.
                ecs_set(w, e, ids->scene_settings, &s);
            }
            frame(w);
            if (lane == 0) {
                EXPECT_EQ(rs->ambient_intensity, 0.5f);
                ASSERT_NE(fog_block(rs), nullptr);
                EXPECT_EQ(fog_block(rs)->end, 100.0f);
                EXPECT_EQ(fog_block(rs)->density, 0.25f);
                EXPECT_EQ(fog_block(rs)->mode, (u32)RENDERER_FOG_LINEAR);
                EXPECT_EQ(sky->skybox_material, 0u) << "skybox set, no environment: no skybox";
                EXPECT_FALSE(ecs_has(w, e, ids->scene_settings_runtime));
                // An environment still loading when the table changes is taken once it is ready.
                os_mutex_lock(assets->lock);
                // The environment is made to look unloaded before it is referenced.
                asset_entry_locked(assets, env_asset)->state = ASSET_STATE_LOADING;
                os_mutex_unlock(assets->lock);
                s.env = ref_to(env_asset, "HdrEnvironmentBlobAsset");
                ecs_set(w, e, ids->scene_settings, &s);
            }
            frame(w);
            frame(w);
            if (lane == 0) {
                // No runtime component and no skybox appear while the environment is loading.
                EXPECT_FALSE(ecs_has(w, e, ids->scene_settings_runtime));
                EXPECT_EQ(sky->skybox_material, 0u);
                os_mutex_lock(assets->lock);
                asset_entry_locked(assets, env_asset)->state = ASSET_STATE_READY;
                os_mutex_unlock(assets->lock);
            }
            frame(w);
            GpuTexture made = {};
            if (lane == 0) {
                // The first frame after the environment is ready brings the cubemap and the skybox.
                EXPECT_EQ(sky->skybox_material, sky->standard_skybox);
                const EcsSceneSettingsRuntime* runtime = (const EcsSceneSettingsRuntime*)ecs_get(w, e, ids->scene_settings_runtime);
                ASSERT_NE(runtime, nullptr);
                // The first cubemap is kept so that it can be compared with the one present after
                // the next change.
                made = runtime->cubemap;
                EXPECT_NE(made.gen, 0u);
            }
            frame(w);  // the entity's move into the runtime component's table counts as a change
            if (lane == 0) {
                // Unchanged and with its cubemap: the settings are not sent again (a mark the test
                // puts on the sky stays), the cubemap is kept.
                sky->skybox_material = 0;
            }
            // The zero written by the test stays, so the unchanged settings were not sent again.
            frame(w);
            if (lane == 0) {
                EXPECT_EQ(sky->skybox_material, 0u);
                // Writing the same settings again counts as a change and sends them once more.
                ecs_set(w, e, ids->scene_settings, &s);
            }
            frame(w);
            std::unique_ptr<LogCapture> log;
            EcsEntity other = 0;
            if (lane == 0) {
                EXPECT_EQ(sky->skybox_material, sky->standard_skybox);
                const EcsSceneSettingsRuntime* runtime = (const EcsSceneSettingsRuntime*)ecs_get(w, e, ids->scene_settings_runtime);
                // The cubemap's bits are unchanged, so no second cubemap was made.
                EXPECT_EQ(gpu_texture_bits(runtime->cubemap), gpu_texture_bits(made)) << "made once, reused";
                // The cubemap dies with the component.
                ecs_remove(w, e, ids->scene_settings_runtime);
                // Removing the component destroys the texture at once. Its kind then reads 0.
                EXPECT_EQ(gpu_get_texture_kind(made), 0u);
                // A reference of another type is refused, not fatal.
                log.reset(new LogCapture());
                other = ecs_entity_new(w);
                EcsSceneSettings bad = s;
                // A type hash other than HdrEnvironmentBlobAsset makes the row refused.
                bad.env.typehash = fnv1a32_cstr("ModelBlobAsset");
                // A value no valid row sets. If it reached the renderer, the bad row would have
                // been applied.
                bad.ambient_intensity = 9.0f;
                ecs_set(w, other, ids->scene_settings, &bad);
            }
            frame(w);
            if (lane != 0) return;
            EXPECT_TRUE(log->has("renderer", "sync_scene_settings_system: entity " + std::to_string(other) +
                                                 " names an environment of type hash " + std::to_string(fnv1a32_cstr("ModelBlobAsset")) +
                                                 " (not HdrEnvironmentBlobAsset); the row is skipped"));
            // The ambient intensity is not 9, so the skipped row left the renderer's settings
            // alone.
            EXPECT_NE(rs->ambient_intensity, 9.0f);
        });
    }
}

// Reflection probes: made on the first sync, updated when their table changes, freed with the
// entity.
TEST_F(EcsRendererTest, ReflectionProbesFollowTheirEntities) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererInitDesc d = {};
        d.reflection_probes_enabled = 1;
        // Reflection probes are switched on so that the probes feature and its slots exist.
        RendererState* rs = world_init(w, d);
        ReflectionProbesFeature* probes = renderer_reflection_probes_feature(rs);
        ASSERT_NE(probes, nullptr);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        // The probe is placed at (4, 5, 6), with the entity turned 180 degrees about +Y.
        const EcsEntity e = placed(w, ecsr_transform(v3{4, 5, 6}, quat{0, 1, 0, 0}));
        EcsReflectionProbe p = {};
        p.size = v3{10, 10, 10};
        p.intensity = 1.0f;
        p.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_COLOR;
        p.ambient_color = ColorF32{0.5f, 0.25f, 1.0f, 0.0f};
        p.cull_mask = 0b100;
        ecs_set(w, e, ids->reflection_probe, &p);
        frame(w);
        u64 h;
        memcpy(&h, ecs_get(w, e, ids->reflection_probe_instance), sizeof h);
        // A probe handle is live when its high 32 bits are nonzero. Its low 32 bits index the
        // slots.
        ASSERT_TRUE(h >> 32);
        const ProbeSlot* slot = &probes->slots[(u32)h];
        EXPECT_TRUE(slot->in_use);
        EXPECT_EQ(slot->desc.position.x, 4.0f);
        EXPECT_EQ(slot->desc.position.z, 6.0f);
        EXPECT_EQ(slot->desc.size.y, 10.0f);
        EXPECT_EQ(slot->desc.ambient_mode, (u32)RENDERER_REFLECTION_PROBE_AMBIENT_COLOR);
        EXPECT_EQ(slot->desc.ambient_color.y, 0.25f);
        EXPECT_EQ(slot->desc.cull_mask, 0b100u);
        p.intensity = 2.0f;
        ecs_set(w, e, ids->reflection_probe, &p);
        frame(w);
        // The same slot now holds the new intensity of 2, without a new probe.
        EXPECT_EQ(probes->slots[(u32)h].desc.intensity, 2.0f);
        u64 again;
        memcpy(&again, ecs_get(w, e, ids->reflection_probe_instance), sizeof again);
        EXPECT_EQ(again, h) << "the same probe is updated";
        ecs_entity_delete(w, e);
        // The slot is freed as soon as the entity is deleted, without a frame.
        EXPECT_FALSE(probes->slots[(u32)h].in_use);
    });
}
