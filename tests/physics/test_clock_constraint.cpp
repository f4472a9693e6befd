/*
 * Tests the fixed-step physics clock and the constraint set. The clock adds each frame's time to a
 * per-lane accumulator, returns the number of whole steps owed up to a cap, and reports alpha as
 * the leftover fraction of a step. Further cases check negative and NaN frame times, capping, and
 * lanes advancing independently. Soft coefficients are checked against a table. Constraint tests
 * check which group a constraint lands in, given its bodies' buckets and dynamic flags, along with
 * its header flags and zeroed, aligned data. They also check that merging a lane set into a step
 * set keeps the header order and empties the lane set.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_clock.h"
#include "engine/physics/physics_constraint.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

TEST(PhysicsClock, StepsOwedTime) {
    LaneTestSolo solo;
    PhysicsClock c;
    // At 120 Hz with a cap of 10, one step is 1/120 s and at most 10 steps, 1/12 s, can be owed.
    physics_clock_init(&c, 120, 10);
    EXPECT_FLOAT_EQ(c.step, 0.008333334f);
    EXPECT_FLOAT_EQ(c.max_accumulated, 0.083333336f);
    EXPECT_EQ(physics_clock_alpha(&c), 0.0f);
    EXPECT_EQ(physics_clock_advance(&c, 0.004f), 0);
    EXPECT_NEAR(c.accumulator[0], 0.004f, 1e-7f);
    EXPECT_EQ(physics_clock_advance(&c, 0.004f), 0);
    // 0.004 + 0.004 is still under one step of about 0.008333; the third 0.004 reaches 0.012 and
    // pays one step.
    EXPECT_EQ(physics_clock_advance(&c, 0.004f), 1);
    EXPECT_NEAR(c.accumulator[0], 0.012f - 1.0f / 120.0f, 1e-6f);
    // Alpha is 0.003667 / 0.008333, which is about 0.44.
    EXPECT_NEAR(physics_clock_alpha(&c), 0.44f, 1e-4f);

    physics_clock_init(&c, 120, 10);
    // One second owes 120 steps, but the cap returns 10 and the rest is dropped rather than
    // carried forward.
    EXPECT_EQ(physics_clock_advance(&c, 1.0f), 10);
    EXPECT_LT(fabsf(c.accumulator[0]), 1e-6f);
    EXPECT_EQ(physics_clock_advance(&c, 0.0f), 0);

    physics_clock_init(&c, 120, 10);
    physics_clock_advance(&c, c.step * 0.5f);
    EXPECT_FLOAT_EQ(physics_clock_alpha(&c), 0.5f);
}

TEST(PhysicsClock, NegativeAndNanTimesOweNothingAndNeverPayBack) {
    LaneTestSolo solo;
    PhysicsClock c;
    physics_clock_init(&c, 120, 10);
    physics_clock_advance(&c, 0.004f);
    for (f32 dt : {-0.5f, -0.004f, NAN, -INFINITY}) {
        EXPECT_EQ(physics_clock_advance(&c, dt), 0) << dt;
        EXPECT_NEAR(c.accumulator[0], 0.004f, 1e-7f) << dt;  // owed time is kept
    }
    // +INFINITY is the one bad value that still pays: it is capped at 10 steps and leaves at most
    // one step owed.
    EXPECT_EQ(physics_clock_advance(&c, INFINITY), 10);
    EXPECT_LE(c.accumulator[0], c.step);
}

TEST(PhysicsClock, CappedFrameCarriesOneStepAtMost) {
    LaneTestSolo solo;
    PhysicsClock c;
    physics_clock_init(&c, 120, 3);
    c.accumulator[0] = 0.02f;  // more than a step already owed
    // 0.02 + 1.0 s is capped at 3 steps, and exactly one step is kept rather than the rest of the
    // remainder.
    EXPECT_EQ(physics_clock_advance(&c, 1.0f), 3);
    EXPECT_EQ(c.accumulator[0], c.step);
}

TEST(PhysicsClock, EachLaneAdvancesItsOwnSlot) {
    for (u32 lanes : {1u, 2u, 4u}) {
        PhysicsClock c;
        physics_clock_init(&c, 120, 10);
        i32 counts[4] = {};
        // Each lane advances its own accumulator slot with the same frame times, so every lane
        // must count the same number of steps.
        lane_test_run(lanes, 0, [&](u32 lane) {
            i32 total = 0;
            for (int f = 0; f < 50; ++f) total += physics_clock_advance(&c, 0.0061f);
            counts[lane] = total;
        });
        for (u32 l = 1; l < lanes; ++l) EXPECT_EQ(counts[l], counts[0]) << lanes << " lanes";
        for (u32 l = 0; l < lanes; ++l) EXPECT_EQ(c.accumulator[l], c.accumulator[0]);
        EXPECT_EQ(counts[0], 36);  // 50 * 0.0061 = 0.305 s of 1/120 s steps
    }
}

// A frequency of 0 gives all-zero coefficients whatever zeta and h are, even when h is 0.
TEST(SoftCoefficients, Table) {
    struct Case {
        f32 hertz, zeta, h;
        SoftCoefficients want;
    } cases[] = {
        {30, 10, 1.0f / 240, {9.06865f, 0.942279f, 0.0577207f}},
        {60, 10, 1.0f / 240, {17.4769f, 0.971333f, 0.0286670f}},
        {0, 10, 1.0f / 240, {0, 0, 0}},
        {0, 0, 0, {0, 0, 0}},
        {0, 3, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SoftCoefficients s;
        physics_soft_coefficients(&s, c.hertz, c.zeta, c.h);
        EXPECT_NEAR(s.bias_rate, c.want.bias_rate, 1e-4f * (1 + c.want.bias_rate)) << c.hertz;
        EXPECT_NEAR(s.mass_scale, c.want.mass_scale, 1e-6f) << c.hertz;
        EXPECT_NEAR(s.impulse_scale, c.want.impulse_scale, 1e-6f) << c.hertz;
    }
}

TEST(ConstraintSet, GroupsByBuckets) {
    TestArena arena;
    struct Case {
        i32 cells;
        i32 bucket_a, bucket_b;
        b32 a_dyn, b_dyn;
        i32 group;
        b32 cross;
    } cases[] = {
        {4, 1, 2, 1, 1, 21, 1},  // two dynamic bodies in different buckets: 5S + 1
        {4, 1, 1, 1, 1, 3, 0},
        {4, 2, 3, 1, 0, 6, 0},   // B not dynamic: A's bucket
        {4, 2, 3, 0, 1, 9, 0},   // A not dynamic: B's bucket
        {4, 4, 0, 1, 0, 12, 0},  // the overflow bucket S: 3S
        {4, 5, 5, 1, 1, 29, 0},  // the invalid bucket S + 1: 7S + 1
        {1, 0, 1, 1, 1, 0, 1},   // one cell: the cross group is group 0
        {1, 1, 1, 1, 1, 1, 0},   // and the invalid bucket 1 is group 1
        {1, 0, 0, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        ConstraintSet set;
        physics_constraint_set_init(&set, c.cells, &arena.alloc);
        // With S cells there are 7S + 3 groups, for example 31 for S = 4; a single cell uses just
        // 2 groups.
        EXPECT_EQ(set.group_count, c.cells == 1 ? 2 : 7 * c.cells + 3);
        ConstraintAdded added;
        // Adds bodies 3 and 4 with 40 bytes of data aligned to 8 and a nonzero type hash.
        ConstraintHeader* h = physics_constraint_add(&set, 3, c.bucket_a, c.a_dyn, 4, c.bucket_b, c.b_dyn, 40, 8,
                                                     fnv1a32_cstr("ContactStreamData"), &added);
        EXPECT_EQ(added.group, c.group) << c.cells << " " << c.bucket_a << " " << c.bucket_b;
        EXPECT_EQ(added.header, h);
        EXPECT_EQ(added.set, &set);
        EXPECT_EQ(set.cross_used, c.cross);
        EXPECT_EQ(set.local_used, !c.cross);
        EXPECT_EQ(set.constraint_count, 1);
        // Bit 1 marks A as dynamic, bit 2 marks B as dynamic, and 4 is added on top. For example,
        // A dynamic and B static gives 5.
        EXPECT_EQ(h->flags, (c.a_dyn ? 1 : 0) + (c.b_dyn ? 2 : 0) + 4);
        EXPECT_EQ(h->kind, 0);
        EXPECT_EQ(h->color, 0);
        ASSERT_NE(h->data, nullptr);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(((u8*)h->data)[i], 0);
    }
}

TEST(ConstraintSet, HeadersRecordsAndMerge) {
    TestArena arena;
    ConstraintSet lane_set, step_set;
    physics_constraint_set_init(&lane_set, 2, &arena.alloc);
    physics_constraint_set_init(&step_set, 2, &arena.alloc);
    // A zero hash sets flags bit 3; joint headers against the world carry 5, between bodies 7.
    ConstraintHeader* untyped = physics_constraint_add(&lane_set, 0, 0, 1, -1, 0, 0, 0, 4, 0, nullptr);
    EXPECT_EQ(untyped->flags, 5 | 8);
    EXPECT_EQ(untyped->data, nullptr);
    // Body B is index 1 and dynamic, so flags are 7; the 100 bytes of data must start on a 16-byte
    // boundary.
    ConstraintHeader* joint = physics_constraint_add(&lane_set, 0, 0, 1, 1, 0, 1, 100, 16, 7, nullptr);
    EXPECT_EQ(joint->flags, 7);
    EXPECT_EQ((uintptr_t)joint->data % 16, 0u);
    // Enough headers to spill past the first block of each list: pointers stay put.
    std::vector<ConstraintHeader*> headers;
    for (int i = 0; i < 300; ++i) {
        // Each header stores i in body_a and in its data, so the order can be checked after the
        // merge.
        ConstraintHeader* h = physics_constraint_add(&lane_set, i, 1, 1, -1, 1, 0, 96, 8, 9, nullptr);
        *(int*)h->data = i;
        headers.push_back(h);
    }
    physics_constraint_add(&step_set, 0, 0, 1, 1, 1, 1, 8, 8, 9, nullptr);  // cross
    // Expect 303 constraints: the step set's cross constraint plus the lane set's 2 joints and 300
    // headers.
    physics_constraint_set_merge(&step_set, &lane_set);
    EXPECT_EQ(step_set.constraint_count, 303);
    EXPECT_TRUE(step_set.cross_used);
    EXPECT_TRUE(step_set.local_used);
    EXPECT_EQ(lane_set.constraint_count, 0);
    EXPECT_FALSE(lane_set.cross_used);
    EXPECT_FALSE(lane_set.local_used);
    // Group 3 (bucket 1) now holds the 300 headers in order.
    int seen = 0;
    // Bucket 1's local group is 3, matching the 3 × bucket pattern in the grouping table.
    const ChunkList* list = &step_set.constraints[3].headers;
    for (u32 ch = 0; ch < list->count; ++ch) {
        const ConstraintHeader* h = (const ConstraintHeader*)list->chunks[ch].memory;
        // A chunk's header count is its used bytes divided by the header size.
        for (u32 k = 0; k < list->chunks[ch].used / sizeof(ConstraintHeader); ++k, ++seen) {
            EXPECT_EQ(h[k].body_a, seen);
            EXPECT_EQ(*(const int*)h[k].data, seen);
        }
    }
    EXPECT_EQ(seen, 300);
    // A header pointer taken before the merge still reads the same record afterwards.
    EXPECT_EQ(headers[0]->body_a, 0);
}
