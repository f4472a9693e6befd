#include "dravella/dv_props.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_props_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvProps), alignof(DvProps), "DvProps");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvProps));
}

void dv_props_request_system(EcsIter* it) { (void)it; }
