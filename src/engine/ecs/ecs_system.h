// ECS systems: a body function plus the terms that declare which components and singletons it
// touches and how. The flush (ecs_schedule) runs queued systems as tasks ordered by that access.
//
// Rules for callers:
// - Register and queue on the main lane between flushes.
// - Bodies never allocate from the world allocator; memory they grow comes from an allocator owned
//   by a singleton they declare (ecs_owned_allocator). With the debug checks on, both rules are
//   fatal when broken.
#pragma once
#include "engine/ecs/ecs_entity.h"

enum { ECS_MAX_SINGLETON_TERMS = 8 };

struct EcsIter;
typedef void (*EcsSystemFn)(EcsIter* it);

struct EcsSingletonTerm {
    u32 resource_id;  // 1-based; 0 when the singleton did not exist at registration
    u8 access;
};

struct EcsSystem {
    EcsEntity entity;
    EcsQuery* query;
    EcsSystemFn body;
    const char* name;
    i32 single_call;   // singleton terms only: the body runs once per task
    i32 mode;          // 0 wide by lane slices, 1 single task, 2 wide by claimed chunks
    i32 shared_write;
    EcsSingletonTerm singletons[ECS_MAX_SINGLETON_TERMS];
    i32 singleton_count;
    u32 queued_serial;
    u32 run_position;
    u32 index;
};

// The debug checks of the world allocator and of owned allocators: fatal when the calling lane runs
// a system that may not allocate there.
void ecs_check_world_alloc(EcsWorld* w);
void ecs_check_owned_alloc(EcsWorld* w, u32 resource_id);
