// Cooked entity formats: entities as a list of separate values (EntityChunkText, the input of
// cooking) and as cooked chunks (EntityChunkBlobAsset: blocks of entities with one component set
// and one prefab, one column of rows per component type), cooked prefabs and scenes, and the
// scene components that name entities across saving, cooking and loading.
//
// Every record is a blob format: little-endian, relative pointers held as BlobArray, StringBlob
// and BlobAssetRef, sizes and offsets pinned below; each has a reflected type of the same name in
// the engine's type table.
//
// Entity references inside cooked rows are u64: 0 = none; bit 63 set = an index into the chunk's
// external_stable_ids (bits 0-31); any other v = the row (v - 1) & 0xFFFFFFFF of block (v - 1) >> 32
// of the same chunk. Asset references in cooked rows keep an 8-byte zero path and carry the
// dependency index in the low word of their handle (0xFFFFFFFF: none).
//
// Rules for readers: a cooked chunk, prefab or scene comes from a file. Check it once, whole, with
// entity_chunk_check / prefab_blob_check / scene_blob_check before its first use; a blob that fails
// is refused with one ERROR line ("scene") and none of it is used. After the check every array,
// string, embedded blob and dependency index the readers follow lies inside the blob.
#pragma once
#include "engine/assets/asset_types.h"
#include "lib/blob_asset.h"

enum : u32 {
    ENTITY_CHUNK_TYPE_HASH = 0x67bd03e8u,  // "EntityChunkBlobAsset"
    PREFAB_BLOB_TYPE_HASH = 0x5eec2864u,   // "PrefabBlobAsset"
    SCENE_BLOB_TYPE_HASH = 0xa90b7a34u,    // "SceneBlobAsset"
    ECS_PREFAB_INSTANCE_HASH = 0x2b675f37u,
    ECS_PARENT_HASH = 0x6d6cc30eu,
    DEP_INDEX_NONE = 0xFFFFFFFFu,
    // Flags of columns and cooked overrides.
    COLUMN_FLAG_ASSET_REFS = 1,
    COLUMN_FLAG_DEEP = 2,  // entity references or owned storage
};
#define ENTITY_REF_EXTERNAL_BIT 0x8000000000000000ull

struct EntityChunkText {
    BlobAssetHeader header;
    BlobArray entities;  // EntityBlobAsset
};

struct EntityBlobAsset {
    BlobAssetHeader header;
    u64 stable_id;
    BlobArray components;          // SceneComponentBlob
    BlobArray overrides;           // PrefabOverrideBlob
    BlobArray removed;             // u64 stable ids of removed prefab parts
    BlobArray removed_components;  // PrefabRemovedComponent
};

struct SceneComponentBlob {
    u64 stable_type_hash;  // 0: skipped
    u32 data_size;
    BlobArray data;  // u8: the value in source blob form
    u32 _pad;
};

struct PrefabOverrideBlob {
    u64 target_sid;
    u64 component_hash;
    u32 data_size;
    u32 flags;
    BlobArray row;    // u8: one whole value
    BlobArray spans;  // PrefabFieldSpan
};

struct PrefabFieldSpan {
    u32 offset;
    u32 size;
};

struct PrefabRemovedComponent {
    u64 target_sid;
    u64 component_hash;
};

struct EntityChunkBlobAsset {
    BlobAssetHeader header;
    u32 entity_count;
    BlobArray blocks;               // SceneChunkBlock
    BlobArray external_stable_ids;  // u64
    BlobArray instances;            // PrefabInstanceBlob
    u32 _pad;
};

struct SceneChunkBlock {
    u32 entity_count;
    u32 prefab_dep;       // dependency index, DEP_INDEX_NONE
    BlobArray stable_ids;  // u64, entity_count of them
    BlobArray columns;     // SceneChunkColumn
};

struct SceneChunkColumn {
    u64 stable_type_hash;
    u32 data_size;
    u32 flags;
    BlobArray data;  // u8: data_size x entity_count bytes in cooked form
};

