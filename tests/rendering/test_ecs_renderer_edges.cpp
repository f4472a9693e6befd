// The ECS renderer bridge at its edges: which model nodes become entities, teardown of a skinned
// model whose node entities were already deleted, materials on slots some levels lack and on the
// submesh entity of a plain model, animation references that come before their skinned model,
// bone names matched exactly, attachments that wait for their parent's model, and a point light
// that gains a spot.
#include <math.h>

#include <memory>

#include "animation/anim_test_blobs.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/features/lights/clustered_lights.h"
#include "os/os_thread.h"
#include "test_ecs_renderer_support.h"

namespace ecsr_edges {

// Returns the first eight bytes of the entity's component as a handle, or 0 when the entity lacks
// the component because ecs_get gave null. The bytes are copied with memcpy, so the component
// pointer need not be aligned for a u64 read.
u64 edges_handle(EcsWorld* w, EcsEntity e, u64 id) {
    u64 h = 0;
    const void* p = ecs_get(w, e, id);
    if (p) memcpy(&h, p, sizeof h);
    return h;
}

// Writes the asset entry's state while holding the asset system's lock. The tests use it to flip a
// model or environment between loading and ready under the renderer, which then sees the new state
// on its next frame.
void edges_asset_state(AssetSystem* assets, u64 handle, u32 state) {
    os_mutex_lock(assets->lock);
    asset_entry_locked(assets, handle)->state = state;
    os_mutex_unlock(assets->lock);
}

// Only the low 32 bits of the submesh instance handle index the per-instance material table. The
// high half is not looked at here, so the caller must pass a live handle.
u64 edges_material_of(RendererState* r, u64 submesh_instance) { return r->materials->instance_material[(u32)submesh_instance]; }

}  // namespace ecsr_edges

// Nodes with bit 0 or bit 1 of their flags set get no entity; a model whose nodes all have one
// gets an empty node list.
TEST_F(EcsRendererTest, NodeFlagsChooseTheNodeEntities) {
    // Bit 0 or bit 1 of a node's flags keeps it out. Tracing "mixed" {2, 0, 1, 0, 6}: 2 has bit 1,
    // 1 has bit 0, and 6 (0b110) has bit 1, so only nodes 1 and 3 stay. In "higher bits", 4 is bit
    // 2 and 0x80000000 is bit 31, so both nodes stay.
    struct Case {
        const char* what;
        std::vector<u32> flags;
        std::vector<u32> kept;  // node indices that get an entity, in order
    } cases[] = {
        {"no nodes", {}, {}},
        {"all skipped by bit 0 or bit 1", {1, 2, 3}, {}},
        {"higher bits do not skip", {4, 0x80000000u}, {0, 1}},
        {"mixed", {2, 0, 1, 0, 6}, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcsrModelDesc d;
        // Every node gets the same name and position, so only the flags tell the nodes apart.
        for (u32 f : c.flags) d.nodes.push_back({"n", f, v3{0, 0, 0}});
        // The asset is registered once per case and shared by the 1-lane and 4-lane runs.
        const u64 asset = add_ecsr_model(d);
        for (u32 lanes : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << lanes << " lanes");
            // Each lane runs the lambda with its own locals. Only lane 0 builds the world and
            // holds e, while every lane must take part in frame().
            ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
                EcsEntity e = 0;
                u32 entities_before = 0;
                if (lane == 0) {
                    world_init(w);
                    e = ecsr_model_entity(w, asset);
                    // The model_node count before any frame is kept so that the later difference
                    // counts only the node entities this model made.
                    entities_before = ecsr_count_with(w, ecs_renderer_ids(w)->model_node);
                }
                // All lanes run the frames. The checks below expect the node entities to exist
                // after these two.
                frame(w);
                frame(w);
                // The other lanes stop here, since only lane 0 knows the entity.
                if (lane != 0) return;
                const EcsRendererIds* ids = ecs_renderer_ids(w);
                const EcsModelNodeChildren* nodes = (const EcsModelNodeChildren*)ecs_get(w, e, ids->model_node_children);
                ASSERT_NE(nodes, nullptr);
                ASSERT_EQ(nodes->count, (u32)c.kept.size());
                // The number of new model_node entities must equal the kept count, so no skipped
                // node got an entity that was simply left off the list.
                EXPECT_EQ(ecsr_count_with(w, ids->model_node) - entities_before, (u32)c.kept.size());
                // The children occupy the contiguous range first .. first + count - 1. The k-th
                // entity must carry the k-th kept node index, so the order follows the node
                // indices.
                for (u32 k = 0; k < nodes->count; ++k) {
                    const EcsModelNode* node = (const EcsModelNode*)ecs_get(w, nodes->first + k, ids->model_node);
                    ASSERT_NE(node, nullptr);
                    EXPECT_EQ(node->index, c.kept[k]);
                }
            });
        }
    }
}

