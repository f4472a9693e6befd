/*
 * Sets up the racing pods and the per-frame work that drives them. dv_pod_assets_load creates the
 * physics world and the race singletons, requests the pod models and materials, and builds two
 * procedural meshes. dv_pod_assets_ready is then polled until every required asset has loaded or
 * failed, and dv_grid_spawn creates the DV_MAX_PODS pod entities and assembles the grid. Each
 * frame, dv_car_requests_update turns flow, input, career and netcode state into the DvCarRequests
 * singleton. Fixed-step systems track race progress and fill and rank DvStandings. dv_pod_schedule
 * registers the variable-rate render systems once per world and then enqueues them in a fixed
 * order. All shared state lives in named ECS resources that are looked up by string.
 */
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"

#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_car_model.h"
#include "dravella/dv_car_visuals.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_style.h"
#include "dravella/dv_world.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_rigidbody.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/random.h"
#include "lib/thread_context.h"
#include "lib/transform.h"
#include "os/os.h"

// Describes each DvWreckPart field by name and kind so the reflection layer can visit it. Each
// row's kind must match the member's declared type, and DvPod refers to this table through its
// fixed array of wreck parts.
static const FieldDesc kWreckPartFields[] = {
    REFLECT_FIELD(DvWreckPart, position, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, previous, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, velocity, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, spin, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(DvWreckPart, previous_rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(DvWreckPart, radius, FIELD_KIND_F32),
};
REFLECT_TYPE(DvWreckPart, kWreckPartFields);

// One row per reflected DvPod member. tangle, ghost, items and wreck are reflected as fixed arrays
// of their element kind. A new DvPod field needs a row here and a new count in the static_assert
// below.
static const FieldDesc kPodFields[] = {
    REFLECT_FIELD(DvPod, engine_left, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, engine_right, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, pilot, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, drift_charge, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pad_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pad_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, stuck_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, drift_boost_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, perfect_drift_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, start_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, start_jumped, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, start_hold, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, heat, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, left_health, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, right_health, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, stall, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, boost_charge, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, turbo, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, collision_cooldown, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, tangle, f32, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, ghost, f32, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, bump_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, bump_rival, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, yaw, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pitch, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, bank, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, boosting, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, repairing, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, drifting, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, drift_dir, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, kart, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, twin_throttle, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, overheat_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, track_hint, FIELD_KIND_I32),
    REFLECT_FIELD(DvPod, rival, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, environment_generation, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, pace, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, racing_lane, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, aggression, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, draft, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, items, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, item_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, item_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, cannon_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, cannon_burst, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, cannon_side, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, cannon_shots, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, ion_left, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, ion_right, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, freeze_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, dust_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, slide_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, heat_dump, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, vent_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hook_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, road_gap, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hook_target, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, shield, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, shield_behind, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, crash_left, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, protection, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_contact, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_items, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_pods, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_slopes, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, benched, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, ghost_live, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, crash_origin, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvPod, respawn_pinned, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, respawn_s, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, water_depth, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, lens_wet, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_clearance, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_under, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, sheet_seen, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, sheet_low_s, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_low_kind, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, melt_deaths, FIELD_KIND_U32),
    REFLECT_FIXED_ARRAY(DvPod, wreck, DvWreckPart, FIELD_KIND_STRUCT),
    REFLECT_FIELD(DvPod, pickup_notice, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, last_pickup, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, supply_full_notice, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hit_by, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, hit_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, leash, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pack, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, ai_style, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent_target, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, think_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, gap_ahead, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, gap_behind, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, soft_hits, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, jam_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, jam_progress, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, rescue_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, rescues, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, rescue_streak, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, limp_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hit_wreck, FIELD_KIND_B32),
};
// Counts the rows of the table, not the members of the struct. Adding a row without raising the
// number stops the build, but a struct member with no row goes unnoticed.
static_assert(KX_ARRAY_COUNT(kPodFields) == 103, "DvPod has 103 fields");
REFLECT_TYPE(DvPod, kPodFields);


// Creates the named resource with T's size and alignment if it is missing, fetches its storage,
// and clears it to all zero bytes. Calling it on a resource that already exists therefore wipes
// its contents, and T must be usable when zero-filled.
template <typename T>
static T* dv_car_singleton_zeroed(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get_or_alloc(w, id);
    memset((void*)p, 0, sizeof(T));
    return p;
}

// Looks a resource up by name and never creates it. Id 0 means not found and yields nullptr, so
// every caller must check the result.
template <typename T>
static T* dv_car_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// Creates the rigid-body world and zeroes the race singletons. Because each singleton is cleared,
// a second call also resets the car requests, the player pod reference and the standings.
void dv_race_singletons_register(EcsWorld* w) {
    // The physics bounds span 2000 units in x and z and 500 in y, from -100 up to 400, with grid
    // dims of 8, 2 and 8 along x, y and z.
    const v3 bounds[2] = {{-1000.0f, -100.0f, -1000.0f}, {1000.0f, 400.0f, 1000.0f}};
    const i32 dims[3] = {8, 2, 8};
    PhysicsSettings settings = {};
    physics_settings_default(&settings, bounds, dims);
    ecs_rigidbody_world_create(w, &settings);
    // The clock is cleared before physics_clock_init runs on it. dv_pod_render_pose later reads
    // its interpolation alpha.
    PhysicsClock* clock = dv_car_singleton_zeroed<PhysicsClock>(w, "DvPhysicsClock");
    physics_clock_init(clock, 120.0f, 10);
    dv_car_singleton_zeroed<DvCarRequests>(w, "DvCarRequests");
    // A zeroed DvCarRef leaves pod at 0, which is the condition dv_pod_spawn needs before it will
    // spawn anything.
    dv_car_singleton_zeroed<DvCarRef>(w, "DvCarRef");
    dv_car_singleton_zeroed<DvStandings>(w, "DvStandings");
}

// ---- Pod assets ----

static const char* const kDvEngineModelPaths[DV_POD_ENGINE_MODELS] = {
    "velkarin/engine/engine.glb",
    "velkarin/engine_slim/engine_slim.glb",
    "velkarin/engine_wide/engine_wide.glb",
    "velkarin/engine_lancer/engine_lancer.glb",
    "velkarin/engine_stealth/engine_stealth.glb",
    "velkarin/engine_arc/engine_arc.glb",
    "velkarin/engine_turbofan/model.glb",
    "velkarin/engine_needle/model.glb",
    "velkarin/engine_brute/model.glb",
    "velkarin/engine_halo/model.glb",
    "velkarin/tripo_engine_brass/model.glb",
    "velkarin/tripo_engine_rust/model.glb",
    "velkarin/tripo_engine_needle/model.glb",
};
// Cockpit variants are indexed by row through dv_pod_cockpit_path and are all requested at load.
static const char* const kDvCockpitPaths[DV_POD_COCKPIT_VARIANTS] = {
    "velkarin/cockpit_racer/model.glb", "velkarin/cockpit_scrap/model.glb",  "velkarin/cockpit_alien/model.glb",
    "velkarin/tripo_pod_brass/model.glb", "velkarin/tripo_pod_scrap/model.glb", "velkarin/tripo_pod_racer/model.glb",
};
// Entry 0 is the base pilot and doubles as pilot_models[0]. dv_pod_required assumes exactly four
// entries.
static const char* const kDvPilotPaths[DV_POD_PILOT_MODELS] = {
    "velkarin/characters/vedu_v2/pilot.glb",
    "velkarin/characters/pilot_1/pilot.glb",
    "velkarin/characters/pilot_2/pilot.glb",
    "velkarin/characters/pilot_3/pilot.glb",
};
// The single default cockpit, separate from the variants. This is the cockpit that readiness waits
// on.
static const char kDvCockpitPath[] = "velkarin/cockpit/cockpit.glb";
static const char kDvPartMaterialPath[] = "dravella/materials/dv_car_part_mat.kxt";
static const char kDvEngineMaterialPath[] = "velkarin/engine/materials/BakedMaterial_mat.kxt";

// An out-of-range slot or row returns "?" instead of reading past the table.
const char* dv_pod_engine_model_path(u32 slot) { return slot < DV_POD_ENGINE_MODELS ? kDvEngineModelPaths[slot] : "?"; }
const char* dv_pod_cockpit_path(u32 row) { return row < DV_POD_COCKPIT_VARIANTS ? kDvCockpitPaths[row] : "?"; }

// Returns the asset_load handle, or 0 when there is no asset system. dv_pod_assets_ready treats a
// 0 handle as a failed asset.
static u64 dv_pod_request(AssetSystem* assets, const char* path, const char* type) {
    if (!assets) return 0;
    AssetLoadDesc desc = {};
    desc.path = path;
    desc.type_name = type;
    return asset_load(assets, desc);
}

// Both procedural meshes in one builder: slot 0 the cylinder, slot 1 the rounded box.
static void dv_pod_meshes_build(EcsWorld* w, DvPodAssets* out, Allocator* allocator) {
    // Without a renderer resource nothing is built, and cylinder_mesh and panel_mesh keep whatever
    // values the caller passed in, which are zero from dv_pod_assets_load.
    RendererState* r = dv_car_res<RendererState>(w, "RendererState");
    if (!r) return;
    // A 2 MB scratch arena holds the builder's working data. It is destroyed once the submesh
    // handles are copied out, so nothing kept from `result` may live in it.
    Arena* arena = arena_create(KX_MB(2), 0);
    if (!arena) {
        LOG_ERROR("dravella", "dv_pod_assets_load: no memory for the pod meshes");
        return;
    }
    MeshBuilder b;
    MeshBuilderDesc desc = {};
    // Two slots match the two primitives. prim.slot starts at 0 from its zero init for the
    // cylinder, and is switched to 1 for the box.
    desc.slot_count = 2;
    mesh_builder_begin(&b, arena, &desc);
    const mat4 identity = mat4_identity();
    MeshBuilderPrim prim = {};
    PgCylinderDesc cylinder = {};
    // The cylinder has unit radius and height, eight radial segments and a single height segment.
    cylinder.radius_top = 1.0f;
    cylinder.radius_bottom = 1.0f;
    cylinder.height = 1.0f;
    cylinder.radial_segments = 8;
    cylinder.height_segments = 1;
    mesh_builder_add_cylinder(&b, &prim, &identity, &cylinder);
    prim.slot = 1;
    // A unit box with a corner radius of 0.12 goes into slot 1.
    mesh_builder_add_round_box(&b, &prim, &identity, v3{1.0f, 1.0f, 1.0f}, 0.12f);
    MeshBuilderFinishDesc finish = {};
    finish.renderer = r;
    finish.world = w;
    finish.allocator = allocator;
    MeshBuilderResult result = {};
    mesh_builder_finish(&result, &b, &finish);
    // The handles are taken only when both slots come back, and only the first submesh of each. An
    // empty slot leaves its handle as it was.
    if (result.slot_count == 2) {
        if (result.slots[0].submesh_count) out->cylinder_mesh = result.slots[0].submeshes[0];
        if (result.slots[1].submesh_count) out->panel_mesh = result.slots[1].submeshes[0];
    }
    arena_destroy(arena);
}

// Order matters: the singletons are registered first, which also resets them. Then every asset
// request is issued, the meshes are built, and the result is stored as DvPodAssets. Last, the
// DvReplay buffers are allocated. The stored DvPodAssets replaces any earlier copy wholesale.
void dv_pod_assets_load(EcsWorld* w, Allocator* allocator) {
    dv_race_singletons_register(w);
    AssetSystem* assets = dv_car_res<AssetSystem>(w, "AssetSystem");
    DvPodAssets a = {};
    // Only the first six engine models are requested here. The loop further down continues from
    // index 6, so each engine slot is requested exactly once.
    for (u32 i = 0; i < 6; ++i) a.engine_models[i] = dv_pod_request(assets, kDvEngineModelPaths[i], "ModelBlobAsset");
    a.cockpit_model = dv_pod_request(assets, kDvCockpitPath, "ModelBlobAsset");
    a.pilot_base_model = dv_pod_request(assets, kDvPilotPaths[0], "ModelBlobAsset");
    // Pilot slot 0 reuses the base handle, so readiness entry 2 and the base pilot are the same
    // asset.
    a.pilot_models[0] = a.pilot_base_model;
    a.part_material_asset = dv_pod_request(assets, kDvPartMaterialPath, "MaterialBlobAsset");
    a.engine_material_asset = dv_pod_request(assets, kDvEngineMaterialPath, "MaterialBlobAsset");
    for (u32 i = 0; i < DV_POD_COCKPIT_VARIANTS; ++i)
        a.cockpit_models[i] = dv_pod_request(assets, kDvCockpitPaths[i], "ModelBlobAsset");
    for (u32 i = 6; i < DV_POD_ENGINE_MODELS; ++i)
        a.engine_models[i] = dv_pod_request(assets, kDvEngineModelPaths[i], "ModelBlobAsset");
    for (u32 i = 1; i < DV_POD_PILOT_MODELS; ++i)
        a.pilot_models[i] = dv_pod_request(assets, kDvPilotPaths[i], "ModelBlobAsset");
    // The seed comes from the clock in nanoseconds. dv_pod_spawn falls back to it when no dev seed
    // is set, so pod pace differs from run to run.
    a.seed = os_now_ns();
    dv_pod_meshes_build(w, &a, allocator);
    *dv_car_singleton_zeroed<DvPodAssets>(w, "DvPodAssets") = a;

    // The frames buffer holds DV_REPLAY_SAMPLES poses for each of the DV_MAX_PODS pods, and times
    // holds one float per sample. Both are allocated with 16-byte alignment from the caller's
    // allocator.
    DvReplay* replay = dv_car_singleton_zeroed<DvReplay>(w, "DvReplay");
    replay->frames = (DvReplayPose*)allocator_alloc(allocator, (u64)DV_REPLAY_SAMPLES * DV_MAX_PODS * sizeof(DvReplayPose),
                                                    16, true);
    replay->times = (f32*)allocator_alloc(allocator, (u64)DV_REPLAY_SAMPLES * sizeof(f32), 16, true);
    // record_index starts at -1 rather than the 0 left by the clear.
    replay->record_index = -1;
}

// The assets the grid cannot assemble a pod without: the default engine and cockpit, the four
// pilot models and both materials. Bit i of `failed_logged` stands for entry i.
enum { DV_POD_REQUIRED = 8 };

// Fills two parallel arrays: index 0 is the default engine, 1 the default cockpit, 2 to 5 the
// pilots, 6 the part material and 7 the engine material. The pilot loop must end exactly at index
// 5, so a change to DV_POD_PILOT_MODELS needs DV_POD_REQUIRED and the material indices changed
// with it.
static void dv_pod_required(const DvPodAssets* a, u64 out[DV_POD_REQUIRED], const char* paths[DV_POD_REQUIRED]) {
    out[0] = a->engine_models[0], paths[0] = kDvEngineModelPaths[0];
    out[1] = a->cockpit_model, paths[1] = kDvCockpitPath;
    for (u32 i = 0; i < DV_POD_PILOT_MODELS; ++i) out[2 + i] = a->pilot_models[i], paths[2 + i] = kDvPilotPaths[i];
    out[6] = a->part_material_asset, paths[6] = kDvPartMaterialPath;
    out[7] = a->engine_material_asset, paths[7] = kDvEngineMaterialPath;
}

// Returns 0 while either resource is missing or any required asset is still pending. It returns 1
// once every entry is READY or failed. It is meant to be polled, and it logs each failure only
// once across polls.
b32 dv_pod_assets_ready(EcsWorld* w) {
    DvPodAssets* a = dv_car_res<DvPodAssets>(w, "DvPodAssets");
    AssetSystem* assets = dv_car_res<AssetSystem>(w, "AssetSystem");
    if (!a || !assets) return 0;
    u64 handles[DV_POD_REQUIRED];
    const char* paths[DV_POD_REQUIRED];
    dv_pod_required(a, handles, paths);
    b32 settled = 1;
    for (u32 i = 0; i < DV_POD_REQUIRED; ++i) {
        // A zero handle, meaning the request was never made, is reported as FAILED without asking
        // the asset system.
        const u32 state = handles[i] ? asset_get_state(assets, handles[i]) : ASSET_STATE_FAILED;
        if (state == ASSET_STATE_READY) continue;
        // Any state other than READY, FAILED or 0 counts as still loading. The loop keeps going so
        // that failures in later entries are still logged. State 0 falls through to the failure
        // path, the same as FAILED.
        if (state != ASSET_STATE_FAILED && state != 0) {
            settled = 0;
            continue;
        }
        // A failed asset will not arrive: it counts as settled (the pods show a stand-in), or the
        // loading screen would wait for it forever.
        if (a->failed_logged & (1u << i)) continue;
        // Bit i is set before logging, so later polls skip the message for that entry.
        a->failed_logged |= 1u << i;
        LOG_ERROR("dravella", "dv_pod_assets: '%' failed to load; the pods show a stand-in", fa_cstr(paths[i]));
    }
    return settled;
}

// ---- Pods ----

static const char* const kDvPodNames[DV_MAX_PODS] = {"Car",     "AI_Vex",  "AI_Nova", "AI_Korr",
                                                     "AI_Zip",  "AI_Rook", "AI_Ash",  "AI_Echo"};

// Slot 0 and any out-of-range slot both get "YOU". Rival slots get their own call sign.
const char* dv_pilot_call_sign(u32 slot) {
    static const char* const kSigns[DV_MAX_PODS] = {"YOU", "VEX", "NOVA", "KORR", "ZIP", "ROOK", "ASH", "ECHO"};
    return slot < DV_MAX_PODS ? kSigns[slot] : "YOU";
}

// Attaches a floating label 2.6 units above the pod. It is shown up to 260 units away, fades over
// 0.2 seconds, and stacks in group 1 with a 150 by 34 box. The text is the slot's call sign with
// "AI" beneath it. Only rival slots get a label.
static void dv_pod_label(EcsWorld* w, EcsEntity e, u32 slot) {
    WorldUi ui = {};
    ui.kind = 0;
    ui.offset = v3{0.0f, 2.6f, 0.0f};
    ui.max_distance = 260.0f;
    ui.fade_s = 0.2f;
    ui.stack_group = 1;
    ui.stack_size = v2{150.0f, 34.0f};
    ui.stack_relax = 80.0f;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldUi), &ui);
    WorldUiLabel label = {};
    fixed_string64_set(&label.text, dv_pilot_call_sign(slot));
    fixed_string64_set(&label.sub, "AI");
    label.color = ColorF32{0.8f, 0.85f, 0.9f, 1.0f};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldUiLabel), &label);
}

