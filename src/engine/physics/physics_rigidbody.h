// Rigid-body records that the collision code serves: the per-body sleep record, the settings of a
// rigid-body world (whose head is the world grid), and the step's handler of broadphase pairs.
//
// Rules for callers:
// - physics_broadphase_pair_handler runs on whichever lane sweeps the pair; the pair function it
//   calls must be safe for that (the step's writes only the calling lane's lists).
// - A pair record is valid only during the pair function's call.
#pragma once
#include "engine/physics/physics_layer.h"

// A dynamic body's sleep record, 16 bytes. The collision code reads only `sleeping` (not 0 =
// asleep); the step keeps the rest: seconds the body has been still, the island it fell asleep
// with (ids from 1), and the wake request a contact with an awake body leaves on a sleeper.
struct RigidBodySleep {
    f32 timer;
    i32 island;
    b32 sleeping;
    b32 wake_request;
};
static_assert(sizeof(RigidBodySleep) == 16 && alignof(RigidBodySleep) == 4, "RigidBodySleep is 16 bytes");

// The settings of a rigid-body world. The record opens with the world bounds and the broadphase
// cell counts, laid out as a CollisionGridDesc so that the head serves as the grid description of
// the layer builds.
struct PhysicsSettings {
    v3 world_min;
    v3 world_max;
    i32 grid_dims[3];
    v3 gravity;                     // m/s^2 on every dynamic body
    f32 linear_damping;             // handed to the solver unless the body has no_damping
    f32 angular_damping;
    f32 max_contact_push_velocity;  // kept for callers; the contact push-out limit is contact_max_bias_velocity
    i32 iteration_count;            // biased iterations per substep; below 1 counts as 1
    i32 substep_count;              // below 1 counts as 1
    i32 solver_lanes;               // 0 or less: automatic
    f32 sleep_linear_velocity;      // still below this speed (strict)
    f32 sleep_angular_velocity;
    f32 sleep_time;                 // seconds an island stays still before it sleeps
    f32 contact_hertz;
    f32 contact_damping_ratio;
    f32 contact_max_bias_velocity;
    f32 restitution_threshold;
    u64 arena_size;  // reserve of the world arena's first chunk; 0 means 8 MiB
};
static_assert(offsetof(PhysicsSettings, world_min) == offsetof(CollisionGridDesc, bounds_min) &&
                  offsetof(PhysicsSettings, world_max) == offsetof(CollisionGridDesc, bounds_max) &&
                  offsetof(PhysicsSettings, grid_dims) == offsetof(CollisionGridDesc, dims),
              "PhysicsSettings opens with a CollisionGridDesc");

static inline const CollisionGridDesc* physics_settings_grid(const PhysicsSettings* s) {
    return (const CollisionGridDesc*)(const void*)s;
}

// Bounds and dims from the caller, every other field but arena_size from the defaults: gravity
// (0, -9.81, 0), damping 0.05, 2 iterations, 2 substeps, sleep below 0.01 m/s and 2 degrees/s for
// 0.5 s, contacts at 30 Hz with damping ratio 10 and at most 3 m/s of push-out.
PhysicsSettings* physics_settings_default(PhysicsSettings* out, const v3 bounds[2], const i32 dims[3]);

// An accepted pair of layer rows as the contact jobs receive it: both rows' slots (sorted row
// index) and ids in their layers, copies of both rows, their buckets and the task number of the
// pass that found it. Built on the stack for each pair; valid during the callback only.
struct PhysicsLayerPair {
    u32 row_a;
    u32 row_b;
    u32 id_a;
    u32 id_b;
    ColliderBody body_a;
    ColliderBody body_b;
    i32 bucket_a;
    i32 bucket_b;
    i32 task;
};

// context: the caller's; layer_b and row_b: where the second row lives.
typedef void (*PhysicsPairFn)(const PhysicsLayerPair* pair, void* context, const CollisionLayer* layer_b, u32 row_b);

// Applies pair acceptance (physics_pair_accepted) to the two layer rows; hands an accepted pair
// (task = `list`) to fn and drops a rejected one silently.
void physics_broadphase_pair_handler(const CollisionLayer* layer_a, i32 slot_a, const CollisionLayer* layer_b,
                                     i32 slot_b, i32 bucket_a, i32 bucket_b, i32 list, PhysicsPairFn fn, void* user);
