// The grid assembly: each pod's engines, cockpit, pilot figure, panels, cables and arcs, spawned
// once their assets have settled, and the player's engines and figure replaced when the career
// changes them.
#include <math.h>
#include <string.h>

#include "dravella/dv_car_visuals.h"
#include "dravella/dv_career.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "lib/log.h"

// Quarter turn in radians, used as the yaw of every cockpit row.
static const f32 kDvCarGridHalfPi = 1.57079632679490f;

template <typename T>
static T* dv_grid_res(EcsWorld* w, const char* name) {
    // A zero id means the resource is not registered, and callers must handle the null this
    // returns.
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// Rotation about +Y by `a` radians, built from the half angle as a unit quaternion.
static quat dv_yaw(f32 a) { return quat{0.0f, sinf(0.5f * a), 0.0f, cosf(0.5f * a)}; }

// A zero handle or a missing asset system counts as not ready rather than reaching the asset
// query.
static b32 dv_model_ready(AssetSystem* assets, u64 handle) { return assets && handle && asset_is_ready(assets, handle); }

static BlobAssetRef dv_model_ref(u64 handle) {
    BlobAssetRef ref = {};
    ref.type_size = (u32)sizeof(ModelBlobAsset);
    // The renderer identifies the model reference by the FNV-1a hash of the type name and the
    // struct size.
    ref.typehash = fnv1a32_cstr("ModelBlobAsset");
    ref.handle = handle;
    return ref;
}

// Each spawned piece carries its pod entity, its kind and a copy of its local transform in
// DvPodPart. This is the record that ties the renderable to the pod.
static void dv_part_set(EcsWorld* w, EcsEntity e, EcsEntity pod, u32 kind, const LocalTransform* local) {
    DvPodPart part = {};
    part.pod = pod;
    part.kind = kind;
    part.local_position[0] = local->position.x, part.local_position[1] = local->position.y;
    part.local_position[2] = local->position.z;
    part.local_rotation[0] = local->rotation.x, part.local_rotation[1] = local->rotation.y;
    part.local_rotation[2] = local->rotation.z, part.local_rotation[3] = local->rotation.w;
    part.local_scale[0] = local->scale.x, part.local_scale[1] = local->scale.y, part.local_scale[2] = local->scale.z;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvPodPart), &part);
}

// A renderable of one procedural mesh.
static EcsEntity dv_mesh_spawn(EcsWorld* w, u64 mesh, u64 material, const LocalTransform* local, const char* name) {
    // Procedural meshes go in `submesh`, while model parts go through `model_asset` in
    // dv_pod_part_spawn. Both cast shadows.
    EcsRendererSpawnDesc d = {};
    d.submesh = mesh;
    d.material = material;
    d.transform.position = local->position;
    d.transform.rotation = local->rotation;
    d.transform.scale = local->scale;
    d.casts_shadow = 1;
    d.name = name;
    return ecs_renderer_spawn(w, dv_grid_res<RendererState>(w, "RendererState"), &d);
}

EcsEntity dv_pod_part_spawn(EcsWorld* w, EcsEntity pod, u64 model_asset, const char* name, const LocalTransform* local,
                            u32 kind) {
    EcsRendererSpawnDesc d = {};
    d.model_asset = dv_model_ref(model_asset);
    d.transform.position = local->position;
    d.transform.rotation = local->rotation;
    d.transform.scale = local->scale;
    d.casts_shadow = 1;
    d.name = name;
    const EcsEntity e = ecs_renderer_spawn(w, dv_grid_res<RendererState>(w, "RendererState"), &d);
    dv_part_set(w, e, pod, kind, local);
    return e;
}

// A model part, or its procedural stand-in when the model is not ready.
static EcsEntity dv_part_or_stand_in(EcsWorld* w, EcsEntity pod, const DvPodAssets* assets, u64 model, u64 stand_in,
                                     const char* name, const LocalTransform* local, u32 kind) {
    if (dv_model_ready(dv_grid_res<AssetSystem>(w, "AssetSystem"), model))
        return dv_pod_part_spawn(w, pod, model, name, local, kind);
    const EcsEntity e = dv_mesh_spawn(w, stand_in, assets->part_material, local, name);
    dv_part_set(w, e, pod, kind, local);
    return e;
}

