// Rigid-body records that the collision code serves: the per-body sleep record, the head of the
// step's settings (the world grid), and the step's handler of broadphase candidate pairs.
//
// Rules for callers:
// - physics_broadphase_pair_handler runs on whichever lane sweeps the pair; the pair function it
//   calls must be safe for that (the step's writes only the calling lane's list).
// - A pair record and the rows it points at are valid only during the pair function's call.
#pragma once
#include "engine/physics/physics_layer.h"

// 16 bytes a body. The collision code reads only `sleeping` (not 0 = asleep); the step keeps the
// body's island in `island` and owns the other two words.
struct RigidBodySleep {
    u32 first;
    u32 island;
    u32 sleeping;
    u32 last;
};
static_assert(sizeof(RigidBodySleep) == 16, "RigidBodySleep is four u32 words");

// The step's settings open with the world bounds and the broadphase cell counts, laid out as a
// CollisionGridDesc so that the head serves as the grid description of the layer builds.
struct PhysicsSettings {
    v3 bounds_min;
    v3 bounds_max;
    i32 dims[3];
};
static_assert(offsetof(PhysicsSettings, bounds_min) == offsetof(CollisionGridDesc, bounds_min) &&
                  offsetof(PhysicsSettings, bounds_max) == offsetof(CollisionGridDesc, bounds_max) &&
                  offsetof(PhysicsSettings, dims) == offsetof(CollisionGridDesc, dims),
              "PhysicsSettings opens with a CollisionGridDesc");

static inline const CollisionGridDesc* physics_settings_grid(const PhysicsSettings* s) {
    return (const CollisionGridDesc*)(const void*)s;
}

// An accepted candidate pair: slot in A in the low 32 bits and slot in B in the high 32 bits of
// `slots`, the two rows' input ids, the rows themselves, both buckets and the caller's list.
struct PhysicsBroadphasePair {
    u64 slots;
    i32 id_a;
    i32 id_b;
    const ColliderBody* row_a;
    const ColliderBody* row_b;
    i32 bucket_a;
    i32 bucket_b;
    i32 list;
};

typedef void (*PhysicsPairFn)(const PhysicsBroadphasePair* pair, void* user);

// Applies pair acceptance (physics_pair_accepted) to the two layer rows; hands an accepted pair
// to fn(pair, user) and drops a rejected one silently.
void physics_broadphase_pair_handler(const CollisionLayer* layer_a, i32 slot_a, const CollisionLayer* layer_b,
                                     i32 slot_b, i32 bucket_a, i32 bucket_b, i32 list, PhysicsPairFn fn, void* user);
