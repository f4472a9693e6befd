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
    DvTouch* touch = (DvTouch*)ecs_resource_get_or_alloc(w, touch_id);
    memset(touch, 0, sizeof(DvTouch));
    static const char* const kLabels[TOUCH_BUTTONS] = {"GAS", "BRAKE", "DRIFT", "RESET", "CAM", "II", "ITEM", "REAR"};
    TouchControlsDesc desc = {};
    desc.ui = block->ui;
    for (u32 i = 0; i < TOUCH_BUTTONS; ++i) desc.buttons[i] = TouchButtonDef{1, 0, kLabels[i]};
    touch_controls_init(&touch->controls, &desc);
    touch->ready = 1;
}

void dv_ui_frame(EcsWorld* w) {
    DvUi* block = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
    if (!block || !block->ui) return;
    const InputSystem* input = (const InputSystem*)ecs_resource_get(w, ecs_resource_find(w, "InputSystem"));
    const f32* clock = (const f32*)ecs_resource_get(w, ecs_resource_find(w, "DvClock"));
    ui_begin_frame(block->ui, input, clock ? clock[0] : 0.0f);
    ui_end_frame(block->ui);
}
