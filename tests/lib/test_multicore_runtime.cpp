/*
 * Tests a task queue run by several lanes: tasks are added with dependency handles, and every lane
 * taking part calls mcr_queue_run or mcr_queue_drain to carry them out. Each test repeats over
 * every count in kLaneCounts through lane_test_run, and the tasks record in shared atomics how
 * often and in what global order they ran. The checks cover an empty queue, chains, a diamond,
 * random graphs from many adders, reuse across rounds, narrow and wide lane scopes, growth in
 * mcr_queue_create_ex, and the fatal asserts on overflows and cycles. Queue storage comes from a
 * per-test arena, so nothing is freed separately.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "lane_test_harness.h"
#include "lib/multicore_runtime.h"

namespace {

// A queue over its own arena, made once per test.
struct QueueFixture {
    // Holds all queue storage; the destructor drops it in one call, so the queue is never freed on
    // its own.
    Arena* arena;
    Allocator alloc;
    MCRTaskQueue queue;
    explicit QueueFixture(u32 capacity) {
        arena = arena_create(KX_MB(256), KX_KB(64));
        allocator_from_arena(&alloc, arena);
        mcr_queue_create(&queue, &alloc, capacity);
    }
    ~QueueFixture() { arena_destroy(arena); }
};

// Each task writes its position in the order of execution.
struct OrderLog {
    // Shared counter; each task takes the next value as its place in the run order.
    std::atomic<u32> next{0};
    // position and runs are indexed by task and start at zero.
    std::vector<std::atomic<u32>> position;
    std::vector<std::atomic<u32>> runs;
    explicit OrderLog(u32 n) : position(n), runs(n) {}
};

struct OrderTask {
    OrderLog* log;
    u32 index;
};

static void order_task(void* user) {
    OrderTask* t = (OrderTask*)user;
    t->log->runs[t->index].fetch_add(1);
    t->log->position[t->index].store(t->log->next.fetch_add(1));
}

TEST(MultiCoreRuntime, EmptyQueueReturnsOnEveryLane) {
    for (u32 lanes : kLaneCounts) {
        QueueFixture f(4);
        std::atomic<u32> returned{0};
        lane_test_run(lanes, 0, [&](u32) {
            // Must return on every lane even with nothing to run; the count shows that no lane was
            // left waiting.
            mcr_queue_run(&f.queue);
            returned.fetch_add(1);
        });
        EXPECT_EQ(returned.load(), lanes);
    }
}

TEST(MultiCoreRuntime, ChainRunsInOrder) {
    for (u32 lanes : kLaneCounts) {
        const u32 n = 1000;
        QueueFixture f(n);
        OrderLog log(n);
        std::vector<OrderTask> tasks(n);
        lane_test_run(lanes, 0, [&](u32 lane) {
            if (lane == 0) {
                for (u32 i = 0; i < n; ++i) {
                    tasks[i] = {&log, i};
                    // Task i depends on task i - 1; for i = 0 the dependency count is 0, so the
                    // wrapped value names no dependency.
                    MCRTaskHandle dep = (MCRTaskHandle)(i - 1);
                    // Handles come back in add order starting at 0, so each add must return i.
                    EXPECT_EQ(mcr_queue_add_task(&f.queue, order_task, &tasks[i], &dep, i ? 1 : 0), i);
                }
            }
            // Every lane, lane 0 included, enters the run right after lane 0's adds, with no other
            // synchronization in the test.
            mcr_queue_run(&f.queue);
        });
        for (u32 i = 0; i < n; ++i) {
            ASSERT_EQ(log.runs[i].load(), 1u) << lanes << " lanes, task " << i;
            // A strict chain allows only one order, so each position must equal the index.
            ASSERT_EQ(log.position[i].load(), i) << lanes << " lanes, task " << i;
        }
    }
}

// The run without barriers: lane 0 builds and publishes, the others enter only once it is
// published and may come late; after a barrier of the caller's own, lane 0 clears the queue for
// the next round. Every round's chain runs in order, once.
TEST(MultiCoreRuntime, DrainRunsAPublishedGraphAndResetClearsItForTheNext) {
    for (u32 lanes : kLaneCounts) {
        const u32 n = 200, rounds = 20;
        QueueFixture f(n);
        std::vector<OrderLog*> logs;
        // OrderLog holds a std::atomic, which cannot be moved, so the logs are kept by pointer.
        for (u32 r = 0; r < rounds; ++r) logs.push_back(new OrderLog(n));
        std::vector<OrderTask> tasks(n);
        std::atomic<u32> published{0};
        lane_test_run(lanes, 0, [&](u32 lane) {
            for (u32 r = 0; r < rounds; ++r) {
                if (lane == 0) {
                    // Reached only after the previous round's barrier, so no lane is still
                    // draining the old tasks.
                    mcr_queue_reset(&f.queue);
                    for (u32 i = 0; i < n; ++i) {
                        tasks[i] = {logs[r], i};
                        MCRTaskHandle dep = (MCRTaskHandle)(i - 1);
                        mcr_queue_add_task(&f.queue, order_task, &tasks[i], &dep, i ? 1 : 0);
                    }
                    // Set only after all n adds, so a lane that sees r + 1 drains a complete
                    // graph.
                    published.store(r + 1);
                } else {
                    while (published.load() != r + 1) std::this_thread::yield();
                }
                mcr_queue_drain(&f.queue);
                // Keeps lane 0 from resetting the queue and rewriting tasks while another lane is
                // still draining.
                lane_barrier_all_current();
            }
        });
        for (u32 r = 0; r < rounds; ++r) {
            for (u32 i = 0; i < n; ++i) {
                ASSERT_EQ(logs[r]->runs[i].load(), 1u) << lanes << " lanes, round " << r << ", task " << i;
                ASSERT_EQ(logs[r]->position[i].load(), i) << lanes << " lanes, round " << r << ", task " << i;
            }
            delete logs[r];
        }
    }
}

TEST(MultiCoreRuntime, DiamondRunsItsJoinOnceAndLast) {
    for (u32 lanes : kLaneCounts) {
        for (u32 round = 0; round < 50; ++round) {
            QueueFixture f(4);
            OrderLog log(4);
            // Rebuilt for each of 50 rounds per lane count, to give scheduling races many chances.
            OrderTask tasks[4] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}};
            lane_test_run(lanes, 0, [&](u32 lane) {
                if (lane == 0) {
                    MCRTaskHandle a = mcr_queue_add_task(&f.queue, order_task, &tasks[0], nullptr, 0);
                    MCRTaskHandle b = mcr_queue_add_task(&f.queue, order_task, &tasks[1], &a, 1);
                    MCRTaskHandle c = mcr_queue_add_task(&f.queue, order_task, &tasks[2], &a, 1);
                    MCRTaskHandle bc[2] = {b, c};
                    // The join waits on both b and c, which both wait on a, so positions 1 and 2
                    // may come in either order.
                    mcr_queue_add_task(&f.queue, order_task, &tasks[3], bc, 2);
                }
                mcr_queue_run(&f.queue);
            });
            for (u32 i = 0; i < 4; ++i) ASSERT_EQ(log.runs[i].load(), 1u);
            ASSERT_EQ(log.position[0].load(), 0u);
            ASSERT_EQ(log.position[3].load(), 3u) << lanes << " lanes";
        }
    }
}

// Random graphs added from every lane at once, run twice on the same queue.
struct GraphTask {
    std::atomic<u32>* clock;
    // One past the clock value at completion, so 0 means the task never ran.
    std::atomic<u32> finished_at;
    std::atomic<u32> runs;
    // Handles this task was given as dependencies, kept for the order check.
    std::vector<u32> deps;
};

static void graph_task(void* user) {
    GraphTask* t = (GraphTask*)user;
    t->runs.fetch_add(1);
    t->finished_at.store(t->clock->fetch_add(1) + 1);
}

TEST(MultiCoreRuntime, RandomGraphsFromManyAddersRunEveryTaskAfterItsDependencies) {
    for (u32 lanes : kLaneCounts) {
        const u32 per_lane = 300;
        // Capacity equals the total number of adds across all lanes.
        const u32 n = per_lane * lanes;
        QueueFixture f(n);
        std::atomic<u32> clock{0};
        std::vector<GraphTask> tasks(n);
        for (u32 round = 0; round < 2; ++round) {
            for (GraphTask& t : tasks) {
                t.clock = &clock;
                // Reset every round because the same tasks run again; the clock keeps counting,
                // which leaves the order comparison unchanged.
                t.finished_at = 0;
                t.runs = 0;
                t.deps.clear();
            }
            lane_test_run(lanes, 0, [&](u32 lane) {
                // Each lane builds its own chain-rich subgraph; handles depend on the order of adds.
                std::mt19937 rng(lane * 7919 + round);
                std::vector<MCRTaskHandle> mine;
                for (u32 i = 0; i < per_lane; ++i) {
                    GraphTask* t = &tasks[lane * per_lane + i];
                    MCRTaskHandle deps[4];
                    // 0 to 4 dependencies, and none for a lane's first task, since there is
                    // nothing yet to depend on.
                    u32 k = mine.empty() ? 0 : rng() % 5;
                    if (k > 4) k = 4;
                    // Dependencies come only from this lane's earlier handles, so each one already
                    // exists and the graph has no cycle.
                    for (u32 d = 0; d < k; ++d) deps[d] = mine[rng() % mine.size()];
                    for (u32 d = 0; d < k; ++d) t->deps.push_back(deps[d]);
                    // The returned handle is the global add order, which interleaves across lanes.
                    mine.push_back(mcr_queue_add_task(&f.queue, graph_task, t, deps, k));
                }
                mcr_queue_run(&f.queue);
                lane_barrier_all_current();  // the queue is reusable once slot 0 has returned
            });
            // Handles are global add order; map each back to its task through the user pointers.
            for (u32 i = 0; i < n; ++i) {
                // Round 1 adds into the same queue without a reset, and these indices still cover
                // its tasks, so handles start again at 0 after a completed run.
                GraphTask* t = (GraphTask*)f.queue.tasks[i].user;
                ASSERT_EQ(t->runs.load(), 1u) << lanes << " lanes, round " << round;
                for (u32 d : t->deps) {
                    GraphTask* dep = (GraphTask*)f.queue.tasks[d].user;
                    // Every dependency finished strictly before the task that named it.
                    ASSERT_LT(dep->finished_at.load(), t->finished_at.load());
                }
            }
        }
    }
}

struct WideQueueJob {
    MCRTaskQueue* queue;
    OrderTask* tasks;
};

static void wide_queue_job(void* user) {
    WideQueueJob* job = (WideQueueJob*)user;
    // Only lane 0 of the wide run adds tasks 32 to 63; every lane then runs the queue.
    if (tctx_get()->lane == 0)
        for (u32 i = 32; i < 64; ++i) mcr_queue_add_task(job->queue, order_task, &job->tasks[i], nullptr, 0);
    mcr_queue_run(job->queue);
}

TEST(MultiCoreRuntime, RunsInsideANarrowScopeAndAWideRun) {
    QueueFixture f(64);
    OrderLog log(64);
    std::vector<OrderTask> tasks(64);
    for (u32 i = 0; i < 64; ++i) tasks[i] = {&log, i};
    WideQueueJob job = {&f.queue, tasks.data()};
    // Four lanes in all; only those for which lane_scope_begin(2) returns true take part in the
    // first, narrow run.
    lane_test_run(4, 2, [&](u32 lane) {
        if (lane_scope_begin(2)) {
            if (lane == 0)
                for (u32 i = 0; i < 32; ++i) mcr_queue_add_task(&f.queue, order_task, &tasks[i], nullptr, 0);
            // Runs the first 32 tasks with just the lanes of the narrow scope.
            mcr_queue_run(&f.queue);
            lane_scope_end();
        }
        // Every lane then runs the same queue again, now with tasks 32 to 63.
        lane_scope_run(wide_queue_job, &job);
    });
    for (u32 i = 0; i < 64; ++i) EXPECT_EQ(log.runs[i].load(), 1u) << "task " << i;
}

TEST(MultiCoreRuntime, CreateExGrowsAndNeverShrinks) {
    Arena* arena = arena_create(KX_MB(16), KX_KB(64));
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    MCRTaskQueue q;
    mcr_queue_create(&q, &alloc, 10);
    EXPECT_EQ(q.capacity, 10u);
    // 320 is 10 times 32, and a capacity of 2 gives 64 edges in the death test below, so the
    // default is 32 edges per task.
    EXPECT_EQ(q.edge_capacity, 320u);
    LaneBarrier* barrier = q.barrier;
    // Sizes smaller than the current ones change nothing.
    mcr_queue_create_ex(&q, &alloc, 5, 100);
    EXPECT_EQ(q.capacity, 10u);
    EXPECT_EQ(q.edge_capacity, 320u);
    // Larger sizes grow both capacities to the given values, while the barrier object stays the
    // same.
    mcr_queue_create_ex(&q, &alloc, 20, 1000);
    EXPECT_EQ(q.capacity, 20u);
    EXPECT_EQ(q.edge_capacity, 1000u);
    EXPECT_EQ(q.barrier, barrier);
    EXPECT_EQ((uintptr_t)q.control % 64, 0u);
    EXPECT_EQ((uintptr_t)q.lane_done % 64, 0u);
    arena_destroy(arena);
}

TEST(MultiCoreRuntimeDeathTest, CapacityOverrunsAreFatal) {
    // Task 0 exists, so the 65 dependencies on handle 0 are valid handles but exceed the 64 edges
    // of a capacity-2 queue.
    EXPECT_DEATH(
        {
            QueueFixture f(2);
            MCRTaskHandle deps[65] = {};
            mcr_queue_add_task(&f.queue, order_task, nullptr, nullptr, 0);
            mcr_queue_add_task(&f.queue, order_task, nullptr, deps, 65);
        },
        "assert triggered: MCRTaskQueue edge overflow: 65 edges \\(capacity 64\\); size the queue with "
        "mcr_queue_create_ex");
    // The third add needs task id 2 in a queue of capacity 2.
    EXPECT_DEATH(
        {
            QueueFixture f(2);
            for (u32 i = 0; i < 3; ++i) mcr_queue_add_task(&f.queue, order_task, nullptr, nullptr, 0);
        },
        "assert triggered: MCRTaskQueue tasks overflow: task_id=2 >= 2");
    // A dependency handle at or past capacity is fatal even though no task has used it yet.
    EXPECT_DEATH(
        {
            QueueFixture f(2);
            MCRTaskHandle dep = 5;
            mcr_queue_add_task(&f.queue, order_task, nullptr, &dep, 1);
        },
        "assert triggered: MCRTaskQueue dependency handle 5 >= capacity 2");
    // The capacity allows 65537 tasks, but handles are u16, so task id 65536 is the first that
    // cannot be named.
    EXPECT_DEATH(
        {
            QueueFixture f(65537);
            for (u32 i = 0; i < 65537; ++i) mcr_queue_add_task(&f.queue, order_task, nullptr, nullptr, 0);
        },
        "assert triggered: MCRTaskHandle overflow: task_id=65536 exceeds u16 max");
}

#if defined(KX_CHECKS)
// Handles not added yet can be named as dependencies, which is how a cycle gets in.
TEST(MultiCoreRuntimeDeathTest, ChecksFindADependencyCycle) {
    // Tasks 0 and 1 have no dependencies while tasks 2 and 3 name each other, so the check reaches
    // only 2 of the 4 tasks.
    EXPECT_DEATH(
        {
            QueueFixture f(4);
            MCRTaskHandle two = 2;
            MCRTaskHandle three = 3;
            mcr_queue_add_task(&f.queue, order_task, nullptr, nullptr, 0);
            mcr_queue_add_task(&f.queue, order_task, nullptr, nullptr, 0);
            mcr_queue_add_task(&f.queue, order_task, nullptr, &three, 1);
            mcr_queue_add_task(&f.queue, order_task, nullptr, &two, 1);
            mcr_queue_run(&f.queue);
        },
        "assert triggered: mcr dependency graph unreachable tasks: visited=2 expected=4 \\(dep cycle\\?\\)");
}
#endif

}  // namespace