EcsEntity dv_pod_engine_part_spawn(EcsWorld* w, EcsEntity pod_entity, const DvPodAssets* assets, u32 side) {
    const DvPod* pod = (const DvPod*)ecs_get(w, pod_entity, ECS_COMPONENT_REGISTER(w, DvPod));
    // Returns entity 0 when the pod has no DvPod. Callers store this as a missing part.
    if (!pod) return 0;
    AssetSystem* system = dv_grid_res<AssetSystem>(w, "AssetSystem");
    const u32 id = dv_pod_engine_model(pod, side);
    const DvEngineLook wanted = dv_engine_look(id, 1);
    const DvEngineLook look = dv_engine_look(id, dv_model_ready(system, assets->engine_models[wanted.slot]));
    f32 at[3];
    dv_pod_engine_offset(pod, side, at);
    const LocalTransform local = {v3{at[0], at[1], at[2]}, dv_yaw(look.yaw), v3{look.scale, look.scale, look.scale}};
    // The kind is DV_PART_LEFT_ENGINE plus the side, so the right engine uses the next kind value.
    return dv_part_or_stand_in(w, pod_entity, assets, assets->engine_models[look.slot], assets->cylinder_mesh,
                               side == 0 ? "LeftEngine" : "RightEngine", &local, DV_PART_LEFT_ENGINE + side);
}

EcsEntity dv_pod_cable_spawn(EcsWorld* w, EcsEntity pod, const DvPodAssets* assets, const char* name, const f32 a[3],
                             const f32 b[3], f32 thickness, u32 kind) {
    LocalTransform local;
    // dv_cable_transform turns the endpoints and thickness into the cylinder's transform, and the
    // same local transform is stored in DvPodPart.
    dv_cable_transform(a, b, thickness, &local);
    const EcsEntity e = dv_mesh_spawn(w, assets->cylinder_mesh, assets->part_material, &local, name);
    dv_part_set(w, e, pod, kind, &local);
    return e;
}

// ---- Assets ----

struct DvCockpitRow {
    // Scale multiplies the slot-based size, height shifts the cockpit vertically, and `seat_drop`
    // is passed to the pilot attach.
    f32 scale, yaw, height, seat_drop;
};
static const DvCockpitRow kCockpitRows[DV_POD_COCKPIT_VARIANTS] = {
    {1.0f, kDvCarGridHalfPi, 0.0f, 0.0f},      {1.0f, kDvCarGridHalfPi, 0.0f, 0.0f},     {1.0f, kDvCarGridHalfPi, 0.0f, 0.0f},
    {1.25f, kDvCarGridHalfPi, 0.0f, -0.32f},   {1.25f, kDvCarGridHalfPi, 0.05f, -0.30f}, {1.3f, kDvCarGridHalfPi, -0.10f, -0.38f},
};
// Used for slot 7 and whenever a row's cockpit model is not ready.
static const DvCockpitRow kDefaultCockpit = {1.0f, kDvCarGridHalfPi, 0.0f, 0.0f};

// Bits of `DvPodAssets.failed_logged` past the eight required assets: engine slots 1..12, then
// the six cockpit variants.
enum { DV_FAILED_ENGINE_BIT = 7, DV_FAILED_COCKPIT_BIT = 20 };

// 1 once the asset is ready or failed; a failure is logged once under `bit`.
static b32 dv_optional_settled(DvPodAssets* a, AssetSystem* system, u64 handle, u32 bit, const char* path) {
    // A zero handle is treated as failed, so an asset that was never requested does not block
    // assembly.
    const u32 state = handle ? asset_get_state(system, handle) : (u32)ASSET_STATE_FAILED;
    if (state == ASSET_STATE_READY) return 1;
    // State 0 falls through like a failure: it is logged once and counted as settled.
    if (state != ASSET_STATE_FAILED && state != 0) return 0;
    if (!(a->failed_logged & (1u << bit))) {
        a->failed_logged |= 1u << bit;
        LOG_ERROR("dravella", "dv_grid_spawn: '%' failed to load; the pods show the default model", fa_cstr(path));
    }
    return 1;
}

// A material from its asset, or a copy of the renderer's default material when the asset failed.
static u64 dv_pod_material(RendererState* r, AssetSystem* system, u64 asset) {
    // A missing blob or a failed material creation also falls back to the clone, so callers always
    // get a material.
    if (dv_model_ready(system, asset)) {
        MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(system, asset);
        const u64 m = blob ? renderer_create_material_from_asset(r, system, blob) : 0;
        if (m) return m;
    }
    return renderer_clone_material(r, r->materials->standard_static);
}