// Spawns only when the heightfield is ready, the track exists and DvCarRef.pod is still 0, and
// returns 0 otherwise. Once it runs, ref->pod holds the player entity, so later calls return 0 and
// nothing is spawned twice.
b32 dv_pod_spawn(EcsWorld* w) {
    const DvHeightfield* hf = dv_car_res<DvHeightfield>(w, "DvHeightfield");
    DvCarRef* ref = dv_car_res<DvCarRef>(w, "DvCarRef");
    const DvTrack* track = dv_car_res<DvTrack>(w, "DvTrack");
    if (!hf || !hf->ready || !ref || ref->pod != 0 || !track) return 0;
    const DvPodAssets* assets = dv_car_res<DvPodAssets>(w, "DvPodAssets");
    const DvFlow* flow = dv_car_res<DvFlow>(w, "DvFlow");
    // The race seed switch makes a race reproducible.
    const u64 seed = flow && flow->dev.seed ? (u64)flow->dev.seed : assets ? assets->seed : 0;
    Rng rng;
    // splitmix64 mixes the 64-bit seed, and the low 32 bits seed the generator.
    rng_init(&rng, (u32)splitmix64(seed));

    const EcsComponentId name_id = ECS_COMPONENT_REGISTER(w, EntityName);
    const EcsComponentId transform_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId events_id = ECS_COMPONENT_REGISTER(w, DvCarEvents);
    const EcsComponentId style_id = ECS_COMPONENT_REGISTER(w, DvStyle);
    const EcsComponentId pose_id = ECS_COMPONENT_REGISTER(w, DvCarPose);
    // Each pod gets a name, an identity transform, a car with identity quaternions (w at index 3)
    // and engine_load 0.2, a pod record, events, a style with multiplier 1, and a pose. The
    // generator is drawn exactly once per pod in slot order, so the same seed always gives pod i
    // the same pace.
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        const EcsEntity e = ecs_entity_new(w);
        EntityName name = {};
        fixed_string64_set(&name.name, kDvPodNames[i]);
        ecs_set(w, e, name_id, &name);
        WorldTransform transform = {};
        transform.rotation = quat{0.0f, 0.0f, 0.0f, 1.0f};
        transform.scale = v3{1.0f, 1.0f, 1.0f};
        ecs_set(w, e, transform_id, &transform);
        DvCar car = {};
        car.rotation[3] = car.prev_rotation[3] = 1.0f;
        car.engine_load = 0.2f;
        ecs_set(w, e, car_id, &car);
        DvPod pod = {};
        // rival stores the slot index. dv_standings_collect uses it to pick the pod's standings
        // entry.
        pod.rival = i;
        // Each pod's pace is drawn uniformly from 0.85 to 1.12.
        pod.pace = rng_range(&rng, 0.85f, 1.12f);
        ecs_set(w, e, pod_id, &pod);
        const DvCarEvents events = {};
        ecs_set(w, e, events_id, &events);
        DvStyle style = {};
        style.multiplier = 1.0f;
        ecs_set(w, e, style_id, &style);
        DvCarPose pose = {};
        pose.rotation[3] = 1.0f;
        pose.scale[0] = pose.scale[1] = pose.scale[2] = 1.0f;
        ecs_set(w, e, pose_id, &pose);
        dv_race_progress_add(w, e);
        // Slot 0 is the player. It gets DvPlayerTag instead of a label, and its entity is stored
        // in DvCarRef.
        if (i > 0) {
            dv_pod_label(w, e, i);
        } else {
            ecs_add(w, e, ECS_COMPONENT_REGISTER(w, DvPlayerTag));
            ref->pod = e;
        }
    }
    return 1;
}

