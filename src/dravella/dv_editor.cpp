/*
 * Hosts the engine's in-game editor over the running game world and adds a track-editing layer on
 * top of it. At init it builds the `DvTrackConfig` query, publishes the UI as a world resource,
 * creates the editor, gizmos and TRACK panel, and registers the six commands. Hot keys and panel
 * buttons never change state directly: they run the named commands through the command registry,
 * which toggle the `DvEditor` flags, hold the world load and the race simulation, or set
 * `DvWorldLoad.rebuild`. Each drawn frame, `dv_editor_update` lets the editor move the
 * "TrackPoint" proxy first. Then `dv_editor_sync_point` copies that move into the config, and the
 * overlay is queued before `gizmos_build`.
 */
#include "dravella/dv_editor.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_editor/ecs_editor_ctx.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_outline.h"
#include "engine/ecs/ecs_editor/ecs_editor_prefab.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/editor/editor.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/rendering/renderer.h"
#include "engine/ui/ui_panels.h"
#include "engine/ui/ui_system.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// Indices into `InputSystem.keys`, the values the header gives for F1 and P.
enum { DV_EDITOR_KEY_P = 15, DV_EDITOR_KEY_F1 = 36 };

static const char* const kPointUsage = "usage: dv.point <index into DvTrackConfig.points>";
static const char* const kMoveUsage = "usage: dv.move <x> <y> <z> (after dv.point)";

