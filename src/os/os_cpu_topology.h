// CPU topology: the machine's usable logical CPUs, ordered for the lane plan, and thread placement.
//
// os_init gathers the raw entries once during single-threaded start-up (os_cpu_topology_read),
// orders them (os_cpu_topology_build) into the one process-wide record that os_cpu_info returns;
// everything is read-only afterwards. The order is: fastest efficiency class first, then by
// last-level cache, core and logical number, so that a core's SMT siblings sit next to each other.
//
// On this platform the entries come from sysfs (topology/core_id, topology/physical_package_id,
// cache/index3/id and cpu_capacity when the kernel offers it) for the CPUs in the process's
// affinity mask, and the CPU quota from the cgroup's cpu.max. Without cpu_capacity every CPU is
// of one class and the classes count as unknown. Placement sets the thread's affinity mask.
#pragma once
#include "lib/memory.h"

enum { OS_CPU_MAX_CLASSES = 8 };

// What the OS layer reports per usable logical CPU, before ordering.
struct OsCpuRawEntry {
    u64 core_key;          // package in the high half, core index in the low half
    u64 cache_key;         // package in the high half, last-level cache index in the low half
    u32 efficiency_class;  // higher is faster
    u32 logical;           // the OS's CPU number
    u32 cpu_set_id;        // 0 when the OS gave none (always, on this platform)
    u32 reserved;
};
static_assert(sizeof(OsCpuRawEntry) == 32, "raw CPU entry is 32 bytes");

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
// Reads this machine's usable CPUs and quota and builds t with them (leaves the name as it is).
void os_cpu_topology_read(OsCpuTopology* t, Allocator* a);

// The process-wide topology that os_init filled.
const OsCpuTopology* os_cpu_info(void);

// Lets the calling thread run on the listed CPUs (indices into os_cpu_info()'s records); the ideal
// CPU has no twin on this platform and only its range is checked. True when the OS accepted it.
b32 os_thread_place(const u32* cpus, u32 count, u32 ideal);
