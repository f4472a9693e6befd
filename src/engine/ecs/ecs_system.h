// ECS systems: a body function plus the terms that declare which components and singletons it
// touches and how. The flush (ecs_schedule.h) runs the queued systems as tasks on all lanes,
// ordered by that access.
//
// Modes: 0 runs one task per lane over fixed lane slices of every matched table; 1 one task over
// all matched tables; 2 one task per lane over chunks of all matched rows claimed in turn. A system
// with singleton terms only is single-call: its body runs once per task (mode 2 becomes mode 0).
//
// Rules for callers:
// - Register and queue on the main lane between flushes. Registering a body the world already has
//   returns the existing record unchanged. Keep the returned index with the world id in a static.
// - At most 16 terms, of which at most 8 singleton terms; more is fatal.
// - A singleton term whose singleton does not exist at registration keeps resource id 0 and the
//   system never runs (the flush logs one WARN for it): create singletons in module init first.
// - Queue systems in the order they must run wherever their declared accesses conflict; a second
//   enqueue in one flush does nothing. A flush with nothing queued runs every registered system.
// - Bodies never allocate from the world allocator; memory they grow comes from an allocator owned
//   by a singleton they declare (ecs_owned_allocator). With the debug checks both rules are fatal.
#pragma once
#include "engine/ecs/ecs_query.h"

enum { ECS_MAX_SINGLETON_TERMS = 8, ECS_SYSTEM_PAGE = 32, ECS_RUN_PAGE = 64 };

typedef void (*EcsSystemFn)(EcsIter* it);

enum EcsSystemMode { ECS_MODE_WIDE = 0, ECS_MODE_SINGLE = 1, ECS_MODE_CLAIMED = 2 };

struct EcsSingletonTerm {
    u32 resource_id;  // 1-based; 0 when the singleton did not exist at registration
    u8 access;
    const char* name;
};

struct EcsSystem {
    EcsEntity entity;
    EcsQuery* query;
    EcsSystemFn body;
    const char* name;
    i32 single_call;
    i32 mode;
    i32 shared_write;
    EcsSingletonTerm singletons[ECS_MAX_SINGLETON_TERMS];
    i32 singleton_count;
    u32 queued_serial;
    u32 run_position;
    u32 index;
    u32 warned_missing;  // the flush has logged its missing singleton
    // What its tasks took in all per step, the last time the flush ran them as tasks (0 = not yet
    // measured), and whether the schedule gives it one task instead of one per lane.
    u64 cost_ns;
    volatile u64 cost_sum_ns;  // summed by its tasks during a run
    u32 narrow;
};

EcsSystem* ecs_system_register(EcsWorld* w, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                               i32 shared_write, const char* name);
void ecs_system_enqueue(EcsWorld* w, u32 index);
EcsSystem* ecs_system_at(EcsWorld* w, u32 index);
u32 ecs_run_list_at(const EcsWorld* w, u32 position);

// The debug checks of the world allocator and of owned allocators: fatal when the calling lane runs
// a system that may not allocate there.
void ecs_check_world_alloc(EcsWorld* w);
void ecs_check_owned_alloc(EcsWorld* w, u32 resource_id);
