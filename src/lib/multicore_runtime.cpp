#include "lib/multicore_runtime.h"

#include <string.h>

#include "lib/log.h"
#include "os/os_wait.h"

static const char* const MCR_BARRIER_LABEL = "the all-lane barrier";

static inline void mcr_fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void mcr_pause(void) { __builtin_ia32_pause(); }

static void mcr_free(Allocator* a, void* p) {
    if (p) allocator_free(a, p);
}

MCRTaskQueue* mcr_queue_create(MCRTaskQueue* out, Allocator* a, u32 task_capacity) {
    memset(out, 0, sizeof(*out));
    mcr_queue_create_ex(out, a, task_capacity, MCR_EDGES_PER_TASK * task_capacity);
    return out;
}

void mcr_queue_create_ex(MCRTaskQueue* q, Allocator* a, u32 task_capacity, u32 edge_capacity) {
    if (!q->barrier) q->barrier = (LaneBarrier*)allocator_alloc(a, sizeof(LaneBarrier), LANE_CACHE_LINE, 1);
    const u32 e = KX_MAX(edge_capacity, 1u);
    if (q->edge_capacity < e) {
        mcr_free(a, q->edges);
        q->edges = (MCREdge*)allocator_alloc(a, (u64)e * sizeof(MCREdge), 16, 1);
        q->edge_capacity = e;
    }
    const u32 n = KX_MAX(task_capacity, 1u);
    if (q->capacity >= n) return;
    mcr_free(a, q->tasks);
    mcr_free(a, (void*)q->pending);
    mcr_free(a, (void*)q->ready);
    mcr_free(a, (void*)q->published);
    mcr_free(a, q->control);
    mcr_free(a, q->lane_done);
    q->tasks = (MCRTask*)allocator_alloc(a, (u64)n * sizeof(MCRTask), 16, 1);
    q->pending = (volatile u32*)allocator_alloc(a, (u64)n * sizeof(u32), 16, 1);
    q->ready = (volatile MCRTaskHandle*)allocator_alloc(a, (u64)n * sizeof(MCRTaskHandle), 16, 1);
    q->published = (volatile u32*)allocator_alloc(a, (u64)n * sizeof(u32), 16, 1);
    q->control = (MCRControl*)allocator_alloc(a, sizeof(MCRControl), LANE_CACHE_LINE, 1);
    q->lane_done = (MCRLaneDone*)allocator_alloc(a, sizeof(MCRLaneDone) * KX_MAX_LANES, LANE_CACHE_LINE, 1);
    q->capacity = n;
}

