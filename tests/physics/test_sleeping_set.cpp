/*
 * Checks how the sleeping set tracks awake and sleeping bodies. Init fills `awake` with every
 * index and makes `slot_of` its inverse. Reset truncates the awake range and marks the dropped
 * bodies -1. Rebuild sorts bodies by their sleep flags into `awake`, `sleeping` and a layer of
 * sleeping rows. Stable says when enough quiet updates have passed since sleep activity. The tests
 * write the set's counters directly, as the step does before each check, and run rebuild on 1, 2
 * and 4 lanes, expecting the same result on each.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_sleeping_set.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

// Row store reached through the `user` pointer of `body_row`.
struct Bodies {
    std::vector<ColliderBody> rows;
};

// Odd bodies are returned straight from the vector and even ones through the caller's scratch row,
// so rebuild is exercised with both kinds of returned pointer.
const ColliderBody* body_row(ColliderBody* scratch, i32 body, void* user) {
    Bodies* b = (Bodies*)user;
    if (body % 2) return &b->rows[body];
    *scratch = b->rows[body];  // even bodies come back through the scratch row
    return scratch;
}

struct SetFixture {
    TestArena arena;
    PhysicsSleepingSet set;
    explicit SetFixture(i32 capacity) {
        // Zeroed first so the first init starts from an empty struct; a later init replaces
        // `set.arena`, and the destructor frees whichever arena the set holds last.
        memset(&set, 0, sizeof(set));
        physics_sleeping_set_init(&set, &arena.alloc, capacity);
    }
    ~SetFixture() { arena_destroy(set.arena); }
};

// One update as the step runs it: counters zeroed, activity recorded, then the stability check.
bool update(PhysicsSleepingSet* s, int slept) {
    s->woken_count = 0;
    s->slept_count = slept;
    // `pending_sleepers` accumulates across updates while `woken_count` and `slept_count` describe
    // only this update; the stability check reads all three.
    s->pending_sleepers += slept;
    return physics_sleeping_set_stable(s, 8);
}

}  // namespace

TEST(SleepingSet, InitLeavesEveryBodyAwake) {
    SetFixture f(4);
    EXPECT_EQ(f.set.capacity, 4);
    EXPECT_EQ(f.set.awake_count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.set.awake[i], i);
        EXPECT_EQ(f.set.slot_of[i], i);
    }
    EXPECT_EQ(f.set.sleeping_count, 0);
    EXPECT_EQ(f.set.layer.row_count, 0);
    // Straight after init nothing is pending and nothing has woken, so the layer counts as current
    // and the set is not stable.
    EXPECT_FALSE(physics_sleeping_set_stable(&f.set, 8));
    // Reset to 2 keeps awake bodies 0 and 1 and gives bodies 2 and 3 slot -1.
    physics_sleeping_set_reset(&f.set, 2);
    EXPECT_EQ(f.set.awake_count, 2);
    EXPECT_EQ(f.set.slot_of[2], -1);
    EXPECT_EQ(f.set.slot_of[3], -1);
    // A second init (the step's capacity grew) forgets everything and replaces the arena.
    physics_sleeping_set_init(&f.set, &f.arena.alloc, 8);
    EXPECT_EQ(f.set.awake_count, 8);
    EXPECT_EQ(f.set.slot_of[7], 7);
}

TEST(SleepingSet, RebuildSplitsAwakeAndSleeping) {
    Bodies bodies;
    for (int i = 0; i < 4; ++i) bodies.rows.push_back(sphere_row({(f32)i * 3, 0, 0}, 1));
    // Bodies 1 and 3 are the ones with nonzero sleep fields, and they are the ones expected in
    // `sleeping`.
    const RigidBodySleep flags[4] = {{0, 0, 0, 0}, {0, 7, 1, 0}, {0, 0, 0, 0}, {0, 9, 5, 0}};
    for (u32 lanes : {1u, 2u, 4u}) {
        SetFixture f(4);
        // Rebuild clears the pending count and the stability counter, but leaves the woken list
        // alone (checked below).
        f.set.pending_sleepers = 2;
        f.set.woken_count = 1;
        f.set.woken[0] = 3;
        lane_test_run(lanes, 0, [&](u32) {
            physics_sleeping_set_rebuild(&f.set, flags, 4, body_row, &bodies, {-50, -50, -50}, {50, 50, 50});
        });
        // The awake list keeps body order (0, then 2), and `slot_of` gives each body's position in
        // it or -1 once it sleeps.
        EXPECT_EQ(f.set.awake_count, 2) << lanes;
        EXPECT_EQ(f.set.awake[0], 0);
        EXPECT_EQ(f.set.awake[1], 2);
        const i32 slot_of[] = {0, -1, 1, -1};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f.set.slot_of[i], slot_of[i]) << i;
        ASSERT_EQ(f.set.sleeping_count, 2);
        EXPECT_EQ(f.set.sleeping[0], 1);
        EXPECT_EQ(f.set.sleeping[1], 3);
        EXPECT_EQ(0, memcmp(&f.set.sleeping_rows[1], &bodies.rows[3], sizeof(ColliderBody)));
        // Both sleepers (spheres at x 3 and 9) fall into bucket 0 of the layer.
        ASSERT_EQ(f.set.layer.row_count, 2);
        EXPECT_EQ(f.set.layer.bucket_total, 2);
        EXPECT_EQ(f.set.layer.bucket_count[0], 2u);
        EXPECT_EQ(f.set.layer.ids[0], 0);  // indexes `sleeping`
        EXPECT_EQ(f.set.layer.ids[1], 1);
        EXPECT_EQ(f.set.pending_sleepers, 0);
        EXPECT_EQ(f.set.stable_updates, 0);
        EXPECT_EQ(f.set.woken_count, 1);  // left for the step
    }
}

TEST(SleepingSet, RebuildWithoutSleepersLeavesTheLayerEmpty) {
    Bodies bodies;
    for (int i = 0; i < 3; ++i) bodies.rows.push_back(sphere_row({0, 0, 0}, 1));
    const RigidBodySleep awake[3] = {};
    SetFixture f(3);
    lane_test_run(2, 0, [&](u32) { physics_sleeping_set_rebuild(&f.set, awake, 3, body_row, &bodies, {-1, -1, -1}, {1, 1, 1}); });
    EXPECT_EQ(f.set.awake_count, 3);
    EXPECT_EQ(f.set.sleeping_count, 0);
    EXPECT_EQ(f.set.layer.row_count, 0);
    EXPECT_EQ(f.set.layer.bucket_start, nullptr);
    // With no sleepers, rebuild allocates nothing from the set's arena.
    EXPECT_EQ(arena_used(f.set.arena), 0u);
}

TEST(SleepingSet, StableAfterEightQuietUpdates) {
    SetFixture f(4);
    // A sleep resets the count. The next seven quiet updates return false, the eighth returns true
    // (threshold 8), and it stays true while updates remain quiet.
    EXPECT_FALSE(update(&f.set, 1));  // a body falls asleep
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(update(&f.set, 0)) << "quiet update " << i;
    EXPECT_TRUE(update(&f.set, 0));
    EXPECT_TRUE(update(&f.set, 0));
    // Activity starts the count again.
    EXPECT_FALSE(update(&f.set, 1));
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(update(&f.set, 0));
    EXPECT_TRUE(update(&f.set, 0));
    // With nothing pending and no woken sleeper the layer is current: never stable.
    SetFixture quiet(4);
    // Forty quiet updates after init: the threshold alone is not enough without something pending
    // or woken.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(update(&quiet.set, 0));
    // A body that falls asleep and wakes before any rebuild: pending back to 0, still in `awake`.
    SetFixture back(4);
    update(&back.set, 1);
    back.set.woken[back.set.woken_count++] = 2;
    // The body slept and woke before any rebuild, so it still holds an awake slot and pending is
    // back to 0; the set never reports stable.
    ASSERT_NE(back.set.slot_of[2], -1);
    back.set.pending_sleepers -= 1;
    EXPECT_FALSE(physics_sleeping_set_stable(&back.set, 8));
    EXPECT_EQ(back.set.awake_count, 4);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(update(&back.set, 0));
}

TEST(SleepingSetDeathTest, CountAboveCapacityIsFatal) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // rather than in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetFixture f(4);
            physics_sleeping_set_reset(&f.set, 5);
        },
        rx("assert triggered: physics_sleeping_set_reset: count 5 exceeds capacity 4"));
    EXPECT_DEATH(
        {
            SetFixture f(2);
            Bodies bodies;
            const RigidBodySleep flags[3] = {};
            physics_sleeping_set_rebuild(&f.set, flags, 3, body_row, &bodies, {-1, -1, -1}, {1, 1, 1});
        },
        rx("assert triggered: physics_sleeping_set_rebuild: count 3 exceeds capacity 2"));
}
