#include "dravella/dv_combat.h"

#include <string.h>

#include "dravella/dv_combat_layout.h"
#include "engine/ecs/ecs_entity.h"

void dv_combat_assets_load(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvCombat), alignof(DvCombat), "DvCombat");
    memset(ecs_resource_get_or_alloc(w, id), 0, sizeof(DvCombat));
}

void dv_combat_setup(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    dv_combat_setup_layout(w);
}

void dv_combat_step(EcsIter* it) { (void)it; }
void dv_combat_visuals(EcsIter* it) { (void)it; }
void dv_combat_model_visibility(EcsIter* it) { (void)it; }
