// The ECS renderer bridge: spawning renderable entities, the frames in which a model entity gains
// its renderer objects, node and submesh entities and slot lists, its teardown, the model shapes
// and the second world.
#include <atomic>
#include <memory>

#include "test_ecs_renderer_support.h"

namespace ecsr_spawn {

// Drives the ECS renderer bridge in worlds of one and of several lanes. Each test registers a
// synthetic model asset, then either spawns an entity through ecs_renderer_spawn or builds one by
// hand with model_entity, advances frames, and checks which bridge components, child entities and
// renderer instances exist after each frame. Only lane 0 creates or inspects entities, but every
// lane calls frame the same number of times. kLanes holds the lane counts, 1 and 4, that the tests
// looping over it repeat their whole body under.
const u32 kLanes[] = {1, 4};

// The zero-initialised reference leaves extra_lods.count at 0, so callers can append levels and
// then set it again.
EcsModelRef model_ref(u64 asset) {
    EcsModelRef ref = {};
    ref.model = EcsRendererTest::ref_to(asset);
    return ref;
}

// Sets only the source components the bridge's systems read: local and world transform, visibility
// and the model reference. The model, its instance and its submesh entities appear only once
// frames have run, which is what the staging checks in the tests measure.
EcsEntity model_entity(EcsWorld* w, u64 asset, b32 visible = 1) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = ecs_entity_new(w);
    const WorldTransform t = ecsr_transform();
    // The local transform copies the world one field by field, so an entity without a parent
    // starts with the two in agreement.
    const LocalTransform l = {t.position, t.rotation, t.scale};
    ecs_set(w, e, ids->local_transform, &l);
    ecs_set(w, e, ids->world_transform, &t);
    const EcsVisibility v = {visible, 1, 0};
    ecs_set(w, e, ids->visibility, &v);
    const EcsModelRef ref = model_ref(asset);
    ecs_set(w, e, ids->model_ref, &ref);
    return e;
}

}  // namespace ecsr_spawn
using namespace ecsr_spawn;

