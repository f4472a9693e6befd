// The track editor: stops the race, edits the track prefab's `DvTrackConfig` inside the running
// game (road width, bank, start offset and the ring of control points), shows the built centre
// line and the control points as overlay gizmos, lets the engine editor's move gizmo drag one
// control point through a proxy entity "TrackPoint", asks the world stage to rebuild and writes
// the edits back into the track prefab. It hosts the engine's in-game editor over the game world
// with a TRACK panel in the HIERARCHY's place. Its flags live in the singleton `DvEditor`.
//
// The six track editor commands (dv.edit, dv.play, dv.rebuild, dv.point, dv.move, dv.apply) are
// handlers of the game's developer console; their registration with the other developer commands
// happens at init. Every numeric argument of a developer command is read with
// dv_parse_next_number.
//
// Rules for callers:
// - dv_editor_init once at game init on the main lane; dv_editor_hotkeys right after the frame's
//   input state is built; dv_editor_update once a frame after the variable-rate systems. When the
//   update answers 0 the game frame runs the game's UI root.
// - Everything runs on the main lane outside the ECS flush; the command handlers run from the
//   command registry on the main thread.
// - With more than one entity carrying `DvTrackConfig` the editor edits the first the world
//   finds and logs one WARN line.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "lib/base.h"

struct EcsWorld;
struct Allocator;
struct Camera;
struct GizmoSystem;
struct InputSystem;
struct KxApp;
struct KxCommandContext;
struct Scene;
struct UISystem;

// Everything the track editor keeps; the game state block holds exactly one and it lives as long
// as the process. It is the user data of every developer command and of the TRACK panel.
struct DvEditorState {
    EcsWorld* world;
    EcsEditor editor;          // the engine's in-game editor; must not move once created
    EcsQuery* track_query;     // cached, one term `DvTrackConfig`; no entity: the track has not loaded
    u32 shell_panel;           // the TRACK panel's id in the editor's panel table
    EcsEntity point_entity;    // the proxy "TrackPoint" of the selected point; 0 before the first selection
    i32 point_index;           // selected control point; -1 none
    f32 point_pos[3];          // last position synchronised between the proxy and the point
    u32 was_dragging;          // a gizmo drag was in progress at the previous synchronisation
    u32 shown;                 // the editor view was drawn on the previous frame
    // Set at init and kept for the frame's drawing.
    UISystem* ui;
    KxApp* app;
    GizmoSystem* gizmos;
    u32 multi_track_warned;    // the WARN about a second `DvTrackConfig` entity was logged
    EcsQuery track_query_storage;
};

// Written by the track editor; read by the game frame. Closed: 0 0; editing: 1 0; previewing: 1 1.
struct DvEditor {
    u32 open;        // the editor is open
    u32 previewing;  // the editor previews the race while open
};

void dv_editor_init(DvEditorState* editor, EcsWorld* w, Scene* scene, UISystem* ui, Allocator* allocator, KxApp* app);
// F1 (key 36) runs "dv.edit" even while a field holds the keyboard; P (key 15) runs "dv.play"
// while open, but not while editing with the keyboard held.
void dv_editor_hotkeys(DvEditorState* editor, InputSystem* input);
// 1 when the editor drew the frame (open, not previewing, with a camera), else 0.
u32 dv_editor_update(DvEditorState* editor, UISystem* ui, Camera* camera, KxApp* app);

// The TRACK panel's content; `user` is the DvEditorState.
void dv_editor_shell_draw(void* draw_context, void* user);
// Selects control point `index` for the gizmo; nothing without a track or out of range.
void dv_editor_select_point(DvEditorState* editor, i32 index);
// Two-way synchronisation between the proxy and the selected point; runs "dv.rebuild" when a
// gizmo drag has just ended.
void dv_editor_sync_point(DvEditorState* editor);
// Queues the overlay: the built centre line, the control ring and the control points.
void dv_editor_draw_track(DvEditorState* editor, GizmoSystem* gizmos);

// The track editor's command handlers; `user` is the DvEditorState.
void dv_editor_cmd_edit(KxCommandContext* ctx, void* user);
void dv_editor_cmd_play(KxCommandContext* ctx, void* user);
void dv_editor_cmd_rebuild(KxCommandContext* ctx, void* user);
void dv_editor_cmd_point(KxCommandContext* ctx, void* user);
void dv_editor_cmd_move(KxCommandContext* ctx, void* user);
void dv_editor_cmd_apply(KxCommandContext* ctx, void* user);

// Reads the next number of a command's argument text. Skips every character other than a digit,
// '-' or '.'; at the end returns 0 with the cursor unchanged. Otherwise the token runs over the
// following digits, '-' and '.', the cursor moves behind it and the token is parsed as a decimal
// float: 1 with `out` set when it parses to a finite value, else 0. A null text reads as empty.
u32 dv_parse_next_number(const char** cursor, f32* out);
