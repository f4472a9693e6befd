/*
 * Collects frame timings on the main thread. perf_stats_begin_frame stamps the start of a frame,
 * and perf_stats_frame closes it: it reads the GPU scope timers, rolls the CPU scope totals over
 * and, during the measurement window, stores one column of samples per frame. The window skips
 * warmup frames, samples window frames and then logs a summary once. CPU scopes nest by depth and
 * add up per name. GPU scopes allow one open at a time, with one timer per use of a name per
 * frame. A separate ring of frame, CPU and GPU times serves the history queries.
 */
#include "engine/host/kx_perf_stats.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_memory_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/kx_command_registry.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Marks an empty slot or the absence of an open GPU scope; name indexes never reach this value.
static const u32 PERF_NONE = 0xFFFFFFFFu;

// One GPU scope name. timers[u] measures the name's u-th use within a frame and is kept across
// frames, timers_made counts the timers created so far, uses counts this frame's uses, and the
// floats hold the results of the last frame read.
struct PerfGpuScopeName {
    const char* name;
    GpuTimer timers[PERF_GPU_SCOPE_USES];
    u32 timers_made;
    u32 uses;
    f32 last_end, span, vertex, delta;
};

struct PerfStats {
    // Measurement window.
    u32 warmup, window, frame_counter, done;
    u64 frame_start;
    u32 commands_registered;
    // Samples.
    f32 cpu[PERF_MAX_WINDOW], dt[PERF_MAX_WINDOW], gpu[PERF_MAX_WINDOW];
    const char* other_names[PERF_OTHER_GPU_TIMERS];
    u32 other_count;
    f32 other[PERF_OTHER_GPU_TIMERS][PERF_MAX_WINDOW];
    f32 cpu_scope_samples[PERF_CPU_SCOPE_NAMES][PERF_MAX_WINDOW];
    // Three series per GPU scope name, in the order delta, span and vertex.
    f32 gpu_scope_samples[PERF_GPU_SCOPE_NAMES][3][PERF_MAX_WINDOW];
    u64 mem_used[PERF_MAX_WINDOW], mem_commit[PERF_MAX_WINDOW], gpu_mem[PERF_MAX_WINDOW];
    // CPU scopes.
    u32 cpu_depth;
    // Per nesting depth: the name slot of the open CPU scope, PERF_NONE when unnamed, and its
    // start time.
    u32 cpu_slot[PERF_CPU_SCOPE_DEPTH];
    u64 cpu_start[PERF_CPU_SCOPE_DEPTH];
    const char* cpu_names[PERF_CPU_SCOPE_NAMES];
    u32 cpu_name_count;
    // cpu_current accumulates during the running frame; cpu_last holds the finished frame and is
    // what gets sampled.
    f32 cpu_current[PERF_CPU_SCOPE_NAMES], cpu_last[PERF_CPU_SCOPE_NAMES];
    // GPU scopes.
    u32 gpu_level;
    PerfGpuScopeName gpu_names[PERF_GPU_SCOPE_NAMES];
    u32 gpu_name_count;
    u32 gpu_timers_total;
    // Name index and use number of the single open GPU scope; gpu_open_name is PERF_NONE when none
    // is open.
    u32 gpu_open_name, gpu_open_use;
    // History.
    f32 hist_frame[PERF_HISTORY_FRAMES], hist_cpu[PERF_HISTORY_FRAMES], hist_gpu[PERF_HISTORY_FRAMES];
    // Total pushes ever made; the write slot is this count modulo PERF_HISTORY_FRAMES.
    u64 hist_pushed;
};

// Zero at load (the sample tables stay out of the program image); the window's start values and
// the open GPU scope's "none" are set by perf_defaults before the first use.
static PerfStats perf;
// perf_defaults runs its body once, so any entry point may call it.
static u32 perf_defaults_set;

static void perf_defaults(void) {
    if (perf_defaults_set) return;
    perf_defaults_set = 1;
    perf.warmup = 100;
    perf.window = 100;
    perf.gpu_open_name = PERF_NONE;
}

static b32 perf_on_main(void) { return is_main_thread(); }

static u64 (*perf_clock)(void) = os_now_ns;
// A null clock restores the OS clock. The clock times frames and CPU scopes, not the history,
// which receives its values from the caller.
void perf_stats_set_clock(u64 (*now)(void)) { perf_clock = now ? now : os_now_ns; }

