// Deferred mode on 1, 2, 4 and 8 lanes.
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ecs_test_support.h"

static Position pos(f32 x) { return Position{x, 0, 0}; }
// Returns -1 when the entity has no Position, so a missing component never passes for a stored x.
static f32 pos_x(EcsWorld* w, EcsEntity e, EcsComponentId id) {
    Position* p = (Position*)ecs_get(w, e, id);
    return p ? p->x : -1;
}

// Lane 0 gives `with` a Position of x 1 and `without` only Health. Inside one scope the last lane
// sets x 2 on both, while every other lane must still see the table. With 1 lane, lane 0 is also
// the last, so only the setter's checks run.
TEST(EcsDefer, ASetIsSeenOnItsLaneOnly) {
    for (u32 lanes : kLaneCounts) {
        EcsTestIds ids;
        EcsEntity with = 0, without = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ids = ecs_test_register(w);
                with = ecs_entity_new(w);
                Position p = pos(1);
                ecs_set(w, with, ids.position, &p);
                without = ecs_entity_new(w);
                ecs_add(w, without, ids.health);
            }
            ecs_test_barrier();
            // Taken before the scope begins, this points into the table's column, so comparing
            // against it tells the table's value from a pending copy.
            void* table_value = ecs_get(w, with, ids.position);
            ecs_defer_begin(w);
            if (lane == lanes - 1) {
                Position p = pos(2);
                ecs_set(w, with, ids.position, &p);
                ecs_set(w, without, ids.position, &p);
                // The pending copy wins over the table, and writes through ensure are kept.
                EXPECT_NE(ecs_get(w, with, ids.position), table_value);
                EXPECT_EQ(pos_x(w, with, ids.position), 2);
                EXPECT_EQ(ecs_ensure(w, with, ids.position), ecs_get(w, with, ids.position));
                ((Position*)ecs_ensure(w, without, ids.position))->y = 5;
                EXPECT_EQ(ecs_has(w, without, ids.position), 1);
            }
            // The barrier lets the last lane record its sets before the others look, so their
            // checks show the sets stay on that lane and are not just unmade yet.
            ecs_test_barrier();
            if (lane != lanes - 1) {
                EXPECT_EQ(ecs_get(w, with, ids.position), table_value);
                EXPECT_EQ(pos_x(w, with, ids.position), 1);
                EXPECT_EQ(ecs_get(w, without, ids.position), nullptr);
                EXPECT_EQ(ecs_has(w, without, ids.position), 0);
            }
            // Every lane then expects the last lane's values, so defer_end must apply all lanes'
            // commands before any lane returns from it; y 5 is the write made through ensure.
            ecs_defer_end(w);
            EXPECT_EQ(pos_x(w, with, ids.position), 2) << lanes << " lanes";
            EXPECT_EQ(((Position*)ecs_get(w, without, ids.position))->y, 5) << lanes << " lanes";
        });
    }
}

// Each lane works on its own Health entity. Within the scope, the recorded add of Tag, and of
// Velocity through ensure, already count for ecs_has. The recorded removal of Health does not
// count until the scope ends.
TEST(EcsDefer, PendingAddsAreSeenAndPendingRemovesAreNot) {
    for (u32 lanes : kLaneCounts) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            // Static so that what lane 0 fills in is shared by every lane's run of the body; es
            // holds one entity per lane, up to 8.
            static EcsTestIds ids;
            static EcsEntity es[8];
            if (lane == 0) {
                ids = ecs_test_register(w);
                for (u32 i = 0; i < lanes; ++i) {
                    es[i] = ecs_entity_new(w);
                    ecs_add(w, es[i], ids.health);
                }
            }
            ecs_test_barrier();
            EcsEntity e = es[lane];
            ecs_defer_begin(w);
            ecs_add(w, e, ids.tag);
            ecs_remove(w, e, ids.health);
            EXPECT_EQ(ecs_has(w, e, ids.tag), 1);
            EXPECT_EQ(ecs_has(w, e, ids.health), 1);
            EXPECT_EQ(ecs_ensure(w, e, ids.velocity), nullptr);  // records an add
            EXPECT_EQ(ecs_has(w, e, ids.velocity), 1);
            ecs_defer_end(w);
            EXPECT_EQ(ecs_has(w, e, ids.tag), 1);
            EXPECT_EQ(ecs_has(w, e, ids.health), 0);
            EXPECT_EQ(ecs_has(w, e, ids.velocity), 1);
        });
    }
}