// Attaches a fresh DvRaceProgress, initialised from the track when one exists and left zeroed
// otherwise. The component is explicitly marked as changed after it is set.
void dv_race_progress_add(EcsWorld* w, EcsEntity pod) {
    const DvTrack* track = dv_car_res<DvTrack>(w, "DvTrack");
    DvRaceProgress progress = {};
    if (track) dv_race_progress_init(&progress, track);
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
    ecs_set(w, pod, id, &progress);
    ecs_mark_changed(w, pod, id);
}

// The spawn result is ignored, so dv_grid_assemble runs even when no pods were spawned on this
// call, for example after an earlier spawn.
void dv_grid_spawn(EcsWorld* w, Allocator* allocator) {
    dv_pod_spawn(w);
    dv_grid_assemble(w, allocator);
}

// ---- Car requests ----

static void dv_stats_or_baseline(DvEngineStats* s) {
    // Stats with positive thrust are kept. Anything else, such as a zero thrust from an empty
    // build, is replaced by a baseline of 1.0 in all six fields.
    if (s->thrust > 0.0f) return;
    *s = DvEngineStats{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
}

// Rebuilt on every call from the current state. flow, actions and career are dereferenced without
// checks and must be non-null, while circuits and net may be null. The start pose is copied only
// when flow->placements changes.
void dv_car_requests_update(DvCarRequests* r, const DvFlow* flow, const DvActions* actions, const DvCareer* career,
                            const DvCircuits* circuits, const DvNet* net) {
    const DvCareerSave* save = &career->save;
    r->player_engine_left = save->left;
    r->player_engine_right = save->right;
    r->player_pilot = save->pilot;
    const u32 world = circuits ? circuits->current : 0;
    // Slot 0 uses the player's full career save. Each rival gets engines from dv_rival_engines and
    // pilot i & 3, so slot 5 gets pilot 1. Each pod gets two stat sets: the last argument is 0 for
    // stats and 1 for offroad_stats.
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        DvCareerSave build = {};
        if (i == 0) {
            build = *save;
        } else {
            dv_rival_engines(i, &build.left, &build.right);
            build.pilot = i & 3;
        }
        dv_engine_build_stats(&r->stats[i], &build, world, 0);
        dv_engine_build_stats(&r->offroad_stats[i], &build, world, 1);
        dv_stats_or_baseline(&r->stats[i]);
        dv_stats_or_baseline(&r->offroad_stats[i]);
    }
    r->difficulty = flow->ai_level;
    // Zero laps means 3.
    r->laps = flow->laps ? flow->laps : 3;
    // A cup heat or a pack race turns on pack mode and also selects the cup-style grid cells
    // below.
    const b32 cup_like = flow->cup.active || flow->pack_race;
    r->pack = cup_like ? 1 : 0;
    r->pod_count = DV_MAX_PODS;

    // Online, the racers that other processes simulate follow their slots' snapshots.
    // The grid places the own pod at its slot's cell whenever the netcode is on.
    const b32 networked = net && net->mode != DV_NET_OFF && net->own_slot < DV_MAX_PODS;
    // DV_SLOT_NONE is passed when the netcode is off or the own slot is out of range.
    const u32 net_slot = networked ? net->own_slot : (u32)DV_SLOT_NONE;
    dv_grid_cells(r->grid_cell, cup_like, &flow->cup, net_slot);
    // Remote pods are filled only with a race id and a lobby on top of a live network mode. Every
    // entry is cleared first, so snapshots from an earlier online race do not remain once play
    // goes offline.
    const b32 online = networked && net->race_id != 0 && flow->lobby;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        DvRemotePod* remote = &r->remote[i];
        memset(remote, 0, sizeof *remote);
        if (!online) continue;
        const DvNetSlot* slot = &net->slots[dv_net_slot_entry(net, i)];
        if (!slot->remote) continue;
        remote->present = 1;
        // A remote slot is present as soon as another process owns it, but it is valid only once a
        // snapshot has arrived. Its age is the slot's silence.
        remote->valid = slot->has_snapshot;
        memcpy(remote->position, slot->position, sizeof remote->position);
        memcpy(remote->rotation, slot->rotation, sizeof remote->rotation);
        memcpy(remote->velocity, slot->velocity, sizeof remote->velocity);
        remote->throttle = slot->throttle;
        remote->age = slot->silence;
        remote->flags = slot->flags;
    }

    const DvCupTable* cup = &flow->cup;
    // The heat index is bounds-checked against DV_CUP_HEATS before it is used to index rules. Soft
    // hits apply only when the current heat's rule is 3.
    r->soft_hits = cup->active && cup->heat < DV_CUP_HEATS && cup->rules[cup->heat] == 3 ? 1 : 0;
    r->trial = flow->trial ? 1 : 0;
    r->trial_option = flow->dev.trial_record ? 1u : 0u;
    // trial_value takes duel_players only in a trial, and is 0 otherwise.
    r->trial_value = flow->trial ? flow->duel_players : 0;
    r->advanced_controls = save->advanced_controls ? 1 : 0;
    r->steer_assist = save->steer_assist ? 1 : 0;
    r->bot_keys = flow->dev.bot_keys ? 1 : 0;
    r->legacy_handling = flow->dev.legacy_handling ? 1 : 0;
    r->all_ai = flow->player_autopilot ? 1 : 0;
    r->action_throttle = actions->throttle;
    r->action_brake = actions->brake;
    r->action_steer = actions->steer;
    r->action_drift = actions->drift;
    r->action_boost = actions->boost;
    r->action_repair = actions->vent;
    r->action_pitch = actions->pitch;
    r->action_roll = actions->look;
    r->action_left_engine = actions->left_engine;
    r->action_right_engine = actions->right_engine;
    r->action_twin = actions->twin_throttle ? 1 : 0;
    // Pods are held in place during the countdown, or while the dev art_hold switch is on.
    r->held = flow->state == DV_FLOW_COUNTDOWN || flow->dev.art_hold ? 1 : 0;

    // placements works as a serial number. The start pose is copied, and the grid mode chosen,
    // only on the call where it changes, so later frames do not reissue the reset.
    if (flow->placements != r->reset_serial) {
        r->reset_serial = flow->placements;
        r->start_x = flow->start_pose[0];
        r->start_y = 0.0f;
        r->start_z = flow->start_pose[1];
        // start_pose holds x and z in its first two entries. The last two feed atan2f as (y, x),
        // so values of 1 and 0 give a yaw of pi/2. Height is always reset to 0.
        r->start_yaw = atan2f(flow->start_pose[2], flow->start_pose[3]);
        // A respawn moves only the player's pod; every other placement lines the field up again.
        r->grid_mode = flow->respawning ? 0 : 1;
    }
}