// Looks a world resource up by its registered name on every call and casts it to T; callers test
// the result for null before use.
template <typename T>
static T* dv_editor_res(EcsWorld* w, const char* name) {
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

// ---------------------------------------------------------------------------------------------
// The track entity

// The track entity: the first entity with a `DvTrackConfig`, 0 before the track has loaded. A
// second such entity (a duplicate made in the editor, say) is reported once with a WARN; the
// editor keeps editing the first.
static EcsEntity dv_editor_track_entity(DvEditorState* s) {
    // Without a built query there is nothing to look for, and 0 is the same answer as "the track
    // has not loaded".
    if (!s->track_query) return 0;
    const i32 count = ecs_query_count(s->track_query);
    if (count <= 0) return 0;
    // The flag is cleared again once only one entity is left, so a duplicate made later logs a
    // fresh WARN instead of staying silent.
    if (count > 1) {
        if (!s->multi_track_warned)
            LOG_WARN("dv_editor", "% entities carry DvTrackConfig; editing the first", fa_i32(count));
        s->multi_track_warned = 1;
    } else {
        s->multi_track_warned = 0;
    }
    EcsIter it;
    ecs_iter_init(&it, s->track_query);
    // Only the first chunk the iterator yields is looked at; its first entity is the one the
    // editor edits.
    return ecs_iter_next(&it) && it.count > 0 ? it.entities[0] : 0;
}

static DvTrackConfig* dv_editor_track_config(DvEditorState* s, EcsEntity* entity_out) {
    // `entity_out` is written even when no track exists, so callers read 0 there rather than a
    // stale entity.
    const EcsEntity e = dv_editor_track_entity(s);
    if (entity_out) *entity_out = e;
    return e ? (DvTrackConfig*)ecs_get(s->world, e, ECS_COMPONENT_REGISTER(s->world, DvTrackConfig)) : nullptr;
}

// Runs a command by name through the registry, so hot keys and panel buttons take the same path as
// the console, with its checks and messages. The callers here ignore the returned `ok`.
static u32 dv_editor_run(const char* name) {
    KxCommandResult result = {};
    KxCommandRequest request = {};
    request.name = name;
    kx_command_execute(&result, &request);
    return result.ok;
}

// ---------------------------------------------------------------------------------------------
// Init

// The query lives in the state record and is built for the state's world; a state set up again
// for another world builds it again.
static EcsQuery* dv_editor_build_query(DvEditorState* s, EcsWorld* w) {
    // The stored query is reused only when it was built for this same world; a state set up for
    // another world builds and registers it again.
    if (s->track_query == &s->track_query_storage && s->track_query_storage.world == w) return s->track_query;
    static const EcsTerm kTerms[] = {ECS_TERM(DvTrackConfig, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    ecs_query_init(&s->track_query_storage, w, kTerms, 1);
    ecs_query_register(&s->track_query_storage);
    return &s->track_query_storage;
}

static void dv_editor_register_commands(DvEditorState* s) {
    struct Row {
        const char* name;
        KxCommandFn fn;
        const char* help;
    };
    // Each row's `user` becomes this state, which is how every handler below reaches the world and
    // the editor.
    static const Row kRows[] = {
        {"dv.edit", dv_editor_cmd_edit, "open or close the track editor (F1); the race is held"},
        {"dv.play", dv_editor_cmd_play, "preview the race, or back to editing (P)"},
        {"dv.rebuild", dv_editor_cmd_rebuild, "regenerate the world from the track config"},
        {"dv.point", dv_editor_cmd_point, "dv.point <i>: select a control point for the gizmo"},
        {"dv.move", dv_editor_cmd_move, "dv.move <x> <y> <z>: move the selected point and rebuild"},
        {"dv.apply", dv_editor_cmd_apply, "apply the track's edits to its prefab"},
    };
    for (u32 i = 0; i < KX_ARRAY_COUNT(kRows); ++i) {
        KxCommandDesc desc = {};
        desc.name = kRows[i].name;
        desc.fn = kRows[i].fn;
        desc.user = s;
        desc.help = kRows[i].help;
        kx_command_register_desc(&desc);
    }
}

void dv_editor_init(DvEditorState* editor, EcsWorld* w, Scene* scene, UISystem* ui, Allocator* allocator, KxApp* app) {
    DvEditorState* s = editor;
    s->world = w;
    // -1 means no point is selected, so the panel highlights no row and the overlay draws every
    // point at normal size.
    s->point_index = -1;
    s->ui = ui;
    s->app = app;

    AssetSystem* assets = dv_editor_res<AssetSystem>(w, "AssetSystem");
    RendererState* renderer = dv_editor_res<RendererState>(w, "RendererState");

    s->track_query = dv_editor_build_query(s, w);

    // The engine editor and the editor context find the UI through this resource.
    if (ui) {
        // Finds the "UISystem" resource or registers it, then points it at this UI.
        i32 ui_id = ecs_resource_find(w, "UISystem");
        if (!ui_id) ui_id = ecs_resource_register(w, "UISystem");
        ecs_resource_set(w, ui_id, ui);
    }

    // Without a UI or an allocator, no engine editor is created. The later checks of
    // `s->editor.panels` then keep the view, the TRACK panel and the selection calls off.
    if (ui && allocator) {
        EcsEditorDesc desc = {};
        desc.world = w;
        desc.assets = assets;
        desc.scene = scene;
        desc.ui = ui;
        desc.allocator = allocator;
        // Sizes are in device pixels: a 1280 x 720 window at a pixel ratio of 2 gives 2560 x 1440.
        // A missing or non-positive ratio counts as 1.
        const f32 dpr = app && app->dpr > 0 ? app->dpr : 1.0f;
        desc.width = app ? (i32)((f32)app->width * dpr) : 0;
        desc.height = app ? (i32)((f32)app->height * dpr) : 0;
        s->editor.world = w;
        ecs_editor_create(&s->editor, &desc);
    } else {
        LOG_INFO("dv_editor", "no UI system; the track editor's view is off%", fa_cstr(""));
    }

    if (renderer) {
        // An existing "GizmoSystem" resource is reused. Otherwise one is created, registered and
        // attached to the renderer. Without a renderer `s->gizmos` is left as it was and the
        // overlay is not drawn.
        i32 gizmo_id = ecs_resource_find(w, "GizmoSystem");
        GizmoSystem* gizmos = gizmo_id ? (GizmoSystem*)ecs_resource_get(w, gizmo_id) : nullptr;
        if (!gizmos) {
            GizmoInitDesc gd = {};
            gd.assets = assets;
            gd.sample_count = renderer->sample_count;
            gd.renderer = renderer;
            gizmos = gizmo_system_create(&gd);
            if (gizmos) {
                if (!gizmo_id) gizmo_id = ecs_resource_register(w, "GizmoSystem");
                ecs_resource_set(w, gizmo_id, gizmos);
                gizmos_attach_to_renderer(gizmos, renderer);
            }
        }
        s->gizmos = gizmos;
    }

    if (s->editor.panels) {
        UIPanelDesc pd = {};
        pd.title = "TRACK";
        pd.dock = UI_PANEL_FLOATING;
        pd.anchor = UI_PANEL_TOP_LEFT;
        pd.offset_x = 12;
        pd.offset_y = 12;
        pd.width = 300;
        pd.height = 440;
        pd.content_fn = dv_editor_shell_draw;
        pd.user = s;
        pd.name = "DvEditorShell";
        // The panel is grouped with the HIERARCHY panel and the group selection is set to it, so
        // it shows in the hierarchy's place.
        s->shell_panel = ui_panels_add(s->editor.panels, &pd);
        const u32 hierarchy = s->editor.hierarchy_panel ? s->editor.hierarchy_panel->panel_id : 0u;
        if (s->shell_panel && hierarchy) {
            const u32 group = ui_panels_group(s->editor.panels, hierarchy, s->shell_panel);
            if (group) ui_panels_group_select(s->editor.panels, group, 1);
        }
    }

    dv_editor_register_commands(s);
}

// ---------------------------------------------------------------------------------------------
// Hot keys and the frame

void dv_editor_hotkeys(DvEditorState* editor, InputSystem* input) {
    if (!input) return;
    // `busy` is computed first but not used for F1, so F1 toggles the editor even while a text
    // field or the prompt holds the keyboard.
    const b32 busy = (editor->ui && ui_wants_keyboard(editor->ui)) ||
                     editor_prompt_wants_keyboard(&editor->editor.prompt);
    if (input->keys[DV_EDITOR_KEY_F1].pressed) {
        dv_editor_run("dv.edit");
        return;
    }
    const DvEditor* flags = dv_editor_res<DvEditor>(editor->world, "DvEditor");
    // P is ignored while the editor is closed. While previewing it always toggles back; while
    // editing it is skipped when the keyboard is busy.
    if (!flags || !flags->open || !input->keys[DV_EDITOR_KEY_P].pressed) return;
    if (!flags->previewing && busy) return;  // typing a "p" into a field
    dv_editor_run("dv.play");
}

u32 dv_editor_update(DvEditorState* editor, UISystem* ui, Camera* camera, KxApp* app) {
    DvEditorState* s = editor;
    const DvEditor* flags = dv_editor_res<DvEditor>(s->world, "DvEditor");
    // The editor view runs only while open and not previewing. The first frame outside that state
    // closes the editor once; `shown` keeps the close from repeating.
    if (!flags || !flags->open || flags->previewing) {
        // The first frame not drawn ends a drag and leaves no outline on the game view.
        if (s->shown && s->editor.panels) ecs_editor_close(&s->editor);
        s->shown = 0;
        return 0;
    }
    s->shown = 1;
    // `shown` is already 1 here, so the view can later be closed even if it never drew for want of
    // a camera, UI or panels.
    if (!camera || !ui || !s->editor.panels) return 0;

    InputSystem* input = dv_editor_res<InputSystem>(s->world, "InputSystem");
    const f32 dpr = app && app->dpr > 0 ? app->dpr : 1.0f;
    const i32 width = app ? (i32)((f32)app->width * dpr) : 0;
    const i32 height = app ? (i32)((f32)app->height * dpr) : 0;
    ui_begin_frame(ui, input, app ? app->dt : 0.0f);
    EcsEditorFrame frame = {};
    frame.camera = camera;
    frame.width = width;
    frame.height = height;
    // The editor's update handles input and the move gizmo. Syncing after it means a drag made
    // this frame reaches `DvTrackConfig` in the same frame.
    ecs_editor_update(&s->editor, &frame);
    dv_editor_sync_point(s);
    if (s->gizmos) {
        // The overlay has to be queued before `gizmos_build`, which builds what was queued this
        // frame for this camera and size.
        dv_editor_draw_track(s, s->gizmos);
        GizmoBuildDesc bd = {};
        bd.camera = camera;
        bd.line_width = 2;
        bd.width = (u32)width;
        bd.height = (u32)height;
        gizmos_build(s->gizmos, &bd);
    }
    ui_end_frame(ui);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The TRACK panel

void dv_editor_shell_draw(void* draw_context, void* user) {
    (void)draw_context;
    // Draws nothing until a track config exists.
    DvEditorState* s = (DvEditorState*)user;
    EcsEntity track = 0;
    DvTrackConfig* cfg = dv_editor_track_config(s, &track);
    if (!cfg) return;

    EcsEditorCtx* ctx = ecs_editor_ctx_begin(s->world);
    if (!ctx) return;
    const EditorPanelChrome chrome = ecs_editor_ctx_panel(ctx, s->editor.panels, s->shell_panel);
    (void)chrome;
    // Either button only queues work through its command; the rebuild itself happens in the world
    // stage.
    if (ecs_editor_ctx_button(ctx, "Rebuild world")) dv_editor_run("dv.rebuild");
    if (ecs_editor_ctx_button(ctx, "Apply to the track prefab")) dv_editor_run("dv.apply");

    // The apply above may have replaced the component's storage.
    cfg = dv_editor_track_config(s, &track);
    if (!cfg) {
        editor_scroll_end();
        return;
    }
    // The rows below edit the component in place. Road widths are held to 4..40, bank factor to
    // 0..4, max bank to 0..1, start offset to 0..100.
    ecs_editor_ctx_bind_component(ctx, track, &DvTrackConfig_type, cfg);
    ecs_editor_ctx_push(ctx, "dv_road");
    ecs_editor_ctx_float(ctx, "road width", &cfg->road_width, 4, 40);
    ecs_editor_ctx_float(ctx, "bank factor", &cfg->bank_factor, 0, 4);
    ecs_editor_ctx_float(ctx, "max bank", &cfg->max_bank, 0, 1);
    ecs_editor_ctx_float(ctx, "start offset", &cfg->start_offset, 0, 100);
    const EditorRowsResult road = ecs_editor_ctx_pop(ctx);
    // `changed` fires while a value is being dragged and only marks the entity. The costly rebuild
    // waits for `committed`, when the edit is finished.
    if (road.changed) editor_entity_mark_changed(s->world, track);
    if (road.committed) dv_editor_run("dv.rebuild");

    ecs_editor_ctx_push(ctx, "dv_points");
    // Each row's label lives in the thread's scratch arena, 96 bytes a row, for example "point 3
    // 12.5 / 0.0 / -4.2".
    Arena* scratch = tctx_scratch(nullptr);
    const u32 count = cfg->points.count;
    for (u32 i = 0; i < count; ++i) {
        const v3* p = (const v3*)dyn_array_at(&cfg->points, i, sizeof(v3));
        char* text = (char*)arena_alloc(scratch, 96, 1, 0);
        KX_FORMAT_ARGS(args, fa_u32(i), fa_float_prec(p->x, 1), fa_float_prec(p->y, 1), fa_float_prec(p->z, 1));
        format_text_simple(text, 96, "point %   % / % / %", &args);
        // Clicking a row selects it for the gizmo. The selected row is the one whose index equals
        // `point_index`.
        if (ecs_editor_ctx_selectable(ctx, text, (i32)i == s->point_index)) {
            dv_editor_select_point(s, (i32)i);
            // Selecting may create the proxy entity, which can move component storage, so the
            // config pointer is fetched again and the loop stops if it is gone.
            cfg = dv_editor_track_config(s, &track);
            if (!cfg) break;
        }
    }
    ecs_editor_ctx_pop(ctx);
    editor_scroll_end();
}

// ---------------------------------------------------------------------------------------------
// The selected point

void dv_editor_select_point(DvEditorState* editor, i32 index) {
    DvEditorState* s = editor;
    EcsWorld* w = s->world;
    const DvTrackConfig* cfg = dv_editor_track_config(s, nullptr);
    // A negative index, one past the end, or no track leaves the current selection untouched.
    if (!cfg || index < 0 || (u32)index >= cfg->points.count) return;
    const v3 pos = *(const v3*)dyn_array_at(&cfg->points, (u32)index, sizeof(v3));

    // The proxy is made on first use and again whenever it has been destroyed. It gets a name, an
    // identity local transform and a matching world transform.
    if (!s->point_entity || !ecs_entity_is_alive(w, s->point_entity)) {
        const EcsEntity e = ecs_entity_new(w);
        EntityName name = {};
        fixed_string64_set(&name.name, "TrackPoint");
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EntityName), &name);
        LocalTransform local = {};
        local.rotation.w = 1;
        local.scale = v3{1, 1, 1};
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, LocalTransform), &local);
        WorldTransform world = {};
        world.position = local.position;
        world.rotation = local.rotation;
        world.scale = local.scale;
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &world);
        s->point_entity = e;
    }
    // `point_pos` is set to the point before the proxy moves there. The next sync then sees proxy
    // and point equal and does not write the config back.
    s->point_index = index;
    s->point_pos[0] = pos.x;
    s->point_pos[1] = pos.y;
    s->point_pos[2] = pos.z;
    editor_entity_set_world_position(w, s->point_entity, pos);
    // Selecting the proxy in the engine editor is what puts the move gizmo on it.
    if (s->editor.panels) editor_selection_set(&s->editor.core, &s->point_entity, 1);
}

