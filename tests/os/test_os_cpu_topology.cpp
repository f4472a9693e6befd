/*
 * Checks how os_cpu_topology_build orders raw CPU entries into a topology: the highest class comes
 * first, SMT siblings stay together, and classes are capped at eight ranks. It also checks the
 * one-line summary that os_cpu_topology_log writes, then the topology that os_init gathered on the
 * running machine. Each built topology takes its storage from an arena allocator that lives only
 * for its test.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os_cpu_topology.h"
#include "os/os_test_support.h"

namespace {

// The allocator draws from this arena, so the topology's cpus array goes away with it at the end
// of scope and must not be used after.
struct TopologyArena {
    Arena* arena = arena_create(KX_MB(4), KX_KB(64));
    Allocator alloc;
    TopologyArena() { allocator_from_arena(&alloc, arena); }
    ~TopologyArena() { arena_destroy(arena); }
};

// Takes over the log sink and keeps only the text of the most recent record, under a lock. The
// destructor clears the sink again.
struct LastLine {
    std::mutex lock;
    std::string text;
    LastLine() { log_set_sink(&LastLine::sink, this); }
    ~LastLine() { log_set_sink(nullptr, nullptr); }
    static void sink(const LogRecord* r, void* user) {
        LastLine* l = (LastLine*)user;
        std::lock_guard<std::mutex> guard(l->lock);
        l->text.assign(r->message, r->length);
    }
};

// Six fast cores with two SMT threads each (logical 0 to 11) and eight efficient cores (12 to 19),
// all under one last-level cache, handed over in a scrambled order.
std::vector<OsCpuRawEntry> hybrid_cpus() {
    std::vector<OsCpuRawEntry> raw;
    for (u32 core = 0; core < 6; ++core)
        for (u32 smt = 0; smt < 2; ++smt) raw.push_back({core, 0, 1, core * 2 + smt, 0, 0});
    for (u32 core = 0; core < 8; ++core) raw.push_back({6 + core, 0, 0, 12 + core, 0, 0});
    // The fixed seed gives the same scrambled order on every run.
    std::shuffle(raw.begin(), raw.end(), std::mt19937(3));
    return raw;
}

TEST(OsCpuTopology, OrdersFastClassFirstWithSiblingsTogether) {
    TopologyArena a;
    std::vector<OsCpuRawEntry> raw = hybrid_cpus();
    OsCpuTopology t = {};
    t.classes_known = 1;
    os_cpu_topology_build(&t, raw.data(), (u32)raw.size(), &a.alloc);
    EXPECT_EQ(t.cpu_count, 20u);
    EXPECT_EQ(t.core_count, 14u);
    // There are two domains even though every entry has the same second value, so the two classes
    // fall into separate domains.
    EXPECT_EQ(t.domain_count, 2u);
    EXPECT_EQ(t.class_count, 2u);
    EXPECT_EQ(t.class_cores[0], 6u);
    EXPECT_EQ(t.class_cores[1], 8u);
    // Fast CPUs come out in logical order with the siblings of a core adjacent, smt_index 0 then
    // 1.
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_EQ(t.cpus[i].logical, i);
        EXPECT_EQ(t.cpus[i].core, i / 2);
        EXPECT_EQ(t.cpus[i].smt_index, i % 2);
        EXPECT_EQ(t.cpus[i].class_rank, 0);
        EXPECT_EQ(t.cpus[i].domain, 0);
    }
    for (u32 i = 12; i < 20; ++i) {
        EXPECT_EQ(t.cpus[i].logical, i);
        EXPECT_EQ(t.cpus[i].core, i - 6);
        EXPECT_EQ(t.cpus[i].smt_index, 0);
        EXPECT_EQ(t.cpus[i].class_rank, 1);
        EXPECT_EQ(t.cpus[i].domain, 1);
    }
}

TEST(OsCpuTopology, EmptyListWritesOnlyTheCpus) {
    TopologyArena a;
    OsCpuTopology t;
    // The 0x5A fill shows which fields an empty build writes: cpus and cpu_count are set, while
    // core_count keeps the fill.
    memset(&t, 0x5A, sizeof(t));
    os_cpu_topology_build(&t, nullptr, 0, &a.alloc);
    EXPECT_EQ(t.cpus, nullptr);
    EXPECT_EQ(t.cpu_count, 0u);
    EXPECT_EQ(t.core_count, 0x5A5A5A5Au);
}

TEST(OsCpuTopology, ClassesPastEightShareTheLastRank) {
    TopologyArena a;
    std::vector<OsCpuRawEntry> raw;
    // Ten single-CPU cores with falling class values from 100 to 91 and distinct second values,
    // which gives ten domains. The ranks past the eighth fold into rank 7, so that rank holds the
    // last three cores.
    for (u32 i = 0; i < 10; ++i) raw.push_back({i, i, 100 - i, i, 0, 0});
    OsCpuTopology t = {};
    os_cpu_topology_build(&t, raw.data(), (u32)raw.size(), &a.alloc);
    EXPECT_EQ(t.class_count, 8u);
    EXPECT_EQ(t.cpus[9].class_rank, 7);
    EXPECT_EQ(t.class_cores[7], 3u);
    EXPECT_EQ(t.domain_count, 10u);
}

TEST(OsCpuTopology, LogLine) {
    TopologyArena a;
    std::vector<OsCpuRawEntry> hybrid = hybrid_cpus();
    std::vector<OsCpuRawEntry> plain;
    for (u32 i = 0; i < 4; ++i) plain.push_back({i, 0, 0, i, 0, 0});
    std::vector<OsCpuRawEntry> one = {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 0, 0}};
    // An empty name logs as unknown. classes_known 0 gives a plain core count marked "(classes
    // unknown)". A nonzero quota appends the cgroup quota, and counts of one take the singular.
    struct Case {
        std::vector<OsCpuRawEntry>* raw;
        const char* name;
        u32 classes_known, quota;
        const char* line;
    } cases[] = {
        {&hybrid, "Test CPU", 1, 0, "cpu: Test CPU, 6 class-0 cores + 8 class-1 cores, 20 logical, 2 cache domains"},
        {&plain, "", 0, 2, "cpu: unknown, 4 cores (classes unknown), 4 logical, 1 cache domain, cgroup quota 2 cpus"},
        {&one, "X", 1, 0, "cpu: X, 2 class-0 cores, 2 logical, 2 cache domains"},
    };
    for (const Case& c : cases) {
        OsCpuTopology t = {};
        strcpy(t.name, c.name);
        t.classes_known = c.classes_known;
        t.cpu_quota = c.quota;
        os_cpu_topology_build(&t, c.raw->data(), (u32)c.raw->size(), &a.alloc);
        // The capture is installed after the build, so the text it holds is the last line that
        // os_cpu_topology_log writes.
        LastLine last;
        os_cpu_topology_log(&t);
        EXPECT_EQ(last.text, c.line);
    }
    std::vector<OsCpuRawEntry> single = {{0, 0, 0, 0, 0, 0}};
    OsCpuTopology t = {};
    t.classes_known = 1;
    os_cpu_topology_build(&t, single.data(), 1, &a.alloc);
    LastLine last;
    os_cpu_topology_log(&t);
    EXPECT_EQ(last.text, "cpu: unknown, 1 class-0 core, 1 logical, 1 cache domain");
}

TEST(OsCpuTopology, OrdersWhatOsInitGathered) {
    // os_test_start runs os_init once per process. os_cpu_info must then return the same topology
    // on each call, and that topology must match the identity os_init read.
    os_test_start();
    const OsCpuIdentity* id = os_cpu_identity();
    const OsCpuTopology* t = os_cpu_info();
    ASSERT_EQ(t, os_cpu_info());
    EXPECT_STREQ(t->name, id->name);
    EXPECT_EQ(t->cpu_count, id->raw_count);
    EXPECT_EQ(t->classes_known, id->classes_known);
    EXPECT_EQ(t->cpu_quota, id->cpu_quota);
    ASSERT_GE(t->cpu_count, 1u);
    // hardware_concurrency may report 0, hence the floor of 1.
    EXPECT_LE(t->cpu_count, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LE(t->core_count, t->cpu_count);
    EXPECT_LE(t->domain_count, t->core_count);
    u32 first_cpus = 0;
    std::vector<u32> logical;
    for (u32 i = 0; i < t->cpu_count; ++i) {
        first_cpus += t->cpus[i].smt_index == 0;
        logical.push_back(t->cpus[i].logical);
    }
    // Each core has exactly one entry with smt_index 0, and no logical number repeats.
    EXPECT_EQ(first_cpus, t->core_count);
    std::sort(logical.begin(), logical.end());
    EXPECT_EQ(std::unique(logical.begin(), logical.end()), logical.end());

    // Placement on every CPU of the topology is accepted.
    std::vector<u32> all(t->cpu_count);
    for (u32 i = 0; i < t->cpu_count; ++i) all[i] = i;
    // The indices are positions in the topology, not logical numbers. The placement runs on a
    // separate thread that ends right after it.
    std::thread([&] { EXPECT_TRUE(os_thread_place(all.data(), t->cpu_count, 0)); }).join();
}

}  // namespace