// Three meshes and three nodes. The node at index 1 gets no entity, so the two node entities are
// asset nodes 0 and 2. The three submesh slots are named hull, submesh and fin, the slot without a
// name in the description taking the name submesh.
TEST_F(EcsRendererTest, ModelAssetEntityReachesItsFullStateOverFourFrames) {
    EcsrModelDesc d;
    d.meshes = {{"hull", nullptr}, {}, {"fin"}};
    d.nodes = {{"root", 0, v3{0, 1, 0}}, {"hidden", 1, v3{0, 0, 0}}, {"", 0, v3{2, 0, 0}}};
    const u64 asset = add_ecsr_model(d);
    for (u32 lanes : kLanes) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity e = 0;
            if (lane == 0) {
                rs = world_init(w);
                EcsRendererSpawnDesc s = {};
                s.model_asset = ref_to(asset);
                s.transform.position = v3{10, 0, 0};
                s.transform.rotation = quat_identity();
                s.transform.scale = v3{2, 2, 2};
                s.casts_shadow = 1;
                s.name = "ship";
                // The spawn description carries a transform of scale 2 at (10, 0, 0), which the
                // node positions checked in frame 4 are derived from.
                e = ecs_renderer_spawn(w, rs, &s);
            }
            const EcsRendererIds* ids = lane == 0 ? ecs_renderer_ids(w) : nullptr;
            // Each stage waits one frame on the one before. By the end of frame 1 the model, its
            // instance and the node entities exist. Frame 2 adds the spawn mark and three submesh
            // entities, frame 3 adds an empty slot list, and frame 4 registers all three into that
            // list.
            for (u32 f = 1; f <= 4; ++f) {
                frame(w);
                if (lane != 0) continue;
                SCOPED_TRACE(testing::Message() << "frame " << f);
                // Node entities come with the spawn itself, the asset being ready.
                const EcsModelNodeChildren* nodes = (const EcsModelNodeChildren*)ecs_get(w, e, ids->model_node_children);
                ASSERT_NE(nodes, nullptr);
                EXPECT_EQ(nodes->count, 2u);
                EXPECT_TRUE(ecs_has(w, e, ids->model));
                EXPECT_TRUE(ecs_has(w, e, ids->model_instance));
                // A model of three submeshes is held as a model instance, never as a single
                // submesh instance.
                EXPECT_FALSE(ecs_has(w, e, ids->submesh_instance));
                EXPECT_EQ(ecs_has(w, e, ids->submesh_spawned) != 0, f >= 2);
                EXPECT_EQ(ecsr_count_with(w, ids->submesh), f >= 2 ? 3u : 0u);
                EXPECT_EQ(ecs_has(w, e, ids->submesh_children) != 0, f >= 3);
                EXPECT_EQ(ecsr_count_with(w, ids->submesh_registered), f >= 4 ? 3u : 0u);
                const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
                // In frames 1 and 2 list is null and is not dereferenced. In frame 3 it exists but
                // no slot has registered yet.
                if (f == 3) {
                    EXPECT_EQ(list->count, 0u);
                }
                if (f == 4) {
                    ASSERT_EQ(list->count, 3u);
                    // Slot order follows the asset's submesh order, so slot k must name
                    // expected[k] and point back to e through both EcsSubMesh::model and
                    // EcsParent.
                    const char* expected[] = {"hull", "submesh", "fin"};
                    for (u32 slot = 0; slot < 3; ++slot) {
                        const EcsSubMesh* sub = (const EcsSubMesh*)ecs_get(w, list->entities[slot], ids->submesh);
                        ASSERT_NE(sub, nullptr);
                        EXPECT_EQ(sub->slot, slot);
                        EXPECT_EQ(sub->model, e);
                        EXPECT_STREQ(sub->name.value, expected[slot]);
                        EXPECT_TRUE(ecs_has(w, list->entities[slot], ids->world_transform));
                        const EcsParent* parent = (const EcsParent*)ecs_get(w, list->entities[slot], ids->parent);
                        EXPECT_EQ(parent->parent, e);
                    }
                    // Node entities: the model-space transform placed under the model entity.
                    const WorldTransform* root = (const WorldTransform*)ecs_get(w, nodes->first, ids->world_transform);
                    // With identity rotation and scale 2 around (10, 0, 0), the root's offset (0,
                    // 1, 0) lands at x = 10 and y = 0 + 2·1 = 2.
                    EXPECT_EQ(root->position.x, 10.0f);
                    EXPECT_EQ(root->position.y, 2.0f);
                    const WorldTransform* second = (const WorldTransform*)ecs_get(w, nodes->first + 1, ids->world_transform);
                    // Node 2's offset (2, 0, 0) lands at x = 10 + 2·2 = 14.
                    EXPECT_EQ(second->position.x, 14.0f);
                    // Index 2 confirms that the second node entity is asset node 2, node 1 having
                    // been passed over.
                    EXPECT_EQ(((const EcsModelNode*)ecs_get(w, nodes->first + 1, ids->model_node))->index, 2u);
                    const EntityName* unnamed = (const EntityName*)ecs_get(w, nodes->first + 1, ids->entity_name);
                    // A node with an empty name still gets an EntityName, of length 0.
                    EXPECT_EQ(unnamed->name.len, 0u);
                }
            }
            if (lane != 0) return;
            // Deleting the model entity deletes its submesh and node entities and its instance.
            const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
            std::vector<EcsEntity> subs(list->entities, list->entities + list->count);
            const EcsModelNodeChildren nodes = *(const EcsModelNodeChildren*)ecs_get(w, e, ids->model_node_children);
            u64 instance;
            // The instance component holds a u64 handle, and memcpy reads it without treating the
            // bytes as a typed struct.
            memcpy(&instance, ecs_get(w, e, ids->model_instance), sizeof instance);
            ASSERT_NE(renderer_model_instance_data(rs, instance), nullptr);
            // No frame runs between the delete and the checks below, so the children and the
            // renderer instance go with the delete itself.
            ecs_entity_delete(w, e);
            for (EcsEntity s : subs) EXPECT_FALSE(ecs_entity_is_alive(w, s));
            for (u32 k = 0; k < nodes.count; ++k) EXPECT_FALSE(ecs_entity_is_alive(w, nodes.first + k));
            EXPECT_EQ(renderer_model_instance_data(rs, instance), nullptr);
        });
    }
}

// Every case sets zero, two or three of the sources, and each must die with the same assertion.
// The asset field is a flag: 0 leaves model_asset empty. 1ull << 32 serves only as a nonzero
// handle value. The renderer state passed is null, because the check is expected to fire before it
// is used.
TEST_F(EcsRendererTest, SpawnWithoutExactlyOneSourceIsFatal) {
    // The threadsafe style has googletest re-run the test binary for each death check instead of
    // forking a process that may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u64 asset = add_ecsr_model(EcsrModelDesc{});
    struct Case {
        u64 submesh, model, asset;
    } cases[] = {{0, 0, 0},
                 {1ull << 32, 1ull << 32, 0},
                 {0, 1ull << 32, asset},
                 {1ull << 32, 0, asset},
                 {1ull << 32, 1ull << 32, asset}};
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                EcsWorld* w = ecs_test_world();
                EcsRendererSpawnDesc s = {};
                s.submesh = c.submesh;
                s.model = c.model;
                if (c.asset) s.model_asset = ref_to(c.asset);
                ecs_renderer_spawn(w, nullptr, &s);
            },
            "assert triggered: ecs_renderer_spawn: set exactly one of submesh/model/model_asset");
    }
}

