// Entity operations of the editor: widening a list of entities to its top-level entities and
// their subtrees, creating an empty entity, spawning a model, deleting and duplicating entities
// with their descendants, showing and hiding, adding a component and listing the addable ones,
// the transform setters, and the small queries the panels and commands use.
//
// - Operations that change which entities exist record one undo group of entity snapshot steps
//   and a selection step; value changes are multi-value edits through the component accessors or
//   component presence steps. The transform setters record nothing: their callers wrap them in
//   multi-value edits.
// - Every EntityName the editor writes is cut to 63 bytes at a UTF-8 character boundary.
//
// Rules for callers: main lane, outside system execution and outside a deferred scope. Ids may be
// stale: they are resolved through the redirect map, except by editor_entity_addable_components,
// the transform setters, editor_entity_has_parent, editor_entity_scene_idx and
// editor_entity_mark_changed, which take them as they are. Scratch lists live in a temporary scope
// of the given allocator (or of the calling thread's scratch arena).
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "lib/blob_asset.h"
#include "lib/transform.h"

enum {
    EDITOR_NAME_MAX_BYTES = 63,
    EDITOR_UNIQUE_NAME_TRIES = 1024,
    EDITOR_SCENE_IDX_DEFAULT = 255,
};

// The result of widening a list: the top-level entities (listed, alive, no listed ancestor; each
// once, in list order), and `all`: the roots followed by their descendants, breadth first, the
// children of one entity in ascending id order.
struct EditorSubtrees {
    EditorIdList roots;
    EditorIdList all;
};

struct EditorEntityCreateDesc {
    const char* name;  // null: "Entity"
    EcsEntity parent;  // 0: none
    v3 position;       // in the parent's space when a parent is used
};

struct EditorModelSpawnDesc {
    const char* name;    // null: "Model"
    BlobAssetRef model;  // a ModelBlobAsset with its runtime handle; the path may be empty
    v3 position;         // the drop point in world space
};

// Fills `out` (lists from `allocator`, which must outlive the result).
void editor_collect_subtrees(EditorCore* core, const EcsEntity* ids, u32 count, Allocator* allocator,
                             EditorSubtrees* out);

// The new entity, selected alone, as one undo group; 0 without a scene.
EcsEntity editor_entity_create(EditorCore* core, const EditorEntityCreateDesc* desc);
// The spawned model entity, selected alone, as one undo group; 0 without a scene or a valid handle.
EcsEntity editor_entity_spawn_model(EditorCore* core, const EditorModelSpawnDesc* desc);
// Deletes the listed entities with their descendants as one undo group; the number deleted.
u32 editor_entity_destroy_list(EditorCore* core, const EcsEntity* ids, u32 count, Allocator* allocator);
// Duplicates the listed entities with their descendants as one undo group and selects the copies
// of the top-level ones; returns their number and writes up to `out_capacity` of them.
u32 editor_entity_duplicate_list(EditorCore* core, const EcsEntity* ids, u32 count, EcsEntity* out_ids,
                                 u32 out_capacity, Allocator* allocator);
// Shows or hides the listed entities and their descendants (EcsVisibility.visible only).
void editor_entity_set_visible(EditorCore* core, const EcsEntity* ids, u32 count, b32 visible);
// Adds the component (its default when one of the type's size exists, else zeros) with a
// presence step; 1 when added.
u32 editor_entity_add_component(EditorCore* core, EcsEntity entity, EcsComponentId component);
// The components that may be added, ascending; the count even when it exceeds `capacity`.
u32 editor_entity_addable_components(EditorCore* core, EcsEntity entity, EcsComponentId* out_ids, u32 capacity);
b32 editor_component_singleton_exists(EditorCore* core, EcsComponentId component);
// The first "<base> (<n>)" that no sibling with the same parent holds, cut to 63 bytes; the name
// unchanged when 1024 candidates are all taken. `out` receives a NUL-terminated text from `allocator`.
void editor_entity_unique_name(EcsWorld* world, EcsEntity parent, String name, const EditorIdList* siblings,
                               String* out, Allocator* allocator);
b32 editor_entity_has_parent(EcsWorld* world, EcsEntity entity);
// The entity's SceneIdx, 255 without one.
u32 editor_entity_scene_idx(EcsWorld* world, EcsEntity entity);
// Writes EntityName, cut to 63 bytes at a character boundary.
void editor_entity_name_set(EcsWorld* world, EcsEntity entity, const char* text, u32 length);

// Transform setters (ids as they are; nothing recorded).
void editor_entity_set_scale(EcsWorld* world, EcsEntity entity, v3 scale);
void editor_entity_set_world_position(EcsWorld* world, EcsEntity entity, v3 position);
void editor_entity_set_world_pose(EcsWorld* world, EcsEntity entity, v3 position, quat rotation);

// The open prefab stage's root when a stage is open and its root is alive, else 0; with a point
// and a root, the point is turned into the root's local space in place. Defined by the prefab stage.
EcsEntity editor_prefab_stage_parent(EditorCore* core, v3* point);
