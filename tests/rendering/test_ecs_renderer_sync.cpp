// The ECS renderer bridge keeping instances in step: materials named by assets or owned by
// entities, submesh visibility and slot transforms, model-instance transforms, static shadows and
// projection overrides.
#include "engine/assets/asset_system.h"
#include "os/os_thread.h"
#include "test_ecs_renderer_support.h"

namespace ecsr_sync {

// Same entity as ecsr_model_entity, plus an optional second level: a nonzero lod handle adds one
// extra level whose second member is 0.5, and 0 adds none.
EcsEntity make_model_entity(EcsWorld* w, u64 asset, u64 lod = 0) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = ecs_entity_new(w);
    const WorldTransform t = ecsr_transform();
    const LocalTransform l = {t.position, t.rotation, t.scale};
    ecs_set(w, e, ids->local_transform, &l);
    ecs_set(w, e, ids->world_transform, &t);
    const EcsVisibility v = {1, 1, 0};
    ecs_set(w, e, ids->visibility, &v);
    EcsModelRef ref = {};
    ref.model = EcsRendererTest::ref_to(asset);
    if (lod) {
        ref.extra_lods.count = 1;
        ref.extra_lods.items[0] = {EcsRendererTest::ref_to(lod), 0.5f};
    }
    ecs_set(w, e, ids->model_ref, &ref);
    return e;
}

// Reads the first eight bytes of the component as a handle, so the component must begin with a
// u64; an absent component yields 0.
u64 instance_of(EcsWorld* w, EcsEntity e, u64 id) {
    u64 h = 0;
    const void* p = ecs_get(w, e, id);
    if (p) memcpy(&h, p, sizeof h);
    return h;
}

// Every submesh instance of a model instance by level, in slot order.
std::vector<std::vector<u64>> level_slots(RendererState* r, u64 instance) {
    std::vector<std::vector<u64>> out;
    const RendererModelInstance* m = renderer_model_instance_data(r, instance);
    // Null instance data yields an empty list; otherwise each level's slots are read until
    // ecs_renderer_lod_slot returns 0, so a level ends at its first empty slot.
    for (u32 l = 0; m && l < m->lods.count; ++l) {
        out.emplace_back();
        for (u32 s = 0;; ++s) {
            const u64 h = ecs_renderer_lod_slot(m, l, s);
            if (!h) break;
            out.back().push_back(h);
        }
    }
    return out;
}

// Indexes the per-instance material table by the handle's low 32 bits.
u64 material_of(RendererState* r, u64 submesh_instance) { return r->materials->instance_material[(u32)submesh_instance]; }

void set_asset_state(AssetSystem* assets, u64 handle, u32 state) {
    os_mutex_lock(assets->lock);
    // The entry's state is written under the asset system's lock, which is taken around the lookup
    // and the write together.
    asset_entry_locked(assets, handle)->state = state;
    os_mutex_unlock(assets->lock);
}

// A material reference built from a material asset handle, typed "MaterialBlobAsset".
EcsMaterial material_ref(u64 asset) {
    EcsMaterial m = {};
    m.material = EcsRendererTest::ref_to(asset, "MaterialBlobAsset");
    return m;
}

}  // namespace ecsr_sync
using namespace ecsr_sync;

