/*
 * Turns heightfields into built terrain entities, either from a caller's per-row generate callback
 * or from a scene's terrain asset reference, and gives each one a renderer chunk, a height view
 * and, optionally, a static collider. A generated build waits in the EcsTerrainWork resource and
 * moves from QUEUED to GENERATING to GENERATED. A single-lane start system admits it, waiting on
 * an `after` terrain if one is named. Wide generate and pack systems then fill and quantise its
 * rows lane by lane, with a single-lane advance step between them, and the finish system hands the
 * packed heights to a chunk and drops the build. Component, resource and system ids are cached per
 * world in u64s that keep the world id in the high half, and the EcsTerrain destructor gives back
 * the chunk, the material and the arena in that order.
 */
#include "engine/ecs/terrain/ecs_terrain.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics_terrain.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"

// The neutral per-lane extremes of a build: +3.0e38 and -3.0e38.
static f32 ecs_terrain_bits_f32(u32 bits) {
    f32 v;
    // Copies the bit pattern into a float; memcpy reinterprets the bits without breaking the
    // aliasing rules that a pointer cast would.
    memcpy(&v, &bits, sizeof v);
    return v;
}
// Each lane's running minimum starts here so that the first height it sees replaces it; a lane
// that gets no rows leaves this in place, and the minimum taken over lanes then passes it by.
static const f32 kLaneMinStart = ecs_terrain_bits_f32(0x7F61B1E6u);
// The running maximum's counterpart; when no lane sees any height, min stays above max and
// ecs_terrain_build_range falls back to a range of 1.
static const f32 kLaneMaxStart = ecs_terrain_bits_f32(0xFF61B1E6u);

// ---------------------------------------------------------------------------------------------
// Ids cached with the world id.

static u64 g_terrain_component;
static u64 g_work_resource;

EcsComponentId ecs_terrain_component(EcsWorld* w) {
    // The high 32 bits hold the id of the world that the cached id belongs to, and the low 32 bits
    // hold the id itself; any other world registers again. Example: world 3 with component 7
    // caches 0x0000000300000007.
    if ((u32)(g_terrain_component >> 32) != w->id) {
        EcsComponentId id = ecs_component_register(w, (u32)sizeof(EcsTerrain), (u32)alignof(EcsTerrain), "EcsTerrain");
        g_terrain_component = (u64)w->id << 32 | (u32)id;
    }
    // Truncating to u32 keeps only the low half, which is the id.
    return (EcsComponentId)(u32)g_terrain_component;
}

// A resource's data, its id cached with the world id; null when the world has none.
static void* ecs_terrain_resource(EcsWorld* w, u64* cache, const char* name) {
    // Same cache layout as the component id. A missing resource is not cached, so the name is
    // looked up again on every call until the resource exists.
    if ((u32)(*cache >> 32) != w->id) {
        i32 id = ecs_resource_find(w, name);
        if (!id) return nullptr;
        *cache = (u64)w->id << 32 | (u32)id;
    }
    return ecs_resource_get(w, (i32)(u32)*cache);
}
// One cache per resource name; ecs_terrain_init fills the TerrainSystem one directly when it
// creates the system.
static u64 g_ecs_terrain_system_resource, g_ecs_terrain_renderer_resource, g_ecs_terrain_asset_resource;
static TerrainSystem* ecs_terrain_system(EcsWorld* w) {
    return (TerrainSystem*)ecs_terrain_resource(w, &g_ecs_terrain_system_resource, "TerrainSystem");
}
static RendererState* ecs_terrain_renderer(EcsWorld* w) {
    return (RendererState*)ecs_terrain_resource(w, &g_ecs_terrain_renderer_resource, "RendererState");
}

static EcsTerrainWork* ecs_terrain_work(EcsWorld* w) {
    // Same layout as the other caches; ecs_terrain_init sets g_work_resource when it makes the
    // resource, so this lookup only runs for another world.
    if ((u32)(g_work_resource >> 32) != w->id) {
        i32 id = ecs_resource_find(w, "EcsTerrainWork");
        if (!id) return nullptr;
        g_work_resource = (u64)w->id << 32 | (u32)id;
    }
    return (EcsTerrainWork*)ecs_resource_get(w, (i32)(u32)g_work_resource);
}

// What scenes save for a terrain reference: the blob asset, whether to build a collider, and
// grid_dim and lod_levels, which resolve_terrain_refs_system only compares against the module's
// own defaults.
static const FieldDesc EcsTerrainRef_fields[] = {
    REFLECT_ASSET_REF(EcsTerrainRef, terrain, TerrainBlobAsset),
    REFLECT_FIELD(EcsTerrainRef, grid_dim, FIELD_KIND_U32),
    REFLECT_FIELD(EcsTerrainRef, lod_levels, FIELD_KIND_U32),
    REFLECT_FIELD(EcsTerrainRef, collider, FIELD_KIND_B32),
};
REFLECT_TYPE(EcsTerrainRef, EcsTerrainRef_fields);
// The one reflected type of this module, listed for scene type registration.
const TypeDesc* const ecs_terrain_type_list[ECS_TERRAIN_TYPE_COUNT] = {&EcsTerrainRef_type};

