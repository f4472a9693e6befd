// Viewport tools of the editor (see ecs_editor_camera.h).
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"

#include "engine/ecs/ecs_editor/ecs_editor.h"

static u32 g_fly_looking;

void fly_camera_yaw_pitch(EcsEditorFlyCamera*, const Camera*) {}
void fly_camera_update(EcsEditorFlyCamera*, Camera*, const InputSystem*, f32) {}
b32 fly_camera_looking(void) { return g_fly_looking; }
void editor_fly_to_step(EcsEditor*, f32) {}
b32 editor_entity_bounds(EcsWorld*, RendererState*, EcsEntity, v3*, f32*) { return 0; }
void ecs_editor_frame_entity(EcsEditor*, EcsWorld*, RendererState*, const Camera*, EcsEntity) {}
f32 editor_frame_distance(const Camera*, f32) { return 0.0f; }
i32 ecs_editor_frame_entities(EcsEditor*, RendererState*, const EcsEntity*, u32) { return -1; }
