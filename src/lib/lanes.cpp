#include "lib/lanes.h"

#include "lib/log.h"
#include "lib/strings.h"
#include "os/os.h"
#include "os/os_desktop.h"
#include "os/os_wait.h"

// A wait spins briefly, then sleeps on the word. The spin covers crossings whose lanes arrive
// within a few microseconds of each other (the barriers inside one flush or step); anything longer
// sleeps, so that a lane waiting out another lane's serial work gives its processor back. The wait
// never yields the processor while spinning: on a machine whose cores are shared, a yield hands the
// core to another process for a whole time slice (hundreds of microseconds), which is far more than
// the wake-up it tries to save.
enum {
    LANE_SPIN_BATCH = 32,
    LANE_SPIN_NS = 20000,           // pause loop, counted from the end of the first batch
    LANE_WAIT_SLICE_US = 1000000,   // sleep in one-second slices so that the watchdog can count
};

static const char* const LANE_ALL_LABEL = "the all-lane barrier";

// Watchdog settings: written during single-threaded start-up, read by every waiting lane.
static u32 g_watchdog_period_s;
static b32 g_watchdog_fatal;
static u64 g_watchdog_last_report_ns;
static u32 g_watchdog_reports;
static volatile u32 g_watchdog_busy;

static inline u32 lane_load(const volatile u32* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline u64 lane_load64(const volatile u64* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static inline void lane_fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void lane_pause(void) { __builtin_ia32_pause(); }
static inline u64 lane_now_ns(void) { return os_time_counter(); }

static inline ThreadContext* lane_context_required(void) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t != nullptr, "assert triggered: lanes: the calling thread has no ThreadContext");
    return t;
}

// Reads the word LANE_SPIN_BATCH times with a pause after each; the new value, or `old`.
static inline u32 lane_spin_batch(const volatile u32* word, u32 old) {
    for (u32 i = 0; i < LANE_SPIN_BATCH; ++i) {
        u32 v = lane_load(word);
        if (v != old) return v;
        lane_pause();
    }
    return old;
}

u32 lane_wait_changed(const volatile u32* word, u32 old, volatile u32* waiters, const char* label,
                      const volatile u32* progress, u32 progress_value) {
    return lane_wait_changed_spin(word, old, waiters, label, progress, progress_value, LANE_SPIN_NS);
}

u32 lane_wait_changed_spin(const volatile u32* word, u32 old, volatile u32* waiters, const char* label,
                           const volatile u32* progress, u32 progress_value, u64 spin_ns) {
    // The clock is first read after one batch, so a barrier whose lanes arrive together reads none.
    u32 seen = lane_spin_batch(word, old);
    if (seen != old) return seen;
    const u64 spin_start = lane_now_ns();
    for (;;) {
        seen = lane_spin_batch(word, old);
        if (seen != old) return seen;
        if (lane_now_ns() - spin_start >= spin_ns) break;
    }
    __atomic_fetch_add(waiters, 1, __ATOMIC_SEQ_CST);
    lane_fence();
    u64 clock = lane_now_ns();
    u32 reports = 0;
    b32 counting = progress == nullptr;
    u32 v;
    while ((v = lane_load(word)) == old) {
        os_wait_on_address(word, old, LANE_WAIT_SLICE_US);
        u32 period = __atomic_load_n(&g_watchdog_period_s, __ATOMIC_RELAXED);
        if (period == 0 || lane_load(word) != old) continue;
        if (counting) {
            u64 seconds = (lane_now_ns() - clock) / 1000000000ull;
            if (seconds >= (u64)period * (reports + 1)) {
                lane_watchdog_report(label, (u32)seconds, word, old);
                ++reports;
            }
        } else if (lane_load(progress) != progress_value) {
            clock = lane_now_ns();
            counting = 1;
        }
    }
    __atomic_fetch_sub(waiters, 1, __ATOMIC_SEQ_CST);
    return v;
}

