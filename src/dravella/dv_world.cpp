/*
 * Builds the race world from the track entity's track and terrain configs as a staged pipeline
 * that spans several frames. dv_world_init sets up the arenas, material loads, renderer feature,
 * shared resources and config components, and must run before the other functions here. The config
 * system bumps a request serial whenever the configs change. dv_world_update, on the main thread,
 * then tears down the last build, builds the track and starts the terrain generator at stage 1.
 * dv_world_schedule enqueues the lane-split work systems for stages 1 to 3, each followed by the
 * stage system that advances `DvWorldLoad.stage` by one. From stage 4, update builds the meshes,
 * the ready system waits for the terrain and marks the world ready at stage 6, and update then
 * drops the build arena.
 */
#include "dravella/dv_world.h"

#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_setpiece.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world_mesh.h"
#include "dravella/dv_world_terrain.h"
#include "dravella/dv_world_textures.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Elements of a plateau outline: (x, z) pairs. Primitive element descriptors are never registered.
static const TypeDesc kDvVec2Type = {"v2", 8, 4, 0, 1, nullptr, reflect_name_hash("v2"), nullptr};

// Reflection description of a plateau: four scalar fields plus `polygon`, a dynamic array of (x,
// z) elements described by kDvVec2Type.
static const FieldDesc kDvTerrainPlateauFields[] = {
    REFLECT_FIELD(DvTerrainPlateau, height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, apron, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, cliff, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, top_noise, FIELD_KIND_F32),
    reflect_dynamic_array(reflect_elements(REFLECT_FIELD(DvTerrainPlateau, polygon, FIELD_KIND_ARRAY), &kDvVec2Type,
                                           FIELD_KIND_VEC2, 0, 0)),
};
// Run-time arrays are 32 bytes on every target and cook as relative blob arrays, so the terrain
// records cook into the track prefab's scene.
REFLECT_TYPE(DvTerrainPlateau, kDvTerrainPlateauFields);

