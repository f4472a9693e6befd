// Spawning cooked chunk blocks into the tables of a scene's world.
//
// Every block of a cooked chunk becomes one ecs_spawn call whose columns point straight into the
// cooked rows, with fill callbacks (scene_convert.h) where values must be converted. A spawn
// batch lays out all entity ids of its chunks in advance (one reservation), so references inside
// the cooked data, by block and row or by stable id, turn into entity ids before any row exists.
// On the way the spawn adds the scene components (EcsStableId, SceneIdx, SceneEntityTag) and
// completes the transform components of entities with a parent (EcsPreviousParent, an identity
// ParentToWorldTransform, WorldTransform from LocalTransform).
//
// With expansion on, a block of prefab instances spawns its prefab once per instance row, to any
// nesting depth: the instance row plays the prefab's root (its own columns win, components only
// the prefab root has are copied to it) and every other part gets the stable id
// prefab_derive_sid(part, instance), innermost instance first, and an EcsPrefabPart naming the
// outermost instance root. Blocks whose prefab is not loaded spawn as plain rows.
//
// Rules for callers:
// - A batch lives in caller storage and is built and spawned by one thread; everything it
//   allocates comes from the slot's spawn arena and lives as long as the slot. Two batches must
//   not spawn into one slot at the same time.
// - Chunks given to a batch have passed entity_chunk_check.
// - ecs_spawn and ecs_defer_call follow the world's mode: inside a deferred scope the rows appear
//   when the scope ends (every lane fills its slice), outside one at once.
#pragma once
#include "engine/assets/hash_map.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_convert.h"

struct SceneSpawnBatch {
    Scene* scene;
    EcsWorld* world;
    SceneSlot* slot;
    Arena* spawn_arena;
    EcsComponentId stable_id, scene_idx, parent, previous_parent, parent_to_world, local_transform, world_transform,
        prefab_part, prefab_instance, scene_entity_tag;
    u8* slot_value;  // the SceneIdx broadcast value; null for the default storage
    u32 expand_prefabs;
    EcsEntity first_id;
    EcsEntity next_id;
    DynArray chunks;  // SpawnChunkRecord pointers
    Allocator allocator;
    u32 has_instances;
    u32 tag_entities;
    SceneDropLog* drops;  // component types dropped so far, each reported once per batch
};

struct SpawnColumnList {
    EcsSpawnColumn* columns;
    u32 count, capacity;
    u64* owned;
    u32 owned_count;
    const void* parent_data;
    SpawnFillContext* parent_fill;
    const void* local_data;
    SpawnFillContext* local_fill;
    u32 has_world;
    u32 root_spawn;
};

// Given when prefab_instantiate spawns a top-level prefab record: one LocalTransform per instance,
// the EcsPrefabInstance of every root and the parent of every root (0 = none).
struct SpawnRootDesc {
    const LocalTransform* transforms;
    EcsPrefabInstance instance;
    EcsEntity parent;
};

// part x 0x9e3779b97f4a7c15 XOR instance through the splitmix64 finaliser; 0 becomes 1.
u64 prefab_derive_sid(u64 part, u64 instance);

// `source` names the blob in the messages of dropped components.
void scene_spawn_begin(SceneSpawnBatch* b, Scene* scene, u8 slot, u32 expand_prefabs, const char* source);
u32 scene_spawn_count(SceneSpawnBatch* b, const EntityChunkBlobAsset* chunk, const AssetHandle* deps, u32 dep_count);
void scene_spawn_add_chunk(SceneSpawnBatch* b, SpawnChunkRecord* r);
void scene_spawn_resolve(SceneSpawnBatch* b, u32 world_lookup);
void scene_spawn_chunk_record(SceneSpawnBatch* b, SpawnChunkRecord* r, const SpawnRootDesc* roots);
// Spawns the records in order, then queues the override step when the batch has instances.
void scene_spawn_run(SceneSpawnBatch* b, SpawnChunkRecord* const* records, u32 count, const SpawnRootDesc* roots);
// Copies the batch into the slot's spawn arena and queues prefab_apply_overrides with its address.
void scene_spawn_queue_overrides(SceneSpawnBatch* b);
u64 spawn_chunk_derive_sid(const SpawnChunkRecord* r, u64 stable_id, u32 copy);
// The spawned entity of the part with that stable id in copy `copy` of a prefab record; 0 when none.
EcsEntity spawn_chunk_find_part(Scene* s, const SpawnChunkRecord* r, u32 copy, u64 stable_id);
// The nested record of the instance with that stable id inside copy `copy` of r, and the
// instance's copy number in it; null when none.
SpawnChunkRecord* spawn_chunk_find_nested(Scene* s, const SpawnChunkRecord* r, u32 copy, u64 instance_sid, u32* out_copy);
// The deferred override step (an EcsDeferFn): the argument holds the address of a batch copy.
void prefab_apply_overrides(EcsWorld* w, void* arg);
// Fills the entities still 0 from existing entities of the scene's world that carry those ids
// (the first in query order wins); ids found nowhere stay 0.
void scene_resolve_ids_in_world(Scene* s, const u64* ids, EcsEntity* entities, u32 count, Allocator* temp);

// An id pair map: an index over an array of 16-byte pairs, each a u64 key (an entity or a stable
// id) and a u64 value, built in place. The pairs are walked in order; the first pair of each key is
// kept and moved down to the next kept position, a pair whose key is already in the map is
// dropped, and *count becomes the number kept. Entry i of the map is the kept pair i. The slot
// table (from `a`) has the least power of two not below 16 and not below 2 x count + 2 slots, so
// the map never grows; keys hash as u64 keys (hash_u64).
void id_pair_map_build(HashIndex* map, void* pairs, u32* count, Allocator* a);

void spawn_columns_begin(SceneSpawnBatch* b, SpawnColumnList* list, u32 n);
void spawn_columns_push(SpawnColumnList* list, EcsComponentId c, const void* data, u32 broadcast, EcsSpawnInitFn init,
                        void* user);
void spawn_columns_add_tag(SceneSpawnBatch* b, SpawnColumnList* list);
void spawn_columns_add_block(SceneSpawnBatch* b, SpawnColumnList* list, const SceneChunkBlock* block,
                             const SpawnFillContext* fill, u32 prefab_mode);
void spawn_columns_spawn(SceneSpawnBatch* b, SpawnColumnList* list, EcsEntity first, u32 count);

// Spawns one chunk whose dependency handles are known (copied: the caller's array may go before a
// deferred spawn is filled); returns its entity_count (0 when the chunk is null, empty or refused
// by the check). The chunk itself must stay loaded until the spawn is applied. `out` receives up to `capacity` ids of the
// chunk's own rows.
u32 scene_spawn_chunk_into(Scene* s, const EntityChunkBlobAsset* chunk, const AssetHandle* deps, u32 dep_count, u8 slot,
                           u32 world_lookup, u32 expand_prefabs, EcsEntity* out, u32 capacity);
