// Systems, the schedule and the flush on 1, 2, 4 and 8 lanes.
#include <string.h>

#include <algorithm>
#include <array>
#include <utility>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ecs_test_support.h"
#include "engine/ecs/ecs_schedule.h"
#include "lib/hash.h"

namespace {

// One recorded system call: the system name, the iterator's task index, row range and table, and
// the running thread. Tests use it to check slicing, dependency order and which lane ran each
// task.
struct Call {
    std::string system;
    u32 task;
    u32 first_row;
    u32 count;
    EcsTable* table;
    std::thread::id thread;
};

// g_lock guards g_calls because tasks on several lanes record at once. The list holds calls in the
// order they recorded, not in handle order.
std::mutex g_lock;
std::vector<Call> g_calls;

void record(const char* name, EcsIter* it) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back({name, it->task_index, it->first_row, it->count, it->table, std::this_thread::get_id()});
}

// Calls of one system, in recording order.
std::vector<Call> calls_of(const char* name) {
    std::vector<Call> out;
    for (const Call& c : g_calls)
        if (c.system == name) out.push_back(c);
    return out;
}

// Adds rows, not calls, so a wide system contributes the same total however its rows are split
// into tasks.
std::atomic<u32> g_many_calls_plain{0};
void count_body(EcsIter* it) { g_many_calls_plain.fetch_add(it->count); }

// Each body records under its own name. Registration keys systems by body, since registering a
// body twice returns the first record, so each system needs its own function.
void body_a(EcsIter* it) { record("a", it); }
void body_b(EcsIter* it) { record("b", it); }
void body_c(EcsIter* it) { record("c", it); }

// A writer and a reader of Position; queued in that order they create read-after-write edges.
const EcsTerm kWritePos[] = {ECS_TERM(Position, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED)};
const EcsTerm kReadPos[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};

// schedule_cache->current is the schedule used by the most recent flush.
EcsSchedule* current(EcsWorld* w) { return w->schedule_cache->current; }

// Returns the handles that task handle waits for. Handles run system by system in queue order, so
// on L lanes a wide system takes L handles and the next system starts at L.
std::vector<u32> deps_of(EcsWorld* w, u32 handle) {
    EcsSchedule* s = current(w);
    return std::vector<u32>(s->task_deps[handle], s->task_deps[handle] + s->task_dep_counts[handle]);
}

// A descending run of handles, e.g. range_desc(0, 3) is {2, 1, 0}, the order the tests expect a
// dependency list to be stored in.
std::vector<u32> range_desc(u32 first, u32 count) {
    std::vector<u32> out;
    for (u32 i = count; i > 0; --i) out.push_back(first + i - 1);
    return out;
}

// Runs one flush of the systems `queue` names (in that order) on L lanes of a world prepared by
// `setup` on lane 0; `check` runs on lane 0 after the flush.
void flush_once(u32 lanes, const std::function<void(EcsWorld*)>& setup, const std::function<void(EcsWorld*)>& queue,
                const std::function<void(EcsWorld*)>& check) {
    // Cleared on the test thread before any lane starts, so only this flush's calls are inspected.
    g_calls.clear();
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) setup(w);
        // The other lanes wait here until lane 0 has built the world, so no lane enters the flush
        // before the systems exist.
        ecs_test_barrier();
        if (lane == 0) queue(w);
        ecs_flush_dt(w, 0.5f);
        // check runs on lane 0 only after its own flush has returned.
        if (lane == 0) check(w);
    });
}

}  // namespace

// Registering body_a again with other terms, another mode and another name returns the first
// record unchanged and adds no system. The system also owns a live entity.
TEST(EcsSystem, RegisteringABodyAgainReturnsTheFirstRecord) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsSystem* a = ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, 0, "first");
    EcsSystem* again = ecs_system_register(w, body_a, kReadPos, 1, ECS_MODE_SINGLE, 0, "second");
    EXPECT_EQ(a, again);
    EXPECT_STREQ(again->name, "first");
    EXPECT_EQ(again->mode, ECS_MODE_WIDE);
    EXPECT_EQ(w->system_count, 1u);
    EXPECT_TRUE(ecs_entity_is_alive(w, a->entity));
}

// Queueing a a second time neither grows the run list nor changes run_key. The flush starts the
// key over, so the same two systems queued in the next frame give the same non-zero key.
TEST(EcsSystem, QueueingTwiceMixesTheKeyOnce) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsSystem* a = ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, 0, "a");
    EcsSystem* b = ecs_system_register(w, body_b, kReadPos, 1, ECS_MODE_WIDE, 0, "b");
    u64 keys[2];
    for (u32 frame = 0; frame < 2; ++frame) {
        ecs_system_enqueue(w, a->index);
        ecs_system_enqueue(w, b->index);
        u64 key = w->run_key;
        ecs_system_enqueue(w, a->index);
        EXPECT_EQ(w->run_count, 2u);
        EXPECT_EQ(w->run_key, key);
        keys[frame] = key;
        ecs_flush_dt(w, 0);
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[0], 0u);
}

// A system with only a singleton term, registered CLAIMED, becomes a single-call WIDE system filed
// as the resource's reader. An extern write makes the next system a shared writer of Position,
// listed among Position's writers and not its readers. Its query still matches the one Health
// entity because the extern term does not narrow the match.
TEST(EcsSystem, TermsFileTheSystemInAccessLists) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    i32 res = ecs_resource_ensure(w, 8, 8, "Shared");
    EcsComponentId health = ECS_COMPONENT_REGISTER(w, Health);
    EcsEntity e = ecs_entity_new(w);
    ecs_add(w, e, health);
    const EcsTerm singleton_only[] = {ECS_SINGLETON_TERM("Shared", ECS_ACCESS_READ)};
    EcsSystem* s = ecs_system_register(w, body_a, singleton_only, 1, ECS_MODE_CLAIMED, 0, "singleton");
    EXPECT_EQ(s->mode, ECS_MODE_WIDE);
    EXPECT_EQ(s->single_call, 1);
    EXPECT_EQ(s->shared_write, 0);
    EXPECT_EQ(ecs_resource_record(w, res)->readers.count, 1u);
    const EcsTerm extern_world[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(Position, ECS_ACCESS_EXTERN_WRITE, ECS_TERM_REQUIRED)};
    EcsSystem* x = ecs_system_register(w, body_b, extern_world, 2, ECS_MODE_SINGLE, 0, "extern");
    // Position is looked up by the FNV-1a hash of its name because no id was kept for it here.
    EcsComponentId pos = ecs_component_find_by_hash(w, fnv1a32_cstr("Position"));
    EXPECT_EQ(x->shared_write, 1);
    ASSERT_EQ(w->component_index[pos].writers.count, 1u);
    EXPECT_EQ(w->component_index[pos].writers.items[0], x->index);
    EXPECT_EQ(w->component_index[pos].readers.count, 0u);
    EXPECT_EQ(ecs_query_count(x->query), 1);  // Position is not required
}

