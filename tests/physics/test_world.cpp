/*
 * Tests how the physics world is looked up through the ECS. Two ECS worlds are built, and only one
 * of them gets an EcsPhysicsWorld resource. That resource holds a handle array of two
 * collision-layer records, and a current handle selects one of them. physics_world_from_ecs reads
 * the current handle, while physics_world_resolve takes any handle. Both must return the matching
 * record, or null for a missing resource, a zeroed or malformed handle, or a removed record.
 * query_hits sends every query entry point at a world and adds up what they report, so a null
 * world can be checked to produce no hits anywhere.
 */
#include <gtest/gtest.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "engine/physics/physics_sweep.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// Each call makes a new world sized only for these tests. The test makes two of them so that a
// world without the resource can be compared against one that has it.
EcsWorld* small_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(16);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(2);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

// Counts callback calls and keeps the id of the last candidate seen.
struct Hits {
    u32 calls = 0;
    u32 last_id = 0;
};
// Callback for physics_query_aabb. The user pointer is the Hits passed as the last argument.
void count_hit(const PhysicsQueryCandidate* c, void* user) {
    ((Hits*)user)->calls++;
    ((Hits*)user)->last_id = c->id;
}

// Every query over `world` against a sphere at x = 0 and one at x = 5: the number of hits.
u32 query_hits(const PhysicsWorld* world) {
    // The box spans -10..10 on every axis and the ray runs along x from -5 to 10, so both test
    // spheres lie in the path of every query.
    Hits hits;
    const f32 box[6] = {-10, -10, -10, 10, 10, 10};
    physics_query_aabb(box, world, 0, nullptr, count_hit, &hits);
    PhysicsRayHit rh;
    u32 id = 0;
    const v3 s = {-5, 0, 0}, e = {10, 0, 0};
    u32 total = hits.calls;
    // Each query result is cast to u32 and added, so a world that returns nothing from any call
    // sums to 0.
    total += (u32)physics_raycast(&s, &e, world, 0, &rh, &id);
    total += (u32)physics_raycast_any(&s, &e, world, 0, &rh, &id);
    total += (u32)physics_raycast_closest(&s, &e, world, 0, nullptr, &rh, &id);
    // A sphere probe of radius 0.25 starts at x = -5; it is cast toward the ray's end and then
    // tested for contact at the origin with 0.1 passed as the margin argument.
    const ColliderBody probe = sphere_row({-5, 0, 0}, 0.25f);
    PhysicsShapeHit sh;
    total += (u32)physics_shape_cast(&probe.collider, &probe.pos, &probe.rot, 1, &e, world, 0, &sh, &id);
    PhysicsContact contact;
    const v3 at = {0, 0, 0};
    total += (u32)physics_shape_contact(&probe.collider, &at, &probe.rot, 1, world, 0.1f, 0, &contact, &id);
    return total;
}

}  // namespace

