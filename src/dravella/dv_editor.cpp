#include "dravella/dv_editor.h"

#include "engine/ecs/ecs_entity.h"

void dv_editor_init(DvEditorState* editor, EcsWorld* w, Scene* scene, UISystem* ui, Allocator* allocator, KxApp* app) {
    editor->world = w;
    editor->scene = scene;
    editor->ui = ui;
    editor->allocator = allocator;
    editor->app = app;
}

void dv_editor_hotkeys(DvEditorState* editor, InputSystem* input) {
    (void)editor;
    (void)input;
}

u32 dv_editor_update(DvEditorState* editor, UISystem* ui, const Camera* camera, KxApp* app) {
    (void)ui;
    (void)camera;
    (void)app;
    const DvEditor* flags = (const DvEditor*)ecs_resource_get(editor->world, ecs_resource_find(editor->world, "DvEditor"));
    return flags && flags->open && !flags->previewing ? 1u : 0u;
}