// A system holds at most 8 singleton terms and at most 16 terms. One more of either is fatal, and
// the test checks both by message.
TEST(EcsSystemDeathTest, TooManySingletonTermsAreFatal) {
    EcsWorld* w = ecs_test_world();
    EcsTerm terms[9];
    for (EcsTerm& t : terms) t = ECS_SINGLETON_TERM("S", ECS_ACCESS_READ);
    EXPECT_DEATH(ecs_system_register(w, body_a, terms, 9, 0, 0, "many"),
                 rx("assert triggered: ecs_system_register: 'many' has 9 singleton terms; a system holds at most 8"));
    EcsTerm wide[17];
    for (EcsTerm& t : wide) t = ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED);
    EXPECT_DEATH(ecs_system_register(w, body_a, wide, 17, 0, 0, "wide"),
                 rx("assert triggered: ecs_system_register: 'wide' has 17 terms; a system holds at most 16"));
}

// A not term plus an extern read leaves the system nothing to iterate. With kEcsChecks the
// registration logs a warning and otherwise logs nothing, so has() must equal kEcsChecks.
TEST(EcsSystem, ASystemThatIteratesNothingIsReportedWithTheChecks) {
    LaneTestSolo solo;
    LaneLogLines log;
    EcsWorld* w = ecs_test_world();
    static const EcsTerm nothing[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_NOT),
                                      ECS_TERM(Position, ECS_ACCESS_EXTERN_READ, ECS_TERM_REQUIRED)};
    ecs_system_register(w, body_a, nothing, 2, ECS_MODE_SINGLE, 0, "hollow");
    EXPECT_EQ(log.has("ecs: system 'hollow' declares component terms but ITERATES nothing*"), kEcsChecks);
}

// a writes Position wide (as a shared writer when shared is 1), b reads it wide and c reads it as
// one task. On L lanes the handles are a: 0..L-1, b: L..2L-1 and c: 2L. Without shared write, b's
// task k waits only for a's task k over the same slice; with it, every b task waits for every a
// task. On 2 lanes, handle 2 waits for {0} unshared and {1, 0} shared.
TEST(EcsFlush, WideSystemsPairTasksByIndexUnlessSharedWrite) {
    for (u32 lanes : kLaneCounts) {
        for (i32 shared : {0, 1}) {
            flush_once(
                lanes,
                [&](EcsWorld* w) {
                    EcsEntity e = ecs_entity_new(w);
                    ecs_add(w, e, ECS_COMPONENT_REGISTER(w, Position));
                    ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, shared, "a");
                    ecs_system_register(w, body_b, kReadPos, 1, ECS_MODE_WIDE, 0, "b");
                    ecs_system_register(w, body_c, kReadPos, 1, ECS_MODE_SINGLE, 0, "c");
                },
                [](EcsWorld* w) {
                    for (u32 i = 0; i < 3; ++i) ecs_system_enqueue(w, i);
                },
                [&](EcsWorld* w) {
                    for (u32 k = 0; k < lanes; ++k) {
                        std::vector<u32> expect = shared ? range_desc(0, lanes) : std::vector<u32>{k};
                        EXPECT_EQ(deps_of(w, lanes + k), expect) << lanes << " lanes, task " << k;
                    }
                    // The single task of c reads what a writes: it waits for every task of a.
                    EXPECT_EQ(deps_of(w, 2 * lanes), range_desc(0, lanes));
                });
        }
    }
}

// a and b both write Position but over disjoint tables, {position, health} and {position,
// velocity}, so b's tasks wait for nothing. c's extern read of Position makes it wait for every
// task of a and b, all 2L handles.
TEST(EcsFlush, WritersWithoutASharedTableNeedNoEdgeUnlessExtern) {
    for (u32 lanes : kLaneCounts) {
        flush_once(
            lanes,
            [](EcsWorld* w) {
                EcsTestIds ids = ecs_test_register(w);
                EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w);
                ecs_add(w, a, ids.position);
                ecs_add(w, a, ids.health);
                ecs_add(w, b, ids.position);
                ecs_add(w, b, ids.velocity);
                static const EcsTerm with_health[] = {ECS_TERM(Position, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED),
                                                      ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                static const EcsTerm with_velocity[] = {ECS_TERM(Position, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED),
                                                        ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                static const EcsTerm extern_pos[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                                     ECS_TERM(Position, ECS_ACCESS_EXTERN_READ, ECS_TERM_REQUIRED)};
                ecs_system_register(w, body_a, with_health, 2, ECS_MODE_WIDE, 0, "a");
                ecs_system_register(w, body_b, with_velocity, 2, ECS_MODE_WIDE, 0, "b");
                ecs_system_register(w, body_c, extern_pos, 2, ECS_MODE_SINGLE, 0, "c");
            },
            [](EcsWorld* w) {
                for (u32 i = 0; i < 3; ++i) ecs_system_enqueue(w, i);
            },
            [&](EcsWorld* w) {
                for (u32 k = 0; k < lanes; ++k) EXPECT_TRUE(deps_of(w, lanes + k).empty());
                EXPECT_EQ(deps_of(w, 2 * lanes), range_desc(0, 2 * lanes));
            });
    }
}

// Three systems write one singleton. The two wide ones get no edges between their tasks, and the
// single-task c waits for every task of both. A wide system with only singleton terms is
// single-call, so a's body runs once per task, L calls in all.
TEST(EcsFlush, SingletonWritersConflictOnlyThroughASingleTaskSystem) {
    for (u32 lanes : kLaneCounts) {
        flush_once(
            lanes,
            [](EcsWorld* w) {
                ecs_resource_ensure(w, 8, 8, "Sched");
                static const EcsTerm write[] = {ECS_SINGLETON_TERM("Sched", ECS_ACCESS_WRITE)};
                ecs_system_register(w, body_a, write, 1, ECS_MODE_WIDE, 0, "a");
                ecs_system_register(w, body_b, write, 1, ECS_MODE_WIDE, 0, "b");
                ecs_system_register(w, body_c, write, 1, ECS_MODE_SINGLE, 0, "c");
            },
            [](EcsWorld* w) {
                for (u32 i = 0; i < 3; ++i) ecs_system_enqueue(w, i);
            },
            [&](EcsWorld* w) {
                for (u32 k = 0; k < lanes; ++k) EXPECT_TRUE(deps_of(w, lanes + k).empty());
                EXPECT_EQ(deps_of(w, 2 * lanes), range_desc(0, 2 * lanes));
                EXPECT_EQ(calls_of("a").size(), lanes);  // single-call: once per task
            });
    }
}

// schedule_builds counts builds. Frames 0 and 1 use the first build; the table made on frame 2
// forces a second build, which frame 3 reuses.
TEST(EcsFlush, TheScheduleIsCachedUntilSomethingChanges) {
    for (u32 lanes : kLaneCounts) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                EcsEntity e = ecs_entity_new(w);
                ecs_add(w, e, ECS_COMPONENT_REGISTER(w, Position));
                ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, 0, "a");
                ecs_system_register(w, body_b, kReadPos, 1, ECS_MODE_SINGLE, 0, "b");
            }
            for (u32 frame = 0; frame < 4; ++frame) {
                ecs_test_barrier();
                if (lane == 0) {
                    if (frame == 2) ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Health));  // one new table
                    ecs_system_enqueue(w, 0);
                    ecs_system_enqueue(w, 1);
                }
                ecs_flush_dt(w, 0);
                if (lane == 0) {
                    EXPECT_EQ(w->schedule_builds, frame < 2 ? 1u : 2u) << lanes << " lanes, frame " << frame;
                }
            }
        }, 1);  // every system keeps a task per lane: no schedule for a narrowed system
    }
}

