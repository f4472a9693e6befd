/*
 * Picks and applies the renderer's quality level. A hardware start level comes from the adapter's
 * kind and memory, the render pixel count, and a tier found by matching the normalised adapter
 * name against the embedded GPU table. In dynamic mode, renderer_quality_update builds one sample
 * per frame from the clock, GPU timer, frame statistics and display size, and feeds it to
 * renderer_quality_tick. The tick drops disturbed frames, fills the windows and hands them to
 * calibration, watch or no-timer evaluation. A returned step up or down is applied through
 * renderer_set_quality, which runs each in-use feature slot's quality callback. The controller
 * lives in the RendererQualityState that renderer_quality_init allocates, so init must run before
 * any update or setter.
 */
#include "engine/rendering/renderer_quality.h"

#include <string.h>

#include "app/kx_app.h"
#include "engine/assets/asset_embedded.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

// Maps upper case to lower case and treats every other byte outside a-z and 0-9 as a pending
// separator. The separator is written as one space only before the next kept character, so leading
// and trailing runs leave no space. Example: "GeForce RTX-4070 " gives "geforce rtx 4070", length
// 16. out_size must be at least 1.
u32 gpu_tier_normalize_name(const char* name, char* out, u32 out_size) {
    u32 limit = out_size - 1;  // bytes of text; the NUL follows
    u32 len = 0;
    b32 separator = 0;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        b32 kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!kept) {
            separator = len > 0;
            continue;
        }
        // Two free bytes are needed, one for the space and one for the character after it, so
        // truncation never leaves a trailing space.
        if (separator && limit - len >= 2) out[len++] = ' ';
        separator = 0;
        // Once the text is full, the rest of the name is dropped rather than scanned.
        if (len >= limit) break;
        out[len++] = c;
    }
    out[len] = 0;
    return len;
}

// One-row dynamic programming. After pass i, row[j] is the distance between the first i + 1 bytes
// of a and the first j of b. diagonal carries the previous pass's row[j - 1] before it is
// overwritten. Example: "gtx" against "gt" ends with row[2] = 1. Time is a_len × b_len.
u32 levenshtein_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row) {
    for (u32 j = 0; j <= b_len; ++j) row[j] = j;
    for (u32 i = 0; i < a_len; ++i) {
        u32 diagonal = row[0];
        row[0] = i + 1;
        for (u32 j = 1; j <= b_len; ++j) {
            u32 above = row[j];
            // Deletion or insertion, each costing one.
            u32 best = KX_MIN(above + 1, row[j - 1] + 1);
            // Substitution costs one; a matching byte carries the diagonal over unchanged.
            row[j] = KX_MIN(best, diagonal + (a[i] == b[j - 1] ? 0u : 1u));
            diagonal = above;
        }
    }
    return row[b_len];
}

// A match must start at the text's start or after a space and end at its end or before a space. So
// "rtx" is found in "geforce rtx 4070" but not in "rtxa 1". An empty word never matches.
static b32 contains_word(const char* text, u32 len, String word) {
    if (word.len == 0 || word.len > len) return 0;
    for (u32 k = 0; k + word.len <= len; ++k) {
        if (k > 0 && text[k - 1] != ' ') continue;
        if (k + word.len < len && text[k + word.len] != ' ') continue;
        if (__builtin_memcmp(text + k, word.value, word.len) == 0) return 1;
    }
    return 0;
}

// Thresholds are inclusive: exactly 30 fps gives 3, and 59.9 fps also gives 3.
static u32 tier_of_fps(f32 fps) {
    if (fps >= 60.0f) return 4;
    if (fps >= 30.0f) return 3;
    if (fps >= 15.0f) return 2;
    return 1;
}

