/*
 * Keeps rigid bodies split into awake and sleeping ones, along with a collision layer built over
 * copies of the sleeping rows in an arena the set owns. init allocates the arrays and the arena,
 * and then reset marks every body awake. rebuild repartitions the bodies from their sleep flags
 * and builds the layer across all lanes. stable counts quiet updates. slot_of maps a body index to
 * its position in awake, or to -1 when the body is not awake.
 */
#include "engine/physics/physics_sleeping_set.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"

// One layer of `capacity` rows needs under 280 bytes a row; the MiB covers buckets and the build.
enum { SLEEPING_SET_BYTES_PER_BODY = 280, SLEEPING_SET_COMMIT = 65536 };

// set->arena must be null or a live arena on entry, because any earlier arena is destroyed before
// the memset. The five arrays come from a.
void physics_sleeping_set_init(PhysicsSleepingSet* set, Allocator* a, i32 capacity) {
    if (set->arena) arena_destroy(set->arena);
    memset(set, 0, sizeof(*set));
    set->capacity = capacity;
    const u64 n = (u64)(capacity > 0 ? capacity : 0);
    set->awake = (i32*)allocator_alloc(a, n * sizeof(i32), 16, 1);
    set->slot_of = (i32*)allocator_alloc(a, n * sizeof(i32), 16, 1);
    set->woken = (i32*)allocator_alloc(a, n * sizeof(i32), 16, 1);
    set->sleeping = (i32*)allocator_alloc(a, n * sizeof(i32), 16, 1);
    set->sleeping_rows = (ColliderBody*)allocator_alloc(a, n * sizeof(ColliderBody), 16, 1);
    // The arena is sized for one layer over every row, so 1000 rows give 280000 bytes plus 1 MiB.
    set->arena = arena_create_tagged(n * SLEEPING_SET_BYTES_PER_BODY + KX_MB(1), SLEEPING_SET_COMMIT, __FILE__, __LINE__);
    physics_sleeping_set_reset(set, capacity);
}

void physics_sleeping_set_reset(PhysicsSleepingSet* set, i32 count) {
    KX_ASSERTF(count >= 0 && count <= set->capacity,
               "assert triggered: physics_sleeping_set_reset: count % exceeds capacity %", fa_i32(count),
               fa_i32(set->capacity));
    // The first count bodies are awake in index order, so each one's slot equals its index; every
    // later body is marked -1.
    for (i32 i = 0; i < count; ++i) set->awake[i] = set->slot_of[i] = i;
    for (i32 i = count; i < set->capacity; ++i) set->slot_of[i] = -1;
    set->awake_count = count;
    // The layer is zeroed without being freed, because its memory lives in the arena.
    memset(&set->layer, 0, sizeof(set->layer));
    set->sleeping_count = 0;
    set->woken_count = 0;
    set->slept_count = 0;
    set->pending_sleepers = 0;
    set->woken_sleepers = 0;
    set->stable_updates = 0;
}

b32 physics_sleeping_set_stable(PhysicsSleepingSet* set, i32 threshold) {
    // Any body that slept or woke this update restarts the count of quiet updates.
    if (set->slept_count > 0 || set->woken_count > 0)
        set->stable_updates = 0;
    else
        set->stable_updates += 1;
    // With threshold 3 and pending sleepers, the third quiet call in a row returns 1. With no
    // pending or woken sleepers, the result stays 0 however long the set stays quiet.
    return (set->pending_sleepers != 0 || set->woken_sleepers != 0) && set->stable_updates >= threshold;
}

static b32 physics_sleeping_set_on_main_lane(void) {
    ThreadContext* t = tctx_get();
    // A thread with no context counts as the main lane, so single-threaded callers do the
    // partition themselves.
    return !t || t->lane == 0;
}

void physics_sleeping_set_rebuild(PhysicsSleepingSet* set, const RigidBodySleep* sleep, i32 count,
                                  PhysicsSleepRowFn row_fn, void* user, v3 bounds_min, v3 bounds_max) {
    // Every lane must call rebuild, since both barriers wait for all lanes; only the main lane
    // writes the partition.
    if (physics_sleeping_set_on_main_lane()) {
        KX_ASSERTF(count >= 0 && count <= set->capacity,
                   "assert triggered: physics_sleeping_set_rebuild: count % exceeds capacity %", fa_i32(count),
                   fa_i32(set->capacity));
        set->awake_count = 0;
        set->sleeping_count = 0;
        for (i32 i = 0; i < count; ++i) {
            if (sleep[i].sleeping != 0) {
                ColliderBody scratch;
                memset(&scratch, 0, sizeof(scratch));
                // row_fn may fill the zeroed scratch or return a row of its own; either way, the
                // row is copied before scratch leaves scope.
                const ColliderBody* row = row_fn(&scratch, i, user);
                set->sleeping[set->sleeping_count] = i;
                memcpy(&set->sleeping_rows[set->sleeping_count], row, sizeof(ColliderBody));
                set->sleeping_count += 1;
                set->slot_of[i] = -1;
            } else {
                set->slot_of[i] = set->awake_count;
                set->awake[set->awake_count] = i;
                set->awake_count += 1;
            }
        }
        // Resetting the arena discards the previous layer's memory, so the layer struct is cleared
        // right after it.
        arena_reset(set->arena);
        memset(&set->layer, 0, sizeof(set->layer));
        set->pending_sleepers = 0;
        set->woken_sleepers = 0;
        set->stable_updates = 0;
    }
    // Other lanes must not read sleeping_rows or sleeping_count until the main lane has written
    // them.
    lane_barrier_all_current();
    if (set->sleeping_count > 0) {
        Allocator a;
        // Each lane wraps the same arena in its own Allocator value.
        allocator_from_arena(&a, set->arena);
        CollisionGridDesc desc = {bounds_min, bounds_max, {1, 1, 1}};
        if (physics_sleeping_set_on_main_lane()) memset(&set->layer, 0, sizeof(set->layer));
        collision_layer_build(&set->layer, set->sleeping_rows, set->sleeping_count, &desc, &a);
    }
    // No lane returns before the layer is complete.
    lane_barrier_all_current();
}
