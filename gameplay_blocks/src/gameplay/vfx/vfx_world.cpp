// The VFX world: creation, installation behind "VfxRequests", plays from any lane and the
// per-frame update that turns them into element plays.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "gameplay/vfx/vfx.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

VfxWorld* vfx_world_create(const VfxWorldDesc* desc) {
    // particles is the only required member of the description; renderer and trails may be null,
    // and the effect setup reports elements that need them.
    KX_ASSERTF(desc && desc->particles, "assert triggered: vfx_world_create: VfxWorldDesc.particles is required%", fa_cstr(""));
    Arena* arena = arena_create_tagged(KX_MB(64), KX_KB(256), __FILE__, __LINE__);
    KX_ASSERTF(arena != nullptr, "assert triggered: vfx_world_create: the arena could not be reserved%", fa_cstr(""));
    VfxWorld* vfx = (VfxWorld*)arena_alloc(arena, sizeof(VfxWorld), 16, 1);
    arena->name = "vfx";
    if (arena->tracked) memory_tracker_set_owner(arena->tracker_id, arena, "vfx");
    vfx->arena = arena;
    allocator_from_arena(&vfx->allocator, arena);
    Allocator* a = &vfx->allocator;

    vfx->particles = desc->particles;
    vfx->renderer = desc->renderer;
    vfx->trails = desc->trails;
    // Zero fields take defaults: 32 loops, a table pool of 8192, 4096 requests and 16 lights.
    vfx->max_loops = desc->max_loops ? desc->max_loops : 32;
    vfx->table_pool = desc->table_pool ? desc->table_pool : 8192;
    const u32 max_requests = desc->max_requests ? desc->max_requests : 4096;
    const u32 max_lights = desc->max_lights ? desc->max_lights : 16;

    handle_array_init(&vfx->effects, 8, VFX_MAX_EFFECTS, a);
    // The loop array starts with room for at most 8 and can grow up to max_loops.
    handle_array_init(&vfx->loops, vfx->max_loops < 8 ? vfx->max_loops : 8, vfx->max_loops, a);

    vfx->lights = (VfxLightSlot*)allocator_alloc(a, sizeof(VfxLightSlot) * max_lights, 16, 1);
    vfx->light_count = max_lights;
    // Delayed plays share the request limit, so with the default 4096 up to 4096 delayed elements
    // can wait at once.
    vfx->delayed = (VfxDelayed*)allocator_alloc(a, sizeof(VfxDelayed) * max_requests, 16, 1);
    vfx->delayed_capacity = max_requests;
    // Four retired trails per loop slot: 128 for the default 32 loops.
    vfx->retired_capacity = 4 * vfx->max_loops;
    vfx->retired_trails = (VfxRetiredTrail*)allocator_alloc(a, sizeof(VfxRetiredTrail) * vfx->retired_capacity, 16, 1);

    VfxEnvironment* env = &vfx->environment;
    // Default environment: sun straight up and white, ambient at half grey.
    env->sun_dir[1] = 1.0f;
    env->sun_color[0] = env->sun_color[1] = env->sun_color[2] = 1.0f;
    env->ambient[0] = env->ambient[1] = env->ambient[2] = 0.5f;
    env->fog_color[0] = 0.6f, env->fog_color[1] = 0.65f, env->fog_color[2] = 0.7f;

    vfx->queue.capacity = max_requests;
    vfx->queue.items = (VfxPlayRequest*)allocator_alloc(a, sizeof(VfxPlayRequest) * max_requests, 16, 1);
    vfx->queue.runs = (VfxLaneRun*)allocator_alloc(a, sizeof(VfxLaneRun) * KX_MAX_LANES, 64, 1);
    vfx->queue.world = vfx;
    // The resource stored in the ECS world is this requests object; its queue pointer leads back
    // to the VFX world in vfx_world_get.
    vfx->requests.queue = &vfx->queue;
    return vfx;
}

static u32 g_vfx_world_id;
static i32 g_vfx_requests_id;

static i32 vfx_requests_id(EcsWorld* w, b32 make) {
    // The id is cached for one ECS world id at a time; a different world, or a cache with no id
    // yet, triggers a new lookup or registration.
    if (g_vfx_world_id != w->id || g_vfx_requests_id == 0) {
        i32 id = make ? ecs_resource_register(w, "VfxRequests") : ecs_resource_find(w, "VfxRequests");
        // A failed lookup returns 0 and leaves the cache unchanged, so later calls try again.
        if (id == 0) return 0;
        g_vfx_world_id = w->id;
        g_vfx_requests_id = id;
    }
    return g_vfx_requests_id;
}