// The barrier; when `bump` is given, the releasing lane raises that word (and wakes its sleepers)
// before it lets the other lanes go, so no lane leaves the barrier before the bump is visible.
static void lane_barrier_wait_bump(LaneBarrier* b, u32 lanes, const char* label, const volatile u32* progress,
                                   u32 progress_value, volatile u32* bump, volatile u32* bump_waiters) {
    const u32 g = lane_load(&b->generation);
    ThreadContext* t = tctx_get();
    if (t && t->barrier == b) {
        TctxWatchRecord* r = tctx_watch_record(t->slot);
        if (__atomic_load_n(&r->os_thread_id, __ATOMIC_RELAXED) == 0)
            __atomic_store_n(&r->os_thread_id, os_thread_id(), __ATOMIC_RELAXED);
        __atomic_store_n(&r->wait_label, label, __ATOMIC_RELAXED);
        __atomic_store_n(&r->wait_generation, g, __ATOMIC_RELAXED);
        __atomic_store_n(&r->wait_address, (const volatile u32*)&b->generation, __ATOMIC_RELEASE);
    }
    if (__atomic_add_fetch(&b->arrivals, 1, __ATOMIC_SEQ_CST) == lanes) {
        if (bump) {
            __atomic_fetch_add(bump, 1, __ATOMIC_SEQ_CST);
            lane_fence();
            if (lane_load(bump_waiters) != 0) os_wake_on_address_all(bump);
        }
        // Reset before publishing, so that the barrier is reusable the moment a lane leaves it: a
        // lane that sees the new generation also sees the reset (release, then the exchange).
        // The sequentially consistent exchange is the full fence between publishing and reading
        // `waiters`: either the releaser sees a sleeper counted, or that sleeper sees the new
        // generation before it sleeps.
        __atomic_store_n(&b->arrivals, 0, __ATOMIC_RELEASE);
        __atomic_exchange_n(&b->generation, g + 1, __ATOMIC_SEQ_CST);
        if (lane_load(&b->waiters) != 0) os_wake_on_address_all(&b->generation);
        return;
    }
    lane_wait_changed(&b->generation, g, &b->waiters, label, progress, progress_value);
}

void lane_barrier_wait(LaneBarrier* b, u32 lanes, const char* label, const volatile u32* progress,
                       u32 progress_value) {
    lane_barrier_wait_bump(b, lanes, label, progress, progress_value, nullptr, nullptr);
}

void lane_barrier_wait_all(LaneBarrier* b, u32 lanes) { lane_barrier_wait(b, lanes, LANE_ALL_LABEL, nullptr, 0); }

void lane_barrier_frame_start(LaneBarrier* b, u32 lanes, const volatile u32* progress, u32 progress_value) {
    lane_barrier_wait(b, lanes, "the frame-start barrier after the host began the frame", progress, progress_value);
}

void lane_barrier_all(ThreadContext* t) { lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0); }

void lane_barrier_all_raise(ThreadContext* t, volatile u32* word, volatile u32* waiters) {
    lane_barrier_wait_bump(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0, word, waiters);
}

void lane_barrier_all_current(void) {
    ThreadContext* t = tctx_get();
    if (t) lane_barrier_all(t);
}

u32 lane_count(void) {
    ThreadContext* t = tctx_get();
    return t ? t->lane_count : 1;
}

u64 lane_range(u32 lane, u32 lanes, u32 count) {
    if (lanes == 0) lanes = 1;
    u32 q = count / lanes, r = count % lanes;
    u32 begin = lane * q + KX_MIN(lane, r);
    u32 end = begin + q + (lane < r ? 1 : 0);
    return ((u64)end << 32) | begin;
}

LaneBlocks* lane_blocks_begin(LaneBlocks* out, volatile u32* marks, u32 count, u32 pass, u32 lane, u32 lanes) {
    KX_ASSERTF(pass != 0, "assert triggered: lane_blocks_begin: pass 0 is the never-claimed state");
    if (lanes == 0) lanes = 1;
    out->marks = marks;
    out->count = count;
    out->pass = pass;
    out->start = count ? (lane * (count / lanes) + KX_MIN(lane, count % lanes)) % count : 0;
    out->cursor = 0;
    return out;
}

