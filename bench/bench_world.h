// Worlds for the benchmarks. The ECS never frees a world; the benchmarks give its arenas back
// themselves between runs.
#pragma once
#include <atomic>
#include <thread>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_table.h"
#include "lib/lanes.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Creates an ECS world for one benchmark run, reserving 1 GB of arena with 1 MB committed and 64
// MB each for command buffers and indices; call bench_world_release when done.
static inline EcsWorld* bench_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_GB(1);
    d.arena_commit = KX_MB(1);
    d.cmd_buffer_reserve = KX_MB(64);
    d.cmd_index_reserve = KX_MB(64);
    return ecs_world_create(&d);
}

static inline void bench_world_release(EcsWorld* w) {
    for (u32 i = 0; i < w->arena_table_count; ++i) {
        EcsTable* t = w->arena_tables[i];
        // A table's entity arena and column arenas can be null, so each is checked before it is
        // destroyed.
        if (t->entity_arena) arena_destroy(t->entity_arena);
        for (i16 k = 0; k < t->column_count; ++k)
            if (t->columns[k].arena) arena_destroy(t->columns[k].arena);
    }
    // Each lane's buffer and index arenas are destroyed without a null check.
    for (u32 i = 0; i < w->lane_count; ++i) {
        arena_destroy(w->lanes[i].buffer_arena);
        arena_destroy(w->lanes[i].index_arena);
    }
    arena_destroy(w->sched_arena);
    // The world arena is destroyed last, after every loop that reads tables and lanes through w.
    arena_destroy(w->arena);
}
