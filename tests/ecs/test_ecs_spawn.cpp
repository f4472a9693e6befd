// Spawn and set blocks, immediate and deferred on 1, 2, 4 and 8 lanes.
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "ecs_test_support.h"

// Spawns 100 entities with three kinds of column. Position passes one value per row, and Health
// passes one value with the third field set to 1, so every row copies 42. The tag passes no data
// and gets no column. The block takes the consecutive ids 385 to 484, so ecs_entity_new afterwards
// returns 485, the first index the block left unused.
TEST(EcsSpawn, ABlockTakesConsecutiveFreshIdsAndFillsItsRows) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    std::vector<Position> values(100);
    for (u32 i = 0; i < 100; ++i) values[i] = Position{(f32)i, 1, 2};
    Health shared = {42};
    EcsSpawnColumn columns[] = {
        {ids.position, values.data(), 0, nullptr, nullptr},
        {ids.health, &shared, 1, nullptr, nullptr},
        {ids.tag, nullptr, 0, nullptr, nullptr},
    };
    // A zero first id lets ecs_spawn choose fresh consecutive ids and return the first.
    // ABlockLeavesDeadIdsForReuse passes a reserved id instead.
    EcsSpawnDesc d = {0, 100, columns, 3};
    EXPECT_EQ(ecs_spawn(w, &d), 385u);
    for (u32 i = 0; i < 100; ++i) {
        EcsEntity e = 385 + i;
        ASSERT_TRUE(ecs_entity_is_alive(w, e));
        EXPECT_EQ(((Position*)ecs_get(w, e, ids.position))->x, (f32)i);
        EXPECT_EQ(((Health*)ecs_get(w, e, ids.health))->value, 42);
        EXPECT_EQ(ecs_has(w, e, ids.tag), 1);
    }
    // All 100 rows share the table of the position, health and tag set. pending_rows of 0 shows
    // that a spawn outside deferred mode leaves nothing waiting to be committed.
    EcsTable* t = ecs_entity_record(w, 385)->table;
    EXPECT_EQ(t->rows, 100);
    EXPECT_EQ(t->versions[0], 2u);  // one step for the whole block
    EXPECT_EQ(t->pending_rows, 0);
    EXPECT_EQ(ecs_entity_new(w), 485u);
}

// Blocks that start inside a page another block made, cover whole pages nobody made (these are
// made in one piece, unzeroed) and end inside a fresh page (made zeroed): every record of the
// blocks is written and the indices past the last block read as never issued.
TEST(EcsSpawn, BlocksAcrossRecordPagesFillEveryRecord) {
    // Each case is a list of block sizes spawned one after another into one table. Sizes such as
    // 1023, 1024 and 2049 sit just around powers of two, and the single 200000 block spans many
    // record pages at once.
    const std::vector<std::vector<u32>> cases = {{1500, 5000, 3000}, {1, 1023, 1024, 2049}, {200000}};
    for (const std::vector<u32>& blocks : cases) {
        LaneTestSolo solo;
        EcsWorld* w = ecs_test_world();
        EcsTestIds ids = ecs_test_register(w);
        // expect_first advances by each count, because each block must start where the previous
        // one ended. value counts rows so far, so the row at overall position i holds x == i
        // across every block, e.g. the first row of the second 5000 block in the first case holds
        // 1500.
        u64 expect_first = 385, value = 0;
        for (u32 count : blocks) {
            std::vector<Position> values(count);
            for (u32 i = 0; i < count; ++i) values[i] = Position{(f32)(value + i), 0, 0};
            EcsSpawnColumn column = {ids.position, values.data(), 0, nullptr, nullptr};
            EcsSpawnDesc d = {0, count, &column, 1};
            ASSERT_EQ(ecs_spawn(w, &d), expect_first);
            expect_first += count;
            value += count;
        }
        EcsTable* t = ecs_entity_record(w, 385)->table;
        // All blocks have the same single column, so they land in one table whose rows are the sum
        // of the blocks, e.g. 1500 + 5000 + 3000 = 9500.
        ASSERT_EQ(t->rows, (i32)value);
        for (u64 i = 0; i < value; ++i) {
            EcsEntityRecord* r = ecs_entity_record(w, 385 + i);
            ASSERT_TRUE(r) << "entity " << 385 + i;
            ASSERT_EQ(r->table, t);
            ASSERT_EQ(r->row, (u32)i);
            // The dense array at the record's dense slot must hold the same id, so the record and
            // the dense list agree for every spawned entity.
            ASSERT_EQ(w->dense[r->dense], 385 + i);
            ASSERT_EQ(((Position*)ecs_get(w, 385 + i, ids.position))->x, (f32)i);
        }
        // (expect_first | (ECS_RECORD_PAGE - 1)) + 1 is the end of the record page holding
        // expect_first. The loop checks that every index from the first unissued one to that page
        // end reads as not alive.
        for (u64 e = expect_first; e < ((expect_first | (ECS_RECORD_PAGE - 1)) + 1); ++e)
            ASSERT_FALSE(ecs_entity_is_alive(w, e)) << "entity " << e;
        // A single new entity continues right after the last block, showing the spawns skipped and
        // wasted no index.
        EXPECT_EQ(ecs_entity_new(w), expect_first);
    }
}