// Reflection description of a butte: a circular footprint at (x, z) with its radius, height, apron
// and cliff, all f32.
static const FieldDesc kDvTerrainButteFields[] = {
    REFLECT_FIELD(DvTerrainButte, x, FIELD_KIND_F32),      REFLECT_FIELD(DvTerrainButte, z, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainButte, radius, FIELD_KIND_F32), REFLECT_FIELD(DvTerrainButte, height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainButte, apron, FIELD_KIND_F32),  REFLECT_FIELD(DvTerrainButte, cliff, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTerrainButte, kDvTerrainButteFields);

// Reflection description of the whole terrain config: the scalars, the plateau and butte arrays as
// struct arrays, and the far-mesa and backdrop settings.
static const FieldDesc kDvTerrainConfigFields[] = {
    REFLECT_FIELD(DvTerrainConfig, seed, FIELD_KIND_U32),
    REFLECT_FIELD(DvTerrainConfig, size, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, cell, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, center_x, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, center_z, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, band, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, floor_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, dunes_amplitude, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, dunes_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, warp_amplitude, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, warp_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_step, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_sharpness, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_strength, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, rock_detail, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, floor_noise, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, section_gap, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, section_blend, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, shoulder, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, crown, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_offset, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_width, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, ledge, FIELD_KIND_F32),
    REFLECT_DYN_ARRAY(DvTerrainConfig, plateaus, DvTerrainPlateau, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(DvTerrainConfig, buttes, DvTerrainButte, FIELD_KIND_STRUCT),
    REFLECT_FIELD(DvTerrainConfig, far_mesas, FIELD_KIND_B32),
    REFLECT_FIELD(DvTerrainConfig, far_inner_radius, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_threshold, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, backdrop_extent, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, backdrop_cell, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTerrainConfig, kDvTerrainConfigFields);

// A private copy of `count` elements of `src` from `a`, owned by no one.
static DynArray dv_world_array_copy(const DynArray* src, u32 elem_size, Allocator* a) {
    // A null or empty source yields an all-zero record and allocates nothing.
    DynArray d = {};
    if (!src->data || src->count == 0) return d;
    // The copy's `allocator` field stays zero from the initialiser, so dv_world_array_release
    // never frees it. Its storage goes with the arena behind `a`, for example the world arena that
    // dv_world_teardown resets.
    d.data = allocator_alloc(a, (u64)src->count * elem_size, 16, 0);
    memcpy(d.data, src->data, (u64)src->count * elem_size);
    d.capacity = src->count;
    d.count = src->count;
    return d;
}

void dv_terrain_config_copy(DvTerrainConfig* dst, const DvTerrainConfig* src, Allocator* a) {
    *dst = *src;
    dst->plateaus = dv_world_array_copy(&src->plateaus, sizeof(DvTerrainPlateau), a);
    dst->buttes = dv_world_array_copy(&src->buttes, sizeof(DvTerrainButte), a);
    // At this point each plateau's `polygon` still points into the source's storage because the
    // plateau records were copied as bytes. The loop replaces them one by one.
    DvTerrainPlateau* plateaus = (DvTerrainPlateau*)dst->plateaus.data;
    for (u32 i = 0; i < dst->plateaus.count; ++i)
        plateaus[i].polygon = dv_world_array_copy(&plateaus[i].polygon, sizeof(v2), a);
}

// Frees an array's storage when the component's allocator owns it, then clears the record.
static void dv_world_array_release(DynArray* d, Allocator* owner) {
    // Storage is freed only when the array records `owner` as its allocator. Arrays from any other
    // allocator, including copies whose allocator is null, are only cleared.
    if (d->data && owner && d->allocator == owner) allocator_free(owner, d->data);
    memset(d, 0, sizeof(*d));
}

// Destructor for DvTerrainConfig rows. Each plateau's polygon is released before the plateau array
// itself, because the polygon records live inside that array's storage.
void dv_terrain_config_free(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world) {
    (void)world;
    Allocator* owner = info ? info->allocator : nullptr;
    DvTerrainConfig* configs = (DvTerrainConfig*)rows;
    for (u32 r = 0; r < count; ++r) {
        DvTerrainConfig* c = &configs[r];
        DvTerrainPlateau* plateaus = (DvTerrainPlateau*)c->plateaus.data;
        // The `plateaus &&` test lets a config with no plateau storage skip the loop.
        for (u32 i = 0; plateaus && i < c->plateaus.count; ++i) dv_world_array_release(&plateaus[i].polygon, owner);
        dv_world_array_release(&c->plateaus, owner);
        dv_world_array_release(&c->buttes, owner);
    }
}

// Reservation of the configuration components' heap: control points, sections, plateaus and
// buttes of one track prefab, with room for the editor's copies.
static const u64 kDvConfigAllocatorReserve = KX_MB(16);

// The world arena (the track, the configuration copy, the heightfield grids) and one build's arena
// (the generator's work grids and noise buffers).
static const u64 kDvWorldArenaReserve = KX_MB(64);
// Each build creates its own build arena of this reservation, and stage 6 destroys it.
static const u64 kDvBuildArenaReserve = KX_MB(128);
// Both arenas start with 1 MB committed within their reservations.
static const u64 kDvArenaCommit = KX_MB(1);

// Per world: the failed material assets already logged (bit per asset).
struct DvWorldFailures {
    // The world this record belongs to; when another world id is seen, the record is reset.
    u32 world_id;
    // Bit i is set once material i has been logged as failed, so each failure is logged once per
    // world.
    u32 logged;
};
// A single record for the process, tied to one world at a time through `world_id`.
static DvWorldFailures dv_world_failures;

void dv_world_init(EcsWorld* w) {
    RendererState* r = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // The world arena lives as long as the state resource. dv_world_teardown only resets it
    // between builds, which keeps its reservation.
    Arena* world_arena = arena_create_tagged(kDvWorldArenaReserve, kDvArenaCommit, __FILE__, __LINE__);
    KX_ASSERTF(world_arena != nullptr, "assert triggered: dv_world_init: the world arena could not be reserved%", fa_cstr(""));
    ecs_terrain_init(w);

    u64 material_assets[DV_WORLD_MATERIAL_COUNT] = {};
    // Without an asset system every handle stays 0. dv_world_materials_settled then logs each
    // material once as failed and lets the build go on.
    for (u32 i = 0; assets && i < DV_WORLD_MATERIAL_COUNT; ++i) {
        AssetLoadDesc desc = {};
        desc.path = dv_world_material_paths[i];
        desc.type_name = "MaterialBlobAsset";
        material_assets[i] = asset_load(assets, desc);
    }

    RendererFeatureHandle feature = 0;
    u8 uniforms[DV_WORLD_UNIFORM_BYTES];
    // The uniforms are filled from preset 0 and copied into the state below, so the state matches
    // what the renderer was given.
    dv_world_uniforms_default(uniforms, 0);
    // Without a renderer, `feature` stays 0 and no uniforms are registered.
    if (r) {
        RendererFeatureDesc desc = {};
        desc.name = "dv_world";
        feature = renderer_add_feature(r, &desc);
        renderer_set_uniforms_entry(r, feature, "_DvWorld", uniforms, DV_WORLD_UNIFORM_BYTES);
    }

    // Each resource is ensured and then zeroed, so calling init again clears whatever a previous
    // run left.
    i32 track = ecs_resource_ensure(w, sizeof(DvTrack), alignof(DvTrack), "DvTrack");
    memset(ecs_resource_get_or_alloc(w, track), 0, sizeof(DvTrack));
    i32 heightfield = ecs_resource_ensure(w, DV_HEIGHTFIELD_SIZE, 8, "DvHeightfield");
    memset(ecs_resource_get_or_alloc(w, heightfield), 0, DV_HEIGHTFIELD_SIZE);
    i32 gen = ecs_resource_ensure(w, DV_TERRAIN_GEN_SIZE, 8, "DvTerrainGen");
    memset(ecs_resource_get_or_alloc(w, gen), 0, DV_TERRAIN_GEN_SIZE);
    i32 textures = ecs_resource_ensure(w, DV_WORLD_TEXTURES_SIZE, 4, "DvWorldTextures");
    memset(ecs_resource_get_or_alloc(w, textures), 0, DV_WORLD_TEXTURES_SIZE);

    i32 load_id = ecs_resource_ensure(w, sizeof(DvWorldLoad), alignof(DvWorldLoad), "DvWorldLoad");
    DvWorldLoad* load = (DvWorldLoad*)ecs_resource_get_or_alloc(w, load_id);
    memset(load, 0, sizeof(*load));
    // Stage 0 shows progress 0.05 with "Laying out the stage".
    dv_world_set_stage(load, 0);

    i32 state_id = ecs_resource_ensure(w, sizeof(DvWorldState), alignof(DvWorldState), "DvWorldState");
    DvWorldState* state = (DvWorldState*)ecs_resource_get_or_alloc(w, state_id);
    memset(state, 0, sizeof(*state));
    state->world_arena = world_arena;
    allocator_from_arena(&state->world_allocator, world_arena);
    memcpy(state->material_assets, material_assets, sizeof(material_assets));
    state->feature = feature;
    memcpy(state->uniforms, uniforms, sizeof(uniforms));
    state->uniform_preset = 0;
    state->uniform_world = 0;
    state->debug_lighting = -1;
    // The configuration heap belongs to the state resource, with a 16 MB reservation.
    ecs_owned_allocator(&state->config_allocator, w, (u32)state_id, kDvConfigAllocatorReserve);

    EcsComponentId track_config = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
    EcsComponentId terrain_config = ECS_COMPONENT_REGISTER(w, DvTerrainConfig);
    // Both config components allocate from this heap. This is the `owner` that
    // dv_terrain_config_free compares each array's allocator against.
    ecs_component_set_allocator(w, track_config, &state->config_allocator);
    ecs_component_set_allocator(w, terrain_config, &state->config_allocator);
    ecs_component_set_dtor(w, track_config, dv_track_config_dtor);
    ecs_component_set_dtor(w, terrain_config, dv_terrain_config_free);
    // Starts the failure log afresh for this world.
    dv_world_failures = DvWorldFailures{w->id, 0};
}

struct DvWorldStageRow {
    f32 progress;
    const char* message;
};
// Loading progress and message for each stage. Stages 1 and 2 share the canyon message and differ
// only in progress.
static const DvWorldStageRow kDvWorldStages[7] = {
    {0.05f, "Laying out the stage"},   {0.15f, "Carving the canyon"},      {0.3f, "Carving the canyon"},
    {0.5f, "Raising distant mesas"},   {0.65f, "Building terrain meshes"}, {0.75f, "Baking light and shadow"},
    {0.9f, "Painting the sky"},
};

void dv_world_set_stage(DvWorldLoad* load, u32 stage) {
    // Any stage above 5 uses the last row. Stage 6 and, for example, stage 9 both show 0.9 and
    // "Painting the sky".
    const DvWorldStageRow* row = &kDvWorldStages[stage > 5 ? 6 : stage];
    load->stage = stage;
    load->progress = row->progress;
    load->message = row->message;
}

template <typename T>
static T* dv_world_res(EcsWorld* w, const char* name) {
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

// Everything of the last build goes: the mesh entities (before the generator their rows read),
// the materials, the road distance texture, both arenas' contents, the heightfield and the
// generator. The noise and band textures stay.
static void dv_world_teardown(EcsWorld* w, DvWorldState* state) {
    // Deleting the mesh entities before the generator is zeroed below keeps the order the comment
    // above asks for.
    if (state->backdrop_entity) ecs_entity_delete(w, state->backdrop_entity);
    if (state->terrain_entity) ecs_entity_delete(w, state->terrain_entity);
    // The ready entity is only forgotten here, not deleted.
    state->backdrop_entity = state->terrain_entity = state->terrain_ready_entity = 0;

    RendererState* r = dv_world_res<RendererState>(w, "RendererState");
    if (r && state->terrain_material) renderer_release_material(r, state->terrain_material);
    if (r && state->backdrop_material) renderer_release_material(r, state->backdrop_material);
    state->terrain_material = state->backdrop_material = 0;

    DvWorldTextures* tex = dv_world_res<DvWorldTextures>(w, "DvWorldTextures");
    // A nonzero `gen` marks a texture that exists. The record is zeroed afterwards, so a second
    // teardown does not destroy it again.
    if (tex->road_dist.gen != 0) gpu_destroy_texture(tex->road_dist);
    tex->road_dist = GpuTexture{};

    // The build arena is destroyed because the next build creates a fresh one. The world arena is
    // only reset, so everything allocated from `world_allocator` (the track and the config copy)
    // becomes invalid here.
    if (state->build_arena) arena_destroy(state->build_arena);
    state->build_arena = nullptr;
    memset(&state->build_allocator, 0, sizeof(state->build_allocator));
    arena_reset(state->world_arena);

    memset(dv_world_res<DvHeightfield>(w, "DvHeightfield"), 0, sizeof(DvHeightfield));
    memset(dv_world_res<DvTerrainGen>(w, "DvTerrainGen"), 0, sizeof(DvTerrainGen));
}

static void dv_world_build(EcsWorld* w, DvWorldState* state, DvWorldLoad* load) {
    // The serial is recorded before the checks. A build refused for a missing or invalid config is
    // therefore not retried every frame for the same request, and the world keeps its last build.
    state->built_serial = load->request_serial;
    const DvTrackConfig* track_cfg =
        load->track_entity ? (const DvTrackConfig*)ecs_get(w, load->track_entity, ECS_COMPONENT_REGISTER(w, DvTrackConfig)) : nullptr;
    const DvTerrainConfig* terrain_cfg =
        load->track_entity ? (const DvTerrainConfig*)ecs_get(w, load->track_entity, ECS_COMPONENT_REGISTER(w, DvTerrainConfig))
                           : nullptr;
    // The entity may lack either component, or no track entity may have been set at all.
    if (!track_cfg || !terrain_cfg) {
        LOG_WARN("dravella", "world: the track entity has no track or terrain config; the world keeps its last build%", fa_cstr(""));
        return;
    }
    // Validation runs before teardown, so a rejected config leaves the previous world intact.
    if (!dv_track_config_validate(track_cfg, terrain_cfg)) return;

    // Teardown runs only after both checks have passed.
    dv_world_teardown(w, state);
    state->build_arena = arena_create_tagged(kDvBuildArenaReserve, kDvArenaCommit, __FILE__, __LINE__);
    KX_ASSERTF(state->build_arena != nullptr, "assert triggered: dv_world_build: the build arena could not be reserved%", fa_cstr(""));
    allocator_from_arena(&state->build_allocator, state->build_arena);

    // The generator works from a private copy of the terrain config in the world arena, so later
    // edits to the component do not reach this build.
    DvTerrainConfig* config = (DvTerrainConfig*)allocator_alloc(&state->world_allocator, sizeof(DvTerrainConfig), 16, 1);
    dv_terrain_config_copy(config, terrain_cfg, &state->world_allocator);

    const DvCircuits* circuits = dv_world_res<DvCircuits>(w, "DvCircuits");
    // The track is built in a local copy and written to the DvTrack resource only after the
    // generator is initialised. Until then the resource keeps its old contents.
    DvTrack local;
    memset(&local, 0, sizeof(local));
    dv_track_build(&local, track_cfg, &state->world_allocator);
    // Set pieces are placed for the current circuit, or for circuit 0 when there is no DvCircuits
    // resource.
    dv_setpiece_place(&local, circuits ? circuits->current : 0);

    // Builds are numbered from 1 and the track carries its number. For example, the third accepted
    // build has `build` 3.
    load->build_count += 1;
    local.build = load->build_count;
    local.seed = config->seed;
    LOG_INFO("dravella", "world: track '%' % m, % samples, % checkpoints (build %)", fa_cstr(local.config.name.value),
             fa_f32(local.lap_length), fa_u32(local.count), fa_u32(local.checkpoint_count), fa_u32(load->build_count));

    DvWorldTextures* tex = dv_world_res<DvWorldTextures>(w, "DvWorldTextures");
    DvTerrainGen* gen = dv_world_res<DvTerrainGen>(w, "DvTerrainGen");
    DvHeightfield* hf = dv_world_res<DvHeightfield>(w, "DvHeightfield");
    DvTrack* track = dv_world_res<DvTrack>(w, "DvTrack");
    // The last argument asks for the noise and band textures only while `tex->made` is unset.
    // Later builds reuse them, matching the teardown, which keeps those textures, and the
    // schedule's noise systems run only when `make_textures` is set.
    dv_terrain_gen_init(gen, &local, config, hf, &state->world_allocator, &state->build_allocator, tex->made ? 0u : 1u);
    *track = local;
    // Clearing `ready` and entering stage 1 makes the schedule enqueue the stamp system on the
    // next schedule call.
    load->ready = 0;
    dv_world_set_stage(load, 1);
}

// Whether every material asset has settled (ready or failed); each failed one is logged once.
static b32 dv_world_materials_settled(EcsWorld* w, const DvWorldState* state) {
    AssetSystem* assets = dv_world_res<AssetSystem>(w, "AssetSystem");
    // A change of world starts the failure log over.
    if (dv_world_failures.world_id != w->id) dv_world_failures = DvWorldFailures{w->id, 0};
    for (u32 i = 0; i < DV_WORLD_MATERIAL_COUNT; ++i) {
        // With no asset system the state reads 0, which is treated like a failure below.
        const u32 s = assets ? asset_get_state(assets, state->material_assets[i]) : 0;
        if (s == ASSET_STATE_READY) continue;
        // A material that is still loading holds stage 4 back. Ready ones pass, and failed ones,
        // along with state 0, count as settled.
        if (s != 0 && s != ASSET_STATE_FAILED) return 0;
        if (!(dv_world_failures.logged & (1u << i))) {
            dv_world_failures.logged |= 1u << i;
            LOG_ERROR("dravella", "world: the terrain material '%' failed to load; the world builds without it",
                      fa_cstr(dv_world_material_paths[i]));
        }
    }
    return 1;
}

void dv_world_update(EcsWorld* w) {
    KX_ASSERTF(is_main_thread(), "assert triggered: dv_world_update: is_main_thread()%", fa_cstr(""));
    // The resources are looked up each call, and update does nothing until dv_world_init has made
    // them.
    DvWorldLoad* load = dv_world_res<DvWorldLoad>(w, "DvWorldLoad");
    DvWorldState* state = dv_world_res<DvWorldState>(w, "DvWorldState");
    if (!load || !state) return;
    // Two-step forced rebuild. Setting `rebuild` to 1 makes this call store 2. The next call reads
    // 2, stores 0 and builds regardless of `hold` and the serial. Any other value is cleared to 0.
    const u32 rebuild = load->rebuild;
    load->rebuild = rebuild == 1 ? 2u : 0u;
    // A new request serial builds only while `hold` is 0. A held request waits, since
    // `built_serial` stays behind.
    if (rebuild == 2 || (state->built_serial != load->request_serial && load->hold == 0)) dv_world_build(w, state, load);
    // The stage system moves the world from 3 to 4. Meshes are built on the main thread only once
    // every material has settled, and stage 5 then waits for dv_world_ready_system.
    if (load->stage == 4 && dv_world_materials_settled(w, state)) {
        dv_world_build_meshes(w, state);
        dv_world_set_stage(load, 5);
    }
    // At stage 6 the generator's work memory is released. Nulling `build_arena` makes this happen
    // once per build.
    if (load->stage == 6 && state->build_arena) {
        arena_destroy(state->build_arena);
        state->build_arena = nullptr;
        memset(&state->build_allocator, 0, sizeof(state->build_allocator));
        memset(dv_world_res<DvTerrainGen>(w, "DvTerrainGen"), 0, sizeof(DvTerrainGen));
    }
}

// ---------------------------------------------------------------------------------------------
// Systems

void dv_world_config_system(EcsIter* it) {
    // The only singleton term here is DvWorldLoad, so it is singletons[0].
    DvWorldLoad* load = (DvWorldLoad*)it->singletons[0];
    // Entities match only when they carry both config components. The serial moves only on a frame
    // where the matched rows changed.
    if (it->count == 0 || !ecs_iter_changed(it)) return;
    load->request_serial += 1;
    // With several matching entities, the first one in iteration order becomes the track entity.
    load->track_entity = it->entities[0];
}

// This lane's share [begin, end) of count items.
static void dv_world_share(const EcsIter* it, u32 count, u32* begin, u32* end) {
    // A lane count of 0 is treated as one lane, which then takes the whole range.
    const u32 lanes = it->lane_count ? it->lane_count : 1;
    // lane_range packs the share into one u64: begin in the low 32 bits, end in the high 32 bits.
    const u64 r = lane_range(it->task_index, lanes, count);
    *begin = (u32)r;
    *end = (u32)(r >> 32);
}

// Every lane claims blocks of rows until none is left; the build step's dv_terrain_gen_init started
// the pass.
void dv_world_stamp_system(EcsIter* it) {
    const DvTrack* track = (const DvTrack*)it->singletons[0];
    DvTerrainGen* gen = (DvTerrainGen*)it->singletons[1];
    DvHeightfield* hf = (DvHeightfield*)it->singletons[2];
    dv_route_stamp_lane(gen, track, hf);
}

void dv_world_road_system(EcsIter* it) {
    DvTerrainGen* gen = (DvTerrainGen*)it->singletons[0];
    DvHeightfield* hf = (DvHeightfield*)it->singletons[1];
    u32 begin, end;
    // The heightfield's rows, `dimension` of them, are split across the lanes.
    dv_world_share(it, hf->dimension, &begin, &end);
    dv_road_field_rows(gen, hf, begin, end);
}

void dv_world_noise3d_system(EcsIter* it) {
    DvTerrainGen* gen = (DvTerrainGen*)it->singletons[0];
    u32 begin, end;
    dv_world_share(it, DV_NOISE3D_SIZE, &begin, &end);
    // Slices of the 3D noise are split across the lanes, and the lane's index is passed along with
    // its range.
    dv_noise3d_slices(gen, begin, end, it->task_index);
}

void dv_world_noise2d_system(EcsIter* it) {
    DvTerrainGen* gen = (DvTerrainGen*)it->singletons[0];
    u32 begin, end;
    dv_world_share(it, DV_NOISE2D_SIZE, &begin, &end);
    dv_noise2d_rows(gen, begin, end, it->task_index);
}

void dv_world_pack_system(EcsIter* it) {
    DvTerrainGen* gen = (DvTerrainGen*)it->singletons[0];
    u32 begin, end;
    dv_world_share(it, DV_NOISE3D_TEXELS, &begin, &end);
    // The 3D texels (flag 1) and the 2D texels (flag 0) are each split across the lanes on their
    // own.
    dv_noise_pack(gen, 1, begin, end);
    dv_world_share(it, DV_NOISE2D_TEXELS, &begin, &end);
    dv_noise_pack(gen, 0, begin, end);
}

void dv_world_stage_system(EcsIter* it) {
    // DvWorldLoad is singletons[1] because kStageTerms lists DvTerrainGen first. The schedule runs
    // this only at stages 1 to 3, so each run moves 1 to 2, 2 to 3 or 3 to 4.
    DvWorldLoad* load = (DvWorldLoad*)it->singletons[1];
    dv_world_set_stage(load, load->stage + 1);
}

void dv_world_ready_system(EcsIter* it) {
    DvWorldState* state = (DvWorldState*)it->singletons[0];
    DvHeightfield* hf = (DvHeightfield*)it->singletons[1];
    DvWorldLoad* load = (DvWorldLoad*)it->singletons[2];
    // Runs every frame but acts only at stage 5, after the meshes are built.
    if (load->stage != 5) return;
    EcsWorld* w = it->world;
    const TerrainHeightfield* view = ecs_terrain_heightfield(w, state->terrain_entity);
    // Until the terrain's heightfield view exists and the backdrop is ready, it returns and tries
    // again next frame.
    if (!view || !ecs_terrain_is_ready(w, state->backdrop_entity)) return;
    // The view is copied into the shared heightfield before `ready` is set, so readers that see
    // the flag also see the terrain.
    hf->terrain = *view;
    hf->ready = 1;
    state->terrain_ready_entity = ecs_terrain_ready_entity(w, state->terrain_entity);
    dv_world_set_stage(load, 6);
    load->ready = 1;
    LOG_INFO("dravella", "world: terrain built and collidable%", fa_cstr(""));
}

// Short aliases used only by the term tables below and undefined right after them.
#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// Both config terms are required, which is what makes `it->count` zero unless an entity carries
// both components.
static const EcsTerm kConfigTerms[] = {ECS_TERM(DvTrackConfig, R, ECS_TERM_REQUIRED), ECS_TERM(DvTerrainConfig, R, ECS_TERM_REQUIRED),
                                       S("DvWorldLoad", RW)};
static const EcsTerm kStampTerms[] = {S("DvTrack", R), S("DvTerrainGen", RW), S("DvHeightfield", RW)};
static const EcsTerm kRoadTerms[] = {S("DvTerrainGen", RW), S("DvHeightfield", RW)};
static const EcsTerm kNoiseTerms[] = {S("DvTerrainGen", RW)};
static const EcsTerm kStageTerms[] = {S("DvTerrainGen", R), S("DvWorldLoad", RW)};
// The term order fixes the singleton indices the bodies use: state 0, heightfield 1, load 2.
static const EcsTerm kReadyTerms[] = {S("DvWorldState", RW), S("DvHeightfield", RW), S("DvWorldLoad", RW)};
static const EcsTerm kConsolidateTerms[] = {ECS_TERM(DvDevSwitches, R, ECS_TERM_REQUIRED), S("DvFlow", R), S("DvWorldState", RW),
                                            S("RendererState", RW), S("DvCircuits", R)};
#undef R
#undef RW
#undef S

// Indexes both kDvWorldSystems and DvWorldRegistry.index, so its order must match the table's.
enum DvWorldSystemId : u32 {
    DV_WORLD_SYS_CONFIG,
    DV_WORLD_SYS_STAMP,
    DV_WORLD_SYS_ROAD,
    DV_WORLD_SYS_NOISE3D,
    DV_WORLD_SYS_NOISE2D,
    DV_WORLD_SYS_PACK,
    DV_WORLD_SYS_STAGE,
    DV_WORLD_SYS_READY,
    DV_WORLD_SYS_CONSOLIDATE,
    DV_WORLD_SYS_COUNT,
};

struct DvWorldSystemDesc {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 term_count;
    // In the table, 0 marks the bodies that split their work by lane (stamp, road, noise, pack)
    // and 1 the others.
    i32 mode;
    const char* name;
};
// The system's name is the stringified function name.
#define DV_WORLD_SYSTEM(fn, terms, mode) {fn, terms, (i32)KX_ARRAY_COUNT(terms), mode, #fn}
static const DvWorldSystemDesc kDvWorldSystems[DV_WORLD_SYS_COUNT] = {
    DV_WORLD_SYSTEM(dv_world_config_system, kConfigTerms, 1),
    DV_WORLD_SYSTEM(dv_world_stamp_system, kStampTerms, 0),
    DV_WORLD_SYSTEM(dv_world_road_system, kRoadTerms, 0),
    DV_WORLD_SYSTEM(dv_world_noise3d_system, kNoiseTerms, 0),
    DV_WORLD_SYSTEM(dv_world_noise2d_system, kNoiseTerms, 0),
    DV_WORLD_SYSTEM(dv_world_pack_system, kNoiseTerms, 0),
    DV_WORLD_SYSTEM(dv_world_stage_system, kStageTerms, 1),
    DV_WORLD_SYSTEM(dv_world_ready_system, kReadyTerms, 1),
    DV_WORLD_SYSTEM(dv_world_consolidate_system, kConsolidateTerms, 1),
};
#undef DV_WORLD_SYSTEM

// The system indices and resource handles, cached for the world whose id is in `world_id`.
struct DvWorldRegistry {
    u32 world_id;
    u32 index[DV_WORLD_SYS_COUNT];
    i32 load, gen;
};
static DvWorldRegistry dv_world_registry;

void dv_world_schedule(EcsWorld* w) {
    // Registration and the stage-dependent enqueues happen only on the main thread. Every caller
    // registers the terrain systems.
    if (is_main_thread()) {
        DvWorldRegistry* reg = &dv_world_registry;
        // Systems are registered once per world, and a new world id registers them again.
        if (reg->world_id != w->id) {
            for (u32 i = 0; i < DV_WORLD_SYS_COUNT; ++i) {
                const DvWorldSystemDesc* s = &kDvWorldSystems[i];
                reg->index[i] = ecs_system_register(w, s->body, s->terms, s->term_count, s->mode, 0, s->name)->index;
            }
            reg->load = ecs_resource_find(w, "DvWorldLoad");
            reg->gen = ecs_resource_find(w, "DvTerrainGen");
            reg->world_id = w->id;
        }
        const DvWorldLoad* load = (const DvWorldLoad*)ecs_resource_get(w, reg->load);
        const DvTerrainGen* gen = (const DvTerrainGen*)ecs_resource_get(w, reg->gen);
        // With no DvWorldLoad the stage reads 0, and only the config system is enqueued from this
        // block.
        const u32 stage = load ? load->stage : 0;
        const b32 textures = gen && gen->make_textures;
        // The config system is enqueued every frame, so a config change is noticed at any stage.
        ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_CONFIG]);
        // Each work system is enqueued only in its own stage. For example, at stage 2 the road
        // system is enqueued, plus both noise systems when textures are being made.
        if (stage == 1) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_STAMP]);
        if (stage == 2) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_ROAD]);
        if (stage == 2 && textures) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_NOISE3D]);
        if (stage == 2 && textures) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_NOISE2D]);
        // Packing runs at stage 3 only when the generator makes textures. Otherwise stage 3 just
        // advances.
        if (stage == 3 && textures) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_PACK]);
        // The stage system follows each work stage's systems in the queue and moves the stage on
        // by one.
        if (stage >= 1 && stage <= 3) ecs_system_enqueue(w, reg->index[DV_WORLD_SYS_STAGE]);
    }
    // The terrain systems are enqueued between the pipeline's stage systems and the ready and
    // consolidate systems.
    ecs_terrain_register_systems(w);
    if (is_main_thread()) {
        // Ready and consolidate are enqueued every frame, and the ready system checks for stage 5
        // itself.
        ecs_system_enqueue(w, dv_world_registry.index[DV_WORLD_SYS_READY]);
        ecs_system_enqueue(w, dv_world_registry.index[DV_WORLD_SYS_CONSOLIDATE]);
    }
}
