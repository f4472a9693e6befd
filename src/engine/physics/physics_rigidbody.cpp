#include "engine/physics/physics_rigidbody.h"

void physics_broadphase_pair_handler(const CollisionLayer* la, i32 slot_a, const CollisionLayer* lb, i32 slot_b,
                                     i32 bucket_a, i32 bucket_b, i32 list, PhysicsPairFn fn, void* user) {
    if (!physics_pair_accepted(la->filters[slot_a], la->groups[slot_a], lb->filters[slot_b], lb->groups[slot_b])) return;
    PhysicsBroadphasePair pair;
    pair.slots = (u64)(u32)slot_a | ((u64)(u32)slot_b << 32);
    pair.id_a = la->ids[slot_a];
    pair.id_b = lb->ids[slot_b];
    pair.row_a = &la->rows[slot_a];
    pair.row_b = &lb->rows[slot_b];
    pair.bucket_a = bucket_a;
    pair.bucket_b = bucket_b;
    pair.list = list;
    fn(&pair, user);
}