// Where a material goes: a whole model instance, one slot of every level, a plain submesh
// instance (directly or through its submesh entity), and nowhere for orphans.
TEST_F(EcsRendererTest, MaterialsReachWhatTheEntityDraws) {
    // Three submeshes over two meshes, with a two-mesh level of one submesh each, give the sloted
    // entity levels of 3 and 2 slots.
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}, {"c"}}));
    const u64 lod = add_ecsr_model(ecsr_meshes({{"a"}, {"b"}}));
    // The default one-submesh model is drawn through a submesh instance rather than a model
    // instance, as the checks below read it.
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    const u64 mat_a = add_material("ecsr/materials/a.kxa");
    const u64 mat_b = add_material("ecsr/materials/b.kxa");
    const u64 mat_c = add_material("ecsr/materials/c.kxa");
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity whole = 0, sloted = 0, plain = 0, twin = 0;
            u32 materials_before = 0;
            const EcsRendererIds* ids = nullptr;
            // Only lane 0 builds and edits the world; the other lanes take part through the
            // barriers and flushes inside frame.
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                whole = make_model_entity(w, asset, lod);
                sloted = make_model_entity(w, asset, lod);
                plain = make_model_entity(w, plain_asset);
                twin = make_model_entity(w, asset);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            std::vector<EcsEntity> subs, plain_subs;
            if (lane == 0) {
                const EcsMaterial a = material_ref(mat_a), b = material_ref(mat_b), c = material_ref(mat_c);
                ecs_set(w, whole, ids->material, &a);
                ecs_set(w, twin, ids->material, &a);
                // Taken after setup so the later check counts only materials made for these
                // components.
                materials_before = rs->materials->slots.count;
                const EcsSubMeshChildren* list = (const EcsSubMeshChildren*)ecs_get(w, sloted, ids->submesh_children);
                EXPECT_EQ(list->count, 3u);
                subs.assign(list->entities, list->entities + list->count);
                // The size check above does not stop the test, so resizing keeps subs[1] and
                // subs[2] indexable (as entity 0) if fewer children came back.
                subs.resize(3);
                ecs_set(w, subs[1], ids->material, &b);
                ecs_set(w, subs[2], ids->material, &b);
                // subs[2] gets material b but is marked an orphan, so its slot in level 0 must
                // keep its own material.
                ecs_add(w, subs[2], ids->submesh_orphan);
                ecs_set(w, plain, ids->material, &c);
            }
            frame(w);
            if (lane != 0) return;
            const u64 ma = renderer_material_for_asset(rs, mat_a), mb = renderer_material_for_asset(rs, mat_b);
            const u64 mc = renderer_material_for_asset(rs, mat_c);
            // A nonzero upper half marks a made material; generation 0 is treated as no material.
            EXPECT_TRUE(ma >> 32 && mb >> 32 && mc >> 32) << std::hex << ma << " " << mb << " " << mc;
            for (const std::vector<u64>& level : level_slots(rs, instance_of(w, whole, ids->model_instance)))
                for (u64 h : level) EXPECT_EQ(material_of(rs, h), ma);
            const std::vector<std::vector<u64>> levels = level_slots(rs, instance_of(w, sloted, ids->model_instance));
            ASSERT_EQ(levels.size(), 2u);
            ASSERT_EQ(levels[0].size(), 3u);
            // Slot 2 exists only in level 0, so the orphan has no counterpart in level 1.
            ASSERT_EQ(levels[1].size(), 2u);
            EXPECT_EQ(material_of(rs, levels[0][1]), mb);
            EXPECT_EQ(material_of(rs, levels[1][1]), mb);
            EXPECT_NE(material_of(rs, levels[0][0]), mb);
            EXPECT_NE(material_of(rs, levels[0][2]), mb) << "an orphan's material is left alone";
            EXPECT_EQ(material_of(rs, instance_of(w, plain, ids->submesh_instance)), mc);
            // Entities naming one asset share one material: three assets, three materials.
            EXPECT_EQ(rs->materials->slots.count, materials_before + 3);
            for (const std::vector<u64>& level : level_slots(rs, instance_of(w, twin, ids->model_instance)))
                for (u64 h : level) EXPECT_EQ(material_of(rs, h), ma);
        });
    }
}

// A material asset that becomes ready after its table last changed still reaches the entity.
TEST_F(EcsRendererTest, AMaterialThatBecomesReadyLaterIsApplied) {
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    const u64 mat = add_material("ecsr/materials/late.kxa");
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = make_model_entity(w, plain_asset);
        frame(w);
        // Marked loading before the component is set, so the bridge first sees the asset as not
        // ready and must retry later without any further component change.
        set_asset_state(assets, mat, ASSET_STATE_LOADING);
        const EcsMaterial m = material_ref(mat);
        ecs_set(w, e, ids->material, &m);
        frame(w);
        frame(w);
        EXPECT_FALSE(renderer_material_for_asset(rs, mat) >> 32);
        set_asset_state(assets, mat, ASSET_STATE_READY);
        // One frame after the asset turns ready is enough, with the component left untouched since
        // it was set.
        frame(w);
        const u64 made = renderer_material_for_asset(rs, mat);
        ASSERT_TRUE(made >> 32);
        EXPECT_EQ(material_of(rs, instance_of(w, e, ids->submesh_instance)), made);
    });
}

