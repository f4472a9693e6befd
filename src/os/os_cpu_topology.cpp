/*
 * Turns the raw CPU list from os_cpu_identity into ordered records, ranks efficiency classes, and
 * numbers cores and cache domains. os_cpu_info builds the topology once per process under
 * pthread_once, and os_thread_place pins the calling thread to CPUs given by index into that
 * order. Records come from a process-lifetime arena, and the scratch arrays come from the thread's
 * scratch arena.
 */
#include "os/os_cpu_topology.h"

#include <pthread.h>
#include <sched.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Stable order: class rank (fastest first), cache key, core key, logical number.
static b32 os_cpu_raw_before(const OsCpuRawEntry* a, u8 rank_a, const OsCpuRawEntry* b, u8 rank_b) {
    // A lower rank means a higher efficiency_class value, since classes are listed in descending
    // order.
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a->cache_key != b->cache_key) return a->cache_key < b->cache_key;
    if (a->core_key != b->core_key) return a->core_key < b->core_key;
    return a->logical < b->logical;
}

// With n == 0 only cpus and cpu_count are set; the other fields keep their previous values.
void os_cpu_topology_build(OsCpuTopology* t, const OsCpuRawEntry* raw, u32 n, Allocator* a) {
    if (n == 0) {
        t->cpus = nullptr;
        t->cpu_count = 0;
        return;
    }
    Arena* scratch = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, scratch);

    // Distinct classes, descending; a CPU's rank is its class's place in that list, capped at 7.
    u32* classes = (u32*)arena_alloc(scratch, (u64)n * sizeof(u32), 16, 0);
    u32 distinct = 0;
    for (u32 i = 0; i < n; ++i) {
        u32 c = raw[i].efficiency_class, j = 0;
        while (j < distinct && classes[j] != c) ++j;
        if (j < distinct) continue;
        j = distinct++;
        // Inserts each new class so the list stays descending: classes 0,1,1,0 give the list [1,
        // 0], ranking class 1 as 0.
        while (j > 0 && classes[j - 1] < c) {
            classes[j] = classes[j - 1];
            --j;
        }
        classes[j] = c;
    }
    u8* rank = (u8*)arena_alloc(scratch, n, 16, 0);
    for (u32 i = 0; i < n; ++i) {
        u32 j = 0;
        while (classes[j] != raw[i].efficiency_class) ++j;
        rank[i] = (u8)KX_MIN(j, (u32)OS_CPU_MAX_CLASSES - 1);
    }
    t->class_count = KX_MIN(distinct, (u32)OS_CPU_MAX_CLASSES);

    // Insertion sort of indices: stable, and CPU lists are short.
    u32* order = (u32*)arena_alloc(scratch, (u64)n * sizeof(u32), 16, 0);
    for (u32 i = 0; i < n; ++i) {
        u32 j = i;
        // Strict comparison keeps equal entries in input order, which makes the sort stable.
        while (j > 0 && os_cpu_raw_before(&raw[i], rank[i], &raw[order[j - 1]], rank[order[j - 1]])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }

    OsCpuRecord* cpus = (OsCpuRecord*)allocator_alloc(a, (u64)n * sizeof(OsCpuRecord), 16, 1);
    for (u32 r = 0; r < OS_CPU_MAX_CLASSES; ++r) t->class_cores[r] = 0;
    u32 core = 0, domain = 0, smt = 0;
    for (u32 k = 0; k < n; ++k) {
        const OsCpuRawEntry* e = &raw[order[k]];
        u8 e_rank = rank[order[k]];
        if (k > 0) {
            const OsCpuRawEntry* p = &raw[order[k - 1]];
            // A new cache key or rank opens a new domain and core; the same core key means an SMT
            // sibling; anything else is a new core in the same domain.
            if (e->cache_key != p->cache_key || e_rank != rank[order[k - 1]]) {
                ++domain;
                ++core;
                smt = 0;
            } else if (e->core_key == p->core_key) {
                ++smt;
            } else {
                ++core;
                smt = 0;
            }
        }
        // Counts only each core's first logical CPU, so class_cores counts cores, not threads.
        if (smt == 0) t->class_cores[e_rank]++;
        cpus[k].core = core;
        cpus[k].logical = e->logical;
        cpus[k].cpu_set_id = e->cpu_set_id;
        cpus[k].domain = (u16)domain;
        cpus[k].class_rank = e_rank;
        cpus[k].smt_index = (u8)KX_MIN(smt, 255u);
    }
    t->cpus = cpus;
    // Indices start at 0, so the totals are the last index plus one.
    t->core_count = core + 1;
    t->domain_count = domain + 1;
    t->cpu_count = n;
    temp_end(&scope);
}

