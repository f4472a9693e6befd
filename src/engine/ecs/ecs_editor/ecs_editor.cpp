// The editor's creation and frame.
#include "engine/ecs/ecs_editor/ecs_editor.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/editor/editor_log_capture.h"
#include "engine/editor/editor_thumbnails.h"
#include "engine/input_state.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/camera.h"
#include "engine/ui/ui_system.h"

enum { ECS_EDITOR_SIDE_PANEL_DEFAULT = 540 };
static const f32 ECS_EDITOR_OUTLINE_DEFAULT = 0.3f;
static const f32 ECS_EDITOR_DT_DEFAULT = 1.0f / 60.0f;
static const f32 ECS_EDITOR_FLY_TO_RATE = 12.0f;
static const f32 ECS_EDITOR_FLY_TO_SNAP = 0.02f;
static const f32 ECS_EDITOR_FLY_SPEED = 10.0f;

// ---------------------------------------------------------------------------------------------
// Creation

// The gizmo, the picking state with its two queries, and the selection outline attached to the
// world's renderer.
static void ecs_editor_viewport_tools_create(EcsEditor* e, const EcsEditorDesc* desc) {
    u32 width = desc->width > 0 ? (u32)desc->width : 0, height = desc->height > 0 ? (u32)desc->height : 0;
    editor_gizmo_init(&e->gizmo, desc->allocator);
    editor_picking_init(&e->picking, width, height, desc->allocator);
    editor_picking_queries_init(&e->pick_models, &e->pick_submeshes, e->world);
    i32 rid = ecs_resource_find(e->world, "RendererState");
    RendererState* renderer = rid ? (RendererState*)ecs_resource_get(e->world, rid) : nullptr;
    editor_outline_init(&e->outline, renderer, width, height);
    if (renderer) editor_outline_attach(&e->outline, renderer);
}