struct PrefabInstanceBlob {
    u64 instance_sid;
    u32 prefab_dep;
    BlobArray overrides;           // PrefabOverrideBlob, rows in cooked form
    BlobArray removed;             // u64
    BlobArray removed_components;  // PrefabRemovedComponent
    u32 _pad;
};

struct PrefabBlobAsset {
    EntityChunkBlobAsset chunk;
    u64 root_sid;
};

struct SceneBlobAsset {
    BlobAssetHeader header;
    StringBlob scene_dir;
    BlobArray chunks;  // SceneChunkRef
};

// Alignment 8 (the reference's handle is a u64); size and offsets are the format's.
struct SceneChunkRef {
    BlobAssetRef chunk;  // an EntityChunkBlobAsset
    f32 bounds_min[3];
    f32 bounds_max[3];
};

// Scene components.
struct EcsStableId {
    u64 id;  // 0 = none
};
// On a prefab instance root; alignment 8 like the reference it holds.
struct EcsPrefabInstance {
    BlobAssetRef prefab;  // a PrefabBlobAsset; the handle names it
};
struct EcsPrefabPart {
    u64 root;          // entity reference: the outermost instance root
    u64 template_sid;  // the part's stable id inside that root's prefab
};
struct SceneEntityTag {
    u8 _;
};
struct SceneIdx {
    u8 value;  // the slot the entity was spawned into or saved from
};
// The editor's sibling order in the hierarchy: lower first. Saved with the scene so that the order
// survives a save and load.
struct EditorOrder {
    f64 value;
};

static_assert(sizeof(EntityChunkText) == 72 && offsetof(EntityChunkText, entities) == 56, "EntityChunkText");
static_assert(sizeof(EntityBlobAsset) == 128 && offsetof(EntityBlobAsset, stable_id) == 56 &&
                  offsetof(EntityBlobAsset, components) == 64 && offsetof(EntityBlobAsset, overrides) == 80 &&
                  offsetof(EntityBlobAsset, removed) == 96 && offsetof(EntityBlobAsset, removed_components) == 112,
              "EntityBlobAsset");
static_assert(sizeof(SceneComponentBlob) == 32 && offsetof(SceneComponentBlob, data_size) == 8 &&
                  offsetof(SceneComponentBlob, data) == 12,
              "SceneComponentBlob");
static_assert(sizeof(PrefabOverrideBlob) == 56 && offsetof(PrefabOverrideBlob, component_hash) == 8 &&
                  offsetof(PrefabOverrideBlob, data_size) == 16 && offsetof(PrefabOverrideBlob, flags) == 20 &&
                  offsetof(PrefabOverrideBlob, row) == 24 && offsetof(PrefabOverrideBlob, spans) == 40,
              "PrefabOverrideBlob");
static_assert(sizeof(PrefabFieldSpan) == 8 && offsetof(PrefabFieldSpan, size) == 4, "PrefabFieldSpan");
static_assert(sizeof(PrefabRemovedComponent) == 16 && offsetof(PrefabRemovedComponent, component_hash) == 8,
              "PrefabRemovedComponent");
static_assert(sizeof(EntityChunkBlobAsset) == 112 && offsetof(EntityChunkBlobAsset, entity_count) == 56 &&
                  offsetof(EntityChunkBlobAsset, blocks) == 60 && offsetof(EntityChunkBlobAsset, external_stable_ids) == 76 &&
                  offsetof(EntityChunkBlobAsset, instances) == 92,
              "EntityChunkBlobAsset");
static_assert(sizeof(SceneChunkBlock) == 40 && offsetof(SceneChunkBlock, prefab_dep) == 4 &&
                  offsetof(SceneChunkBlock, stable_ids) == 8 && offsetof(SceneChunkBlock, columns) == 24,
              "SceneChunkBlock");
