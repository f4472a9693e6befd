// The hierarchy's tree model: which entities take part, each one's parent in the tree, sibling
// order, display names, the rows visible under the current expansion or search, and the one edit
// the tree makes itself: moving an entity by drag and drop (sibling order and parent as one undo
// step). Also the conversion of a world point into an entity's parent space.
//
// - Parent links are EcsParent, sibling order is EditorOrder (one f64; without it an entity sorts
//   by its index, the low 32 bits of its id, as an f64), names are EntityName.
// - The model parent of an entity is the entity its EcsParent names when that entity is itself in
//   the model; otherwise (no EcsParent, a zero parent, a parent outside the query) it is a root.
// - The model, the search marks and the rows live in the caller's frame scratch memory and are
//   never freed one by one.
//
// Rules for callers: main lane, outside system execution. Ancestor walks stop after 4096 links.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "lib/transform.h"

enum {
    EDITOR_HIERARCHY_FIRST_CAPACITY = 256,
    EDITOR_HIERARCHY_MAX_STEPS = 4096,
    EDITOR_DISPLAY_NAME_BYTES = 64,
};

// A (model parent, entity) pair; parent 0 for a root.
struct EditorHierarchyPair {
    u64 parent;
    u64 entity;
};

struct EditorHierarchyModel {
    EditorIdList entities;  // the query's entities in table and row order
    // Entity id -> position in `entities`: low 32 bits the key's hash, high 32 bits the position,
    // all bits set empty; linear probing over a power-of-two slot count.
    u64* index;
    u32 index_slots;
    i32* parent_index;  // per entity: the position of its model parent, -1 for a root
    EditorHierarchyPair* pairs;  // one per entity, by parent then entity (editor_pair_less)
    u32 pair_count;
    Allocator* allocator;
};

// One visible row.
struct EditorHierarchyRow {
    u64 entity;
    u32 depth;         // 0 for roots
    u32 has_children;  // the entity is some entity's model parent
    u32 expanded;      // its children are shown
};

struct EditorHierarchyRowList {
    u32 capacity;
    u32 count;
    u32 limit;
    EditorHierarchyRow* items;
    Allocator* allocator;
};

enum EditorDropMode {
    EDITOR_DROP_BESIDE = 0,
    EDITOR_DROP_INTO = 1,
};

// Record order predicate of editor_merge_sort: true when `a` goes strictly before `b`.
typedef b32 (*EditorLessFn)(const void* a, const void* b);

// A sibling and its sort key.
struct EditorOrderKey {
    f64 key;
    u64 entity;
};

b32 editor_pair_less(const void* a, const void* b);   // EditorHierarchyPair: parent, then entity
b32 editor_order_less(const void* a, const void* b);  // EditorOrderKey: key, then entity

// Stable merge sort of `count` records of `size` bytes with a scratch buffer from `allocator`.
void editor_merge_sort(void* records, u32 count, u32 size, EditorLessFn less, Allocator* allocator);

EditorHierarchyModel editor_hierarchy_build(EcsWorld* world, EcsQuery* query, Allocator* allocator);
EcsEntity editor_hierarchy_parent(EcsWorld* world, const EditorHierarchyModel* model, EcsEntity entity);
b32 editor_hierarchy_contains(const EditorHierarchyModel* model, EcsEntity entity);
// The position of the entity in the model's list, or -1.
i32 editor_hierarchy_find(const EditorHierarchyModel* model, EcsEntity entity);
// One mark byte per model entity: 1 for entities whose name matches and their ancestors.
u8* editor_hierarchy_search_marks(EcsWorld* world, const EditorHierarchyModel* model, String filter,
                                  Allocator* allocator);
// Appends the rows below `parent` (0: the roots), depth first in display order.
void editor_hierarchy_flatten(EcsWorld* world, EcsEntity parent, u32 depth, const EditorHierarchyPair* pairs,
                              u32 pair_count, const EditorIdList* expanded, const EditorHierarchyModel* model,
                              const u8* marks, Allocator* allocator, EditorHierarchyRowList* rows);
// The EntityName text, or "Entity (<index>)" for an unnamed entity; NUL-terminated, from `allocator`.
String editor_entity_display_name(EcsWorld* world, EcsEntity entity, Allocator* allocator);
// True when `ancestor` is among the entity's EcsParent ancestors (the entity itself is not).
b32 editor_entity_is_ancestor(EcsWorld* world, EcsEntity ancestor, EcsEntity entity);
// Moves `dragged` into `target` or beside it (above, or below with `below`), as one undo step.
void editor_hierarchy_move(EcsWorld* world, EcsEntity dragged, EcsEntity target, EditorDropMode mode, b32 below,
                           const EditorHierarchyModel* model, Allocator* allocator);
// The world point in the entity's parent space in `out`; the point unchanged without a parent
// that has a WorldTransform. False, with `out` = the point, when the parent's world transform
// cannot be inverted (a scale axis of 0, a rotation of length 0 or not finite): callers leave
// the entity's transform as it is.
b32 editor_world_to_parent_local(EcsWorld* world, EcsEntity entity, v3 point, v3* out);
// The same for a parent's world transform given directly (null: the identity).
b32 editor_world_to_local(const WorldTransform* parent, v3 point, v3* out);