// Deleting a skinned model entity frees its skinning buffers and its submesh list; a node entity
// deleted before it is passed over, and the entity that took its place lives on.
TEST_F(EcsRendererTest, DeletingASkinnedModelAfterOneOfItsNodes) {
    // One mesh with submeshes "a" and "b" gives two submesh entities. The two joints make the
    // model skinned, and the two nodes give two node entities.
    EcsrModelDesc d;
    d.meshes = {{"a", "b"}};
    d.joints = {"root", "spine"};
    d.nodes = {{"first", 0, v3{0, 0, 0}}, {"second", 0, v3{1, 0, 0}}};
    const u64 asset = add_ecsr_model(d);
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        // One counting heap per lane run. Lane 0 installs it right after world_init, so it counts
        // only the frees made from then on.
        EcsrCountingHeap counting;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity e = 0;
            if (lane == 0) {
                rs = world_init(w);
                counting.install(w);
                e = ecsr_model_entity(w, asset);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            if (lane != 0) return;
            const EcsRendererIds* ids = ecs_renderer_ids(w);
            ASSERT_TRUE(ecs_has(w, e, ids->skinned_model));
            // The children range is copied by value so that first and count stay readable after
            // the deletions and creations below.
            const EcsModelNodeChildren nodes = *(const EcsModelNodeChildren*)ecs_get(w, e, ids->model_node_children);
            ASSERT_EQ(nodes.count, 2u);
            const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
            ASSERT_EQ(list->count, 2u);
            // The submesh entity ids are copied now, while the list still belongs to a live model
            // entity.
            const std::vector<EcsEntity> subs(list->entities, list->entities + list->count);
            // The first node entity goes before its model. The model's teardown must then pass
            // over it and not delete whatever entity later takes that id.
            ecs_entity_delete(w, nodes.first);
            std::vector<EcsEntity> others;
            // These four entities are created after the node was freed, so one of them may reuse
            // its id. All four must survive the model's deletion.
            for (u32 i = 0; i < 4; ++i) others.push_back(ecs_entity_new(w));
            // The instance handle is read before the delete so that the renderer can afterwards be
            // asked about it.
            const u64 instance = ecsr_edges::edges_handle(w, e, ids->model_instance);
            // Nothing is freed through the counting heap until the model entity itself goes.
            EXPECT_EQ(counting.frees, 0u);
            ecs_entity_delete(w, e);
            EXPECT_EQ(counting.frees, 4u) << "the three skinning buffers and the submesh list";
            EXPECT_EQ(renderer_model_instance_data(rs, instance), nullptr);
            // The second node entity, which was never deleted by hand, goes with its model.
            EXPECT_FALSE(ecs_entity_is_alive(w, nodes.first + 1));
            for (EcsEntity s : subs) EXPECT_FALSE(ecs_entity_is_alive(w, s));
            for (EcsEntity o : others) EXPECT_TRUE(ecs_entity_is_alive(w, o)) << o;
            // The bridge's allocator resource is pointed back at the wrapped allocator. Otherwise
            // frees during world teardown would go through the counting heap after it is gone at
            // the end of this loop iteration.
            Allocator* a = (Allocator*)ecs_resource_get(w, ecs_resource_find(w, "EcsRendererAlloc"));
            *a = counting.inner;  // the counting heap dies before the world
        });
    }
}

