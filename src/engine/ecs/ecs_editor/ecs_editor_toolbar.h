// The editor's toolbar: a floating strip at the top centre with the three transform tools and two
// drop-down menus (transform space, view mode). Every item names an editor command: a click runs
// it and the next frame shows the new state, since the frame rebuilds the selected indices from
// the editor's state every frame.
//
// Rules for callers: main lane, inside the editor's UI frame. At most one menu is open; a press
// anywhere outside the toolbar closes it and is not consumed (it still reaches picking). Without
// input the toolbar is drawn but inert.
#pragma once
#include "engine/editor/editor.h"

struct EditorTheme;
struct InputSystem;

enum { EDITOR_TOOLBAR_MAX_MENUS = 8, EDITOR_TOOLBAR_VIEW_MODES = 6 };

struct EditorToolbarItem {
    const char* icon;
    const char* label;
    const char* command;   // null: the item only changes its group's selected index
    const char* argument;  // null: none
    u32 disabled;
};

struct EditorToolbarGroup {
    const char* label;  // null: none
    const EditorToolbarItem* items;
    u32 count;
    i32* selected;
};

struct EditorToolbarState {
    i32 open_menu;  // -1 none
    EditorAnimToggle menu_anim[EDITOR_TOOLBAR_MAX_MENUS];
    EditorTooltip tooltip;  // shared by the toolbar's tooltips
};

struct EditorToolbarDesc {
    EditorToolbarState* state;
    const EditorTheme* theme;
    const InputSystem* input;  // may be null
    f32 dt;
    const EditorToolbarGroup* tools;
    const EditorToolbarGroup* menus;
    u32 menu_count;
    f32 top_margin;  // 12
};

extern const EditorToolbarItem editor_toolbar_tool_items[3];
extern const EditorToolbarItem editor_toolbar_space_items[2];
// With the renderer's view mode each stands for: 0, 1, 5, 2, 4, 3.
extern const EditorToolbarItem editor_toolbar_view_mode_items[EDITOR_TOOLBAR_VIEW_MODES];
extern const u32 editor_toolbar_view_mode_of_item[EDITOR_TOOLBAR_VIEW_MODES];

void editor_toolbar_init(EditorToolbarState* state);
// Draws the toolbar and runs the commands of clicked items. True when a click changed a group's
// selected index without a command.
b32 editor_toolbar(const EditorToolbarDesc* desc);
// One icon button (with an optional chevron); true when pressed this frame.
b32 editor_toolbar_button(const EditorTheme* theme, const InputSystem* input, Lyt_ElementId id, const char* glyph,
                          b32 active, b32 chevron);
// The item of `items` whose view mode is `mode` (0 when none).
i32 editor_toolbar_view_mode_index(u32 mode);

// The editor frame's toolbar step: the tool, space and view mode indices from the gizmo and the
// renderer, the view mode items the renderer offers, then the toolbar (top margin 12).
struct EcsEditor;
void ecs_editor_toolbar_step(EcsEditor* editor, const InputSystem* input, f32 dt);
