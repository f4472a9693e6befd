// Broadphase pair pass: one sorted bucket of a layer swept against a different sorted bucket of
// the same or another layer, reporting every pair of rows whose world boxes overlap (closed
// intervals) exactly once, A's row first, to the rigid-body step's pair handler.
//
// Rules for callers:
// - The two buckets must differ: one bucket against itself would report every pair twice and each
//   row against itself (the step sweeps a bucket among its own rows with a pass of its own).
// - The pass only reads the layers; many passes may run at once on different lanes.
#pragma once
#include "engine/physics/physics_rigidbody.h"

// `list` is passed through unchanged to the handler.
void physics_broadphase_bucket_pairs(const CollisionLayer* layer_a, i32 bucket_a, const CollisionLayer* layer_b,
                                     i32 bucket_b, i32 list, PhysicsPairFn handler, void* user);
