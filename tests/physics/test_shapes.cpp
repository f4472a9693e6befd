/*
 * Tests shape bounds and filters: world AABBs for each collider type under position, rotation and
 * scale, the local-to-world point rule, terrain and triangle-mesh bounds, and pair acceptance by
 * group and bits. It also checks the sizes the reflection tables report. Boxes are six floats: min
 * x, y, z, then max x, y, z.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_terrain.h"
#include "physics_test_support.h"

// Both the sine and the cosine of 45 degrees, so {0, k, 0, k} in x, y, z, w order is a 90 degree
// turn about y.
static const f32 kHalfTurn = 0.70710678f;

struct AabbCase {
    const char* name;
    ColliderBody row;
    f32 want[6];
};

// Returns a copy of the row with a new position, rotation and scale.
static ColliderBody posed(ColliderBody r, v3 pos, quat rot, f32 scale) {
    r.pos = pos;
    r.rot = rot;
    r.scale = scale;
    return r;
}

TEST(PhysicsShapes, ColliderAabbTable) {
    ColliderBody tri = sphere_row(v3{0, 0, 0}, 0);
    memset(&tri.collider, 0, sizeof(tri.collider));
    tri.collider.type = ColliderType_Triangle;
    tri.collider.triangle = TriangleCollider{{0, 1, 0}, {2, 1, 3}, {1, 1, -1}};
    ColliderBody unknown = sphere_row(v3{5, 5, 5}, 1);
    unknown.collider.type = 6;
    const quat turn_y = {0, kHalfTurn, 0, kHalfTurn};
    ColliderBody off_center = box_row({0, 0, 0}, {1, 2, 3});
    off_center.collider.box.center = v3{1, 0, 0};
    // A zero quaternion collapses the box to its position and drops the sphere's local offset,
    // while the radius still scales: 1 * 2 about (4, 5, 6) gives 2 to 8 in x. (0, 0, 0, 2) acts as
    // identity, so the offset box centre sits at (2, 1, 1) with half size (1, 2, 3). An unknown
    // type gives zeros.
    const AabbCase cases[] = {
        {"unit sphere at scale 2", posed(sphere_row({0, 0, 0}, 1), {0, 0, 0}, quat_identity(), 2), {-2, -2, -2, 2, 2, 2}},
        {"box turned 90 about y", posed(box_row({0, 0, 0}, {1, 2, 3}), {0, 0, 0}, turn_y, 1), {-3, -2, -1, 3, 2, 1}},
        {"capsule at (1,1,1)", capsule_row({1, 1, 1}, {0, 0, 0}, {0, 2, 0}, 0.5f), {0.5f, 0.5f, 0.5f, 1.5f, 3.5f, 1.5f}},
        {"triangle flat in y", tri, {0, 1, -1, 2, 1, 3}},
        {"box under a zero rotation", posed(box_row({1, 1, 1}, {1, 2, 3}), {4, 5, 6}, quat{0, 0, 0, 0}, 1), {4, 5, 6, 4, 5, 6}},
        {"sphere under a zero rotation", posed(sphere_row({3, 0, 0}, 1), {4, 5, 6}, quat{0, 0, 0, 0}, 2), {2, 3, 4, 6, 7, 8}},
        {"rotation (0,0,0,2) is identity", posed(off_center, {1, 1, 1}, quat{0, 0, 0, 2}, 1), {1, -1, -2, 3, 3, 4}},
        {"type 6", unknown, {0, 0, 0, 0, 0, 0}},
    };
    for (const AabbCase& c : cases) {
        f32 box[6];
        row_box(c.row, box);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], c.want[i], 1e-5f) << c.name << " value " << i;
    }
}

TEST(PhysicsShapes, PoseRuleMovesLocalPoints) {
    const quat turn_z = {0, 0, kHalfTurn, kHalfTurn};  // 90 degrees about z: x goes to y
    v3 p = physics_point_to_world(v3{1, 0, 0}, v3{10, 0, 0}, turn_z, 3);
    EXPECT_NEAR(p.x, 10, 1e-5f);
    EXPECT_NEAR(p.y, 3, 1e-5f);
    EXPECT_NEAR(p.z, 0, 1e-5f);
    // A zero rotation sends every local point to the position, whatever the scale.
    v3 z = physics_point_to_world(v3{1, 2, 3}, v3{7, 8, 9}, quat{0, 0, 0, 0}, 5);
    EXPECT_EQ(z.x, 7);
    EXPECT_EQ(z.y, 8);
    EXPECT_EQ(z.z, 9);
    // An unnormalized rotation turns like its unit form.
    v3 a = physics_point_to_world(v3{1, 2, 3}, v3{0, 0, 0}, quat{0, 0, 2 * kHalfTurn, 2 * kHalfTurn}, 1);
    v3 b = physics_point_to_world(v3{1, 2, 3}, v3{0, 0, 0}, turn_z, 1);
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

TEST(PhysicsShapes, TerrainAndMeshBoxes) {
    // 4 x 4 cells, samples from -10 to 30, scale (1, 0.5, 1): the box both with the pyramid and by
    // scanning the samples.
    i16 heights[25];
    // Heights rise evenly from -10 to 30 over the 5 x 5 samples of 4 x 4 cells. A y scale of 0.5
    // gives -5 to 15, and x and z run from 0 to 4.
    for (int i = 0; i < 25; ++i) heights[i] = (i16)(-10 + (40 * i) / 24);
    TestArena a;
    Collider t = terrain_collider_build(heights, 4, 4, v3{1, 0.5f, 1}, nullptr, nullptr, nullptr, a.arena);
    const f32 want[6] = {0, -5, 0, 4, 15, 4};
    f32 box[6];
    physics_collider_aabb(box, &t, v3{0, 0, 0}, quat_identity(), 1);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box[i], want[i]) << i;
    TerrainCollider scan = t.terrain;
    scan.patches = nullptr;
    physics_terrain_aabb(box, &scan, v3{0, 0, 0}, quat_identity(), 1);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box[i], want[i]) << i;
    // Posed at scale 2 and moved: the local box scales about the terrain's origin.
    physics_terrain_aabb(box, &t.terrain, v3{1, 2, 3}, quat_identity(), 2);
    const f32 want2[6] = {1, -8, 3, 9, 32, 11};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box[i], want2[i]) << i;

    const v3 verts[] = {{0, 0, 0}, {2, 0, 0}, {0, 1, 4}};
    const i32 idx[] = {0, 1, 2};
    MeshColliderBlob* m = mesh_collider_cook(verts, idx, 1, &a.alloc);
    Collider mc;
    memset(&mc, 0, sizeof(mc));
    mc.type = ColliderType_TriMesh;
    mc.trimesh = m;
    // Turning 90 degrees about y sends (2, 0, 0) to (0, 0, -2) and (0, 1, 4) to (4, 1, 0); the
    // move then adds 10 to x, giving 10 to 14.
    physics_collider_aabb(box, &mc, v3{10, 0, 0}, quat{0, kHalfTurn, 0, kHalfTurn}, 1);
    const f32 want3[6] = {10, 0, -2, 14, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], want3[i], 1e-5f) << i;
}

TEST(PhysicsShapes, PairAcceptance) {
    struct Case {
        const char* name;
        PhysicsFilter a, b;
        bool accepted;
    } cases[] = {
        {"same positive group, disjoint bits", {1, 1, 3}, {2, 2, 3}, true},
        {"same negative group, matching bits", {1, 0xFFFFFFFF, -2}, {1, 0xFFFFFFFF, -2}, false},
        {"different groups fall back to bits", {1, 2, 1}, {2, 1, 2}, true},
        {"different groups, one direction fails", {1, 2, 1}, {2, 4, 2}, false},
        {"group 0 on both sides uses bits", {1, 1, 0}, {1, 1, 0}, true},
        {"zero filter meets mask with bit 0", {0, 0, 0}, {8, 1, 0}, true},
        {"zero filter against mask without bit 0", {0, 0, 0}, {8, 2, 0}, false},
        {"zero filters accept each other", {0, 0, 0}, {0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        // Each filter is packed to a stored word, and each pair is tested both ways round, so
        // acceptance must come out symmetric.
        u64 wa = physics_filter_stored(physics_filter_word(&c.a));
        u64 wb = physics_filter_stored(physics_filter_word(&c.b));
        EXPECT_EQ((bool)physics_pair_accepted(wa, c.a.group, wb, c.b.group), c.accepted) << c.name;
        EXPECT_EQ((bool)physics_pair_accepted(wb, c.b.group, wa, c.a.group), c.accepted) << c.name << " swapped";
    }
    PhysicsFilter zero = {0, 0, 0};
    EXPECT_EQ(physics_filter_stored(physics_filter_word(&zero)), 0x00000001FFFFFFFFull);
}

TEST(PhysicsShapes, ReflectedSizes) {
    // Pins the sizes, alignment and name that reflection reports, so a layout change fails here.
    EXPECT_EQ(Collider_type.size, 104u);
    EXPECT_EQ(ColliderBody_type.size, 152u);
    EXPECT_EQ(ColliderBody_type.align, 8u);
    EXPECT_EQ(PhysicsFilter_type.size, 12u);
    EXPECT_EQ(TerrainCollider_type.size, 96u);
    EXPECT_EQ(MeshColliderBlob_type.size, 120u);
    EXPECT_STREQ(ColliderBody_type.name, "ColliderBody");
}
