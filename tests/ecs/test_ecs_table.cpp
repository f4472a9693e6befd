/*
 * Tests for the component registry and for tables. Registration hands out ids from 8, skips
 * indices already issued and keeps at most 248 types, and asserts on conflicting sizes, shared
 * name hashes and too-wide alignment. The table tests add, remove, set and delete components and
 * check where each entity's row lands, that a removal moves the last row into the gap, when
 * versions step and when destructors run. Each entity's set of ids must lead to one table, whether
 * reached through edges or through the map. Large tables move to arenas of their own and give them
 * back once empty, at the end of a deferred scope.
 */
#include <string.h>

#include <vector>

#include "ecs_test_support.h"

// The first registered component gets id 8 and its entity is made alive. Registering the same type
// again returns the same id. A hash that matches no registered name finds 0, and ids 7, 200 and
// 300 have no info.
TEST(EcsRegistry, FirstComponentIsEightAndItsEntityIsAlive) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsComponentId p = ECS_COMPONENT_REGISTER(w, Position);
    EXPECT_EQ(p, 8u);
    EXPECT_TRUE(ecs_entity_is_alive(w, 8));
    EXPECT_EQ(ECS_COMPONENT_REGISTER(w, Position), 8u);
    EXPECT_EQ(ECS_COMPONENT_REGISTER(w, Velocity), 9u);
    EcsComponentInfo* info = ecs_component_info(w, p);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, sizeof(Position));
    EXPECT_EQ(info->align, alignof(Position));
    EXPECT_STREQ(info->name, "Position");
    EXPECT_EQ(ecs_component_find_by_hash(w, 0x811C9DC5u), 0u);
    EXPECT_EQ(ecs_component_find_by_hash(w, (u32)info->name_hash), p);
    EXPECT_EQ(ecs_component_info(w, 7), nullptr);
    EXPECT_EQ(ecs_component_info(w, 300), nullptr);
    EXPECT_EQ(ecs_component_info(w, 200), nullptr);
}

// Indices 8 and 9 are already alive, so registration moves on to 10 and 11 rather than reuse them.
TEST(EcsRegistry, NewIdsSkipIndicesAlreadyIssued) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    ecs_entity_make_alive(w, 8);
    ecs_entity_make_alive(w, 9);
    EXPECT_EQ(ECS_COMPONENT_REGISTER(w, Position), 10u);
    EXPECT_EQ(ECS_COMPONENT_REGISTER(w, Velocity), 11u);
}

// ecs_test_register registers four components, ids 8 to 11. The list writes at most capacity ids
// but always returns the total, so a null buffer with capacity 0 just counts.
TEST(EcsRegistry, ListWritesUpToCapacityAndReturnsTheTotal) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    ecs_test_register(w);
    EcsComponentId out[8] = {};
    EXPECT_EQ(ecs_component_list(w, out, 2), 4u);
    EXPECT_EQ(out[0], 8u);
    EXPECT_EQ(out[1], 9u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(ecs_component_list(w, nullptr, 0), 4u);
    EXPECT_EQ(ecs_component_list(w, out, 8), 4u);
    EXPECT_EQ(out[3], 11u);
}

// Registering a name again with another size or alignment, or a new name whose 32-bit hash equals
// an existing one, or an alignment above 16, must each end in an assert.
TEST(EcsRegistryDeathTest, ConflictingRegistrationsAreFatal) {
    EcsWorld* w = ecs_test_world();
    ECS_COMPONENT_REGISTER(w, Position);
    EXPECT_DEATH(ecs_component_register(w, 16, 4, "Position"),
                 rx("assert triggered: ecs_component_register: 'Position' registered again with size 16 align 4, "
                    "first registered with size 12 align 4"));
    ecs_component_register(w, 4, 4, "Comp1178020");
    EXPECT_DEATH(ecs_component_register(w, 4, 4, "Comp595378"),
                 rx("assert triggered: ecs_component_register: 'Comp595378' and 'Comp1178020' share the FNV-1a 32 "
                    "hash 0x0ec1a00f; files name components by that hash"));
    EXPECT_DEATH(ecs_component_register(w, 64, 32, "Wide"),
                 rx("assert triggered: ecs_component_register: 'Wide' asks alignment 32; columns align to at most 16"));
}

