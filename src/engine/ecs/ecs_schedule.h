// The ECS flush: runs the queued systems as tasks of the multicore runtime on all lanes, ordered by
// their declared access, then applies the lanes' buffered changes.
//
// The main lane turns the run list into a schedule (tasks per system, dependency edges between
// tasks with the transitive ones removed) and keeps the last 16 schedules in a cache keyed by the
// registered systems, the number of tables, the run list and the step count; a stable frame builds
// its schedule once. Each cache entry keeps its arrays in an arena of its own, reset when the entry
// is evicted.
//
// Little work runs on one lane: a flush whose systems took under the world's flush_serial_ns each
// on average the last time they ran as tasks, or whose lanes could save under twice that (its
// longest chain of dependent tasks, or its work shared over the lanes, takes nearly as long as all
// of it), and every flush on one lane, runs its task records one after another in handle order on
// the main lane, an order the lanes could have run them in too; the other lanes wait for the main
// lane to finish, spinning through it when it took under ECS_FLUSH_SPIN_MAX_NS the last time (a
// wake-up costs more), and such a flush ends without a crossing the main lane waits at. Handing
// tiny bodies from lane to lane costs more than it saves.
//
// Small systems take one lane: a wide or claimed system whose tasks took under
// ECS_NARROW_BELOW_NS in all the last time they ran as tasks (and under twice the world's
// flush_serial_ns) gets one task, as on one lane, and the other lanes take other systems; it gets
// a task per lane again once it takes over ECS_NARROW_ABOVE_NS (or six times flush_serial_ns).
// Results never depend on it: a system's body gives the same results over any split of its rows,
// as it must for any lane count. A schedule built with measured systems starts from their sum.
//
// Change ticks: every (step, system) gets its own tick while its tasks run; columns its body marks
// changed carry that tick. After the run the world's default tick is a fresh one.
//
// Rules for callers:
// - Every lane calls ecs_flush at the same point, outside any lane scope or wide run (fatal).
// - The main lane starts the systems without waiting for the other lanes to arrive, so what a lane
//   does between its previous crossing with the others and its flush must not touch what the
//   flush's systems write; every lane leaves the flush with all of its work done. The main lane
//   may leave a flush it ran alone before the others have even arrived; its next flush of several
//   lanes then waits until they have left this one.
// - Teams of different sizes (contexts of different lane counts) may flush one world in turn, but
//   never two at once.
// - Inside an ecs_defer_begin/end scope the systems run the same way and the buffered changes stay
//   with the scope; otherwise the flush applies them before it returns.
// - A mode-0 or mode-2 system syncs its query's seen versions once all its tasks of a step are done;
//   a mode-1 system syncs each table after its body ran over it.
#pragma once
#include "engine/ecs/ecs_system.h"

enum {
    ECS_MAX_SYSTEM_DEPS = 2048,
    ECS_SCHEDULE_CACHE_ENTRIES = 16,
    ECS_MAX_FLUSH_TASKS = 65535,
    ECS_FLUSH_SERIAL_NS_PER_SYSTEM = 10000,
    ECS_NARROW_BELOW_NS = 20000,
    ECS_NARROW_ABOVE_NS = 60000,
    // The other lanes spin through a plan the main lane runs alone when it took at most the cap
    // less the margin the last time (for up to twice that plus the margin, within the cap); a
    // longer one they sleep through after the margin.
    ECS_FLUSH_SPIN_MAX_NS = 250000,
    ECS_FLUSH_SPIN_MARGIN_NS = 20000,
};

struct EcsFlushParams {
    f32 dt;
    i32 steps;  // negative counts as 0
};

struct EcsSchedule {
    u64 key;
    u32 n;  // queued systems
    u32 s;  // steps
    u32** deps;  // per queued position: the system indices it depends on
    u32* dep_counts;
    MCRTaskHandle** task_deps;  // per task handle
    u16* task_dep_counts;
    u8* task_counts;  // per queued position
    u32 stamp;
    u32 valid;
    Arena* arena;  // this entry's arrays
    u64 cost_ns;   // time its tasks took in all the last time it ran; 0 = not yet measured
};

struct EcsScheduleCache {
    EcsSchedule entries[ECS_SCHEDULE_CACHE_ENTRIES];
    u32 use_counter;
    EcsSchedule* current;
};

// One 64-byte record per (step, system) holding its claim cursor.
struct alignas(64) EcsClaimRecord {
    volatile u64 cursor;
    u8 pad_[56];
};

struct EcsTaskRecord {
    EcsSystem* system;
    f32 dt;
    volatile u32* finished;  // finish counter of this (step, system)
    EcsClaimRecord* claim;
    u64 tick;
    u8 task_index;
    u8 task_count;
    EcsWorld* world;
    volatile u64* cost_ns;  // the flush's sum of task times, or null when one task times them all
};

void ecs_flush(EcsWorld* w, const EcsFlushParams* params);
void ecs_flush_dt(EcsWorld* w, f32 dt);
void ecs_schedule_build(EcsWorld* w, u32 steps);
void ecs_task_run(void* record);
