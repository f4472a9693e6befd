/*
 * Exercises ECS queries: ecs_query_init turns a term list into a query, and ecs_query_register
 * makes it cached, keeping a list of matching tables that grows as tables are created later. An
 * EcsIter then walks the matching tables through ecs_iter_next and hands out each table's columns.
 * The cases cover not, optional, extern, or-group and singleton terms, change tracking through
 * ecs_query_sync_changes, singleton lookups and the term limits. A query left unregistered is
 * iterated uncached, and the tests expect it to match the same tables and columns as a cached one.
 */
#include <string.h>

#include <vector>

#include "ecs_test_support.h"
#include "engine/ecs/ecs_query.h"

// Adds the ids one at a time, so the entity passes through one table per prefix of the list, e.g.
// {position} before {position, tag}. Those earlier tables stay behind, empty once it leaves.
static EcsEntity make(EcsWorld* w, std::initializer_list<u64> ids) {
    EcsEntity e = ecs_entity_new(w);
    for (u64 id : ids) ecs_add(w, e, id);
    return e;
}

// Returns the tables in visit order. Tables the iteration skips, such as empty ones, never appear.
static std::vector<EcsTable*> visit(EcsQuery* q) {
    std::vector<EcsTable*> out;
    EcsIter it;
    ecs_iter_init(&it, q);
    while (ecs_iter_next(&it)) out.push_back(it.table);
    return out;
}

// Not-Health excludes c's tables, while the extern write on Velocity does not narrow the match:
// a's table has no Velocity yet is returned. Neither term gives a column, hence column_count 0.
// The matching tables come back in creation order, a's then b's.
TEST(EcsQuery, NotAndExternTermsOnlyMatchEveryTableWithoutTheExcluded) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity a = make(w, {ids.position}), b = make(w, {ids.velocity}), c = make(w, {ids.health, ids.position});
    const EcsTerm terms[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_NOT),
                             ECS_TERM(Velocity, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    EXPECT_EQ(q.column_count, 0);
    ecs_query_register(&q);
    std::vector<EcsTable*> tables = visit(&q);
    EXPECT_EQ(tables, (std::vector<EcsTable*>{ecs_entity_record(w, a)->table, ecs_entity_record(w, b)->table}));
    (void)c;
}

// Two tables match: {position}, holding the first entity and also passed through by both, and
// {position, velocity}. They are visited in creation order, so the optional column is null on the
// first step and points at both's Velocity, x = 7, on the second.
TEST(EcsQuery, OptionalColumnsAreNullWhereAbsent) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    make(w, {ids.position});
    EcsEntity both = make(w, {ids.position, ids.velocity});
    ((Velocity*)ecs_get(w, both, ids.velocity))->x = 7;
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_OPTIONAL)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    ecs_query_register(&q);
    EcsIter it;
    ecs_iter_init(&it, &q);
    ASSERT_TRUE(ecs_iter_next(&it));
    EXPECT_NE(ecs_iter_column(&it, 0), nullptr);
    EXPECT_EQ(ecs_iter_column(&it, 1), nullptr);
    ASSERT_TRUE(ecs_iter_next(&it));
    ASSERT_NE(ecs_iter_column(&it, 1), nullptr);
    EXPECT_EQ(((Velocity*)ecs_iter_column(&it, 1))->x, 7);
    EXPECT_FALSE(ecs_iter_next(&it));
}

