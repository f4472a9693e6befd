/*
 * Tests the rigid-body module's ECS side: creating the per-world rigid-body resource and its
 * chunked arena allocator, gathering body rows into growing arrays split into chunks, copying
 * component rows on one or more lanes, the kinematic and dynamic write-backs, mass-property slots,
 * the sleep predicates, and that destroying a world gives its memory back. Helpers build a world,
 * default settings and dynamic or kinematic entities with fixed component values. Most tests run
 * create, ecs_rb_gather, ecs_rb_copy_rows, then a write pass in that order. The lane tests do
 * their setup under LaneTestSolo and run only the copy or write-back under lane_test_run.
 */
#include <gtest/gtest.h>

#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_finish.h"
#include "lib/lane_test_harness.h"
#include "lib/memory.h"
#include "os/os_entity.h"
#include "physics_test_support.h"
#include "test_support.h"

namespace {

// Every test gets its world from here: the arena reserves 128 MB but commits only 256 KB up front.
EcsWorld* rb_test_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(128);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(2);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

// Bounds run from -100 to 100 and are split 4 x 1 x 4, so there are 16 cells, each 200 / 4 = 50
// units in x and z. The arena_size is passed through as given, and Create shows that 0 yields an 8
// MB arena.
PhysicsSettings test_settings(u64 arena_size = 0) {
    PhysicsSettings s;
    s.arena_size = arena_size;
    const v3 bounds[2] = {{-100, -100, -100}, {100, 100, 100}};
    const i32 dims[3] = {4, 1, 4};
    return *physics_settings_default(&s, bounds, dims);
}

// Component ids for one world. tag is registered with size 0 and serves only to move entities into
// a second table.
struct Ids {
    EcsComponentId collider, rigid, sleep, transform, kinematic, mass, tag;
};

// Registers every component the helpers need, in Ids field order; call it once per world before
// making bodies.
Ids ids_of(EcsWorld* w) {
    return Ids{ECS_COMPONENT_REGISTER(w, ColliderBody), ECS_COMPONENT_REGISTER(w, RigidBody),
               ECS_COMPONENT_REGISTER(w, RigidBodySleep), ECS_COMPONENT_REGISTER(w, WorldTransform),
               ECS_COMPONENT_REGISTER(w, KinematicBody), ECS_COMPONENT_REGISTER(w, RigidBodyMassProperties),
               ecs_component_register(w, 0, 0, "SecondTable")};
}

// Dynamic body: a sphere of radius 0.5, inverse mass 1, velocity (1, 0, 0) and a transform of
// scale 2. A sleeping body gets its sleeping flag set and 3 in the sleep row's second field.
// second_table adds the tag so the body lands in a different table from untagged bodies.
EcsEntity dynamic_body(EcsWorld* w, const Ids& ids, v3 pos, b32 sleeping = 0, b32 second_table = 0) {
    EcsEntity e = ecs_entity_new(w);
    ColliderBody cb = sphere_row({0, 0, 0}, 0.5f);
    RigidBody body = {};
    body.inverse_mass = 1;
    body.linear_velocity = {1, 0, 0};
    RigidBodySleep s = {0, sleeping ? 3 : 0, sleeping, 0};
    WorldTransform t = {pos, quat_identity(), {2, 2, 2}};
    ecs_set(w, e, ids.collider, &cb);
    ecs_set(w, e, ids.rigid, &body);
    ecs_set(w, e, ids.sleep, &s);
    ecs_set(w, e, ids.transform, &t);
    if (second_table) ecs_add(w, e, ids.tag);
    return e;
}

// Anchored kinematic body: a unit box collider, a KinematicBody and a transform of scale 1, but no
// RigidBody or RigidBodySleep.
EcsEntity kinematic_body(EcsWorld* w, const Ids& ids, v3 pos) {
    EcsEntity e = ecs_entity_new(w);
    ColliderBody cb = box_row({0, 0, 0}, {1, 1, 1});
    KinematicBody kb = {};
    kb.anchored = 1;
    WorldTransform t = {pos, quat_identity(), {1, 1, 1}};
    ecs_set(w, e, ids.collider, &cb);
    ecs_set(w, e, ids.kinematic, &kb);
    ecs_set(w, e, ids.transform, &t);
    return e;
}

}  // namespace