// All ECS_MAX_COMPONENT_TYPES slots are filled with ids 8 upward. Re-registering a known name
// still returns its id, while one more new name asserts.
TEST(EcsRegistryDeathTest, The249thTypeIsFatal) {
    EcsWorld* w = ecs_test_world();
    static char names[ECS_MAX_COMPONENT_TYPES][16];
    for (u32 i = 0; i < ECS_MAX_COMPONENT_TYPES; ++i) {
        snprintf(names[i], sizeof names[i], "C%u", i);
        ASSERT_EQ(ecs_component_register(w, 4, 4, names[i]), 8u + i);
    }
    EXPECT_EQ(ecs_component_register(w, 4, 4, "C0"), 8u);
    EXPECT_DEATH(ecs_component_register(w, 4, 4, "OneTooMany"),
                 rx("assert triggered: ecs_component_register: 'OneTooMany' would be component type 249 of a world "
                    "that holds at most 248 (ids 8 to 255)"));
}

// The fixture gives each table test a solo-lane world with the test components registered.
// with_position creates an entity holding a Position with the given x.
struct TableWorld {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity with_position(f32 x) {
        EcsEntity e = ecs_entity_new(w);
        Position p = {x, 0, 0};
        ecs_set(w, e, ids.position, &p);
        return e;
    }
    EcsTable* table_of(EcsEntity e) { return ecs_entity_record(w, e)->table; }
};

// A new entity has no table until its first add. The add puts it in the one-id table with a zeroed
// value and counts it once.
TEST(EcsTable, AddingPlacesTheEntityInTheTableOfThatComponentWithAZeroValue) {
    TableWorld t;
    EcsEntity e = ecs_entity_new(t.w);
    EXPECT_EQ(ecs_entity_record(t.w, e)->table, nullptr);
    ecs_add(t.w, e, t.ids.health);
    EcsTable* table = t.table_of(e);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->id_count, 1);
    EXPECT_EQ(table->ids[0], t.ids.health);
    EXPECT_EQ(((Health*)ecs_get(t.w, e, t.ids.health))->value, 0);
    EXPECT_EQ(ecs_component_count(t.w, t.ids.health), 1);
}

// Adding a component the entity already has keeps its table, its value and the table version.
TEST(EcsTable, AddingAPresentComponentChangesNothingNotEvenTheVersion) {
    TableWorld t;
    EcsEntity e = t.with_position(1);
    EcsTable* table = t.table_of(e);
    u64 version = table->versions[0];
    ecs_add(t.w, e, t.ids.position);
    EXPECT_EQ(t.table_of(e), table);
    EXPECT_EQ(table->versions[0], version);
    EXPECT_EQ(((Position*)ecs_get(t.w, e, t.ids.position))->x, 1);
}

