/*
 * Builds the race arena's static geometry as meshes drawn through a scatter field.
 * dv_arena_materials_load zeroes the DvArena resource, requests the material assets and creates
 * the field. dv_arena_request_system then drives `state`: in 0 it defers dv_arena_build, in 1 it
 * waits for a new world build and marks the field dirty, and in 2 it defers dv_arena_release,
 * which returns to 0. `job_pending` keeps at most one deferred call waiting. A build makes one
 * material per slot, builds each slice through a mesh builder, and places one instance per slot
 * and slice.
 */
#include "dravella/dv_arena.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_textures.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_model.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Indexed by the values dv_arena_slot_asset returns, and by bit position in the failure log.
const char* const dv_arena_material_paths[DV_ARENA_MATERIAL_ASSETS] = {
    "dravella/materials/dv_car_part_mat.kxt",
    "velkarin/environment/stone_mat.kxt",
    "velkarin/environment/road_mat.kxt",
    "velkarin/environment/bark_mat.kxt",
    "velkarin/environment/desert/road_mat.kxt",
    "velkarin/environment/desert/stone_mat.kxt",
    "velkarin/environment/ice/road_mat.kxt",
    "velkarin/environment/ice/rock_mat.kxt",
    "velkarin/environment/ice/glacial_mat.kxt",
    "velkarin/environment/ice/snow_mat.kxt",
    "velkarin/environment/jungle/road_mat.kxt",
    "velkarin/environment/jungle/rock_mat.kxt",
    "velkarin/environment/jungle/floor_mat.kxt",
    "velkarin/environment/volcanic/road_mat.kxt",
    "velkarin/environment/volcanic/rock_mat.kxt",
    "velkarin/environment/volcanic/crust_mat.kxt",
    "velkarin/environment/volcanic/shoulder_mat.kxt",
};

static const u64 kArenaPersistentReserve = KX_MB(32);
static const u64 kArenaScratchReserve = KX_MB(256);
static const u64 kArenaCommit = KX_MB(4);

// Per ECS world: the failed material assets already logged (bit per asset), so a failure is
// reported once and not every build.
struct DvArenaFailures {
    // The failure bits are reset whenever a build runs in a world with a different id.
    u32 world_id;
    u32 logged;
};
static DvArenaFailures dv_arena_failures;

template <typename T>
static T* dv_arena_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// Maps a slot to an index in dv_arena_material_paths; -1 selects the water material. Worlds above
// 6 use column 6, so world 9 slot 0 gives 1 ("velkarin/environment/stone_mat.kxt"). Any slot not
// listed gives 0.
i32 dv_arena_slot_asset(u32 world, u32 slot) {
    switch (slot) {
    case 0: {
        static const i32 k[7] = {5, 7, 11, 14, 1, 1, 1};
        return k[world < 7 ? world : 6];
    }
    case 1: {
        static const i32 k[7] = {5, 8, 11, 14, 1, 1, 1};
        return k[world < 7 ? world : 6];
    }
    case 7: {
        static const i32 k[7] = {0, 6, 12, 15, 0, -1, 0};
        return k[world < 7 ? world : 6];
    }
    case 8: {
        static const i32 k[7] = {4, 9, 10, 13, 2, 2, 2};
        return k[world < 7 ? world : 6];
    }
    // Slot 9 takes index 16 in world 3 and index 3 in every other world.
    case 9: return world == 3 ? 16 : 3;
    // Slot 11 is water (-1) in worlds 2 and 5.
    case 11: return world == 2 || world == 5 ? -1 : 0;
    default: return 0;
    }
}

u32 dv_arena_slot_casts_shadow(u32 slot) {
    // Slots 4, 5, 7, 8, 10 and 11 cast no shadow.
    return !(slot == 4 || slot == 5 || slot == 7 || slot == 8 || slot == 10 || slot == 11);
}

