/*
 * Builds the lane plan at start-up. lane_plan_make picks the requested lane count from the command
 * line, then KX_LANES, then the configured value, and reads KX_LANE_PLACEMENT. lane_plan_compute
 * turns that request and the CPU topology into a thread count, a lane count and a CPU order for
 * every thread slot. lane_plan_report logs where the lanes landed, and lane_placement_apply pins
 * one thread using the finished plan.
 */
#include "lib/lane_plan.h"

#include "lib/log.h"
#include "lib/string_builder.h"
#include "os/os.h"
#include "os/os_desktop.h"


enum { LANE_PLAN_ENV_BYTES = 32, LANE_PLAN_REPORT_BYTES = 256 };

static const char* lane_plan_source_name(u32 source) {
    switch (source) {
        case LANE_PLAN_SOURCE_ARG: return "--lanes";
        case LANE_PLAN_SOURCE_ENV: return "KX_LANES";
        case LANE_PLAN_SOURCE_CONFIG: return "KxAppConfig.lanes";
        default: return "auto";
    }
}

// "auto" gives 0, meaning automatic. At most 9 digits are taken, so the largest value, 999999999,
// never overflows a u32; "0" and any sign or space are rejected.
b32 lane_count_parse(const char* text, u32* out_count) {
    if (!text || !text[0]) return 0;
    if (cstr_equal(text, "auto")) {
        *out_count = 0;
        return 1;
    }
    u32 value = 0, digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || ++digits > 9) return 0;
        value = value * 10 + (u32)(*p - '0');
    }
    if (value == 0) return 0;
    *out_count = value;
    return 1;
}

LanePlan* lane_plan_make(LanePlan* out, const char* arg, u32 configured) {
    u32 requested = 0, source = LANE_PLAN_SOURCE_AUTO;
    b32 decided = 0;
    u32 count = 0;
    if (arg) {
        if (lane_count_parse(arg, &count)) {
            requested = count;
            source = LANE_PLAN_SOURCE_ARG;
            decided = 1;
        } else {
            LOG_WARN("lib", "--lanes \"%\" is neither a positive count nor \"auto\"; ignoring it", fa_cstr(arg));
        }
    }

    // KX_LANES is read, and warned about, even when "--lanes" decides.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The buffer lives in scratch and is released at temp_end, so env must not be used after that.
    char* env = (char*)arena_alloc(scratch, LANE_PLAN_ENV_BYTES, 16, 1);
    if (os_get_env("KX_LANES", env, LANE_PLAN_ENV_BYTES) != 0) {
        if (!lane_count_parse(env, &count)) {
            LOG_WARN("lib", "KX_LANES=\"%\" is neither a positive count nor \"auto\"; ignoring it", fa_cstr(env));
        } else if (!decided) {
            requested = count;
            source = LANE_PLAN_SOURCE_ENV;
            decided = 1;
        }
    }
    temp_end(&scope);

    u32 placement = 0;
    char value[LANE_PLAN_ENV_BYTES];
    // Any value other than "on" or "off" leaves placement off.
    if (os_get_env("KX_LANE_PLACEMENT", value, sizeof(value)) != 0) {
        if (cstr_equal(value, "on")) {
            placement = 1;
        } else if (!cstr_equal(value, "off")) {
            LOG_WARN("lib", "KX_LANE_PLACEMENT=\"%\" is neither \"on\" nor \"off\"; keeping off", fa_cstr(value));
        }
    }

    // The configured count is used only when neither the argument nor KX_LANES gave a valid count.
    if (!decided && configured != 0) {
        requested = configured;
        source = LANE_PLAN_SOURCE_CONFIG;
    }
    // lane_plan_compute clears placement, so the value read above is stored after it.
    lane_plan_compute(out, os_cpu_info(), requested, source, os_thread_limit());
    out->placement = placement;
    return out;
}

