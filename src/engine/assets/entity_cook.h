// The entity cook: turning entity lists (EntityChunkText) into cooked chunks and prefabs.
//
// The field re-writer copies one value of an entity blob (EntityBlobAsset) into a chunk being
// built, field by field: arrays and embedded blobs are copied into the chunk, asset references
// become indexes into the chunk's dependency list (the reference's handle holds the index, its
// path is cleared) and entity references, given as stable ids, become encoded chunk references
// (block and row + 1 for an entity of the chunk, 2^63 + index into the external stable ids for
// any other).
//
// Rules for callers:
// - The caller copies a value's bytes into the chunk first and then rewrites its fields; the
//   source must stay alive until the builder is finished (interned paths point into it).
// - The context's maps come from a temporary allocator of the cook; one context per chunk, on
//   the calling lane.
// - A source array whose size is not a whole number of elements and an element alignment above
//   64 are fatal assertions (the cook's input passed the blob checks before).
#pragma once
#include "engine/assets/hash_map.h"
#include "engine/assets/type_search.h"
#include "engine/assets/entity_formats.h"
#include "lib/blob_builder.h"

// One entry of EntityCookContext::sid_map.
struct EntityCookSid {
    u64 stable_id;
    u64 encoded;  // block << 32 | row, plus 1
};
static_assert(sizeof(EntityCookSid) == 16, "sid map entries are 16 bytes");

struct EntityCookContext {
    BlobBuilder* builder;
    HashIndex sid_map;      // u64 keys over EntityCookSid entries
    HashMap external_sids;  // u64 entries, in order of first use
    HashMap dep_paths;      // HashBytesKey entries (pointer into the input, length), in order of first use
};

// Empty maps from `temp`; sid_map is sized for `sid_capacity` entries of `sids`, which the caller
// fills and adds with entity_cook_map_sid.
void entity_cook_context_init(EntityCookContext* ctx, BlobBuilder* builder, Allocator* temp, const EntityCookSid* sids,
                              u32 sid_capacity);
// Adds sids[index] unless its stable id is mapped already (the first entity keeps it); 1 when added.
b32 entity_cook_map_sid(EntityCookContext* ctx, u32 index);

void cook_rewrite_field(EntityCookContext* ctx, const TypeDesc* type, const FieldDesc* field, const void* src_value,
                        void* dst_value);
void cook_rewrite_elements(EntityCookContext* ctx, const FieldDesc* field, const void* src_elements, void* dst_elements,
                           u32 count);
void cook_intern_asset_ref(EntityCookContext* ctx, const BlobAssetRef* src_ref, BlobAssetRef* dst_ref);
void cook_intern_asset_ref_cb(BlobAssetRef* ref, void* ctx);
u64 cook_encode_entity_ref(EntityCookContext* ctx, u64 stable_id);

// The scene cook. entity_chunk_build cooks an entity list into a finished EntityChunkBlobAsset
// from `out` (name only for messages; in_use: the arena holding the text, or null); it has no
// failure return. scene_cook_chunk writes the chunk into an unfinished builder and the zeroed
// chunk record the caller placed there first; temp holds the working data. Entities group into
// blocks by component set and prefab; components, columns and override rows are rewritten into
// cooked form; a stable id used twice resolves to its first entity (one WARN). A component or
// override whose type is not registered, or whose data is shorter than the type, is skipped with
// a WARN ("assets").
void* entity_chunk_build(const EntityChunkText* text, const char* name, Arena* in_use, u32* out_size, Allocator* out);
void scene_cook_chunk(const EntityChunkText* text, const char* name, BlobBuilder* builder, Allocator* temp,
                      EntityChunkBlobAsset* chunk);
void scene_cook_override(EntityCookContext* ctx, const PrefabOverrideBlob* source, PrefabOverrideBlob* target);
u32 scene_cook_intern_path(EntityCookContext* ctx, const StringBlob* path);

// The prefab cook: a cooked chunk of the prefab's entities and the stable id of its one root (the
// one entity without EcsParent). Null, with an ERROR ("assets"), when there is not exactly one.
void* prefab_cook(const EntityChunkText* text, const char* name, Arena* in_use, u32* out_size, Allocator* out);
// Entity text to a cooked prefab or chunk; null when the text does not read (or, for a prefab,
// has not exactly one root). The source path names the asset in messages.
void* prefab_cook_from_text(const char* path, const char* text, u32 length, u32* out_size, Allocator* out);
void* entity_text_cook(const char* path, const char* text, u32 length, u32* out_size, Allocator* out);
