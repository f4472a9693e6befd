// CPU topology: the machine's usable logical CPUs, ordered for the lane plan, and thread placement.
//
// os_init gathers the raw entries (OsCpuRawEntry, os.h) during single-threaded start-up; the
// first call of os_cpu_info orders them (os_cpu_topology_build) into the one process-wide record,
// read-only afterwards. The host makes that call on the main thread during start-up (the lane
// plan), after os_init. The order is: fastest efficiency class first, then by last-level cache,
// core and logical number, so that a core's SMT siblings sit next to each other.
//
// Placement sets the calling thread's affinity mask to the plan's CPUs; this platform has no
// ideal-processor hint and no power-throttling switch, so a thread does not prefer its own CPU.
#pragma once
#include "lib/memory.h"
#include "os/os.h"

enum { OS_CPU_MAX_CLASSES = 8 };

struct OsCpuRecord {
    u32 core;        // core number in topology order
    u32 logical;
    u32 cpu_set_id;
    u16 domain;      // last-level cache domain number in topology order
    u8 class_rank;   // 0 is the fastest class, at most 7
    u8 smt_index;    // 0 for a core's first CPU, 1 and up for its SMT siblings
};

struct OsCpuTopology {
    char name[64];      // the processor's name, NUL-terminated; empty when unknown
    OsCpuRecord* cpus;  // cpu_count records in topology order
    u32 cpu_count;
    u32 core_count;
    u32 domain_count;
    u32 class_count;    // distinct efficiency classes, at most 8
    u32 class_cores[OS_CPU_MAX_CLASSES];  // cores per class rank
    u32 cpu_quota;      // CPUs a cgroup quota allows; 0 when none
    u32 classes_known;  // 1 when the OS reported efficiency classes
};

// Orders n raw entries into t (records from the allocator). n = 0 leaves cpus null and cpu_count
// 0 and writes nothing else.
void os_cpu_topology_build(OsCpuTopology* t, const OsCpuRawEntry* raw, u32 n, Allocator* a);
// Logs one INFO line in the category "os" describing the topology.
void os_cpu_topology_log(const OsCpuTopology* t);
// The process-wide topology, ordered from what os_init gathered (os_cpu_identity), with its name.
const OsCpuTopology* os_cpu_info(void);

// Lets the calling thread run on the listed CPUs (indices into os_cpu_info()'s records); the ideal
// CPU has no twin on this platform and only its range is checked. True when the OS accepted it.
b32 os_thread_place(const u32* cpus, u32 count, u32 ideal);