// Tags, unregistered ids below 256 and high ids like 1000 count as ids but get no column. So
// id_count is 4 while column_count is 1, and get and ensure return null for them.
TEST(EcsTable, TagsAndHighIdsHaveNoColumn) {
    TableWorld t;
    EcsEntity e = t.with_position(2);
    ecs_add(t.w, e, t.ids.tag);
    ecs_add(t.w, e, 1000);
    ecs_add(t.w, e, 200);  // below 256, not registered: a tag too
    EXPECT_EQ(ecs_get(t.w, e, t.ids.tag), nullptr);
    EXPECT_EQ(ecs_get(t.w, e, 1000), nullptr);
    EXPECT_EQ(ecs_get(t.w, e, 200), nullptr);
    EXPECT_EQ(ecs_ensure(t.w, e, t.ids.tag), nullptr);
    EXPECT_EQ(ecs_has(t.w, e, t.ids.tag), 1);
    EXPECT_EQ(ecs_has(t.w, e, 1000), 1);
    EXPECT_EQ(ecs_has(t.w, e, 200), 1);
    EXPECT_EQ(ecs_has(t.w, e, 1001), 0);
    EcsTable* table = t.table_of(e);
    EXPECT_EQ(table->id_count, 4);
    EXPECT_EQ(table->column_count, 1);
    EXPECT_EQ(ecs_table_column_index(table, 1000), -1);
    EXPECT_EQ(ecs_table_column_index(table, t.ids.tag), -1);
    EXPECT_EQ(((Position*)ecs_get(t.w, e, t.ids.position))->x, 2);
    ecs_remove(t.w, e, 1000);
    EXPECT_EQ(ecs_has(t.w, e, 1000), 0);
    EXPECT_EQ(((Position*)ecs_get(t.w, e, t.ids.position))->x, 2);
}

// Removing the only component moves the entity into the root table, and adding another moves it
// out again, leaving root empty.
TEST(EcsTable, RemovingTheLastComponentLandsInTheRootTable) {
    TableWorld t;
    EcsEntity e = t.with_position(3);
    ecs_remove(t.w, e, t.ids.position);
    EXPECT_EQ(t.table_of(e), t.w->root);
    EXPECT_EQ(t.w->root->rows, 1);
    EXPECT_EQ(ecs_has(t.w, e, t.ids.position), 0);
    ecs_add(t.w, e, t.ids.velocity);
    EXPECT_EQ(t.w->root->rows, 0);
    EXPECT_EQ(t.table_of(e)->ids[0], t.ids.velocity);
}

// Deleting b from row 1 moves c from the last row into row 1 and steps the version once. Moving a
// out of row 0 then moves c into row 0.
TEST(EcsTable, RemovingAMiddleRowMovesTheLastRowIntoIt) {
    TableWorld t;
    EcsEntity a = t.with_position(1), b = t.with_position(2), c = t.with_position(3);
    EcsTable* table = t.table_of(a);
    u64 version = table->versions[0];
    ecs_entity_delete(t.w, b);
    EXPECT_EQ(table->rows, 2);
    EXPECT_EQ(table->versions[0], version + 1);
    EcsEntityRecord* rc = ecs_entity_record(t.w, c);
    EXPECT_EQ(rc->row, 1u);
    EXPECT_EQ(table->entities[1], c);
    EXPECT_EQ(((Position*)ecs_get(t.w, c, t.ids.position))->x, 3);
    EXPECT_EQ(((Position*)ecs_get(t.w, a, t.ids.position))->x, 1);
    // A move out of the middle does the same in the source table.
    ecs_add(t.w, a, t.ids.velocity);
    EXPECT_EQ(ecs_entity_record(t.w, c)->row, 0u);
    EXPECT_EQ(((Position*)ecs_get(t.w, a, t.ids.position))->x, 1);
    EXPECT_EQ(ecs_component_count(t.w, t.ids.position), 2);
}

// versions[1] follows the position column: 1 after the add and 2 after the set. ecs_mark_changed
// stamps default_tick there, while a tag id or column -1 change nothing.
TEST(EcsTable, SetStampsTheDefaultTickOnce) {
    TableWorld t;
    EcsEntity e = ecs_entity_new(t.w);
    ecs_add(t.w, e, t.ids.position);
    EcsTable* table = t.table_of(e);
    EXPECT_EQ(table->versions[1], 1u);
    Position p = {5, 6, 7};
    ecs_set(t.w, e, t.ids.position, &p);
    EXPECT_EQ(table->versions[1], 2u);
    EXPECT_EQ(memcmp(ecs_get(t.w, e, t.ids.position), &p, sizeof p), 0);
    t.w->default_tick = 9;
    ecs_mark_changed(t.w, e, t.ids.position);
    EXPECT_EQ(table->versions[1], 9u);
    ecs_mark_changed(t.w, e, t.ids.tag);  // no column: nothing
    ecs_table_mark_changed(t.w, table, -1);
    EXPECT_EQ(table->versions[1], 9u);
}