TEST_F(EcsRendererTest, SpawnedSubmeshAndModelInstancesFollowTheirDescription) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const u64 asset = add_ecsr_model(EcsrModelDesc{});
        // The submesh handle comes from mesh 0's first submesh of the renderer model built from
        // the asset, so the first spawn uses a renderer handle rather than an asset.
        const RendererModelHandle model = renderer_model_from_asset(rs, assets, asset);
        const RendererModel* md = renderer_model_data(rs, model);
        const RendererMesh* mesh = (const RendererMesh*)dyn_array_at(&md->meshes, 0, sizeof(RendererMesh));
        const RendererSubmeshHandle submesh = *(const RendererSubmeshHandle*)dyn_array_at(&mesh->submeshes, 0, sizeof(u64));
        const EcsRendererIds* ids = ecs_renderer_ids(w);

        EcsRendererSpawnDesc s = {};
        s.submesh = submesh;
        s.transform.rotation = quat_identity();
        s.transform.scale = v3{1, 1, 1};
        // hidden and sort_priority land in the entity's EcsVisibility (visible 0, priority 7), and
        // static_shadow becomes a tag component.
        s.hidden = 1;
        s.static_shadow = 1;
        s.sort_priority = 7;
        const EcsEntity a = ecs_renderer_spawn(w, rs, &s);
        // Resetting the whole description leaves the model spawn with exactly one source and none
        // of the submesh spawn's flags.
        s = {};
        s.model = model;
        s.transform.scale = v3{1, 1, 1};
        s.transform.rotation = quat_identity();
        const EcsEntity b = ecs_renderer_spawn(w, rs, &s);

        const EcsVisibility* va = (const EcsVisibility*)ecs_get(w, a, ids->visibility);
        EXPECT_EQ(va->visible, 0u);
        EXPECT_EQ(va->sort_priority, 7);
        EXPECT_TRUE(ecs_has(w, a, ids->static_shadow));
        // A spawn without a name adds no EntityName component.
        EXPECT_FALSE(ecs_has(w, a, ids->entity_name));
        u64 ha;
        memcpy(&ha, ecs_get(w, a, ids->submesh_instance), sizeof ha);
        const RendererSubmeshInstance* inst = renderer_submesh_instance_data(rs, ha);
        ASSERT_NE(inst, nullptr);
        // Straight after the spawn, the instance still carries the visible flag. Only the frame
        // below clears it.
        EXPECT_NE(inst->flags & SUBMESH_INSTANCE_VISIBLE, 0) << "hidden reaches the instance through the systems";
        u64 hb;
        memcpy(&hb, ecs_get(w, b, ids->model_instance), sizeof hb);
        EXPECT_NE(renderer_model_instance_data(rs, hb), nullptr);
        frame(w);
        EXPECT_EQ(renderer_submesh_instance_data(rs, ha)->flags & SUBMESH_INSTANCE_VISIBLE, 0);
    });
}