// Each lane adds Position to its entity and then sets it in one scope. Lane 0 checks that each
// entity moved only once: on 4 lanes the source version rises by 4, its rows drop by 4 and the
// target version ends at 5.
TEST(EcsDefer, AnAddThenASetMoveTheRowOnce) {
    for (u32 lanes : kLaneCounts) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static EcsTestIds ids;
            static EcsEntity es[8];
            static u64 source_version, source_rows;
            static EcsTable* source;
            if (lane == 0) {
                ids = ecs_test_register(w);
                for (u32 i = 0; i < lanes; ++i) {
                    es[i] = ecs_entity_new(w);
                    ecs_add(w, es[i], ids.health);
                }
                // All entities hold only Health, so they share this table; its version and row
                // count are read before the scope so the moves can be measured.
                source = ecs_entity_record(w, es[0])->table;
                source_version = source->versions[0];
                source_rows = (u64)source->rows;
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            Position p = pos((f32)lane + 10);
            ecs_add(w, es[lane], ids.position);
            ecs_set(w, es[lane], ids.position, &p);
            ecs_defer_end(w);
            EXPECT_EQ(pos_x(w, es[lane], ids.position), (f32)lane + 10);
            if (lane == 0) {
                EcsTable* target = ecs_entity_record(w, es[0])->table;
                EXPECT_EQ(source->versions[0], source_version + lanes) << "one removal per entity";
                EXPECT_EQ(target->versions[0], 1 + lanes) << "one append per entity";
                EXPECT_EQ((u64)source->rows, source_rows - lanes);
                EXPECT_GE(target->versions[1 + ecs_table_column_index(target, ids.position)], 2u);
            }
        });
    }
}

// Ids made in a scope are issued above the highest index seen before it, with generation 0, and
// only become alive when the scope ends, though their pending set is already readable.
TEST(EcsDefer, EntitiesCreatedInAScopeLiveAfterItOnTheirLane) {
    for (u32 lanes : kLaneCounts) {
        std::vector<EcsEntity> made(lanes);
        EcsTestIds ids;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ids = ecs_test_register(w);
                ecs_entity_delete(w, ecs_entity_new(w));  // a dead id that deferred creation must not reuse
            }
            ecs_test_barrier();
            // Read after the barrier, so lane 0's create and delete are already counted; a reused
            // dead index would fall at or below it.
            u64 highest = w->highest_index;
            ecs_defer_begin(w);
            EcsEntity e = ecs_entity_new(w);
            made[lane] = e;
            EXPECT_GT(e, highest);
            EXPECT_EQ(ecs_entity_generation(e), 0u);
            EXPECT_FALSE(ecs_entity_is_alive(w, e));
            Health h = {(i32)lane};
            ecs_set(w, e, ids.health, &h);
            EXPECT_EQ(((Health*)ecs_get(w, e, ids.health))->value, (i32)lane);  // pending copy
            ecs_defer_end(w);
            EXPECT_TRUE(ecs_entity_is_alive(w, e));
            EXPECT_EQ(((Health*)ecs_get(w, e, ids.health))->value, (i32)lane);
        });
        // Lanes create their ids at the same time, so every pair must still differ.
        for (u32 i = 0; i < lanes; ++i)
            for (u32 j = i + 1; j < lanes; ++j) EXPECT_NE(made[i], made[j]);
    }
}