// A material on a submesh entity reaches that slot in every level that has it, and nothing in the
// levels that have fewer submeshes; on a plain model's submesh entity it reaches the one instance.
TEST_F(EcsRendererTest, SlotMaterialsSkipLevelsWithoutTheSlot) {
    // The base has two meshes of two submeshes each, giving 4 slots. lod_short has one mesh of two
    // (2 slots), and lod_long has meshes of 1 and 3 submeshes (4 slots). The plain asset has no
    // meshes.
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}, {"c", "d"}}));
    const u64 lod_short = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 lod_long = add_ecsr_model(ecsr_meshes({{"a"}, {"b", "c", "d"}}));
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    const u64 mat = add_material("ecsr/materials/edges_slot.kxa");
    const u64 mat_plain = add_material("ecsr/materials/edges_plain.kxa");
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity e = 0, plain = 0, plain_sub = 0;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                e = ecsr_model_entity(w, asset);
                EcsModelRef ref = {};
                ref.model = ref_to(asset);
                // Two extra levels follow the base: level 1 is lod_long and level 2 is lod_short.
                // That gives slot counts of 4, 4 and 2, as slots_per_level expects.
                ref.extra_lods.count = 2;
                ref.extra_lods.items[0] = {ref_to(lod_long), 0.5f};
                ref.extra_lods.items[1] = {ref_to(lod_short), 0.25f};
                ecs_set(w, e, ids->model_ref, &ref);
                plain = ecsr_model_entity(w, plain_asset);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            if (lane == 0) {
                const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
                // There is one submesh entity per slot of the base model, so entities[3] speaks
                // for slot 3.
                ASSERT_EQ(list->count, 4u);
                EcsMaterial m = {};
                m.material = ref_to(mat, "MaterialBlobAsset");
                // The material sits on slot 3. Level 2 has only slots 0 and 1, so it must receive
                // nothing.
                ecs_set(w, list->entities[3], ids->material, &m);
                // Scene data's own submesh entity for the plain model.
                plain_sub = ecs_entity_new(w);
                EcsSubMesh sub = {};
                sub.model = plain;
                ecs_set(w, plain_sub, ids->submesh, &sub);
                m.material = ref_to(mat_plain, "MaterialBlobAsset");
                ecs_set(w, plain_sub, ids->material, &m);
            }
            frame(w);
            if (lane != 0) return;
            // A material handle counts as made when its high 32 bits are nonzero.
            const u64 made = renderer_material_for_asset(rs, mat);
            ASSERT_TRUE(made >> 32);
            const RendererModelInstance* mi = renderer_model_instance_data(rs, ecsr_edges::edges_handle(w, e, ids->model_instance));
            ASSERT_EQ(mi->lods.count, 3u);
            const u32 slots_per_level[3] = {4, 4, 2};
            for (u32 l = 0; l < 3; ++l) {
                SCOPED_TRACE(testing::Message() << "level " << l);
                // Asking for the slot one past a level's count must give 0. So level 2 really ends
                // after its second slot.
                EXPECT_EQ(ecs_renderer_lod_slot(mi, l, slots_per_level[l]), 0u);
                for (u32 s = 0; s < slots_per_level[l]; ++s) {
                    const u64 h = ecs_renderer_lod_slot(mi, l, s);
                    ASSERT_NE(h, 0u);
                    // Only slot 3 carries the material, and only levels 0 and 1 reach slot 3 in
                    // this loop.
                    EXPECT_EQ(ecsr_edges::edges_material_of(rs, h) == made, s == 3) << "slot " << s;
                }
            }
            const u64 made_plain = renderer_material_for_asset(rs, mat_plain);
            ASSERT_TRUE(made_plain >> 32);
            // The plain model's one submesh instance handle is read from the plain model entity.
            // It must carry the material that was set on the test's own submesh entity.
            EXPECT_EQ(ecsr_edges::edges_material_of(rs, ecsr_edges::edges_handle(w, plain, ids->submesh_instance)), made_plain);
        });
    }
}

