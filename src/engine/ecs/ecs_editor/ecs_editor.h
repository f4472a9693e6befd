// The ECS editor: the engine's in-game editor over a running world, built once by
// ecs_editor_create and run one frame at a time by ecs_editor_update.
//
// - EcsEditor is the editor's record. The host provides its storage (inside its own state) and
//   the record must not move after creation: the world's editor resources point into it.
// - EditorCore is the part of the editor that the panels, commands and entity operations reach
//   through the world's resources by name: the theme ("EditorTheme"), the animation table
//   ("EditorUIAnim"), the undo history ("UndoSystem", the value is the history pointer), the
//   cursor request ("CursorSystem"), the selection ("EditorSelection"), the panel context
//   ("EcsEditorCtx"), the entity kinds ("EditorEntityKinds") and the core itself ("EditorCore").
//
// Rules for callers:
// - Main lane only, outside ECS system execution. Creation does not check its inputs: the world
//   and the allocator must be valid. All long-lived memory comes from the descriptor's allocator
//   and is never freed; lists grow by doubling and keep their old memory.
// - A host runs a frame as: input, ui_begin_frame, ecs_editor_update, its own drawing,
//   ui_end_frame. While the host stops calling the update the editor keeps its state.
#pragma once
#include "engine/assets/asset_types.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/ecs/ecs_editor/ecs_editor_gizmo.h"
#include "engine/ecs/ecs_editor/ecs_editor_outline.h"
#include "engine/ecs/ecs_editor/ecs_editor_picking.h"
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"
#include "engine/ecs/ecs_editor/ecs_editor_stats.h"
#include "engine/ecs/ecs_editor/ecs_editor_toolbar.h"
#include "engine/ecs/ecs_query.h"
#include "engine/editor/editor_console.h"
#include "engine/editor/editor_props.h"
#include "engine/host/kx_cursor_request.h"

struct AssetSystem;
struct Camera;
struct InputSystem;
struct EcsWorld;
struct Scene;
struct UISystem;
struct UndoHistory;
struct UIPanels;
struct EditorHierarchyPanel;
struct EditorInspectorPanel;

enum {
    ECS_EDITOR_MAX_KINDS = 64,
    EDITOR_UNDO_ENTRIES = 4096,
    EDITOR_ANIM_SLOTS = 256,
    EDITOR_REDIRECT_SLOTS = 64,
    ECS_EDITOR_CTX_SCOPES = 16,
};

// ---------------------------------------------------------------------------------------------
// Records of the core

// A growable list of ids: full, it doubles (8 when empty), never above `limit` when set.
struct EditorIdList {
    u32 capacity;
    u32 count;
    u32 limit;  // 0: no limit
    u64* items;
    Allocator* allocator;
};

// The value a component is given when the editor adds it to an entity.
struct EditorComponentDefault {
    EcsComponentId component;
    u32 size;
    void* value;
};

struct EditorComponentDefaultList {
    u32 capacity;
    u32 count;
    u32 limit;
    EditorComponentDefault* items;
    Allocator* allocator;
};

// The selected entities, primary first. `version` grows every time the list is replaced.
struct EditorSelection {
    u32 capacity;
    u32 count;
    EcsEntity* ids;
    Allocator* allocator;
    i32 version;
};

// What an entity shows itself as in the editor's lists: the icon is one glyph of the editor's
// icon font as UTF-8; name_color with alpha 0 leaves the list's own name colour.
struct EditorEntityKind {
    EcsComponentId component;
    char icon[8];
    Lyt_Color color;
    Lyt_Color name_color;
    i32 priority;
};

struct EditorEntityKinds {
    EditorEntityKind kinds[ECS_EDITOR_MAX_KINDS];
    u32 count;
};

// Old entity id to the id that now stands for it (entities re-created by undo and redo come back
// under new ids). Open addressing over `slot_count` u64 slots, keys hashed with FNV-1a 64 over their
// eight bytes: a slot holds the low 32 bits of the key's hash and, in its high 32 bits, the entry's
// index; all bytes 0xFF is empty.
struct EditorRedirectEntry {
    EcsEntity old_id;
    EcsEntity new_id;
};

struct EditorRedirectMap {
    u64* slots;
    u32 slot_count;  // a power of two
    u32 slot_mask;
    EditorRedirectEntry* entries;
    u32 count;
    u32 capacity;
    Allocator* allocator;
};

// The property-rows state the inspector and panel context hand to every row they draw.
struct EditorRowsState {
    EditorWidgetState widgets;
    EditorCollapseSet collapsed;
    Allocator* allocator;
    void* data;
};