VfxWorld* vfx_install(EcsWorld* w, const VfxWorldDesc* desc) {
    KX_ASSERT(is_main_thread());
    VfxWorld* vfx = vfx_world_create(desc);
    ecs_resource_set(w, vfx_requests_id(w, 1), &vfx->requests);
    return vfx;
}

VfxWorld* vfx_world_get(EcsWorld* w) {
    i32 id = vfx_requests_id(w, 0);
    VfxRequests* r = id ? (VfxRequests*)ecs_resource_get(w, id) : nullptr;
    return r && r->queue ? r->queue->world : nullptr;
}

b32 vfx_play(VfxRequests* requests, u64 effect, const VfxPlayParams* params) {
    VfxRequestQueue* q = requests->queue;
#if defined(KX_CHECKS) && KX_CHECKS
    KX_ASSERTF(!__atomic_load_n(&q->updating, __ATOMIC_SEQ_CST),
               "assert triggered: vfx_play: a play made while the update reads the queue would be lost%", fa_cstr(""));
#endif
    const ThreadContext* t = tctx_get();
    u32 at;
    // With several lanes, each lane reserves VFX_PLAY_RUN slots with one atomic add and fills them
    // without further atomics; unfilled slots keep effect 0 and are skipped by the update.
    if (t && t->lane_count > 1) {
        VfxLaneRun* run = &q->runs[t->slot];
        if (run->next == run->end) {
            const u32 first = __atomic_fetch_add(&q->count, (u32)VFX_PLAY_RUN, __ATOMIC_SEQ_CST);
            if (first >= q->capacity) {
                // A failed reservation still raised count past capacity, which is why the update
                // clamps count before reading the items.
                __atomic_fetch_add(&q->dropped, 1u, __ATOMIC_SEQ_CST);
                return 0;
            }
            run->next = first;
            // The last run is clipped to capacity: with capacity 4096, a run of 16 reserved from
            // 4088 gets only 8 slots.
            run->end = KX_MIN(first + (u32)VFX_PLAY_RUN, q->capacity);
        }
        at = run->next++;
    } else {
        // A single lane takes one slot per play.
        at = __atomic_fetch_add(&q->count, 1u, __ATOMIC_SEQ_CST);
        if (at >= q->capacity) {
            __atomic_fetch_add(&q->dropped, 1u, __ATOMIC_SEQ_CST);
            return 0;
        }
    }
    VfxPlayRequest* r = &q->items[at];
    // The handle is stored as two halves; a handle of 0 marks an empty slot, so it can never be
    // played through the queue.
    r->effect[0] = (u32)effect;
    r->effect[1] = (u32)(effect >> 32);
    memcpy(&r->params, params, sizeof r->params);
    return 1;
}

void vfx_tick(EcsWorld* w, const Camera* camera, f32 dt) {
    VfxWorld* vfx = vfx_world_get(w);
    if (vfx) vfx_world_update(vfx, camera, dt);
}

VfxEffect* vfx_effect_get(VfxWorld* vfx, u64 effect) { return handle_array_get(&vfx->effects, effect); }

void vfx_play_now(VfxWorld* vfx, u64 effect, const VfxPlayParams* params) {
    KX_ASSERT(is_main_thread());
    VfxEffect* e = vfx_effect_get(vfx, effect);
    if (!e) return;
    // One serial is shared by all of this play's elements, including the ones that are delayed.
    const u32 serial = ++vfx->play_serial;
    const u32 count = e->desc.element_count < VFX_ELEM_MAX ? e->desc.element_count : (u32)VFX_ELEM_MAX;
    for (u32 i = 0; i < count; ++i) {
        const VfxElem* el = &e->desc.elements[i];
        // Particle elements always play at once and ignore delay, as do elements without a
        // positive delay.
        if (el->kind == VFX_ELEM_PARTICLE || !(el->delay > 0.0f)) {
            // Plays may not move the effect pool, so `e` stays valid.
            vfx_play_element(vfx, e, i, params, serial);
            continue;
        }
        if (vfx->delayed_count >= vfx->delayed_capacity) {
            LOG_WARN("vfx", "vfx: % delayed elements waiting, '%' element % is dropped", fa_u32(vfx->delayed_capacity),
                     fa_cstr(e->desc.name ? e->desc.name : "?"), fa_u32(i));
            continue;
        }
        VfxDelayed* d = &vfx->delayed[vfx->delayed_count++];
        d->delay = el->delay;
        // The handle is stored as index and generation, so a delayed element of an effect removed
        // in the meantime finds no effect and is dropped in vfx_delayed_update.
        d->effect_index = (u32)effect;
        d->effect_generation = (u32)(effect >> 32);
        d->element = i;
        d->serial = serial;
        d->params = *params;
    }
}

