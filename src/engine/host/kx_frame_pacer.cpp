/*
 * Chooses the swap chain's present interval from measured presents and GPU times. Each update
 * appends one entry per display refresh the last present took to a two-second ring, marking
 * entries beyond the current level as missed; a separate 60-sample ring keeps GPU frame times.
 * pacer_evaluate raises the level on misses or sustained overrun, and lowers it when GPU times fit
 * the lower level or a back-off has passed; after lowering, the new level runs as a trial. Every
 * level change empties both rings, so each level is judged only on its own samples.
 * kx_frame_pacing feeds the governor the clock, the monitor's refresh rate and the GPU's figures,
 * and applies any changed level.
 */
#include "engine/host/kx_frame_pacer.h"

#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_desktop.h"

// Stands for "no value": a failure mark this large makes any real median fall below three quarters
// of it, and a reference this large loses any min against a real one.
static const f64 PACER_NO_MARK = 1e300;

void frame_pacer_reset(KxFramePacer* p) {
    memset(p, 0, sizeof *p);
    // back_off[n] is how long a higher level waits before trying level n; every level starts at 8
    // s.
    p->level = 1;
    for (u32 i = 0; i < KX_PACER_LEVELS; ++i) {
        p->back_off[i] = 8000.0;
        p->failure_mark[i] = PACER_NO_MARK;
    }
}

void frame_pacer_set_refresh(KxFramePacer* p, f64 period_ms) {
    if (period_ms > 0.0) p->refresh_period = period_ms;
}

void frame_pacer_add_gpu_ms(KxFramePacer* p, f32 ms) {
    // Rejects zero, negative and NaN times alike.
    if (!(ms > 0.0f)) return;
    // A full ring drops its oldest sample, so the newest 60 remain.
    if (p->gpu_count == KX_PACER_GPU_RING) {
        p->gpu_start = (p->gpu_start + 1) % KX_PACER_GPU_RING;
        --p->gpu_count;
    }
    p->gpu_ring[(p->gpu_start + p->gpu_count) % KX_PACER_GPU_RING] = ms;
    ++p->gpu_count;
}

// i counts from the oldest entry.
static KxPacerRefresh* pacer_entry(KxFramePacer* p, u32 i) { return &p->ring[(p->ring_head + i) % KX_PACER_RING]; }

static void pacer_ring_add(KxFramePacer* p, f64 time, u32 missed) {
    if (p->ring_count == KX_PACER_RING) {
        p->ring_head = (p->ring_head + 1) % KX_PACER_RING;
        --p->ring_count;
    }
    KxPacerRefresh* e = pacer_entry(p, p->ring_count++);
    e->time = time;
    e->missed = missed;
    e->over = 0;
    // Also trims entries more than 2000 ms older than the newest, so the ring holds about the last
    // two seconds.
    while (p->ring_count > 0 && time - pacer_entry(p, 0)->time > 2000.0) {
        p->ring_head = (p->ring_head + 1) % KX_PACER_RING;
        --p->ring_count;
    }
}

// The share of entries with times in (a, b] that missed, 0 when none fall there; misses_out
// receives the raw count.
static f64 pacer_miss_ratio(KxFramePacer* p, f64 a, f64 b, u32* misses_out) {
    u32 n = 0, misses = 0;
    for (u32 i = 0; i < p->ring_count; ++i) {
        const KxPacerRefresh* e = pacer_entry(p, i);
        if (e->time > a && e->time <= b) {
            ++n;
            misses += e->missed;
        }
    }
    if (misses_out) *misses_out = misses;
    return (f64)misses / (f64)(n ? n : 1);
}

// Insertion sort in ascending order; n is at most 60.
static void pacer_sort(f32* v, u32 n) {
    for (u32 i = 1; i < n; ++i) {
        const f32 x = v[i];
        u32 j = i;
        while (j > 0 && v[j - 1] > x) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = x;
    }
}

// The q-th percentile of `count` GPU ring values from ring position `start`.
static f32 pacer_percentile(KxFramePacer* p, u32 start, u32 count, f64 q) {
    for (u32 i = 0; i < count; ++i) p->sort_scratch[i] = p->gpu_ring[(start + i) % KX_PACER_GPU_RING];
    pacer_sort(p->sort_scratch, count);
    // The index is floor(count × q), clamped: 15 values at q 0.9 give index 13, and 60 values at
    // 0.5 give index 30.
    u32 at = (u32)((f64)count * q);
    if (at > count - 1) at = count - 1;
    return p->sort_scratch[at];
}

static b32 pacer_gpu_p90(KxFramePacer* p, u32 level, f32* out) {
    // Only GPU times up to one refresh beyond the level count: at 16.67 ms and level 1, that means
    // up to 33.3 ms. Fewer than 10 such times give no answer.
    const f64 limit = (f64)(level + 1) * p->refresh_period;
    u32 n = 0;
    for (u32 i = 0; i < p->gpu_count; ++i) {
        const f32 v = p->gpu_ring[(p->gpu_start + i) % KX_PACER_GPU_RING];
        if ((f64)v <= limit) p->sort_scratch[n++] = v;
    }
    if (n < 10) return 0;
    pacer_sort(p->sort_scratch, n);
    u32 at = (u32)((f64)n * 0.9);
    if (at > n - 1) at = n - 1;
    *out = p->sort_scratch[at];
    return 1;
}