// Pointer equality is the quick path for names passed as the same literal; otherwise the contents
// are compared.
static b32 perf_same_name(const char* a, const char* b) { return a == b || cstr_equal(a, b); }

// ---------------------------------------------------------------------------------------------
// Console commands

static void perf_window_command(KxCommandContext* ctx, void* user) {
    (void)user;
    u32 n = 0;
    // The limit matches the per-frame sample arrays. Resetting the counter and done with warmup 0
    // starts a new run on the next frame, and its report follows after n frames.
    if (!parse_uint(ctx->args, &n) || n < 1 || n > PERF_MAX_WINDOW) {
        LOG_WARN("engine", "perf_window: expected a frame count in 1..%, got '%'", fa_u32(PERF_MAX_WINDOW),
                 fa_cstr(ctx->args));
        return;
    }
    perf.window = n;
    perf.warmup = 0;
    perf.frame_counter = 0;
    perf.done = 0;
    LOG_INFO("engine", "perf_window: measuring % frames", fa_u32(n));
}

static void perf_gpu_profile_command(KxCommandContext* ctx, void* user) {
    (void)user;
    perf_defaults();
    u32 level = 0;
    if (!parse_uint(ctx->args, &level) || level > 2) {
        LOG_WARN("engine", "gpu_profile: expected 0, 1 or 2, got '%'", fa_cstr(ctx->args));
        return;
    }
    // Timers are destroyed only when the level actually changes and no scope is open, because an
    // open scope's timer still has to be ended. All names are forgotten, so scopes register again
    // at the new level.
    if (level != perf.gpu_level && perf.gpu_open_name == PERF_NONE) {
        for (u32 i = 0; i < perf.gpu_name_count; ++i)
            for (u32 t = 0; t < perf.gpu_names[i].timers_made; ++t) gpu_destroy_timer(perf.gpu_names[i].timers[t]);
        memset(perf.gpu_names, 0, sizeof perf.gpu_names);
        perf.gpu_name_count = 0;
        perf.gpu_timers_total = 0;
    }
    perf.gpu_level = level;
    LOG_INFO("engine", "gpu_profile: level % (change level between perf_window runs)", fa_u32(level));
}

static void perf_gpumem_command(KxCommandContext* ctx, void* user) {
    (void)ctx;
    (void)user;
    gpu_memory_stats_log();
}

// ---------------------------------------------------------------------------------------------
// Frames

void perf_stats_begin_frame(void) {
    perf_defaults();
    if (!perf_on_main()) return;
    // The first main-thread frame registers the console commands once.
    if (!perf.commands_registered) {
        perf.commands_registered = 1;
        kx_command_register("perf_window", perf_window_command, nullptr);
        kx_command_register("gpumem", perf_gpumem_command, nullptr);
        kx_command_register("gpu_profile", perf_gpu_profile_command, nullptr);
    }
    perf.frame_start = perf_clock();
}

// Searches every created scope timer linearly, so that scope timers stay out of the "other"
// series.
static b32 perf_is_scope_timer(GpuTimer t) {
    for (u32 i = 0; i < perf.gpu_name_count; ++i)
        for (u32 j = 0; j < perf.gpu_names[i].timers_made; ++j)
            if (perf.gpu_names[i].timers[j] == t) return 1;
    return 0;
}