// Candidates must agree on the mobile flag and contain their model word. Among them, the smallest
// edit distance between the whole normalised name and the entry name wins. Ties keep the earlier
// entry because the comparison is strict.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, b32 mobile) {
    if (!table || !adapter_name || !adapter_name[0]) return 0;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    // Both buffers come from the thread's scratch arena and are released by temp_end before
    // returning. row's GPU_TIER_NAME_MAX slots cover b_len + 1 because longer entry names are
    // skipped below.
    char* name = (char*)arena_alloc(arena, GPU_TIER_NAME_MAX, 1, 0);
    u32* row = (u32*)arena_alloc(arena, GPU_TIER_NAME_MAX * sizeof(u32), 4, 0);
    u32 len = gpu_tier_normalize_name(adapter_name, name, GPU_TIER_NAME_MAX);
    u32 count = 0;
    const GpuTierEntryBlob* entries = BLOB_ARRAY_GET(GpuTierEntryBlob, &table->entries, &count);
    const GpuTierEntryBlob* best = nullptr;
    u32 best_distance = 0;
    for (u32 i = 0; i < count; ++i) {
        const GpuTierEntryBlob* e = &entries[i];
        if ((e->mobile ? 1u : 0u) != (mobile ? 1u : 0u)) continue;
        if (!contains_word(name, len, blob_string_get(&e->model))) continue;
        String entry_name = blob_string_get(&e->name);
        // Entry names of GPU_TIER_NAME_MAX bytes or more would overrun the row buffer, so they are
        // skipped.
        if (entry_name.len >= GPU_TIER_NAME_MAX) continue;
        u32 d = levenshtein_distance(name, len, entry_name.value, entry_name.len, row);
        // The first candidate is always taken through !best, since best_distance starts at 0.
        if (!best || d < best_distance) {
            best = e;
            best_distance = d;
        }
    }
    u32 tier = best ? tier_of_fps(best->fps_1080p) : 0;
    temp_end(&scope);
    return tier;
}

// ---------------------------------------------------------------------------------------------
// Hardware start level

u32 renderer_quality_for_hardware(const RendererHardwareInfo* info) {
    // Starts at 1. A software adapter (type 3) gets 0. A discrete adapter with known memory gets 3
    // at 8 GiB or more, 2 at 4 GiB, else 1. An integrated adapter gets 0 only with a known memory
    // under 2 GiB. Example: discrete, 6 GiB, tier 3 gives 2, which the tier then caps at 1.
    const u64 gib = 1073741824ull;
    u32 level = 1;
    if (info->adapter_type == 3) {
        level = 0;
    } else if (info->adapter_type == 1 && info->video_memory > 0) {
        level = info->video_memory >= 8 * gib ? 3 : info->video_memory >= 4 * gib ? 2 : 1;
    } else if (info->adapter_type == 2) {
        level = info->video_memory >= 1 && info->video_memory <= 2 * gib - 1 ? 0 : 1;
    }
    // Tiers 1 and 2 (under 30 fps in the table) lower the level by one. Tier 3 caps it at 1. Tiers
    // 0 and 4 leave it unchanged.
    if ((info->gpu_tier == 1 || info->gpu_tier == 2) && level > 0) level--;
    if (info->gpu_tier == 3 && level > 1) level = 1;
    // Non-discrete adapters lose one more level above 3686400 render pixels.
    if (info->adapter_type != 1 && info->pixels > 3686400ull && level > 0) level--;
    return level;
}

// Pixels are the display size times the pixel scale, truncated, then times render_scale, truncated
// again. Example: 1280x720 at pixel scale 2 and render_scale 0.5 gives 1280 × 720 = 921600. mobile
// stays 0 from the memset and is what the lookup receives.
RendererHardwareInfo renderer_quality_hardware_info(RendererState* r) {
    RendererHardwareInfo info;
    memset(&info, 0, sizeof info);
    GpuAdapterInfo a = gpu_adapter_info();
    info.adapter_type = a.kind;
    info.video_memory = a.dedicated_memory;
    u32 w = (u32)((f32)r->display_width * r->display_pixel_scale), h = (u32)((f32)r->display_height * r->display_pixel_scale);
    info.pixels = (u64)(u32)((f32)w * r->render_scale) * (u64)(u32)((f32)h * r->render_scale);
    info.gpu_tier = gpu_tier_lookup((const GpuTierTableBlob*)gpu_tier_table_blob(), a.name, info.mobile);
    u32 n = 0;
    // At most 31 bytes are copied, so vendor[31] keeps the memset's zero as terminator.
    while (n < 31 && a.vendor[n]) {
        info.vendor[n] = a.vendor[n];
        ++n;
    }
    return info;
}

// ---------------------------------------------------------------------------------------------
// Controller

static const f32 k_initial_costs[4] = {1.34f, 1.89f, 1.39f, 1.0f};