static void dv_material_colour(RendererState* r, u64 m, const char* name, f32 red, f32 green, f32 blue) {
    const ColorF32 c = {red, green, blue, 1.0f};
    material_set_color4(r, m, name, &c);
}

static void dv_pod_materials_make(DvPodAssets* a, RendererState* r, AssetSystem* system) {
    // Runs once, when `part_material` is still 0. Both materials are shared by all pods, and
    // per-pod arc colours are cloned from the part material later.
    a->part_material = dv_pod_material(r, system, a->part_material_asset);
    dv_material_colour(r, a->part_material, "color", 1.0f, 0.08f, 0.06f);
    dv_material_colour(r, a->part_material, "emission_color", 1.0f, 0.05f, 0.04f);
    material_set_float(r, a->part_material, "emission_intensity", 180000.0f);
    a->engine_material = dv_pod_material(r, system, a->engine_material_asset);
    material_set_float(r, a->engine_material, "metallic", 0.45f);
    material_set_float(r, a->engine_material, "smoothness", 0.38f);
}

// ---- Assembly ----

static void dv_grid_pods(EcsWorld* w, EcsEntity out[DV_MAX_PODS]) {
    // Slots with no pod stay 0 and are skipped by the assembly loop.
    memset(out, 0, sizeof(EcsEntity) * DV_MAX_PODS);
    const EcsTerm terms[] = {ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        const DvPod* pods = (const DvPod*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i)
            if (pods[i].rival < DV_MAX_PODS) out[pods[i].rival] = it.entities[i];
    }
}