// a takes 385 and b takes 386, then a is deleted. The block does not reuse a's freed index. It
// takes the fresh indices 387 to 389, and a's index comes back later through ecs_entity_new with a
// raised generation.
TEST(EcsSpawn, ABlockLeavesDeadIdsForReuse) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w);
    ecs_entity_delete(w, a);
    Health h[3] = {{1}, {2}, {3}};
    EcsSpawnColumn column = {ids.health, h, 0, nullptr, nullptr};
    // ecs_entity_reserve(w, 3) sets aside three consecutive fresh indices, and its result becomes
    // the block's first id, so ecs_spawn returns that same 387.
    EcsSpawnDesc d = {ecs_entity_reserve(w, 3), 3, &column, 1};
    u64 first = ecs_spawn(w, &d);
    EXPECT_EQ(first, 387u);
    EXPECT_TRUE(ecs_entity_is_alive(w, b));
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(((Health*)ecs_get(w, first + i, ids.health))->value, (i32)i + 1);
    // The expected id keeps a's index in the low 32 bits and holds generation 1 above them, so a
    // deleted index is recycled under a new generation.
    EXPECT_EQ(ecs_entity_new(w), (1ull << 32) | ecs_entity_index(a));
}

// With no columns the five entities get records but no table at all. The root table gains no rows,
// unlike an entity whose last component is removed, which lands in the root table.
TEST(EcsSpawn, NoColumnsMakeAliveEntitiesWithoutATable) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsSpawnDesc d = {0, 5, nullptr, 0};
    u64 first = ecs_spawn(w, &d);
    for (u32 i = 0; i < 5; ++i) {
        EcsEntityRecord* r = ecs_entity_record(w, first + i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->table, nullptr);
    }
    // The root table has no rows, because a spawn without columns puts its entities in no table.
    EXPECT_EQ(w->root->rows, 0);
}

// fill_health runs on several lanes at once, so the lock keeps the pushes into g_init_calls from
// racing.
static std::mutex g_init_lock;
static std::vector<std::pair<u32, u32>> g_init_calls;  // (first row, rows)

// dest points at the slice's first row, so values are written from h[0]. The entity id for row i
// is still first_entity + first_row + i. The int behind user is added as an offset, and each call
// records its (first_row, rows) slice.
static void fill_health(void* user, void* dest, const void*, u32 first_row, u32 rows, EcsEntity first_entity) {
    Health* h = (Health*)dest;
    for (u32 i = 0; i < rows; ++i) h[i].value = (i32)(first_entity + first_row + i) + *(i32*)user;
    std::lock_guard<std::mutex> guard(g_init_lock);
    g_init_calls.push_back({first_row, rows});
}