// Reads the timers of the uses recorded in the last frame. For each name, the earliest valid start
// and the latest valid end across its uses give span, and vertex adds the positive gap from each
// start to the timer's reserved value. Must run before perf_stats_frame resets uses, since uses
// limits which timers are read.
static void perf_gpu_scope_results(void) {
    b32 any_valid = 0;
    for (u32 i = 0; i < perf.gpu_name_count; ++i) {
        PerfGpuScopeName* s = &perf.gpu_names[i];
        f32 first = 0.0f, last = -1.0f, vertex = 0.0f;
        b32 valid = 0;
        for (u32 u = 0; u < s->uses && u < s->timers_made; ++u) {
            GpuTimerStats st;
            gpu_timer_stats(&st, s->timers[u]);
            if (!st.valid) continue;
            if (!valid || st.start_ms < first) first = st.start_ms;
            if (!valid || st.end_ms > last) last = st.end_ms;
            const f32 second = (f32)st.reserved;
            if (second - st.start_ms > 0.0f) vertex += second - st.start_ms;
            valid = 1;
        }
        s->last_end = valid ? last : -1.0f;
        s->span = valid ? last - first : 0.0f;
        s->vertex = vertex;
        any_valid |= valid;
    }
    if (!any_valid) return;
    // Deltas: names with a valid end in ascending order of end (stable), each minus the previous.
    u32 order[PERF_GPU_SCOPE_NAMES];
    u32 n = 0;
    for (u32 i = 0; i < perf.gpu_name_count; ++i) {
        perf.gpu_names[i].delta = 0.0f;
        if (perf.gpu_names[i].last_end < 0.0f) continue;
        u32 at = n++;
        while (at > 0 && perf.gpu_names[order[at - 1]].last_end > perf.gpu_names[i].last_end) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    // For example, ends of A 2.0, B 5.0 and C 4.0 sort as A, C, B and give deltas 2.0, 2.0 and
    // 1.0; the first delta is measured from 0.
    f32 prev = 0.0f;
    for (u32 k = 0; k < n; ++k) {
        PerfGpuScopeName* s = &perf.gpu_names[order[k]];
        const f32 d = s->last_end - prev;
        s->delta = d > 0.0f ? d : 0.0f;
        prev = s->last_end;
    }
}

// Writes column at of every series.
static void perf_take_samples(u32 at, f32 cpu_ms) {
    perf.cpu[at] = cpu_ms;
    const KxApp* app = kx_app_get();
    perf.dt[at] = app ? app->dt * 1000.0f : 0.0f;
    perf.gpu[at] = gpu_is_initialized() ? (f32)gpu_frame_ms() : 0.0f;
    const u32 timers = gpu_is_initialized() ? gpu_timer_count() : 0;
    u32 other = 0;
    // GPU timers not owned by a scope fill the other series in timer order, up to
    // PERF_OTHER_GPU_TIMERS. Their names are rewritten each frame, and other_count keeps the
    // largest count seen.
    for (u32 i = 0; i < timers && other < PERF_OTHER_GPU_TIMERS; ++i) {
        const GpuTimer t = gpu_timer_at(i);
        if (perf_is_scope_timer(t)) continue;
        perf.other_names[other] = gpu_timer_name(t);
        perf.other[other][at] = gpu_timer_result(t);
        ++other;
    }
    if (other > perf.other_count) perf.other_count = other;
    // cpu_last has just been filled by perf_stats_frame with the totals of the frame that ended.
    for (u32 i = 0; i < perf.cpu_name_count; ++i) perf.cpu_scope_samples[i][at] = perf.cpu_last[i];
    for (u32 i = 0; i < perf.gpu_name_count; ++i) {
        perf.gpu_scope_samples[i][0][at] = perf.gpu_names[i].delta;
        perf.gpu_scope_samples[i][1][at] = perf.gpu_names[i].span;
        perf.gpu_scope_samples[i][2][at] = perf.gpu_names[i].vertex;
    }
    // The memory columns sum used and committed bytes over all tracked records.
    const MemoryTrackerSnapshot* snap = memory_tracker_snapshot();
    u64 used = 0, commit = 0;
    for (u32 i = 0; i < snap->count; ++i) {
        used += snap->records[i].used;
        commit += snap->records[i].committed;
    }
    perf.mem_used[at] = used;
    perf.mem_commit[at] = commit;
    perf.gpu_mem[at] = gpu_is_initialized() ? gpu_memory_allocated_bytes() : 0;
}

// Quickselect: returns the k-th smallest value (0-based) and reorders v in place. A k past the end
// is clamped to the largest value, and an empty array gives 0. Each round swaps the middle element
// to the end as the pivot, moves smaller values to the front and keeps only the side that holds k.
// For example, {3, 1, 2} with k = 1 gives 2.
f32 perf_select(f32* v, u32 count, u32 k) {
    if (count == 0) return 0.0f;
    if (k >= count) k = count - 1;
    u32 lo = 0, hi = count - 1;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        f32 t = v[mid];
        v[mid] = v[hi];
        v[hi] = t;
        const f32 pivot = v[hi];
        u32 store = lo;
        for (u32 i = lo; i < hi; ++i) {
            if (v[i] < pivot) {
                t = v[i];
                v[i] = v[store];
                v[store] = t;
                ++store;
            }
        }
        t = v[store];
        v[store] = v[hi];
        v[hi] = t;
        if (k == store) break;
        if (k < store) hi = store - 1;
        else lo = store + 1;
    }
    return v[k];
}