TEST_F(EcsRendererTest, OwnedMaterialsAreAppliedAndReleasedWithTheComponent) {
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    const u64 mat = add_material("ecsr/materials/owned.kxa");
    ecs_test_lanes(4, [&](EcsWorld* w, u32 lane) {
        RendererState* rs = nullptr;
        EcsEntity e = 0;
        u64 owned = 0;
        const EcsRendererIds* ids = nullptr;
        if (lane == 0) {
            rs = world_init(w);
            ids = ecs_renderer_ids(w);
            e = make_model_entity(w, plain_asset);
            // The material is made by the test, not from an EcsMaterial component, and handed to
            // the entity as an owned instance.
            owned = renderer_create_material_from_asset(rs, assets, (MaterialBlobAsset*)asset_get_blob(assets, mat));
            const EcsMaterialInstance mi = {owned};
            ecs_set(w, e, ids->material_instance, &mi);
            const EcsMaterialInstance none = {5};  // generation 0: ignored, also by the destructor
            ecs_set(w, ecs_entity_new(w), ids->material_instance, &none);
        }
        frame(w);
        frame(w);
        if (lane != 0) return;
        EXPECT_EQ(material_of(rs, instance_of(w, e, ids->submesh_instance)), owned);
        // Removing the component gives back the entity's reference while the submesh instance
        // still holds its own.
        ecs_remove(w, e, ids->material_instance);
        // The instance keeps its reference; the entity's is given back.
        const u64 instance = instance_of(w, e, ids->submesh_instance);
        ecs_entity_delete(w, e);
        EXPECT_EQ(renderer_submesh_instance_data(rs, instance), nullptr);
        // After the entity and its instance are gone no reference remains, so the material's
        // shader lookup comes back null.
        EXPECT_EQ(renderer_material_shader(rs, owned), nullptr);
    });
}

// Per-submesh visibility is pushed every frame into every level; hidden model instances get no
// transforms until shown again.
TEST_F(EcsRendererTest, VisibilityAndTransformsFollowTheComponents) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 lod = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    for (u32 lanes : {1u, 4u}) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity e = 0;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                e = make_model_entity(w, asset, lod);
            }
            for (u32 f = 0; f < 4; ++f) frame(w);
            EcsEntity sub = 0;
            if (lane == 0) {
                sub = ((const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children))->entities[1];
                // The child is hidden with shadow casting off and sort priority 3; the checks
                // expect both to reach slot 1 of every level.
                const EcsVisibility hidden = {0, 0, 3};
                ecs_set(w, sub, ids->visibility, &hidden);
                const EcsVisibility model_hidden = {0, 1, 0};
                // The model is hidden in the same frame it moves, so the move to x = 5 must not
                // reach the instance yet.
                ecs_set(w, e, ids->visibility, &model_hidden);
                WorldTransform moved = ecsr_transform(v3{5, 0, 0});
                ecs_set(w, e, ids->world_transform, &moved);
            }
            frame(w);
            if (lane == 0) {
                const u64 h = instance_of(w, e, ids->model_instance);
                for (const std::vector<u64>& level : level_slots(rs, h)) {
                    const RendererSubmeshInstance* s = renderer_submesh_instance_data(rs, level[1]);
                    EXPECT_EQ(s->flags & SUBMESH_INSTANCE_CASTS_SHADOW, 0);
                    EXPECT_EQ(renderer_submesh_instance_slot(rs, level[1])->sort_priority, 3);
                }
                const RendererModelInstance* m = renderer_model_instance_data(rs, h);
                EXPECT_FALSE(m->visible);
                EXPECT_EQ(m->transform.position.x, 0.0f) << "a hidden instance takes no transform";
                const EcsVisibility shown = {1, 1, 0};
                // Shown again: the next frame must deliver the world transform held back while
                // hidden.
                ecs_set(w, e, ids->visibility, &shown);
            }
            frame(w);
            if (lane != 0) return;
            const RendererModelInstance* m = renderer_model_instance_data(rs, instance_of(w, e, ids->model_instance));
            EXPECT_TRUE(m->visible);
            EXPECT_EQ(m->transform.position.x, 5.0f);
        });
    }
}

// A submesh entity moved away from the identity under its model gives its slot a transform of its
// own; moved back, the slot returns to the shared one.
TEST_F(EcsRendererTest, SubmeshSlotTransforms) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = make_model_entity(w, asset);
        for (u32 f = 0; f < 4; ++f) frame(w);
        const EcsEntity sub = ((const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children))->entities[1];
        const u64 h = level_slots(rs, instance_of(w, e, ids->model_instance))[0][1];
        // The shared transform allocation slot 1 uses while its submesh entity sits at the
        // identity.
        const u64 shared = rs->instances->transform_allocations[(u32)h];
        frame(w);
        EXPECT_FALSE(ecs_has(w, sub, ids->submesh_own_transform));
        LocalTransform away = {v3{0, 3, 0}, quat_identity(), v3{1, 1, 1}};
        // A local offset of 3 on y moves the child away from the identity; two frames pass before
        // the checks.
        ecs_set(w, sub, ids->local_transform, &away);
        frame(w);
        frame(w);
        EXPECT_TRUE(ecs_has(w, sub, ids->submesh_own_transform));
        EXPECT_NE(rs->instances->transform_allocations[(u32)h], shared);
        EXPECT_EQ(renderer_submesh_instance_data(rs, h)->transform.position.y, 3.0f);
        LocalTransform back = {v3{0, 0, 0}, quat_identity(), v3{1, 1, 1}};
        ecs_set(w, sub, ids->local_transform, &back);
        frame(w);
        frame(w);
        EXPECT_FALSE(ecs_has(w, sub, ids->submesh_own_transform));
        // Back at the identity, the slot returns to the very same shared allocation, not merely to
        // an equal one.
        EXPECT_EQ(rs->instances->transform_allocations[(u32)h], shared);
    });
}