// Singleton indices follow this system's registration: 0 requests, 1 flow, 2 actions, 4 career, 5
// circuits, 6 net. Index 3 is not read here. Reordering the registered singletons breaks these
// casts.
void dv_car_requests_system(EcsIter* it) {
    dv_car_requests_update((DvCarRequests*)it->singletons[0], (const DvFlow*)it->singletons[1],
                           (const DvActions*)it->singletons[2], (const DvCareer*)it->singletons[4],
                           (const DvCircuits*)it->singletons[5], (const DvNet*)it->singletons[6]);
}

// ---- Fixed steps ----

// Terms: DvRaceProgress (rw), WorldTransform; DvFlow, DvTrack.
void dv_race_request_system(EcsIter* it) {
    // Column order follows the terms listed above the function.
    DvRaceProgress* progress = (DvRaceProgress*)ecs_iter_column(it, 0);
    const WorldTransform* transforms = (const WorldTransform*)ecs_iter_column(it, 1);
    const DvFlow* flow = (const DvFlow*)it->singletons[0];
    const DvTrack* track = (const DvTrack*)it->singletons[1];
    // Only the x and z position is passed, so height plays no part in the progress request.
    for (u32 i = 0; i < it->count; ++i)
        dv_race_progress_request(&progress[i], flow, track, transforms[i].position.x, transforms[i].position.z);
}

