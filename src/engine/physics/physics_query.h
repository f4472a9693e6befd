// World queries against a built collision layer (a PhysicsWorld): the box query that walks the
// grid cells, the sorted buckets and their interval trees, and the ray casts on top of it.
//
// Rules for callers:
// - Queries read the world and write nothing into it; any number may run at once on any threads,
//   but never while a layer build rewrites that world. Callbacks run on the calling thread in
//   walk order, and the walk cannot be stopped early.
// - Filter words are those of physics_shapes.h (category low, mask high; zero = category 1,
//   mask all). Groups play no part in queries.
// - A null world gives no callback and 0 from every query; a null exclusion excludes nothing.
#pragma once
#include "engine/physics/physics_layer.h"
#include "engine/physics/physics_segment.h"

typedef CollisionLayer PhysicsWorld;

struct PhysicsQueryExclusion {
    const PhysicsWorld* world;  // null excludes nothing
    u32 id;                     // collider id of the excluded row in that world
};

struct PhysicsQueryCandidate {
    u32 slot;  // the row's slot in the layer's arrays
    u32 id;    // the row's collider id (its index in the build's input array)
    ColliderBody body;
};

// The result is ignored: the walk visits every candidate.
typedef void (*PhysicsQueryFn)(const PhysicsQueryCandidate* candidate, void* user);

// Calls fn once for each row whose box overlaps `box` (closed) and passes the filter word and
// exclusion. A box with a NaN bound visits nothing; infinite bounds are accepted.
void physics_query_aabb(const f32 box[6], const PhysicsWorld* world, u64 filter, const PhysicsQueryExclusion* exclusion,
                        PhysicsQueryFn fn, void* user);
// The nearest hit (equal fractions: the one visited last); hit and id may be null.
i32 physics_raycast_closest(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter,
                            const PhysicsQueryExclusion* exclusion, PhysicsRayHit* hit, u32* id);
i32 physics_raycast(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter, PhysicsRayHit* hit, u32* id);
// The first collider hit in walk order, not necessarily the nearest.
i32 physics_raycast_any(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter, PhysicsRayHit* hit,
                        u32* id);