void dv_arena_materials_load(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvArena), alignof(DvArena), "DvArena");
    DvArena* a = (DvArena*)ecs_resource_get_or_alloc(w, id);
    // Zeroing leaves `state` 0 and `job_pending` 0, so the request system's first pass defers a
    // build.
    memset(a, 0, sizeof(*a));

    AssetSystem* assets = dv_arena_res<AssetSystem>(w, "AssetSystem");
    // Without an AssetSystem no requests are made, and the handles stay 0.
    for (u32 i = 0; assets && i < DV_ARENA_MATERIAL_ASSETS; ++i) {
        AssetLoadDesc desc = {};
        desc.path = dv_arena_material_paths[i];
        desc.type_name = "MaterialBlobAsset";
        a->material_assets[i] = asset_load(assets, desc);
    }

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The species descriptions live in thread scratch only until the field is created; the build
    // later passes its own full table.
    ScatterSpeciesDesc* species =
        (ScatterSpeciesDesc*)arena_alloc(scratch, sizeof(ScatterSpeciesDesc) * DV_ARENA_SPECIES, 16, 1);
    // Species below DV_ARENA_SLOTS get one variant column per slice; any others get one column.
    for (u32 i = 0; i < DV_ARENA_SPECIES; ++i) species[i].variant_columns = i < DV_ARENA_SLOTS ? DV_ARENA_SLICES : 1;
    ScatterFieldDesc fd = {};
    fd.endless = 0;
    fd.species = species;
    fd.species_count = DV_ARENA_SPECIES;
    fd.follow_camera = 1;
    fd.quality = -1;
    a->scatter_field = scatter_field_create(w, dv_arena_res<RendererState>(w, "RendererState"), &fd);
    temp_end(&scope);
}

void dv_arena_request_system(EcsIter* it) {
    DvArena* a = (DvArena*)it->singletons[0];
    const DvWorldLoad* load = (const DvWorldLoad*)it->singletons[1];
    ScatterState* scatter = (ScatterState*)it->singletons[2];
    if (!a || !load) return;
    // A built arena waits until the world load's build count moves away from the one it recorded;
    // it then marks the field dirty and moves to release.
    if (a->state == 1) {
        if (a->build != load->build_count && scatter) {
            scatter_field_mark_dirty(scatter, a->scatter_field);
            a->state = 2;
        }
        return;
    }
    // Build and release both clear `job_pending`, so a build that returns early is simply deferred
    // again the next frame.
    if (a->job_pending) return;
    a->job_pending = 1;
    // The callbacks ignore their argument; one zero byte is passed.
    const u8 arg = 0;
    ecs_defer_call(it->world, a->state == 2 ? dv_arena_release : dv_arena_build, &arg, 1);
}

// A material made from asset `index`; 0 when the asset is not ready or gives no material.
static u64 dv_arena_material_from_asset(RendererState* r, AssetSystem* assets, u64 asset) {
    if (!assets || !asset_is_ready(assets, asset)) return 0;
    MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
    return blob ? renderer_create_material_from_asset(r, assets, blob) : 0;
}

static void dv_arena_set_emission(RendererState* r, u64 m, u32 rgb, f32 intensity) {
    // Unpacks 0xRRGGBB into 0..1 channels. For example, 0x38BCFF gives about 0.22, 0.74 and 1.0.
    const ColorF32 c = {(f32)((rgb >> 16) & 0xFF) / 255.0f, (f32)((rgb >> 8) & 0xFF) / 255.0f,
                        (f32)(rgb & 0xFF) / 255.0f, 1.0f};
    material_set_color4(r, m, "emission_color", &c);
    material_set_float(r, m, "emission_intensity", intensity);
}

static f32 dv_arena_smoothness(u32 w, u32 i) {
    // Defaults: slot 7 gets 0.72 in world 1 and 0.86 elsewhere; other slots get 0.6 in world 1 and
    // 0.12 elsewhere. Per-world overrides follow, so world 2 slot 0 ends at 0.3.
    f32 s = i == 7 ? (w == 1 ? 0.72f : 0.86f) : (w == 1 ? 0.6f : 0.12f);
    if (w == 1) {
        if (i == 0) s = 0.12f;
        if (i == 1 || i == 7) s = 0.4f;
        if (i == 8) s = 0.04f;
    } else if (w == 2) {
        if (i == 0 || i == 1) s = 0.3f;
        if (i == 7) s = 0.16f;
    } else if (w == 3) {
        if (i == 0 || i == 1 || i == 8 || i == 9) s = 0.08f;
        if (i == 7) s = 0.22f;
    }
    return s;
}

