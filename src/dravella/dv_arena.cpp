#include "dravella/dv_arena.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_arena_materials_load(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvArena), alignof(DvArena), "DvArena");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvArena));
}

void dv_arena_request_system(EcsIter* it) { (void)it; }
