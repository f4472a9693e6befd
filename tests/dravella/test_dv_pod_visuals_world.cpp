// The grid assembly on a world of its own with the renderer bridge on the stand-in device and
// models added from memory under the pods' paths: the default engine and cockpit, one engine and
// one cockpit variant, three skinned pilots (one without a right hand) and both pod materials.
// Pilot 3 is missing. Then the three placement systems run through the pod schedule.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dravella/dv_car_visuals.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "dravella_test_support.h"
#include "dv_pilot_model_fixture.h"
#include "ecs/ecs_test_support.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_types.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/animation/animation.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/renderer.h"
#include "gpu/gpu_test_support.h"
#include "lib/transform.h"

namespace {

// Test scaffold holding one asset system, one ECS world and an arena-backed allocator, with small
// helpers for reading resources and components and for feeding assets from memory; both tests fill
// it in by hand inside a child process.
struct World {
    AssetSystem* assets = nullptr;
    EcsWorld* w = nullptr;
    Arena* arena = nullptr;
    Allocator alloc = {};

    template <typename T>
    T* res(const char* name) {
        return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
    }
    template <typename T>
    T* get(EcsEntity e, const char* type) {
        return (T*)ecs_get(w, e, ecs_component_register(w, sizeof(T), alignof(T), type));
    }
    u64 add(const char* path, const void* bytes, u32 size, const char* type) {
        // The asset system receives a 16-byte-aligned copy in its own heap rather than the
        // caller's buffer, so scratch blobs and embedded shader data can be passed straight in.
        void* copy = allocator_alloc(&assets->heap, size, 16, 0);
        memcpy(copy, bytes, size);
        return asset_add_memory(assets, path, copy, size, type);
    }
    u64 add_pilot(const char* path, const char* from = nullptr, const char* to = nullptr) {
        // Builds a skinned pilot model from the fixture; the optional from/to pair changes one
        // joint name, which is how pilot 2 ends up without a joint named RightHand (RightHand
        // becomes RightPalm).
        u32 size = 0;
        void* blob = dv_pilot_model_blob(&alloc, &size, from, to);
        return add(path, blob, size, "ModelBlobAsset");
    }
    // A material drawn with the built-in static shader and an empty layout.
    void add_material(const char* path) {
        // Three assets are added in order: a layout, a shader variant copied from the embedded
        // static shader, and the material that stores both handles. The first two must exist
        // before the material blob is written.
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(&alloc), 0);
        MaterialShaderBlobAsset* layout = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 16, nullptr);
        layout->material_data_size = 4;
        u32 size = 0;
        void* image = blob_builder_finish(&b, &layout->header, "MaterialShaderBlobAsset", &size, &alloc);
        blob_builder_close(&b);
        // Companion paths are derived from the material path, e.g. "x_mat.kxt" gives
        // "x_mat.kxt.layout.kxa" and "x_mat.kxt.variant.kxa", so each material gets its own pair.
        const std::string layout_path = std::string(path) + ".layout.kxa";
        const u64 layout_asset = add(layout_path.c_str(), image, size, "MaterialShaderBlobAsset");
        const ShaderVariantBlobAsset* v =
            (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
        DV_CHECK(v != nullptr);
        const std::string variant_path = std::string(path) + ".variant.kxa";
        // The variant blob's size is read from its own header, since the embedded lookup returns
        // only a pointer.
        const u64 variant = add(variant_path.c_str(), v, (u32)v->header.asset_size, "ShaderVariantBlobAsset");
        blob_builder_open(&b, tctx_scratch(&alloc), 0);
        MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
        blob_builder_string(&b, &m->shader_source.path, "shaders/lit.glsl", 16);
        m->material_shader_handle = layout_asset;
        m->variant_handle = variant;
        m->depth_test = 1;
        m->depth_write = 1;
        image = blob_builder_finish(&b, &m->header, "MaterialBlobAsset", &size, &alloc);
        blob_builder_close(&b);
        add(path, image, size, "MaterialBlobAsset");
    }
    void pump() {
        // One asset tick followed by dependency resolution; the assembly loop calls this once per
        // attempt so loads can complete between grid spawns.
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
    }
};