// Terms: DvRaceProgress (rw), DvCar, WorldTransform, DvPod; DvTrack, DvFlow.
void dv_race_step(EcsIter* it) {
    DvRaceProgress* progress = (DvRaceProgress*)ecs_iter_column(it, 0);
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 1);
    const WorldTransform* transforms = (const WorldTransform*)ecs_iter_column(it, 2);
    const DvPod* pods = (const DvPod*)ecs_iter_column(it, 3);
    const DvTrack* track = (const DvTrack*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    for (u32 i = 0; i < it->count; ++i) {
        const v3 p = transforms[i].position;
        // The progress step receives the pod's slot as rival, the planar position, the car
        // velocity, crash_left and the respawn serial.
        dv_race_progress_step(&progress[i], track, flow, pods[i].rival, p.x, p.z, cars[i].velocity, pods[i].crash_left,
                              cars[i].respawn_serial);
    }
}

// Terms: DvCar, DvPod, DvRaceProgress, DvStyle; DvStandings (rw), DvTrack.
void dv_standings_collect(EcsIter* it) {
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 0);
    const DvPod* pods = (const DvPod*)ecs_iter_column(it, 1);
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(it, 2);
    const DvStyle* styles = (const DvStyle*)ecs_iter_column(it, 3);
    DvStandings* s = (DvStandings*)it->singletons[0];
    const DvTrack* track = (const DvTrack*)it->singletons[1];
    for (u32 i = 0; i < it->count; ++i) {
        const DvPod* pod = &pods[i];
        // rival & 7 keeps the index within eight entries. A benched pod zeroes its entry instead
        // of leaving stale data from an earlier frame.
        DvStandingsEntry* e = &s->entries[pod->rival & 7];
        if (pod->benched) {
            memset(e, 0, sizeof *e);
            continue;
        }
        const DvCar* car = &cars[i];
        const DvRaceProgress* p = &progress[i];
        e->entity = it->entities[i];
        memcpy(e->position, car->position, sizeof e->position);
        memcpy(e->velocity, car->velocity, sizeof e->velocity);
        e->progress = dv_race_progress_metres(p, track);
        e->finish_time = p->finish_time;
        e->finished = p->phase == DV_RACE_FINISHED ? 1u : 0u;
        e->drift_boosts = pod->drift_boost_count;
        e->respawns = car->respawn_serial;
        e->bump_serial = pod->bump_serial;
        e->bump_rival = pod->bump_rival;
        e->pilot = pod->pilot;
        e->engine_left = pod->engine_left;
        e->engine_right = pod->engine_right;
        e->hit_by = pod->hit_by;
        e->hit_serial = pod->hit_serial;
        e->ai_style = pod->ai_style;
        e->intent = pod->intent;
        e->intent_target = pod->intent_target;
        e->overheats = pod->overheat_count;
        e->hit_wreck = pod->hit_wreck ? 1u : 0u;
        // Style points add the running chain to the points already banked.
        e->style_points = styles[i].chain_points + styles[i].banked;
        e->hits = styles[i].hits;
    }
}

