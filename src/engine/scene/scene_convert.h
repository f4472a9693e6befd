// Cooked value conversion: turning the rows of cooked chunk columns and cooked prefab overrides
// into runtime component values while a chunk is spawned.
//
// Cooked values differ from runtime values in four ways: entity references are block/row
// positions or indexes into the chunk's external stable ids; asset references carry an index into
// the chunk's dependency list; dynamic arrays are relative BlobArrays; owned blob pointers are
// relative offsets to blobs embedded in the chunk. A chunk record (SpawnChunkRecord) holds what a
// spawn resolved for one chunk (entity ids of each block, external entities, dependency handles),
// and the fill callbacks below are the init functions of the spawn columns.
//
// Rules for callers:
// - Give the fill callbacks and converters only chunks that passed entity_chunk_check.
// - Fill callbacks run wherever the spawn is filled: on the calling thread outside a deferred
//   scope, on every lane at once inside one; each lane allocates only from its own entry of the
//   slot's per-lane allocators (its ThreadContext slot) and only reads the records and the chunk.
// - Owned storage of converted values lives in the slot's component storage arenas until
//   scene_rehome_owned_storage (queued with ecs_defer_call) moves it into the component's own
//   allocator; copies made for values later dropped are not freed.
#pragma once
#include "engine/scene/scene.h"
#include "engine/assets/entity_formats.h"

struct PrefabBlobAsset;

// What a spawn resolved for one cooked chunk, or for one prefab expanded `copies` times.
struct SpawnChunkRecord {
    const EntityChunkBlobAsset* chunk;
    const AssetHandle* deps;  // the chunk asset's dependency handles, in list order
    u32 dep_count;
    u64* block_first;  // first entity id of each block's rows
    u32 block_count;
    EcsEntity* ext_entities;  // ext_count per copy, copy after copy
    u32 ext_count;
    u32 copies;
    u32* block_counts;  // prefab records: rows spawned per copy of each block; else null
    i32 root_block;     // -1 when none
    i32 root_row;
    u64 parent_first;  // first entity id of this record's instance roots
    const PrefabBlobAsset* prefab;  // null for a chunk of a scene
    AssetHandle prefab_handle;
    SpawnChunkRecord* parent;
    u32 parent_block;
    const u64* instance_sids;
    u32 instance_count;
    SpawnChunkRecord** nested;  // per block: the nested record of a block of instances, or null
    u32 depth;
};

// The fill record of one spawn column.
struct SpawnFillContext {
    const TypeDesc* type;  // null when the component is not reflected
    u32 size;              // cooked value size = row stride
    u32 flags;             // COLUMN_FLAG_*; 0 when type is null
    SpawnChunkRecord* chunk;
    Allocator* allocators;  // the slot's per-lane allocators when values own storage; else null
    u32 rows;               // rows per copy in the source
    i32 skip_row;           // -1 = none
    i32 fixed_row;          // -1 = none; else every spawned row reads this source row
};

// Unknown component hashes already reported during one load, so each is logged once.
enum { SCENE_DROP_LOG_MAX = 64 };
struct SceneDropLog {
    u64 hashes[SCENE_DROP_LOG_MAX];
    u32 count;
    const char* asset;  // named in the messages
};

// The world component a cooked column (or override) of that stable type hash and cooked size
// becomes; 0 when its values are dropped: no registered or reflected type (one WARN per load when
// `log` is given), or, with an ERROR each time, a reflected type that scene storage cannot carry
// or another runtime size.
EcsComponentId scene_column_component(EcsWorld* w, u64 stable_type_hash, u32 data_size, SceneDropLog* log);

// The source row of spawned row k, and the copy it belongs to.
u32 spawn_fill_source_row(const SpawnFillContext* f, u32 k, u32* out_copy);
void spawn_fill_convert(void* context, void* dest, const void* source, u32 k0, u32 m, EcsEntity first_entity);
void spawn_fill_entity_ref(void* context, void* dest, const void* source, u32 k0, u32 m, EcsEntity first_entity);

EcsEntity spawn_chunk_entity(const SpawnChunkRecord* rec, u32 copy, u64 cooked);
// Visitor for blob_walk_asset_refs with a chunk record as user data.
void spawn_chunk_asset_ref(BlobAssetRef* ref, void* chunk_record);
// `source` and `dest` are the values that hold the field; dest holds a byte copy of source.
void spawn_convert_field(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* owner, const FieldDesc* f,
                         const void* source, void* dest, Allocator* a);
void spawn_convert_values(const SpawnChunkRecord* rec, u32 copy, const FieldDesc* f, const void* source, void* dest,
                          u32 count, Allocator* a);
void component_copy_from_blob(const SpawnChunkRecord* rec, u32 copy, const TypeDesc* type, const void* cooked,
                              void* dest, Allocator* a);

struct SceneRehomeArg {
    EcsComponentId component;
    EcsEntity first;
    u32 count;
};
// An EcsDeferFn: moves the owned storage of the spawned rows into the component's allocator.
void scene_rehome_owned_storage(EcsWorld* w, void* arg);