// Three rows on L lanes: the first min(L, 3) tasks each take a contiguous slice starting where the
// previous one ended, and the remaining tasks are never called. On 2 lanes, for example, tasks 0
// and 1 cover all three rows between them.
TEST(EcsFlush, WideSlicesGoToTheFirstTasksOfASmallTable) {
    for (u32 lanes : kLaneCounts) {
        flush_once(
            lanes,
            [](EcsWorld* w) {
                EcsComponentId p = ECS_COMPONENT_REGISTER(w, Position);
                for (u32 i = 0; i < 3; ++i) ecs_add(w, ecs_entity_new(w), p);
                ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, 0, "a");
            },
            [](EcsWorld*) {},
            [&](EcsWorld*) {
                std::vector<Call> calls = calls_of("a");
                // Sorted by task because lanes record in whatever order their tasks finish.
                std::sort(calls.begin(), calls.end(), [](const Call& x, const Call& y) { return x.task < y.task; });
                ASSERT_EQ(calls.size(), std::min(lanes, 3u));
                u32 row = 0;
                for (u32 i = 0; i < calls.size(); ++i) {
                    EXPECT_EQ(calls[i].task, i);
                    EXPECT_EQ(calls[i].first_row, row);
                    row += calls[i].count;
                }
                EXPECT_EQ(row, 3u);
            });
    }
}

// Ten tables of five rows each; the raw id 1000 + t gives each row group its own table. A claimed
// system calls its body once per table, never joining rows across tables, and each call starts at
// row 0 of its table.
TEST(EcsFlush, ClaimedSystemsCutChunksAtTableBoundaries) {
    for (u32 lanes : kLaneCounts) {
        flush_once(
            lanes,
            [](EcsWorld* w) {
                EcsComponentId p = ECS_COMPONENT_REGISTER(w, Position);
                for (u32 t = 0; t < 10; ++t)
                    for (u32 i = 0; i < 5; ++i) {
                        EcsEntity e = ecs_entity_new(w);
                        ecs_add(w, e, p);
                        ecs_add(w, e, 1000 + t);
                    }
                ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_CLAIMED, 0, "a");
            },
            [](EcsWorld*) {},
            [&](EcsWorld*) {
                std::vector<Call> calls = calls_of("a");
                ASSERT_EQ(calls.size(), 10u) << lanes << " lanes";
                for (const Call& c : calls) {
                    EXPECT_EQ(c.task, calls[0].task);  // one claim of 64 holds all 50 rows
                    EXPECT_EQ(c.count, 5u);
                    EXPECT_EQ(c.first_row, 0u);
                }
            });
    }
}

namespace {
// Ids the bodies read; lane 0 sets them before any flush, and g_seen_rows is guarded by g_lock.
EcsComponentId g_pos_id, g_health_id;
std::vector<i32> g_seen_rows;
// Creates one Position entity per Health row it iterates. The test expects these entities to
// appear only once the flush ends.
void spawner(EcsIter* it) {
    for (u32 i = 0; i < it->count; ++i) {
        EcsEntity e = ecs_entity_new(it->world);
        Position p = {1, 2, 3};
        ecs_set(it->world, e, g_pos_id, &p);
    }
}
// Records how many Position components exist at the moment counter runs.
void counter(EcsIter* it) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen_rows.push_back(ecs_component_count(it->world, g_pos_id));
}
void order_a(EcsIter* it) { record("a", it); }
void order_b(EcsIter* it) { record("b", it); }
void order_c(EcsIter* it) { record("c", it); }
}  // namespace

// No system is queued, so each flush runs both. Whenever counter runs, it sees only the Position
// entities of earlier flushes, 0 and then 4, while the totals after the flushes are 4 and then 8:
// spawns land when the flush ends.
TEST(EcsFlush, EntitiesMadeBySystemsAppearWhenTheFlushEnds) {
    for (u32 lanes : kLaneCounts) {
        g_seen_rows.clear();
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                g_pos_id = ECS_COMPONENT_REGISTER(w, Position);
                g_health_id = ECS_COMPONENT_REGISTER(w, Health);
                for (u32 i = 0; i < 4; ++i) ecs_add(w, ecs_entity_new(w), g_health_id);
                static const EcsTerm health[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                static const EcsTerm count_terms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
                                                      ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                ecs_system_register(w, spawner, health, 1, ECS_MODE_WIDE, 0, "spawner");
                ecs_system_register(w, counter, count_terms, 2, ECS_MODE_SINGLE, 0, "counter");
            }
            ecs_test_barrier();
            ecs_flush_dt(w, 0);
            if (lane == 0) {
                EXPECT_EQ(ecs_component_count(w, g_pos_id), 4);
            }
            ecs_flush_dt(w, 0);
            if (lane == 0) {
                EXPECT_EQ(ecs_component_count(w, g_pos_id), 8);
            }
        });
        EXPECT_EQ(g_seen_rows, (std::vector<i32>{0, 4})) << lanes << " lanes";
    }
}

// Nothing is queued, so the flush runs every registered system in registration order: c, a, b. All
// three read and write one singleton, so they run one after another, and the recording order is
// the execution order.
TEST(EcsFlush, AnEmptyRunListRunsEverySystemInRegistrationOrder) {
    for (u32 lanes : kLaneCounts) {
        flush_once(
            lanes,
            [](EcsWorld* w) {
                ecs_resource_ensure(w, 8, 8, "Order");
                static const EcsTerm order[] = {ECS_SINGLETON_TERM("Order", ECS_ACCESS_READ_WRITE)};
                ecs_system_register(w, order_c, order, 1, ECS_MODE_SINGLE, 0, "c");
                ecs_system_register(w, order_a, order, 1, ECS_MODE_SINGLE, 0, "a");
                ecs_system_register(w, order_b, order, 1, ECS_MODE_SINGLE, 0, "b");
            },
            [](EcsWorld*) {},
            [](EcsWorld*) {
                ASSERT_EQ(g_calls.size(), 3u);
                EXPECT_EQ(g_calls[0].system + g_calls[1].system + g_calls[2].system, "cab");
            });
    }
}

// The singleton is created only after the registration, so the system stays off. Two flushes run
// it zero times and log the warning exactly once, not once per flush.
TEST(EcsFlush, ASystemWhoseSingletonWasMissingNeverRuns) {
    LaneTestSolo solo;
    LaneLogLines log;
    g_calls.clear();
    EcsWorld* w = ecs_test_world();
    static const EcsTerm late[] = {ECS_SINGLETON_TERM("Late", ECS_ACCESS_READ)};
    ecs_system_register(w, body_a, late, 1, ECS_MODE_SINGLE, 0, "needs_late");
    ecs_resource_ensure(w, 8, 8, "Late");  // created too late
    ecs_flush_dt(w, 0);
    ecs_flush_dt(w, 0);
    EXPECT_TRUE(g_calls.empty());
    size_t warnings = 0;
    for (const std::string& line : log.lines)
        if (line == "ecs_flush: system 'needs_late' never runs: its singleton 'Late' did not exist when it was registered")
            ++warnings;
    EXPECT_EQ(warnings, 1u);
}