// A block with an init function is filled in slices across lanes. The expected call counts show
// that a lane with an empty slice makes no call, e.g. 3 rows on 4 or 8 lanes give 3 calls, while
// 100 rows on 8 lanes give 8.
TEST(EcsSpawn, InitFunctionsRunOncePerNonEmptyLaneSlice) {
    struct Case {
        u32 lanes, count, calls;
    } cases[] = {{1, 10, 1}, {2, 10, 2}, {4, 3, 3}, {8, 3, 3}, {8, 100, 8}};
    for (const Case& c : cases) {
        g_init_calls.clear();
        u64 first = 0;
        EcsWorld* world = nullptr;
        EcsComponentId health = 0;
        ecs_test_lanes(c.lanes, [&](EcsWorld* w, u32 lane) {
            // Both statics are shared by every lane's call of the lambda. Lane 0 fills column
            // once, and &offset stays valid whichever lane later runs the init function.
            static i32 offset = 1000;
            static EcsSpawnColumn column;
            if (lane == 0) {
                world = w;
                health = ECS_COMPONENT_REGISTER(w, Health);
                column = EcsSpawnColumn{health, nullptr, 0, fill_health, &offset};
            }
            // The barrier holds the other lanes until lane 0 has registered Health and filled
            // column, before any lane opens the deferred scope.
            ecs_test_barrier();
            ecs_defer_begin(w);
            if (lane == 0) {
                EcsSpawnDesc d = {0, c.count, &column, 1};
                first = ecs_spawn(w, &d);
                // Inside the deferred scope the ids are handed out at once, but the entities only
                // become alive at ecs_defer_end.
                EXPECT_FALSE(ecs_entity_is_alive(w, first));
            }
            ecs_defer_end(w);
        });
        EXPECT_EQ(g_init_calls.size(), c.calls) << c.lanes << " lanes, " << c.count << " rows";
        // Sorting by first row lets the loop check that the slices tile 0 to count with no gap or
        // overlap, ending exactly at count.
        std::sort(g_init_calls.begin(), g_init_calls.end());
        u32 next = 0;
        for (auto& call : g_init_calls) {
            EXPECT_EQ(call.first, next);
            next += call.second;
        }
        EXPECT_EQ(next, c.count);
        for (u32 i = 0; i < c.count; ++i)
            ASSERT_EQ(((Health*)ecs_get(world, first + i, health))->value, (i32)(first + i) + 1000);
    }
}

// A seed entity fills row 0. Lane 0's block must take rows 1 to 50 and the other lane's block rows
// 51 to 100, whichever lane records first. Both blocks together step the table version only once.
TEST(EcsSpawn, DeferredSpawnsOfTwoLanesPlaceLaneZerosRowsFirst) {
    for (u32 lanes : kLaneCounts) {
        EcsWorld* world = nullptr;
        EcsComponentId health = 0;
        u64 firsts[2] = {};
        u64 version_before = 0;
        EcsTable* table = nullptr;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                world = w;
                health = ECS_COMPONENT_REGISTER(w, Health);
                EcsEntity seed = ecs_entity_new(w);
                ecs_add(w, seed, health);
                table = ecs_entity_record(w, seed)->table;
                version_before = table->versions[0];
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            // With one lane, lane 0 records both blocks, in this order.
            u32 spawner = lanes == 1 ? 0 : 1;
            for (u32 b = 0; b < 2; ++b) {
                // Block 0 is always recorded by lane 0 and block 1 by spawner, so with one lane,
                // lane 0 records both in order.
                if (lane != (b == 0 ? 0 : spawner)) continue;
                Health* values = (Health*)allocator_alloc(ecs_lane_allocator(w), sizeof(Health) * 50, 16, 0);
                for (u32 i = 0; i < 50; ++i) values[i].value = (i32)(b * 100 + i);
                EcsSpawnColumn* column = (EcsSpawnColumn*)allocator_alloc(ecs_lane_allocator(w), sizeof(EcsSpawnColumn), 16, 1);
                *column = EcsSpawnColumn{health, values, 0, nullptr, nullptr};
                EcsSpawnDesc d = {0, 50, column, 1};
                firsts[b] = ecs_spawn(w, &d);
            }
            ecs_defer_end(w);
        });
        // 1 seed row plus two blocks of 50 makes 101.
        EXPECT_EQ(table->rows, 101);
        EXPECT_EQ(table->versions[0], version_before + 1) << lanes << " lanes";
        for (u32 i = 0; i < 50; ++i) {
            EXPECT_EQ(table->entities[1 + i], firsts[0] + i);
            EXPECT_EQ(table->entities[51 + i], firsts[1] + i);
            EXPECT_EQ(((Health*)ecs_get(world, firsts[1] + i, health))->value, (i32)(100 + i));
        }
    }
}