// Which shape a model takes, by its content.
TEST_F(EcsRendererTest, ModelShapes) {
    struct Case {
        const char* what;
        EcsrModelDesc desc;
        b32 static_shadow;
        b32 plain;
        b32 skinned;
    };
    EcsrModelDesc one, two_subs, two_meshes, joints, blend;
    two_subs.meshes = {{"a", "b"}};
    two_meshes.meshes = {{"a"}, {"b"}};
    joints.joints = {"root", "spine"};
    joints.skin_binds = 1;
    blend.blendshape_mesh_plus_one = 1;
    const Case cases[] = {
        {"one submesh", one, 1, 1, 0},         {"two submeshes", two_subs, 0, 0, 0}, {"two meshes", two_meshes, 0, 0, 0},
        {"joints", joints, 1, 0, 1},           {"blendshapes", blend, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 asset = add_ecsr_model(c.desc);
        ecs_test_lanes(1, [&](EcsWorld* w, u32) {
            RendererState* rs = world_init(w);
            const EcsRendererIds* ids = ecs_renderer_ids(w);
            // Each case gets a new world and a new asset, so counts do not carry over between
            // cases.
            const EcsEntity e = model_entity(w, asset);
            if (c.static_shadow) {
                const EcsStaticShadow tag = {};
                ecs_set(w, e, ids->static_shadow, &tag);
            }
            frame(w);
            EXPECT_TRUE(ecs_has(w, e, ids->model));
            EXPECT_EQ(ecs_has(w, e, ids->submesh_instance) != 0, c.plain != 0);
            EXPECT_EQ(ecs_has(w, e, ids->model_instance) != 0, c.plain == 0);
            const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
            EXPECT_EQ(skinned != nullptr, c.skinned != 0);
            if (skinned) {
                // The skinning buffers start as identity. Each matrix is 12 floats, so [12 * 2 +
                // 10] is float 10 of the third matrix, which is a diagonal entry in the same 3x4
                // row layout whose floats 3 and 7 are read as x and y translation in the animation
                // tests.
                EXPECT_EQ(skinned->joint_count, 2u);
                EXPECT_EQ(skinned->skin_matrix_count, 3u);
                EXPECT_EQ(skinned->skin_matrices[0], 1.0f);
                EXPECT_EQ(skinned->skin_matrices[12 * 2 + 10], 1.0f);
                EXPECT_EQ(skinned->joint_poses[1].rotation.w, 1.0f);
                EXPECT_EQ(skinned->joint_poses[1].scale, 1.0f);
            }
            u64 h = 0;
            if (ecs_has(w, e, ids->model_instance)) {
                memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
                // A skinned model never casts static shadow.
                EXPECT_EQ(renderer_model_instance_data(rs, h)->static_shadow, c.static_shadow && !c.skinned);
            }
            // Three more frames take the entity through the spawn mark, list and registration
            // stages of the staging test.
            frame(w);
            frame(w);
            frame(w);
            // Only the "one submesh" case goes on. Its instance is a submesh instance, so it has
            // no node or submesh entities to check.
            if (!c.plain) return;
            // A plain submesh gets its spawn mark and an empty list, but no submesh entities.
            EXPECT_TRUE(ecs_has(w, e, ids->submesh_spawned));
            EXPECT_EQ(((const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children))->count, 0u);
            EXPECT_EQ(ecsr_count_with(w, ids->submesh), 0u);
            // Gaining an extra level releases it and rebuilds it as a model instance.
            const u64 lod = add_ecsr_model(EcsrModelDesc{});
            EcsModelRef ref = model_ref(asset);
            ref.extra_lods.count = 1;
            ref.extra_lods.items[0].model = ref_to(lod);
            // A single extra level at coverage 0.5 is enough to make the model unplain, whatever
            // that level's content.
            ref.extra_lods.items[0].switch_coverage = 0.5f;
            ecs_set(w, e, ids->model_ref, &ref);
            // The first frame after the reference changes only releases the old state: both the
            // model and the submesh instance are gone.
            frame(w);
            EXPECT_FALSE(ecs_has(w, e, ids->model));
            EXPECT_FALSE(ecs_has(w, e, ids->submesh_instance));
            frame(w);
            EXPECT_TRUE(ecs_has(w, e, ids->model_instance));
            memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
            // The rebuild takes a second frame. Its two levels are the base model and the one
            // extra level.
            EXPECT_EQ(renderer_model_instance_data(rs, h)->lods.count, 2u);
        });
    }
}

// Extra levels keep only strictly falling coverages above 0, both when resolved and when synced.
TEST_F(EcsRendererTest, ExtraLodsKeepAStrictlyFallingList) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 lods[4] = {add_ecsr_model({}), add_ecsr_model({}), add_ecsr_model({}), add_ecsr_model({})};
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        EcsModelRef ref = model_ref(asset);
        // Resolving keeps a level only if its coverage is above 0 and below the last kept one. So
        // 0.5 stays, 0.6 (not below 0.5) is dropped, 0.2 stays and 0.0 is dropped, giving the base
        // plus two levels.
        const f32 coverages[4] = {0.5f, 0.6f, 0.2f, 0.0f};
        ref.extra_lods.count = 4;
        for (u32 i = 0; i < 4; ++i) {
            ref.extra_lods.items[i].model = ref_to(lods[i]);
            ref.extra_lods.items[i].switch_coverage = coverages[i];
        }
        ecs_set(w, e, ids->model_ref, &ref);
        frame(w);
        u64 h;
        memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
        const RendererModelInstance* m = renderer_model_instance_data(rs, h);
        ASSERT_EQ(m->lods.count, 3u);
        // Index 0 is the base model, so the kept extras sit at indices 1 and 2 in the order given.
        EXPECT_EQ(((const RendererModelLod*)dyn_array_at(&m->lods, 1, sizeof(RendererModelLod)))->switch_coverage, 0.5f);
        EXPECT_EQ(((const RendererModelLod*)dyn_array_at(&m->lods, 2, sizeof(RendererModelLod)))->switch_coverage, 0.2f);
        // Each wanted level splits the asset handle into its low and high 32 bits, next to the
        // coverage the filter kept.
        const ModelLodDesc wanted[2] = {{(u32)lods[0], (u32)(lods[0] >> 32), 0.5f}, {(u32)lods[2], (u32)(lods[2] >> 32), 0.2f}};
        EXPECT_TRUE(renderer_model_instance_lods_match(rs, h, wanted, 2));
        // The sync that follows finds the same list and leaves the levels alone.
        const u64 level1 = ((const RendererModelLod*)dyn_array_at(&m->lods, 1, sizeof(RendererModelLod)))->model;
        frame(w);
        m = renderer_model_instance_data(rs, h);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->lods.count, 3u);
        EXPECT_EQ(((const RendererModelLod*)dyn_array_at(&m->lods, 1, sizeof(RendererModelLod)))->model, level1);
    });
}

