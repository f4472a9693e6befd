#include "os/os_cpu_topology.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Stable order: class rank (fastest first), cache key, core key, logical number.
static b32 os_cpu_raw_before(const OsCpuRawEntry* a, u8 rank_a, const OsCpuRawEntry* b, u8 rank_b) {
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a->cache_key != b->cache_key) return a->cache_key < b->cache_key;
    if (a->core_key != b->core_key) return a->core_key < b->core_key;
    return a->logical < b->logical;
}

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
        if (smt == 0) t->class_cores[e_rank]++;
        cpus[k].core = core;
        cpus[k].logical = e->logical;
        cpus[k].cpu_set_id = e->cpu_set_id;
        cpus[k].domain = (u16)domain;
        cpus[k].class_rank = e_rank;
        cpus[k].smt_index = (u8)KX_MIN(smt, 255u);
    }
    t->cpus = cpus;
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

// Reads a small text file (sysfs, procfs) into buf; false when it cannot be read or is empty.
static b32 os_cpu_read_text(const char* path, char* buf, u32 cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = read(fd, buf, cap - 1);
    close(fd);
    if (got <= 0) return 0;
    buf[got] = 0;
    return 1;
}

// Parses a decimal number at the start of the text; false when there is none.
static b32 os_cpu_parse_u64(const char* s, u64* out) {
    if (*s < '0' || *s > '9') return 0;
    u64 v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + (u64)(*s - '0');
    *out = v;
    return 1;
}

static b32 os_cpu_read_u64(const char* path, u64* out) {
    char buf[64];
    return os_cpu_read_text(path, buf, sizeof(buf)) && os_cpu_parse_u64(buf, out);
}

// The cgroup v2 cpu.max quota of this process's group and its ancestors, as whole CPUs (rounded
// up); 0 when no level sets one.
static u32 os_cpu_cgroup_quota(void) {
    char cg[512];
    char dir[512] = "";
    if (os_cpu_read_text("/proc/self/cgroup", cg, sizeof(cg))) {
        // The unified hierarchy's line reads "0::<path>".
        for (const char* line = cg; *line;) {
            const char* end = line;
            while (*end && *end != '\n') ++end;
            if (end - line > 3 && line[0] == '0' && line[1] == ':' && line[2] == ':' &&
                (u64)(end - line - 3) < sizeof(dir)) {
                u32 len = (u32)(end - line - 3);
                for (u32 i = 0; i < len; ++i) dir[i] = line[3 + i];
                dir[len] = 0;
                break;
            }
            line = *end ? end + 1 : end;
        }
    }
    u32 best = 0;
    for (;;) {
        u32 len = 0;
        while (dir[len]) ++len;
        while (len > 0 && dir[len - 1] == '/') dir[--len] = 0;
        char path[640];
        snprintf(path, sizeof(path), "/sys/fs/cgroup%s/cpu.max", dir);
        char text[64];
        u64 quota = 0, period = 0;
        if (os_cpu_read_text(path, text, sizeof(text)) && os_cpu_parse_u64(text, &quota)) {
            const char* p = text;
            while (*p && *p != ' ') ++p;
            while (*p == ' ') ++p;
            if (os_cpu_parse_u64(p, &period) && period != 0) {
                u64 cpus = KX_MAX((quota + period - 1) / period, 1ull);
                cpus = KX_MIN(cpus, 0xFFFFFFFFull);
                if (best == 0 || cpus < best) best = (u32)cpus;
            }
        }
        if (len == 0) break;
        while (len > 0 && dir[len - 1] != '/') --len;
        dir[len] = 0;
    }
    return best;
}

void os_cpu_topology_read(OsCpuTopology* t, Allocator* a) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    u32 usable = 0;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) usable = (u32)CPU_COUNT(&allowed);
    if (usable == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        usable = online > 0 ? (u32)KX_MIN(online, (long)CPU_SETSIZE) : 1;
        CPU_ZERO(&allowed);
        for (u32 i = 0; i < usable; ++i) CPU_SET(i, &allowed);
    }

    Arena* scratch = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, scratch);
    OsCpuRawEntry* raw = (OsCpuRawEntry*)arena_alloc(scratch, (u64)usable * sizeof(OsCpuRawEntry), 16, 1);
    u32 n = 0, with_capacity = 0;
    b32 topology_read = 1;
    for (u32 cpu = 0; cpu < CPU_SETSIZE && n < usable; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        char path[128];
        u64 core = 0, package = 0, cache = 0, capacity = 0;
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/topology/core_id", cpu);
        if (!os_cpu_read_u64(path, &core)) topology_read = 0;
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/topology/physical_package_id", cpu);
        if (!os_cpu_read_u64(path, &package)) package = 0;
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/cache/index3/id", cpu);
        if (!os_cpu_read_u64(path, &cache)) cache = 0;  // no shared last-level cache: one per package
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/cpu_capacity", cpu);
        if (os_cpu_read_u64(path, &capacity)) with_capacity++;
        OsCpuRawEntry* e = &raw[n++];
        e->core_key = (package << 32) | (core & 0xFFFFFFFFull);
        e->cache_key = (package << 32) | (cache & 0xFFFFFFFFull);
        e->efficiency_class = (u32)KX_MIN(capacity, 0xFFFFFFFFull);
        e->logical = cpu;
    }
    if (!topology_read) {
        // Without core ids every CPU counts as a core of its own.
        for (u32 i = 0; i < n; ++i) {
            raw[i].core_key = i;
            raw[i].cache_key = 0;
        }
    }
    b32 classes_known = topology_read && with_capacity == n;
    if (!classes_known)
        for (u32 i = 0; i < n; ++i) raw[i].efficiency_class = 0;
    t->classes_known = classes_known;
    t->cpu_quota = os_cpu_cgroup_quota();
    os_cpu_topology_build(t, raw, n, a);
    temp_end(&scope);
}

b32 os_thread_place(const u32* cpus, u32 count, u32 ideal) {
    const OsCpuTopology* t = os_cpu_info();
    if (!t || t->cpu_count == 0) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    u32 listed = 0;
    for (u32 i = 0; i < count; ++i) {
        if (cpus[i] >= t->cpu_count || t->cpus[cpus[i]].logical >= CPU_SETSIZE) continue;
        CPU_SET(t->cpus[cpus[i]].logical, &set);
        ++listed;
    }
    (void)ideal;
    return listed == 0 || pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}