// Many deferred blocks from every lane, into two tables and across record pages: each table grows
// once to what all its blocks need, and every row, record and value lands where it belongs.
TEST(EcsSpawn, DeferredBlocksGrowEachTableOnce) {
    // Every lane spawns three blocks, and only the middle block (b == 1) also carries the tag, so
    // blocks split between two tables. Sizes differ per lane and block, e.g. lane 2, b 1 gives 700
    // + 311 + 194 = 1205.
    for (u32 lanes : kLaneCounts) {
        EcsWorld* world = nullptr;
        EcsTestIds ids = {};
        std::mutex lock;
        std::vector<std::pair<u64, u32>> blocks;  // first id, count
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                world = w;
                ids = ecs_test_register(w);
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            for (u32 b = 0; b < 3; ++b) {
                const u32 count = 700 + 311 * b + 97 * lane;  // several pages, none aligned
                Position* values = (Position*)allocator_alloc(ecs_lane_allocator(w), sizeof(Position) * count, 16, 0);
                for (u32 i = 0; i < count; ++i) values[i] = Position{(f32)i, (f32)lane, (f32)b};
                EcsSpawnColumn* columns = (EcsSpawnColumn*)allocator_alloc(ecs_lane_allocator(w), 2 * sizeof(EcsSpawnColumn), 16, 1);
                columns[0] = EcsSpawnColumn{ids.position, values, 0, nullptr, nullptr};
                columns[1] = EcsSpawnColumn{ids.tag, nullptr, 0, nullptr, nullptr};
                // Only b == 1 passes both columns. The other blocks pass just position and land in
                // the untagged table.
                EcsSpawnDesc d = {0, count, columns, b == 1 ? 2u : 1u};
                u64 first = ecs_spawn(w, &d);
                std::lock_guard<std::mutex> guard(lock);
                blocks.push_back({first, count});
            }
            ecs_defer_end(w);
        });
        i32 rows[2] = {0, 0};
        EcsTable* tables[2] = {nullptr, nullptr};
        // Every entity of every block is checked through its record, its dense slot and its table
        // row, then the block is counted toward the table its first entity landed in.
        for (auto [first, count] : blocks) {
            for (u32 i = 0; i < count; ++i) {
                EcsEntityRecord* r = ecs_entity_record(world, first + i);
                ASSERT_TRUE(r) << lanes << " lanes, entity " << first + i;
                ASSERT_EQ(world->dense[r->dense], first + i);
                ASSERT_EQ(r->table->entities[r->row], first + i);
                const Position* p = (const Position*)ecs_get(world, first + i, ids.position);
                ASSERT_EQ(p->x, (f32)i);
            }
            const Position* p = (const Position*)ecs_get(world, first, ids.position);
            // values set z to the block number b, so z == 1 marks a tagged block and selects
            // tables[1]. Blocks 0 and 2 select tables[0].
            const u32 t = p->z == 1.0f;
            tables[t] = ecs_entity_record(world, first)->table;
            rows[t] += (i32)count;
            EXPECT_EQ(ecs_has(world, first, ids.tag), (i32)t);
        }
        for (u32 t = 0; t < 2; ++t) {
            EXPECT_EQ(tables[t]->rows, rows[t]) << lanes << " lanes";
            // A capacity equal to the row count means each table grew once, straight to the sum of
            // all its blocks, with no doubling slack.
            EXPECT_EQ(tables[t]->capacity, rows[t]) << lanes << " lanes: one growth to the sum";
        }
    }
}