// The editor context of game panels: the row-drawer table and the rows state first, then what a
// panel frame reads.
struct EcsEditorCtx {
    EditorRowDrawerRegistry drawers;
    EditorRowsState rows;
    EcsWorld* world;
    const EditorTheme* theme;
    UISystem* ui;
    const InputSystem* input;
    EditorUIAnim* anim;
    KxCursorRequest* cursor;
    UndoHistory* undo;
    f32 dt;
    f32 time;
    u32 frame_stamp;
    u32 begun;
    // The scope stack of the panel being drawn (ecs_editor_ctx.h): entry 0 is the root, id 0.
    u32 scope_ids[ECS_EDITOR_CTX_SCOPES];
    EditorRowsResult scope_results[ECS_EDITOR_CTX_SCOPES];
    i32 depth;
    EditorUndoBinding binding;  // all zero: nothing bound
    UIScrollbarDrag panel_scroll;  // the scroll thumb's drag of the panel begun through the context
};

struct EditorCoreDesc {
    EcsWorld* world;
    UISystem* ui;
    AssetSystem* assets;  // may be null: no fonts, icons, pipelines or asset drawers
    Scene* scene;         // may be null: snapshots and prefab operations refuse
    Allocator* allocator;
};

struct EditorCore {
    EcsWorld* world;
    EditorTheme theme;
    EditorUIAnim anim;
    UndoHistory* undo;
    KxCursorRequest cursor;
    EditorSelection selection;
    EcsEditorCtx ctx;
    EditorEntityKinds kinds;
    Scene* scene;
    Allocator* allocator;
    EditorIdList hidden_components;
    EditorIdList unique_components;
    EditorComponentDefaultList component_defaults;
    EditorRedirectMap redirects;
    EcsQuery parent_query;
    // The prefab stage (ecs_editor_stage.h); all zero while no stage is open.
    AssetHandle stage_prefab;  // the stage holds one reference
    EcsEntity stage_root;      // 0 until the instance is spawned
    u32 stage_root_seen;       // the root was seen alive and selected
    u32 stage_open;
    UndoHistory* stage_undo;
    UndoHistory* scene_undo;  // the scene's history, set aside while the stage is open
    u32 stage_saved_group;    // the stage history's top group when opened or last saved
    u8 scene_layer;           // the renderer's layer mask before the stage opened
    EditorIdList scene_selection;
};

// ---------------------------------------------------------------------------------------------
// The editor

// Marks the entities of the open prefab stage.
struct EditorPrefabStageTag {
    u8 _;
};

struct EcsEditorDesc {
    EcsWorld* world;
    AssetSystem* assets;  // null turns off everything that needs assets
    Scene* scene;
    UISystem* ui;
    Allocator* allocator;
    i32 width, height;     // framebuffer size at creation
    f32 side_panel_size;   // height of the side panels; 540 when not positive
    f32 outline_param;     // selection outline parameter; 0.3 when not positive
    EcsQuery* hierarchy_query;  // null: the scene's entities
};

struct EcsEditorFrame {
    Camera* camera;  // may be null
    i32 width, height;
};

// The fly camera the editor steers the frame's camera with.
struct EcsEditorFlyCamera {
    f32 position[3];
    f32 yaw, pitch;  // radians
    f32 speed;       // 10 at first use
    i32 initialised;
};