// The resource exists only after create; it is stored under the name EcsRigidBodyWorld at 64-byte
// alignment, with caches, grid and queries set up from the settings.
TEST(RigidBodyWorld, Create) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    EXPECT_EQ(ecs_rigidbody_world_get(w), nullptr);
    PhysicsSettings s = test_settings();
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    i32 id = ecs_resource_find(w, "EcsRigidBodyWorld");
    ASSERT_GT(id, 0);
    // Pins the resource record's size, so any change to the struct's layout shows up here.
    EXPECT_EQ(ecs_resource_record(w, id)->size, 18816u);
    EXPECT_EQ((uintptr_t)rb % 64, 0u);
    EXPECT_EQ(ecs_rigidbody_world_get(w), rb);
    EXPECT_EQ(rb->arena->reserved, (u64)KX_MB(8));
    EXPECT_EQ(rb->contact_cache.slot_count, 512u);
    EXPECT_EQ(rb->contact_cache.capacity, 256u);
    EXPECT_EQ(rb->contact_cache.entry_size, 352u);
    EXPECT_EQ(rb->contact_cache.reuse_tolerance, 0.05f);
    EXPECT_EQ(rb->joint_cache.entry_size, 80u);
    EXPECT_EQ(rb->joint_cache.capacity, 256u);
    EXPECT_EQ(rb->joint_cache.reuse_tolerance, 0.0f);
    // 4 x 1 x 4 cells give 16, and 200 / 4 gives a cell width of 50.
    EXPECT_EQ(rb->grid.cell_count, 16);
    EXPECT_EQ(rb->grid.cell_size.x, 50.0f);
    EXPECT_EQ(rb->settings.substep_count, 2);
    // The body query's four terms match the four components the mass-property assert names. The
    // body and static queries are cached; the kinematic query is not.
    EXPECT_EQ(rb->body_query->term_count, 4);
    EXPECT_EQ(rb->static_query->term_count, 2);
    EXPECT_EQ(rb->kinematic_query->term_count, 3);
    EXPECT_TRUE(rb->body_query->cached);
    EXPECT_TRUE(rb->static_query->cached);
    EXPECT_FALSE(rb->kinematic_query->cached);
    EXPECT_EQ(rb->wheel_query->term_count, 3);
    EXPECT_EQ(rb->anti_roll_query->term_count, 1);
    // Another world with a size of its own.
    EcsWorld* w2 = rb_test_world();
    // A 2 MB arena_size sets the arena's reserve, and the stored settings then read 0, so the size
    // is used up at create rather than kept.
    PhysicsSettings s2 = test_settings(KX_MB(2));
    EcsRigidBodyWorld* rb2 = ecs_rigidbody_world_create(w2, &s2);
    EXPECT_EQ(rb2->arena->reserved, (u64)KX_MB(2));
    EXPECT_EQ(rb2->settings.arena_size, 0u);
    EXPECT_EQ(rb2->body_query->world, w2);
    // The resolver forwards to the physics-world resolver.
    EXPECT_EQ(ecs_physics_world_resolve(w2, 0), nullptr);
}