TEST_F(EcsRendererTest, ALevelThatNeverBecomesReadyKeepsTheEntityUnresolved) {
    const u64 asset = add_ecsr_model(EcsrModelDesc{});
    const u64 ready = add_ecsr_model(EcsrModelDesc{});
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        EcsModelRef ref = model_ref(asset);
        ref.extra_lods.count = 2;
        // The first level is ready, so only the second one can hold the entity back.
        ref.extra_lods.items[0] = {ref_to(ready), 0.5f};
        ref.extra_lods.items[1] = {ref_to(ready + (1ull << 40)), 0.2f};  // a generation no asset has
        ecs_set(w, e, ids->model_ref, &ref);
        // Three frames are more than the single frame a ready reference needs in the other tests,
        // so the missing model is what keeps the entity unresolved.
        for (u32 f = 0; f < 3; ++f) frame(w);
        EXPECT_FALSE(ecs_has(w, e, ids->model));
    });
}

TEST_F(EcsRendererTest, ClearingTheReferenceReleasesRendererStateAndKeepsNodes) {
    EcsrModelDesc d;
    d.meshes = {{"a", "b"}};
    d.joints = {"root"};
    // Two submeshes, one joint and one node: enough to have submesh entities, skinning buffers and
    // a node entity at the same time.
    d.nodes = {{"n", 0, v3{0, 0, 0}}};
    const u64 asset = add_ecsr_model(d);
    EcsrCountingHeap counting;
    ecs_test_lanes(4, [&](EcsWorld* w, u32 lane) {
        EcsEntity e = 0;
        RendererState* rs = nullptr;
        if (lane == 0) {
            rs = world_init(w);
            // The counting heap is installed after world_init and before the entity exists, so
            // frees counts only what the bridge releases for this entity.
            counting.install(w);
            e = model_entity(w, asset);
        }
        // Four frames reach registration, at which point both submesh entities must be registered.
        for (u32 f = 0; f < 4; ++f) frame(w);
        u64 h = 0;
        const EcsRendererIds* ids = nullptr;
        if (lane == 0) {
            ids = ecs_renderer_ids(w);
            ASSERT_EQ(ecsr_count_with(w, ids->submesh_registered), 2u);
            memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
            EXPECT_EQ(counting.frees, 0u);
            EcsModelRef ref = {};
            // The reference is replaced with an empty one while the component stays on the entity.
            ecs_set(w, e, ids->model_ref, &ref);
        }
        frame(w);
        if (lane != 0) return;
        EXPECT_FALSE(ecs_has(w, e, ids->model));
        EXPECT_FALSE(ecs_has(w, e, ids->model_instance));
        EXPECT_FALSE(ecs_has(w, e, ids->submesh_spawned));
        EXPECT_FALSE(ecs_has(w, e, ids->submesh_children));
        EXPECT_FALSE(ecs_has(w, e, ids->skinned_model));
        EXPECT_EQ(ecsr_count_with(w, ids->submesh), 0u);
        EXPECT_EQ(renderer_model_instance_data(rs, h), nullptr);
        // Exactly four frees: the three skinning buffers and the submesh list. Nothing else
        // allocated through the bridge heap went back.
        EXPECT_EQ(counting.frees, 4u) << "the three skinning buffers and the submesh list went back";
        const EcsModelNodeChildren* nodes = (const EcsModelNodeChildren*)ecs_get(w, e, ids->model_node_children);
        ASSERT_NE(nodes, nullptr);
        // Node entities survive the clearing, so the node list and its first entity remain.
        EXPECT_TRUE(ecs_entity_is_alive(w, nodes->first));
    });
}