// Needs n >= 1, since it reads values[0]. The median is taken on a scratch copy because
// perf_select reorders its input. p50 is the value at 0-based rank n / 2, so with 100 samples it
// is the 51st smallest.
static void perf_append_ms_series(StringBuilder* sb, const char* name, const f32* values, u32 n, Arena* scratch) {
    f32 sum = 0.0f, mn = values[0], mx = values[0];
    for (u32 i = 0; i < n; ++i) {
        sum += values[i];
        if (values[i] < mn) mn = values[i];
        if (values[i] > mx) mx = values[i];
    }
    f32* copy = (f32*)arena_alloc(scratch, sizeof(f32) * n, 16, 0);
    memcpy(copy, values, sizeof(f32) * n);
    const f32 p50 = perf_select(copy, n, n / 2);
    SB_APPENDF(sb, "\n  %: avg=% ms  min=% ms  max=% ms  p50=% ms", fa_cstr(name), fa_float_prec(sum / (f32)n, 2),
               fa_float_prec(mn, 2), fa_float_prec(mx, 2), fa_float_prec(p50, 2));
}

static void perf_append_bytes_series(StringBuilder* sb, const char* name, const u64* values, u32 n) {
    u64 sum = 0, mn = values[0], mx = values[0];
    for (u32 i = 0; i < n; ++i) {
        sum += values[i];
        if (values[i] < mn) mn = values[i];
        if (values[i] > mx) mx = values[i];
    }
    // The average is integer division, so it truncates.
    SB_APPENDF(sb, "\n  %: avg=% min=% max=%", fa_cstr(name), fa_bytes(sum / n), fa_bytes(mn), fa_bytes(mx));
}

// All text lives in the thread's scratch arena between temp_begin and temp_end. Every series uses
// exactly window samples, which the window filled before the report runs.
static void perf_report(void) {
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    StringBuilder sb;
    sb_create(&sb, 512, &a);
    const u32 n = perf.window;
    SB_APPENDF(&sb, "=== perf stats (% frames after % warmup) ===", fa_u32(n), fa_u32(perf.warmup));
    perf_append_ms_series(&sb, "cpu", perf.cpu, n, scratch);
    perf_append_ms_series(&sb, "dt", perf.dt, n, scratch);
    perf_append_ms_series(&sb, "gpu (frame)", perf.gpu, n, scratch);
    for (u32 i = 0; i < perf.other_count; ++i) perf_append_ms_series(&sb, perf.other_names[i], perf.other[i], n, scratch);
    for (u32 i = 0; i < perf.gpu_name_count; ++i) {
        const char* name = perf.gpu_names[i].name;
        perf_append_ms_series(&sb, name, perf.gpu_scope_samples[i][0], n, scratch);
        String span, vertex;
        KX_FORMAT_ARGS(span_args, fa_cstr(name));
        sb_printf_alloc(&span, &a, "  % span", &span_args);
        KX_FORMAT_ARGS(vertex_args, fa_cstr(name));
        sb_printf_alloc(&vertex, &a, "  % vertex", &vertex_args);
        perf_append_ms_series(&sb, span.value, perf.gpu_scope_samples[i][1], n, scratch);
        perf_append_ms_series(&sb, vertex.value, perf.gpu_scope_samples[i][2], n, scratch);
    }
    for (u32 i = 0; i < perf.cpu_name_count; ++i)
        perf_append_ms_series(&sb, perf.cpu_names[i], perf.cpu_scope_samples[i], n, scratch);
    perf_append_bytes_series(&sb, "cpu mem used", perf.mem_used, n);
    perf_append_bytes_series(&sb, "cpu mem commit", perf.mem_commit, n);
    perf_append_bytes_series(&sb, "gpu mem", perf.gpu_mem, n);
    // The logger replaces control characters, so each line of the report is a log line of its own.
    const char* at = sb.buf;
    const char* end = sb.buf + sb.len;
    // The header has no newline and each series starts with one, so every series becomes its own
    // log line.
    while (at < end) {
        const char* line_end = (const char*)memchr(at, '\n', (size_t)(end - at));
        if (!line_end) line_end = end;
        LOG_INFO("engine", "%", fa_str(at, (u32)(line_end - at)));
        at = line_end + 1;
    }
    temp_end(&scope);
}

