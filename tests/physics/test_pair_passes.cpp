/*
 * Checks the broadphase passes against brute force. Dynamic rows are paired within grid cells and
 * through an overflow pass; then each dynamic bucket is paired against a static layer and a
 * sleeping layer, each built as a single bucket. A shared callback records each reported pair with
 * its layer and task id. Lanes call it concurrently, so it takes a mutex. The tests compare the
 * recorded set with pairs picked by direct box overlap and filter acceptance, and check task
 * numbering, tie handling at touching faces, and filter groups.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "engine/physics/physics_broadphase.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// A reported pair: (layer, id a, id b, task); layer 0 dynamic, 1 static, 2 sleeping.
typedef std::tuple<int, u32, u32, i32> Reported;

// The arena holds the memory the three built layers use, so it lives as long as they do.
struct Layers {
    TestArena arena;
    CollisionLayer dynamic, statics, sleeping;
    std::vector<ColliderBody> dyn_rows, static_rows, sleeping_rows;
};

struct Collect {
    std::mutex lock;
    std::vector<Reported> pairs;
    const Layers* layers;
};

// The other layer is identified by pointer identity. Each report must carry the id and an exact
// copy of the row it names in that layer.
void pair_collect(const PhysicsLayerPair* p, void* user, const CollisionLayer* layer_b, u32 row_b) {
    Collect* c = (Collect*)user;
    int which = layer_b == &c->layers->statics ? 1 : (layer_b == &c->layers->sleeping ? 2 : 0);
    EXPECT_EQ((u32)layer_b->ids[row_b], p->id_b);
    EXPECT_EQ(0, memcmp(&p->body_b, &layer_b->rows[row_b], sizeof(ColliderBody)));
    std::lock_guard<std::mutex> g(c->lock);
    c->pairs.push_back({which, p->id_a, p->id_b, p->task});
}

// A nonzero return excludes the pair. It is passed only to the statics pass, which is why the
// brute force expects static pairs only for even dynamic rows.
b32 exclude_odd(u32 id, void*) { return id % 2; }

// The layers are zeroed, then both lanes call every builder together inside one lane run.
void build_layers(Layers* l, CollisionGridDesc grid) {
    memset(&l->dynamic, 0, sizeof(CollisionLayer));
    memset(&l->statics, 0, sizeof(CollisionLayer));
    memset(&l->sleeping, 0, sizeof(CollisionLayer));
    lane_test_run(2, 0, [&](u32) {
        collision_layer_build(&l->dynamic, l->dyn_rows.data(), (i32)l->dyn_rows.size(), &grid, &l->arena.alloc);
        collision_layer_build_single(&l->statics, l->static_rows.data(), (i32)l->static_rows.size(), grid.bounds_min,
                                     grid.bounds_max, &l->arena.alloc);
        collision_layer_build_single(&l->sleeping, l->sleeping_rows.data(), (i32)l->sleeping_rows.size(),
                                     grid.bounds_min, grid.bounds_max, &l->arena.alloc);
    });
}

// The three passes as the step runs them, on `lanes` lanes.
std::vector<Reported> run_passes(const Layers& l, u32 lanes, PhysicsPairExcludeFn exclude) {
    Collect c;
    c.layers = &l;
    // These are the shared claim cursors: one for cell ranges, one for the overflow pass. pass
    // changes on each call and is handed to the claim helpers with each cursor.
    volatile u64 cursors[2] = {0, 0};
    static u32 pass = 0;
    ++pass;
    const CollisionLayer* d = &l.dynamic;
    lane_test_run(lanes, 0, [&](u32 lane) {
        const i32 cells = d->cell_count;
        LaneClaim claim;
        // Cells are claimed one at a time from the shared cursor, so every cell is visited by
        // exactly one lane.
        lane_claim_begin(&claim, &cursors[0], pass, (u32)cells, 1);
        u32 b, e;
        while (lane_claim_next(&claim, &b, &e))
            for (u32 k = b; k < e; ++k) physics_pairs_cell(d, (i32)k, pair_collect, &c);
        physics_pairs_overflow(d, lane, lanes, &cursors[1], pass, pair_collect, &c);
        const i32 buckets = d->bucket_total - 1;
        // Lanes stride over 2 * buckets work items. The first half pairs bucket v with the
        // statics, using the exclusion; the second half pairs bucket v - buckets with the sleeping
        // layer, without one.
        for (i32 v = (i32)lane; v < 2 * buckets; v += (i32)lanes) {
            if (v < buckets)
                physics_pairs_vs_layer(d, &l.statics, v, exclude, pair_collect, &c);
            else
                physics_pairs_vs_layer(d, &l.sleeping, v - buckets, nullptr, pair_collect, &c);
        }
    });
    return c.pairs;
}

// Converts both filters the way stored rows hold them, then applies the passes' acceptance rule
// with each row's group.
bool accepted(const ColliderBody& a, const ColliderBody& b) {
    return physics_pair_accepted(physics_filter_stored(physics_filter_word(&a.filter)), a.filter.group,
                                 physics_filter_stored(physics_filter_word(&b.filter)), b.filter.group);
}

bool overlap(const ColliderBody& a, const ColliderBody& b) {
    f32 x[6], y[6];
    row_box(a, x);
    row_box(b, y);
    return boxes_overlap(x, y);
}

}  // namespace

TEST(PairPasses, EqualBruteForceOnLanes) {
    const CollisionGridDesc grid = {{-10, -10, -10}, {10, 10, 10}, {3, 2, 3}};
    Layers l;
    l.dyn_rows = random_rows(3, 400, -11, 11, 1.4f, 37, true);
    l.static_rows = random_rows(4, 150, -11, 11, 2.0f, 0, true);
    l.sleeping_rows = random_rows(5, 100, -11, 11, 1.4f, 0, true);
    build_layers(&l, grid);
    ASSERT_GT(l.dynamic.bucket_count[l.dynamic.cell_count], 10u);
    // Expected: every accepted overlapping pair once; NaN rows nowhere.
    std::multiset<std::tuple<int, u32, u32>> want;
    for (size_t i = 0; i < l.dyn_rows.size(); ++i) {
        // pos.y != pos.y is true only for NaN. Such rows must appear in no pair, whichever layer
        // the partner is in.
        if (l.dyn_rows[i].pos.y != l.dyn_rows[i].pos.y) continue;
        // Dynamic pairs are counted once with i < j. Reported dynamic pairs are normalised to
        // (min, max) below, because either order may be reported.
        for (size_t j = i + 1; j < l.dyn_rows.size(); ++j)
            if (l.dyn_rows[j].pos.y == l.dyn_rows[j].pos.y && overlap(l.dyn_rows[i], l.dyn_rows[j]) &&
                accepted(l.dyn_rows[i], l.dyn_rows[j]))
                want.insert({0, (u32)i, (u32)j});
        for (size_t j = 0; j < l.static_rows.size(); ++j)
            if (i % 2 == 0 && overlap(l.dyn_rows[i], l.static_rows[j]) && accepted(l.dyn_rows[i], l.static_rows[j]))
                want.insert({1, (u32)i, (u32)j});
        for (size_t j = 0; j < l.sleeping_rows.size(); ++j)
            if (overlap(l.dyn_rows[i], l.sleeping_rows[j]) && accepted(l.dyn_rows[i], l.sleeping_rows[j]))
                want.insert({2, (u32)i, (u32)j});
    }
    // Requires enough expected pairs that a missed or repeated pair would show up.
    ASSERT_GT(want.size(), 150u);
    const i32 c = l.dynamic.cell_count;
    std::map<u32, i32> bucket_of;  // dynamic id -> bucket
    // Maps each dynamic id to the bucket whose [bucket_start, bucket_start + bucket_count) range
    // holds its row.
    for (i32 k = 0; k < l.dynamic.bucket_total; ++k)
        for (u32 r = l.dynamic.bucket_start[k]; r < l.dynamic.bucket_start[k] + l.dynamic.bucket_count[k]; ++r)
            bucket_of[(u32)l.dynamic.ids[r]] = k;
    for (u32 lanes : {1u, 2u, 4u}) {
        std::vector<Reported> got = run_passes(l, lanes, exclude_odd);
        std::multiset<std::tuple<int, u32, u32>> got_set;
        for (const Reported& p : got) {
            auto [which, a, b, task] = p;
            i32 ba = bucket_of[a];
            if (which == 0) {
                i32 bb = bucket_of[b];
                // A pair within one bucket takes that bucket's index as its task. A pair across
                // buckets takes c + 1 plus the smaller bucket; for example, with c = 18, buckets 2
                // and 5 give task 21.
                i32 want_task = ba == bb ? ba : c + 1 + std::min(ba, bb);
                EXPECT_EQ(task, want_task) << a << " " << b;
                got_set.insert({0, std::min(a, b), std::max(a, b)});
            } else {
                EXPECT_EQ(task, ba < c ? 2 * c + 1 + ba : 3 * c);
                got_set.insert({which, a, b});
            }
        }
        EXPECT_EQ(got_set, want) << lanes << " lanes";
    }
}

TEST(PairPasses, OneCellGridRunsTheCellAndLayerPassesOnly) {
    Layers l;
    // Half extents of 1 put the boxes at x in [-1, 1] and [1, 3], so they meet at x = 1, and
    // touching counts as overlapping.
    l.dyn_rows = {box_row({0, 0, 0}, {1, 1, 1}), box_row({2, 0, 0}, {1, 1, 1})};  // touching faces
    l.static_rows = {box_row({0, -2, 0}, {5, 1, 5})};
    l.sleeping_rows = {sphere_row({-1.5f, 0, 0}, 0.5f)};
    build_layers(&l, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}});
    std::vector<Reported> got = run_passes(l, 2, nullptr);
    // The slab spans y in [-3, -1] and touches both boxes at y = -1. The sphere spans x in [-2,
    // -1] and touches only box 0.
    std::set<Reported> want = {{0, 0, 1, 0}, {1, 0, 0, 2}, {1, 1, 0, 2}, {2, 0, 0, 2}};
    EXPECT_EQ(std::set<Reported>(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), want.size());
}

TEST(PairPasses, TreeWalkAndBinarySearchEachFindTheirRowsOnce) {
    Layers l;
    l.dyn_rows = {box_row({5, 0, 0}, {1, 1, 1})};  // x in [4, 6]
    l.static_rows = {
        box_row({3, 0, 0}, {1.5f, 1, 1}),   // [1.5, 4.5]: starts left, reaches in (tree)
        box_row({5, 0, 0}, {1, 1, 1}),      // starts exactly at min x 4 (search)
        box_row({5.5f, 0, 0}, {1, 1, 1}),   // starts inside (search)
        box_row({0, 0, 0}, {20, 1, 1}),     // starts far left and covers it all (tree)
        box_row({2, 0, 0}, {1, 1, 1}),      // ends before 4
        box_row({8, 0, 0}, {1, 1, 1}),      // starts after 6
        box_row({3, 5, 0}, {1.5f, 1, 1}),   // x reaches in, apart in y
    };
    // These boxes sit at z in [4, 6], clear of the dynamic box's z range of [-1, 1]. They only
    // deepen the static tree.
    for (int i = 0; i < 30; ++i) l.static_rows.push_back(box_row({-8.0f + 0.1f * i, 0, 5}, {0.5f, 1, 1}));  // a deeper tree
    build_layers(&l, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {2, 1, 2}});
    std::vector<Reported> got = run_passes(l, 1, nullptr);
    std::multiset<u32> statics;
    for (const Reported& p : got)
        if (std::get<0>(p) == 1) statics.insert(std::get<2>(p));
    // A multiset, so a static row found by both the tree walk and the search would show up twice.
    EXPECT_EQ(statics, (std::multiset<u32>{0, 1, 2, 3}));
}

TEST(PairPasses, GroupsAndZeroFilters) {
    Layers l;
    l.dyn_rows = {box_row({0, 0, 0}, {1, 1, 1}), box_row({1, 0, 0}, {1, 1, 1}), box_row({0, 1, 0}, {1, 1, 1}),
                  box_row({1, 1, 0}, {1, 1, 1})};
    // Fields are category, mask and group. The four unit boxes all touch one another, so only
    // filters decide which pairs come out.
    l.dyn_rows[0].filter = {1, 0, -3};  // same negative group as row 1: never, whatever the masks
    l.dyn_rows[1].filter = {1, 1, -3};
    l.dyn_rows[2].filter = {2, 0, 4};  // same positive group as row 3: always, masks aside
    l.dyn_rows[3].filter = {4, 0, 4};
    build_layers(&l, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}});
    std::vector<Reported> got = run_passes(l, 1, nullptr);
    std::set<std::pair<u32, u32>> pairs;
    for (const Reported& p : got) pairs.insert({std::min(std::get<1>(p), std::get<2>(p)), std::max(std::get<1>(p), std::get<2>(p))});
    EXPECT_EQ(pairs, (std::set<std::pair<u32, u32>>{{2, 3}}));  // rows 0 and 1 have mask 0 or no shared bit with 2, 3
    // An all-zero filter pairs with rows whose mask has bit 0 and whose category is not 0.
    struct Case {
        PhysicsFilter other;
        bool paired;
    } cases[] = {{{2, 1, 0}, true}, {{2, 2, 0}, false}, {{0, 1, 0}, false}, {{0, 0, 0}, true}};
    for (const Case& c : cases) {
        Layers z;
        z.dyn_rows = {box_row({0, 0, 0}, {1, 1, 1}), box_row({1, 0, 0}, {1, 1, 1})};
        z.dyn_rows[1].filter = c.other;
        build_layers(&z, CollisionGridDesc{{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}});
        // With the table above: {2, 1, 0} pairs because its mask has bit 0 and its category is
        // nonzero. {2, 2, 0} lacks bit 0, {0, 1, 0} has category 0, and two all-zero filters pair.
        EXPECT_EQ(run_passes(z, 1, nullptr).size(), c.paired ? 1u : 0u) << c.other.category << " " << c.other.mask;
    }
}