static void vfx_delayed_update(VfxWorld* vfx, f32 dt) {
    u32 i = 0;
    while (i < vfx->delayed_count) {
        VfxDelayed* d = &vfx->delayed[i];
        d->delay -= dt;
        if (d->delay > 0.0f) {
            ++i;
            continue;
        }
        // The entry is copied before the swap-remove overwrites its slot; i is not advanced, so
        // the entry moved into i is checked next.
        VfxDelayed due = *d;
        vfx->delayed[i] = vfx->delayed[--vfx->delayed_count];
        const u64 handle = ((u64)due.effect_generation << 32) | due.effect_index;
        VfxEffect* e = vfx_effect_get(vfx, handle);
        // Delayed entries move on swap-remove, so two elements due in the same frame can play in
        // either order.
        if (e) vfx_play_element(vfx, e, due.element, &due.params, due.serial);
    }
}

static void vfx_retired_update(VfxWorld* vfx, f32 dt) {
    u32 i = 0;
    while (i < vfx->retired_count) {
        VfxRetiredTrail* r = &vfx->retired_trails[i];
        r->remaining -= dt;
        if (r->remaining > 0.0f) {
            ++i;
            continue;
        }
        if (vfx->trails) trail_destroy(vfx->trails, r->trail);
        // Swap-remove as in vfx_delayed_update; the trail is destroyed only when a trail system
        // exists.
        vfx->retired_trails[i] = vfx->retired_trails[--vfx->retired_count];
    }
}

void vfx_world_update(VfxWorld* vfx, const Camera* camera, f32 dt) {
    KX_ASSERT(is_main_thread());
    VfxRequestQueue* q = &vfx->queue;
    // While updating is set, vfx_play asserts in checked builds, since a play written now might be
    // missed by the loop below or erased by the reset.
    __atomic_store_n(&q->updating, 1u, __ATOMIC_SEQ_CST);
    const u32 count = __atomic_load_n(&q->count, __ATOMIC_SEQ_CST);
    const u32 dropped = __atomic_load_n(&q->dropped, __ATOMIC_SEQ_CST);
    if (dropped != 0)
        LOG_WARN("vfx", "vfx: % plays past the % the request buffer holds this frame were dropped", fa_u32(dropped), fa_u32(q->capacity));
    // count can pass capacity because failed reservations still add to it, so only the first
    // capacity items are read.
    const u32 n = count < q->capacity ? count : q->capacity;
    for (u32 i = 0; i < n; ++i) {
        VfxPlayRequest* r = &q->items[i];
        const u64 effect = ((u64)r->effect[1] << 32) | r->effect[0];
        if (effect == 0) continue;  // a slot of a lane's run that was never played
        vfx_play_now(vfx, effect, &r->params);
        // Clearing the slot makes unused run slots read as empty in the next frame.
        r->effect[0] = r->effect[1] = 0;
    }
    if (count != 0)
        for (u32 i = 0; i < KX_MAX_LANES; ++i) q->runs[i].next = q->runs[i].end = 0;
    __atomic_store_n(&q->count, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&q->dropped, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&q->updating, 0u, __ATOMIC_SEQ_CST);

    // Delayed elements queued by this frame's plays already lose this frame's dt: a 0.1 s delay
    // with dt 0.016 is left at 0.084.
    vfx_delayed_update(vfx, dt);
    vfx_loops_update(vfx, dt);
    vfx_lights_update(vfx, dt);
    if (vfx->active_transients != 0) vfx_transients_update(vfx, dt);
    vfx_retired_update(vfx, dt);

    // With no camera the last known position is kept and pushed again.
    if (camera) {
        vfx->camera_pos[0] = camera->pos.x;
        vfx->camera_pos[1] = camera->pos.y;
        vfx->camera_pos[2] = camera->pos.z;
    }
    for (u32 i = 0; i < vfx->table_material_count; ++i)
        if (vfx->table_materials[i].lit) particle_material_set_vec3(vfx->particles, vfx->table_materials[i].material, "camera_pos", vfx->camera_pos);
    vfx_ambient_update(vfx, camera, dt);
}
