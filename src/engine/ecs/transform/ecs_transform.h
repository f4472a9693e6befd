// The transform module: translation-rotation-scale placement of entities and the parent hierarchy.
//
// `LocalTransform` places an entity relative to its parent, `WorldTransform` in the world. A child
// names its parent with `EcsParent`; the parent's `EcsChildren` list is derived from it every flush
// (the collect and apply systems), and `EcsPreviousParent` remembers which parent the lists
// currently reflect. A root (no `EcsParent`) gets its first world transform from its local one and
// is moved afterwards by whoever owns it; a child's world transform is always computed from its
// parent's (composed, copied with `CopyParentWorldTransformTag`, or through a bone of the parent's
// `EcsSkinnedModel` with `EcsBoneAttachment`).
//
// Rules for callers:
// - ecs_transform_init once per world on the main lane, before ecs_transform_run; ecs_transform_run
//   on the main lane every frame before the flush (it queues the seven systems in order).
// - Gameplay writes `EcsParent` only; `EcsChildren` and `EcsPreviousParent` belong to the module.
// - `EcsChildren` arrays live in the children pool, an allocator owned by the
//   `ParentChangeCollector` singleton, and go back to it when the component is destroyed.
// - Parent-change records live in the flush's frame memory (the lanes' first scratch arenas).
// - A parent cycle is not followed: the walk stops at an entity already on its path (or past depth
//   1024) and logs one ERROR naming it.
#pragma once
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/transform/ecs_skinned_model.h"
#include "lib/reflect.h"
#include "lib/transform.h"

enum {
    ECS_TRANSFORM_SYSTEMS = 7,
    ECS_TRANSFORM_RECORDS_PER_BLOCK = 256,
    ECS_TRANSFORM_MAX_DEPTH = 1024,
    ECS_TRANSFORM_BUCKETS = 3,  // new children, reparented, orphans
};

struct EcsParent {
    EcsEntity parent;
};
struct EcsPreviousParent {
    EcsEntity parent;
};
struct CopyParentWorldTransformTag {
    u8 value;
};
struct EcsChildren {
    u32 capacity;
    u32 count;
    EcsEntity* entities;  // capacity entries, in the children pool
    u64 reserved_[2];
};
struct EcsBoneAttachment {
    u32 bone_index;
};
static_assert(sizeof(EcsChildren) == 32 && alignof(EcsChildren) == 8, "EcsChildren is 32 bytes, alignment 8");
static_assert(sizeof(EcsBoneAttachment) == 4 && sizeof(CopyParentWorldTransformTag) == 1, "small components");

REFLECT_DECLARE(LocalTransform);
REFLECT_DECLARE(WorldTransform);
REFLECT_DECLARE(ParentToWorldTransform);
REFLECT_DECLARE(EcsParent);
REFLECT_DECLARE(EcsPreviousParent);
REFLECT_DECLARE(CopyParentWorldTransformTag);
REFLECT_DECLARE(EcsBoneAttachment);

enum { ECS_TRANSFORM_TYPE_COUNT = 7 };
extern const TypeDesc* const ecs_transform_type_list[ECS_TRANSFORM_TYPE_COUNT];

struct ParentChange {
    EcsEntity parent;
    EcsEntity child;
    u32 kind;  // 0 add the child to the parent's list, 1 remove it
};

enum {
    TC_LOCAL = 0,
    TC_WORLD,
    TC_PARENT_TO_WORLD,
    TC_CHILDREN,
    TC_BONE,
    TC_COPY_TAG,
    TC_SKINNED,
    TC_PARENT,
    TC_PREVIOUS_PARENT,
    TC_COUNT
};

// The module's singleton.
struct ParentChangeCollector {
    ChunkList* buckets;      // per collect task, three buckets
    u32* bucket_serials;     // per bucket: the flush serial of its first write
    Allocator* lane_allocs;  // per lane: over the lane's first scratch arena
    i32 records_per_block;
    Allocator children_alloc;  // the children pool
    u64 lane_count;
    EcsComponentId ids[TC_COUNT];  // LocalTransform .. EcsSkinnedModel, then EcsParent, EcsPreviousParent
};

// The parent table of one apply step.
struct ParentEntry {
    EcsEntity parent;
    u32 adds;
    EcsChildren* children;
};
struct ParentTable {
    ParentEntry* entries;
    u32 count;
    u32 capacity;
    u64* index;  // low 32 bits the hash, high 32 bits the entry; all ones empty
    u32 index_capacity;
    Allocator* allocator;
};

// State of one hierarchy walk.
struct TransformWalk {
    EcsWorld* world;
    const EcsComponentId* ids;
    EcsTable* table;  // the cached table and its columns
    i32 columns[TC_COUNT];
    b32 copy;
    EcsEntity path[ECS_TRANSFORM_MAX_DEPTH];
    u32 depth;
};

void ecs_transform_init(EcsWorld* w, const i32* records_per_block);
void ecs_transform_run(EcsWorld* w);

WorldTransform transform_compose(b32 copy, const EcsBoneAttachment* bone, const WorldTransform* parent,
                                 const EcsSkinnedModel* parent_model, const LocalTransform* local);
void transform_propagate_children(TransformWalk* walk, const WorldTransform* parent, const EcsSkinnedModel* parent_model,
                                  const EcsChildren* children);
void transform_propagate_entity(TransformWalk* walk, EcsEntity child, const WorldTransform* parent,
                                const EcsSkinnedModel* parent_model);
void transform_walk_init(TransformWalk* walk, EcsWorld* w, const ParentChangeCollector* c);

ChunkList* transform_collect_bucket(ParentChangeCollector* c, EcsWorld* w, u32 task, u32 bucket);
void transform_parent_change_push(ParentChangeCollector* c, ChunkList* bucket, const ParentChange* record);
u32 transform_children_resize(ParentChangeCollector* c, ParentTable* table, Allocator* scratch, EcsEntity** out_parents,
                              EcsChildren** out_values);
u32 ecs_children_remove(EcsWorld* w, EcsEntity parent, EcsEntity child);
void ecs_transform_link_spawned(EcsWorld* w, EcsEntity first, u32 count);

void transform_ensure_world_system(EcsIter* it);
void transform_collect_new_children_system(EcsIter* it);
void transform_collect_reparent_system(EcsIter* it);
void transform_collect_orphan_system(EcsIter* it);
void transform_apply_parent_changes_system(EcsIter* it);
void transform_hierarchy_system(EcsIter* it);
void transform_local_propagate_system(EcsIter* it);
