#include "dravella/dv_sky.h"

#include <string.h>

#include "dravella/dv_look.h"
#include "engine/ecs/ecs_entity.h"

void dv_sky_init(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    const i32 id = ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook");
    DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, id);
    memset(look, 0, sizeof *look);
    look->time_of_day = -1;
    look->applied_quality = -2;
}