// Ranking reads only the standings singleton that the collect pass filled.
void dv_standings_rank(EcsIter* it) { dv_standings_rank_entries((DvStandings*)it->singletons[0]); }

// ---- Variable-rate pod systems ----

// Terms: DvCar, DvCarPose (rw); DvPhysicsClock.
void dv_pod_render_pose(EcsIter* it) {
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 0);
    DvCarPose* poses = (DvCarPose*)ecs_iter_column(it, 1);
    // alpha is the clock's interpolation fraction for rendering between the previous and the
    // current physics state.
    const f32 alpha = physics_clock_alpha((const PhysicsClock*)it->singletons[0]);
    for (u32 i = 0; i < it->count; ++i) {
        const DvCar* c = &cars[i];
        DvCarPose* p = &poses[i];
        // The position is linearly interpolated. With a previous x of 10, a current x of 12 and
        // alpha 0.25, the pose x is 10.5. The rotation is slerped with the same alpha.
        for (u32 k = 0; k < 3; ++k) p->position[k] = c->prev_position[k] + (c->position[k] - c->prev_position[k]) * alpha;
        dv_pose_slerp(c->prev_rotation, c->rotation, alpha, p->rotation);
        p->scale[0] = p->scale[1] = p->scale[2] = 1.0f;
    }
}

