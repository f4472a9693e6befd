// Viewport tools of the editor (see ecs_editor_gizmo.h).
#include "engine/ecs/ecs_editor/ecs_editor_gizmo.h"

#include "engine/ecs/ecs_editor/ecs_editor.h"

// Resets every field to its default, then sets world_space to 1 and both active_handle and
// hovered_handle to -1, the value that editor_gizmo_busy reads as no hovered handle.
void editor_gizmo_init(EditorGizmo* g, Allocator*) { *g = EditorGizmo{}; g->world_space = 1; g->active_handle = g->hovered_handle = -1; }
void editor_gizmo_update(EditorGizmo*, const EditorGizmoFrame*) {}
void editor_gizmo_move(EditorGizmo*, const EditorGizmoFrame*) {}
void editor_gizmo_rotate(EditorGizmo*, const EditorGizmoFrame*) {}
void editor_gizmo_scale(EditorGizmo*, const EditorGizmoFrame*) {}
// Looks only at the dragging flag, so a hovered handle alone does not count as a drag.
b32 editor_gizmo_drag_active(const EditorGizmo* g) { return g->dragging != 0; }
// True while dragging or while hovered_handle is non-negative, so hovering alone counts; a gizmo
// just set up by editor_gizmo_init is not busy.
b32 editor_gizmo_busy(const EditorGizmo* g) { return g->dragging || g->hovered_handle >= 0; }
void editor_gizmo_end_drag(EditorGizmo*) {}
b32 editor_gizmo_pivot(EcsWorld*, const EditorSelection*, u32, v3*, quat*) { return 0; }
f32 editor_gizmo_size(const Camera*, v3, u32) { return 0.0f; }
i32 editor_gizmo_pick_axis(const Camera*, v3, quat, f32, v2, u32, u32) { return -1; }
i32 editor_gizmo_pick_ring(const Camera*, v3, quat, f32, v2, u32, u32) { return -1; }
b32 editor_gizmo_axis_param(const Camera*, v3, v3, v2, u32, u32, f32*) { return 0; }
void editor_gizmo_rotate_setup(EditorGizmo*, const Camera*, v3, v3, f32, v2, u32, u32) {}
f32 editor_gizmo_rotate_angle(const EditorGizmo*, v2) { return 0.0f; }
void editor_gizmo_camera_axes(const Camera*, v3, quat, v3*, f32*) {}
void editor_gizmo_watch_transform(UndoHistory*, EcsWorld*, EcsEntity) {}
quat quat_from_axes(v3, v3, v3) { return quat{0, 0, 0, 1}; }
f32 point_segment_distance2(v2, v2, v2) { return 0.0f; }