// ---------------------------------------------------------------------------------------------
// Set-up and registration

// "EcsTerrainWork"'s destroy callback: the pending builds' scratch arenas. The terrains' own arenas
// go with their components; the terrain and grass renderers live on the owned allocator, and their
// GPU objects are the renderer's to give back at its shutdown.
static void ecs_terrain_work_destroy(EcsWorld*, void* data) {
    EcsTerrainWork* work = (EcsTerrainWork*)data;
    // A null data pointer means nothing is pending. The loop removes from the end, so the swap in
    // ecs_terrain_build_remove moves nothing, and each removal destroys that build's scratch
    // arena.
    if (!work) return;
    while (work->count) ecs_terrain_build_remove(work, work->count - 1);
}

void ecs_terrain_init(EcsWorld* w) {
    i32 alloc_id = ecs_resource_ensure(w, (u32)sizeof(EcsTerrainAlloc), 8, "EcsTerrainAlloc");
    EcsTerrainAlloc* alloc = (EcsTerrainAlloc*)ecs_resource_get_or_alloc(w, alloc_id);
    // Zeroed so that ecs_owned_allocator starts from a blank struct.
    memset(alloc, 0, sizeof *alloc);
    ecs_owned_allocator(&alloc->allocator, w, (u32)alloc_id, ECS_TERRAIN_ALLOC_RESERVE);

    // The terrain renderer, attached as a render feature only when there is a renderer. Without a
    // GPU device (a headless run) it keeps its chunks on the CPU side: scene terrains still resolve
    // into heightfield views and colliders.
    RendererState* renderer = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    // Module-wide grid dimension, LOD count and chunk and draw limits; scene references that ask
    // for another grid_dim or lod_levels are warned about and built with these.
    TerrainSystemDesc desc = {ECS_TERRAIN_GRID_DIM, ECS_TERRAIN_LOD_LEVELS, ECS_TERRAIN_MAX_CHUNKS, ECS_TERRAIN_MAX_DRAWS};
    TerrainSystem* terrain_system = terrain_system_create(&alloc->allocator, &desc);
    if (renderer) terrain_system_attach_renderer(terrain_system, renderer);
    i32 system_id = ecs_resource_find(w, "TerrainSystem");
    // Registered only when absent, so running init again reuses the same slot instead of adding
    // another.
    if (!system_id) system_id = ecs_resource_register(w, "TerrainSystem");
    ecs_resource_set(w, system_id, terrain_system);
    // Cached here directly, so ecs_terrain_system needs no lookup by name for this world.
    g_ecs_terrain_system_resource = (u64)w->id << 32 | (u32)system_id;

    // The grass renderer, on the same allocator, attached likewise.
    GrassSystemDesc grass_desc = {ECS_TERRAIN_GRASS_FIELDS, ECS_TERRAIN_GRASS_MAX_TILES};
    GrassSystem* grass = grass_system_create(&alloc->allocator, &grass_desc);
    if (renderer) grass_feature_add(grass, renderer);
    i32 grass_id = ecs_resource_find(w, "GrassSystem");
    // Reuses an existing GrassSystem slot in the same way.
    if (!grass_id) grass_id = ecs_resource_register(w, "GrassSystem");
    ecs_resource_set(w, grass_id, grass);

    i32 work_id = ecs_resource_ensure(w, (u32)sizeof(EcsTerrainWork), 8, "EcsTerrainWork");
    EcsTerrainWork* work = (EcsTerrainWork*)ecs_resource_get_or_alloc(w, work_id);
    // Zeroed, so count is 0 and no build is pending; the destroy callback frees the pending
    // builds' scratch arenas when the world drops the resource.
    memset(work, 0, sizeof *work);
    ecs_resource_set_destroy(w, work_id, ecs_terrain_work_destroy);
    g_work_resource = (u64)w->id << 32 | (u32)work_id;

    EcsComponentId terrain = ecs_terrain_component(w);
    // The destructor releases the chunk, the material and the arena of each EcsTerrain row that
    // goes away.
    ecs_component_set_dtor(w, terrain, ecs_terrain_on_destroy);
}

// One row of the system table. Its component terms are copied into the query first, then a
// singleton term is added for each named resource the world has.
struct EcsTerrainSystemDef {
    EcsSystemFn body;
    i32 mode;
    const char* name;
    const EcsTerm* components;  // component terms, first
    i32 component_count;
    const char* const* resources;  // singleton terms, read-write; those the world lacks are left out
    i32 resource_count;
};

