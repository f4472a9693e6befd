/*
 * Tests the lane runtime that lane_test_run starts. Lanes split work with lane_range, LaneBlocks
 * and LaneClaim, meet at barriers, narrow or widen their count with scopes, and are watched by a
 * watchdog that names a lane missing from a barrier. lane_test_run(lanes, workers, body) calls
 * body with each lane's index, and workers become extra slots in wide runs. Each lane reads its
 * own state through tctx_get(). Claim and block passes start at 1. The watchdog settings are
 * process-wide, so WatchdogEnv turns them back off.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "lane_test_harness.h"

namespace {

struct WatchdogEnv {
    // The watchdog's settings are process-wide: every test that changes them puts them back off.
    explicit WatchdogEnv(const char* value) {
        if (value) {
            setenv("KX_WATCHDOG_S", value, 1);
        } else {
            unsetenv("KX_WATCHDOG_S");
        }
    }
    // Restoring sets KX_WATCHDOG_S to off and runs init again with the 10 s default, so the period
    // afterwards is 0 whatever the test set.
    ~WatchdogEnv() {
        setenv("KX_WATCHDOG_S", "off", 1);
        lane_watchdog_init(10, 0);
    }
};

// lane_range packs begin in the low 32 bits and end in the high 32. For 10 items over 4 lanes,
// 10/4 = 2 with 2 left over, so lanes 0 and 1 take three items and lanes 2 and 3 take two. With
// fewer items than lanes, the last lanes get empty ranges such as [2, 2).
TEST(LaneRange, EvenSharesFirstLanesTakeOneMore) {
    struct Case {
        u32 lanes, count;
        std::vector<std::pair<u32, u32>> ranges;
    } cases[] = {
        {4, 10, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {4, 2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {3, 9, {{0, 3}, {3, 6}, {6, 9}}},
        {1, 7, {{0, 7}}},
        {2, 0, {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        for (u32 lane = 0; lane < c.lanes; ++lane) {
            u64 r = lane_range(lane, c.lanes, c.count);
            EXPECT_EQ((u32)r, c.ranges[lane].first) << c.count << " over " << c.lanes << ", lane " << lane;
            EXPECT_EQ((u32)(r >> 32), c.ranges[lane].second) << c.count << " over " << c.lanes << ", lane " << lane;
        }
    }
}

TEST(LaneBarrier, EveryLaneSeesEveryArrivalBeforeLeaving) {
    for (u32 lanes : kLaneCounts) {
        std::atomic<u32> arrived{0};
        std::atomic<u32> failures{0};
        const u32 phases = 300;
        lane_test_run(lanes, 0, [&](u32) {
            for (u32 phase = 0; phase < phases; ++phase) {
                arrived.fetch_add(1);
                lane_barrier_wait(tctx_get()->barrier, lanes, "the test phase barrier", nullptr, 0);
                // Each lane counts its arrival before waiting, so once the barrier releases a
                // lane, the count must already hold lanes × (phase + 1) arrivals.
                if (arrived.load() < lanes * (phase + 1)) failures.fetch_add(1);
                lane_barrier_all_current();  // no lane may start the next phase before all have checked
            }
        });
        EXPECT_EQ(failures.load(), 0u) << lanes << " lanes";
        EXPECT_EQ(arrived.load(), lanes * phases);
    }
}

TEST(LaneBarrier, RecordsTheWaitForTheWatchdog) {
    lane_test_run(2, 0, [&](u32 lane) {
        LaneBarrier* b = tctx_get()->barrier;
        // The generation is read before the wait. After the wait returns, the lane's record must
        // still hold that value, the label and the address of the barrier's generation field.
        u32 g = b->generation;
        lane_barrier_wait(b, 2, "the labelled barrier", nullptr, 0);
        TctxWatchRecord* r = tctx_watch_record(lane);
        EXPECT_EQ(r->wait_address, &b->generation);
        EXPECT_EQ(r->wait_generation, g);
        EXPECT_STREQ(r->wait_label, "the labelled barrier");
        EXPECT_NE(r->os_thread_id, 0u);
    });
}

TEST(LaneBlocks, EveryBlockOnceEachPass) {
    for (u32 lanes : kLaneCounts) {
        for (u32 blocks : {0u, 1u, 7u, 100u}) {
            // Sized at least 1 so data() points somewhere when there are no blocks. The marks
            // start at 0, the never-claimed pass, and the same array serves passes 1 to 6.
            std::vector<u32> marks(KX_MAX(blocks, 1u), 0);
            std::vector<std::atomic<u32>> hits(KX_MAX(blocks, 1u) * 6);
            lane_test_run(lanes, 0, [&](u32 lane) {
                for (u32 pass = 1; pass <= 6; ++pass) {
                    LaneBlocks b;
                    lane_blocks_begin(&b, marks.data(), blocks, pass, lane, lanes);
                    u32 block;
                    while (lane_blocks_next(&b, &block)) hits[(pass - 1) * blocks + block].fetch_add(1);
                    // Every lane finishes a pass before any lane starts the next pass on the same
                    // marks.
                    lane_barrier_all_current();
                }
            });
            // Hits are indexed by (pass - 1) × blocks + block, so a block missed or taken twice in
            // any pass shows as a count other than 1.
            for (u32 i = 0; i < blocks * 6; ++i)
                EXPECT_EQ(hits[i].load(), 1u) << lanes << " lanes, " << blocks << " blocks, pass " << i / blocks + 1
                                              << " block " << i % blocks;
        }
    }
}

TEST(LaneBlocks, LanesStartAtTheirEvenSplit) {
    u32 marks[7] = {};
    // Seven blocks over three lanes split 3, 2, 2, so the lanes start at blocks 0, 3 and 5, as
    // lane_range would give.
    const u32 starts[3] = {0, 3, 5};
    for (u32 lane = 0; lane < 3; ++lane) {
        LaneBlocks b;
        lane_blocks_begin(&b, marks, 7, 1, lane, 3);
        EXPECT_EQ(b.start, starts[lane]);
    }
    // Alone, a lane claims its start first and wraps around to take every block.
    LaneBlocks b;
    lane_blocks_begin(&b, marks, 7, 1, 2, 3);
    std::vector<u32> order;
    u32 block;
    while (lane_blocks_next(&b, &block)) order.push_back(block);
    EXPECT_EQ(order, (std::vector<u32>{5, 6, 0, 1, 2, 3, 4}));
}

TEST(LaneClaim, EveryItemOnceEachPass) {
    for (u32 lanes : kLaneCounts) {
        for (u32 count : {0u, 1u, 63u, 1000u, 20000u}) {
            u64 cursor = 0;
            std::vector<std::atomic<u32>> hits(KX_MAX(count, 1u) * 4);
            lane_test_run(lanes, 0, [&](u32) {
                for (u32 pass = 1; pass <= 4; ++pass) {
                    LaneClaim c;
                    // One cursor is shared by all lanes and all passes. The pass values 3, 6, 9
                    // and 12 grow as required. The second pass (value 6) uses a fixed chunk of 7,
                    // while the others leave the chunk to be chosen.
                    lane_claim_begin(&c, &cursor, pass * 3, count, pass == 2 ? 7 : 0);
                    u32 begin, end;
                    while (lane_claim_next(&c, &begin, &end)) {
                        EXPECT_LT(begin, end);
                        EXPECT_LE(end, count);
                        for (u32 i = begin; i < end; ++i) hits[(pass - 1) * count + i].fetch_add(1);
                    }
                    lane_barrier_all_current();
                }
            });
            for (u32 i = 0; i < count * 4; ++i)
                ASSERT_EQ(hits[i].load(), 1u) << lanes << " lanes, " << count << " items, item " << i;
        }
    }
}

TEST(LaneClaim, AutomaticChunkAndOlderCursor) {
    u64 cursor = ((u64)5 << 32) | 999;  // left over from pass 5
    LaneClaim c;
    // Pass 6 is newer than the cursor's pass 5, so the leftover position 999 does not carry over,
    // and the claims below start at item 0.
    lane_claim_begin(&c, &cursor, 6, 100000, 0);
    EXPECT_EQ(c.chunk, 100000u / 8);  // one lane without a context
    lane_claim_begin(&c, &cursor, 6, 100, 0);
    // 100 / 8 would be 12 items, yet the chunk is 64, so 100 items come out as [0, 64) and then
    // [64, 100).
    EXPECT_EQ(c.chunk, 64u);
    u32 begin = 99, end = 99;
    ASSERT_TRUE(lane_claim_next(&c, &begin, &end));
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 64u);
    ASSERT_TRUE(lane_claim_next(&c, &begin, &end));
    EXPECT_EQ(begin, 64u);
    EXPECT_EQ(end, 100u);
    EXPECT_FALSE(lane_claim_next(&c, &begin, &end));

    // A pass with no items yields no range at all.
    lane_claim_begin(&c, &cursor, 7, 0, 0);
    EXPECT_FALSE(lane_claim_next(&c, &begin, &end));
}

TEST(LaneClaimDeathTest, PassesMustGrow) {
    // The cursor's high 32 bits hold pass 9. Beginning pass 4 is accepted, and the assert fires on
    // the first claim.
    u64 cursor = (u64)9 << 32;
    LaneClaim c;
    lane_claim_begin(&c, &cursor, 4, 10, 0);
    EXPECT_DEATH(lane_claim_next(&c, nullptr, nullptr),
                 "assert triggered: lane_claim_next: cursor already at pass 9, claiming pass 4; passes must grow");
    EXPECT_DEATH(lane_claim_begin(&c, &cursor, 0, 10, 0), "assert triggered: lane_claim_begin: pass 0 is the never-used state");
    u32 marks[1] = {};
    LaneBlocks b;
    EXPECT_DEATH(lane_blocks_begin(&b, marks, 1, 0, 0, 1),
                 "assert triggered: lane_blocks_begin: pass 0 is the never-claimed state");
}

TEST(LaneScope, NarrowScopeHoldsOutsideLanesUntilItEnds) {
    for (u32 lanes : kLaneCounts) {
        for (u32 inside : {1u, 2u, 3u}) {
            std::atomic<u32> ended{0};
            std::atomic<u32> inside_count{0};
            std::atomic<u32> failures{0};
            lane_test_run(lanes, 0, [&](u32 lane) {
                ThreadContext* t = tctx_get();
                for (u32 round = 0; round < 20; ++round) {
                    // Lanes below inside enter the scope and see a count of min(inside, lanes).
                    // The rest must not return from lane_scope_begin until lane 0 stores round + 1
                    // in ended, just before it ends the scope.
                    if (lane_scope_begin(inside)) {
                        inside_count.fetch_add(1);
                        if (t->lane_count != KX_MIN(inside, lanes)) failures.fetch_add(1);
                        lane_barrier_all(t);  // the scope's own barrier
                        // The pause in round 0 gives an outside lane time to leave early, if it
                        // could, before ended moves.
                        if (lane == 0 && round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        if (lane == 0) ended.store(round + 1);
                        lane_scope_end();
                    } else if (ended.load() != round + 1) {
                        failures.fetch_add(1);  // left before lane 0 ended the scope
                    }
                    // After each round, inside the scope or not, every lane is back to the full
                    // count with no scope open.
                    if (t->lane_count != lanes || t->scope_depth != 0) failures.fetch_add(1);
                }
            });
            EXPECT_EQ(failures.load(), 0u) << lanes << " lanes, scope of " << inside;
            EXPECT_EQ(inside_count.load(), 20 * KX_MIN(inside, lanes));
        }
    }
}

TEST(LaneScope, NestedScopesRestoreCountAndBarrier) {
    lane_test_run(8, 0, [&](u32 lane) {
        ThreadContext* t = tctx_get();
        LaneBarrier* outer = t->barrier;
        if (lane_scope_begin_n(0)) {  // all current lanes: no barrier, everyone inside
            EXPECT_EQ(t->lane_count, 8);
            EXPECT_EQ(t->barrier, outer);
            if (lane_scope_begin(4)) {
                EXPECT_LT(lane, 4u);
                EXPECT_EQ(t->lane_count, 4);
                LaneBarrier* four = t->barrier;
                if (lane_scope_begin(2)) {
                    EXPECT_LT(lane, 2u);
                    EXPECT_EQ(t->lane_count, 2);
                    // The all-lanes scope counts toward the depth, so the innermost of the three
                    // scopes is at depth 3.
                    EXPECT_EQ(t->scope_depth, 3u);
                    // Ending a scope returns the barrier now in force, here the barrier of the
                    // four-lane scope.
                    EXPECT_EQ(lane_scope_end(), four);
                }
                EXPECT_EQ(t->lane_count, 4);
                lane_scope_end();
            } else {
                EXPECT_GE(lane, 4u);
            }
            EXPECT_EQ(lane_scope_end(), outer);
        }
        EXPECT_EQ(t->lane_count, 8);
        EXPECT_EQ(t->scope_depth, 0u);
    });
}

TEST(LaneScopeDeathTest, MisuseIsFatal) {
    EXPECT_DEATH(lane_test_run(1, 0, [](u32) { lane_scope_end(); }),
                 "assert triggered: lane_scope_end without lane_scope_begin");
    EXPECT_DEATH(lane_test_run(1, 0, [](u32) { lane_scope_begin(0); }),
                 "assert triggered: lane_scope_begin: a scope needs at least one lane");
    EXPECT_DEATH(lane_test_run(1, 0,
                               [](u32) {
                                   // A ninth nested scope is one more than the eight allowed.
                                   for (u32 i = 0; i < 9; ++i) lane_scope_begin(1);
                               }),
                 "assert triggered: lane_scope_begin: no scope stack, or more than 8 nested scopes");
    EXPECT_DEATH(lane_test_run(1, 0,
                               [](u32) {
                                   lane_scope_begin(1);
                                   // A wide run may not start inside a narrow scope.
                                   lane_scope_run([](void*) {}, nullptr);
                               }),
                 "assert triggered: lane_scope_run: wide scopes start from the default scope and do not nest");
}

// runs counts calls per slot, and items counts how often each of the 1000 items was handled over
// all runs.
struct WideCounts {
    std::atomic<u32> runs[KX_MAX_LANES];
    std::atomic<u32> items[1000];
    std::atomic<u32> failures;
};

static void wide_body(void* user) {
    WideCounts* w = (WideCounts*)user;
    ThreadContext* t = tctx_get();
    // Inside a wide run the lane count covers every slot, lanes and workers alike, and
    // in_wide_task is set.
    if (!t->in_wide_task || t->lane_count != t->slot_count) w->failures.fetch_add(1);
    w->runs[t->lane].fetch_add(1);
    // The 1000 items are split over all slots, so together the slots handle each item once per
    // run.
    u64 r = lane_range(t->lane, t->lane_count, 1000);
    for (u32 i = (u32)r; i < (u32)(r >> 32); ++i) w->items[i].fetch_add(1);
}

TEST(LaneScopeRun, WideRunsReachEveryLaneAndWorker) {
    for (u32 lanes : kLaneCounts) {
        for (u32 workers : {0u, 1u, 3u}) {
            // new WideCounts() value-initializes, so every counter starts at zero.
            WideCounts* w = new WideCounts();
            const u32 runs = 50;
            lane_test_run(lanes, workers, [&](u32) {
                ThreadContext* t = tctx_get();
                for (u32 i = 0; i < runs; ++i) {
                    lane_scope_run(wide_body, w);
                    // Back from the wide run, the lane sees its own lane count again and
                    // in_wide_task cleared.
                    if (t->lane_count != lanes || t->in_wide_task) w->failures.fetch_add(1);
                }
            });
            EXPECT_EQ(w->failures.load(), 0u);
            // Every slot, workers included, ran the body once per run, and each item was handled
            // exactly runs times.
            for (u32 s = 0; s < lanes + workers; ++s)
                EXPECT_EQ(w->runs[s].load(), runs) << lanes << " lanes, " << workers << " workers, slot " << s;
            for (u32 i = 0; i < 1000; ++i) ASSERT_EQ(w->items[i].load(), runs) << "item " << i;
            delete w;
        }
    }
}

static void wide_fill_scratch(void*) {
    ThreadContext* t = tctx_get();
    // Leaves 4096 bytes in both temporary arenas of whichever slot runs it.
    arena_alloc(t->temp[0], 4096, 16, 0);
    arena_alloc(t->temp[1], 4096, 16, 0);
}

TEST(LaneScopeRun, MainSlotResetsWorkerScratch) {
    // With 2 lanes and 2 workers, slots 2 and 3 are the workers. Lane 0 resets their scratch after
    // the wide run and checks that both of their arenas are empty.
    lane_test_run(2, 2, [&](u32 lane) {
        lane_scope_run(wide_fill_scratch, nullptr);
        if (lane == 0) {
            EXPECT_GE(arena_used(tctx_table_get(2)->temp[0]), 4096u);
            lane_wide_reset_temp_arenas();
            for (u32 s = 2; s < 4; ++s) {
                EXPECT_EQ(arena_used(tctx_table_get(s)->temp[0]), 0u);
                EXPECT_EQ(arena_used(tctx_table_get(s)->temp[1]), 0u);
            }
        }
        lane_barrier_all_current();
    });
}

TEST(LaneScopeRunDeathTest, ResetOnlyFromMainSlotOutsideWideRuns) {
    const char* message = "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope";
    EXPECT_DEATH(lane_test_run(2, 0,
                               [](u32 lane) {
                                   // Lane 1 is not slot 0, so its reset asserts. Lane 0's sleep
                                   // keeps the run alive until the assert fires.
                                   if (lane == 1) lane_wide_reset_temp_arenas();
                                   std::this_thread::sleep_for(std::chrono::seconds(10));
                               }),
                 message);
    EXPECT_DEATH(lane_test_run(1, 1,
                               [](u32) {
                                   lane_scope_run([](void*) {
                                       // Slot 0 is allowed, but not inside a wide run, so this
                                       // call also asserts with the same message.
                                       if (tctx_get()->slot == 0) lane_wide_reset_temp_arenas();
                                   }, nullptr);
                               }),
                 message);
}

TEST(LaneWatchdog, EnvironmentSetsThePeriod) {
    struct Case {
        const char* value;
        u32 period;
        bool warns;
    } cases[] = {
        {nullptr, 10, false}, {"off", 0, false}, {"0", 0, false}, {"5", 5, false},
        {"  7x", 7, false},   {"abc", 10, true}, {"OFF", 10, true}, {"-3", 10, true},
    };
    // Unset keeps the 10 s default passed to lane_watchdog_init, and "off" and "0" turn the
    // watchdog off. A leading number is read even with spaces before it and text after it ("  7x"
    // gives 7). Anything else, "OFF" included, warns and keeps 10.
    for (const Case& c : cases) {
        WatchdogEnv env(c.value);
        LaneLogLines log;
        lane_watchdog_init(10, 0);
        EXPECT_EQ(lane_watchdog_period(), c.period) << (c.value ? c.value : "(unset)");
        std::string warning = std::string("KX_WATCHDOG_S=\"") + (c.value ? c.value : "") +
                              "\" is neither seconds nor \"off\"; keeping 10 s";
        EXPECT_EQ(log.has_text(warning), c.warns) << (c.value ? c.value : "(unset)");
    }
}

// Lane 1 stays away from the barrier until the watchdog has reported it (or 10 s pass).
static void stall_second_lane(LaneLogLines* log, std::atomic<bool>* reported, u32 lane, double stall_s) {
    if (lane == 1) {
        auto start = std::chrono::steady_clock::now();
        // Polls every 20 ms, so the stall ends soon after the first log line. With a null log,
        // lane 1 stalls for the full time.
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(stall_s)) {
            if (log && log->count() > 0) {
                reported->store(true);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Lane 0 has been waiting here the whole time, and that wait is what the watchdog measures.
    lane_barrier_all_current();
}

TEST(LaneWatchdog, NamesTheLaneThatHasNotArrived) {
    WatchdogEnv env("1");
    lane_watchdog_init(10, 0);
    ASSERT_EQ(lane_watchdog_period(), 1u);
    LaneLogLines log;
    std::atomic<bool> reported{false};
    // A 1 s period against a 10 s stall limit gives the watchdog time to report before lane 1
    // gives up.
    lane_test_run(2, 0, [&](u32 lane) { stall_second_lane(&log, &reported, lane, 10.0); });
    EXPECT_TRUE(reported.load());
    EXPECT_TRUE(log.has("lane watchdog: lane 1 has not arrived after * s waiting on the all-lane barrier -- "
                        "the frame is stuck in that lane's code"));
    // The lane that is waiting is never named.
    EXPECT_FALSE(log.has("*lane 0 has not arrived*"));
}

TEST(LaneWatchdog, OffNeverReports) {
    WatchdogEnv env("off");
    // A default of 1 would report within the 1.6 s stall, but "off" overrides it, so nothing is
    // logged.
    lane_watchdog_init(1, 0);
    LaneLogLines log;
    std::atomic<bool> reported{false};
    lane_test_run(2, 0, [&](u32 lane) { stall_second_lane(nullptr, &reported, lane, 1.6); });
    EXPECT_EQ(log.count(), 0u);
}

TEST(LaneWatchdog, FrameStartCountsOnlyOnceTheFrameBegan) {
    WatchdogEnv env("1");
    lane_watchdog_init(10, 0);
    LaneLogLines log;
    u32 host_frame = 0;
    lane_test_run(2, 0, [&](u32 lane) {
        if (lane == 1) {
            // The host has not begun frame 1 yet: this wait is never reported.
            lane_barrier_frame_start(tctx_get()->barrier, 2, &host_frame, 0);
        } else {
            // This pause spans two 1 s periods, long enough for a report if lane 1's wait were
            // counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(2300));
            lane_barrier_frame_start(tctx_get()->barrier, 2, &host_frame, 0);
        }
    });
    EXPECT_EQ(log.count(), 0u);

    // Once the frame counter moves, the wait counts from that moment.
    std::atomic<bool> reported{false};
    lane_test_run(2, 0, [&](u32 lane) {
        if (lane == 0) {
            // The host begins frame 1, so lane 1's wait at the frame start is now watched, and
            // lane 0 is the one missing until the report appears.
            __atomic_store_n(&host_frame, 1, __ATOMIC_SEQ_CST);
            auto start = std::chrono::steady_clock::now();
            while (log.count() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reported.store(log.count() > 0);
            lane_barrier_frame_start(tctx_get()->barrier, 2, &host_frame, 0);
        } else {
            lane_barrier_frame_start(tctx_get()->barrier, 2, &host_frame, 0);
        }
    });
    EXPECT_TRUE(reported.load());
    EXPECT_TRUE(log.has("lane watchdog: lane 0 has not arrived after * s waiting on the frame-start barrier "
                        "after the host began the frame -- the frame is stuck in that lane's code"));
}

// The setting and the fatal flag are applied inside the death statement, so only the process
// expected to die sees them. The expected output shows that the report is written before the
// abort.
TEST(LaneWatchdogDeathTest, FatalFlagAbortsAfterTheReport) {
    EXPECT_DEATH(
        {
            setenv("KX_WATCHDOG_S", "1", 1);
            lane_watchdog_init(10, 1);
            lane_test_run(2, 0, [](u32 lane) {
                if (lane == 1) std::this_thread::sleep_for(std::chrono::seconds(30));
                lane_barrier_all_current();
            });
        },
        "lane watchdog: lane 1 has not arrived after [0-9]+ s waiting on the all-lane barrier");
}

}  // namespace
