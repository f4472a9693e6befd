// World destruction: everything a world took goes back (OS mutexes, arenas, owned heaps), and the
// component destructors see every live value first.
#include "ecs_test_support.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/os_entity.h"

namespace {

// A module-style singleton whose component values may hold memory from an allocator it owns.
struct PoolOwner {
    Allocator pool;
};
struct Owned {
    void* block;  // from the owner's pool, or null
};

u64 g_dtor_values;  // values the destructor saw
u64 g_pool_frees;   // blocks it gave back to the pool

void owned_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    PoolOwner* owner = (PoolOwner*)ecs_resource_get(w, ecs_resource_find(w, "PoolOwner"));
    Owned* values = (Owned*)first;
    for (u32 i = 0; i < count; ++i) {
        g_dtor_values++;
        if (!values[i].block) continue;
        allocator_free(&owner->pool, values[i].block);
        values[i].block = nullptr;
        g_pool_frees++;
    }
}

const EcsTerm kMove[] = {ECS_TERM(Position, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};

void move_body(EcsIter* it) {
    Position* p = (Position*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) p[i].x += 1;
}

EcsWorld* small_world(b32 own_arenas = 0) {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(1);
    d.arena_commit = KX_KB(128);
    d.cmd_buffer_reserve = KX_KB(256);
    d.cmd_index_reserve = KX_KB(256);
    d.table_arena_threshold = own_arenas ? 256 : 0;  // 256: the Position table moves to arenas of its own
    d.bridge_alloc_reserved = KX_KB(256);
    return ecs_world_create(&d);
}

// A small world with a module singleton, 40 entities in two tables (4 with a destructor component)
// and a registered, queued system. `full` also gives the singleton an owned allocator that the 4
// values hold memory from, runs a flush (schedule cache), moves a table into arenas of its own and
// initialises the transform module.
void populate_and_destroy(b32 full) {
    EcsWorld* w = small_world(full);
    EcsComponentId position = ECS_COMPONENT_REGISTER(w, Position);
    EcsComponentId owned = ECS_COMPONENT_REGISTER(w, Owned);
    ecs_component_set_dtor(w, owned, owned_dtor);
    i32 id = ecs_resource_ensure(w, sizeof(PoolOwner), alignof(PoolOwner), "PoolOwner");
    PoolOwner* owner = (PoolOwner*)ecs_resource_get_or_alloc(w, id);
    if (full) ecs_owned_allocator(&owner->pool, w, (u32)id, 0);
    for (u32 i = 0; i < 40; ++i) {
        EcsEntity e = ecs_entity_new(w);
        Position p = {(f32)i, 0, 0};
        ecs_set(w, e, position, &p);
        if (i % 10 == 0) {
            Owned o = {full ? allocator_alloc(&owner->pool, 48, 16, 1) : nullptr};
            ecs_set(w, e, owned, &o);
        }
    }
    EcsSystem* s = ecs_system_register(w, move_body, kMove, 1, ECS_MODE_WIDE, 0, "move");
    ecs_system_enqueue(w, s->index);
    if (full) {
        ecs_flush_dt(w, 0);
        ecs_transform_init(w, nullptr);
    }
    ecs_world_destroy(w);
}

struct Footprint {
    u32 os_entities;
    u32 tracked;
    u64 reserved;
};

Footprint footprint() {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    Footprint f = {os_entity_live_count(), s->count, 0};
    for (u32 i = 0; i < s->count; ++i) f.reserved += s->records[i].reserved;
    return f;
}

}  // namespace

// Creating worlds over and over (race restarts, the editor's stages, repeated tests) ends where it
// began: the OS records of the 1024-entry pool, the tracked arenas and heaps, the address space.
TEST(EcsWorld, WorldsComeAndGoWithoutKeepingAnything) {
    LaneTestSolo solo;
    populate_and_destroy(1);  // the thread's own scratch arenas register on first use
    struct Case {
        b32 full;
        u32 worlds;
    } cases[] = {{0, 5000}, {1, 100}};
    for (const Case& c : cases) {
        const Footprint before = footprint();
        g_dtor_values = g_pool_frees = 0;
        for (u32 i = 0; i < c.worlds; ++i) populate_and_destroy(c.full);
        EXPECT_EQ(g_dtor_values, c.worlds * 4u) << "every value went through its destructor, full " << c.full;
        EXPECT_EQ(g_pool_frees, c.full ? c.worlds * 4u : 0u) << "before the owner's pool went";
        const Footprint after = footprint();
        EXPECT_EQ(after.os_entities, before.os_entities) << "OS mutexes, full " << c.full;
        EXPECT_EQ(after.tracked, before.tracked) << "arenas and heaps still registered, full " << c.full;
        EXPECT_EQ(after.reserved, before.reserved) << "address space still reserved, full " << c.full;
    }
}