// Matches entities that have a reference and a transform but no EcsTerrain yet. Adding EcsTerrain,
// built or unbuilt, takes the entity out of the query, so each reference ends up resolved or
// marked at most once.
static const EcsTerm kResolveComponents[] = {
    ECS_TERM(EcsTerrainRef, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsTerrain, ECS_ACCESS_NONE, ECS_TERM_NOT),
};
// Draw runs over Camera rows; the body finds the terrain system by name.
static const EcsTerm kDrawComponents[] = {ECS_TERM(Camera, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};

// Bodies that read it->singletons[0] depend on the first name in their list being present, because
// absent names are dropped and the rest shift down.
static const char* const kResolveResources[] = {"RendererState", "TerrainSystem", "AssetSystem", "EcsTerrainAlloc"};
static const char* const kWorkOnly[] = {"EcsTerrainWork"};
static const char* const kFinishResources[] = {"EcsTerrainWork", "RendererState", "TerrainSystem", "EcsTerrainAlloc"};
static const char* const kSystemOnly[] = {"TerrainSystem"};
static const char* const kFinalizeResources[] = {"TerrainSystem", "RendererState", "EcsTerrainAlloc"};

// Enqueued in this order on each call to ecs_terrain_register_systems: admit builds, generate
// rows, mark generation done, pack, finish, then chunk leaves, finalisation and camera upload.
// WIDE bodies split their work by task_index and lane_count through lane_range.
static const EcsTerrainSystemDef kTerrainSystems[ECS_TERRAIN_SYSTEM_COUNT] = {
    {resolve_terrain_refs_system, ECS_MODE_SINGLE, "resolve_terrain_refs_system", kResolveComponents, 3, kResolveResources, 4},
    {terrain_job_start_system, ECS_MODE_SINGLE, "terrain_job_start_system", nullptr, 0, kWorkOnly, 1},
    {terrain_job_generate_system, ECS_MODE_WIDE, "terrain_job_generate_system", nullptr, 0, kWorkOnly, 1},
    {terrain_job_advance_system, ECS_MODE_SINGLE, "terrain_job_advance_system", nullptr, 0, kWorkOnly, 1},
    {terrain_job_pack_system, ECS_MODE_WIDE, "terrain_job_pack_system", nullptr, 0, kWorkOnly, 1},
    {terrain_job_finish_system, ECS_MODE_SINGLE, "terrain_job_finish_system", nullptr, 0, kFinishResources, 4},
    {terrain_build_leaves_system, ECS_MODE_WIDE, "terrain_build_leaves_system", nullptr, 0, kSystemOnly, 1},
    {terrain_build_finalize_system, ECS_MODE_SINGLE, "terrain_build_finalize_system", nullptr, 0, kFinalizeResources, 3},
    {terrain_draw_system, ECS_MODE_SINGLE, "terrain_draw_system", kDrawComponents, 1, kFinalizeResources, 3},
};

// Term lists live as long as the systems (the query keeps the type names).
static EcsTerm g_system_terms[ECS_TERRAIN_SYSTEM_COUNT][8];
// Per system, the world id and the system index, in the same layout as the id caches.
static u64 g_system_cached[ECS_TERRAIN_SYSTEM_COUNT];

void ecs_terrain_register_systems(EcsWorld* w) {
    // Only the main thread registers and enqueues; a call from any other thread does nothing.
    if (!is_main_thread()) return;
    for (i32 s = 0; s < ECS_TERRAIN_SYSTEM_COUNT; ++s) {
        const EcsTerrainSystemDef* def = &kTerrainSystems[s];
        u64* cached = &g_system_cached[s];
        // A world whose terrain module was not set up has no chunks to give leaves, finalise or draw.
        if (def->body == terrain_build_leaves_system || def->body == terrain_build_finalize_system ||
            def->body == terrain_draw_system)
            if (!ecs_resource_find(w, "TerrainSystem")) continue;
        // The term list is built and the system registered once per world; later calls only
        // enqueue the cached index.
        if ((u32)(*cached >> 32) != w->id) {
            // A resource that does not exist (no renderer when headless, no asset system) is not
            // declared: a system naming a missing singleton would never run. Bodies look their
            // resources up by name and do without the missing ones.
            i32 count = 0;
            // Component terms come first, so ecs_iter_column indices start with def->components.
            for (i32 c = 0; c < def->component_count; ++c) g_system_terms[s][count++] = def->components[c];
            for (i32 r = 0; r < def->resource_count; ++r) {
                if (!ecs_resource_find(w, def->resources[r])) continue;
                g_system_terms[s][count++] = ECS_SINGLETON_TERM(def->resources[r], ECS_ACCESS_READ_WRITE);
            }
            // At most seven of the eight term slots are filled: the resolve system has three
            // components and four resources.
            EcsSystem* sys = ecs_system_register(w, def->body, g_system_terms[s], count, def->mode, 0, def->name);
            *cached = (u64)w->id << 32 | sys->index;
        }
        // Enqueued on every call, whether or not the system was just registered.
        ecs_system_enqueue(w, (u32)*cached);
    }
    // The grass systems run after the terrain's.
    ecs_grass_register(w);
}

// ---------------------------------------------------------------------------------------------
// Creating builds

EcsEntity ecs_terrain_create_heightfield(EcsWorld* w, const EcsTerrainHeightfieldDesc* desc) {
    KX_ASSERTF(desc && desc->generate, "assert triggered: ecs_terrain_create_heightfield: a generate fn is required");
    KX_ASSERTF(desc->resolution >= 3 && desc->size_x > 0.0f && desc->size_z > 0.0f,
               "assert triggered: ecs_terrain_create_heightfield: resolution >= 3 and a positive size are required");
    KX_ASSERTF(desc->resolution <= ECS_TERRAIN_MAX_RESOLUTION,
               "assert triggered: ecs_terrain_create_heightfield: resolution % is above the texture limit 16384",
               fa_u32(desc->resolution));
    EcsTerrainWork* work = ecs_terrain_work(w);
    KX_ASSERTF(work, "assert triggered: ecs_terrain_create_heightfield: ecs_terrain_init first");
    // At most ECS_TERRAIN_MAX_BUILDS builds can wait at once in the fixed builds array.
    KX_ASSERTF(work->count < ECS_TERRAIN_MAX_BUILDS,
               "assert triggered: ecs_terrain_create_heightfield: too many pending builds");

    EcsEntity e = ecs_entity_new(w);
    if (desc->name) {
        EntityName name = {};
        fixed_string64_set(&name.name, desc->name);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    }

    // The heightfield has res × res samples; resolution 3 gives n = 9.
    const u64 res = desc->resolution;
    const u64 n = res * res;
    EcsTerrain terrain = {};
    // -1 means no chunk, both to the destructor and to the finish step.
    terrain.chunk = -1;
    terrain.material = desc->material;
    // The terrain's own arena holds the packed u16 heights, the optional collider heights and
    // later the collider built from them; it is sized (n + 262144) × 16 bytes and lives as long as
    // the component.
    terrain.arena = arena_create_tagged((n + 262144u) * 16u, KX_KB(64), __FILE__, __LINE__);
    ecs_set(w, e, ecs_terrain_component(w), &terrain);

    EcsTerrainBuild* b = &work->builds[work->count++];
    memset(b, 0, sizeof *b);
    b->entity = e;
    // The desc is copied by value, but desc.user is still called later by generate, so whatever it
    // points to must last until the build finishes.
    b->desc = *desc;
    b->has_after = desc->after != 0;
    // The packed heights go to the chunk, so they sit in the terrain arena and not in the build's
    // scratch.
    b->packed = (u16*)arena_alloc(terrain.arena, n * sizeof(u16), 16, 0);
    if (desc->collider) b->collider_heights = (i16*)arena_alloc(terrain.arena, n * sizeof(i16), 16, 0);
    // Scratch holds only the f32 rows, n × 4 bytes plus 64 KB, and is destroyed together with the
    // build.
    b->scratch = arena_create_tagged(n * 4u + KX_KB(64), KX_KB(64), __FILE__, __LINE__);
    b->rows = (f32*)arena_alloc(b->scratch, n * sizeof(f32), 16, 0);
    // Every lane slot starts neutral, so lanes that get no rows leave the range unchanged.
    for (u32 i = 0; i < ECS_TERRAIN_MAX_LANES; ++i) {
        b->lane_min[i] = kLaneMinStart;
        b->lane_max[i] = kLaneMaxStart;
    }
    b->state = ECS_TERRAIN_BUILD_QUEUED;
    return e;
}

EcsTerrainRange ecs_terrain_build_range(const EcsTerrainBuild* b) {
    EcsTerrainRange r;
    // An explicit height_min < height_max wins; otherwise the range is what generation saw.
    // Example: lane mins 2 and -5 with maxes 40 and 10 give base -5 and range 45.
    if (b->desc.height_min < b->desc.height_max) {
        r.base = b->desc.height_min;
        r.range = b->desc.height_max - b->desc.height_min;
        return r;
    }
    f32 lo = b->lane_min[0], hi = b->lane_max[0];
    for (u32 i = 1; i < ECS_TERRAIN_MAX_LANES; ++i) {
        lo = b->lane_min[i] < lo ? b->lane_min[i] : lo;
        hi = b->lane_max[i] > hi ? b->lane_max[i] : hi;
    }
    r.base = lo;
    // A flat or empty field (lo >= hi) gets a range of 1, which keeps the pack scale 65535 / range
    // finite.
    r.range = lo < hi ? hi - lo : 1.0f;
    return r;
}

void ecs_terrain_build_remove(EcsTerrainWork* work, u32 index) {
    // Swap-remove: the last build moves into index, so order is not kept, and a caller walking by
    // index must not advance after a removal.
    KX_ASSERT(index < work->count);
    if (work->builds[index].scratch) arena_destroy(work->builds[index].scratch);
    const u32 last = work->count - 1;
    if (index != last) work->builds[index] = work->builds[last];
    // The vacated last slot is zeroed, so no scratch pointer is left beyond count.
    memset(&work->builds[last], 0, sizeof work->builds[last]);
    work->count = last;
}

// ---------------------------------------------------------------------------------------------
// The build systems

void terrain_job_start_system(EcsIter* it) {
    EcsWorld* w = it->world;
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    const EcsComponentId terrain_id = ecs_terrain_component(w);
    u32 i = 0;
    // i only advances when the build stays, because a removal moves the last build into slot i.
    while (i < work->count) {
        EcsTerrainBuild* b = &work->builds[i];
        // A build whose entity was destroyed is dropped together with its scratch.
        if (!ecs_entity_is_alive(w, b->entity)) {
            ecs_terrain_build_remove(work, i);
            continue;
        }
        if (b->state == ECS_TERRAIN_BUILD_QUEUED) {
            if (!b->has_after) {
                b->state = ECS_TERRAIN_BUILD_GENERATING;
            } else {
                // A build with `after` stays QUEUED across runs until that terrain is built, then
                // copies its height view for the generate callback.
                const EcsTerrain* after = (const EcsTerrain*)ecs_get(w, b->desc.after, terrain_id);
                if (!after) {
                    LOG_ERROR("terrain", "terrain: the `after` entity is not a terrain, the build is dropped");
                    ecs_terrain_build_remove(work, i);
                    continue;
                }
                if (after->built) {
                    b->after_view = after->heightfield;
                    b->state = ECS_TERRAIN_BUILD_GENERATING;
                }
            }
        }
        ++i;
    }
}

void terrain_job_generate_system(EcsIter* it) {
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    // A lane_count of 0 is treated as a single lane.
    const u32 lane = it->task_index, lanes = it->lane_count ? it->lane_count : 1;
    KX_ASSERTF(lane < ECS_TERRAIN_MAX_LANES, "assert triggered: terrain_job_generate_system: lane % is not below 64",
               fa_u32(lane));
    for (u32 k = 0; k < work->count; ++k) {
        EcsTerrainBuild* b = &work->builds[k];
        if (b->state != ECS_TERRAIN_BUILD_GENERATING) continue;
        const u32 res = b->desc.resolution;
        // lane_range packs this lane's row span with begin in the low 32 bits and end in the high
        // 32.
        const u64 range = lane_range(lane, lanes, res);
        const u32 begin = (u32)range, end = (u32)(range >> 32);
        const TerrainHeightfield* after = b->has_after ? &b->after_view : nullptr;
        f32 lo = kLaneMinStart, hi = kLaneMaxStart;
        // Each lane writes only its own rows and its own lane_min/lane_max slot, so no two lanes
        // write the same memory.
        for (u32 r = begin; r < end; ++r) {
            f32* row = b->rows + (u64)r * res;
            // The callback fills row r with res heights and is handed the `after` heightfield, or
            // null.
            b->desc.generate(b->desc.user, r, row, after);
            for (u32 i = 0; i < res; ++i) {
                const f32 h = row[i];
                lo = h < lo ? h : lo;
                hi = h > hi ? h : hi;
            }
        }
        // A lane that got no rows stores the neutral start values back.
        b->lane_min[lane] = lo;
        b->lane_max[lane] = hi;
    }
}

void terrain_job_advance_system(EcsIter* it) {
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    // Runs between the two wide systems, so pack, which reads every lane's min and max through
    // ecs_terrain_build_range, only sees builds whose generation has finished.
    for (u32 k = 0; k < work->count; ++k)
        if (work->builds[k].state == ECS_TERRAIN_BUILD_GENERATING) work->builds[k].state = ECS_TERRAIN_BUILD_GENERATED;
}

void terrain_job_pack_system(EcsIter* it) {
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    const u32 lane = it->task_index, lanes = it->lane_count ? it->lane_count : 1;
    KX_ASSERTF(lane < ECS_TERRAIN_MAX_LANES, "assert triggered: terrain_job_pack_system: lane % is not below 64",
               fa_u32(lane));
    for (u32 k = 0; k < work->count; ++k) {
        EcsTerrainBuild* b = &work->builds[k];
        if (b->state != ECS_TERRAIN_BUILD_GENERATED) continue;
        const EcsTerrainRange range = ecs_terrain_build_range(b);
        // Maps base .. base + range onto 0 .. 65535.
        const f32 scale = 65535.0f / range.range;
        const u32 res = b->desc.resolution;
        const u64 rows = lane_range(lane, lanes, res);
        // Row span scaled to sample indices: rows 4 to 8 at resolution 10 cover samples 40 to 80.
        const u64 first = (u64)(u32)rows * res, last = (u64)(u32)(rows >> 32) * res;
        for (u64 s = first; s < last; ++s) {
            // Rounded to the nearest step: with base 10 and range 100, height 60 gives 50 × 655.35
            // + 0.5 = 32768 after floor.
            const f32 q = floorf((b->rows[s] - range.base) * scale + 0.5f);
            u16 p;
            // Written as !(q >= 0) so that NaN packs to 0 along with negative values; anything at
            // or above 65535 clamps to 65535.
            if (!(q >= 0.0f)) p = 0;
            else if (q >= 65535.0f) p = 65535;
            else p = (u16)q;
            b->packed[s] = p;
        }
        // Collider heights halve the packed value and centre it, so 0 becomes -16384 and 65535
        // becomes 16383, which fits an i16.
        if (b->collider_heights)
            for (u64 s = first; s < last; ++s) b->collider_heights[s] = (i16)((i32)(b->packed[s] >> 1) - 16384);
    }
}

void terrain_job_finish_system(EcsIter* it) {
    EcsWorld* w = it->world;
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    TerrainSystem* terrain_system = ecs_terrain_system(w);
    const EcsComponentId terrain_id = ecs_terrain_component(w);
    u32 i = 0;
    while (i < work->count) {
        EcsTerrainBuild* b = &work->builds[i];
        // Only fully packed builds are finished; the others stay for a later run.
        if (b->state != ECS_TERRAIN_BUILD_GENERATED) {
            ++i;
            continue;
        }
        EcsTerrain* t = (EcsTerrain*)ecs_get(w, b->entity, terrain_id);
        KX_ASSERTF(t, "assert triggered: terrain job: the entity lost its EcsTerrain");
        ecs_mark_changed(w, b->entity, terrain_id);
        // The same range that pack used, so the chunk's height_scale and base_height map the
        // packed values back onto the generated heights.
        const EcsTerrainRange range = ecs_terrain_build_range(b);
        // The chunk keeps pointing at the packed heights in the terrain's arena.
        TerrainChunkDesc cd = {};
        cd.heights = b->packed;
        cd.resolution = b->desc.resolution;
        cd.size_x = b->desc.size_x;
        cd.size_z = b->desc.size_z;
        cd.height_scale = range.range;
        cd.origin_x = b->desc.origin_x;
        cd.origin_z = b->desc.origin_z;
        cd.base_height = range.base;
        // A build given no material (generation 0) draws with one of the module's own.
        RendererState* renderer = ecs_terrain_renderer(w);
        if ((t->material >> 32) == 0 && renderer) {
            t->material = ecs_terrain_static_material(renderer);
            // owns_material tells the destructor to release this material; a material the caller
            // passed in keeps owns_material at 0 and is not released here.
            t->owns_material = t->material != 0;
        }
        cd.material = t->material;
        if (terrain_system) {
            // t->chunk takes the index that the destructor later removes.
            const u32 chunk = terrain_chunk_create(terrain_system, renderer, &cd);
            t->chunk = (i32)chunk;
            terrain_chunk_heightfield(&t->heightfield, terrain_system, chunk);
        } else {
            // No terrain renderer: the view the chunk would hand out, over the same heights.
            TerrainHeightfield view = {b->packed, cd.resolution, cd.origin_x, cd.origin_z, cd.size_x, cd.size_z,
                                       cd.base_height, cd.height_scale};
            t->heightfield = view;
        }
        // The collider is built from collider_heights, which live in the same terrain arena as the
        // collider itself.
        if (b->collider_heights) ecs_terrain_add_collider(w, b->entity, t, b->collider_heights, b->desc.filter);
        t->built = 1;
        // i is not advanced, because the removal moved another build into this slot.
        ecs_terrain_build_remove(work, i);
    }
}

// ---------------------------------------------------------------------------------------------
// Scene terrains, leaves, finalisation and cameras

// The terrain a scene reference could not give: marked so that it is not tried again.
static void ecs_terrain_set_unbuilt(EcsWorld* w, EcsEntity e) {
    EcsTerrain t = {};
    t.chunk = -1;
    ecs_set(w, e, ecs_terrain_component(w), &t);
}

void resolve_terrain_refs_system(EcsIter* it) {
    EcsWorld* w = it->world;
    const u8* refs = (const u8*)ecs_iter_column(it, 0);
    const WorldTransform* transforms = (const WorldTransform*)ecs_iter_column(it, 1);
    TerrainSystem* terrain_system = ecs_terrain_system(w);
    RendererState* renderer = ecs_terrain_renderer(w);
    AssetSystem* assets = (AssetSystem*)ecs_terrain_resource(w, &g_ecs_terrain_asset_resource, "AssetSystem");
    // Without a terrain system, an asset system or the reference column, nothing can be built, and
    // the rows stay for a later run.
    if (!terrain_system || !assets || !refs) return;
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        // Rows of this 36-byte component are only 4-byte aligned: copy the record out.
        EcsTerrainRef ref;
        memcpy(&ref, refs + (u64)row * sizeof(EcsTerrainRef), sizeof ref);
        BlobAssetRef asset = {};
        memcpy(&asset, &ref.terrain, sizeof asset);
        if (asset.handle <= 0xFFFFFFFFull) continue;  // not resolved yet
        const u32 state = asset_get_state(assets, asset.handle);
        if (state == ASSET_STATE_FAILED) {
            const char* path = asset_get_path(assets, asset.handle);
            LOG_ERROR("terrain", "resolve_terrain_refs_system: the terrain asset '%' failed to load; the terrain stays unbuilt",
                      fa_cstr(path ? path : ""));
            ecs_terrain_set_unbuilt(w, e);
            continue;
        }
        // Assets that are still loading are tried again on the next run, because the entity still
        // matches the query.
        if (state != ASSET_STATE_READY) continue;
        const TerrainBlobAsset* blob = (const TerrainBlobAsset*)asset_ref_blob(assets, &asset);
        if (!blob) continue;
        // A grid_dim or lod_levels of 0 means the default; any other mismatch is logged and the
        // defaults are used anyway.
        if ((ref.grid_dim != 0 && ref.grid_dim != ECS_TERRAIN_GRID_DIM) ||
            (ref.lod_levels != 0 && ref.lod_levels != ECS_TERRAIN_LOD_LEVELS))
            LOG_WARN("terrain", "EcsTerrainRef grid_dim=%/lod_levels=% differ from TerrainSystem defaults %/%; using defaults",
                     fa_u32(ref.grid_dim), fa_u32(ref.lod_levels), fa_u32(ECS_TERRAIN_GRID_DIM), fa_u32(ECS_TERRAIN_LOD_LEVELS));
        TerrainChunkDesc cd = {};
        cd.asset = blob;
        cd.assets = assets;
        // The chunk is placed at the entity's world position, and the y position becomes the base
        // height.
        cd.origin_x = transforms[row].position.x;
        cd.origin_z = transforms[row].position.z;
        cd.base_height = transforms[row].position.y;
        cd.material = renderer ? ecs_terrain_static_material(renderer) : 0;
        const u32 chunk = terrain_chunk_create(terrain_system, renderer, &cd);
        // On failure the material just made is released, since no EcsTerrain will own it.
        if (chunk == TERRAIN_CHUNK_INVALID) {  // the renderer logged why
            if (cd.material) renderer_release_material(renderer, cd.material);
            ecs_terrain_set_unbuilt(w, e);
            continue;
        }
        EcsTerrain t = {};
        t.chunk = (i32)chunk;
        t.material = cd.material;
        t.owns_material = cd.material != 0;
        t.built = 1;
        terrain_chunk_heightfield(&t.heightfield, terrain_system, chunk);
        if (ref.collider) {
            // Collider heights come from the chunk's packed u16 heights, mapped the same way as
            // generated ones, into a fresh arena of n × 8 bytes plus 4 MB that the EcsTerrain
            // keeps.
            const u64 n = (u64)t.heightfield.res * t.heightfield.res;
            t.arena = arena_create_tagged(n * 8u + KX_MB(4), KX_KB(64), __FILE__, __LINE__);
            i16* heights = (i16*)arena_alloc(t.arena, n * sizeof(i16), 16, 0);
            for (u64 k = 0; k < n; ++k) heights[k] = (i16)((i32)(t.heightfield.heights[k] >> 1) - 16384);
            // Scene terrains get an all-zero physics filter.
            ecs_terrain_add_collider(w, e, &t, heights, PhysicsFilter{0, 0, 0});
        }
        // ecs_terrain_add_collider wrote collidable into the local t, so this ecs_set must come
        // after it to store the whole record.
        ecs_set(w, e, ecs_terrain_component(w), &t);
    }
}

