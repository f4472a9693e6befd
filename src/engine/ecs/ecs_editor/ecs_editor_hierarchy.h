// The HIERARCHY panel: the edited scene's entities as a tree that expands and collapses, filters
// by a search, selects by click (Ctrl toggles, Shift takes a range), reorders and reparents by
// drag and drop, and hides or shows entities with an eye toggle.
//
// - The tree's data (model, order, flattening, search marks, names, the drop move) comes from
//   ecs_editor_tree.h and is rebuilt every frame in the thread's scratch memory; only
//   EditorHierarchyState lives between frames.
// - Only the rows near the view are declared (3 rows above the view, 8 beyond the rows that fit);
//   two spacers ("vltop", "vlbot") stand for the others, so the scroll range stays that of the
//   whole list.
// - Hover, drop places and the quarter rule read the previous frame's layout.
//
// Rules for callers: main lane, inside a UI frame, outside system execution. Texts handed in
// must live until the frame's layout has been drawn. Entity ids kept in the state are resolved
// through the editor's redirect map every frame.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_text_field.h"

enum {
    EDITOR_HIERARCHY_SEARCH_BYTES = 64,
    EDITOR_HIERARCHY_EXPANDED_FIRST = 32,
};

struct EditorHierarchyState {
    EcsEntity hovered;  // under the pointer this frame; 0 none
    UIScrollbarDrag scroll;
    UITextField search;
    EditorIdList expanded;  // entities whose children are shown
    EcsEntity last_primary;  // the primary selected entity at the end of the previous frame
    EcsEntity anchor;        // where the last plain or Ctrl click landed: the start of Shift ranges
    i32 press_pending;
    EcsEntity pressed;
    f32 press_y;
    i32 dragging;
    EcsEntity dragged;
    EcsEntity drop_target;
    u32 drop_below;
    u32 drop_into;
    i32 drop_valid;
    EcsEntity last_click;
    f64 last_click_time;
    EcsEntity frame_request;  // set by a double click; the editor's frame consumes and clears it
};

struct EditorHierarchyDrawDesc {
    f32 rect[4];  // x, y, width, height
    const char* title;
    EcsWorld* world;
    EcsQuery* query;  // the entities listed
    EditorHierarchyState* state;
};

struct EditorHierarchyResult {
    EcsEntity entity;  // the primary selected entity at the start of the frame, or the clicked one
    u32 clicked;       // 1 when a click selected `entity` this frame
};

enum {
    EDITOR_HIERARCHY_ROW_HEIGHT = 24,
    EDITOR_HIERARCHY_OVERSCAN_ABOVE = 3,
    EDITOR_HIERARCHY_OVERSCAN_BELOW = 8,
};

// The search field (64 bytes) and the expanded list (room for 32 ids) from `allocator`.
void editor_hierarchy_state_init(EditorHierarchyState* state, Allocator* allocator);
// Draws the panel and applies the frame's clicks, drags, carets and eye toggles. Without
// "EditorTheme" or "EditorSelection" it logs one error and returns a zeroed result.
EditorHierarchyResult editor_draw_entity_hierarchy(const EditorHierarchyDrawDesc* desc);

// Element ids of the panel's parts, for hosts and tests that read the layout.
Lyt_ElementId editor_hierarchy_rows_id(const char* title);
Lyt_ElementId editor_hierarchy_row_id(const char* title, EcsEntity entity);
Lyt_ElementId editor_hierarchy_part_id(Lyt_ElementId row, const char* part, u32 index);
