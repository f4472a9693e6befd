// The lane-count text ("--lanes" and KX_LANES) and the CPU topology built from raw entries. Must
// hold: a count that parses is "auto" (0) or 1 to 9 decimal digits whose value it returns; a
// topology lists every raw CPU once, numbers cores and cache domains densely in order, keeps at
// most 8 classes with core counts that add up; a plan over it runs between 1 and KX_MAX_LANES
// threads, at most as many lanes as threads, on CPUs of the topology.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lib/lane_plan.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 4096) return 0;
    size_t nul = 0;
    while (nul < size && data[nul]) ++nul;
    std::string text((const char*)data, nul);
    u32 count = 0xDEAD;
    if (lane_count_parse(text.c_str(), &count)) {
        if (text == "auto") {
            FUZZ_CHECK(count == 0, "\"auto\" is count 0");
        } else {
            FUZZ_CHECK(!text.empty() && text.size() <= 9, "a count is 1 to 9 characters");
            for (char c : text) FUZZ_CHECK(c >= '0' && c <= '9', "a count is decimal digits");
            FUZZ_CHECK(count > 0 && count == (u32)strtoul(text.c_str(), nullptr, 10), "a count is its digits' value");
        }
    }

    // The rest: raw CPU entries, 32 bytes each.
    const u8* rest = data + (nul < size ? nul + 1 : size);
    size_t rest_size = data + size - rest;
    u32 n = (u32)(rest_size / sizeof(OsCpuRawEntry));
    if (n > 256) n = 256;
    std::vector<OsCpuRawEntry> raw(n);
    if (n) memcpy(raw.data(), rest, n * sizeof(OsCpuRawEntry));
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope.arena);
    OsCpuTopology t = {};
    os_cpu_topology_build(&t, raw.data(), n, &a);
    FUZZ_CHECK(t.cpu_count == n, "every raw CPU is listed");
    FUZZ_CHECK(t.class_count <= OS_CPU_MAX_CLASSES, "at most 8 classes");
    std::vector<u32> seen(n, 0);
    u32 cores_in_classes = 0;
    for (u32 c = 0; c < t.class_count; ++c) cores_in_classes += t.class_cores[c];
    if (n) FUZZ_CHECK(cores_in_classes == t.core_count, "class core counts add up to the cores");
    for (u32 i = 0; i < n; ++i) {
        const OsCpuRecord* r = &t.cpus[i];
        FUZZ_CHECK(r->core < t.core_count && r->domain < t.domain_count && r->class_rank < OS_CPU_MAX_CLASSES, "numbers in range");
        if (i > 0) {
            const OsCpuRecord* p = &t.cpus[i - 1];
            FUZZ_CHECK(r->class_rank >= p->class_rank, "fastest class first");
            FUZZ_CHECK(r->core == p->core || r->core == p->core + 1, "cores numbered densely in order");
            FUZZ_CHECK(r->core != p->core || r->smt_index == p->smt_index + 1, "SMT siblings next to each other");
        }
    }
    if (n) {
        LanePlan plan;
        u32 limit = (u32)(size % 97);  // the platform's thread limit; 0 allows one thread
        lane_plan_compute(&plan, &t, count == 0xDEAD ? 0 : KX_MIN(count, 1000u), LANE_PLAN_SOURCE_ARG, limit);
        FUZZ_CHECK(plan.thread_count >= 1 && plan.thread_count <= KX_MAX_LANES, "1 to KX_MAX_LANES threads");
        FUZZ_CHECK(plan.lane_count >= 1 && plan.lane_count <= plan.thread_count, "lanes within the threads");
        for (u32 i = 0; i < plan.thread_count; ++i) FUZZ_CHECK(plan.cpu[i] < n, "threads run on the topology's CPUs");
    }
    temp_end(&scope);
    return 0;
}
