// The editor's creation and frame.
#include "engine/ecs/ecs_editor/ecs_editor.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"
#include "engine/ecs/ecs_editor/ecs_editor_commands.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ecs/ecs_editor/ecs_editor_hierarchy.h"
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

// Side panel height used when the descriptor's side_panel_size is not positive. It is also copied
// into the asset source at creation.
enum { ECS_EDITOR_SIDE_PANEL_DEFAULT = 540 };
// Outline parameter used when the descriptor's outline_param is not positive.
static const f32 ECS_EDITOR_OUTLINE_DEFAULT = 0.3f;
// Frame time used when the world has no "AppMemory" resource.
static const f32 ECS_EDITOR_DT_DEFAULT = 1.0f / 60.0f;
// The fly camera's speed, set once, on the first frame that has a camera.
static const f32 ECS_EDITOR_FLY_SPEED = 10.0f;
static const f32 ECS_EDITOR_DOUBLE_CLICK = 0.4f;  // seconds between two clicks that frame an entity

// ---------------------------------------------------------------------------------------------
// Creation

// The gizmo, the picking state with its two queries, and the selection outline attached to the
// world's renderer.
static void ecs_editor_viewport_tools_create(EcsEditor* e, const EcsEditorDesc* desc) {
    // A negative or zero descriptor size becomes 0. For example, width -1 gives 0 rather than
    // wrapping to a huge u32.
    u32 width = desc->width > 0 ? (u32)desc->width : 0, height = desc->height > 0 ? (u32)desc->height : 0;
    editor_gizmo_init(&e->gizmo, desc->allocator);
    editor_picking_init(&e->picking, width, height, desc->allocator);
    editor_picking_queries_init(&e->pick_models, &e->pick_submeshes, e->world);
    // A resource id of 0 means the world has no such resource. Then the outline is still
    // initialised with a null renderer but is not attached.
    i32 rid = ecs_resource_find(e->world, "RendererState");
    RendererState* renderer = rid ? (RendererState*)ecs_resource_get(e->world, rid) : nullptr;
    editor_outline_init(&e->outline, renderer, width, height);
    if (renderer) editor_outline_attach(&e->outline, renderer);
}