// An animation reference on an entity whose model is still loading gets its layer set at once;
// poses start only once the skinned model exists, and then reach the palette.
TEST_F(EcsRendererTest, AnimationLayersComeBeforeTheSkinnedModel) {
    EcsrModelDesc d;
    d.joints = {"root", "arm"};
    const u64 asset = add_ecsr_model(d);
    // The clip has one joint track set and two samples over one second. The first track class is
    // constant with the value (3, 0, 0), and the checks below read this as joint 0's translation.
    ClipDesc clip_desc;
    clip_desc.joint_count = 1;
    clip_desc.num_samples = 2;
    clip_desc.length = 1.0f;
    clip_desc.track_class = {ANIM_TRACK_CLASS_CONSTANT, ANIM_TRACK_CLASS_DEFAULT, ANIM_TRACK_CLASS_DEFAULT};
    clip_desc.values = {{3.0f, 0, 0}, {}, {}};
    TestClip clip = encode_clip(clip_desc);
    const u64 anim = add_blob("ecsr/anim/edges_early.kxa", clip.blob->base, (u32)clip.blob->used, "AnimationBlobAsset");
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        // The model is marked loading before each lane run. The 1-lane run leaves it ready, and
        // the 4-lane run must start from loading again.
        ecsr_edges::edges_asset_state(assets, asset, ASSET_STATE_LOADING);
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity e = 0;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                e = ecsr_model_entity(w, asset);
                EcsAnimationRef ref = {};
                ref.animation = ref_to(anim, "AnimationBlobAsset");
                // The animation reference arrives while the model is still loading.
                ecs_set(w, e, ids->animation_ref, &ref);
            }
            frame(w);
            frame(w);
            if (lane == 0) {
                // The layer exists already, but neither the skinned model nor the model instance
                // does, because the model isn't ready.
                EXPECT_TRUE(ecs_has(w, e, ids->animation_layer));
                EXPECT_FALSE(ecs_has(w, e, ids->skinned_model));
                EXPECT_FALSE(ecs_has(w, e, ids->model_instance));
                // Once the model is ready, the next frame must build the skinned model.
                ecsr_edges::edges_asset_state(assets, asset, ASSET_STATE_READY);
            }
            frame(w);
            if (lane == 0) {
                const EcsSkinnedModel* s = (const EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
                ASSERT_NE(s, nullptr);
                // The joint count comes from the model (two joints), not from the clip's single
                // joint.
                ASSERT_EQ(s->joint_count, 2u);
            }
            frame(w);
            if (lane != 0) return;
            const EcsSkinnedModel* s = (const EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
            // One more frame lets the pose run. The pose of joint 0 holds x = 3, and joint 1's
            // matrix is expected to carry that x in element 12.
            EXPECT_EQ(s->joint_poses[0].translation.x, 3.0f);
            EXPECT_EQ(s->joint_matrices[1].m[12], 3.0f);
            const RendererModelInstance* m = renderer_model_instance_data(rs, ecsr_edges::edges_handle(w, e, ids->model_instance));
            ASSERT_NE(m, nullptr);
            // The palette holds 12 floats per bone, starting at the instance's bone_base. Adding 1
            // selects joint 1, so with bone_base 0 the row starts 12 floats in. Element 3 of that
            // row is expected to hold the x of 3.
            const f32* palette = (const f32*)gpu_stream_buffer_mapped_ptr(rs->bone_palette) + 12 * ((u32)m->bone_base + 1);
            EXPECT_EQ(palette[3], 3.0f);
        });
    }
}