// With the thread marked as inside a wide task, a flush asserts. The flag is restored afterwards
// so later tests on this thread are unaffected.
TEST(EcsFlushDeathTest, FlushingInsideAWideRunIsFatal) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    tctx_get()->in_wide_task = 1;
    EXPECT_DEATH(ecs_flush_dt(w, 0), rx("assert triggered: ecs_flush inside lane_scope_run: flush from the default scope"));
    tctx_get()->in_wide_task = 0;
}

namespace {
// Let the bodies reach the world and the Other resource, which neither system declares.
EcsWorld* g_alloc_world;
u32 g_other_resource;
// Allocates from the world's own allocator from inside a system body.
void allocates_from_world(EcsIter* it) { allocator_alloc(&it->world->allocator, 16, 16, 0); }
// Builds, once, an allocator owned by the Other resource and allocates from it, while the system
// declares only Mine.
void allocates_from_owned(EcsIter*) {
    static Allocator owned;
    if (!owned.alloc) ecs_owned_allocator(&owned, g_alloc_world, g_other_resource, KX_MB(1));
    allocator_alloc(&owned, 16, 16, 0);
}
}  // namespace

// With checks on, a system allocating from the world arena, or from an allocator owned by a
// resource it did not declare, is fatal. Outside any system the same owned allocator works.
TEST(EcsFlushDeathTest, SystemsAllocatingOutsideTheirDeclarationsAreFatalWithTheChecks) {
    if (!kEcsChecks) GTEST_SKIP() << "a KX_CHECKS build checks allocations of systems";
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    g_alloc_world = w;
    ecs_resource_ensure(w, 8, 8, "Mine");
    g_other_resource = (u32)ecs_resource_ensure(w, 8, 8, "Other");
    static const EcsTerm mine[] = {ECS_SINGLETON_TERM("Mine", ECS_ACCESS_WRITE)};
    EcsSystem* a = ecs_system_register(w, allocates_from_world, mine, 1, ECS_MODE_SINGLE, 0, "grower");
    EcsSystem* b = ecs_system_register(w, allocates_from_owned, mine, 1, ECS_MODE_SINGLE, 0, "borrower");
    Allocator owned_outside;
    ecs_owned_allocator(&owned_outside, w, g_other_resource, KX_MB(1));
    EXPECT_NE(allocator_alloc(&owned_outside, 16, 16, 0), nullptr);  // outside systems: always allowed
    EXPECT_DEATH(
        {
            ecs_system_enqueue(w, a->index);
            ecs_flush_dt(w, 0);
        },
        rx("assert triggered: system 'grower' allocated from the world arena. That arena is main-lane structure and "
           "nothing orders two systems that allocate from it. Give the data an allocator your bridge owns "
           "(ecs_owned_allocator on your resource, freed in the component dtor) -- see "
           "ParentChangeCollector.children_alloc"));
    EXPECT_DEATH(
        {
            ecs_system_enqueue(w, b->index);
            ecs_flush_dt(w, 0);
        },
        rx("assert triggered: system 'borrower' allocated from an allocator owned by resource 2 without declaring "
           "that resource. The declaration is what keeps it from running at the same time as the resource's other "
           "users"));
}

// ---------------------------------------------------------------------------------------------
// Soak: about 20 systems of every mode over 10k entities for 100 frames; 8 lanes give exactly the
// 1-lane result.

