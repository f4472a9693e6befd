// Lane plan: how many threads the engine starts, how many of them are lanes (the rest are task
// workers), and on which CPUs they run.
//
// The host makes one plan at start-up, on the main thread, after os_init has gathered the CPU
// topology: lane_plan_make, then os_cpu_topology_log and lane_plan_report; then every thread, the
// main thread first, calls lane_placement_apply with its own index as it starts.
//
// The lane count comes from the first valid source of: "--lanes" (a count or "auto"), the
// environment variable KX_LANES (the same), the configured count (KxAppConfig.lanes, 0 = not
// set), else automatic: the cores of the fastest class. The thread count covers every logical
// CPU (or the cgroup quota), at most KX_MAX_LANES. KX_LANE_PLACEMENT ("on"/"off", default off)
// pins threads to the plan's CPUs. Bad values are logged with the value quoted and skipped.
#pragma once
#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"

enum LanePlanSource {
    LANE_PLAN_SOURCE_AUTO = 0,
    LANE_PLAN_SOURCE_CONFIG = 1,  // KxAppConfig.lanes
    LANE_PLAN_SOURCE_ENV = 2,     // KX_LANES
    LANE_PLAN_SOURCE_ARG = 3,     // "--lanes"
};

struct LanePlan {
    u32 thread_count;  // threads to run: lanes plus task workers
    u32 lane_count;
    u32 source;        // LanePlanSource
    u32 requested;     // the requested lane count, 0 = automatic
    u32 placement;     // 1 when threads are pinned to CPUs
    u32 cpu[KX_MAX_LANES];  // index into the topology's CPUs for threads 0 to 63
};

// True with a count (0 for "auto"); false unless the text is "auto" or 1 to 9 decimal digits
// with a value above 0.
b32 lane_count_parse(const char* text, u32* out_count);
// arg: the text after "--lanes" on the command line, or null. configured: KxAppConfig.lanes.
LanePlan* lane_plan_make(LanePlan* out, const char* arg, u32 configured);
// limit: the platform's thread limit (os_thread_limit); 0 allows a single thread.
LanePlan* lane_plan_compute(LanePlan* out, const OsCpuTopology* t, u32 requested, u32 source, u32 limit);
void lane_plan_report(const LanePlan* p, const OsCpuTopology* t);
void lane_placement_apply(const LanePlan* p, u32 index);