static void dv_grid_assemble_pod(EcsWorld* w, DvPodAssets* a, u32 slot, EcsEntity e, u32 career_pilot) {
    AssetSystem* system = dv_grid_res<AssetSystem>(w, "AssetSystem");
    RendererState* r = dv_grid_res<RendererState>(w, "RendererState");
    // A copy of the DvPod is taken, so the offsets and engine models below come from one
    // consistent snapshot while parts are spawned.
    const DvPod pod = *(const DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));

    for (u32 side = 0; side < 2; ++side) {
        const EcsEntity part = dv_pod_engine_part_spawn(w, e, a, side);
        if (slot == 0) {
            // The player's engine entities and models are kept so dv_grid_player_changes can
            // compare against the career and replace them.
            a->player_engine_parts[side] = part;
            a->player_engines[side] = dv_pod_engine_model(&pod, side);
        }
    }

    // Cockpit: rows 0..5 for slots 1..6, the default for slot 7, row 3 for the player.
    const i32 row = slot == 0 ? 3 : (slot <= 6 ? (i32)slot - 1 : -1);
    const b32 row_ready = row >= 0 && dv_model_ready(system, a->cockpit_models[row]);
    const DvCockpitRow look = row_ready ? kCockpitRows[row] : kDefaultCockpit;
    // Worked example: slot 4 with row 3 ready gives 1.25 × (2 + 0.12 × 1) = 2.65.
    const f32 scale = look.scale * (2.0f + 0.12f * (f32)(slot % 3));
    const LocalTransform cockpit = {v3{0.0f, look.height - 0.35f, -2.9f}, dv_yaw(look.yaw), v3{scale, scale, scale}};
    dv_part_or_stand_in(w, e, a, row_ready ? a->cockpit_models[row] : a->cockpit_model, a->panel_mesh, "Cockpit", &cockpit,
                        DV_PART_COCKPIT);

    if (slot == 0) {
        a->player_pilot = dv_pilot_attach(w, e, a, career_pilot, 1, look.seat_drop);
        a->player_pilot_id = career_pilot;
    } else {
        // Rivals pick pilot figure slot & 3. Only the player's figure entity is kept, since only
        // it can be replaced later.
        dv_pilot_attach(w, e, a, slot & 3, 0, look.seat_drop);
    }

    const EcsComponentId panel_id = ECS_COMPONENT_REGISTER(w, DvBreakablePanel);
    for (u32 j = 0; j < DV_POD_PANELS; ++j) {
        // Even panels sit on the +x side and odd panels on the −x side.
        const f32 s = (j & 1) == 0 ? 1.0f : -1.0f;
        DvBreakablePanel panel = {};
        panel.pod = e;
        panel.index = j;
        // Panels 0..3 sit beside an engine (j & 1 picks the engine), with panels 0 and 1 behind
        // its offset and panels 2 and 3 ahead. Later panels sit by the cockpit at z −3.4.
        if (j <= 3) {
            f32 at[3];
            dv_pod_engine_offset(&pod, j & 1, at);
            panel.local_position[0] = at[0] + 0.85f * s;
            panel.local_position[1] = at[1] + 0.35f;
            panel.local_position[2] = at[2] + (j < 2 ? -0.55f : 0.65f);
            panel.size[0] = 0.08f, panel.size[1] = 0.25f, panel.size[2] = 0.75f;
        } else {
            panel.local_position[0] = 0.67f * s, panel.local_position[1] = -0.15f, panel.local_position[2] = -3.4f;
            panel.size[0] = 0.06f, panel.size[1] = 0.2f, panel.size[2] = 0.55f;
        }
        // A rotation of 0.28 rad about z, given as a quaternion from the half angle, tilted in
        // opposite directions on the two sides.
        panel.local_rotation[2] = sinf(0.14f * s);
        panel.local_rotation[3] = cosf(0.14f * s);
        // The panel's size doubles as the mesh scale, so the unit panel mesh is stretched to it.
        const LocalTransform local = {v3{panel.local_position[0], panel.local_position[1], panel.local_position[2]},
                                      quat{0.0f, 0.0f, panel.local_rotation[2], panel.local_rotation[3]},
                                      v3{panel.size[0], panel.size[1], panel.size[2]}};
        const EcsEntity pe = dv_mesh_spawn(w, a->panel_mesh, a->engine_material, &local, "BreakablePanel");
        ecs_set(w, pe, panel_id, &panel);
    }

    for (u32 side = 0; side < 2; ++side) {
        const f32 s = side == 0 ? 1.0f : -1.0f;
        // The cable's far end uses the same 2.35 + 0.15 × (rival % 3) width as the hull circles in
        // dv_pod_hull_point. The near end is shifted by the pod's bank.
        const f32 from[3] = {0.5f * s - 0.8f * pod.bank, -0.3f, -1.6f};
        const f32 to[3] = {s * (2.35f + 0.15f * (f32)(pod.rival % 3)), 0.0f, 0.7f};
        dv_pod_cable_spawn(w, e, a, "TowCable", from, to, 0.018f, DV_PART_LEFT_CABLE + side);
    }

    // These two clones are made per pod. Each assembled pod adds two materials.
    const u64 red = renderer_clone_material(r, a->part_material);
    dv_material_colour(r, red, "emission_color", 1.0f, 0.06f, 0.05f);
    material_set_float(r, red, "emission_intensity", 450000.0f);
    const u64 white = renderer_clone_material(r, a->part_material);
    dv_material_colour(r, white, "color", 1.0f, 1.0f, 1.0f);
    dv_material_colour(r, white, "emission_color", 1.0f, 0.92f, 0.9f);
    material_set_float(r, white, "emission_intensity", 650000.0f);

    const EcsComponentId seg_id = ECS_COMPONENT_REGISTER(w, DvArcSegment);
    // Arc segments start at zero scale, so they draw nothing until their transform is set
    // elsewhere.
    const LocalTransform hidden = {v3{0.0f, 0.0f, 0.0f}, quat_identity(), v3{0.0f, 0.0f, 0.0f}};
    for (u32 arc = 0; arc < DV_POD_ARCS; ++arc) {
        // Arcs 0..2 get the main segment count and the rest the spark count. Only arc 0 uses the
        // white material.
        const u32 count = arc < 3 ? (u32)DV_ARC_MAIN_SEGMENTS : (u32)DV_ARC_SPARK_SEGMENTS;
        for (u32 m = 0; m < count; ++m) {
            const EcsEntity se = dv_mesh_spawn(w, a->cylinder_mesh, arc == 0 ? white : red, &hidden, "MagneticArc");
            const DvArcSegment seg = {e, m, arc};
            ecs_set(w, se, seg_id, &seg);
        }
    }
}