namespace {

// Four floats per entity: the mix systems update the first three and the tagged system the fourth.
struct Score {
    f32 v[4];
};
// The Totals singleton: sum grows health_sum, and frame counts frames and spawned entities.
struct Totals {
    u64 health_sum;
    u32 frame;
    u32 spawned;
};

// Component ids and the Totals resource id, set on lane 0 before the systems are registered and
// read by the bodies.
struct SoakIds {
    EcsComponentId pos, vel, health, score, tag;
    i32 totals;
};
SoakIds g_soak;

const EcsTerm kIntegrate[] = {ECS_TERM(Position, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                              ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
// Moves each position by velocity * dt (dt 0.25 in soak_run). Position is marked changed only when
// the slice had rows.
void soak_integrate(EcsIter* it) {
    void* c[2];
    ecs_iter_columns(it, kIntegrate, 2, c);
    Position* p = (Position*)c[0];
    const Velocity* v = (const Velocity*)c[1];
    u32 flags[2] = {0, 0};
    for (u32 i = 0; i < it->count; ++i) {
        p[i].x += v[i].x * it->dt;
        p[i].y += v[i].y * it->dt;
        flags[0] = 1;
    }
    ecs_iter_mark_changed(it, kIntegrate, 2, flags);
}

const EcsTerm kDamp[] = {ECS_TERM(Velocity, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
// x decays by 1% per frame, and y = 0.98y + 0.01 draws y toward 0.01 / 0.02 = 0.5.
void soak_damp(EcsIter* it) {
    Velocity* v = (Velocity*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) v[i].x *= 0.99f, v[i].y = v[i].y * 0.98f + 0.01f;
}

const EcsTerm kHeal[] = {ECS_TERM(Health, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
// Steps Health through (h * 31 + 7) mod 1009, so a non-negative value stays within 0..1008; for
// example 1 becomes 38.
void soak_heal(EcsIter* it) {
    Health* h = (Health*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) h[i].value = (h[i].value * 31 + 7) % 1009;
}

const EcsTerm kSum[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_SINGLETON_TERM("Totals", ECS_ACCESS_READ_WRITE)};
// Adds every Health value of the slice to the shared total. Integer addition gives the same sum
// whatever order the rows arrive in.
void soak_sum(EcsIter* it) {
    void* c[2];
    ecs_iter_columns(it, kSum, 2, c);
    const Health* h = (const Health*)c[0];
    Totals* t = (Totals*)c[1];
    for (u32 i = 0; i < it->count; ++i) t->health_sum += (u64)h[i].value;
}

const EcsTerm kTagger[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
// Values that are 0 mod 7 gain SoakTag and values that are 1 mod 7 lose it; other rows keep their
// tag state.
void soak_tagger(EcsIter* it) {
    const Health* h = (const Health*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) {
        if (h[i].value % 7 == 0) ecs_add(it->world, it->entities[i], g_soak.tag);
        else if (h[i].value % 7 == 1) ecs_remove(it->world, it->entities[i], g_soak.tag);
    }
}

const EcsTerm kTagged[] = {ECS_TAG_TERM("SoakTag", ECS_ACCESS_NONE, ECS_TERM_REQUIRED),
                           ECS_TERM(Score, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
// Counts, in Score's last float, the frames each tagged entity was iterated. Column 1 is Score
// because the tag term comes first.
void soak_tagged(EcsIter* it) {
    Score* s = (Score*)ecs_iter_column(it, 1);
    for (u32 i = 0; i < it->count; ++i) s[i].v[3] += 1.0f;
}

const EcsTerm kFrame[] = {ECS_SINGLETON_TERM("Totals", ECS_ACCESS_READ_WRITE)};
// Counts frames, and on each tenth frame (10, 20, …, 100) spawns five entities with Health frame +
// i. That makes 50 over 100 frames, which the test checks as spawned.
void soak_frame(EcsIter* it) {
    Totals* t = (Totals*)it->singletons[0];
    t->frame++;
    if (t->frame % 10) return;
    for (u32 i = 0; i < 5; ++i) {
        EcsEntity e = ecs_entity_new(it->world);
        Position p = {(f32)t->frame, (f32)i, 0};
        Velocity v = {1, 2, 0};
        Health h = {(i32)(t->frame + i)};
        Score s = {};
        ecs_set(it->world, e, g_soak.pos, &p);
        ecs_set(it->world, e, g_soak.vel, &v);
        ecs_set(it->world, e, g_soak.health, &h);
        ecs_set(it->world, e, g_soak.score, &s);
        t->spawned++;
    }
}

const EcsTerm kCull[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                         ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
// Deletes every entity whose Health is exactly 500 on the frame this system sees it.
void soak_cull(EcsIter* it) {
    void* c[2];
    ecs_iter_columns(it, kCull, 2, c);
    const Health* h = (const Health*)c[0];
    for (u32 i = 0; i < it->count; ++i)
        if (h[i].value == 500) ecs_entity_delete(it->world, it->entities[i]);
}

const EcsTerm kMix[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED), ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                        ECS_TERM(Score, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
template <int I>
void soak_mix(EcsIter* it) {
    void* c[3];
    ecs_iter_columns(it, kMix, 3, c);
    const Position* p = (const Position*)c[0];
    const Health* h = (const Health*)c[1];
    Score* s = (Score*)c[2];
    u32 flags[3] = {0, 0, 0};
    for (u32 i = 0; i < it->count; ++i) {
        f32* v = &s[i].v[I % 3];
        *v = *v * 0.5f + p[i].x * (f32)(I + 1) + (f32)(h[i].value % (I + 3));
        flags[2] = 1;
    }
    ecs_iter_mark_changed(it, kMix, 3, flags);
}

// One entry of the soak table: the body, terms, term count, mode and name passed to
// ecs_system_register.
struct SoakSystem {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 count;
    i32 mode;
    const char* name;
};

#define SOAK_MIX(I) {soak_mix<I>, kMix, 3, (I) % 3, "mix" #I}
// Twenty systems. soak_run registers them in this order into a fresh world and queues index i for
// entry i each frame.
const SoakSystem kSoakSystems[] = {
    {soak_frame, kFrame, 1, ECS_MODE_SINGLE, "frame"},  {soak_integrate, kIntegrate, 2, ECS_MODE_WIDE, "integrate"},
    {soak_damp, kDamp, 1, ECS_MODE_CLAIMED, "damp"},    {soak_heal, kHeal, 1, ECS_MODE_WIDE, "heal"},
    SOAK_MIX(0),  SOAK_MIX(1),  SOAK_MIX(2),  SOAK_MIX(3),  SOAK_MIX(4),  SOAK_MIX(5),  SOAK_MIX(6),
    SOAK_MIX(7),  SOAK_MIX(8),  SOAK_MIX(9),  SOAK_MIX(10), SOAK_MIX(11),
    {soak_sum, kSum, 2, ECS_MODE_SINGLE, "sum"},        {soak_tagger, kTagger, 1, ECS_MODE_WIDE, "tagger"},
    {soak_tagged, kTagged, 2, ECS_MODE_CLAIMED, "tagged"}, {soak_cull, kCull, 2, ECS_MODE_WIDE, "cull"},
};

// Everything compared per entity. operator== compares raw bytes, so soak_run zeroes each row first
// to make the padding equal.
struct SoakRow {
    Position p;
    Velocity v;
    Health h;
    Score s;
    i32 tagged;
    bool operator==(const SoakRow& o) const { return memcmp(this, &o, sizeof *this) == 0; }
};

// flush_serial_ns: 0 the default, 1 every flush on several lanes spread over them, all ones every
// flush run as one task once measured.
std::map<EcsEntity, SoakRow> soak_run(u32 lanes, Totals* totals, u64 flush_serial_ns = 0) {
    std::map<EcsEntity, SoakRow> out;
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            g_soak.pos = ECS_COMPONENT_REGISTER(w, Position);
            g_soak.vel = ECS_COMPONENT_REGISTER(w, Velocity);
            g_soak.health = ECS_COMPONENT_REGISTER(w, Health);
            g_soak.score = ECS_COMPONENT_REGISTER(w, Score);
            // SoakTag is registered by name only, for the ECS_TAG_TERM in kTagged.
            g_soak.tag = ecs_component_register(w, 0, 0, "SoakTag");
            g_soak.totals = ecs_resource_ensure(w, sizeof(Totals), 8, "Totals");
            std::vector<Position> p(10000);
            std::vector<Velocity> v(10000);
            std::vector<Health> h(10000);
            std::vector<Score> s(10000);
            // Starting state: x = i, y = i mod 17, velocity x = i mod 5 and Health i mod 1009.
            // Score stays zero from the vector's value-initialization.
            for (u32 i = 0; i < 10000; ++i) {
                p[i] = {(f32)i, (f32)(i % 17), 0};
                v[i] = {(f32)(i % 5), 1, 0};
                h[i] = {(i32)(i % 1009)};
            }
            EcsSpawnColumn cols[] = {{g_soak.pos, p.data(), 0, nullptr, nullptr},
                                     {g_soak.vel, v.data(), 0, nullptr, nullptr},
                                     {g_soak.health, h.data(), 0, nullptr, nullptr},
                                     {g_soak.score, s.data(), 0, nullptr, nullptr}};
            // A single spawn of 10000 rows with four columns, so all of them start in one table.
            EcsSpawnDesc d = {0, 10000, cols, 4};
            ecs_spawn(w, &d);
            for (const SoakSystem& s : kSoakSystems) ecs_system_register(w, s.body, s.terms, s.count, s.mode, 0, s.name);
        }
        for (u32 frame = 0; frame < 100; ++frame) {
            ecs_test_barrier();
            if (lane == 0)
                for (u32 i = 0; i < KX_ARRAY_COUNT(kSoakSystems); ++i) ecs_system_enqueue(w, i);
            // Lane 0 queues every system each frame, and every lane joins the flush with dt 0.25.
            ecs_flush_dt(w, 0.25f);
        }
        // After the last flush, lane 0 copies the totals and reads every entity with Score into
        // the map. The map orders by entity id, so two runs compare row by row.
        if (lane == 0) {
            *totals = *(Totals*)ecs_resource_get(w, g_soak.totals);
            const EcsTerm all[] = {ECS_TERM(Score, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
            EcsQuery q;
            ecs_query_init(&q, w, all, 1);
            EcsIter it;
            ecs_iter_init(&it, &q);
            while (ecs_iter_next(&it))
                for (u32 i = 0; i < it.count; ++i) {
                    EcsEntity e = it.entities[i];
                    SoakRow r;
                    // Zeroes the whole row, padding included, so operator== can compare bytes.
                    memset(&r, 0, sizeof r);
                    r.p = *(Position*)ecs_get(w, e, g_soak.pos);
                    r.v = *(Velocity*)ecs_get(w, e, g_soak.vel);
                    r.h = *(Health*)ecs_get(w, e, g_soak.health);
                    r.s = *(Score*)ecs_get(w, e, g_soak.score);
                    r.tagged = ecs_has(w, e, g_soak.tag);
                    out[e] = r;
                }
        }
    }, flush_serial_ns);
    return out;
}

}  // namespace

TEST(EcsFlush, SoakOnEightLanesEqualsOneLane) {
    // The one-lane run is the reference the eight-lane runs must match exactly.
    Totals one = {};
    std::map<EcsEntity, SoakRow> a = soak_run(1, &one);
    EXPECT_EQ(one.frame, 100u);
    EXPECT_EQ(one.spawned, 50u);
    EXPECT_LT(a.size(), 10050u);  // some were culled
    // Spread over the lanes, and run as one task after the first flush.
    for (u64 serial_ns : {u64(1), ~u64(0)}) {
        Totals eight = {};
        std::map<EcsEntity, SoakRow> b = soak_run(8, &eight, serial_ns);
        EXPECT_EQ(one.health_sum, eight.health_sum) << serial_ns;
        EXPECT_EQ(one.spawned, eight.spawned) << serial_ns;
        ASSERT_EQ(a.size(), b.size()) << serial_ns;
        size_t tagged = 0;
        for (auto& [e, row] : a) {
            ASSERT_TRUE(b.count(e)) << e;
            // Byte equality per entity requires the same floats from the same order of operations,
            // not merely close values.
            ASSERT_TRUE(row == b[e]) << "entity " << e << ", flush_serial_ns " << serial_ns;
            tagged += row.tagged;
        }
        // At least one tagged entity shows that the tagger's structural changes took effect.
        EXPECT_GT(tagged, 0u);
    }
}

// With the threshold at its maximum, every flush after the first measured one runs as one task.
// The test inspects the second flush: a's tasks, then b, then c, all on one thread.
TEST(EcsFlush, LittleWorkRunsAsOneTaskInHandleOrder) {
    for (u32 lanes : {2u, 4u, 8u}) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                EcsComponentId pos = ECS_COMPONENT_REGISTER(w, Position);
                std::vector<Position> p(10);
                EcsSpawnColumn col = {pos, p.data(), 0, nullptr, nullptr};
                EcsSpawnDesc d = {0, 10, &col, 1};
                ecs_spawn(w, &d);
                ecs_system_register(w, body_a, kWritePos, 1, ECS_MODE_WIDE, 0, "a");
                ecs_system_register(w, body_b, kReadPos, 1, ECS_MODE_SINGLE, 0, "b");
                ecs_system_register(w, body_c, kWritePos, 1, ECS_MODE_CLAIMED, 0, "c");
            }
            for (u32 frame = 0; frame < 2; ++frame) {
                ecs_test_barrier();
                // Barriers on both sides of the clear: no lane is still recording from the last
                // flush, and none has started the next.
                if (lane == 0) g_calls.clear();
                ecs_test_barrier();
                ecs_flush_dt(w, 0);
            }
            if (lane != 0) return;
            // The second flush was measured small: one thread ran every task in handle order. The
            // wide system ran on its own slices, or as one task over every row once it was found
            // small (as it is unless the machine stalled its first run); the claimed system's first
            // task took every row.
            EXPECT_NE(current(w)->cost_ns, 0u);
            std::vector<Call> a = calls_of("a");
            ASSERT_TRUE(a.size() == 1 || a.size() == lanes) << a.size() << " tasks of a on " << lanes << " lanes";
            ASSERT_EQ(g_calls.size(), a.size() + 2) << lanes << " lanes";
            for (u32 k = 0; k < a.size(); ++k) {
                // lane_range's result is read as the first row in the low 32 bits and the end row
                // in the high 32 bits, so the count is their difference.
                u64 range = lane_range(k, (u32)a.size(), 10);
                EXPECT_EQ(g_calls[k].system, "a");
                EXPECT_EQ(g_calls[k].task, k);
                EXPECT_EQ(g_calls[k].first_row, (u32)range);
                EXPECT_EQ(g_calls[k].count, (u32)(range >> 32) - (u32)range);
            }
            EXPECT_EQ(g_calls[a.size()].system, "b");
            EXPECT_EQ(g_calls[a.size()].count, 10u);
            EXPECT_EQ(g_calls[a.size() + 1].system, "c");
            EXPECT_EQ(g_calls[a.size() + 1].task, 0u);
            EXPECT_EQ(g_calls[a.size() + 1].count, 10u);
            // Every recorded call ran on the same thread as the first one.
            for (const Call& c : g_calls) EXPECT_EQ(c.thread, g_calls[0].thread) << c.system << " task " << c.task;
        }, ~u64(0));
    }
}

// Busy-waits 200 microseconds, so each call of the system costs time the flush can measure.
void spin_body(EcsIter*) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
}

namespace {

std::atomic<bool> g_body_ran{false};
void flag_body(EcsIter*) { g_body_ran.store(true); }

}  // namespace

// A small system takes one task while a large one keeps a task per lane, and the small one, reading
// what the large one writes, waits for every task of it.
TEST(EcsFlush, ASmallSystemTakesOneTaskAndALargeOneATaskPerLane) {
    // spin writes Position wide over 16 rows and b reads it wide. Once b is measured small it gets
    // one task, which must cover all 16 rows and wait for every spin task.
    for (u32 lanes : {2u, 4u}) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                EcsComponentId pos = ECS_COMPONENT_REGISTER(w, Position);
                for (u32 i = 0; i < 16; ++i) ecs_add(w, ecs_entity_new(w), pos);
                ecs_system_register(w, spin_body, kWritePos, 1, ECS_MODE_WIDE, 0, "spin");
                ecs_system_register(w, body_b, kReadPos, 1, ECS_MODE_WIDE, 0, "b");
            }
            // Until b runs as one task (at most 40 frames): a run the machine stalled (b's four
            // tasks meet at one lock) measures b large, and it takes one task again only once a
            // later run measures it small.
            static std::atomic<bool> narrowed;
            narrowed = false;
            for (u32 frame = 0; frame < 40 && !narrowed.load(); ++frame) {
                ecs_test_barrier();
                if (lane == 0) g_calls.clear();
                ecs_test_barrier();
                ecs_flush_dt(w, 0);
                // Frame 0 is ignored: b is expected to narrow only after a measured run.
                if (lane == 0 && frame >= 1 && calls_of("b").size() == 1) narrowed = true;
                ecs_test_barrier();
            }
            if (lane != 0) return;
            std::vector<Call> b = calls_of("b");
            ASSERT_EQ(b.size(), 1u) << lanes << " lanes";
            EXPECT_EQ(b[0].first_row, 0u);
            EXPECT_EQ(b[0].count, 16u);
            // spin keeps one task per lane, while b has one task whose handle, lanes, waits for
            // every spin task.
            EXPECT_EQ(current(w)->task_counts[0], lanes);
            EXPECT_EQ(current(w)->task_counts[1], 1u);
            EXPECT_EQ(deps_of(w, lanes), range_desc(0, lanes));
        });
    }
}

// The main lane does not wait for the others to arrive before it runs the flush's work: here a lane
// enters the flush only once the main lane's system has run.
TEST(EcsFlush, TheMainLaneStartsAFlushWithoutWaitingForTheOthers) {
    for (u32 lanes : {2u, 4u}) {
        g_body_ran = false;
        std::atomic<u32> late{0};
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Position));
                ecs_system_register(w, flag_body, kReadPos, 1, ECS_MODE_SINGLE, 0, "flag");
            }
            ecs_test_barrier();
            // The last lane holds back, for up to 10 seconds, until flag_body has run. Since this
            // lane has not entered the flush yet, a run shows the main lane started without it.
            if (lane == lanes - 1) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!g_body_ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                if (g_body_ran.load()) late.store(1);
            }
            ecs_flush_dt(w, 0);
        });
        EXPECT_EQ(late.load(), 1u) << lanes << " lanes";
    }
}