// Wakes the lanes that sleep on the ready queue, when any announced that it may sleep.
static void mcr_wake_sleepers(MCRControl* c) {
    if (__atomic_load_n(&c->sleepers, __ATOMIC_SEQ_CST) == 0) return;
    __atomic_fetch_add(&c->wake_generation, 1, __ATOMIC_SEQ_CST);
    mcr_fence();
    if (__atomic_load_n(&c->wake_waiters, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&c->wake_generation);
}

MCRTaskHandle mcr_queue_add_task(MCRTaskQueue* q, MCRTaskFn fn, void* user, const MCRTaskHandle* deps, u32 dep_count) {
    const u64 id = __atomic_fetch_add(&q->task_count, 1, __ATOMIC_SEQ_CST);
    KX_ASSERTF(id < q->capacity, "assert triggered: MCRTaskQueue tasks overflow: task_id=% >= %", fa_u64(id),
               fa_u32(q->capacity));
    KX_ASSERTF(id <= 0xFFFF, "assert triggered: MCRTaskHandle overflow: task_id=% exceeds u16 max", fa_u64(id));
    MCRTask* task = &q->tasks[id];
    task->fn = fn;
    task->user = user;
    __atomic_store_n(&q->pending[id], dep_count, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < dep_count; ++i) {
        const u32 d = deps[i];
        KX_ASSERTF(d < q->capacity, "assert triggered: MCRTaskQueue dependency handle % >= capacity %", fa_u32(d),
                   fa_u32(q->capacity));
        const u32 x = __atomic_fetch_add(&q->edge_count, 1, __ATOMIC_SEQ_CST);
        KX_ASSERTF(x < q->edge_capacity,
                   "assert triggered: MCRTaskQueue edge overflow: % edges (capacity %); size the queue with mcr_queue_create_ex",
                   fa_u32(x + 1), fa_u32(q->edge_capacity));
        MCREdge* edge = &q->edges[x];
        edge->dependent = (MCRTaskHandle)id;
        MCRTask* dep = &q->tasks[d];
        u32 head = __atomic_load_n(&dep->first_edge, __ATOMIC_SEQ_CST);
        do {
            edge->next = head;
        } while (!__atomic_compare_exchange_n(&dep->first_edge, &head, x + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
        __atomic_fetch_add(&dep->dependent_count, 1, __ATOMIC_SEQ_CST);
    }
    MCRTaskHandle h = (MCRTaskHandle)id;
    if (dep_count == 0) mcr_queue_push_ready(q, &h, 1);
    return h;
}

void mcr_queue_push_ready(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 count) {
    const u64 s = __atomic_fetch_add(&q->control->tail, (u64)count, __ATOMIC_SEQ_CST);
    KX_ASSERTF(s + count <= q->capacity, "assert triggered: MCRTaskQueue ready_queue overflow: % + % > %", fa_u64(s),
               fa_u32(count), fa_u32(q->capacity));
    for (u32 i = 0; i < count; ++i) {
        __atomic_store_n(&q->ready[s + i], handles[i], __ATOMIC_RELAXED);
        __atomic_exchange_n(&q->published[s + i], 1u, __ATOMIC_SEQ_CST);
    }
    mcr_fence();
    mcr_wake_sleepers(q->control);
}

static u64 mcr_done_sum(const MCRTaskQueue* q, u32 lanes) {
    u64 sum = 0;
    for (u32 i = 0; i < lanes; ++i) sum += __atomic_load_n(&q->lane_done[i].count, __ATOMIC_SEQ_CST);
    return sum;
}

#if KX_CHECKS
// Walks the graph level by level from the tasks without dependencies; a task never reached sits
// on a dependency cycle. The counts are rebuilt from the edge lists, which stay fixed during a run.
static void mcr_check_graph(const MCRTaskQueue* q, u32 total) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* remaining = (u32*)arena_alloc(scratch, (u64)KX_MAX(total, 1u) * sizeof(u32), 16, 1);
    u32* level = (u32*)arena_alloc(scratch, (u64)KX_MAX(total, 1u) * sizeof(u32), 16, 0);
    for (u32 i = 0; i < total; ++i)
        for (u32 e = q->tasks[i].first_edge; e; e = q->edges[e - 1].next) remaining[q->edges[e - 1].dependent]++;
    u32 count = 0;
    for (u32 i = 0; i < total; ++i)
        if (remaining[i] == 0) level[count++] = i;
    for (u32 k = 0; k < count; ++k)
        for (u32 e = q->tasks[level[k]].first_edge; e; e = q->edges[e - 1].next)
            if (--remaining[q->edges[e - 1].dependent] == 0) level[count++] = q->edges[e - 1].dependent;
    KX_ASSERTF(count == total, "assert triggered: mcr dependency graph unreachable tasks: visited=% expected=% (dep cycle?)",
               fa_u32(count), fa_u32(total));
    temp_end(&scope);
}
#endif

// A lane that finished a task wakes the sleepers only when that was the run's last task: they
// sleep until there is work to claim, which mcr_queue_push_ready wakes them for, or until the run
// is over. Of two lanes finishing the last two tasks at once, at least one sees both counts (each
// adds its own, then reads all). A wake-up costs the waker a system call, which on some machines
// takes longer than a small task.
static void mcr_wake_if_finished(MCRTaskQueue* q, u32 lanes, u64 total) {
    if (__atomic_load_n(&q->control->sleepers, __ATOMIC_SEQ_CST) == 0) return;
    if (mcr_done_sum(q, lanes) != total) return;
    mcr_wake_sleepers(q->control);
}

static void mcr_run_task(MCRTaskQueue* q, u64 slot, u32 lane, u32 lanes, u64 total) {
    while (!__atomic_load_n(&q->published[slot], __ATOMIC_SEQ_CST)) mcr_pause();
    const MCRTaskHandle h = __atomic_load_n(&q->ready[slot], __ATOMIC_RELAXED);
    MCRTask* task = &q->tasks[h];
    task->fn(task->user);

    MCRTaskHandle batch[MCR_PUSH_BATCH];
    u32 batched = 0;
    for (u32 e = __atomic_load_n(&task->first_edge, __ATOMIC_SEQ_CST); e; e = q->edges[e - 1].next) {
        const MCRTaskHandle d = q->edges[e - 1].dependent;
        if (__atomic_sub_fetch(&q->pending[d], 1, __ATOMIC_SEQ_CST) != 0) continue;
        batch[batched++] = d;
        if (batched == MCR_PUSH_BATCH) {
            mcr_queue_push_ready(q, batch, batched);
            batched = 0;
        }
    }
    if (batched) mcr_queue_push_ready(q, batch, batched);
    __atomic_fetch_add(&q->lane_done[lane].count, 1, __ATOMIC_SEQ_CST);
    mcr_fence();
    mcr_wake_if_finished(q, lanes, total);
}

// Claims and runs ready tasks until every task of the run has finished.
static void mcr_queue_claim_all(MCRTaskQueue* q, u32 lane, u32 lanes) {
    MCRControl* c = q->control;
    const u64 total = __atomic_load_n(&q->task_count, __ATOMIC_SEQ_CST);
    for (;;) {
        u64 head = __atomic_load_n(&c->head, __ATOMIC_SEQ_CST);
        const u64 tail = __atomic_load_n(&c->tail, __ATOMIC_SEQ_CST);
        if (head < tail) {
            if (__atomic_compare_exchange_n(&c->head, &head, head + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                mcr_run_task(q, head, lane, lanes, total);
            continue;
        }
        if (mcr_done_sum(q, lanes) == total) break;
        // Announce the sleep, then look again: a publisher either sees the announcement or this
        // lane sees its work.
        const u32 seen = __atomic_load_n(&c->wake_generation, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&c->sleepers, 1, __ATOMIC_SEQ_CST);
        mcr_fence();
        if (__atomic_load_n(&c->head, __ATOMIC_SEQ_CST) >= __atomic_load_n(&c->tail, __ATOMIC_SEQ_CST) &&
            mcr_done_sum(q, lanes) != total)
            lane_wait_changed(&c->wake_generation, seen, &c->wake_waiters, "the MCR task queue", nullptr, 0);
        __atomic_fetch_sub(&c->sleepers, 1, __ATOMIC_SEQ_CST);
    }
}

// Back to the empty state; no lane may be inside the queue. `lanes`: the lanes that ran it (at most).
static void mcr_queue_clear(MCRTaskQueue* q, u32 lanes) {
    MCRControl* c = q->control;
    const u64 total = __atomic_load_n(&q->task_count, __ATOMIC_SEQ_CST);
    for (u64 i = 0; i < total; ++i) {
        q->tasks[i].first_edge = 0;
        q->tasks[i].dependent_count = 0;
        q->pending[i] = 0;
    }
    const u64 used = __atomic_load_n(&c->tail, __ATOMIC_SEQ_CST);
    for (u64 i = 0; i < used; ++i) q->published[i] = 0;
    for (u32 i = 0; i < lanes; ++i) q->lane_done[i].count = 0;
    q->edge_count = 0;
    c->tail = 0;
    c->head = 0;
    c->wake_generation = 0;
    c->sleepers = 0;
    c->wake_waiters = 0;
    __atomic_store_n(&q->task_count, 0, __ATOMIC_SEQ_CST);
}

void mcr_queue_run(MCRTaskQueue* q) {
    ThreadContext* t = tctx_get();
    const u32 lanes = t ? t->lane_count : 1;
    const u32 lane = t ? t->lane : 0;
    const b32 resets = !t || t->slot == 0;

    // The queue's arrays (the control record among them) are read only after the opening barrier:
    // lane 0 may size the queue while the other lanes already wait here.
    lane_barrier_wait(q->barrier, lanes, MCR_BARRIER_LABEL, nullptr, 0);
#if KX_CHECKS
    if (resets) mcr_check_graph(q, (u32)__atomic_load_n(&q->task_count, __ATOMIC_SEQ_CST));
#endif
    mcr_queue_claim_all(q, lane, lanes);

    lane_barrier_wait(q->barrier, lanes, MCR_BARRIER_LABEL, nullptr, 0);

    // Slot 0 resets the queue once every other lane has left it.
    if (!resets) {
        __atomic_fetch_add(&q->barrier->arrivals, 1, __ATOMIC_SEQ_CST);
        return;
    }
    while (__atomic_load_n(&q->barrier->arrivals, __ATOMIC_SEQ_CST) + 1 != lanes) mcr_pause();
    __atomic_store_n(&q->barrier->arrivals, 0, __ATOMIC_SEQ_CST);
    mcr_queue_clear(q, lanes);
}

void mcr_queue_drain(MCRTaskQueue* q) {
    ThreadContext* t = tctx_get();
    const u32 lanes = t ? t->lane_count : 1;
    const u32 lane = t ? t->lane : 0;
#if KX_CHECKS
    if (!t || t->slot == 0) mcr_check_graph(q, (u32)__atomic_load_n(&q->task_count, __ATOMIC_SEQ_CST));
#endif
    mcr_queue_claim_all(q, lane, lanes);
}

void mcr_queue_reset(MCRTaskQueue* q) {
    if (__atomic_load_n(&q->task_count, __ATOMIC_SEQ_CST) == 0 && q->control->tail == 0) return;
    mcr_queue_clear(q, KX_MAX_LANES);
}
