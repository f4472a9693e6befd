// Entity kinds and component lists of the editor core: what icon and colour an entity shows (the
// kind of its highest-priority kind component), the components the inspector never lists, the
// components a world may hold only once, and the values components are added with.
//
// - Kinds live in the resource "EditorEntityKinds" (EditorCore.kinds): at most 64, in
//   registration order; registering a kind for a component that already has one replaces it in
//   place. editor_entity_kind_of picks the candidate with the strictly highest priority, so among
//   equal priorities the earliest registered wins; an entity with none gets the default kind.
// - The three lists live in the EditorCore and grow from the core's allocator by doubling (8 when
//   empty); an outgrown block is not freed.
// - Components named here are registered in the world by type name, size and alignment when
//   their id is first needed.
//
// Rules for callers: main lane, outside system execution. editor_core_lists_init runs before any
// list is used (editor_core_init, with the redirect map's index); editor_entity_kinds_register_builtin
// and editor_core_component_lists_fill run once the core's resources are published.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"

enum { EDITOR_KIND_ICON_BYTES = 8 };

// Makes the hidden (32), one-per-world (8) and default (16) lists and the redirect map's index
// (64 empty slots) from the core's allocator. Lists already made are kept.
void editor_core_lists_init(EditorCore* core);
// Registers the eight built-in kinds (models, terrains, scene settings, the three lights, cameras,
// prefab instances) in the world's "EditorEntityKinds".
void editor_entity_kinds_register_builtin(EcsWorld* world);
// Fills the hidden components, Camera as the one-per-world component, and the defaults of
// LocalTransform, EcsVisibility and the three lights.
void editor_core_component_lists_fill(EditorCore* core);

// Adds or replaces a kind; logs an ERROR without the resource or past 64 kinds.
void editor_entity_kind_register(EcsWorld* world, const EditorEntityKind* kind);
// The entity's kind; has_children (told by the caller) picks the default kind's icon.
EditorEntityKind editor_entity_kind_of(EcsWorld* world, EcsEntity entity, i32 has_children);
EditorEntityKind editor_entity_kind_default(i32 has_children);

// 0 and components already listed are ignored.
void editor_hidden_component_add(EditorCore* core, EcsComponentId component);
b32 editor_hidden_component_has(const EditorCore* core, EcsComponentId component);
void editor_unique_component_add(EditorCore* core, EcsComponentId component);
// Stores a copy of the value (from the core's allocator) as the component's default, replacing an
// earlier one (whose copy is not freed).
void editor_component_default_set(EditorCore* core, EcsComponentId component, const void* value, u32 size);
// The component's default record, or null.
const EditorComponentDefault* editor_component_default_get(const EditorCore* core, EcsComponentId component);