// The group length sits on the group's first term (2) and is 0 on the other member.
// ecs_iter_column at the group's first index gives whichever member the table has (Velocity here,
// y = 3) and gives nothing at index 1. ecs_iter_columns with the original terms instead gives each
// member its own slot.
TEST(EcsQuery, AnOrGroupReportsTheMemberPresentUnderItsFirstColumn) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity e = make(w, {ids.health, ids.velocity});
    ((Velocity*)ecs_get(w, e, ids.velocity))->y = 3;
    make(w, {ids.health});  // neither member: no match
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_OR), ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_OR),
                             ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    // Only cached is registered; uncached is iterated with no registration, and both must give the
    // same results.
    EcsQuery cached, uncached;
    ecs_query_init(&cached, w, terms, 3);
    ecs_query_init(&uncached, w, terms, 3);
    EXPECT_EQ(cached.terms[0].group_length, 2);
    EXPECT_EQ(cached.terms[1].group_length, 0);
    ecs_query_register(&cached);
    for (EcsQuery* q : {&cached, &uncached}) {
        EcsIter it;
        ecs_iter_init(&it, q);
        ASSERT_TRUE(ecs_iter_next(&it));
        EXPECT_EQ(((Velocity*)ecs_iter_column(&it, 0))->y, 3);
        EXPECT_EQ(ecs_iter_column(&it, 1), nullptr);
        void* cols[3];
        ecs_iter_columns(&it, terms, 3, cols);
        EXPECT_EQ(cols[0], nullptr);  // each member gets its own column
        EXPECT_EQ(cols[1], ecs_get(w, e, ids.velocity));
        EXPECT_EQ(cols[2], ecs_get(w, e, ids.health));
        EXPECT_FALSE(ecs_iter_next(&it));
    }
}

// Registered before any table exists: the count is 0 and the singleton entity 0 while nothing
// matches. Tables created afterwards still join the cached match list.
TEST(EcsQuery, TablesMadeAfterRegistrationAreVisited) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    ecs_query_register(&q);
    EXPECT_EQ(ecs_query_count(&q), 0);
    EXPECT_EQ(ecs_query_get_singleton_entity(&q), 0u);
    make(w, {ids.velocity});  // an empty match list still yields nothing
    EcsEntity e = make(w, {ids.position, ids.tag});
    EXPECT_EQ(visit(&q).size(), 1u);  // {position} (now empty) is skipped, {position, tag} visited
    EXPECT_EQ(visit(&q).back(), ecs_entity_record(w, e)->table);
    EXPECT_EQ(ecs_query_count(&q), 1);
    // With exactly one matching row, that row's entity is the singleton entity, and the count of 1
    // is a count of rows, not of tables.
    EXPECT_EQ(ecs_query_get_singleton_entity(&q), e);
}

// After a sync, only a change to a column the query reads, or a structural change such as an
// appended row, makes ecs_query_changed true. A change to a write-only column does not.
TEST(EcsQuery, ChangeTrackingFollowsReadColumnsAndStructure) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity e = make(w, {ids.position, ids.velocity});
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(Velocity, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    ecs_query_register(&q);
    EcsIter it;
    ecs_iter_init(&it, &q);
    ASSERT_TRUE(ecs_iter_next(&it));
    EXPECT_TRUE(ecs_iter_changed(&it));  // had rows when matched
    // The sync records the current versions as seen, so neither the query nor the live iterator
    // reports a change right after it.
    ecs_query_sync_changes(&q);
    EXPECT_FALSE(ecs_query_changed(&q));
    EXPECT_FALSE(ecs_iter_changed(&it));
    ecs_mark_changed(w, e, ids.velocity);  // write-only column
    // Velocity is only written by this query, so marking it changes nothing; Position is read, so
    // marking it does.
    EXPECT_FALSE(ecs_query_changed(&q));
    ecs_mark_changed(w, e, ids.position);
    EXPECT_TRUE(ecs_query_changed(&q));
    ecs_query_sync_changes(&q);
    EXPECT_FALSE(ecs_query_changed(&q));
    make(w, {ids.position, ids.velocity});  // a row appended: structure
    EXPECT_TRUE(ecs_query_changed(&q));
    ecs_query_sync_changes(&q);
    ecs_mark_changed(w, e, ids.position);  // the sync moved the default tick on
    EXPECT_TRUE(ecs_query_changed(&q));
    EcsQuery loose;
    ecs_query_init(&loose, w, terms, 2);
    EXPECT_TRUE(ecs_query_changed(&loose));  // uncached queries always read as changed
}

