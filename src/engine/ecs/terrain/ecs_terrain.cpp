#include "engine/ecs/terrain/ecs_terrain.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics_terrain.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"

// The neutral per-lane extremes of a build: +3.0e38 and -3.0e38.
static f32 ecs_terrain_bits_f32(u32 bits) {
    f32 v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
static const f32 kLaneMinStart = ecs_terrain_bits_f32(0x7F61B1E6u);
static const f32 kLaneMaxStart = ecs_terrain_bits_f32(0xFF61B1E6u);

// The name component other modules read; only its layout matters here.
struct EcsTerrainEntityName {
    String64Bytes name;
};
static_assert(sizeof(EcsTerrainEntityName) == 68, "EntityName is 68 bytes");

// ---------------------------------------------------------------------------------------------
// Ids cached with the world id.

static u64 g_terrain_component;
static u64 g_work_resource;

EcsComponentId ecs_terrain_component(EcsWorld* w) {
    if ((u32)(g_terrain_component >> 32) != w->id) {
        EcsComponentId id = ecs_component_register(w, (u32)sizeof(EcsTerrain), (u32)alignof(EcsTerrain), "EcsTerrain");
        g_terrain_component = (u64)w->id << 32 | (u32)id;
    }
    return (EcsComponentId)(u32)g_terrain_component;
}

static EcsTerrainWork* ecs_terrain_work(EcsWorld* w) {
    if ((u32)(g_work_resource >> 32) != w->id) {
        i32 id = ecs_resource_find(w, "EcsTerrainWork");
        if (!id) return nullptr;
        g_work_resource = (u64)w->id << 32 | (u32)id;
    }
    return (EcsTerrainWork*)ecs_resource_get(w, (i32)(u32)g_work_resource);
}

// ---------------------------------------------------------------------------------------------
// Set-up and registration

void ecs_terrain_init(EcsWorld* w) {
    i32 alloc_id = ecs_resource_ensure(w, (u32)sizeof(EcsTerrainAlloc), 8, "EcsTerrainAlloc");
    EcsTerrainAlloc* alloc = (EcsTerrainAlloc*)ecs_resource_get_or_alloc(w, alloc_id);
    memset(alloc, 0, sizeof *alloc);
    ecs_owned_allocator(&alloc->allocator, w, (u32)alloc_id, ECS_TERRAIN_ALLOC_RESERVE);

    i32 work_id = ecs_resource_ensure(w, (u32)sizeof(EcsTerrainWork), 8, "EcsTerrainWork");
    EcsTerrainWork* work = (EcsTerrainWork*)ecs_resource_get_or_alloc(w, work_id);
    memset(work, 0, sizeof *work);
    g_work_resource = (u64)w->id << 32 | (u32)work_id;

    EcsComponentId terrain = ecs_terrain_component(w);
    ecs_component_set_dtor(w, terrain, ecs_terrain_on_destroy);
}

struct EcsTerrainSystemSpec {
    EcsSystemFn body;
    i32 mode;
    const char* name;
    const char* const* resources;  // singleton terms, read-write; those the world lacks are left out
    i32 resource_count;
};

static const char* const kWorkOnly[] = {"EcsTerrainWork"};
static const char* const kFinishResources[] = {"EcsTerrainWork", "RendererState", "TerrainSystem", "EcsTerrainAlloc"};

static const EcsTerrainSystemSpec kTerrainSystems[ECS_TERRAIN_SYSTEM_COUNT] = {
    {terrain_job_start_system, ECS_MODE_SINGLE, "terrain_job_start_system", kWorkOnly, 1},
    {terrain_job_generate_system, ECS_MODE_WIDE, "terrain_job_generate_system", kWorkOnly, 1},
    {terrain_job_advance_system, ECS_MODE_SINGLE, "terrain_job_advance_system", kWorkOnly, 1},
    {terrain_job_pack_system, ECS_MODE_WIDE, "terrain_job_pack_system", kWorkOnly, 1},
    {terrain_job_finish_system, ECS_MODE_SINGLE, "terrain_job_finish_system", kFinishResources, 4},
};

// Term lists live as long as the systems (the query keeps the type names).
static EcsTerm g_system_terms[ECS_TERRAIN_SYSTEM_COUNT][4];
static u64 g_system_cached[ECS_TERRAIN_SYSTEM_COUNT];

void ecs_terrain_register_systems(EcsWorld* w) {
    if (!is_main_thread()) return;
    for (i32 s = 0; s < ECS_TERRAIN_SYSTEM_COUNT; ++s) {
        const EcsTerrainSystemSpec* spec = &kTerrainSystems[s];
        u64* cached = &g_system_cached[s];
        if ((u32)(*cached >> 32) != w->id) {
            // A resource that does not exist (no renderer when headless) is not declared: a system
            // naming a missing singleton would never run.
            i32 count = 0;
            for (i32 r = 0; r < spec->resource_count; ++r) {
                if (r > 0 && !ecs_resource_find(w, spec->resources[r])) continue;
                g_system_terms[s][count++] = ECS_SINGLETON_TERM(spec->resources[r], ECS_ACCESS_READ_WRITE);
            }
            EcsSystem* sys = ecs_system_register(w, spec->body, g_system_terms[s], count, spec->mode, 0, spec->name);
            *cached = (u64)w->id << 32 | sys->index;
        }
        ecs_system_enqueue(w, (u32)*cached);
    }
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
    KX_ASSERTF(work->count < ECS_TERRAIN_MAX_BUILDS,
               "assert triggered: ecs_terrain_create_heightfield: too many pending builds");

    EcsEntity e = ecs_entity_new(w);
    if (desc->name) {
        EcsTerrainEntityName name = {};
        fixed_string64_set(&name.name, desc->name);
        EcsComponentId name_id = ecs_component_register(w, (u32)sizeof name, (u32)alignof(EcsTerrainEntityName), "EntityName");
        ecs_set(w, e, name_id, &name);
    }

    const u64 res = desc->resolution;
    const u64 n = res * res;
    EcsTerrain terrain = {};
    terrain.chunk = -1;
    terrain.material = desc->material;
    terrain.arena = arena_create_tagged((n + 262144u) * 16u, KX_KB(64), __FILE__, __LINE__);
    ecs_set(w, e, ecs_terrain_component(w), &terrain);

    EcsTerrainBuild* b = &work->builds[work->count++];
    memset(b, 0, sizeof *b);
    b->entity = e;
    b->desc = *desc;
    b->has_after = desc->after != 0;
    b->packed = (u16*)arena_alloc(terrain.arena, n * sizeof(u16), 16, 0);
    if (desc->collider) b->collider_heights = (i16*)arena_alloc(terrain.arena, n * sizeof(i16), 16, 0);
    b->scratch = arena_create_tagged(n * 4u + KX_KB(64), KX_KB(64), __FILE__, __LINE__);
    b->rows = (f32*)arena_alloc(b->scratch, n * sizeof(f32), 16, 0);
    for (u32 i = 0; i < ECS_TERRAIN_MAX_LANES; ++i) {
        b->lane_min[i] = kLaneMinStart;
        b->lane_max[i] = kLaneMaxStart;
    }
    b->state = ECS_TERRAIN_BUILD_QUEUED;
    return e;
}

EcsTerrainRange ecs_terrain_build_range(const EcsTerrainBuild* b) {
    EcsTerrainRange r;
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
    r.range = lo < hi ? hi - lo : 1.0f;
    return r;
}

void ecs_terrain_build_remove(EcsTerrainWork* work, u32 index) {
    KX_ASSERT(index < work->count);
    if (work->builds[index].scratch) arena_destroy(work->builds[index].scratch);
    const u32 last = work->count - 1;
    if (index != last) work->builds[index] = work->builds[last];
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
    while (i < work->count) {
        EcsTerrainBuild* b = &work->builds[i];
        if (!ecs_entity_is_alive(w, b->entity)) {
            ecs_terrain_build_remove(work, i);
            continue;
        }
        if (b->state == ECS_TERRAIN_BUILD_QUEUED) {
            if (!b->has_after) {
                b->state = ECS_TERRAIN_BUILD_GENERATING;
            } else {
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
    const u32 lane = it->task_index, lanes = it->lane_count ? it->lane_count : 1;
    KX_ASSERTF(lane < ECS_TERRAIN_MAX_LANES, "assert triggered: terrain_job_generate_system: lane % is not below 64",
               fa_u32(lane));
    for (u32 k = 0; k < work->count; ++k) {
        EcsTerrainBuild* b = &work->builds[k];
        if (b->state != ECS_TERRAIN_BUILD_GENERATING) continue;
        const u32 res = b->desc.resolution;
        const u64 range = lane_range(lane, lanes, res);
        const u32 begin = (u32)range, end = (u32)(range >> 32);
        const TerrainHeightfield* after = b->has_after ? &b->after_view : nullptr;
        f32 lo = kLaneMinStart, hi = kLaneMaxStart;
        for (u32 r = begin; r < end; ++r) {
            f32* row = b->rows + (u64)r * res;
            b->desc.generate(b->desc.user, r, row, after);
            for (u32 i = 0; i < res; ++i) {
                const f32 h = row[i];
                lo = h < lo ? h : lo;
                hi = h > hi ? h : hi;
            }
        }
        b->lane_min[lane] = lo;
        b->lane_max[lane] = hi;
    }
}

void terrain_job_advance_system(EcsIter* it) {
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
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
        const f32 scale = 65535.0f / range.range;
        const u32 res = b->desc.resolution;
        const u64 rows = lane_range(lane, lanes, res);
        const u64 first = (u64)(u32)rows * res, last = (u64)(u32)(rows >> 32) * res;
        for (u64 s = first; s < last; ++s) {
            const f32 q = floorf((b->rows[s] - range.base) * scale + 0.5f);
            u16 p;
            if (!(q >= 0.0f)) p = 0;
            else if (q >= 65535.0f) p = 65535;
            else p = (u16)q;
            b->packed[s] = p;
        }
        if (b->collider_heights)
            for (u64 s = first; s < last; ++s) b->collider_heights[s] = (i16)((i32)(b->packed[s] >> 1) - 16384);
    }
}

void terrain_job_finish_system(EcsIter* it) {
    EcsWorld* w = it->world;
    EcsTerrainWork* work = (EcsTerrainWork*)it->singletons[0];
    const EcsComponentId terrain_id = ecs_terrain_component(w);
    u32 i = 0;
    while (i < work->count) {
        EcsTerrainBuild* b = &work->builds[i];
        if (b->state != ECS_TERRAIN_BUILD_GENERATED) {
            ++i;
            continue;
        }
        EcsTerrain* t = (EcsTerrain*)ecs_get(w, b->entity, terrain_id);
        KX_ASSERTF(t, "assert triggered: terrain job: the entity lost its EcsTerrain");
        ecs_mark_changed(w, b->entity, terrain_id);
        const EcsTerrainRange range = ecs_terrain_build_range(b);
        // The view over the packed heights, which stay in the terrain's arena.
        TerrainHeightfield view = {};
        view.heights = b->packed;
        view.res = b->desc.resolution;
        view.origin_x = b->desc.origin_x;
        view.origin_z = b->desc.origin_z;
        view.size_x = b->desc.size_x;
        view.size_z = b->desc.size_z;
        view.base = range.base;
        view.height_scale = range.range;
        t->heightfield = view;
        if (b->collider_heights) ecs_terrain_add_collider(w, b->entity, t, b->collider_heights, b->desc.filter);
        t->built = 1;
        ecs_terrain_build_remove(work, i);
    }
}

// ---------------------------------------------------------------------------------------------
// The static collider

void ecs_terrain_add_collider(EcsWorld* w, EcsEntity e, EcsTerrain* terrain, const i16* heights, PhysicsFilter filter) {
    const TerrainHeightfield* view = &terrain->heightfield;
    const u32 cells = view->res - 1;
    const u64 bits = (u64)cells * cells;
    const u64 words = (bits + 63) / 64;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Every cell solid, split along the height queries' diagonal.
    u64* all = (u64*)arena_alloc(scratch, words * sizeof(u64), 16, 0);
    memset(all, 0xFF, words * sizeof(u64));
    const v3 scale = {view->size_x / (f32)cells, view->height_scale * kEcsTerrainColliderStep, view->size_z / (f32)cells};
    Collider collider = terrain_collider_build(heights, (i32)cells, (i32)cells, scale, all, nullptr, nullptr, terrain->arena);
    temp_end(&scope);

    const v3 pos = {view->origin_x, view->base + view->height_scale * kEcsTerrainColliderLift, view->origin_z};
    ColliderBody body = {};
    body.collider = collider;
    body.pos = pos;
    body.rot = quat{0.0f, 0.0f, 0.0f, 1.0f};
    body.scale = 1.0f;
    body.filter = filter;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, ColliderBody), &body);
    ecs_add(w, e, ECS_COMPONENT_REGISTER(w, StaticBody));
    WorldTransform transform = {pos, quat{0.0f, 0.0f, 0.0f, 1.0f}, v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &transform);
    terrain->collidable = 1;
}

// ---------------------------------------------------------------------------------------------
// Queries and clean-up

b32 ecs_terrain_is_ready(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    return t && t->built;
}

EcsEntity ecs_terrain_ready_entity(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    return t && t->built && t->collidable ? e : 0;
}

const TerrainHeightfield* ecs_terrain_heightfield(EcsWorld* w, EcsEntity e) {
    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
    return t && t->built ? &t->heightfield : nullptr;
}

void ecs_terrain_on_destroy(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* w) {
    (void)info;
    (void)w;
    EcsTerrain* terrains = (EcsTerrain*)rows;
    for (u32 i = 0; i < count; ++i) {
        EcsTerrain* t = &terrains[i];
        if (t->arena) arena_destroy(t->arena);
        t->arena = nullptr;
        t->built = 0;
    }
}