TEST_F(EcsRendererTest, ClothEntitiesGetNothing) {
    const u64 asset = add_ecsr_model(EcsrModelDesc{});
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        // The cloth_refs component alone keeps the bridge from resolving the model, even after two
        // frames.
        ecs_add(w, e, ids->cloth_refs);
        frame(w);
        frame(w);
        EXPECT_FALSE(ecs_has(w, e, ids->model));
        EXPECT_FALSE(ecs_has(w, e, ids->submesh_instance));
    });
}

TEST_F(EcsRendererTest, SceneEntityTagPassesToSubmeshEntities) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity untagged = model_entity(w, asset);
        frame(w);
        frame(w);
        // Before the tag is registered, the untagged model's two submesh entities exist and
        // nothing is tagged.
        EXPECT_EQ(ecsr_count_with(w, ids->submesh), 2u) << "SceneEntityTag unregistered: no group 1";
        // The tag is registered after world_init, and the bridge still copies it to the submeshes
        // of the tagged model made afterwards.
        const EcsComponentId tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
        const EcsEntity tagged = model_entity(w, asset);
        const SceneEntityTag value = {};
        ecs_set(w, tagged, tag, &value);
        frame(w);
        frame(w);
        EXPECT_EQ(ecsr_count_with(w, ids->submesh), 4u);
        // The untagged model's submesh entities do not gain the tag, so 3 counts one model and its
        // two submeshes.
        EXPECT_EQ(ecsr_count_with(w, tag), 3u) << "the model entity and its two submesh entities";
        (void)untagged;
    });
}

// Slots come from scene data: a slot past the model's submeshes is refused once, never grown to.
TEST_F(EcsRendererTest, SubmeshSlotsAreBoundedByTheModel) {
    EcsrModelDesc d;
    // One mesh of 24 submeshes, so slots 0 to 23 are valid and 20 is the only valid slot among the
    // scene-made entities.
    d.meshes = {std::vector<const char*>(24, "s")};
    const u64 asset = add_ecsr_model(d);
    for (u32 lanes : kLanes) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            const EcsRendererIds* ids = nullptr;
            EcsEntity e = 0;
            if (lane == 0) {
                world_init(w);
                ids = ecs_renderer_ids(w);
                e = model_entity(w, asset);
            }
            frame(w);
            // Scene data makes its own submesh entities before the bridge spawns them.
            const u32 slots[] = {20, 0xFFFFFFFFu, 1000, 24};
            EcsEntity subs[4] = {};
            std::unique_ptr<LogCapture> log;
            if (lane == 0) {
                for (u32 i = 0; i < 4; ++i) {
                    subs[i] = ecs_entity_new(w);
                    EcsSubMesh sub = {};
                    sub.model = e;
                    sub.slot = slots[i];
                    ecs_set(w, subs[i], ids->submesh, &sub);
                }
                // Capture starts once the scene entities exist, so it covers exactly the frames
                // that try to register them.
                log.reset(new LogCapture());
            }
            frame(w);  // the bridge's own submesh entities and the spawn mark
            frame(w);  // the list
            if (lane == 0) {
                const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
                ASSERT_NE(list, nullptr);
                EXPECT_EQ(list->count, 0u);
            }
            frame(w);  // registration
            if (lane == 0) {
                const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
                // After registration the list holds one entry per model submesh (24), stored in a
                // capacity of 32.
                EXPECT_EQ(list->count, 24u);
                EXPECT_EQ(list->capacity, 32u);
                EXPECT_TRUE(ecs_has(w, subs[0], ids->submesh_registered));
            }
            // The extra frame tests that a refused entity is logged once, not again on every frame
            // that still sees it.
            frame(w);
            if (lane != 0) return;
            u32 errors = 0;
            for (u32 i = 0; i < log->count; ++i) errors += strstr(log->messages[i], "register_submesh_children: entity") != nullptr;
            EXPECT_EQ(errors, 3u) << "one line per refused entity, not one per frame";
            for (u32 i = 1; i < 4; ++i)
                EXPECT_TRUE(log->has("renderer", "register_submesh_children: entity " + std::to_string(subs[i]) + " names slot " +
                                                     std::to_string(slots[i]) + " of a model with 24 submeshes; ignored"))
                    << slots[i];
        });
    }
}