// Negative levels and levels of 4 or more, including RENDERER_QUALITY_NONE, read "none".
const char* renderer_quality_name(i32 level) {
    static const char* const k_names[4] = {"low", "medium", "high", "ultra"};
    return level >= 0 && level < 4 ? k_names[level] : "none";
}

// Level and ceiling start at RENDERER_QUALITY_NONE. A dispatch average of -1 marks that no frame
// has been averaged yet.
void renderer_quality_controller_init(RendererQualityController* c, f32 budget_ms) {
    memset(c, 0, sizeof *c);
    c->level = RENDERER_QUALITY_NONE;
    c->ceiling = RENDERER_QUALITY_NONE;
    c->budget = budget_ms;
    memcpy(c->costs, k_initial_costs, sizeof c->costs);
    c->dispatch_average = -1.0f;
    c->came_from = RENDERER_QUALITY_NONE;
    c->message = "start";
}

// cost(c, k) is level k's GPU time divided by level k - 1's, valid for k from 1 to 4. So limit /
// cost(c, level + 1) is the highest current median at which the next level is predicted to fit.
static f32 cost(const RendererQualityController* c, i32 k) { return c->costs[k - 1]; }
// Clamped to [1.05, 4]: a measured ratio at or below 1 still assumes the higher level costs a
// little more, which keeps the climb test from always passing.
static f32 clamp_cost(f32 v) { return v < 1.05f ? 1.05f : v > 4.0f ? 4.0f : v; }

// Every level change and reset restarts the frame count, the streak and the dispatch average.
static void restart_counts(RendererQualityController* c, f64 time) {
    c->change_time = time;
    c->frames_since_change = 0;
    c->over_budget_streak = 0;
    c->dispatch_average = -1.0f;
}

// Keeps the learned costs, display size and no-timer mode. Drops the ceiling, any armed re-check
// and the window, and returns to calibrate.
void renderer_quality_reseed(RendererQualityController* c, i32 level, const char* message, f64 time) {
    c->level = level;
    c->message = message;
    c->ceiling = RENDERER_QUALITY_NONE;
    c->state = RENDERER_QUALITY_CALIBRATE;
    c->came_from = RENDERER_QUALITY_NONE;
    c->recheck_armed = 0;
    c->samples = 0;
    restart_counts(c, time);
}

// The element at min(floor(n x p), n - 1) of the first n values sorted ascending (insertion sort
// into the scratch array).
static f32 percentile_sorted(const f32* sorted, u32 n, f32 p) {
    // Example: n = 60 gives index 6 for p10, 30 for the median and 54 for p90. The clamp to n - 1
    // only matters when n × p reaches n. n must be at least 1.
    u32 i = (u32)((f32)n * p);
    return sorted[i < n - 1 ? i : n - 1];
}

// Insertion sort of the first c->samples values of window into scratch. It overwrites whatever
// scratch held, and the window itself is left unsorted.
static void sort_into_scratch(RendererQualityController* c, const f32* window) {
    u32 n = c->samples;
    for (u32 i = 0; i < n; ++i) {
        f32 v = window[i];
        u32 j = i;
        while (j > 0 && c->scratch[j - 1] > v) {
            c->scratch[j] = c->scratch[j - 1];
            --j;
        }
        c->scratch[j] = v;
    }
}

// Each call re-sorts into the shared scratch, so a second median_of replaces the first one's
// sorted data.
static f32 median_of(RendererQualityController* c, const f32* window) {
    sort_into_scratch(c, window);
    return percentile_sorted(c->scratch, c->samples, 0.5f);
}

// An early step records no came_from, so the next calibration does not learn a cost ratio from a
// step taken while conditions were still settling.
static u32 step_down(RendererQualityController* c, f32 median, f64 time, b32 early) {
    c->came_from = early ? (i32)RENDERER_QUALITY_NONE : c->level;
    c->level -= 1;
    c->message = early ? "calibrate over budget (early: re-check later)" : "calibrate over budget";
    c->median_before_down = median;
    c->state = RENDERER_QUALITY_CALIBRATE;
    restart_counts(c, time);
    return RENDERER_QUALITY_TICK_DOWN;
}

