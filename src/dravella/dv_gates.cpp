/*
 * Builds, lights and tears down the checkpoint gates of a track: two posts and a cross beam per
 * checkpoint, heavier ones at checkpoint 0. dv_gates_request_system walks the DvGates resource
 * through NONE, BUILT and STALE by comparing the world load's build count, deferring
 * dv_gates_build or dv_gates_release as jobs with `job_pending` keeping a second job from being
 * queued; dv_gates_clear_system deletes the matched entities while the state is STALE. A build
 * uploads four shared meshes, gives every part its own clone of the gate material and spawns one
 * entity per part. dv_gates_system then lights the next checkpoint's gate through its parts'
 * "state" material value, with `lit` at -2 meaning nothing has been applied yet.
 */
#include "dravella/dv_gates.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Reflection description of the DvGate component: its gate index and its part number, both u32.
static const FieldDesc kGateFields[] = {
    REFLECT_FIELD(DvGate, index, FIELD_KIND_U32),
    REFLECT_FIELD(DvGate, part, FIELD_KIND_U32),
};
REFLECT_TYPE(DvGate, kGateFields);

const char* const dv_gates_material_path = "dravella/materials/dv_gate_mat.kxt";

// Gate measures in metres. A post mesh is 10.1 high; its entity scale stretches it from 0.3 below
// its foot to the gate's top, which stands 9.5 above the highest of the road and both feet.
static const f32 kGateTopAbove = 9.5f;
static const f32 kGateFootSink = 0.3f;
static const f32 kGateScalePerMetre = 0.10526316f;  // 1 / 9.5
static const f32 kGateScaleSink = 0.03157895f;      // 0.3 / 9.5

// The world whose failed gate material has been reported: the ERROR is logged once per world.
static u32 dv_gates_failure_logged_world;

// Looks a world resource up by name; null when the name is not registered (find returns 0).
template <typename T>
static T* dv_gates_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// A handle counts as live when its upper 32 bits are nonzero, so the 0 every handle is reset to is
// never released.
static b32 dv_gates_handle_live(u64 h) { return (h >> 32) != 0; }

// Creates or reuses the resource and zeroes it (state NONE, no job pending); when an AssetSystem
// exists the gate material load starts here, so it may be ready by the first build attempt.
DvGates* dv_gates_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvGates), alignof(DvGates), "DvGates");
    DvGates* g = (DvGates*)ecs_resource_get_or_alloc(w, id);
    memset(g, 0, sizeof *g);
    if (AssetSystem* assets = dv_gates_res<AssetSystem>(w, "AssetSystem")) {
        AssetLoadDesc desc = {};
        desc.path = dv_gates_material_path;
        desc.type_name = "MaterialBlobAsset";
        g->material_asset = asset_load(assets, desc);
    }
    g->lit = -2;
    return g;
}

// ---- Systems ----

static void dv_gates_build_job(EcsWorld* w, void* arg) {
    (void)arg;
    dv_gates_build(w);
}

static void dv_gates_release_job(EcsWorld* w, void* arg) {
    (void)arg;
    dv_gates_release(w);
}

void dv_gates_request_system(EcsIter* it) {
    DvGates* g = (DvGates*)it->singletons[0];
    const DvWorldLoad* load = (const DvWorldLoad*)it->singletons[1];
    static const u8 kArg = 0;
    // A build made for another build count turns STALE; the release job is queued on a later pass,
    // not in this one.
    if (g->state == DV_GATES_BUILT && g->build != load->build_count) {
        g->state = DV_GATES_STALE;
    } else if (g->state == DV_GATES_STALE && !g->job_pending) {
        g->job_pending = 1;
        ecs_defer_call(it->world, dv_gates_release_job, &kArg, 1);
    } else if (g->state == DV_GATES_NONE && !g->job_pending) {
        g->job_pending = 1;
        ecs_defer_call(it->world, dv_gates_build_job, &kArg, 1);
    }
}

void dv_gates_clear_system(EcsIter* it) {
    const DvGates* g = (const DvGates*)it->singletons[0];
    // Entities are deleted only while STALE, every frame until the release job puts the state back
    // to NONE.
    if (g->state != DV_GATES_STALE) return;
    for (u32 i = 0; i < it->count; ++i) ecs_entity_delete(it->world, it->entities[i]);
}