TEST(EcsWorld, DestroyRunsDestructorsOnEveryLiveValueOnce) {
    LaneTestSolo solo;
    EcsWorld* w = small_world();
    EcsComponentId owned = ECS_COMPONENT_REGISTER(w, Owned);
    EcsComponentId health = ECS_COMPONENT_REGISTER(w, Health);
    ecs_component_set_dtor(w, owned, owned_dtor);
    i32 id = ecs_resource_ensure(w, sizeof(PoolOwner), alignof(PoolOwner), "PoolOwner");
    PoolOwner* owner = (PoolOwner*)ecs_resource_get_or_alloc(w, id);
    ecs_owned_allocator(&owner->pool, w, (u32)id, 0);
    EcsEntity e[6];
    for (u32 i = 0; i < 6; ++i) {
        e[i] = ecs_entity_new(w);
        Owned o = {allocator_alloc(&owner->pool, 16, 16, 1)};
        ecs_set(w, e[i], owned, &o);
        if (i % 2) ecs_add(w, e[i], health);  // two tables hold the component
    }
    ecs_entity_delete(w, e[0]);  // its value is destroyed now, not again at the end
    ecs_remove(w, e[1], owned);  // likewise
    g_dtor_values = g_pool_frees = 0;
    ecs_world_destroy(w);
    EXPECT_EQ(g_dtor_values, 4u);
    EXPECT_EQ(g_pool_frees, 4u);
    ecs_world_destroy(nullptr);
}

namespace {

// What the resource destroy callbacks saw: the resource's name in call order, and whether the
// world's own resources, component values and owned heap were still there when each ran.
struct DestroyLog {
    const char* order[8];
    u32 count;
    u32 values_left;  // Owned values whose destructor had not run yet
    b32 owner_pool_usable;
};
DestroyLog g_destroy_log;

struct NamedResource {
    const char* name;
};

void log_destroy(EcsWorld* w, void* data) {
    DestroyLog* log = &g_destroy_log;
    if (log->count < 8) log->order[log->count] = ((NamedResource*)data)->name;
    log->count++;
    log->values_left = (u32)(g_dtor_values < 3 ? 3 - g_dtor_values : 0);
    PoolOwner* owner = (PoolOwner*)ecs_resource_get(w, ecs_resource_find(w, "PoolOwner"));
    void* probe = owner ? allocator_alloc(&owner->pool, 16, 16, 1) : nullptr;
    log->owner_pool_usable = probe != nullptr;
    if (probe) allocator_free(&owner->pool, probe);
}

}  // namespace

// Set callbacks run once each, last registered first, after every component destructor and while
// the owned heaps still exist; resources without one, or whose callback was cleared, are skipped,
// and setting one twice keeps only the last.
TEST(EcsWorld, DestroyCallsResourceCallbacksOnceInReverseOrder) {
    LaneTestSolo solo;
    EcsWorld* w = small_world();
    EcsComponentId owned = ECS_COMPONENT_REGISTER(w, Owned);
    ecs_component_set_dtor(w, owned, owned_dtor);
    i32 pool_id = ecs_resource_ensure(w, sizeof(PoolOwner), alignof(PoolOwner), "PoolOwner");
    PoolOwner* owner = (PoolOwner*)ecs_resource_get_or_alloc(w, pool_id);
    ecs_owned_allocator(&owner->pool, w, (u32)pool_id, 0);
    static const char* const kNames[] = {"first", "second", "none", "cleared", "third"};
    i32 ids[5];
    for (u32 i = 0; i < 5; ++i) {
        ids[i] = ecs_resource_ensure(w, sizeof(NamedResource), alignof(NamedResource), kNames[i]);
        ((NamedResource*)ecs_resource_get_or_alloc(w, ids[i]))->name = kNames[i];
    }
    ecs_resource_set_destroy(w, ids[0], log_destroy);
    ecs_resource_set_destroy(w, ids[1], log_destroy);
    ecs_resource_set_destroy(w, ids[1], log_destroy);  // set again: still once
    ecs_resource_set_destroy(w, ids[3], log_destroy);
    ecs_resource_set_destroy(w, ids[3], nullptr);
    ecs_resource_set_destroy(w, ids[4], log_destroy);
    for (u32 i = 0; i < 3; ++i) {
        Owned o = {allocator_alloc(&owner->pool, 16, 16, 1)};
        ecs_set(w, ecs_entity_new(w), owned, &o);
    }
    g_destroy_log = {};
    g_dtor_values = g_pool_frees = 0;
    ecs_world_destroy(w);
    ASSERT_EQ(g_destroy_log.count, 3u);
    EXPECT_STREQ(g_destroy_log.order[0], "third");
    EXPECT_STREQ(g_destroy_log.order[1], "second");
    EXPECT_STREQ(g_destroy_log.order[2], "first");
    EXPECT_EQ(g_destroy_log.values_left, 0u) << "component destructors ran first";
    EXPECT_TRUE(g_destroy_log.owner_pool_usable) << "owned heaps go after the callbacks";
    EXPECT_EQ(g_pool_frees, 3u);
}
