/*
 * Checks how lanes are planned from CPU topologies. Topology builds fake topologies from lists of
 * core classes, and lane_plan_compute turns a topology, a request and a platform limit into a lane
 * count, a thread count and a CPU order. lane_plan_make chooses the request from --lanes,
 * KX_LANES, the configured count or auto, and lane_plan_report describes the result. Each
 * LaneLogLines catches the lines logged while it exists, and the tests then search them. The last
 * test pins a fresh thread with lane_placement_apply and reads its affinity back.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <vector>

#include "app/app_config.h"
#include "lane_test_harness.h"
#include "lib/lane_plan.h"
#include "os/os_test_support.h"

namespace {

// t is built with an allocator over this arena, and the destructor destroys the arena, so t must
// not be used after its Topology is gone.
struct Topology {
    Arena* arena = arena_create(KX_MB(4), KX_KB(64));
    Allocator alloc;
    OsCpuTopology t = {};
    // cores of `smt` logical CPUs each per class, classes given fastest first.
    Topology(std::vector<std::pair<u32, u32>> classes, bool known) {
        allocator_from_arena(&alloc, arena);
        std::vector<OsCpuRawEntry> raw;
        // Logical CPU numbers run on across cores, so a core's SMT siblings sit next to each
        // other: {6, 2} gives core 0 CPUs 0 and 1 and core 5 CPUs 10 and 11. The efficiency value
        // starts at the class count and drops by one per class, so with two classes the first gets
        // 2 and the second 1. Without known classes every entry gets 0.
        u32 core = 0, logical = 0, efficiency = (u32)classes.size();
        for (auto [cores, smt] : classes) {
            for (u32 c = 0; c < cores; ++c, ++core)
                for (u32 s = 0; s < smt; ++s) raw.push_back({core, 0, known ? efficiency : 0, logical++, 0, 0});
            --efficiency;
        }
        t.classes_known = known;
        os_cpu_topology_build(&t, raw.data(), (u32)raw.size(), &alloc);
    }
    ~Topology() { arena_destroy(arena); }
};

// Passed as the platform's thread limit when no limit should apply.
const u32 kNoLimit = 0xFFFFFFFFu;

TEST(LanePlan, WorkedExampleSixFastCoresWithSmtAndEightEfficientCores) {
    Topology topo({{6, 2}, {8, 1}}, true);
    LanePlan p;
    lane_plan_compute(&p, &topo.t, 0, LANE_PLAN_SOURCE_AUTO, kNoLimit);
    EXPECT_EQ(p.lane_count, 6u);
    EXPECT_EQ(p.thread_count, 20u);
    // The order holds positions in the topology's CPU list. It takes one CPU per fast core (0, 2,
    // ... 10), then the eight efficient CPUs 12 to 19, then the fast cores' SMT siblings 1, 3, ...
    // 11. Auto runs one lane per fast core, which makes six.
    const u32 order[20] = {0, 2, 4, 6, 8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 1, 3, 5, 7, 9, 11};
    // Slots past the 20 threads repeat the order, so slot 20 expects 0 and slot 26 expects 12.
    for (u32 i = 0; i < KX_MAX_LANES; ++i) EXPECT_EQ(p.cpu[i], order[i % 20]) << "thread " << i;

    LaneLogLines log;
    lane_plan_report(&p, &topo.t);
    EXPECT_TRUE(log.has_text("lanes: 6 (auto) of 20 threads, 6 on class-0 cores, placement off"));
}

// In the 100-lane case the request is clamped to 64 threads, which walk the 20-entry order three
// full times plus four. That gives 3×6+4 = 22 on class-0 cores, 3×8 = 24 on class-1 cores and 3×6
// = 18 on SMT siblings. In the quota case, sixteen CPUs with a quota of 4 cap an auto request at 4
// lanes and 4 threads.
TEST(LanePlan, ComputeTable) {
    Topology hybrid({{6, 2}, {8, 1}}, true);
    Topology sixteen({{8, 2}}, false);
    Topology four({{4, 1}}, false);
    Topology none({}, false);
    struct Case {
        const char* what;
        const OsCpuTopology* t;
        u32 requested, source, limit, quota;
        u32 lanes, threads;
        const char* warning;
        const char* report;
    } cases[] = {
        {"100 requested", &hybrid.t, 100, LANE_PLAN_SOURCE_ARG, kNoLimit, 0, 64, 64,
         "100 lanes requested, running 64 (KX_MAX_LANES)",
         "lanes: 64 (--lanes) of 64 threads, 22 on class-0 cores, 24 on class-1 cores, 18 on SMT siblings, placement off"},
        {"platform limit", &hybrid.t, 12, LANE_PLAN_SOURCE_ENV, 8, 0, 8, 8,
         "12 lanes requested, running 8 (the most this platform can start)", nullptr},
        {"two of sixteen", &sixteen.t, 2, LANE_PLAN_SOURCE_ARG, kNoLimit, 0, 2, 16, nullptr,
         "lanes: 2 (--lanes) of 16 threads, 2 on class-0 cores, placement off"},
        {"auto without classes", &sixteen.t, 0, LANE_PLAN_SOURCE_AUTO, kNoLimit, 0, 8, 16, nullptr, nullptr},
        {"config", &four.t, 3, LANE_PLAN_SOURCE_CONFIG, kNoLimit, 0, 3, 4, nullptr,
         "lanes: 3 (KxAppConfig.lanes) of 4 threads, 3 on class-0 cores, placement off"},
        {"quota", &sixteen.t, 0, LANE_PLAN_SOURCE_ENV, kNoLimit, 4, 4, 4, nullptr,
         "lanes: 4 (KX_LANES) of 4 threads, 4 on class-0 cores, placement off"},
        {"no cpus", &none.t, 0, LANE_PLAN_SOURCE_AUTO, kNoLimit, 0, 1, 1, nullptr,
         "lanes: 1 (auto) of 1 threads, placement off"},
        {"limit 0", &four.t, 3, LANE_PLAN_SOURCE_ARG, 0, 0, 1, 1,
         "3 lanes requested, running 1 (the most this platform can start)", nullptr},
    };
    for (const Case& c : cases) {
        // This is a copy, so the quota set for one case does not reach the shared topologies used
        // by later cases.
        OsCpuTopology t = *c.t;
        t.cpu_quota = c.quota;
        LanePlan p;
        {
            // The log ends before the report is made, so the warning check, or the check that
            // nothing was logged, covers only lane_plan_compute.
            LaneLogLines log;
            lane_plan_compute(&p, &t, c.requested, c.source, c.limit);
            if (c.warning) {
                EXPECT_TRUE(log.has_text(c.warning)) << c.what;
            } else {
                EXPECT_EQ(log.count(), 0u) << c.what;
            }
        }
        EXPECT_EQ(p.lane_count, c.lanes) << c.what;
        EXPECT_EQ(p.thread_count, c.threads) << c.what;
        // The source comes back as given, whatever clamping happened.
        EXPECT_EQ(p.source, c.source) << c.what;
        if (c.report) {
            LaneLogLines report;
            lane_plan_report(&p, &t);
            EXPECT_TRUE(report.has_text(c.report)) << c.what;
        }
    }
}

TEST(LanePlan, MoreThreadsThanCpusRepeatTheOrder) {
    Topology four({{4, 1}}, false);
    LanePlan p;
    lane_plan_compute(&p, &four.t, 6, LANE_PLAN_SOURCE_ARG, kNoLimit);
    EXPECT_EQ(p.thread_count, 6u);
    // Six threads on four CPUs wrap around, so threads 4 and 5 take the first two entries of the
    // order again.
    EXPECT_EQ(p.cpu[4], 0u);
    EXPECT_EQ(p.cpu[5], 1u);
}

// The parser accepts "auto" (count 0) and a nonzero count of one to nine digits, leading zeros
// included. Any space, sign, other letter case or a tenth digit fails. 100 parses here, because
// the KX_MAX_LANES clamp comes later, in the plan.
TEST(LanePlan, CountParse) {
    struct Case {
        const char* text;
        bool ok;
        u32 count;
    } cases[] = {
        {nullptr, false, 0},   {"", false, 0},          {"auto", true, 0},         {"1", true, 1},
        {"64", true, 64},      {"100", true, 100},      {"999999999", true, 999999999},
        {"0", false, 0},       {"-3", false, 0},        {"4 ", false, 0},          {" 4", false, 0},
        {"1234567890", false, 0}, {"AUTO", false, 0},  {"x", false, 0},           {"000000012", true, 12},
    };
    for (const Case& c : cases) {
        // Starts nonzero, so the "auto" case shows that the parser writes 0.
        u32 count = 77;
        EXPECT_EQ(lane_count_parse(c.text, &count) != 0, c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(count, c.count) << c.text;
        }
    }
}

// Sets or clears the three variables the plan reads, for one case.
struct LaneEnv {
    LaneEnv(const char* lanes, const char* placement) {
        set("KX_LANES", lanes);
        set("KX_LANE_PLACEMENT", placement);
    }
    // Both variables are cleared when the case ends, so no case sees the previous one's values.
    ~LaneEnv() {
        unsetenv("KX_LANES");
        unsetenv("KX_LANE_PLACEMENT");
    }
    static void set(const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

// Precedence runs --lanes, then KX_LANES, then the configured count, then auto. A source that
// fails to parse is warned about and skipped, "auto" counts as a choice, and a configured 0 falls
// through to auto. A request of 100 comes back with requested 64 and a warning.
TEST(LanePlan, SourcesInOrderOfPrecedence) {
    os_test_start();
    KxAppConfig config = {};
    struct Case {
        const char* arg;
        const char* env;
        i32 configured;
        u32 source, requested;
        const char* warning;
    } cases[] = {
        {"3", "5", 7, LANE_PLAN_SOURCE_ARG, 3, nullptr},
        {nullptr, "5", 7, LANE_PLAN_SOURCE_ENV, 5, nullptr},
        {nullptr, nullptr, 7, LANE_PLAN_SOURCE_CONFIG, 7, nullptr},
        {nullptr, nullptr, 0, LANE_PLAN_SOURCE_AUTO, 0, nullptr},
        {"auto", "5", 7, LANE_PLAN_SOURCE_ARG, 0, nullptr},
        {nullptr, "auto", 7, LANE_PLAN_SOURCE_ENV, 0, nullptr},
        {"0", "5", 7, LANE_PLAN_SOURCE_ENV, 5, "--lanes \"0\" is neither a positive count nor \"auto\"; ignoring it"},
        {"x", nullptr, 7, LANE_PLAN_SOURCE_CONFIG, 7, "--lanes \"x\" is neither a positive count nor \"auto\"; ignoring it"},
        {nullptr, "abc", 0, LANE_PLAN_SOURCE_AUTO, 0, "KX_LANES=\"abc\" is neither a positive count nor \"auto\"; ignoring it"},
        {"2", "-1", 7, LANE_PLAN_SOURCE_ARG, 2, "KX_LANES=\"-1\" is neither a positive count nor \"auto\"; ignoring it"},
        {"100", nullptr, 0, LANE_PLAN_SOURCE_ARG, 64, "100 lanes requested, running 64 (KX_MAX_LANES)"},
    };
    for (const Case& c : cases) {
        LaneEnv env(c.env, nullptr);
        config.lanes = c.configured;
        LaneLogLines log;
        LanePlan p;
        lane_plan_make(&p, c.arg, (u32)config.lanes);
        std::string what = std::string(c.arg ? c.arg : "-") + " / " + (c.env ? c.env : "-") + " / " +
                           std::to_string(c.configured);
        EXPECT_EQ(p.source, c.source) << what;
        EXPECT_EQ(p.requested, c.requested) << what;
        // Auto cases skip this check, because their lane count depends on the machine running the
        // test.
        if (c.requested) {
            EXPECT_EQ(p.lane_count, c.requested) << what;
        }
        EXPECT_GE(p.thread_count, p.lane_count) << what;
        // LaneEnv leaves KX_LANE_PLACEMENT unset in these cases, so placement stays off in every
        // one.
        EXPECT_EQ(p.placement, 0u) << what;
        if (c.warning) {
            EXPECT_TRUE(log.has_text(c.warning)) << what;
        } else {
            EXPECT_EQ(log.count(), 0u) << what;
        }
    }
}

// Only the exact lowercase "on" turns placement on. Unset and "off" keep it off silently, and any
// other value keeps it off with a warning.
TEST(LanePlan, PlacementSwitch) {
    os_test_start();
    struct Case {
        const char* value;
        u32 placement;
        bool warns;
    } cases[] = {{nullptr, 0, false}, {"off", 0, false}, {"on", 1, false}, {"ON", 0, true}, {"yes", 0, true}};
    for (const Case& c : cases) {
        LaneEnv env(nullptr, c.value);
        LaneLogLines log;
        LanePlan p;
        lane_plan_make(&p, "2", 0);
        EXPECT_EQ(p.placement, c.placement) << (c.value ? c.value : "(unset)");
        std::string warning = std::string("KX_LANE_PLACEMENT=\"") + (c.value ? c.value : "") +
                              "\" is neither \"on\" nor \"off\"; keeping off";
        EXPECT_EQ(log.has_text(warning), c.warns) << (c.value ? c.value : "(unset)");
    }
}

// The calling thread's allowed CPUs.
std::vector<u32> thread_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fills set with the thread's mask; the loop below lists every CPU number set in it.
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::vector<u32> cpus;
    for (u32 i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

TEST(LanePlan, PlacementPinsThreadsToThePlansCpus) {
    os_test_start();
    const OsCpuTopology* t = os_cpu_info();
    ASSERT_GE(t->cpu_count, 1u);
    LanePlan p;
    lane_plan_compute(&p, t, 1, LANE_PLAN_SOURCE_ARG, 0xFFFFFFFFu);
    p.thread_count = 1;  // a plan of one thread runs on the first CPU of the order only
    std::vector<u32> before, unplaced, placed, past_end;
    // A new thread leaves the test thread's affinity untouched. Its mask before any call is the
    // baseline that the off call and the past-the-end call must leave as it is.
    std::thread([&] {
        before = thread_cpus();
        LanePlan off = p;
        off.placement = 0;
        lane_placement_apply(&off, 0);
        unplaced = thread_cpus();
        LanePlan on = p;
        on.placement = 1;
        lane_placement_apply(&on, 5);  // past the plan's threads: nothing happens
        past_end = thread_cpus();
        LaneLogLines log;
        // With placement on and thread 0 inside the plan, the thread is pinned to exactly the
        // logical CPU of the order's first entry, and nothing is logged.
        lane_placement_apply(&on, 0);
        EXPECT_EQ(log.count(), 0u);
        placed = thread_cpus();
    }).join();
    EXPECT_EQ(unplaced, before);
    EXPECT_EQ(past_end, before);
    EXPECT_EQ(placed, std::vector<u32>{t->cpus[p.cpu[0]].logical});
}

}  // namespace
