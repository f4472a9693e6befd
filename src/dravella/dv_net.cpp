#include "dravella/dv_net.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_net_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvNet), alignof(DvNet), "DvNet");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvNet));
}

void dv_net_system(EcsWorld* w, f32 dt) {
    (void)w;
    (void)dt;
}