// Flushes with nothing to run, with little work and with work for every lane follow each other in
// any order without a lane taking one flush's plan for another's.
TEST(EcsFlush, FlushesOfEveryPlanFollowEachOther) {
    // The second field of EcsFlushParams is the step count, frame % 3. That gives 100 flushes each
    // of 0, 1 and 2 steps; with one row, count adds 1 per step, so 0 + 100 + 200 = 300.
    for (u32 lanes : kLaneCounts) {
        g_many_calls_plain = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Position));
                ecs_system_register(w, count_body, kReadPos, 1, ECS_MODE_WIDE, 0, "count");
            }
            ecs_test_barrier();
            for (u32 frame = 0; frame < 300; ++frame) {
                EcsFlushParams p = {0.0f, (i32)(frame % 3)};
                ecs_flush(w, &p);
            }
        }, 0);
        // 200 flushes of one or two steps; the wide system's row goes to one task per step.
        EXPECT_EQ(g_many_calls_plain.load(), 300u) << lanes << " lanes";
    }
}

namespace {

// Incremented by every lane but lane 0 just before it flushes, so the body knows when those lanes
// have reached the flush.
std::atomic<u32> g_lanes_at_flush{0};
u32 g_spawn_waits_for = 0;
u32 g_spawn_frame = 0;
EcsComponentId g_spawn_pos = 0;

// Spawns a block of 64 once every other lane is at its flush (and a moment more, so that they are
// well inside it), on frames after the first.
void late_spawn_body(EcsIter* it) {
    // The first flush returns at once; it is the one measured as tasks.
    if (g_spawn_frame++ == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits, for up to 10 seconds, until all other lanes have counted themselves in at their
    // flush, then 2 ms more.
    while (g_lanes_at_flush.load() < g_spawn_waits_for && std::chrono::steady_clock::now() < deadline) {
    }
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < settle) {
    }
    static Position p[64];  // read when the block is applied, after the body
    for (u32 i = 0; i < 64; ++i) p[i] = {(f32)i, 1, 2};
    EcsSpawnColumn col = {g_spawn_pos, p, 0, nullptr, nullptr};
    EcsSpawnDesc d = {0, 64, &col, 1};
    ecs_spawn(it->world, &d);
}

}  // namespace