void terrain_build_leaves_system(EcsIter* it) {
    TerrainSystem* s = (TerrainSystem*)it->singletons[0];
    const u32 lanes = it->lane_count ? it->lane_count : 1;
    // Pending leaves are split across lanes, and each lane builds only its begin..end share.
    const u64 range = lane_range(it->task_index, lanes, terrain_system_pending_leaves(s));
    terrain_system_build_leaves(s, (u32)range, (u32)(range >> 32));
}

void terrain_build_finalize_system(EcsIter* it) {
    // The renderer may be null when running headless; the terrain system is passed it as it is.
    terrain_system_finalize_chunks((TerrainSystem*)it->singletons[0], ecs_terrain_renderer(it->world));
}

void terrain_draw_system(EcsIter* it) {
    const Camera* cameras = (const Camera*)ecs_iter_column(it, 0);
    TerrainSystem* s = ecs_terrain_system(it->world);
    // Nothing is done until the terrain system reports ready and holds at least one chunk.
    if (!s || !cameras || !terrain_system_ready(s) || terrain_system_chunk_count(s) == 0) return;
    for (u32 i = 0; i < it->count; ++i) terrain_system_set_camera(s, &cameras[i], 0.0f, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The terrain material

u64 ecs_terrain_static_material(RendererState* r) {
    // 0 means no material; callers test for it before storing or releasing.
    if (!r) return 0;
    // The template is copied into thread scratch so the shader choice fills in the copy and leaves
    // the template as it is; the temp scope gives the memory back once the material exists.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    MaterialDesc* desc = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 0);
    *desc = *terrain_static_material_desc();
    // The upscaling or G-buffer program when the renderer draws that way; the forward one otherwise.
    renderer_material_desc_from_shader(r, desc, ecs_grass_terrain_shader_gbuffer(), ecs_grass_terrain_shader_taau(), "terrain_static");
    const u64 material = renderer_create_material(r, desc);
    temp_end(&scope);
    return material;
}

// ---------------------------------------------------------------------------------------------
// The static collider

void ecs_terrain_add_collider(EcsWorld* w, EcsEntity e, EcsTerrain* terrain, const i16* heights, PhysicsFilter filter) {
    const TerrainHeightfield* view = &terrain->heightfield;
    // Cells are one fewer than samples per side; resolution 3 gives 2 × 2 cells, 4 bits and one
    // u64 word.
    const u32 cells = view->res - 1;
    const u64 bits = (u64)cells * cells;
    const u64 words = (bits + 63) / 64;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Every cell solid, split along the height queries' diagonal.
    u64* all = (u64*)arena_alloc(scratch, words * sizeof(u64), 16, 0);
    memset(all, 0xFF, words * sizeof(u64));
    // The x and z scales are cell sizes in world units; the y scale multiplies the i16 heights by
    // the height range times kEcsTerrainColliderStep.
    const v3 scale = {view->size_x / (f32)cells, view->height_scale * kEcsTerrainColliderStep, view->size_z / (f32)cells};
    // The collider goes into the terrain's arena, so it outlives the scratch scope ended below and
    // is freed with the component.
    Collider collider = terrain_collider_build(heights, (i32)cells, (i32)cells, scale, all, nullptr, nullptr, terrain->arena);
    temp_end(&scope);

    // The body sits at the terrain origin, raised from the base by height_scale times
    // kEcsTerrainColliderLift.
    const v3 pos = {view->origin_x, view->base + view->height_scale * kEcsTerrainColliderLift, view->origin_z};
    ColliderBody body = {};
    body.collider = collider;
    body.pos = pos;
    body.rot = quat{0.0f, 0.0f, 0.0f, 1.0f};
    body.scale = 1.0f;
    body.filter = filter;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, ColliderBody), &body);
    ecs_add(w, e, ECS_COMPONENT_REGISTER(w, StaticBody));
    // Overwrites the entity's WorldTransform with the body position, an identity rotation and unit
    // scale.
    WorldTransform transform = {pos, quat{0.0f, 0.0f, 0.0f, 1.0f}, v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &transform);
    // collidable is the flag that ecs_terrain_ready_entity checks.
    terrain->collidable = 1;
}

