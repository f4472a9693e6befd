#include "engine/editor/editor_thumbnails.h"

#include "engine/ecs/ecs_entity.h"

void editor_thumbnails_resource_init(EcsWorld* w) {
    if (ecs_resource_find(w, "EcsEditorThumbnails") == 0) ecs_resource_ensure(w, sizeof(void*), alignof(void*), "EcsEditorThumbnails");
}

void ecs_editor_register_thumbnails_io(EcsWorld* w) {
    if (ecs_resource_find(w, "EcsEditorThumbnails") == 0) return;
    // The thumbnail service's system arrives with the editor tools; until then the resource has
    // no reader or writer.
}