// Bone names match whole and case-sensitively; an attachment whose parent has no model reference
// waits and resolves once the parent gets one.
TEST_F(EcsRendererTest, BoneNamesMatchExactlyAndAttachmentsWaitForTheirParent) {
    EcsrModelDesc d;
    // "head", "Head" and "Head2" differ only by case or a suffix, so any loose matching would pick
    // the wrong one.
    d.joints = {"root", "head", "Head", "Head2"};
    const u64 asset = add_ecsr_model(d);
    struct Case {
        const char* bone;
        u32 index;  // ~0u: dropped
    } cases[] = {{"Head", 2}, {"head", 1}, {"root", 0}, {"Head2", 3}, {"Hea", ~0u}, {"Head ", ~0u}, {"HEAD", ~0u}, {"Head22", ~0u}};
    const u32 n = sizeof cases / sizeof cases[0];
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            const EcsRendererIds* ids = nullptr;
            EcsEntity parent = 0;
            std::vector<EcsEntity> children;
            std::unique_ptr<LogCapture> log;
            if (lane == 0) {
                world_init(w);
                ids = ecs_renderer_ids(w);
                parent = ecs_entity_new(w);
                const WorldTransform t = ecsr_transform();
                // The parent gets transforms but no model reference, so no attachment can resolve
                // yet.
                const LocalTransform l = {t.position, t.rotation, t.scale};
                ecs_set(w, parent, ids->local_transform, &l);
                ecs_set(w, parent, ids->world_transform, &t);
                for (u32 i = 0; i < n; ++i) {
                    const EcsEntity c = ecs_entity_new(w);
                    const EcsParent p = {parent};
                    ecs_set(w, c, ids->parent, &p);
                    EcsBoneAttachmentSpec attach = {};
                    fixed_string256_set_cstr(&attach.bone_name, cases[i].bone);
                    ecs_set(w, c, ids->bone_attachment_spec, &attach);
                    children.push_back(c);
                }
            }
            frame(w);
            frame(w);
            if (lane == 0) {
                for (EcsEntity c : children) {
                    // Without a parent model reference, the spec stays in place to be tried again
                    // later rather than being dropped.
                    EXPECT_TRUE(ecs_has(w, c, ids->bone_attachment_spec)) << "the parent has no model reference yet";
                    EXPECT_FALSE(ecs_has(w, c, ids->bone_attachment));
                }
                EcsModelRef ref = {};
                ref.model = ref_to(asset);
                ecs_set(w, parent, ids->model_ref, &ref);
                // Capture starts only after the reference is set, so it holds the drop warnings
                // from the next frames.
                log.reset(new LogCapture());
            }
            frame(w);
            frame(w);
            if (lane != 0) return;
            for (u32 i = 0; i < n; ++i) {
                SCOPED_TRACE(cases[i].bone);
                // The spec is gone in both outcomes: turned into an attachment, or dropped.
                EXPECT_FALSE(ecs_has(w, children[i], ids->bone_attachment_spec));
                const EcsBoneAttachment* att = (const EcsBoneAttachment*)ecs_get(w, children[i], ids->bone_attachment);
                if (cases[i].index == ~0u) {
                    EXPECT_EQ(att, nullptr);
                    // The warning gives the bone as written and the parent skeleton's joint count,
                    // which is 4 here.
                    EXPECT_TRUE(log->has("renderer", std::string("EcsBoneAttachmentSpec: bone '") + cases[i].bone +
                                                         "' not found in parent skeleton (4 joints); dropping"));
                } else {
                    ASSERT_NE(att, nullptr);
                    EXPECT_EQ(att->bone_index, cases[i].index);
                }
            }
        });
    }
}

// A point light that gains a spot turns into the spot: the same light, and no warning.
TEST_F(EcsRendererTest, APointLightGainingASpotKeepsItsLight) {
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            const EcsRendererIds* ids = nullptr;
            EcsEntity e = 0;
            u64 light = 0;
            std::unique_ptr<LogCapture> log;
            if (lane == 0) {
                RendererInitDesc d = {};
                // max_lights is nonzero, so the lights feature exists and lights get real handles.
                d.max_lights = 16;
                rs = world_init(w, d);
                ids = ecs_renderer_ids(w);
                e = ecs_entity_new(w);
                const WorldTransform t = ecsr_transform(v3{1, 2, 3});
                ecs_set(w, e, ids->world_transform, &t);
                const EcsPointLight p = {ColorF32{1, 1, 1, 1}, 4.0f, 1.0f};
                ecs_set(w, e, ids->point_light, &p);
            }
            frame(w);
            if (lane == 0) {
                // A light handle is live when its high 32 bits are nonzero.
                light = ecsr_edges::edges_handle(w, e, ids->local_light_instance);
                ASSERT_TRUE(light >> 32);
                // A spot_bias of 0 is what marks the record as a point light.
                EXPECT_EQ(cluster_light_entry(renderer_lights_gpu(rs), light)->record.spot_bias, 0.0f);
                // Capture starts here, so any spot warning produced by adding the spot would be
                // seen.
                log.reset(new LogCapture());
                const EcsSpotLight s = {ColorF32{1, 1, 1, 1}, 6.0f, 1.0f, 30.0f, 10.0f};
                ecs_set(w, e, ids->spot_light, &s);
            }
            frame(w);
            if (lane == 0) {
                // The handle doesn't change. The point's light is rewritten into the spot rather
                // than replaced.
                EXPECT_EQ(ecsr_edges::edges_handle(w, e, ids->local_light_instance), light);
                const LocalLightEntry* entry = cluster_light_entry(renderer_lights_gpu(rs), light);
                ASSERT_NE(entry, nullptr);
                EXPECT_NE(entry->record.spot_bias, 0.0f);
                // Radius 6 comes from the spot, not the point's 4, so the spot's values won.
                EXPECT_EQ(entry->record.radius, 6.0f);
                // The pool still holds one light, so no second light was made for the spot.
                EXPECT_EQ(renderer_lights_gpu(rs)->pool.count, 1u);
                for (u32 i = 0; i < log->count; ++i) EXPECT_EQ(strstr(log->messages[i], "EcsSpotLight"), nullptr) << log->messages[i];
                // Removing the spot leaves the light as it is until the instance goes.
                ecs_remove(w, e, ids->spot_light);
                ecs_remove(w, e, ids->point_light);
            }
            frame(w);
            if (lane != 0) return;
            // After both light components are gone and a frame has passed, the light entry still
            // exists.
            EXPECT_NE(cluster_light_entry(renderer_lights_gpu(rs), light), nullptr);
            // Removing the instance component frees the light at once, without a frame.
            ecs_remove(w, e, ids->local_light_instance);
            EXPECT_EQ(cluster_light_entry(renderer_lights_gpu(rs), light), nullptr);
        });
    }
}