// Consumes the window (samples back to 0) whether or not it decides. A window is discarded as
// noisy when its p10 to p90 spread exceeds a quarter of the median. Example: p10 10, median 12,
// p90 14 gives a spread of 4, above 3, so there is no decision.
u32 renderer_quality_calibrate(RendererQualityController* c, f64 time) {
    sort_into_scratch(c, c->window_a);
    u32 n = c->samples;
    f32 p10 = percentile_sorted(c->scratch, n, 0.1f);
    f32 median = percentile_sorted(c->scratch, n, 0.5f);
    f32 p90 = percentile_sorted(c->scratch, n, 0.9f);
    c->samples = 0;
    if (p90 - p10 > 0.25f * median) return RENDERER_QUALITY_TICK_NONE;
    c->last_median = median;
    // Calibration aims 10% under budget. Example: a 16.67 ms budget gives a 15 ms limit.
    f32 limit = 0.9f * c->budget;
    if (c->state == RENDERER_QUALITY_PROBATION) {
        // The level just climbed to gets its cost ratio from this median against the one measured
        // before the climb.
        c->costs[c->level - 1] = clamp_cost(median / c->median_before_up);
        if (median > limit) {
            // The rejected level becomes the ceiling, so later calibrations never climb to it
            // again until a reseed or display change clears it.
            c->ceiling = c->level;
            c->level -= 1;
            c->state = RENDERER_QUALITY_WATCH;
            c->message = "probation over budget: back down, this level is the ceiling";
            restart_counts(c, time);
            return RENDERER_QUALITY_TICK_DOWN;
        }
        c->state = RENDERER_QUALITY_CALIBRATE;
        c->came_from = RENDERER_QUALITY_NONE;
    } else {
        // After a non-early step down from level + 1, that level's ratio is learned from the
        // medians on both sides. Example: 20 ms before and 14 ms after gives costs[level] = 1.43.
        if (c->came_from == c->level + 1) c->costs[c->level] = clamp_cost(c->median_before_down / median);
        c->came_from = RENDERER_QUALITY_NONE;
        if (median > limit && c->level > 0) {
            // Early means within 5 s of the last reset (sampling start, display change or a
            // disturbed frame). Without a ceiling, an early step arms a re-check 20 s later that
            // lets watch try the level again.
            b32 early = time - c->last_reset_time < 5000.0;
            if (early && c->ceiling == RENDERER_QUALITY_NONE) {
                c->recheck_armed = 1;
                c->recheck_time = time + 20000.0;
            }
            return step_down(c, median, time, early);
        }
    }
    // Climbing stops at level 3, below the ceiling, or when median × cost of the next level would
    // reach the limit. Example: limit 15, level 1, cost of level 2 = 1.39 gives 15 / 1.39 = 10.79,
    // so 10 ms climbs and 11 ms settles.
    if (c->level > 2 || c->level + 1 >= c->ceiling || median >= limit / cost(c, c->level + 1)) {
        c->over_budget_streak = 0;
        c->state = RENDERER_QUALITY_WATCH;
        // Reaching here over the limit is only possible at level 0, because higher levels stepped
        // down above.
        c->message = median > limit ? "over budget at the lowest level" : "calibrated: fits";
        return RENDERER_QUALITY_TICK_DECIDED;
    }
    c->message = "calibrate headroom: trying a level up";
    c->median_before_up = median;
    c->level += 1;
    c->state = RENDERER_QUALITY_PROBATION;
    restart_counts(c, time);
    return RENDERER_QUALITY_TICK_UP;
}

// The window holds frame times. A decision is made only when the median exceeds the budget by 15%.
// The level drops only if the CPU median is known (above 0) and under 80% of budget. This mode
// never climbs.
static u32 evaluate_no_timer(RendererQualityController* c, f64 time) {
    f32 m = median_of(c, c->window_a);
    f32 cpu = median_of(c, c->window_b);
    c->last_median = m;
    c->samples = 0;
    c->state = RENDERER_QUALITY_WATCH;
    if (!(m > 1.15f * c->budget)) return RENDERER_QUALITY_TICK_NONE;
    if (cpu <= 0.0f || cpu >= 0.8f * c->budget) {
        c->message = "no GPU timer: slow frames, CPU-bound: no change";
        return RENDERER_QUALITY_TICK_DECIDED;
    }
    if (c->level == 0) {
        c->message = "no GPU timer: slow frames at the lowest level";
        return RENDERER_QUALITY_TICK_DECIDED;
    }
    c->level -= 1;
    c->state = RENDERER_QUALITY_CALIBRATE;
    c->message = "no GPU timer: slow frames while the CPU fits";
    c->median_before_down = m;
    c->came_from = RENDERER_QUALITY_NONE;
    restart_counts(c, time);
    return RENDERER_QUALITY_TICK_DOWN;
}

