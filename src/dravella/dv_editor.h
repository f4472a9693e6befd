// The track editor and the developer console: edits the track prefab inside the running game and
// registers the game's console commands. While it is open and not previewing it draws the frame
// instead of the game's UI root. Its flags live in `DvEditor`.
//
// This is the module's first form: the editor's state record (kept in the game state block), its
// set-up, its hot keys and its update. The editor stays closed until it is built, so
// dv_editor_update answers 0.
//
// Rules for callers: dv_editor_init once at game init on the main lane; dv_editor_hotkeys and
// dv_editor_update once a frame on the main lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct Allocator;
struct Camera;
struct InputSystem;
struct KxApp;
struct Scene;
struct UISystem;

// Everything the track editor keeps; the game state block holds it.
struct DvEditorState {
    EcsWorld* world;
    Scene* scene;
    UISystem* ui;
    Allocator* allocator;
    KxApp* app;
};

// Written by the track editor; read by the game frame.
struct DvEditor {
    u32 open;        // the editor is open
    u32 previewing;  // the editor previews the race while open
};

void dv_editor_init(DvEditorState* editor, EcsWorld* w, Scene* scene, UISystem* ui, Allocator* allocator, KxApp* app);
void dv_editor_hotkeys(DvEditorState* editor, InputSystem* input);
// 1 when the editor drew the frame (open and not previewing), else 0.
u32 dv_editor_update(DvEditorState* editor, UISystem* ui, const Camera* camera, KxApp* app);