// ensure adds a missing component zeroed and returns its pointer. A second call returns the same
// pointer, and a dead or unknown id gives null.
TEST(EcsTable, EnsureAddsAMissingComponent) {
    TableWorld t;
    EcsEntity e = t.with_position(4);
    Velocity* v = (Velocity*)ecs_ensure(t.w, e, t.ids.velocity);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->x, 0);
    v->x = 8;
    EXPECT_EQ(((Velocity*)ecs_get(t.w, e, t.ids.velocity))->x, 8);
    EXPECT_EQ(ecs_ensure(t.w, e, t.ids.velocity), v);
    EXPECT_EQ(ecs_ensure(t.w, 999999, t.ids.velocity), nullptr);
}

// set, add and remove on a deleted entity are ignored: nothing is added and both counts stay 0.
TEST(EcsTable, DeadEntitiesAreIgnored) {
    TableWorld t;
    EcsEntity e = t.with_position(1);
    ecs_entity_delete(t.w, e);
    Position p = {1, 1, 1};
    ecs_set(t.w, e, t.ids.position, &p);
    ecs_add(t.w, e, t.ids.velocity);
    ecs_remove(t.w, e, t.ids.position);
    EXPECT_EQ(ecs_get(t.w, e, t.ids.position), nullptr);
    EXPECT_EQ(ecs_has(t.w, e, t.ids.position), 0);
    EXPECT_EQ(ecs_component_count(t.w, t.ids.position), 0);
    EXPECT_EQ(ecs_component_count(t.w, t.ids.velocity), 0);
}

static std::vector<i32> g_destroyed;
// Receives a pointer to count consecutive Health values and logs each value in order.
static void record_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld*) {
    for (u32 i = 0; i < count; ++i) g_destroyed.push_back(((Health*)first)[i].value);
}

// Moving a row to another table keeps the value without calling the destructor. Removing Health
// from a and deleting b each call it once, in that order.
TEST(EcsTable, DestructorsRunWhenValuesLeave) {
    TableWorld t;
    ecs_component_set_dtor(t.w, t.ids.health, record_dtor);
    g_destroyed.clear();
    EcsEntity a = ecs_entity_new(t.w), b = ecs_entity_new(t.w);
    Health h1 = {11}, h2 = {22};
    ecs_set(t.w, a, t.ids.health, &h1);
    ecs_set(t.w, b, t.ids.health, &h2);
    ecs_add(t.w, a, t.ids.position);  // a move keeps the value
    EXPECT_TRUE(g_destroyed.empty());
    ecs_remove(t.w, a, t.ids.health);
    ecs_entity_delete(t.w, b);
    EXPECT_EQ(g_destroyed, (std::vector<i32>{11, 22}));
}

// Adding the same two components in either order must reach one table. Two entities adding the
// unknown id 5000 share a single new table. The mask sets bit id & 63 for each id.
TEST(EcsTable, EdgesAndTheMapFindTheSameTableForOneSet) {
    TableWorld t;
    EcsEntity a = ecs_entity_new(t.w), b = ecs_entity_new(t.w);
    ecs_add(t.w, a, t.ids.position);
    ecs_add(t.w, a, t.ids.velocity);
    ecs_add(t.w, b, t.ids.velocity);
    ecs_add(t.w, b, t.ids.position);
    EXPECT_EQ(t.table_of(a), t.table_of(b));
    u32 tables = t.w->table_count;
    ecs_add(t.w, ecs_entity_new(t.w), 5000);
    ecs_add(t.w, ecs_entity_new(t.w), 5000);
    EXPECT_EQ(t.w->table_count, tables + 1);
    EcsTable* table = t.table_of(a);
    EXPECT_EQ(ecs_table_map_find(t.w, table->ids, table->id_count), table);
    EXPECT_EQ(table->mask, (1ull << (t.ids.position & 63)) | (1ull << (t.ids.velocity & 63)));
}