// The world's allocator never runs out: a request its newest arena cannot hold opens another of
// twice the reserve (or of the request); blocks move whole through realloc, and a reset keeps only
// the newest arena.
TEST(RigidBodyWorld, WorldAllocatorGrowsInChunks) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    PhysicsSettings s = test_settings(KX_KB(256));
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    Allocator* a = &rb->arena_allocator;
    Arena* first = rb->arena;
    // remaining reports all bits set, because a full arena always opens another.
    EXPECT_EQ(a->remaining(a->user), ~0ull);
    u8* small = (u8*)allocator_alloc(a, 1000, 16, 0);
    memset(small, 7, 1000);
    EXPECT_EQ(rb->arena, first);
    // 300 KB cannot fit the 256 KB first arena, so a new arena opens. Its block must be 64-aligned
    // and read 0 to its last byte.
    u8* big = (u8*)allocator_alloc(a, KX_KB(300), 64, 1);  // past the first arena
    ASSERT_NE(big, nullptr);
    EXPECT_EQ((uintptr_t)big % 64, 0u);
    EXPECT_EQ(big[KX_KB(300) - 1], 0);
    EXPECT_NE(rb->arena, first);
    EXPECT_GE(rb->arena->reserved, (u64)KX_KB(300));
    // capacity is the sum of the reserves of the live arenas: the first plus the new one.
    u64 two_chunks = a->capacity(a->user);
    EXPECT_EQ(two_chunks, first->reserved + rb->arena->reserved);
    u8* huge = (u8*)allocator_alloc(a, KX_MB(3), 16, 0);  // the third chunk is sized by the request
    ASSERT_NE(huge, nullptr);
    EXPECT_GE(a->capacity(a->user), two_chunks + KX_MB(3));
    // used counts across all arenas, so it is at least the sum of the three requests.
    EXPECT_GE(a->used(a->user), (u64)KX_MB(3) + KX_KB(300) + 1000);
    // The block lives in the first arena, which is no longer the newest; growing it must carry its
    // 1000 bytes across intact.
    u8* moved = (u8*)allocator_realloc(a, small, 2000, 0);  // a block of the first arena
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved[0], 7);
    EXPECT_EQ(moved[999], 7);
    int stranger = 0;
    // A pointer the allocator never handed out gives null and no copy.
    EXPECT_EQ(allocator_realloc(a, &stranger, 16, 0), nullptr);
    Arena* newest = rb->arena;
    // reset frees every older arena and rewinds the newest one, so capacity falls to that arena's
    // reserve and used falls to under 64 bytes.
    a->reset(a->user);
    EXPECT_EQ(rb->arena, newest);
    EXPECT_EQ(a->capacity(a->user), newest->reserved);
    EXPECT_LT(a->used(a->user), 64u);
    // 2 MB fits the kept arena, which is at least 3 MB from the request that made it, so no new
    // chunk opens.
    u8* again = (u8*)allocator_alloc(a, KX_MB(2), 16, 1);  // fits the kept arena
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(rb->arena, newest);
}

TEST(RigidBodyWorld, GatherChunksAndCapacity) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    Ids ids = ids_of(w);
    PhysicsSettings s = test_settings();
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    // 1025 bodies raise capacity to 2048, and 5000 bodies below raise it to 8192. The sleeping set
    // grows to the same capacity, and all of its slots count as awake.
    for (int i = 0; i < 1025; ++i) dynamic_body(w, ids, {(f32)(i % 50), 0, 0});
    TestArena step;
    ecs_rb_gather(w, rb, &step.alloc);
    EXPECT_EQ(rb->body_capacity, 2048);
    EXPECT_EQ(rb->sleeping.capacity, 2048);
    EXPECT_EQ(rb->sleeping.awake_count, 2048);
    // Growth marks the sleeping set dirty so that it is rebuilt.
    EXPECT_TRUE(rb->sleeping_dirty);
    EXPECT_EQ(rb->body_count, 1025);
    // Growing to 5000 rows in one table: 8192, and chunks of 2048, 2048, 904.
    for (int i = 1025; i < 5000; ++i) dynamic_body(w, ids, {0, 0, 0});
    // Growing replaces the body arena, so any pointer into the old one no longer matches.
    Arena* before = rb->body_arena;
    ecs_rb_gather(w, rb, &step.alloc);
    EXPECT_EQ(rb->body_capacity, 8192);
    EXPECT_NE(rb->body_arena, before);
    // One table of 5000 rows splits into chunks of at most 2048. The third chunk starts at row 2 *
    // 2048 = 4096 and holds 5000 - 4096 = 904 rows.
    ASSERT_EQ(rb->dynamic_chunk_count, 3);
    EXPECT_EQ(rb->dynamic_chunks[0].count, 2048);
    EXPECT_EQ(rb->dynamic_chunks[1].count, 2048);
    EXPECT_EQ(rb->dynamic_chunks[2].count, 904);
    EXPECT_EQ(rb->dynamic_chunks[2].first, 4096);
    before = rb->body_arena;
    // Clearing the flag by hand shows that a gather with nothing new neither reallocates nor sets
    // the flag again.
    rb->sleeping_dirty = 0;
    ecs_rb_gather(w, rb, &step.alloc);  // nothing changed: no growth, no rebuild asked
    EXPECT_EQ(rb->body_arena, before);
    EXPECT_FALSE(rb->sleeping_dirty);
}

