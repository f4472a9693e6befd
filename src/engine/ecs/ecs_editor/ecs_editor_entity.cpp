// Entity operations of the editor.
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"

void editor_collect_subtrees(EditorCore*, const EcsEntity*, u32, Allocator* allocator, EditorSubtrees* out) {
    memset(out, 0, sizeof *out);
    out->roots.allocator = allocator;
    out->all.allocator = allocator;
}
EcsEntity editor_entity_create(EditorCore*, const EditorEntityCreateDesc*) { return 0; }
EcsEntity editor_entity_spawn_model(EditorCore*, const EditorModelSpawnDesc*) { return 0; }
u32 editor_entity_destroy_list(EditorCore*, const EcsEntity*, u32, Allocator*) { return 0; }
u32 editor_entity_duplicate_list(EditorCore*, const EcsEntity*, u32, EcsEntity*, u32, Allocator*) { return 0; }
void editor_entity_set_visible(EditorCore*, const EcsEntity*, u32, b32) {}
u32 editor_entity_add_component(EditorCore*, EcsEntity, EcsComponentId) { return 0; }
u32 editor_entity_addable_components(EditorCore*, EcsEntity, EcsComponentId*, u32) { return 0; }
b32 editor_component_singleton_exists(EditorCore*, EcsComponentId) { return 0; }
void editor_entity_unique_name(EcsWorld*, EcsEntity, String name, const EditorIdList*, String* out, Allocator*) {
    *out = name;
}
b32 editor_entity_has_parent(EcsWorld*, EcsEntity) { return 0; }
u32 editor_entity_scene_idx(EcsWorld*, EcsEntity) { return EDITOR_SCENE_IDX_DEFAULT; }
void editor_entity_name_set(EcsWorld*, EcsEntity, const char*, u32) {}
void editor_entity_set_scale(EcsWorld*, EcsEntity, v3) {}
void editor_entity_set_world_position(EcsWorld*, EcsEntity, v3) {}
void editor_entity_set_world_pose(EcsWorld*, EcsEntity, v3, quat) {}

// Stands in while no prefab stage is built into the editor: no stage is open.
__attribute__((weak)) EcsEntity editor_prefab_stage_parent(EditorCore*, v3*) { return 0; }
