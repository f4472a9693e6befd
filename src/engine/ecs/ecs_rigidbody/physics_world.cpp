/*
 * Finds the physics layer of an ECS world. It looks up the "EcsPhysicsWorld" resource through a
 * one-entry, process-wide cache keyed by world id, then turns a generational handle into the layer
 * of its record. Both public entry points share that lookup path.
 */
#include "engine/ecs/ecs_rigidbody/physics_world.h"

#include <atomic>

#include "engine/ecs/ecs_entity.h"

// (world id << 32) | resource id of the last world looked up; no world has id 0.
static std::atomic<u64> g_physics_world_resource{0};

static EcsPhysicsWorld* physics_world_resource(EcsWorld* w) {
    if (!w) return nullptr;
    u64 cached = g_physics_world_resource.load(std::memory_order_relaxed);
    i32 id;
    // A hit needs the high half to equal the world id, so the starting value of 0 never matches.
    // For example, world 3 with resource 7 caches 0x0000000300000007, and world 4 then misses and
    // looks the resource up again.
    if ((u32)(cached >> 32) == w->id) {
        id = (i32)(u32)cached;
    } else {
        id = ecs_resource_find(w, "EcsPhysicsWorld");
        if (!id) return nullptr;  // not cached: the resource may be created later
        g_physics_world_resource.store(((u64)w->id << 32) | (u32)id, std::memory_order_relaxed);
    }
    return (EcsPhysicsWorld*)ecs_resource_get(w, id);
}

static PhysicsWorld* physics_world_resolve_in(const EcsPhysicsWorld* r, u64 handle) {
    if (!r) return nullptr;
    PhysicsWorldRecord* record = handle_array_get(&r->worlds, handle);
    return record ? &record->layer : nullptr;
}

PhysicsWorld* physics_world_from_ecs(EcsWorld* w) {
    EcsPhysicsWorld* r = physics_world_resource(w);
    // Uses the handle the resource currently marks as current, so a stale current handle also
    // yields null.
    return r ? physics_world_resolve_in(r, r->current) : nullptr;
}

PhysicsWorld* physics_world_resolve(EcsWorld* w, u64 handle) {
    return physics_world_resolve_in(physics_world_resource(w), handle);
}