// Watch compares against the full budget, not the 90% calibration limit. The first over-budget
// window reports DECIDED. The second in a row steps down and sets came_from so calibration learns
// the ratio. Further windows at level 0 return NONE.
static u32 evaluate_watch(RendererQualityController* c, f64 time) {
    f32 m = median_of(c, c->window_a);
    c->last_median = m;
    c->samples = 0;
    if (m > c->budget) {
        c->over_budget_streak += 1;
        if (c->over_budget_streak >= 2 && c->level > 0) {
            c->came_from = c->level;
            c->level -= 1;
            c->state = RENDERER_QUALITY_CALIBRATE;
            c->message = "watch: over budget twice in a row";
            c->median_before_down = m;
            restart_counts(c, time);
            return RENDERER_QUALITY_TICK_DOWN;
        }
        if (c->over_budget_streak == 1) {
            c->message = "watch: over budget once";
            return RENDERER_QUALITY_TICK_DECIDED;
        }
        return RENDERER_QUALITY_TICK_NONE;
    }
    c->over_budget_streak = 0;
    // A re-check fires only while armed, with no ceiling, after recheck_time, below level 3, and
    // when the median predicts the next level fits in 90% of budget. It disarms on use.
    if (c->recheck_armed && c->ceiling == RENDERER_QUALITY_NONE && time >= c->recheck_time && c->level < 3 &&
        m < 0.9f * c->budget / cost(c, c->level + 1)) {
        c->level += 1;
        c->message = "re-check: an early step down tries its level again";
        c->recheck_armed = 0;
        c->median_before_up = m;
        c->state = RENDERER_QUALITY_PROBATION;
        restart_counts(c, time);
        return RENDERER_QUALITY_TICK_UP;
    }
    return RENDERER_QUALITY_TICK_NONE;
}