void dv_gates_system(EcsIter* it) {
    const DvPlayer* player = (const DvPlayer*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    DvGates* g = (DvGates*)it->singletons[2];
    RendererState* r = (RendererState*)it->singletons[3];
    if (g->state != DV_GATES_BUILT) return;
    // -1 lights no gate (before the race or with no player); otherwise the player's next
    // checkpoint, e.g. next_checkpoint 3 lights gate 3.
    const i32 target = flow->state == DV_FLOW_PRE_RACE || !player->present ? -1 : (i32)player->progress.next_checkpoint;
    if (target == g->lit) return;
    const i32 count = (i32)g->count;
    for (u32 part = 0; part < DV_GATE_PARTS; ++part) {
        // Indices outside 0..count-1 (-1, the -2 left by a build, or a checkpoint past the gate
        // cap) are skipped, yet `lit` still records the target, so a target is applied once until
        // it changes.
        if (g->lit >= 0 && g->lit < count) material_set_float(r, g->part_materials[g->lit][part], "state", 0.0f);
        if (target >= 0 && target < count) material_set_float(r, g->part_materials[target][part], "state", 1.0f);
    }
    g->lit = target;
}

// ---- Build and release ----

u64 dv_gates_upload_mesh(RendererState* r, PgMesh* mesh) {
    const PgMeshUpload up = pg_mesh_upload_whole(r, mesh, 1.0f);
    if (up.submesh_count > 1) {
        LOG_ERROR("dravella", "dv_gates: a gate mesh split into % submeshes", fa_u32(up.submesh_count));
        // Only the first part is drawn; the others would otherwise hold geometry nobody releases.
        for (u32 i = 1; i < up.submesh_count; ++i) renderer_release_submesh(r, up.submeshes[i]);
    }
    return up.submesh_count ? up.submeshes[0] : 0;
}

static u64 dv_gates_upload_box(RendererState* r, Arena* arena, v3 size, f32 lift) {
    PgMesh mesh;
    // 24 vertices and 36 indices: six faces of four corners and two triangles each.
    pg_mesh_init(&mesh, arena, 24, 36);
    pg_mesh_add_box(&mesh, &size, 1, 1, 1);
    const v3 up = {0.0f, lift, 0.0f};
    // The start post box is 11.1 high and lifted by 5.55, half its height; beams are not lifted.
    if (lift != 0.0f) pg_mesh_translate(&mesh, &up, 0);
    return dv_gates_upload_mesh(r, &mesh);
}

static u64 dv_gates_upload_post(RendererState* r, Arena* arena) {
    PgMesh mesh;
    pg_mesh_init(&mesh, arena, 128, 384);
    PgCylinderDesc c = {};
    c.radius_top = 0.28f;
    c.radius_bottom = 0.42f;
    c.height = 10.1f;
    c.radial_segments = 12;
    c.height_segments = 1;
    pg_mesh_add_cylinder(&mesh, &c);
    const v3 up = {0.0f, 5.05f, 0.0f};
    // The 10.1 high tapered cylinder is moved up by half its height, 5.05.
    pg_mesh_translate(&mesh, &up, 0);
    return dv_gates_upload_mesh(r, &mesh);
}

// The material the gates draw with: one made from the gate material asset, or, when that asset
// failed to load, a copy of the renderer's default static material (logged once per world). 0
// while the asset is still on its way.
static u64 dv_gates_material(EcsWorld* w, RendererState* r, AssetSystem* assets, u64 asset) {
    // State 0 stands for a missing asset system and takes the fallback path like FAILED.
    const u32 state = assets ? asset_get_state(assets, asset) : 0;
    if (state == ASSET_STATE_READY) {
        MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
        const u64 m = blob ? renderer_create_material_from_asset(r, assets, blob) : 0;
        if (m) return m;
    } else if (state != 0 && state != ASSET_STATE_FAILED) {
        return 0;
    }
    if (dv_gates_failure_logged_world != w->id) {
        dv_gates_failure_logged_world = w->id;
        const char* path = assets && asset ? asset_get_path(assets, asset) : nullptr;
        LOG_ERROR("dravella", "dv_gates: the gate material '%' failed to load; the gates draw with the default material",
                  fa_cstr(path ? path : dv_gates_material_path));
    }
    return renderer_clone_material(r, r->materials->standard_static);
}

// Columns of the part entities, 3 per gate.
struct DvGateColumns {
    WorldTransform* transforms;
    EcsSubMeshInstance* instances;
    EcsMaterialInstance* materials;
    DvGate* gates;
    EntityName* names;
};

// Places gate i's three parts and fills their entities' column entries 3i .. 3i + 2.
static void dv_gates_place(RendererState* r, DvGates* g, const DvTrack* track, const DvHeightfield* hf, u32 i,
                           DvGateColumns* cols) {
    const DvTrackCheckpoint* cp = &track->checkpoints[i];
    const b32 start = i == 0;
    // Feet stand half_width + 1.6 m either side of the checkpoint along its side vector (2.2 m for
    // the start gate); with half width 6 an ordinary gate's feet are 2 × 7.6 = 15.2 m apart, the
    // same as its beam width 2 × 6 + 3.2.
    const f32 q = (start ? 2.2f : 1.6f) + track->half_width;
    const f32 feet[2][2] = {{cp->x - q * cp->side_x, cp->z - q * cp->side_z}, {cp->x + q * cp->side_x, cp->z + q * cp->side_z}};
    f32 ground[2] = {0.0f, 0.0f};
    if (hf && hf->ready) {
        ground[0] = terrain_height_at(&hf->terrain, feet[0][0], feet[0][1]);
        ground[1] = terrain_height_at(&hf->terrain, feet[1][0], feet[1][1]);
    }
    // The top clears the highest of the road and both feet's ground; the beam's centre sits 0.45 m
    // below it, 0.75 m on the start gate.
    const f32 top = fmaxf(fmaxf(cp->y, ground[0]), ground[1]) + kGateTopAbove;
    const f32 beam_y = top - (start ? 0.75f : 0.45f);
    const f32 yaw = atan2f(cp->tangent_x, cp->tangent_z);
    // Rotation about y by the tangent's yaw: tangent (0, 1) gives the identity, tangent (1, 0)
    // gives yaw π/2, i.e. (0, 0.707, 0, 0.707).
    const quat rotation = {0.0f, sinf(0.5f * yaw), 0.0f, cosf(0.5f * yaw)};
    for (u32 j = 0; j < DV_GATE_PARTS; ++j) {
        const u32 row = 3 * i + j;
        WorldTransform t = {};
        t.rotation = rotation;
        u64 mesh;
        u32 kind;
        if (j < 2) {
            mesh = start ? g->start_post_mesh : g->post_mesh;
            // Kind 0 is a post, 1 a start post, 2 a beam, 3 a start beam; it is written into the
            // part's material below.
            kind = start ? 1u : 0u;
            t.position = v3{feet[j][0], ground[j] - kGateFootSink, feet[j][1]};
            // scale.y = (top - ground + 0.3) / 9.5; for ground 2 and top 14 that is 12.3 / 9.5 ≈
            // 1.295.
            t.scale = v3{1.0f, (top - ground[j]) * kGateScalePerMetre + kGateScaleSink, 1.0f};
        } else {
            mesh = start ? g->start_beam_mesh : g->beam_mesh;
            kind = start ? 3u : 2u;
            t.position = v3{cp->x, beam_y, cp->z};
            t.scale = v3{1.0f, 1.0f, 1.0f};
        }
        // Each part gets its own material clone so dv_gates_system can switch one gate without
        // touching the others.
        const u64 copy = renderer_clone_material(r, g->material);
        material_set_uint(r, copy, "kind", kind);
        material_set_float(r, copy, "state", 0.0f);
        g->part_materials[i][j] = copy;

        SubmeshInstanceDesc desc = {};
        desc.submesh = mesh;
        desc.material = copy;
        desc.transform = t;
        desc.casts_shadow = 1;
        desc.static_shadow = 1;
        cols->transforms[row] = t;
        cols->instances[row].instance = renderer_create_submesh_instance(r, &desc);
        cols->materials[row].material = copy;
        cols->gates[row] = DvGate{i, j};

        char name[32];
        StringBuilder sb;
        sb_init(&sb, name, sizeof name);
        // Names such as "DvGate3.1" for gate 3, part 1.
        SB_APPENDF(&sb, "DvGate%.%", fa_u32(i), fa_u32(j));
        fixed_string64_set_len(&cols->names[row].name, sb.buf, (u32)sb.len);
    }
}

static void dv_gates_spawn(EcsWorld* w, const DvGateColumns* cols, u32 count) {
    // These two columns are broadcast, one shared value for every spawned entity; the other five
    // give one entry per row.
    static const EcsVisibility kVisibility = {1, 1, 0};
    static const EcsStaticShadow kStaticShadow = {0};
    EcsSpawnColumn c[7] = {};
    c[0].component = ecs_component_register(w, 40, 4, "WorldTransform");
    c[0].data = cols->transforms;
    c[1].component = ecs_component_register(w, 8, 4, "EcsSubMeshInstance");
    c[1].data = cols->instances;
    c[2].component = ecs_component_register(w, 8, 4, "EcsMaterialInstance");
    c[2].data = cols->materials;
    c[3].component = ecs_component_register(w, 8, 4, "DvGate");
    c[3].data = cols->gates;
    c[4].component = ecs_component_register(w, 68, 4, "EntityName");
    c[4].data = cols->names;
    c[5].component = ecs_component_register(w, 12, 4, "EcsVisibility");
    c[5].data = &kVisibility;
    c[5].broadcast = 1;
    c[6].component = ecs_component_register(w, 1, 1, "EcsStaticShadow");
    c[6].data = &kStaticShadow;
    c[6].broadcast = 1;
    EcsSpawnDesc d = {};
    d.count = count;
    d.columns = c;
    d.column_count = 7;
    ecs_spawn(w, &d);
}

void dv_gates_build(EcsWorld* w) {
    DvGates* g = dv_gates_res<DvGates>(w, "DvGates");
    if (!g) return;
    // Cleared first so the request system can queue another attempt after any early return below,
    // which leaves the state NONE.
    g->job_pending = 0;
    const DvTrack* track = dv_gates_res<DvTrack>(w, "DvTrack");
    const DvHeightfield* hf = dv_gates_res<DvHeightfield>(w, "DvHeightfield");
    RendererState* r = dv_gates_res<RendererState>(w, "RendererState");
    AssetSystem* assets = dv_gates_res<AssetSystem>(w, "AssetSystem");
    if (g->state != DV_GATES_NONE || !track || !track->count || !hf || !hf->ready || !r) return;
    const u64 material = dv_gates_material(w, r, assets, g->material_asset);
    // 0 means the material asset is still loading; the build is retried on a later frame.
    if (!material) return;

    // Recorded so the request system can tell when the track has been rebuilt.
    g->build = track->build;
    g->material = material;
    // The procedural meshes live in thread scratch memory only until their upload; the scope ends
    // after all gates are placed.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    const f32 hw = track->half_width;
    g->post_mesh = dv_gates_upload_post(r, scratch);
    g->start_post_mesh = dv_gates_upload_box(r, scratch, v3{0.9f, 11.1f, 0.9f}, 5.55f);
    g->beam_mesh = dv_gates_upload_box(r, scratch, v3{2.0f * hw + 3.2f, 0.9f, 0.12f}, 0.0f);
    g->start_beam_mesh = dv_gates_upload_box(r, scratch, v3{2.0f * hw + 4.4f, 1.5f, 0.12f}, 0.0f);

    // Gates are capped at DV_GATES_MAX; each takes three rows.
    const u32 n = track->checkpoint_count < DV_GATES_MAX ? track->checkpoint_count : (u32)DV_GATES_MAX;
    const u32 rows = 3 * n;
    Allocator* lane = ecs_lane_allocator(w);
    DvGateColumns cols;
    cols.transforms = (WorldTransform*)allocator_alloc(lane, sizeof(WorldTransform) * rows, 16, 1);
    cols.instances = (EcsSubMeshInstance*)allocator_alloc(lane, sizeof(EcsSubMeshInstance) * rows, 16, 1);
    cols.materials = (EcsMaterialInstance*)allocator_alloc(lane, sizeof(EcsMaterialInstance) * rows, 16, 1);
    cols.gates = (DvGate*)allocator_alloc(lane, sizeof(DvGate) * rows, 16, 1);
    cols.names = (EntityName*)allocator_alloc(lane, sizeof(EntityName) * rows, 16, 1);
    g->count = n;
    for (u32 i = 0; i < n; ++i) dv_gates_place(r, g, track, hf, i, &cols);
    temp_end(&scope);

    // With no checkpoints nothing is spawned, but the state still becomes BUILT with a count of 0.
    if (rows) dv_gates_spawn(w, &cols, rows);
    g->state = DV_GATES_BUILT;
    // -2 matches no target, so dv_gates_system applies the lighting again on its next run.
    g->lit = -2;
    LOG_INFO("dravella", "dv_gates: % gates", fa_u32(g->count));
}

void dv_gates_release(EcsWorld* w) {
    DvGates* g = dv_gates_res<DvGates>(w, "DvGates");
    if (!g) return;
    RendererState* r = dv_gates_res<RendererState>(w, "RendererState");
    u64* meshes[4] = {&g->post_mesh, &g->start_post_mesh, &g->beam_mesh, &g->start_beam_mesh};
    for (u64* m : meshes) {
        // Handles are zeroed whether or not they were released, e.g. when no renderer is found.
        if (r && dv_gates_handle_live(*m)) renderer_release_submesh(r, *m);
        *m = 0;
    }
    if (r && dv_gates_handle_live(g->material)) renderer_release_material(r, g->material);
    g->material = 0;
    memset(g->part_materials, 0, sizeof g->part_materials);
    g->lit = -2;
    g->count = 0;
    // NONE with no pending job lets the request system queue a fresh build.
    g->state = DV_GATES_NONE;
    g->job_pending = 0;
}