// For 21 submeshes, after the bridge's own submesh entities have spawned, all but slot 20 are cut
// loose from the model. Registration then sizes the list by the highest slot: count 20 + 1 = 21,
// capacity 32, with slots 0 to 19 left as 0.
TEST_F(EcsRendererTest, SlotTwentyInAFreshListGivesCount21Capacity32) {
    EcsrModelDesc d;
    d.meshes = {std::vector<const char*>(21, "s")};
    const u64 asset = add_ecsr_model(d);
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        frame(w);
        frame(w);
        // Three frames reach the empty list. Registration would come in the fourth, so the submesh
        // entities can still be changed beforehand.
        frame(w);
        // Only the entity of slot 20 registers: the others are told their model is none.
        const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
        EXPECT_EQ(list->count, 0u);
        EcsIter it;
        EcsQuery q;
        // The read-write term lets the loop edit EcsSubMesh in place on every submesh entity of
        // the world, which here are only this model's.
        const EcsTerm terms[] = {ECS_TERM(EcsSubMesh, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, terms, 1);
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            EcsSubMesh* subs = (EcsSubMesh*)ecs_iter_column(&it, 0);
            for (u32 row = 0; row < it.count; ++row)
                if (subs[row].slot != 20) subs[row].model = 0;
        }
        // The registration frame sees only the slot-20 entity still naming e.
        frame(w);
        list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
        EXPECT_EQ(list->count, 21u);
        EXPECT_EQ(list->capacity, 32u);
        for (u32 slot = 0; slot < 20; ++slot) EXPECT_EQ(list->entities[slot], 0u);
        EXPECT_NE(list->entities[20], 0u);
    });
}

// A second world registers the bridge again: a component and a system registered first in it move
// the bridge's component ids and system indices, and the bridge queues its own systems there.
TEST_F(EcsRendererTest, ASecondWorldRegistersEverythingAgain) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    // Shifter::body is a plain static function that cannot capture locals, so the counter is a
    // static atomic that any lane may bump.
    static std::atomic<u32> shifted_runs{0};
    struct Shifter {
        static void body(EcsIter*) { shifted_runs.fetch_add(1); }
    };
    u32 first_index = 0, first_world = 0;
    u64 first_model_ref = 0;
    for (u32 round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "world " << round);
        // Round 0 uses one lane and round 1 uses four, so the second registration also runs under
        // several lanes.
        ecs_test_lanes(round == 0 ? 1 : 4, [&](EcsWorld* w, u32 lane) {
            EcsEntity e = 0;
            if (lane == 0) {
                if (round == 1) {
                    // In round 1, a 4-byte component and a system are registered before
                    // world_init, so the bridge's ids and system indices in this world come after
                    // them.
                    ecs_component_register(w, 4, 4, "EcsrShiftsIds");
                    const EcsTerm terms[] = {EcsTerm{4, 4, "EcsrShiftsIds", (u16)ECS_ACCESS_READ, (u16)ECS_TERM_REQUIRED, 0}};
                    ecs_system_register(w, Shifter::body, terms, 1, ECS_MODE_SINGLE, 0, "ecsr_shifts_systems");
                    // The component is found again by its name hash and set on a new entity with
                    // round as its 4-byte value, giving the Shifter system an entity to match.
                    ecs_set(w, ecs_entity_new(w), ecs_component_find_by_hash(w, fnv1a32_cstr("EcsrShiftsIds")), &round);
                }
                world_init(w);
                e = model_entity(w, asset);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            if (lane != 0) return;
            const EcsRendererIds* ids = ecs_renderer_ids(w);
            // The id table belongs to this world, and model_ref is whatever id this world gave
            // EcsModelRef.
            EXPECT_EQ(ids->world, w->id);
            EXPECT_EQ(ids->model_ref, ecs_component_find_by_hash(w, fnv1a32_cstr("EcsModelRef")));
            EXPECT_EQ(ecsr_count_with(w, ids->submesh_registered), 2u);
            EXPECT_TRUE(ecs_has(w, e, ids->model_instance));
            u32 index = ~0u;
            // The bridge's resolve system is located by name, because its index depends on what
            // was registered before it.
            for (u32 i = 0; i < w->system_count; ++i)
                if (strcmp(ecs_system_at(w, i)->name, "resolve_model_refs_system") == 0) index = i;
            ASSERT_NE(index, ~0u);
            if (round == 0) {
                first_index = index;
                first_world = w->id;
                first_model_ref = ids->model_ref;
            } else {
                EXPECT_NE(w->id, first_world);
                // One system was registered ahead of the bridge in this world, so its resolve
                // system sits exactly one index later than in the first world.
                EXPECT_EQ(index, first_index + 1) << "the bridge's systems have this world's indices";
                EXPECT_NE(ids->model_ref, first_model_ref);
                EXPECT_EQ(shifted_runs.load(), 0u) << "no index of the first world was queued here";
            }
        });
    }
}