// The order matters: GPU results are read while uses still describes the frame, CPU totals roll
// over before sampling, and only then are the per-frame scope states reset. Returns 1 only on the
// frame that completes the window and writes the report. After that, done keeps sampling off until
// perf_window starts a new run.
u32 perf_stats_frame(void) {
    perf_defaults();
    if (!perf_on_main()) return 0;
    perf_gpu_scope_results();
    // CPU time runs from the stamp taken by perf_stats_begin_frame to now.
    const f32 cpu_ms = (f32)os_ns_to_ms(os_time_diff_ns(perf_clock(), perf.frame_start));
    for (u32 i = 0; i < perf.cpu_name_count; ++i) {
        perf.cpu_last[i] = perf.cpu_current[i];
        perf.cpu_current[i] = 0.0f;
    }
    // Depth and the open GPU scope are cleared every frame, so an unbalanced begin cannot carry
    // into the next frame.
    perf.cpu_depth = 0;
    for (u32 i = 0; i < perf.gpu_name_count; ++i) perf.gpu_names[i].uses = 0;
    perf.gpu_open_name = PERF_NONE;
    if (perf.done) return 0;
    // For example, with warmup 100 and window 100, frames 100..199 fill columns 0..99 and the
    // report follows frame 199.
    if (perf.frame_counter >= perf.warmup && perf.frame_counter < perf.warmup + perf.window)
        perf_take_samples(perf.frame_counter - perf.warmup, cpu_ms);
    perf.frame_counter += 1;
    if (perf.frame_counter == perf.warmup + perf.window) {
        perf_report();
        perf.done = 1;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// History

void perf_history_push(f32 frame_ms, f32 cpu_ms, f32 gpu_ms) {
    // Unlike the measurement window, the history records every frame for as long as the program
    // runs, and the ring keeps the last PERF_HISTORY_FRAMES.
    if (!perf_on_main()) return;
    const u32 slot = (u32)(perf.hist_pushed % PERF_HISTORY_FRAMES);
    perf.hist_frame[slot] = frame_ms;
    perf.hist_cpu[slot] = cpu_ms;
    perf.hist_gpu[slot] = gpu_ms;
    perf.hist_pushed += 1;
}

// Index of the i-th of the latest m frames, oldest first.
static u32 perf_history_slot(u32 m, u32 i) {
    // For example, after 5 pushes with m = 3, i = 0..2 gives slots 2, 3 and 4, assuming the ring
    // holds more than 4 frames.
    return (u32)((perf.hist_pushed - m + i) % PERF_HISTORY_FRAMES);
}

// Copies the newest frame times, at most capacity of them, oldest first; when capacity is the
// smaller, the oldest frames are left out. Returns the number written.
u32 perf_history_get(f32* out, u32 capacity) {
    u64 m = perf.hist_pushed < (u64)PERF_HISTORY_FRAMES ? perf.hist_pushed : (u64)PERF_HISTORY_FRAMES;
    if (capacity < m) m = capacity;
    for (u32 i = 0; i < (u32)m; ++i) out[i] = perf.hist_frame[perf_history_slot((u32)m, i)];
    return (u32)m;
}

// n = 0, or an n beyond the frames available, uses all available frames. The frame times are
// copied to the stack because perf_select reorders. p99 is the value at rank ceil(m * 0.99) - 1;
// for example, with m = 10 that is rank 9, the largest.
PerfHistoryStats* perf_history_stats(PerfHistoryStats* out, u32 n) {
    memset(out, 0, sizeof *out);
    out->total_frames = perf.hist_pushed;
    u32 m = (u32)(perf.hist_pushed < (u64)PERF_HISTORY_FRAMES ? perf.hist_pushed : (u64)PERF_HISTORY_FRAMES);
    if (n > 0 && n < m) m = n;
    if (m == 0) return out;
    f32 copy[PERF_HISTORY_FRAMES];
    f64 frame = 0.0, cpu = 0.0, gpu = 0.0;
    for (u32 i = 0; i < m; ++i) {
        const u32 s = perf_history_slot(m, i);
        copy[i] = perf.hist_frame[s];
        frame += perf.hist_frame[s];
        cpu += perf.hist_cpu[s];
        gpu += perf.hist_gpu[s];
    }
    out->frame_ms = (f32)(frame / m);
    out->cpu_ms = (f32)(cpu / m);
    out->gpu_ms = (f32)(gpu / m);
    // An average of 0.001 ms or less reports 0 fps rather than a huge value.
    out->fps = out->frame_ms > 0.001f ? 1000.0f / out->frame_ms : 0.0f;
    const u32 c = (u32)ceil((f64)m * 0.99);
    out->frame_ms_p99 = perf_select(copy, m, c ? c - 1 : 0);
    out->count = m;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scopes

void cpu_profile_scope_begin(const char* name) {
    // Depth counts every begin, even past PERF_CPU_SCOPE_DEPTH, so ends stay balanced. Only scopes
    // at depth PERF_CPU_SCOPE_NAMED_DEPTH or less get a name slot, and repeated uses of a name add
    // to one slot. Unnamed scopes, and any scope that finds the name table full, keep PERF_NONE,
    // which the end ignores.
    if (!perf_on_main()) return;
    const u32 d = perf.cpu_depth++;
    if (d >= PERF_CPU_SCOPE_DEPTH) return;
    u32 slot = PERF_NONE;
    if (d <= PERF_CPU_SCOPE_NAMED_DEPTH) {
        for (u32 i = 0; i < perf.cpu_name_count && slot == PERF_NONE; ++i)
            if (perf_same_name(perf.cpu_names[i], name)) slot = i;
        if (slot == PERF_NONE && perf.cpu_name_count < PERF_CPU_SCOPE_NAMES) {
            slot = perf.cpu_name_count++;
            perf.cpu_names[slot] = name;
        }
    }
    perf.cpu_slot[d] = slot;
    perf.cpu_start[d] = perf_clock();
}

void cpu_profile_scope_end(void) {
    // An end at depth 0 is ignored.
    if (!perf_on_main() || perf.cpu_depth == 0) return;
    const u32 d = --perf.cpu_depth;
    if (d >= PERF_CPU_SCOPE_DEPTH || perf.cpu_slot[d] == PERF_NONE) return;
    // Adds to cpu_current; perf_stats_frame moves the total into cpu_last.
    perf.cpu_current[perf.cpu_slot[d]] += (f32)os_ns_to_ms(os_time_diff_ns(perf_clock(), perf.cpu_start[d]));
}

u32 perf_cpu_scope_depth(void) { return perf.cpu_depth; }

u32 gpu_profile_level(void) { return perf.gpu_level; }

void gpu_profile_scope_begin(const char* name) {
    perf_defaults();
    // Ignored while profiling is off, off the main thread, or while another GPU scope is open, so
    // GPU scopes do not nest.
    if (perf.gpu_level == 0 || !perf_on_main() || perf.gpu_open_name != PERF_NONE) return;
    u32 index = PERF_NONE;
    for (u32 i = 0; i < perf.gpu_name_count && index == PERF_NONE; ++i)
        if (perf_same_name(perf.gpu_names[i].name, name)) index = i;
    if (index == PERF_NONE) {
        if (perf.gpu_name_count == PERF_GPU_SCOPE_NAMES) return;
        index = perf.gpu_name_count++;
        perf.gpu_names[index].name = name;
    }
    PerfGpuScopeName* s = &perf.gpu_names[index];
    // A name gets at most PERF_GPU_SCOPE_USES measured uses per frame; later uses go unmeasured.
    if (s->uses == PERF_GPU_SCOPE_USES) return;
    const u32 use = s->uses;
    // A timer is created the first time a use index is reached and is reused on later frames. The
    // total across all names is capped at PERF_GPU_SCOPE_TIMERS.
    if (use >= s->timers_made) {
        if (perf.gpu_timers_total == PERF_GPU_SCOPE_TIMERS) return;
        const GpuTimer t = gpu_create_timer(name);
        if (t <= 0xFFFFFFFFull) return;
        s->timers[s->timers_made++] = t;
        perf.gpu_timers_total += 1;
    }
    // The open name and use are recorded here, so the end stops this same timer.
    perf.gpu_open_name = index;
    perf.gpu_open_use = use;
    s->uses += 1;
    gpu_timer_begin(s->timers[use]);
}

void gpu_profile_scope_end(void) {
    perf_defaults();
    // An end with no open scope is ignored.
    if (!perf_on_main() || perf.gpu_open_name == PERF_NONE) return;
    gpu_timer_end(perf.gpu_names[perf.gpu_open_name].timers[perf.gpu_open_use]);
    perf.gpu_open_name = PERF_NONE;
}