TEST(EcsQuery, ColumnsPlaceSingletonsBetweenComponents) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    // Creates the Clock resource whose id the singleton term below must resolve to.
    i32 res = ecs_resource_ensure(w, 16, 16, "Clock");
    EcsEntity e = make(w, {ids.position, ids.velocity});
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_SINGLETON_TERM("Clock", ECS_ACCESS_READ),
                             ECS_TERM(Velocity, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 3);
    // The singleton term resolves to the resource id and carries the resource flag, while the two
    // component terms around it stay ordinary.
    EXPECT_EQ(q.terms[1].id, (u64)res);
    EXPECT_EQ(q.terms[1].resource, 1);
    ecs_query_register(&q);
    EcsIter it;
    ecs_iter_init(&it, &q);
    // No flush runs here, so the test fills the iterator's singleton slots itself.
    // ecs_iter_columns takes singleton terms from these slots in order.
    it.singletons[0] = ecs_resource_get(w, res);
    it.singleton_count = 1;
    ASSERT_TRUE(ecs_iter_next(&it));
    void* cols[3];
    // Columns come back in term order, with the singleton pointer between the two component
    // columns.
    ecs_iter_columns(&it, terms, 3, cols);
    EXPECT_EQ(cols[0], ecs_get(w, e, ids.position));
    EXPECT_EQ(cols[1], ecs_resource_get(w, res));
    EXPECT_EQ(cols[2], ecs_get(w, e, ids.velocity));
    // Syncing first moves the default tick on, so a version equal to default_tick can only come
    // from the mark below.
    ecs_query_sync_changes(&q);
    // Flags follow term order: Position 0, the Clock singleton 1, Velocity 1.
    u32 flags[3] = {0, 1, 1};
    ecs_iter_mark_changed(&it, terms, 3, flags);
    EcsTable* t = ecs_entity_record(w, e)->table;
    // versions is indexed by 1 + column index. Only Velocity's entry takes the current default
    // tick; Position's keeps its older value.
    EXPECT_EQ(t->versions[1 + ecs_table_column_index(t, ids.velocity)], w->default_tick);
    EXPECT_NE(t->versions[1 + ecs_table_column_index(t, ids.position)], w->default_tick);
}

// Uncached iteration over seven tables with Position, five of them made distinct by the raw ids
// 1000 + i. The test expects only the two tables with Health, in creation order, which per the
// test name come from driving the walk by Health, the rarer component.
TEST(EcsQuery, UncachedIterationDrivesFromTheRarestComponent) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    for (u32 i = 0; i < 5; ++i) {
        EcsEntity e = make(w, {ids.position});
        ecs_add(w, e, 1000 + i);  // five tables with position
    }
    EcsEntity a = make(w, {ids.position, ids.health});
    EcsEntity b = make(w, {ids.position, ids.health, ids.tag});
    const EcsTerm terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    EXPECT_EQ(visit(&q), (std::vector<EcsTable*>{ecs_entity_record(w, a)->table, ecs_entity_record(w, b)->table}));
    // Two rows, one in each table with Health.
    EXPECT_EQ(ecs_query_count(&q), 2);
}

// Two entities match a singleton lookup. The query logs the count it found and returns the first,
// a, whose Health value 4 is also what ecs_query_get_singleton returns.
TEST(EcsQuery, SeveralSingletonMatchesLogAndGiveTheFirst) {
    LaneTestSolo solo;
    LaneLogLines log;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity a = make(w, {ids.health}), b = make(w, {ids.health});
    ((Health*)ecs_get(w, a, ids.health))->value = 4;
    const EcsTerm terms[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    ecs_query_register(&q);
    EXPECT_EQ(ecs_query_get_singleton_entity(&q), a);
    EXPECT_EQ(((Health*)ecs_query_get_singleton(&q, ids.health))->value, 4);
    EXPECT_TRUE(log.has_text("ecs_query_get_singleton_entity: expected 1 entity, got 2"));
    (void)b;
}

// Seventeen terms exceed the 16 a query holds, and a null query passed to ecs_query_get_singleton
// asserts. The test checks both with their assert messages.
TEST(EcsQueryDeathTest, LimitsAndANullQueryAreFatal) {
    EcsWorld* w = ecs_test_world();
    EcsTerm terms[17];
    for (EcsTerm& t : terms) t = ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED);
    EcsQuery q;
    EXPECT_DEATH(ecs_query_init(&q, w, terms, 17), rx("assert triggered: ecs_query_init: 17 terms; a query holds at most 16"));
    EXPECT_DEATH(ecs_query_get_singleton(nullptr, 8), rx("assert triggered: ecs_query_get_singleton: NULL query"));
}
