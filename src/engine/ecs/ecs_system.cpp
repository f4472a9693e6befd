#include "engine/ecs/ecs_system.h"

#include "lib/log.h"

static EcsSystem* ecs_running_system(EcsWorld* w) {
    ThreadContext* t = tctx_get();
    if (!t || t->slot >= w->lane_count) return nullptr;
    return w->running_system[t->slot];
}

void ecs_check_world_alloc(EcsWorld* w) {
    EcsSystem* s = ecs_running_system(w);
    KX_ASSERTF(!s,
               "assert triggered: system '%' allocated from the world arena. That arena is main-lane structure and "
               "nothing orders two systems that allocate from it. Give the data an allocator your bridge owns "
               "(ecs_owned_allocator on your resource, freed in the component dtor) -- see "
               "ParentChangeCollector.children_alloc",
               fa_cstr(s ? s->name : ""));
}

void ecs_check_owned_alloc(EcsWorld* w, u32 resource_id) {
    EcsSystem* s = ecs_running_system(w);
    if (!s) return;
    for (i32 i = 0; i < s->singleton_count; ++i)
        if (s->singletons[i].resource_id == resource_id) return;
    KX_FATAL("assert triggered: system '%' allocated from an allocator owned by resource % without declaring that "
             "resource. The declaration is what keeps it from running at the same time as the resource's other users",
             fa_cstr(s->name), fa_u32(resource_id));
}
