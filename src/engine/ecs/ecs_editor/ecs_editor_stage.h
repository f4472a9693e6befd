// The prefab stage: a prefab edited on its own, away from the scene.
//
// Opening a stage hands the stage one reference to the prefab asset, gives it an undo history of
// its own (published as "UndoSystem" in place of the scene's), sets the scene's selection aside
// and switches the renderer to the stage layer (mask 4), which the scene's instances do not carry.
// The upkeep (every frame) spawns one instance once the prefab is loaded, without SceneEntityTag,
// and keeps every entity under its root tagged EditorPrefabStageTag, untagged as a scene entity
// and drawn on the stage layer. Saving applies the instance to the prefab's source. Closing
// deletes the stage's entities and gives back the scene's layer, history and selection.
//
// - The stage's state lives in EditorCore (stage_*, scene_*); all of it is zero while no stage is
//   open. The stage has unsaved edits while its history's top group differs from the one recorded
//   at opening or at the last save.
// - Opening while the open stage has unsaved edits is refused: closing is the one way to drop them.
//
// Rules for callers: main lane, outside system execution and outside a deferred scope.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "lib/vec_math.h"

struct InputSystem;

enum {
    EDITOR_STAGE_LAYER = 4,
    EDITOR_STAGE_UNDO_ARENA = 8u << 20,
    EDITOR_STAGE_UNDO_RING = 4u << 20,
    EDITOR_STAGE_UNDO_ENTRIES = 4096,
};

// What the editor frame passes to the stage bar.
struct EditorStageBarDesc {
    const EditorTheme* theme;
    const InputSystem* input;  // may be null: no button is pressed
    const char* name;          // the prefab's display name
    i32 unsaved;
    f32 offset;  // distance from the top of the screen
};

// Loads the prefab at `path` and opens a stage for it; true when opened (the asset may still be
// loading: the upkeep waits). On failure the handle it got is released.
b32 ecs_editor_prefab_open(EcsEditor* editor, const char* path);
// Opens a stage for the prefab; the stage takes over the caller's reference only when it returns
// true. Refused without a scene, for an invalid handle, and while the open stage has unsaved edits.
b32 editor_prefab_stage_open(EditorCore* core, AssetHandle prefab);
// Closes the open stage (nothing when none is open) without saving or asking.
void editor_prefab_stage_close(EditorCore* core);
// Applies the stage's instance to the prefab's source; true when written (no unsaved edits then).
b32 editor_prefab_stage_save(EditorCore* core);
// The per-frame upkeep; the frame runs it before the selection's clean-up.
void editor_prefab_stage_update(EditorCore* core);
// The stage's root when a stage is open and its root is alive, else 0. A given world point is
// converted into the root's local space in place.
EcsEntity editor_prefab_stage_parent(EditorCore* core, v3* point);
// True while a stage is open and its history's top group differs from the saved one.
b32 editor_prefab_stage_unsaved(const EditorCore* core);
// The stage bar's title for the prefab's path: leading white space dropped, cut before the last
// ".", "Prefab" without a path; at most capacity - 1 bytes, cut at a character boundary.
void editor_prefab_stage_title(const char* path, char* out, u32 capacity);

// The stage bar over the viewport: the low 32 bits are nonzero when the back button was pressed,
// the high 32 bits when Save was.
u64 editor_stage_bar(const EditorStageBarDesc* desc);
// One button of the bar (icon glyph and label); true when pressed this frame.
b32 editor_stage_bar_button(const EditorTheme* theme, const InputSystem* input, Lyt_ElementId id, const char* icon,
                            const char* label);