static void pacer_empty_rings(KxFramePacer* p) {
    p->ring_head = p->ring_count = 0;
    p->gpu_start = p->gpu_count = 0;
}

// Ends the trial and doubles the level's back-off up to 120 s (8, 16, 32, 64, 120). The trial's
// reference GPU time becomes the level's failure mark.
static void pacer_trial_failed(KxFramePacer* p, u32 level) {
    p->trial = 0;
    const f64 doubled = p->back_off[level] * 2.0;
    p->back_off[level] = doubled < 120000.0 ? doubled : 120000.0;
    p->failure_mark[level] = p->trial_reference;
    // A raise from this level no longer counts toward the lighter test.
    if (p->last_raised_from == level) p->last_raised_from = 0;
}

static void pacer_evaluate(KxFramePacer* p, f64 t) {
    const u32 L = p->level;
    const f64 P = p->refresh_period;
    const f64 since = t - p->last_change;
    u32 c1 = 0;
    const f64 m1 = pacer_miss_ratio(p, t - 1000.0, t, &c1);
    const f64 m2 = pacer_miss_ratio(p, t - 2000.0, t - 1000.0, nullptr);

    b32 misses = 0;
    // Missed presents raise the level only while the median GPU time fills the budget of L
    // refreshes. Then either more than 20% missed in the last second (5% on trial) after 1 s at
    // the level, or over 5% in each of the last two seconds after 2 s.
    if (p->gpu_count >= 10 && (f64)pacer_percentile(p, p->gpu_start, p->gpu_count, 0.5) >= L * P)
        misses = (since >= 1000.0 && (m1 > 0.2 || (p->trial && m1 > 0.05))) ||
                 (since >= 2000.0 && m1 > 0.05 && m2 > 0.05);

    f32 p90;
    // over means the filtered 90th percentile exceeds the budget L × P; it is stored on the newest
    // refresh entry and tallied for the trial.
    const u32 over = pacer_gpu_p90(p, L, &p90) && (f64)p90 > L * P;
    if (p->ring_count) pacer_entry(p, p->ring_count - 1)->over = over;
    if (p->trial) {
        p->trial_frames += 1;
        p->trial_over += over;
    }

    u32 over_count = 0;
    for (u32 i = 0; i < p->ring_count; ++i) over_count += pacer_entry(p, i)->over;
    // Spilling counts only when the next level still gives at least 39.5 fps. At 60 Hz, level 1
    // would drop to 30 fps, so it never applies; at 144 Hz, levels 1 and 2 qualify (72 and 48 fps)
    // but level 3 does not (36). It also needs 2 s at the level and 80% of the ring's entries
    // marked over.
    const b32 spilling = 1000.0 / ((L + 1) * P) >= 39.5 && since >= 2000.0 &&
                         (f64)over_count >= 0.8 * (f64)(p->ring_count ? p->ring_count : 1);

    if (misses || spilling) {
        const char* reason;
        if (p->trial) {
            pacer_trial_failed(p, L);
            reason = "try failed";
        } else {
            p->last_raised_from = L;
            reason = spilling ? "spilling" : "misses";
        }
        // Level 4 is the ceiling: at 4 the reason is recorded, but the level stays.
        if (L < 4) {
            p->level = L + 1;
            p->last_change = t;
            p->reason = reason;
            pacer_empty_rings(p);
        }
        return;
    }

    // After 10 s on trial, the lowered level is kept when fewer than 20% of the trial's
    // evaluations were over, and its back-off and failure mark reset; otherwise the trial fails
    // and the level goes back up.
    if (p->trial && since >= 10000.0) {
        if ((f64)p->trial_over < 0.2 * (f64)(p->trial_frames ? p->trial_frames : 1)) {
            p->trial = 0;
            p->back_off[L] = 8000.0;
            p->failure_mark[L] = PACER_NO_MARK;
            p->last_raised_from = 0;
        } else if (L < 4) {
            pacer_trial_failed(p, L);
            p->level = L + 1;
            p->reason = "try failed";
            p->last_change = t;
            pacer_empty_rings(p);
            return;
        }
    }

    // Lowering needs level 2 or more and no missed refresh in the last second.
    if (L < 2 || c1 > 0) return;
    const u32 D = L - 1;
    b32 lighter = 0;
    if (p->gpu_count >= 15) {
        const u32 start = (p->gpu_start + p->gpu_count - 15) % KX_PACER_GPU_RING;
        const f64 p90_15 = pacer_percentile(p, start, 15, 0.9);
        const f64 median_15 = pacer_percentile(p, start, 15, 0.5);
        // The 90th percentile of the newest 15 GPU times must be under 90% of the lower budget
        // (15.0 ms at 16.67 ms and D 1). In addition, either the level was raised from D, or the
        // median is under three quarters of D's failure mark, which always holds when there is no
        // mark.
        lighter = p90_15 < 0.9 * D * P && (p->last_raised_from == D || median_15 < 0.75 * p->failure_mark[D]);
    }
    // A timed try of the lower level happens once its back-off has passed since the last change,
    // and never while already on trial.
    const b32 try_lower = !p->trial && since >= p->back_off[D];
    if (!lighter && !try_lower) return;
    // The reference is the median of the ring's GPU times, or no value with fewer than 10. A trial
    // that lowers again keeps the smaller of the old and new references, which becomes the failure
    // mark if this trial fails.
    f64 reference = p->gpu_count >= 10 ? (f64)pacer_percentile(p, p->gpu_start, p->gpu_count, 0.5) : PACER_NO_MARK;
    if (p->trial && p->trial_reference < reference) reference = p->trial_reference;
    p->level = D;
    pacer_empty_rings(p);
    p->trial = 1;
    p->trial_over = p->trial_frames = 0;
    p->trial_reference = reference;
    p->reason = lighter ? "lighter" : "try";
    p->last_change = t;
}