// Each lane spawns 4 entities sharing Health == lane, then in the same deferred scope sets
// Position on the fourth and deletes the first. commands_skipped of 0 shows the later commands
// found entities that only exist once the spawn is applied.
TEST(EcsSpawn, CommandsAfterASpawnInTheScopeFindItsEntities) {
    for (u32 lanes : kLaneCounts) {
        EcsWorld* world = nullptr;
        EcsTestIds ids;
        std::vector<u64> firsts(lanes);
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                world = w;
                ids = ecs_test_register(w);
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            Health* h = (Health*)allocator_alloc(ecs_lane_allocator(w), sizeof(Health), 16, 0);
            h->value = (i32)lane;
            EcsSpawnColumn* column = (EcsSpawnColumn*)allocator_alloc(ecs_lane_allocator(w), sizeof(EcsSpawnColumn), 16, 1);
            *column = EcsSpawnColumn{ids.health, h, 1, nullptr, nullptr};
            EcsSpawnDesc d = {0, 4, column, 1};
            u64 first = ecs_spawn(w, &d);
            firsts[lane] = first;
            Position p = {(f32)lane, 0, 0};
            // first + 3 is not alive yet, so this set is queued and must be applied after the
            // spawn it follows.
            ecs_set(w, first + 3, ids.position, &p);
            ecs_entity_delete(w, first);
            ecs_defer_end(w);
        });
        EXPECT_EQ(world->commands_skipped, 0u);
        for (u32 l = 0; l < lanes; ++l) {
            EXPECT_FALSE(ecs_entity_is_alive(world, firsts[l]));
            EXPECT_EQ(((Health*)ecs_get(world, firsts[l] + 1, ids.health))->value, (i32)l);
            EXPECT_EQ(((Position*)ecs_get(world, firsts[l] + 3, ids.position))->x, (f32)l);
            EXPECT_EQ(((Health*)ecs_get(world, firsts[l] + 3, ids.health))->value, (i32)l);
        }
    }
}

// Outside deferred mode a column with null data adds a zeroed value, and a tag with null data just
// adds the tag. The unregistered id 700 is added as a tag. The deleted es[2] is skipped, so only
// three rows are placed.
TEST(EcsSetBlock, NullDataAddsZeroValuesOutsideDeferredMode) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity es[4];
    for (EcsEntity& e : es) e = ecs_entity_new(w);
    ecs_entity_delete(w, es[2]);  // dead ones are skipped
    Health h[4] = {{1}, {2}, {3}, {4}};
    // Columns mixed here: Health with values, Position with null data (zeroed), a tag, and the
    // unregistered id 700.
    EcsSetBlockColumn columns[] = {{ids.health, h}, {ids.position, nullptr}, {ids.tag, nullptr}, {700, nullptr}};
    EcsSetBlockDesc d = {es, 4, columns, 4};
    ecs_set_block(w, &d);
    for (u32 i : {0u, 1u, 3u}) {
        EXPECT_EQ(((Health*)ecs_get(w, es[i], ids.health))->value, (i32)i + 1);
        Position* p = (Position*)ecs_get(w, es[i], ids.position);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->x, 0);
        EXPECT_EQ(ecs_has(w, es[i], ids.tag), 1);
        EXPECT_EQ(ecs_has(w, es[i], 700), 1);  // an unregistered id becomes a tag
    }
    EXPECT_FALSE(ecs_entity_is_alive(w, es[2]));
    EcsTable* t = ecs_entity_record(w, es[0])->table;
    // Three rows, because the dead es[2] was skipped.
    EXPECT_EQ(t->rows, 3);
    EXPECT_EQ(t->capacity, 3);  // grown once for the group
}

// A deferred set block copies its values when called: the lane overwrites h with -1 before
// ecs_defer_end, yet every entity still ends with lane + 10 * i.
TEST(EcsSetBlock, DeferredBlocksCopyTheirData) {
    for (u32 lanes : kLaneCounts) {
        EcsWorld* world = nullptr;
        EcsTestIds ids;
        // es is shared by all lanes and sized for 8, enough for every lane count in kLaneCounts.
        // Lane 0 creates three entities per lane before the barrier.
        static EcsEntity es[8][3];
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                world = w;
                ids = ecs_test_register(w);
                for (u32 l = 0; l < lanes; ++l)
                    for (u32 i = 0; i < 3; ++i) es[l][i] = ecs_entity_new(w);
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            Health h[3] = {{(i32)lane}, {(i32)lane + 10}, {(i32)lane + 20}};
            EcsSetBlockColumn columns[] = {{ids.health, h}, {ids.tag, nullptr}};
            EcsSetBlockDesc d = {es[lane], 3, columns, 2};
            ecs_set_block(w, &d);
            // This write comes after ecs_set_block has returned, so it must not reach the queued
            // block.
            h[0].value = h[1].value = h[2].value = -1;
            ecs_defer_end(w);
        });
        for (u32 l = 0; l < lanes; ++l)
            for (u32 i = 0; i < 3; ++i) {
                EXPECT_EQ(((Health*)ecs_get(world, es[l][i], ids.health))->value, (i32)(l + 10 * i));
                EXPECT_EQ(ecs_has(world, es[l][i], ids.tag), 1);
            }
    }
}

