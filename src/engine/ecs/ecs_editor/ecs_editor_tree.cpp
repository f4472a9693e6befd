// The hierarchy's tree model.
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"

#include <string.h>

b32 editor_pair_less(const void*, const void*) { return 0; }
b32 editor_order_less(const void*, const void*) { return 0; }
void editor_merge_sort(void*, u32, u32, EditorLessFn, Allocator*) {}
EditorHierarchyModel editor_hierarchy_build(EcsWorld*, EcsQuery*, Allocator* allocator) {
    EditorHierarchyModel m = {};
    m.allocator = allocator;
    return m;
}
EcsEntity editor_hierarchy_parent(EcsWorld*, const EditorHierarchyModel*, EcsEntity) { return 0; }
b32 editor_hierarchy_contains(const EditorHierarchyModel*, EcsEntity) { return 0; }
i32 editor_hierarchy_find(const EditorHierarchyModel*, EcsEntity) { return -1; }
u8* editor_hierarchy_search_marks(EcsWorld*, const EditorHierarchyModel*, String, Allocator*) { return nullptr; }
void editor_hierarchy_flatten(EcsWorld*, EcsEntity, u32, const EditorHierarchyPair*, u32, const EditorIdList*,
                              const EditorHierarchyModel*, const u8*, Allocator*, EditorHierarchyRowList*) {}
String editor_entity_display_name(EcsWorld*, EcsEntity, Allocator*) { return String{}; }
b32 editor_entity_is_ancestor(EcsWorld*, EcsEntity, EcsEntity) { return 0; }
void editor_hierarchy_move(EcsWorld*, EcsEntity, EcsEntity, EditorDropMode, b32, const EditorHierarchyModel*,
                           Allocator*) {}
b32 editor_world_to_parent_local(EcsWorld*, EcsEntity, v3 point, v3* out) {
    *out = point;
    return 1;
}
b32 editor_world_to_local(const WorldTransform*, v3 point, v3* out) {
    *out = point;
    return 1;
}