// The order matters: display check, sampling start, dispatch filter, skip countdown, settle time,
// timer detection, then append and evaluate. The first two return before any frame is sampled.
u32 renderer_quality_tick(RendererQualityController* c, const RendererQualitySample* x) {
    f64 time = x->time;
    c->frames_since_change += 1;
    // The first size seen is only recorded. Later changes also clear the ceiling and re-check,
    // restore the initial costs and return to calibrate.
    if (x->display_width != c->display_width || x->display_height != c->display_height) {
        b32 first = c->display_width == 0 && c->display_height == 0;
        c->display_width = x->display_width;
        c->display_height = x->display_height;
        c->last_reset_time = time;
        if (!first) {
            c->message = "display changed: calibrating again";
            c->ceiling = RENDERER_QUALITY_NONE;
            c->state = RENDERER_QUALITY_CALIBRATE;
            c->came_from = RENDERER_QUALITY_NONE;
            c->recheck_armed = 0;
            memcpy(c->costs, k_initial_costs, sizeof c->costs);
        }
        c->samples = 0;
        restart_counts(c, time);
        return RENDERER_QUALITY_TICK_NONE;
    }
    if (!c->sampling_started) {
        c->sampling_started = 1;
        c->last_reset_time = time;
        c->samples = 0;
        restart_counts(c, time);
        return RENDERER_QUALITY_TICK_NONE;
    }
    f32 d = c->dispatch_average, e = (f32)x->dispatches;
    // A spike is more than twice the running average plus 16. Example: average 100 makes 217
    // dispatches a spike. The average still absorbs it with weight 1/16, to 107.3.
    b32 spike = d >= 0.0f && e > 2.0f * d + 16.0f;
    c->dispatch_average = d < 0.0f ? e : d + (e - d) / 16.0f;
    b32 counts = x->app_sampling && x->frame_ms <= 250.0f && x->has_content && x->pipelines_ready && x->pipelines_compiling == 0 &&
                 x->upload_bytes <= 1048576ull && !spike && !x->measuring;
    // A disturbed frame empties the window and moves last_reset_time, which makes the next
    // calibration step-down early. It also makes the next 4 accepted frames count down skip_frames
    // instead of being sampled.
    if (!counts) {
        c->skip_frames = 4;
        c->last_reset_time = time;
        c->samples = 0;
        return RENDERER_QUALITY_TICK_NONE;
    }
    if (c->skip_frames > 0) {
        c->skip_frames--;
        return RENDERER_QUALITY_TICK_NONE;
    }
    // After each change or reset, frames are ignored until at least 10 frames and 500 ms have both
    // passed.
    if (c->frames_since_change < 10 || time - c->change_time < 500.0) return RENDERER_QUALITY_TICK_NONE;
    // A GPU time resets the timerless count. Leaving no-timer mode empties the window and restarts
    // in calibrate.
    if (x->gpu_ms > 0.0f) {
        c->no_timer_count = 0;
        if (c->no_timer_mode) {
            c->no_timer_mode = 0;
            c->samples = 0;
            c->state = RENDERER_QUALITY_CALIBRATE;
        }
        // GPU times of one second or more are dropped without counting as a disturbance.
        if (x->gpu_ms >= 1000.0f) return RENDERER_QUALITY_TICK_NONE;
    } else {
        // 120 accepted frames in a row without a GPU time switch to no-timer mode. The count
        // saturates there.
        if (c->no_timer_count < 120) c->no_timer_count++;
        if (!c->no_timer_mode && c->no_timer_count >= 120) {
            c->no_timer_mode = 1;
            c->samples = 0;
        }
        if (!c->no_timer_mode) return RENDERER_QUALITY_TICK_NONE;
    }
    if (c->samples == 0) c->window_start = time;
    // Samples past RENDERER_QUALITY_WINDOW are not stored. The evaluation below runs when the
    // window is full.
    if (c->samples < RENDERER_QUALITY_WINDOW) {
        c->window_a[c->samples] = c->no_timer_mode ? x->frame_ms : x->gpu_ms;
        c->window_b[c->samples] = x->cpu_ms;
        c->samples++;
    }
    // Calibrate and probation evaluate every 60 samples. Watch and no-timer evaluate after 5 s or
    // a full window.
    if (!c->no_timer_mode && c->state != RENDERER_QUALITY_WATCH) {
        return c->samples >= 60 ? renderer_quality_calibrate(c, time) : (u32)RENDERER_QUALITY_TICK_NONE;
    }
    if (time - c->window_start < 5000.0 && c->samples < RENDERER_QUALITY_WINDOW) return RENDERER_QUALITY_TICK_NONE;
    return c->no_timer_mode ? evaluate_no_timer(c, time) : evaluate_watch(c, time);
}

// Logs "holds" when the level did not change, else the old and new names. A ceiling of 4 reads
// "none".
void renderer_quality_log(const RendererQualityController* c, i32 previous) {
    FormatArg median = fa_float_prec(c->last_median, 3), budget = fa_float_prec(c->budget, 3);
    const char* ceiling = renderer_quality_name(c->ceiling);
    if (previous == c->level) {
        LOG_INFO("rendering", "renderer quality: holds % (%; median % ms, budget % ms, ceiling %)", fa_cstr(renderer_quality_name(c->level)),
                 fa_cstr(c->message), median, budget, fa_cstr(ceiling));
    } else {
        LOG_INFO("rendering", "renderer quality: % -> % (%; median % ms, budget % ms, ceiling %)", fa_cstr(renderer_quality_name(previous)),
                 fa_cstr(renderer_quality_name(c->level)), fa_cstr(c->message), median, budget, fa_cstr(ceiling));
    }
}

// ---------------------------------------------------------------------------------------------
// The renderer's level, mode and per-frame update

void renderer_quality_init(RendererState* r, f32 target_fps) {
    // Example: 60 fps gives a 16.67 ms budget. A target of 0 or less uses 60.
    f32 fps = target_fps > 0.0f ? target_fps : 60.0f;
    r->quality_budget_ms = 1000.0f / fps;
    RendererQualityState* q = (RendererQualityState*)allocator_alloc(&r->allocator, sizeof(RendererQualityState), 16, 1);
    renderer_quality_controller_init(&q->controller, r->quality_budget_ms);
    q->clock_ns = os_now_ns;
    r->quality = q;
    if (r->quality_mode == 0) LOG_INFO("rendering", "renderer quality: dynamic, % ms GPU budget", fa_f32(r->quality_budget_ms));
}