void dv_arena_make_materials(EcsWorld* w, RendererState* r, const DvArena* a, u32 world, u64 out[DV_ARENA_SLOTS]) {
    AssetSystem* assets = dv_arena_res<AssetSystem>(w, "AssetSystem");
    // The failure log is per world, so a new world reports its failures again.
    if (dv_arena_failures.world_id != w->id) dv_arena_failures = DvArenaFailures{w->id, 0};
    for (u32 i = 0; i < DV_ARENA_SLOTS; ++i) {
        const i32 asset = dv_arena_slot_asset(world, i);
        // A water slot gets a water material with fixed extinction, scattering, refraction and
        // foam values in place of an asset.
        if (asset < 0) {
            WaterMaterialParams p;
            water_material_params_default(&p);
            p.extinction[0] = 0.9f, p.extinction[1] = 0.45f, p.extinction[2] = 0.42f;
            p.scattering[0] = 0.04f, p.scattering[1] = 0.11f, p.scattering[2] = 0.09f;
            p.max_refraction_distance = 6.0f;
            p.foam_strength = 0.25f;
            out[i] = water_material_create(r, &p);
            continue;
        }
        const u64 m = dv_arena_material_from_asset(r, assets, a->material_assets[asset]);
        if (!m) {
            // A failed asset draws with the engine's static material rather than keeping the arena
            // unbuilt; its properties are the asset's shader's and are not set.
            if (!(dv_arena_failures.logged & (1u << asset))) {
                dv_arena_failures.logged |= 1u << asset;
                const char* path = assets ? asset_get_path(assets, a->material_assets[asset]) : nullptr;
                LOG_ERROR("dravella", "arena: the material '%' failed to load; slot % draws with the static material",
                          fa_cstr(path ? path : dv_arena_material_paths[asset]), fa_u32(i));
            }
            out[i] = ecs_terrain_static_material(r);
            continue;
        }
        material_set_float(r, m, "smoothness", dv_arena_smoothness(world, i));
        material_set_float(r, m, "metallic", i == 2 ? 0.5f : 0.0f);
        // Slots 4, 5 and 10 are emissive, and their colour and intensity depend on the world.
        if (i == 4) dv_arena_set_emission(r, m, world == 6 ? 0xAC55FF : 0x38BCFF, 20000.0f);
        if (i == 5) dv_arena_set_emission(r, m, world == 3 ? 0xFF5418 : 0xFFB34F, 9000.0f);
        if (i == 10) {
            const u32 c = world == 1 ? 0x3FD0FF : world == 4 ? 0xFF8A2A : world == 5 ? 0x7CFF4A : world == 6 ? 0xB04DFF : 0xFF5A1A;
            dv_arena_set_emission(r, m, c, world == 1 ? 12000.0f : 26000.0f);
            material_set_float(r, m, "smoothness", 0.35f);
        }
        if (i == 11) material_set_float(r, m, "smoothness", world == 0 ? 0.42f : world == 1 ? 0.8f : 0.94f);
        out[i] = m;
    }
}

// Whether every asset has settled: ready, or failed (it then falls back to the static material).
static b32 dv_arena_assets_settled(EcsWorld* w, const DvArena* a) {
    // An asset in state 0, or one with no AssetSystem at all, counts as settled.
    AssetSystem* assets = dv_arena_res<AssetSystem>(w, "AssetSystem");
    for (u32 i = 0; i < DV_ARENA_MATERIAL_ASSETS; ++i) {
        const u32 s = assets ? asset_get_state(assets, a->material_assets[i]) : 0;
        if (s != 0 && s != ASSET_STATE_READY && s != ASSET_STATE_FAILED) return 0;
    }
    return 1;
}

// Texture coordinates of the stone slots: planar by the dominant normal axis, in world units.
static void dv_arena_stone_uvs(DvArenaBuild* b, u32 slot) {
    if (!b->builder.used[slot]) return;
    PgMesh* m = mesh_builder_slot(&b->builder, slot);
    const u32 w = b->world;
    // Worlds up to 3 have their normals smoothed before the projection, and their vertex colours
    // set to light grey.
    if (w <= 3) pg_mesh_smooth_normals_crease(m, 0, 0.0f);
    // Worlds 2 and 3 use 0.25 texture units per world unit; the others use 0.12 on slot 0 and 0.3
    // on slot 1.
    const f32 scale = (w == 2 || w == 3) ? 0.25f : (slot == 0 ? 0.12f : 0.3f);
    const v4 grey = {0.9f, 0.9f, 0.9f, 1.0f};
    for (u32 v = 0; v < m->positions.count; ++v) {
        // Adding the slice centre gives world positions, so the texture lines up across slice
        // seams.
        const v3 p = {m->positions.items[v].x + b->centre[0], m->positions.items[v].y + b->centre[1],
                      m->positions.items[v].z + b->centre[2]};
        const v3 n = m->normals.items[v];
        v2 uv;
        // Mostly horizontal faces project on x/z. Otherwise the dominant side axis decides: normal
        // (0.8, 0.2, 0.5) has |z| < |x| and takes (z, y).
        if (fabsf(n.y) > 0.65f) uv = v2{p.x, p.z};
        else if (fabsf(n.z) < fabsf(n.x)) uv = v2{p.z, p.y};
        else uv = v2{p.x, p.y};
        m->uvs.items[v] = v2{uv.x * scale, uv.y * scale};
        if (w <= 3 && (m->attributes & PG_MESH_ATTR_COLORS)) m->colors.items[v] = grey;
    }
}