void dv_editor_sync_point(DvEditorState* editor) {
    DvEditorState* s = editor;
    EcsWorld* w = s->world;
    EcsEntity track = 0;
    DvTrackConfig* cfg = dv_editor_track_config(s, &track);
    const WorldTransform* proxy =
        s->point_entity && ecs_entity_is_alive(w, s->point_entity)
            ? (const WorldTransform*)ecs_get(w, s->point_entity, ECS_COMPONENT_REGISTER(w, WorldTransform))
            : nullptr;
    // Reads whether the editor's move gizmo is dragging this frame, so a finished drag can be told
    // apart below.
    const u32 dragging = s->editor.gizmo.dragging ? 1u : 0u;

    // Works only with a live proxy and a selection inside the current point count; a shrunken ring
    // simply stops syncing.
    if (cfg && proxy && s->point_index >= 0 && (u32)s->point_index < cfg->points.count) {
        v3* point = (v3*)dyn_array_at(&cfg->points, (u32)s->point_index, sizeof(v3));
        const v3 at = proxy->position;
        // If the proxy has moved away from the last synced position, the proxy wins: its position
        // is written into the config and both the ECS and the editor are told the track changed.
        if (at.x != s->point_pos[0] || at.y != s->point_pos[1] || at.z != s->point_pos[2]) {
            const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
            ecs_mark_changed(w, track, id);
            *point = at;
            editor_entity_mark_changed(w, track);
            s->point_pos[0] = at.x;
            s->point_pos[1] = at.y;
            s->point_pos[2] = at.z;
        } else if (point->x != s->point_pos[0] || point->y != s->point_pos[1] || point->z != s->point_pos[2]) {
            s->point_pos[0] = point->x;
            s->point_pos[1] = point->y;
            s->point_pos[2] = point->z;
            editor_entity_set_world_position(w, s->point_entity, *point);
        }
    }
    // Rebuilding only when `was_dragging` falls from 1 to 0 runs one rebuild per drag, not one per
    // frame of movement.
    if (s->was_dragging && !dragging) dv_editor_run("dv.rebuild");
    s->was_dragging = dragging;
}