// A null clock restores os_now_ns.
void renderer_quality_set_clock(RendererState* r, u64 (*clock_ns)(void)) { r->quality->clock_ns = clock_ns ? clock_ns : os_now_ns; }

// Clock values before init_done_ns read as 0 ms rather than wrapping.
static f64 ms_since_start(const RendererState* r, u64 now) { return (f64)(now > r->init_done_ns ? now - r->init_done_ns : 0) / 1e6; }

// Levels above ultra are clamped. quality_change_active is set while the feature callbacks run,
// and rperf's set_scale reads it to hold back its own resize. Each in-use slot has its pending
// flag cleared and its callback run.
void renderer_set_quality(RendererState* r, u32 level, u32 upscale_mode) {
    KX_ASSERTF(is_main_thread() && !r->in_draw_frame, "assert triggered: renderer_set_quality: main thread, outside draw_frame");
    r->quality_level = level > RENDERER_QUALITY_ULTRA ? (u32)RENDERER_QUALITY_ULTRA : level;
    r->upscale_mode = upscale_mode;
    if (r->hardware_upscaler && r->upscaler_quality != upscale_mode) {
        r->upscaler_quality = upscale_mode;
        r->resize_pending = 1;
    }
    r->quality_change_active = 1;
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use) continue;
        s->quality_pending = 0;
        if (s->quality) s->quality(r, r->quality_level, s->user);
    }
    r->quality_change_active = 0;
    // An upscaler change or a request made during the callbacks is applied here, outside the
    // frame.
    if (r->resize_pending && !r->in_draw_frame) renderer_apply_resize(r);
}

static f64 now_ms(RendererState* r) { return ms_since_start(r, r->quality->clock_ns()); }

// Modes other than 0 and 1 are ignored. Clearing has_prev_update makes the first frame_ms after a
// switch 0. Going dynamic with a set level reseeds from that level; with no level, the next update
// takes the hardware start.
void renderer_set_quality_mode(RendererState* r, u32 mode) {
    KX_ASSERTF(is_main_thread(), "assert triggered: renderer_set_quality_mode: main thread");
    if (mode > 1 || mode == r->quality_mode) return;
    r->quality_mode = mode;
    r->quality->has_prev_update = 0;
    if (mode == 0 && r->quality_level != RENDERER_QUALITY_NONE)
        renderer_quality_reseed(&r->quality->controller, (i32)r->quality_level, "set by the app", now_ms(r));
    LOG_INFO("rendering", "renderer quality: % at %", fa_cstr(mode ? "fixed" : "dynamic"), fa_cstr(renderer_quality_name((i32)r->quality_level)));
}

// In fixed mode, only the level is set and logged if it changed. In dynamic mode the controller
// also restarts from the new level.
void renderer_set_quality_and_mode(RendererState* r, u32 level, u32 upscale_mode) {
    u32 before = r->quality_level;
    renderer_set_quality(r, level, upscale_mode);
    const char* name = renderer_quality_name((i32)r->quality_level);
    if (r->quality_mode != 0) {
        if (r->quality_level != before) LOG_INFO("rendering", "renderer quality: fixed at % (set by the app)", fa_cstr(name));
        return;
    }
    renderer_quality_reseed(&r->quality->controller, (i32)r->quality_level, "set by the app", now_ms(r));
    LOG_INFO("rendering", "renderer quality: dynamic from % (set by the app)", fa_cstr(name));
}

// The upscale mode passed is 3 - level, the same mapping renderer_quality_update uses on a step.
static void hardware_start(RendererState* r, f64 time) {
    RendererHardwareInfo info = renderer_quality_hardware_info(r);
    u32 level = renderer_quality_for_hardware(&info);
    renderer_set_quality(r, level, 3 - level);
    renderer_quality_reseed(&r->quality->controller, (i32)level, "hardware start", time);
    GpuAdapterInfo a = gpu_adapter_info();
    LOG_INFO("rendering", "renderer quality: hardware start % (adapter '%' '%', type %, memory %, display % px)",
             fa_cstr(renderer_quality_name((i32)level)), fa_cstr(info.vendor), fa_cstr(a.driver), fa_u32(info.adapter_type),
             fa_bytes(info.video_memory), fa_u64(info.pixels));
}