static void dv_arena_crust_uvs(DvArenaBuild* b) {
    // Only slot 7 in world 3 gets a top-down projection, at 0.18 per world unit.
    if (b->world != 3 || !b->builder.used[7]) return;
    PgMesh* m = mesh_builder_slot(&b->builder, 7);
    for (u32 v = 0; v < m->positions.count; ++v) {
        const f32 x = m->positions.items[v].x + b->centre[0], z = m->positions.items[v].z + b->centre[2];
        m->uvs.items[v] = v2{x * 0.18f, z * 0.18f};
    }
}

void dv_arena_build_slice(DvArenaBuild* b, u32 s, Arena* scratch) {
    dv_arena_slice_centre(b, s);
    // The scratch is reset for each slice, so a slice's builder data must be finished before the
    // next slice starts, as dv_arena_build does.
    arena_reset(scratch);
    MeshBuilderDesc md = {};
    md.slot_count = DV_ARENA_SLOTS;
    md.attributes = PG_MESH_ATTR_COLORS;
    mesh_builder_begin(&b->builder, scratch, &md);
    dv_arena_build_structures(b, s);
    dv_arena_stone_uvs(b, 0);
    dv_arena_stone_uvs(b, 1);
    dv_arena_crust_uvs(b);
}

void dv_arena_build(EcsWorld* w, void* arg) {
    (void)arg;
    DvArena* a = dv_arena_res<DvArena>(w, "DvArena");
    if (!a) return;
    a->job_pending = 0;
    const DvWorldLoad* load = dv_arena_res<DvWorldLoad>(w, "DvWorldLoad");
    const DvHeightfield* hf = dv_arena_res<DvHeightfield>(w, "DvHeightfield");
    const DvWorldTextures* tex = dv_arena_res<DvWorldTextures>(w, "DvWorldTextures");
    const DvTrack* track = dv_arena_res<DvTrack>(w, "DvTrack");
    // Any missing input returns with `state` still 0; the request system retries on the next
    // frame.
    if (!load || !load->ready || !hf || !hf->ready || !tex || !tex->made || a->state != 0) return;
    // The track needs at least two points and a positive lap length; `!(x > 0)` also rejects NaN.
    if (!track || track->count < 2 || !(track->lap_length > 0.0f)) return;
    if (!dv_arena_assets_settled(w, a)) return;
    RendererState* r = dv_arena_res<RendererState>(w, "RendererState");
    ScatterState* scatter = dv_arena_res<ScatterState>(w, "ScatterState");
    if (!r || !scatter) return;

    const DvCircuits* circuits = dv_arena_res<DvCircuits>(w, "DvCircuits");
    // Circuits above 6, or none at all, build world 0.
    const u32 world = circuits && circuits->current < 7 ? circuits->current : 0;
    dv_arena_make_materials(w, r, a, world, a->materials);

    Arena* persistent = arena_create_tagged(kArenaPersistentReserve, kArenaCommit, __FILE__, __LINE__);
    Arena* scratch = arena_create_tagged(kArenaScratchReserve, kArenaCommit, __FILE__, __LINE__);
    KX_ASSERTF(persistent && scratch, "assert triggered: dv_arena_build: the build arenas could not be reserved%",
               fa_cstr(""));
    Allocator pa;
    allocator_from_arena(&pa, persistent);

    DvArenaBuild* b = (DvArenaBuild*)allocator_alloc(&pa, sizeof(DvArenaBuild), 16, 1);
    dv_arena_build_init(b, &pa, track, hf, world);
    dv_arena_build_meshes(b, persistent);

    ScatterSpeciesDesc* species = (ScatterSpeciesDesc*)allocator_alloc(&pa, sizeof(ScatterSpeciesDesc) * DV_ARENA_SPECIES, 16, 1);
    ScatterMeshList* tables = (ScatterMeshList*)allocator_alloc(
        &pa, sizeof(ScatterMeshList) * (DV_ARENA_SLOTS * DV_ARENA_SLICES + 1), 16, 1);
    for (u32 k = 0; k < DV_ARENA_SPECIES; ++k) {
        species[k].variant_columns = k < DV_ARENA_SLOTS ? DV_ARENA_SLICES : 1;
        species[k].meshes = tables + k * DV_ARENA_SLICES;
    }

    a->mesh_count = 0;
    a->triangle_count = 0;
    for (u32 s = 0; s < DV_ARENA_SLICES; ++s) {
        dv_arena_build_slice(b, s, scratch);

        MeshBuilderFinishDesc fd = {};
        fd.renderer = r;
        fd.allocator = &pa;
        MeshBuilderResult res;
        mesh_builder_finish(&res, &b->builder, &fd);
        for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) {
            const MeshBuilderSlotResult* sr = &res.slots[k];
            // Slots with no submeshes in a slice get an empty list with a null array.
            ScatterSubmesh* subs = sr->submesh_count
                                       ? (ScatterSubmesh*)allocator_alloc(&pa, sizeof(ScatterSubmesh) * sr->submesh_count, 16, 1)
                                       : nullptr;
            for (u32 m = 0; m < sr->submesh_count; ++m) {
                // a->meshes keeps every submesh handle so that release can free them; going past
                // DV_ARENA_MAX_MESHES asserts.
                KX_ASSERTF(a->mesh_count < DV_ARENA_MAX_MESHES, "assert triggered %",
                           fa_cstr("a->mesh_count<ARRAY_SIZE(a->meshes)"));
                a->meshes[a->mesh_count++] = sr->submeshes[m];
                subs[m].submesh = sr->submeshes[m];
                subs[m].material = a->materials[k];
                subs[m].casts_shadow = dv_arena_slot_casts_shadow(k);
                subs[m].instance_flags = 1;
            }
            tables[k * DV_ARENA_SLICES + s] = ScatterMeshList{subs, sr->submesh_count};
            // One placement per slot and slice, at the slice centre with identity rotation and
            // unit scale; `variant_column` picks that slice's list.
            ScatterPlacement* p = dv_arena_push_placement(b);
            p->species = k;
            p->position[0] = b->centre[0], p->position[1] = b->centre[1], p->position[2] = b->centre[2];
            p->rotation[3] = 1.0f;
            p->scale[0] = p->scale[1] = p->scale[2] = 1.0f;
            p->variant_column = s;
            a->triangle_count += sr->triangle_count;
        }
    }
    // Every placement besides the one per slot and slice pushed above is counted as a collider.
    a->collider_count = b->placement_count - DV_ARENA_SLOTS * DV_ARENA_SLICES;
    scatter_field_build(w, r, a->scatter_field, species, b->placements, b->placement_count);
    // Records the track's build counter; the request system compares it later to decide on a
    // rebuild.
    a->build = track->build;
    a->state = 1;
    LOG_INFO("dravella", "arena: biome % / % meshes / % triangles / % colliders", fa_u32(world), fa_u32(a->mesh_count),
             fa_u32(a->triangle_count), fa_u32(a->collider_count));
    // Both build arenas are destroyed once the field is built.
    arena_destroy(scratch);
    arena_destroy(persistent);
}

void dv_arena_release(EcsWorld* w, void* arg) {
    (void)arg;
    DvArena* a = dv_arena_res<DvArena>(w, "DvArena");
    if (!a) return;
    RendererState* r = dv_arena_res<RendererState>(w, "RendererState");
    if (r) {
        // Handles are released only when a renderer exists; the records are zeroed either way.
        for (u32 i = 0; i < a->mesh_count; ++i) renderer_release_submesh(r, a->meshes[i]);
        for (u32 i = 0; i < DV_ARENA_SLOTS; ++i) {
            if (a->materials[i]) renderer_release_material(r, a->materials[i]);
        }
    }
    memset(a->materials, 0, sizeof(a->materials));
    memset(a->meshes, 0, sizeof(a->meshes));
    a->mesh_count = 0;
    a->triangle_count = 0;
    a->collider_count = 0;
    a->job_pending = 0;
    // `state` 0 with `job_pending` cleared lets the request system defer a fresh build.
    a->state = 0;
}