LanePlan* lane_plan_compute(LanePlan* out, const OsCpuTopology* t, u32 requested, u32 source, u32 limit) {
    // A limit of 0 still allows one thread.
    const u32 max = limit == 0 ? 1 : KX_MIN(limit, (u32)KX_MAX_LANES);
    u32 budget = KX_MAX(t->cpu_count, 1u);
    // For example, 16 CPUs under a quota of 4 give a budget of 4.
    if (t->cpu_quota != 0 && t->cpu_quota < budget) budget = t->cpu_quota;
    if (requested > max) {
        LOG_WARN("lib", "% lanes requested, running % (%)", fa_u32(requested), fa_u32(max),
                 fa_cstr(limit > 63 ? "KX_MAX_LANES" : "the most this platform can start"));
        requested = max;
    }
    // Threads cover the budget, or more when more lanes are requested. With budget 4: requesting 6
    // gives 6 threads, requesting 0 gives 4.
    out->thread_count = KX_MIN(KX_MAX(budget, requested), max);
    out->requested = requested;
    out->source = source;
    out->placement = 0;
    u32 lanes = requested;
    if (lanes == 0) {
        // Automatic uses class_cores[0] when classes are known, otherwise the core count, clamped
        // to the thread count.
        lanes = t->classes_known ? t->class_cores[0] : t->core_count;
        if (lanes == 0 || lanes > out->thread_count) lanes = out->thread_count;
    }
    out->lane_count = lanes;

    // Each core's first CPU in topology order, then the SMT siblings; repeated when the plan
    // holds more threads than there are CPUs.
    u32 written = 0;
    // Pass 0 takes each CPU with smt_index 0 and pass 1 takes the siblings. For example, 4 cores
    // with 2 siblings each, listed in pairs, give 0,2,4,6,1,3,5,7.
    for (u32 pass = 0; pass < 2; ++pass)
        for (u32 i = 0; i < t->cpu_count && written < KX_MAX_LANES; ++i)
            if ((t->cpus[i].smt_index == 0) == (pass == 0)) out->cpu[written++] = i;
    // The remaining slots repeat that order cyclically; with no CPUs every slot is 0.
    for (u32 j = written; j < KX_MAX_LANES; ++j) out->cpu[j] = written ? out->cpu[j % written] : 0;
    return out;
}

void lane_plan_report(const LanePlan* p, const OsCpuTopology* t) {
    u32 per_rank[OS_CPU_MAX_CLASSES] = {};
    u32 smt = 0;
    // An empty topology has no records to index, so only the header line is written.
    if (t->cpu_count != 0) {
        for (u32 i = 0; i < p->lane_count && i < KX_MAX_LANES; ++i) {
            const OsCpuRecord* c = &t->cpus[p->cpu[i]];
            if (c->smt_index != 0) {
                ++smt;
            } else {
                per_rank[c->class_rank]++;
            }
        }
    }
    char buf[LANE_PLAN_REPORT_BYTES];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof(buf));
    SB_APPENDF(&sb, "lanes: % (%) of % threads", fa_u32(p->lane_count), fa_cstr(lane_plan_source_name(p->source)),
               fa_u32(p->thread_count));
    for (u32 r = 0; r < OS_CPU_MAX_CLASSES; ++r)
        if (per_rank[r]) SB_APPENDF(&sb, ", % on class-% cores", fa_u32(per_rank[r]), fa_u32(r));
    if (smt) SB_APPENDF(&sb, ", % on SMT siblings", fa_u32(smt));
    SB_APPENDF(&sb, ", placement %", fa_cstr(p->placement ? "on" : "off"));
    LOG_INFO("lib", "%", fa_cstr(sb.buf));
}

// This does nothing unless placement is on and the index names a planned thread.
void lane_placement_apply(const LanePlan* p, u32 index) {
    if (!p->placement || index >= p->thread_count) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* distinct = (u32*)arena_alloc(scratch, (u64)p->thread_count * sizeof(u32), 16, 0);
    u32 count = 0;
    // The CPU list repeats when there are more threads than CPUs, so it is reduced to distinct
    // CPUs before being passed with this thread's own CPU.
    for (u32 i = 0; i < p->thread_count; ++i) {
        u32 j = 0;
        while (j < count && distinct[j] != p->cpu[i]) ++j;
        if (j == count) distinct[count++] = p->cpu[i];
    }
    // A refusal is only logged, and the thread runs on unpinned.
    if (!os_thread_place(distinct, count, p->cpu[index]))
        LOG_WARN("lib", "lane %: the OS refused part of its placement", fa_u32(index));
    temp_end(&scope);
}
