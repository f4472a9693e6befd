// Editor thumbnails: the service that renders, caches and reads back asset thumbnails for the
// editor's browser.
//
// The entries the editor's creation and the game's frame call; the service itself is
// engine/ecs/ecs_editor/ecs_editor_thumb.h. The service keeps its pointer in the
// `EcsEditorThumbnails` resource, which the editor makes when it opens; a world without a service
// has nothing to read or write, and the frame's call does nothing.
//
// Rules for callers: every lane, every frame, between ecs_defer_begin and the frame's first flush.
#pragma once
#include "lib/base.h"

struct EcsWorld;

// Makes the resource "EcsEditorThumbnails" (room for one service pointer, null) unless the world
// has it; an existing one is left alone. Main lane.
void editor_thumbnails_resource_init(EcsWorld* w);
void ecs_editor_register_thumbnails_io(EcsWorld* w);