// The player's figure and engines follow the career once the player's pod is assembled.
static void dv_grid_player_changes(EcsWorld* w, DvPodAssets* a, EcsEntity player, const DvCareerSave* career) {
    AssetSystem* system = dv_grid_res<AssetSystem>(w, "AssetSystem");
    // The figure is replaced only when the career pilot differs and its model (indexed by pilot &
    // 3) is ready. Until then the old figure stays and the change is tried again on the next call.
    if (career->pilot != a->player_pilot_id && dv_model_ready(system, a->pilot_models[career->pilot & 3])) {
        if (a->player_pilot) ecs_entity_delete(w, a->player_pilot);
        // The seat drop matches the assembly: row 3 when its cockpit model is ready, otherwise the
        // default's 0.
        const f32 seat = dv_model_ready(system, a->cockpit_models[3]) ? kCockpitRows[3].seat_drop : 0.0f;
        a->player_pilot = dv_pilot_attach(w, player, a, career->pilot, 1, seat);
        a->player_pilot_id = career->pilot;
    }
    if (career->left == a->player_engines[0] && career->right == a->player_engines[1]) return;
    DvPod* pod = (DvPod*)ecs_get(w, player, ECS_COMPONENT_REGISTER(w, DvPod));
    if (!pod) return;
    // The DvPod engine fields are written before the respawn because dv_pod_engine_part_spawn
    // reads this DvPod to pick each side's model.
    pod->engine_left = career->left;
    pod->engine_right = career->right;
    for (u32 side = 0; side < 2; ++side) {
        if (a->player_engine_parts[side]) ecs_entity_delete(w, a->player_engine_parts[side]);
        a->player_engine_parts[side] = dv_pod_engine_part_spawn(w, player, a, side);
        a->player_engines[side] = side == 0 ? career->left : career->right;
    }
}

void dv_grid_assemble(EcsWorld* w, Allocator* allocator) {
    DvPodAssets* a = dv_grid_res<DvPodAssets>(w, "DvPodAssets");
    AssetSystem* system = dv_grid_res<AssetSystem>(w, "AssetSystem");
    RendererState* r = dv_grid_res<RendererState>(w, "RendererState");
    const DvCarRef* ref = dv_grid_res<DvCarRef>(w, "DvCarRef");
    // Any missing resource or player pod makes this a silent no-op for this call. It is meant to
    // be called repeatedly until everything is assembled.
    if (!a || !system || !r || !ref || !ref->pod) return;
    // Without the two procedural meshes there is nothing to draw the stand-ins, cables and arcs.
    if (!a->cylinder_mesh || !a->panel_mesh) return;
    // Rig binding is requested on every call, before and after assembly.
    for (u32 p = 0; p < DV_POD_PILOT_MODELS; ++p) dv_pilot_rig_bind(a, p, system, allocator);
    const DvCareer* career = dv_grid_res<DvCareer>(w, "DvCareer");
    DvCareerSave fallback = {};
    const DvCareerSave* save = career ? &career->save : &fallback;
    // Bit 0 is the player's slot. Career changes are applied only once that pod has been
    // assembled, and they keep being applied after the whole grid is done.
    if (a->assembled & 1u) dv_grid_player_changes(w, a, ref->pod, save);
    if (a->assembled == DV_POD_ASSETS_ASSEMBLED) return;

    if (!dv_pod_assets_ready(w)) return;
    b32 settled = 1;
    // `&=` evaluates every call without short-circuiting, so every failed optional asset is logged
    // on the same call.
    for (u32 i = 1; i < DV_POD_ENGINE_MODELS; ++i)
        settled &= dv_optional_settled(a, system, a->engine_models[i], DV_FAILED_ENGINE_BIT + i, dv_pod_engine_model_path(i));
    for (u32 i = 0; i < DV_POD_COCKPIT_VARIANTS; ++i)
        settled &= dv_optional_settled(a, system, a->cockpit_models[i], DV_FAILED_COCKPIT_BIT + i, dv_pod_cockpit_path(i));
    if (!settled) return;
    // The materials are created only once the optional assets have settled, so a ready material
    // asset is used rather than the fallback clone.
    if (!a->part_material) dv_pod_materials_make(a, r, system);

    EcsEntity pods[DV_MAX_PODS];
    dv_grid_pods(w, pods);
    for (u32 slot = 0; slot < DV_MAX_PODS; ++slot) {
        // Each slot's bit records that slot as assembled, so a slot whose pod appears later is
        // built on a later call without rebuilding the others.
        if ((a->assembled & (1u << slot)) || !pods[slot]) continue;
        dv_grid_assemble_pod(w, a, slot, pods[slot], save->pilot);
        a->assembled |= 1u << slot;
    }
    if (a->assembled == DV_POD_ASSETS_ASSEMBLED)
        LOG_INFO("dravella", "Velkarin grid ready: player + 7 rivals, mixed engine configurations and rigged pilots");
}