TEST_F(EcsRendererTest, StaticShadowAndProjectionOverrideMarks) {
    const u64 asset = add_ecsr_model(ecsr_meshes({{"a", "b"}}));
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        rs->shadows_enabled = 1;  // static shadow marks are kept only while shadows are on
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity model = make_model_entity(w, asset);
        const EcsEntity plain = make_model_entity(w, plain_asset);
        frame(w);
        const u32 marker = 1;
        // The projection override is put on both the model entity and the plain entity; the
        // model's is expected on every slot of its first level.
        ecs_set(w, model, ids->projection_override, &marker);
        ecs_set(w, plain, ids->projection_override, &marker);
        const EcsStaticShadow tag = {};
        ecs_set(w, model, ids->static_shadow, &tag);
        frame(w);
        const u64 mh = instance_of(w, model, ids->model_instance);
        const u64 ph = instance_of(w, plain, ids->submesh_instance);
        EXPECT_TRUE(renderer_model_instance_data(rs, mh)->static_shadow);
        // Bit h % 64 of word h / 64 over the handle's low 32 bits: a handle with low half 70 reads
        // word 1, bit 6.
        auto override_bit = [&](u64 h) { return (rs->instances->projection_override_bits[(u32)h / 64] >> ((u32)h % 64)) & 1; };
        EXPECT_EQ(override_bit(ph), 1u);
        const std::vector<std::vector<u64>> levels = level_slots(rs, mh);
        for (u64 h : levels[0]) EXPECT_EQ(override_bit(h), 1u);
        // Removing the component clears the bit on the next frame.
        ecs_remove(w, plain, ids->projection_override);
        frame(w);
        EXPECT_EQ(override_bit(ph), 0u);
    });
}

// A reloaded material asset has its values applied again once its version changes; the entity's
// material handle stays.
TEST_F(EcsRendererTest, ReloadedMaterialAssetsAreRefreshed) {
    const u64 plain_asset = add_ecsr_model(EcsrModelDesc{});
    const u64 mat = add_material("ecsr/materials/reloaded.kxa");
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = make_model_entity(w, plain_asset);
        const EcsMaterial m = material_ref(mat);
        ecs_set(w, e, ids->material, &m);
        frame(w);
        frame(w);
        const u64 made = renderer_material_for_asset(rs, mat);
        ASSERT_TRUE(made >> 32);
        // The material records the asset version it was built from, which is how a later version
        // bump is detected.
        EXPECT_EQ(renderer_material_slot(rs, made)->source_version, asset_get_version(assets, mat));
        const RendererMaterialPipelineInfo before = renderer_material_pipeline_info(rs, made);
        ASSERT_TRUE(before.valid);
        EXPECT_EQ(before.depth_write, 1u);
        // The reloaded asset turns its depth state off: a pass state, which a reload leaves alone.
        MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, mat);
        blob->depth_write = 0;
        blob->depth_test = 0;
        const EcsMaterial before_component = *(const EcsMaterial*)ecs_get(w, e, ids->material);
        // Only the version changes here; the entity's component is untouched.
        asset_bump_version(assets, mat);
        frame(w);
        EXPECT_EQ(renderer_material_slot(rs, made)->source_version, asset_get_version(assets, mat));
        EXPECT_EQ(material_of(rs, instance_of(w, e, ids->submesh_instance)), made);
        const RendererMaterialPipelineInfo after = renderer_material_pipeline_info(rs, made);
        // Depth state belongs to the pass, so the refresh keeps the values from when the material
        // was made.
        EXPECT_EQ(after.depth_write, before.depth_write);
        EXPECT_EQ(after.depth_test, before.depth_test);
        EXPECT_EQ(memcmp(ecs_get(w, e, ids->material), &before_component, sizeof before_component), 0) << "no component changes";
        blob->depth_write = 1;
        blob->depth_test = 1;
    });
}