// Terms: DvCarEvents (rw); DvClock.
void dv_car_events_system(EcsIter* it) {
    DvCarEvents* events = (DvCarEvents*)ecs_iter_column(it, 0);
    const DvClock* clock = (const DvClock*)it->singletons[0];
    // Each pod's events are consolidated against the frame counter of DvClock.
    for (u32 i = 0; i < it->count; ++i) dv_car_events_consolidate(&events[i], clock->frames);
}

// Terms: DvPlayerTag (tag), DvCar, DvCarEvents, DvRaceProgress, DvCarPose, DvStyle; DvPlayer (rw), DvReplay.
void dv_player_sync(EcsIter* it) {
    // Column 0 is the DvPlayerTag filter and has no data, so the reads start at column 1.
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 1);
    const DvCarEvents* events = (const DvCarEvents*)ecs_iter_column(it, 2);
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(it, 3);
    const DvCarPose* poses = (const DvCarPose*)ecs_iter_column(it, 4);
    const DvStyle* styles = (const DvStyle*)ecs_iter_column(it, 5);
    DvPlayer* player = (DvPlayer*)it->singletons[0];
    const DvReplay* replay = (const DvReplay*)it->singletons[1];
    // With no tagged pod the function returns without touching DvPlayer, so present keeps its
    // previous value. Only the first matched entity is copied.
    if (it->count == 0) return;
    player->present = 1;
    player->entity = it->entities[0];
    // Position and rotation come from the interpolated render pose, not from the raw physics state
    // in DvCar.
    memcpy(player->position, poses[0].position, sizeof player->position);
    memcpy(player->rotation, poses[0].rotation, sizeof player->rotation);
    player->car = cars[0];
    player->events = events[0];
    player->progress = progress[0];
    player->style = styles[0];
    // While a replay plays, the copied velocity is replaced by the replay's and speed is
    // recomputed as its length, so (3, 0, 4) gives 5. wrecked is cleared.
    if (replay && replay->playing) {
        const f32* v = replay->player_velocity;
        memcpy(player->car.velocity, v, sizeof player->car.velocity);
        player->car.speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        player->car.wrecked = 0;
    }
}

// In queue order: the replay overrides the interpolated render pose while it plays, and the
// pod's parts, panels and arcs follow the pose they are given.
enum DvPodSystemId {
    // dv_pod_schedule enqueues the systems by ascending index, so the order of these values is the
    // run order.
    DV_POD_SYS_RENDER_POSE,
    DV_POD_SYS_REPLAY_CLOCK,
    DV_POD_SYS_REPLAY_RECORD,
    DV_POD_SYS_REPLAY_PLAY,
    DV_POD_SYS_PARTS,
    DV_POD_SYS_PANELS,
    DV_POD_SYS_ARCS,
    DV_POD_SYS_CAR_EVENTS,
    DV_POD_SYS_COUNT
};

// Caches the system indices for the world they were registered in. As a single static instance, it
// holds indices for only one world at a time, and moving to another world registers everything
// again.
struct DvPodRegistry {
    u32 world_id;
    u32 index[DV_POD_SYS_COUNT];
};
static DvPodRegistry dv_pod_registry;

// Short access names for the term tables. They are undefined right after the tables so they do not
// leak into the rest of the file.
#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define LR ECS_ACCESS_EXTERN_READ
static const EcsTerm kRenderPoseTerms[] = {ECS_TERM(DvCar, R, ECS_TERM_REQUIRED), ECS_TERM(DvCarPose, RW, ECS_TERM_REQUIRED),
                                           ECS_SINGLETON_TERM("DvPhysicsClock", R)};
static const EcsTerm kPartsTerms[] = {ECS_TERM(DvPodPart, R, ECS_TERM_REQUIRED), ECS_TERM(WorldTransform, RW, ECS_TERM_REQUIRED),
                                      ECS_TERM(EcsVisibility, RW, ECS_TERM_REQUIRED), ECS_TERM(DvCarPose, LR, ECS_TERM_REQUIRED),
                                      ECS_TERM(DvPod, LR, ECS_TERM_REQUIRED),        ECS_SINGLETON_TERM("DvPhysicsClock", R)};
