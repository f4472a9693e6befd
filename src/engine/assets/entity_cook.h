// The entity cook: turning entity values in source blob form into cooked chunk data.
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

// Empty maps from `temp`; sid_map indexes `sids` (count entries, filled by the caller) when given.
void entity_cook_context_init(EntityCookContext* ctx, BlobBuilder* builder, Allocator* temp, const EntityCookSid* sids,
                              u32 sid_count);

void cook_rewrite_field(EntityCookContext* ctx, const TypeDesc* type, const FieldDesc* field, const void* src_value,
                        void* dst_value);
void cook_rewrite_elements(EntityCookContext* ctx, const FieldDesc* field, const void* src_elements, void* dst_elements,
                           u32 count);
void cook_intern_asset_ref(EntityCookContext* ctx, const BlobAssetRef* src_ref, BlobAssetRef* dst_ref);
void cook_intern_asset_ref_cb(BlobAssetRef* ref, void* ctx);
u64 cook_encode_entity_ref(EntityCookContext* ctx, u64 stable_id);
