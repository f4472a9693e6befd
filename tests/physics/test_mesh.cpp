/*
 * Tests the cooked mesh collider blob. mesh_collider_cook turns vertices and index triples into
 * arrays of min x, max x, yz, interval tree nodes, triangles and input ids, sorted by triangle min
 * x. Each array is reached through a BlobPtr offset, so the blob answers the same after being
 * copied. mesh_collider_query_aabb walks the arrays and passes each overlapping sorted slot index
 * to a callback, stopping when the callback returns 0. Here record collects those slots, ids maps
 * a slot back to its input triangle, and cook runs on a lane thread. Tests cover layout, ordering,
 * early stop, empty and non-finite input, agreement with brute force, local boxes and the size
 * alignment assert.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/physics/physics_mesh.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

struct Calls {
    std::vector<i32> seen;
    // A value of -1 never stops the query.
    i32 stop_after = -1;  // result 0 once this many calls were made
};

i32 record(i32 tri, void* user) {
    Calls* c = (Calls*)user;
    c->seen.push_back(tri);
    // Returns 0 once the count of recorded calls reaches stop_after, and 1 otherwise.
    return c->stop_after >= 0 && (i32)c->seen.size() >= c->stop_after ? 0 : 1;
}

std::vector<i32> query(const MeshColliderBlob* m, const f32 box[6]) {
    Calls c;
    mesh_collider_query_aabb(m, box, record, &c);
    return c.seen;
}

template <typename T>
const T* array_of(const BlobPtr& p) {
    // The offset is relative to the BlobPtr's own address, not to the blob's start.
    return (const T*)((const u8*)&p + p.offset);
}

// Cooks on a lane thread, the way the mesh builder runs it.
MeshColliderBlob* cook(const std::vector<v3>& v, const std::vector<i32>& idx, Allocator* a) {
    MeshColliderBlob* m = nullptr;
    // Each three indices form one triangle.
    lane_test_run(1, 0, [&](u32) { m = mesh_collider_cook(v.data(), idx.data(), (i32)idx.size() / 3, a); });
    return m;
}

}  // namespace

TEST(MeshCollider, ThreeTrianglesSortedByMinX) {
    const std::vector<v3> v = {{5, 0, 0}, {6, 1, 0}, {1, 0, 0}, {2, 1, 0}, {3, 0, 0}, {4, 1, 0}};
    // Triangle x ranges are 5..6, 1..2 and 3..4, so the sorted ids are 1, 2, 0.
    const std::vector<i32> idx = {0, 1, 0, 2, 3, 2, 4, 5, 4};
    TestArena a;
    MeshColliderBlob* m = cook(v, idx, &a.alloc);
    const struct {
        const BlobPtr* p;
        u32 type_size;
        const char* name;
    } arrays[] = {{&m->min_x, 4, "f32"},        {&m->max_x, 4, "f32"},
                  {&m->yz, 16, "v4"},           {&m->nodes, 16, "IntervalTreeNode"},
                  {&m->triangles, 36, "TriangleCollider"}, {&m->ids, 4, "i32"}};
    // Each array records its element size, a byte size of three elements, the FNV-1a hash of its
    // type name, and 4-byte-aligned data.
    for (const auto& x : arrays) {
        EXPECT_EQ(x.p->type_size, x.type_size) << x.name;
        EXPECT_EQ(x.p->size, 3 * x.type_size) << x.name;
        EXPECT_EQ(x.p->typehash, fnv1a32_cstr(x.name)) << x.name;
        EXPECT_EQ(((uintptr_t)x.p + x.p->offset) % 4, 0u) << x.name;
    }
    const f32* min_x = array_of<f32>(m->min_x);
    const i32* ids = array_of<i32>(m->ids);
    const IntervalTreeNode* nodes = array_of<IntervalTreeNode>(m->nodes);
    const TriangleCollider* tris = array_of<TriangleCollider>(m->triangles);
    EXPECT_EQ(min_x[0], 1);
    EXPECT_EQ(min_x[1], 3);
    EXPECT_EQ(min_x[2], 5);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);
    EXPECT_EQ(nodes[0].slot, 1);
    EXPECT_EQ(nodes[0].subtree_max_x, 6);
    // Triangles are stored in sorted order, so slot 2 is input triangle 0, whose second vertex has
    // x 6.
    EXPECT_EQ(tris[2].point_b.x, 6);
    EXPECT_EQ(m->bounds_min.x, 1);
    EXPECT_EQ(m->bounds_min.y, 0);
    EXPECT_EQ(m->bounds_max.x, 6);
    EXPECT_EQ(m->bounds_max.y, 1);
    EXPECT_EQ(m->bounds_max.z, 0);

    // The blob holds no pointers: a copy elsewhere answers the same.
    const size_t bytes = (size_t)((const u8*)&m->ids + m->ids.offset + m->ids.size - (const u8*)m);
    std::vector<u8> copy_store(bytes + 16);
    // The copy buffer is rounded up to a 16-byte boundary.
    u8* copy = (u8*)(((uintptr_t)copy_store.data() + 15) & ~(uintptr_t)15);
    memcpy(copy, m, bytes);
    // Overwriting the original shows that the query reads only the copy.
    memset(m, 0xEE, bytes);  // the original is gone
    const f32 q[6] = {1.5f, 0, -1, 5, 1, 1};
    // Two by min x, then the one that started before the box.
    EXPECT_EQ(query((const MeshColliderBlob*)copy, q), (std::vector<i32>{1, 2, 0}));
}

TEST(MeshCollider, QueryPartsAndEarlyStop) {
    // A long triangle over x 0..10 and short ones at 2, 4, 6.
    const std::vector<v3> v = {{0, 0, 0}, {10, 0, 0}, {5, 1, 0}, {2, 0, 0}, {2.5f, 1, 0}, {4, 0, 0},
                               {4.5f, 1, 0}, {6, 0, 0}, {6.5f, 1, 0}};
    const std::vector<i32> idx = {0, 1, 2, 3, 4, 3, 5, 6, 5, 7, 8, 7};
    TestArena a;
    MeshColliderBlob* m = cook(v, idx, &a.alloc);
    const i32* ids = array_of<i32>(m->ids);
    auto inputs = [&](const std::vector<i32>& tris) {
        std::multiset<i32> s;
        for (i32 t : tris) s.insert(ids[t]);
        return s;
    };
    // The long triangle spans 0..10 and the short ones 2..2.5, 4..4.5 and 6..6.5, with y running
    // to 1.
    const f32 inside_long[6] = {3, 0, 0, 4.2f, 1, 0};  // starts inside the long triangle, holds 4's min x
    EXPECT_EQ(inputs(query(m, inside_long)), (std::multiset<i32>{0, 2}));
    const f32 past[6] = {7, 0, 0, 8, 1, 0};
    EXPECT_EQ(inputs(query(m, past)), (std::multiset<i32>{0}));
    const f32 apart_y[6] = {0, 2, 0, 10, 3, 0};
    EXPECT_TRUE(query(m, apart_y).empty());
    // The box meets the corner at x 6.5, y 1 exactly, so touching boundaries count as overlap.
    const f32 touching[6] = {6.5f, 1, 0, 20, 5, 0};  // touches the 6..6.5 triangle's corner
    EXPECT_EQ(inputs(query(m, touching)), (std::multiset<i32>{0, 3}));
    Calls once;
    once.stop_after = 1;
    const f32 all[6] = {-1, -1, -1, 11, 2, 1};
    mesh_collider_query_aabb(m, all, record, &once);
    // The first call reports slot 0, the long triangle, and returning 0 stops any further calls.
    EXPECT_EQ(once.seen, (std::vector<i32>{0}));
}

TEST(MeshCollider, EqualBoxesKeepInputOrder) {
    const std::vector<v3> v = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}};
    // All three triangles use the same vertices in different orders, so their boxes are equal.
    const std::vector<i32> idx = {0, 1, 2, 0, 2, 1, 1, 0, 2};
    TestArena a;
    MeshColliderBlob* m = cook(v, idx, &a.alloc);
    const i32* ids = array_of<i32>(m->ids);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
}

TEST(MeshCollider, EmptyMesh) {
    TestArena a;
    // No vertices and no triangles are cooked.
    MeshColliderBlob* m = cook({}, {}, &a.alloc);
    EXPECT_EQ(m->min_x.size, 0u);
    EXPECT_EQ(m->triangles.size, 0u);
    EXPECT_EQ(m->nodes.type_size, 16u);
    // Empty bounds are inverted infinities.
    EXPECT_EQ(m->bounds_min.x, INFINITY);
    EXPECT_EQ(m->bounds_max.z, -INFINITY);
    const f32 all[6] = {-1e30f, -1e30f, -1e30f, 1e30f, 1e30f, 1e30f};
    EXPECT_TRUE(query(m, all).empty());
    f32 box[6];
    physics_mesh_aabb(box, m, v3{0, 0, 0}, quat_identity(), 1);
    // The world box of an empty mesh stays non-finite.
    EXPECT_FALSE(std::isfinite(box[0]));
}

TEST(MeshCollider, NonFiniteTrianglesAreLeftOut) {
    const std::vector<v3> v = {{0, 0, 0}, {1, 1, 0}, {NAN, 0, 0}, {5, 0, 0}, {6, 1, 0}, {INFINITY, 0, 0}, {-3, 0, 0}};
    // Triangles: 0 finite, 1 NaN, 2 finite, 3 infinite, 4 finite starting at -3.
    const std::vector<i32> idx = {0, 1, 0, 0, 2, 1, 3, 4, 3, 5, 3, 4, 6, 0, 1};
    TestArena a;
    // Set up before cooking so the warning the cook logs can be checked.
    LaneLogLines log;
    MeshColliderBlob* m = cook(v, idx, &a.alloc);
    EXPECT_TRUE(log.has_text("mesh_collider_cook: 2 of 5 triangles have a vertex that is not finite and are left out (first: 1)"));
    // Twelve bytes hold three i32 ids.
    ASSERT_EQ(m->ids.size, 12u);
    const i32* ids = array_of<i32>(m->ids);
    // Sorted by min x, the survivors are triangle 4 (-3), 0 (0) and 2 (5).
    EXPECT_EQ(ids[0], 4);
    EXPECT_EQ(ids[1], 0);
    EXPECT_EQ(ids[2], 2);
    EXPECT_EQ(m->bounds_min.x, -3);
    EXPECT_EQ(m->bounds_max.x, 6);
    // The list stays sorted, so a query finds every finite triangle it meets.
    const f32 q[6] = {4, -1, -1, 7, 2, 1};
    // Only slot 2, triangle 2 spanning x 5..6, meets x 4..7.
    EXPECT_EQ(query(m, q), (std::vector<i32>{2}));
    const f32 all[6] = {-10, -10, -10, 10, 10, 10};
    EXPECT_EQ(query(m, all).size(), 3u);
}

TEST(MeshCollider, QueriesEqualBruteForce) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> p(-20, 20), e(-3, 3);
    TestArena a;
    for (int round = 0; round < 3; ++round) {
        std::vector<v3> v;
        std::vector<i32> idx;
        const int tris = 200 + 400 * round;
        for (int t = 0; t < tris; ++t) {
            v3 c = {p(rng), p(rng), p(rng)};
            // Every 17th triangle is stretched eight times along x.
            const f32 stretch = t % 17 == 0 ? 8.0f : 1.0f;  // a few long triangles reach far
            for (int k = 0; k < 3; ++k) {
                idx.push_back((i32)v.size());
                v.push_back(v3{c.x + stretch * e(rng), c.y + e(rng), c.z + e(rng)});
            }
        }
        MeshColliderBlob* m = cook(v, idx, &a.alloc);
        const TriangleCollider* stored = array_of<TriangleCollider>(m->triangles);
        const i32* ids = array_of<i32>(m->ids);
        for (int q = 0; q < 60; ++q) {
            f32 box[6] = {p(rng), p(rng), p(rng), 0, 0, 0};
            // Every fifth query box is a single point; the others get an extent of 0 to 6 per
            // axis.
            for (int i = 0; i < 3; ++i) box[i + 3] = box[i] + (q % 5 == 0 ? 0.0f : 6.0f * (e(rng) + 3.0f) / 6.0f);
            std::vector<i32> got = query(m, box);
            std::multiset<i32> got_inputs;
            for (i32 t : got) {
                got_inputs.insert(ids[t]);
                // The first stored vertex must equal the first input vertex of the mapped
                // triangle, 12 bytes of three f32.
                EXPECT_EQ(0, memcmp(&stored[t].point_a, &v[idx[3 * ids[t]]], 12));
            }
            std::multiset<i32> want;
            for (int t = 0; t < tris; ++t) {
                f32 tb[6] = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
                for (int k = 0; k < 3; ++k) {
                    const v3 x = v[idx[3 * t + k]];
                    const f32 c[3] = {x.x, x.y, x.z};
                    for (int i = 0; i < 3; ++i) {
                        tb[i] = std::min(tb[i], c[i]);
                        tb[i + 3] = std::max(tb[i + 3], c[i]);
                    }
                }
                // The expected set is every input triangle whose own box overlaps the query,
                // computed directly.
                if (boxes_overlap(tb, box)) want.insert(t);
            }
            EXPECT_EQ(got_inputs, want) << "round " << round << " query " << q;
        }
    }
}

TEST(MeshCollider, LocalBoxUndoesThePose) {
    const quat rot = {0, 0.70710678f, 0, 0.70710678f};  // 90 degrees about y
    const f32 world[6] = {10, 0, -2, 14, 1, 0};
    f32 local[6];
    // Translating by -10 in x gives x 0..4, y 0..1, z -2..0. Dividing by the scale 2 gives x 0..2,
    // y 0..0.5, z -1..0. Turning by -90 degrees about y gives x 0..1 and z 0..2.
    mesh_collider_local_aabb(local, world, v3{10, 0, 0}, rot, 2);
    const f32 want[6] = {0, 0, 0, 1, 0.5f, 2};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(local[i], want[i], 1e-5f) << i;
}

TEST(MeshColliderDeathTest, MisalignedArrayStopsTheQuery) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<v3> v = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}};
    TestArena a;
    MeshColliderBlob* m = cook(v, {0, 1, 2}, &a.alloc);
    // A byte size of 6 is not a multiple of the f32 size 4, and the query must assert on it.
    m->min_x.size = 6;
    const f32 all[6] = {-1, -1, -1, 2, 2, 2};
    EXPECT_DEATH(query(m, all), rx("assert triggered: BlobPtr size not aligned to type_size. Total 6, Type Size 4, Remained 2"));
}
