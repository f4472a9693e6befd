/*
 * Builds the contact jobs' pair record from two broadphase layer rows that pass acceptance, and
 * fills a PhysicsSettings with default tuning.
 */
#include "engine/physics/physics_rigidbody.h"

// The filters and groups of both rows are checked first. The record lives in this frame, so it
// ends when fn returns.
void physics_broadphase_pair_handler(const CollisionLayer* la, i32 slot_a, const CollisionLayer* lb, i32 slot_b,
                                     i32 bucket_a, i32 bucket_b, i32 list, PhysicsPairFn fn, void* user) {
    if (!physics_pair_accepted(la->filters[slot_a], la->groups[slot_a], lb->filters[slot_b], lb->groups[slot_b])) return;
    PhysicsLayerPair pair;
    pair.row_a = (u32)slot_a;
    pair.row_b = (u32)slot_b;
    pair.id_a = (u32)la->ids[slot_a];
    pair.id_b = (u32)lb->ids[slot_b];
    pair.body_a = la->rows[slot_a];
    pair.body_b = lb->rows[slot_b];
    pair.bucket_a = bucket_a;
    pair.bucket_b = bucket_b;
    pair.task = list;
    fn(&pair, user, lb, (u32)slot_b);
}

// arena_size is not written; it keeps whatever out already held.
PhysicsSettings* physics_settings_default(PhysicsSettings* out, const v3 bounds[2], const i32 dims[3]) {
    out->world_min = bounds[0];
    out->world_max = bounds[1];
    for (int i = 0; i < 3; ++i) out->grid_dims[i] = dims[i];
    out->gravity = v3{0.0f, -9.81f, 0.0f};
    out->linear_damping = 0.05f;
    out->angular_damping = 0.05f;
    out->max_contact_push_velocity = 3.0f;
    out->iteration_count = 2;
    out->substep_count = 2;
    out->solver_lanes = 0;
    out->sleep_linear_velocity = 0.01f;
    out->sleep_angular_velocity = 0.0349066f;
    out->sleep_time = 0.5f;
    out->contact_hertz = 30.0f;
    out->contact_damping_ratio = 10.0f;
    out->contact_max_bias_velocity = 3.0f;
    out->restitution_threshold = 1.0f;
    return out;
}
