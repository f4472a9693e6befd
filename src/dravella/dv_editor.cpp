#include "dravella/dv_editor.h"

#include "engine/ecs/ecs_entity.h"
#include "engine/kx_command_registry.h"

void dv_editor_init(DvEditorState* editor, EcsWorld* w, Scene* scene, UISystem* ui, Allocator* allocator, KxApp* app) {
    (void)scene;
    (void)allocator;
    editor->world = w;
    editor->ui = ui;
    editor->app = app;
    editor->point_index = -1;
}

void dv_editor_hotkeys(DvEditorState* editor, InputSystem* input) {
    (void)editor;
    (void)input;
}

u32 dv_editor_update(DvEditorState* editor, UISystem* ui, Camera* camera, KxApp* app) {
    (void)ui;
    (void)camera;
    (void)app;
    const DvEditor* flags = (const DvEditor*)ecs_resource_get(editor->world, ecs_resource_find(editor->world, "DvEditor"));
    return flags && flags->open && !flags->previewing ? 1u : 0u;
}

void dv_editor_shell_draw(void* draw_context, void* user) {
    (void)draw_context;
    (void)user;
}
void dv_editor_select_point(DvEditorState* editor, i32 index) {
    (void)editor;
    (void)index;
}
void dv_editor_sync_point(DvEditorState* editor) { (void)editor; }
void dv_editor_draw_track(DvEditorState* editor, GizmoSystem* gizmos) {
    (void)editor;
    (void)gizmos;
}

void dv_editor_cmd_edit(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }
void dv_editor_cmd_play(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }
void dv_editor_cmd_rebuild(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }
void dv_editor_cmd_point(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }
void dv_editor_cmd_move(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }
void dv_editor_cmd_apply(KxCommandContext* ctx, void* user) { (void)ctx; (void)user; }

u32 dv_parse_next_number(const char** cursor, f32* out) {
    (void)cursor;
    (void)out;
    return 0;
}