// Lane 0 deletes e, and the last lane records an add, a set, a removal and a delete of it. Lane
// 0's commands are applied first, so all four of the last lane's are skipped on the dead entity.
// With 1 lane the same four follow the delete on lane 0.
TEST(EcsDefer, ADeleteOnLaneZeroBeatsAnAddOnALaterLane) {
    for (u32 lanes : kLaneCounts) {
        EcsWorld* world = nullptr;
        EcsEntity e = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static EcsTestIds ids;
            if (lane == 0) {
                world = w;
                ids = ecs_test_register(w);
                e = ecs_entity_new(w);
                ecs_add(w, e, ids.health);
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            if (lane == 0) ecs_entity_delete(w, e);
            if (lane == lanes - 1) {
                ecs_add(w, e, ids.position);
                Position p = pos(3);
                ecs_set(w, e, ids.velocity, &p);
                ecs_remove(w, e, ids.health);
                ecs_entity_delete(w, e);
            }
            ecs_defer_end(w);
        });
        EXPECT_FALSE(ecs_entity_is_alive(world, e)) << lanes << " lanes";
        EXPECT_EQ(world->commands_skipped, 4u) << lanes << " lanes";
        EXPECT_EQ(ecs_component_count(world, 8), 0);
    }
}

TEST(EcsDefer, SkippedCommandsAreReportedWithTheChecks) {
    LaneTestSolo solo;
    LaneLogLines log;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    EcsEntity e = ecs_entity_new(w);
    ecs_defer_begin(w);
    ecs_entity_delete(w, e);
    ecs_add(w, e, ids.tag);
    ecs_add(w, e, ids.health);
    ecs_defer_end(w);
    EXPECT_EQ(w->commands_skipped, 2u);
    // The log line is expected only when kEcsChecks is on; the skip count is kept either way.
    EXPECT_EQ(log.has_text("ecs_apply_commands: 2 commands skipped on dead entities"), kEcsChecks);
}

struct CallProbe {
    EcsEntity entity;
    EcsComponentId health;
    i32 seen;
    i32 lane;
};

static std::mutex g_calls_lock;
static std::vector<std::pair<i32, i32>> g_calls;  // (lane, value seen)

// Records the queuing lane and the Health value visible when the call runs, or -1 when the entity
// has none; the lock keeps pushes from lanes running at once apart.
static void probe_call(EcsWorld* w, void* arg) {
    CallProbe* p = (CallProbe*)arg;
    Health* h = (Health*)ecs_get(w, p->entity, p->health);
    std::lock_guard<std::mutex> guard(g_calls_lock);
    g_calls.push_back({p->lane, h ? h->value : -1});
}

// The probe on a fresh entity sees no Health and reports -1 with lane 9. In the scope each lane
// sets 1, queues the call, then sets 2. A call that sees 1 ran between its own lane's two sets,
// and results in lane order show the lanes applied one after another.
TEST(EcsDefer, CallsRunInTheirLanesCommandOrder) {
    {
        LaneTestSolo solo;
        EcsWorld* w = ecs_test_world();
        EcsTestIds ids = ecs_test_register(w);
        g_calls.clear();
        CallProbe p = {ecs_entity_new(w), ids.health, 0, 9};
        ecs_defer_call(w, probe_call, &p, sizeof p);  // outside deferred mode: at once
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0], std::make_pair(9, -1));
    }
    for (u32 lanes : kLaneCounts) {
        g_calls.clear();
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static EcsTestIds ids;
            static EcsEntity es[8];
            if (lane == 0) {
                ids = ecs_test_register(w);
                for (u32 i = 0; i < lanes; ++i) es[i] = ecs_entity_new(w);
            }
            ecs_test_barrier();
            ecs_defer_begin(w);
            Health one = {1}, two = {2};
            ecs_set(w, es[lane], ids.health, &one);
            CallProbe p = {es[lane], ids.health, 0, (i32)lane};
            ecs_defer_call(w, probe_call, &p, sizeof p);
            p.lane = 99;  // the argument was copied
            ecs_set(w, es[lane], ids.health, &two);
            ecs_defer_end(w);
            EXPECT_EQ(((Health*)ecs_get(w, es[lane], ids.health))->value, 2);
        });
        ASSERT_EQ(g_calls.size(), lanes);
        for (u32 i = 0; i < lanes; ++i) EXPECT_EQ(g_calls[i], std::make_pair((i32)i, 1)) << lanes << " lanes";
    }
}