TEST(RigidBodyWorld, CopyRowsOnLanes) {
    // Runs once each on 1, 2 and 4 lanes. Only ecs_rb_copy_rows runs on the lanes, and every lane
    // count must give the same rows.
    for (u32 lanes : {1u, 2u, 4u}) {
        EcsWorld* w = nullptr;
        EcsRigidBodyWorld* rb = nullptr;
        Ids ids;
        std::vector<EcsEntity> bodies, kinematics;
        TestArena step;
        {
            LaneTestSolo solo;
            w = rb_test_world();
            ids = ids_of(w);
            PhysicsSettings s = test_settings();
            rb = ecs_rigidbody_world_create(w, &s);
            // i % 3 == 0 tags bodies 0, 3, 6 and so on: 1500 of the 4500 bodies move to the second
            // table and 3000 stay in the first.
            for (int i = 0; i < 4500; ++i) bodies.push_back(dynamic_body(w, ids, {(f32)i, 1, 0}, 0, i % 3 == 0));
            for (int i = 0; i < 3; ++i) kinematics.push_back(kinematic_body(w, ids, {0, (f32)i, 0}));
            ecs_rb_gather(w, rb, &step.alloc);
        }
        lane_test_run(lanes, 0, [&](u32) { ecs_rb_copy_rows(rb); });
        ASSERT_EQ(rb->body_count, 4500);
        ASSERT_EQ(rb->kinematic_count, 3);
        EXPECT_EQ(rb->dynamic_chunk_count, 3);  // 3000 rows (2048 + 952) and 1500 rows
        std::set<EcsEntity> seen;
        // Each row must point at its entity's live components and hold copies of their values.
        // Each entity must appear exactly once, whatever order the lanes wrote in.
        for (i32 b = 0; b < rb->body_count; ++b) {
            EcsEntity e = rb->body_entities[b];
            seen.insert(e);
            const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, ids.transform);
            ASSERT_EQ(rb->transform_rows[b], t);
            EXPECT_EQ(rb->row_pos[b].x, t->position.x);
            EXPECT_EQ(rb->row_scale[b], 2.0f);  // the transform's scale, not the row's
            EXPECT_EQ(rb->row_colliders[b].sphere.radius, 0.5f);
            EXPECT_EQ(rb->body_copies[b].linear_velocity.x, 1.0f);
            EXPECT_EQ(rb->rigid_rows[b], ecs_get(w, e, ids.rigid));
            // body_chunk maps a row to its chunk, and that chunk's first row is at or before the
            // row.
            EXPECT_EQ(rb->dynamic_chunks[rb->body_chunk[b]].first <= b, true);
        }
        EXPECT_EQ(seen.size(), 4500u);
        for (i32 k = 0; k < 3; ++k) {
            // Kinematic rows follow the dynamic rows in the shared arrays, at body_count + k.
            i32 row = rb->body_count + k;
            EXPECT_EQ(rb->row_scale[row], 1.0f);
            EXPECT_EQ(rb->row_colliders[row].type, (u32)ColliderType_Box);
            EXPECT_EQ(rb->kinematic_prev_pos[k].y, rb->kinematic_pos[k].y);  // not initialized: current pose
            EXPECT_TRUE(rb->kinematic_anchored[k]);
        }
        ColliderBody row;
        // Rebuilds a posed collider row for body 7 from the copied position and scale.
        ecs_rb_sleeping_row(&row, 7, rb);
        EXPECT_EQ(row.pos.x, rb->row_pos[7].x);
        EXPECT_EQ(row.scale, 2.0f);
    }
}