// A full bridge heap: the model instance exists, the entity gets no skinning buffers and one error.
TEST_F(EcsRendererTest, AFullBridgeHeapLeavesTheSkinnedModelOut) {
    EcsrModelDesc d;
    d.joints = {"root", "spine"};
    const u64 asset = add_ecsr_model(d);
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        world_init(w);
        EcsrCountingHeap heap;
        heap.install(w);
        // The exhausted flag is set after world_init, so the bridge's own setup has already
        // allocated. The frame below is the first to fail.
        heap.exhausted = 1;
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        LogCapture log;
        frame(w);
        EXPECT_TRUE(ecs_has(w, e, ids->model_instance));
        EXPECT_FALSE(ecs_has(w, e, ids->skinned_model));
        // The model instance still exists. Only the skinned-model pool fails, with one error
        // naming the joint count 2.
        EXPECT_TRUE(log.has("renderer", "ecs_renderer: skinned-model pool exhausted at 2 joints (raise bridge_alloc_reserved)"));
        heap.exhausted = 0;
        // The EcsRendererAlloc resource is pointed back at the inner allocator before heap, a
        // local, is destroyed when the lambda returns.
        Allocator* a = (Allocator*)ecs_resource_get(w, ecs_resource_find(w, "EcsRendererAlloc"));
        *a = heap.inner;  // the heap must outlive the world's use of it
    });
}

// Replacing a model instance's levels re-applies the submesh entities' materials to the new ones.
TEST_F(EcsRendererTest, NewLevelsTakeTheSlotMaterials) {
    // The base model and its level both have two submeshes, so slot 1 exists in every level.
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 lod = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 mat = add_material("ecsr/materials/levels.kxa");
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = model_entity(w, asset);
        // Four frames reach registration, so entities[1] is the submesh entity of slot 1.
        for (u32 f = 0; f < 4; ++f) frame(w);
        const EcsEntity sub = ((const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children))->entities[1];
        EcsMaterial m = {};
        m.material = ref_to(mat, "MaterialBlobAsset");
        ecs_set(w, sub, ids->material, &m);
        // This frame applies the material to the levels that exist before the change.
        frame(w);
        EcsModelRef ref = model_ref(asset);
        ref.extra_lods.count = 1;
        ref.extra_lods.items[0] = {ref_to(lod), 0.4f};
        ecs_set(w, e, ids->model_ref, &ref);
        frame(w);  // the levels are replaced; the submesh entity's material is marked
        frame(w);  // and applied
        u64 h;
        memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
        const RendererModelInstance* mi = renderer_model_instance_data(rs, h);
        ASSERT_EQ(mi->lods.count, 2u);
        const u64 made = renderer_material_for_asset(rs, mat);
        // Level 1's slot 1 carries the slot-1 entity's material, and its slot 0 does not, so the
        // re-application goes by slot and not to the whole level.
        EXPECT_EQ(rs->materials->instance_material[(u32)ecs_renderer_lod_slot(mi, 1, 1)], made);
        EXPECT_NE(rs->materials->instance_material[(u32)ecs_renderer_lod_slot(mi, 1, 0)], made);
    });
}

// Instance components holding a handle of generation 0 are passed by their destructors.
TEST_F(EcsRendererTest, DestructorsSkipGenerationZero) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const u64 components[] = {ids->model_instance, ids->submesh_instance, ids->material_instance, ids->local_light_instance};
        // The count is taken before any entity is made, so a destructor releasing slot 3 of the
        // submesh pool would show up as a change.
        const u32 submesh_instances = rs->instances->submesh_instances.count;
        for (u64 id : components) {
            const EcsEntity e = ecs_entity_new(w);
            // Each of the four instance components receives the same raw u64, which any destructor
            // reading it would take as slot 3.
            const u64 slot_only = 3;  // slot 3, generation 0
            ecs_set(w, e, id, &slot_only);
            ecs_entity_delete(w, e);
        }
        EXPECT_EQ(rs->instances->submesh_instances.count, submesh_instances);
    });
}