b32 lane_blocks_next(LaneBlocks* b, u32* out_block) {
    while (b->cursor < b->count) {
        u32 i = b->start + b->cursor;
        if (i >= b->count) i -= b->count;
        b->cursor += 1;
        u32 seen = lane_load(&b->marks[i]);
        if (seen == b->pass) continue;
        if (__atomic_compare_exchange_n(&b->marks[i], &seen, b->pass, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            *out_block = i;
            return 1;
        }
    }
    return 0;
}

LaneClaim* lane_claim_begin(LaneClaim* out, volatile u64* cursor, u32 pass, u32 count, u32 chunk) {
    KX_ASSERTF(pass != 0, "assert triggered: lane_claim_begin: pass 0 is the never-used state");
    if (chunk == 0) {
        u32 lanes = lane_count();
        chunk = KX_MAX(64u, count / (lanes * 8));
    }
    out->cursor = cursor;
    out->pass = pass;
    out->count = count;
    out->chunk = chunk;
    return out;
}

b32 lane_claim_next(LaneClaim* c, u32* out_begin, u32* out_end) {
    u64 old = __atomic_fetch_add(c->cursor, (u64)c->chunk, __ATOMIC_SEQ_CST);
    if ((u32)(old >> 32) != c->pass) {
        // The cursor still holds an older pass: the first lane to swap in this pass owns chunk 0.
        u64 seen = lane_load64(c->cursor);
        for (;;) {
            u32 seen_pass = (u32)(seen >> 32);
            if (seen_pass == c->pass) {
                old = __atomic_fetch_add(c->cursor, (u64)c->chunk, __ATOMIC_SEQ_CST);
                break;
            }
            KX_ASSERTF((i32)(seen_pass - c->pass) < 0,
                       "assert triggered: lane_claim_next: cursor already at pass %, claiming pass %; passes must grow",
                       fa_u32(seen_pass), fa_u32(c->pass));
            u64 fresh = ((u64)c->pass << 32) | c->chunk;
            if (__atomic_compare_exchange_n(c->cursor, &seen, fresh, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                if (c->count == 0) return 0;
                *out_begin = 0;
                *out_end = KX_MIN(c->count, c->chunk);
                return 1;
            }
        }
    }
    u32 begin = (u32)old;
    if (begin >= c->count) return 0;
    *out_begin = begin;
    *out_end = (u32)KX_MIN((u64)c->count, (u64)begin + c->chunk);
    return 1;
}

// A narrow scope keeps the lanes outside it waiting on its record's end_generation. Every lane
// reads that word before it arrives at the opening barrier: the previous scope of the same depth
// raised it before releasing its own lanes, and it cannot move again until this scope ends, which
// needs every lane past the opening barrier. Reading it (or the record) after the barrier instead
// would race with lane 0, which may already have ended this scope and opened the next one.
b32 lane_scope_begin(u32 lanes) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t && t->scope_table && t->scope_depth < LANE_MAX_SCOPES,
               "assert triggered: lane_scope_begin: no scope stack, or more than % nested scopes",
               fa_u32(LANE_MAX_SCOPES));
    KX_ASSERTF(lanes != 0, "assert triggered: lane_scope_begin: a scope needs at least one lane");
    const u32 depth = t->scope_depth;
    t->saved_lane_counts[depth] = t->lane_count;
    t->saved_barriers[depth] = t->barrier;
    if (lanes >= t->lane_count) {
        t->scope_depth = depth + 1;
        return 1;
    }
    LaneScopeRecord* r = &t->scope_table->scopes[depth];
    const u32 begin_generation = lane_load(&r->end_generation);
    if (t->lane == 0) {
        r->scope_lanes = lanes;
        r->begin_generation = begin_generation;
    }
    lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0);
    t->scope_depth = depth + 1;
    if (t->lane >= lanes) {
        lane_wait_changed(&r->end_generation, begin_generation, &r->scope_waiters, "a lane scope to finish", nullptr, 0);
        t->scope_depth = depth;
        return 0;
    }
    t->lane_count = (u8)lanes;
    t->barrier = &r->barrier;
    return 1;
}

b32 lane_scope_begin_n(i32 lanes) {
    if (lanes <= 0) return lane_scope_begin(lane_count());
    return lane_scope_begin((u32)lanes);
}

LaneBarrier* lane_scope_end(void) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t && t->scope_depth != 0, "assert triggered: lane_scope_end without lane_scope_begin");
    const u32 depth = t->scope_depth - 1;
    if (t->saved_lane_counts[depth] > t->lane_count) {
        // The last lane to arrive releases the lanes outside before any lane inside leaves.
        LaneScopeRecord* r = &t->scope_table->scopes[depth];
        lane_barrier_wait_bump(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0, &r->end_generation,
                               &r->scope_waiters);
    } else {
        lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0);
    }
    t->lane_count = t->saved_lane_counts[depth];
    t->barrier = t->saved_barriers[depth];
    t->scope_depth = depth;
    return t->barrier;
}

void lane_scope_run(LaneScopeFn fn, void* user) {
    ThreadContext* t = lane_context_required();
    KX_ASSERTF(!t->in_wide_task && t->scope_depth == 0,
               "assert triggered: lane_scope_run: wide scopes start from the default scope and do not nest");
    lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0);
    const u8 saved_count = t->lane_count;
    LaneBarrier* saved_barrier = t->barrier;
    if (t->slot_count > t->lane_count) {
        LaneWideSection* w = &t->scope_table->wide;
        if (t->lane == 0) {
            w->fn = fn;
            w->user = user;
            __atomic_fetch_add(&w->post_generation, 1, __ATOMIC_SEQ_CST);
            lane_fence();
            if (lane_load(&w->post_waiters) != 0) os_wake_on_address_all(&w->post_generation);
        }
        t->lane_count = t->slot_count;
        t->barrier = &w->barrier;
    }
    t->in_wide_task = 1;
    fn(user);
    t->in_wide_task = 0;
    lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0);
    t->lane_count = saved_count;
    t->barrier = saved_barrier;
}