struct EcsEditor {
    EcsWorld* world;
    EditorCore core;
    EcsQuery* hierarchy_query;  // the descriptor's, or hierarchy_default
    EcsQuery* camera_query;
    EcsQuery* stage_query;
    // The queries the editor builds, once per editor and its world.
    EcsQuery hierarchy_default;  // SceneEntityTag, EntityName optional
    EcsQuery stage_entities;     // EditorPrefabStageTag, EntityName optional
    EcsQuery cameras;            // Camera
    f32 outline_param;
    f32 side_panel_size;
    EcsEditorFlyCamera fly;
    i32 fly_to_active;
    f32 fly_to_target[3];
    // The stage view switch (ecs_editor_stage_view_sync): the scene's fly camera while a prefab
    // stage is open, the open flag of the last frame, and whether the open stage was framed.
    EcsEditorFlyCamera saved_fly_camera;
    i32 stage_was_open, stage_framed;
    EcsEntity last_click_entity;
    f64 last_click_time;
    i32 ui_hidden;
    EditorConsole console;  // the console view and its log capture
    AssetSystem* assets;
    i32 asset_edit_version;
    i32 pending_drop;  // asset entry whose drop waits for a picking probe; -1 none
    // The assets (ecs_editor_asset.h): kinds, index and browser, the prompt's "Assets" source, the
    // asset open in the inspector, every asset dropped (one reference each, held for good), the
    // prefab waiting to spawn and this frame's browser result.
    EditorAssetKinds asset_kinds;
    EditorAssetIndex asset_index;
    EditorAssetSource asset_source;
    EditorAssetEditor asset_editor;
    DynArray drop_list;  // AssetHandle
    AssetHandle pending_spawn;
    f32 pending_spawn_point[3];
    EditorAssetsPanelResult browser;
    // The dock (ecs_editor_dock.h): its panel table, the side panels' records and the views' ids.
    UIPanels* panels;
    EditorHierarchyPanel* hierarchy_panel;
    EditorInspectorPanel* inspector_panel;
    u32 assets_panel_id, console_panel_id, stats_panel_id;
    // The toolbar (ecs_editor_toolbar.h) and its selected indices, rebuilt from the editor's
    // state every frame.
    EditorToolbarState toolbar;
    i32 tool_index, space_index, view_mode_index;
    // The command prompt, the bar and the notice (ecs_editor_prompt.h); prompt.active_view is the
    // view shown above the bar (ECS_EDITOR_VIEW_*), -1 none.
    EditorPromptState prompt;
    EditorStatsState stats;
    UndoHistory* commands_undo;  // the history the commands were last registered with
    // The viewport tools (ecs_editor_gizmo.h, ecs_editor_picking.h, ecs_editor_outline.h).
    EditorGizmo gizmo;
    EditorPicking picking;
    EditorSelectionOutline outline;
    EcsQuery pick_models;     // EcsModelInstance
    EcsQuery pick_submeshes;  // EcsSubMeshInstance, not EcsModelInstance
};

// What every editor view checks before it draws: the world's resources of these names (each may
// be null) and the frame time from "AppMemory" (both 0 without it).
struct EditorPanelEnv {
    EditorTheme* theme;
    InputSystem* input;
    UISystem* ui;
    EditorUIAnim* anim;
    f32 dt;
    f64 time;
};

// Builds the editor in `editor` (everything after `world` is zeroed first): the thumbnail
// service's resource, the core with its resources, the editor's queries and the console's log
// capture (the process's one log sink). The record must not move afterwards.
void ecs_editor_create(EcsEditor* editor, const EcsEditorDesc* desc);
// One frame: the cursor request is reset, the prefab stage kept up, the selection resolved again,
// the log capture drained and F11 read (unless the UI or the prompt holds the keyboard; hiding
// ends a gizmo drag and clears the outline); while the UI is shown the commands follow the current
// history, the fly camera takes the frame's camera and glides towards its fly-to target (frame
// time from "AppMemory", 1/60 s without it; the camera stays put during a gizmo drag), the
// camera's matrices follow the frame's size, the animation table advances, the shortcuts run (not
// while the keyboard is held, a gizmo drag is active or Mouse Right steers), picking and its click
// run unless a gizmo handle is hovered or dragged (a probe read-back places a pending asset drop,
// and a dropped prefab spawns once loaded), the selection outline is gathered, an asset open for
// editing closes on a new selection, the panels and the toolbar are drawn, while a prefab stage is
// open its bar, then the asset index is refreshed, the bar and the prompt run, the browser's
// result is acted on (open an asset, open a prefab stage, request a drop probe), the gizmo of the
// current tool runs ("GizmoSystem") and a hierarchy frame request is served;
// last, the cursor request is applied.
void ecs_editor_update(EcsEditor* editor, const EcsEditorFrame* frame);
// The host's closing step, in the first frame it stops calling the update: ends a gizmo drag in
// progress (closing its undo edit) and clears the selection outline. The rest of the state stays.
void ecs_editor_close(EcsEditor* editor);

// Builds the core in place and publishes its resources in the core's world.
void editor_core_init(EditorCore* core, const EditorCoreDesc* desc);
// The property rows' state: its two text fields (64-byte buffers), the allocator their filters
// grow from and the caller's data pointer.
void editor_rows_ctx_init(EditorRowsState* rows, Allocator* allocator, void* data);
// The editor's property-row drawers (the defaults of the property rows; the asset reference
// drawer only with an asset system). Nothing for a null context.
void ecs_editor_register_row_drawers(EcsEditorCtx* ctx, AssetSystem* assets);
// Fills the panel environment; false, with one error line, when the world has no theme.
b32 ecs_editor_panel_env(EcsWorld* world, EditorPanelEnv* out);