static void editor_queries_build(EcsEditor* e, const EcsEditorDesc* desc) {
    EcsWorld* w = e->world;
    static const EcsTerm k_hierarchy[] = {ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                          ECS_TERM(EntityName, ECS_ACCESS_READ_WRITE, ECS_TERM_OPTIONAL)};
    static const EcsTerm k_stage[] = {ECS_TERM(EditorPrefabStageTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                      ECS_TERM(EntityName, ECS_ACCESS_READ_WRITE, ECS_TERM_OPTIONAL)};
    static const EcsTerm k_cameras[] = {ECS_TERM(Camera, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    if (desc->hierarchy_query) {
        e->hierarchy_query = desc->hierarchy_query;
    } else {
        ecs_query_init(&e->hierarchy_default, w, k_hierarchy, 2);
        ecs_query_register(&e->hierarchy_default);
        e->hierarchy_query = &e->hierarchy_default;
    }
    ecs_query_init(&e->stage_entities, w, k_stage, 2);
    ecs_query_register(&e->stage_entities);
    e->stage_query = &e->stage_entities;
    ecs_query_init(&e->cameras, w, k_cameras, 1);
    ecs_query_register(&e->cameras);
    e->camera_query = &e->cameras;
}

void ecs_editor_create(EcsEditor* editor, const EcsEditorDesc* desc) {
    EcsWorld* w = desc->world;
    Allocator* a = desc->allocator;
    memset((u8*)editor + sizeof editor->world, 0, sizeof *editor - sizeof editor->world);
    editor->world = w;

    editor_thumbnails_resource_init(w);
    editor->outline_param = desc->outline_param > 0.0f ? desc->outline_param : ECS_EDITOR_OUTLINE_DEFAULT;
    editor->side_panel_size = desc->side_panel_size > 0.0f ? desc->side_panel_size : (f32)ECS_EDITOR_SIDE_PANEL_DEFAULT;

    EditorCoreDesc cd = {w, desc->ui, desc->assets, desc->scene, a};
    editor_core_init(&editor->core, &cd);
    ecs_editor_viewport_tools_create(editor, desc);

    editor_queries_build(editor, desc);
    editor->assets = desc->assets;
    ecs_editor_dock_create(editor, desc->width, desc->height);

    editor_log_capture_create(&editor->console, a);
    editor->console.theme = &editor->core.theme;
    editor->console.ui = desc->ui;

    editor->assets = desc->assets;
    editor->pending_drop = -1;
}

// ---------------------------------------------------------------------------------------------
// Frame

// A key of the engine's key table by name (the table is fixed; the index is found once).
static u32 editor_key(const char* name) {
    for (u32 i = 0; i < KX_KEY_COUNT; ++i)
        if (strcmp(kx_key_names[i], name) == 0) return i;
    return KX_KEY_COUNT;
}

static b32 editor_key_down(const InputSystem* in, u32 key) { return key < KX_KEY_COUNT && in->keys[key].down; }

static void* editor_resource(EcsWorld* w, const char* name) {
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// The first frame with a camera takes its place and heading.
static void editor_fly_camera_init(EcsEditorFlyCamera* fly, const Camera* camera) {
    fly->position[0] = camera->pos.x;
    fly->position[1] = camera->pos.y;
    fly->position[2] = camera->pos.z;
    // The camera looks down its local -z axis: rotate (0, 0, -1) by its (normalised) rotation.
    quat q = camera->rot;
    f32 n = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (n > 0.0f) q = quat{q.x / n, q.y / n, q.z / n, q.w / n};
    else q = quat{0, 0, 0, 1};
    f32 fx = -2.0f * (q.x * q.z + q.w * q.y);
    f32 fy = -2.0f * (q.y * q.z - q.w * q.x);
    f32 fz = -(1.0f - 2.0f * (q.x * q.x + q.y * q.y));
    fly->yaw = atan2f(-fx, -fz);
    fly->pitch = asinf(fy < -1.0f ? -1.0f : fy > 1.0f ? 1.0f : fy);
    fly->speed = ECS_EDITOR_FLY_SPEED;
    fly->initialised = 1;
}

// Glides the fly camera towards the fly-to target: the share 1 - e^(-12 dt) of the remaining way
// per frame, snapping once closer than 0.02.
static void editor_fly_to(EcsEditor* e, f32 dt) {
    if (!e->fly_to_active) return;
    f32* p = e->fly.position;
    const f32* t = e->fly_to_target;
    f32 share = 1.0f - expf(-ECS_EDITOR_FLY_TO_RATE * dt);
    for (u32 i = 0; i < 3; ++i) p[i] += (t[i] - p[i]) * share;
    f32 dx = t[0] - p[0], dy = t[1] - p[1], dz = t[2] - p[2];
    if (sqrtf(dx * dx + dy * dy + dz * dz) < ECS_EDITOR_FLY_TO_SNAP) {
        memcpy(p, t, sizeof(f32) * 3);
        e->fly_to_active = 0;
    }
}

// The prefab stage bar: the prefab's name, whether the stage has unsaved edits, and its buttons,
// which run "prefab.close" and "prefab.save".
static void editor_stage_bar_step(EcsEditor* e, const InputSystem* input) {
    EditorCore* core = &e->core;
    char name[128];
    editor_prefab_stage_title(e->assets ? asset_get_path(e->assets, core->stage_prefab) : nullptr, name, sizeof name);
    EditorStageBarDesc d = {&core->theme, input, name, editor_prefab_stage_unsaved(core) ? 1 : 0, 56.0f};
    u64 pressed = editor_stage_bar(&d);
    KxCommandResult result;
    if ((u32)pressed) {
        KxCommandRequest r = {};
        r.name = "prefab.close";
        kx_command_execute(&result, &r);
    }
    if (pressed >> 32) {
        KxCommandRequest r = {};
        r.name = "prefab.save";
        kx_command_execute(&result, &r);
    }
}

void ecs_editor_update(EcsEditor* editor, const EcsEditorFrame* frame) {
    static const u32 k_f11 = editor_key("F11");
    static const u32 k_mouse_right = editor_key("Mouse Right");
    EcsWorld* w = editor->world;
    EditorCore* core = &editor->core;
    InputSystem* input = (InputSystem*)editor_resource(w, "InputSystem");
    UISystem* ui = (UISystem*)editor_resource(w, "UISystem");
    const f32* app = (const f32*)editor_resource(w, "AppMemory");
    f32 dt = app ? app[0] : ECS_EDITOR_DT_DEFAULT;

    cursor_request_reset(&core->cursor);
    editor_prefab_stage_update(core);
    editor_selection_upkeep(core);
    editor_console_drain(&editor->console);

    b32 keyboard_held = ui && ui_wants_keyboard(ui);
    if (input && input->keys[k_f11].pressed && !keyboard_held) editor->ui_hidden = !editor->ui_hidden;

    if (!editor->ui_hidden) {
        if (frame && frame->camera) {
            Camera* camera = frame->camera;
            if (!editor->fly.initialised) editor_fly_camera_init(&editor->fly, camera);
            editor_fly_to(editor, dt);
            camera_update(camera, (u32)(frame->width > 0 ? frame->width : 0), (u32)(frame->height > 0 ? frame->height : 0));
        }
        ui_anim_table_tick(&core->anim);
        if (input && !keyboard_held && !editor_key_down(input, k_mouse_right)) {
            KxCommandResult result;
            kx_command_dispatch_shortcuts(input, &result);
        }
        if (ui) {
            ecs_editor_dock_views(editor, editor->active_view);
            ecs_editor_dock_frame(editor, input, frame ? frame->width : 0, frame ? frame->height : 0);
        }
        if (core->stage_open && ui) editor_stage_bar_step(editor, input);
    }

    cursor_request_apply(&core->cursor);
}

void ecs_editor_close(EcsEditor* editor) {
    editor_gizmo_end_drag(&editor->gizmo);
    editor_outline_clear(&editor->outline);
}