void os_cpu_topology_log(const OsCpuTopology* t) {
    char buf[256];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof(buf));
    SB_APPENDF(&sb, "cpu: %, ", fa_cstr(t->name[0] ? t->name : "unknown"));
    if (t->classes_known) {
        for (u32 i = 0; i < t->class_count; ++i) {
            u32 cores = t->class_cores[i];
            SB_APPENDF(&sb, "%% class-% core%", fa_cstr(i ? " + " : ""), fa_u32(cores), fa_u32(i),
                       fa_cstr(cores == 1 ? "" : "s"));
        }
    } else {
        SB_APPENDF(&sb, "% cores (classes unknown)", fa_u32(t->core_count));
    }
    SB_APPENDF(&sb, ", % logical, % cache domain%", fa_u32(t->cpu_count), fa_u32(t->domain_count),
               fa_cstr(t->domain_count == 1 ? "" : "s"));
    if (t->cpu_quota) SB_APPENDF(&sb, ", cgroup quota % cpus", fa_u32(t->cpu_quota));
    LOG_INFO("os", "%", fa_cstr(sb.buf));
}

static OsCpuTopology g_os_cpu_topology;
static pthread_once_t g_os_cpu_topology_once = PTHREAD_ONCE_INIT;

static void os_cpu_topology_make(void) {
    const OsCpuIdentity* id = os_cpu_identity();
    OsCpuTopology* t = &g_os_cpu_topology;
    // Copies up to one byte short of the buffer; the static storage is zeroed, so the name stays
    // terminated.
    for (u32 i = 0; i + 1 < sizeof(t->name) && id->name[i]; ++i) t->name[i] = id->name[i];
    t->classes_known = id->classes_known;
    t->cpu_quota = id->cpu_quota;
    // The records live as long as the process, like everything os_init gathers.
    Arena* arena = arena_create_tagged(KX_MB(1), KX_KB(64), __FILE__, __LINE__);
    // On failure the static topology keeps cpu_count 0, and os_thread_place then returns 0.
    if (!arena) return;
    // Static so the allocator outlives this call, as the records it hands out do.
    static Allocator alloc;
    allocator_from_arena(&alloc, arena);
    os_cpu_topology_build(t, id->raw, id->raw_count, &alloc);
}

const OsCpuTopology* os_cpu_info(void) {
    pthread_once(&g_os_cpu_topology_once, os_cpu_topology_make);
    return &g_os_cpu_topology;
}

b32 os_thread_place(const u32* cpus, u32 count, u32 ideal) {
    const OsCpuTopology* t = os_cpu_info();
    if (!t || t->cpu_count == 0) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    u32 listed = 0;
    for (u32 i = 0; i < count; ++i) {
        // Entries are indices into the sorted cpus array, not logical numbers; out-of-range ones
        // are skipped.
        if (cpus[i] >= t->cpu_count || t->cpus[cpus[i]].logical >= CPU_SETSIZE) continue;
        CPU_SET(t->cpus[cpus[i]].logical, &set);
        ++listed;
    }
    (void)ideal;
    // With no usable entry the affinity is left unchanged and the call reports success.
    return listed == 0 || pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}