TEST(PhysicsWorldEcs, ResolvesCurrentAndRefusesStaleHandles) {
    // The whole body runs inside lane_test_run with a count of 1.
    lane_test_run(1, 0, [&](u32) {
        TestArena arena;
        EcsWorld* w = small_world();
        EcsWorld* other = small_world();
        // No resource yet: null, and the lookup is retried once the resource exists.
        EXPECT_EQ(physics_world_from_ecs(w), nullptr);
        EXPECT_EQ(physics_world_from_ecs(nullptr), nullptr);
        // A null world passed to every query must give 0 and no callback.
        EXPECT_EQ(query_hits(physics_world_from_ecs(w)), 0u);

        // Registers the resource type by size, alignment and name, then allocates it; the fresh
        // resource is zeroed.
        i32 id = ecs_resource_ensure(w, sizeof(EcsPhysicsWorld), alignof(EcsPhysicsWorld), "EcsPhysicsWorld");
        EcsPhysicsWorld* r = (EcsPhysicsWorld*)ecs_resource_get_or_alloc(w, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(physics_world_from_ecs(w), nullptr);  // zeroed resource: handle 0
        // Its capacity is used below as the first slot that is out of range.
        handle_array_init(&r->worlds, 4, 0, &arena.alloc);

        const CollisionGridDesc grid = {{-10, -10, -10}, {10, 10, 10}, {2, 1, 2}};
        const ColliderBody rows_a[2] = {sphere_row({0, 0, 0}, 1), sphere_row({5, 0, 0}, 1)};
        const ColliderBody rows_b[1] = {sphere_row({5, 0, 0}, 1)};
        // The record is zeroed before each build so that neither layer starts from fields left by
        // the other.
        PhysicsWorldRecord record;
        memset(&record, 0, sizeof(record));
        collision_layer_build(&record.layer, rows_a, 2, &grid, &arena.alloc);
        const Handle a = handle_array_add(&r->worlds, &record);
        memset(&record, 0, sizeof(record));
        collision_layer_build(&record.layer, rows_b, 1, &grid, &arena.alloc);
        const Handle b = handle_array_add(&r->worlds, &record);

        // Setting current decides which record physics_world_from_ecs returns; it must be the same
        // pointer that resolve gives for that handle.
        r->current = a;
        PhysicsWorld* pw = physics_world_from_ecs(w);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(pw->row_count, 2);
        EXPECT_EQ(pw, physics_world_resolve(w, a));
        EXPECT_EQ(physics_world_resolve(w, b)->row_count, 1);
        Hits hits;
        const f32 box[6] = {-2, -2, -2, 2, 2, 2};
        // The box spans -2..2, which holds the sphere at 0 but not the one at 5 (it covers x
        // 4..6). So there is exactly one hit, with id 0, the first row.
        physics_query_aabb(box, pw, 0, nullptr, count_hit, &hits);
        EXPECT_EQ(hits.calls, 1u);
        EXPECT_EQ(hits.last_id, 0u);
        EXPECT_GT(query_hits(pw), 0u);

        // A world without the resource, looked up between two lookups of w, answers null and
        // leaves w's answers alone.
        EXPECT_EQ(physics_world_from_ecs(other), nullptr);
        // The lookup on other must not change what w returns.
        EXPECT_EQ(physics_world_from_ecs(w), pw);

        // Handles are split here with the generation in the upper 32 bits and the slot in the
        // lower 32.
        const u32 gen_a = (u32)(a >> 32);
        struct Case {
            const char* what;
            u64 handle;
        } refused[] = {
            {"generation 0", (u64)(u32)a},
            {"generation 0, slot past the count", (u64)1000},
            {"slot past the slot count", ((u64)gen_a << 32) | r->worlds.capacity},
            {"slot far past the slot count", ((u64)gen_a << 32) | 0xFFFFFFFFu},
            {"generation mismatch", ((u64)(gen_a + 2) << 32) | (u32)a},
            {"never used slot", ((u64)1 << 32) | 3},
        };
        // Every malformed handle must resolve to null; c.what names the failing case in the
        // output.
        for (const Case& c : refused) EXPECT_EQ(physics_world_resolve(w, c.handle), nullptr) << c.what;

        // Removing the current record makes its handle stale: null world, and every query over it
        // gives 0 and no callback; the other record still resolves.
        handle_array_remove(&r->worlds, a);
        // Removal makes a's generation stale, so both resolve and the current-handle lookup give
        // null.
        EXPECT_EQ(physics_world_resolve(w, a), nullptr);
        EXPECT_EQ(physics_world_from_ecs(w), nullptr);
        EXPECT_EQ(query_hits(physics_world_from_ecs(w)), 0u);
        ASSERT_NE(physics_world_resolve(w, b), nullptr);
        EXPECT_EQ(physics_world_resolve(w, b)->row_count, 1);
        // Pointing current at b makes it the answer again.
        r->current = b;
        EXPECT_EQ(physics_world_from_ecs(w), physics_world_resolve(w, b));
    });
}
