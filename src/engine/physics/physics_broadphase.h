// Broadphase pair passes: every pair of rows whose world boxes overlap (closed intervals) and
// whose filters accept each other, reported exactly once to the pair callback with the task
// number of the pass that found it. With c the cell count of the moving bodies' layer (its
// overflow bucket is c): pairs within cell k get task k; within the overflow bucket c; cell k
// against the overflow bucket c + 1 + k; bucket k against a single-bucket layer (static colliders,
// sleeping bodies) 2c + 1 + k for a cell and 3c for the overflow bucket when c >= 2, else c + 1 + k.
// The invalid bucket (c + 1) is never visited.
//
// Rules for callers:
// - The bucket walk takes two different buckets: one bucket against itself would report every
//   pair twice and each row against itself (physics_pairs_cell sweeps a bucket among its rows).
// - The passes only read the layers; any number run at once on different lanes. The callback runs
//   on the lane that found the pair.
// - physics_pairs_overflow is called by every lane of the step together; its cell claims use the
//   caller's cursor and pass number (lane_claim).
#pragma once
#include "engine/physics/physics_rigidbody.h"

// Non-zero: skip the row of this id.
typedef b32 (*PhysicsPairExcludeFn)(u32 id, void* context);

// Two sorted buckets against each other; `list` is the task handed to the handler.
void physics_broadphase_bucket_pairs(const CollisionLayer* layer_a, i32 bucket_a, const CollisionLayer* layer_b,
                                     i32 bucket_b, i32 list, PhysicsPairFn handler, void* user);
// Pairs among the rows of one cell (task = the cell).
void physics_pairs_cell(const CollisionLayer* layer, i32 cell, PhysicsPairFn fn, void* context);
// The overflow pass of one lane (nothing for a single-cell layer): the lane's share of the
// overflow rows (lane_range, in slot order) against the following overflow rows, then claimed
// cells against the overflow bucket. Lane l's pairs come in slot order after those of lanes below
// l, so lanes' findings appended in lane order are the one-lane order whatever the lane count.
void physics_pairs_overflow(const CollisionLayer* layer, u32 lane, u32 lanes, volatile u64* claim_cursor, u32 claim_pass,
                            PhysicsPairFn fn, void* context);
// The task of bucket k of `layer` against a single-bucket layer.
i32 physics_pairs_layer_task(const CollisionLayer* layer, i32 bucket);
// Every row of `bucket` whose id `exclude` (may be null) does not reject, against the other
// layer's bucket 0.
void physics_pairs_vs_layer(const CollisionLayer* layer, const CollisionLayer* other, i32 bucket,
                            PhysicsPairExcludeFn exclude, PhysicsPairFn fn, void* context);
// One row against the other layer's bucket 0: a binary search for the rows starting inside its x
// interval, and an interval-tree walk for those starting left of it and reaching in.
void physics_pairs_row_vs_layer(const CollisionLayer* layer, u32 row, const CollisionLayer* other, i32 bucket, i32 task,
                                PhysicsPairFn fn, void* context);