// Uses the descriptor's hierarchy query if one is given, else builds and registers the default
// one. The stage and camera queries are always built. The query records live inside the editor, so
// the editor's query pointers point into the record itself.
static void editor_queries_build(EcsEditor* e, const EcsEditorDesc* desc) {
    EcsWorld* w = e->world;
    // The term counts passed to ecs_query_init below (2, 2, 1) must match these arrays' lengths.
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

// The kinds table, the index and browser, the asset editor, the prompt's "Assets" source and the
// drop list.
static void ecs_editor_assets_create(EcsEditor* e, Allocator* a) {
    editor_asset_kinds_init(&e->asset_kinds, a);
    editor_asset_browser_init(&e->asset_index, a);
    editor_asset_editor_init(&e->asset_editor);
    // The source copies side_panel_size by value, so ecs_editor_create must set that field before
    // this call. The view 0 is the view the accept opens.
    e->asset_source = EditorAssetSource{&e->asset_index, &e->asset_kinds, &e->prompt, 0, e->side_panel_size};
    // -1 marks no drop waiting. A zeroed 0 would name entry 0.
    e->pending_drop = -1;
    dyn_array_init(&e->drop_list, a, 16, (u32)sizeof(AssetHandle), 0);
    // The record was zeroed, and ecs_editor_browser_step treats any index >= 0 as an action.
    // Without the reset, the first frame would act on entry 0.
    editor_assets_result_reset(&e->browser);
}

void ecs_editor_create(EcsEditor* editor, const EcsEditorDesc* desc) {
    EcsWorld* w = desc->world;
    Allocator* a = desc->allocator;
    // Clears everything except the leading `world` field. This relies on `world` being the first
    // member. Zeroing leaves fly.initialised, ui_hidden and the click state at their "not yet"
    // values.
    memset((u8*)editor + sizeof editor->world, 0, sizeof *editor - sizeof editor->world);
    editor->world = w;

    editor_thumbnails_resource_init(w);
    editor->outline_param = desc->outline_param > 0.0f ? desc->outline_param : ECS_EDITOR_OUTLINE_DEFAULT;
    editor->side_panel_size = desc->side_panel_size > 0.0f ? desc->side_panel_size : (f32)ECS_EDITOR_SIDE_PANEL_DEFAULT;

    EditorCoreDesc cd = {w, desc->ui, desc->assets, desc->scene, a};
    editor_core_init(&editor->core, &cd);
    // Runs after `world` is set and the core is initialised, because the tools read e->world and
    // its "RendererState" resource.
    ecs_editor_viewport_tools_create(editor, desc);

    editor_queries_build(editor, desc);
    editor->assets = desc->assets;
    ecs_editor_dock_create(editor, desc->width, desc->height);

    editor_log_capture_create(&editor->console, a);
    // The console keeps a pointer into the editor's own core, one reason the record must not move
    // after creation.
    editor->console.theme = &editor->core.theme;
    editor->console.ui = desc->ui;

    editor->assets = desc->assets;
    // Placed after side_panel_size and the console are set, because the asset source copies the
    // panel size.
    ecs_editor_assets_create(editor, a);
    // Commands are registered last, after every part they act on exists.
    ecs_editor_commands_create(editor);
}

// ---------------------------------------------------------------------------------------------
// Frame

// A key of the engine's key table by name (the table is fixed; the index is found once).
static u32 editor_key(const char* name) {
    // A linear search by name. A name that is not found returns KX_KEY_COUNT, which
    // editor_key_down reads as never down. Callers keep the result in function-local statics, so
    // each search runs once.
    for (u32 i = 0; i < KX_KEY_COUNT; ++i)
        if (strcmp(kx_key_names[i], name) == 0) return i;
    return KX_KEY_COUNT;
}

static b32 editor_key_down(const InputSystem* in, u32 key) { return key < KX_KEY_COUNT && in->keys[key].down; }

static void* editor_resource(EcsWorld* w, const char* name) {
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// The prefab stage bar: the prefab's name, whether the stage has unsaved edits, and its buttons,
// which run "prefab.close" and "prefab.save".
static void editor_stage_bar_step(EcsEditor* e, const InputSystem* input) {
    EditorCore* core = &e->core;
    char name[128];
    // Without an asset system the title is built from a null path.
    editor_prefab_stage_title(e->assets ? asset_get_path(e->assets, core->stage_prefab) : nullptr, name, sizeof name);
    EditorStageBarDesc d = {&core->theme, input, name, editor_prefab_stage_unsaved(core) ? 1 : 0, 56.0f};
    // Two buttons packed in one value: the low 32 bits are the close button and the high 32 bits
    // are the save button. Both can be set in one frame; close then runs before save.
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

// The viewport's picking and its click: selects the clicked entity (Ctrl toggles); a second
// click on it within 0.4 s frames it.
static void editor_viewport_pick(EcsEditor* e, const EcsEditorFrame* frame, RendererState* renderer, InputSystem* input,
                                 UISystem* ui, const f32* app) {
    // Function-local statics: the key indices are looked up on the first call only.
    static const u32 k_left_control = editor_key("Left Control");
    static const u32 k_right_control = editor_key("Right Control");
    EcsWorld* w = e->world;
    // Without a frame, the camera is null and the size is 0×0.
    EditorPickingFrame pf = {renderer, w, &e->pick_models, &e->pick_submeshes, input, ui, frame ? frame->camera : nullptr,
                             frame && frame->width > 0 ? (u32)frame->width : 0, frame && frame->height > 0 ? (u32)frame->height : 0};
    editor_picking_update(&e->picking, &pf);
    const EditorPicking* p = &e->picking;
    // A probe requested by a browser drop came back, so the pending asset is placed at the probed
    // point.
    if (p->result_ready && p->result_kind == EDITOR_PICK_KIND_PROBE && e->pending_drop >= 0)
        ecs_editor_drop_asset(e, frame ? frame->camera : nullptr, pf.width, pf.height);
    // Runs every frame, even without a pick result, so a dropped prefab spawns once its asset has
    // loaded.
    ecs_editor_drop_spawn_step(e);
    // Only a click that hit a non-zero entity goes on to selection.
    if (!p->result_ready || p->result_kind != EDITOR_PICK_KIND_CLICK || !p->result_entity) return;
    EcsEntity hit = p->result_entity;
    i32 toggle = input && (editor_key_down(input, k_left_control) || editor_key_down(input, k_right_control));
    editor_selection_click(&e->core, hit, toggle, 0, 0, nullptr, 0);
    // AppMemory's second float is the time and its first is dt (see ecs_editor_update). Without it
    // `now` stays 0, so any repeat click on the same entity frames it.
    f64 now = app ? (f64)app[1] : 0.0;
    // For example, clicks on the same entity at 10.0 s and 10.3 s differ by 0.3 < 0.4, so the
    // entity is framed. A third click at 10.5 s frames it again, since the time is recorded after
    // each click.
    if (hit == e->last_click_entity && now - e->last_click_time < ECS_EDITOR_DOUBLE_CLICK)
        ecs_editor_frame_entity(e, w, renderer, frame ? frame->camera : nullptr, hit);
    e->last_click_entity = hit;
    e->last_click_time = now;
}

// Acts on the browser's result: open an asset for editing, open a double-clicked prefab's stage,
// close the edited asset on another click; a drop asks the picking for a probe under the pointer.
static void ecs_editor_browser_step(EcsEditor* e, const InputSystem* input) {
    const EditorAssetsPanelResult* r = &e->browser;
    EditorAssetIndex* x = &e->asset_index;
    const u32 n = editor_assets_entry_count(x);
    // Only one of open, double-click or click is acted on, in that order. Indices are checked
    // against the current entry count because entry indices change at every rebuild.
    if (r->open >= 0 && (u32)r->open < n) {
        const EditorAssetEntry* entry = editor_assets_entry(x, (u32)r->open);
        // The selection version is recorded only when the open succeeds. ecs_editor_update closes
        // the asset once the selection version moves past it.
        if (editor_asset_editor_open(&e->asset_editor, e->assets, entry->path, entry->typehash,
                                     entry->source_len ? entry->source : nullptr))
            e->asset_edit_version = e->core.selection.version;
    } else if (r->double_clicked >= 0 && (u32)r->double_clicked < n &&
               editor_assets_entry(x, (u32)r->double_clicked)->typehash == fnv1a32_cstr("PrefabBlobAsset")) {
        // Any asset open in the inspector is closed before the stage opens.
        editor_asset_editor_close(&e->asset_editor, e->assets);
        // The prompt's view is cleared only when the stage actually opened.
        if (ecs_editor_prefab_open(e, editor_assets_entry(x, (u32)r->double_clicked)->path))
            e->prompt.active_view = EDITOR_PROMPT_VIEW_NONE;
    } else if (r->clicked >= 0) {
        editor_asset_editor_close(&e->asset_editor, e->assets);
    }
    // A drop is handled independently of the chain above. The probe's result is read in a later
    // frame by editor_viewport_pick.
    if (r->dropped >= 0) {
        e->pending_drop = r->dropped;
        editor_picking_request_probe(&e->picking, v2{r->drop_position[0], r->drop_position[1]});
    }
    EditorPanelEnv env;
    // The drag tag is drawn only with input and a theme resource. ecs_editor_panel_env fails
    // without a theme.
    if (input && x->dragged_entry >= 0 && ecs_editor_panel_env(e->world, &env)) {
        const f32 pointer[2] = {input->mouse_x, input->mouse_y};
        editor_assets_drag_draw(x, env.theme, pointer, &e->asset_kinds);
    }
}

// Hiding the UI and closing the editor end a gizmo drag (its undo edit with it) and the outline.
static void editor_viewport_stop(EcsEditor* e) {
    // Shared by hiding the UI with F11 and by ecs_editor_close.
    editor_gizmo_end_drag(&e->gizmo);
    // -1 means no handle is hovered.
    e->gizmo.hovered_handle = -1;
    editor_outline_clear(&e->outline);
}

void ecs_editor_update(EcsEditor* editor, const EcsEditorFrame* frame) {
    static const u32 k_f11 = editor_key("F11");
    static const u32 k_mouse_right = editor_key("Mouse Right");
    EcsWorld* w = editor->world;
    EditorCore* core = &editor->core;
    InputSystem* input = (InputSystem*)editor_resource(w, "InputSystem");
    UISystem* ui = (UISystem*)editor_resource(w, "UISystem");
    RendererState* renderer = (RendererState*)editor_resource(w, "RendererState");
    GizmoSystem* gizmos = (GizmoSystem*)editor_resource(w, "GizmoSystem");
    const f32* app = (const f32*)editor_resource(w, "AppMemory");
    // app[0] is the frame time.
    f32 dt = app ? app[0] : ECS_EDITOR_DT_DEFAULT;
    const u32 width = frame && frame->width > 0 ? (u32)frame->width : 0;
    const u32 height = frame && frame->height > 0 ? (u32)frame->height : 0;

    // Reset first and applied last, so every step in between can post a cursor request and the
    // last request wins.
    cursor_request_reset(&core->cursor);
    editor_prefab_stage_update(core);
    editor_selection_upkeep(core);
    editor_console_drain(&editor->console);

    // While a text field or the prompt has the keyboard, F11 and the shortcuts are ignored.
    b32 keyboard_held = (ui && ui_wants_keyboard(ui)) || editor_prompt_wants_keyboard(&editor->prompt);
    // While hidden, only the upkeep above and the cursor apply run.
    if (input && input->keys[k_f11].pressed && !keyboard_held) {
        editor->ui_hidden = !editor->ui_hidden;
        if (editor->ui_hidden) editor_viewport_stop(editor);
    }

    if (!editor->ui_hidden) {
        ecs_editor_stage_view_sync(editor, frame, renderer);
        // Both flags are read before editor_gizmo_update runs later in this frame, so they reflect
        // the gizmo as last updated.
        const b32 gizmo_busy = editor_gizmo_busy(&editor->gizmo);
        const b32 dragging = editor_gizmo_drag_active(&editor->gizmo);
        if (frame && frame->camera) {
            Camera* camera = frame->camera;
            // The fly camera takes the camera's yaw and pitch once, on the first frame with a
            // camera.
            if (!editor->fly.initialised) {
                fly_camera_yaw_pitch(&editor->fly, camera);
                editor->fly.speed = ECS_EDITOR_FLY_SPEED;
                editor->fly.initialised = 1;
            }
            editor_fly_to_step(editor, dt);
            // During a gizmo drag the camera is held still, but a fly-to glide still advances.
            if (!dragging) fly_camera_update(&editor->fly, camera, input, dt);
            camera_update(camera, width, height);
        }
        ui_anim_table_tick(&core->anim);
        // Shortcuts are also skipped while Mouse Right is held, because then the right button
        // steers the fly camera.
        if (input && !keyboard_held && !dragging && !editor_key_down(input, k_mouse_right)) {
            KxCommandResult result;
            kx_command_dispatch_shortcuts(input, &result);
        }
        // Picking is skipped while a handle is hovered or dragged, so a gizmo press does not also
        // select.
        if (!gizmo_busy) editor_viewport_pick(editor, frame, renderer, input, ui, app);
        EditorOutlineFrame of = {renderer, w, core->selection.ids, core->selection.count, {0, 0, 0, 0}, editor->outline_param};
        editor_outline_update(&editor->outline, &of);
        // The opened asset belongs to the selection it was opened under; a new selection closes
        // it.
        if (editor_asset_editor_is_open(&editor->asset_editor) && core->selection.version != editor->asset_edit_version)
            editor_asset_editor_close(&editor->asset_editor, editor->assets);
        // Reset before the dock draws the panels, so the browser step below reads only what this
        // frame's panels set.
        editor_assets_result_reset(&editor->browser);
        if (ui) {
            ecs_editor_dock_views(editor, editor->prompt.active_view);
            ecs_editor_dock_frame(editor, input, frame ? frame->width : 0, frame ? frame->height : 0);
            ecs_editor_toolbar_step(editor, input, dt);
        }
        if (core->stage_open && ui) editor_stage_bar_step(editor, input);
        // The index is refreshed before the browser step, which checks its indices against the
        // refreshed entry count.
        if (editor->assets) editor_assets_refresh(&editor->asset_index, editor->assets, &editor->asset_kinds);
        if (ui) ecs_editor_prompt_step(editor, input, ui, dt);
        if (editor->assets) ecs_editor_browser_step(editor, input);
        EditorGizmoFrame gf = {w, frame ? frame->camera : nullptr, input, ui, &core->selection, core->undo, gizmos, width, height};
        editor_gizmo_update(&editor->gizmo, &gf);
        EditorHierarchyPanel* hierarchy = editor->hierarchy_panel;
        // A frame request from the hierarchy panel is served and then cleared, so each request
        // frames the entity once.
        if (hierarchy && hierarchy->state.frame_request) {
            ecs_editor_frame_entity(editor, w, renderer, frame ? frame->camera : nullptr, hierarchy->state.frame_request);
            hierarchy->state.frame_request = 0;
        }
    }

    cursor_request_apply(&core->cursor);
}

// Only the gizmo drag and the outline are stopped; the rest of the state stays.
void ecs_editor_close(EcsEditor* editor) { editor_viewport_stop(editor); }