static const EcsTerm kPanelsTerms[] = {
    ECS_TERM(DvBreakablePanel, RW, ECS_TERM_REQUIRED), ECS_TERM(WorldTransform, RW, ECS_TERM_REQUIRED),
    ECS_TERM(EcsVisibility, RW, ECS_TERM_REQUIRED),    ECS_TERM(DvCarPose, LR, ECS_TERM_REQUIRED),
    ECS_TERM(DvPod, LR, ECS_TERM_REQUIRED),            ECS_TERM(DvCar, LR, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvHeightfield", R),            ECS_SINGLETON_TERM("DvFlow", R)};
static const EcsTerm kArcsTerms[] = {ECS_TERM(DvArcSegment, R, ECS_TERM_REQUIRED), ECS_TERM(WorldTransform, RW, ECS_TERM_REQUIRED),
                                     ECS_TERM(EcsVisibility, RW, ECS_TERM_REQUIRED), ECS_TERM(DvCarPose, LR, ECS_TERM_REQUIRED),
                                     ECS_TERM(DvPod, LR, ECS_TERM_REQUIRED)};
static const EcsTerm kCarEventsTerms[] = {ECS_TERM(DvCarEvents, RW, ECS_TERM_REQUIRED), ECS_SINGLETON_TERM("DvClock", R)};
static const EcsTerm kReplayClockTerms[] = {ECS_SINGLETON_TERM("DvReplay", RW), ECS_SINGLETON_TERM("DvFlow", R),
                                            ECS_SINGLETON_TERM("DvStandings", R), ECS_SINGLETON_TERM("DvClock", R)};
// DvPod is required but has no access, so it only limits the match to pod entities without reading
// them.
static const EcsTerm kReplayRecordTerms[] = {ECS_TERM(DvCarPose, R, ECS_TERM_REQUIRED),
                                             ECS_TERM(DvPod, ECS_ACCESS_NONE, ECS_TERM_REQUIRED),
                                             ECS_SINGLETON_TERM("DvReplay", RW)};
static const EcsTerm kReplayPlayTerms[] = {ECS_TERM(DvCarPose, RW, ECS_TERM_REQUIRED),
                                           ECS_TERM(DvPod, ECS_ACCESS_NONE, ECS_TERM_REQUIRED),
                                           ECS_SINGLETON_TERM("DvReplay", R)};
#undef R
#undef RW
#undef LR

// Does nothing off the main thread. The systems are registered once per world id, the replay clock
// and recorder in ECS_MODE_SINGLE, and then all of them are enqueued on every call, so this must
// be called on each frame the systems should run.
void dv_pod_schedule(EcsWorld* w) {
    if (!is_main_thread()) return;
    DvPodRegistry* reg = &dv_pod_registry;
    // A world with a different id than the cached one triggers a fresh registration that
    // overwrites every cached index.
    if (reg->world_id != w->id) {
        reg->index[DV_POD_SYS_RENDER_POSE] =
            ecs_system_register(w, dv_pod_render_pose, kRenderPoseTerms, (i32)KX_ARRAY_COUNT(kRenderPoseTerms), 0, 0,
                                "dv_pod_render_pose")
                ->index;
        reg->index[DV_POD_SYS_REPLAY_CLOCK] =
            ecs_system_register(w, dv_replay_clock, kReplayClockTerms, (i32)KX_ARRAY_COUNT(kReplayClockTerms),
                                ECS_MODE_SINGLE, 0, "dv_replay_clock")
                ->index;
        reg->index[DV_POD_SYS_REPLAY_RECORD] =
            ecs_system_register(w, dv_replay_record, kReplayRecordTerms, (i32)KX_ARRAY_COUNT(kReplayRecordTerms),
                                ECS_MODE_SINGLE, 0, "dv_replay_record")
                ->index;
        reg->index[DV_POD_SYS_REPLAY_PLAY] =
            ecs_system_register(w, dv_replay_play, kReplayPlayTerms, (i32)KX_ARRAY_COUNT(kReplayPlayTerms), 0, 0,
                                "dv_replay_play")
                ->index;
        reg->index[DV_POD_SYS_PARTS] =
            ecs_system_register(w, dv_pod_parts, kPartsTerms, (i32)KX_ARRAY_COUNT(kPartsTerms), 0, 0, "dv_pod_parts")->index;
        reg->index[DV_POD_SYS_PANELS] = ecs_system_register(w, dv_breakable_panels, kPanelsTerms,
                                                            (i32)KX_ARRAY_COUNT(kPanelsTerms), 0, 0, "dv_breakable_panels")
                                            ->index;
        reg->index[DV_POD_SYS_ARCS] =
            ecs_system_register(w, dv_pod_arcs, kArcsTerms, (i32)KX_ARRAY_COUNT(kArcsTerms), 0, 0, "dv_pod_arcs")->index;
        reg->index[DV_POD_SYS_CAR_EVENTS] =
            ecs_system_register(w, dv_car_events_system, kCarEventsTerms, (i32)KX_ARRAY_COUNT(kCarEventsTerms), 0, 0,
                                "dv_car_events_system")
                ->index;
        // The world id is stored only after every registration has run.
        reg->world_id = w->id;
    }
    for (u32 i = 0; i < DV_POD_SYS_COUNT; ++i) ecs_system_enqueue(w, reg->index[i]);
}