// A flush run on the main lane alone (little work) whose system spawns a block after the other
// lanes have passed the start of the flush: the block is placed and every row of it filled.
TEST(EcsFlush, ABlockSpawnedInALittleFlushIsAppliedWhileTheOtherLanesWait) {
    // Two flushes on every lane. The second, run by the main lane alone, spawns 64 rows while the
    // other lanes are already inside the flush; the world must then hold 65 Position rows, 64 of
    // them filled.
    for (u32 lanes : {2u, 4u}) {
        g_lanes_at_flush = 0;
        g_spawn_waits_for = lanes - 1;
        g_spawn_frame = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                g_spawn_pos = ECS_COMPONENT_REGISTER(w, Position);
                ecs_add(w, ecs_entity_new(w), g_spawn_pos);
                ecs_system_register(w, late_spawn_body, kReadPos, 1, ECS_MODE_SINGLE, 0, "late spawn");
            }
            for (u32 frame = 0; frame < 2; ++frame) {
                ecs_test_barrier();
                if (lane != 0) g_lanes_at_flush.fetch_add(1);
                ecs_flush_dt(w, 0);
            }
            if (lane != 0) return;
            // One entity from setup plus the block of 64.
            ASSERT_EQ(ecs_component_count(w, g_spawn_pos), 65u) << lanes << " lanes";
            const EcsTerm all[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
            EcsQuery q;
            ecs_query_init(&q, w, all, 1);
            EcsIter it;
            ecs_iter_init(&it, &q);
            u32 filled = 0;
            while (ecs_iter_next(&it)) {
                const Position* p = (const Position*)ecs_iter_column(&it, 0);
                // Rows of the block are the ones with y = 1 and z = 2, as late_spawn_body set
                // them.
                for (u32 i = 0; i < it.count; ++i) filled += p[i].y == 1 && p[i].z == 2;
            }
            EXPECT_EQ(filled, 64u) << lanes << " lanes";
        }, ~u64(0));
    }
}

// The measure that decides: the time every task took, whichever lane ran it.
TEST(EcsFlush, AFlushMeasuresTheTimeOfAllItsTasks) {
    // The spin system is a shared writer over one row, so only task 0 has a row and spins for 200
    // µs. cost_ns must include that task's time whichever lane ran it.
    ecs_test_lanes(2, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Position));
            ecs_system_register(w, spin_body, kWritePos, 1, ECS_MODE_WIDE, 1, "spin");
        }
        ecs_test_barrier();
        ecs_flush_dt(w, 0);
        if (lane == 0) {
            EXPECT_GE(current(w)->cost_ns, 200000u);  // one row: task 0 only
        }
    });
}

namespace {

// Two wide systems over one table: `follower` reads Position and writes Velocity; `leader`, queued
// after it, reads Velocity and writes Position, so task k of leader waits only for task k of
// follower. In the first flush follower's task 1 holds on until leader's task 0 has written
// Position, so follower's last task finishes after that write.
const EcsTerm kFollowerTerms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                  ECS_TERM(Velocity, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED)};
const EcsTerm kLeaderTerms[] = {ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                ECS_TERM(Position, ECS_ACCESS_WRITE, ECS_TERM_REQUIRED)};
// Number of the current flush, set by lane 0 between the two flushes.
std::atomic<u32> g_frame{0};
std::atomic<bool> g_leader_wrote{false};
std::atomic<u32> g_follower_saw_change{0};

// On the first flush its task 1 spins until leader's task 0 has written. That can happen only
// because leader's task 0 waits just for follower's task 0. On the second flush, each slice that
// ecs_iter_changed reports as changed counts once.
void follower(EcsIter* it) {
    if (g_frame.load() == 0 && it->task_index == 1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!g_leader_wrote.load() && std::chrono::steady_clock::now() < deadline) {
        }
    }
    if (g_frame.load() == 1 && ecs_iter_changed(it)) g_follower_saw_change.fetch_add(1);
}