TEST(RigidBodyWorld, KinematicFirstStepAndClosingWrites) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    Ids ids = ids_of(w);
    PhysicsSettings s = test_settings();
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    EcsEntity k = kinematic_body(w, ids, {5, 0, 0});
    EcsEntity gone = kinematic_body(w, ids, {9, 0, 0});
    // A nonzero impulse count must be cleared to 0 by the closing kinematic write.
    rb->impulse_count = 3;
    for (int step = 0; step < 2; ++step) {
        TestArena arena;
        ecs_rb_gather(w, rb, &arena.alloc);
        ecs_rb_copy_rows(rb);
        KinematicBodyData d;
        // The velocity comes from the previous and current pose over a 1/120 s step: a move of 1
        // unit gives 1 * 120 = 120 in x.
        physics_kinematic_prepare(&d, &rb->kinematic_colliders[0], rb->kinematic_pos[0], rb->kinematic_rot[0], 1,
                                  rb->kinematic_prev_pos[0], rb->kinematic_prev_rot[0], 1.0f / 120, &rb->grid);
        if (step == 0) {
            EXPECT_EQ(d.linear_velocity.x, 0.0f);  // first step: no velocity from an unknown past
            ecs_remove(w, gone, ids.kinematic);    // lost its KinematicBody during the step
        } else {
            EXPECT_NEAR(d.linear_velocity.x, 120.0f, 1e-3f);
        }
        // Stores the current pose as prev_pos, sets initialized, moves the collider row to the
        // pose, and zeroes impulse_count.
        ecs_rb_write_kinematic(w, rb);
        EXPECT_EQ(rb->impulse_count, 0);
        const KinematicBody* kb = (const KinematicBody*)ecs_get(w, k, ids.kinematic);
        EXPECT_TRUE(kb->initialized);
        EXPECT_EQ(kb->prev_pos.x, step == 0 ? 5.0f : 6.0f);
        EXPECT_EQ(((const ColliderBody*)ecs_get(w, k, ids.collider))->pos.x, step == 0 ? 5.0f : 6.0f);
        ((WorldTransform*)ecs_get(w, k, ids.transform))->position.x = 6;  // game code moves it
    }
    // The write must not put back the KinematicBody that gone lost, and gone's collider stays at x
    // 9.
    EXPECT_FALSE(ecs_has(w, gone, ids.kinematic));
    EXPECT_EQ(((const ColliderBody*)ecs_get(w, gone, ids.collider))->pos.x, 9.0f);
}

