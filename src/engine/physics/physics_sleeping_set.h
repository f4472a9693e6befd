// Sleeping set: the rigid-body step's dynamic bodies split into a dense list of awake ones and a
// one-cell collision layer of the sleeping ones, so that awake bodies still find sleepers as pair
// partners. The set is rebuilt only once wake and sleep activity has settled.
//
// Counter contract with the step (the step writes these): at the start of every update it zeroes
// woken_count and slept_count; putting a body to sleep adds 1 to slept_count and pending_sleepers;
// waking a body appends it to `woken` while there is room, then either subtracts 1 from
// pending_sleepers (slot_of is not -1: it never left `awake`) or appends it to `awake` and adds 1
// to woken_sleepers (it was in the sleeping layer, where it stays until the next rebuild).
//
// Rules for callers:
// - init, reset and stable run on one thread (the step's main lane).
// - rebuild is called by every lane of the running lane set together (it meets lane barriers and
//   runs a layer build); count must not exceed capacity, as for reset (fatal otherwise).
// - The five arrays come from the allocator given to init and are never freed by the set; the
//   arena is the set's own and is reset at every rebuild.
#pragma once
#include "engine/physics/physics_rigidbody.h"

struct PhysicsSleepingSet {
    i32 capacity;
    i32* awake;                  // [capacity] body indices of the awake bodies, dense
    i32 awake_count;
    i32* slot_of;                // [capacity] position in `awake`, or -1 while in the sleeping layer
    i32* sleeping;               // [capacity] body index of each sleeping row, in layer input order
    ColliderBody* sleeping_rows;  // [capacity] the sleeping layer's input rows
    i32 sleeping_count;
    CollisionLayer layer;        // one cell over sleeping_rows; its ids index `sleeping`
    Arena* arena;                // holds the layer's arrays
    i32* woken;                  // [capacity] bodies woken during the current update
    i32 woken_count;
    i32 slept_count;
    i32 pending_sleepers;        // asleep but not yet moved into the sleeping layer
    i32 woken_sleepers;          // woken while still in the sleeping layer
    i32 stable_updates;          // consecutive updates without wake or sleep activity
};

// The body's current row; it may fill and return `scratch`.
typedef const ColliderBody* (*PhysicsSleepRowFn)(ColliderBody* scratch, i32 body, void* user);

void physics_sleeping_set_init(PhysicsSleepingSet* set, Allocator* a, i32 capacity);
// Every body below count awake in index order, the rest out of the list, the layer emptied.
void physics_sleeping_set_reset(PhysicsSleepingSet* set, i32 count);
// Counts quiet updates; true once the layer is out of date and `threshold` updates were quiet.
b32 physics_sleeping_set_stable(PhysicsSleepingSet* set, i32 threshold);
void physics_sleeping_set_rebuild(PhysicsSleepingSet* set, const RigidBodySleep* sleep, i32 count,
                                  PhysicsSleepRowFn row_fn, void* user, v3 bounds_min, v3 bounds_max);