// Adds 1 to x on every row of its slice and marks Position changed when the slice had rows. Task 0
// raises g_leader_wrote on the first flush, releasing follower's task 1.
void leader(EcsIter* it) {
    void* columns[2];
    ecs_iter_columns(it, kLeaderTerms, 2, columns);
    Position* p = (Position*)columns[1];
    u32 flags[2] = {0, 0};
    for (u32 i = 0; i < it->count; ++i) p[i].x += 1.0f, flags[1] = 1;
    ecs_iter_mark_changed(it, kLeaderTerms, 2, flags);
    if (g_frame.load() == 0 && it->task_index == 0) g_leader_wrote.store(true);
}

}  // namespace

TEST(EcsFlush, AWideSystemSeesWritesMadeAfterItsSliceByALaterSystem) {
    for (u32 lanes : kLaneCounts) {
        // Reset per lane count, since the bodies read these globals across both flushes.
        g_frame = 0;
        g_leader_wrote = false;
        g_follower_saw_change = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                EcsComponentId pos = ECS_COMPONENT_REGISTER(w, Position);
                EcsComponentId vel = ECS_COMPONENT_REGISTER(w, Velocity);
                for (u32 i = 0; i < 16; ++i) {
                    EcsEntity e = ecs_entity_new(w);
                    ecs_add(w, e, pos);
                    ecs_add(w, e, vel);
                }
                ecs_system_register(w, follower, kFollowerTerms, 2, ECS_MODE_WIDE, 0, "follower");
                ecs_system_register(w, leader, kLeaderTerms, 2, ECS_MODE_WIDE, 0, "leader");
            }
            ecs_test_barrier();
            ecs_flush_dt(w, 0);
            // Lane 0 switches to the second flush, and the barrier makes every lane see it before
            // flushing.
            if (lane == 0) g_frame = 1;
            ecs_test_barrier();
            ecs_flush_dt(w, 0);
        }, 1);  // both systems keep a task per lane, however long their first run took
        // Position changed after the follower read it, so every one of its slices sees the change.
        EXPECT_EQ(g_follower_saw_change.load(), lanes) << lanes << " lanes";
    }
}

namespace {

// Enough distinct bodies that a world on 2 or more lanes must grow the task queue it was made with.
enum { kManySystems = 130 };
std::atomic<u32> g_many_calls{0};
template <int N>
void many_body(EcsIter*) {
    g_many_calls.fetch_add(1);
}
template <int... N>
constexpr std::array<EcsSystemFn, sizeof...(N)> many_bodies(std::integer_sequence<int, N...>) {
    return {many_body<N>...};
}
// Builds the 130 instantiations many_body<0> to many_body<129> from an integer sequence at compile
// time.
const std::array<EcsSystemFn, kManySystems> kManyBodies = many_bodies(std::make_integer_sequence<int, kManySystems>{});

}  // namespace

// Nothing is queued, so each flush runs all 130 single-task systems: two flushes give 260 calls on
// every lane count.
TEST(EcsFlush, EveryLaneRunsTasksWhenTheFlushGrowsTheTaskQueue) {
    for (u32 lanes : kLaneCounts) {
        g_many_calls = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Health));
                static const EcsTerm terms[] = {ECS_TERM(Health, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
                for (EcsSystemFn body : kManyBodies) ecs_system_register(w, body, terms, 1, ECS_MODE_SINGLE, 0, "many");
            }
            ecs_test_barrier();
            for (u32 frame = 0; frame < 2; ++frame) ecs_flush_dt(w, 0);
        });
        EXPECT_EQ(g_many_calls.load(), 2u * kManySystems) << lanes << " lanes";
    }
}

namespace {

std::atomic<u32> g_alone_runs{0};
void alone_count_body(EcsIter*) { g_alone_runs.fetch_add(1); }

}  // namespace

// A flush the main lane runs alone (little work) ends without a crossing the main lane waits at:
// here the main lane leaves such a flush before the last lane has even entered it. The next flush
// starts only once that lane has left the first one, the other lanes do not take the finished
// flush for their next one, and every lane leaves each flush with its work done.
TEST(EcsFlush, TheMainLaneLeavesAFlushItRanAloneWithoutWaitingForTheOthers) {
    for (u32 lanes : {2u, 4u}) {
        g_alone_runs = 0;
        std::atomic<u32> main_left{0}, late_saw_main_left{0}, left_before_work{0};
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                ecs_add(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Position));
                ecs_system_register(w, alone_count_body, kReadPos, 1, ECS_MODE_SINGLE, 0, "alone");
            }
            ecs_test_barrier();
            ecs_flush_dt(w, 0);  // measured as tasks; every later flush is little work
            ecs_test_barrier();
            for (u32 frame = 1; frame <= 3; ++frame) {
                // On frame 1 the last lane waits, for up to 10 seconds, until lane 0 has left that
                // flush, proving lane 0 did not wait for it.
                if (frame == 1 && lane == lanes - 1) {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!main_left.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                    if (main_left.load()) late_saw_main_left.store(1);
                }
                ecs_flush_dt(w, 0);
                // Counts any lane that returns from the flush of frame f before seeing f + 1 runs,
                // the first flush included.
                if (g_alone_runs.load() < frame + 1) left_before_work.fetch_add(1);
                if (frame == 1 && lane == 0) main_left.store(1);
            }
        }, ~u64(0));
        EXPECT_EQ(late_saw_main_left.load(), 1u) << lanes << " lanes";
        EXPECT_EQ(left_before_work.load(), 0u) << lanes << " lanes";
        // Four runs: the first flush plus three later ones.
        EXPECT_EQ(g_alone_runs.load(), 4u) << lanes << " lanes";
    }
}

// One world flushed in turn by teams of four, two, one and four lanes (the lanes left out of a
// team fall behind in the count of flushes), with flushes of every plan: no lane takes another
// team's flush for its own, and each flush runs its system once per step.
TEST(EcsFlush, TeamsOfDifferentSizesFlushOneWorldInTurn) {
    for (u64 serial_ns : {~u64(0), u64(1)}) {
        g_many_calls_plain = 0;
        EcsWorld* world = nullptr;
        u32 expected = 0;
        for (u32 lanes : {4u, 2u, 1u, 4u}) {
            // The world is created once, by lane 0 of the first team, with the serial threshold
            // under test; later teams reuse it.
            lane_test_run(lanes, 0, [&](u32 lane) {
                if (lane == 0 && !world) {
                    world = ecs_test_world(0, 0, serial_ns);
                    ecs_add(world, ecs_entity_new(world), ECS_COMPONENT_REGISTER(world, Position));
                    ecs_system_register(world, count_body, kReadPos, 1, ECS_MODE_WIDE, 0, "count");
                }
                // Team barrier, so no lane of the first team flushes before the world exists.
                lane_barrier_all(tctx_get());
                for (u32 frame = 0; frame < 30; ++frame) {
                    // Ten flushes each of 0, 1 and 2 steps give 0 + 10 + 20 = 30 rows counted per
                    // team.
                    EcsFlushParams p = {0.0f, (i32)(frame % 3)};
                    ecs_flush(world, &p);
                }
            });
            expected += 30;  // 30 steps a team, one row each
            EXPECT_EQ(g_many_calls_plain.load(), expected) << lanes << " lanes, serial below " << serial_ns << " ns";
        }
    }
}