TEST(RigidBodyWorld, WriteBackRules) {
    // Setup runs solo; then only ecs_rb_write_back runs, on 1, 2 and 4 lanes, and each lane count
    // must give the same components.
    for (u32 lanes : {1u, 2u, 4u}) {
        EcsWorld* w = nullptr;
        EcsRigidBodyWorld* rb = nullptr;
        Ids ids;
        std::vector<EcsEntity> e;
        TestArena step;
        {
            LaneTestSolo solo;
            w = rb_test_world();
            ids = ids_of(w);
            PhysicsSettings s = test_settings();
            rb = ecs_rigidbody_world_create(w, &s);
            e.push_back(dynamic_body(w, ids, {1, 0, 0}));        // moves
            e.push_back(dynamic_body(w, ids, {2, 0, 0}, 1));     // asleep before the step
            e.push_back(dynamic_body(w, ids, {3, 0, 0}));        // falls asleep in the step
            e.push_back(dynamic_body(w, ids, {4, 0, 0}, 1));     // woken by the sleep pass
            ecs_rb_gather(w, rb, &step.alloc);
            ecs_rb_copy_rows(rb);
            // The step's awake list: 0, 1, 2 (A = 3), then 3 appended by its wake.
            rb->awake_count = 3;
            rb->sleeping.awake_count = 4;
            for (int i = 0; i < 4; ++i) rb->sleeping.awake[i] = i;
            // The step arrays that write-back reads, indexed by awake slot; they are allocated
            // from the step arena and filled below.
            rb->solver_bodies = (SolverBodyData*)allocator_alloc(&step.alloc, sizeof(SolverBodyData) * 4, 16, 1);
            rb->new_pos = (v3*)allocator_alloc(&step.alloc, sizeof(v3) * 4, 16, 1);
            rb->new_rot = (quat*)allocator_alloc(&step.alloc, sizeof(quat) * 4, 16, 1);
            rb->was_sleeping = (b32*)allocator_alloc(&step.alloc, sizeof(b32) * 4, 16, 1);
            rb->was_sleeping[1] = 1;
            for (int i = 0; i < 4; ++i) {
                rb->new_pos[i] = {10.0f + i, 0, 0};
                rb->new_rot[i] = quat_identity();
                // Slot 2 ends with zero velocity, to match it falling asleep; the other slots move
                // at 7.
                rb->solver_bodies[i].linear_velocity = {i == 2 ? 0.0f : 7.0f, 0, 0};
            }
            rb->sleep_copies[2].sleeping = 1;  // the sleep pass's verdicts
            rb->sleep_copies[2].island = 4;
            rb->sleep_copies[3].sleeping = 0;
            // Body 1 keeps its pose, but this timer must still reach its sleep component.
            rb->sleep_copies[1].timer = 0.75f;
        }
        lane_test_run(lanes, 0, [&](u32) { ecs_rb_write_back(rb); });
        auto pos = [&](int i) { return ((const WorldTransform*)ecs_get(w, e[i], ids.transform))->position.x; };
        auto vel = [&](int i) { return ((const RigidBody*)ecs_get(w, e[i], ids.rigid))->linear_velocity.x; };
        auto sleep = [&](int i) { return *(const RigidBodySleep*)ecs_get(w, e[i], ids.sleep); };
        // Body 0 moved: its transform, velocity and collider row all take the solver's values.
        EXPECT_EQ(pos(0), 10.0f) << lanes;
        EXPECT_EQ(vel(0), 7.0f);
        EXPECT_EQ(((const ColliderBody*)ecs_get(w, e[0], ids.collider))->pos.x, 10.0f);
        EXPECT_EQ(pos(1), 2.0f);  // asleep before: keeps its pose
        EXPECT_EQ(sleep(1).timer, 0.75f);
        EXPECT_EQ(pos(2), 12.0f);  // fell asleep: final pose, zero velocity
        EXPECT_EQ(vel(2), 0.0f);
        EXPECT_TRUE(sleep(2).sleeping);
        EXPECT_EQ(sleep(2).island, 4);
        EXPECT_EQ(pos(3), 4.0f);  // woken: sleep row only
        EXPECT_FALSE(sleep(3).sleeping);
        EXPECT_EQ(vel(3), 1.0f);
        // Chunk 0 is flagged as written; the closing write turns such flags into change marks.
        EXPECT_EQ(rb->chunk_changed[0], 1);
        // The closing writes mark the moved table's transforms changed.
        LaneTestSolo solo;
        EcsQuery q;
        const EcsTerm terms[] = {ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, terms, 1);
        ecs_query_register(&q);
        // Sync first, so that only changes made after this point count.
        ecs_query_sync_changes(&q);
        ecs_rb_write_kinematic(w, rb);
        EXPECT_TRUE(ecs_query_changed(&q));
    }
}