u32 lane_worker_loop(void) {
    ThreadContext* t = lane_context_required();
    LaneWideSection* w = &t->scope_table->wide;
    // A worker counts wide runs from the table's zero state rather than from whatever it reads on
    // arrival: no run can finish without every worker, so a worker that starts after the first
    // post must still join that run instead of sleeping through it.
    u32 seen = 0;
    u32 stop = lane_load(&w->stop);
    while (!stop) {
        lane_wait_changed(&w->post_generation, seen, &w->post_waiters, "a wide lane scope", &w->post_generation,
                          seen);
        seen = lane_load(&w->post_generation);
        stop = lane_load(&w->stop);
        if (stop) break;
        LaneScopeFn fn = w->fn;
        void* user = w->user;
        t->in_wide_task = 1;
        fn(user);
        t->in_wide_task = 0;
        lane_barrier_wait(t->barrier, t->lane_count, LANE_ALL_LABEL, nullptr, 0);
    }
    return stop;
}

void lane_workers_stop(LaneScopeTable* table, u32 stop_value) {
    LaneWideSection* w = &table->wide;
    __atomic_store_n(&w->stop, stop_value ? stop_value : 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&w->post_generation, 1, __ATOMIC_SEQ_CST);
    lane_fence();
    if (lane_load(&w->post_waiters) != 0) os_wake_on_address_all(&w->post_generation);
}

void lane_wide_reset_temp_arenas(void) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t && t->slot == 0 && !t->in_wide_task,
               "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    for (u32 slot = t->lane_count; slot < t->slot_count; ++slot) {
        ThreadContext* worker = tctx_table_get(slot);
        if (!worker) continue;
        if (worker->temp[0]) arena_reset(worker->temp[0]);
        if (worker->temp[1]) arena_reset(worker->temp[1]);
    }
}

static b32 lane_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

void lane_watchdog_init(u32 seconds, b32 fatal) {
    g_watchdog_period_s = seconds;
    g_watchdog_fatal = fatal;
    g_watchdog_reports = 0;
    g_watchdog_last_report_ns = 0;
    char value[32];
    if (os_get_env("KX_WATCHDOG_S", value, sizeof(value)) == 0) return;
    if (cstr_equal(value, "off")) {
        g_watchdog_period_s = 0;
        return;
    }
    const char* p = value;
    while (lane_is_space(*p)) ++p;
    if (*p >= '0' && *p <= '9') {
        u64 v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) v = KX_MIN(v * 10 + (u64)(*p - '0'), (u64)0xFFFFFFFFu);
        g_watchdog_period_s = (u32)v;
        return;
    }
    LOG_WARN("lib", "KX_WATCHDOG_S=\"%\" is neither seconds nor \"off\"; keeping % s", fa_cstr(value),
             fa_u32(g_watchdog_period_s));
}

u32 lane_watchdog_period(void) { return __atomic_load_n(&g_watchdog_period_s, __ATOMIC_RELAXED); }

static b32 lane_watch_shows(u32 slot, const volatile u32* word, u32 old) {
    TctxWatchRecord* r = tctx_watch_record(slot);
    return __atomic_load_n(&r->wait_address, __ATOMIC_ACQUIRE) == word &&
           __atomic_load_n(&r->wait_generation, __ATOMIC_RELAXED) == old;
}

void lane_watchdog_report(const char* label, u32 seconds, const volatile u32* word, u32 old) {
    u32 idle = 0;
    if (!__atomic_compare_exchange_n(&g_watchdog_busy, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    const u64 now = lane_now_ns();
    const u64 period_ns = (u64)g_watchdog_period_s * 1000000000ull;
    if (g_watchdog_reports == 0 || now - g_watchdog_last_report_ns >= period_ns) {
        g_watchdog_reports += 1;
        g_watchdog_last_report_ns = now;
        const i32 level = g_watchdog_fatal ? LOG_ERROR : LOG_WARN;
        u32 named = 0;
        ThreadContext* t = tctx_get();
        if (t && lane_watch_shows(t->slot, word, old)) {
            for (u32 i = 0; i < t->lane_count; ++i) {
                if (lane_watch_shows(i, word, old)) continue;
                KX_LOG(level, "lib",
                       "lane watchdog: lane % has not arrived after % s waiting on % -- the frame is stuck in that lane's code",
                       fa_u32(i), fa_u32(seconds), fa_cstr(label));
                ++named;
            }
        }
        if (named == 0)
            KX_LOG(level, "lib",
                   "lane watchdog: % s waiting on % with no lane missing from it -- whatever is running has not finished",
                   fa_u32(seconds), fa_cstr(label));
        if (g_watchdog_fatal) os_abort();
    }
    __atomic_store_n(&g_watchdog_busy, 0, __ATOMIC_SEQ_CST);
}
