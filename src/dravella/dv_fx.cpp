#include "dravella/dv_fx.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

void dv_fx_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvFx), alignof(DvFx), "DvFx");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvFx));
}

void dv_fx_update(EcsWorld* w, const Camera* camera) {
    (void)w;
    (void)camera;
}

void dv_fx_attach_system(EcsIter* it) { (void)it; }
void dv_exhaust_attach(EcsIter* it) { (void)it; }
void dv_exhaust_feed(EcsIter* it) { (void)it; }
void dv_fx_consolidate(EcsIter* it) { (void)it; }
