// Multicore task runtime: a dependency graph of small tasks that all lanes run together.
//
// One or more lanes add tasks (mcr_queue_add_task) with the handles of the tasks they depend on;
// then every lane of the current lane scope calls mcr_queue_run, which returns on all of them once
// every task has run. Tasks whose dependencies are done wait in a ready queue that the lanes claim
// from in the order it was filled; no locks and no allocation during a run.
//
// Rules for callers:
// - A dependency is added before its dependents, and the whole graph is built (and the queue
//   sized) before the building lane enters mcr_queue_run; the other lanes may already wait there,
//   since the run reads the queue only after its opening barrier (an edge added to a finished task
//   is never followed).
// - A queue is used again (added to, or entered by any lane) only after slot 0 has returned from
//   the previous run, which it resets: the lanes meet at a barrier of their own in between.
// - Capacities are fixed when the queue is made (mcr_queue_create gives 32 edges per task, in all);
//   every overrun is a fatal assertion. mcr_queue_create_ex resizes and never shrinks.
// - The queue keeps no allocator: its arrays live as long as the allocator's memory.
#pragma once
#include "lib/lanes.h"

typedef u16 MCRTaskHandle;  // the order in which tasks were added; at most 65,536 per run
typedef void (*MCRTaskFn)(void* user);

enum { MCR_EDGES_PER_TASK = 32, MCR_MAX_TASKS = 65536, MCR_PUSH_BATCH = 16 };

struct MCRTask {
    MCRTaskFn fn;
    void* user;
    volatile u32 first_edge;  // index + 1 of the first edge of the dependents list, 0 = none
    volatile u32 dependent_count;
};

struct MCREdge {
    u32 next;                 // index + 1 of the next edge of the same list, 0 = end
    MCRTaskHandle dependent;
    u16 pad_;
};

struct alignas(LANE_CACHE_LINE) MCRControl {
    alignas(LANE_CACHE_LINE) volatile u64 tail;  // next free ready slot
    alignas(LANE_CACHE_LINE) volatile u64 head;  // next slot to claim
    alignas(LANE_CACHE_LINE) volatile u32 wake_generation;
    alignas(LANE_CACHE_LINE) volatile u32 sleepers;      // lanes that announced they may sleep
    alignas(LANE_CACHE_LINE) volatile u32 wake_waiters;  // lanes asleep on wake_generation
};

struct alignas(LANE_CACHE_LINE) MCRLaneDone {
    volatile u64 count;  // tasks this lane finished in the current run
};

struct MCRTaskQueue {
    MCRTask* tasks;             // capacity entries
    volatile u64 task_count;    // tasks added in this run
    volatile u32* pending;      // per task: dependencies not yet finished
    MCREdge* edges;             // edge_capacity entries
    volatile u32 edge_count;
    u32 edge_capacity;
    volatile MCRTaskHandle* ready;  // capacity slots
    volatile u32* published;        // per ready slot: 1 once its handle is written
    MCRControl* control;
    LaneBarrier* barrier;
    MCRLaneDone* lane_done;     // KX_MAX_LANES entries
    u32 capacity;               // most tasks per run
};

MCRTaskQueue* mcr_queue_create(MCRTaskQueue* out, Allocator* a, u32 task_capacity);
void mcr_queue_create_ex(MCRTaskQueue* q, Allocator* a, u32 task_capacity, u32 edge_capacity);
// Any lane, concurrently with other adders, before the run.
MCRTaskHandle mcr_queue_add_task(MCRTaskQueue* q, MCRTaskFn fn, void* user, const MCRTaskHandle* deps, u32 dep_count);
void mcr_queue_push_ready(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 count);
// Every lane of the current lane scope; returns when every task has run.
void mcr_queue_run(MCRTaskQueue* q);
// The run without its barriers, for callers that order the lanes themselves: every lane of the
// current scope enters only once the whole graph is built (the building lane publishes it), and
// returns as soon as every task has run. The queue is then reused only after every lane has left
// (the caller's own barrier) and mcr_queue_reset has cleared it.
void mcr_queue_drain(MCRTaskQueue* q);
void mcr_queue_reset(MCRTaskQueue* q);  // one lane, no lane inside the queue