// The position index lists its two tables in creation order: the {position} table first, then the
// {position, velocity} table made when a gained velocity. nodes is indexed by the table's index.
TEST(EcsTable, TablesListedPerComponentInCreationOrder) {
    TableWorld t;
    EcsEntity a = t.with_position(1);
    ecs_add(t.w, ecs_entity_new(t.w), t.ids.velocity);
    ecs_add(t.w, a, t.ids.velocity);
    EcsComponentIndex* x = &t.w->component_index[t.ids.position];
    ASSERT_EQ(x->node_count, 2);
    EXPECT_EQ(x->first->table->id_count, 1);
    EXPECT_EQ(x->last->table, t.table_of(a));
    EXPECT_EQ(x->nodes[t.table_of(a)->index], x->last);
    EXPECT_EQ(x->last->column, ecs_table_column_index(t.table_of(a), t.ids.position));
}

// The first set creates the Big table. Growing past the threshold moves it to its own arenas and
// lists it in arena_tables. Deleting every row keeps the capacity until a deferred scope ends,
// which frees the storage. The next set regrows it from nothing to capacity 8.
TEST(EcsTable, ALargeTableMovesToArenasOfItsOwnAndGivesThemBackWhenEmpty) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsComponentId big = ECS_COMPONENT_REGISTER(w, Big);
    std::vector<EcsEntity> es;
    // 72 bytes a row: 64 KiB hold 910 rows, so the growth to 1024 rows crosses the threshold.
    for (u32 i = 0; i < 1000; ++i) {
        EcsEntity e = ecs_entity_new(w);
        Big b;
        memset(b.bytes, (int)(i & 0xff), sizeof b.bytes);
        ecs_set(w, e, big, &b);
        es.push_back(e);
    }
    EcsTable* table = ecs_entity_record(w, es[0])->table;
    EXPECT_EQ(table->own_arenas, 1u);
    ASSERT_EQ(w->arena_table_count, 1u);
    EXPECT_EQ(w->arena_tables[0], table);
    EXPECT_NE(table->columns[0].arena, nullptr);
    for (u32 i = 0; i < 1000; ++i) ASSERT_EQ(((Big*)ecs_get(w, es[i], big))->bytes[5], (u8)(i & 0xff));
    for (EcsEntity e : es) ecs_entity_delete(w, e);
    EXPECT_EQ(table->rows, 0);
    EXPECT_GT(table->capacity, 0);
    // An empty deferred scope is enough: its end releases the empty table's own arenas.
    ecs_defer_begin(w);
    ecs_defer_end(w);
    EXPECT_EQ(table->capacity, 0);
    EXPECT_EQ(table->entities, nullptr);
    EXPECT_EQ(table->columns[0].data, nullptr);
    EcsEntity again = ecs_entity_new(w);
    Big b;
    memset(b.bytes, 7, sizeof b.bytes);
    ecs_set(w, again, big, &b);
    EXPECT_EQ(table->rows, 1);
    EXPECT_EQ(table->capacity, 8);
    EXPECT_EQ(((Big*)ecs_get(w, again, big))->bytes[63], 7);
}

// 500 rows of 72 bytes stay under 64 KiB even at a capacity of 512 (36864 bytes), so no table
// moves to its own arenas.
TEST(EcsTable, SmallTablesStayInTheWorldArena) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsComponentId big = ECS_COMPONENT_REGISTER(w, Big);
    for (u32 i = 0; i < 500; ++i) ecs_add(w, ecs_entity_new(w), big);
    EXPECT_EQ(w->arena_table_count, 0u);
}
