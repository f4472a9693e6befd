#include "dravella/dv_ui.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "lib/memory.h"
#include "lib/log.h"

void dv_ui_init(EcsWorld* w, Allocator* allocator) {
    DvUi* block = (DvUi*)allocator_alloc(allocator, sizeof(DvUi), 16, true);
    block->world = w;
    const i32 assets_id = ecs_resource_find(w, "AssetSystem");
    block->ui = ui_create(nullptr, (AssetSystem*)ecs_resource_get(w, assets_id));
    if (!block->ui) LOG_ERROR("dravella", "dv_ui_init: the UI system could not be created; the game runs without its screens");
    ecs_resource_set(w, ecs_resource_register(w, "DvUi"), block);
    const i32 touch_id = ecs_resource_ensure(w, sizeof(DvTouch), alignof(DvTouch), "DvTouch");
    memset(ecs_resource_get_or_alloc(w, touch_id), 0, sizeof(DvTouch));
}

void dv_ui_frame(EcsWorld* w) {
    DvUi* block = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
    if (!block || !block->ui) return;
    const InputSystem* input = (const InputSystem*)ecs_resource_get(w, ecs_resource_find(w, "InputSystem"));
    const f32* clock = (const f32*)ecs_resource_get(w, ecs_resource_find(w, "DvClock"));
    ui_begin_frame(block->ui, input, clock ? clock[0] : 0.0f);
    ui_end_frame(block->ui);
}
