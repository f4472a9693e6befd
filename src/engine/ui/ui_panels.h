// Panels: a small window manager for tool panels drawn with the immediate-mode UI. A table keeps
// panels with a title, a rectangle, size limits and a content callback. Panels float (anchored to a
// corner, an edge or the centre of the view, so that they keep their place when the view is
// resized), are pinned above everything, or dock into a left column, a right column or a bottom
// strip. Floating panels move by their title area, resize by their edges and corners, come to the
// front when clicked and can share one rectangle as tabs of a group; the column widths follow the
// splitters between the columns and the centre.
//
// Each frame the owner calls ui_panels_update with the input and the view size, then
// ui_panels_draw, which calls every visible panel's content function back to front; the content
// declares the panel's elements at the panel's rectangle (read with ui_panels_find).
//
// Rules for callers:
// - Main lane (the UI frame). Panels are never removed; the table lives with its owner.
// - Panel ids are 1-based positions in the table; 0 names no panel.
// - Cursor shapes go to the owner's cursor request (kinds: 3 size north-south, 4 west-east,
//   5 north-east/south-west, 6 north-west/south-east, 7 move) with priority 10 for hover and 100
//   while dragging.
// - Log lines use the category "ui".
#pragma once
#include "engine/ui/lyt.h"

struct Allocator;
struct Arena;
struct InputSystem;

enum {
    UI_PANEL_FLOATING = 0, UI_PANEL_PINNED = 1, UI_PANEL_LEFT = 2, UI_PANEL_RIGHT = 3, UI_PANEL_BOTTOM = 4,
};
enum {
    UI_PANEL_TOP_LEFT = 0, UI_PANEL_TOP_CENTRE = 1, UI_PANEL_TOP_RIGHT = 2, UI_PANEL_MIDDLE_LEFT = 3, UI_PANEL_CENTRE = 4,
    UI_PANEL_MIDDLE_RIGHT = 5, UI_PANEL_BOTTOM_LEFT = 6, UI_PANEL_BOTTOM_CENTRE = 7, UI_PANEL_BOTTOM_RIGHT = 8,
};

typedef void UIPanelContentFn(void* draw_context, void* user);
// The owner's cursor request (its record and its request function).
typedef void UICursorRequestFn(void* request, i32 kind, i32 priority);

struct UIPanelsDesc {
    Allocator* allocator;  // null: the table makes its own arena
    u64 arena_reserve;     // 1 MiB
    u64 arena_commit;      // 16 KiB
    f32 view_width, view_height;
    f32 left_width, right_width;
    f32 margin;
    f32 top_inset, bottom_inset;
    u32 max_panels;  // 16
    u32 max_groups;  // 8
    u32 max_tabs;    // 8
};

struct UIPanelDesc {
    const char* title;
    u32 dock;
    u32 anchor;
    f32 offset_x, offset_y;
    f32 width, height;
    f32 min_width, min_height, max_width, max_height;  // 0: no limit
    UIPanelContentFn* content_fn;
    void* user;
    const char* name;
    f32 weight;  // share of a docked column; 0 counts as 1
};

struct UIPanel {
    u32 id;
    u32 dock;
    u32 anchor;
    f32 offset_x, offset_y;
    const char* title;
    u32 open;
    f32 x, y, width, height;
    u16 z;
    UIPanelContentFn* content_fn;
    void* user;
    const char* name;
    f32 min_width, min_height, max_width, max_height;
    u32 group;  // 1-based, 0 none
    f32 weight;
    u32 root_id;  // the layout root content_fn declared last; 0 none
};

struct UIPanelGroup {
    u32 capacity;
    u32 count;
    u32* tabs;  // panel ids
    u32 active;
};

struct UIPanels {
    Arena* arena;  // when the table made its own
    Allocator* allocator;
    UIPanel* panels;
    u32 panel_count, max_panels;
    UIPanelGroup* groups;
    u32 group_count, max_groups;
    u32 max_tabs;
    u32 focused;
    u16 next_z;
    f32 left_width, right_width;
    f32 min_left_width, min_right_width;
    f32 view_width, view_height;
    f32 top_inset, bottom_inset, margin;
    u32 left_dragging, right_dragging;
    u32 splitter_hot;
    u32 dragged;
    f32 grab_x, grab_y;
    u32 resized;
    u32 resize_edge;
    f32 resize_x, resize_y, resize_w, resize_h;
    f32 resize_px, resize_py;
};

struct UIPanelsInput {
    const InputSystem* input;  // pointer position and Mouse Left; null: no pointer
    void* cursor;              // the owner's cursor request record
    UICursorRequestFn* cursor_request;  // null: no cursor shapes
    f32 view_width, view_height;
};

// null when the table's memory cannot be had.
UIPanels* ui_panels_create(const UIPanelsDesc* desc);
u32 ui_panels_add(UIPanels* p, const UIPanelDesc* desc);
UIPanel* ui_panels_find(UIPanels* p, u32 id);
void ui_panels_focus(UIPanels* p, u32 id);
u32 ui_panels_group(UIPanels* p, u32 id_a, u32 id_b);
void ui_panels_group_select(UIPanels* p, u32 group, u32 index);
void ui_panels_update(UIPanels* p, const UIPanelsInput* in);
void ui_panels_draw(UIPanels* p, void* draw_context);

// The steps of an update, open to tests.
b32 ui_panels_visible(const UIPanels* p, const UIPanel* panel);
u32 ui_panels_edge_hit(const UIPanel* panel, f32 px, f32 py);
u32 ui_panels_hit(const UIPanels* p, f32 px, f32 py);
// Table positions of the visible panels by z ascending (stable); `out` holds panel_count entries.
u32 ui_panels_draw_order(const UIPanels* p, u32* out);
void ui_panels_splitters(UIPanels* p, const UIPanelsInput* in);
void ui_panels_resize(UIPanels* p, const UIPanelsInput* in);
void ui_panels_drag(UIPanels* p, const UIPanelsInput* in);
void ui_panels_layout(UIPanels* p);