// A spot's outer angle is at least 0.001 degrees, so a spot never becomes a point light; the angles
// reach the lights feature in radians.
TEST_F(EcsRendererTest, SpotOuterAnglesKeepASliverOfACone) {
    // This factor turns degrees into radians, the same conversion the lights feature is expected
    // to apply.
    const f32 k = 0.017453292f;
    struct Case {
        f32 outer_deg, inner_deg;
        f32 sent_outer_deg;  // what the lights feature must receive, in degrees
    } cases[] = {{0.0f, 0.0f, 0.001f}, {-5.0f, 0.0f, 0.001f}, {0.0005f, 0.0f, 0.001f}, {0.001f, 0.0f, 0.001f},
                 {30.0f, 0.0f, 30.0f},  {30.0f, 20.0f, 30.0f}, {60.0f, 10.0f, 60.0f}};
    const u32 n = sizeof cases / sizeof cases[0];
    ecs_test_lanes(4, [&](EcsWorld* w, u32 lane) {
        RendererState* rs = nullptr;
        const EcsRendererIds* ids = nullptr;
        std::vector<EcsEntity> spots;
        if (lane == 0) {
            RendererInitDesc d = {};
            d.max_lights = 16;
            rs = world_init(w, d);
            ids = ecs_renderer_ids(w);
            for (const Case& c : cases) {
                const EcsEntity e = ecs_entity_new(w);
                const WorldTransform t = ecsr_transform();  // pointing along +Z
                ecs_set(w, e, ids->world_transform, &t);
                const EcsSpotLight s = {ColorF32{1, 1, 1, 1}, 5.0f, 1.0f, c.outer_deg, c.inner_deg};
                ecs_set(w, e, ids->spot_light, &s);
                spots.push_back(e);
            }
        }
        frame(w);
        if (lane != 0) return;
        for (u32 i = 0; i < n; ++i) {
            SCOPED_TRACE(testing::Message() << "outer " << cases[i].outer_deg << ", inner " << cases[i].inner_deg);
            const u64 light = ecsr_edges::edges_handle(w, spots[i], ids->local_light_instance);
            const LocalLightEntry* entry = cluster_light_entry(renderer_lights_gpu(rs), light);
            ASSERT_NE(entry, nullptr);
            // The feature's cone terms for the angles it was given.
            const f32 outer = cases[i].sent_outer_deg * k;
            // The inner angle is clamped to [0, outer]. So in the case outer 30, inner 20 it stays
            // 20 degrees, while for the sliver cases it becomes 0.
            const f32 inner = fminf(fmaxf(cases[i].inner_deg * k, 0.0f), outer);
            // The cone width is floored at 0.0001. For outer 0.001 degrees and inner 0, cos(0) -
            // cos(1.745e-5) is about 1.5e-10, so s becomes 0.0001 and the bias is about 10001.
            const f32 s = fmaxf(cosf(inner) - cosf(outer), 0.0001f);
            // The tolerance is relative because the bias can reach about 1e4 in the sliver cases.
            EXPECT_NEAR(entry->record.spot_bias, cosf(outer) / s + 1.0f, 1e-3f * fabsf(cosf(outer) / s + 1.0f));
            // Each spot points along +Z, so the whole scaled axis lands in its z term as 1/s.
            EXPECT_NEAR(entry->record.spot_axis[2], 1.0f / s, 1e-3f / s);
        }
    });
}