// ---------------------------------------------------------------------------------------------
// Queries and clean-up

b32 ecs_terrain_is_ready(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    // Terrains marked unbuilt after a failed resolve report false.
    return t && t->built;
}

EcsEntity ecs_terrain_ready_entity(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    // Returns 0 unless the terrain is both built and has its collider.
    return t && t->built && t->collidable ? e : 0;
}

const TerrainHeightfield* ecs_terrain_heightfield(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    return t && t->built ? &t->heightfield : nullptr;
}

void ecs_terrain_on_destroy(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* w) {
    (void)info;
    TerrainSystem* terrain_system = ecs_terrain_system(w);
    RendererState* renderer = ecs_terrain_renderer(w);
    EcsTerrain* terrains = (EcsTerrain*)rows;
    for (u32 i = 0; i < count; ++i) {
        EcsTerrain* t = &terrains[i];
        // The chunk goes with or without a renderer: it points at heights in the arena below.
        if (terrain_system && t->chunk >= 0) terrain_chunk_remove(terrain_system, renderer, (u32)t->chunk);
        t->chunk = -1;
        // Only a material this module created, with a nonzero high 32 bits, is released.
        if (renderer && t->owns_material && t->material > 0xFFFFFFFFull) renderer_release_material(renderer, t->material);
        t->material = 0;
        t->owns_material = 0;
        // Destroying the arena frees whatever the terrain put in it: the packed and collider
        // heights and the collider.
        if (t->arena) arena_destroy(t->arena);
        t->arena = nullptr;
        // Cleared so that the row refers to no released chunk, material or arena.
        t->built = 0;
    }
}
