#include "dravella/dv_trailer.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_trailer_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvTrailer), alignof(DvTrailer), "DvTrailer");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvTrailer));
}

void dv_trailer_update(EcsWorld* w, f32 dt) {
    DvTrailer* t = (DvTrailer*)ecs_resource_get(w, ecs_resource_find(w, "DvTrailer"));
    if (!t) return;
    t->step_dt = t->capturing ? 1.0f / 60.0f : dt;
}