TEST(RigidBodyWorld, MassProperties) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    Ids ids = ids_of(w);
    PhysicsSettings s = test_settings();
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    EcsEntity a = dynamic_body(w, ids, {0, 0, 0});
    EcsEntity b = dynamic_body(w, ids, {1, 0, 0});
    RigidBodyMassProperties m = {{0, 1, 0}, {1, 2, 3}, quat_identity()};
    ecs_set(w, b, ids.mass, &m);
    TestArena step;
    ecs_rb_gather(w, rb, &step.alloc);
    ecs_rb_copy_rows(rb);
    // The count from the mass query sizes the slots. Bodies without the component get -1; the rest
    // index mass_properties in gather order.
    ecs_rb_gather_mass_properties(rb, &step.alloc, ecs_query_count(rb->mass_query));
    for (i32 i = 0; i < 2; ++i) {
        // Row order need not follow creation order, so match each row by its entity.
        if (rb->body_entities[i] == a) {
            EXPECT_EQ(rb->mass_slots[i], -1);
        } else {
            ASSERT_EQ(rb->mass_slots[i], 0);
            // The (1, 2, 3) given at set time comes through as inverse_inertia.
            EXPECT_EQ(rb->mass_properties[0].inverse_inertia.z, 3.0f);
        }
    }
}

TEST(RigidBodyWorldDeathTest, MassPropertiesRules) {
    // The threadsafe style re-runs the test binary for each death, so every case starts with a
    // fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        bool outsider;
        const char* message;
    } cases[] = {
        {true,
         "assert triggered: RigidBodyMassProperties on an entity the rigid-body query does not gather (it needs "
         "ColliderBody, RigidBody, RigidBodySleep and WorldTransform)"},
        {false, "assert triggered: ecs_rb_gather_mass_properties: more rows than the query counted"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                LaneTestSolo solo;
                EcsWorld* w = rb_test_world();
                Ids ids = ids_of(w);
                PhysicsSettings s = test_settings();
                EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
                EcsEntity e = dynamic_body(w, ids, {0, 0, 0});
                RigidBodyMassProperties m = {};
                if (c.outsider) {
                    // Has RigidBody and mass properties but no collider, sleep or transform, so
                    // the body query does not gather it.
                    EcsEntity o = ecs_entity_new(w);
                    RigidBody body = {};
                    ecs_set(w, o, ids.rigid, &body);
                    ecs_set(w, o, ids.mass, &m);
                } else {
                    ecs_set(w, e, ids.mass, &m);
                }
                TestArena step;
                ecs_rb_gather(w, rb, &step.alloc);
                ecs_rb_copy_rows(rb);
                ecs_rb_gather_mass_properties(rb, &step.alloc, c.outsider ? 1 : 0);
            },
            rx(c.message));
    }
}

TEST(RigidBodyWorld, PairAsleepPredicate) {
    LaneTestSolo solo;
    EcsWorld* w = rb_test_world();
    Ids ids = ids_of(w);
    PhysicsSettings s = test_settings();
    ecs_rigidbody_world_create(w, &s);
    EcsEntity asleep = dynamic_body(w, ids, {0, 0, 0}, 1);
    EcsEntity awake = dynamic_body(w, ids, {0, 0, 0}, 0);
    EcsEntity kin = kinematic_body(w, ids, {0, 0, 0});
    EcsEntity gone = dynamic_body(w, ids, {0, 0, 0}, 1);
    ecs_entity_delete(w, gone);
    // An id with the top bit set that belongs to no entity; the table shows how the predicate
    // treats it.
    const u64 wall = (1ull << 63) | 2;
    struct Case {
        u64 a, b;
        b32 want;
    } cases[] = {
        {asleep, wall, 1}, {asleep, kin, 1},   {asleep, asleep, 1}, {asleep, awake, 0},
        {kin, wall, 0},    {asleep, gone, 0}, {wall, wall, 0},
    };
    // The table holds to one rule: each side must be a sleeping body, a kinematic or the wall id,
    // and at least one side must be a sleeping dynamic body. A deleted entity counts as awake.
    for (const Case& c : cases) EXPECT_EQ(ecs_rb_pair_asleep(c.a, c.b, w), c.want) << c.a << " " << c.b;
}

