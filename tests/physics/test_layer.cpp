/*
 * Tests the collision layer build, which sorts collider rows into grid-cell buckets, keeps each
 * bucket sorted by min x, and stores an interval tree per bucket. One path runs
 * collision_layer_build on 1, 2 or 4 lanes. The other drives the begin, bin, prefix, scatter, sort
 * and finalize phases by hand on one thread, in that order. expect_layer_invariants checks either
 * result against the input rows. Other tests cover the cell index of a box, tree filling, radix
 * sort stability, precomputed boxes, empty input and the limit on cell count.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

// Each of the given lanes calls collision_layer_build with the same arguments, after the layer is
// zeroed.
static void build_on_lanes(u32 lanes, CollisionLayer* layer, const ColliderBody* rows, i32 count,
                           const CollisionGridDesc* desc, Allocator* a) {
    memset(layer, 0, sizeof(*layer));
    lane_test_run(lanes, 0, [&](u32) { collision_layer_build(layer, rows, count, desc, a); });
}

// Drives every phase on this thread, sorting every bucket as mesh cooking does.
static void build_by_hand(CollisionLayer* layer, const ColliderBody* rows, i32 count, const CollisionGridDesc* desc,
                          Allocator* a, u32 parts) {
    memset(layer, 0, sizeof(*layer));
    CollisionLayerBuild b;
    collision_layer_begin(&b, layer, rows, count, desc, a, a);
    // Binning visits parts in ascending order, and the prefix step has to follow all of them.
    for (u32 p = 0; p < parts; ++p) collision_layer_bin(&b, p, parts);
    collision_layer_prefix(&b);
    // Scatter visits parts in descending order, so the result must not depend on the order in
    // which parts scatter.
    for (u32 p = parts; p-- > 0;) collision_layer_scatter(&b, p, parts);
    // This loop also sorts the last bucket, which holds the invalid rows; the lane build leaves
    // that bucket in input order. The caller therefore passes invalid_sorted and compares only the
    // finite buckets.
    for (i32 k = 0; k < layer->bucket_total; ++k) collision_layer_sort_bucket(&b, k);
    for (u32 p = 0; p < parts; ++p) collision_layer_finalize(&b, p, parts);
}

// Every bucket sorted by min x with ties in input order, its tree in heap order visiting slots in
// order, subtree maxima right, and every slot's arrays taken from its row.
static void expect_layer_invariants(const CollisionLayer* l, const ColliderBody* rows, i32 count, bool invalid_sorted = false) {
    ASSERT_EQ(l->row_count, count);
    std::vector<int> seen(count, 0);
    u32 total = 0;
    for (i32 k = 0; k < l->bucket_total; ++k) {
        const u32 s = l->bucket_start[k], n = l->bucket_count[k];
        // Buckets are packed back to back, so each start equals the sum of the counts before it.
        EXPECT_EQ(s, total) << "bucket " << k;
        total += n;
        for (u32 j = s; j < s + n; ++j) {
            const i32 id = l->ids[j];
            ASSERT_TRUE(id >= 0 && id < count);
            seen[id]++;
            f32 box[6];
            row_box(rows[id], box);
            // Each row must sit in the bucket that its own box maps to.
            EXPECT_EQ(collision_layer_cell_of_aabb(box, l->origin, l->cell_size, l->dims, l->cell_count), k);
            EXPECT_EQ(0, memcmp(&l->rows[j], &rows[id], sizeof(ColliderBody)));
            // When there is more than one bucket, the last is the invalid bucket, which has no
            // keys or tree to check.
            if (k == l->bucket_total - 1 && l->bucket_total > 1) continue;  // the invalid bucket: input order, no tree
            EXPECT_EQ(l->min_x[j], box[0]);
            EXPECT_EQ(l->max_x[j], box[3]);
            // The yz entry stores max z negated.
            EXPECT_EQ(l->yz[j].neg_max_z, -box[5]);
            if (j > s) {
                EXPECT_LE(l->min_x[j - 1], l->min_x[j]);
                // Equal min x must keep ascending ids, which shows the sort is stable.
                if (l->min_x[j - 1] == l->min_x[j]) {
                    EXPECT_LT(l->ids[j - 1], l->ids[j]);
                }
            }
        }
        if (k == l->bucket_total - 1 && l->bucket_total > 1) {
            // Ids in the invalid bucket must rise strictly, meaning input order, unless the caller
            // says the bucket was sorted.
            for (u32 j = s + 1; j < s + n && !invalid_sorted; ++j) EXPECT_LT(l->ids[j - 1], l->ids[j]);
            continue;
        }
        // In-order walk of the heap gives slots 0..n-1; subtree maxima are exact.
        std::vector<i32> order;
        // Node i's children are 2i+1 and 2i+2 within the bucket. An absent node returns minus
        // infinity, so a leaf's subtree max is its own max x. For n = 3 the expected slots are
        // root 1, left 0, right 2.
        std::function<f32(u32)> walk = [&](u32 node) -> f32 {
            if (node >= n) return -INFINITY;
            f32 left = walk(2 * node + 1);
            const IntervalTreeNode& nd = l->nodes[s + node];
            order.push_back(nd.slot);
            EXPECT_EQ(nd.min_x, l->min_x[s + nd.slot]);
            EXPECT_EQ(nd.max_x, l->max_x[s + nd.slot]);
            f32 right = walk(2 * node + 2);
            f32 m = std::max(nd.max_x, std::max(left, right));
            EXPECT_EQ(nd.subtree_max_x, m);
            return m;
        };
        walk(0);
        // An in-order walk has to give sorted positions 0..n-1, so the heap-ordered tree is also a
        // search tree on min x.
        for (u32 i = 0; i < n; ++i) EXPECT_EQ(order[i], (i32)i);
    }
    EXPECT_EQ(total, (u32)count);
    // Every input row appears exactly once across all buckets.
    for (i32 i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// Four unit cells along x starting at 0; buckets 0..3 are cells, 4 holds boxes that span cells and
// 5 holds boxes with a NaN.
TEST(CollisionLayer, BucketOfBoxOnFourCellGrid) {
    CollisionGridDesc desc = {{0, 0, 0}, {4, 1, 1}, {4, 1, 1}};
    CollisionGrid g;
    collision_layer_grid_init(&g, &desc);
    EXPECT_EQ(g.cell_count, 4);
    EXPECT_EQ(g.cell_size.x, 1.0f);
    struct Case {
        f32 x0, x1;
        i32 bucket;
    } cases[] = {{1.2f, 1.8f, 1}, {0.5f, 1.5f, 4}, {-7, -6, 0}, {9, 12, 3}, {NAN, 1, 5}, {-INFINITY, -5, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        f32 box[6] = {c.x0, 0.2f, 0.2f, c.x1, 0.8f, 0.8f};
        EXPECT_EQ(collision_layer_cell_of_aabb(box, g.origin, g.cell_size, g.dims, g.cell_count), c.bucket) << c.x0;
    }
    f32 nan_z[6] = {1.2f, 0.2f, 0.2f, 1.8f, 0.8f, NAN};
    // A NaN in any coordinate, here max z, selects the NaN bucket.
    EXPECT_EQ(collision_layer_cell_of_aabb(nan_z, g.origin, g.cell_size, g.dims, g.cell_count), 5);
    // One cell: every finite box in bucket 0 however large, NaN in bucket 1.
    f32 huge[6] = {-1e30f, -INFINITY, -1, 1e30f, INFINITY, 1};
    i32 one[3] = {1, 1, 1};
    // With dims 1,1,1 and one cell, there is no spanning bucket, so NaN maps to bucket 1.
    EXPECT_EQ(collision_layer_cell_of_aabb(huge, g.origin, g.cell_size, one, 1), 0);
    EXPECT_EQ(collision_layer_cell_of_aabb(nan_z, g.origin, g.cell_size, one, 1), 1);
    // Cells of a 3D grid: (cx * dims y + cy) * dims z + cz.
    CollisionGridDesc d3 = {{0, 0, 0}, {2, 3, 4}, {2, 3, 4}};
    collision_layer_grid_init(&g, &d3);
    f32 cell[6] = {1.1f, 2.1f, 3.1f, 1.9f, 2.9f, 3.9f};
    // The box lies in cell (1,2,3) of a 2x3x4 grid, giving index (1*3+2)*4+3 = 23.
    EXPECT_EQ(collision_layer_cell_of_aabb(cell, g.origin, g.cell_size, g.dims, g.cell_count), (1 * 3 + 2) * 4 + 3);
}

TEST(CollisionLayer, BuildSingleOfThreeSpheres) {
    const ColliderBody rows[] = {sphere_row({2, 0, 0}, 0.5f), sphere_row({0, 0, 0}, 0.5f), sphere_row({1, 0, 0}, 0.5f)};
    for (u32 lanes : {1u, 2u, 4u}) {
        TestArena a;
        CollisionLayer l;
        // Filling with 0xAB shows the build writes every field it reports, whatever the prior
        // contents.
        memset(&l, 0xAB, sizeof(l));
        lane_test_run(lanes, 0, [&](u32) { collision_layer_build_single(&l, rows, 3, {-10, -10, -10}, {10, 10, 10}, &a.alloc); });
        ASSERT_EQ(l.row_count, 3);
        EXPECT_EQ(l.bucket_total, 2);
        EXPECT_EQ(l.bucket_count[0], 3u);
        EXPECT_EQ(l.bucket_count[1], 0u);
        // The spheres' min x values are 1.5, -0.5 and 0.5, so the sorted ids are 1, 2, 0. The
        // three-node tree puts slot 1 at the root.
        const i32 ids[] = {1, 2, 0}, slots[] = {1, 0, 2};
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(l.ids[j], ids[j]) << lanes;
            EXPECT_EQ(l.nodes[j].slot, slots[j]) << lanes;
            EXPECT_EQ(l.filters[j], 0x00000001FFFFFFFFull);
            EXPECT_EQ(l.groups[j], 0);
        }
        EXPECT_EQ(l.min_x[0], -0.5f);
        // The root's subtree max is row 0's max x, 2 + 0.5.
        EXPECT_EQ(l.nodes[0].subtree_max_x, 2.5f);
        // The root holds slot 1, which is row 2 with min x 1 - 0.5.
        EXPECT_EQ(l.nodes[0].min_x, 0.5f);
        EXPECT_EQ(l.yz[0].min_y, -0.5f);
        EXPECT_EQ(l.yz[0].neg_max_y, -0.5f);
        EXPECT_EQ(l.has_groups, 0);
    }
}

// Min x keys 3, 1, 2 with max x keys 4, 9, 2.5.
TEST(CollisionLayer, TreesOfOneAndThreeRows) {
    const f32 kmin[] = {3, 1, 2}, kmax[] = {4, 9, 2.5f};
    IntervalTreeNode nodes[3];
    i32 one[] = {0};
    collision_layer_tree_fill(nodes, one, 1, kmin, kmax);
    EXPECT_EQ(nodes[0].min_x, 3);
    EXPECT_EQ(nodes[0].max_x, 4);
    EXPECT_EQ(nodes[0].subtree_max_x, 4);
    EXPECT_EQ(nodes[0].slot, 0);
    // These indices into the key arrays are in min x order: 1, 2, 3.
    i32 sorted[] = {1, 2, 0};  // a, b, c by min x
    collision_layer_tree_fill(nodes, sorted, 3, kmin, kmax);
    EXPECT_EQ(nodes[0].slot, 1);
    EXPECT_EQ(nodes[1].slot, 0);
    EXPECT_EQ(nodes[2].slot, 2);
    // Slot 0 refers to key 1, whose max x is 9, and that value reaches the root's subtree max.
    EXPECT_EQ(nodes[0].subtree_max_x, 9);
}

TEST(CollisionLayer, RadixSortOrdersFloatsStably) {
    std::mt19937 rng(7);
    // Signed zeros, infinities, tiny values of both signs and repeated values test the bit-pattern
    // key.
    std::vector<f32> keys = {-0.0f, 0.0f, -1.0f, 1.0f, -INFINITY, INFINITY, 3.5f, -3.5f, 1e-30f, -1e-30f, 2, 2, 2};
    std::uniform_real_distribution<f32> d(-100, 100);
    // One key in seven is rounded to an integer, which creates many ties for the stability check.
    for (int i = 0; i < 3000; ++i) keys.push_back(i % 7 == 0 ? (f32)(int)d(rng) : d(rng));
    std::vector<i32> ids(keys.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = (i32)i;
    std::vector<i32> want = ids;
    std::stable_sort(want.begin(), want.end(), [&](i32 a, i32 b) {
        // -0 sorts before +0 under the bit-pattern key.
        if (keys[a] == keys[b]) return std::signbit(keys[a]) && !std::signbit(keys[b]);
        return keys[a] < keys[b];
    });
    TestArena a;
    collision_layer_radix_sort(ids.data(), (i32)ids.size(), keys.data(), a.arena);
    EXPECT_EQ(ids, want);
    // The arena returns to its prior use, so the sort's scratch memory is released before it
    // returns.
    EXPECT_EQ(arena_used(a.arena), 0u);  // its scratch lives in a temp scope
}

TEST(CollisionLayer, LaneBuildMatchesHandDrivenPhases) {
    const std::vector<ColliderBody> rows = random_rows(11, 700, -12, 12, 2.0f, 37, true);
    CollisionGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {4, 3, 5}};
    TestArena ha;
    CollisionLayer hand;
    // The hand build runs on one lane with three parts.
    lane_test_run(1, 0, [&](u32) { build_by_hand(&hand, rows.data(), (i32)rows.size(), &desc, &ha.alloc, 3); });
    expect_layer_invariants(&hand, rows.data(), (i32)rows.size(), true);
    EXPECT_EQ(hand.has_groups, 1);
    EXPECT_GT(hand.bucket_count[hand.cell_count], 0u);      // some rows span cells
    EXPECT_GT(hand.bucket_count[hand.cell_count + 1], 0u);  // and some hold a NaN
    // Only the slots before the invalid bucket are compared, because the hand build sorts that
    // bucket.
    const u32 finite = hand.bucket_start[hand.cell_count + 1];
    for (u32 lanes : {1u, 2u, 4u}) {
        TestArena la;
        CollisionLayer l;
        build_on_lanes(lanes, &l, rows.data(), (i32)rows.size(), &desc, &la.alloc);
        expect_layer_invariants(&l, rows.data(), (i32)rows.size());
        ASSERT_EQ(l.bucket_total, hand.bucket_total);
        // The multipliers are element sizes in bytes: 4 for u32, f32 and i32, 16 for yz and tree
        // nodes, and 8 for filters.
        EXPECT_EQ(0, memcmp(l.bucket_start, hand.bucket_start, 4 * l.bucket_total));
        EXPECT_EQ(0, memcmp(l.bucket_count, hand.bucket_count, 4 * l.bucket_total));
        EXPECT_EQ(0, memcmp(l.ids, hand.ids, 4 * finite)) << lanes;
        EXPECT_EQ(0, memcmp(l.min_x, hand.min_x, 4 * finite));
        EXPECT_EQ(0, memcmp(l.max_x, hand.max_x, 4 * finite));
        EXPECT_EQ(0, memcmp(l.yz, hand.yz, 16 * finite));
        EXPECT_EQ(0, memcmp(l.nodes, hand.nodes, 16 * finite));
        EXPECT_EQ(0, memcmp(l.filters, hand.filters, 8 * finite));
        EXPECT_EQ(0, memcmp(l.groups, hand.groups, 4 * finite));
        EXPECT_EQ(0, memcmp(l.rows, hand.rows, sizeof(ColliderBody) * finite));
        EXPECT_EQ(l.has_groups, 1);
    }
}

// Two identical spheres at the origin get distinct precomputed boxes. The order and keys come from
// the boxes, so row 1 at -3..-2 sorts first and row 0's max x is 6.
TEST(CollisionLayer, PrecomputedBoxesReplaceTheRowBoxes) {
    const ColliderBody rows[] = {sphere_row({0, 0, 0}, 1), sphere_row({0, 0, 0}, 1)};
    const f32 boxes[2][6] = {{5, 0, 0, 6, 1, 1}, {-3, 0, 0, -2, 1, 1}};
    TestArena a;
    CollisionLayer l;
    memset(&l, 0, sizeof(l));
    CollisionGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}};
    CollisionLayerBuild b;
    lane_test_run(1, 0, [&](u32) {
        collision_layer_begin(&b, &l, rows, 2, &desc, &a.alloc, &a.alloc);
        // The boxes are set between begin and bin, which is where the binning step reads them.
        b.precomputed_boxes = boxes;
        collision_layer_bin(&b, 0, 1);
        collision_layer_prefix(&b);
        collision_layer_scatter(&b, 0, 1);
        collision_layer_sort_bucket(&b, 0);
        collision_layer_finalize(&b, 0, 1);
    });
    EXPECT_EQ(l.ids[0], 1);
    EXPECT_EQ(l.min_x[0], -3);
    EXPECT_EQ(l.max_x[1], 6);
}

TEST(CollisionLayer, EmptyBuildRunsNoTask) {
    // Even a grid the task graph cannot hold builds when there is nothing to bin.
    CollisionGridDesc desc = {{0, 0, 0}, {255, 1, 1}, {255, 1, 1}};
    for (u32 lanes : {1u, 2u}) {
        TestArena a;
        CollisionLayer l;
        build_on_lanes(lanes, &l, nullptr, 0, &desc, &a.alloc);
        EXPECT_EQ(l.row_count, 0);
        // The bucket total is 255 cells plus the spanning bucket and the invalid bucket.
        EXPECT_EQ(l.bucket_total, 257);
        for (i32 k = 0; k < l.bucket_total; ++k) {
            EXPECT_EQ(l.bucket_start[k], 0u);
            EXPECT_EQ(l.bucket_count[k], 0u);
        }
        // Lane 0's temporary arena ends empty.
        EXPECT_EQ(arena_used(lane_test_context(0)->temp[0]), 0u);
    }
}

TEST(CollisionLayer, MostCellsTheBuildTakes) {
    std::vector<ColliderBody> rows;
    // Row i has x centre i % 254 + 0.5 and radius 0.25, so each row fits inside one cell. Cell 0
    // gets rows 0, 254 and 508.
    for (int i = 0; i < 600; ++i) rows.push_back(sphere_row({(f32)(i % 254) + 0.5f, 0.5f, 0.5f}, 0.25f));
    CollisionGridDesc desc = {{0, 0, 0}, {254, 1, 1}, {254, 1, 1}};
    TestArena a;
    CollisionLayer l;
    build_on_lanes(4, &l, rows.data(), (i32)rows.size(), &desc, &a.alloc);
    expect_layer_invariants(&l, rows.data(), (i32)rows.size());
    EXPECT_EQ(l.bucket_count[0], 3u);
    // Bucket 254 is the spanning bucket, and it stays empty.
    EXPECT_EQ(l.bucket_count[254], 0u);
}

TEST(CollisionLayerDeathTest, TooManyCellsStopTheBuild) {
    // The threadsafe style re-runs the test binary for the death check, as gtest advises when
    // threads are in use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ColliderBody row = sphere_row({0.5f, 0.5f, 0.5f}, 0.25f);
    CollisionGridDesc desc = {{0, 0, 0}, {255, 1, 1}, {255, 1, 1}};
    EXPECT_DEATH(
        {
            TestArena a;
            CollisionLayer l;
            build_on_lanes(1, &l, &row, 1, &desc, &a.alloc);
        },
        rx("assert triggered: collision_layer_build: 256 buckets, a task takes at most 255 deps"));
}
