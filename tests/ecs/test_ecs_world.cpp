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