TEST(RigidBodyWorld, RowIsAsleep) {
    // Zeroed by hand, with only the fields the predicate reads filled in; no ECS world is
    // involved.
    EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)aligned_alloc(64, ECS_RIGIDBODY_WORLD_SIZE);
    memset((void*)rb, 0, ECS_RIGIDBODY_WORLD_SIZE);
    RigidBodySleep sleeps[3] = {{0, 0, 0, 0}, {0, 2, 1, 0}, {0, 0, 0, 0}};
    i32 awake[3] = {2, 1, 0};  // awake index -> body index
    rb->sleep_copies = sleeps;
    rb->sleeping.awake = awake;
    rb->awake_count = 3;
    EcsRbJobContext job = {rb, nullptr, 0, 0};
    // Awake index i reads the sleep copy of body awake[i]: index 0 reads body 2, which is awake;
    // index 1 reads body 1, which is asleep; index 2 reads body 0, which is awake.
    EXPECT_FALSE(ecs_rb_row_is_asleep(0, &job));
    EXPECT_TRUE(ecs_rb_row_is_asleep(1, &job));  // fell asleep since the set was rebuilt
    EXPECT_FALSE(ecs_rb_row_is_asleep(2, &job));
    // Any index at or past awake_count, 3 here, counts as asleep.
    EXPECT_TRUE(ecs_rb_row_is_asleep(3, &job));   // kinematic rows
    EXPECT_TRUE(ecs_rb_row_is_asleep(40, &job));
    free(rb);
}

namespace {

// Counters that must come back to their baseline once a world is gone: live OS entities, tracked
// memory records and their reserved bytes.
struct RbFootprint {
    u32 os_entities;
    u32 tracked;
    u64 reserved;
};

// Sums the reserved bytes over every record in the tracker's snapshot.
RbFootprint rb_footprint() {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    RbFootprint f = {os_entity_live_count(), s->count, 0};
    for (u32 i = 0; i < s->count; ++i) f.reserved += s->records[i].reserved;
    return f;
}

// A world with the rigid-body module as a race has it: dynamic bodies resting on a static floor
// and on each other (contacts), a body arena, the static colliders' arena and a pair cache grown
// past its first chunk, all after one step; then the world goes.
void rb_world_step_and_destroy() {
    EcsWorld* w = rb_test_world();
    PhysicsSettings s = test_settings(KX_KB(256));
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_create(w, &s);
    Ids ids = ids_of(w);
    EcsComponentId statics = ECS_COMPONENT_REGISTER(w, StaticBody);
    EcsEntity floor = ecs_entity_new(w);
    ColliderBody ground = box_row({0, -1, 0}, {20, 1, 20});
    ecs_set(w, floor, ids.collider, &ground);
    ecs_add(w, floor, statics);
    // Spheres of radius 0.5 at scale 2 placed 0.4 apart touch each other and the floor, whose top
    // is at y 0.
    for (i32 i = 0; i < 4; ++i) dynamic_body(w, ids, v3{0.4f * (f32)i, 0.4f, 0});
    ecs_rigidbody_step(w, 1.0f / 120.0f);
    allocator_alloc(&rb->arena_allocator, KX_KB(300), 16, 0);  // a second chunk of the cache arena
    EXPECT_NE(rb->static_arena, nullptr);
    EXPECT_NE(rb->body_arena, nullptr);
    ecs_world_destroy(w);
}

}  // namespace

// A race restart destroys its world and makes another: the rigid-body world's arenas (every chunk
// of the chunked ones) go with it, so many restarts end where they began.
TEST(RigidBodyWorld, DestroyedWorldGivesBackItsArenas) {
    LaneTestSolo solo;
    rb_world_step_and_destroy();  // the lane's scratch arenas register on first use
    const RbFootprint before = rb_footprint();
    // Twenty more cycles must leave every counter where the warm-up left it.
    for (u32 i = 0; i < 20; ++i) rb_world_step_and_destroy();
    const RbFootprint after = rb_footprint();
    EXPECT_EQ(after.os_entities, before.os_entities) << "OS objects";
    EXPECT_EQ(after.tracked, before.tracked) << "arenas still registered";
    EXPECT_EQ(after.reserved, before.reserved) << "address space still reserved";
}
