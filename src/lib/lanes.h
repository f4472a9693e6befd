// Lanes: the threads that run the frame in lockstep, the barriers they meet at, the waits behind
// every blocking call of the lane runtime, the watchdog that names a stuck lane, the ways of
// dividing work between lanes, lane scopes and wide runs onto the task workers.
//
// Every lane runs the same code; a ThreadContext (thread_context.h) says which lane it is
// (`lane`), how many lanes the current scope holds (`lane_count`) and which barrier they meet at
// (`barrier`). Threads beyond the lanes are task workers: they sleep in lane_worker_loop until a
// lane opens a wide run (lane_scope_run), which runs one function on lanes and workers together.
//
// Rules for callers:
// - Every lane of the current scope makes the same sequence of barrier, scope and wide calls;
//   a lane that skips one leaves the others waiting (the watchdog then names it).
// - Shared words (barriers, scope records, block marks, claim cursors) are zero-initialised by
//   their owner and need no creation call; pass numbers start at 1 and only grow.
// - Lane scopes nest up to 8 deep and are ended by the lanes that entered them, in reverse order.
//   Wide runs start only outside every lane scope and never nest.
// - A context's fields are written only by its own thread.
#pragma once
#include "lib/thread_context.h"

enum { LANE_MAX_SCOPES = TCTX_MAX_LANE_SCOPES, LANE_CACHE_LINE = 64 };

// A counting barrier; each word on its own cache line.
struct alignas(LANE_CACHE_LINE) LaneBarrier {
    alignas(LANE_CACHE_LINE) volatile u32 arrivals;    // lanes arrived in the current cycle
    alignas(LANE_CACHE_LINE) volatile u32 generation;  // the cycle number, watched by waiting lanes
    alignas(LANE_CACHE_LINE) volatile u32 waiters;     // lanes asleep on generation
};
static_assert(sizeof(LaneBarrier) == 3 * LANE_CACHE_LINE, "three words on three cache lines");

typedef void (*LaneScopeFn)(void* user);

struct LaneScopeRecord {
    LaneBarrier barrier;                                   // the lanes inside the scope meet here
    alignas(LANE_CACHE_LINE) volatile u32 end_generation;  // lanes outside the scope watch it
    alignas(LANE_CACHE_LINE) volatile u32 scope_waiters;
    // Written by lane 0 as the scope opens, for whoever inspects a stuck frame; the lanes work from
    // their own copies (see lane_scope_begin).
    u32 scope_lanes;       // lanes inside
    u32 begin_generation;  // end_generation when the scope began
};

struct LaneWideSection {
    LaneBarrier barrier;                                    // lanes and task workers meet here
    alignas(LANE_CACHE_LINE) volatile u32 post_generation;  // raised once per wide run
    alignas(LANE_CACHE_LINE) volatile u32 post_waiters;
    LaneScopeFn fn;
    void* user;
    volatile u32 stop;  // ends the task workers' loops
};

// One per process, zero-initialised, shared by every context-carrying thread.
struct LaneScopeTable {
    LaneScopeRecord scopes[LANE_MAX_SCOPES];
    LaneWideSection wide;
};

// A block pass: every lane visits every block once, and each block goes to exactly one lane.
struct LaneBlocks {
    volatile u32* marks;  // shared, one per block: the last pass that claimed it (0 = never)
    u32 count;
    u32 pass;             // never 0
    u32 start;            // this lane's first block
    u32 cursor;           // blocks this lane has looked at
};

// A chunk claim over one shared cursor: pass in the high 32 bits, next item in the low 32 bits.
struct LaneClaim {
    volatile u64* cursor;
    u32 pass;   // never 0
    u32 count;  // items
    u32 chunk;  // items per claim
};

// Barriers and waiting. The label names the wait in watchdog reports. With a progress word, the
// watchdog starts counting only once that word differs from progress_value.
void lane_barrier_wait(LaneBarrier* b, u32 lanes, const char* label, const volatile u32* progress,
                       u32 progress_value);
void lane_barrier_wait_all(LaneBarrier* b, u32 lanes);
void lane_barrier_frame_start(LaneBarrier* b, u32 lanes, const volatile u32* progress, u32 progress_value);
void lane_barrier_all(ThreadContext* t);
void lane_barrier_all_current(void);
// The all-lane barrier of t's scope whose last lane to arrive raises `word` by one (and wakes its
// sleepers counted in *waiters) before it releases the others: every lane leaves with the raise
// visible, and no lane leaves before all have arrived.
void lane_barrier_all_raise(ThreadContext* t, volatile u32* word, volatile u32* waiters);
u32 lane_count(void);  // of the calling thread's context; 1 without one
// Returns the word's value once it differs from old; spins about 20 us, then sleeps on the word
// after counting itself in *waiters (wakers wake only when that count is not 0).
u32 lane_wait_changed(const volatile u32* word, u32 old, volatile u32* waiters, const char* label,
                      const volatile u32* progress, u32 progress_value);
// The same wait with a spin of spin_ns instead of about 20 us: for a wait whose length the caller
// can foresee (another lane's measured serial work), which would otherwise end in a wake-up that
// costs more than the spin.
u32 lane_wait_changed_spin(const volatile u32* word, u32 old, volatile u32* waiters, const char* label,
                           const volatile u32* progress, u32 progress_value, u64 spin_ns);

// Work division.
// This lane's even share of count items: end in the high 32 bits, begin in the low 32 bits.
u64 lane_range(u32 lane, u32 lanes, u32 count);
LaneBlocks* lane_blocks_begin(LaneBlocks* out, volatile u32* marks, u32 count, u32 pass, u32 lane, u32 lanes);
b32 lane_blocks_next(LaneBlocks* b, u32* out_block);
// chunk 0 picks max(64, count / (lane_count * 8)).
LaneClaim* lane_claim_begin(LaneClaim* out, volatile u64* cursor, u32 pass, u32 count, u32 chunk);
b32 lane_claim_next(LaneClaim* c, u32* out_begin, u32* out_end);

// Lane scopes: lanes 0 to n - 1 of the current scope go on (true); the others return false only
// once the scope has ended.
b32 lane_scope_begin(u32 lanes);
b32 lane_scope_begin_n(i32 lanes);  // 0 or less means all current lanes
LaneBarrier* lane_scope_end(void);  // only the lanes inside; returns the restored barrier

// Wide runs: fn(user) on every lane and every task worker; inside, each thread's context reads
// lane = its slot and lane_count = all threads.
void lane_scope_run(LaneScopeFn fn, void* user);
u32 lane_worker_loop(void);  // body of a task worker; returns the stop value
// Makes every task worker leave lane_worker_loop once it is idle (an orderly shutdown).
void lane_workers_stop(LaneScopeTable* table, u32 stop_value);
// Slot 0, outside a wide run: resets the scratch arenas of the task workers while they sleep.
void lane_wide_reset_temp_arenas(void);

// The watchdog. lane_watchdog_init sets the period and the fatal flag, then applies KX_WATCHDOG_S
// ("off", or whole seconds; 0 also switches it off). With the fatal flag the process aborts after
// the first report.
void lane_watchdog_init(u32 seconds, b32 fatal);
u32 lane_watchdog_period(void);
void lane_watchdog_report(const char* label, u32 seconds, const volatile u32* word, u32 old);
