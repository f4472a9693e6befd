// The editor's dock: one UI panel table holding the two side panels, HIERARCHY (top left) and
// INSPECTOR (top right), and the three views that share the place above the bottom bar, ASSETS,
// CONSOLE and STATS, of which at most one shows. The layout name of these panels is
// "EcsEditorDefault".
//
// - The side panels are bound to records allocated from the editor's allocator; the views are
//   bound to the EcsEditor itself. Every content function reads its panel's rectangle from the
//   table by id at each call, so moving and resizing by the user (the table's work) is followed.
// - Panels are added once at creation and never removed; a host may add its own panels to the
//   same table afterwards (and group one with HIERARCHY as a tab).
//
// Rules for callers: main lane, inside a UI frame. The draw argument handed to ui_panels_draw is
// an EcsEditorDockArg that lives for the call.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_hierarchy.h"
#include "engine/ecs/ecs_editor/ecs_editor_component_panel.h"

struct UIPanels;

#define ECS_EDITOR_DOCK_LAYOUT "EcsEditorDefault"

enum {
    ECS_EDITOR_VIEW_ASSETS = 0,
    ECS_EDITOR_VIEW_CONSOLE = 1,
    ECS_EDITOR_VIEW_STATS = 2,
    ECS_EDITOR_VIEW_COUNT = 3,
};

// The HIERARCHY panel's record: the panel as added, the query it lists (the prefab stage's while
// a stage is open) and the hierarchy's persistent state.
struct EditorHierarchyPanel {
    const char* title;  // "PREFAB" while a prefab stage is open
    u32 order_scope;
    u32 anchor;
    f32 offset_x, offset_y, width, height;
    EcsWorld* world;
    EcsQuery* query;
    EditorHierarchyState state;
    UIPanels* panels;
    u32 panel_id;
};

// The INSPECTOR panel's record.
struct EditorInspectorPanel {
    const char* title;
    u32 order_scope;
    u32 anchor;
    f32 offset_x, offset_y, width, height;
    EcsWorld* world;
    EditorInspectorState inspector;
    AssetSystem* assets;
    UIPanels* panels;
    u32 panel_id;
    EditorAssetEditor* asset_editor;  // while an asset is open the panel shows it instead
};

// What the frame hands to every content function.
struct EcsEditorDockArg {
    EcsEditor* editor;
    const char* layout;  // ECS_EDITOR_DOCK_LAYOUT
};

// Creates the panel table for the framebuffer size and adds the five panels; the three views
// start hidden. False, with one error line, when the table cannot be had.
b32 ecs_editor_dock_create(EcsEditor* editor, i32 width, i32 height);
// Shows the view `active` (ECS_EDITOR_VIEW_*; anything else shows none) and hides the others; a
// view that turns visible comes to the front. ASSETS never shows without an asset system.
void ecs_editor_dock_views(EcsEditor* editor, i32 active);
// Lays the panels out for the frame (input, the editor's cursor request, the frame size) and draws
// every visible one.
void ecs_editor_dock_frame(EcsEditor* editor, const InputSystem* input, i32 width, i32 height);

// Content functions (UIPanelContentFn): the draw argument and the panel's user pointer.
void ecs_editor_hierarchy_panel(void* arg, void* user);
void ecs_editor_inspector_panel(void* arg, void* user);
void ecs_editor_assets_view(void* arg, void* user);
void ecs_editor_console_view(void* arg, void* user);
void ecs_editor_stats_view(void* arg, void* user);
