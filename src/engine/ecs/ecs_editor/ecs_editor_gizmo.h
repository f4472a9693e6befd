// The transform gizmo of the editor's viewport: move, rotate and scale handles at the pivot of the
// selection, dragged with the left mouse button. A whole drag is one multi-value edit of the
// editor's undo history, so one undo reverts it.
//
// Rules for callers:
// - Main lane, inside the editor frame, once a frame while the editor UI is shown
//   (editor_gizmo_update picks the tool's function).
// - While a handle is hovered or dragged (editor_gizmo_busy) the frame skips picking; while a drag
//   is active (editor_gizmo_drag_active) it also skips the fly camera and the key shortcuts.
// - A drag ends in the frame the left button goes up, with an empty selection, without a gizmo
//   system or input, and whenever the host hides or closes the editor (editor_gizmo_end_drag), so
//   the multi-value edit never stays open.
// - A viewport of zero width or height draws no gizmo and starts no drag.
#pragma once
#include "engine/ecs/ecs_table.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct Camera;
struct EcsWorld;
struct EditorSelection;
struct GizmoSystem;
struct InputSystem;
struct UISystem;
struct UndoHistory;

enum EditorGizmoTool {
    EDITOR_GIZMO_MOVE = 0,
    EDITOR_GIZMO_ROTATE = 1,
    EDITOR_GIZMO_SCALE = 2,
};

enum { EDITOR_GIZMO_RECORDS_INITIAL = 16 };

// One dragged entity and its transform when the drag started (fields a tool does not use are 0).
struct EditorGizmoDragRecord {
    EcsEntity entity;
    v3 position;    // world position
    quat rotation;  // world rotation (rotate and scale)
    v3 scale;       // LocalTransform scale, else WorldTransform scale (scale only)
};

// A growable list of drag records: full, it doubles (8 when empty), never above `limit` when set;
// the old block is not freed.
struct EditorGizmoRecordList {
    u32 capacity;
    u32 count;
    u32 limit;  // 0: no limit
    EditorGizmoDragRecord* items;
    Allocator* allocator;
};

struct EditorGizmo {
    u32 tool;         // EditorGizmoTool
    u32 world_space;  // 1 world axes, 0 the first selected entity's axes
    EditorGizmoRecordList records;
    u32 dragging;
    u32 press_seen;  // the left button was seen down during this drag
    i32 active_handle;   // -1 none
    i32 hovered_handle;  // -1 none
    v3 start_pivot;
    f32 start_param;     // move, scale
    quat start_rotation; // rotate, scale
    v3 rotation_axis;    // rotate
    v2 start_pointer;    // rotate
    v2 screen_dir;       // rotate
    f32 screen_scale;    // rotate, pixels for a quarter turn
    f32 scale_factor;    // scale
    UndoHistory* drag_undo;  // the history the open multi-value edit belongs to
};

struct EditorGizmoFrame {
    EcsWorld* world;
    const Camera* camera;
    const InputSystem* input;  // may be null
    UISystem* ui;              // may be null: the pointer is over no UI
    const EditorSelection* selection;
    UndoHistory* undo;         // may be null: the drag records nothing
    GizmoSystem* gizmos;       // may be null: no gizmo
    u32 width, height;         // viewport, pixels
};

// Zero state, world space, the record list with room for 16 records from `allocator`.
void editor_gizmo_init(EditorGizmo* g, Allocator* allocator);
// The current tool's frame function.
void editor_gizmo_update(EditorGizmo* g, const EditorGizmoFrame* frame);
void editor_gizmo_move(EditorGizmo* g, const EditorGizmoFrame* frame);
void editor_gizmo_rotate(EditorGizmo* g, const EditorGizmoFrame* frame);
void editor_gizmo_scale(EditorGizmo* g, const EditorGizmoFrame* frame);
b32 editor_gizmo_drag_active(const EditorGizmo* g);
// A drag is active or a handle is hovered.
b32 editor_gizmo_busy(const EditorGizmo* g);
// Ends a drag in progress (closing its multi-value edit) and clears the handles.
void editor_gizmo_end_drag(EditorGizmo* g);

// Pivot and orientation of the selection; false with an empty selection or when no selected
// entity has a WorldTransform.
b32 editor_gizmo_pivot(EcsWorld* world, const EditorSelection* selection, u32 world_space, v3* pivot, quat* orientation);
// World length covering 110 pixels at the pivot's distance; 0 for a zero viewport height.
f32 editor_gizmo_size(const Camera* camera, v3 pivot, u32 viewport_height);
// Hit tests: the handle (0 X, 1 Y, 2 Z) within 16 pixels of the pointer, or -1.
i32 editor_gizmo_pick_axis(const Camera* camera, v3 pivot, quat orientation, f32 size, v2 pointer, u32 width, u32 height);
i32 editor_gizmo_pick_ring(const Camera* camera, v3 pivot, quat orientation, f32 size, v2 pointer, u32 width, u32 height);
// Parameter along the line (point, unit direction) of the point closest to the pointer's ray;
// false when the ray is parallel to the line or cannot be built.
b32 editor_gizmo_axis_param(const Camera* camera, v3 point, v3 direction, v2 pointer, u32 width, u32 height, f32* t);
// The rotate drag's pointer mapping: start_pointer, screen_dir and screen_scale from the pivot,
// the ring's world axis and the gizmo size.
void editor_gizmo_rotate_setup(EditorGizmo* g, const Camera* camera, v3 pivot, v3 axis, f32 size, v2 pointer, u32 width,
                               u32 height);
// Radians for the pointer: a quarter turn per screen_scale pixels along screen_dir.
f32 editor_gizmo_rotate_angle(const EditorGizmo* g, v2 pointer);
// The orientation's three unit axes and, per axis, +1 when it faces the camera, else -1.
void editor_gizmo_camera_axes(const Camera* camera, v3 pivot, quat orientation, v3 axes[3], f32 signs[3]);
// Adds the entity's transform to the open multi-value edit of `undo`.
void editor_gizmo_watch_transform(UndoHistory* undo, EcsWorld* world, EcsEntity entity);

// The unit quaternion of the rotation whose matrix columns are the three axes.
quat quat_from_axes(v3 x, v3 y, v3 z);
// Squared 2D distance from `p` to the segment ab (to `a` when |b - a|² is not above 1e-6).
f32 point_segment_distance2(v2 p, v2 a, v2 b);