b32 frame_pacer_update(KxFramePacer* p, f64 t, u32 r) {
    if (p->first_sample == 0.0) p->first_sample = t;
    // During the first second after the first update, before the refresh period is known, and for
    // presents that took no refresh, only last_change moves, so time at a level counts from the
    // end of warm-up.
    if (t - p->first_sample < 1000.0 || !(p->refresh_period > 0.0) || r == 0) {
        p->last_change = t;
        return 0;
    }
    const u32 k = r < 16 ? r : 16;
    // Adds one entry per refresh the present took, at most 16, spaced one period apart and ending
    // at t; entries beyond the level are missed. With level 2 and 3 refreshes, the entries fall at
    // t−2P, t−P and t, and only the last is missed.
    for (u32 i = 0; i < k; ++i) pacer_ring_add(p, t - (f64)(k - 1 - i) * p->refresh_period, i >= p->level);
    const u32 before = p->level;
    pacer_evaluate(p, t);
    return p->level != before;
}

// ---------------------------------------------------------------------------------------------
// The engine's step

static KxFramePacer kx_pacer;
static u32 kx_pacer_initialised, kx_pacer_disabled;
static u64 kx_pacer_rate_queried_ns;
static void* kx_pacer_window;
// Clock in nanoseconds, replaced through kx_frame_pacing_set_clock.
static u64 (*kx_pacer_clock)(void) = os_now_ns;

void kx_frame_pacing_set_clock(u64 (*now)(void)) { kx_pacer_clock = now ? now : os_now_ns; }

KxFramePacer* kx_frame_pacer(void) { return &kx_pacer; }

void kx_frame_pacing_reset(void* window) {
    frame_pacer_reset(&kx_pacer);
    kx_pacer_initialised = kx_pacer_disabled = 0;
    kx_pacer_rate_queried_ns = 0;
    kx_pacer_window = window;
}

void kx_frame_pacing(void) {
    // Once disabled, pacing stays off until kx_frame_pacing_reset.
    if (kx_pacer_disabled) return;
    if (!kx_pacer_initialised) {
        kx_pacer_initialised = 1;
        // The first call sets a present interval of 1; if the backend refuses, pacing is disabled.
        if (!gpu_set_present_interval(1)) {
            kx_pacer_disabled = 1;
            LOG_WARN("entrypoint",
                     "frame pacing: STEADY needs vsync and a backend with a present interval (d3d12); running uncapped");
            return;
        }
    }
    const u64 now = kx_pacer_clock();
    // The monitor's refresh rate is read again at most once a second, with the clock in
    // nanoseconds; rates of 1 Hz or less are ignored.
    if (kx_pacer_rate_queried_ns == 0 || now - kx_pacer_rate_queried_ns >= 1000000000ull) {
        kx_pacer_rate_queried_ns = now;
        const f32 rate = os_monitor_refresh_rate(kx_pacer_window);
        if (rate > 1.0f) frame_pacer_set_refresh(&kx_pacer, 1000.0 / (f64)rate);
    }
    frame_pacer_add_gpu_ms(&kx_pacer, (f32)gpu_frame_ms());
    // The governor works in milliseconds, so the nanosecond clock is divided by 10^6.
    if (frame_pacer_update(&kx_pacer, (f64)now / 1e6, gpu_present_state())) {
        // Only a changed level reaches the swap chain. The log shows 1000 / (level × period) fps:
        // level 2 at 16.67 ms gives 30 fps.
        gpu_set_present_interval(kx_pacer.level);
        const f64 period = kx_pacer.refresh_period;
        LOG_INFO("entrypoint", "frame pacing: every % refresh(es) of % ms, % fps (%)", fa_u32(kx_pacer.level),
                 fa_f64(period), fa_f64(1000.0 / ((f64)kx_pacer.level * period)),
                 fa_cstr(kx_pacer.reason ? kx_pacer.reason : ""));
    }
}