// A batch plan is expected once the pending commands, summed over all lanes, reach 256, and none
// at 255.
TEST(EcsDefer, ABatchPlanIsBuiltFrom256PendingCommands) {
    struct Case {
        u32 commands;
        u32 plans;
    } cases[] = {{255, 0}, {256, 1}};
    for (u32 lanes : kLaneCounts) {
        for (const Case& c : cases) {
            EcsWorld* world = nullptr;
            ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
                static EcsTestIds ids;
                static EcsEntity es[256];
                if (lane == 0) {
                    world = w;
                    ids = ecs_test_register(w);
                    for (u32 i = 0; i < 256; ++i) es[i] = ecs_entity_new(w);
                }
                ecs_test_barrier();
                ecs_defer_begin(w);
                // lane_range gives this lane's share of the commands, with its start in the low 32
                // bits and its end in the high 32.
                u64 range = lane_range(lane, lanes, c.commands);
                for (u32 i = (u32)range; i < (u32)(range >> 32); ++i) {
                    Health h = {(i32)i};
                    ecs_set(w, es[i], ids.health, &h);
                }
                ecs_defer_end(w);
                if (lane == 0) {
                    for (u32 i = 0; i < c.commands; ++i) ASSERT_EQ(((Health*)ecs_get(w, es[i], ids.health))->value, (i32)i);
                    EcsTable* t = ecs_entity_record(w, es[0])->table;
                    // Every set targets an entity with no components, so all of them land in one
                    // Health table with one row per command.
                    EXPECT_EQ(t->rows, (i32)c.commands);
                    // With a plan the table grew once to the group's size.
                    if (c.plans) {
                        EXPECT_EQ(t->capacity, 256);
                    }
                }
            });
            EXPECT_EQ(world->batch_plans_built, c.plans) << c.commands << " commands on " << lanes << " lanes";
        }
    }
}

TEST(EcsDefer, EachScopeStartsEmpty) {
    for (u32 lanes : kLaneCounts) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static EcsTestIds ids;
            if (lane == 0) ids = ecs_test_register(w);
            ecs_test_barrier();
            ecs_defer_begin(w);
            // Allocated first in the scope, so the next scope's first allocation of the same size
            // must return it.
            void* first = allocator_alloc(ecs_lane_allocator(w), 64, 16, 0);
            ecs_entity_new(w);
            EcsSpawnDesc spawn = {0, 2, nullptr, 0};
            ecs_spawn(w, &spawn);
            EXPECT_GT(w->lanes[lane].count, 0u);
            ecs_defer_end(w);
            ecs_defer_begin(w);
            EXPECT_EQ(w->lanes[lane].count, 0u);
            EXPECT_EQ(w->lanes[lane].spawn_count, 0u);
            // The lane allocator's memory of the last scope is handed out again.
            EXPECT_EQ(allocator_alloc(ecs_lane_allocator(w), 64, 16, 0), first);
            ecs_defer_end(w);
        });
    }
}

TEST(EcsDefer, TheIndexPointsAtTheLatestCommandAcrossGrowth) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsTestIds ids = ecs_test_register(w);
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 3000; ++i) es.push_back(ecs_entity_new(w));
    ecs_defer_begin(w);
    // Two rounds of sets on 3000 entities make 6000 commands on one lane, enough to grow the index
    // to at least 8192 slots. Reads must find the second round's value, i + 10000, both before and
    // after the scope ends.
    for (u32 round = 0; round < 2; ++round)
        for (u32 i = 0; i < 3000; ++i) {
            Health h = {(i32)(i + round * 10000)};
            ecs_set(w, es[i], ids.health, &h);
        }
    EXPECT_GE(w->lanes[0].index_capacity, 8192u);
    for (u32 i = 0; i < 3000; i += 7) ASSERT_EQ(((Health*)ecs_get(w, es[i], ids.health))->value, (i32)(i + 10000));
    ecs_defer_end(w);
    for (u32 i = 0; i < 3000; i += 7) ASSERT_EQ(((Health*)ecs_get(w, es[i], ids.health))->value, (i32)(i + 10000));
    ecs_defer_begin(w);
    EXPECT_EQ(ecs_lane_latest(w, es[0], ids.health), nullptr);  // the index was emptied
    ecs_defer_end(w);
}
