/*
 * Tests the bucket-pair broadphase. Rows are built into a collision layer's grid buckets, which
 * are the cells plus an overflow bucket for rows that cross a cell boundary.
 * physics_broadphase_bucket_pairs then runs on two buckets, and a callback records each pair it
 * reports. Hand-made cases check touching, nested and separated boxes, the fields of each reported
 * pair, and collision filters. Randomized cases compare the reported pairs, plus a brute-force
 * pass within each bucket, with an all-pairs overlap test. They also check that the narrow phase
 * over these candidates finds the same contacts as running it on every pair.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/physics/physics_broadphase.h"
#include "engine/physics/physics_collision.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

struct Seen {
    std::vector<PhysicsLayerPair> pairs;
};

// Pair callback: copies each reported pair into the Seen passed as user data and ignores the layer
// and u32 arguments.
void collect(const PhysicsLayerPair* p, void* user, const CollisionLayer*, u32) { ((Seen*)user)->pairs.push_back(*p); }

// Rows of a 2-cell layer along x: cell 0 holds [0, 10), cell 1 [10, 20); rows crossing x = 10 go
// to the overflow bucket 2.
struct TwoCells {
    TestArena arena;
    CollisionLayer layer;
    // The layer is zeroed before the build and allocates through the arena, which is declared
    // first so it outlives the layer's storage.
    TwoCells(const std::vector<ColliderBody>& rows) {
        // The grid covers x 0..20 with 2 cells along x, so each cell is 10 wide; y and z run from
        // -100 to 100 so test rows never leave the grid in those axes.
        CollisionGridDesc desc = {{0, -100, -100}, {20, 100, 100}, {2, 1, 1}};
        memset(&layer, 0, sizeof(layer));
        lane_test_run(1, 0, [&](u32) { collision_layer_build(&layer, rows.data(), (i32)rows.size(), &desc, &arena.alloc); });
    }
};

// Builds a box row from its extents as a centre and half size, with y fixed to 0..1. For example,
// span(5, 12) gives centre x 8.5 and half size 3.5.
ColliderBody span(f32 x0, f32 x1, f32 z0 = 0, f32 z1 = 1) {
    return box_row(v3{(x0 + x1) / 2, 0.5f, (z0 + z1) / 2}, v3{(x1 - x0) / 2, 0.5f, (z1 - z0) / 2});
}

}  // namespace

TEST(BroadphasePairs, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<ColliderBody> cell;      // rows inside cell 0
        std::vector<ColliderBody> overflow;  // rows crossing x = 10
        size_t pairs;
    } cases[] = {
        {"equal min x", {span(5, 8)}, {span(5, 12)}, 1},
        {"B contains A in x", {span(6, 8)}, {span(5, 12)}, 1},
        {"touching on a face", {span(3, 5)}, {span(5, 11)}, 1},
        {"overlap in x, apart in z", {span(6, 8, 0, 1)}, {span(5, 12, 2, 3)}, 0},
        {"touching in z", {span(6, 8, 0, 1)}, {span(5, 12, 1, 3)}, 1},
        {"empty overflow", {span(6, 8)}, {}, 0},
        {"empty cell", {}, {span(5, 12)}, 0},
        {"A starts before B and ends inside", {span(2, 7)}, {span(5, 12)}, 1},
        {"A ends before B starts", {span(2, 4)}, {span(5, 12)}, 0},
    };
    for (const Case& c : cases) {
        // Cell rows come first and overflow rows follow, so the overflow row's id is cell.size();
        // the checks on id_b below rely on this.
        std::vector<ColliderBody> rows = c.cell;
        rows.insert(rows.end(), c.overflow.begin(), c.overflow.end());
        TwoCells t(rows);
        // Confirms the grid put each row in the bucket the case assumes before any pairs are
        // tested.
        ASSERT_EQ(t.layer.bucket_count[0], c.cell.size()) << c.name;
        ASSERT_EQ(t.layer.bucket_count[2], c.overflow.size()) << c.name;
        Seen seen;
        // 77 is an arbitrary task value that must come back unchanged in every pair.
        physics_broadphase_bucket_pairs(&t.layer, 0, &t.layer, 2, 77, collect, &seen);
        ASSERT_EQ(seen.pairs.size(), c.pairs) << c.name;
        for (const PhysicsLayerPair& p : seen.pairs) {
            // A's row first: the cell row, then the overflow row; slots are absolute.
            EXPECT_EQ(p.id_a, 0u) << c.name;
            EXPECT_EQ(p.id_b, (u32)c.cell.size()) << c.name;
            EXPECT_EQ(p.row_a, t.layer.bucket_start[0]);
            EXPECT_EQ(p.row_b, t.layer.bucket_start[2]);
            // body_a must be a copy of the cell row stored at bucket 0's first slot; each case has
            // at most one row there.
            EXPECT_EQ(0, memcmp(&p.body_a, &t.layer.rows[t.layer.bucket_start[0]], sizeof(ColliderBody)));
            EXPECT_EQ(p.bucket_a, 0);
            EXPECT_EQ(p.bucket_b, 2);
            EXPECT_EQ(p.task, 77);
        }
    }
}

TEST(BroadphasePairs, HandlerAppliesFilters) {
    // Rows 0 and 2 lie inside cell 0, and rows 1 and 3 cross x = 10 into the overflow bucket.
    // Every cell row overlaps every overflow row, so only the filters decide which pairs are
    // reported.
    std::vector<ColliderBody> rows = {span(6, 8), span(5, 12), span(6.5f, 7), span(4, 11)};
    rows[0].filter = {1, 2, 0};
    rows[1].filter = {2, 1, 0};  // accepts row 0
    rows[2].filter = {1, 1, 5};
    rows[3].filter = {4, 4, 5};  // same positive group as row 2: accepted despite the bits
    TwoCells t(rows);
    Seen seen;
    physics_broadphase_bucket_pairs(&t.layer, 0, &t.layer, 2, 0, collect, &seen);
    std::set<std::pair<int, int>> got;
    for (const auto& p : seen.pairs) got.insert({(int)p.id_a, (int)p.id_b});
    // Row 0 against row 3: 1 & 4 fails. Row 2 against row 1: 2 & 1 fails.
    std::set<std::pair<int, int>> want = {{0, 1}, {2, 3}};
    EXPECT_EQ(got, want);
    // A negative shared group makes rows 2 and 3 reject each other. The layer is rebuilt so its
    // stored rows carry the changed filters, and only the pair (0, 1) is left.
    rows[3].filter.group = -5;
    rows[2].filter.group = -5;
    TwoCells neg(rows);
    seen.pairs.clear();
    physics_broadphase_bucket_pairs(&neg.layer, 0, &neg.layer, 2, 0, collect, &seen);
    got.clear();
    for (const auto& p : seen.pairs) got.insert({(int)p.id_a, (int)p.id_b});
    EXPECT_EQ(got, (std::set<std::pair<int, int>>{{0, 1}}));
}

TEST(BroadphasePairs, BucketPairsEqualBruteForce) {
    for (u32 seed = 1; seed <= 4; ++seed) {
        std::vector<ColliderBody> rows = random_rows(seed, 500, -11, 11, 1.6f, 41);
        TestArena a;
        CollisionLayer l;
        memset(&l, 0, sizeof(l));
        CollisionGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {3, 2, 3}};
        lane_test_run(2, 0, [&](u32) { collision_layer_build(&l, rows.data(), (i32)rows.size(), &desc, &a.alloc); });
        // Every pair of distinct valid buckets; each bucket against itself by brute force.
        Seen seen;
        // Buckets 0..cell_count are queried, so the overflow bucket at index cell_count is
        // included.
        const i32 valid = l.cell_count + 1;
        // Each unordered pair of buckets is queried once (y > x). Because a multiset is used, a
        // pair reported twice would show up as an extra entry and fail the comparison.
        for (i32 x = 0; x < valid; ++x)
            for (i32 y = x + 1; y < valid; ++y) physics_broadphase_bucket_pairs(&l, x, &l, y, 0, collect, &seen);
        std::multiset<std::pair<int, int>> got;
        // Ids are normalized to (min, max) because which row comes first depends on the bucket
        // order.
        for (const auto& p : seen.pairs) got.insert({(int)std::min(p.id_a, p.id_b), (int)std::max(p.id_a, p.id_b)});
        // Pairs inside a single bucket are never passed to the broadphase, so they are added here
        // by an all-pairs overlap test.
        for (i32 k = 0; k < valid; ++k)
            for (u32 i = l.bucket_start[k]; i < l.bucket_start[k] + l.bucket_count[k]; ++i)
                for (u32 j = i + 1; j < l.bucket_start[k] + l.bucket_count[k]; ++j) {
                    f32 bi[6], bj[6];
                    row_box(l.rows[i], bi);
                    row_box(l.rows[j], bj);
                    if (boxes_overlap(bi, bj)) got.insert({std::min(l.ids[i], l.ids[j]), std::max(l.ids[i], l.ids[j])});
                }
        std::multiset<std::pair<int, int>> want;
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = i + 1; j < rows.size(); ++j) {
                f32 bi[6], bj[6];
                row_box(rows[i], bi);
                row_box(rows[j], bj);
                if (boxes_overlap(bi, bj)) want.insert({(int)i, (int)j});
            }
        // Makes sure the random rows really overlap often, so that matching sets actually mean
        // something.
        EXPECT_GT(want.size(), 100u);
        EXPECT_EQ(got, want) << "seed " << seed;
    }
}

// The narrow phase over the layer's candidate pairs finds the same contacts as the collision
// core run on every pair.
TEST(BroadphasePairs, CandidatePairsGiveTheBruteForceContacts) {
    std::vector<ColliderBody> rows = random_rows(9, 400, -10, 10, 1.5f);
    TestArena a;
    CollisionLayer l;
    memset(&l, 0, sizeof(l));
    CollisionGridDesc desc = {{-10, -10, -10}, {10, 10, 10}, {3, 3, 3}};
    lane_test_run(1, 0, [&](u32) { collision_layer_build(&l, rows.data(), (i32)rows.size(), &desc, &a.alloc); });
    std::set<std::pair<int, int>> candidates;
    Seen seen;
    // Only cells against the overflow bucket are queried here, and no pair of two different cells
    // is.
    const i32 over = l.cell_count;
    for (i32 c = 0; c < over; ++c) physics_broadphase_bucket_pairs(&l, c, &l, over, 0, collect, &seen);
    for (const auto& p : seen.pairs) candidates.insert({(int)std::min(p.id_a, p.id_b), (int)std::max(p.id_a, p.id_b)});
    for (i32 k = 0; k <= over; ++k)  // each bucket among its own rows: a plain sorted sweep
        for (u32 i = l.bucket_start[k]; i < l.bucket_start[k] + l.bucket_count[k]; ++i)
            for (u32 j = i + 1; j < l.bucket_start[k] + l.bucket_count[k] && l.min_x[j] <= l.max_x[i]; ++j)
                candidates.insert({std::min(l.ids[i], l.ids[j]), std::max(l.ids[i], l.ids[j])});
    // Layer ids index the original input rows, so contacts are computed from those rows with a
    // bound of 0.
    auto contact = [&](int i, int j, PhysicsContact* c) {
        const ColliderBody& x = rows[i];
        const ColliderBody& y = rows[j];
        return physics_contact_core(&x.collider, x.pos, x.rot, x.scale, &y.collider, y.pos, y.rot, y.scale, 0, c);
    };
    std::map<std::pair<int, int>, f32> narrow, brute;
    for (const auto& p : candidates) {
        PhysicsContact c;
        // Distances are stored per pair, so the final map comparison checks both which pairs touch
        // and their exact distances.
        if (contact(p.first, p.second, &c)) narrow[p] = c.distance;
    }
    for (int i = 0; i < (int)rows.size(); ++i)
        for (int j = i + 1; j < (int)rows.size(); ++j) {
            PhysicsContact c;
            if (contact(i, j, &c)) brute[{i, j}] = c.distance;
        }
    EXPECT_GT(brute.size(), 20u);
    EXPECT_EQ(narrow, brute);
}