static_assert(sizeof(SceneChunkColumn) == 32 && offsetof(SceneChunkColumn, data_size) == 8 &&
                  offsetof(SceneChunkColumn, flags) == 12 && offsetof(SceneChunkColumn, data) == 16,
              "SceneChunkColumn");
static_assert(sizeof(PrefabInstanceBlob) == 64 && offsetof(PrefabInstanceBlob, prefab_dep) == 8 &&
                  offsetof(PrefabInstanceBlob, overrides) == 12 && offsetof(PrefabInstanceBlob, removed) == 28 &&
                  offsetof(PrefabInstanceBlob, removed_components) == 44,
              "PrefabInstanceBlob");
static_assert(sizeof(PrefabBlobAsset) == 120 && offsetof(PrefabBlobAsset, root_sid) == 112, "PrefabBlobAsset");
static_assert(sizeof(SceneBlobAsset) == 80 && offsetof(SceneBlobAsset, scene_dir) == 56 &&
                  offsetof(SceneBlobAsset, chunks) == 64,
              "SceneBlobAsset");
static_assert(sizeof(SceneChunkRef) == 48 && offsetof(SceneChunkRef, bounds_min) == 24 &&
                  offsetof(SceneChunkRef, bounds_max) == 36,
              "SceneChunkRef");
static_assert(sizeof(EcsStableId) == 8 && sizeof(EcsPrefabInstance) == 24 && sizeof(EcsPrefabPart) == 16 &&
                  sizeof(SceneEntityTag) == 1 && sizeof(SceneIdx) == 1 && sizeof(EditorOrder) == 8,
              "scene components");

REFLECT_DECLARE(EntityChunkText);
REFLECT_DECLARE(EntityBlobAsset);
REFLECT_DECLARE(SceneComponentBlob);
REFLECT_DECLARE(PrefabOverrideBlob);
REFLECT_DECLARE(PrefabFieldSpan);
REFLECT_DECLARE(PrefabRemovedComponent);
REFLECT_DECLARE(EntityChunkBlobAsset);
REFLECT_DECLARE(SceneChunkBlock);
REFLECT_DECLARE(SceneChunkColumn);
REFLECT_DECLARE(PrefabInstanceBlob);
REFLECT_DECLARE(PrefabBlobAsset);
REFLECT_DECLARE(SceneBlobAsset);
REFLECT_DECLARE(SceneChunkRef);
REFLECT_DECLARE(EcsStableId);
REFLECT_DECLARE(EcsPrefabInstance);
REFLECT_DECLARE(EcsPrefabPart);
REFLECT_DECLARE(SceneEntityTag);
REFLECT_DECLARE(EditorOrder);

// The engine's type table lists the 18 types above and the element types they name ("u8", "u64",
// StringBlob): 21 entries.
enum { ENTITY_FORMAT_TYPE_COUNT = 21 };

static inline u64 entity_ref_internal(u32 block, u32 row) { return (((u64)block << 32) | row) + 1; }
static inline u64 entity_ref_external(u32 index) { return ENTITY_REF_EXTERNAL_BIT | index; }

// Whole-blob checks of outside data; `op` opens the ERROR line, `asset` names the blob. Returns 1
// when every array (element typehash, size, whole elements, alignment, inside the blob), block
// (stable_ids per row, column data of data_size x entity_count), column or override of a
// reflected type of the stated size (flags equal to the type's own; rows whose relative arrays and
// embedded blobs lie inside the blob) and dependency index is sound; else logs one ERROR and
// returns 0. Columns of types the program does not know are left to the spawn, which drops them.
b32 entity_chunk_check(const EntityChunkBlobAsset* chunk, u64 blob_size, const char* op, const char* asset);
b32 prefab_blob_check(const PrefabBlobAsset* prefab, u64 blob_size, const char* op, const char* asset);
b32 scene_blob_check(const SceneBlobAsset* scene, u64 blob_size, const char* op, const char* asset);
