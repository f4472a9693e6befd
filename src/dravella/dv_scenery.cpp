#include "dravella/dv_scenery.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_scenery_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvScenery), alignof(DvScenery), "DvScenery");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvScenery));
}

void dv_scenery_update(EcsWorld* w) { (void)w; }

void dv_scenery_visibility(EcsIter* it) { (void)it; }