// One pod part as found in the world, with its component copied out so later checks need no
// further lookups.
struct Part {
    EcsEntity e;
    DvPodPart part;
    std::string name;
    u64 model;  // the model asset drawn, 0 for a procedural stand-in
};

}  // namespace

TEST(DvPodVisualsWorld, ModelsFromMemoryAssembleTheGridAndAMissingPilotLeavesItsFigureOut) {
    DvChild r = dv_run_child(1, [] {
        World t;
        DV_CHECK(gpu_test_start(0, 0) != nullptr);
        AssetSystemInitDesc d = {};
        // Built-in assets are skipped, so the only assets that exist are those added below;
        // everything else the pods ask for fails to load.
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(16);
        t.assets = asset_system_create(&d);
        asset_register_blob_types(t.assets);
        t.arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&t.alloc, t.arena);
        t.w = ecs_test_world();
        EcsWorld* w = t.w;
        // The renderer bridge is given the asset system both as a world resource and through its
        // init descriptor, and the resource is set before the renderer is initialised.
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), t.assets);
        ecs_transform_init(w, nullptr);
        RendererInitDesc rd = {};
        rd.assets = t.assets;
        DV_CHECK(ecs_renderer_init(w, &rd) != nullptr);
        dv_world_init(w);
        dv_flow_init(w, &t.alloc);
        ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvClock), alignof(DvClock), "DvClock"));

        // Pilot models and meshless stand-ins for the engine and cockpit models (the grid only
        // needs them ready).
        t.add_pilot("velkarin/engine/engine.glb");
        t.add_pilot("velkarin/engine_slim/engine_slim.glb");
        t.add_pilot("velkarin/cockpit/cockpit.glb");
        t.add_pilot("velkarin/cockpit_racer/model.glb");
        t.add_pilot("velkarin/characters/vedu_v2/pilot.glb");
        t.add_pilot("velkarin/characters/pilot_1/pilot.glb");
        t.add_pilot("velkarin/characters/pilot_2/pilot.glb", "RightHand", "RightPalm");
        t.add_material("dravella/materials/dv_car_part_mat.kxt");
        t.add_material("velkarin/engine/materials/BakedMaterial_mat.kxt");
        // Loading starts only after every in-memory asset is registered, so the requests it makes
        // find them under their paths.
        dv_pod_assets_load(w, &t.alloc);
        DvCareer* career =
            (DvCareer*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvCareer), alignof(DvCareer), "DvCareer"));
        // Set by hand because no terrain is built in this world.
        t.res<DvHeightfield>("DvHeightfield")->ready = 1;
        DvPodAssets* a = t.res<DvPodAssets>("DvPodAssets");
        // Each attempt pumps the assets and then tries to spawn; 600 attempts bound the wait so a
        // stalled load ends in the check below instead of a hang.
        for (u32 i = 0; i < 600 && a->assembled != DV_POD_ASSETS_ASSEMBLED; ++i) {
            t.pump();
            dv_grid_spawn(w, &t.alloc);
        }
        DV_CHECK(a->assembled == DV_POD_ASSETS_ASSEMBLED);
        dv_grid_spawn(w, &t.alloc);  // nothing more once assembled

        // Every rig is bound but pilot 3's; pilot 2 lacks its right arm chain.
        for (u32 p = 0; p < 3; ++p) DV_CHECK(a->pilot_rigs[p].ready);
        DV_CHECK(!a->pilot_rigs[3].ready);
        DV_CHECK(a->pilot_rigs[2].arms[1] == nullptr && a->pilot_rigs[2].arms[0] != nullptr);

        // Parts are grouped by the pod's rival slot (0 is the player), so slot numbers can be
        // checked against pilot, engine and cockpit choices.
        std::map<u32, std::vector<Part>> by_slot;
        const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
        const EcsComponentId ref_id = ECS_COMPONENT_REGISTER(w, EcsModelRef);
        const EcsTerm terms[] = {ECS_TERM(DvPodPart, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 2);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvPodPart* parts = (const DvPodPart*)ecs_iter_column(&it, 0);
            const EntityName* names = (const EntityName*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) {
                Part p = {it.entities[i], parts[i], std::string(names[i].name.value, names[i].name.len), 0};
                const EcsModelRef* ref = (const EcsModelRef*)ecs_get(w, it.entities[i], ref_id);
                if (ref) {
                    // The model reference is copied byte-wise into a BlobAssetRef to read its
                    // handle; parts with no EcsModelRef keep model 0.
                    BlobAssetRef copy;
                    memcpy(&copy, &ref->model, sizeof copy);
                    p.model = copy.handle;
                }
                const DvPod* pod = (const DvPod*)ecs_get(w, parts[i].pod, pod_id);
                DV_CHECK(pod != nullptr);
                by_slot[pod->rival].push_back(p);
            }
        }
        // Eight slots: the player plus seven rivals.
        DV_CHECK(by_slot.size() == 8);
        const EcsComponentId pilot_id = ECS_COMPONENT_REGISTER(w, DvPilot);
        const u64 procedural = ecs_renderer_ids(w)->procedural_pose;
        for (auto& kv : by_slot) {
            const u32 slot = kv.first;
            // Slots map to pilots by slot & 3, so slots 0..7 use pilots 0,1,2,3,0,1,2,3. Slots 3
            // and 7 get pilot 3, which is missing, so they have five parts; every other slot has
            // six.
            const b32 has_figure = (slot & 3) != 3;  // pilot 3 is missing (the player shows pilot 0)
            DV_CHECK(kv.second.size() == (has_figure ? 6u : 5u));
            for (const Part& p : kv.second) {
                if (p.part.kind == DV_PART_PILOT) {
                    DV_CHECK(p.name == (slot == 0 ? "Pilot" : "RivalPilot"));
                    DV_CHECK(p.part.local_position[0] == 0.0f && p.part.local_position[2] == -3.1f);
                    DV_CHECK(fabsf(p.part.local_position[1] + 0.95f) < 1e-6f);  // no seat drop: default cockpits
                    DV_CHECK(p.part.local_scale[1] == 1.15f && p.part.local_rotation[3] == 1.0f);
                    const DvPilot* figure = (const DvPilot*)ecs_get(w, p.e, pilot_id);
                    DV_CHECK(figure && figure->pod == p.part.pod && figure->pilot == (slot & 3));
                    DV_CHECK(ecs_has(w, p.e, procedural));
                    // The figure draws the model of its own pilot, e.g. slot 6 draws
                    // pilot_models[2].
                    DV_CHECK(p.model == a->pilot_models[slot & 3]);
                }
                if (p.part.kind == DV_PART_LEFT_ENGINE || p.part.kind == DV_PART_RIGHT_ENGINE) {
                    // Slot 2's right engine (id 3) has its model; every other engine falls back to
                    // the default engine's model and look.
                    const b32 slim = slot == 2 && p.part.kind == DV_PART_RIGHT_ENGINE;
                    DV_CHECK(p.model == (slim ? a->engine_models[1] : a->engine_models[0]));
                    DV_CHECK(p.part.local_scale[0] == (slim ? 2.4f : 2.0f));
                    DV_CHECK(fabsf(p.part.local_rotation[1] - sinf(-0.25f * 3.14159265f)) < 1e-6f);
                }
                if (p.part.kind == DV_PART_COCKPIT) {
                    // Only slot 1 draws the cockpit variant; every other slot draws the default
                    // cockpit.
                    DV_CHECK(p.model == (slot == 1 ? a->cockpit_models[0] : a->cockpit_model));
                    // Cockpit scale steps with slot % 3: slot 4 gives 2.12 and slot 5 gives 2.24.
                    DV_CHECK(fabsf(p.part.local_scale[0] - (2.0f + 0.12f * (f32)(slot % 3))) < 1e-6f);
                }
            }
        }
        // The player starts with pilot 0, the slot 0 pilot.
        DV_CHECK(a->player_pilot != 0 && a->player_pilot_id == 0);

        // The career picks pilot 1 and engines 3 (its model is here) and 1 (missing): the player's
        // figure and engines are replaced, the pod records the engines.
        const EcsEntity old_pilot = a->player_pilot, old_left = a->player_engine_parts[0];
        career->save.pilot = 1;
        career->save.left = 3;
        career->save.right = 1;
        // The next spawn sees the changed save and rebuilds only the player's figure and engine
        // parts.
        dv_grid_spawn(w, &t.alloc);
        DV_CHECK(!ecs_entity_is_alive(w, old_pilot) && !ecs_entity_is_alive(w, old_left));
        DV_CHECK(a->player_pilot != old_pilot && a->player_pilot_id == 1);
        DV_CHECK(((const DvPilot*)ecs_get(w, a->player_pilot, pilot_id))->pilot == 1);
        DV_CHECK(a->player_engines[0] == 3 && a->player_engines[1] == 1);
        const DvPodPart* left = (const DvPodPart*)ecs_get(w, a->player_engine_parts[0], ECS_COMPONENT_REGISTER(w, DvPodPart));
        const DvPodPart* right = (const DvPodPart*)ecs_get(w, a->player_engine_parts[1], ECS_COMPONENT_REGISTER(w, DvPodPart));
        // Engine 3 has its model and takes its own 2.4 scale; engine 1 is missing and falls back
        // to the default engine's 2.0.
        DV_CHECK(left && right && left->local_scale[0] == 2.4f && right->local_scale[0] == 2.0f);
        const DvPod* player_pod = (const DvPod*)ecs_get(w, left->pod, pod_id);
        DV_CHECK(player_pod->rival == 0 && player_pod->engine_left == 3 && player_pod->engine_right == 1);
        dv_grid_spawn(w, &t.alloc);  // settled: nothing is replaced again
        DV_CHECK(ecs_entity_is_alive(w, a->player_engine_parts[0]) && a->player_pilot_id == 1);

        // The placement systems: pod 1 damaged past its first panel, shielded and stalled.
        EcsEntity pod1 = 0;
        // Every part in slot 1 shares one pod, so the last one's pod is enough.
        for (const Part& p : by_slot[1]) pod1 = p.part.pod;
        DvPod* pod = t.get<DvPod>(pod1, "DvPod");
        DvCar* car = t.get<DvCar>(pod1, "DvCar");
        DvCarPose* pose = t.get<DvCarPose>(pod1, "DvCarPose");
        car->respawn_serial = 1;
        car->position[0] = car->prev_position[0] = 40.0f;
        // Damage 0.4 should detach exactly one of the six panels (checked below); the shield
        // should hide the spark arcs.
        pod->damage = 0.4f;
        pod->shield = 1;
        pod->age = 2.0f;
        t.res<DvFlow>("DvFlow")->sim_dt = 1.0f / 60.0f;
        // The schedule queues the pod systems and the flush runs them for one 1/60 s step.
        dv_pod_schedule(w);
        ecs_flush_dt(w, 1.0f / 60.0f);
        // The pose follows the car's position, which was set to 40 both now and in the previous
        // step.
        DV_CHECK(pose->position[0] == 40.0f);
        const EcsComponentId wt_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
        const EcsComponentId vis_id = ECS_COMPONENT_REGISTER(w, EcsVisibility);
        for (const Part& p : by_slot[1]) {
            const WorldTransform* wt = (const WorldTransform*)ecs_get(w, p.e, wt_id);
            DvPodPart part = p.part;
            WorldTransform want;
            // The expected transform comes from the same placement function with 0.0f, and memcmp
            // requires the system's result to match it bit for bit.
            dv_pod_part_place(&part, pose, pod, 0.0f, &want);
            DV_CHECK(memcmp(wt, &want, sizeof want) == 0);
            DV_CHECK(((const EcsVisibility*)ecs_get(w, p.e, vis_id))->visible == 1);
        }
        u32 panels_off = 0, sparks = 0;
        const EcsTerm panel_terms[] = {ECS_TERM(DvBreakablePanel, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, panel_terms, 1);
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvBreakablePanel* panels = (const DvBreakablePanel*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) panels_off += panels[i].pod == pod1 && panels[i].detached;
        }
        const EcsTerm seg_terms[] = {ECS_TERM(DvArcSegment, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, seg_terms, 2);
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvArcSegment* segs = (const DvArcSegment*)ecs_iter_column(&it, 0);
            const WorldTransform* wts = (const WorldTransform*)ecs_iter_column(&it, 1);
            for (u32 i = 0; i < it.count; ++i) {
                if (segs[i].pod != pod1) continue;
                // Arcs 3 and 4 hold 12 segments each, so a shielded pod hides 24 sparks; arcs 0 to
                // 2 stay drawn with positive scale.
                if (segs[i].arc >= 3) {
                    DV_CHECK(wts[i].scale.x == 0.0f);  // the shield hides the sparks
                    ++sparks;
                } else {
                    DV_CHECK(wts[i].scale.x > 0.0f && wts[i].scale.y > 0.0f);
                }
            }
        }
        DV_CHECK(panels_off == 1 && sparks == 24);

        // The figures pose through the renderer bridge: the bind pose, bent by the pod's state.
        static const EcsTerm kPoseTerms[] = {
            ECS_TERM(DvPilot, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
            ECS_TERM(EcsSkinnedModel, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
            ECS_TERM(EcsModelRef, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
            ECS_SINGLETON_TERM("AssetSystem", ECS_ACCESS_READ),
            ECS_TERM(DvCar, ECS_ACCESS_EXTERN_READ, ECS_TERM_REQUIRED),
            ECS_TERM(DvPod, ECS_ACCESS_EXTERN_READ, ECS_TERM_REQUIRED),
            ECS_SINGLETON_TERM("DvPodAssets", ECS_ACCESS_READ),
            ECS_SINGLETON_TERM("DvFlow", ECS_ACCESS_READ)};
        const u32 pose_system = ecs_system_register(w, dv_pilot_pose, kPoseTerms, 8, 0, 0, "dv_pilot_pose")->index;
        // Per frame the pose runs between the renderer's two phases, after transforms, so the
        // second phase sees the poses just written.
        for (u32 frame = 0; frame < 3; ++frame) {
            ecs_transform_run(w);
            ecs_renderer_systems_first(w);
            ecs_system_enqueue(w, pose_system);
            ecs_renderer_systems_second(w);
            ecs_flush_dt(w, 1.0f / 60.0f);
        }
        const EcsComponentId skinned_id = ECS_COMPONENT_REGISTER(w, EcsSkinnedModel);
        u32 posed = 0;
        // Slot 0 is skipped; only rival figures are counted, giving 5 from slots 1, 2, 4, 5 and 6.
        for (u32 slot = 1; slot < 8; ++slot) {
            for (const Part& p : by_slot[slot]) {
                if (p.part.kind != DV_PART_PILOT) continue;
                const EcsSkinnedModel* sk = (const EcsSkinnedModel*)ecs_get(w, p.e, skinned_id);
                const DvPilot* figure = (const DvPilot*)ecs_get(w, p.e, pilot_id);
                // Figures with no skinned model or no pose buffer yet are passed over rather than
                // failing the test.
                if (!sk || !sk->joint_poses) continue;
                DV_CHECK(sk->joint_count == 15);
                JointPose bind[15];
                // The bind pose read from the figure's own model is the reference each posed joint
                // is compared with.
                skeleton_joint_transforms((const ModelBlobAsset*)asset_get_blob(t.assets, p.model), bind, 15);
                DV_CHECK(figure->crouch > 0.0f);
                DV_CHECK(memcmp(&sk->joint_poses[1], &bind[1], sizeof(JointPose)) != 0);  // the spine bends
                DV_CHECK(memcmp(&sk->joint_poses[3], &bind[3], sizeof(JointPose)) != 0);  // the left arm reaches
                // Pilot 2 has no right hand: its right arm keeps the bind pose.
                const b32 right_same = memcmp(&sk->joint_poses[6], &bind[6], sizeof(JointPose)) == 0;
                DV_CHECK(right_same == ((slot & 3) == 2));
                ++posed;
            }
        }
        printf("posed figures: %u\n", posed);
        fflush(stdout);

        // Wrecked: the cables hide.
        pod->crash_left = 2.0f;
        dv_pod_schedule(w);
        ecs_flush_dt(w, 1.0f / 60.0f);
        for (const Part& p : by_slot[1]) {
            const b32 cable = p.part.kind == DV_PART_LEFT_CABLE || p.part.kind == DV_PART_RIGHT_CABLE;
            DV_CHECK(((const EcsVisibility*)ecs_get(w, p.e, vis_id))->visible == (cable ? 0u : 1u));
        }
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    // Five figures are posed, matching the slot count above.
    EXPECT_TRUE(r.has("posed figures: 5")) << r.output;  // the rivals' figures (pilot 3's are left out)
    EXPECT_EQ(r.count("ik_chain_build_named: joint name not in the model (RightArm -> RightHand)"), 1u) << r.output;
    EXPECT_EQ(r.count("Velkarin grid ready: player + 7 rivals, mixed engine configurations and rigged pilots"), 1u)
        << r.output;
    EXPECT_EQ(r.count("dv_pod_assets: 'velkarin/characters/pilot_3/pilot.glb' failed to load"), 1u) << r.output;
    // Pilot 3's model is the only missing file the assets loader reports; every other pod asset
    // was added from memory.
    EXPECT_EQ(r.count("dv_pod_assets: '"), 1u) << r.output;
    EXPECT_EQ(r.count("dv_grid_spawn: 'velkarin/engine_halo/model.glb' failed to load"), 1u) << r.output;
    // The 16 spawn errors are variant files not added here; the halo engine is reported once,
    // though several pods can ask for it.
    EXPECT_EQ(r.count("dv_grid_spawn: '"), 16u) << r.output;
}

// The figures' pose step over rows: a figure whose model is ready and whose pod has its records is
// posed as the one-figure pose does it; a figure without a pose buffer, without a loaded model or
// whose pod is gone is skipped, its state and poses untouched.
TEST(DvPodVisualsWorld, ThePoseStepPosesEachReadyFigureAndSkipsTheOthers) {
    // Calls the row update directly with hand-built arrays, without systems or a schedule, so each
    // skip reason can be isolated.
    DvChild r = dv_run_child(1, [] {
        World t;
        gpu_test_main_lane();
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(16);
        d.lane_heap_reserve = KX_MB(8);
        t.assets = asset_system_create(&d);
        DV_CHECK(t.assets != nullptr);
        asset_register_blob_types(t.assets);
        t.arena = arena_create(KX_MB(16), 0);
        allocator_from_arena(&t.alloc, t.arena);
        t.w = ecs_test_world();
        EcsWorld* w = t.w;
        const u64 handle = t.add_pilot("velkarin/characters/pilot_1/pilot.glb");
        // Memory assets are ready as soon as they are added, with no pump needed; the rig is built
        // from the model at once.
        DV_CHECK(asset_is_ready(t.assets, handle));
        const ModelBlobAsset* model = (const ModelBlobAsset*)asset_get_blob(t.assets, handle);
        DvPodAssets* pod_assets = (DvPodAssets*)arena_alloc(t.arena, sizeof(DvPodAssets), 16, 1);
        // Only pilot 1's rig is built, and every row below names pilot 1.
        dv_pilot_rig_build(&pod_assets->pilot_rigs[1], model, &t.alloc);
        DV_CHECK(pod_assets->pilot_rigs[1].ready);

        // Throttle, yaw input, age, damage and boost are set so the pose has nonzero crouch and
        // lean to produce (checked below).
        DvCar car = {};
        car.throttle = 0.7f;
        car.yaw_input = 0.5f;
        DvPod pod = {};
        pod.age = 1.2f;
        pod.damage = 0.2f;
        pod.boosting = 1;
        const EcsEntity pod_entity = ecs_entity_new(w);
        ecs_set(w, pod_entity, ECS_COMPONENT_REGISTER(w, DvCar), &car);
        ecs_set(w, pod_entity, ECS_COMPONENT_REGISTER(w, DvPod), &pod);
        // An entity created and deleted at once stands for a pod that no longer exists.
        const EcsEntity gone = ecs_entity_new(w);
        ecs_entity_delete(w, gone);
        DvFlow* flow = (DvFlow*)arena_alloc(t.arena, sizeof(DvFlow), 16, 1);
        flow->sim_dt = 1.0f / 60.0f;

        // Row 0 is complete; rows 1, 2 and 3 each lack one thing: the pose buffer, the model and
        // the pod.
        enum { N = 4 };
        DvPilot pilots[N] = {};
        EcsSkinnedModel skinned[N] = {};
        EcsModelRef refs[N];
        memset(refs, 0, sizeof refs);
        // Zeroed so that untouched rows can be compared against all-zero poses afterwards.
        static JointPose poses[N][15];
        memset(poses, 0, sizeof poses);
        for (u32 i = 0; i < N; ++i) {
            pilots[i].pod = pod_entity;
            pilots[i].pilot = 1;
            skinned[i].joint_poses = poses[i];
            skinned[i].joint_count = 15;
            refs[i].model.handle = handle;
        }
        skinned[1].joint_poses = nullptr;  // no pose buffer yet
        refs[2].model.handle = 0;          // no model
        pilots[3].pod = gone;              // the pod was deleted
        for (u32 frame = 0; frame < 3; ++frame)
            dv_pilot_pose_update(w, pilots, skinned, refs, N, t.assets, pod_assets, flow);

        // The expected state comes from the one-figure pose run for the same three frames with the
        // same step, starting from a fresh DvPilot just as row 0 did.
        DvPilot expect = {};
        expect.pod = pod_entity;
        expect.pilot = 1;
        JointPose want[15];
        for (u32 frame = 0; frame < 3; ++frame)
            dv_pilot_pose_apply(&expect, &pod_assets->pilot_rigs[1], model, &car, &pod, flow->sim_dt, want, 15);
        DV_CHECK(expect.crouch > 0.0f && expect.lean > 0.0f);
        // Row 0 must match the one-figure pose byte for byte, in both the pilot's smoothed state
        // and every joint.
        DV_CHECK(memcmp(&pilots[0], &expect, sizeof expect) == 0);
        DV_CHECK(memcmp(poses[0], want, sizeof want) == 0);
        static const JointPose kZero[15] = {};
        // Skipped rows keep their zeroed state and poses across all three frames.
        for (u32 i = 1; i < N; ++i) {
            DV_CHECK(pilots[i].crouch == 0.0f && pilots[i].lean == 0.0f && pilots[i].damage_seen == 0.0f);
            DV_CHECK(memcmp(poses[i], kZero, sizeof kZero) == 0);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}