// ---------------------------------------------------------------------------------------------
// The overlay

void dv_editor_draw_track(DvEditorState* editor, GizmoSystem* gizmos) {
    DvEditorState* s = editor;
    if (!gizmos) return;
    const DvTrack* track = dv_editor_res<DvTrack>(s->world, "DvTrack");
    if (track && track->count >= 2 && track->x && track->y && track->z) {
        Arena* scratch = tctx_scratch(nullptr);
        TempScope temp;
        temp_begin(&temp, scratch);
        // The centre line is copied into a scratch buffer raised 0.3 on y. The temp scope gives
        // the buffer back after the polyline is queued.
        v3* line = (v3*)arena_alloc(scratch, sizeof(v3) * track->count, alignof(v3), 0);
        for (u32 i = 0; i < track->count; ++i) line[i] = v3{track->x[i], track->y[i] + 0.3f, track->z[i]};
        const v4 colour = {1, 0.82f, 0.2f, 1};
        gizmos_polyline(gizmos, line, track->count, 1, &colour, 3, 0);
        temp_end(&temp);
    }
    const DvTrackConfig* cfg = dv_editor_track_config(s, nullptr);
    // The ring and the points need at least two control points; a config with fewer draws only the
    // built centre line.
    if (!cfg || cfg->points.count < 2) return;
    const v3* points = (const v3*)dyn_array_at(&cfg->points, 0, sizeof(v3));
    const v4 ring = {0.3f, 0.85f, 1, 0.5f};
    gizmos_polyline(gizmos, points, cfg->points.count, 1, &ring, 1.5f, 0);
    const v4 selected = {1, 1, 1, 1};
    const v4 other = {0.3f, 0.85f, 1, 1};
    for (u32 i = 0; i < cfg->points.count; ++i) {
        const b32 is_selected = (i32)i == s->point_index;
        // The selected point is drawn white at size 16; the others at 9 in the ring's colour.
        gizmos_point(gizmos, &points[i], is_selected ? 16.0f : 9.0f, is_selected ? &selected : &other, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

static void dv_editor_fly_restart(DvEditorState* s) { s->editor.fly.initialised = 0; }

void dv_editor_cmd_edit(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    DvEditor* flags = dv_editor_res<DvEditor>(s->world, "DvEditor");
    if (!flags) {
        kx_command_fail(ctx, "the game has no DvEditor");
        return;
    }
    // Opening or closing always leaves previewing off, so the editor opens in edit mode.
    flags->open = flags->open ? 0u : 1u;
    flags->previewing = 0;
    DvWorldLoad* load = dv_editor_res<DvWorldLoad>(s->world, "DvWorldLoad");
    // The world load is held for as long as the editor is open.
    if (load) load->hold = flags->open;
    DvFlow* flow = dv_editor_res<DvFlow>(s->world, "DvFlow");
    // With `previewing` just cleared, this holds the simulation exactly while the editor is open.
    if (flow) flow->sim_hold = flags->open && !flags->previewing ? 1u : 0u;
    // Clearing the fly camera's `initialised` flag makes it set itself up again after each switch.
    dv_editor_fly_restart(s);
    kx_command_set_message(ctx, flags->open ? "editing" : "editor closed");
}

void dv_editor_cmd_play(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    DvEditor* flags = dv_editor_res<DvEditor>(s->world, "DvEditor");
    if (!flags || !flags->open) {
        kx_command_fail(ctx, "the editor is closed (F1)");
        return;
    }
    // Previewing toggles only while open. The simulation runs during a preview and is held again
    // when editing resumes; the world load stays held either way.
    flags->previewing = flags->previewing ? 0u : 1u;
    DvFlow* flow = dv_editor_res<DvFlow>(s->world, "DvFlow");
    if (flow) flow->sim_hold = flags->open && !flags->previewing ? 1u : 0u;
    dv_editor_fly_restart(s);
    kx_command_set_message(ctx, flags->previewing ? "playing" : "editing");
}

void dv_editor_cmd_rebuild(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    DvWorldLoad* load = dv_editor_res<DvWorldLoad>(s->world, "DvWorldLoad");
    // Needs both a track entity and the world load resource. The rebuild itself happens wherever
    // `DvWorldLoad.rebuild` is read.
    if (!dv_editor_track_entity(s) || !load) {
        kx_command_fail(ctx, "the track has not loaded");
        return;
    }
    load->rebuild = 1;
}

void dv_editor_cmd_point(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    const char* cursor = ctx->args;
    f32 value = 0;
    const DvTrackConfig* cfg = dv_editor_track_config(s, nullptr);
    // A missing or non-finite number, a negative one, or one at or past the point count all give
    // the usage text; a ring with no points always fails.
    const b32 read = dv_parse_next_number(&cursor, &value);
    // Truncated toward zero: 2.7 selects point 2.
    if (cfg && read && value >= 0 && (f64)value < (f64)cfg->points.count) {
        dv_editor_select_point(s, (i32)value);
        return;
    }
    kx_command_fail(ctx, kPointUsage);
}

void dv_editor_cmd_move(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    const char* cursor = ctx->args;
    f32 v[3] = {};
    // Needs a selection with a live proxy, and all three coordinates.
    const b32 ready = s->point_index >= 0 && s->point_entity && ecs_entity_is_alive(s->world, s->point_entity);
    if (!ready || !dv_parse_next_number(&cursor, &v[0]) || !dv_parse_next_number(&cursor, &v[1]) ||
        !dv_parse_next_number(&cursor, &v[2])) {
        kx_command_fail(ctx, kMoveUsage);
        return;
    }
    // Moving the proxy and syncing at once puts the new position into the config straight away,
    // since the proxy now differs from `point_pos`. The rebuild is then requested if the world
    // load resource exists.
    editor_entity_set_world_position(s->world, s->point_entity, v3{v[0], v[1], v[2]});
    dv_editor_sync_point(s);
    DvWorldLoad* load = dv_editor_res<DvWorldLoad>(s->world, "DvWorldLoad");
    if (load) load->rebuild = 1;
}

void dv_editor_cmd_apply(KxCommandContext* ctx, void* user) {
    DvEditorState* s = (DvEditorState*)user;
    const EcsEntity track = dv_editor_track_entity(s);
    // Apply needs the track, a created editor and a successful prefab apply. Any failure gets the
    // same message, and the details are in the console.
    if (track && s->editor.panels && editor_prefab_apply(&s->editor.core, track)) return;
    kx_command_fail(ctx, "the track is not a prefab instance (see the console)");
}
