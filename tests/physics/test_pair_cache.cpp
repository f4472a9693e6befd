/*
 * Exercises a cache of fixed-stride entries keyed by an ordered id pair, or by an id pair plus a
 * kind. A writer first looks a pair up in the map and touches it in place; if it is not there, the
 * writer stages a copy into its lane's buffer. pair_cache_merge folds every staged entry into the
 * map and advances the frame by one. After a merge, an entry written in the step reads frame ==
 * c.frame - 1, and a merge may compact stale entries away. Freeze and thaw keep entries alive
 * across steps where nothing writes them. The tests run on one lane unless they start several.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/physics/physics_pair_cache.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

// The 28 header bytes are two u64 ids and three u32 fields; payload pads the entry to 352 bytes.
// The static_assert pins the stride that contact_cache passes to pair_cache_init.
struct ContactEntry {
    u64 id_a, id_b;
    u32 frame, point_count, frozen;
    u8 payload[352 - 28];
};
static_assert(sizeof(ContactEntry) == 352);

// Header of 8 + 8 + 12 = 28 bytes, then 48 payload bytes and 4 pad bytes, for the 80-byte stride
// used with the joint hash.
struct JointEntry {
    u64 id_a, id_b;
    u32 kind, frame, frozen;
    u8 payload[80 - 28 - 4];
    u32 pad;
};
static_assert(sizeof(JointEntry) == 80);

// Zeroing the whole entry makes frame, frozen and the unused payload start at 0. The mark in
// payload[0] lets a test see which write landed.
ContactEntry contact(u64 a, u64 b, u8 mark = 0) {
    ContactEntry e;
    memset(&e, 0, sizeof(e));
    e.id_a = a;
    e.id_b = b;
    e.payload[0] = mark;
    return e;
}

// With the default capacity of 256, InitSizes expects 512 slots and a 256-entry lane buffer.
void contact_cache(PairCache* c, Allocator* a, u32 capacity = 256) {
    pair_cache_init(c, a, capacity, sizeof(ContactEntry), 16, pair_cache_contact_hash, pair_cache_contact_equal);
}

// The key is {a, b} in that order, so find(c, 2, 1) does not match an entry stored as (1, 2).
// Staged entries are not visible here until a merge.
ContactEntry* find(PairCache* c, u64 a, u64 b) {
    PairCacheContactKey k = {a, b};
    return (ContactEntry*)pair_cache_find(c, &k);
}

// Writes a pair the way the step's writers do: in place when found, else staged.
void write(PairCache* c, u64 a, u64 b, u8 mark = 0) {
    // Looking up first keeps one entry per pair. The touch marks an existing entry as written this
    // step, so it reads frame == c.frame - 1 after the next merge instead of going stale.
    ContactEntry* e = find(c, a, b);
    if (e) {
        pair_cache_touch(c, e);
        e->payload[0] = mark;
    } else {
        ContactEntry n = contact(a, b, mark);
        // Staging returns null once the lane buffer is full, as in
        // FullLaneBufferDropsUntilTheMerge.
        ASSERT_NE(pair_cache_stage(c, &n), nullptr);
    }
}

// Constant answers for every pair, so which entries freeze or thaw depends only on the cache's own
// checks, such as the write frame.
b32 always_asleep(u64, u64, void*) { return 1; }
b32 never_asleep(u64, u64, void*) { return 0; }

}  // namespace

TEST(PairCache, InitSizes) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc);
    EXPECT_EQ(c.slot_count, 512u);
    EXPECT_EQ(c.capacity, 256u);
    EXPECT_EQ(c.frame, 2u);
    EXPECT_EQ(c.lane_count, 1u);
    EXPECT_EQ(c.lane_capacity, 256u);
    // A zero capacity still yields 64 slots and capacity 64. The 128-entry lane buffer is also
    // what capacity 16 gets in FullLaneBufferDropsUntilTheMerge.
    pair_cache_init(&c, &arena.alloc, 0, 80, 20, pair_cache_joint_hash, pair_cache_joint_equal);
    EXPECT_EQ(c.slot_count, 64u);
    EXPECT_EQ(c.capacity, 64u);
    EXPECT_EQ(c.lane_capacity, 128u);
}

TEST(PairCache, EntryLivesOneStepAfterItsWrite) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc);
    write(&c, 1, 2, 7);
    EXPECT_EQ(find(&c, 1, 2), nullptr);  // staged, not yet in the map
    pair_cache_merge(&c);
    ContactEntry* e = find(&c, 1, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame, c.frame - 1);
    EXPECT_EQ(e->payload[0], 7);
    EXPECT_EQ(find(&c, 2, 1), nullptr);  // keys are ordered pairs
    write(&c, 1, 2, 8);                  // in place
    pair_cache_merge(&c);
    e = find(&c, 1, 2);
    EXPECT_EQ(e->frame, c.frame - 1);
    EXPECT_EQ(e->payload[0], 8);
    pair_cache_merge(&c);  // a step without a write: stale
    EXPECT_NE(find(&c, 1, 2)->frame, c.frame - 1);
    EXPECT_EQ(c.count, 1u);  // but too few entries to compact
}

// Compaction needs more than 64 entries and stale entries outnumbering half. For 65 entries with
// 32 rewritten, 33 are stale, which is more than 32.5, so the cache shrinks to 32. With 33
// rewritten only 32 are stale and all 65 stay. Sixty-four stale entries are not past the
// threshold.
TEST(PairCache, CompactsOnlyPastSixtyFourWithMostStale) {
    LaneTestSolo solo;
    struct Case {
        u32 total, rewritten;
        u32 count_after;
    } cases[] = {
        {64, 0, 64},   // 64 all stale: never compacted
        {65, 32, 32},  // 33 stale of 65: compacted
        {65, 33, 65},  // 32 stale of 65: kept
    };
    for (const Case& k : cases) {
        TestArena arena;
        PairCache c;
        contact_cache(&c, &arena.alloc);
        for (u32 i = 0; i < k.total; ++i) write(&c, i, 1000 + i);
        pair_cache_merge(&c);
        ASSERT_EQ(c.count, k.total);
        for (u32 i = 0; i < k.rewritten; ++i) write(&c, i, 1000 + i);
        pair_cache_merge(&c);
        EXPECT_EQ(c.count, k.count_after) << k.total << " " << k.rewritten;
        for (u32 i = 0; i < k.total; ++i) {
            bool present = find(&c, i, 1000 + i) != nullptr;
            // A pair survives if it was rewritten, or if no compaction ran at all.
            EXPECT_EQ(present, i < k.rewritten || k.count_after == k.total) << i;
        }
    }
}

TEST(PairCache, GrowsAndMatchesAMap) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc, 16);
    std::set<std::pair<u64, u64>> model;
    std::mt19937 rng(5);
    for (int step = 0; step < 8; ++step) {
        std::set<std::pair<u64, u64>> written;
        for (int i = 0; i < 120; ++i) {
            u64 a = rng() % 40, b = rng() % 40;
            // A second write of a pair already staged this step would not find it in the map and
            // would stage a duplicate.
            if (written.count({a, b})) continue;  // one writer per pair a step
            write(&c, a, b, (u8)step);
            written.insert({a, b});
            model.insert({a, b});
        }
        pair_cache_merge(&c);
        // After each merge the table is at most half full, even though it started at capacity 16
        // and can receive up to 120 new pairs in a step.
        EXPECT_GE(c.slot_count, 2 * c.count);
        for (auto& p : written) {
            ContactEntry* e = find(&c, p.first, p.second);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->frame, c.frame - 1);
            EXPECT_EQ(e->payload[0], step);
        }
        std::set<std::pair<u64, u64>> held;
        // Entries are indexed densely from 0 to count - 1. Each must be a pair once written, and
        // no key may appear twice.
        for (u32 i = 0; i < c.count; ++i) {
            ContactEntry* e = (ContactEntry*)pair_cache_entry(&c, i);
            EXPECT_TRUE(model.count({e->id_a, e->id_b}));
            EXPECT_TRUE(held.insert({e->id_a, e->id_b}).second);  // no key twice
        }
    }
    EXPECT_EQ(c.dropped, 0);
}

TEST(PairCache, FullLaneBufferDropsUntilTheMerge) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc, 16);  // buffers of 128
    // 128 distinct new pairs exactly fill the single lane's buffer.
    for (u64 i = 0; i < 128; ++i) write(&c, i, 0);
    ContactEntry extra = contact(500, 0);
    EXPECT_EQ(pair_cache_stage(&c, &extra), nullptr);
    EXPECT_EQ(pair_cache_stage(&c, &extra), nullptr);
    EXPECT_EQ(c.dropped, 2);
    pair_cache_merge(&c);
    // The merge clears the drop counter, and the rejected pair is never inserted.
    EXPECT_EQ(c.dropped, 0);
    EXPECT_EQ(c.count, 128u);
    EXPECT_EQ(find(&c, 500, 0), nullptr);
}

TEST(PairCache, JointKeysDifferingInKindAreDistinct) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    pair_cache_init(&c, &arena.alloc, 256, sizeof(JointEntry), 20, pair_cache_joint_hash, pair_cache_joint_equal);
    // Every staged entry has the same two ids and a different kind, so the four entries must not
    // collide.
    for (u32 kind = 3; kind <= 6; ++kind) {
        JointEntry e;
        memset(&e, 0, sizeof(e));
        e.id_a = 11;
        e.id_b = ~0ull;
        e.kind = kind;
        e.payload[0] = (u8)kind;
        pair_cache_stage(&c, &e);
    }
    pair_cache_merge(&c);
    EXPECT_EQ(c.count, 4u);
    for (u32 kind = 3; kind <= 6; ++kind) {
        PairCacheJointKey k = {11, ~0ull, kind};
        JointEntry* e = (JointEntry*)pair_cache_find(&c, &k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->payload[0], kind);
        EXPECT_EQ(e->frame, c.frame - 1);
    }
    PairCacheJointKey missing = {11, ~0ull, 7};
    EXPECT_EQ(pair_cache_find(&c, &missing), nullptr);
}

TEST(PairCache, FreezeThawAndWake) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc);
    const u64 body = 42, wall = (1ull << 63) | 3;
    write(&c, body, wall);
    // 80 more entries take the count past 64, so compaction is able to run during the merges
    // below.
    for (u64 i = 0; i < 80; ++i) write(&c, 100 + i, 1);  // company, so compaction may run
    pair_cache_merge(&c);
    pair_cache_freeze(&c, always_asleep, nullptr);
    for (u32 i = 0; i < c.count; ++i) EXPECT_EQ(((ContactEntry*)pair_cache_entry(&c, i))->frozen, 1u);
    // Frozen entries survive any number of steps and compactions.
    for (int s = 0; s < 5; ++s) pair_cache_merge(&c);
    ASSERT_NE(find(&c, body, wall), nullptr);
    EXPECT_EQ(c.count, 81u);
    // Freezing skips entries not written in the step just merged.
    pair_cache_thaw(&c, never_asleep, nullptr);
    ContactEntry* e = find(&c, body, wall);
    EXPECT_EQ(e->frozen, 0u);
    // Thawing stamps frame 0, so the entry counts as stale rather than as written in the last
    // step.
    EXPECT_EQ(e->frame, 0u);
    pair_cache_freeze(&c, always_asleep, nullptr);
    EXPECT_EQ(find(&c, body, wall)->frozen, 0u);
    // Waking: frozen again, then the body wakes: frame = current, survives one merge, then ages out.
    write(&c, body, wall);
    pair_cache_merge(&c);
    pair_cache_freeze(&c, always_asleep, nullptr);
    pair_cache_merge(&c);
    pair_cache_thaw_entity(&c, body);
    e = find(&c, body, wall);
    EXPECT_EQ(e->frozen, 0u);
    // Waking stamps the current frame, so after the next merge the entry reads c.frame - 1, as if
    // it had just been written.
    EXPECT_EQ(e->frame, c.frame);
    pair_cache_merge(&c);
    e = find(&c, body, wall);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame, c.frame - 1);  // usable for one more step
    EXPECT_EQ(c.count, 1u);  // the 80 thawed, stale companions were compacted away
    pair_cache_merge(&c);
    EXPECT_NE(find(&c, body, wall)->frame, c.frame - 1);  // not written again: stale
}

TEST(PairCache, ResetEmpties) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache c;
    contact_cache(&c, &arena.alloc);
    write(&c, 1, 2);
    pair_cache_merge(&c);
    write(&c, 3, 4);
    // The reset drops both the merged (1, 2) and the staged (3, 4). The merge at the end then
    // shows that nothing staged survives.
    pair_cache_reset(&c);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.frame, 2u);
    EXPECT_EQ(c.staged[0], 0);
    EXPECT_EQ(find(&c, 1, 2), nullptr);
    pair_cache_merge(&c);
    EXPECT_EQ(find(&c, 3, 4), nullptr);
}

// Each lane stages a strided share of the 600 pairs. Lane 0 initialises the cache before the first
// barrier and merges after the second, so no lane stages into an uninitialised cache or during the
// merge.
TEST(PairCache, LanesStageIntoTheirOwnBuffers) {
    for (u32 lanes : {1u, 2u, 4u}) {
        TestArena arena;
        PairCache c;
        lane_test_run(lanes, 0, [&](u32 lane) {
            if (lane == 0) contact_cache(&c, &arena.alloc, 1024);
            lane_barrier_all(tctx_get());
            for (u64 i = lane; i < 600; i += lanes) write(&c, i, i + 1);
            lane_barrier_all(tctx_get());
            if (lane == 0) pair_cache_merge(&c);
        });
        EXPECT_EQ(c.count, 600u) << lanes;
        EXPECT_EQ(c.dropped, 0);
        for (u64 i = 0; i < 600; ++i) EXPECT_NE(find(&c, i, i + 1), nullptr);
    }
}

TEST(PairCacheDeathTest, WriterPastTheLaneCountIsFatal) {
    // The threadsafe style runs the death test in a freshly started process, because the statement
    // starts lane threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TestArena arena;
            PairCache c;
            {
                LaneTestSolo solo;
                contact_cache(&c, &arena.alloc);
            }
            lane_test_run(2, 0, [&](u32 lane) {
                ContactEntry e = contact(1, 2);
                if (lane == 1) pair_cache_stage(&c, &e);
            });
        },
        rx("assert triggered: pair_cache_stage: slot 1 writes a cache staged for 1 lanes"));
}