// A deferred set block of 300 entities is applied through the batch plan: exactly one plan is
// built, and the table grows once to exactly 300.
TEST(EcsSetBlock, LargeDeferredBlocksJoinTheBatchPlan) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    std::vector<EcsEntity> es(300);
    for (EcsEntity& e : es) e = ecs_entity_new(w);
    std::vector<Health> h(300);
    for (u32 i = 0; i < 300; ++i) h[i].value = (i32)i;
    ecs_defer_begin(w);
    EcsSetBlockColumn column = {ids.health, h.data()};
    EcsSetBlockDesc d = {es.data(), 300, &column, 1};
    ecs_set_block(w, &d);
    ecs_defer_end(w);
    EXPECT_EQ(w->batch_plans_built, 1u);
    EcsTable* t = ecs_entity_record(w, es[0])->table;
    EXPECT_EQ(t->rows, 300);
    EXPECT_EQ(t->capacity, 300);
    for (u32 i = 0; i < 300; ++i) ASSERT_EQ(((Health*)ecs_get(w, es[i], ids.health))->value, (i32)i);
}

// Each misuse must end in an assert. In spawn, the id 300 is not registered, and a column with
// neither data nor init function is fatal, though a tag column with no data is fine. In a deferred
// set block, an unregistered id is fatal, and so is null data for a sized component, because
// deferred blocks copy their values.
TEST(EcsSpawnDeathTest, UnregisteredColumnsAndMissingDataAreFatal) {
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    Health h = {1};
    EcsSpawnColumn bad = {300, &h, 1, nullptr, nullptr};
    EcsSpawnDesc d = {0, 2, &bad, 1};
    EXPECT_DEATH(ecs_spawn(w, &d), rx("assert triggered: ecs_spawn_block: column 0 is not a registered component"));
    EcsSpawnColumn no_data[] = {{ids.tag, nullptr, 0, nullptr, nullptr}, {ids.health, nullptr, 0, nullptr, nullptr}};
    EcsSpawnDesc d2 = {0, 2, no_data, 2};
    EXPECT_DEATH(ecs_spawn(w, &d2), rx("assert triggered: ecs_spawn: column 1 has no data and no init function"));

    EcsEntity e = ecs_entity_new(w);
    EcsSetBlockColumn unregistered = {200, &h};
    EcsSetBlockDesc sb = {&e, 1, &unregistered, 1};
    EcsSetBlockColumn missing[] = {{ids.tag, nullptr}, {ids.health, nullptr}};
    EcsSetBlockDesc sb2 = {&e, 1, missing, 2};
    ecs_defer_begin(w);
    EXPECT_DEATH(ecs_set_block(w, &sb), rx("assert triggered: ecs_set_block: column 0 is not a registered component"));
    EXPECT_DEATH(ecs_set_block(w, &sb2),
                 rx("assert triggered: ecs_set_block: column 1 has no data; a deferred set block copies its values"));
    ecs_defer_end(w);
}

TEST(EcsSpawnDeathTest, SpawningOverAnIssuedIndexIsFatalWithTheChecks) {
    // The spawned-index check runs only when kEcsChecks is on, so the test is skipped otherwise.
    if (!kEcsChecks) GTEST_SKIP() << "a KX_CHECKS build checks spawned indices";
    EcsWorld* w = ecs_test_world();
    EcsEntity e = ecs_entity_new(w);
    // e was just issued as 385, so a block starting at e overlaps an index already in use.
    EcsSpawnDesc d = {e, 2, nullptr, 0};
    EXPECT_DEATH(ecs_spawn(w, &d),
                 rx("assert triggered: ecs_spawn_block: index 385 is already issued; spawn only over fresh indices"));
}