// Precedence: the output target's size, then the app window times its dpr, then the renderer's
// display size times pixel scale.
static void display_size(RendererState* r, u32* w, u32* h) {
    if (r->has_output_target) {
        if (const GpuRenderTargetRecord* rt = gpu_render_target_record(r->output_target)) {
            *w = rt->width;
            *h = rt->height;
            return;
        }
    }
    KxApp* app = kx_app_get();
    if (app && app->dpr > 0.0f) {
        *w = (u32)((f32)app->width * app->dpr);
        *h = (u32)((f32)app->height * app->dpr);
    } else {
        *w = (u32)((f32)r->display_width * r->display_pixel_scale);
        *h = (u32)((f32)r->display_height * r->display_pixel_scale);
    }
}

// Process-wide and null until set. The update then feeds a CPU time of 0, which keeps no-timer
// mode from stepping down.
static f32 (*quality_frame_cpu_ms)(void);

void renderer_quality_set_frame_cpu_ms_hook(f32 (*frame_cpu_ms)(void)) { quality_frame_cpu_ms = frame_cpu_ms; }

// An rperf experiment is in effect while one of the switches only rperf holds changes the frame:
// the transparent pass switched off or the mip bias fixed by hand. Frames measured then say
// nothing about the quality level.
static u32 rperf_measuring(const RendererState* r) { return r->frame->transparent_off || r->temporal_bias_override ? 1u : 0u; }

// Fixed mode returns before reading the clock. set_quality_mode clears has_prev_update, so the
// stale previous time is never used for frame_ms.
void renderer_quality_update(RendererState* r, const Camera* camera) {
    if (r->quality_mode != 0) return;
    RendererQualityState* q = r->quality;
    u64 now = q->clock_ns();
    RendererQualitySample x = {};
    x.time = ms_since_start(r, now);
    x.frame_ms = q->has_prev_update ? (f32)((f64)(now > q->prev_update_ns ? now - q->prev_update_ns : 0) / 1e6) : 0.0f;
    q->prev_update_ns = now;
    q->has_prev_update = 1;
    // With no level yet, the first dynamic update takes the hardware start level and does not
    // tick.
    if (r->quality_level == RENDERER_QUALITY_NONE) {
        hardware_start(r, x.time);
        return;
    }
    x.cpu_ms = quality_frame_cpu_ms ? quality_frame_cpu_ms() : 0.0f;
    const KxApp* app = kx_app_get();
    x.app_sampling = app ? !app->quality_sampling_paused : 1;
    x.gpu_ms = (f32)gpu_frame_ms();
    const RendererStats* stats = renderer_stats(r);
    x.has_content = camera && stats->visible_draws + stats->transparent_draws > 0;
    x.pipelines_ready = renderer_pipelines_ready(r);
    GpuFrameStatsState* gs = gpu_frame_stats_state();
    x.pipelines_compiling = gpu_pipelines_pending();
    x.upload_bytes = gs->last.bytes_uploaded;
    x.dispatches = gs->last.dispatches;
    x.measuring = rperf_measuring(r);
    display_size(r, &x.display_width, &x.display_height);
    RendererQualityController* c = &q->controller;
    // Level and message are captured before the tick. A DECIDED result is then logged only when
    // the reason text changed, which keeps a repeated verdict from logging every window.
    i32 before = c->level;
    const char* message = c->message;
    u32 result = renderer_quality_tick(c, &x);
    if (result == RENDERER_QUALITY_TICK_DOWN || result == RENDERER_QUALITY_TICK_UP) {
        renderer_quality_log(c, before);
        // Only steps change the renderer's level. DECIDED and NONE leave it as it is.
        renderer_set_quality(r, (u32)c->level, 3 - (u32)c->level);
    } else if (result == RENDERER_QUALITY_TICK_DECIDED && strcmp(message, c->message) != 0) {
        renderer_quality_log(c, before);
    }
}
